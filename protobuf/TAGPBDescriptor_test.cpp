/*
 * Tests the layer that turns a message class's field, enum and range records into a descriptor.
 * The checks cover the tags and accessor names each field derives, lookup by number and name, slot
 * layout, enum value checks, defaults, and errors raised while a descriptor is built. Four shape
 * classes get tables computed when the program is built, and one test compares those tables with
 * the ones laid out when the same records are handed over at run time. The `sampleField` helper
 * finds a `SampleMessage` field by number and throws `std::logic_error` when it is absent, so a
 * case that names an unknown number fails loudly.
 */
#include "protobuf/TAGPBDescriptor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "protobuf/TAGPBSampleMessages.h"
#include "protobuf/TAGPContainerFormat.h"
#include "protobuf/TAGPBTestSupport.h"

namespace fv {
namespace {

using pbtest::raisedBy;
using pbtest::SampleMessage;

// Classes whose tables are computed when the program is built, in the
// shapes the layout treats apart: has-bits ascending with gaps (across two
// words) and out of order, no field at all, and a field whose class is
// named but defined nowhere.
#define TABLE_SHAPE(Name)                                  \
  class Name final : public TAGPBMessage<Name> {           \
   public:                                                 \
    using TAGPBMessage::TAGPBMessage;                      \
    static const TAGPBMessageClass& messageClass();        \
  };
// Each shape only declares `messageClass()`; its definition comes from the
// `TAGPB_DEFINE_MESSAGE_CLASS` lines that follow the record arrays.
TABLE_SHAPE(SparseBitsShape)
TABLE_SHAPE(ShuffledBitsShape)
TABLE_SHAPE(EmptyShape)
TABLE_SHAPE(UnresolvedChildShape)
#undef TABLE_SHAPE

constexpr TAGPBMessageFieldDescription kSparseBitsFields[] = {
    {.name = "a", .number = 1, .hasIndex = 0, .flags = TAGPBFieldOptional, .dataType = TAGPBDataType::Int32},
    {.name = "b", .number = 2, .hasIndex = 3, .flags = TAGPBFieldOptional, .dataType = TAGPBDataType::Bytes},
    {.name = "cArray", .number = 20, .hasIndex = 40, .flags = TAGPBFieldRepeated | TAGPBFieldPacked,
     .dataType = TAGPBDataType::SInt64},
    {.name = "d", .number = 300, .hasIndex = 41, .flags = TAGPBFieldOptional, .dataType = TAGPBDataType::Double},
};
// The has indexes run 2, 0, 1 against field order, so this shape's has-bits are not in field
// order; that case skips the per-has-index encoding comparison further down.
constexpr TAGPBMessageFieldDescription kShuffledBitsFields[] = {
    {.name = "a", .number = 1, .hasIndex = 2, .flags = TAGPBFieldOptional, .dataType = TAGPBDataType::Bool},
    {.name = "b", .number = 2, .hasIndex = 0, .flags = TAGPBFieldOptional, .dataType = TAGPBDataType::Message,
     .className = "SampleChild"},
    {.name = "cArray", .number = 3, .hasIndex = 1, .flags = TAGPBFieldRepeated, .dataType = TAGPBDataType::Message,
     .className = "SampleChild"},
};
// Two ranges on a class with no fields, so the range table is built even when the field table is
// empty.
constexpr TAGPBMessageExtensionRangeDescription kEmptyRanges[] = {{1, 10}, {20, 30}};
// The default string is long enough to need storage of its own. If a failed build did not free it,
// the leak checker would report it. The second field names a class that is never defined, so
// resolving this table fails after the first field is already built.
constexpr TAGPBMessageFieldDescription kUnresolvedChildFields[] = {
    {.name = "text", .number = 1, .hasIndex = 0, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue,
     .dataType = TAGPBDataType::String, .defaultValue = {.valueString = "a default longer than a string holds"}},
    {.name = "child", .number = 2, .hasIndex = 1, .flags = TAGPBFieldOptional, .dataType = TAGPBDataType::Message,
     .className = "NoSuchMessage"},
};

// These definitions give the shape classes the tables computed when the program is built, which
// the later tests compare and round-trip.
TAGPB_DEFINE_MESSAGE_CLASS(SparseBitsShape, {.fields = kSparseBitsFields})
TAGPB_DEFINE_MESSAGE_CLASS(ShuffledBitsShape, {.fields = kShuffledBitsFields})
TAGPB_DEFINE_MESSAGE_CLASS(EmptyShape, {.fields = {}, .ranges = kEmptyRanges})
TAGPB_DEFINE_MESSAGE_CLASS(UnresolvedChildShape, {.fields = kUnresolvedChildFields})

const TAGPBFieldDescriptor& sampleField(std::uint32_t number) {
  // Lookup by field number; a null result becomes a thrown `std::logic_error` so that no case
  // dereferences a missing field.
  const TAGPBFieldDescriptor* field = SampleMessage::messageClass().descriptor().fieldWithNumber(number);
  if (!field) throw std::logic_error("no such sample field");
  return *field;
}

// The tag is the field number shifted left three bits plus the wire type. For example, 8 gives 64
// (varint, 0), 4 gives 37 (fixed32, 5), 5 gives 41 (fixed64, 1) and 17 gives 139 (start group, 3).
// Repeated strings get 282 for field 35, that is 280 + 2.
TEST(TAGPBDescriptor, FieldDescriptorsDeriveTagsAccessorNamesAndTextFormatNames) {
  // One row per `SampleMessage` field: its expected tag, its four accessor names (empty when the
  // field has no has accessors) and its text-format name, or none.
  struct Case {
    std::uint32_t number;
    std::int32_t tag;
    const char* getter;
    const char* setter;
    const char* has;
    const char* setHas;
    std::optional<std::string> textFormatName;
  } cases[] = {
      {8, 64, "optionalInt32", "setOptionalInt32", "hasOptionalInt32", "setHasOptionalInt32", "optional_int32"},
      {4, 37, "optionalFloat", "setOptionalFloat", "hasOptionalFloat", "setHasOptionalFloat", "optional_float"},
      {5, 41, "optionalFixed64", "setOptionalFixed64", "hasOptionalFixed64", "setHasOptionalFixed64",
       "optional_fixed64"},
      {17, 139, "optionalGroup", "setOptionalGroup", "hasOptionalGroup", "setHasOptionalGroup", "OptionalGroup"},
      // Repeated: no has accessors, "Array" dropped from the text-format name.
      {35, 282, "repeatedStringArray", "setRepeatedStringArray", "", "", "repeated_string"},
      {28, 224, "repeatedInt32Array", "setRepeatedInt32Array", "", "", "repeated_int32"},
      {37, 299, "repeatedGroupArray", "setRepeatedGroupArray", "", "", "RepeatedGroup"},
      // Packed: always wire type 2.
      {48, 386, "packedInt32Array", "setPackedInt32Array", "", "", "packed_int32"},
      {84, 672, "delete_p", "setDelete_p", "hasDelete_p", "setHasDelete_p", "delete"},
      {83, 664, "hiddenFlag", "setHiddenFlag", "hasHiddenFlag", "setHasHiddenFlag", std::nullopt},
  };
  // Each row names its field number in the trace, so a failure points at the row that broke.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    const TAGPBFieldDescriptor& field = sampleField(c.number);
    // Packed field 48 gives 386, that is 384 + 2. Packing forces the length-delimited wire type
    // whatever the element type is.
    EXPECT_EQ(field.tag(), c.tag);
    EXPECT_EQ(field.getterName(), c.getter);
    EXPECT_EQ(field.setterName(), c.setter);
    EXPECT_EQ(field.hasName(), c.has);
    EXPECT_EQ(field.setHasName(), c.setHas);
    // Field 83 has no text-format name at all, and group fields keep their class-style capitalised
    // name.
    EXPECT_EQ(field.textFormatName(), c.textFormatName);
  }
}

// Checks the lookups a descriptor offers, its link back to its class, its enum and range tables,
// and its has-bit word count.
TEST(TAGPBDescriptor, LooksFieldsUpByNumberAndNameAndKnowsTheLayout) {
  const TAGPBDescriptor& descriptor = SampleMessage::messageClass().descriptor();
  EXPECT_EQ(descriptor.name(), "SampleMessage");
  EXPECT_EQ(&descriptor.messageClass(), &SampleMessage::messageClass());
  // Numbers in the gap between the singular and the repeated fields give null rather than a near
  // neighbour.
  EXPECT_EQ(descriptor.fieldWithNumber(20), nullptr);  // between the singular and the repeated ones
  EXPECT_EQ(descriptor.fieldWithName("optionalString"), &sampleField(15));
  // Lookup by name uses the accessor-style name, not the text-format one, so the underscore
  // spelling finds nothing.
  EXPECT_EQ(descriptor.fieldWithName("optional_string"), nullptr);
  ASSERT_EQ(descriptor.enums().size(), 1u);
  EXPECT_EQ(descriptor.enumWithName("SampleMessage_Colour"), descriptor.enums()[0]);
  ASSERT_EQ(descriptor.extensionRanges().size(), 1u);
  // The range is reported with a start of 60 and an end of 70.
  EXPECT_EQ(descriptor.extensionRanges()[0].start(), 60u);
  EXPECT_EQ(descriptor.extensionRanges()[0].end(), 70u);
  EXPECT_EQ(descriptor.hasBitWordCount(), 2u);  // 57 has-bits
  EXPECT_FALSE(descriptor.isWireFormat());
  EXPECT_EQ(sampleField(16).msgClass(), &pbtest::SampleChild::messageClass());
  // `classNamed` returns null for an unknown name instead of raising.
  EXPECT_EQ(TAGPBMessageClass::classNamed("SampleChild"), &pbtest::SampleChild::messageClass());
  EXPECT_EQ(TAGPBMessageClass::classNamed("NoSuchMessage"), nullptr);
  // Built once.
  EXPECT_EQ(&SampleMessage::messageClass().descriptor(), &descriptor);
}

// A message makes and destroys the slots of one kind as one array: each
// kind's slots follow one another from the first, and every array slot has
// its kind (value type, and whether it holds messages).
TEST(TAGPBDescriptor, SlotsOfOneKindFollowOneAnotherAndArraysKnowTheirKinds) {
  // The same layout rules are checked on the sample classes and on the container-format classes.
  for (const TAGPBMessageClass* messageClass :
       {&SampleMessage::messageClass(), &pbtest::SampleChild::messageClass(), &TAGPValue::messageClass(),
        &TAGPResource::messageClass(), &TAGPServingValue::messageClass(), &TAGPRule::messageClass()}) {
    const TAGPBDescriptor& descriptor = messageClass->descriptor();
    SCOPED_TRACE(descriptor.name());
    // Each offset list is paired with the size of one slot of its kind. Consecutive offsets must
    // differ by exactly that size, so a list with offsets 16 and 16 + size passes and any gap
    // fails.
    const std::pair<std::span<const std::uint32_t>, std::size_t> lists[] = {
        {descriptor.stringSlotOffsets(), kTAGPBStringSlotSize},
        {descriptor.bytesSlotOffsets(), kTAGPBBytesSlotSize},
        {descriptor.messageSlotOffsets(), kTAGPBPointerSlotSize},
        {descriptor.arraySlotOffsets(), kTAGPBArraySlotSize},
    };
    for (const auto& [offsets, size] : lists) {
      // A list with zero or one entry has no pairs to check and passes trivially.
      for (std::size_t i = 1; i < offsets.size(); ++i) EXPECT_EQ(offsets[i], offsets[i - 1] + size);
    }
    // Counts the repeated fields in field order, so the n-th repeated field must own the n-th
    // array slot and its kind byte.
    std::size_t array = 0;
    for (const TAGPBFieldDescriptor& field : descriptor.fields()) {
      if (!field.isRepeated()) continue;
      ASSERT_LT(array, descriptor.arraySlotOffsets().size());
      EXPECT_EQ(descriptor.arraySlotOffsets()[array], field.offset());
      // The kind byte holds the array value type in the bits outside `kArrayOfMessages`, and that
      // one flag bit marks arrays of messages.
      const std::uint8_t kind = descriptor.arraySlotKinds()[array++];
      EXPECT_EQ(kind & ~TAGPBDescriptor::kArrayOfMessages,
                static_cast<std::uint8_t>(TAGPBArrayValueTypeForDataType(field.type())))
          << field.name();
      EXPECT_EQ((kind & TAGPBDescriptor::kArrayOfMessages) != 0, field.isMessage()) << field.name();
    }
    // No array slot may be left over beyond the repeated fields.
    EXPECT_EQ(array, descriptor.arraySlotOffsets().size());
  }
}

// Covers lookup of enum descriptors and their values, and the two ways a field judges an enum
// value: by the enum's table, or by a verifier of its own.
TEST(TAGPBDescriptor, EnumsAreFoundByNameAndJudgeTheirValues) {
  const TAGPBEnumDescriptor* colour = TAGPBEnumDescriptor::descriptorForName("SampleMessage_Colour");
  ASSERT_NE(colour, nullptr);
  EXPECT_EQ(colour, &pbtest::SampleMessage_ColourEnumDescriptor.enumDescriptor());
  ASSERT_EQ(colour->values().size(), 3u);
  EXPECT_EQ(colour->values()[0].name(), "SampleMessage_ColourRed");
  EXPECT_EQ(colour->values()[2].number(), 3);
  // Values are looked up by their full generated name; the bare "Green" is not found.
  EXPECT_EQ(colour->enumValueWithName("SampleMessage_ColourGreen")->number(), 2);
  EXPECT_EQ(colour->enumValueWithName("Green"), nullptr);
  EXPECT_EQ(colour->enumValueWithNumber(3)->name(), "SampleMessage_ColourBlue");
  EXPECT_EQ(colour->enumValueWithNumber(4), nullptr);
  EXPECT_EQ(TAGPBEnumDescriptor::descriptorForName("NoSuchEnum"), nullptr);
  // The shared empty descriptor has no values at all.
  EXPECT_EQ(TAGPBGeneratedEnumDescriptor::emptyEnumDescriptor().values().size(), 0u);

  // Field 18 is checked against the enum's values 1 to 3. Field 19 has no enum descriptor, as
  // checked below, and is judged only by its verifier.
  struct Case {
    std::uint32_t field;
    std::int32_t value;
    bool valid;
  } cases[] = {
      {18, 1, true}, {18, 3, true}, {18, 0, false}, {18, 4, false},   // by the enum's table
      {19, 0, true}, {19, 2, true}, {19, 3, false}, {19, -1, false},  // by the field's verifier
      {38, 2, true}, {54, 9, false},
  };
  // Each case is traced with its field and value.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.field << " " << c.value);
    EXPECT_EQ(sampleField(c.field).isValidEnumValue(c.value), c.valid);
  }
  // Field 19 carries a verifier but no descriptor.
  EXPECT_EQ(sampleField(19).enumDescriptor(), nullptr);
  // Asking a non-enum field about enum values raises rather than answering false.
  EXPECT_EQ(raisedBy([] { sampleField(8).isValidEnumValue(1); }),
            "NSInternalInconsistencyException: Field Must be of type TAGPBTypeEnum");
}

