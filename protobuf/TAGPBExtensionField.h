#pragma once
// An extension is a field declared outside the message it extends, in a
// number range that the extended message reserves (its descriptor's
// extension ranges). Each is described by one constant
// TAGPBExtensionDescription; its TAGPBExtensionField, made once and kept for
// the life of the process, is what messages key their extension values by
// and what an extension registry hands to the parser. The parser recognises
// an extension only when the caller passes a registry that knows it;
// otherwise its bytes stay in the unknown fields and are written back.
//
// Values are handed out and taken as boxed platform Values: bool, int64
// (every integer type and enums; a uint64 keeps its bits), double (float
// and double), text, Bytes, a message object; a repeated extension holds
// an Array of those. A message keeps a singular message extension's message
// by its own pointer and boxes it only when getExtension() asks.
//
// Easy to get wrong: the extended class and the value class are found by
// name when the field is made, so make fields on first use (a function-local
// static), never while static objects are being constructed. A field whose
// number lies outside every extension range of the extended class is a
// programming error and raises NSInternalInconsistencyException, because
// the message writer would never write it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/Value.h"
#include "protobuf/TAGPBDescriptor.h"

namespace fv {

class TAGPBCodedInputStream;
class TAGPBCodedOutputStream;
class TAGPBExtensionRegistry;

// Options of an extension record.
enum TAGPBExtensionOptions : std::uint32_t {
  TAGPBExtensionNone = 0,
  TAGPBExtensionRepeated = 0x4,
  TAGPBExtensionPacked = 0x8,
  // Written as a message-set item (reading one is not supported).
  TAGPBExtensionSetWireFormat = 0x10,
};

// The static record of one extension.
struct TAGPBExtensionDescription {
  // The declaring class (a message or a root), "_", and the extension's name.
  const char* singletonName;
  TAGPBDataType dataType;
  const char* extendedClass;
  std::int32_t fieldNumber;
  // Bytes defaults point at a 4-byte big-endian length and the bytes.
  TAGPBValueUnion defaultValue = {};
  const char* messageOrGroupClassName = nullptr;
  std::uint32_t options = TAGPBExtensionNone;
  const char* enumDescriptorName = nullptr;  // enum extensions
};

class TAGPBExtensionDescriptor {
 public:
  // Resolves the value class and the enum by name (raising
  // NSInternalInconsistencyException "Class %s not defined" or "Unable to
  // find enum descriptor %s" when missing).
  explicit TAGPBExtensionDescriptor(const TAGPBExtensionDescription& description);

  std::string_view singletonName() const { return description_->singletonName; }
  const char* singletonNameC() const { return description_->singletonName; }
  std::int32_t fieldNumber() const { return description_->fieldNumber; }
  TAGPBDataType type() const { return description_->dataType; }
  bool isRepeated() const { return (description_->options & TAGPBExtensionRepeated) != 0; }
  bool isPackable() const { return (description_->options & TAGPBExtensionPacked) != 0; }
  bool isMessage() const { return type() == TAGPBDataType::Message || type() == TAGPBDataType::Group; }
  // Message and group extensions, else null.
  const TAGPBMessageClass* msgClass() const { return msgClass_; }
  // Enum extensions, else null.
  const TAGPBEnumDescriptor* enumDescriptor() const { return enumDescriptor_; }

 private:
  const TAGPBExtensionDescription* description_;
  const TAGPBMessageClass* msgClass_ = nullptr;
  const TAGPBEnumDescriptor* enumDescriptor_ = nullptr;
};

class TAGPBExtensionField {
 public:
  // Resolves the extended class by name ("Class %s not defined" when
  // missing) and checks that the number lies in one of its extension ranges.
  explicit TAGPBExtensionField(const TAGPBExtensionDescription& description);
  TAGPBExtensionField(const TAGPBExtensionField&) = delete;
  TAGPBExtensionField& operator=(const TAGPBExtensionField&) = delete;

  const TAGPBExtensionDescription& extensionDescription() const { return *description_; }
  std::int32_t fieldNumber() const { return description_->fieldNumber; }
  bool isRepeated() const { return descriptor_.isRepeated(); }
  // LengthDelimited when packed, else the data type's.
  TAGPBWireFormat wireType() const;
  // The extended class, and its descriptor (built on first use: making an
  // extension, or a registry of extensions, builds no descriptor).
  const TAGPBMessageClass& containingClass() const { return *containingClass_; }
  const TAGPBDescriptor& containingType() const { return containingClass_->descriptor(); }
  const TAGPBExtensionDescriptor& descriptor() const { return descriptor_; }

  // What a message answers while the extension is not set: the boxed
  // default of a scalar, the default text or bytes, null for a repeated
  // extension. Raises NSInternalInconsistencyException "-defaultValue called
  // for a message extension" for message and group extensions.
  platform::Value defaultValue() const;
  // "<TAGPBExtensionField 0x...> FieldNumber:%d ContainingType:%@".
  std::string description() const;
  // Ascending by field number.
  static bool compareByFieldNumber(const TAGPBExtensionField& a, const TAGPBExtensionField& b) {
    return a.fieldNumber() < b.fieldNumber();
  }

  // The value as a message holds it, with its tag (or tags, one per element
  // of an unpacked repeated value; packed: one tag, the payload length, the
  // elements). The size is exactly what writeValue writes.
  void writeValue(const platform::Value& value, TAGPBCodedOutputStream& output) const;
  std::size_t computeSerializedSizeIncludingTag(const platform::Value& value) const;
  // The same for the message of a singular message extension, as a message
  // holds it (unboxed).
  std::size_t computeMessageSizeIncludingTag(const TAGPBGeneratedMessage& message) const;

  // Reads one occurrence (a packed run, or one value) whose tag was just
  // read into `message`: appended to a repeated extension, else replacing
  // the value (a message extension read twice keeps the second). Message-set
  // items raise NSInternalInconsistencyException "Not Implemented Yet".
  void mergeFromCodedInputStream(TAGPBCodedInputStream& input, const TAGPBExtensionRegistry* registry,
                                 TAGPBGeneratedMessage& message) const;

 private:
  friend class TAGPBGeneratedMessage;

  platform::Value readSingleValue(TAGPBCodedInputStream& input, const TAGPBExtensionRegistry* registry) const;
  std::shared_ptr<TAGPBGeneratedMessage> readSingleMessage(TAGPBCodedInputStream& input,
                                                           const TAGPBExtensionRegistry* registry) const;
  // The writer of the message's own write pass, which has sized every
  // sub-message just before.
  void writeValueWithCachedSizes(const platform::Value& value, TAGPBCodedOutputStream& output) const;
  void writeMessageWithCachedSizes(const TAGPBGeneratedMessage& message, TAGPBCodedOutputStream& output) const;
  template <bool kCachedSizes>
  void writeSingleMessage(const TAGPBGeneratedMessage& message, TAGPBCodedOutputStream& output) const;
  template <bool kCachedSizes>
  void write(const platform::Value& value, TAGPBCodedOutputStream& output) const;
  template <bool kCachedSizes>
  void writeSingleValue(const platform::Value& value, TAGPBCodedOutputStream& output) const;
  std::size_t computeSingleValueSize(const platform::Value& value) const;
  // A repeated scalar value as a typed array of the element type.
  std::shared_ptr<TAGPBMutableArray> unboxedArray(const platform::Array& values) const;

  const TAGPBExtensionDescription* description_;
  TAGPBExtensionDescriptor descriptor_;
  const TAGPBMessageClass* containingClass_;
  platform::Value defaultValue_;
};

}  // namespace fv
