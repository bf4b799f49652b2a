#pragma once
// StatusEvent is the application's usage-event reporter: screens, managers
// and preferences tell it what happened (screens shown, clicks, network
// errors, transfers started and ended, the device id). Its methods take plain
// values, return nothing, never fail toward the caller and may be called
// from any thread.
//
// The reporter does not send anything yet: every call is recorded, in order
// and with its arguments, and `recordedCalls` answers the most recent
// kRecordLimit of them (older ones are dropped, so a long run stays small).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Value.h"

namespace platform {
class Application;
}

namespace fv {

class StatusEvent {
 public:
  static StatusEvent& sharedInstance();

  StatusEvent() = default;
  StatusEvent(const StatusEvent&) = delete;
  StatusEvent& operator=(const StatusEvent&) = delete;

  void applicationDidFinishLaunchingWithOptions();
  void applicationDidBecomeActive(const platform::Application& application);
  void viewWillAppear(std::string_view screenName);
  void modalviewWillAppear(std::string_view screenName);
  void modalviewWillDisappear();
  void setDeviceId(const std::optional<std::string>& deviceId);
  void onClick(std::int32_t code);
  void onNetworkError(std::int32_t detailedState);
  void onStartSendFileWithFileNum(std::int32_t fileNum, std::int64_t fileSize, bool upload);
  void onStartRecvFileWithFileNum(std::int32_t fileNum, std::int64_t fileSize);
  void onEndSendFile();
  void onEndRecvFile();

  struct Call {
    std::string method;
    platform::Array arguments;
  };
  static constexpr std::size_t kRecordLimit = 256;
  std::vector<Call> recordedCalls() const;

 private:
  void record(std::string method, platform::Array arguments = {});

  mutable std::mutex mutex_;
  std::deque<Call> calls_;
};

}  // namespace fv
