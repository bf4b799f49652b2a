// The forms the format refuses, as an attacker or an accident makes them:
// every byte of a stream flipped, every cut, records dropped, swapped or
// repeated, headers out of range, damaged file lists, malformed keys and
// links, wrong slot words, and exchanges with a wrong word, another
// server, or tampered messages. Also what must hold across chunking and
// resuming, since the pages feed the streams whatever the network gives.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { readVectors, utf8 } from './support.js';
import * as e2e from '../e2e.js';
import { cipher } from '../records.js';

const vectors = readVectors();
const v = (name) => vectors.get(name);
const STREAM_VECTORS = ['stream-three-records', 'stream-full-last-record', 'stream-empty'];

async function refusedWith(promise, code, what) {
  await assert.rejects(promise, (error) => {
    assert.ok(error instanceof e2e.E2eError, `${what}: ${error}`);
    assert.equal(error.code, code, `${what}: ${error.message}`);
    return true;
  }, what);
}

function refusedSync(action, code, what) {
  assert.throws(action, (error) => error instanceof e2e.E2eError && error.code === code, what);
}

// The plaintext a decrypting stream hands on before it errors: none of it
// may come from a record that did not verify.
async function released(ts, part, ciphertext, chunkSize, options = {}) {
  const out = [];
  const readable = new ReadableStream({
    start(controller) {
      for (let at = 0; at < ciphertext.length; at += chunkSize) controller.enqueue(ciphertext.slice(at, at + chunkSize));
      controller.close();
    },
  }).pipeThrough(e2e.createDecryptStream(ts, part, options));
  const reader = readable.getReader();
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) return { bytes: e2e.concatBytes(...out), error: null };
      out.push(value);
    }
  } catch (error) {
    return { bytes: e2e.concatBytes(...out), error };
  }
}

test('a stream with any byte flipped is refused, and releases no byte of a record that did not verify', async () => {
  for (const name of STREAM_VECTORS) {
    const s = v(name);
    const rs = s.int('rs');
    const stream = s.hex('stream');
    const part = e2e.partFile(s.int('index'));
    for (let at = 0; at < stream.length; at++) {
      for (const chunkSize of [1, 7, stream.length]) {
        const damaged = stream.slice();
        damaged[at] ^= 0x10;
        const { bytes, error } = await released(s.hex('ts'), part, damaged, chunkSize);
        assert.ok(error instanceof e2e.E2eError, `${name} byte ${at}`);
        // Records before the damaged one may have verified; nothing after.
        const goodRecords = at < e2e.HEADER_SIZE ? 0 : Math.floor((at - e2e.HEADER_SIZE) / rs);
        assert.ok(bytes.length <= goodRecords * (rs - 17), `${name} byte ${at}: ${bytes.length} bytes released`);
        assert.deepEqual(bytes, s.hex('plaintext').subarray(0, bytes.length), `${name} byte ${at}`);
      }
    }
  }
});

test('a stream cut anywhere, or longer than its last record, is refused', async () => {
  for (const name of STREAM_VECTORS) {
    const s = v(name);
    const stream = s.hex('stream');
    const part = e2e.partFile(s.int('index'));
    for (let cut = 0; cut < stream.length; cut++) {
      const code = cut === 0 || cut < e2e.HEADER_SIZE || (cut - e2e.HEADER_SIZE) % s.int('rs') < 17 ||
        (cut - e2e.HEADER_SIZE) % s.int('rs') === 0 ? 'TruncatedStream' : 'DamagedStream';
      await refusedWith(e2e.decryptBytes(s.hex('ts'), part, stream.subarray(0, cut)), code, `${name} cut at ${cut}`);
    }
    for (const extra of [Uint8Array.of(0), stream.subarray(e2e.HEADER_SIZE)]) {
      await refusedWith(e2e.decryptBytes(s.hex('ts'), part, e2e.concatBytes(stream, extra)), 'DamagedStream',
        `${name} with ${extra.length} bytes more`);
    }
  }
});

