/*
 * Runs one HTTP fetch at a time for its request. A begin may wait for a service's admission and an
 * authorizer's signing, then adds the fetch history's "If-None-Match" and stored cookies and
 * starts a connection through a process-wide, replaceable factory. The fetcher keeps itself alive
 * until `stopFetch`. Each connection callback first checks that it comes from the current
 * connection, then collects the body in memory or in a private temporary file. A fetch ends either
 * in a retry delay or in the finish callbacks followed by `stopFetch`. State shared with callbacks
 * from other threads or queues sits behind `mutex_`, and retries back off by a factor from a
 * randomized minimum up to a maximum interval.
 */
#include "http/LTKHTTPFetcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <span>
#include <string_view>

#include "http/LTKCookieStorage.h"
#include "platform/core/Log.h"
#include "platform/core/Mutex.h"
#include "platform/core/Strings.h"
#include "platform/core/Try.h"
#include "platform/net/UrlError.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/runtime/Thread.h"
#include "platform/security/Random.h"
#include "platform/storage/FileManager.h"
#include "platform/storage/Sandbox.h"

namespace fv {

using platform::Bytes;
using platform::Dictionary;
using platform::Error;
using platform::HttpCookie;
using platform::HttpResponse;
using platform::RunLoop;
using platform::Url;
using platform::UrlChallengeAnswer;
using platform::UrlConnection;
using platform::UrlRequest;
using platform::Value;

namespace {

LTKConnectionFactory startingUrlConnections() {
  // A target with a dispatch queue gets a connection that calls back on that queue; otherwise the
  // connection is scheduled on the target's run loop.
  return [](UrlRequest request, std::weak_ptr<platform::UrlConnectionDelegate> delegate,
            const LTKConnectionTarget& target) {
    return target.queue ? UrlConnection::start(std::move(request), std::move(delegate), target.queue)
                        : UrlConnection::start(std::move(request), std::move(delegate), target.loop);
  };
}

struct ConnectionClass {
  // The factory is process-wide behind its own mutex. The function-local static below builds it on
  // first use.
  platform::Mutex mutex;
  LTKConnectionFactory factory GUARDED_BY(mutex) = startingUrlConnections();
};

ConnectionClass& connectionClassSetting() {
  static ConnectionClass setting;
  return setting;
}

// 32 bits from the platform's secure source; nothing when it fails.
std::optional<std::uint32_t> secureRandom32() {
  std::array<std::uint8_t, 4> bytes{};
  if (!platform::fillRandom(bytes)) return std::nullopt;
  // The four bytes are joined with the first byte lowest.
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

LTKHTTPFetcher::RandomSource secureRandomSource() {
  // A failing source gives the least minimum interval, which is only less
  // spread between clients.
  return [] { return secureRandom32().value_or(0); };
}

struct RetryRandomSource {
  // One source for the whole process, used by every fetcher whose minimum interval is chosen at
  // random.
  platform::Mutex mutex;
  LTKHTTPFetcher::RandomSource source GUARDED_BY(mutex) = secureRandomSource();
};

RetryRandomSource& retryRandomSource() {
  static RetryRandomSource setting;
  return setting;
}

std::uint32_t nextRetryRandom() {
  auto& setting = retryRandomSource();
  LTKHTTPFetcher::RandomSource source;
  {
    platform::MutexLock lock(setting.mutex);
    // The source is copied under the lock and called after the lock is let go, so a replacement
    // installed meanwhile does not disturb a call already running.
    source = setting.source;
  }
  return source();
}

// The transient failures retried by default.
struct RetryableError {
  const char* domain;
  long code;
};
// Only these five domain and code pairs suggest a retry. Every other failure reaches the retry
// callbacks with the suggestion false, unless an authorization refresh is under way.
constexpr RetryableError kRetryableErrors[] = {
    {kLTKHTTPFetcherStatusDomain, 408},
    {kLTKHTTPFetcherStatusDomain, 503},
    {kLTKHTTPFetcherStatusDomain, 504},
    {platform::kUrlErrorDomain, platform::UrlErrorCode::TimedOut},
    {platform::kUrlErrorDomain, platform::UrlErrorCode::NetworkConnectionLost},
};

Error fetcherError(LTKHTTPFetcherErrorCode code, Dictionary userInfo = {}) {
  return Error(kLTKHTTPFetcherErrorDomain, static_cast<long>(code), std::move(userInfo));
}

// The error of a final status of 300 or more (or of a failed write), with
// the body under "data" when there is one.
Error statusError(long code, const LTKData& body) {
  Dictionary userInfo;
  // A null or empty body leaves "data" out of the user info altogether.
  if (body && !body->empty()) userInfo.set(kLTKHTTPFetcherStatusDataKey, Value(*body));
  return Error(kLTKHTTPFetcherStatusDomain, code, std::move(userInfo));
}

// A request counts as having a URL only when its absolute string is non-empty.
bool hasUrl(const UrlRequest& request) { return !request.url().absoluteString().empty(); }

bool sameOrigin(const Url& a, const Url& b) {
  return platform::equalsIgnoringCase(a.scheme(), b.scheme()) && platform::equalsIgnoringCase(a.host(), b.host()) &&
         a.effectivePort() == b.effectivePort();
}

Url withScheme(const Url& url, const std::string& scheme) {
  if (platform::equalsIgnoringCase(url.scheme(), scheme)) return url;
  auto changed = Url::parse(scheme + url.absoluteString().substr(url.scheme().size()));
  return changed ? *changed : url;
}

// Removes the last field `name` whose value is `value`.
void removeField(UrlRequest& request, std::string_view name, const std::string& value) {
  const auto& fields = request.headers().fields();
  std::ptrdiff_t last = -1;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // Records only the index of the last match. Example: with "Cookie" fields "a=1", "b=2", "a=1"
    // and the value "a=1", only the third field goes.
    if (platform::equalsIgnoringCase(fields[i].first, name) && fields[i].second == value) {
      last = static_cast<std::ptrdiff_t>(i);
    }
  }
  if (last < 0) return;
  platform::HttpHeaders kept;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (static_cast<std::ptrdiff_t>(i) != last) kept.add(fields[i].first, fields[i].second);
  }
  // The headers are rebuilt without that one field, so the order of the others stays as it was.
  request.headers() = std::move(kept);
}

bool sendsCookiesItself(LTKCookieStorageMethod method) {
  // With either of these methods the fetcher writes "Cookie" and reads "Set-Cookie" itself.
  // `SystemDefault` leaves cookies to the platform through `setShouldHandleCookies`, and `None`
  // handles them nowhere.
  return method == LTKCookieStorageMethod::StaticCookieStorage || method == LTKCookieStorageMethod::FetchHistory;
}

}  // namespace

// --- Delegate defaults.

void LTKHTTPFetcherDelegate::fetcherFinished(LTKHTTPFetcher&, const LTKData&, const std::optional<Error>&) {}
void LTKHTTPFetcherDelegate::fetcherSentData(LTKHTTPFetcher&, std::int64_t, std::int64_t, std::int64_t) {}
void LTKHTTPFetcherDelegate::fetcherReceivedData(LTKHTTPFetcher&, const Bytes*) {}
bool LTKHTTPFetcherDelegate::fetcherWillRetry(LTKHTTPFetcher&, bool suggestedWillRetry, const Error&) {
  return suggestedWillRetry;
}

void LTKHTTPFetcher::Callbacks::call(LTKHTTPFetcher& fetcher, const LTKData& data,
                                     const std::optional<Error>& error) const {
  // The delegate hears first and the completion handler second; either may be absent.
  if (delegate) delegate->fetcherFinished(fetcher, data, error);
  if (completion) completion(data, error);
}

// --- Creation.

LTKHTTPFetcher::LTKHTTPFetcher(std::optional<UrlRequest> request) : comment_("(No fetcher comment set)") {
  if (request) {
    // The caller's URL is kept apart from the request, whose URL changes on redirects, so
    // challenges can be matched against the host the caller asked for.
    callerUrl_ = request->url();
    request_ = std::make_shared<UrlRequest>(std::move(*request));
  }
  // `staticCookieStorage` always returns the process-wide storage, so every new fetcher starts
  // with `StaticCookieStorage`, and its request stops letting the platform handle cookies.
  setCookieStorageMethod(staticCookieStorage() ? LTKCookieStorageMethod::StaticCookieStorage
                                               : LTKCookieStorageMethod::SystemDefault);
}

