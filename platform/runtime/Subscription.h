#pragma once
// Subscription is the handle of an observation (a notification observer, an
// observer of an Observable): the observation lasts until the handle is
// cancelled or destroyed. It holds its subject weakly, so it may outlive it.

#include <functional>
#include <utility>

namespace platform {

class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      cancel();
      cancel_ = std::exchange(other.cancel_, nullptr);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { cancel(); }

  // Ends the observation; the observer is not called after this returns on
  // the thread that delivers to it. Idempotent.
  void cancel() {
    if (auto fn = std::exchange(cancel_, nullptr)) fn();
  }
  bool isActive() const { return static_cast<bool>(cancel_); }

 private:
  std::function<void()> cancel_;
};

}  // namespace platform
