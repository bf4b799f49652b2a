/*
 * Tests QRSymbolEncoder against figures worked out independently. These cover segment choices and
 * bit counts, the symbology's numeric example, terminator and padding, version limits per level
 * and group, and argument checks. Block syndromes, the positions of format and version
 * information, and the mask choice are checked against a penalty written here from the rules.
 * Whole symbols are read back by the fvtest decoder, which must return the same bytes and level.
 */
#include "qrcode/QRSymbolEncoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "qrcode/QrcodeTestSupport.h"

namespace fv {
namespace {

using qr::Mode;


// Indexed by level number 0 to 3, matching the letter the decoder reports.
constexpr const char* kLevelNames[4] = {"L", "M", "Q", "H"};

// The engine holds about 75 KB of fixed arrays, so tests keep it on the heap.
std::unique_ptr<QRSymbolEncoder> newEngine() { return std::make_unique<QRSymbolEncoder>(); }

// Defaults ask for an automatic version with extension, a mask chosen by penalty, and UTF-8. The
// explicit length keeps embedded zero bytes, but an empty string passes 0, which encodeData reads
// as "up to the zero byte".
bool encode(QRSymbolEncoder& e, const std::string& text, int level, int version = 0,
            QRAutoExtend extend = QRAutoExtend::on, int mask = -1,
            QRCharset charset = QRCharset::utf8) {
  return e.encodeData(level, version, extend, mask, text.data(), static_cast<int>(text.size()), charset);
}

fvtest::Decoded decode(const QRSymbolEncoder& e) {
  return fvtest::decodeModules(e.symbolSize(), [&](int x, int y) { return e.module(x, y) != 0; });
}

// ---- Reference figures, written from the rules rather than from the engine ----

std::uint8_t gfMultiply(std::uint8_t a, std::uint8_t b) {
  // Shift-and-add multiplication in GF(256): a doubling that overflows bit 7 is reduced by 0x1D,
  // the low byte of 0x11D. For example, gfMultiply(0x80, 2) is 0x1D.
  std::uint8_t r = 0;
  for (; b; b >>= 1) {
    if (b & 1) r ^= a;
    a = static_cast<std::uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1D : 0));
  }
  return r;
}

// A Reed-Solomon codeword is valid when the block polynomial vanishes at 2^0 .. 2^(ecc-1).
bool syndromesAreZero(const std::vector<std::uint8_t>& block, int ecc) {
  // Each syndrome evaluates the block by Horner's rule at root 2^i, with the first codeword as the
  // highest power.
  std::uint8_t root = 1;
  for (int i = 0; i < ecc; ++i, root = gfMultiply(root, 2)) {
    std::uint8_t value = 0;
    for (std::uint8_t c : block) value = gfMultiply(value, root) ^ c;
    if (value != 0) return false;
  }
  return true;
}

// Splits the interleaved codewords back into blocks (data then error correction).
std::vector<std::vector<std::uint8_t>> blocksOf(const QRSymbolEncoder& e) {
  const qr::VersionRecord& r = qr::versionRecord(e.version());
  const qr::BlockGroup& g1 = r.groups[0][e.level()];
  const qr::BlockGroup& g2 = r.groups[1][e.level()];
  const int count = g1.count + g2.count;
  const int ecc = g1.total - g1.data;
  const auto all = e.allCodewords();
  std::vector<std::vector<std::uint8_t>> blocks(count);
  std::size_t pos = 0;
  // Reverses the interleaving: data columns are read first, skipping blocks that are already full,
  // then the error-correction columns. Every codeword must be used exactly once.
  for (int i = 0; i < std::max(g1.data, g2.data); ++i)
    for (int k = 0; k < count; ++k)
      if (i < (k < g1.count ? g1.data : g2.data)) blocks[k].push_back(all[pos++]);
  for (int i = 0; i < ecc; ++i)
    for (int k = 0; k < count; ++k) blocks[k].push_back(all[pos++]);
  EXPECT_EQ(pos, all.size());
  return blocks;
}

