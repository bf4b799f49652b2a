#include "http/TXJsonParser.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "http/Decimal.h"
#include "platform/core/Strings.h"

namespace fv {

using platform::Value;

namespace {

struct ByteClasses {
  bool space[256] = {};
  bool stopsString[256] = {};  // ends a plain run inside a string
  ByteClasses() {
    for (unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'}) space[c] = true;
    for (int c = 0; c < 0x20; ++c) stopsString[c] = true;
    stopsString[static_cast<unsigned char>('"')] = true;
    stopsString[static_cast<unsigned char>('\\')] = true;
  }
};
const ByteClasses kBytes;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "'0x1f'": how a failing byte is quoted in error texts.
std::string quotedByte(unsigned byte) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "'0x%x'", byte);
  return buf;
}


// An array or object is made once, at its exact size, from the run its
// elements left on the parser's stack (no growing vector per container).
// Out of line to keep the recursive frames small.
[[gnu::noinline]] Value takeItems(std::vector<Value>& stack, std::size_t base) {
  const auto first = stack.begin() + static_cast<std::ptrdiff_t>(base);
  platform::Array items(std::make_move_iterator(first), std::make_move_iterator(stack.end()));
  stack.erase(first, stack.end());
  return Value(std::move(items));
}

// Objects up to this size are checked for a repeated key before they are
// built; larger ones look each key up as it is added.
constexpr std::size_t kMembersCheckedDirectly = 16;

// Whether a key of the run comes twice; only asked of small objects. Keys
// are told apart by length and end bytes first: most pairs differ there.
bool hasRepeatedKey(std::vector<platform::Dictionary::Entry>::const_iterator first,
                    std::vector<platform::Dictionary::Entry>::const_iterator last) {
  std::uint32_t prints[kMembersCheckedDirectly];
  std::size_t n = 0;
  for (auto a = first; a != last; ++a, ++n) {
    const std::string& key = a->first;
    const auto fingerprint = static_cast<std::uint32_t>(
        key.empty() ? 0 : (key.size() << 16) ^ (static_cast<unsigned char>(key.front()) << 8) ^
                              static_cast<unsigned char>(key.back()));
    for (std::size_t b = 0; b < n; ++b)
      if (prints[b] == fingerprint && (first + static_cast<std::ptrdiff_t>(b))->first == key) return true;
    prints[n] = fingerprint;
  }
  return false;
}

// A later duplicate key replaces the earlier value, keeping its place (the
// dictionary indexes large objects, so repeated keys stay linear overall).
// Small objects without a repeated key skip the per-member look-up.
[[gnu::noinline]] Value takeMembers(std::vector<platform::Dictionary::Entry>& stack, std::size_t base) {
  const auto first = stack.begin() + static_cast<std::ptrdiff_t>(base);
  const std::size_t count = stack.size() - base;
  platform::Dictionary members;
  members.reserve(count);
  if (count <= kMembersCheckedDirectly && !hasRepeatedKey(first, stack.end())) {
    for (auto it = first; it != stack.end(); ++it) members.append(std::move(it->first), std::move(it->second));
  } else {
    for (auto it = first; it != stack.end(); ++it) members.set(std::move(it->first), std::move(it->second));
  }
  stack.erase(first, stack.end());
  return Value(std::move(members));
}

// Whether the value ahead is an array or an object: reading one pushes onto
// the stacks, so it cannot be read into a slot on them.
bool opensContainer(char c) { return c == '[' || c == '{'; }

}  // namespace

