/*
 * Implements the text helpers declared in Strings.h for UTF-8 held in std::string data, with no
 * shared state between calls. Most character walks go through decodeUtf8, a strict decoder that
 * steps one byte past any malformed sequence, so each bad byte counts and converts as one U+FFFD
 * in toValidUtf8, utf16Length, utf16Prefix and utf8ToUtf16Lossy alike. isValidUtf8 takes a faster
 * path instead: skipAscii passes over ASCII in blocks, and utf8detail::multibyteSequenceLength
 * checks each non-ASCII sequence by its byte ranges. Normalisation, case folding and Unicode
 * categories come from utf8proc. The terminal and file-name helpers run the control-character pass
 * first and the unseen-character pass on its result.
 */
#include "platform/core/Strings.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <utf8proc.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform {

namespace {

// Written in place of each malformed byte, and of any surrogate or out-of-range code point given
// to appendUtf8.
constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `text[i]`, advancing `i`. A malformed sequence
// yields nullopt and advances by one byte.
std::optional<char32_t> decodeUtf8(std::string_view text, std::size_t& i) {
  // Bytes are read as unsigned so that comparisons such as `< 0x80` are not upset where char is
  // signed.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  std::size_t len;
  char32_t cp;
  char32_t min;
  // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms, and 0xF5 and
  // above because they would start code points beyond U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2, cp = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3, cp = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    ++i;
    return std::nullopt;
  }
  // A lead byte that promises more bytes than remain, such as 0xE2 with one byte left, fails here
  // before the loop reads past the end.
  if (text.size() - i < len) {
    ++i;
    return std::nullopt;
  }
  // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char c = byte(i + k);
    if ((c & 0xC0) != 0x80) {
      ++i;
      return std::nullopt;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  // Rejects overlong forms (E0 80 80 decodes to 0, below its minimum of 0x800), values above
  // U+10FFFF and the surrogates, which UTF-8 may not carry.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    // Only one byte is consumed on failure, so the next byte is tried again as a possible lead.
    ++i;
    return std::nullopt;
  }
  i += len;
  return cp;
}

}  // namespace

void appendUtf8(std::string& out, char32_t cp) {
  // Surrogates and values above U+10FFFF have no UTF-8 form, so U+FFFD is written instead.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    // cp is at most 0x10FFFF here, so cp >> 18 is at most 4 and the lead byte stays within F0 to
    // F4.
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {

// ASCII white space, NEL, the no-break spaces, U+1680, U+2000 to U+200A, the line and paragraph
// separators, U+205F and U+3000.
bool isSpaceOrNewline(char32_t c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Length of the white space (as isSpaceOrNewline) that ends `text`.
std::size_t trailingSpace(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = end - 1;
    // Step back over continuation bytes to the lead byte (at most 3).
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t i = start;
    auto cp = decodeUtf8(text, i);
    // The decoded character must end exactly at `end`, so a malformed tail or a stray continuation
    // byte stops trimming. For "ab" followed by U+3000 (E3 80 80), start steps back to 2, the
    // space is removed, then "b" stops the loop and the result is 3.
    if (!cp || i != end || !isSpaceOrNewline(*cp)) break;
    end = start;
  }
  return text.size() - end;
}

// Only A-Z change, so the bytes of multibyte sequences (all 0x80 or above) pass through untouched.
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string_view trimView(std::string_view text) {
  // The leading walk stops at the first malformed byte or non-space character; the trailing side
  // is then trimmed by trailingSpace.
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t next = i;
    auto cp = decodeUtf8(text, next);
    if (!cp || !isSpaceOrNewline(*cp)) break;
    i = next;
  }
  text.remove_prefix(i);
  text.remove_suffix(trailingSpace(text));
  return text;
}

std::string trim(std::string_view text) { return std::string(trimView(text)); }

std::vector<std::string> split(std::string_view text, std::string_view separator) {
  if (separator.empty()) return {std::string(text)};
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(separator, start)) != std::string_view::npos; start = at + separator.size())
    pieces.emplace_back(text.substr(start, at - start));
  // The last piece is always added, so a trailing separator yields a trailing empty piece: "a,"
  // gives {"a", ""}.
  pieces.emplace_back(text.substr(start));
  return pieces;
}

