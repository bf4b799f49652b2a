#pragma once
// Test support shared by the protobuf tests and the fuzz target (not part
// of the library). TestMessage keeps every field it reads, choosing the
// reader by field number and wire type so that one input exercises every
// reader of the input stream, and writes itself back with the matching
// writers and size functions: reading, writing and reading again must give
// the same message, and the written bytes must be exactly serializedSize().

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Data.h"
#include "platform/core/Error.h"
#include "platform/core/Value.h"
#include "protobuf/TAGPBArray.h"
#include "protobuf/TAGPBCodedInputStream.h"
#include "protobuf/TAGPBCodedOutputStream.h"
#include "protobuf/TAGPBTextFormat.h"

namespace fv::pbtest {

// Fields with numbers in [kFirstSkippedField, kEndSkippedField) are
// skipped, not kept.
inline constexpr std::int32_t kFirstSkippedField = 1000;
inline constexpr std::int32_t kEndSkippedField = 2000;

// The bytes of a text, for the functions that take bytes.
inline std::span<const std::uint8_t> spanOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class TestMessage final : public TAGPBStreamMessage {
 public:
  enum class Kind {
    Int32, SInt64, UInt64, Enum, Bool, SInt32, UInt32, Int64,  // varints, by number % 8
    Fixed64, SFixed64, Double,                                  // by number % 3
    Fixed32, SFixed32, Float,                                   // by number % 3
    Data, Message, String, PackedSInt32,                        // by number % 4
    Group,
  };
  struct Field {
    Kind kind = Kind::Int32;
    std::int32_t number = 0;
    std::uint64_t bits = 0;  // scalars, as their bit pattern
    std::string text;        // Data and String
    std::shared_ptr<TestMessage> message;        // Message and Group
    std::shared_ptr<TAGPBMutableArray> packed;   // PackedSInt32
  };

  std::vector<Field> fields;

  void mergeFromCodedInputStream(TAGPBCodedInputStream& in, const TAGPBExtensionRegistry* registry) override {
    for (;;) {
      std::int32_t tag = in.readTag();
      if (tag == 0) return;
      std::int32_t n = TAGPBWireFormatGetTagFieldNumber(tag);
      if (n >= kFirstSkippedField && n < kEndSkippedField) {
        if (!in.skipField(tag)) return;
        continue;
      }
      Field f;
      f.number = n;
      switch (TAGPBWireFormatGetTagWireType(tag)) {
        case 0:
          f.kind = static_cast<Kind>(n % 8);
          f.bits = readVarint(in, f.kind);
          break;
        case 1:
          f.kind = static_cast<Kind>(static_cast<int>(Kind::Fixed64) + n % 3);
          f.bits = f.kind == Kind::Fixed64 ? in.readFixed64()
                   : f.kind == Kind::SFixed64 ? static_cast<std::uint64_t>(in.readSFixed64())
                                              : std::bit_cast<std::uint64_t>(in.readDouble());
          break;
        case 5:
          f.kind = static_cast<Kind>(static_cast<int>(Kind::Fixed32) + n % 3);
          f.bits = f.kind == Kind::Fixed32 ? in.readFixed32()
                   : f.kind == Kind::SFixed32 ? static_cast<std::uint32_t>(in.readSFixed32())
                                              : std::bit_cast<std::uint32_t>(in.readFloat());
          break;
        case 2:
          f.kind = static_cast<Kind>(static_cast<int>(Kind::Data) + n % 4);
          if (!readLengthDelimited(in, f, registry)) continue;
          break;
        case 3:
          f.kind = Kind::Group;
          f.message = std::make_shared<TestMessage>();
          in.readGroup(n, *f.message, registry);
          break;
        case 4:
          return;  // the end of the enclosing group: the caller checks it
        default:
          in.skipField(tag);  // raises: not a wire type
      }
      fields.push_back(std::move(f));
    }
  }

  std::size_t serializedSize() const override {
    std::size_t size = 0;
    for (const Field& f : fields) size += fieldSize(f);
    return size;
  }

  void writeToCodedOutputStream(TAGPBCodedOutputStream& out) const override {
    for (const Field& f : fields) writeField(out, f);
  }

  friend bool operator==(const TestMessage& a, const TestMessage& b) {
    if (a.fields.size() != b.fields.size()) return false;
    for (std::size_t i = 0; i < a.fields.size(); ++i) {
      const Field& x = a.fields[i];
      const Field& y = b.fields[i];
      if (x.kind != y.kind || x.number != y.number || x.bits != y.bits || x.text != y.text) return false;
      if ((x.message == nullptr) != (y.message == nullptr) || (x.message && !(*x.message == *y.message))) return false;
      if ((x.packed == nullptr) != (y.packed == nullptr) || (x.packed && !x.packed->isEqual(*y.packed))) return false;
    }
    return true;
  }

 private:
  static std::uint64_t readVarint(TAGPBCodedInputStream& in, Kind kind) {
    switch (kind) {
      case Kind::Int32: return static_cast<std::uint32_t>(in.readInt32());
      case Kind::SInt64: return static_cast<std::uint64_t>(in.readSInt64());
      case Kind::UInt64: return in.readUInt64();
      case Kind::Enum: return static_cast<std::uint32_t>(in.readEnum());
      case Kind::Bool: return in.readBool();
      case Kind::SInt32: return static_cast<std::uint32_t>(in.readSInt32());
      case Kind::UInt32: return in.readUInt32();
      default: return static_cast<std::uint64_t>(in.readInt64());
    }
  }

  // False when nothing is kept (an empty packed run writes nothing back).
  static bool readLengthDelimited(TAGPBCodedInputStream& in, Field& f, const TAGPBExtensionRegistry* registry) {
    switch (f.kind) {
      case Kind::Data: {
        platform::Bytes data = in.readData();
        f.text.assign(data.begin(), data.end());
        return true;
      }
      case Kind::Message:
        f.message = std::make_shared<TestMessage>();
        in.readMessage(*f.message, registry);
        return true;
      case Kind::String:
        f.text = in.readString()->string();
        return true;
      default: {
        f.packed = std::make_shared<TAGPBMutableArray>(TAGPBArrayValueType::Int32);
        std::uint64_t oldLimit = in.pushLimit(in.readRawVarint32());
        while (in.bytesUntilLimit() > 0) f.packed->addInt32(in.readSInt32());
        in.popLimit(oldLimit);
        return f.packed->count() > 0;
      }
    }
  }

  static std::int32_t packedTag(std::int32_t n) { return TAGPBWireFormatMakeTag(n, TAGPBWireFormat::LengthDelimited); }

  static std::size_t fieldSize(const Field& f) {
    const std::int32_t n = f.number;
    switch (f.kind) {
      case Kind::Int32: return TAGPBComputeInt32Size(n, static_cast<std::int32_t>(f.bits));
      case Kind::SInt64: return TAGPBComputeSInt64Size(n, static_cast<std::int64_t>(f.bits));
      case Kind::UInt64: return TAGPBComputeUInt64Size(n, f.bits);
      case Kind::Enum: return TAGPBComputeEnumSize(n, static_cast<std::int32_t>(f.bits));
      case Kind::Bool: return TAGPBComputeBoolSize(n, f.bits != 0);
      case Kind::SInt32: return TAGPBComputeSInt32Size(n, static_cast<std::int32_t>(f.bits));
      case Kind::UInt32: return TAGPBComputeUInt32Size(n, static_cast<std::uint32_t>(f.bits));
      case Kind::Int64: return TAGPBComputeInt64Size(n, static_cast<std::int64_t>(f.bits));
      case Kind::Fixed64: return TAGPBComputeFixed64Size(n, f.bits);
      case Kind::SFixed64: return TAGPBComputeSFixed64Size(n, static_cast<std::int64_t>(f.bits));
      case Kind::Double: return TAGPBComputeDoubleSize(n, std::bit_cast<double>(f.bits));
      case Kind::Fixed32: return TAGPBComputeFixed32Size(n, static_cast<std::uint32_t>(f.bits));
      case Kind::SFixed32: return TAGPBComputeSFixed32Size(n, static_cast<std::int32_t>(f.bits));
      case Kind::Float: return TAGPBComputeFloatSize(n, std::bit_cast<float>(static_cast<std::uint32_t>(f.bits)));
      case Kind::Data: return TAGPBComputeDataSize(n, spanOf(f.text));
      case Kind::Message: return TAGPBComputeMessageSize(n, *f.message);
      case Kind::String: return TAGPBComputeStringSize(n, f.text);
      case Kind::PackedSInt32: return TAGPBComputeSInt32sSize(n, *f.packed, packedTag(n));
      case Kind::Group: return TAGPBComputeGroupSize(n, *f.message);
    }
    throw std::logic_error("unknown kind");
  }

  static void writeField(TAGPBCodedOutputStream& out, const Field& f) {
    const std::int32_t n = f.number;
    switch (f.kind) {
      case Kind::Int32: return out.writeInt32(n, static_cast<std::int32_t>(f.bits));
      case Kind::SInt64: return out.writeSInt64(n, static_cast<std::int64_t>(f.bits));
      case Kind::UInt64: return out.writeUInt64(n, f.bits);
      case Kind::Enum: return out.writeEnum(n, static_cast<std::int32_t>(f.bits));
      case Kind::Bool: return out.writeBool(n, f.bits != 0);
      case Kind::SInt32: return out.writeSInt32(n, static_cast<std::int32_t>(f.bits));
      case Kind::UInt32: return out.writeUInt32(n, static_cast<std::uint32_t>(f.bits));
      case Kind::Int64: return out.writeInt64(n, static_cast<std::int64_t>(f.bits));
      case Kind::Fixed64: return out.writeFixed64(n, f.bits);
      case Kind::SFixed64: return out.writeSFixed64(n, static_cast<std::int64_t>(f.bits));
      case Kind::Double: return out.writeDouble(n, std::bit_cast<double>(f.bits));
      case Kind::Fixed32: return out.writeFixed32(n, static_cast<std::uint32_t>(f.bits));
      case Kind::SFixed32: return out.writeSFixed32(n, static_cast<std::int32_t>(f.bits));
      case Kind::Float: return out.writeFloat(n, std::bit_cast<float>(static_cast<std::uint32_t>(f.bits)));
      case Kind::Data: return out.writeData(n, spanOf(f.text));
      case Kind::Message: return out.writeMessage(n, *f.message);
      case Kind::String: return out.writeString(n, f.text);
      case Kind::PackedSInt32: return out.writeSInt32s(n, *f.packed, packedTag(n));
      case Kind::Group: return out.writeGroup(n, *f.message);
    }
  }
};

// A stream-mode sink that keeps what it is given; `limit` makes it accept
// only that many bytes in all, like a full disk.
class CollectingSink final : public TAGPBOutputSink {
 public:
  explicit CollectingSink(std::size_t limit = SIZE_MAX) : limit_(limit) {}
  std::size_t write(const std::uint8_t* bytes, std::size_t length) override {
    std::size_t taken = std::min(length, limit_ - bytes_.size());
    bytes_.insert(bytes_.end(), bytes, bytes + taken);
    writes.push_back(length);
    return taken;
  }
  void close() override { ++closes; }

