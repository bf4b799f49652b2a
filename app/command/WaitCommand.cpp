#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/TransferCommand.h"
#include "app/command/CommandOutput.h"
#include "app/command/FailureText.h"
#include "app/command/PushTargets.h"
#include "app/command/RunTask.h"
#include "app/command/ServerChoice.h"
#include "data/prefs/PrefDeviceInfo.h"
#include "data/prefs/PrefDeviceKeys.h"
#include "data/prefs/PrefManager.h"
#include "data/prefs/PrefValue.h"
#include "e2e/KeySchedule.h"
#include "engine/CloseNearbyTask.h"
#include "engine/DeviceInfo.h"
#include "engine/PublishNearbyTask.h"
#include "engine/PushListener.h"
#include "engine/PushPollTask.h"
#include "engine/UpdateDeviceTask.h"
#include "platform/core/Clock.h"
#include "platform/runtime/RunLoop.h"
#include "platform/security/Random.h"
#include "platform/security/SecureMemory.h"

// `ferrovane receive --wait`: the device registered and present nearby
// until a key comes pushed, then received as a key given.

namespace fv {
namespace command {
namespace {

// This home's push id: made once, kept with its settings.
std::string ownPushId() {
  auto info = PrefDeviceInfo::sharedInstance();
  if (auto held = info->getPushId(); held && !held->empty()) return *held;
  const std::string made = platform::randomHex(16);
  info->setPushId(OptionalText(made));
  return made;
}

// This device as a sender's list of devices nearby names it: its profile
// and its model, as the server hands them on.
std::string ownDeviceLabel() {
  return deviceLabel(PeerDeviceInfo(OptionalText(PrefManager::getProfileName()), DeviceInfo::getInstance()->modelNumber,
                                    std::nullopt, std::nullopt, false));
}

// Says the device is no longer nearby with one request and no retry.
class SingleTryCloseNearbyTask : public CloseNearbyTask {
 public:
  using CloseNearbyTask::CloseNearbyTask;

