#pragma once
// HttpHeaders is the ordered list of header fields of a request or a
// response. Names compare without regard to ASCII case and keep the spelling
// they were first given; a name may occur more than once (a response can
// carry several "Set-Cookie" fields, which must stay apart).
//
// Easy to get wrong: value() joins repeated fields with ", " as HTTP allows
// for list-valued fields; that join is wrong for "Set-Cookie", so read those
// with values().

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

class HttpHeaders {
 public:
  using Field = std::pair<std::string, std::string>;

  HttpHeaders() = default;
  HttpHeaders(std::initializer_list<Field> fields);

  // Replaces every field called `name` by one with `value`, where the first
  // of them stood (at the end when there was none).
  void set(std::string_view name, std::string_view value);
  // Appends one more field, keeping those already there.
  void add(std::string_view name, std::string_view value);
  // Answers whether any field was removed.
  bool remove(std::string_view name);

  bool contains(std::string_view name) const;
  // The values of the fields called `name`, in order, joined with ", ";
  // nullopt when there is none.
  std::optional<std::string> value(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;

  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  const std::vector<Field>& fields() const { return fields_; }

  friend bool operator==(const HttpHeaders&, const HttpHeaders&) = default;

 private:
  std::vector<Field> fields_;
};

}  // namespace platform
