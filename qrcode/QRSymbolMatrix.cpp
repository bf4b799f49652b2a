// Module matrix of QRSymbolEncoder: function patterns, codeword placement,
// masking, format and version information.

#include <array>
#include <bit>
#include <cstring>

#include "qrcode/QRSymbolEncoder.h"

namespace fv {
namespace {

// Flags of a module byte while the matrix is built.
constexpr std::uint8_t kFunction = 0x20;
constexpr std::uint8_t kFunctionDark = 0x10;
constexpr std::uint8_t kDataBit = 0x02;

constexpr std::uint8_t kFinderRows[7] = {0x7F, 0x41, 0x5D, 0x5D, 0x5D, 0x41, 0x7F};
constexpr std::uint8_t kAlignmentRows[5] = {0x1F, 0x11, 0x15, 0x11, 0x1F};

// Level bits of the format information, by level index L, M, Q, H.
constexpr unsigned kFormatLevelBits[4] = {1, 0, 3, 2};

// Whether mask `mask` inverts the module in row i, column j.
constexpr bool maskInverts(int mask, int i, int j) {
  switch (mask) {
    case 0: return (i + j) % 2 == 0;
    case 1: return i % 2 == 0;
    case 2: return j % 3 == 0;
    case 3: return (i + j) % 3 == 0;
    case 4: return (i / 2 + j / 3) % 2 == 0;
    case 5: return (i * j) % 2 + (i * j) % 3 == 0;
    case 6: return ((i * j) % 2 + (i * j) % 3) % 2 == 0;
    default: return ((i * j) % 3 + (i + j) % 2) % 2 == 0;
  }
}

// Remainder of `value` shifted left by `degree`, divided over GF(2) by
// `generator` (of that degree), appended to it.
constexpr unsigned withBchRemainder(unsigned value, unsigned generator, int degree) {
  unsigned r = value << degree;
  for (int bit = 31; bit >= degree; --bit)
    if (r & (1u << bit)) r ^= generator << (bit - degree);
  return (value << degree) | r;
}

constexpr unsigned formatBits(int level, int mask) {
  return withBchRemainder((kFormatLevelBits[level] << 3) | unsigned(mask), 0x537, 10) ^ 0x5412;
}
static_assert(formatBits(0, 0) == 0x77C4);  // L, mask 0

// Positions (x, y) of format bits 0..14 in the two copies, given n.
struct FormatPositions {
  int x[2][15];
  int y[2][15];
};

FormatPositions formatPositions(int n) {
  FormatPositions p{};
  for (int b = 0; b < 15; ++b) {
    if (b < 6) {
      p.x[0][b] = 8, p.y[0][b] = b;
    } else if (b < 8) {
      p.x[0][b] = 8, p.y[0][b] = b + 1;
    } else if (b == 8) {
      p.x[0][b] = 7, p.y[0][b] = 8;
    } else {
      p.x[0][b] = 14 - b, p.y[0][b] = 8;
    }
    if (b < 8) {
      p.x[1][b] = n - 1 - b, p.y[1][b] = 8;
    } else {
      p.x[1][b] = 8, p.y[1][b] = n - 15 + b;
    }
  }
  return p;
}

// ---- Penalty on bit lines ---------------------------------------------------
//
// Choosing the mask scores all eight candidates, which dominates the cost of
// an encoding. Each row and each column is held as a line of bits (bit k =
// module k, 1 = dark), so that runs, 2 x 2 blocks and finder-like patterns are
// found a word at a time.

constexpr int kPhases = 12;  // every mask repeats within 12 rows and 12 columns
constexpr int kMaxWords = 3;

struct MaskPatterns {
  // rows[m][i % 12]: bit j set where mask m inverts row i, column j;
  // columns[m][j % 12]: bit i set where mask m inverts row i, column j.
  std::uint64_t rows[8][kPhases][kMaxWords];
  std::uint64_t columns[8][kPhases][kMaxWords];
};

constexpr MaskPatterns buildMaskPatterns() {
  MaskPatterns t{};
  for (int m = 0; m < 8; ++m)
    for (int phase = 0; phase < kPhases; ++phase)
      for (int k = 0; k < 64 * kMaxWords; ++k) {
        if (maskInverts(m, phase, k)) t.rows[m][phase][k / 64] |= std::uint64_t{1} << (k % 64);
        if (maskInverts(m, k, phase)) t.columns[m][phase][k / 64] |= std::uint64_t{1} << (k % 64);
      }
  return t;
}

constexpr MaskPatterns kMaskPatterns = buildMaskPatterns();

// Without a popcount instruction in the target, std::popcount becomes a
// library call; the bit-parallel sum is several times faster than that.
inline int bitCount(std::uint64_t x) {
#if defined(__POPCNT__)
  return std::popcount(x);
#else
  x = x - ((x >> 1) & 0x5555555555555555ULL);
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<int>((x * 0x0101010101010101ULL) >> 56);
#endif
}

template <int W>
struct Line {
  std::uint64_t w[W];

