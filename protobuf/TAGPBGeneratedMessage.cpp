/*
 * Stores a generated message's fields in a block laid out by its descriptor right after the
 * object: has-bit words first, then scalars, then contiguous runs of string, bytes, sub-message
 * pointer and array slots. Typed accessors check the field's accessor shape and read or write that
 * block, and every change ends in becomeVisibleToAutocreator(), which notes a content change and
 * attaches an autocreated child to its parent. Parsing runs through the nested Parser, which
 * numbers each outermost parse on a thread so that sub-messages made by that parse are merged in
 * place. Writing first sizes the tree with serializedSize(), cached per content generation, then
 * writes straight into a buffer with room or field by field through the stream; extensions and
 * unknown fields live in rare parts made on first need.
 */
#include "protobuf/TAGPBGeneratedMessage.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <type_traits>

#include "platform/core/Error.h"
#include "platform/core/Format.h"
#include "protobuf/TAGPBExceptions.h"
#include "protobuf/TAGPBExtensionField.h"
#include "protobuf/TAGPBExtensionRegistry.h"
#include "protobuf/TAGPBScalarOps.h"
#include "protobuf/TAGPBString.h"
#include "protobuf/TAGPBTextFormat.h"

namespace fv {

namespace {

using platform::exception_names::kInternalInconsistency;
using platform::exception_names::kInvalidArgument;
using platform::exception_names::kRange;
using DT = TAGPBDataType;


// The accessor shapes; each data type has one.
enum Shape { kBool, kInt32, kUInt32, kInt64, kUInt64, kFloat, kDouble, kString, kData, kMessage };

// Maps each data type to the accessor that reads it: the signed, zigzag, sfixed and enum 32-bit
// types share kInt32, fixed and plain unsigned share kUInt32 (and likewise for 64 bits), and
// Message and Group share kMessage.
Shape shapeOf(DT type) {
  switch (type) {
    case DT::Bool: return kBool;
    case DT::Fixed32:
    case DT::UInt32: return kUInt32;
    case DT::SFixed32:
    case DT::Int32:
    case DT::SInt32:
    case DT::Enum: return kInt32;
    case DT::Float: return kFloat;
    case DT::Fixed64:
    case DT::UInt64: return kUInt64;
    case DT::SFixed64:
    case DT::Int64:
    case DT::SInt64: return kInt64;
    case DT::Double: return kDouble;
    case DT::Bytes: return kData;
    case DT::String: return kString;
    case DT::Message:
    case DT::Group: return kMessage;
  }
  // Reached only for a value outside the enumerators, since every case of the switch returns.
  return kInt32;
}

// Floats and doubles compare by value, so 0.0 equals -0.0 and a NaN equals nothing, itself
// included. Every other type compares as raw bytes, only as many as TAGPBScalarStorageSize gives
// for the type, so union bytes past that width play no part.
bool scalarsEqual(DT type, TAGPBValueUnion a, TAGPBValueUnion b) {
  if (type == DT::Float) return a.valueFloat == b.valueFloat;
  if (type == DT::Double) return a.valueDouble == b.valueDouble;
  return std::memcmp(&a, &b, TAGPBScalarStorageSize(type)) == 0;
}

// Reads the first sizeof(T) bytes of the union as T; used for the descriptor's default values,
// which are kept in the same union.
template <class T>
T fromUnion(TAGPBValueUnion value) {
  T out;
  std::memcpy(&out, &value, sizeof out);
  return out;
}

platform::Value objectValue(std::shared_ptr<platform::Object> object) { return platform::Value(std::move(object)); }

// Element `index` of a repeated message field: a message of `expected`
// class is recognised by its type alone, anything else must at least be a
// message (NSInvalidArgumentException otherwise).
[[gnu::noinline]] const TAGPBGeneratedMessage& messageElementOfOtherClass(const TAGPBArrayStorage& array,
                                                                          std::size_t index) {
  // Kept out of line so the inlined fast check in messageElement stays small. A message of a
  // subclass or another message class passes the dynamic_cast; any other object raises with the
  // element boxed, and a null element raises with a null value.
  const platform::Object* object = TAGPBArray::pointerElementIn(array, index);
  if (const auto* message = dynamic_cast<const TAGPBGeneratedMessage*>(object)) return *message;
  // The elements block holds shared_ptr<Object> values, so the owning pointer is read back to put
  // the offending object itself in the raised error.
  const auto& element = reinterpret_cast<const std::shared_ptr<platform::Object>*>(array.elements)[index];
  TAGPBRaiseExpected("message", element ? platform::Value(element) : platform::Value());
}

// Element `index` (below the count) of a repeated message field.
[[gnu::always_inline]] inline const TAGPBGeneratedMessage& messageElement(const TAGPBArrayStorage& array,
                                                                         std::size_t index,
                                                                         const TAGPBMessageClass& expected) {
  const platform::Object* object = TAGPBArray::pointerElementIn(array, index);
  // An exact typeid match skips the dynamic_cast; a null element or any other dynamic type goes to
  // the slow path.
  if (object && typeid(*object) == expected.cppType()) [[likely]] {
    return static_cast<const TAGPBGeneratedMessage&>(*object);
  }
  return messageElementOfOtherClass(array, index);
}

// Writing walks the elements of a repeated message field one heap object
// after another, and the time goes into waiting for each one's lines (its
// header and its storage block, which follows it). Asking for an element a
// few places ahead while the current one is sized or written hides most of
// that wait; `lines` is what one element of the class spans.
constexpr std::size_t kMessagePrefetchDistance = 4;
// Rounds header plus storage block up to whole 64-byte lines, capped at 8. For example, a 48-byte
// header and a 100-byte block give (148 + 63) / 64 = 3 lines.
inline std::size_t messageLines(const TAGPBMessageClass& messageClass) {
  return std::min<std::size_t>((sizeof(TAGPBGeneratedMessage) + messageClass.descriptor().storageSize() + 63) / 64, 8);
}
inline void prefetchMessageElement(const TAGPBArrayStorage& array, std::size_t index, std::size_t lines) {
  // Indices past the count and null elements are skipped, so callers can ask for i + 4 near the
  // end of the array without a bounds check of their own.
  if (index >= array.count()) return;
  const auto* at = reinterpret_cast<const char*>(TAGPBArray::pointerElementIn(array, index));
  if (at == nullptr) return;
  for (std::size_t line = 0; line < lines; ++line) __builtin_prefetch(at + line * 64);
}

// A parse on this thread: the messages it makes are its own, so a singular
// sub-message that occurs again is merged into the one it made instead of
// into a fresh copy (which would copy the accumulated contents at every
// occurrence). Numbers are never reused: once they run out (2^31 - 2
// parses), every parse takes kNoParseNumber and merges into copies. A
// message keeps its number in the word of its lock.
constexpr std::uint32_t kNoParseNumber = TAGPBSpinLock::kLargestNumber;
// Counts outermost parses across all threads. Relaxed ordering is enough because only the
// uniqueness of each number matters, not its order against other memory.
std::atomic<std::uint64_t> gLastParse{0};
// Nonzero while a parse runs on this thread, holding the outermost parse's number; nested parses
// reuse it rather than taking their own.
thread_local std::uint32_t tCurrentParse = 0;

// A set of the message's own with the same fields.
std::unique_ptr<TAGPBUnknownFieldSet> copyOfUnknownFields(const TAGPBUnknownFieldSet& set) {
  auto copy = std::make_unique<TAGPBUnknownFieldSet>();
  copy->mergeUnknownFields(set);
  return copy;
}

}  // namespace

// --- Parsing --------------------------------------------------------------

class TAGPBGeneratedMessage::Parser {
 public:
  // Only the parse that finds no number on this thread is outermost; it takes the next global
  // number, and once the count reaches kNoParseNumber, that parse and every later one take
  // kNoParseNumber. The slab is sized from the bytes left in the input.
  explicit Parser(const TAGPBCodedInputStream& input)
      : outermost_(tCurrentParse == 0), slab_(static_cast<std::size_t>(input.bytesUntilEnd())) {
    if (outermost_) {
      const std::uint64_t number = gLastParse.fetch_add(1, std::memory_order_relaxed) + 1;
      tCurrentParse = number < kNoParseNumber ? static_cast<std::uint32_t>(number) : kNoParseNumber;
    }
  }
  // Clearing the number lets the next top-level merge on this thread start a new parse; a nested
  // Parser leaves the number alone.
  ~Parser() {
    if (outermost_) tCurrentParse = 0;
  }
  // A copy would clear the thread's parse number a second time when destroyed, ending the parse
  // early for later sub-messages.
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // Reads one occurrence of field f, whose tag has already been read. Repeated fields append
  // elements, either a packed run under a pushed limit or a run of same-tag elements. Singular
  // strings, bytes and scalars overwrite their slot and set the has-bit, and singular sub-messages
  // merge into any earlier occurrence.
  static void parseField(TAGPBGeneratedMessage& m, const TAGPBFieldDescriptor& f, TAGPBCodedInputStream& in,
                         const TAGPBExtensionRegistry* registry) {
    if (f.isRepeated()) {
      // Sets the has-bit before anything is appended and stops handed-out arrays from telling the
      // message, which already knows the field is set.
      TAGPBArrayStorage& slot = m.arrayForAppending(f);
      TAGPBMutableArray array = m.slotArray(f);
      if (f.isPackable()) {
        // A packed run is one length-prefixed block: the limit confines appendElement to those
        // bytes, and popping restores the outer limit afterwards.
        std::uint64_t oldLimit = in.pushLimit(in.readRawVarint32());
        while (in.bytesUntilLimit() > 0) appendElement(m, f, array, in, registry);
        in.popLimit(oldLimit);
      } else {
        // The elements of a repeated field usually arrive together: make room
        // for the whole run at once, so that a small array takes one block of
        // its own size rather than growing through the steps that adds take.
        if (slot.capacity() == 0) array.reserveForRun(in.countRunOfField(f.tag()));
        // The rest of the run through the same array.
        do {
          appendElement(m, f, array, in, registry);
        } while (in.readTagIf(static_cast<std::int32_t>(f.tag())));
      }
      return;
    }
    switch (f.type()) {
      case DT::String: m.stringSlot(f).assign(in.readStringText()); break;
      case DT::Bytes: m.bytesSlot(f) = in.readData(); break;
      case DT::Message:
      case DT::Group: parseSubMessage(m, f, in, registry); return;
      case DT::Enum: {
        std::int32_t value = in.readEnum();
        // An enum number the field does not accept is kept as an unknown varint under the field's
        // number, and the field itself stays unset.
        if (!f.isValidEnumValue(value)) {
          m.mutableUnknownFields().mergeVarintField(static_cast<std::int32_t>(f.number()), value);
          // Only unknown fields changed, yet an autocreated message still attaches to its parent,
          // because it now has contents to keep.
          m.becomeVisibleToAutocreator();
          return;
        }
        m.storeScalar(f, value);
        break;
      }
      // TAGPBReadScalar reads according to the field's type and passes a value of the matching C++
      // type, so storeScalar writes the right width into the block.
      default: TAGPBReadScalar(f.type(), in, [&](auto value) { m.storeScalar(f, value); }); break;
    }
    // Reached only by strings, bytes, valid enums and other scalars; sub-messages and unknown enum
    // numbers have returned above.
    m.didSetField(f);
  }

