/*
 * Computes the top offset of content below the bars: zero before interface version 7.0, tabletTop
 * on a pad, otherwise 52 in landscape and 64 in any other orientation.
 */
#include "ui/BarLayout.h"

#include "platform/device/Device.h"
#include "platform/ui/views/Application.h"
#include "platform/ui/views/Screen.h"

namespace fv {

double topBelowBars(double tabletTop) {
  const auto& device = platform::Device::current();
  if (device.isInterfaceSystemVersionBefore("7.0")) return 0;
  if (device.userInterfaceIdiom() == platform::InterfaceIdiom::Pad) return tabletTop;
  return platform::isLandscape(platform::Application::sharedApplication().statusBarOrientation()) ? 52 : 64;
}

}  // namespace fv
