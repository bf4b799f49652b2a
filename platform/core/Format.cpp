/*
 * Turns a printf-like format string and a list of already-typed Arg values into text without
 * undefined behaviour. formatArgs scans the string once: it copies literal text, parses each
 * %-spec into a Spec, and takes arguments in order through a helper that hands back a null Arg
 * once the list runs out. appendConversion coerces each argument to the kind its conversion wants.
 * It then either hands numbers to snprintf with a matching length modifier, or pads text itself by
 * counting code points. Written and '*' widths and precisions are clamped to kMaxWidth.
 */
#include "platform/core/Format.h"

#include <cstdio>

#include "platform/core/Strings.h"

namespace platform {

namespace format_detail {

Arg Arg::fromValue(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null: return null();
    case Value::Type::Bool: return boolean(v.asBool());
    case Value::Type::Int: return signedInt(v.asInt(), 64);
    case Value::Type::Double: return real(v.asDouble());
    case Value::Type::String: return textView(v.asString());
    // Object Values keep their object's address so that %p can print it; the remaining types fall
    // to the default case with no address.
    case Value::Type::Object: return described(v.description(), v.asObject().get());
    default: return described(v.description(), nullptr);
  }
}

}  // namespace format_detail

namespace {

using format_detail::Arg;
using Kind = Arg::Kind;

// 1 << 20 is 1,048,576, the cap on every width and precision, so one conversion never asks for
// more than that much padding.
constexpr int kMaxWidth = 1 << 20;

struct Spec {
  std::string flags;  // as written, in order
  // -1 means none was written; 0 is a real width or precision.
  int width = -1;
  int precision = -1;
  char conversion = 0;

  bool leftAlign() const { return flags.find('-') != std::string::npos; }
};

std::int64_t textToInt(std::string_view text) {
  text = trimView(text);
  if (auto i = parseInt64(text)) return *i;
  // Text that is not an integer, such as "2.5", is parsed as a double and truncated the same way a
  // Double argument is; unparsable text such as "x" gives 0.
  if (auto d = parseDouble(text)) return Value(*d).asInt();
  return 0;
}

std::int64_t asSigned(const Arg& a) {
  switch (a.kind()) {
    case Kind::Bool: return a.boolValue() ? 1 : 0;
    case Kind::Signed: return a.signedValue();
    case Kind::Unsigned: return static_cast<std::int64_t>(a.unsignedValue());
    case Kind::Double: return Value(a.doubleValue()).asInt();  // truncates, saturates, NaN -> 0
    case Kind::Text: return textToInt(a.text());
    case Kind::Pointer: return static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(a.address()));
    case Kind::Null: return 0;
  }
  return 0;
}

// A negative signed value reads as the unsigned number of its own width, as
// C's %u and %x do for a matching argument.
std::uint64_t asUnsigned(const Arg& a) {
  if (a.kind() == Kind::Unsigned) return a.unsignedValue();
  const std::int64_t v = asSigned(a);
  const unsigned bits = a.kind() == Kind::Signed ? a.bits() : 64;
  const auto u = static_cast<std::uint64_t>(v);
  // The mask keeps only the argument's own width: an int8_t of -1 becomes 255 and an int of -1
  // becomes 0xffffffff, while 64-bit values skip the mask, which also avoids shifting by 64.
  return bits >= 64 ? u : u & ((std::uint64_t{1} << bits) - 1);
}

double asDouble(const Arg& a) {
  switch (a.kind()) {
    case Kind::Double: return a.doubleValue();
    case Kind::Unsigned: return static_cast<double>(a.unsignedValue());
    case Kind::Text: {
      auto d = parseDouble(trimView(a.text()));
      return d ? *d : 0;
    }
    // Bool, Signed, Pointer and Null go through the integer reading.
    default: return static_cast<double>(asSigned(a));
  }
}

std::string addressText(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(p)));
  return buf;
}

