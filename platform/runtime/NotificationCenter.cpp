#include "platform/runtime/NotificationCenter.h"

namespace platform {

NotificationCenter& NotificationCenter::defaultCenter() {
  // Never destroyed: background threads may still post while the process exits.
  static auto* center = new NotificationCenter;
  return *center;
}

Subscription NotificationCenter::observe(std::string name, const void* sender, Observer observer) {
  return observers_.add([name = std::move(name), sender, observer = std::move(observer)](const Notification& n) {
    if ((name.empty() || name == n.name) && (!sender || sender == n.sender)) observer(n);
  });
}

}  // namespace platform
