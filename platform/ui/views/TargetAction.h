#pragma once
// TargetActions is the list of target-action pairs of a control, bar item
// or gesture recognizer: each target is held weakly, so an action whose
// target is gone is dropped instead of called; each pair fires for the
// events of its mask. Main thread only, like its owner.
//
//   button->addTarget(screen, &SendScreen::onPressedSend, kControlEventTouchUpInside);
//
// An action may take no argument or the sender (as its own class, e.g.
// `void onPressed(Button&)`); the sender is cast to that class.

#include <algorithm>
#include <functional>
#include <memory>
#include <type_traits>
#include <vector>

namespace platform {

template <class Sender>
class TargetActions {
 public:
  template <class T>
  void add(const std::shared_ptr<T>& target, void (T::*action)(), unsigned events) {
    addCall(target, [action](T& t, Sender&) { (t.*action)(); }, events);
  }
  template <class T, class S>
  void add(const std::shared_ptr<T>& target, void (T::*action)(S&), unsigned events) {
    addCall(target, [action](T& t, Sender& sender) { (t.*action)(static_cast<S&>(sender)); }, events);
  }
  template <class T>
  void add(const std::shared_ptr<T>& target, std::function<void(T&, Sender&)> call, unsigned events) {
    addCall(target, std::move(call), events);
  }
  // `target` only identifies the pair and keeps it alive: the call is
  // dropped once the target is gone.
  template <class T>
  void addCall(const std::shared_ptr<T>& target, std::type_identity_t<std::function<void(T&, Sender&)>> call,
               unsigned events) {
    Entry entry;
    entry.identity = target.get();
    entry.owner = target;
    entry.events = events;
    entry.call = [weak = std::weak_ptr<T>(target), call = std::move(call)](Sender& sender) {
      if (auto strong = weak.lock()) call(*strong, sender);
    };
    entries_.push_back(std::move(entry));
  }
  // Removes `events` from the pairs of `target` (every target when null).
  void remove(const void* target, unsigned events) {
    for (auto& e : entries_)
      if (!target || e.identity == target) e.events &= ~events;
    prune();
  }
  // Calls, in the order added, every pair whose mask meets `events` and
  // whose target is still alive.
  void send(Sender& sender, unsigned events) {
    prune();
    const std::vector<Entry> snapshot = entries_;  // an action may change the list
    for (const auto& e : snapshot)
      if ((e.events & events) && !e.owner.expired()) e.call(sender);
  }
  bool empty() {
    prune();
    return entries_.empty();
  }
  // Events some live target listens for.
  unsigned allEvents() {
    prune();
    unsigned all = 0;
    for (const auto& e : entries_) all |= e.events;
    return all;
  }

 private:
  struct Entry {
    const void* identity = nullptr;
    std::weak_ptr<void> owner;
    unsigned events = 0;
    std::function<void(Sender&)> call;
  };
  void prune() {
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [](const Entry& e) { return e.events == 0 || e.owner.expired(); }),
                   entries_.end());
  }
  std::vector<Entry> entries_;
};

}  // namespace platform
