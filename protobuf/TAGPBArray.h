#pragma once
// Typed arrays hold every repeated field of a message: a counted run of
// unboxed scalars (bools, 32- and 64-bit integers, floats, doubles) in one
// contiguous block, or of objects (strings, data, sub-messages) held as
// platform Values. TAGPBArray is immutable; TAGPBMutableArray adds appending
// and replacing and tells its delegate before it grows, which the message
// runtime uses to make a repeated field present.
//
// A message keeps each repeated field's elements in its own storage block
// (TAGPBArrayStorage), carved from the parse's slab with the message: the
// array a message hands out for a field is made on first request and works
// on those elements, and holding it keeps the message alive.
//
// Easy to get wrong: every typed accessor checks the array's value type
// (TAGPBArrayTypeMismatchException) and every indexed one the index
// (NSRangeException). Arrays have identity: they are held by shared_ptr and
// never copied implicitly; copy() of an immutable array answers the array
// itself; a message's field takes a copy of an array it is given. An array
// belongs to its message's thread. Changing a mutable array while
// enumerating it (through that array) raises NSGenericException.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/Value.h"
#include "protobuf/TAGPBContentGeneration.h"

namespace fv {

class TAGPBGeneratedMessage;

// How an Object array keeps its elements: as platform Values, or (the
// elements of a message's repeated message field) as shared pointers to
// their objects, a third of the room.
enum class TAGPBObjectElements : std::uint8_t { Values, Pointers };

// Where an array's elements live: a pointer to the first of them, which
// follow their count and capacity in one block; null (count and capacity
// 0) while nothing was ever allocated. A standalone array holds its own; a
// message keeps one in its storage block for each repeated field (8 bytes,
// however many fields are unset), and the array it hands out for the field
// works on that one.
struct TAGPBArrayStorage {
  struct Header {
    std::uint32_t count;
    std::uint32_t capacity;
  };
  std::uint8_t* elements = nullptr;

  std::uint32_t count() const { return elements ? header().count : 0; }
  std::uint32_t capacity() const { return elements ? header().capacity : 0; }
  // Only with elements allocated.
  Header& header() const { return *reinterpret_cast<Header*>(elements - sizeof(Header)); }
  void addCount(std::size_t added) { header().count += static_cast<std::uint32_t>(added); }
  // The block that starts with the header, or null.
  std::uint8_t* block() const { return elements ? elements - sizeof(Header) : nullptr; }
};

enum class TAGPBArrayValueType : std::int32_t {
  Object = 0,
  Bool = 1,
  Int32 = 2,
  UInt32 = 3,
  Int64 = 4,
  UInt64 = 5,
  Float = 6,
  Double = 7,
};

// "TAGPBArrayValueTypeInt32" and so on: the names the type-mismatch reasons use.
const char* TAGPBArrayValueTypeName(TAGPBArrayValueType type);

class TAGPBMutableArray;

class TAGPBArray : public platform::Object, public std::enable_shared_from_this<TAGPBArray> {
 public:
  explicit TAGPBArray(TAGPBArrayValueType valueType);
  // Copies `count` elements of the type from a plain block (for Object, a
  // block of platform::Value).
  TAGPBArray(const void* values, std::size_t count, TAGPBArrayValueType valueType);
  // From boxed numbers (each must be a number: TAGPBArrayNumberExpectedException
  // otherwise), or from any values for Object.
  TAGPBArray(const platform::Array& values, TAGPBArrayValueType valueType);
  TAGPBArray(const TAGPBArray&) = delete;
  TAGPBArray& operator=(const TAGPBArray&) = delete;
  ~TAGPBArray() override;

  static std::shared_ptr<TAGPBArray> arrayWithObject(platform::Value object);
  static std::shared_ptr<TAGPBArray> arrayWithInt32(std::int32_t value);

  std::size_t count() const { return store_->count(); }
  std::size_t capacity() const { return store_->capacity(); }
  TAGPBArrayValueType valueType() const { return valueType_; }
  // The raw element block (platform::Value elements for Object, or
  // shared_ptr<platform::Object> ones for the elements of a message's
  // repeated message field), or null when nothing was ever allocated.
  const void* data() const { return store_->elements; }

