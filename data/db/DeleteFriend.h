#pragma once
// DeleteFriend takes a device off the friends screen's lists: off the
// recent list by deleting its transfer records, off the friend list by
// hiding it (its row stays, so adding it again keeps it hidden until shown).
// Each runs on the global background queue and then calls the completion,
// when given, on that queue.

#include <functional>
#include <string>

namespace fv {

class DeleteFriend {
 public:
  using Completion = std::function<void()>;

  static DeleteFriend& sharedInstance();

  void deleteRecentlyDeviceWithDeviceId(const std::string& deviceId, Completion completion = {});
  void deleteFriendDeviceWithDeviceId(const std::string& deviceId, Completion completion = {});

 private:
  DeleteFriend() = default;
};

}  // namespace fv