int referencePenalty(const QRSymbolEncoder& e) {
  const int n = e.symbolSize();
  auto dark = [&](int x, int y) { return e.module(x, y) != 0; };
  int penalty = 0;
  // Rule 1: a run of five or more equal modules in a row (pass 0) or column (pass 1) costs its
  // length minus 2, so a run of 7 costs 5.
  for (int pass = 0; pass < 2; ++pass)
    for (int a = 0; a < n; ++a) {
      std::vector<bool> line(n);
      for (int b = 0; b < n; ++b) line[b] = pass == 0 ? dark(b, a) : dark(a, b);
      for (int b = 0; b < n;) {
        int end = b;
        while (end < n && line[end] == line[b]) ++end;
        if (end - b >= 5) penalty += end - b - 2;
        b = end;
      }
      // Rule 3: the 1:1:3:1:1 finder-like pattern costs 40. It needs light modules directly on
      // both sides and four light ones on at least one side, and modules past the edge count as
      // light.
      auto lightAt = [&](int k) { return k < 0 || k >= n || !line[k]; };
      static const bool kPattern[7] = {true, false, true, true, true, false, true};
      for (int j = 0; j + 7 <= n; ++j) {
        bool match = lightAt(j - 1) && lightAt(j + 7);
        for (int k = 0; k < 7 && match; ++k) match = line[j + k] == kPattern[k];
        if (!match) continue;
        const bool before = lightAt(j - 1) && lightAt(j - 2) && lightAt(j - 3) && lightAt(j - 4);
        const bool after = lightAt(j + 7) && lightAt(j + 8) && lightAt(j + 9) && lightAt(j + 10);
        if (before || after) penalty += 40;
      }
    }
  int light = 0;
  for (int x = 0; x < n; ++x)
    for (int y = 0; y < n; ++y) {
      light += !dark(x, y);
      // Rule 2: each 2 x 2 square of one colour costs 3, and overlapping squares count separately.
      if (x + 1 < n && y + 1 < n && dark(x, y) == dark(x + 1, y) && dark(x, y) == dark(x, y + 1) &&
          dark(x, y) == dark(x + 1, y + 1))
        penalty += 3;
    }
  // Rule 4: 10 points per whole 5 percent the light share lies from 50. For example, 200 light
  // modules of 441 give k = 45 and 10 points.
  const int k = 100 * light / (n * n);
  return penalty + 10 * (std::abs(50 - k) / 5);
}

// ---- Segmentation and bit stream ---------------------------------------------

struct SegmentCase {
  const char* name;
  std::string text;
  QRCharset charset;
  std::vector<std::pair<Mode, int>> segments;
  // The sum of the segment costs plus the 4 terminator bits; each text here leaves room for all
  // four.
  int bitsWithTerminator;  // at level L, version 1 or 2
};

