/*
 * Converts among three forms: TAGObjects holding platform Values, container values (TAGPValue
 * messages), and the plain kinds string, number, int64, double and boolean. ToValue and ToObject
 * recurse through lists and maps, counting depth from 1, and set tooDeep instead of going past
 * kMaxNesting; the public converters then log once. Failures never throw: objects yield the shared
 * defaults, each with its own identity, and container conversion yields the single defaultValue
 * pointer, so callers test with is() or pointer equality. The objectTo* functions print whatever
 * is not already of the kind and parse the text.
 */
#include "tagmanager/values/TAGTypes.h"

#include <cmath>
#include <optional>

#include "analytics/TAGLog.h"
#include "platform/core/Format.h"
#include "platform/core/Strings.h"
#include "protobuf/TAGPContainerFormat.h"
#include "tagmanager/values/TAGBoolean.h"
#include "tagmanager/values/TAGTypesInternal.h"

namespace fv {

namespace {

using platform::Value;

// Logged by the public converters when tooDeep is set or when textOf fails.
constexpr std::string_view kTooDeep = "Value nested deeper than 256 levels";

// A fresh message with only its type set.
std::shared_ptr<TAGPValue> newValue(TAGPValue_Type type) {
  auto value = TAGPValue::message();
  value->setType(type);
  return value;
}

std::shared_ptr<TAGPValue> stringValue(std::string text) {
  auto value = newValue(TAGPValue_TypeString);
  value->setString(std::move(text));
  return value;
}

// The TAGPValue a list item, map key or token holds; null for anything else.
const TAGPValue* valuePointerAt(const TAGPBArray& array, std::size_t index) {
  // The cast gives null for an entry that is not a TAGPValue, and ToObject::convert turns null
  // into nothing.
  return dynamic_cast<const TAGPValue*>(array.objectPointerAtIndex(index));
}

// A null array counts as empty, so loops over it do nothing.
std::size_t countOf(const std::shared_ptr<TAGPBMutableArray>& array) { return array ? array->count() : 0; }

// --- Objects to text.

// Appends the text of `value`; false when a list or map lies deeper than
// the limit (`depth` counts the lists and maps around it, itself included).
bool appendText(const Value& value, int depth, std::string& out) {
  // The depth check comes before anything is written; on failure out keeps partial text, which
  // every caller here discards.
  switch (value.type()) {
    case Value::Type::Array: {
      if (depth > TAGTypes::kMaxNesting) return false;
      out += '[';
      bool first = true;
      for (const Value& element : value.asArray()) {
        if (!first) out += ", ";
        first = false;
        if (!appendText(element, depth + 1, out)) return false;
      }
      out += ']';
      return true;
    }
    case Value::Type::Dictionary: {
      if (depth > TAGTypes::kMaxNesting) return false;
      out += '{';
      bool first = true;
      for (const auto& [key, element] : value.asDictionary()) {
        if (!first) out += ", ";
        first = false;
        out += key;
        out += '=';
        if (!appendText(element, depth + 1, out)) return false;
      }
      out += '}';
      return true;
    }
    case Value::Type::Int: out += std::to_string(value.asInt()); return true;
    // Booleans print through TAGBoolean's description, not the Value's.
    case Value::Type::Bool: out += TAGBoolean(value.asBool()).description(); return true;
    case Value::Type::String: out += value.asString(); return true;
    default: out += value.description(); return true;  // a double's shortest text, <null>, data, objects
  }
}

// Depth starts at 1 for the outermost list or map, so nesting up to kMaxNesting levels prints and
// one more refuses.
std::optional<std::string> textOf(const Value& value) {
  std::string text;
  if (!appendText(value, 1, text)) return std::nullopt;
  return text;
}

// --- Objects to container values.

// What the unknown-type line names.
std::string kindName(const Value* value) {
  // A null pointer is nothing, a generated message is named by its class, and anything else by its
  // Value type.
  if (!value) return "nil";
  if (auto message = value->asObject<TAGPBGeneratedMessage>()) return message->className();
  return platform::typeName(value->type());
}

// Any element that does not convert aborts the whole list or map, and the shared defaultValue
// travels up unchanged to the caller.
class ToValue {
 public:
  // The default value for anything that does not convert.
  // `value` is null for nothing.
  std::shared_ptr<TAGPValue> convert(const Value* object, int depth) {
    if (!object) return unknown(object);
    const Value& value = *object;
    switch (value.type()) {
      case Value::Type::Object:
        // A Value already holding a TAGPValue gives that same message, not a copy.
        if (auto message = value.asObject<TAGPValue>()) return message;
        return unknown(object);
      case Value::Type::String: return stringValue(value.asString());
      case Value::Type::Array: return list(value.asArray(), depth);
      case Value::Type::Dictionary: return map(value.asDictionary(), depth);
      // Doubles become strings of their description; only integers keep a number type.
      case Value::Type::Double: return stringValue(value.description());
      case Value::Type::Int: {
        auto result = newValue(TAGPValue_TypeInteger);
        result->setInteger(value.asInt());
        return result;
      }
      case Value::Type::Bool: {
        auto result = newValue(TAGPValue_TypeBoolean);
        result->setBoolean(value.asBool());
        return result;
      }
      default: return unknown(object);
    }
  }

