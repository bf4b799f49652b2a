#pragma once
// NotificationCenter broadcasts named notifications to the observers that
// registered for them. Delivery is synchronous, on the posting thread, in
// registration order. Registration and removal are safe from any thread.
//
// Easy to get wrong: the sender is an identity only (compared by address,
// never dereferenced by the center); an observer that needs the sending
// object keeps its own reference to it. An observer removed while a post is
// being delivered is not called after its removal; one removed on another
// thread may still be finishing a call already under way.

#include <string>

#include "platform/core/Value.h"
#include "platform/runtime/ObserverList.h"

namespace platform {

struct Notification {
  std::string name;
  const void* sender = nullptr;
  Value userInfo;
};

class NotificationCenter {
 public:
  using Observer = std::function<void(const Notification&)>;

  static NotificationCenter& defaultCenter();

  NotificationCenter() = default;
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // Observes notifications called `name` (every name when empty) from
  // `sender` (any sender when null), until the subscription ends.
  [[nodiscard]] Subscription observe(std::string name, const void* sender, Observer observer);
  [[nodiscard]] Subscription observe(std::string name, Observer observer) {
    return observe(std::move(name), nullptr, std::move(observer));
  }

  void post(const Notification& notification) const { observers_.notify(notification); }
  void post(std::string name, const void* sender = nullptr, Value userInfo = {}) const {
    post(Notification{std::move(name), sender, std::move(userInfo)});
  }

 private:
  ObserverList<const Notification&> observers_;
};

}  // namespace platform
