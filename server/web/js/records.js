// The record stream of docs/e2e.md (a file's content, or the file list,
// in records that each authenticate), both ways, over the small cipher
// interface below: a module that imports nothing, so that the save worker,
// which has no import map for e2e.js's packages, decrypts a download with
// the same code as the page. e2e.js re-exports all of it.

const subtle = () => globalThis.crypto.subtle;

const encoder = new TextEncoder();
export const utf8 = (text) => encoder.encode(text);

// A refusal: `code` says which kind (the same names as the C++ library's
// E2eErrorCode), `message` is what a person reads and never holds a secret.
export class E2eError extends Error {
  constructor(code, message) {
    super(message);
    this.name = 'E2eError';
    this.code = code;
  }
}

export function concatBytes(...parts) {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

export function uint32be(n) {
  return Uint8Array.of(n >>> 24, (n >>> 16) & 0xff, (n >>> 8) & 0xff, n & 0xff);
}

// Compares in time that depends on the lengths only.
export function equalBytes(a, b) {
  if (a.length !== b.length) return false;
  let diff = 0;
  for (let i = 0; i < a.length; i++) diff |= a[i] ^ b[i];
  return diff === 0;
}

export function randomBytes(n) {
  return globalThis.crypto.getRandomValues(new Uint8Array(n));
}

// ---------------------------------------------------------------- primitives

// Every primitive the format uses, behind one interface, so that the
// record stream and the key schedule are the same code whoever computes
// them: WebCrypto where the page has it, and otherwise (a page served over
// plain HTTP from another host, which browsers give no `crypto.subtle`)
// the audited pure-JavaScript fallback e2e.js installs (js-cipher.js).
// Each call resolves to a new Uint8Array and copies its inputs before it
// returns; `open` rejects a ciphertext that does not authenticate.
//
//   hkdf(salt, ikm, info, length)   HKDF-SHA-256
//   aesKey(raw)                     an AES-GCM key for seal and open
//   seal(key, iv, aad, plaintext)   AES-GCM with a 16-byte tag
//   open(key, iv, aad, ciphertext)
//   sha256(bytes), sha512(bytes)
//   hmacSha512(key, data)
export const webCryptoCipher = Object.freeze({
  async hkdf(salt, ikm, info, length) {
    const key = await subtle().importKey('raw', ikm, 'HKDF', false, ['deriveBits']);
    const bits = await subtle().deriveBits({ name: 'HKDF', hash: 'SHA-256', salt, info }, key, length * 8);
    return new Uint8Array(bits);
  },
  aesKey: (raw) => subtle().importKey('raw', raw, 'AES-GCM', false, ['encrypt', 'decrypt']),
  async seal(key, iv, additionalData, plaintext) {
    return new Uint8Array(await subtle().encrypt({ name: 'AES-GCM', iv, additionalData, tagLength: 128 }, key, plaintext));
  },
  async open(key, iv, additionalData, ciphertext) {
    return new Uint8Array(await subtle().decrypt({ name: 'AES-GCM', iv, additionalData, tagLength: 128 }, key, ciphertext));
  },
  sha256: async (bytes) => new Uint8Array(await subtle().digest('SHA-256', bytes)),
  sha512: async (bytes) => new Uint8Array(await subtle().digest('SHA-512', bytes)),
  async hmacSha512(raw, data) {
    const key = await subtle().importKey('raw', raw, { name: 'HMAC', hash: 'SHA-512' }, false, ['sign']);
    return new Uint8Array(await subtle().sign('HMAC', key, data));
  },
});

let fallbackCipher = null;

// The cipher used where WebCrypto is missing (e2e.js installs its own).
export function installFallbackCipher(cipher) {
  fallbackCipher = cipher;
}

// WebCrypto whenever the page has it: the fallback never replaces it.
export function cipher() {
  if (globalThis.crypto?.subtle) return webCryptoCipher;
  if (fallbackCipher) return fallbackCipher;
  throw new E2eError('NoCipher', 'This browser cannot decrypt or encrypt here.');
}

export function hkdf(salt, ikm, info, length) {
  return cipher().hkdf(salt, ikm, info, length);
}

// ---------------------------------------------------------------- key schedule

// A stream's content key and nonce base: { key (16 bytes), nonce (12 bytes) }.
export async function streamKey(transferSecret, part, salt) {
  const label = (name) => concatBytes(utf8(`ferrovane-e2e v1 ${name}`), Uint8Array.of(0), part);
  return {
    key: await hkdf(salt, transferSecret, label('key'), 16),
    nonce: await hkdf(salt, transferSecret, label('nonce'), 12),
  };
}

// A stream's content key as a WebCrypto key (not extractable) and its
// nonce base: { key, nonce }. Made in the page from the salt the file list
// names, it is what the save worker gets to decrypt that one file, never
// the transfer secret.
export async function contentKey(transferSecret, part, salt) {
  const derived = await streamKey(transferSecret, part, salt);
  try {
    return { key: await aesKey(derived.key), nonce: derived.nonce };
  } finally {
    derived.key.fill(0);
  }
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
  return cipher().aesKey(raw);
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
//   key           contentKey(transferSecret, part, expectedSalt), made
//                 beforehand (transferSecret and part are then not used)
export function createDecryptStream(transferSecret, part, options = {}) {
  const { expectedSalt, expectedSize, maxSize, resume, key: given } = options;
  // A key made for a salt serves only the stream that has it.
  if (given && !expectedSalt) throw new RangeError('a given content key needs the salt it was made for');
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
    ({ key, nonce: nonceBase } = given ?? (await contentKey(transferSecret, part, decoded.salt)));
    record = new Uint8Array(recordSize);
  }

  // Starts the record's decryption (the cipher copies `bytes` at the call).
  function begin(bytes) {
    const n = started++;
    const opened = cipher().open(key, recordNonce(nonceBase, n), header, bytes);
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
    const content = taken.result;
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

  // Starts sealing the piece (the cipher copies it at the call).
  function seal(last) {
    piece[fill] = last ? LAST_RECORD : MORE_FOLLOWS;
    inFlight.add(cipher().seal(key, recordNonce(nonceBase, next), header, piece.subarray(0, fill + 1)));
    next += 1;
    fill = 0;
  }

  async function release(controller) {
    controller.enqueue((await inFlight.take()).result);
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
