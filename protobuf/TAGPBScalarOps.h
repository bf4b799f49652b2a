#pragma once
// Internal to the runtime (not for callers): the reading, writing and sizing
// of one scalar data type over values held in a TAGPBValueUnion, and the
// boxing of such values into platform Values. One table entry per data type
// keeps every walk over fields and extensions free of per-type switches.

#include <cstddef>
#include <cstdint>

#include "platform/core/Value.h"
#include "protobuf/TAGPBArray.h"
#include "protobuf/TAGPBCodedInputStream.h"
#include "protobuf/TAGPBCodedOutputStream.h"
#include "protobuf/TAGPBDescriptor.h"

namespace fv {

// X(Name, union member) for every scalar data type: the names of the typed
// writers and size functions (writeInt32, TAGPBComputeInt32Size...) and the
// TAGPBValueUnion member that holds the type's value.
#define TAGPB_FOR_EACH_SCALAR_TYPE(X)                                                                 \
  X(Bool, valueBool) X(Fixed32, valueUInt32) X(SFixed32, valueInt32) X(Float, valueFloat)            \
  X(Fixed64, valueUInt64) X(SFixed64, valueInt64) X(Double, valueDouble) X(Int32, valueInt32)        \
  X(Int64, valueInt64) X(SInt32, valueInt32) X(SInt64, valueInt64) X(UInt32, valueUInt32)            \
  X(UInt64, valueUInt64) X(Enum, valueInt32)

struct TAGPBScalarOps {
  TAGPBValueUnion (*read)(TAGPBCodedInputStream&);
  void (*write)(TAGPBCodedOutputStream&, std::int32_t, TAGPBValueUnion);
  std::size_t (*size)(std::int32_t, TAGPBValueUnion);
  void (*writeAll)(TAGPBCodedOutputStream&, std::int32_t, const TAGPBArray&, std::int32_t);
  std::size_t (*sizeAll)(std::int32_t, const TAGPBArray&, std::int32_t);
  void (*append)(TAGPBMutableArray&, TAGPBValueUnion);
};

// The entry of a scalar type (bool, the integer types, float, double, enum);
// bytes, string, message and group have an empty entry.
const TAGPBScalarOps& TAGPBScalarOpsFor(TAGPBDataType type);

// A scalar as a platform Value: bool as bool, float and double as double,
// every integer as int64 (a uint64 keeps its bits).
platform::Value TAGPBBoxScalar(TAGPBDataType type, TAGPBValueUnion value);
// The reverse; a Value that is not a number gives 0.
TAGPBValueUnion TAGPBUnboxScalar(TAGPBDataType type, const platform::Value& value);

}  // namespace fv
