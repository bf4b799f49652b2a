/*
 * Loads one URL request for a single handler. When the caller allows it and the shared disk cache
 * holds the URL, the answer comes from the cache; otherwise a platform UrlConnection calls back
 * into the delegate methods here. Those run willSendRequest on redirects, then didReceiveResponse
 * and didReceiveData for each chunk, and end in didFinishLoading or didFail. Both ends go through
 * reportResponse or reportError, which drop the self-reference and take the handler, so it runs at
 * most once. Successful CDN bodies are written back to the cache, and every log entry passes
 * through token masking first.
 */
#include "social/requests/PZURLConnection.h"

#include <algorithm>

#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/core/Strings.h"
#include "platform/net/UrlError.h"
#include "social/base/PZError.h"
#include "social/base/PZLogger.h"
#include "social/base/PZSettings.h"
#include "social/base/PZUtility.h"
#include "social/cache/PZDataDiskCache.h"
#include "social/requests/PZSessionlessRequestConnection.h"

namespace fv {

namespace {

constexpr const char* kConnectionTokenParameter = "access_token=";

// Tokens the logger does not know yet (a test user's, one in an extension
// reply) must not reach the log either: every "access_token=" value in the
// text is replaced.
std::string maskedAccessTokens(std::string_view text) {
  // Copies the text through each "access_token=" and puts the replacement in place of the value,
  // which ends at the first of & # ' " space CR LF, or at the end. Example:
  // "a?access_token=XYZ&b=1" becomes "a?access_token=" + replacement + "&b=1".
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t found = text.find(kConnectionTokenParameter, pos);
    if (found == std::string_view::npos) break;
    const std::size_t valueStart = found + std::string_view(kConnectionTokenParameter).size();
    std::size_t valueEnd = text.find_first_of("&#'\" \r\n", valueStart);
    if (valueEnd == std::string_view::npos) valueEnd = text.size();
    out.append(text.substr(pos, valueStart - pos));
    out += kPZAccessTokenReplacement;
    pos = valueEnd;
  }
  out.append(text.substr(pos));
  return out;
}

// A batch reply carries each entry's body as JSON text inside a string, so
// a token there (an extension's) stands as \"access_token\":\"...\", which
// no member redaction sees: its value is masked here.
std::string maskedEscapedAccessTokens(std::string_view text) {
  // These are the key and the quote as they appear inside a JSON string, where each quote is
  // preceded by a backslash.
  static constexpr std::string_view kEscapedKey = "\\\"access_token\\\"";
  static constexpr std::string_view kEscapedQuote = "\\\"";
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t found = text.find(kEscapedKey, pos);
    if (found == std::string_view::npos) break;
    // Spaces, one optional colon and more spaces may stand between the key and its value.
    std::size_t i = found + kEscapedKey.size();
    while (i < text.size() && text[i] == ' ') ++i;
    if (i < text.size() && text[i] == ':') ++i;
    while (i < text.size() && text[i] == ' ') ++i;
    // A value that is not a quoted string, such as a number, is left as it is. The scan resumes
    // past the key, so the key is not matched again.
    if (text.substr(i, kEscapedQuote.size()) != kEscapedQuote) {
      out.append(text.substr(pos, i - pos));
      pos = i;
      continue;
    }
    i += kEscapedQuote.size();
    // With `\"access_token\": \"BATCHSECRET\"`, everything up to and including the opening escaped
    // quote is kept, the mask replaces BATCHSECRET, and copying resumes at the closing escaped
    // quote. An unterminated value is masked to the end of the text.
    std::size_t end = text.find(kEscapedQuote, i);
    if (end == std::string_view::npos) end = text.size();
    out.append(text.substr(pos, i - pos));
    out += platform::kRedactedMask;
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

void logConnection(const std::string& text) {
  PZLogger::singleShotLogEntryFormat(kPZLoggingBehaviorPZURLConnections, "%@", text);
}

// Only 2xx counts, so redirects and error pages are never stored.
bool isSuccessStatus(int status) { return status >= 200 && status < 300; }

}  // namespace

// ConstructionKey's constructor is private to this class, so only create() can build an object,
// while make_shared can still reach this public constructor.
PZURLConnection::PZURLConnection(ConstructionKey, bool skipRoundTripIfCached, std::size_t maxBodyLength)
    : skipRoundtripIfCached_(skipRoundTripIfCached), maxBodyLength_(maxBodyLength) {}

std::shared_ptr<PZURLConnection> PZURLConnection::create(const platform::Url& url, Handler handler) {
  return create(platform::UrlRequest(url), true, std::move(handler));
}

std::shared_ptr<PZURLConnection> PZURLConnection::create(platform::UrlRequest request, bool skipRoundTripIfCached,
                                                         Handler handler, std::size_t maxBodyLength) {
  auto self = std::make_shared<PZURLConnection>(ConstructionKey{}, skipRoundTripIfCached, maxBodyLength);
  self->serial_ = PZLogger::newSerialNumber();
  // The cache is consulted only when the caller allows skipping the round trip. On a hit, the
  // handler runs right here, before create() returns. It gets no response, and handler_ is never
  // stored, so a later cancel() reports nothing.
  Body cached = skipRoundTripIfCached ? getCache()->dataForURL(request.url()) : nullptr;
  if (cached) {
    logConnection(platform::format("PZUrlConnection: <#%lu>.  Cached response %lu kB\n", self->serial_,
                                   cached->size() / 1024));
    if (handler) handler(*self, std::nullopt, std::nullopt, cached);
  } else {
    self->handler_ = std::move(handler);
    self->start(std::move(request));
  }
  // Every creation repeats the idempotent install and gives the install ping its chance, whether
  // or not the answer came from the cache.
  installSessionlessRequestConnection();
  PZSettings::autoPublishInstall(std::nullopt);
  return self;
}

void PZURLConnection::start(platform::UrlRequest request) {
  // This is the start of the Duration shown in the response's log entry.
  requestStartTime_ = PZUtility::currentTimeInMilliseconds();
  const std::string address = request.url().absoluteString();
  // The platform connection holds only a weak pointer, so this self-reference is what keeps the
  // object alive once the caller drops it. It is released in reportError, reportResponse and
  // cancel.
  keepAlive_ = shared_from_this();
  connection_ = platform::UrlConnection::start(std::move(request), weak_from_this());
  logConnection(platform::format("PZURLConnection <#%lu>:\n  URL: '%@'\n\n", serial_, maskedAccessTokens(address)));
}

void PZURLConnection::cancel() {
  // The local reference keeps the object alive while keepAlive_ is reset and the handler runs.
  auto self = shared_from_this();
  if (connection_) connection_->cancel();
  // An error is reported only while a handler is still waiting, so a second cancel, or a cancel
  // after the outcome, calls nothing.
  if (handler_) reportError(platform::Error(kPZErrorDomain, static_cast<long>(PZErrorCode::Cancelled)));
  keepAlive_.reset();
}

bool PZURLConnection::isCDNURL(const platform::Url& url) {
  const std::string host = platform::toLowerAscii(url.host());
  for (const std::string& suffix : PZSettings::cdnHostSuffixes()) {
    // Both sides are lowercased. An empty suffix is skipped, because every host ends with it.
    if (!suffix.empty() && platform::endsWith(host, platform::toLowerAscii(suffix))) return true;
  }
  return false;
}

std::shared_ptr<PZDataDiskCache> PZURLConnection::getCache() { return PZDataDiskCache::sharedCache(); }

bool PZURLConnection::shouldShortCircuitRedirectResponse(const platform::HttpResponse* redirectResponse) const {
  // The short circuit applies only on a real redirect, and only when the caller allowed cached
  // answers.
  return redirectResponse != nullptr && skipRoundtripIfCached_;
}

std::optional<platform::UrlRequest> PZURLConnection::willSendRequest(platform::UrlConnection& connection,
                                                                     platform::UrlRequest request,
                                                                     const platform::HttpResponse& redirectResponse) {
  // Leaving https for http would hand the request and its answer to anyone
  // on the path: the redirect itself becomes the answer.
  if (platform::toLowerAscii(redirectResponse.url().scheme()) == "https" &&
      platform::toLowerAscii(request.url().scheme()) != "https") {
    // A refused redirect leaves the redirect response itself as the load's answer, which is
    // delivered with status 302.
    return std::nullopt;
  }
  if (shouldShortCircuitRedirectResponse(&redirectResponse)) {
    if (Body cached = getCache()->dataForURL(request.url())) {
      // The network load is cancelled before reporting, and the synthetic response's content
      // length is the cached size. Returning nothing afterwards stops the redirect.
      connection.cancel();
      reportResponse(platform::HttpResponse::synthetic(request.url(), "application/octet-stream",
                                                       static_cast<std::int64_t>(cached->size()), "utf8"),
                     cached);
      return std::nullopt;
    }
  }
  return request;
}

void PZURLConnection::didReceiveResponse(platform::UrlConnection&, const platform::HttpResponse& response) {
  // Each new response, such as one after a followed redirect, starts a fresh body.
  response_ = response;
  data_.clear();
}

void PZURLConnection::didReceiveData(platform::UrlConnection& connection, platform::ByteView data) {
  // This compares the chunk against the room left, rather than adding the two sizes, so the sum
  // cannot overflow. Example: with a maximum of 4096, 4000 bytes already held and a 200-byte
  // chunk, the room is 96, so the load fails.
  if (data.size() > maxBodyLength_ - std::min(maxBodyLength_, data_.size())) {
    connection.cancel();
    reportError(platform::makeUrlError(platform::UrlErrorCode::DataLengthExceedsMaximum,
                                       maskedAccessTokens(connection.currentRequest().url().absoluteString()),
                                       platform::format("the body is larger than %lu bytes", maxBodyLength_)));
    return;
  }
  data_.insert(data_.end(), data.begin(), data.end());
}

void PZURLConnection::didFinishLoading(platform::UrlConnection&) {
  if (!response_) return;
  // The body becomes shared and immutable for both the cache and the handler. The clear leaves
  // data_ empty after the move.
  auto body = std::make_shared<const platform::Bytes>(std::move(data_));
  data_.clear();
  // An error page must never be served later as the picture it stood for.
  if (isCDNURL(response_->url()) && isSuccessStatus(response_->statusCode())) {
    // The body is stored under the final response URL, not the requested one, so a later redirect
    // to that URL finds it in willSendRequest.
    getCache()->setData(body, response_->url());
  }
  reportResponse(*response_, body);
}

void PZURLConnection::didFail(platform::UrlConnection&, const platform::Error& error) { reportError(error); }

PZURLConnection::Handler PZURLConnection::takeHandler() {
  Handler handler = std::move(handler_);
  // A moved-from std::function is only valid, not guaranteed empty, so it is emptied explicitly.
  handler_ = nullptr;
  return handler;
}

void PZURLConnection::reportError(const platform::Error& error) {
  auto self = shared_from_this();
  keepAlive_.reset();
  // The whole entry is masked, including the userInfo, which may hold the request URL.
  logConnection(maskedAccessTokens(platform::format("PZURLConnection <#%lu>:\n  Error: '%@'\n%@\n", serial_,
                                                    error.localizedDescription(),
                                                    platform::Value(error.userInfo()))));
  if (Handler handler = takeHandler()) handler(*this, error, std::nullopt, nullptr);
}

void PZURLConnection::reportResponse(const platform::HttpResponse& response, const Body& data) {
  auto self = shared_from_this();
  keepAlive_.reset();
  std::string entry = platform::format(
      "PZURLConnection <#%lu>:\n  Duration: %lu msec\nResponse Size: %lu kB\n  MIME type: %@\n", serial_,
      PZUtility::currentTimeInMilliseconds() - requestStartTime_, data ? data->size() / 1024 : 0, response.mimeType());
  if (response.mimeType() == "text/javascript" && data) {
    // Only text/javascript bodies are logged. They are forced to valid UTF-8, access_token members
    // are redacted, and then tokens escaped inside strings are masked.
    const std::string body = platform::toValidUtf8(std::string(data->begin(), data->end()));
    entry += platform::format("  Response:\n%@\n\n",
                              maskedEscapedAccessTokens(platform::redactJsonMembers(body, {"access_token"})));
  }
  logConnection(entry);
  if (Handler handler = takeHandler()) handler(*this, std::nullopt, response, data);
}

}  // namespace fv
