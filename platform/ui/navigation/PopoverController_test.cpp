/*
 * Drives popover controllers through the UI driver, on an app whose one Compose screen sits in a
 * navigation controller. Compose opens a navigation-wrapped table from its left bar item and acts
 * as the popover's delegate. The table's appearance callbacks, its row picks and the delegate
 * calls all append to Compose's log, so each test checks the order of events by comparing that log
 * with a whole expected list. The fixture gives each test a manual clock and a temporary sandbox,
 * and on teardown hands the device back as a phone in portrait.
 */
#include "platform/ui/navigation/PopoverController.h"

#include <gtest/gtest.h>

#include "platform/device/Device.h"
#include "platform/storage/Sandbox.h"
#include "platform/ui/UiTestSupport.h"
#include "platform/ui/alerts/ActionSheet.h"
#include "platform/ui/controls/Button.h"
#include "platform/ui/driver/UiDriver.h"
#include "platform/ui/navigation/NavigationController.h"
#include "platform/ui/tables/TableViewController.h"
#include "platform/ui/views/Window.h"

namespace platform {
namespace {

using fvtest::succeeded;

// What a popover shows: a list of recipients, its appearance written down.
struct Recipients : TableViewController {
  std::vector<std::string> names{"Ann Lee", "Bob Stone", "Chris Moss"};
  // Points at Compose's log and must be set before the table appears or a row is picked, because
  // the callbacks below write through it without a check.
  std::vector<std::string>* log = nullptr;
  void viewDidLoad() override { setTitle("Recipients"); }
  void viewDidAppear(bool) override { log->push_back("content appeared"); }
  void viewDidDisappear(bool) override { log->push_back("content disappeared"); }
  // The row count follows names, so every path.row handed to the two methods below indexes names
  // within range; with three names the printed table reads "table (3 rows".
  int numberOfRowsInSection(TableView&, int) override { return static_cast<int>(names.size()); }
  std::shared_ptr<TableViewCell> cellForRowAtIndexPath(TableView&, const IndexPath& path) override {
    auto cell = std::make_shared<TableViewCell>();
    cell->textLabel()->setText(names[static_cast<std::size_t>(path.row)]);
    return cell;
  }
  void didSelectRowAtIndexPath(TableView&, const IndexPath& path) override {
    log->push_back("picked " + names[static_cast<std::size_t>(path.row)]);
  }
};

// A screen with a "To" bar item that opens the popover, and a button.
struct Compose : ViewController, PopoverControllerDelegate, ActionSheetDelegate {
  std::vector<std::string> log;
  // The left item anchors the popover; the right one anchors the action sheet in the last test.
  std::shared_ptr<BarButtonItem> to = BarButtonItem::withTitle("To");
  std::shared_ptr<BarButtonItem> more = BarButtonItem::withTitle("More");
  // Lies outside a popover anchored at the top bar, so tapping it shows whether the popover's
  // surroundings cover it; the last test also anchors a popover at it.
  std::shared_ptr<Button> send = std::make_shared<Button>(ButtonType::System, Rect{300, 500, 160, 44});
  std::shared_ptr<PopoverController> popover;
  // Returned from the should-dismiss call, so a test can make a tap outside keep the popover.
  bool allowDismiss = true;

  void viewDidLoad() override {
    setTitle("New post");
    navigationItem().setLeftBarButtonItem(to);
    navigationItem().setRightBarButtonItem(more);
    send->setTitle("Send");
    view()->addSubview(send);
  }
  void showRecipients() {
    auto content = std::make_shared<Recipients>();
    content->log = &log;
    // The content is a navigation controller around the table, which is why the refusal names
    // NavigationController and the printed popover shows a navigation bar above the Recipients
    // screen.
    popover = std::make_shared<PopoverController>(NavigationController::withRoot(content));
    popover->setPopoverContentSize(Size{300, 180});
    // The delegate is held weakly, and shared_from_this needs Compose to be owned by a shared_ptr;
    // the app holds it that way.
    popover->setDelegate(std::static_pointer_cast<Compose>(shared_from_this()));
    // The answer is logged at once, so "shown" or "refused" comes before the appearance entries,
    // which arrive only when the driver settles.
    log.push_back(popover->presentPopoverFromBarButtonItem(*to, kPopoverArrowDirectionAny, true) ? "shown" : "refused");
  }
  bool popoverControllerShouldDismissPopover(PopoverController&) override {
    log.push_back("should dismiss");
    return allowDismiss;
  }
  void popoverControllerDidDismissPopover(PopoverController&) override { log.push_back("did dismiss"); }
  void clickedButtonAtIndex(ActionSheet&, int index) override { log.push_back("sheet " + std::to_string(index)); }
};

using ComposeApp = fvtest::SingleScreenApp<Compose>;

class PopoverTest : public ::testing::Test {
 protected:
  // The body runs before the members are destroyed, so the driver goes before the app; then phone
  // and portrait are put back for the next test, whatever this one chose.
  ~PopoverTest() override {
    driver.reset();
    Device::current().setUserInterfaceIdiom(InterfaceIdiom::Phone);
    Device::current().setOrientation(DeviceOrientation::Portrait);
  }
  // The idiom must be set before launch for the app to start on that kind of device. ASSERT_TRUE
  // here returns only from this helper, not from the test.
  void launchOn(InterfaceIdiom idiom) {
    Device::current().setUserInterfaceIdiom(idiom);
    ASSERT_TRUE(driver->launch(app));
  }
  Compose& compose() { return *app->screen; }