std::optional<Value> TXJsonParser::objectWithString(std::optional<std::string_view> text) {
  clearErrorTrace();
  if (text) {
    // The text ends at its first NUL.
    if (const void* nul = std::memchr(text->data(), 0, text->size()))
      text = text->substr(0, static_cast<std::size_t>(static_cast<const char*>(nul) - text->data()));
    if (!platform::isValidUtf8(*text)) text.reset();
  }
  if (!text) {
    addError(TXJsonErrorCode::NoInput, "Input was 'nil'");
    return std::nullopt;
  }
  depth_ = 0;
  c_ = text->data();
  end_ = c_ + text->size();
  Value value;
  const bool read = scanValue(value);
  releaseScratch();
  if (!read) return std::nullopt;
  if (!scanIsAtEnd()) {
    addError(TXJsonErrorCode::TrailingGarbage, "Garbage after JSON");
    return std::nullopt;
  }
  if (!value.isDictionary() && !value.isArray()) {
    addError(TXJsonErrorCode::Fragment, "Valid fragment, but not JSON");
    return std::nullopt;
  }
  return value;
}

std::optional<Value> TXJsonParser::objectWithString(std::optional<std::string_view> text, platform::Error* error) {
  auto value = objectWithString(text);
  if (!value) reportLastError(error);
  return value;
}

void TXJsonParser::releaseScratch() {
  // A failed read leaves its half-made containers behind; a huge document's
  // room is not kept for the next, usually small, one.
  constexpr std::size_t kKeptRoom = 1 << 14;
  items_.clear();
  members_.clear();
  if (items_.capacity() > kKeptRoom) std::vector<Value>().swap(items_);
  if (members_.capacity() > kKeptRoom) std::vector<platform::Dictionary::Entry>().swap(members_);
}

bool TXJsonParser::scanIsAtEnd() {
  while (c_ < end_ && kBytes.space[static_cast<unsigned char>(*c_)]) ++c_;
  return c_ == end_;
}

bool TXJsonParser::scanValue(Value& out) {
  if (scanIsAtEnd()) {
    addError(TXJsonErrorCode::EndOfInput, "Unexpected end of string");
    return false;
  }
  switch (*c_++) {
    case '"': return scanString(out);
    case '[': return scanRestOfArray(out);
    case '{': return scanRestOfDictionary(out);
    case 't':
      if (!scanRestOfLiteral("rue", "Expected 'true'")) return false;
      out = true;
      return true;
    case 'f':
      if (!scanRestOfLiteral("alse", "Expected 'false'")) return false;
      out = false;
      return true;
    case 'n':
      if (!scanRestOfLiteral("ull", "Expected 'null'")) return false;
      out = Value();
      return true;
    case '+':
      addError(TXJsonErrorCode::Number, "Leading + disallowed in number");
      return false;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      --c_;
      return scanNumber(out);
    default:
      addError(TXJsonErrorCode::Syntax, "Unrecognised leading character");
      return false;
  }
}

bool TXJsonParser::scanString(Value& out) {
  // The text is read straight into the Value's own string: a short string
  // moved from a local would be copied once more.
  out = Value(std::string());
  return scanRestOfString(const_cast<std::string&>(out.asString()));
}

bool TXJsonParser::scanRestOfLiteral(std::string_view rest, const char* failure) {
  if (static_cast<std::size_t>(end_ - c_) < rest.size() || std::memcmp(c_, rest.data(), rest.size()) != 0) {
    addError(TXJsonErrorCode::Syntax, failure);
    return false;
  }
  c_ += rest.size();  // what follows the literal is not looked at
  return true;
}

bool TXJsonParser::scanRestOfArray(Value& out) {
  if (!enterNesting()) return false;
  const std::size_t base = items_.size();
  for (;;) {
    if (scanIsAtEnd()) {
      addError(TXJsonErrorCode::EndOfInput, "End of input while parsing array");
      return false;
    }
    if (*c_ == ']') {
      ++c_;
      leaveNesting();
      out = takeItems(items_, base);
      return true;
    }
    if (!scanElement()) {
      addError(TXJsonErrorCode::Syntax, "Expected value while parsing array");
      return false;
    }
    if (!scanSeparator(']', "Trailing comma disallowed in array")) return false;
  }
}

