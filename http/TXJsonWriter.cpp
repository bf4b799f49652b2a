#include "http/TXJsonWriter.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <typeinfo>
#include <vector>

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
    std::string out;
    out.reserve(128);
    if (appendValue(value, out)) return out;
  }
  if (const TXJsonProxy* proxy = proxyOf(value); proxy && proxyHops < kMaxProxyHops) {
    if (auto text = write(proxy->proxyForJson(), proxyHops + 1)) return text;
  }
  addError(TXJsonErrorCode::Fragment, "Not valid type for JSON");
  return std::nullopt;
}

bool TXJsonWriter::appendValue(const Value& value, std::string& out) {
  switch (value.type()) {
    case Value::Type::Dictionary: return appendDictionary(value.asDictionary(), out);
    case Value::Type::Array: return appendArray(value.asArray(), out);
    case Value::Type::String: return appendString(value.asString(), out);
    case Value::Type::Bool:
    case Value::Type::Int:
    case Value::Type::Double: return appendNumber(value, out);
    case Value::Type::Null: out += "null"; return true;
    case Value::Type::Object: return appendObject(value, out);
    default: break;
  }
  return unsupported(value);
}

bool TXJsonWriter::appendObject(const Value& value, std::string& out) {
  if (const Decimal* decimal = Decimal::from(value)) {
    decimal->appendTo(out);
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

bool TXJsonWriter::appendNumber(const Value& value, std::string& out) {
  char buf[32];
  std::to_chars_result r{};
  if (value.isBool()) {
    out += value.asBool() ? "true" : "false";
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
  out.append(buf, r.ptr);
  return true;
}

bool TXJsonWriter::appendArray(const platform::Array& array, std::string& out) {
  if (!enterNesting()) return false;
  out += '[';
  bool first = true;
  for (const Value& item : array) {
    if (!first) out += ',';
    first = false;
    if (human_) appendIndent(out);
    if (!appendValue(item, out)) return false;
  }
  leaveNesting();
  if (human_ && !array.empty()) appendIndent(out);
  out += ']';
  return true;
}

bool TXJsonWriter::appendDictionary(const platform::Dictionary& dict, std::string& out) {
  if (!enterNesting()) return false;
  out += '{';
  const bool written = sorted_ ? appendMembers(sortedEntries(dict), out) : appendMembers(dict.entries(), out);
  if (!written) return false;
  leaveNesting();
  if (human_ && !dict.empty()) appendIndent(out);
  out += '}';
  return true;
}

template <class Entries>
bool TXJsonWriter::appendMembers(const Entries& entries, std::string& out) {
  bool first = true;
  for (const auto& item : entries) {
    const platform::Dictionary::Entry& entry = entryOf(item);
    if (!first) out += ',';
    first = false;
    if (human_) appendIndent(out);
    if (!appendString(entry.first, out)) return false;
    out += human_ ? " : " : ":";
    if (!appendValue(entry.second, out)) {
      addUnsupportedKeyError(entry.first);
      return false;
    }
  }
  return true;
}

bool TXJsonWriter::appendString(const std::string& s, std::string& out) {
  static const char* const kHex = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const ByteClass kind = kByteClasses[c];
    if (kind == kCopy) {
      ++i;
      continue;
    }
    if (kind == kMultibyte) {
      // A string that is not UTF-8 has no JSON text any reader would take.
      const std::size_t length = platform::utf8SequenceLength(std::string_view(s).substr(i));
      if (length == 0) {
        addError(TXJsonErrorCode::NotUtf8, "String is not valid UTF-8");
        return false;
      }
      i += length;
      continue;
    }
    out.append(s, run, i - run);
    run = ++i;
    out += '\\';
    switch (c) {
      case '\b': out += 'b'; break;
      case '\t': out += 't'; break;
      case '\n': out += 'n'; break;
      case '\f': out += 'f'; break;
      case '\r': out += 'r'; break;
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      default:
        out += "u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out.append(s, run, s.size() - run);
  out += '"';
  return true;
}

void TXJsonWriter::addUnsupportedKeyError(const std::string& key) {
  addErrorWithCode(static_cast<unsigned>(TXJsonErrorCode::Unsupported), "Unsupported value for key " + key + " in object");
}

void TXJsonWriter::appendIndent(std::string& out) const {
  out += '\n';
  out.append(static_cast<std::size_t>(depth_) * 2, ' ');
}

std::optional<std::string> JSONRepresentation(const Value& value) {
  TXJsonWriter writer;
  return writer.stringWithObject(value);
}

}  // namespace fv
