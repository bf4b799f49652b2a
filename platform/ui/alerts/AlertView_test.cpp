/*
 * Drives AlertView and ActionSheet through the shared alert window and checks what their delegates
 * hear, using a Listener that logs every message. Each test starts from a reset application with a
 * key window holding a navigation controller, and ends by removing every panel, restoring the
 * phone idiom and resetting the application again. pump runs the main loop until nothing is left,
 * since "did" messages are only posted, and take reads the log and empties it. A last test covers
 * named pasteboards and writes to the general one from several threads.
 */
#include "platform/ui/alerts/AlertView.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/device/Device.h"
#include "platform/runtime/RunLoop.h"
#include "platform/ui/views/Application.h"
#include "platform/ui/alerts/ActionSheet.h"
#include "platform/ui/controls/Pasteboard.h"
#include "platform/ui/controls/TextField.h"
#include "platform/ui/navigation/NavigationController.h"
#include "platform/ui/views/Window.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// A screen that answers both kinds of panel and writes down what it hears.
struct Listener : AlertViewDelegate, ActionSheetDelegate {
  std::vector<std::string> log;
  // Lets a test turn the first other button off whatever the fields hold.
  bool enableOther = true;
  void clickedButtonAtIndex(AlertView& a, int i) override { log.push_back(tagged(a, "clicked", i)); }
  void willPresentAlertView(AlertView& a) override { log.push_back(tagged(a, "willPresent", -1)); }
  void didPresentAlertView(AlertView& a) override { log.push_back(tagged(a, "didPresent", -1)); }
  void willDismissWithButtonIndex(AlertView& a, int i) override { log.push_back(tagged(a, "willDismiss", i)); }
  void didDismissWithButtonIndex(AlertView& a, int i) override { log.push_back(tagged(a, "didDismiss", i)); }
  // Asked only for text-input styles, where field 0 exists.
  bool alertViewShouldEnableFirstOtherButton(AlertView& a) override {
    return enableOther && !a.textFieldAtIndex(0)->text().empty();
  }
  void clickedButtonAtIndex(ActionSheet&, int i) override { log.push_back("sheet clicked " + std::to_string(i)); }
  void didDismissWithButtonIndex(ActionSheet&, int i) override { log.push_back("sheet dismissed " + std::to_string(i)); }
  // Gives "<tag> <what>" plus the index when it is not negative, so the present messages, logged
  // with -1, carry none.
  static std::string tagged(AlertView& a, const char* what, int i) {
    return std::to_string(a.tag()) + " " + what + (i >= 0 ? " " + std::to_string(i) : "");
  }
};

class AlertTest : public ::testing::Test {
 protected:
  AlertTest() {
    Application::sharedApplication().reset();
    window->setRootViewController(NavigationController::withRoot(std::make_shared<ViewController>()));
    window->makeKeyAndVisible();
    pump();
  }
  ~AlertTest() override {
    // Clears panels a failed test left up, and restores the phone idiom one test changes.
    AlertPanel::removeAllPanels();
    Device::current().setUserInterfaceIdiom(InterfaceIdiom::Phone);
    window.reset();
    pump();
    Application::sharedApplication().reset();
  }
  void pump() {
    // A zero timeout returns as soon as no task was handled, so posted messages are delivered
    // without waiting.
    while (RunLoop::main()->runOnce(0s) == RunLoop::RunResult::Handled) {
    }
  }
  std::vector<std::string> take() { return std::exchange(listener->log, {}); }

  std::shared_ptr<Window> window = std::make_shared<Window>();
  std::shared_ptr<Listener> listener = std::make_shared<Listener>();
  using Lines = std::vector<std::string>;
};

