/*
 * Encodes values in the protobuf-style wire format into the stream's buffer, and computes
 * beforehand how many bytes each writer will produce. Each scalar type is described by a small
 * Kind struct: its wire type, value size, value writer and typed-array accessor. The writePlural
 * template, pluralSize and the TAGPB_SCALAR_FUNCTIONS macro build every scalar writer and size
 * function from those same structs. All writers end in the raw writers, which fill buffer_ at
 * position_. When the buffer is full, refreshBuffer either hands the bytes to the sink (stream
 * mode) or raises OutOfSpace (data mode).
 */
#include "protobuf/TAGPBCodedOutputStream.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

#include "protobuf/TAGPBArray.h"
#include "platform/core/Format.h"
#include "protobuf/TAGPBExceptions.h"
#include "protobuf/TAGPBString.h"

namespace fv {

namespace {

using Out = TAGPBCodedOutputStream;

// One scalar data type: its wire type, the size of its value, how the value
// is written and how it is read from a typed array. The writers and the size
// functions are both generated from these, so they cannot disagree.
struct DoubleKind {
  using T = double;
  static constexpr TAGPBWireFormat kWire = TAGPBWireFormat::Fixed64;
  static std::size_t size(T) { return 8; }
  // bit_cast keeps the double's exact bit pattern, and the raw writer copies those eight bytes in
  // native order, which the header's static_assert requires to be little-endian.
  static void write(Out& o, T v) { o.writeRawLittleEndian64(std::bit_cast<std::int64_t>(v)); }
  static constexpr TAGPBArrayValueType kArrayType = TAGPBArrayValueType::Double;
  static T at(const TAGPBArray& a, std::size_t i) { return a.doubleAtIndex(i); }
};
struct FloatKind {
  using T = float;
  static constexpr TAGPBWireFormat kWire = TAGPBWireFormat::Fixed32;
  static std::size_t size(T) { return 4; }
  // Same scheme as DoubleKind with four bytes: the float's bits are reinterpreted, not converted
  // to an integer.
  static void write(Out& o, T v) { o.writeRawLittleEndian32(std::bit_cast<std::int32_t>(v)); }
  static constexpr TAGPBArrayValueType kArrayType = TAGPBArrayValueType::Float;
  static T at(const TAGPBArray& a, std::size_t i) { return a.floatAtIndex(i); }
};
struct UInt64Kind {
  using T = std::uint64_t;
  static constexpr TAGPBWireFormat kWire = TAGPBWireFormat::Varint;
  static std::size_t size(T v) { return TAGPBComputeRawVarint64Size(v); }
  // The cast to int64 is undone inside writeRawVarint64, so the varint is that of the unsigned
  // value; for example, 2^63 takes (64 + 6) / 7 = 10 bytes.
  static void write(Out& o, T v) { o.writeRawVarint64(static_cast<std::int64_t>(v)); }
  static constexpr TAGPBArrayValueType kArrayType = TAGPBArrayValueType::UInt64;
  static T at(const TAGPBArray& a, std::size_t i) { return a.uint64AtIndex(i); }
};
struct Int64Kind {
  using T = std::int64_t;
  static constexpr TAGPBWireFormat kWire = TAGPBWireFormat::Varint;
  // A negative value, reinterpreted as unsigned, has its top bit set, so it always takes ten
  // bytes; for example, -1 gives bit_width 64 and (64 + 6) / 7 = 10.
  static std::size_t size(T v) { return TAGPBComputeRawVarint64Size(static_cast<std::uint64_t>(v)); }
  static void write(Out& o, T v) { o.writeRawVarint64(v); }
  static constexpr TAGPBArrayValueType kArrayType = TAGPBArrayValueType::Int64;
  static T at(const TAGPBArray& a, std::size_t i) { return a.int64AtIndex(i); }
};
struct Int32Kind {
  using T = std::int32_t;
  static constexpr TAGPBWireFormat kWire = TAGPBWireFormat::Varint;
  // Matches write below: a negative value goes out as a 64-bit varint (ten bytes). A non-negative
  // one is sized as 32-bit, for example 300 → 2 bytes.
  static std::size_t size(T v) { return v < 0 ? 10 : TAGPBComputeRawVarint32Size(static_cast<std::uint32_t>(v)); }
  static void write(Out& o, T v) {
    if (v >= 0) {
      // Only reached for v >= 0, so taking it as unsigned 32-bit changes nothing.
      o.writeRawVarint32(v);
    } else {
      o.writeRawVarint64(v);  // sign-extended: ten bytes
    }
  }
  static constexpr TAGPBArrayValueType kArrayType = TAGPBArrayValueType::Int32;
  static T at(const TAGPBArray& a, std::size_t i) { return a.int32AtIndex(i); }
};
struct UInt32Kind {
  using T = std::uint32_t;
  static constexpr TAGPBWireFormat kWire = TAGPBWireFormat::Varint;
  static std::size_t size(T v) { return TAGPBComputeRawVarint32Size(v); }
  static void write(Out& o, T v) { o.writeRawVarint32(static_cast<std::int32_t>(v)); }
  static constexpr TAGPBArrayValueType kArrayType = TAGPBArrayValueType::UInt32;
  static T at(const TAGPBArray& a, std::size_t i) { return a.uint32AtIndex(i); }
};
struct EnumKind {
  using T = std::int32_t;
  static constexpr TAGPBWireFormat kWire = TAGPBWireFormat::Varint;
  // Unlike Int32Kind, a negative enum is taken as unsigned 32-bit: -1 becomes 0xFFFFFFFF, which
  // takes 5 bytes. write below does the same, so size and writer agree.
  static std::size_t size(T v) { return TAGPBComputeRawVarint32Size(static_cast<std::uint32_t>(v)); }
  static void write(Out& o, T v) { o.writeRawVarint32(v); }
  static constexpr TAGPBArrayValueType kArrayType = TAGPBArrayValueType::Int32;
  static T at(const TAGPBArray& a, std::size_t i) { return a.int32AtIndex(i); }
};
struct SInt32Kind {
  using T = std::int32_t;
  static constexpr TAGPBWireFormat kWire = TAGPBWireFormat::Varint;
  // size and write both pass the same TAGPBEncodeZigZag32 result, so the counted and written
  // varints are the same value.
  static std::size_t size(T v) { return TAGPBComputeRawVarint32Size(TAGPBEncodeZigZag32(v)); }
  static void write(Out& o, T v) { o.writeRawVarint32(static_cast<std::int32_t>(TAGPBEncodeZigZag32(v))); }
  static constexpr TAGPBArrayValueType kArrayType = TAGPBArrayValueType::Int32;
  static T at(const TAGPBArray& a, std::size_t i) { return a.int32AtIndex(i); }
};
struct SInt64Kind {
  using T = std::int64_t;
  static constexpr TAGPBWireFormat kWire = TAGPBWireFormat::Varint;
  static std::size_t size(T v) { return TAGPBComputeRawVarint64Size(TAGPBEncodeZigZag64(v)); }
  // As SInt32Kind, but with the 64-bit encoding and the 64-bit varint writer.
  static void write(Out& o, T v) { o.writeRawVarint64(static_cast<std::int64_t>(TAGPBEncodeZigZag64(v))); }
  static constexpr TAGPBArrayValueType kArrayType = TAGPBArrayValueType::Int64;
  static T at(const TAGPBArray& a, std::size_t i) { return a.int64AtIndex(i); }
};
struct Fixed32Kind {
  using T = std::uint32_t;
  static constexpr TAGPBWireFormat kWire = TAGPBWireFormat::Fixed32;
  static std::size_t size(T) { return 4; }
  // The unsigned value is reinterpreted as int32 only to fit the raw writer's signature; the four
  // bytes written are the same.
  static void write(Out& o, T v) { o.writeRawLittleEndian32(static_cast<std::int32_t>(v)); }
  static constexpr TAGPBArrayValueType kArrayType = TAGPBArrayValueType::UInt32;
  static T at(const TAGPBArray& a, std::size_t i) { return a.uint32AtIndex(i); }
};
struct SFixed32Kind {
  using T = std::int32_t;
  static constexpr TAGPBWireFormat kWire = TAGPBWireFormat::Fixed32;
  static std::size_t size(T) { return 4; }
  static void write(Out& o, T v) { o.writeRawLittleEndian32(v); }
  static constexpr TAGPBArrayValueType kArrayType = TAGPBArrayValueType::Int32;
  static T at(const TAGPBArray& a, std::size_t i) { return a.int32AtIndex(i); }
};
struct Fixed64Kind {
  using T = std::uint64_t;
  static constexpr TAGPBWireFormat kWire = TAGPBWireFormat::Fixed64;
  static std::size_t size(T) { return 8; }
  static void write(Out& o, T v) { o.writeRawLittleEndian64(static_cast<std::int64_t>(v)); }
  static constexpr TAGPBArrayValueType kArrayType = TAGPBArrayValueType::UInt64;
  static T at(const TAGPBArray& a, std::size_t i) { return a.uint64AtIndex(i); }
};
struct SFixed64Kind {
  using T = std::int64_t;
  static constexpr TAGPBWireFormat kWire = TAGPBWireFormat::Fixed64;
  static std::size_t size(T) { return 8; }
  static void write(Out& o, T v) { o.writeRawLittleEndian64(v); }
  static constexpr TAGPBArrayValueType kArrayType = TAGPBArrayValueType::Int64;
  static T at(const TAGPBArray& a, std::size_t i) { return a.int64AtIndex(i); }
};
struct BoolKind {
  using T = bool;
  static constexpr TAGPBWireFormat kWire = TAGPBWireFormat::Varint;
  // Always one byte, because write emits exactly 0 or 1.
  static std::size_t size(T) { return 1; }
  static void write(Out& o, T v) { o.writeRawByte(v ? 1 : 0); }
  static constexpr TAGPBArrayValueType kArrayType = TAGPBArrayValueType::Bool;
  static T at(const TAGPBArray& a, std::size_t i) { return a.boolAtIndex(i); }
};

// The elements of a non-empty array as a plain block, after one check (by
// reading the first element) that they are of the kind's value type; the
// loops below then read the block without a check per element.
template <class Kind>
const std::uint8_t* checkedBlock(const TAGPBArray& values) {
  // Callers reach this only with count() > 0, so index 0 exists. If the types differ, Kind::at is
  // relied on to raise; a matching type skips the per-element checks entirely.
  if (values.valueType() != Kind::kArrayType) (void)Kind::at(values, 0);  // raises the type mismatch
  // The block is read as packed values of sizeof(Kind::T) bytes each, one byte each for bool.
  return static_cast<const std::uint8_t*>(values.data());
}

template <class Kind>
typename Kind::T elementAt(const std::uint8_t* block, std::size_t i) {
  // Skips the memcpy below, which would read sizeof(bool) bytes per element.
  if constexpr (std::is_same_v<typename Kind::T, bool>) return block[i] != 0;  // bools are kept as bytes
  typename Kind::T value;
  // memcpy avoids assuming the block is aligned for T; for double, element 3 starts at byte 3 × 8
  // = 24.
  std::memcpy(&value, block + i * sizeof value, sizeof value);
  return value;
}

template <class Kind>
std::size_t payloadSize(const TAGPBArray& values) {
  // Returns before checkedBlock, which would otherwise read element 0 of an empty array.
  if (values.count() == 0) return 0;
  const std::uint8_t* block = checkedBlock<Kind>(values);
  std::size_t total = 0;
  // For example, UInt32 values {1, 300} give 1 + 2 = 3 bytes.
  for (std::size_t i = 0; i < values.count(); ++i) total += Kind::size(elementAt<Kind>(block, i));
  return total;
}

template <class Kind>
std::size_t pluralSize(std::int32_t fieldNumber, const TAGPBArray& values, std::int32_t packedTag) {
  if (values.count() == 0) return 0;
  std::size_t payload = payloadSize<Kind>(values);
  // Packed: tag varint, length varint, then the payload. Example: packedTag 10 and Int32 values
  // {1, 2, 300} give payload 1 + 1 + 2 = 4, so the total is 1 + 1 + 4 = 6.
  if (packedTag != 0) {
    return TAGPBComputeRawVarint32Size(static_cast<std::uint32_t>(packedTag)) +
           TAGPBComputeRawVarint32Size(static_cast<std::uint32_t>(payload)) + payload;
  }
  // Unpacked: every element repeats its tag. With a one-byte tag, the same three values give 3 × 1
  // + 4 = 7 bytes.
  return values.count() * TAGPBComputeTagSize(fieldNumber) + payload;
}

std::string_view stringOf(const platform::Value& element) {
  // Accepts whatever TAGPBStringValueText can read as text; any other element is passed to
  // TAGPBRaiseExpected with the expected kind. The function has no return after that call.
  if (const auto text = TAGPBStringValueText(element)) return *text;
  TAGPBRaiseExpected("string", element);
}

std::span<const std::uint8_t> dataOf(const platform::Value& element) {
  // Only Values holding bytes qualify; text is not turned into data here.
  if (element.isData()) return element.asData();
  TAGPBRaiseExpected("data", element);
}

const TAGPBStreamMessage& writableOf(const platform::Value& element) {
  // The array's Value keeps the object alive.
  if (const auto* writable = dynamic_cast<const TAGPBStreamMessage*>(element.asObject().get())) return *writable;
  TAGPBRaiseExpected("message", element);
}

template <class Each>
void forEachObject(const TAGPBArray& values, Each each) {
  // Elements are visited in index order, so a bad element raises after the earlier ones are
  // already handled.
  for (std::size_t i = 0; i < values.count(); ++i) each(values.objectAtIndex(i));
}

template <class Size>
std::size_t sumOverObjects(const TAGPBArray& values, Size size) {
  std::size_t total = 0;
  // Uses the same converters as the writers, so an element that a writer rejects also fails here.
  forEachObject(values, [&](const platform::Value& element) { total += size(element); });
  return total;
}

}  // namespace

// --- Creation and the buffer --------------------------------------------

TAGPBCodedOutputStream::TAGPBCodedOutputStream(std::span<std::uint8_t> data) : buffer_(data) {}

// A bufferSize of 0 is raised to 1, so a refreshed buffer always has room for the byte
// writeRawByte stores next.
TAGPBCodedOutputStream::TAGPBCodedOutputStream(std::shared_ptr<TAGPBOutputSink> output, std::size_t bufferSize)
    : ownBuffer_(std::max<std::size_t>(bufferSize, 1)), output_(std::move(output)) {
  // buffer_ views ownBuffer_, which is never resized afterwards, so the view stays valid. In data
  // mode ownBuffer_ stays empty and buffer_ is the caller's span.
  buffer_ = ownBuffer_;
}

TAGPBCodedOutputStream::~TAGPBCodedOutputStream() {
  // Closes without flushing: buffered bytes are dropped. closed_ prevents a second close after an
  // explicit close().
  if (output_ && !closed_) {
    try {
      output_->close();
    } catch (...) {
      // Cleanup only: a destructor reports nothing.
    }
  }
}

void TAGPBCodedOutputStream::refreshBuffer() {
  // Data mode has no sink, so running out of room in the caller's block is an error.
  if (!output_) TAGPBRaise(kTAGPBOutOfSpaceException, "");
  if (position_ == 0) return;
  // On a short write, position_ stays as it was, and the bytes are still counted as buffered.
  if (output_->write(buffer_.data(), position_) != position_) TAGPBRaise(kTAGPBWriteFailedException, "");
  position_ = 0;
}

void TAGPBCodedOutputStream::flush() {
  // Without the check, refreshBuffer would raise OutOfSpace in data mode.
  if (output_) refreshBuffer();
}

void TAGPBCodedOutputStream::close() {
  // A second close, or any close in data mode, does nothing.
  if (!output_ || closed_) return;
  flush();
  // Set before the sink's close so the destructor never closes it again, even if that call throws.
  // If flush throws first, closed_ stays false and the destructor still closes the sink.
  closed_ = true;
  output_->close();
}

// --- Raw writers --------------------------------------------------------

void TAGPBCodedOutputStream::writeRawPtrSlow(const void* bytes, std::size_t offset, std::size_t length) {
  // Null writes nothing, even though the caller's length did not fit.
  if (bytes == nullptr) return;
  const auto* source = static_cast<const std::uint8_t*>(bytes) + offset;
  // Reached only when length exceeds room. Example: buffer 8, position 5, length 20 → copy 3
  // bytes, flush, then 17 bytes remain.
  const std::size_t room = buffer_.size() - position_;
  if (room > 0) std::memcpy(buffer_.data() + position_, source, room);
  source += room;
  length -= room;
  position_ = buffer_.size();
  // In data mode this raises OutOfSpace after the partial copy, leaving the block full.
  refreshBuffer();
  // Continuing the example: 17 > 8, so the rest bypasses the buffer. Length 10 would leave 7
  // bytes, which are copied and leave position_ at 7.
  if (length > buffer_.size()) {
    // Larger than the whole buffer: straight to the sink.
    if (output_->write(source, length) != length) TAGPBRaise(kTAGPBWriteFailedException, "");
  } else {
    std::memcpy(buffer_.data(), source, length);
    position_ = length;
  }
}

void TAGPBCodedOutputStream::writeRawVarint64Slow(std::uint64_t v) {
  // Ten bytes hold any 64-bit varint. writeRawPtr then splits it across a flush; this path runs
  // when fewer than ten bytes remain.
  std::uint8_t bytes[10];
  writeRawPtr(bytes, 0, encodeVarint(bytes, v));
}

// --- Scalars, singular and plural ---------------------------------------

template <class Kind>
void TAGPBCodedOutputStream::writePlural(std::int32_t fieldNumber, const TAGPBArray& values,
                                         std::int32_t packedTag) {
  const std::size_t count = values.count();
  // Writes nothing, matching pluralSize's 0 for an empty array.
  if (count == 0) return;
  const std::uint8_t* block = checkedBlock<Kind>(values);
  if (packedTag != 0) {
    // packedTag is the caller's whole tag, written as given; its field number is not checked
    // against fieldNumber.
    writeRawVarint32(packedTag);
    // The length is computed with the same Kind::size the loop's writes follow, so the prefix
    // matches the bytes that come after it.
    writeRawVarintSizeTAs32(payloadSize<Kind>(values));
    for (std::size_t i = 0; i < count; ++i) Kind::write(*this, elementAt<Kind>(block, i));
  } else {
    // The tag is the same for every element: encode it once.
    std::uint8_t tag[5];
    const std::size_t tagSize =
        encodeVarint(tag, static_cast<std::uint32_t>(TAGPBWireFormatMakeTag(fieldNumber, Kind::kWire)));
    for (std::size_t i = 0; i < count; ++i) {
      // A one-byte tag, the common case for small field numbers, goes through the byte fast path.
      if (tagSize == 1) {
        writeRawByte(tag[0]);
      } else {
        writeRawPtr(tag, 0, tagSize);
      }
      Kind::write(*this, elementAt<Kind>(block, i));
    }
  }
}

// Every scalar data type gets its writer with tag, its writer without, its
// plural writer and the three matching size functions.
#define TAGPB_SCALAR_FUNCTIONS(Name)                                                                        \
  void TAGPBCodedOutputStream::write##Name(std::int32_t fieldNumber, Name##Kind::T value) {                 \
    writeTag(fieldNumber, Name##Kind::kWire);                                                               \
    Name##Kind::write(*this, value);                                                                        \
  }                                                                                                         \
  void TAGPBCodedOutputStream::write##Name##NoTag(Name##Kind::T value) { Name##Kind::write(*this, value); } \
  void TAGPBCodedOutputStream::write##Name##s(std::int32_t fieldNumber, const TAGPBArray& values,           \
                                              std::int32_t packedTag) {                                     \
    writePlural<Name##Kind>(fieldNumber, values, packedTag);                                                \
  }                                                                                                         \
  std::size_t TAGPBCompute##Name##SizeNoTag(Name##Kind::T value) { return Name##Kind::size(value); }        \
  std::size_t TAGPBCompute##Name##Size(std::int32_t fieldNumber, Name##Kind::T value) {                     \
    return TAGPBComputeTagSize(fieldNumber) + Name##Kind::size(value);                                      \
  }                                                                                                         \
  std::size_t TAGPBCompute##Name##sSize(std::int32_t fieldNumber, const TAGPBArray& values,                 \
                                        std::int32_t packedTag) {                                           \
    return pluralSize<Name##Kind>(fieldNumber, values, packedTag);                                          \
  }

