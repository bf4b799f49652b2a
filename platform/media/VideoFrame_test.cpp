/*
 * Tests write small MP4s through the media fixtures and check the behaviour seen from outside:
 * which frame a time selects, how a rotation flag makes frames upright, that non-video files and
 * lists are refused, and that a failed frame allocation is reported as an error. Colours are
 * compared with a tolerance of 16 to allow for lossy coding.
 */
#include "platform/media/VideoFrame.h"

#include <gtest/gtest.h>

#include "platform/media/MediaFixtures.h"
#include "platform/storage/FileError.h"

namespace platform {
namespace {

using namespace media_fixtures;

using VideoFrameTest = MediaTest;

// Three one-second frames: red, green, blue.
TEST_F(VideoFrameTest, FrameAtATimeIsTheFrameShownThen) {
  // One colour a second.
  writeVideo(path("rgb.mp4"), {bands(64, 48, {kRed}), bands(64, 48, {kGreen}), bands(64, 48, {kBlue})});
  struct Case {
    double seconds;
    Rgba colour;
  } cases[] = {{0, kRed}, {-1, kRed}, {1.0, kGreen}, {2.2, kBlue}, {60, kBlue}};
  for (const auto& c : cases) {
    auto frame = videoFrameAtTime(path("rgb.mp4"), c.seconds);
    ASSERT_TRUE(frame) << c.seconds << ": " << frame.error().description();
    EXPECT_EQ(frame->size(), (PixelSize{64, 48}));
    EXPECT_TRUE(near(frame->pixel(32, 24), c.colour, 16)) << c.seconds;
    EXPECT_EQ(frame->pixel(32, 24).a, 255);
  }
  auto info = probeVideo(path("rgb.mp4"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->pixelSize, (PixelSize{64, 48}));
  EXPECT_NEAR(info->duration, 3.0, 0.5);

  // Filling 20x20 from the 64x48 first frame keeps the centre red.
  auto thumb = thumbnailOfVideoFile(path("rgb.mp4"), {20, 20});
  ASSERT_TRUE(thumb);
  EXPECT_EQ(thumb->size(), (PixelSize{20, 20}));
  EXPECT_TRUE(near(thumb->pixel(10, 10), kRed, 16));
}

TEST_F(VideoFrameTest, TurnedRecordingComesBackUpright) {
  // Stored 64x32, the left half red, the right half blue.
  const Bitmap stored = bands(64, 32, {kRed, kBlue});
  struct Case {
    int clockwise;
    ImageOrientation orientation;
    PixelSize upright;
    // At 90 degrees clockwise the stored left half (red) becomes the top, so the upright frame is
    // 32x64 with red above blue.
    Rgba start, end;  // top and bottom when upright is tall, else left and right
  } cases[] = {
      {0, ImageOrientation::Up, {64, 32}, kRed, kBlue},
      {90, ImageOrientation::Right, {32, 64}, kRed, kBlue},
      {180, ImageOrientation::Down, {64, 32}, kBlue, kRed},
      {270, ImageOrientation::Left, {32, 64}, kBlue, kRed},
  };
  for (const auto& c : cases) {
    const std::string file = path("turned" + std::to_string(c.clockwise) + ".mp4");
    writeVideo(file, {stored}, c.clockwise);
    auto info = probeVideo(file);
    ASSERT_TRUE(info) << c.clockwise;
    EXPECT_EQ(info->orientation, c.orientation) << c.clockwise;
    EXPECT_EQ(info->pixelSize, c.upright) << c.clockwise;
    auto frame = videoFrameAtTime(file, 0);
    ASSERT_TRUE(frame) << c.clockwise << frame.error().description();
    ASSERT_EQ(frame->size(), c.upright) << c.clockwise;
    const bool tall = c.upright.height > c.upright.width;
    const int w = frame->width(), h = frame->height();
    // Sampling 8 pixels in from the edges, on the centre line, keeps clear of the boundary between
    // the bands.
    EXPECT_TRUE(near(frame->pixel(tall ? w / 2 : 8, tall ? 8 : h / 2), c.start, 16)) << c.clockwise;
    EXPECT_TRUE(near(frame->pixel(tall ? w / 2 : w - 9, tall ? h - 9 : h / 2), c.end, 16)) << c.clockwise;
  }
}

TEST_F(VideoFrameTest, WhatIsNotAPlainVideoFileIsRefused) {
  writeVideo(path("ok.mp4"), {bands(32, 32, {kGreen})});
  writeFile(path("text.mp4"), toBytes("not a video at all"));
  // A concatenation list would make the demuxer open the file it names.
  writeFile(path("list.ffconcat"), toBytes("ffconcat version 1.0\nfile '" + path("ok.mp4") + "'\n"));
  writeFile(path("list.m3u8"), toBytes("#EXTM3U\n#EXTINF:1,\n" + path("ok.mp4") + "\n"));
  struct Case {
    std::string file;
    long code;
  } cases[] = {
      {path("text.mp4"), cocoa_error::kFileReadCorruptFile},
      {path("list.ffconcat"), cocoa_error::kFileReadCorruptFile},
      {path("list.m3u8"), cocoa_error::kFileReadCorruptFile},
      {path("missing.mp4"), cocoa_error::kFileReadNoSuchFile},
  };
  for (const auto& c : cases) {
    auto frame = videoFrameAtTime(c.file, 0);
    ASSERT_FALSE(frame) << c.file;
    EXPECT_EQ(frame.error().code(), c.code) << c.file << ": " << frame.error().description();
    EXPECT_FALSE(probeVideo(c.file)) << c.file;
  }
}

TEST_F(VideoFrameTest, AFrameWithoutMemoryIsAnErrorNotTheEnd) {
  writeVideo(path("rg.mp4"), {bands(32, 32, {kRed}), bands(32, 32, {kGreen})});
  auto reader = VideoFrameReader::open(path("rg.mp4"));
  ASSERT_TRUE(reader);
  // The guard resets the counter even if an assertion returns early.
  struct NoFrameMemory {
    NoFrameMemory() { VideoFrameReader::failFrameAllocationsForTesting(1); }
    ~NoFrameMemory() { VideoFrameReader::failFrameAllocationsForTesting(0); }
  };
  {
    NoFrameMemory out;
    // The one failing allocation hits next() before any packet is read.
    auto frame = (*reader)->nextFrame();
    ASSERT_FALSE(frame) << "taken for the end";
    EXPECT_EQ(frame.error().code(), cocoa_error::kFileReadUnknown);
  }
  // Nothing was consumed, so the first frame is still red.
  auto frame = (*reader)->nextFrame();
  ASSERT_TRUE(frame);
  ASSERT_TRUE(*frame) << "the frames are all still to come";
  EXPECT_TRUE(near((*frame)->pixel(16, 16), kRed, 16));
}

}  // namespace
}  // namespace platform
