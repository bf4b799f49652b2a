// An encrypted key's page, parked or sent from device to device (its
// streams then come from the waiting sender as they are fetched, through
// the server's relay): the files are decrypted here, never on the server. The link's secret part comes from the fragment (after "#",
// which the browser never sends), or from the typed key's six words, which
// open the key's slot (Argon2id in the page). The sealed file list (stream
// 0) gives the names and sizes; each download is made by the save worker
// (save-worker.js), handed that one file's content key: it fetches the
// stream and decrypts it as it answers a download of this origin, so a
// file of any size goes to disk without the tab holding it or moving its
// bytes. Where no service worker runs, and for small files, the page
// decrypts and keeps the bytes and saves them as one Blob once the whole
// file has verified: up to PAGE_MOST, which the page states where it knows
// no worker can run (a page that is not a secure context, which also has no
// WebCrypto: e2e.js then decrypts in JavaScript). "Download all" makes a
// ZIP in the page (zip.js) and hands it to the save worker as a stream, or
// keeps it the same way.
//
// Nothing is saved as if good unless it verified: a stream that does not
// verify errors, which fails the browser's download (or leaves no Blob),
// and the page says so.

import {
  E2eError, PARKED_KEY_WORDS, canonicalOrigin, b64uDecode, contentKey, openFileList, openSlot, parseTypedKey,
  partFile, plaintextSize, slotKey, transferSecretFromLink, createDecryptStream, MAX_FILE_LIST_SIZE,
} from './e2e.js';
import { sizeText } from './size.js';
import { createZipStream } from './zip.js';

// Files up to this size are kept in the page and saved as one Blob.
const BLOB_MOST = 1024 * 1024;
// Where no save worker runs, every file is kept in the page until it has
// verified: up to this size, so that a tab does not hold gigabytes.
const PAGE_MOST = 500 * 1000 * 1000;
// A save worker not answering within this time is taken as absent.
const WORKER_WAIT_MS = 10000;
const PING_MS = 10000;

const section = document.getElementById('e2e');
const text = section ? section.dataset : {};
const base = text.base;
const status = document.getElementById('e2e-status');
const bar = document.getElementById('e2e-bar');
const list = document.getElementById('e2e-files');
const allButton = document.getElementById('e2e-all');

function fill(pattern, ...values) {
  return pattern.replace(/\{\}/g, () => (values.length ? String(values.shift()) : ''));
}

function say(message, failed = false) {
  status.textContent = message;
  status.classList.toggle('failed', failed);
}

// A name shown or saved: direction overrides and other invisible format
// characters shown by their code, so that "gpj.exe" cannot pass for ".jpg".
function visible(name) {
  return name.replace(/[\u200b-\u200f\u202a-\u202e\u2066-\u2069\ufeff]/g,
    (c) => `[U+${c.charCodeAt(0).toString(16).toUpperCase().padStart(4, '0')}]`);
}

function streamSizes() {
  return (text.sizes || '').split(' ').filter((s) => s !== '').map(Number);
}

// What a refused stream means (for a key sent from device to device, the
// page says the sender's side of it), or null.
function refusal(error) {
  return { 503: text.notReady, 409: text.underWay, 410: text.gone }[error && error.status] ?? null;
}

async function fetchStream(index) {
  const reply = await fetch(text.stream + index, { cache: 'no-store', credentials: 'omit' });
  if (!reply.ok || !reply.body) throw refused(reply.status);
  return reply;
}

// ------------------------------------------------------------ saving

let worker = null;

function activated(candidate) {
  return new Promise((resolve) => {
    if (!candidate) return resolve(null);
    if (candidate.state === 'activated') return resolve(candidate);
    candidate.addEventListener('statechange', () => {
      if (candidate.state === 'activated') resolve(candidate);
      if (candidate.state === 'redundant') resolve(null);
    });
  });
}

function saveWorker() {
  if (!worker) {
    worker = !('serviceWorker' in navigator)
      ? Promise.resolve(null)
      : navigator.serviceWorker.register(base + 'static/save-worker.js', { scope: base + 'static/save/', type: 'module' })
        .then((registration) => activated(registration.active || registration.installing || registration.waiting))
        .catch(() => null);
  }
  return worker;
}

function randomId() {
  return Array.from(crypto.getRandomValues(new Uint8Array(16)), (b) => b.toString(16).padStart(2, '0')).join('');
}

function open(href, name) {
  const link = document.createElement('a');
  link.href = href;
  if (name !== undefined) link.download = name;
  link.hidden = true;
  document.body.appendChild(link);
  link.click();
  link.remove();
}

