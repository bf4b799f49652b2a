#pragma once
// PZUserSettingsViewController is a ready-made account screen: on the social
// network's blue it shows the network's logo, the signed-in user's picture
// and name (or "Not logged in"), and one button that logs the active session
// in or out. It has no Cancel button, and a Done button only when presented
// modally. Its artwork and texts come from "PZUserSettingsViewResources.bundle"
// in the main bundle; without that bundle (logged once, at creation) images
// are missing and texts take their defaults.
//
// Main thread only; make it with create(). Easy to get wrong: the blocks
// handed to sessions and requests reach the screen through one reference
// that teardown clears, so a session that outlives the screen never reaches
// it. The delegate (inherited) is held weakly and may answer the messages
// of PZUserSettingsDelegate.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Error.h"
#include "platform/runtime/Subscription.h"
#include "platform/ui/views/Screen.h"
#include "platform/device/Device.h"
#include "social/session/PZSession.h"
#include "social/session/PZSessionTypes.h"
#include "social/views/PZViewController.h"

namespace platform {
class Bundle;
class Button;
class Image;
class ImageView;
class Label;
}

namespace fv {

class PZGraphObject;
class PZProfilePictureView;
class PZRequestConnection;
class PZUserSettingsViewController;

// Every message does nothing unless overridden.
class PZUserSettingsDelegate : public PZViewControllerDelegate {
 public:
  virtual void loginViewControllerWillLogUserOut(PZUserSettingsViewController&) {}
  virtual void loginViewControllerDidLogUserOut(PZUserSettingsViewController&) {}
  virtual void loginViewControllerWillAttemptToLogUserIn(PZUserSettingsViewController&) {}
  virtual void loginViewControllerDidLogUserIn(PZUserSettingsViewController&) {}
  virtual void loginViewControllerReceivedError(PZUserSettingsViewController&, const platform::Error&) {}
};

class PZUserSettingsViewController : public PZViewController {
 public:
  using Permissions = std::vector<std::string>;

  static constexpr const char* kResourceBundleName = "PZUserSettingsViewResources";
  static constexpr const char* kUsageEventName = "pz_user_settings_vc_usage";

  static std::shared_ptr<PZUserSettingsViewController> create(std::string nibName = {});
  explicit PZUserSettingsViewController(std::string nibName = {});
  ~PZUserSettingsViewController() override;

  // --- Properties.
  // The older mixed list: when set it wins over the two lists below.
  const std::optional<Permissions>& permissions() const { return permissions_; }
  void setPermissions(std::optional<Permissions> permissions) { permissions_ = std::move(permissions); }
  const std::optional<Permissions>& readPermissions() const { return readPermissions_; }
  void setReadPermissions(std::optional<Permissions> permissions) { readPermissions_ = std::move(permissions); }
  const std::optional<Permissions>& publishPermissions() const { return publishPermissions_; }
  void setPublishPermissions(std::optional<Permissions> permissions) { publishPermissions_ = std::move(permissions); }
  PZSessionDefaultAudience defaultAudience() const { return defaultAudience_; }
  void setDefaultAudience(PZSessionDefaultAudience audience) { defaultAudience_ = audience; }

  const std::shared_ptr<PZProfilePictureView>& profilePicture() const { return profilePicture_; }
  const std::shared_ptr<platform::ImageView>& backgroundImageView() const { return backgroundImageView_; }
  const std::shared_ptr<platform::Label>& connectedStateLabel() const { return connectedStateLabel_; }
  const std::shared_ptr<PZGraphObject>& me() const { return me_; }
  const std::shared_ptr<platform::Button>& loginLogoutButton() const { return loginLogoutButton_; }
  bool attemptingLogin() const { return attemptingLogin_; }
  // The resource bundle; null when the application ships none.
  const std::shared_ptr<platform::Bundle>& bundle() const { return bundle_; }

  // The background's resource path inside the bundle for a device kind and
  // an orientation.
  static std::string backgroundImagePath(platform::InterfaceIdiom idiom, platform::InterfaceOrientation orientation);

  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  platform::InterfaceOrientationMask supportedInterfaceOrientations() const override;
  bool shouldAutorotateToInterfaceOrientation(platform::InterfaceOrientation orientation) const override;
  void willRotateToInterfaceOrientation(platform::InterfaceOrientation to, platform::Duration duration) override;

  // Shows the active session's state: the user and "Log Out", or "Not
  // logged in" and "Log In...".
  void updateControls();
  // Opens a new active session for the screen's permissions; silently from
  // a cached token unless `allowLoginUI`.
  void openSession(bool allowLoginUI);
  // The button's action, also for the driver.
  void loginLogoutButtonPressed();
  void sessionStateChanged(const std::shared_ptr<PZSession>& session, PZSessionState state,
                           const std::optional<platform::Error>& error);
  // Loads the background for the device and the current orientation.
  void updateBackgroundImage();

 private:
  void initializeBlocks();
  void updateBackgroundImage(platform::InterfaceOrientation orientation);
  std::shared_ptr<const platform::Image> bundleImage(const std::string& path) const;
  std::string text(const char* key, const char* defaultValue) const;
  std::shared_ptr<PZUserSettingsDelegate> settingsDelegate() const;
  void stopObserving();
  static bool isPadIdiom();

  std::optional<Permissions> permissions_;
  std::optional<Permissions> readPermissions_;
  std::optional<Permissions> publishPermissions_;
  PZSessionDefaultAudience defaultAudience_ = PZSessionDefaultAudience::None;
  std::shared_ptr<PZProfilePictureView> profilePicture_;
  std::shared_ptr<platform::ImageView> backgroundImageView_;
  std::shared_ptr<platform::Label> connectedStateLabel_;
  std::shared_ptr<PZGraphObject> me_;
  std::shared_ptr<platform::Button> loginLogoutButton_;
  bool attemptingLogin_ = false;
  std::shared_ptr<platform::Bundle> bundle_;
  PZSession::StateHandler sessionStateHandler_;
  std::function<void(const std::shared_ptr<PZRequestConnection>&, const platform::Value&,
                     const std::optional<platform::Error>&)>
      requestHandler_;
  std::shared_ptr<PZRequestConnection> meRequest_;
  platform::Subscription openObservation_;
  platform::Subscription closedObservation_;
};

}  // namespace fv
