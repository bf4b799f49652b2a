/*
 * Encodes a byte string into one QR symbol. encodeData checks its arguments, then chooseVersion
 * runs encodeSegments once per version group. In each run, classify splits the bytes into
 * single-mode runs, two merge passes join runs whose separate headers cost more than one joint
 * segment, and writeSegments packs the bit stream through putBits. The chosen version then drives
 * terminateAndPad, interleave with its Reed-Solomon step computeECC, and the matrix build. Every
 * step reads what the step before it left in the object's fixed arrays.
 */
#include "qrcode/QRSymbolEncoder.h"

#include <algorithm>
#include <cstring>

namespace fv {

using qr::Mode;

namespace {

// Each entry is the 4-bit indicator for the Mode whose numeric value is its index, so the order
// must follow that enum.
constexpr int kModeIndicator[4] = {0x1, 0x2, 0x4, 0x8};

// Alphanumeric value of a byte, or -1 when the byte is not in that set.
constexpr int alphanumericValue(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  switch (c) {
    case ' ': return 36;
    case '$': return 37;
    case '%': return 38;
    case '*': return 39;
    case '+': return 40;
    case '-': return 41;
    case '.': return 42;
    case '/': return 43;
    case ':': return 44;
    default: return -1;
  }
}

constexpr Mode modeOfByte(std::uint8_t c) {
  if (c >= '0' && c <= '9') return Mode::numeric;
  return alphanumericValue(c) >= 0 ? Mode::alphanumeric : Mode::byte;
}

int bits(Mode mode, int length, int group) {
  return QRSymbolEncoder::segmentBitLength(mode, length, group);
}

}  // namespace

bool QRSymbolEncoder::isKanjiPair(std::uint8_t a, std::uint8_t b) {
  // A pair starts with 0x81 to 0x9F or 0xE0 to 0xEB and has a second byte from 0x40 up. The second
  // byte stops at 0xFC after 0x9F and below 0xC0 after 0xEB, so (0x93, 0x3F) and (0xEB, 0xC0) are
  // not pairs.
  if (a >= 0x81 && a <= 0x9F) return b >= 0x40 && (a != 0x9F || b <= 0xFC);
  if (a >= 0xE0 && a <= 0xEB) return b >= 0x40 && (a != 0xEB || b < 0xC0);
  return false;
}

int QRSymbolEncoder::segmentBitLength(Mode mode, int n, int group) {
  // The header is the 4-bit mode indicator plus a count whose width depends on mode and group. The
  // tests give 9 bits for alphanumeric in versions 1 to 9, so "HELLO WORLD" costs 4 + 9 + 5 x 11 +
  // 6 = 74 bits.
  const int header = 4 + qr::countIndicatorWidth(mode, group);
  switch (mode) {
    case Mode::numeric: {
      const int rest = n % 3;
      return header + 10 * (n / 3) + (rest == 1 ? 4 : rest == 2 ? 7 : 0);
    }
    case Mode::alphanumeric: return header + 11 * (n / 2) + 6 * (n % 2);
    case Mode::byte: return header + 8 * n;
    case Mode::kanji: return header + 13 * (n / 2);
  }
  return 0;
}

bool QRSymbolEncoder::encodeData(int level, int version, QRAutoExtend autoExtend, int maskNumber,
                                 const char* text, int length, QRCharset charset) {
  // These fields are reset before any check, so a refused call leaves symbolSize at 0 and
  // allCodewords empty.
  level_ = level;
  maskNumber_ = maskNumber;
  symbolSize_ = 0;
  allCodewordCount_ = 0;
  if (text == nullptr || level < 0 || level > 3 || maskNumber < -1 || maskNumber > 7 ||
      version < -1 || version > qr::kMaxVersion)
    return false;
  // strnlen stops one byte past kMaxTextLength, so an over-long text is measured only far enough
  // to refuse it.
  if (length < 1) length = static_cast<int>(strnlen(text, qr::kMaxTextLength + 1));
  if (length == 0 || length > qr::kMaxTextLength) return false;
  if (version == -1 && autoExtend == QRAutoExtend::off) return false;
  autoExtend_ = autoExtend;
  kanji_ = charset == QRCharset::shiftJis;

  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text);
  // found starts its search in the requested version's group. The requested version is kept only
  // when found is not larger, so both then share a group, and the stream in dataCodewords_ has the
  // count widths version_ needs. Example: 200 letters asking for 5 find 9, which extension on
  // accepts and extension off refuses.
  const int found = chooseVersion(version, bytes, length);
  if (found == 0) return false;
  if (version > 0 && found <= version) {
    version_ = version;
  } else if (version > 0 && autoExtend == QRAutoExtend::off) {
    return false;
  } else {
    version_ = found;
  }