// Hands `stream` to the save worker: false when none takes it (then the
// stream is still the caller's).
async function saveThroughWorker(stream, name, size) {
  const active = await saveWorker();
  if (!active) return false;
  const id = randomId();
  const channel = new MessageChannel();
  const ready = new Promise((resolve, reject) => {
    channel.port1.onmessage = () => resolve();
    setTimeout(() => reject(new Error('the save worker did not answer')), WORKER_WAIT_MS);
  });
  try {
    active.postMessage({ type: 'save', id, name, size, stream }, [stream, channel.port2]);
  } catch {
    // A browser that cannot hand a stream over.
    return false;
  }
  await ready;
  open(`${base}static/save/${id}/${encodeURIComponent(name)}`);
  return true;
}

function refused(status) {
  const error = new Error(`the server answered ${status}`);
  error.status = status;
  return error;
}

// Has the save worker fetch file `index` and decrypt it as it answers the
// download, with a content key for that file alone: the page then moves no
// bytes. Resolves to how the download ended (an error, or null when the
// whole file verified), or to NO_WORKER when none takes it.
const NO_WORKER = Symbol('no worker');

async function decryptThroughWorker(transferSecret, file, index, name, show) {
  const active = await saveWorker();
  if (!active) return NO_WORKER;
  const key = await contentKey(transferSecret, partFile(index), file.salt);
  const id = randomId();
  const channel = new MessageChannel();
  let accepted;
  let answered;
  let ended;
  const acceptance = new Promise((resolve) => {
    accepted = resolve;
    setTimeout(() => resolve(false), WORKER_WAIT_MS);
  });
  const answer = new Promise((resolve) => { answered = resolve; });
  const end = new Promise((resolve) => { ended = resolve; });
  channel.port1.onmessage = ({ data }) => {
    if (data.accepted) accepted(true);
    if (data.progress) show(data.progress);
    if (data.ready || data.refused) answered(data.refused ? refused(data.refused) : null);
    if (data.failed) {
      const error = data.failed.code ? new E2eError(data.failed.code, data.failed.message) : new Error(data.failed.message);
      accepted(true);
      answered(error);
      ended(error);
    }
    if (data.saved !== undefined) {
      show(data.saved);
      ended(null);
    }
  };
  const url = new URL(text.stream + (index + 1), location.href).href;
  try {
    active.postMessage({ type: 'decrypt', id, name, size: file.size, url, key: key.key, nonce: key.nonce, salt: file.salt },
      [channel.port2]);
  } catch {
    // A browser that cannot hand a key over: the page decrypts.
    return NO_WORKER;
  } finally {
    // The worker has its copy.
    key.nonce.fill(0);
  }
  // Not a fallback to the page: a worker that answers late still fetches.
  if (!(await acceptance)) return new Error('the save worker did not answer');
  const refusedOrFailed = await answer;
  if (refusedOrFailed) return refusedOrFailed;
  open(`${base}static/save/${id}/${encodeURIComponent(name)}`);
  return end;
}

async function saveAsBlob(stream, name) {
  const chunks = [];
  const reader = stream.getReader();
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    chunks.push(value);
  }
  const href = URL.createObjectURL(new Blob(chunks, { type: 'application/octet-stream' }));
  open(href, name);
  setTimeout(() => URL.revokeObjectURL(href), 60000);
}

// Decrypted records joined into pieces of this size before they are handed
// on: each piece crosses to the save worker as one message, and the
// worker's answer to the download costs by the piece as well as by the
// byte (zeros handed over in pieces of 64 KiB, 1, 4 and 16 MiB went at
// 27, 41, 63 and 69 MiB/s: docs/benchmarks.md).
const PIECE = 4 * 1024 * 1024;
// Pieces ready ahead of the reader, so that the worker's reads and the
// page's decryption overlap.
const PIECES_AHEAD = 4;

// `source` passed on in pieces of about PIECE bytes, its bytes counted,
// and `ended` told how it ended (null when it closed whole).
function watched(source, onBytes, ended) {
  const reader = source.getReader();
  let moved = 0;
  return new ReadableStream({
    async pull(controller) {
      const records = [];
      let length = 0;
      let done = false;
      try {
        while (length < PIECE) {
          const read = await reader.read();
          if (read.done) {
            done = true;
            break;
          }
          records.push(read.value);
          length += read.value.length;
        }
      } catch (error) {
        controller.error(error);
        ended(error);
        return;
      }
      if (length > 0) {
        const piece = new Uint8Array(length);
        let at = 0;
        for (const record of records) {
          piece.set(record, at);
          at += record.length;
        }
        moved += length;
        onBytes(moved);
        controller.enqueue(piece);
      }
      if (done) {
        controller.close();
        ended(null);
      }
    },
    cancel(reason) {
      reader.cancel(reason).catch(() => {});
      ended(reason instanceof Error ? reason : new Error('the download was stopped'));
    },
  }, { highWaterMark: PIECES_AHEAD });
}

