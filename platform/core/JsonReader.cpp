#include "platform/core/JsonReader.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/core/Decimal.h"
#include "platform/core/KeyHash.h"
#include "platform/core/Strings.h"

namespace platform {

namespace {

struct ByteClasses {
  bool jsonSpace[256] = {};
  bool asciiSpace[256] = {};
  bool stopsString[256] = {};  // ends a plain run inside a string
  // What the byte after a backslash stands for; 0 for 'u' and for a byte
  // that makes no escape.
  char unescaped[256] = {};
  // The byte's value as a hex digit, or -1.
  signed char hexValue[256] = {};
  ByteClasses() {
    for (unsigned char c : {' ', '\t', '\n', '\r'}) jsonSpace[c] = asciiSpace[c] = true;
    for (unsigned char c : {'\v', '\f'}) asciiSpace[c] = true;
    for (int c = 0; c < 0x20; ++c) stopsString[c] = true;
    stopsString[static_cast<unsigned char>('"')] = true;
    stopsString[static_cast<unsigned char>('\\')] = true;
    for (const char* pair : {"\"\"", "\\\\", "//", "b\b", "f\f", "n\n", "r\r", "t\t"})
      unescaped[static_cast<unsigned char>(pair[0])] = pair[1];
    for (int c = 0; c < 256; ++c) {
      hexValue[c] = c >= '0' && c <= '9'   ? static_cast<signed char>(c - '0')
                    : c >= 'a' && c <= 'f' ? static_cast<signed char>(c - 'a' + 10)
                    : c >= 'A' && c <= 'F' ? static_cast<signed char>(c - 'A' + 10)
                                           : -1;
    }
  }
};
const ByteClasses kBytes;

// Writes the code point `cp` (no surrogate, at most 0x10FFFF) as UTF-8 at
// `w`; answers its end.
char* putUtf8(char* w, char32_t cp) {
  if (cp < 0x80) {
    *w++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *w++ = static_cast<char>(0xC0 | (cp >> 6));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *w++ = static_cast<char>(0xE0 | (cp >> 12));
    *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *w++ = static_cast<char>(0xF0 | (cp >> 18));
    *w++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return w;
}

// Whether the eight bytes of `word` (in memory order) are all ASCII digits.
bool areEightDigits(std::uint64_t word) {
  return ((word & 0xf0f0f0f0f0f0f0f0) | (((word + 0x0606060606060606) & 0xf0f0f0f0f0f0f0f0) >> 4)) ==
         0x3333333333333333;
}

// The number eight ASCII digits stand for, the first in the lowest byte:
// pairs, then fours, then the eight, each by one multiplication.
std::uint32_t valueOfEightDigits(std::uint64_t word) {
  static_assert(std::endian::native == std::endian::little);
  constexpr std::uint64_t kMask = 0x000000ff000000ff;
  constexpr std::uint64_t kHundredAndMillion = 100 + (1000000ULL << 32);
  constexpr std::uint64_t kOneAndTenThousand = 1 + (10000ULL << 32);
  word -= 0x3030303030303030;
  word = word * 10 + (word >> 8);
  return static_cast<std::uint32_t>(
      (((word & kMask) * kHundredAndMillion) + (((word >> 16) & kMask) * kOneAndTenThousand)) >> 32);
}

// The same for four bytes, and the number they stand for.
bool areFourDigits(std::uint32_t word) {
  return ((word & 0xf0f0f0f0) | (((word + 0x06060606) & 0xf0f0f0f0) >> 4)) == 0x33333333;
}
std::uint32_t valueOfFourDigits(std::uint32_t word) {
  word -= 0x30303030;
  word = word * 10 + (word >> 8);  // the first two digits' value in byte 0, the last two's in byte 2
  return (word & 0xff) * 100 + ((word >> 16) & 0xff);
}

// "'0x1f'": how a failing byte is quoted in error texts.
std::string quotedByte(unsigned byte) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "'0x%x'", byte);
  return buf;
}

// Objects up to this size are checked for a repeated key pair by pair;
// larger ones through a table of their keys' hashes.
constexpr std::size_t kMembersCheckedDirectly = 16;

// Whether a key of the run comes twice; only asked of small objects. Keys
// are told apart by length and end bytes first: most pairs differ there.
bool hasRepeatedKey(const Dictionary::Entry* first, const Dictionary::Entry* last) {
  std::uint32_t prints[kMembersCheckedDirectly];
  std::size_t n = 0;
  for (auto a = first; a != last; ++a, ++n) {
    const std::string_view key = a->first;
    const auto fingerprint = static_cast<std::uint32_t>(
        key.empty() ? 0 : (key.size() << 16) ^ (static_cast<unsigned char>(key.front()) << 8) ^
                              static_cast<unsigned char>(key.back()));
    for (std::size_t b = 0; b < n; ++b)
      if (prints[b] == fingerprint && first[b].first == key) return true;
    prints[n] = fingerprint;
  }
  return false;
}

// Whether two keys hold the same text. A short key's sixteen bytes are all
// its own (its text, zeros after it, its length and kind), so two short
// keys are the same only if their bytes are; only long keys, which may
// hold the same text in two blocks, are compared as texts.
bool sameKey(const Key& a, const Key& b) {
  static_assert(sizeof(Key) == 16);
  std::uint64_t wordsA[2], wordsB[2];
  std::memcpy(wordsA, static_cast<const void*>(&a), sizeof wordsA);
  std::memcpy(wordsB, static_cast<const void*>(&b), sizeof wordsB);
  if (wordsA[0] == wordsB[0] && wordsA[1] == wordsB[1]) return true;
  const std::string_view textA = a.view(), textB = b.view();
  return textA.size() == textB.size() && textA.size() > Value::kInlineText && textA == textB;
}

// The first byte at or after `p` that ends a plain run, or `end`; `nonAscii`
// set when a byte before it is not ASCII.
const char* endOfPlainRun(const char* p, const char* end, bool& nonAscii) {
  unsigned high = 0;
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
    const auto highBytes = static_cast<unsigned>(_mm_movemask_epi8(bytes));
    if (const int mask = _mm_movemask_epi8(stops)) {
      const unsigned at = static_cast<unsigned>(__builtin_ctz(static_cast<unsigned>(mask)));
      nonAscii = (high | (highBytes & ((1u << at) - 1))) != 0;
      return p + at;
    }
    high |= highBytes;
  }
#endif
  for (; p < end && !kBytes.stopsString[static_cast<unsigned char>(*p)]; ++p) high |= static_cast<unsigned char>(*p) & 0x80;
  nonAscii = high != 0;
  return p;
}

}  // namespace

