#pragma once
// TAGPBCodedInputStream reads the wire encoding from one in-memory buffer:
// tags, varints, zigzag values, little-endian fixed-width values, strings,
// bytes, nested messages and groups. Every byte comes from outside (stored
// or downloaded containers), so every read is bounds-checked and every
// malformed input raises a platform::Exception named
// NSParseErrorException; there is no error-code path. A stream is made for
// one parse on one thread, read front to back, and not used again after it
// raised.
//
// Easy to get wrong: the stream does not copy the buffer; the bytes must
// outlive it. Nested messages, groups and skipped groups share one depth
// limit of 64, so hostile nesting raises instead of exhausting the stack.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "platform/core/Value.h"
#include "protobuf/TAGPBStreamMessage.h"
#include "protobuf/TAGPBString.h"
#include "protobuf/TAGPBWireFormat.h"

namespace fv {

class TAGPBCodedInputStream {
 public:
  // Nesting of messages and groups beyond this raises.
  static constexpr std::int32_t kRecursionLimit = 64;
  // What pushLimit() returns at top level, where no limit is set.
  static constexpr std::uint64_t kNoLimit = UINT64_MAX;

  explicit TAGPBCodedInputStream(std::span<const std::uint8_t> data);
  TAGPBCodedInputStream(const TAGPBCodedInputStream&) = delete;
  TAGPBCodedInputStream& operator=(const TAGPBCodedInputStream&) = delete;

  // The next tag, or 0 at the end of the data or of the current limit. A
  // tag that decodes to 0 raises "Invalid last tag 0". The wire type is not
  // checked here.
  std::int32_t readTag() {
    if (position_ >= end_) {
      lastTag_ = 0;
      return 0;
    }
    lastTag_ = static_cast<std::int32_t>(readRawVarint32());
    if (lastTag_ == 0) raiseInvalidLastTag();
    return lastTag_;
  }
  std::int32_t lastTag() const { return lastTag_; }
  // Reads the next tag if it is `tag` (a tag of one or two bytes, as most
  // are), else reads nothing and answers false: for a run of one field.
  bool readTagIf(std::int32_t tag) {
    const auto value = static_cast<std::uint32_t>(tag);
    if (value < 0x80) {
      if (position_ >= end_ || bytes_[position_] != value) return false;
      position_ += 1;
    } else if (value < 0x4000) {
      if (end_ - position_ < 2 || bytes_[position_] != ((value & 0x7F) | 0x80) || bytes_[position_ + 1] != (value >> 7)) {
        return false;
      }
      position_ += 2;
    } else {
      return false;
    }
    lastTag_ = tag;
    return true;
  }

  // The readers the message parser calls once per field are inline; only
  // their rare paths (long varints, errors) are calls.
  std::int32_t readInt32() { return static_cast<std::int32_t>(readRawVarint32()); }  // a ten-byte -1 reads as -1
  std::uint32_t readUInt32() { return readRawVarint32(); }
  std::int32_t readEnum() { return static_cast<std::int32_t>(readRawVarint32()); }
  bool readBool() { return readRawVarint32() != 0; }
  std::int32_t readSInt32() { return TAGPBDecodeZigZag32(readRawVarint32()); }
  std::int64_t readInt64() { return static_cast<std::int64_t>(readRawVarint64()); }
  std::uint64_t readUInt64() { return readRawVarint64(); }
  std::int64_t readSInt64() { return TAGPBDecodeZigZag64(readRawVarint64()); }
  std::uint32_t readFixed32() { return readLittleEndian<std::uint32_t>(); }
  std::int32_t readSFixed32() { return readLittleEndian<std::int32_t>(); }
  float readFloat() { return readLittleEndian<float>(); }
  std::uint64_t readFixed64() { return readLittleEndian<std::uint64_t>(); }
  std::int64_t readSFixed64() { return readLittleEndian<std::int64_t>(); }
  double readDouble() { return readLittleEndian<double>(); }
  // A copy of the bytes, decoded lazily; the shared empty string for length 0.
  std::shared_ptr<TAGPBString> readString();
  // The same text decoded at once (what message fields keep).
  std::string readStringText();
  platform::Bytes readData();

