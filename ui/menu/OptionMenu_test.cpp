// The option menu worked from a main screen's overflow button through the
// interface driver: its rows in order, the message and usage click behind
// each, the review row, replacing and taking the sheet away, and answers
// that arrive after the screen went.

#include "ui/menu/OptionMenu.h"

#include <gtest/gtest.h>

#include "platform/ui/driver/InputMapper.h"
#include "platform/ui/driver/ScreenRenderer.h"

#include "analytics/LMA.h"
#include "analytics/StatusEvent.h"
#include "data/files/Utils.h"
#include "data/prefs/PrefManager.h"
#include "data/prefs/PrefWriteReview.h"
#include "transfer/sharing/WriteReviewAlert.h"
#include "platform/device/Device.h"
#include "platform/ui/views/Application.h"
#include "platform/ui/UiTestSupport.h"
#include "platform/ui/alerts/ActionSheet.h"
#include "platform/ui/driver/ScreenRenderer.h"
#include "platform/ui/driver/UiDriver.h"
#include "platform/ui/navigation/NavigationController.h"
#include "platform/ui/navigation/NavigationItem.h"
#include "ui/UiTestSupport.h"
#include "ui/menu/MenuScreens.h"

namespace fv {
namespace {

// The usage clicks reported since `mark` (a recordedCallCount()), in order.
std::vector<std::int64_t> clicksSince(std::uint64_t mark) {
  std::vector<std::int64_t> clicks;
  for (const auto& call : StatusEvent::sharedInstance().recordedCallsSince(mark))
    if (call.method == "onClick" && call.arguments.size() == 1) clicks.push_back(call.arguments[0].asInt());
  return clicks;
}

// A main screen that writes each menu message into a log that outlives it,
// with the clicks reported since the screen was made when the message
// came, then opens what the message opens.
class MenuRecordingScreen : public BaseController {
 public:
  struct Heard {
    std::string message;
    std::size_t clicksBefore;
  };
  std::shared_ptr<std::vector<Heard>> log = std::make_shared<std::vector<Heard>>();
  const std::uint64_t usageMark = StatusEvent::sharedInstance().recordedCallCount();

  void optionMenuDelegateOnSelectedUserInfo() override {
    hear("userInfo");
    BaseController::optionMenuDelegateOnSelectedUserInfo();
  }
  void optionMenuDelegateOnSelectedReceivedFile() override {
    hear("receivedFile");
    BaseController::optionMenuDelegateOnSelectedReceivedFile();
  }
  void optionMenuDelegateOnSelectedSendImmediately() override {
    hear("sendImmediately");
    BaseController::optionMenuDelegateOnSelectedSendImmediately();
  }
  void optionMenuDelegateOnSelectedSendOnServer() override {
    hear("sendOnServer");
    BaseController::optionMenuDelegateOnSelectedSendOnServer();
  }
  void optionMenuDelegateOnSelectedFriends() override {
    hear("friends");
    BaseController::optionMenuDelegateOnSelectedFriends();
  }
  void optionMenuDelegateOnSelectedAppSettings() override {
    hear("appSettings");
    BaseController::optionMenuDelegateOnSelectedAppSettings();
  }
  void optionMenuDelegateOnSelectedIntroduceApp() override {
    hear("introduceApp");
    BaseController::optionMenuDelegateOnSelectedIntroduceApp();
  }

 private:
  void hear(std::string message) { log->push_back({std::move(message), clicksSince(usageMark).size()}); }
};

using MenuApp = fvtest::SessionStackApp<MenuRecordingScreen>;

class OptionMenuTest : public ::testing::Test, public fvtest::ScreenTestGround {
 protected:
  OptionMenuTest() {
    installMenuScreens(LaterScreens::shared());
    PrefManager::setProfileName(OptionalText("Ada's phone"));
    EXPECT_TRUE(driver->launch(app));
    driver->settle();
  }
  ~OptionMenuTest() override {
    EXPECT_EQ(platform::Bundle::main().missingLocalizedKeys(), std::vector<std::string>{});
    EXPECT_EQ(driver->refusals(), std::vector<std::string>{});
    OptionMenu::sharedInstance()->dismiss(false);
    keyServer.stop();
    driver.reset();
    app->session.reset();
    LMA::sharedInstance().reset();
    platform::Device::current().setUserInterfaceIdiom(platform::InterfaceIdiom::Phone);
    platform::Application::sharedApplication().reset();
  }

