#pragma once
// DeviceEndpoints serve devices and their sign-in: a device's registration
// ("device/create", with an invitation where the server requires one), its
// logins ("auth/device" by password, "auth/<service>" with a user id), its
// logout, and the changes to its own record ("device/update": the push id it
// listens by, its public key), answered with the app version the server
// requires.
//
// Easy to get wrong: a device changes its own record only, the one its
// token names, so no device can put its key in the place of another's; an
// invitation is a secret, spent at registration and never kept with the
// device. The endpoints run on the store workers; setRequiredVersion may
// come from any thread.

#include <string>
#include <utility>

#include "platform/core/Mutex.h"
#include "server/keys/ServiceContext.h"

namespace fvserver::keyservice {

class DeviceEndpoints {
 public:
  explicit DeviceEndpoints(const ServiceContext& context);
  DeviceEndpoints(const DeviceEndpoints&) = delete;
  DeviceEndpoints& operator=(const DeviceEndpoints&) = delete;

  Reply createDevice(Call& call);
  Reply loginDevice(Call& call);
  Reply loginUser(Call& call);
  Reply logout(Call& call);
  Reply updateDevice(Call& call);

  // Replaces the required app version and its message (the settings' until
  // then) from the next "device/update" on; "" requires none. Any thread.
  void setRequiredVersion(std::string version, std::string message) EXCLUDES(versionMutex_);

 private:
  std::pair<std::string, std::string> requiredVersion() const EXCLUDES(versionMutex_);
  // Spends a use of the invitation a registration gave; false when it does
  // not work (mistyped, unknown, used up, expired).
  platform::Result<bool> spendInvitation(const platform::Value& given);
  // A new token, or nothing when the device has logged in too often.
  platform::Result<std::optional<std::string>> issueToken(const std::string& deviceId,
                                                          std::optional<std::string> userId);

  const ServiceContext& context_;
  mutable platform::Mutex versionMutex_;
  std::string requiredVersion_ GUARDED_BY(versionMutex_);
  std::string updateMessage_ GUARDED_BY(versionMutex_);
};

}  // namespace fvserver::keyservice
