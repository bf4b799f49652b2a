/*
 * Checks the container format's messages through the message runtime: exact wire bytes for
 * hand-built messages, empty-message defaults and required-field reporting, how out-of-range enum
 * numbers and packed runs survive as unknown fields, what the descriptors say about names, tags
 * and enums, and a full resource round trip. Each table-driven test looks its classes up by name
 * with TAGPBMessageClass::classNamed, so a class whose name stops resolving fails at that lookup
 * rather than at compile time.
 */
#include "protobuf/TAGPContainerFormat.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "protobuf/TAGPBTestSupport.h"
#include "protobuf/TAGPBTextFormat.h"

namespace fv {
namespace {

using pbtest::hexBytes;
using pbtest::hexOf;

using pbtest::textOf;

TEST(TAGPContainerFormat, WritesTheFormatsGoldenBytes) {
  auto value = TAGPValue::message();
  value->setType(TAGPValue_TypeMacroReference);
  value->setMacroReference("m");
  EXPECT_EQ(hexOf(value->data()), "08 04 32 01 6d");

  // The tag array is repeated and not packed, so each added element is written with its own tag
  // rather than as one length-prefixed run.
  auto rule = TAGPRule::message();
  rule->addTagArray()->addInt32(0);
  rule->addTagArray()->addInt32(2);
  EXPECT_EQ(hexOf(rule->data()), "18 00 18 02");  // one tag per element, never packed

  // Each message is rebuilt through its own descriptor's message class, so the round trip depends
  // only on the runtime tables and not on the concrete C++ type.
  for (auto* message : {static_cast<TAGPBGeneratedMessage*>(value.get()), static_cast<TAGPBGeneratedMessage*>(rule.get())}) {
    auto again = message->descriptor().messageClass().message();
    again->mergeFromData(message->data());
    EXPECT_TRUE(again->isEqual(*message));
  }
}

// Every class empty: what it writes, whether it is initialized (only the
// classes with required fields are not), and the defaults that matter.
TEST(TAGPContainerFormat, EmptyMessagesWriteNothingReadTheirDefaultsAndReportRequiredFields) {
  // defaults is null for classes whose defaults are not checked; the loop skips the call in that
  // case.
  struct Case {
    const char* className;
    bool initialized;
    std::function<void(const TAGPBGeneratedMessage&)> defaults;
  } cases[] = {
      {"TAGPResource", true,
       [](const TAGPBGeneratedMessage& m) {
         const auto& resource = static_cast<const TAGPResource&>(m);
         // An unset field reads as its declared default while has stays false, so callers must use
         // has to tell a stored value from the default.
         EXPECT_EQ(resource.templateVersionSet(), "0");
         EXPECT_FALSE(resource.hasTemplateVersionSet());
         EXPECT_EQ(resource.resourceFormatVersion(), 0);
         EXPECT_FALSE(resource.hasResourceFormatVersion());
         EXPECT_EQ(resource.version(), "");
       }},
      {"TAGPValue", false,
       [](const TAGPBGeneratedMessage& m) {
         // The type field defaults to TAGPValue_TypeString even when absent, which is why a
         // typeless value can still be read, although isInitialized reports it as incomplete.
         EXPECT_EQ(static_cast<const TAGPValue&>(m).type(), TAGPValue_TypeString);
         EXPECT_FALSE(static_cast<const TAGPValue&>(m).hasType());
       }},
      {"TAGPServingValue", true, nullptr},
      {"TAGPProperty", false, nullptr},
      {"TAGPFunctionCall", false, nullptr},
      {"TAGPRule", true, nullptr},
      {"TAGPCacheOption", true,
       [](const TAGPBGeneratedMessage& m) {
         EXPECT_EQ(static_cast<const TAGPCacheOption&>(m).level(), TAGPCacheOption_CacheLevelNoCache);
       }},
      {"TAGPContainer", false,
       [](const TAGPBGeneratedMessage& m) {
         EXPECT_EQ(static_cast<const TAGPContainer&>(m).state(), TAGPResourceStatePreview);
       }},
      {"TAGPSupplementedResource", true, nullptr},
      {"TAGPSupplemental", true, nullptr},
      {"TAGPGaExperimentSupplemental", true, nullptr},
      {"TAGPGaExperimentRandom", true,
       [](const TAGPBGeneratedMessage& m) {
         const auto& random = static_cast<const TAGPGaExperimentRandom&>(m);
         // maxRandom has a nonzero declared default, so an unset range reads as 0 to 2147483647
         // rather than as empty.
         EXPECT_EQ(random.maxRandom(), 2147483647);
         EXPECT_EQ(random.minRandom(), 0);
         EXPECT_FALSE(random.hasMaxRandom());
       }},
      {"TAGPResourceWithMetadata", false, nullptr},
  };
  // An empty message must write no bytes and print no text; isInitialized differs from class to
  // class only because some classes declare required fields.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.className);
    const TAGPBMessageClass* messageClass = TAGPBMessageClass::classNamed(c.className);
    ASSERT_NE(messageClass, nullptr);
    auto message = messageClass->message();
    EXPECT_EQ(message->className(), c.className);
    EXPECT_TRUE(message->data().empty());
    EXPECT_EQ(textOf(*message), "");
    EXPECT_EQ(message->isInitialized(), c.initialized);
    if (c.defaults) c.defaults(*message);
  }
}

// mergeFromData accepts each input below even when required fields are missing; only isInitialized
// reports the gap, so a reader must check it after parsing.
TEST(TAGPContainerFormat, RequiredFieldsAreReportedByIsInitializedNotByParsing) {
  struct Case {
    const char* name;
    const char* className;
    const char* input;
    bool initialized;
  } cases[] = {
      {"a cache record without its resource", "TAGPResourceWithMetadata", "08 01", false},
      {"a cache record with an empty resource", "TAGPResourceWithMetadata", "08 01 12 00", true},
      {"a cache record whose resource holds a value without a type", "TAGPResourceWithMetadata",
       "08 01 12 04 12 02 12 00", false},
      {"a property with a key only", "TAGPProperty", "08 01", false},
      {"a property whose key arrives with another wire type", "TAGPProperty", "10 02 0a 01 61", false},
      {"a property", "TAGPProperty", "08 01 10 02", true},
      {"a function call without its function", "TAGPFunctionCall", "08 01 18 05", false},
      {"a container", "TAGPContainer", "0a 00 1a 01 61 20 02", true},
      {"a container whose state is outside the enum", "TAGPContainer", "0a 00 1a 01 61 20 03", false},
      {"a fetch answer whose supplemental value has no type", "TAGPSupplementedResource", "0a 02 12 00", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = TAGPBMessageClass::classNamed(c.className)->message();
    message->mergeFromData(hexBytes(c.input));
    EXPECT_EQ(message->isInitialized(), c.initialized);
    // Parsing keeps every byte it does not understand, so what was read is written back unchanged
    // even when the message is incomplete.
    EXPECT_EQ(hexOf(message->data()), c.input);  // whatever is missing, what came is written back
  }
}

// A number outside an enum is moved to the unknown fields and written after the known fields,
// which reorders the output, as the written column shows for the type of 10 and the escaping of 0.
TEST(TAGPContainerFormat, NumbersOutsideAnEnumAndPackedRunsAreKeptAsUnknownFields) {
  struct Case {
    const char* name;
    const char* className;
    const char* input;
    const char* text;
    const char* written;
  } cases[] = {
      {"a type of 10", "TAGPValue", "08 0a 12 01 61", "string: \"a\"\n# --- Unknown fields ---\n1: 10\n",
       "12 01 61 08 0a"},
      {"an escaping of 0 among valid ones", "TAGPValue", "50 00 50 11 50 10",
       "escaping: 17  # value: TAGPValue_EscapingText\nescaping: 16  # value: TAGPValue_EscapingConvertJsValueToExpression\n"
       "# --- Unknown fields ---\n10: 0\n",
       "50 11 50 10 50 00"},
      {"a packed run of rule indexes", "TAGPRule", "1a 02 00 02", "# --- Unknown fields ---\n3: \"\\000\\002\"\n",
       "1a 02 00 02"},
      {"a packed run of serving indexes", "TAGPServingValue", "0a 01 05 20 01",
       "macro_reference: 1\n# --- Unknown fields ---\n1: \"\\005\"\n", "20 01 0a 01 05"},
      {"a resource's field without a text-format name", "TAGPResource", "90 01 01",
       "18: true  # obsoleteEnableAutoEventTracking\n", "90 01 01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = TAGPBMessageClass::classNamed(c.className)->message();
    message->mergeFromData(hexBytes(c.input));
    EXPECT_EQ(textOf(*message), c.text);
    EXPECT_EQ(hexOf(message->data()), c.written);
  }
  // After an out-of-range type is parsed, the value behaves as if type were never set.
  auto value = TAGPValue::parseFromData(hexBytes("08 0a"));
  EXPECT_FALSE(value->hasType());
  EXPECT_EQ(value->type(), TAGPValue_TypeString);
}

TEST(TAGPContainerFormat, DescriptorsNameFieldsTagsAndEnumsAsTheTablesSay) {
  const TAGPBDescriptor& resource = TAGPResource::messageClass().descriptor();
  const TAGPBFieldDescriptor* macros = resource.fieldWithNumber(4);
  ASSERT_NE(macros, nullptr);
  EXPECT_STREQ(macros->name(), "macroArray");
  EXPECT_EQ(macros->setterName(), "setMacroArray");
  EXPECT_EQ(macros->hasName(), "");
  // The tag joins the field number with the wire type: field 4, which is length-delimited (wire
  // type 2), gives 4 * 8 + 2 = 34.
  EXPECT_EQ(macros->tag(), 34);
  EXPECT_EQ(macros->textFormatName(), "macro");
  EXPECT_EQ(resource.fieldWithNumber(18)->textFormatName(), std::nullopt);
  // Field numbers have gaps, so fieldWithNumber returns null for a number that the descriptor does
  // not use.
  EXPECT_EQ(resource.fieldWithNumber(8), nullptr);
  EXPECT_STREQ(resource.fieldWithNumber(12)->defaultValue().valueString, "0");
  EXPECT_STREQ(resource.fieldWithNumber(13)->defaultValue().valueString, "");

  const TAGPBFieldDescriptor& type = *TAGPValue::messageClass().descriptor().fieldWithNumber(1);
  // The type field is field 1 and a varint (wire type 0), so its tag is 1 * 8 + 0 = 8.
  EXPECT_EQ(type.tag(), 8);
  EXPECT_EQ(type.hasName(), "hasType");
  EXPECT_EQ(type.setHasName(), "setHasType");
  // Only 1 to 9 are valid TAGPValue_Type numbers; 0 and 10 are rejected.
  for (std::int32_t n = 0; n <= 10; ++n) EXPECT_EQ(type.isValidEnumValue(n), n >= 1 && n <= 9) << n;
  ASSERT_FALSE(TAGPValue::messageClass().descriptor().extensionRanges().empty());
  // The extension range starts at 100, which covers the serving extension's number 101.
  EXPECT_EQ(TAGPValue::messageClass().descriptor().extensionRanges()[0].start(), 100u);

  const TAGPBEnumDescriptor* state = TAGPBEnumDescriptor::descriptorForName("TAGPResourceState");
  ASSERT_NE(state, nullptr);
  ASSERT_EQ(state->values().size(), 2u);
  EXPECT_EQ(state->values()[0].name(), "TAGPResourceStatePreview");
  EXPECT_EQ(state->values()[1].name(), "TAGPResourceStateLive");
  const TAGPBEnumDescriptor* escaping = TAGPBEnumDescriptor::descriptorForName("TAGPValue_Escaping");
  // Enum values are listed in declaration order, not numeric order, so index 15 is
  // TAGPValue_EscapingText (17), listed ahead of 16.
  EXPECT_EQ(escaping->values()[15].name(), "TAGPValue_EscapingText");  // listed before 16
  EXPECT_FALSE(escaping->isValidValue(0));
  EXPECT_TRUE(escaping->isValidValue(17));
  EXPECT_NE(TAGPBEnumDescriptor::descriptorForName("TAGPResourceType"), nullptr);
}

TEST(TAGPContainerFormat, AResourceReadsAndWritesThroughItsAccessors) {
  auto resource = TAGPResource::message();
  // The message-field getter returns the same object on each call and does not set has; only
  // writing a field into that object marks liveJsCacheOption as present.
  EXPECT_EQ(resource->liveJsCacheOption(), resource->liveJsCacheOption());
  EXPECT_FALSE(resource->hasLiveJsCacheOption());
  resource->liveJsCacheOption()->setExpirationSeconds(60);
  EXPECT_TRUE(resource->hasLiveJsCacheOption());
  resource->keyArray()->addObject("event");
  auto value = TAGPValue::message();
  value->setType(TAGPValue_TypeString);
  value->setString("key.shown");
  // Repeated message fields hold platform::Value objects, so each message is wrapped in a shared
  // pointer before it is added.
  resource->valueArray()->addObject(platform::Value(std::shared_ptr<platform::Object>(value)));
  auto property = TAGPProperty::message();
  property->setKey(0);
  property->setValue(0);
  resource->propertyArray()->addObject(platform::Value(std::shared_ptr<platform::Object>(property)));
  resource->setReportingSampleRate(0.5f);
  EXPECT_EQ(hexOf(resource->data()), "0a 05 65 76 65 6e 74 12 0d 08 01 12 09 6b 65 79 2e 73 68 6f 77 6e 1a 04 08 00 10 00 "
                                     "72 02 10 3c 7d 00 00 00 3f");
  // Parsing with the serving registry must give a resource equal to the one built here, and it
  // must be initialized, since its value has a type and its property has both key and value.
  auto again = TAGPResource::parseFromData(resource->data(), TAGPServingRoot::extensionRegistry());
  EXPECT_TRUE(again->isEqual(*resource));
  EXPECT_TRUE(again->isInitialized());
}

}  // namespace
}  // namespace fv
