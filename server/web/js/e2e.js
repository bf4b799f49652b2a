// End-to-end encryption in the browser: everything docs/e2e.md defines that
// a page needs (keys and links, the key schedule, the record stream both
// ways, the file list, the typed parked key's slot, the key exchange of
// device-to-device keys). WebCrypto does what it can (AES-GCM, HKDF, HMAC,
// SHA-2); Argon2id and ristretto255 come from the pinned @noble packages,
// and so do AES-GCM, HKDF and SHA-2 where the page has no WebCrypto
// (js-cipher.js, behind the same interface: the same bytes either way).
// Secrets are Uint8Arrays the caller owns; nothing here logs or keeps them.

import { ristretto255 } from '@noble/curves/ed25519.js';
import { argon2idAsync } from '@noble/hashes/argon2.js';
import { jsCipher } from './js-cipher.js';
import {
  DEFAULT_RECORD_SIZE, E2eError, cipher, concatBytes, decryptBytes, encryptBytes, equalBytes, hkdf,
  installFallbackCipher, randomBytes, uint32be, utf8,
} from './records.js';

export {
  DEFAULT_RECORD_SIZE, E2eError, HEADER_SIZE, RECORD_OVERHEAD, ciphertextSize, concatBytes, contentKey,
  createDecryptStream, createEncryptStream, decodeHeader, decryptBytes, encryptBytes, hkdf, plaintextSize,
  recordOffset, streamKey,
} from './records.js';

// Used only where the page has no WebCrypto (records.js's cipher()).
installFallbackCipher(jsCipher);

// ---------------------------------------------------------------- errors

// What a person reads when a device-to-device key's exchange fails.
export const KEY_MISMATCH_TEXT =
  "The other side's key did not match, or someone in between tried to read the files.";

// ---------------------------------------------------------------- bytes

function prependLen(bytes) {
  const len = [];
  let n = bytes.length;
  do {
    let b = n & 0x7f;
    n = Math.floor(n / 128);
    if (n > 0) b |= 0x80;
    len.push(b);
  } while (n > 0);
  return concatBytes(Uint8Array.from(len), bytes);
}

export function lvCat(...parts) {
  return concatBytes(...parts.map(prependLen));
}

const B64U = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_';

export function b64uEncode(bytes) {
  let out = '';
  for (let i = 0; i < bytes.length; i += 3) {
    const n = (bytes[i] << 16) | ((bytes[i + 1] ?? 0) << 8) | (bytes[i + 2] ?? 0);
    const chars = i + 1 >= bytes.length ? 2 : i + 2 >= bytes.length ? 3 : 4;
    for (let c = 0; c < chars; c++) out += B64U[(n >> (18 - 6 * c)) & 0x3f];
  }
  return out;
}

// The bytes of a b64u text, or null for any text that is not exactly the
// encoding of some bytes (padding, another alphabet, non-zero unused bits).
export function b64uDecode(text) {
  if (typeof text !== 'string' || text.length % 4 === 1) return null;
  const out = new Uint8Array(Math.floor((text.length * 3) / 4));
  let bits = 0;
  let value = 0;
  let at = 0;
  for (const ch of text) {
    const v = B64U.indexOf(ch);
    if (v < 0 || ch.length !== 1) return null;
    value = ((value << 6) | v) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[at++] = (value >> bits) & 0xff;
    }
  }
  if ((value & ((1 << bits) - 1)) !== 0) return null;
  return out;
}

