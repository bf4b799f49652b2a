/*
 * Implements TAGDispatcher. sendHitToUrl wraps, checks and throttles a hit on the caller's thread
 * and then stores it; all other work runs on "TAGThread". Observers on the store's hasHits, the
 * network's isReachable and the dispatcher's own canScheduleDispatch_ start, stop or remake the
 * repeating timer. Each tick or dispatch() fetches a batch and sends every hit. Each outcome then
 * deletes the hit, stamps its failure or leaves it, and operations_ holds back a new pass until
 * every request of the batch has answered.
 */
#include "tagmanager/dispatch/TAGDispatcher.h"

#include "platform/core/Clock.h"
#include "platform/core/Mutex.h"
#include "platform/core/Strings.h"
#include "platform/core/Url.h"
#include "platform/runtime/Weak.h"
#include "tagmanager/dispatch/TAGDispatchUtil.h"
#include "tagmanager/values/TAGValueEscapeUtil.h"

namespace fv {

namespace {

constexpr const char* kThrottledWarning = "Excessive tracking detected and throttled.";

// An absolute http or https URL with a host: what a pixel hit may fetch.
std::optional<platform::Url> sendablePixelUrl(std::string_view text) {
  auto url = platform::Url::parse(text);
  if (!url || url->host().empty()) return std::nullopt;
  if (!platform::equalsIgnoringCase(url->scheme(), "http") && !platform::equalsIgnoringCase(url->scheme(), "https")) {
    return std::nullopt;
  }
  return url;
}

bool isPixelSuccess(const std::optional<platform::HttpResponse>& response) {
  // No response at all counts as failure; 200 to 299 inclusive is success, so 204 passes and 300
  // does not.
  return response && response->statusCode() >= 200 && response->statusCode() <= 299;
}

}  // namespace

// ---------------------------------------------------------------- Creation and teardown

const std::shared_ptr<TAGDispatcher>& TAGDispatcher::instance() {
  // Deliberately never destroyed: hits may be sent until the process ends.
  static const auto* shared =
      new std::shared_ptr<TAGDispatcher>(create(TAGDataProvider::create(), TAGNetworking::create()));
  return *shared;
}

std::shared_ptr<TAGDispatcher> TAGDispatcher::create(std::shared_ptr<TAGDataProvider> store,
                                                     std::shared_ptr<TAGNetworking> network) {
  // The constructor is private, so make_shared cannot reach it. init() runs only after the
  // shared_ptr owns the object because weak_from_this() is empty inside the constructor.
  std::shared_ptr<TAGDispatcher> dispatcher(new TAGDispatcher(std::move(store), std::move(network)));
  dispatcher->init();
  return dispatcher;
}

TAGDispatcher::TAGDispatcher(std::shared_ptr<TAGDataProvider> store, std::shared_ptr<TAGNetworking> network)
    : store_(std::move(store)),
      network_(std::move(network)),
      rateLimiter_(TAGRateLimiter::rateLimiterWithMaxTokens(kMaxTokens, kSecondsPerToken)) {}

void TAGDispatcher::init() {
  // The store's and the network's flags are set on "TAGThread", so these
  // run there.
  auto changed = [weak = weak_from_this()](const bool&, const bool&) {
    if (auto self = weak.lock()) self->dependenciesChanged();
  };
  hasHitsObservation_ = store_->hasHits().onDidChange(changed);
  reachableObservation_ = network_->isReachable().onDidChange(changed);
  canScheduleObservation_ =
      canScheduleDispatch_.onDidChange([weak = weak_from_this()](const bool& oldValue, const bool& newValue) {
        if (auto self = weak.lock()) self->canScheduleDispatchChanged(oldValue, newValue);
      });
  // Not waited for, so create() may return before the initial 1 s timer exists.
  onTagThread(
      [](TAGDispatcher& self) {
        // The flags may have changed before the observers were there.
        self.dependenciesChanged();
        self.initialDispatch();
      },
      platform::Wait::No);
}

TAGDispatcher::~TAGDispatcher() {
  // Subscriptions are cancelled first so no flag change reaches a dispatcher being destroyed; the
  // timers are then invalidated so the run loop no longer fires them.
  hasHitsObservation_.cancel();
  reachableObservation_.cancel();
  canScheduleObservation_.cancel();
  if (initialTimer_) initialTimer_->invalidate();
  if (timer_) timer_->invalidate();
}

void TAGDispatcher::onTagThread(std::function<void(TAGDispatcher&)> task, platform::Wait wait) {
  // Needs shared_from_this(), so this must not run before a shared_ptr owns the dispatcher;
  // bindWeak skips the task once it is gone.
  TAGDispatchUtil::background(platform::bindWeak(shared_from_this(), std::move(task)), wait);
}

template <class T>
T TAGDispatcher::readOnTagThread(T (*read)(const TAGDispatcher&)) const {
  // `value` is captured by reference, which works because Wait::Yes returns only after the block
  // has run, inline when already on "TAGThread".
  T value{};
  TAGDispatchUtil::background([&] { value = read(*this); }, platform::Wait::Yes);
  return value;
}

// ---------------------------------------------------------------- Settings

std::string TAGDispatcher::wrapperUrl() const {
  platform::MutexLock lock(mutex_);
  return wrapperUrl_;
}

void TAGDispatcher::setWrapperUrl(std::string url) {
  platform::MutexLock lock(mutex_);
  wrapperUrl_ = std::move(url);
}

std::string TAGDispatcher::wrapperQueryParameter() const {
  platform::MutexLock lock(mutex_);
  return wrapperQueryParameter_;
}

void TAGDispatcher::setWrapperQueryParameter(std::string parameter) {
  platform::MutexLock lock(mutex_);
  wrapperQueryParameter_ = std::move(parameter);
}

std::shared_ptr<TAGLogger> TAGDispatcher::logger() const {
  platform::MutexLock lock(mutex_);
  return logger_.lock();
}

void TAGDispatcher::setLogger(std::weak_ptr<TAGLogger> logger) {
  platform::MutexLock lock(mutex_);
  logger_ = std::move(logger);
}

double TAGDispatcher::dispatchInterval() const {
  return readOnTagThread<double>([](const TAGDispatcher& self) { return self.dispatchInterval_; });
}

void TAGDispatcher::setDispatchInterval(double seconds) {
  onTagThread(
      [seconds](TAGDispatcher& self) {
        self.dispatchInterval_ = seconds;
        // Re-evaluating lets a change from 0 to a positive interval start the timer, and a new
        // period remake it through canScheduleDispatchChanged.
        self.dependenciesChanged();
      },
      platform::Wait::No);
}

std::uint32_t TAGDispatcher::maxRequestsPerDispatch() const {
  return readOnTagThread<std::uint32_t>([](const TAGDispatcher& self) { return self.maxRequestsPerDispatch_; });
}

void TAGDispatcher::setMaxRequestsPerDispatch(std::uint32_t count) {
  // Read only when a pass fetches, so it takes effect at the next pass without touching the timer.
  onTagThread([count](TAGDispatcher& self) { self.maxRequestsPerDispatch_ = count; }, platform::Wait::No);
}

bool TAGDispatcher::canDispatch() const {
  return readOnTagThread<bool>([](const TAGDispatcher& self) { return self.canDispatchNow(); });
}

bool TAGDispatcher::canScheduleDispatch() const {
  return readOnTagThread<bool>([](const TAGDispatcher& self) { return self.canScheduleDispatchNow(); });
}

double TAGDispatcher::timerInterval() const {
  return readOnTagThread<double>([](const TAGDispatcher& self) {
    // An invalidated timer reads as no timer, giving 0.
    return self.timer_ && self.timer_->isValid() ? self.timer_->interval().count() : 0.0;
  });
}

std::size_t TAGDispatcher::operationCount() const {
  return readOnTagThread<std::size_t>([](const TAGDispatcher& self) { return self.operations_.size(); });
}

// ---------------------------------------------------------------- Taking hits

void TAGDispatcher::sendHitToUrl(std::string url) {
  std::shared_ptr<TAGLogger> warnTo;
  {
    platform::MutexLock lock(mutex_);
    if (!wrapperUrl_.empty() && !wrapperQueryParameter_.empty()) {
      url = wrapperUrl_ + "?" + wrapperQueryParameter_ + "=" + TAGValueEscapeUtil::urlEncode(url);
    }
    // The logger is taken under the lock but called after it is released, so a slow logger holds
    // up no setter.
    warnTo = logger_.lock();
  }
  // Whatever else a container names (file:, ftp:, a custom scheme) is not
  // fetched, and would never leave the store.
  if (!sendablePixelUrl(url)) {
    TAGLog::warning("Dropping hit with an unsupported URL: " + url);
    return;
  }
  // Rejected URLs return before the throttle is consulted.
  if (!rateLimiter_->tokenAvailable()) {
    if (warnTo) {
      warnTo->warning(kThrottledWarning);
    } else {
      TAGLog::warning(kThrottledWarning);
    }
    return;
  }
  TAGLog::verbose("Dispatch url: " + url);
  store_->addHitWithURLString(std::move(url));
}

// ---------------------------------------------------------------- Timer control

bool TAGDispatcher::canDispatchNow() const { return network_->isReachable().get() && store_->hasHits().get(); }

// With an interval of 0 or less, only dispatch() starts passes; the initial timer's tick checks
// this too and does nothing.
bool TAGDispatcher::canScheduleDispatchNow() const { return dispatchInterval_ > 0 && canDispatchNow(); }

void TAGDispatcher::dependenciesChanged() { canScheduleDispatch_.set(canScheduleDispatchNow()); }

void TAGDispatcher::canScheduleDispatchChanged(bool oldValue, bool newValue) {
  // For example, a timer at 120 s with the interval now 60 counts as changed and is remade,
  // although the flag stayed true.
  const bool periodChanged = timer_ && timer_->isValid() && timer_->interval().count() != dispatchInterval_;
  // A true-to-true change with the same period leaves the timer alone, so its phase is kept.
  if (oldValue != newValue || (oldValue && newValue && periodChanged)) rescheduleDispatch();
}

void TAGDispatcher::initialDispatch() {
  // A one-shot tick 1 s out; rescheduleDispatch cancels it, so a flag change within that second
  // replaces it with the repeating timer.
  initialTimer_ = TAGDispatchUtil::thread().runLoop()->schedule(
      platform::Duration(kInitialDispatchDelay),
      platform::bindWeak(shared_from_this(), [](TAGDispatcher& self) { self.timerFired(); }));
}

void TAGDispatcher::timerFired() {
  // Checked again at fire time because reachability or waiting hits may have changed since
  // scheduling.
  if (canScheduleDispatchNow()) dispatchNow();
}

void TAGDispatcher::rescheduleDispatch() {
  if (initialTimer_) initialTimer_->invalidate();
  initialTimer_.reset();
  cancelTimer();
  // When scheduling is no longer allowed, both timers stay cancelled.
  if (canScheduleDispatchNow()) startTimer();
}

void TAGDispatcher::startTimer() {
  timer_ = TAGDispatchUtil::thread().runLoop()->scheduleRepeating(
      platform::Duration(dispatchInterval_),
      platform::bindWeak(shared_from_this(), [](TAGDispatcher& self) { self.timerFired(); }));
}

void TAGDispatcher::cancelTimer() {
  if (timer_) timer_->invalidate();
  timer_.reset();
}

// ---------------------------------------------------------------- Passes

void TAGDispatcher::dispatch() {
  onTagThread([](TAGDispatcher& self) { self.dispatchNow(); }, platform::Wait::No);
}

void TAGDispatcher::dispatchNow() {
  // A pass is refused while requests are out. With a limit of 40 and 100 hits waiting, passes of
  // 40, 40 and 20 follow, each after the previous one has answered. A limit of 0 fetches every
  // hit.
  if (!operations_.empty() || !canDispatchNow()) return;
  store_->fetchHitsWithLimit(maxRequestsPerDispatch_,
                             platform::bindWeak(shared_from_this(), [](TAGDispatcher& self, std::vector<TAGHit> hits) {
                               self.sendHits(std::move(hits));
                             }));
}

void TAGDispatcher::sendHits(std::vector<TAGHit> hits) {
  for (auto& hit : hits) {
    auto url = sendablePixelUrl(hit.dispatchURL);
    if (!url) {
      // Stored by an older program or damaged: it could never be sent.
      TAGLog::warning("Deleting a stored hit with an unsupported URL: " + hit.dispatchURL);
      // Deleted rather than skipped; as the oldest hit it would otherwise head every later batch.
      store_->deleteHits({std::move(hit)});
      continue;
    }
    auto operation = network_->sendURL(
        *url, platform::bindWeak(shared_from_this(),
                                 [hit](TAGDispatcher& self, const std::shared_ptr<TAGNetOperation>& finished) {
                                   self.hitSent(hit, finished);
                                 }));
    operations_.insert(std::move(operation));
  }
}

void TAGDispatcher::hitSent(const TAGHit& hit, const std::shared_ptr<TAGNetOperation>& operation) {
  const double failingFor =
      hit.dispatchTime ? platform::Clock::current()->now().secondsSince1970 - hit.dispatchTime->secondsSince1970 : 0.0;
  if (isPixelSuccess(operation->response())) {
    TAGLog::verbose("Successfully sent hit: " + hit.dispatchURL);
    store_->deleteHits({hit});
  } else if (hit.dispatchTime && failingFor > kMaxRetryAge) {
    TAGLog::verbose("Dropping hit after repeated failures: " + hit.dispatchURL);
    store_->deleteHits({hit});
  } else if (operation->isCancelled() || !network_->isReachable().get()) {
    // Not the server's fault: tried again later as it is.
  } else {
    TAGLog::verbose("Failed to send hit: " + hit.dispatchURL);
    // Stamped only if no earlier failure is recorded, so the four-hour limit counts from the first
    // failure.
    store_->updateFailedHits({hit});
  }
  // Erased last, so dispatchNow can start the next pass only after this outcome has gone to the
  // store.
  operations_.erase(operation);
}

}  // namespace fv
