/*
 * Describes one extension field and its value handling. Construction resolves the extended class,
 * the message class and the enum descriptor by name, rejects a field number outside the extended
 * class's ranges, and boxes the default once for scalar, string and bytes fields. Writing and
 * sizing mirror each other: singular values pass through
 * `writeSingleValue`/`computeSingleValueSize`, and packable repeated values are first unboxed into
 * one typed array, then written or sized as a single length-delimited record. Reading stores each
 * parsed value on the target message through `storeParsedExtension`. Extensions in the message-set
 * format can be written and sized, but raise when read.
 */
#include "protobuf/TAGPBExtensionField.h"

#include "platform/core/Error.h"
#include "platform/core/Format.h"
#include "protobuf/TAGPBCodedInputStream.h"
#include "protobuf/TAGPBCodedOutputStream.h"
#include "protobuf/TAGPBExceptions.h"
#include "protobuf/TAGPBGeneratedMessage.h"
#include "protobuf/TAGPBScalarOps.h"
#include "protobuf/TAGPBString.h"

namespace fv {

namespace {

using platform::exception_names::kInternalInconsistency;
using DT = TAGPBDataType;

// A value with no string text yields an empty string rather than raising.
platform::StringRef textOrEmpty(const platform::Value& value) {
  return TAGPBStringValueText(value).value_or(platform::StringRef());
}

}  // namespace

// `requiredClassNamed` and `requiredDescriptorForName` raise when the name is unknown, so a
// constructed descriptor always has the message class or enum its type needs.
TAGPBExtensionDescriptor::TAGPBExtensionDescriptor(const TAGPBExtensionDescription& description)
    : description_(&description) {
  if (isMessage()) msgClass_ = &TAGPBMessageClass::requiredClassNamed(description.messageOrGroupClassName);
  if (type() == DT::Enum) {
    enumDescriptor_ = &TAGPBEnumDescriptor::requiredDescriptorForName(description.enumDescriptorName);
  }
}

// The descriptor and the extended class are resolved in the initialiser list, before the body,
// because the range check reads the extended class's ranges and the default depends on the
// descriptor's type.
TAGPBExtensionField::TAGPBExtensionField(const TAGPBExtensionDescription& description)
    : description_(&description),
      descriptor_(description),
      containingClass_(&TAGPBMessageClass::requiredClassNamed(description.extendedClass)) {
  // Ranges are half-open and the number must be positive. With the range 60 to 70, 60 and 69 are
  // accepted but 70 is rejected. Any one matching range is enough.
  bool inRange = false;
  for (const auto& range : containingClass_->extensionRangeDescriptions()) {
    const auto number = static_cast<std::uint32_t>(description.fieldNumber);
    inRange = inRange || (description.fieldNumber > 0 && number >= range.start && number < range.end);
  }
  if (!inRange) {
    TAGPBRaise(kInternalInconsistency, platform::format("Extension %s: %d is outside the extension ranges of %s",
                                                        description.singletonName, description.fieldNumber,
                                                        description.extendedClass));
  }
  // Repeated and message extensions keep an empty default; `defaultValue()` raises for message
  // extensions.
  if (descriptor_.isRepeated() || descriptor_.isMessage()) return;
  switch (description.dataType) {
    case DT::String:
      // A null default string becomes an empty `std::string`.
      defaultValue_ = std::string(description.defaultValue.valueString ? description.defaultValue.valueString : "");
      break;
    case DT::Bytes:
      if (const std::uint8_t* p = description.defaultValue.valueData) {
        // The default bytes are stored with a length prefix, and only the bytes after the prefix
        // are copied.
        const auto bytes = TAGPBLengthPrefixedBytes(p);
        defaultValue_ = platform::Bytes(bytes.begin(), bytes.end());
      } else {
        defaultValue_ = platform::Bytes();
      }
      break;
    default: defaultValue_ = TAGPBBoxScalar(description.dataType, description.defaultValue); break;
  }
}

// A packable field always reports the length-delimited wire type; any other field takes the wire
// type of its data type.
TAGPBWireFormat TAGPBExtensionField::wireType() const {
  return descriptor_.isPackable() ? TAGPBWireFormat::LengthDelimited : TAGPBWireFormatForDataType(descriptor_.type());
}

platform::Value TAGPBExtensionField::defaultValue() const {
  if (descriptor_.isMessage()) TAGPBRaise(kInternalInconsistency, "-defaultValue called for a message extension");
  return defaultValue_;
}

std::string TAGPBExtensionField::description() const {
  return platform::format("<TAGPBExtensionField %p> FieldNumber:%d ContainingType:%@", static_cast<const void*>(this),
                          fieldNumber(), containingType().name());
}

// --- Writing --------------------------------------------------------------

std::shared_ptr<TAGPBMutableArray> TAGPBExtensionField::unboxedArray(const platform::Array& values) const {
  const DT type = descriptor_.type();
  // The array is created with room for every element before the values are unboxed into it one by
  // one.
  auto array = std::make_shared<TAGPBMutableArray>(TAGPBArrayValueTypeForDataType(type), values.size());
  for (const auto& value : values) TAGPBAppendScalar(*array, type, TAGPBUnboxScalar(type, value));
  return array;
}

// `kCachedSizes` changes only how a message or group is written; strings, bytes and scalars are
// written the same either way.
template <bool kCachedSizes>
void TAGPBExtensionField::writeSingleValue(const platform::Value& value, TAGPBCodedOutputStream& output) const {
  const std::int32_t n = fieldNumber();
  const DT type = descriptor_.type();
  switch (type) {
    case DT::String: output.writeString(n, textOrEmpty(value)); return;
    case DT::Bytes: output.writeData(n, value.asData()); return;
    case DT::Message:
    case DT::Group:
      writeSingleMessage<kCachedSizes>(static_cast<const TAGPBGeneratedMessage&>(*value.objectPointer()), output);
      return;
    default: TAGPBWriteScalar(output, type, n, TAGPBUnboxScalar(type, value)); return;
  }
}

template <bool kCachedSizes>
void TAGPBExtensionField::writeSingleMessage(const TAGPBGeneratedMessage& message,
                                             TAGPBCodedOutputStream& output) const {
  const std::int32_t n = fieldNumber();
  const bool group = descriptor_.type() == DT::Group;
  // The message-set format takes precedence over both the cached-size path and the plain
  // group/message paths.
  if (description_->options & TAGPBExtensionSetWireFormat) {
    output.writeMessageSetExtension(n, message);
  } else if constexpr (kCachedSizes) {
    message.writeMessageWithCachedSize(n, group, output);
  } else if (group) {
    output.writeGroup(n, message);
  } else {
    output.writeMessage(n, message);
  }
}

void TAGPBExtensionField::writeMessageWithCachedSizes(const TAGPBGeneratedMessage& message,
                                                      TAGPBCodedOutputStream& output) const {
  writeSingleMessage<true>(message, output);
}

// A singular value is written once. A packable array goes out as one length-delimited record under
// `packedTag`, and any other array writes each element with its own tag.
template <bool kCachedSizes>
void TAGPBExtensionField::write(const platform::Value& value, TAGPBCodedOutputStream& output) const {
  if (!isRepeated()) {
    writeSingleValue<kCachedSizes>(value, output);
    return;
  }
  const platform::Array& values = value.asArray();
  if (descriptor_.isPackable()) {
    const DT type = descriptor_.type();
    const std::int32_t packedTag = TAGPBWireFormatMakeTag(fieldNumber(), TAGPBWireFormat::LengthDelimited);
    TAGPBWriteScalars(output, type, fieldNumber(), *unboxedArray(values), packedTag);
    return;
  }
  for (const auto& element : values) writeSingleValue<kCachedSizes>(element, output);
}

void TAGPBExtensionField::writeValue(const platform::Value& value, TAGPBCodedOutputStream& output) const {
  write<false>(value, output);
}

void TAGPBExtensionField::writeValueWithCachedSizes(const platform::Value& value,
                                                    TAGPBCodedOutputStream& output) const {
  write<true>(value, output);
}

// Returns the size including the tag and must match exactly what `writeSingleValue` emits for the
// same value.
std::size_t TAGPBExtensionField::computeSingleValueSize(const platform::Value& value) const {
  const std::int32_t n = fieldNumber();
  const DT type = descriptor_.type();
  switch (type) {
    case DT::String: return TAGPBComputeStringSize(n, textOrEmpty(value));
    case DT::Bytes: return TAGPBComputeDataSize(n, value.asData());
    case DT::Message:
    case DT::Group:
      return computeMessageSizeIncludingTag(static_cast<const TAGPBGeneratedMessage&>(*value.objectPointer()));
    default: return TAGPBScalarSize(type, n, TAGPBUnboxScalar(type, value));
  }
}

std::size_t TAGPBExtensionField::computeMessageSizeIncludingTag(const TAGPBGeneratedMessage& message) const {
  const std::int32_t n = fieldNumber();
  if (description_->options & TAGPBExtensionSetWireFormat) return TAGPBComputeMessageSetExtensionSize(n, message);
  return descriptor_.type() == DT::Group ? TAGPBComputeGroupSize(n, message) : TAGPBComputeMessageSize(n, message);
}

// Builds the same unboxed array and `packedTag` as `write`, so that the computed size equals the
// written length.
std::size_t TAGPBExtensionField::computeSerializedSizeIncludingTag(const platform::Value& value) const {
  if (!isRepeated()) return computeSingleValueSize(value);
  const platform::Array& values = value.asArray();
  if (descriptor_.isPackable()) {
    const DT type = descriptor_.type();
    const std::int32_t packedTag = TAGPBWireFormatMakeTag(fieldNumber(), TAGPBWireFormat::LengthDelimited);
    return TAGPBScalarsSize(type, fieldNumber(), *unboxedArray(values), packedTag);
  }
  std::size_t size = 0;
  for (const auto& element : values) size += computeSingleValueSize(element);
  return size;
}

// --- Reading --------------------------------------------------------------

platform::Value TAGPBExtensionField::readSingleValue(TAGPBCodedInputStream& input,
                                                     const TAGPBExtensionRegistry* registry) const {
  // Strings and bytes come back as their own values, and messages come back as shared objects.
  const DT type = descriptor_.type();
  switch (type) {
    case DT::String: return input.readStringText();
    case DT::Bytes: return input.readData();
    case DT::Message:
    case DT::Group: return platform::Value(std::shared_ptr<platform::Object>(readSingleMessage(input, registry)));
    default: {
      platform::Value boxed;
      // The scalar reader hands the decoded value, in its own C++ type, to the callback, which
      // boxes it.
      TAGPBReadScalar(type, input, [&](auto value) { boxed = platform::Value(value); });
      return boxed;
    }
  }
}

std::shared_ptr<TAGPBGeneratedMessage> TAGPBExtensionField::readSingleMessage(
    TAGPBCodedInputStream& input, const TAGPBExtensionRegistry* registry) const {
  // A fresh message of the resolved class is created, then filled from the stream.
  std::shared_ptr<TAGPBGeneratedMessage> message = descriptor_.msgClass()->message();
  if (descriptor_.type() == DT::Group) {
    // A group is read with its field number so that the matching end-group tag closes it.
    input.readGroup(fieldNumber(), *message, registry);
  } else {
    input.readMessage(*message, registry);
  }
  return message;
}

void TAGPBExtensionField::mergeFromCodedInputStream(TAGPBCodedInputStream& input, const TAGPBExtensionRegistry* registry,
                                                    TAGPBGeneratedMessage& message) const {
  // The message-set format is not read here and raises.
  if (description_->options & TAGPBExtensionSetWireFormat) TAGPBRaise(kInternalInconsistency, "Not Implemented Yet");
  if (descriptor_.isPackable()) {
    // The length prefix becomes a limit on the stream. Values are read until the limit is reached,
    // each stored separately, and then the old limit is restored.
    const std::uint64_t oldLimit = input.pushLimit(input.readRawVarint32());
    while (input.bytesUntilLimit() > 0) message.storeParsedExtension(*this, readSingleValue(input, registry));
    input.popLimit(oldLimit);
  } else if (descriptor_.isMessage() && !isRepeated()) {
    // Held by the message as it is, not boxed in a Value.
    message.storeParsedExtension(*this, readSingleMessage(input, registry));
  } else {
    // Scalars, strings, bytes and each element of an unpacked repeated field are stored one parsed
    // value at a time.
    message.storeParsedExtension(*this, readSingleValue(input, registry));
  }
}

}  // namespace fv
