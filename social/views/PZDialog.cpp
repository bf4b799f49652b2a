/*
 * Shows a web page as a modal dialog over the application's normal window and reduces its
 * navigation to one delegate outcome. create puts the dialog in a shared_ptr, init builds the web
 * view, close button, spinner and backdrop, and configure stores the URL and options. show loads
 * the page and pops a visible dialog in, while an invisible one is shown from
 * webViewDidFinishLoad. The web view callbacks turn "pzconnect" redirects, off-https navigation
 * and load failures into success, cancel or error. Each outcome tells the delegate and then calls
 * dismiss, whose dismissed_ flag lets only the first close the dialog and silences later page
 * events.
 */
#include "social/views/PZDialog.h"

#include <cmath>
#include <limits>
#include <utility>

#include "platform/core/Strings.h"
#include "platform/device/Device.h"
#include "platform/net/UrlError.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/runtime/RunLoop.h"
#include "platform/ui/views/Application.h"
#include "platform/ui/base/MainThread.h"
#include "platform/ui/controls/Button.h"
#include "platform/ui/controls/Keyboard.h"
#include "platform/ui/drawing/Color.h"
#include "platform/ui/drawing/Font.h"
#include "platform/ui/drawing/GraphicsContext.h"
#include "platform/ui/views/ActivityIndicator.h"
#include "platform/ui/views/Window.h"
#include "social/base/PZError.h"
#include "social/base/PZSettings.h"
#include "social/base/PZUtility.h"
#include "social/views/PZFrictionlessRequestSettings.h"
#include "social/views/PZImages.h"