// Each expansion defines writeX, writeXNoTag, writeXs and the three matching size functions, with
// Kind::T as the value type; fourteen types in all.
TAGPB_SCALAR_FUNCTIONS(Double)
TAGPB_SCALAR_FUNCTIONS(Float)
TAGPB_SCALAR_FUNCTIONS(UInt64)
TAGPB_SCALAR_FUNCTIONS(Int64)
TAGPB_SCALAR_FUNCTIONS(Int32)
TAGPB_SCALAR_FUNCTIONS(UInt32)
TAGPB_SCALAR_FUNCTIONS(Enum)
TAGPB_SCALAR_FUNCTIONS(SInt32)
TAGPB_SCALAR_FUNCTIONS(SInt64)
TAGPB_SCALAR_FUNCTIONS(Fixed32)
TAGPB_SCALAR_FUNCTIONS(SFixed32)
TAGPB_SCALAR_FUNCTIONS(Fixed64)
TAGPB_SCALAR_FUNCTIONS(SFixed64)
TAGPB_SCALAR_FUNCTIONS(Bool)

#undef TAGPB_SCALAR_FUNCTIONS

// --- Strings, data, messages, groups ------------------------------------

void TAGPBCodedOutputStream::writeStringNoTag(std::string_view value) {
  // The prefix is the byte count of the UTF-8 text, not its character count.
  writeRawVarintSizeTAs32(value.size());
  writeRawPtr(value.data(), 0, value.size());
}