  // Padding comes first because interleave splits the full padded data area into blocks.
  terminateAndPad();
  interleave();
  symbolSize_ = 4 * version_ + 17;
  buildMatrix();
  return true;
}

int QRSymbolEncoder::chooseVersion(int requestedVersion, const std::uint8_t* text, int length) {
  // Groups 0, 1 and 2 cover versions 1 to 9, 10 to 26 and 27 to 40, and each has its own count
  // widths. The stream is therefore rebuilt for each group, and the search never starts below the
  // requested version's group.
  const int startGroup = requestedVersion <= 9 ? 0 : requestedVersion <= 26 ? 1 : 2;
  for (int group = startGroup; group <= 2; ++group) {
    if (!encodeSegments(text, length, group)) continue;
    // The stream is rounded up to whole codewords without the terminator, which terminateAndPad
    // adds only where room remains.
    const int needed = (dataBitCount_ + 7) / 8;
    for (int v = qr::firstVersionOfGroup(group); v <= qr::lastVersionOfGroup(group); ++v)
      if (qr::versionRecord(v).dataCodewords[level_] >= needed) return v;
  }
  return 0;
}

bool QRSymbolEncoder::encodeSegments(const std::uint8_t* text, int length, int group) {
  classify(text, length);
  mergeNumericAndAlphanumeric(group);
  mergeIntoBytes(group);
  return writeSegments(text, group);
}

void QRSymbolEncoder::classify(const std::uint8_t* text, int length) {
  segmentCount_ = 0;
  for (int i = 0; i < length;) {
    Mode mode;
    int width = 1;
    if (kanji_ && i + 1 < length && isKanjiPair(text[i], text[i + 1])) {
      mode = Mode::kanji;
      width = 2;
    } else {
      mode = modeOfByte(text[i]);
    }
    // A run of one mode extends the last segment, so there is at most one segment per input byte.
    // Segment lengths are in bytes, two per Kanji character.
    if (segmentCount_ > 0 && segmentModes_[segmentCount_ - 1] == static_cast<std::uint8_t>(mode)) {
      segmentLengths_[segmentCount_ - 1] += width;
    } else {
      segmentModes_[segmentCount_] = static_cast<std::uint8_t>(mode);
      segmentLengths_[segmentCount_] = width;
      ++segmentCount_;
    }
    i += width;
  }
}

void QRSymbolEncoder::mergeInto(int j, Mode mode) {
  segmentModes_[j] = static_cast<std::uint8_t>(mode);
  segmentLengths_[j] += segmentLengths_[j + 1];
  const int tail = segmentCount_ - (j + 2);
  std::memmove(&segmentModes_[j + 1], &segmentModes_[j + 2], tail * sizeof segmentModes_[0]);
  std::memmove(&segmentLengths_[j + 1], &segmentLengths_[j + 2], tail * sizeof segmentLengths_[0]);
  --segmentCount_;
}

// A numeric run next to an alphanumeric one is often cheaper as one
// alphanumeric segment, or folded into a neighbouring byte segment.
void QRSymbolEncoder::mergeNumericAndAlphanumeric(int group) {
  auto mode = [this](int i) { return static_cast<Mode>(segmentModes_[i]); };
  auto len = [this](int i) { return segmentLengths_[i]; };
  int j = 0;
  while (j < segmentCount_ - 1) {
    const Mode a = mode(j), b = mode(j + 1);
    const bool pair = (a == Mode::numeric && b == Mode::alphanumeric) ||
                      (a == Mode::alphanumeric && b == Mode::numeric);
    if (!pair) {
      ++j;
      continue;
    }
    const int costA = bits(a, len(j), group);
    const int costB = bits(b, len(j + 1), group);
    const int merged = bits(Mode::alphanumeric, len(j) + len(j + 1), group);
    // Only adjacent numeric and alphanumeric runs whose alphanumeric merge is cheaper go on. "AB1"
    // costs 24 + 18 = 42 bits as two segments but 30 as one.
    if (merged >= costA + costB) {
      ++j;
      continue;
    }
    bool hasLeft = j > 0 && mode(j - 1) == Mode::byte;
    bool hasRight = j + 2 < segmentCount_ && mode(j + 2) == Mode::byte;
    int left = 0, right = 0;
    // A neighbouring byte segment may absorb the nearer run instead. That option is dropped when
    // the alphanumeric merge plus the untouched byte segment costs less. Left wins only when
    // strictly cheaper than right.
    if (hasLeft) {
      left = bits(Mode::byte, len(j - 1) + len(j), group) + costB;
      if (bits(Mode::byte, len(j - 1), group) + merged < left) hasLeft = false;
    }
    if (hasRight) {
      right = bits(Mode::byte, len(j + 1) + len(j + 2), group) + costA;
      if (merged + bits(Mode::byte, len(j + 2), group) < right) hasRight = false;
    }
    if (hasLeft && (!hasRight || left < right)) {
      mergeInto(j - 1, Mode::byte);
    } else if (hasRight) {
      mergeInto(j + 1, Mode::byte);
    } else {
      // A following alphanumeric segment is joined first and a preceding one afterwards, so three
      // runs can become one. j is not advanced, so the pair now at j is tested again.
      if (j + 2 < segmentCount_ && mode(j + 2) == Mode::alphanumeric)
        mergeInto(j + 1, mode(j + 1));
      mergeInto(j, Mode::alphanumeric);
      if (j > 0 && mode(j - 1) == Mode::alphanumeric) mergeInto(j - 1, Mode::alphanumeric);
    }
  }
}

