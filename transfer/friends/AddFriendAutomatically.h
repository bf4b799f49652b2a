#pragma once
// AddFriendAutomatically registers the devices of the people in the address
// book as friends and then refreshes every stored device, through the
// friend query managers: with the switch of PrefFriends on, one run is the
// address-book search and then the refresh; with it off, the refresh
// alone. The screens ask for an automatic run once per process (the first
// time ever, the user is asked whether to turn the switch on) and for
// manual runs whenever they like.
//
// Easy to get wrong: two runs never overlap. Both running flags live in one
// atomic word: a run starts only by changing it from idle in one step, so
// runs asked from several threads at once start one. A programmatic hide()
// of the question is not an answer: the switch stays unwritten and no run
// starts.
//
// Threads: the runs start on threads of their own; the question is shown
// and answered on the main thread; the delegate (held weakly) hears on the
// main thread, where the managers report. Do not ask for an automatic run
// from a thread the main thread waits for: it waits for the question to be
// shown.
//
// One shared instance per sandbox (PerSandbox.h).

#include <atomic>
#include <memory>

#include "data/base/PerSandbox.h"
#include "platform/core/Mutex.h"
#include "platform/ui/alerts/AlertView.h"
#include "transfer/friends/QueryFriendTaskAddManager.h"
#include "transfer/friends/QueryFriendTaskUpdateAllDeviceInfoManager.h"

namespace fv {

class AddFriendAutomaticallyDelegate {
 public:
  virtual ~AddFriendAutomaticallyDelegate() = default;
  // The address-book search has ended (the refresh follows).
  virtual void addFriendAutomaticallyOnAddedDeviceData() = 0;
  // The refresh of the stored devices has ended.
  virtual void addFriendAutomaticallyOnUpdatedDeviceData() = 0;
  // The run is over; after the message above.
  virtual void addFriendAutomaticallyOnCompleted() {}
};

class AddFriendAutomatically : public QueryFriendTaskAddManagerDelegate,
                               public QueryFriendTaskUpdateAllDeviceInfoManagerDelegate,
                               public platform::AlertViewDelegate,
                               public std::enable_shared_from_this<AddFriendAutomatically> {
 public:
  static constexpr int kButtonOff = 0;
  static constexpr int kButtonOn = 1;

  static std::shared_ptr<AddFriendAutomatically> sharedInstance();

  AddFriendAutomatically(const AddFriendAutomatically&) = delete;
  AddFriendAutomatically& operator=(const AddFriendAutomatically&) = delete;

  // While the search or the refresh runs.
  bool getIsRunning() const { return runState_.load() != kIdle; }
  // The first call of the process: asks the question when it was never
  // answered (shown on the main thread before this returns), else runs.
  // Later calls only set the delegate.
  void runAutomaticallyWithDelegate(std::weak_ptr<AddFriendAutomaticallyDelegate> delegate);
  // Runs on a new thread (nothing while a run is under way).
  void runManuallyWithDelegate(std::weak_ptr<AddFriendAutomaticallyDelegate> delegate);
  // The question, made once: "btn_off" 0, "btn_on" 1. Main thread.
  void showAlert();
  // Writes the switch (on for "btn_on"), then runs on a new thread.
  void clickedButtonAtIndex(platform::AlertView& alert, int buttonIndex) override;
  // Starts the search (switch on) or the refresh (switch off) unless a run
  // is under way. Any thread.
  void run();
  // Forgets the delegate and takes the question away without answering it.
  void hide();

  void queryFriendTaskAddManagerOnCompleted() override;
  void queryFriendTaskUpdateAllDeviceInfoManagerOnCompleted() override;

  std::shared_ptr<AddFriendAutomaticallyDelegate> delegate() const EXCLUDES(mutex_);
  void setDelegate(std::weak_ptr<AddFriendAutomaticallyDelegate> delegate) EXCLUDES(mutex_);
  bool isEnableRunAutomatically() const { return enableRunAutomatically_.load(); }
  bool isRunningAddFriendList() const { return runState_.load() == kAddingFriendList; }
  bool isRunningUpdateFriendInfo() const { return runState_.load() == kUpdatingFriendInfo; }
  // The question; null until first shown. Main thread.
  std::shared_ptr<platform::AlertView> alert() const { return alert_; }

 private:
  friend class PerSandbox<AddFriendAutomatically>;
  AddFriendAutomatically() = default;

  // The two running flags, at most one set.
  enum RunState : int { kIdle = 0, kAddingFriendList = 1, kUpdatingFriendInfo = 2 };

  void runOnNewThread();
  // Sets the running state the switch asks for; kIdle when a run was
  // already under way.
  int claimRun();
  // Starts the search or the refresh for a state claimRun returned.
  void startClaimed(int state);
  void startUpdateAllDeviceInfo();

  std::atomic<bool> enableRunAutomatically_ = true;
  std::atomic<int> runState_ = kIdle;
  mutable platform::Mutex mutex_;
  std::weak_ptr<AddFriendAutomaticallyDelegate> delegate_ GUARDED_BY(mutex_);
  // Main thread only.
  std::shared_ptr<platform::AlertView> alert_;
};

}  // namespace fv