export function hexEncode(bytes) {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

// ---------------------------------------------------------------- keys

// The 256 words of a key's secret part: e2e/words.txt, which the tests
// compare with this list.
export const WORDS = Object.freeze([
  'acorn', 'alarm', 'album', 'alley', 'amber', 'angle', 'ankle', 'apple', 'apron', 'arrow', 'atlas',
  'attic', 'award', 'bacon', 'badge', 'baker', 'banjo', 'barn', 'basil', 'basin', 'beach', 'beard',
  'bell', 'bench', 'berry', 'bike', 'birch', 'bison', 'blade', 'bloom', 'board', 'boat', 'bonus',
  'boot', 'bread', 'brick', 'bridge', 'broom', 'brush', 'bucket', 'cabin', 'cable', 'cactus',
  'camel', 'candle', 'canoe', 'canyon', 'cargo', 'carpet', 'carrot', 'castle', 'cedar', 'chalk',
  'cheese', 'cherry', 'chess', 'cider', 'circle', 'clay', 'cliff', 'cloud', 'clover', 'coast',
  'cobra', 'cocoa', 'comet', 'coral', 'cotton', 'crane', 'crayon', 'cream', 'crow', 'cube', 'daisy',
  'dance', 'delta', 'denim', 'desert', 'diary', 'donkey', 'door', 'dragon', 'drum', 'duck', 'eagle',
  'earth', 'echo', 'elbow', 'ember', 'engine', 'fabric', 'falcon', 'farm', 'fence', 'fern', 'ferry',
  'fiddle', 'field', 'finch', 'flag', 'flame', 'flute', 'forest', 'fox', 'frog', 'frost', 'garden',
  'garlic', 'gate', 'gecko', 'giant', 'ginger', 'glass', 'globe', 'glove', 'goat', 'grape', 'gravel',
  'guitar', 'hammer', 'harbor', 'harp', 'hawk', 'hazel', 'helmet', 'heron', 'hill', 'honey', 'horse',
  'igloo', 'iris', 'island', 'ivory', 'jacket', 'jelly', 'jewel', 'jungle', 'kayak', 'kettle',
  'kiwi', 'koala', 'ladder', 'lake', 'lamp', 'lemon', 'lily', 'lion', 'lizard', 'llama', 'locket',
  'lotus', 'magnet', 'mango', 'maple', 'marble', 'meadow', 'melon', 'mint', 'mirror', 'moon',
  'moose', 'moss', 'mule', 'napkin', 'nest', 'noodle', 'north', 'oak', 'oasis', 'ocean', 'olive',
  'onion', 'orbit', 'otter', 'owl', 'oyster', 'paddle', 'palm', 'panda', 'paper', 'parrot', 'peach',
  'pearl', 'pencil', 'pepper', 'piano', 'pillow', 'pine', 'plum', 'pony', 'poppy', 'potato', 'prism',
  'pumpkin', 'puppy', 'quartz', 'quilt', 'rabbit', 'radio', 'raft', 'rain', 'raven', 'reef',
  'ribbon', 'river', 'robin', 'rocket', 'rose', 'ruby', 'saddle', 'salmon', 'salt', 'sand', 'scarf',
  'seal', 'shell', 'shovel', 'silver', 'sketch', 'sled', 'slope', 'snail', 'snow', 'sock', 'sofa',
  'spider', 'spoon', 'squid', 'stamp', 'star', 'stone', 'storm', 'swan', 'table', 'tiger', 'toast',
  'tomato', 'torch', 'tower', 'tulip', 'tunnel', 'turtle', 'valley', 'velvet', 'violin', 'wagon',
  'walnut', 'whale', 'wheat', 'willow', 'window', 'winter', 'wolf', 'yarn', 'yogurt', 'zebra'
]);

const WORD_INDEX = new Map(WORDS.map((w, i) => [w, i]));
const MIDDLE_DOT = '\u00b7';
export const DEVICE_KEY_WORDS = 2;
export const PARKED_KEY_WORDS = 6;
export const LINK_SECRET_SIZE = 16;

function malformedKey(message) {
  return new E2eError('MalformedKey', message);
}

function quoted(token) {
  return '"' + token.replace(/[^\x20-\x7e]/g, '?') + '"';
}

// A key as a person typed it: { lookedUp: '964126', secretPart: bytes,
// kind: 'device' | 'parked' }. Throws an E2eError naming what is wrong.
export function parseTypedKey(text) {
  const tokens = text
    .replace(/[A-Z]/g, (c) => c.toLowerCase())
    .replace(/[\u00b7\-,.]/g, ' ')
    .split(/[ \t\r\n]+/)
    .filter((t) => t.length > 0);
  let i = 0;
  let digits = '';
  for (; i < tokens.length && /^[0-9]+$/.test(tokens[i]); i++) digits += tokens[i];
  if (digits.length !== 6) {
    throw malformedKey(`A key starts with its 6 digits, such as "964 126 ${MIDDLE_DOT} plum orbit".`);
  }
  const secretPart = new Uint8Array(tokens.length - i);
  for (let w = 0; i < tokens.length; i++, w++) {
    const index = WORD_INDEX.get(tokens[i]);
    if (index === undefined) throw malformedKey(`${quoted(tokens[i])} is not one of the words a key is made of.`);
    secretPart[w] = index;
  }
  if (secretPart.length !== DEVICE_KEY_WORDS && secretPart.length !== PARKED_KEY_WORDS) {
    throw malformedKey(`The key has ${secretPart.length} words after its digits; ` +
      'it needs 2 (from another device) or 6 (a parked key).');
  }
  return { lookedUp: digits, secretPart, kind: secretPart.length === DEVICE_KEY_WORDS ? 'device' : 'parked' };
}

export function formatTypedKey(lookedUp, secretPart) {
  const words = Array.from(secretPart, (b) => WORDS[b]);
  return `${lookedUp.slice(0, 3)} ${lookedUp.slice(3)} ${MIDDLE_DOT} ${words.join(' ')}`;
}

// The origin bound into derivations: scheme and host in lower case, the
// port only when not the scheme's default, an IPv6 host in brackets.
export function canonicalOrigin(serverUrl) {
  let url;
  try {
    url = new URL(serverUrl);
  } catch {
    throw new E2eError('NotAServerAddress', "The server's address is not a web address.");
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') {
    throw new E2eError('NotAServerAddress', "The server's address is not an http or https address.");
  }
  if (url.hostname === '') throw new E2eError('NotAServerAddress', "The server's address is not a web address.");
  // URL drops a default port and lower-cases the scheme and host.
  return `${url.protocol}//${url.host}`;
}

// A link's looked-up part and its secret: { lookedUp, linkSecret }.
export function parseLink(link) {
  const hash = link.indexOf('#');
  if (hash < 0) throw new E2eError('DamagedLinkSecret', 'The link has no secret part (after "#").');
  const fragment = link.slice(hash + 1);
  const linkSecret = fragment.length === 22 ? b64uDecode(fragment) : null;
  if (!linkSecret || linkSecret.length !== LINK_SECRET_SIZE) {
    throw new E2eError('DamagedLinkSecret', "The link's secret part is damaged.");
  }
  let path = '';
  try {
    path = new URL(link.slice(0, hash)).pathname;
  } catch {
    // Not a link at all: refused below like one without digits.
  }
  const last = path.slice(path.lastIndexOf('/') + 1);
  if (!/^[0-9]{6}$/.test(last)) throw malformedKey("The link does not end in a key's 6 digits.");
  return { lookedUp: last, linkSecret };
}

export function formatLink(origin, lookedUp, linkSecret) {
  return `${origin}/r/${lookedUp}#${b64uEncode(linkSecret)}`;
}

export function newLinkSecret() {
  return randomBytes(LINK_SECRET_SIZE);
}

// ---------------------------------------------------------------- key schedule

export function transferSecretFromLink(linkSecret) {
  return hkdf(new Uint8Array(0), linkSecret, utf8('ferrovane-e2e v1 link'), 32);
}

export function transferSecretFromPake(sid, isk) {
  return hkdf(sid, isk, utf8('ferrovane-e2e v1 pake'), 32);
}

export const PART_FILE_LIST = utf8('list');

export function partFile(index) {
  return concatBytes(utf8('file'), uint32be(index));
}

// ---------------------------------------------------------------- file list

export const MAX_FILE_LIST_SIZE = 16 * 1024 * 1024;
const MIN_FILE_LIST_PADDING = 1024;

function damagedList(why) {
  return new E2eError('DamagedFileList', `The list of files is not valid: ${why}.`);
}

function safePath(path) {
  if (typeof path !== 'string' || path === '' || path.startsWith('/')) return false;
  if (path.split('/').some((c) => c === '' || c === '.' || c === '..')) return false;
  // eslint-disable-next-line no-control-regex
  return !/[\u0000-\u001f\u007f\\]/.test(path);
}

const isInteger = (v) => typeof v === 'number' && Number.isSafeInteger(v);

const isObject = (v) => typeof v === 'object' && v !== null && !Array.isArray(v);

// The list's entries, each { path, size (absent when unknown), modified,
// salt (16 bytes) }, from its padded plaintext.
export function parseFileList(plaintext) {
  let list;
  try {
    list = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(plaintext));
  } catch {
    throw damagedList('it is not a JSON object');
  }
  if (!isObject(list)) throw damagedList('it is not a JSON object');
  if (list.v !== 1) throw damagedList('its version is not 1');
  if (!Array.isArray(list.files)) throw damagedList('it has no files');
  const seen = new Set();
  return list.files.map((entry) => {
    if (!isObject(entry)) throw damagedList('a file is not an object');
    if (!safePath(entry.path)) throw damagedList("a file's path is not safe");
    const hasSize = Object.hasOwn(entry, 'size');
    if (hasSize && !(isInteger(entry.size) && entry.size >= 0)) throw damagedList("a file's size is not a number");
    if (!isInteger(entry.modified)) throw damagedList("a file's time is not a number");
    const salt = b64uDecode(entry.salt);
    if (!salt || salt.length !== 16) throw damagedList("a file's salt is malformed");
    if (seen.has(entry.path)) throw damagedList('two files have the same path');
    seen.add(entry.path);
    const file = { path: entry.path, modified: entry.modified, salt };
    if (hasSize) file.size = entry.size;
    return file;
  });
}

