#include "platform/core/Json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/core/JsonReader.h"
#include "platform/core/JsonWriter.h"
#include "platform/core/Strings.h"

namespace platform {

namespace {

Error writeFailure(std::string detail) {
  return Error(kCocoaErrorDomain, kJsonErrorCode,
               {{kLocalizedDescriptionKey,
                 "The data couldn\xe2\x80\x99t be written because it isn\xe2\x80\x99t in the correct format."},
                {kDebugDescriptionKey, std::move(detail)}});
}

// The project's reader set to standard JSON: commas required, JSON's own
// white space, numbers as integers where they fit 64 bits and doubles
// otherwise. Keeps the innermost failure as the error's detail.
class StandardReader final : public JsonReader {
 public:
  explicit StandardReader(std::size_t maxDepth) : JsonReader(Commas::Required, Space::Json), maxDepth_(maxDepth) {}

  std::string takeFailure() { return failure_.empty() ? "JSON text could not be parsed" : std::move(failure_); }
  void failWith(std::string why) {
    if (failure_.empty()) failure_ = std::move(why);
  }

 private:
  bool makeNumber(const JsonNumber& number, Value& out) override {
    // The most negative integer is an integer too: its magnitude is one past
    // the largest positive one.
    constexpr std::uint64_t kMostNegative = std::uint64_t{1} << 63;
    if (number.integral && number.negative && number.digitsFit && number.digits == kMostNegative) {
      out = std::numeric_limits<std::int64_t>::min();
      return true;
    }
    double d = 0;
    const char* const begin = number.text.data();
    const char* const end = begin + number.text.size();
    if (std::from_chars(begin, end, d).ec != std::errc()) {
      // Out of range: strtod tells an overflow (infinite) from an underflow
      // (zero or a subnormal), which is read as it comes.
      d = std::strtod(std::string(number.text).c_str(), nullptr);
    }
    if (!std::isfinite(d)) {
      failWith("number overflow parsing '" + std::string(number.text) + "'");
      return false;
    }
    out = d;
    return true;
  }

  void fault(JsonFault fault, const char* text, std::string_view detail) override {
    if (fault == JsonFault::Depth) return failWith("JSON text nests deeper than " + std::to_string(maxDepth_) + " levels");
    failWith(std::string(text).append(detail));
  }

  std::size_t maxDepth_;
  std::string failure_;
};

// Writes a double as the shortest digits that read back as it, in plain
// notation between 1e-5 and 1e15 and with an exponent of at least two digits
// outside, always with a fraction or an exponent ("2.0"), so that it reads
// back as a double.
void writeDoubleText(double d, JsonWriter::Out& out) {
  char* w = out.room(32);
  if (d == 0) {
    const std::string_view zero = std::signbit(d) ? "-0.0" : "0.0";
    std::memcpy(w, zero.data(), zero.size());
    out.wrote(zero.size());
    return;
  }
  char sci[32];
  const char* const sciEnd = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific).ptr;
  const char* p = sci;
  if (*p == '-') *w++ = *p++;
  char digits[20];
  int k = 0;
  for (; p < sciEnd && *p != 'e'; ++p)
    if (*p != '.') digits[k++] = *p;
  int exponent = 0;
  std::from_chars(p + 1 + (p[1] == '+'), sciEnd, exponent);
  // The value is 0.digits * 10^n.
  const int n = exponent + 1;
  constexpr int kMinExp = -4, kMaxExp = 15;
  if (k <= n && n <= kMaxExp) {
    std::memcpy(w, digits, static_cast<std::size_t>(k));
    std::memset(w + k, '0', static_cast<std::size_t>(n - k));
    w += n;
    *w++ = '.';
    *w++ = '0';
  } else if (0 < n && n <= kMaxExp) {
    std::memcpy(w, digits, static_cast<std::size_t>(n));
    w += n;
    *w++ = '.';
    std::memcpy(w, digits + n, static_cast<std::size_t>(k - n));
    w += k - n;
  } else if (kMinExp < n && n <= 0) {
    *w++ = '0';
    *w++ = '.';
    std::memset(w, '0', static_cast<std::size_t>(-n));
    w += -n;
    std::memcpy(w, digits, static_cast<std::size_t>(k));
    w += k;
  } else {
    *w++ = digits[0];
    if (k > 1) {
      *w++ = '.';
      std::memcpy(w, digits + 1, static_cast<std::size_t>(k - 1));
      w += k - 1;
    }
    *w++ = 'e';
    int e = n - 1;
    *w++ = e < 0 ? '-' : '+';
    if (e < 0) e = -e;
    if (e < 10) *w++ = '0';
    w = std::to_chars(w, w + 4, e).ptr;
  }
  out.wroteUpTo(w);
}

// The project's writer with the platform's forms: doubles as above, a
// JsonRepresentable object as the value it stands for, one failure text.
class StandardWriter final : public JsonWriter {
 public:
  explicit StandardWriter(std::size_t maxDepth) : JsonWriter(": "), maxDepth_(maxDepth) {}