  // Reads a length-delimited message into `message`, which must stop
  // exactly at the end of its length.
  void readMessage(TAGPBStreamMessage& message, const TAGPBExtensionRegistry* registry);
  // Reads the fields of group `fieldNumber` into `message`, up to its
  // end-group tag. Also what an unknown-field set uses for unknown groups.
  void readGroup(std::int32_t fieldNumber, TAGPBStreamMessage& message,
                 const TAGPBExtensionRegistry* registry);

  std::uint32_t readRawVarint32() {
    // Most varints (tags, lengths, small numbers) are one or two bytes.
    if (position_ < end_) {
      const std::uint32_t first = bytes_[position_];
      if (first < 0x80) {
        ++position_;
        return first;
      }
      if (end_ - position_ >= 2 && bytes_[position_ + 1] < 0x80) {
        const std::uint32_t second = bytes_[position_ + 1];
        position_ += 2;
        return (first & 0x7F) | second << 7;
      }
    }
    return readRawVarint32Slow();
  }
  std::uint64_t readRawVarint64() {
    if (position_ < end_ && bytes_[position_] < 0x80) return bytes_[position_++];
    return readRawVarint64Slow();
  }

  // How many fields with tag `tag` (just read) follow one another from here,
  // this one included, before the limit or any other field; at least 1. It
  // only looks ahead: nothing is consumed, and what it cannot read plainly
  // ends the count instead of raising.
  std::size_t countRunOfField(std::int32_t tag) const;

  // Raises "Last tag: %d should be %d" unless the last tag read was `value`.
  void checkLastTagWas(std::int32_t value);
  // Skips the field whose tag was just read; false only for an end-group tag.
  bool skipField(std::int32_t tag);
  // Skips fields up to the end (of the data or the limit) or an end-group tag.
  void skipMessage();

  // Limits the stream to the next `byteLimit` bytes and returns the previous
  // limit for popLimit(). A limit beyond the enclosing one raises
  // NSInvalidArgumentException "byteLimit > oldLimit: %ld > %ld"; one beyond
  // the end of the data raises NSParseErrorException.
  std::uint64_t pushLimit(std::uint64_t byteLimit);
  void popLimit(std::uint64_t oldLimit) {
    currentLimit_ = oldLimit;
    end_ = currentLimit_ < size_ ? currentLimit_ : size_;
  }
  // Bytes left before the current limit, or -1 when no limit is set.
  std::int64_t bytesUntilLimit() const {
    if (currentLimit_ == kNoLimit) return -1;
    return static_cast<std::int64_t>(currentLimit_ - position_);
  }
  bool isAtEnd() const { return position_ >= end_; }
  // Bytes left before the current limit or, without one, the end of the data.
  std::uint64_t bytesUntilEnd() const { return position_ < end_ ? end_ - position_ : 0; }

 private:
  // Raises unless `n` more bytes are available before the end and the limit.
  void checkAvailable(std::uint64_t n) {
    if (n > end_ - position_) raiseUnavailable(n);
  }
  // The failure of checkAvailable(): past the end of the data, or past the
  // limit (then the stream is left at the limit).
  [[noreturn]] void raiseUnavailable(std::uint64_t n);
  [[noreturn]] void raiseInvalidLastTag();
  std::uint32_t readRawVarint32Slow();
  std::uint64_t readRawVarint64Slow();
  std::uint8_t readRawByte() {
    checkAvailable(1);
    return bytes_[position_++];
  }
  const std::uint8_t* readRawBytes(std::uint64_t n) {
    checkAvailable(n);
    const std::uint8_t* start = bytes_ + position_;
    position_ += n;
    return start;
  }
  template <class T>
  T readLittleEndian() {
    static_assert(std::endian::native == std::endian::little, "the wire format is little-endian");
    T value;
    std::memcpy(&value, readRawBytes(sizeof value), sizeof value);
    return value;
  }
  void enterNested();
  void leaveNested() { --recursionDepth_; }

  const std::uint8_t* bytes_;
  std::uint64_t size_;
  std::uint64_t position_ = 0;
  std::uint64_t currentLimit_ = kNoLimit;
  // The nearer of size_ and currentLimit_: where the next read must stop.
  std::uint64_t end_;
  std::int32_t lastTag_ = 0;
  std::int32_t recursionDepth_ = 0;
};

}  // namespace fv
