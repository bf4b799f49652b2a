#include "http/TXJsonWriter.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <memory>
#include <typeinfo>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "http/Decimal.h"
#include "platform/core/Strings.h"

namespace fv {

using platform::Value;

namespace {

// A proxy may answer another proxy; a chain this long is taken for a loop.
constexpr unsigned kMaxProxyHops = 64;

const TXJsonProxy* proxyOf(const Value& value) {
  if (!value.isObject()) return nullptr;
  return dynamic_cast<const TXJsonProxy*>(value.asObject().get());
}

// Resolves a chain of proxies to the value that stands in JSON; nothing when
// the chain does not end.
std::optional<Value> resolveProxy(const TXJsonProxy& proxy) {
  Value value = proxy.proxyForJson();
  for (unsigned hops = 1; hops < kMaxProxyHops; ++hops) {
    const TXJsonProxy* next = proxyOf(value);
    if (!next) return value;
    value = next->proxyForJson();
  }
  return std::nullopt;
}

std::string className(const Value& value) {
  if (!value.isObject()) return platform::typeName(value.type());
  const platform::Object& object = *value.asObject();
  const char* mangled = typeid(object).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? demangled.get() : mangled;
}

// The entries sorted by key (byte order, which is code point order in UTF-8).
[[gnu::noinline]] std::vector<const platform::Dictionary::Entry*> sortedEntries(const platform::Dictionary& dict) {
  std::vector<const platform::Dictionary::Entry*> entries;
  entries.reserve(dict.size());
  for (const auto& entry : dict) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  return entries;
}

const platform::Dictionary::Entry& entryOf(const platform::Dictionary::Entry& entry) { return entry; }
const platform::Dictionary::Entry& entryOf(const platform::Dictionary::Entry* entry) { return *entry; }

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

// Whether the reader reads `text`, the shortest text of `d`, back as `d`: it
// reads a number with a fraction or an exponent as a Decimal, whose exponent
// is bounded (a value past it is refused, one below it loses digits).
// Between 1e-100 and 1e100 every double's text fits; only the extremes (down
// to the subnormals, up to 1.8e308) are asked.
bool readsBack(double d, std::string_view text) {
  const double magnitude = std::fabs(d);
  if (magnitude == 0 || (magnitude >= 1e-100 && magnitude < 1e100)) return true;
  const auto decimal = Decimal::fromString(text);
  return decimal && decimal->doubleValue() == d;
}

}  // namespace

// The text being written. `text` is kept longer than what is written so far
// (`used`): a piece of known length is written after one check for room,
// where appending to a string checks its capacity for every character.
class TXJsonWriter::Out {
 public:
  // Room for `n` more bytes; the write position.
  char* room(std::size_t n) {
    if (text_.size() - used_ < n) grow(n);
    return text_.data() + used_;
  }
  // Counts `n` bytes written at room()'s position.
  void wrote(std::size_t n) { used_ += n; }
  // Marks the end of what was written at room()'s position.
  void wroteUpTo(const char* end) { used_ = static_cast<std::size_t>(end - text_.data()); }
  void put(char c) {
    *room(1) = c;
    ++used_;
  }
  void put(const char* p, std::size_t n) {
    std::memcpy(room(n), p, n);
    used_ += n;
  }
  std::string take() {
    text_.resize(used_);
    return std::move(text_);
  }

 private:
  [[gnu::noinline]] void grow(std::size_t n) { text_.resize(std::max(2 * text_.size(), used_ + n + 128)); }

