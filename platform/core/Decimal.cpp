#include "platform/core/Decimal.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cstdint>

#include "platform/core/Strings.h"

namespace platform {

namespace {

constexpr unsigned __int128 powerOfTen(int n) {
  unsigned __int128 p = 1;
  while (n-- > 0) p *= 10;
  return p;
}

// The widest mantissa that still takes one more digit, made once at compile
// time rather than for every number read.
// Most mantissas fit 64 bits, whose remainder by ten is a multiplication
// rather than a call into 128-bit division.
bool endsInZero(unsigned __int128 m) {
  return m <= UINT64_MAX ? static_cast<std::uint64_t>(m) % 10 == 0 : m % 10 == 0;
}

constexpr unsigned __int128 kWidestMantissa = powerOfTen(Decimal::kMaxDigits - 1);

}  // namespace

std::optional<Decimal> Decimal::fromString(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  Decimal d;
  if (i < n && text[i] == '-') {
    d.negative_ = true;
    ++i;
  }
  // The exponent is kept wide (int64) while reading so that no digit count or
  // written exponent can overflow it; the written exponent saturates.
  std::int64_t exponent = 0;
  int kept = 0;
  const std::size_t intStart = i;
  for (; i < n && isAsciiDigit(text[i]); ++i) {
    const int digit = text[i] - '0';
    if (d.mantissa_ == 0 && digit == 0) continue;
    if (kept < kMaxDigits) {
      d.mantissa_ = d.mantissa_ * 10 + static_cast<unsigned>(digit);
      ++kept;
    } else {
      ++exponent;  // an integer digit past the 38th: dropped, but it scales
    }
  }
  if (i == intStart) return std::nullopt;
  if (i < n && text[i] == '.') {
    const std::size_t fracStart = ++i;
    for (; i < n && isAsciiDigit(text[i]); ++i) {
      const int digit = text[i] - '0';
      if (d.mantissa_ == 0 && digit == 0) {
        --exponent;
      } else if (kept < kMaxDigits) {
        d.mantissa_ = d.mantissa_ * 10 + static_cast<unsigned>(digit);
        ++kept;
        --exponent;
      }
    }
    if (i == fracStart) return std::nullopt;
  }
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negativeExponent = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) negativeExponent = text[i++] == '-';
    const std::size_t expStart = i;
    std::int64_t written = 0;
    for (; i < n && isAsciiDigit(text[i]); ++i) written = std::min<std::int64_t>(written * 10 + (text[i] - '0'), 1'000'000'000);
    if (i == expStart) return std::nullopt;
    exponent += negativeExponent ? -written : written;
  }
  if (i != n) return std::nullopt;
  return normalised(d.mantissa_, exponent, d.negative_);
}

std::optional<Decimal> Decimal::fromParts(std::uint64_t digits, std::int64_t exponent, bool negative) {
  return normalised(digits, exponent, negative);
}

bool Decimal::assignFromParts(std::uint64_t digits, std::int64_t exponent, bool negative, Value& out) {
  if (digits == 0) {
    out.setDecimalDigits(Decimal().digits());
    return true;
  }
  while (digits % 10 == 0) {
    digits /= 10;
    ++exponent;
  }
  // Within range the digits stand as they are; at its edges normalised()
  // trades digits for exponent.
  if (exponent < kMinExponent || exponent > kMaxExponent) {
    const auto decimal = normalised(digits, exponent, negative);
    if (!decimal) return false;
    out = Value(*decimal);
    return true;
  }
  out.setDecimalDigits(Value::DecimalDigits{digits, 0, static_cast<std::int16_t>(exponent), negative});
  return true;
}

