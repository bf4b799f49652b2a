/*
 * Turns reachability flags into a network status and gets those flags from a swappable source: by
 * default one that reads the machine's interfaces, or a fake whose flags are set by hand. A
 * process-wide slot holds the source each new Reachability copies when made, so swapping it later
 * leaves existing objects on their old source. Every query asks the source afresh. startNotifier
 * adds a Notifier that checks on a run loop every kPollInterval and whenever the source reports a
 * change, calling back only on a difference unless the source reported one; stopNotifier, also run
 * by the destructor, ends it.
 */
#include "platform/net/Reachability.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include "platform/core/Mutex.h"
#include "platform/core/Strings.h"

namespace platform {

namespace R = ReachabilityFlag;

// Order matters: IsWWAN wins before ConnectionRequired is looked at.
// Reachable|ConnectionRequired|ConnectionOnTraffic gives ReachableViaWiFi; adding
// InterventionRequired makes it NotReachable.
NetworkStatus networkStatusForFlags(ReachabilityFlags flags) {
  if (!(flags & R::Reachable)) return NetworkStatus::NotReachable;
  if (flags & R::IsWWAN) return NetworkStatus::ReachableViaWWAN;
  if (!(flags & R::ConnectionRequired)) return NetworkStatus::ReachableViaWiFi;
  if ((flags & (R::ConnectionOnDemand | R::ConnectionOnTraffic)) && !(flags & R::InterventionRequired)) {
    return NetworkStatus::ReachableViaWiFi;
  }
  return NetworkStatus::NotReachable;
}

NetworkStatus localWiFiStatusForFlags(ReachabilityFlags flags) {
  // Both bits are needed: Reachable alone gives NotReachable.
  const ReachabilityFlags both = R::Reachable | R::IsDirect;
  return (flags & both) == both ? NetworkStatus::ReachableViaWiFi : NetworkStatus::NotReachable;
}

// --- Sources.

namespace {

bool isLoopbackName(std::string_view name) {
  if (equalsIgnoringCase(name, "localhost") || name == "::1") return true;
  in_addr v4{};
  std::string text(name);
  return inet_pton(AF_INET, text.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

bool isAddress(std::string_view name) {
  std::string text(name);
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, text.c_str(), &v4) == 1 || inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

// A non-loopback interface that is up and has an address that leads off
// the machine.
std::optional<bool> hasActiveLink() {
  ifaddrs* list = nullptr;
  // Failing to list interfaces gives nullopt, which flagsFor passes on as unknown flags.
  if (getifaddrs(&list) != 0) return std::nullopt;
  bool active = false;
  for (ifaddrs* i = list; i && !active; i = i->ifa_next) {
    if (!i->ifa_addr || (i->ifa_flags & IFF_LOOPBACK) || !(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_RUNNING)) {
      continue;
    }
    if (i->ifa_addr->sa_family == AF_INET) {
      active = true;
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      // An IPv6 link-local address alone does not lead off the machine, so it does not count.
      active = !IN6_IS_ADDR_LINKLOCAL(&v6->sin6_addr);
    }
  }
  freeifaddrs(list);
  return active;
}

}  // namespace

std::optional<ReachabilityFlags> InterfaceReachabilitySource::flagsFor(const ReachabilityTarget& target) {
  // Loopback names are reachable without looking at interfaces, even with no link up.
  if (target.kind != ReachabilityTarget::Kind::LocalWiFi && isLoopbackName(target.name)) {
    return R::Reachable | R::IsLocalAddress | R::IsDirect;
  }
  auto active = hasActiveLink();
  if (!active) return std::nullopt;
  // No link gives zero flags, not nullopt: both read as NotReachable, but only nullopt makes
  // startNotifier fail.
  if (!*active) return ReachabilityFlags{0};
  if (target.kind == ReachabilityTarget::Kind::LocalWiFi) return R::Reachable | R::IsDirect;
  // Host and address targets get Reachable alone, which networkStatusForFlags maps to
  // ReachableViaWiFi.
  return R::Reachable;
}

void FakeReachabilitySource::setFlags(std::optional<ReachabilityFlags> flags) {
  {
    MutexLock lock(mutex_);
    flags_ = flags;
  }
  // Observers are told after the lock is released, so one that reads flagsFor at once does not
  // wait on mutex_.
  notifyChanged();
}

void FakeReachabilitySource::setFlags(const std::string& targetName, std::optional<ReachabilityFlags> flags) {
  {
    MutexLock lock(mutex_);
    perTarget_[targetName] = flags;
  }
  notifyChanged();
}

std::optional<ReachabilityFlags> FakeReachabilitySource::flagsFor(const ReachabilityTarget& target) {
  MutexLock lock(mutex_);
  auto it = perTarget_.find(target.name);
  // A per-target entry wins even when it holds nullopt: that target is then unknown instead of
  // falling back to flags_.
  return it != perTarget_.end() ? it->second : flags_;
}

// --- Reachability.

namespace {

struct SourceSlot {
  Mutex mutex;
  std::shared_ptr<ReachabilitySource> source GUARDED_BY(mutex) = std::make_shared<InterfaceReachabilitySource>();
};

SourceSlot& sourceSlot() {
  static SourceSlot slot;
  return slot;
}

}  // namespace

std::shared_ptr<ReachabilitySource> Reachability::setSource(std::shared_ptr<ReachabilitySource> source) {
  // A null source restores the interface source; the previous one is returned so a caller can put
  // it back.
  if (!source) source = std::make_shared<InterfaceReachabilitySource>();
  MutexLock lock(sourceSlot().mutex);
  return std::exchange(sourceSlot().source, std::move(source));
}

std::shared_ptr<ReachabilitySource> Reachability::source() {
  MutexLock lock(sourceSlot().mutex);
  return sourceSlot().source;
}

Reachability::Reachability(ReachabilityTarget target, std::shared_ptr<ReachabilitySource> source)
    : target_(std::move(target)), source_(std::move(source)) {}

std::shared_ptr<Reachability> Reachability::make(ReachabilityTarget target) {
  // The object keeps the source current at this moment for its whole life.
  return std::shared_ptr<Reachability>(new Reachability(std::move(target), source()));
}

std::shared_ptr<Reachability> Reachability::forHost(std::string_view host) {
  if (host.empty()) return nullptr;
  return make({ReachabilityTarget::Kind::Host, std::string(host)});
}

std::shared_ptr<Reachability> Reachability::forAddress(std::string_view address) {
  if (!isAddress(address)) return nullptr;
  return make({ReachabilityTarget::Kind::Address, std::string(address)});
}

std::shared_ptr<Reachability> Reachability::forInternetConnection() { return forAddress("0.0.0.0"); }

std::shared_ptr<Reachability> Reachability::forLocalWiFi() {
  return make({ReachabilityTarget::Kind::LocalWiFi, "169.254.0.0"});
}

Reachability::~Reachability() { stopNotifier(); }

std::optional<ReachabilityFlags> Reachability::flags() const { return source_->flagsFor(target_); }

NetworkStatus Reachability::currentStatus() const {
  auto f = flags();
  // Unknown flags read as NotReachable.
  if (!f) return NetworkStatus::NotReachable;
  return isLocalWiFi() ? localWiFiStatusForFlags(*f) : networkStatusForFlags(*f);
}

bool Reachability::connectionRequired() const {
  auto f = flags();
  return f && (*f & R::ConnectionRequired);
}

// Lives on the notifier's loop; posted checks hold it weakly.
struct Reachability::Notifier {
  std::shared_ptr<ReachabilitySource> source;
  ReachabilityTarget target;
  Callback callback;
  std::optional<ReachabilityFlags> last;
  std::shared_ptr<Timer> timer;
  Subscription subscription;
  bool active = true;

  // `reported`: the source said the flags changed, so tell even if they
  // look the same.
  void check(bool reported) {
    if (!active) return;
    auto now = source->flagsFor(target);
    // Timer checks report only changes; going between unknown and known counts as one.
    if (!reported && now == last) return;
    last = now;
    auto call = callback;  // the callback may stop the notifier
    // Unknown flags reach the callback as 0.
    call(now.value_or(0));
  }
};

bool Reachability::startNotifier(Callback callback, std::shared_ptr<RunLoop> loop) {
  // Starting again replaces the running notifier.
  stopNotifier();
  auto initial = flags();
  // Unknown flags at the start leave no notifier and report failure.
  if (!initial) return false;
  auto notifier = std::make_shared<Notifier>();
  notifier->source = source_;
  notifier->target = target_;
  notifier->callback = std::move(callback);
  notifier->last = initial;
  std::weak_ptr<Notifier> weak = notifier;
  notifier->timer = loop->scheduleRepeating(kPollInterval, [weak] {
    if (auto n = weak.lock()) n->check(false);
  });
  notifier->subscription = source_->observeChanges([weak, loop] {
    // The source may report from any thread; the check is posted so it runs on the notifier's
    // loop.
    loop->post([weak] {
      if (auto n = weak.lock()) n->check(true);
    });
  });
  notifier_ = std::move(notifier);
  return true;
}

void Reachability::stopNotifier() {
  auto notifier = std::exchange(notifier_, nullptr);
  if (!notifier) return;
  // Cleared first so a check already holding the notifier, such as one whose callback stops it,
  // reports nothing more.
  notifier->active = false;
  notifier->timer->invalidate();
  notifier->subscription.cancel();
}

}  // namespace platform
