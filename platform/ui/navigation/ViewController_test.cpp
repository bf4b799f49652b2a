/*
 * Tests ViewController through a real window, a navigation controller and the main run loop. Each
 * screen is a Recording that appends its load and appearance messages to the fixture's log. A test
 * acts, checks the "will" messages that came at once with take(), then calls pump() to run the
 * next turn of the main loop and checks the "did" messages and completions. The tests also check
 * refusals, sheet sizing on phone and tablet, back-button titles and layout under the bars,
 * through the shared refusal list and captured logs.
 */
#include "platform/ui/navigation/ViewController.h"

#include <gtest/gtest.h>

#include "platform/core/Log.h"
#include "platform/device/Device.h"
#include "platform/runtime/RunLoop.h"
#include "platform/ui/views/Application.h"
#include "platform/ui/base/Refusals.h"
#include "platform/ui/navigation/NavigationController.h"
#include "platform/ui/views/Window.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// A screen that writes each message it gets into a shared log.
class Recording : public ViewController {
 public:
  // setTitle runs here, so each screen's navigation item carries its name, which the back-button
  // test relies on.
  Recording(std::vector<std::string>* log, std::string name) : log_(log), name_(std::move(name)) { setTitle(name_); }
  void viewDidLoad() override { log_->push_back(name_ + " didLoad"); }
  void viewWillAppear(bool) override { log_->push_back(name_ + " willAppear"); }
  void viewDidAppear(bool) override { log_->push_back(name_ + " didAppear"); }
  void viewWillDisappear(bool) override { log_->push_back(name_ + " willDisappear"); }
  void viewDidDisappear(bool) override { log_->push_back(name_ + " didDisappear"); }
  // Refusal messages name screens by this, giving "Root" or "Second" instead of the class name.
  std::string screenName() const override { return name_; }

 private:
  // Not owned: points at the fixture's log, which every screen of a test shares, so the order of
  // entries across screens is the order of the messages.
  std::vector<std::string>* log_;
  std::string name_;
};

class ViewControllerTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so the clock exists before useClock takes it for the
  // whole test.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  ScopedClock useClock{clock};
  std::vector<std::string> log;
  std::shared_ptr<Window> window = std::make_shared<Window>();
  LogCapture logs;

  // Starts every test from a reset application and an empty refusal list, so counts such as "3
  // refusals" cover only this test.
  ViewControllerTest() {
    Application::sharedApplication().reset();
    clearInterfaceRefusals();
  }
  // The window goes and the loop is pumped before the shared state is reset, so queued work for
  // its screens runs or is dropped while log and this fixture still exist; note() lambdas capture
  // this. The idiom is set back to phone, since AFormSheetCoversOnlyAPhone leaves it on tablet.
  ~ViewControllerTest() override {
    Device::current().setUserInterfaceIdiom(InterfaceIdiom::Phone);
    window.reset();
    pump();
    Application::sharedApplication().reset();
    clearInterfaceRefusals();
  }

  std::shared_ptr<Recording> screen(const std::string& name) { return std::make_shared<Recording>(&log, name); }
  // Runs the main loop with a zero timeout until a turn handles nothing, draining all work that is
  // ready without waiting for more.
  void pump() {
    while (RunLoop::main()->runOnce(0s) == RunLoop::RunResult::Handled) {
    }
  }
  // The log so far, then cleared.
  std::vector<std::string> take() { return std::exchange(log, {}); }
  // what is captured by value, so the closure stays valid after the argument's string is gone.
  std::function<void()> note(std::string what) {
    return [this, what] { log.push_back(what); };
  }
  using Lines = std::vector<std::string>;
};