// The separator goes only between pieces, so an empty vector gives "" and one piece gives that
// piece.
std::string join(const std::vector<std::string>& pieces, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += separator;
    out += pieces[i];
  }
  return out;
}

// Bytes are compared as unsigned after folding. When one text is a prefix of the other the shorter
// sorts first, so "ab" is less than "ABC". The ordering is weak because "A" and "a" are equivalent
// without being equal.
std::weak_ordering compareIgnoringCase(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(lowerAscii(a[i]));
    const auto y = static_cast<unsigned char>(lowerAscii(b[i]));
    if (x != y) return x < y ? std::weak_ordering::less : std::weak_ordering::greater;
  }
  return a.size() <=> b.size();
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // The size check settles texts of unequal length without walking their bytes.
  return a.size() == b.size() && compareIgnoringCase(a, b) == 0;
}

std::string toLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

std::string toUpperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = upperAscii(c);
  return out;
}

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(text);
  std::string out;
  std::size_t start = 0;
  // The search resumes in the source after each match, so a `to` that contains `from` is not
  // replaced again: replaceAll("aa", "a", "aa") gives "aaaa".
  for (std::size_t at; (at = text.find(from, start)) != std::string_view::npos; start = at + from.size()) {
    out.append(text.substr(start, at - start));
    out.append(to);
  }
  out.append(text.substr(start));
  return out;
}

// Checked byte by byte, with plain ASCII taken eight bytes at a time: the
// JSON reader validates whole documents with it.

namespace {

// The first byte at or after `p` above 0x7F, or `end`: plain ASCII is
// passed over 32 or 16 bytes at a time (8 without SSE2), so that a large
// document of mostly ASCII text costs a fraction of a byte-wise walk.
const unsigned char* skipAscii(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
  // movemask collects the top bit of each of the 16 bytes. OR-ing the two blocks tests all 32
  // bytes at once, and when a has no high byte, `either` equals b's mask.
  for (; end - p >= 32; p += 32) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    if (const int either = _mm_movemask_epi8(_mm_or_si128(a, b))) {
      const int first = _mm_movemask_epi8(a);
      return first ? p + __builtin_ctz(static_cast<unsigned>(first))
                   : p + 16 + __builtin_ctz(static_cast<unsigned>(either));
    }
  }
  // One more 16-byte block, when at least that many remain, before the 8-byte loop.
  if (end - p >= 16) {
    const int mask = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    if (mask) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  // memcpy reads the word without an unaligned access. On a little-endian machine the lowest set
  // bit belongs to the earliest byte: if byte 2 is 0xC3, high is 0x80 << 16, ctz gives 23, and 23
  // >> 3 gives 2.
  for (; end - p >= 8; p += 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    if (const std::uint64_t high = word & 0x8080808080808080ull) {
      static_assert(std::endian::native == std::endian::little);
      return p + (__builtin_ctzll(high) >> 3);
    }
  }
  while (p < end && *p < 0x80) ++p;
  return p;
}

}  // namespace

// Empty text returns true at once, because skipAscii returns `end`.
bool isValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  for (;;) {
    p = skipAscii(p, end);
    if (p == end) return true;
    // Text in another script comes as a run of multibyte characters: checked
    // one after another before looking for ASCII again.
    do {
      // The lead byte and the second byte's allowed range reject overlong forms, surrogates and
      // values above U+10FFFF without decoding the code point.
      const std::ptrdiff_t length = utf8detail::multibyteSequenceLength(p, end);
      if (length == 0) return false;
      p += length;
    } while (p < end && *p >= 0x80);
  }
}

namespace {

// The length of the control character `text` starts with: 1 for C0 and DEL,
// 2 for the UTF-8 form of U+0080-U+009F; 0 for anything else.
std::size_t controlLength(std::string_view text) {
  // The caller always passes a non-empty text, so reading text[0] is in range. C1 characters are
  // encoded as C2 80 to C2 9F.
  const auto first = static_cast<unsigned char>(text[0]);
  if (first < 0x20 || first == 0x7f) return 1;
  if (first == 0xc2 && text.size() > 1) {
    const auto second = static_cast<unsigned char>(text[1]);
    if (second >= 0x80 && second <= 0x9f) return 2;
  }
  return 0;
}

}  // namespace

