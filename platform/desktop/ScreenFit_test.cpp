#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/DesktopApplication.h"
#include "testing/TemporaryDirectory.h"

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

// A folder handed in is sent as the regular files in it, in name order:
// what a link points to is not (it may be outside the folder), nor what is
// no file, and a tree larger than the limit is not sent at all.
TEST(FolderFilesTest, AFolderIsItsRegularFilesWithoutLinksOrSpecialFilesAndAVastOneIsRefused) {
  namespace fs = std::filesystem;
  const fvtest::TemporaryDirectory temporary("ferro-folder");
  const fs::path root = temporary.path();
  const fs::path folder = root / "trip";
  fs::create_directories(folder / "day 2" / "empty");
  std::ofstream(folder / "b.txt") << "b";
  std::ofstream(folder / "a.jpg") << "a";
  std::ofstream(folder / "day 2" / "c.txt") << "c";
  std::ofstream(root / "outside.txt") << "not in the folder";
  fs::create_symlink(root / "outside.txt", folder / "link.txt");
  fs::create_directory_symlink(root, folder / "up");
  ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);

  const FolderFiles found = filesInFolder(folder.string());
  EXPECT_EQ(found.failure, "");
  EXPECT_EQ(found.files, (std::vector<std::string>{(folder / "a.jpg").string(), (folder / "b.txt").string(),
                                                   (folder / "day 2" / "c.txt").string()}));
  EXPECT_EQ(found.skipped, (std::vector<std::string>{(folder / "link.txt").string(), (folder / "pipe").string(),
                                                     (folder / "up").string()}));

  const FolderFiles vast = filesInFolder(folder.string(), 4);
  EXPECT_NE(vast.failure.find("more than 4 entries"), std::string::npos) << vast.failure;
  EXPECT_TRUE(vast.files.empty()) << "part of a folder is not sent";
  const FolderFiles missing = filesInFolder((root / "gone").string());
  EXPECT_NE(missing.failure, "");
  EXPECT_TRUE(missing.files.empty());
}

TEST(WindowTitleTest, TheTitleCarriesTheProfileNameBeforeTheApplicationsName) {
  EXPECT_EQ(windowTitle("Ferrovane", "ann"), "ann \u2013 Ferrovane");
  EXPECT_EQ(windowTitle("Ferrovane", ""), "Ferrovane");
}

}  // namespace
}  // namespace platform
