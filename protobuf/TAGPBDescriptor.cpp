#include "protobuf/TAGPBDescriptor.h"

#include <algorithm>
#include <map>

#include "platform/core/Error.h"
#include "platform/core/Format.h"
#include "platform/core/Mutex.h"
#include "protobuf/TAGPBDescriptorSchema.h"
#include "protobuf/TAGPBExceptions.h"

namespace fv {

namespace {

using platform::exception_names::kInternalInconsistency;

// Names of message classes and enum companions, filled by static
// registrars before main() and read when descriptors are built. Never
// destroyed, so that descriptors outlive every static message.
class NameRegistry {
 public:
  static NameRegistry& shared() {
    static NameRegistry* registry = new NameRegistry;
    return *registry;
  }

  template <class T>
  void add(std::map<std::string, const T*, std::less<>>& map, const std::string& name, const T* entry) {
    platform::MutexLock lock(mutex_);
    auto [it, added] = map.emplace(name, entry);
    if (!added && it->second != entry) {
      TAGPBRaise(kInternalInconsistency, platform::format("Two classes named %s", name));
    }
  }

  template <class T>
  const T* find(const std::map<std::string, const T*, std::less<>>& map, std::string_view name) {
    platform::MutexLock lock(mutex_);
    auto it = map.find(name);
    return it == map.end() ? nullptr : it->second;
  }

  std::map<std::string, const TAGPBMessageClass*, std::less<>> classes;
  std::map<std::string, const TAGPBGeneratedEnumDescriptor*, std::less<>> enums;

