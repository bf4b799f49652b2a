#include "server/web/Assets.h"

#include <array>
#include <cstdint>

namespace fvserver::web {
namespace {

constexpr std::string_view kStyle = R"css(:root {
  color-scheme: light dark;
  --text: #1b1d21;
  --muted: #5a5f69;
  --back: #f6f7f9;
  --card: #ffffff;
  --line: #d9dce1;
  --accent: #0b5cad;
  --accent-text: #ffffff;
  --focus: #f0a300;
}
@media (prefers-color-scheme: dark) {
  :root {
    --text: #eceef1;
    --muted: #a7adb8;
    --back: #15171a;
    --card: #1f2226;
    --line: #383c43;
    --accent: #5aa2ec;
    --accent-text: #0b1220;
  }
}
* { box-sizing: border-box; }
html { -webkit-text-size-adjust: 100%; text-size-adjust: 100%; }
body {
  margin: 0;
  font: 1rem/1.5 system-ui, -apple-system, "Segoe UI", Roboto, "Liberation Sans", "DejaVu Sans", sans-serif;
  color: var(--text);
  background: var(--back);
}
.bar { padding: 0.75rem 1rem; border-bottom: 1px solid var(--line); background: var(--card); }
.brand { font-weight: 700; font-size: 1.2rem; color: var(--text); text-decoration: none; letter-spacing: 0.02em; }
main {
  max-width: 44rem;
  margin: 1.5rem auto;
  padding: 1.25rem 1.5rem;
  background: var(--card);
  border: 1px solid var(--line);
  border-radius: 0.75rem;
}
h1 { font-size: 1.6rem; line-height: 1.25; margin: 0 0 0.75rem; }
h2 { font-size: 1.15rem; margin: 1.5rem 0 0.5rem; }
p { margin: 0 0 0.75rem; }
a { color: var(--accent); }
.key { font-family: ui-monospace, "DejaVu Sans Mono", monospace; white-space: nowrap; }
.hint, .facts, .note, .expires { color: var(--muted); }
.hint { font-size: 0.9rem; margin-bottom: 0.5rem; }
.key-form { margin: 1.25rem 0; }
.key-form label { display: block; font-weight: 600; margin-bottom: 0.25rem; }
.row { display: flex; gap: 0.5rem; }
input[type=text] {
  flex: 1;
  min-width: 0;
  font: inherit;
  font-size: 1.25rem;
  font-family: ui-monospace, "DejaVu Sans Mono", monospace;
  padding: 0.6rem 0.75rem;
  border: 1px solid var(--line);
  border-radius: 0.5rem;
  background: var(--back);
  color: var(--text);
}
button, .button {
  display: inline-block;
  font: inherit;
  font-weight: 600;
  padding: 0.6rem 1.1rem;
  border-radius: 0.5rem;
  border: 1px solid var(--accent);
  background: var(--card);
  color: var(--accent);
  text-decoration: none;
  cursor: pointer;
  text-align: center;
}
button, .button.primary { background: var(--accent); color: var(--accent-text); }
:focus-visible { outline: 3px solid var(--focus); outline-offset: 2px; }
.files { list-style: none; margin: 0.5rem 0 1rem; padding: 0; }
.file {
  display: flex;
  align-items: center;
  justify-content: space-between;
  gap: 1rem;
  padding: 0.75rem 0;
  border-top: 1px solid var(--line);
}
.file:last-child { border-bottom: 1px solid var(--line); }
.what { min-width: 0; display: flex; flex-direction: column; }
.name { font-weight: 600; overflow-wrap: anywhere; }
.facts { font-size: 0.9rem; }
.arriving { color: var(--muted); font-style: italic; white-space: nowrap; }
.all .button { width: 100%; }
[hidden] { display: none !important; }
.send { margin: 1.5rem 0; padding-top: 0.5rem; border-top: 1px solid var(--line); }
.needs-script { color: var(--muted); }
.drop {
  display: flex;
  flex-direction: column;
  align-items: center;
  gap: 0.5rem;
  padding: 1.25rem 1rem;
  border: 2px dashed var(--line);
  border-radius: 0.75rem;
  background: var(--back);
  text-align: center;
  cursor: pointer;
}
.drop.over { border-color: var(--accent); }
.drop span { font-weight: 600; }
.drop input { max-width: 100%; font: inherit; }
.chosen { margin: 0.5rem 0; color: var(--muted); }
button:disabled { opacity: 0.5; cursor: default; }
progress { width: 100%; height: 1.25rem; accent-color: var(--accent); }
.send-done .key { font-size: 1.6rem; font-weight: 700; }
.sent-link a { overflow-wrap: anywhere; }
.qr { display: block; width: 15rem; height: 15rem; max-width: 100%; background: #fff; image-rendering: pixelated; }
.visually-hidden {
  position: absolute;
  width: 1px;
  height: 1px;
  margin: -1px;
  padding: 0;
  overflow: hidden;
  clip: rect(0 0 0 0);
  white-space: nowrap;
  border: 0;
}
@media (max-width: 34rem) {
  main { margin: 0; border: 0; border-radius: 0; padding: 1rem; }
  h1 { font-size: 1.35rem; }
  .row { flex-direction: column; }
  .row button { width: 100%; }
  .file { flex-direction: column; align-items: stretch; gap: 0.5rem; }
  .file .button { width: 100%; }
}
)css";

// Optional help: the key field goes straight to the key's page, and expiry
// times are shown in the visitor's own zone. Without it the form and the
// UTC times work the same.
constexpr std::string_view kScript = R"js("use strict";
(function () {
  // Typed on any keyboard: full-width digits, a no-break space or an en
  // dash are the digits, space and dash people meant (as the server takes them).
  function normalized(text) {
    var trimmed = text.trim();
    var compatible = trimmed.normalize("NFKC");
    if (!/^[0-9A-Za-z\t\p{Zs}\p{Pd}]*$/u.test(compatible)) return trimmed;
    return compatible.replace(/[\t\p{Zs}\p{Pd}]/gu, "").toLowerCase();
  }
  function isKey(text) {
    return /^[0-9]{6}$/.test(text) || /^[0-9a-z]{8}$/.test(text);
  }
  document.addEventListener("DOMContentLoaded", function () {
    var forms = document.querySelectorAll("form.key-form");
    Array.prototype.forEach.call(forms, function (form) {
      form.addEventListener("submit", function (event) {
        var field = form.querySelector("input[name=key]");
        var key = normalized(field.value);
        if (!isKey(key)) return;
        event.preventDefault();
        window.location.assign(form.action + "/" + encodeURIComponent(key));
      });
    });
    var times = document.querySelectorAll("time[datetime]");
    Array.prototype.forEach.call(times, function (time) {
      var when = new Date(time.getAttribute("datetime"));
      if (isNaN(when.getTime())) return;
      time.title = time.textContent;
      time.textContent = when.toLocaleString(undefined, {dateStyle: "medium", timeStyle: "short"});
    });
  });
})();
)js";