test('records dropped, swapped or repeated, another position, another secret or salt are refused', async () => {
  const s = v('stream-three-records');
  const ts = s.hex('ts');
  const stream = s.hex('stream');
  const rs = s.int('rs');
  const header = stream.subarray(0, e2e.HEADER_SIZE);
  const record = (n) => stream.subarray(e2e.HEADER_SIZE + n * rs, Math.min(e2e.HEADER_SIZE + (n + 1) * rs, stream.length));
  const part = e2e.partFile(0);
  const otherTs = ts.slice();
  otherTs[0] ^= 1;
  const cases = [
    ['the middle record dropped', ts, part, e2e.concatBytes(header, record(0), record(2)), {}],
    ['the last record dropped', ts, part, e2e.concatBytes(header, record(0), record(1)), {}, 'TruncatedStream'],
    ['two records swapped', ts, part, e2e.concatBytes(header, record(1), record(0), record(2)), {}],
    ['a record repeated', ts, part, e2e.concatBytes(header, record(0), record(0), record(1), record(2)), {}],
    ['another file position', ts, e2e.partFile(1), stream, {}],
    ['the file list\'s label', ts, e2e.PART_FILE_LIST, stream, {}],
    ['another transfer secret', otherTs, part, stream, {}],
    ['a salt other than the list names', ts, part, stream, { expectedSalt: new Uint8Array(16) }],
    ['longer than the list says', ts, part, stream, { expectedSize: 39 }],
    ['shorter than the list says', ts, part, stream, { expectedSize: 41 }],
  ];
  for (const [what, secret, p, bytes, options, code = 'DamagedStream'] of cases) {
    await refusedWith(e2e.decryptBytes(secret, p, bytes, options), code, what);
  }
});

test('headers out of range are refused before anything is read', async () => {
  const s = v('stream-three-records');
  const stream = s.hex('stream');
  for (const [what, rs, idlen] of [['a record size of 17', 17, 0], ['a record size over 1 MiB', 1048594, 0],
    ['a record size of 2^32-1', 0xffffffff, 0], ['a key identifier', 33, 1]]) {
    const changed = stream.slice();
    new DataView(changed.buffer).setUint32(16, rs);
    changed[20] = idlen;
    await refusedWith(e2e.decryptBytes(s.hex('ts'), e2e.partFile(0), changed), 'DamagedStream', what);
  }
  for (const [rs, ok] of [[17, false], [18, true], [1048593, true], [1048594, false]]) {
    const header = e2e.concatBytes(new Uint8Array(16), Uint8Array.of(rs >>> 24, (rs >>> 16) & 255, (rs >>> 8) & 255, rs & 255, 0));
    assert.equal(e2e.decodeHeader(header) !== null, ok, `rs ${rs}`);
  }
});

test('streams round-trip at every size around record boundaries, in any chunking, and resume at any record', async () => {
  const ts = v('stream-three-records').hex('ts');
  const rs = 33;
  const d = rs - 17;
  for (const size of [0, 1, d - 1, d, d + 1, 2 * d, 2 * d + 1, 5 * d + 3]) {
    const plaintext = Uint8Array.from({ length: size }, (_, i) => (i * 7 + 3) & 255);
    const part = e2e.partFile(5);
    const stream = await e2e.encryptBytes(ts, part, plaintext, { recordSize: rs });
    assert.equal(stream.length, e2e.ciphertextSize(size, rs), `size ${size}`);
    assert.equal(e2e.plaintextSize(stream.length, rs), size, `size ${size}`);
    for (const chunkSize of [1, 5, rs, rs + 1, stream.length + 1]) {
      const { bytes, error } = await released(ts, part, stream, chunkSize, { expectedSize: size });
      assert.equal(error, null, `size ${size} chunk ${chunkSize}`);
      assert.deepEqual(bytes, plaintext, `size ${size} chunk ${chunkSize}`);
    }
    const header = stream.subarray(0, e2e.HEADER_SIZE);
    const records = Math.max(1, Math.ceil(size / d));
    for (let k = 1; k < records; k++) {
      // A receiver holding k records asks for the rest of the ciphertext.
      const rest = stream.subarray(e2e.recordOffset(k, rs));
      const { bytes, error } = await released(ts, part, rest, 4, { resume: { header, record: k }, expectedSize: size });
      assert.equal(error, null, `size ${size} resumed at ${k}`);
      assert.deepEqual(bytes, plaintext.subarray(k * d), `size ${size} resumed at ${k}`);
      // A sender resuming at record k with the salt it chose gives the same bytes.
      const again = await e2e.encryptBytes(ts, part, plaintext.subarray(k * d),
        { recordSize: rs, salt: header.subarray(0, 16), resume: k });
      assert.deepEqual(again, rest, `size ${size} upload resumed at ${k}`);
      // Resumed at the wrong record, nothing verifies.
      const wrong = await released(ts, part, rest, 4, { resume: { header, record: k - 1 } });
      assert.ok(wrong.error instanceof e2e.E2eError && wrong.bytes.length === 0, `size ${size} resumed at ${k - 1}`);
    }
  }
});