// The list's JSON text padded with spaces to a power of two of at least 1 KiB.
export function fileListPlaintext(files) {
  const seen = new Set();
  for (const file of files) {
    if (!safePath(file.path)) throw damagedList("a file's path is not safe");
    if (seen.has(file.path)) throw damagedList('two files have the same path');
    seen.add(file.path);
  }
  const text = utf8(JSON.stringify({
    v: 1,
    files: files.map((f) => ({ path: f.path, size: f.size, modified: f.modified, salt: b64uEncode(f.salt) })),
  }));
  if (text.length > MAX_FILE_LIST_SIZE) throw damagedList('it is larger than 16 MiB');
  let size = MIN_FILE_LIST_PADDING;
  while (size < text.length) size *= 2;
  const padded = new Uint8Array(size).fill(0x20);
  padded.set(text);
  return padded;
}

// options.salt: the list stream's salt, drawn at random if not given.
export function sealFileList(transferSecret, files, options = {}) {
  return encryptBytes(transferSecret, PART_FILE_LIST, fileListPlaintext(files),
    { salt: options.salt, recordSize: DEFAULT_RECORD_SIZE });
}

// { files, plaintext } of a sealed list.
export async function openFileList(transferSecret, sealed) {
  const plaintext = await decryptBytes(transferSecret, PART_FILE_LIST, sealed, { maxSize: MAX_FILE_LIST_SIZE });
  return { files: parseFileList(plaintext), plaintext };
}

