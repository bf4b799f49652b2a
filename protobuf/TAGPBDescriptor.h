#pragma once
// Descriptors tell the message runtime everything about a message class:
// its fields (type, number, label, has-bit, default, message class or enum),
// the enums it declares and the field-number ranges it reserves for
// extensions. A message class supplies constant tables (one
// TAGPBMessageFieldDescription per field, in field-number order); its
// TAGPBMessageClass builds the TAGPBDescriptor from them on first use and
// keeps it for the life of the process. For a class defined with
// TAGPB_DEFINE_MESSAGE_CLASS, the tables the runtime walks are computed
// from those records when the program is built (TAGPBConstantClassTables);
// the first use then only resolves names and makes defaults and options.
// The runtime parses, writes, merges, compares and prints every message by
// walking these descriptors.
//
// Easy to get wrong: message classes and enums are found by name through a
// process-wide registry that is filled while static objects are constructed
// (TAGPB_DEFINE_MESSAGE_CLASS, TAGPBGeneratedEnumDescriptor). The library is
// static, so a class that is only named in another class's table (and never
// referenced from code) is linked only if its definition sits in a file that
// is: keep the classes of one schema, and their enums, in one .cpp. A name
// that cannot be found raises NSInternalInconsistencyException when the
// descriptor that needs it is built. Built descriptors are immutable and
// shared freely between threads; building is serialised.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "platform/core/Mutex.h"
#include "platform/core/Value.h"
#include "protobuf/TAGPBArray.h"
#include "protobuf/TAGPBWireFormat.h"

namespace fv {

class TAGPBExtensionRegistry;
class TAGPBFieldOptions;
class TAGPBGeneratedMessage;
class TAGPBMessageClass;

// The object slots of a message's storage block (see TAGPBGeneratedMessage):
// a pointer to the text of a singular string field, the bytes of a singular
// bytes field, a shared pointer to a sub-message, and a pointer to a
// repeated field's elements (TAGPBArrayStorage).
inline constexpr std::size_t kTAGPBStringSlotSize = sizeof(std::string*);
inline constexpr std::size_t kTAGPBBytesSlotSize = sizeof(platform::Bytes);
inline constexpr std::size_t kTAGPBPointerSlotSize = sizeof(std::shared_ptr<platform::Object>);
inline constexpr std::size_t kTAGPBArraySlotSize = sizeof(TAGPBArrayStorage);

// The data type of a field; the wire type follows from it.
enum class TAGPBDataType : std::int32_t {
  Bool = 0,
  Fixed32 = 1,
  SFixed32 = 2,
  Float = 3,
  Fixed64 = 4,
  SFixed64 = 5,
  Double = 6,
  Int32 = 7,
  Int64 = 8,
  SInt32 = 9,
  SInt64 = 10,
  UInt32 = 11,
  UInt64 = 12,
  Bytes = 13,
  String = 14,
  Message = 15,
  Group = 16,
  Enum = 17,
};

constexpr TAGPBWireFormat TAGPBWireFormatForDataType(TAGPBDataType type) {
  switch (type) {
    case TAGPBDataType::Fixed32:
    case TAGPBDataType::SFixed32:
    case TAGPBDataType::Float: return TAGPBWireFormat::Fixed32;
    case TAGPBDataType::Fixed64:
    case TAGPBDataType::SFixed64:
    case TAGPBDataType::Double: return TAGPBWireFormat::Fixed64;
    case TAGPBDataType::Bytes:
    case TAGPBDataType::String:
    case TAGPBDataType::Message: return TAGPBWireFormat::LengthDelimited;
    case TAGPBDataType::Group: return TAGPBWireFormat::StartGroup;
    default: return TAGPBWireFormat::Varint;
  }
}
// Bytes a singular scalar of `type` takes in the storage block (1, 4 or 8).
constexpr std::size_t TAGPBScalarStorageSize(TAGPBDataType type) {
  switch (type) {
    case TAGPBDataType::Bool: return 1;
    case TAGPBDataType::Fixed64:
    case TAGPBDataType::SFixed64:
    case TAGPBDataType::Double:
    case TAGPBDataType::Int64:
    case TAGPBDataType::SInt64:
    case TAGPBDataType::UInt64: return 8;
    default: return 4;
  }
}
// The element type of a repeated field of `type`.
constexpr TAGPBArrayValueType TAGPBArrayValueTypeForDataType(TAGPBDataType type) {
  switch (type) {
    case TAGPBDataType::Bool: return TAGPBArrayValueType::Bool;
    case TAGPBDataType::Int32:
    case TAGPBDataType::SInt32:
    case TAGPBDataType::SFixed32:
    case TAGPBDataType::Enum: return TAGPBArrayValueType::Int32;
    case TAGPBDataType::UInt32:
    case TAGPBDataType::Fixed32: return TAGPBArrayValueType::UInt32;
    case TAGPBDataType::Int64:
    case TAGPBDataType::SInt64:
    case TAGPBDataType::SFixed64: return TAGPBArrayValueType::Int64;
    case TAGPBDataType::UInt64:
    case TAGPBDataType::Fixed64: return TAGPBArrayValueType::UInt64;
    case TAGPBDataType::Float: return TAGPBArrayValueType::Float;
    case TAGPBDataType::Double: return TAGPBArrayValueType::Double;
    default: return TAGPBArrayValueType::Object;
  }
}

// Flags of a field record. Exactly one of Required, Repeated and Optional is set.
enum TAGPBFieldFlags : std::uint32_t {
  TAGPBFieldRequired = 0x2,
  TAGPBFieldRepeated = 0x4,
  TAGPBFieldPacked = 0x8,
  TAGPBFieldOptional = 0x10,
  TAGPBFieldHasDefaultValue = 0x100000,
  TAGPBFieldTextFormatNameNone = 0x200000,
  // The enum is named in `className` and described by its enum descriptor;
  // without this flag the record's `enumVerifier` judges the values.
  TAGPBFieldHasEnumDescriptor = 0x400000,
};

// One value of any data type. Bytes defaults point at a 4-byte big-endian
// length followed by the bytes; string defaults at zero-terminated UTF-8.
union TAGPBValueUnion {
  bool valueBool;
  std::uint32_t valueUInt32;
  std::int32_t valueInt32;
  float valueFloat;
  std::uint64_t valueUInt64;
  std::int64_t valueInt64;
  double valueDouble;
  const char* valueString;
  const std::uint8_t* valueData;
};

// The bytes of a 4-byte big-endian length followed by the bytes (bytes
// defaults, serialised field options).
std::span<const std::uint8_t> TAGPBLengthPrefixedBytes(const std::uint8_t* block);

using TAGPBEnumVerifier = bool (*)(std::int32_t value);

// The static record of one field, written by hand (or by a generator) in a
// constant array in field-number order. The default is used as the value of
// an absent scalar field even without TAGPBFieldHasDefaultValue (an enum
// field can carry its first value there).
struct TAGPBMessageFieldDescription {
  const char* name;  // the accessor name; repeated fields end in "Array"
  std::uint32_t number;
  std::uint32_t hasIndex;  // the field's has-bit, in declaration order
  std::uint32_t flags;
  TAGPBDataType dataType;
  // Serialised field options (a 4-byte big-endian length, then the bytes) or null.
  const std::uint8_t* fieldOptions = nullptr;
  TAGPBValueUnion defaultValue = {};
  // Message and group fields: the class name. Enum fields with
  // TAGPBFieldHasEnumDescriptor: the enum name.
  const char* className = nullptr;
  TAGPBEnumVerifier enumVerifier = nullptr;
};

struct TAGPBMessageEnumDescription {
  const char* name;
};

// Field numbers in [start, end) reserved for extensions.
struct TAGPBMessageExtensionRangeDescription {
  std::uint32_t start;
  std::uint32_t end;
};

// A value of an enum: its name without the enum's prefix, and its number.
struct TAGPBMessageEnumValueDescription {
  const char* name;
  std::int32_t number;
};

// What a message class hands to its TAGPBMessageClass.
struct TAGPBMessageDescription {
  std::span<const TAGPBMessageFieldDescription> fields;
  std::span<const TAGPBMessageEnumDescription> enums = {};
  std::span<const TAGPBMessageExtensionRangeDescription> ranges = {};
  // Unknown fields are written in message-set form.
  bool wireFormat = false;
  // The extensionRegistry() of the class's root, with which field options
  // are parsed; null for none.
  const TAGPBExtensionRegistry* (*rootExtensionRegistry)() = nullptr;
};

class TAGPBExtensionRange {
 public:
  constexpr TAGPBExtensionRange() = default;
  constexpr explicit TAGPBExtensionRange(const TAGPBMessageExtensionRangeDescription& description)
      : start_(description.start), end_(description.end) {}
  std::uint32_t start() const { return start_; }
  std::uint32_t end() const { return end_; }  // exclusive

