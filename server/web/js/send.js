// Sending from the home page: the tab registers as a device of its own
// (kept in sessionStorage, so a reload in the same tab is the same device
// and finds its key again), asks for a parked key, and puts each file's
// bytes; after a dropped connection it asks the server how much arrived and
// goes on from there.

import { qrSvg } from './qr.js';
import { sizeText } from './size.js';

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
    if (saved && saved.device === device.id && saved.files === fingerprint()) return Promise.resolve(saved);
    return post(base + "api/v1/auth/device", {}, basic(device))
      .then(function (login) {
        return post(base + "api/v1/key/create", {
          secure: 10, async: true, timeout: 43200,
          file: files.map(function (file) { return {name: file.name, size: file.size}; })
        }, "Bearer " + login.access_token);
      })
      .then(function (made) {
        const upload = {device: device.id, files: fingerprint(), key: made.key, link: made.link};
        store(UPLOAD, upload);
        return upload;
      });
  }

  function fileList(device, upload, state) {
    const body = {key: upload.key, state: state};
    if (state === "transfer") {
      body.file = files.map(function (file) { return {time: Math.floor(file.lastModified / 1000)}; });
    }
    return post(base + "files/send", body, basic(device)).then(function (reply) {
      if (reply.state === "wrong_key") throw new Failure("the key has ended", false);
      return reply;
    });
  }

  // One file's bytes from `from` on; `moved` gets how many have gone.
  function put(url, file, from, moved) {
    return new Promise(function (resolve, reject) {
      const request = new XMLHttpRequest();
      request.open("PUT", new URL(url, location.href).pathname);
      if (from > 0) request.setRequestHeader("Content-Range", "bytes " + from + "-" + (file.size - 1) + "/" + file.size);
      request.upload.addEventListener("progress", function (event) { moved(from + event.loaded); });
      request.addEventListener("load", function () {
        if (request.status >= 200 && request.status < 300) return resolve();
        reject(new Failure(String(request.status), request.status >= 500 || request.status === 416));
      });
      request.addEventListener("error", function () { reject(new Failure("no connection to the server", true)); });
      request.addEventListener("abort", function () { reject(new Failure("no connection to the server", true)); });
      request.send(file.slice(from));
    });
  }

  function upload(device, saved) {
    const total = files.reduce(function (sum, file) { return sum + file.size; }, 0);
    function show(bytes) {
      bar.value = total ? bytes / total : 0;
      status.textContent = fill(section.dataset.progress, sizeText(bytes), sizeText(total));
    }
    // Each round asks what arrived and puts the rest, file by file.
    function round() {
      return fileList(device, saved, "transfer").then(function (reply) {
        const list = reply.file || [];
        if (list.length !== files.length) throw new Failure("the server's file list differs", false);
        let before = 0;
        let chain = Promise.resolve();
        files.forEach(function (file, index) {
          const arrived = Math.min(list[index].sent || 0, file.size);
          const at = before;
          before += file.size;
          if (arrived === file.size && file.size > 0) return;
          chain = chain.then(function () {
            return put(list[index].url, file, arrived, function (bytes) { show(at + bytes); });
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
    const link = document.getElementById("sent-link");
    link.href = saved.link;
    link.textContent = saved.link;
    const qr = document.getElementById("sent-qr");
    const svg = qrSvg(saved.link);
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
