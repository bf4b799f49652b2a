/*
 * Tests for View: geometry, coordinate conversion, autoresizing, hit testing, the subview tree,
 * moves into a window, layout order, animation timing, gesture recognizers and the main-thread
 * rule. Each test builds its views with std::make_shared and calls them directly, with no driver.
 * Animation completions and cross-thread work only run when the main run loop turns, so those
 * tests turn it themselves with pump() or runUntil. Tests that use a window reset the shared
 * application before and after, so they start from and leave the same application state.
 */
#include "platform/ui/views/View.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "platform/runtime/RunLoop.h"
#include "platform/ui/views/Application.h"
#include "platform/ui/base/MainThread.h"
#include "platform/ui/views/GestureRecognizer.h"
#include "platform/ui/views/Label.h"
#include "platform/ui/views/Window.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// Runs main-loop turns with no wait until a turn handles nothing, so every task already due has
// run before the next check; it never advances the clock.
void pump() {
  while (RunLoop::main()->runOnce(0s) == RunLoop::RunResult::Handled) {
  }
}

// Frame {10,20,100,50} gives center (10+50, 20+25) = (60,45); scaling by 2 about that center gives
// a 200x100 frame at (60-100, 45-50) = (-40,-5).
TEST(ViewTest, FrameIsTheBoundsTurnedAroundTheCenter) {
  auto view = std::make_shared<View>(Rect{10, 20, 100, 50});
  EXPECT_EQ(view->bounds(), (Rect{0, 0, 100, 50}));
  EXPECT_EQ(view->center(), (Point{60, 45}));
  view->setTransform(AffineTransform::scale(2, 2));
  EXPECT_EQ(view->frame(), (Rect{-40, -5, 200, 100}));
  EXPECT_EQ(view->bounds().size, (Size{100, 50}));  // the bounds do not change
  view->setTransform(AffineTransform::identity());
  view->setCenter(Point{0, 0});
  EXPECT_EQ(view->frame(), (Rect{-50, -25, 100, 50}));
  // A negative width is flipped: x 5 with width -10 covers 5 down to -5, so the result is x -5,
  // width 10.
  view->setFrame(Rect{5, 5, -10, 20});  // standardized
  EXPECT_EQ(view->frame(), (Rect{-5, 5, 10, 20}));
}

TEST(ViewTest, PointsConvertThroughBoundsOriginsAndTransforms) {
  auto root = std::make_shared<View>(Rect{0, 0, 320, 480});
  auto scroller = std::make_shared<View>(Rect{0, 100, 320, 200});
  auto child = std::make_shared<View>(Rect{10, 300, 50, 50});
  root->addSubview(scroller);
  scroller->addSubview(child);
  // The child's frame y 300 is in the scroller's bounds, so it sits at 300-250 = 50 in the
  // scroller's frame, plus the scroller's y of 100, giving 150 in root.
  scroller->setBounds(Rect{0, 250, 320, 200});  // scrolled down by 250
  EXPECT_EQ(child->convertPointTo(Point{0, 0}, root.get()), (Point{10, 150}));
  EXPECT_EQ(child->convertPointFrom(Point{10, 150}, root.get()), (Point{0, 0}));
  EXPECT_EQ(child->convertRectTo(child->bounds(), root.get()), (Rect{10, 150, 50, 50}));

  // The child's center in root is (35,175); its corner (0,0) is (-25,-25) from the center, turned
  // by pi to (25,25), which gives (60,200).
  child->setTransform(AffineTransform::rotation(M_PI));  // turned about its center
  const Point corner = child->convertPointTo(Point{0, 0}, root.get());
  EXPECT_NEAR(corner.x, 60, 1e-9);
  EXPECT_NEAR(corner.y, 200, 1e-9);
}