 private:
  std::uint32_t start_ = 0;
  std::uint32_t end_ = 0;
};

class TAGPBEnumValueDescriptor {
 public:
  // The name is the enum's name followed directly by the value's name.
  TAGPBEnumValueDescriptor(const TAGPBMessageEnumValueDescription& description, std::string_view prefix);
  const std::string& name() const { return name_; }
  std::int32_t number() const { return number_; }

 private:
  std::string name_;
  std::int32_t number_;
};

class TAGPBEnumDescriptor {
 public:
  // Without a verifier, exactly the listed numbers are valid. `values` is
  // kept, not copied: it must outlive the descriptor.
  TAGPBEnumDescriptor(std::string name, std::span<const TAGPBMessageEnumValueDescription> values,
                      TAGPBEnumVerifier verifier = nullptr);
  TAGPBEnumDescriptor(const TAGPBEnumDescriptor&) = delete;
  TAGPBEnumDescriptor& operator=(const TAGPBEnumDescriptor&) = delete;

  // The enum `name`, through its companion registered under that name;
  // null when there is none.
  static const TAGPBEnumDescriptor* descriptorForName(std::string_view name);
  // The same for a name a generated description requires (null taken as
  // empty); raises NSInternalInconsistencyException "Unable to find enum
  // descriptor <name>" when there is none.
  static const TAGPBEnumDescriptor& requiredDescriptorForName(const char* name);

  const std::string& name() const { return name_; }
  // Made on first use: parsing checks numbers against the table alone, and
  // the full names (most too long to sit inside a string) are wanted only
  // by reflection and the text form.
  const std::vector<TAGPBEnumValueDescriptor>& values() const;
  bool isValidValue(std::int32_t value) const {
    if (!verifier_ && value >= 0 && value < 64) return (smallValues_ >> value) & 1;
    return isValidLargeValue(value);
  }
  // The first value with that number or full name; null when absent.
  const TAGPBEnumValueDescriptor* enumValueWithNumber(std::int32_t number) const;
  const TAGPBEnumValueDescriptor* enumValueWithName(std::string_view name) const;

 private:
  bool isValidLargeValue(std::int32_t value) const;

  std::string name_;
  // The table lives as long as the process (a constant array).
  std::span<const TAGPBMessageEnumValueDescription> table_;
  TAGPBEnumVerifier verifier_;
  // Bit n set when n (below 64) is a listed value: every parsed enum value
  // is checked, and most enums list small numbers.
  std::uint64_t smallValues_ = 0;
  mutable std::once_flag valuesMade_;
  mutable std::vector<TAGPBEnumValueDescriptor> values_;
};

// The companion of one enum: a constant object named after the enum +
// "EnumDescriptor", registered under the enum's name when constructed,
// which builds the enum's descriptor from its value table on first use:
//   const TAGPBGeneratedEnumDescriptor TAGPResourceStateEnumDescriptor("TAGPResourceState", kStateValues);
class TAGPBGeneratedEnumDescriptor {
 public:
  TAGPBGeneratedEnumDescriptor(const char* enumName, std::span<const TAGPBMessageEnumValueDescription> values,
                               TAGPBEnumVerifier verifier = nullptr);
  TAGPBGeneratedEnumDescriptor(const TAGPBGeneratedEnumDescriptor&) = delete;
  TAGPBGeneratedEnumDescriptor& operator=(const TAGPBGeneratedEnumDescriptor&) = delete;
  ~TAGPBGeneratedEnumDescriptor();