  Line operator&(const Line& o) const { Line r; for (int i = 0; i < W; ++i) r.w[i] = w[i] & o.w[i]; return r; }
  Line operator|(const Line& o) const { Line r; for (int i = 0; i < W; ++i) r.w[i] = w[i] | o.w[i]; return r; }
  Line operator^(const Line& o) const { Line r; for (int i = 0; i < W; ++i) r.w[i] = w[i] ^ o.w[i]; return r; }
  Line operator~() const { Line r; for (int i = 0; i < W; ++i) r.w[i] = ~w[i]; return r; }

  // Bit k of the result is bit k + s of this line (zeros come in from above).
  Line down(int s) const {
    Line r;
    for (int i = 0; i < W; ++i) {
      std::uint64_t v = w[i] >> s;
      if (i + 1 < W) v |= w[i + 1] << (64 - s);
      r.w[i] = v;
    }
    return r;
  }
  // Bit k of the result is bit k - s of this line (zeros come in from below).
  Line up(int s) const {
    Line r;
    for (int i = 0; i < W; ++i) {
      std::uint64_t v = w[i] << s;
      if (i > 0) v |= w[i - 1] >> (64 - s);
      r.w[i] = v;
    }
    return r;
  }
  int count() const {
    int c = 0;
    for (int i = 0; i < W; ++i) c += bitCount(w[i]);
    return c;
  }
  void set(int k) { w[k / 64] |= std::uint64_t{1} << (k % 64); }