 private:
  // The parse-time appends skip capacity and type checks and report whether they fit; when one
  // does not, the ordinary add grows the array and takes the element.
  static void appendElement(TAGPBGeneratedMessage& m, const TAGPBFieldDescriptor& f, TAGPBMutableArray& array,
                            TAGPBCodedInputStream& in, const TAGPBExtensionRegistry* registry) {
    // The run's room was made before it is read (see parseField): each
    // element goes in without add*()'s checks, which take the rest.
    switch (f.type()) {
      case DT::String: array.addObject(in.readStringText()); return;
      case DT::Bytes: array.addObject(in.readData()); return;
      case DT::Message:
      case DT::Group: {
        // Each element is a fresh message stamped with this parse's number, read fully before it
        // goes into the array.
        auto read = newSubMessage(f);
        readInto(*read, f, in, registry);
        std::shared_ptr<platform::Object> element(std::move(read));
        if (!array.appendObjectWhileParsing(element)) array.addObject(std::move(element));
        return;
      }
      case DT::Enum: {
        std::int32_t value = in.readEnum();
        if (!f.isValidEnumValue(value)) {
          m.mutableUnknownFields().mergeVarintField(static_cast<std::int32_t>(f.number()), value);
        } else if (!array.appendWhileParsing(value)) {
          array.addInt32(value);
        }
        return;
      }
      default:
        TAGPBReadScalar(f.type(), in, [&](auto value) {
          if (!array.appendWhileParsing(value)) TAGPBAddScalar(array, value);
        });
        return;
    }
  }

  // A second occurrence of a singular sub-message merges into the first:
  // in place when this parse made it, else into a copy (the present one may
  // be shared with a copy of this message or held by a caller).
  static void parseSubMessage(TAGPBGeneratedMessage& m, const TAGPBFieldDescriptor& f, TAGPBCodedInputStream& in,
                              const TAGPBExtensionRegistry* registry) {
    // messagePointer is null unless the has-bit is set, so an autocreated child that was never set
    // is not merged into.
    TAGPBGeneratedMessage* current = m.messagePointer(f);
    // A child stamped with this thread's number was made by this parse, and nothing else holds it
    // yet. kNoParseNumber is shared by many parses, so it never proves that, and such children
    // always take the copy path.
    if (current && current->readOnlyMutex_.number() == tCurrentParse && tCurrentParse != kNoParseNumber) {
      readInto(*current, f, in, registry);
      return;
    }
    auto target = newSubMessage(f);
    // The earlier occurrence's contents are copied into the new message first, then the new
    // occurrence is read over them.
    if (current) target->mergeFrom(*current);
    readInto(*target, f, in, registry);
    // setMessageField releases the previous child only after the slot holds the new one, and
    // detaches the old child if it was autocreated for this field.
    m.setMessageField(f, std::move(target));
  }

  static std::shared_ptr<TAGPBGeneratedMessage> newSubMessage(const TAGPBFieldDescriptor& f) {
    auto message = f.msgClass()->message();
    // The stamp lives in the lock's word, which parseSubMessage compares with tCurrentParse on a
    // later occurrence of the same field.
    message->readOnlyMutex_.setNumber(tCurrentParse);
    return message;
  }

  static void readInto(TAGPBGeneratedMessage& target, const TAGPBFieldDescriptor& f, TAGPBCodedInputStream& in,
                       const TAGPBExtensionRegistry* registry) {
    // A group has no length prefix: readGroup reads until the end tag carrying this field number.
    if (f.type() == DT::Group) {
      in.readGroup(static_cast<std::int32_t>(f.number()), target, registry);
    } else {
      in.readMessage(target, registry);
    }
  }

