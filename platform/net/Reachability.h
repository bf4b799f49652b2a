#pragma once
// Reachability tells whether, and how, a host or the network at large can
// be reached: flags with the platform's bit values (ReachabilityFlag), and a
// status derived from them. A notifier calls back on a run loop when the
// flags change.
//
// The flags come from a ReachabilitySource. The default one reads the
// machine's interfaces: reachable while a non-loopback interface is up with
// an IPv4 or (not link-local) IPv6 address. There is no cellular network
// here, so every link, wired or wireless, reports as Wi-Fi; a loopback host
// is always reachable, locally and directly. It cannot see a change by
// itself, so notifiers poll it every kPollInterval through the clock. Tests
// install a FakeReachabilitySource and drive it.
//
// Easy to get wrong: a Reachability keeps the source that was installed
// when it was made. Start and stop its notifier on one thread, the loop's;
// the callback runs on that loop, and never after stopNotifier() returns.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Mutex.h"
#include "platform/runtime/ObserverList.h"
#include "platform/runtime/RunLoop.h"

namespace platform {

using ReachabilityFlags = std::uint32_t;

// The platform's flag bits.
namespace ReachabilityFlag {
inline constexpr ReachabilityFlags TransientConnection = 0x1;
inline constexpr ReachabilityFlags Reachable = 0x2;
inline constexpr ReachabilityFlags ConnectionRequired = 0x4;
inline constexpr ReachabilityFlags ConnectionOnTraffic = 0x8;
inline constexpr ReachabilityFlags InterventionRequired = 0x10;
inline constexpr ReachabilityFlags ConnectionOnDemand = 0x20;
inline constexpr ReachabilityFlags IsLocalAddress = 0x10000;
inline constexpr ReachabilityFlags IsDirect = 0x20000;
inline constexpr ReachabilityFlags IsWWAN = 0x40000;
}  // namespace ReachabilityFlag

enum class NetworkStatus { NotReachable = 0, ReachableViaWiFi = 1, ReachableViaWWAN = 2 };

// For a host or the network at large: not reachable; over WWAN; reachable
// without a connection to set up first; or one that comes up by itself (on
// demand or on traffic) without the user stepping in.
NetworkStatus networkStatusForFlags(ReachabilityFlags flags);
// For the local link: Wi-Fi when reachable directly.
NetworkStatus localWiFiStatusForFlags(ReachabilityFlags flags);

// What a Reachability asks about.
struct ReachabilityTarget {
  enum class Kind { Host, Address, LocalWiFi };
  Kind kind = Kind::Host;
  // A host name, or an address as text ("0.0.0.0", "169.254.0.0").
  std::string name;
};

class ReachabilitySource {
 public:
  virtual ~ReachabilitySource() = default;
  // nullopt when the flags cannot be read.
  virtual std::optional<ReachabilityFlags> flagsFor(const ReachabilityTarget& target) = 0;
  // Called when the source knows that the flags may have changed (from any
  // thread). The default source never calls: it is polled.
  [[nodiscard]] Subscription observeChanges(std::function<void()> observer) { return observers_.add(std::move(observer)); }

 protected:
  void notifyChanged() const { observers_.notify(); }

 private:
  ObserverList<> observers_;
};

// The machine's interfaces, through getifaddrs.
class InterfaceReachabilitySource final : public ReachabilitySource {
 public:
  std::optional<ReachabilityFlags> flagsFor(const ReachabilityTarget& target) override;
};

// Flags set by a test. Thread-safe.
class FakeReachabilitySource final : public ReachabilitySource {
 public:
  explicit FakeReachabilitySource(std::optional<ReachabilityFlags> flags = ReachabilityFlag::Reachable)
      : flags_(flags) {}
  // The flags of every target without flags of its own; tells the
  // notifiers (as triggerChange()).
  void setFlags(std::optional<ReachabilityFlags> flags);
  // The flags of one host or address.
  void setFlags(const std::string& targetName, std::optional<ReachabilityFlags> flags);
  // Tells the notifiers that the flags changed, whether they did or not.
  void triggerChange() { notifyChanged(); }

  std::optional<ReachabilityFlags> flagsFor(const ReachabilityTarget& target) override;

 private:
  Mutex mutex_;
  std::optional<ReachabilityFlags> flags_ GUARDED_BY(mutex_);
  std::map<std::string, std::optional<ReachabilityFlags>> perTarget_ GUARDED_BY(mutex_);
};

class Reachability {
 public:
  using Callback = std::function<void(ReachabilityFlags flags)>;
  static constexpr Duration kPollInterval{2.0};

  // nullptr for an empty host name.
  static std::shared_ptr<Reachability> forHost(std::string_view host);
  // nullptr when `address` is not an IPv4 or IPv6 address.
  static std::shared_ptr<Reachability> forAddress(std::string_view address);
  // The network at large: the address 0.0.0.0.
  static std::shared_ptr<Reachability> forInternetConnection();
  // The local link: 169.254.0.0; its status is localWiFiStatusForFlags.
  static std::shared_ptr<Reachability> forLocalWiFi();

  // The source later Reachability objects read (the interfaces unless
  // replaced); answers the one it replaces. nullptr restores the default.
  static std::shared_ptr<ReachabilitySource> setSource(std::shared_ptr<ReachabilitySource> source);
  static std::shared_ptr<ReachabilitySource> source();

  ~Reachability();
  Reachability(const Reachability&) = delete;
  Reachability& operator=(const Reachability&) = delete;

  const ReachabilityTarget& target() const { return target_; }
  bool isLocalWiFi() const { return target_.kind == ReachabilityTarget::Kind::LocalWiFi; }

  std::optional<ReachabilityFlags> flags() const;
  // NotReachable when the flags cannot be read.
  NetworkStatus currentStatus() const;
  bool connectionRequired() const;

  // Calls `callback` on `loop` with the new flags whenever they change, and
  // whenever the source reports a change. Replaces a notifier already
  // running. Answers false when the flags cannot be read.
  bool startNotifier(Callback callback, std::shared_ptr<RunLoop> loop = RunLoop::current());
  void stopNotifier();

 private:
  struct Notifier;
  Reachability(ReachabilityTarget target, std::shared_ptr<ReachabilitySource> source);
  static std::shared_ptr<Reachability> make(ReachabilityTarget target);

  const ReachabilityTarget target_;
  const std::shared_ptr<ReachabilitySource> source_;
  std::shared_ptr<Notifier> notifier_;
};

}  // namespace platform
