// The service worker that saves what an encrypted key's page downloads as
// it is decrypted, so that the browser writes the file to disk as the bytes
// come and the tab never holds the whole file. A page hands it one of two
// things under a random id, then opens "<base>static/save/<id>/<name>",
// which this worker answers, once, as a download:
//
// - "decrypt": the address of one file's stream and that file's content
//   key (a WebCrypto key that cannot be read out, its nonce base and the
//   salt it was made for). The worker fetches the stream and decrypts it
//   as it answers the download: the plaintext never crosses from the page
//   to the worker piece by piece, which cost more than the decryption.
//   It tells the page over the given port how the fetch was answered, the
//   bytes saved, and how the download ended.
// - "save": a stream the page made itself (a ZIP of decrypted files).
//
// A stream that errors (a record that does not verify, a stream cut short)
// fails the download, and nothing is kept as if it were whole.
//
// Who may call: only pages of this origin reach this worker; an id is
// answered once and only with what a page handed over under it; it fetches
// nothing but this origin's encrypted streams. A content key is held only
// until its download ends or is dropped unclaimed, and its nonce base is
// wiped then.

import { createDecryptStream } from './records.js';

const waiting = new Map();
// Downloads handed over but never asked for (a page closed meanwhile).
const MAX_WAITING = 16;
// The page hears of the bytes saved this often.
const PROGRESS_BYTES = 4 * 1024 * 1024;

self.addEventListener('install', () => self.skipWaiting());
self.addEventListener('activate', (event) => event.waitUntil(self.clients.claim()));

function hold(id, saved) {
  if (waiting.size >= MAX_WAITING) {
    const [oldest] = waiting.keys();
    waiting.get(oldest).stream.cancel().catch(() => {});
    waiting.delete(oldest);
  }
  waiting.set(id, saved);
}

// This origin's encrypted stream at `address`, or null.
function streamUrl(address) {
  let url;
  try {
    url = new URL(address, self.location.href);
  } catch {
    return null;
  }
  return url.origin === self.location.origin && /\/r\/[^/]+\/stream\/[0-9]+$/.test(url.pathname) ? url : null;
}

const isBytes = (value, length) => value instanceof Uint8Array && value.length === length;

// `source` passed on as it is read, the page told of its bytes and of how
// it ended; `end` runs once it has.
function reported(source, port, end) {
  const reader = source.getReader();
  let moved = 0;
  let told = 0;
  let over = false;
  const finish = (message) => {
    if (over) return;
    over = true;
    end();
    port.postMessage(message);
    port.close();
  };
  return new ReadableStream({
    async pull(controller) {
      let read;
      try {
        read = await reader.read();
      } catch (error) {
        controller.error(error);
        finish({ failed: { code: error && error.code, message: String((error && error.message) || error) } });
        return;
      }
      if (read.done) {
        controller.close();
        finish({ saved: moved });
        return;
      }
      moved += read.value.length;
      controller.enqueue(read.value);
      if (moved - told >= PROGRESS_BYTES) {
        told = moved;
        port.postMessage({ progress: moved });
      }
    },
    cancel(reason) {
      reader.cancel(reason).catch(() => {});
      finish({ failed: { message: 'the download was stopped' } });
    },
  }, { highWaterMark: 0 });
}

// Fetches the stream, then holds its decryption for the download.
async function decrypt(data, port) {
  const url = streamUrl(data.url);
  if (!url || !(data.key instanceof CryptoKey) || !isBytes(data.nonce, 12) || !isBytes(data.salt, 16)) {
    port.postMessage({ failed: { message: 'the save worker was handed something it does not take' } });
    return;
  }
  port.postMessage({ accepted: data.id });
  const forget = () => data.nonce.fill(0);
  let reply;
  try {
    reply = await fetch(url, { cache: 'no-store', credentials: 'omit' });
  } catch (error) {
    forget();
    port.postMessage({ failed: { message: String((error && error.message) || error) } });
    return;
  }
  if (!reply.ok || !reply.body) {
    forget();
    reply.body?.cancel().catch(() => {});
    port.postMessage({ refused: reply.status });
    return;
  }
  const size = Number.isSafeInteger(data.size) ? data.size : undefined;
  const plain = reply.body.pipeThrough(createDecryptStream(null, null, {
    key: { key: data.key, nonce: data.nonce }, expectedSalt: data.salt, expectedSize: size,
  }));
  hold(data.id, { stream: reported(plain, port, forget), name: String(data.name), size });
  port.postMessage({ ready: data.id });
}

self.addEventListener('message', (event) => {
  const data = event.data || {};
  // "alive": a page's ping while a save goes on, which keeps the worker up.
  if (typeof data.id !== 'string') return;
  if (data.type === 'decrypt' && event.ports[0]) {
    event.waitUntil(decrypt(data, event.ports[0]));
  } else if (data.type === 'save' && data.stream instanceof ReadableStream) {
    hold(data.id, { stream: data.stream, name: String(data.name), size: data.size });
    if (event.ports[0]) event.ports[0].postMessage({ ready: data.id });
  }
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