  bool outermost_;
  // Kept sizes go stale once, when the outermost parse ends.
  TAGPBContentGeneration::ParseScope changes_;
  // The outermost parse on this thread opens the slab that the messages and
  // arrays of the whole parse are carved from; nested ones share it.
  TAGPBParseSlab::Scope slab_;
};

// --- Creation and storage -----------------------------------------------

// With its shared-pointer control block (24 bytes), a message's head fills
// 80 bytes of a slab: one table pointer, the weak self-reference,
// descriptor, rare parts, kept size and lock, generation.
static_assert(sizeof(TAGPBGeneratedMessage) <= 56);

// The key carries the storage address the allocator set aside. The constructor zeroes everything
// before the object slots and then value-constructs each kind of slot in the rest of the block.
TAGPBGeneratedMessage::TAGPBGeneratedMessage(ConstructionKey key, const TAGPBMessageClass& messageClass)
    : descriptor_(messageClass.descriptor()) {
  // The block is where storage() looks for it: right after the message,
  // which ends its control block (see TAGPBMessageAllocator). A standard
  // library that laid the control block out otherwise would fail here, at
  // the first message made.
  if (*key.storage_ != storage()) std::abort();
  // Zeroing up to objectSlotsOffset clears every has-bit word and scalar, so each field starts
  // unset and getters fall back to defaults.
  std::memset(storage(), 0, descriptor_.objectSlotsOffset());
  constructObjects();
}

TAGPBGeneratedMessage::~TAGPBGeneratedMessage() {
  // The pieces of the parse that made this message (its elements, texts,
  // rare parts and, going down, its sub-messages') go back to their slab
  // in one step.
  TAGPBParseSlab::ReleaseBatch batch;
  // Extensions and slots are dropped while the batch is alive, so everything they free from the
  // slab is returned in that one step.
  dropExtensions();
  destroyObjects();
  // dropExtensions empties the rare parts but keeps them, so the Rare itself is freed here, after
  // the slots.
  delete rare_.load(std::memory_order_relaxed);
}

namespace {

// The slots of one kind lie one after another from the first one's offset
// (see the descriptor's layout), so they are made and destroyed as an
// array rather than one offset at a time.
template <class Slot>
void constructSlots(std::byte* storage, std::span<const std::uint32_t> offsets) {
  if (offsets.empty()) return;
  // Value-construction leaves each slot empty. offsets.front() is the first slot of the kind, and
  // the span's size is the number of slots in the run.
  std::uninitialized_value_construct_n(reinterpret_cast<Slot*>(storage + offsets.front()), offsets.size());
}

template <class Slot>
void destroySlots(std::byte* storage, std::span<const std::uint32_t> offsets) {
  if (offsets.empty()) return;
  // std::launder yields a pointer to the objects living at the address, which a plain cast of the
  // byte storage does not guarantee.
  std::destroy_n(std::launder(reinterpret_cast<Slot*>(storage + offsets.front())), offsets.size());
}

}  // namespace

// Each kind's slots are laid out at these strides (see the descriptor).
static_assert(sizeof(TAGPBStringSlot) == kTAGPBStringSlotSize && sizeof(platform::Bytes) == kTAGPBBytesSlotSize &&
              sizeof(std::shared_ptr<TAGPBGeneratedMessage>) == kTAGPBPointerSlotSize &&
              sizeof(TAGPBArrayStorage) == kTAGPBArraySlotSize);

void TAGPBGeneratedMessage::constructObjects() {
  // Each call covers one contiguous run of slots; the same four kinds are destroyed in
  // destroyObjects.
  constructSlots<TAGPBStringSlot>(storage(), descriptor_.stringSlotOffsets());
  constructSlots<platform::Bytes>(storage(), descriptor_.bytesSlotOffsets());
  constructSlots<MessagePointer>(storage(), descriptor_.messageSlotOffsets());
  constructSlots<TAGPBArrayStorage>(storage(), descriptor_.arraySlotOffsets());
}

void TAGPBGeneratedMessage::destroyObjects() {
  destroySlots<TAGPBStringSlot>(storage(), descriptor_.stringSlotOffsets());
  destroySlots<platform::Bytes>(storage(), descriptor_.bytesSlotOffsets());
  destroySlots<MessagePointer>(storage(), descriptor_.messageSlotOffsets());
  // Only the arrays that hold elements (most are empty) are looked at
  // further.
  const auto arrays = descriptor_.arraySlotOffsets();
  const std::uint8_t* kinds = descriptor_.arraySlotKinds();
  for (std::size_t i = 0; i < arrays.size(); ++i) {
    TAGPBArrayStorage& slot = slotAt<TAGPBArrayStorage>(arrays[i]);
    // An array whose elements pointer is null owns no block, so nothing needs destroying.
    if (slot.elements == nullptr) continue;
    // Each kind byte packs the array's value type with a flag for message elements, which are kept
    // as pointers rather than as values.
    const bool messages = (kinds[i] & TAGPBDescriptor::kArrayOfMessages) != 0;
    TAGPBArray::destroyStorage(
        slot, static_cast<TAGPBArrayValueType>(kinds[i] & ~TAGPBDescriptor::kArrayOfMessages),
        messages ? TAGPBObjectElements::Pointers : TAGPBObjectElements::Values);
  }
}

const TAGPBFieldDescriptor& TAGPBGeneratedMessage::fieldAt(std::size_t index) const {
  // An out-of-range index raises rather than reading past the descriptor's field list.
  if (index >= descriptor_.fields().size()) TAGPBRaise(kInternalInconsistency, "NULL typeptr");
  return descriptor_.fields()[index];
}

[[gnu::always_inline]] inline bool TAGPBGeneratedMessage::hasBit(const TAGPBFieldDescriptor& field) const {
  std::uint32_t word;
  // Has-bits are 32-bit words at the start of the block. For example, hasIndex 37 reads the word
  // at byte 4 and tests bit 5; memcpy makes no alignment assumption about the block.
  std::memcpy(&word, storage() + field.hasIndex() / 32 * 4, sizeof word);
  return (word >> (field.hasIndex() % 32)) & 1;
}

void TAGPBGeneratedMessage::setHasBit(const TAGPBFieldDescriptor& field, bool value) {
  // A change is noted even when a bit is cleared, so that cached sizes recompute afterwards.
  TAGPBContentGeneration::noteChange(this);
  std::byte* at = storage() + field.hasIndex() / 32 * 4;
  std::uint32_t word;
  std::memcpy(&word, at, sizeof word);
  const std::uint32_t bit = 1u << (field.hasIndex() % 32);
  word = value ? (word | bit) : (word & ~bit);
  std::memcpy(at, &word, sizeof word);
}

platform::Value TAGPBGeneratedMessage::boxedObject(const TAGPBFieldDescriptor& field) const {
  // Only string and bytes fields: any type other than String is read as a bytes slot.
  return field.type() == DT::String ? platform::Value(stringSlot(field).text()) : platform::Value(bytesSlot(field));
}

template <class T>
T TAGPBGeneratedMessage::loadScalar(const TAGPBFieldDescriptor& field) const {
  T value;
  std::memcpy(&value, storage() + field.offset(), sizeof value);
  return value;
}

template <class T>
void TAGPBGeneratedMessage::storeScalar(const TAGPBFieldDescriptor& field, T value) {
  std::memcpy(storage() + field.offset(), &value, sizeof value);
}

void TAGPBGeneratedMessage::setScalarValue(const TAGPBFieldDescriptor& field, TAGPBValueUnion value) {
  // Copies only the type's stored width from the union, so the neighbouring scalars in the block
  // are left untouched.
  std::memcpy(storage() + field.offset(), &value, TAGPBScalarStorageSize(field.type()));
}

const std::string& TAGPBStringSlot::emptyText() {
  // Allocated once and never freed, so the returned reference stays valid through static
  // destruction.
  static const std::string* empty = new std::string;
  return *empty;
}

// --- Accessors ------------------------------------------------------------

namespace {

[[noreturn]] void raiseWrongAccessor(const TAGPBFieldDescriptor& field) {
  TAGPBRaise(kInternalInconsistency, platform::format("Wrong accessor for field %s", field.name()));
}

// `field`, if it is singular and its type has this accessor shape.
const TAGPBFieldDescriptor& checked(const TAGPBFieldDescriptor& field, Shape shape) {
  // Repeated fields and fields of another shape both raise. For example, getInt32 on a Fixed32
  // field raises, because Fixed32 maps to kUInt32.
  if (field.isRepeated() || shapeOf(field.type()) != shape) raiseWrongAccessor(field);
  return field;
}

// `field`, if it is repeated (or not) as the accessor expects.
const TAGPBFieldDescriptor& checkedRepeated(const TAGPBFieldDescriptor& field, bool repeated) {
  if (field.isRepeated() != repeated) raiseWrongAccessor(field);
  return field;
}

}  // namespace

template <class T>
T TAGPBGeneratedMessage::getScalar(std::size_t index, int shape) const {
  const auto& field = checked(fieldAt(index), static_cast<Shape>(shape));
  // An unset field yields the descriptor's default, not whatever bytes happen to sit in the block.
  return hasBit(field) ? loadScalar<T>(field) : fromUnion<T>(field.defaultValue());
}

template <class T>
void TAGPBGeneratedMessage::setScalar(std::size_t index, int shape, T value) {
  const auto& field = checked(fieldAt(index), static_cast<Shape>(shape));
  // The value is stored before the has-bit is set, then an autocreated message attaches to its
  // parent.
  storeScalar(field, value);
  setHasBit(field, true);
  becomeVisibleToAutocreator();
}

// The shape each getter and setter passes decides which field types it accepts; see shapeOf for
// the mapping.
bool TAGPBGeneratedMessage::getBool(std::size_t index) const { return getScalar<bool>(index, kBool); }
void TAGPBGeneratedMessage::setBool(std::size_t index, bool value) { setScalar(index, kBool, value); }
std::int32_t TAGPBGeneratedMessage::getInt32(std::size_t index) const { return getScalar<std::int32_t>(index, kInt32); }
void TAGPBGeneratedMessage::setInt32(std::size_t index, std::int32_t value) { setScalar(index, kInt32, value); }
std::uint32_t TAGPBGeneratedMessage::getUInt32(std::size_t index) const {
  return getScalar<std::uint32_t>(index, kUInt32);
}
void TAGPBGeneratedMessage::setUInt32(std::size_t index, std::uint32_t value) { setScalar(index, kUInt32, value); }
std::int64_t TAGPBGeneratedMessage::getInt64(std::size_t index) const { return getScalar<std::int64_t>(index, kInt64); }
void TAGPBGeneratedMessage::setInt64(std::size_t index, std::int64_t value) { setScalar(index, kInt64, value); }
std::uint64_t TAGPBGeneratedMessage::getUInt64(std::size_t index) const {
  return getScalar<std::uint64_t>(index, kUInt64);
}
void TAGPBGeneratedMessage::setUInt64(std::size_t index, std::uint64_t value) { setScalar(index, kUInt64, value); }
float TAGPBGeneratedMessage::getFloat(std::size_t index) const { return getScalar<float>(index, kFloat); }
void TAGPBGeneratedMessage::setFloat(std::size_t index, float value) { setScalar(index, kFloat, value); }
double TAGPBGeneratedMessage::getDouble(std::size_t index) const { return getScalar<double>(index, kDouble); }
void TAGPBGeneratedMessage::setDouble(std::size_t index, double value) { setScalar(index, kDouble, value); }

const std::string& TAGPBGeneratedMessage::getString(std::size_t index) const {
  const auto& field = checked(fieldAt(index), kString);
  // Both branches return a reference, into this message's slot or to the field's default text, so
  // no string is copied here.
  return hasBit(field) ? stringSlot(field).text() : field.defaultString();
}

void TAGPBGeneratedMessage::setString(std::size_t index, std::string value) {
  const auto& field = checked(fieldAt(index), kString);
  // The string is taken by value and moved into the slot, so a caller that passes an rvalue avoids
  // a copy.
  stringSlot(field).assign(std::move(value));
  didSetField(field);
}

const platform::Bytes& TAGPBGeneratedMessage::getData(std::size_t index) const {
  const auto& field = checked(fieldAt(index), kData);
  return hasBit(field) ? bytesSlot(field) : field.defaultData();
}

void TAGPBGeneratedMessage::setData(std::size_t index, platform::Bytes value) {
  const auto& field = checked(fieldAt(index), kData);
  bytesSlot(field) = std::move(value);
  didSetField(field);
}

// An unset field never reads as null. Under the lock, the first read makes an empty child, records
// this message and field as its autocreator and keeps it in the slot without setting the has-bit;
// later reads return that same child. Once the child changes, becomeVisibleToAutocreator sets it
// into this field.
std::shared_ptr<TAGPBGeneratedMessage> TAGPBGeneratedMessage::getMessage(std::size_t index) const {
  const auto& field = checked(fieldAt(index), kMessage);
  // A set field returns its child directly, without taking the lock.
  if (hasBit(field)) return messageSlot(field);
  std::lock_guard lock(readOnlyMutex_);
  MessagePointer& slot = messageSlot(field);
  if (slot) return slot;
  auto child = field.msgClass()->message();
  child->mutableAutocreator() =
      Autocreator{.parent = const_cast<TAGPBGeneratedMessage*>(this)->weak_from_this(), .field = &field, .arrays = {}};
  slot = child;
  return child;
}

void TAGPBGeneratedMessage::setMessage(std::size_t index, std::shared_ptr<TAGPBGeneratedMessage> value) {
  setMessageField(checked(fieldAt(index), kMessage), std::move(value));
}

// Hands out one view per field, made under the lock and kept in the autocreator's list, so
// repeated calls return the same object. The returned shared_ptr shares ownership with this
// message, so a held array keeps the message alive.
std::shared_ptr<TAGPBMutableArray> TAGPBGeneratedMessage::getArray(std::size_t index) const {
  const auto& field = checkedRepeated(fieldAt(index), true);
  auto* self = const_cast<TAGPBGeneratedMessage*>(this);
  std::lock_guard lock(readOnlyMutex_);
  TAGPBMutableArray* array = arrayObject(field);
  if (!array) {
    auto made = std::unique_ptr<TAGPBMutableArray>(
        new TAGPBMutableArray(arraySlot(field), TAGPBArrayValueTypeForDataType(field.type()), elementsOf(field), this));
    // Tells this message before it grows while the field is unset.
    made->tellsMessage_ = !hasBit(field);
    array = made.get();
    self->mutableAutocreator().arrays.emplace_back(&field, std::move(made));
  }
  return std::shared_ptr<TAGPBMutableArray>(self->shared_from_this(), array);
}

// A linear search over the arrays handed out so far, with one entry for each repeated field ever
// asked for.
TAGPBMutableArray* TAGPBGeneratedMessage::arrayObject(const TAGPBFieldDescriptor& field) const {
  const Autocreator* made = autocreator();
  if (!made) return nullptr;
  for (const auto& [arrayField, array] : made->arrays) {
    if (arrayField == &field) return array.get();
  }
  return nullptr;
}

TAGPBGeneratedMessage::Rare& TAGPBGeneratedMessage::rareParts() const {
  Rare* r = rare();
  if (!r) {
    r = new Rare;
    // Published with release ordering, so a reader that sees the pointer also sees a fully
    // constructed Rare.
    rare_.store(r, std::memory_order_release);
  }
  return *r;
}

TAGPBGeneratedMessage::Autocreator& TAGPBGeneratedMessage::mutableAutocreator() const {
  Rare& r = rareParts();
  if (!r.autocreator) r.autocreator = std::make_unique<Autocreator>();
  return *r.autocreator;
}

void TAGPBGeneratedMessage::setArray(std::size_t index, std::shared_ptr<TAGPBArray> value) {
  const auto& field = checkedRepeated(fieldAt(index), true);
  const TAGPBArrayValueType type = TAGPBArrayValueTypeForDataType(field.type());
  // An array of another value type raises before the field is touched.
  if (value && value->valueType() != type) {
    TAGPBRaise(kTAGPBArrayTypeMismatchException,
               platform::format("array value type mismatch (expected '%s')", TAGPBArrayValueTypeName(type)));
  }
  // Null clears the elements and the has-bit; the change still reaches an autocreator.
  if (!value) {
    clearArrayField(field);
    becomeVisibleToAutocreator();
    return;
  }
  TAGPBMutableArray mine = slotArray(field);
  if (value->store_ == &arraySlot(field)) {
    // The field's own elements: nothing changes, but the field is set.
  } else {
    // Copied first: `value` may hold some of this field's elements' owners.
    const std::shared_ptr<TAGPBArray> elements = value->ownsStorage() ? value : value->copy();
    // The field's old elements are destroyed before the new ones are appended, so the field ends
    // up holding exactly value's elements.
    TAGPBArray::destroyStorage(arraySlot(field), type, elementsOf(field));
    mine.appendArray(elements.get());
  }
  didSetField(field);
}

bool TAGPBGeneratedMessage::hasField(std::size_t index) const {
  // Repeated fields raise here: only singular fields have a presence to ask about.
  const auto& field = checkedRepeated(fieldAt(index), false);
  return hasBit(field);
}

void TAGPBGeneratedMessage::setHasField(std::size_t index, bool value) {
  // Only clearing is allowed; passing true raises.
  if (value) TAGPBRaise(kInvalidArgument, "has fields can only be set to NO");
  const auto& field = checkedRepeated(fieldAt(index), false);
  if (!field.holdsObject()) {
    // A scalar field is reset to its default value as well as unset, so the block holds what a new
    // message would.
    setScalarValue(field, field.defaultValue());
    setHasBit(field, false);
    return;
  }
  if (!hasBit(field)) return;  // nothing there, or a sub-message autocreated by a read
  switch (field.type()) {
    case DT::String: stringSlot(field).reset(); break;
    case DT::Bytes: platform::Bytes().swap(bytesSlot(field)); break;
    default: {
      // Moving the pointer into a local empties the slot first; the child is released when the
      // block ends.
      const MessagePointer old = std::move(messageSlot(field));
      break;
    }
  }
  setHasBit(field, false);
}

// --- Object fields and autocreation ---------------------------------------

std::shared_ptr<TAGPBGeneratedMessage> TAGPBGeneratedMessage::messageIfPresent(const TAGPBFieldDescriptor& field) const {
  if (!hasBit(field)) return nullptr;
  return messageSlot(field);
}

TAGPBGeneratedMessage* TAGPBGeneratedMessage::messagePointer(const TAGPBFieldDescriptor& field) const {
  return hasBit(field) ? messageSlot(field).get() : nullptr;
}

// A repeated field's has-bit is set before its first element goes in, so an
// unset field has nothing to read.
[[gnu::always_inline]] inline const TAGPBArrayStorage* TAGPBGeneratedMessage::arrayPointer(
    const TAGPBFieldDescriptor& field) const {
  return hasBit(field) ? &arraySlot(field) : nullptr;
}

std::size_t TAGPBGeneratedMessage::fieldValueCount(const TAGPBFieldDescriptor& field) const {
  // A singular field counts 1 when set and 0 when not; a repeated field counts its elements, or 0
  // when unset.
  if (!field.isRepeated()) return hasBit(field) ? 1 : 0;
  const TAGPBArrayStorage* array = arrayPointer(field);
  return array ? array->count() : 0;
}

void TAGPBGeneratedMessage::didSetField(const TAGPBFieldDescriptor& field) {
  setHasBit(field, true);
  becomeVisibleToAutocreator();
}

// Setting null clears the has-bit. A previous child autocreated for this field is detached, so its
// later changes no longer write themselves into this message.
void TAGPBGeneratedMessage::setMessageField(const TAGPBFieldDescriptor& field, MessagePointer message) {
  MessagePointer& slot = messageSlot(field);
  const MessagePointer old = std::move(slot);  // released last
  slot = std::move(message);
  setHasBit(field, slot != nullptr);
  if (old && old->wasAutocreatedFor(*this, &field)) {
    old->clearAutocreator();
  }
  becomeVisibleToAutocreator();
}

void TAGPBGeneratedMessage::clearArrayField(const TAGPBFieldDescriptor& field) {
  TAGPBArrayStorage& slot = arraySlot(field);
  const bool wasSet = hasBit(field);
  // Elements go last: dropping one may run code that looks at this message.
  TAGPBArrayStorage old = std::exchange(slot, TAGPBArrayStorage{});
  setHasBit(field, false);
  if (wasSet) {
    // Handed-out arrays go back to telling the message before they grow, since the field is unset
    // again.
    if (TAGPBMutableArray* array = arrayObject(field)) array->tellsMessage_ = true;
  }
  // The old elements are destroyed after the slot and has-bit are reset, so any code their release
  // runs sees an empty field.
  TAGPBArray::destroyStorage(old, TAGPBArrayValueTypeForDataType(field.type()), elementsOf(field));
}

TAGPBArrayStorage& TAGPBGeneratedMessage::arrayForAppending(const TAGPBFieldDescriptor& field) {
  TAGPBArrayStorage& slot = arraySlot(field);
  if (hasBit(field)) return slot;
  // The field is about to be set, so handed-out arrays stop telling the message before each
  // growth.
  if (TAGPBMutableArray* array = arrayObject(field)) array->tellsMessage_ = false;
  didSetField(field);
  return slot;
}

// Called by an array that tells its message before it grows: it finds which field's slot backs the
// array and marks that field set. An array that backs no field raises.
void TAGPBGeneratedMessage::pbMutableArray(TAGPBMutableArray& array, std::size_t) {
  for (const auto& field : descriptor_.fields()) {
    if (!field.isRepeated() || array.store_ != &arraySlot(field)) continue;
    arrayForAppending(field);
    return;
  }
  TAGPBRaise(kInternalInconsistency, "Unknown array in delegate method.");
}

bool TAGPBGeneratedMessage::wasAutocreatedBy(const TAGPBGeneratedMessage& parent) const {
  // A null field accepts a child made for any field or extension of this parent.
  return wasAutocreatedFor(parent, nullptr);
}

// Under the lock: a reader's getArray() may be adding to the rare parts.
bool TAGPBGeneratedMessage::wasAutocreatedFor(const TAGPBGeneratedMessage& parent,
                                              const TAGPBFieldDescriptor* field) const {
  std::lock_guard lock(readOnlyMutex_);
  const Autocreator* made = autocreator();
  if (!made || !made->autocreated()) return false;
  if (field && made->field != field) return false;
  // A parent that is gone locks to null, which never equals &parent.
  return made->parent.lock().get() == &parent;
}

// Keeps the Autocreator record and its handed-out arrays, forgetting only the parent, field and
// extension, so this message stands on its own.
void TAGPBGeneratedMessage::clearAutocreator() {
  std::lock_guard lock(readOnlyMutex_);
  Autocreator* made = autocreator();
  if (!made) return;
  made->parent.reset();
  made->field = nullptr;
  made->extension = nullptr;
}

// The first change of an autocreated child sets it into its parent's field or extension. That call
// detaches the child, so later changes return early, and the parent's own call then passes the
// change up to the parent's autocreator.
void TAGPBGeneratedMessage::becomeVisibleToAutocreator() {
  TAGPBContentGeneration::noteChange(this);  // every change to a message ends here
  const Autocreator* made = autocreator();
  if (!made || !made->autocreated()) [[likely]] {
    return;
  }
  auto parent = made->parent.lock();
  if (!parent) {
    clearAutocreator();  // the parent is gone: nothing to attach to
    return;
  }
  if (made->field) {
    parent->setMessageField(*made->field, shared_from_this());
  } else {
    parent->setExtension(*made->extension, objectValue(shared_from_this()));
  }
}

void TAGPBGeneratedMessage::detachAutocreated(const TAGPBFieldDescriptor& field) {
  // A set field's child belongs to the field; only an unset singular message slot can hold an
  // autocreated child.
  if (hasBit(field)) return;
  if (field.isRepeated()) return;  // its array stays this message's
  if (TAGPBGeneratedMessage* message = messageSlot(field).get()) {
    message->clearAutocreator();
  }
}

// --- Contents -------------------------------------------------------------

void TAGPBGeneratedMessage::clear() {
  // Autocreated children are detached before their slots are destroyed, then the slots are rebuilt
  // empty, unknown fields and extensions are dropped, and the has-bits and scalars are zeroed
  // last.
  TAGPBContentGeneration::noteChange(this);
  for (const auto& field : descriptor_.fields()) {
    if (field.isRepeated() || field.isMessage()) detachAutocreated(field);
  }
  destroyObjects();
  constructObjects();
  if (Autocreator* made = autocreator()) {
    // The arrays handed out stay this message's: told again before they grow.
    for (auto& entry : made->arrays) entry.second->tellsMessage_ = true;
  }
  if (Rare* r = rare()) r->unknownFields.reset();
  detachAutocreatedExtensions();
  dropExtensions();
  std::memset(storage(), 0, descriptor_.objectSlotsOffset());
}

// False when a required field is unset, or when any present sub-message, repeated message element
// or message extension is itself uninitialized; nested messages are checked depth-first.
bool TAGPBGeneratedMessage::isInitialized() const {
  for (const auto& field : descriptor_.fields()) {
    if (field.isRequired() && !hasBit(field)) return false;
    if (!field.isMessage()) continue;
    if (field.isRepeated()) {
      const TAGPBArrayStorage* array = arrayPointer(field);
      for (std::size_t i = 0; array && i < array->count(); ++i) {
        if (!messageElement(*array, i, *field.msgClass()).isInitialized()) return false;
      }
    } else if (const TAGPBGeneratedMessage* child = messagePointer(field); child && !child->isInitialized()) {
      return false;
    }
  }
  for (const auto& [extension, value] : extensionMap()) {
    if (!extension->descriptor().isMessage()) continue;
    auto initialized = [](const platform::Value& v) { return v.asObject<TAGPBGeneratedMessage>()->isInitialized(); };
    // A singular message extension is kept as the message itself; a repeated one is kept as an
    // array of boxed values.
    if (const auto* message = value.message()) {
      if (!(*message)->isInitialized()) return false;
      continue;
    }
    for (const auto& element : value.value().asArray()) {
      if (!initialized(element)) return false;
    }
  }
  return true;
}

void TAGPBGeneratedMessage::setUnknownFields(const TAGPBUnknownFieldSet* unknownFields) {
  if (unknownFields) {
    // Stores a copy, so later changes to the caller's set do not reach this message; null clears
    // the unknown fields.
    rareParts().unknownFields = copyOfUnknownFields(*unknownFields);
  } else if (Rare* r = rare()) {
    r->unknownFields.reset();
  }
  becomeVisibleToAutocreator();
}

TAGPBUnknownFieldSet& TAGPBGeneratedMessage::mutableUnknownFields() {
  // Notes a change on every call, even one that only reads, since the caller may write through the
  // returned reference.
  TAGPBContentGeneration::noteChange(this);
  std::unique_ptr<TAGPBUnknownFieldSet>& set = rareParts().unknownFields;
  if (!set) set = std::make_unique<TAGPBUnknownFieldSet>();
  return *set;
}

void TAGPBGeneratedMessage::mergeUnknownFields(const TAGPBUnknownFieldSet& unknownFields) {
  mutableUnknownFields().mergeUnknownFields(unknownFields);
  becomeVisibleToAutocreator();
}

// --- Writing --------------------------------------------------------------

namespace {

// The unchecked encoders of the write path: the caller has made sure of the
// room (the message's cached size), so each is a plain store.
// The varint of an unsigned 32- or 64-bit value.
template <class Unsigned>
[[gnu::always_inline]] inline std::uint8_t* putVarint(std::uint8_t* at, Unsigned value) {
  static_assert(std::is_same_v<Unsigned, std::uint32_t> || std::is_same_v<Unsigned, std::uint64_t>);
  // Seven bits per byte, lowest first, with the high bit set on every byte but the last. For
  // example, 300 gives 0xAC 0x02.
  while (value >= 0x80) {
    *at++ = static_cast<std::uint8_t>(value | 0x80);
    value >>= 7;
  }
  *at++ = static_cast<std::uint8_t>(value);
  return at;
}

[[gnu::always_inline]] inline std::uint8_t* putTag(std::uint8_t* at, const TAGPBFieldEncoding& encoding) {
  // Tags come encoded in the field's encoding; the common one-byte case is a single store.
  if (encoding.tagSize == 1) {
    *at = encoding.tag[0];
    return at + 1;
  }
  std::memcpy(at, encoding.tag, encoding.tagSize);
  return at + encoding.tagSize;
}

// A group's end tag: its start tag with the other wire type, which lives in
// the low bits of the first byte.
inline std::uint8_t* putEndGroupTag(std::uint8_t* at, const TAGPBFieldEncoding& encoding) {
  std::memcpy(at, encoding.tag, encoding.tagSize);
  // For example, the start tag byte 0x0B (field 1, wire type 3) becomes 0x0C, which is wire type
  // 4.
  at[0] = static_cast<std::uint8_t>((at[0] & ~7u) | static_cast<std::uint8_t>(TAGPBWireFormat::EndGroup));
  return at + encoding.tagSize;
}

inline std::size_t varint32Size(std::size_t value) {
  // The value is truncated to 32 bits before it is sized.
  return TAGPBComputeRawVarint32Size(static_cast<std::uint32_t>(value));
}

template <class T>
[[gnu::always_inline]] inline T loadAt(const std::byte* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// One scalar of an encoding kind (the kind without its flags), read from
// `at` as the storage block or an array keeps it: its size and its writer.
[[gnu::always_inline]] inline std::size_t scalarSizeAt(std::uint8_t kind, const std::byte* at) {
  switch (kind) {
    case kTAGPBEncodingBool: return 1;
    case kTAGPBEncodingInt32: {
      const auto value = loadAt<std::int32_t>(at);
      // A negative int32 is written sign-extended to 64 bits and so takes 10 bytes; for example,
      // -1 takes 10 bytes and 127 takes 1.
      return value < 0 ? 10 : TAGPBComputeRawVarint32Size(static_cast<std::uint32_t>(value));
    }
    case kTAGPBEncodingUInt32: return TAGPBComputeRawVarint32Size(loadAt<std::uint32_t>(at));
    case kTAGPBEncodingSInt32: return TAGPBComputeRawVarint32Size(TAGPBEncodeZigZag32(loadAt<std::int32_t>(at)));
    case kTAGPBEncodingInt64: return TAGPBComputeRawVarint64Size(loadAt<std::uint64_t>(at));
    case kTAGPBEncodingSInt64: return TAGPBComputeRawVarint64Size(TAGPBEncodeZigZag64(loadAt<std::int64_t>(at)));
    case kTAGPBEncodingFixed32: return 4;
    // Every remaining kind takes eight raw bytes.
    default: return 8;
  }
}

[[gnu::always_inline]] inline std::uint8_t* putScalarAt(std::uint8_t* out, std::uint8_t kind, const std::byte* at) {
  switch (kind) {
    // A bool is written as 0 or 1, whatever nonzero byte the storage holds.
    case kTAGPBEncodingBool: *out = loadAt<std::uint8_t>(at) != 0 ? 1 : 0; return out + 1;
    case kTAGPBEncodingInt32: {
      const auto value = loadAt<std::int32_t>(at);
      // Matches scalarSizeAt: a negative value goes out as a 64-bit varint, 10 bytes.
      if (value < 0) return putVarint(out, static_cast<std::uint64_t>(static_cast<std::int64_t>(value)));
      return putVarint(out, static_cast<std::uint32_t>(value));
    }
    case kTAGPBEncodingUInt32: return putVarint(out, loadAt<std::uint32_t>(at));
    case kTAGPBEncodingSInt32: return putVarint(out, TAGPBEncodeZigZag32(loadAt<std::int32_t>(at)));
    case kTAGPBEncodingInt64: return putVarint(out, loadAt<std::uint64_t>(at));
    case kTAGPBEncodingSInt64: return putVarint(out, TAGPBEncodeZigZag64(loadAt<std::int64_t>(at)));
    case kTAGPBEncodingFixed32: std::memcpy(out, at, 4); return out + 4;
    default: std::memcpy(out, at, 8); return out + 8;
  }
}

// Bytes an array element of a scalar kind takes in the array's block (bools
// are kept as bytes).
inline std::size_t scalarStride(std::uint8_t kind) {
  // Int32, UInt32, SInt32 and Fixed32 elements each take four bytes; bools take one byte and the
  // 64-bit kinds take eight.
  switch (kind) {
    case kTAGPBEncodingBool: return 1;
    case kTAGPBEncodingInt64:
    case kTAGPBEncodingSInt64:
    case kTAGPBEncodingFixed64: return 8;
    default: return 4;
  }
}

// The elements of a repeated scalar field, summed.
inline std::size_t scalarsPayloadSize(std::uint8_t kind, const TAGPBArrayStorage& array) {
  const std::size_t count = array.count();
  const std::size_t stride = scalarStride(kind);
  // Fixed-width kinds size without reading any element; for example, 5 fixed32 values take 20
  // bytes.
  if (kind == kTAGPBEncodingBool || kind == kTAGPBEncodingFixed32 || kind == kTAGPBEncodingFixed64) {
    return count * stride;
  }
  const auto* block = reinterpret_cast<const std::byte*>(array.elements);
  std::size_t size = 0;
  for (std::size_t i = 0; i < count; ++i) size += scalarSizeAt(kind, block + i * stride);
  return size;
}

// The low four bits of an encoding's kind pick the encoding; the repeated and packed flags are
// tested apart from them.
constexpr std::uint8_t kEncodingBase = 0x0f;

// The bytes of a string or bytes element, raising for any other value.
inline std::span<const std::uint8_t> textOrDataOf(const platform::Value& element, bool data) {
  if (data) {
    // Repeated string and bytes elements are boxed values, so their kind is checked per element
    // and a mismatch raises.
    if (!element.isData()) TAGPBRaiseExpected("data", element);
    return element.asData();
  }
  // A string element can be any value TAGPBStringValueText reads as text.
  const auto text = TAGPBStringValueText(element);
  if (!text) TAGPBRaiseExpected("string", element);
  return {reinterpret_cast<const std::uint8_t*>(text->data()), text->size()};
}

}  // namespace

template <class Each>
[[gnu::always_inline]] inline void TAGPBGeneratedMessage::forEachPresentField(Each each) const {
  // When has-bit order does not follow field order, each field's bit is tested in turn, which
  // keeps the visits in field order.
  if (!descriptor_.hasBitsInFieldOrder()) {
    const auto& fields = descriptor_.fields();
    const auto& encodings = descriptor_.encodings();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (hasBit(fields[i])) each(encodings[i]);
    }
    return;
  }
  for (std::size_t word = 0; word < descriptor_.hasBitWordCount(); ++word) {
    std::uint32_t bits;
    std::memcpy(&bits, storage() + word * 4, sizeof bits);
    while (bits != 0) {
      // countr_zero finds the lowest set bit and bits &= bits - 1 clears it; for example, bits
      // 0b10100 visit bit 2 and then bit 4.
      const auto bit = static_cast<std::uint32_t>(std::countr_zero(bits));
      bits &= bits - 1;
      each(descriptor_.encodingForHasIndex(static_cast<std::uint32_t>(word * 32) + bit));
    }
  }
}

// A present repeated field's elements, or null when there are none.
[[gnu::always_inline]] inline const TAGPBArrayStorage* TAGPBGeneratedMessage::nonEmptyArray(
    const TAGPBFieldEncoding& encoding) const {
  // The field is present, so its slot is read without checking the has-bit.
  const TAGPBArrayStorage& array = slotAt<TAGPBArrayStorage>(encoding.offset);
  return array.count() == 0 ? nullptr : &array;
}

template <class Each>
[[gnu::always_inline]] inline void TAGPBGeneratedMessage::forEachMessageElement(const TAGPBArrayStorage& array,
                                                                                const TAGPBFieldEncoding& encoding,
                                                                                Each each) const {
  // The encoding holds only the field's index, so the element class comes from the field
  // descriptor.
  const TAGPBMessageClass& elementClass = *descriptor_.fields()[encoding.fieldIndex].msgClass();
  const std::size_t lines = messageLines(elementClass);
  for (std::size_t i = 0; i < array.count(); ++i) {
    // Asks for the element kMessagePrefetchDistance places ahead while the current one is handled.
    prefetchMessageElement(array, i + kMessagePrefetchDistance, lines);
    each(messageElement(array, i, elementClass));
  }
}

// Sizes one present field. An array of another value type than the field's,
// or an element of the wrong kind, raises here as the stream's sizers do.
[[gnu::always_inline]] inline std::size_t TAGPBGeneratedMessage::encodedFieldSize(
    const TAGPBFieldEncoding& encoding) const {
  // For example, a singular 5-byte string with a one-byte tag sizes 1 + 1 + 5 = 7. A packed array
  // of int32 values 1, 2 and 300 sizes tag + 1 + 4, since 300 takes two bytes.
  const std::byte* at = storage() + encoding.offset;
  const std::uint8_t kind = encoding.kind & kEncodingBase;
  if (!(encoding.kind & kTAGPBEncodingRepeated)) {
    switch (kind) {
      case kTAGPBEncodingString: {
        const std::size_t length = slotAt<TAGPBStringSlot>(encoding.offset).text().size();
        return encoding.tagSize + varint32Size(length) + length;
      }
      case kTAGPBEncodingBytes: {
        const std::size_t length = slotAt<platform::Bytes>(encoding.offset).size();
        return encoding.tagSize + varint32Size(length) + length;
      }
      case kTAGPBEncodingMessage:
      case kTAGPBEncodingGroup:
        // The child's own size is cached by this call, and the write later reads it back as the
        // length prefix.
        return slotAt<MessagePointer>(encoding.offset)->sizeAsField(encoding.tagSize, kind == kTAGPBEncodingGroup);
      default: return encoding.tagSize + scalarSizeAt(kind, at);
    }
  }
  const TAGPBArrayStorage* array = nonEmptyArray(encoding);
  if (!array) return 0;
  const std::size_t count = array->count();
  switch (kind) {
    case kTAGPBEncodingString:
    case kTAGPBEncodingBytes: {
      const auto* values = reinterpret_cast<const platform::Value*>(array->elements);
      // Every element repeats the tag, so the tags are counted once per element up front.
      std::size_t size = count * encoding.tagSize;
      for (std::size_t i = 0; i < count; ++i) {
        const std::size_t length = textOrDataOf(values[i], kind == kTAGPBEncodingBytes).size();
        size += varint32Size(length) + length;
      }
      return size;
    }
    case kTAGPBEncodingMessage:
    case kTAGPBEncodingGroup: {
      std::size_t size = 0;
      forEachMessageElement(*array, encoding, [&](const TAGPBGeneratedMessage& element) {
        size += element.sizeAsField(encoding.tagSize, kind == kTAGPBEncodingGroup);
      });
      return size;
    }
    default: break;
  }
  const std::size_t payload = scalarsPayloadSize(kind, *array);
  if (encoding.kind & kTAGPBEncodingPacked) return encoding.tagSize + varint32Size(payload) + payload;
  // Unpacked, each element carries its own tag.
  return count * encoding.tagSize + payload;
}

std::size_t TAGPBGeneratedMessage::sizeAsField(std::size_t tagSize, bool group) const {
  const std::size_t size = serializedSize();  // virtual: a class may watch its sizing
  // A group is framed by a start tag and an end tag of the same size instead of a length. For
  // example, a 200-byte message with a one-byte tag sizes 202 as a group and 1 + 2 + 200 = 203
  // when length-delimited.
  return group ? 2 * tagSize + size : tagSize + varint32Size(size) + size;
}

// Reuses the cached size when nothing has changed since it was taken, or when only messages above
// this one have changed. Otherwise it sums every present field, the extensions and the unknown
// fields, then stores the size together with the generation it was taken at.
std::size_t TAGPBGeneratedMessage::serializedSize() const {
  const std::uint64_t generation = TAGPBContentGeneration::current();
  const std::uint64_t sizedAt = sizedAtGeneration_.load(std::memory_order_acquire);
  // Same generation: no message changed since this one was sized.
  if (sizedAt == generation) return cachedSize_.load(std::memory_order_relaxed);
  if (TAGPBContentGeneration::onlyAncestorsChangedSince(sizedAt, generation)) {
    // Only messages above this one changed: its tree is as it was sized.
    sizedAtGeneration_.store(generation, std::memory_order_release);
    return cachedSize_.load(std::memory_order_relaxed);
  }
  const TAGPBContentGeneration::SizingScope sizing(this);
  std::size_t size = 0;
  forEachPresentField(
      [&](const TAGPBFieldEncoding& encoding) __attribute__((always_inline)) { size += encodedFieldSize(encoding); });
  // Extensions and unknown fields exist only in the rare parts, so most messages skip both.
  if (rare()) [[unlikely]] {
    size += extensionsSerializedSize();
    if (const TAGPBUnknownFieldSet* unknown = unknownFields()) {
      // When the descriptor's isWireFormat() holds, unknown fields are sized in the message-set
      // layout, matching writeUnknownFields.
      size += descriptor_.isWireFormat() ? unknown->serializedSizeAsMessageSet() : unknown->serializedSize();
    }
  }
  // The size must fit the 32-bit cache and the 32-bit length varints.
  if (size > UINT32_MAX) [[unlikely]] {
    TAGPBRaise(kInvalidArgument,
               platform::format("%@ is %zu bytes, more than a message can be written in", className(), size));
  }
  cachedSize_.store(static_cast<std::uint32_t>(size), std::memory_order_relaxed);
  // The generation is stored after the size, with release ordering, so a reader that acquires this
  // generation also sees the matching size.
  sizedAtGeneration_.store(generation, std::memory_order_release);
  return size;
}

void TAGPBGeneratedMessage::writeToCodedOutputStream(TAGPBCodedOutputStream& output) const {
  // Sizing first fills the cached size of every nested message, which the writers below depend on.
  serializedSize();
  writeFieldsWithCachedSizes(output);
}

void TAGPBGeneratedMessage::writeFieldsWithCachedSizes(TAGPBCodedOutputStream& output) const {
  // Needs serializedSize() to have run since the last change. With room for the whole message, it
  // writes straight into the buffer and checks the count afterwards; otherwise it writes field by
  // field through the stream's checked writers.
  const std::size_t size = cachedSize_.load(std::memory_order_relaxed);
  if (output.room() >= size) {
    std::uint8_t* start = output.cursor();
    std::uint8_t* end = writeFieldsUnchecked(start, output);
    output.advanceTo(end);
    checkWrittenSize(start, end);
    return;
  }
  // A stream's buffer with less room than the message: the checked writers,
  // which pass the buffer on to the sink as it fills.
  const auto& ranges = descriptor_.extensionRanges();
  // Starting at ranges.size() means no range is visited when the message has no extension values.
  std::size_t range = ranges.size();
  if (hasExtensionValues()) {
    range = 0;  // else there is nothing to write in the ranges
  }
  const auto& fields = descriptor_.fields();
  forEachPresentField([&](const TAGPBFieldEncoding& encoding) {
    const TAGPBFieldDescriptor& field = fields[encoding.fieldIndex];
    // Every range starting at or below this field's number is written before the field, so the
    // output stays in field-number order.
    while (range < ranges.size() && field.number() >= ranges[range].start()) {
      writeExtensionsInRange(output, ranges[range++]);
    }
    writeField(field, output);
  });
  while (range < ranges.size()) writeExtensionsInRange(output, ranges[range++]);
  writeUnknownFields(output);
}

void TAGPBGeneratedMessage::writeUnknownFields(TAGPBCodedOutputStream& output) const {
  const TAGPBUnknownFieldSet* unknown = unknownFields();
  if (!unknown) return;
  if (descriptor_.isWireFormat()) {
    unknown->writeAsMessageSetTo(output);
  } else {
    unknown->writeToCodedOutputStream(output);
  }
}

void TAGPBGeneratedMessage::checkWrittenSize(const std::uint8_t* start, const std::uint8_t* end) const {
  const auto written = static_cast<std::size_t>(end - start);
  const std::size_t size = cachedSize_.load(std::memory_order_relaxed);
  // A mismatch means the contents changed between sizing and writing; the error is raised after
  // the bytes are written.
  if (written == size) return;
  TAGPBRaise(kInternalInconsistency,
             platform::format("%@ wrote %zu bytes where its size was %zu (changed while written?)", className(),
                              written, size));
}

[[gnu::always_inline]] inline std::uint8_t* TAGPBGeneratedMessage::writeFieldsUnchecked(
    std::uint8_t* at, TAGPBCodedOutputStream& output) const {
  // A message with extensions or unknown fields takes the path that interleaves them with the
  // fields.
  if (const Rare* r = rare(); r && (!r->extensionValues.empty() || r->unknownFields)) [[unlikely]] {
    return writeFieldsAndExtrasUnchecked(at, output);
  }
  forEachPresentField([&](const TAGPBFieldEncoding& encoding)
                          __attribute__((always_inline)) { at = writeEncodedField(encoding, at, output); });
  return at;
}

// The rare parts (extensions, unknown fields) go through the stream's own
// writers, moved to `at` first.
std::uint8_t* TAGPBGeneratedMessage::writeFieldsAndExtrasUnchecked(std::uint8_t* at,
                                                                   TAGPBCodedOutputStream& output) const {
  const auto& ranges = descriptor_.extensionRanges();
  // With no extensions, the range index starts past the end and no range is visited.
  std::size_t range = extensionMap().empty() ? ranges.size() : 0;
  auto writeExtensionsBelow = [&](std::uint32_t number) {
    while (range < ranges.size() && number >= ranges[range].start()) {
      // The stream's cursor is moved to `at` before its own writers run, and `at` is read back
      // afterwards, so both paths share one position.
      output.advanceTo(at);
      writeExtensionsInRange(output, ranges[range++]);
      at = output.cursor();
    }
  };
  const auto& fields = descriptor_.fields();
  forEachPresentField([&](const TAGPBFieldEncoding& encoding) {
    writeExtensionsBelow(fields[encoding.fieldIndex].number());
    at = writeEncodedField(encoding, at, output);
  });
  // UINT32_MAX is at or above every range start, so this writes all the ranges left after the last
  // field.
  writeExtensionsBelow(UINT32_MAX);
  output.advanceTo(at);
  writeUnknownFields(output);
  return output.cursor();
}

std::uint8_t* TAGPBGeneratedMessage::writeAsFieldUnchecked(const TAGPBFieldEncoding& encoding, bool group,
                                                           std::uint8_t* at, TAGPBCodedOutputStream& output) const {
  at = putTag(at, encoding);
  // The length comes from the cached size taken during sizing; a group has no length.
  if (!group) at = putVarint(at, static_cast<std::uint32_t>(cachedSize_.load(std::memory_order_relaxed)));
  std::uint8_t* end = writeFieldsUnchecked(at, output);
  // Only a count that differs from the cache goes on to raise.
  if (static_cast<std::size_t>(end - at) != cachedSize_.load(std::memory_order_relaxed)) [[unlikely]] {
    output.advanceTo(end);
    checkWrittenSize(at, end);
  }
  // A group ends with its end tag rather than a length prefix.
  return group ? putEndGroupTag(end, encoding) : end;
}

// Writes one present field as encodedFieldSize() sized it, which raised on
// anything it could not size.
[[gnu::always_inline]] inline std::uint8_t* TAGPBGeneratedMessage::writeEncodedField(
    const TAGPBFieldEncoding& encoding, std::uint8_t* out, TAGPBCodedOutputStream& output) const {
  const std::byte* at = storage() + encoding.offset;
  const std::uint8_t kind = encoding.kind & kEncodingBase;
  auto putBytes = [&](std::span<const std::uint8_t> bytes) {
    // Tag, then length, then the bytes; empty contents write only the tag and a zero length.
    out = putVarint(putTag(out, encoding), static_cast<std::uint32_t>(bytes.size()));
    if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
    out += bytes.size();
  };
  if (!(encoding.kind & kTAGPBEncodingRepeated)) {
    switch (kind) {
      case kTAGPBEncodingString: {
        const std::string& text = slotAt<TAGPBStringSlot>(encoding.offset).text();
        putBytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
        return out;
      }
      case kTAGPBEncodingBytes: putBytes(slotAt<platform::Bytes>(encoding.offset)); return out;
      case kTAGPBEncodingMessage:
      case kTAGPBEncodingGroup:
        // The child writes its own tag, length and fields from its cached size.
        return slotAt<MessagePointer>(encoding.offset)
            ->writeAsFieldUnchecked(encoding, kind == kTAGPBEncodingGroup, out, output);
      // The tag goes first, then the scalar read from the block as scalarSizeAt sized it.
      default: return putScalarAt(putTag(out, encoding), kind, at);
    }
  }
  const TAGPBArrayStorage* array = nonEmptyArray(encoding);
  if (!array) return out;
  const std::size_t count = array->count();
  switch (kind) {
    case kTAGPBEncodingString:
    case kTAGPBEncodingBytes: {
      const auto* values = reinterpret_cast<const platform::Value*>(array->elements);
      for (std::size_t i = 0; i < count; ++i) putBytes(textOrDataOf(values[i], kind == kTAGPBEncodingBytes));
      return out;
    }
    case kTAGPBEncodingMessage:
    case kTAGPBEncodingGroup: {
      forEachMessageElement(*array, encoding, [&](const TAGPBGeneratedMessage& element) {
        out = element.writeAsFieldUnchecked(encoding, kind == kTAGPBEncodingGroup, out, output);
      });
      return out;
    }
    default: break;
  }
  const auto* block = reinterpret_cast<const std::byte*>(array->elements);
  const std::size_t stride = scalarStride(kind);
  if (encoding.kind & kTAGPBEncodingPacked) {
    // The packed length is summed again here, in a pass over the elements before they are written.
    out = putVarint(putTag(out, encoding), static_cast<std::uint32_t>(scalarsPayloadSize(kind, *array)));
    for (std::size_t i = 0; i < count; ++i) out = putScalarAt(out, kind, block + i * stride);
    return out;
  }
  // Unpacked, each element is preceded by its own tag.
  for (std::size_t i = 0; i < count; ++i) out = putScalarAt(putTag(out, encoding), kind, block + i * stride);
  return out;
}

void TAGPBGeneratedMessage::writeExtensionsInRange(TAGPBCodedOutputStream& output,
                                                   const TAGPBExtensionRange& range) const {
  // Relies on the map's number order: extensions below the range are skipped, and the loop stops
  // at the first one at or past the range's end.
  for (const auto& [extension, value] : extensionMap()) {
    const auto number = static_cast<std::uint32_t>(extension->fieldNumber());
    if (number < range.start()) continue;
    if (number >= range.end()) break;
    // Message extensions write from their cached sizes, and other values go through the value
    // writer.
    if (const auto* message = value.message()) {
      extension->writeMessageWithCachedSizes(**message, output);
    } else {
      extension->writeValueWithCachedSizes(value.value(), output);
    }
  }
}

// The checked path for one field, used when the buffer has less room than the message: each value
// goes through the stream's writers.
void TAGPBGeneratedMessage::writeField(const TAGPBFieldDescriptor& field, TAGPBCodedOutputStream& output) const {
  const auto n = static_cast<std::int32_t>(field.number());
  const bool group = field.type() == DT::Group;
  if (field.isRepeated()) {
    const TAGPBArrayStorage* slot = arrayPointer(field);
    if (!slot || slot->count() == 0) return;
    const TAGPBMutableArray array = slotArray(field);
    switch (field.type()) {
      case DT::String: output.writeStrings(n, array); return;
      case DT::Bytes: output.writeDatas(n, array); return;
      case DT::Message:
      case DT::Group:
        for (std::size_t i = 0; i < slot->count(); ++i) {
          // Prefetches a fixed four lines per element, not the class's messageLines().
          prefetchMessageElement(*slot, i + kMessagePrefetchDistance, 4);
          messageElement(*slot, i, *field.msgClass()).writeMessageWithCachedSize(n, group, output);
        }
        return;
      default: break;
    }
    TAGPBWriteScalars(output, field.type(), n, array, field.isPackable() ? field.tag() : 0);
    return;
  }
  // An unset singular field writes nothing.
  if (!hasBit(field)) return;
  switch (field.type()) {
    case DT::String: output.writeString(n, stringSlot(field).text()); return;
    case DT::Bytes: output.writeData(n, bytesSlot(field)); return;
    case DT::Message:
    case DT::Group: messageSlot(field)->writeMessageWithCachedSize(n, group, output); return;
    default: break;
  }
  TAGPBWriteScalar(output, field.type(), n, scalarValue(field));
}

void TAGPBGeneratedMessage::writeMessageWithCachedSize(std::int32_t number, bool group,
                                                       TAGPBCodedOutputStream& output) const {
  if (group) {
    output.writeTag(number, TAGPBWireFormat::StartGroup);
    writeFieldsWithCachedSizes(output);
    output.writeTag(number, TAGPBWireFormat::EndGroup);
  } else {
    output.writeTag(number, TAGPBWireFormat::LengthDelimited);
    // The length is the child's cached size, filled when its parent was sized.
    output.writeRawVarintSizeTAs32(cachedSize_.load(std::memory_order_relaxed));
    writeFieldsWithCachedSizes(output);
  }
}

platform::Bytes TAGPBGeneratedMessage::data() const {
  // The buffer is exactly serializedSize() bytes, so the whole message fits the stream's buffer.
  platform::Bytes bytes(serializedSize());
  TAGPBCodedOutputStream output{std::span<std::uint8_t>(bytes)};
  writeFieldsWithCachedSizes(output);
  return bytes;
}

platform::Bytes TAGPBGeneratedMessage::delimitedData() const {
  const std::size_t size = serializedSize();
  // For example, a 300-byte message takes a two-byte length prefix, 302 bytes in all.
  platform::Bytes bytes(TAGPBComputeRawVarint32Size(static_cast<std::uint32_t>(size)) + size);
  TAGPBCodedOutputStream output{std::span<std::uint8_t>(bytes)};
  output.writeRawVarintSizeTAs32(size);
  writeFieldsWithCachedSizes(output);
  return bytes;
}

void TAGPBGeneratedMessage::writeDelimitedToCodedOutputStream(TAGPBCodedOutputStream& output) const {
  // serializedSize() fills the caches before the length prefix is written, so the fields written
  // next match that length.
  output.writeRawVarintSizeTAs32(serializedSize());
  writeFieldsWithCachedSizes(output);
}

void TAGPBGeneratedMessage::writeToOutputStream(std::shared_ptr<TAGPBOutputSink> output) const {
  TAGPBCodedOutputStream coded(std::move(output));
  writeToCodedOutputStream(coded);
  coded.close();
}

void TAGPBGeneratedMessage::writeDelimitedToOutputStream(std::shared_ptr<TAGPBOutputSink> output) const {
  TAGPBCodedOutputStream coded(std::move(output));
  writeDelimitedToCodedOutputStream(coded);
  coded.close();
}

// --- Parsing entry points -------------------------------------------------

void TAGPBGeneratedMessage::mergeFromCodedInputStream(TAGPBCodedInputStream& input,
                                                      const TAGPBExtensionRegistry* registry) {
  // A sub-message read within a parse on this thread needs none of the
  // parse's scopes: the outermost one holds them.
  if (tCurrentParse != 0) {
    // A nested read on this thread joins the outer parse, which already holds the number, slab and
    // scopes.
    parseFields(input, registry);
    return;
  }
  // The outermost parse: the Parser takes the thread's parse number and opens the slab, and undoes
  // both when it goes out of scope.
  Parser parse(input);
  parseFields(input, registry);
}

// Reads tags until 0 and routes each one: small tags through a lookup table, others through a
// circular search starting from the last matched field, and anything unmatched to extension or
// unknown-field handling. It returns early when parseUnknownField reports the end of this
// message's fields.
void TAGPBGeneratedMessage::parseFields(TAGPBCodedInputStream& input, const TAGPBExtensionRegistry* registry) {
  const auto& fields = descriptor_.fields();
  const std::size_t count = fields.size();
  const std::uint32_t smallTagLimit = descriptor_.smallTagLimit();
  const bool smallTagsCoverEveryField = descriptor_.smallTagsCoverEveryField();
  std::size_t i = 0;  // where the last field matched: runs and in-order fields match at once
  for (;;) {
    const std::int32_t tag = input.readTag();
    if (tag == 0) return;
    // Tags below smallTagLimit index a table straight to a field, or to kNoField.
    if (static_cast<std::uint32_t>(tag) < smallTagLimit) {
      const std::uint8_t index = descriptor_.fieldIndexForSmallTag(tag);
      if (index != TAGPBDescriptor::kNoField) {
        i = index;
        Parser::parseField(*this, fields[i], input, registry);
      } else if (!parseUnknownField(input, registry, tag)) {
        return;
      }
      continue;
    }
    // When the table covers every field, a larger tag can only be unknown or an extension.
    if (smallTagsCoverEveryField) {
      if (!parseUnknownField(input, registry, tag)) return;
      continue;
    }
    bool matched = false;
    // For example, with 4 fields and the last match at 2, it tries 2, 3, 0 and then 1, so a
    // repeated or in-order field is found on the first try.
    for (std::size_t tried = 0; tried < count; ++tried) {
      if (fields[i].tag() == tag) {
        matched = true;
        break;
      }
      i = i + 1 == count ? 0 : i + 1;
    }
    if (matched) {
      Parser::parseField(*this, fields[i], input, registry);
    } else if (!parseUnknownField(input, registry, tag)) {
      return;
    }
  }
}

// An extension is used only when the registry knows the number and its wire type matches the
// tag's; otherwise the field is kept as unknown. Returns false for an end-group tag or a wire type
// above 5, which ends this message's fields, and otherwise the unknown set's result.
bool TAGPBGeneratedMessage::parseUnknownField(TAGPBCodedInputStream& input, const TAGPBExtensionRegistry* registry,
                                              std::int32_t tag) {
  const std::int32_t wireType = TAGPBWireFormatGetTagWireType(tag);
  // Extensions are looked up only with a registry and only for a message that declares extension
  // ranges.
  if (registry && !descriptor_.extensionRanges().empty()) {
    const TAGPBExtensionField* extension = registry->getExtension(descriptor_, TAGPBWireFormatGetTagFieldNumber(tag));
    if (extension && static_cast<std::int32_t>(extension->wireType()) == wireType) {
      extension->mergeFromCodedInputStream(input, registry, *this);
      return true;
    }
  }
  if (wireType == static_cast<std::int32_t>(TAGPBWireFormat::EndGroup) || wireType > 5) return false;
  const bool goOn = mutableUnknownFields().mergeFieldFrom(tag, input);
  // A stored unknown field counts as a change, attaching an autocreated message to its parent.
  becomeVisibleToAutocreator();
  return goOn;
}

void TAGPBGeneratedMessage::mergeFromData(std::span<const std::uint8_t> data, const TAGPBExtensionRegistry* registry) {
  TAGPBCodedInputStream input(data);
  mergeFromCodedInputStream(input, registry);
  // The last tag read must be 0, so data that stops at an end-group tag is rejected.
  input.checkLastTagWas(0);
}

void TAGPBGeneratedMessage::mergeDelimitedFromCodedInputStream(TAGPBCodedInputStream& input,
                                                               const TAGPBExtensionRegistry* registry) {
  // At the end of the input there is no message to read, and nothing is merged.
  if (input.isAtEnd()) return;
  // The length-prefixed bytes are read out and parsed as their own input, with its own end check.
  platform::Bytes data = input.readData();
  mergeFromData(data, registry);
}

// Needs the same descriptor. Repeated fields append, set scalars, texts and bytes overwrite, and
// singular messages merge into a fresh copy so that neither side's child changes. Unknown fields
// merge too, and extensions append or replace.
void TAGPBGeneratedMessage::mergeFrom(const TAGPBGeneratedMessage& other) {
  if (&other.descriptor_ != &descriptor_) {
    TAGPBRaise(kInvalidArgument, platform::format("Classes must match %@ != %@", className(), other.className()));
  }
  for (const auto& field : descriptor_.fields()) {
    if (field.isRepeated()) {
      const TAGPBArrayStorage* theirs = other.arrayPointer(field);
      if (!theirs || theirs->count() == 0) continue;
      // The has-bit is set before the append, as in parsing.
      arrayForAppending(field);
      const TAGPBMutableArray theirArray = other.slotArray(field);
      slotArray(field).appendArray(&theirArray);
    } else if (!other.hasBit(field)) {
      continue;
    } else if (field.isMessage()) {
      auto theirs = other.messageIfPresent(field);
      auto mine = messageIfPresent(field);
      // With no child here, theirs is copied; with one, mine is copied and theirs is merged into
      // the copy.
      auto merged = (mine ? mine : theirs)->copy();
      if (mine) merged->mergeFrom(*theirs);
      setMessageField(field, std::move(merged));
    } else if (field.type() == DT::String) {
      stringSlot(field).assign(other.stringSlot(field).text());
      setHasBit(field, true);
    } else if (field.type() == DT::Bytes) {
      bytesSlot(field) = other.bytesSlot(field);
      setHasBit(field, true);
    } else {
      setScalarValue(field, other.scalarValue(field));
      setHasBit(field, true);
    }
  }
  if (const TAGPBUnknownFieldSet* theirs = other.unknownFields()) mutableUnknownFields().mergeUnknownFields(*theirs);
  for (const auto& [extension, theirs] : other.extensionMap()) {
    // The extension map is made only once the other message has an extension to merge.
    ExtensionMap& map = mutableExtensionMap();
    auto mine = map.find(extension);
    if (extension->isRepeated()) {
      platform::Array& values = map[extension].mutableArray();
      const platform::Array& elements = theirs.value().asArray();
      // Repeated extensions append the other message's boxed values after this message's own.
      values.insert(values.end(), elements.begin(), elements.end());
    } else if (const auto* theirMessage = theirs.message()) {
      // Like a sub-message field: merged into a copy, never shared.
      const auto* myMessage = mine != map.end() ? mine->second.message() : nullptr;
      auto merged = (myMessage ? *myMessage : *theirMessage)->copy();
      if (myMessage) merged->mergeFrom(**theirMessage);
      map[extension] = ExtensionValue(std::move(merged));
      // An autocreated child for this extension is detached, so it no longer writes over the
      // merged value.
      dropAutocreatedExtension(*extension);
    } else {
      // Other singular extension values replace this message's value.
      map[extension] = theirs;
    }
  }
  // One visibility call covers every change of the merge.
  becomeVisibleToAutocreator();
}

// --- Extensions ---------------------------------------------------------------

bool TAGPBExtensionFieldOrder::operator()(const TAGPBExtensionField* a, const TAGPBExtensionField* b) const {
  // Orders by field number, then by address when two extensions share a number, so neither
  // replaces the other in a map.
  if (a->fieldNumber() != b->fieldNumber()) return a->fieldNumber() < b->fieldNumber();
  return a < b;
}

void TAGPBGeneratedMessage::checkExtension(const TAGPBExtensionField& extension) const {
  // An extension of another message type raises.
  if (&extension.containingType() != &descriptor_) TAGPBRaise(kInvalidArgument, "");
}

void TAGPBGeneratedMessage::checkExtensionValue(const TAGPBExtensionField& extension,
                                                const platform::Value& value) const {
  const TAGPBExtensionDescriptor& descriptor = extension.descriptor();
  bool fits;
  switch (descriptor.type()) {
    case DT::String: fits = TAGPBStringValueText(value).has_value(); break;
    case DT::Bytes: fits = value.isData(); break;
    case DT::Message:
    case DT::Group: {
      auto message = value.asObject<TAGPBGeneratedMessage>();
      // A message value must be exactly the extension's declared class; a message of any other
      // class, or no message at all, does not fit.
      fits = message && &message->messageClass() == descriptor.msgClass();
      break;
    }
    // Any number fits a numeric extension; its range is not checked here.
    default: fits = value.isNumber(); break;
  }
  if (!fits) {
    TAGPBRaise(kInvalidArgument, platform::format("Value of the wrong kind for extension %s", descriptor.singletonNameC()));
  }
}

// A missing repeated extension reads as null, and a missing non-message one reads as its default.
// A missing singular message extension reads as an autocreated child kept outside the value map,
// so hasExtension stays false until that child changes.
platform::Value TAGPBGeneratedMessage::getExtension(const TAGPBExtensionField& extension) const {
  checkExtension(extension);
  // One look at the map: a concurrent reader may make it between two calls
  // of extensionMap(), and an iterator of one map is no end() of another.
  const ExtensionMap& values = extensionMap();
  if (auto found = values.find(&extension); found != values.end()) return found->second.boxed();
  if (extension.isRepeated()) return {};
  if (!extension.descriptor().isMessage()) return extension.defaultValue();
  std::lock_guard lock(readOnlyMutex_);
  Rare& r = rareParts();
  if (!r.autocreatedExtensions) r.autocreatedExtensions = std::make_unique<AutocreatedExtensionMap>();
  // One child per extension, made on first read and returned by every later read.
  std::shared_ptr<TAGPBGeneratedMessage>& child = (*r.autocreatedExtensions)[&extension];
  if (!child) {
    child = extension.descriptor().msgClass()->message();
    child->mutableAutocreator() = Autocreator{
        .parent = const_cast<TAGPBGeneratedMessage*>(this)->weak_from_this(), .extension = &extension, .arrays = {}};
  }
  return objectValue(child);
}

bool TAGPBGeneratedMessage::hasExtension(const TAGPBExtensionField& extension) const {
  // Autocreated extension children are not in the value map, so reading one does not make it
  // present.
  return extensionMap().contains(&extension);
}

void TAGPBGeneratedMessage::setExtension(const TAGPBExtensionField& extension, platform::Value value) {
  checkExtension(extension);
  // A null value clears the extension rather than storing null.
  if (value.isNull()) {
    clearExtension(extension);
    return;
  }
  if (extension.isRepeated()) TAGPBRaise(kInvalidArgument, "Must call addExtension() for repeated types.");
  checkExtensionValue(extension, value);
  if (extension.descriptor().isMessage()) {
    // A message is stored as the message itself, not boxed, so writing and sizing take the message
    // path.
    mutableExtensionMap()[&extension] = ExtensionValue(value.asObject<TAGPBGeneratedMessage>());
  } else {
    mutableExtensionMap()[&extension] = ExtensionValue(std::move(value));
  }
  // The autocreated child for this extension, if any, is detached, so its later changes cannot
  // overwrite the value just set.
  dropAutocreatedExtension(extension);
  becomeVisibleToAutocreator();
}

void TAGPBGeneratedMessage::storeParsedExtension(const TAGPBExtensionField& extension, platform::Value value) {
  if (extension.isRepeated()) {
    // Parsed repeated values append in wire order.
    mutableExtensionMap()[&extension].mutableArray().push_back(std::move(value));
  } else {
    mutableExtensionMap()[&extension] = ExtensionValue(std::move(value));
    dropAutocreatedExtension(extension);
  }
  becomeVisibleToAutocreator();
}

void TAGPBGeneratedMessage::storeParsedExtension(const TAGPBExtensionField& extension,
                                                 std::shared_ptr<TAGPBGeneratedMessage> message) {
  mutableExtensionMap()[&extension] = ExtensionValue(std::move(message));
  dropAutocreatedExtension(extension);
  becomeVisibleToAutocreator();
}

void TAGPBGeneratedMessage::dropAutocreatedExtension(const TAGPBExtensionField& extension) {
  Rare* r = rare();
  if (!r || !r->autocreatedExtensions) return;
  AutocreatedExtensionMap& autocreatedMap = *r->autocreatedExtensions;
  if (auto autocreated = autocreatedMap.find(&extension); autocreated != autocreatedMap.end()) {
    // The child is moved out and erased before it is detached, so clearAutocreator never runs on
    // an entry still in the map.
    std::shared_ptr<TAGPBGeneratedMessage> child = std::move(autocreated->second);
    autocreatedMap.erase(autocreated);
    child->clearAutocreator();
  }
}

void TAGPBGeneratedMessage::addExtension(const TAGPBExtensionField& extension, platform::Value value) {
  checkExtension(extension);
  if (!extension.isRepeated()) TAGPBRaise(kInvalidArgument, "Must call setExtension() for singular types.");
  checkExtensionValue(extension, value);
  mutableExtensionMap()[&extension].mutableArray().push_back(std::move(value));
  becomeVisibleToAutocreator();
}

void TAGPBGeneratedMessage::setExtension(const TAGPBExtensionField& extension, std::size_t index,
                                         platform::Value value) {
  checkExtension(extension);
  if (!extension.isRepeated()) TAGPBRaise(kInvalidArgument, "Must call setExtension() for singular types.");
  checkExtensionValue(extension, value);
  ExtensionMap& map = mutableExtensionMap();
  auto found = map.find(&extension);
  // An absent extension counts 0, so any index raises.
  const std::size_t count = found == map.end() ? 0 : found->second.value().count();
  if (index >= count) {
    TAGPBRaise(kRange, platform::format("Index (%zu) beyond bounds (%zu)", index, count));
  }
  // found is valid here, since a count of 0 would have raised above.
  found->second.mutableArray()[index] = std::move(value);
  becomeVisibleToAutocreator();
}

void TAGPBGeneratedMessage::clearExtension(const TAGPBExtensionField& extension) {
  checkExtension(extension);
  // Only the value is erased; an autocreated child for the extension stays in its own map.
  if (Rare* r = rare()) r->extensionValues.erase(&extension);
  becomeVisibleToAutocreator();
}

std::vector<const TAGPBExtensionField*> TAGPBGeneratedMessage::sortedExtensionsInUse() const {
  std::vector<const TAGPBExtensionField*> extensions;
  const ExtensionMap& values = extensionMap();
  extensions.reserve(values.size());
  // In the map's own order.
  for (const auto& entry : values) extensions.push_back(entry.first);
  return extensions;
}

std::size_t TAGPBGeneratedMessage::extensionsSerializedSize() const {
  std::size_t size = 0;
  for (const auto& [extension, value] : extensionMap()) {
    const auto* message = value.message();
    size += message ? extension->computeMessageSizeIncludingTag(**message)
                    : extension->computeSerializedSizeIncludingTag(value.value());
  }
  return size;
}

const TAGPBGeneratedMessage::ExtensionMap& TAGPBGeneratedMessage::extensionMap() const {
  // Allocated once and never freed, so with no rare parts callers still get an empty map to
  // iterate.
  static const ExtensionMap* none = new ExtensionMap;
  const Rare* r = rare();
  return r ? r->extensionValues : *none;
}

TAGPBGeneratedMessage::ExtensionMap& TAGPBGeneratedMessage::mutableExtensionMap() {
  return rareParts().extensionValues;
}

void TAGPBGeneratedMessage::dropExtensions() {
  // Only a writer or the destructor drops them, and nothing overlaps a write.
  Rare* r = rare();
  if (!r) return;
  r->extensionValues = ExtensionMap();
  r->autocreatedExtensions.reset();
}

void TAGPBGeneratedMessage::detachAutocreatedExtensions() {
  Rare* r = rare();
  if (!r || !r->autocreatedExtensions) return;
  for (auto& entry : *r->autocreatedExtensions) entry.second->clearAutocreator();
  r->autocreatedExtensions.reset();
}

// --- Object protocol --------------------------------------------------------

bool TAGPBGeneratedMessage::fieldsEqual(const TAGPBFieldDescriptor& field, const TAGPBGeneratedMessage& other) const {
  if (field.isRepeated()) {
    const TAGPBArrayStorage* mine = arrayPointer(field);
    const TAGPBArrayStorage* theirs = other.arrayPointer(field);
    const bool mineEmpty = !mine || mine->count() == 0;
    const bool theirsEmpty = !theirs || theirs->count() == 0;
    if (mineEmpty || theirsEmpty) return mineEmpty == theirsEmpty;
    return slotArray(field).isEqual(other.slotArray(field));
  }
  const bool present = hasBit(field);
  if (present != other.hasBit(field)) return false;
  if (!present) return true;
  switch (field.type()) {
    case DT::String: return stringSlot(field).text() == other.stringSlot(field).text();
    case DT::Bytes: return bytesSlot(field) == other.bytesSlot(field);
    case DT::Message:
    case DT::Group: {
      const TAGPBGeneratedMessage* mine = messageSlot(field).get();
      const TAGPBGeneratedMessage* theirs = other.messageSlot(field).get();
      return mine == theirs || mine->isEqual(*theirs);
    }
    default: return scalarsEqual(field.type(), scalarValue(field), other.scalarValue(field));
  }
}

bool TAGPBGeneratedMessage::isEqual(const platform::Object& object) const {
  if (this == &object) return true;
  const auto* other = dynamic_cast<const TAGPBGeneratedMessage*>(&object);
  // Messages of different descriptors are never equal, whatever their contents.
  if (!other || &other->descriptor_ != &descriptor_) return false;
  for (const auto& field : descriptor_.fields()) {
    if (!fieldsEqual(field, *other)) return false;
  }
  // The extension maps are compared only when either one is nonempty.
  if ((!extensionMap().empty() || !other->extensionMap().empty()) && extensionMap() != other->extensionMap()) return false;
  const TAGPBUnknownFieldSet* mine = unknownFields();
  const TAGPBUnknownFieldSet* theirs = other->unknownFields();
  // A set with no fields counts as none, so an emptied unknown set equals an absent one.
  const bool mineKnown = mine && mine->countOfFields() > 0;
  const bool theirsKnown = theirs && theirs->countOfFields() > 0;
  if (mineKnown || theirsKnown) {
    return mineKnown && theirsKnown && mine->isEqual(*theirs);
  }
  return true;
}

// Hashes only the class, so equal messages hash alike and every message of a class shares one
// hash.
std::size_t TAGPBGeneratedMessage::hash() const { return std::hash<const void*>{}(&messageClass()); }

std::string TAGPBGeneratedMessage::description() const {
  return platform::format("<%@ %p>: {\n", className(), static_cast<const void*>(this)) +
         TAGPBTextFormatForMessage(*this, "    ") + "}";
}

// Has-bits and scalars are copied bytewise, and arrays, texts and bytes field by field.
// Sub-messages and extension values are shared rather than deep-copied, and autocreated children
// stay with the original.
std::shared_ptr<TAGPBGeneratedMessage> TAGPBGeneratedMessage::copy() const {
  auto message = messageClass().message();
  std::memcpy(message->storage(), storage(), descriptor_.objectSlotsOffset());
  for (const auto& field : descriptor_.fields()) {
    // Unset object fields keep the empty slots the new message was made with.
    if (!field.holdsObject() || !hasBit(field)) continue;
    if (field.isRepeated()) {
      const TAGPBMutableArray mine = slotArray(field);
      message->slotArray(field).appendArray(&mine);
    } else if (field.isMessage()) {
      // The child is shared with the copy, not duplicated; mergeFrom merges into copies, so it
      // leaves a shared child as it was.
      message->messageSlot(field) = messageSlot(field);
    } else if (field.type() == DT::String) {
      message->stringSlot(field).assign(stringSlot(field).text());
    } else {
      message->bytesSlot(field) = bytesSlot(field);
    }
  }
  if (const TAGPBUnknownFieldSet* unknown = unknownFields()) {
    // The unknown fields get a set of the copy's own.
    message->rareParts().unknownFields = copyOfUnknownFields(*unknown);
  }
  if (!extensionMap().empty()) message->mutableExtensionMap() = extensionMap();
  return message;
}

}  // namespace fv