bool TXJsonParser::scanRestOfDictionary(Value& out) {
  if (!enterNesting()) return false;
  const std::size_t base = members_.size();
  for (;;) {
    if (scanIsAtEnd()) {
      addError(TXJsonErrorCode::EndOfInput, "End of input while parsing object");
      return false;
    }
    if (*c_ == '}') {
      ++c_;
      leaveNesting();
      out = takeMembers(members_, base);
      return true;
    }
    // The member is read in place on the stack (a failed read leaves it
    // there for releaseScratch).
    members_.emplace_back();
    const std::size_t slot = members_.size() - 1;
    if (*c_ != '"' || (++c_, !scanRestOfString(members_[slot].first))) {
      addError(TXJsonErrorCode::Syntax, "Object key string expected");
      return false;
    }
    if (scanIsAtEnd() || *c_ != ':') {
      addError(TXJsonErrorCode::Syntax, "Expected ':' separating key and value");
      return false;
    }
    ++c_;
    if (!scanMemberValue(slot)) {
      addError(TXJsonErrorCode::Syntax, "Object value expected for key: ", members_[slot].first);
      return false;
    }
    if (!scanSeparator('}', "Trailing comma disallowed in object")) return false;
  }
}

bool TXJsonParser::scanElement() {
  if (!scanIsAtEnd() && opensContainer(*c_)) {
    Value item;
    if (!scanValue(item)) return false;
    items_.push_back(std::move(item));
    return true;
  }
  return scanValue(items_.emplace_back());
}

bool TXJsonParser::scanMemberValue(std::size_t slot) {
  if (!scanIsAtEnd() && opensContainer(*c_)) {
    Value value;
    if (!scanValue(value)) return false;
    members_[slot].second = std::move(value);
    return true;
  }
  return scanValue(members_[slot].second);
}

bool TXJsonParser::scanSeparator(char close, const char* trailingComma) {
  // The comma is optional; a comma right before the closing bracket is not.
  if (scanIsAtEnd() || *c_ != ',') return true;
  ++c_;
  if (!scanIsAtEnd() && *c_ == close) {
    addError(TXJsonErrorCode::TrailingComma, trailingComma);
    return false;
  }
  return true;
}

// The first byte at or after `p` that ends a plain run, or `end`.
const char* endOfPlainRun(const char* p, const char* end) {
#if defined(__SSE2__)
  // Sixteen bytes at a time: a quote, a backslash or a control character.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lastControl = _mm_set1_epi8(0x1f);
  for (; end - p >= 16; p += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(bytes, lastControl), lastControl);
    const __m128i stops =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)), control);
    if (const int mask = _mm_movemask_epi8(stops)) return p + __builtin_ctz(static_cast<unsigned>(mask));
  }