std::shared_ptr<LTKHTTPFetcher> LTKHTTPFetcher::fetcherWithRequest(std::optional<UrlRequest> request) {
  // A plain `new` is used rather than `make_shared`; the result must be owned by a `shared_ptr`,
  // as the fetcher relies on `shared_from_this` throughout.
  return std::shared_ptr<LTKHTTPFetcher>(new LTKHTTPFetcher(std::move(request)));
}

std::shared_ptr<LTKHTTPFetcher> LTKHTTPFetcher::fetcherWithURL(const Url& url) { return fetcherWithRequest(UrlRequest(url)); }

std::shared_ptr<LTKHTTPFetcher> LTKHTTPFetcher::fetcherWithURLString(std::string_view url) {
  auto parsed = Url::parse(url);
  // An unparseable string gives an empty request, and the begin then fails for lack of a URL.
  return fetcherWithRequest(parsed ? UrlRequest(*parsed) : UrlRequest());
}

LTKHTTPFetcher::~LTKHTTPFetcher() {
  // Only a fetcher that is not fetching goes away (a running fetch keeps
  // itself alive); what a failed begin may have left is cleaned up here.
  if (connection_) connection_->cancel();
  // Closes and unlinks any temporary file still left over.
  deleteTemporaryDownloadFileLocked();
  if (backgroundTaskIdentifier_ != platform::kBackgroundTaskInvalid) {
    platform::Application::sharedApplication().endBackgroundTask(backgroundTaskIdentifier_);
  }
}

// --- Beginning.

bool LTKHTTPFetcher::beginFetchWithDelegate(std::shared_ptr<LTKHTTPFetcherDelegate> delegate,
                                            LTKFinishedCall finishedCall) {
  // The delegate hears `fetcherFinished` only when the finish call goes to it; its progress calls
  // come either way.
  const bool hearsOfEnd = finishedCall == LTKFinishedCall::ToDelegate;
  if (isFetching()) {
    // A begin while fetching is refused to its own callbacks, reported later, and the running
    // fetch keeps its callbacks untouched.
    refuseBegin(Callbacks{hearsOfEnd ? delegate : nullptr, nullptr});
    return false;
  }
  {
    platform::MutexLock lock(mutex_);
    delegate_ = std::move(delegate);
    delegateHearsOfEnd_ = hearsOfEnd;
    // Clears a stop made before this begin, so the new fetch is not treated as stopped.
    stopRequested_ = false;
  }
  return beginFetch(MayDelay::Yes, MayAuthorize::Yes);
}

bool LTKHTTPFetcher::beginFetchWithCompletionHandler(CompletionHandler handler) {
  if (isFetching()) {
    refuseBegin(Callbacks{nullptr, std::move(handler)});
    return false;
  }
  std::shared_ptr<LTKHTTPFetcherDelegate> current;
  {
    platform::MutexLock lock(mutex_);
    // The handler is stored, and the finish call is then kept from the delegate, which still gets
    // progress and retry calls.
    completionBlock_ = std::move(handler);
    current = delegate_;
  }
  return beginFetchWithDelegate(std::move(current), LTKFinishedCall::None);
}

bool LTKHTTPFetcher::beginFetch(MayDelay mayDelay, MayAuthorize mayAuthorize) {
  platform::MutexLock lock(mutex_);
  // A retry or a service's start that comes after stopFetching.
  if (stopRequested_) return false;
  // Already connected, no request, or an empty URL: the failure goes to the callbacks later, never
  // from inside this call.
  if (connection_ || !request_ || !hasUrl(*request_)) {
    lock.unlock();
    failToBegin(std::nullopt);
    return false;
  }
  // Drops any body left from an earlier pass.
  downloadedData_.reset();
  downloadedLength_ = 0;

  bool admitted = false;
  if (mayDelay == MayDelay::Yes && service_) {
    auto service = service_;
    lock.unlock();
    // The service is asked with the lock let go, since it may call back into the fetcher. A stop
    // made meanwhile abandons the begin and tells the service again.
    const bool now = service->fetcherShouldBeginFetching(shared_from_this());
    lock.lock();
    if (stopRequested_) {
      lock.unlock();
      return abandonStoppedBegin(true);
    }
    if (!now) return true;  // the service starts it later
    admitted = true;
  }

  // An "X-HTTP-Method-Override" value decides in place of the method; an empty method counts as
  // GET.
  const std::string method = request_->header("X-HTTP-Method-Override").value_or(request_->method());
  // The result is false whenever a body is attached, so a GET or empty method that carries a body
  // goes out as POST.
  const bool isGet = attachPostBodyLocked(method.empty() || method == "GET");

  if (mayAuthorize == MayAuthorize::Yes && authorizer_) {
    auto authorizer = authorizer_;
    auto request = request_;
    lock.unlock();
    // Unsigned requests are handed to the authorizer, and the begin goes on later from
    // `authorizerFinished`.
    if (!authorizer->isAuthorizedRequest(request)) return authorize();
    lock.lock();
    if (stopRequested_) {
      lock.unlock();
      return abandonStoppedBegin(admitted);
    }
  }

  // Unset, the longest delay suits the request: short for what merely
  // reads, long for what sends.
  if (isRetryEnabled_ && maxRetryInterval_ <= platform::Duration(0)) {
    // Applies only when retrying is on and no maximum was set (`setRetryEnabled` leaves it at -1):
    // 60 s for GET or HEAD, 600 s for anything else.
    maxRetryInterval_ = platform::Duration(isGet || method == "HEAD" ? 60.0 : 600.0);
  }

  // Runs on every pass, a retry included, so the condition is worked out again each time.
  addHistoryConditionLocked(*request_, isGet ? LTKRequestKind::Get : LTKRequestKind::Other);
  addCookiesLocked(*request_);

  // The temporary file is opened before any connection exists; failing to open it reports the
  // file's own error.
  if (downloadPath_) {
    if (auto opened = openTemporaryDownloadFileLocked(); !opened) {
      lock.unlock();
      failToBegin(opened.error());
      return false;
    }
  }
  // Bytes are collected in memory only when no file receives them.
  if (!downloadFile_) downloadedData_ = std::make_shared<Bytes>();
  hasConnectionEnded_ = false;
  hasLoggedError_ = false;

  startLoop_ = RunLoop::current();
  // The connection gets the start loop only when there is no delegate queue.
  LTKConnectionTarget target{delegateQueue_ ? nullptr : startLoop_, delegateQueue_};
  // The connection is given a weak reference, so it does not own the fetcher; `keepAlive_` holds
  // it instead until `stopFetch` lets go.
  connection_ = connectionClass()(*request_, weak_from_this(), target);
  if (!connection_) {
    downloadedData_.reset();
    lock.unlock();
    failToBegin(std::nullopt);
    return false;
  }
  keepAlive_ = shared_from_this();

  beginBackgroundTaskLocked();
  // Set on the first begin only, so a retry measures elapsed time from the very first attempt.
  if (!initialRequestDate_) initialRequestDate_ = platform::Clock::current()->now();
  // Arms exactly one stop notification for this start; `postStopNotificationIfNeeded` disarms it.
  isStopNotificationNeeded_ = true;
  // Posted before the lock is let go, so that a connection calling back on
  // a queue cannot announce the stop first.
  platform::NotificationCenter::defaultCenter().post(kLTKHTTPFetcherStartedNotification, this);
  return true;
}

bool LTKHTTPFetcher::attachPostBodyLocked(bool isGet) {
  // Without a body the GET decision is returned unchanged and the request is not touched.
  if (!postData_ && !postStream_) return isGet;
  if (isGet) request_->setMethod("POST");
  if (postData_) {
    request_->setBody(*postData_);
  } else {
    setupStreamLogging();
    request_->setBodyStream(*postStream_);
  }
  return false;
}

void LTKHTTPFetcher::beginBackgroundTaskLocked() {
  // Reset first, so that a fetch not running in the background ends up with no task to end.
  backgroundTaskIdentifier_ = platform::kBackgroundTaskInvalid;
  if (!shouldFetchInBackground_) return;
  // Expiry is handled on the thread that began the fetch (waiting for
  // it), unless the fetch calls back on a queue.
  std::shared_ptr<RunLoop> home = delegateQueue_ ? nullptr : startLoop_;
  // The expiry handler holds the fetcher weakly and, with a home loop, waits while the expiry runs
  // there.
  backgroundTaskIdentifier_ = platform::Application::sharedApplication().beginBackgroundTask(
      [weak = weak_from_this(), home] {
        auto expire = [weak] {
          if (auto self = weak.lock()) self->backgroundFetchExpired();
        };
        if (home) {
          platform::performOn(*home, expire, platform::Wait::Yes);
        } else {
          expire();
        }
      });
}