// A file too large to be kept in the page, where no save worker runs.
class TooLarge extends Error {}

function tooLarge(name) {
  return new TooLarge(fill(text.tooLarge, visible(name), sizeText(PAGE_MOST)));
}

// Saves what `make()` gives (a ReadableStream of the plaintext) as `name`,
// through the save worker when one takes it, or kept in the page and saved
// whole once the stream closed (up to PAGE_MOST). Resolves to how it ended
// (null: whole).
function saveStream(make, name, size, show) {
  return new Promise((resolve) => {
    const worker = size > BLOB_MOST ? saveWorker() : Promise.resolve(null);
    worker.then((active) => {
      if (!active && size > PAGE_MOST) return resolve(tooLarge(name));
      return make().then((plain) => {
        const stream = watched(plain, show, resolve);
        const handed = active ? saveThroughWorker(stream, name, size) : Promise.resolve(false);
        return handed.then((taken) => {
          if (taken) return undefined;
          if (size > PAGE_MOST) return stream.cancel(tooLarge(name));
          return saveAsBlob(stream, name);
        });
      });
    }).catch(resolve);
  });
}

// Runs `saving(show)`, which resolves to how the save of `name` ended,
// with its progress and outcome said in the page.
async function save(name, size, saving) {
  bar.hidden = false;
  bar.value = 0;
  const show = (bytes) => {
    bar.value = size ? bytes / size : 1;
    say(fill(text.saving, visible(name), sizeText(bytes), sizeText(size)));
  };
  // Keeps the save worker up while a download goes through it.
  const ping = size > BLOB_MOST
    ? setInterval(() => saveWorker().then((w) => w && w.postMessage({ type: 'alive' })), PING_MS) : null;
  const error = await saving(show).catch((failure) => failure);
  if (ping) clearInterval(ping);
  bar.hidden = true;
  if (refusal(error)) {
    say(refusal(error), true);
  } else if (error instanceof TooLarge) {
    say(error.message, true);
  } else if (error) {
    say(fill(text.failed, error instanceof E2eError ? error.message : String(error.message || error)), true);
  } else {
    say(fill(text.saved, visible(name)));
  }
}

// ------------------------------------------------------------ the files

function decrypted(transferSecret, file, index) {
  return fetchStream(index + 1).then((reply) => reply.body.pipeThrough(
    createDecryptStream(transferSecret, partFile(index), { expectedSalt: file.salt, expectedSize: file.size })));
}

function show(files, transferSecret) {
  const sizes = streamSizes();
  let total = 0;
  files.forEach((file, index) => {
    // A list that does not state a size (sent from standard input): the
    // stream's own says it.
    if (file.size === undefined) file.size = plaintextSize(sizes[index + 1]) ?? 0;
    total += file.size;
    const item = document.createElement('li');
    item.className = 'file';
    const what = document.createElement('div');
    what.className = 'what';
    const name = document.createElement('span');
    name.className = 'name';
    name.textContent = visible(file.path);
    const facts = document.createElement('span');
    facts.className = 'facts';
    facts.textContent = sizeText(file.size);
    what.append(name, facts);
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'button';
    button.textContent = text.download;
    const hidden = document.createElement('span');
    hidden.className = 'visually-hidden';
    hidden.textContent = ' ' + visible(file.path);
    button.append(hidden);
    button.addEventListener('click', () => {
      const leaf = visible(file.path.slice(file.path.lastIndexOf('/') + 1));
      save(leaf, file.size, async (progress) => {
        if (file.size > BLOB_MOST) {
          const ended = await decryptThroughWorker(transferSecret, file, index, leaf, progress);
          if (ended !== NO_WORKER) return ended;
        }
        return saveStream(() => decrypted(transferSecret, file, index), leaf, file.size, progress);
      });
    });
    item.append(what, button);
    list.append(item);
  });
  if (files.length > 0) {
    allButton.textContent = fill(text.all, sizeText(total));
    allButton.parentElement.hidden = false;
    allButton.addEventListener('click', () => {
      const entries = files.map((file, index) => ({
        name: file.path, size: file.size, modified: file.modified, open: () => openLater(transferSecret, file, index),
      }));
      const zip = createZipStream(entries);
      const name = `ferrovane-${text.key}.zip`;
      save(name, zip.size, (progress) => saveStream(() => Promise.resolve(zip.stream), name, zip.size, progress));
    });
  }
}