namespace fv {

namespace {

// Fill for the whole drawn rect, and stroke for the border around the web view.
const platform::Color kDialogBackdropColor = platform::Color::rgb(0.3, 0.3, 0.3, 0.8);
const platform::Color kDialogBorderColor = platform::Color::rgb(0.3, 0.3, 0.3, 1.0);
// Durations in seconds: 0.2 + 0.15 + 0.15 = 0.5 to pop in, 0.3 to fade out.
constexpr double kDialogPopInFirst = 0.2;
constexpr double kDialogPopInStep = 0.15;
constexpr double kDialogFadeOut = 0.3;
// Wait between an invisible dialog's page finishing and the dialog being shown.
constexpr double kDialogInvisibleShowDelay = 0.05;
// How long the interface takes to turn.
constexpr double kDialogRotationDuration = 0.4;
// On a tablet the dialog takes this share of the application frame in each dimension.
constexpr double kDialogTabletScale = 0.6;

bool dialogIsLandscape(platform::InterfaceOrientation orientation) { return platform::isLandscape(orientation); }

}  // namespace

bool PZIsDeviceIPad() { return platform::Device::current().userInterfaceIdiom() == platform::InterfaceIdiom::Pad; }

PZDialog::PZDialog() : platform::View(platform::Rect{}) {}

// Other owners may still hold the web view, so its delegate is cleared to stop calls into a
// destroyed dialog; a scheduled show is stopped too.
PZDialog::~PZDialog() {
  if (webView_) webView_->setDelegate({});
  if (pendingShow_) pendingShow_->invalidate();
}

std::shared_ptr<PZDialog> PZDialog::create(std::string serverURL, std::optional<platform::Dictionary> params,
                                           bool isViewInvisible,
                                           std::shared_ptr<PZFrictionlessRequestSettings> frictionlessSettings,
                                           std::weak_ptr<PZDialogDelegate> delegate) {
  // The constructor is protected, so make_shared cannot reach it. init must run only once the
  // shared_ptr owns the dialog, because it calls shared_from_this to make the dialog the web
  // view's delegate and the close button's target.
  std::shared_ptr<PZDialog> dialog(new PZDialog());
  dialog->init();
  dialog->configure(std::move(serverURL), std::move(params), isViewInvisible, std::move(frictionlessSettings));
  dialog->setDelegate(std::move(delegate));
  return dialog;
}

void PZDialog::init() {
  platform::checkMainThread("PZDialog::init");
  setBackgroundColor(platform::Color::clear());
  setAutoresizesSubviews(true);
  setAutoresizingMask(platform::kAutoresizingFlexibleWidth | platform::kAutoresizingFlexibleHeight);
  setContentMode(platform::ContentMode::Redraw);

  // A placeholder size; show sets the real frame from the dialog's.
  webView_ = std::make_shared<platform::WebView>(platform::Rect{0, 0, 480, 480});
  webView_->setAutoresizingMask(platform::kAutoresizingFlexibleWidth | platform::kAutoresizingFlexibleHeight);
  webView_->setDelegate(std::static_pointer_cast<PZDialog>(shared_from_this()));
  addSubview(webView_);

  closeButton_ = std::make_shared<platform::Button>(platform::ButtonType::Custom);
  closeButton_->setImage(PZDialogClosePNG::image());
  closeButton_->setTitleColor(platform::Color::rgb255(167, 184, 216));
  closeButton_->setTitleColor(platform::Color::white(), platform::kControlStateHighlighted);
  closeButton_->titleLabel()->setFont(platform::Font::boldSystemFont(12));
  // A tap calls cancel, which reports a cancel with no URL.
  closeButton_->addTarget(std::static_pointer_cast<PZDialog>(shared_from_this()), &PZDialog::cancel,
                          platform::kControlEventTouchUpInside);
  closeButton_->setAutoresizingMask(platform::kAutoresizingFlexibleRightMargin |
                                    platform::kAutoresizingFlexibleBottomMargin);
  addSubview(closeButton_);

  spinner_ = std::make_shared<platform::ActivityIndicator>(platform::ActivityIndicatorStyle::WhiteLarge);
  spinner_->setColor(platform::Color::gray());
  spinner_->setAutoresizingMask(platform::kAutoresizingFlexibleTopMargin | platform::kAutoresizingFlexibleBottomMargin |
                                platform::kAutoresizingFlexibleLeftMargin |
                                platform::kAutoresizingFlexibleRightMargin);
  addSubview(spinner_);

  backdropHeld_ = std::make_shared<platform::View>();
  // Follows the window as the interface turns, so that the dialog stays
  // inside it (and touchable) in every orientation.
  backdropHeld_->setAutoresizingMask(platform::kAutoresizingFlexibleWidth | platform::kAutoresizingFlexibleHeight);
  // backdrop_ is weak: once a window takes the backdrop and backdropHeld_ is reset,
  // modalBackgroundView returns it only while the window keeps it.
  backdrop_ = backdropHeld_;
}

void PZDialog::configure(std::string serverURL, std::optional<platform::Dictionary> params, bool isViewInvisible,
                         std::shared_ptr<PZFrictionlessRequestSettings> frictionlessSettings) {
  serverURL_ = std::move(serverURL);
  params_ = std::move(params);
  isViewInvisible_ = isViewInvisible;
  frictionlessSettings_ = std::move(frictionlessSettings);
}

std::shared_ptr<platform::View> PZDialog::modalBackgroundView() const { return backdrop_.lock(); }

// --- Showing

void PZDialog::show() {
  platform::checkMainThread("PZDialog::show");
  // Under restricted treatment nothing loads or shows; the delegate gets the restricted code in
  // kPZErrorDomain, and with no delegate the call does nothing.
  if (PZSettings::restrictedTreatment() == PZRestrictedTreatment::Yes) {
    if (auto target = delegate()) {
      target->dialogDidFailWithError(*this, platform::Error(kPZErrorDomain, kPZDialogRestrictedErrorCode));
    }
    return;
  }
  // The load starts before sizing; the frames set below are read from the frame
  // sizeToFitOrientation sets.
  load();
  sizeToFitOrientation(false);

  const platform::Rect frame = this->frame();
  closeButton_->sizeToFit();
  closeButton_->setFrame({2, 2, 29, 29});
  // The close button sits at (2,2), 29 points square. The web view is inset 11 points at left, top
  // and right and 10 at the bottom: a 320 by 460 dialog gives a 298 by 439 web view.
  webView_->setFrame({11, 11, frame.width() - 22, frame.height() - 21});

  // An invisible dialog skips the spinner and is shown later, from webViewDidFinishLoad.
  if (!isViewInvisible_) {
    spinner_->sizeToFit();
    spinner_->startAnimating();
    spinner_->setCenter(webView_->center());
    showWebView();
  }
}

void PZDialog::load() { loadURL(serverURL_, params_); }

void PZDialog::loadURL(const std::string& url, const std::optional<platform::Dictionary>& params) {
  loadingURL_ = generateURL(url, params);
  auto parsed = platform::Url::parse(*loadingURL_);
  if (!parsed) {
    // Nothing the web view could load: the same end as a page that fails.
    auto self = shared_from_this();
    // Posted, not called, so the failure reaches the delegate after show has returned; the weak
    // pointer lets a dialog released in the meantime drop the report.
    platform::RunLoop::main()->post([weak = std::weak_ptr<PZDialog>(std::static_pointer_cast<PZDialog>(self)),
                                     url = *loadingURL_] {
      if (auto dialog = weak.lock()) {
        dialog->didFailLoadWithError(*dialog->webView_, platform::makeUrlError(platform::UrlErrorCode::BadUrl, url));
      }
    });
    return;
  }
  webView_->loadRequest(platform::UrlRequest(*parsed));
}

std::string PZDialog::generateURL(const std::string& base, const std::optional<platform::Dictionary>& params) {
  if (!params) return base;
  return base + "?" + PZUtility::stringBySerializingQueryParameters(*params);
}

void PZDialog::showWebView() {
  auto& app = platform::Application::sharedApplication();
  std::shared_ptr<platform::Window> window = app.keyWindow();
  // The key window is used only at the normal level; otherwise the first normal-level window in
  // the application's list, and with none the dialog joins no window.
  if (!window || window->windowLevel() != platform::kWindowLevelNormal) {
    window.reset();
    for (const auto& candidate : app.windows()) {
      if (candidate->windowLevel() == platform::kWindowLevelNormal) {
        window = candidate;
        break;
      }
    }
  }
  auto backdrop = modalBackgroundView();
  // The backdrop is gone only after a window that held it let go; there is then nothing to show
  // in.
  if (!backdrop) return;
  backdrop->setFrame(window ? window->frame() : platform::Rect{});
  // The dialog goes into the backdrop and the backdrop into the window; dropping backdropHeld_
  // then leaves the window owning the backdrop and, through it, the dialog. With no window, the
  // backdrop stays held here and the dialog is in no view tree.
  if (window) {
    backdrop->addSubview(shared_from_this());
    window->addSubview(backdrop);
    backdropHeld_.reset();
  }

  // Pops in: from nothing past full size, back under it, then to rest.
  const platform::AffineTransform rest = transformForOrientation();
  // Starts at a thousandth of full size; the first step grows it to 1.1.
  setTransform(rest.scaled(0.001, 0.001));
  std::weak_ptr<PZDialog> weak = std::static_pointer_cast<PZDialog>(shared_from_this());
  // Each completion locks a weak pointer, so the chain stops if the dialog is freed mid-animation,
  // and each later step reads transformForOrientation afresh.
  platform::View::animate(
      platform::Duration(kDialogPopInFirst), [&] { setTransform(rest.scaled(1.1, 1.1)); },
      [weak](bool) {
        auto dialog = weak.lock();
        if (!dialog) return;
        platform::View::animate(
            platform::Duration(kDialogPopInStep),
            [&] { dialog->setTransform(dialog->transformForOrientation().scaled(0.9, 0.9)); },
            [weak](bool) {
              auto again = weak.lock();
              if (!again) return;
              platform::View::animate(platform::Duration(kDialogPopInStep),
                                      [&] { again->setTransform(again->transformForOrientation()); });
            });
      });

  // everShown_ lets dismiss fade out only a dialog that was put up; observers are registered only
  // here, so a never-shown dialog tracks neither rotation nor keyboard.
  everShown_ = true;
  dialogWillAppear();
  auto& center = platform::NotificationCenter::defaultCenter();
  // The Subscription members keep the observers until postDismissCleanup cancels them; the
  // callbacks hold the dialog weakly, so the notification center does not keep it alive.
  orientationObserver_ = center.observe(platform::kDeviceOrientationDidChangeNotification,
                                        [weak](const platform::Notification&) {
                                          if (auto dialog = weak.lock()) dialog->deviceOrientationDidChange();
                                        });
  keyboardShowObserver_ = center.observe(platform::kKeyboardWillShowNotification, [weak](const platform::Notification&) {
    if (auto dialog = weak.lock()) dialog->keyboardWillShow();
  });
  keyboardHideObserver_ = center.observe(platform::kKeyboardWillHideNotification, [weak](const platform::Notification&) {
    if (auto dialog = weak.lock()) dialog->keyboardWillHide();
  });
}

// --- Sizing and orientation

void PZDialog::sizeToFitOrientation(bool transform) {
  // The frame is set with the transform reset to identity, and the transform is restored
  // afterwards.
  if (transform) setTransform(platform::AffineTransform::identity());
  auto& app = platform::Application::sharedApplication();
  orientation_ = app.statusBarOrientation();
  // The application frame as the interface stands: windows here turn with
  // the interface, so a landscape window is wide and the status bar runs
  // along its top.
  const platform::Rect screen = platform::Screen::main().bounds();
  const bool landscape = dialogIsLandscape(orientation_);
  const double top = app.statusBarFrame().height();
  const double x = 0, y = top;
  // In landscape the screen's width and height swap, and the status bar's height comes off the
  // height. Portrait bounds of 320 by 480 with a 20-point bar give w 320 and h 460; on a phone
  // that is a 320 by 460 frame centred at (160, 250).
  const double w = landscape ? screen.height() : screen.width();
  const double h = (landscape ? screen.width() : screen.height()) - top;
  const double scale = PZIsDeviceIPad() ? kDialogTabletScale : 1.0;
  // Tablet example: 768 by 1024 portrait with a 20-point bar gives w 768 and h 1004, so the frame
  // is floor(460.8) by floor(602.4) = 460 by 602. It is centred from the unscaled w and h, at
  // (384, 522), so it sits mid-frame.
  setFrame({0, 0, std::floor(w * scale), std::floor(h * scale)});
  setCenter({x + std::ceil(w / 2), y + std::ceil(h / 2)});
  if (transform) setTransform(transformForOrientation());
}

platform::AffineTransform PZDialog::transformForOrientation() const {
  // The window already shows its views upright in every orientation; a
  // turn of the dialog's own would lay it on its side.
  return platform::AffineTransform::identity();
}

// The current orientation needs no turn. Of the others, only raw values 1 through 4 are taken, so
// anything outside that range, such as 0, is ignored.
bool PZDialog::shouldRotateToOrientation(platform::InterfaceOrientation orientation) const {
  if (orientation == orientation_) return false;
  const int value = static_cast<int>(orientation);
  return value >= 1 && value <= 4;
}

// The page body carries orientation "90" in landscape and no such attribute in portrait, for the
// page to lay itself out by.
void PZDialog::updateWebOrientation() {
  if (dialogIsLandscape(platform::Application::sharedApplication().statusBarOrientation())) {
    webView_->stringByEvaluatingJavaScript("document.body.setAttribute('orientation', 90);");
  } else {
    webView_->stringByEvaluatingJavaScript("document.body.removeAttribute('orientation');");
  }
}

// Posted to the run loop, so the status bar orientation is read after the interface has followed
// the device.
void PZDialog::deviceOrientationDidChange() {
  // The device turns first and the interface follows on the same turn of
  // the loop: read the interface's orientation once it has.
  platform::RunLoop::main()->post([weak = std::weak_ptr<PZDialog>(std::static_pointer_cast<PZDialog>(
                                       shared_from_this()))] {
    auto dialog = weak.lock();
    // A dialog dismissed before the post runs is left as it is.
    if (!dialog || dialog->dismissed_) return;
    const auto orientation = platform::Application::sharedApplication().statusBarOrientation();
    if (!dialog->shouldRotateToOrientation(orientation)) return;
    dialog->updateWebOrientation();
    // Resizing inside the animation block moves the frame and transform together over 0.4 s.
    platform::View::animate(platform::Duration(kDialogRotationDuration),
                            [&] { dialog->sizeToFitOrientation(true); });
  });
}

bool PZDialog::isPhoneLandscape() const {
  return !PZIsDeviceIPad() && dialogIsLandscape(platform::Application::sharedApplication().statusBarOrientation());
}

void PZDialog::keyboardWillShow() {
  showingKeyboard_ = true;
  // On a phone in landscape the web view grows 10 points on every side while the keyboard is up
  // and shrinks by the same on hide, so the two calls must pair up.
  if (isPhoneLandscape()) webView_->setFrame(webView_->frame().insetBy(-10, -10));
}

void PZDialog::keyboardWillHide() {
  showingKeyboard_ = false;
  if (isPhoneLandscape()) webView_->setFrame(webView_->frame().insetBy(10, 10));
}

// --- Drawing

void PZDialog::draw(platform::GraphicsContext& context, const platform::Rect& rect) {
  // Saved and restored, so the colours and line width set here don't carry over to later drawing.
  context.save();
  context.setFillColor(kDialogBackdropColor);
  context.fillRect(rect);
  // The border starts 10 points in from the drawn rect and one point lower, and is as tall as the
  // web view plus one: for a rect at (0,0) it starts at (10, 11).
  const platform::Rect border{std::ceil(rect.minX() + 10), std::ceil(rect.minY() + 10) + 1, rect.width() - 20,
                              webView_->frame().height() + 1};
  // Four one-point lines on the pixel grid: top, bottom, right, left.
  const double left = border.minX() - 0.5, top = border.minY() - 0.5;
  // Half a point in puts each one-point line's centre between pixels: x 10 becomes 9.5, so the
  // stroke fills just the column from 9 to 10.
  const double right = border.maxX() - 0.5, bottom = border.maxY() - 0.5;
  context.setStrokeColor(kDialogBorderColor);
  context.setLineWidth(1);
  const std::pair<platform::Point, platform::Point> lines[] = {
      {{left, top}, {right, top}},
      {{left, bottom}, {right, bottom}},
      {{right, top}, {right, bottom}},
      {{left, top}, {left, bottom}},
  };
  for (const auto& [from, to] : lines) {
    context.beginPath();
    context.moveTo(from);
    context.lineTo(to);
    context.strokePath();
  }
  context.restore();
}

// --- Navigation

bool PZDialog::shouldStartLoadWithRequest(platform::WebView&, const platform::UrlRequest& request,
                                          platform::WebViewNavigationType type) {
  // After any outcome, every navigation is refused.
  if (dismissed_) return false;
  const platform::Url& url = request.url();
  // The scheme is compared in lower case, so "PZCONNECT:" and "pzconnect:" match alike.
  const std::string scheme = platform::toLowerAscii(url.scheme());
  if (scheme == "pzconnect") {
    const std::string text = url.absoluteString();
    const std::string specifier = text.substr(text.find(':') + 1);
    if (platform::startsWith(specifier, "//cancel")) {
      const auto code = getStringFromUrl(text, "error_code=");
      const auto message = getStringFromUrl(text, "error_msg=");
      // A cancel carrying error_code becomes an error in kPZDialogErrorDomain with that number,
      // plus error_msg in the info when present; a cancel without one is a plain cancel.
      if (code) {
        platform::Dictionary info;
        if (message) info.set("error_msg", *message);
        dismissWithError(platform::Error(kPZDialogErrorDomain, integerValue(*code), std::move(info)), true);
      } else {
        dialogDidCancel(url);
      }
    } else {
      // Every other pzconnect URL is a success. With frictionless requests enabled, a
      // frictionless_recipients parameter holding a JSON array updates the recipient cache before
      // the delegate hears of the success.
      if (frictionlessSettings_ && frictionlessSettings_->enabled()) {
        if (auto recipients = getStringFromUrl(text, "frictionless_recipients=")) {
          auto decoded = PZUtility::simpleJSONDecode(*recipients);
          if (decoded && decoded->isArray()) frictionlessSettings_->updateRecipientCacheWithRecipients(*decoded);
        }
      }
      dialogDidSucceed(url);
    }
    // A pzconnect URL is never loaded, whatever the outcome.
    return false;
  }

  // A tapped link counts as leaving the dialog unless it is the very URL the dialog is loading.
  if (type == platform::WebViewNavigationType::LinkClicked && !(loadingURL_ && url.absoluteString() == *loadingURL_)) {
    // A link the user tapped leads out of the dialog: only web pages are
    // handed on, and only when the delegate agrees.
    auto target = delegate();
    // With no delegate the link opens; only http and https are ever opened, and the dialog stays
    // on its page either way.
    const bool wanted = !target || target->dialogShouldOpenURLInExternalBrowser(*this, url);
    if (wanted && (scheme == "http" || scheme == "https")) {
      platform::Application::sharedApplication().openURL(url.absoluteString());
    }
    return false;
  }
  // Any other navigation to a scheme but https ends the dialog with a secure-connection error.
  if (scheme != "https") {
    // A page moving the dialog off the secure host ends it.
    dismissWithError(platform::makeUrlError(platform::UrlErrorCode::SecureConnectionFailed, url.absoluteString(),
                                            "dialog pages load over https only"),
                     true);
    return false;
  }
  return true;
}

void PZDialog::webViewDidFinishLoad(platform::WebView&) {
  if (dismissed_) return;
  if (isViewInvisible_) {
    // pendingShow_ stops later finished loads from scheduling a second show; the timer clears it
    // before showing, and a dialog dismissed meanwhile is not shown.
    if (!pendingShow_) {
      std::weak_ptr<PZDialog> weak = std::static_pointer_cast<PZDialog>(shared_from_this());
      pendingShow_ = platform::RunLoop::main()->schedule(platform::Duration(kDialogInvisibleShowDelay), [weak] {
        if (auto dialog = weak.lock()) {
          dialog->pendingShow_.reset();
          if (!dialog->dismissed_) dialog->showWebView();
        }
      });
    }
  } else {
    // A visible dialog's spinner runs from show until the first finished load.
    spinner_->stopAnimating();
    spinner_->setHidden(true);
  }
  // The attribute lives in the page, so it is set again after each load.
  updateWebOrientation();
}

// Both the domain and the code must match; any other failure ends the dialog.
bool PZDialog::isIgnoredLoadError(const platform::Error& error) {
  return (error.domain() == platform::kUrlErrorDomain && error.code() == platform::UrlErrorCode::Cancelled) ||
         (error.domain() == platform::kWebKitErrorDomain && error.code() == platform::kWebKitErrorFrameLoadInterrupted);
}

void PZDialog::didFailLoadWithError(platform::WebView&, const platform::Error& error) {
  if (dismissed_ || isIgnoredLoadError(error)) return;
  dismissWithError(error, true);
}

// --- Outcomes

void PZDialog::dialogDidSucceed(const platform::Url& url) {
  // Holds the dialog across the delegate calls, which may release its last other owner. The
  // delegate gets dialogCompleteWithUrl first, then dialogDidComplete from dismissWithSuccess.
  auto self = shared_from_this();
  if (auto target = delegate()) target->dialogCompleteWithUrl(url);
  dismissWithSuccess(true, true);
}

void PZDialog::dialogDidCancel(const std::optional<platform::Url>& url) {
  auto self = shared_from_this();
  if (auto target = delegate()) target->dialogDidNotCompleteWithUrl(url);
  dismissWithSuccess(false, true);
}

// Tells the delegate completed or not, then closes; dismissWithError follows the same order with
// the error instead.
void PZDialog::dismissWithSuccess(bool success, bool animated) {
  auto self = shared_from_this();
  if (auto target = delegate()) {
    if (success) {
      target->dialogDidComplete(*this);
    } else {
      target->dialogDidNotComplete(*this);
    }
  }
  dismiss(animated);
}

void PZDialog::dismissWithError(const platform::Error& error, bool animated) {
  auto self = shared_from_this();
  if (auto target = delegate()) target->dialogDidFailWithError(*this, error);
  dismiss(animated);
}

void PZDialog::dismiss(bool animated) {
  // A second call returns at once, though the delegate calls that dismissWithSuccess or
  // dismissWithError make before it still happen.
  if (dismissed_) return;
  dismissed_ = true;
  dialogWillDisappear();
  // Clearing loadingURL_ makes loadingURL() report none after dismissal.
  loadingURL_.reset();
  // Only a dialog that was shown fades out. The completion holds the dialog strongly, so cleanup
  // runs even when every other owner has let go.
  if (animated && everShown_) {
    auto self = std::static_pointer_cast<PZDialog>(shared_from_this());
    platform::View::animate(platform::Duration(kDialogFadeOut), [&] { setAlpha(0); },
                            [self](bool) { self->postDismissCleanup(); });
  } else {
    postDismissCleanup();
  }
}

void PZDialog::postDismissCleanup() {
  // The observers stop first, so no rotation or keyboard handler runs on a closing dialog.
  orientationObserver_.cancel();
  keyboardShowObserver_.cancel();
  keyboardHideObserver_.cancel();
  // Removing the dialog from the backdrop can drop the owner that keeps it alive; `self` keeps it
  // until the function returns.
  auto self = shared_from_this();
  removeFromSuperview();
  // Taking the backdrop off the window releases it, and with it the window's hold on the dialog.
  if (auto backdrop = modalBackgroundView()) backdrop->removeFromSuperview();
  if (pendingShow_) {
    pendingShow_->invalidate();
    pendingShow_.reset();
  }
}

// --- URL parameters

std::optional<std::string> PZDialog::getStringFromUrl(std::string_view url, std::string_view needle) {
  // Only the first occurrence of the needle is checked.
  const auto start = url.find(needle);
  if (start == std::string_view::npos) return std::nullopt;
  // The needle must open a parameter, at the start of the text or right after "?", "&" or "#":
  // "code=" found inside "error_code=5" gives none.
  if (start > 0) {
    const char before = url[start - 1];
    if (before != '?' && before != '&' && before != '#') return std::nullopt;
  }
  const auto valueStart = start + needle.size();
  // The value runs to the next "&" or to the end: for "error_msg=" in "?error_msg=a%20b&x=1" the
  // raw value is "a%20b", which is then unescaped.
  const auto end = url.find('&', valueStart);
  const auto value = url.substr(valueStart, end == std::string_view::npos ? std::string_view::npos : end - valueStart);
  return platform::percentUnescape(value, platform::Unescaped::Text);
}

long long PZDialog::integerValue(std::string_view text) {
  // Leading spaces, tabs and newlines are skipped, then one optional sign is read.
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  constexpr long long kLimit = std::numeric_limits<long long>::max();
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    // Checks, before multiplying, whether value * 10 + digit would pass the maximum, and saturates
    // if so. "-9223372036854775808" saturates to the minimum at its last digit, the value negation
    // would have given.
    if (value > (kLimit - digit) / 10) return negative ? std::numeric_limits<long long>::min() : kLimit;
    value = value * 10 + digit;
  }
  // Digits stop at the first non-digit: "12abc" gives 12, while "abc" and "" give 0.
  return negative ? -value : value;
}

bool PZDialog::testBoolUrlParam(const std::string& value) {
  // Read as the platform reads a boolean from text: leading blanks and an
  // optional sign aside, "Y", "y", "T", "t" or a non-zero digit.
  std::size_t i = 0;
  while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
  // One sign is skipped, then leading zeros, so "007" is true and "0", "000", "-0" and "" are
  // false; "yes" and "true" are true by their first letter, and "no" is false.
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) ++i;
  while (i < value.size() && value[i] == '0') ++i;
  if (i >= value.size()) return false;
  const char c = value[i];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

}  // namespace fv
