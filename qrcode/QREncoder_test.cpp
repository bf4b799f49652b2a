/*
 * Tests the QREncoder facade and ZembraEncoder end to end. Texts are encoded into a DataMatrix and
 * read back through the fvtest decoder, and matrices are rendered to RGBA images whose every pixel
 * is checked against the module grid. Level indices 0 to 3 stand for L, M, Q and H.
 */
#include "qrcode/QREncoder.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "qrcode/ZembraEncoder.h"
#include "qrcode/QrcodeTestSupport.h"

namespace fv {
namespace {

const std::string kLink = "https://ferrovane.example/d/8KQ2-7HXW-PL4M";

// Adapts a DataMatrix to the decoder's callback: any nonzero module counts as dark, with x the
// column and y the row.
fvtest::Decoded decodeMatrix(const DataMatrix& m) {
  return fvtest::decodeModules(m.dimension(), [&](int x, int y) { return m.valueAt(x, y) != 0; });
}

TEST(DataMatrixTest, ToStringListsRowsTopFirst) {
  // set takes the value first and then x and y, so set(1, 1, 0) darkens column 1 of row 0, and
  // toString prints that row first as "01".
  DataMatrix m(2);
  m.set(1, 1, 0);
  EXPECT_EQ(m.toString(), "01\n00\n");
  EXPECT_EQ(m.valueAt(1, 0), 1);
  EXPECT_EQ(m.valueAt(0, 1), 0);
}

TEST(QREncoderTest, EncodesStringsAndBytes) {
  const std::string withZeros("key\0with\0zeros\xFF", 15);
  const struct {
    const char* name;
    std::string text;
    int level;
  } cases[] = {
      {"link at L", kLink, 0},
      {"bytes with zeros at H", withZeros, 3},
      {"UTF-8 at Q", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<DataMatrix> m = QREncoder::encodeWithECLevel(c.level, -1, c.text);
    ASSERT_TRUE(m);
    const fvtest::Decoded d = decodeMatrix(*m);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.bytes, c.text);
    EXPECT_EQ(d.level, std::string(1, "LMQH"[c.level]));
  }
}

TEST(QREncoderTest, CStringEndsAtFirstZeroByte) {
  // The array has a zero byte after "ABC", so the C-string entry point sees only three bytes.
  const char text[] = "ABC\0DEF";
  const std::optional<DataMatrix> m = QREncoder::encodeCStringWithECLevel(1, 0, text);
  ASSERT_TRUE(m);
  EXPECT_EQ(decodeMatrix(*m).bytes, "ABC");
}

TEST(QREncoderTest, RequestedVersionIsAMinimum) {
  // Asking for version 10 gives 4 x 10 + 17 = 57 modules even for one character. 100 letters do
  // not fit version 1 (21 modules), so that symbol grows.
  const std::optional<DataMatrix> m = QREncoder::encodeWithECLevel(0, 10, "A");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->dimension(), 57);
  const std::optional<DataMatrix> larger = QREncoder::encodeWithECLevel(0, 1, std::string(100, 'a'));
  ASSERT_TRUE(larger);
  EXPECT_GT(larger->dimension(), 21);
}

TEST(QREncoderTest, RefusesWhatCannotBeEncoded) {
  // 2954 letters is one more than the 2953 bytes that version 40-L holds, and level 5 lies outside
  // 0 to 3.
  EXPECT_FALSE(QREncoder::encodeWithECLevel(0, -1, ""));
  EXPECT_FALSE(QREncoder::encodeWithECLevel(0, -1, std::string(2954, 'a')));
  EXPECT_FALSE(QREncoder::encodeWithECLevel(5, -1, "A"));
  EXPECT_FALSE(QREncoder::encodeCStringWithECLevel(0, -1, nullptr));
  EXPECT_FALSE(QREncoder::encodeCStringWithECLevel(0, -1, ""));
}

// Checks every pixel: margin, then s x s pixels per module.
void expectGeometry(const QRImage& image, const DataMatrix& m, int s, int top, int bottom) {
  const int d = m.dimension();
  ASSERT_EQ(image.width, top + s * d + bottom);
  ASSERT_EQ(image.height, image.width);
  ASSERT_EQ(image.rgba.size(), static_cast<std::size_t>(image.width) * image.width * 4);
  for (int py = 0; py < image.height; ++py)
    for (int px = 0; px < image.width; ++px) {
      const std::uint8_t* p = image.pixel(px, py);
      // Margin pixels are white with zero alpha, so the quiet zone is transparent, while module
      // pixels are opaque. A pixel maps to module ((px - top) / s, (py - top) / s).
      const bool margin = px < top || py < top || px >= top + s * d || py >= top + s * d;
      std::vector<std::uint8_t> expected;
      if (margin) expected = {255, 255, 255, 0};
      else if (m.valueAt((px - top) / s, (py - top) / s)) expected = {0, 0, 0, 255};
      else expected = {255, 255, 255, 255};
      ASSERT_EQ(std::vector<std::uint8_t>(p, p + 4), expected) << "pixel " << px << "," << py;
    }
}

TEST(QREncoderTest, RenderGeometry) {
  const struct {
    // The cases pin the layout: the module size is a / d rounded down, and the leftover pixels are
    // split with the smaller half on top. For d 25 and a 240 that gives 9 pixels per module, 225
    // pixels of symbol, and 15 left over as 7 above and 8 below.
    int d, a, moduleSize, top, bottom;
  } cases[] = {
      {21, 210, 10, 0, 0}, {21, 220, 10, 5, 5}, {21, 221, 10, 5, 6},
      {21, 211, 10, 0, 1}, {25, 240, 9, 7, 8},  {21, 21, 1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("d " + std::to_string(c.d) + " a " + std::to_string(c.a));
    DataMatrix m(c.d);
    for (int y = 0; y < c.d; ++y)
      for (int x = 0; x < c.d; ++x) m.set((x * 7 + y * 3) % 5 < 2, x, y);
    const std::optional<QRImage> image = QREncoder::renderDataMatrix(m, c.a);
    ASSERT_TRUE(image);
    expectGeometry(*image, m, c.moduleSize, c.top, c.bottom);
  }
}

TEST(QREncoderTest, RenderRefusesImageSmallerThanMatrixOrLargerThanTheBound) {
  // Fewer than 21 pixels cannot give each of the 21 modules a pixel, and 8193 and INT_MAX lie
  // above the size bound.
  EXPECT_FALSE(QREncoder::renderDataMatrix(DataMatrix(21), 20));
  EXPECT_FALSE(QREncoder::renderDataMatrix(DataMatrix(21), 0));
  EXPECT_FALSE(QREncoder::renderDataMatrix(DataMatrix(21), -1));
  EXPECT_FALSE(QREncoder::renderDataMatrix(DataMatrix(0), 10));
  EXPECT_FALSE(QREncoder::renderDataMatrix(DataMatrix(21), 8193));
  EXPECT_FALSE(QREncoder::renderDataMatrix(DataMatrix(21), INT_MAX));
}

TEST(ZembraEncoderTest, KeyLinkImageScansAtLevelL) {
  const std::optional<QRImage> image = ZembraEncoder::encode(kLink, 250);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 250);
  const fvtest::Decoded d = fvtest::decodeImage(*image, 40);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.bytes, kLink);
  EXPECT_EQ(d.level, "L");
}

TEST(ZembraEncoderTest, RefusesEmptyTextAndTinyOrHugeImage) {
  EXPECT_FALSE(ZembraEncoder::encode("", 250));
  EXPECT_FALSE(ZembraEncoder::encode(kLink, 20));
  EXPECT_FALSE(ZembraEncoder::encode(kLink, 8193));
  EXPECT_FALSE(ZembraEncoder::encode(kLink, INT_MAX));
}

}  // namespace
}  // namespace fv
