// The save worker (save-worker.js) with the events a browser gives it: it
// answers only ids a page handed it, each once, with the stream as a
// download under a header-safe name, and keeps a bounded number unclaimed;
// handed a file's content key, it fetches only this origin's streams and
// answers the download with their plaintext, failing it on any record that
// does not verify, and wipes the nonce base when the download ends.

import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import './support.js';
import * as e2e from '../e2e.js';

const ORIGIN = 'http://127.0.0.1:8080';
const STREAM = ORIGIN + '/r/964126/stream/1';

// The worker's globals, as a browser gives them, for this file's tests;
// put back as they were afterwards.
const before = { self: Object.getOwnPropertyDescriptor(globalThis, 'self'), fetch: globalThis.fetch };
let listeners = null;
globalThis.self = {
  addEventListener: (name, listener) => { listeners[name] = listener; },
  location: new URL(ORIGIN + '/static/save-worker.js'),
};
// What the worker's fetches answer: address -> Response.
const answers = new Map();
const fetched = [];
globalThis.fetch = async (url) => {
  fetched.push(String(url));
  return answers.get(String(url))?.() ?? new Response('', { status: 404 });
};
after(() => {
  if (before.self) Object.defineProperty(globalThis, 'self', before.self);
  else delete globalThis.self;
  globalThis.fetch = before.fetch;
});

let instances = 0;

// A fresh worker (the module evaluated anew) and the calls a browser makes.
async function worker() {
  listeners = {};
  await import(`../save-worker.js?instance=${instances++}`);
  const mine = listeners;
  return {
    // Hands a message over; resolves to what came back on its port once
    // the worker is done with the message.
    async hand(data) {
      const said = [];
      const waits = [];
      const port = { postMessage: (m) => said.push(m), close: () => said.push('closed') };
      mine.message({ data, ports: [port], waitUntil: (p) => waits.push(p) });
      await Promise.all(waits);
      return said;
    },
    fetch(path) {
      let answer = null;
      mine.fetch({ request: { url: ORIGIN + path }, respondWith: (r) => { answer = r; } });
      return answer;
    },
  };
}

function streamOf(text) {
  return new ReadableStream({
    start(c) {
      c.enqueue(new TextEncoder().encode(text));
      c.close();
    },
  });
}

test('a handed stream is answered once, as a download named safely', async () => {
  const names = [
    ['notes.txt', 'attachment; filename="notes.txt"; filename*=UTF-8\'\'notes.txt'],
    ['a "b"\r\n; c\\d.txt', 'attachment; filename="a _b___; c_d.txt"; filename*=UTF-8\'\'a%20%22b%22%0D%0A%3B%20c%5Cd.txt'],
    ['été (1).jpg', 'attachment; filename="_t_ (1).jpg"; filename*=UTF-8\'\'%C3%A9t%C3%A9%20%281%29.jpg'],
  ];
  for (const [name, disposition] of names) {
    const w = await worker();
    assert.deepEqual(await w.hand({ type: 'save', id: 'abc', name, size: 5, stream: streamOf('hello') }), [{ ready: 'abc' }]);
    const answer = w.fetch('/x/static/save/abc/' + encodeURIComponent(name));
    assert.equal(answer.status, 200);
    assert.equal(answer.headers.get('Content-Disposition'), disposition, name);
    assert.equal(answer.headers.get('Content-Length'), '5');
    assert.equal(answer.headers.get('Content-Type'), 'application/octet-stream');
    assert.equal(await answer.text(), 'hello');
    assert.equal(w.fetch('/x/static/save/abc/again').status, 404, 'an id is answered once');
  }
});

test('what no page handed is not answered with anything a page did not give', async () => {
  const w = await worker();
  assert.equal(w.fetch('/static/save/unknown/x').status, 404);
  assert.equal(w.fetch('/static/save/unknown/x').headers.get('Content-Disposition'), 'attachment');
  assert.equal(w.fetch('/static/ferrovane.js'), null, 'other requests go to the network');
  for (const data of [null, { type: 'save', id: 'x', stream: 'not a stream' }, { type: 'save', id: 7, stream: streamOf('') },
    { type: 'alive' }]) {
    assert.deepEqual(await w.hand(data), []);
  }
  assert.equal(w.fetch('/static/save/x/y').status, 404);
});

test('streams handed and never asked for are bounded: the oldest is cancelled', async () => {
  const w = await worker();
  let cancelled = 0;
  for (let i = 0; i < 17; i++) {
    const stream = new ReadableStream({ cancel() { cancelled++; } });
    await w.hand({ type: 'save', id: 'id' + i, name: 'n', stream });
  }
  await new Promise((resolve) => setImmediate(resolve));
  assert.equal(cancelled, 1);
  assert.equal(w.fetch('/static/save/id0/n').status, 404);
  assert.equal(w.fetch('/static/save/id16/n').status, 200);
});

