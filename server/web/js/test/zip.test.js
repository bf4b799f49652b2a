// The page's ZIP (zip.js) read back by another reader, Python's zipfile
// (which inflates every entry's stored blocks, checks every CRC-32 and
// reads ZIP64 records), and its refusals.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { crc32, createZipStream } from '../zip.js';

function streamOf(chunks) {
  return new ReadableStream({
    start(controller) {
      for (const chunk of chunks) controller.enqueue(chunk);
      controller.close();
    },
  });
}

async function collect(stream) {
  const chunks = [];
  for (const reader = stream.getReader(); ;) {
    const { done, value } = await reader.read();
    if (done) break;
    chunks.push(value);
  }
  return Buffer.concat(chunks);
}

const READER = `
import hashlib, json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    assert z.testzip() is None
    print(json.dumps([[i.filename, i.file_size, i.date_time[0], hashlib.sha256(z.read(i)).hexdigest()] for i in z.infolist()]))
`;

function readBack(bytes) {
  const folder = mkdtempSync(join(tmpdir(), 'fv-zip-'));
  try {
    writeFileSync(join(folder, 'a.zip'), bytes);
    return JSON.parse(execFileSync('python3', ['-c', READER, join(folder, 'a.zip')], { encoding: 'utf8' }));
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
}

const sha = async (bytes) => Buffer.from(await crypto.subtle.digest('SHA-256', bytes)).toString('hex');

test('crc32 of known texts, whole and in pieces', () => {
  const text = new TextEncoder().encode('123456789');
  assert.equal(crc32(text), 0xcbf43926);
  assert.equal(crc32(text.subarray(4), crc32(text.subarray(0, 4))), 0xcbf43926);
  assert.equal(crc32(new Uint8Array(0)), 0);
});

test('archives read back whole by another reader, classic and ZIP64, folder paths and UTF-8 names kept', async () => {
  const big = Uint8Array.from({ length: 200_000 }, (_, i) => (i * 7919) & 0xff);
  const files = [
    { name: 'notes.txt', bytes: new TextEncoder().encode('Bring the charger.\n'), modified: 1700000000 },
    { name: 'photos/été/beach.jpg', bytes: big, modified: 1600000000 },
    { name: 'empty', bytes: new Uint8Array(0), modified: 0 },
    // Two DEFLATE blocks exactly full: the second is the last.
    { name: 'two blocks', bytes: big.subarray(0, 2 * 65535), modified: 1700000000 },
  ];
  for (const zip64 of [false, true]) {
    const entries = files.map((f) => ({
      name: f.name, size: f.bytes.length, modified: f.modified,
      // Pieces of uneven sizes, as a network hands them.
      open: () => streamOf([f.bytes.subarray(0, 7), f.bytes.subarray(7, 70001), f.bytes.subarray(70001)]
        .filter((c) => c.length > 0)),
    }));
    const zip = createZipStream(entries, { zip64 });
    const bytes = await collect(zip.stream);
    assert.equal(bytes.length, zip.size, `the size announced before the first byte (zip64 ${zip64})`);
    const read = readBack(bytes);
    assert.deepEqual(read.map((r) => r[0]), files.map((f) => f.name));
    for (const [i, f] of files.entries()) {
      assert.equal(read[i][1], f.bytes.length);
      assert.equal(read[i][3], await sha(f.bytes), f.name);
    }
    assert.equal(read[0][2], 2023, 'the time in the entry');
    assert.equal(read[2][2], 1980, 'a time before the fields begin is their first');
  }
});

test('an entry that brings other bytes than its size, or fails, fails the archive', async () => {
  const cases = [
    { what: 'short', chunks: [new Uint8Array(3)], size: 4, message: /shorter/ },
    { what: 'long', chunks: [new Uint8Array(5)], size: 4, message: /longer/ },
    {
      what: 'failing', size: 4, message: /does not verify/,
      stream: () => new ReadableStream({ pull(c) { c.error(new Error('record 0 does not verify')); } }),
    },
  ];
  for (const c of cases) {
    const zip = createZipStream([{ name: 'x', size: c.size, modified: 0, open: c.stream ?? (() => streamOf(c.chunks)) }]);
    await assert.rejects(collect(zip.stream), c.message, c.what);
  }
});