JsonReader::JsonReader(Commas commas, Space space, Numbers numbers)
    : commas_(commas), space_(space), numbers_(numbers) {}

bool JsonReader::read(std::string_view text, unsigned maxDepth, Value& out) {
  depth_ = 0;
  maxDepth_ = maxDepth < kNestingCeiling ? maxDepth : kNestingCeiling;
  c_ = text.data();
  end_ = c_ + text.size();
  const bool read = scanValue(out);
  releaseScratch(read);
  return read;
}

bool JsonReader::atEnd() { return scanIsAtEnd(); }

bool JsonReader::hasRepeatedKeyAmongMany(const Dictionary::Entry* members, std::size_t count) {
  seen_.assign(std::bit_ceil(2 * count), 0);
  const std::size_t mask = seen_.size() - 1;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view key = members[i].first;
    for (std::size_t s = keyHash(key) & mask;; s = (s + 1) & mask) {
      std::uint32_t& slot = seen_[s];
      if (slot == 0) {
        slot = static_cast<std::uint32_t>(i + 1);
        break;
      }
      if (members[slot - 1].first == key) return true;
    }
  }
  return false;
}

// Growing levels_ must move the levels' vectors, never copy their elements:
// the reader holds references to elements of shallower levels meanwhile.
static_assert(std::is_nothrow_move_constructible_v<std::vector<Value>> &&
              std::is_nothrow_move_constructible_v<std::vector<Dictionary::Entry>>);

void JsonReader::addLevels(unsigned depth) { levels_.resize(depth + 1); }

inline JsonReader::Level& JsonReader::levelAt(unsigned depth) {
  if (levels_.size() <= depth) [[unlikely]] addLevels(depth);
  if (depth > deepest_) deepest_ = depth;
  return levels_[depth];
}

