/*
 * Renders messages and unknown-field sets as indented text and quotes strings and bytes with
 * C-style escapes. TAGPBTextFormatForMessage walks the descriptor's fields in order, interleaving
 * extension ranges by number, and hands each value to appendValue, which recurses into
 * sub-messages and groups with two more blanks of indent. Unknown fields follow the declared
 * fields and extensions under a heading line, each wire kind printed in its own form. Elements of
 * the wrong kind raise the same exception writing them would.
 */
#include "protobuf/TAGPBTextFormat.h"

#include "platform/core/Format.h"
#include "protobuf/TAGPBExceptions.h"
#include "protobuf/TAGPBExtensionField.h"
#include "protobuf/TAGPBGeneratedMessage.h"
#include "protobuf/TAGPBScalarOps.h"
#include "protobuf/TAGPBString.h"
#include "protobuf/TAGPBUnknownFieldSet.h"

namespace fv {

namespace {

using DT = TAGPBDataType;

// The six characters with a short escape; -1 for any other.
const char* shortEscape(unsigned char c) {
  // Callers test the result for null to fall back to their own rendering of the character.
  switch (c) {
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '"': return "\\\"";
    case '\'': return "\\'";
    case '\\': return "\\\\";
    default: return nullptr;
  }
}

// Reads element `index` into the union member matching the array's value type; an Object array
// leaves the union zeroed, since its elements are read as objects instead.
TAGPBValueUnion elementAt(const TAGPBArray& array, std::size_t index) {
  TAGPBValueUnion value{};
  switch (array.valueType()) {
    case TAGPBArrayValueType::Bool: value.valueBool = array.boolAtIndex(index); break;
    case TAGPBArrayValueType::Int32: value.valueInt32 = array.int32AtIndex(index); break;
    case TAGPBArrayValueType::UInt32: value.valueUInt32 = array.uint32AtIndex(index); break;
    case TAGPBArrayValueType::Int64: value.valueInt64 = array.int64AtIndex(index); break;
    case TAGPBArrayValueType::UInt64: value.valueUInt64 = array.uint64AtIndex(index); break;
    case TAGPBArrayValueType::Float: value.valueFloat = array.floatAtIndex(index); break;
    case TAGPBArrayValueType::Double: value.valueDouble = array.doubleAtIndex(index); break;
    case TAGPBArrayValueType::Object: break;
  }
  return value;
}

// Fixed types share the format of their unsigned or signed counterpart; float keeps 6 significant
// digits and double 15, so 1234567.0f prints as 1.23457e+06 and 1.0/3 as 0.333333333333333.
std::string scalarText(DT type, TAGPBValueUnion v) {
  switch (type) {
    case DT::Bool: return v.valueBool ? "true" : "false";
    case DT::Fixed32:
    case DT::UInt32: return platform::format("%u", v.valueUInt32);
    case DT::Float: return platform::format("%.*g", 6, v.valueFloat);
    case DT::Fixed64:
    case DT::UInt64: return platform::format("%llu", v.valueUInt64);
    case DT::SFixed64:
    case DT::Int64:
    case DT::SInt64: return platform::format("%lld", v.valueInt64);
    case DT::Double: return platform::format("%.*lg", 15, v.valueDouble);
    default: return platform::format("%d", v.valueInt32);  // the 32-bit signed types and enums
  }
}

// The note after an enum value: the value's name when its number is found, nothing when it is not
// (value 7 gives ""), and a marker text when descriptors or names were not generated.
std::string enumNote(const TAGPBFieldDescriptor& field, std::int32_t value) {
  const TAGPBEnumDescriptor* descriptor = field.enumDescriptor();
  if (!descriptor) return " EnumDescriptors not generated";
  const TAGPBEnumValueDescriptor* found = descriptor->enumValueWithNumber(value);
  if (!found) return "";
  if (found->name().empty()) return " EnumValueDescriptor names not generated";
  return " value: " + found->name();
}

}  // namespace

// Each byte takes the first of three forms that applies: a short escape, printable ASCII 0x20 to
// 0x7E as itself, else a backslash and three octal digits, so 0xFF becomes \377 and 0x00 becomes
// \000.
std::string TAGPBEscapeBytes(std::span<const std::uint8_t> bytes) {
  std::string out = "\"";
  for (std::uint8_t b : bytes) {
    if (const char* escape = shortEscape(b)) {
      out += escape;
    } else if (b >= 0x20 && b < 0x7F) {
      out += static_cast<char>(b);
    } else {
      out += platform::format("\\%03o", static_cast<unsigned>(b));
    }
  }
  return out + "\"";
}

std::string TAGPBEscapeString(std::string_view text) {
  std::string out = "\"";
  // Unlike bytes, control and non-ASCII characters pass through untouched, so UTF-8 stays readable
  // and a NUL stays a NUL.
  for (char c : text) {
    if (const char* escape = shortEscape(static_cast<unsigned char>(c))) {
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Per field, varints print as unsigned decimals, fixed32 and fixed64 values as upper-case hex,
// length-delimited values as escaped bytes and groups as nested braces, in that order of kinds.
std::string TAGPBTextFormatForUnknownFieldSet(const TAGPBUnknownFieldSet* unknownFields, std::string_view indent) {
  std::string out;
  if (!unknownFields) return out;
  const std::string in(indent);
  for (const auto& field : unknownFields->sortedFields()) {
    const std::int32_t n = field->number();
    if (const auto& list = field->varintList()) {
      for (std::size_t i = 0; i < list->count(); ++i) out += platform::format("%@%d: %llu\n", in, n, list->uint64AtIndex(i));
    }
    if (const auto& list = field->fixed32List()) {
      for (std::size_t i = 0; i < list->count(); ++i) out += platform::format("%@%d: 0x%X\n", in, n, list->uint32AtIndex(i));
    }
    if (const auto& list = field->fixed64List()) {
      for (std::size_t i = 0; i < list->count(); ++i) out += platform::format("%@%d: 0x%llX\n", in, n, list->uint64AtIndex(i));
    }
    if (const auto& list = field->lengthDelimitedList()) {
      for (std::size_t i = 0; i < list->count(); ++i) {
        out += platform::format("%@%d: ", in, n) + TAGPBEscapeBytes(list->objectAtIndex(i).asData()) + "\n";
      }
    }
    if (const auto& list = field->groupList()) {
      for (std::size_t i = 0; i < list->count(); ++i) {
        out += platform::format("%@%d: {\n", in, n);
        // The recursion adds two blanks to the indent for the group's own fields, while the
        // closing brace keeps the outer indent.
        out += TAGPBTextFormatForUnknownFieldSet(list->objectAtIndex(i).asObject<TAGPBUnknownFieldSet>().get(), in + "  ");
        out += in + "}\n";
      }
    }
  }
  return out;
}

namespace {

// The element of a repeated field may be of any kind: the same exception as
// when writing it, never a crash.
const TAGPBGeneratedMessage& messageOf(const platform::Value& object) {
  // dynamic_cast yields null for an object that is not a message, which falls through to
  // TAGPBRaiseExpected instead of being dereferenced.
  if (const auto* message = dynamic_cast<const TAGPBGeneratedMessage*>(object.asObject().get())) return *message;
  TAGPBRaiseExpected("message", object);
}

platform::StringRef textOf(const platform::Value& object) {
  if (const auto text = TAGPBStringValueText(object)) return *text;
  TAGPBRaiseExpected("string", object);
}

// One value after its label: scalars from `scalar`, everything else from
// `object`. A sub-message takes the line's comment onto its opening line.
void appendValue(std::string& out, DT type, const platform::Value& object, TAGPBValueUnion scalar,
                 const std::string& in, std::string& lineComment) {
  // For messages and groups the line comment moves onto the opening brace line and is cleared, so
  // the caller's trailing append adds nothing after the closing brace.
  switch (type) {
    case DT::Message:
    case DT::Group:
      out += "{" + lineComment + "\n" + TAGPBTextFormatForMessage(messageOf(object), in + "  ") +
             in + "}";
      lineComment.clear();
      break;
    case DT::String: out += TAGPBEscapeString(textOf(object)); break;
    case DT::Bytes: out += TAGPBEscapeBytes(object.asData()); break;
    default: out += scalarText(type, scalar); break;
  }
}

// The extensions in use with numbers in [start, end), labelled by number
// with the extension's singleton name as comment.
void appendExtensions(std::string& out, const TAGPBGeneratedMessage& message, const TAGPBExtensionRange& range,
                      const std::string& in) {
  // The extensions come sorted by number, so those below the range are skipped and the first at or
  // past its end stops the loop.
  for (const TAGPBExtensionField* extension : message.sortedExtensionsInUse()) {
    const auto number = static_cast<std::uint32_t>(extension->fieldNumber());
    if (number < range.start()) continue;
    if (number >= range.end()) break;
    const TAGPBExtensionDescriptor& descriptor = extension->descriptor();
    const platform::Value value = message.getExtension(*extension);
    platform::Array single;
    const platform::Array* values = &value.asArray();
    // A singular extension is wrapped in a one-element array so both kinds share the loop below.
    if (!extension->isRepeated()) {
      single.push_back(value);
      values = &single;
    }
    std::string comment;
    // A single value carries the extension's name as a trailing comment; several values get it
    // once, on a line of its own above them.
    if (values->size() == 1) {
      comment = platform::format("  # [%s]", descriptor.singletonNameC());
    } else {
      out += platform::format("%@# [%s]\n", in, descriptor.singletonNameC());
    }
    for (const auto& element : *values) {
      std::string lineComment = comment;
      // Message extensions get no colon after the number, the same rule the field labels follow.
      out += platform::format("%@%u%s ", in, number, descriptor.isMessage() ? "" : ":");
      // Only numeric elements are unboxed; others pass a zeroed union and are printed from the
      // element itself.
      const TAGPBValueUnion scalar = element.isNumber() ? TAGPBUnboxScalar(descriptor.type(), element) : TAGPBValueUnion{};
      appendValue(out, descriptor.type(), element, scalar, in, lineComment);
      out += lineComment + "\n";
    }
    // An empty repeated extension still leaves an empty line after its heading comment.
    if (values->empty()) out += "\n";
  }
}

}  // namespace

std::string TAGPBTextFormatForMessage(const TAGPBGeneratedMessage& message, std::string_view indent) {
  const std::string in(indent);
  std::string out;
  const auto& ranges = message.descriptor().extensionRanges();
  std::size_t range = 0;
  for (const auto& field : message.descriptor().fields()) {
    // Every extension range starting at or below this field's number is flushed first, so
    // extensions appear in number order among the fields; ranges after the last field are flushed
    // after the loop.
    while (range < ranges.size() && field.number() >= ranges[range].start()) {
      appendExtensions(out, message, ranges[range++], in);
    }
    const std::size_t count = message.fieldValueCount(field);
    if (count == 0) continue;

    std::string label;
    std::string comment;
    // A text-format name becomes the label; without one the number is the label and the field's
    // name becomes a comment, trailing for a single value (as in "83: true  # hiddenFlag") or on
    // its own line above several.
    if (const auto& name = field.textFormatName(); name && !name->empty()) {
      label = *name;
    } else {
      label = platform::format("%u", field.number());
      if (count == 1) {
        comment = platform::format("  # %s", field.name());
      } else {
        out += platform::format("%@# %s\n", in, field.name());
      }
    }

    auto appendElements = [&](const TAGPBArray* array) {
    for (std::size_t i = 0; i < count; ++i) {
      std::string lineComment = comment;
      std::string note;
      out += in + label + (field.isMessage() ? " " : ": ");
      // Object-valued fields are read as objects unless the repeated array stores plain scalars; a
      // singular message comes from messageIfPresent and other singular objects from boxedObject.
      if (field.holdsObject() && (!array || array->valueType() == TAGPBArrayValueType::Object)) {
        platform::Value boxed;
        const platform::Value* object = &boxed;
        if (array) {
          boxed = array->objectAtIndex(i);
        } else if (field.isMessage()) {
          boxed = platform::Value(std::shared_ptr<platform::Object>(message.messageIfPresent(field)));
        } else {
          boxed = message.boxedObject(field);
        }
        appendValue(out, field.type(), *object, {}, in, lineComment);
      } else {
        const TAGPBValueUnion value = array ? elementAt(*array, i) : message.scalarValue(field);
        appendValue(out, field.type(), {}, value, in, lineComment);
        if (field.type() == DT::Enum) note = enumNote(field, value.valueInt32);
      }
      // An enum note with no label comment before it still needs the "  #" prefix, giving for
      // example "  # value: ...".
      if (!note.empty() && lineComment.empty()) lineComment = "  #";
      out += lineComment + note + "\n";
    }
    };
    if (field.isRepeated()) {
      // A repeated field's elements come from its slot array; a singular field passes null, which
      // appendElements reads as the message's own value.
      const TAGPBMutableArray array = message.slotArray(field);
      appendElements(&array);
    } else {
      appendElements(nullptr);
    }
  }
  while (range < ranges.size()) appendExtensions(out, message, ranges[range++], in);
  // Unknown fields print at the same indent as the fields, and the heading appears only when there
  // are any.
  std::string unknown = TAGPBTextFormatForUnknownFieldSet(message.unknownFields(), in);
  if (!unknown.empty()) out += in + "# --- Unknown fields ---\n" + unknown;
  return out;
}

}  // namespace fv