  // Set by deep(); objectToValue reads it to log once however many branches hit the limit.
  bool tooDeep = false;

 private:
  std::shared_ptr<TAGPValue> list(const platform::Array& elements, int depth) {
    if (depth > TAGTypes::kMaxNesting) return deep();
    auto result = newValue(TAGPValue_TypeList);
    auto items = result->listItemArray();
    bool references = false;
    for (const Value& element : elements) {
      auto item = convert(&element, depth + 1);
      // Compared by pointer, so a genuine empty-string element, a fresh message, does not abort
      // the list.
      if (item == TAGTypes::defaultValue()) return item;
      // containsReferences is carried up to the list whenever any item has it.
      references = references || item->containsReferences();
      items->addObject(tag_detail::boxed(std::move(item)));
    }
    if (references) result->setContainsReferences(true);
    return result;
  }

  std::shared_ptr<TAGPValue> map(const platform::Dictionary& entries, int depth) {
    if (depth > TAGTypes::kMaxNesting) return deep();
    auto result = newValue(TAGPValue_TypeMap);
    auto keys = result->mapKeyArray();
    auto values = result->mapValueArray();
    bool references = false;
    for (const auto& [key, element] : entries) {
      auto value = convert(&element, depth + 1);
      if (value == TAGTypes::defaultValue()) return value;
      references = references || value->containsReferences();
      // Every map key is stored as a string value.
      keys->addObject(tag_detail::boxed(stringValue(key)));
      values->addObject(tag_detail::boxed(std::move(value)));
    }
    if (references) result->setContainsReferences(true);
    return result;
  }

  // Logs the kind and returns the shared default, which list() and map() above recognise.
  static std::shared_ptr<TAGPValue> unknown(const Value* object) {
    TAGLog::error(platform::format("Converting to Value from unknown object type: %@", kindName(object)));
    return TAGTypes::defaultValue();
  }

  std::shared_ptr<TAGPValue> deep() {
    tooDeep = true;
    return TAGTypes::defaultValue();
  }
};

// --- Container values to objects.

class ToObject {
 public:
  // Nothing for anything that does not convert.
  std::optional<Value> convert(const TAGPValue* value, int depth) {
    // Null, for example an array entry that is not a TAGPValue, converts to nothing.
    if (!value) return std::nullopt;
    switch (value->type()) {
      case TAGPValue_TypeString: return Value(value->string());
      case TAGPValue_TypeList: return list(*value, depth);
      case TAGPValue_TypeMap: return map(*value, depth);
      // Macro references and function ids have no object form; such an element makes its whole
      // list, map or template nothing.
      case TAGPValue_TypeMacroReference:
        TAGLog::error("Trying to convert a macro reference to object");
        return std::nullopt;
      case TAGPValue_TypeFunctionId:
        TAGLog::error("Trying to convert a function ID to object");
        return std::nullopt;
      case TAGPValue_TypeInteger: return Value(value->integer());
      case TAGPValue_TypeTemplateValue: return templateText(*value, depth);
      case TAGPValue_TypeBoolean: return Value(value->boolean());
      default:
        TAGLog::error(platform::format("Failed to convert a value of type: %d", value->type()));
        return std::nullopt;
    }
  }

  bool tooDeep = false;

 private:
  std::optional<Value> list(const TAGPValue& value, int depth) {
    if (depth > TAGTypes::kMaxNesting) return deep();
    const auto items = value.listItemArray();
    platform::Array result;
    result.reserve(countOf(items));
    for (std::size_t i = 0; i < countOf(items); ++i) {
      auto item = convert(valuePointerAt(*items, i), depth + 1);
      // One element that converts to nothing makes the whole list nothing.
      if (!item) return std::nullopt;
      result.push_back(std::move(*item));
    }
    return Value(std::move(result));
  }