// Expected costs in versions 1 to 9: "hello" is 4 + 8 + 5 x 8 = 52, and two Kanji are 4 + 8 + 2 x
// 13 = 38. The nine digits of "abc123456789def" stay numeric because 36 + 44 + 36 = 116 bits beats
// 132 as one byte segment.
TEST(QRSymbolEncoderTest, SplitsTextIntoCheapestSegments) {
  const QRCharset utf8 = QRCharset::utf8, sjis = QRCharset::shiftJis;
  const std::vector<SegmentCase> cases = {
      {"capitals and space", "HELLO WORLD", utf8, {{Mode::alphanumeric, 11}}, 74 + 4},
      {"lower case is byte", "hello", utf8, {{Mode::byte, 5}}, 52 + 4},
      {"star and colon stay alphanumeric", "A*B:C", utf8, {{Mode::alphanumeric, 5}}, 41 + 4},
      {"trailing digit pair in 7 bits", "12", utf8, {{Mode::numeric, 2}}, 21 + 4},
      {"trailing single digit in 4 bits", "1234", utf8, {{Mode::numeric, 4}}, 28 + 4},
      {"short number joins letters", "AB1", utf8, {{Mode::alphanumeric, 3}}, 30 + 4},
      {"letters after digits", "123A", utf8, {{Mode::alphanumeric, 4}}, 35 + 4},
      {"short number inside bytes", "abc123def", utf8, {{Mode::byte, 9}}, 84 + 4},
      {"long number inside bytes",
       "abc123456789def",
       utf8,
       {{Mode::byte, 3}, {Mode::numeric, 9}, {Mode::byte, 3}},
       116 + 4},
      {"Shift JIS Kanji", "\x8A\xBF\x8E\x9A", sjis, {{Mode::kanji, 4}}, 38 + 4},
      {"same bytes read as UTF-8", "\x8A\xBF\x8E\x9A", utf8, {{Mode::byte, 4}}, 44 + 4},
      {"second byte below 0x40", "\x93\x3F", sjis, {{Mode::byte, 2}}, 28 + 4},
      {"0xEB 0xC0 is no Kanji", "\xEB\xC0", sjis, {{Mode::byte, 2}}, 28 + 4},
      {"euro sign in UTF-8", "\xE2\x82\xAC", utf8, {{Mode::byte, 3}}, 36 + 4},
  };
  for (const SegmentCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = newEngine();
    ASSERT_TRUE(encode(*e, c.text, qr::kLevelL, 0, QRAutoExtend::on, -1, c.charset));
    std::vector<std::pair<Mode, int>> got;
    for (int i = 0; i < e->segmentCount(); ++i) got.emplace_back(e->segmentMode(i), e->segmentLength(i));
    EXPECT_EQ(got, c.segments);
    EXPECT_EQ(e->dataBitCount(), c.bitsWithTerminator);
  }
}

TEST(QRSymbolEncoderTest, KanjiPairs) {
  // Boundary pairs: 0x40 is the lowest second byte, 0x9F stops at 0xFC, 0xEB stops at 0xBF, and
  // 0xA0 never starts a pair.
  EXPECT_TRUE(QRSymbolEncoder::isKanjiPair(0x93, 0x5F));
  EXPECT_FALSE(QRSymbolEncoder::isKanjiPair(0x93, 0x3F));
  EXPECT_TRUE(QRSymbolEncoder::isKanjiPair(0x9F, 0xFC));
  EXPECT_FALSE(QRSymbolEncoder::isKanjiPair(0x9F, 0xFD));
  EXPECT_TRUE(QRSymbolEncoder::isKanjiPair(0xEB, 0xBF));
  EXPECT_FALSE(QRSymbolEncoder::isKanjiPair(0xEB, 0xC0));
  EXPECT_FALSE(QRSymbolEncoder::isKanjiPair(0xA0, 0x80));
}

// UTF-8 text must come back as the same bytes: Kanji mode would turn
// multi-byte characters that happen to look like Shift JIS into other text.
TEST(QRSymbolEncoderTest, NonAsciiUtf8DecodesToSameBytes) {
  const std::vector<std::string> texts = {
      "Price: 5\xE2\x82\xAC",                                              // euro sign
      "\xE4\xB8\xAD\xE6\x96\x87\xE4\xB8\xAD\xE6\x96\x87\xE6\xB5\x8B\xE8\xAF\x95",  // Chinese
      "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4 \xED\x85\x8D\xEC\x8A\xA4\xED\x8A\xB8",  // Korean
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE6\x96\x87\xE7\xAB\xA0\xE3\x81\xA7\xE3"
      "\x81\x99\xE3\x80\x82\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",                     // Japanese
  };
  for (const std::string& text : texts) {
    auto e = newEngine();
    ASSERT_TRUE(encode(*e, text, qr::kLevelL));
    for (int i = 0; i < e->segmentCount(); ++i) EXPECT_NE(e->segmentMode(i), Mode::kanji);
    const fvtest::Decoded d = decode(*e);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.bytes, text);
  }
}

