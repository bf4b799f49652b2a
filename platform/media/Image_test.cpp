/*
 * Exercises Image end to end through files in the fixture's directory and through byte buffers. It
 * covers PNG and JPEG round trips, reduced JPEG decodes, all eight EXIF orientations, and the
 * errors for unreadable, truncated and oversized input. Pixels are compared with a tolerance
 * because JPEG is lossy. Two helpers forge the size fields of a valid PNG or JPEG, which triggers
 * the size checks without building huge files.
 */
#include "platform/media/Image.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "platform/media/MediaFixtures.h"
#include "platform/storage/FileError.h"

namespace platform {
namespace {

using namespace media_fixtures;

using ImageTest = MediaTest;

TEST_F(ImageTest, DecodesWhatItEncodesFromFileAndFromData) {
  // Each quarter has a distinct colour, so one sample per quarter shows whether the layout
  // survived; the last quarter is half transparent to test PNG alpha.
  const Bitmap source = quarters(40, 30, kRed, kGreen, kBlue, Rgba{255, 255, 255, 128});
  auto png = Image(source).pngData();
  auto jpeg = Image(source).jpegData(0.9);
  ASSERT_TRUE(png && jpeg);
  writeFile(path("a.png"), *png);
  writeFile(path("a.jpg"), *jpeg);

  for (const auto* name : {"a.png", "a.jpg"}) {
    auto fromFile = Image::fromFile(path(name));
    ASSERT_TRUE(fromFile) << name;
    EXPECT_EQ(fromFile->pixelSize(), (PixelSize{40, 30})) << name;
    EXPECT_EQ(fromFile->orientation(), ImageOrientation::Up);
    // Samples lie well inside their quarters, away from the edges JPEG blurs, and may differ by 8
    // per channel.
    EXPECT_TRUE(near(fromFile->bitmap().pixel(5, 5), kRed, 8)) << name;
    EXPECT_TRUE(near(fromFile->bitmap().pixel(35, 5), kGreen, 8)) << name;
    EXPECT_TRUE(near(fromFile->bitmap().pixel(5, 25), kBlue, 8)) << name;
  }
  // PNG is lossless, alpha included.
  EXPECT_EQ(Image::fromData(*png)->bitmap(), source);
  EXPECT_EQ(Image::infoOfFile(path("a.png"))->format, ImageFormat::Png);
  EXPECT_EQ(Image::infoOfFile(path("a.jpg"))->format, ImageFormat::Jpeg);
  // The half-transparent quarter of the source comes back fully opaque from JPEG.
  EXPECT_EQ(Image::fromData(*jpeg)->bitmap().pixel(35, 25).a, 255);  // JPEG has no alpha

  // Points are pixels divided by the scale.
  EXPECT_EQ(Image(source, 2.0).size(), (Size{20, 15}));
}

TEST_F(ImageTest, ScaledJpegDecodeGivesTheReducedSize) {
  writeFile(path("plain.jpg"), *Image(bands(800, 600, {kRed, kGreen})).jpegData(0.8));
  // Stored 800x600, to be turned clockwise: upright it is 600x800.
  writeFile(path("turned.jpg"), jpegWithExifOrientation(bands(800, 600, {kRed, kGreen}), 6));
  // Traced through reductionFor on the stored 800x600: 1/8 gives 100x75, 1/4 gives 200x150, 1/2
  // gives 400x300. A wish of 101x10 is one pixel wider than 1/8, so 1/4 is used. A wish of 700x100
  // is wider than even 400, so the image is decoded at full size. For turned.jpg the upright wish
  // is swapped to stored axes first. 75x100 becomes 100x75, which 1/8 meets. 100x75 becomes
  // 75x100, which needs 1/4.
  struct Case {
    const char* file;
    std::optional<PixelSize> minimum;
    PixelSize decoded;  // as stored
  } cases[] = {
      {"plain.jpg", std::nullopt, {800, 600}},
      {"plain.jpg", PixelSize{75, 75}, {100, 75}},   // 1/8
      {"plain.jpg", PixelSize{150, 150}, {200, 150}},  // 1/4
      {"plain.jpg", PixelSize{101, 10}, {200, 150}},   // 1/8 would be too narrow
      {"plain.jpg", PixelSize{300, 300}, {400, 300}},  // 1/2
      {"plain.jpg", PixelSize{700, 100}, {800, 600}},  // full size
      {"turned.jpg", PixelSize{75, 100}, {100, 75}},   // upright wish, stored axes
      {"turned.jpg", PixelSize{100, 75}, {200, 150}},
  };
  for (const auto& c : cases) {
    auto image = Image::fromFile(path(c.file), ImageDecodeOptions{c.minimum});
    ASSERT_TRUE(image) << c.file;
    // Compared as stored, not upright, because the reduction applies to the stored axes.
    EXPECT_EQ(image->bitmap().size(), c.decoded) << c.file << " " << (c.minimum ? c.minimum->width : 0);
  }
  // A reduced decode still shows the picture.
  auto small = Image::fromFile(path("plain.jpg"), ImageDecodeOptions{PixelSize{75, 75}});
  // In the 100-wide reduced image, x 10 and x 90 fall in the left and right bands.
  EXPECT_TRUE(near(small->bitmap().pixel(10, 40), kRed, 10));
  EXPECT_TRUE(near(small->bitmap().pixel(90, 40), kGreen, 10));
}

TEST_F(ImageTest, ExifOrientationTurnsTheImageUpright) {
  // Stored: 48x32, red top left, green top right, blue bottom left, yellow
  // bottom right. Expected corners once upright, in the same order.
  struct Case {
    int exif;
    ImageOrientation orientation;
    PixelSize upright;
    Rgba tl, tr, bl, br;
  } cases[] = {
      {1, ImageOrientation::Up, {48, 32}, kRed, kGreen, kBlue, kYellow},
      {2, ImageOrientation::UpMirrored, {48, 32}, kGreen, kRed, kYellow, kBlue},
      {3, ImageOrientation::Down, {48, 32}, kYellow, kBlue, kGreen, kRed},
      {4, ImageOrientation::DownMirrored, {48, 32}, kBlue, kYellow, kRed, kGreen},
      {5, ImageOrientation::LeftMirrored, {32, 48}, kRed, kBlue, kGreen, kYellow},
      {6, ImageOrientation::Right, {32, 48}, kBlue, kRed, kYellow, kGreen},
      {7, ImageOrientation::RightMirrored, {32, 48}, kYellow, kGreen, kBlue, kRed},
      {8, ImageOrientation::Left, {32, 48}, kGreen, kYellow, kRed, kBlue},
  };
  // The same stored pixels are written once for each EXIF value 1 to 8; values 5 to 8 swap axes,
  // so their upright size is 32x48.
  const Bitmap stored = quarters(48, 32, kRed, kGreen, kBlue, kYellow);
  for (const auto& c : cases) {
    const std::string file = path("o" + std::to_string(c.exif) + ".jpg");
    writeFile(file, jpegWithExifOrientation(stored, c.exif));
    EXPECT_EQ(Image::infoOfFile(file)->orientation, c.orientation) << c.exif;
    auto image = Image::fromFile(file);
    ASSERT_TRUE(image) << c.exif;
    EXPECT_EQ(image->orientation(), c.orientation) << c.exif;
    EXPECT_EQ(image->pixelSize(), c.upright) << c.exif;
    Bitmap up = image->uprightBitmap();
    ASSERT_EQ(up.size(), c.upright) << c.exif;
    const int w = up.width(), h = up.height();
    // Each sample is three pixels in from a corner, clear of the boundaries where JPEG mixes
    // neighbouring colours.
    EXPECT_TRUE(near(up.pixel(3, 3), c.tl, 12)) << c.exif;
    EXPECT_TRUE(near(up.pixel(w - 4, 3), c.tr, 12)) << c.exif;
    EXPECT_TRUE(near(up.pixel(3, h - 4), c.bl, 12)) << c.exif;
    EXPECT_TRUE(near(up.pixel(w - 4, h - 4), c.br, 12)) << c.exif;
    // What is written from an image is upright.
    auto again = Image::fromData(*image->pngData());
    EXPECT_EQ(again->bitmap(), up) << c.exif;

    // The thumbnail of the file is upright too.
    auto thumb = thumbnailOfImageFile(file, {16, 16});
    ASSERT_TRUE(thumb) << c.exif;
    // The 16x16 thumbnail comes from a reduced decode and is then scaled, so its corners get the
    // widest tolerance.
    EXPECT_TRUE(near(thumb->pixel(1, 1), c.tl, 24)) << c.exif;
    EXPECT_TRUE(near(thumb->pixel(14, 14), c.br, 24)) << c.exif;
  }
}

// The PNG with its IHDR size replaced (and the chunk's CRC redone).
Bytes pngClaiming(Bytes png, std::uint32_t width, std::uint32_t height) {
  auto put = [&](std::size_t at, std::uint32_t v) {
    // Writes v big-endian, most significant byte first, into the four bytes starting at `at`.
    for (int i = 0; i < 4; ++i) png[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  };
  // Offsets 16 and 20 are the IHDR width and height, which follow the 8-byte signature and the
  // chunk's 4-byte length and 4-byte type.
  put(16, width);
  put(20, height);
  // The CRC covers the chunk type and its 13 data bytes (17 bytes from offset 12) and is stored
  // right after them at 29, so the forged chunk stays well formed and only its size is wrong.
  put(29, static_cast<std::uint32_t>(crc32(0, png.data() + 12, 17)));
  return png;
}

// The JPEG with its frame header's size replaced.
Bytes jpegClaiming(Bytes jpeg, std::uint16_t width, std::uint16_t height) {
  // Looks for a baseline or progressive frame marker; the bound i + 9 < size keeps the size bytes
  // at i + 5 to i + 8 inside the data.
  for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
      // After the marker come a two-byte length and a one-byte precision, then height and width,
      // each big-endian; only the first frame header is changed.
      jpeg[i + 5] = height >> 8, jpeg[i + 6] = height & 0xFF;
      jpeg[i + 7] = width >> 8, jpeg[i + 8] = width & 0xFF;
      break;
    }
  }
  return jpeg;
}

TEST_F(ImageTest, BadInputIsReportedNotDecoded) {
  const Bitmap source = bands(64, 64, {kRed, kBlue});
  const Bytes png = *Image(source).pngData();
  const Bytes jpeg = *Image(source).jpegData(0.8);
  struct Case {
    const char* name;
    Bytes data;
    long code;
  } cases[] = {
      {"text", toBytes("hello, not a picture"), cocoa_error::kFileReadCorruptFile},
      {"empty", {}, cocoa_error::kFileReadCorruptFile},
      {"truncated JPEG", Bytes(jpeg.begin(), jpeg.begin() + jpeg.size() / 2), cocoa_error::kFileReadCorruptFile},
      {"truncated PNG", Bytes(png.begin(), png.begin() + png.size() / 2), cocoa_error::kFileReadCorruptFile},
      {"JPEG claiming 60000x60000", jpegClaiming(jpeg, 60000, 60000), cocoa_error::kFileReadTooLarge},
      {"PNG claiming 100000x100000", pngClaiming(png, 100000, 100000), cocoa_error::kFileReadTooLarge},
      {"PNG claiming 0x64", pngClaiming(png, 0, 64), cocoa_error::kFileReadCorruptFile},
  };
  // Every bad input is tried both from memory and from a file; the file's error must also carry
  // its path under kFilePathErrorKey.
  for (const auto& c : cases) {
    auto decoded = Image::fromData(c.data);
    ASSERT_FALSE(decoded) << c.name;
    const Error& fromData = decoded.error();
    EXPECT_EQ(fromData.code(), c.code) << c.name << ": " << fromData.description();
    writeFile(path("bad"), c.data);
    auto read = Image::fromFile(path("bad"));
    ASSERT_FALSE(read) << c.name;
    const Error& fromFile = read.error();
    EXPECT_EQ(fromFile.code(), c.code) << c.name << ": " << fromFile.description();
    EXPECT_EQ(fromFile.userInfo().get(kFilePathErrorKey).asString(), path("bad")) << c.name;
  }
  // Even a thumbnail-sized decode refuses a header beyond the source limit.
  auto small = Image::fromData(jpegClaiming(jpeg, 60000, 60000), ImageDecodeOptions{PixelSize{75, 75}});
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().code(), cocoa_error::kFileReadTooLarge);

  auto missing = Image::fromFile(path("missing.png"));
  ASSERT_FALSE(missing);
  // A missing file reports the storage error, not a media one.
  EXPECT_EQ(missing.error().code(), cocoa_error::kFileReadNoSuchFile);
}

}  // namespace
}  // namespace platform
