#pragma once
// TAGPBGeneratedMessage is the one base of every message class. A message
// class adds nothing but its static tables and one-line accessors; the base
// keeps the fields in a typed storage block laid out by the descriptor
// (object slots, has-bits, unboxed scalars) and parses, writes, sizes,
// merges, compares, copies and prints any message by walking the descriptor.
//
// Declaring a message class (header):
//   class TAGPCacheOption final : public TAGPBMessage<TAGPCacheOption> {
//    public:
//     using TAGPBMessage::TAGPBMessage;
//     static const TAGPBMessageClass& messageClass();
//     TAGPB_INT32_FIELD(level, Level, 0)          // index into the field table
//     TAGPB_INT32_FIELD(expirationSeconds, ExpirationSeconds, 1)
//   };
// and in its .cpp the table and the definition:
//   constexpr TAGPBMessageFieldDescription kCacheOptionFields[] = {
//       {.name = "level", .number = 1, .hasIndex = 0,
//        .flags = TAGPBFieldOptional | TAGPBFieldHasEnumDescriptor,
//        .dataType = TAGPBDataType::Enum, .defaultValue = {.valueInt32 = 1},
//        .className = "TAGPCacheOption_CacheLevel"},
//       {.name = "expirationSeconds", .number = 2, .hasIndex = 1,
//        .flags = TAGPBFieldOptional, .dataType = TAGPBDataType::Int32}};
//   TAGPB_DEFINE_MESSAGE_CLASS(TAGPCacheOption, {.fields = kCacheOptionFields})
//
// Easy to get wrong:
// - Messages live in shared_ptrs (TAGPBMessage<T>::message(), parse...()):
//   reading an unset sub-message or repeated field answers an empty object
//   ("autocreated") that is stored into its parent, which then reports the
//   field present, only when something is written into it. The child holds
//   its parent weakly; clear() and replacing the field detach it.
// - Reads may come from several threads (autocreation is serialised per
//   message, so all readers get the same object); writes may not overlap
//   with anything.
// - copy() is shallow for sub-messages (they are shared with the source);
//   repeated fields get arrays of their own.
// - Parsing never checks required fields: call isInitialized(). Malformed
//   input raises the stream's exceptions and leaves the message partly filled.
// - The sub-messages and arrays a parse makes are carved from its slab (see
//   TAGPBParseSlab.h): a part of a parsed tree kept after the rest is gone
//   keeps the memory of the whole parse.

#include <algorithm>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/core/Value.h"
#include "protobuf/TAGPBArray.h"
#include "protobuf/TAGPBCodedInputStream.h"
#include "protobuf/TAGPBCodedOutputStream.h"
#include "protobuf/TAGPBDescriptor.h"
#include "protobuf/TAGPBParseSlab.h"
#include "protobuf/TAGPBRootObject.h"
#include "protobuf/TAGPBUnknownFieldSet.h"

namespace fv {

class TAGPBExtensionField;

// Where make() wants a message's storage block (its size) and where the
// allocator put it.
struct TAGPBMessagePlacement {
  std::size_t storageSize;
  std::byte* storage = nullptr;
};

// The placement of the message make() is making on this thread: read by
// the allocator, which itself stays small (a copy of it lives in every
// message's control block).
inline thread_local TAGPBMessagePlacement* tTAGPBPendingPlacement = nullptr;

// Allocates a message together with its storage block, in one piece: the
// block follows the allocator's own allocation (the control block, which
// ends with the message, so the block lies right after the message), and
// allocate() tells where through the pending placement (see
// TAGPBMessage::make()). The piece comes
// from the current parse's slab while one runs on this thread.
template <class T>
class TAGPBMessageAllocator {
 public:
  using value_type = T;

  TAGPBMessageAllocator() : slab_(TAGPBParseSlab::current()) {
#if defined(__SANITIZE_ADDRESS__)
    storageSize_ = tTAGPBPendingPlacement->storageSize;
#endif
  }
  template <class U>
  TAGPBMessageAllocator(const TAGPBMessageAllocator<U>& other)  // NOLINT: rebinding converts implicitly
      : slab_(other.slab_) {
#if defined(__SANITIZE_ADDRESS__)
    storageSize_ = other.storageSize_;
#endif
  }

  T* allocate(std::size_t n) {
    TAGPBMessagePlacement& placement = *tTAGPBPendingPlacement;
    const std::size_t size = headSize(n) + placement.storageSize;
    auto* block = static_cast<std::byte*>(slab_ ? slab_->allocate(size) : ::operator new(size));
    placement.storage = block + headSize(n);
    return reinterpret_cast<T*>(block);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (slab_) {
#if defined(__SANITIZE_ADDRESS__)
      TAGPBPoisonGivenBack(p, headSize(n) + storageSize_);
#else
      static_cast<void>(n);
#endif
      slab_->release();
    } else {
      ::operator delete(p);
    }
  }
  friend bool operator==(const TAGPBMessageAllocator& a, const TAGPBMessageAllocator& b) {
    return a.slab_ == b.slab_;
  }

