/*
 * Tests BaseController through a launched application that has one transfer session and a
 * navigation stack rooted at a TakingScreen, driven by a UI driver that settles, advances the
 * clock, taps and rotates. The cases cover which screen is the session's delegate and takes its
 * buttons across push, pop and modal close; the bars and the reports of screens by name;
 * handed-over content, meaning inbox documents moved to the temporary inbox and gathered into one
 * delayed send, documents outside the inbox refused, key links starting a receive and the busy
 * alert; the preview; the option menu's screens; and delayed steps of a screen that is gone. Each
 * test gets a fresh fixture, which launches the application before the body and afterwards undoes
 * anything a test could leave behind for the next one.
 */
#include "ui/frame/BaseController.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "analytics/LMA.h"
#include "analytics/StatusEvent.h"
#include "data/prefs/PrefManager.h"
#include "platform/device/Device.h"
#include "platform/storage/Sandbox.h"
#include "platform/ui/alerts/AlertView.h"
#include "platform/ui/driver/UiDriver.h"
#include "platform/ui/navigation/NavigationController.h"
#include "platform/ui/views/Window.h"
#include "testing/LoopbackServer.h"
#include "transfer/TransferTestSupport.h"
#include "transfer/sharing/IntroduceApp.h"
#include "ui/UiTestSupport.h"

namespace fv {
namespace {

using platform::Duration;

// A screen on the main stack whose willingness to take content is set.
class TakingScreen : public BaseController {
 public:
  using BaseController::BaseController;
  // Lets a test make the screen refuse handed-over content or drop the resend offers, without a
  // real transfer having to run; it defaults to true, so most tests take content.
  bool isEnableReceiveContent() const override { return takesContent; }
  bool takesContent = true;
};

// An application with one session and a navigation stack on a TakingScreen.
using SessionApp = fvtest::SessionStackApp<TakingScreen>;

// Reads the file as raw bytes. A file that cannot be opened gives an empty string, because the
// iterator range over the failed stream is empty.
std::string readWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The ground supplies the driver, sandbox, strings, alertOnTop, the key server and `later`, which
// the tests read as the record of screens made by the installed screen makers.
class BaseControllerTest : public ::testing::Test, public fvtest::ScreenTestGround {
 protected:
  // Launches and settles so the root has appeared, and so already holds the session's delegate,
  // before any test body runs.
  BaseControllerTest() {
    EXPECT_TRUE(driver->launch(app));
    driver->settle();
  }
  // Teardown order matters. Every localized key a screen asked for must exist. A running download
  // is cancelled and awaited before the key server stops. Then the driver and session go,
  // analytics are reset, and the idiom returns to phone because some tests switch to tablet.
  ~BaseControllerTest() override {
    EXPECT_EQ(platform::Bundle::main().missingLocalizedKeys(), std::vector<std::string>{});
    // Runs only when a session exists and it has a download task; otherwise there is nothing to
    // cancel.
    if (auto task = app->session ? app->session->downloadTask() : nullptr) {
      task->cancel();
      fvtest::pumpUntil([&] { return task->isFinished(); });
    }
    keyServer.stop();
    driver.reset();
    app->session.reset();
    LMA::sharedInstance().reset();
    platform::Device::current().setUserInterfaceIdiom(platform::InterfaceIdiom::Phone);
  }

  // A file put where the system puts documents opened in the application.
  std::string inboxDocument(const std::string& name, const std::string& bytes) {
    // The documents directory's "Inbox" folder is the only place BaseController takes a document
    // from, so test documents are written here.
    const auto inbox = std::filesystem::path(sandbox.shared()->documentsDirectory()) / "Inbox";
    std::filesystem::create_directories(inbox);
    std::ofstream(inbox / name) << bytes;
    return (inbox / name).string();
  }
  // Where taken documents end up; the tests check that they are moved here and that older ones are
  // removed.
  std::filesystem::path tempInbox() const { return std::filesystem::path(sandbox.shared()->temporaryDirectory()) / "Inbox"; }
  std::shared_ptr<platform::ViewController> top() const { return app->navigation->topViewController(); }
  // What the screen presented in its own navigation controller was made as.
  std::string presentedScreen() const {
    auto navigation = std::dynamic_pointer_cast<platform::NavigationController>(app->root->presentedViewController());
    if (!navigation || navigation->viewControllers().empty()) return "nothing";
    auto screen = std::dynamic_pointer_cast<fvtest::StandInScreen>(navigation->viewControllers().front());
    return screen ? screen->made : "another screen";
  }

