#pragma once
// TAGPBCodedOutputStream writes the wire encoding either into a caller's
// block of exactly the right size (data mode: serialising a message to
// bytes) or through a fixed buffer into a byte sink (stream mode: the tag
// manager saves a container this way). Beside it stand the size functions,
// which tell in advance how many bytes each writer writes; a message is
// sized with them before it is written, so each must equal its writer
// exactly.
//
// Easy to get wrong: in stream mode the caller must close() the stream; it
// writes what is still buffered and reports a failed write by raising
// "WriteFailed". The destructor only closes the sink and never writes, so a
// stream dropped without close() (say after an exception) loses its buffered
// bytes instead of writing a torn tail. Data mode raises "OutOfSpace" when
// the block is full. A stream belongs to one thread for one write.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "protobuf/TAGPBStreamMessage.h"
#include "protobuf/TAGPBWireFormat.h"

namespace fv {

class TAGPBArray;
class TAGPBCodedOutputStream;

// Where a stream-mode output stream sends its bytes.
class TAGPBOutputSink {
 public:
  virtual ~TAGPBOutputSink() = default;
  // Writes up to `length` bytes and answers how many it took; anything
  // short of `length` counts as a failed write.
  virtual std::size_t write(const std::uint8_t* bytes, std::size_t length) = 0;
  virtual void close() {}
};

class TAGPBCodedOutputStream {
 public:
  static constexpr std::size_t kDefaultBufferSize = 4096;

  // Data mode: writes into `data` from offset 0; the block must outlive the
  // stream and be exactly as large as what is written.
  explicit TAGPBCodedOutputStream(std::span<std::uint8_t> data);
  // Stream mode with a buffer of `bufferSize` bytes (at least 1).
  explicit TAGPBCodedOutputStream(std::shared_ptr<TAGPBOutputSink> output,
                                  std::size_t bufferSize = kDefaultBufferSize);
  TAGPBCodedOutputStream(const TAGPBCodedOutputStream&) = delete;
  TAGPBCodedOutputStream& operator=(const TAGPBCodedOutputStream&) = delete;
  ~TAGPBCodedOutputStream();

  // Stream mode: writes out what is buffered ("WriteFailed" on a short
  // write). Nothing in data mode.
  void flush();
  // Stream mode: flush(), then close the sink. Later calls do nothing.
  void close();

  void writeTag(std::int32_t fieldNumber, TAGPBWireFormat format) {
    writeRawVarint32(TAGPBWireFormatMakeTag(fieldNumber, format));
  }

  // Each writeX writes the tag with X's wire type, then the value; each
  // writeXNoTag the value alone.
  void writeDouble(std::int32_t fieldNumber, double value);
  void writeDoubleNoTag(double value);
  void writeFloat(std::int32_t fieldNumber, float value);
  void writeFloatNoTag(float value);
  void writeUInt64(std::int32_t fieldNumber, std::uint64_t value);
  void writeUInt64NoTag(std::uint64_t value);
  void writeInt64(std::int32_t fieldNumber, std::int64_t value);
  void writeInt64NoTag(std::int64_t value);
  // A negative int32 takes ten bytes (the varint of its sign extension).
  void writeInt32(std::int32_t fieldNumber, std::int32_t value);
  void writeInt32NoTag(std::int32_t value);
  void writeUInt32(std::int32_t fieldNumber, std::uint32_t value);
  void writeUInt32NoTag(std::uint32_t value);
  // A negative enum value takes five bytes (taken as unsigned 32-bit).
  void writeEnum(std::int32_t fieldNumber, std::int32_t value);
  void writeEnumNoTag(std::int32_t value);
  void writeSInt32(std::int32_t fieldNumber, std::int32_t value);
  void writeSInt32NoTag(std::int32_t value);
  void writeSInt64(std::int32_t fieldNumber, std::int64_t value);
  void writeSInt64NoTag(std::int64_t value);
  void writeFixed32(std::int32_t fieldNumber, std::uint32_t value);
  void writeFixed32NoTag(std::uint32_t value);
  void writeSFixed32(std::int32_t fieldNumber, std::int32_t value);
  void writeSFixed32NoTag(std::int32_t value);
  void writeFixed64(std::int32_t fieldNumber, std::uint64_t value);
  void writeFixed64NoTag(std::uint64_t value);
  void writeSFixed64(std::int32_t fieldNumber, std::int64_t value);
  void writeSFixed64NoTag(std::int64_t value);
  void writeBool(std::int32_t fieldNumber, bool value);
  void writeBoolNoTag(bool value);
  // UTF-8 text: its byte length, then the bytes.
  void writeString(std::int32_t fieldNumber, std::string_view value);
  void writeStringNoTag(std::string_view value);
  void writeData(std::int32_t fieldNumber, std::span<const std::uint8_t> value);
  void writeDataNoTag(std::span<const std::uint8_t> value);
  void writeMessage(std::int32_t fieldNumber, const TAGPBStreamMessage& value);
  void writeMessageNoTag(const TAGPBStreamMessage& value);
  // The fields, then the end-group tag; also for unknown-field groups.
  void writeGroup(std::int32_t fieldNumber, const TAGPBStreamMessage& value);
  void writeGroupNoTag(std::int32_t fieldNumber, const TAGPBStreamMessage& value);