  std::optional<Value> map(const TAGPValue& value, int depth) {
    const auto keys = value.mapKeyArray();
    const auto values = value.mapValueArray();
    // The count check comes before the depth check, so a mismatched map past the limit is logged
    // as invalid, not as too deep.
    if (countOf(keys) != countOf(values)) {
      TAGLog::error(platform::format("Converting an invalid value to object: %@", value));
      return std::nullopt;
    }
    if (depth > TAGTypes::kMaxNesting) return deep();
    platform::Dictionary result;
    for (std::size_t i = 0; i < countOf(keys); ++i) {
      auto key = convert(valuePointerAt(*keys, i), depth + 1);
      if (!key) return std::nullopt;
      auto element = convert(valuePointerAt(*values, i), depth + 1);
      if (!element) return std::nullopt;
      // A string key is used directly; any other key is printed, so integer 7 becomes "7" and a
      // list key [1, 2] becomes "[1, 2]".
      if (key->isString()) {
        result.set(key->asString(), std::move(*element));
        continue;
      }
      // Keys are text here; within the limit, as the key itself was.
      auto keyText = textOf(*key);
      if (!keyText) return deep();
      result.set(std::move(*keyText), std::move(*element));
    }
    return Value(std::move(result));
  }

  // The tokens' texts joined; nothing when a token converts to nothing.
  std::optional<Value> templateText(const TAGPValue& value, int depth) {
    // Tokens are concatenated without separators: tokens "a", 7 and "b" give "a7b".
    if (depth > TAGTypes::kMaxNesting) return deep();
    const auto tokens = value.templateTokenArray();
    std::string text;
    for (std::size_t i = 0; i < countOf(tokens); ++i) {
      auto token = convert(valuePointerAt(*tokens, i), depth + 1);
      if (!token) return std::nullopt;
      if (!appendText(*token, 1, text)) return deep();
    }
    return Value(std::move(text));
  }

