#include "platform/media/Bitmap.h"

#include <gtest/gtest.h>

#include "platform/media/MediaFixtures.h"
#include "platform/storage/FileError.h"

namespace platform {
namespace {

using namespace media_fixtures;

TEST(BitmapTest, RefusesEmptyAndAbsurdSizesBeforeAllocating) {
  struct Case {
    int width, height;
  } refused[] = {{0, 10}, {10, 0}, {-4, 10}, {kMaxBitmapDimension + 1, 1}, {20000, 20000}};
  for (const auto& c : refused) {
    auto bitmap = Bitmap::create(c.width, c.height);
    ASSERT_FALSE(bitmap) << c.width << "x" << c.height;
    EXPECT_EQ(bitmap.error().code(), cocoa_error::kFileReadTooLarge);
  }
  auto largest = Bitmap::create(kMaxBitmapDimension, 2);
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->pixel(kMaxBitmapDimension - 1, 1), (Rgba{0, 0, 0, 0}));
}

TEST(BitmapTest, ScaledToFillKeepsTheCentreAndCutsEqually) {
  // Three bands; a fill of a square shows only what lies in the middle band
  // for a wide picture, and the middle band of a tall one turned sideways.
  struct Case {
    const char* name;
    Bitmap source;
    PixelSize target;
    Rgba everywhere;
  } cases[] = {
      {"wide 300x100 to 75x75", bands(300, 100, {kRed, kGreen, kBlue}), {75, 75}, kGreen},
      {"wide 300x100 to 30x30", bands(300, 100, {kRed, kGreen, kBlue}), {30, 30}, kGreen},
      {"tall 100x300 to 75x75", bands(300, 100, {kRed, kGreen, kBlue}).oriented(ImageOrientation::Right),
       {75, 75}, kGreen},
      {"upscaled 60x20 to 90x90", bands(60, 20, {kRed, kYellow, kBlue}), {90, 90}, kYellow},
  };
  for (const auto& c : cases) {
    auto thumb = c.source.scaledToFill(c.target);
    ASSERT_TRUE(thumb) << c.name;
    EXPECT_EQ(thumb->size(), c.target) << c.name;
    for (int y = 0; y < thumb->height(); ++y)
      for (int x = 0; x < thumb->width(); ++x)
        ASSERT_TRUE(near(thumb->pixel(x, y), c.everywhere, 2)) << c.name << " at " << x << "," << y;
  }

  // A wide target over a square: the top and bottom are cut, equally.
  auto square = quarters(100, 100, kRed, kRed, kBlue, kBlue);
  square.fillRect(0, 45, 100, 10, kGreen);
  auto strip = square.scaledToFill({100, 10});
  ASSERT_TRUE(strip);
  EXPECT_TRUE(near(strip->pixel(50, 0), kGreen, 2));
  EXPECT_TRUE(near(strip->pixel(50, 9), kGreen, 2));
}

TEST(BitmapTest, ScalingKeepsFlatColoursAndDoesNotBleedTransparentOnes) {
  auto flat = bands(64, 64, {Rgba{10, 200, 30, 255}});
  auto small = flat.scaled({7, 5});
  ASSERT_TRUE(small);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 7; ++x) EXPECT_EQ(small->pixel(x, y), (Rgba{10, 200, 30, 255}));

  // Opaque blue beside fully transparent red: the red is invisible and
  // must not tint the blue edge.
  auto edge = bands(64, 8, {kBlue, Rgba{255, 0, 0, 0}});
  auto scaled = edge.scaled({16, 2});
  ASSERT_TRUE(scaled);
  for (int x = 0; x < 16; ++x) {
    Rgba p = scaled->pixel(x, 0);
    if (p.a > 8) {
      EXPECT_LE(p.r, 8) << "x=" << x << " alpha " << int(p.a);
    }
  }
  EXPECT_EQ(scaled->pixel(0, 0).a, 255);
  EXPECT_EQ(scaled->pixel(15, 0).a, 0);
}

TEST(BitmapTest, CropIsClippedToTheBitmap) {
  auto b = quarters(10, 10, kRed, kGreen, kBlue, kWhite);
  auto part = b.cropped(5, -3, 20, 8);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->size(), (PixelSize{5, 5}));
  EXPECT_EQ(part->pixel(0, 0), kGreen);
  EXPECT_EQ(part->pixel(4, 4), kGreen);
  EXPECT_FALSE(b.cropped(10, 0, 5, 5));
}

}  // namespace
}  // namespace platform
