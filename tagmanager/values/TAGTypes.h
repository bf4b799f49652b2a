#pragma once
// TAGTypes is where container values (TAGPValue) and the tag manager's plain
// objects (TAGObject) meet: it turns one into the other, turns anything into
// a string, number, int64, double or boolean, and parses text into numbers
// and booleans. Nothing here raises or changes its argument; every call may
// come from any thread.
//
// A conversion that fails logs an error through TAGLog and answers the
// shared default of the kind asked for: defaultString(), defaultNumber() and
// so on (or nothing, or defaultValue(), where said). The defaults read as
// 0, "" or false, and are told apart from real results only by identity:
//   if (TAGTypes::valueToNumber(v).is(TAGTypes::defaultNumber())) ...
//   if (TAGTypes::objectToValue(o) == TAGTypes::defaultValue()) ...  // one shared TAGPValue
// The three numeric defaults are three different zeros, so a failed int64
// conversion is not a failed double conversion.
//
// Numbers. An int64 Value is an integral number, a double Value a floating
// one; a bool Value is a boolean and never a number.
// - Text to number (numberWithString): leading white space (blank, tab, line
//   breaks) is skipped, trailing text is not. An optional sign and decimal
//   digits that fill the rest of the text make an int64; digits too many for
//   an int64 make a double. Failing that, a decimal with an optional
//   fraction and exponent that fills the rest makes a double ("1e3" is
//   1000.0). "inf", "nan", hexadecimal and values beyond the double range
//   are no numbers.
// - Number to text: an int64 in plain decimal; a double in the shortest text
//   that reads back to the same double, whole values below 1e15 without a
//   fraction or exponent (2.5 gives "2.5", 1000.0 gives "1000").
// - Double to int64 truncates toward zero and saturates at the int64 bounds
//   (1e300 gives the largest int64); NaN gives 0.
//
// Nesting. Lists, maps and templates are followed at most kMaxNesting levels
// deep; a deeper one converts like any other failure (the kind's default,
// the default value or nothing) after the error line "Value nested deeper
// than 256 levels".
//
// Maps of platform Values have text keys: a container map key that is not a
// string becomes its text (objectToString) in valueToObject().

#include <compare>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tagmanager/values/TAGObject.h"

namespace fv {

class TAGPBArray;
class TAGPValue;

class TAGTypes {
 public:
  TAGTypes() = delete;

  static constexpr int kMaxNesting = 256;

  // --- The shared defaults, made once.
  static TAGObject defaultObject() { return {}; }  // nothing
  static const TAGObject& defaultInt64();
  static const TAGObject& defaultDouble();
  static const TAGObject& defaultNumber();
  static const TAGObject& defaultString();
  static const TAGObject& defaultBoolean();  // false
  static const TAGObject& defaultList();
  static const TAGObject& defaultMap();
  // A String value holding "". Shared: never change it.
  static const std::shared_ptr<TAGPValue>& defaultValue();

  // --- Objects to plain kinds.
  // Nothing gives the default string; a list "[a, b]", a map "{k=v, k2=v2}"
  // (elements through objectToString), a number its text, a boolean "true"
  // or "false", a string itself, anything else its description.
  static TAGObject objectToString(const TAGObject& object);
  // A number as it is (the same object); anything else parsed from its text.
  static TAGObject objectToNumber(const TAGObject& object);
  // An int64 number as a new int64; anything else (doubles too) parsed from
  // its text, so 2.9 gives 2.
  static TAGObject objectToInt64(const TAGObject& object);
  // A double as a new double; anything else parsed from its text.
  static TAGObject objectToDouble(const TAGObject& object);
  // A boolean as it is; anything else parsed from its text.
  static TAGObject objectToBoolean(const TAGObject& object);

  // --- Container values to plain kinds: valueToObject(), then the object form.
  static TAGObject valueToString(const std::shared_ptr<TAGPValue>& value);
  static TAGObject valueToNumber(const std::shared_ptr<TAGPValue>& value);
  static TAGObject valueToInt64(const std::shared_ptr<TAGPValue>& value);
  static TAGObject valueToDouble(const std::shared_ptr<TAGPValue>& value);
  static TAGObject valueToBoolean(const std::shared_ptr<TAGPValue>& value);

  // --- Between objects and container values.
  // A TAGPValue as it is; a string, list, map, int64 or boolean as a new
  // value of that type; a double as a String of its text. Anything else
  // (nothing included), and a list or map with such an element, gives the
  // default value.
  static std::shared_ptr<TAGPValue> objectToValue(const TAGObject& object);
  // Nothing for a null value, a macro reference, a function id, a template
  // with a token that converts to nothing, an uneven map, any other type,
  // and a list or map with an element that converts to nothing.
  static TAGObject valueToObject(const std::shared_ptr<TAGPValue>& value);

  // --- Builders.
  static std::shared_ptr<TAGPValue> functionIdToValue(std::string functionId);
  // `escapings` (an Int32 array of TAGPValue_Escaping codes, as a value's
  // escapingArray) is copied; null gives none. containsReferences is set.
  static std::shared_ptr<TAGPValue> macroReferenceToValue(std::string macroName,
                                                          const TAGPBArray* escapings = nullptr);
  // The tokens in order, up to the first null one; containsReferences is
  // set when a token has it.
  static std::shared_ptr<TAGPValue> templateToValue(const std::vector<std::shared_ptr<TAGPValue>>& tokens);

  // --- Numbers.
  static bool isInt64ableNumber(const TAGObject& object);
  static bool isDoubleableNumber(const TAGObject& object);
  // 0 after an error line for anything that is not a number.
  static std::int64_t getInt64(const TAGObject& object);
  static double getDouble(const TAGObject& object);
  // Two numbers (int64 or double) by their exact values, as mathematics
  // orders them: 2^53 + 1 is greater than the double 2^53, though the int64
  // would round to it. Unordered when either is no number, or NaN.
  static std::partial_ordering compareNumbers(const TAGObject& a, const TAGObject& b);

  // --- Text.
  // Nothing for text that is no number (see the rules above).
  static TAGObject numberWithString(std::string_view text);
  // These never give nothing: the default after an error line.
  static TAGObject parseNumber(std::string_view text);
  static TAGObject parseInt64(std::string_view text);
  static TAGObject parseDouble(std::string_view text);
  static TAGObject parseBoolean(std::string_view text);
};

}  // namespace fv