// The parent grows by 100 in each direction; the child has 10 left, 80 wide, 10 right, and 10 top,
// 20 high, 10 bottom. Only the flexible parts take the growth, split in proportion to their
// current lengths. For example, two equal margins get 50 each, so x becomes 60.
TEST(ViewTest, AutoresizingSharesTheChangeAmongFlexibleParts) {
  struct Case {
    AutoresizingMask mask;
    Rect expected;
  } cases[] = {
      {kAutoresizingNone, {10, 10, 80, 20}},
      {kAutoresizingFlexibleWidth, {10, 10, 180, 20}},
      {kAutoresizingFlexibleLeftMargin, {110, 10, 80, 20}},
      {kAutoresizingFlexibleLeftMargin | kAutoresizingFlexibleRightMargin, {60, 10, 80, 20}},
      // Width and right margin grow in proportion to their lengths (80 : 10).
      {kAutoresizingFlexibleWidth | kAutoresizingFlexibleRightMargin, {10, 10, 80 + 100 * 80.0 / 90, 20}},
      {kAutoresizingFlexibleHeight | kAutoresizingFlexibleTopMargin, {10, 10 + 100 * 10.0 / 30, 80, 20 + 100 * 20.0 / 30}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    auto parent = std::make_shared<View>(Rect{0, 0, 100, 40});
    auto child = std::make_shared<View>(Rect{10, 10, 80, 20});
    child->setAutoresizingMask(c.mask);
    parent->addSubview(child);
    parent->setFrame(Rect{0, 0, 200, 140});
    const Rect f = child->frame();
    EXPECT_NEAR(f.minX(), c.expected.minX(), 1e-9);
    EXPECT_NEAR(f.minY(), c.expected.minY(), 1e-9);
    EXPECT_NEAR(f.width(), c.expected.width(), 1e-9);
    EXPECT_NEAR(f.height(), c.expected.height(), 1e-9);
  }
}

TEST(ViewTest, HitTestFindsTheFrontmostVisibleInteractiveView) {
  auto root = std::make_shared<View>(Rect{0, 0, 100, 100});
  auto back = std::make_shared<View>(Rect{0, 0, 100, 100});
  auto front = std::make_shared<View>(Rect{0, 0, 50, 50});
  root->addSubview(back);
  root->addSubview(front);
  EXPECT_EQ(root->hitTest(Point{10, 10}), front);
  EXPECT_EQ(root->hitTest(Point{70, 70}), back);
  EXPECT_EQ(root->hitTest(Point{150, 10}), nullptr);
  front->setHidden(true);
  EXPECT_EQ(root->hitTest(Point{10, 10}), back);
  front->setHidden(false);
  front->setUserInteractionEnabled(false);
  EXPECT_EQ(root->hitTest(Point{10, 10}), back);
  front->setUserInteractionEnabled(true);
  front->setAlpha(0);
  EXPECT_EQ(root->hitTest(Point{10, 10}), back);
  // Bringing back to the front leaves it on top, so it wins at (10,10) even after front is opaque
  // again.
  root->bringSubviewToFront(*back);
  front->setAlpha(1);
  EXPECT_EQ(root->hitTest(Point{10, 10}), back);
}

TEST(ViewTest, TheTreeKeepsOrderRefusesCyclesAndForgetsAGoneSuperview) {
  auto a = std::make_shared<View>();
  auto b = std::make_shared<View>();
  auto c = std::make_shared<View>();
  c->setTag(7);
  a->addSubview(b);
  a->insertSubview(c, 0);
  EXPECT_EQ(a->subviews(), (std::vector<std::shared_ptr<View>>{c, b}));
  // c was at index 0 below b; moving it above b leaves the order b, c.
  a->insertSubviewAbove(c, *b);
  EXPECT_EQ(a->subviews(), (std::vector<std::shared_ptr<View>>{b, c}));
  EXPECT_EQ(a->viewWithTag(7), c);
  // a is an ancestor of c, so adding a under c would make a loop.
  c->addSubview(a);  // a cycle: ignored
  EXPECT_TRUE(c->subviews().empty());
  b->addSubview(c);  // moves
  EXPECT_EQ(a->subviews().size(), 1u);
  EXPECT_EQ(c->superview(), b);
  EXPECT_TRUE(c->isDescendantOf(*a));
  // Dropping the last outside reference destroys a, and a's destruction clears b's superview back
  // reference. The same happens to c when b goes.
  a.reset();
  EXPECT_EQ(b->superview(), nullptr);
  b.reset();
  EXPECT_EQ(c->superview(), nullptr);
}

TEST(ViewTest, MovingIntoAWindowIsToldAndVisibilityFollowsTheTree) {
  Application::sharedApplication().reset();
  struct Watcher : View {
    int moves = 0;
    void didMoveToWindow() override { ++moves; }
  };
  auto window = std::make_shared<Window>();
  auto container = std::make_shared<View>(Rect{0, 0, 10, 10});
  auto watcher = std::make_shared<Watcher>();
  container->addSubview(watcher);
  // Joining a container that is in no window does not count as a move to a window.
  EXPECT_EQ(watcher->moves, 0);
  window->addSubview(container);
  // Adding an ancestor to a window tells the descendants too, not only the view that was added.
  EXPECT_EQ(watcher->moves, 1);
  EXPECT_EQ(watcher->window(), window);
  EXPECT_FALSE(watcher->isVisibleOnScreen());  // the window is not shown yet
  window->makeKeyAndVisible();
  EXPECT_TRUE(watcher->isVisibleOnScreen());
  container->setAlpha(0);
  EXPECT_FALSE(watcher->isVisibleOnScreen());
  container->removeFromSuperview();
  EXPECT_EQ(watcher->moves, 2);
  EXPECT_EQ(watcher->window(), nullptr);
  Application::sharedApplication().reset();
}

TEST(ViewTest, LayoutRunsWhereMarkedParentsFirst) {
  struct Recorder : View {
    std::vector<std::string>* log;
    std::string name;
    Recorder(std::vector<std::string>* l, std::string n) : log(l), name(std::move(n)) {}
    void layoutSubviews() override { log->push_back(name); }
  };
  std::vector<std::string> log;
  auto parent = std::make_shared<Recorder>(&log, "parent");
  auto child = std::make_shared<Recorder>(&log, "child");
  parent->addSubview(child);
  // New views start marked, so the first pass lays out the parent and then the child. The second
  // pass finds nothing marked and adds nothing.
  parent->layoutIfNeeded();
  EXPECT_EQ(log, (std::vector<std::string>{"parent", "child"}));
  parent->layoutIfNeeded();
  EXPECT_EQ(log.size(), 2u);
  child->setFrame(Rect{0, 0, 5, 5});  // a size change marks it
  parent->layoutIfNeeded();
  EXPECT_EQ(log.back(), "child");
}

TEST(ViewTest, AnimationsApplyAtOnceAndCompleteOnTheClock) {
  auto clock = std::make_shared<ManualClock>();
  // Swaps in a manual clock for this scope, so completions fire only when the test advances it.
  ScopedClock useClock(clock);
  auto view = std::make_shared<View>(Rect{0, 0, 10, 10});
  std::vector<std::string> log;
  View::animate(0.3s, [&] { view->setAlpha(0.2); }, [&](bool finished) { log.push_back(finished ? "done" : "cut"); });
  EXPECT_EQ(view->alpha(), 0.2);
  pump();
  EXPECT_TRUE(log.empty());
  // The clock is at 0.29s, short of the 0.3s duration; another 0.01s reaches it.
  clock->advance(0.29s);
  pump();
  EXPECT_TRUE(log.empty());
  clock->advance(0.01s);
  pump();
  EXPECT_EQ(log, (std::vector<std::string>{"done"}));

  // A zero duration still defers the completion to a later loop turn and never runs it inline.
  View::animate(0s, [&] { view->setHidden(true); }, [&](bool) { log.push_back("next turn"); });
  EXPECT_EQ(log.size(), 1u);
  pump();
  EXPECT_EQ(log.back(), "next turn");
  // The completion needs the delay plus the duration, 1s + 0.2s = 1.2s. At 1.1s it has not fired;
  // 0.1s more fires it.
  View::animate(0.2s, 1s, [] {}, [&](bool) { log.push_back("after delay"); });
  clock->advance(1.1s);
  pump();
  EXPECT_EQ(log.back(), "next turn");
  clock->advance(0.1s);
  pump();
  EXPECT_EQ(log.back(), "after delay");
}

TEST(ViewTest, GestureRecognizersTellLiveTargetsWhereAndHow) {
  struct Target {
    std::vector<std::pair<GestureRecognizerState, Point>> seen;
    View* view = nullptr;
    void pressed(LongPressGestureRecognizer& r) { seen.emplace_back(r.state(), r.locationInView(view)); }
  };
  auto root = std::make_shared<View>(Rect{0, 0, 320, 480});
  auto table = std::make_shared<View>(Rect{0, 100, 320, 300});
  root->addSubview(table);
  auto press = std::make_shared<LongPressGestureRecognizer>();
  auto target = std::make_shared<Target>();
  target->view = table.get();
  press->addTarget(target, &Target::pressed);
  table->addGestureRecognizer(press);
  EXPECT_EQ(press->view(), table);

  // The location is given in root coordinates; the table sits at y 100, so the target sees y
  // 150-100 = 50.
  press->perform(GestureRecognizerState::Began, Point{20, 150});
  press->perform(GestureRecognizerState::Ended, Point{20, 150});
  ASSERT_EQ(target->seen.size(), 2u);
  EXPECT_EQ(target->seen[0], std::make_pair(GestureRecognizerState::Began, Point{20, 50}));
  EXPECT_EQ(press->state(), GestureRecognizerState::Possible);

  target.reset();  // a gone target is not called
  press->perform(GestureRecognizerState::Began, Point{0, 0});
  table.reset();
  root.reset();
  // The recognizer does not keep its view alive; once the tree is destroyed, its view reads null.
  EXPECT_EQ(press->view(), nullptr);
}

TEST(MainThreadTest, WorkHandedToTheMainThreadRunsThereAndInlineFromIt) {
  // From the main thread, waiting runs the task at once: no deadlock.
  bool ran = false;
  performOnMainThread([&] { ran = true; }, Wait::Yes);
  EXPECT_TRUE(ran);
  // From a worker, the task waits for the main loop and the worker for it.
  // The loop is woken by the task it runs, not by the worker's own steps
  // after it, so it waits for what the task does.
  auto label = std::make_shared<Label>();
  std::thread worker([&] {
    performOnMainThread([&] { label->setText("from the worker, on the main thread"); }, Wait::Yes);
  });
  // The worker blocks until its task runs, so the main thread must turn its loop here and join
  // only after the text shows.
  EXPECT_TRUE(RunLoop::main()->runUntil([&] { return !label->text().empty(); }, Duration(10)));
  worker.join();
  EXPECT_EQ(label->text(), "from the worker, on the main thread");
}

TEST(ViewDeathTest, InterfaceObjectsAreForTheMainThreadOnly) {
#ifdef NDEBUG
  GTEST_SKIP() << "checked in debug builds only";
#else
  // The threadsafe style re-runs the test binary for each death check, so the child does not
  // inherit the threads this test starts.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto label = std::make_shared<Label>();
  EXPECT_DEATH(std::thread([&] { label->setText("from a worker"); }).join(), "used off the main thread");
  // Merely constructing a plain View on a worker thread already triggers the check.
  EXPECT_DEATH(std::thread([] { View view; }).join(), "View used off the main thread");
#endif
}

}  // namespace
}  // namespace platform