// Sending from the home page (the page says "Sending needs JavaScript"
// until this runs).
constexpr std::string_view kSendScript = R"js("use strict";
// Sending from the home page: the tab registers as a device of its own
// (kept in sessionStorage, so a reload in the same tab is the same device
// and finds its key again), asks for a parked key, and puts each file's
// bytes; after a dropped connection it asks the server how much arrived and
// goes on from there.
(function () {
  var DEVICE = "ferrovane.device";
  var UPLOAD = "ferrovane.upload";
  var MAX_TRIES = 30;

  function fill(pattern) {
    var values = Array.prototype.slice.call(arguments, 1);
    return pattern.replace(/\{\}/g, function () { return values.length ? String(values.shift()) : ""; });
  }
  function sizeText(bytes) {
    if (bytes < 1000) return bytes + " B";
    if (bytes < 1e6) return (bytes / 1e3).toFixed(1) + " KB";
    if (bytes < 1e9) return (bytes / 1e6).toFixed(1) + " MB";
    return (bytes / 1e9).toFixed(2) + " GB";
  }
  function displayKey(key) {
    var half = Math.floor(key.length / 2);
    return key.length < 6 ? key : key.slice(0, half) + " " + key.slice(half);
  }
  function stored(name) {
    try { return JSON.parse(sessionStorage.getItem(name) || "null"); } catch (e) { return null; }
  }
  function store(name, value) {
    try {
      if (value === null) sessionStorage.removeItem(name); else sessionStorage.setItem(name, JSON.stringify(value));
    } catch (e) { /* private mode: a reload starts afresh */ }
  }
  function later(ms) { return new Promise(function (resolve) { setTimeout(resolve, ms); }); }

  // Failures worth another try: the network, the server's own trouble, an
  // offset it did not expect; anything else ends the send.
  function Failure(message, retry) { this.message = message; this.retry = retry; }

  // A budget's refusal (429) changed nothing on the server, so the same
  // request goes again once "Retry-After" has passed: a few times, each
  // wait at most MAX_WAIT seconds; past that the refusal is the answer.
  var MAX_WAITS = 3;
  var MAX_WAIT = 300;
  var onWait = function () {};

  function post(path, body, authorization, waits) {
    var headers = {"Content-Type": "application/json"};
    if (authorization) headers.Authorization = authorization;
    return fetch(path, {method: "POST", headers: headers, body: JSON.stringify(body), cache: "no-store",
                        credentials: "omit"})
      .catch(function () { throw new Failure("no connection to the server", true); })
      .then(function (reply) {
        var seconds = parseInt(reply.headers.get("Retry-After") || "", 10);
        if (reply.status === 429 && (waits || 0) < MAX_WAITS && seconds >= 0 && seconds <= MAX_WAIT) {
          onWait(seconds);
          return later(seconds * 1000).then(function () { return post(path, body, authorization, (waits || 0) + 1); });
        }
        return reply.json().catch(function () { return {}; }).then(function (json) {
          if (reply.ok) return json;
          var failure = new Failure(json.error || String(reply.status), reply.status >= 500 || reply.status === 429);
          failure.status = reply.status;
          throw failure;
        });
      });
  }

  function start() {
    var section = document.getElementById("send");
    if (!section || !window.fetch || !window.sessionStorage) return;
    var base = section.dataset.base;
    var form = section.querySelector(".send-form");
    var input = document.getElementById("send-files");
    var button = document.getElementById("send-start");
    var chosen = document.getElementById("send-chosen");
    var progress = section.querySelector(".send-progress");
    var bar = document.getElementById("send-bar");
    var status = document.getElementById("send-status");
    var done = section.querySelector(".send-done");
    var files = [];

    section.querySelector(".needs-script").hidden = true;
    form.hidden = false;
    onWait = function () { status.textContent = section.dataset.retrying; };

    function choose(list) {
      files = Array.prototype.slice.call(list || []);
      var total = files.reduce(function (sum, file) { return sum + file.size; }, 0);
      chosen.textContent = files.length ? fill(section.dataset.chosen, files.length, sizeText(total)) : "";
      button.disabled = files.length === 0;
    }
    input.addEventListener("change", function () { choose(input.files); });
    var drop = form.querySelector(".drop");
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
      var saved = stored(DEVICE);
      if (saved) return Promise.resolve(saved);
      var made = {profile_name: "Browser", model_number: "browser"};
      // A server kept to those its operator invited asks for the invitation.
      var invitation = form.querySelector("#send-invitation");
      if (invitation && invitation.value.trim()) made.invitation = invitation.value.trim();
      return post(base + "api/v1/device/create", made)
        .then(function (made) {
          var fresh = {id: made.device_id, password: made.password};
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
      var saved = stored(UPLOAD);
      if (saved && saved.device === device.id && saved.files === fingerprint()) return Promise.resolve(saved);
      return post(base + "api/v1/auth/device", {}, basic(device))
        .then(function (login) {
          return post(base + "api/v1/key/create", {
            secure: 10, async: true, timeout: 43200,
            file: files.map(function (file) { return {name: file.name, size: file.size}; })
          }, "Bearer " + login.access_token);
        })
        .then(function (made) {
          var upload = {device: device.id, files: fingerprint(), key: made.key, link: made.link};
          store(UPLOAD, upload);
          return upload;
        });
    }

    function fileList(device, upload, state) {
      var body = {key: upload.key, state: state};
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
        var request = new XMLHttpRequest();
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
      var total = files.reduce(function (sum, file) { return sum + file.size; }, 0);
      function show(bytes) {
        bar.value = total ? bytes / total : 0;
        status.textContent = fill(section.dataset.progress, sizeText(bytes), sizeText(total));
      }
      // Each round asks what arrived and puts the rest, file by file.
      function round() {
        return fileList(device, saved, "transfer").then(function (reply) {
          var list = reply.file || [];
          if (list.length !== files.length) throw new Failure("the server's file list differs", false);
          var before = 0;
          var chain = Promise.resolve();
          files.forEach(function (file, index) {
            var arrived = Math.min(list[index].sent || 0, file.size);
            var at = before;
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
      var tries = 0;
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
      var link = document.getElementById("sent-link");
      link.href = saved.link;
      link.textContent = saved.link;
      var qr = document.getElementById("sent-qr");
      var svg = window.ferrovaneQr ? window.ferrovaneQr(saved.link) : null;
      if (svg) qr.src = "data:image/svg+xml;charset=utf-8," + encodeURIComponent(svg); else qr.hidden = true;
      if (section.scrollIntoView) section.scrollIntoView();
    }

    form.addEventListener("submit", function (event) {
      event.preventDefault();
      if (!files.length) return;
      form.hidden = true;
      progress.hidden = false;
      bar.value = 0;
      var attempts = 0;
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
})();
)js";

// The QR code of a sent key's link, drawn here so that no other origin and
// no server round trip is needed.
constexpr std::string_view kQrScript = R"js("use strict";
// A QR code of a text as an SVG document: byte mode, error correction
// level M, the smallest version that holds the text, the mask of least
// penalty. window.ferrovaneQr(text) gives the SVG's source, or null when
// the text does not fit.
(function () {
  // Error-correction codewords per block and blocks, level M, by version.
  var ECC = [0, 10, 16, 26, 18, 24, 16, 18, 22, 22, 26, 30, 22, 22, 24, 24, 28, 28, 26, 26, 26,
             26, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28];
  var BLOCKS = [0, 1, 1, 1, 2, 2, 4, 4, 4, 5, 5, 5, 8, 9, 9, 10, 10, 11, 13, 14, 16,
                17, 17, 18, 20, 21, 23, 25, 26, 28, 29, 31, 33, 35, 37, 38, 40, 43, 45, 47, 49];
  var FORMAT_M = 0;  // level M's two format bits

  function rawModules(version) {
    var result = (16 * version + 128) * version + 64;
    if (version >= 2) {
      var aligns = Math.floor(version / 7) + 2;
      result -= (25 * aligns - 10) * aligns - 55;
      if (version >= 7) result -= 36;
    }
    return result;
  }
  function dataCodewords(version) { return Math.floor(rawModules(version) / 8) - ECC[version] * BLOCKS[version]; }

  function multiply(x, y) {
    var z = 0;
    for (var i = 7; i >= 0; i--) {
      z = (z << 1) ^ ((z >>> 7) * 0x11d);
      z ^= ((y >>> i) & 1) * x;
    }
    return z;
  }
  function divisor(degree) {
    var result = [];
    for (var i = 0; i < degree - 1; i++) result.push(0);
    result.push(1);
    var root = 1;
    for (i = 0; i < degree; i++) {
      for (var j = 0; j < result.length; j++) {
        result[j] = multiply(result[j], root);
        if (j + 1 < result.length) result[j] ^= result[j + 1];
      }
      root = multiply(root, 0x02);
    }
    return result;
  }
  function remainder(data, by) {
    var result = by.map(function () { return 0; });
    data.forEach(function (b) {
      var factor = b ^ result.shift();
      result.push(0);
      by.forEach(function (coefficient, i) { result[i] ^= multiply(coefficient, factor); });
    });
    return result;
  }

  function alignments(version, size) {
    if (version === 1) return [];
    var count = Math.floor(version / 7) + 2;
    var step = version === 32 ? 26 : Math.ceil((version * 4 + 4) / (count * 2 - 2)) * 2;
    var result = [6];
    for (var pos = size - 7; result.length < count; pos -= step) result.splice(1, 0, pos);
    return result;
  }

  function encode(text) {
    var bytes = Array.prototype.slice.call(new TextEncoder().encode(text));
    var version = 1;
    for (; version <= 40; version++) {
      var bits = 4 + (version <= 9 ? 8 : 16) + 8 * bytes.length;
      if (bits <= dataCodewords(version) * 8) break;
    }
    if (version > 40) return null;
    var capacity = dataCodewords(version) * 8;
    var stream = [];
    function append(value, length) { for (var i = length - 1; i >= 0; i--) stream.push((value >>> i) & 1); }
    append(4, 4);
    append(bytes.length, version <= 9 ? 8 : 16);
    bytes.forEach(function (b) { append(b, 8); });
    append(0, Math.min(4, capacity - stream.length));
    append(0, (8 - stream.length % 8) % 8);
    for (var pad = 0xec; stream.length < capacity; pad ^= 0xec ^ 0x11) append(pad, 8);
    var data = [];
    for (var i = 0; i < stream.length; i += 8) {
      var byte = 0;
      for (var j = 0; j < 8; j++) byte = (byte << 1) | stream[i + j];
      data.push(byte);
    }

    // Blocks with their error correction, interleaved.
    var blockCount = BLOCKS[version];
    var eccLength = ECC[version];
    var rawCodewords = Math.floor(rawModules(version) / 8);
    var shortBlocks = blockCount - rawCodewords % blockCount;
    var shortLength = Math.floor(rawCodewords / blockCount);
    var by = divisor(eccLength);
    var blocks = [];
    for (i = 0, j = 0; i < blockCount; i++) {
      var piece = data.slice(j, j + shortLength - eccLength + (i < shortBlocks ? 0 : 1));
      j += piece.length;
      var ecc = remainder(piece, by);
      if (i < shortBlocks) piece.push(0);
      blocks.push(piece.concat(ecc));
    }
    var codewords = [];
    for (i = 0; i < blocks[0].length; i++) {
      for (j = 0; j < blocks.length; j++) {
        if (i !== shortLength - eccLength || j >= shortBlocks) codewords.push(blocks[j][i]);
      }
    }

    var size = version * 4 + 17;
    var dark = [], fixed = [];
    for (i = 0; i < size; i++) {
      dark.push(new Array(size).fill(false));
      fixed.push(new Array(size).fill(false));
    }
    function set(x, y, on) { dark[y][x] = on; fixed[y][x] = true; }
    for (i = 0; i < size; i++) {
      set(6, i, i % 2 === 0);
      set(i, 6, i % 2 === 0);
    }
    function finder(cx, cy) {
      for (var dy = -4; dy <= 4; dy++) {
        for (var dx = -4; dx <= 4; dx++) {
          var distance = Math.max(Math.abs(dx), Math.abs(dy));
          var x = cx + dx, y = cy + dy;
          if (x >= 0 && x < size && y >= 0 && y < size) set(x, y, distance !== 2 && distance !== 4);
        }
      }
    }
    finder(3, 3);
    finder(size - 4, 3);
    finder(3, size - 4);
    var positions = alignments(version, size);
    positions.forEach(function (ax, a) {
      positions.forEach(function (ay, b) {
        var last = positions.length - 1;
        if ((a === 0 && b === 0) || (a === 0 && b === last) || (a === last && b === 0)) return;
        for (var dy = -2; dy <= 2; dy++) {
          for (var dx = -2; dx <= 2; dx++) set(ax + dx, ay + dy, Math.max(Math.abs(dx), Math.abs(dy)) !== 1);
        }
      });
    });
    function format(mask) {
      var value = FORMAT_M << 3 | mask;
      var rem = value;
      for (var k = 0; k < 10; k++) rem = (rem << 1) ^ ((rem >>> 9) * 0x537);
      var word = ((value << 10) | rem) ^ 0x5412;
      function bit(k) { return ((word >>> k) & 1) !== 0; }
      for (k = 0; k <= 5; k++) set(8, k, bit(k));
      set(8, 7, bit(6));
      set(8, 8, bit(7));
      set(7, 8, bit(8));
      for (k = 9; k < 15; k++) set(14 - k, 8, bit(k));
      for (k = 0; k < 8; k++) set(size - 1 - k, 8, bit(k));
      for (k = 8; k < 15; k++) set(8, size - 15 + k, bit(k));
      set(8, size - 8, true);
    }
    format(0);
    if (version >= 7) {
      var rem = version;
      for (i = 0; i < 12; i++) rem = (rem << 1) ^ ((rem >>> 11) * 0x1f25);
      var word = version << 12 | rem;
      for (i = 0; i < 18; i++) {
        var on = ((word >>> i) & 1) !== 0;
        var a = size - 11 + i % 3, b = Math.floor(i / 3);
        set(a, b, on);
        set(b, a, on);
      }
    }

    // The codewords in the zigzag from the bottom right, skipping column 6.
    var at = 0;
    for (var right = size - 1; right >= 1; right -= 2) {
      if (right === 6) right = 5;
      for (var vertical = 0; vertical < size; vertical++) {
        for (j = 0; j < 2; j++) {
          var x = right - j;
          var upward = ((right + 1) & 2) === 0;
          var y = upward ? size - 1 - vertical : vertical;
          if (!fixed[y][x] && at < codewords.length * 8) {
            dark[y][x] = ((codewords[at >>> 3] >>> (7 - (at & 7))) & 1) !== 0;
            at++;
          }
        }
      }
    }

    var MASKS = [
      function (x, y) { return (x + y) % 2 === 0; },
      function (x, y) { return y % 2 === 0; },
      function (x) { return x % 3 === 0; },
      function (x, y) { return (x + y) % 3 === 0; },
      function (x, y) { return (Math.floor(x / 3) + Math.floor(y / 2)) % 2 === 0; },
      function (x, y) { return x * y % 2 + x * y % 3 === 0; },
      function (x, y) { return (x * y % 2 + x * y % 3) % 2 === 0; },
      function (x, y) { return ((x + y) % 2 + x * y % 3) % 2 === 0; }
    ];
    function applyMask(mask) {
      for (var y = 0; y < size; y++) {
        for (var x = 0; x < size; x++) if (!fixed[y][x] && MASKS[mask](x, y)) dark[y][x] = !dark[y][x];
      }
    }
    function penalty() {
      var score = 0, darkCount = 0;
      function lines(get) {
        for (var a = 0; a < size; a++) {
          var run = 1;
          for (var b = 1; b <= size; b++) {
            if (b < size && get(a, b) === get(a, b - 1)) { run++; continue; }
            if (run >= 5) score += run - 2;
            run = 1;
          }
          // 1:1:3:1:1 with four light modules on one side (outside is light).
          for (b = -4; b < size; b++) {
            var pattern = true;
            for (var k = 0; k < 7 && pattern; k++) {
              var module = b + k >= 0 && b + k < size && get(a, b + k);
              pattern = module === (k !== 1 && k !== 5);
            }
            if (!pattern) continue;
            var before = true, after = true;
            for (k = 1; k <= 4; k++) {
              before = before && !(b - k >= 0 && b - k < size && get(a, b - k));
              after = after && !(b + 6 + k < size && b + 6 + k >= 0 && get(a, b + 6 + k));
            }
            if (before || after) score += 40;
          }
        }
      }
      lines(function (row, column) { return dark[row][column]; });
      lines(function (column, row) { return dark[row][column]; });
      for (var y = 0; y < size; y++) {
        for (var x = 0; x < size; x++) {
          if (dark[y][x]) darkCount++;
          if (x + 1 < size && y + 1 < size && dark[y][x] === dark[y][x + 1] && dark[y][x] === dark[y + 1][x] &&
              dark[y][x] === dark[y + 1][x + 1]) score += 3;
        }
      }
      var total = size * size;
      score += (Math.ceil(Math.abs(darkCount * 20 - total * 10) / total) - 1) * 10;
      return score;
    }
    var best = 0, lowest = Infinity;
    for (var mask = 0; mask < 8; mask++) {
      applyMask(mask);
      format(mask);
      var score = penalty();
      if (score < lowest) { lowest = score; best = mask; }
      applyMask(mask);
    }
    applyMask(best);
    format(best);
    return dark;
  }

  window.ferrovaneQr = function (text) {
    var dark = encode(text);
    if (!dark) return null;
    var size = dark.length, quiet = 4, path = "";
    for (var y = 0; y < size; y++) {
      for (var x = 0; x < size; x++) if (dark[y][x]) path += "M" + (x + quiet) + " " + (y + quiet) + "h1v1h-1z";
    }
    var side = size + 2 * quiet;
    return '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ' + side + " " + side +
           '" shape-rendering="crispEdges"><rect width="100%" height="100%" fill="#fff"/><path fill="#000" d="' +
           path + '"/></svg>';
  };
})();
)js";

// FNV-1a, enough to tell one build's asset from another's in an ETag.
constexpr uint64_t fingerprint(std::string_view text) {
  uint64_t hash = 1469598103934665603ull;
  for (char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

template <uint64_t Hash>
struct Tag {
  static constexpr std::array<char, 19> text = [] {
    std::array<char, 19> out{};
    constexpr char kHex[] = "0123456789abcdef";
    out[0] = '"';
    for (int i = 0; i < 16; ++i) out[static_cast<size_t>(1 + i)] = kHex[(Hash >> (60 - 4 * i)) & 0xf];
    out[17] = '"';
    return out;
  }();
  static constexpr std::string_view view{text.data(), 18};
};

constexpr Asset kAssets[] = {
    {"ferrovane.css", "text/css; charset=utf-8", kStyle, Tag<fingerprint(kStyle)>::view},
    {"ferrovane.js", "text/javascript; charset=utf-8", kScript, Tag<fingerprint(kScript)>::view},
    {"send.js", "text/javascript; charset=utf-8", kSendScript, Tag<fingerprint(kSendScript)>::view},
    {"qr.js", "text/javascript; charset=utf-8", kQrScript, Tag<fingerprint(kQrScript)>::view},
};

}  // namespace

const Asset* findAsset(std::string_view path) {
  for (const auto& asset : kAssets) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

}  // namespace fvserver::web