void JsonReader::takeItems(unsigned depth, Value& out) {
  std::vector<Value>& items = levels_[depth].items;
  out.assignArray(items.data(), items.size());
  items.clear();
  if (items.capacity() > kKeptRoom) roomOutgrown_ = true;
}

// A later repeated key replaces the earlier value, keeping its place; an
// object without one is built without looking its keys up (the dictionary
// makes its index when it is first asked).
void JsonReader::takeMembers(unsigned depth, Value& out) {
  std::vector<Dictionary::Entry>& members = levels_[depth].members;
  Dictionary::Entry* first = members.data();
  const std::size_t count = members.size();
  // Objects of one and two members (the most common) need no fingerprints.
  const bool repeated = count <= 2                         ? count == 2 && sameKey(first[0].first, first[1].first)
                        : count <= kMembersCheckedDirectly ? hasRepeatedKey(first, first + count)
                                                           : hasRepeatedKeyAmongMany(first, count);
  if (!repeated) {
    out.assignDictionary(first, count);
  } else {
    Dictionary merged;
    merged.reserve(count);
    for (std::size_t i = 0; i < count; ++i) merged.set(std::move(first[i].first), std::move(first[i].second));
    out.assignDictionary(std::move(merged));
  }
  members.clear();
  if (members.capacity() > kKeptRoom) roomOutgrown_ = true;
}

void JsonReader::releaseScratch(bool read) {
  // A failed read leaves its half-made containers behind; a huge document's
  // room, or a deep one's levels, are not kept for the next, usually small,
  // one. A read that succeeded emptied every level as it closed it.
  constexpr std::size_t kKeptLevels = 512;
  if (levels_.size() > kKeptLevels) levels_.resize(kKeptLevels);
  if (seen_.capacity() > kKeptRoom) std::vector<std::uint32_t>().swap(seen_);
  if (scratchRoom_ > kKeptRoom) {
    scratch_.reset();
    scratchRoom_ = 0;
  }
  if (read && !roomOutgrown_) {
    deepest_ = 0;
    return;
  }
  roomOutgrown_ = false;
  // Only the levels this read reached can hold anything.
  const std::size_t used = std::min<std::size_t>(deepest_ + 1, levels_.size());
  deepest_ = 0;
  for (std::size_t depth = 0; depth < used; ++depth) {
    Level& level = levels_[depth];
    level.items.clear();
    level.members.clear();
    if (level.items.capacity() > kKeptRoom) std::vector<Value>().swap(level.items);
    if (level.members.capacity() > kKeptRoom) std::vector<Dictionary::Entry>().swap(level.members);
  }
}

bool JsonReader::isSpace(char c) const {
  const auto byte = static_cast<unsigned char>(c);
  return space_ == Space::Json ? kBytes.jsonSpace[byte] : kBytes.asciiSpace[byte];
}

bool JsonReader::scanIsAtEnd() {
  // Tokens mostly follow each other without space, and every space
  // character is at most ' ': a byte above it is looked up in no table.
  if (c_ < end_ && static_cast<unsigned char>(*c_) > ' ') [[likely]]
    return false;
  while (c_ < end_ && isSpace(*c_)) ++c_;
  return c_ == end_;
}

bool JsonReader::nestedTooDeep() {
  fault(JsonFault::Depth, "Nested too deep");
  return false;
}

bool JsonReader::scanValue(Value& out) {
  if (scanIsAtEnd()) {
    fault(JsonFault::EndOfInput, "Unexpected end of string");
    return false;
  }
  switch (*c_++) {
    case '"': return scanString(out);
    case '[': return scanContainer(out, LevelKind::Array);
    case '{': return scanContainer(out, LevelKind::Dictionary);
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
      fault(JsonFault::Number, "Leading + disallowed in number");
      return false;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      --c_;
      return scanShortNumber(out) || scanNumber(out);
    default:
      fault(JsonFault::Syntax, "Unrecognised leading character");
      return false;
  }
}

bool JsonReader::scanString(Value& out) {
  std::string_view text;
  if (!scanText(text)) return false;
  out.assignText(text.data(), text.size());
  return true;
}

