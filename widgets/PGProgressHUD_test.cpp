/*
 * Exercises PGProgressHUD through the app fixture's UI driver, whose manual clock lets each test
 * move time forward by exact amounts and then settle the main loop. A table of timelines checks
 * grace time, minimum show time and task binding as a user would see them, through alpha,
 * isFinished and the delegate's hide reports. Further tests cover zoom scaling, layout sizes,
 * progress updates, the per-view class helpers, work moved off and back onto the main thread, weak
 * timers, rendered pixels and orientation. Every HUD goes onto the fixture's host view or its
 * window, and the delegate counts hides across a whole test.
 */
#include "widgets/PGProgressHUD.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "platform/core/Clock.h"
#include "platform/device/Device.h"
#include "platform/runtime/Dispatch.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/storage/Sandbox.h"
#include "platform/ui/UiTestSupport.h"
#include "platform/ui/driver/UiDriver.h"
#include "platform/ui/views/ActivityIndicator.h"
#include "platform/ui/views/Label.h"
#include "widgets/PGRoundProgressView.h"
#include "widgets/WidgetsTestSupport.h"

namespace fv {
namespace {

using namespace std::chrono_literals;
using fvtest::succeeded;
using platform::Duration;
using platform::Rect;
using platform::RunLoop;
using platform::Size;

// Counts hudWasHidden calls so a test can compare them with the number of hides it expects.
class CountingDelegate : public PGProgressHUDDelegate {
 public:
  int hidden = 0;
  void hudWasHidden(PGProgressHUD&) override { ++hidden; }
};

// Each test shares one counting delegate, so every HUD built with addHUD reports into the same
// total.
class PGProgressHUDTest : public fvtest::PlainAppTest {
 protected:
  std::shared_ptr<CountingDelegate> delegate = std::make_shared<CountingDelegate>();

  // Drops the driver first and then puts the device back upright, so a test that rotates does not
  // leave the next test in landscape.
  ~PGProgressHUDTest() override {
    driver.reset();
    platform::Device::current().setOrientation(platform::DeviceOrientation::Portrait);
  }

