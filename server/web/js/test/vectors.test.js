// Every vector of docs/e2e.md the browser's side has a use for, computed
// by e2e.js and compared with the page. (The sealed push is opened by
// devices only; no page receives one.)

import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import { WORDS_PATH, readVectors, utf8 } from './support.js';
import * as e2e from '../e2e.js';

const vectors = readVectors();
const v = (name) => vectors.get(name);

test('the word list is the file e2e/words.txt, whose hash the page states', () => {
  const file = readFileSync(WORDS_PATH);
  assert.deepEqual(new Uint8Array(createHash('sha256').update(file).digest()), v('word-list').hex('sha256'));
  assert.equal(file.toString('utf8'), e2e.WORDS.map((w) => w + '\n').join(''));
});

test('origins', () => {
  assert.equal(e2e.canonicalOrigin(v('origin').text('url')), v('origin').text('origin'));
  assert.equal(e2e.canonicalOrigin(v('origin').text('url2')), v('origin').text('origin2'));
});

test('typed keys are read and shown', () => {
  for (const [name, kind] of [['typed-key-device', 'device'], ['typed-key-parked', 'parked']]) {
    const key = e2e.parseTypedKey(v(name).text('typed'));
    assert.equal(key.lookedUp, v(name).text('looked_up'), name);
    assert.deepEqual(key.secretPart, v(name).hex('secret_part'), name);
    assert.equal(key.kind, kind, name);
    assert.equal(e2e.formatTypedKey(key.lookedUp, key.secretPart), v(name).text('shown'), name);
  }
});

test('a link is read and written, and gives its transfer secret', async () => {
  const link = v('link');
  const read = e2e.parseLink(link.text('link'));
  assert.equal(read.lookedUp, link.text('looked_up'));
  assert.deepEqual(read.linkSecret, link.hex('link_secret'));
  assert.equal(e2e.formatLink(link.text('origin'), link.text('looked_up'), link.hex('link_secret')), link.text('link'));
  assert.deepEqual(await e2e.transferSecretFromLink(link.hex('link_secret')), link.hex('ts'));
});

test('the transfer secret of an exchange', async () => {
  const p = v('pake-secret');
  assert.deepEqual(await e2e.transferSecretFromPake(p.hex('sid'), p.hex('isk')), p.hex('ts'));
});

test('stream keys', async () => {
  for (const [name, part] of [['stream-key-list', e2e.PART_FILE_LIST], ['stream-key-file-1', e2e.partFile(1)]]) {
    assert.deepEqual(part, v(name).hex('part'), name);
    const key = await e2e.streamKey(v(name).hex('ts'), part, v(name).hex('salt'));
    assert.deepEqual(key.key, v(name).hex('key'), name);
    assert.deepEqual(key.nonce, v(name).hex('nonce'), name);
  }
});

const STREAM_VECTORS = ['stream-three-records', 'stream-full-last-record', 'stream-empty'];

test('record streams decrypt and encrypt to the page\'s bytes', async () => {
  for (const name of STREAM_VECTORS) {
    const s = v(name);
    const part = e2e.partFile(s.int('index'));
    const stream = s.hex('stream');
    assert.deepEqual(await e2e.decryptBytes(s.hex('ts'), part, stream, { expectedSalt: s.hex('salt') }),
      s.hex('plaintext'), name);
    assert.deepEqual(await e2e.encryptBytes(s.hex('ts'), part, s.hex('plaintext'),
      { salt: s.hex('salt'), recordSize: s.int('rs') }), stream, name);
    assert.equal(e2e.ciphertextSize(s.hex('plaintext').length, s.int('rs')), stream.length, name);
    assert.equal(e2e.plaintextSize(stream.length, s.int('rs')), s.hex('plaintext').length, name);
  }
});

test('the file list opens and seals to the page\'s bytes', async () => {
  const l = v('file-list');
  const json = l.bytesOfText('json');
  const padded = new Uint8Array(l.int('padded_size')).fill(0x20);
  padded.set(json);
  const { files, plaintext } = await e2e.openFileList(l.hex('ts'), l.hex('sealed'));
  assert.deepEqual(plaintext, padded);
  assert.deepEqual(files.map((f) => [f.path, f.size, f.modified]),
    [['photos/beach.jpg', 40, 1700000000], ['notes.txt', undefined, 1700000100]]);
  assert.equal('size' in files[1], false);
  assert.deepEqual(e2e.fileListPlaintext(files), padded);
  assert.deepEqual(await e2e.sealFileList(l.hex('ts'), files, { salt: l.hex('salt') }), l.hex('sealed'));
});

test('the typed parked key\'s Argon2id key opens its slot', async () => {
  const a = v('argon2id-slot');
  assert.deepEqual(await e2e.slotArgon2idSalt(a.text('origin'), a.text('looked_up')), a.hex('salt'));
  const key = await e2e.slotKey(a.hex('words'), a.text('origin'), a.text('looked_up'));
  assert.deepEqual(key, a.hex('slot_key'));
  assert.deepEqual(await e2e.openSlot(key, a.hex('slot'), a.text('origin'), a.text('looked_up')), a.hex('link_secret'));
});

test('the exchange\'s steps reproduce the draft\'s ristretto255 vector', async () => {
  const d = v('cpace-draft');
  const prs = d.bytesOfText('prs');
  assert.deepEqual(e2e.generatorString(prs, d.hex('ci'), d.hex('sid')), d.hex('generator_string'));
  const g = await e2e.generator(prs, d.hex('ci'), d.hex('sid'));
  assert.deepEqual(g.toBytes(), d.hex('g'));
  const scalar = (bytes) => bytes.reduceRight((n, b) => (n << 8n) | BigInt(b), 0n);
  const ya = g.multiply(scalar(d.hex('ya'))).toBytes();
  const yb = g.multiply(scalar(d.hex('yb'))).toBytes();
  assert.deepEqual(ya, d.hex('Ya'));
  assert.deepEqual(yb, d.hex('Yb'));
  assert.deepEqual(e2e.sharedPoint(d.hex('ya'), yb), d.hex('K'));
  assert.deepEqual(e2e.sharedPoint(d.hex('yb'), ya), d.hex('K'));
  assert.deepEqual(await e2e.intermediateKey(d.hex('sid'), d.hex('K'), ya, utf8(d.text('ADa')), yb, utf8(d.text('ADb'))),
    d.hex('ISK'));
});

test('a whole exchange gives the page\'s messages and transfer secret on both sides', async () => {
  const c = v('cpace');
  const channel = { origin: c.text('origin'), lookedUp: c.text('looked_up') };
  assert.deepEqual(e2e.channelIdentifier(channel.origin, channel.lookedUp), c.hex('ci'));
  const sender = await e2e.CpaceSender.start(c.hex('prs'), channel, { sid: c.hex('sid'), y: c.hex('ya') });
  assert.equal(sender.firstMessage, c.text('message1'));
  const receiver = await e2e.CpaceReceiver.answer(c.hex('prs'), channel, c.text('message1'), { y: c.hex('yb') });
  assert.equal(receiver.secondMessage, c.text('message2'));
  assert.equal(sender.transferSecret, null);
  assert.equal(await sender.receive(c.text('message2')), c.text('message3'));
  assert.equal(receiver.transferSecret, null);
  await receiver.confirm(c.text('message3'));
  assert.deepEqual(sender.transferSecret, c.hex('ts'));
  assert.deepEqual(receiver.transferSecret, c.hex('ts'));
});
