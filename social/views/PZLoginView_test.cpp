/*
 * Tests for the login view, run on views placed on a single-screen app that the driver launches
 * against the graph service the base test sets up. A cached token lets a new view find an openable
 * active session, and a fault route on "GET me" can hold replies so a test decides when the user
 * record arrives. A recording delegate turns every message into a line of text that the tests
 * compare with expected lists. The driver's advance steps the platform clock, which times the
 * delegate's 0.01 s delayed first report, and runMainLoopUntil waits for asynchronous fetches to
 * finish. Other tests cover the logout sheet, login permissions, refused logins, sizing, weak
 * lifetimes and pixel-level drawing.
 */
#include "social/views/PZLoginView.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "platform/media/Image.h"
#include "platform/ui/UiTestSupport.h"
#include "platform/ui/controls/Button.h"
#include "platform/ui/drawing/Color.h"
#include "platform/ui/drawing/Font.h"
#include "platform/ui/drawing/GraphicsContext.h"
#include "platform/ui/driver/UiDriver.h"
#include "platform/ui/navigation/ViewController.h"
#include "social/base/PZError.h"
#include "social/base/PZSettings.h"
#include "social/SocialTestSupport.h"
#include "social/appevents/PZAppEvents.h"
#include "social/graph/PZGraphObject.h"
#include "social/session/PZAccessTokenData.h"
#include "social/session/PZSession.h"
#include "social/session/PZSessionTokenCachingStrategy.h"
#include "social/views/PZImages.h"
#include "social/views/ViewsTestSupport.h"

namespace {

using fv::PZLoginView;
using fv::PZSession;
using fv::PZSessionDefaultAudience;

// Writes down what the view tells it, one line each.
class RecordingLoginDelegate : public fv::PZLoginViewDelegate {
 public:
  // One "in" line per report of the open state, so a repeated report shows up as a second "in".
  void loginViewShowingLoggedInUser(PZLoginView&) override { events.push_back("in"); }
  void loginViewFetchedUserInfo(PZLoginView&, const std::shared_ptr<fv::PZGraphObject>& user) override {
    // A null user or a "name" that is not text is recorded as "user ?", so a wrong record fails
    // the comparison instead of crashing the test.
    const platform::Value name = user ? user->objectForKey("name") : platform::Value();
    events.push_back("user " + (name.isString() ? name.asString().str() : std::string("?")));
  }
  void loginViewShowingLoggedOutUser(PZLoginView&) override { events.push_back("out"); }
  // Errors are recorded by numeric code, so tests compare against PZErrorCode values converted the
  // same way.
  void loginViewHandleError(PZLoginView&, const platform::Error& error) override {
    events.push_back("error " + std::to_string(error.code()));
  }
  std::vector<std::string> events;
};

// The login views of these tests sit on one screen of an application the
// driver runs; the social network is the graph service stand-in, whose one
// user is Ada, and the application's id is "123".
class PZLoginViewTest : public fvtest::GraphServiceClientTest {
 protected:
  // Set as the default app id in SetUp and also passed to cacheToken, so the cached token belongs
  // to the application the sessions are created for.
  static constexpr const char* kLoginAppId = "123";
  using Screen = fvtest::SingleScreenApp<platform::ViewController>;

  // Scale 2 matches the 2.0 used by the pixel probes below and the scale asserted for the button
  // image.
  fvtest::ScopedScreenScale screen{2.0};
  std::unique_ptr<platform::UiDriver> driver;
  std::shared_ptr<Screen> app;
  // Owned here because the view holds its delegate only weakly; a delegate with no other owner
  // would be gone before any report.
  std::shared_ptr<RecordingLoginDelegate> delegate = std::make_shared<RecordingLoginDelegate>();

  void SetUp() override {
    GraphServiceClientTest::SetUp();
    // The app id is set before the driver launches, so anything the app creates at launch already
    // sees it.
    fv::PZSettings::setDefaultAppID(std::string(kLoginAppId));
    driver = std::make_unique<platform::UiDriver>();
    app = std::make_shared<Screen>();
    ASSERT_TRUE(driver->launch(app));
  }
  void TearDown() override {
    // Dropped in the reverse order of SetUp: the driver, made last, goes before the base class
    // tears down.
    driver.reset();
    GraphServiceClientTest::TearDown();
  }