  static Line ones(int n) {
    Line r{};
    for (int k = 0; k < n; ++k) r.set(k);
    return r;
  }
  static Line of(const std::uint64_t* words) {
    Line r;
    for (int i = 0; i < W; ++i) r.w[i] = words[i];
    return r;
  }
};

// Runs of five or more of one colour, and finder-like patterns, in one line
// whose bits past the symbol are 0 (light, as outside counts).
template <int W>
int linePenalty(const Line<W>& dark, const Line<W>& inside) {
  int penalty = 0;
  for (const Line<W>& c : {dark, ~dark & inside}) {
    // Bit k set where modules k..k+4 share the colour: a run of length L
    // gives L - 4 such bits and scores L - 2.
    const Line<W> five = c & c.down(1) & c.down(2) & c.down(3) & c.down(4);
    penalty += five.count() + 2 * (five & ~five.up(1)).count();
  }
  // Dark, light, dark x 3, light, dark at k..k+6, light (or outside) at k-1
  // and k+7, with four light modules before it or else after it.
  const Line<W> pattern = dark & ~dark.down(1) & dark.down(2) & dark.down(3) & dark.down(4) &
                          ~dark.down(5) & dark.down(6) & ~dark.up(1) & ~dark.down(7);
  const Line<W> lightBefore = ~(dark.up(1) | dark.up(2) | dark.up(3) | dark.up(4));
  const Line<W> lightAfter = ~(dark.down(7) | dark.down(8) | dark.down(9) | dark.down(10));
  penalty += 40 * (pattern & (lightBefore | lightAfter)).count();
  return penalty;
}

template <int W>
struct Boards {
  Line<W> function[qr::kMaxSymbolSize];
  Line<W> functionDark[qr::kMaxSymbolSize];
  Line<W> data[qr::kMaxSymbolSize];
};

template <int W>
void applyToLines(const Boards<W>& b, const std::uint64_t (*patterns)[kMaxWords], int n,
                  const Line<W>& inside, Line<W>* out) {
  for (int k = 0; k < n; ++k) {
    const Line<W> masked = (b.data[k] ^ Line<W>::of(patterns[k % kPhases])) & ~b.function[k] & inside;
    out[k] = b.functionDark[k] | masked;
  }
}

}  // namespace

void QRSymbolEncoder::buildMatrix() {
  const int n = symbolSize_;
  for (int x = 0; x < n; ++x) std::memset(modules_[x], 0, n);
  placeFunctionPatterns();
  placeCodewords();
  if (maskNumber_ < 0 || maskNumber_ > 7) maskNumber_ = chooseMask();
  // The format modules are function modules, which the mask leaves alone.
  placeFormatInfo(maskNumber_);
  applyMask(maskNumber_);
}

void QRSymbolEncoder::placeFunctionPatterns() {
  const int n = symbolSize_;
  auto light = [this](int x, int y) { modules_[x][y] = kFunction; };

  placeFinderPattern(0, 0);
  placeFinderPattern(n - 7, 0);
  placeFinderPattern(0, n - 7);

  for (int i = 0; i <= 7; ++i) {
    light(7, i), light(i, 7);                  // top left
    light(n - 8 + i, 7), light(n - 8, i);      // top right
    light(7, n - 8 + i), light(i, n - 8);      // bottom left
  }
  for (int i = 0; i <= 8; ++i) light(8, i), light(i, 8);
  for (int i = 0; i < 8; ++i) light(8, n - 8 + i), light(n - 8 + i, 8);

  placeVersionInfo();

  const qr::VersionRecord& record = qr::versionRecord(version_);
  const int count = record.alignmentCount;
  for (int a = 0; a < count; ++a) {
    const int p = record.alignment[a];
    if (!(modules_[p][6] & kFunction)) placeAlignmentPattern(p, 6);
    if (!(modules_[6][p] & kFunction)) placeAlignmentPattern(6, p);
    for (int b = 0; b < count; ++b) {
      const int q = record.alignment[b];
      if (!(modules_[p][q] & kFunction)) placeAlignmentPattern(p, q);
    }
  }

  for (int c = 8; c <= n - 9; ++c) {
    const std::uint8_t v = kFunction | (c % 2 == 0 ? kFunctionDark : 0);
    modules_[c][6] = v;
    modules_[6][c] = v;
  }
}

void QRSymbolEncoder::placeFinderPattern(int x0, int y0) {
  for (int dy = 0; dy < 7; ++dy)
    for (int dx = 0; dx < 7; ++dx)
      modules_[x0 + dx][y0 + dy] = kFunction | (((kFinderRows[dy] >> (6 - dx)) & 1) ? kFunctionDark : 0);
}

void QRSymbolEncoder::placeAlignmentPattern(int cx, int cy) {
  for (int dy = 0; dy < 5; ++dy)
    for (int dx = 0; dx < 5; ++dx)
      modules_[cx - 2 + dx][cy - 2 + dy] =
          kFunction | (((kAlignmentRows[dy] >> (4 - dx)) & 1) ? kFunctionDark : 0);
}

void QRSymbolEncoder::placeVersionInfo() {
  if (version_ < 7) return;
  const int n = symbolSize_;
  const unsigned bits = withBchRemainder(unsigned(version_), 0x1F25, 12);
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 3; ++j) {
      const std::uint8_t v = kFunction | (((bits >> (3 * i + j)) & 1) ? kFunctionDark : 0);
      modules_[i][n - 11 + j] = v;
      modules_[n - 11 + j][i] = v;
    }
}

void QRSymbolEncoder::placeCodewords() {
  const int n = symbolSize_;
  const int totalBits = allCodewordCount_ * 8;
  int bit = 0;
  bool upward = true;
  for (int right = n - 1; right >= 1; right -= 2) {
    if (right == 6) right = 5;  // the vertical timing line
    for (int step = 0; step < n; ++step) {
      const int y = upward ? n - 1 - step : step;
      for (int x = right; x >= right - 1; --x) {
        if (modules_[x][y] & kFunction) continue;
        if (bit < totalBits) modules_[x][y] = ((allCodewords_[bit >> 3] >> (7 - (bit & 7))) & 1) ? kDataBit : 0;
        ++bit;
      }
    }
    upward = !upward;
  }
}

