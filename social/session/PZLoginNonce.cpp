/*
 * Keeps one login nonce record per URL scheme in the secure store as the text
 * "nonce|issuedAt|loginType": issue writes it, setLoginType rewrites its road, and replies read it
 * back. matchingNonceRecord demands a non-empty nonce in the client state, a record that parses,
 * an age within the lifetime and a nonce equal in constant time; roadTakes then ties the recorded
 * login type to the way the reply arrived. accept removes the record once both hold, so a reply
 * counts once, while matches checks the same without removing anything.
 */
#include "social/session/PZLoginNonce.h"

#include <charconv>
#include <cstdlib>

#include "platform/core/Clock.h"
#include "platform/core/Data.h"
#include "platform/core/Strings.h"
#include "platform/security/Random.h"
#include "platform/security/SecureMemory.h"
#include "platform/storage/SecureStore.h"

namespace fv {

namespace {

constexpr const char* kNonceService = "com.plaza.sdk.login-nonce";

// loginType stays None until setLoginType records a road, and roadTakes refuses a None record on
// every road, so a reply before that point is never accepted.
struct NonceRecord {
  std::string nonce;
  double issuedAt = 0;
  PZSessionLoginType loginType = PZSessionLoginType::None;
};

std::string encodeNonceRecord(const NonceRecord& record) {
  // The issue time is kept exactly (shortest text that reads back the same):
  // rounded to the second, a nonce issued late in a second would lie in the
  // future, and a reply arriving before then would not count.
  char issued[32];
  // The buffer holds any shortest double text; e.g. an issue time of 12.5 is stored as "12.5", not
  // rounded to 12 or 13.
  const auto written = std::to_chars(issued, issued + sizeof issued, record.issuedAt);
  return record.nonce + "|" + std::string(issued, written.ptr) + "|" +
         std::to_string(static_cast<int>(record.loginType));
}

std::optional<NonceRecord> readNonceRecord(const std::string& scheme) {
  auto stored = platform::SecureStore::standard().copyString(kNonceService, scheme);
  if (!stored) return std::nullopt;
  const std::string& text = *stored;
  const auto first = text.find('|');
  const auto second = first == std::string::npos ? std::string::npos : text.find('|', first + 1);
  // Both separators are needed and the nonce must be non-empty; e.g. "abc|12.5|2" splits at 3 and
  // 8 into nonce "abc", time 12.5 and type 2.
  if (second == std::string::npos || first == 0) return std::nullopt;
  NonceRecord record;
  record.nonce = text.substr(0, first);
  const auto issued = platform::parseDouble(std::string_view(text).substr(first + 1, second - first - 1));
  if (!issued) return std::nullopt;
  record.issuedAt = *issued;
  // atoi reads 0 from a non-numeric tail; any value below 0 or above TestUser is refused.
  const int type = std::atoi(text.c_str() + second + 1);
  if (type < 0 || type > static_cast<int>(PZSessionLoginType::TestUser)) return std::nullopt;
  record.loginType = static_cast<PZSessionLoginType>(type);
  return record;
}

bool isLiveNonce(const NonceRecord& record) {
  // A negative age and an age past kLifetimeSeconds both fail; e.g. issued at 100 and checked at
  // 3700 gives an age of 3600, still live.
  const double age = platform::Clock::current()->now().secondsSince1970 - record.issuedAt;
  return age >= 0 && age <= PZLoginNonce::kLifetimeSeconds;
}

// The stored record when the client state carries its nonce and it is live.
std::optional<NonceRecord> matchingNonceRecord(const std::string& scheme,
                                               const std::optional<platform::Dictionary>& clientState) {
  if (!clientState) return std::nullopt;
  const platform::Value& sent = clientState->get(kPZClientStateNonceKey);
  // Values that are not strings, or are empty, are refused before the store is read.
  if (!sent.isString() || sent.asString().empty()) return std::nullopt;
  auto record = readNonceRecord(scheme);
  if (!record || !isLiveNonce(*record)) return std::nullopt;
  // The comparison takes the same time however many leading characters agree.
  if (!platform::constantTimeEquals(platform::ByteView(std::string_view(sent.asString())),
                                    platform::ByteView(std::string_view(record->nonce)))) {
    return std::nullopt;
  }
  return record;
}

bool roadTakes(PZLoginNonce::Road road, PZSessionLoginType type) {
  // The inline dialog completes only attempts recorded as WebView, and opened URLs only
  // PlazaApplication or Safari ones, so a reply cannot finish an attempt made by another road.
  if (road == PZLoginNonce::Road::InlineDialog) return type == PZSessionLoginType::WebView;
  return type == PZSessionLoginType::PlazaApplication || type == PZSessionLoginType::Safari;
}

}  // namespace

std::optional<std::string> PZLoginNonce::issue(const std::string& scheme) {
  // 16 random bytes give a 32-character hex nonce; when no bytes or no store write can be had the
  // caller gets nothing.
  auto bytes = platform::randomBytes(16);
  if (!bytes) return std::nullopt;
  NonceRecord record{platform::hexEncode(*bytes), platform::Clock::current()->now().secondsSince1970,
                     PZSessionLoginType::None};
  // Writing under the same scheme replaces any earlier record, so only the newest attempt's nonce
  // can match.
  if (!platform::SecureStore::standard().setString(kNonceService, scheme, encodeNonceRecord(record))) {
    return std::nullopt;
  }
  return record.nonce;
}

void PZLoginNonce::setLoginType(const std::string& scheme, const std::string& nonce, PZSessionLoginType loginType) {
  auto record = readNonceRecord(scheme);
  // A nonce replaced by a later issue leaves the newer record untouched.
  if (!record || record->nonce != nonce) return;
  record->loginType = loginType;
  (void)platform::SecureStore::standard().setString(kNonceService, scheme, encodeNonceRecord(*record));
}

std::optional<PZSessionLoginType> PZLoginNonce::accept(const std::string& scheme,
                                                       const std::optional<platform::Dictionary>& clientState,
                                                       Road road) {
  auto record = matchingNonceRecord(scheme, clientState);
  if (!record || !roadTakes(road, record->loginType)) return std::nullopt;
  // Removed only after both checks pass, so a reply on the wrong road leaves the record for the
  // right one.
  discard(scheme);
  return record->loginType;
}

bool PZLoginNonce::matches(const std::string& scheme, const std::optional<platform::Dictionary>& clientState) {
  auto record = matchingNonceRecord(scheme, clientState);
  // Same checks as accept on the OpenedURL road, but the record stays in the store.
  return record && roadTakes(Road::OpenedURL, record->loginType);
}

void PZLoginNonce::discard(const std::string& scheme) {
  (void)platform::SecureStore::standard().remove(kNonceService, scheme);
}

}  // namespace fv
