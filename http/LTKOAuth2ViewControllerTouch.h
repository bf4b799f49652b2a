#pragma once
// LTKOAuth2ViewControllerTouch is the screen on which the user signs in: a
// web view showing the provider's authorization page for an
// LTKOAuth2SignIn, whose events it passes on. While it is shown it keeps
// the shared cookie store clear of the provider's cookies and puts the
// store back as it was when it leaves; with a keychain item name it keeps
// the finished authorization in the keychain; it calls its finished
// handler once at the end. Its class operations read, save and remove the
// keychain item.
//
// Easy to get wrong:
// - Only titles of pages served over https from the authorization URL's
//   host reach the sign-in: a page of another site cannot hand over a code.
// - Every "started loading" notification gets exactly one "stopped", also
//   when the screen leaves while a page loads ("cancelled").
// - The delegate (any object the caller wants kept) is held until the end
//   and let go then; make the screen only through the create functions
//   (two-phase: the sign-in needs the screen's weak reference). A screen
//   whose sign-in has started lives until that sign-in ends, also after it
//   has left the navigation stack.
// Main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/LTKOAuth2Authentication.h"
#include "http/LTKOAuth2SignIn.h"
#include "platform/core/Error.h"
#include "platform/core/OptionalText.h"
#include "platform/core/Url.h"
#include "platform/net/HttpCookie.h"
#include "platform/net/HttpCookieStorage.h"
#include "platform/runtime/RunLoop.h"
#include "platform/ui/navigation/ViewController.h"
#include "platform/ui/views/WebView.h"

namespace platform {
class ActivityIndicator;
class BarButtonItem;
class Button;
}  // namespace platform

namespace fv {

inline constexpr long kLTKOAuth2ErrorCannotStoreUnauthorizable = -1003;
inline constexpr const char* kLTKOAuth2KeychainAccount = "OAuth";

inline constexpr const char* kLTKOAuth2WebViewStartedLoading = "kLTKOAuth2WebViewStartedLoading";
inline constexpr const char* kLTKOAuth2WebViewStoppedLoading = "kLTKOAuth2WebViewStoppedLoading";
inline constexpr const char* kLTKOAuth2WebViewKey = "kLTKOAuth2WebViewKey";
inline constexpr const char* kLTKOAuth2WebViewStopKindKey = "kLTKOAuth2WebViewStopKindKey";

// The web view carried in the load notifications' user info.
class LTKOAuth2WebViewObject : public platform::Object {
 public:
  explicit LTKOAuth2WebViewObject(std::shared_ptr<platform::WebView> webView) : webView(std::move(webView)) {}
  const std::shared_ptr<platform::WebView> webView;
};

// The class operations the screen takes from its sign-in class; replace
// them together with setSignInClass (a sign-in subclass's own defaults).
struct LTKOAuth2SignInClass {
  std::function<std::shared_ptr<LTKOAuth2SignIn>(std::shared_ptr<LTKOAuth2Authentication>, platform::Url,
                                                 LTKOAuth2SignIn::WebRequestHandler, LTKOAuth2SignIn::FinishedHandler)>
      create = &LTKOAuth2SignIn::create;
  std::function<platform::Url()> lumoAuthorizationURL = &LTKOAuth2SignIn::lumoAuthorizationURL;
  std::function<platform::Url()> lumoTokenURL = &LTKOAuth2SignIn::lumoTokenURL;
  std::function<std::shared_ptr<LTKOAuth2Authentication>(platform::OptionalText, platform::OptionalText,
                                                         platform::OptionalText)>
      standardLumoAuthenticationForScope = &LTKOAuth2SignIn::standardLumoAuthenticationForScope;
  std::function<void(const std::shared_ptr<LTKOAuth2Authentication>&)> revokeTokenForLumoAuthentication =
      &LTKOAuth2SignIn::revokeTokenForLumoAuthentication;
};

class LTKOAuth2ViewControllerTouch : public platform::ViewController, public platform::WebViewDelegate {
 public:
  // (screen, authorizer, error): the finished message, or the completion
  // block of the forms without delegate.
  using FinishedHandler =
      std::function<void(LTKOAuth2ViewControllerTouch& screen, const std::shared_ptr<LTKOAuth2Authentication>& auth,
                         const std::optional<platform::Error>& error)>;
  using PopViewBlock = std::function<void()>;

