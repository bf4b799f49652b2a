/*
 * Drives the whole application through a screen driver to check the root screen and the upload
 * chooser. It covers the layout on phone and tablet and at several window sizes, the session reset
 * on each return to the root, keyboard focus order, opening the receive screen, the chooser's
 * rows, and the contact picker flow. Each test starts from a reset shared application with a fixed
 * profile name. Screens built through LaterScreens are recorded in `later`, which the tests read
 * to see what was opened. Screenshots are saved as PNG samples.
 */
#include "ui/ModeSelector.h"

#include <gtest/gtest.h>

#include "analytics/LMA.h"
#include "analytics/StatusEvent.h"
#include "data/prefs/PrefManager.h"
#include "platform/device/Device.h"
#include "platform/media/AddressBook.h"
#include "platform/ui/navigation/NavigationController.h"
#include "platform/ui/views/Application.h"
#include "platform/ui/navigation/NavigationItem.h"
#include "platform/ui/handoff/PeoplePicker.h"
#include "platform/ui/tables/TableView.h"
#include "platform/ui/UiTestSupport.h"
#include "platform/ui/driver/InputMapper.h"
#include "platform/ui/driver/ScreenRenderer.h"
#include "transfer/TransferTestSupport.h"
#include "ui/UiTestSupport.h"
#include "ui/send/UploadFileSelector.h"

namespace fv {
namespace {

using platform::Duration;

// The application launched to its root screen.
class RootScreensTest : public ::testing::Test, public fvtest::ScreenTestGround {
 protected:
  // Resetting the shared application first keeps an earlier test's screens from leaking in. The
  // profile name set here is the label text the layout test looks for.
  RootScreensTest() {
    platform::Application::sharedApplication().reset();
    PrefManager::setProfileName("Ann's phone");
  }
  // These checks live in the destructor so they run after every test body, including one that
  // stopped early on a failed ASSERT.
  ~RootScreensTest() override {
    EXPECT_EQ(platform::Bundle::main().missingLocalizedKeys(), std::vector<std::string>{})
        << "every text shown is in the strings table";
    EXPECT_EQ(driver->refusals(), std::vector<std::string>{});
    // An unfinished download, such as the one started by runDownload, is cancelled before the key
    // server stops and the driver is released.
    if (auto task = app->transferManager()->downloadTask(); task && !task->isFinished()) task->cancel();
    keyServer.stop();
    driver.reset();
    LMA::sharedInstance().reset();
    // The idiom is device-wide state; putting Phone back keeps the tablet case from reaching later
    // tests.
    platform::Device::current().setUserInterfaceIdiom(platform::InterfaceIdiom::Phone);
  }
  // In gtest, a failed ASSERT inside this void helper returns only from the helper, and the
  // calling test goes on.
  void launch() {
    ASSERT_TRUE(driver->launch(app));
    driver->settle();
  }
  std::shared_ptr<platform::ViewController> top() const { return app->naviController()->topViewController(); }
  template <class Screen>
  std::shared_ptr<Screen> topAs() const {
    // This yields null when the top screen is of another type, so ASSERT_TRUE(topAs<X>()) checks
    // the screen's type.
    return std::dynamic_pointer_cast<Screen>(top());
  }
  void save(const std::string& name) {
    EXPECT_TRUE(fvtest::succeeded(driver->savePng(fvtest::uiSamplePath(name).string())));
  }