// The "did" half of each change and its completion only arrive after pump(), matching the order in
// the header.
TEST_F(ViewControllerTest, PushPresentDismissAndPopAppearInThePlatformsOrder) {
  auto a = screen("A");
  auto nav = NavigationController::withRoot(a);
  window->setRootViewController(nav);
  window->makeKeyAndVisible();
  EXPECT_EQ(take(), (Lines{"A didLoad", "A willAppear"}));
  pump();
  EXPECT_EQ(take(), (Lines{"A didAppear"}));

  auto b = screen("B");
  nav->pushViewController(b, true);
  EXPECT_EQ(take(), (Lines{"B didLoad", "A willDisappear", "B willAppear"}));
  pump();
  EXPECT_EQ(take(), (Lines{"A didDisappear", "B didAppear"}));
  EXPECT_EQ(b->navigationController(), nav);

  auto c = screen("C");
  b->presentViewController(c, true, note("presented"));
  // B sits in a navigation controller, so the container, not B, becomes the presenter.
  EXPECT_EQ(c->presentingViewController(), nav);  // the container presents
  EXPECT_EQ(b->presentedViewController(), c);
  EXPECT_EQ(take(), (Lines{"C didLoad", "B willDisappear", "C willAppear"}));
  pump();
  EXPECT_EQ(take(), (Lines{"B didDisappear", "C didAppear", "presented"}));

  c->dismissViewController(true, note("dismissed"));
  EXPECT_EQ(take(), (Lines{"C willDisappear", "B willAppear"}));
  // The presenter forgets C as soon as the dismissal starts, before any "did" message.
  EXPECT_EQ(nav->presentedViewController(), nullptr);
  pump();
  EXPECT_EQ(take(), (Lines{"C didDisappear", "B didAppear", "dismissed"}));

  EXPECT_EQ(nav->popViewController(true), b);
  EXPECT_EQ(take(), (Lines{"B willDisappear", "A willAppear"}));
  pump();
  EXPECT_EQ(take(), (Lines{"B didDisappear", "A didAppear"}));
  EXPECT_EQ(b->navigationController(), nullptr);
  // Popping with only the root left returns null and is not listed as a refusal.
  EXPECT_EQ(nav->popViewController(true), nullptr);  // the root stays
  EXPECT_TRUE(interfaceRefusals().empty());
}

// On a tablet a form sheet leaves the presenter shown, so Root gets no appearance messages there;
// on a phone it covers the window like a full-screen presentation.
TEST_F(ViewControllerTest, AFormSheetCoversOnlyAPhone) {
  for (auto idiom : {InterfaceIdiom::Phone, InterfaceIdiom::Pad}) {
    SCOPED_TRACE(idiom == InterfaceIdiom::Phone ? "phone" : "tablet");
    Device::current().setUserInterfaceIdiom(idiom);
    auto root = screen("Root");
    auto w = std::make_shared<Window>();
    w->setRootViewController(root);
    w->makeKeyAndVisible();
    pump();
    take();
    auto sheet = NavigationController::withRoot(screen("Sheet"));
    sheet->setModalPresentationStyle(ModalPresentationStyle::FormSheet);
    root->presentViewController(sheet, true);
    pump();
    if (idiom == InterfaceIdiom::Phone) {
      EXPECT_EQ(take(), (Lines{"Sheet didLoad", "Root willDisappear", "Sheet willAppear", "Root didDisappear",
                               "Sheet didAppear"}));
      EXPECT_EQ(sheet->view()->frame(), w->bounds());
    } else {
      EXPECT_EQ(take(), (Lines{"Sheet didLoad", "Sheet willAppear", "Sheet didAppear"}));
      // kFormSheetSize centred in a 768 by 1024 window: (768 − 540) / 2 = 114 and (1024 − 620) / 2
      // = 202.
      EXPECT_EQ(sheet->view()->frame(), (Rect{114, 202, 540, 620}));
      EXPECT_EQ(root->view()->window(), w);  // still shown under the dimmed sheet
    }
    sheet->dismissViewController(true);
    pump();
    if (idiom == InterfaceIdiom::Phone) {
      EXPECT_EQ(take(), (Lines{"Sheet willDisappear", "Root willAppear", "Sheet didDisappear", "Root didAppear"}));
    } else {
      EXPECT_EQ(take(), (Lines{"Sheet willDisappear", "Sheet didDisappear"}));
    }
    // Only the root's view is left in the window after dismissal on either idiom.
    EXPECT_EQ(w->subviews().size(), 1u);  // the dimming view went too
  }
}

// Three different refusal reasons, each listed in order and none calling its completion.
TEST_F(ViewControllerTest, PresentingOverAPresentationOrDuringOneIsRefusedAndListed) {
  auto root = screen("Root");
  window->setRootViewController(root);
  window->makeKeyAndVisible();
  pump();
  auto first = screen("First");
  root->presentViewController(first, true, note("first presented"));
  // Still under way: a second presentation in the same turn is refused.
  root->presentViewController(screen("Second"), true, note("second presented"));
  pump();
  root->presentViewController(screen("Third"), true, note("third presented"));
  // A screen that is not in a window cannot present.
  screen("Loose")->presentViewController(screen("Fourth"), false);
  pump();
  const auto refusals = interfaceRefusals();
  ASSERT_EQ(refusals.size(), 3u);
  EXPECT_EQ(refusals[0], "presenting Second from Root: a presentation or dismissal from it is under way");
  EXPECT_EQ(refusals[1], "presenting Third from Root: it already presents First");
  EXPECT_EQ(refusals[2], "presenting Fourth from Loose: Loose is not in a window");
  EXPECT_TRUE(logs.contains("Refused: presenting Third from Root: it already presents First"));
  EXPECT_EQ(root->presentedViewController(), first);
  const auto lines = take();
  // First's completion still runs once, despite the refused attempts around it.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "first presented"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "second presented"), 0);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "third presented"), 0);
}