  const TAGPBEnumDescriptor& enumDescriptor() const;
  // The shared descriptor of no enum (no name, no values).
  static const TAGPBEnumDescriptor& emptyEnumDescriptor();

 private:
  const char* enumName_;
  std::span<const TAGPBMessageEnumValueDescription> values_;
  TAGPBEnumVerifier verifier_;
  mutable std::once_flag built_;
  // Built in place on first use (the companion is a static object, so the
  // descriptor takes no heap of its own).
  mutable bool isBuilt_ = false;
  union {
    mutable TAGPBEnumDescriptor descriptor_;
  };
};

class TAGPBFieldDescriptor {
 public:
  // Resolves the record's class or enum by name (raising
  // NSInternalInconsistencyException "Class %s not defined" or "Unable to
  // find enum descriptor %s" when missing) and parses its field options with
  // the registry `rootExtensionRegistry` answers. `offset` is the value's
  // place in the message's storage block.
  TAGPBFieldDescriptor(const TAGPBMessageFieldDescription& description, std::uint32_t offset,
                       const TAGPBExtensionRegistry* (*rootExtensionRegistry)());
  // What the record alone tells, computed when the program is built (a
  // class's constant tables): the field is of use only once resolve() found
  // its class or enum and made its defaults and options.
  constexpr TAGPBFieldDescriptor(const TAGPBMessageFieldDescription& description, std::uint32_t offset)
      : description_(&description),
        number_(description.number),
        hasIndex_(description.hasIndex),
        flags_(description.flags),
        type_(description.dataType),
        offset_(offset),
        tag_(TAGPBWireFormatMakeTag(static_cast<std::int32_t>(description.number),
                                    (description.flags & TAGPBFieldPacked) ? TAGPBWireFormat::LengthDelimited
                                                                           : TAGPBWireFormatForDataType(description.dataType))) {}
  TAGPBFieldDescriptor(const TAGPBFieldDescriptor&) = delete;
  TAGPBFieldDescriptor& operator=(const TAGPBFieldDescriptor&) = delete;
  constexpr ~TAGPBFieldDescriptor() {
    if (!std::is_constant_evaluated()) deleteExtras();
  }

  const char* name() const { return description_->name; }
  std::uint32_t number() const { return number_; }
  std::uint32_t hasIndex() const { return hasIndex_; }
  std::uint32_t offset() const { return offset_; }
  TAGPBDataType type() const { return type_; }
  // number << 3 | wire type, the wire type being 2 for a packed field. The
  // parser matches incoming tags against exactly this value.
  std::int32_t tag() const { return tag_; }
  bool isRequired() const { return (flags_ & TAGPBFieldRequired) != 0; }
  bool isOptional() const { return (flags_ & TAGPBFieldOptional) != 0; }
  bool isRepeated() const { return (flags_ & TAGPBFieldRepeated) != 0; }
  bool isPackable() const { return (flags_ & TAGPBFieldPacked) != 0; }
  bool isMessage() const { return type() == TAGPBDataType::Message || type() == TAGPBDataType::Group; }
  // Strings, bytes, messages, groups and every repeated field hold an object.
  bool holdsObject() const;
  bool hasDefaultValue() const { return (flags_ & TAGPBFieldHasDefaultValue) != 0; }

  // The default as a value union; a message or group field raises
  // NSInternalInconsistencyException "-defaultValue called for a message field".
  TAGPBValueUnion defaultValue() const;
  // What an absent string or bytes field reads ("" and empty without a default).
  const std::string& defaultString() const { return (extras_ ? *extras_ : noExtras()).text; }
  const platform::Bytes& defaultData() const { return (extras_ ? *extras_ : noExtras()).data; }

  // Null unless an enum field has TAGPBFieldHasEnumDescriptor.
  const TAGPBEnumDescriptor* enumDescriptor() const {
    return type_ == TAGPBDataType::Enum ? static_cast<const TAGPBEnumDescriptor*>(resolved_) : nullptr;
  }
  // Raises NSInternalInconsistencyException unless the field is an enum.
  bool isValidEnumValue(std::int32_t value) const;
  // The field's name in the text form; nullopt for TAGPBFieldTextFormatNameNone.
  const std::optional<std::string>& textFormatName() const { return names().textFormat; }
  // The class of a message or group field, else null.
  const TAGPBMessageClass* msgClass() const {
    return isMessage() ? static_cast<const TAGPBMessageClass*>(resolved_) : nullptr;
  }
  // The record's field options, parsed; null when it carries none.
  const std::shared_ptr<TAGPBFieldOptions>& fieldOptions() const { return (extras_ ? *extras_ : noExtras()).options; }

  // Accessor names: the getter is the field's name; "set" + Name; and for
  // singular fields "has" + Name and "setHas" + Name (empty for repeated ones).
  const std::string& getterName() const { return names().getter; }
  const std::string& setterName() const { return names().setter; }
  const std::string& hasName() const { return names().has; }
  const std::string& setHasName() const { return names().setHas; }

  const TAGPBMessageFieldDescription& fieldDescription() const { return *description_; }

 private:
  friend class TAGPBDescriptor;
  // Finds the record's class or enum by name and makes its string or bytes
  // default and its field options (see the first constructor). Called
  // again after a failure, it makes the same.
  void resolve(const TAGPBExtensionRegistry* (*rootExtensionRegistry)());

