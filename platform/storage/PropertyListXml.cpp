// The XML property-list form. The reader understands exactly the elements a
// property list uses (plist, dict, key, array, string, integer, real, true,
// false, date, data) plus the XML declaration, a document type line,
// comments, CDATA sections and character references; it never loads
// anything from outside the bytes it is given.

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "platform/core/Date.h"
#include "platform/core/Strings.h"
#include "platform/security/Encoding.h"
#include "platform/storage/PropertyList.h"
#include "platform/storage/PropertyListInternal.h"

namespace platform::plist_detail {

namespace {

// ---- Dates: "YYYY-MM-DDTHH:MM:SSZ", whole seconds, UTC ----

std::string formatDate(Date date) {
  // Dates far outside any calendar in use are clamped to stay printable.
  double seconds = std::floor(std::clamp(date.secondsSince1970, -1e15, 1e15));
  // Flooring before truncating makes a fractional negative time round down to the earlier second.
  std::int64_t total = static_cast<std::int64_t>(seconds);
  // Floor division: total = -1 gives days = -1 and rest = 86399, that is 23:59:59 on the day
  // before the epoch.
  std::int64_t days = total >= 0 ? total / 86400 : (total - 86399) / 86400;
  std::int64_t rest = total - days * 86400;
  const auto [y, m, d] = civilFromDays(days);
  char buf[64];
  // A negative year prints a minus sign and then its magnitude with at least four digits; rest =
  // 3725 prints as 01:02:05.
  std::snprintf(buf, sizeof buf, "%s%04lld-%02u-%02uT%02u:%02u:%02uZ", y < 0 ? "-" : "",
                static_cast<long long>(y < 0 ? -y : y), m, d,
                static_cast<unsigned>(rest / 3600), static_cast<unsigned>(rest / 60 % 60),
                static_cast<unsigned>(rest % 60));
  return buf;
}

std::optional<Date> parseDate(std::string_view s) {
  // Fields may stop early ("2011-01-01" or "2011-01-01T10Z"); missing ones
  // are the start of their range.
  long long year = 0;
  // Month and day default to 1; hour, minute and second to 0.
  unsigned field[5] = {1, 1, 0, 0, 0};
  const char* p = s.data();
  const char* end = s.data() + s.size();
  bool negative = p < end && *p == '-';
  if (negative) ++p;
  auto r = std::from_chars(p, end, year);
  // The year needs at least four characters, so two-digit years are refused.
  if (r.ec != std::errc() || r.ptr - p < 4) return std::nullopt;
  if (negative) year = -year;
  p = r.ptr;
  static constexpr char kSeparators[5] = {'-', '-', 'T', ':', ':'};
  // Each further field needs its separator and exactly two digits, and the loop stops at the first
  // missing separator: "2011-01-01T10Z" reads month, day and hour, stops at 'Z' and leaves minute
  // and second at 0.
  for (int i = 0; i < 5 && p < end && *p == kSeparators[i]; ++i) {
    ++p;
    if (end - p < 2) return std::nullopt;
    r = std::from_chars(p, p + 2, field[i]);
    if (r.ec != std::errc() || r.ptr != p + 2) return std::nullopt;
    p += 2;
  }
  // The trailing 'Z' is optional, but nothing may follow it.
  if (p < end && *p == 'Z') ++p;
  if (p != end) return std::nullopt;
  // A second of 60 is allowed for a leap second; months and days may not be 0.
  static constexpr unsigned kMaximum[5] = {12, 31, 23, 59, 60};
  for (int i = 0; i < 5; ++i)
    if (field[i] > kMaximum[i] || (i < 2 && field[i] == 0)) return std::nullopt;
  // Bounding the year keeps the day count and the seconds computed from it within range.
  if (year < -1000000 || year > 1000000) return std::nullopt;
  std::int64_t days = daysFromCivil(year, field[0], field[1]);
  double seconds = static_cast<double>(days) * 86400 + field[2] * 3600.0 + field[3] * 60.0 + field[4];
  return Date::fromSeconds(seconds);
}

// ---- Numbers ----

std::string formatReal(double v) {
  // These words are among those parseReal accepts back.
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-infinity" : "+infinity";
  char buf[64];
  // to_chars without a precision writes the shortest text that reads back as the same double.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::optional<double> parseReal(std::string_view text) {
  // Case and surrounding white space are ignored, so " NaN " and "-Infinity" are accepted.
  const std::string word = toLowerAscii(trimView(text));
  if (word == "nan") return std::nan("");
  if (word == "inf" || word == "+inf" || word == "infinity" || word == "+infinity") return HUGE_VAL;
  if (word == "-inf" || word == "-infinity") return -HUGE_VAL;
  return parseDouble(word);
}

// Decimal, or hexadecimal after "0x" as some writers produce.
std::optional<std::int64_t> parseInteger(std::string_view text) {
  std::string_view s = trimView(text);
  // Hexadecimal takes no sign and may not exceed INT64_MAX; "0x" alone goes to the decimal parser.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    std::uint64_t v = 0;
    auto r = std::from_chars(s.data() + 2, s.data() + s.size(), v, 16);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size() || v > static_cast<std::uint64_t>(INT64_MAX)) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(v);
  }
  return parseInt64(s);
}

