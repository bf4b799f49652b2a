#pragma once
// Reachability tells whether and how the network can be reached (not at
// all, through Wi-Fi, or through the cellular network) and, once its
// notifier runs, posts kNetworkReachabilityChangedNotification on the
// default NotificationCenter, with the Reachability object as sender, on
// every change. It stands on the platform's reachability (platform/net),
// whose source tests replace with a fake.
//
// The notification is posted on the run loop that started the notifier.
// Keep the object alive for as long as notifications are wanted: going
// away stops the notifier.

#include <memory>
#include <string_view>

#include "platform/net/Reachability.h"

namespace fv {

inline constexpr const char* kNetworkReachabilityChangedNotification = "kNetworkReachabilityChangedNotification";

using platform::NetworkStatus;

class Reachability : public std::enable_shared_from_this<Reachability> {
 public:
  // nullptr when the platform refuses the host or address.
  static std::shared_ptr<Reachability> reachabilityWithHostName(std::string_view hostName);
  static std::shared_ptr<Reachability> reachabilityWithAddress(std::string_view address);
  // The network at large (0.0.0.0).
  static std::shared_ptr<Reachability> reachabilityForInternetConnection();
  // The local Wi-Fi link only (169.254.0.0).
  static std::shared_ptr<Reachability> reachabilityForLocalWiFi();

  explicit Reachability(std::shared_ptr<platform::Reachability> handle) : handle_(std::move(handle)) {}
  ~Reachability();
  Reachability(const Reachability&) = delete;
  Reachability& operator=(const Reachability&) = delete;

  // True when the notifier runs on the current run loop.
  bool startNotifier();
  void stopNotifier();

  // NotReachable when the flags cannot be read.
  NetworkStatus currentReachabilityStatus() const;
  bool connectionRequired() const;

  // The status the flags mean, for the network at large or for the local
  // Wi-Fi link; each logs the flags first.
  static NetworkStatus networkStatusForFlags(platform::ReachabilityFlags flags);
  static NetworkStatus localWiFiStatusForFlags(platform::ReachabilityFlags flags);

 private:
  static std::shared_ptr<Reachability> wrap(std::shared_ptr<platform::Reachability> handle);

  const std::shared_ptr<platform::Reachability> handle_;
};

}  // namespace fv