 private:
  template <class>
  friend class TAGPBMessageAllocator;
  static_assert(alignof(T) <= kTAGPBSlabAlign);
  static std::size_t headSize(std::size_t n) {
    constexpr std::size_t align = kTAGPBSlabAlign;
    return (n * sizeof(T) + align - 1) / align * align;
  }
  TAGPBParseSlab* slab_;
#if defined(__SANITIZE_ADDRESS__)
  // The storage block's size, so that the whole piece is poisoned when it
  // is given back to a slab that lives on.
  std::size_t storageSize_ = 0;
#endif
};

// A singular string field's text, held apart and made when the field is
// first given a non-empty value (carved from the parse's slab during a
// parse): an unset or empty field takes a pointer's room in the storage
// block rather than a string's.
class TAGPBStringSlot {
 public:
  TAGPBStringSlot() = default;
  TAGPBStringSlot(const TAGPBStringSlot&) = delete;
  TAGPBStringSlot& operator=(const TAGPBStringSlot&) = delete;
  ~TAGPBStringSlot() { reset(); }

  // Valid until the slot changes.
  const std::string& text() const { return text_ ? *text_ : emptyText(); }
  void assign(std::string value) {
    if (text_) {
      *text_ = std::move(value);
    } else if (!value.empty()) {
      text_ = new (TAGPBAllocateTagged(sizeof(std::string))) std::string(std::move(value));
    }
  }
  void reset() noexcept {
    if (!text_) return;
    std::destroy_at(text_);
    TAGPBFreeTagged(text_);
    text_ = nullptr;
  }

 private:
  static const std::string& emptyText();
  std::string* text_ = nullptr;
};
static_assert(sizeof(TAGPBStringSlot) == kTAGPBStringSlotSize && alignof(TAGPBStringSlot) <= alignof(std::string));

// Serialises the rare autocreation on reads, in the low bit of a word whose
// other 31 bits keep a number that is set before the owner is shared (the
// parse that made a message), so that the two take 32 bits of its head.
class TAGPBSpinLock {
 public:
  void lock() {
    for (;;) {
      const std::uint32_t was = word_.fetch_or(kLocked, std::memory_order_acquire);
      if ((was & kLocked) == 0) return;
      word_.wait(was | kLocked, std::memory_order_relaxed);
    }
  }
  void unlock() {
    word_.fetch_and(~kLocked, std::memory_order_release);
    word_.notify_one();
  }

  static constexpr std::uint32_t kLargestNumber = UINT32_MAX >> 1;
  std::uint32_t number() const { return word_.load(std::memory_order_relaxed) >> 1; }
  // Before the owner is shared with another thread, so never while locked.
  void setNumber(std::uint32_t number) { word_.store(number << 1, std::memory_order_relaxed); }

