#pragma once
// QueryFriendTaskAddManager finds the registered devices of the people in
// the address book and makes them friends: the phone numbers are read on a
// global queue of background priority, reduced to their digits, and
// searched for; every device found is stored and listed as a friend. The
// delegate hears once per run that it has completed, whatever the outcome,
// on the main thread.
//
// One shared instance per sandbox (PerSandbox.h). The delegate is held
// weakly: one that went away hears nothing, and the results are stored all
// the same.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "data/base/PerSandbox.h"
#include "platform/core/Mutex.h"
#include "transfer/friends/QueryFriendTaskManager.h"

namespace fv {

class QueryFriendTaskAddManagerDelegate {
 public:
  virtual ~QueryFriendTaskAddManagerDelegate() = default;
  virtual void queryFriendTaskAddManagerOnCompleted() {}
};

class QueryFriendTaskAddManager final : public QueryFriendTaskManager {
 public:
  static std::shared_ptr<QueryFriendTaskAddManager> sharedInstance();

  // Sets the delegate, then searches for the address book's numbers.
  void runWithDelegate(std::weak_ptr<QueryFriendTaskAddManagerDelegate> delegate);

  std::weak_ptr<QueryFriendTaskAddManagerDelegate> delegate() const EXCLUDES(mutex_);
  void setDelegate(std::weak_ptr<QueryFriendTaskAddManagerDelegate> delegate) EXCLUDES(mutex_);

  // Every phone number of every person, in address-book order, as its
  // digits alone; a number without digits is left out. Empty when the
  // address book cannot be read.
  static std::vector<std::string> getPhoneListOnAddressBook();
  // The characters "0123456789" of `text`, in their order.
  static std::string getNumberString(std::string_view text);
  // The non-empty phone numbers of the stored devices, in row order.
  static std::vector<std::string> getPhoneListOnFriendDB();

 protected:
  void onCompleted(const std::optional<std::vector<PeerDeviceInfo>>& devices, DetailedState detailedState) override;

 private:
  friend class PerSandbox<QueryFriendTaskAddManager>;
  QueryFriendTaskAddManager() = default;

  mutable platform::Mutex mutex_;
  std::weak_ptr<QueryFriendTaskAddManagerDelegate> delegate_ GUARDED_BY(mutex_);
};

}  // namespace fv