bool LTKHTTPFetcher::authorize() {
  std::shared_ptr<LTKFetcherAuthorizationProtocol> authorizer;
  LTKMutableRequest request;
  {
    platform::MutexLock lock(mutex_);
    // A stop made before this point has already told the service, so nothing more is done here.
    if (stopRequested_) return false;  // stopped meanwhile; the stop told the service
    authorizer = authorizer_;
    request = request_;
    // Makes `isFetching` true while the authorizer works, and lets `authorizerFinished` tell
    // whether a stop came in between.
    awaitingAuthorization_ = true;
  }
  // The handler keeps the fetcher alive until the authorizer answers.
  authorizer->authorizeRequest(request, [self = shared_from_this()](LTKFetcherAuthorizationProtocol&,
                                                                     const LTKMutableRequest&,
                                                                     const std::optional<Error>& error) {
    // The handler holds a strong reference, so the fetcher outlives the authorizer's answer.
    self->authorizerFinished(error);
  });
  return true;
}

void LTKHTTPFetcher::authorizerFinished(const std::optional<Error>& error) {
  {
    platform::MutexLock lock(mutex_);
    // A stop clears the flag, so a late answer is ignored.
    if (!awaitingAuthorization_) return;  // stopped meanwhile
    awaitingAuthorization_ = false;
  }
  if (error) {
    failToBegin(*error);
  } else {
    // Goes on with the begin without asking the service or the authorizer a second time.
    beginFetch(MayDelay::No, MayAuthorize::No);
  }
}

bool LTKHTTPFetcher::abandonStoppedBegin(bool admitted) {
  // The stop may have told the service before the admission: tell it again.
  if (auto service = this->service(); service && admitted) service->fetcherDidStop(shared_from_this());
  return false;
}

LTKHTTPFetcher::Callbacks LTKHTTPFetcher::takeCallbacksLocked() const {
  // The delegate is included only when it hears of the end; the completion handler is always
  // included.
  return Callbacks{delegateHearsOfEnd_ ? delegate_ : nullptr, completionBlock_};
}

void LTKHTTPFetcher::refuseBegin(Callbacks callbacks) {
  const Error error = fetcherError(LTKHTTPFetcherErrorCode::DownloadFailed);
  auto self = shared_from_this();
  // The refused begin is reported on the delegate queue when there is one, else posted to the
  // caller's current loop.
  auto report = [self, callbacks = std::move(callbacks), error] { callbacks.call(*self, nullptr, error); };
  if (auto queue = delegateQueue()) {
    queue->async(std::move(report));
  } else {
    RunLoop::current()->post(std::move(report));
  }
}

void LTKHTTPFetcher::failToBegin(std::optional<Error> error) {
  // Without a specific error the failure is `DownloadFailed`.
  const Error failure = error ? std::move(*error) : fetcherError(LTKHTTPFetcherErrorCode::DownloadFailed);
  Callbacks callbacks;
  std::shared_ptr<platform::DispatchQueue> queue;
  std::shared_ptr<LTKHTTPFetcherServiceProtocol> service;
  {
    platform::MutexLock lock(mutex_);
    // Taken now, so that whatever begins next keeps its own callbacks.
    callbacks = takeCallbacksLocked();
    queue = delegateQueue_;
    service = service_;
    releaseCallbacks();
    authorizer_.reset();
    deleteTemporaryDownloadFileLocked();
  }
  // Never before the begin call has returned.
  reportLater(std::move(callbacks), failure, std::move(queue), [self = shared_from_this(), service] {
    // The service is told of the stop only after the callbacks have run.
    if (service) service->fetcherDidStop(self);
  });
}

void LTKHTTPFetcher::reportLater(Callbacks callbacks, Error error, std::shared_ptr<platform::DispatchQueue> queue,
                                 std::function<void()> then) {
  {
    platform::MutexLock lock(mutex_);
    // Counts queued reports, so that `callbacksReleased`, and with it
    // `waitForCompletionWithTimeout`, waits for them.
    ++pendingReports_;
  }
  auto report = [self = shared_from_this(), callbacks = std::move(callbacks), error = std::move(error),
                 then = std::move(then)] {
    callbacks.call(*self, nullptr, error);
    if (then) then();
    {
      platform::MutexLock lock(self->mutex_);
      --self->pendingReports_;
    }
    // Waiters are woken after the count drops, so they see the report as done.
    self->waiters_.wake();
  };
  if (queue) {
    queue->async(std::move(report));
  } else {
    RunLoop::current()->post(std::move(report));
  }
}

void LTKHTTPFetcher::backgroundFetchExpired() {
  auto self = shared_from_this();
  Callbacks callbacks;
  std::shared_ptr<platform::DispatchQueue> queue;
  {
    platform::MutexLock lock(mutex_);
    // A fetch already over has nothing to expire.
    if (!connection_) return;  // already over
    callbacks = takeCallbacksLocked();
    queue = delegateQueue_;
  }
  const Error error = fetcherError(LTKHTTPFetcherErrorCode::BackgroundExpiration);
  if (queue) {
    reportLater(std::move(callbacks), error, std::move(queue));
  } else {
    // Without a queue the callbacks run right here, on the home loop where the expiry was
    // performed.
    callbacks.call(*this, nullptr, error);
  }
  // The stop keeps the callbacks, which are released just below together with the authorizer.
  stopFetch(Release::No);
  {
    platform::MutexLock lock(mutex_);
    releaseCallbacks();
    authorizer_.reset();
  }
  waiters_.wake();
}

// --- Stopping.

void LTKHTTPFetcher::stopFetching() {
  {
    platform::MutexLock lock(mutex_);
    // Set before the stop, so a retry timer, a service admission or an authorizer answer arriving
    // afterwards sees the fetch as stopped.
    stopRequested_ = true;
  }
  stopFetch(Release::Yes);
}

void LTKHTTPFetcher::stopFetch(Release release) {
  auto self = shared_from_this();
  // First of all, so that a delay ending now cannot begin the fetch again.
  destroyRetryTimer();
  std::shared_ptr<UrlConnection> connection;
  std::shared_ptr<LTKHTTPFetcherServiceProtocol> service;
  std::shared_ptr<LTKFetcherAuthorizationProtocol> authorizer;
  LTKMutableRequest request;
  {
    platform::MutexLock lock(mutex_);
    service = service_;
    // Moving the connection out makes any later callback from it fail the current-connection
    // check.
    connection = std::move(connection_);
    authorizer = authorizer_;
    request = request_;
    awaitingAuthorization_ = false;
  }
  // Cancelled with the lock let go, in case the connection calls back while cancelling.
  if (connection) connection->cancel();
  postStopNotificationIfNeeded();
  if (authorizer && request) authorizer->stopAuthorizationForRequest(request);

  std::shared_ptr<LTKHTTPFetcher> keptAlive;
  {
    platform::MutexLock lock(mutex_);
    if (release == Release::Yes) {
      releaseCallbacks();
      authorizer_.reset();
    }
    deleteTemporaryDownloadFileLocked();
    // Moved into a local, so the self-reference is dropped when this function returns rather than
    // while the lock is held.
    keptAlive = std::move(keepAlive_);
  }
  // The service hears of every stop, including the one a retry makes before it begins again.
  if (service) service->fetcherDidStop(self);
  endBackgroundTask();
  waiters_.wake();
}

void LTKHTTPFetcher::releaseCallbacks() {
  // Destroyed once the lock is let go: a handler's captures may call back in.
  std::shared_ptr<LTKHTTPFetcherDelegate> delegate;
  std::shared_ptr<platform::DispatchQueue> queue;
  CompletionHandler completion;
  SentDataHandler sent;
  ReceivedDataHandler received;
  RetryHandler retry;
  {
    platform::MutexLock lock(mutex_);
    delegate = std::move(delegate_);
    queue = std::move(delegateQueue_);
    completion = std::move(completionBlock_);
    sent = std::move(sentDataBlock_);
    received = std::move(receivedDataBlock_);
    retry = std::move(retryBlock_);
    // The members are reset after the moves, since a moved-from handler is not guaranteed to be
    // empty.
    delegate_.reset();
    delegateQueue_.reset();
    completionBlock_ = nullptr;
    sentDataBlock_ = nullptr;
    receivedDataBlock_ = nullptr;
    retryBlock_ = nullptr;
  }
}