// Small values are looked up in a mask, the rest in the table: values on
// either side of the mask's edge, and negative ones.
TEST(TAGPBDescriptor, AnEnumKnowsItsValuesOnBothSidesOfSixtyFour) {
  // The values straddle the mask's edge at 63 and 64, include one negative value, and include one
  // far beyond the mask.
  static constexpr TAGPBMessageEnumValueDescription kValues[] = {
      {.name = "MinusOne", .number = -1}, {.name = "Zero", .number = 0},      {.name = "SixtyThree", .number = 63},
      {.name = "SixtyFour", .number = 64}, {.name = "Large", .number = 100000},
  };
  const TAGPBEnumDescriptor wide("Wide", kValues);
  // The misses sit next to each hit (-2, 1, 62, 65, 127) or at the extremes of `int32`, so neither
  // lookup path may accept a neighbour.
  const std::pair<std::int32_t, bool> cases[] = {
      {-2, false}, {-1, true},  {0, true},   {1, false},      {62, false},     {63, true},
      {64, true},  {65, false}, {127, false}, {100000, true}, {INT32_MIN, false}, {INT32_MAX, false},
  };
  // The descriptor is built straight from a local value table, with no message class involved.
  for (const auto& [value, valid] : cases) EXPECT_EQ(wide.isValidValue(value), valid) << value;
}