  // The token is dated on the test clock, so it counts as valid for sessions judged by that same
  // clock.
  void cacheToken() { fvtest::cacheGraphToken(graph, *clock, kGraphUserId, kLoginAppId); }
  std::shared_ptr<PZLoginView> shown(std::shared_ptr<PZLoginView> view) {
    // Settling after adding the view lets layout and any session work started by the set-up finish
    // before the test looks.
    view->setCenter(platform::Point{160, 200});
    app->screen->view()->addSubview(view);
    driver->settle();
    return view;
  }
  bool userFetched(const PZLoginView& view) {
    // Requiring no pending request as well as a user also waits out a replacement fetch that
    // starts after a user is already known.
    return fvtest::runMainLoopUntil([&] { return view.user() && !view.request(); });
  }
  std::size_t meRequests() {
    // Counts only requests that reached the server, so a "me" answered from the disk cache adds
    // nothing.
    const auto entries = graph.requests().entries();
    return static_cast<std::size_t>(
        std::count_if(entries.begin(), entries.end(), [](const fvtest::LoggedRequest& r) { return r.path == "/me"; }));
  }
  // A view on a session opened from the cached token, its delegate told of
  // the open state, its "me" fetch held at the server by `me`.
  std::shared_ptr<PZLoginView> loggedInWhileMeIsHeld(fvtest::Route& me) {
    cacheToken();
    // Held before the view exists, because the view starts its fetch as soon as it finds the
    // session open.
    me.holdReplies();
    auto view = shown(PZLoginView::create());
    view->setDelegate(delegate);
    // 0.02 s is past the 0.01 s delay, so "in" is already recorded when this returns.
    EXPECT_TRUE(fvtest::succeeded(driver->advance(platform::Duration(0.02))));
    return view;
  }
  std::vector<std::string> openCloseEvents() const {
    std::vector<std::string> out;
    // Keeps only the open and closed reports, dropping user and error lines.
    for (const auto& e : delegate->events) {
      if (e == "in" || e == "out") out.push_back(e);
    }
    return out;
  }
};

TEST_F(PZLoginViewTest, ADelegateSetAfterCreationHearsTheOpenStateOnceThenTheUser) {
  cacheToken();
  // Holding "me" keeps "user Ada" out of the events, so the timing checks see only the open-state
  // report.
  auto& me = graph.routeFaults("GET", "me").holdReplies();
  auto view = shown(PZLoginView::createWithReadPermissions({"email"}));
  ASSERT_TRUE(PZSession::activeSession()->isOpen());
  EXPECT_EQ(view->label()->text(), "Log out");

  view->setDelegate(delegate);
  // setDelegate reports nothing synchronously; the report is scheduled.
  EXPECT_TRUE(delegate->events.empty());
  ASSERT_TRUE(fvtest::succeeded(driver->advance(platform::Duration(0.005), platform::Duration(0.005))));
  // 0.005 s has passed, short of the 0.01 s delay.
  EXPECT_TRUE(delegate->events.empty()) << "heard before 0.01 s";
  ASSERT_TRUE(fvtest::succeeded(driver->advance(platform::Duration(0.006), platform::Duration(0.006))));
  // 0.005 + 0.006 = 0.011 s is past the delay, and the state is reported exactly once.
  EXPECT_EQ(delegate->events, (std::vector<std::string>{"in"}));

  // The user record is told to the delegate after the open state, as a separate message.
  me.release();
  ASSERT_TRUE(userFetched(*view));
  EXPECT_EQ(delegate->events, (std::vector<std::string>{"in", "user Ada"}));

  // Setting the same delegate again schedules nothing: 0.1 s later there are still only two
  // events.
  view->setDelegate(delegate);
  ASSERT_TRUE(fvtest::succeeded(driver->advance(platform::Duration(0.1))));
  EXPECT_EQ(delegate->events, (std::vector<std::string>{"in", "user Ada"}));
  EXPECT_EQ(view->lastObservedStateWasOpen(), true);
}

TEST_F(PZLoginViewTest, ACachedMeAnswersWithoutARequest) {
  cacheToken();
  auto first = shown(PZLoginView::create());
  ASSERT_TRUE(userFetched(*first));
  EXPECT_EQ(meRequests(), 1u);
  // Waits for the first view's "me" answer to be written to the disk cache before the second view
  // reads it.
  fv::PZDataDiskCache::sharedCache()->waitUntilIdle();

  auto second = shown(PZLoginView::create());
  second->setDelegate(delegate);
  ASSERT_TRUE(fvtest::runMainLoopUntil([&] { return second->user() != nullptr; }));
  ASSERT_TRUE(fvtest::succeeded(driver->advance(platform::Duration(0.02))));
  // The second view gets its user from the cache; after the delay the delegate has both the open
  // state and the user.
  EXPECT_EQ(delegate->events, (std::vector<std::string>{"in", "user Ada"}));
  // Still one request, so the second view never went to the server.
  EXPECT_EQ(meRequests(), 1u);
}

TEST_F(PZLoginViewTest, StateChangesThatKeepTheSessionOpenReportNothingNew) {
  cacheToken();
  auto view = shown(PZLoginView::create());
  view->setDelegate(delegate);
  ASSERT_TRUE(fvtest::succeeded(driver->advance(platform::Duration(0.02))));
  ASSERT_EQ(openCloseEvents(), (std::vector<std::string>{"in"}));

  // Extending the token changes the state to OpenTokenExtended, which is still open.
  PZSession::activeSession()->refreshAccessToken(std::nullopt, clock->now().addingSeconds(7200));
  ASSERT_EQ(PZSession::activeSession()->state(), fv::PZSessionState::OpenTokenExtended);
  // Waiting for the fetch lets any report the state change causes land before the check.
  ASSERT_TRUE(userFetched(*view));
  // A move between two open states is not a change of the open state, so no second "in" is
  // reported.
  EXPECT_EQ(openCloseEvents(), (std::vector<std::string>{"in"}));
  EXPECT_EQ(view->label()->text(), "Log out");
}

TEST_F(PZLoginViewTest, AFetchReplacedByAStateChangeIsCancelledAndTheUserToldOnce) {
  auto& me = graph.routeFaults("GET", "me");
  auto view = loggedInWhileMeIsHeld(me);
  // The first fetch is parked at the server.
  ASSERT_TRUE(me.waitUntilHeld(1, std::chrono::seconds(10)));

  PZSession::activeSession()->refreshAccessToken(std::nullopt, clock->now().addingSeconds(7200));
  // The state change started a second fetch while the first is still held; both have now reached
  // the server.
  ASSERT_TRUE(me.waitUntilHeld(2, std::chrono::seconds(10)));
  me.release();
  ASSERT_TRUE(userFetched(*view));
  settle();
  // With both replies released, the delegate hears the user once: the replaced fetch reports
  // nothing.
  EXPECT_EQ(delegate->events, (std::vector<std::string>{"in", "user Ada"}));
}

TEST_F(PZLoginViewTest, TappingWhileLoggedInAsksBeforeLoggingOut) {
  cacheToken();
  auto& me = graph.routeFaults("GET", "me").holdReplies();
  auto view = shown(PZLoginView::create());
  view->setDelegate(delegate);
  ASSERT_TRUE(fvtest::succeeded(driver->advance(platform::Duration(0.02))));
  // Kept because app events are buffered per session, and this session is no longer the open one
  // after logging out.
  const auto loggedIn = PZSession::activeSession();

  // Before the user is known the sheet names nobody; Cancel changes nothing.
  ASSERT_TRUE(fvtest::succeeded(driver->tap(*view->button())));
  ASSERT_EQ(fvtest::printedPanels().size(), 1u);
  // Before the user record is known, the sheet names no one.
  EXPECT_NE(fvtest::printedPanels()[0].find("Logged in using Plaza"), std::string::npos) << fvtest::printedPanels()[0];
  ASSERT_TRUE(fvtest::succeeded(driver->tapPanelButton("Cancel")));
  EXPECT_TRUE(fvtest::printedPanels().empty());
  // Cancel closes the sheet and leaves the session open.
  EXPECT_TRUE(PZSession::activeSession()->isOpen());

  me.release();
  ASSERT_TRUE(userFetched(*view));
  ASSERT_TRUE(fvtest::succeeded(driver->tap(*view->button())));
  ASSERT_EQ(fvtest::printedPanels().size(), 1u);
  // Once the user is known, the sheet names them.
  EXPECT_NE(fvtest::printedPanels()[0].find("Logged in as Ada"), std::string::npos) << fvtest::printedPanels()[0];
  EXPECT_TRUE(fvtest::succeeded(driver->savePng(fvtest::uiSamplePath("pz-login-view-sheet.png").string())));
  ASSERT_TRUE(fvtest::succeeded(driver->tapPanelButton("Log out")));

  EXPECT_FALSE(PZSession::activeSession()->isOpen());
  // Logging out also cleared the cached token, so a later view cannot reopen the session from it.
  EXPECT_FALSE(fv::PZSessionTokenCachingStrategy::defaultInstance()->fetchTokenInformation());
  EXPECT_EQ(openCloseEvents(), (std::vector<std::string>{"in", "out"}));
  EXPECT_EQ(view->label()->text(), "Log in with Plaza");
  // The user record is dropped together with the session.
  EXPECT_FALSE(view->user());

  // Both presses that showed a sheet were logged as not logging in.
  std::vector<platform::Value> loggingIn;
  // Both presses showed a sheet, and each logged a usage event with logging_in false.
  for (const auto& event : fvtest::bufferedAppEvents(loggedIn)) {
    if (event.name == PZLoginView::kUsageEventName) loggingIn.push_back(event.parameters.get("logging_in"));
  }
  EXPECT_EQ(loggingIn, (std::vector<platform::Value>{platform::Value(false), platform::Value(false)}));
}

TEST_F(PZLoginViewTest, TappingWhileLoggedOutLogsInWithThePermissionsOfTheView) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<PZLoginView>()> make;
    std::vector<std::string> asked;
    PZSessionDefaultAudience audience;
  };
  const Case cases[] = {
      {"mixed list",
       [] {
         auto view = PZLoginView::createWithPermissions({"email", "publish_actions"});
         view->setDefaultAudience(PZSessionDefaultAudience::Friends);
         return view;
       },
       {"email", "publish_actions"},
       PZSessionDefaultAudience::Friends},
      {"read list only",
       [] {
         // With only read permissions the audience set on the view is not passed on: the session
         // asks with None.
         auto view = PZLoginView::createWithReadPermissions({"email", "user_likes"});
         view->setDefaultAudience(PZSessionDefaultAudience::Everyone);
         return view;
       },
       {"email", "user_likes"},
       PZSessionDefaultAudience::None},
      {"publish joined with read",
       [] {
         // The publish list and the read list are joined: {publish_actions, email} and {email,
         // user_likes} become email, publish_actions, user_likes, with email asked once.
         auto view = PZLoginView::createWithPublishPermissions({"publish_actions", "email"},
                                                               PZSessionDefaultAudience::JustMe);
         // Set after creation but before the tap, so it still joins the login.
         view->setReadPermissions(std::vector<std::string>{"email", "user_likes"});
         return view;
       },
       {"email", "publish_actions", "user_likes"},
       PZSessionDefaultAudience::JustMe},
      {"neither", [] { return PZLoginView::create(); }, {}, PZSessionDefaultAudience::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto view = shown(c.make());
    // No token is cached in this test, so each view starts on a session that is not open.
    ASSERT_FALSE(view->session()->isOpen());
    EXPECT_EQ(view->label()->text(), "Log in with Plaza");
    const auto before = PZSession::activeSession();
    ASSERT_TRUE(fvtest::succeeded(driver->tap(*view->button())));
    const auto asking = PZSession::activeSession();
    // The tap put a new active session in place instead of reusing the closed one.
    ASSERT_NE(asking, before);
    auto asked = asking->initializedPermissions();
    // Sorted here because the test checks which permissions are asked for, not their order.
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(asking->defaultDefaultAudience(), c.audience);
    EXPECT_EQ(view->session(), asking) << "the view follows the new active session";
    // The usage event is buffered on the session the tap created.
    const auto events = fvtest::bufferedAppEvents(asking);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().name, PZLoginView::kUsageEventName);
    EXPECT_EQ(events.back().parameters, (platform::Dictionary{{"logging_in", true}}));
    // Removed so that each case's view is the only one on the screen.
    view->removeFromSuperview();
  }
}

