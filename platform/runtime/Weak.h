#pragma once
// bindWeak makes a callback that holds its target weakly: it calls
// `fn(target, args...)` while the target lives and does nothing once it is
// gone. Use it for timers, posted tasks and observers that may outlive the
// object they act on, instead of capturing `this` or a shared_ptr (which
// would either dangle or keep the object alive through its own timer).

#include <memory>
#include <utility>

namespace platform {

template <class T, class F>
auto bindWeak(const std::shared_ptr<T>& target, F fn) {
  return [weak = std::weak_ptr<T>(target), fn = std::move(fn)](auto&&... args) {
    if (auto strong = weak.lock()) fn(*strong, std::forward<decltype(args)>(args)...);
  };
}

}  // namespace platform