test('a stream reads whole however its bytes are cut into chunks', async () => {
  const ts = v('stream-three-records').hex('ts');
  const rs = 33;
  const plaintext = Uint8Array.from({ length: 4 * (rs - 17) + 5 }, (_, i) => i);
  const part = e2e.partFile(2);
  const stream = await e2e.encryptBytes(ts, part, plaintext, { recordSize: rs });
  // Every chunk size up to two records and a bit puts record boundaries at
  // every place inside a chunk.
  for (let chunkSize = 1; chunkSize <= 2 * rs + 2; chunkSize++) {
    const { bytes, error } = await released(ts, part, stream, chunkSize);
    assert.equal(error, null, `chunks of ${chunkSize}`);
    assert.deepEqual(bytes, plaintext, `chunks of ${chunkSize}`);
  }
});

test('sizes no stream can have', () => {
  for (const [size, rs, plaintext] of [[20, 33, null], [37, 33, null], [38, 33, 0], [54, 33, 16], [55, 33, null],
    [70, 33, null], [71, 33, 16], [72, 33, 17]]) {
    assert.equal(e2e.plaintextSize(size, rs), plaintext, `${size} bytes`);
  }
});

test('file lists that authenticate but are not valid are refused, sealing included', async () => {
  const ts = v('file-list').hex('ts');
  const salt = 'oKGio6SlpqeoqaqrrK2urw';
  const entry = (fields) => JSON.stringify({ path: 'a.txt', size: 1, modified: 0, salt, ...fields });
  const cases = [
    ['not JSON', '{"v":1,'],
    ['not an object', '[1]'],
    ['version 2', '{"v":2,"files":[]}'],
    ['version true', '{"v":true,"files":[]}'],
    ['no files', '{"v":1}'],
    ['a file not an object', '{"v":1,"files":[1]}'],
    ...[['an empty path', ''], ['an absolute path', '/etc/passwd'], ['an empty component', 'a//b'],
      ['a trailing slash', 'a/'], ['a dot', 'a/./b'], ['a parent', '../b'], ['a parent inside', 'a/../../b'],
      ['a NUL', 'a\u0000b'], ['a line feed', 'a\nb'], ['a DEL', 'a\u007fb'], ['a backslash', 'a\\..\\b']]
      .map(([what, path]) => [what, `{"v":1,"files":[${entry({ path })}]}`]),
    ['a path not a string', `{"v":1,"files":[${entry({ path: 5 })}]}`],
    ['a negative size', `{"v":1,"files":[${entry({ size: -1 })}]}`],
    ['a fractional size', `{"v":1,"files":[${entry({ size: 1.5 })}]}`],
    ['a size as text', `{"v":1,"files":[${entry({ size: '1' })}]}`],
    ['no time', `{"v":1,"files":[${JSON.stringify({ path: 'a', salt })}]}`],
    ['a short salt', `{"v":1,"files":[${entry({ salt: 'oKGio6SlpqeoqaqrrK2u' })}]}`],
    ['a padded salt', `{"v":1,"files":[${entry({ salt: salt + '==' })}]}`],
    ['two files with one path', `{"v":1,"files":[${entry({})},${entry({})}]}`],
  ];
  for (const [what, json] of cases) {
    const padded = new Uint8Array(1024).fill(0x20);
    padded.set(utf8(json));
    const sealed = await e2e.encryptBytes(ts, e2e.PART_FILE_LIST, padded);
    await refusedWith(e2e.openFileList(ts, sealed), 'DamagedFileList', what);
  }
  const file = { path: 'a', modified: 0, salt: new Uint8Array(16) };
  for (const [what, files] of [['an unsafe path', [{ ...file, path: '../a' }]], ['a path twice', [file, file]]]) {
    refusedSync(() => e2e.fileListPlaintext(files), 'DamagedFileList', what);
  }
  // A list sealed under another label is a file, not a list.
  const list = v('file-list');
  await refusedWith(e2e.decryptBytes(ts, e2e.partFile(0), list.hex('sealed')), 'DamagedStream', 'the list as file 0');
});

