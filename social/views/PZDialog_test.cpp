/*
 * Drives PZDialog and PZLoginDialog through a UI driver and a scripted graph service. Each dialog
 * is built against the dialog base URL, then shown into the key window, and its page is loaded,
 * tapped or rotated. Recording delegates turn every callback into one line of text, so a whole
 * sequence can be compared at once. Some cases call the dialog's web-view hooks directly, without
 * showing anything, to pin down how one redirect or load error is classified. Timed checks depend
 * on driver->advance running the pop-in and fade animations, so a check before or after a given
 * duration sees a different stage.
 */
#include "social/views/PZDialog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/device/Device.h"
#include "platform/net/UrlError.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/ui/views/Application.h"
#include "platform/ui/UiTestSupport.h"
#include "platform/ui/controls/Button.h"
#include "platform/ui/controls/Keyboard.h"
#include "platform/ui/driver/UiDriver.h"
#include "platform/ui/navigation/ViewController.h"
#include "platform/ui/views/ActivityIndicator.h"
#include "platform/ui/views/WebView.h"
#include "platform/ui/views/Window.h"
#include "social/base/PZError.h"
#include "social/base/PZSettings.h"
#include "social/base/PZUtility.h"
#include "social/SocialTestSupport.h"
#include "social/session/PZSession.h"
#include "social/views/PZFrictionlessRequestSettings.h"
#include "social/views/PZLoginDialog.h"
#include "social/views/ViewsTestSupport.h"

namespace {

using fv::PZDialog;
using platform::Dictionary;
using platform::Value;

// Writes down what a dialog tells it, one line each.
class RecordingWebDialogDelegate : public fv::PZDialogDelegate {
 public:
  void dialogDidComplete(PZDialog&) override { events.push_back("complete"); }
  void dialogDidNotComplete(PZDialog&) override { events.push_back("not complete"); }
  void dialogCompleteWithUrl(const platform::Url& url) override { events.push_back("url " + url.absoluteString()); }
  void dialogDidNotCompleteWithUrl(const std::optional<platform::Url>& url) override {
    // An absent URL is written as "nil", which is what the close button produces, so "cancel nil"
    // tells it apart from a cancel redirect.
    events.push_back("cancel " + (url ? url->absoluteString() : std::string("nil")));
  }
  void dialogDidFailWithError(PZDialog&, const platform::Error& error) override {
    // The line is "error <domain> <code>", with error_msg added only when the user info carries it
    // as a string. For example, a cancel redirect with error_code=190&error_msg=Bad%20token gives
    // "error plazaErrDomain 190 Bad token".
    std::string line = "error " + error.domain() + " " + std::to_string(error.code());
    if (error.userInfo().get("error_msg").isString()) line += " " + error.userInfo().get("error_msg").asString();
    events.push_back(line);
  }
  bool dialogShouldOpenURLInExternalBrowser(PZDialog&, const platform::Url& url) override {
    // Every link that would leave the dialog adds an "ask" line, whether or not it is then opened,
    // so the number of lines equals the number of such taps.
    events.push_back("ask " + url.absoluteString());
    return opensOutside;
  }
  std::vector<std::string> events;
  // True by default, so web links open in the application unless a case sets this to false.
  bool opensOutside = true;
};

// What a login dialog tells its login delegate.
class RecordingLoginDialogDelegate : public fv::PZLoginDialogDelegate {
 public:
  void pzDialogLogin(const std::string& accessToken, std::optional<platform::Date> expirationDate,
                     const Dictionary& params) override {
    // Only the last login is kept, so after several cases these fields hold whatever the most
    // recent successful redirect carried.
    token = accessToken;
    expiry = expirationDate;
    loginParams = params;
    events.push_back("login " + accessToken);
  }
  // Distinguishes a user cancel from a load failure; the login tests check which of the two words
  // appears.
  void pzDialogNotLogin(bool cancelled) override { events.push_back(cancelled ? "cancelled" : "failed"); }
  std::vector<std::string> events;
  std::string token;
  std::optional<platform::Date> expiry;
  Dictionary loginParams;
};

// Dialogs of the graph service stand-in's mobile-web host.
class PZDialogTest : public fvtest::WebDialogClientTest {
 protected:
  // Held by shared pointer because the same recorder is handed to every dialog the fixture
  // creates, and cases clear its events between runs.
  std::shared_ptr<RecordingWebDialogDelegate> delegate = std::make_shared<RecordingWebDialogDelegate>();