  const TAGPBMessageFieldDescription* description_;
  // Copies of the record's hot members, read by every walk over the fields.
  std::uint32_t number_;
  std::uint32_t hasIndex_;
  std::uint32_t flags_;
  TAGPBDataType type_;
  std::uint32_t offset_;
  std::int32_t tag_;
  // A string or bytes field's default and the parsed field options, held
  // only by a field that has one of them (few do).
  struct Extras {
    std::string text;
    platform::Bytes data;
    std::shared_ptr<TAGPBFieldOptions> options;
  };
  // The empty extras of a field without any, made on first use (so that a
  // descriptor built while other files' statics start finds it made).
  static const Extras& noExtras();
  Extras& mutableExtras();
  void deleteExtras();
  Extras* extras_ = nullptr;  // owned
  // A message or group field's class (TAGPBMessageClass), an enum field's
  // descriptor (TAGPBEnumDescriptor) or null: a field is never both.
  const void* resolved_ = nullptr;
  // The names reflection and the text form ask for, made on first request:
  // parsing and writing never do, and building them for every field of
  // every class a process touches took most of a descriptor's memory.
  struct Names {
    std::string getter;
    std::string setter;
    std::string has;
    std::string setHas;
    std::optional<std::string> textFormat;
  };
  const Names& names() const;
  // Any thread may make them; the first one stored is kept. Moved only while
  // the descriptor is being built, before anyone can ask.
  class LazyNames {
   public:
    constexpr LazyNames() = default;
    LazyNames(LazyNames&& other) noexcept : names_(other.names_.exchange(nullptr)) {}
    LazyNames& operator=(LazyNames&&) = delete;
    // Constant tables make none: only a descriptor at run time has any to free.
    constexpr ~LazyNames() {
      if (!std::is_constant_evaluated()) deleteNames();
    }
    void deleteNames();
    std::atomic<Names*>& slot() const { return names_; }