void LTKHTTPFetcher::endBackgroundTask() {
  platform::BackgroundTaskIdentifier task;
  {
    platform::MutexLock lock(mutex_);
    // Exchanged, so the task is ended at most once even when two paths get here.
    task = std::exchange(backgroundTaskIdentifier_, platform::kBackgroundTaskInvalid);
  }
  if (task != platform::kBackgroundTaskInvalid) platform::Application::sharedApplication().endBackgroundTask(task);
}

void LTKHTTPFetcher::postStopNotificationIfNeeded() {
  {
    platform::MutexLock lock(mutex_);
    // Exchanged, so only the first caller after a start posts the notification.
    if (!std::exchange(isStopNotificationNeeded_, false)) return;
  }
  platform::NotificationCenter::defaultCenter().post(kLTKHTTPFetcherStoppedNotification, this);
}

bool LTKHTTPFetcher::isFetching() const {
  std::shared_ptr<LTKFetcherAuthorizationProtocol> authorizer;
  std::shared_ptr<LTKHTTPFetcherServiceProtocol> service;
  LTKMutableRequest request;
  {
    platform::MutexLock lock(mutex_);
    // A connection, a pending authorization or a scheduled retry each count as fetching without
    // asking anyone else.
    if (connection_ || awaitingAuthorization_ || retryScheduled_) return true;
    authorizer = authorizer_;
    service = service_;
    request = request_;
  }
  if (authorizer && request && authorizer->isAuthorizingRequest(request)) return true;
  // The service is asked with the lock let go; the cast is needed because a const method's
  // `shared_from_this` gives a pointer to const.
  return service && service->isDelayingFetcher(std::const_pointer_cast<LTKHTTPFetcher>(shared_from_this()));
}

bool LTKHTTPFetcher::callbacksReleased() const {
  platform::MutexLock lock(mutex_);
  // True when no live connection remains, neither a completion handler nor a delegate is held, and
  // no report is queued.
  return (!connection_ || hasConnectionEnded_) && !completionBlock_ && !delegate_ && pendingReports_ == 0;
}

void LTKHTTPFetcher::waitForCompletionWithTimeout(platform::Duration timeout) {
  // The callbacks may need this very loop (the fetch's own, or the main
  // queue's), so it runs while waiting.
  const auto mode = RunLoop::isMainThread() || !delegateQueue() ? LTKWaiters::Mode::RunCurrentLoop
                                                                 : LTKWaiters::Mode::Block;
  waiters_.waitUntil([this] { return callbacksReleased(); }, timeout, mode);
}

// --- Connection callbacks.

bool LTKHTTPFetcher::isCurrentConnectionLocked(const UrlConnection& connection) const {
  // The same connection after its end no longer counts, so its later calls are ignored.
  return connection_.get() == &connection && !hasConnectionEnded_;
}

std::optional<UrlRequest> LTKHTTPFetcher::willSendRequest(UrlConnection& connection, UrlRequest proposed,
                                                          const HttpResponse& redirectResponse) {
  platform::MutexLock lock(mutex_);
  if (!isCurrentConnectionLocked(connection)) return std::nullopt;
  // Cookies set by the redirect response are stored first, so the next request can already carry
  // them.
  takeCookiesLocked(redirectResponse);

  // The current request goes on, method and body included. Its scheme
  // stays, except that an upgrade from http to https is followed.
  UrlRequest next = *request_;
  std::string scheme = request_->url().scheme();
  // Example: from http, a proposed https URL keeps https. From https, a proposed http URL is
  // turned back into https.
  if (platform::equalsIgnoringCase(scheme, "http") && platform::equalsIgnoringCase(proposed.url().scheme(), "https")) {
    scheme = proposed.url().scheme();
  }
  next.setUrl(withScheme(proposed.url(), scheme));
  std::vector<std::string> copied;
  for (const auto& [name, value] : proposed.headers()) {
    // The first proposed field of each name removes the current fields of that name, ignoring
    // case, and every proposed value is then added. Example: current "Accept: a" with proposed
    // "accept: b" and "Accept: c" ends with b and c.
    if (std::find_if(copied.begin(), copied.end(), [&](const auto& n) { return platform::equalsIgnoringCase(n, name); }) ==
        copied.end()) {
      next.headers().remove(name);
      copied.push_back(name);
    }
    next.headers().add(name, value);
  }
  if (!sameOrigin(request_->url(), next.url())) {
    // What was meant for one server does not go to another; the new one
    // gets only its own cookies.
    next.headers().remove("Authorization");
    next.headers().remove("Cookie");
    // The added cookie field has just been removed, so it is forgotten before fresh cookies are
    // added for the new URL.
    addedCookieValue_.clear();
  }
  addCookiesLocked(next);
  response_ = redirectResponse;
  // A redirect is logged at once, whether or not the end waits.
  logFetchWithError(std::nullopt);
  *request_ = next;
  return next;
}

UrlChallengeAnswer LTKHTTPFetcher::didReceiveAuthenticationChallenge(
    UrlConnection& connection, const std::shared_ptr<platform::UrlAuthenticationChallenge>& challenge) {
  platform::MutexLock lock(mutex_);
  // A challenge on a connection that is no longer current is cancelled.
  if (!isCurrentConnectionLocked(connection)) return UrlChallengeAnswer::cancel();
  const auto& space = challenge->protectionSpace();
  // Stored credentials are offered while the previous failure count is 0, 1 or 2; from the third
  // failure on, the challenge is cancelled.
  if (challenge->previousFailureCount() <= 2) {
    if (space.isProxy) {
      if (proxyCredential_) return UrlChallengeAnswer::useCredential(*proxyCredential_);
    } else if (credential_ && callerUrl_ && platform::equalsIgnoringCase(space.host, callerUrl_->host()) &&
               space.port == callerUrl_->effectivePort()) {
      return UrlChallengeAnswer::useCredential(*credential_);
    }
  }
  // Cancelled; the cancel's failure stands for this error.
  challengeFailure_ = fetcherError(LTKHTTPFetcherErrorCode::AuthenticationChallengeFailed,
                                   Dictionary{{kLTKHTTPFetcherErrorChallengeKey,
                                               Value(std::static_pointer_cast<platform::Object>(challenge))}});
  return UrlChallengeAnswer::cancel();
}

void LTKHTTPFetcher::didReceiveResponse(UrlConnection& connection, const HttpResponse& response) {
  std::optional<Error> failure;
  {
    platform::MutexLock lock(mutex_);
    if (!isCurrentConnectionLocked(connection)) return;
    // A later response starts the body again. A file that cannot be emptied
    // would keep the earlier body before the new one: the fetch fails
    // rather than finish with both.
    if (downloadedData_) downloadedData_ = std::make_shared<Bytes>();
    if (downloadFile_) {
      platform::Status emptied = downloadFile_->truncate(0);
      // The seek is tried only when the truncation succeeded; either failure sets `failure`.
      if (emptied) emptied = downloadFile_->seek(0);
      if (!emptied)
        failure = Error(kLTKHTTPFetcherStatusDomain, kLTKHTTPFetcherStatusDataWriteFailed,
                        Dictionary{{platform::kLocalizedDescriptionKey, emptied.error().localizedDescription()}});
    }
    downloadedLength_ = 0;
    response_ = response;
    takeCookiesLocked(response);
  }
  // The failure is reported with the lock let go.
  if (failure) connectionFailed(*failure);
}

void LTKHTTPFetcher::didReceiveData(UrlConnection& connection, platform::ByteView data) {
  std::optional<Error> failure;
  {
    platform::MutexLock lock(mutex_);
    if (!isCurrentConnectionLocked(connection)) return;
    if (downloadFile_) {
      if (auto written = downloadFile_->write(std::span(data.data(), data.size()))) {
        // The length grows by the bytes written to the file.
        downloadedLength_ += data.size();
      } else {
        failure = Error(kLTKHTTPFetcherStatusDomain, kLTKHTTPFetcherStatusDataWriteFailed,
                        Dictionary{{platform::kLocalizedDescriptionKey, written.error().localizedDescription()}});
      }
    } else if (downloadedData_) {
      platform::append(*downloadedData_, data);
      downloadedLength_ = downloadedData_->size();
    }
    if (!failure) {
      // The progress callbacks get null when bytes go to a file, otherwise the buffer so far; they
      // are called with the lock held.
      const Bytes* soFar = downloadFile_ ? nullptr : downloadedData_.get();
      if (delegate_) delegate_->fetcherReceivedData(*this, soFar);
      if (receivedDataBlock_) receivedDataBlock_(soFar);
    }
  }
  // A write failure ends the fetch outside the lock.
  if (failure) connectionFailed(*failure);
}

