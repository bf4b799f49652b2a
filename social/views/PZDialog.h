#pragma once
// PZDialog floats one of the social network's mobile web dialogs (a post to
// the feed, app requests, the login page) over the application's window in
// a web view, and turns the page's final "pzconnect:" redirect into one
// outcome for its delegate: success with the redirect URL, a cancel, or an
// error. PZLoginDialog (PZLoginDialog.h) is its login form.
//
// Easy to get wrong:
// - Main thread only. The view tree keeps a shown dialog alive, so its
//   owner may let go after show(); an invisible dialog (a frictionless
//   request that may never need showing) is kept by whoever made it until
//   its page has loaded and shown it. Every outcome keeps the dialog alive
//   across the delegate call, so a delegate may drop it there.
// - Only https pages load in the dialog. A page that moves the dialog
//   elsewhere (plain http, another scheme) ends it with a load error, so
//   no page outside the secure host can hand the dialog a "success".
//   A link the user taps to another page opens outside the application
//   when it is http or https and the delegate agrees; other schemes
//   (telephone numbers, other applications, files) are not opened.
// - After the first outcome the dialog listens to its page no more.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Error.h"
#include "platform/core/Geometry.h"
#include "platform/core/Url.h"
#include "platform/core/Value.h"
#include "platform/runtime/Subscription.h"
#include "platform/ui/views/Screen.h"
#include "platform/ui/views/View.h"
#include "platform/ui/views/WebView.h"

namespace platform {
class ActivityIndicator;
class Button;
class Timer;
}  // namespace platform

namespace fv {

class PZDialog;
class PZFrictionlessRequestSettings;

// The domain of errors a dialog's cancel redirect carries in "error_code".
inline constexpr const char* kPZDialogErrorDomain = "plazaErrDomain";
// The code of the error a dialog reports when it may not show (restricted
// treatment).
inline constexpr long kPZDialogRestrictedErrorCode = 15;

// What a dialog tells its delegate (held weakly); every message optional.
class PZDialogDelegate {
 public:
  virtual ~PZDialogDelegate() = default;
  // After the outcome below, as the dialog closes: completed or not.
  virtual void dialogDidComplete(PZDialog&) {}
  virtual void dialogDidNotComplete(PZDialog&) {}
  // The success redirect, before the dialog closes.
  virtual void dialogCompleteWithUrl(const platform::Url&) {}
  // A cancel: the cancel redirect, or nothing for the close button.
  virtual void dialogDidNotCompleteWithUrl(const std::optional<platform::Url>&) {}
  virtual void dialogDidFailWithError(PZDialog&, const platform::Error&) {}
  // Whether a link the user tapped to another page opens outside.
  virtual bool dialogShouldOpenURLInExternalBrowser(PZDialog&, const platform::Url&) { return true; }
};

// Whether the device is a tablet.
bool PZIsDeviceIPad();

class PZDialog : public platform::View, public platform::WebViewDelegate {
 public:
  // The dialog at `serverURL` (the dialog base URL and the dialog's name)
  // with the query `params` (none: the URL alone). An invisible dialog
  // loads first and shows once its page has loaded; `frictionlessSettings`
  // takes the recipients of a successful requests dialog.
  static std::shared_ptr<PZDialog> create(std::string serverURL, std::optional<platform::Dictionary> params,
                                          bool isViewInvisible,
                                          std::shared_ptr<PZFrictionlessRequestSettings> frictionlessSettings,
                                          std::weak_ptr<PZDialogDelegate> delegate);
  ~PZDialog() override;

  std::shared_ptr<PZDialogDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<PZDialogDelegate> delegate) { delegate_ = std::move(delegate); }
  const std::optional<platform::Dictionary>& params() const { return params_; }
  void setParams(std::optional<platform::Dictionary> params) { params_ = std::move(params); }
  const std::string& serverURL() const { return serverURL_; }
  // The URL last loaded; none after the dialog was dismissed.
  const std::optional<std::string>& loadingURL() const { return loadingURL_; }
  bool isViewInvisible() const { return isViewInvisible_; }

  // Loads the page and, unless invisible, shows the dialog; under
  // restricted treatment only fails with kPZDialogRestrictedErrorCode.
  virtual void show();
  void load();
  void loadURL(const std::string& url, const std::optional<platform::Dictionary>& params);
  // `base` alone for no params, else "base?k=v&..." with the values escaped.
  static std::string generateURL(const std::string& base, const std::optional<platform::Dictionary>& params);

