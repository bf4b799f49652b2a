#!/usr/bin/env python3
"""A benchmark, never a test: an end-to-end encrypted parked file of 1 GiB
(or --mib) decrypted by the key's page in headless chromium and saved
through its save worker, beside the browser's own download of a plain
parked file of the same size. Reports, for each, the time from the click to
the whole file on disk and the rate, and how much the renderers (the tab and
its service worker) grew meanwhile, which is to stay far below the file's
size. The click has the save worker fetch and decrypt the file; the same
file is then also decrypted in the page and handed to the worker in pieces
(as the page does for a ZIP, and did for every file before), for the
difference. Then the parts, measured in the page: the stream's fetch alone
(read and dropped), the fetch with the decryption (the plaintext read and
dropped), and the hand-over alone (pieces of zeros handed to the worker and
written by the browser).

    python3 server/web/browser_bench.py --server build/release/server/ferrovane-server \
        --command build/test/app/ferrovane [--mib 1024]

Uses the helpers of browser_test.py (the same server start, proxy and
measures).
"""

import argparse
import hashlib
import math
import os
import re
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser_test as support  # noqa: E402


# In the encrypted key's page (its import map finds e2e.js's packages): the
# module, the page's section, the transfer secret and the first file.
FIRST_FILE = """
async function firstFile() {
  const e2e = await import('/static/e2e.js');
  const section = document.getElementById('e2e');
  const secret = await e2e.transferSecretFromLink(e2e.b64uDecode(location.hash.slice(1)));
  const list = new Uint8Array(await (await fetch(section.dataset.stream + 0)).arrayBuffer());
  return { e2e, section, secret, file: (await e2e.openFileList(secret, list)).files[0] };
}
"""

# Run in the encrypted key's page: the seconds to read stream 1 whole,
# fetched alone, then fetched and decrypted.
PARTS = FIRST_FILE + """
const done = arguments[0];
(async () => {
  const { e2e, section, secret, file } = await firstFile();
  const drain = async (stream) => {
    const reader = stream.getReader();
    let bytes = 0;
    for (;;) {
      const { done: end, value } = await reader.read();
      if (end) return bytes;
      bytes += value.length;
    }
  };
  const seconds = async (make) => {
    const started = performance.now();
    await drain(await make());
    return (performance.now() - started) / 1000;
  };
  const body = async () => (await fetch(section.dataset.stream + 1, { cache: 'no-store' })).body;
  const fetched = await seconds(body);
  const decrypted = await seconds(async () => (await body()).pipeThrough(
    e2e.createDecryptStream(secret, e2e.partFile(0), { expectedSalt: file.salt, expectedSize: file.size })));
  return { fetch: fetched, decrypt: decrypted };
})().then(done, (error) => done({ error: String(error && error.stack || error) }));
"""

# Run in any page of the server: WebCrypto's AES-GCM decryption alone, no
# stream around it, of `total` bytes in records of each size (one record
# decrypted again and again), `inFlight` calls at once: the seconds each.
CIPHER = """
const [total, sizes, inFlight, done] = arguments;
(async () => {
  const key = await crypto.subtle.importKey('raw', new Uint8Array(16), 'AES-GCM', false, ['encrypt', 'decrypt']);
  const iv = new Uint8Array(12);
  const out = {};
  for (const size of sizes) {
    const sealed = new Uint8Array(await crypto.subtle.encrypt({ name: 'AES-GCM', iv }, key, new Uint8Array(size)));
    const started = performance.now();
    const pending = [];
    for (let n = 0; n < total / size; n++) {
      if (pending.length === inFlight) await pending.shift();
      pending.push(crypto.subtle.decrypt({ name: 'AES-GCM', iv }, key, sealed));
    }
    await Promise.all(pending);
    out[size] = (performance.now() - started) / 1000;
  }
  return out;
})().then(done, (error) => done({ error: String(error && error.stack || error) }));
"""


# Hands `stream` to the page's save worker as receive.js hands a ZIP, and
# opens its link: the browser saves it as `name`.
HAND = """
async function hand(stream, name, size) {
  const registration = await navigator.serviceWorker.getRegistration('/static/save/x');
  const channel = new MessageChannel();
  const ready = new Promise((resolve) => { channel.port1.onmessage = resolve; });
  registration.active.postMessage({ type: 'save', id: name, name, size, stream }, [stream, channel.port2]);
  await ready;
  const link = document.createElement('a');
  link.href = '/static/save/' + name + '/' + name;
  document.body.appendChild(link);
  link.click();
}
"""

# Run in the encrypted key's page once a download went through its save
# worker: a stream of `size` zero bytes in pieces of `piece`, handed over.
HANDOVER = HAND + """
const [size, piece, done] = arguments;
let left = size;
const stream = new ReadableStream({
  pull(controller) {
    const length = Math.min(piece, left);
    left -= length;
    controller.enqueue(new Uint8Array(length));
    if (left === 0) controller.close();
  },
}, { highWaterMark: 4 });
hand(stream, 'zeros.bin', size).then(() => done(null), (error) => done(String(error)));
"""