TEST_F(AlertTest, ButtonIndexesReachTheDelegateAndTheAlertGoes) {
  // The given cancel title takes index 0, so Stop and Later become 1 and 2, and More, added later,
  // 3.
  auto alert = std::make_shared<AlertView>("Stop?", "Do you want to stop?", listener, "Cancel",
                                           std::vector<std::string>{"Stop", "Later"});
  alert->setTag(7);
  EXPECT_EQ(alert->cancelButtonIndex(), 0);
  EXPECT_EQ(alert->firstOtherButtonIndex(), 1);
  EXPECT_EQ(alert->addButtonWithTitle("More"), 3);
  alert->show();
  EXPECT_TRUE(alert->isVisible());
  EXPECT_EQ(Application::sharedApplication().keyWindow(), AlertPanel::alertWindow());
  EXPECT_EQ(AlertPanel::alertWindow()->windowLevel(), kWindowLevelAlert);
  pump();
  // Four buttons are stacked with the cancel button last, hence [Cancel] after [More].
  EXPECT_EQ(alert->printedText(), "alert \"Stop?\": \"Do you want to stop?\" [Stop] [Later] [More] [Cancel]");
  EXPECT_EQ(alert->buttonIndexTitled("Later"), 2);
  EXPECT_FALSE(alert->tapButton(9));
  EXPECT_TRUE(alert->tapButton(2));
  EXPECT_FALSE(alert->isVisible());
  // The alert window emptied, the test's own window is key again.
  EXPECT_EQ(Application::sharedApplication().keyWindow(), window);
  pump();
  // didPresent is logged only after the first pump, though it comes before the click in the log.
  EXPECT_EQ(take(), (Lines{"7 willPresent", "7 didPresent", "7 clicked 2", "7 willDismiss 2", "7 didDismiss 2"}));

  // Dismissed by the program: no click is reported.
  alert->show();
  // A dismissal by the program sends willDismiss and didDismiss but no clicked message.
  alert->dismissWithClickedButtonIndex(0, false);
  pump();
  EXPECT_EQ(take(), (Lines{"7 willPresent", "7 willDismiss 0", "7 didDismiss 0"}));
}

TEST_F(AlertTest, AlertsStackAndOnlyTheTopOneTakesTaps) {
  auto first = std::make_shared<AlertView>("First", "", listener, "OK");
  auto second = std::make_shared<AlertView>("Second", "", listener, "OK");
  first->setTag(1);
  second->setTag(2);
  first->show();
  second->show();
  EXPECT_EQ(AlertPanel::shownPanels().size(), 2u);
  // The second alert on top hides the first, which refuses taps until the second goes.
  EXPECT_TRUE(first->isHidden());
  EXPECT_FALSE(first->tapButton(0));
  EXPECT_TRUE(second->tapButton(0));
  EXPECT_FALSE(first->isHidden());
  EXPECT_TRUE(first->tapButton(0));
  EXPECT_EQ(AlertPanel::alertWindow(), nullptr);
  // A gone delegate is not called; the alert still works.
  listener.reset();
  auto orphan = std::make_shared<AlertView>("Orphan", "", std::weak_ptr<AlertViewDelegate>(), "OK");
  orphan->show();
  EXPECT_TRUE(orphan->tapButton(0));
  pump();
}

TEST_F(AlertTest, TextInputAlertsEnableTheirButtonAsTheDelegateSays) {
  auto alert = std::make_shared<AlertView>("Name", "", listener, "Cancel", std::vector<std::string>{"Save"});
  // The login style makes two fields, the second secure; index 2 has none.
  alert->setAlertViewStyle(AlertViewStyle::LoginAndPasswordInput);
  ASSERT_TRUE(alert->textFieldAtIndex(1));
  EXPECT_TRUE(alert->textFieldAtIndex(1)->isSecureTextEntry());
  EXPECT_EQ(alert->textFieldAtIndex(2), nullptr);
  alert->show();
  auto field = alert->textFieldAtIndex(0);
  EXPECT_TRUE(field->isFirstResponder());
  // Field 0 is empty, so the delegate says no and Save (index 1) is refused.
  EXPECT_FALSE(alert->tapButton(1));  // nothing typed: disabled
  EXPECT_NE(alert->printedText().find("[Save] (disabled)"), std::string::npos);
  // The tap right after the edit works because tapButton recomputes the enabled state itself.
  field->insertText("k");
  EXPECT_TRUE(alert->tapButton(1));
  // No tag was set, so the log lines begin with 0.
  EXPECT_EQ(take().back(), "0 willDismiss 1");
}

TEST_F(AlertTest, SheetButtonsAreNumberedAsThePlatformDoes) {
  // Destructive first at 0, Mail and Copy at 1 and 2, then Cancel at 3.
  auto sheet = std::make_shared<ActionSheet>("Share", listener, "Cancel", "Delete",
                                             std::vector<std::string>{"Mail", "Copy"});
  EXPECT_EQ(sheet->destructiveButtonIndex(), 0);
  EXPECT_EQ(sheet->firstOtherButtonIndex(), 1);
  EXPECT_EQ(sheet->cancelButtonIndex(), 3);
  sheet->showInView(*window);
  EXPECT_EQ(sheet->printedText(), "action sheet \"Share\": [Delete] (destructive) [Mail] [Copy] [Cancel]");
  EXPECT_EQ(sheet->frame().maxY(), 472);  // at the bottom of the phone's screen
  EXPECT_TRUE(sheet->tapButton(2));
  pump();
  EXPECT_EQ(take(), (Lines{"sheet clicked 2", "sheet dismissed 2"}));
}

// A sheet whose place in a window of any size can be asked.
struct PlacedSheet : ActionSheet {
  using ActionSheet::ActionSheet;
  Rect placed(Size window) const { return placement(window); }
};

