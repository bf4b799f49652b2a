#pragma once
// TAGObject is an object of the tag manager's rules, macros and tags: nothing
// (the absent object), or a platform Value: the null Value for the
// platform's null, a string, an int64 or double number, a boolean (the bool
// kind, which is never a number), a list, a map, or a container value
// (TAGPValue) riding in the Value's object kind.
//
// A TAGObject may also carry an identity. The shared defaults of TAGTypes
// (defaultInt64(), defaultString() ...) and every TAGDistinctZero::
// distinctZero() have one: they read, print and compare as 0, "" or false
// like any other object, and yet `is()` tells each of them apart. That is how
// a caller recognises a failed conversion:
//   auto text = TAGTypes::valueToString(value);
//   if (text.is(TAGTypes::defaultString())) return false;  // not convertible
//
// Easy to get wrong: `==` compares contents (the default number equals a
// plain 0), `is()` compares identity. A plain string, number or boolean has
// no identity: it is never `is()` anything, itself included. Copies keep the
// identity; a list or map keeps only the Values put into it. TAGObject(nullptr) is the platform's null, not
// nothing; a default-made TAGObject is nothing.

#include <concepts>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/core/Value.h"

namespace fv {

// Which shared default of TAGTypes an object is.
enum class TAGDefaultKind : std::uint8_t {
  None = 0,  // not a default (a plain value, nothing, or a distinct zero)
  Int64 = 1,
  Double = 2,
  Number = 3,
  String = 4,
  List = 5,
  Map = 6,
  Boolean = 7,
};

class TAGObject {
 public:
  // Nothing.
  TAGObject() = default;
  TAGObject(std::nullopt_t) {}
  TAGObject(platform::Value value) : value_(std::move(value)) {}
  TAGObject(std::optional<platform::Value> value) : value_(std::move(value)) {}
  // Anything a Value is made from: TAGObject("text"), TAGObject(7),
  // TAGObject(aTAGPValue).
  template <class T>
    requires(std::constructible_from<platform::Value, T> &&
             !std::same_as<std::remove_cvref_t<T>, TAGObject> &&
             !std::same_as<std::remove_cvref_t<T>, platform::Value> &&
             !std::same_as<std::remove_cvref_t<T>, std::optional<platform::Value>>)
  TAGObject(T&& value) : value_(std::in_place, std::forward<T>(value)) {}

  bool hasValue() const { return value_.has_value(); }
  explicit operator bool() const { return hasValue(); }
  // The value; the null Value for nothing (tell the two apart by hasValue()).
  const platform::Value& value() const { return value_ ? *value_ : nullValue(); }
  const platform::Value* operator->() const { return &value(); }
  const platform::Value& operator*() const { return value(); }

  TAGDefaultKind defaultKind() const;
  bool isDefault() const { return defaultKind() != TAGDefaultKind::None; }
  // Identity: both nothing, the same default or distinct zero, or values
  // holding the same platform object (the same TAGPValue).
  bool is(const TAGObject& other) const;

  // Contents only: nothing equals nothing, values compare as Values.
  friend bool operator==(const TAGObject& a, const TAGObject& b) { return a.value_ == b.value_; }

 private:
  friend class TAGTypes;
  friend class TAGDistinctZero;
  TAGObject(platform::Value value, std::uint64_t identity) : value_(std::move(value)), identity_(identity) {}
  static const platform::Value& nullValue();

  std::optional<platform::Value> value_;
  // 0: no identity. 1 to 7: the defaults (TAGDefaultKind); above: distinct zeros.
  std::uint64_t identity_ = 0;
};

// A number that stands for the integer 0 everywhere and is yet an object of
// its own: each call makes a zero that is `is()` only itself and its copies.
// The default int64, double and number of TAGTypes are three of them.
class TAGDistinctZero {
 public:
  TAGDistinctZero() = delete;
  static TAGObject distinctZero();
};

}  // namespace fv