void LTKHTTPFetcher::didSendBodyData(UrlConnection& connection, std::int64_t bytesWritten,
                                     std::int64_t totalBytesWritten, std::int64_t totalBytesExpected) {
  platform::MutexLock lock(mutex_);
  if (!isCurrentConnectionLocked(connection)) return;
  if (delegate_) delegate_->fetcherSentData(*this, bytesWritten, totalBytesWritten, totalBytesExpected);
  if (sentDataBlock_) sentDataBlock_(bytesWritten, totalBytesWritten, totalBytesExpected);
}

void LTKHTTPFetcher::didFinishLoading(UrlConnection& connection) {
  auto self = shared_from_this();
  LTKData data;
  std::optional<Error> error;
  int status = 0;
  bool failedStatus = false;
  {
    platform::MutexLock lock(mutex_);
    if (!isCurrentConnectionLocked(connection)) return;
    // Marks this connection as ended, so its later calls and `connectionFailed` are ignored.
    hasConnectionEnded_ = true;
    const bool toFile = downloadFile_.has_value();
    if (fetchHistory_) {
      if (toFile) {
        // A file download drops the stored entry, since its body is not in memory to keep.
        fetchHistory_->removeCachedDataForRequest(*request_);
      } else if (response_) {
        fetchHistory_->updateFetchHistoryWithRequest(*request_, *response_, downloadedData_);
      }
    }

    status = response_ ? response_->statusCode() : 0;
    // Example: a 304 with the kept body "one" is logged, then turned into a 200 with "one" as the
    // data and a length of 3.
    if (status == 304 && fetchHistory_ && fetchHistory_->shouldCacheETaggedData()) {
      if (LTKData cached = fetchHistory_->cachedDataForRequest(*request_)) {
        logNowWithError(std::nullopt);
        hasLoggedError_ = true;
        status = 200;
        if (toFile) {
          if (!downloadFile_->truncate(0) || !downloadFile_->seek(0) ||
              !downloadFile_->write(std::span(cached->data(), cached->size()))) {
            // A failed rewrite of the file makes the write-failure code the status.
            status = static_cast<int>(kLTKHTTPFetcherStatusDataWriteFailed);
          }
        } else {
          downloadedData_ = std::make_shared<Bytes>(*cached);
        }
        downloadedLength_ = cached->size();
      }
    }

    // A file download hands out null as its data.
    if (!toFile) data = downloadedData_;
    // A status of 300 or more, or a negative one, fails; 0, when no response came, does not.
    failedStatus = status >= 300 || status < 0;
    if (failedStatus) {
      if (!hasLoggedError_) {
        logNowWithError(std::nullopt);
        hasLoggedError_ = true;
      }
    } else if (downloadPath_) {
      // The temporary file replaces the destination only on success; a failed move becomes the
      // fetch's error.
      if (auto moved = moveDownloadIntoPlaceLocked(); !moved) error = std::move(moved).error();
    }
  }
  // The decision calls out (authorizer, delegate, block): outside the lock.
  const bool retry = failedStatus && shouldRetryNowForStatus(status, std::nullopt);
  // The stop notification is posted whether or not a retry follows.
  if (retry) beginRetryTimer();
  postStopNotificationIfNeeded();
  if (retry) return;
  // The error carries the body under "data" when one was received.
  if (failedStatus) error = statusError(status, data);
  Callbacks callbacks;
  {
    platform::MutexLock lock(mutex_);
    callbacks = takeCallbacksLocked();
  }
  callbacks.call(*this, data, error);
  stopFetch(shouldReleaseCallbacksUponCompletion() ? Release::Yes : Release::No);
  platform::MutexLock lock(mutex_);
  // Logs the fetch once at the end unless a failure or a 304 was already logged.
  if (!hasLoggedError_) logNowWithError(std::nullopt);
}

void LTKHTTPFetcher::didFail(UrlConnection& connection, const Error& error) {
  std::optional<Error> failure;
  {
    platform::MutexLock lock(mutex_);
    if (connection_.get() != &connection) return;
    // A stored challenge failure stands in for the connection's error, once.
    failure = challengeFailure_ ? std::exchange(challengeFailure_, std::nullopt) : std::optional(error);
  }
  connectionFailed(*failure);
}

void LTKHTTPFetcher::connectionFailed(const Error& error) {
  auto self = shared_from_this();
  {
    platform::MutexLock lock(mutex_);
    // Only the first end of a live connection counts; later ones are ignored.
    if (!connection_ || hasConnectionEnded_) return;
    hasConnectionEnded_ = true;
    logNowWithError(error);
  }
  postStopNotificationIfNeeded();
  // Status 0 leaves the decision to the error.
  if (shouldRetryNowForStatus(0, error)) {
    beginRetryTimer();
    return;
  }
  invokeFetchCallbacks(nullptr, error);
  // Callbacks are released on a failure whatever the completion setting.
  stopFetch(Release::Yes);
}

void LTKHTTPFetcher::invokeFetchCallbacks(const LTKData& data, const std::optional<Error>& error) {
  auto self = shared_from_this();
  Callbacks callbacks;
  {
    platform::MutexLock lock(mutex_);
    callbacks = takeCallbacksLocked();
  }
  callbacks.call(*this, data, error);
}

// --- Retries.

bool LTKHTTPFetcher::invokeRetryCallbacks(bool suggestedWillRetry, const Error& error) {
  std::shared_ptr<LTKHTTPFetcherDelegate> delegate;
  RetryHandler block;
  {
    platform::MutexLock lock(mutex_);
    // The delegate is asked only when retry calls go to it. The block is asked afterwards and sees
    // the delegate's answer. Example: the suggestion is true, the delegate answers false, and the
    // block receives false.
    if (retryCall_ == LTKRetryCall::ToDelegate) delegate = delegate_;
    block = retryBlock_;
  }
  bool willRetry = suggestedWillRetry;
  if (delegate) willRetry = delegate->fetcherWillRetry(*this, willRetry, error);
  if (block) willRetry = block(willRetry, error);
  return willRetry;
}

bool LTKHTTPFetcher::isRetryError(const Error& error) {
  return std::any_of(std::begin(kRetryableErrors), std::end(kRetryableErrors), [&](const RetryableError& e) {
    return error.domain() == e.domain && error.code() == e.code;
  });
}

bool LTKHTTPFetcher::shouldRetryNowForStatus(int status, const std::optional<Error>& error) {
  auto self = shared_from_this();
  std::shared_ptr<LTKFetcherAuthorizationProtocol> authorizer;
  {
    platform::MutexLock lock(mutex_);
    // Only a 401, and only once for each fetcher, is offered to the authorizer for a refresh.
    if (status == 401 && !hasAttemptedAuthRefresh_) authorizer = authorizer_;
  }
  // Once per fetcher, an expired grant is refreshed and the request signed
  // afresh, whatever the retry settings.
  bool refreshing = false;
  if (authorizer && authorizer->primeForRefresh()) {
    platform::MutexLock lock(mutex_);
    hasAttemptedAuthRefresh_ = true;
    // The old signature is removed, so the next pass signs the request afresh.
    if (request_) request_->headers().remove("Authorization");
    refreshing = true;
  }

  LTKData data;
  {
    platform::MutexLock lock(mutex_);
    if (!refreshing) {
      // Example: with a minimum of 1.5 s, a factor of 2 and a maximum of 60 s, the delays run 1.5,
      // 3, 6, 12, 24, 48; the next is capped at 60, which reaches the maximum, so retrying stops
      // after six.
      if (!isRetryEnabled_ || nextRetryInterval() >= maxRetryInterval_) return false;
      const bool maximumSet = maxRetryInterval_ > platform::Duration(-1.0);
      const double elapsed =
          initialRequestDate_ ? platform::Clock::current()->now().secondsSince(*initialRequestDate_) : 0.0;
      // Example: with a 60 s maximum, no retry starts once more than 180 s have passed since the
      // first request.
      if (maximumSet && elapsed > 3 * maxRetryInterval_.count()) return false;
    }
    data = downloadedData_;
  }
  const Error failure = error ? *error : statusError(status, data);
  // The suggestion is true during a refresh or for a listed error; the retry callbacks have the
  // last word.
  return invokeRetryCallbacks(refreshing || isRetryError(failure), failure);
}

