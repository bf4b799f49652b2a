#pragma once
// What must hold for any input to the JSON reader, shared by the fuzz target
// and the test that replays the fuzzer's corpus: a failure leaves a trace;
// a success writes (compact, and human-readable with sorted keys) into text
// that reads back as the same JSON, and writing that again gives the same
// text.

#include <optional>
#include <string>
#include <string_view>

#include "http/Decimal.h"
#include "http/TXJsonParser.h"
#include "http/TXJsonWriter.h"

namespace fv {

// A JSON number as a double: integers, doubles and Decimals; nothing for
// any other value.
inline std::optional<double> jsonNumberAsDouble(const platform::Value& v) {
  if (v.isInt() || v.isDouble()) return v.asDouble();
  if (const auto d = Decimal::from(v)) return d->doubleValue();
  return std::nullopt;
}

// Value equality, except that an integer and a Decimal of the same value are
// the same JSON number (a Decimal such as 1.5e3 is written "1500", which
// reads back as an integer), and so is a double and whatever number its
// text reads back as (a Decimal holding it, or an integer when it has no
// fraction).
inline bool sameJson(const platform::Value& a, const platform::Value& b) {
  if (a.isDouble() || b.isDouble()) {
    const auto x = jsonNumberAsDouble(a), y = jsonNumberAsDouble(b);
    return x && y && *x == *y;
  }
  const auto da = Decimal::from(a);
  const auto db = Decimal::from(b);
  if ((da && b.isInt()) || (db && a.isInt())) {
    const platform::Value& integer = da ? b : a;
    return Decimal::fromString(std::to_string(integer.asInt())) == *(da ? da : db);
  }
  if (a.isArray() && b.isArray()) {
    if (a.count() != b.count()) return false;
    for (std::size_t i = 0; i < a.count(); ++i)
      if (!sameJson(a[i], b[i])) return false;
    return true;
  }
  if (a.isDictionary() && b.isDictionary()) {
    if (a.count() != b.count()) return false;
    for (const auto& [key, value] : a.asDictionary()) {
      const platform::Value* other = b.asDictionary().find(key);
      if (!other || !sameJson(value, *other)) return false;
    }
    return true;
  }
  return a == b;
}

// Empty when every property holds, else what broke.
inline std::string checkJsonRoundTrip(std::string_view input) {
  TXJsonParser parser;
  auto value = parser.objectWithString(input);
  if (!value) return parser.errorTrace().empty() ? "failed without an error" : "";
  TXJsonWriter writer;
  for (bool human : {false, true}) {
    writer.setHumanReadable(human);
    writer.setSortKeys(human);
    auto text = writer.stringWithObject(*value);
    if (!text) return "could not write what was read";
    auto again = parser.objectWithString(*text);
    if (!again) return "could not read what was written: " + *text;
    if (!sameJson(*again, *value)) return "read back a different value: " + *text;
    auto textAgain = writer.stringWithObject(*again);
    if (!textAgain || *textAgain != *text) return "writing again changed the text: " + *text;
  }
  return "";
}

}  // namespace fv