 private:
  platform::Mutex mutex_;
};

std::string capitalised(std::string_view name) {
  std::string out(name);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

std::optional<std::string> textFormatNameOf(const TAGPBMessageFieldDescription& d) {
  if (d.flags & TAGPBFieldTextFormatNameNone) return std::nullopt;
  std::string name = d.name;
  if ((d.flags & TAGPBFieldRepeated) && name.ends_with("Array")) name.resize(name.size() - 5);
  if (name.ends_with("_p")) name.resize(name.size() - 2);
  if (d.dataType == TAGPBDataType::Group) return capitalised(name);
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (i > 0 && c >= 'A' && c <= 'Z') {
      out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

const std::uint8_t kNoBytes[4] = {0, 0, 0, 0};

}  // namespace

namespace {

// The first element of `range` that `matches`, or null.
template <class Range, class Matches>
auto firstMatch(const Range& range, Matches matches) -> decltype(&*range.begin()) {
  auto it = std::find_if(range.begin(), range.end(), matches);
  return it == range.end() ? nullptr : &*it;
}

int labelCount(std::uint32_t flags) {
  return ((flags & TAGPBFieldRequired) != 0) + ((flags & TAGPBFieldRepeated) != 0) +
         ((flags & TAGPBFieldOptional) != 0);
}

}  // namespace

std::span<const std::uint8_t> TAGPBLengthPrefixedBytes(const std::uint8_t* block) {
  const std::uint32_t length = static_cast<std::uint32_t>(block[0]) << 24 | static_cast<std::uint32_t>(block[1]) << 16 |
                               static_cast<std::uint32_t>(block[2]) << 8 | block[3];
  return {block + 4, length};
}

TAGPBWireFormat TAGPBWireFormatForDataType(TAGPBDataType type) {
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

// --- Enums --------------------------------------------------------------

TAGPBEnumValueDescriptor::TAGPBEnumValueDescriptor(const TAGPBMessageEnumValueDescription& description,
                                                   std::string_view prefix)
    : name_(std::string(prefix) + description.name), number_(description.number) {}

TAGPBEnumDescriptor::TAGPBEnumDescriptor(std::string name, std::span<const TAGPBMessageEnumValueDescription> values,
                                         TAGPBEnumVerifier verifier)
    : name_(std::move(name)), table_(values), verifier_(verifier) {
  for (const auto& value : table_) {
    if (value.number >= 0 && value.number < 64) smallValues_ |= std::uint64_t{1} << value.number;
  }
}

const std::vector<TAGPBEnumValueDescriptor>& TAGPBEnumDescriptor::values() const {
  std::call_once(valuesMade_, [this] {
    values_.reserve(table_.size());
    for (const auto& value : table_) values_.emplace_back(value, name_);
  });
  return values_;
}

const TAGPBEnumDescriptor* TAGPBEnumDescriptor::descriptorForName(std::string_view name) {
  NameRegistry& registry = NameRegistry::shared();
  const TAGPBGeneratedEnumDescriptor* companion = registry.find(registry.enums, std::string(name) + "EnumDescriptor");
  return companion ? &companion->enumDescriptor() : nullptr;
}

const TAGPBEnumDescriptor& TAGPBEnumDescriptor::requiredDescriptorForName(const char* name) {
  if (!name) name = "";
  const TAGPBEnumDescriptor* found = descriptorForName(name);
  if (!found) TAGPBRaise(kInternalInconsistency, platform::format("Unable to find enum descriptor %s", name));
  return *found;
}

bool TAGPBEnumDescriptor::isValidLargeValue(std::int32_t value) const {
  if (verifier_) return verifier_(value);
  return std::any_of(table_.begin(), table_.end(),
                     [&](const TAGPBMessageEnumValueDescription& entry) { return entry.number == value; });
}

const TAGPBEnumValueDescriptor* TAGPBEnumDescriptor::enumValueWithNumber(std::int32_t number) const {
  return firstMatch(values(), [&](const TAGPBEnumValueDescriptor& value) { return value.number() == number; });
}

const TAGPBEnumValueDescriptor* TAGPBEnumDescriptor::enumValueWithName(std::string_view name) const {
  return firstMatch(values(), [&](const TAGPBEnumValueDescriptor& value) { return value.name() == name; });
}

TAGPBGeneratedEnumDescriptor::TAGPBGeneratedEnumDescriptor(const char* enumName,
                                                           std::span<const TAGPBMessageEnumValueDescription> values,
                                                           TAGPBEnumVerifier verifier)
    : enumName_(enumName), values_(values), verifier_(verifier) {
  NameRegistry& registry = NameRegistry::shared();
  registry.add(registry.enums, std::string(enumName) + "EnumDescriptor", this);
}

const TAGPBEnumDescriptor& TAGPBGeneratedEnumDescriptor::enumDescriptor() const {
  std::call_once(built_, [this] { descriptor_ = std::make_unique<TAGPBEnumDescriptor>(enumName_, values_, verifier_); });
  return *descriptor_;
}

const TAGPBEnumDescriptor& TAGPBGeneratedEnumDescriptor::emptyEnumDescriptor() {
  static const TAGPBEnumDescriptor* empty = new TAGPBEnumDescriptor("", {});
  return *empty;
}

// --- Fields -------------------------------------------------------------

TAGPBFieldDescriptor::TAGPBFieldDescriptor(const TAGPBMessageFieldDescription& description, std::uint32_t offset,
                                           const TAGPBExtensionRegistry* (*rootExtensionRegistry)())
    : description_(&description),
      number_(description.number),
      hasIndex_(description.hasIndex),
      flags_(description.flags),
      type_(description.dataType),
      offset_(offset) {
  const bool repeated = isRepeated();
  const TAGPBWireFormat wire = isPackable() ? TAGPBWireFormat::LengthDelimited : TAGPBWireFormatForDataType(type());
  tag_ = TAGPBWireFormatMakeTag(static_cast<std::int32_t>(number()), wire);


  if (!repeated && type() == TAGPBDataType::String && description.defaultValue.valueString &&
      *description.defaultValue.valueString != '\0') {
    mutableExtras().text = description.defaultValue.valueString;
  }
  if (!repeated && type() == TAGPBDataType::Bytes && hasDefaultValue() && description.defaultValue.valueData) {
    const auto bytes = TAGPBLengthPrefixedBytes(description.defaultValue.valueData);
    if (!bytes.empty()) mutableExtras().data.assign(bytes.begin(), bytes.end());
  }

  if (description.fieldOptions) {
    if (const auto options = TAGPBLengthPrefixedBytes(description.fieldOptions); !options.empty()) {
      const TAGPBExtensionRegistry* registry = rootExtensionRegistry ? rootExtensionRegistry() : nullptr;
      mutableExtras().options = TAGPBFieldOptions::parseFromData(options, registry);
    }
  }
  if (isMessage()) resolved_ = &TAGPBMessageClass::requiredClassNamed(description.className);
  if (type() == TAGPBDataType::Enum) {
    if (description.flags & TAGPBFieldHasEnumDescriptor) {
      resolved_ = &TAGPBEnumDescriptor::requiredDescriptorForName(description.className);
    } else if (!description.enumVerifier) {
      TAGPBRaise(kInternalInconsistency, platform::format("Enum field %s has no verifier", description.name));
    }
  }
}

const TAGPBFieldDescriptor::Names& TAGPBFieldDescriptor::names() const {
  std::atomic<Names*>& slot = names_.slot();
  if (const Names* made = slot.load(std::memory_order_acquire)) return *made;
  const std::string name = capitalised(description_->name);
  auto made = std::make_unique<Names>();
  made->getter = description_->name;
  made->setter = "set" + name;
  if (!isRepeated()) {
    made->has = "has" + name;
    made->setHas = "setHas" + name;
  }
  made->textFormat = textFormatNameOf(*description_);
  Names* expected = nullptr;
  if (slot.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) return *made.release();
  return *expected;
}

const TAGPBFieldDescriptor::Extras& TAGPBFieldDescriptor::noExtras() {
  static const Extras none;
  return none;
}

TAGPBFieldDescriptor::Extras& TAGPBFieldDescriptor::mutableExtras() {
  if (!extras_) extras_ = std::make_unique<Extras>();
  return *extras_;
}

bool TAGPBFieldDescriptor::holdsObject() const {
  return isRepeated() || isMessage() || type() == TAGPBDataType::String || type() == TAGPBDataType::Bytes;
}

TAGPBValueUnion TAGPBFieldDescriptor::defaultValue() const {
  if (isRepeated()) return description_->defaultValue;
  if (isMessage()) TAGPBRaise(kInternalInconsistency, "-defaultValue called for a message field");
  TAGPBValueUnion value = description_->defaultValue;
  if (type() == TAGPBDataType::String) value.valueString = defaultString().c_str();
  if (type() == TAGPBDataType::Bytes && !hasDefaultValue()) value.valueData = kNoBytes;
  return value;
}

bool TAGPBFieldDescriptor::isValidEnumValue(std::int32_t value) const {
  if (type() != TAGPBDataType::Enum) TAGPBRaise(kInternalInconsistency, "Field Must be of type TAGPBTypeEnum");
  const TAGPBEnumDescriptor* described = enumDescriptor();
  return described ? described->isValidValue(value) : description_->enumVerifier(value);
}

// --- Messages -----------------------------------------------------------

namespace {

std::uint8_t encodingKindOf(TAGPBDataType type) {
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

TAGPBFieldEncoding encodingOf(const TAGPBFieldDescriptor& field, std::uint32_t fieldIndex) {
  TAGPBFieldEncoding encoding{};
  encoding.offset = field.offset();
  encoding.fieldIndex = fieldIndex;
  encoding.kind = encodingKindOf(field.type());
  if (field.isRepeated()) encoding.kind |= kTAGPBEncodingRepeated;
  if (field.isPackable()) encoding.kind |= kTAGPBEncodingPacked;
  encoding.arrayType = static_cast<std::uint8_t>(TAGPBArrayValueTypeForDataType(field.type()));
  auto tag = static_cast<std::uint32_t>(field.tag());
  while (tag >= 0x80) {
    encoding.tag[encoding.tagSize++] = static_cast<std::uint8_t>(tag | 0x80);
    tag >>= 7;
  }
  encoding.tag[encoding.tagSize++] = static_cast<std::uint8_t>(tag);
  return encoding;
}

}  // namespace

namespace {

// Places arrays one after another in one block, each aligned for its type.
class TableLayout {
 public:
  template <class T>
  std::size_t add(std::size_t count) {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    offset_ = (offset_ + alignof(T) - 1) / alignof(T) * alignof(T);
    const std::size_t at = offset_;
    offset_ += count * sizeof(T);
    return at;
  }
  std::size_t size() const { return offset_; }

 private:
  std::size_t offset_ = 0;
};

template <class T>
T* at(std::byte* block, std::size_t offset) {
  return reinterpret_cast<T*>(block + offset);
}

}  // namespace

TAGPBDescriptor::TAGPBDescriptor(const TAGPBMessageClass& messageClass, const TAGPBMessageDescription& description)
    : messageClass_(&messageClass), wireFormat_(description.wireFormat) {
  const auto records = description.fields;
  const std::size_t count = records.size();
  std::uint32_t previousNumber = 0;
  std::uint32_t maxHasIndex = 0;
  bool hasIndexIsFieldIndex = true;
  for (std::size_t i = 0; i < count; ++i) {
    const auto& field = records[i];
    if (field.number <= previousNumber) {
      TAGPBRaise(kInternalInconsistency,
                 platform::format("Fields of %s are not in ascending number order at %s", messageClass.name(), field.name));
    }
    if (labelCount(field.flags) != 1) {
      TAGPBRaise(kInternalInconsistency,
                 platform::format("Field %s of %s needs exactly one label", field.name, messageClass.name()));
    }
    const bool packable = field.dataType != TAGPBDataType::Bytes && field.dataType != TAGPBDataType::String &&
                          field.dataType != TAGPBDataType::Message && field.dataType != TAGPBDataType::Group;
    if ((field.flags & TAGPBFieldPacked) && (!(field.flags & TAGPBFieldRepeated) || !packable)) {
      TAGPBRaise(kInternalInconsistency,
                 platform::format("Field %s of %s cannot be packed", field.name, messageClass.name()));
    }
    previousNumber = field.number;
    maxHasIndex = std::max(maxHasIndex, field.hasIndex);
    if (i > 0 && field.hasIndex <= records[i - 1].hasIndex) hasBitsInFieldOrder_ = false;
    if (field.hasIndex != i) hasIndexIsFieldIndex = false;
  }
  // Indexed by has-bits, of which only those of fields are ever set.
  const std::size_t hasIndexCount = count == 0 ? 0 : maxHasIndex + 1;

  // Layout: has-bit words, scalars widest first so that each stays
  // aligned, then the object slots.
  hasBitWordCount_ = count == 0 ? 0 : maxHasIndex / 32 + 1;
  enum SlotKind { kScalar, kString, kBytes, kMessage, kArray };
  auto kindOf = [](const TAGPBMessageFieldDescription& d) {
    if (d.flags & TAGPBFieldRepeated) return kArray;
    switch (d.dataType) {
      case TAGPBDataType::String: return kString;
      case TAGPBDataType::Bytes: return kBytes;
      case TAGPBDataType::Message:
      case TAGPBDataType::Group: return kMessage;
      default: return kScalar;
    }
  };
  std::vector<std::uint32_t> offsets(count);
  std::size_t offset = hasBitWordCount_ * sizeof(std::uint32_t);
  for (std::size_t width : {8u, 4u, 1u}) {
    offset = (offset + width - 1) / width * width;
    for (std::size_t i = 0; i < count; ++i) {
      const auto& field = records[i];
      if (kindOf(field) != kScalar || TAGPBScalarStorageSize(field.dataType) != width) continue;
      offsets[i] = static_cast<std::uint32_t>(offset);
      offset += width;
    }
  }
  static_assert(alignof(platform::Bytes) <= alignof(std::string) &&
                alignof(std::shared_ptr<platform::Object>) <= alignof(std::string));
  offset = (offset + alignof(std::string) - 1) / alignof(std::string) * alignof(std::string);
  objectSlotsOffset_ = static_cast<std::uint32_t>(offset);
  std::vector<std::uint32_t> objectSlots;
  const std::pair<SlotKind, SlotList> slotLists[] = {
      {kString, kStringSlots}, {kBytes, kBytesSlots}, {kMessage, kMessageSlots}, {kArray, kArraySlots}};
  for (const auto& [kind, list] : slotLists) {
    slotListStart_[list] = static_cast<std::uint32_t>(objectSlots.size());
    for (std::size_t i = 0; i < count; ++i) {
      if (kindOf(records[i]) != kind) continue;
      offsets[i] = static_cast<std::uint32_t>(offset);
      objectSlots.push_back(offsets[i]);
      offset += kind == kString  ? kTAGPBStringSlotSize
                : kind == kBytes ? kTAGPBBytesSlotSize
                : kind == kArray ? kTAGPBArraySlotSize
                                 : kTAGPBPointerSlotSize;
    }
  }
  slotListStart_[kSlotListCount] = static_cast<std::uint32_t>(objectSlots.size());
  storageSize_ = static_cast<std::uint32_t>(offset);

  // The tag table covers the tags of the first 255 fields (the rest are
  // found by the parser's scan) up to the largest below kTagTableSize; a
  // field beyond them with a small tag is not possible, numbers being
  // ascending.
  auto tagOf = [](const TAGPBMessageFieldDescription& d) {
    const bool packed = (d.flags & TAGPBFieldPacked) != 0;
    const TAGPBWireFormat wire = packed ? TAGPBWireFormat::LengthDelimited : TAGPBWireFormatForDataType(d.dataType);
    return static_cast<std::uint32_t>(TAGPBWireFormatMakeTag(static_cast<std::int32_t>(d.number), wire));
  };
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t tag = tagOf(records[i]);
    if (i < kNoField && tag < kTagTableSize) {
      smallTagLimit_ = std::max(smallTagLimit_, tag + 1);
    } else {
      smallTagsCoverEveryField_ = false;
    }
  }

  TableLayout layout;
  const std::size_t fieldsAt = layout.add<TAGPBFieldDescriptor>(count);
  const std::size_t encodingsAt = layout.add<TAGPBFieldEncoding>(count);
  const bool ownHasIndexTables = !hasIndexIsFieldIndex;
  const std::size_t byHasIndexAt =
      layout.add<TAGPBFieldEncoding>(ownHasIndexTables && hasBitsInFieldOrder_ ? hasIndexCount : 0);
  const std::size_t fieldIndexByHasIndexAt = layout.add<std::uint32_t>(ownHasIndexTables ? hasIndexCount : 0);
  const std::size_t slotOffsetsAt = layout.add<std::uint32_t>(objectSlots.size());
  const std::size_t enumsAt = layout.add<const TAGPBEnumDescriptor*>(description.enums.size());
  const std::size_t rangesAt = layout.add<TAGPBExtensionRange>(description.ranges.size());
  const std::size_t tagTableAt = layout.add<std::uint8_t>(smallTagLimit_);
  const std::size_t arraySlotKindsAt =
      layout.add<std::uint8_t>(slotListStart_[kArraySlots + 1] - slotListStart_[kArraySlots]);
  tables_ = std::make_unique_for_overwrite<std::byte[]>(std::max<std::size_t>(layout.size(), 1));
  std::byte* const block = tables_.get();

  auto* encodings = at<TAGPBFieldEncoding>(block, encodingsAt);
  fields_ = at<TAGPBFieldDescriptor>(block, fieldsAt);
  try {
    for (; fieldCount_ < count; ++fieldCount_) {
      const std::size_t i = fieldCount_;
      const auto* field = new (fields_ + i) TAGPBFieldDescriptor(records[i], offsets[i], description.rootExtensionRegistry);
      new (encodings + i) TAGPBFieldEncoding(encodingOf(*field, static_cast<std::uint32_t>(i)));
    }
    auto* enums = at<const TAGPBEnumDescriptor*>(block, enumsAt);
    for (std::size_t i = 0; i < description.enums.size(); ++i) {
      enums[i] = &TAGPBEnumDescriptor::requiredDescriptorForName(description.enums[i].name);
    }
    enums_ = {enums, description.enums.size()};
  } catch (...) {
    std::destroy_n(fields_, fieldCount_);
    throw;
  }
  encodings_ = encodings;

  if (ownHasIndexTables) {
    auto* fieldIndexByHasIndex = at<std::uint32_t>(block, fieldIndexByHasIndexAt);
    std::fill_n(fieldIndexByHasIndex, hasIndexCount, 0u);
    for (std::size_t i = 0; i < count; ++i) fieldIndexByHasIndex[records[i].hasIndex] = static_cast<std::uint32_t>(i);
    fieldIndexByHasIndex_ = fieldIndexByHasIndex;
    if (hasBitsInFieldOrder_) {
      auto* byHasIndex = at<TAGPBFieldEncoding>(block, byHasIndexAt);
      std::uninitialized_value_construct_n(byHasIndex, hasIndexCount);
      for (std::size_t i = 0; i < count; ++i) byHasIndex[records[i].hasIndex] = encodings[i];
      encodingsByHasIndex_ = byHasIndex;
    }
  } else {
    encodingsByHasIndex_ = encodings;
  }

  auto* slotOffsets = at<std::uint32_t>(block, slotOffsetsAt);
  std::copy(objectSlots.begin(), objectSlots.end(), slotOffsets);
  slotOffsets_ = slotOffsets;

  auto* ranges = at<TAGPBExtensionRange>(block, rangesAt);
  for (std::size_t i = 0; i < description.ranges.size(); ++i) {
    new (ranges + i) TAGPBExtensionRange(description.ranges[i]);
  }
  extensionRanges_ = {ranges, description.ranges.size()};

  auto* arraySlotKinds = at<std::uint8_t>(block, arraySlotKindsAt);
  for (std::size_t i = 0, slot = 0; i < count; ++i) {
    if (!fields_[i].isRepeated()) continue;
    arraySlotKinds[slot++] = static_cast<std::uint8_t>(
        static_cast<std::uint8_t>(TAGPBArrayValueTypeForDataType(fields_[i].type())) |
        (fields_[i].isMessage() ? kArrayOfMessages : 0));
  }
  arraySlotKinds_ = arraySlotKinds;

  auto* tagTable = at<std::uint8_t>(block, tagTableAt);
  std::fill_n(tagTable, smallTagLimit_, kNoField);
  for (std::size_t i = 0; i < count && i < kNoField; ++i) {
    const auto tag = static_cast<std::uint32_t>(fields_[i].tag());
    if (tag < smallTagLimit_) tagTable[tag] = static_cast<std::uint8_t>(i);
  }
  fieldIndexBySmallTag_ = tagTable;
}

TAGPBDescriptor::~TAGPBDescriptor() { std::destroy_n(fields_, fieldCount_); }

const std::string& TAGPBDescriptor::name() const { return messageClass_->name(); }

const TAGPBFieldDescriptor* TAGPBDescriptor::fieldWithNumber(std::uint32_t number) const {
  return firstMatch(fields(), [&](const TAGPBFieldDescriptor& field) { return field.number() == number; });
}

const TAGPBFieldDescriptor* TAGPBDescriptor::fieldWithName(std::string_view name) const {
  return firstMatch(fields(), [&](const TAGPBFieldDescriptor& field) { return name == field.name(); });
}

const TAGPBEnumDescriptor* TAGPBDescriptor::enumWithName(std::string_view name) const {
  auto found = firstMatch(enums_, [&](const TAGPBEnumDescriptor* e) { return e->name() == name; });
  return found ? *found : nullptr;
}

TAGPBMessageClass::TAGPBMessageClass(std::string name, const std::type_info& cppType, Factory factory,
                                     TAGPBMessageDescription description)
    : name_(std::move(name)), cppType_(&cppType), factory_(factory), description_(description) {}

const TAGPBMessageClass* TAGPBMessageClass::classNamed(std::string_view name) {
  NameRegistry& registry = NameRegistry::shared();
  return registry.find(registry.classes, name);
}

const TAGPBMessageClass& TAGPBMessageClass::requiredClassNamed(const char* name) {
  if (!name) name = "";
  const TAGPBMessageClass* found = classNamed(name);
  if (!found) TAGPBRaise(kInternalInconsistency, platform::format("Class %s not defined", name));
  return *found;
}

bool TAGPBMessageClass::registerClass(const TAGPBMessageClass& messageClass) {
  NameRegistry& registry = NameRegistry::shared();
  registry.add(registry.classes, messageClass.name(), &messageClass);
  return true;
}

const TAGPBDescriptor& TAGPBMessageClass::buildDescriptor() const {
  platform::MutexLock lock(buildMutex_);
  if (!built_) {
    built_ = std::make_unique<TAGPBDescriptor>(*this, description_);
    descriptor_.store(built_.get(), std::memory_order_release);
  }
  return *built_;
}

}  // namespace fv
