/*
 * Builds one string from "arg0": list items between item separators, map pairs as key, key-value
 * separator and value, or a lone value's own text. For "backslash" escaping, the characters of
 * both separators are gathered into a set first. Each piece is escaped against that set before it
 * is appended, while the separators themselves go in bare.
 */
#include "tagmanager/macros/TAGJoinerMacro.h"

#include <algorithm>

#include "analytics/TAGLog.h"
#include "platform/core/Strings.h"
#include "protobuf/TAGPContainerFormat.h"
#include "tagmanager/values/TAGTypes.h"
#include "tagmanager/values/TAGValueEscapeUtil.h"

namespace fv {

namespace {

constexpr std::string_view kBackslash = "\\";

// The item at `index` of an array of values (null for anything else).
std::shared_ptr<TAGPValue> valueAt(const TAGPBArray& array, std::size_t index) {
  return array.objectAtIndex(index).asObject<TAGPValue>();
}

}  // namespace

std::string TAGJoinerMacro::escape(std::string_view text, EscapeType escapeType,
                                   const CharacterSet& charsToBackslashEscape) {
  switch (escapeType) {
    case EscapeType::None: return std::string(text);
    case EscapeType::Url: return TAGValueEscapeUtil::urlEncode(text);
    case EscapeType::Backslash: {
      // Backslashes are doubled first, so the backslashes added for other characters are never
      // doubled: "c\d" becomes "c\\d".
      std::string escaped = platform::replaceAll(text, kBackslash, "\\\\");
      // The backslash is skipped because it was already doubled; replacing it again would turn
      // each pair into four.
      for (const auto& character : charsToBackslashEscape)
        if (character != kBackslash) escaped = platform::replaceAll(escaped, character, std::string(kBackslash) + character);
      return escaped;
    }
  }
  return std::string(text);
}

void TAGJoinerMacro::addTo(CharacterSet& set, std::string_view text) {
  while (!text.empty()) {
    // The max keeps each step at least one byte long, so the loop always ends and a malformed byte
    // becomes an entry of its own.
    const std::size_t length = std::max<std::size_t>(platform::utf8SequenceLength(text), 1);
    set.emplace(text.substr(0, length));
    text.remove_prefix(length);
  }
}

std::shared_ptr<TAGPValue> TAGJoinerMacro::evaluate(const Parameters& parameters) {
  const auto textOf = [](const std::shared_ptr<TAGPValue>& value) -> std::string { return TAGTypes::valueToString(value)->asString(); };
  std::string itemSeparator;
  if (const auto value = parameter(parameters, itemSeparatorKey())) itemSeparator = textOf(value);
  std::string keyValueSeparator = "=";
  if (const auto value = parameter(parameters, keyValueSeparatorKey())) keyValueSeparator = textOf(value);

  EscapeType escapeType = EscapeType::None;
  CharacterSet charsToEscape;
  if (const auto value = parameter(parameters, escapeKey())) {
    const std::string name = textOf(value);
    if (name == "url") {
      escapeType = EscapeType::Url;
    } else if (name == "backslash") {
      escapeType = EscapeType::Backslash;
      addTo(charsToEscape, itemSeparator);
      addTo(charsToEscape, keyValueSeparator);
      // escape() doubles backslashes by itself, so a "\" separator still comes out escaped: "a\b"
      // and "c" joined by "\" give "a\\b\c".
      charsToEscape.erase(std::string(kBackslash));
    } else {
      TAGLog::error("Joiner: unsupported escape type");
      return TAGTypes::defaultValue();
    }
  }
  const auto escaped = [&](const std::shared_ptr<TAGPValue>& value) {
    return escape(textOf(value), escapeType, charsToEscape);
  };

  const auto arg0 = parameter(parameters, arg0Key());
  std::string joined;
  if (arg0 && arg0->type() == TAGPValue_TypeList) {
    const auto items = arg0->listItemArray();
    for (std::size_t i = 0; i < items->count(); ++i) {
      // The separator goes before every item but the first, so an empty list gives "".
      if (i > 0) joined += itemSeparator;
      joined += escaped(valueAt(*items, i));
    }
  } else if (arg0 && arg0->type() == TAGPValue_TypeMap) {
    const auto keys = arg0->mapKeyArray();
    const auto values = arg0->mapValueArray();
    if (keys->count() != values->count()) {
      TAGLog::error("Joiner: map value with unequal key and value counts");
      return TAGTypes::defaultValue();
    }
    for (std::size_t i = 0; i < keys->count(); ++i) {
      if (i > 0) joined += itemSeparator;
      joined += escaped(valueAt(*keys, i));
      joined += keyValueSeparator;
      joined += escaped(valueAt(*values, i));
    }
  } else {
    // Anything but a list or map is escaped as one text: "x,y" with backslash escaping and "," as
    // item separator gives "x\,y".
    joined = escaped(arg0);
  }
  return TAGTypes::objectToValue(TAGObject(std::move(joined)));
}

}  // namespace fv
