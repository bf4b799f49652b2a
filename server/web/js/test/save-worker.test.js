// The save worker (save-worker.js) run in a context of its own with the
// events a browser gives it: it answers only ids a page handed it, each
// once, with the stream as a download under a header-safe name, and keeps
// a bounded number unclaimed.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const SOURCE = readFileSync(new URL('../save-worker.js', import.meta.url), 'utf8');

function worker() {
  const listeners = {};
  const self = { addEventListener: (name, listener) => { listeners[name] = listener; } };
  vm.runInNewContext(SOURCE, { self, ReadableStream, Response, URL, encodeURIComponent, String, Number, Map });
  return {
    hand(data) {
      const answers = [];
      listeners.message({ data, ports: [{ postMessage: (m) => answers.push(m) }] });
      // Plain objects of this realm, so that they compare as such.
      return JSON.parse(JSON.stringify(answers));
    },
    fetch(path) {
      let answer = null;
      listeners.fetch({ request: { url: 'http://127.0.0.1:8080' + path }, respondWith: (r) => { answer = r; } });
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
    const w = worker();
    assert.deepEqual(w.hand({ type: 'save', id: 'abc', name, size: 5, stream: streamOf('hello') }), [{ ready: 'abc' }]);
    const answer = w.fetch('/x/static/save/abc/' + encodeURIComponent(name));
    assert.equal(answer.status, 200);
    assert.equal(answer.headers.get('Content-Disposition'), disposition, name);
    assert.equal(answer.headers.get('Content-Length'), '5');
    assert.equal(answer.headers.get('Content-Type'), 'application/octet-stream');
    assert.equal(await answer.text(), 'hello');
    assert.equal(w.fetch('/x/static/save/abc/again').status, 404, 'an id is answered once');
  }
});

test('what no page handed is not answered with anything a page did not give', () => {
  const w = worker();
  assert.equal(w.fetch('/static/save/unknown/x').status, 404);
  assert.equal(w.fetch('/static/save/unknown/x').headers.get('Content-Disposition'), 'attachment');
  assert.equal(w.fetch('/static/ferrovane.js'), null, 'other requests go to the network');
  for (const data of [null, { type: 'save', id: 'x', stream: 'not a stream' }, { type: 'save', id: 7, stream: streamOf('') },
    { type: 'alive' }]) {
    assert.deepEqual(w.hand(data), []);
  }
  assert.equal(w.fetch('/static/save/x/y').status, 404);
});

test('streams handed and never asked for are bounded: the oldest is cancelled', async () => {
  const w = worker();
  let cancelled = 0;
  for (let i = 0; i < 17; i++) {
    const stream = new ReadableStream({ cancel() { cancelled++; } });
    w.hand({ type: 'save', id: 'id' + i, name: 'n', stream });
  }
  await new Promise((resolve) => setImmediate(resolve));
  assert.equal(cancelled, 1);
  assert.equal(w.fetch('/static/save/id0/n').status, 404);
  assert.equal(w.fetch('/static/save/id16/n').status, 200);
});