#endif
  while (p < end && !kBytes.stopsString[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

bool TXJsonParser::scanRestOfString(std::string& out) {
  for (;;) {
    const char* run = c_;
    c_ = endOfPlainRun(c_, end_);
    out.append(run, c_);
    const unsigned byte = c_ < end_ ? static_cast<unsigned char>(*c_) : 0;
    if (byte == '"') {
      ++c_;
      return true;
    }
    if (byte != '\\') {
      addError(TXJsonErrorCode::ControlCharacter, "Unescaped control character ", quotedByte(byte));
      return false;
    }
    ++c_;
    const unsigned escaped = c_ < end_ ? static_cast<unsigned char>(*c_++) : 0;
    switch (escaped) {
      case '"': case '\\': case '/': out += static_cast<char>(escaped); break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u':
        if (!scanUnicodeChar(out)) {
          addError(TXJsonErrorCode::Unicode, "Broken unicode character");
          return false;
        }
        break;
      default:
        addError(TXJsonErrorCode::Escape, "Illegal escape sequence ", quotedByte(escaped));
        return false;
    }
    if (c_ == end_) {
      addError(TXJsonErrorCode::EndOfInput, "Unexpected EOF while parsing string");
      return false;
    }
  }
}

bool TXJsonParser::scanUnicodeChar(std::string& out) {
  unsigned high;
  if (!scanHexQuad(high)) {
    addError(TXJsonErrorCode::Unicode, "Missing hex quad");
    return false;
  }
  if (high >= 0xDC00 && high <= 0xDFFF) {
    addError(TXJsonErrorCode::Unicode, "Invalid high character in surrogate pair");
    return false;
  }
  if (high < 0xD800 || high > 0xDBFF) {
    platform::appendUtf8(out, static_cast<char32_t>(high));
    return true;
  }
  unsigned low;
  if (end_ - c_ < 2 || c_[0] != '\\' || c_[1] != 'u' || (c_ += 2, !scanHexQuad(low))) {
    addError(TXJsonErrorCode::Unicode, "Missing low character in surrogate pair");
    return false;
  }
  if (low < 0xDC00 || low > 0xDFFF) {
    addError(TXJsonErrorCode::Unicode, "Invalid low surrogate char");
    return false;
  }
  platform::appendUtf8(out, static_cast<char32_t>(0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00)));
  return true;
}

bool TXJsonParser::scanHexQuad(unsigned& out) {
  out = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = c_ < end_ ? hexValue(*c_) : -1;
    if (digit < 0) {
      addError(TXJsonErrorCode::Unicode, "Missing hex digit in quad");
      return false;
    }
    out = out * 16 + static_cast<unsigned>(digit);
    ++c_;
  }
  return true;
}

bool TXJsonParser::scanNumber(Value& out) {
  const char* start = c_;
  const bool negative = *c_ == '-';
  if (negative) ++c_;
  if (c_ < end_ && *c_ == '0' && end_ - c_ > 1 && isDigit(c_[1])) {
    addError(TXJsonErrorCode::Number, "Leading 0 disallowed in number");
    return false;
  }
  if (c_ == end_ || !isDigit(*c_)) {
    addError(TXJsonErrorCode::Number, "No digits after initial minus");
    return false;
  }
  // Overflow is checked before each step: a digit string too long for 64
  // bits becomes a Decimal instead of wrapping.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t integer = 0;
  bool fits = true;
  for (; c_ < end_ && isDigit(*c_); ++c_) {
    const int digit = *c_ - '0';
    if (fits && integer > (kMax - digit) / 10) fits = false;
    if (fits) integer = integer * 10 + digit;
  }
  bool plain = true;
  if (c_ < end_ && *c_ == '.') {
    ++c_;
    if (c_ == end_ || !isDigit(*c_)) {
      addError(TXJsonErrorCode::Number, "No digits after decimal point");
      return false;
    }
    while (c_ < end_ && isDigit(*c_)) ++c_;
    plain = false;
  }
  if (c_ < end_ && (*c_ == 'e' || *c_ == 'E')) {
    ++c_;
    if (c_ < end_ && (*c_ == '+' || *c_ == '-')) ++c_;
    if (c_ == end_ || !isDigit(*c_)) {
      addError(TXJsonErrorCode::Number, "No digits after exponent");
      return false;
    }
    while (c_ < end_ && isDigit(*c_)) ++c_;
    plain = false;
  }
  if (plain && fits) {
    out = negative ? -integer : integer;
    return true;
  }
  auto decimal = Decimal::fromString(std::string_view(start, static_cast<std::size_t>(c_ - start)));
  if (!decimal) {
    addError(TXJsonErrorCode::Number, "Failed creating decimal instance");
    return false;
  }
  out = Value(std::allocate_shared<Decimal>(platform::PoolAllocator<Decimal>(), *decimal));
  return true;
}

std::optional<Value> JSONValue(std::string_view text) {
  TXJsonParser parser;
  return parser.objectWithString(text);
}

}  // namespace fv
