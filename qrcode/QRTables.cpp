#include "qrcode/QRTables.h"

#include <array>

namespace fv::qr {
namespace {

// Error-correction codewords per block, by level (L, M, Q, H) and version.
constexpr std::array<std::array<std::int8_t, 41>, 4> kEccPerBlock = {{
    {0, 7, 10, 15, 20, 26, 18, 20, 24, 30, 18, 20, 24, 26, 30, 22, 24, 28, 30, 28, 28,
     28, 28, 30, 30, 26, 28, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
    {0, 10, 16, 26, 18, 24, 16, 18, 22, 22, 26, 30, 22, 22, 24, 24, 28, 28, 26, 26, 26,
     26, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28},
    {0, 13, 22, 18, 26, 18, 24, 18, 22, 20, 24, 28, 26, 24, 20, 30, 24, 28, 28, 26, 30,
     28, 30, 30, 30, 30, 28, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
    {0, 17, 28, 22, 16, 22, 28, 26, 26, 24, 28, 24, 28, 22, 24, 24, 30, 28, 28, 26, 28,
     30, 24, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
}};

// Number of error-correction blocks, by level and version.
constexpr std::array<std::array<std::int8_t, 41>, 4> kBlockCount = {{
    {0, 1, 1, 1, 1, 1, 2, 2, 2, 2, 4, 4, 4, 4, 4, 6, 6, 6, 6, 7, 8,
     8, 9, 9, 10, 12, 12, 12, 13, 14, 15, 16, 17, 18, 19, 19, 20, 21, 22, 24, 25},
    {0, 1, 1, 1, 2, 2, 4, 4, 4, 5, 5, 5, 8, 9, 9, 10, 10, 11, 13, 14, 16,
     17, 17, 18, 20, 21, 23, 25, 26, 28, 29, 31, 33, 35, 37, 38, 40, 43, 45, 47, 49},
    {0, 1, 1, 2, 2, 4, 4, 6, 6, 8, 8, 8, 10, 12, 16, 12, 17, 16, 18, 21, 20,
     23, 23, 25, 27, 29, 34, 34, 35, 38, 40, 43, 45, 48, 51, 53, 56, 59, 62, 65, 68},
    {0, 1, 1, 2, 4, 4, 4, 5, 6, 8, 8, 11, 11, 16, 16, 18, 16, 19, 21, 25, 25,
     25, 34, 30, 32, 35, 37, 40, 42, 45, 48, 51, 54, 57, 60, 63, 66, 70, 74, 77, 81},
}};

// Modules left for codewords once the function patterns are laid: the whole
// square less three finders with separators and the format areas, the timing
// lines, the alignment patterns (minus the parts shared with the timing
// lines) and, from version 7, two version-information areas.
constexpr int dataModuleCount(int version) {
  const int n = 4 * version + 17;
  int count = n * n - 3 * 64 - 31 - 2 * (n - 16);
  if (version >= 2) {
    const int perSide = version / 7 + 2;
    const int patterns = perSide * perSide - 3;
    // Patterns on row 6 or column 6 share five modules with a timing line.
    count -= patterns * 25 - 2 * (perSide - 2) * 5;
  }
  if (version >= 7) count -= 36;
  return count;
}

// Centre coordinates of the alignment patterns: evenly spaced from the last
// one at n - 7 back towards 6, with an even step rounded up; version 32 is the
// one exception to the rounding.
constexpr void alignmentCoordinates(int version, VersionRecord& r) {
  if (version < 2) return;
  const int perSide = version / 7 + 2;
  const int step =
      version == 32 ? 26 : (version * 4 + perSide * 2 + 1) / (perSide * 2 - 2) * 2;
  r.alignmentCount = perSide - 1;
  int pos = 4 * version + 10;
  for (int i = perSide - 2; i >= 0; --i, pos -= step) r.alignment[i] = pos;
}

constexpr std::array<VersionRecord, 41> buildVersionTable() {
  std::array<VersionRecord, 41> table{};
  for (int v = 1; v <= kMaxVersion; ++v) {
    VersionRecord& r = table[v];
    r.version = v;
    r.totalCodewords = dataModuleCount(v) / 8;
    alignmentCoordinates(v, r);
    for (int level = 0; level < 4; ++level) {
      const int blocks = kBlockCount[level][v];
      const int ecc = kEccPerBlock[level][v];
      const int shortTotal = r.totalCodewords / blocks;
      const int longBlocks = r.totalCodewords % blocks;
      r.dataCodewords[level] = r.totalCodewords - blocks * ecc;
      r.groups[0][level] = {blocks - longBlocks, shortTotal, shortTotal - ecc};
      if (longBlocks > 0) r.groups[1][level] = {longBlocks, shortTotal + 1, shortTotal + 1 - ecc};
    }
  }
  return table;
}

constexpr std::array<VersionRecord, 41> kVersions = buildVersionTable();

struct GaloisTables {
  std::array<std::uint8_t, 256> exp{};
  std::array<std::uint8_t, 256> log{};
  std::array<std::uint8_t, 510> expTwice{};
};

constexpr GaloisTables buildGalois() {
  GaloisTables t{};
  int x = 1;
  for (int i = 0; i < 255; ++i) {
    t.exp[i] = static_cast<std::uint8_t>(x);
    t.log[x] = static_cast<std::uint8_t>(i);
    x <<= 1;
    if (x & 0x100) x ^= 0x11D;
  }
  t.exp[255] = 1;
  for (int i = 0; i < 510; ++i) t.expTwice[i] = t.exp[i % 255];
  return t;
}

constexpr GaloisTables kGalois = buildGalois();

constexpr std::uint8_t gfMultiply(std::uint8_t a, std::uint8_t b) {
  if (a == 0 || b == 0) return 0;
  return kGalois.exp[(kGalois.log[a] + kGalois.log[b]) % 255];
}

constexpr int kMaxEcc = 68;

struct GeneratorTable {
  std::array<std::array<std::uint8_t, kMaxEcc>, kMaxEcc + 1> exponents{};
  std::array<bool, kMaxEcc + 1> present{};
};

// The generator of n error-correction codewords is the product of (x - 2^i)
// for i = 0 .. n-1.
constexpr GeneratorTable buildGenerators() {
  GeneratorTable t{};
  for (int level = 0; level < 4; ++level)
    for (int v = 1; v <= kMaxVersion; ++v) t.present[kEccPerBlock[level][v]] = true;
  for (int n = 1; n <= kMaxEcc; ++n) {
    if (!t.present[n]) continue;
    std::array<std::uint8_t, kMaxEcc + 1> poly{};  // poly[0] is the leading coefficient
    poly[0] = 1;
    for (int i = 0; i < n; ++i) {
      const std::uint8_t root = kGalois.exp[i];
      for (int k = i + 1; k >= 1; --k)
        poly[k] = static_cast<std::uint8_t>(poly[k] ^ gfMultiply(poly[k - 1], root));
    }
    for (int k = 0; k < n; ++k) t.exponents[n][k] = kGalois.log[poly[k + 1]];
  }
  return t;
}

constexpr GeneratorTable kGenerators = buildGenerators();

constexpr int sumOfBlocks(const VersionRecord& r, int level) {
  const BlockGroup& a = r.groups[0][level];
  const BlockGroup& b = r.groups[1][level];
  return a.count * a.total + b.count * b.total;
}

// Known rows: a slip in the two enumerated tables or in the derivations shows here.
static_assert(kVersions[1].totalCodewords == 26);
static_assert(kVersions[1].dataCodewords[0] == 19 && kVersions[1].dataCodewords[1] == 16 &&
              kVersions[1].dataCodewords[2] == 13 && kVersions[1].dataCodewords[3] == 9);
static_assert(kVersions[1].alignmentCount == 0 && kVersions[1].groups[0][3].count == 1 &&
              kVersions[1].groups[0][3].total == 26 && kVersions[1].groups[0][3].data == 9);
static_assert(kVersions[7].totalCodewords == 196);
static_assert(kVersions[7].dataCodewords[0] == 156 && kVersions[7].dataCodewords[1] == 124 &&
              kVersions[7].dataCodewords[2] == 88 && kVersions[7].dataCodewords[3] == 66);
static_assert(kVersions[7].alignmentCount == 2 && kVersions[7].alignment[0] == 22 &&
              kVersions[7].alignment[1] == 38);
static_assert(kVersions[7].groups[0][2].count == 2 && kVersions[7].groups[0][2].total == 32 &&
              kVersions[7].groups[0][2].data == 14 && kVersions[7].groups[1][2].count == 4 &&
              kVersions[7].groups[1][2].total == 33 && kVersions[7].groups[1][2].data == 15);
static_assert(kVersions[40].totalCodewords == kMaxCodewords);
static_assert(kVersions[40].dataCodewords[0] == kMaxDataCodewords &&
              kVersions[40].dataCodewords[1] == 2334 && kVersions[40].dataCodewords[2] == 1666 &&
              kVersions[40].dataCodewords[3] == 1276);
static_assert(kVersions[40].alignmentCount == 6 && kVersions[40].alignment[0] == 30 &&
              kVersions[40].alignment[1] == 58 && kVersions[40].alignment[2] == 86 &&
              kVersions[40].alignment[3] == 114 && kVersions[40].alignment[4] == 142 &&
              kVersions[40].alignment[5] == 170);
static_assert(kVersions[40].groups[0][0].count == 19 && kVersions[40].groups[0][0].total == 148 &&
              kVersions[40].groups[0][0].data == 118 && kVersions[40].groups[1][0].count == 6 &&
              kVersions[40].groups[1][0].total == 149 && kVersions[40].groups[1][0].data == 119);
static_assert(kVersions[40].groups[0][3].count == 20 && kVersions[40].groups[0][3].total == 45 &&
              kVersions[40].groups[0][3].data == 15 && kVersions[40].groups[1][3].count == 61 &&
              kVersions[40].groups[1][3].total == 46 && kVersions[40].groups[1][3].data == 16);
static_assert(kGenerators.exponents[7][0] == 87 && kGenerators.exponents[7][1] == 229 &&
              kGenerators.exponents[7][2] == 146 && kGenerators.exponents[7][3] == 149 &&
              kGenerators.exponents[7][4] == 238 && kGenerators.exponents[7][5] == 102 &&
              kGenerators.exponents[7][6] == 21);

// Every version and level: the codeword counts add up, the largest block fits
// the Reed-Solomon work area, and the remainder bits are 0, 3, 4 or 7.
constexpr bool tableIsConsistent() {
  for (int v = 1; v <= kMaxVersion; ++v) {
    const VersionRecord& r = kVersions[v];
    const int remainder = dataModuleCount(v) - 8 * r.totalCodewords;
    if (remainder != 0 && remainder != 3 && remainder != 4 && remainder != 7) return false;
    for (int level = 0; level < 4; ++level) {
      if (sumOfBlocks(r, level) != r.totalCodewords) return false;
      const BlockGroup& a = r.groups[0][level];
      const BlockGroup& b = r.groups[1][level];
      if (a.count * a.data + b.count * b.data != r.dataCodewords[level]) return false;
      if (a.total > kMaxBlockCodewords || b.total > kMaxBlockCodewords) return false;
      if (v > 1 && r.dataCodewords[level] <= kVersions[v - 1].dataCodewords[level]) return false;
    }
  }
  return true;
}
static_assert(tableIsConsistent());

constexpr int kCountWidths[4][3] = {
    {10, 12, 14},  // numeric
    {9, 11, 13},   // alphanumeric
    {8, 16, 16},   // byte
    {8, 10, 12},   // Kanji
};

}  // namespace

const VersionRecord& versionRecord(int version) { return kVersions[version]; }

int versionGroup(int version) { return version <= 9 ? 0 : version <= 26 ? 1 : 2; }
int firstVersionOfGroup(int group) { return group == 0 ? 1 : group == 1 ? 10 : 27; }
int lastVersionOfGroup(int group) { return group == 0 ? 9 : group == 1 ? 26 : 40; }

int countIndicatorWidth(Mode mode, int group) {
  return kCountWidths[static_cast<int>(mode)][group];
}

std::uint8_t gfLog(std::uint8_t value) { return kGalois.log[value]; }
std::uint8_t gfExp(int exponent) { return kGalois.exp[exponent]; }
const std::uint8_t* gfExpTwice() { return kGalois.expTwice.data(); }

std::span<const std::uint8_t> generatorExponents(int eccCount) {
  if (eccCount < 1 || eccCount > kMaxEcc || !kGenerators.present[eccCount]) return {};
  return {kGenerators.exponents[eccCount].data(), static_cast<std::size_t>(eccCount)};
}

}  // namespace fv::qr
