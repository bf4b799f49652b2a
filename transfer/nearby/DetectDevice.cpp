/*
 * run() bumps a generation number and starts a detached thread that posts an empty list to the
 * main loop, reads the recent stored mobile devices, then posts that list with a request to
 * search. On the main loop publishPrepared drops lists of superseded runs, installs the list and
 * counts together under the mutex, starts the shared nearby search with this object as a weak
 * delegate, and notifies. The search's result is merged in searchNearbyTaskManagerDidFinish.
 * cancel() sets a flag that each step checks and cancels the shared search; the destructor hands
 * the search it started back to the main loop to stop.
 */
#include "transfer/nearby/DetectDevice.h"

#include <algorithm>
#include <string>
#include <thread>

#include "data/db/DeviceDB.h"
#include "data/db/FriendDB.h"
#include "data/db/TransferHistoryDB.h"
#include "platform/core/Mutex.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Thread.h"

namespace fv {

std::shared_ptr<DetectDevice> DetectDevice::create(std::weak_ptr<DetectDeviceDelegate> delegate) {
  return std::make_shared<DetectDevice>(std::move(delegate));
}

DetectDevice::~DetectDevice() {
  // Moved out under the lock so the post below happens without holding it.
  std::shared_ptr<SearchNearbyTaskManager> search;
  {
    platform::MutexLock lock(mutex_);
    search = std::move(search_);
  }
  // The owner may let go on any thread, and the search is touched on the
  // main loop only. By then this object's weak entry as the search's
  // delegate has expired, which tells its search apart from one another
  // detection has taken over since.
  if (search) platform::RunLoop::main()->post([search] { search->cancelIfDelegateGone(); });
}

void DetectDevice::run() {
  // Cleared before the generation rises, so the new run's hand-overs see the cancel lifted.
  isCanceled_ = false;
  // This run's number; publishPrepared ignores hand-overs carrying an older one.
  const std::uint64_t generation = ++generation_;
  // The thread holds a strong reference, so the object outlives its caller until the last
  // hand-over is posted.
  std::thread([self = shared_from_this(), generation]() mutable { prepare(std::move(self), generation); }).detach();
}

void DetectDevice::cancel() {
  isCanceled_ = true;
  // Posted without waiting, so cancel() may be called on any thread, including the main one.
  platform::performOn(
      *platform::RunLoop::main(), [] { SearchNearbyTaskManager::sharedInstance()->cancel(); }, platform::Wait::No);
}

std::vector<DetectPeerDeviceInfo> DetectDevice::devices() const {
  platform::MutexLock lock(mutex_);
  // Returns a copy, so callers on other threads never see the list change under them.
  return devices_;
}

std::int32_t DetectDevice::deviceCountAll() const {
  platform::MutexLock lock(mutex_);
  return deviceCountAll_;
}

std::int32_t DetectDevice::deviceCountPrepared() const {
  platform::MutexLock lock(mutex_);
  return deviceCountPrepared_;
}

std::int32_t DetectDevice::deviceCountDetected() const {
  platform::MutexLock lock(mutex_);
  return deviceCountDetected_;
}

void DetectDevice::prepare(std::shared_ptr<DetectDevice> self, std::uint64_t generation) {
  platform::Thread::setCurrentName("DetectDevice");
  auto main = platform::RunLoop::main();
  // The first hand-over empties the list and never searches; the delegate's first message
  // therefore shows no devices.
  main->post([self, generation] { self->publishPrepared(generation, {}, ThenSearch::No); });
  auto list = self->prepareStoredDevices();
  // Read after the preparation, so a cancel during it stops the search; publishPrepared checks
  // again on the main loop.
  const ThenSearch search = self->isCanceled_ ? ThenSearch::No : ThenSearch::Yes;
  // This thread's reference leaves with the last hand-over: the detection
  // never ends here, where nothing would tell its owner.
  main->post([self = std::move(self), generation, list = std::move(list), search]() mutable {
    self->publishPrepared(generation, std::move(list), search);
  });
}

std::vector<DetectPeerDeviceInfo> DetectDevice::prepareStoredDevices() const {
  std::vector<DetectPeerDeviceInfo> candidates;
  // The window grows 10, 20, 30… and each pass rereads the newest ids from scratch, hence the
  // clear. With two phones among the newest ten and a third at the twelfth record, the first pass
  // finds two, the second (14 ids returned) finds three and stops.
  for (int window = kHistoryWindow; !isCanceled_; window += kHistoryWindow) {
    // A failed query counts as no ids, which is fewer than the window and ends the loop.
    const auto ids = TransferHistoryDB().selectDeviceIdsLatest(window).value_or(std::vector<std::string>{});
    candidates.clear();
    DeviceDB devices;
    FriendDB friends;
    for (const auto& id : ids) {
      if (isCanceled_) break;
      const auto stored = devices.selectDevice(id);
      // A transfer record whose device is not stored is skipped.
      if (!stored) continue;
      DetectPeerDeviceInfo target(stored->profileName(), stored->deviceName(), stored->deviceId(), stored->osType(),
                                  false, true);
      // Only mobile devices start the list.
      if (!target.isMobile()) continue;
      target.setIsFriend(friends.isFriend(id));
      candidates.push_back(std::move(target));
      if (candidates.size() >= static_cast<std::size_t>(kPreparedDevices)) break;
    }
    // Fewer ids than asked for: the history has no more.
    if (ids.size() < static_cast<std::size_t>(window) || candidates.size() >= static_cast<std::size_t>(kPreparedDevices)) break;
  }
  return candidates;
}

void DetectDevice::publishPrepared(std::uint64_t generation, std::vector<DetectPeerDeviceInfo> list,
                                   ThenSearch search) {
  // A later run has started over.
  if (generation != generation_) return;
  {
    // all and prepared both take the list's length and detected returns to 0; for the first, empty
    // hand-over all three are 0.
    platform::MutexLock lock(mutex_);
    devices_ = std::move(list);
    deviceCountAll_ = deviceCountPrepared_ = static_cast<std::int32_t>(devices_.size());
    deviceCountDetected_ = 0;
  }
  // Only the second hand-over of a run that is not cancelled starts the search.
  if (search == ThenSearch::Yes && !isCanceled_) runSearchDeviceTaskManager();
  tellDelegate();
}

void DetectDevice::runSearchDeviceTaskManager() {
  auto search = SearchNearbyTaskManager::sharedInstance();
  {
    platform::MutexLock lock(mutex_);
    // Kept so the destructor can stop the search this detection started.
    search_ = search;
  }
  // Weak, so the search never keeps the detection alive.
  search->runWithDelegate(weak_from_this());
}

void DetectDevice::searchNearbyTaskManagerDidFinish(const std::vector<PeerDeviceInfo>& found) {
  if (isCanceled_) return;
  if (!found.empty()) {
    // Merged on a copy outside the lock, then swapped in with the counts in one locked step.
    std::vector<DetectPeerDeviceInfo> list = devices();
    FriendDB friends;
    DeviceDB stored;
    for (const auto& device : found) {
      // A device without an id is never taken for a friend.
      DetectPeerDeviceInfo target(device, device.deviceId() && friends.isFriend(*device.deviceId()));
      // A device already listed is updated in place along with its stored record; one not listed
      // is appended and not stored.
      auto listed = std::find(list.begin(), list.end(), target);
      if (listed == list.end()) {
        list.push_back(std::move(target));
        continue;
      }
      listed->setWithDetectPeerDeviceInfo(target);
      stored.update(DeviceDBData(target.deviceId(), std::nullopt, target.profileName(), target.deviceName(),
                                 target.osType(), target.hasPushId()));
    }
    platform::MutexLock lock(mutex_);
    devices_ = std::move(list);
    deviceCountAll_ = static_cast<std::int32_t>(devices_.size());
    // The search's additions: with two prepared devices and one new nearby device, 3 − 2 = 1.
    deviceCountDetected_ = deviceCountAll_ - deviceCountPrepared_;
  }
  tellDelegate();
}

void DetectDevice::tellDelegate() const {
  if (isCanceled_) return;
  // A delegate that has gone away hears nothing.
  if (auto listener = delegate_.lock()) listener->DetectDeviceDelegateOnGenerateDeviceList();
}

}  // namespace fv
