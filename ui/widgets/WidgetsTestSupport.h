#pragma once
// Test support for widgets and for the code that shows them: an application
// with one plain screen to put views on, a fixture that launches it, and a
// way to run the main loop until work handed to other threads has come back.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "platform/core/Clock.h"
#include "platform/runtime/RunLoop.h"
#include "platform/storage/Sandbox.h"
#include "platform/ui/views/Application.h"
#include "platform/ui/driver/UiDriver.h"
#include "platform/ui/navigation/ViewController.h"
#include "platform/ui/views/Label.h"
#include "platform/ui/views/Window.h"

namespace fvtest {

// A white screen with a dark title at the top, turning every way.
class PlainScreen : public platform::ViewController {
 public:
  std::string screenName() const override { return "PlainScreen"; }
  platform::InterfaceOrientationMask supportedInterfaceOrientations() const override {
    return platform::kOrientationMaskAll;
  }
  void viewDidLoad() override {
    view()->setBackgroundColor(platform::Color::white());
    auto title = std::make_shared<platform::Label>(platform::Rect{10, 30, 300, 30});
    title->setText("Received files");
    title->setFont(platform::Font::boldSystemFont(20));
    title->setAutoresizingMask(platform::kAutoresizingFlexibleWidth);
    view()->addSubview(title);
  }
};

// Launched by the driver: one window showing a PlainScreen.
class PlainApp : public platform::ApplicationDelegate {
 public:
  std::shared_ptr<platform::Window> window;
  std::shared_ptr<PlainScreen> screen;

  bool didFinishLaunchingWithOptions(platform::Application&, const platform::LaunchOptions&) override {
    window = std::make_shared<platform::Window>();
    screen = std::make_shared<PlainScreen>();
    window->setRootViewController(screen);
    window->makeKeyAndVisible();
    return true;
  }
};

// A fixture with the manual clock, a temporary sandbox and a driver that
// has launched a PlainApp. The driver goes when the test ends, before the
// sandbox and the clock.
class PlainAppTest : public ::testing::Test {
 protected:
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  platform::ScopedClock useClock{clock};
  platform::ScopedTemporarySandbox sandbox;
  std::unique_ptr<platform::UiDriver> driver = std::make_unique<platform::UiDriver>();
  std::shared_ptr<PlainApp> app = std::make_shared<PlainApp>();

  void SetUp() override { ASSERT_TRUE(driver->launch(app)); }
  ~PlainAppTest() override { driver.reset(); }
  platform::View& host() { return *app->screen->view(); }
};

// Runs the main loop (never moving the clock) until `done` holds, for at
// most `patience` of real time: for work that other threads post back.
inline bool pumpMainUntil(const std::function<bool()>& done,
                          std::chrono::steady_clock::duration patience = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (platform::RunLoop::main()->runOnce(platform::Duration(0)) != platform::RunLoop::RunResult::Handled)
      std::this_thread::yield();
  }
  return true;
}

}  // namespace fvtest
