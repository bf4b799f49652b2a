#pragma once
// Decimal is an exact decimal number: a mantissa of at most 38 significant
// digits times a power of ten between 10^-128 and 10^127. The http
// library's JSON reader gives every number with a fraction or an exponent,
// and every integer too large for 64 bits, as a Decimal, so that the text's
// digits survive a read and a write unchanged.
//
// A Value made from a Decimal (Value(const Decimal&)) keeps its digits in
// the Value itself, without an allocation, and answers as an Object holding
// a Decimal; a Value may also hold one by shared pointer, as any Object.
// from() reads either.
//
// Easy to get wrong: a Value holding a Decimal is an Object, not a number:
// Value::asDouble() answers 0 for it. Ask the Decimal (doubleValue()). For
// a Decimal kept inline, Value::asObject() makes a new copy on every call,
// so compare Decimals by value, never by address. Digits past the 38th are
// dropped, not rounded.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Value.h"

namespace platform {

class Decimal : public Object {
 public:
  static constexpr int kMaxDigits = 38;
  static constexpr int kMinExponent = -128;
  static constexpr int kMaxExponent = 127;

  Decimal() = default;

  // Reads "-"? digits ("." digits)? ([eE] [+-]? digits)?. Nothing when the
  // text is malformed or its value lies outside the representable range
  // (a non-zero value that would need an exponent outside it).
  static std::optional<Decimal> fromString(std::string_view text);
  // The value digits * 10^exponent, as fromString answers for a text whose
  // significant digits are `digits` (at most 19 of them, so that they fit)
  // and whose scale is `exponent`: a reader that has already gone through
  // the digits need not read them again.
  static std::optional<Decimal> fromParts(std::uint64_t digits, std::int64_t exponent, bool negative);
  // Sets `out` to the Value of fromParts(digits, exponent, negative) without
  // making a Decimal on the way (a reader's path for every number); false,
  // with `out` unchanged, where fromParts answers nothing.
  static bool assignFromParts(std::uint64_t digits, std::int64_t exponent, bool negative, Value& out);

  // The Decimal a Value carries (inline or as an Object), or nothing.
  static std::optional<Decimal> from(const Value& value);

  bool isNegative() const { return negative_; }
  bool isZero() const { return mantissa_ == 0; }
  // Plain notation without an exponent: "0.015", "-12.5", "100".
  std::string stringValue() const;
  // The same text appended to `out`.
  void appendTo(std::string& out) const;
  // The longest that text can be: a sign, "0.", the zeros of the smallest
  // exponent and every digit.
  static constexpr std::size_t kMaxTextLength = 1 + 2 + (-kMinExponent) + kMaxDigits;
  // Writes the same text at `out`, which has room for kMaxTextLength
  // characters; answers its end.
  char* writeTo(char* out) const;
  // The nearest double.
  double doubleValue() const;

  std::string description() const override { return stringValue(); }
  bool isEqual(const Object& other) const override;
  friend bool operator==(const Decimal& a, const Decimal& b) {
    return a.mantissa_ == b.mantissa_ && a.exponent_ == b.exponent_ && a.negative_ == b.negative_;
  }

 private:
  friend class Value;
  using Mantissa = unsigned __int128;
  // What a Value keeps inline, and back.
  Value::DecimalDigits digits() const;
  explicit Decimal(const Value::DecimalDigits& digits);
  // Normalises a mantissa read in full and its scale; nothing when out of
  // range.
  static std::optional<Decimal> normalised(Mantissa mantissa, std::int64_t exponent, bool negative);
  std::string mantissaDigits() const;
  // Writes the mantissa's digits so that they end at `end`; answers where
  // they start. 39 chars of room are always enough.
  char* writeMantissa(char* end) const;

  // Kept normalised: no trailing zero digits in the mantissa, zero is
  // positive with exponent 0, so equal values have equal fields.
  Mantissa mantissa_ = 0;
  int exponent_ = 0;
  bool negative_ = false;
};

}  // namespace platform
