#include "server/keys/ServiceContext.h"

#include "platform/core/Json.h"
#include "platform/core/Log.h"
#include "platform/core/Strings.h"
#include "platform/core/Try.h"
#include "platform/core/Url.h"
#include "platform/security/Digest.h"
#include "platform/security/Encoding.h"
#include "platform/security/SecureMemory.h"

namespace fvserver::keyservice {
namespace {

// A key a person wishes for ("key/update/<key>") is any text of this many bytes.
constexpr size_t kMaxWishedKeyBytes = 64;

// Whether `origin` ("https://host[:port]", what a browser sends in
// "Origin") is the public URL's own: the same scheme, host and port.
bool isOwnOrigin(std::string_view origin, const std::string& publicUrl) {
  const auto theirs = platform::Url::parse(origin);
  const auto ours = platform::Url::parse(publicUrl);
  if (!theirs || !ours) return false;
  auto port = [](const platform::Url& url) {
    return url.port().value_or(platform::equalsIgnoringCase(url.scheme(), "https") ? 443 : 80);
  };
  return platform::equalsIgnoringCase(theirs->scheme(), ours->scheme()) &&
         platform::equalsIgnoringCase(theirs->host(), ours->host()) && port(*theirs) == port(*ours);
}

}  // namespace

// --- the reply forms ----------------------------------------------------------------

Response json(int status, const platform::Dictionary& body) {
  return Response{status, {}, platform::jsonEncode(platform::Value(body)).value_or("{}"), "application/json"};
}

Response error(int status, std::string text) { return json(status, {{"error", std::move(text)}}); }

Response busy() {
  Response response = error(503, "the server is busy; try again");
  response.headers.push_back({"Retry-After", "1"});
  return response;
}

Response failed(const platform::Error& failure) {
  platform::logf("ferrovane-server: %@", printable(failure.localizedDescription()));
  // Told to come again (503) only when the database was not reached: a
  // call that reached it and got no answer may have made its change, and
  // a client sends a request that must not be applied twice again only
  // after a 503.
  if (isUnanswered(failure)) return error(500, "the server's store did not answer; the request may have been done");
  if (!isUnreachable(failure)) return error(500, "the server failed");
  Response response = error(503, "the server's store is not answering; try again");
  response.headers.push_back({"Retry-After", "5"});
  return response;
}

// The clients and the pages send JSON, and the pages send it from our
// origin: a form's body, a fetch's text or another origin would spend the
// visitor's budgets (registrations, look-ups) for another site.
std::optional<Response> refusedFromAnotherSite(const Request& request, const std::string& publicUrl) {
  const std::string declared = request.header("Content-Type");
  const std::string type = platform::toLowerAscii(platform::trim(declared.substr(0, declared.find(';'))));
  if (type != "application/json") return error(415, "the body must be JSON (Content-Type: application/json)");
  const std::string origin = request.header("Origin");
  if (!origin.empty() && !isOwnOrigin(origin, publicUrl)) return error(403, "requests from another site are refused");
  return std::nullopt;
}

// --- keys and secrets -------------------------------------------------------------

bool delivered(const KeyRecord& key) { return !key.parked && key.downloadCount > 0; }

// Generated keys (6 digits, 8 lower-case letters and digits) and keys
// people wished for alike; control characters are C0, DEL and C1.
bool isKeyText(std::string_view text) {
  if (text.empty() || text.size() > kMaxWishedKeyBytes || !platform::isValidUtf8(text)) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return false;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f) return false;
  }
  return true;
}

platform::Bytes saltedDigest(const platform::Bytes& salt, const std::string& password) {
  return platform::saltedSha256(salt, platform::byteView(password));
}

std::string tokenDigest(const std::string& token) {
  return platform::hexEncode(platform::sha256(platform::byteView(token)));
}

std::optional<platform::Bytes> b64uOfSize(const platform::Value& value, size_t size) {
  auto bytes = value.isString() ? platform::base64Decode(value.asString(), platform::Base64Alphabet::UrlSafe,
                                                         platform::Base64Padding::Unpadded)
                                : std::nullopt;
  if (!bytes || bytes->size() != size) return std::nullopt;
  return bytes;
}

// --- the context -------------------------------------------------------------------

std::optional<Response> ServiceContext::tooLate(ServerEnv::TimePoint queued) const {
  if (clock.monotonicNow() - queued <= platform::Duration(settings.longestQueueWaitSeconds)) return std::nullopt;
  return busy();
}

Response ServiceContext::limited(int seconds) const {
  ++limitedRequests;
  Response response = error(429, "too many requests");
  response.headers.push_back({"Retry-After", std::to_string(seconds)});
  return response;
}

std::optional<Response> ServiceContext::refusedFor(int seconds) const {
  if (seconds <= 0) return std::nullopt;
  return limited(seconds);
}

platform::Result<std::string> ServiceContext::authenticate(Access access,
                                                           const platform::Credentials& credentials) const {
  switch (access) {
    case Access::open:
      return std::string();
    case Access::device: {
      if (credentials.scheme != platform::AuthScheme::basic || credentials.user.size() > 64) return std::string();
      auto device = FERRO_TRY(store.device(credentials.user));
      if (!device || !platform::constantTimeEquals(saltedDigest(device->salt, credentials.secret),
                                                   device->passwordDigest)) {
        return std::string();
      }
      return device->id;
    }
    case Access::token: {
      if (credentials.scheme != platform::AuthScheme::bearer || credentials.secret.size() > 256) return std::string();
      auto token = FERRO_TRY(store.token(tokenDigest(credentials.secret)));
      if (!token || token->issuedTime < clock.unixNow() - settings.tokenLifetimeSeconds) return std::string();
      auto device = FERRO_TRY(store.device(token->deviceId));
      return device ? token->deviceId : std::string();
    }
  }
  return std::string();
}

KeyBudgets::Hold ServiceContext::lookUp(const std::string& address, const std::string& deviceId,
                                        const std::string& key, KeyBudgets::Spend spend) const {
  return budgets.lookUp(address, deviceId, key, spend, clock.monotonicNow());
}

void ServiceContext::foundKey(Call& call, const std::string& key) const {
  call.hold->found(key, clock.monotonicNow());
}

platform::Result<std::optional<KeyRecord>> ServiceContext::liveKey(const std::string& text) const {
  // A key, or a link that names one (a wished key may hold "/r/" itself, so
  // the text as it is goes first).
  const std::string key = platform::trim(text);
  std::optional<KeyRecord> record;
  if (isKeyText(key)) {
    FERRO_TRY(record, store.key(key));
  }
  if (!record) {
    if (auto at = key.rfind("/r/"); at != std::string::npos) {
      const std::string named = platform::trim(platform::percentUnescape(key.substr(at + 3)).value_or(""));
      if (isKeyText(named)) {
        FERRO_TRY(record, store.key(named));
      }
    }
  }
  if (!record || record->expiresTime <= clock.unixNow()) return std::optional<KeyRecord>();
  return record;
}

platform::Result<std::optional<KeyRecord>> ServiceContext::keyForCall(
    Call& call, const std::function<bool(const KeyRecord&)>& answered) const {
  auto key = FERRO_TRY(liveKey(call.key));
  if (!key || !answered(*key)) {
    wrongKey(call);
    return std::optional<KeyRecord>();
  }
  foundKey(call, key->key);
  return key;
}

}  // namespace fvserver::keyservice
