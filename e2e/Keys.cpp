/*
 * Turns a key's text forms into values and back. parseTypedKey splits typed text into tokens with
 * keyTokens, reads the leading digit tokens as the looked-up digits, and reads the remaining
 * tokens as word indices whose count picks the key kind. parseLink takes the secret from a link's
 * fragment and the digits from the last path segment. formatTypedKey and formatLink write the
 * forms those two read back. canonicalOrigin reduces a server address to its scheme, host and any
 * non-default port. Texts that held secret words or bytes are wiped with secureZero before they
 * are dropped, on error returns too.
 */
#include "e2e/Keys.h"

#include <algorithm>

#include "e2e/E2eError.h"
#include "e2e/Words.h"
#include "platform/core/Url.h"
#include "e2e/KeySchedule.h"
#include "platform/security/Random.h"
#include "platform/security/SecureMemory.h"

namespace fv::e2e {

using platform::ByteView;
using platform::Result;

namespace {

// The separator that formatTypedKey writes between the digits and the words; keyTokens reads it as
// a space, so it may be typed or left out.
constexpr std::string_view kMiddleDot = "\xC2\xB7";

bool allDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Tokens of a typed key: ASCII lower-cased, the separators a person uses
// turned into spaces.
std::vector<std::string> keyTokens(std::string_view text) {
  std::string spaced;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.substr(i, kMiddleDot.size()) == kMiddleDot) {
      spaced += ' ';
      // Steps over the separator's remaining byte; the loop's ++i then moves past its last one, so
      // both bytes give a single space.
      i += kMiddleDot.size() - 1;
      continue;
    }
    char c = text[i];
    if (c == '-' || c == ',' || c == '.' || c == '\t' || c == '\n' || c == '\r') c = ' ';
    // Only ASCII letters are lower-cased; other bytes pass through unchanged, so a non-ASCII
    // letter stays in its token and fails the word lookup later.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    spaced += c;
  }
  std::vector<std::string> tokens;
  std::size_t at = 0;
  // Runs of spaces give no empty tokens: "  964-126, PLUM" becomes "964", "126" and "plum".
  while (at < spaced.size()) {
    std::size_t start = spaced.find_first_not_of(' ', at);
    if (start == std::string::npos) break;
    std::size_t end = spaced.find(' ', start);
    if (end == std::string::npos) end = spaced.size();
    tokens.push_back(spaced.substr(start, end - start));
    at = end;
  }
  platform::secureZero(spaced);
  return tokens;
}

platform::Error malformed(std::string description) {
  return e2eError(E2eErrorCode::MalformedKey, std::move(description));
}

// A token quoted for a message: printable ASCII only, so nothing typed can
// reach a terminal as a control sequence.
std::string quoted(std::string_view token) {
  std::string out = "\"";
  for (char c : token) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  return out + "\"";
}

}  // namespace

namespace {

// The words are the secret part: the texts they were read from are wiped
// however the reading ends.
struct WipedTokens {
  std::vector<std::string> tokens;
  // Runs on every return from parseTypedKey, error or not, because the wiped object owns the
  // tokens.
  ~WipedTokens() {
    for (std::string& token : tokens) platform::secureZero(token);
  }
};

}  // namespace

Result<TypedKey> parseTypedKey(std::string_view text) {
  WipedTokens wiped{keyTokens(text)};
  const std::vector<std::string>& tokens = wiped.tokens;
  std::string digits;
  std::size_t i = 0;
  // Leading all-digit tokens are joined, so "964 126" and "9 6 4 1 2 6" both give "964126"; a word
  // first leaves the digits empty and fails the count.
  for (; i < tokens.size() && allDigits(tokens[i]); ++i) digits += tokens[i];
  if (digits.size() != kLookedUpDigits) {
    return malformed("A key starts with its 6 digits, such as \"964 126 \xC2\xB7 plum orbit\".");
  }
  // One byte per remaining token. A token that is not a word fails here, before the word count is
  // checked, so "plum orbitt" reports the word and not the count.
  Secret secret(tokens.size() - i);
  for (std::size_t w = 0; i < tokens.size(); ++i, ++w) {
    std::optional<std::uint8_t> index = wordIndex(tokens[i]);
    if (!index) return malformed(quoted(tokens[i]) + " is not one of the words a key is made of.");
    secret.data()[w] = *index;
  }
  TypedKey key;
  key.lookedUp = digits;
  // Only 2 or 6 words are accepted; 0, 1, 3 or any other count gets a message naming that count.
  if (secret.size() == kDeviceKeyWords) {
    key.kind = KeyKind::DeviceToDevice;
  } else if (secret.size() == kParkedKeyWords) {
    key.kind = KeyKind::TypedParked;
  } else {
    std::string message = "The key has ";
    message += std::to_string(secret.size());
    message += " words after its digits; it needs 2 (from another device) or 6 (a parked key).";
    return malformed(message);
  }
  key.secretPart = std::move(secret);
  return key;
}

