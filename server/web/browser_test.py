#!/usr/bin/env python3
"""The pages of ferrovane-server in a real browser (headless chromium).

Starts the built ferrovane-server on loopback with a data folder of its own,
parks two files with the built `ferrovane send --park`, then, as a person
would: opens the home page, types the key as it was read out ("964 126"),
follows to the key's page, downloads one file and "Download all", and checks
every byte by SHA-256. An end-to-end encrypted parked key (the command's
default) is received in the page: by its link, file by file and as one ZIP
made in the page, by its typed key's words, and refused with a wrong secret
part or a stored byte flipped, with nothing saved; and an encrypted key
sent by the waiting `ferrovane send`, decrypted in the page as the relay
brings its streams from the sender, until the command says it was delivered. Then sends from the home
page, encrypted in the page: two files picked, the key, its link with the
secret part and its QR code shown (read back by zbarimg), nothing of the
files in the clear on the server, and received by the built
`ferrovane receive` given the link; an upload cut mid-file by a gateway (the test's proxy in
front of the server) that goes on from the server's offset; and a reload
mid-file that goes on with the same device and key. Also: a download cut
mid-file by the proxy that the browser resumes with Range; the pages'
width on a phone; a parked file whose name holds quotes, ";", non-ASCII,
a right-to-left override and a control character, shown escaped and saved
under its safe name; a name of 253 bytes saved under one of 200 at most;
a key typed in full-width digits with an en dash; and a device-to-device key sent by the waiting
`ferrovane send`, downloaded by the browser file by file and as one ZIP,
after which the command ends saying the receiver has them. Screenshots at desktop (1280x800) and phone (390x844)
size go to --screenshots (the build folder), or, when FERRO_WEB_SCREENSHOTS
is set (e.g. to docs/web, relative to --root), there instead.

Exit 77 (CTest's skip) only when chromium is not installed.
"""

import argparse
import hashlib
import http.server
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
import zipfile

SKIP = 77
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
ZBARIMG = "/usr/bin/zbarimg"  # reads the QR code the page draws
ADDRESS = "127.0.0.9"
INSECURE_HOST = "ferro.test"  # mapped to ADDRESS in the browser: a name it does not count as a secure origin
FOREIGN = "127.0.0.10"  # another site: its pages load the server's as strangers do
WAIT = 60  # seconds for any one step
BAD_GATEWAY = b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"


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


