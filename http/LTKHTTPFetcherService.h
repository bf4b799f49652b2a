#pragma once
// LTKHTTPFetcherService makes fetchers that share one set of settings
// (fetch history, cookies, delegate queue, credentials, authorizer, user
// agent, timeout) and lets at most maxRunningFetchersPerHost of them run
// against one host at a time. A fetcher beyond the limit begins (its begin
// answers true) but waits in its host's queue; when a running one of that
// host stops, the waiting one with the lowest servicePriority (the first
// to arrive among equals) starts.
//
// Threads: every method is safe from any thread. A fetcher the service
// starts or stops runs its begin or stop on the run loop of the thread that
// began it, or at once when it has a delegate queue. A fetcher whose thread
// has ended by then cannot start there: it fails (LTKHTTPFetcher -1, on the
// main run loop) and leaves its place to the next.
//
// Easy to get wrong: make the service with create() (fetchers keep it
// alive through their service). The service keeps the fetchers it tracks
// alive; a fetcher stays tracked from its begin until it stops, retry
// delays included. Fetchers are tracked by the host of their request; a
// file URL without a host counts as "localhost", any other URL without a
// host is never held back.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/LTKHTTPFetchHistory.h"
#include "http/LTKHTTPFetcher.h"
#include "http/LTKHTTPFetcherProtocols.h"
#include "http/LTKWaiters.h"
#include "platform/core/Clock.h"
#include "platform/core/Mutex.h"
#include "platform/core/OptionalText.h"
#include "platform/net/UrlAuthenticationChallenge.h"
#include "platform/runtime/Dispatch.h"