  // --- Creation. `delegate` is kept alive until the end, then let go.
  static std::shared_ptr<LTKOAuth2ViewControllerTouch> controllerWithScope(
      platform::OptionalText scope, platform::OptionalText clientID, platform::OptionalText clientSecret,
      platform::OptionalText keychainItemName, std::shared_ptr<void> delegate, FinishedHandler finishedSelector);
  static std::shared_ptr<LTKOAuth2ViewControllerTouch> controllerWithScope(
      platform::OptionalText scope, platform::OptionalText clientID, platform::OptionalText clientSecret,
      platform::OptionalText keychainItemName, FinishedHandler completionHandler);
  static std::shared_ptr<LTKOAuth2ViewControllerTouch> controllerWithAuthentication(
      std::shared_ptr<LTKOAuth2Authentication> auth, platform::Url authorizationURL,
      platform::OptionalText keychainItemName, std::shared_ptr<void> delegate, FinishedHandler finishedSelector);
  static std::shared_ptr<LTKOAuth2ViewControllerTouch> controllerWithAuthentication(
      std::shared_ptr<LTKOAuth2Authentication> auth, platform::Url authorizationURL,
      platform::OptionalText keychainItemName, FinishedHandler completionHandler);

  // Use the create functions above.
  LTKOAuth2ViewControllerTouch();
  ~LTKOAuth2ViewControllerTouch() override;

  static const LTKOAuth2SignInClass& signInClass();
  static void setSignInClass(LTKOAuth2SignInClass signInClass);
  // The interface file's name; no such resource ships, the views are made
  // in code.
  static std::string authNibName() { return "LTKOAuth2ViewTouch"; }

  // --- Keychain (class operations).
  // A provider authorizer filled from the item when it exists (returned in
  // any case); `error` receives the keychain's failure.
  static std::shared_ptr<LTKOAuth2Authentication> authForLumoFromKeychainForName(
      const std::string& keychainItemName, platform::OptionalText clientID, platform::OptionalText clientSecret,
      std::optional<platform::Error>* error = nullptr);
  // True when the item held a sign-in, false when it held nothing.
  static platform::Result<bool> authorizeFromKeychainForName(const std::string& keychainItemName,
                                                             LTKOAuth2Authentication& auth);
  static bool removeAuthFromKeychainForName(const std::string& keychainItemName);
  static bool saveParamsToKeychainForName(const std::string& keychainItemName, const LTKOAuth2Authentication& auth);
  // Replaces the item with the authorizer's persistence string; an
  // authorizer that cannot authorize removes it and fails with -1003.
  static platform::Status saveParamsToKeychainForName(const std::string& keychainItemName,
                                                      const platform::OptionalText& accessibility,
                                                      const LTKOAuth2Authentication& auth);
  static void revokeTokenForLumoAuthentication(const std::shared_ptr<LTKOAuth2Authentication>& auth);

  // --- The sign-in.
  const std::shared_ptr<LTKOAuth2SignIn>& signIn() const { return signIn_; }
  std::shared_ptr<LTKOAuth2Authentication> authentication() const;
  // Ends without calling the finished handler.
  void cancelSigningIn();

  // --- Properties.
  const platform::OptionalText& keychainItemName() const { return keychainItemName_; }
  void setKeychainItemName(platform::OptionalText name) { keychainItemName_ = std::move(name); }
  const platform::OptionalText& keychainItemAccessibility() const { return keychainItemAccessibility_; }
  void setKeychainItemAccessibility(platform::OptionalText a) { keychainItemAccessibility_ = std::move(a); }
  const platform::OptionalText& initialHTMLString() const { return initialHTMLString_; }
  void setInitialHTMLString(platform::OptionalText html) { initialHTMLString_ = std::move(html); }
  bool showsInitialActivityIndicator() const;
  void setShowsInitialActivityIndicator(bool shows) { showsInitialActivityIndicator_ = shows; }
  const std::optional<platform::Url>& browserCookiesURL() const { return browserCookiesURL_; }
  void setBrowserCookiesURL(std::optional<platform::Url> url) { browserCookiesURL_ = std::move(url); }
  platform::Duration networkLossTimeoutInterval() const;
  void setNetworkLossTimeoutInterval(platform::Duration interval);
  void setPopViewBlock(PopViewBlock block) { popViewBlock_ = std::move(block); }
  const platform::Value& userData() const { return userData_; }
  void setUserData(platform::Value value) { userData_ = std::move(value); }
  platform::Value property(const std::string& key) const;
  // Null removes the key.
  void setProperty(const std::string& key, platform::Value value);
  bool shouldUseKeychain() const { return keychainItemName_ && !keychainItemName_->empty(); }

