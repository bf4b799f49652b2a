#include "analytics/StatusEvent.h"

namespace fv {

using platform::Value;

StatusEvent& StatusEvent::sharedInstance() {
  static StatusEvent reporter;
  return reporter;
}

void StatusEvent::applicationDidFinishLaunchingWithOptions() { record("applicationDidFinishLaunchingWithOptions"); }

void StatusEvent::applicationDidBecomeActive(const platform::Application&) { record("applicationDidBecomeActive"); }

void StatusEvent::viewWillAppear(std::string_view screenName) { record("viewWillAppear", {Value(screenName)}); }

void StatusEvent::modalviewWillAppear(std::string_view screenName) {
  record("modalviewWillAppear", {Value(screenName)});
}

void StatusEvent::modalviewWillDisappear() { record("modalviewWillDisappear"); }

void StatusEvent::setDeviceId(const std::optional<std::string>& deviceId) {
  record("setDeviceId", {deviceId ? Value(*deviceId) : Value()});
}

void StatusEvent::onClick(std::int32_t code) { record("onClick", {Value(code)}); }

void StatusEvent::onNetworkError(std::int32_t detailedState) { record("onNetworkError", {Value(detailedState)}); }

void StatusEvent::onStartSendFileWithFileNum(std::int32_t fileNum, std::int64_t fileSize, bool upload) {
  record("onStartSendFileWithFileNum", {Value(fileNum), Value(fileSize), Value(upload)});
}

void StatusEvent::onStartRecvFileWithFileNum(std::int32_t fileNum, std::int64_t fileSize) {
  record("onStartRecvFileWithFileNum", {Value(fileNum), Value(fileSize)});
}

void StatusEvent::onEndSendFile() { record("onEndSendFile"); }

void StatusEvent::onEndRecvFile() { record("onEndRecvFile"); }

std::vector<StatusEvent::Call> StatusEvent::recordedCalls() const {
  std::lock_guard lock(mutex_);
  return {calls_.begin(), calls_.end()};
}

void StatusEvent::record(std::string method, platform::Array arguments) {
  std::lock_guard lock(mutex_);
  if (calls_.size() == kRecordLimit) calls_.pop_front();
  calls_.push_back({std::move(method), std::move(arguments)});
}

}  // namespace fv
