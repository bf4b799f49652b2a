#pragma once
// TAGLTKStringEncoding turns bytes into text and back with an alphabet of 2,
// 4, 8, 16, 32, 64 or 128 ASCII characters, one character per 1 to 7 bits
// (most significant bit first). The factories give base 2, hexadecimal,
// base32, base32hex and base64 (with its URL-safe alphabet) as in RFC 4648,
// and Crockford's base32.
//
// Easy to get wrong: decoding is lenient about padding (never required, any
// count accepted, nothing may follow it) and strict about everything else:
// a character outside the alphabet, its synonyms and the ignored ones, or
// leftover bits that are not zero, make the text no encoding at all. An
// encoder is a small value; changing one (padding, synonyms) never changes
// another.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Data.h"

namespace fv {

class TAGLTKStringEncoding {
 public:
  // Nothing when the alphabet is not ASCII, its length is not a power of
  // two from 2 to 128, or a character occurs twice.
  static std::optional<TAGLTKStringEncoding> stringEncodingWithString(std::string_view alphabet);

  // Ready-made encoders; each call makes a new one.
  static TAGLTKStringEncoding binaryStringEncoding();
  static TAGLTKStringEncoding hexStringEncoding();  // upper case; decodes either case
  static TAGLTKStringEncoding rfc4648Base32StringEncoding();
  static TAGLTKStringEncoding rfc4648Base32HexStringEncoding();
  static TAGLTKStringEncoding crockfordBase32StringEncoding();
  static TAGLTKStringEncoding rfc4648Base64StringEncoding();
  static TAGLTKStringEncoding rfc4648Base64WebsafeStringEncoding();

  // Padded to a multiple of padLength() characters when padding is on and
  // a padding character is set.
  std::string encode(platform::ByteView bytes) const;
  // The text's UTF-8 bytes, encoded.
  std::string encodeString(std::string_view text) const;
  // Nothing for text that is not ASCII, holds an invalid character or a
  // value after padding, or ends in bits that are not all zero.
  std::optional<platform::Bytes> decode(std::string_view text) const;
  // The decoded bytes as text; nothing when they are not UTF-8.
  std::optional<std::string> stringByDecoding(std::string_view text) const;

  // Each character without a value takes the value of the last character
  // before it that has one ("AaBb": a decodes as A, b as B); a character
  // before any valued one stays invalid. Non-ASCII characters are skipped.
  void addDecodeSynonyms(std::string_view characters);
  // Decoding skips these. A character that already has a value or marker
  // raises NSInternalInconsistencyException "Character already mapped"
  // (the characters before it are ignored by then). Non-ASCII characters
  // are skipped.
  void ignoreCharacters(std::string_view characters);
  // Marks `c` as padding for decoding and uses it when padding; a non-ASCII
  // character changes nothing.
  void setPaddingChar(char c);
  void setDoPad(bool doPad) { doPad_ = doPad; }
  bool doPad() const { return doPad_; }

  int shift() const { return shift_; }
  int mask() const { return mask_; }
  int padLength() const { return padLen_; }
  // "<Base64 StringEncoder: <41424344 ...>>": the base and the alphabet's bytes.
  std::string description() const;

 private:
  static constexpr std::int32_t kInvalid = -1;
  static constexpr std::int32_t kPadding = -2;
  static constexpr std::int32_t kIgnored = -3;

  TAGLTKStringEncoding() = default;
  static TAGLTKStringEncoding withAlphabet(std::string_view alphabet);

  platform::Bytes charMap_;  // value to character; 2^shift_ bytes
  std::array<std::int32_t, 128> reverseCharMap_{};  // character to value or marker
  int shift_ = 0;
  int mask_ = 0;
  bool doPad_ = false;
  std::optional<char> paddingChar_;
  int padLen_ = 0;
};

}  // namespace fv