std::string formatLookedUp(std::string_view lookedUp) {
  // Text of any other length is returned as it is; "964126" becomes "964 126".
  if (lookedUp.size() != kLookedUpDigits) return std::string(lookedUp);
  std::string text(lookedUp.substr(0, 3));
  text += ' ';
  text += lookedUp.substr(3);
  return text;
}

std::string formatTypedKey(std::string_view lookedUp, ByteView secretPart) {
  std::string text = formatLookedUp(lookedUp) + " " + std::string(kMiddleDot);
  for (std::uint8_t b : secretPart) {
    text += ' ';
    text += word(b);
  }
  return text;
}

// One random byte per word: 2 for a device-to-device key, 6 for a parked key.
Result<Secret> newSecretPart(KeyKind kind) {
  Secret secret(kind == KeyKind::DeviceToDevice ? kDeviceKeyWords : kParkedKeyWords);
  if (!platform::fillRandom(secret.span())) return e2eError(E2eErrorCode::RandomFailed, "No random bytes.");
  return secret;
}

Result<Secret> newLinkSecret() {
  Secret secret(kLinkSecretSize);
  if (!platform::fillRandom(secret.span())) return e2eError(E2eErrorCode::RandomFailed, "No random bytes.");
  return secret;
}

Result<LinkKey> parseLink(std::string_view link) {
  // The first '#' splits the link: everything after it is the secret, and everything before it is
  // parsed as the URL.
  std::size_t hash = link.find('#');
  if (hash == std::string_view::npos) {
    return e2eError(E2eErrorCode::DamagedLinkSecret, "The link has no secret part (after \"#\").");
  }
  std::string_view fragment = link.substr(hash + 1);
  std::optional<platform::Bytes> secret =
      fragment.size() == 22 ? fromB64u(fragment) : std::nullopt;
  if (!secret || secret->size() != kLinkSecretSize) {
    if (secret) platform::secureZero(*secret);
    return e2eError(E2eErrorCode::DamagedLinkSecret, "The link's secret part is damaged.");
  }
  LinkKey key;
  // The decoded buffer is wiped once it is copied into the Secret, and also on the refusal path
  // above.
  key.linkSecret = Secret(*secret);
  platform::secureZero(*secret);
  std::optional<platform::Url> url = platform::Url::parse(link.substr(0, hash));
  std::string_view path = url ? std::string_view(url->path()) : std::string_view();
  // The segment after the final '/'; "/r/964126" gives "964126". A URL that does not parse gives
  // an empty path and so a malformed-key error. The secret is checked first, so a link damaged in
  // both places reports the damaged secret.
  std::string_view last = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  if (last.size() != kLookedUpDigits || !allDigits(last)) {
    return malformed("The link does not end in a key's 6 digits.");
  }
  key.lookedUp = std::string(last);
  return key;
}

std::string formatLink(std::string_view origin, std::string_view lookedUp, const Secret& linkSecret) {
  std::string link(origin);
  link += "/r/";
  link += lookedUp;
  link += '#';
  link += b64u(linkSecret.view());
  return link;
}

Result<std::string> canonicalOrigin(std::string_view serverUrl) {
  std::optional<platform::Url> url = platform::Url::parse(serverUrl);
  if (!url || !url->hasAuthority() || url->host().empty()) {
    return e2eError(E2eErrorCode::NotAServerAddress, "The server's address is not a web address.");
  }
  std::string scheme = url->scheme();
  std::string host = url->host();
  for (std::string* s : {&scheme, &host}) {
    std::transform(s->begin(), s->end(), s->begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  }
  int defaultPort = scheme == "https" ? 443 : scheme == "http" ? 80 : 0;
  if (defaultPort == 0) {
    return e2eError(E2eErrorCode::NotAServerAddress, "The server's address is not an http or https address.");
  }
  std::string origin = scheme;
  origin += "://";
  // An IPv6 literal keeps its brackets, so that the port stays apart.
  bool ipv6 = host.find(':') != std::string::npos;
  if (ipv6) origin += '[';
  origin += host;
  if (ipv6) origin += ']';
  if (url->port() && *url->port() != defaultPort) {
    origin += ':';
    origin += std::to_string(*url->port());
  }
  return origin;
}

}  // namespace fv::e2e
