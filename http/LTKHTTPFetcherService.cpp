/*
 * Tracks the fetchers this service hands out by request host, letting at most a set number run per
 * host and queuing the rest until a place frees up. Fetchers made here get a snapshot of the
 * service's settings and the service itself. Each fetcher asks for admission in
 * fetcherShouldBeginFetching and reports its end in fetcherDidStop. That call moves waiting
 * fetchers of the same host into the running table and starts them on the thread that began them,
 * through performOnFetcherThread. The two host tables, the settings and the authorizer share one
 * recursive mutex, and waiters_ is woken whenever the tables change so that
 * waitForCompletionOfAllFetchersWithTimeout re-checks the count.
 */
#include "http/LTKHTTPFetcherService.h"

#include <algorithm>

#include "platform/core/Mutex.h"
#include "platform/runtime/RunLoop.h"

namespace fv {

using platform::RunLoop;
using platform::Url;
using platform::UrlRequest;

namespace {

// The key a fetcher is tracked under; none for a URL without a host that
// is not a file URL.
std::optional<std::string> hostKey(const LTKHTTPFetcher& fetcher) {
  // A fetcher without a request gives no key, so the service never tracks or delays it.
  auto request = fetcher.mutableRequest();
  if (!request) return std::nullopt;
  const Url& url = request->url();
  if (!url.host().empty()) return url.host();
  if (url.isFileUrl()) return "localhost";
  return std::nullopt;
}

// Compares shared_ptr identity, so two fetchers with the same request are still different entries.
bool contains(const std::vector<std::shared_ptr<LTKHTTPFetcher>>& fetchers, const std::shared_ptr<LTKHTTPFetcher>& f) {
  return std::find(fetchers.begin(), fetchers.end(), f) != fetchers.end();
}

// Erases every copy of the fetcher and does nothing for an unknown host; an emptied vector is left
// for dropIfEmpty.
void remove(LTKFetcherHostTable& table, const std::string& host, const std::shared_ptr<LTKHTTPFetcher>& fetcher) {
  auto it = table.find(host);
  if (it == table.end()) return;
  std::erase(it->second, fetcher);
}

void dropIfEmpty(LTKFetcherHostTable& table, const std::string& host) {
  auto it = table.find(host);
  if (it != table.end() && it->second.empty()) table.erase(it);
}

}  // namespace

// --- Creation.

LTKHTTPFetcherService::LTKHTTPFetcherService() : fetchHistory_(std::make_shared<LTKHTTPFetchHistory>()) {}

// Plain new because the constructor is private; the result must be owned by a shared_ptr, since
// fetcherWithRequest and setAuthorizer call shared_from_this.
std::shared_ptr<LTKHTTPFetcherService> LTKHTTPFetcherService::create() {
  return std::shared_ptr<LTKHTTPFetcherService>(new LTKHTTPFetcherService());
}

LTKHTTPFetcherService::~LTKHTTPFetcherService() {
  // During destruction shared_from_this is unusable, so the authorizer is only let go of, never
  // handed a pointer.
  if (authorizer_) detachAuthorizer(authorizer_);
}

// --- Making fetchers.

std::shared_ptr<LTKHTTPFetcher> LTKHTTPFetcherService::fetcherWithRequest(std::optional<UrlRequest> request,
                                                                         const LTKFetcherClass& fetcherClass) {
  // Settings are copied under one lock so each fetcher gets a consistent snapshot, and the
  // fetcher's factory and setters then run without the service's lock held.
  std::shared_ptr<LTKHTTPFetchHistory> history;
  std::shared_ptr<platform::DispatchQueue> queue;
  std::vector<std::string> modes;
  LTKCookieStorageMethod method;
  std::optional<platform::UrlCredential> credential;
  std::optional<platform::UrlCredential> proxyCredential;
  bool inBackground;
  std::shared_ptr<LTKFetcherAuthorizationProtocol> authorizer;
  platform::OptionalText userAgent;
  platform::Duration timeout;
  {
    platform::MutexLock lock(mutex_);
    history = fetchHistory_;
    queue = delegateQueue_;
    modes = runLoopModes_;
    method = cookieStorageMethod_;
    credential = credential_;
    proxyCredential = proxyCredential_;
    inBackground = shouldFetchInBackground_;
    authorizer = authorizer_;
    userAgent = userAgent_;
    timeout = timeout_;
  }
  // Checked before the request is moved into the factory, after which it can no longer be
  // inspected here.
  const bool hasOwnUserAgent = request && request->headers().contains("User-Agent");
  auto fetcher = fetcherClass(std::move(request));
  // A factory that refuses the request yields null, and the service keeps nothing.
  if (!fetcher) return nullptr;
  // In this order: the history chooses its cookie storage, which the
  // service's own method then overrides.
  fetcher->setFetchHistory(history);
  fetcher->setDelegateQueue(queue);
  fetcher->setRunLoopModes(std::move(modes));
  fetcher->setCookieStorageMethod(method);
  fetcher->setCredential(std::move(credential));
  fetcher->setProxyCredential(std::move(proxyCredential));
  fetcher->setShouldFetchInBackground(inBackground);
  fetcher->setAuthorizer(std::move(authorizer));
  // Throws std::bad_weak_ptr if the service was not made through create().
  fetcher->setService(shared_from_this());
  if (auto made = fetcher->mutableRequest()) {
    // An absent or empty user agent is never set, and a caller's own header is never overwritten.
    if (userAgent && !userAgent->empty() && !hasOwnUserAgent) made->setHeader("User-Agent", *userAgent);
    // A zero or negative service timeout leaves the request's own timeout in place.
    if (timeout > platform::Duration(0)) made->setTimeout(timeout);
  }
  return fetcher;
}

std::shared_ptr<LTKHTTPFetcher> LTKHTTPFetcherService::fetcherWithRequest(std::optional<UrlRequest> request) {
  return fetcherWithRequest(std::move(request), &LTKHTTPFetcher::fetcherWithRequest);
}

std::shared_ptr<LTKHTTPFetcher> LTKHTTPFetcherService::fetcherWithURL(const Url& url) {
  return fetcherWithRequest(UrlRequest(url));
}

std::shared_ptr<LTKHTTPFetcher> LTKHTTPFetcherService::fetcherWithURLString(std::string_view url) {
  auto parsed = Url::parse(url);
  // Text that fails to parse still yields a fetcher, built on a default request with no URL.
  return fetcherWithRequest(parsed ? UrlRequest(*parsed) : UrlRequest());
}

// --- Admission and stop.

bool LTKHTTPFetcherService::fetcherShouldBeginFetching(const std::shared_ptr<LTKHTTPFetcher>& fetcher) {
  // Computed before locking; it reads only the fetcher's request.
  const auto host = hostKey(*fetcher);
  if (!host) return true;  // not tracked
  platform::MutexLock lock(mutex_);
  auto running = runningHosts_.find(*host);
  // A fetcher that is already running and begins again, for example on a retry, is let through
  // without taking a second place.
  if (running != runningHosts_.end() && contains(running->second, fetcher)) return true;
  // A fetcher still waiting stays waiting and is not queued twice.
  if (auto delayed = delayedHosts_.find(*host); delayed != delayedHosts_.end() && contains(delayed->second, fetcher)) {
    return false;
  }
  // fetcherDidStop and isDelayingFetcher look the fetcher up by this recorded host, not by its
  // request's current URL.
  fetcher->setServiceHost(*host);
  // Recorded so that performOnFetcherThread can later run the fetcher's begin or stop on this
  // loop.
  fetcher->setThread(RunLoop::current());
  const std::size_t runningCount = running == runningHosts_.end() ? 0 : running->second.size();
  // With a limit of 2 and two fetchers running for the host, a third is queued here and its begin
  // is held back; a limit of 0 never queues.
  if (maxRunningFetchersPerHost_ != 0 && runningCount >= maxRunningFetchersPerHost_) {
    delayedHosts_[*host].push_back(fetcher);
    return false;
  }
  runningHosts_[*host].push_back(fetcher);
  return true;
}

void LTKHTTPFetcherService::fetcherDidStop(const std::shared_ptr<LTKHTTPFetcher>& fetcher) {
  // No recorded host means the fetcher was never tracked or has already been taken out, so a
  // second stop returns here.
  const auto host = fetcher->serviceHost();
  if (!host) return;
  // Taken out under the lock, started after it: a start that fails at once
  // comes back here, and must find the tables whole and nothing being walked.
  std::vector<std::shared_ptr<LTKHTTPFetcher>> promoted;
  {
    platform::MutexLock lock(mutex_);
    // The fetcher is removed from both tables because a waiting fetcher can stop as well as a
    // running one.
    remove(runningHosts_, *host, fetcher);
    remove(delayedHosts_, *host, fetcher);
    if (auto delayed = delayedHosts_.find(*host); delayed != delayedHosts_.end()) {
      auto& waiting = delayed->second;
      // operator[] may create an empty entry for the host; dropIfEmpty below removes it again.
      auto& running = runningHosts_[*host];
      // More than one fetcher can be promoted when the limit was raised since the last stop.
      while (!waiting.empty() && (maxRunningFetchersPerHost_ == 0 || running.size() < maxRunningFetchersPerHost_)) {
        // The lowest priority first; among equals, the first to arrive.
        auto next = std::min_element(waiting.begin(), waiting.end(), [](const auto& a, const auto& b) {
          // std::min_element returns the first of equal minimums, so priorities [2, 0, 0] promote
          // the one at index 1.
          return a->servicePriority() < b->servicePriority();
        });
        running.push_back(*next);
        promoted.push_back(*next);
        waiting.erase(next);
      }
    }
    dropIfEmpty(runningHosts_, *host);
    dropIfEmpty(delayedHosts_, *host);
    // Cleared so a repeated call finds no host and leaves the tables alone.
    fetcher->setServiceHost(std::nullopt);
    fetcher->setThread(nullptr);
  }
  waiters_.wake();
  // startFetcher begins with MayDelay::No, because these fetchers already hold their place in the
  // running table.
  for (const auto& next : promoted) startFetcher(next);
}

// Answers from the recorded host; an untracked fetcher is never delaying.
bool LTKHTTPFetcherService::isDelayingFetcher(const std::shared_ptr<LTKHTTPFetcher>& fetcher) {
  const auto host = fetcher->serviceHost();
  if (!host) return false;
  platform::MutexLock lock(mutex_);
  auto delayed = delayedHosts_.find(*host);
  return delayed != delayedHosts_.end() && contains(delayed->second, fetcher);
}

void LTKHTTPFetcherService::performOnFetcherThread(const std::shared_ptr<LTKHTTPFetcher>& fetcher,
                                                   std::function<void()> task, std::function<void()> orphaned) {
  auto loop = fetcher->thread();
  // Runs inline when the fetcher has a delegate queue, has no recorded loop, or the caller is
  // already on that loop.
  if (fetcher->delegateQueue() || !loop || loop->isCurrent()) {
    task();
    return;
  }
  // A loop whose thread has ended drops what is posted to it, unrun (now,
  // or when the thread ends before the task's turn). Such a fetcher would
  // never run nor stop, and keep its place for good: the main run loop,
  // which is always run, takes over.
  struct Orphan {
    // One Orphan is shared by the posted closure and dies with it, either after running or when a
    // dead loop discards it unrun.
    explicit Orphan(std::function<void()> f) : orphaned(std::move(f)) {}
    Orphan(const Orphan&) = delete;
    Orphan& operator=(const Orphan&) = delete;
    ~Orphan() {
      // Only a closure destroyed without having run hands `orphaned` to the main run loop, so
      // exactly one of the two callbacks runs.
      if (!ran && orphaned) RunLoop::main()->post(std::move(orphaned));
    }
    std::function<void()> orphaned;
    bool ran = false;  // on the loop's thread
  };
  auto orphan = std::make_shared<Orphan>(std::move(orphaned));
  loop->post([task = std::move(task), orphan = std::move(orphan)] {
    // Set before the task runs, so the Orphan's destructor does nothing once the closure is freed
    // after running.
    orphan->ran = true;
    task();
  });
}

void LTKHTTPFetcherService::startFetcher(const std::shared_ptr<LTKHTTPFetcher>& fetcher) {
  performOnFetcherThread(
      fetcher, [fetcher] { fetcher->beginFetch(LTKHTTPFetcher::MayDelay::No, LTKHTTPFetcher::MayAuthorize::Yes); },
      [fetcher] { fetcher->failToBegin(); });
}

void LTKHTTPFetcherService::stopFetcher(const std::shared_ptr<LTKHTTPFetcher>& fetcher) {
  // The same closure serves both paths, since stopping needs no particular thread.
  auto stop = [fetcher] { fetcher->stopFetching(); };
  performOnFetcherThread(fetcher, stop, stop);
}

// --- Queries and control.

std::size_t LTKHTTPFetcherService::countLocked(const LTKFetcherHostTable& table) const {
  // The total across all hosts, for a table whose lock the caller already holds.
  std::size_t count = 0;
  for (const auto& [host, fetchers] : table) count += fetchers.size();
  return count;
}

std::size_t LTKHTTPFetcherService::numberOfFetchers() const {
  platform::MutexLock lock(mutex_);
  return countLocked(runningHosts_) + countLocked(delayedHosts_);
}

std::size_t LTKHTTPFetcherService::numberOfRunningFetchers() const {
  platform::MutexLock lock(mutex_);
  return countLocked(runningHosts_);
}

std::size_t LTKHTTPFetcherService::numberOfDelayedFetchers() const {
  platform::MutexLock lock(mutex_);
  return countLocked(delayedHosts_);
}

std::vector<std::shared_ptr<LTKHTTPFetcher>> LTKHTTPFetcherService::issuedFetchersWithRequestURL(const Url& url) const {
  std::vector<std::shared_ptr<LTKHTTPFetcher>> found;
  // A file URL tracked under "localhost" has an empty host, so it is never found by this lookup.
  if (url.host().empty()) return found;
  // Matched on the whole absolute string, so URLs that differ only in query or fragment do not
  // match.
  const std::string wanted = url.absoluteString();
  platform::MutexLock lock(mutex_);
  // Running fetchers come before waiting ones in the result.
  for (const auto* table : {&runningHosts_, &delayedHosts_}) {
    auto it = table->find(url.host());
    if (it == table->end()) continue;
    for (const auto& fetcher : it->second) {
      auto request = fetcher->mutableRequest();
      if (request && request->url().absoluteString() == wanted) found.push_back(fetcher);
    }
  }
  return found;
}

void LTKHTTPFetcherService::stopAllFetchers() {
  // Each table is emptied before its fetchers stop, so that no waiting
  // fetcher is promoted meanwhile.
  for (auto* table : {&delayedHosts_, &runningHosts_}) {
    // Swapping under the lock empties the table at once, so a stop that re-enters fetcherDidStop
    // finds nothing to promote.
    LTKFetcherHostTable taken;
    {
      platform::MutexLock lock(mutex_);
      taken.swap(*table);
    }
    // Wakes waiters because the tracked count has just dropped.
    waiters_.wake();
    for (const auto& [host, fetchers] : taken) {
      // Each stop goes to the fetcher's own thread through stopFetcher.
      for (const auto& fetcher : fetchers) stopFetcher(fetcher);
    }
  }
}

void LTKHTTPFetcherService::waitForCompletionOfAllFetchersWithTimeout(platform::Duration timeout) {
  if (numberOfFetchers() == 0) return;
  // Where fetcher callbacks need this thread's run loop, the loop is run while waiting; otherwise
  // the thread blocks.
  const auto mode = RunLoop::isMainThread() || !delegateQueue() ? LTKWaiters::Mode::RunCurrentLoop
                                                                 : LTKWaiters::Mode::Block;
  // The predicate is re-checked on each wake and the wait ends at `timeout` even if fetchers
  // remain.
  waiters_.waitUntil([this] { return numberOfFetchers() == 0; }, timeout, mode);
}

LTKFetcherHostTable LTKHTTPFetcherService::runningHosts() const {
  platform::MutexLock lock(mutex_);
  // Returns a copy, so callers can walk it without holding the lock.
  return runningHosts_;
}

void LTKHTTPFetcherService::setRunningHosts(LTKFetcherHostTable hosts) {
  {
    platform::MutexLock lock(mutex_);
    runningHosts_ = std::move(hosts);
  }
  // Replacing a table changes the tracked count, so waiters re-check it.
  waiters_.wake();
}

LTKFetcherHostTable LTKHTTPFetcherService::delayedHosts() const {
  platform::MutexLock lock(mutex_);
  return delayedHosts_;
}

void LTKHTTPFetcherService::setDelayedHosts(LTKFetcherHostTable hosts) {
  {
    platform::MutexLock lock(mutex_);
    delayedHosts_ = std::move(hosts);
  }
  waiters_.wake();
}

// --- Fetch history.

bool LTKHTTPFetcherService::shouldRememberETags() const {
  auto history = fetchHistory();
  // Without a fetch history this reads false.
  return history && history->shouldRememberETags();
}

void LTKHTTPFetcherService::setShouldRememberETags(bool remember) {
  if (auto history = fetchHistory()) history->setShouldRememberETags(remember);
}

bool LTKHTTPFetcherService::shouldCacheETaggedData() const {
  auto history = fetchHistory();
  return history && history->shouldCacheETaggedData();
}

void LTKHTTPFetcherService::setShouldCacheETaggedData(bool cache) {
  if (auto history = fetchHistory()) history->setShouldCacheETaggedData(cache);
}

std::size_t LTKHTTPFetcherService::ETaggedDataCacheCapacity() const {
  auto history = fetchHistory();
  // Without a fetch history this reads 0.
  return history ? history->memoryCapacity() : 0;
}

void LTKHTTPFetcherService::setETaggedDataCacheCapacity(std::size_t bytes) {
  if (auto history = fetchHistory()) history->setMemoryCapacity(bytes);
}

void LTKHTTPFetcherService::clearETaggedDataCache() {
  if (auto history = fetchHistory()) history->clearETaggedDataCache();
}

void LTKHTTPFetcherService::clearHistory() {
  if (auto history = fetchHistory()) history->clearHistory();
}

// --- Settings.

unsigned LTKHTTPFetcherService::maxRunningFetchersPerHost() const {
  platform::MutexLock lock(mutex_);
  return maxRunningFetchersPerHost_;
}

void LTKHTTPFetcherService::setMaxRunningFetchersPerHost(unsigned limit) {
  platform::MutexLock lock(mutex_);
  // Waiting fetchers are promoted under the new limit only when a fetcher of their host next
  // stops.
  maxRunningFetchersPerHost_ = limit;
}

platform::OptionalText LTKHTTPFetcherService::userAgent() const {
  platform::MutexLock lock(mutex_);
  return userAgent_;
}

void LTKHTTPFetcherService::setUserAgent(platform::OptionalText userAgent) {
  platform::MutexLock lock(mutex_);
  userAgent_ = std::move(userAgent);
}

platform::Duration LTKHTTPFetcherService::timeout() const {
  platform::MutexLock lock(mutex_);
  return timeout_;
}

void LTKHTTPFetcherService::setTimeout(platform::Duration timeout) {
  platform::MutexLock lock(mutex_);
  timeout_ = timeout;
}

std::shared_ptr<platform::DispatchQueue> LTKHTTPFetcherService::delegateQueue() const {
  platform::MutexLock lock(mutex_);
  return delegateQueue_;
}

void LTKHTTPFetcherService::setDelegateQueue(std::shared_ptr<platform::DispatchQueue> queue) {
  platform::MutexLock lock(mutex_);
  delegateQueue_ = std::move(queue);
}

std::vector<std::string> LTKHTTPFetcherService::runLoopModes() const {
  platform::MutexLock lock(mutex_);
  return runLoopModes_;
}

void LTKHTTPFetcherService::setRunLoopModes(std::vector<std::string> modes) {
  platform::MutexLock lock(mutex_);
  runLoopModes_ = std::move(modes);
}

std::optional<platform::UrlCredential> LTKHTTPFetcherService::credential() const {
  platform::MutexLock lock(mutex_);
  return credential_;
}

void LTKHTTPFetcherService::setCredential(std::optional<platform::UrlCredential> credential) {
  platform::MutexLock lock(mutex_);
  credential_ = std::move(credential);
}

std::optional<platform::UrlCredential> LTKHTTPFetcherService::proxyCredential() const {
  platform::MutexLock lock(mutex_);
  return proxyCredential_;
}

void LTKHTTPFetcherService::setProxyCredential(std::optional<platform::UrlCredential> credential) {
  platform::MutexLock lock(mutex_);
  proxyCredential_ = std::move(credential);
}

LTKCookieStorageMethod LTKHTTPFetcherService::cookieStorageMethod() const {
  platform::MutexLock lock(mutex_);
  return cookieStorageMethod_;
}

void LTKHTTPFetcherService::setCookieStorageMethod(LTKCookieStorageMethod method) {
  platform::MutexLock lock(mutex_);
  cookieStorageMethod_ = method;
}

bool LTKHTTPFetcherService::shouldFetchInBackground() const {
  platform::MutexLock lock(mutex_);
  return shouldFetchInBackground_;
}

void LTKHTTPFetcherService::setShouldFetchInBackground(bool inBackground) {
  platform::MutexLock lock(mutex_);
  shouldFetchInBackground_ = inBackground;
}

std::shared_ptr<LTKHTTPFetchHistory> LTKHTTPFetcherService::fetchHistory() const {
  platform::MutexLock lock(mutex_);
  return fetchHistory_;
}

void LTKHTTPFetcherService::setFetchHistory(std::shared_ptr<LTKHTTPFetchHistory> history) {
  platform::MutexLock lock(mutex_);
  fetchHistory_ = std::move(history);
}

std::shared_ptr<LTKFetcherAuthorizationProtocol> LTKHTTPFetcherService::authorizer() const {
  platform::MutexLock lock(mutex_);
  return authorizer_;
}

void LTKHTTPFetcherService::setAuthorizer(std::shared_ptr<LTKFetcherAuthorizationProtocol> authorizer) {
  std::shared_ptr<LTKFetcherAuthorizationProtocol> previous;
  {
    platform::MutexLock lock(mutex_);
    // Setting the current authorizer again is a no-op, so it is not detached from this service.
    if (authorizer == authorizer_) return;
    previous = std::exchange(authorizer_, authorizer);
  }
  // Outside the lock: an authorizer may call into the service under its own.
  if (previous) detachAuthorizer(previous);
  // The new authorizer gets the service only after the old one is detached, both outside the lock.
  if (authorizer) authorizer->setFetcherService(shared_from_this());
}

void LTKHTTPFetcherService::detachAuthorizer(const std::shared_ptr<LTKFetcherAuthorizationProtocol>& authorizer) {
  // An authorizer does not keep its service alive: while this one is being
  // freed, the authorizer already finds none.
  auto current = authorizer->fetcherService();
  // An authorizer now attached to another service is left alone; the cast puts this service in the
  // protocol type that fetcherService returns, for comparison.
  if (!current || current.get() == static_cast<LTKHTTPFetcherServiceProtocol*>(this)) {
    authorizer->setFetcherService(nullptr);
  }
}

}  // namespace fv
