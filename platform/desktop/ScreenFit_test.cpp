#include <gtest/gtest.h>

#include "platform/desktop/DesktopApplication.h"

namespace platform {
namespace {

TEST(ScreenFitTest, TheScreenGrowsByWholeZoomsAndIsLetterboxedInTheRest) {
  struct Case {
    double width, height;
    int zoom;
    double offsetX, offsetY;
  };
  const Case cases[] = {
      {320, 480, 1, 0, 0},     // exactly the screen
      {639, 959, 1, 159, 239},  // not yet twice: centred at one
      {640, 960, 2, 0, 0},     // twice
      {1000, 960, 2, 180, 0},   // wide: bars left and right
      {200, 300, 1, 0, 0},     // smaller than the screen: never below one, cut at the edges
  };
  for (const auto& c : cases) {
    const ScreenFit fit = ScreenFit::forWindow(c.width, c.height, 320, 480);
    EXPECT_EQ(fit.zoom, c.zoom) << c.width << "x" << c.height;
    EXPECT_EQ(fit.offsetX, c.offsetX) << c.width << "x" << c.height;
    EXPECT_EQ(fit.offsetY, c.offsetY) << c.width << "x" << c.height;
  }
}

TEST(ScreenFitTest, TheFirstWindowFitsTheMonitorWithRoomForItsPanels) {
  EXPECT_EQ(ScreenFit::zoomForMonitor(1024, 768, 320, 480), 1);
  EXPECT_EQ(ScreenFit::zoomForMonitor(1920, 1080, 320, 480), 2);
  EXPECT_EQ(ScreenFit::zoomForMonitor(2560, 1600, 320, 480), 3);
  EXPECT_EQ(ScreenFit::zoomForMonitor(800, 500, 320, 480), 1) << "too small still shows the screen";
}

}  // namespace
}  // namespace platform
