#pragma once
// SendKeyInfo is what a key holds and who sent it, as the key server
// describes a key: the key itself, the sending device (id, name, profile,
// system), how often the key was fetched, its expiry, and the number and
// total size of its files. A value, read-only once made; a text the server
// did not give is absent.

#include <cstdint>

#include "engine/DefaultValue.h"

namespace fv {

class SendKeyInfo {
 public:
  SendKeyInfo(OptionalText key, int32_t downloadCount, int32_t expiresTime, int32_t fileNumber, int64_t fileSize,
              OptionalText deviceId, OptionalText deviceName, OptionalText profileName, OptionalText osType);

  const OptionalText& key() const { return key_; }
  int32_t downloadCount() const { return downloadCount_; }
  // The key's expiry as the key server gives it.
  int32_t expiresTime() const { return expiresTime_; }
  int32_t fileNumber() const { return fileNumber_; }
  // Total bytes of the key's files.
  int64_t fileSize() const { return fileSize_; }
  const OptionalText& deviceId() const { return deviceId_; }
  const OptionalText& deviceName() const { return deviceName_; }
  const OptionalText& profileName() const { return profileName_; }
  const OptionalText& osType() const { return osType_; }

  friend bool operator==(const SendKeyInfo&, const SendKeyInfo&) = default;

 private:
  OptionalText key_;
  int32_t downloadCount_;
  int32_t expiresTime_;
  int32_t fileNumber_;
  int64_t fileSize_;
  OptionalText deviceId_;
  OptionalText deviceName_;
  OptionalText profileName_;
  OptionalText osType_;
};

}  // namespace fv
