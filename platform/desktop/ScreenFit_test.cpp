#include <gtest/gtest.h>

#include <optional>
#include <string>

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

TEST(ScreenFitTest, TheFirstWindowTakesTheLargestWholeZoomThatFitsTheWorkAreaWithItsTitleBar) {
  EXPECT_EQ(ScreenFit::zoomForMonitor(1024, 768, 320, 480), 1);
  EXPECT_EQ(ScreenFit::zoomForMonitor(1280, 1024, 320, 480), 2) << "twice the points, and a title bar, fit";
  EXPECT_EQ(ScreenFit::zoomForMonitor(1280, 1000, 320, 480), 1) << "a panel leaves no room for the title bar";
  EXPECT_EQ(ScreenFit::zoomForMonitor(1920, 1080, 320, 480), 2);
  EXPECT_EQ(ScreenFit::zoomForMonitor(2560, 1600, 320, 480), 3);
  EXPECT_EQ(ScreenFit::zoomForMonitor(800, 500, 320, 480), 1) << "too small still shows the screen";
}

// What a file manager hands over: file: URIs, percent-encoded, for files
// on this computer only.
TEST(FileUriTest, AFileUriNamesALocalPathAndAnyOtherIsRefused) {
  struct Case {
    const char* uri;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"file:///home/ann/holiday.bin", "/home/ann/holiday.bin"},
      {"file:///home/ann/two%20words%20100%25.bin", "/home/ann/two words 100%.bin"},
      {"file://localhost/tmp/a.bin", "/tmp/a.bin"},
      {"file:///tmp/caf%C3%A9.txt", "/tmp/caf\u00e9.txt"},
      {"file://elsewhere.example/tmp/a.bin", std::nullopt},
      {"https://example.com/a.bin", std::nullopt},
      {"/tmp/a.bin", std::nullopt},
      {"file:relative.bin", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(localPathOfFileUri(c.uri), c.path) << c.uri;
}

TEST(WindowTitleTest, TheTitleCarriesTheProfileNameBeforeTheApplicationsName) {
  EXPECT_EQ(windowTitle("Ferrovane", "ann"), "ann \u2013 Ferrovane");
  EXPECT_EQ(windowTitle("Ferrovane", ""), "Ferrovane");
}

}  // namespace
}  // namespace platform
