// Definitions of the sample message classes of TAGPBSampleMessages.h,
// shared by the tests and the fuzz target.

#include "protobuf/TAGPBSampleMessages.h"

namespace fv::pbtest {

namespace {

using DT = TAGPBDataType;

// The names and numbers of the colour enum, matching kRed, kGreen and kBlue in the header; the
// descriptor below is built from them, and optionalColour's default of 1 is the first of these.
constexpr TAGPBMessageEnumValueDescription kColourValues[] = {{"Red", 1}, {"Green", 2}, {"Blue", 3}};

// The enums the message class lists, by name; the name must match both the descriptor's name and
// the className of the three colour fields. optionalLevel has no entry here, because its values
// are judged by sampleLevelIsValid instead.
constexpr TAGPBMessageEnumDescription kSampleEnums[] = {{"SampleMessage_Colour"}};

// SampleMessage's extension range. The field numbers in kSampleFields run up to 54 and then resume
// at 80, so no declared field falls between 60 and 70.
constexpr TAGPBMessageExtensionRangeDescription kSampleRanges[] = {{60, 70}};

// The default that defaultedBytes points at through valueData. The description holds only a
// pointer, so the array needs namespace-scope storage that outlives every message class.
constexpr std::uint8_t kDefaultedBytes[] = {0, 0, 0, 3, 0x00, 0x01, 0xFF};

// The fields of SampleChild, where each hasIndex equals the entry's position and the index passed
// to its TAGPB_*_FIELD macro in the header. Each field number is hasIndex + 1. id is the only
// required field. child names SampleChild itself, so a child can hold another child.
constexpr TAGPBMessageFieldDescription kChildFields[] = {
    {.name = "id", .number = 1, .hasIndex = 0, .flags = TAGPBFieldRequired, .dataType = DT::Int32},
    {.name = "child", .number = 2, .hasIndex = 1, .flags = TAGPBFieldOptional, .dataType = DT::Message, .className = "SampleChild"},
    {.name = "numberArray", .number = 3, .hasIndex = 2, .flags = TAGPBFieldRepeated, .dataType = DT::Int32},
    {.name = "text", .number = 4, .hasIndex = 3, .flags = TAGPBFieldOptional, .dataType = DT::String},
};

// The fields of SampleMessage, where each hasIndex equals the entry's position, 0 to 56, and the
// index given to its macro in the header. kFirstRepeated (19) and kFirstPacked (37) are the
// positions of repeatedBoolArray and packedBoolArray, so inserting an entry earlier shifts those
// constants and every later macro index. Field numbers follow the position with a gap per block:
// singular fields are hasIndex + 1, repeated ones are hasIndex + 2, and packed ones are hasIndex +
// 4 (packedBoolArray: 37 + 4 = 41). The last six fields take 80 to 85. Bytes, strings, messages
// and groups appear only as repeated fields, never as packed ones.
constexpr TAGPBMessageFieldDescription kSampleFields[] = {
    {.name = "optionalBool", .number = 1, .hasIndex = 0, .flags = TAGPBFieldOptional, .dataType = DT::Bool},
    {.name = "optionalFixed32", .number = 2, .hasIndex = 1, .flags = TAGPBFieldOptional, .dataType = DT::Fixed32},
    {.name = "optionalSfixed32", .number = 3, .hasIndex = 2, .flags = TAGPBFieldOptional, .dataType = DT::SFixed32},
    {.name = "optionalFloat", .number = 4, .hasIndex = 3, .flags = TAGPBFieldOptional, .dataType = DT::Float},
    {.name = "optionalFixed64", .number = 5, .hasIndex = 4, .flags = TAGPBFieldOptional, .dataType = DT::Fixed64},
    {.name = "optionalSfixed64", .number = 6, .hasIndex = 5, .flags = TAGPBFieldOptional, .dataType = DT::SFixed64},
    {.name = "optionalDouble", .number = 7, .hasIndex = 6, .flags = TAGPBFieldOptional, .dataType = DT::Double},
    {.name = "optionalInt32", .number = 8, .hasIndex = 7, .flags = TAGPBFieldOptional, .dataType = DT::Int32},
    {.name = "optionalInt64", .number = 9, .hasIndex = 8, .flags = TAGPBFieldOptional, .dataType = DT::Int64},
    {.name = "optionalSint32", .number = 10, .hasIndex = 9, .flags = TAGPBFieldOptional, .dataType = DT::SInt32},
    {.name = "optionalSint64", .number = 11, .hasIndex = 10, .flags = TAGPBFieldOptional, .dataType = DT::SInt64},
    {.name = "optionalUint32", .number = 12, .hasIndex = 11, .flags = TAGPBFieldOptional, .dataType = DT::UInt32},
    {.name = "optionalUint64", .number = 13, .hasIndex = 12, .flags = TAGPBFieldOptional, .dataType = DT::UInt64},
    {.name = "optionalBytes", .number = 14, .hasIndex = 13, .flags = TAGPBFieldOptional, .dataType = DT::Bytes},
    {.name = "optionalString", .number = 15, .hasIndex = 14, .flags = TAGPBFieldOptional, .dataType = DT::String},
    {.name = "optionalMessage", .number = 16, .hasIndex = 15, .flags = TAGPBFieldOptional, .dataType = DT::Message, .className = "SampleChild"},
    {.name = "optionalGroup", .number = 17, .hasIndex = 16, .flags = TAGPBFieldOptional, .dataType = DT::Group, .className = "SampleChild"},
    {.name = "optionalColour", .number = 18, .hasIndex = 17, .flags = TAGPBFieldOptional | TAGPBFieldHasEnumDescriptor, .dataType = DT::Enum, .defaultValue = {.valueInt32 = 1}, .className = "SampleMessage_Colour"},
    {.name = "optionalLevel", .number = 19, .hasIndex = 18, .flags = TAGPBFieldOptional, .dataType = DT::Enum, .enumVerifier = sampleLevelIsValid},
    {.name = "repeatedBoolArray", .number = 21, .hasIndex = 19, .flags = TAGPBFieldRepeated, .dataType = DT::Bool},
    {.name = "repeatedFixed32Array", .number = 22, .hasIndex = 20, .flags = TAGPBFieldRepeated, .dataType = DT::Fixed32},
    {.name = "repeatedSfixed32Array", .number = 23, .hasIndex = 21, .flags = TAGPBFieldRepeated, .dataType = DT::SFixed32},
    {.name = "repeatedFloatArray", .number = 24, .hasIndex = 22, .flags = TAGPBFieldRepeated, .dataType = DT::Float},
    {.name = "repeatedFixed64Array", .number = 25, .hasIndex = 23, .flags = TAGPBFieldRepeated, .dataType = DT::Fixed64},
    {.name = "repeatedSfixed64Array", .number = 26, .hasIndex = 24, .flags = TAGPBFieldRepeated, .dataType = DT::SFixed64},
    {.name = "repeatedDoubleArray", .number = 27, .hasIndex = 25, .flags = TAGPBFieldRepeated, .dataType = DT::Double},
    {.name = "repeatedInt32Array", .number = 28, .hasIndex = 26, .flags = TAGPBFieldRepeated, .dataType = DT::Int32},
    {.name = "repeatedInt64Array", .number = 29, .hasIndex = 27, .flags = TAGPBFieldRepeated, .dataType = DT::Int64},
    {.name = "repeatedSint32Array", .number = 30, .hasIndex = 28, .flags = TAGPBFieldRepeated, .dataType = DT::SInt32},
    {.name = "repeatedSint64Array", .number = 31, .hasIndex = 29, .flags = TAGPBFieldRepeated, .dataType = DT::SInt64},
    {.name = "repeatedUint32Array", .number = 32, .hasIndex = 30, .flags = TAGPBFieldRepeated, .dataType = DT::UInt32},
    {.name = "repeatedUint64Array", .number = 33, .hasIndex = 31, .flags = TAGPBFieldRepeated, .dataType = DT::UInt64},
    {.name = "repeatedBytesArray", .number = 34, .hasIndex = 32, .flags = TAGPBFieldRepeated, .dataType = DT::Bytes},
    {.name = "repeatedStringArray", .number = 35, .hasIndex = 33, .flags = TAGPBFieldRepeated, .dataType = DT::String},
    {.name = "repeatedMessageArray", .number = 36, .hasIndex = 34, .flags = TAGPBFieldRepeated, .dataType = DT::Message, .className = "SampleChild"},
    {.name = "repeatedGroupArray", .number = 37, .hasIndex = 35, .flags = TAGPBFieldRepeated, .dataType = DT::Group, .className = "SampleChild"},
    {.name = "repeatedColourArray", .number = 38, .hasIndex = 36, .flags = TAGPBFieldRepeated | TAGPBFieldHasEnumDescriptor, .dataType = DT::Enum, .className = "SampleMessage_Colour"},
    {.name = "packedBoolArray", .number = 41, .hasIndex = 37, .flags = TAGPBFieldRepeated | TAGPBFieldPacked, .dataType = DT::Bool},
    {.name = "packedFixed32Array", .number = 42, .hasIndex = 38, .flags = TAGPBFieldRepeated | TAGPBFieldPacked, .dataType = DT::Fixed32},
    {.name = "packedSfixed32Array", .number = 43, .hasIndex = 39, .flags = TAGPBFieldRepeated | TAGPBFieldPacked, .dataType = DT::SFixed32},
    {.name = "packedFloatArray", .number = 44, .hasIndex = 40, .flags = TAGPBFieldRepeated | TAGPBFieldPacked, .dataType = DT::Float},
    {.name = "packedFixed64Array", .number = 45, .hasIndex = 41, .flags = TAGPBFieldRepeated | TAGPBFieldPacked, .dataType = DT::Fixed64},
    {.name = "packedSfixed64Array", .number = 46, .hasIndex = 42, .flags = TAGPBFieldRepeated | TAGPBFieldPacked, .dataType = DT::SFixed64},
    {.name = "packedDoubleArray", .number = 47, .hasIndex = 43, .flags = TAGPBFieldRepeated | TAGPBFieldPacked, .dataType = DT::Double},
    {.name = "packedInt32Array", .number = 48, .hasIndex = 44, .flags = TAGPBFieldRepeated | TAGPBFieldPacked, .dataType = DT::Int32},
    {.name = "packedInt64Array", .number = 49, .hasIndex = 45, .flags = TAGPBFieldRepeated | TAGPBFieldPacked, .dataType = DT::Int64},
    {.name = "packedSint32Array", .number = 50, .hasIndex = 46, .flags = TAGPBFieldRepeated | TAGPBFieldPacked, .dataType = DT::SInt32},
    {.name = "packedSint64Array", .number = 51, .hasIndex = 47, .flags = TAGPBFieldRepeated | TAGPBFieldPacked, .dataType = DT::SInt64},
    {.name = "packedUint32Array", .number = 52, .hasIndex = 48, .flags = TAGPBFieldRepeated | TAGPBFieldPacked, .dataType = DT::UInt32},
    {.name = "packedUint64Array", .number = 53, .hasIndex = 49, .flags = TAGPBFieldRepeated | TAGPBFieldPacked, .dataType = DT::UInt64},
    {.name = "packedColourArray", .number = 54, .hasIndex = 50, .flags = TAGPBFieldRepeated | TAGPBFieldPacked | TAGPBFieldHasEnumDescriptor, .dataType = DT::Enum, .className = "SampleMessage_Colour"},
    {.name = "defaultedInt32", .number = 80, .hasIndex = 51, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue, .dataType = DT::Int32, .defaultValue = {.valueInt32 = 41}},
    {.name = "defaultedString", .number = 81, .hasIndex = 52, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue, .dataType = DT::String, .defaultValue = {.valueString = "hello"}},
    {.name = "defaultedBytes", .number = 82, .hasIndex = 53, .flags = TAGPBFieldOptional | TAGPBFieldHasDefaultValue, .dataType = DT::Bytes, .defaultValue = {.valueData = kDefaultedBytes}},
    {.name = "hiddenFlag", .number = 83, .hasIndex = 54, .flags = TAGPBFieldOptional | TAGPBFieldTextFormatNameNone, .dataType = DT::Bool},
    {.name = "delete_p", .number = 84, .hasIndex = 55, .flags = TAGPBFieldOptional, .dataType = DT::Int32},
    {.name = "hiddenNumberArray", .number = 85, .hasIndex = 56, .flags = TAGPBFieldRepeated | TAGPBFieldTextFormatNameNone, .dataType = DT::Int32},
};

}  // namespace

// Accepts 0, 1 and 2; for example, -1 and 3 both answer false. This is the enumVerifier of
// optionalLevel.
bool sampleLevelIsValid(std::int32_t value) { return value >= 0 && value <= 2; }

// The descriptor's name matches the kSampleEnums entry and the colour fields' className, and its
// values come from kColourValues.
const TAGPBGeneratedEnumDescriptor SampleMessage_ColourEnumDescriptor("SampleMessage_Colour", kColourValues);

// Supplies the messageClass() each class declares, built from the tables above. SampleChild uses
// only its fields, while SampleMessage also takes its enum list and extension range.
TAGPB_DEFINE_MESSAGE_CLASS(SampleChild, {.fields = kChildFields})
TAGPB_DEFINE_MESSAGE_CLASS(SampleMessage, {.fields = kSampleFields, .enums = kSampleEnums, .ranges = kSampleRanges})

}  // namespace fv::pbtest
