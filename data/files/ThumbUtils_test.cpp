/*
 * Tests the cache-path rule of ThumbUtils and the shape of generated thumbnails, inside a
 * ScopedTemporarySandbox. Images come from the media fixtures as coloured bands or quarters, so
 * crop and rotation can be checked by sampling pixel colours within a tolerance.
 */
#include "data/files/ThumbUtils.h"

#include <gtest/gtest.h>

#include <set>

#include "data/base/InternalStorageUtils.h"
#include "platform/media/MediaFixtures.h"
#include "platform/storage/Sandbox.h"

namespace fv {
namespace {

using namespace platform::media_fixtures;

class ThumbUtilsTest : public ::testing::Test {
 protected:
  platform::ScopedTemporarySandbox box_;
  const std::string docs_ = InternalStorageUtils::getDocumentsDirectory();
  const std::string cache_ = InternalStorageUtils::getThumbCacheDirectory();
};

// Every case must map to a path below cache_ that differs from the input. Own-file results must
// lie directly in cache_, contain no "..", be distinct from one another, and repeat on a second
// call.
TEST_F(ThumbUtilsTest, CachePathsMirrorTheDownloadTreeAndNeverNameTheFileItself) {
  struct Case {
    std::string path;
    std::string mirrored;  // empty: a cache file of its own
  } cases[] = {
      {docs_ + "/p.jpg", cache_ + "/p.jpg"},
      {docs_ + "/album/sub/v.MOV", cache_ + "/album/sub/v.MOV"},
      {docs_ + "/album/./x/../p.jpg", cache_ + "/album/p.jpg"},
      {docs_, ""},
      {docs_ + "/../Library/p.jpg", ""},
      {docs_ + "x/p.jpg", ""},
      {box_.sandbox().temporaryDirectory() + "/Upload/p.jpg", ""},
      {"/etc/passwd", ""},
      {"relative/p.jpg", ""},
      {"", ""},
  };
  std::set<std::string> ownFiles;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string cachePath = ThumbUtils::getPath(c.path);
    EXPECT_NE(cachePath, c.path);
    ASSERT_TRUE(cachePath.starts_with(cache_ + "/"));
    if (!c.mirrored.empty()) {
      EXPECT_EQ(cachePath, c.mirrored);
    } else {
      EXPECT_EQ(cachePath.rfind('/'), cache_.size()) << cachePath;
      EXPECT_EQ(cachePath.find(".."), std::string::npos);
      EXPECT_TRUE(ownFiles.insert(cachePath).second);
      EXPECT_EQ(ThumbUtils::getPath(c.path), cachePath);
    }
  }
  // The download directory is the same one with a trailing "/".
  EXPECT_EQ(ThumbUtils::getPath(docs_ + "/"), ThumbUtils::getPath(docs_));
}

TEST_F(ThumbUtilsTest, ThumbnailsFillTheSquareCentredAndUpright) {
  // Three bands: only the middle one is left once the sides are cut off.
  const auto wide = ThumbUtils::genThumb(platform::Image(bands(300, 100, {kRed, kGreen, kBlue})), {75, 75});
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->size(), (platform::Size{75, 75}));
  EXPECT_EQ(wide->pixelSize(), (platform::PixelSize{150, 150}));
  for (int x : {4, 75, 145}) EXPECT_TRUE(near(wide->bitmap().pixel(x, 75), kGreen, 24)) << x;

  // Stored on its side with the turn in its EXIF data.
  const std::string turned = box_.sandbox().temporaryDirectory() + "/turned.jpg";
  // EXIF orientation 6 marks the picture as stored on its side. The quadrant colours sampled below
  // must appear where the upright picture puts them, and the result must report the Up
  // orientation.
  writeFile(turned, jpegWithExifOrientation(quarters(200, 100, kRed, kGreen, kBlue, kYellow), 6));
  const auto upright = ThumbUtils::getThumbByImagePath(turned);
  ASSERT_TRUE(upright);
  EXPECT_EQ(upright->size(), (platform::Size{75, 75}));
  EXPECT_EQ(upright->orientation(), platform::ImageOrientation::Up);
  const auto& b = upright->bitmap();
  EXPECT_TRUE(near(b.pixel(30, 30), kBlue, 24));
  EXPECT_TRUE(near(b.pixel(120, 30), kRed, 24));
  EXPECT_TRUE(near(b.pixel(30, 120), kYellow, 24));
  EXPECT_TRUE(near(b.pixel(120, 120), kGreen, 24));

  // A missing image file gives none.
  EXPECT_FALSE(ThumbUtils::getThumbByImagePath(box_.sandbox().temporaryDirectory() + "/missing.jpg"));
  // A JPEG is not a video, so the video decoder gives none.
  EXPECT_FALSE(ThumbUtils::getThumbByVideoPath(turned));
}

}  // namespace
}  // namespace fv