  std::optional<Value> deep() {
    tooDeep = true;
    return std::nullopt;
  }
};

// An int64 against a double, exactly: no conversion of either that could round.
std::partial_ordering compareExactly(std::int64_t integer, double floating) {
  // 2^63 is exact as a double; the largest int64 is one less.
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (std::isnan(floating)) return std::partial_ordering::unordered;
  // A double at or above 2^63 exceeds every int64; below -2^63 it is under every int64, while
  // -2^63 itself falls through as in range.
  if (floating >= kTwoTo63) return std::partial_ordering::less;
  if (floating < -kTwoTo63) return std::partial_ordering::greater;
  const double whole = std::trunc(floating);  // within the int64 range, so exact as an int64
  const auto wholeInteger = static_cast<std::int64_t>(whole);
  if (integer != wholeInteger) return integer <=> wholeInteger;
  // With equal integer parts the fraction's sign decides: 3 against 3.5 gives 0 <=> 0.5, less; -3
  // against -3.5 truncates to -3 and gives 0 <=> -0.5, greater.
  return 0.0 <=> floating - whole;  // the fraction decides
}

// The six ASCII white-space characters of the C locale.
bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

// --- Defaults (each made once, on first use from any thread).

const TAGObject& TAGTypes::defaultInt64() {
  // All three number defaults hold the same Value 0 and differ only by identity, so == cannot tell
  // them apart.
  static const TAGObject object(Value(0), static_cast<std::uint64_t>(TAGDefaultKind::Int64));
  return object;
}

const TAGObject& TAGTypes::defaultDouble() {
  static const TAGObject object(Value(0), static_cast<std::uint64_t>(TAGDefaultKind::Double));
  return object;
}

const TAGObject& TAGTypes::defaultNumber() {
  static const TAGObject object(Value(0), static_cast<std::uint64_t>(TAGDefaultKind::Number));
  return object;
}

const TAGObject& TAGTypes::defaultString() {
  static const TAGObject object(Value(""), static_cast<std::uint64_t>(TAGDefaultKind::String));
  return object;
}

const TAGObject& TAGTypes::defaultBoolean() {
  static const TAGObject object(Value(false), static_cast<std::uint64_t>(TAGDefaultKind::Boolean));
  return object;
}

const TAGObject& TAGTypes::defaultList() {
  static const TAGObject object(Value::array(), static_cast<std::uint64_t>(TAGDefaultKind::List));
  return object;
}

const TAGObject& TAGTypes::defaultMap() {
  static const TAGObject object(Value::dictionary(), static_cast<std::uint64_t>(TAGDefaultKind::Map));
  return object;
}

const std::shared_ptr<TAGPValue>& TAGTypes::defaultValue() {
  // Built once as an empty string message; ToValue recognises failures by this pointer, so
  // changing the message would change every later failure result.
  static const std::shared_ptr<TAGPValue> value = stringValue("");
  return value;
}

// --- Objects to plain kinds.

TAGObject TAGTypes::objectToString(const TAGObject& object) {
  // Nothing gives the default string, recognisable by is().
  if (!object.hasValue()) return defaultString();
  // A string, a default included, is returned as is and keeps its identity.
  if (object->isString()) return object;
  auto text = textOf(object.value());
  if (!text) {
    TAGLog::error(std::string(kTooDeep));
    return defaultString();
  }
  // Printed text is a fresh object without identity.
  return TAGObject(std::move(*text));
}

TAGObject TAGTypes::objectToNumber(const TAGObject& object) {
  // Numbers pass as they are; text "  42" parses to int64 42 and "4.5" to double 4.5. Nothing, or
  // text that is no number, gives defaultNumber.
  if (isInt64ableNumber(object) || isDoubleableNumber(object)) return object;
  return parseNumber(objectToString(object)->asString());
}

TAGObject TAGTypes::objectToInt64(const TAGObject& object) {
  // An int64 passes as a plain copy; a double takes the text route and the parsed number is read
  // as an int64.
  if (isInt64ableNumber(object)) return TAGObject(getInt64(object));
  return parseInt64(objectToString(object)->asString());
}

TAGObject TAGTypes::objectToDouble(const TAGObject& object) {
  // An int64 takes the text route: 7 prints as "7", parses back and is read as the double 7.
  if (isDoubleableNumber(object)) return TAGObject(getDouble(object));
  return parseDouble(objectToString(object)->asString());
}

TAGObject TAGTypes::objectToBoolean(const TAGObject& object) {
  // Booleans pass as they are; anything else is printed and parsed by
  // TAGBoolean::booleanWithString.
  if (object.hasValue() && object->isBool()) return object;
  return parseBoolean(objectToString(object)->asString());
}

TAGObject TAGTypes::valueToString(const std::shared_ptr<TAGPValue>& value) {
  // A value that converts to nothing becomes nothing, and the objectTo* step then gives the
  // default of its kind.
  return objectToString(valueToObject(value));
}

TAGObject TAGTypes::valueToNumber(const std::shared_ptr<TAGPValue>& value) {
  return objectToNumber(valueToObject(value));
}

TAGObject TAGTypes::valueToInt64(const std::shared_ptr<TAGPValue>& value) {
  return objectToInt64(valueToObject(value));
}

TAGObject TAGTypes::valueToDouble(const std::shared_ptr<TAGPValue>& value) {
  return objectToDouble(valueToObject(value));
}

TAGObject TAGTypes::valueToBoolean(const std::shared_ptr<TAGPValue>& value) {
  return objectToBoolean(valueToObject(value));
}

// --- Between objects and container values.

std::shared_ptr<TAGPValue> TAGTypes::objectToValue(const TAGObject& object) {
  ToValue conversion;
  // Nothing goes in as a null pointer, which unknown() logs as "nil" before returning the default
  // value.
  auto result = conversion.convert(object.hasValue() ? &object.value() : nullptr, 1);
  if (conversion.tooDeep) TAGLog::error(std::string(kTooDeep));
  return result;
}

TAGObject TAGTypes::valueToObject(const std::shared_ptr<TAGPValue>& value) {
  ToObject conversion;
  auto result = conversion.convert(value.get(), 1);
  if (conversion.tooDeep) TAGLog::error(std::string(kTooDeep));
  // A failed conversion is nothing, not the platform's null.
  return TAGObject(std::move(result));
}

// --- Builders.

std::shared_ptr<TAGPValue> TAGTypes::functionIdToValue(std::string functionId) {
  // A function id value carries no references.
  auto value = newValue(TAGPValue_TypeFunctionId);
  value->setFunctionId(std::move(functionId));
  return value;
}

std::shared_ptr<TAGPValue> TAGTypes::macroReferenceToValue(std::string macroName, const TAGPBArray* escapings) {
  auto value = newValue(TAGPValue_TypeMacroReference);
  value->setMacroReference(std::move(macroName));
  // A macro reference always marks itself as containing references; the escapings are copied, or
  // an empty int32 array is used.
  value->setContainsReferences(true);
  value->setEscapingArray(escapings ? escapings->mutableCopy()
                                    : std::make_shared<TAGPBMutableArray>(TAGPBArrayValueType::Int32));
  return value;
}

std::shared_ptr<TAGPValue> TAGTypes::templateToValue(const std::vector<std::shared_ptr<TAGPValue>>& tokens) {
  auto value = newValue(TAGPValue_TypeTemplateValue);
  auto array = value->templateTokenArray();
  bool references = false;
  for (const auto& token : tokens) {
    // Tokens stop at the first null one; those after it are dropped.
    if (!token) break;
    references = references || token->containsReferences();
    array->addObject(tag_detail::boxed(token));
  }
  if (references) value->setContainsReferences(true);
  return value;
}

// --- Numbers.

bool TAGTypes::isInt64ableNumber(const TAGObject& object) { return object.hasValue() && object->isInt(); }

// A bool is never a number here; only int and double kinds count.
bool TAGTypes::isDoubleableNumber(const TAGObject& object) { return object.hasValue() && object->isDouble(); }

std::int64_t TAGTypes::getInt64(const TAGObject& object) {
  // Both getters accept either number kind and log and give 0 for anything else.
  if (!isInt64ableNumber(object) && !isDoubleableNumber(object)) {
    TAGLog::error("getInt64 did not receive NSNumber");
    return 0;
  }
  return object->asInt();  // saturating; NaN gives 0
}

double TAGTypes::getDouble(const TAGObject& object) {
  if (!isInt64ableNumber(object) && !isDoubleableNumber(object)) {
    TAGLog::error("getDouble did not receive NSNumber");
    return 0;
  }
  return object->asDouble();
}

// Unordered when either side is not a number or a NaN takes part; int64 against double goes
// through compareExactly so no value rounds.
std::partial_ordering TAGTypes::compareNumbers(const TAGObject& a, const TAGObject& b) {
  const bool aInteger = isInt64ableNumber(a);
  const bool bInteger = isInt64ableNumber(b);
  if ((!aInteger && !isDoubleableNumber(a)) || (!bInteger && !isDoubleableNumber(b)))
    return std::partial_ordering::unordered;
  if (aInteger && bInteger) return a->asInt() <=> b->asInt();
  if (aInteger) return compareExactly(a->asInt(), b->asDouble());
  // compareExactly answers with the int64 first, so 0 <=> reverses it: a = 2.5 and b = 2 gives
  // less, reversed to greater.
  if (bInteger) return 0 <=> compareExactly(b->asInt(), a->asDouble());
  return a->asDouble() <=> b->asDouble();
}

// --- Text.

TAGObject TAGTypes::numberWithString(std::string_view text) {
  // Only leading white space is skipped; the int64 parse comes first, so "7" gives an int64 and
  // "7.5" a double. Empty or all-space text gives nothing.
  std::size_t start = 0;
  while (start < text.size() && isAsciiSpace(text[start])) ++start;
  text.remove_prefix(start);
  if (text.empty()) return {};
  if (auto integer = platform::parseInt64(text)) return TAGObject(*integer);
  if (auto floating = platform::parseDouble(text)) return TAGObject(*floating);
  return {};
}

TAGObject TAGTypes::parseNumber(std::string_view text) {
  auto number = numberWithString(text);
  if (number.hasValue()) return number;
  // Failure is logged and reported as the shared defaultNumber.
  TAGLog::error(platform::format("Failed to convert %@ to a number.", text));
  return defaultNumber();
}

TAGObject TAGTypes::parseInt64(std::string_view text) {
  auto number = parseNumber(text);
  // Identity, not ==, detects failure: text "0" parses to a plain 0 that equals defaultNumber in
  // contents.
  if (number.is(defaultNumber())) return defaultInt64();
  // A parsed double is read as an int64 here.
  return TAGObject(number->asInt());
}

TAGObject TAGTypes::parseDouble(std::string_view text) {
  auto number = parseNumber(text);
  if (number.is(defaultNumber())) return defaultDouble();
  return TAGObject(number->asDouble());
}

TAGObject TAGTypes::parseBoolean(std::string_view text) {
  auto boolean = TAGBoolean::booleanWithString(text);
  // Text booleanWithString rejects is logged and gives the shared defaultBoolean.
  if (!boolean) {
    TAGLog::error(platform::format("Failed to parse an invalid boolean: %@", text));
    return defaultBoolean();
  }
  return TAGObject(boolean->boolValue());
}

}  // namespace fv
