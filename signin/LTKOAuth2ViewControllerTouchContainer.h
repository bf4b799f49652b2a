#pragma once
// LTKOAuth2ViewControllerTouchContainer configures the provider's sign-in
// screen for this application, keeps the authorizer of the sign-in that
// finished, records the signed-in account in the account preferences
// (PrefUserInfo: fields in the preferences, tokens only in its secure
// store) and signs the user out again (the grant revoked).
//
// Who owns whom: viewController() makes a container that only the screen
// it returns keeps alive (as the screen's delegate) until the sign-in has
// ended; the container's own delegate is held weakly. The client id and
// secret come from the main bundle's configuration ("LTKOAuth2ClientID",
// "LTKOAuth2ClientSecret"), with built-in defaults, and are never logged.
// Main thread only.

#include <memory>
#include <optional>
#include <string>

#include "http/LTKOAuth2Authentication.h"
#include "http/LTKOAuth2ViewControllerTouch.h"
#include "platform/core/Error.h"
#include "platform/core/OptionalText.h"

namespace fv {

inline constexpr const char* kLTKOAuth2ContainerKeychainItemName = "Kelvash : Lumo Contacts";
inline constexpr const char* kLTKOAuth2ContainerLoginType = "LUMO_OAUTH20";
inline constexpr const char* kLTKOAuth2ContainerLoadingPage =
    "<html><body bgcolor=silver><div align=center>Loading sign-in page...</div></body></html>";
// Main-bundle keys of the deployment's OAuth client. The secret is never
// built in nor shipped: the deployment's own configuration file names it.
inline constexpr const char* kLTKOAuth2ClientIDInfoKey = "LTKOAuth2ClientID";
inline constexpr const char* kLTKOAuth2ClientSecretInfoKey = "LTKOAuth2ClientSecret";

// Told of the sign-in's start and outcome; implement all three.
class LTKOAuth2ViewControllerTouchContainerDelegate {
 public:
  virtual ~LTKOAuth2ViewControllerTouchContainerDelegate() = default;
  virtual void ltkOAuth2ViewControllerTouchContainerDelegateOnStartLogin() = 0;
  // The signed-in user's e-mail address; none when the provider gave none.
  virtual void ltkOAuth2ViewControllerTouchContainerDelegateOnSuccessLogin(const platform::OptionalText& email) = 0;
  virtual void ltkOAuth2ViewControllerTouchContainerDelegateOnFailLogin() = 0;
};

class LTKOAuth2ViewControllerTouchContainer
    : public std::enable_shared_from_this<LTKOAuth2ViewControllerTouchContainer> {
 public:
  using Delegate = LTKOAuth2ViewControllerTouchContainerDelegate;

  // A new container's sign-in screen, for the caller to push; the
  // delegate has been told of the start before this returns.
  static std::shared_ptr<LTKOAuth2ViewControllerTouch> viewController(std::weak_ptr<Delegate> delegate);
  static std::shared_ptr<LTKOAuth2ViewControllerTouchContainer> initWithDelegate(std::weak_ptr<Delegate> delegate);

  LTKOAuth2ViewControllerTouchContainer(const LTKOAuth2ViewControllerTouchContainer&) = delete;
  LTKOAuth2ViewControllerTouchContainer& operator=(const LTKOAuth2ViewControllerTouchContainer&) = delete;

  // The provider's profile and e-mail scopes.
  static std::string scope();
  static std::string clientID();
  // Empty, and said once in the log, when the deployment configures none.
  static std::string clientSecret();

  bool isSignedIn() const;
  // Signs out first, then makes the configured screen.
  std::shared_ptr<LTKOAuth2ViewControllerTouch> signInToLumo();
  // Revokes the provider's grant, removes the keychain item and forgets
  // the authorizer.
  void signOut();
  // The screen's finished handler.
  void viewControllerFinished(LTKOAuth2ViewControllerTouch& screen,
                              const std::shared_ptr<LTKOAuth2Authentication>& auth,
                              const std::optional<platform::Error>& error);
  // Records the signed-in account; nothing when not signed in.
  void saveUserInfo();

  const std::shared_ptr<LTKOAuth2Authentication>& auth() const { return auth_; }
  void setAuth(std::shared_ptr<LTKOAuth2Authentication> auth) { auth_ = std::move(auth); }
  std::weak_ptr<Delegate> delegate() const { return delegate_; }
  void setDelegate(std::weak_ptr<Delegate> delegate) { delegate_ = std::move(delegate); }

 private:
  LTKOAuth2ViewControllerTouchContainer() = default;

  std::shared_ptr<LTKOAuth2Authentication> auth_;
  std::weak_ptr<Delegate> delegate_;
};

}  // namespace fv
