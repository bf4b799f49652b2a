#pragma once
// UpdateDeviceTask refreshes this device's record on the key server and
// checks whether the application must be updated: after the login step, one
// request to "device/update" with the profile name, the push id and the
// device facts (DeviceInfo). The reply says whether an update is required
// ("need_update"), from which version ("required_version") and why
// ("update_message"). When both versions are known, the comparison of the
// local version with the required one decides, whatever "need_update" says.
// An update required: (2, 7) then (1, 2); otherwise (1, 0).

#include <string>
#include <string_view>

#include "engine/KeyServerTask.h"

namespace fv {

class UpdateDeviceTask : public KeyServerTask {
 public:
  explicit UpdateDeviceTask(ConstructionKey key) : KeyServerTask(key) {}

  // -1, 0 or 1 as version `a` is older than, the same as or newer than `b`.
  // Everything but digits and "." is dropped; the dot-separated numbers are
  // compared by value in turn ("01" equals "1", an empty number is 0); when
  // all the numbers both have are equal, the one with fewer numbers is the
  // older ("2.1" is older than "2.1.1").
  static int compareVersion(std::string_view a, std::string_view b);

  bool IsUpdateRequired() const { return needUpdate_; }
  const OptionalText& getUpdateMessage() const { return message_; }
  // The version this device reported in its last request ("app_version").
  const OptionalText& localVersion() const { return localVersion_; }

 protected:
  void updateServer() override;
  void didReceivedData(const platform::Value& jsonData) override;

 private:
  bool needUpdate_ = false;
  OptionalText message_;
  OptionalText localVersion_;
};

}  // namespace fv
