/*
 * Tests TAGTypes' conversions between plain objects, container values and text, checking each
 * result's kind, text and default identity together with the exact error lines it logs. The
 * helpers shape() and printed() reduce a result to one comparable string, and nestedList() builds
 * arrays deep enough to reach the nesting limit. Each test gets a fresh TAGTypesTest fixture whose
 * TagErrorLog collects the error lines that the conversions write. Tests compare log.errors()
 * after a group of calls, or clear the log between rows so that each row's lines stand alone.
 */
#include "tagmanager/values/TAGTypes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "protobuf/TAGPContainerFormat.h"
#include "tagmanager/TagmanagerTestSupport.h"

namespace fv {
namespace {

using fvtest::booleanValue;
using fvtest::integerValue;
using fvtest::listValue;
using fvtest::macroReferenceValue;
using fvtest::mapValue;
using fvtest::stringValue;
using fvtest::templateValue;
using platform::Value;
using Lines = std::vector<std::string>;

// The int64 bounds that saturating double-to-int64 conversions must reach exactly.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// A result in one line: its kind and text, and which default it is.
std::string shape(const TAGObject& object) {
  // Checked first, because an empty object has no type to name or text to print.
  if (!object.hasValue()) return "nothing";
  std::string text = platform::typeName(object->type());
  text += ' ';
  // A boolean is written from asBool() as true or false; every other kind uses its description().
  text += object->isBool() ? (object->asBool() ? "true" : "false") : object->description();
  // Indexed by defaultKind(), so the names must follow that enum's order, with index 0 unused for
  // results that are not a default.
  static const char* const kDefaultNames[] = {"", "int64", "double", "number", "string", "list", "map", "boolean"};
  // Only a shared default gets the suffix, so "integer 0" and "integer 0 (default int64)" tell a
  // real zero from a failed conversion.
  if (object.isDefault()) text += std::string(" (default ") + kDefaultNames[static_cast<int>(object.defaultKind())] + ")";
  return text;
}

// What a container value holds, as an object.
Value boxed(fvtest::ValuePointer value) { return Value(std::shared_ptr<platform::Object>(std::move(value))); }

// An object as its kind and text: "array [1, x]".
std::string printed(const TAGObject& object) {
  if (!object.hasValue()) return "nothing";
  // Goes through objectToString so that lists and maps show their elements, as in "array [1, x]".
  return std::string(platform::typeName(object->type())) + " " + TAGTypes::objectToString(object)->asString();
}

// `levels` lists, one inside the other.
Value nestedList(int levels) {
  Value value = Value::array();
  // Starts at 1 because the first empty array is already one level: nestedList(3) is [[[]]] and
  // nestedList(256) prints as 256 '[' then 256 ']'.
  for (int i = 1; i < levels; ++i) value = Value::array({value});
  return value;
}

class TAGTypesTest : public ::testing::Test {
 protected:
  // Collects the error lines that TAGTypes logs; tests compare them in order with log.errors().
  fvtest::TagErrorLog log;
};

TEST_F(TAGTypesTest, DefaultsReadAsZeroEmptyOrFalseAndAreToldApartOnlyByIdentity) {
  const TAGObject failedInt64 = TAGTypes::parseInt64("abc");
  EXPECT_TRUE(failedInt64.is(TAGTypes::defaultInt64()));
  EXPECT_FALSE(failedInt64.is(TAGTypes::defaultDouble()));
  EXPECT_FALSE(failedInt64.is(TAGTypes::defaultNumber()));
  // parseInt64 reports its failure as a failed conversion to a number, because it goes through the
  // number parser.
  EXPECT_EQ(log.errors(), Lines{"Failed to convert abc to a number."});
  for (const TAGObject* zero : {&TAGTypes::defaultInt64(), &TAGTypes::defaultDouble(), &TAGTypes::defaultNumber()}) {
    EXPECT_EQ(*zero, TAGObject(0));
    EXPECT_EQ((*zero)->asDouble(), 0.0);
    EXPECT_EQ(TAGTypes::objectToString(*zero), TAGObject("0"));
    // A fresh zero equals every numeric default by value but is none of them, so only is() detects
    // a failed conversion.
    EXPECT_FALSE(TAGObject(0).is(*zero));
  }

  EXPECT_EQ(TAGTypes::defaultString(), TAGObject(""));
  EXPECT_FALSE(TAGObject("").is(TAGTypes::defaultString()));
  EXPECT_EQ(TAGTypes::defaultBoolean(), TAGObject(false));
  EXPECT_EQ(TAGTypes::defaultList(), TAGObject(Value::array()));
  EXPECT_EQ(TAGTypes::defaultMap(), TAGObject(Value::dictionary()));
  EXPECT_FALSE(TAGTypes::defaultObject().hasValue());
  EXPECT_TRUE(TAGTypes::defaultObject().is(TAGObject()));
  // A platform null is a present value, unlike an empty TAGObject, so it is not the nothing
  // default.
  EXPECT_FALSE(TAGObject(nullptr).is(TAGObject()));  // the platform's null is something

  ASSERT_TRUE(TAGTypes::defaultValue());
  EXPECT_EQ(TAGTypes::defaultValue(), TAGTypes::defaultValue());
  EXPECT_EQ(TAGTypes::defaultValue()->type(), TAGPValue_TypeString);
  EXPECT_EQ(TAGTypes::defaultValue()->string(), "");
  // Converting "" builds a new String value, and comparing the pointers keeps it apart from the
  // shared default value.
  EXPECT_NE(TAGTypes::objectToValue(TAGObject("")), TAGTypes::defaultValue());

  // Distinct zeros: each is only itself (and its copies).
  const TAGObject a = TAGDistinctZero::distinctZero();
  const TAGObject b = TAGDistinctZero::distinctZero();
  const TAGObject copyOfA = a;
  // Equal by value yet not the same object; only a copy shares a distinct zero's identity.
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a.is(b));
  EXPECT_TRUE(copyOfA.is(a));
  EXPECT_FALSE(a.isDefault());
  // A distinct zero still counts as an int64 number, while isDefault() stays false for it.
  EXPECT_TRUE(TAGTypes::isInt64ableNumber(a));
}

TEST_F(TAGTypesTest, NumberTextIsReadAsInt64ElseDouble) {
  struct Row {
    const char* text;
    std::string expected;
  };
  const Row rows[] = {
      {"12", "integer 12"},
      {" 12", "integer 12"},
      {"\t\n12", "integer 12"},
      {"-7", "integer -7"},
      {"+7", "integer 7"},
      {"-9223372036854775808", "integer -9223372036854775808"},
      {"99999999999999999999", "double 1e+20"},  // too large for an int64
      {"12.5", "double 12.5"},
      {"1e3", "double 1000"},
      {".5", "double 0.5"},
      {"12 ", "nothing"},
      {"12abc", "nothing"},
      {"", "nothing"},
      {"   ", "nothing"},
      {"1e", "nothing"},
      {"0x10", "nothing"},
      {"inf", "nothing"},
      {"nan", "nothing"},
      {"1e999", "nothing"},
      {"- 1", "nothing"},
  };
  // The row text goes into the failure message, so a failing row names its input.
  for (const auto& row : rows) EXPECT_EQ(shape(TAGTypes::numberWithString(row.text)), row.expected) << row.text;
  // numberWithString answers nothing quietly: text that is no number logs no error line.
  EXPECT_EQ(log.errors(), Lines{});
}

TEST_F(TAGTypesTest, ConversionsGiveTheKindOrItsDefaultWithOneErrorLine) {
  struct Row {
    const char* name;
    TAGObject result;
    std::string expected;
    Lines errors;
  };
  const auto number = TAGObject(7);
  // The conversions run as the array is built, in row order, so their error lines reach the log in
  // the same order as the rows' errors fields.
  const Row rows[] = {
      {"parseNumber of 12 and a space", TAGTypes::parseNumber("12 "), "integer 0 (default number)",
       {"Failed to convert 12  to a number."}},
      {"parseNumber of a space and 12", TAGTypes::parseNumber(" 12"), "integer 12", {}},
      {"parseInt64 of 12.9", TAGTypes::parseInt64("12.9"), "integer 12", {}},
      {"parseDouble of 5", TAGTypes::parseDouble("5"), "double 5", {}},
      {"parseDouble of x", TAGTypes::parseDouble("x"), "integer 0 (default double)",
       {"Failed to convert x to a number."}},
      {"parseBoolean of TRUE", TAGTypes::parseBoolean("TRUE"), "bool true", {}},
      {"parseBoolean of yes", TAGTypes::parseBoolean("yes"), "bool false (default boolean)",
       {"Failed to parse an invalid boolean: yes"}},
      {"objectToInt64 of 2.9", TAGTypes::objectToInt64(2.9), "integer 2", {}},
      {"objectToInt64 of 2.5", TAGTypes::objectToInt64(2.5), "integer 2", {}},
      {"objectToInt64 of text", TAGTypes::objectToInt64("42"), "integer 42", {}},
      {"objectToInt64 of a boolean", TAGTypes::objectToInt64(true), "integer 0 (default int64)",
       {"Failed to convert true to a number."}},
      {"objectToDouble of 1e3", TAGTypes::objectToDouble("1e3"), "double 1000", {}},
      {"objectToDouble of 5", TAGTypes::objectToDouble(5), "double 5", {}},
      {"objectToDouble of nothing", TAGTypes::objectToDouble(TAGObject()), "integer 0 (default double)",
       {"Failed to convert  to a number."}},
      {"objectToNumber of 2.5", TAGTypes::objectToNumber(2.5), "double 2.5", {}},
      {"objectToNumber of text", TAGTypes::objectToNumber("-3"), "integer -3", {}},
      {"objectToBoolean of a boolean", TAGTypes::objectToBoolean(true), "bool true", {}},
      {"objectToBoolean of text", TAGTypes::objectToBoolean("False"), "bool false", {}},
      {"objectToBoolean of 1", TAGTypes::objectToBoolean(1), "bool false (default boolean)",
       {"Failed to parse an invalid boolean: 1"}},
      {"objectToString of nothing", TAGTypes::objectToString(TAGObject()), "string  (default string)", {}},
      {"objectToString of the default string", TAGTypes::objectToString(TAGTypes::defaultString()),
       "string  (default string)", {}},
      {"objectToNumber of the default number", TAGTypes::objectToNumber(TAGTypes::defaultNumber()),
       "integer 0 (default number)", {}},
      {"objectToNumber of a number", TAGTypes::objectToNumber(number), "integer 7", {}},
  };
  // The rows ran in order above; their lines are in the log in that order.
  Lines expectedLines;
  // Gathers the expected lines row by row for the single comparison after the loop.
  for (const auto& row : rows) {
    EXPECT_EQ(shape(row.result), row.expected) << row.name;
    expectedLines.insert(expectedLines.end(), row.errors.begin(), row.errors.end());
  }
  EXPECT_EQ(log.errors(), expectedLines);
}

TEST_F(TAGTypesTest, DoublesSaturateWhenTheyBecomeInt64s) {
  const double nan = std::nan("");
  struct Row {
    double value;
    std::int64_t expected;
  };
  // 9.3e18 is just above the int64 maximum of about 9.22e18, so it saturates; -2.9 truncates
  // toward zero to -2.
  const Row rows[] = {{1e300, kMax}, {-1e300, kMin}, {nan, 0}, {9.3e18, kMax}, {-9.3e18, kMin}, {-2.9, -2}};
  for (const auto& row : rows) {
    EXPECT_EQ(TAGTypes::getInt64(row.value), row.expected) << row.value;
    if (!std::isnan(row.value)) {
      EXPECT_EQ(TAGTypes::objectToInt64(row.value), TAGObject(row.expected)) << row.value;
      // A round trip through text: 1e300 prints as a double text, parses back as a double, and
      // then saturates.
      EXPECT_EQ(TAGTypes::parseInt64(TAGTypes::objectToString(row.value)->asString()), TAGObject(row.expected));
    }
  }
  // Saturation and truncation are not failures, so they log nothing.
  EXPECT_EQ(log.errors(), Lines{});

  // NaN has no number text; its int64 is the default.
  EXPECT_TRUE(TAGTypes::objectToInt64(nan).is(TAGTypes::defaultInt64()));
  // getInt64 reads only numbers and does not parse text, so "7" gives 0 and an error line.
  EXPECT_EQ(TAGTypes::getInt64("7"), 0);
  EXPECT_EQ(TAGTypes::getDouble(true), 0.0);
  EXPECT_EQ(TAGTypes::getDouble(7), 7.0);
  // The first line comes from objectToInt64(nan), because NaN's text is not a number.
  EXPECT_EQ(log.errors(), (Lines{"Failed to convert nan to a number.", "getInt64 did not receive NSNumber",
                                 "getDouble did not receive NSNumber"}));
}

TEST_F(TAGTypesTest, ObjectsPrintAsListsMapsAndShortestNumbers) {
  struct Row {
    TAGObject object;
    std::string expected;
  };
  const Row rows[] = {
      {Value::array({Value::dictionary({{"k", "v"}}), 3}), "[{k=v}, 3]"},
      {Value::dictionary({{"a", Value::array({1, "x"})}, {"b", true}}), "{a=[1, x], b=true}"},
      {Value::array(), "[]"},
      {2.5, "2.5"},
      {1000.0, "1000"},
      {0.1, "0.1"},
      {-7, "-7"},
      {false, "false"},
      {nullptr, "<null>"},
      {"text", "text"},
  };
  // Nested elements print through objectToString too: a map inside a list appears as {k=v}.
  for (const auto& row : rows) EXPECT_EQ(TAGTypes::objectToString(row.object), TAGObject(row.expected));
}

TEST_F(TAGTypesTest, ObjectsBecomeContainerValues) {
  auto fromDouble = TAGTypes::objectToValue(2.5);
  EXPECT_EQ(fromDouble->type(), TAGPValue_TypeString);
  EXPECT_EQ(fromDouble->string(), "2.5");
  auto fromInteger = TAGTypes::objectToValue(7);
  EXPECT_EQ(fromInteger->type(), TAGPValue_TypeInteger);
  EXPECT_EQ(fromInteger->integer(), 7);
  auto fromBoolean = TAGTypes::objectToValue(true);
  EXPECT_EQ(fromBoolean->type(), TAGPValue_TypeBoolean);
  EXPECT_TRUE(fromBoolean->boolean());
  auto existing = integerValue(1);
  EXPECT_EQ(TAGTypes::objectToValue(TAGObject(existing)), existing);

  // A map and a list, with a reference inside that marks the whole.
  auto map = TAGTypes::objectToValue(Value::dictionary({{"k", Value::array({"a", boxed(macroReferenceValue("m"))})}}));
  // The expected value is built by hand: the macro reference sets containsReferences on the list
  // and on the map around it.
  auto list = listValue({stringValue("a"), macroReferenceValue("m")});
  list->setContainsReferences(true);
  auto expected = mapValue({stringValue("k")}, {list});
  expected->setContainsReferences(true);
  EXPECT_TRUE(map->isEqual(*expected)) << map->description();
  // Without a reference the flag is not set at all, so hasContainsReferences() is false, not
  // merely containsReferences().
  EXPECT_FALSE(TAGTypes::objectToValue(Value::array({1}))->hasContainsReferences());
  EXPECT_EQ(log.errors(), Lines{});

  // Whatever does not convert makes the whole the default value.
  EXPECT_EQ(TAGTypes::objectToValue(Value::array({1, platform::Bytes{1}})), TAGTypes::defaultValue());
  // A platform null inside a map fails like bytes in a list: one bad element turns the whole map
  // into the default value.
  EXPECT_EQ(TAGTypes::objectToValue(Value::dictionary({{"k", nullptr}})), TAGTypes::defaultValue());
  EXPECT_EQ(TAGTypes::objectToValue(TAGObject()), TAGTypes::defaultValue());
  // Each failure names its kind; the last line belongs to the empty object.
  EXPECT_EQ(log.errors(), (Lines{"Converting to Value from unknown object type: data",
                                 "Converting to Value from unknown object type: null",
                                 "Converting to Value from unknown object type: nil"}));
}

TEST_F(TAGTypesTest, ContainerValuesBecomeObjectsOrNothing) {
  struct Row {
    const char* name;
    fvtest::ValuePointer value;
    std::string expected;
    Lines errors;
  };
  // Made with a type that valueToObject does not handle, which exercises its generic failure line.
  auto tagReference = fvtest::makeValue(TAGPValue_TypeTagReference);
  auto functionId = fvtest::makeValue(TAGPValue_TypeFunctionId);
  const Row rows[] = {
      {"a string", stringValue("s"), "string s", {}},
      {"an integer", integerValue(-4), "integer -4", {}},
      {"a boolean", booleanValue(true), "bool true", {}},
      {"a list", listValue({integerValue(1), stringValue("x")}), "array [1, x]", {}},
      {"a map", mapValue({stringValue("k"), integerValue(2)}, {integerValue(1), booleanValue(false)}),
       "dictionary {k=1, 2=false}", {}},
      {"a map with a key twice", mapValue({stringValue("k"), stringValue("k")}, {integerValue(1), integerValue(2)}),
       "dictionary {k=2}", {}},
      {"a template", templateValue({stringValue("a"), integerValue(1), stringValue("b")}), "string a1b", {}},
      {"nothing", nullptr, "nothing", {}},
      {"a macro reference", macroReferenceValue("m"), "nothing", {"Trying to convert a macro reference to object"}},
      {"a function id", functionId, "nothing", {"Trying to convert a function ID to object"}},
      {"a tag reference", tagReference, "nothing", {"Failed to convert a value of type: 9"}},
      {"a list with a reference", listValue({integerValue(1), macroReferenceValue("m")}), "nothing",
       {"Trying to convert a macro reference to object"}},
  };
  // Clearing the log for each row keeps one row's errors out of the next row's check.
  for (const auto& row : rows) {
    log.clear();
    EXPECT_EQ(printed(TAGTypes::valueToObject(row.value)), row.expected) << row.name;
    EXPECT_EQ(log.errors(), row.errors) << row.name;
  }

  log.clear();
  // Three keys but two values: an uneven map converts to nothing.
  auto uneven = mapValue({stringValue("a"), stringValue("b"), stringValue("c")}, {integerValue(1), integerValue(2)});
  EXPECT_FALSE(TAGTypes::valueToObject(uneven).hasValue());
  ASSERT_EQ(log.errors().size(), 1u);
  // Only the prefix is checked; the rest of the line is the value's description.
  EXPECT_TRUE(log.errors()[0].starts_with("Converting an invalid value to object: <TAGPValue")) << log.errors()[0];
}

TEST_F(TAGTypesTest, TemplatesAndValuesToStringsAndNumbers) {
  EXPECT_EQ(TAGTypes::valueToString(templateValue({stringValue("a"), integerValue(1), stringValue("b")})),
            TAGObject("a1b"));
  // A template token that converts to nothing makes the whole template fail, so the result is the
  // default string.
  const TAGObject withReference = TAGTypes::valueToString(templateValue({stringValue("a"), macroReferenceValue("m")}));
  EXPECT_TRUE(withReference.is(TAGTypes::defaultString()));
  EXPECT_TRUE(TAGTypes::valueToNumber(stringValue("x")).is(TAGTypes::defaultNumber()));
  EXPECT_EQ(shape(TAGTypes::valueToDouble(integerValue(5))), "double 5");
  EXPECT_EQ(shape(TAGTypes::valueToInt64(stringValue("2.9"))), "integer 2");
  EXPECT_EQ(shape(TAGTypes::valueToBoolean(booleanValue(true))), "bool true");
  // The first line comes from the template's macro reference and the second from parsing "x".
  EXPECT_EQ(log.errors(), (Lines{"Trying to convert a macro reference to object", "Failed to convert x to a number."}));
}

TEST_F(TAGTypesTest, NestingIsFollowed256LevelsDeepAndNoDeeper) {
  const std::string deepText = std::string(256, '[') + std::string(256, ']');
  // Exactly 256 levels is within kMaxNesting in each direction, and the round trip at 472 returns
  // the same nesting.
  EXPECT_EQ(TAGTypes::objectToString(nestedList(256)), TAGObject(deepText));
  auto deepValue = TAGTypes::objectToValue(nestedList(256));
  EXPECT_NE(deepValue, TAGTypes::defaultValue());
  EXPECT_EQ(TAGTypes::valueToObject(deepValue), TAGObject(nestedList(256)));
  EXPECT_EQ(TAGTypes::valueToString(templateValue({stringValue("a")})), TAGObject("a"));
  EXPECT_EQ(log.errors(), Lines{});

  const Lines tooDeep{"Value nested deeper than 256 levels"};
  // One level more fails with the default string and the single nesting error line.
  EXPECT_TRUE(TAGTypes::objectToString(nestedList(257)).is(TAGTypes::defaultString()));
  EXPECT_EQ(log.errors(), tooDeep);
  log.clear();
  EXPECT_EQ(TAGTypes::objectToValue(nestedList(257)), TAGTypes::defaultValue());
  EXPECT_EQ(log.errors(), tooDeep);
  log.clear();
  // Wrapping the 256-level value in one more list reaches 257 levels.
  EXPECT_FALSE(TAGTypes::valueToObject(listValue({deepValue})).hasValue());
  EXPECT_EQ(log.errors(), tooDeep);
  log.clear();
  EXPECT_FALSE(TAGTypes::valueToObject(templateValue({deepValue})).hasValue());  // the template is a level too
  EXPECT_EQ(log.errors(), tooDeep);
}

TEST_F(TAGTypesTest, BuildersMakeFunctionIdsMacroReferencesAndTemplates) {
  auto function = TAGTypes::functionIdToValue("_eq");
  EXPECT_EQ(function->type(), TAGPValue_TypeFunctionId);
  EXPECT_EQ(function->functionId(), "_eq");

  // The array ends at kInt32ListEnd, which is not counted, so the value holds two escapings.
  auto escapings = TAGPBMutableArray::arrayWithInt32s({12, 1, TAGPBMutableArray::kInt32ListEnd});
  auto reference = TAGTypes::macroReferenceToValue("m", escapings.get());
  // Appended after the copy was made, so the reference's escapingArray still has two entries.
  escapings->addInt32(3);  // the value keeps its own copy
  EXPECT_EQ(reference->type(), TAGPValue_TypeMacroReference);
  EXPECT_EQ(reference->macroReference(), "m");
  EXPECT_TRUE(reference->containsReferences());
  ASSERT_EQ(reference->escapingArray()->count(), 2u);
  EXPECT_EQ(reference->escapingArray()->int32AtIndex(1), 1);
  // A null escapings argument gives an empty array, not a missing one.
  EXPECT_EQ(TAGTypes::macroReferenceToValue("n")->escapingArray()->count(), 0u);

  auto plain = TAGTypes::templateToValue({stringValue("a"), stringValue("b")});
  EXPECT_EQ(plain->type(), TAGPValue_TypeTemplateValue);
  EXPECT_FALSE(plain->hasContainsReferences());
  // Tokens stop at the first null, so "never" is dropped and two tokens remain; the reference sets
  // containsReferences on the template.
  auto withReference = TAGTypes::templateToValue({stringValue("a"), reference, nullptr, stringValue("never")});
  EXPECT_EQ(withReference->templateTokenArray()->count(), 2u);
  EXPECT_TRUE(withReference->containsReferences());
}

}  // namespace
}  // namespace fv
