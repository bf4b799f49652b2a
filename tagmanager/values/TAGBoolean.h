#pragma once
// TAGBoolean is the tag manager's boxed boolean, kept apart from numbers so
// that true is never read as 1. Inside the conversions of TAGTypes a boolean
// is a platform Value of the bool kind; TAGBoolean is what the text form,
// the rule results (TAGBooleanAndStatic) and archives use.
//
// Easy to get wrong: yes() and no() are shared and cannot be changed; every
// other boolean is a value of its own (booleanWithBool() makes a new one).
// Equality and the hash follow the value only.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Value.h"

namespace fv {

class TAGBoolean {
 public:
  explicit TAGBoolean(bool value) : value_(value) {}

  // The two shared booleans, made before first use.
  static const TAGBoolean& yes();
  static const TAGBoolean& no();
  static TAGBoolean booleanWithBool(bool value) { return TAGBoolean(value); }
  // true for "true", false for "false", ignoring case; nothing for any other
  // text (no trimming: " true" is nothing).
  static std::optional<TAGBoolean> booleanWithString(std::string_view text);

  bool boolValue() const { return value_; }
  void setBoolValue(bool value) { value_ = value; }

  // "true" or "false".
  std::string description() const { return value_ ? "true" : "false"; }
  // 123 for true, 838 for false.
  std::size_t hash() const { return value_ ? 123 : 838; }
  friend bool operator==(const TAGBoolean& a, const TAGBoolean& b) { return a.value_ == b.value_; }

  // Archiving: the value as a bool under "value". Decoding answers false
  // when the key is missing or holds no bool.
  void encodeWithCoder(platform::Dictionary& coder) const;
  static TAGBoolean decodeWithCoder(const platform::Dictionary& coder);

 private:
  bool value_;
};

}  // namespace fv