  std::string text_;
  std::size_t used_ = 0;
};

std::optional<std::string> TXJsonWriter::stringWithObject(const Value& value) { return write(value, 0); }

std::optional<std::string> TXJsonWriter::stringWithObject(const Value& value, platform::Error* error) {
  auto text = write(value, 0);
  if (!text) reportLastError(error);
  return text;
}

std::optional<std::string> TXJsonWriter::write(const Value& value, unsigned proxyHops) {
  clearErrorTrace();
  human_ = humanReadable();
  sorted_ = sortKeys();
  if (value.isDictionary() || value.isArray()) {
    depth_ = 0;
    Out out;
    if (appendValue(value, out)) return out.take();
  }
  if (const TXJsonProxy* proxy = proxyOf(value); proxy && proxyHops < kMaxProxyHops) {
    if (auto text = write(proxy->proxyForJson(), proxyHops + 1)) return text;
  }
  addError(TXJsonErrorCode::Fragment, "Not valid type for JSON");
  return std::nullopt;
}

bool TXJsonWriter::appendValue(const Value& value, Out& out) {
  switch (value.type()) {
    case Value::Type::Dictionary: return appendDictionary(value.asDictionary(), out);
    case Value::Type::Array: return appendArray(value.asArray(), out);
    case Value::Type::String: return appendString(value.asString(), out);
    case Value::Type::Bool:
    case Value::Type::Int:
    case Value::Type::Double: return appendNumber(value, out);
    case Value::Type::Null: out.put("null", 4); return true;
    case Value::Type::Object: return appendObject(value, out);
    default: break;
  }
  return unsupported(value);
}

bool TXJsonWriter::appendObject(const Value& value, Out& out) {
  if (const Decimal* decimal = Decimal::from(value)) {
    out.wroteUpTo(decimal->writeTo(out.room(Decimal::kMaxTextLength)));
    return true;
  }
  if (const TXJsonProxy* proxy = proxyOf(value)) {
    // The resolved value is no proxy, so this recursion is one level.
    if (auto standIn = resolveProxy(*proxy)) return appendValue(*standIn, out);
  }
  return unsupported(value);
}

bool TXJsonWriter::unsupported(const Value& value) {
  addError(TXJsonErrorCode::Unsupported, "JSON serialisation not supported for ", className(value));
  return false;
}

bool TXJsonWriter::appendNumber(const Value& value, Out& out) {
  char buf[32];
  std::to_chars_result r{};
  if (value.isBool()) {
    if (value.asBool()) out.put("true", 4);
    else out.put("false", 5);
    return true;
  }
  if (value.isInt()) {
    r = std::to_chars(buf, buf + sizeof buf, value.asInt());
  } else {
    const double d = value.asDouble();
    if (std::isnan(d)) {
      addError(TXJsonErrorCode::Unsupported, "NaN is not a valid number in JSON");
      return false;
    }
    if (std::isinf(d)) {
      addError(TXJsonErrorCode::Unsupported, "Infinity is not a valid number in JSON");
      return false;
    }
    r = std::to_chars(buf, buf + sizeof buf, d);  // shortest text that reads back as d
    if (!readsBack(d, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)))) {
      addError(TXJsonErrorCode::Unsupported, "Number out of the range JSON numbers are read in: ",
               std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
      return false;
    }
  }
  out.put(buf, static_cast<std::size_t>(r.ptr - buf));
  return true;
}

bool TXJsonWriter::appendArray(const platform::Array& array, Out& out) {
  if (!enterNesting()) return false;
  out.put('[');
  bool first = true;
  for (const Value& item : array) {
    if (!first) out.put(',');
    first = false;
    if (human_) appendIndent(out);
    if (!appendValue(item, out)) return false;
  }
  leaveNesting();
  if (human_ && !array.empty()) appendIndent(out);
  out.put(']');
  return true;
}

bool TXJsonWriter::appendDictionary(const platform::Dictionary& dict, Out& out) {
  if (!enterNesting()) return false;
  out.put('{');
  const bool written = sorted_ ? appendMembers(sortedEntries(dict), out) : appendMembers(dict.entries(), out);
  if (!written) return false;
  leaveNesting();
  if (human_ && !dict.empty()) appendIndent(out);
  out.put('}');
  return true;
}

template <class Entries>
bool TXJsonWriter::appendMembers(const Entries& entries, Out& out) {
  bool first = true;
  for (const auto& item : entries) {
    const platform::Dictionary::Entry& entry = entryOf(item);
    if (!first) out.put(',');
    first = false;
    if (human_) appendIndent(out);
    if (!appendString(entry.first, out)) return false;
    if (human_) out.put(" : ", 3);
    else out.put(':');
    if (!appendValue(entry.second, out)) {
      addUnsupportedKeyError(entry.first);
      return false;
    }
  }
  return true;
}

bool TXJsonWriter::appendString(const std::string& s, Out& out) {
  const char* p = s.data();
  const char* const end = p + s.size();
  const char* special = firstSpecialByte(p, end);
  if (special == end) {
    char* w = out.room(s.size() + 2);
    *w++ = '"';
    std::memcpy(w, p, s.size());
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
        const std::size_t length =
            platform::utf8SequenceLength(std::string_view(p, static_cast<std::size_t>(end - p)));
        if (length == 0) {
          addError(TXJsonErrorCode::NotUtf8, "String is not valid UTF-8");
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

void TXJsonWriter::addUnsupportedKeyError(const std::string& key) {
  addErrorWithCode(static_cast<unsigned>(TXJsonErrorCode::Unsupported), "Unsupported value for key " + key + " in object");
}

void TXJsonWriter::appendIndent(Out& out) const {
  const std::size_t spaces = static_cast<std::size_t>(depth_) * 2;
  char* w = out.room(spaces + 1);
  *w = '\n';
  std::memset(w + 1, ' ', spaces);
  out.wrote(spaces + 1);
}

std::optional<std::string> JSONRepresentation(const Value& value) {
  TXJsonWriter writer;
  return writer.stringWithObject(value);
}

}  // namespace fv