  std::shared_ptr<SessionApp> app = std::make_shared<SessionApp>();
};

// --- The screen on top is the session's delegate and takes the buttons.

TEST_F(BaseControllerTest, TheScreenOnTopIsTheSessionsDelegateAfterPushPopAndModalClose) {
  // Both idioms behave alike except while a form sheet is up, where a phone covers the screen and
  // a tablet leaves it showing.
  for (auto idiom : {platform::InterfaceIdiom::Phone, platform::InterfaceIdiom::Pad}) {
    SCOPED_TRACE(idiom == platform::InterfaceIdiom::Pad ? "tablet" : "phone");
    platform::Device::current().setUserInterfaceIdiom(idiom);
    auto root = app->root;
    // Asserted rather than expected, because every later check in the loop compares against the
    // root.
    ASSERT_EQ(app->session->delegate(), root);
    EXPECT_FALSE(root->btnPressed());

    auto pushed = std::make_shared<TakingScreen>();
    app->navigation->pushViewController(pushed, true);
    driver->settle();
    EXPECT_EQ(app->session->delegate(), pushed);
    // A pushed screen covers the root, so the root's btnPressed answers true, meaning the press is
    // ignored.
    EXPECT_TRUE(root->btnPressed()) << "the covered screen refuses its buttons";
    EXPECT_FALSE(pushed->btnPressed());

    app->navigation->popViewController(true);
    driver->settle();
    EXPECT_EQ(app->session->delegate(), root);
    EXPECT_FALSE(root->btnPressed());

    // A box over the screen: a full screen on a phone, a form sheet that
    // leaves the screen showing on a tablet.
    root->presentInNavigation(std::make_shared<FVUIModalViewController>());
    // presentInNavigation uses a form sheet with a vertical cover transition on both idioms.
    driver->settle();
    ASSERT_TRUE(root->presentedViewController());
    EXPECT_EQ(root->presentedViewController()->modalPresentationStyle(), platform::ModalPresentationStyle::FormSheet);
    EXPECT_EQ(root->presentedViewController()->modalTransitionStyle(), platform::ModalTransitionStyle::CoverVertical);
    // Only on a phone does the sheet hide the root, so only there does the root refuse its
    // buttons.
    EXPECT_EQ(root->btnPressed(), idiom == platform::InterfaceIdiom::Phone);
    root->dismissModalView();
    driver->settle();
    EXPECT_FALSE(root->presentedViewController());
    EXPECT_FALSE(root->btnPressed());
    // After the modal closes, the root holds the session's delegate again.
    EXPECT_EQ(app->session->delegate(), root);
  }
}

TEST_F(BaseControllerTest, BarsCarryTheMoreButtonAndAGreyBottomBar) {
  auto root = app->root;
  EXPECT_EQ(root->navigationItem().rightBarButtonItem(), root->barButtonMore());
  EXPECT_FALSE(root->navigationItem().hidesBackButton());
  ASSERT_TRUE(root->bottomView());
  // Each colour channel is 211 of 255.
  EXPECT_EQ(root->bottomView()->backgroundColor(), platform::Color::rgb(211.0 / 255, 211.0 / 255, 211.0 / 255));
}

TEST_F(BaseControllerTest, FullAndModalScreensAreReportedByName) {
  // The substring "iewWill" catches both the full-screen names (viewWill…) and the modal names
  // (modalviewWill…).
  auto calls = [] {
    std::vector<std::string> seen;
    for (const auto& call : StatusEvent::sharedInstance().recordedCalls())
      if (call.method.find("iewWill") != std::string::npos) seen.push_back(call.method);
    return seen;
  };
  auto modal = std::make_shared<FVUIModalViewController>();
  app->root->presentViewController(modal, false);
  driver->settle();
  app->root->dismissViewController(false);
  driver->settle();
  const auto seen = calls();
  // The record keeps only the latest calls, so the test reads its end.
  ASSERT_GE(seen.size(), 3u);
  // The expected order is: the modal appears, the modal disappears, then the root reports
  // viewWillAppear as it shows again.
  EXPECT_EQ(std::vector<std::string>(seen.end() - 3, seen.end()),
            (std::vector<std::string>{"modalviewWillAppear", "modalviewWillDisappear", "viewWillAppear"}));
}

// A settings screen reports with its own screenName as the only argument.
TEST_F(BaseControllerTest, ASettingsScreenReportsItselfAsItAppearsAndAsItSaysItCloses) {
  class SettingsScreen : public FVUIModalPrefViewController {
   public:
    std::string screenName() const override { return "SettingsScreen"; }
  };
  auto settings = std::make_shared<SettingsScreen>();
  app->root->presentViewController(settings, false);
  driver->settle();
  auto calls = StatusEvent::sharedInstance().recordedCalls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().method, "modalviewWillAppear");
  EXPECT_EQ(calls.back().arguments, platform::Array{platform::Value("SettingsScreen")});

