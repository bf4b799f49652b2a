#!/usr/bin/env python3
"""Checks docs/e2e.md with an implementation written from it alone
(e2e.py, ristretto255.py): every test vector in the page, streams and the
file list decrypted and refused when changed, and the key exchange run
against the C++ side (the e2e_peer helper) in both roles, with the right
and a wrong secret part.

Usage: check.py --doc docs/e2e.md --words e2e/words.txt --peer PATH/e2e_peer
Exit status 0 when everything holds; each failure is printed.
"""

import argparse
import hashlib
import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import e2e  # noqa: E402
from checks import check, finish, refuses  # noqa: E402
from e2e import Refused  # noqa: E402


def read_vectors(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    vectors = {}
    for name, body in re.findall(r"^```vector ([\w-]+)\n(.*?)^```$", text, re.S | re.M):
        values = {}
        for line in body.splitlines():
            key, _, value = line.partition(" = ")
            values[key] = value
        vectors[name] = values
    return vectors


class V:
    """One vector block: hex, text (a JSON string) and numbers by name."""

    def __init__(self, values):
        self.values = values

    def hex(self, key):
        return bytes.fromhex(self.values[key])

    def text(self, key):
        return json.loads(self.values[key])

    def int(self, key):
        return int(self.values[key])


def check_vectors(vectors, words_path):
    content, words = e2e.read_words(words_path)
    v = V(vectors["word-list"])
    check("word-list hash", hashlib.sha256(content).digest() == v.hex("sha256"))
    check("word-list shape", len(words) == 256 and words == sorted(set(words)) and
          all(3 <= len(w) <= 7 and w.isalpha() and w.islower() and w.isascii() for w in words))

    v = V(vectors["origin"])
    check("origin", e2e.origin_of(v.text("url")) == v.text("origin"))
    check("origin ipv6", e2e.origin_of(v.text("url2")) == v.text("origin2"))

    for name in ("typed-key-device", "typed-key-parked"):
        v = V(vectors[name])
        digits, secret = e2e.parse_typed_key(v.text("typed"), words)
        check(name + " read", digits == v.text("looked_up") and secret == v.hex("secret_part"))
        check(name + " shown", e2e.show_typed_key(digits, secret, words) == v.text("shown"))

    v = V(vectors["link"])
    digits, f = e2e.parse_link(v.text("link"))
    check("link read", digits == v.text("looked_up") and f == v.hex("link_secret"))
    check("link written", v.text("origin") + "/r/" + digits + "#" + e2e.b64u(f) == v.text("link"))
    check("link transfer secret", e2e.ts_from_link(f) == v.hex("ts"))

    v = V(vectors["pake-secret"])
    check("pake transfer secret", e2e.ts_from_pake(v.hex("sid"), v.hex("isk")) == v.hex("ts"))

    for name in ("stream-key-list", "stream-key-file-1"):
        v = V(vectors[name])
        part = e2e.part_list() if name.endswith("list") else e2e.part_file(1)
        key, nonce = e2e.stream_key(v.hex("ts"), v.hex("salt"), part)
        check(name, part == v.hex("part") and key == v.hex("key") and nonce == v.hex("nonce"))

    for name in ("stream-three-records", "stream-full-last-record", "stream-empty"):
        v = V(vectors[name])
        part = e2e.part_file(v.int("index"))
        stream = v.hex("stream")
        plaintext, salt = e2e.decrypt_stream(v.hex("ts"), part, stream)
        check(name + " decrypts", plaintext == v.hex("plaintext") and salt == v.hex("salt"))
        again = e2e.encrypt_stream(v.hex("ts"), part, v.hex("salt"), v.int("rs"), v.hex("plaintext"))
        check(name + " encrypts", again == stream)
        rs = v.int("rs")
        n = max(1, -(-len(plaintext) // (rs - 17)))
        check(name + " size", len(stream) == 21 + len(plaintext) + 17 * n)
        for at in range(len(stream)):
            damaged = bytearray(stream)
            damaged[at] ^= 0x10
            try:
                e2e.decrypt_stream(v.hex("ts"), part, bytes(damaged))
                check(name + " flipped byte %d" % at, False, "was accepted")
            except Refused:
                pass
        for cut in range(len(stream)):
            try:
                e2e.decrypt_stream(v.hex("ts"), part, stream[:cut])
                check(name + " cut at %d" % cut, False, "was accepted")
            except Refused:
                pass
        refuses(name + " another position", lambda: e2e.decrypt_stream(v.hex("ts"), e2e.part_file(9), stream))

    v = V(vectors["file-list"])
    files, plaintext = e2e.open_file_list(v.hex("ts"), v.hex("sealed"))
    json_text = v.text("json").encode()
    check("file-list plaintext", plaintext == json_text + b" " * (v.int("padded_size") - len(json_text)))
    check("file-list padded to a power of two", len(plaintext) >= 1024 and len(plaintext) & (len(plaintext) - 1) == 0)
    check("file-list entries", [f["path"] for f in files] == ["photos/beach.jpg", "notes.txt"] and
          files[0]["size"] == 40 and "size" not in files[1])
    check("file-list sealed", e2e.encrypt_stream(v.hex("ts"), e2e.part_list(), v.hex("salt"), 65553, plaintext) ==
          v.hex("sealed"))
    salt16 = e2e.b64u(bytes(16))
    bad_lists = {
        "a file that is no object": '{"v":1,"files":[7]}',
        "no modified": '{"v":1,"files":[{"path":"a","salt":"%s"}]}' % salt16,
        "a modified that is text": '{"v":1,"files":[{"path":"a","modified":"1","salt":"%s"}]}' % salt16,
        "a negative size": '{"v":1,"files":[{"path":"a","size":-1,"modified":1,"salt":"%s"}]}' % salt16,
        "a size that is a fraction": '{"v":1,"files":[{"path":"a","size":1.5,"modified":1,"salt":"%s"}]}' % salt16,
        "a path with ..": '{"v":1,"files":[{"path":"a/../b","modified":1,"salt":"%s"}]}' % salt16,
    }
    for what, text in bad_lists.items():
        padded = text.encode() + b" " * (1024 - len(text))
        sealed = e2e.encrypt_stream(v.hex("ts"), e2e.part_list(), v.hex("salt"), 65553, padded)
        refuses("file-list refuses " + what, lambda sealed=sealed: e2e.open_file_list(v.hex("ts"), sealed))

    v = V(vectors["argon2id-slot"])
    salt, key = e2e.slot_key(v.hex("words"), v.text("origin"), v.text("looked_up"))
    check("argon2id salt", salt == v.hex("salt"))
    check("argon2id key", key == v.hex("slot_key"))
    check("slot opens", e2e.open_slot(key, v.hex("slot"), v.text("origin"), v.text("looked_up")) == v.hex("link_secret"))
    refuses("slot under other digits", lambda: e2e.open_slot(key, v.hex("slot"), v.text("origin"), "964127"))

    v = V(vectors["cpace-draft"])
    prs = v.text("prs").encode()
    check("cpace-draft generator string", e2e.generator_string(prs, v.hex("ci"), v.hex("sid")) == v.hex("generator_string"))
    g = e2e.generator(prs, v.hex("ci"), v.hex("sid"))
    check("cpace-draft generator", e2e.ristretto255.encode(g) == v.hex("g"))
    ya = e2e.ristretto255.encode(e2e.ristretto255.multiply(v.hex("ya"), g))
    yb = e2e.ristretto255.encode(e2e.ristretto255.multiply(v.hex("yb"), g))
    check("cpace-draft shares", ya == v.hex("Ya") and yb == v.hex("Yb"))
    k = e2e.scalar_mult_vfy(v.hex("ya"), yb)
    check("cpace-draft K", k == v.hex("K") and e2e.scalar_mult_vfy(v.hex("yb"), ya) == k)
    check("cpace-draft ISK", e2e.isk_of(v.hex("sid"), k, ya, v.text("ADa").encode(), yb, v.text("ADb").encode()) ==
          v.hex("ISK"))
    refuses("cpace identity share", lambda: e2e.scalar_mult_vfy(v.hex("ya"), bytes(32)))

    v = V(vectors["cpace"])
    origin, digits = v.text("origin"), v.text("looked_up")
    check("cpace channel", e2e.channel_id(origin, digits) == v.hex("ci"))
    sender = e2e.Sender(v.hex("prs"), origin, digits, sid=v.hex("sid"), y=v.hex("ya"))
    check("cpace message 1", sender.message1() == v.text("message1"))
    receiver = e2e.Receiver(v.hex("prs"), origin, digits, v.text("message1"), y=v.hex("yb"))
    check("cpace message 2", receiver.reply == v.text("message2"))
    third = sender.receive(v.text("message2"))
    check("cpace message 3", third == v.text("message3"))
    receiver.confirm(v.text("message3"))
    check("cpace transfer secret", sender.ts == v.hex("ts") and receiver.ts == v.hex("ts"))

    v = V(vectors["pake-link"])
    check("pake-link follows the cpace exchange", v.hex("ts") == V(vectors["cpace"]).hex("ts"))
    check("pake-link key", e2e.handover_key(v.hex("ts")) == v.hex("handover_key"))
    sealed = e2e.seal_link(v.hex("ts"), v.hex("link_secret"), v.text("origin"), v.text("looked_up"), v.hex("nonce"))
    check("pake-link sealed", sealed == v.hex("sealed"))
    check("pake-link message 3", e2e.with_link(V(vectors["cpace"]).text("message3"), sealed) == v.text("message3"))
    receiver = e2e.Receiver(V(vectors["cpace"]).hex("prs"), v.text("origin"), v.text("looked_up"),
                            V(vectors["cpace"]).text("message1"), y=V(vectors["cpace"]).hex("yb"))
    receiver.confirm(v.text("message3"))
    check("pake-link opens after the tag", e2e.open_link(receiver.ts, v.text("message3"), v.text("origin"),
                                                          v.text("looked_up")) == v.hex("link_secret"))
    refuses("pake-link under other digits",
            lambda: e2e.open_link(v.hex("ts"), v.text("message3"), v.text("origin"), "964127"))
    refuses("pake-link without its member",
            lambda: e2e.open_link(v.hex("ts"), V(vectors["cpace"]).text("message3"), v.text("origin"),
                                  v.text("looked_up")))

    v = V(vectors["sealed-push"])
    public_key, f, digits = e2e.open_push(v.hex("secret_key"), v.hex("sealed"))
    check("sealed-push public key", public_key == v.hex("public_key"))
    check("sealed-push opens", f == v.hex("link_secret") and digits == v.text("looked_up"))
    check("sealed-push fingerprint", e2e.fingerprint(public_key, words) == v.text("fingerprint"))
    damaged = bytearray(v.hex("sealed"))
    damaged[40] ^= 1
    refuses("sealed-push changed", lambda: e2e.open_push(v.hex("secret_key"), bytes(damaged)))


class Peer:
    """e2e_peer in one role, a line a message."""

    def __init__(self, path, role, origin, digits, words, *more):
        self.process = subprocess.Popen([path, role, origin, digits, words, *more], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)

    def send(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def read(self):
        return self.process.stdout.readline().rstrip("\n")

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=60)


def check_exchange(peer_path, words_path):
    _, words = e2e.read_words(words_path)
    origin, digits = "http://127.0.0.1:8443", "123456"
    right = "plum orbit"
    wrong = "plum otter"
    _, right_prs = e2e.parse_typed_key(digits + " " + right, words)
    _, wrong_prs = e2e.parse_typed_key(digits + " " + wrong, words)

    # The C++ side sends, this side receives: the same secret both ways.
    peer = Peer(peer_path, "sender", origin, digits, right)
    receiver = e2e.Receiver(right_prs, origin, digits, peer.read())
    peer.send(receiver.reply)
    receiver.confirm(peer.read())
    result = peer.read()
    peer.close()
    check("exchange with the C++ sender", result == "OK " + receiver.ts.hex(), result)

    # This side sends, the C++ side receives.
    peer = Peer(peer_path, "receiver", origin, digits, right)
    sender = e2e.Sender(right_prs, origin, digits)
    peer.send(sender.message1())
    third = sender.receive(peer.read())
    peer.send(third)
    result = peer.read()
    peer.close()
    check("exchange with the C++ receiver", result == "OK " + sender.ts.hex(), result)

    # A wrong word: the C++ sender refuses and says so; this side never gets
    # a confirmation.
    peer = Peer(peer_path, "sender", origin, digits, right)
    receiver = e2e.Receiver(wrong_prs, origin, digits, peer.read())
    peer.send(receiver.reply)
    result = peer.read()
    peer.close()
    check("a wrong word refused by the C++ sender", result == "FAIL " + e2e.KEY_MISMATCH, result)
    refuses("no confirmation after a wrong word", lambda: receiver.confirm(result))

    # A wrong word the other way: this side refuses the C++ receiver's tag,
    # and the C++ receiver refuses what it gets instead of a confirmation.
    peer = Peer(peer_path, "receiver", origin, digits, wrong)
    sender = e2e.Sender(right_prs, origin, digits)
    peer.send(sender.message1())
    second = peer.read()
    refuses("a wrong word refused by this sender", lambda: sender.receive(second))
    peer.send('{"cpace":1}')
    result = peer.read()
    peer.close()
    check("the C++ receiver refuses without a confirmation", result == "FAIL " + e2e.KEY_MISMATCH, result)

    # The link secret handed over in message 3, both ways.
    f = os.urandom(16)
    peer = Peer(peer_path, "sender", origin, digits, right, f.hex())
    receiver = e2e.Receiver(right_prs, origin, digits, peer.read())
    peer.send(receiver.reply)
    third = peer.read()
    receiver.confirm(third)
    result = peer.read()
    peer.close()
    check("the C++ sender hands over the link secret", e2e.open_link(receiver.ts, third, origin, digits) == f, result)

    peer = Peer(peer_path, "receiver", origin, digits, right, "link")
    sender = e2e.Sender(right_prs, origin, digits)
    peer.send(sender.message1())
    third = sender.receive(peer.read())
    peer.send(e2e.with_link(third, e2e.seal_link(sender.ts, f, origin, digits)))
    result = peer.read()
    peer.close()
    check("the C++ receiver takes the link secret", result == "OK " + f.hex(), result)

    # Sealed for other digits: the C++ receiver refuses, as for a wrong word.
    peer = Peer(peer_path, "receiver", origin, digits, right, "link")
    sender = e2e.Sender(right_prs, origin, digits)
    peer.send(sender.message1())
    third = sender.receive(peer.read())
    peer.send(e2e.with_link(third, e2e.seal_link(sender.ts, f, origin, "654321")))
    result = peer.read()
    peer.close()
    check("the C++ receiver refuses a link sealed for other digits", result == "FAIL " + e2e.KEY_MISMATCH, result)

    # Another server's origin in the channel: refused like a wrong word.
    peer = Peer(peer_path, "sender", origin, digits, right)
    receiver = e2e.Receiver(right_prs, "http://127.0.0.1:8444", digits, peer.read())
    peer.send(receiver.reply)
    result = peer.read()
    peer.close()
    check("another origin refused by the C++ sender", result == "FAIL " + e2e.KEY_MISMATCH, result)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--doc", required=True)
    parser.add_argument("--words", required=True)
    parser.add_argument("--peer", required=True)
    args = parser.parse_args()
    vectors = read_vectors(args.doc)
    expected = {"word-list", "origin", "typed-key-device", "typed-key-parked", "link", "pake-secret",
                "stream-key-list", "stream-key-file-1", "stream-three-records", "stream-full-last-record",
                "stream-empty", "file-list", "argon2id-slot", "cpace-draft", "cpace", "pake-link", "sealed-push"}
    check("every vector block present", expected <= set(vectors), str(sorted(expected - set(vectors))))
    check_vectors(vectors, args.words)
    check_exchange(args.peer, args.words)
    return finish("docs/e2e.md holds: every vector and the exchange with the C++ side")


if __name__ == "__main__":
    sys.exit(main())