bool JsonReader::scanText(std::string_view& text) {
  // A string without escapes is seen where it stands in the input, and
  // copied once, straight into its Value or key (or their block); one with
  // escapes is gathered in the reader's scratch first.
  const char* run = c_;
  bool nonAscii;
  const char* stop = endOfPlainRun(c_, end_, nonAscii);
  if (nonAscii && !isValidUtf8(std::string_view(run, static_cast<std::size_t>(stop - run)))) {
    c_ = stop;
    fault(JsonFault::Unicode, "Invalid UTF-8 in string");
    return false;
  }
  if (stop < end_ && *stop == '"') {
    c_ = stop + 1;
    text = std::string_view(run, static_cast<std::size_t>(stop - run));
    return true;
  }
  c_ = stop;
  return scanEscapedText(std::string_view(run, static_cast<std::size_t>(stop - run)), text);
}

bool JsonReader::scanRestOfLiteral(std::string_view rest, const char* failure) {
  if (static_cast<std::size_t>(end_ - c_) < rest.size() || std::memcmp(c_, rest.data(), rest.size()) != 0) {
    fault(JsonFault::Syntax, failure);
    return false;
  }
  c_ += rest.size();  // what follows the literal is the next token's business
  return true;
}

// Containers inside containers are read in this one loop, a level at a
// time, not by a call per level: a deep document would unwind as many
// returns at its end, of which the processor predicts only the last few
// dozen. Each level's elements are read in place into its room; a container
// is set, at its close, into the last element of the level around it (or
// into `root`), which nothing has moved meanwhile. A failure is reported
// as a call per level would report it: the fault, then, from the level
// whose element failed outwards, what each level was reading
// (failedWithin()).
bool JsonReader::scanContainer(Value& root, LevelKind kind) {
  const unsigned outside = depth_;
  if (!openLevel(kind)) return false;
  for (;;) {
    const unsigned depth = depth_;
    Level& level = levels_[depth];
    const bool isDictionary = level.kind == LevelKind::Dictionary;
    if (scanIsAtEnd()) {
      fault(JsonFault::EndOfInput, isDictionary ? "End of input while parsing object" : "End of input while parsing array");
      return failedWithin(depth - 1, outside);
    }
    if (*c_ == (isDictionary ? '}' : ']')) {
      ++c_;
      --depth_;
      Value& out = depth == outside + 1 ? root : lastElementOf(depth - 1);
      if (isDictionary) takeMembers(depth, out);
      else takeItems(depth, out);
      if (depth == outside + 1) return true;
    } else {
      Value* element;
      if (isDictionary) {
        // The member is read in place (a failed read leaves it there for
        // releaseScratch).
        Dictionary::Entry& member = level.members.emplace_back();
        std::string_view key;
        if (*c_ != '"' || (++c_, !scanText(key))) {
          fault(JsonFault::Syntax, "Object key string expected");
          return failedWithin(depth - 1, outside);
        }
        member.first.text_.assignText(key.data(), key.size());
        if (scanIsAtEnd() || *c_ != ':') {
          fault(JsonFault::Syntax, "Expected ':' separating key and value");
          return failedWithin(depth - 1, outside);
        }
        ++c_;
        element = &member.second;
      } else {
        element = &level.items.emplace_back();
      }
      // The element: a container opens the next level, read from the top
      // of the loop; numbers and strings, which most elements are, are read
      // here without scanValue's jump.
      bool read = false;
      if (!scanIsAtEnd()) {
        const char first = *c_;
        if (first == '{' || first == '[') {
          ++c_;
          // An array of a few numbers (a coordinate pair) is read into its
          // block here, without a level; a longer one or one with other
          // elements goes on on a level from where this stopped.
          const NumberRun run = first == '[' && depth_ < maxDepth_ && c_ < end_ && (*c_ == '-' || isAsciiDigit(*c_))
                                    ? scanNumberRun(*element)
                                    : NumberRun::NotTaken;
          if (run == NumberRun::Opened) continue;
          if (run == NumberRun::NotTaken) {
            if (!openLevel(first == '{' ? LevelKind::Dictionary : LevelKind::Array))
              return failedWithin(depth, outside);
            continue;
          }
          read = true;
        } else if (first == '"') {
          ++c_;
          read = scanString(*element);
        } else if (first == '-' || isAsciiDigit(first)) {
          read = scanShortNumber(*element) || scanNumber(*element);
        } else if (end_ - c_ >= 4 && std::memcmp(c_, "null", 4) == 0) {
          c_ += 4;  // the element is null already
          read = true;
        } else if (end_ - c_ >= 4 && std::memcmp(c_, "true", 4) == 0) {
          c_ += 4;
          *element = true;
          read = true;
        } else {
          read = scanValue(*element);
        }
      } else {
        read = scanValue(*element);
      }
      if (!read) return failedWithin(depth, outside);
    }
    // After an element of the level now open (a container that closed is
    // one of the level around it).
    const bool inDictionary = levels_[depth_].kind == LevelKind::Dictionary;
    const bool separated =
        inDictionary
            ? scanSeparator('}', "Trailing comma disallowed in object", "Expected ',' or '}' after object member")
            : scanSeparator(']', "Trailing comma disallowed in array", "Expected ',' or ']' after array element");
    if (!separated) return failedWithin(depth_ - 1, outside);
  }
}

