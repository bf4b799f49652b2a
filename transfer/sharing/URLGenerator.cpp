/*
 * Sends one JSON request over https and turns the connection's reports into a single call of
 * didReceivedData. requestData builds the request, arms a run-loop timer and starts a connection
 * that reports to this object; the reports fill recvBuf_ and end in finish, which the timer and
 * abandon can also reach. finish drops the connection and timer before clearing isProcessing_, so
 * wait() stops looping, and isCurrent makes late reports from a dropped connection do nothing.
 */
#include "transfer/sharing/URLGenerator.h"

#include "platform/core/Json.h"
#include "platform/core/Url.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Weak.h"
#include "transfer/base/ReleaseLater.h"

namespace fv {

namespace {

// Both parts are needed: a URL with the scheme "https" but an empty host is refused too.
bool isHttps(const platform::Url& url) { return url.scheme() == "https" && !url.host().empty(); }

}  // namespace

URLGenerator::~URLGenerator() { stopConnection(); }

void URLGenerator::requestData(const std::string& url, const OptionalText& body) {
  // Cancels any running request without reporting it, since stopConnection never calls finish.
  stopConnection();
  recvBuf_.clear();
  // Set before the URL is checked, so a bad URL still goes through finish and reports a failure
  // before requestData returns.
  isProcessing_ = true;

  const auto target = platform::Url::parse(url);
  if (!target || !isHttps(*target)) {
    // Never sent in the clear, nor anywhere that is not a web address.
    finish(Outcome::Failure);
    return;
  }
  platform::UrlRequest request(*target, platform::UrlCachePolicy::ReloadIgnoringLocalCacheData,
                               platform::Duration(kTimeout));
  request.setHeader("Content-Type", "application/json");
  if (body) {
    request.setMethod("POST");
    request.setBody(platform::Bytes(body->begin(), body->end()));
  }
  // The connection's own timeout counts idle time in real time; this one
  // bounds the whole request on the platform clock.
  timeout_ = platform::RunLoop::current()->schedule(
      platform::Duration(kTimeout), platform::bindWeak(shared_from_this(), [](URLGenerator& self) {
        if (!self.isProcessing_) return;
        self.finish(Outcome::Failure);
      }));
  conn_ = platform::UrlConnection::start(std::move(request), weak_from_this());
}

void URLGenerator::wait() {
  // The nested loop may run code that drops the owner's last reference; this keeps the object
  // alive until the loop ends.
  const auto keepAlive = shared_from_this();
  const auto loop = platform::RunLoop::current();
  while (isProcessing_) {
    // Stops when the loop has nothing left to run, because a request with no sources could never
    // finish.
    if (loop->runOnce(platform::Duration(kWaitSlice)) == platform::RunLoop::RunResult::NoSources) break;
  }
}

void URLGenerator::abandon() {
  if (isProcessing_) finish(Outcome::Failure);
}

void URLGenerator::shorten(const std::string&) { platform::raiseUnrecognizedSelector("URLGenerator", "shorten"); }

void URLGenerator::extract(const std::string&) { platform::raiseUnrecognizedSelector("URLGenerator", "extract"); }

void URLGenerator::didReceivedData(const std::optional<platform::Value>&) {}

std::optional<platform::UrlRequest> URLGenerator::willSendRequest(platform::UrlConnection&,
                                                                  platform::UrlRequest request,
                                                                  const platform::HttpResponse&) {
  // Refusing the redirect keeps the request on https, whatever the first server answers.
  if (!isHttps(request.url())) return std::nullopt;
  return request;
}

void URLGenerator::didReceiveResponse(platform::UrlConnection& connection, const platform::HttpResponse&) {
  if (!isCurrent(connection)) return;
  // A new response starts a new body, so bytes from an earlier response are not kept.
  recvBuf_.clear();
}

void URLGenerator::didReceiveData(platform::UrlConnection& connection, platform::ByteView data) {
  if (!isCurrent(connection)) return;
  // Written as a subtraction so the sum cannot overflow; the buffer never grows past
  // kMaxReplyBytes, so the subtraction cannot wrap. Example: with 60000 bytes kept, a 6000-byte
  // chunk is more than the 5536 bytes left, so the request fails.
  if (data.size() > kMaxReplyBytes - recvBuf_.size()) {
    finish(Outcome::Failure);
    return;
  }
  recvBuf_.insert(recvBuf_.end(), data.begin(), data.end());
}

void URLGenerator::didFinishLoading(platform::UrlConnection& connection) {
  if (!isCurrent(connection)) return;
  finish(Outcome::Reply);
}

void URLGenerator::didFail(platform::UrlConnection& connection, const platform::Error&) {
  if (!isCurrent(connection)) return;
  finish(Outcome::Failure);
}

void URLGenerator::finish(Outcome outcome) {
  // Kept for the report: the delegate may let go of this object.
  const auto keepAlive = shared_from_this();
  stopConnection();
  isProcessing_ = false;
  if (outcome == Outcome::Failure) {
    didReceivedData(std::nullopt);
    return;
  }
  // A reply with an empty body reports nothing at all.
  if (recvBuf_.empty()) return;
  auto json = platform::jsonDecode(platform::textView(recvBuf_));
  // Only a JSON object counts as an answer; an array, a plain value or text that does not parse is
  // reported as none.
  didReceivedData(json && json->isDictionary() ? std::optional<platform::Value>(std::move(*json)) : std::nullopt);
}

void URLGenerator::stopConnection() {
  if (timeout_) {
    timeout_->invalidate();
    timeout_.reset();
  }
  if (conn_) {
    conn_->cancel();
    // Possibly from inside one of its own reports.
    releaseOnNextTurn(std::move(conn_));
    conn_.reset();
  }
}

}  // namespace fv