  std::shared_ptr<fvtest::RecordingAppDelegate> app = std::make_shared<fvtest::RecordingAppDelegate>();
};

// Each case resets the application and makes a fresh delegate after setting the idiom, because the
// root picks its layout name in its constructor.
TEST_F(RootScreensTest, TheRootShowsSendReceiveAndTheProfileNameOnPhoneAndTablet) {
  struct Case {
    platform::InterfaceIdiom idiom;
    const char* nib;
    const char* sample;
  } cases[] = {
      {platform::InterfaceIdiom::Phone, "ModeSelector", "root-phone.png"},
      {platform::InterfaceIdiom::Pad, "ModeSelector_iPad", "root-tablet.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nib);
    platform::Application::sharedApplication().reset();
    platform::Device::current().setUserInterfaceIdiom(c.idiom);
    app = std::make_shared<fvtest::RecordingAppDelegate>();
    launch();
    auto root = topAs<ModeSelector>();
    ASSERT_TRUE(root);
    // The nib name shows which branch of the constructor's idiom check was taken.
    EXPECT_EQ(root->nibName(), c.nib);
    const std::string text = driver->printScreen();
    // These quoted forms match the driver's text dump of the screen: the title, the profile label
    // and both buttons.
    for (const char* shown : {"\"ferrovane\"", "label \"Ann's phone\"", "button \"Send\"", "button \"Receive\""})
      EXPECT_NE(text.find(shown), std::string::npos) << shown << " in\n" << text;
    save(c.sample);
  }
}

// While the root is covered, a download starts and the profile is renamed. Going back must show
// the new name, no transfer mode or key, and the root as the session delegate, all set by
// viewWillAppear.
TEST_F(RootScreensTest, EveryReturnToTheRootResetsTheSessionAndTheRootHearsIt) {
  launch();
  auto root = topAs<ModeSelector>();
  ASSERT_TRUE(fvtest::succeeded(driver->tap("Send")));
  ASSERT_TRUE(topAs<UploadFileSelector>());
  EXPECT_TRUE(root->btnPressed()) << "the covered root refuses its buttons";

  app->transferManager()->runDownload("482913", true);
  PrefManager::setProfileName("Renamed");
  ASSERT_TRUE(fvtest::succeeded(driver->tapBack()));
  EXPECT_EQ(top(), root);
  EXPECT_EQ(app->transferManager()->type(), TransferMode::None);
  EXPECT_EQ(app->transferManager()->key(), std::nullopt) << "the key shown before is dropped";
  EXPECT_EQ(std::dynamic_pointer_cast<platform::ViewController>(app->transferManager()->delegate()), root);
  EXPECT_EQ(root->lblProfileName()->text(), "Renamed");
}

// A desktop keyboard on the root: Tab reaches the menu as well as Send and
// Receive, and F10 opens the menu.
TEST_F(RootScreensTest, TabReachesTheMenuSendAndReceiveAndF10OpensTheMenu) {
  launch();
  platform::InputMapper input;
  std::vector<std::string> reached;
  // Four presses show focus moving from the menu to Send and Receive and then wrapping back to the
  // menu.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(input.pressTab());
    reached.push_back(platform::keyboardFocusDescription());
  }
  EXPECT_EQ(reached, (std::vector<std::string>{"bar item [Menu]", "button \"Send\"", "button \"Receive\"",
                                              "bar item [Menu]"}));
  EXPECT_NE(driver->printScreen().find("[image \"Menu\"]"), std::string::npos) << "the menu is named";
  ASSERT_TRUE(input.pressMenuKey());
  driver->settle();
  // Exactly one option menu must have been shown after the menu key.
  EXPECT_EQ(later.optionMenuShownBy.size(), 1u);
  platform::setKeyboardFocus({});
}

// In a desktop window the screens lay out to its size, from the least to a
// whole screen: reflowed, nothing shown leaves the window, the text at its
// own size.
TEST_F(RootScreensTest, TheRootAndTheChooserLayOutToTheWindowsSize) {
  // The sizes run from the smallest window to a whole 1920 x 1080 screen.
  const platform::Size sizes[] = {{360, 560}, {420, 640}, {1920, 1080}};
  for (const auto& size : sizes) {
    const std::string name = std::to_string(static_cast<int>(size.width)) + "x" + std::to_string(static_cast<int>(size.height));
    SCOPED_TRACE(name);
    // The screen size applies only within this loop pass.
    const fvtest::ScopedScreenSize screenSize(size);
    platform::Application::sharedApplication().reset();
    app = std::make_shared<fvtest::RecordingAppDelegate>();
    launch();
    auto window = platform::Application::sharedApplication().keyWindow();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->bounds().size, size);
    const std::string text = driver->printScreen();
    // rfind with position 0 is a prefix test: the dump must begin with, for example, "screen
    // 360x560 portrait".
    EXPECT_EQ(text.rfind("screen " + name + " portrait", 0), 0u) << text;
    // An empty list means no shown element reaches outside the window.
    EXPECT_EQ(fvtest::shownOutside(*window), std::vector<std::string>{});
    auto root = topAs<ModeSelector>();
    ASSERT_TRUE(root);
    EXPECT_EQ(root->view()->bounds().width(), size.width) << "the screen fills the window's width";
    save("root-" + name + ".png");
    ASSERT_TRUE(fvtest::succeeded(driver->tap("Send")));
    driver->settle();
    EXPECT_EQ(fvtest::shownOutside(*window), std::vector<std::string>{});
    save("chooser-" + name + ".png");
  }
}

TEST_F(RootScreensTest, ReceiveOpensTheReceiveScreen) {
  launch();
  ASSERT_TRUE(fvtest::succeeded(driver->tap("Receive")));
  // A single tap must build exactly one screen, the receive screen, and show it on top.
  EXPECT_EQ(later.made(), std::vector<std::string>{"receive"});
  EXPECT_EQ(top(), later.screens.back());
}

TEST_F(RootScreensTest, TheChooserListsFourKindsEachLeadingToItsPicker) {
  launch();
  ASSERT_TRUE(fvtest::succeeded(driver->tap("Send")));
  auto chooser = topAs<UploadFileSelector>();
  ASSERT_TRUE(chooser);
  const std::string text = driver->printScreen();
  for (const char* key : {"mvsnd_file_selector_title", "mvsnd_file_selector_filetype_subtitle",
                          "mvsnd_file_selector_filetype_image", "mvsnd_file_selector_filetype_video",
                          "mvsnd_file_selector_filetype_contact", "recvbox_title", "go_main"})
    EXPECT_NE(text.find(strings.text(key)), std::string::npos) << key << " in\n" << text;
  save("chooser.png");

  struct Row {
    int row;
    std::string made;
  } rows[] = {{0, "album 0"}, {1, "album 1"}, {3, "files " + PrefManager::getDownloadPath()}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.row);
    ASSERT_TRUE(fvtest::succeeded(driver->tapRow(*chooser->mainTableView(), platform::IndexPath{0, r.row})));
    ASSERT_FALSE(later.screens.empty());
    EXPECT_EQ(later.screens.back()->made, r.made);
    EXPECT_EQ(top(), later.screens.back());
    ASSERT_TRUE(fvtest::succeeded(driver->tapBack()));
    EXPECT_EQ(top(), chooser);
  }
  // After coming back from a picker, the chooser's back button is titled with the file-type
  // subtitle.
  EXPECT_EQ(chooser->navigationItem().backBarButtonItem()->title(),
            strings.text("mvsnd_file_selector_filetype_subtitle"));