  // A copy of the element (the Value is made for an element kept as a
  // pointer, so no reference to one could outlive the call).
  platform::Value objectAtIndex(std::size_t index) const;
  // The object an element holds (null for a non-object element), without
  // copying the Value or counting a reference: for loops over many elements.
  const platform::Object* objectPointerAtIndex(std::size_t index) const {
    if (valueType_ != TAGPBArrayValueType::Object || index >= store_->count()) raiseBadObjectIndex(index);
    return elements_ == TAGPBObjectElements::Pointers ? pointerElementIn(*store_, index)
                                                      : objectPointerIn(*store_, index);
  }
  // The same for the element of an array of pointer elements.
  static const platform::Object* pointerElementIn(const TAGPBArrayStorage& storage, std::size_t index) {
    return reinterpret_cast<const std::shared_ptr<platform::Object>*>(storage.elements)[index].get();
  }
  // The same without checks, on the elements of an Object array: the
  // pointers follow the `capacity` Values in the element block.
  static const platform::Object* objectPointerIn(const TAGPBArrayStorage& storage, std::size_t index) {
    return reinterpret_cast<platform::Object* const*>(storage.elements +
                                                      storage.capacity() * sizeof(platform::Value))[index];
  }
  // Null when empty.
  platform::Value firstObject() const;
  platform::Value lastObject() const;
  bool boolAtIndex(std::size_t index) const;
  std::int32_t int32AtIndex(std::size_t index) const;
  std::uint32_t uint32AtIndex(std::size_t index) const;
  std::int64_t int64AtIndex(std::size_t index) const;
  std::uint64_t uint64AtIndex(std::size_t index) const;
  float floatAtIndex(std::size_t index) const;
  double doubleAtIndex(std::size_t index) const;
  // The element of whatever type: the object, or the number boxed (a uint64
  // keeps its bits in the int64).
  platform::Value valueAtIndex(std::size_t index) const;

  // The block gets each element, its index and a stop flag. Both raise
  // NSGenericException when the block changes the array.
  void enumerateObjects(const std::function<void(const platform::Value&, std::size_t, bool&)>& block) const;
  void enumerateInt32s(const std::function<void(std::int32_t, std::size_t, bool&)>& block) const;

  // Range-for over an Object array; a change to the array during the loop
  // raises NSGenericException at the next step.
  class Iterator {
   public:
    platform::Value operator*() const;
    Iterator& operator++();
    bool operator!=(const Iterator& other) const { return index_ != other.index_; }

   private:
    friend class TAGPBArray;
    Iterator(const TAGPBArray* array, std::size_t index, std::uint64_t mutations)
        : array_(array), index_(index), mutations_(mutations) {}
    const TAGPBArray* array_;
    std::size_t index_;
    std::uint64_t mutations_;
  };
  Iterator begin() const;
  Iterator end() const;

  // The elements as platform values (numbers boxed).
  platform::Array array() const;
  // `convert` applied to every element (numbers boxed), null results dropped.
  platform::Array arrayWithConversion(const std::function<platform::Value(const platform::Value&)>& convert) const;
  // A new array of the receiver's kind (mutable or not) with both arrays' elements.
  std::shared_ptr<TAGPBArray> arrayByAppendingArray(const TAGPBArray& other) const;

  // Same value type and count, and the same elements: scalars byte for
  // byte, objects by value equality.
  bool isEqual(const platform::Object& other) const override;
  bool isEqual(const TAGPBArray& other) const;
  std::size_t hash() const;
  std::string description() const override;

  // Immutable: the array itself. Mutable: a new immutable array.
  virtual std::shared_ptr<TAGPBArray> copy() const;
  std::shared_ptr<TAGPBMutableArray> mutableCopy() const;

  virtual const char* className() const { return "TAGPBArray"; }