// ---------------------------------------------------------------- typed parked key

const sha256 = (bytes) => cipher().sha256(bytes);
const sha512 = (bytes) => cipher().sha512(bytes);

export async function slotArgon2idSalt(origin, lookedUp) {
  const digest = await sha256(concatBytes(utf8('ferrovane-e2e v1 argon2id'), Uint8Array.of(0),
    lvCat(utf8(origin), utf8(lookedUp))));
  return digest.slice(0, 16);
}

// The key W that opens a typed parked key's slot: Argon2id over 64 MiB,
// seconds of work in a page, which it lets run now and then meanwhile.
export async function slotKey(words, origin, lookedUp, onProgress) {
  const salt = await slotArgon2idSalt(origin, lookedUp);
  return argon2idAsync(words, salt, { t: 3, m: 65536, p: 1, dkLen: 32, asyncTick: 20, onProgress });
}

export const SLOT_SIZE = 44;

// The link secret F a slot holds; an E2eError when the words are wrong.
export async function openSlot(key, slot, origin, lookedUp) {
  if (slot.length !== SLOT_SIZE) throw new E2eError('WrongWords', "The key's stored secret is damaged.");
  const aad = concatBytes(utf8('ferrovane-e2e v1 slot'), Uint8Array.of(0), lvCat(utf8(origin), utf8(lookedUp)));
  const aes = await cipher().aesKey(key);
  try {
    return await cipher().open(aes, slot.subarray(0, 12), aad, slot.subarray(12));
  } catch {
    throw new E2eError('WrongWords', "The key's words do not match.");
  }
}