// A sheet spans a phone's window less its margins, on its side too; a wide
// window (a desktop's, full screen) gets one of a readable width, centred,
// not rows across the whole screen.
TEST_F(AlertTest, ASheetSpansAPhonesWindowAndIsCentredAtAReadableWidthInAWideOne) {
  const PlacedSheet sheet("", listener, "Cancel", std::nullopt, std::vector<std::string>{"Settings"});
  struct Case {
    Size window;
    Rect placed;
  };
  // Each sheet is 96 tall with 8 below it: 480 - 96 - 8 = 376. The 1920 window gets a 600-wide
  // sheet at (1920 - 600) / 2 = 660; the 617 one would start at 8.5 and is rounded to 9.
  const Case cases[] = {
      {{320, 480}, {8, 376, 304, 96}},
      {{568, 320}, {8, 216, 552, 96}},
      {{1920, 1080}, {660, 976, 600, 96}},
      {{617, 700}, {9, 596, 600, 96}},  // a whole point each side, not a half
  };
  for (const auto& c : cases)
    EXPECT_EQ(sheet.placed(c.window), c.placed) << c.window.width << "x" << c.window.height;
}

TEST_F(AlertTest, OnATabletASheetPointsAtItsBarItemWithoutACancelButton) {
  // The tablet idiom makes the sheet a popover; the fixture's teardown puts the phone idiom back.
  Device::current().setUserInterfaceIdiom(InterfaceIdiom::Pad);
  auto tablet = std::make_shared<Window>();
  auto screen = std::make_shared<ViewController>();
  auto more = BarButtonItem::withTitle("More");
  screen->navigationItem().setRightBarButtonItem(more);
  tablet->setRootViewController(NavigationController::withRoot(screen));
  tablet->makeKeyAndVisible();
  tablet->layoutIfNeeded();
  auto sheet = std::make_shared<ActionSheet>("", listener, "Cancel", std::nullopt, std::vector<std::string>{"Settings"});
  sheet->showFromBarButtonItem(*more, true);
  EXPECT_EQ(sheet->printedText(), "action sheet: [Settings]");
  // The sheet starts below 20 and a 44 bar, plus the arrow's length.
  EXPECT_EQ(sheet->frame().minY(), 20 + 44 + kPopoverArrowLength);  // just below the bar, the arrow between
  EXPECT_GT(sheet->frame().minX(), 768 / 2);
  EXPECT_FALSE(sheet->dimsWhatLiesBelow());
  // Settings is 0 and the unshown Cancel 1, so the outside tap reports index 1.
  EXPECT_TRUE(sheet->tapOutside());  // stands for the cancel button
  pump();
  EXPECT_EQ(take(), (Lines{"sheet clicked 1", "sheet dismissed 1"}));
}

TEST(PasteboardTest, NamedPasteboardsAreMadeFoundAndRemoved) {
  auto general = Pasteboard::general();
  // The general pasteboard is one object, answered on every call.
  EXPECT_EQ(Pasteboard::general(), general);
  const long before = general->changeCount();
  general->setString("123456");
  EXPECT_EQ(general->string(), "123456");
  EXPECT_EQ(general->changeCount(), before + 1);
  // Setting data replaces the string, so string() then answers none and the one type is listed.
  general->setData(Bytes{1, 2, 3}, "public.png");
  EXPECT_FALSE(general->string());
  EXPECT_EQ(general->types(), (std::vector<std::string>{"public.png"}));
  EXPECT_EQ(general->dataForType("public.png"), (Bytes{1, 2, 3}));

  EXPECT_EQ(Pasteboard::withName("keys", false), nullptr);
  auto keys = Pasteboard::withName("keys", true);
  // The invalid last byte comes back replaced, as the expected string shows.
  keys->setString("bad\xff");
  EXPECT_EQ(Pasteboard::withName("keys", false), keys);
  EXPECT_EQ(keys->string(), "bad\xef\xbf\xbd");
  // Removing the name stops lookups but leaves the object working for those holding it.
  Pasteboard::remove("keys");
  EXPECT_EQ(Pasteboard::withName("keys", false), nullptr);
  EXPECT_EQ(keys->string(), "bad\xef\xbf\xbd");  // still usable by its holder
  EXPECT_NE(Pasteboard::withUniqueName()->name(), Pasteboard::withUniqueName()->name());

  // Four threads write 100 strings each; together with the two earlier writes, the count rises by
  // exactly 402.
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&] {
      for (int i = 0; i < 100; ++i) general->setString(std::to_string(i));
    });
  for (auto& w : writers) w.join();
  EXPECT_EQ(general->changeCount(), before + 2 + 400);
}

}  // namespace
}  // namespace platform
