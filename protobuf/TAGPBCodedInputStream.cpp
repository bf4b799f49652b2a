#include "protobuf/TAGPBCodedInputStream.h"

#include "platform/core/Format.h"
#include "protobuf/TAGPBExceptions.h"

namespace fv {

namespace {

using platform::exception_names::kInvalidArgument;
using platform::exception_names::kParseError;

// The raising paths of the checks a nested message passes, kept out of the
// functions that check: a message read within a message recurses through
// them, and the reasons' texts made inline took a frame of 216 bytes of
// stack a level, which a deep tree's first parse faulted in page by page.
[[noreturn, gnu::cold, gnu::noinline]] void raiseTooDeep(std::int64_t depth, std::int64_t limit) {
  TAGPBRaise(kParseError, platform::format("recursionDepth(%ld) >= %ld", static_cast<long>(depth),
                                           static_cast<long>(limit)));
}
[[noreturn, gnu::cold, gnu::noinline]] void raiseLastTag(std::int32_t lastTag, std::int32_t expected) {
  TAGPBRaise(kParseError, platform::format("Last tag: %d should be %d", lastTag, expected));
}
[[noreturn, gnu::cold, gnu::noinline]] void raiseLimitBeyondEnclosing(std::uint64_t newLimit, std::uint64_t oldLimit) {
  TAGPBRaise(kInvalidArgument, platform::format("byteLimit > oldLimit: %ld > %ld", static_cast<long>(newLimit),
                                                static_cast<long>(oldLimit)));
}
[[noreturn, gnu::cold, gnu::noinline]] void raiseTruncated() { TAGPBRaise(kParseError, ""); }

}  // namespace

TAGPBCodedInputStream::TAGPBCodedInputStream(std::span<const std::uint8_t> data)
    : bytes_(data.data()), size_(data.size()), end_(data.size()) {}

void TAGPBCodedInputStream::raiseUnavailable(std::uint64_t n) {
  // position_ never passes size_ or the limit, so neither subtraction wraps.
  if (n > size_ - position_) TAGPBRaise(kParseError, "");
  position_ = currentLimit_;
  TAGPBRaise(kParseError, "");
}

void TAGPBCodedInputStream::raiseInvalidLastTag() {
  TAGPBRaise(kParseError, platform::format("Invalid last tag %d", lastTag_));
}

std::uint32_t TAGPBCodedInputStream::readRawVarint32Slow() {
  std::uint32_t result = 0;
  for (int shift = 0; shift < 35; shift += 7) {
    std::uint8_t b = readRawByte();
    result |= static_cast<std::uint32_t>(b & 0x7F) << shift;  // bits above 32 drop out
    if (!(b & 0x80)) return result;
  }
  // A 64-bit varint: keep the low 32 bits and discard the rest.
  for (int i = 0; i < 5; ++i) {
    if (!(readRawByte() & 0x80)) return result;
  }
  TAGPBRaise(kParseError, "Unable to read varint32");
}

std::uint64_t TAGPBCodedInputStream::readRawVarint64Slow() {
  std::uint64_t result = 0;
  for (int shift = 0; shift < 70; shift += 7) {
    std::uint8_t b = readRawByte();
    result |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) return result;
  }
  TAGPBRaise(kParseError, "Unable to read varint64");
}

std::shared_ptr<TAGPBString> TAGPBCodedInputStream::readString() {
  // The length is unsigned: a length of 2^31 or more is over-long like any
  // other, never "negative".
  std::uint32_t length = readRawVarint32();
  if (length == 0) return TAGPBString::empty();
  const std::uint8_t* bytes = readRawBytes(length);
  return std::make_shared<TAGPBString>(bytes, length);
}

std::string TAGPBCodedInputStream::readStringText() {
  std::uint32_t length = readRawVarint32();
  if (length == 0) return {};
  const std::uint8_t* bytes = readRawBytes(length);
  return TAGPBString::decodedText(bytes, length);
}

platform::Bytes TAGPBCodedInputStream::readData() {
  std::uint32_t length = readRawVarint32();
  const std::uint8_t* bytes = readRawBytes(length);
  return platform::Bytes(bytes, bytes + length);
}

void TAGPBCodedInputStream::enterNested() {
  if (recursionDepth_ >= kRecursionLimit) raiseTooDeep(recursionDepth_, kRecursionLimit);
  ++recursionDepth_;
}

void TAGPBCodedInputStream::readMessage(TAGPBStreamMessage& message, const TAGPBExtensionRegistry* registry) {
  std::uint32_t length = readRawVarint32();
  enterNested();
  std::uint64_t oldLimit = pushLimit(length);
  message.mergeFromCodedInputStream(*this, registry);
  checkLastTagWas(0);
  leaveNested();
  popLimit(oldLimit);
}

