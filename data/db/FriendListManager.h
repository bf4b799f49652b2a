#pragma once
// FriendListManager builds the two lists of peer devices that the friends
// and send-key screens show, from the three small databases: the user's
// friends (listed in "frdlist.db", not hidden, and known in "frd1.db",
// ordered by display name) and the devices this device transferred with
// most in the last week ("ftha.db", at most five, each known in
// "frd1.db"). isPermittedData() filters both lists; SKFriendListManager
// keeps only devices that can receive a pushed key.
//
// Easy to get wrong: runWithDelegateInBackground() builds on a background
// queue and tells the delegate (held weakly) on that queue's thread; the
// delegate hops to the main thread itself. The lists are complete only once
// it was told. A cancelled run tells nothing. To run in the background the
// manager must be owned by a shared_ptr (it keeps itself alive until done).
// A manager's background runs take turns on a queue of its own: one run
// never clears the lists another is about to report, and the delegate is
// told in the order the runs were asked for.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "data/db/FriendData.h"
#include "platform/core/Mutex.h"
#include "platform/runtime/Dispatch.h"

namespace fv {

class FriendListManagerDelegate {
 public:
  virtual ~FriendListManagerDelegate() = default;
  // Both lists are built.
  virtual void genFriendListOnFinished() = 0;
};

class FriendListManager : public std::enable_shared_from_this<FriendListManager> {
 public:
  FriendListManager() = default;
  virtual ~FriendListManager() = default;
  FriendListManager(const FriendListManager&) = delete;
  FriendListManager& operator=(const FriendListManager&) = delete;

  // Sets the delegate and runs run() on a background queue.
  void runWithDelegateInBackground(std::weak_ptr<FriendListManagerDelegate> delegate);
  // Builds both lists on the calling thread, then tells the delegate unless
  // cancelled.
  void run();
  // The run under way stops before its next row and tells nothing.
  void cancel() { isCanceled_ = true; }

  std::vector<FriendData> deviceFriends() const EXCLUDES(mutex_);
  std::vector<FriendData> deviceRecently() const EXCLUDES(mutex_);

  void setDelegate(std::weak_ptr<FriendListManagerDelegate> delegate) EXCLUDES(mutex_);
  std::weak_ptr<FriendListManagerDelegate> delegate() const EXCLUDES(mutex_);

  // How many recent devices are asked of the transfer history.
  static constexpr int kRecentDevices = 5;

 protected:
  // Whether a device joins a list: here every device with an id.
  virtual bool isPermittedData(const FriendData& data) const;

 private:
  // False when cancelled part-way.
  bool genDeviceFriends(std::vector<std::string>& friendIds, std::vector<FriendData>& friends) const;
  bool genDeviceRecently(const std::vector<std::string>& friendIds, std::vector<FriendData>& recent) const;

  const std::shared_ptr<platform::DispatchQueue> queue_ =
      platform::DispatchQueue::serial("friend lists", platform::Priority::Background);
  mutable platform::Mutex mutex_;
  std::vector<FriendData> deviceFriends_ GUARDED_BY(mutex_);
  std::vector<FriendData> deviceRecently_ GUARDED_BY(mutex_);
  std::weak_ptr<FriendListManagerDelegate> delegate_ GUARDED_BY(mutex_);
  std::atomic<bool> isCanceled_ = false;
};

// The send-key screen's lists: only devices that can receive a pushed key.
class SKFriendListManager final : public FriendListManager {
 protected:
  bool isPermittedData(const FriendData& data) const override { return data.hasPushId(); }
};

}  // namespace fv