# Run in the encrypted key's page: stream 1 fetched and decrypted in the
# page, joined into pieces of `piece` bytes, 4 ready ahead, and handed over.
IN_PAGE = HAND + FIRST_FILE + """
const [piece, done] = arguments;
(async () => {
  const { e2e, section, secret, file } = await firstFile();
  const reply = await fetch(section.dataset.stream + 1, { cache: 'no-store' });
  let held = [];
  let length = 0;
  const join = (controller) => {
    const joined = new Uint8Array(length);
    let at = 0;
    for (const part of held) {
      joined.set(part, at);
      at += part.length;
    }
    controller.enqueue(joined);
    held = [];
    length = 0;
  };
  const pieces = reply.body
    .pipeThrough(e2e.createDecryptStream(secret, e2e.partFile(0), { expectedSalt: file.salt, expectedSize: file.size }))
    .pipeThrough(new TransformStream({
      transform(chunk, controller) {
        held.push(chunk);
        length += chunk.length;
        if (length >= piece) join(controller);
      },
      flush(controller) {
        if (length > 0) join(controller);
      },
    }, undefined, { highWaterMark: 4 }));
  await hand(pieces, 'large.bin', file.size);
})().then(() => done(null), (error) => done(String(error)));
"""


def receive_piece():
    """The size of the pieces receive.js hands to its save worker."""
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "js", "receive.js")) as f:
        return math.prod(int(n) for n in re.search(r"^const PIECE = ([0-9 *]+);", f.read(), re.M).group(1).split("*"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--command", required=True)
    parser.add_argument("--mib", type=int, default=1024)
    parser.add_argument("--downloads-only", action="store_true",
                        help="time the plain and the encrypted download alone, not the page's parts")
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
        plain_key = support.park(arguments.command, url, folder, [source])
        os.remove(source)

        options = webdriver.ChromeOptions()
        options.binary_location = support.CHROMIUM
        for flag in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                     "--user-data-dir=" + os.path.join(folder, "profile")):
            options.add_argument(flag)
        driver = webdriver.Chrome(service=Service(executable_path=support.CHROMEDRIVER), options=options)
        driver.set_script_timeout(3600)
        profile = os.path.join(folder, "profile")
        whole = True

        def timed(what, page, button, start=None):
            """The click on `button` of `page` (or `start()` once it shows) to
            the whole file on disk."""
            nonlocal whole
            downloads = support.fresh_downloads(driver, folder, what)
            driver.get(page)
            support.wait_for("the list", lambda: driver.find_elements(By.CSS_SELECTOR, button))
            before = support.renderers_rss(profile)
            peak = [before]

            def done():
                peak[0] = max(peak[0], support.renderers_rss(profile))
                return support.downloaded(downloads, "large.bin")

            started = time.monotonic()
            if start is None:
                driver.find_element(By.CSS_SELECTOR, button).click()
            else:
                failed = start()
                if failed:
                    raise AssertionError(failed)
            saved = support.wait_for("the download", done, 3600)
            seconds = time.monotonic() - started
            same = support.sha256_of(saved) == digest.hexdigest()
            whole = whole and same
            os.remove(saved)
            print("%s: %.1f s (%.0f MiB/s) from the click to the file on disk, %s; renderers %d MiB before, "
                  "grew by %d MiB at most" % (what, seconds, arguments.mib / seconds, "whole" if same else "DIFFERS",
                                              before >> 20, (peak[0] - before) >> 20))
            return seconds

        # Straight to the server, not through the test's proxy (a Python
        # loop): a link's secret binds no origin, so the same fragment opens
        # the files there.
        print("file: %d MiB" % arguments.mib)
        plain = timed("plain", direct + "r/" + plain_key, ".file a.button")
        encrypted = timed("encrypted", direct + link[len(url):], "#e2e-files .file button")
        print("encrypted / plain: %.2f" % (encrypted / plain))
        if arguments.downloads_only:
            return 0 if whole and size > 0 else 1
        in_page = timed("decrypted in the page, handed over", direct + link[len(url):], "#e2e-files .file button",
                        lambda: driver.execute_async_script(IN_PAGE, receive_piece()))
        print("decrypted in the page / plain: %.2f" % (in_page / plain))

        # The parts, in the page: each read to its end and dropped.
        parts = driver.execute_async_script(PARTS)
        if "error" in parts:
            raise AssertionError(parts["error"])
        for part in ("fetch", "decrypt"):
            print("%s: %.1f s (%.0f MiB/s)" % (part, parts[part], arguments.mib / parts[part]))
        # What bounds the decryption: AES-GCM alone, by the record's size
        # (senders use 64 KiB; the format allows up to 1 MiB), a quarter of
        # the file's bytes each.
        sizes = [64 << 10, 256 << 10, 1 << 20]
        cipher = driver.execute_async_script(CIPHER, size // 4, sizes, 4)
        if "error" in cipher:
            raise AssertionError(cipher["error"])
        for record in sizes:
            seconds = cipher[str(record)]
            print("AES-GCM alone, records of %d KiB, 4 at once: %.1f s (%.0f MiB/s)"
                  % (record >> 10, seconds, arguments.mib / 4 / seconds))
        # The hand-over alone: pieces of zeros, made as fast as they are
        # read, saved through the page's save worker as a decrypted file is.
        downloads = support.fresh_downloads(driver, folder, "handover")
        started = time.monotonic()
        driver.execute_async_script(HANDOVER, size, receive_piece())
        saved = support.wait_for("the handed-over zeros", lambda: support.downloaded(downloads, "zeros.bin"), 3600)
        seconds = time.monotonic() - started
        assert os.path.getsize(saved) == size, os.path.getsize(saved)
        print("hand-over: %.1f s (%.0f MiB/s) from pieces of zeros to the file on disk" % (seconds, arguments.mib / seconds))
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
