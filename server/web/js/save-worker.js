// The service worker that saves what an encrypted key's page decrypts, as
// it is decrypted: the page hands it a stream under a random id, then
// opens "<base>static/save/<id>/<name>", and this worker answers that one
// request with the stream as a download. The browser writes the file to
// disk as the bytes come, so the tab never holds the whole file; a stream
// that errors (a record that does not verify) fails the download, and
// nothing is kept as if it were whole.
//
// Who may call: only pages of this origin reach this worker; an id is
// answered once and only with what a page handed over under it.

'use strict';

const waiting = new Map();
// Streams handed over but never asked for (a page closed meanwhile).
const MAX_WAITING = 16;

self.addEventListener('install', () => self.skipWaiting());
self.addEventListener('activate', (event) => event.waitUntil(self.clients.claim()));

self.addEventListener('message', (event) => {
  const data = event.data || {};
  // "alive": a page's ping while a save goes on, which keeps the worker up.
  if (data.type !== 'save') return;
  if (typeof data.id !== 'string' || !(data.stream instanceof ReadableStream)) return;
  if (waiting.size >= MAX_WAITING) {
    const [oldest] = waiting.keys();
    waiting.get(oldest).stream.cancel().catch(() => {});
    waiting.delete(oldest);
  }
  waiting.set(data.id, { stream: data.stream, name: String(data.name), size: data.size });
  if (event.ports[0]) event.ports[0].postMessage({ ready: data.id });
});

// The name as a header carries it: an ASCII fallback and the UTF-8 name.
function disposition(name) {
  const ascii = name.replace(/[^\x20-\x7e]|["\\]/g, '_');
  const encoded = encodeURIComponent(name).replace(/['()*]/g, (c) => '%' + c.charCodeAt(0).toString(16).toUpperCase());
  return `attachment; filename="${ascii}"; filename*=UTF-8''${encoded}`;
}

self.addEventListener('fetch', (event) => {
  const path = new URL(event.request.url).pathname;
  const at = path.indexOf('/static/save/');
  if (at < 0) return;
  const id = path.slice(at + '/static/save/'.length).split('/')[0];
  const saved = waiting.get(id);
  if (!saved) {
    event.respondWith(new Response('', { status: 404, headers: { 'Content-Disposition': 'attachment' } }));
    return;
  }
  waiting.delete(id);
  const headers = {
    'Content-Type': 'application/octet-stream',
    'Content-Disposition': disposition(saved.name),
    'Cache-Control': 'no-store',
    'X-Content-Type-Options': 'nosniff',
  };
  if (Number.isSafeInteger(saved.size)) headers['Content-Length'] = String(saved.size);
  event.respondWith(new Response(saved.stream, { headers }));
});
