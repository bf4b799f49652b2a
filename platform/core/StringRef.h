#pragma once
// StringRef is how a Value hands out its text: a read-only view of bytes that
// a Value (or a dictionary key) owns, always followed by a NUL byte, so that
// c_str() serves C interfaces as a std::string's does. It lives no longer
// than the Value it came from, like a reference into it.
//
// It converts implicitly to std::string_view (no copy) and to std::string (a
// copy), so `std::string s = v.asString();` and passing the text to a
// function taking `const std::string&` keep working; `auto s =
// v.asString();` keeps a view, not a copy.

#include <compare>
#include <cstddef>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

namespace platform {

// The read-only members a text shares with std::string, for a type that
// answers its bytes, NUL-terminated, as `view()`: StringRef, and a
// dictionary's Key, which owns its bytes.
template <class Text>
class TextReading {
 public:
  using value_type = char;
  using size_type = std::size_t;
  using const_iterator = const char*;
  using iterator = const char*;
  static constexpr size_type npos = std::string_view::npos;

  const char* data() const noexcept { return text().data(); }
  const char* c_str() const noexcept { return text().data(); }
  size_type size() const noexcept { return text().size(); }
  size_type length() const noexcept { return text().size(); }
  bool empty() const noexcept { return text().empty(); }
  const char* begin() const noexcept { return text().data(); }
  const char* end() const noexcept { return text().data() + text().size(); }
  char front() const { return text().front(); }
  char back() const { return text().back(); }
  char operator[](size_type i) const { return text()[i]; }

  std::string str() const { return std::string(text()); }
  operator std::string_view() const noexcept { return text(); }
  operator std::string() const { return str(); }

  // As std::string's: a copy.
  std::string substr(size_type pos = 0, size_type n = npos) const { return std::string(text().substr(pos, n)); }
  size_type find(std::string_view s, size_type pos = 0) const noexcept { return text().find(s, pos); }
  size_type find(char c, size_type pos = 0) const noexcept { return text().find(c, pos); }
  size_type rfind(std::string_view s, size_type pos = npos) const noexcept { return text().rfind(s, pos); }
  size_type rfind(char c, size_type pos = npos) const noexcept { return text().rfind(c, pos); }
  size_type find_first_of(std::string_view s, size_type pos = 0) const noexcept {
    return text().find_first_of(s, pos);
  }
  size_type find_first_not_of(std::string_view s, size_type pos = 0) const noexcept {
    return text().find_first_not_of(s, pos);
  }
  size_type find_last_of(std::string_view s, size_type pos = npos) const noexcept {
    return text().find_last_of(s, pos);
  }
  bool starts_with(std::string_view s) const noexcept { return text().starts_with(s); }
  bool starts_with(char c) const noexcept { return text().starts_with(c); }
  bool ends_with(std::string_view s) const noexcept { return text().ends_with(s); }
  bool ends_with(char c) const noexcept { return text().ends_with(c); }
  int compare(std::string_view s) const noexcept { return text().compare(s); }

 private:
  std::string_view text() const noexcept { return static_cast<const Text&>(*this).view(); }
};

class StringRef : public TextReading<StringRef> {
 public:
  constexpr StringRef() noexcept : data_(""), size_(0) {}
  // `data[size]` must be NUL.
  constexpr StringRef(const char* data, size_type size) noexcept : data_(data), size_(size) {}
  StringRef(const char* s) noexcept : data_(s), size_(std::strlen(s)) {}
  StringRef(const std::string& s) noexcept : data_(s.c_str()), size_(s.size()) {}
  // A temporary string would leave the view dangling.
  StringRef(std::string&&) = delete;
  // There is no null StringRef: nullptr would reach strlen().
  StringRef(std::nullptr_t) = delete;

  std::string_view view() const noexcept { return {data_, size_}; }

  // Comparisons: one exact overload per kind of operand, as for `+` below,
  // so that neither a conversion nor the reversed form of an operator
  // (StringRef == StringRef) is ambiguous.
  friend bool operator==(StringRef a, StringRef b) noexcept { return a.view() == b.view(); }
  friend bool operator==(StringRef a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(StringRef a, const std::string& b) noexcept { return a.view() == b; }
  friend bool operator==(StringRef a, const char* b) noexcept { return a.view() == b; }
  // A comparison with nullptr (an optional<StringRef> checked the pointer way) is a mistake.
  friend bool operator==(StringRef, std::nullptr_t) = delete;
  friend std::strong_ordering operator<=>(StringRef a, StringRef b) noexcept { return a.view() <=> b.view(); }
  friend std::strong_ordering operator<=>(StringRef a, std::string_view b) noexcept { return a.view() <=> b; }
  friend std::strong_ordering operator<=>(StringRef a, const std::string& b) noexcept {
    return a.view() <=> std::string_view(b);
  }
  friend std::strong_ordering operator<=>(StringRef a, const char* b) noexcept {
    return a.view() <=> std::string_view(b);
  }
  // One overload per kind of operand, each an exact match, so that no sum
  // is ambiguous between the conversions.
  friend std::string operator+(StringRef a, StringRef b) { return join(a.view(), b.view()); }
  friend std::string operator+(StringRef a, const std::string& b) { return join(a.view(), b); }
  friend std::string operator+(const std::string& a, StringRef b) { return join(a, b.view()); }
  friend std::string operator+(StringRef a, const char* b) { return join(a.view(), b); }
  friend std::string operator+(const char* a, StringRef b) { return join(a, b.view()); }
  friend std::string operator+(StringRef a, std::string_view b) { return join(a.view(), b); }
  friend std::string operator+(std::string_view a, StringRef b) { return join(a, b.view()); }
  friend std::string operator+(StringRef a, char b) { return join(a.view(), std::string_view(&b, 1)); }
  friend std::string operator+(char a, StringRef b) { return join(std::string_view(&a, 1), b.view()); }
  friend std::ostream& operator<<(std::ostream& os, StringRef s) { return os << s.view(); }

 private:
  static std::string join(std::string_view a, std::string_view b) {
    std::string out;
    out.reserve(a.size() + b.size());
    out.append(a).append(b);
    return out;
  }

  const char* data_;
  size_type size_;
};

}  // namespace platform

template <>
struct std::hash<platform::StringRef> {
  std::size_t operator()(platform::StringRef s) const noexcept { return std::hash<std::string_view>()(s.view()); }
};