// ---- Reader ----

class XmlReader {
 public:
  // The bytes are viewed as text without copying and must outlive the reader.
  explicit XmlReader(std::span<const std::uint8_t> bytes)
      : s_(reinterpret_cast<const char*>(bytes.data()), bytes.size()) {}

  Result<Value> read() {
    auto v = document();
    // pos_ is where reading stopped, which locates the failure in the input.
    if (!v) return readFormatError(reason_ + " (near byte " + std::to_string(pos_) + ")");
    return std::move(*v);
  }

 private:
  // Attributes are not kept: tag() takes the name only up to the first white space.
  struct Tag {
    std::string name;
    bool closing = false;
    bool empty = false;  // <name/>
  };

  // Only the first reason is kept, since later failures follow from it.
  bool fail(std::string reason) {
    if (reason_.empty()) reason_ = std::move(reason);
    return false;
  }

  // substr clamps at the end of the input, so a prefix running past it simply fails to match.
  bool startsWith(std::string_view prefix) const { return s_.substr(pos_, prefix.size()) == prefix; }

  bool skipPast(std::string_view terminator) {
    auto at = s_.find(terminator, pos_);
    if (at == std::string_view::npos) return fail("unterminated markup");
    pos_ = at + terminator.size();
    return true;
  }

  // White space, the declaration, comments and the document type.
  bool skipMisc() {
    // Repeats until the next thing is not white space, a declaration, a comment or a document
    // type.
    for (;;) {
      while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
      if (startsWith("<?")) {
        if (!skipPast("?>")) return false;
      } else if (startsWith("<!--")) {
        if (!skipPast("-->")) return false;
      } else if (startsWith("<!DOCTYPE")) {
        // An internal subset would hold entity declarations; none are
        // honoured, so a document type with one is refused outright.
        auto close = s_.find('>', pos_);
        auto bracket = s_.find('[', pos_);
        // A '[' before the first '>' opens an internal subset.
        if (bracket != std::string_view::npos && bracket < close) return fail("document type subsets are not supported");
        if (!skipPast(">")) return false;
      } else {
        return true;
      }
    }
  }

  std::optional<Tag> tag() {
    if (!skipMisc()) return std::nullopt;
    if (pos_ >= s_.size() || s_[pos_] != '<') return fail("expected an element"), std::nullopt;
    // The tag ends at the first '>'; a leading '/' marks a closing tag and a trailing one <name/>,
    // and a tag with both is refused.
    auto close = s_.find('>', pos_);
    if (close == std::string_view::npos) return fail("unterminated element"), std::nullopt;
    std::string_view inner = s_.substr(pos_ + 1, close - pos_ - 1);
    pos_ = close + 1;
    Tag t;
    if (!inner.empty() && inner[0] == '/') {
      t.closing = true;
      inner.remove_prefix(1);
    }
    if (!inner.empty() && inner.back() == '/') {
      t.empty = true;
      inner.remove_suffix(1);
    }
    auto nameEnd = inner.find_first_of(" \t\r\n");
    t.name = std::string(inner.substr(0, nameEnd));
    if (t.name.empty() || (t.closing && t.empty)) return fail("malformed element"), std::nullopt;
    return t;
  }

  bool expectClose(const std::string& name) {
    auto t = tag();
    if (!t) return false;
    if (!t->closing || t->name != name) return fail("expected </" + name + ">");
    return true;
  }

