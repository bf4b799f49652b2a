#pragma once
// PrefValue is the options object the application hands to every engine
// task: each option is answered from the preferences at the moment the task
// asks, and device credentials that the key server assigns are stored
// through it for the current API server (PrefDeviceInfo).

#include "engine/DefaultValue.h"

namespace fv {

class PrefValue : public DefaultValue {
 public:
  bool isMixNumNAlphOfSecureKey() const override;
  // Whole seconds.
  int getTimeout() const override;
  int getSaveToServerTimeout() const override;
  bool isRenameOfDuplicated() const override;
  bool isPreserveOriginalTimeStamp() const override;
  OptionalText getDownloadPath() const override;
  // None for "auto".
  OptionalText getRegion() const override;
  OptionalText getApiServer() const override;
  // Parsed once for each server stored (PrefManager::getApiServerUrl).
  std::optional<platform::Result<platform::Url>> getApiServerUrl() const override;
  // The same server as getApiServer.
  OptionalText getSearchServer() const;
  OptionalText getProfileName() const override;
  OptionalText getDeviceId() const override;
  OptionalText getDevicePassword() const override;
  OptionalText getPushId() const override;
  // The invitation kept for the current API server (PrefManager).
  OptionalText getInvitation() const override;
  // This home's key pair's public key, the pair made on first use, in a
  // program that opens sealed pushes (PrefDeviceKeys); none otherwise.
  OptionalText getDevicePublicKey() const override;
  void setDeviceAuth(const OptionalText& deviceId, const OptionalText& password) override;
};

}  // namespace fv
