#pragma once
// Sample message classes for the tests and the fuzz target (not part of the
// library): SampleMessage has a singular, a repeated and (for scalars and
// enums) a packed field of every data type, an enum with a descriptor and
// one judged by a verifier, a group, an extension range, defaults and a
// field without a text-format name; SampleChild nests and has a required
// field. They are declared exactly as the library's own message classes are.
// Definitions: TAGPBSampleMessages_test.cpp.

#include <cstdint>
#include <memory>
#include <string>

#include "protobuf/TAGPBGeneratedMessage.h"

namespace fv::pbtest {

enum SampleColour : std::int32_t { kRed = 1, kGreen = 2, kBlue = 3 };
// Levels 0 to 2 are valid; the enum has no descriptor, only a verifier.
bool sampleLevelIsValid(std::int32_t value);

extern const TAGPBGeneratedEnumDescriptor SampleMessage_ColourEnumDescriptor;

class SampleChild final : public TAGPBMessage<SampleChild> {
 public:
  using TAGPBMessage::TAGPBMessage;
  static const TAGPBMessageClass& messageClass();

  TAGPB_INT32_FIELD(id, Id, 0)  // required
  TAGPB_MESSAGE_FIELD(SampleChild, child, Child, 1)
  TAGPB_ARRAY_FIELD(numberArray, NumberArray, 2)
  TAGPB_STRING_FIELD(text, Text, 3)
};

class SampleMessage final : public TAGPBMessage<SampleMessage> {
 public:
  using TAGPBMessage::TAGPBMessage;
  static const TAGPBMessageClass& messageClass();

  // The table index of the first repeated and the first packed field.
  static constexpr std::size_t kFirstRepeated = 19;
  static constexpr std::size_t kFirstPacked = 37;
  // Any repeated field by its table index (for tests that walk them all).
  std::shared_ptr<TAGPBMutableArray> arrayAt(std::size_t index) const { return getArray(index); }

  TAGPB_BOOL_FIELD(optionalBool, OptionalBool, 0)
  TAGPB_UINT32_FIELD(optionalFixed32, OptionalFixed32, 1)
  TAGPB_INT32_FIELD(optionalSfixed32, OptionalSfixed32, 2)
  TAGPB_FLOAT_FIELD(optionalFloat, OptionalFloat, 3)
  TAGPB_UINT64_FIELD(optionalFixed64, OptionalFixed64, 4)
  TAGPB_INT64_FIELD(optionalSfixed64, OptionalSfixed64, 5)
  TAGPB_DOUBLE_FIELD(optionalDouble, OptionalDouble, 6)
  TAGPB_INT32_FIELD(optionalInt32, OptionalInt32, 7)
  TAGPB_INT64_FIELD(optionalInt64, OptionalInt64, 8)
  TAGPB_INT32_FIELD(optionalSint32, OptionalSint32, 9)
  TAGPB_INT64_FIELD(optionalSint64, OptionalSint64, 10)
  TAGPB_UINT32_FIELD(optionalUint32, OptionalUint32, 11)
  TAGPB_UINT64_FIELD(optionalUint64, OptionalUint64, 12)
  TAGPB_BYTES_FIELD(optionalBytes, OptionalBytes, 13)
  TAGPB_STRING_FIELD(optionalString, OptionalString, 14)
  TAGPB_MESSAGE_FIELD(SampleChild, optionalMessage, OptionalMessage, 15)
  TAGPB_MESSAGE_FIELD(SampleChild, optionalGroup, OptionalGroup, 16)
  TAGPB_INT32_FIELD(optionalColour, OptionalColour, 17)
  TAGPB_INT32_FIELD(optionalLevel, OptionalLevel, 18)
  TAGPB_ARRAY_FIELD(repeatedBoolArray, RepeatedBoolArray, 19)
  TAGPB_ARRAY_FIELD(repeatedFixed32Array, RepeatedFixed32Array, 20)
  TAGPB_ARRAY_FIELD(repeatedSfixed32Array, RepeatedSfixed32Array, 21)
  TAGPB_ARRAY_FIELD(repeatedFloatArray, RepeatedFloatArray, 22)
  TAGPB_ARRAY_FIELD(repeatedFixed64Array, RepeatedFixed64Array, 23)
  TAGPB_ARRAY_FIELD(repeatedSfixed64Array, RepeatedSfixed64Array, 24)
  TAGPB_ARRAY_FIELD(repeatedDoubleArray, RepeatedDoubleArray, 25)
  TAGPB_ARRAY_FIELD(repeatedInt32Array, RepeatedInt32Array, 26)
  TAGPB_ARRAY_FIELD(repeatedInt64Array, RepeatedInt64Array, 27)
  TAGPB_ARRAY_FIELD(repeatedSint32Array, RepeatedSint32Array, 28)
  TAGPB_ARRAY_FIELD(repeatedSint64Array, RepeatedSint64Array, 29)
  TAGPB_ARRAY_FIELD(repeatedUint32Array, RepeatedUint32Array, 30)
  TAGPB_ARRAY_FIELD(repeatedUint64Array, RepeatedUint64Array, 31)
  TAGPB_ARRAY_FIELD(repeatedBytesArray, RepeatedBytesArray, 32)
  TAGPB_ARRAY_FIELD(repeatedStringArray, RepeatedStringArray, 33)
  TAGPB_ARRAY_FIELD(repeatedMessageArray, RepeatedMessageArray, 34)
  TAGPB_ARRAY_FIELD(repeatedGroupArray, RepeatedGroupArray, 35)
  TAGPB_ARRAY_FIELD(repeatedColourArray, RepeatedColourArray, 36)
  TAGPB_ARRAY_FIELD(packedBoolArray, PackedBoolArray, 37)
  TAGPB_ARRAY_FIELD(packedFixed32Array, PackedFixed32Array, 38)
  TAGPB_ARRAY_FIELD(packedSfixed32Array, PackedSfixed32Array, 39)
  TAGPB_ARRAY_FIELD(packedFloatArray, PackedFloatArray, 40)
  TAGPB_ARRAY_FIELD(packedFixed64Array, PackedFixed64Array, 41)
  TAGPB_ARRAY_FIELD(packedSfixed64Array, PackedSfixed64Array, 42)
  TAGPB_ARRAY_FIELD(packedDoubleArray, PackedDoubleArray, 43)
  TAGPB_ARRAY_FIELD(packedInt32Array, PackedInt32Array, 44)
  TAGPB_ARRAY_FIELD(packedInt64Array, PackedInt64Array, 45)
  TAGPB_ARRAY_FIELD(packedSint32Array, PackedSint32Array, 46)
  TAGPB_ARRAY_FIELD(packedSint64Array, PackedSint64Array, 47)
  TAGPB_ARRAY_FIELD(packedUint32Array, PackedUint32Array, 48)
  TAGPB_ARRAY_FIELD(packedUint64Array, PackedUint64Array, 49)
  TAGPB_ARRAY_FIELD(packedColourArray, PackedColourArray, 50)
  TAGPB_INT32_FIELD(defaultedInt32, DefaultedInt32, 51)
  TAGPB_STRING_FIELD(defaultedString, DefaultedString, 52)
  TAGPB_BYTES_FIELD(defaultedBytes, DefaultedBytes, 53)
  TAGPB_BOOL_FIELD(hiddenFlag, HiddenFlag, 54)
  TAGPB_INT32_FIELD(delete_p, Delete_p, 55)
  TAGPB_ARRAY_FIELD(hiddenNumberArray, HiddenNumberArray, 56)
};

}  // namespace fv::pbtest
