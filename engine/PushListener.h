#pragma once
// PushListener keeps this device's push channel to the key server open
// while it runs, for the application and the command alike: it registers
// the push id of the options with the server (UpdateDeviceTask), then asks
// for pushed keys one long-poll after another (PushPollTask). Each new push
// is handed to `onPush` once; what the caller acknowledges goes with the
// next poll, and a push not acknowledged comes again on a later run. A
// failed poll is tried again after a pause that doubles from 1 s up to
// 60 s, and is back to none after a poll that answered; a poll whose push
// id the server refuses registers it again first.
//
// Easy to get wrong: bound to the run loop of the thread that made it
// (its tasks, its timers, `onPush`); the pauses run on the platform clock,
// so a test advances a manual clock instead of waiting.

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "engine/DefaultValue.h"
#include "engine/PushPollTask.h"
#include "platform/runtime/RunLoop.h"

namespace fv {

class UpdateDeviceTask;

class PushListener : public std::enable_shared_from_this<PushListener> {
 public:
  using OnPush = std::function<void(const PushedKey& push)>;
  static constexpr double kPollSeconds = 30;
  static constexpr double kFirstPauseSeconds = 1;
  static constexpr double kLongestPauseSeconds = 60;

  static std::shared_ptr<PushListener> create(std::shared_ptr<DefaultValue> options, OnPush onPush,
                                              double pollSeconds = kPollSeconds);
  ~PushListener();
  PushListener(const PushListener&) = delete;
  PushListener& operator=(const PushListener&) = delete;

  void start();
  // Ends the poll under way; nothing is handed on after it.
  void stop();
  // Tells the server, with the next poll, that the push was taken.
  void acknowledge(int64_t id);
  // Whether the server has the push id (the registration answered).
  bool registered() const { return registered_; }
  // The pause before the next try after a failure, 0 while all goes well,
  // and whether the listener is in it now.
  double pauseSeconds() const { return pause_; }
  bool pausing() const { return pauseTimer_ && pauseTimer_->isValid(); }

 private:
  struct Delegate;
  PushListener(std::shared_ptr<DefaultValue> options, OnPush onPush, double pollSeconds);
  void registerPushId();
  void poll();
  void finished(bool succeeded);
  void tryAgainLater();

  std::shared_ptr<DefaultValue> options_;
  OnPush onPush_;
  double pollSeconds_;
  std::shared_ptr<Delegate> delegate_;
  std::shared_ptr<UpdateDeviceTask> registration_;
  std::shared_ptr<PushPollTask> polling_;
  std::shared_ptr<platform::Timer> pauseTimer_;
  std::vector<int64_t> toAcknowledge_;
  std::vector<int64_t> acknowledging_;
  std::set<int64_t> handed_;
  std::set<int64_t> acknowledged_;
  double pause_ = 0;
  bool registered_ = false;
  bool running_ = false;
};

}  // namespace fv