// Leaves every module 1 (dark) or 0 (light): function modules keep their
// colour, data modules get their bit inverted where the mask says so.
void QRSymbolEncoder::applyMask(int mask) {
  const int n = symbolSize_;
  for (int x = 0; x < n; ++x) {
    const std::uint64_t* inverts = kMaskPatterns.columns[mask][x % kPhases];  // bit y: row y
    std::uint8_t* column = modules_[x];
    for (int y = 0; y < n; ++y) {
      const std::uint8_t m = column[y];
      const unsigned flip = (inverts[y >> 6] >> (y & 63)) & 1u;
      column[y] = (m & kFunction) ? ((m & kFunctionDark) ? 1 : 0) : (((m & kDataBit) >> 1) ^ flip);
    }
  }
}

void QRSymbolEncoder::placeFormatInfo(int mask) {
  const int n = symbolSize_;
  const unsigned bits = formatBits(level_, mask);
  const FormatPositions p = formatPositions(n);
  for (int copy = 0; copy < 2; ++copy)
    for (int b = 0; b < 15; ++b)
      modules_[p.x[copy][b]][p.y[copy][b]] = kFunction | (((bits >> b) & 1) ? kFunctionDark : 0);
  modules_[8][n - 8] = kFunction | kFunctionDark;
}

namespace {

// Scores every mask on bit lines and returns the first with the lowest penalty.
template <int W>
int chooseMaskOnLines(const std::uint8_t (*modules)[qr::kMaxSymbolSize], int n, int level) {
  Boards<W> rows{}, columns{};
  for (int x = 0; x < n; ++x)
    for (int y = 0; y < n; ++y) {
      const std::uint8_t m = modules[x][y];
      if (m & kFunction) {
        rows.function[y].set(x), columns.function[x].set(y);
        if (m & kFunctionDark) rows.functionDark[y].set(x), columns.functionDark[x].set(y);
      } else if (m & kDataBit) {
        rows.data[y].set(x), columns.data[x].set(y);
      }
    }
  const Line<W> inside = Line<W>::ones(n);
  const Line<W> blockStarts = Line<W>::ones(n - 1);
  const FormatPositions positions = formatPositions(n);

  Line<W> rowLines[qr::kMaxSymbolSize];
  Line<W> columnLines[qr::kMaxSymbolSize];
  int best = 0;
  int bestPenalty = 0;
  for (int mask = 0; mask < 8; ++mask) {
    applyToLines(rows, kMaskPatterns.rows[mask], n, inside, rowLines);
    applyToLines(columns, kMaskPatterns.columns[mask], n, inside, columnLines);
    const unsigned format = formatBits(level, mask);
    for (int copy = 0; copy < 2; ++copy)
      for (int b = 0; b < 15; ++b)
        if ((format >> b) & 1) {
          const int x = positions.x[copy][b], y = positions.y[copy][b];
          rowLines[y].set(x), columnLines[x].set(y);
        }
    rowLines[n - 8].set(8), columnLines[8].set(n - 8);

    int penalty = 0;
    int dark = 0;
    for (int k = 0; k < n; ++k) {
      penalty += linePenalty(rowLines[k], inside) + linePenalty(columnLines[k], inside);
      dark += rowLines[k].count();
    }
    for (int y = 0; y + 1 < n; ++y) {
      const Line<W>& a = rowLines[y];
      const Line<W> sameDown = ~(a ^ rowLines[y + 1]);
      const Line<W> sameRight = ~(a ^ a.down(1));
      penalty += 3 * (sameDown & sameDown.down(1) & sameRight & blockStarts).count();
    }
    const int lightPercent = 100 * (n * n - dark) / (n * n);
    const int deviation = lightPercent > 50 ? lightPercent - 50 : 50 - lightPercent;
    penalty += 10 * (deviation / 5);

    if (mask == 0 || penalty < bestPenalty) best = mask, bestPenalty = penalty;
  }
  return best;
}

}  // namespace

int QRSymbolEncoder::chooseMask() {
  const int n = symbolSize_;
  if (n <= 64) return chooseMaskOnLines<1>(modules_, n, level_);
  if (n <= 128) return chooseMaskOnLines<2>(modules_, n, level_);
  return chooseMaskOnLines<3>(modules_, n, level_);
}

}  // namespace fv