std::string escapeControlCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = controlLength(text.substr(i));
    const char c = text[i];
    // The backslash is doubled before anything else, so a literal "\n" in the input cannot be read
    // back as an escaped line break.
    if (c == '\\') {
      out += "\\\\";
    } else if (length == 0) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (length == 1) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(c)));
      out += escaped;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(text[i + 1])));
      out += escaped;
    }
    // Ordinary bytes have length 0 and advance one at a time, so each byte of a multibyte
    // character is copied on its own.
    i += std::max<std::size_t>(length, 1);
  }
  return out;
}

namespace {

// A format character (Cf: direction marks and isolates, zero-width spaces
// and joiners, the soft hyphen, tags) or a line or paragraph separator: no
// glyph of its own, but it moves, hides or breaks the text around it.
bool isUnseen(char32_t codePoint) {
  // utf8proc's general category decides; U+0085 and the other C1 characters are Cc, not Cf, and
  // are left to the control-character pass.
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(codePoint))) {
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP: return true;
    default: return false;
  }
}

// Calls `unseen(codePoint)` for each unseen character of `text` and
// `seen(bytes)` for the rest (a byte that is no UTF-8 among it), in order.
template <class Unseen, class Seen>
void splitUnseen(std::string_view text, Unseen unseen, Seen seen) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    // A malformed byte fails to decode, consumes one byte, and reaches `seen` alone.
    const auto codePoint = decodeUtf8(text, i);
    if (codePoint && isUnseen(*codePoint)) {
      unseen(*codePoint);
    } else {
      seen(text.substr(start, i - start));
    }
  }
}

}  // namespace

std::string escapeForTerminal(std::string_view text) {
  const std::string escaped = escapeControlCharacters(text);
  std::string out;
  out.reserve(escaped.size());
  splitUnseen(
      escaped,
      [&](char32_t codePoint) {
        char written[16];
        std::snprintf(written, sizeof written, "\\u%04x", static_cast<unsigned>(codePoint));
        out += written;
      },
      [&](std::string_view bytes) { out += bytes; });
  return out;
}

// Each control character, one byte or two, becomes a single `replacement` byte.
std::string replaceControlCharacters(std::string_view text, char replacement) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = controlLength(text.substr(i));
    if (length == 0) {
      out += text[i++];
    } else {
      out += replacement;
      i += length;
    }
  }
  return out;
}

std::string replaceUnseenCharacters(std::string_view text, char replacement) {
  // Same order as escapeForTerminal: control characters first, then the unseen ones in what
  // remains.
  const std::string replaced = replaceControlCharacters(text, replacement);
  std::string out;
  out.reserve(replaced.size());
  splitUnseen(
      replaced, [&](char32_t) { out += replacement; }, [&](std::string_view bytes) { out += bytes; });
  return out;
}

std::string toValidUtf8(std::string_view text) {
  // Valid text is copied whole. Otherwise each malformed byte becomes the three bytes EF BF BD, so
  // "a\xFFb" becomes "a" EF BF BD "b"; the extra 8 reserved bytes are only a first guess at the
  // growth.
  if (isValidUtf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    if (decodeUtf8(text, i)) {
      out.append(text.substr(start, i - start));
    } else {
      appendUtf8(out, kReplacement);
    }
  }
  return out;
}

namespace {

// `text` mapped by utf8proc with `options`; unchanged when it is not valid UTF-8.
std::string mapped(std::string_view text, int options) {
  // Only valid UTF-8 reaches utf8proc_map. On a negative (error) result the input comes back as it
  // was; otherwise the buffer utf8proc allocated is copied and then released with free.
  if (!isValidUtf8(text)) return std::string(text);
  utf8proc_uint8_t* out = nullptr;
  const utf8proc_ssize_t length =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()), static_cast<utf8proc_ssize_t>(text.size()),
                   &out, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | options));
  if (length < 0) return std::string(text);
  std::string result(reinterpret_cast<const char*>(out), static_cast<std::size_t>(length));
  std::free(out);
  return result;
}