TEST_F(PZLoginViewTest, ALoginTheSessionRefusesReachesTheDelegateInsteadOfEscapingTheTap) {
  // Publish permissions without an audience.
  auto view = shown(PZLoginView::createWithPermissions({"publish_actions"}));
  view->setDelegate(delegate);
  ASSERT_TRUE(fvtest::succeeded(driver->advance(platform::Duration(0.02))));
  // The tap itself succeeds: the refusal comes to the delegate as an error after the "out" report
  // from setDelegate.
  ASSERT_TRUE(fvtest::succeeded(driver->tap(*view->button())));
  EXPECT_EQ(delegate->events,
            (std::vector<std::string>{"out", "error " + std::to_string(static_cast<long>(fv::PZErrorCode::LoginFailed))}));
}

TEST_F(PZLoginViewTest, TheWidthNeverDropsBelowTheSharedWidth) {
  for (double width : {0.0, 10.0, 300.0}) {
    SCOPED_TRACE(width);
    // Widths 0 and 10 are below the shared width and grow to it; 300 stays unless the shared width
    // is larger.
    auto view = PZLoginView::create(platform::Rect{5, 7, width, 10});
    const double shared = PZLoginView::sharedSize().width;
    EXPECT_GT(shared, 46 + 28);
    // Origin and height are fixed by the view, while the width is only ever raised.
    EXPECT_EQ(view->frame().size.width, std::max(width, shared));
    EXPECT_EQ(view->frame().size.height, 46);
    EXPECT_EQ(view->frame().origin, (platform::Point{5, 7}));
    // sizeThatFits ignores the size it is given.
    EXPECT_EQ(view->sizeThatFits(platform::Size{1, 1}), PZLoginView::sharedSize());
  }
}

