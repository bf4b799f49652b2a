/*
 * Holds every file served under /static/ as a compiled-in table: the style sheet written out here
 * and the scripts from WebScripts.h, each paired with its content type and an ETag. The ETag is
 * worked out during compilation. fingerprint hashes a body, Tag turns that hash into a quoted
 * string in static storage, and each table entry points at it, so nothing is computed or allocated
 * at run time. findAsset is the only way in; it hands back a pointer into the table, which lives
 * as long as the program.
 */
#include "server/web/Assets.h"

#include <array>
#include <cstdint>

#include "WebScripts.h"

namespace fvserver::web {
namespace {

// The colours are set once as custom properties on :root and redefined for a dark colour scheme,
// so every rule that reads var(--…) switches with it. The narrow-screen block at the end works
// because it comes after the rules it overrides, which have the same specificity. [hidden] carries
// !important so that the hidden attribute still wins over display rules such as .row's flex.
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

// FNV-1a, enough to tell one build's asset from another's in an ETag.
constexpr uint64_t fingerprint(std::string_view text) {
  // Starts from the standard 64-bit FNV-1a starting value. Unsigned arithmetic makes the multiply
  // wrap modulo 2^64, which is defined behaviour and keeps the function usable in a constant
  // expression.
  uint64_t hash = 1469598103934665603ull;
  for (char c : text) {
    // Each byte goes in as 0–255. Without the cast, a signed char above 0x7f would be
    // sign-extended and flip the hash's upper bits too.
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

// There is one instantiation per distinct hash. The text is a static constexpr member, so the
// string_view each Asset keeps points to storage that lives for the whole program, and two
// identical bodies share it.
template <uint64_t Hash>
struct Tag {
  // Nineteen characters: a quote, sixteen hex digits, a quote and a trailing zero left by
  // value-initialisation. Digits run from the top nibble down: i = 0 shifts by 60 and puts bits
  // 60–63 into out[1], and i = 15 shifts by 0 and puts bits 0–3 into out[16]. So
  // 0x00000000000000ff would read "00000000000000ff".
  static constexpr std::array<char, 19> text = [] {
    std::array<char, 19> out{};
    constexpr char kHex[] = "0123456789abcdef";
    out[0] = '"';
    for (int i = 0; i < 16; ++i) out[static_cast<size_t>(1 + i)] = kHex[(Hash >> (60 - 4 * i)) & 0xf];
    out[17] = '"';
    return out;
  }();
  // Eighteen characters, leaving out the zero in out[18], so the ETag is exactly the quotes and
  // the 16 digits.
  static constexpr std::string_view view{text.data(), 18};
};

// Every script shares this type, whether it is loaded as a classic script or as a module.
constexpr std::string_view kScriptType = "text/javascript; charset=utf-8";

// findAsset searches this table in order and the first equal path wins, so each path must appear
// only once. Paths are relative to /static/ and may hold slashes, as the noble/ entries do; they
// are compared as whole strings.
constexpr Asset kAssets[] = {
    {"ferrovane.css", "text/css; charset=utf-8", kStyle, Tag<fingerprint(kStyle)>::view},
    // The scripts, from server/web/js (WebScripts.h is made from them as
    // the server builds): ferrovane.js a classic script, the others modules
    // that send.js imports.
    {"ferrovane.js", kScriptType, kPageScript, Tag<fingerprint(kPageScript)>::view},
    {"send.js", kScriptType, kSendScript, Tag<fingerprint(kSendScript)>::view},
    {"qr.js", kScriptType, kQrScript, Tag<fingerprint(kQrScript)>::view},
    {"size.js", kScriptType, kSizeScript, Tag<fingerprint(kSizeScript)>::view},
    // A key's page of an end-to-end encrypted key: e2e.js, receive.js, which
    // imports it and zip.js, and the service worker that saves what they
    // decrypt. e2e.js imports the @noble packages by bare name, which the
    // page's import map (encryptedKeyPage) maps to noble/; records.js, the
    // record stream, imports nothing, so that the worker (which has no
    // import map) shares it.
    {"e2e.js", kScriptType, kE2eScript, Tag<fingerprint(kE2eScript)>::view},
    {"records.js", kScriptType, kRecordsScript, Tag<fingerprint(kRecordsScript)>::view},
    {"receive.js", kScriptType, kReceiveScript, Tag<fingerprint(kReceiveScript)>::view},
    {"zip.js", kScriptType, kZipScript, Tag<fingerprint(kZipScript)>::view},
    {"save-worker.js", kScriptType, kSaveWorkerScript, Tag<fingerprint(kSaveWorkerScript)>::view},
    // The pure-JavaScript cipher e2e.js uses where a page has no WebCrypto.
    {"js-cipher.js", kScriptType, kJsCipherScript, Tag<fingerprint(kJsCipherScript)>::view},
    {"noble/ciphers/_polyval.js", kScriptType, kNoble_ciphers__polyval, Tag<fingerprint(kNoble_ciphers__polyval)>::view},
    {"noble/ciphers/aes.js", kScriptType, kNoble_ciphers_aes, Tag<fingerprint(kNoble_ciphers_aes)>::view},
    {"noble/ciphers/utils.js", kScriptType, kNoble_ciphers_utils, Tag<fingerprint(kNoble_ciphers_utils)>::view},
    {"noble/curves/abstract/curve.js", kScriptType, kNoble_curves_abstract_curve, Tag<fingerprint(kNoble_curves_abstract_curve)>::view},
    {"noble/curves/abstract/edwards.js", kScriptType, kNoble_curves_abstract_edwards, Tag<fingerprint(kNoble_curves_abstract_edwards)>::view},
    {"noble/curves/abstract/hash-to-curve.js", kScriptType, kNoble_curves_abstract_hash_to_curve, Tag<fingerprint(kNoble_curves_abstract_hash_to_curve)>::view},
    {"noble/curves/abstract/modular.js", kScriptType, kNoble_curves_abstract_modular, Tag<fingerprint(kNoble_curves_abstract_modular)>::view},
    {"noble/curves/abstract/montgomery.js", kScriptType, kNoble_curves_abstract_montgomery, Tag<fingerprint(kNoble_curves_abstract_montgomery)>::view},
    {"noble/curves/ed25519.js", kScriptType, kNoble_curves_ed25519, Tag<fingerprint(kNoble_curves_ed25519)>::view},
    {"noble/curves/utils.js", kScriptType, kNoble_curves_utils, Tag<fingerprint(kNoble_curves_utils)>::view},
    {"noble/hashes/_blake.js", kScriptType, kNoble_hashes__blake, Tag<fingerprint(kNoble_hashes__blake)>::view},
    {"noble/hashes/_md.js", kScriptType, kNoble_hashes__md, Tag<fingerprint(kNoble_hashes__md)>::view},
    {"noble/hashes/_u64.js", kScriptType, kNoble_hashes__u64, Tag<fingerprint(kNoble_hashes__u64)>::view},
    {"noble/hashes/argon2.js", kScriptType, kNoble_hashes_argon2, Tag<fingerprint(kNoble_hashes_argon2)>::view},
    {"noble/hashes/blake2.js", kScriptType, kNoble_hashes_blake2, Tag<fingerprint(kNoble_hashes_blake2)>::view},
    {"noble/hashes/crypto.js", kScriptType, kNoble_hashes_crypto, Tag<fingerprint(kNoble_hashes_crypto)>::view},
    {"noble/hashes/hkdf.js", kScriptType, kNoble_hashes_hkdf, Tag<fingerprint(kNoble_hashes_hkdf)>::view},
    {"noble/hashes/hmac.js", kScriptType, kNoble_hashes_hmac, Tag<fingerprint(kNoble_hashes_hmac)>::view},
    {"noble/hashes/sha2.js", kScriptType, kNoble_hashes_sha2, Tag<fingerprint(kNoble_hashes_sha2)>::view},
    {"noble/hashes/utils.js", kScriptType, kNoble_hashes_utils, Tag<fingerprint(kNoble_hashes_utils)>::view},
};

}  // namespace

// A linear search with exact byte comparison, with no case folding and no normalisation, so
// "./ferrovane.css" or "FERROVANE.css" gives nullptr. The pointer is into the static table and
// must not be freed.
const Asset* findAsset(std::string_view path) {
  for (const auto& asset : kAssets) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

}  // namespace fvserver::web
