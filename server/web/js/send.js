// Sending from the home page: the tab registers as a device of its own
// (kept in sessionStorage, so a reload in the same tab is the same device
// and finds its key again), asks for a parked key, and puts each file's
// bytes; after a dropped connection it asks the server how much arrived and
// goes on from there.
//
// The files are end-to-end encrypted as the command encrypts them: a link
// secret from crypto.getRandomValues, the sealed file list as stream 0 and
// each file's record stream after it, the key asked for with the mark; the
// secret travels only in the link's fragment and its QR code. A file's
// stream is encrypted as it is put, a few megabytes a request, so the tab
// never holds a whole file. A page without WebCrypto (served over plain
// HTTP from a host that is not this machine) encrypts the same bytes with
// the pure-JavaScript cipher e2e.js falls back to. Only a browser without
// streams or a random generator sends plain, and the page says so before
// anything is sent.

import {
  DEFAULT_RECORD_SIZE, HEADER_SIZE, b64uDecode, b64uEncode, ciphertextSize, createEncryptStream, newLinkSecret,
  partFile, sealFileList, transferSecretFromLink,
} from './e2e.js';
import { qrSvg } from './qr.js';
import { sizeText } from './size.js';

// Ciphertext put by one request: a request's body is a Blob, which a page
// cannot stream, so a file's stream goes up a piece at a time.
const PIECE = 8 * 1024 * 1024;
const canEncrypt = Boolean(globalThis.crypto && crypto.getRandomValues && globalThis.TransformStream);

const DEVICE = "ferrovane.device";
const UPLOAD = "ferrovane.upload";
const MAX_TRIES = 30;

function fill(pattern) {
  const values = Array.prototype.slice.call(arguments, 1);
  return pattern.replace(/\{\}/g, function () { return values.length ? String(values.shift()) : ""; });
}
function displayKey(key) {
  const half = Math.floor(key.length / 2);
  return key.length < 6 ? key : key.slice(0, half) + " " + key.slice(half);
}
function stored(name) {
  try { return JSON.parse(sessionStorage.getItem(name) || "null"); } catch { return null; }
}
function store(name, value) {
  try {
    if (value === null) sessionStorage.removeItem(name); else sessionStorage.setItem(name, JSON.stringify(value));
  } catch { /* private mode: a reload starts afresh */ }
}
function later(ms) { return new Promise(function (resolve) { setTimeout(resolve, ms); }); }

// Failures worth another try: the network, the server's own trouble, an
// offset it did not expect; anything else ends the send.
function Failure(message, retry) { this.message = message; this.retry = retry; }

// A budget's refusal (429) changed nothing on the server, so the same
// request goes again once "Retry-After" has passed: a few times, each
// wait at most MAX_WAIT seconds; past that the refusal is the answer.
const MAX_WAITS = 3;
const MAX_WAIT = 300;
let onWait = function () {};

function post(path, body, authorization, waits) {
  const headers = {"Content-Type": "application/json"};
  if (authorization) headers.Authorization = authorization;
  return fetch(path, {method: "POST", headers: headers, body: JSON.stringify(body), cache: "no-store",
                      credentials: "omit"})
    .catch(function () { throw new Failure("no connection to the server", true); })
    .then(function (reply) {
      const seconds = parseInt(reply.headers.get("Retry-After") || "", 10);
      if (reply.status === 429 && (waits || 0) < MAX_WAITS && seconds >= 0 && seconds <= MAX_WAIT) {
        onWait(seconds);
        return later(seconds * 1000).then(function () { return post(path, body, authorization, (waits || 0) + 1); });
      }
      return reply.json().catch(function () { return {}; }).then(function (json) {
        if (reply.ok) return json;
        const failure = new Failure(json.error || String(reply.status), reply.status >= 500 || reply.status === 429);
        failure.status = reply.status;
        throw failure;
      });
    });
}