 private:
  static constexpr std::uint32_t kLocked = 1;
  std::atomic<std::uint32_t> word_{0};
};

// Orders extension fields by number (the order they are written in).
struct TAGPBExtensionFieldOrder {
  bool operator()(const TAGPBExtensionField* a, const TAGPBExtensionField* b) const;
};

class TAGPBGeneratedMessage : public TAGPBRootObject,
                              public TAGPBStreamMessage,
                              public std::enable_shared_from_this<TAGPBGeneratedMessage> {
 public:
  // Only TAGPBMessage<T>::make() can make the key, so every message is made
  // by a class object's factory and lives in a shared_ptr.
  class ConstructionKey {
    template <class>
    friend class TAGPBMessage;
    friend class TAGPBGeneratedMessage;
    explicit ConstructionKey(std::byte* const* storage) : storage_(storage) {}
    // Where make() placed the storage block (set by the allocator before
    // the message is constructed).
    std::byte* const* storage_;
  };

  TAGPBGeneratedMessage(ConstructionKey, const TAGPBMessageClass& messageClass);
  TAGPBGeneratedMessage(const TAGPBGeneratedMessage&) = delete;
  TAGPBGeneratedMessage& operator=(const TAGPBGeneratedMessage&) = delete;
  ~TAGPBGeneratedMessage() override;

  const TAGPBDescriptor& descriptor() const { return descriptor_; }
  const std::string& className() const { return descriptor_.name(); }

  // --- Contents
  // Every field absent, unknown fields and extensions dropped; autocreated
  // sub-messages and arrays are detached first.
  void clear();
  // False when a required field is absent, or a present (or repeated)
  // sub-message is not initialized.
  bool isInitialized() const;
  // Null while no unknown field was kept.
  const TAGPBUnknownFieldSet* unknownFields() const {
    const Rare* r = rare();
    return r ? r->unknownFields.get() : nullptr;
  }
  // Keeps a copy (null drops them).
  void setUnknownFields(const TAGPBUnknownFieldSet* unknownFields);
  // The set, made on first use.
  TAGPBUnknownFieldSet& mutableUnknownFields();
  void mergeUnknownFields(const TAGPBUnknownFieldSet& unknownFields);

  // --- Writing: known fields in number order with extension ranges
  // interleaved, unknown fields last. Sizes are computed once per write,
  // and not again for a tree that has not changed since the last one.
  // A message of 4 GiB or more (beyond what the wire format can frame)
  // raises NSInvalidArgumentException.
  std::size_t serializedSize() const override;
  void writeToCodedOutputStream(TAGPBCodedOutputStream& output) const override;
  platform::Bytes data() const;
  // A varint32 size, then the message.
  platform::Bytes delimitedData() const;
  void writeDelimitedToCodedOutputStream(TAGPBCodedOutputStream& output) const;
  // Through a 4096-byte buffer; flushes and closes the sink.
  void writeToOutputStream(std::shared_ptr<TAGPBOutputSink> output) const;
  void writeDelimitedToOutputStream(std::shared_ptr<TAGPBOutputSink> output) const;

  // --- Parsing (merging into what is there)
  void mergeFromCodedInputStream(TAGPBCodedInputStream& input, const TAGPBExtensionRegistry* registry) override;
  // The whole buffer, which must not end inside a group.
  void mergeFromData(std::span<const std::uint8_t> data, const TAGPBExtensionRegistry* registry = nullptr);
  // Nothing at the end of the stream, else one length-delimited message.
  void mergeDelimitedFromCodedInputStream(TAGPBCodedInputStream& input, const TAGPBExtensionRegistry* registry);
  // Repeated fields appended, present singular fields taken (sub-messages
  // merged into copies), unknown fields merged. The classes must be the
  // same (NSInvalidArgumentException "Classes must match %@ != %@").
  void mergeFrom(const TAGPBGeneratedMessage& other);

  // --- Extensions (see TAGPBExtensionField.h for how values are boxed).
  // Every call but hasExtension() raises NSInvalidArgumentException with an
  // empty reason when the extension does not extend this message's class.
  //
  // The value, else the extension's default; an unset singular message
  // extension answers the same autocreated empty message every time, which
  // is stored (and hasExtension() turns true) only when it is changed. A
  // repeated extension answers its Array, or null while empty.
  platform::Value getExtension(const TAGPBExtensionField& extension) const;
  bool hasExtension(const TAGPBExtensionField& extension) const;
  // Null clears. A repeated extension raises NSInvalidArgumentException
  // "Must call addExtension() for repeated types."; a value of the wrong
  // kind for the extension's type raises NSInvalidArgumentException.
  void setExtension(const TAGPBExtensionField& extension, platform::Value value);
  // Repeated extensions only ("Must call setExtension() for singular types.").
  void addExtension(const TAGPBExtensionField& extension, platform::Value value);
  // Replaces element `index` (NSRangeException beyond the last).
  void setExtension(const TAGPBExtensionField& extension, std::size_t index, platform::Value value);
  void clearExtension(const TAGPBExtensionField& extension);
  // The same with a message value.
  template <std::derived_from<TAGPBGeneratedMessage> T>
  void setExtension(const TAGPBExtensionField& extension, std::shared_ptr<T> message) {
    setExtension(extension, platform::Value(std::shared_ptr<platform::Object>(std::move(message))));
  }
  template <std::derived_from<TAGPBGeneratedMessage> T>
  void addExtension(const TAGPBExtensionField& extension, std::shared_ptr<T> message) {
    addExtension(extension, platform::Value(std::shared_ptr<platform::Object>(std::move(message))));
  }
  // The extensions set, ascending by number.
  std::vector<const TAGPBExtensionField*> sortedExtensionsInUse() const;
  std::size_t extensionsSerializedSize() const;

  // --- Autocreation
  bool wasAutocreatedBy(const TAGPBGeneratedMessage& parent) const;
  // The array getArray() made for an unset field is about to grow: the
  // field becomes present.
  void pbMutableArray(TAGPBMutableArray& array, std::size_t willAddElements);

  // --- Object protocol
  // Same class; field by field (presence and value, floating values compared
  // as numbers), then unknown fields.
  bool isEqual(const platform::Object& other) const override;
  // The same for every message of a class.
  std::size_t hash() const;
  // "<Class 0x...>: {\n", the text form indented by four blanks, "}".
  std::string description() const override;
  std::shared_ptr<TAGPBGeneratedMessage> copy() const;

 protected:
  // Accessors by index into the field table, for the one-line accessors of
  // message classes. Each checks that the field has the accessor's shape.
  bool hasField(std::size_t index) const;
  // false clears the field (an autocreated sub-message is left alone); true
  // raises NSInvalidArgumentException "has fields can only be set to NO".
  void setHasField(std::size_t index, bool value);

  bool getBool(std::size_t index) const;
  void setBool(std::size_t index, bool value);
  std::int32_t getInt32(std::size_t index) const;
  void setInt32(std::size_t index, std::int32_t value);
  std::uint32_t getUInt32(std::size_t index) const;
  void setUInt32(std::size_t index, std::uint32_t value);
  std::int64_t getInt64(std::size_t index) const;
  void setInt64(std::size_t index, std::int64_t value);
  std::uint64_t getUInt64(std::size_t index) const;
  void setUInt64(std::size_t index, std::uint64_t value);
  float getFloat(std::size_t index) const;
  void setFloat(std::size_t index, float value);
  double getDouble(std::size_t index) const;
  void setDouble(std::size_t index, double value);
  // Valid until the field changes.
  const std::string& getString(std::size_t index) const;
  void setString(std::size_t index, std::string value);
  const platform::Bytes& getData(std::size_t index) const;
  void setData(std::size_t index, platform::Bytes value);
  // An unset field answers the same autocreated empty message every time.
  std::shared_ptr<TAGPBGeneratedMessage> getMessage(std::size_t index) const;
  template <class T>
  std::shared_ptr<T> getMessage(std::size_t index) const {
    return std::static_pointer_cast<T>(getMessage(index));
  }
  // Null clears the field.
  void setMessage(std::size_t index, std::shared_ptr<TAGPBGeneratedMessage> value);
  // Repeated fields. The elements live in the message's storage block; the
  // array answered works on them, is the same object every time, and keeps
  // the message alive while held. Adding to the array of an unset field
  // makes the field present. The array sees what later happens to the field
  // (a clear() empties it).
  std::shared_ptr<TAGPBMutableArray> getArray(std::size_t index) const;
  // Null clears; otherwise the field takes a copy of the elements (of the
  // field's value type, else TAGPBArrayTypeMismatchException).
  void setArray(std::size_t index, std::shared_ptr<TAGPBArray> value);

 private:
  friend std::string TAGPBTextFormatForMessage(const TAGPBGeneratedMessage& message, std::string_view indent);
  friend class TAGPBExtensionField;
  class Parser;

  // Storage (laid out by the descriptor): has-bit words, unboxed scalars,
  // then the object slots. A singular string field keeps its text (held
  // apart) and a bytes field its bytes, unboxed; a sub-message is kept as a
  // shared pointer; a repeated field's elements are kept in the block
  // itself (their block, count and capacity), with no array object of
  // their own until getArray() asks for one.
  using MessagePointer = std::shared_ptr<TAGPBGeneratedMessage>;
  const TAGPBFieldDescriptor& fieldAt(std::size_t index) const;
  bool hasBit(const TAGPBFieldDescriptor& field) const;
  void setHasBit(const TAGPBFieldDescriptor& field, bool value);
  template <class Slot>
  Slot& slotAt(std::uint32_t offset) const {
    return *std::launder(reinterpret_cast<Slot*>(storage() + offset));
  }
  template <class Slot>
  Slot& slotAt(const TAGPBFieldDescriptor& field) const {
    return slotAt<Slot>(field.offset());
  }
  TAGPBStringSlot& stringSlot(const TAGPBFieldDescriptor& field) const { return slotAt<TAGPBStringSlot>(field); }
  platform::Bytes& bytesSlot(const TAGPBFieldDescriptor& field) const { return slotAt<platform::Bytes>(field); }
  MessagePointer& messageSlot(const TAGPBFieldDescriptor& field) const { return slotAt<MessagePointer>(field); }
  TAGPBArrayStorage& arraySlot(const TAGPBFieldDescriptor& field) const { return slotAt<TAGPBArrayStorage>(field); }
  // An array over a repeated field's elements, for the duration of one
  // operation (it must not outlive this message).
  TAGPBMutableArray slotArray(const TAGPBFieldDescriptor& field) const {
    return TAGPBMutableArray(arraySlot(field), TAGPBArrayValueTypeForDataType(field.type()), elementsOf(field), this);
  }
  // A repeated message field keeps its elements as pointers.
  static TAGPBObjectElements elementsOf(const TAGPBFieldDescriptor& field) {
    return field.isMessage() ? TAGPBObjectElements::Pointers : TAGPBObjectElements::Values;
  }
  // A string or bytes field's value boxed (for the text form).
  platform::Value boxedObject(const TAGPBFieldDescriptor& field) const;
  template <class T>
  T loadScalar(const TAGPBFieldDescriptor& field) const;
  template <class T>
  void storeScalar(const TAGPBFieldDescriptor& field, T value);
  TAGPBValueUnion scalarValue(const TAGPBFieldDescriptor& field) const {
    // Copies of a fixed size, which the compiler turns into one load each.
    TAGPBValueUnion value{};
    const std::byte* at = storage() + field.offset();
    switch (TAGPBScalarStorageSize(field.type())) {
      case 1: std::memcpy(&value, at, 1); break;
      case 4: std::memcpy(&value, at, 4); break;
      default: std::memcpy(&value, at, 8); break;
    }
    return value;
  }
  void setScalarValue(const TAGPBFieldDescriptor& field, TAGPBValueUnion value);
  template <class T>
  T getScalar(std::size_t index, int shape) const;
  template <class T>
  void setScalar(std::size_t index, int shape, T value);
  void constructObjects();
  void destroyObjects();

  // Object fields. The has-bit follows whether a pointer is set (null clears).
  void setMessageField(const TAGPBFieldDescriptor& field, MessagePointer message);
  // Empties a repeated field and clears its has-bit.
  void clearArrayField(const TAGPBFieldDescriptor& field);
  // The field is now present: its has-bit is set and the message attached
  // to its autocreator.
  void didSetField(const TAGPBFieldDescriptor& field);
  // The field's elements, the field now present.
  TAGPBArrayStorage& arrayForAppending(const TAGPBFieldDescriptor& field);
  // What readers other than the getters see of an object slot: its value
  // when the field is present, else null. They never look into an unset
  // slot, which a getter on another thread may fill with an autocreated
  // empty object at any moment (under readOnlyMutex_); only writers and
  // the getters touch the slots themselves.
  // A present repeated field's elements, else null.
  const TAGPBArrayStorage* arrayPointer(const TAGPBFieldDescriptor& field) const;
  TAGPBGeneratedMessage* messagePointer(const TAGPBFieldDescriptor& field) const;
  std::shared_ptr<TAGPBGeneratedMessage> messageIfPresent(const TAGPBFieldDescriptor& field) const;
  std::size_t fieldValueCount(const TAGPBFieldDescriptor& field) const;

  // Autocreation.
  void becomeVisibleToAutocreator();
  void clearAutocreator();
  // Made by reading `parent`'s field `field` (any field or extension when null).
  bool wasAutocreatedFor(const TAGPBGeneratedMessage& parent, const TAGPBFieldDescriptor* field) const;
  void detachAutocreated(const TAGPBFieldDescriptor& field);

  // Calls `each` with the encoding of every field whose has-bit is set (a
  // repeated field's is set while its array is attached), in field order.
  template <class Each>
  void forEachPresentField(Each each) const;

  // Writing. Sizing and the common write go through the descriptor's
  // encoding table; a write checks the room once per message (its cached
  // size) and then writes its fields through a bare pointer.
  std::size_t encodedFieldSize(const TAGPBFieldEncoding& encoding) const;
  const TAGPBArrayStorage* nonEmptyArray(const TAGPBFieldEncoding& encoding) const;
  // Calls `each` with every element of a repeated message field.
  template <class Each>
  void forEachMessageElement(const TAGPBArrayStorage& array, const TAGPBFieldEncoding& encoding, Each each) const;
  // What this message takes as a field of its parent whose tag takes
  // `tagSize` bytes (a group: both tags; a message: tag and length), from a
  // fresh size pass.
  std::size_t sizeAsField(std::size_t tagSize, bool group) const;
  void writeFieldsWithCachedSizes(TAGPBCodedOutputStream& output) const;
  // The fields from `at` on, which must have room for cachedSize_ bytes;
  // answers where they end. Extensions and unknown fields go through
  // `output`, moved to the pointer first.
  std::uint8_t* writeFieldsUnchecked(std::uint8_t* at, TAGPBCodedOutputStream& output) const;
  std::uint8_t* writeFieldsAndExtrasUnchecked(std::uint8_t* at, TAGPBCodedOutputStream& output) const;
  std::uint8_t* writeEncodedField(const TAGPBFieldEncoding& encoding, std::uint8_t* at,
                                  TAGPBCodedOutputStream& output) const;
  // As the sub-message or group of the field `encoding` describes: tag,
  // length or end tag, fields, and a check that they took the size the size
  // pass gave.
  std::uint8_t* writeAsFieldUnchecked(const TAGPBFieldEncoding& encoding, bool group, std::uint8_t* at,
                                      TAGPBCodedOutputStream& output) const;
  void writeUnknownFields(TAGPBCodedOutputStream& output) const;
  // Raises unless [start, end) is as long as the size pass said.
  void checkWrittenSize(const std::uint8_t* start, const std::uint8_t* end) const;
  // The stream's checked writers, for a message that does not fit the room
  // left in a stream's buffer.
  void writeField(const TAGPBFieldDescriptor& field, TAGPBCodedOutputStream& output) const;
  void writeMessageWithCachedSize(std::int32_t number, bool group, TAGPBCodedOutputStream& output) const;
  void writeExtensionsInRange(TAGPBCodedOutputStream& output, const TAGPBExtensionRange& range) const;

  // Extensions.
  void checkExtension(const TAGPBExtensionField& extension) const;
  void checkExtensionValue(const TAGPBExtensionField& extension, const platform::Value& value) const;
  void detachAutocreatedExtensions();
  // Detaches the empty message handed out for an unset message extension.
  void dropAutocreatedExtension(const TAGPBExtensionField& extension);

  // Parsing.
  // What setExtension() and addExtension() store, for a value the extension
  // itself has just read (so of the right kind for it, and for this class).
  void storeParsedExtension(const TAGPBExtensionField& extension, platform::Value value);
  void storeParsedExtension(const TAGPBExtensionField& extension, std::shared_ptr<TAGPBGeneratedMessage> message);
  bool parseUnknownField(TAGPBCodedInputStream& input, const TAGPBExtensionRegistry* registry, std::int32_t tag);
  // The fields up to the end of the input (or its end tag), within a parse.
  void parseFields(TAGPBCodedInputStream& input, const TAGPBExtensionRegistry* registry);

  bool fieldsEqual(const TAGPBFieldDescriptor& field, const TAGPBGeneratedMessage& other) const;

  const TAGPBMessageClass& messageClass() const { return descriptor_.messageClass(); }

  const TAGPBDescriptor& descriptor_;
  // The storage block: in the same allocation as the message, right after
  // it (see make()), so that a message keeps no pointer to it.
  std::byte* storage() const {
    return reinterpret_cast<std::byte*>(const_cast<TAGPBGeneratedMessage*>(this)) + sizeof(TAGPBGeneratedMessage);
  }
  // Extensions, kept apart and made on first use: most messages have none.
  // Their values (and the struct holding them) are carved from a parse's
  // slab when a parse makes them.
  //
  // The values of the extensions in use, ascending by number: a sorted
  // vector with the few calls of a map that messages use, since a message
  // has one extension or a few (a tree map took a node of 96 bytes each).
  // Unlike a map's, its iterators and references do not outlive an insert.
  //
  // A singular message extension's message is held by its own pointer, not
  // boxed in a Value: a box is a block of the platform's pool, and a parse
  // that made one for each extension it read took the pool's first slab
  // (about 6 KB) for a small tree. getExtension() boxes it when asked.
  class ExtensionValue {
   public:
    ExtensionValue() = default;
    explicit ExtensionValue(platform::Value value) : held_(std::move(value)) {}
    explicit ExtensionValue(std::shared_ptr<TAGPBGeneratedMessage> message) : held_(std::move(message)) {}

    // The singular message held, or null for any other value.
    const std::shared_ptr<TAGPBGeneratedMessage>* message() const {
      return std::get_if<std::shared_ptr<TAGPBGeneratedMessage>>(&held_);
    }
    // Any other value (null while a message is held).
    const platform::Value& value() const {
      const platform::Value* value = std::get_if<platform::Value>(&held_);
      return value ? *value : kNoValue;
    }
    // A repeated extension's elements (made on first use).
    platform::Array& mutableArray() {
      if (!std::holds_alternative<platform::Value>(held_)) held_ = platform::Value();
      return std::get<platform::Value>(held_).mutableArray();
    }
    // The value as getExtension() answers it: a message in a new box.
    platform::Value boxed() const {
      if (const auto* held = message()) return platform::Value(std::shared_ptr<platform::Object>(*held));
      return value();
    }
    // As the Values would compare: messages field by field.
    friend bool operator==(const ExtensionValue& a, const ExtensionValue& b) {
      const auto* mine = a.message();
      const auto* theirs = b.message();
      if (!mine || !theirs) return !mine && !theirs && a.value() == b.value();
      return *mine == *theirs || (*mine && *theirs && (*mine)->isEqual(**theirs));
    }

   private:
    static inline const platform::Value kNoValue;
    std::variant<platform::Value, std::shared_ptr<TAGPBGeneratedMessage>> held_;
  };
  class ExtensionMap {
   public:
    using value_type = std::pair<const TAGPBExtensionField*, ExtensionValue>;
    using Entries = std::vector<value_type, TAGPBTaggedAllocator<value_type>>;
    using iterator = Entries::iterator;
    using const_iterator = Entries::const_iterator;

    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    iterator begin() { return entries_.begin(); }
    iterator end() { return entries_.end(); }
    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    const_iterator find(const TAGPBExtensionField* key) const {
      auto at = lowerBound(key);
      return at != entries_.end() && at->first == key ? at : entries_.end();
    }
    iterator find(const TAGPBExtensionField* key) {
      auto at = lowerBound(key);
      return at != entries_.end() && at->first == key ? at : entries_.end();
    }
    bool contains(const TAGPBExtensionField* key) const { return find(key) != end(); }
    // The value, inserted null if absent.
    ExtensionValue& operator[](const TAGPBExtensionField* key) {
      auto at = lowerBound(key);
      if (at == entries_.end() || at->first != key) at = entries_.emplace(at, key, ExtensionValue());
      return at->second;
    }
    void erase(const TAGPBExtensionField* key) {
      if (auto at = find(key); at != entries_.end()) entries_.erase(at);
    }
    friend bool operator==(const ExtensionMap& a, const ExtensionMap& b) { return a.entries_ == b.entries_; }

   private:
    const_iterator lowerBound(const TAGPBExtensionField* key) const {
      return std::lower_bound(entries_.begin(), entries_.end(), key,
                              [](const value_type& entry, const TAGPBExtensionField* k) {
                                return TAGPBExtensionFieldOrder{}(entry.first, k);
                              });
    }
    iterator lowerBound(const TAGPBExtensionField* key) {
      return std::lower_bound(entries_.begin(), entries_.end(), key,
                              [](const value_type& entry, const TAGPBExtensionField* k) {
                                return TAGPBExtensionFieldOrder{}(entry.first, k);
                              });
    }
    Entries entries_;
  };
  using AutocreatedExtensionMap = std::map<
      const TAGPBExtensionField*, std::shared_ptr<TAGPBGeneratedMessage>, TAGPBExtensionFieldOrder,
      TAGPBTaggedAllocator<std::pair<const TAGPBExtensionField* const, std::shared_ptr<TAGPBGeneratedMessage>>>>;
  const ExtensionMap& extensionMap() const;
  ExtensionMap& mutableExtensionMap();
  void dropExtensions();
  // The parent that made this message by reading its unset field or
  // extension (set before the message is handed out, cleared when it is
  // attached or detached), and the arrays getArray() made (under
  // readOnlyMutex_), which live as long as the message does.
  struct Autocreator {
    std::weak_ptr<TAGPBGeneratedMessage> parent;
    const TAGPBFieldDescriptor* field = nullptr;
    const TAGPBExtensionField* extension = nullptr;
    bool autocreated() const { return field != nullptr || extension != nullptr; }
    std::vector<std::pair<const TAGPBFieldDescriptor*, std::unique_ptr<TAGPBMutableArray>>> arrays;
  };
  // What most messages lack, in one block kept apart and made on first use
  // (carved from a parse's slab when a parse makes it): one pointer in the
  // head rather than three.
  struct Rare {
    // The values of the extensions in use.
    ExtensionMap extensionValues;
    // Empty messages handed out for unset message extensions; made on
    // first use (rare), under readOnlyMutex_ by a reader.
    std::unique_ptr<AutocreatedExtensionMap> autocreatedExtensions;
    // The message's own (copies and merges take copies of a set).
    std::unique_ptr<TAGPBUnknownFieldSet> unknownFields;
    std::unique_ptr<Autocreator> autocreator;
    static void* operator new(std::size_t bytes) { return TAGPBAllocateTagged(bytes); }
    static void operator delete(void* block) noexcept { TAGPBFreeTagged(block); }
  };
  // Read without the lock (its parts as their comments say).
  Rare* rare() const { return rare_.load(std::memory_order_acquire); }
  // Made by a writer, or by a reader under readOnlyMutex_.
  Rare& rareParts() const;
  Autocreator* autocreator() const {
    const Rare* r = rare();
    return r ? r->autocreator.get() : nullptr;
  }
  Autocreator& mutableAutocreator() const;
  bool hasExtensionValues() const {
    const Rare* r = rare();
    return r && !r->extensionValues.empty();
  }
  mutable std::atomic<Rare*> rare_{nullptr};
  // The array getArray() made for `field`, or null.
  TAGPBMutableArray* arrayObject(const TAGPBFieldDescriptor& field) const;
  // What serializedSize() answered last, and the content generation it was
  // computed at (see TAGPBContentGeneration.h): while nothing has changed
  // since, serializedSize() answers it again without sizing the tree, so a
  // tree written again unchanged is sized once. Writing uses the sizes of
  // sub-messages from the size pass that starts it.
  // 32 bits: sizing raises for a message larger.
  mutable std::atomic<std::uint32_t> cachedSize_{0};
  // Serialises autocreation on reads; its number is the parse that made
  // this message (see Parser), 0 when not made by one. With the kept size
  // it takes 8 bytes, which keeps a message's head and control block
  // within 80 bytes.
  mutable TAGPBSpinLock readOnlyMutex_;
  mutable std::atomic<std::uint64_t> sizedAtGeneration_{0};
};

// The typed face of a message class `Self`, which declares
// `static const TAGPBMessageClass& messageClass();`.
template <class Self>
class TAGPBMessage : public TAGPBGeneratedMessage {
 public:
  using TAGPBGeneratedMessage::TAGPBGeneratedMessage;

