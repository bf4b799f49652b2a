/*
 * Drives one collection request on the analytics thread. create() builds the connection, makes it
 * own itself through self_, and posts start() to the analytics run loop. start() either fakes a
 * 200 answer under dry run, or arms a whole-exchange deadline timer and hands the request to the
 * platform connection with itself as delegate. The delegate callbacks keep the last response and a
 * capped body. Every ending path (finish, failure, deadline, cancel) goes through complete(),
 * whose completed_ flag lets only the first one through; it posts the result to the completion
 * queue and releases self_.
 */
#include "analytics/LMAURLConnection.h"

#include <algorithm>
#include <atomic>

#include "analytics/LMA.h"
#include "platform/core/Strings.h"
#include "platform/net/UrlError.h"
#include "platform/runtime/Weak.h"

namespace fv {

using platform::UrlRequest;

namespace {

// Process-wide and atomic, so any thread may flip it; start() reads it once per connection, so a
// change only affects connections that have not started yet.
std::atomic<bool> dryRunFlag{false};

}  // namespace

bool LMAURLConnection::dryRun() { return dryRunFlag.load(); }

void LMAURLConnection::setDryRun(bool dryRun) { dryRunFlag.store(dryRun); }

std::shared_ptr<LMAURLConnection> LMAURLConnection::create(UrlRequest request,
                                                           std::shared_ptr<platform::DispatchQueue> completionQueue,
                                                           CompletionHandler completionHandler) {
  // A null queue falls back to the main queue, so complete() can post through completionQueue_
  // without checking it.
  if (!completionQueue) completionQueue = platform::DispatchQueue::main();
  // Built with new because the constructor is private; shared ownership must exist before start()
  // runs, since start() uses shared_from_this and weak_from_this.
  std::shared_ptr<LMAURLConnection> connection(
      new LMAURLConnection(std::move(request), std::move(completionQueue), std::move(completionHandler)));
  // This self-reference keeps the connection alive after the caller drops its pointer, until
  // complete() releases it.
  connection->self_ = connection;
  // The start is posted rather than run here, so create() returns at once; a cancel that completes
  // first makes start() return at its completed_ check.
  LMA::thread().runLoop()->post([connection] { connection->start(); });
  return connection;
}

LMAURLConnection::LMAURLConnection(UrlRequest request, std::shared_ptr<platform::DispatchQueue> completionQueue,
                                   CompletionHandler completionHandler)
    : request_(std::move(request)),
      completionQueue_(std::move(completionQueue)),
      completionHandler_(std::move(completionHandler)) {}

LMAURLConnection::~LMAURLConnection() = default;

void LMAURLConnection::start() {
  if (completed_) return;  // cancelled before it started
  if (dryRun()) {
    // Dry run builds a response with an empty URL, status 200 and no headers, then completes at
    // once without a network load or a deadline timer.
    response_ = platform::HttpResponse(platform::Url(), 200, platform::HttpHeaders());
    data_.clear();
    complete(std::nullopt);
    return;
  }
  auto loop = LMA::thread().runLoop();
  // A zero or negative request timeout falls back to the platform default; for example, a 0.3 s
  // request timeout makes deadlinePassed() run 0.3 s after start, however much data has arrived.
  const platform::Duration limit =
      request_.timeout() > platform::Duration(0) ? request_.timeout() : UrlRequest::kDefaultTimeout;
  // The timer is bound weakly, so a pending deadline does not keep the connection alive;
  // complete() invalidates it.
  deadline_ = loop->schedule(limit, platform::bindWeak(shared_from_this(),
                                                       [](LMAURLConnection& self) { self.deadlinePassed(); }));
  connection_ = platform::UrlConnection::start(request_, weak_from_this(), loop);
}

void LMAURLConnection::deadlinePassed() {
  if (completed_) return;
  // The platform load is stopped first so no more callbacks arrive; complete() then reports
  // TimedOut, along with any response already kept.
  if (connection_) connection_->cancel();
  complete(platform::makeUrlError(platform::UrlErrorCode::TimedOut, request_.url().absoluteString()));
}

void LMAURLConnection::cancel() {
  platform::performOn(
      LMA::thread(),
      [self = shared_from_this()] {
        // Any earlier ending wins, so a second cancel does nothing.
        if (self->completed_) return;
        // The body is cleared, but a response already received is still reported.
        self->data_.clear();
        if (self->connection_) self->connection_->cancel();
        self->complete(std::nullopt);
      },
      platform::Wait::No);
}

std::optional<UrlRequest> LMAURLConnection::willSendRequest(platform::UrlConnection&, UrlRequest request,
                                                            const platform::HttpResponse& redirectResponse) {
  // Hits must not move from the secure endpoint to a plain one.
  if (platform::equalsIgnoringCase(redirectResponse.url().scheme(), "https") &&
      !platform::equalsIgnoringCase(request.url().scheme(), "https")) {
    // Returning nullopt refuses the redirect; the test shows the redirect response and its body
    // then arrive as the answer, with no error.
    return std::nullopt;
  }
  // Every other redirect, plain to secure included, is followed unchanged.
  return request;
}

void LMAURLConnection::didReceiveResponse(platform::UrlConnection&, const platform::HttpResponse& response) {
  // Each new response (one per redirect hop) replaces the last one and resets the body, so only
  // the final response's body is kept.
  response_ = response;
  data_.clear();
}

void LMAURLConnection::didReceiveData(platform::UrlConnection&, platform::ByteView data) {
  // Room left under the cap, clamped at zero. For example, with 4000 bytes kept and a 500-byte
  // chunk, room is 96 and only 96 bytes are appended; once the cap is reached, chunks add nothing.
  const std::size_t room = kMaxKeptBodyBytes - std::min(data_.size(), kMaxKeptBodyBytes);
  platform::append(data_, platform::ByteView(data.data(), std::min(room, data.size())));
}

void LMAURLConnection::didFinishLoading(platform::UrlConnection&) { complete(std::nullopt); }

void LMAURLConnection::didFail(platform::UrlConnection&, const platform::Error& error) { complete(error); }

void LMAURLConnection::complete(std::optional<platform::Error> error) {
  // Only the first ending counts; later callbacks, deadlines or cancels stop here.
  if (completed_) return;
  completed_ = true;
  // Dropping the platform connection and invalidating the timer mean no further callback or late
  // deadline reaches this object.
  connection_.reset();
  if (deadline_) deadline_->invalidate();
  deadline_.reset();
  // The response and body are moved out; completed_ is already set, so nothing reads them
  // afterwards.
  platform::UrlLoadResult result{std::move(response_), std::move(data_), std::move(error)};
  if (completionHandler_) {
    // The handler is copied into the posted task, so it runs on the chosen queue even if the
    // connection is gone by then.
    completionQueue_->async([handler = completionHandler_, result = std::move(result)]() mutable {
      handler(std::move(result));
    });
  }
  // Whoever called holds a reference of its own (the platform connection
  // locks its delegate for each callback), so this may be the last but one.
  self_.reset();
}

}  // namespace fv