  // The outcomes.
  void dismissWithSuccess(bool success, bool animated);
  void dismissWithError(const platform::Error& error, bool animated);
  virtual void dialogDidSucceed(const platform::Url& url);
  virtual void dialogDidCancel(const std::optional<platform::Url>& url);
  // The close button.
  void cancel() { dialogDidCancel(std::nullopt); }

  // The value after `needle` ("access_token=") in `url`, unescaped; none
  // when absent or when the needle does not start a parameter.
  static std::optional<std::string> getStringFromUrl(std::string_view url, std::string_view needle);
  // The parameter's value read as a boolean.
  static bool testBoolUrlParam(const std::string& value);
  // The whole number that `text` starts with (blanks and a sign allowed),
  // saturating; 0 when it starts with none.
  static long long integerValue(std::string_view text);

  // The page's events.
  bool shouldStartLoadWithRequest(platform::WebView&, const platform::UrlRequest& request,
                                  platform::WebViewNavigationType type) override;
  void webViewDidFinishLoad(platform::WebView&) override;
  void didFailLoadWithError(platform::WebView&, const platform::Error& error) override;

  void draw(platform::GraphicsContext& context, const platform::Rect& rect) override;

  // --- Parts, for the driver and tests.
  const std::shared_ptr<platform::WebView>& webView() const { return webView_; }
  const std::shared_ptr<platform::Button>& closeButton() const { return closeButton_; }
  const std::shared_ptr<platform::ActivityIndicator>& spinner() const { return spinner_; }
  // The full-window backdrop that holds the dialog while it is up.
  std::shared_ptr<platform::View> modalBackgroundView() const;
  bool isShowingKeyboard() const { return showingKeyboard_; }
  platform::InterfaceOrientation orientation() const { return orientation_; }

 protected:
  PZDialog();
  // Builds the parts; called once, right after construction.
  virtual void init();
  void configure(std::string serverURL, std::optional<platform::Dictionary> params, bool isViewInvisible,
                 std::shared_ptr<PZFrictionlessRequestSettings> frictionlessSettings);
  // Hooks around showing and closing, for subclasses.
  virtual void dialogWillAppear() {}
  virtual void dialogWillDisappear() {}
  // Whether a failed load is one the dialog ignores (a load cancelled or
  // replaced, a redirect it refused).
  static bool isIgnoredLoadError(const platform::Error& error);
  // Whether an outcome has ended the dialog.
  bool isDismissed() const { return dismissed_; }

 private:
  void showWebView();
  void sizeToFitOrientation(bool transform);
  platform::AffineTransform transformForOrientation() const;
  bool shouldRotateToOrientation(platform::InterfaceOrientation orientation) const;
  void updateWebOrientation();
  void deviceOrientationDidChange();
  void keyboardWillShow();
  void keyboardWillHide();
  void dismiss(bool animated);
  void postDismissCleanup();
  bool isPhoneLandscape() const;

  std::weak_ptr<PZDialogDelegate> delegate_;
  std::optional<platform::Dictionary> params_;
  std::string serverURL_;
  std::optional<std::string> loadingURL_;
  std::shared_ptr<platform::WebView> webView_;
  std::shared_ptr<platform::ActivityIndicator> spinner_;
  std::shared_ptr<platform::Button> closeButton_;
  platform::InterfaceOrientation orientation_ = platform::InterfaceOrientation::Portrait;
  bool showingKeyboard_ = false;
  bool isViewInvisible_ = false;
  std::shared_ptr<PZFrictionlessRequestSettings> frictionlessSettings_;
  // The backdrop is held here until a window takes it; from then on the
  // window owns it (and through it the dialog), so that neither owns the
  // other for good.
  std::shared_ptr<platform::View> backdropHeld_;
  std::weak_ptr<platform::View> backdrop_;
  bool everShown_ = false;
  bool dismissed_ = false;
  std::shared_ptr<platform::Timer> pendingShow_;
  platform::Subscription orientationObserver_;
  platform::Subscription keyboardShowObserver_;
  platform::Subscription keyboardHideObserver_;
};

}  // namespace fv