test('a file list over 16 MiB is refused as it streams', async () => {
  const ts = v('file-list').hex('ts');
  const big = new Uint8Array(e2e.MAX_FILE_LIST_SIZE + 1).fill(0x20);
  big.set(utf8('{"v":1,"files":[]}'));
  const sealed = await e2e.encryptBytes(ts, e2e.PART_FILE_LIST, big);
  await refusedWith(e2e.openFileList(ts, sealed), 'DamagedStream', 'over 16 MiB');
});

test('typed keys that cannot be read are refused, naming what is wrong', () => {
  const cases = [
    ['', /6 digits/],
    ['plum orbit', /6 digits/],
    ['96412 · plum orbit', /6 digits/],
    ['9641267 · plum orbit', /6 digits/],
    ['964 126 · plum', /1 words/],
    ['964 126 · plum orbit acorn', /3 words/],
    ['964 126 · plum orbit acorn zebra salt maple acorn', /7 words/],
    ['964 126 · plum orbitt', /"orbitt" is not one of the words/],
    ['964 126 · plum 123', /"123" is not one of the words/],
    ['964 126 · plum orbit 5', /"5" is not one of the words/],
    ['964 126 · plüm orbit', /"pl\?m" is not one of the words/],
    ['964 126 · PLUM_orbit', /"plum_orbit" is not one of the words/],
    ['964 126 · plum\forbit', /"plum\?orbit" is not one of the words/],
    ['964 126 · plum\u00a0orbit', /"plum\?orbit" is not one of the words/],
  ];
  for (const [typed, message] of cases) {
    assert.throws(() => e2e.parseTypedKey(typed), (error) =>
      error.code === 'MalformedKey' && message.test(error.message), typed);
  }
  for (const [typed, words] of [['964126 plum orbit', 'bcac'], ['\t964\n126,plum.orbit ', 'bcac'],
    ['964-126 · Plum · ORBIT', 'bcac']]) {
    assert.deepEqual(Buffer.from(e2e.parseTypedKey(typed).secretPart).toString('hex'), words, typed);
  }
});

test('links whose secret part is damaged or missing are refused', () => {
  const good = v('link').text('link');
  const [base, fragment] = good.split('#');
  const cases = [
    ['no fragment', base, 'DamagedLinkSecret'],
    ['an empty fragment', base + '#', 'DamagedLinkSecret'],
    ['one character short', `${base}#${fragment.slice(0, 21)}`, 'DamagedLinkSecret'],
    ['one character more', `${base}#${fragment}A`, 'DamagedLinkSecret'],
    ['padding', `${base}#${fragment}==`, 'DamagedLinkSecret'],
    ['standard Base64', `${base}#${fragment.slice(0, 20)}+/`, 'DamagedLinkSecret'],
    ['non-zero unused bits', `${base}#${fragment.slice(0, 21)}x`, 'DamagedLinkSecret'],
    ['white space', `${base}#${fragment.slice(0, 21)} `, 'DamagedLinkSecret'],
    ['no digits in the path', `https://files.example.org/r/#${fragment}`, 'MalformedKey'],
    ['5 digits', `https://files.example.org/r/96412#${fragment}`, 'MalformedKey'],
    ['not a link', `964126#${fragment}`, 'MalformedKey'],
  ];
  for (const [what, link, code] of cases) refusedSync(() => e2e.parseLink(link), code, what);
  // A link whose secret was changed reads, but gives another transfer
  // secret: the first stream refuses it (the stream tests above).
  assert.notDeepEqual(e2e.parseLink(`${base}#B${fragment.slice(1)}`).linkSecret, v('link').hex('link_secret'));
});

