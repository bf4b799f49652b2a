/*
 * Readies a key push for one device: a plain key passes straight through, while an encrypted key's
 * link secret is sealed only after the device's public key passes the pin check. When the device
 * record carries no public key, readySealedPush first asks the key server for the device's record
 * through a self-owning DeviceKeyLookup, merges what it finds, then seals. Every route reaches
 * `done` by a post to the main loop, never from inside the call.
 */
#include "transfer/push/SealedPush.h"

#include <memory>
#include <utility>

#include "data/prefs/PrefValue.h"
#include "engine/QueryFriendTask.h"
#include "engine/TaskDelegate.h"
#include "platform/runtime/RunLoop.h"

namespace fv {

namespace {

// One ask of the key server for a device's record; keeps itself and its
// task alive until the task's end, then lets both go on a later turn.
class DeviceKeyLookup : public TaskDelegate, public std::enable_shared_from_this<DeviceKeyLookup> {
 public:
  using Found = std::function<void(std::optional<PeerDeviceInfo> device, bool answered)>;

  // The lookup owns itself through self_ until its answer is posted, so the caller may drop its
  // pointer right after start().
  void start(const std::string& deviceId, Found found) {
    deviceId_ = deviceId;
    found_ = std::move(found);
    self_ = shared_from_this();
    // The task gets only a weak pointer to its delegate, so the task does not keep this object
    // alive; self_ does.
    task_ = BaseTask::create<QueryFriendTask>(weak_from_this(), std::vector<std::string>{deviceId}, std::nullopt);
    task_->setOptionValues(std::make_shared<PrefValue>());
    task_->run();
  }

  // Only the Finished report counts; found_ is taken by std::exchange below, so a second Finished
  // does nothing.
  void onNotify(TaskState state, DetailedState, const platform::Value&) override {
    if (state != TaskState::Finished || !task_ || !found_) return;
    std::optional<PeerDeviceInfo> device;
    // No list at all means the server gave no answer; an empty list means it answered without this
    // device.
    const auto& listed = task_->getDeviceInfoList();
    if (listed)
      for (const auto& candidate : *listed)
        if (candidate.deviceId() == OptionalText(deviceId_)) device = candidate;
    // Not from inside the task's report: the task and this object go after it.
    platform::RunLoop::main()->post([found = std::exchange(found_, nullptr), device = std::move(device),
                                     answered = listed.has_value(), task = std::move(task_),
                                     self = std::move(self_)] { found(device, answered); });
  }

 private:
  // The id the listed devices are matched against; when several match, the last one wins.
  std::string deviceId_;
  Found found_;
  std::shared_ptr<QueryFriendTask> task_;
  // Released, with task_, inside the posted closure, so both outlive the task's own report.
  std::shared_ptr<DeviceKeyLookup> self_;
};

}  // namespace

// Maps the pin check onto the push outcome; the two fingerprints and the failure text are copied
// on every encrypted path, whatever the outcome.
SealedPush sealPushTo(const DetectPeerDeviceInfo& device, const std::string& key,
                      const std::optional<e2e::Secret>& linkSecret, NewDeviceKey newKey) {
  SealedPush push;
  // A plain key skips the pin check entirely, so it goes to any device, whatever its key or lack
  // of one.
  if (!linkSecret) {
    push.outcome = SealedPush::Outcome::Plain;
    return push;
  }
  const DeviceKeyCheck check = checkDeviceKey(device.peer(), newKey);
  push.pinnedFingerprint = check.pinnedFingerprint;
  push.offeredFingerprint = check.offeredFingerprint;
  push.failure = check.failure;
  switch (check.outcome) {
    case DeviceKeyCheck::Outcome::KeyChanged: push.outcome = SealedPush::Outcome::KeyChanged; return push;
    case DeviceKeyCheck::Outcome::NoKey: push.outcome = SealedPush::Outcome::NoKey; return push;
    case DeviceKeyCheck::Outcome::Failed: push.outcome = SealedPush::Outcome::Failed; return push;
    case DeviceKeyCheck::Outcome::Trusted: break;
  }
  // Reached only with a Trusted check; a seal error turns the outcome into Failed with the error's
  // text.
  auto sealed = sealPushFor(device.peer(), *linkSecret, key);
  if (!sealed) {
    push.outcome = SealedPush::Outcome::Failed;
    push.failure = sealed.error().localizedDescription();
    return push;
  }
  push.outcome = SealedPush::Outcome::Sealed;
  push.sealed = std::move(*sealed);
  return push;
}

// Example: with a link secret, an id "d7" and no public key, the server is asked; an id starting
// "nearby-", a known key or a plain key go straight to sealPushTo.
void readySealedPush(const DetectPeerDeviceInfo& device, const std::string& key,
                     std::optional<e2e::Secret> linkSecret, NewDeviceKey newKey,
                     std::function<void(SealedPush)> done) {
  const std::string id = device.deviceId().value_or("");
  // A device found nearby is named by a handle the server knows no record by.
  const bool askServer = linkSecret && device.peer().publicKey().empty() && !id.empty() && !id.starts_with("nearby-");
  // Held by a shared_ptr so the posted closure and the lookup callback share one instance.
  auto secret = std::make_shared<std::optional<e2e::Secret>>(std::move(linkSecret));
  if (!askServer) {
    // Posted even when no lookup is needed, so `done` always runs on a later turn of the main
    // loop.
    platform::RunLoop::main()->post([device, key, secret, newKey, done = std::move(done)] {
      done(sealPushTo(device, key, *secret, newKey));
    });
    return;
  }
  std::make_shared<DeviceKeyLookup>()->start(
      id, [device, key, secret, newKey, done = std::move(done)](std::optional<PeerDeviceInfo> found, bool answered) {
        // The result keeps its default Failed outcome, with only the failure text set.
        if (!answered) {
          SealedPush failed;
          failed.failure = "the key server could not be asked for the device's key";
          return done(std::move(failed));
        }
        DetectPeerDeviceInfo target = device;
        // The found record is merged into a copy of the device, keeping its friend flag; when the
        // server does not list the device the copy keeps no public key, which the tests show gives
        // NoKey for an encrypted key.
        if (found) target.setWithPeerDeviceInfo(*found, device.isFriend());
        done(sealPushTo(target, key, *secret, newKey));
      });
}

}  // namespace fv