   private:
    mutable std::atomic<Names*> names_{nullptr};
  };
  LazyNames names_;
};

// How a field is written, in one of these small shapes (internal to the
// runtime). Repeated fields add kTAGPBEncodingRepeated, packed ones also
// kTAGPBEncodingPacked.
enum TAGPBEncodingKind : std::uint8_t {
  kTAGPBEncodingBool,      // one byte
  kTAGPBEncodingInt32,     // varint; a negative value sign-extended to ten bytes
  kTAGPBEncodingUInt32,    // varint of the 32 bits taken as unsigned (uint32, enum)
  kTAGPBEncodingSInt32,    // zigzag varint
  kTAGPBEncodingInt64,     // varint of the 64 bits (int64, uint64)
  kTAGPBEncodingSInt64,    // zigzag varint
  kTAGPBEncodingFixed32,   // four bytes (fixed32, sfixed32, float)
  kTAGPBEncodingFixed64,   // eight bytes (fixed64, sfixed64, double)
  kTAGPBEncodingString,
  kTAGPBEncodingBytes,
  kTAGPBEncodingMessage,
  kTAGPBEncodingGroup,
  kTAGPBEncodingRepeated = 0x10,
  kTAGPBEncodingPacked = 0x20,
};

// What the size and write passes need of one field, packed into 16 bytes so
// that a class's fields share a cache line or two (the field descriptors
// are large and lie apart). Made with the descriptor.
struct TAGPBFieldEncoding {
  std::uint32_t offset;      // the value's slot in the storage block
  std::uint32_t fieldIndex;  // in fields()
  std::uint8_t kind;         // TAGPBEncodingKind, with its flags
  std::uint8_t arrayType;    // repeated fields: the TAGPBArrayValueType of the array
  std::uint8_t tagSize;      // bytes of `tag`
  std::uint8_t tag[5];       // tag() as a varint, ready to copy
};
static_assert(sizeof(TAGPBFieldEncoding) == 16);

// --- A class's tables, computed from its field records ---------------------
//
// The same steps serve a class defined with TAGPB_DEFINE_MESSAGE_CLASS,
// whose tables are computed when the program is built and lie in its
// read-only data, and a class given a description only while the program
// runs, whose descriptor makes them in one heap block. Records that break
// the rules (numbers out of order, two labels) are laid out all the same
// and reported when the descriptor is built.

constexpr std::uint8_t TAGPBEncodingKindOf(TAGPBDataType type) {
  switch (type) {
    case TAGPBDataType::Bool: return kTAGPBEncodingBool;
    case TAGPBDataType::Int32: return kTAGPBEncodingInt32;
    case TAGPBDataType::UInt32:
    case TAGPBDataType::Enum: return kTAGPBEncodingUInt32;
    case TAGPBDataType::SInt32: return kTAGPBEncodingSInt32;
    case TAGPBDataType::Int64:
    case TAGPBDataType::UInt64: return kTAGPBEncodingInt64;
    case TAGPBDataType::SInt64: return kTAGPBEncodingSInt64;
    case TAGPBDataType::Fixed32:
    case TAGPBDataType::SFixed32:
    case TAGPBDataType::Float: return kTAGPBEncodingFixed32;
    case TAGPBDataType::Fixed64:
    case TAGPBDataType::SFixed64:
    case TAGPBDataType::Double: return kTAGPBEncodingFixed64;
    case TAGPBDataType::String: return kTAGPBEncodingString;
    case TAGPBDataType::Bytes: return kTAGPBEncodingBytes;
    case TAGPBDataType::Message: return kTAGPBEncodingMessage;
    case TAGPBDataType::Group: return kTAGPBEncodingGroup;
  }
  return kTAGPBEncodingInt32;
}

// The lengths of a class's tables (a structural type: the constant tables
// are sized by it).
struct TAGPBTableCounts {
  std::size_t fields = 0;
  std::size_t enums = 0;
  std::size_t ranges = 0;
  // Has-bits, of which only those of fields are ever set: the largest plus one.
  std::size_t hasIndices = 0;
  // A map from has-bit to field, when some field's has-bit is not its index.
  std::size_t fieldIndexByHasIndex = 0;
  // The encodings by has-bit, when that map is needed and the has-bits ascend.
  std::size_t encodingsByHasIndex = 0;
  std::size_t objectSlots = 0;
  std::size_t arraySlots = 0;
  // The parser's tag table: the largest small tag of the first 255 fields plus one.
  std::size_t smallTagLimit = 0;
};

// Everything of a class's layout that is not a table.
struct TAGPBTableLayout {
  static constexpr std::size_t kSlotListCount = 4;  // strings, bytes, messages, arrays
  std::uint32_t storageSize = 0;
  std::uint32_t hasBitWordCount = 0;
  std::uint32_t objectSlotsOffset = 0;
  std::uint32_t smallTagLimit = 0;
  std::uint32_t slotListStart[kSlotListCount + 1] = {};
  bool hasBitsInFieldOrder = true;
  bool smallTagsCoverEveryField = true;
};

// Where a class's laid-out tables are written (each as long as its count).
struct TAGPBTableSpans {
  std::span<std::uint32_t> offsets;  // each field's slot, in field order
  std::span<TAGPBFieldEncoding> encodings;
  std::span<TAGPBFieldEncoding> encodingsByHasIndex;
  std::span<std::uint32_t> fieldIndexByHasIndex;
  std::span<std::uint32_t> slotOffsets;
  std::span<std::uint8_t> arraySlotKinds;
  std::span<std::uint8_t> tagTable;
};

namespace tagpb_detail {

enum TAGPBSlotKind { kScalarSlot, kStringSlot, kBytesSlot, kMessageSlot, kArraySlot };
constexpr TAGPBSlotKind slotKindOf(const TAGPBMessageFieldDescription& d) {
  if (d.flags & TAGPBFieldRepeated) return kArraySlot;
  switch (d.dataType) {
    case TAGPBDataType::String: return kStringSlot;
    case TAGPBDataType::Bytes: return kBytesSlot;
    case TAGPBDataType::Message:
    case TAGPBDataType::Group: return kMessageSlot;
    default: return kScalarSlot;
  }
}
constexpr std::uint32_t tagOf(const TAGPBMessageFieldDescription& d) {
  const TAGPBWireFormat wire =
      (d.flags & TAGPBFieldPacked) ? TAGPBWireFormat::LengthDelimited : TAGPBWireFormatForDataType(d.dataType);
  return static_cast<std::uint32_t>(TAGPBWireFormatMakeTag(static_cast<std::int32_t>(d.number), wire));
}
inline constexpr std::size_t kTagTableSize = 256;
inline constexpr std::uint8_t kNoField = 255;
inline constexpr std::uint8_t kArrayOfMessages = 0x80;

}  // namespace tagpb_detail

constexpr TAGPBTableCounts TAGPBCountTables(const TAGPBMessageDescription& description) {
  using namespace tagpb_detail;
  const auto records = description.fields;
  TAGPBTableCounts counts;
  counts.fields = records.size();
  counts.enums = description.enums.size();
  counts.ranges = description.ranges.size();
  bool inOrder = true;
  bool hasIndexIsFieldIndex = true;
  std::uint32_t maxHasIndex = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& field = records[i];
    maxHasIndex = field.hasIndex > maxHasIndex ? field.hasIndex : maxHasIndex;
    if (i > 0 && field.hasIndex <= records[i - 1].hasIndex) inOrder = false;
    if (field.hasIndex != i) hasIndexIsFieldIndex = false;
    const TAGPBSlotKind kind = slotKindOf(field);
    if (kind != kScalarSlot) ++counts.objectSlots;
    if (kind == kArraySlot) ++counts.arraySlots;
    const std::uint32_t tag = tagOf(field);
    if (i < kNoField && tag < kTagTableSize && tag + 1 > counts.smallTagLimit) counts.smallTagLimit = tag + 1;
  }
  counts.hasIndices = records.empty() ? 0 : maxHasIndex + 1;
  if (!hasIndexIsFieldIndex) {
    counts.fieldIndexByHasIndex = counts.hasIndices;
    if (inOrder) counts.encodingsByHasIndex = counts.hasIndices;
  }
  return counts;
}

