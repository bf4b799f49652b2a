/*
 * Converts a scalar held in a TAGPBValueUnion to and from a platform::Value by switching on the
 * data type to pick the union member. Both directions send fixed and varint types of the same
 * width to one member, and send the signed 32-bit types and enums through valueInt32.
 */
#include "protobuf/TAGPBScalarOps.h"

namespace fv {

platform::Value TAGPBBoxScalar(TAGPBDataType type, TAGPBValueUnion value) {
  using DT = TAGPBDataType;
  switch (type) {
    case DT::Bool: return value.valueBool;
    case DT::Float: return value.valueFloat;
    case DT::Double: return value.valueDouble;
    case DT::Fixed32:
    case DT::UInt32: return value.valueUInt32;
    case DT::Fixed64:
    // The cast keeps the bits: 2^64 - 1 boxes as -1, and TAGPBUnboxScalar casts -1 back to 2^64 -
    // 1.
    case DT::UInt64: return static_cast<std::int64_t>(value.valueUInt64);
    case DT::SFixed64:
    case DT::Int64:
    case DT::SInt64: return value.valueInt64;
    default: return value.valueInt32;  // the signed 32-bit types and enums
  }
}

TAGPBValueUnion TAGPBUnboxScalar(TAGPBDataType type, const platform::Value& value) {
  using DT = TAGPBDataType;
  TAGPBValueUnion out{};
  switch (type) {
    case DT::Bool: out.valueBool = value.asBool(); break;
    case DT::Float: out.valueFloat = static_cast<float>(value.asDouble()); break;
    case DT::Double: out.valueDouble = value.asDouble(); break;
    case DT::Fixed32:
    // Narrowing from int64 keeps the low 32 bits, so 4294967297 unboxes as 1.
    case DT::UInt32: out.valueUInt32 = static_cast<std::uint32_t>(value.asInt()); break;
    case DT::Fixed64:
    case DT::UInt64: out.valueUInt64 = static_cast<std::uint64_t>(value.asInt()); break;
    case DT::SFixed64:
    case DT::Int64:
    case DT::SInt64: out.valueInt64 = value.asInt(); break;
    default: out.valueInt32 = static_cast<std::int32_t>(value.asInt()); break;
  }
  return out;
}

}  // namespace fv
