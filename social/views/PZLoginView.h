#pragma once
// PZLoginView is a self-contained button that logs the user in to the social
// network and out again. It follows the process-wide active session, shows
// "Log in with Plaza" or "Log out" on a stretchable button, fetches the
// signed-in user's record ("me", answered from the disk cache when it can)
// once the session is open, and tells its delegate when it starts showing a
// logged-in or logged-out user, when the user record arrives and when an
// error occurs. Pressed while logged in it asks in an action sheet before
// the session is closed and its token cleared. PZShadowLabel draws the
// button's title with a soft shadow.
//
// Main thread only. Easy to get wrong: make views with create() (the
// set-up hands out weak references to the view, which a constructor cannot
// do). Nothing the view starts keeps it alive: blocks given to sessions
// and requests hold it weakly and go quiet when it goes. The delegate is
// held weakly and hears only changes of the open state, the first one 0.01 s
// (platform clock) after it is set.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Error.h"
#include "platform/core/Value.h"
#include "platform/runtime/Subscription.h"
#include "platform/ui/alerts/ActionSheet.h"
#include "platform/ui/views/Label.h"
#include "platform/ui/views/View.h"
#include "social/session/PZSession.h"
#include "social/session/PZSessionTypes.h"

namespace platform {
class Button;
}

namespace fv {

class PZGraphObject;
class PZLoginView;
class PZRequestConnection;

// Every message is optional: the defaults do nothing.
class PZLoginViewDelegate {
 public:
  virtual ~PZLoginViewDelegate() = default;
  // The active session's open state changed to open.
  virtual void loginViewShowingLoggedInUser(PZLoginView&) {}
  // The user record is known (a graph user).
  virtual void loginViewFetchedUserInfo(PZLoginView&, const std::shared_ptr<PZGraphObject>& /*user*/) {}
  // The active session's open state changed to not open.
  virtual void loginViewShowingLoggedOutUser(PZLoginView&) {}
  // A session or fetch error the user should see.
  virtual void loginViewHandleError(PZLoginView&, const platform::Error&) {}
};

// A label whose text casts a soft shadow: (0, -1), blur 1, black at 0.3.
class PZShadowLabel : public platform::Label {
 public:
  using Label::Label;
  void draw(platform::GraphicsContext& context, const platform::Rect& rect) override;
};

class PZLoginView : public platform::View, public platform::ActionSheetDelegate {
  struct ConstructionKey {};

 public:
  using Permissions = std::vector<std::string>;

  // The button's title texts, by key with these defaults.
  static constexpr const char* kLogInTextKey = "PZLV:LogInButton";
  static constexpr const char* kLogOutTextKey = "PZLV:LogOutButton";
  // The implicit app event of every press that does something.
  static constexpr const char* kUsageEventName = "pz_login_view_usage";
  // What a "me" answer is cached under.
  static constexpr const char* kMeCacheIdentity = "PZLoginView";

  // The three plain forms of creation; then the permission forms, which
  // set their properties before the set-up runs.
  static std::shared_ptr<PZLoginView> create(platform::Rect frame = {});
  static std::shared_ptr<PZLoginView> createWithPermissions(Permissions permissions);
  static std::shared_ptr<PZLoginView> createWithReadPermissions(Permissions readPermissions);
  static std::shared_ptr<PZLoginView> createWithPublishPermissions(Permissions publishPermissions,
                                                                  PZSessionDefaultAudience defaultAudience);

  PZLoginView(ConstructionKey, platform::Rect frame);
  ~PZLoginView() override;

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
  // UseSystemAccountIfPresent once the set-up is done.
  PZSessionLoginBehavior loginBehavior() const { return loginBehavior_; }
  void setLoginBehavior(PZSessionLoginBehavior behavior) { loginBehavior_ = behavior; }

  std::shared_ptr<PZLoginViewDelegate> delegate() const { return delegate_.lock(); }
  // A delegate other than the current one hears the current state 0.01 s
  // later (so that one set right after creation hears it).
  void setDelegate(const std::shared_ptr<PZLoginViewDelegate>& delegate);

  const std::shared_ptr<PZShadowLabel>& label() const { return label_; }
  const std::shared_ptr<platform::Button>& button() const { return button_; }
  const std::shared_ptr<PZSession>& session() const { return session_; }
  const std::shared_ptr<PZRequestConnection>& request() const { return request_; }
  const std::shared_ptr<PZGraphObject>& user() const { return user_; }
  // The open state last told to the delegate; nothing before the first.
  std::optional<bool> lastObservedStateWasOpen() const { return lastObservedStateWasOpen_; }

  std::string logInText() const;
  std::string logOutText() const;

  // The size every login view shares (the same texts and images give the
  // same size).
  static platform::Size sharedSize();
  platform::Size sizeThatFits(platform::Size size) const override;
  platform::Size intrinsicContentSize() const { return bounds().size; }

  // The button's action, also for the driver.
  void buttonPressed();

  // Publish and read permissions asked for at once, each once, sorted.
  static Permissions publishAndReadPermissions(const Permissions& publish, const std::optional<Permissions>& read);

  // ActionSheetDelegate: "Log out" (index 0) closes the active session and
  // clears its token.
  void didDismissWithButtonIndex(platform::ActionSheet& sheet, int buttonIndex) override;

 private:
  // Run once, by create().
  void initialize();
  void initializeBlocks();
  void configureViewForStateLoggedIn(bool loggedIn);
  void fetchMeInfo();
  // userOnly: tell the delegate the user record; else tell it a change of
  // the active session's open state, if any.
  void informDelegate(bool userOnly);
  void informDelegateOfError(const std::optional<platform::Error>& error);
  void wireViewForSessionWithoutOpening(const std::shared_ptr<PZSession>& session);
  void wireViewForSession(const std::shared_ptr<PZSession>& session, const platform::Value& userInfo);
  void unwireViewForSession();
  void sessionStateChanged();
  void handleActiveSessionSetNotification(const void* sender, const platform::Value& userInfo);
  void handleActiveSessionUnsetNotification();
  // A new active session opened for the permissions the view asks for.
  void openActiveSessionForLogin();
  std::shared_ptr<PZLoginView> sharedThis();

  std::optional<Permissions> permissions_;
  std::optional<Permissions> readPermissions_;
  std::optional<Permissions> publishPermissions_;
  PZSessionDefaultAudience defaultAudience_ = PZSessionDefaultAudience::None;
  PZSessionLoginBehavior loginBehavior_ = PZSessionLoginBehavior::WithFallbackToWebView;
  std::weak_ptr<PZLoginViewDelegate> delegate_;
  std::shared_ptr<PZShadowLabel> label_;
  std::shared_ptr<platform::Button> button_;
  std::shared_ptr<PZSession> session_;
  std::shared_ptr<PZRequestConnection> request_;
  std::shared_ptr<PZGraphObject> user_;
  PZSession::StateHandler sessionStateHandler_;
  std::function<void(const std::shared_ptr<PZRequestConnection>&, const platform::Value&,
                     const std::optional<platform::Error>&)>
      requestHandler_;
  std::optional<bool> lastObservedStateWasOpen_;

  platform::Subscription sessionStateObservation_;
  platform::Subscription activeSessionSetObservation_;
  platform::Subscription activeSessionUnsetObservation_;
};

}  // namespace fv
