/*
 * Stores one process-wide function that answers the active session, guarded by a mutex. The reader
 * copies it under the lock and calls the copy after releasing it, so the function runs unlocked.
 */
#include "social/requests/PZRequestSession.h"

#include <utility>

#include "platform/core/Mutex.h"

namespace fv {

namespace {

struct ActiveSession {
  platform::Mutex mutex;
  std::function<std::shared_ptr<PZRequestSession>()> function GUARDED_BY(mutex);
};

ActiveSession& activeSession() {
  static ActiveSession a;
  return a;
}

}  // namespace

std::shared_ptr<PZRequestSession> activeRequestSessionIfOpen() {
  std::function<std::shared_ptr<PZRequestSession>()> function;
  {
    auto& a = activeSession();
    platform::MutexLock lock(a.mutex);
    function = a.function;
  }
  // Until a function is installed the answer is nullptr.
  return function ? function() : nullptr;
}

void setActiveRequestSessionFunction(std::function<std::shared_ptr<PZRequestSession>()> function) {
  auto& a = activeSession();
  platform::MutexLock lock(a.mutex);
  a.function = std::move(function);
}

}  // namespace fv
