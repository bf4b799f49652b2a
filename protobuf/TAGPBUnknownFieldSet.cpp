/*
 * Keeps the fields a parsed message could not place, in a map ordered by field number whose values
 * are TAGPBMutableField objects, each with five lists that are created on first use. Reading runs
 * mergeFromData, then mergeFromCodedInputStream, then mergeFieldFrom per tag, which picks a list
 * by the tag's wire type through fieldBuilder; a group is read into a new nested set. Writing and
 * sizing walk the map in ascending number. Inside a field they take all varints, then fixed32s,
 * fixed64s, length-delimited values and groups, so the output can order values differently from
 * the input. Each size function adds up exactly what its write function writes, so data() can
 * allocate its buffer before writing.
 */
#include "protobuf/TAGPBUnknownFieldSet.h"

#include "platform/core/Error.h"
#include "platform/core/Format.h"
#include "protobuf/TAGPBExceptions.h"
#include "protobuf/TAGPBTextFormat.h"

namespace fv {

namespace {

using VT = TAGPBArrayValueType;

// A null list and an empty one count as equal: when either count is zero the result is whether
// both are zero, so only two non-empty lists reach TAGPBMutableArray::isEqual.
bool listsEqual(const std::shared_ptr<TAGPBMutableArray>& a, const std::shared_ptr<TAGPBMutableArray>& b) {
  const std::size_t countA = a ? a->count() : 0;
  const std::size_t countB = b ? b->count() : 0;
  if (countA == 0 || countB == 0) return countA == countB;
  return a->isEqual(*b);
}

// Creates the list on first use with the element type given; later calls return the existing list
// and ignore type.
TAGPBMutableArray& listOf(std::shared_ptr<TAGPBMutableArray>& list, VT type) {
  if (!list) list = std::make_shared<TAGPBMutableArray>(type);
  return *list;
}

// Nothing happens, not even a change notice, when other is null or empty. A missing list becomes a
// mutable copy rather than other's array itself, so values added to the source field later do not
// show up here.
void appendList(std::shared_ptr<TAGPBMutableArray>& list, const std::shared_ptr<TAGPBMutableArray>& other) {
  if (!other || other->count() == 0) return;
  TAGPBContentGeneration::noteChange();
  if (list) {
    list->appendArray(other.get());
  } else {
    list = other->mutableCopy();
  }
}

// A missing list stays null in the copy instead of becoming an empty one.
std::shared_ptr<TAGPBMutableArray> copyOf(const std::shared_ptr<TAGPBMutableArray>& list) {
  return list ? list->mutableCopy() : nullptr;
}

// Only zero is rejected. fieldBuilder does not call this, so parsing and mergeUnknownFields can
// still create field 0.
void raiseUnlessValidNumber(std::int32_t number) {
  if (number == 0) TAGPBRaise(platform::exception_names::kInvalidArgument, "Zero is not a valid field number.");
}

// Calls each with every index of a non-null list; count() is read again on each pass.
template <class Each>
void forEachElement(const std::shared_ptr<TAGPBMutableArray>& list, Each each) {
  if (!list) return;
  for (std::size_t i = 0; i < list->count(); ++i) each(i);
}

}  // namespace

// --- TAGPBField ---------------------------------------------------------

bool TAGPBField::isEqual(const platform::Object& other) const {
  // Any object that is not a TAGPBField compares unequal.
  const auto* field = dynamic_cast<const TAGPBField*>(&other);
  return field != nullptr && isEqual(*field);
}

bool TAGPBField::isEqual(const TAGPBField& other) const {
  // Only the five lists are compared, not number_; the identity test skips the list walks when a
  // field is compared with itself.
  if (this == &other) return true;
  return listsEqual(varints_, other.varints_) && listsEqual(fixed32s_, other.fixed32s_) &&
         listsEqual(fixed64s_, other.fixed64s_) && listsEqual(lengthDelimited_, other.lengthDelimited_) &&
         listsEqual(groups_, other.groups_);
}

// Values are grouped by kind, not by arrival: values read as varint 5, fixed32 5, varint 5 are
// written as both varints and then the fixed32.
void TAGPBField::writeToOutput(TAGPBCodedOutputStream& output) const {
  if (varints_) output.writeUInt64s(number_, *varints_, 0);
  if (fixed32s_) output.writeFixed32s(number_, *fixed32s_, 0);
  if (fixed64s_) output.writeFixed64s(number_, *fixed64s_, 0);
  if (lengthDelimited_) output.writeDatas(number_, *lengthDelimited_);
  if (groups_) output.writeGroups(number_, *groups_);
}

// Must add up the same lists with the same arguments as writeToOutput, since data() sizes its
// buffer from this sum.
std::size_t TAGPBField::serializedSize() const {
  std::size_t size = 0;
  if (varints_) size += TAGPBComputeUInt64sSize(number_, *varints_, 0);
  if (fixed32s_) size += TAGPBComputeFixed32sSize(number_, *fixed32s_, 0);
  if (fixed64s_) size += TAGPBComputeFixed64sSize(number_, *fixed64s_, 0);
  if (lengthDelimited_) size += TAGPBComputeDatasSize(number_, *lengthDelimited_);
  if (groups_) size += TAGPBComputeGroupsSize(number_, *groups_);
  return size;
}

// Values in the other four lists are skipped entirely in this form.
void TAGPBField::writeAsMessageSetExtensionToOutput(TAGPBCodedOutputStream& output) const {
  forEachElement(lengthDelimited_, [&](std::size_t i) {
    output.writeRawMessageSetExtension(number_, lengthDelimited_->objectAtIndex(i).asData());
  });
}

// Counts the same values that writeAsMessageSetExtensionToOutput writes, so the buffer sized from
// it is filled exactly.
std::size_t TAGPBField::serializedSizeAsMessageSetExtension() const {
  std::size_t size = 0;
  forEachElement(lengthDelimited_, [&](std::size_t i) {
    size += TAGPBComputeRawMessageSetExtensionSize(number_, lengthDelimited_->objectAtIndex(i).asData());
  });
  return size;
}

std::string TAGPBField::description() const {
  std::string out = platform::format("<TAGPBMutableField %p>: Field: %d {\n", static_cast<const void*>(this), number_);
  forEachElement(varints_, [&](std::size_t i) { out += platform::format(" %llu\n", varints_->uint64AtIndex(i)); });
  forEachElement(fixed32s_, [&](std::size_t i) { out += platform::format(" %u\n", fixed32s_->uint32AtIndex(i)); });
  forEachElement(fixed64s_, [&](std::size_t i) { out += platform::format(" %llu\n", fixed64s_->uint64AtIndex(i)); });
  // Length-delimited values and groups print through %@; the tests show bytes as hex in angle
  // brackets and a group as its own description.
  forEachElement(lengthDelimited_,
                 [&](std::size_t i) { out += platform::format(" %@\n", lengthDelimited_->objectAtIndex(i)); });
  forEachElement(groups_, [&](std::size_t i) { out += platform::format(" %@\n", groups_->objectAtIndex(i)); });
  return out + "}";
}

// --- TAGPBMutableField --------------------------------------------------

void TAGPBMutableField::addVarint(std::uint64_t value) { listOf(varints_, VT::UInt64).addUInt64(value); }

// Fixed32 values go in a UInt32 array, while varints and fixed64s both use UInt64 arrays.
void TAGPBMutableField::addFixed32(std::uint32_t value) { listOf(fixed32s_, VT::UInt32).addUInt32(value); }

void TAGPBMutableField::addFixed64(std::uint64_t value) { listOf(fixed64s_, VT::UInt64).addUInt64(value); }

void TAGPBMutableField::addLengthDelimited(platform::Bytes value) {
  listOf(lengthDelimited_, VT::Object).addObject(std::move(value));
}

// Stores the set object itself, upcast to platform::Object. mergeFromField and copy pass a fresh
// copy here so that no set is shared.
void TAGPBMutableField::addGroup(std::shared_ptr<TAGPBUnknownFieldSet> value) {
  listOf(groups_, VT::Object).addObject(std::shared_ptr<platform::Object>(std::move(value)));
}

void TAGPBMutableField::mergeFromField(const TAGPBField& other) {
  // Each appendList copies values out of other, so this field never holds other's arrays.
  appendList(varints_, other.varintList());
  appendList(fixed32s_, other.fixed32List());
  appendList(fixed64s_, other.fixed64List());
  appendList(lengthDelimited_, other.lengthDelimitedList());
  // Groups are sets that can change: take copies. The count is read first
  // because `other` may be this field.
  const auto& groups = other.groupList();
  const std::size_t count = groups ? groups->count() : 0;
  // A group from other is copied before it is added, so later changes to nested sets in either
  // field stay apart.
  for (std::size_t i = 0; i < count; ++i) addGroup(groups->objectAtIndex(i).asObject<TAGPBUnknownFieldSet>()->copy());
}

std::shared_ptr<TAGPBMutableField> TAGPBMutableField::copy() const {
  // The number carries over. Groups go through addGroup so that each copy's nested sets are its
  // own.
  auto field = std::make_shared<TAGPBMutableField>(number_);
  field->varints_ = copyOf(varints_);
  field->fixed32s_ = copyOf(fixed32s_);
  field->fixed64s_ = copyOf(fixed64s_);
  field->lengthDelimited_ = copyOf(lengthDelimited_);
  forEachElement(groups_, [&](std::size_t i) {
    field->addGroup(groups_->objectAtIndex(i).asObject<TAGPBUnknownFieldSet>()->copy());
  });
  return field;
}

// --- TAGPBUnknownFieldSet -----------------------------------------------

std::shared_ptr<TAGPBUnknownFieldSet> TAGPBUnknownFieldSet::copy() const {
  auto set = std::make_shared<TAGPBUnknownFieldSet>();
  // Each field is copied, so the new set shares no field object with this one.
  for (const auto& [number, field] : fields_) set->fields_.emplace(number, field->copy());
  return set;
}

bool TAGPBUnknownFieldSet::isEqual(const platform::Object& other) const {
  const auto* set = dynamic_cast<const TAGPBUnknownFieldSet*>(&other);
  return set != nullptr && isEqual(*set);
}

bool TAGPBUnknownFieldSet::isEqual(const TAGPBUnknownFieldSet& other) const {
  if (this == &other) return true;
  // With equal sizes the two ordered maps can be walked in lockstep, pairing entries by position;
  // since both are sorted by number, any difference in keys shows up as a->first != b->first.
  if (fields_.size() != other.fields_.size()) return false;
  for (auto a = fields_.begin(), b = other.fields_.begin(); a != fields_.end(); ++a, ++b) {
    if (a->first != b->first || !a->second->isEqual(*b->second)) return false;
  }
  return true;
}

std::shared_ptr<TAGPBMutableField> TAGPBUnknownFieldSet::getField(std::int32_t number) const {
  auto it = fields_.find(number);
  // The stored pointer is returned, so changes made through it alter this set.
  return it == fields_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<TAGPBMutableField>> TAGPBUnknownFieldSet::sortedFields() const {
  std::vector<std::shared_ptr<TAGPBMutableField>> out;
  out.reserve(fields_.size());
  // std::map iterates in ascending key order, which gives the sort with no extra step.
  for (const auto& entry : fields_) out.push_back(entry.second);
  return out;
}

void TAGPBUnknownFieldSet::addField(std::shared_ptr<TAGPBMutableField> field) {
  // The number check comes first, so a rejected field leaves the set and the change notice
  // untouched; a field already stored under that number is dropped.
  raiseUnlessValidNumber(field->number());
  TAGPBContentGeneration::noteChange();
  fields_[field->number()] = std::move(field);
}

TAGPBMutableField& TAGPBUnknownFieldSet::fieldBuilder(std::int32_t number) {
  // operator[] inserts a null pointer for a new number, which is then filled; no number check and
  // no change notice happen here.
  auto& field = fields_[number];
  if (!field) field = std::make_shared<TAGPBMutableField>(number);
  return *field;
}

void TAGPBUnknownFieldSet::mergeField(const TAGPBField& field) {
  // For a missing number, merging into a new empty field leaves it holding copies of the other
  // field's values.
  raiseUnlessValidNumber(field.number());
  fieldBuilder(field.number()).mergeFromField(field);
}

// Merging a set into itself doubles every list. fieldBuilder finds each number already present, so
// the map being walked gains no entry, and the group count is read before any group is appended.
void TAGPBUnknownFieldSet::mergeUnknownFields(const TAGPBUnknownFieldSet& other) {
  // A field of number 0 can come from parsing; it is merged like any other.
  for (const auto& [number, field] : other.fields_) fieldBuilder(number).mergeFromField(*field);
}

void TAGPBUnknownFieldSet::mergeVarintField(std::int32_t number, std::int32_t value) {
  raiseUnlessValidNumber(number);
  // Casting through int64 sign-extends: -1 becomes 0xFFFFFFFFFFFFFFFF, which is written as nine
  // 0xff bytes and a final 0x01.
  fieldBuilder(number).addVarint(static_cast<std::uint64_t>(static_cast<std::int64_t>(value)));
}

void TAGPBUnknownFieldSet::mergeFromData(std::span<const std::uint8_t> data) {
  TAGPBCodedInputStream input(data);
  mergeFromCodedInputStream(input, nullptr);
  // Reading stops at tag 0 or at the first tag mergeFieldFrom refuses, and any stop other than 0
  // raises. For example "28 01 0e" stops on tag 14.
  input.checkLastTagWas(0);
}

void TAGPBUnknownFieldSet::mergeFromCodedInputStream(TAGPBCodedInputStream& input, const TAGPBExtensionRegistry*) {
  for (;;) {
    std::int32_t tag = input.readTag();
    // A refused tag ends the loop and stays the stream's last tag, so mergeFromData can check it.
    if (tag == 0 || !mergeFieldFrom(tag, input)) return;
  }
}

bool TAGPBUnknownFieldSet::mergeFieldFrom(std::int32_t tag, TAGPBCodedInputStream& input) {
  // Tag 0x28 gives number 5 and wire type 0; tag 0x1b gives number 3 and wire type 3.
  const std::int32_t number = TAGPBWireFormatGetTagFieldNumber(tag);
  switch (TAGPBWireFormatGetTagWireType(tag)) {
    case 0: fieldBuilder(number).addVarint(input.readUInt64()); return true;
    case 1: fieldBuilder(number).addFixed64(input.readFixed64()); return true;
    case 2: fieldBuilder(number).addLengthDelimited(input.readData()); return true;
    case 3: {
      auto group = std::make_shared<TAGPBUnknownFieldSet>();
      // readGroup fills the nested set before it is attached; in the tests the bytes "1b 08 01 1c"
      // give field 3 holding a set with varint 1.
      input.readGroup(number, *group, nullptr);
      fieldBuilder(number).addGroup(std::move(group));
      return true;
    }
    case 5: fieldBuilder(number).addFixed32(input.readFixed32()); return true;
    default: return false;  // end of group, or not a wire type
  }
}

std::size_t TAGPBUnknownFieldSet::sumOverFields(std::size_t (TAGPBField::*size)() const) const {
  std::size_t total = 0;
  // The member pointer lets one loop sum either serializedSize or
  // serializedSizeAsMessageSetExtension.
  for (const auto& entry : fields_) total += (*entry.second.*size)();
  return total;
}

void TAGPBUnknownFieldSet::writeToCodedOutputStream(TAGPBCodedOutputStream& output) const {
  for (const auto& entry : fields_) entry.second->writeToOutput(output);
}

std::size_t TAGPBUnknownFieldSet::serializedSize() const { return sumOverFields(&TAGPBField::serializedSize); }

platform::Bytes TAGPBUnknownFieldSet::data() const {
  // The buffer is sized exactly before writing, and the stream writes into it in place.
  platform::Bytes bytes(serializedSize());
  TAGPBCodedOutputStream output{std::span<std::uint8_t>(bytes)};
  writeToCodedOutputStream(output);
  return bytes;
}

void TAGPBUnknownFieldSet::writeAsMessageSetTo(TAGPBCodedOutputStream& output) const {
  // Fields go out in ascending number order, as with normal writing.
  for (const auto& entry : fields_) entry.second->writeAsMessageSetExtensionToOutput(output);
}

std::size_t TAGPBUnknownFieldSet::serializedSizeAsMessageSet() const {
  return sumOverFields(&TAGPBField::serializedSizeAsMessageSetExtension);
}

bool TAGPBUnknownFieldSet::isFieldTag(std::int32_t tag) {
  // Only wire type 4 makes this false. Tag 0x0c (field 1, type 4) is not a field tag, but 0x0b is,
  // and so are tags with wire types 6 or 7.
  return TAGPBWireFormatGetTagWireType(tag) != static_cast<std::int32_t>(TAGPBWireFormat::EndGroup);
}

std::string TAGPBUnknownFieldSet::description() const {
  // The text form comes from TAGPBTextFormatForUnknownFieldSet with a two-blank indent; an empty
  // set prints just the prefix and the closing brace.
  return platform::format("<TAGPBUnknownFieldSet %p>: TextFormat: {\n", static_cast<const void*>(this)) +
         TAGPBTextFormatForUnknownFieldSet(this, "  ") + "}";
}

}  // namespace fv