void TAGPBCodedOutputStream::writeString(std::int32_t fieldNumber, std::string_view value) {
  writeTag(fieldNumber, TAGPBWireFormat::LengthDelimited);
  writeStringNoTag(value);
}

void TAGPBCodedOutputStream::writeDataNoTag(std::span<const std::uint8_t> value) {
  // Same layout as strings: the length varint, then the raw bytes.
  writeRawVarintSizeTAs32(value.size());
  writeRawData(value);
}

void TAGPBCodedOutputStream::writeData(std::int32_t fieldNumber, std::span<const std::uint8_t> value) {
  writeTag(fieldNumber, TAGPBWireFormat::LengthDelimited);
  writeDataNoTag(value);
}

void TAGPBCodedOutputStream::writeMessageNoTag(const TAGPBStreamMessage& value) {
  // The prefix is serializedSize(), so the message's own writer must emit exactly that many bytes,
  // or every later length is off.
  writeRawVarintSizeTAs32(value.serializedSize());
  value.writeToCodedOutputStream(*this);
}

void TAGPBCodedOutputStream::writeMessage(std::int32_t fieldNumber, const TAGPBStreamMessage& value) {
  writeTag(fieldNumber, TAGPBWireFormat::LengthDelimited);
  writeMessageNoTag(value);
}