  // Repeated scalars from a typed array of the matching value type. With
  // packedTag 0 every element gets its own tag; otherwise packedTag (the
  // whole tag, number << 3 | 2), the payload length, then the elements. An
  // empty array writes nothing at all.
  void writeDoubles(std::int32_t fieldNumber, const TAGPBArray& values, std::int32_t packedTag);
  void writeFloats(std::int32_t fieldNumber, const TAGPBArray& values, std::int32_t packedTag);
  void writeUInt64s(std::int32_t fieldNumber, const TAGPBArray& values, std::int32_t packedTag);
  void writeInt64s(std::int32_t fieldNumber, const TAGPBArray& values, std::int32_t packedTag);
  void writeInt32s(std::int32_t fieldNumber, const TAGPBArray& values, std::int32_t packedTag);
  void writeUInt32s(std::int32_t fieldNumber, const TAGPBArray& values, std::int32_t packedTag);
  void writeFixed64s(std::int32_t fieldNumber, const TAGPBArray& values, std::int32_t packedTag);
  void writeFixed32s(std::int32_t fieldNumber, const TAGPBArray& values, std::int32_t packedTag);
  void writeSInt32s(std::int32_t fieldNumber, const TAGPBArray& values, std::int32_t packedTag);
  void writeSInt64s(std::int32_t fieldNumber, const TAGPBArray& values, std::int32_t packedTag);
  void writeSFixed64s(std::int32_t fieldNumber, const TAGPBArray& values, std::int32_t packedTag);
  void writeSFixed32s(std::int32_t fieldNumber, const TAGPBArray& values, std::int32_t packedTag);
  void writeBools(std::int32_t fieldNumber, const TAGPBArray& values, std::int32_t packedTag);
  void writeEnums(std::int32_t fieldNumber, const TAGPBArray& values, std::int32_t packedTag);
  // Object arrays, each element with its tag. Strings are text Values or
  // TAGPBStrings, data are Bytes Values, messages and groups are Objects
  // that are also TAGPBStreamMessage; anything else raises
  // NSInvalidArgumentException.
  void writeStrings(std::int32_t fieldNumber, const TAGPBArray& values);
  void writeDatas(std::int32_t fieldNumber, const TAGPBArray& values);
  void writeMessages(std::int32_t fieldNumber, const TAGPBArray& values);
  void writeGroups(std::int32_t fieldNumber, const TAGPBArray& values);

  // One message-set item: start group 1, field 2 the extension number,
  // field 3 the message (or the raw bytes), end group 1.
  void writeMessageSetExtension(std::int32_t fieldNumber, const TAGPBStreamMessage& value);
  void writeRawMessageSetExtension(std::int32_t fieldNumber, std::span<const std::uint8_t> value);

  // The raw writers are inline with a fast path for when the buffer has
  // room, since a message write is mostly these calls.
  void writeRawByte(std::uint8_t value) {
    if (position_ == buffer_.size()) refreshBuffer();
    buffer_[position_++] = value;
  }
  void writeRawData(std::span<const std::uint8_t> data) { writeRawPtr(data.data(), 0, data.size()); }
  // `length` bytes from `bytes + offset`; nothing for null or length 0.
  void writeRawPtr(const void* bytes, std::size_t offset, std::size_t length) {
    if (length <= buffer_.size() - position_) {
      if (bytes != nullptr) {
        std::memcpy(buffer_.data() + position_, static_cast<const std::uint8_t*>(bytes) + offset, length);
        position_ += length;
      }
      return;
    }
    writeRawPtrSlow(bytes, offset, length);
  }
  // taken as unsigned 32-bit
  void writeRawVarint32(std::int32_t value) { writeRawVarint64(static_cast<std::int64_t>(static_cast<std::uint32_t>(value))); }
  // taken as unsigned 64-bit
  void writeRawVarint64(std::int64_t value) {
    auto v = static_cast<std::uint64_t>(value);
    if (buffer_.size() - position_ < 10) return writeRawVarint64Slow(v);
    position_ += encodeVarint(buffer_.data() + position_, v);
  }
  void writeRawVarintSizeTAs32(std::size_t value) {
    writeRawVarint32(static_cast<std::int32_t>(static_cast<std::uint32_t>(value)));
  }
  // For a writer that has made sure a whole run of bytes fits (room() at
  // least its length): where to write it without a check per value, and
  // then where the run ended.
  std::size_t room() const { return buffer_.size() - position_; }
  std::uint8_t* cursor() { return buffer_.data() + position_; }
  void advanceTo(const std::uint8_t* end) { position_ = static_cast<std::size_t>(end - buffer_.data()); }
  static_assert(std::endian::native == std::endian::little, "the wire format is little-endian");
  void writeRawLittleEndian32(std::int32_t value) { writeRawPtr(&value, 0, sizeof value); }
  void writeRawLittleEndian64(std::int64_t value) { writeRawPtr(&value, 0, sizeof value); }

