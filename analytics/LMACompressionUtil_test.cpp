/*
 * Tests round trips across every mode, level and a range of sizes, the wrapping each family
 * writes, level clamping, empty input, the log line each damaged stream leaves, and the inflate
 * limit.
 */
#include "analytics/LMACompressionUtil.h"

#include <gtest/gtest.h>

#include "platform/core/Log.h"

namespace fv {
namespace {

using platform::Bytes;
using platform::LogCapture;
using platform::toBytes;
using Mode = LMACompressionUtil::Mode;

std::string sampleText(std::size_t size) {
  std::string text;
  // Appends query-like pieces with varying numbers until the text is long enough, then cuts it to
  // exactly size, so the input is compressible but not uniform.
  for (std::size_t i = 0; text.size() < size; ++i) text += "v=1&t=event&ea=" + std::to_string(i * 7919 % 1000) + "&";
  text.resize(size);
  return text;
}

std::optional<Bytes> inflateFor(Mode mode, const Bytes& compressed) {
  return mode == Mode::Raw ? LMACompressionUtil::dataByRawInflating(compressed)
                           : LMACompressionUtil::dataByInflating(compressed);
}

TEST(LMACompressionUtilTest, EveryModeAndLevelRoundTrips) {
  for (Mode mode : {Mode::Zlib, Mode::Gzip, Mode::Raw}) {
    // 0, 42 and -7 are outside 1...9 and exercise the clamp; 300000 bytes spans many output
    // chunks.
    for (int level : {LMACompressionUtil::kDefaultLevel, 0, 1, 6, 9, 42, -7}) {
      for (std::size_t size : {std::size_t{1}, std::size_t{1000}, std::size_t{300000}}) {
        const Bytes original = toBytes(sampleText(size));
        auto compressed = LMACompressionUtil::dataByCompressing(original, level, mode);
        ASSERT_TRUE(compressed) << int(mode) << " level " << level << " size " << size;
        EXPECT_EQ(inflateFor(mode, *compressed), original) << int(mode) << " level " << level << " size " << size;
      }
    }
  }
}

TEST(LMACompressionUtilTest, EachFamilyWritesItsOwnWrapping) {
  const Bytes original = toBytes(sampleText(5000));
  auto gzip = LMACompressionUtil::dataByGzipping(original);
  auto zlib = LMACompressionUtil::dataByDeflating(original);
  auto raw = LMACompressionUtil::dataByRawDeflating(original);
  ASSERT_TRUE(gzip && zlib && raw);
  EXPECT_EQ((*gzip)[0], 0x1f);
  EXPECT_EQ((*gzip)[1], 0x8b);
  // 0x1f 0x8b is the gzip magic, and 0x78 is the first zlib header byte for a 32K window.
  EXPECT_EQ((*zlib)[0], 0x78);
  EXPECT_LT(zlib->size(), original.size());
  EXPECT_EQ(LMACompressionUtil::dataByInflating(*gzip), original);
  EXPECT_EQ(LMACompressionUtil::dataByInflating(*zlib), original);
  EXPECT_EQ(LMACompressionUtil::dataByRawInflating(*raw), original);
  LogCapture capture;
  // Collects the failure line this call logs.
  EXPECT_EQ(LMACompressionUtil::dataByInflating(*raw), std::nullopt) << "raw deflate has no header to detect";
}

TEST(LMACompressionUtilTest, LevelZeroIsClampedToOneRatherThanStored) {
  const Bytes original = toBytes(sampleText(20000));
  EXPECT_EQ(LMACompressionUtil::dataByDeflating(original, 0), LMACompressionUtil::dataByDeflating(original, 1));
  EXPECT_EQ(LMACompressionUtil::dataByDeflating(original, 99), LMACompressionUtil::dataByDeflating(original, 9));
  // Level 1 still compresses, so level 0 does not produce stored, uncompressed output.
  EXPECT_LT(LMACompressionUtil::dataByDeflating(original, 0)->size(), original.size() / 2);
}

TEST(LMACompressionUtilTest, EmptyInputGivesNothing) {
  EXPECT_EQ(LMACompressionUtil::dataByGzipping(Bytes()), std::nullopt);
  EXPECT_EQ(LMACompressionUtil::dataByDeflating(Bytes()), std::nullopt);
  EXPECT_EQ(LMACompressionUtil::dataByRawDeflating(Bytes()), std::nullopt);
  EXPECT_EQ(LMACompressionUtil::dataByInflating(Bytes()), std::nullopt);
  EXPECT_EQ(LMACompressionUtil::dataByRawInflating(Bytes()), std::nullopt);
}

TEST(LMACompressionUtilTest, DamagedStreamsInflateToNothingWithTheirLogLine) {
  const Bytes original = toBytes(sampleText(5000));
  const Bytes gzip = *LMACompressionUtil::dataByGzipping(original);

  Bytes trailing = gzip;
  for (char c : std::string("abc")) trailing.push_back(static_cast<std::uint8_t>(c));
  // Dropping 10 bytes removes the 8-byte gzip trailer and some deflate data, so inflate runs out
  // of input, returns Z_BUF_ERROR (-5) and sets no message.
  Bytes cut(gzip.begin(), gzip.end() - 10);
  Bytes corrupt = gzip;
  // Bytes 12 and 13 lie past the 10-byte gzip header, inside the deflate data, which zlib reports
  // as Z_DATA_ERROR (-3) with a message.
  corrupt[12] ^= 0xff;
  corrupt[13] ^= 0xff;

  struct Case {
    const char* name;
    const Bytes& input;
    const char* line;
  } cases[] = {
      {"bytes after the stream", trailing, "tfinished inflate w/o using all input, 3 bytes left"},
      {"cut short", cut, "Error trying to inflate some of the payload, error -5: (null)"},
      {"corrupt", corrupt, "Error trying to inflate some of the payload, error -3: "},
  };
  for (const auto& c : cases) {
    LogCapture capture;
    EXPECT_EQ(LMACompressionUtil::dataByInflating(c.input), std::nullopt) << c.name;
    // Each damaged input logs exactly one line; only its prefix is compared.
    ASSERT_EQ(capture.lines().size(), 1u) << c.name;
    EXPECT_TRUE(capture.lines()[0].starts_with(c.line)) << c.name << ": " << capture.lines()[0];
  }
}

TEST(LMACompressionUtilTest, InflationStopsAtItsLimit) {
  const Bytes zeros(1 << 20, 0);
  const Bytes bomb = *LMACompressionUtil::dataByGzipping(zeros, 9);
  // One MiB of zeros shrinks to under 2000 bytes, the kind of small input the limit guards
  // against.
  ASSERT_LT(bomb.size(), 2000u);

  // A limit equal to the output size passes; one byte less, 1048575, fails.
  EXPECT_EQ(LMACompressionUtil::dataByInflating(bomb, zeros.size()), zeros);
  LogCapture capture;
  EXPECT_EQ(LMACompressionUtil::dataByInflating(bomb, zeros.size() - 1), std::nullopt);
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{"Inflated payload would exceed the limit of 1048575 bytes"});
}

TEST(LMACompressionUtilTest, TheDefaultLimitIs64MiB) {
  const Bytes beyond(LMACompressionUtil::kDefaultInflateLimit + 1, 'x');
  // With the default limit of 67108864 bytes, inflating 64 MiB plus one byte must stop with
  // nothing.
  const Bytes bomb = *LMACompressionUtil::dataByDeflating(beyond, 1);
  EXPECT_EQ(LMACompressionUtil::kDefaultInflateLimit, std::size_t{64} << 20);
  LogCapture capture;
  EXPECT_EQ(LMACompressionUtil::dataByInflating(bomb), std::nullopt);
  EXPECT_TRUE(capture.contains("exceed the limit of 67108864 bytes"));
}

}  // namespace
}  // namespace fv
