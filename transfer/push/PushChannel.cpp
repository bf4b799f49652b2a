/*
 * Runs one process-wide push listener on the main thread and feeds each key it receives into the
 * application as a remote notification. start creates the listener with a callback that queues the
 * push and calls handOver. handOver polls on a timer until the application is launched, then
 * drains the queue in arrival order. After each delivery it counts the push and acknowledges it to
 * the listener. stop detaches the channel before stopping its timer and listener, and the queries
 * report zero or false when no channel is running.
 */
#include "transfer/push/PushChannel.h"

#include <deque>

#include "data/prefs/PrefDeviceInfo.h"
#include "data/prefs/PrefValue.h"
#include "engine/PushListener.h"
#include "platform/core/Data.h"
#include "platform/runtime/RunLoop.h"
#include "platform/ui/base/MainThread.h"
#include "platform/security/Random.h"
#include "platform/ui/views/Application.h"
#include "transfer/push/PushKeyUserInfo.h"

namespace fv {
namespace {

// A phone's push token is 32 bytes; the length only has to be one the
// server takes as a push id.
constexpr std::size_t kTokenBytes = 32;
// How often a push that came before the launch looks for it again.
constexpr platform::Duration kLaunchCheck{0.1};

// The running state: the listener, the pushes not yet handed to the application, the launch-check
// timer and the number delivered.
struct Channel {
  std::shared_ptr<PushListener> listener;
  std::deque<PushedKey> waiting;
  std::shared_ptr<platform::Timer> retry;
  std::size_t delivered = 0;
};

// Main thread only.
std::unique_ptr<Channel>& channel() {
  static std::unique_ptr<Channel> running;
  return running;
}

void handOver() {
  auto& held = channel();
  if (!held) return;
  auto& application = platform::Application::sharedApplication();
  if (!application.isLaunched()) {
    // Only one retry timer is kept at a time, so a second push that arrives before launch does not
    // schedule another.
    if (!held->retry || !held->retry->isValid()) {
      held->retry = platform::RunLoop::main()->schedule(kLaunchCheck, [] { handOver(); });
    }
    return;
  }
  while (!held->waiting.empty()) {
    const PushedKey push = std::move(held->waiting.front());
    held->waiting.pop_front();
    platform::Dictionary payload{{"alert", push.alert}, {"akey", push.key}, {"afriend", push.fromFriend}};
    // An encrypted key's secret, sealed to this device: PushKeyReceive opens it.
    if (push.sealed) payload.set(PushKeyUserInfo::kSealed, platform::Value(*push.sealed));
    application.receiveRemoteNotification(payload);
    // The application may have ended the channel on the way.
    if (!channel()) return;
    // The count and the acknowledgement come only after the application took the notification. If
    // stop ran during delivery, the loop returned above and this push is left unacknowledged.
    ++held->delivered;
    held->listener->acknowledge(push.id);
  }
}

}  // namespace

platform::Bytes PushChannel::deviceToken(const std::optional<platform::Bytes>& given) {
  auto info = PrefDeviceInfo::sharedInstance();
  // The token is chosen in order: the one given, else the stored push id decoded from hex, else 32
  // random bytes. The winner is stored back and handed to the application, so a later call with
  // nothing given reuses it.
  platform::Bytes token = given.value_or(platform::Bytes{});
  if (token.empty()) {
    if (auto stored = info->getPushId()) {
      if (auto decoded = platform::hexDecode(*stored)) token = std::move(*decoded);
    }
  }
  if (token.empty()) {
    if (auto made = platform::hexDecode(platform::randomHex(kTokenBytes))) token = std::move(*made);
  }
  info->setPushId(OptionalText(platform::hexEncode(token)));
  platform::Application::sharedApplication().setRemoteNotificationDeviceToken(token);
  return token;
}

void PushChannel::start(double pollSeconds) {
  platform::checkMainThread("PushChannel::start");
  // A second start while a channel is running is ignored.
  if (channel()) return;
  channel() = std::make_unique<Channel>();
  channel()->listener = PushListener::create(
      std::make_shared<PrefValue>(),
      [](const PushedKey& push) {
        // Does nothing once stop has cleared the channel.
        if (!channel()) return;
        channel()->waiting.push_back(push);
        handOver();
      },
      pollSeconds);
  channel()->listener->start();
}

void PushChannel::stop() {
  platform::checkMainThread("PushChannel::stop");
  // The channel is moved out first, so channel() is already null while the timer and listener
  // stop, and any callback or handOver that arrives then returns early.
  auto ended = std::move(channel());
  if (!ended) return;
  if (ended->retry) ended->retry->invalidate();
  ended->listener->stop();
}

bool PushChannel::registered() {
  platform::checkMainThread("PushChannel::registered");
  return channel() && channel()->listener->registered();
}

std::size_t PushChannel::delivered() {
  platform::checkMainThread("PushChannel::delivered");
  return channel() ? channel()->delivered : 0;
}

std::size_t PushChannel::waiting() {
  platform::checkMainThread("PushChannel::waiting");
  return channel() ? channel()->waiting.size() : 0;
}

}  // namespace fv
