// The half of StatusEvent that sends nothing: the shared reporter itself,
// the calls that are only kept, and the record of calls. In a file of its
// own because the engine's preferences report the device id through it: a
// program that links only this half (the command) does not link the
// analytics library's tracker, store and dispatcher, nor SQLite under them.

#include "analytics/StatusEvent.h"

#include <algorithm>
#include <cstddef>

#include "platform/core/Mutex.h"

namespace fv {

using platform::OptionalText;
using platform::Value;

StatusEvent& StatusEvent::sharedInstance() {
  // Deliberately never destroyed: any thread may report until the process
  // ends.
  static StatusEvent* reporter = new StatusEvent();
  return *reporter;
}

// Nothing is sent for these; the calls are only kept.

void StatusEvent::onEndSendFile() { record("onEndSendFile"); }

void StatusEvent::onEndRecvFile() { record("onEndRecvFile"); }

void StatusEvent::setDeviceId(const OptionalText& deviceId) {
  record("setDeviceId", {deviceId ? Value(*deviceId) : Value()});
}

// ---------------------------------------------------------------- Record of calls

std::vector<StatusEvent::Call> StatusEvent::recordedCalls() const {
  platform::MutexLock lock(mutex_);
  return {calls_.begin(), calls_.end()};
}

std::uint64_t StatusEvent::recordedCallCount() const {
  platform::MutexLock lock(mutex_);
  return callCount_;
}

std::vector<StatusEvent::Call> StatusEvent::recordedCallsSince(std::uint64_t count) const {
  platform::MutexLock lock(mutex_);
  const std::uint64_t since = count < callCount_ ? callCount_ - count : 0;
  const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(since, calls_.size()));
  return {calls_.end() - static_cast<std::ptrdiff_t>(kept), calls_.end()};
}

void StatusEvent::restoreRecordedCalls(const std::vector<Call>& calls) {
  platform::MutexLock lock(mutex_);
  const std::size_t kept = std::min(calls.size(), kRecordLimit);
  calls_.assign(calls.end() - static_cast<std::ptrdiff_t>(kept), calls.end());
}

void StatusEvent::record(std::string method, platform::Array arguments) {
  platform::MutexLock lock(mutex_);
  ++callCount_;
  if (calls_.size() == kRecordLimit) calls_.pop_front();
  calls_.push_back({std::move(method), std::move(arguments)});
}

}  // namespace fv
