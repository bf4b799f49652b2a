#pragma once

// QRSymbolEncoder turns a byte string into one QR code symbol (Model 2,
// versions 1 to 40, error-correction levels L, M, Q, H): it splits the text
// into numeric, alphanumeric, byte and Kanji segments, picks the version,
// builds the bit stream, adds Reed-Solomon codewords, interleaves them and
// lays out the module matrix with the best mask.
//
// The engine is one fixed block of memory (about 75 KB) and allocates
// nothing while encoding; create it on the heap, not on a small stack. One
// object serves one encoding at a time and may be reused.
//
// Kanji mode only applies when the caller declares the text Shift JIS: UTF-8
// text (and any other bytes) is carried in numeric, alphanumeric and byte
// modes, so that it decodes to the same bytes.

#include <cstdint>
#include <span>

#include "qrcode/QRTables.h"

namespace fv {

// How the input bytes are to be read.
enum class QRCharset {
  utf8,      // UTF-8 text or arbitrary bytes: no Kanji mode
  shiftJis,  // Shift JIS text: two-byte Kanji characters use Kanji mode
};

// Whether a larger version than the requested one may be used.
enum class QRAutoExtend { off, on };

class QRSymbolEncoder {
 public:
  QRSymbolEncoder() = default;
  QRSymbolEncoder(const QRSymbolEncoder&) = delete;
  QRSymbolEncoder& operator=(const QRSymbolEncoder&) = delete;

  // Encodes `length` bytes of `text` (when length < 1, up to its terminating
  // zero byte). level 0..3 (L, M, Q, H); version 0 for automatic or 1..40
  // (-1 acts like 0 when autoExtend is on and fails otherwise); maskNumber
  // 0..7, or -1 to choose the mask by penalty. Returns false when the text is
  // empty, does not fit, or an argument is out of range; the accessors below
  // then describe no symbol.
  bool encodeData(int level, int version, QRAutoExtend autoExtend, int maskNumber,
                  const char* text, int length, QRCharset charset = QRCharset::utf8);

  int level() const { return level_; }
  int version() const { return version_; }
  int maskNumber() const { return maskNumber_; }
  // Modules per side, 4 x version + 17.
  int symbolSize() const { return symbolSize_; }
  // 1 for dark, 0 for light; x is the column, y the row.
  std::uint8_t module(int x, int y) const { return modules_[x][y]; }

  // Bits of the stream including the terminator, or -1 after an overflow.
  int dataBitCount() const { return dataBitCount_; }
  int segmentCount() const { return segmentCount_; }
  qr::Mode segmentMode(int i) const { return static_cast<qr::Mode>(segmentModes_[i]); }
  int segmentLength(int i) const { return segmentLengths_[i]; }
  // The interleaved data and error-correction codewords of the symbol.
  std::span<const std::uint8_t> allCodewords() const {
    return {allCodewords_, static_cast<std::size_t>(allCodewordCount_)};
  }

  // Whether (first, second) is a two-byte Shift JIS character that Kanji mode carries.
  static bool isKanjiPair(std::uint8_t first, std::uint8_t second);
  // Bits that one segment of `length` input bytes takes in a version group.
  static int segmentBitLength(qr::Mode mode, int length, int group);

 private:
  int chooseVersion(int requestedVersion, const std::uint8_t* text, int length);
  bool encodeSegments(const std::uint8_t* text, int length, int group);
  void classify(const std::uint8_t* text, int length);
  void mergeNumericAndAlphanumeric(int group);
  void mergeIntoBytes(int group);
  void mergeInto(int j, qr::Mode mode);  // segment j absorbs segment j+1
  bool writeSegments(const std::uint8_t* text, int group);
  int putBits(int position, unsigned value, int count);
  void terminateAndPad();
  void interleave();
  void computeECC(const std::uint8_t* block, int dataCount, int eccCount);

  // Matrix construction (QRSymbolMatrix.cpp).
  void buildMatrix();
  void placeFunctionPatterns();
  void placeFinderPattern(int x, int y);
  void placeAlignmentPattern(int x, int y);
  void placeVersionInfo();
  void placeCodewords();
  void applyMask(int mask);  // and leaves every module 1 or 0
  void placeFormatInfo(int mask);
  int chooseMask();

  int level_ = 0;
  int version_ = 0;
  QRAutoExtend autoExtend_ = QRAutoExtend::off;
  int maskNumber_ = -1;
  bool kanji_ = false;
  int symbolSize_ = 0;
  int dataBitCount_ = 0;
  int segmentCount_ = 0;
  int allCodewordCount_ = 0;
  // The arrays are filled as each encoding needs them, not cleared up front.
  std::uint8_t modules_[qr::kMaxSymbolSize][qr::kMaxSymbolSize];
  std::uint8_t dataCodewords_[qr::kMaxDataCodewords];
  std::uint8_t segmentModes_[qr::kMaxTextLength];
  std::int32_t segmentLengths_[qr::kMaxTextLength];
  std::uint8_t allCodewords_[qr::kMaxCodewords];
  std::uint8_t rsWork_[qr::kMaxBlockCodewords];
};

}  // namespace fv
