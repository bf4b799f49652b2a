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

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/core/Value.h"
#include "protobuf/TAGPBString.h"
#include "protobuf/TAGPBWireFormat.h"

namespace fv {

class TAGPBCodedInputStream;
class TAGPBExtensionRegistry;  // defined with the message runtime

// Whatever a nested message or group is read into: a generated message, or
// an unknown-field set (which ignores the registry). It reads fields with
// readTag() until the tag is 0 or an end-group tag it does not own.
class TAGPBStreamMergeable {
 public:
  virtual void mergeFromCodedInputStream(TAGPBCodedInputStream& input,
                                         const TAGPBExtensionRegistry* registry) = 0;

 protected:
  ~TAGPBStreamMergeable() = default;
};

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
  std::int32_t readTag();
  std::int32_t lastTag() const { return lastTag_; }

  std::int32_t readInt32();  // varint, low 32 bits (a ten-byte -1 reads as -1)
  std::uint32_t readUInt32();
  std::int32_t readEnum();
  bool readBool();
  std::int32_t readSInt32();
  std::int64_t readInt64();
  std::uint64_t readUInt64();
  std::int64_t readSInt64();
  std::uint32_t readFixed32();
  std::int32_t readSFixed32();
  float readFloat();
  std::uint64_t readFixed64();
  std::int64_t readSFixed64();
  double readDouble();
  // A copy of the bytes, decoded lazily; the shared empty string for length 0.
  std::shared_ptr<TAGPBString> readString();
  // The same text decoded at once (what message fields keep).
  std::string readStringText();
  platform::Bytes readData();

  // Reads a length-delimited message into `message`, which must stop
  // exactly at the end of its length.
  void readMessage(TAGPBStreamMergeable& message, const TAGPBExtensionRegistry* registry);
  // Reads the fields of group `fieldNumber` into `message`, up to its
  // end-group tag. Also what an unknown-field set uses for unknown groups.
  void readGroup(std::int32_t fieldNumber, TAGPBStreamMergeable& message,
                 const TAGPBExtensionRegistry* registry);

  std::uint32_t readRawVarint32();
  std::uint64_t readRawVarint64();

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
  void popLimit(std::uint64_t oldLimit) { currentLimit_ = oldLimit; }
  // Bytes left before the current limit, or -1 when no limit is set.
  std::int64_t bytesUntilLimit() const;
  bool isAtEnd() const { return position_ == size_ || position_ == currentLimit_; }

 private:
  // Raises unless `n` more bytes are available before the end and the limit.
  void checkAvailable(std::uint64_t n);
  std::uint8_t readRawByte();
  const std::uint8_t* readRawBytes(std::uint64_t n);
  void enterNested();
  void leaveNested() { --recursionDepth_; }

  const std::uint8_t* bytes_;
  std::uint64_t size_;
  std::uint64_t position_ = 0;
  std::uint64_t currentLimit_ = kNoLimit;
  std::int32_t lastTag_ = 0;
  std::int32_t recursionDepth_ = 0;
};

}  // namespace fv
