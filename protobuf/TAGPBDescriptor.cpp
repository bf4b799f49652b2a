/*
 * Builds and finds message and enum descriptors. A process-wide name registry maps names to
 * message classes and enum companions; registerClass and each TAGPBGeneratedEnumDescriptor
 * constructor fill it, and field descriptors look names up in it while a TAGPBDescriptor is built.
 * TAGPBMessageClass::buildDescriptor builds that descriptor once under a mutex. It builds it in
 * place in a class's constant tables, or on the heap, where the constructor lays out every table
 * in one block with TAGPBCountTables and TAGPBLayOutTables. Enum descriptors, enum value lists and
 * field accessor names are each made on first request, so a name is only needed registered by the
 * time something asks for it.
 */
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
  // A function-local static is initialised on its first call, and that is thread-safe. So a
  // registrar in any file finds the registry whatever the order of static initialisation. It is
  // never deleted, so it also survives static destruction.
  static NameRegistry& shared() {
    static NameRegistry* registry = new NameRegistry;
    return *registry;
  }

  // emplace keeps the first entry. Registering the same object twice under one name is accepted; a
  // different object under a taken name raises.
  template <class T>
  void add(std::map<std::string, const T*, std::less<>>& map, const std::string& name, const T* entry) {
    platform::MutexLock lock(mutex_);
    auto [it, added] = map.emplace(name, entry);
    if (!added && it->second != entry) {
      TAGPBRaise(kInternalInconsistency, platform::format("Two classes named %s", name));
    }
  }

  // The transparent std::less<> lets a string_view be looked up without building a std::string.
  template <class T>
  const T* find(const std::map<std::string, const T*, std::less<>>& map, std::string_view name) {
    platform::MutexLock lock(mutex_);
    auto it = map.find(name);
    return it == map.end() ? nullptr : it->second;
  }

  // Filled by registerClass and read by classNamed and requiredClassNamed.
  std::map<std::string, const TAGPBMessageClass*, std::less<>> classes;
  // By the enum's name (the companion's without "EnumDescriptor"), so that
  // a look-up makes no name of its own.
  std::map<std::string, const TAGPBGeneratedEnumDescriptor*, std::less<>> enums;

 private:
  // Guards both maps; add and find each take it for the whole call.
  platform::Mutex mutex_;
};