// Numbers read one after the other into a small buffer: the array's block
// is made once its close is seen. What the buffer cannot take is handed to
// a level, at the start of an element, as if the array had been read there
// all along; only a read that ends before an element (the end of the text,
// a comma before the close) starts the array again from its bracket, for
// the general loop to report it as it would.
JsonReader::NumberRun JsonReader::scanNumberRun(Value& out) {
  const char* const start = c_;
  // Made one at a time as they are read: a whole buffer of null Values
  // would cost more to clear than a pair takes to read. Numbers hold no
  // block, so the Values need no destruction.
  alignas(Value) unsigned char room[kNumberRun * sizeof(Value)];
  Value* const numbers = reinterpret_cast<Value*>(room);
  std::size_t count = 0;
  for (;;) {
    if (scanIsAtEnd()) break;
    if (count == kNumberRun || !scanShortNumber(*new (numbers + count) Value())) {
      if (count == 0 || *c_ == ']') break;
      openLevel(LevelKind::Array);
      std::vector<Value>& items = levels_[depth_].items;
      for (std::size_t i = 0; i < count; ++i) items.push_back(std::move(numbers[i]));
      return NumberRun::Opened;
    }
    ++count;
    if (scanIsAtEnd()) break;
    if (*c_ == ']') {
      ++c_;
      out.assignArray(numbers, count);
      return NumberRun::Read;
    }
    if (*c_ == ',') ++c_;
    else if (commas_ == Commas::Required) break;
  }
  c_ = start;
  return NumberRun::NotTaken;
}

bool JsonReader::openLevel(LevelKind kind) {
  if (++depth_ > maxDepth_) return nestedTooDeep();
  levelAt(depth_).kind = kind;
  return true;
}

Value& JsonReader::lastElementOf(unsigned depth) {
  Level& level = levels_[depth];
  return level.kind == LevelKind::Dictionary ? level.members.back().second : level.items.back();
}

bool JsonReader::failedWithin(unsigned depth, unsigned outside) {
  for (; depth > outside; --depth) {
    const Level& level = levels_[depth];
    if (level.kind == LevelKind::Dictionary)
      fault(JsonFault::Syntax, "Object value expected for key: ", level.members.back().first);
    else
      fault(JsonFault::Syntax, "Expected value while parsing array");
  }
  return false;
}

inline bool JsonReader::scanSeparator(char close, const char* trailingComma, const char* missingComma) {
  if (scanIsAtEnd()) return true;  // the caller reports the end
  if (*c_ != ',') {
    if (commas_ == Commas::Optional || *c_ == close) return true;
    fault(JsonFault::Syntax, missingComma);
    return false;
  }
  ++c_;
  // A comma right before the closing bracket is never taken.
  if (!scanIsAtEnd() && *c_ == close) {
    fault(JsonFault::TrailingComma, trailingComma);
    return false;
  }
  return true;
}

char* JsonReader::scratchWithRoom(std::size_t used, std::size_t more) {
  if (scratchRoom_ - used >= more) return scratch_.get();
  const std::size_t room = std::max({std::size_t{256}, 2 * scratchRoom_, used + more});
  auto grown = std::make_unique_for_overwrite<char[]>(room);
  if (used > 0) std::memcpy(grown.get(), scratch_.get(), used);
  scratch_ = std::move(grown);
  scratchRoom_ = room;
  return scratch_.get();
}

