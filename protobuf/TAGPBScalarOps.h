#pragma once
// Internal to the runtime (not for callers): the reading, writing, sizing and
// appending of one scalar data type, by a switch over the data type that
// calls the typed stream, size and array functions directly (inline, so that
// the message's field loops keep a direct call per type), and the boxing of
// scalars into platform Values. Messages and extensions both go through
// these.

#include <cstddef>
#include <cstdint>

#include "platform/core/Value.h"
#include "protobuf/TAGPBArray.h"
#include "protobuf/TAGPBCodedInputStream.h"
#include "protobuf/TAGPBCodedOutputStream.h"
#include "protobuf/TAGPBDescriptor.h"

namespace fv {

// X(Name, union member) for every scalar data type: the names of the typed
// readers, writers and size functions (readInt32, writeInt32,
// TAGPBComputeInt32Size...) and the TAGPBValueUnion member that holds the
// type's value.
#define TAGPB_FOR_EACH_SCALAR_TYPE(X)                                                                 \
  X(Bool, valueBool) X(Fixed32, valueUInt32) X(SFixed32, valueInt32) X(Float, valueFloat)            \
  X(Fixed64, valueUInt64) X(SFixed64, valueInt64) X(Double, valueDouble) X(Int32, valueInt32)        \
  X(Int64, valueInt64) X(SInt32, valueInt32) X(SInt64, valueInt64) X(UInt32, valueUInt32)            \
  X(UInt64, valueUInt64) X(Enum, valueInt32)

// Each helper below does nothing (or answers 0) for bytes, string, message
// and group.

// Reads one scalar of `type` and hands it to `use` as the C++ type that
// fields and arrays of that type hold.
template <class Use>
[[gnu::always_inline]] inline void TAGPBReadScalar(TAGPBDataType type, TAGPBCodedInputStream& in, Use use) {
  switch (type) {
#define TAGPB_READ_CASE(Name, member) \
  case TAGPBDataType::Name: use(in.read##Name()); return;
    TAGPB_FOR_EACH_SCALAR_TYPE(TAGPB_READ_CASE)
#undef TAGPB_READ_CASE
    default: return;
  }
}

[[gnu::always_inline]] inline void TAGPBWriteScalar(TAGPBCodedOutputStream& out, TAGPBDataType type,
                                                    std::int32_t fieldNumber, TAGPBValueUnion value) {
  switch (type) {
#define TAGPB_WRITE_CASE(Name, member) \
  case TAGPBDataType::Name: out.write##Name(fieldNumber, value.member); return;
    TAGPB_FOR_EACH_SCALAR_TYPE(TAGPB_WRITE_CASE)
#undef TAGPB_WRITE_CASE
    default: return;
  }
}

[[gnu::always_inline]] inline std::size_t TAGPBScalarSize(TAGPBDataType type, std::int32_t fieldNumber,
                                                          TAGPBValueUnion value) {
  switch (type) {
#define TAGPB_SIZE_CASE(Name, member) \
  case TAGPBDataType::Name: return TAGPBCompute##Name##Size(fieldNumber, value.member);
    TAGPB_FOR_EACH_SCALAR_TYPE(TAGPB_SIZE_CASE)
#undef TAGPB_SIZE_CASE
    default: return 0;
  }
}

// A repeated scalar from a typed array (packedTag as for the stream's plural
// writers).
[[gnu::always_inline]] inline void TAGPBWriteScalars(TAGPBCodedOutputStream& out, TAGPBDataType type,
                                                     std::int32_t fieldNumber, const TAGPBArray& values,
                                                     std::int32_t packedTag) {
  switch (type) {
#define TAGPB_WRITE_ALL_CASE(Name, member) \
  case TAGPBDataType::Name: out.write##Name##s(fieldNumber, values, packedTag); return;
    TAGPB_FOR_EACH_SCALAR_TYPE(TAGPB_WRITE_ALL_CASE)
#undef TAGPB_WRITE_ALL_CASE
    default: return;
  }
}

[[gnu::always_inline]] inline std::size_t TAGPBScalarsSize(TAGPBDataType type, std::int32_t fieldNumber,
                                                           const TAGPBArray& values, std::int32_t packedTag) {
  switch (type) {
#define TAGPB_SIZE_ALL_CASE(Name, member) \
  case TAGPBDataType::Name: return TAGPBCompute##Name##sSize(fieldNumber, values, packedTag);
    TAGPB_FOR_EACH_SCALAR_TYPE(TAGPB_SIZE_ALL_CASE)
#undef TAGPB_SIZE_ALL_CASE
    default: return 0;
  }
}

// Appends a scalar of the C++ type the array holds.
inline void TAGPBAddScalar(TAGPBMutableArray& array, bool value) { array.addBool(value); }
inline void TAGPBAddScalar(TAGPBMutableArray& array, std::int32_t value) { array.addInt32(value); }
inline void TAGPBAddScalar(TAGPBMutableArray& array, std::uint32_t value) { array.addUInt32(value); }
inline void TAGPBAddScalar(TAGPBMutableArray& array, std::int64_t value) { array.addInt64(value); }
inline void TAGPBAddScalar(TAGPBMutableArray& array, std::uint64_t value) { array.addUInt64(value); }
inline void TAGPBAddScalar(TAGPBMutableArray& array, float value) { array.addFloat(value); }
inline void TAGPBAddScalar(TAGPBMutableArray& array, double value) { array.addDouble(value); }

inline void TAGPBAppendScalar(TAGPBMutableArray& array, TAGPBDataType type, TAGPBValueUnion value) {
  switch (type) {
#define TAGPB_APPEND_CASE(Name, member) \
  case TAGPBDataType::Name: TAGPBAddScalar(array, value.member); return;
    TAGPB_FOR_EACH_SCALAR_TYPE(TAGPB_APPEND_CASE)
#undef TAGPB_APPEND_CASE
    default: return;
  }
}

// A scalar as a platform Value: bool as bool, float and double as double,
// every integer as int64 (a uint64 keeps its bits).
platform::Value TAGPBBoxScalar(TAGPBDataType type, TAGPBValueUnion value);
// The reverse; a Value that is not a number gives 0.
TAGPBValueUnion TAGPBUnboxScalar(TAGPBDataType type, const platform::Value& value);

}  // namespace fv