std::string textForm(const Arg& a) {
  switch (a.kind()) {
    case Kind::Null: return "(null)";
    case Kind::Bool: return a.boolValue() ? "1" : "0";
    case Kind::Signed: return std::to_string(a.signedValue());
    case Kind::Unsigned: return std::to_string(a.unsignedValue());
    case Kind::Double: return Value(a.doubleValue()).description();
    case Kind::Text: return std::string(a.text());
    case Kind::Pointer: return addressText(a.address());
  }
  return {};
}

std::size_t codePoints(std::string_view s) {
  std::size_t n = 0;
  // Counts every byte that is not a UTF-8 continuation byte (bit pattern 10xxxxxx), so a two-byte
  // character counts once.
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Pads to the width in characters; a precision keeps at most that many bytes,
// never cutting a character in two.
void appendText(std::string& out, std::string_view text, const Spec& spec) {
  if (spec.precision >= 0 && text.size() > static_cast<std::size_t>(spec.precision)) {
    std::size_t cut = static_cast<std::size_t>(spec.precision);
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut);
  }
  const std::size_t len = codePoints(text);
  // Width 3 with a one-character, two-byte text pads 2 spaces, not 1.
  const std::size_t pad = spec.width > 0 && static_cast<std::size_t>(spec.width) > len ? spec.width - len : 0;
  if (!spec.leftAlign()) out.append(pad, ' ');
  out.append(text);
  if (spec.leftAlign()) out.append(pad, ' ');
}

// Hands one number to the C library with the flags, width and precision as
// written and a length modifier that matches `value` exactly.
template <class T>
void appendPrintf(std::string& out, const Spec& spec, const char* length, char conversion, T value) {
  std::string f(1, '%');
  f += spec.flags;
  if (spec.width >= 0) f += std::to_string(spec.width);
  if (spec.precision >= 0) f.append(1, '.').append(std::to_string(spec.precision));
  f += length;
  f += conversion;
  // The first call only measures; n <= 0 covers both empty output and an encoding failure, and in
  // either case nothing is appended.
  const int n = std::snprintf(nullptr, 0, f.c_str(), value);
  if (n <= 0) return;
  const std::size_t at = out.size();
  // The extra byte takes snprintf's terminating NUL, and the resize that follows drops it again.
  out.resize(at + static_cast<std::size_t>(n) + 1);
  std::snprintf(out.data() + at, static_cast<std::size_t>(n) + 1, f.c_str(), value);
  out.resize(at + static_cast<std::size_t>(n));
}

void appendConversion(std::string& out, const Spec& spec, const Arg& a) {
  switch (spec.conversion) {
    case 'd':
    case 'i':
      // Unsigned values above INT64_MAX would turn negative as long long, so they print through
      // %llu instead: UINT64_MAX under %d prints 18446744073709551615.
      if (a.kind() == Kind::Unsigned && a.unsignedValue() > static_cast<std::uint64_t>(INT64_MAX))
        appendPrintf(out, spec, "ll", 'u', static_cast<unsigned long long>(a.unsignedValue()));
      else
        appendPrintf(out, spec, "ll", 'd', static_cast<long long>(asSigned(a)));
      return;
    case 'u':
    case 'x':
    case 'X':
    case 'o':
      // Passes the format's own letter on to snprintf, so %x, %X, %o and %u keep their base and
      // case.
      appendPrintf(out, spec, "ll", spec.conversion, static_cast<unsigned long long>(asUnsigned(a)));
      return;
    case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A':
      // No length modifier is passed, since the value goes in as a double; an 'L' in the format
      // was skipped and is not passed on.
      appendPrintf(out, spec, "", spec.conversion, asDouble(a));
      return;
    case 'c': {
      std::string ch;
      if (a.kind() == Kind::Text) {
        std::string_view t = a.text();
        // Text takes its first character whole, meaning the lead byte plus any continuation bytes
        // after it; empty text gives an empty character.
        std::size_t end = t.empty() ? 0 : 1;
        while (end < t.size() && (static_cast<unsigned char>(t[end]) & 0xC0) == 0x80) ++end;
        ch = t.substr(0, end);
      } else {
        // Numbers are taken as a code point from their low 32 bits and written as UTF-8, so 107
        // prints as "k".
        appendUtf8(ch, static_cast<char32_t>(asUnsigned(a) & 0xFFFFFFFF));
      }
      Spec plain = spec;
      // The precision is dropped so that only the width applies to the single character.
      plain.precision = -1;
      appendText(out, ch, plain);
      return;
    }
    case 'p': {
      const void* p = a.address();
      // An integer under %p is read as the address itself; other kinds print the address they
      // carry, which stays null for plain numbers such as doubles.
      if (a.kind() == Kind::Signed || a.kind() == Kind::Unsigned)
        p = reinterpret_cast<const void*>(static_cast<std::uintptr_t>(asUnsigned(a)));
      Spec plain = spec;
      plain.precision = -1;
      appendText(out, addressText(p), plain);
      return;
    }
    default:  // 's' and '@'
      appendText(out, textForm(a), spec);
      return;
  }
}