test('origins: the default port dropped, any other kept, only http and https', () => {
  for (const [url, origin] of [['http://Files.Example.org:80/r/1', 'http://files.example.org'],
    ['https://files.example.org:8443', 'https://files.example.org:8443'],
    ['http://files.example.org:443', 'http://files.example.org:443'],
    ['https://user:pass@files.example.org/r/964126?x=1#secret', 'https://files.example.org'],
    ['http://127.0.0.1:8080/', 'http://127.0.0.1:8080']]) {
    assert.equal(e2e.canonicalOrigin(url), origin, url);
  }
  for (const url of ['ftp://files.example.org', 'file:///etc/passwd', 'files.example.org', 'https://', '']) {
    refusedSync(() => e2e.canonicalOrigin(url), 'NotAServerAddress', url);
  }
});

test('b64u refuses every text that is not exactly some bytes\' encoding', () => {
  for (const text of ['A', 'AB==', 'AB=', 'A+', 'A/', 'AB ', 'AF', 'AAB', 'ÀA']) {
    assert.equal(e2e.b64uDecode(text), null, text);
  }
  for (let n = 0; n < 20; n++) {
    const bytes = Uint8Array.from({ length: n }, (_, i) => 255 - i * 13);
    assert.deepEqual(e2e.b64uDecode(e2e.b64uEncode(bytes)), bytes, `${n} bytes`);
  }
});

test('a typed parked key\'s slot refuses a wrong word, other digits, another server and damage', async () => {
  const a = v('argon2id-slot');
  const origin = a.text('origin');
  const digits = a.text('looked_up');
  const key = a.hex('slot_key');
  const slot = a.hex('slot');
  const wrongKey = key.slice();
  wrongKey[0] ^= 1;
  const flipped = slot.slice();
  flipped[20] ^= 1;
  const cases = [
    ['another key (a wrong word)', wrongKey, slot, origin, digits],
    ['other digits', key, slot, origin, '964127'],
    ['another server', key, slot, 'https://files.example.com', digits],
    ['a flipped byte', key, flipped, origin, digits],
    ['a short slot', key, slot.subarray(0, 43), origin, digits],
  ];
  for (const [what, k, s, o, d] of cases) await refusedWith(e2e.openSlot(k, s, o, d), 'WrongWords', what);
  // One wrong word changes the Argon2id key itself.
  const words = a.hex('words');
  words[5] ^= 1;
  assert.notDeepEqual(await e2e.slotKey(words, origin, digits), key);
});

async function exchange(senderWords, receiverWords, senderChannel, receiverChannel, tamper = {}) {
  const sender = await e2e.CpaceSender.start(senderWords, senderChannel);
  let first = sender.firstMessage;
  if (tamper.first) first = tamper.first(first);
  const result = { sender: null, receiver: null };
  let receiver;
  try {
    receiver = await e2e.CpaceReceiver.answer(receiverWords, receiverChannel, first);
  } catch (error) {
    result.receiver = error;
    return result;
  }
  let second = receiver.secondMessage;
  if (tamper.second) second = tamper.second(second);
  let third;
  try {
    third = await sender.receive(second);
  } catch (error) {
    result.sender = error;
    third = '{"cpace":1}';
  }
  if (tamper.third) third = tamper.third(third);
  try {
    await receiver.confirm(third);
  } catch (error) {
    result.receiver = error;
  }
  result.secrets = [sender.transferSecret, receiver.transferSecret];
  return result;
}

const rewrite = (name, change) => (text) => {
  const message = JSON.parse(text);
  message[name] = change(message[name]);
  return JSON.stringify(message);
};

const flipB64u = (text) => e2e.b64uEncode(e2e.b64uDecode(text).map((b, i) => (i === 3 ? b ^ 1 : b)));