// ---------------------------------------------------------------- key exchange

const DSI = utf8('CPaceRistretto255');
const AD_SENDER = utf8('sender');
const AD_RECEIVER = utf8('receiver');
const SID_SIZE = 16;
const POINT_SIZE = 32;
const TAG_SIZE = 64;

export function channelIdentifier(origin, lookedUp) {
  return lvCat(utf8('ferrovane-e2e v1 cpace'), utf8(origin), utf8(lookedUp));
}

export function generatorString(prs, ci, sid) {
  const zpad = Math.max(0, 128 - 1 - prependLen(prs).length - prependLen(DSI).length);
  return lvCat(DSI, prs, new Uint8Array(zpad), ci, sid);
}

// The exchange's generator: the one-way map of RFC 9496 over the
// SHA-512 of the generator string.
export async function generator(prs, ci, sid) {
  return ristretto255.Point.hashToCurve(await sha512(generatorString(prs, ci, sid)));
}

function scalarOf(bytes) {
  let n = 0n;
  for (let i = bytes.length - 1; i >= 0; i--) n = (n << 8n) | BigInt(bytes[i]);
  return n;
}

// 32 random bytes below 2^252 as a little-endian number, never zero.
function newScalar() {
  for (;;) {
    const y = randomBytes(32);
    y[31] &= 0x0f;
    if (y.some((b) => b !== 0)) return y;
  }
}

function mismatch() {
  return new E2eError('KeyMismatch', KEY_MISMATCH_TEXT);
}

// encode(y * decode(share)); refuses a share that does not decode and an
// identity result.
export function sharedPoint(y, share) {
  let point;
  try {
    point = ristretto255.Point.fromHex(share);
  } catch {
    throw mismatch();
  }
  if (point.is0()) throw mismatch();
  const k = point.multiply(scalarOf(y)).toBytes();
  if (k.every((b) => b === 0)) throw mismatch();
  return k;
}

export function intermediateKey(sid, k, ya, adA, yb, adB) {
  return sha512(concatBytes(lvCat(utf8('CPaceRistretto255_ISK'), sid, k), lvCat(ya, adA), lvCat(yb, adB)));
}

// The key of the exchange's tags (bytes the caller wipes once done).
function macKey(sid, isk) {
  return sha512(concatBytes(utf8('CPaceMac'), sid, isk));
}

function tag(key, share, ad) {
  return cipher().hmacSha512(key, lvCat(share, ad));
}

// The other side's tag, compared in constant time.
async function tagMatches(key, share, ad, given) {
  return equalBytes(await tag(key, share, ad), given);
}

function writeMessage(members) {
  const message = { cpace: 1 };
  for (const [name, bytes] of Object.entries(members)) message[name] = b64uEncode(bytes);
  return JSON.stringify(message);
}