void TAGPBCodedOutputStream::writeGroupNoTag(std::int32_t fieldNumber, const TAGPBStreamMessage& value) {
  // A group has no length prefix; the end-group tag with the same field number closes it.
  // writeGroup adds the start tag.
  value.writeToCodedOutputStream(*this);
  writeTag(fieldNumber, TAGPBWireFormat::EndGroup);
}

void TAGPBCodedOutputStream::writeGroup(std::int32_t fieldNumber, const TAGPBStreamMessage& value) {
  writeTag(fieldNumber, TAGPBWireFormat::StartGroup);
  writeGroupNoTag(fieldNumber, value);
}

void TAGPBCodedOutputStream::writeStrings(std::int32_t fieldNumber, const TAGPBArray& values) {
  // Each element gets its own tag; a wrong-typed element raises after earlier elements are already
  // written.
  forEachObject(values, [&](const platform::Value& e) { writeString(fieldNumber, stringOf(e)); });
}

void TAGPBCodedOutputStream::writeDatas(std::int32_t fieldNumber, const TAGPBArray& values) {
  forEachObject(values, [&](const platform::Value& e) { writeData(fieldNumber, dataOf(e)); });
}

void TAGPBCodedOutputStream::writeMessages(std::int32_t fieldNumber, const TAGPBArray& values) {
  forEachObject(values, [&](const platform::Value& e) { writeMessage(fieldNumber, writableOf(e)); });
}

