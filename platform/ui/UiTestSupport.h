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
#include "platform/ui/views/Label.h"
#include "platform/ui/views/Screen.h"
#include "platform/ui/views/ScrollView.h"
#include "platform/ui/views/Window.h"
#include "platform/ui/controls/Control.h"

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
// The screen at a desktop window's size while it lives, then the device's
// own again.
class ScopedScreenSize {
 public:
  explicit ScopedScreenSize(platform::Size size) { platform::Screen::main().setSize(size); }
  ~ScopedScreenSize() { platform::Screen::main().setSize(std::nullopt); }
  ScopedScreenSize(const ScopedScreenSize&) = delete;
  ScopedScreenSize& operator=(const ScopedScreenSize&) = delete;
};

// What is shown in `window` (labels with text, and controls) but reaches
// beyond its edges: any that leave it sideways, and any outside a scrolling
// view that leave it at the top or bottom (a list scrolls the rest into
// view). Each as the view prints itself with where it is.
inline std::vector<std::string> shownOutside(platform::Window& window) {
  window.layoutIfNeeded();
  const platform::Rect bounds = window.bounds();
  std::vector<std::string> outside;
  std::function<void(platform::View&, bool)> visit = [&](platform::View& view, bool scrolled) {
    if (view.isHidden() || view.alpha() < 0.01) return;
    const auto* label = dynamic_cast<platform::Label*>(&view);
    if ((label && !label->text().empty()) || dynamic_cast<platform::Control*>(&view)) {
      const platform::Rect r = view.convertRectTo(view.bounds(), nullptr);
      const bool sideways = r.minX() < bounds.minX() - 0.5 || r.maxX() > bounds.maxX() + 0.5;
      const bool upOrDown = r.minY() < bounds.minY() - 0.5 || r.maxY() > bounds.maxY() + 0.5;
      if (sideways || (upOrDown && !scrolled))
        outside.push_back(view.printedText() + " at " + std::to_string(static_cast<int>(r.minX())) + "," +
                          std::to_string(static_cast<int>(r.minY())) + " " + std::to_string(static_cast<int>(r.width())) +
                          "x" + std::to_string(static_cast<int>(r.height())));
    }
    const bool scrolls = scrolled || dynamic_cast<platform::ScrollView*>(&view) != nullptr;
    for (const auto& child : view.subviews()) visit(*child, scrolls);
  };
  visit(window, false);
  return outside;
}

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
