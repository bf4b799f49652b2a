#!/usr/bin/env python3
"""A benchmark, never a test: an end-to-end encrypted parked file of 1 GiB
(or --mib) decrypted by the key's page in headless chromium and saved
through its save worker. Reports the time from the click to the whole file
on disk, the rate, and how much the renderers (the tab and its service
worker) grew meanwhile, which is to stay far below the file's size.

    python3 server/web/browser_bench.py --server build/release/server/ferrovane-server \
        --command build/release/app/ferrovane [--mib 1024]

Uses the helpers of browser_test.py (the same server start, proxy and
measures).
"""

import argparse
import hashlib
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser_test as support  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--command", required=True)
    parser.add_argument("--mib", type=int, default=1024)
    arguments = parser.parse_args()
    if not os.path.exists(support.CHROMIUM):
        print("chromium is not installed")
        return 1
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By

    folder = tempfile.mkdtemp(prefix="ferrovane-browser-bench-")
    proxy = support.CuttingProxy()
    server = driver = None
    try:
        server, url, direct = support.start_server(arguments.server, folder, proxy)
        size = arguments.mib << 20
        source = os.path.join(folder, "large.bin")
        digest = hashlib.sha256()
        with open(source, "wb") as f:
            for _ in range(arguments.mib // 8):
                block = os.urandom(8 << 20)
                digest.update(block)
                f.write(block)
        _, link, _ = support.park_encrypted(arguments.command, url, folder, [source])
        os.remove(source)

        options = webdriver.ChromeOptions()
        options.binary_location = support.CHROMIUM
        for flag in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                     "--user-data-dir=" + os.path.join(folder, "profile")):
            options.add_argument(flag)
        driver = webdriver.Chrome(service=Service(executable_path=support.CHROMEDRIVER), options=options)
        downloads = support.fresh_downloads(driver, folder, "downloads")
        # Straight to the server, not through the test's proxy (a Python
        # loop): a link's secret binds no origin, so the same fragment opens
        # the files there.
        driver.get(direct + link[len(url):])
        support.wait_for("the list", lambda: driver.find_elements(By.CSS_SELECTOR, "#e2e-files .file button"))
        profile = os.path.join(folder, "profile")
        before = support.renderers_rss(profile)
        peak = [before]

        def done():
            peak[0] = max(peak[0], support.renderers_rss(profile))
            return support.downloaded(downloads, "large.bin")

        started = time.monotonic()
        driver.find_element(By.CSS_SELECTOR, "#e2e-files .file button").click()
        saved = support.wait_for("the download", done, 3600)
        seconds = time.monotonic() - started
        whole = support.sha256_of(saved) == digest.hexdigest()
        print("file: %d MiB, %s" % (arguments.mib, "whole" if whole else "DIFFERS"))
        print("time: %.1f s (%.0f MiB/s) from the click to the file on disk" % (seconds, arguments.mib / seconds))
        print("renderers: %d MiB before, grew by %d MiB at most" % (before >> 20, (peak[0] - before) >> 20))
        return 0 if whole and size > 0 else 1
    finally:
        if driver is not None:
            driver.quit()
        proxy.close()
        if server is not None:
            server.terminate()
            server.wait(timeout=support.WAIT)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
