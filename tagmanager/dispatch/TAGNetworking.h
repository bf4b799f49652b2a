#pragma once
// TAGNetworking sends the pixel requests, one at a time in the order they
// were handed over: each TAGNetOperation starts once the one before it has
// finished. It also tracks whether the network can be reached (isReachable)
// by watching the host the application's configuration names under
// kReachabilityHostInfoKey; without one it has no watcher and the network
// counts as reachable.
//
// Easy to get wrong: isReachable is set, and its observers run, on
// "TAGThread", where the dispatcher that observes it lives; the reports
// that change it arrive on the main thread and are handed over first. The
// queue's own state lives on "TAGThread" too: sendURL may be called from
// any thread and queues the operation there.

#include <chrono>
#include <deque>
#include <memory>

#include "platform/core/Clock.h"
#include "platform/core/Url.h"
#include "platform/net/UrlRequest.h"
#include "platform/runtime/Observable.h"
#include "tagmanager/dispatch/TAGNetOperation.h"
#include "tagmanager/dispatch/TAGNetReachability.h"

namespace fv {

class TAGNetworking : public std::enable_shared_from_this<TAGNetworking> {
 public:
  // The information-dictionary key of the host whose reachability counts.
  static constexpr const char* kReachabilityHostInfoKey = "TAGReachabilityHost";
  // Every pixel request gives up after this long without progress.
  static constexpr platform::Duration kRequestTimeout{30.0};

  // Starts watching the configured host.
  static std::shared_ptr<TAGNetworking> create();
  // Stops watching and cancels what is queued or running (each completion
  // runs once, cancelled).
  virtual ~TAGNetworking();
  TAGNetworking(const TAGNetworking&) = delete;
  TAGNetworking& operator=(const TAGNetworking&) = delete;

  // A GET of `url` that ignores caches, carries the tag manager's
  // User-Agent and times out after requestTimeout().
  platform::UrlRequest requestWithURL(const platform::Url& url) const;
  // Queues a request for `url`; `completion` runs once on "TAGThread" when
  // it has finished. Any thread.
  virtual std::shared_ptr<TAGNetOperation> sendURL(const platform::Url& url, TAGNetOperation::Completion completion);

  // True at first; false while the last report said "not reachable".
  platform::Observable<bool>& isReachable() { return isReachable_; }
  // Null without a configured host.
  const std::shared_ptr<TAGNetReachability>& reachability() const { return reachability_; }

  platform::Duration requestTimeout() const { return platform::Duration(requestTimeoutSeconds_.load()); }
  // For tests that cannot wait the full time-out.
  void setRequestTimeout(platform::Duration timeout) { requestTimeoutSeconds_ = timeout.count(); }

 protected:
  TAGNetworking() = default;
  void init();

 private:
  // --- "TAGThread" only.
  void enqueue(std::shared_ptr<TAGNetOperation> operation);
  void operationFinished(const std::shared_ptr<TAGNetOperation>& operation);
  void startNext();

  std::atomic<double> requestTimeoutSeconds_{kRequestTimeout.count()};
  platform::Observable<bool> isReachable_{true};
  std::shared_ptr<TAGNetReachability> reachability_;

  // "TAGThread" only.
  std::deque<std::shared_ptr<TAGNetOperation>> waiting_;
  std::shared_ptr<TAGNetOperation> running_;
};

}  // namespace fv
