#pragma once
// "_jn": "arg0" as one text. A list joins its items' texts with
// "item_separator" (empty by default); a map joins, in order, each key's
// text, "key_value_separator" ("=" by default) and the value's text, the
// pairs with the item separator; any other value is its own text. Each
// text is escaped first, as "escape" says: not at all (absent), "url"
// (percent-encoding), or "backslash" (a backslash before each backslash and
// before each character of either separator).
//
// Failures give the default value: an unknown escape with the error
// "Joiner: unsupported escape type"; a map whose keys and values differ in
// number with the error "Joiner: map value with unequal key and value counts".

#include <set>
#include <string>
#include <string_view>

#include "tagmanager/runtime/TAGFunctionCallImplementation.h"

namespace fv {

class TAGJoinerMacro final : public TAGFunctionCallImplementation {
 public:
  enum class EscapeType { None, Url, Backslash };
  // One character each (a UTF-8 sequence; a malformed byte on its own).
  using CharacterSet = std::set<std::string, std::less<>>;

  static constexpr std::string_view functionId() { return "_jn"; }
  static constexpr std::string_view arg0Key() { return "arg0"; }
  static constexpr std::string_view itemSeparatorKey() { return "item_separator"; }
  static constexpr std::string_view keyValueSeparatorKey() { return "key_value_separator"; }
  static constexpr std::string_view escapeKey() { return "escape"; }

  TAGJoinerMacro() : TAGFunctionCallImplementation(functionId()) {}

  // Backslash escaping doubles every backslash, then puts a backslash
  // before every occurrence of each character of the set but the backslash.
  static std::string escape(std::string_view text, EscapeType escapeType, const CharacterSet& charsToBackslashEscape);
  // Adds every character of `text` to `set`.
  static void addTo(CharacterSet& set, std::string_view text);

  bool isCacheable() const override { return true; }
  std::shared_ptr<TAGPValue> evaluate(const Parameters& parameters) override;
};

}  // namespace fv
