// A page without WebCrypto (served over plain HTTP from another host):
// this process hides `crypto.subtle` before e2e.js loads, as such a page
// has it, leaving crypto.getRandomValues. Every vector and every hostile
// form of vectors.test.js and hostile.test.js then runs again, here, on
// the pure-JavaScript fallback (js-cipher.js), so that it makes the bytes
// docs/e2e.md gives and refuses what WebCrypto refuses.

import assert from 'node:assert/strict';
import { webcrypto } from 'node:crypto';
import { test } from 'node:test';

Object.defineProperty(globalThis, 'crypto', {
  value: { getRandomValues: (array) => webcrypto.getRandomValues(array) },
  configurable: true,
  writable: true,
});

const records = await import('../records.js');
const { jsCipher } = await import('../js-cipher.js');
const e2e = await import('../e2e.js');

test('without WebCrypto the record stream runs on the JavaScript fallback', async () => {
  assert.equal(globalThis.crypto.subtle, undefined);
  assert.equal(records.cipher(), jsCipher);
  // The transfer secret of a new link, sealed and opened end to end.
  const ts = await e2e.transferSecretFromLink(e2e.newLinkSecret());
  const plaintext = Uint8Array.from({ length: 200_000 }, (_, i) => (i * 7919) >>> 3);
  const sealed = await e2e.encryptBytes(ts, e2e.partFile(0), plaintext);
  assert.deepEqual(await e2e.decryptBytes(ts, e2e.partFile(0), sealed), plaintext);
});

test('the fallback\'s AES-GCM refuses a flipped byte of a sealed record, of its tag and of its header', async () => {
  const key = await jsCipher.aesKey(new Uint8Array(16).fill(7));
  const iv = new Uint8Array(12).fill(1);
  const aad = Uint8Array.of(1, 2, 3);
  const sealed = await jsCipher.seal(key, iv, aad, Uint8Array.of(9, 8, 7, 6));
  assert.equal(sealed.length, 4 + 16);
  for (let at = 0; at < sealed.length; at++) {
    const damaged = sealed.slice();
    damaged[at] ^= 0x80;
    await assert.rejects(jsCipher.open(key, iv, aad, damaged), `byte ${at}`);
  }
  await assert.rejects(jsCipher.open(key, iv, Uint8Array.of(1, 2, 4), sealed), 'another header');
  await assert.rejects(jsCipher.open(key, iv, aad, sealed.subarray(0, 15)), 'shorter than a tag');
  assert.deepEqual(await jsCipher.open(key, iv, aad, sealed), Uint8Array.of(9, 8, 7, 6));
});

test('the fallback reads a key\'s bytes at the call: wiping them after leaves the key whole', async () => {
  const raw = new Uint8Array(16).fill(5);
  const key = await jsCipher.aesKey(raw);
  const iv = new Uint8Array(12);
  const sealed = await jsCipher.seal(key, iv, new Uint8Array(0), Uint8Array.of(1));
  raw.fill(0);
  assert.deepEqual(await jsCipher.open(key, iv, new Uint8Array(0), sealed), Uint8Array.of(1));
});

// The same tests as with WebCrypto, in this process, on the fallback.
await import('./vectors.test.js');
await import('./hostile.test.js');