  // --- Outlets (made by loadView).
  const std::shared_ptr<platform::WebView>& webView() const { return webView_; }
  const std::shared_ptr<platform::Button>& backButton() const { return backButton_; }
  const std::shared_ptr<platform::Button>& forwardButton() const { return forwardButton_; }
  const std::shared_ptr<platform::View>& navButtonsView() const { return navButtonsView_; }
  const std::shared_ptr<platform::BarButtonItem>& rightBarButtonItem() const { return rightBarButtonItem_; }
  const std::shared_ptr<platform::ActivityIndicator>& initialActivityIndicator() const {
    return initialActivityIndicator_;
  }

  // Closes the screen (pop, or the pop-view block).
  void popView();

  // --- View life.
  void loadView() override;
  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  void viewDidAppear(bool animated) override;
  void viewWillDisappear(bool animated) override;
  void viewDidLayoutSubviews() override;
  bool shouldAutorotateToInterfaceOrientation(platform::InterfaceOrientation orientation) const override;

  // --- Web view events.
  bool shouldStartLoadWithRequest(platform::WebView&, const platform::UrlRequest& request,
                                  platform::WebViewNavigationType) override;
  void webViewDidStartLoad(platform::WebView&) override;
  void webViewDidFinishLoad(platform::WebView&) override;
  void didFailLoadWithError(platform::WebView&, const platform::Error& error) override;

 private:
  enum class LoadNotice { None, Started, Stopped };

  void initWithAuthentication(std::shared_ptr<LTKOAuth2Authentication> auth, platform::Url authorizationURL,
                              platform::OptionalText keychainItemName, std::shared_ptr<void> delegate,
                              FinishedHandler finishedSelector, FinishedHandler completionHandler);
  std::shared_ptr<LTKOAuth2ViewControllerTouch> self();
  void signInDisplayRequest(const std::optional<platform::UrlRequest>& request);
  void signInFinished(const std::shared_ptr<LTKOAuth2Authentication>& auth,
                      const std::optional<platform::Error>& error);
  void setUpNavigation();
  void updateUI();
  void notifyStarted();
  void notifyStopped(const char* kind);
  void saveBrowserCookies();
  void clearSpecifiedBrowserCookies();
  void restoreBrowserCookies();
  bool isNavigationBarTranslucent() const;
  void moveWebViewFromUnderNavigationBar();
  // Whether the page shown may hand its title to the sign-in.
  bool pageMayReportTitle() const;
  void goBack();
  void goForward();

  std::shared_ptr<LTKOAuth2SignIn> signIn_;
  // Held from the start of the sign-in to its end: the screen leaves the
  // navigation stack at the code, while the exchange still runs.
  std::shared_ptr<LTKOAuth2ViewControllerTouch> selfUntilEnd_;
  std::optional<platform::UrlRequest> request_;
  std::shared_ptr<void> delegate_;
  FinishedHandler finishedSelector_;
  FinishedHandler completionHandler_;
  PopViewBlock popViewBlock_;
  platform::OptionalText keychainItemName_;
  platform::OptionalText keychainItemAccessibility_;
  platform::OptionalText initialHTMLString_;
  std::optional<bool> showsInitialActivityIndicator_;
  std::optional<platform::Url> browserCookiesURL_;
  platform::Value userData_;
  std::optional<platform::Dictionary> properties_;

  std::shared_ptr<platform::WebView> webView_;
  std::shared_ptr<platform::Button> backButton_;
  std::shared_ptr<platform::Button> forwardButton_;
  std::shared_ptr<platform::View> navButtonsView_;
  std::shared_ptr<platform::BarButtonItem> rightBarButtonItem_;
  std::shared_ptr<platform::ActivityIndicator> initialActivityIndicator_;

  std::optional<std::vector<platform::HttpCookie>> savedCookies_;
  std::optional<platform::HttpCookieStorage::AcceptPolicy> savedCookiePolicy_;
  std::vector<std::shared_ptr<platform::Timer>> timers_;
  LoadNotice lastNotice_ = LoadNotice::None;
  bool viewShownOnce_ = false;
  bool viewDidAppear_ = false;
  bool finishedCalled_ = false;
  bool finalRedirectDone_ = false;
  bool dismissedSelf_ = false;
  mutable bool insideRotationQuestion_ = false;
};

}  // namespace fv