  // viewWillDismiss alone triggers the disappear report, with no dismissal actually run.
  settings->viewWillDismiss();
  calls = StatusEvent::sharedInstance().recordedCalls();
  EXPECT_EQ(calls.back().method, "modalviewWillDisappear");
}

// --- Handed-over content

TEST_F(BaseControllerTest, AnInboxDocumentMovesToTheTemporaryInboxAndOpensTheSendScreenHalfASecondLater) {
  // The document is moved rather than copied: the inbox file is gone and the temporary inbox holds
  // the same bytes.
  const std::string first = inboxDocument("a.pdf", "first");
  EXPECT_TRUE(app->root->receivedContent(platform::Url::fileUrl(first)));
  EXPECT_FALSE(std::filesystem::exists(first));
  EXPECT_EQ(readWhole(tempInbox() / "a.pdf"), "first");
  // At 0.45 s nothing has been made yet; by 0.55 s the content delay of 0.5 s has passed, and the
  // send screen exists and is on top.
  ASSERT_TRUE(driver->advance(Duration(0.45)).ok());
  EXPECT_TRUE(later.made().empty()) << "not before half a second";
  ASSERT_TRUE(driver->advance(Duration(0.1)).ok());
  EXPECT_EQ(later.made(), std::vector<std::string>{"send " + (tempInbox() / "a.pdf").string()});
  EXPECT_EQ(top(), later.screens.back());

  // A second document replaces the first.
  app->navigation->popToRootViewController(false);
  driver->settle();
  const std::string second = inboxDocument("b.txt", "second");
  EXPECT_TRUE(app->root->receivedContent(platform::Url::fileUrl(second)));
  // Taking a new hand-over removes the earlier document from the temporary inbox.
  EXPECT_FALSE(std::filesystem::exists(tempInbox() / "a.pdf"));
  EXPECT_EQ(readWhole(tempInbox() / "b.txt"), "second");
}

// Several files handed over at once (opened together, or dropped) arrive
// one by one within the half second: they become one send, and two of one
// name from different folders both stay.
TEST_F(BaseControllerTest, DocumentsHandedOverTogetherBecomeOneSend) {
  // Timeline: a.pdf arrives at 0 s, and b.txt and a second a.pdf arrive at 0.1 s. All of them fall
  // inside the 0.5 s delay started by the first, so by 0.6 s exactly one send has been made, with
  // the items in the order they came.
  EXPECT_TRUE(app->root->receivedContent(platform::Url::fileUrl(inboxDocument("a.pdf", "first"))));
  ASSERT_TRUE(driver->advance(Duration(0.1)).ok());
  EXPECT_TRUE(app->root->receivedContent(platform::Url::fileUrl(inboxDocument("b.txt", "second"))));
  EXPECT_TRUE(app->root->receivedContent(platform::Url::fileUrl(inboxDocument("a.pdf", "same name"))));
  ASSERT_TRUE(driver->advance(Duration(0.5)).ok());
  EXPECT_EQ(later.made(), std::vector<std::string>{"send " + (tempInbox() / "a.pdf").string() + " " +
                                                    (tempInbox() / "b.txt").string() + " " +
                                                    (tempInbox() / "a-1.pdf").string()});
  EXPECT_EQ(readWhole(tempInbox() / "a.pdf"), "first");
  EXPECT_EQ(readWhole(tempInbox() / "a-1.pdf"), "same name");

  // A later document starts a send of its own.
  app->navigation->popToRootViewController(false);
  driver->settle();
  // Once the gathered send has been made, a new document starts a fresh gathering, and the earlier
  // documents are cleared from the temporary inbox.
  EXPECT_TRUE(app->root->receivedContent(platform::Url::fileUrl(inboxDocument("c.txt", "third"))));
  ASSERT_TRUE(driver->advance(Duration(0.6)).ok());
  EXPECT_EQ(later.made().back(), "send " + (tempInbox() / "c.txt").string());
  EXPECT_FALSE(std::filesystem::exists(tempInbox() / "b.txt"));
}

TEST_F(BaseControllerTest, ADocumentOutsideTheInboxIsRefusedAndLeftInPlace) {
  const auto documents = std::filesystem::path(sandbox.shared()->documentsDirectory());
  std::ofstream(documents / "secret.txt") << "keep";
  inboxDocument("in.txt", "x");
  std::filesystem::create_symlink(documents / "secret.txt", documents / "Inbox" / "link.txt");
  // Each case must be refused: a file directly in Documents, a path that climbs out of the inbox
  // with "..", a symbolic link in the inbox that points elsewhere, the inbox folder itself, and a
  // system file.
  const std::string cases[] = {
      (documents / "secret.txt").string(),              // in Documents itself
      (documents / "Inbox" / ".." / "secret.txt").string(),  // climbs out of the inbox
      (documents / "Inbox" / "link.txt").string(),      // a link to a file elsewhere
      (documents / "Inbox").string(),                   // the folder itself
      "/etc/hostname",
  };
  for (const auto& path : cases) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(app->root->receivedContent(platform::Url::fileUrl(path)));
    driver->settle();
    auto alert = alertOnTop();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->message(), strings.text("altdlg_no_support_message"));
    // Confirming clears the alert, so the next case's alertOnTop check sees only its own alert.
    ASSERT_TRUE(driver->tapPanelButton(strings.text("btn_confirm")).ok());
    ASSERT_TRUE(driver->advance(Duration(1)).ok());
    // A refused document schedules no send, even after a full second.
    EXPECT_TRUE(later.made().empty());
  }
  // Neither the link's target nor the link itself is touched.
  EXPECT_EQ(readWhole(documents / "secret.txt"), "keep");
  EXPECT_TRUE(std::filesystem::is_symlink(documents / "Inbox" / "link.txt"));
}