  const platform::Bytes& bytes() const { return bytes_; }
  std::vector<std::size_t> writes;  // the length of each write asked for
  int closes = 0;

 private:
  std::size_t limit_;
  platform::Bytes bytes_;
};

// "28 96 01" -> the bytes (blanks and line breaks between pairs are
// ignored). Anything else that is not hex throws: a typo in a test vector
// must not pass unnoticed.
inline platform::Bytes hexBytes(std::string_view hex) {
  std::string digits;
  for (char c : hex) {
    if (c != ' ' && c != '\n') digits += c;
  }
  std::optional<platform::Bytes> bytes = platform::hexDecode(digits);
  if (!bytes) throw std::invalid_argument("not hex bytes: " + std::string(hex));
  return *std::move(bytes);
}

// The bytes as lower-case hex pairs separated by blanks.
inline std::string hexOf(std::span<const std::uint8_t> bytes) {
  std::string out;
  char pair[4];
  for (std::uint8_t b : bytes) {
    std::snprintf(pair, sizeof pair, out.empty() ? "%02x" : " %02x", b);
    out += pair;
  }
  return out;
}

// The text form of a message or of an unknown-field set, unindented.
inline std::string textOf(const TAGPBGeneratedMessage& message) { return TAGPBTextFormatForMessage(message, ""); }
inline std::string textOf(const TAGPBUnknownFieldSet& set) { return TAGPBTextFormatForUnknownFieldSet(&set, ""); }

// "name: reason" of the platform exception `f` raises, or "nothing".
template <class F>
std::string raisedBy(F&& f) {
  try {
    f();
  } catch (const platform::Exception& e) {
    return e.name() + ": " + e.reason();
  }
  return "nothing";
}

// Parses `data` as a whole message (raising what the stream raises).
inline TestMessage parseTestMessage(std::span<const std::uint8_t> data) {
  TestMessage message;
  TAGPBCodedInputStream in(data);
  message.mergeFromCodedInputStream(in, nullptr);
  in.checkLastTagWas(0);
  return message;
}

// Writes `message` through a stream-mode output with a small buffer.
inline platform::Bytes serialize(const TAGPBStreamMessage& message, std::size_t bufferSize = 16) {
  auto sink = std::make_shared<CollectingSink>();
  TAGPBCodedOutputStream out(sink, bufferSize);
  message.writeToCodedOutputStream(out);
  out.close();
  return sink->bytes();
}

// What is wrong with writing `message` back: "" when the written bytes are
// exactly serializedSize() long, the same in data mode and through a buffer
// of `bufferSize`, and parse to an equal message.
inline std::string roundTripFault(const TestMessage& message, std::size_t bufferSize) {
  const std::size_t expected = message.serializedSize();
  platform::Bytes streamed = serialize(message, bufferSize);
  if (streamed.size() != expected) return "stream mode wrote other than serializedSize() bytes";
  platform::Bytes exact(expected);
  TAGPBCodedOutputStream out{std::span<std::uint8_t>(exact)};
  std::string raised = raisedBy([&] { message.writeToCodedOutputStream(out); });
  if (raised != "nothing") return "data mode raised " + raised;
  if (exact != streamed) return "data mode and stream mode differ";
  if (!(parseTestMessage(exact) == message)) return "written message parses differently";
  return "";
}

}  // namespace fv::pbtest