// Short runs between byte segments cost less inside one byte segment than
// with a header of their own.
void QRSymbolEncoder::mergeIntoBytes(int group) {
  const int byteHeader = 4 + qr::countIndicatorWidth(Mode::byte, group);
  auto mode = [this](int i) { return static_cast<Mode>(segmentModes_[i]); };
  auto len = [this](int i) { return segmentLengths_[i]; };
  int j = 0;
  while (j < segmentCount_ - 1) {
    const int costA = bits(mode(j), len(j), group);
    const int costB = bits(mode(j + 1), len(j + 1), group);
    const bool byteBefore = j > 0 && mode(j - 1) == Mode::byte;
    const bool byteAfter = j + 2 < segmentCount_ && mode(j + 2) == Mode::byte;
    // Only the added bits are counted: joining a byte segment before costs 8 bits per byte with no
    // header, and a byte segment after saves its own header. In "abc123def" the two runs cost 36 +
    // 24 = 60 bits, but the merged bytes cost 60 - 12 = 48, so all nine bytes become one 84-bit
    // segment.
    int merged = byteBefore ? 8 * (len(j) + len(j + 1)) : bits(Mode::byte, len(j) + len(j + 1), group);
    if (byteAfter) merged -= byteHeader;
    if (merged >= costA + costB) {
      ++j;
      continue;
    }
    if (byteBefore) {
      mergeInto(j - 1, Mode::byte);
      --j;
    }
    if (j + 2 < segmentCount_ && mode(j + 2) == Mode::byte) mergeInto(j + 1, Mode::byte);
    mergeInto(j, Mode::byte);
    // Stepping back lets the grown byte segment be weighed against its earlier neighbour.
    j = std::max(j - 1, 0);
  }
}

bool QRSymbolEncoder::writeSegments(const std::uint8_t* text, int group) {
  dataBitCount_ = 0;
  // putBits only sets bits, so the buffer is cleared first, which also leaves the terminator and
  // filler bits zero.
  std::memset(dataCodewords_, 0, sizeof dataCodewords_);
  int pos = 0;
  const std::uint8_t* p = text;
  for (int s = 0; s < segmentCount_ && pos >= 0; ++s) {
    const Mode mode = static_cast<Mode>(segmentModes_[s]);
    const int n = segmentLengths_[s];
    const int width = qr::countIndicatorWidth(mode, group);
    pos = putBits(pos, kModeIndicator[static_cast<int>(mode)], 4);
    switch (mode) {
      case Mode::numeric: {
        pos = putBits(pos, n, width);
        int i = 0;
        for (; i + 3 <= n; i += 3)
          pos = putBits(pos, (p[i] - '0') * 100 + (p[i + 1] - '0') * 10 + (p[i + 2] - '0'), 10);
        if (n - i == 2) pos = putBits(pos, (p[i] - '0') * 10 + (p[i + 1] - '0'), 7);
        if (n - i == 1) pos = putBits(pos, p[i] - '0', 4);
        break;
      }
      case Mode::alphanumeric: {
        pos = putBits(pos, n, width);
        int i = 0;
        for (; i + 2 <= n; i += 2)
          pos = putBits(pos, alphanumericValue(p[i]) * 45 + alphanumericValue(p[i + 1]), 11);
        if (i < n) pos = putBits(pos, alphanumericValue(p[i]), 6);
        break;
      }
      case Mode::byte:
        pos = putBits(pos, n, width);
        for (int i = 0; i < n; ++i) pos = putBits(pos, p[i], 8);
        break;
      case Mode::kanji:
        // The count holds characters, which is half the byte length. Example: 0x935F minus 0x8140
        // is 0x121F, packed as 0x12 x 0xC0 + 0x1F = 3487 in 13 bits.
        pos = putBits(pos, n / 2, width);
        for (int i = 0; i + 1 < n; i += 2) {
          unsigned v = p[i] * 256u + p[i + 1];
          v -= (v >= 0x8140 && v <= 0x9FFC) ? 0x8140 : 0xC140;
          pos = putBits(pos, (v >> 8) * 0xC0 + (v & 0xFF), 13);
        }
        break;
    }
    p += n;
  }
  dataBitCount_ = pos;
  return pos >= 0;
}