// The expected key differs by scheme: for the first, the whole URL text including its scheme; for
// the second, only the part after the scheme.
TEST_F(BaseControllerTest, KeyLinksStartAReceiveHalfASecondLaterAndPushTheProgressScreen) {
  struct Case {
    std::string url;
    std::string key;
  } cases[] = {
      {"ferrovane://k/482913", "ferrovane://k/482913"},  // the whole text, scheme included
      {"ferrovanekey://482913", "482913"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    app->navigation->popToRootViewController(false);
    driver->settle();
    EXPECT_TRUE(app->root->receivedContent(*platform::Url::parse(c.url)));
    ASSERT_TRUE(driver->advance(Duration(0.45)).ok());
    // The key is not set before the 0.5 s delay has passed, and is set once 0.55 s has gone by.
    EXPECT_NE(app->session->key(), OptionalText(c.key));
    ASSERT_TRUE(driver->advance(Duration(0.1)).ok());
    EXPECT_EQ(app->session->key(), OptionalText(c.key));
    EXPECT_FALSE(app->session->isStartReceiveByKey());
    EXPECT_EQ(app->session->type(), TransferMode::Receive);
    ASSERT_TRUE(later.screens.size() > 0);
    EXPECT_EQ(top(), later.screens.back());
    EXPECT_EQ(later.screens.back()->made, "progress");
    // Cancel, wait and reset, so the next case starts with an idle session.
    app->session->downloadTask()->cancel();
    fvtest::pumpUntil([&] { return app->session->downloadTask()->isFinished(); });
    app->session->reset();
  }
}

// Any other scheme still answers true, yet schedules nothing, shows no alert and leaves the
// session without a mode.
TEST_F(BaseControllerTest, AnotherSchemeIsAnsweredYesAndDoesNothing) {
  EXPECT_TRUE(app->root->receivedContent(*platform::Url::parse("https://example.com/x")));
  ASSERT_TRUE(driver->advance(Duration(1)).ok());
  EXPECT_TRUE(later.made().empty());
  EXPECT_FALSE(alertOnTop());
  EXPECT_EQ(app->session->type(), TransferMode::None);
}

TEST_F(BaseControllerTest, AScreenThatRefusesContentShowsTheBusyAlertAndTheDocumentStays) {
  // Refusing content sends handed-over documents to the busy alert instead of the send path.
  app->root->takesContent = false;
  const std::string document = inboxDocument("a.pdf", "first");
  EXPECT_TRUE(app->root->receivedContent(platform::Url::fileUrl(document)));
  driver->settle();
  auto alert = alertOnTop();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->tag(), BaseController::kAlertRunningTag);
  EXPECT_EQ(alert->title(), strings.text("altdlg_running_title"));
  EXPECT_EQ(alert->message(), strings.text("altdlg_running_message"));
  // A refused document stays in the inbox, unmoved.
  EXPECT_TRUE(std::filesystem::exists(document));
  // More documents of the same hand-over (a folder's files) add no alert.
  const std::string second = inboxDocument("b.pdf", "second");
  // A further document from the same hand-over reuses the alert already showing.
  EXPECT_TRUE(app->root->receivedContent(platform::Url::fileUrl(second)));
  driver->settle();
  EXPECT_EQ(alertOnTop(), alert);
  ASSERT_TRUE(driver->tapPanelButton(strings.text("btn_confirm")).ok());
  driver->settle();
  // After confirming, no second alert follows for the second document.
  EXPECT_FALSE(alertOnTop()) << "one busy alert for documents handed in together";
  ASSERT_TRUE(driver->advance(Duration(1)).ok());
  EXPECT_TRUE(later.made().empty());
}