TEST(QRSymbolEncoderTest, ShiftJisKanjiRoundTrips) {
  // Two Kanji, digits, then a run of Kanji long enough to stay in Kanji mode.
  const std::string text = "\x8A\xBF\x8E\x9A" "2024" "\x93\xFA\x96\x7B\x8C\xEA\x82\xCC\x95\xB6\x8F\xCD";
  auto e = newEngine();
  ASSERT_TRUE(encode(*e, text, qr::kLevelM, 0, QRAutoExtend::on, -1, QRCharset::shiftJis));
  bool sawKanji = false;
  // At least one Kanji segment must survive the merges, and the decoder must still return the
  // Shift JIS bytes unchanged.
  for (int i = 0; i < e->segmentCount(); ++i) sawKanji |= e->segmentMode(i) == Mode::kanji;
  EXPECT_TRUE(sawKanji);
  const fvtest::Decoded d = decode(*e);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.bytes, text);
}

// The worked example of the symbology: "01234567" at 1-M.
TEST(QRSymbolEncoderTest, CodewordsOfKnownSymbol) {
  // Version 1-M is one block of 16 data and 10 error-correction codewords. The data reads as mode
  // 0001, count 8, the digit groups 012, 345 and 67, the terminator, then alternating pads.
  auto e = newEngine();
  ASSERT_TRUE(encode(*e, "01234567", qr::kLevelM));
  ASSERT_EQ(e->version(), 1);
  const std::vector<std::uint8_t> expected = {0x10, 0x20, 0x0C, 0x56, 0x61, 0x80, 0xEC, 0x11, 0xEC,
                                              0x11, 0xEC, 0x11, 0xEC, 0x11, 0xEC, 0x11, 0xA5, 0x24,
                                              0xD4, 0xC1, 0xED, 0x36, 0xC7, 0x87, 0x2C, 0x55};
  const auto all = e->allCodewords();
  EXPECT_EQ(std::vector<std::uint8_t>(all.begin(), all.end()), expected);
}

struct TerminatorCase {
  const char* name;
  std::string text;
  int level;
  int bits;      // after the terminator
  int padCount;  // 0xEC / 0x11 codewords at the end of the data
};

// 34 digits at 1-M take 4 + 10 + 11 x 10 + 4 = 128 bits, filling all 16 codewords with no room for
// a terminator. 33 digits take 124 bits and get all four terminator bits. 41 digits at 1-L take
// 151 of 152 bits and get one.
TEST(QRSymbolEncoderTest, TerminatorAndPadding) {
  const std::vector<TerminatorCase> cases = {
      {"room for padding", "HELLO WORLD", qr::kLevelL, 78, 9},
      {"stream ends on capacity", std::string(34, '7'), qr::kLevelM, 128, 0},
      {"one bit left", std::string(41, '7'), qr::kLevelL, 152, 0},
      {"four bits left", std::string(33, '7'), qr::kLevelM, 128, 0},
  };
  for (const TerminatorCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = newEngine();
    ASSERT_TRUE(encode(*e, c.text, c.level, 1, QRAutoExtend::off));
    EXPECT_EQ(e->dataBitCount(), c.bits);
    const int capacity = qr::versionRecord(1).dataCodewords[c.level];
    const auto all = e->allCodewords();
    for (int i = 0; i < c.padCount; ++i)
      EXPECT_EQ(all[capacity - c.padCount + i], i % 2 == 0 ? 0xEC : 0x11) << i;
    // The whole codewords of the stream plus the pad codewords must fill the capacity exactly.
    EXPECT_EQ((e->dataBitCount() + 7) / 8 + c.padCount, capacity);
  }
}

// ---- Version choice ------------------------------------------------------------

struct VersionCase {
  const char* name;
  std::string text;
  int level;
  int requested;
  QRAutoExtend extend;
  int expected;  // 0: refused
};

