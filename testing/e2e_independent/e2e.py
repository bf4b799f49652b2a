"""The end-to-end format of docs/e2e.md, written from that page alone:
the key schedule, the record stream, the file list, the typed parked key's
slot, CPace over ristretto255 and the pushed key. It imports nothing of
the project; the primitives come from python3-cryptography and
python3-nacl (Argon2id, sealed boxes) and ristretto255.py.
"""

import base64
import hashlib
import hmac
import json
import os

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
import nacl.bindings

import ristretto255

KEY_MISMATCH = "The other side's key did not match, or someone in between tried to read the files."


class Refused(Exception):
    """The format says this input is to be refused."""


# --- notation -----------------------------------------------------------------

def prepend_len(data):
    n = len(data)
    out = bytearray()
    while True:
        low = n & 0x7F
        n >>= 7
        out.append(low | 0x80 if n else low)
        if not n:
            return bytes(out) + data


def lv_cat(*parts):
    return b"".join(prepend_len(p) for p in parts)


def hkdf(salt, ikm, info, length):
    return HKDF(algorithm=hashes.SHA256(), length=length, salt=salt, info=info).derive(ikm)


def b64u(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def from_b64u(text):
    alphabet = set("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_")
    if not isinstance(text, str) or any(c not in alphabet for c in text) or len(text) % 4 == 1:
        raise Refused("not b64u")
    data = base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
    if b64u(data) != text:
        raise Refused("b64u with unused bits set")
    return data


# --- keys -----------------------------------------------------------------------

def read_words(path):
    with open(path, "rb") as f:
        content = f.read()
    words = content.decode("ascii").split("\n")[:-1]
    return content, words


def parse_typed_key(text, words):
    lowered = "".join(c.lower() if "A" <= c <= "Z" else c for c in text)
    for sep in ("\u00b7", "-", ",", "."):
        lowered = lowered.replace(sep, " ")
    tokens = lowered.split()
    digits = ""
    i = 0
    while i < len(tokens) and tokens[i].isdigit() and tokens[i].isascii():
        digits += tokens[i]
        i += 1
    if len(digits) != 6:
        raise Refused("not 6 digits")
    secret = bytearray()
    for token in tokens[i:]:
        if token not in words:
            raise Refused("unknown word " + token)
        secret.append(words.index(token))
    if len(secret) not in (2, 6):
        raise Refused("wrong number of words")
    return digits, bytes(secret)


def show_typed_key(digits, secret, words):
    return digits[:3] + " " + digits[3:] + " \u00b7 " + " ".join(words[b] for b in secret)


def origin_of(url):
    scheme, rest = url.split("://", 1)
    scheme = scheme.lower()
    authority = rest.split("/", 1)[0].split("?", 1)[0].split("#", 1)[0]
    if authority.startswith("["):
        host, _, port = authority[1:].partition("]")
        host = "[" + host.lower() + "]"
        port = port[1:] if port.startswith(":") else ""
    else:
        host, _, port = authority.partition(":")
        host = host.lower()
    default = {"https": "443", "http": "80"}[scheme]
    return scheme + "://" + host + (":" + port if port and port != default else "")


def parse_link(link):
    base, sep, fragment = link.partition("#")
    if not sep or len(fragment) != 22:
        raise Refused("the link's secret part is damaged")
    secret = from_b64u(fragment)
    digits = base.rstrip("/").rsplit("/", 1)[-1]
    if len(digits) != 6 or not digits.isdigit():
        raise Refused("no digits")
    return digits, secret


# --- key schedule ----------------------------------------------------------------

def ts_from_link(f):
    return hkdf(b"", f, b"ferrovane-e2e v1 link", 32)


def ts_from_pake(sid, isk):
    return hkdf(sid, isk, b"ferrovane-e2e v1 pake", 32)


def part_list():
    return b"list"


def part_file(i):
    return b"file" + i.to_bytes(4, "big")


def stream_key(ts, salt, part):
    return (hkdf(salt, ts, b"ferrovane-e2e v1 key\x00" + part, 16),
            hkdf(salt, ts, b"ferrovane-e2e v1 nonce\x00" + part, 12))


# --- record stream ---------------------------------------------------------------

HEADER = 21


def read_header(header):
    """The salt and the record size of a stream's header, or Refused."""
    if len(header) < HEADER:
        raise Refused("no header")
    salt, rs, idlen = header[:16], int.from_bytes(header[16:20], "big"), header[20]
    if idlen != 0 or not 18 <= rs <= 1048593:
        raise Refused("header")
    return salt, rs


def decrypt_stream(ts, part, stream):
    """The plaintext of a whole stream and its salt, or Refused."""
    salt, _ = read_header(stream)
    return decrypt_records(ts, part, stream[:HEADER], stream[HEADER:], 0, to_the_end=True), salt


def decrypt_records(ts, part, header, body, first, to_the_end):
    """The content of the records in `body`, the first of them record
    `first` of the stream whose header is `header`. With `to_the_end`, the
    body runs to the stream's end; otherwise it is whole records a receiver
    holds before it resumes, none of them the last. Refused otherwise."""
    salt, rs = read_header(header)
    header = header[:HEADER]
    key, nonce = stream_key(ts, salt, part)
    aes = AESGCM(key)
    out = bytearray()
    n = first
    at = 0
    while True:
        if not to_the_end and at == len(body):
            return bytes(out)
        record = body[at:at + rs]
        if len(record) < 17:
            raise Refused("cut short")
        nonce_n = (int.from_bytes(nonce, "big") ^ n).to_bytes(12, "big")
        try:
            plain = aes.decrypt(nonce_n, record, header)
        except Exception:
            raise Refused("record %d does not authenticate" % n)
        at += len(record)
        if plain[-1] == 2:
            if not to_the_end:
                raise Refused("the last record before the stream's end")
            out += plain[:-1]
            if at != len(body):
                raise Refused("bytes after the last record")
            return bytes(out)
        if plain[-1] != 1 or len(record) != rs:
            raise Refused("bad delimiter")
        out += plain[:-1]
        n += 1


def encrypt_stream(ts, part, salt, rs, plaintext):
    key, nonce = stream_key(ts, salt, part)
    aes = AESGCM(key)
    d = rs - 17
    pieces = [plaintext[i:i + d] for i in range(0, len(plaintext), d)] or [b""]
    header = salt + rs.to_bytes(4, "big") + b"\x00"
    out = bytearray(header)
    for n, piece in enumerate(pieces):
        last = n == len(pieces) - 1
        nonce_n = (int.from_bytes(nonce, "big") ^ n).to_bytes(12, "big")
        out += aes.encrypt(nonce_n, piece + (b"\x02" if last else b"\x01"), header)
    return bytes(out)


# --- file list -------------------------------------------------------------------

def check_path(path):
    if not isinstance(path, str) or path == "" or path.startswith("/") or "\\" in path:
        raise Refused("path")
    if any(ord(c) < 0x20 or ord(c) == 0x7F for c in path):
        raise Refused("path")
    if any(c in ("", ".", "..") for c in path.split("/")):
        raise Refused("path")


def open_file_list(ts, sealed):
    plaintext, _ = decrypt_stream(ts, part_list(), sealed)
    if len(plaintext) > 16 << 20:
        raise Refused("too large")
    listing = json.loads(plaintext.decode("utf-8"))
    if (not isinstance(listing, dict) or type(listing.get("v")) is not int or listing["v"] != 1 or
            not isinstance(listing.get("files"), list)):
        raise Refused("not a list")
    seen = set()
    def is_integer(value):
        return type(value) is int  # bool is no integer here, nor is 1.0

    for entry in listing["files"]:
        if not isinstance(entry, dict):
            raise Refused("a file is not an object")
        if "size" in entry and (not is_integer(entry["size"]) or entry["size"] < 0):
            raise Refused("size")
        if not is_integer(entry.get("modified")):
            raise Refused("modified")
        check_path(entry.get("path"))
        if entry["path"] in seen:
            raise Refused("same path twice")
        seen.add(entry["path"])
        if len(from_b64u(entry.get("salt"))) != 16:
            raise Refused("salt")
    return listing["files"], plaintext


def open_file(ts, index, entry, stream):
    """The content of the file at position `index` of the file list, whose
    entry is `entry`, from its record stream; refused when the stream does
    not decrypt, its salt is not the one the list names (another upload of
    the file) or its content is not the size the list states."""
    plaintext, salt = decrypt_stream(ts, part_file(index), stream)
    return checked_file(entry, salt, plaintext)


def checked_file(entry, salt, plaintext):
    """The verified content of a file whose stream had `salt`, if its list
    entry agrees; Refused otherwise."""
    if salt != from_b64u(entry["salt"]):
        raise Refused("the file's salt is not the list's")
    if "size" in entry and len(plaintext) != entry["size"]:
        raise Refused("the file's size is not the list's")
    return plaintext


# --- typed parked key ------------------------------------------------------------

def slot_key(words, origin, digits):
    salt = hashlib.sha256(b"ferrovane-e2e v1 argon2id\x00" + lv_cat(origin.encode(), digits.encode())).digest()[:16]
    key = nacl.bindings.crypto_pwhash_alg(32, words, salt, 3, 67108864, nacl.bindings.crypto_pwhash_ALG_ARGON2ID13)
    return salt, key


def open_slot(key, slot, origin, digits):
    aad = b"ferrovane-e2e v1 slot\x00" + lv_cat(origin.encode(), digits.encode())
    try:
        return AESGCM(key).decrypt(slot[:12], slot[12:], aad)
    except Exception:
        raise Refused("the key's words do not match")


# --- CPace -----------------------------------------------------------------------

DSI = b"CPaceRistretto255"


def generator_string(prs, ci, sid):
    zpad = max(0, 128 - 1 - len(prepend_len(prs)) - len(prepend_len(DSI)))
    return lv_cat(DSI, prs, b"\x00" * zpad, ci, sid)


def generator(prs, ci, sid):
    return ristretto255.from_uniform_bytes(hashlib.sha512(generator_string(prs, ci, sid)).digest())


def scalar_mult_vfy(y, encoded):
    point = ristretto255.decode(encoded)
    if point is None:
        raise Refused(KEY_MISMATCH)
    k = ristretto255.encode(ristretto255.multiply(y, point))
    if k == bytes(32):
        raise Refused(KEY_MISMATCH)
    return k


def isk_of(sid, k, ya, ada, yb, adb):
    return hashlib.sha512(lv_cat(DSI + b"_ISK", sid, k) + lv_cat(ya, ada) + lv_cat(yb, adb)).digest()


def channel_id(origin, digits):
    return lv_cat(b"ferrovane-e2e v1 cpace", origin.encode(), digits.encode())


def random_scalar():
    y = bytearray(os.urandom(32))
    y[31] &= 0x0F
    return bytes(y)


def read_message(text, members):
    try:
        obj = json.loads(text)
    except ValueError:
        raise Refused(KEY_MISMATCH)
    if not isinstance(obj, dict) or type(obj.get("cpace")) is not int or obj["cpace"] != 1:
        raise Refused(KEY_MISMATCH)
    out = []
    for name, size in members:
        try:
            value = from_b64u(obj.get(name))
        except Refused:
            raise Refused(KEY_MISMATCH)
        if len(value) != size:
            raise Refused(KEY_MISMATCH)
        out.append(value)
    return out


def keys_of(sid, k, ya, yb):
    isk = isk_of(sid, k, ya, b"sender", yb, b"receiver")
    return hashlib.sha512(b"CPaceMac" + sid + isk).digest(), ts_from_pake(sid, isk)


def mac(key, data):
    return hmac.new(key, data, hashlib.sha512).digest()


class Sender:
    def __init__(self, prs, origin, digits, sid=None, y=None):
        self.sid = sid or os.urandom(16)
        self.y = y or random_scalar()
        self.ya = ristretto255.encode(ristretto255.multiply(self.y, generator(prs, channel_id(origin, digits), self.sid)))

    def message1(self):
        return json.dumps({"cpace": 1, "sid": b64u(self.sid), "Ya": b64u(self.ya)}, separators=(",", ":"))

    def receive(self, message2):
        yb, tb = read_message(message2, [("Yb", 32), ("Tb", 64)])
        k = scalar_mult_vfy(self.y, yb)
        mac_key, ts = keys_of(self.sid, k, self.ya, yb)
        if not hmac.compare_digest(mac(mac_key, lv_cat(yb, b"receiver")), tb):
            raise Refused(KEY_MISMATCH)
        self.ts = ts
        return json.dumps({"cpace": 1, "Ta": b64u(mac(mac_key, lv_cat(self.ya, b"sender")))}, separators=(",", ":"))


class Receiver:
    def __init__(self, prs, origin, digits, message1, y=None):
        sid, ya = read_message(message1, [("sid", 16), ("Ya", 32)])
        y = y or random_scalar()
        yb = ristretto255.encode(ristretto255.multiply(y, generator(prs, channel_id(origin, digits), sid)))
        k = scalar_mult_vfy(y, ya)
        mac_key, self.pending = keys_of(sid, k, ya, yb)
        self.expected = mac(mac_key, lv_cat(ya, b"sender"))
        self.reply = json.dumps({"cpace": 1, "Yb": b64u(yb), "Tb": b64u(mac(mac_key, lv_cat(yb, b"receiver")))},
                                separators=(",", ":"))

    def confirm(self, message3):
        (ta,) = read_message(message3, [("Ta", 64)])
        if not hmac.compare_digest(ta, self.expected):
            raise Refused(KEY_MISMATCH)
        self.ts = self.pending


# --- the link secret handed over in message 3 ---------------------------------

HANDOVER_LABEL = b"ferrovane-e2e v1 pake link"


def handover_key(ts):
    return hkdf(b"", ts, HANDOVER_LABEL, 32)


def seal_link(ts, f, origin, digits, nonce=None):
    nonce = nonce or os.urandom(12)
    aad = HANDOVER_LABEL + b"\x00" + lv_cat(origin.encode(), digits.encode())
    return nonce + AESGCM(handover_key(ts)).encrypt(nonce, f, aad)


def with_link(message3, sealed):
    obj = json.loads(message3)
    obj["link"] = b64u(sealed)
    return json.dumps(obj, separators=(",", ":"))


def open_link(ts, message3, origin, digits):
    """The link secret of message 3, for a receiver whose check of Ta passed."""
    try:
        sealed = from_b64u(json.loads(message3).get("link"))
    except (Refused, ValueError, AttributeError, TypeError):
        raise Refused(KEY_MISMATCH)
    if len(sealed) != 44:
        raise Refused(KEY_MISMATCH)
    aad = HANDOVER_LABEL + b"\x00" + lv_cat(origin.encode(), digits.encode())
    try:
        return AESGCM(handover_key(ts)).decrypt(sealed[:12], sealed[12:], aad)
    except Exception:
        raise Refused(KEY_MISMATCH)


# --- pushed key ------------------------------------------------------------------

def open_push(secret_key, sealed):
    public_key = nacl.bindings.crypto_scalarmult_base(secret_key)
    try:
        plain = nacl.bindings.crypto_box_seal_open(sealed, public_key, secret_key)
    except Exception:
        raise Refused("the pushed key could not be opened")
    if len(plain) != 23 or plain[0] != 1 or not plain[17:].isdigit():
        raise Refused("the pushed key could not be opened")
    return public_key, plain[1:17], plain[17:].decode()


def fingerprint(public_key, words):
    fp = hashlib.sha256(b"ferrovane-e2e v1 fingerprint\x00" + public_key).digest()[:8]
    return " ".join(words[b] for b in fp[:4]) + " \u00b7 " + " ".join(words[b] for b in fp[4:])