// Room the loop below keeps ahead of where it writes: sixteen bytes are
// stored before they are looked at, and an escape then writes at most four.
constexpr std::size_t kEscapedSlack = 32;

bool JsonReader::scanEscapedText(std::string_view plain, std::string_view& text) {
  char* buf = scratchWithRoom(0, plain.size() + kEscapedSlack);
  std::memcpy(buf, plain.data(), plain.size());
  char* w = buf + plain.size();
  // Local cursors, written back to c_ only where a fault or a call needs it.
  const char* c = c_;
  const char* const end = end_;
  for (;;) {
    // c at the byte that ended a plain run, or at the end.
    const unsigned byte = c < end ? static_cast<unsigned char>(*c) : 0;
    if (byte == '"') {
      c_ = c + 1;
      text = std::string_view(buf, static_cast<std::size_t>(w - buf));
      return true;
    }
    c_ = c;
    if (byte != '\\') {
      fault(JsonFault::ControlCharacter, "Unescaped control character ", quotedByte(byte));
      return false;
    }
    ++c;
    const unsigned escaped = c < end ? static_cast<unsigned char>(*c++) : 0;
    if (const char unescaped = kBytes.unescaped[escaped]) {
      *w++ = unescaped;
    } else if (escaped == 'u') {
      c_ = c;
      if (!scanUnicodeChar(w)) {
        fault(JsonFault::Unicode, "Broken unicode character");
        return false;
      }
      c = c_;
    } else {
      c_ = c;
      fault(JsonFault::Escape, "Illegal escape sequence ", quotedByte(escaped));
      return false;
    }
    if (c == end) {
      c_ = c;
      fault(JsonFault::EndOfInput, "Unexpected EOF while parsing string");
      return false;
    }
    // The plain run up to the next quote, backslash or control character.
    // Sixteen bytes at a time are copied before they are looked at, and the
    // write position then moves only past those before the stop: runs
    // between escapes are short, and this copies each with one store.
    const char* const run = c;
    unsigned high = 0;
    for (;;) {
      if (static_cast<std::size_t>(buf + scratchRoom_ - w) < kEscapedSlack) {
        const auto used = static_cast<std::size_t>(w - buf);
        buf = scratchWithRoom(used, kEscapedSlack);
        w = buf + used;
      }
#if defined(__SSE2__)
      if (end - c >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w), bytes);
        const __m128i lastControl = _mm_set1_epi8(0x1f);
        const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(bytes, lastControl), lastControl);
        const __m128i stops = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))),
            control);
        const auto highBytes = static_cast<unsigned>(_mm_movemask_epi8(bytes));
        if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(stops))) {
          const auto at = static_cast<unsigned>(__builtin_ctz(mask));
          high |= highBytes & ((1u << at) - 1);
          c += at;
          w += at;
          break;
        }
        high |= highBytes;
        c += 16;
        w += 16;
        continue;
      }
#endif
      // A byte at a time, sixteen at most a turn so that the room made
      // above holds them: the bytes left after the vector step, or every
      // byte where the processor has none.
      const char* const stop = c + std::min<std::ptrdiff_t>(end - c, 16);
      for (; c < stop && !kBytes.stopsString[static_cast<unsigned char>(*c)]; ++c) {
        high |= static_cast<unsigned char>(*c) & 0x80;
        *w++ = *c;
      }
      if (c == stop && c < end) continue;
      break;
    }
    // A run ends at an ASCII byte, so no character spans two runs.
    if (high != 0 && !isValidUtf8(std::string_view(run, static_cast<std::size_t>(c - run)))) {
      c_ = c;
      fault(JsonFault::Unicode, "Invalid UTF-8 in string");
      return false;
    }
  }
}