// The entry's plaintext as a stream made now, whose bytes come once its
// fetch has answered.
function openLater(transferSecret, file, index) {
  let reader = null;
  return new ReadableStream({
    async pull(controller) {
      if (!reader) reader = (await decrypted(transferSecret, file, index)).getReader();
      const { done, value } = await reader.read();
      if (done) controller.close();
      else controller.enqueue(value);
    },
    cancel(reason) {
      if (reader) reader.cancel(reason).catch(() => {});
    },
  }, { highWaterMark: 0 });
}

async function openWith(linkSecret) {
  const transferSecret = await transferSecretFromLink(linkSecret);
  linkSecret.fill(0);
  say(text.opening);
  const sizes = streamSizes();
  let files;
  try {
    if (!(sizes[0] <= MAX_FILE_LIST_SIZE + 1024 * 17 + 21)) throw new E2eError('DamagedFileList', 'too large');
    const sealed = new Uint8Array(await (await fetchStream(0)).arrayBuffer());
    files = (await openFileList(transferSecret, sealed)).files;
    if (files.length !== Number(text.files)) throw new E2eError('DamagedFileList', 'another number of files');
  } catch (error) {
    // A stream still arriving (the sender's upload goes on), or a sender
    // not sending now, is not a wrong link.
    const why = refusal(error) ?? String(error.message || error);
    say(error instanceof E2eError ? text.wrongLink : why, true);
    return;
  }
  say('');
  show(files, transferSecret);
}

// ------------------------------------------------------------ typed words

// The typed key's words, with or without the key's digits before them.
function typedWords(typed) {
  const withDigits = /[0-9]/.test(typed) ? typed : `${text.key} ${typed}`;
  const parsed = parseTypedKey(withDigits);
  if (parsed.lookedUp !== text.key || parsed.secretPart.length !== PARKED_KEY_WORDS) {
    throw new E2eError('MalformedKey', text.wrongWords);
  }
  return parsed.secretPart;
}

// `handed`: words typed on the home page, opened at once.
function askForWords(handed) {
  const form = document.getElementById('words-form');
  const field = document.getElementById('words');
  form.hidden = false;
  const slot = b64uDecode(text.slot);
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    let words;
    try {
      words = typedWords(field.value);
    } catch (error) {
      say(error.message, true);
      return;
    }
    const button = form.querySelector('button');
    button.disabled = true;
    const origin = canonicalOrigin(location.origin);
    let linkSecret = null;
    try {
      const key = await slotKey(words, origin, text.key, (done) => say(fill(text.working, Math.floor(done * 100))));
      try {
        linkSecret = await openSlot(key, slot, origin, text.key);
      } finally {
        key.fill(0);
      }
    } catch {
      say(text.wrongWords, true);
      return;
    } finally {
      words.fill(0);
      button.disabled = false;
    }
    form.hidden = true;
    await openWith(linkSecret);
  });
  if (handed) {
    field.value = handed;
    form.requestSubmit();
  }
}

// Typed on the home page: handed over in this tab's session, never in the
// URL, and taken once whatever this page then needs.
function handedWords() {
  try {
    const handed = sessionStorage.getItem('ferrovane.typed');
    sessionStorage.removeItem('ferrovane.typed');
    return handed;
  } catch {
    return null; // No session storage: the person types the words here.
  }
}

function start() {
  // No WebCrypto is needed (e2e.js falls back to JavaScript), only random
  // bytes, which every page has.
  if (!section || !window.crypto || !crypto.getRandomValues) return;
  section.querySelector('.needs-script').hidden = true;
  if (!window.isSecureContext) {
    // No service worker runs here: every file is kept in the page.
    const note = document.getElementById('e2e-insecure');
    note.textContent = fill(text.insecure, sizeText(PAGE_MOST));
    note.hidden = false;
  }
  const handed = handedWords();
  const fragment = location.hash.slice(1);
  if (fragment) {
    const linkSecret = fragment.length === 22 ? b64uDecode(fragment) : null;
    if (!linkSecret || linkSecret.length !== 16) {
      say(text.wrongLink, true);
      return;
    }
    openWith(linkSecret);
  } else if (text.slot) {
    askForWords(handed);
  } else {
    say(text.noSecret, true);
  }
}

start();
