// End-to-end encryption in the browser: everything docs/e2e.md defines that
// a page needs (keys and links, the key schedule, the record stream both
// ways, the file list, the typed parked key's slot, the key exchange of
// device-to-device keys). WebCrypto does what it can (AES-GCM, HKDF, HMAC,
// SHA-2); Argon2id and ristretto255 come from the pinned @noble packages.
// Secrets are Uint8Arrays the caller owns; nothing here logs or keeps them.

import { ristretto255 } from '@noble/curves/ed25519.js';
import { argon2idAsync } from '@noble/hashes/argon2.js';

const subtle = () => globalThis.crypto.subtle;

// ---------------------------------------------------------------- errors

// What a person reads when a device-to-device key's exchange fails.
export const KEY_MISMATCH_TEXT =
  "The other side's key did not match, or someone in between tried to read the files.";

// A refusal: `code` says which kind (the same names as the C++ library's
// E2eErrorCode), `message` is what a person reads and never holds a secret.
export class E2eError extends Error {
  constructor(code, message) {
    super(message);
    this.name = 'E2eError';
    this.code = code;
  }
}

// ---------------------------------------------------------------- bytes

const encoder = new TextEncoder();
const utf8 = (text) => encoder.encode(text);

export function concatBytes(...parts) {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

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

function uint32be(n) {
  return Uint8Array.of(n >>> 24, (n >>> 16) & 0xff, (n >>> 8) & 0xff, n & 0xff);
}

// Compares in time that depends on the lengths only.
function equalBytes(a, b) {
  if (a.length !== b.length) return false;
  let diff = 0;
  for (let i = 0; i < a.length; i++) diff |= a[i] ^ b[i];
  return diff === 0;
}

function randomBytes(n) {
  return globalThis.crypto.getRandomValues(new Uint8Array(n));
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

export async function hkdf(salt, ikm, info, length) {
  const key = await subtle().importKey('raw', ikm, 'HKDF', false, ['deriveBits']);
  const bits = await subtle().deriveBits({ name: 'HKDF', hash: 'SHA-256', salt, info }, key, length * 8);
  return new Uint8Array(bits);
}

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

// A stream's content key and nonce base: { key (16 bytes), nonce (12 bytes) }.
export async function streamKey(transferSecret, part, salt) {
  const label = (name) => concatBytes(utf8(`ferrovane-e2e v1 ${name}`), Uint8Array.of(0), part);
  return {
    key: await hkdf(salt, transferSecret, label('key'), 16),
    nonce: await hkdf(salt, transferSecret, label('nonce'), 12),
  };
}

// ---------------------------------------------------------------- record stream

export const HEADER_SIZE = 21;
export const RECORD_OVERHEAD = 17;
export const DEFAULT_RECORD_SIZE = 65553;
const MIN_RECORD_SIZE = 18;
const MAX_RECORD_SIZE = 1048593;
const MORE_FOLLOWS = 1;
const LAST_RECORD = 2;

function encodeHeader(salt, recordSize) {
  return concatBytes(salt, uint32be(recordSize), Uint8Array.of(0));
}

// The salt and record size of a header, or null for one this version does
// not read.
export function decodeHeader(header) {
  if (header.length !== HEADER_SIZE || header[20] !== 0) return null;
  const recordSize = new DataView(header.buffer, header.byteOffset + 16, 4).getUint32(0);
  if (recordSize < MIN_RECORD_SIZE || recordSize > MAX_RECORD_SIZE) return null;
  return { salt: header.slice(0, 16), recordSize };
}

// The ciphertext size of a plaintext of `size` bytes.
export function ciphertextSize(size, recordSize = DEFAULT_RECORD_SIZE) {
  const records = Math.max(1, Math.ceil(size / (recordSize - RECORD_OVERHEAD)));
  return HEADER_SIZE + size + RECORD_OVERHEAD * records;
}

// The plaintext size of a ciphertext of `size` bytes, or null when no
// stream has that size.
export function plaintextSize(size, recordSize = DEFAULT_RECORD_SIZE) {
  if (size < HEADER_SIZE + RECORD_OVERHEAD) return null;
  const rest = (size - HEADER_SIZE) % recordSize;
  if (rest >= 1 && rest < RECORD_OVERHEAD) return null;
  return size - HEADER_SIZE - RECORD_OVERHEAD * Math.ceil((size - HEADER_SIZE) / recordSize);
}

// Where record `n` starts in the ciphertext: a receiver holding `n`
// verified records asks for the rest from there.
export function recordOffset(n, recordSize = DEFAULT_RECORD_SIZE) {
  return HEADER_SIZE + n * recordSize;
}

function recordNonce(base, n) {
  const nonce = base.slice();
  for (let i = 11, v = n; i >= 0 && v > 0; i--, v = Math.floor(v / 256)) nonce[i] ^= v % 256;
  return nonce;
}

function aesKey(raw) {
  return subtle().importKey('raw', raw, 'AES-GCM', false, ['encrypt', 'decrypt']);
}

function damaged(message) {
  return new E2eError('DamagedStream', message);
}

function truncated(message) {
  return new E2eError('TruncatedStream', message);
}

// Records being encrypted or decrypted at once: WebCrypto works off the
// page's thread, and one record at a time left it waiting on each call.
// Results are taken in order, so this bounds memory to a few records.
const RECORDS_IN_FLIGHT = 4;

// Calls in flight, their results taken in the order they were started.
class InOrder {
  constructor() {
    this.pending = [];
  }

  add(promise, context) {
    // Handled when taken; a rejection meanwhile is not unhandled.
    promise.catch(() => {});
    this.pending.push({ promise, context });
  }

  get full() {
    return this.pending.length >= RECORDS_IN_FLIGHT;
  }

  // The context of the call take() returns next.
  get next() {
    return this.pending[0].context;
  }

  get empty() {
    return this.pending.length === 0;
  }

  async take() {
    const { promise, context } = this.pending.shift();
    return { result: await promise, context };
  }
}

// A TransformStream from a record stream's ciphertext to its plaintext.
// It hands on a record's content only once the record has authenticated
// (and every record before it), and errors (with an E2eError) on anything
// the format refuses, including a stream that ends before its last record:
// a reader keeps what it got only when the stream closed without an error.
//
// options:
//   expectedSalt  the salt the file list names for this file
//   expectedSize  the plaintext size the file list states
//   maxSize       refuse a plaintext longer than this
//   resume        { header, record }: the ciphertext starts at record
//                 `record` of the stream whose 21-byte header is given
export function createDecryptStream(transferSecret, part, options = {}) {
  const { expectedSalt, expectedSize, maxSize, resume } = options;
  let header = null;
  let recordSize = 0;
  let key = null;
  let nonceBase = null;
  let record = null;
  let fill = 0;
  let started = resume ? resume.record : 0;
  let released = 0;
  let sawLast = false;
  const headerBytes = new Uint8Array(HEADER_SIZE);
  let headerFill = 0;
  const inFlight = new InOrder();

  async function start(bytes) {
    const decoded = decodeHeader(bytes);
    if (!decoded) throw damaged("The file's header is not one this version reads.");
    if (expectedSalt && !equalBytes(decoded.salt, expectedSalt)) {
      throw damaged('The file is not the one its list names.');
    }
    header = bytes.slice();
    recordSize = decoded.recordSize;
    released = started * (recordSize - RECORD_OVERHEAD);
    const derived = await streamKey(transferSecret, part, decoded.salt);
    key = await aesKey(derived.key);
    derived.key.fill(0);
    nonceBase = derived.nonce;
    record = new Uint8Array(recordSize);
  }

  // Starts the record's decryption (WebCrypto copies `bytes` at the call).
  function begin(bytes) {
    const n = started++;
    const opened = subtle().decrypt(
      { name: 'AES-GCM', iv: recordNonce(nonceBase, n), additionalData: header, tagLength: 128 }, key, bytes);
    inFlight.add(opened, { n, full: bytes.length === recordSize });
  }

  // Takes the oldest record in flight: refused, or its content handed on.
  async function release(controller) {
    const { n } = inFlight.next;
    let taken;
    try {
      taken = await inFlight.take();
    } catch {
      throw damaged(`The file was changed or damaged on its way (record ${n} does not verify).`);
    }
    if (sawLast) throw damaged('The file goes on after its end.');
    const content = new Uint8Array(taken.result);
    const delimiter = content[content.length - 1];
    if (delimiter === LAST_RECORD) {
      sawLast = true;
    } else if (delimiter !== MORE_FOLLOWS || !taken.context.full) {
      throw damaged("The file's records are malformed.");
    }
    const length = content.length - 1;
    if (expectedSize !== undefined && released + length > expectedSize) {
      throw damaged('The file is longer than its list says.');
    }
    if (maxSize !== undefined && released + length > maxSize) throw damaged('The file is longer than allowed.');
    released += length;
    if (length > 0) controller.enqueue(content.subarray(0, length));
  }

  return new TransformStream({
    async start() {
      if (resume) await start(resume.header);
    },
    async transform(chunk, controller) {
      let at = 0;
      while (at < chunk.length) {
        if (!header) {
          const take = Math.min(HEADER_SIZE - headerFill, chunk.length - at);
          headerBytes.set(chunk.subarray(at, at + take), headerFill);
          headerFill += take;
          at += take;
          if (headerFill === HEADER_SIZE) await start(headerBytes);
          continue;
        }
        if (sawLast) throw damaged('The file goes on after its end.');
        if (inFlight.full) await release(controller);
        if (fill === 0 && chunk.length - at >= recordSize) {
          begin(chunk.subarray(at, at + recordSize));
          at += recordSize;
          continue;
        }
        const take = Math.min(recordSize - fill, chunk.length - at);
        record.set(chunk.subarray(at, at + take), fill);
        fill += take;
        at += take;
        if (fill === recordSize) {
          fill = 0;
          begin(record);
        }
      }
    },
    async flush(controller) {
      if (!header) throw truncated('The file ended before its header.');
      if (fill > 0 && fill < RECORD_OVERHEAD) {
        while (!inFlight.empty) await release(controller);
        if (sawLast) throw damaged('The file goes on after its end.');
        throw truncated('The file ended in the middle of a record.');
      }
      if (fill > 0) begin(record.subarray(0, fill));
      while (!inFlight.empty) await release(controller);
      if (!sawLast) throw truncated('The file ended before its last record.');
      if (expectedSize !== undefined && released !== expectedSize) {
        throw damaged('The file is shorter than its list says.');
      }
    },
  });
}

// A TransformStream from a plaintext to its record stream, and the
// stream's header: { stream, header }. The header is written first unless
// the stream resumes.
//
// options:
//   salt        the stream's salt (16 bytes); drawn at random if not given
//   recordSize  rs (65553 unless given)
//   resume      the record to start at: the plaintext given starts at that
//               record's first byte, the salt is the one chosen at the
//               start (the file must be unchanged since: the same key and
//               nonce never encrypt other bytes), and no header is written
export function createEncryptStream(transferSecret, part, options = {}) {
  const { recordSize = DEFAULT_RECORD_SIZE, resume = 0 } = options;
  if (resume > 0 && !options.salt) throw new RangeError('a resumed stream needs its salt');
  if (recordSize < MIN_RECORD_SIZE || recordSize > MAX_RECORD_SIZE) throw new RangeError('record size out of range');
  const salt = options.salt ? options.salt.slice() : randomBytes(16);
  const header = encodeHeader(salt, recordSize);
  const contentSize = recordSize - RECORD_OVERHEAD;
  // A full piece is held until the next byte arrives: only then is it
  // known not to be the last.
  const piece = new Uint8Array(contentSize + 1);
  let fill = 0;
  let next = resume;
  let key = null;
  let nonceBase = null;
  const inFlight = new InOrder();

  // Starts sealing the piece (WebCrypto copies it at the call).
  function seal(last) {
    piece[fill] = last ? LAST_RECORD : MORE_FOLLOWS;
    inFlight.add(subtle().encrypt(
      { name: 'AES-GCM', iv: recordNonce(nonceBase, next), additionalData: header, tagLength: 128 },
      key, piece.subarray(0, fill + 1)));
    next += 1;
    fill = 0;
  }

  async function release(controller) {
    controller.enqueue(new Uint8Array((await inFlight.take()).result));
  }

  const stream = new TransformStream({
    async start(controller) {
      const derived = await streamKey(transferSecret, part, salt);
      key = await aesKey(derived.key);
      derived.key.fill(0);
      nonceBase = derived.nonce;
      if (resume === 0) controller.enqueue(header.slice());
    },
    async transform(chunk, controller) {
      let at = 0;
      while (at < chunk.length) {
        if (fill === contentSize) {
          if (inFlight.full) await release(controller);
          seal(false);
        }
        const take = Math.min(contentSize - fill, chunk.length - at);
        piece.set(chunk.subarray(at, at + take), fill);
        fill += take;
        at += take;
      }
    },
    async flush(controller) {
      seal(true);
      piece.fill(0);
      while (!inFlight.empty) await release(controller);
    },
  });
  return { stream, header };
}

async function collect(readable) {
  const chunks = [];
  const reader = readable.getReader();
  for (;;) {
    const { done, value } = await reader.read();
    if (done) return concatBytes(...chunks);
    chunks.push(value);
  }
}

function streamOf(bytes) {
  return new ReadableStream({
    start(controller) {
      if (bytes.length > 0) controller.enqueue(bytes);
      controller.close();
    },
  });
}

// The whole of a small stream (a file list) through the streams above.
export function encryptBytes(transferSecret, part, plaintext, options = {}) {
  return collect(streamOf(plaintext).pipeThrough(createEncryptStream(transferSecret, part, options).stream));
}

export function decryptBytes(transferSecret, part, ciphertext, options = {}) {
  return collect(streamOf(ciphertext).pipeThrough(createDecryptStream(transferSecret, part, options)));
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

async function sha256(bytes) {
  return new Uint8Array(await subtle().digest('SHA-256', bytes));
}

async function sha512(bytes) {
  return new Uint8Array(await subtle().digest('SHA-512', bytes));
}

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
  const aes = await subtle().importKey('raw', key, 'AES-GCM', false, ['decrypt']);
  try {
    return new Uint8Array(await subtle().decrypt(
      { name: 'AES-GCM', iv: slot.subarray(0, 12), additionalData: aad, tagLength: 128 }, aes, slot.subarray(12)));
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

async function macKey(sid, isk) {
  const raw = await sha512(concatBytes(utf8('CPaceMac'), sid, isk));
  const key = await subtle().importKey('raw', raw, { name: 'HMAC', hash: 'SHA-512' }, false, ['sign', 'verify']);
  raw.fill(0);
  return key;
}

async function tag(key, share, ad) {
  return new Uint8Array(await subtle().sign('HMAC', key, lvCat(share, ad)));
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
    try {
      const { Yb, Tb } = readMessage(secondMessage, { Yb: POINT_SIZE, Tb: TAG_SIZE });
      const k = sharedPoint(this.y, Yb);
      isk = await intermediateKey(this.sid, k, this.share, AD_SENDER, Yb, AD_RECEIVER);
      k.fill(0);
      const mac = await macKey(this.sid, isk);
      if (!(await subtle().verify('HMAC', mac, Tb, lvCat(Yb, AD_RECEIVER)))) throw mismatch();
      const third = writeMessage({ Ta: await tag(mac, this.share, AD_SENDER) });
      this.transferSecret = await transferSecretFromPake(this.sid, isk);
      return third;
    } finally {
      this.y.fill(0);
      isk?.fill(0);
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
      if (!(await subtle().verify('HMAC', this.mac, Ta, lvCat(this.peerShare, AD_SENDER)))) throw mismatch();
      this.transferSecret = await transferSecretFromPake(this.sid, this.isk);
    } finally {
      this.isk.fill(0);
    }
  }
}