class CuttingProxy:
    """A loopback TCP forwarder in front of the server, the browser's way in.

    When armed with cut_puts(count, n), the next `count` connections that
    carry a PUT of file data are cut after n bytes of it have gone up, as a
    gateway does when the way to the server breaks: the server's side is
    dropped and the browser gets "502 Bad Gateway" before the close. (A
    bare close is not enough: a browser sends a request again by itself,
    from its first byte, when a connection it reused closes before any
    answer.) The head of every PUT is kept, to see where each began.
    """

    def __init__(self):
        self.target = None  # the server's (address, port), once it listens
        self.listener = socket.socket()
        self.listener.bind((ADDRESS, 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.armed = 0
        self.after = 0
        self.cuts = 0
        self.put_heads = []
        self.slow = False  # PUTs go up a chunk per 100 ms: time to reload mid-file
        self.putting = []  # (browser, server) sockets of the connections that carry a PUT
        self.get_armed = 0  # replies to GETs of downloads to cut, and after how many bytes
        self.get_after = 0
        self.get_cuts = 0
        self.get_heads = []  # the head of every GET of a download
        self.refused_path = None  # POSTs of this path to answer 429 (Retry-After: 1), and how many
        self.refusing = 0
        self.refused = 0
        self.post_heads = []  # the head of every POST of refused_path
        threading.Thread(target=self.accept, daemon=True).start()

    def cut_puts(self, count, after):
        with self.lock:
            self.armed, self.after = count, after

    def cut_downloads(self, count, after):
        """The replies to the next `count` GETs of a download (a path with a
        file index: /r/<key>/<index>/<name>) are cut after `after` bytes, as
        a connection that breaks does: the browser is left with part of the file."""
        with self.lock:
            self.get_armed, self.get_after = count, after

    def refuse_posts(self, path, count):
        """The next `count` POSTs of `path` are answered "429 Too Many
        Requests" with "Retry-After: 1" by the proxy, as a server whose
        budget is spent answers: the page is to ask again after a second."""
        with self.lock:
            self.refused_path, self.refusing, self.refused = path.encode(), count, 0

    def drop_puts(self):
        """Drops the connections that carry a PUT now, and what they hold.
        The browser is told "502 Bad Gateway" first: on a bare close it
        would send the PUT again by itself from its first byte, racing the
        page that is about to go on from the server's offset."""
        with self.lock:
            dropped, self.putting = self.putting, []
        for browser, server in dropped:
            try:
                browser.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            except OSError:
                pass
            for end in (browser, server):
                try:
                    end.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def close(self):
        self.listener.close()

    def accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(client,), daemon=True).start()

    def serve(self, client):
        try:
            upstream = socket.create_connection(self.target, timeout=WAIT)
        except OSError:
            client.close()
            return
        reply = {"left": None}  # bytes of the reply to pass before cutting it
        threading.Thread(target=self.pipe, args=(upstream, client, False, reply), daemon=True).start()
        self.pipe(client, upstream, True, reply)

    def pipe(self, source, sink, upward, reply):
        left = None  # bytes to pass before the cut, on a connection being cut
        putting = False
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                if upward and re.match(rb"GET /r/[^/ ]+/\d+/", data):
                    with self.lock:
                        self.get_heads.append(data[:data.find(b"\r\n\r\n")].decode("latin-1"))
                        if self.get_armed > 0:
                            self.get_armed -= 1
                            reply["left"] = self.get_after
                if not upward and reply["left"] is not None:
                    if len(data) >= reply["left"]:
                        sink.sendall(data[:reply["left"]])
                        with self.lock:
                            self.get_cuts += 1
                        break
                    reply["left"] -= len(data)
                if upward and self.refused_path and data.startswith(b"POST " + self.refused_path + b" "):
                    with self.lock:
                        self.post_heads.append(data[:data.find(b"\r\n\r\n")].decode("latin-1"))
                        refuse = self.refusing > 0
                        if refuse:
                            self.refusing -= 1
                            self.refused += 1
                    if refuse:
                        source.sendall(b"HTTP/1.1 429 Too Many Requests\r\nRetry-After: 1\r\nContent-Type: application/json\r\n"
                                       b"Content-Length: 2\r\nConnection: close\r\n\r\n{}")
                        break
                if upward and b"PUT /data/" in data:
                    putting = True
                    with self.lock:
                        self.putting.append((source, sink))
                        self.put_heads.append(data[:data.find(b"\r\n\r\n")].decode("latin-1"))
                        if left is None and self.armed > 0:
                            left, self.armed = self.after, self.armed - 1
                if left is not None and len(data) >= left:
                    sink.sendall(data[:left])
                    with self.lock:
                        self.cuts += 1
                    source.sendall(BAD_GATEWAY)
                    break
                if left is not None:
                    left -= len(data)
                if putting and self.slow:
                    time.sleep(0.1)
                sink.sendall(data)
        except OSError:
            pass
        for end in (source, sink):
            try:
                end.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            end.close()


def foreign_site(url):
    """Another site whose page, opened by a visitor, loads 40 missing keys'
    pages of the server as images and sends 40 registrations as text
    without asking first (no-cors), as a hostile page can: a server that
    let them spend the visitor's budgets would then refuse the visitor's
    own link and send. Its address; the page sets its title to "done" once
    every request has ended."""
    images = "".join('<img src="%sr/%d">' % (url, 1_000_000 + i) for i in range(40))
    page = ("<!doctype html><title>elsewhere</title>%s<script>\n"
            "var images = Array.prototype.map.call(document.images, function (image) {\n"
            "  return new Promise(function (done) { if (image.complete) done(); image.onload = image.onerror = done; });\n"
            "});\n"
            "var posts = [];\n"
            "for (var i = 0; i < 40; i++) posts.push(fetch(%s, {method: 'POST', mode: 'no-cors',\n"
            "  headers: {'Content-Type': 'text/plain'}, body: JSON.stringify({profile_name: 'x'})}).catch(function () {}));\n"
            "Promise.all(images.concat(posts)).then(function () { document.title = 'done'; });\n"
            "</script>") % (images, json.dumps(url + "api/v1/device/create"))
    body = page.encode()

    class Page(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    site = http.server.ThreadingHTTPServer((FOREIGN, 0), Page)
    threading.Thread(target=site.serve_forever, daemon=True).start()
    return site, "http://%s:%d/" % (FOREIGN, site.server_address[1])


def launch_server(binary, folder, name, data, public_url):
    """The server on a free port of ADDRESS, its data in `data`, its
    configuration and log named `name`, its public URL public_url(port):
    the process, that URL, and the server's own address."""
    config = os.path.join(folder, name + ".conf")
    with open(config, "w") as f:
        f.write("free_disk_reserve_bytes = 0\n")
    for _ in range(5):
        port = free_port()
        url = public_url(port)
        server = subprocess.Popen(
            [binary, "--listen", "%s:%d" % (ADDRESS, port), "--public-url", url, "--data", os.path.join(folder, data),
             "--config", config],
            stdout=subprocess.PIPE, stderr=open(os.path.join(folder, name + ".log"), "w"), text=True)
        line = server.stdout.readline()
        if "listening on" in line:
            return server, url, "http://%s:%d/" % (ADDRESS, port)
        server.wait(timeout=WAIT)
    raise AssertionError("the server did not start")


def start_server(binary, folder, proxy):
    """The server on a port of its own, its public URL the proxy's."""
    def through_proxy(port):
        proxy.target = (ADDRESS, port)
        return "http://%s:%d/" % (ADDRESS, proxy.port)

    return launch_server(binary, folder, "server", "data", through_proxy)


def park(command, url, folder, files):
    # Sent --plain: these pages serve what the server holds as it is.
    sent = subprocess.run(
        [command, "send", "--plain", "--server", url + "api/v1/", "--home", os.path.join(folder, "home"), "--park"]
        + files,
        capture_output=True, text=True, timeout=WAIT)
    if sent.returncode != 0:
        raise AssertionError("ferrovane send failed: " + sent.stdout + sent.stderr)
    for line in sent.stdout.splitlines():
        if line.startswith("key: "):
            return line[len("key: "):]
    raise AssertionError("no key in: " + sent.stdout)


def receive(command, url, folder, key, name):
    """The files of `key` (or of a link), received by the built command into a folder of their own."""
    into = os.path.join(folder, name)
    os.makedirs(into)
    got = subprocess.run(
        [command, "receive", "--server", url + "api/v1/", "--home", os.path.join(folder, name + "-home"),
         "-y", key, "-o", into],
        capture_output=True, text=True, timeout=WAIT)
    if got.returncode != 0:
        raise AssertionError("ferrovane receive failed: " + got.stdout + got.stderr)
    return into


def bytes_received(url):
    """File bytes the server has taken from senders so far (its metrics)."""
    with urllib.request.urlopen(url + "metrics", timeout=WAIT) as reply:
        for line in reply.read().decode().splitlines():
            if line.startswith("ferrovane_bytes_received_total "):
                return int(line.split()[1])
    raise AssertionError("no ferrovane_bytes_received_total in the metrics")


def read_qr(svg, path):
    """What zbarimg reads in the QR code of an SVG drawn as "M x y h1v1h-1z" squares."""
    side = int(re.search(r'viewBox="0 0 (\d+)', svg).group(1))
    dark = {(int(x), int(y)) for x, y in re.findall(r"M(\d+) (\d+)h1v1h-1z", svg)}
    scale = 6
    pixels = bytearray()
    for y in range(side * scale):
        pixels += bytes(0 if (x // scale, y // scale) in dark else 255 for x in range(side * scale))
    with open(path, "wb") as f:
        f.write(b"P5 %d %d 255\n" % (side * scale, side * scale) + bytes(pixels))
    read = subprocess.run([ZBARIMG, "--raw", "-q", path], capture_output=True, text=True, timeout=WAIT)
    return read.stdout.strip()


def fresh_downloads(driver, folder, name):
    """Downloads go to a folder of their own from now on."""
    path = os.path.join(folder, name)
    os.makedirs(path)
    driver.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": path})
    return path


def downloaded(folder, name):
    path = os.path.join(folder, name)
    partial = [n for n in os.listdir(folder) if n.endswith(".crdownload")]
    return path if os.path.exists(path) and not partial else None


def park_encrypted(command, url, folder, files):
    """An encrypted parked key of `files`: its key, link (with the secret part) and typed key."""
    sent = subprocess.run(
        [command, "send", "--server", url + "api/v1/", "--home", os.path.join(folder, "e2e-home"), "--park"] + files,
        capture_output=True, text=True, timeout=WAIT)
    if sent.returncode != 0:
        raise AssertionError("ferrovane send failed: " + sent.stdout + sent.stderr)
    said = {}
    for line in sent.stdout.splitlines():
        name, _, value = line.partition(": ")
        said[name] = value.strip()
    assert "key" in said and "#" in said.get("link", "") and "typed key" in said, sent.stdout
    return said["key"], said["link"], said["typed key"]


def renderers_rss(profile):
    """The resident bytes of the renderer processes (the tabs and their
    service workers) of the browser whose profile is `profile`."""
    flag = re.compile(rb"--user-data-dir=" + re.escape(profile.encode()) + rb"(\0| |$)")
    total = 0
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            # Chromium sets its processes' titles: the arguments may be
            # joined by spaces rather than NULs.
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                arguments = f.read()
            if not re.search(rb"--type=renderer(\0| |$)", arguments) or not flag.search(arguments):
                continue
            with open("/proc/%s/status" % pid) as f:
                total += 1024 * int(re.search(r"VmRSS:\s+(\d+) kB", f.read()).group(1))
        except (OSError, AttributeError):
            pass  # gone meanwhile
    return total


def check_large_download(driver, command, url, folder):
    """A file of some hundreds of MB decrypted into the download as it
    arrives: the renderers' memory grows by much less than the file. (It
    grew by about 200 MiB, allocator and collector slack, for 320 MiB and
    for 640 MiB alike; a page that held the file would grow by all of it.
    A proof at 1 GiB and its speed belong to a benchmark, not here.)"""
    from selenium.webdriver.common.by import By

    size = 512 * 1024 * 1024
    big = os.path.join(folder, "large film.bin")
    digest = hashlib.sha256()
    with open(big, "wb") as f:
        for _ in range(size // (8 << 20)):
            block = os.urandom(8 << 20)
            digest.update(block)
            f.write(block)
    _, link, _ = park_encrypted(command, url, folder, [big])
    downloads = fresh_downloads(driver, folder, "e2e-large")
    driver.get(link)
    wait_for("the large file's list",
             lambda: [e.text for e in driver.find_elements(By.CSS_SELECTOR, "#e2e-files .file .name")])
    profile = os.path.join(folder, "profile")
    before = renderers_rss(profile)
    assert before > 0, "no renderer of this browser found"
    peak = [before]

    def done():
        peak[0] = max(peak[0], renderers_rss(profile))
        return downloaded(downloads, "large film.bin")

    driver.find_element(By.CSS_SELECTOR, "#e2e-files .file button").click()
    saved = wait_for("the large download", done, 300)
    assert sha256_of(saved) == digest.hexdigest(), "the large download differs"
    grown = peak[0] - before
    print("ok: %d MiB decrypted into the download; the renderers grew from %d MiB by %d MiB at most"
          % (size >> 20, before >> 20, grown >> 20))
    assert grown < size // 2, "the renderers grew by %d MiB for a file of %d MiB" % (grown >> 20, size >> 20)
    os.remove(saved)
    os.remove(big)


def check_encrypted(driver, command, url, folder, shoot_both):
    """An encrypted parked key received in the page: by its link, as one
    ZIP, by its typed key's words; refused with a wrong secret part or a
    stored byte flipped, with nothing saved."""
    from selenium.webdriver.common.by import By

    album = os.path.join(folder, "album")
    os.makedirs(album)
    notes = os.path.join(folder, "e2e notes.txt")
    with open(notes, "w") as f:
        f.write("Meet at the pier at noon.\n" * 40)
    beach = os.path.join(album, "beach été.bin")
    with open(beach, "wb") as f:
        f.write(os.urandom(3_000_000))
    key, link, typed = park_encrypted(command, url, folder, [notes, album])
    expected = {"e2e notes.txt": notes, "album/beach été.bin": beach}

    def names_shown():
        return [e.text for e in driver.find_elements(By.CSS_SELECTOR, "#e2e-files .file .name")]

    def status():
        return driver.find_element(By.ID, "e2e-status").text

    # By the link: the names come from the decrypted list; each file saved
    # and checked; the big one through the save worker, the small one whole.
    downloads = fresh_downloads(driver, folder, "e2e-download")
    driver.get(link)
    shown = wait_for("the decrypted list", names_shown)
    assert sorted(shown) == sorted(expected), shown
    assert "beach" not in driver.page_source.split("<ul")[0], "a name from the server"
    shoot_both("e2e-key")
    buttons = driver.find_elements(By.CSS_SELECTOR, "#e2e-files .file button")
    for name, button in zip(shown, buttons):
        button.click()
        leaf = name.split("/")[-1]
        saved = wait_for("the decrypted " + leaf, lambda: downloaded(downloads, leaf))
        assert sha256_of(saved) == sha256_of(expected[name]), name
        wait_for("the page saying it is saved", lambda: "decrypted and saved" in status())
    # The big file went by the save worker, which fetched and decrypted it
    # itself: the page fetched only the list and the small file, which it
    # keeps whole.
    big = shown.index("album/beach été.bin") + 1
    fetched = driver.execute_script(
        "return performance.getEntriesByType('resource').map((e) => e.name).filter((n) => n.includes('/stream/'))")
    assert fetched and not any(n.endswith("/stream/%d" % big) for n in fetched), fetched
    scope = driver.execute_async_script(
        "const done = arguments[0];"
        "navigator.serviceWorker.getRegistration('/static/save/x').then("
        "  (r) => done(r && r.active ? r.scope : null), (e) => done(String(e)));")
    assert scope == url + "static/save/", scope

    # Download all: one ZIP made in the page, its folder path kept.
    driver.find_element(By.ID, "e2e-all").click()
    archive = wait_for("the page's ZIP", lambda: downloaded(downloads, "ferrovane-%s.zip" % key))
    with zipfile.ZipFile(archive) as z:
        assert z.testzip() is None
        assert sorted(z.namelist()) == sorted(expected), z.namelist()
        for name in z.namelist():
            assert hashlib.sha256(z.read(name)).hexdigest() == sha256_of(expected[name]), name
    print("ok: an encrypted key received in the page by its link, file by file and as one ZIP")

    # A wrong secret part: said, no file listed, nothing saved.
    downloads = fresh_downloads(driver, folder, "e2e-wrong")
    base_link, fragment = link.split("#")
    wrong = ("B" if fragment[0] == "A" else "A") + fragment[1:]
    for bad in (base_link + "#" + wrong, base_link + "#" + fragment[:-3]):
        driver.get("about:blank")
        driver.get(bad)
        wait_for("the wrong link's message", lambda: "does not open these files" in status())
        assert names_shown() == [] and os.listdir(downloads) == []

    # The typed key's words open the slot (Argon2id in the page); a wrong word is said.
    driver.get(url + "r/" + key)
    words = driver.find_element(By.ID, "words")
    wrong_word = typed.split()[-1]
    words.send_keys(typed.replace(wrong_word, "zebra" if wrong_word != "zebra" else "acorn"))
    driver.find_element(By.CSS_SELECTOR, "#words-form button").click()
    wait_for("the wrong words' message", lambda: "do not open this key" in status(), 180)
    # The whole typed key in the home page's key field: its words reach the
    # key's page in the tab's session, never in a URL.
    driver.get(url)
    driver.find_element(By.ID, "key").send_keys(typed)
    driver.find_element(By.CSS_SELECTOR, "form.key-form button[type=submit]").click()
    wait_for("the key's page of the typed key", lambda: driver.current_url == url + "r/" + key)
    assert sorted(wait_for("the list opened by the words", names_shown, 180)) == sorted(expected)
    print("ok: a typed parked key opened from the home page; a wrong word refused")

    # A stored byte flipped: the download fails and nothing is kept.
    size = os.path.getsize(beach)
    cipher = 21 + size + 17 * -(-size // 65536)
    stored = [os.path.join(d, n) for d, _, ns in os.walk(os.path.join(folder, "data", "files")) for n in ns
              if os.path.getsize(os.path.join(d, n)) == cipher]
    assert len(stored) == 1, stored
    with open(stored[0], "r+b") as f:
        f.seek(cipher // 2)
        byte = f.read(1)
        f.seek(cipher // 2)
        f.write(bytes([byte[0] ^ 1]))
    downloads = fresh_downloads(driver, folder, "e2e-flipped")
    driver.get(link)
    wait_for("the list", names_shown)
    index = [n.split("/")[-1] for n in names_shown()].index("beach été.bin")
    driver.find_elements(By.CSS_SELECTOR, "#e2e-files .file button")[index].click()
    wait_for("the failed download's message", lambda: "did not decrypt" in status())
    assert not os.path.exists(os.path.join(downloads, "beach été.bin")), os.listdir(downloads)
    print("ok: a flipped stored byte failed the download, nothing saved as if whole")


def start_insecure_server(binary, folder):
    """A second server whose public URL is http://ferro.test:PORT/ (the
    browser resolves the name to ADDRESS): plain HTTP from a host that is
    not this machine, where a page has no WebCrypto and no service worker.
    The server, its public URL, and the address a client reaches it by."""
    return launch_server(binary, folder, "insecure", "insecure-data",
                         lambda port: "http://%s:%d/" % (INSECURE_HOST, port))


def independently_received(root, direct, link):
    """The files of a parked encrypted key, by the independent decryptor
    (testing/e2e_independent, written from docs/e2e.md alone) over the
    streams the server gives any client: {path: content}."""
    sys.path.insert(0, os.path.join(root, "testing", "e2e_independent"))
    try:
        import e2e as independent
    finally:
        sys.path.pop(0)
    digits, secret = independent.parse_link(link)
    ts = independent.ts_from_link(secret)

    def stream(index):
        with urllib.request.urlopen("%sr/%s/stream/%d" % (direct, digits, index), timeout=WAIT) as reply:
            return reply.read()

    files, _ = independent.open_file_list(ts, stream(0))
    return {entry["path"]: independent.open_file(ts, i, entry, stream(i + 1)) for i, entry in enumerate(files)}


def check_insecure_origin(driver, binary, root, folder):
    """A page on an origin the browser does not count as secure (no
    crypto.subtle, no service worker) still encrypts what it sends and
    decrypts what it receives, with the pure-JavaScript cipher: two files
    sent from the home page, which the independent decryptor reads byte for
    byte (the command would look the server's public name up, which only
    the browser resolves here), then received by their link (each file kept
    in the page, the limit said; and as one ZIP), and a wrong fragment
    refused with the page's words. A browser without streams is told
    before it sends that its files would go unencrypted."""
    from selenium.webdriver.common.by import By

    server, url, direct = start_insecure_server(binary, folder)
    try:
        driver.get(url)
        assert driver.execute_script("return window.isSecureContext") is False, "ferro.test counted as secure"
        assert driver.execute_script("return typeof crypto.subtle") == "undefined"
        assert not driver.find_element(By.ID, "send-unencrypted").is_displayed(), "the page says it sends plain"
        sent = {"insecure notes.txt": os.path.join(folder, "insecure notes.txt"),
                "insecure clip.bin": os.path.join(folder, "insecure clip.bin")}
        with open(sent["insecure notes.txt"], "w") as f:
            f.write("No padlock here.\n" * 30)
        with open(sent["insecure clip.bin"], "wb") as f:
            f.write(os.urandom(1_500_000))
        driver.find_element(By.ID, "send-files").send_keys("\n".join(sent.values()))
        driver.find_element(By.ID, "send-start").click()
        key = wait_for("the key sent from the insecure page",
                       lambda: driver.find_element(By.ID, "sent-key").text).replace(" ", "")
        link = driver.find_element(By.ID, "sent-link").text
        assert re.fullmatch(re.escape(url + "r/" + key) + "#[A-Za-z0-9_-]{22}", link), link
        with open(sent["insecure clip.bin"], "rb") as f:
            sample = f.read(4096)[1024:1088]
        for d, _, names in os.walk(os.path.join(folder, "insecure-data", "files")):
            for n in names:
                with open(os.path.join(d, n), "rb") as f:
                    assert sample not in f.read(), "plaintext on the server from the insecure page"
        got = independently_received(root, direct, link)
        assert sorted(got) == sorted(sent), list(got)
        for name, content in got.items():
            assert hashlib.sha256(content).hexdigest() == sha256_of(sent[name]), name
        print("ok: sent encrypted from a page without WebCrypto; the independent decryptor read it byte for byte")

        def status():
            return driver.find_element(By.ID, "e2e-status").text

        def names_shown():
            return [e.text for e in driver.find_elements(By.CSS_SELECTOR, "#e2e-files .file .name")]

        downloads = fresh_downloads(driver, folder, "insecure-download")
        driver.get(link)
        shown = wait_for("the list decrypted without WebCrypto", names_shown)
        assert sorted(shown) == sorted(sent), shown
        limit = driver.find_element(By.ID, "e2e-insecure")
        assert limit.is_displayed() and "500.0 MB at most" in limit.text, limit.text
        for name, button in zip(shown, driver.find_elements(By.CSS_SELECTOR, "#e2e-files .file button")):
            button.click()
            saved = wait_for("the decrypted " + name, lambda: downloaded(downloads, name))
            assert sha256_of(saved) == sha256_of(sent[name]), name
            wait_for("the page saying it is saved", lambda: "decrypted and saved" in status())
        driver.find_element(By.ID, "e2e-all").click()
        archive = wait_for("the insecure page's ZIP", lambda: downloaded(downloads, "ferrovane-%s.zip" % key))
        zip_holds(archive, {name: sent[name] for name in shown})
        print("ok: an encrypted key received by its link in a page without WebCrypto, file by file and as one ZIP")

        base_link, fragment = link.split("#")
        wrong = ("B" if fragment[0] == "A" else "A") + fragment[1:]
        downloads = fresh_downloads(driver, folder, "insecure-wrong")
        driver.get("about:blank")
        driver.get(base_link + "#" + wrong)
        wait_for("the wrong link's message", lambda: "does not open these files" in status())
        assert names_shown() == [] and os.listdir(downloads) == []
        print("ok: a wrong fragment refused in a page without WebCrypto")

        # A browser that cannot encrypt even so (no streams): the form says,
        # before anything is sent, that the files would go unencrypted.
        added = driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument",
                                       {"source": "delete window.TransformStream;"})
        try:
            driver.get(url)
            note = driver.find_element(By.ID, "send-unencrypted")
            assert note.is_displayed() and "sent unencrypted" in note.text, note.text
        finally:
            driver.execute_cdp_cmd("Page.removeScriptToEvaluateOnNewDocument", {"identifier": added["identifier"]})
        print("ok: a browser that cannot encrypt is told so before it sends")
    finally:
        server.terminate()
        try:
            server.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            server.kill()


def zip_holds(archive, sources):
    """The ZIP reads back whole, and holds exactly `sources` (name in it:
    the file it must equal), in that order."""
    with zipfile.ZipFile(archive) as z:
        assert z.testzip() is None
        assert z.namelist() == list(sources), z.namelist()
        for name, source in sources.items():
            assert hashlib.sha256(z.read(name)).hexdigest() == sha256_of(source), name


def waiting_sender(command, url, home, files, plain, wanted):
    """The waiting `ferrovane send` of `files` (--plain or not): the
    process, the lines it said, and the value of its first line that starts
    with `wanted` (such as "key: ")."""
    sender = subprocess.Popen(
        [command, "send"] + (["--plain"] if plain else []) + ["--server", url + "api/v1/", "--home", home] + files,
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    said = []
    try:
        while True:
            line = sender.stdout.readline()
            if not line:
                raise AssertionError("no %r from the sender: %s" % (wanted, "".join(said)))
            said.append(line)
            if line.startswith(wanted):
                return sender, said, line[len(wanted):].strip()
    except BaseException:
        sender.kill()
        sender.wait()
        raise


def delivered(sender, said):
    """The waiting sender ends saying the receiver has its files."""
    rest, _ = sender.communicate(timeout=WAIT)
    said.append(rest)
    assert sender.returncode == 0, "the sender failed: " + "".join(said)
    assert "the server says the receiver has them" in rest, "".join(said)


def check_encrypted_direct(driver, command, url, folder, shoot_both):
    """An encrypted device-to-device key: the waiting `ferrovane send`
    (encrypted, the default) prints a link with the secret part; the page
    decrypts the file list and each stream as the relay brings it from the
    sender, one file and then "Download all", and the command ends saying
    the receiver has them."""
    from selenium.webdriver.common.by import By

    files = [os.path.join(folder, "sealed clip.bin"), os.path.join(folder, "sealed notes.txt")]
    with open(files[0], "wb") as f:
        f.write(os.urandom(3_000_000))
    with open(files[1], "w") as f:
        f.write("Straight from the sender, sealed.\n" * 10)
    sender, said, link = waiting_sender(command, url, os.path.join(folder, "sealed-home"), files, False, "link: ")
    try:
        assert "#" in link, "no secret part in " + link
        key = link.split("/r/")[1].split("#")[0]
        # Without the fragment (a key given by its digits and words): the
        # page cannot run the exchange, says so, and fetches nothing.
        driver.get(url + "r/" + key)
        wait_for("the no-secret message", lambda: "ferrovane application or command"
                 in driver.find_element(By.ID, "e2e-status").text)
        assert not driver.find_element(By.ID, "words-form").is_displayed()
        downloads = fresh_downloads(driver, folder, "sealed-download")
        driver.get("about:blank")  # the link differs only by its fragment: a new document
        driver.get(link)
        shown = wait_for("the decrypted list of the waiting sender's files",
                         lambda: [e.text for e in driver.find_elements(By.CSS_SELECTOR, "#e2e-files .file .name")])
        assert shown == ["sealed clip.bin", "sealed notes.txt"], shown
        assert "sealed" not in driver.page_source.split("<ul")[0], "a name from the server"
        shoot_both("e2e-direct")
        driver.find_elements(By.CSS_SELECTOR, "#e2e-files .file button")[0].click()
        saved = wait_for("the decrypted direct file", lambda: downloaded(downloads, "sealed clip.bin"))
        assert sha256_of(saved) == sha256_of(files[0]), "the decrypted direct file differs"
        wait_for("the page saying it is saved",
                 lambda: "decrypted and saved" in driver.find_element(By.ID, "e2e-status").text)
        driver.find_element(By.ID, "e2e-all").click()
        archive = wait_for("the page's ZIP of the direct files", lambda: downloaded(downloads, "ferrovane-%s.zip" % key))
        zip_holds(archive, {"sealed clip.bin": files[0], "sealed notes.txt": files[1]})
        delivered(sender, said)
    finally:
        if sender.poll() is None:
            sender.kill()
            sender.wait()
    print("ok: an encrypted device-to-device key decrypted in the page; the sender says it was delivered")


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
    proxy = None
    try:
        proxy = CuttingProxy()
        server, url, direct = start_server(arguments.server, folder, proxy)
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
                     "--window-size=1280,800", "--user-data-dir=" + os.path.join(folder, "profile"),
                     "--host-resolver-rules=MAP %s %s" % (INSECURE_HOST, ADDRESS)):
            options.add_argument(flag)
        options.add_experimental_option("prefs", {
            "download.default_directory": downloads,
            "download.prompt_for_download": False,
            "safebrowsing.enabled": False,
        })
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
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
        zip_holds(archive, {"holiday notes.txt": files[0], "photo été.jpg": files[1]})

        # A download cut mid-file: the browser goes on by itself with a Range
        # and the validator it was given, and the file is whole.
        downloads = fresh_downloads(driver, folder, "resumed-download")
        proxy.cut_downloads(1, 1_000_000)
        heads_before = len(proxy.get_heads)
        driver.get(url + "r/" + key)
        driver.find_elements(By.CSS_SELECTOR, ".file a.button")[1].click()
        saved = wait_for("the resumed download", lambda: downloaded(downloads, "photo été.jpg"))
        assert proxy.get_cuts == 1, "the download was not cut"
        assert sha256_of(saved) == sha256_of(files[1]), "the resumed download differs"
        ranges = [re.search(r"(?im)^range: bytes=(\d+)-\r?$", head) for head in proxy.get_heads[heads_before:]]
        resumed_at = [int(m.group(1)) for m in ranges if m]
        assert resumed_at and 0 < resumed_at[-1] <= 1_000_000, "no GET went on: %r" % proxy.get_heads[heads_before:]
        assert any(re.search(r"(?im)^if-range: ", head) for head in proxy.get_heads[heads_before:]), \
            "the resume did not name what it resumes"
        print("ok: a download cut at 1 MB went on from %d" % resumed_at[-1])

        # The pages fit a phone: nothing wider than its screen.
        size(390, 844, True)
        for page in (url, url + "r/" + key):
            driver.get(page)
            wide = driver.execute_script("return document.documentElement.scrollWidth;")
            assert wide <= 390, "%s is %d px wide on a 390 px phone" % (page, wide)
        size(1280, 800, False)

        # Names a sender chose to mislead: quotes, ";", non-ASCII, a
        # right-to-left override that disguises an extension, a control
        # character. The page shows them escaped, and the browser saves the
        # file under the safe name.
        def park_one(name, content, where):
            """A parked key of one file named `name`, made in a folder of its own."""
            os.makedirs(os.path.join(folder, where))
            with open(os.path.join(folder, where, name), "w") as f:
                f.write(content)
            return park(arguments.command, url, folder, [os.path.join(folder, where, name)])

        def download_only_file(key, saved_as, content, where, look=lambda: None):
            """Opens the key's page, looks at it, and downloads its file: saved as `saved_as`."""
            into = fresh_downloads(driver, folder, where + "-download")
            driver.get(url + "r/" + key)
            look()
            driver.find_element(By.CSS_SELECTOR, ".file a.button").click()
            saved = wait_for("the download of " + repr(saved_as), lambda: downloaded(into, saved_as))
            with open(saved) as f:
                assert f.read() == content
            assert os.listdir(into) == [saved_as], os.listdir(into)

        hostile_name = 'a "quote"; semi \u00fcn\u00ef\u202egpj.exe \x07bell.txt'
        safe_name = "a _quote_; semi \u00fcn\u00ef[U+202E]gpj.exe _bell.txt"

        def look_at_hostile():
            shown = [e.text for e in driver.find_elements(By.CSS_SELECTOR, ".file .name")]
            assert shown == [safe_name], shown
            source = driver.page_source
            assert "\u202e" not in source and "\x07" not in source and '"quote"' not in source, "a raw name on the page"

        download_only_file(park_one(hostile_name, "not a program\n", "hostile"), safe_name, "not a program\n", "hostile",
                           look_at_hostile)
        print("ok: a hostile name shown escaped and saved as", repr(safe_name))

        # A name of 253 bytes (83 Japanese characters): the browser saves into
        # "<name>.crdownload" first, which must fit the file system's 255, so
        # the name offered is cut to 200 bytes or less, its extension kept.
        long_name = "\u65e5\u672c\u8a9e" * 27 + "\u540d" * 2 + ".txt"
        assert len(long_name.encode()) == 253, len(long_name.encode())
        offered = long_name[:65] + ".txt"
        download_only_file(park_one(long_name, "a long name\n", "long"), offered, "a long name\n", "long")
        print("ok: a name of 253 bytes saved as one of %d" % len(offered.encode()))

        # The key typed on another keyboard: full-width digits and an en dash.
        driver.get(url)
        wide = "".join(chr(0xFF10 + int(d)) for d in key)
        driver.find_element(By.ID, "key").send_keys(wide[:3] + "\u2013" + wide[3:])
        driver.find_element(By.CSS_SELECTOR, "form.key-form button[type=submit]").click()
        wait_for("the key's page from full-width digits", lambda: driver.current_url == url + "r/" + key)

        # A device-to-device key: the sender's command waits; the browser
        # lists the files, takes one by its link and then all as one ZIP, and
        # the command ends saying the receiver has them.
        direct_files = [os.path.join(folder, "direct clip.bin"), os.path.join(folder, "direct notes.txt")]
        with open(direct_files[0], "wb") as f:
            f.write(os.urandom(3_000_000))
        with open(direct_files[1], "w") as f:
            f.write("Straight from the sender.\n" * 10)
        sender, said, direct_key = waiting_sender(arguments.command, url, os.path.join(folder, "direct-home"),
                                                  direct_files, True, "key: ")
        try:
            downloads = fresh_downloads(driver, folder, "direct-download")
            driver.get(url + "r/" + direct_key)
            names = [e.text for e in driver.find_elements(By.CSS_SELECTOR, ".file .name")]
            assert names == ["direct clip.bin", "direct notes.txt"], names
            for name, width, height, mobile in (("desktop", 1280, 800, False), ("phone", 390, 844, True)):
                size(width, height, mobile)
                shoot("direct-" + name)
            size(1280, 800, False)
            driver.find_elements(By.CSS_SELECTOR, ".file a.button")[0].click()
            saved = wait_for("the direct file", lambda: downloaded(downloads, "direct clip.bin"))
            assert sha256_of(saved) == sha256_of(direct_files[0]), "the direct file differs"
            driver.find_element(By.CSS_SELECTOR, ".all a.button").click()
            archive = wait_for("the direct all.zip", lambda: downloaded(downloads, "ferrovane-%s.zip" % direct_key))
            with zipfile.ZipFile(archive) as z:
                assert z.testzip() is None
                for name, source in zip(z.namelist(), direct_files):
                    assert hashlib.sha256(z.read(name)).hexdigest() == sha256_of(source), name
            delivered(sender, said)
        finally:
            if sender.poll() is None:
                sender.kill()
                sender.wait()
        print("ok: a device-to-device key received in the browser; the sender says it was delivered")

        # A key that is not there: the 404 page with the field again.
        driver.get(url + "r/000000")
        assert driver.find_element(By.TAG_NAME, "h1").text == "No such key"
        assert driver.find_element(By.ID, "key").get_attribute("value") == "000000"
        size(390, 844, True)
        shoot("missing-phone")
        print("ok: key", key, "downloaded and checked")

        def shoot_both(prefix):
            for name, width, height, mobile in (("desktop", 1280, 800, False), ("phone", 390, 844, True)):
                size(width, height, mobile)
                shoot(prefix + "-" + name)
            size(1280, 800, False)

        check_encrypted(driver, arguments.command, url, folder, shoot_both)
        check_encrypted_direct(driver, arguments.command, url, folder, shoot_both)
        check_insecure_origin(driver, arguments.server, arguments.root, folder)
        check_large_download(driver, arguments.command, url, folder)

        # Another site's page, opened by the visitor, loads missing keys'
        # pages as images and posts registrations as text: refused unspent,
        # the visitor's own link opens after, and the send below registers.
        foreign, elsewhere = foreign_site(url)
        try:
            driver.get(elsewhere)
            wait_for("the other site's requests", lambda: driver.title == "done")
        finally:
            foreign.shutdown()
        driver.get(url + "r/" + key)
        assert "Too many tries" not in driver.page_source, "the other site spent the visitor's tries"
        assert driver.find_elements(By.CSS_SELECTOR, "a[href$='/all.zip']"), "the key's page"
        print("ok: another site's page spent none of the visitor's tries")

        # Sending from the home page: two files picked in the file input,
        # one progress bar, then the key; the command receives them. The
        # first registration is answered 429 with Retry-After: the page asks
        # again after it.
        size(1280, 800, False)
        proxy.refuse_posts("/api/v1/device/create", 1)
        driver.get(url)
        assert not driver.find_element(By.CSS_SELECTOR, "#send .needs-script").is_displayed()
        sent = [os.path.join(folder, "report ünïcode.pdf"), os.path.join(folder, "clip.bin")]
        with open(sent[0], "wb") as f:
            f.write(os.urandom(300_000))
        with open(sent[1], "wb") as f:
            f.write(os.urandom(1_200_000))
        driver.find_element(By.ID, "send-files").send_keys("\n".join(sent))
        assert driver.find_element(By.ID, "send-chosen").text == "2 files, 1.5 MB"
        for name, width, height, mobile in (("desktop", 1280, 800, False), ("phone", 390, 844, True)):
            size(width, height, mobile)
            shoot("send-chosen-" + name)
        size(1280, 800, False)
        driver.find_element(By.ID, "send-start").click()
        shown = wait_for("the sent key", lambda: driver.find_element(By.ID, "sent-key").text)
        assert proxy.refused == 1 and len(proxy.post_heads) == 2, proxy.post_heads
        proxy.refuse_posts("", 0)
        sent_key = shown.replace(" ", "")
        # Encrypted in the page: the link carries the secret part in its fragment.
        link = driver.find_element(By.ID, "sent-link").text
        assert re.fullmatch(re.escape(url + "r/" + sent_key) + "#[A-Za-z0-9_-]{22}", link), link
        # The QR code the page drew reads back as the link.
        qr = driver.find_element(By.ID, "sent-qr")
        wait_for("the QR code", lambda: driver.execute_script("return arguments[0].complete && arguments[0].naturalWidth", qr))
        qr_png = os.path.join(folder, "qr.png")
        qr.screenshot(qr_png)
        read = subprocess.run([ZBARIMG, "--raw", "-q", qr_png], capture_output=True, text=True, timeout=WAIT)
        assert read.stdout.strip() == link, "the QR code reads %r" % read.stdout
        for name, width, height, mobile in (("desktop", 1280, 800, False), ("phone", 390, 844, True)):
            size(width, height, mobile)
            shoot("send-done-" + name)
        # Longer texts, up to versions that carry version information: the
        # page's encoder's SVG drawn module by module into an image.
        for length in (120, 250, 400):
            text = (url + "r/" + "0123456789abcdefghijklmnopqrstuvwxyz" * 12)[:length]
            svg = driver.execute_async_script(
                "const [text, done] = arguments;"
                "import('/static/qr.js').then((qr) => done(qr.qrSvg(text)), (error) => done(String(error)));", text)
            assert read_qr(svg, os.path.join(folder, "qr.pgm")) == text, "the QR code of %d bytes" % length
        size(1280, 800, False)
        # What went up is ciphertext: no name and no byte of the files in the clear.
        stored = [os.path.join(d, n) for d, _, ns in os.walk(os.path.join(folder, "data", "files")) for n in ns]
        with open(sent[1], "rb") as f:
            sample = f.read(4096)[1024:1088]
        for path in stored:
            with open(path, "rb") as f:
                assert sample not in f.read(), "plaintext on the server in " + path
        into = receive(arguments.command, url, folder, link, "received")
        for source in sent:
            assert sha256_of(os.path.join(into, os.path.basename(source))) == sha256_of(source), source

        # A send cut mid-file: the connections carrying the PUT are dropped
        # after a megabyte; the page tries again, asks the server what
        # arrived, and goes on from there with a Content-Range.
        big = os.path.join(folder, "long film.bin")
        big_size = 3_000_000
        big_stream = 21 + big_size + 17 * -(-big_size // 65536)  # its ciphertext
        with open(big, "wb") as f:
            f.write(os.urandom(big_size))
        driver.get(url)
        before = bytes_received(direct)
        proxy.cut_puts(2, 1_000_000)
        driver.find_element(By.ID, "send-files").send_keys(big)
        driver.find_element(By.ID, "send-start").click()
        shown = wait_for("the resumed send's key", lambda: driver.find_element(By.ID, "sent-key").text)
        assert proxy.cuts == 2, "the upload was not cut"
        resumed = [int(m.group(1)) for m in (re.search(r"(?im)^content-range: bytes (\d+)-\d+/%d\r?$" % big_stream, head)
                                            for head in proxy.put_heads) if m]
        assert resumed and resumed[-1] > 0, "no PUT went on from where the server was: %r" % proxy.put_heads
        # What the server took: the sends cut, and from the resume point on
        # the rest once (and the sealed list of the files).
        taken = bytes_received(direct) - before
        assert taken <= big_stream + 2 * 1_000_000 - resumed[-1] + 4096, "the server took %d bytes" % taken
        into = receive(arguments.command, url, folder, driver.find_element(By.ID, "sent-link").text, "resumed")
        assert sha256_of(os.path.join(into, "long film.bin")) == sha256_of(big)

        # A reload mid-file: the same tab (its device and key in
        # sessionStorage), the same file picked again, goes on with the same
        # key from what the server holds.
        again = os.path.join(folder, "second film.bin")
        with open(again, "wb") as f:
            f.write(os.urandom(big_size))
        driver.get(url)
        device_before = driver.execute_script("return sessionStorage.getItem('ferrovane.device');")
        proxy.slow = True
        heads_before = len(proxy.put_heads)
        before = bytes_received(direct)
        driver.find_element(By.ID, "send-files").send_keys(again)
        driver.find_element(By.ID, "send-start").click()
        wait_for("part of the file on the server", lambda: bytes_received(direct) - before > 300_000)
        key_before = json.loads(driver.execute_script("return sessionStorage.getItem('ferrovane.upload');"))["key"]
        # Dropped before the pace is lifted: the other way round, what the
        # browser had queued could reach the server whole first.
        proxy.drop_puts()
        proxy.slow = False
        driver.refresh()
        assert driver.execute_script("return sessionStorage.getItem('ferrovane.device');") == device_before
        driver.find_element(By.ID, "send-files").send_keys(again)
        driver.find_element(By.ID, "send-start").click()
        shown = wait_for("the key after the reload", lambda: driver.find_element(By.ID, "sent-key").text)
        assert shown.replace(" ", "") == key_before, (shown, key_before)
        resumed = [int(m.group(1)) for m in (re.search(r"(?im)^content-range: bytes (\d+)-\d+/%d\r?$" % big_stream, head)
                                            for head in proxy.put_heads[heads_before:]) if m]
        assert resumed and resumed[-1] > 0, "the reloaded page did not go on: %r" % [
            h.split("\r\n")[0] + " " + str(re.findall(r"(?i)content-(?:range|length): [^\r]*", h)) for h in proxy.put_heads[heads_before:]]
        into = receive(arguments.command, url, folder, driver.find_element(By.ID, "sent-link").text, "reloaded")
        assert sha256_of(os.path.join(into, "second film.bin")) == sha256_of(again)
        print("ok: sent from the page, and resumed after a cut and after a reload")
        # No page's script failed on its way (an error caught nowhere).
        uncaught = [e.get("message") for e in driver.get_log("browser") if "Uncaught" in e.get("message", "")]
        assert not uncaught, uncaught
        return 0
    except BaseException:
        if driver is not None:
            try:
                print("page status:", driver.find_element(By.ID, "send-status").text)
            except Exception:  # not on the home page
                pass
            for entry in driver.get_log("browser"):
                print("browser:", entry.get("message"))
        raise
    finally:
        if driver is not None:
            driver.quit()
        if proxy is not None:
            proxy.close()
        if server is not None:
            server.terminate()
            try:
                server.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                server.kill()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
