#pragma once
// Test support for the social-network client (not part of the library).

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/Clock.h"
#include "platform/core/Error.h"
#include "platform/core/Value.h"
#include "platform/device/Bundle.h"
#include "platform/runtime/Dispatch.h"
#include "platform/storage/Sandbox.h"
#include "platform/ui/Pasteboard.h"
#include "social/PZAppEvents.h"
#include "social/PZDynamicFrameworkLoader.h"
#include "social/PZLogger.h"
#include "social/PZSessionlessRequest.h"
#include "social/PZSettings.h"
#include "social/PZTask.h"
#include "social/PZUtility.h"

namespace fvtest {

// How long a test waits in real time for work on other threads.
inline const platform::Duration kSocialPatience{10.0};

// Waits in real time (whatever clock is installed), at most `patience`,
// until `task` has completed; answers whether it did.
inline bool awaitCompletion(const std::shared_ptr<fv::PZTask>& task, platform::Duration patience = kSocialPatience) {
  struct Flag {
    std::mutex mutex;
    platform::Condition condition;
    bool done = false;
  };
  auto flag = std::make_shared<Flag>();
  task->dependentTaskWithBlock([flag](const std::shared_ptr<fv::PZTask>&) {
    std::lock_guard lock(flag->mutex);
    flag->done = true;
    flag->condition.notifyAll();
    return platform::Value();
  });
  std::unique_lock lock(flag->mutex);
  return flag->condition.waitFor(lock, patience, [&] { return flag->done; }, *platform::Clock::system());
}

// "name: reason" of the platform exception `call` raises, or "" when it
// raises none.
template <class F>
std::string raised(F&& call) {
  try {
    call();
  } catch (const platform::Exception& e) {
    return e.name() + ": " + e.reason();
  }
  return "";
}

// The social-network client as a new process finds it, for the length of a
// scope: settings, logger, loader, utility state and the app-events record
// reset on entry and on exit, a temporary sandbox current (fresh
// preferences), an empty main-bundle info dictionary and no attribution
// pasteboard.
class ScopedFreshSocialClient {
 public:
  ScopedFreshSocialClient() { resetAll(); }
  ~ScopedFreshSocialClient() { resetAll(); }
  ScopedFreshSocialClient(const ScopedFreshSocialClient&) = delete;
  ScopedFreshSocialClient& operator=(const ScopedFreshSocialClient&) = delete;

 private:
  static void resetAll() {
    fv::PZSettings::reset();
    fv::PZLogger::reset();
    fv::PZDynamicFrameworkLoader::reset();
    fv::PZUtility::reset();
    fv::PZAppEvents::reset();
    platform::Bundle::main().setInfoDictionary({});
    platform::Pasteboard::remove(fv::kPZAttributionPasteboardName);
  }

  platform::ScopedTemporarySandbox sandbox_;
};

// Stands in for the graph API while it lives: every sessionless graph
// request is recorded and kept pending until the test answers it, oldest
// first, with a reply or an error.
class ScriptedGraphRequests {
 public:
  ScriptedGraphRequests()
      : previous_(fv::setSessionlessGraphRequestFunction(
            [this](const fv::PZSessionlessGraphRequest& request, fv::PZGraphRequestHandler handler) {
              std::lock_guard lock(mutex_);
              requests_.push_back(request);
              pending_.push_back(std::move(handler));
            })) {}
  ~ScriptedGraphRequests() { fv::setSessionlessGraphRequestFunction(std::move(previous_)); }
  ScriptedGraphRequests(const ScriptedGraphRequests&) = delete;
  ScriptedGraphRequests& operator=(const ScriptedGraphRequests&) = delete;

  std::vector<fv::PZSessionlessGraphRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t pendingCount() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
  }
  // Completes the oldest pending request; false when none is pending.
  bool answer(const platform::Value& result) { return complete(result, std::nullopt); }
  bool fail(const platform::Error& error) { return complete(platform::Value(), error); }

 private:
  bool complete(const platform::Value& result, const std::optional<platform::Error>& error) {
    fv::PZGraphRequestHandler handler;
    {
      std::lock_guard lock(mutex_);
      if (pending_.empty()) return false;
      handler = std::move(pending_.front());
      pending_.pop_front();
    }
    handler(result, error);
    return true;
  }

  mutable std::mutex mutex_;
  std::vector<fv::PZSessionlessGraphRequest> requests_;
  std::deque<fv::PZGraphRequestHandler> pending_;
  fv::PZSessionlessGraphRequestFunction previous_;
};

}  // namespace fvtest