function start() {
  const section = document.getElementById("send");
  if (!section || !window.fetch || !window.sessionStorage) return;
  const base = section.dataset.base;
  const form = section.querySelector(".send-form");
  const input = document.getElementById("send-files");
  const button = document.getElementById("send-start");
  const chosen = document.getElementById("send-chosen");
  const progress = section.querySelector(".send-progress");
  const bar = document.getElementById("send-bar");
  const status = document.getElementById("send-status");
  const done = section.querySelector(".send-done");
  let files = [];

  section.querySelector(".needs-script").hidden = true;
  form.hidden = false;
  if (!canEncrypt) {
    const plain = document.getElementById("send-unencrypted");
    plain.textContent = section.dataset.unencrypted;
    plain.hidden = false;
  }
  onWait = function () { status.textContent = section.dataset.retrying; };

  function choose(list) {
    files = Array.prototype.slice.call(list || []);
    const total = files.reduce(function (sum, file) { return sum + file.size; }, 0);
    chosen.textContent = files.length ? fill(section.dataset.chosen, files.length, sizeText(total)) : "";
    button.disabled = files.length === 0;
  }
  input.addEventListener("change", function () { choose(input.files); });
  const drop = form.querySelector(".drop");
  ["dragenter", "dragover"].forEach(function (name) {
    drop.addEventListener(name, function (event) { event.preventDefault(); drop.classList.add("over"); });
  });
  ["dragleave", "drop"].forEach(function (name) {
    drop.addEventListener(name, function () { drop.classList.remove("over"); });
  });
  drop.addEventListener("drop", function (event) {
    event.preventDefault();
    choose(event.dataTransfer && event.dataTransfer.files);
  });

  function basic(device) { return "Basic " + btoa(device.id + ":" + device.password); }

  function device() {
    const saved = stored(DEVICE);
    // A server kept to those its operator invited asks for the invitation.
    const invitation = form.querySelector("#send-invitation");
    const typed = invitation ? invitation.value.trim() : "";
    // A device this tab registered without an invitation is refused keys
    // there for good: an invitation typed since registers a new one.
    if (saved && (!typed || saved.invited)) return Promise.resolve(saved);
    const made = {profile_name: "Browser", model_number: "browser"};
    if (typed) made.invitation = typed;
    return post(base + "api/v1/device/create", made)
      .then(function (made) {
        const fresh = {id: made.device_id, password: made.password, invited: Boolean(typed)};
        store(DEVICE, fresh);
        return fresh;
      });
  }

  function fingerprint() {
    return JSON.stringify(files.map(function (file) { return [file.name, file.size, file.lastModified]; }));
  }

  // The key of these files: the one this tab asked for before (a reload
  // with the same files picked again), or a new parked key.
  function key(device) {
    const saved = stored(UPLOAD);
    if (saved && saved.device === device.id && saved.files === fingerprint() && saved.encrypted === canEncrypt) {
      return canEncrypt ? sealed(saved) : Promise.resolve(saved);
    }
    const secrets = canEncrypt ? newSecrets() : null;
    const ready = secrets ? sealed(secrets) : Promise.resolve(null);
    return ready.then(function (encrypted) {
      return post(base + "api/v1/auth/device", {}, basic(device)).then(function (login) {
        return post(base + "api/v1/key/create", {
          secure: 10, async: true, timeout: 43200,
          file: encrypted ? encrypted.streams.map(function (size, index) { return {name: String(index), size: size}; })
            : files.map(function (file) { return {name: file.name, size: file.size}; }),
          ...(encrypted ? {e2e: 1} : {})
        }, "Bearer " + login.access_token);
      }).then(function (made) {
        const upload = {device: device.id, files: fingerprint(), key: made.key, link: made.link, encrypted: canEncrypt};
        // The secrets stay in this tab's session until the send is done, so
        // that a reload goes on with the same key and the same bytes.
        if (encrypted) Object.assign(upload, secrets);
        store(UPLOAD, upload);
        if (!encrypted) return upload;
        return Object.assign({}, upload, encrypted);
      });
    });
  }

  // The paths in the file list: the files' names, made distinct.
  function paths() {
    const seen = new Set();
    return files.map(function (file) {
      const dot = file.name.lastIndexOf(".");
      const stem = dot > 0 ? file.name.slice(0, dot) : file.name;
      const extension = dot > 0 ? file.name.slice(dot) : "";
      let path = file.name.replace(/[\\/]/g, "_") || "file";
      for (let n = 2; seen.has(path); n++) path = stem + " (" + n + ")" + extension;
      seen.add(path);
      return path;
    });
  }

  function newSecrets() {
    const salt = function () { return b64uEncode(crypto.getRandomValues(new Uint8Array(16))); };
    return {secret: b64uEncode(newLinkSecret()), listSalt: salt(), salts: files.map(salt)};
  }

  // What the secrets give: the transfer secret, the sealed list (the same
  // bytes every time: its salt is kept) and every stream's size.
  function sealed(secrets) {
    return transferSecretFromLink(b64uDecode(secrets.secret)).then(function (transferSecret) {
      const names = paths();
      const entries = files.map(function (file, index) {
        return {path: names[index], size: file.size, modified: Math.floor(file.lastModified / 1000),
                salt: b64uDecode(secrets.salts[index])};
      });
      return sealFileList(transferSecret, entries, {salt: b64uDecode(secrets.listSalt)}).then(function (list) {
        const streams = [list.length].concat(files.map(function (file) { return ciphertextSize(file.size); }));
        return Object.assign({}, secrets, {transferSecret: transferSecret, list: list, streams: streams});
      });
    });
  }

  function fileList(device, upload, state) {
    const body = {key: upload.key, state: state};
    if (state === "transfer") {
      // An encrypted key's streams carry no time the server could read.
      body.file = upload.streams ? upload.streams.map(function () { return {time: 0}; })
        : files.map(function (file) { return {time: Math.floor(file.lastModified / 1000)}; });
    }
    return post(base + "files/send", body, basic(device)).then(function (reply) {
      if (reply.state === "wrong_key") throw new Failure("the key has ended", false);
      return reply;
    });
  }

  // One file's bytes from `from` on; `moved` gets how many have gone. A
  // `body` of part of a stream (`size` bytes in all) says where it ends:
  // the server keeps those bytes and answers 400, since the stream is not
  // whole yet, which is then the answer expected.
  function put(url, file, from, moved, body, size) {
    const total = size === undefined ? file.size : size;
    const sent = body || file.slice(from);
    const partial = from + sent.size < total;
    return new Promise(function (resolve, reject) {
      const request = new XMLHttpRequest();
      request.open("PUT", new URL(url, location.href).pathname);
      if (from > 0 || partial) {
        request.setRequestHeader("Content-Range", "bytes " + from + "-" + (from + sent.size - 1) + "/" + total);
      }
      request.upload.addEventListener("progress", function (event) { moved(from + event.loaded); });
      request.addEventListener("load", function () {
        if (request.status >= 200 && request.status < 300) return resolve();
        if (partial && request.status === 400) return resolve();
        reject(new Failure(String(request.status), request.status >= 500 || request.status === 416));
      });
      request.addEventListener("error", function () { reject(new Failure("no connection to the server", true)); });
      request.addEventListener("abort", function () { reject(new Failure("no connection to the server", true)); });
      request.send(sent);
    });
  }

  // File `index`'s stream from ciphertext offset `from`: encrypted from the
  // record that holds that offset (the same bytes as before: the salt is
  // the one chosen at the start) and put a piece at a time.
  function putEncrypted(saved, url, index, from, moved) {
    const file = files[index];
    const size = saved.streams[index + 1];
    const content = DEFAULT_RECORD_SIZE - 17;
    const record = from < HEADER_SIZE ? 0 : Math.floor((from - HEADER_SIZE) / DEFAULT_RECORD_SIZE);
    const start = record === 0 ? 0 : HEADER_SIZE + record * DEFAULT_RECORD_SIZE;
    const encrypt = createEncryptStream(saved.transferSecret, partFile(index),
      {salt: b64uDecode(saved.salts[index]), resume: record});
    const reader = file.slice(record * content).stream().pipeThrough(encrypt.stream).getReader();
    let skip = from - start;
    let at = from;
    function next() {
      const pieces = [];
      let length = 0;
      function read() {
        if (length >= PIECE) return Promise.resolve(false);
        return reader.read().then(function (step) {
          if (step.done) return true;
          let bytes = step.value;
          if (skip > 0) {
            const cut = Math.min(skip, bytes.length);
            bytes = bytes.subarray(cut);
            skip -= cut;
          }
          if (bytes.length > 0) {
            pieces.push(bytes);
            length += bytes.length;
          }
          return read();
        });
      }
      return read().then(function (ended) {
        if (length === 0) return undefined;
        const body = new Blob(pieces);
        return put(url, file, at, moved, body, size).then(function () {
          at += length;
          return ended ? undefined : next();
        });
      });
    }
    return next().finally(function () { reader.cancel().catch(function () {}); });
  }

  function upload(device, saved) {
    const sizes = saved.streams || files.map(function (file) { return file.size; });
    const total = sizes.reduce(function (sum, size) { return sum + size; }, 0);
    function show(bytes) {
      bar.value = total ? bytes / total : 0;
      status.textContent = fill(section.dataset.progress, sizeText(bytes), sizeText(total));
    }
    // Each round asks what arrived and puts the rest, file by file.
    function round() {
      return fileList(device, saved, "transfer").then(function (reply) {
        const list = reply.file || [];
        if (list.length !== sizes.length) throw new Failure("the server's file list differs", false);
        let before = 0;
        let chain = Promise.resolve();
        sizes.forEach(function (size, index) {
          const arrived = Math.min(list[index].sent || 0, size);
          const at = before;
          before += size;
          if (arrived === size && size > 0) return;
          const moved = function (bytes) { show(at + bytes); };
          chain = chain.then(function () {
            if (!saved.streams) return put(list[index].url, files[index], arrived, moved);
            // Stream 0, the sealed list, is small; the files' streams follow it.
            if (index === 0) {
              return put(list[0].url, null, arrived, moved, new Blob([saved.list.subarray(arrived)]), size);
            }
            return putEncrypted(saved, list[index].url, index - 1, arrived, moved);
          });
        });
        show(0);
        return chain;
      });
    }
    let tries = 0;
    function attempt() {
      return round().catch(function (failure) {
        if (!(failure instanceof Failure) || !failure.retry || ++tries > MAX_TRIES) throw failure;
        status.textContent = section.dataset.retrying;
        return later(Math.min(1000 * tries, 5000)).then(attempt);
      });
    }
    return attempt().then(function () { return fileList(device, saved, "complete"); }).then(function () {
      show(total);
      return saved;
    });
  }

  function finished(saved) {
    store(UPLOAD, null);
    progress.hidden = true;
    done.hidden = false;
    document.getElementById("sent-key").textContent = displayKey(saved.key);
    // The secret part in the fragment, which no browser sends to a server.
    const full = saved.secret ? saved.link + "#" + saved.secret : saved.link;
    if (saved.transferSecret) saved.transferSecret.fill(0);
    const link = document.getElementById("sent-link");
    link.href = full;
    link.textContent = full;
    const qr = document.getElementById("sent-qr");
    const svg = qrSvg(full);
    if (svg) qr.src = "data:image/svg+xml;charset=utf-8," + encodeURIComponent(svg); else qr.hidden = true;
    if (section.scrollIntoView) section.scrollIntoView();
  }

  form.addEventListener("submit", function (event) {
    event.preventDefault();
    if (!files.length) return;
    form.hidden = true;
    progress.hidden = false;
    bar.value = 0;
    let attempts = 0;
    function go() {
      return device().then(function (made) {
        return key(made).then(function (saved) { return upload(made, saved); });
      }).catch(function (failure) {
        // A device or key the server no longer knows: start once afresh.
        if (failure instanceof Failure && !failure.retry && attempts++ === 0 &&
            (failure.status === 401 || failure.message === "the key has ended")) {
          if (failure.status === 401) store(DEVICE, null);
          store(UPLOAD, null);
          return go();
        }
        throw failure;
      });
    }
    go().then(finished, function (failure) {
      status.textContent = fill(section.dataset.failed, failure && failure.message ? failure.message : String(failure));
      form.hidden = false;
    });
  });
}

if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start); else start();