// Every byte must be below 0x80.
bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::string toPrecomposed(std::string_view text) {
  // Plain ASCII has nothing to compose.
  if (isAscii(text)) return std::string(text);
  return mapped(text, UTF8PROC_COMPOSE);
}

std::string toCompatibilityForm(std::string_view text) {
  // ASCII text has no compatibility mappings, so it is returned as is.
  if (isAscii(text)) return std::string(text);
  return mapped(text, UTF8PROC_COMPOSE | UTF8PROC_COMPAT);
}

std::string foldedForComparison(std::string_view text) {
  // For ASCII, full case folding is just lowering A-Z, so utf8proc is skipped.
  if (isAscii(text)) return toLowerAscii(text);
  return mapped(text, UTF8PROC_COMPOSE | UTF8PROC_CASEFOLD);
}

// After NFKC, full-width digits are ASCII. "２３６–２１４" becomes "236–214", the en dash (Pd) is
// dropped, and the result is "236214". Text that is empty or holds only separators gives "", not
// nullopt.
std::optional<std::string> lettersAndDigitsOfTypedCode(std::string_view text) {
  const std::string compatible = toCompatibilityForm(text);
  std::string kept;
  for (std::size_t i = 0; i < compatible.size();) {
    const auto c = decodeUtf8(compatible, i);
    if (!c) return std::nullopt;
    if (*c < 0x80 && (isAsciiDigit(static_cast<char>(*c)) || (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z'))) {
      kept += static_cast<char>(*c);
      continue;
    }
    const auto category = utf8proc_category(static_cast<utf8proc_int32_t>(*c));
    // Tab, space separators (Zs) and dash punctuation (Pd) are dropped; any other character, or a
    // malformed byte, rejects the whole text.
    if (*c != '\t' && category != UTF8PROC_CATEGORY_ZS && category != UTF8PROC_CATEGORY_PD) return std::nullopt;
  }
  return kept;
}

bool isInvisibleCharacter(char32_t codePoint) {
  const auto c = static_cast<utf8proc_int32_t>(codePoint);
  // ASCII never counts, and neither do surrogates or values above U+10FFFF, which
  // utf8proc_codepoint_valid rejects.
  if (codePoint < 0x80 || !utf8proc_codepoint_valid(c)) return false;
  // Variation selectors are excluded before the ignorable property is consulted, since they are
  // among the characters Unicode says to ignore.
  if ((codePoint >= 0xfe00 && codePoint <= 0xfe0f) || (codePoint >= 0xe0100 && codePoint <= 0xe01ef)) return false;
  const auto category = utf8proc_category(c);
  return category == UTF8PROC_CATEGORY_CF || category == UTF8PROC_CATEGORY_ZL || category == UTF8PROC_CATEGORY_ZP ||
         utf8proc_get_property(c)->ignorable;
}

// After toValidUtf8 every character decodes; the output is "[U+200B]" style with upper-case hex,
// and the 16-byte buffer holds even "[U+E01EF]".
std::string withInvisibleCharactersShown(std::string_view text) {
  const std::string valid = toValidUtf8(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    const std::size_t start = i;
    const auto c = decodeUtf8(valid, i);
    if (c && isInvisibleCharacter(*c)) {
      char escaped[16];
      std::snprintf(escaped, sizeof escaped, "[U+%04X]", static_cast<unsigned>(*c));
      out += escaped;
    } else {
      out.append(valid, start, i - start);
    }
  }
  return out;
}

std::string_view utf8Prefix(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  std::size_t end = maxBytes;
  // Step back over continuation bytes to the start of the cut sequence.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}



std::optional<std::u16string> utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto cp = decodeUtf8(text, i);
    if (!cp) return std::nullopt;
    // Code points above the basic plane become a surrogate pair: U+1F600 gives v = 0xF600, then
    // D800 + 0x3D = D83D and DC00 + 0x200 = DE00.
    if (*cp >= 0x10000) {
      const char32_t v = *cp - 0x10000;
      out += static_cast<char16_t>(0xD800 + (v >> 10));
      out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    } else {
      out += static_cast<char16_t>(*cp);
    }
  }
  return out;
}

std::u16string utf8ToUtf16Lossy(std::string_view text, std::vector<std::size_t>* unitOffsets) {
  std::u16string out;
  out.reserve(text.size());
  if (unitOffsets) {
    unitOffsets->clear();
    unitOffsets->reserve(text.size() + 1);
  }
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t cp = decodeUtf8(text, i).value_or(kReplacement);
    if (cp >= 0x10000) {
      const char32_t v = cp - 0x10000;
      out += static_cast<char16_t>(0xD800 + (v >> 10));
      out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
      // Both units of a pair record the same byte offset. The final text.size() makes the vector
      // one longer than the output: "aé" gives {0, 1, 3}.
      if (unitOffsets) unitOffsets->insert(unitOffsets->end(), 2, start);
    } else {
      out += static_cast<char16_t>(cp);
      if (unitOffsets) unitOffsets->push_back(start);
    }
  }
  if (unitOffsets) unitOffsets->push_back(text.size());
  return out;
}

