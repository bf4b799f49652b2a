/*
 * Keeps two request functions behind one mutex: one set by setSessionlessGraphRequestFunction,
 * which wins, and a fallback set by setDefaultSessionlessGraphRequestFunction. Each start copies
 * the chosen function under the lock and calls it only after the lock is released, so the function
 * may itself replace the functions without locking the mutex twice.
 */
#include "social/base/PZSessionlessRequest.h"

#include <mutex>
#include <utility>

#include "social/base/PZError.h"

namespace fv {

namespace {

struct Roads {
  std::mutex mutex;
  PZSessionlessGraphRequestFunction installed;
  PZSessionlessGraphRequestFunction fallback;
};

Roads& roads() {
  static Roads r;
  return r;
}

}  // namespace

void startSessionlessGraphRequest(const PZSessionlessGraphRequest& request, PZGraphRequestHandler handler) {
  PZSessionlessGraphRequestFunction function;
  {
    auto& r = roads();
    std::lock_guard lock(r.mutex);
    function = r.installed ? r.installed : r.fallback;
  }
  if (function) {
    function(request, std::move(handler));
  } else if (handler) {
    // With neither function set, the handler gets a null value and an HTTPError-coded error at
    // once; an empty handler means the request is simply dropped.
    handler(platform::Value(), platform::Error(kPZErrorDomain, static_cast<long>(PZErrorCode::HTTPError),
                                               {{platform::kLocalizedDescriptionKey, "No road for graph requests"}}));
  }
}

PZSessionlessGraphRequestFunction setSessionlessGraphRequestFunction(PZSessionlessGraphRequestFunction function) {
  auto& r = roads();
  std::lock_guard lock(r.mutex);
  // Returns the previously installed function; installing an empty one lets requests fall through
  // to the fallback again.
  std::swap(function, r.installed);
  return function;
}

void setDefaultSessionlessGraphRequestFunction(PZSessionlessGraphRequestFunction function) {
  auto& r = roads();
  std::lock_guard lock(r.mutex);
  r.fallback = std::move(function);
}

}  // namespace fv