  static Dictionary dialogParams(Dictionary extra = {}) {
    // Every dialog gets these three parameters. Keys in extra are set afterwards, so they are
    // added or overwrite these, as access_token is added in the feed and apprequests cases.
    Dictionary params{{"display", "touch"}, {"redirect_uri", "pzconnect://success"}, {"app_id", "123"}};
    for (const auto& [key, value] : extra) params.set(key, value);
    return params;
  }
  std::shared_ptr<PZDialog> dialog(const std::string& name = "feed", Dictionary params = dialogParams(),
                                   bool invisible = false,
                                   std::shared_ptr<fv::PZFrictionlessRequestSettings> settings = nullptr) {
    // The name is appended to the dialog base URL, so "feed" loads <base>feed. By default the
    // dialog is visible and has no frictionless settings.
    return PZDialog::create(fv::PZUtility::dialogBaseURL() + name, std::move(params), invisible, std::move(settings),
                            delegate);
  }
  // Waits until the delegate heard something.
  bool heard(std::size_t count = 1) {
    // Returns false if the main loop gives up first. count lets a case wait for a pair, such as a
    // url line followed by "complete".
    return fvtest::runMainLoopUntil([&] { return delegate->events.size() >= count; });
  }
  bool isUp(const PZDialog& d) const {
    // The dialog counts as up only when its backdrop exists, is a direct child of the key window,
    // and is the dialog's own parent. Once the dialog is dismissed, the backdrop is released and
    // this returns false.
    auto backdrop = d.modalBackgroundView();
    return backdrop && backdrop->superview() && backdrop->superview() == driver->keyWindow() &&
           d.superview() == backdrop;
  }
};

TEST_F(PZDialogTest, ASentPostReportsItsRedirectThenFadesOutOfTheKeyWindow) {
  // The token is issued for app "123", the same app_id that dialogParams sends.
  const std::string token = graph.issueToken(kGraphUserId, "123", {});
  auto shown = dialog("feed", dialogParams({{"access_token", token}}));
  shown->show();
  // The backdrop is in the key window from the start of the pop-in.
  EXPECT_TRUE(isUp(*shown));
  // The spinner runs from show until the page has loaded, then stops.
  EXPECT_TRUE(shown->spinner()->isAnimating());
  EXPECT_EQ(shown->modalBackgroundView()->frame(), driver->keyWindow()->frame());
  ASSERT_TRUE(pageLoaded(*shown));
  EXPECT_FALSE(shown->spinner()->isAnimating());
  // Half a second lets the pop-in finish before the snapshot is taken.
  ASSERT_TRUE(fvtest::succeeded(driver->advance(platform::Duration(0.5))));
  EXPECT_TRUE(fvtest::succeeded(driver->savePng(fvtest::uiSamplePath("pz_dialog_feed.png").string())));

  // Exactly one dialog request reached the service, and the redirect_uri reached it unchanged.
  const auto requests = graph.dialogRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].dialog, "feed");
  EXPECT_EQ(requests[0].params.at("redirect_uri"), "pzconnect://success");

  ASSERT_TRUE(fvtest::succeeded(driver->tapLink(*shown->webView(), fvtest::GraphService::kDialogSendLink)));
  // Tapping send delivers both callbacks within the tap: first the success redirect with its post
  // id, then "complete".
  ASSERT_EQ(delegate->events.size(), 2u);
  EXPECT_TRUE(delegate->events[0].starts_with("url pzconnect://success?post_id=1001_")) << delegate->events[0];
  EXPECT_EQ(delegate->events[1], "complete");
  // Still fading, then gone.
  EXPECT_TRUE(isUp(*shown));
  // The loading URL is cleared at completion, while the backdrop stays up until the 0.3 s fade has
  // run.
  EXPECT_FALSE(shown->loadingURL());
  ASSERT_TRUE(fvtest::succeeded(driver->advance(platform::Duration(0.3))));
  EXPECT_FALSE(shown->modalBackgroundView());
  EXPECT_FALSE(shown->superview());
}