// --- Preview

TEST_F(BaseControllerTest, APreviewThatCannotBeShownGivesTheNoSupportAlert) {
  // A missing file gives the no-support alert with an empty title.
  app->root->showPreview(sandbox.shared()->documentsDirectory() + "/missing.xyz");
  driver->settle();
  auto alert = alertOnTop();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->message(), strings.text("altdlg_no_support_message"));
  EXPECT_EQ(alert->title(), "");
}

TEST_F(BaseControllerTest, EndingAPreviewOpensTheReceivedBox) {
  const std::string file = sandbox.shared()->documentsDirectory() + "/note.txt";
  std::ofstream(file) << "a received note";
  app->root->showPreview(file);
  driver->settle();
  ASSERT_TRUE(app->root->presentedViewController()) << "the preview is up";
  EXPECT_EQ(presentedScreen(), "another screen");
  // Tapping Done ends the preview, and didEndPreview then opens the received box.
  ASSERT_TRUE(driver->tap("Done").ok());
  driver->settle();
  EXPECT_EQ(presentedScreen(), "received box 0");
  // The driver recorded no refused presentation while the preview closed and the box opened.
  EXPECT_EQ(driver->refusals(), std::vector<std::string>{});
}

// --- The option menu and the screens it opens

TEST_F(BaseControllerTest, TheMoreButtonShowsTheMenuFromThisScreenAndTakesTheTellAFriendSheetAway) {
  // The tell-a-friend sheet is shown with the root as its parent.
  auto root = app->root;
  root->optionMenuDelegateOnSelectedIntroduceApp();
  driver->settle();
  auto introduce = IntroduceApp::sharedInstance();
  ASSERT_TRUE(introduce->uiActionSheet());
  EXPECT_EQ(driver->topPanel(), introduce->uiActionSheet());
  EXPECT_EQ(introduce->parent(), root);

  // The More button first takes away the tell-a-friend sheet, then the option menu is shown once,
  // by the root.
  root->barButtonMore()->activate();
  driver->settle();
  EXPECT_NE(driver->topPanel(), introduce->uiActionSheet()) << "the tell-a-friend sheet goes first";
  ASSERT_EQ(later.optionMenuShownBy.size(), 1u);
  EXPECT_EQ(later.optionMenuShownBy[0].lock(), root);
}

TEST_F(BaseControllerTest, TheMenuClosesWhenItsScreenIsCoveredOrRotates) {
  // Pushing a screen covers the root, and the covered screen's menu is dismissed: the count
  // reaches 1.
  app->navigation->pushViewController(std::make_shared<TakingScreen>(), false);
  driver->settle();
  EXPECT_EQ(later.optionMenuDismissed, 1) << "the covered screen's menu";
  // A rotation dismisses the menu again, so the count goes from 1 to 2.
  ASSERT_TRUE(driver->rotate(platform::InterfaceOrientation::LandscapeLeft).ok());
  EXPECT_EQ(later.optionMenuDismissed, 2);
}

