/*
 * Implements the buffer's operations, each holding the recursive mutex_ for its whole body, so a
 * caller that already holds the state through lock() can call them on the same thread without
 * deadlock. The getters return copies of the arrays and the setters replace them whole, so a
 * caller moving events reads, appends and writes back under one outer hold.
 */
#include "social/session/PZSessionAppEventsState.h"

#include "platform/core/Mutex.h"
#include "social/base/PZUtility.h"

namespace fv {

void PZSessionAppEventsState::addEvent(platform::Dictionary event, PZAppEventKind kind) {
  platform::MutexLock lock(mutex_);
  // The cap counts in-flight events too. For example, with 500 in flight and 499 accumulated, one
  // more fits (999 < 1000) and the next is skipped (1000 >= 1000).
  if (accumulated_.size() + inFlight_.size() >= kMaxBufferedEvents) {
    ++skipped_;
    return;
  }
  // The wrapper record is stored rather than the bare dictionary, so that encoding can later
  // filter events by isImplicit.
  accumulated_.push_back(platform::Value::dictionary(
      {{"event", platform::Value(std::move(event))}, {"isImplicit", kind == PZAppEventKind::Implicit}}));
}

std::size_t PZSessionAppEventsState::getAccumulatedEventCount() {
  platform::MutexLock lock(mutex_);
  return accumulated_.size();
}

void PZSessionAppEventsState::clearInFlightAndStats() {
  platform::MutexLock lock(mutex_);
  // requestInFlight_ is deliberately left as it is.
  inFlight_.clear();
  skipped_ = 0;
}

std::optional<std::string> PZSessionAppEventsState::jsonEncodeInFlightEvents(PZImplicitEvents implicitEvents) {
  // The chosen events are copied under the lock and encoded after it is released, so JSON encoding
  // does not hold the buffer.
  platform::Array events;
  {
    platform::MutexLock lock(mutex_);
    for (const auto& record : inFlight_) {
      if (implicitEvents == PZImplicitEvents::Exclude && record["isImplicit"].asBool()) continue;
      events.push_back(record["event"]);
    }
  }
  // An empty selection, including when every in-flight record is implicit and excluded, yields
  // nullopt rather than an empty JSON array.
  if (events.empty()) return std::nullopt;
  return platform::valueOrNone(PZUtility::simpleJSONEncode(platform::Value(std::move(events))));
}

platform::Array PZSessionAppEventsState::accumulatedEvents() {
  platform::MutexLock lock(mutex_);
  return accumulated_;
}

void PZSessionAppEventsState::setAccumulatedEvents(platform::Array events) {
  platform::MutexLock lock(mutex_);
  accumulated_ = std::move(events);
}

platform::Array PZSessionAppEventsState::inFlightEvents() {
  platform::MutexLock lock(mutex_);
  return inFlight_;
}

void PZSessionAppEventsState::setInFlightEvents(platform::Array events) {
  platform::MutexLock lock(mutex_);
  inFlight_ = std::move(events);
}

int PZSessionAppEventsState::numSkippedEventsDueToFullBuffer() {
  platform::MutexLock lock(mutex_);
  return skipped_;
}

void PZSessionAppEventsState::setNumSkippedEventsDueToFullBuffer(int skipped) {
  platform::MutexLock lock(mutex_);
  skipped_ = skipped;
}

bool PZSessionAppEventsState::requestInFlight() {
  platform::MutexLock lock(mutex_);
  return requestInFlight_;
}

void PZSessionAppEventsState::setRequestInFlight(bool inFlight) {
  platform::MutexLock lock(mutex_);
  requestInFlight_ = inFlight;
}

}  // namespace fv