// The second push of b, pushing the root a again, and pushing b onto another stack are each
// refused, giving three refusals and unchanged stacks.
TEST_F(ViewControllerTest, PushingAScreenAlreadyOnAStackIsRefused) {
  auto a = screen("A");
  auto b = screen("B");
  auto nav = NavigationController::withRoot(a);
  window->setRootViewController(nav);
  window->makeKeyAndVisible();
  nav->pushViewController(b, false);
  nav->pushViewController(b, false);
  nav->pushViewController(a, false);
  auto other = NavigationController::withRoot(screen("C"));
  other->pushViewController(b, false);
  EXPECT_EQ(nav->viewControllers(), (std::vector<std::shared_ptr<ViewController>>{a, b}));
  EXPECT_EQ(other->viewControllers().size(), 1u);
  EXPECT_EQ(interfaceRefusals().size(), 3u);
  EXPECT_EQ(interfaceRefusals()[0], "pushing B onto NavigationController: it is already on a navigation stack or shown");
}

// Root's dismissal closes Middle and Top together; only Top, the visible screen, gets "disappear"
// messages, and Middle gets none because it was already hidden.
TEST_F(ViewControllerTest, DismissingGoesToThePresenterAndClosesEverythingAbove) {
  auto root = screen("Root");
  window->setRootViewController(root);
  window->makeKeyAndVisible();
  auto middle = screen("Middle");
  auto top = screen("Top");
  root->presentViewController(middle, false);
  pump();
  middle->presentViewController(top, false);
  pump();
  take();
  root->dismissViewController(true, note("all dismissed"));
  EXPECT_EQ(take(), (Lines{"Top willDisappear", "Root willAppear"}));
  pump();
  EXPECT_EQ(take(), (Lines{"Top didDisappear", "Root didAppear", "all dismissed"}));
  EXPECT_EQ(root->presentedViewController(), nullptr);
  EXPECT_EQ(middle->presentingViewController(), nullptr);
  // Both presented views have left the window.
  EXPECT_EQ(window->subviews(), (std::vector<std::shared_ptr<View>>{root->view()}));

  // With nothing to dismiss, the completion still comes, on the next turn.
  root->dismissViewController(false, note("nothing to dismiss"));
  // The completion with nothing to dismiss still waits for the next turn rather than running
  // inside the call.
  EXPECT_TRUE(log.empty());
  pump();
  EXPECT_EQ(take(), (Lines{"nothing to dismiss"}));
}

// B starts appearing then disappearing in the same turn, so it gets both "will" messages and only
// the "did" of its final state, disappeared.
TEST_F(ViewControllerTest, AScreenPushedAndPoppedInOneTurnNeverSaysItAppeared) {
  auto a = screen("A");
  auto nav = NavigationController::withRoot(a);
  window->setRootViewController(nav);
  window->makeKeyAndVisible();
  pump();
  take();
  auto b = screen("B");
  nav->pushViewController(b, true);
  nav->popViewController(true);
  pump();
  EXPECT_EQ(take(), (Lines{"B didLoad", "A willDisappear", "B willAppear", "B willDisappear", "A willAppear",
                           "B didDisappear", "A didAppear"}));
}

// Only the top screen C and the new top A get messages; B, already hidden in the middle, gets
// none.
TEST_F(ViewControllerTest, PoppingToTheRootTellsOnlyTheScreensOnTop) {
  auto a = screen("A");
  auto nav = NavigationController::withRoot(a);
  window->setRootViewController(nav);
  window->makeKeyAndVisible();
  auto b = screen("B");
  auto c = screen("C");
  nav->pushViewController(b, false);
  nav->pushViewController(c, false);
  pump();
  take();
  const auto popped = nav->popToRootViewController(true);
  EXPECT_EQ(popped, (std::vector<std::shared_ptr<ViewController>>{c, b}));
  pump();
  EXPECT_EQ(take(), (Lines{"C willDisappear", "A willAppear", "C didDisappear", "A didAppear"}));
  // b left the stack with the pop, so popping to it finds nothing and returns an empty list.
  EXPECT_TRUE(nav->popToViewController(*b, true).empty());  // no longer on the stack
  // The screens that left took their views with them: only the root's and the bar remain.
  EXPECT_EQ(c->view()->superview(), nullptr);
  // What remains in the container's view: the root's view and the navigation bar.
  EXPECT_EQ(nav->view()->subviews().size(), 2u);
  nav->pushViewController(b, false);
  nav->popViewController(false);
  EXPECT_EQ(b->view()->superview(), nullptr);
}