void TAGPBCodedInputStream::readGroup(std::int32_t fieldNumber, TAGPBStreamMessage& message,
                                      const TAGPBExtensionRegistry* registry) {
  enterNested();
  message.mergeFromCodedInputStream(*this, registry);
  checkLastTagWas(TAGPBWireFormatMakeTag(fieldNumber, TAGPBWireFormat::EndGroup));
  leaveNested();
}

std::size_t TAGPBCodedInputStream::countRunOfField(std::int32_t tag) const {
  // The tag as the varint it is written as, compared byte for byte with
  // what follows each element rather than read (a tag written longer than
  // it need be ends the count, which only costs the array a step of growth).
  std::uint8_t tagBytes[5];
  std::size_t tagSize = 0;
  for (auto v = static_cast<std::uint32_t>(tag);; v >>= 7) {
    tagBytes[tagSize++] = static_cast<std::uint8_t>(v < 0x80 ? v : (v & 0x7F) | 0x80);
    if (v < 0x80) break;
  }
  const std::uint8_t* at = bytes_ + position_;
  const std::uint8_t* const end = bytes_ + end_;
  // A varint at `at` within `end`, or false.
  auto varint = [&](std::uint64_t& value) {
    if (at < end && *at < 0x80) {
      value = *at++;
      return true;
    }
    value = 0;
    for (int shift = 0; shift < 64 && at < end; shift += 7) {
      const std::uint8_t b = *at++;
      value |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  };
  auto skip = [&](std::uint64_t n) {
    if (n > static_cast<std::uint64_t>(end - at)) return false;
    at += n;
    return true;
  };
  // Past the next element's tag, or false when another field (or the end)
  // comes next.
  auto sameTagFollows = [&] {
    if (static_cast<std::size_t>(end - at) < tagSize) return false;
    for (std::size_t k = 0; k < tagSize; ++k) {
      if (at[k] != tagBytes[k]) return false;
    }
    at += tagSize;
    return true;
  };
  std::size_t count = 0;
  std::uint64_t value;
  switch (static_cast<TAGPBWireFormat>(TAGPBWireFormatGetTagWireType(tag))) {
    case TAGPBWireFormat::Varint:
      while (varint(value) && (++count, sameTagFollows())) {}
      break;
    case TAGPBWireFormat::Fixed64:
      while (skip(8) && (++count, sameTagFollows())) {}
      break;
    case TAGPBWireFormat::LengthDelimited:
      while (varint(value) && skip(value) && (++count, sameTagFollows())) {}
      break;
    case TAGPBWireFormat::Fixed32:
      while (skip(4) && (++count, sameTagFollows())) {}
      break;
    default: break;
  }
  return count ? count : 1;
}

void TAGPBCodedInputStream::checkLastTagWas(std::int32_t value) {
  if (lastTag_ != value) raiseLastTag(lastTag_, value);
}

bool TAGPBCodedInputStream::skipField(std::int32_t tag) {
  switch (static_cast<TAGPBWireFormat>(TAGPBWireFormatGetTagWireType(tag))) {
    case TAGPBWireFormat::Varint:
      readRawVarint32();
      return true;
    case TAGPBWireFormat::Fixed64:
      readRawBytes(8);
      return true;
    case TAGPBWireFormat::LengthDelimited:
      readRawBytes(readRawVarint32());
      return true;
    case TAGPBWireFormat::StartGroup:
      // Skipped groups count toward the depth limit like parsed ones.
      enterNested();
      skipMessage();
      checkLastTagWas(TAGPBWireFormatMakeTag(TAGPBWireFormatGetTagFieldNumber(tag), TAGPBWireFormat::EndGroup));
      leaveNested();
      return true;
    case TAGPBWireFormat::EndGroup:
      return false;
    case TAGPBWireFormat::Fixed32:
      readRawBytes(4);
      return true;
  }
  TAGPBRaise(kParseError, platform::format("Invalid tag %d", tag));
}

void TAGPBCodedInputStream::skipMessage() {
  for (;;) {
    std::int32_t tag = readTag();
    if (tag == 0 || !skipField(tag)) return;
  }
}

std::uint64_t TAGPBCodedInputStream::pushLimit(std::uint64_t byteLimit) {
  std::uint64_t oldLimit = currentLimit_;
  // Computed in 64 bits and saturated, so a huge length can never wrap round
  // to a small limit.
  std::uint64_t newLimit = byteLimit > kNoLimit - position_ ? kNoLimit : position_ + byteLimit;
  if (oldLimit != kNoLimit && newLimit > oldLimit) raiseLimitBeyondEnclosing(newLimit, oldLimit);
  // A length that runs past the end of the data is truncated input: without
  // this a nested message would end quietly at the end of the buffer.
  if (newLimit > size_) raiseTruncated();
  currentLimit_ = newLimit;
  end_ = newLimit;  // never beyond size_ (checked above)
  return oldLimit;
}

}  // namespace fv
