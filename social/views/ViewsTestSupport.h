#pragma once
// Test support for the social-network client's views (not part of the
// library): a screen of a chosen scale for the length of a scope.

#include "platform/ui/Screen.h"
#include "social/PZUtility.h"
#include "social/views/PZProfilePictureView.h"

namespace fvtest {

// The main screen at `scale` pixels a point while it lives, with the
// client's and the views' scale readings taken afresh on entry and exit.
class ScopedScreenScale {
 public:
  explicit ScopedScreenScale(double scale) : previous_(platform::Screen::main().scale()) { apply(scale); }
  ~ScopedScreenScale() { apply(previous_); }
  ScopedScreenScale(const ScopedScreenScale&) = delete;
  ScopedScreenScale& operator=(const ScopedScreenScale&) = delete;

 private:
  static void apply(double scale) {
    platform::Screen::main().setScale(scale);
    fv::PZUtility::reset();
    fv::PZProfilePictureView::resetScreenScale();
  }
  double previous_;
};

}  // namespace fvtest