void TAGPBCodedOutputStream::writeGroups(std::int32_t fieldNumber, const TAGPBArray& values) {
  forEachObject(values, [&](const platform::Value& e) { writeGroup(fieldNumber, writableOf(e)); });
}

void TAGPBCodedOutputStream::writeMessageSetExtension(std::int32_t fieldNumber, const TAGPBStreamMessage& value) {
  // Fields 1, 2 and 3 are fixed by the item layout; only the extension number and the payload
  // vary.
  writeTag(1, TAGPBWireFormat::StartGroup);
  writeUInt32(2, static_cast<std::uint32_t>(fieldNumber));
  writeMessage(3, value);
  writeTag(1, TAGPBWireFormat::EndGroup);
}

void TAGPBCodedOutputStream::writeRawMessageSetExtension(std::int32_t fieldNumber,
                                                         std::span<const std::uint8_t> value) {
  writeTag(1, TAGPBWireFormat::StartGroup);
  writeUInt32(2, static_cast<std::uint32_t>(fieldNumber));
  // The raw bytes go out as field 3 with a length prefix, just as writeMessage would frame an
  // encoded message.
  writeData(3, value);
  writeTag(1, TAGPBWireFormat::EndGroup);
}

// --- Sizes --------------------------------------------------------------

std::size_t TAGPBComputeStringSizeNoTag(std::string_view value) {
  // Length prefix plus bytes: a 200-byte string takes 2 + 200 = 202.
  return TAGPBComputeRawVarint32Size(static_cast<std::uint32_t>(value.size())) + value.size();
}