  static std::shared_ptr<Self> message() { return std::static_pointer_cast<Self>(Self::messageClass().message()); }
  // An empty buffer gives an empty message. Raises on malformed input.
  static std::shared_ptr<Self> parseFromData(std::span<const std::uint8_t> data,
                                             const TAGPBExtensionRegistry* registry = nullptr) {
    // The root is carved from the parse's slab with the rest of its tree
    // (one allocation fewer, and nothing of the tree left beside the slab).
    TAGPBParseSlab::Scope slab(data.size());
    auto m = message();
    m->mergeFromData(data, registry);
    return m;
  }
  static std::shared_ptr<Self> parseFromCodedInputStream(TAGPBCodedInputStream& input,
                                                         const TAGPBExtensionRegistry* registry = nullptr) {
    auto m = message();
    m->mergeFromCodedInputStream(input, registry);
    return m;
  }
  static std::shared_ptr<Self> parseDelimitedFromCodedInputStream(TAGPBCodedInputStream& input,
                                                                  const TAGPBExtensionRegistry* registry = nullptr) {
    auto m = message();
    m->mergeDelimitedFromCodedInputStream(input, registry);
    return m;
  }
  std::shared_ptr<Self> copy() const { return std::static_pointer_cast<Self>(TAGPBGeneratedMessage::copy()); }

