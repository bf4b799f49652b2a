#pragma once
// Test fixtures for platform/media, made at test time: bitmaps of known
// colours, JPEG data with an EXIF orientation, short videos. Helpers throw
// std::runtime_error when the libraries refuse, which fails the test.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/core/Data.h"
#include "platform/media/Bitmap.h"
#include "platform/storage/Sandbox.h"

namespace platform::media_fixtures {

// A test with a sandbox of its own and a scratch folder in it.
class MediaTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  ScopedTemporarySandbox box_;
  std::string dir_ = box_.sandbox().temporaryDirectory();
};

inline constexpr Rgba kRed{255, 0, 0, 255};
inline constexpr Rgba kGreen{0, 255, 0, 255};
inline constexpr Rgba kBlue{0, 0, 255, 255};
inline constexpr Rgba kYellow{255, 255, 0, 255};
inline constexpr Rgba kWhite{255, 255, 255, 255};

// Each channel within `tolerance` of the other's.
bool near(Rgba a, Rgba b, int tolerance);

// Four quarters of one colour each: top left, top right, bottom left, bottom
// right.
Bitmap quarters(int width, int height, Rgba topLeft, Rgba topRight, Rgba bottomLeft, Rgba bottomRight);
// Vertical bands of equal width, left to right.
Bitmap bands(int width, int height, const std::vector<Rgba>& colours);

// JPEG data of the bitmap with an EXIF block (written with libexif) whose
// orientation tag is `exifOrientation`.
Bytes jpegWithExifOrientation(const Bitmap& bitmap, int exifOrientation);

void writeFile(const std::string& path, ByteView bytes);

// An MPEG-4 video in an MP4 file, one frame a second, of the size of the
// first frame. `clockwiseRotation` (0, 90, 180, 270) goes into the stream's
// display matrix as the turn a viewer must make.
void writeVideo(const std::string& path, const std::vector<Bitmap>& frames, int clockwiseRotation = 0);

}  // namespace platform::media_fixtures
