/*
 * Sends a graph request that has no session, through a start function that can be installed at run
 * time. When no function is installed, it falls back to a request connection of its own, started
 * on the main queue. The installed function lives in one function-local static guarded by one
 * mutex. Callers copy it under the lock and call the copy after the lock is released, so the
 * function runs with no lock held.
 */
#include "social/requests/PZSessionlessRequest.h"


#include "platform/core/Mutex.h"
#include "platform/runtime/Dispatch.h"
#include "social/PZError.h"
#include "social/requests/PZRequest.h"
#include "social/requests/PZRequestConnection.h"

namespace fv {

namespace {

// A graph request without a session on a request connection of its own,
// started on the main queue where connections live.
void startOnRequestConnection(const PZSessionlessGraphRequest& request, PZGraphRequestHandler handler) {
  // Both the request and the handler are captured by value, so they outlive the caller's arguments
  // until the queued block runs.
  platform::DispatchQueue::main()->async([request, handler = std::move(handler)] {
    // The null first argument and the empty parameter dictionary make a request tied to no
    // session.
    auto graphRequest =
        std::make_shared<PZRequest>(nullptr, request.graphPath, platform::Dictionary{}, request.httpMethod);
    if (request.graphObject) graphRequest->setGraphObject(request.graphObject);
    graphRequest->setHTTPMethod(request.httpMethod);
    graphRequest->setCanCloseSessionOnError(request.canCloseSessionOnError);
    try {
      graphRequest->startWithCompletionHandler(
          [handler](const std::shared_ptr<PZRequestConnection>&, const platform::Value& result,
                    const std::optional<platform::Error>& error) {
            if (handler) handler(result, error);
          });
    } catch (const platform::Exception& e) {
      // Nothing may escape onto the queue: a request that cannot be built
      // is this request's failure.
      if (handler) {
        // A throw while starting is reported as an HTTPError in the library's domain, with the
        // exception's reason as the localized description.
        handler(platform::Value(), platform::Error(kPZErrorDomain, static_cast<long>(PZErrorCode::HTTPError),
                                                   {{platform::kLocalizedDescriptionKey, e.reason()}}));
      }
    }
  });
}

platform::Mutex functionMutex;
// As a function-local static, it is constructed on first use, so even a call from another static
// initializer finds it ready.
PZSessionlessGraphRequestFunction& installed() {
  static PZSessionlessGraphRequestFunction function;
  return function;
}

}  // namespace

void startSessionlessGraphRequest(const PZSessionlessGraphRequest& request, PZGraphRequestHandler handler) {
  PZSessionlessGraphRequestFunction function;
  {
    platform::MutexLock lock(functionMutex);
    // Only the copy is taken under the lock, so a concurrent swap does not change a call that is
    // already under way.
    function = installed();
  }
  if (function) {
    function(request, std::move(handler));
  } else {
    startOnRequestConnection(request, std::move(handler));
  }
}

PZSessionlessGraphRequestFunction setSessionlessGraphRequestFunction(PZSessionlessGraphRequestFunction function) {
  platform::MutexLock lock(functionMutex);
  // After the swap, the parameter holds the previous function, which is returned. Installing an
  // empty function brings back the main-queue fallback.
  std::swap(function, installed());
  return function;
}

}  // namespace fv