std::string utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    // A high surrogate followed by a low one combines: D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = 0x1F600. A lone surrogate of either kind becomes U+FFFD.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;
    }
    appendUtf8(out, c);
  }
  return out;
}

std::size_t utf16Length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto cp = decodeUtf8(text, i);
    // A malformed byte counts one unit, matching the single U+FFFD that utf8ToUtf16Lossy writes
    // for it.
    units += cp && *cp >= 0x10000 ? 2 : 1;
  }
  return units;
}

std::string_view utf16Prefix(std::string_view text, std::size_t maxUnits) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t next = i;
    auto cp = decodeUtf8(text, next);
    units += cp && *cp >= 0x10000 ? 2 : 1;
    // The count is checked before stepping past the character, so a pair that would exceed
    // `maxUnits` is left out whole; maxUnits 0 gives "".
    if (units > maxUnits) return text.substr(0, i);
    i = next;
  }
  return text;
}

namespace {

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::size_t utf8OffsetOfUtf16(std::string_view text, std::size_t units) {
  std::size_t i = 0, counted = 0;
  // Steps by a lead byte plus the continuation bytes after it, without decoding. A position inside
  // a pair lands after it: in "a😀b", 2 units gives counted 3 and byte offset 5.
  while (i < text.size() && counted < units) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t next = i + 1;
    while (next < text.size() && isContinuation(text[next])) ++next;
    counted += lead >= 0xF0 ? 2 : 1;  // beyond the basic plane: a surrogate pair
    i = next;
  }
  return i;
}

std::pair<std::size_t, std::size_t> lastCharacter(std::string_view text) {
  std::size_t start = text.size();
  // Steps back to the last byte that is not a continuation byte. Empty text gives {0, 0}; "a😀"
  // gives {4, 2}.
  while (start > 0) {
    --start;
    if (!isContinuation(text[start])) break;
  }
  return {text.size() - start, utf16Length(text.substr(start))};
}

namespace {

// from_chars takes no leading '+'; accept one before a digit or '.'.
std::string_view withoutPlus(std::string_view text) {
  // The '+' is removed only before something other than a sign, so "+-1", "++1" and a lone "+"
  // keep it and then fail to parse.
  if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  return text;
}

}  // namespace

std::optional<std::int64_t> parseInt64(std::string_view text) {
  text = withoutPlus(text);
  std::int64_t v = 0;
  // from_chars reports overflow as result_out_of_range, and stopping short of the end leaves `end`
  // before the last byte; either fails the parse.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<double> parseDouble(std::string_view text) {
  text = withoutPlus(text);
  double v = 0;
  // from_chars accepts "inf" and "nan", so isfinite is what rejects them. It reads with '.' as the
  // decimal point whatever the locale.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v))
    return std::nullopt;
  return v;
}

}  // namespace platform