bool isConversion(char c) {
  return std::string_view("@dioxXucsfFeEgGaAp").find(c) != std::string_view::npos;
}

int readNumber(std::string_view fmt, std::size_t& i) {
  long long n = 0;
  while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
    // Each digit is capped at kMaxWidth, so a long run of digits cannot overflow.
    n = std::min<long long>(n * 10 + (fmt[i] - '0'), kMaxWidth);
    ++i;
  }
  return static_cast<int>(n);
}

int clampStar(std::int64_t v) {
  // Clamped both ways; the sign is kept so the caller can treat a negative width as left
  // alignment.
  return static_cast<int>(std::max<std::int64_t>(std::min<std::int64_t>(v, kMaxWidth), -kMaxWidth));
}

}  // namespace

std::string formatArgs(std::string_view fmt, std::span<const Arg> args) {
  // Static, so the reference that take returns past the end of the list stays valid.
  static const Arg missing = Arg::null();
  std::size_t next = 0;
  const auto take = [&]() -> const Arg& { return next < args.size() ? args[next++] : missing; };

  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') {
      out += fmt[i];
      continue;
    }
    const std::size_t start = i++;
    if (i < fmt.size() && fmt[i] == '%') {
      out += '%';
      continue;
    }
    Spec spec;
    while (i < fmt.size() && std::string_view("-0+ #").find(fmt[i]) != std::string_view::npos) spec.flags += fmt[i++];
    if (i < fmt.size() && fmt[i] == '*') {
      ++i;
      // '*' uses up an argument ahead of the converted value; "%*d" with -3 and 1 gives a width of
      // 3 with left alignment, printing "1  ".
      spec.width = clampStar(asSigned(take()));
      if (spec.width < 0) {
        spec.flags += '-';
        spec.width = -spec.width;
      }
    } else if (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
      spec.width = readNumber(fmt, i);
    }
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      if (i < fmt.size() && fmt[i] == '*') {
        ++i;
        spec.precision = clampStar(asSigned(take()));
        if (spec.precision < 0) spec.precision = -1;  // a negative precision counts as none
      } else {
        spec.precision = readNumber(fmt, i);
      }
    }
    while (i < fmt.size() && std::string_view("hlqztjL").find(fmt[i]) != std::string_view::npos) ++i;
    // An unknown or cut-off spec is copied from its '%' through the offending character, and
    // scanning resumes after it, so "%K %y%" comes out unchanged. Arguments already taken by '*'
    // stay used up.
    if (i >= fmt.size() || !isConversion(fmt[i])) {
      // Not a conversion this formatter knows: keep the text as written.
      const std::size_t end = std::min(i + 1, fmt.size());
      out.append(fmt.substr(start, end - start));
      i = end - 1;
      continue;
    }
    spec.conversion = fmt[i];
    // Each conversion uses exactly one argument, in order.
    appendConversion(out, spec, take());
  }
  return out;
}

}  // namespace platform
