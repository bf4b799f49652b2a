/*
 * Paints the application's windows into a bitmap as the screen shows them. renderScreen fills
 * black, lays out each window, draws the status bar once below the first window at or above
 * status-bar level, and walks each view tree through drawView. A process-wide KeyboardFocus, set
 * by setKeyboardFocus, names the view with the keyboard and optionally a part of it. drawView
 * rings that view on top of its subviews, and keyboardFocusDescription names it. Setting focus and
 * rendering check for the main thread.
 */
#include "platform/ui/driver/ScreenRenderer.h"

#include <atomic>
#include <cmath>
#include <ctime>

#include "platform/core/Format.h"
#include "platform/core/Try.h"
#include "platform/media/Image.h"
#include "platform/storage/FileManager.h"
#include "platform/ui/views/Application.h"
#include "platform/ui/base/MainThread.h"
#include "platform/ui/drawing/GraphicsContext.h"
#include "platform/ui/views/View.h"
#include "platform/ui/views/Window.h"

namespace platform {

namespace {

// Made on first use. The view is held weakly, so a view that goes away no longer has focus.
KeyboardFocus& keyboardFocus() {
  static KeyboardFocus focus;
  return focus;
}

// A blue ring just outside the control and a white one just inside, so
// that it shows on a control of any colour, the blue ones too.
void drawFocusRing(GraphicsContext& context, const Rect& bounds) {
  context.setStrokeColor(Color::rgb255(0, 122, 255));
  context.setLineWidth(2.5);
  context.beginPath();
  // The blue ring sits 2 points outside the bounds and the white one 1.5 points inside.
  context.addRoundedRect(Rect{bounds.minX() - 2, bounds.minY() - 2, bounds.width() + 4, bounds.height() + 4}, 5);
  context.strokePath();
  context.setStrokeColor(Color::white());
  context.setLineWidth(1.5);
  context.beginPath();
  context.addRoundedRect(Rect{bounds.minX() + 1.5, bounds.minY() + 1.5, bounds.width() - 3, bounds.height() - 3}, 3);
  context.strokePath();
}

void drawView(GraphicsContext& context, View& view, bool root) {
  // A hidden or all but transparent view is skipped with its whole subtree, its ring included.
  if (view.isHidden() || view.alpha() < 0.01) return;
  context.save();
  // A root is placed by its frame less its bounds origin; other views take their transform to
  // their superview.
  if (root) {
    const Rect f = view.frame();
    context.translate(f.minX() - view.bounds().minX(), f.minY() - view.bounds().minY());
  } else {
    context.concat(view.transformToSuperview());
  }
  // Below full alpha the subtree is drawn into one layer and blended at that alpha, so overlapping
  // children do not fade each other.
  const bool layer = view.alpha() < 1;
  if (layer) {
    context.setAlpha(view.alpha());
    context.beginTransparencyLayer();
  }
  const Rect bounds = view.bounds();
  if (view.clipsToBounds()) context.clipToRect(bounds);
  if (!view.backgroundColor().isClear()) {
    context.setFillColor(view.backgroundColor());
    context.fillRect(bounds);
  }
  // Kept apart so state the view's own drawing sets cannot reach its children.
  context.save();
  view.draw(context, bounds);
  context.restore();
  // Iterates a copy, so drawing that changes the subviews does not break the loop.
  for (const auto& child : std::vector<std::shared_ptr<View>>(view.subviews())) drawView(context, *child, false);
  // Drawn after the children so the ring lies over them; a part (a row or bar item) when one is
  // set, else the whole bounds.
  if (auto focus = keyboardFocus().view.lock(); focus.get() == &view)
    drawFocusRing(context, keyboardFocus().part.value_or(bounds));
  if (layer) context.endTransparencyLayer();
  context.restore();
}

// Atomic, so the style can be set and read without a data race; the setter makes no main-thread
// check.
std::atomic<StatusBarStyle> shownStatusBarStyle{StatusBarStyle::Phone};

// The network activity indicator, an open ring, left in the band.
void drawActivityIndicator(GraphicsContext& context, Point centre) {
  context.setStrokeColor(Color::black());
  context.setLineWidth(1.5);
  context.beginPath();
  context.addArc(centre, 4, 0, 4.5, true);
  context.strokePath();
}

// The status bar: the time in the middle, signal and battery at the sides.
void drawStatusBar(GraphicsContext& context, double width) {
  const auto& app = Application::sharedApplication();
  // The desktop style draws only the activity indicator.
  if (statusBarStyle() == StatusBarStyle::Desktop) {
    if (app.isNetworkActivityIndicatorVisible()) drawActivityIndicator(context, Point{10, 10});
    return;
  }
  // Read from Clock::current, so a test's manual clock fixes the time shown; it is shown in UTC.
  const std::time_t seconds = static_cast<std::time_t>(Clock::current()->now().secondsSince1970);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  const Font font = Font::boldSystemFont(12);
  context.setFillColor(Color::black());
  context.drawText(format("%d:%02d", utc.tm_hour, utc.tm_min), Rect{0, 3, width, 15}, font, TextAlignment::Center,
                   LineBreakMode::Clip, 1);
  for (int i = 0; i < 5; ++i) context.fillEllipse(Rect{6.0 + i * 7, 7, 5.5, 5.5});
  if (app.isNetworkActivityIndicatorVisible()) drawActivityIndicator(context, Point{48, 10});
  context.setStrokeColor(Color::black());
  context.setLineWidth(1);
  // The battery: its outline, its fill, then its tip at the right.
  context.strokeRect(Rect{width - 30, 5.5, 22, 10});
  context.fillRect(Rect{width - 28, 7.5, 16, 6});
  context.fillRect(Rect{width - 7.5, 8.5, 1.5, 4});
}

}  // namespace

void setKeyboardFocus(KeyboardFocus focus) {
  checkMainThread("setKeyboardFocus");
  keyboardFocus() = std::move(focus);
}

std::shared_ptr<View> keyboardFocusView() { return keyboardFocus().view.lock(); }

std::string keyboardFocusDescription() {
  auto view = keyboardFocusView();
  if (!view || !view->window()) return {};
  // A set name wins; otherwise the view prints itself.
  return keyboardFocus().name.empty() ? view->printedText() : keyboardFocus().name;
}

void setStatusBarStyle(StatusBarStyle style) { shownStatusBarStyle = style; }

StatusBarStyle statusBarStyle() { return shownStatusBarStyle; }

void drawViewTree(GraphicsContext& context, View& view) { drawView(context, view, false); }

std::optional<Bitmap> renderScreen(double scale) {
  checkMainThread("renderScreen");
  const auto windows = Application::sharedApplication().windows();
  if (windows.empty()) return std::nullopt;
  // Sized by the last window below status-bar level, else by the first window.
  Size size = windows.front()->bounds().size;
  for (const auto& w : windows)
    if (w->windowLevel() < kWindowLevelStatusBar) size = w->bounds().size;
  auto context = GraphicsContext::create(size, scale);
  if (!context) return std::nullopt;
  context->setFillColor(Color::black());
  context->fillRect(Rect{Point{}, size});
  // Starts true when the bar is hidden, so it is then never drawn.
  bool statusDrawn = Application::sharedApplication().isStatusBarHidden();
  for (const auto& window : windows) {
    window->layoutIfNeeded();
    // Drawn just before the first window at or above status-bar level, so that window covers it;
    // without one it is drawn after all the windows.
    if (!statusDrawn && window->windowLevel() >= kWindowLevelStatusBar) {
      drawStatusBar(*context, size.width);
      statusDrawn = true;
    }
    drawView(*context, *window, true);
  }
  if (!statusDrawn) drawStatusBar(*context, size.width);
  return context->bitmap();
}

std::optional<Bitmap> renderView(View& view, double scale) {
  checkMainThread("renderView");
  view.layoutIfNeeded();
  auto context = GraphicsContext::create(view.bounds().size, scale);
  if (!context) return std::nullopt;
  // Cancels the frame offset drawView applies to a root, so the view lands at the bitmap's origin.
  context->translate(-view.frame().minX(), -view.frame().minY());
  drawView(*context, view, true);
  return context->bitmap();
}

Status writePng(const Bitmap& bitmap, double scale, const std::string& path) {
  // A failure to encode returns early. The file is written atomically with 0666, less the umask.
  const auto png = FERRO_TRY(Image(bitmap, scale).pngData());
  return FileManager::writeAtomically(path, png, 0666, ModeFromUmask::Apply);
}

}  // namespace platform