TEST_F(PZDialogTest, RedirectsOfThePageEndTheDialogAsTheyAsk) {
  using Kind = fvtest::GraphService::DialogOutcome::Kind;
  struct Case {
    Kind kind;
    std::vector<std::string> events;
  };
  // A scripted Error outcome yields a single error line with no "not complete". A cancel yields
  // the cancel URL followed by "not complete".
  const Case cases[] = {
      {Kind::Cancel, {"cancel pzconnect://cancel", "not complete"}},
      {Kind::Error, {"error plazaErrDomain 4201 User canceled the Dialog flow"}},
      // The page moves the dialog off https: it ends there.
      {Kind::MoveToHttp, {"error NSURLErrorDomain -1200"}},
  };
  for (const auto& c : cases) {
    delegate->events.clear();
    fvtest::GraphService::DialogOutcome outcome;
    outcome.kind = c.kind;
    graph.scriptDialogOutcome(outcome);
    auto shown = dialog();
    shown->show();
    ASSERT_TRUE(heard()) << static_cast<int>(c.kind);
    // The 0.3 s advance lets the dismissal finish, so the superview check below sees the dialog
    // detached.
    ASSERT_TRUE(fvtest::succeeded(driver->advance(platform::Duration(0.3))));
    EXPECT_EQ(delegate->events, c.events) << static_cast<int>(c.kind);
    EXPECT_FALSE(shown->superview());
  }
}

TEST_F(PZDialogTest, PzconnectRedirectsAreReadByTheirResourceSpecifier) {
  struct Case {
    const char* url;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"pzconnect://cancel", {"cancel pzconnect://cancel", "not complete"}},
      // Shorter than "//cancel": not a cancel.
      {"pzconnect://canc", {"url pzconnect://canc", "complete"}},
      {"pzconnect://cancel?error_code=190&error_msg=Bad%20token", {"error plazaErrDomain 190 Bad token"}},
      {"pzconnect://success?request=5", {"url pzconnect://success?request=5", "complete"}},
  };
  for (const auto& c : cases) {
    delegate->events.clear();
    auto d = dialog();
    // The hook is called directly, without showing the dialog. In every case it refuses the load,
    // so pzconnect URLs never reach the web view and are only read.
    const bool loads = d->shouldStartLoadWithRequest(*d->webView(), platform::UrlRequest(*platform::Url::parse(c.url)),
                                                     platform::WebViewNavigationType::Other);
    EXPECT_FALSE(loads) << c.url;
    EXPECT_EQ(delegate->events, c.events) << c.url;
  }
}

TEST_F(PZDialogTest, UrlParametersAndTheDialogUrl) {
  struct Case {
    const char* url;
    const char* needle;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"pzconnect://success#access_token=abc&expires_in=0", "access_token=", "abc"},
      {"pzconnect://success?access_token=a%20b", "access_token=", "a b"},
      {"pzconnect://success?x=1&expires_in=60", "expires_in=", "60"},
      // After a letter the needle does not start a parameter.
      {"pzconnect://success?xaccess_token=abc", "access_token=", std::nullopt},
      {"pzconnect://success?x=1", "access_token=", std::nullopt},
      {"access_token=first", "access_token=", "first"},
  };
  for (const auto& c : cases) EXPECT_EQ(PZDialog::getStringFromUrl(c.url, c.needle), c.value) << c.url;

  // With no parameters the base URL comes back unchanged. Parameters are appended in dictionary
  // order and percent-encoded, so a space becomes %20 and "&" becomes %26.
  EXPECT_EQ(PZDialog::generateURL("https://m.plaza.test/dialog/feed", std::nullopt), "https://m.plaza.test/dialog/feed");
  EXPECT_EQ(PZDialog::generateURL("https://m.plaza.test/dialog/feed", Dictionary{{"a", "x y&z"}, {"b", "1"}}),
            "https://m.plaza.test/dialog/feed?a=x%20y%26z&b=1");
  // Only "1" and "true" read as true; "0" and "no" read as false.
  EXPECT_TRUE(PZDialog::testBoolUrlParam("1"));
  EXPECT_TRUE(PZDialog::testBoolUrlParam("true"));
  EXPECT_FALSE(PZDialog::testBoolUrlParam("0"));
  EXPECT_FALSE(PZDialog::testBoolUrlParam("no"));
}

