/*
 * Wraps a platform reachability handle. The factories make one per target, status queries classify
 * the handle's current flags, and the notifier turns the handle's change callbacks into posts.
 */
#include "engine/Reachability.h"

#include "platform/core/Log.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/runtime/Weak.h"

namespace fv {

namespace {

namespace Flag = platform::ReachabilityFlag;

// Prints W and R, a space, then t c C i D l d, each letter or '-', and then the name of the method
// that decides. For example, Reachable alone gives "-R -------".
void logFlags(platform::ReachabilityFlags flags, const char* decidedBy) {
  auto bit = [flags](platform::ReachabilityFlags f, char c) { return (flags & f) ? c : '-'; };
  platform::logf("Reachability Flag Status: %c%c %c%c%c%c%c%c%c %s\n", bit(Flag::IsWWAN, 'W'),
                 bit(Flag::Reachable, 'R'), bit(Flag::TransientConnection, 't'), bit(Flag::ConnectionRequired, 'c'),
                 bit(Flag::ConnectionOnTraffic, 'C'), bit(Flag::InterventionRequired, 'i'),
                 bit(Flag::ConnectionOnDemand, 'D'), bit(Flag::IsLocalAddress, 'l'), bit(Flag::IsDirect, 'd'),
                 decidedBy);
}

}  // namespace

std::shared_ptr<Reachability> Reachability::wrap(std::shared_ptr<platform::Reachability> handle) {
  // Every factory goes through here, so a refused target yields nullptr rather than an object
  // whose methods would dereference a null handle.
  return handle ? std::make_shared<Reachability>(std::move(handle)) : nullptr;
}

std::shared_ptr<Reachability> Reachability::reachabilityWithHostName(std::string_view hostName) {
  return wrap(platform::Reachability::forHost(hostName));
}

std::shared_ptr<Reachability> Reachability::reachabilityWithAddress(std::string_view address) {
  return wrap(platform::Reachability::forAddress(address));
}

std::shared_ptr<Reachability> Reachability::reachabilityForInternetConnection() {
  return wrap(platform::Reachability::forInternetConnection());
}

std::shared_ptr<Reachability> Reachability::reachabilityForLocalWiFi() {
  return wrap(platform::Reachability::forLocalWiFi());
}

Reachability::~Reachability() { stopNotifier(); }

bool Reachability::startNotifier() {
  // shared_from_this needs the object to be owned by a shared_ptr, which every factory ensures.
  // The callback ignores the new flags; observers ask the sender.
  return handle_->startNotifier(platform::bindWeak(shared_from_this(), [](Reachability& self, platform::ReachabilityFlags) {
    platform::NotificationCenter::defaultCenter().post(kNetworkReachabilityChangedNotification, &self);
  }));
}

void Reachability::stopNotifier() { handle_->stopNotifier(); }

NetworkStatus Reachability::currentReachabilityStatus() const {
  auto flags = handle_->flags();
  if (!flags) return NetworkStatus::NotReachable;
  // The handle picks the reading, so the same flags can differ: Reachable alone is
  // ReachableViaWiFi for the internet but NotReachable for local Wi-Fi.
  return handle_->isLocalWiFi() ? localWiFiStatusForFlags(*flags) : networkStatusForFlags(*flags);
}

bool Reachability::connectionRequired() const { return handle_->connectionRequired(); }

NetworkStatus Reachability::networkStatusForFlags(platform::ReachabilityFlags flags) {
  logFlags(flags, "networkStatusForFlags");
  return platform::networkStatusForFlags(flags);
}

NetworkStatus Reachability::localWiFiStatusForFlags(platform::ReachabilityFlags flags) {
  logFlags(flags, "localWiFiStatusForFlags");
  return platform::localWiFiStatusForFlags(flags);
}

}  // namespace fv