// Lays out the storage block (the has-bit words at offset 0, the scalars
// widest first, then the object slots by kind) and writes the tables into
// `out`, whose spans are as long as TAGPBCountTables() says.
constexpr TAGPBTableLayout TAGPBLayOutTables(std::span<const TAGPBMessageFieldDescription> records,
                                             const TAGPBTableSpans& out) {
  using namespace tagpb_detail;
  TAGPBTableLayout layout;
  const std::size_t count = records.size();
  std::uint32_t maxHasIndex = 0;
  for (std::size_t i = 0; i < count; ++i) {
    maxHasIndex = records[i].hasIndex > maxHasIndex ? records[i].hasIndex : maxHasIndex;
    if (i > 0 && records[i].hasIndex <= records[i - 1].hasIndex) layout.hasBitsInFieldOrder = false;
  }
  layout.hasBitWordCount = count == 0 ? 0 : maxHasIndex / 32 + 1;

  std::size_t offset = layout.hasBitWordCount * sizeof(std::uint32_t);
  for (std::size_t width : {std::size_t{8}, std::size_t{4}, std::size_t{1}}) {
    offset = (offset + width - 1) / width * width;
    for (std::size_t i = 0; i < count; ++i) {
      if (slotKindOf(records[i]) != kScalarSlot || TAGPBScalarStorageSize(records[i].dataType) != width) continue;
      out.offsets[i] = static_cast<std::uint32_t>(offset);
      offset += width;
    }
  }
  static_assert(alignof(platform::Bytes) <= alignof(std::string) &&
                alignof(std::shared_ptr<platform::Object>) <= alignof(std::string));
  offset = (offset + alignof(std::string) - 1) / alignof(std::string) * alignof(std::string);
  layout.objectSlotsOffset = static_cast<std::uint32_t>(offset);
  std::size_t slots = 0;
  const TAGPBSlotKind slotLists[] = {kStringSlot, kBytesSlot, kMessageSlot, kArraySlot};
  for (std::size_t list = 0; list < TAGPBTableLayout::kSlotListCount; ++list) {
    const TAGPBSlotKind kind = slotLists[list];
    layout.slotListStart[list] = static_cast<std::uint32_t>(slots);
    for (std::size_t i = 0; i < count; ++i) {
      if (slotKindOf(records[i]) != kind) continue;
      out.offsets[i] = static_cast<std::uint32_t>(offset);
      out.slotOffsets[slots++] = static_cast<std::uint32_t>(offset);
      offset += kind == kStringSlot  ? kTAGPBStringSlotSize
                : kind == kBytesSlot ? kTAGPBBytesSlotSize
                : kind == kArraySlot ? kTAGPBArraySlotSize
                                     : kTAGPBPointerSlotSize;
    }
  }
  layout.slotListStart[TAGPBTableLayout::kSlotListCount] = static_cast<std::uint32_t>(slots);
  layout.storageSize = static_cast<std::uint32_t>(offset);

  for (std::size_t i = 0, slot = 0; i < count; ++i) {
    const auto& field = records[i];
    TAGPBFieldEncoding encoding{};
    encoding.offset = out.offsets[i];
    encoding.fieldIndex = static_cast<std::uint32_t>(i);
    encoding.kind = TAGPBEncodingKindOf(field.dataType);
    if (field.flags & TAGPBFieldRepeated) encoding.kind |= kTAGPBEncodingRepeated;
    if (field.flags & TAGPBFieldPacked) encoding.kind |= kTAGPBEncodingPacked;
    encoding.arrayType = static_cast<std::uint8_t>(TAGPBArrayValueTypeForDataType(field.dataType));
    std::uint32_t tag = tagOf(field);
    while (tag >= 0x80) {
      encoding.tag[encoding.tagSize++] = static_cast<std::uint8_t>(tag | 0x80);
      tag >>= 7;
    }
    encoding.tag[encoding.tagSize++] = static_cast<std::uint8_t>(tag);
    out.encodings[i] = encoding;
    if (slotKindOf(field) == kArraySlot) {
      const bool messages = field.dataType == TAGPBDataType::Message || field.dataType == TAGPBDataType::Group;
      out.arraySlotKinds[slot++] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(encoding.arrayType) |
                                                             (messages ? kArrayOfMessages : 0));
    }
  }

  if (!out.fieldIndexByHasIndex.empty()) {
    for (auto& entry : out.fieldIndexByHasIndex) entry = 0;
    for (std::size_t i = 0; i < count; ++i) out.fieldIndexByHasIndex[records[i].hasIndex] = static_cast<std::uint32_t>(i);
    if (!out.encodingsByHasIndex.empty()) {
      for (auto& entry : out.encodingsByHasIndex) entry = TAGPBFieldEncoding{};
      for (std::size_t i = 0; i < count; ++i) out.encodingsByHasIndex[records[i].hasIndex] = out.encodings[i];
    }
  }

  // The tag table covers the tags of the first 255 fields (the rest are
  // found by the parser's scan) up to the largest below kTagTableSize; a
  // field beyond them with a small tag is not possible, numbers being
  // ascending.
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t tag = tagOf(records[i]);
    if (i < kNoField && tag < kTagTableSize) {
      layout.smallTagLimit = tag + 1 > layout.smallTagLimit ? tag + 1 : layout.smallTagLimit;
    } else {
      layout.smallTagsCoverEveryField = false;
    }
  }
  for (auto& entry : out.tagTable) entry = kNoField;
  for (std::size_t i = 0; i < count && i < kNoField; ++i) {
    const std::uint32_t tag = tagOf(records[i]);
    if (tag < layout.smallTagLimit) out.tagTable[tag] = static_cast<std::uint8_t>(i);
  }
  return layout;
}

// A class's tables as its descriptor takes them: constant ones made when
// the program is built (TAGPBConstantClassTables) beside the few parts
// that are resolved when the descriptor is built (fields' classes and
// enums, defaults, options), which live in static storage of their own.
struct TAGPBClassTables {
  TAGPBTableLayout layout;
  TAGPBFieldDescriptor* fields = nullptr;
  const TAGPBFieldEncoding* encodings = nullptr;
  const TAGPBFieldEncoding* encodingsByHasIndex = nullptr;  // null: the encodings
  const std::uint32_t* fieldIndexByHasIndex = nullptr;      // null: every has-bit is its field's index
  const std::uint32_t* slotOffsets = nullptr;
  const std::uint8_t* arraySlotKinds = nullptr;
  const std::uint8_t* tagTable = nullptr;
  const TAGPBExtensionRange* ranges = nullptr;
  const TAGPBEnumDescriptor** enums = nullptr;
  // Room for the class's TAGPBDescriptor, built in place on first use.
  void* descriptorStorage = nullptr;
};

class TAGPBDescriptor {
 public:
  // Checks the tables (ascending unique numbers, one label per field),
  // resolves names and lays out the storage block.
  TAGPBDescriptor(const TAGPBMessageClass& messageClass, const TAGPBMessageDescription& description);
  // The same over tables computed when the program was built: the checks
  // and the names are as above, and nothing is taken from the heap.
  TAGPBDescriptor(const TAGPBMessageClass& messageClass, const TAGPBMessageDescription& description,
                  const TAGPBClassTables& tables);
  TAGPBDescriptor(const TAGPBDescriptor&) = delete;
  TAGPBDescriptor& operator=(const TAGPBDescriptor&) = delete;
  ~TAGPBDescriptor();