bool JsonReader::scanUnicodeChar(char*& w) {
  unsigned high;
  if (!scanHexQuad(high)) {
    fault(JsonFault::Unicode, "Missing hex quad");
    return false;
  }
  if (high >= 0xDC00 && high <= 0xDFFF) {
    fault(JsonFault::Unicode, "Invalid high character in surrogate pair");
    return false;
  }
  if (high < 0xD800 || high > 0xDBFF) {
    w = putUtf8(w, static_cast<char32_t>(high));
    return true;
  }
  unsigned low;
  if (end_ - c_ < 2 || c_[0] != '\\' || c_[1] != 'u' || (c_ += 2, !scanHexQuad(low))) {
    fault(JsonFault::Unicode, "Missing low character in surrogate pair");
    return false;
  }
  if (low < 0xDC00 || low > 0xDFFF) {
    fault(JsonFault::Unicode, "Invalid low surrogate char");
    return false;
  }
  w = putUtf8(w, static_cast<char32_t>(0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00)));
  return true;
}

bool JsonReader::scanHexQuad(unsigned& out) {
  out = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = c_ < end_ ? kBytes.hexValue[static_cast<unsigned char>(*c_)] : -1;
    if (digit < 0) {
      fault(JsonFault::Unicode, "Missing hex digit in quad");
      return false;
    }
    out = out * 16 + static_cast<unsigned>(digit);
    ++c_;
  }
  return true;
}

