/*
 * Holds one process-wide, replaceable function that sends sessionless graph requests. While none
 * is installed, each request completes at once with an HTTPError-coded error and a fixed
 * description. Setting a function swaps it in and returns the previous one, so a test double can
 * restore it on exit.
 */
#include "social/PZSessionlessRequest.h"

#include <mutex>

#include "social/PZError.h"

namespace fv {

namespace {

void completeWithUnavailableError(const PZSessionlessGraphRequest&, const PZGraphRequestHandler& handler) {
  // With no handler there is nobody to tell, so nothing is reported.
  if (!handler) return;
  handler(platform::Value(),
          platform::Error(kPZErrorDomain, static_cast<long>(PZErrorCode::HTTPError),
                          {{platform::kLocalizedDescriptionKey, "Graph requests cannot be sent yet."}}));
}

// Guards only the installed function, which is a function-local static.
std::mutex functionMutex;
PZSessionlessGraphRequestFunction& installed() {
  static PZSessionlessGraphRequestFunction function;
  return function;
}

}  // namespace

void startSessionlessGraphRequest(const PZSessionlessGraphRequest& request, PZGraphRequestHandler handler) {
  PZSessionlessGraphRequestFunction function;
  {
    std::lock_guard lock(functionMutex);
    // A copy is taken under the lock and called outside it. The function may run long, or may
    // itself call setSessionlessGraphRequestFunction, without deadlocking on this non-recursive
    // mutex.
    function = installed();
  }
  if (function) {
    function(request, std::move(handler));
  } else {
    completeWithUnavailableError(request, handler);
  }
}

PZSessionlessGraphRequestFunction setSessionlessGraphRequestFunction(PZSessionlessGraphRequestFunction function) {
  std::lock_guard lock(functionMutex);
  // The swap leaves the new function installed and the old one in the parameter, which is
  // returned.
  std::swap(function, installed());
  return function;
}

}  // namespace fv