  ASSERT_TRUE(fvtest::succeeded(driver->tap(strings.text("go_main"))));
  EXPECT_TRUE(topAs<ModeSelector>()) << "cancel goes back to the root";
}

TEST_F(RootScreensTest, AChosenContactClosesThePickerAndOpensTheSendScreenHalfASecondLater) {
  platform::Person ann{7, "Ann", "", "Lee", {{"work", "ann@example.com"}}, {{"mobile", "+1 (555) 0100"}}};
  platform::Person bob{3, "Bob", "", "Stone", {}, {{"home", "555 0123"}}};
  ASSERT_TRUE(platform::AddressBook::save({ann, bob}, sandbox.sandbox()));
  launch();
  ASSERT_TRUE(fvtest::succeeded(driver->tap("Send")));
  auto chooser = topAs<UploadFileSelector>();
  ASSERT_TRUE(fvtest::succeeded(driver->tapRow(*chooser->mainTableView(), platform::IndexPath{0, 2})));
  auto picker = chooser->peoplePicker();
  ASSERT_TRUE(picker);
  EXPECT_EQ(chooser->presentedViewController(), picker);
  EXPECT_EQ(picker->displayedProperties(),
            (std::vector<platform::PersonProperty>{platform::PersonProperty::Phone, platform::PersonProperty::Email}));
  save("chooser-contacts.png");

  ASSERT_TRUE(fvtest::succeeded(driver->tap("Ann Lee")));
  EXPECT_FALSE(chooser->presentedViewController()) << "the picker closes first";
  EXPECT_TRUE(later.made().empty());
  // Nothing is made at 0.45 s, and the send screen exists at 0.55 s. So it opens between those two
  // times, about half a second after the tap.
  ASSERT_TRUE(driver->advance(Duration(0.45)).ok());
  EXPECT_TRUE(later.made().empty());
  ASSERT_TRUE(driver->advance(Duration(0.1)).ok());
  EXPECT_EQ(later.made(), std::vector<std::string>{"send contact Ann Lee"});
  EXPECT_EQ(top(), later.screens.back());
  // Once a contact send has opened, the chooser's back button title is empty.
  EXPECT_EQ(chooser->navigationItem().backBarButtonItem()->title(), "");

  EXPECT_EQ(fvtest::recordedClicks(10), 1);

  // Neither the picker's card nor a card of its own calls or mails anyone.
  EXPECT_FALSE(chooser->shouldContinueAfterSelectingPerson(*picker, ann, platform::PersonProperty::Phone, 0));
  auto card = std::make_shared<platform::PersonViewController>();
  card->setDisplayedPerson(ann);
  card->setPersonViewDelegate(std::weak_ptr<platform::PersonViewControllerDelegate>(chooser));
  chooser->presentViewController(card, false);
  driver->settle();
  ASSERT_TRUE(fvtest::succeeded(driver->tapRow(*card->tableView(), platform::IndexPath{0, 0})));
  // No opened URLs means no call or mail was started from the card.
  EXPECT_TRUE(platform::Application::sharedApplication().openedURLs().empty());
  chooser->dismissViewController(false);
  driver->settle();

  // The picker is made once and kept.
  ASSERT_TRUE(fvtest::succeeded(driver->tapBack()));
  ASSERT_TRUE(fvtest::succeeded(driver->tapRow(*chooser->mainTableView(), platform::IndexPath{0, 2})));
  // A second visit to row 2 presents the same picker instance.
  EXPECT_EQ(chooser->peoplePicker(), picker);
  ASSERT_TRUE(fvtest::succeeded(driver->tap("Cancel")));
  EXPECT_FALSE(chooser->presentedViewController());
}

}  // namespace
}  // namespace fv