// Most numbers are short: an integer of at most 18 digits (so within an
// int64), or a decimal of at most 19 digits in all (so its digits fit 64
// bits) that end in a non-zero one, without an exponent. Such a number is read here with no
// JsonNumber made and no check of the text's end on each digit; the Value
// made is the one scanNumber makes. Any other number, or a fault, is left
// to scanNumber, from the same place. The digits are taken in loops that
// the processor predicts: a number's length found at once by a vector
// compare makes the next token wait for it (the records' read was a sixth
// slower so in a trial).
inline bool JsonReader::scanShortNumber(Value& out) {
  // Room for the sign, the digits (20 at most, the point among them) and
  // the byte after them: no digit is read past the end.
  constexpr std::ptrdiff_t kRoom = 40;
  const char* c = c_;
  if (end_ - c < kRoom) return false;
  const bool negative = *c == '-';
  c += negative;
  const char* const first = c;
  std::uint64_t digits = static_cast<unsigned char>(*c) - unsigned{'0'};
  if (digits > 9) return false;
  ++c;
  // Takes the digits from c on, up to `limit`; true if more follow there.
  const auto takeDigits = [&](const char* limit) {
    std::uint64_t word;
    while (limit - c >= 8 && (std::memcpy(&word, c, 8), areEightDigits(word))) {
      digits = digits * 100'000'000 + valueOfEightDigits(word);
      c += 8;
    }
    for (; c < limit && isAsciiDigit(*c); ++c) digits = digits * 10 + static_cast<unsigned>(*c - '0');
    return isAsciiDigit(*c);
  };
  // A leading zero is a fault; more than 18 digits go to scanNumber.
  if (digits == 0 ? isAsciiDigit(*c) : takeDigits(first + 18)) return false;
  if (*c == '.') {
    ++c;
    const char* const fraction = c;
    const auto whole = c - 1 - first;
    if (numbers_ != Numbers::Decimal || takeDigits(fraction + (19 - whole)) ||
        c == fraction || (*c | 0x20) == 'e')
      return false;
    // Trailing zeros are normalised by the subclass.
    if (digits % 10 == 0) return false;
    out.setDecimalDigits(
        Value::DecimalDigits{digits, 0, static_cast<std::int16_t>(fraction - c), negative});
    c_ = c;
    return true;
  }
  if ((*c | 0x20) == 'e') return false;
  static_assert(999'999'999'999'999'999 <= std::numeric_limits<std::int64_t>::max());
  const auto integer = static_cast<std::int64_t>(digits);
  out = negative ? -integer : integer;
  c_ = c;
  return true;
}

namespace {

// The exponent written after 'e' or 'E' (`c` at its sign or first digit),
// saturated: no digit count can make it wrap. None, `c` after the sign,
// when no digit follows.
inline std::optional<std::int64_t> readExponent(const char*& c, const char* end) {
  bool negative = false;
  if (c < end && (*c == '+' || *c == '-')) negative = *c++ == '-';
  if (c == end || !isAsciiDigit(*c)) return std::nullopt;
  std::int64_t written = 0;
  for (; c < end && isAsciiDigit(*c); ++c) {
    written = written * 10 + (*c - '0');
    if (written > 1'000'000'000) written = 1'000'000'000;
  }
  return negative ? -written : written;
}

}  // namespace

bool JsonReader::scanNumber(Value& out) {
  // A local cursor, written back once: the member would be stored on every
  // digit, since the compiler cannot prove the stores to `digits` leave it be.
  const char* c = c_;
  const char* const end = end_;
  const char* const start = c;
  JsonNumber number{};
  number.negative = *c == '-';
  if (number.negative) ++c;
  if (c < end && *c == '0' && end - c > 1 && isAsciiDigit(c[1])) {
    fault(JsonFault::Number, "Leading 0 disallowed in number");
    c_ = c;
    return false;
  }
  if (c == end || !isAsciiDigit(*c)) {
    fault(JsonFault::Number, "No digits after initial minus");
    c_ = c;
    return false;
  }
  // The digits are gathered once, as they are checked: up to 19 significant
  // ones fit 64 bits (a leading "0" is not significant).
  constexpr int kFittingDigits = 19;
  std::uint64_t digits = 0;
  int significant = 0;
  // Takes digits eight at a time while they surely fit, then four once
  // (a number of 15 significant digits is then read without a digit loop).
  const auto takeEights = [&] {
    std::uint64_t word;
    while (significant + 8 <= kFittingDigits && end - c >= 8 && (std::memcpy(&word, c, 8), areEightDigits(word))) {
      digits = digits * 100'000'000 + valueOfEightDigits(word);
      significant += 8;
      c += 8;
    }
    std::uint32_t four;
    if (significant + 4 <= kFittingDigits && end - c >= 4 && (std::memcpy(&four, c, 4), areFourDigits(four))) {
      digits = digits * 10'000 + valueOfFourDigits(four);
      significant += 4;
      c += 4;
    }
  };
  if (*c == '0') {
    ++c;  // a lone 0 (a digit after it was refused above)
  } else {
    takeEights();
    for (; c < end && isAsciiDigit(*c); ++c) {
      if (significant < kFittingDigits) digits = digits * 10 + static_cast<unsigned>(*c - '0');
      ++significant;
    }
  }
  std::int64_t scale = 0;
  number.integral = true;
  if (c < end && *c == '.') {
    ++c;
    if (c == end || !isAsciiDigit(*c)) {
      fault(JsonFault::Number, "No digits after decimal point");
      c_ = c;
      return false;
    }
    if (digits != 0) {
      const char* before = c;
      takeEights();
      scale -= c - before;
    }
    for (; c < end && isAsciiDigit(*c); ++c) {
      --scale;
      if (digits == 0 && *c == '0') continue;
      if (significant < kFittingDigits) digits = digits * 10 + static_cast<unsigned>(*c - '0');
      ++significant;
    }
    number.integral = false;
  }
  if (c < end && (*c == 'e' || *c == 'E')) {
    ++c;
    const std::optional<std::int64_t> exponent = readExponent(c, end);
    if (!exponent) {
      fault(JsonFault::Number, "No digits after exponent");
      c_ = c;
      return false;
    }
    scale += *exponent;
    number.integral = false;
  }
  number.text = std::string_view(start, static_cast<std::size_t>(c - start));
  number.digitsFit = significant <= kFittingDigits;
  number.digits = digits;
  number.scale = scale;
  c_ = c;
  return storeNumber(number, out);
}

bool JsonReader::storeNumber(const JsonNumber& number, Value& out) {
  const std::uint64_t digits = number.digits;
  const std::int64_t scale = number.scale;
  // The common case, a plain integer within 64 bits, is made here.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (number.integral && number.digitsFit && digits <= kMax) {
    const auto integer = static_cast<std::int64_t>(digits);
    out = number.negative ? -integer : integer;
    return true;
  }
  // An exact decimal whose digits end in a non-zero one is kept as it
  // stands (what Decimal::assignFromParts does with one), without a call
  // to the subclass; the others are normalised there.
  if (numbers_ == Numbers::Decimal && number.digitsFit && digits % 10 != 0 && scale >= Decimal::kMinExponent &&
      scale <= Decimal::kMaxExponent) {
    out.setDecimalDigits(Value::DecimalDigits{digits, 0, static_cast<std::int16_t>(scale), number.negative});
    return true;
  }
  return makeNumber(number, out);
}

}  // namespace platform