 protected:
  friend class TAGPBGeneratedMessage;
  // An array over `storage`, which a message keeps for a repeated field and
  // which outlives the array: its elements are not the array's own, and
  // its blocks come from the message's parse slab while one runs.
  TAGPBArray(TAGPBArrayStorage& storage, TAGPBArrayValueType valueType, TAGPBObjectElements elements,
             const TAGPBGeneratedMessage* message);
  // Drops the elements of a message's storage (what a view's clear does).
  static void destroyStorage(TAGPBArrayStorage& storage, TAGPBArrayValueType valueType, TAGPBObjectElements elements);
  bool ownsStorage() const { return store_ == &own_; }
  static bool sameElements(const TAGPBArray& a, const TAGPBArray& b) { return a.store_ == b.store_; }
  // Raise unless the type matches (`expected` names it in the reason) or the
  // index is below the count.
  void checkValueType(TAGPBArrayValueType type, const char* expected) const;
  void checkIndex(std::size_t index) const;
  void checkNotMutated(std::uint64_t mutationsAtStart) const;
  // What checkValueType(Object) and checkIndex(index) raise.
  [[noreturn]] void raiseBadObjectIndex(std::size_t index) const;
  static constexpr std::size_t kMaxElements = UINT32_MAX;
  // Makes room for `capacity` elements (no delegate, no growth policy);
  // more than kMaxElements raises TAGPBArrayAllocationFailureException.
  void reserveExactly(std::size_t capacity);
  // Appends `count` elements of the array's type from a plain block; the
  // room must have been made.
  void appendUnchecked(const void* values, std::size_t count);
  void appendObjectUnchecked(std::shared_ptr<platform::Object> object);
  void appendObjectUnchecked(platform::Value object);
  // Appends every element of `other` (of the same value type, either way of
  // keeping objects); the room must have been made.
  void appendElementsUnchecked(const TAGPBArray& other);
  template <class A>
  static std::shared_ptr<A> copyAs(const TAGPBArray& array);
  // What an element kept as a pointer holds for a Value: its object, or
  // raises (NSInvalidArgumentException) for a value that is none.
  static std::shared_ptr<platform::Object> pointerElementOf(const platform::Value& value);
  bool keepsPointers() const { return elements_ == TAGPBObjectElements::Pointers; }
  std::uint8_t* elementAddress(std::size_t index) const;
  // Replaces an Object element; the index must be valid.
  void replaceObject(std::size_t index, platform::Value object);
  std::size_t elementSize() const;
  void clearElements();

  TAGPBArrayValueType valueType_;
  // Incremented by every change of a mutable array; enumerations compare
  // it. 32 bits, beside the value type: an enumeration would have to make
  // 2^32 changes to miss one.
  std::uint32_t mutationCount_ = 0;
  // The elements: the array's own, or a message's (count and capacity are
  // at most kMaxElements, 2^32 - 1).
  TAGPBArrayStorage* store_;
  TAGPBArrayStorage own_;
  // The message whose storage holds the elements, else null.
  TAGPBGeneratedMessage* message_ = nullptr;
  TAGPBObjectElements elements_ = TAGPBObjectElements::Values;

 private:
  template <class T>
  T scalarAtIndex(std::size_t index, TAGPBArrayValueType type) const;

  // A block for a message's storage (null when there is no memory), and
  // giving back a block (TAGPBArrayStorage::block()) of either kind.
  static void* allocateMessageBlock(std::size_t bytes);
  void freeBlock(std::uint8_t* block) const;

  // The element as a Value (an Object array).
  platform::Value objectValue(std::size_t index) const;
  std::shared_ptr<platform::Object>* pointerElements() const;
  // Object arrays of Values: the Values, and beside them each Value's object (or null).
  platform::Value* objects() const;
  platform::Object** objectPointers() const;

  // The elements: packed scalars, or for Object `capacity` Values followed
  // by `capacity` object pointers. An array's own storage keeps the room
  // for one object, or for as many scalars as fit in the same bytes (ten
  // 32-bit ones), inline, so that small arrays need no block of their own;
  // a message's storage never does.
  alignas(platform::Value) std::uint8_t
      inline_[sizeof(TAGPBArrayStorage::Header) + sizeof(platform::Value) + sizeof(platform::Object*)];
};

// Told before a mutable array grows (the message runtime attaches an
// autocreated array to its message here).
class TAGPBMutableArrayDelegate {
 public:
  virtual ~TAGPBMutableArrayDelegate() = default;
  virtual void pbMutableArray(TAGPBMutableArray& array, std::size_t willAddElements) = 0;
};

class TAGPBMutableArray final : public TAGPBArray {
 public:
  explicit TAGPBMutableArray(TAGPBArrayValueType valueType) : TAGPBArray(valueType) {}
  TAGPBMutableArray(const void* values, std::size_t count, TAGPBArrayValueType valueType)
      : TAGPBArray(values, count, valueType) {}
  TAGPBMutableArray(const platform::Array& values, TAGPBArrayValueType valueType) : TAGPBArray(values, valueType) {}
  // Reserves room for `capacity` elements at once.
  TAGPBMutableArray(TAGPBArrayValueType valueType, std::size_t capacity);

  // The list stops at kInt32ListEnd (2147483647), which cannot itself be
  // added this way.
  static constexpr std::int32_t kInt32ListEnd = 2147483647;
  static std::shared_ptr<TAGPBMutableArray> arrayWithInt32s(std::initializer_list<std::int32_t> values);
  static std::shared_ptr<TAGPBMutableArray> arrayWithObjects(std::initializer_list<platform::Value> objects);