// Checks how a field reports a default from its record, and what it reports when the record gives
// none.
TEST(TAGPBDescriptor, DefaultsComeFromTheRecords) {
  EXPECT_TRUE(sampleField(80).hasDefaultValue());
  EXPECT_EQ(sampleField(80).defaultValue().valueInt32, 41);
  EXPECT_FALSE(sampleField(18).hasDefaultValue());
  // Field 18 has no default flag, yet its default is still the enum's first value, 1.
  EXPECT_EQ(sampleField(18).defaultValue().valueInt32, 1);  // an enum's first value, without the flag
  EXPECT_EQ(sampleField(8).defaultValue().valueInt64, 0);
  // `defaultString()` and the raw `valueString` agree for a field with a default string.
  EXPECT_EQ(sampleField(81).defaultString(), "hello");
  EXPECT_STREQ(sampleField(81).defaultValue().valueString, "hello");
  // A string field without a default gives an empty string, and a bytes field without one gives
  // empty bytes.
  EXPECT_EQ(sampleField(15).defaultString(), "");
  EXPECT_EQ(sampleField(82).defaultData(), pbtest::hexBytes("00 01 ff"));
  EXPECT_TRUE(sampleField(14).defaultData().empty());
  // A message field has no default value, and asking for one raises.
  EXPECT_EQ(raisedBy([] { sampleField(16).defaultValue(); }),
            "NSInternalInconsistencyException: -defaultValue called for a message field");
}