  const std::string& failure() const { return failure_; }
  void refuse(std::string why) {
    if (failure_.empty()) failure_ = std::move(why);
  }
  std::string tooDeep() const {
    return "Value nests deeper than " + std::to_string(maxDepth_) + " levels in JSON write";
  }

 private:
  bool writeDouble(double d, Out& out) override {
    if (!std::isfinite(d)) {
      refuse(std::string("Invalid number value (") + (std::isnan(d) ? "NaN" : "infinite") + ") in JSON write");
      return false;
    }
    writeDoubleText(d, out);
    return true;
  }

  // An object is written as the value it stands for, at its own level; a
  // stand-in that is an object again takes a level, so that a chain of
  // objects leading back to itself ends at the depth limit.
  bool writeObject(const Value& value, Out& out) override {
    const auto* representable = dynamic_cast<const JsonRepresentable*>(value.asObject().get());
    if (!representable) {
      refuse("Invalid type in JSON write (object)");
      return false;
    }
    const Value standIn = representable->jsonValue();
    if (!standIn.isObject()) return writeValue(standIn, out);
    if (!enterLevel()) return false;
    const bool written = writeValue(standIn, out);
    leaveLevel();
    return written;
  }

  void unsupported(const Value& value) override {
    refuse(std::string("Invalid type in JSON write (") + typeName(value.type()) + ")");
  }
  void nestedTooDeep() override { refuse(tooDeep()); }
  void notUtf8(StringRole role) override {
    refuse(role == StringRole::Key ? "Invalid key (not UTF-8) in JSON write" : "Invalid string (not UTF-8) in JSON write");
  }

  std::size_t maxDepth_;
  std::string failure_;
};

unsigned levelsOf(std::size_t maxDepth) {
  return static_cast<unsigned>(std::min<std::size_t>(maxDepth, JsonReader::kNestingCeiling));
}

}  // namespace

Result<Value> jsonDecode(std::string_view text, JsonReadOptions options) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  // The reader checks the strings' UTF-8 as it reads (JsonReader.h); text
  // that is not UTF-8 is told apart only once the read failed.
  StandardReader reader(options.maxDepth);
  Value value;
  if (reader.read(text, levelsOf(options.maxDepth), value)) {
    if (!value.isArray() && !value.isDictionary() && !has(options.flags, JsonRead::AllowFragments))
      reader.failWith("JSON text did not start with an array or object and fragments are not allowed");
    else if (!reader.atEnd())
      reader.failWith("JSON text has more after its value");
    else
      return value;
  }
  if (!isValidUtf8(text)) return readFormatError("JSON text is not valid UTF-8");
  return readFormatError(reader.takeFailure());
}

Result<std::string> jsonEncode(const Value& value, JsonWriteOptions options) {
  StandardWriter writer(options.maxDepth);
  // At the top an object counts as the kind of what it stands for.
  Value top = value;
  std::size_t levels = 0;
  while (top.isObject()) {
    const auto* representable = dynamic_cast<const JsonRepresentable*>(top.asObject().get());
    if (!representable) return writeFailure("Invalid top-level type in JSON write (object)");
    Value standIn = representable->jsonValue();
    if (standIn.isObject() && levels++ >= options.maxDepth) return writeFailure(writer.tooDeep());
    top = std::move(standIn);
  }
  if (!top.isArray() && !top.isDictionary() && !has(options.flags, JsonWrite::AllowFragments))
    return writeFailure(std::string("Invalid top-level type in JSON write (") + typeName(top.type()) + ")");
  auto text = writer.write(top, has(options.flags, JsonWrite::Pretty) ? JsonWriter::Layout::Pretty : JsonWriter::Layout::Compact,
                           has(options.flags, JsonWrite::SortedKeys) ? JsonWriter::KeyOrder::Sorted : JsonWriter::KeyOrder::AsStored,
                           levelsOf(options.maxDepth - levels));
  if (!text) return writeFailure(writer.failure());
  return std::move(*text);
}

}  // namespace platform
