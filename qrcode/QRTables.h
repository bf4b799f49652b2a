#pragma once

// Constant tables of the QR symbol encoder: per-version block structure and
// alignment positions, character-count widths, GF(256) arithmetic, and the
// Reed-Solomon generator polynomials.
//
// Only the two tables that the symbology defines by enumeration (error
// correction codewords per block, and number of blocks) are written out; every
// other figure is derived from them and from the symbol geometry at compile
// time, and the derived rows are checked against known values in QRTables.cpp.

#include <cstdint>
#include <span>

namespace fv::qr {

inline constexpr int kMaxVersion = 40;
inline constexpr int kMaxSymbolSize = 4 * kMaxVersion + 17;  // 177
inline constexpr int kMaxDataCodewords = 2956;
inline constexpr int kMaxCodewords = 3706;
inline constexpr int kMaxBits = kMaxDataCodewords * 8;  // 23648
inline constexpr int kMaxBlockCodewords = 153;
// No text longer than this fits any symbol: numeric mode, the densest, holds
// 7089 characters at version 40, level L.
inline constexpr int kMaxTextLength = 7089;

// Error-correction levels in index order.
enum Level : int { kLevelL = 0, kLevelM = 1, kLevelQ = 2, kLevelH = 3 };

enum class Mode : std::uint8_t { numeric = 0, alphanumeric = 1, byte = 2, kanji = 3 };

struct BlockGroup {
  int count = 0;  // number of blocks
  int total = 0;  // codewords per block
  int data = 0;   // data codewords per block
};

struct VersionRecord {
  int version = 0;
  int totalCodewords = 0;
  int dataCodewords[4] = {};     // by level
  int alignmentCount = 0;        // coordinates below, without the 6 every version >= 2 has
  int alignment[6] = {};
  BlockGroup groups[2][4] = {};  // [group][level]; group 1 is empty where the level has one group
};

// Record 0 is all zero; 1..40 are the versions.
const VersionRecord& versionRecord(int version);

// Version group of a version: 0 for 1-9, 1 for 10-26, 2 for 27-40.
int versionGroup(int version);
// First and last version of a group.
int firstVersionOfGroup(int group);
int lastVersionOfGroup(int group);

// Width of the character-count indicator of a mode in a version group.
int countIndicatorWidth(Mode mode, int group);

// GF(256) with reduction polynomial 0x11D and generator element 2.
std::uint8_t gfLog(std::uint8_t value);   // value != 0
std::uint8_t gfExp(int exponent);         // exponent 0..255; 255 gives 1 again
// The antilogarithms twice over (510 entries), so that a sum of two
// logarithms indexes it without reduction.
const std::uint8_t* gfExpTwice();

// Generator polynomial of eccCount error-correction codewords: eccCount
// coefficients (the leading 1 left out), highest degree first, as exponents
// of the generator element. Empty for counts that no block uses.
std::span<const std::uint8_t> generatorExponents(int eccCount);

}  // namespace fv::qr