std::optional<Decimal> Decimal::normalised(Mantissa mantissa, std::int64_t exponent, bool negative) {
  Decimal d;
  d.negative_ = negative;
  d.mantissa_ = mantissa;
  if (d.mantissa_ == 0) return Decimal();
  while (endsInZero(d.mantissa_)) {
    d.mantissa_ /= 10;
    ++exponent;
  }
  // Too large an exponent can be traded for mantissa digits while they fit.
  while (exponent > kMaxExponent && d.mantissa_ < kWidestMantissa) {
    d.mantissa_ *= 10;
    --exponent;
  }
  if (exponent > kMaxExponent) return std::nullopt;
  // Too small a one costs the lowest digits; losing them all is a failure,
  // not a silent zero.
  while (exponent < kMinExponent && d.mantissa_ != 0) {
    d.mantissa_ /= 10;
    ++exponent;
  }
  if (d.mantissa_ == 0) return std::nullopt;
  while (endsInZero(d.mantissa_)) {
    d.mantissa_ /= 10;
    ++exponent;
  }
  d.exponent_ = static_cast<int>(exponent);
  return d;
}

Decimal::Decimal(const Value::DecimalDigits& digits)
    : mantissa_((static_cast<Mantissa>(digits.high) << 64) | digits.low),
      exponent_(digits.exponent),
      negative_(digits.negative) {}

Value::DecimalDigits Decimal::digits() const {
  return {static_cast<std::uint64_t>(mantissa_), static_cast<std::uint64_t>(mantissa_ >> 64),
          static_cast<std::int16_t>(exponent_), negative_};
}

std::optional<Decimal> Decimal::from(const Value& value) {
  Value::DecimalDigits digits;
  if (value.decimalDigits(digits)) return Decimal(digits);
  if (!value.isObject()) return std::nullopt;
  if (const auto* decimal = dynamic_cast<const Decimal*>(value.asObject().get())) return *decimal;
  return std::nullopt;
}

char* Decimal::writeMantissa(char* end) const {
  char* p = end;
  Mantissa m = mantissa_;
  // Most mantissas fit 64 bits, whose division is far cheaper.
  while (m > UINT64_MAX) {
    *--p = static_cast<char>('0' + static_cast<int>(m % 10));
    m /= 10;
  }
  std::uint64_t small = static_cast<std::uint64_t>(m);
  do {
    *--p = static_cast<char>('0' + static_cast<int>(small % 10));
    small /= 10;
  } while (small != 0);
  return p;
}

std::string Decimal::mantissaDigits() const {
  char buf[48];
  return std::string(writeMantissa(buf + sizeof buf), buf + sizeof buf);
}

std::string Decimal::stringValue() const {
  std::string out;
  appendTo(out);
  return out;
}

void Decimal::appendTo(std::string& out) const {
  char text[kMaxTextLength];
  out.append(text, writeTo(text));
}

char* Decimal::writeTo(char* out) const {
  char buf[48];
  const char* const end = buf + sizeof buf;
  const char* const first = writeMantissa(buf + sizeof buf);
  const auto digits = static_cast<std::size_t>(end - first);
  if (negative_ && mantissa_ != 0) *out++ = '-';
  if (exponent_ >= 0) {
    std::memcpy(out, first, digits);
    out += digits;
    if (mantissa_ == 0) return out;
    std::memset(out, '0', static_cast<std::size_t>(exponent_));
    return out + exponent_;
  }
  const long point = static_cast<long>(digits) + exponent_;
  if (point > 0) {
    std::memcpy(out, first, static_cast<std::size_t>(point));
    out += point;
    *out++ = '.';
    std::memcpy(out, first + point, digits - static_cast<std::size_t>(point));
    return out + (digits - static_cast<std::size_t>(point));
  }
  *out++ = '0';
  *out++ = '.';
  std::memset(out, '0', static_cast<std::size_t>(-point));
  out += -point;
  std::memcpy(out, first, digits);
  return out + digits;
}

double Decimal::doubleValue() const {
  std::string text = negative_ ? "-" : "";
  text.append(mantissaDigits()).append("e").append(std::to_string(exponent_));
  double value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

bool Decimal::isEqual(const Object& other) const {
  const auto* d = dynamic_cast<const Decimal*>(&other);
  return d && *d == *this;
}

}  // namespace platform