  const std::string& name() const;
  const TAGPBMessageClass& messageClass() const { return *messageClass_; }
  std::span<const TAGPBFieldDescriptor> fields() const { return {fields_, fieldCount_}; }
  // One entry per field, in the same order.
  std::span<const TAGPBFieldEncoding> encodings() const { return {encodings_, fieldCount_}; }
  std::span<const TAGPBEnumDescriptor* const> enums() const { return enums_; }
  std::span<const TAGPBExtensionRange> extensionRanges() const { return extensionRanges_; }
  bool isWireFormat() const { return wireFormat_; }

  // Linear searches; null when absent.
  const TAGPBFieldDescriptor* fieldWithNumber(std::uint32_t number) const;
  const TAGPBFieldDescriptor* fieldWithName(std::string_view name) const;
  const TAGPBEnumDescriptor* enumWithName(std::string_view name) const;

  // The storage block: the has-bit words at offset 0, the scalars (widest
  // first), then from objectSlotsOffset() on the object slots: strings,
  // bytes, sub-message pointers, array pointers. What a message reads
  // first (its has-bits and scalars) thus shares its first cache lines.
  std::size_t storageSize() const { return storageSize_; }
  std::size_t hasBitWordCount() const { return hasBitWordCount_; }
  std::size_t objectSlotsOffset() const { return objectSlotsOffset_; }
  // The slots of each kind follow one another without a gap.
  std::span<const std::uint32_t> stringSlotOffsets() const { return slotOffsets(kStringSlots); }
  std::span<const std::uint32_t> bytesSlotOffsets() const { return slotOffsets(kBytesSlots); }
  std::span<const std::uint32_t> messageSlotOffsets() const { return slotOffsets(kMessageSlots); }
  std::span<const std::uint32_t> arraySlotOffsets() const { return slotOffsets(kArraySlots); }
  // For each array slot, in the same order: its elements' value type
  // (TAGPBArrayValueType) in the low bits, kArrayOfMessages added for
  // a repeated message or group field (elements kept as pointers). What
  // destroying a message needs to know of its arrays, without walking
  // every field.
  static constexpr std::uint8_t kArrayOfMessages = tagpb_detail::kArrayOfMessages;
  const std::uint8_t* arraySlotKinds() const { return arraySlotKinds_; }
  // Whether the has-bits ascend with the table (as declaration order does),
  // so that walking the set bits visits the present fields in field order;
  // then fieldIndexForHasIndex() maps a bit to its field.
  bool hasBitsInFieldOrder() const { return hasBitsInFieldOrder_; }
  std::size_t fieldIndexForHasIndex(std::uint32_t hasIndex) const {
    return fieldIndexByHasIndex_ ? fieldIndexByHasIndex_[hasIndex] : hasIndex;
  }
  // The parser's look-up of the tags of the first fields: the index of the
  // field whose tag() it is, or kNoField, for tags below
  // smallTagLimit() (at most kTagTableSize, the largest such tag of the
  // class's fields plus one).
  static constexpr std::size_t kTagTableSize = tagpb_detail::kTagTableSize;
  static constexpr std::uint8_t kNoField = tagpb_detail::kNoField;
  std::uint32_t smallTagLimit() const { return smallTagLimit_; }
  std::uint8_t fieldIndexForSmallTag(std::int32_t tag) const { return fieldIndexBySmallTag_[tag]; }
  // Whether every field's tag is below smallTagLimit(), so that a larger
  // tag is no field's.
  bool smallTagsCoverEveryField() const { return smallTagsCoverEveryField_; }
  // The same for the field's encoding (only while hasBitsInFieldOrder()).
  const TAGPBFieldEncoding& encodingForHasIndex(std::uint32_t hasIndex) const {
    return encodingsByHasIndex_[hasIndex];
  }

 private:
  // In TAGPBLayOutTables()'s order.
  enum SlotList { kStringSlots, kBytesSlots, kMessageSlots, kArraySlots, kSlotListCount };
  static_assert(kSlotListCount == TAGPBTableLayout::kSlotListCount);
  void adopt(const TAGPBTableLayout& layout);
  std::span<const std::uint32_t> slotOffsets(SlotList list) const {
    return {slotOffsets_ + slotListStart_[list], slotListStart_[list + 1] - slotListStart_[list]};
  }

  const TAGPBMessageClass* messageClass_;
  // Every table below lies in this one block, made to the class's size when
  // the descriptor is built, or (null) in the class's constant tables.
  std::unique_ptr<std::byte[]> tables_;
  std::size_t fieldCount_ = 0;
  TAGPBFieldDescriptor* fields_ = nullptr;  // constructed in place in tables_
  const TAGPBFieldEncoding* encodings_ = nullptr;
  // encodings_ itself when every field's has-bit is its index.
  const TAGPBFieldEncoding* encodingsByHasIndex_ = nullptr;
  // Null when every field's has-bit is its index.
  const std::uint32_t* fieldIndexByHasIndex_ = nullptr;
  const std::uint32_t* slotOffsets_ = nullptr;
  const std::uint8_t* arraySlotKinds_ = nullptr;
  std::uint32_t slotListStart_[kSlotListCount + 1] = {};
  std::span<const TAGPBEnumDescriptor* const> enums_;
  std::span<const TAGPBExtensionRange> extensionRanges_;
  const std::uint8_t* fieldIndexBySmallTag_ = nullptr;
  std::uint32_t smallTagLimit_ = 0;
  std::uint32_t storageSize_ = 0;
  std::uint32_t hasBitWordCount_ = 0;
  std::uint32_t objectSlotsOffset_ = 0;
  bool wireFormat_;
  bool hasBitsInFieldOrder_ = true;
  bool smallTagsCoverEveryField_ = true;
};

// The class object of one message class: its name, how to make an empty
// message, and its descriptor, built from the tables on first use.
class TAGPBMessageClass {
 public:
  using Factory = std::shared_ptr<TAGPBGeneratedMessage> (*)(const TAGPBMessageClass&);