  bool reference(std::string_view entity, std::string& out) {
    if (entity == "lt") return out += '<', true;
    if (entity == "gt") return out += '>', true;
    if (entity == "amp") return out += '&', true;
    if (entity == "quot") return out += '"', true;
    if (entity == "apos") return out += '\'', true;
    // Numeric references are decimal or, after 'x', hexadecimal, so "#x3C" and "#60" both give
    // '<'; zero, surrogates and values above 0x10FFFF are refused.
    if (entity.size() < 2 || entity[0] != '#') return fail("unknown entity");
    bool hex = entity[1] == 'x' || entity[1] == 'X';
    std::string_view digits = entity.substr(hex ? 2 : 1);
    std::uint32_t cp = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
    if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size() || cp == 0 ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return fail("bad character reference");
    }
    appendUtf8(out, cp);
    return true;
  }

  // Character data up to the next element, with references resolved.
  std::optional<std::string> text() {
    std::string out;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      // CDATA is copied as it stands, with no references resolved.
      if (startsWith("<![CDATA[")) {
        auto at = s_.find("]]>", pos_ + 9);
        if (at == std::string_view::npos) return fail("unterminated CDATA"), std::nullopt;
        out.append(s_.substr(pos_ + 9, at - pos_ - 9));
        pos_ = at + 3;
      } else if (startsWith("<!--")) {
        // A comment inside text is dropped, joining the text on both sides.
        if (!skipPast("-->")) return std::nullopt;
      } else if (c == '<') {
        break;
      } else if (c == '&') {
        auto semi = s_.find(';', pos_);
        // At most 12 characters may lie between '&' and ';'; a longer gap counts as unterminated.
        if (semi == std::string_view::npos || semi - pos_ > 12) return fail("unterminated entity"), std::nullopt;
        if (!reference(s_.substr(pos_ + 1, semi - pos_ - 1), out)) return std::nullopt;
        pos_ = semi + 1;
      } else {
        out += c;
        ++pos_;
      }
    }
    // Raw bytes are copied unchecked, so the whole result is validated once here.
    if (!isValidUtf8(out)) return fail("text is not valid UTF-8"), std::nullopt;
    return out;
  }

  // The text of a leaf element (empty for <name/>) and its closing tag.
  std::optional<std::string> leafText(const Tag& t) {
    // <name/> has no closing tag to read.
    if (t.empty) return std::string();
    auto content = text();
    if (!content || !expectClose(t.name)) return std::nullopt;
    return content;
  }

  std::optional<Value> document() {
    auto t = tag();
    if (!t) return std::nullopt;
    std::optional<Value> v;
    // The <plist> wrapper is optional; a bare value is read the same way.
    if (t->name == "plist" && !t->closing) {
      if (t->empty) return fail("empty plist element"), std::nullopt;
      auto inner = tag();
      if (!inner) return std::nullopt;
      v = value(*inner, 0);
      if (!v || !expectClose("plist")) return std::nullopt;
    } else {
      v = value(*t, 0);
      if (!v) return std::nullopt;
    }
    if (!skipMisc()) return std::nullopt;
    // After the value only white space, comments, declarations and a document type may follow.
    if (pos_ != s_.size()) return fail("content after the property list"), std::nullopt;
    return v;
  }

  std::optional<Value> value(const Tag& t, int depth) {
    if (t.closing) return fail("unexpected </" + t.name + ">"), std::nullopt;
    // Depth is 0 at the top value; array() and dictionary() pass depth + 1 to their items.
    if (depth > PropertyList::kMaxDepth) return fail("property list nested too deeply"), std::nullopt;
    const std::string& n = t.name;
    if (n == "dict") return dictionary(t, depth);
    if (n == "array") return array(t, depth);
    if (n == "true" || n == "false") {
      // Only white space or comments may come between <true> and </true>, since expectClose needs
      // the next thing to be an element.
      if (!t.empty && !expectClose(n)) return std::nullopt;
      return Value(n == "true");
    }
    auto content = leafText(t);
    if (!content) return std::nullopt;
    // String text is kept exactly, white space included, while integer, real and date text is
    // trimmed before parsing.
    if (n == "string") return Value(std::move(*content));
    if (n == "integer") {
      if (auto i = parseInteger(*content)) return Value(*i);
      return fail("bad integer"), std::nullopt;
    }
    if (n == "real") {
      if (auto r = parseReal(*content)) return Value(*r);
      return fail("bad real"), std::nullopt;
    }
    if (n == "date") {
      if (auto d = parseDate(trimView(*content))) return Value(*d);
      return fail("bad date"), std::nullopt;
    }
    if (n == "data") {
      // Writers wrap the text in indented lines.
      auto b = base64Decode(*content, Base64Alphabet::Standard, Base64Padding::Padded, Base64Whitespace::Ignore);
      if (b) return Value(std::move(*b));
      return fail("bad data"), std::nullopt;
    }
    return fail("unknown element <" + n + ">"), std::nullopt;
  }

  std::optional<Value> array(const Tag& t, int depth) {
    Array items;
    if (t.empty) return Value(std::move(items));
    for (;;) {
      auto next = tag();
      if (!next) return std::nullopt;
      // Any other closing tag reaches value(), which refuses it.
      if (next->closing && next->name == "array") return Value(std::move(items));
      auto item = value(*next, depth + 1);
      if (!item) return std::nullopt;
      items.push_back(std::move(*item));
    }
  }

  std::optional<Value> dictionary(const Tag& t, int depth) {
    Dictionary dict;
    if (t.empty) return Value(std::move(dict));
    for (;;) {
      auto keyTag = tag();
      if (!keyTag) return std::nullopt;
      if (keyTag->closing && keyTag->name == "dict") return Value(std::move(dict));
      // Keys and values alternate; anything but <key> or </dict> where a key belongs fails.
      if (keyTag->closing || keyTag->name != "key") return fail("expected <key>"), std::nullopt;
      auto key = leafText(*keyTag);
      if (!key) return std::nullopt;
      auto valueTag = tag();
      if (!valueTag) return std::nullopt;
      auto item = value(*valueTag, depth + 1);
      if (!item) return std::nullopt;
      // A key already present passes this check even at the limit.
      if (dict.size() >= PropertyList::kMaxDictionaryEntries && !dict.contains(*key)) {
        return fail("dictionary has too many entries"), std::nullopt;
      }
      dict.set(std::move(*key), std::move(*item));
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::string reason_;
};

// ---- Writer ----

void escapeInto(std::string& out, std::string_view text) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    // Quotes need no escaping, since text is written only as element content.
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      default:
        // Control characters cannot appear in XML text as they are; a
        // carriage return would be read back as a line feed.
        if (u < 0x20 && c != '\t' && c != '\n') {
          char buf[8];
          std::snprintf(buf, sizeof buf, "&#x%x;", u);
          out += buf;
        } else {
          out += c;
        }
    }
  }
}