// Each broken record set must raise its own message when the descriptor is first requested, not
// when the class is constructed.
TEST(TAGPBDescriptor, BrokenTablesAreReportedWhenTheDescriptorIsBuilt) {
  static constexpr TAGPBMessageFieldDescription kMissingClass[] = {
      {.name = "child", .number = 1, .hasIndex = 0, .flags = TAGPBFieldOptional, .dataType = TAGPBDataType::Message,
       .className = "NoSuchMessage"}};
  static constexpr TAGPBMessageFieldDescription kMissingEnum[] = {
      {.name = "kind", .number = 1, .hasIndex = 0, .flags = TAGPBFieldOptional | TAGPBFieldHasEnumDescriptor,
       .dataType = TAGPBDataType::Enum, .className = "NoSuchEnum"}};
  static constexpr TAGPBMessageFieldDescription kOutOfOrder[] = {
      {.name = "b", .number = 2, .hasIndex = 0, .flags = TAGPBFieldOptional, .dataType = TAGPBDataType::Int32},
      {.name = "a", .number = 1, .hasIndex = 1, .flags = TAGPBFieldOptional, .dataType = TAGPBDataType::Int32}};
  static constexpr TAGPBMessageFieldDescription kTwoLabels[] = {
      {.name = "a", .number = 1, .hasIndex = 0, .flags = TAGPBFieldOptional | TAGPBFieldRequired,
       .dataType = TAGPBDataType::Int32}};
  static constexpr TAGPBMessageFieldDescription kPackedStrings[] = {
      {.name = "aArray", .number = 1, .hasIndex = 0, .flags = TAGPBFieldRepeated | TAGPBFieldPacked,
       .dataType = TAGPBDataType::String}};
  // A field built (with a default of its own) before the one that fails:
  // it is taken down again.
  static constexpr TAGPBMessageFieldDescription kMissingClassAfterAField[] = {
      {.name = "text", .number = 1, .hasIndex = 0, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue,
       .dataType = TAGPBDataType::String, .defaultValue = {.valueString = "a default longer than a string holds"}},
      {.name = "child", .number = 2, .hasIndex = 1, .flags = TAGPBFieldOptional, .dataType = TAGPBDataType::Message,
       .className = "NoSuchMessage"}};
  // The enum is declared at message level rather than by a field, and the same missing-enum error
  // still applies.
  static constexpr TAGPBMessageEnumDescription kMissingDeclaredEnum[] = {{"NoSuchEnum"}};
  struct Case {
    TAGPBMessageDescription description;
    const char* raised;
  } cases[] = {
      {{.fields = kMissingClass}, "NSInternalInconsistencyException: Class NoSuchMessage not defined"},
      {{.fields = kMissingClassAfterAField}, "NSInternalInconsistencyException: Class NoSuchMessage not defined"},
      {{.fields = kMissingEnum}, "NSInternalInconsistencyException: Unable to find enum descriptor NoSuchEnum"},
      {{.fields = {}, .enums = kMissingDeclaredEnum},
       "NSInternalInconsistencyException: Unable to find enum descriptor NoSuchEnum"},
      {{.fields = kOutOfOrder}, "NSInternalInconsistencyException: Fields of Broken are not in ascending number order at a"},
      {{.fields = kTwoLabels}, "NSInternalInconsistencyException: Field a of Broken needs exactly one label"},
      {{.fields = kPackedStrings}, "NSInternalInconsistencyException: Field aArray of Broken cannot be packed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raised);
    // The class is constructed for each case; only the `descriptor()` call that follows raises.
    TAGPBMessageClass broken("Broken", typeid(void), nullptr, c.description);
    EXPECT_EQ(raisedBy([&] { broken.descriptor(); }), c.raised);
    // The second call raises the same message, which shows that a failed build is not cached.
    EXPECT_EQ(raisedBy([&] { broken.descriptor(); }), c.raised);  // and again: nothing half-built is kept
  }
}

// A class's tables are computed when the program is built; a class given
// the same records while it runs lays them out at run time. Both must come
// to the same layout, encodings and tag tables, field by field.
TEST(TAGPBDescriptor, TablesComputedWhenBuiltMatchThoseLaidOutAtRunTime) {
  // The two checked parts must agree for every listed class, the shapes included: the tables
  // computed when the program is built, and a run-time class given the same records.
  for (const TAGPBMessageClass* built :
       {&SampleMessage::messageClass(), &pbtest::SampleChild::messageClass(), &TAGPResource::messageClass(),
        &TAGPValue::messageClass(), &TAGPServingValue::messageClass(), &TAGPCacheOption::messageClass(),
        &SparseBitsShape::messageClass(), &ShuffledBitsShape::messageClass(), &EmptyShape::messageClass()}) {
    const TAGPBDescriptor& constant = built->descriptor();
    SCOPED_TRACE(constant.name());
    // The same records, enums and ranges, handed over while the program runs.
    std::span<const TAGPBMessageFieldDescription> records;
    // Relies on the fields' descriptions lying in one contiguous array in field order, as the
    // constant tables do. With no fields, `records` stays empty.
    if (!constant.fields().empty()) records = {&constant.fields()[0].fieldDescription(), constant.fields().size()};
    std::vector<TAGPBMessageEnumDescription> enums;
    // Enums are handed over by name only, so the run-time class must resolve the same registered
    // descriptors. The pointer comparison at the end of the loop checks this.
    for (const TAGPBEnumDescriptor* e : constant.enums()) enums.push_back({e->name().c_str()});
    // The suffix keeps the run-time class's name apart from the class it copies.
    const TAGPBMessageClass atRunTime(constant.name() + "AtRunTime", typeid(void), nullptr,
                                      {.fields = records, .enums = enums,
                                       .ranges = built->extensionRangeDescriptions(),
                                       .wireFormat = constant.isWireFormat()});
    const TAGPBDescriptor& laidOut = atRunTime.descriptor();

    EXPECT_EQ(constant.storageSize(), laidOut.storageSize());
    EXPECT_EQ(constant.hasBitWordCount(), laidOut.hasBitWordCount());
    EXPECT_EQ(constant.objectSlotsOffset(), laidOut.objectSlotsOffset());
    EXPECT_EQ(constant.isWireFormat(), laidOut.isWireFormat());
    // Copies both spans into vectors so that the comparison covers length and every element.
    const auto same = [](std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) {
      return std::vector<std::uint32_t>(a.begin(), a.end()) == std::vector<std::uint32_t>(b.begin(), b.end());
    };
    EXPECT_TRUE(same(constant.stringSlotOffsets(), laidOut.stringSlotOffsets()));
    EXPECT_TRUE(same(constant.bytesSlotOffsets(), laidOut.bytesSlotOffsets()));
    EXPECT_TRUE(same(constant.messageSlotOffsets(), laidOut.messageSlotOffsets()));
    EXPECT_TRUE(same(constant.arraySlotOffsets(), laidOut.arraySlotOffsets()));
    // Kinds are compared for the constant class's slots. The equal offset lists checked just
    // before guarantee the same slot count on both sides.
    for (std::size_t i = 0; i < constant.arraySlotOffsets().size(); ++i) {
      EXPECT_EQ(constant.arraySlotKinds()[i], laidOut.arraySlotKinds()[i]) << i;
    }
    ASSERT_EQ(constant.fields().size(), laidOut.fields().size());
    for (std::size_t i = 0; i < constant.fields().size(); ++i) {
      const TAGPBFieldDescriptor& a = constant.fields()[i];
      const TAGPBFieldDescriptor& b = laidOut.fields()[i];
      SCOPED_TRACE(a.name());
      EXPECT_EQ(a.offset(), b.offset());
      EXPECT_EQ(a.tag(), b.tag());
      EXPECT_EQ(a.msgClass(), b.msgClass());
      EXPECT_EQ(a.enumDescriptor(), b.enumDescriptor());
      EXPECT_EQ(a.defaultString(), b.defaultString());
      EXPECT_EQ(a.defaultData(), b.defaultData());
      const TAGPBFieldEncoding& x = constant.encodings()[i];
      const TAGPBFieldEncoding& y = laidOut.encodings()[i];
      // Encodings are compared byte for byte over the whole struct.
      EXPECT_EQ(std::memcmp(&x, &y, sizeof x), 0);
    }
    EXPECT_EQ(constant.smallTagLimit(), laidOut.smallTagLimit());
    EXPECT_EQ(constant.smallTagsCoverEveryField(), laidOut.smallTagsCoverEveryField());
    // Every tag below the small-tag limit must map to the same field index in both tables.
    for (std::int32_t tag = 0; tag < static_cast<std::int32_t>(constant.smallTagLimit()); ++tag) {
      EXPECT_EQ(constant.fieldIndexForSmallTag(tag), laidOut.fieldIndexForSmallTag(tag)) << tag;
    }
    EXPECT_EQ(constant.hasBitsInFieldOrder(), laidOut.hasBitsInFieldOrder());
    for (const TAGPBFieldDescriptor& field : constant.fields()) {
      EXPECT_EQ(constant.fieldIndexForHasIndex(field.hasIndex()), laidOut.fieldIndexForHasIndex(field.hasIndex()));
      // The per-has-index encoding lookup is compared only when has-bits follow field order; the
      // shuffled shape skips it.
      if (!constant.hasBitsInFieldOrder()) continue;
      const TAGPBFieldEncoding& x = constant.encodingForHasIndex(field.hasIndex());
      const TAGPBFieldEncoding& y = laidOut.encodingForHasIndex(field.hasIndex());
      EXPECT_EQ(std::memcmp(&x, &y, sizeof x), 0) << field.name();
    }
    ASSERT_EQ(constant.extensionRanges().size(), laidOut.extensionRanges().size());
    for (std::size_t i = 0; i < constant.extensionRanges().size(); ++i) {
      EXPECT_EQ(constant.extensionRanges()[i].start(), laidOut.extensionRanges()[i].start());
      EXPECT_EQ(constant.extensionRanges()[i].end(), laidOut.extensionRanges()[i].end());
    }
    EXPECT_TRUE(std::equal(constant.enums().begin(), constant.enums().end(), laidOut.enums().begin(),
                           laidOut.enums().end()));
  }
}

// The shapes above parse and write their own fields through the constant
// tables: unknown tags between and beyond theirs are kept.
TEST(TAGPBDescriptor, ClassesWithConstantTablesParseAndWriteBack) {
  // Each input is written back unchanged after parsing. Unknown fields keep their place among the
  // known ones, and the empty input stays empty.
  const std::pair<const TAGPBMessageClass*, const char*> cases[] = {
      // a = 5, b = "x", packed cArray [-1, 2], d = 1.0, an unknown varint 7 (field 3)
      {&SparseBitsShape::messageClass(), "08 05 12 01 78 a2 01 02 01 04 e1 12 00 00 00 00 00 00 f0 3f 18 07"},
      // a = true, b {id 1}, cArray [{id 2}, {id 3}], an unknown field 40
      {&ShuffledBitsShape::messageClass(), "08 01 12 02 08 01 1a 02 08 02 1a 02 08 03 c0 02 09"},
      // nothing but unknown fields
      {&EmptyShape::messageClass(), "08 01 15 02 00 00 00"},
      {&EmptyShape::messageClass(), ""},
  };
  for (const auto& [messageClass, hex] : cases) {
    SCOPED_TRACE(messageClass->name());
    const platform::Bytes input = pbtest::hexBytes(hex);
    auto message = messageClass->message();
    // The input is merged into a fresh message from the class; the call passes no registry.
    message->mergeFromData(input, nullptr);
    // Writing back must reproduce the input bytes exactly, including the unknown tags between and
    // beyond the known ones.
    EXPECT_EQ(message->data(), input);
    // The computed size must equal the written length, so sizing and writing stay in step.
    EXPECT_EQ(message->serializedSize(), input.size());
  }
}

// A class with constant tables whose field names a class defined nowhere:
// reported when its descriptor is built, and again at the next try (the
// field resolved before it, with a default of its own, is resolved again
// without leaking the first default under the leak checker).
TEST(TAGPBDescriptor, AConstantTableNamingAMissingClassIsReportedAtEveryTry) {
  // Two tries, because a broken constant table must raise on every request and not only on the
  // first.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(raisedBy([] { UnresolvedChildShape::messageClass().descriptor(); }),
              "NSInternalInconsistencyException: Class NoSuchMessage not defined");
  }
}

}  // namespace
}  // namespace fv