std::size_t TAGPBComputeDataSizeNoTag(std::span<const std::uint8_t> value) {
  return TAGPBComputeRawVarint32Size(static_cast<std::uint32_t>(value.size())) + value.size();
}

std::size_t TAGPBComputeStringSize(std::int32_t fieldNumber, std::string_view value) {
  return TAGPBComputeTagSize(fieldNumber) + TAGPBComputeStringSizeNoTag(value);
}

std::size_t TAGPBComputeDataSize(std::int32_t fieldNumber, std::span<const std::uint8_t> value) {
  return TAGPBComputeTagSize(fieldNumber) + TAGPBComputeDataSizeNoTag(value);
}

std::size_t TAGPBComputeMessageSetExtensionSize(std::int32_t fieldNumber, const TAGPBStreamMessage& value) {
  // Start and end tags of group 1, field 2's tag and varint, then field 3 with its length-prefixed
  // message, mirroring writeMessageSetExtension.
  return 2 * TAGPBComputeTagSize(1) + TAGPBComputeUInt32Size(2, static_cast<std::uint32_t>(fieldNumber)) +
         TAGPBComputeMessageSize(3, value);
}

std::size_t TAGPBComputeRawMessageSetExtensionSize(std::int32_t fieldNumber, std::span<const std::uint8_t> value) {
  // As above, with field 3 sized as data, mirroring writeRawMessageSetExtension.
  return 2 * TAGPBComputeTagSize(1) + TAGPBComputeUInt32Size(2, static_cast<std::uint32_t>(fieldNumber)) +
         TAGPBComputeDataSize(3, value);
}