TEST_F(PZDialogTest, TappedLinksLeaveTheDialogOnlyAsWebPagesItsDelegateAllows) {
  auto shown = dialog();
  shown->show();
  ASSERT_TRUE(pageLoaded(*shown));
  ASSERT_TRUE(fvtest::succeeded(driver->advance(platform::Duration(0.5))));
  // The shared application records every URL it was asked to open, so repeated taps can be
  // counted.
  auto& application = platform::Application::sharedApplication();
  const std::string help = "https://www." + graph.domain() + "/help/dialogs";

  ASSERT_TRUE(fvtest::succeeded(driver->tapLink(*shown->webView(), fvtest::GraphService::kDialogHelpLink)));
  EXPECT_EQ(application.openedURLs(), (std::vector<std::string>{help}));
  // A telephone number is no web page: asked about, never opened.
  ASSERT_TRUE(fvtest::succeeded(driver->tapLink(*shown->webView(), fvtest::GraphService::kDialogPhoneLink)));
  EXPECT_EQ(application.openedURLs(), (std::vector<std::string>{help}));
  // A delegate that says no keeps even a web page in.
  delegate->opensOutside = false;
  // With opensOutside false the delegate refuses, and the list of opened URLs stays at the single
  // help page.
  ASSERT_TRUE(fvtest::succeeded(driver->tapLink(*shown->webView(), fvtest::GraphService::kDialogHelpLink)));
  EXPECT_EQ(application.openedURLs(), (std::vector<std::string>{help}));

  // Each of the three taps asked the delegate exactly once, in tap order.
  EXPECT_EQ(delegate->events, (std::vector<std::string>{"ask " + help, "ask tel:+15550100", "ask " + help}));
  // The dialog stays on its page.
  EXPECT_TRUE(isUp(*shown));
  // After all the taps, the dialog is still showing its original page.
  EXPECT_EQ(shown->webView()->title(), "Post to Wall");
}

TEST_F(PZDialogTest, UnderRestrictedTreatmentNothingIsShownOrLoaded) {
  // With restricted treatment on, show reports the error at once: the check comes right after
  // show, with no main-loop run in between.
  fv::PZSettings::setRestrictedTreatment(fv::PZRestrictedTreatment::Yes);
  auto d = dialog();
  d->show();
  EXPECT_EQ(delegate->events, (std::vector<std::string>{"error com.plaza.sdk 15"}));
  EXPECT_FALSE(d->superview());
  EXPECT_FALSE(d->loadingURL());
  // Settling the driver afterwards proves that no request was sent later either.
  driver->settle();
  EXPECT_TRUE(graph.dialogRequests().empty());
}

TEST_F(PZDialogTest, CancelledAndInterruptedLoadsAreIgnoredOtherFailuresEndTheDialog) {
  struct Case {
    platform::Error error;
    std::vector<std::string> events;
  };
  // A cancelled URL load and an interrupted WebKit frame load produce no callback. Any other
  // WebKit code, or a timeout, ends the dialog with that error.
  const Case cases[] = {
      {platform::makeUrlError(platform::UrlErrorCode::Cancelled), {}},
      {platform::Error(platform::kWebKitErrorDomain, platform::kWebKitErrorFrameLoadInterrupted), {}},
      {platform::Error(platform::kWebKitErrorDomain, 101), {"error WebKitErrorDomain 101"}},
      {platform::makeUrlError(platform::UrlErrorCode::TimedOut), {"error NSURLErrorDomain -1001"}},
  };
  for (const auto& c : cases) {
    delegate->events.clear();
    auto d = dialog();
    d->didFailLoadWithError(*d->webView(), c.error);
    EXPECT_EQ(delegate->events, c.events) << c.error.description();
  }
}

TEST_F(PZDialogTest, AFailingPageEndsTheDialogWithItsError) {
  // Makes the feed page load fail. Only the domain prefix is checked, because the error code
  // depends on how the connection breaks.
  graph.routeFaults("GET", "dialog/feed").cutNext(0);
  auto shown = dialog();
  shown->show();
  ASSERT_TRUE(heard());
  EXPECT_TRUE(delegate->events[0].starts_with("error NSURLErrorDomain")) << delegate->events[0];
}

TEST_F(PZDialogTest, TheCloseButtonCancelsWithoutAUrl) {
  auto shown = dialog();
  shown->show();
  ASSERT_TRUE(pageLoaded(*shown));
  ASSERT_TRUE(fvtest::succeeded(driver->advance(platform::Duration(0.5))));
  ASSERT_TRUE(fvtest::succeeded(driver->tap(*shown->closeButton())));
  // The close button reports a cancel with no URL, followed by "not complete".
  EXPECT_EQ(delegate->events, (std::vector<std::string>{"cancel nil", "not complete"}));
}

