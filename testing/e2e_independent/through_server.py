#!/usr/bin/env python3
"""Checks the independent implementation (e2e.py) against the real server
and the real command: it is given only a key's link, and docs/e2e.md and
server/README.md say the rest.

- A parked key: `ferrovane send --park` puts files on a `ferrovane-server`
  of this check's own; this side takes the link and the server's data
  folder, finds the key's streams on disk, opens the file list and every
  file, and compares them with the originals.
- A device-to-device key: a waiting `ferrovane send`; this side fetches
  the streams through the server by the link, as the key's page does, and
  decrypts them; the sender ends saying the receiver has them.
- Afterwards the data folder holds neither a name of any file sent nor the
  random marker each send carried in one of its files.

Usage: through_server.py --server PATH/ferrovane-server --command PATH/ferrovane --words e2e/words.txt
Exit status 0 when everything holds; each failure is printed.
"""

import argparse
import hashlib
import http.client
import json
import os
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import e2e  # noqa: E402
from checks import check, failures, finish, refuses  # noqa: E402
from e2e import Refused  # noqa: E402

ADDRESS = "127.0.0.1"
WAIT = 60  # seconds for any one process or request


def sha256(data):
    return hashlib.sha256(data).hexdigest()


# --- what is sent -----------------------------------------------------------------

