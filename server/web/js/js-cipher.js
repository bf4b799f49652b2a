// The cipher interface of records.js (cipher()) in pure JavaScript, for a
// page that has no WebCrypto: browsers give `crypto.subtle` to secure
// origins only, so a page served over plain HTTP from another host would
// otherwise have to send and receive in the clear. AES-GCM from
// @noble/ciphers, HKDF, HMAC and SHA-2 from @noble/hashes (both audited,
// pinned by package-lock.json); random bytes still come from
// crypto.getRandomValues, which every page has. records.js's format code
// calls it exactly as it calls WebCrypto, so the bytes cannot differ
// (test/js-cipher.test.js holds it to the vectors of docs/e2e.md).
//
// Each call computes at once and resolves to a new Uint8Array: its inputs
// are read before it returns, as WebCrypto copies them at the call. It is
// slower than WebCrypto (about 30 MiB/s for AES-GCM) and runs on the
// page's thread, one record at a time.

import { gcm } from '@noble/ciphers/aes.js';
import { hkdf } from '@noble/hashes/hkdf.js';
import { hmac } from '@noble/hashes/hmac.js';
import { sha256, sha512 } from '@noble/hashes/sha2.js';

// An AES key's bytes, held where the page's other code does not reach
// them: the stand-in for WebCrypto's key that cannot be read out.
class AesKey {
  #raw;

  constructor(raw) {
    if (raw.length !== 16 && raw.length !== 32) throw new RangeError('an AES key is 16 or 32 bytes');
    this.#raw = raw.slice();
  }

  cipher(iv, additionalData) {
    return gcm(this.#raw, iv, additionalData);
  }
}

// The outcome of `compute` as a promise: its value, or its throw as a
// rejection (as WebCrypto's calls reject, never throw).
function settled(compute) {
  try {
    return Promise.resolve(compute());
  } catch (error) {
    return Promise.reject(error);
  }
}

export const jsCipher = Object.freeze({
  hkdf: (salt, ikm, info, length) => settled(() => hkdf(sha256, ikm, salt, info, length)),
  aesKey: (raw) => settled(() => new AesKey(raw)),
  seal: (key, iv, additionalData, plaintext) => settled(() => key.cipher(iv, additionalData).encrypt(plaintext)),
  open: (key, iv, additionalData, ciphertext) => settled(() => key.cipher(iv, additionalData).decrypt(ciphertext)),
  sha256: (bytes) => settled(() => sha256(bytes)),
  sha512: (bytes) => settled(() => sha512(bytes)),
  hmacSha512: (key, data) => settled(() => hmac(sha512, key, data)),
});