void element(std::string& out, int indent, const char* name, std::string_view text) {
  // One tab per level of nesting.
  out.append(static_cast<std::size_t>(indent), '\t');
  out += '<';
  out += name;
  out += '>';
  escapeInto(out, text);
  out += "</";
  out += name;
  out += ">\n";
}

void writeValue(std::string& out, const Value& v, int indent) {
  const std::string pad(static_cast<std::size_t>(indent), '\t');
  switch (v.type()) {
    case Value::Type::Bool: out += pad + (v.asBool() ? "<true/>\n" : "<false/>\n"); return;
    case Value::Type::Int: return element(out, indent, "integer", std::to_string(v.asInt()));
    case Value::Type::Double: return element(out, indent, "real", formatReal(v.asDouble()));
    case Value::Type::String: return element(out, indent, "string", v.asString());
    case Value::Type::Date: return element(out, indent, "date", formatDate(v.asDate()));
    case Value::Type::Data: return element(out, indent, "data", base64Encode(v.asData()));
    case Value::Type::Array:
      // Empty containers are written as self-closing elements, which array() and dictionary() read
      // back as empty.
      if (v.asArray().empty()) {
        out += pad + "<array/>\n";
        return;
      }
      out += pad + "<array>\n";
      for (const Value& item : v.asArray()) writeValue(out, item, indent + 1);
      out += pad + "</array>\n";
      return;
    case Value::Type::Dictionary:
      if (v.asDictionary().empty()) {
        out += pad + "<dict/>\n";
        return;
      }
      out += pad + "<dict>\n";
      for (const auto& [key, item] : v.asDictionary()) {
        // Each key sits at the same indent as its value, one level inside <dict>.
        element(out, indent + 1, "key", key);
        writeValue(out, item, indent + 1);
      }
      out += pad + "</dict>\n";
      return;
    case Value::Type::Null:
    case Value::Type::Object: return;  // refused before writing starts
  }
}

}  // namespace

Result<Value> parseXml(std::span<const std::uint8_t> bytes) {
  return XmlReader(bytes).read();
}

Bytes writeXml(const Value& value) {
  // The declaration and the <plist> wrapper are fixed, and document() skips or accepts both when
  // reading.
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n";
  writeValue(out, value, 0);
  out += "</plist>\n";
  return Bytes(out.begin(), out.end());
}

}  // namespace platform::plist_detail