def make_files(folder, layout):
    """Writes `layout` ({relative path: bytes}) under `folder`; the paths
    the file list will name them by are the same relative paths."""
    for path, content in layout.items():
        full = os.path.join(folder, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(content)


def parked_layout(tag, marker):
    # Several records, a last record that is full (65,536 bytes: one record
    # of exactly D), an empty file, a folder in a folder, a name that is
    # not ASCII, and the marker among other bytes.
    return {
        "album %s/beach %s.jpg" % (tag, tag): os.urandom(200_000),
        "album %s/notes %s/exact %s.bin" % (tag, tag, tag): os.urandom(65_536),
        "album %s/notes %s/empty %s.txt" % (tag, tag, tag): b"",
        "café %s.txt" % tag: b"before the marker " + marker + b" after it\n",
    }


def relayed_layout(tag, marker):
    return {
        "clip %s.bin" % tag: os.urandom(1_000_000),
        "relayed %s.txt" % tag: marker + b" and a line\n" * 3,
    }


def sent_arguments(folder, layout):
    """What the command is given: each top-level folder or file once."""
    return sorted({os.path.join(folder, path.split("/")[0]) for path in layout})


# --- the server and the command ----------------------------------------------------

def free_port():
    with socket.socket() as s:
        s.bind((ADDRESS, 0))
        return s.getsockname()[1]


def start_server(binary, folder):
    """The server on a port the system gave; its process and its public URL."""
    data = os.path.join(folder, "data")
    config = os.path.join(folder, "server.conf")
    with open(config, "w") as f:
        f.write("free_disk_reserve_bytes = 0\n")
    for _ in range(5):
        # Another process may take the port between the asking and the bind:
        # then the server does not start and another port is asked for.
        port = free_port()
        url = "http://%s:%d/" % (ADDRESS, port)
        with open(os.path.join(folder, "server.log"), "a") as log:
            server = subprocess.Popen(
                [binary, "--listen", "%s:%d" % (ADDRESS, port), "--public-url", url, "--data", data,
                 "--config", config],
                stdout=subprocess.PIPE, stderr=log, text=True)
        if "listening on" in server.stdout.readline():
            return server, url, data
        server.wait(timeout=WAIT)
    raise AssertionError("the server did not start")


def stop_server(server):
    server.send_signal(signal.SIGTERM)
    rest, _ = server.communicate(timeout=WAIT)
    check("the server stops on SIGTERM", server.returncode == 0 and "stopped" in rest, rest)


def said(lines):
    """The command's lines "name: value" as a dictionary (the first of each name)."""
    values = {}
    for line in lines:
        name, sep, value = line.partition(": ")
        if sep and name not in values:
            values[name] = value.strip()
    return values


def park(command, url, home, arguments):
    sent = subprocess.run([command, "send", "--park", "--server", url + "api/v1/", "--home", home] + arguments,
                          capture_output=True, text=True, timeout=WAIT)
    if sent.returncode != 0:
        raise AssertionError("ferrovane send --park failed: " + sent.stdout + sent.stderr)
    values = said(sent.stdout.splitlines())
    if "#" not in values.get("link", "") or "typed key" not in values:
        raise AssertionError("no link with a secret part or no typed key in: " + sent.stdout)
    return values["link"], values["typed key"]


def start_waiting_sender(command, url, home, arguments):
    """The waiting `ferrovane send`: its process, the lines it said up to its
    link, and the link."""
    sender = subprocess.Popen([command, "send", "--server", url + "api/v1/", "--home", home] + arguments,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    lines = []
    while True:
        line = sender.stdout.readline()
        if not line:
            sender.wait(timeout=WAIT)
            raise AssertionError("the waiting sender said no link: " + "".join(lines))
        lines.append(line)
        if line.startswith("link: "):
            return sender, lines, line[len("link: "):].strip()


# --- the reader: from the link and the data folder (server/README.md) ----------------

def stored_key(data, digits):
    """The key's row of the data folder's store, opened read-only."""
    store = sqlite3.connect("file:%s?mode=ro" % urllib.parse.quote(os.path.join(data, "state.sqlite")), uri=True)
    try:
        row = store.execute("SELECT storage_id, parked, e2e, files, slot FROM keys WHERE key = ?",
                            (digits,)).fetchone()
    finally:
        store.close()
    if row is None:
        raise AssertionError("no key %s in the data folder's store" % digits)
    storage_id, parked, encrypted, files, slot = row
    return storage_id, parked, encrypted, json.loads(files), bytes.fromhex(slot)


def read_parked(link, data):
    """{path: content} of the parked key of `link`, from the data folder
    alone; Refused when anything does not decrypt or check."""
    digits, secret = e2e.parse_link(link)
    ts = e2e.ts_from_link(secret)
    storage_id, parked, encrypted, announced, _ = stored_key(data, digits)
    check("the stored key is parked and encrypted", parked == 1 and encrypted == 1, "%r %r" % (parked, encrypted))
    check("the stored streams are named by their positions",
          [entry["name"] for entry in announced] == [str(n) for n in range(len(announced))] and
          all(entry["time"] == 0 for entry in announced), repr(announced))
    folder = os.path.join(data, "files", storage_id)

    def stream(n):
        with open(os.path.join(folder, str(n)), "rb") as f:
            content = f.read()
        check("stream %d has its announced size" % n, len(content) == announced[n]["size"],
              "%d on disk, %d announced" % (len(content), announced[n]["size"]))
        return content

    files, _ = e2e.open_file_list(ts, stream(0))
    check("the list names a file for every stream but its own", len(files) == len(announced) - 1,
          "%d files, %d streams" % (len(files), len(announced)))
    return {entry["path"]: e2e.open_file(ts, i, entry, stream(i + 1)) for i, entry in enumerate(files)}


def open_typed(typed, origin, data, words):
    """The link secret a typed parked key's words open from the key's slot
    in the data folder; Refused for words that do not open it."""
    digits, secret_part = e2e.parse_typed_key(typed, words)
    slot = stored_key(data, digits)[4]
    _, key = e2e.slot_key(secret_part, origin, digits)
    return e2e.open_slot(key, slot, origin, digits)


# --- the reader: from the link, through the server as the key's page -------------------

class Streams:
    """The key's streams fetched by its link, as the key's page fetches them."""

    FETCH = {"Sec-Fetch-Dest": "empty", "Sec-Fetch-Mode": "cors", "Sec-Fetch-Site": "same-origin"}

    def __init__(self, link):
        base = urllib.parse.urlsplit(link.partition("#")[0])
        self.host = base.hostname
        self.port = base.port or 80
        self.path = base.path.rstrip("/") + "/stream/"

    def get(self, n, headers=None):
        """(status, body, its Content-Range) of stream `n`."""
        connection = http.client.HTTPConnection(self.host, self.port, timeout=WAIT)
        try:
            connection.request("GET", self.path + str(n), headers=self.FETCH if headers is None else headers)
            reply = connection.getresponse()
            return reply.status, reply.read(), reply.getheader("Content-Range", "")
        finally:
            connection.close()

    def stream(self, n):
        status, body, _ = self.get(n)
        if status != 200:
            raise AssertionError("stream %d answered %d: %r" % (n, status, body[:200]))
        return body

    def piece(self, n, first, last=""):
        """The bytes `first` to `last` (or the end) of stream `n`, and the
        stream's whole size."""
        status, body, whole = self.get(n, dict(self.FETCH, Range="bytes=%d-%s" % (first, last)))
        if status != 206:
            raise AssertionError("stream %d's bytes from %d answered %d" % (n, first, status))
        return body, int(whole.rpartition("/")[2])


def resumed_file(ts, index, entry, streams):
    """The file at `index` as a receiver cut after its first record gets it:
    the header, record 0 (kept), then the rest from record 1's offset
    (docs/e2e.md, "Offsets: resume and ranges")."""
    n = index + 1
    header, size = streams.piece(n, 0, e2e.HEADER - 1)
    salt, rs = e2e.read_header(header)
    part = e2e.part_file(index)
    records = -(-(size - e2e.HEADER) // rs)
    first, _ = streams.piece(n, e2e.HEADER, e2e.HEADER + rs - 1)
    if records == 1:
        return e2e.checked_file(entry, salt, e2e.decrypt_records(ts, part, header, first, 0, to_the_end=True))
    kept = e2e.decrypt_records(ts, part, header, first, 0, to_the_end=False)
    rest, _ = streams.piece(n, e2e.HEADER + rs)
    return e2e.checked_file(entry, salt, kept + e2e.decrypt_records(ts, part, header, rest, 1, to_the_end=True))


def read_parked_by_link(link):
    """{path: content} of the parked key of `link` through the server: the
    files last first (a parked key's streams come in any order), each
    resumed after its first record."""
    _, secret = e2e.parse_link(link)
    ts = e2e.ts_from_link(secret)
    streams = Streams(link)
    sealed = streams.stream(0)
    status, plain_client, _ = streams.get(0, {})
    check("a client that sends no Sec-Fetch header gets the stream too", status == 200 and plain_client == sealed,
          "answered %d" % status)
    files, _ = e2e.open_file_list(ts, sealed)
    return {files[i]["path"]: resumed_file(ts, i, files[i], streams) for i in reversed(range(len(files)))}


def read_relayed(link, before_last):
    """{path: content} of the device-to-device key of `link`, fetched through
    the server in the streams' order; `before_last` is called before the
    last stream is fetched (while the transfer holds its bytes)."""
    _, secret = e2e.parse_link(link)
    ts = e2e.ts_from_link(secret)
    streams = Streams(link)
    # Refused before the key is looked up, so that no relay starts for them.
    for what, headers in (("a navigation", {"Sec-Fetch-Dest": "document", "Sec-Fetch-Mode": "navigate",
                                            "Sec-Fetch-Site": "none"}),
                          ("another site's fetch", dict(Streams.FETCH, **{"Sec-Fetch-Site": "cross-site"}))):
        status, _, _ = streams.get(0, headers)
        check("a stream refused to " + what, status == 403, "answered %d" % status)
    files, _ = e2e.open_file_list(ts, streams.stream(0))
    status, _, _ = streams.get(len(files) + 1)
    check("no stream past the list's files", status == 404, "answered %d" % status)
    got = {}
    for i, entry in enumerate(files):
        if i == len(files) - 1:
            before_last()
        got[entry["path"]] = e2e.open_file(ts, i, entry, streams.stream(i + 1))
    return got


# --- the checks ------------------------------------------------------------------------

def compare(what, got, layout):
    check(what + ": the list's paths", sorted(got) == sorted(layout), "%r" % sorted(got))
    for path, content in layout.items():
        check("%s: %s" % (what, path), sha256(got.get(path, b"")) == sha256(content) and path in got)


def held_in(data, needles):
    """{needle: [files of the data folder that hold it]}, each file read a
    piece at a time."""
    longest = max(len(n) for n in needles)
    found = {n: [] for n in needles}
    for top, _, names in os.walk(data):
        for name in names:
            path = os.path.join(top, name)
            tail = b""
            with open(path, "rb") as f:
                for piece in iter(lambda: f.read(1 << 20), b""):
                    window = tail + piece
                    for needle in needles:
                        if needle in window and path not in found[needle]:
                            found[needle].append(path)
                    tail = window[len(window) - (longest - 1):]
    return found


def needles_of(markers, layout):
    """{bytes: what they are}: the markers and every name in the paths of `layout`."""
    needles = {marker: "a marker" for marker in markers}
    for path in layout:
        needles.update({part.encode(): "the name " + part for part in path.split("/")})
    return needles


def holds_none(data, needles, when):
    for needle, files in held_in(data, list(needles)).items():
        check("the data folder holds not %s%s" % (needles[needle], when), not files, ", ".join(files))


def check_through_server(args, folder):
    _, words = e2e.read_words(args.words)
    tag = os.urandom(4).hex()
    markers = [os.urandom(32), os.urandom(32)]
    parked_files = parked_layout(tag, markers[0])
    relayed_files = relayed_layout(tag, markers[1])
    relayed_needles = needles_of([markers[1]], relayed_files)
    make_files(os.path.join(folder, "parked"), parked_files)
    make_files(os.path.join(folder, "relayed"), relayed_files)
    server, url, data = start_server(args.server, folder)
    sender = None
    try:
        link, typed = park(args.command, url, os.path.join(folder, "parking-home"),
                           sent_arguments(os.path.join(folder, "parked"), parked_files))
        compare("parked, from the data folder", read_parked(link, data), parked_files)
        _, secret = e2e.parse_link(link)
        other = link.partition("#")[0] + "#" + e2e.b64u(bytes(b ^ 1 for b in secret))
        refuses("another link secret refused", lambda: read_parked(other, data))
        origin = e2e.origin_of(link)
        check("the typed key opens the stored slot to the link's secret",
              open_typed(typed, origin, data, words) == secret, typed)
        last = typed.split()[-1]
        wrong = typed[:-len(last)] + next(w for w in words if w != last)
        refuses("the stored slot refuses another word", lambda: open_typed(wrong, origin, data, words))
        compare("parked, through the server, resumed", read_parked_by_link(link), parked_files)

        sender, lines, link = start_waiting_sender(args.command, url, os.path.join(folder, "sending-home"),
                                                   sent_arguments(os.path.join(folder, "relayed"), relayed_files))

        def while_relayed():
            # The relay keeps what it forwarded in files of its own until the
            # transfer ends: ciphertext too.
            relays = [os.path.join(top, name) for top, _, names in os.walk(data) for name in names
                      if name.endswith(".relay")]
            check("the relay holds its bytes in the data folder", relays, "no relay file")
            holds_none(data, relayed_needles, " while relayed")

        compare("device to device, through the server", read_relayed(link, while_relayed), relayed_files)
        rest, _ = sender.communicate(timeout=WAIT)
        check("the waiting sender says the receiver has them",
              sender.returncode == 0 and "the server says the receiver has them" in rest,
              "exit %s: %s" % (sender.returncode, "".join(lines) + rest))
        status, _, _ = Streams(link).get(0)
        check("the delivered key's streams are gone", status == 410, "answered %d" % status)
    finally:
        if sender is not None and sender.poll() is None:
            sender.kill()
            sender.wait()
        if server.poll() is None:
            stop_server(server)
    holds_none(data, {**needles_of([markers[0]], parked_files), **relayed_needles}, "")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--command", required=True)
    parser.add_argument("--words", required=True)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="e2e-independent-") as folder:
        try:
            check_through_server(args, folder)
        except (AssertionError, Refused, OSError, subprocess.SubprocessError, http.client.HTTPException) as error:
            check("the checks ran to their end", False, "%s: %s" % (type(error).__name__, error))
        if failures and os.path.exists(os.path.join(folder, "server.log")):
            with open(os.path.join(folder, "server.log")) as f:
                print("the server's log:\n" + f.read())
    return finish("the files of a parked and of a device-to-device key open with their links alone")


if __name__ == "__main__":
    sys.exit(main())