TEST(QRSymbolEncoderTest, ChoosesSmallestFittingVersion) {
  const auto on = QRAutoExtend::on, off = QRAutoExtend::off;
  const int L = qr::kLevelL, H = qr::kLevelH;
  const std::string s = std::string(17, 'a');
  // The boundary pairs pin the byte, digit and capital capacities of 40-L and 40-H, and the
  // crossings from version 9 to 10 and from 26 to 27.
  const std::vector<VersionCase> cases = {
      {"2953 letters fill 40-L", std::string(2953, 'a'), L, 0, on, 40},
      {"2954 letters fit nothing", std::string(2954, 'a'), L, 0, on, 0},
      {"7089 digits fill 40-L", std::string(7089, '9'), L, -1, on, 40},
      {"7090 digits fit nothing", std::string(7090, '9'), L, -1, on, 0},
      {"4296 capitals fill 40-L", std::string(4296, 'Q'), L, 0, on, 40},
      {"4297 capitals fit nothing", std::string(4297, 'Q'), L, 0, on, 0},
      {"1273 letters fill 40-H", std::string(1273, 'a'), H, 0, on, 40},
      {"1274 letters at H fit nothing", std::string(1274, 'a'), H, 0, on, 0},
      {"17 letters fill 1-L", s, L, 0, on, 1},
      {"18 letters need 2-L", std::string(18, 'a'), L, 0, on, 2},
      {"41 digits fill 1-L", std::string(41, '5'), L, 0, on, 1},
      {"42 digits need 2-L", std::string(42, '5'), L, 0, on, 2},
      {"25 capitals fill 1-L", std::string(25, 'Z'), L, 0, on, 1},
      {"26 capitals need 2-L", std::string(26, 'Z'), L, 0, on, 2},
      {"230 letters fill 9-L", std::string(230, 'a'), L, 0, on, 9},
      {"231 letters move to the next group", std::string(231, 'a'), L, 0, on, 10},
      {"1367 letters fill 26-L", std::string(1367, 'a'), L, 0, on, 26},
      {"1368 letters move to the last group", std::string(1368, 'a'), L, 0, on, 27},
      {"a larger requested version is kept", s, L, 5, off, 5},
      {"a requested version of another group is kept", s, L, 12, off, 12},
      {"too small a version without extension", std::string(200, 'a'), L, 5, off, 0},
      {"too small a version with extension", std::string(200, 'a'), L, 5, on, 9},
      {"-1 without extension", s, L, -1, off, 0},
  };
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = newEngine();
    // With 12 requested, the search starts in the group of versions 10 to 26 and finds 10, which
    // is not larger, so 12 is kept. 200 letters asking for 5 need 9, which is accepted only with
    // extension.
    const bool ok = encode(*e, c.text, c.level, c.requested, c.extend);
    EXPECT_EQ(ok, c.expected != 0);
    if (ok) {
      EXPECT_EQ(e->version(), c.expected);
      EXPECT_EQ(e->symbolSize(), 4 * c.expected + 17);
    }
  }
}

TEST(QRSymbolEncoderTest, RefusesBadArguments) {
  struct Case {
    const char* name;
    int level, version, mask;
    const char* text;
    int length;
  } cases[] = {
      {"level below 0", -1, 0, -1, "A", 1}, {"level above H", 4, 0, -1, "A", 1},
      {"mask below -1", 0, 0, -2, "A", 1},  {"mask above 7", 0, 0, 8, "A", 1},
      {"version below -1", 0, -2, -1, "A", 1}, {"version above 40", 0, 41, -1, "A", 1},
      {"no text", 0, 0, -1, nullptr, 1},    {"empty text", 0, 0, -1, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = newEngine();
    EXPECT_FALSE(e->encodeData(c.level, c.version, QRAutoExtend::on, c.mask, c.text, c.length));
    // A refused call must leave no symbol, so symbolSize reads 0.
    EXPECT_EQ(e->symbolSize(), 0);
  }
}

// Thousands of alternating one-character segments still merge into one
// alphanumeric segment that fits.
TEST(QRSymbolEncoderTest, ManyShortSegmentsStillEncode) {
  std::string text;
  // The 1600 one-character runs alternate letter and digit, and the merge pass must fold them step
  // by step into one alphanumeric segment.
  for (int i = 0; i < 1600; ++i) text += (i % 2 ? "1" : "A");
  auto e = newEngine();
  ASSERT_TRUE(encode(*e, text, qr::kLevelL));
  EXPECT_EQ(e->segmentCount(), 1);
  const fvtest::Decoded d = decode(*e);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.bytes, text);
}