  // `cppType` is the C++ class the factory makes.
  TAGPBMessageClass(std::string name, const std::type_info& cppType, Factory factory,
                    TAGPBMessageDescription description);
  // A class whose tables were computed when the program was built
  // (TAGPB_DEFINE_MESSAGE_CLASS): its descriptor takes no heap.
  TAGPBMessageClass(std::string name, const std::type_info& cppType, Factory factory,
                    TAGPBMessageDescription description, const TAGPBClassTables& tables);
  TAGPBMessageClass(const TAGPBMessageClass&) = delete;
  TAGPBMessageClass& operator=(const TAGPBMessageClass&) = delete;

  // The registered class of that name, or null.
  static const TAGPBMessageClass* classNamed(std::string_view name);
  // The same for a name a generated description requires (null taken as
  // empty); raises NSInternalInconsistencyException "Class <name> not
  // defined" when there is none.
  static const TAGPBMessageClass& requiredClassNamed(const char* name);
  // Makes the class findable by name; answers true (for static registrars).
  static bool registerClass(const TAGPBMessageClass& messageClass);

  const std::string& name() const { return name_; }
  const std::type_info& cppType() const { return *cppType_; }
  const TAGPBDescriptor& descriptor() const {
    if (const TAGPBDescriptor* built = descriptor_.load(std::memory_order_acquire)) return *built;
    return buildDescriptor();
  }
  // A new empty message of this class.
  std::shared_ptr<TAGPBGeneratedMessage> message() const { return factory_(*this); }
  // The extension ranges of the tables, without building the descriptor.
  std::span<const TAGPBMessageExtensionRangeDescription> extensionRangeDescriptions() const {
    return description_.ranges;
  }

 private:
  const TAGPBDescriptor& buildDescriptor() const;

  std::string name_;
  const std::type_info* cppType_;
  Factory factory_;
  TAGPBMessageDescription description_;
  std::optional<TAGPBClassTables> tables_;
  // Built under the mutex; a build that raises leaves nothing behind and is
  // tried again on the next use.
  mutable platform::Mutex buildMutex_;
  mutable std::unique_ptr<TAGPBDescriptor> built_;
  mutable std::atomic<const TAGPBDescriptor*> descriptor_{nullptr};
};

}  // namespace fv

namespace fv {

// The constant tables of one message class, computed from its description
// when the program is built (see TAGPB_DEFINE_MESSAGE_CLASS).
template <TAGPBTableCounts Counts>
struct TAGPBConstantClassTables {
  constexpr explicit TAGPBConstantClassTables(const TAGPBMessageDescription& description) {
    layout = TAGPBLayOutTables(description.fields, {offsets, encodings, encodingsByHasIndex, fieldIndexByHasIndex,
                                                    slotOffsets, arraySlotKinds, tagTable});
    for (std::size_t i = 0; i < Counts.ranges; ++i) ranges[i] = TAGPBExtensionRange(description.ranges[i]);
  }

  TAGPBTableLayout layout;
  std::array<std::uint32_t, Counts.fields> offsets{};
  std::array<TAGPBFieldEncoding, Counts.fields> encodings{};
  std::array<TAGPBFieldEncoding, Counts.encodingsByHasIndex> encodingsByHasIndex{};
  std::array<std::uint32_t, Counts.fieldIndexByHasIndex> fieldIndexByHasIndex{};
  std::array<std::uint32_t, Counts.objectSlots> slotOffsets{};
  std::array<std::uint8_t, Counts.arraySlots> arraySlotKinds{};
  std::array<std::uint8_t, Counts.smallTagLimit> tagTable{};
  std::array<TAGPBExtensionRange, Counts.ranges> ranges{};
};

// What of a class's tables is written once, when its descriptor is built:
// the field descriptors (made from the records when the program is built,
// their classes, enums, defaults and options resolved then), the enums'
// descriptors and the room for the descriptor itself. Static storage that
// is never destroyed, as the class object is not.
template <TAGPBTableCounts Counts>
class TAGPBResolvedClassTables {
 public:
  template <class Constant>
  constexpr TAGPBResolvedClassTables(const TAGPBMessageDescription& description, const Constant& constant)
      : TAGPBResolvedClassTables(description, constant, std::make_index_sequence<Counts.fields>()) {}
  TAGPBResolvedClassTables(const TAGPBResolvedClassTables&) = delete;
  TAGPBResolvedClassTables& operator=(const TAGPBResolvedClassTables&) = delete;
  ~TAGPBResolvedClassTables() {}

  template <class Constant>
  TAGPBClassTables tables(const Constant& constant) {
    return {.layout = constant.layout,
            .fields = fields_.data(),
            .encodings = constant.encodings.data(),
            .encodingsByHasIndex = Counts.encodingsByHasIndex ? constant.encodingsByHasIndex.data() : nullptr,
            .fieldIndexByHasIndex = Counts.fieldIndexByHasIndex ? constant.fieldIndexByHasIndex.data() : nullptr,
            .slotOffsets = constant.slotOffsets.data(),
            .arraySlotKinds = constant.arraySlotKinds.data(),
            .tagTable = constant.tagTable.data(),
            .ranges = constant.ranges.data(),
            .enums = enums_.data(),
            .descriptorStorage = descriptor_};
  }

 private:
  template <class Constant, std::size_t... I>
  constexpr TAGPBResolvedClassTables(const TAGPBMessageDescription& description, const Constant& constant,
                                     std::index_sequence<I...>)
      : fields_{{{description.fields[I], constant.offsets[I]}...}} {}

  union {
    std::array<TAGPBFieldDescriptor, Counts.fields> fields_;
  };
  std::array<const TAGPBEnumDescriptor*, Counts.enums> enums_{};
  alignas(TAGPBDescriptor) std::byte descriptor_[sizeof(TAGPBDescriptor)] = {};
};

}  // namespace fv