int QRSymbolEncoder::putBits(int position, unsigned value, int count) {
  // A negative position passes straight through, so after one overflow every later call also
  // returns -1.
  if (position < 0 || position + count > qr::kMaxBits) return -1;
  // Bits go in most significant first: position p sets mask 0x80 >> (p mod 8) in codeword p / 8.
  // So mode 0001 and count 8 of "01234567" make the first codeword 0x10.
  for (int i = count - 1; i >= 0; --i, ++position)
    if ((value >> i) & 1u) dataCodewords_[position >> 3] |= static_cast<std::uint8_t>(0x80u >> (position & 7));
  return position;
}

void QRSymbolEncoder::terminateAndPad() {
  const int capacity = qr::versionRecord(version_).dataCodewords[level_];
  // The terminator is up to four zero bits, cut short near capacity; since those bits are already
  // zero, only the count grows. For "HELLO WORLD" at 1-L, 74 bits become 78, and codewords 10 to
  // 18 get EC, 11, EC and so on.
  const int room = 8 * capacity - dataBitCount_;
  if (room > 0) dataBitCount_ += std::min(4, room);
  bool high = true;
  for (int i = (dataBitCount_ + 7) / 8; i < capacity; ++i, high = !high)
    dataCodewords_[i] = high ? 0xEC : 0x11;
}

void QRSymbolEncoder::interleave() {
  const qr::VersionRecord& record = qr::versionRecord(version_);
  const qr::BlockGroup& g1 = record.groups[0][level_];
  const qr::BlockGroup& g2 = record.groups[1][level_];
  const int blocks = g1.count + g2.count;
  const int dataTotal = record.dataCodewords[level_];
  const int eccCount = g1.total - g1.data;
  allCodewordCount_ = record.totalCodewords;

  const std::uint8_t* block = dataCodewords_;
  for (int k = 0; k < blocks; ++k) {
    // The first g1.data codewords of every block go column by column, with codeword i of block k
    // at k + i x blocks. A longer block adds only one more codeword, placed after those columns.
    const int dataCount = k < g1.count ? g1.data : g2.data;
    for (int i = 0; i < g1.data; ++i) allCodewords_[k + i * blocks] = block[i];
    if (dataCount > g1.data) allCodewords_[blocks * g1.data + (k - g1.count)] = block[g1.data];
    computeECC(block, dataCount, eccCount);
    // Every block uses group 1's error-correction count, and these codewords follow all dataTotal
    // data codewords, again column by column.
    for (int i = 0; i < eccCount; ++i) allCodewords_[dataTotal + k + i * blocks] = rsWork_[i];
    block += dataCount;
  }
}

// Remainder of the block's data polynomial (times x^eccCount) divided by the
// generator, computed as a shift register.
void QRSymbolEncoder::computeECC(const std::uint8_t* block, int dataCount, int eccCount) {
  const std::span<const std::uint8_t> generator = qr::generatorExponents(eccCount);
  const std::uint8_t* exp = qr::gfExpTwice();
  std::memset(rsWork_, 0, eccCount + 1);
  for (int d = 0; d < dataCount; ++d) {
    // The next quotient term is the data byte plus the register's top. The memmove then shifts in
    // the zero kept at index eccCount.
    const std::uint8_t factor = block[d] ^ rsWork_[0];
    std::memmove(rsWork_, rsWork_ + 1, eccCount);  // rsWork_[eccCount] stays 0
    if (factor == 0) continue;
    const int e = qr::gfLog(factor);
    // Generator coefficients arrive as exponents, and their plain sum with log(factor) indexes the
    // exponent table without reduction modulo 255. A zero factor is skipped because zero has no
    // logarithm.
    for (int i = 0; i < eccCount; ++i) rsWork_[i] ^= exp[generator[i] + e];
  }
}

}  // namespace fv