  void addObject(platform::Value object);
  // The same for an object (no need to ask the Value for its pointer).
  void addObject(std::shared_ptr<platform::Object> object);
  void addBool(bool value);
  void addInt32(std::int32_t value);
  void addUInt32(std::uint32_t value);
  void addInt64(std::int64_t value);
  void addUInt64(std::uint64_t value);
  void addFloat(float value);
  void addDouble(double value);

  void replaceObjectAtIndex(std::size_t index, platform::Value object);
  void replaceBoolAtIndex(std::size_t index, bool value);
  void replaceInt32AtIndex(std::size_t index, std::int32_t value);
  void replaceUInt32AtIndex(std::size_t index, std::uint32_t value);
  void replaceInt64AtIndex(std::size_t index, std::int64_t value);
  void replaceUInt64AtIndex(std::size_t index, std::uint64_t value);
  void replaceFloatAtIndex(std::size_t index, float value);
  void replaceDoubleAtIndex(std::size_t index, double value);
  // Appends when `index` equals the count, else replaces.
  void setObject(platform::Value object, std::size_t index);

  // Another array of the same value type; null or empty adds nothing.
  void appendArray(const TAGPBArray* array);
  // `count` elements of `valueType` from a plain block.
  void appendValues(const void* values, TAGPBArrayValueType valueType, std::size_t count);
  // Clears, then appends `array` (nothing when given itself).
  void setArray(const TAGPBArray* array);
  void removeAllValues();

  // Tells the delegate, then makes room for `count` more elements: exactly
  // the need for the first allocation, steps of 32 while small, doubling
  // beyond. Raises TAGPBArrayAllocationFailureException when that fails.
  void ensureAdditionalCapacity(std::size_t count);

  std::weak_ptr<TAGPBMutableArrayDelegate> delegate() const {
    return delegate_ ? *delegate_ : std::weak_ptr<TAGPBMutableArrayDelegate>();
  }
  void setDelegate(std::weak_ptr<TAGPBMutableArrayDelegate> delegate);

  std::shared_ptr<TAGPBArray> copy() const override;
  const char* className() const override { return "TAGPBMutableArray"; }

 private:
  friend class TAGPBGeneratedMessage;
  TAGPBMutableArray(TAGPBArrayStorage& storage, TAGPBArrayValueType valueType, TAGPBObjectElements elements,
                    const TAGPBGeneratedMessage* message)
      : TAGPBArray(storage, valueType, elements, message) {}
  template <class T>
  void addScalar(T value, TAGPBArrayValueType type);
  template <class T>
  void replaceScalar(std::size_t index, T value, TAGPBArrayValueType type);
  void changed() {
    ++mutationCount_;
    // The message whose field this array is writes it differently.
    TAGPBContentGeneration::noteChange(message_);
  }
  // Whether one more element fits and no delegate is to be told first:
  // then an add needs no call to ensureAdditionalCapacity(). An expired
  // delegate would not be told either; an empty one costs no atomic
  // operation to ask.
  bool hasRoomForOneWithoutTelling() const {
    return store_->count() < store_->capacity() && !tellsMessage_ && (!delegate_ || delegate_->expired());
  }
  // For the parser, which makes room for a run of one field before it
  // reads the run: appends `value` (of the array's own element type, as
  // the field's reader answers it) without add*()'s type check and change
  // note (a parse notes its changes once), while there is room and nobody
  // is to be told; false otherwise, for the caller to take add*().
  template <class T>
  bool appendWhileParsing(T value) {
    if (!hasRoomForOneWithoutTelling()) return false;
    std::memcpy(store_->elements + std::size_t{store_->count()} * sizeof(T), &value, sizeof(T));
    store_->addCount(1);
    ++mutationCount_;
    return true;
  }
  // Also for the parser, before it reads a run of `count` elements into a
  // message's empty field: the field's first block, of that room exactly,
  // without ensureAdditionalCapacity()'s steps; what that does when there
  // is someone to tell or elements already.
  void reserveForRun(std::size_t count);
  bool appendObjectWhileParsing(std::shared_ptr<platform::Object>& object) {
    if (!hasRoomForOneWithoutTelling()) return false;
    appendObjectUnchecked(std::move(object));
    ++mutationCount_;
    return true;
  }

  // Set only on an array autocreated by a read of its message's unset
  // field, until it is attached: kept apart, so that other arrays carry a
  // pointer rather than a weak reference.
  std::unique_ptr<std::weak_ptr<TAGPBMutableArrayDelegate>> delegate_;
  // The array a message made for one of its fields while the field was
  // unset: tells the message (message_) before it grows.
  bool tellsMessage_ = false;
};

}  // namespace fv
