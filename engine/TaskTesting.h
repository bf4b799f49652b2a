#pragma once
// Test support for engine tasks (included by the engine's tests only): a
// delegate that records reports, options with settable answers, a probe
// that lets a test see a task's retry timer, and a driver that runs the
// current run loop under a manual clock, stepping the clock over each retry
// delay so that no test waits real seconds.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "engine/DefaultValue.h"
#include "engine/TaskDelegate.h"
#include "platform/core/Clock.h"
#include "platform/runtime/RunLoop.h"

namespace fv::testing {

struct Report {
  int state;
  int detailedState;
  friend bool operator==(const Report&, const Report&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Report& r) {
    return os << "(" << r.state << ", " << r.detailedState << ")";
  }
};
using Reports = std::vector<Report>;

class RecordingDelegate : public TaskDelegate {
 public:
  void onNotify(int state, int detailedState, const platform::Value& object) override {
    reports.push_back({state, detailedState});
    objects.push_back(object);
  }
  // The reports with state 1.
  Reports finished() const {
    Reports out;
    for (const auto& r : reports)
      if (r.state == 1) out.push_back(r);
    return out;
  }
  Reports reports;
  std::vector<platform::Value> objects;
};

// Options whose answers a test sets; unset ones are the engine's defaults.
class TestOptions : public DefaultValue {
 public:
  OptionalText getApiServer() const override { return apiServer; }
  OptionalText getProfileName() const override { return profileName; }
  OptionalText getPushId() const override { return pushId; }
  OptionalText getLoginId() const override { return loginId; }
  OptionalText getLoginToken() const override { return loginToken; }
  int getLoginType() const override { return loginType; }

  OptionalText apiServer;
  OptionalText profileName;
  OptionalText pushId;
  OptionalText loginId;
  OptionalText loginToken;
  int loginType = 0;
};

// Lets a test see whether the task's retry timer is armed.
template <class Task>
class Probe : public Task {
 public:
  using Task::Task;
  bool retryArmed() const { return this->retryTimer_ && this->retryTimer_->isValid(); }
  double retryDelay() const { return this->retryDelay_; }
};

// Installs a manual clock for its lifetime and runs the current loop on it.
class ManualTime {
 public:
  ManualTime() : clock_(std::make_shared<platform::ManualClock>()), scoped_(clock_) {}

  platform::ManualClock& clock() { return *clock_; }
  void advance(double seconds) { clock_->advance(platform::Duration(seconds)); }
  double now() const { return clock_->monotonicNow().time_since_epoch().count(); }

  // Runs the loop until `done` holds. Whenever the task waits on its retry
  // timer (and nothing else is in flight), the clock jumps over the delay.
  template <class Task>
  void runUntil(const Task& task, const std::function<bool()>& done);
  template <class Task>
  void runUntilFinished(const Task& task) {
    runUntil(task, [&] { return task.isFinished(); });
  }

 private:
  std::shared_ptr<platform::ManualClock> clock_;
  platform::ScopedClock scoped_;
};

// Runs the current loop until `done` holds; whenever one of the probed
// tasks waits on its retry timer, the clock jumps over the delay.
template <class... Tasks>
void runTasksUntil(ManualTime& time, const std::function<bool()>& done, const Tasks&... tasks) {
  auto loop = platform::RunLoop::current();
  while (!done()) {
    bool armed = false;
    ((tasks.retryArmed() ? (time.advance(tasks.retryDelay()), armed = true) : false), ...);
    if (loop->runOnce(platform::Duration(1)) == platform::RunLoop::RunResult::NoSources && !armed && !done()) {
      ADD_FAILURE() << "the run loop has nothing left to do";
      return;
    }
  }
}

template <class Task>
void ManualTime::runUntil(const Task& task, const std::function<bool()>& done) {
  runTasksUntil(*this, done, task);
}

}  // namespace fv::testing
