/*
 * Runs pixel requests one at a time on "TAGThread". sendURL builds the GET request and hands the
 * operation to that thread; there enqueue appends it and startNext starts the head of the queue if
 * nothing is running. Each operation's finish hook calls operationFinished, which frees the
 * running slot and starts the next, or removes an operation cancelled while it waited. When a
 * reachability host is configured, its reports set isReachable_ on the same thread.
 */
#include "tagmanager/dispatch/TAGNetworking.h"

#include "analytics/TAGLog.h"
#include "platform/device/Bundle.h"
#include "platform/runtime/Weak.h"
#include "tagmanager/dispatch/TAGDispatchUtil.h"

namespace fv {

std::shared_ptr<TAGNetworking> TAGNetworking::create() {
  std::shared_ptr<TAGNetworking> networking(new TAGNetworking());
  networking->init();
  return networking;
}

void TAGNetworking::init() {
  const platform::Value host = platform::Bundle::main().objectForInfoDictionaryKey(kReachabilityHostInfoKey);
  if (!host.isString() || host.asString().empty()) {
    TAGLog::info("No reachability host configured: the network counts as reachable.");
    return;
  }
  reachability_ = TAGNetReachability::initWithHostName(host.asString());
  // Reports come on the main thread; the flag and its observers live on
  // "TAGThread".
  reachability_->setStatusChange([weak = weak_from_this()](int status) {
    TAGDispatchUtil::background(
        [weak, status] {
          if (auto self = weak.lock()) self->isReachable_.set(status != TAGNetReachability::NotReachable);
        },
        platform::Wait::No);
  });
  reachability_->start();
}

TAGNetworking::~TAGNetworking() {
  if (reachability_) reachability_->stop();
  // The running operation is cancelled first, then the waiting ones in queue order.
  std::deque<std::shared_ptr<TAGNetOperation>> left = std::move(waiting_);
  if (running_) left.push_front(std::move(running_));
  // Their hooks hold this queue weakly and find it gone.
  for (auto& operation : left) operation->cancel();
}

platform::UrlRequest TAGNetworking::requestWithURL(const platform::Url& url) const {
  // Caches are bypassed so every hit is really fetched; requestTimeout() is the only time-out the
  // operation gets.
  platform::UrlRequest request(url, platform::UrlCachePolicy::ReloadIgnoringLocalAndRemoteCacheData, requestTimeout());
  request.setMethod("GET");
  request.setHeader("User-Agent", TAGDispatchUtil::userAgentString());
  return request;
}

std::shared_ptr<TAGNetOperation> TAGNetworking::sendURL(const platform::Url& url,
                                                        TAGNetOperation::Completion completion) {
  auto operation = TAGNetOperation::operationWithRequest(requestWithURL(url), std::move(completion));
  // Bound weakly, so if the queue is gone by the time the task runs, the operation is never
  // enqueued; the caller still gets it back.
  TAGDispatchUtil::background(
      platform::bindWeak(shared_from_this(), [operation](TAGNetworking& self) { self.enqueue(operation); }),
      platform::Wait::No);
  return operation;
}

void TAGNetworking::enqueue(std::shared_ptr<TAGNetOperation> operation) {
  operation->setOnFinished(
      platform::bindWeak(shared_from_this(), [weak = std::weak_ptr<TAGNetOperation>(operation)](TAGNetworking& self) {
        // The hook holds the operation weakly, so the operation does not keep itself alive through
        // its own callback.
        if (auto finished = weak.lock()) self.operationFinished(finished);
      }));
  waiting_.push_back(std::move(operation));
  startNext();
}

void TAGNetworking::operationFinished(const std::shared_ptr<TAGNetOperation>& operation) {
  if (operation == running_) {
    running_.reset();
    startNext();
  } else {
    // Cancelled before its turn.
    std::erase(waiting_, operation);
  }
}

void TAGNetworking::startNext() {
  while (!running_ && !waiting_.empty()) {
    auto next = std::move(waiting_.front());
    waiting_.pop_front();
    // An operation cancelled while it waited has already finished and is skipped; its hook's later
    // erase then finds nothing.
    if (next->isFinished()) continue;
    running_ = next;
    // Runs at once: this is "TAGThread".
    next->start();
  }
}

}  // namespace fv