  // The menu as the user opens it: the overflow button of `screen`.
  std::shared_ptr<platform::ActionSheet> openMenu(BaseController& screen) {
    screen.barButtonMore()->activate();
    driver->settle();
    auto sheet = OptionMenu::sharedInstance()->uiActionSheet();
    EXPECT_TRUE(sheet && driver->topPanel() == sheet);
    return sheet;
  }
  // What the root screen presents in its own navigation controller.
  std::string presentedScreen() const {
    auto navigation = std::dynamic_pointer_cast<platform::NavigationController>(app->root->presentedViewController());
    if (!navigation || navigation->viewControllers().empty()) return "nothing";
    auto screen = std::dynamic_pointer_cast<fvtest::StandInScreen>(navigation->viewControllers().front());
    return screen ? screen->made : "another screen";
  }
  // The usage clicks reported since the root screen was made.
  std::vector<std::int64_t> menuClicksSoFar() const { return clicksSince(app->root->usageMark); }
  std::vector<std::string> heard() const {
    std::vector<std::string> messages;
    for (const auto& entry : *app->root->log) messages.push_back(entry.message);
    return messages;
  }

  std::shared_ptr<MenuApp> app = std::make_shared<MenuApp>();
};

TEST_F(OptionMenuTest, TheSheetShowsTheProfileNameThenTheSevenRowsThenCancel) {
  auto sheet = openMenu(*app->root);
  ASSERT_TRUE(sheet);
  EXPECT_EQ(sheet->title(), "");
  EXPECT_EQ(sheet->buttonTitles(),
            (std::vector<std::string>{"Ada's phone", "Received files", "Sent files", "Files on the server", "Friends",
                                      "Settings", "Tell a friend about Ferrovane", "Write a review", "Cancel"}));
  EXPECT_EQ(sheet->destructiveButtonIndex(), OptionMenu::kButtonUserInfo);
  EXPECT_EQ(sheet->cancelButtonIndex(), OptionMenu::kButtonCancel);
  EXPECT_EQ(OptionMenu::sharedInstance()->parent(), app->root);
  EXPECT_NE(driver->printScreen().find("Write a review"), std::string::npos);
  const auto shot = driver->renderScreen();
  ASSERT_TRUE(shot);
  EXPECT_TRUE(fvtest::succeeded(platform::writePng(*shot, 2, fvtest::uiSamplePath("option-menu.png").string())));
}

// Each row tells the screen first and reports its click after; the profile
// row opens the account screen and reports nothing.
TEST_F(OptionMenuTest, EachRowSendsItsMessageAndThenItsClick) {
  struct Row {
    int index;
    std::string message;
    std::optional<std::int64_t> click;
    std::string opens;
  } rows[] = {
      {OptionMenu::kButtonUserInfo, "userInfo", std::nullopt, "account"},
      {OptionMenu::kButtonReceivedFile, "receivedFile", 0, "received box 0"},
      {OptionMenu::kButtonSendImmediately, "sendImmediately", 1, "sent items"},
      {OptionMenu::kButtonSendOnServer, "sendOnServer", 2, "server box"},
      {OptionMenu::kButtonFriends, "friends", 3, "friends"},
      {OptionMenu::kButtonAppSettings, "appSettings", 4, "settings"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    app->root->log->clear();
    openMenu(*app->root);
    const auto clicksBefore = menuClicksSoFar();
    ASSERT_TRUE(driver->tapPanelButton(row.index).ok());
    driver->settle();
    ASSERT_EQ(heard(), std::vector<std::string>{row.message});
    EXPECT_EQ(app->root->log->front().clicksBefore, clicksBefore.size()) << "the message comes before the click";
    auto expected = clicksBefore;
    if (row.click) expected.push_back(*row.click);
    EXPECT_EQ(menuClicksSoFar(), expected);
    EXPECT_EQ(presentedScreen(), row.opens);
    app->root->dismissModalView();
    driver->settle();
  }
  // The invitation opens the tell-a-friend sheet from the same button.
  app->root->log->clear();
  openMenu(*app->root);
  const auto clicksBefore = menuClicksSoFar();
  ASSERT_TRUE(driver->tapPanelButton(OptionMenu::kButtonIntroduceApp).ok());
  driver->settle();
  EXPECT_EQ(heard(), std::vector<std::string>{"introduceApp"});
  auto expected = clicksBefore;
  expected.push_back(5);
  EXPECT_EQ(menuClicksSoFar(), expected);
  EXPECT_NE(driver->topPanel(), nullptr);
  EXPECT_NE(driver->topPanel(), OptionMenu::sharedInstance()->uiActionSheet());
}

// The menu by keyboard alone: F10 opens it, Tab goes through its rows, Return
// takes the one reached, Escape closes it choosing nothing.
TEST_F(OptionMenuTest, TheKeyboardOpensTheMenuChoosesARowAndClosesIt) {
  platform::InputMapper input;
  ASSERT_TRUE(input.pressMenuKey());
  driver->settle();
  ASSERT_TRUE(OptionMenu::sharedInstance()->uiActionSheet());
  ASSERT_EQ(driver->topPanel(), OptionMenu::sharedInstance()->uiActionSheet());
  std::vector<std::string> reached;
  while (platform::keyboardFocusDescription() != "button [Settings]" && reached.size() < 12) {
    ASSERT_TRUE(input.pressTab());
    reached.push_back(platform::keyboardFocusDescription());
  }
  EXPECT_EQ(reached, (std::vector<std::string>{"button [Ada's phone]", "button [Received files]", "button [Sent files]",
                                              "button [Files on the server]", "button [Friends]", "button [Settings]"}));
  ASSERT_TRUE(input.pressReturn());
  driver->settle();
  EXPECT_EQ(heard(), std::vector<std::string>{"appSettings"});
  EXPECT_EQ(presentedScreen(), "settings");
  app->root->dismissModalView();
  driver->settle();

  app->root->log->clear();
  ASSERT_TRUE(input.pressMenuKey());
  driver->settle();
  ASSERT_TRUE(driver->topPanel());
  ASSERT_TRUE(input.pressEscape());
  driver->settle();
  EXPECT_EQ(driver->topPanel(), nullptr);
  EXPECT_TRUE(heard().empty()) << "Escape chooses nothing";
  EXPECT_EQ(presentedScreen(), "nothing");
  platform::setKeyboardFocus({});
}

// A host without a store (a desktop) shows no review row: Cancel takes its
// place and, tapped or pressed as Escape, chooses nothing and opens no store.
TEST_F(OptionMenuTest, AHostWithoutAStoreShowsNoReviewRowAndItsCancelChoosesNothing) {
  const bool hadStore = WriteReviewAlert::setHostHasStore(false);
  auto sheet = openMenu(*app->root);
  ASSERT_TRUE(sheet);
  EXPECT_EQ(sheet->buttonTitles(),
            (std::vector<std::string>{"Ada's phone", "Received files", "Sent files", "Files on the server", "Friends",
                                      "Settings", "Tell a friend about Ferrovane", "Cancel"}));
  EXPECT_EQ(driver->printScreen().find("Write a review"), std::string::npos);
  const auto countdown = PrefWriteReview::sharedInstance()->countdown();
  ASSERT_TRUE(driver->tapPanelButton(sheet->cancelButtonIndex()).ok());
  driver->settle();
  EXPECT_EQ(driver->topPanel(), nullptr);
  EXPECT_TRUE(heard().empty());
  EXPECT_TRUE(platform::Application::sharedApplication().openedURLs().empty());
  EXPECT_EQ(PrefWriteReview::sharedInstance()->countdown(), countdown);
  // Taken away by the screen: the same, through the sheet's own Cancel.
  openMenu(*app->root);
  OptionMenu::sharedInstance()->dismiss(false);
  driver->settle();
  EXPECT_EQ(driver->topPanel(), nullptr);
  EXPECT_TRUE(heard().empty());
  EXPECT_TRUE(platform::Application::sharedApplication().openedURLs().empty());
  (void)WriteReviewAlert::setHostHasStore(hadStore);
}

TEST_F(OptionMenuTest, TheReviewRowRestartsTheCountdownAndOpensTheStoreWithoutAClick) {
  PrefWriteReview::sharedInstance()->reduceCountdown();
  ASSERT_NE(PrefWriteReview::sharedInstance()->countdown(), PrefWriteReview::kInitialCountdown);
  openMenu(*app->root);
  const auto clicksBefore = menuClicksSoFar();
  ASSERT_TRUE(driver->tapPanelButton(OptionMenu::kButtonWriteAReview).ok());
  driver->settle();
  EXPECT_EQ(PrefWriteReview::sharedInstance()->countdown(), PrefWriteReview::kInitialCountdown);
  EXPECT_EQ(platform::Application::sharedApplication().openedURLs(), std::vector<std::string>{Utils::appStoreUrl()});
  EXPECT_EQ(menuClicksSoFar(), clicksBefore);
  EXPECT_TRUE(heard().empty());
  EXPECT_EQ(presentedScreen(), "nothing");
}

TEST_F(OptionMenuTest, CancelAndDismissChooseNothing) {
  openMenu(*app->root);
  const auto clicksBefore = menuClicksSoFar();
  ASSERT_TRUE(driver->tapPanelButton("Cancel").ok());
  driver->settle();
  openMenu(*app->root);
  OptionMenu::sharedInstance()->dismiss(true);
  driver->settle();
  EXPECT_EQ(driver->topPanel(), nullptr);
  EXPECT_TRUE(heard().empty());
  EXPECT_EQ(menuClicksSoFar(), clicksBefore);
  EXPECT_EQ(presentedScreen(), "nothing");
}

TEST_F(OptionMenuTest, ShowingAgainReplacesTheSheet) {
  auto first = openMenu(*app->root);
  auto second = openMenu(*app->root);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first, second);
  EXPECT_FALSE(first->isVisible());
  EXPECT_EQ(platform::AlertPanel::shownPanels(), std::vector<std::shared_ptr<platform::AlertPanel>>{second});
  // On a tablet the sheet points at a rectangle of the screen instead.
  platform::Device::current().setUserInterfaceIdiom(platform::InterfaceIdiom::Pad);
  OptionMenu::sharedInstance()->showFromRect({10, 10, 40, 40}, app->root, app->root);
  driver->settle();
  auto third = OptionMenu::sharedInstance()->uiActionSheet();
  EXPECT_FALSE(second->isVisible());
  EXPECT_EQ(platform::AlertPanel::shownPanels(), std::vector<std::shared_ptr<platform::AlertPanel>>{third});
  ASSERT_TRUE(driver->tapPanelButton("Friends").ok());
  driver->settle();
  EXPECT_EQ(heard(), std::vector<std::string>{"friends"}) << "only the sheet on screen answers";
}

TEST_F(OptionMenuTest, AScreenThatIsCoveredClosesTheMenuChoosingNothing) {
  openMenu(*app->root);
  const auto clicksBefore = menuClicksSoFar();
  app->navigation->pushViewController(std::make_shared<BaseController>(), false);
  driver->settle();
  EXPECT_EQ(driver->topPanel(), nullptr);
  EXPECT_TRUE(heard().empty());
  EXPECT_EQ(menuClicksSoFar(), clicksBefore);
}

TEST_F(OptionMenuTest, AChoiceThatArrivesAfterTheScreenWentIsDropped) {
  // A screen that nothing else holds shows the menu; the row is tapped and
  // its answer comes on the next turn of the main loop, by when the screen
  // has gone.
  auto screen = std::make_shared<MenuRecordingScreen>();
  const auto log = screen->log;
  std::weak_ptr<MenuRecordingScreen> gone = screen;
  OptionMenu::sharedInstance()->showFromBarButtonItem(*screen->barButtonMore(), false, screen, screen);
  driver->settle();
  auto sheet = OptionMenu::sharedInstance()->uiActionSheet();
  ASSERT_TRUE(sheet && sheet->isVisible());
  const auto clicksBefore = menuClicksSoFar();
  ASSERT_TRUE(sheet->tapButton(OptionMenu::kButtonFriends));
  screen.reset();
  ASSERT_TRUE(gone.expired());
  driver->settle();
  EXPECT_TRUE(log->empty());
  EXPECT_EQ(menuClicksSoFar(), clicksBefore);
  EXPECT_EQ(presentedScreen(), "nothing");
}

}  // namespace
}  // namespace fv
