// A benchmark, not a test: decrypting a record stream through the
// TransformStream of e2e.js, beside AES-GCM alone on the same records
// (WebCrypto's decrypt called on each record, no stream around it: one at
// a time, and four at a time as the stream does), in one process, runs
// interleaved, medians. The ciphertext is fed in
// 1 MiB chunks, as a download hands them on; the plaintext is counted and
// dropped, as a page hands it to its file.
//
//   node bench/decrypt.bench.js [MiB] [repetitions]     (256 MiB, 5 by default)

import { webcrypto } from 'node:crypto';
import { performance } from 'node:perf_hooks';

if (!globalThis.crypto) globalThis.crypto = webcrypto;
const e2e = await import('../e2e.js');

const MIB = 1024 * 1024;
const size = Number(process.argv[2] ?? 256) * MIB;
const repetitions = Number(process.argv[3] ?? 5);
const ts = crypto.getRandomValues(new Uint8Array(32));
const part = e2e.partFile(0);

function chunks(bytes) {
  let at = 0;
  return new ReadableStream({
    pull(controller) {
      if (at >= bytes.length) {
        controller.close();
        return;
      }
      controller.enqueue(bytes.subarray(at, at + MIB));
      at += MIB;
    },
  });
}

async function drain(readable) {
  let total = 0;
  const reader = readable.getReader();
  for (;;) {
    const { done, value } = await reader.read();
    if (done) return total;
    total += value.length;
  }
}

// The ciphertext, made by the encrypting stream (timed once).
const plaintext = new Uint8Array(size);
for (let at = 0; at < size; at += 65536) crypto.getRandomValues(plaintext.subarray(at, Math.min(at + 65536, size)));
const started = performance.now();
const ciphertext = new Uint8Array(e2e.ciphertextSize(size));
{
  let at = 0;
  const reader = chunks(plaintext).pipeThrough(e2e.createEncryptStream(ts, part).stream).getReader();
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    ciphertext.set(value, at);
    at += value.length;
  }
}
const encryptMs = performance.now() - started;

const header = ciphertext.subarray(0, e2e.HEADER_SIZE);
const { salt, recordSize } = e2e.decodeHeader(header);
const derived = await e2e.streamKey(ts, part, salt);
const key = await crypto.subtle.importKey('raw', derived.key, 'AES-GCM', false, ['decrypt']);

async function throughStream() {
  return drain(chunks(ciphertext).pipeThrough(e2e.createDecryptStream(ts, part)));
}

async function aesGcmAlone(inFlight) {
  let total = 0;
  const pending = [];
  for (let n = 0, at = e2e.HEADER_SIZE; at < ciphertext.length; n++, at += recordSize) {
    const iv = derived.nonce.slice();
    for (let i = 11, v = n; v > 0; i--, v = Math.floor(v / 256)) iv[i] ^= v % 256;
    const record = ciphertext.subarray(at, Math.min(at + recordSize, ciphertext.length));
    if (pending.length === inFlight) total += (await pending.shift()).byteLength - 1;
    pending.push(crypto.subtle.decrypt({ name: 'AES-GCM', iv, additionalData: header }, key, record));
  }
  for (const content of pending) total += (await content).byteLength - 1;
  return total;
}

async function measure(run) {
  const cpu = process.cpuUsage();
  const start = performance.now();
  const total = await run();
  const wall = performance.now() - start;
  const used = process.cpuUsage(cpu);
  if (total !== size) throw new Error(`decrypted ${total} bytes of ${size}`);
  return { wall, cpu: (used.user + used.system) / 1000 };
}

const runs = {
  stream: ['decrypt through the stream', throughStream],
  alone: ['AES-GCM alone, one record at a time', () => aesGcmAlone(1)],
  alone4: ['AES-GCM alone, four records at a time', () => aesGcmAlone(4)],
};
const results = { stream: [], alone: [], alone4: [] };
const names = Object.keys(runs);
for (let r = 0; r < repetitions; r++) {
  // Each repetition in another order, so that no run always follows the same one.
  const order = names.map((_, i) => names[(i + r) % names.length]);
  for (const which of order) results[which].push(await measure(runs[which][1]));
}

const median = (values) => values.slice().sort((a, b) => a - b)[Math.floor(values.length / 2)];
const rate = (ms) => (size / MIB / (ms / 1000)).toFixed(0);
console.log(`node ${process.version}, ${size / MIB} MiB, records of ${recordSize} bytes, medians of ${repetitions}`);
console.log(`encrypt through the stream (once): ${encryptMs.toFixed(0)} ms, ${rate(encryptMs)} MiB/s`);
for (const [which, [name]] of Object.entries(runs)) {
  const wall = median(results[which].map((m) => m.wall));
  const cpu = median(results[which].map((m) => m.cpu));
  console.log(`${name}: wall ${wall.toFixed(0)} ms (${rate(wall)} MiB/s), CPU ${cpu.toFixed(0)} ms` +
    `  [walls: ${results[which].map((m) => m.wall.toFixed(0)).join(' ')}]`);
}
const ratio = (peer, f) => (median(results.stream.map(f)) / median(results[peer].map(f))).toFixed(2);
for (const peer of ['alone', 'alone4']) {
  console.log(`stream / ${runs[peer][0]}: wall ${ratio(peer, (m) => m.wall)}x, CPU ${ratio(peer, (m) => m.cpu)}x`);
}
