#pragma once
// PZFetchedAppSettings is what the social network says about the app (its
// name there, and whether attribution, implicit event logging and the
// native dialogs are on), as PZUtility's settings fetch fills it in from the
// reply. A plain record, used by one thread at a time.

#include <optional>
#include <string>

namespace fv {

class PZFetchedAppSettings {
 public:
  // Without an app ID, the settings' default app ID.
  explicit PZFetchedAppSettings(std::optional<std::string> appID = std::nullopt);

  const std::optional<std::string>& appID() const { return appID_; }
  const std::optional<std::string>& serverAppName() const { return serverAppName_; }
  void setServerAppName(std::optional<std::string> name) { serverAppName_ = std::move(name); }
  bool supportsAttribution() const { return supportsAttribution_; }
  void setSupportsAttribution(bool supports) { supportsAttribution_ = supports; }
  bool supportsImplicitSdkLogging() const { return supportsImplicitSdkLogging_; }
  void setSupportsImplicitSdkLogging(bool supports) { supportsImplicitSdkLogging_ = supports; }
  bool suppressNativeGdp() const { return suppressNativeGdp_; }
  void setSuppressNativeGdp(bool suppress) { suppressNativeGdp_ = suppress; }

 private:
  std::optional<std::string> appID_;
  std::optional<std::string> serverAppName_;
  bool supportsAttribution_ = false;
  bool supportsImplicitSdkLogging_ = false;
  bool suppressNativeGdp_ = false;
};

}  // namespace fv