  // The class object's factory: a new empty message of this class, made
  // with its storage block in one allocation.
  static std::shared_ptr<TAGPBGeneratedMessage> make(const TAGPBMessageClass& messageClass) {
    // The storage block follows the message (see storage()): a class adds
    // no member of its own.
    static_assert(sizeof(Self) == sizeof(TAGPBGeneratedMessage));
    TAGPBMessagePlacement placement{messageClass.descriptor().storageSize()};
    TAGPBMessagePlacement* const outer = std::exchange(tTAGPBPendingPlacement, &placement);
    struct Restore {
      TAGPBMessagePlacement* outer;
      ~Restore() { tTAGPBPendingPlacement = outer; }
    } restore{outer};
    return std::allocate_shared<Self>(TAGPBMessageAllocator<Self>(), ConstructionKey(&placement.storage),
                                      messageClass);
  }
};

}  // namespace fv

// Accessors of one field, by its index in the table: the getter `name`,
// `setName`, and for singular fields `hasName` and `setHasName`. They call
// the base qualified, since a field may be named like a base accessor
// ("string" gives setString).
#define TAGPB_SCALAR_FIELD_(Type, Kind, name, Name, index)                                  \
  Type name() const { return ::fv::TAGPBGeneratedMessage::get##Kind(index); }               \
  void set##Name(Type value) { ::fv::TAGPBGeneratedMessage::set##Kind(index, value); }      \
  bool has##Name() const { return ::fv::TAGPBGeneratedMessage::hasField(index); }           \
  void setHas##Name(bool value) { ::fv::TAGPBGeneratedMessage::setHasField(index, value); }

#define TAGPB_BOOL_FIELD(name, Name, index) TAGPB_SCALAR_FIELD_(bool, Bool, name, Name, index)
// int32, sint32, sfixed32 and enum fields.
#define TAGPB_INT32_FIELD(name, Name, index) TAGPB_SCALAR_FIELD_(std::int32_t, Int32, name, Name, index)
// uint32 and fixed32 fields.
#define TAGPB_UINT32_FIELD(name, Name, index) TAGPB_SCALAR_FIELD_(std::uint32_t, UInt32, name, Name, index)
// int64, sint64 and sfixed64 fields.
#define TAGPB_INT64_FIELD(name, Name, index) TAGPB_SCALAR_FIELD_(std::int64_t, Int64, name, Name, index)
// uint64 and fixed64 fields.
#define TAGPB_UINT64_FIELD(name, Name, index) TAGPB_SCALAR_FIELD_(std::uint64_t, UInt64, name, Name, index)
#define TAGPB_FLOAT_FIELD(name, Name, index) TAGPB_SCALAR_FIELD_(float, Float, name, Name, index)
#define TAGPB_DOUBLE_FIELD(name, Name, index) TAGPB_SCALAR_FIELD_(double, Double, name, Name, index)

#define TAGPB_STRING_FIELD(name, Name, index)                                                            \
  const std::string& name() const { return ::fv::TAGPBGeneratedMessage::getString(index); }              \
  void set##Name(std::string value) { ::fv::TAGPBGeneratedMessage::setString(index, std::move(value)); } \
  bool has##Name() const { return ::fv::TAGPBGeneratedMessage::hasField(index); }                        \
  void setHas##Name(bool value) { ::fv::TAGPBGeneratedMessage::setHasField(index, value); }

#define TAGPB_BYTES_FIELD(name, Name, index)                                                                 \
  const ::platform::Bytes& name() const { return ::fv::TAGPBGeneratedMessage::getData(index); }              \
  void set##Name(::platform::Bytes value) { ::fv::TAGPBGeneratedMessage::setData(index, std::move(value)); } \
  bool has##Name() const { return ::fv::TAGPBGeneratedMessage::hasField(index); }                            \
  void setHas##Name(bool value) { ::fv::TAGPBGeneratedMessage::setHasField(index, value); }

// Message and group fields of class `Class`.
#define TAGPB_MESSAGE_FIELD(Class, name, Name, index)                                                                \
  std::shared_ptr<Class> name() const { return ::fv::TAGPBGeneratedMessage::getMessage<Class>(index); }              \
  void set##Name(std::shared_ptr<Class> value) { ::fv::TAGPBGeneratedMessage::setMessage(index, std::move(value)); } \
  bool has##Name() const { return ::fv::TAGPBGeneratedMessage::hasField(index); }                                    \
  void setHas##Name(bool value) { ::fv::TAGPBGeneratedMessage::setHasField(index, value); }

// Repeated fields of any type.
#define TAGPB_ARRAY_FIELD(name, Name, index)                                                                                  \
  std::shared_ptr<::fv::TAGPBMutableArray> name() const { return ::fv::TAGPBGeneratedMessage::getArray(index); }              \
  void set##Name(std::shared_ptr<::fv::TAGPBArray> value) { ::fv::TAGPBGeneratedMessage::setArray(index, std::move(value)); }

// In the .cpp of a message class, inside the class's namespace and with its
// unqualified name: defines Class::messageClass() over the tables (the
// arguments initialise a TAGPBMessageDescription, a constant expression)
// and registers the class by name before main() runs. The class's layout,
// encodings and tag table are computed when the program is built and lie in
// its read-only data; its field descriptors, made then too, are resolved
// (classes and enums found by name, defaults and options made) and its
// descriptor is built in static storage on first use, so a class takes no
// heap beyond its object. The class object and its descriptor are never
// destroyed.
#define TAGPB_DEFINE_MESSAGE_CLASS(Class, ...)                                                                \
  namespace {                                                                                                 \
  constexpr ::fv::TAGPBMessageDescription kTAGPBDescriptionOf##Class __VA_ARGS__;                             \
  constexpr ::fv::TAGPBConstantClassTables<::fv::TAGPBCountTables(kTAGPBDescriptionOf##Class)>               \
      kTAGPBConstantTablesOf##Class(kTAGPBDescriptionOf##Class);                                              \
  constinit ::fv::TAGPBResolvedClassTables<::fv::TAGPBCountTables(kTAGPBDescriptionOf##Class)>                \
      gTAGPBResolvedTablesOf##Class(kTAGPBDescriptionOf##Class, kTAGPBConstantTablesOf##Class);               \
  }                                                                                                           \
  const ::fv::TAGPBMessageClass& Class::messageClass() {                                                      \
    static const ::fv::TAGPBMessageClass* messageClass = new ::fv::TAGPBMessageClass(                         \
        #Class, typeid(Class), &Class::make, kTAGPBDescriptionOf##Class,                                      \
        gTAGPBResolvedTablesOf##Class.tables(kTAGPBConstantTablesOf##Class));                                 \
    return *messageClass;                                                                                     \
  }                                                                                                           \
  [[maybe_unused]] static const bool kTAGPBRegistered##Class =                                                \
      ::fv::TAGPBMessageClass::registerClass(Class::messageClass());