  // Declared before useClock, so it exists before being installed and outlives the scope that
  // installs it.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(Date::fromSeconds(1'400'000'000));
  ScopedClock useClock{clock};
  ScopedTemporarySandbox sandbox;
  std::unique_ptr<UiDriver> driver = std::make_unique<UiDriver>();
  std::shared_ptr<ComposeApp> app = std::make_shared<ComposeApp>(fvtest::ScreenWrapping::InNavigation);
};

TEST_F(PopoverTest, APopoverOnAPhoneIsRefusedAndShowsNothing) {
  launchOn(InterfaceIdiom::Phone);
  compose().showRecipients();
  // Runs the posted work, so any appearance callback would already be in the log.
  driver->settle();
  EXPECT_EQ(compose().log, (std::vector<std::string>{"refused"}));
  EXPECT_FALSE(compose().popover->isPopoverVisible());
  EXPECT_TRUE(PopoverController::visiblePopovers().empty());
  EXPECT_EQ(driver->refusals(),
            (std::vector<std::string>{"presenting a popover of NavigationController on a phone: popovers are for tablets only"}));
  EXPECT_EQ(driver->printScreen().find("popover"), std::string::npos);
}

TEST_F(PopoverTest, OnATabletItPointsAtItsItemCoversTheRestAndGoesOnATapOutside) {
  launchOn(InterfaceIdiom::Pad);
  compose().showRecipients();
  driver->settle();
  auto& popover = *compose().popover;
  ASSERT_TRUE(popover.isPopoverVisible());
  // The item sits in the top bar, and Up, tried first, has room below it.
  EXPECT_EQ(popover.popoverArrowDirection(), kPopoverArrowDirectionUp);
  EXPECT_EQ(compose().log, (std::vector<std::string>{"shown", "content appeared"}));
  EXPECT_EQ(driver->topScreen()->screenName(), "Recipients");
  const std::string text = driver->printScreen();
  // Inside the popover the navigation bar's line comes before the screen line, because
  // printedLines puts a navigation controller's bar first.
  EXPECT_NE(text.find("popover (arrow up)\n  navigation bar: \"Recipients\"\n  screen Recipients\n  table (3 rows"),
            std::string::npos);
  EXPECT_TRUE(succeeded(driver->savePng(fvtest::uiSamplePath("popover-tablet.png").string())));

  // What lies outside is covered; the content takes taps.
  const Status covered = driver->tap(*compose().send);
  // The surroundings lie over the send button, so the driver refuses the tap, while a row inside
  // the box still takes one.
  ASSERT_FALSE(covered.ok());
  EXPECT_NE(covered.error().localizedDescription().find("covered by the area around a popover"), std::string::npos);
  ASSERT_TRUE(succeeded(driver->tap("Bob Stone")));
  EXPECT_EQ(compose().log.back(), "picked Bob Stone");

  // The delegate may keep it; then it goes, and is told so.
  compose().allowDismiss = false;
  // The tap itself succeeds even when the delegate keeps the popover; only the "should dismiss"
  // entry shows that it happened.
  ASSERT_TRUE(succeeded(driver->tapOutsidePopover()));
  EXPECT_TRUE(popover.isPopoverVisible());
  compose().allowDismiss = true;
  ASSERT_TRUE(succeeded(driver->tapOutsidePopover()));
  EXPECT_FALSE(popover.isPopoverVisible());
  EXPECT_EQ(compose().log, (std::vector<std::string>{"shown", "content appeared", "picked Bob Stone", "should dismiss",
                                                     "should dismiss", "did dismiss", "content disappeared"}));
  EXPECT_TRUE(succeeded(driver->tap(*compose().send)));
  // No popover is shown any more, so a tap outside has nothing to reach and fails.
  EXPECT_FALSE(driver->tapOutsidePopover().ok());
  EXPECT_TRUE(driver->refusals().empty());
}

TEST_F(PopoverTest, ItStaysAliveWhileShownFollowsATurnAndGoesQuietlyInCode) {
  launchOn(InterfaceIdiom::Pad);
  compose().showRecipients();
  std::weak_ptr<PopoverController> weak = compose().popover;
  // Only the popover being shown keeps it alive now; the weak pointer checks that it survives.
  compose().popover.reset();  // the owner lets go: it stays while shown
  driver->settle();
  ASSERT_FALSE(weak.expired());
  ASSERT_TRUE(succeeded(driver->rotate(InterfaceOrientation::LandscapeLeft)));
  // After the turn it points at the item where the item is now.
  const Rect item = *frameOfBarButtonItemOnScreen(*compose().to);
  const auto popover = weak.lock();
  auto content = popover->contentViewController()->view();
  const Rect shown = content->convertRectTo(content->bounds(), nullptr);
  EXPECT_EQ(popover->popoverArrowDirection(), kPopoverArrowDirectionUp);
  // The content starts below the item's bottom and less than 30 points under it, leaving room for
  // the arrow between them.
  EXPECT_GT(shown.minY(), item.maxY());
  EXPECT_LT(shown.minY(), item.maxY() + 30);
  // The item is at the left end of the bar, so the box is held in by the left margin and starts
  // left of the item's middle.
  EXPECT_LT(shown.minX(), item.midX());
  // 31 characters: the whole first line, newline included.
  EXPECT_EQ(driver->printScreen().substr(0, 31), "screen 1024x768 landscape left\n");
  // Passthrough views stay usable.
  popover->setPassthroughViews({compose().send});
  EXPECT_TRUE(succeeded(driver->tap(*compose().send)));
  // A dismissal in code makes no delegate call, so the log gains only the content's disappearance.
  popover->dismissPopoverAnimated(true);
  driver->settle();
  EXPECT_EQ(compose().log, (std::vector<std::string>{"shown", "content appeared", "content disappeared"}));
  EXPECT_TRUE(PopoverController::visiblePopovers().empty());
}

TEST_F(PopoverTest, NearTheBottomItPointsDownAndAnActionSheetShowsAsOne) {
  launchOn(InterfaceIdiom::Pad);
  auto content = std::make_shared<Recipients>();
  content->log = &compose().log;
  auto popover = std::make_shared<PopoverController>(content);
  popover->setPopoverContentSize(Size{240, 150});
  // With every direction permitted Up is tried first, and there is room for 150 points below the
  // button.
  ASSERT_TRUE(popover->presentPopoverFromRect(compose().send->bounds(), *compose().send, kPopoverArrowDirectionAny, false));
  driver->settle();
  EXPECT_EQ(popover->popoverArrowDirection(), kPopoverArrowDirectionUp);  // room below the button
  // Presenting again moves the shown popover; Up is no longer permitted, so Down, tried next, is
  // taken because there is room above the button.
  ASSERT_TRUE(popover->presentPopoverFromRect(compose().send->bounds(), *compose().send,
                                              kPopoverArrowDirectionDown | kPopoverArrowDirectionLeft, false));
  EXPECT_EQ(popover->popoverArrowDirection(), kPopoverArrowDirectionDown);
  popover->dismissPopoverAnimated(false);

  auto sheet = std::make_shared<ActionSheet>("Share the key", std::static_pointer_cast<Compose>(app->screen->shared_from_this()),
                                             "Cancel", std::nullopt, std::vector<std::string>{"E-mail", "Message", "Copy"});
  // On a tablet the sheet shows as a popover pointing at the right bar item.
  sheet->showFromBarButtonItem(*compose().more, true);
  driver->settle();
  const auto bitmap = driver->renderScreen();
  ASSERT_TRUE(bitmap);
  // Nothing is dimmed around it: the screen's white shows at a corner.
  EXPECT_EQ(fvtest::pixelAt(*bitmap, Point{5, 1000}, 2), (Rgba{255, 255, 255, 255}));
  EXPECT_TRUE(succeeded(driver->savePng(fvtest::uiSamplePath("sheet-popover-tablet.png").string())));
  // A tap outside reaches the sheet's delegate with index 3 and leaves no panel on top.
  ASSERT_TRUE(succeeded(driver->tapOutsidePopover()));
  EXPECT_EQ(compose().log.back(), "sheet 3");
  EXPECT_EQ(driver->topPanel(), nullptr);
}

}  // namespace
}  // namespace platform
