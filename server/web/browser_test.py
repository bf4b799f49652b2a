#!/usr/bin/env python3
"""The pages of ferrovane-server in a real browser (headless chromium).

Starts the built ferrovane-server on loopback with a data folder of its own,
parks two files with the built `ferrovane send --park`, then, as a person
would: opens the home page, types the key as it was read out ("964 126"),
follows to the key's page, downloads one file and "Download all", and checks
every byte by SHA-256. Screenshots at desktop (1280x800) and phone (390x844)
size go to --screenshots (the build folder), or, when FERRO_WEB_SCREENSHOTS
is set (e.g. to docs/web, relative to --root), there instead.

Exit 77 (CTest's skip) only when chromium is not installed.
"""

import argparse
import hashlib
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import zipfile

SKIP = 77
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
ADDRESS = "127.0.0.9"
WAIT = 60  # seconds for any one step


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def free_port():
    with socket.socket() as s:
        s.bind((ADDRESS, 0))
        return s.getsockname()[1]


def wait_for(what, done, seconds=WAIT):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        result = done()
        if result:
            return result
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


def start_server(binary, folder):
    data = os.path.join(folder, "data")
    config = os.path.join(folder, "server.conf")
    with open(config, "w") as f:
        f.write("free_disk_reserve_bytes = 0\n")
    for _ in range(5):
        port = free_port()
        url = "http://%s:%d/" % (ADDRESS, port)
        server = subprocess.Popen(
            [binary, "--listen", "%s:%d" % (ADDRESS, port), "--public-url", url, "--data", data, "--config", config],
            stdout=subprocess.PIPE, stderr=open(os.path.join(folder, "server.log"), "w"), text=True)
        line = server.stdout.readline()
        if "listening on" in line:
            return server, url
        server.wait(timeout=WAIT)
    raise AssertionError("the server did not start")


def park(command, url, folder, files):
    sent = subprocess.run(
        [command, "send", "--server", url + "api/v1/", "--home", os.path.join(folder, "home"), "--park"] + files,
        capture_output=True, text=True, timeout=WAIT)
    if sent.returncode != 0:
        raise AssertionError("ferrovane send failed: " + sent.stdout + sent.stderr)
    for line in sent.stdout.splitlines():
        if line.startswith("key: "):
            return line[len("key: "):]
    raise AssertionError("no key in: " + sent.stdout)


def downloaded(folder, name):
    path = os.path.join(folder, name)
    partial = [n for n in os.listdir(folder) if n.endswith(".crdownload")]
    return path if os.path.exists(path) and not partial else None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--command", required=True)
    parser.add_argument("--screenshots", required=True)
    parser.add_argument("--root", default=os.getcwd())
    arguments = parser.parse_args()
    if os.environ.get("FERRO_WEB_SCREENSHOTS"):
        arguments.screenshots = os.path.join(arguments.root, os.environ["FERRO_WEB_SCREENSHOTS"])

    if not os.path.exists(CHROMIUM):
        print("skipped: chromium is not installed")
        return SKIP
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By

    os.makedirs(arguments.screenshots, exist_ok=True)
    folder = tempfile.mkdtemp(prefix="ferrovane-browser-")
    server = None
    driver = None
    try:
        server, url = start_server(arguments.server, folder)
        files = [os.path.join(folder, "holiday notes.txt"), os.path.join(folder, "photo été.jpg")]
        with open(files[0], "w") as f:
            f.write("Bring the charger.\n" * 50)
        with open(files[1], "wb") as f:
            f.write(os.urandom(2_500_000))
        key = park(arguments.command, url, folder, files)
        read_out = key[:3] + " " + key[3:]

        downloads = os.path.join(folder, "downloads")
        os.makedirs(downloads)
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for flag in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                     "--window-size=1280,800", "--user-data-dir=" + os.path.join(folder, "profile")):
            options.add_argument(flag)
        options.add_experimental_option("prefs", {
            "download.default_directory": downloads,
            "download.prompt_for_download": False,
            "safebrowsing.enabled": False,
        })
        driver = webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER), options=options)
        driver.set_page_load_timeout(WAIT)
        driver.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": downloads})

        def size(width, height, mobile):
            driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                   {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": mobile})

        def shoot(name):
            path = os.path.join(arguments.screenshots, name + ".png")
            driver.save_screenshot(path)
            print("screenshot:", path)

        # Home, at both sizes.
        driver.get(url)
        assert driver.find_element(By.TAG_NAME, "h1").text == "Receive files with a key"
        for name, width, height, mobile in (("desktop", 1280, 800, False), ("phone", 390, 844, True)):
            size(width, height, mobile)
            shoot("home-" + name)

        # The key typed as it was read out, with a space, then Enter.
        size(1280, 800, False)
        field = driver.find_element(By.ID, "key")
        assert driver.find_element(By.CSS_SELECTOR, "label[for=key]").text == "Key"
        field.send_keys(read_out)
        driver.find_element(By.CSS_SELECTOR, "form.key-form button[type=submit]").click()
        wait_for("the key's page", lambda: driver.current_url == url + "r/" + key)
        heading = driver.find_element(By.TAG_NAME, "h1").text
        assert read_out in heading, heading
        names = [e.text for e in driver.find_elements(By.CSS_SELECTOR, ".file .name")]
        assert names == ["holiday notes.txt", "photo été.jpg"], names
        for name, width, height, mobile in (("desktop", 1280, 800, False), ("phone", 390, 844, True)):
            size(width, height, mobile)
            shoot("key-" + name)
        size(1280, 800, False)

        # One file by its link, then all of them as one ZIP.
        links = driver.find_elements(By.CSS_SELECTOR, ".file a.button")
        links[1].click()
        saved = wait_for("the file's download", lambda: downloaded(downloads, "photo été.jpg"))
        assert sha256_of(saved) == sha256_of(files[1]), "the downloaded file differs"
        driver.find_element(By.CSS_SELECTOR, ".all a.button").click()
        archive = wait_for("all.zip", lambda: downloaded(downloads, "ferrovane-%s.zip" % key))
        with zipfile.ZipFile(archive) as z:
            assert z.testzip() is None
            assert z.namelist() == ["holiday notes.txt", "photo été.jpg"], z.namelist()
            for name, source in zip(z.namelist(), files):
                assert hashlib.sha256(z.read(name)).hexdigest() == sha256_of(source), name

        # A key that is not there: the 404 page with the field again.
        driver.get(url + "r/000000")
        assert driver.find_element(By.TAG_NAME, "h1").text == "No such key"
        assert driver.find_element(By.ID, "key").get_attribute("value") == "000000"
        size(390, 844, True)
        shoot("missing-phone")
        print("ok: key", key, "downloaded and checked")
        return 0
    finally:
        if driver is not None:
            driver.quit()
        if server is not None:
            server.terminate()
            try:
                server.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                server.kill()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
