#include "platform/core/JsonWriter.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/core/ShortCopy.h"
#include "platform/core/Strings.h"

namespace platform {

namespace {

// The entries sorted by key (byte order, which is code point order in UTF-8).
[[gnu::noinline]] std::vector<const Dictionary::Entry*> sortedEntries(const Dictionary& dict) {
  std::vector<const Dictionary::Entry*> entries;
  entries.reserve(dict.size());
  for (const auto& entry : dict) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  return entries;
}

const Dictionary::Entry& entryOf(const Dictionary::Entry& entry) { return entry; }
const Dictionary::Entry& entryOf(const Dictionary::Entry* entry) { return *entry; }

// What the string writer does with a byte: copy it, escape it, or check the
// UTF-8 sequence it starts.
enum ByteClass : unsigned char { kCopy, kEscape, kMultibyte };
constexpr std::array<ByteClass, 256> kByteClasses = [] {
  std::array<ByteClass, 256> classes{};
  for (int c = 0; c < 256; ++c) {
    classes[c] = c >= 0x80 ? kMultibyte : (c < 0x20 || c == '"' || c == '\\') ? kEscape : kCopy;
  }
  return classes;
}();

#if defined(__SSE2__)
// One bit per byte of `bytes` that is not copied as it is: a control
// character, a quote, a backslash or a byte of a multibyte character.
unsigned specialBytes(__m128i bytes) {
  // Signed compare: below 0x20 and from 0x80 up (negative) are both less.
  const __m128i outside = _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20));
  const __m128i quote = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, backslash), outside)));
}
#endif

// The first byte from `p` on that is not copied as it is, or `end`.
const char* firstSpecialByte(const char* p, const char* end) {
#if defined(__SSE2__)
  for (; end - p >= 16; p += 16) {
    if (const unsigned mask = specialBytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))))
      return p + __builtin_ctz(mask);
  }
#endif
  while (p < end && kByteClasses[static_cast<unsigned char>(*p)] == kCopy) ++p;
  return p;
}

// Writes the escape of `c` (a kEscape byte) at `w`; answers its end.
char* writeEscape(unsigned char c, char* w) {
  static const char* const kHex = "0123456789abcdef";
  *w++ = '\\';
  switch (c) {
    case '\b': *w++ = 'b'; break;
    case '\t': *w++ = 't'; break;
    case '\n': *w++ = 'n'; break;
    case '\f': *w++ = 'f'; break;
    case '\r': *w++ = 'r'; break;
    case '"': *w++ = '"'; break;
    case '\\': *w++ = '\\'; break;
    default:
      *w++ = 'u';
      *w++ = '0';
      *w++ = '0';
      *w++ = kHex[c >> 4];
      *w++ = kHex[c & 15];
  }
  return w;
}

}  // namespace

namespace {

// What the thread's last write took. Plain data, so that a write from a
// thread's destructors still finds it.
constinit thread_local std::size_t tLastLength = 0;

}  // namespace

std::size_t JsonWriter::startingRoom() {
  // The slack lets a document that changed a little still fit.
  return std::max<std::size_t>(256, tLastLength + tLastLength / 16);
}

JsonWriter::Out::Out() {
  // Sizing the string clears its room once (a short write after a long one
  // pays for clearing the long one's room); only what is written is read.
  room_.resize(startingRoom());
  text_ = room_.data();
  capacity_ = room_.size();
}

void JsonWriter::Out::put(const char* p, std::size_t n) {
  std::memcpy(room(n), p, n);
  used_ += n;
}

void JsonWriter::Out::grow(std::size_t n) {
  room_.resize(std::max(2 * capacity_, used_ + n));
  text_ = room_.data();
  capacity_ = room_.size();
}

std::string JsonWriter::Out::take() {
  room_.resize(used_);
  tLastLength = used_;
  // A text much shorter than its room (the thread's last write was larger)
  // is not handed over with the room: the caller may keep it long.
  if (room_.capacity() > 2 * used_ + 4096) room_.shrink_to_fit();
  text_ = nullptr;
  capacity_ = used_ = 0;
  return std::move(room_);
}

std::optional<std::string> JsonWriter::write(const Value& value, Layout layout, KeyOrder order, unsigned maxDepth) {
  layout_ = layout;
  order_ = order;
  depth_ = 0;
  indent_ = 0;
  maxDepth_ = std::min(maxDepth, kNestingCeiling);
  Out out;
  if (!writeValue(value, out)) return std::nullopt;
  return out.take();
}

bool JsonWriter::writeValue(const Value& value, Out& out) {
  switch (value.type()) {
    case Value::Type::Dictionary: return writeDictionary(value.asDictionary(), out);
    case Value::Type::Array: return writeArray(value.asArray(), out);
    case Value::Type::String: return writeString(value.asString(), StringRole::Value, out);
    case Value::Type::Int: {
      char* w = out.room(24);
      out.wroteUpTo(std::to_chars(w, w + 24, value.asInt()).ptr);
      return true;
    }
    case Value::Type::Bool:
      if (value.asBool()) out.put("true", 4);
      else out.put("false", 5);
      return true;
    case Value::Type::Double: return writeDouble(value.asDouble(), out);
    case Value::Type::Null: out.put("null", 4); return true;
    case Value::Type::Object: return writeObject(value, out);
    default: break;
  }
  unsupported(value);
  return false;
}

