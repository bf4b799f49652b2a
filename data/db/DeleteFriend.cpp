/*
 * Queues each deletion on the global background queue, where a fresh database object is made and
 * used, and then calls the completion on that same queue.
 */
#include "data/db/DeleteFriend.h"

#include "data/db/FriendDB.h"
#include "data/db/TransferHistoryDB.h"
#include "platform/runtime/Dispatch.h"

namespace fv {

namespace {

// Both functions are moved into the queued block; the completion runs after the work and only when
// it is non-empty.
void inBackground(std::function<void()> work, DeleteFriend::Completion completion) {
  platform::DispatchQueue::global(platform::Priority::Background)->async(
      [work = std::move(work), completion = std::move(completion)] {
        work();
        if (completion) completion();
      });
}

}  // namespace

DeleteFriend& DeleteFriend::sharedInstance() {
  static DeleteFriend instance;
  return instance;
}

void DeleteFriend::deleteRecentlyDeviceWithDeviceId(const std::string& deviceId, Completion completion) {
  // deviceId is captured by value because the caller's reference may no longer exist when the
  // block runs.
  inBackground([deviceId] { TransferHistoryDB().deleteByDeviceId(deviceId); }, std::move(completion));
}

void DeleteFriend::deleteFriendDeviceWithDeviceId(const std::string& deviceId, Completion completion) {
  inBackground([deviceId] { FriendDB().setHide(true, deviceId); }, std::move(completion));
}

}  // namespace fv
