#pragma once
// format() builds text from a printf-like format string, the way the system's
// messages and log lines are written: "%@" takes any value (a Value, an
// Error, an Object, anything with description(), text or a number) and the C
// conversions %d %i %u %x %X %o %c %s %f %F %e %E %g %G %a %A %p %% take the
// usual flags (- 0 + space #), width and precision, `*` included. Length
// modifiers (hh h l ll q z t j L) are accepted and ignored: each argument
// keeps its own C++ type. A `char` is an integer (%c prints it as a
// character, %@ as a number); enums print as their underlying number.
//
// Easy to get wrong: nothing here is undefined behaviour. A conversion that
// does not match its argument converts it (a double under %d truncates, an
// integer under %@ prints as a number, text under %d is parsed); a missing
// argument counts as null (prints "(null)" or 0); extra arguments are
// ignored; an unknown conversion is copied as it stands. Widths and
// precisions above 1,048,576 are clamped to it.

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/core/Value.h"

namespace platform {

namespace format_detail {

// One argument, reduced to the few kinds the conversions understand.
class Arg {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Signed, Unsigned, Double, Text, Pointer };

  static Arg null() { return Arg(Kind::Null); }
  static Arg boolean(bool b) {
    Arg a(Kind::Bool);
    a.u_ = b;
    return a;
  }
  static Arg signedInt(std::int64_t v, unsigned bits) {
    Arg a(Kind::Signed);
    a.i_ = v;
    a.bits_ = static_cast<std::uint8_t>(bits);
    return a;
  }
  static Arg unsignedInt(std::uint64_t v) {
    Arg a(Kind::Unsigned);
    a.u_ = v;
    return a;
  }
  static Arg real(double d) {
    Arg a(Kind::Double);
    a.d_ = d;
    return a;
  }
  // `text` must outlive the Arg.
  static Arg textView(std::string_view text) {
    Arg a(Kind::Text);
    a.view_ = text;
    return a;
  }
  // Text of an object; `address` is what %p prints.
  static Arg described(std::string text, const void* address) {
    Arg a(Kind::Text);
    a.owned_ = std::move(text);
    a.ownsText_ = true;
    a.address_ = address;
    return a;
  }
  static Arg pointer(const void* p) {
    Arg a(Kind::Pointer);
    a.address_ = p;
    return a;
  }
  static Arg fromValue(const Value& v);

  Kind kind() const { return kind_; }
  bool boolValue() const { return u_ != 0; }
  std::int64_t signedValue() const { return i_; }
  std::uint64_t unsignedValue() const { return u_; }
  unsigned bits() const { return bits_; }
  double doubleValue() const { return d_; }
  std::string_view text() const { return ownsText_ ? std::string_view(owned_) : view_; }
  const void* address() const { return address_; }

 private:
  explicit Arg(Kind k) : kind_(k) {}

  Kind kind_;
  std::uint8_t bits_ = 64;
  bool ownsText_ = false;
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  double d_ = 0;
  std::string_view view_;
  std::string owned_;
  const void* address_ = nullptr;
};

template <class T>
concept Described = requires(const T& t) {
  { t.description() } -> std::convertible_to<std::string>;
};

template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class>
inline constexpr bool kUnsupported = false;

template <class T>
Arg makeArg(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return Arg::null();
  } else if constexpr (std::is_same_v<U, bool>) {
    return Arg::boolean(v);
  } else if constexpr (std::is_enum_v<U>) {
    return makeArg(static_cast<std::underlying_type_t<U>>(v));
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    return Arg::signedInt(v, sizeof(U) * 8);
  } else if constexpr (std::is_integral_v<U>) {
    return Arg::unsignedInt(v);
  } else if constexpr (std::is_floating_point_v<U>) {
    return Arg::real(static_cast<double>(v));
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    return v ? Arg::textView(v) : Arg::null();
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return Arg::textView(std::string_view(v));
  } else if constexpr (std::is_same_v<U, Value>) {
    return Arg::fromValue(v);
  } else if constexpr (Described<U>) {
    return Arg::described(v.description(), &v);
  } else if constexpr (IsSharedPtr<U>::value) {
    return v ? makeArg(*v) : Arg::null();
  } else if constexpr (std::is_pointer_v<U> && Described<std::remove_pointer_t<U>>) {
    return v ? makeArg(*v) : Arg::null();
  } else if constexpr (std::is_pointer_v<U>) {
    return Arg::pointer(static_cast<const void*>(v));
  } else if constexpr (IsOptional<U>::value) {
    return v ? makeArg(*v) : Arg::null();
  } else {
    static_assert(kUnsupported<U>, "format(): this argument type has no text form");
  }
}

}  // namespace format_detail

// The work behind format(); callers use format().
std::string formatArgs(std::string_view formatString, std::span<const format_detail::Arg> args);

template <class... Args>
std::string format(std::string_view formatString, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return formatArgs(formatString, {});
  } else {
    const format_detail::Arg list[] = {format_detail::makeArg(args)...};
    return formatArgs(formatString, list);
  }
}

}  // namespace platform
