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
  function normalized(text) {
    var trimmed = text.trim();
    if (!/^[0-9A-Za-z \t-]*$/.test(trimmed)) return trimmed;
    return trimmed.replace(/[ \t-]/g, "").toLowerCase();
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

  function post(path, body, authorization) {
    var headers = {"Content-Type": "application/json"};
    if (authorization) headers.Authorization = authorization;
    return fetch(path, {method: "POST", headers: headers, body: JSON.stringify(body), cache: "no-store",
                        credentials: "omit"})
      .catch(function () { throw new Failure("no connection to the server", true); })
      .then(function (reply) {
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
      return post(base + "api/v1/device/create", {profile_name: "Browser", model_number: "browser"})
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
};

}  // namespace

const Asset* findAsset(std::string_view path) {
  for (const auto& asset : kAssets) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

}  // namespace fvserver::web