std::size_t TAGPBComputeStringsSize(std::int32_t fieldNumber, const TAGPBArray& values) {
  // Each string counts its own tag, as writeStrings writes one per element.
  return sumOverObjects(values, [&](const platform::Value& e) { return TAGPBComputeStringSize(fieldNumber, stringOf(e)); });
}

std::size_t TAGPBComputeDatasSize(std::int32_t fieldNumber, const TAGPBArray& values) {
  return sumOverObjects(values, [&](const platform::Value& e) { return TAGPBComputeDataSize(fieldNumber, dataOf(e)); });
}

std::size_t TAGPBComputeMessagesSize(std::int32_t fieldNumber, const TAGPBArray& values) {
  // Asks each message for its serializedSize, the same value writeMessageNoTag uses as the prefix.
  return sumOverObjects(values,
                        [&](const platform::Value& e) { return TAGPBComputeMessageSize(fieldNumber, writableOf(e)); });
}

std::size_t TAGPBComputeGroupsSize(std::int32_t fieldNumber, const TAGPBArray& values) {
  // Each group counts both its start and end tags, through TAGPBComputeGroupSize.
  return sumOverObjects(values,
                        [&](const platform::Value& e) { return TAGPBComputeGroupSize(fieldNumber, writableOf(e)); });
}

}  // namespace fv