void LTKHTTPFetcher::beginRetryTimer() {
  std::shared_ptr<platform::DispatchQueue> queue;
  {
    platform::MutexLock lock(mutex_);
    // A stop that came first (while the failure that asks for the retry
    // was on its way) leaves nothing pending: the fetch stays stopped.
    if (stopRequested_) return;
    // Set before any timer exists, so `isFetching` stays true until the delay begins.
    retryScheduled_ = true;
    queue = delegateQueue_;
  }
  // With a delegate queue the delay runs on the main run loop, the one
  // loop that is always run.
  if (queue && !RunLoop::isMainThread()) {
    RunLoop::main()->post([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->startRetryTimer();
    });
    return;
  }
  startRetryTimer();
}

void LTKHTTPFetcher::startRetryTimer() {
  auto self = shared_from_this();
  {
    platform::MutexLock lock(mutex_);
    // Stopped before the delay could begin: nothing is pending.
    if (stopRequested_) {
      retryScheduled_ = false;
      return;
    }
    // Nothing happens when the retry was cancelled meanwhile or a timer is already armed.
    if (!retryScheduled_ || retryTimer_) return;
    const platform::Duration delay = std::min(nextRetryInterval(), maxRetryInterval_);
    lastRetryInterval_ = delay;
    auto loop = delegateQueue_ ? RunLoop::main() : RunLoop::current();
    // The serial marks this timer, so a firing from an earlier, replaced timer is ignored.
    const std::uint64_t serial = ++retryTimerSerial_;
    retryTimer_ = loop->schedule(delay, [weak = weak_from_this(), serial] {
      if (auto fetcher = weak.lock()) fetcher->retryTimerFired(serial);
    });
  }
  platform::NotificationCenter::defaultCenter().post(kLTKHTTPFetcherRetryDelayStartedNotification, this);
}

void LTKHTTPFetcher::retryTimerFired(std::uint64_t serial) {
  auto self = shared_from_this();
  {
    platform::MutexLock lock(mutex_);
    // A stop on another thread got here first: the fetch stays stopped.
    if (stopRequested_ || !retryTimer_ || serial != retryTimerSerial_) return;
    retryTimer_.reset();
    retryScheduled_ = false;
    ++retryCount_;
  }
  platform::NotificationCenter::defaultCenter().post(kLTKHTTPFetcherRetryDelayStoppedNotification, this);
  // The retry stops without releasing callbacks and begins again, asking the service and the
  // authorizer anew.
  retryFetch();
}

void LTKHTTPFetcher::retryFetch() {
  stopFetch(Release::No);
  beginFetch(MayDelay::Yes, MayAuthorize::Yes);
}

void LTKHTTPFetcher::destroyRetryTimer() {
  std::shared_ptr<platform::Timer> timer;
  {
    platform::MutexLock lock(mutex_);
    // Cleared even when no timer exists yet, so a start still waiting on the main loop finds
    // nothing scheduled.
    retryScheduled_ = false;
    timer = std::move(retryTimer_);
  }
  if (!timer) return;
  timer->invalidate();
  // The delay-stopped notification is posted only when a timer had been made.
  platform::NotificationCenter::defaultCenter().post(kLTKHTTPFetcherRetryDelayStoppedNotification, this);
}

bool LTKHTTPFetcher::isRetryDelayPending() const {
  platform::MutexLock lock(mutex_);
  return retryScheduled_;
}

bool LTKHTTPFetcher::isRetryEnabled() const {
  platform::MutexLock lock(mutex_);
  return isRetryEnabled_;
}

void LTKHTTPFetcher::setRetryEnabled(bool enabled) {
  platform::MutexLock lock(mutex_);
  if (enabled && !isRetryEnabled_) {
    // Turning retrying on from off resets the settings: a random minimum, no maximum (-1), a
    // factor of 2 and no previous delay. Turning it on while on keeps them.
    setMinRetryInterval(platform::Duration(0));
    maxRetryInterval_ = platform::Duration(-1.0);
    retryFactor_ = 2.0;
    lastRetryInterval_ = platform::Duration(0);
  }
  isRetryEnabled_ = enabled;
}

LTKRetryCall LTKHTTPFetcher::retrySelector() const {
  platform::MutexLock lock(mutex_);
  return retryCall_;
}

void LTKHTTPFetcher::setRetrySelector(LTKRetryCall call) {
  platform::MutexLock lock(mutex_);
  retryCall_ = call;
}

LTKHTTPFetcher::RetryHandler LTKHTTPFetcher::retryBlock() const {
  platform::MutexLock lock(mutex_);
  return retryBlock_;
}

void LTKHTTPFetcher::setRetryBlock(RetryHandler handler) {
  platform::MutexLock lock(mutex_);
  retryBlock_ = std::move(handler);
}

platform::Duration LTKHTTPFetcher::maxRetryInterval() const {
  platform::MutexLock lock(mutex_);
  return maxRetryInterval_;
}

void LTKHTTPFetcher::setMaxRetryInterval(platform::Duration interval) {
  platform::MutexLock lock(mutex_);
  // Zero or a negative interval means no maximum, and a begin then chooses 60 s or 600 s.
  maxRetryInterval_ = interval > platform::Duration(0) ? interval : platform::Duration(-1.0);
}

platform::Duration LTKHTTPFetcher::minRetryInterval() const {
  platform::MutexLock lock(mutex_);
  return minRetryInterval_;
}

void LTKHTTPFetcher::setMinRetryInterval(platform::Duration interval) {
  if (interval <= platform::Duration(0)) {
    // The low 16 bits give 1 to 2 s: 0x8000 gives about 1.5 s, and a failing source, which gives
    // 0, gives 1 s.
    interval = platform::Duration(1.0 + (nextRetryRandom() & 0xFFFF) / 65535.0);
  }
  platform::MutexLock lock(mutex_);
  minRetryInterval_ = interval;
}

double LTKHTTPFetcher::retryFactor() const {
  platform::MutexLock lock(mutex_);
  return retryFactor_;
}

void LTKHTTPFetcher::setRetryFactor(double factor) {
  platform::MutexLock lock(mutex_);
  retryFactor_ = factor;
}

unsigned LTKHTTPFetcher::retryCount() const {
  platform::MutexLock lock(mutex_);
  return retryCount_;
}

platform::Duration LTKHTTPFetcher::nextRetryInterval() const {
  platform::MutexLock lock(mutex_);
  // The previous delay times the factor, capped at the maximum, then raised to the minimum, so the
  // minimum wins when it is larger. Example: previous 10 s, factor 2, maximum 15 s, minimum 1.2 s
  // gives 15 s.
  return std::max(std::min(lastRetryInterval_ * retryFactor_, maxRetryInterval_), minRetryInterval_);
}

void LTKHTTPFetcher::setRetryRandomSource(RandomSource source) {
  auto& setting = retryRandomSource();
  platform::MutexLock lock(setting.mutex);
  // A null source restores the secure one.
  setting.source = source ? std::move(source) : secureRandomSource();
}


// --- Download file.

