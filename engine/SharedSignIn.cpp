#include "engine/SharedSignIn.h"

#include <utility>
#include <vector>

#include "platform/core/Mutex.h"

namespace fv {

namespace {

using Place = SharedSignIn::Place;

struct Waiter {
  const Place* place;
  std::shared_ptr<platform::RunLoop> loop;
  // Keeps the waiter's loop from looking idle while it waits.
  platform::RunLoop::Source busy;
  SharedSignIn::Delivery deliver;
};

// One sign-in under way at a key server.
struct UnderWay {
  std::string server;
  const Place* leader;
  // The device being logged in; none while it is being registered.
  platform::OptionalText deviceId;
  std::vector<Waiter> waiters;
};

struct Registry {
  platform::Mutex mutex;
  std::vector<UnderWay> underWay GUARDED_BY(mutex);

  std::vector<UnderWay>::iterator ledBy(const Place* place) REQUIRES(mutex) {
    for (auto it = underWay.begin(); it != underWay.end(); ++it)
      if (it->leader == place) return it;
    return underWay.end();
  }
  // Takes `place` off every wait list; the waits it drops are returned, to
  // be let go of without the lock.
  std::vector<Waiter> dropWaits(const Place* place) REQUIRES(mutex) {
    std::vector<Waiter> dropped;
    for (auto& entry : underWay) {
      for (auto it = entry.waiters.begin(); it != entry.waiters.end();) {
        if (it->place == place) {
          dropped.push_back(std::move(*it));
          it = entry.waiters.erase(it);
        } else {
          ++it;
        }
      }
    }
    return dropped;
  }
  // Ends the sign-in `place` leads, if any: its waiters are returned.
  std::vector<Waiter> endLead(const Place* place) REQUIRES(mutex) {
    auto it = ledBy(place);
    if (it == underWay.end()) return {};
    std::vector<Waiter> waiters = std::move(it->waiters);
    underWay.erase(it);
    return waiters;
  }
};

Registry& registry() {
  // Never destroyed: a task held by another static (a shared manager, the
  // push channel) leaves its place when that static goes at exit, which
  // may be after this one would have gone.
  static Registry* const instance = new Registry;
  return *instance;
}

// Hands `ending` to each waiter on its own loop.
void handOut(std::vector<Waiter> waiters, const SharedSignIn::Ending& ending) {
  for (auto& waiter : waiters)
    waiter.loop->post([deliver = std::move(waiter.deliver), ending] { deliver(ending); });
  // The posted deliveries keep the loops busy from here; the waits' own
  // hold on them goes with `waiters`.
}

}  // namespace

SharedSignIn::Role SharedSignIn::Place::join(const std::string& server, const platform::OptionalText& deviceId,
                                             std::shared_ptr<platform::RunLoop> loop, Delivery deliver) {
  auto& r = registry();
  std::vector<Waiter> dropped;
  std::vector<Waiter> abandoned;
  Role role = Role::Alone;
  {
    platform::MutexLock lock(r.mutex);
    dropped = r.dropWaits(this);
    auto led = r.ledBy(this);
    if (led != r.underWay.end() && led->server == server) return Role::Lead;
    abandoned = r.endLead(this);
    auto it = r.underWay.begin();
    while (it != r.underWay.end() && it->server != server) ++it;
    if (it == r.underWay.end()) {
      r.underWay.push_back(UnderWay{server, this, deviceId, {}});
      role = Role::Lead;
    } else if (!deviceId || deviceId == it->deviceId) {
      platform::RunLoop::Source busy = loop->attachSource();
      it->waiters.push_back(Waiter{this, std::move(loop), std::move(busy), std::move(deliver)});
      role = Role::Wait;
    }
  }
  handOut(std::move(abandoned), Ending{});
  return role;
}

void SharedSignIn::Place::registered(const platform::OptionalText& deviceId) {
  auto& r = registry();
  platform::MutexLock lock(r.mutex);
  auto it = r.ledBy(this);
  if (it != r.underWay.end()) it->deviceId = deviceId;
}

void SharedSignIn::Place::end(const Ending& ending) {
  auto& r = registry();
  std::vector<Waiter> waiters;
  {
    platform::MutexLock lock(r.mutex);
    waiters = r.endLead(this);
  }
  handOut(std::move(waiters), ending);
}

void SharedSignIn::Place::leave() {
  auto& r = registry();
  std::vector<Waiter> dropped;
  std::vector<Waiter> abandoned;
  {
    platform::MutexLock lock(r.mutex);
    dropped = r.dropWaits(this);
    abandoned = r.endLead(this);
  }
  handOut(std::move(abandoned), Ending{});
}

}  // namespace fv
