#pragma once
// LaterScreens: how the screen bases reach screens and services that are
// built elsewhere in the interface (the send and progress screens, the
// receive screen, the option menu, the boxes, the social-network session).
// Each entry is empty until the code that provides it installs it; an empty
// entry makes the step that needs it do nothing more than its own part (the
// session call, the dismissal), so the bases work on their own.
//
// Main thread only. Install once at start-up (or per test, then clear()).

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/Url.h"
#include "platform/media/AddressBook.h"
#include "transfer/session/TransferMode.h"
#include "platform/media/PhotoLibrary.h"

namespace platform {
class ViewController;
class BarButtonItem;
}  // namespace platform

namespace fv {

class BaseController;

struct LaterScreens {
  using Screen = std::shared_ptr<platform::ViewController>;

  // The send screen holding the documents handed to the application
  // together (one or more), as one send.
  std::function<Screen(const std::vector<platform::Url>& fileUrls)> sendToWithReceivedContent;
  // The send screen holding one contact.
  std::function<Screen(const platform::Person& person)> sendToWithContact;
  // The progress screen of the receive that was just started.
  std::function<Screen()> transferProgress;
  // The album picker: 0 photos, 1 videos.
  std::function<Screen(int type)> albumSelector;
  // The file picker browsing `root`.
  std::function<Screen(const std::string& root)> anyFileSelector;
  // The first step of a receive.
  std::function<Screen()> downloadFileSelector;

  // --- The option menu and the screens it opens over a main screen.
  // The menu shown from the screen's "more" button; the screen is the
  // menu's parent and its delegate (held weakly).
  std::function<void(const std::shared_ptr<BaseController>& screen, const platform::BarButtonItem& button)>
      showOptionMenu;
  // Takes the menu away choosing nothing.
  std::function<void(bool animated)> dismissOptionMenu;
  // The screens below are made for `screen`, which presents each in a
  // navigation controller of its own and is its delegate where it has one.
  // The settings (the screen hears prefViewControllerOnDone).
  std::function<Screen(const std::shared_ptr<BaseController>& screen)> preferences;
  // The box of keys parked on the server.
  std::function<Screen(const std::shared_ptr<BaseController>& screen)> sent2ServerBox;
  // The sent-items box; `isEnableSend`: whether it may start a send now.
  std::function<Screen(const std::shared_ptr<BaseController>& screen, bool isEnableSend)> sentImmediatelyBox;
  // The received-files box; `transferType`: the session's mode as the box
  // opens; `transferring`: a transfer runs, so the box offers no resend.
  std::function<Screen(const std::shared_ptr<BaseController>& screen, TransferMode transferType, bool transferring)>
      receivedBox;
  // The friends' devices.
  std::function<Screen()> friends;
  // The signed-in account.
  std::function<Screen()> userInfo;
  // A new send screen holding the files, photo-library items and contacts
  // of a past send, each shown under the name it was sent under (by path or
  // asset URL).
  std::function<Screen(const std::vector<std::string>& files, const std::vector<platform::Asset>& assets,
                       const std::vector<platform::Person>& contacts,
                       const std::map<std::string, std::string>& names)>
      sendToWithItems;
  // The screen that sends a key to a device or friend.
  std::function<Screen(const std::string& key)> sendKey;
  // The page that tells how a receiver uses the key, for the screen that
  // opens it (the send screen's page differs from the server upload's).
  enum class KeyHelpFrom { SendScreen, UploadToServerProgress, UploadToServerResult };
  std::function<Screen(KeyHelpFrom from, const std::string& key)> keyHelp;
  // The progress screen of the upload to the server that was just started.
  std::function<Screen()> uploadToServerProgress;

  static LaterScreens& shared();
  void clear() { *this = LaterScreens{}; }
};

// The social-network session as start-up sees it. The default answers as a
// signed-out session that handles no URL.
class PZSession;

class SocialSession {
 public:
  virtual ~SocialSession() = default;
  virtual std::string appID() const { return {}; }
  // `sourceApplication`: the bundle identifier of the application that
  // opened the URL, which decides whether an app-bridge reply is trusted.
  virtual bool handleOpenURL(const platform::Url&, const std::string& /*sourceApplication*/) { return false; }
  virtual void handleDidBecomeActive() {}
  virtual void close() {}
  // The social client's own session behind this one, if any.
  virtual std::shared_ptr<PZSession> plazaSession() const { return nullptr; }
};

struct SocialSeams {
  // A new session asking for these permissions.
  std::function<std::shared_ptr<SocialSession>(const std::vector<std::string>& permissions)> createSession;
  // The session signed in last, if any.
  std::function<std::shared_ptr<SocialSession>()> activeSession;
  // Loads the profile-picture view's class before any screen names it.
  std::function<void()> loadProfilePictureView;
  // Keeps the basic-info connection alive for the process's life.
  std::function<void()> startKeepAlive;
  // Closes the basic-info session at termination.
  std::function<void()> closeBasicInfoSession;

  static SocialSeams& shared();
  void clear() { *this = SocialSeams{}; }

  std::shared_ptr<SocialSession> makeSession(const std::vector<std::string>& permissions) const;
  std::shared_ptr<SocialSession> active() const;
};

}  // namespace fv
