#include "protobuf/TAGPBScalarOps.h"

namespace fv {

namespace {

#define TAGPB_SCALAR_OPS(Name, Member, Element)                                                           \
  TAGPBScalarOps {                                                                                        \
    [](TAGPBCodedInputStream& in) {                                                                       \
      TAGPBValueUnion v{};                                                                                \
      v.Member = in.read##Name();                                                                         \
      return v;                                                                                           \
    },                                                                                                    \
        [](TAGPBCodedOutputStream& out, std::int32_t n, TAGPBValueUnion v) { out.write##Name(n, v.Member); }, \
        [](std::int32_t n, TAGPBValueUnion v) { return TAGPBCompute##Name##Size(n, v.Member); },          \
        [](TAGPBCodedOutputStream& out, std::int32_t n, const TAGPBArray& a, std::int32_t packed) {       \
          out.write##Name##s(n, a, packed);                                                               \
        },                                                                                                \
        [](std::int32_t n, const TAGPBArray& a, std::int32_t packed) {                                    \
          return TAGPBCompute##Name##sSize(n, a, packed);                                                 \
        },                                                                                                \
        [](TAGPBMutableArray& a, TAGPBValueUnion v) { a.add##Element(v.Member); }                         \
  }

// Indexed by data type.
const TAGPBScalarOps kScalarOps[] = {
    TAGPB_SCALAR_OPS(Bool, valueBool, Bool),
    TAGPB_SCALAR_OPS(Fixed32, valueUInt32, UInt32),
    TAGPB_SCALAR_OPS(SFixed32, valueInt32, Int32),
    TAGPB_SCALAR_OPS(Float, valueFloat, Float),
    TAGPB_SCALAR_OPS(Fixed64, valueUInt64, UInt64),
    TAGPB_SCALAR_OPS(SFixed64, valueInt64, Int64),
    TAGPB_SCALAR_OPS(Double, valueDouble, Double),
    TAGPB_SCALAR_OPS(Int32, valueInt32, Int32),
    TAGPB_SCALAR_OPS(Int64, valueInt64, Int64),
    TAGPB_SCALAR_OPS(SInt32, valueInt32, Int32),
    TAGPB_SCALAR_OPS(SInt64, valueInt64, Int64),
    TAGPB_SCALAR_OPS(UInt32, valueUInt32, UInt32),
    TAGPB_SCALAR_OPS(UInt64, valueUInt64, UInt64),
    {}, {}, {}, {},
    TAGPB_SCALAR_OPS(Enum, valueInt32, Int32),
};

#undef TAGPB_SCALAR_OPS

}  // namespace

const TAGPBScalarOps& TAGPBScalarOpsFor(TAGPBDataType type) { return kScalarOps[static_cast<std::size_t>(type)]; }

platform::Value TAGPBBoxScalar(TAGPBDataType type, TAGPBValueUnion value) {
  using DT = TAGPBDataType;
  switch (type) {
    case DT::Bool: return value.valueBool;
    case DT::Float: return value.valueFloat;
    case DT::Double: return value.valueDouble;
    case DT::Fixed32:
    case DT::UInt32: return value.valueUInt32;
    case DT::Fixed64:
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