// The members of an exchange message, each of its length, or a refusal.
function readMessage(text, sizes) {
  let message;
  try {
    message = JSON.parse(text);
  } catch {
    throw mismatch();
  }
  if (!isObject(message) || message.cpace !== 1) throw mismatch();
  const out = {};
  for (const [name, size] of Object.entries(sizes)) {
    const bytes = b64uDecode(message[name]);
    if (!bytes || bytes.length !== size) throw mismatch();
    out[name] = bytes;
  }
  return out;
}

// The sender's side (A): start(), send firstMessage, hand the answer to
// receive() and send what it returns. transferSecret is set only once the
// receiver's tag has checked; the sender encrypts nothing before. One
// answer is taken: a second call is refused, so a failed exchange is never
// retried with the same words.
export class CpaceSender {
  // fixed: { sid, y } for the test vectors only.
  static async start(prs, channel, fixed = {}) {
    const sender = new CpaceSender();
    sender.sid = fixed.sid ?? randomBytes(SID_SIZE);
    sender.y = fixed.y ? fixed.y.slice() : newScalar();
    const g = await generator(prs, channelIdentifier(channel.origin, channel.lookedUp), sender.sid);
    sender.share = g.multiply(scalarOf(sender.y)).toBytes();
    sender.answered = false;
    sender.transferSecret = null;
    return sender;
  }

  get firstMessage() {
    return writeMessage({ sid: this.sid, Ya: this.share });
  }

  async receive(secondMessage) {
    if (this.answered) throw mismatch();
    this.answered = true;
    let isk = null;
    let mac = null;
    try {
      const { Yb, Tb } = readMessage(secondMessage, { Yb: POINT_SIZE, Tb: TAG_SIZE });
      const k = sharedPoint(this.y, Yb);
      isk = await intermediateKey(this.sid, k, this.share, AD_SENDER, Yb, AD_RECEIVER);
      k.fill(0);
      mac = await macKey(this.sid, isk);
      if (!(await tagMatches(mac, Yb, AD_RECEIVER, Tb))) throw mismatch();
      const third = writeMessage({ Ta: await tag(mac, this.share, AD_SENDER) });
      this.transferSecret = await transferSecretFromPake(this.sid, isk);
      return third;
    } finally {
      this.y.fill(0);
      isk?.fill(0);
      mac?.fill(0);
    }
  }
}

// The receiver's side (B): answer() message 1, send secondMessage, then
// confirm() message 3. transferSecret is set only once the sender's tag
// has checked; the receiver writes nothing before.
export class CpaceReceiver {
  // fixed: { y } for the test vectors only.
  static async answer(prs, channel, firstMessage, fixed = {}) {
    const { sid, Ya } = readMessage(firstMessage, { sid: SID_SIZE, Ya: POINT_SIZE });
    const y = fixed.y ? fixed.y.slice() : newScalar();
    const receiver = new CpaceReceiver();
    try {
      const g = await generator(prs, channelIdentifier(channel.origin, channel.lookedUp), sid);
      const share = g.multiply(scalarOf(y)).toBytes();
      const k = sharedPoint(y, Ya);
      receiver.isk = await intermediateKey(sid, k, Ya, AD_SENDER, share, AD_RECEIVER);
      k.fill(0);
      receiver.mac = await macKey(sid, receiver.isk);
      receiver.secondMessage = writeMessage({ Yb: share, Tb: await tag(receiver.mac, share, AD_RECEIVER) });
    } finally {
      y.fill(0);
    }
    receiver.sid = sid;
    receiver.peerShare = Ya;
    receiver.confirmed = false;
    receiver.transferSecret = null;
    return receiver;
  }

  async confirm(thirdMessage) {
    if (this.confirmed) throw mismatch();
    this.confirmed = true;
    try {
      const { Ta } = readMessage(thirdMessage, { Ta: TAG_SIZE });
      if (!(await tagMatches(this.mac, this.peerShare, AD_SENDER, Ta))) throw mismatch();
      this.transferSecret = await transferSecretFromPake(this.sid, this.isk);
    } finally {
      this.isk.fill(0);
      this.mac.fill(0);
    }
  }
}
