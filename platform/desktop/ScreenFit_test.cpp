#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/DesktopApplication.h"

namespace platform {
namespace {

// The screens lay out to the window: its size in points is its size over
// the desktop's text scale (whole points), never below the least the
// screens are made for.
TEST(ScreenFitTest, TheScreenIsTheWindowsSizeInPointsAtTheDesktopsTextScale) {
  struct Case {
    double width, height, textScale;
    Size points;
  };
  const Case cases[] = {
      {420, 640, 1, {420, 640}},       // a small window: its own size, not a zoomed phone
      {1920, 1080, 1, {1920, 1080}},   // a whole screen: all of it, no letterbox
      {1920, 1080, 1.5, {1280, 720}},  // large text: fewer, larger points
      {841, 1201, 2, {420, 600}},      // whole points; the part of one left over is not stretched into
      {200, 300, 1, {360, 560}},       // smaller than the least: laid out to the least, cut at the edges
  };
  for (const auto& c : cases) {
    const ScreenFit fit = ScreenFit::forWindow(c.width, c.height, c.textScale);
    EXPECT_EQ(fit.points, c.points) << c.width << "x" << c.height << " at " << c.textScale;
    EXPECT_EQ(fit.pointScale, c.textScale);
  }
}

TEST(ScreenFitTest, TheFirstWindowOpensAtTheDefaultWhereItFitsAndNeverBelowTheLeast) {
  struct Case {
    double workWidth, workHeight, textScale;
    Size size;
  };
  const Case cases[] = {
      {1920, 1080, 1, {420, 720}},   // room: the default, not most of the screen
      {1920, 1080, 1.25, {525, 900}},
      {1024, 600, 1, {420, 560}},    // a short screen: its height less the title bar, not below the least
      {300, 400, 1, {360, 560}},     // too small still opens at the least
      {1920, 1080, 2, {840, 1120}},  // large text on a short screen: the least, taller than the work area
  };
  for (const auto& c : cases)
    EXPECT_EQ(ScreenFit::defaultWindowSize(c.workWidth, c.workHeight, c.textScale), c.size)
        << c.workWidth << "x" << c.workHeight << " at " << c.textScale;
  EXPECT_EQ(ScreenFit::textScaleForDpi(96), 1);
  EXPECT_EQ(ScreenFit::textScaleForDpi(144), 1.5);
  EXPECT_EQ(ScreenFit::textScaleForDpi(-1), 1) << "unset: the toolkit's 96";
  EXPECT_EQ(ScreenFit::textScaleForDpi(10000), 4);
}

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
