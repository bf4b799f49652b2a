#pragma once
// DeviceDBData is one stored peer device (a row of "frd1.db"): its id, the
// phone number, profile name and device name it reported, its platform word
// and whether it can receive pushed keys. Empty texts read as none.

#include <string>

#include "platform/core/OptionalText.h"

namespace fv {

using platform::OptionalText;

class DeviceDBData {
 public:
  DeviceDBData(const OptionalText& deviceId, const OptionalText& phoneNumber, const OptionalText& profileName,
               const OptionalText& deviceName, const OptionalText& osType, bool hasPushId);

  const OptionalText& deviceId() const { return deviceId_; }
  const OptionalText& phoneNumber() const { return phoneNumber_; }
  const OptionalText& profileName() const { return profileName_; }
  const OptionalText& deviceName() const { return deviceName_; }
  const OptionalText& osType() const { return osType_; }
  bool hasPushId() const { return hasPushId_; }
  const OptionalText& getDisplayProfileName() const { return profileName_; }

  friend bool operator==(const DeviceDBData&, const DeviceDBData&) = default;

 private:
  OptionalText deviceId_;
  OptionalText phoneNumber_;
  OptionalText profileName_;
  OptionalText deviceName_;
  OptionalText osType_;
  bool hasPushId_ = false;
};

}  // namespace fv
