/*
 * Checks the keyboard end to end through a UI driver. The fixture launches a single-screen app
 * with two fields and a text view, records every keyboard notification as its short name plus end
 * frame, and puts the device back to a portrait phone afterwards. The tests compare those records
 * with the expected frames for phone and tablet across a turn, check that editing moving between
 * inputs posts one show and one hide, and check the rectangle-text round trip directly.
 */
#include "platform/ui/controls/Keyboard.h"

#include <gtest/gtest.h>

#include "platform/device/Device.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/storage/Sandbox.h"
#include "platform/ui/UiTestSupport.h"
#include "platform/ui/controls/TextField.h"
#include "platform/ui/controls/TextView.h"
#include "platform/ui/driver/UiDriver.h"
#include "platform/ui/navigation/ViewController.h"
#include "platform/ui/views/Window.h"

namespace platform {
namespace {

using fvtest::succeeded;

// A screen with two fields and a text view, every keyboard notification
// written down as "<Name> <end frame>".
struct FormScreen : ViewController {
  std::shared_ptr<TextField> first = std::make_shared<TextField>(Rect{20, 80, 280, 31});
  std::shared_ptr<TextField> second = std::make_shared<TextField>(Rect{20, 120, 280, 31});
  std::shared_ptr<TextView> notes = std::make_shared<TextView>(Rect{20, 160, 280, 60});
  void viewDidLoad() override {
    for (auto& field : {first, second}) {
      field->setBorderStyle(TextBorderStyle::RoundedRect);
      view()->addSubview(field);
    }
    view()->addSubview(notes);
  }
};

using FormApp = fvtest::SingleScreenApp<FormScreen>;

class KeyboardTest : public ::testing::Test {
 protected:
  KeyboardTest() {
    // Observes every name, since the empty name is passed, and keeps only those starting with the
    // keyboard prefix.
    subscription = NotificationCenter::defaultCenter().observe("", [this](const Notification& n) {
      if (!n.name.starts_with("UIKeyboard")) return;
      // Drops the 10-character "UIKeyboard" prefix and the 12-character "Notification" suffix, so
      // "UIKeyboardWillShowNotification" becomes "WillShow".
      std::string line = n.name.substr(10, n.name.size() - 10 - 12);  // "WillShow" ...
      line += " " + n.userInfo[kKeyboardFrameEndUserInfoKey].asString();
      // Every keyboard notification must carry the fixed 0.25-second duration.
      EXPECT_EQ(n.userInfo[kKeyboardAnimationDurationUserInfoKey].asDouble(), kKeyboardAnimationDuration);
      posted.push_back(line);
    });
  }
  ~KeyboardTest() override {
    driver.reset();
    // Tests change the idiom and orientation on the shared Device::current(), so they are put back
    // for the next test.
    Device::current().setUserInterfaceIdiom(InterfaceIdiom::Phone);
    Device::current().setOrientation(DeviceOrientation::Portrait);
  }
  void launch() { ASSERT_TRUE(driver->launch(app)); }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(Date::fromSeconds(1'400'000'000));
  ScopedClock useClock{clock};
  ScopedTemporarySandbox sandbox;
  std::unique_ptr<UiDriver> driver = std::make_unique<UiDriver>();
  std::shared_ptr<FormApp> app = std::make_shared<FormApp>();
  std::vector<std::string> posted;
  Subscription subscription;
};

TEST_F(KeyboardTest, FramesFollowTheDeviceAndTheOrientationAndATurnPostsThemAgain) {
  struct Case {
    InterfaceIdiom idiom;
    std::string portrait, landscape;  // end frames
  } cases[] = {
      {InterfaceIdiom::Phone, "{{0, 264}, {320, 216}}", "{{0, 158}, {480, 162}}"},
      {InterfaceIdiom::Pad, "{{0, 760}, {768, 264}}", "{{0, 416}, {1024, 352}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.portrait);
    // Each case gets a fresh driver and app after the idiom is set, so launch sizes the window for
    // that device.
    driver = std::make_unique<UiDriver>();
    Device::current().setUserInterfaceIdiom(c.idiom);
    Device::current().setOrientation(DeviceOrientation::Portrait);
    app = std::make_shared<FormApp>();
    launch();
    // Cleared after launch so only the tap, the turn and the resign are compared.
    posted.clear();
    ASSERT_TRUE(succeeded(driver->tap(*app->screen->first)));
    EXPECT_TRUE(Keyboard::isVisible());
    ASSERT_TRUE(succeeded(driver->rotate(InterfaceOrientation::LandscapeLeft)));
    // Resigning directly ends editing without a hand-over, so the keyboard hides at the landscape
    // size.
    ASSERT_TRUE(app->screen->first->resignFirstResponder());
    // Off-screen frames start at the window height: phone portrait 320 x 480 gives y 480,
    // landscape 480 x 320 gives y 320; pad 768 x 1024 gives 1024, and 1024 x 768 gives 768.
    const std::string offPortrait = c.idiom == InterfaceIdiom::Phone ? "{{0, 480}, {320, 216}}" : "{{0, 1024}, {768, 264}}";
    const std::string offLandscape = c.idiom == InterfaceIdiom::Phone ? "{{0, 320}, {480, 162}}" : "{{0, 768}, {1024, 352}}";
    EXPECT_EQ(posted, (std::vector<std::string>{
                          "WillShow " + c.portrait, "DidShow " + c.portrait,          // the field began
                          "WillHide " + offPortrait, "DidHide " + offPortrait,        // the turn
                          "WillShow " + c.landscape, "DidShow " + c.landscape,        //
                          "WillHide " + offLandscape, "DidHide " + offLandscape}));  // the field resigned
    EXPECT_FALSE(Keyboard::isVisible());
  }
}

TEST_F(KeyboardTest, EditingThatPassesBetweenInputsKeepsTheKeyboardUp) {
  launch();
  ASSERT_TRUE(succeeded(driver->tap(*app->screen->first)));
  ASSERT_TRUE(succeeded(driver->tap(*app->screen->second)));
  ASSERT_TRUE(succeeded(driver->tap(*app->screen->notes)));
  EXPECT_TRUE(app->screen->notes->isFirstResponder());
  // Only the first tap shows; the two later taps hand editing over and post nothing.
  EXPECT_EQ(posted.size(), 2u);  // will- and did-show, once
  EXPECT_NE(driver->printScreen().find("text view \"\" (editing)\nkeyboard\n"), std::string::npos);
  ASSERT_TRUE(app->screen->view()->endEditing(true));
  EXPECT_EQ(posted.size(), 4u);
  // substr(8) drops "DidHide ", leaving the end frame text, which must parse to the off-screen
  // portrait phone frame.
  EXPECT_EQ(Keyboard::frameFromUserInfo(Dictionary{{kKeyboardFrameEndUserInfoKey, posted.back().substr(8)}}),
            (Rect{0, 480, 320, 216}));
  // A field taken off screen while editing ends editing, and the keyboard goes.
  auto lone = std::make_shared<TextField>(Rect{0, 0, 100, 30});
  app->window->addSubview(lone);
  ASSERT_TRUE(lone->becomeFirstResponder());
  EXPECT_TRUE(Keyboard::isVisible());
  // Removing the editing field from its superview must leave the keyboard down.
  lone->removeFromSuperview();
  EXPECT_FALSE(Keyboard::isVisible());
}

TEST(RectDescriptionTest, RoundTripsAndRefusesWhatIsNotARectangle) {
  EXPECT_EQ(rectDescription(Rect{0, 264.5, 320, 216}), "{{0, 264.5}, {320, 216}}");
  EXPECT_EQ(rectFromDescription("{{0, 264.5}, {320, 216}}"), (Rect{0, 264.5, 320, 216}));
  // Three numbers are too few.
  EXPECT_EQ(rectFromDescription("{{1, 2}, {3}}"), std::nullopt);
  // A run that is not a number refuses the whole text.
  EXPECT_EQ(rectFromDescription("{{1, x}, {3, 4}}"), std::nullopt);
  // An empty value has no string under the key.
  EXPECT_EQ(Keyboard::frameFromUserInfo(Value()), std::nullopt);
}

}  // namespace
}  // namespace platform
