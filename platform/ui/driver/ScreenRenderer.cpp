#include "platform/ui/driver/ScreenRenderer.h"

#include <cmath>
#include <ctime>

#include "platform/core/Format.h"
#include "platform/media/Image.h"
#include "platform/storage/FileManager.h"
#include "platform/ui/views/Application.h"
#include "platform/ui/base/MainThread.h"
#include "platform/ui/drawing/GraphicsContext.h"
#include "platform/ui/views/View.h"
#include "platform/ui/views/Window.h"

namespace platform {

namespace {

void drawView(GraphicsContext& context, View& view, bool root) {
  if (view.isHidden() || view.alpha() < 0.01) return;
  context.save();
  if (root) {
    const Rect f = view.frame();
    context.translate(f.minX() - view.bounds().minX(), f.minY() - view.bounds().minY());
  } else {
    context.concat(view.transformToSuperview());
  }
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
  context.save();
  view.draw(context, bounds);
  context.restore();
  for (const auto& child : std::vector<std::shared_ptr<View>>(view.subviews())) drawView(context, *child, false);
  if (layer) context.endTransparencyLayer();
  context.restore();
}

// The status bar: the time in the middle, signal and battery at the sides.
void drawStatusBar(GraphicsContext& context, double width) {
  const auto& app = Application::sharedApplication();
  const std::time_t seconds = static_cast<std::time_t>(Clock::current()->now().secondsSince1970);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  const Font font = Font::boldSystemFont(12);
  context.setFillColor(Color::black());
  context.drawText(format("%d:%02d", utc.tm_hour, utc.tm_min), Rect{0, 3, width, 15}, font, TextAlignment::Center,
                   LineBreakMode::Clip, 1);
  for (int i = 0; i < 5; ++i) context.fillEllipse(Rect{6.0 + i * 7, 7, 5.5, 5.5});
  if (app.isNetworkActivityIndicatorVisible()) {
    context.setStrokeColor(Color::black());
    context.setLineWidth(1.5);
    context.beginPath();
    context.addArc(Point{48, 10}, 4, 0, 4.5, true);
    context.strokePath();
  }
  context.setStrokeColor(Color::black());
  context.setLineWidth(1);
  context.strokeRect(Rect{width - 30, 5.5, 22, 10});
  context.fillRect(Rect{width - 28, 7.5, 16, 6});
  context.fillRect(Rect{width - 7.5, 8.5, 1.5, 4});
}

}  // namespace

void drawViewTree(GraphicsContext& context, View& view) { drawView(context, view, false); }

std::optional<Bitmap> renderScreen(double scale) {
  checkMainThread("renderScreen");
  const auto windows = Application::sharedApplication().windows();
  if (windows.empty()) return std::nullopt;
  Size size = windows.front()->bounds().size;
  for (const auto& w : windows)
    if (w->windowLevel() < kWindowLevelStatusBar) size = w->bounds().size;
  auto context = GraphicsContext::create(size, scale);
  if (!context) return std::nullopt;
  context->setFillColor(Color::black());
  context->fillRect(Rect{Point{}, size});
  bool statusDrawn = Application::sharedApplication().isStatusBarHidden();
  for (const auto& window : windows) {
    window->layoutIfNeeded();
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
  context->translate(-view.frame().minX(), -view.frame().minY());
  drawView(*context, view, true);
  return context->bitmap();
}

Status writePng(const Bitmap& bitmap, double scale, const std::string& path) {
  const auto png = Image(bitmap, scale).pngData();
  if (!png) return png.error();
  return FileManager::writeAtomically(path, *png, 0666, ModeFromUmask::Apply);
}

}  // namespace platform