TEST_F(PZDialogTest, AnInvisibleDialogShowsOnlyOnceItsPageHasLoaded) {
  // Created invisible: show adds no view and starts no spinner.
  auto d = dialog("feed", dialogParams(), true);
  d->show();
  EXPECT_FALSE(d->superview());
  EXPECT_FALSE(d->spinner()->isAnimating());
  ASSERT_TRUE(pageLoaded(*d));
  // Even after the page has loaded and the driver has settled, the dialog is still not attached.
  // It appears only after a further 0.05 s of animation.
  driver->settle();
  EXPECT_FALSE(d->superview());
  ASSERT_TRUE(fvtest::succeeded(driver->advance(platform::Duration(0.05))));
  EXPECT_TRUE(isUp(*d));
}

TEST_F(PZDialogTest, FitsTheApplicationFrameAndFollowsTheInterfaceOnce) {
  // On the tablet idiom the dialog takes 0.6 of the application frame, floored. For example, a
  // 768x1004 frame gives 460x602, centred on the frame.
  platform::Device::current().setUserInterfaceIdiom(platform::InterfaceIdiom::Pad);
  auto shown = dialog();
  auto ran = std::make_shared<std::vector<std::string>>();
  auto& scripts = *ran;
  // The handler records every script the dialog runs in its web view. The vector is shared so the
  // recording outlives this scope.
  shown->webView()->setScriptHandler([ran](platform::WebView&, std::string_view script) {
    ran->emplace_back(script);
    return std::string();
  });
  shown->show();
  // 0.6 of the application frame on a tablet, upright as the interface stands.
  const platform::Rect frame = platform::Screen::main().applicationFrame();
  EXPECT_EQ(shown->bounds().size, (platform::Size{std::floor(frame.width() * 0.6), std::floor(frame.height() * 0.6)}));
  EXPECT_EQ(shown->center(), (platform::Point{frame.midX(), frame.midY()}));
  ASSERT_TRUE(pageLoaded(*shown));
  ASSERT_TRUE(fvtest::succeeded(driver->advance(platform::Duration(0.5))));
  scripts.clear();

  ASSERT_TRUE(fvtest::succeeded(driver->rotate(platform::InterfaceOrientation::LandscapeLeft)));
  driver->settle();
  EXPECT_EQ(shown->orientation(), platform::InterfaceOrientation::LandscapeLeft);
  // Turning to LandscapeLeft runs one script that sets orientation 90 on the page body.
  EXPECT_EQ(scripts, (std::vector<std::string>{"document.body.setAttribute('orientation', 90);"}));
  const platform::Rect screen = platform::Screen::main().bounds();
  // In landscape the sizes are taken from the screen with width and height swapped, and 20 is
  // taken off the short side. For a 768x1024 screen this gives 614x448, centred at (512, 394),
  // with no transform applied.
  EXPECT_EQ(shown->bounds().size,
            (platform::Size{std::floor(screen.height() * 0.6), std::floor((screen.width() - 20) * 0.6)}));
  EXPECT_EQ(shown->center(), (platform::Point{screen.height() / 2, 20 + (screen.width() - 20) / 2}));
  EXPECT_TRUE(shown->transform().isIdentity());
  EXPECT_EQ(shown->modalBackgroundView()->frame(), driver->keyWindow()->frame());
  // The same orientation again changes nothing.
  platform::NotificationCenter::defaultCenter().post(platform::kDeviceOrientationDidChangeNotification);
  driver->settle();
  EXPECT_EQ(scripts.size(), 1u);
}