platform::Status LTKHTTPFetcher::openTemporaryDownloadFileLocked() {
  // Shared by every fetcher, so names made at the same moment still differ.
  static std::atomic<unsigned> counter{0};
  const std::string directory = platform::Sandbox::current()->temporaryDirectory();
  for (int attempt = 0; attempt < 16; ++attempt) {
    const auto random = secureRandom32();
    if (!random) return fetcherError(LTKHTTPFetcherErrorCode::DownloadFailed);
    const std::string path = directory + platform::format("/ltkhttpfetcher_%u_%u", ++counter, *random);
    // Made here and now, readable by the owner only: nobody can have put a
    // file or a link in its place.
    auto file = platform::FileHandle::open(path, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (!file) {
      const Error& e = file.error();
      // Only a name already in use moves on to the next of the 16 attempts; any other open error
      // is returned at once.
      if (e.underlying() && e.underlying()->code() == EEXIST) continue;
      return e;
    }
    downloadFile_ = std::move(*file);
    temporaryDownloadPath_ = path;
    return {};
  }
  return fetcherError(LTKHTTPFetcherErrorCode::DownloadFailed);
}

void LTKHTTPFetcher::deleteTemporaryDownloadFileLocked() {
  downloadFile_.reset();
  // The path is forgotten after the unlink, so a second call does nothing.
  if (temporaryDownloadPath_) ::unlink(temporaryDownloadPath_->c_str());
  temporaryDownloadPath_.reset();
}

platform::Status LTKHTTPFetcher::moveDownloadIntoPlaceLocked() {
  platform::Status written = downloadFile_->synchronize();
  if (written) written = downloadFile_->close();
  downloadFile_.reset();
  // On failure the temporary path stays recorded, so the stop that follows unlinks the file.
  if (!written) return written.error();
  // One rename: the file at the path is the old one or the whole new one.
  FERRO_TRY(platform::FileManager::replaceItem(*temporaryDownloadPath_, *downloadPath_));
  temporaryDownloadPath_.reset();
  return {};
}

// --- The history's condition.

void LTKHTTPFetcher::addHistoryConditionLocked(UrlRequest& request, LTKRequestKind kind) {
  // The condition an earlier pass took from the history (a retry, a 401
  // refresh, a new begin) goes first: left in, the history would take it
  // for the caller's own, drop its entry, and the 304 would come back as an
  // error with no body. The history's answer now decides afresh.
  if (addedETagValue_) removeField(request, "If-None-Match", *addedETagValue_);
  addedETagValue_.reset();
  if (!fetchHistory_) return;
  const bool callerCondition = request.headers().contains("If-None-Match");
  fetchHistory_->updateRequest(request, kind);
  // Only a condition the history added is remembered; the caller's own one is never recorded, and
  // so never removed on a later pass.
  if (!callerCondition) addedETagValue_ = request.header("If-None-Match");
}

// --- Cookies.

void LTKHTTPFetcher::addCookiesLocked(UrlRequest& request) {
  if (!sendsCookiesItself(cookieStorageMethod_)) return;
  // The storage's cookies replace those added before (a redirect, a
  // retry); the caller's own "Cookie" value stays.
  if (!addedCookieValue_.empty()) removeField(request, "Cookie", addedCookieValue_);
  addedCookieValue_.clear();
  if (!cookieStorage_) return;
  auto cookies = cookieStorage_->cookiesForURL(request.url());
  if (cookies.empty()) return;
  // The added value is recorded, so the next pass can find and replace exactly this field.
  addedCookieValue_ = HttpCookie::requestHeaderValue(cookies);
  request.addHeader("Cookie", addedCookieValue_);
}

void LTKHTTPFetcher::takeCookiesLocked(const HttpResponse& response) {
  if (!sendsCookiesItself(cookieStorageMethod_) || !cookieStorage_ || response.headers().empty()) return;
  // Cookies are parsed against the response's URL and the current clock.
  auto cookies = HttpCookie::fromResponseHeaders(response.headers(), response.url(), platform::Clock::current()->now());
  if (!cookies.empty()) cookieStorage_->setCookies(cookies);
}

// --- Properties.

LTKMutableRequest LTKHTTPFetcher::mutableRequest() const {
  platform::MutexLock lock(mutex_);
  return request_;
}

void LTKHTTPFetcher::setMutableRequest(std::optional<UrlRequest> request) {
  platform::MutexLock lock(mutex_);
  callerUrl_.reset();
  request_.reset();
  if (!request) return;
  callerUrl_ = request->url();
  request_ = std::make_shared<UrlRequest>(std::move(*request));
  // A new request has none of the fields added before, so the records of them are cleared.
  request_->setShouldHandleCookies(cookieStorageMethod_ == LTKCookieStorageMethod::SystemDefault);
  addedCookieValue_.clear();
  addedETagValue_.reset();
}

std::optional<Bytes> LTKHTTPFetcher::postData() const {
  platform::MutexLock lock(mutex_);
  return postData_;
}

void LTKHTTPFetcher::setPostData(std::optional<Bytes> data) {
  platform::MutexLock lock(mutex_);
  postData_ = std::move(data);
}

std::optional<platform::BodyStream> LTKHTTPFetcher::postStream() const {
  platform::MutexLock lock(mutex_);
  return postStream_;
}

void LTKHTTPFetcher::setPostStream(std::optional<platform::BodyStream> stream) {
  platform::MutexLock lock(mutex_);
  postStream_ = std::move(stream);
}

std::optional<platform::UrlCredential> LTKHTTPFetcher::credential() const {
  platform::MutexLock lock(mutex_);
  return credential_;
}

void LTKHTTPFetcher::setCredential(std::optional<platform::UrlCredential> credential) {
  platform::MutexLock lock(mutex_);
  credential_ = std::move(credential);
}

std::optional<platform::UrlCredential> LTKHTTPFetcher::proxyCredential() const {
  platform::MutexLock lock(mutex_);
  return proxyCredential_;
}

void LTKHTTPFetcher::setProxyCredential(std::optional<platform::UrlCredential> credential) {
  platform::MutexLock lock(mutex_);
  proxyCredential_ = std::move(credential);
}

LTKCookieStorageMethod LTKHTTPFetcher::cookieStorageMethod() const {
  platform::MutexLock lock(mutex_);
  return cookieStorageMethod_;
}

void LTKHTTPFetcher::setCookieStorageMethod(LTKCookieStorageMethod method) {
  platform::MutexLock lock(mutex_);
  cookieStorageMethod_ = method;
  // A change of method also switches cookie handling on the current request.
  if (request_) request_->setShouldHandleCookies(method == LTKCookieStorageMethod::SystemDefault);
  switch (method) {
    case LTKCookieStorageMethod::FetchHistory:
      // Without a history, no storage is set and so no cookies are sent or taken.
      cookieStorage_ = fetchHistory_ ? fetchHistory_->cookieStorage() : nullptr;
      break;
    case LTKCookieStorageMethod::StaticCookieStorage: cookieStorage_ = staticCookieStorage(); break;
    case LTKCookieStorageMethod::SystemDefault:
    case LTKCookieStorageMethod::None: cookieStorage_ = nullptr; break;
  }
}

std::shared_ptr<LTKCookieStorageProtocol> LTKHTTPFetcher::cookieStorage() const {
  platform::MutexLock lock(mutex_);
  return cookieStorage_;
}

void LTKHTTPFetcher::setCookieStorage(std::shared_ptr<LTKCookieStorageProtocol> storage) {
  platform::MutexLock lock(mutex_);
  cookieStorage_ = std::move(storage);
}

std::shared_ptr<LTKHTTPFetchHistoryProtocol> LTKHTTPFetcher::fetchHistory() const {
  platform::MutexLock lock(mutex_);
  return fetchHistory_;
}

void LTKHTTPFetcher::setFetchHistory(std::shared_ptr<LTKHTTPFetchHistoryProtocol> history) {
  platform::MutexLock lock(mutex_);
  fetchHistory_ = std::move(history);
  if (fetchHistory_) {
    // Setting a history switches the fetcher to its cookies; removing it while it was in use falls
    // back to the process-wide storage.
    setCookieStorageMethod(LTKCookieStorageMethod::FetchHistory);
  } else if (cookieStorageMethod_ == LTKCookieStorageMethod::FetchHistory) {
    setCookieStorageMethod(LTKCookieStorageMethod::StaticCookieStorage);
  }
}

std::shared_ptr<LTKFetcherAuthorizationProtocol> LTKHTTPFetcher::authorizer() const {
  platform::MutexLock lock(mutex_);
  return authorizer_;
}

void LTKHTTPFetcher::setAuthorizer(std::shared_ptr<LTKFetcherAuthorizationProtocol> authorizer) {
  platform::MutexLock lock(mutex_);
  authorizer_ = std::move(authorizer);
}

std::shared_ptr<LTKHTTPFetcherServiceProtocol> LTKHTTPFetcher::service() const {
  platform::MutexLock lock(mutex_);
  return service_;
}

void LTKHTTPFetcher::setService(std::shared_ptr<LTKHTTPFetcherServiceProtocol> service) {
  platform::MutexLock lock(mutex_);
  service_ = std::move(service);
}

platform::OptionalText LTKHTTPFetcher::serviceHost() const {
  platform::MutexLock lock(mutex_);
  return serviceHost_;
}

void LTKHTTPFetcher::setServiceHost(platform::OptionalText host) {
  platform::MutexLock lock(mutex_);
  serviceHost_ = std::move(host);
}

int LTKHTTPFetcher::servicePriority() const {
  platform::MutexLock lock(mutex_);
  return servicePriority_;
}

void LTKHTTPFetcher::setServicePriority(int priority) {
  platform::MutexLock lock(mutex_);
  servicePriority_ = priority;
}

std::shared_ptr<RunLoop> LTKHTTPFetcher::thread() const {
  platform::MutexLock lock(mutex_);
  return thread_;
}

void LTKHTTPFetcher::setThread(std::shared_ptr<RunLoop> loop) {
  platform::MutexLock lock(mutex_);
  thread_ = std::move(loop);
}

std::shared_ptr<LTKHTTPFetcherDelegate> LTKHTTPFetcher::delegate() const {
  platform::MutexLock lock(mutex_);
  return delegate_;
}

void LTKHTTPFetcher::setDelegate(std::shared_ptr<LTKHTTPFetcherDelegate> delegate) {
  platform::MutexLock lock(mutex_);
  delegate_ = std::move(delegate);
}

bool LTKHTTPFetcher::shouldFetchInBackground() const {
  platform::MutexLock lock(mutex_);
  return shouldFetchInBackground_;
}

void LTKHTTPFetcher::setShouldFetchInBackground(bool inBackground) {
  platform::MutexLock lock(mutex_);
  shouldFetchInBackground_ = inBackground;
}

std::shared_ptr<platform::DispatchQueue> LTKHTTPFetcher::delegateQueue() const {
  platform::MutexLock lock(mutex_);
  return delegateQueue_;
}

void LTKHTTPFetcher::setDelegateQueue(std::shared_ptr<platform::DispatchQueue> queue) {
  platform::MutexLock lock(mutex_);
  delegateQueue_ = std::move(queue);
}

std::vector<std::string> LTKHTTPFetcher::runLoopModes() const {
  platform::MutexLock lock(mutex_);
  return runLoopModes_;
}

void LTKHTTPFetcher::setRunLoopModes(std::vector<std::string> modes) {
  platform::MutexLock lock(mutex_);
  runLoopModes_ = std::move(modes);
}

LTKHTTPFetcher::CompletionHandler LTKHTTPFetcher::completionBlock() const {
  platform::MutexLock lock(mutex_);
  return completionBlock_;
}

void LTKHTTPFetcher::setCompletionBlock(CompletionHandler handler) {
  platform::MutexLock lock(mutex_);
  completionBlock_ = std::move(handler);
}

LTKHTTPFetcher::SentDataHandler LTKHTTPFetcher::sentDataBlock() const {
  platform::MutexLock lock(mutex_);
  return sentDataBlock_;
}

void LTKHTTPFetcher::setSentDataBlock(SentDataHandler handler) {
  platform::MutexLock lock(mutex_);
  sentDataBlock_ = std::move(handler);
}

LTKHTTPFetcher::ReceivedDataHandler LTKHTTPFetcher::receivedDataBlock() const {
  platform::MutexLock lock(mutex_);
  return receivedDataBlock_;
}

void LTKHTTPFetcher::setReceivedDataBlock(ReceivedDataHandler handler) {
  platform::MutexLock lock(mutex_);
  receivedDataBlock_ = std::move(handler);
}

platform::OptionalText LTKHTTPFetcher::downloadPath() const {
  platform::MutexLock lock(mutex_);
  return downloadPath_;
}

void LTKHTTPFetcher::setDownloadPath(platform::OptionalText path) {
  platform::MutexLock lock(mutex_);
  downloadPath_ = std::move(path);
}

platform::OptionalText LTKHTTPFetcher::temporaryDownloadPath() const {
  platform::MutexLock lock(mutex_);
  return temporaryDownloadPath_;
}

std::optional<HttpResponse> LTKHTTPFetcher::response() const {
  platform::MutexLock lock(mutex_);
  return response_;
}

void LTKHTTPFetcher::setResponse(std::optional<HttpResponse> response) {
  platform::MutexLock lock(mutex_);
  response_ = std::move(response);
}

int LTKHTTPFetcher::statusCode() const {
  platform::MutexLock lock(mutex_);
  return response_ ? response_->statusCode() : 0;
}

platform::HttpHeaders LTKHTTPFetcher::responseHeaders() const {
  platform::MutexLock lock(mutex_);
  return response_ ? response_->headers() : platform::HttpHeaders();
}

std::uint64_t LTKHTTPFetcher::downloadedLength() const {
  platform::MutexLock lock(mutex_);
  return downloadedLength_;
}

LTKData LTKHTTPFetcher::downloadedData() const {
  platform::MutexLock lock(mutex_);
  return downloadedData_;
}

void LTKHTTPFetcher::setDownloadedData(LTKData data) {
  platform::MutexLock lock(mutex_);
  // The bytes are copied, so the fetcher does not share the caller's buffer.
  downloadedData_ = data ? std::make_shared<Bytes>(*data) : nullptr;
}

std::optional<platform::Date> LTKHTTPFetcher::initialRequestDate() const {
  platform::MutexLock lock(mutex_);
  return initialRequestDate_;
}

Value LTKHTTPFetcher::userData() const {
  platform::MutexLock lock(mutex_);
  return userData_;
}

void LTKHTTPFetcher::setUserData(Value value) {
  platform::MutexLock lock(mutex_);
  userData_ = std::move(value);
}

Dictionary LTKHTTPFetcher::properties() const {
  platform::MutexLock lock(mutex_);
  return properties_ ? *properties_ : Dictionary();
}

void LTKHTTPFetcher::setProperties(Dictionary properties) {
  platform::MutexLock lock(mutex_);
  properties_ = std::move(properties);
}

void LTKHTTPFetcher::setProperty(const std::string& key, Value value) {
  platform::MutexLock lock(mutex_);
  // A null value removes the key; the dictionary is created on first set.
  if (value.isNull()) {
    if (properties_) properties_->remove(key);
    return;
  }
  if (!properties_) properties_.emplace();
  properties_->set(key, std::move(value));
}

Value LTKHTTPFetcher::propertyForKey(std::string_view key) const {
  platform::MutexLock lock(mutex_);
  return properties_ ? properties_->get(key) : Value();
}

void LTKHTTPFetcher::addPropertiesFromDictionary(const Dictionary& properties) {
  // Each entry goes through `setProperty`, so a null value removes its key.
  for (const auto& [key, value] : properties) setProperty(key, value);
}

platform::OptionalText LTKHTTPFetcher::comment() const {
  platform::MutexLock lock(mutex_);
  return comment_;
}

void LTKHTTPFetcher::setComment(platform::OptionalText comment) {
  platform::MutexLock lock(mutex_);
  comment_ = std::move(comment);
}

platform::OptionalText LTKHTTPFetcher::log() const {
  platform::MutexLock lock(mutex_);
  return log_;
}

void LTKHTTPFetcher::setLog(platform::OptionalText log) {
  platform::MutexLock lock(mutex_);
  log_ = std::move(log);
}

std::string LTKHTTPFetcher::description() const {
  platform::MutexLock lock(mutex_);
  std::string url = "(null)";
  if (request_) {
    const Url& u = request_->url();
    url = u.absoluteString();
    // A password in the URL is not shown.
    if (u.password() && !u.password()->empty()) {
      url = platform::replaceAll(url, platform::format(":%@@", *u.password()),
                                 platform::format(":%@@", platform::kRedactedMask));
    }
  }
  return platform::format("%@ %p (%@)", "LTKHTTPFetcher", static_cast<const void*>(this), url);
}

// --- Class-wide.

std::shared_ptr<LTKCookieStorage> LTKHTTPFetcher::staticCookieStorage() {
  // One storage for the whole process, built on first use.
  static const auto storage = std::make_shared<LTKCookieStorage>();
  return storage;
}

LTKConnectionFactory LTKHTTPFetcher::connectionClass() {
  auto& setting = connectionClassSetting();
  platform::MutexLock lock(setting.mutex);
  return setting.factory;
}

void LTKHTTPFetcher::setConnectionClass(LTKConnectionFactory factory) {
  auto& setting = connectionClassSetting();
  platform::MutexLock lock(setting.mutex);
  // A null factory restores the default, which starts platform connections.
  setting.factory = factory ? std::move(factory) : startingUrlConnections();
}

}  // namespace fv