// ------------------------------------------------------------ decrypting

const ts = crypto.getRandomValues(new Uint8Array(32));
const part = e2e.partFile(0);
const salt = crypto.getRandomValues(new Uint8Array(16));
// Four records, the last one short.
const plain = new Uint8Array(3 * 65536 + 1000);
for (let at = 0; at < plain.length; at += 65536) crypto.getRandomValues(plain.subarray(at, at + 65536));
const sealed = await e2e.encryptBytes(ts, part, plain, { salt });

// A decrypt message for `url`, with a content key made for `keySalt`.
async function decryptMessage(url, keySalt = salt, size = plain.length) {
  const { key, nonce } = await e2e.contentKey(ts, part, keySalt);
  return { type: 'decrypt', id: 'f1', name: 'film.bin', size, url, key, nonce, salt: keySalt };
}

async function body(answer) {
  return new Uint8Array(await answer.arrayBuffer());
}

test('a file is fetched from its stream and answered decrypted; the nonce base is wiped at the end', async () => {
  answers.set(STREAM, () => new Response(sealed));
  const w = await worker();
  const message = await decryptMessage(STREAM);
  const said = await w.hand(message);
  assert.deepEqual(said, [{ accepted: 'f1' }, { ready: 'f1' }]);
  const answer = w.fetch('/static/save/f1/film.bin');
  assert.equal(answer.headers.get('Content-Length'), String(plain.length));
  assert.deepEqual(await body(answer), plain);
  assert.deepEqual(said.slice(2), [{ saved: plain.length }, 'closed']);
  assert.ok(message.nonce.every((b) => b === 0), 'the nonce base is wiped');
  assert.equal(w.fetch('/static/save/f1/film.bin').status, 404, 'an id is answered once');
});

test('a stream the format refuses fails the download and the page hears why', async () => {
  const flipped = sealed.slice();
  flipped[e2e.HEADER_SIZE + 65553 + 100] ^= 1;
  const cases = [
    ['a flipped byte', flipped, salt, 'DamagedStream'],
    ['cut at a record', sealed.subarray(0, e2e.HEADER_SIZE + 2 * 65553), salt, 'TruncatedStream'],
    ['cut in a record', sealed.subarray(0, sealed.length - 5), salt, 'DamagedStream'],
    ['another file (its salt)', sealed, crypto.getRandomValues(new Uint8Array(16)), 'DamagedStream'],
  ];
  for (const [what, bytes, keySalt, code] of cases) {
    answers.set(STREAM, () => new Response(bytes));
    const w = await worker();
    const message = await decryptMessage(STREAM, keySalt);
    const said = await w.hand(message);
    assert.deepEqual(said, [{ accepted: 'f1' }, { ready: 'f1' }], what);
    await assert.rejects(body(w.fetch('/static/save/f1/film.bin')), (error) => error.code === code, what);
    assert.equal(said[2].failed.code, code, what);
    assert.ok(said[2].failed.message.length > 0, what);
    assert.equal(said[3], 'closed', what);
    assert.ok(message.nonce.every((b) => b === 0), what);
  }
});

test('a refused stream is said to the page, and nothing is held for a download', async () => {
  for (const status of [503, 409, 410, 403]) {
    answers.set(STREAM, () => new Response('', { status }));
    const w = await worker();
    const message = await decryptMessage(STREAM);
    assert.deepEqual(await w.hand(message), [{ accepted: 'f1' }, { refused: status }]);
    assert.equal(w.fetch('/static/save/f1/film.bin').status, 404);
    assert.ok(message.nonce.every((b) => b === 0));
  }
});

test('only this origin\'s streams are fetched, with a key, a nonce base and a salt', async () => {
  const good = await decryptMessage(STREAM);
  const cases = [
    ['another origin', { ...good, url: 'http://127.0.0.2:8080/r/964126/stream/1' }],
    ['not a stream', { ...good, url: ORIGIN + '/api/v1/key/delete/964126' }],
    ['a stream and more', { ...good, url: STREAM + '/x' }],
    ['a key in bytes', { ...good, key: new Uint8Array(16) }],
    ['a short nonce', { ...good, nonce: new Uint8Array(11) }],
    ['no salt', { ...good, salt: undefined }],
  ];
  for (const [what, message] of cases) {
    const w = await worker();
    fetched.length = 0;
    const said = await w.hand(message);
    assert.equal(said.length, 1, what);
    assert.ok(said[0].failed, what);
    assert.deepEqual(fetched, [], what);
    assert.equal(w.fetch('/static/save/f1/film.bin').status, 404, what);
  }
});
