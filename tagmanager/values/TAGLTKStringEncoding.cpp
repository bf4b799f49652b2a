/*
 * Maps bytes to text and back through an alphabet whose size is a power of two, so each character
 * carries shift_ bits, most significant first. withAlphabet builds the value-to-character table
 * charMap_ and the 128-entry reverseCharMap_, whose negative entries mark invalid, padding and
 * ignored characters. The set-up methods rewrite entries of that reverse table, so they only
 * affect decodes made after them. encode and decode both stream bits through a small unsigned
 * buffer and keep only the pending low bits after each step. The factories build the base32,
 * base64, hex, binary and Crockford encoders from fixed alphabets.
 */
#include "tagmanager/values/TAGLTKStringEncoding.h"

#include <bit>
#include <numeric>

#include "platform/core/Error.h"
#include "platform/core/Format.h"
#include "platform/core/Strings.h"

namespace fv {

namespace {

// Every table lookup below is guarded by this test, since reverseCharMap_ and seen have only 128
// entries.
bool isAscii(char c) { return static_cast<unsigned char>(c) < 128; }

std::size_t indexOf(char c) { return static_cast<unsigned char>(c); }

}  // namespace

std::optional<TAGLTKStringEncoding> TAGLTKStringEncoding::stringEncodingWithString(std::string_view alphabet) {
  const std::size_t length = alphabet.size();
  // A power-of-two length lets each character stand for a whole number of bits; has_single_bit
  // rejects sizes such as 3, and more than 128 distinct ASCII characters cannot exist.
  if (length < 2 || length > 128 || !std::has_single_bit(length)) return std::nullopt;
  std::array<bool, 128> seen{};
  for (char c : alphabet) {
    // Checking ASCII first keeps indexOf inside the 128-entry table; a repeated character would
    // give one character two values.
    if (!isAscii(c) || seen[indexOf(c)]) return std::nullopt;
    seen[indexOf(c)] = true;
  }
  return withAlphabet(alphabet);
}

TAGLTKStringEncoding TAGLTKStringEncoding::withAlphabet(std::string_view alphabet) {
  TAGLTKStringEncoding encoding;
  encoding.charMap_.assign(alphabet.begin(), alphabet.end());
  // Entries start as kInvalid; only the alphabet's characters get their index as value.
  encoding.reverseCharMap_.fill(kInvalid);
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    encoding.reverseCharMap_[indexOf(alphabet[i])] = static_cast<std::int32_t>(i);
  // For a power-of-two size the trailing zero count is its base-2 logarithm: 64 gives shift_ 6 and
  // mask_ 63.
  encoding.shift_ = std::countr_zero(alphabet.size());
  encoding.mask_ = (1 << encoding.shift_) - 1;
  // Characters per padded group, the fewest that end on a byte boundary: shift 5 gives lcm(8, 5) =
  // 40 bits, so 8 characters; shift 6 gives 24 bits, so 4; shift 4 gives 2.
  encoding.padLen_ = std::lcm(8, encoding.shift_) / encoding.shift_;
  return encoding;
}

// --- Factories (the alphabets are valid, so creation cannot fail).

namespace {

// Dereferences without a check; only the fixed alphabets below are passed in.
TAGLTKStringEncoding make(std::string_view alphabet) { return *TAGLTKStringEncoding::stringEncodingWithString(alphabet); }

// Only the base32 and base64 forms get '=' and padding on; the hex, binary and Crockford encoders
// have no padding character.
TAGLTKStringEncoding padded(TAGLTKStringEncoding encoding) {
  encoding.setPaddingChar('=');
  encoding.setDoPad(true);
  return encoding;
}

}  // namespace

TAGLTKStringEncoding TAGLTKStringEncoding::binaryStringEncoding() { return make("01"); }

TAGLTKStringEncoding TAGLTKStringEncoding::hexStringEncoding() {
  auto encoding = make("0123456789ABCDEF");
  // Each lower-case letter follows its capital, so it decodes to the capital's value, e.g. 'a' to
  // 10.
  encoding.addDecodeSynonyms("AaBbCcDdEeFf");
  return encoding;
}

TAGLTKStringEncoding TAGLTKStringEncoding::rfc4648Base32StringEncoding() {
  return padded(make("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"));
}

TAGLTKStringEncoding TAGLTKStringEncoding::rfc4648Base32HexStringEncoding() {
  return padded(make("0123456789ABCDEFGHIJKLMNOPQRSTUV"));
}

TAGLTKStringEncoding TAGLTKStringEncoding::crockfordBase32StringEncoding() {
  auto encoding = make("0123456789ABCDEFGHJKMNPQRSTVWXYZ");
  // o and O follow 0 and take 0; i, I, l and L follow 1 and take 1; each lower-case letter follows
  // its capital. U appears nowhere and stays invalid.
  encoding.addDecodeSynonyms("0oO1iIlLAaBbCcDdEeFfGgHhJjKkMmNnPpQqRrSsTtVvWwXxYyZz");
  return encoding;
}

TAGLTKStringEncoding TAGLTKStringEncoding::rfc4648Base64StringEncoding() {
  return padded(make("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"));
}

TAGLTKStringEncoding TAGLTKStringEncoding::rfc4648Base64WebsafeStringEncoding() {
  return padded(make("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"));
}

// --- Set-up.

void TAGLTKStringEncoding::addDecodeSynonyms(std::string_view characters) {
  std::int32_t last = kInvalid;
  for (char c : characters) {
    if (!isAscii(c)) continue;
    std::int32_t& entry = reverseCharMap_[indexOf(c)];
    // Padding and ignored entries neither take a value nor update last.
    if (entry >= 0)
      last = entry;
    else if (entry == kInvalid)
      entry = last;
  }
}

void TAGLTKStringEncoding::ignoreCharacters(std::string_view characters) {
  for (char c : characters) {
    if (!isAscii(c)) continue;
    std::int32_t& entry = reverseCharMap_[indexOf(c)];
    // Any entry that is not kInvalid raises, so a mapped, padding or already ignored character
    // cannot be ignored.
    if (entry != kInvalid)
      throw platform::Exception(platform::exception_names::kInternalInconsistency, "Character already mapped");
    entry = kIgnored;
  }
}

void TAGLTKStringEncoding::setPaddingChar(char c) {
  if (!isAscii(c)) return;
  paddingChar_ = c;
  reverseCharMap_[indexOf(c)] = kPadding;
}

// --- Encoding.

std::string TAGLTKStringEncoding::encode(platform::ByteView bytes) const {
  if (bytes.empty()) return {};
  const std::size_t bits = bytes.size() * 8;
  // Characters needed without padding, rounded up: one byte in base64 is 8 bits, so ceil(8 / 6) =
  // 2; padding rounds that up to padLen_ 4, giving "Zg==" for "f".
  std::size_t length = (bits + static_cast<std::size_t>(shift_) - 1) / static_cast<std::size_t>(shift_);
  // Padding needs both the flag and a padding character; with the flag alone nothing is appended.
  const bool pad = doPad_ && paddingChar_;
  if (pad) length = (length + static_cast<std::size_t>(padLen_) - 1) / static_cast<std::size_t>(padLen_) * padLen_;

  std::string out;
  out.reserve(length);
  unsigned buffer = 0;
  int pending = 0;
  for (std::uint8_t byte : bytes) {
    // Each byte goes below the pending bits; a character is taken from the top whenever shift_
    // bits are ready, and the mask keeps only the unused low bits, so buffer never holds more than
    // shift_ + 7 bits.
    buffer = (buffer << 8) | byte;
    pending += 8;
    while (pending >= shift_) {
      pending -= shift_;
      out += static_cast<char>(charMap_[(buffer >> pending) & static_cast<unsigned>(mask_)]);
    }
    buffer &= (1u << pending) - 1;
  }
  // The last group is filled with zero bits on the right.
  if (pending > 0) out += static_cast<char>(charMap_[(buffer << (shift_ - pending)) & static_cast<unsigned>(mask_)]);
  // Fills the gap between the characters written and the rounded length.
  if (pad) out.append(length - out.size(), *paddingChar_);
  return out;
}

std::string TAGLTKStringEncoding::encodeString(std::string_view text) const { return encode(text); }

std::optional<platform::Bytes> TAGLTKStringEncoding::decode(std::string_view text) const {
  platform::Bytes out;
  // Capacity estimate only: shift_ bits per character, 8 per byte.
  out.reserve(text.size() * static_cast<std::size_t>(shift_) / 8);
  unsigned buffer = 0;
  int pending = 0;
  bool padding = false;
  for (char c : text) {
    if (!isAscii(c)) return std::nullopt;
    const std::int32_t value = reverseCharMap_[indexOf(c)];
    // Ignored characters are skipped anywhere, even after padding; padding only sets a flag, so
    // any count is accepted, but a value after it refuses the text.
    if (value == kIgnored) continue;
    if (value == kInvalid) return std::nullopt;
    if (value == kPadding) {
      padding = true;
      continue;
    }
    if (padding) return std::nullopt;
    buffer = (buffer << shift_) | static_cast<unsigned>(value);
    pending += shift_;
    // At most one byte per character: shift_ is at most 7 and fewer than 8 bits are pending before
    // it.
    if (pending >= 8) {
      pending -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> pending));
    }
    buffer &= (1u << pending) - 1;
  }
  // Leftover bits short of a byte are accepted only when zero: hex "0F0" leaves 0000 and gives
  // 0x0F, while "0FA" leaves 1010 and is refused.
  if (buffer != 0) return std::nullopt;  // leftover bits that are not zero
  return out;
}

std::optional<std::string> TAGLTKStringEncoding::stringByDecoding(std::string_view text) const {
  auto bytes = decode(text);
  if (!bytes) return std::nullopt;
  std::string decoded(platform::textView(*bytes));
  // Decoded bytes that are not UTF-8, such as a lone 0xFF, refuse the text.
  if (!platform::isValidUtf8(decoded)) return std::nullopt;
  return decoded;
}

std::string TAGLTKStringEncoding::description() const {
  // 1 << shift_ is the base (shift 6 gives 64); the alphabet is printed as the Value of charMap_'s
  // bytes.
  return platform::format("<Base%d StringEncoder: %@>", 1 << shift_, platform::Value(charMap_));
}

}  // namespace fv
