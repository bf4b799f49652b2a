#pragma once
// What the option menu and the settings screens tell the screen that opened
// them. Every screen on the main stack (BaseController) answers both: the
// menu's rows open the boxes, friends, settings, the account screen and the
// tell-a-friend sheet over that screen, and the settings ask it to close
// them when the user is done.
//
// Main thread only. The menu and the settings hold their delegate weakly: a
// choice made after the screen went away reaches nobody.

namespace platform {
class ViewController;
}  // namespace platform

namespace fv {

class OptionMenuDelegate {
 public:
  virtual ~OptionMenuDelegate() = default;
  virtual void optionMenuDelegateOnSelectedUserInfo() {}
  virtual void optionMenuDelegateOnSelectedReceivedFile() {}
  virtual void optionMenuDelegateOnSelectedSendImmediately() {}
  virtual void optionMenuDelegateOnSelectedSendOnServer() {}
  virtual void optionMenuDelegateOnSelectedFriends() {}
  virtual void optionMenuDelegateOnSelectedAppSettings() {}
  virtual void optionMenuDelegateOnSelectedIntroduceApp() {}
};

class PrefViewControllerDelegate {
 public:
  virtual ~PrefViewControllerDelegate() = default;
  // The user is done with the settings (`settings` is their main screen).
  virtual void prefViewControllerOnDone(platform::ViewController& settings) = 0;
};

}  // namespace fv