 private:
  // Puts the varint of `value` at `out` (room for ten bytes, five for a
  // value below 2^32) and answers its length.
  [[gnu::always_inline]] static std::size_t encodeVarint(std::uint8_t* out, std::uint64_t value) {
    std::size_t n = 0;
    while (value >= 0x80) {
      out[n++] = static_cast<std::uint8_t>(value | 0x80);
      value >>= 7;
    }
    out[n++] = static_cast<std::uint8_t>(value);
    return n;
  }
  void refreshBuffer();
  void writeRawPtrSlow(const void* bytes, std::size_t offset, std::size_t length);
  void writeRawVarint64Slow(std::uint64_t value);
  template <class Kind>
  void writePlural(std::int32_t fieldNumber, const TAGPBArray& values, std::int32_t packedTag);

  std::span<std::uint8_t> buffer_;
  std::vector<std::uint8_t> ownBuffer_;  // stream mode
  std::size_t position_ = 0;
  std::shared_ptr<TAGPBOutputSink> output_;
  bool closed_ = false;
};

// Sizes. Each TAGPBComputeXSize(fieldNumber, value) is the bytes writeX
// writes (tag included); each ...SizeNoTag(value) the bytes writeXNoTag writes.
inline std::size_t TAGPBComputeRawVarint32Size(std::uint32_t value) {
  if (value < (1u << 7)) return 1;
  if (value < (1u << 14)) return 2;
  if (value < (1u << 21)) return 3;
  if (value < (1u << 28)) return 4;
  return 5;
}
inline std::size_t TAGPBComputeRawVarint64Size(std::uint64_t value) {
  // One byte per started group of seven bits; zero takes one byte.
  return (static_cast<std::size_t>(std::bit_width(value | 1)) + 6) / 7;
}
inline std::size_t TAGPBComputeTagSize(std::int32_t fieldNumber) {
  return TAGPBComputeRawVarint32Size(
      static_cast<std::uint32_t>(TAGPBWireFormatMakeTag(fieldNumber, TAGPBWireFormat::Varint)));
}

std::size_t TAGPBComputeDoubleSizeNoTag(double value);
std::size_t TAGPBComputeFloatSizeNoTag(float value);
std::size_t TAGPBComputeUInt64SizeNoTag(std::uint64_t value);
std::size_t TAGPBComputeInt64SizeNoTag(std::int64_t value);
std::size_t TAGPBComputeInt32SizeNoTag(std::int32_t value);
std::size_t TAGPBComputeUInt32SizeNoTag(std::uint32_t value);
std::size_t TAGPBComputeEnumSizeNoTag(std::int32_t value);
std::size_t TAGPBComputeSInt32SizeNoTag(std::int32_t value);
std::size_t TAGPBComputeSInt64SizeNoTag(std::int64_t value);
std::size_t TAGPBComputeFixed32SizeNoTag(std::uint32_t value);
std::size_t TAGPBComputeSFixed32SizeNoTag(std::int32_t value);
std::size_t TAGPBComputeFixed64SizeNoTag(std::uint64_t value);
std::size_t TAGPBComputeSFixed64SizeNoTag(std::int64_t value);
std::size_t TAGPBComputeBoolSizeNoTag(bool value);
std::size_t TAGPBComputeStringSizeNoTag(std::string_view value);
std::size_t TAGPBComputeDataSizeNoTag(std::span<const std::uint8_t> value);
inline std::size_t TAGPBComputeMessageSizeNoTag(const TAGPBStreamMessage& value) {
  const std::size_t size = value.serializedSize();
  return TAGPBComputeRawVarint32Size(static_cast<std::uint32_t>(size)) + size;
}

std::size_t TAGPBComputeDoubleSize(std::int32_t fieldNumber, double value);
std::size_t TAGPBComputeFloatSize(std::int32_t fieldNumber, float value);
std::size_t TAGPBComputeUInt64Size(std::int32_t fieldNumber, std::uint64_t value);
std::size_t TAGPBComputeInt64Size(std::int32_t fieldNumber, std::int64_t value);
std::size_t TAGPBComputeInt32Size(std::int32_t fieldNumber, std::int32_t value);
std::size_t TAGPBComputeUInt32Size(std::int32_t fieldNumber, std::uint32_t value);
std::size_t TAGPBComputeEnumSize(std::int32_t fieldNumber, std::int32_t value);
std::size_t TAGPBComputeSInt32Size(std::int32_t fieldNumber, std::int32_t value);
std::size_t TAGPBComputeSInt64Size(std::int32_t fieldNumber, std::int64_t value);
std::size_t TAGPBComputeFixed32Size(std::int32_t fieldNumber, std::uint32_t value);
std::size_t TAGPBComputeSFixed32Size(std::int32_t fieldNumber, std::int32_t value);
std::size_t TAGPBComputeFixed64Size(std::int32_t fieldNumber, std::uint64_t value);
std::size_t TAGPBComputeSFixed64Size(std::int32_t fieldNumber, std::int64_t value);
std::size_t TAGPBComputeBoolSize(std::int32_t fieldNumber, bool value);
std::size_t TAGPBComputeStringSize(std::int32_t fieldNumber, std::string_view value);
std::size_t TAGPBComputeDataSize(std::int32_t fieldNumber, std::span<const std::uint8_t> value);
inline std::size_t TAGPBComputeMessageSize(std::int32_t fieldNumber, const TAGPBStreamMessage& value) {
  return TAGPBComputeTagSize(fieldNumber) + TAGPBComputeMessageSizeNoTag(value);
}
// Both tags (start and end) plus the fields.
inline std::size_t TAGPBComputeGroupSize(std::int32_t fieldNumber, const TAGPBStreamMessage& value) {
  return 2 * TAGPBComputeTagSize(fieldNumber) + value.serializedSize();
}
std::size_t TAGPBComputeMessageSetExtensionSize(std::int32_t fieldNumber, const TAGPBStreamMessage& value);
std::size_t TAGPBComputeRawMessageSetExtensionSize(std::int32_t fieldNumber, std::span<const std::uint8_t> value);

// What the plural writers write for the same arguments.
std::size_t TAGPBComputeDoublesSize(std::int32_t fieldNumber, const TAGPBArray& values, std::int32_t packedTag);
std::size_t TAGPBComputeFloatsSize(std::int32_t fieldNumber, const TAGPBArray& values, std::int32_t packedTag);
std::size_t TAGPBComputeUInt64sSize(std::int32_t fieldNumber, const TAGPBArray& values, std::int32_t packedTag);
std::size_t TAGPBComputeInt64sSize(std::int32_t fieldNumber, const TAGPBArray& values, std::int32_t packedTag);
std::size_t TAGPBComputeInt32sSize(std::int32_t fieldNumber, const TAGPBArray& values, std::int32_t packedTag);
std::size_t TAGPBComputeUInt32sSize(std::int32_t fieldNumber, const TAGPBArray& values, std::int32_t packedTag);
std::size_t TAGPBComputeFixed64sSize(std::int32_t fieldNumber, const TAGPBArray& values, std::int32_t packedTag);
std::size_t TAGPBComputeFixed32sSize(std::int32_t fieldNumber, const TAGPBArray& values, std::int32_t packedTag);
std::size_t TAGPBComputeSInt32sSize(std::int32_t fieldNumber, const TAGPBArray& values, std::int32_t packedTag);
std::size_t TAGPBComputeSInt64sSize(std::int32_t fieldNumber, const TAGPBArray& values, std::int32_t packedTag);
std::size_t TAGPBComputeSFixed64sSize(std::int32_t fieldNumber, const TAGPBArray& values, std::int32_t packedTag);
std::size_t TAGPBComputeSFixed32sSize(std::int32_t fieldNumber, const TAGPBArray& values, std::int32_t packedTag);
std::size_t TAGPBComputeBoolsSize(std::int32_t fieldNumber, const TAGPBArray& values, std::int32_t packedTag);
std::size_t TAGPBComputeEnumsSize(std::int32_t fieldNumber, const TAGPBArray& values, std::int32_t packedTag);
std::size_t TAGPBComputeStringsSize(std::int32_t fieldNumber, const TAGPBArray& values);
std::size_t TAGPBComputeDatasSize(std::int32_t fieldNumber, const TAGPBArray& values);
std::size_t TAGPBComputeMessagesSize(std::int32_t fieldNumber, const TAGPBArray& values);
std::size_t TAGPBComputeGroupsSize(std::int32_t fieldNumber, const TAGPBArray& values);

}  // namespace fv