  // The HUD takes the host's bounds as its frame and starts hidden, so adding it as a subview
  // shows nothing until show is called.
  std::shared_ptr<PGProgressHUD> addHUD() {
    auto hud = PGProgressHUD::initWithView(host());
    hud->setDelegate(delegate);
    host().addSubview(hud);
    return hud;
  }
  // Converts the view's own bounds with a null target, which gives the rectangle the drawing test
  // uses to pick pixels off the rendered screen.
  platform::Rect inWindow(const platform::View& view) { return view.convertRectTo(view.bounds(), nullptr); }
};

::testing::AssertionResult sameRect(const Rect& a, const Rect& b) {
  // Frames of rotated views are computed in floating point, so rectangles count as equal when each
  // edge and size differs by less than this.
  const double slack = 1e-9;
  if (std::abs(a.minX() - b.minX()) < slack && std::abs(a.minY() - b.minY()) < slack &&
      std::abs(a.width() - b.width()) < slack && std::abs(a.height() - b.height()) < slack)
    return ::testing::AssertionSuccess();
  // On failure, prints both rectangles as {x, y, width, height} so the mismatch is visible in the
  // test log.
  return ::testing::AssertionFailure() << "{" << a.minX() << ", " << a.minY() << ", " << a.width() << ", " << a.height()
                                       << "} is not {" << b.minX() << ", " << b.minY() << ", " << b.width() << ", "
                                       << b.height() << "}";
}

// --- Timing on the manual clock. Each case acts at given moments (seconds
// after the start) and then checks what a person would see.

enum class Act { Show, ShowAnimated, StartTask, EndTask, Hide, HideAnimated };
// One moment of a timeline: at `at` seconds the optional act runs, then visibility and the
// finished flag are checked.
struct Step {
  double at;
  std::optional<Act> act;
  bool visible;   // alpha above 0
  bool finished;  // the hide has completed
};
// hiddenReports is the number of hudWasHidden calls expected once every step has run.
struct TimingCase {
  const char* name;
  double graceTime;
  double minShowTime;
  std::vector<Step> steps;
  int hiddenReports;
};

// Lets gtest name a failing parameter by its case text instead of dumping the raw bytes of the
// struct.
void PrintTo(const TimingCase& c, std::ostream* os) { *os << c.name; }

class PGProgressHUDTimingTest : public PGProgressHUDTest, public ::testing::WithParamInterface<TimingCase> {};

TEST_P(PGProgressHUDTimingTest, ShowsAndHidesOnTime) {
  const TimingCase& c = GetParam();
  auto hud = addHUD();
  hud->setGraceTime(Duration(c.graceTime));
  hud->setMinShowTime(Duration(c.minShowTime));
  double now = 0;
  for (const Step& step : c.steps) {
    // Times are absolute, so the clock moves by the gap since the last step, in 0.01 s ticks;
    // steps therefore have to be in increasing order, for example 0.45 then 0.55 advances 0.1 s.
    ASSERT_TRUE(succeeded(driver->advance(Duration(step.at - now), 0.01s)));
    now = step.at;
    if (step.act) {
      switch (*step.act) {
        case Act::Show:
          hud->show(false);
          break;
        case Act::ShowAnimated:
          hud->show(true);
          break;
        // What the task forms do around their task.
        case Act::StartTask:
          hud->setTaskInProgress(true);
          hud->show(true);
          break;
        case Act::EndTask:
          hud->cleanUp();
          break;
        case Act::Hide:
          hud->hide(false);
          break;
        case Act::HideAnimated:
          hud->hide(true);
          break;
      }
      // Runs the main-thread work an act has queued before the checks, so what is checked is the
      // state after the act.
      driver->settle();
    }
    EXPECT_EQ(hud->alpha() > 0, step.visible) << "at " << step.at;
    EXPECT_EQ(hud->isFinished(), step.finished) << "at " << step.at;
  }
  // Counted after the whole timeline, so a hide that reports twice or never reports shows up here.
  EXPECT_EQ(delegate->hidden, c.hiddenReports);
}

// Worked traces: with a grace time of 0.5 the timer fires between 0.45 and 0.55 and shows the HUD
// only because a task is still running; the animated end at 2 fades for 0.3, so the HUD is gone by
// 2.35. With a minimum show time of 1, a hide at 0.2 waits until 1.0, so at 0.95 the HUD is still
// up and at 1.05 it is done.
INSTANTIATE_TEST_SUITE_P(Timeline, PGProgressHUDTimingTest,
                         ::testing::Values(TimingCase{"a task that ends within the grace time is never shown",
                                                      0.5,
                                                      0,
                                                      {{0, Act::StartTask, false, false},
                                                       {0.2, Act::EndTask, false, true},
                                                       {0.3, {}, false, true},
                                                       {2, {}, false, true}},
                                                      1},
                                           TimingCase{"a task still running after the grace time shows until it ends",
                                                      0.5,
                                                      0,
                                                      {{0, Act::StartTask, false, false},
                                                       {0.45, {}, false, false},
                                                       {0.55, {}, true, false},
                                                       {2, Act::EndTask, true, false},
                                                       {2.35, {}, false, true}},
                                                      1},
                                           TimingCase{"without a task the grace time never shows the HUD",
                                                      0.5,
                                                      0,
                                                      {{0, Act::Show, false, false}, {1, {}, false, false}},
                                                      0},
                                           TimingCase{"a hide soon after the show waits for the minimum show time",
                                                      0,
                                                      1,
                                                      {{0, Act::Show, true, false},
                                                       {0.2, Act::Hide, true, false},
                                                       {0.95, {}, true, false},
                                                       {1.05, {}, false, true}},
                                                      1},
                                           TimingCase{"a hide after the minimum show time is at once",
                                                      0,
                                                      1,
                                                      {{0, Act::Show, true, false}, {1.5, Act::Hide, false, true}},
                                                      1},
                                           TimingCase{
                                               "an animated hide of a HUD never shown is done at once",
                                               0.5,
                                               0,
                                               {{0, Act::Show, false, false}, {0.1, Act::HideAnimated, false, true}},
                                               1},
                                           TimingCase{"an animated hide of a shown HUD fades for 0.3 s",
                                                      0,
                                                      0,
                                                      {{0, Act::ShowAnimated, true, false},
                                                       {1, Act::HideAnimated, true, false},
                                                       {1.2, {}, true, false},
                                                       {1.35, {}, false, true}},
                                                      1}));

// The same steps run once per animation type on a fresh HUD; earlier HUDs stay on the host but do
// not touch the one under test.
TEST_F(PGProgressHUDTest, ZoomTypesScaleTheHUDAsItGoesAndADelayedHideWaits) {
  struct Case {
    PGProgressHUDAnimation type;
    double hidingScale;
  } cases[] = {
      {PGProgressHUDAnimation::Zoom, 0.5}, {PGProgressHUDAnimation::ZoomIn, 1.5}, {PGProgressHUDAnimation::Fade, 1}};
  for (const auto& c : cases) {
    auto hud = addHUD();
    hud->setAnimationType(c.type);
    hud->show(true);
    EXPECT_TRUE(hud->transform().isIdentity());  // where the show animation ends
    // The delayed hide starts at 2 s, so at 1.9 s the HUD is still fully opaque.
    hud->hide(true, 2s);
    ASSERT_TRUE(succeeded(driver->advance(1.9s)));
    EXPECT_EQ(hud->alpha(), 1);
    ASSERT_TRUE(succeeded(driver->advance(0.15s)));
    // At 2.05 s the hide's 0.3 s animation has only just begun, yet the transform already holds
    // the end scale: 0.5 for Zoom, 1.5 for ZoomIn and 1 (no scaling) for Fade.
    EXPECT_EQ(hud->transform(), platform::AffineTransform::scale(c.hidingScale, c.hidingScale));
    EXPECT_FALSE(hud->isFinished());
    // By 2.4 s the 0.3 s animation that began at 2 s is over, so the hide has finished.
    ASSERT_TRUE(succeeded(driver->advance(0.35s)));
    EXPECT_TRUE(hud->isFinished());
  }
}

// --- Layout

TEST_F(PGProgressHUDTest, TextModeShowsOnlyTheTextsAndTheBoxShrinksToThem) {
  // Not animated, so the HUD is shown at once; the settle afterwards applies the first layout.
  auto hud = PGProgressHUD::showHUDAddedTo(host(), false);
  driver->settle();
  const Size withSpinner = hud->size();
  EXPECT_EQ(withSpinner, (Size{37 + 40, 37 + 40}));  // the large spinner and two margins

  hud->setMode(PGProgressHUDMode::Text);
  hud->setLabelText("Saved");
  hud->setDetailsLabelText("3 photos");
  driver->settle();
  EXPECT_EQ(hud->indicator(), nullptr);
  for (const auto& subview : hud->subviews())
    EXPECT_FALSE(std::dynamic_pointer_cast<platform::ActivityIndicator>(subview));
  // The expected box is the wider text plus two margins of 20 wide, and both text heights plus the
  // padding of 4 plus two margins tall.
  const Size label = platform::textSize("Saved", platform::Font::boldSystemFont(16));
  const Size details = platform::textSize("3 photos", platform::Font::boldSystemFont(12));
  EXPECT_EQ(hud->size(), (Size{std::max(label.width, details.width) + 40, label.height + 4 + details.height + 40}));
  // Centred, one below the other.
  const Rect labelFrame = hud->label()->frame();
  const Rect detailsFrame = hud->detailsLabel()->frame();
  // The box is centred with a rounded top edge, and the label starts one margin below that edge.
  EXPECT_EQ(labelFrame.minY(), std::round((hud->bounds().height() - hud->size().height) / 2) + 20);
  EXPECT_EQ(detailsFrame.minY(), labelFrame.maxY() + 4);
  EXPECT_NEAR(labelFrame.midX(), hud->bounds().midX(), 1);

  // Square where it fits, then raised to the minimum size.
  const double side = std::max(hud->size().width, hud->size().height);
  hud->setSquare(true);
  hud->setMinSize(Size{200, 50});
  hud->setLabelText("Saved");  // a change marks the layout
  driver->settle();
  EXPECT_EQ(hud->size(), (Size{200, side}));
}

TEST_F(PGProgressHUDTest, AProgressChangeMovesTheIndicatorWithoutANewLayout) {
  auto hud = PGProgressHUD::showHUDAddedTo(host(), false);
  hud->setMode(PGProgressHUDMode::AnnularDeterminate);
  driver->settle();
  auto ring = std::dynamic_pointer_cast<PGRoundProgressView>(hud->indicator());
  ASSERT_TRUE(ring);
  EXPECT_TRUE(ring->isAnnular());
  const Rect frame = ring->frame();
  // The settle above left the layout clean, so any layout mark after this point would come from
  // the progress change alone.
  ASSERT_FALSE(hud->needsLayout());

  // Counts redraw requests, so the check below proves the progress change asked the ring to redraw
  // without moving its frame.
  const int redraws = ring->displayRequests();
  hud->setProgress(0.4);
  EXPECT_FALSE(hud->needsLayout());
  EXPECT_DOUBLE_EQ(ring->progress(), 0.4);
  EXPECT_GT(ring->displayRequests(), redraws);
  EXPECT_EQ(ring->frame(), frame);

  // Back to the pie: the same indicator, no longer a ring.
  hud->setMode(PGProgressHUDMode::Determinate);
  // Checked right after the setter with no settle, because on the main thread a mode change
  // reaches the views at once.
  EXPECT_EQ(hud->indicator(), ring);
  EXPECT_FALSE(ring->isAnnular());
}

// The two HUDs are shown one animated and one not; both are then hidden animated, and each is
// removed from the host when its hide ends.
TEST_F(PGProgressHUDTest, HideAllHUDsForViewHidesEachAndAnswersTheirNumber) {
  auto first = PGProgressHUD::showHUDAddedTo(host(), false);
  auto second = PGProgressHUD::showHUDAddedTo(host(), true);
  EXPECT_EQ(PGProgressHUD::HUDForView(host()), second);
  EXPECT_EQ(PGProgressHUD::allHUDsForView(host()), (std::vector<std::shared_ptr<PGProgressHUD>>{first, second}));

  EXPECT_EQ(PGProgressHUD::hideAllHUDsForView(host(), true), 2u);
  EXPECT_NE(second->superview(), nullptr);  // fading out
  // After the 0.3 s fade both have left the host, so a second call finds no HUD, answers 0, and
  // hideHUDForView answers false.
  ASSERT_TRUE(succeeded(driver->advance(0.35s)));
  EXPECT_EQ(first->superview(), nullptr);
  EXPECT_EQ(second->superview(), nullptr);
  EXPECT_EQ(PGProgressHUD::hideAllHUDsForView(host(), true), 0u);
  EXPECT_FALSE(PGProgressHUD::hideHUDForView(host(), true));
}

// --- Threads

TEST_F(PGProgressHUDTest, ALabelChangeFromAnotherThreadReachesTheLabelOnTheMainThread) {
  auto hud = PGProgressHUD::showHUDAddedTo(host(), false);
  driver->settle();
  // The setters run on another thread and that thread is joined, so the property writes are done
  // but their effect on the views is still waiting on the main loop.
  std::thread([&] {
    hud->setLabelText("Saving");
    hud->setProgress(0.5);
  }).join();
  EXPECT_EQ(hud->labelText(), "Saving");
  EXPECT_EQ(hud->label()->text(), "");  // not yet: handed to the main thread
  driver->settle();
  EXPECT_EQ(hud->label()->text(), "Saving");
  // The box grows by the new label's height above the bare spinner box of 37 plus two margins.
  EXPECT_GT(hud->size().height, 37 + 40);
}

// Records whether the task ran off the main thread and which object it was handed; ranOffMain is
// atomic because the worker thread writes it while the main thread later reads it.
struct Worker {
  std::atomic<bool> ranOffMain = false;
  platform::Value received;
  void work(const platform::Value& object) {
    ranOffMain = !RunLoop::isMainThread();
    received = object;
  }
};

TEST_F(PGProgressHUDTest, TasksRunElsewhereAndEndWithCleanUpOnTheMainThread) {
  auto hud = addHUD();
  auto worker = std::make_shared<Worker>();
  // With no grace time the HUD is shown at once and the task flag is already set when this call
  // returns.
  hud->showWhileExecuting(&Worker::work, worker, platform::Value("photo.jpg"), false);
  EXPECT_TRUE(hud->taskInProgress());
  EXPECT_GT(hud->alpha(), 0);
  // Pumps the main loop until the task's end has come back to the main thread and the hide has
  // finished.
  ASSERT_TRUE(fvtest::pumpMainUntil([&] { return hud->isFinished(); }));
  EXPECT_TRUE(worker->ranOffMain);
  EXPECT_EQ(worker->received, platform::Value("photo.jpg"));
  EXPECT_FALSE(hud->taskInProgress());
  EXPECT_EQ(hud->alpha(), 0);
  // A count of 1 means only the test still holds the worker, so the HUD released the target it
  // kept during the task.
  EXPECT_EQ(worker.use_count(), 1);  // the HUD let go of the target

  // The block form, on the default queue; the completion runs once.
  auto again = addHUD();
  std::atomic<bool> blockOffMain = false;
  int completions = 0;
  again->showAnimated(
      false, [&] { blockOffMain = !RunLoop::isMainThread(); }, [&] { ++completions; });
  ASSERT_TRUE(fvtest::pumpMainUntil([&] { return again->isFinished(); }));
  EXPECT_TRUE(blockOffMain);
  EXPECT_EQ(completions, 1);
  // A second show and hide of the same HUD must not run the completion again.
  again->show(false);
  again->hide(false);
  EXPECT_EQ(completions, 1);
  // Three hides in all: the thread-task HUD, the block HUD's end of task, and its later manual
  // hide.
  EXPECT_EQ(delegate->hidden, 3);
}

// The HUD lives only inside the block and is never added to a view, so once the block ends nothing
// keeps it.
TEST_F(PGProgressHUDTest, TimersAndCleanUpsThatOutliveTheHUDDoNothing) {
  std::weak_ptr<PGProgressHUD> gone;
  {
    auto hud = PGProgressHUD::initWithView(host());
    hud->setDelegate(delegate);
    hud->setGraceTime(1s);
    // The main-queue task, the grace timer, the delayed hide and the posted label change all hold
    // the HUD weakly.
    hud->showAnimated(
        false, [] {}, platform::DispatchQueue::main());
    hud->hide(true, 2s);
    hud->setLabelText("later");
    gone = hud;
  }
  EXPECT_TRUE(gone.expired());
  // Running the clock past every pending moment must neither touch the freed HUD nor report a
  // hide.
  ASSERT_TRUE(succeeded(driver->advance(3s)));
  EXPECT_EQ(delegate->hidden, 0);
}

// --- Drawing

TEST_F(PGProgressHUDTest, DrawsTheBoxWithPieOrRingAndReadableLabelsOverADimmedScreen) {
  auto hud = PGProgressHUD::showHUDAddedTo(host(), false);
  hud->setDimBackground(true);
  hud->setMode(PGProgressHUDMode::Determinate);
  hud->setProgress(0.25);
  hud->setLabelText("Saving photos");
  hud->setDetailsLabelText("3 of 12 saved to the album");
  driver->settle();
  ASSERT_TRUE(succeeded(driver->savePng(fvtest::uiSamplePath("hud-pie.png").string())));
  auto bitmap = driver->renderScreen();
  ASSERT_TRUE(bitmap);

  // The HUD covers the whole screen from the origin, so the indicator's window rectangle matches
  // screen pixels.
  const Rect pie = inWindow(*hud->indicator());
  const auto white = [](platform::Rgba c) { return c.r > 230 && c.g > 230 && c.b > 230; };
  const auto dark = [](platform::Rgba c) { return c.r < 90; };
  // A quarter of the pie from twelve o'clock is filled white; the rest shows
  // the faint track over the dark box.
  EXPECT_TRUE(white(fvtest::pixelAt(*bitmap, {pie.midX() + 8, pie.midY() - 8}, 2)));
  EXPECT_TRUE(dark(fvtest::pixelAt(*bitmap, {pie.midX() - 8, pie.midY() + 8}, 2)));
  EXPECT_TRUE(dark(fvtest::pixelAt(*bitmap, {pie.midX() + 8, pie.midY() + 8}, 2)));
  // The box around it is dark, its rounded corner is not.
  const Size box = hud->size();
  // Rebuilds the box rectangle the way layout centres it on the 320 by 480 screen, rounding both
  // origins.
  const Rect boxRect{std::round((320 - box.width) / 2), std::round((480 - box.height) / 2), box.width, box.height};
  EXPECT_TRUE(dark(fvtest::pixelAt(*bitmap, {boxRect.minX() + 12, boxRect.midY()}, 2)));
  // Just inside the rectangle's corner lies outside the rounded corner, so the light dimmed
  // background shows there instead of the dark box.
  EXPECT_FALSE(dark(fvtest::pixelAt(*bitmap, {boxRect.minX() + 1, boxRect.minY() + 1}, 2)));
  // White writing in both labels.
  EXPECT_GT(fvtest::countPixels(*bitmap, inWindow(*hud->label()), 2, white), 80);
  EXPECT_GT(fvtest::countPixels(*bitmap, inWindow(*hud->detailsLabel()), 2, white), 60);
  // Dimmed more towards the edges than next to the box.
  const auto near = fvtest::pixelAt(*bitmap, {160, boxRect.minY() - 6}, 2);
  const auto edge = fvtest::pixelAt(*bitmap, {4, 476}, 2);
  EXPECT_GT(near.r, 200);
  EXPECT_LT(edge.r, 110);
  EXPECT_GT(edge.r, 40);

  hud->setMode(PGProgressHUDMode::AnnularDeterminate);
  hud->setProgress(0.5);
  hud->setDimBackground(false);
  driver->settle();
  ASSERT_TRUE(succeeded(driver->savePng(fvtest::uiSamplePath("hud-ring.png").string())));
  bitmap = driver->renderScreen();
  ASSERT_TRUE(bitmap);
  const Rect ring = inWindow(*hud->indicator());
  // Points on the ring's stroke at three and nine o'clock, placed 2.5 in from the indicator's
  // frame edge; at progress 0.5 only the right half is done.
  const double r = (ring.width() - 5) / 2;
  EXPECT_TRUE(white(fvtest::pixelAt(*bitmap, {ring.midX() + r, ring.midY()}, 2)));  // three o'clock: done
  EXPECT_TRUE(dark(fvtest::pixelAt(*bitmap, {ring.midX() - r, ring.midY()}, 2)));   // nine o'clock: to come
  EXPECT_TRUE(dark(fvtest::pixelAt(*bitmap, {ring.midX(), ring.midY()}, 2)));       // a ring, not a pie
  // With dimBackground turned off, the screen's corner is back to near white.
  EXPECT_GT(fvtest::pixelAt(*bitmap, {4, 476}, 2).r, 240);                          // no dimming now
}

// --- Orientation

TEST_F(PGProgressHUDTest, AHUDOnAWindowFollowsTheInterfaceOrientation) {
  auto& application = platform::Application::sharedApplication();
  // A HUD made for the window covers the window's bounds and is added to the window itself, while
  // onView sits on the host view.
  auto hud = PGProgressHUD::initWithWindow(*app->window);
  app->window->addSubview(hud);
  hud->show(false);
  auto onView = PGProgressHUD::showHUDAddedTo(host(), false);
  driver->settle();
  EXPECT_TRUE(sameRect(hud->frame(), app->window->bounds()));
  EXPECT_TRUE(hud->transform().isIdentity());

  // A window that keeps its upright shape while the interface is landscape:
  // the HUD makes the quarter turn itself.
  application.setStatusBarOrientation(platform::InterfaceOrientation::LandscapeRight);
  platform::NotificationCenter::defaultCenter().post(platform::kDeviceOrientationDidChangeNotification);
  driver->settle();
  EXPECT_EQ(hud->bounds().size, (Size{480, 320}));
  EXPECT_EQ(hud->transform(), platform::AffineTransform::rotation(M_PI / 2));
  EXPECT_TRUE(sameRect(hud->frame(), app->window->bounds()));
  application.setStatusBarOrientation(platform::InterfaceOrientation::Portrait);
  platform::NotificationCenter::defaultCenter().post(platform::kDeviceOrientationDidChangeNotification);
  driver->settle();
  EXPECT_TRUE(hud->transform().isIdentity());

  // The device turns and the window with it: the HUD stays upright and
  // covers the turned window, as does a HUD on a screen's view.
  ASSERT_TRUE(succeeded(driver->rotate(platform::InterfaceOrientation::LandscapeLeft)));
  EXPECT_EQ(app->window->bounds().size, (Size{480, 320}));
  EXPECT_TRUE(hud->transform().isIdentity());
  EXPECT_TRUE(sameRect(hud->frame(), app->window->bounds()));
  EXPECT_TRUE(sameRect(onView->frame(), host().bounds()));
  ASSERT_TRUE(succeeded(driver->savePng(fvtest::uiSamplePath("hud-landscape.png").string())));
}

}  // namespace
}  // namespace fv