// A container inside a container is written by a direct call, not through
// writeValue: one call per level, whose returns a deep tree unwinds all at
// once, past what the processor predicts.
inline bool JsonWriter::writeElement(const Value& value, Out& out) {
  if (value.isDictionary()) return writeDictionary(value.asDictionary(), out);
  if (value.isArray()) return writeArray(value.asArray(), out);
  return writeValue(value, out);
}

bool JsonWriter::writeArray(const Array& array, Out& out) {
  if (!enterLevel()) return false;
  ++indent_;
  out.put('[');
  bool first = true;
  for (const Value& item : array) {
    if (!first) out.put(',');
    first = false;
    if (layout_ == Layout::Pretty) writeIndent(out);
    if (!writeElement(item, out)) return false;
  }
  leaveLevel();
  --indent_;
  if (layout_ == Layout::Pretty && !array.empty()) writeIndent(out);
  out.put(']');
  return true;
}

bool JsonWriter::writeDictionary(const Dictionary& dict, Out& out) {
  if (!enterLevel()) return false;
  ++indent_;
  out.put('{');
  const bool written =
      order_ == KeyOrder::Sorted ? writeMembers(sortedEntries(dict), out) : writeMembers(dict.entries(), out);
  if (!written) return false;
  leaveLevel();
  --indent_;
  if (layout_ == Layout::Pretty && !dict.empty()) writeIndent(out);
  out.put('}');
  return true;
}

template <class Entries>
inline bool JsonWriter::writeMembers(const Entries& entries, Out& out) {
  const bool pretty = layout_ == Layout::Pretty;
  const std::size_t colonLength = pretty ? std::strlen(prettyColon_) : 0;
  bool first = true;
  for (const auto& item : entries) {
    const Dictionary::Entry& entry = entryOf(item);
    if (!first) out.put(',');
    first = false;
    if (pretty) writeIndent(out);
    if (!writeString(entry.first, StringRole::Key, out)) return false;
    // The compact colon is one byte: no copy of a length known only here.
    if (pretty) out.put(prettyColon_, colonLength);
    else out.put(':');
    if (!writeElement(entry.second, out)) {
      memberFailed(entry.first);
      return false;
    }
  }
  return true;
}

// The string loop's speed moves by up to half with where it falls against
// the 64-byte lines of code (the same code wrote the escaped strings in
// 460 µs or 640 µs as other functions of this file changed size): its loops
// start on a line of their own.
#if defined(__GNUC__) && !defined(__clang__)
#define FV_LOOPS_ON_THEIR_OWN_LINES [[gnu::optimize("align-loops=64")]]
#else
#define FV_LOOPS_ON_THEIR_OWN_LINES
#endif
FV_LOOPS_ON_THEIR_OWN_LINES bool JsonWriter::writeString(std::string_view s, StringRole role, Out& out) {
  const char* p = s.data();
  const char* const end = p + s.size();
  const char* special = firstSpecialByte(p, end);
  if (special == end) {
    char* w = out.room(s.size() + 2);
    *w++ = '"';
    if (s.size() <= 16) copyShort(w, p, s.size());
    else std::memcpy(w, p, s.size());
    w[s.size()] = '"';
    out.wrote(s.size() + 2);
    return true;
  }
  out.put('"');
  out.put(p, static_cast<std::size_t>(special - p));
  // The rest is written a piece at a time, each after one check for room
  // for its longest form (every byte escaped).
  constexpr std::size_t kPiece = 256;
  constexpr std::size_t kLongestEscape = 6;  // "\u001f"
  for (p = special; p < end;) {
    const std::size_t n = std::min<std::size_t>(kPiece, static_cast<std::size_t>(end - p));
    const char* const pieceEnd = p + n;
    // A multibyte character may run past the piece's end by three bytes.
    char* w = out.room(n * kLongestEscape + 3);
    while (p < pieceEnd) {
      const auto c = static_cast<unsigned char>(*p);
      const ByteClass kind = kByteClasses[c];
      if (kind == kCopy) {
        *w++ = static_cast<char>(c);
        ++p;
      } else if (kind == kEscape) {
        w = writeEscape(c, w);
        ++p;
      } else {
        // A string that is not UTF-8 has no JSON text any reader would take.
        const std::size_t length = utf8SequenceLength(std::string_view(p, static_cast<std::size_t>(end - p)));
        if (length == 0) {
          notUtf8(role);
          return false;
        }
        std::memcpy(w, p, length);
        w += length;
        p += length;
      }
    }
    out.wroteUpTo(w);
  }
  out.put('"');
  return true;
}

void JsonWriter::writeIndent(Out& out) const {
  const std::size_t spaces = static_cast<std::size_t>(indent_) * 2;
  char* w = out.room(spaces + 1);
  *w = '\n';
  std::memset(w + 1, ' ', spaces);
  out.wrote(spaces + 1);
}

}  // namespace platform