 protected:
  bool retryAction() override { return false; }
};

// Registered once before the wait, as a receive by key looks its key up
// first: a server that cannot be reached or used is said at once, where the
// listener would go on trying it for ever in silence.
std::optional<ExitCode> registerBeforeTheWait(const CommandOptions& options, ServerChoice& server, std::ostream& out,
                                              std::ostream& err) {
  auto printer = std::make_shared<ProgressPrinter>(out, false);
  auto registering = BaseTask::create<UpdateDeviceTask>(printer);
  const Outcome registered = runTask(*registering, *printer, options, std::make_shared<PrefValue>());
  if (registered.interrupted) {
    err << "cancelled" << std::endl;
    return ExitCode::Interrupted;
  }
  // An update the server asks for is no reason not to listen.
  if (registered.finished != DetailedState::FinishedSuccess && !registering->IsUpdateRequired()) {
    err << failureText(registered.error.value_or(registered.finished), *registering) << std::endl;
    return ExitCode::Failed;
  }
  server.answered();
  return std::nullopt;
}

// Says the device is no longer nearby: once, since the server forgets a
// presence in time anyway, and whoever pressed Ctrl-C waits for no retry.
void leaveNearby(const CommandOptions& options, std::ostream& out) {
  auto closing = BaseTask::create<SingleTryCloseNearbyTask>(std::make_shared<TaskDelegate>());
  auto printer = std::make_shared<ProgressPrinter>(out, false);
  CommandOptions quiet = options;
  quiet.interrupted = nullptr;
  (void)runTask(*closing, *printer, quiet, std::make_shared<PrefValue>());
}

// Listens for a pushed key until one comes or the person stops the wait,
// present nearby meanwhile, so that a sender nearby lists this device;
// published again before the server forgets it.
std::optional<PushedKey> waitForPushedKey(const CommandOptions& options, std::ostream& out) {
  auto loop = platform::RunLoop::current();
  std::optional<PushedKey> pushed;
  auto listener = PushListener::create(std::make_shared<PrefValue>(), [&](const PushedKey& push) {
    if (!pushed) pushed = push;
  });
  std::shared_ptr<PublishNearbyTask> publishing;
  platform::MonoTime published{};
  constexpr platform::Duration kPublishEvery{240.0};
  bool said = false;
  listener->start();
  auto done = [&] { return pushed.has_value() || (options.interrupted && *options.interrupted); };
  while (!done()) {
    const auto now = platform::Clock::current()->monotonicNow();
    // Only once registered: a home without a device yet registers one, not
    // one for each task that starts at the same time.
    if (listener->registered() &&
        (!publishing || (publishing->isFinished() && now - published >= kPublishEvery))) {
      publishing = BaseTask::create<PublishNearbyTask>(std::make_shared<TaskDelegate>());
      publishing->setOptionValues(std::make_shared<PrefValue>());
      publishing->run();
      published = now;
    }
    // Said once the device is present nearby (its first publication
    // ended), with the name a sender's list shows for it.
    if (!said && listener->registered() && publishing && publishing->isFinished()) {
      out << "waiting for a pushed key as " << printable(ownDeviceLabel()) << " (Ctrl-C stops)" << std::endl;
      said = true;
    }
    loop->runUntil(done, kLoopSlice);
  }
  listener->stop();
  if (publishing && !publishing->isFinished()) (void)publishing->cancel();
  if (publishing) leaveNearby(options, out);
  return pushed;
}

// Taken: the server forgets it (a wait of none, the acknowledgement alone).
void acknowledgePush(const PushedKey& pushed, const CommandOptions& options, std::ostream& out) {
  auto printer = std::make_shared<ProgressPrinter>(out, false);
  auto acknowledge = BaseTask::create<PushPollTask>(printer, std::vector<int64_t>{pushed.id}, 0.0);
  (void)runTask(*acknowledge, *printer, options, std::make_shared<PrefValue>());
}

// Receives the key pushed as receiveFiles receives a key given. An
// encrypted key's secret came sealed to this device: opened, its digits held
// to the key pushed. A push without one is received as the key's digits
// alone, which an encrypted key refuses before any byte.
ExitCode receiveThePushedKey(const PushedKey& pushed, const CommandOptions& options, std::ostream& out,
                             std::ostream& err) {
  CommandOptions receiving = options;
  receiving.server.clear();
  if (pushed.sealed) {
    auto secret = openPushedKey(pushed);
    if (!secret) {
      err << "the pushed key's secret does not open with this device's key (it was changed on the way, or sealed "
             "to another device): nothing was received; ask the sender for the key's link"
          << std::endl;
      return ExitCode::Failed;
    }
    receiving.linkSecret = e2e::b64u(secret->view());
  }
  const ExitCode received = receiveFiles(pushed.key, receiving, out, err);
  platform::secureZero(receiving.linkSecret);
  return received;
}

}  // namespace
}  // namespace command

ExitCode receivePushedKey(const CommandOptions& options, std::ostream& out, std::ostream& err) {
  using namespace command;
  ServerChoice server;
  if (!server.select(options, err)) return ExitCode::Usage;
  if (!keyServerUsable(err)) return ExitCode::Usage;
  ownPushId();
  if (auto stopped = registerBeforeTheWait(options, server, out, err)) return *stopped;
  const std::optional<PushedKey> pushed = waitForPushedKey(options, out);
  if (!pushed) {
    err << "stopped waiting; no key was pushed" << std::endl;
    return ExitCode::Interrupted;
  }
  server.answered();
  out << "pushed: " << printable(pushed->key) << " (" << printable(pushed->alert) << ")" << std::endl;
  acknowledgePush(*pushed, options, out);
  return receiveThePushedKey(*pushed, options, out, err);
}

}  // namespace fv
