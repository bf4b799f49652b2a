#pragma once
// Text helpers for UTF-8 std::string data: trimming, splitting, case-blind
// comparison, UTF-8 checks, UTF-16 conversion and strict number parsing.
//
// Easy to get wrong: lengths and offsets that the system hands to peers and
// screens are counted in UTF-16 units (the platform's string length), not in
// bytes; use utf16Length() for those. Case folding here is ASCII only.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// Removes leading and trailing white space and line breaks (ASCII ones and
// the Unicode space separators, U+0085, U+2028 and U+2029).
std::string_view trimView(std::string_view text);
std::string trim(std::string_view text);

// Pieces between occurrences of `separator`, empty pieces kept: "a,,b" gives
// {"a", "", "b"} and "" gives {""}. An empty separator gives {text}.
std::vector<std::string> split(std::string_view text, std::string_view separator);
std::string join(const std::vector<std::string>& pieces, std::string_view separator);

inline constexpr bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

inline bool startsWith(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }
inline bool endsWith(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

// Byte-wise comparison with ASCII letters folded to lower case.
std::weak_ordering compareIgnoringCase(std::string_view a, std::string_view b);
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// Only A-Z and a-z change; every other byte is kept.
std::string toLowerAscii(std::string_view text);
std::string toUpperAscii(std::string_view text);

// Every occurrence of `from` (left to right, not overlapping) replaced by
// `to`. An empty `from` leaves the text unchanged.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to);

// Well-formed UTF-8: no stray or missing continuation bytes, no overlong
// forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text);
// The length (1 to 4) of the well-formed UTF-8 sequence `text` starts with,
// 1 for an ASCII byte; 0 when it starts with none (or is empty).
inline std::size_t utf8SequenceLength(std::string_view text);

// The text with each malformed byte replaced by U+FFFD (as utf16Length
// counts them); valid text comes back unchanged.
std::string toValidUtf8(std::string_view text);
// Control characters (C0, DEL and the C1 range U+0080-U+009F, which some
// terminals obey as escapes) written as visible escapes: "\n", "\t", "\r",
// "\\" for a backslash, "\x1b" and "\u009b" for the others. For text from
// outside that goes to a terminal, where a raw line break or escape
// sequence would forge output or drive the terminal.
std::string escapeControlCharacters(std::string_view text);
// escapeControlCharacters, and the characters that are not seen but change
// how the text around them reads, written as "\u202e": the format
// characters (Unicode's category Cf: the marks that turn the direction of
// the text after them, zero-width spaces and joiners, the soft hyphen) and
// the line and paragraph separators. A name shown with them raw can read as
// another ("photo<U+202E>txt.exe" looks like "photoexe.txt").
std::string escapeForTerminal(std::string_view text);
// The same control characters each replaced by `replacement`.
std::string replaceControlCharacters(std::string_view text, char replacement);
// Every character escapeForTerminal escapes (the control characters and the
// unseen ones) replaced by `replacement`: for a name from outside that
// becomes a file name, which a file manager shows raw.
std::string replaceUnseenCharacters(std::string_view text, char replacement);
// The longest prefix of at most `maxBytes` bytes that does not end inside
// a UTF-8 sequence.
std::string_view utf8Prefix(std::string_view text, std::size_t maxBytes);

// nullopt when the text is not valid UTF-8.
std::optional<std::u16string> utf8ToUtf16(std::string_view text);
// Any text to UTF-16, each malformed byte as one U+FFFD (as utf16Length
// counts). `unitOffsets`, when given, receives for each UTF-16 unit the byte
// offset of the character it belongs to, and then text.size(): the way back
// from UTF-16 offsets to byte offsets.
std::u16string utf8ToUtf16Lossy(std::string_view text, std::vector<std::size_t>* unitOffsets = nullptr);
// Unpaired surrogates become U+FFFD.
std::string utf16ToUtf8(std::u16string_view text);
// The text in precomposed form (Unicode canonical composition, NFC): an
// "e" followed by a combining acute accent, as some file systems hand out
// names, becomes the one character "é", so that it compares equal to the
// name typed or sent in that form. Text that is not valid UTF-8 comes back
// unchanged: a name read from the file system must still find its file.
std::string toPrecomposed(std::string_view text);
// The text in compatibility form (NFKC): full-width digits and letters
// become the ASCII ones, a no-break space a space, a ligature its letters.
// Text that is not valid UTF-8 comes back unchanged.
std::string toCompatibilityForm(std::string_view text);
// The text as names are compared where neither form nor case tells them
// apart (as many file systems compare): canonical composition with full
// case folding, so "É", "é" and "e" with a combining acute are one, and
// "STRASSE" and "straße" are one. Invalid UTF-8 comes back unchanged.
std::string foldedForComparison(std::string_view text);
// Text typed as a code read out ("236 214", "236-214", "２３６–２１４"): its ASCII
// letters and digits, after compatibility normalisation, when besides them
// it holds only spaces and dashes (Unicode's space separators, dash
// punctuation and tabs); nothing when it holds anything else.
std::optional<std::string> lettersAndDigitsOfTypedCode(std::string_view text);
// Whether a code point shows as nothing, or reorders or joins the text around
// it: format characters (zero-width spaces and joiners, direction marks
// and overrides), line and paragraph separators, and the other characters
// Unicode says to ignore when they cannot be shown (variation selectors,
// which only choose the look of the character before them, excepted).
bool isInvisibleCharacter(char32_t codePoint);
// The text with each invisible character (isInvisibleCharacter) written as
// "[U+200B]", so that "notes\u200b.txt" cannot pass for "notes.txt" nor a
// direction override turn the text around it. Invalid UTF-8 is replaced first.
std::string withInvisibleCharactersShown(std::string_view text);
// Length in UTF-16 units; each malformed byte counts as one U+FFFD.
std::size_t utf16Length(std::string_view text);
// The longest prefix of at most `maxUnits` UTF-16 units (counted as
// utf16Length counts them) that ends on a character boundary, so that a
// character outside the basic plane is kept or dropped whole.
std::string_view utf16Prefix(std::string_view text, std::size_t maxUnits);
// The byte offset in UTF-8 `text` of the position `units` UTF-16 units in;
// the end of the text when it is shorter.
std::size_t utf8OffsetOfUtf16(std::string_view text, std::size_t units);
// The last code point of `text`: its length in bytes and in UTF-16 units.
std::pair<std::size_t, std::size_t> lastCharacter(std::string_view text);
// Appends the UTF-8 form of a code point; surrogates and values above
// U+10FFFF append U+FFFD.
void appendUtf8(std::string& out, char32_t codePoint);

// The whole text must be the number: no surrounding space, no trailing
// characters. Integers take an optional sign and fail on overflow; doubles
// accept decimal and exponent forms and fail on overflow, "inf" and "nan".
std::optional<std::int64_t> parseInt64(std::string_view text);
std::optional<double> parseDouble(std::string_view text);

namespace utf8detail {

// The length of the well-formed sequence at `p` (a byte above 0x7F), or 0.
inline std::ptrdiff_t multibyteSequenceLength(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = *p;
  std::ptrdiff_t length;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (end - p < length || p[1] < low || p[1] > high) return 0;
  for (std::ptrdiff_t k = 2; k < length; ++k)
    if ((p[k] & 0xC0) != 0x80) return 0;
  return length;
}

}  // namespace utf8detail

// Inline: writers call it for every multibyte character of their text.
inline std::size_t utf8SequenceLength(std::string_view text) {
  if (text.empty()) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  if (*p < 0x80) return 1;
  return static_cast<std::size_t>(utf8detail::multibyteSequenceLength(p, p + text.size()));
}

}  // namespace platform