// ---- Whole symbols read back by an independent decoder -------------------------

// Texts of several shapes, as long as version `v` holds at the level.
std::string fillingText(QRSymbolEncoder& e, int version, int level, int shape) {
  auto make = [&](int length) {
    // The seed depends only on version and level, so make(n) gives the first n bytes of any longer
    // make, and the search compares prefixes of one text.
    std::mt19937 r(static_cast<unsigned>(version * 4 + level));
    std::string t;
    while (static_cast<int>(t.size()) < length) {
      switch (shape) {
        case 0: t += static_cast<char>(r() % 256); break;       // any byte, zero included
        case 1: t += static_cast<char>('0' + r() % 10); break;  // digits
        case 2: t += "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:"[r() % 45]; break;
        // Runs of 1 to 12 bytes, each drawn from one set, force mode changes inside the text.
        default: {                                             // runs of mixed modes
          static const char* kSets[] = {"0123456789", "ABCDEFXYZ:/.", "abcxyz?&=", "\xC3\xA9\xE2\x82\xAC"};
          const char* set = kSets[r() % 4];
          const int run = 1 + static_cast<int>(r() % 12);
          for (int i = 0; i < run; ++i) t += set[r() % std::char_traits<char>::length(set)];
        }
      }
    }
    t.resize(length);
    return t;
  };
  // Binary search for the longest text that fits this exact version with extension off and mask 0.
  // mid rounds up, so low always advances and stays a length that fit.
  int low = 1, high = qr::kMaxTextLength;
  while (low < high) {
    const int mid = (low + high + 1) / 2;
    if (encode(e, make(mid), level, version, QRAutoExtend::off, 0)) low = mid;
    else high = mid - 1;
  }
  return make(low);
}

TEST(QRSymbolEncoderTest, EveryVersionAndLevelDecodes) {
  auto e = newEngine();
  for (int version = 1; version <= qr::kMaxVersion; ++version)
    for (int level = 0; level < 4; ++level) {
      SCOPED_TRACE("version " + std::to_string(version) + " level " + kLevelNames[level]);
      // (version + level) mod 4 rotates the four text shapes, so each level meets every shape
      // across the versions.
      const std::string text = fillingText(*e, version, level, (version + level) % 4);
      ASSERT_TRUE(encode(*e, text, level, version, QRAutoExtend::off));
      ASSERT_EQ(e->version(), version);
      for (const auto& block : blocksOf(*e)) {
        // Each block is checked with group 1's error-correction count, the same count that
        // interleave gives every block.
        const qr::BlockGroup& g = qr::versionRecord(version).groups[0][level];
        EXPECT_TRUE(syndromesAreZero(block, g.total - g.data));
      }
      const fvtest::Decoded d = decode(*e);
      ASSERT_TRUE(d.ok);
      EXPECT_EQ(d.bytes, text);
      EXPECT_EQ(d.level, kLevelNames[level]);
    }
}

TEST(QRSymbolEncoderTest, EveryForcedMaskDecodes) {
  const int versions[] = {1, 2, 7, 14, 27, 40};
  auto e = newEngine();
  for (int mask = 0; mask < 8; ++mask)
    for (int version : versions) {
      // The level follows mask and version, so each mask is read back at several levels.
      const int level = (mask + version) % 4;
      SCOPED_TRACE("mask " + std::to_string(mask) + " version " + std::to_string(version));
      const std::string text = std::to_string(mask * 1000 + version);
      ASSERT_TRUE(encode(*e, text, level, version, QRAutoExtend::off, mask));
      EXPECT_EQ(e->maskNumber(), mask);
      const fvtest::Decoded d = decode(*e);
      ASSERT_TRUE(d.ok);
      EXPECT_EQ(d.bytes, text);
      EXPECT_EQ(d.level, kLevelNames[level]);
    }
}

// ---- Matrix details ----------------------------------------------------------

