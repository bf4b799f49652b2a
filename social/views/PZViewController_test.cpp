/*
 * Tests the screen base inside a single-screen app driven by a UI driver. It checks the private
 * bar and canvas layout of a modal presentation, the order of delegate, event and handler calls
 * for Done and Cancel, that a plain presentation only reaches the delegate, and that a pushed
 * screen puts Done on the navigation item. A recording subclass and delegate write into one shared
 * vector, so the order across all three sources can be compared.
 */
#include "social/views/PZViewController.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/views/Application.h"
#include "platform/ui/UiTestSupport.h"
#include "platform/ui/driver/UiDriver.h"
#include "platform/ui/navigation/NavigationBar.h"
#include "platform/ui/navigation/NavigationController.h"
#include "platform/ui/navigation/NavigationItem.h"
#include "platform/ui/views/View.h"
#include "social/views/ViewsTestSupport.h"

namespace {

using fv::PZViewController;

// Writes down presses, app events and handler calls, in order.
class RecordingPicker : public PZViewController {
 public:
  // Records app events into the same list as the delegate and handler, keeping their relative
  // order visible.
  void logAppEvents(bool cancelled) override { events.push_back(cancelled ? "event cancelled" : "event done"); }
  std::vector<std::string> events;
};

class RecordingPickerDelegate : public fv::PZViewControllerDelegate {
 public:
  explicit RecordingPickerDelegate(std::vector<std::string>& events) : events_(events) {}
  void plazaViewControllerCancelWasPressed(PZViewController&) override { events_.push_back("delegate cancel"); }
  void plazaViewControllerDoneWasPressed(PZViewController&) override { events_.push_back("delegate done"); }

 private:
  // Refers into the picker's vector; the fixture declares picker before delegate, so the picker is
  // destroyed after it and the reference stays valid.
  std::vector<std::string>& events_;
};

class PZViewControllerTest : public ::testing::Test {
 protected:
  // Fixes the screen scale for the whole test.
  fvtest::ScopedScreenScale scale{2.0};
  std::unique_ptr<platform::UiDriver> driver = std::make_unique<platform::UiDriver>();
  std::shared_ptr<fvtest::SingleScreenApp<platform::ViewController>> app =
      std::make_shared<fvtest::SingleScreenApp<platform::ViewController>>();
  std::shared_ptr<RecordingPicker> picker = std::make_shared<RecordingPicker>();
  std::shared_ptr<RecordingPickerDelegate> delegate = std::make_shared<RecordingPickerDelegate>(picker->events);

  void SetUp() override {
    // The app must be running before anything can be presented from its screen.
    ASSERT_TRUE(driver->launch(app));
    picker->setTitle("Pick Friends");
    // The fixture owns the delegate, so the picker's weak pointer stays live throughout the test.
    picker->setDelegate(delegate);
  }
  void presentWithHandler() {
    // Only this call turns on auto-dismiss; the handler writes into the same list as the other
    // recorders.
    picker->presentModallyFromViewController(app->screen, false, [this](PZViewController&, bool done) {
      picker->events.push_back(done ? "handler YES" : "handler NO");
    });
    // Lets the presentation finish, so the view has loaded and updateBar has run.
    driver->settle();
  }
};

TEST_F(PZViewControllerTest, APresentedPickerHasItsOwnBarAndACanvasBelowIt) {
  presentWithHandler();
  auto bar = picker->navigationBar();
  ASSERT_NE(bar, nullptr);
  const auto item = bar->topItem();
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->title(), "Pick Friends");
  EXPECT_EQ(item->leftBarButtonItem(), picker->cancelButton());
  EXPECT_EQ(item->rightBarButtonItem(), picker->doneButton());
  const double statusBar = platform::Application::sharedApplication().statusBarFrame().maxY();
  EXPECT_EQ(picker->contentBounds().minY(), statusBar);
  // The test takes 320 as the picker's content width.
  const double barHeight = bar->sizeThatFits(platform::Size{320, 0}).height;
  // For example, a status bar ending at 20 and a bar 44 high give a bar 64 tall, and the canvas
  // starting at 64.
  EXPECT_EQ(bar->frame().height(), statusBar + barHeight) << "the bar reaches under the status bar";
  EXPECT_EQ(picker->canvasView()->frame().minY(), statusBar + barHeight) << "and the canvas starts below it";
  EXPECT_EQ(picker->canvasView()->frame().height(), picker->view()->bounds().height() - statusBar - barHeight);

  // Saves a picture of the presented screen as a sample.
  EXPECT_TRUE(fvtest::succeeded(driver->savePng(fvtest::uiSamplePath("pz-view-controller.png").string())));

  // Removing both buttons must drop the private bar and return the canvas to the full content
  // bounds.
  picker->setCancelButton(nullptr);
  picker->setDoneButton(nullptr);
  EXPECT_EQ(picker->navigationBar(), nullptr);
  EXPECT_EQ(picker->canvasView()->frame(), picker->contentBounds());
}

TEST_F(PZViewControllerTest, DoneOrCancelDismissesLogsAndCallsTheHandlerOfAPresentation) {
  struct Case {
    const char* button;
    std::vector<std::string> events;
  };
  // Expected order: the delegate, then the app event logged after dismissal, then the handler with
  // true for Done.
  const Case cases[] = {
      {"Done", {"delegate done", "event done", "handler YES"}},
      {"Cancel", {"delegate cancel", "event cancelled", "handler NO"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    // Each case starts from an empty record and a fresh presentation of the same picker.
    picker->events.clear();
    presentWithHandler();
    ASSERT_EQ(app->screen->presentedViewController(), picker);
    ASSERT_TRUE(fvtest::succeeded(driver->tap(c.button)));
    driver->settle();
    EXPECT_EQ(picker->events, c.events);
    EXPECT_EQ(app->screen->presentedViewController(), nullptr);
    // viewDidDisappear has dropped the handler by the time the dismissal settles.
    EXPECT_FALSE(picker->handler()) << "dropped as the view disappeared";
  }
}

TEST_F(PZViewControllerTest, DoneOnAPickerPresentedOtherwiseOnlyTellsTheDelegate) {
  // Presenting directly leaves auto-dismiss off, so Done neither dismisses, logs nor calls a
  // handler.
  app->screen->presentViewController(picker, false);
  driver->settle();
  ASSERT_TRUE(fvtest::succeeded(driver->tap("Done")));
  driver->settle();
  EXPECT_EQ(picker->events, std::vector<std::string>{"delegate done"});
  EXPECT_EQ(app->screen->presentedViewController(), picker);
}

TEST_F(PZViewControllerTest, APushedPickerPutsDoneOnTheNavigationBar) {
  // Pushed onto a navigation controller, the picker has a parent and is not treated as modal.
  auto navigation = platform::NavigationController::withRoot(std::make_shared<platform::ViewController>());
  app->screen->presentViewController(navigation, false);
  driver->settle();
  navigation->pushViewController(picker, false);
  driver->settle();
  EXPECT_EQ(picker->navigationItem().rightBarButtonItem(), picker->doneButton());
  // The pushed case builds no private bar.
  EXPECT_EQ(picker->navigationBar(), nullptr);
  EXPECT_EQ(picker->supportedInterfaceOrientations(), platform::kOrientationMaskAll);
}

}  // namespace
