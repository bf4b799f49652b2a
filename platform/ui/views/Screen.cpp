/*
 * Answers the main screen's bounds, taken from a size set under the mutex or from the device
 * idiom's default. It also gives the application frame, which lies below the status bar when the
 * bar is shown.
 */
#include "platform/ui/views/Screen.h"

#include "platform/device/Device.h"
#include "platform/ui/views/Application.h"

namespace platform {

Screen& Screen::main() {
  static Screen screen;
  return screen;
}

void Screen::setSize(std::optional<Size> size) {
  std::lock_guard lock(mutex_);
  size_ = size;
}

Rect Screen::bounds() const {
  {
    std::lock_guard lock(mutex_);
    if (size_) return Rect{Point{}, *size_};
  }
  // The lock is released before the device is asked.
  if (Device::current().userInterfaceIdiom() == InterfaceIdiom::Pad) return {0, 0, 768, 1024};
  return {0, 0, 320, 480};
}

Rect Screen::applicationFrame() const {
  const Rect screen = bounds();
  const auto& app = Application::sharedApplication();
  if (app.isStatusBarHidden()) return screen;
  return {0, kStatusBarHeight, screen.size.width, screen.size.height - kStatusBarHeight};
}

}  // namespace platform