test('exchanges with a wrong word, another server or digits, or a changed message end in a mismatch on both sides', async () => {
  const right = Uint8Array.of(0xbc, 0xac);
  const wrong = Uint8Array.of(0xbc, 0xad);
  const channel = { origin: 'https://files.example.org', lookedUp: '964126' };
  const ok = await exchange(right, right, channel, channel);
  assert.equal(ok.sender, null);
  assert.equal(ok.receiver, null);
  assert.deepEqual(ok.secrets[0], ok.secrets[1]);
  const identity = e2e.b64uEncode(new Uint8Array(32));
  const notAPoint = e2e.b64uEncode(new Uint8Array(32).fill(0xff));
  const cases = [
    // [what, sender's words, receiver's words, receiver's channel, what changes the messages]
    ['a wrong word', right, wrong, channel, {}],
    ['another server', right, right, { ...channel, origin: 'https://files.example.com' }, {}],
    ['other digits', right, right, { ...channel, lookedUp: '964127' }, {}],
    ['a changed session id', right, right, channel, { first: rewrite('sid', flipB64u) }],
    ['a changed first share', right, right, channel, { first: rewrite('Ya', flipB64u) }],
    ['the identity as first share', right, right, channel, { first: rewrite('Ya', () => identity) }],
    ['a first share that is no point', right, right, channel, { first: rewrite('Ya', () => notAPoint) }],
    ['version 2', right, right, channel, { first: rewrite('cpace', () => 2) }],
    ['a missing member', right, right, channel, { first: rewrite('sid', () => undefined) }],
    ['not JSON', right, right, channel, { first: () => 'cpace' }],
    ['a changed second share', right, right, channel, { second: rewrite('Yb', flipB64u) }],
    ['the identity as second share', right, right, channel, { second: rewrite('Yb', () => identity) }],
    ['a changed receiver tag', right, right, channel, { second: rewrite('Tb', flipB64u) }],
    ['a short receiver tag', right, right, channel, { second: rewrite('Tb', (t) => t.slice(0, 80)) }],
    ['a changed sender tag', right, right, channel, { third: rewrite('Ta', flipB64u) }],
    ['the receiver\'s tag sent back', right, right, channel, { third: () => '{"cpace":1,"Ta":"' + 'A'.repeat(86) + '"}' }],
  ];
  for (const [what, senderWords, receiverWords, receiverChannel, tamper] of cases) {
    const result = await exchange(senderWords, receiverWords, channel, receiverChannel, tamper);
    assert.ok(result.receiver instanceof e2e.E2eError, `${what}: the receiver accepted`);
    assert.equal(result.receiver.code, 'KeyMismatch', what);
    assert.equal(result.receiver.message, e2e.KEY_MISMATCH_TEXT, what);
    // Neither side has a transfer secret it could encrypt or write with.
    assert.equal(result.secrets?.[1] ?? null, null, what);
    if (result.sender) assert.equal(result.sender.code, 'KeyMismatch', what);
  }
});

test('the identity as a share is refused: with it, someone without the words could confirm', async () => {
  const right = Uint8Array.of(0xbc, 0xac);
  const channel = { origin: 'https://files.example.org', lookedUp: '964126' };
  const identity = new Uint8Array(32);
  refusedSync(() => e2e.sharedPoint(v('cpace').hex('yb'), identity), 'KeyMismatch', 'the identity');
  const sid = new Uint8Array(16).fill(9);
  const first = JSON.stringify({ cpace: 1, sid: e2e.b64uEncode(sid), Ya: e2e.b64uEncode(identity) });
  await refusedWith(e2e.CpaceReceiver.answer(right, channel, first), 'KeyMismatch', 'the identity as the sender\'s share');
  const sender = await e2e.CpaceSender.start(right, channel);
  const second = JSON.stringify({ cpace: 1, Yb: e2e.b64uEncode(identity), Tb: e2e.b64uEncode(new Uint8Array(64)) });
  await refusedWith(sender.receive(second), 'KeyMismatch', 'the identity as the receiver\'s share');
});

