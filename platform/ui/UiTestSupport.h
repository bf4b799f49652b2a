#pragma once
// Test support for the interface kit: where sample renders go, pixel probes
// over rendered bitmaps, the panels shown as text, a readable assertion for
// driver steps, and an application of one screen for the driver to launch.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/core/Geometry.h"
#include "platform/core/Result.h"
#include "platform/media/Bitmap.h"
#include "platform/ui/views/Application.h"
#include "platform/ui/alerts/AlertPanel.h"
#include "platform/ui/navigation/NavigationController.h"
#include "platform/ui/views/Window.h"

namespace fvtest {

// A file in the build tree's folder of sample renders (made on first use),
// kept after the tests so that a person can look at them.
inline std::filesystem::path uiSamplePath(const std::string& name) {
#ifdef FV_UI_SAMPLES_DIR
  const std::filesystem::path folder = FV_UI_SAMPLES_DIR;
#else
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / "ui-samples";
#endif
  std::filesystem::create_directories(folder);
  return folder / name;
}

// Pixels of `bitmap` inside `points` (a rectangle in points at `scale`)
// for which `test` holds.
inline int countPixels(const platform::Bitmap& bitmap, const platform::Rect& points, double scale,
                       const std::function<bool(platform::Rgba)>& test) {
  const platform::Rect px{points.minX() * scale, points.minY() * scale, points.width() * scale,
                          points.height() * scale};
  int count = 0;
  for (int y = std::max(0, static_cast<int>(px.minY())); y < std::min(bitmap.height(), static_cast<int>(px.maxY()));
       ++y)
    for (int x = std::max(0, static_cast<int>(px.minX())); x < std::min(bitmap.width(), static_cast<int>(px.maxX()));
         ++x)
      if (test(bitmap.pixel(x, y))) ++count;
  return count;
}

// The pixel at a point (in points, at `scale`).
inline platform::Rgba pixelAt(const platform::Bitmap& bitmap, platform::Point p, double scale) {
  return bitmap.pixel(static_cast<int>(p.x * scale), static_cast<int>(p.y * scale));
}

inline bool isDark(platform::Rgba c) { return c.a > 128 && c.r < 100 && c.g < 100 && c.b < 100; }

// Whether two colours are within `tolerance` on every channel.
inline bool near(platform::Rgba a, platform::Rgba b, int tolerance = 3) {
  const auto close = [&](int x, int y) { return std::abs(x - y) <= tolerance; };
  return close(a.r, b.r) && close(a.g, b.g) && close(a.b, b.b) && close(a.a, b.a);
}

// The alerts and sheets shown, bottom first, each as printed text.
inline std::vector<std::string> printedPanels() {
  std::vector<std::string> printed;
  for (const auto& panel : platform::AlertPanel::shownPanels()) printed.push_back(panel->printedText());
  return printed;
}

inline ::testing::AssertionResult succeeded(const platform::Status& status) {
  if (status.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << status.error().localizedDescription();
}

// Whether a test application's screen sits in a navigation controller.
enum class ScreenWrapping { Bare, InNavigation };

// An application whose window shows one screen of type `Screen` (made at
// once, so a test can set it up before launching).
template <class Screen>
struct SingleScreenApp : platform::ApplicationDelegate {
  explicit SingleScreenApp(ScreenWrapping wrapping = ScreenWrapping::Bare) : wrapping(wrapping) {}
  bool didFinishLaunchingWithOptions(platform::Application&, const platform::LaunchOptions&) override {
    window = std::make_shared<platform::Window>();
    if (wrapping == ScreenWrapping::InNavigation) window->setRootViewController(platform::NavigationController::withRoot(screen));
    else window->setRootViewController(screen);
    window->makeKeyAndVisible();
    return true;
  }
  ScreenWrapping wrapping;
  std::shared_ptr<platform::Window> window;
  std::shared_ptr<Screen> screen = std::make_shared<Screen>();
};

}  // namespace fvtest
