#pragma once
// UserInfoViewController is the account screen: the user signs in with the
// social network (its own login button, which opens the session itself) or
// with the sign-in provider (its web sign-in pushed over this screen), sees
// who is signed in with the account's picture and the application's
// profile name, and signs out. What it shows is worked out afresh from
// PrefUserInfo by updateUI() each time it appears and after every sign-in,
// failure or sign-out.
//
// Easy to get wrong:
// - The social network's login button opens a session as it is made, and
//   the social client throws when it has no application id: without one
//   the screen makes no button and says in its place that this sign-in is
//   not available, so that opening the screen never ends the application.
// - Answers can arrive after the screen went (the provider's sign-in, the
//   login button's messages, the account picture): every one is bound
//   weakly and dropped then. A provider answer counts only while the login
//   type this screen recorded at the start of the sign-in still stands.
// - The status bar's network indicator follows a count of the sign-in's
//   loads that never goes below 0; when the screen leaves with loads still
//   counted it hides the indicator, which nothing else would.
// - The account picture comes from an address stored with the account:
//   only http or https, 30 s at most, at most kMaxPictureBytes, decoded by
//   the bounded image decoder; anything else shows no picture.
//
// Main thread only; make it with create().

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "signin/LTKOAuth2ViewControllerTouchContainer.h"
#include "platform/core/Clock.h"
#include "platform/runtime/Subscription.h"
#include "social/views/PZLoginView.h"
#include "ui/frame/FVUIViewController.h"

namespace platform {
class BarButtonItem;
class Button;
class Image;
class ImageView;
class Label;
class View;
}  // namespace platform

namespace fv {

struct LaterScreens;
class PZProfilePictureView;

class UserInfoViewController : public FVUIModalViewController,
                               public PZLoginViewDelegate,
                               public LTKOAuth2ViewControllerTouchContainerDelegate {
  struct ConstructionKey {};

 public:
  // The largest account picture fetched, and how long its fetch may idle.
  static constexpr std::size_t kMaxPictureBytes = std::size_t{5} << 20;
  static constexpr platform::Duration kPictureTimeout{30.0};
  static constexpr platform::Duration kPictureFadeDuration{0.25};

  static std::shared_ptr<UserInfoViewController> create();
  explicit UserInfoViewController(ConstructionKey);
  ~UserInfoViewController() override;
  UserInfoViewController(const UserInfoViewController&) = delete;
  UserInfoViewController& operator=(const UserInfoViewController&) = delete;

  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  void viewDidDisappear(bool animated) override;

  // Shows the signed-in or the signed-out state as PrefUserInfo has it.
  void updateUI();

  void onPressedDone();
  void onPressedLogInWithLumo();
  void onPressedLogOut();

  // --- The social network's login button.
  void loginViewFetchedUserInfo(PZLoginView& loginView, const std::shared_ptr<PZGraphObject>& user) override;
  void loginViewHandleError(PZLoginView& loginView, const platform::Error& error) override;

  // --- The provider's sign-in.
  void ltkOAuth2ViewControllerTouchContainerDelegateOnStartLogin() override {}
  void ltkOAuth2ViewControllerTouchContainerDelegateOnSuccessLogin(const platform::OptionalText& email) override;
  void ltkOAuth2ViewControllerTouchContainerDelegateOnFailLogin() override;

  // --- The sign-in's loads, as its notifications tell them.
  void incrementNetworkActivity();
  void decrementNetworkActivity();
  std::int32_t networkActivityCounter() const { return networkActivityCounter_; }

  // --- The views (none before the view has loaded).
  const std::shared_ptr<platform::BarButtonItem>& btnDone() const { return btnDone_; }
  const std::shared_ptr<platform::ImageView>& defaultProfilePictureView() const { return defaultProfilePictureView_; }
  const std::shared_ptr<platform::Button>& btnLogInWithLumo() const { return btnLogInWithLumo_; }
  const std::shared_ptr<platform::View>& pzButtonViewContainer() const { return pzButtonViewContainer_; }
  const std::shared_ptr<PZProfilePictureView>& pzPprofilePic() const { return pzPprofilePic_; }
  const std::shared_ptr<platform::Button>& btnLogOut() const { return btnLogOut_; }
  const std::shared_ptr<platform::Label>& lblProfileName() const { return lblProfileName_; }
  // None when the social network has no application id...
  const std::shared_ptr<PZLoginView>& pzLoginView() const { return pzLoginView_; }
  // ...and then this says so in its place (none otherwise).
  const std::shared_ptr<platform::Label>& lblPlazaUnavailable() const { return lblPlazaUnavailable_; }
  const std::shared_ptr<PZGraphObject>& pzLoggedInUser() const { return pzLoggedInUser_; }
  // Whether the account picture's fetch or decoding is under way.
  bool isFetchingPicture() const { return pictureFetch_ != nullptr; }

 private:
  class PictureFetch;

  std::shared_ptr<UserInfoViewController> self();
  void buildViews();
  // The social network's login button in its container, or the note that
  // this sign-in is not available.
  void buildPlazaSignIn();
  // Fetches the stored account's picture and fades it in when it comes.
  void updateProfilePicture();
  void drawProfilePicture(std::shared_ptr<const platform::Image> image);
  void cancelPictureFetch();
  // The screen has gone for good: nothing it counted keeps the indicator on.
  void leave();
  bool isProviderSignInUnderway() const;

  std::shared_ptr<platform::BarButtonItem> btnDone_;
  std::shared_ptr<platform::ImageView> defaultProfilePictureView_;
  std::shared_ptr<platform::Button> btnLogInWithLumo_;
  std::shared_ptr<platform::View> pzButtonViewContainer_;
  std::shared_ptr<PZProfilePictureView> pzPprofilePic_;
  std::shared_ptr<platform::Button> btnLogOut_;
  std::shared_ptr<platform::Label> lblProfileName_;
  std::shared_ptr<PZLoginView> pzLoginView_;
  std::shared_ptr<platform::Label> lblPlazaUnavailable_;
  std::shared_ptr<PZGraphObject> pzLoggedInUser_;

  std::int32_t networkActivityCounter_ = 0;
  bool left_ = false;
  std::vector<platform::Subscription> activitySubscriptions_;
  // The running picture fetch; a newer one replaces it, and an answer of a
  // replaced one is told apart by its number.
  std::shared_ptr<PictureFetch> pictureFetch_;
  unsigned pictureGeneration_ = 0;
};

// Fills LaterScreens.userInfo with this screen.
void installUserInfoScreen(LaterScreens& later);

}  // namespace fv