TEST_F(PZDialogTest, OnAPhoneInLandscapeTheKeyboardGrowsThePage) {
  auto shown = dialog();
  shown->show();
  ASSERT_TRUE(pageLoaded(*shown));
  ASSERT_TRUE(fvtest::succeeded(driver->rotate(platform::InterfaceOrientation::LandscapeRight)));
  ASSERT_TRUE(fvtest::succeeded(driver->advance(platform::Duration(0.5))));
  EXPECT_TRUE(fvtest::succeeded(driver->savePng(fvtest::uiSamplePath("pz_dialog_landscape.png").string())));
  const platform::Rect before = shown->webView()->frame();
  // On a phone in landscape, a showing keyboard grows the web view by 10 on every side
  // (insetBy(-10, -10)). Hiding the keyboard restores the earlier frame exactly.
  platform::NotificationCenter::defaultCenter().post(platform::kKeyboardWillShowNotification);
  EXPECT_TRUE(shown->isShowingKeyboard());
  EXPECT_EQ(shown->webView()->frame(), before.insetBy(-10, -10));
  platform::NotificationCenter::defaultCenter().post(platform::kKeyboardWillHideNotification);
  EXPECT_FALSE(shown->isShowingKeyboard());
  EXPECT_EQ(shown->webView()->frame(), before);
  // The page is still there to use after the turn.
  ASSERT_TRUE(fvtest::succeeded(driver->tapLink(*shown->webView(), fvtest::GraphService::kDialogSendLink)));
  EXPECT_EQ(delegate->events.back(), "complete");
}

TEST_F(PZDialogTest, ASuccessfulRequestsDialogReplacesTheFrictionlessRecipients) {
  // The service knows one former recipient. The dialog addresses two more, while the settings
  // cache starts with an unrelated "9".
  graph.setFormerRecipients(kGraphUserId, {"2001"});
  const std::string token = graph.issueToken(kGraphUserId, "123", {});
  auto settings = fv::PZFrictionlessRequestSettings::create();
  settings->enable();
  settings->updateRecipientCacheWithRecipients(Value(platform::Array{"9"}));
  auto shown = dialog("apprequests",
                      dialogParams({{"to", "2002,2003"}, {"get_frictionless_recipients", "1"}, {"access_token", token}}),
                      false, settings);
  graph.scriptDialogOutcome({fvtest::GraphService::DialogOutcome::Kind::Succeed});
  shown->show();
  ASSERT_TRUE(heard(2));
  EXPECT_EQ(delegate->events[1], "complete");
  // After success the cache is replaced, not merged: "9" is gone and only the three recipients the
  // completed request yields remain.
  EXPECT_EQ(settings->allowedRecipients(), (std::vector<std::string>{"2001", "2002", "2003"}));
}

// --- The login dialog

class PZLoginDialogTest : public PZDialogTest {
 protected:
  std::shared_ptr<RecordingLoginDialogDelegate> login = std::make_shared<RecordingLoginDialogDelegate>();
  std::shared_ptr<fv::PZLoginDialog> loginDialog() {
    // Opens the oauth page for client_id "123", reporting to the recording login delegate.
    return fv::PZLoginDialog::create(fv::PZUtility::dialogBaseURL() + "oauth", Dictionary{{"client_id", "123"}}, login);
  }
};

TEST_F(PZLoginDialogTest, TheRedirectCarriesTheTokenAndItsLifetime) {
  struct Case {
    const char* url;
    std::vector<std::string> events;
    std::optional<double> expiresIn;  // from now; -1 for the distant future
  };
  const Case cases[] = {
      {"pzconnect://success#access_token=abc&expires_in=60", {"login abc"}, 60},
      {"pzconnect://success#access_token=abc&expires_in=0", {"login abc"}, -1},
      {"pzconnect://success#access_token=abc", {"login abc"}, std::nullopt},
      {"pzconnect://success#access_token=", {"cancelled"}, std::nullopt},
      {"pzconnect://success?xaccess_token=abc", {"cancelled"}, std::nullopt},
      {"pzconnect://success?error=access_denied", {"cancelled"}, std::nullopt},
  };
  for (const auto& c : cases) {
    login->events.clear();
    // The expiry is reset for each case, so a case that expects no date is not confused by the
    // previous case's value.
    login->expiry.reset();
    auto d = loginDialog();
    d->dialogDidSucceed(*platform::Url::parse(c.url));
    EXPECT_EQ(login->events, c.events) << c.url;
    if (!c.expiresIn) {
      EXPECT_FALSE(login->expiry) << c.url;
    } else if (*c.expiresIn < 0) {
      EXPECT_EQ(login->expiry, platform::kDistantFuture) << c.url;
    } else {
      ASSERT_TRUE(login->expiry) << c.url;
      // The comparison is exact, against the fixture's clock, so the 60 s case must yield exactly
      // now plus 60.
      EXPECT_EQ(login->expiry->secondsSince(clock->now()), *c.expiresIn) << c.url;
    }
  }
  // Only successful cases write loginParams, and they all carry the token "abc".
  EXPECT_EQ(login->loginParams.get("access_token"), Value("abc"));
}