TEST_F(PZLoginViewTest, AViewReleasedDuringItsFetchHearsNothing) {
  auto& me = graph.routeFaults("GET", "me");
  auto view = loggedInWhileMeIsHeld(me);
  ASSERT_TRUE(me.waitUntilHeld(1, std::chrono::seconds(10)));
  // The screen's view also holds the view, so both references must go for it to be released.
  view->removeFromSuperview();
  view.reset();
  me.release();
  settle();
  PZSession::activeSession()->close();
  settle();
  // Neither the held reply nor the session closing reaches the delegate, because the view's
  // handlers hold it weakly and it is gone.
  EXPECT_EQ(delegate->events, (std::vector<std::string>{"in"}));
}

TEST_F(PZLoginViewTest, TheButtonsMarkIsDrawnUnstretchedWhateverTheWidth) {
  cacheToken();
  auto view = shown(PZLoginView::create(platform::Rect{0, 0, 280, 10}));
  ASSERT_TRUE(userFetched(*view));
  driver->settle();
  EXPECT_TRUE(fvtest::succeeded(driver->savePng(fvtest::uiSamplePath("pz-login-view.png").string())));
  const auto rendered = driver->renderScreen();
  ASSERT_TRUE(rendered);
  const auto image = fv::PZLoginViewButtonPNG::image();
  ASSERT_TRUE(image);
  ASSERT_EQ(image->scale(), 2.0);
  // In window coordinates, so the view's points can be found in the rendered screen.
  const platform::Point origin = view->convertPointTo(platform::Point{0, 0}, nullptr);
  // The left 40 points and the right 4 of the image, pixel for pixel; the
  // label starts at 33 points, so the left part is probed up to 32.
  int probed = 0;
  int differing = 0;
  // 14 rows × (21 left + 5 right) columns = 364 probes, each allowed 8 of difference per channel.
  for (double y = 2; y < 44; y += 3) {
    for (double x = 1; x < 32; x += 1.5) {
      ++probed;
      const platform::Rgba shownPixel = fvtest::pixelAt(*rendered, platform::Point{origin.x + x, origin.y + y}, 2.0);
      const platform::Rgba drawn = fvtest::pixelAt(image->bitmap(), platform::Point{x, y}, 2.0);
      if (!fvtest::near(shownPixel, drawn, 8)) ++differing;
    }
    for (double x = 1; x < 3.5; x += 0.5) {
      ++probed;
      const platform::Rgba shownPixel =
          fvtest::pixelAt(*rendered, platform::Point{origin.x + 280 - 4 + x, origin.y + y}, 2.0);
      // The view's last 4 points are compared with the image's last 4, so the right end is drawn
      // unstretched at a width of 280.
      const platform::Rgba drawn = fvtest::pixelAt(image->bitmap(), platform::Point{46 - 4 + x, y}, 2.0);
      if (!fvtest::near(shownPixel, drawn, 8)) ++differing;
    }
  }
  EXPECT_EQ(differing, 0) << "of " << probed;
}