// Only an ASCII lowercase first letter changes: "fooBar" gives "FooBar", while "_x" and "" come
// back unchanged.
std::string capitalised(std::string_view name) {
  std::string out(name);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// For example, a repeated "tagNamesArray" loses "Array" and becomes "tag_names", "class_p" becomes
// "class", and a group named "result" becomes "Result". "Array" is stripped before "_p", so
// "x_pArray" ends as "x".
std::optional<std::string> textFormatNameOf(const TAGPBMessageFieldDescription& d) {
  if (d.flags & TAGPBFieldTextFormatNameNone) return std::nullopt;
  std::string name = d.name;
  if ((d.flags & TAGPBFieldRepeated) && name.ends_with("Array")) name.resize(name.size() - 5);
  if (name.ends_with("_p")) name.resize(name.size() - 2);
  if (d.dataType == TAGPBDataType::Group) return capitalised(name);
  std::string out;
  // Each uppercase letter after the first becomes '_' plus its lowercase, and the first letter is
  // kept: "URL" becomes "U_r_l".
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

// A zero 4-byte length prefix, which TAGPBLengthPrefixedBytes reads as an empty span; defaultValue
// hands it out for bytes fields without a default.
const std::uint8_t kNoBytes[4] = {0, 0, 0, 0};

}  // namespace

namespace {

// The first element of `range` that `matches`, or null.
template <class Range, class Matches>
auto firstMatch(const Range& range, Matches matches) -> decltype(&*range.begin()) {
  // Returns a pointer to the element itself, so over a span of pointers the caller gets a pointer
  // to the stored pointer.
  auto it = std::find_if(range.begin(), range.end(), matches);
  return it == range.end() ? nullptr : &*it;
}

// Counts how many of the three label flags are set; checkRecords requires exactly one.
int labelCount(std::uint32_t flags) {
  return ((flags & TAGPBFieldRequired) != 0) + ((flags & TAGPBFieldRepeated) != 0) +
         ((flags & TAGPBFieldOptional) != 0);
}

}  // namespace

std::span<const std::uint8_t> TAGPBLengthPrefixedBytes(const std::uint8_t* block) {
  // Big-endian: the prefix bytes 00 00 01 02 give a length of 258, and the span starts just after
  // the prefix.
  const std::uint32_t length = static_cast<std::uint32_t>(block[0]) << 24 | static_cast<std::uint32_t>(block[1]) << 16 |
                               static_cast<std::uint32_t>(block[2]) << 8 | block[3];
  return {block + 4, length};
}


// --- Enums --------------------------------------------------------------

TAGPBEnumValueDescriptor::TAGPBEnumValueDescriptor(const TAGPBMessageEnumValueDescription& description,
                                                   std::string_view prefix)
    : name_(std::string(prefix) + description.name), number_(description.number) {}

// The table is kept by reference, and only the small-value bitmask is computed here.
TAGPBEnumDescriptor::TAGPBEnumDescriptor(std::string name, std::span<const TAGPBMessageEnumValueDescription> values,
                                         TAGPBEnumVerifier verifier)
    : name_(std::move(name)), table_(values), verifier_(verifier) {
  for (const auto& value : table_) {
    // Values 0, 2 and 70 give a mask of 0b101; 70 is left to isValidLargeValue's scan, and
    // negative numbers are too.
    if (value.number >= 0 && value.number < 64) smallValues_ |= std::uint64_t{1} << value.number;
  }
}

const std::vector<TAGPBEnumValueDescriptor>& TAGPBEnumDescriptor::values() const {
  // call_once makes the list exactly once even when threads race. Each value's name is the enum
  // name followed by the value's name, so "Color" and "Red" give "ColorRed".
  std::call_once(valuesMade_, [this] {
    values_.reserve(table_.size());
    for (const auto& value : table_) values_.emplace_back(value, name_);
  });
  return values_;
}

const TAGPBEnumDescriptor* TAGPBEnumDescriptor::descriptorForName(std::string_view name) {
  NameRegistry& registry = NameRegistry::shared();
  // The companion builds its descriptor on this first request.
  const TAGPBGeneratedEnumDescriptor* companion = registry.find(registry.enums, name);
  return companion ? &companion->enumDescriptor() : nullptr;
}

const TAGPBEnumDescriptor& TAGPBEnumDescriptor::requiredDescriptorForName(const char* name) {
  // A null name is treated as empty, so both the lookup and the error message get a valid string.
  if (!name) name = "";
  const TAGPBEnumDescriptor* found = descriptorForName(name);
  if (!found) TAGPBRaise(kInternalInconsistency, platform::format("Unable to find enum descriptor %s", name));
  return *found;
}

bool TAGPBEnumDescriptor::isValidLargeValue(std::int32_t value) const {
  // With a verifier, the verifier alone decides, even for small values, because isValidValue skips
  // the bitmask then. Without one, the table is scanned linearly.
  if (verifier_) return verifier_(value);
  return std::any_of(table_.begin(), table_.end(),
                     [&](const TAGPBMessageEnumValueDescription& entry) { return entry.number == value; });
}

const TAGPBEnumValueDescriptor* TAGPBEnumDescriptor::enumValueWithNumber(std::int32_t number) const {
  // Forces values() to be made. When two values share a number, the first listed wins.
  return firstMatch(values(), [&](const TAGPBEnumValueDescriptor& value) { return value.number() == number; });
}

const TAGPBEnumValueDescriptor* TAGPBEnumDescriptor::enumValueWithName(std::string_view name) const {
  return firstMatch(values(), [&](const TAGPBEnumValueDescriptor& value) { return value.name() == name; });
}

TAGPBGeneratedEnumDescriptor::TAGPBGeneratedEnumDescriptor(const char* enumName,
                                                           std::span<const TAGPBMessageEnumValueDescription> values,
                                                           TAGPBEnumVerifier verifier)
    : enumName_(enumName), values_(values), verifier_(verifier) {
  // Runs during static initialisation; a second, different companion with the same enum name
  // raises in add.
  NameRegistry& registry = NameRegistry::shared();
  registry.add(registry.enums, enumName, this);
}

TAGPBGeneratedEnumDescriptor::~TAGPBGeneratedEnumDescriptor() {
  // descriptor_ sits in an anonymous union, so it is only destroyed here, and only if
  // enumDescriptor constructed it.
  if (isBuilt_) descriptor_.~TAGPBEnumDescriptor();
}

const TAGPBEnumDescriptor& TAGPBGeneratedEnumDescriptor::enumDescriptor() const {
  std::call_once(built_, [this] {
    // isBuilt_ is set only after construction succeeds. If the constructor throws, call_once
    // leaves the flag unset and the next call tries again.
    new (&descriptor_) TAGPBEnumDescriptor(enumName_, values_, verifier_);
    isBuilt_ = true;
  });
  return descriptor_;
}

const TAGPBEnumDescriptor& TAGPBGeneratedEnumDescriptor::emptyEnumDescriptor() {
  // Heap-allocated and never freed, with an empty name and no values.
  static const TAGPBEnumDescriptor* empty = new TAGPBEnumDescriptor("", {});
  return *empty;
}

// --- Fields -------------------------------------------------------------

TAGPBFieldDescriptor::TAGPBFieldDescriptor(const TAGPBMessageFieldDescription& description, std::uint32_t offset,
                                           const TAGPBExtensionRegistry* (*rootExtensionRegistry)())
    : TAGPBFieldDescriptor(description, offset) {
  resolve(rootExtensionRegistry);
}

void TAGPBFieldDescriptor::resolve(const TAGPBExtensionRegistry* (*rootExtensionRegistry)()) {
  // The record outlives the field descriptor, which only keeps a pointer to it.
  const TAGPBMessageFieldDescription& description = *description_;
  const bool repeated = isRepeated();
  // A string default is copied only when it is non-empty; otherwise defaultString reads the shared
  // empty noExtras text and nothing is allocated.
  if (!repeated && type() == TAGPBDataType::String && description.defaultValue.valueString &&
      *description.defaultValue.valueString != '\0') {
    mutableExtras().text = description.defaultValue.valueString;
  }
  // Unlike strings, a bytes default is taken only when TAGPBFieldHasDefaultValue is set, and only
  // when its length is non-zero.
  if (!repeated && type() == TAGPBDataType::Bytes && hasDefaultValue() && description.defaultValue.valueData) {
    const auto bytes = TAGPBLengthPrefixedBytes(description.defaultValue.valueData);
    if (!bytes.empty()) mutableExtras().data.assign(bytes.begin(), bytes.end());
  }

  if (description.fieldOptions) {
    if (const auto options = TAGPBLengthPrefixedBytes(description.fieldOptions); !options.empty()) {
      // The registry is fetched only when options are present.
      const TAGPBExtensionRegistry* registry = rootExtensionRegistry ? rootExtensionRegistry() : nullptr;
      mutableExtras().options = TAGPBFieldOptions::parseFromData(options, registry);
    }
  }
  // Raises "Class %s not defined" when className names no registered class.
  if (isMessage()) resolved_ = &TAGPBMessageClass::requiredClassNamed(description.className);
  if (type() == TAGPBDataType::Enum) {
    // An enum field needs either a registered enum descriptor or a verifier in its record.
    // isValidEnumValue calls whichever applies, so one missing is reported here instead.
    if (description.flags & TAGPBFieldHasEnumDescriptor) {
      resolved_ = &TAGPBEnumDescriptor::requiredDescriptorForName(description.className);
    } else if (!description.enumVerifier) {
      TAGPBRaise(kInternalInconsistency, platform::format("Enum field %s has no verifier", description.name));
    }
  }
}

const TAGPBFieldDescriptor::Names& TAGPBFieldDescriptor::names() const {
  std::atomic<Names*>& slot = names_.slot();
  // The acquire load pairs with the acq_rel exchange below, so a reader that sees the pointer also
  // sees finished strings.
  if (const Names* made = slot.load(std::memory_order_acquire)) return *made;
  const std::string name = capitalised(description_->name);
  auto made = std::make_unique<Names>();
  made->getter = description_->name;
  made->setter = "set" + name;
  // Repeated fields leave has and setHas empty.
  if (!isRepeated()) {
    made->has = "has" + name;
    made->setHas = "setHas" + name;
  }
  made->textFormat = textFormatNameOf(*description_);
  Names* expected = nullptr;
  // The thread whose exchange succeeds gives ownership to the slot, freed in
  // LazyNames::deleteNames. A losing thread frees its own copy and returns the one already stored
  // in expected.
  if (slot.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) return *made.release();
  return *expected;
}

const TAGPBFieldDescriptor::Extras& TAGPBFieldDescriptor::noExtras() {
  // A function-local static, so that it is made even when first used during another file's static
  // initialisation.
  static const Extras none;
  return none;
}

TAGPBFieldDescriptor::Extras& TAGPBFieldDescriptor::mutableExtras() {
  // Allocated on first need and owned, freed in deleteExtras from the destructor. When resolve
  // runs a second time it reuses the same extras.
  if (!extras_) extras_ = new Extras;
  return *extras_;
}

void TAGPBFieldDescriptor::deleteExtras() { delete extras_; }

void TAGPBFieldDescriptor::LazyNames::deleteNames() { delete names_.load(std::memory_order_relaxed); }

bool TAGPBFieldDescriptor::holdsObject() const {
  return isRepeated() || isMessage() || type() == TAGPBDataType::String || type() == TAGPBDataType::Bytes;
}

TAGPBValueUnion TAGPBFieldDescriptor::defaultValue() const {
  // Repeated fields get the record's union unchanged; a message or group field raises below.
  if (isRepeated()) return description_->defaultValue;
  if (isMessage()) TAGPBRaise(kInternalInconsistency, "-defaultValue called for a message field");
  TAGPBValueUnion value = description_->defaultValue;
  // Points into defaultString(), which lives as long as the descriptor; without a default that is
  // the shared empty text.
  if (type() == TAGPBDataType::String) value.valueString = defaultString().c_str();
  // Readers of the length-prefixed data then see zero bytes.
  if (type() == TAGPBDataType::Bytes && !hasDefaultValue()) value.valueData = kNoBytes;
  return value;
}

bool TAGPBFieldDescriptor::isValidEnumValue(std::int32_t value) const {
  if (type() != TAGPBDataType::Enum) TAGPBRaise(kInternalInconsistency, "Field Must be of type TAGPBTypeEnum");
  const TAGPBEnumDescriptor* described = enumDescriptor();
  // resolve has already raised for an enum field with neither a descriptor nor a verifier.
  return described ? described->isValidValue(value) : description_->enumVerifier(value);
}

// --- Messages -----------------------------------------------------------

namespace {

// Places arrays one after another in one block, each aligned for its type.
class TableLayout {
 public:
  template <class T>
  std::size_t add(std::size_t count) {
    // The block comes from new[], so each array is aligned only if its type needs no more than the
    // default new alignment.
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    // Rounds up to the type's alignment: an offset of 10 with alignment 8 becomes 16.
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

// Raises NSInternalInconsistencyException for records that break the rules
// the layout relies on: ascending unique numbers, one label a field, packed
// only for repeated scalars.
void checkRecords(const TAGPBMessageClass& messageClass, std::span<const TAGPBMessageFieldDescription> records) {
  // Starting at 0 rejects field number 0, and the <= rejects both duplicates and descending
  // numbers.
  std::uint32_t previousNumber = 0;
  for (const auto& field : records) {
    if (field.number <= previousNumber) {
      TAGPBRaise(kInternalInconsistency,
                 platform::format("Fields of %s are not in ascending number order at %s", messageClass.name(), field.name));
    }
    if (labelCount(field.flags) != 1) {
      TAGPBRaise(kInternalInconsistency,
                 platform::format("Field %s of %s needs exactly one label", field.name, messageClass.name()));
    }
    // Only repeated scalar and enum fields may be packed.
    const bool packable = field.dataType != TAGPBDataType::Bytes && field.dataType != TAGPBDataType::String &&
                          field.dataType != TAGPBDataType::Message && field.dataType != TAGPBDataType::Group;
    if ((field.flags & TAGPBFieldPacked) && (!(field.flags & TAGPBFieldRepeated) || !packable)) {
      TAGPBRaise(kInternalInconsistency,
                 platform::format("Field %s of %s cannot be packed", field.name, messageClass.name()));
    }
    previousNumber = field.number;
  }
}

void findEnums(std::span<const TAGPBMessageEnumDescription> records, const TAGPBEnumDescriptor** enums) {
  for (std::size_t i = 0; i < records.size(); ++i) {
    // Each declared enum must be registered; a missing one raises "Unable to find enum
    // descriptor".
    enums[i] = &TAGPBEnumDescriptor::requiredDescriptorForName(records[i].name);
  }
}

}  // namespace

// Checks the records, counts and places every table in one block, fills them, constructs the field
// descriptors and enum and range entries, then points the members at the block.
TAGPBDescriptor::TAGPBDescriptor(const TAGPBMessageClass& messageClass, const TAGPBMessageDescription& description)
    : messageClass_(&messageClass), wireFormat_(description.wireFormat) {
  const auto records = description.fields;
  checkRecords(messageClass, records);
  const TAGPBTableCounts counts = TAGPBCountTables(description);

  // A small class takes a few hundred bytes in one block rather than a
  // dozen allocations and a table of 256 tags.
  TableLayout blockLayout;
  const std::size_t fieldsAt = blockLayout.add<TAGPBFieldDescriptor>(counts.fields);
  const std::size_t encodingsAt = blockLayout.add<TAGPBFieldEncoding>(counts.fields);
  const std::size_t byHasIndexAt = blockLayout.add<TAGPBFieldEncoding>(counts.encodingsByHasIndex);
  const std::size_t fieldIndexByHasIndexAt = blockLayout.add<std::uint32_t>(counts.fieldIndexByHasIndex);
  const std::size_t slotOffsetsAt = blockLayout.add<std::uint32_t>(counts.objectSlots);
  const std::size_t enumsAt = blockLayout.add<const TAGPBEnumDescriptor*>(counts.enums);
  const std::size_t rangesAt = blockLayout.add<TAGPBExtensionRange>(counts.ranges);
  const std::size_t tagTableAt = blockLayout.add<std::uint8_t>(counts.smallTagLimit);
  const std::size_t arraySlotKindsAt = blockLayout.add<std::uint8_t>(counts.arraySlots);
  // The bytes are left uninitialised; each array is constructed or written below. The size is at
  // least one byte, so the block exists even when every count is zero.
  tables_ = std::make_unique_for_overwrite<std::byte[]>(std::max<std::size_t>(blockLayout.size(), 1));
  std::byte* const block = tables_.get();

  // Slot offsets are needed only to construct the field descriptors, so they stay in a temporary
  // vector.
  std::vector<std::uint32_t> offsets(counts.fields);
  auto* encodings = at<TAGPBFieldEncoding>(block, encodingsAt);
  auto* byHasIndex = at<TAGPBFieldEncoding>(block, byHasIndexAt);
  auto* fieldIndexByHasIndex = at<std::uint32_t>(block, fieldIndexByHasIndexAt);
  auto* slotOffsets = at<std::uint32_t>(block, slotOffsetsAt);
  auto* arraySlotKinds = at<std::uint8_t>(block, arraySlotKindsAt);
  auto* tagTable = at<std::uint8_t>(block, tagTableAt);
  // The encoding arrays are value-constructed because TAGPBLayOutTables assigns into them. The
  // integer tables are plain bytes it writes in full.
  std::uninitialized_value_construct_n(encodings, counts.fields);
  std::uninitialized_value_construct_n(byHasIndex, counts.encodingsByHasIndex);
  const TAGPBTableLayout layout = TAGPBLayOutTables(
      records, {.offsets = offsets,
                .encodings = {encodings, counts.fields},
                .encodingsByHasIndex = {byHasIndex, counts.encodingsByHasIndex},
                .fieldIndexByHasIndex = {fieldIndexByHasIndex, counts.fieldIndexByHasIndex},
                .slotOffsets = {slotOffsets, counts.objectSlots},
                .arraySlotKinds = {arraySlotKinds, counts.arraySlots},
                .tagTable = {tagTable, counts.smallTagLimit}});

  fields_ = at<TAGPBFieldDescriptor>(block, fieldsAt);
  auto* enums = at<const TAGPBEnumDescriptor*>(block, enumsAt);
  try {
    // fieldCount_ counts the descriptors constructed so far. After a throw, exactly those are
    // destroyed, and tables_ frees the block as the constructor unwinds.
    for (; fieldCount_ < counts.fields; ++fieldCount_) {
      new (fields_ + fieldCount_) TAGPBFieldDescriptor(records[fieldCount_], offsets[fieldCount_],
                                                       description.rootExtensionRegistry);
    }
    findEnums(description.enums, enums);
  } catch (...) {
    std::destroy_n(fields_, fieldCount_);
    throw;
  }
  auto* ranges = at<TAGPBExtensionRange>(block, rangesAt);
  for (std::size_t i = 0; i < counts.ranges; ++i) new (ranges + i) TAGPBExtensionRange(description.ranges[i]);

  encodings_ = encodings;
  // When no separate by-has-bit table was counted, the field-order encodings serve instead, which
  // is right when every has-bit equals its field index.
  encodingsByHasIndex_ = counts.encodingsByHasIndex ? byHasIndex : encodings;
  fieldIndexByHasIndex_ = counts.fieldIndexByHasIndex ? fieldIndexByHasIndex : nullptr;
  slotOffsets_ = slotOffsets;
  arraySlotKinds_ = arraySlotKinds;
  fieldIndexBySmallTag_ = tagTable;
  enums_ = {enums, counts.enums};
  extensionRanges_ = {ranges, counts.ranges};
  adopt(layout);
}

// The fields were constructed from the records when the program was built, so here they are only
// resolved. tables_ stays null, so the destructor leaves them alone.
TAGPBDescriptor::TAGPBDescriptor(const TAGPBMessageClass& messageClass, const TAGPBMessageDescription& description,
                                 const TAGPBClassTables& tables)
    : messageClass_(&messageClass), wireFormat_(description.wireFormat) {
  checkRecords(messageClass, description.fields);
  const std::size_t count = description.fields.size();
  // If one field raises, the fields before it keep what they resolved; a retry resolves them again
  // and makes the same.
  for (std::size_t i = 0; i < count; ++i) tables.fields[i].resolve(description.rootExtensionRegistry);
  findEnums(description.enums, tables.enums);
  fieldCount_ = count;
  fields_ = tables.fields;
  encodings_ = tables.encodings;
  encodingsByHasIndex_ = tables.encodingsByHasIndex ? tables.encodingsByHasIndex : tables.encodings;
  fieldIndexByHasIndex_ = tables.fieldIndexByHasIndex;
  slotOffsets_ = tables.slotOffsets;
  arraySlotKinds_ = tables.arraySlotKinds;
  fieldIndexBySmallTag_ = tables.tagTable;
  enums_ = {tables.enums, description.enums.size()};
  // The ranges were already converted in the constant tables, so only the span is set.
  extensionRanges_ = {tables.ranges, description.ranges.size()};
  adopt(tables.layout);
}

void TAGPBDescriptor::adopt(const TAGPBTableLayout& layout) {
  // Copies the layout's scalar results and slot-list boundaries; slotOffsets uses those boundaries
  // to cut each kind's span.
  std::copy(std::begin(layout.slotListStart), std::end(layout.slotListStart), slotListStart_);
  smallTagLimit_ = layout.smallTagLimit;
  storageSize_ = layout.storageSize;
  hasBitWordCount_ = layout.hasBitWordCount;
  objectSlotsOffset_ = layout.objectSlotsOffset;
  hasBitsInFieldOrder_ = layout.hasBitsInFieldOrder;
  smallTagsCoverEveryField_ = layout.smallTagsCoverEveryField;
}

// The fields of constant tables stay: they are the class's, for the life of
// the process.
TAGPBDescriptor::~TAGPBDescriptor() {
  // Only the heap path constructed these fields; constant tables keep theirs for the life of the
  // process.
  if (tables_) std::destroy_n(fields_, fieldCount_);
}

const std::string& TAGPBDescriptor::name() const { return messageClass_->name(); }

const TAGPBFieldDescriptor* TAGPBDescriptor::fieldWithNumber(std::uint32_t number) const {
  return firstMatch(fields(), [&](const TAGPBFieldDescriptor& field) { return field.number() == number; });
}

const TAGPBFieldDescriptor* TAGPBDescriptor::fieldWithName(std::string_view name) const {
  return firstMatch(fields(), [&](const TAGPBFieldDescriptor& field) { return name == field.name(); });
}

const TAGPBEnumDescriptor* TAGPBDescriptor::enumWithName(std::string_view name) const {
  // firstMatch yields a pointer to the stored pointer, hence the dereference.
  auto found = firstMatch(enums_, [&](const TAGPBEnumDescriptor* e) { return e->name() == name; });
  return found ? *found : nullptr;
}

TAGPBMessageClass::TAGPBMessageClass(std::string name, const std::type_info& cppType, Factory factory,
                                     TAGPBMessageDescription description)
    : name_(std::move(name)), cppType_(&cppType), factory_(factory), description_(description) {}

TAGPBMessageClass::TAGPBMessageClass(std::string name, const std::type_info& cppType, Factory factory,
                                     TAGPBMessageDescription description, const TAGPBClassTables& tables)
    : name_(std::move(name)), cppType_(&cppType), factory_(factory), description_(description), tables_(tables) {}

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

// Answers true, so that a static bool can be initialised with it and the class registered before
// main().
bool TAGPBMessageClass::registerClass(const TAGPBMessageClass& messageClass) {
  NameRegistry& registry = NameRegistry::shared();
  registry.add(registry.classes, messageClass.name(), &messageClass);
  return true;
}

const TAGPBDescriptor& TAGPBMessageClass::buildDescriptor() const {
  // The mutex serialises builders, so the relaxed load below is enough; the release stores pair
  // with descriptor()'s acquire load.
  platform::MutexLock lock(buildMutex_);
  if (const TAGPBDescriptor* built = descriptor_.load(std::memory_order_relaxed)) return *built;
  if (tables_) {
    // Built in the room the class's tables keep for it, never destroyed.
    const auto* built = new (tables_->descriptorStorage) TAGPBDescriptor(*this, description_, *tables_);
    descriptor_.store(built, std::memory_order_release);
    return *built;
  }
  // Owned by built_; after a failure, built_ and descriptor_ stay null and the build is retried.
  built_ = std::make_unique<TAGPBDescriptor>(*this, description_);
  descriptor_.store(built_.get(), std::memory_order_release);
  return *built_;
}

}  // namespace fv