// The back title is the lower screen's back item title if set, else its title, falling back to
// "Back" when the title does not fit or would crowd the top screen's own title.
TEST_F(ViewControllerTest, TheBackButtonIsTitledByTheScreenBelow) {
  auto a = screen("Files");
  auto nav = NavigationController::withRoot(a);
  window->setRootViewController(nav);
  window->makeKeyAndVisible();
  auto b = screen("Details");
  nav->pushViewController(b, false);
  auto& bar = nav->navigationBar();
  EXPECT_EQ(bar.backButtonTitle(), "Files");
  a->navigationItem().setBackBarButtonItem(BarButtonItem::withTitle(""));
  EXPECT_EQ(bar.backButtonTitle(), "");
  a->navigationItem().setBackBarButtonItem(nullptr);
  a->setTitle("A title far too long to fit in a third of the bar");
  // Longer than a third of the bar, so the generic title replaces it.
  EXPECT_EQ(bar.backButtonTitle(), "Back");
  // A back title that fits, but that with Done leaves the screen's own
  // title too little room, gives way too.
  a->setTitle("Settings");
  b->navigationItem().setRightBarButtonItem(BarButtonItem::system(BarButtonSystemItem::Done));
  EXPECT_EQ(bar.backButtonTitle(), "Settings");
  b->setTitle("Time on the server");
  EXPECT_EQ(bar.backButtonTitle(), "Back");
  b->navigationItem().setRightBarButtonItem(nullptr);
  b->navigationItem().setHidesBackButton(true);
  // A hidden back button has no title at all, not an empty one.
  EXPECT_EQ(bar.backButtonTitle(), std::nullopt);
  b->navigationItem().setHidesBackButton(false);
  EXPECT_TRUE(bar.tapBackButton());
  EXPECT_EQ(nav->topViewController(), a);
  // On the root there is nothing to go back to, so the tap does nothing and reports false.
  EXPECT_FALSE(bar.tapBackButton());
}

// From interface 7.0 the view runs under the 20-point status bar and the 44-point navigation bar,
// so the guide is 20 + 44 = 64. With no extended edges the view starts at 64 and is 480 − 64 = 416
// high, and the guide drops to 0.
TEST_F(ViewControllerTest, ScreensGoUnderTranslucentBarsFromInterfaceSeven) {
  auto a = screen("A");
  auto nav = NavigationController::withRoot(a);
  window->setRootViewController(nav);
  window->makeKeyAndVisible();
  nav->view()->layoutIfNeeded();
  EXPECT_EQ(nav->navigationBar().frame(), (Rect{0, 20, 320, 44}));
  EXPECT_EQ(a->view()->frame(), (Rect{0, 0, 320, 480}));
  EXPECT_EQ(a->topLayoutGuide(), 64);

  a->setEdgesForExtendedLayout(kRectEdgeNone);
  nav->layoutForContainer();
  EXPECT_EQ(a->view()->frame(), (Rect{0, 64, 320, 416}));
  EXPECT_EQ(a->topLayoutGuide(), 0);

  // Under 6.1 the container starts below the status bar (460 high) and the screen below the bar:
  // 460 − 44 = 416. The version is set back to 7.0 after for later tests.
  Device::current().setInterfaceSystemVersion("6.1");
  auto older = std::make_shared<Window>();
  auto b = screen("B");
  auto nav6 = NavigationController::withRoot(b);
  older->setRootViewController(nav6);
  older->makeKeyAndVisible();
  nav6->view()->layoutIfNeeded();
  EXPECT_EQ(nav6->view()->frame(), (Rect{0, 20, 320, 460}));
  EXPECT_EQ(b->view()->frame(), (Rect{0, 44, 320, 416}));
  Device::current().setInterfaceSystemVersion("7.0");
}

TEST_F(ViewControllerTest, ACompletionIsDroppedWhenItsScreensAreGone) {
  auto root = screen("Root");
  window->setRootViewController(root);
  window->makeKeyAndVisible();
  pump();
  bool called = false;
  // The presentation is still under way when the window drops Root and the last reference goes, so
  // at the next turn the completion has no screens left and is dropped.
  root->presentViewController(screen("Over"), true, [&] { called = true; });
  window->setRootViewController(nullptr);
  root.reset();
  pump();
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace platform
