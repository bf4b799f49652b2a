#pragma once
// The device's screen and the orientations an interface can take. The
// screen is 320 x 480 points on a phone and 768 x 1024 on a tablet (by the
// device's interface idiom), unless a desktop window gives it the window's
// size; two pixels to the point unless set; its bounds stay upright
// whichever way the interface is turned. Safe anywhere.

#include <atomic>
#include <mutex>
#include <optional>

#include "platform/core/Geometry.h"

namespace platform {

// The platform's interface orientations, with its numbers. Landscape left
// has the home button on the left, which is the device turned to its right.
enum class InterfaceOrientation {
  Portrait = 1,
  PortraitUpsideDown = 2,
  LandscapeRight = 3,
  LandscapeLeft = 4,
};

inline bool isLandscape(InterfaceOrientation o) {
  return o == InterfaceOrientation::LandscapeLeft || o == InterfaceOrientation::LandscapeRight;
}

// Sets of orientations, as screens declare what they support.
using InterfaceOrientationMask = unsigned;
inline constexpr InterfaceOrientationMask maskOf(InterfaceOrientation o) { return 1u << static_cast<int>(o); }
inline constexpr InterfaceOrientationMask kOrientationMaskPortrait = maskOf(InterfaceOrientation::Portrait);
inline constexpr InterfaceOrientationMask kOrientationMaskLandscape =
    maskOf(InterfaceOrientation::LandscapeLeft) | maskOf(InterfaceOrientation::LandscapeRight);
inline constexpr InterfaceOrientationMask kOrientationMaskAll =
    kOrientationMaskPortrait | kOrientationMaskLandscape | maskOf(InterfaceOrientation::PortraitUpsideDown);
inline constexpr InterfaceOrientationMask kOrientationMaskAllButUpsideDown =
    kOrientationMaskPortrait | kOrientationMaskLandscape;

class Screen {
 public:
  static Screen& main();

  Screen() = default;
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // Upright, at the origin: the size set, else 320 x 480 on a phone,
  // 768 x 1024 on a tablet.
  Rect bounds() const;
  // A desktop window's size in points, which the screens lay out to; none
  // for the device's own. Windows follow only when told (a desktop resizes
  // them as its window is resized).
  void setSize(std::optional<Size> size);
  // Pixels per point: 2 unless set.
  double scale() const { return scale_.load(); }
  // For tests of code that serves both kinds of screen.
  void setScale(double scale) { scale_.store(scale); }
  // The bounds less the status bar while it is shown (20 points at the top).
  Rect applicationFrame() const;

 private:
  std::atomic<double> scale_{2.0};
  mutable std::mutex mutex_;
  std::optional<Size> size_;  // guarded by mutex_
};

}  // namespace platform