namespace fv {

// Host -> its fetchers, in arrival order.
using LTKFetcherHostTable = std::map<std::string, std::vector<std::shared_ptr<LTKHTTPFetcher>>>;
// Makes a fetcher of some class of the LTKHTTPFetcher family.
using LTKFetcherClass = std::function<std::shared_ptr<LTKHTTPFetcher>(std::optional<platform::UrlRequest> request)>;

class LTKHTTPFetcherService final : public LTKHTTPFetcherServiceProtocol,
                                    public std::enable_shared_from_this<LTKHTTPFetcherService> {
 public:
  static constexpr unsigned kDefaultMaxRunningFetchersPerHost = 10;

  // Ten fetchers a host, a fresh fetch history whose cookie storage the
  // fetchers use.
  static std::shared_ptr<LTKHTTPFetcherService> create();
  // Detaches the authorizer.
  ~LTKHTTPFetcherService() override;
  LTKHTTPFetcherService(const LTKHTTPFetcherService&) = delete;
  LTKHTTPFetcherService& operator=(const LTKHTTPFetcherService&) = delete;

  // --- Making fetchers.

  // A fetcher made by `fetcherClass` with the service's settings, and the
  // service as its service. The user agent goes only to a request without
  // "User-Agent"; the timeout replaces the request's only when above 0.
  std::shared_ptr<LTKHTTPFetcher> fetcherWithRequest(std::optional<platform::UrlRequest> request,
                                                     const LTKFetcherClass& fetcherClass);
  // The same for a subclass that has its own static fetcherWithRequest.
  template <class Fetcher>
  std::shared_ptr<Fetcher> fetcherOfClassWithRequest(std::optional<platform::UrlRequest> request) {
    return std::static_pointer_cast<Fetcher>(fetcherWithRequest(
        std::move(request), [](std::optional<platform::UrlRequest> r) { return Fetcher::fetcherWithRequest(std::move(r)); }));
  }
  std::shared_ptr<LTKHTTPFetcher> fetcherWithRequest(std::optional<platform::UrlRequest> request) override;
  std::shared_ptr<LTKHTTPFetcher> fetcherWithURL(const platform::Url& url);
  // Text that is not a URL gives a fetcher without one.
  std::shared_ptr<LTKHTTPFetcher> fetcherWithURLString(std::string_view url);

  // --- What the fetchers call.

  // Admission: true to run now (or when the fetcher is not tracked, or
  // already runs), false to wait for a place.
  bool fetcherShouldBeginFetching(const std::shared_ptr<LTKHTTPFetcher>& fetcher) override;
  // Takes the fetcher out of the tables and starts the waiting fetchers of
  // its host that now have a place.
  void fetcherDidStop(const std::shared_ptr<LTKHTTPFetcher>& fetcher) override;
  bool isDelayingFetcher(const std::shared_ptr<LTKHTTPFetcher>& fetcher) override;
  std::shared_ptr<platform::DispatchQueue> delegateQueue() const override;
  void setDelegateQueue(std::shared_ptr<platform::DispatchQueue> queue) override;

  // --- Queries and control.

  std::size_t numberOfFetchers() const;
  std::size_t numberOfRunningFetchers() const;
  std::size_t numberOfDelayedFetchers() const;
  // The running, then the waiting fetchers whose request is for exactly
  // `url`; empty when none, or when the URL has no host.
  std::vector<std::shared_ptr<LTKHTTPFetcher>> issuedFetchersWithRequestURL(const platform::Url& url) const;
  // Stops every fetcher, the waiting ones first; none is started meanwhile.
  void stopAllFetchers();
  // A fetcher's begin (not asking for admission again) or stopFetching, on
  // the thread that began it; at once with a delegate queue.
  void startFetcher(const std::shared_ptr<LTKHTTPFetcher>& fetcher);
  void stopFetcher(const std::shared_ptr<LTKHTTPFetcher>& fetcher);
  // Blocks until no fetcher is tracked or `timeout` has passed on the
  // current clock. On the main thread, or without a delegate queue, the
  // calling thread's run loop runs meanwhile.
  void waitForCompletionOfAllFetchersWithTimeout(platform::Duration timeout);

  // Copies of the tables, taken under the lock; the setters replace them.
  LTKFetcherHostTable runningHosts() const;
  void setRunningHosts(LTKFetcherHostTable hosts);
  LTKFetcherHostTable delayedHosts() const;
  void setDelayedHosts(LTKFetcherHostTable hosts);

  // --- Fetch history (no effect without one).

  bool shouldRememberETags() const;
  void setShouldRememberETags(bool remember);
  bool shouldCacheETaggedData() const;
  void setShouldCacheETaggedData(bool cache);
  // Bytes of ETagged bodies kept.
  std::size_t ETaggedDataCacheCapacity() const;
  void setETaggedDataCacheCapacity(std::size_t bytes);
  void clearETaggedDataCache();
  // The ETagged bodies, then every cookie of the history.
  void clearHistory();

  // --- Settings handed to every fetcher made from now on.

  // 0: no limit.
  unsigned maxRunningFetchersPerHost() const;
  void setMaxRunningFetchersPerHost(unsigned limit);
  platform::OptionalText userAgent() const;
  void setUserAgent(platform::OptionalText userAgent);
  platform::Duration timeout() const;
  void setTimeout(platform::Duration timeout);
  std::vector<std::string> runLoopModes() const;
  void setRunLoopModes(std::vector<std::string> modes);
  std::optional<platform::UrlCredential> credential() const;
  void setCredential(std::optional<platform::UrlCredential> credential);
  std::optional<platform::UrlCredential> proxyCredential() const;
  void setProxyCredential(std::optional<platform::UrlCredential> credential);
  LTKCookieStorageMethod cookieStorageMethod() const;
  void setCookieStorageMethod(LTKCookieStorageMethod method);
  bool shouldFetchInBackground() const;
  void setShouldFetchInBackground(bool inBackground);
  std::shared_ptr<LTKHTTPFetchHistory> fetchHistory() const;
  void setFetchHistory(std::shared_ptr<LTKHTTPFetchHistory> history);
  // A new authorizer is given the service (its fetcherService), which an
  // authorizer uses to make its own fetchers; the one it replaces is let
  // go of the service, if it still had this one.
  std::shared_ptr<LTKFetcherAuthorizationProtocol> authorizer() const;
  void setAuthorizer(std::shared_ptr<LTKFetcherAuthorizationProtocol> authorizer);

 private:
  LTKHTTPFetcherService();
  void detachAuthorizer(const std::shared_ptr<LTKFetcherAuthorizationProtocol>& authorizer);
  // Runs `task` on the fetcher's thread (at once with a delegate queue, or
  // on that thread already); when that thread has ended, runs `orphaned`
  // on the main run loop instead.
  static void performOnFetcherThread(const std::shared_ptr<LTKHTTPFetcher>& fetcher, std::function<void()> task,
                                     std::function<void()> orphaned);
  std::size_t countLocked(const LTKFetcherHostTable& table) const REQUIRES(mutex_);

  // Re-entrant: what the service calls while it holds the lock may come
  // back into it.
  mutable platform::RecursiveMutex mutex_;
  // --- A fetcher is in at most one table; no empty
  // arrays are kept.
  LTKFetcherHostTable delayedHosts_ GUARDED_BY(mutex_);
  LTKFetcherHostTable runningHosts_ GUARDED_BY(mutex_);
  unsigned maxRunningFetchersPerHost_ GUARDED_BY(mutex_) = kDefaultMaxRunningFetchersPerHost;
  std::shared_ptr<LTKHTTPFetchHistory> fetchHistory_ GUARDED_BY(mutex_);
  std::shared_ptr<platform::DispatchQueue> delegateQueue_ GUARDED_BY(mutex_);
  std::vector<std::string> runLoopModes_ GUARDED_BY(mutex_);
  platform::OptionalText userAgent_ GUARDED_BY(mutex_);
  platform::Duration timeout_ GUARDED_BY(mutex_){0};
  std::optional<platform::UrlCredential> credential_ GUARDED_BY(mutex_);
  std::optional<platform::UrlCredential> proxyCredential_ GUARDED_BY(mutex_);
  LTKCookieStorageMethod cookieStorageMethod_ GUARDED_BY(mutex_) = LTKCookieStorageMethod::FetchHistory;
  bool shouldFetchInBackground_ GUARDED_BY(mutex_) = false;
  std::shared_ptr<LTKFetcherAuthorizationProtocol> authorizer_ GUARDED_BY(mutex_);

  // Wakes waitForCompletionOfAllFetchersWithTimeout.
  LTKWaiters waiters_;
};

}  // namespace fv