test('an exchange takes one answer: a failed one is never retried with the same words', async () => {
  const right = Uint8Array.of(0xbc, 0xac);
  const channel = { origin: 'https://files.example.org', lookedUp: '964126' };
  const sender = await e2e.CpaceSender.start(right, channel);
  const wrongReceiver = await e2e.CpaceReceiver.answer(Uint8Array.of(1, 2), channel, sender.firstMessage);
  const rightReceiver = await e2e.CpaceReceiver.answer(right, channel, sender.firstMessage);
  await refusedWith(sender.receive(wrongReceiver.secondMessage), 'KeyMismatch', 'the wrong answer');
  await refusedWith(sender.receive(rightReceiver.secondMessage), 'KeyMismatch', 'the right answer after it');
  assert.equal(sender.transferSecret, null);
  await refusedWith(rightReceiver.confirm('{"cpace":1}'), 'KeyMismatch', 'a missing tag');
  await refusedWith(rightReceiver.confirm('{"cpace":1}'), 'KeyMismatch', 'a second confirmation');
});

// A record sealed by hand with the stream's own key and nonce, so that its
// tag verifies and only the format's rules can refuse it (by the cipher the
// stream uses: WebCrypto, or the fallback in js-cipher.test.js).
async function sealRecord(ts, part, header, n, plaintext) {
  const { key, nonce } = await e2e.streamKey(ts, part, header.subarray(0, 16));
  for (let i = 11, v = n; v > 0; i--, v = Math.floor(v / 256)) nonce[i] ^= v % 256;
  return cipher().seal(await cipher().aesKey(key), nonce, header, plaintext);
}

test('records that verify but break the format\'s rules are refused', async () => {
  const ts = v('stream-three-records').hex('ts');
  const part = e2e.partFile(0);
  const rs = 33;
  const header = e2e.concatBytes(new Uint8Array(16).fill(7), Uint8Array.of(0, 0, 0, rs, 0));
  const full = (delimiter) => e2e.concatBytes(new Uint8Array(16).fill(0x61), Uint8Array.of(delimiter));
  const short = (delimiter) => Uint8Array.of(0x61, 0x62, delimiter);
  const cases = [
    // [what, the records' plaintexts (delimiter included), the error's code,
    //  the most content handed on before the refusal]
    ['a short record that says more follows', [short(1)], 'DamagedStream', 0],
    ['a short record that says more follows, then a last one', [short(1), short(2)], 'DamagedStream', 0],
    ['a record padded with a zero', [full(0)], 'DamagedStream', 0],
    ['an unknown delimiter', [full(3)], 'DamagedStream', 0],
    ['a record too short for a delimiter', [new Uint8Array(0)], 'TruncatedStream', 0],
    ['a full record, then one too short for a delimiter', [full(1), new Uint8Array(0)], 'TruncatedStream', 16],
    ['a full last record, then another', [full(2), short(2)], 'DamagedStream', 16],
    ['a short last record, then another', [short(2), short(2)], 'DamagedStream', 2],
    ['only records that say more follows', [full(1), full(1)], 'TruncatedStream', 32],
  ];
  for (const [what, plaintexts, code, most] of cases) {
    const records = [];
    for (const [n, plaintext] of plaintexts.entries()) records.push(await sealRecord(ts, part, header, n, plaintext));
    const stream = e2e.concatBytes(header, ...records);
    for (const chunkSize of [1, stream.length]) {
      const { bytes, error } = await released(ts, part, stream, chunkSize);
      assert.equal(error?.code, code, `${what}, chunks of ${chunkSize}`);
      assert.ok(bytes.length <= most, `${what}: ${bytes.length} bytes handed on`);
    }
  }
  // The same hand-made records in their right form are read: the helper is sound.
  const right = [await sealRecord(ts, part, header, 0, full(1)), await sealRecord(ts, part, header, 1, short(2))];
  assert.deepEqual(await e2e.decryptBytes(ts, part, e2e.concatBytes(header, ...right)),
    e2e.concatBytes(new Uint8Array(16).fill(0x61), Uint8Array.of(0x61, 0x62)));
});