TEST(QRSymbolEncoderTest, FormatAndVersionInformation) {
  auto e = newEngine();
  ASSERT_TRUE(encode(*e, "FORMAT", qr::kLevelL, 7, QRAutoExtend::off, 0));
  const int n = e->symbolSize();
  unsigned first = 0, second = 0;
  for (int b = 0; b < 15; ++b) {
    // In the first copy, bits 0 to 5 run down column 8, bits 6 and 7 skip timing row 6, bit 8 sits
    // at (7, 8), and bits 9 to 14 run left along row 8. The second copy runs left from the right
    // edge along row 8, then down column 8 to the bottom edge.
    const int x1 = b < 6 ? 8 : b < 8 ? 8 : b == 8 ? 7 : 14 - b;
    const int y1 = b < 6 ? b : b < 8 ? b + 1 : 8;
    const int x2 = b < 8 ? n - 1 - b : 8;
    const int y2 = b < 8 ? 8 : n - 15 + b;
    first |= unsigned(e->module(x1, y1)) << b;
    second |= unsigned(e->module(x2, y2)) << b;
  }
  EXPECT_EQ(first, 0x77C4u);  // level L, mask 0
  EXPECT_EQ(second, 0x77C4u);
  // Module (8, n - 8), beside the lower-left format copy, must be dark.
  EXPECT_EQ(e->module(8, n - 8), 1);
  unsigned lowerLeft = 0, upperRight = 0;
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 3; ++j) {
      // The 18 version bits form a 6 x 3 block: bit 3i + j sits at column i, row n - 11 + j in the
      // lower left, and transposed in the upper right.
      lowerLeft |= unsigned(e->module(i, n - 11 + j)) << (3 * i + j);
      upperRight |= unsigned(e->module(n - 11 + j, i)) << (3 * i + j);
    }
  EXPECT_EQ(lowerLeft, 0x07C94u);  // version 7
  EXPECT_EQ(upperRight, 0x07C94u);
}

// The automatic choice is the first mask with the lowest penalty, and the
// symbol it gives is the one that forcing that mask gives.
TEST(QRSymbolEncoderTest, ChoosesFirstMaskWithLowestPenalty) {
  const struct {
    std::string text;
    int level;
    int masksAtLowest;
  } cases[] = {
      {"https://ferrovane.example/k/7QX2", qr::kLevelL, 1},
      {"HELLO WORLD", qr::kLevelQ, 1},
      {std::string(300, 'a') + "0123456789", qr::kLevelM, 1},
      {std::string(1500, '1'), qr::kLevelH, 1},
      {"https://ferrovane.example/k/43", qr::kLevelL, 2},  // masks 2 and 5 tie
  };
  auto chosen = newEngine();
  auto forced = newEngine();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    // Penalties for all eight masks come from forced encodings. best is the first mask with the
    // lowest value, because only a strictly lower penalty replaces it. The tie count confirms that
    // the last case really has a tie.
    int penalties[8];
    for (int mask = 0; mask < 8; ++mask) {
      ASSERT_TRUE(encode(*forced, c.text, c.level, 0, QRAutoExtend::on, mask));
      penalties[mask] = referencePenalty(*forced);
    }
    int best = 0;
    for (int mask = 1; mask < 8; ++mask)
      if (penalties[mask] < penalties[best]) best = mask;
    EXPECT_EQ(std::count(penalties, penalties + 8, penalties[best]), c.masksAtLowest);
    // The automatic choice must pick that mask and match the forced symbol module for module.
    ASSERT_TRUE(encode(*chosen, c.text, c.level));
    EXPECT_EQ(chosen->maskNumber(), best);
    ASSERT_TRUE(encode(*forced, c.text, c.level, 0, QRAutoExtend::on, best));
    for (int x = 0; x < chosen->symbolSize(); ++x)
      for (int y = 0; y < chosen->symbolSize(); ++y) ASSERT_EQ(chosen->module(x, y), forced->module(x, y));
  }
}

}  // namespace
}  // namespace fv
