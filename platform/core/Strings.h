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

// nullopt when the text is not valid UTF-8.
std::optional<std::u16string> utf8ToUtf16(std::string_view text);
// Unpaired surrogates become U+FFFD.
std::string utf16ToUtf8(std::u16string_view text);
// Length in UTF-16 units; each malformed byte counts as one U+FFFD.
std::size_t utf16Length(std::string_view text);
// Appends the UTF-8 form of a code point; surrogates and values above
// U+10FFFF append U+FFFD.
void appendUtf8(std::string& out, char32_t codePoint);

// The whole text must be the number: no surrounding space, no trailing
// characters. Integers take an optional sign and fail on overflow; doubles
// accept decimal and exponent forms and fail on overflow, "inf" and "nan".
std::optional<std::int64_t> parseInt64(std::string_view text);
std::optional<double> parseDouble(std::string_view text);

}  // namespace platform