TEST_F(PZLoginDialogTest, AFailedPageIsNoCancelButIgnoredErrorsAreNothing) {
  auto d = loginDialog();
  // A cancelled load is ignored. A timeout reports a failure, not a cancel, as
  // pzDialogNotLogin(false).
  d->didFailLoadWithError(*d->webView(), platform::makeUrlError(platform::UrlErrorCode::Cancelled));
  EXPECT_TRUE(login->events.empty());
  d->didFailLoadWithError(*d->webView(), platform::makeUrlError(platform::UrlErrorCode::TimedOut));
  EXPECT_EQ(login->events, (std::vector<std::string>{"failed"}));
}

// The session's inline login runs through the login page's dialog.
class PZInlineLoginTest : public PZDialogTest {
 protected:
  struct Seen {
    // Each state change the open handler reports is appended; only the last error is kept.
    std::vector<fv::PZSessionState> states;
    std::optional<platform::Error> error;
  };
  std::shared_ptr<fv::PZSession> session = fv::PZSession::create(std::string("123"), std::nullopt, std::nullopt,
                                                                  fv::PZSessionTokenCachingStrategy::nullCacheInstance());
  Seen seen;
  void open() {
    // ForcingWebView makes the session log in through the inline login dialog, not through the
    // native app.
    session->openWithBehavior(fv::PZSessionLoginBehavior::ForcingWebView,
                              [this](const std::shared_ptr<fv::PZSession>&, fv::PZSessionState state,
                                     const std::optional<platform::Error>& error) {
                                seen.states.push_back(state);
                                seen.error = error;
                              });
  }
  std::string innerReason() const {
    // Reads the login-failed reason from the inner error. It returns "none" when there was no
    // error and "no inner error" when the outer error has none.
    if (!seen.error) return "none";
    const auto inner = platform::errorFromValue(seen.error->userInfo().get(fv::kPZErrorInnerErrorKey));
    return inner ? inner->userInfo().get(fv::kPZErrorLoginFailedReason).asString() : "no inner error";
  }
};

TEST_F(PZInlineLoginTest, TheLoginPageOpensTheSessionWithAWebViewToken) {
  open();
  ASSERT_TRUE(shownDialog());
  ASSERT_TRUE(fvtest::runMainLoopUntil([&] { return session->isOpen(); }));
  // The session opens with a WebView-type token, equal to the first one the service granted.
  EXPECT_EQ(session->accessTokenData()->loginType(), fv::PZSessionLoginType::WebView);
  EXPECT_EQ(session->accessTokenData()->accessToken(), graph.grantedLoginTokens().at(0));
  const auto asked = graph.loginRequests().at(0);
  EXPECT_EQ(asked.at("redirect_uri"), "pzconnect://success");
  EXPECT_EQ(asked.at("client_id"), "123");
  // After the 0.3 s fade the login dialog is gone.
  ASSERT_TRUE(fvtest::succeeded(driver->advance(platform::Duration(0.3))));
  EXPECT_FALSE(shownDialog());
}

TEST_F(PZInlineLoginTest, TheCloseButtonCancelsTheLogin) {
  // Replies are held, so the close button is tapped while the login page is still pending. They
  // are released only afterwards.
  auto& page = graph.routeFaults("GET", "dialog/oauth").holdReplies();
  open();
  auto d = shownDialog();
  ASSERT_TRUE(d);
  ASSERT_TRUE(fvtest::succeeded(driver->advance(platform::Duration(0.5))));
  ASSERT_TRUE(fvtest::succeeded(driver->tap(*d->closeButton())));
  page.release();
  EXPECT_EQ(session->state(), fv::PZSessionState::ClosedLoginFailed);
  // The inner reason identifies an inline cancel, not a load failure.
  EXPECT_EQ(innerReason(), fv::kPZLoginFailedReasonInlineCancelled);
}

TEST_F(PZInlineLoginTest, AFailingLoginPageIsNotACancel) {
  breakOffLoginPage();
  open();
  ASSERT_TRUE(fvtest::runMainLoopUntil([&] { return !seen.states.empty(); }));
  EXPECT_EQ(session->state(), fv::PZSessionState::ClosedLoginFailed);
  // A broken login page closes the session with the not-cancelled reason.
  EXPECT_EQ(innerReason(), fv::kPZLoginFailedReasonNotCancelled);
}

}  // namespace