TEST_F(BaseControllerTest, EachMenuRowPresentsItsScreenInANavigationControllerAsAFormSheet) {
  struct Row {
    void (BaseController::*choose)();
    std::string made;
  } rows[] = {
      {&BaseController::optionMenuDelegateOnSelectedUserInfo, "account"},
      {&BaseController::optionMenuDelegateOnSelectedReceivedFile, "received box 0"},
      {&BaseController::optionMenuDelegateOnSelectedSendImmediately, "sent items"},
      {&BaseController::optionMenuDelegateOnSelectedSendOnServer, "server box"},
      {&BaseController::optionMenuDelegateOnSelectedFriends, "friends"},
      {&BaseController::optionMenuDelegateOnSelectedAppSettings, "settings"},
  };
  for (auto idiom : {platform::InterfaceIdiom::Phone, platform::InterfaceIdiom::Pad}) {
    platform::Device::current().setUserInterfaceIdiom(idiom);
    for (const auto& row : rows) {
      SCOPED_TRACE(row.made + (idiom == platform::InterfaceIdiom::Pad ? " on a tablet" : " on a phone"));
      ((*app->root).*row.choose)();
      driver->settle();
      auto presented = app->root->presentedViewController();
      ASSERT_TRUE(presented);
      EXPECT_EQ(presentedScreen(), row.made);
      EXPECT_EQ(presented->modalPresentationStyle(), platform::ModalPresentationStyle::FormSheet);
      EXPECT_EQ(presented->modalTransitionStyle(), platform::ModalTransitionStyle::CoverVertical);
      // Closed between rows so that the next presentation starts with nothing presented.
      app->root->dismissModalView();
      driver->settle();
    }
  }
}

TEST_F(BaseControllerTest, TheBoxesOfferNoResendWhileTheScreenRefusesContent) {
  app->session->runDownload("482913", true);
  app->root->takesContent = false;
  app->root->showReceivedBox();
  driver->settle();
  EXPECT_EQ(presentedScreen(), "received box 3 transferring");
  app->root->dismissModalView();
  driver->settle();
  app->root->showSentImmediatelyBox();
  driver->settle();
  // The sent-items box is made without a send offer while the screen refuses content.
  EXPECT_EQ(presentedScreen(), "sent items without send");
}

TEST_F(BaseControllerTest, SettingsDoneClosesTheSettings) {
  app->root->showPreference();
  driver->settle();
  ASSERT_EQ(presentedScreen(), "settings");
  // The Done call names the settings screen that was made, which closes it and leaves the root as
  // the session's delegate.
  app->root->prefViewControllerOnDone(*later.screens.back());
  driver->settle();
  EXPECT_FALSE(app->root->presentedViewController());
  EXPECT_EQ(app->session->delegate(), app->root);
}

TEST_F(BaseControllerTest, AScreenNotYetInstalledOpensNothing) {
  // With no makers installed, the menu row, the received box and the More button all present
  // nothing, and nothing fails.
  LaterScreens::shared().clear();
  app->root->optionMenuDelegateOnSelectedFriends();
  app->root->showReceivedBox();
  app->root->barButtonMore()->activate();
  driver->settle();
  EXPECT_FALSE(app->root->presentedViewController());
}

// --- Delayed steps hold the screen weakly

TEST_F(BaseControllerTest, ADelayedStepOfAScreenThatIsGoneDoesNothing) {
  auto pushed = std::make_shared<TakingScreen>();
  app->navigation->pushViewController(pushed, false);
  driver->settle();
  // The progress step is scheduled for 0.5 s, then the screen is popped and released before it
  // runs.
  pushed->showTransferProgress4ReceiveContentOnMainThread("k", Duration(0.5));
  app->navigation->popViewController(false);
  std::weak_ptr<TakingScreen> gone = pushed;
  pushed.reset();
  driver->settle();
  // The screen is truly gone, so nothing scheduled keeps it alive; the delayed step holds it only
  // weakly.
  ASSERT_TRUE(gone.expired());
  ASSERT_TRUE(driver->advance(Duration(1)).ok());
  // The step found no screen and did nothing: no receive started.
  EXPECT_EQ(app->session->type(), TransferMode::None);
}

}  // namespace
}  // namespace fv