TEST(PZShadowLabelTest, TheTextCastsASoftShadowAbove) {
  // White text on white: only the shadow shows.
  auto label = std::make_shared<fv::PZShadowLabel>(platform::Rect{0, 0, 120, 30});
  label->setText("Log out");
  // White text on a white background leaves only the shadow visible.
  label->setTextColor(platform::Color::white());
  label->setFont(*platform::Font::named("HelveticaNeue-Bold", 14));
  auto context = platform::GraphicsContext::create(platform::Size{120, 30}, 2);
  ASSERT_TRUE(context);
  context->setFillColor(platform::Color::white());
  context->fillRect(platform::Rect{0, 0, 120, 30});
  label->draw(*context, label->bounds());
  const platform::Bitmap drawn = context->bitmap();
  // Neutral grey, lighter than 120 and darker than 235, counts as shadow.
  const auto shaded = [](platform::Rgba c) { return c.r < 235 && c.r > 120 && c.r == c.g && c.g == c.b; };
  EXPECT_GT(fvtest::countPixels(drawn, platform::Rect{0, 0, 120, 30}, 2, shaded), 50);
  // A dark pixel would mean the shadow is more opaque than the header's description allows.
  EXPECT_EQ(fvtest::countPixels(drawn, platform::Rect{0, 0, 120, 30}, 2, fvtest::isDark), 0) << "black at 0.3 only";
}

}  // namespace
