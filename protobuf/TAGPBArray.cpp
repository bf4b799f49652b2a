/*
 * Implements typed arrays for repeated fields. Each array holds either fixed-width scalars (Bool
 * through Double) or object Values, in one block with a count/capacity header, reached through
 * store_. store_ points either at the array's own storage or at storage inside a message. Per-type
 * box, unbox and describe functions come from kScalarOps, indexed by the value type, so the
 * generic code does not switch on the type. Object arrays use one of two layouts: Values, with a
 * parallel raw object pointer per slot stored after capacity Values, or Pointers, a shared_ptr per
 * element alone. reserveExactly does all block growth, and the unchecked append helpers assume it
 * already ran. TAGPBMutableArray adds a growth policy, delegate and message notification, and
 * calls changed() after each edit.
 */
#include "protobuf/TAGPBArray.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "platform/core/Format.h"
#include "protobuf/TAGPBExceptions.h"
#include "protobuf/TAGPBGeneratedMessage.h"
#include "protobuf/TAGPBParseSlab.h"
#include "protobuf/TAGPBString.h"

namespace fv {

using platform::Value;

namespace {

// The pointer is kept beside the element: only an object the Value holds
// (an inline Decimal's asObject() is a copy that would die at once).
platform::Object* pointerOf(const Value& value) { return value.objectPointer(); }

// memcpy reads an element of any width from the byte block whatever its alignment, without
// breaking aliasing rules.
template <class T>
T load(const std::uint8_t* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// The writing side of load: elements of every width share plain byte blocks.
template <class T>
void store(std::uint8_t* p, T value) {
  std::memcpy(p, &value, sizeof value);
}

// What every generic operation needs to know about a scalar value type.
struct ScalarOps {
  // Bytes per element. For Object this is the stride of the Values part only; reserveExactly uses
  // a larger slot that also holds the raw pointer.
  std::size_t size;
  // Makes a Value from the element's bytes; null for Object, which never boxes through here.
  Value (*box)(const std::uint8_t* element);
  // Narrows the number with static_cast. For Int32, asInt() of 300 stores 300, but a value needing
  // more than 32 bits keeps only its low 32 bits.
  void (*unbox)(const Value& number, std::uint8_t* element);
  // Text for one element in description(); Bool prints YES or NO.
  std::string (*describe)(const std::uint8_t* element);
};

// Indexed by the value type; Object has no scalar operations.
const ScalarOps kScalarOps[] = {
    {sizeof(Value), nullptr, nullptr, nullptr},
    {1, [](const std::uint8_t* p) { return Value(*p != 0); },
     [](const Value& v, std::uint8_t* p) { *p = v.asBool() ? 1 : 0; },
     [](const std::uint8_t* p) { return std::string(*p ? "YES" : "NO"); }},
    {4, [](const std::uint8_t* p) { return Value(load<std::int32_t>(p)); },
     [](const Value& v, std::uint8_t* p) { store(p, static_cast<std::int32_t>(v.asInt())); },
     [](const std::uint8_t* p) { return platform::format("%d", load<std::int32_t>(p)); }},
    {4, [](const std::uint8_t* p) { return Value(load<std::uint32_t>(p)); },
     [](const Value& v, std::uint8_t* p) { store(p, static_cast<std::uint32_t>(v.asInt())); },
     [](const std::uint8_t* p) { return platform::format("%u", load<std::uint32_t>(p)); }},
    {8, [](const std::uint8_t* p) { return Value(load<std::int64_t>(p)); },
     [](const Value& v, std::uint8_t* p) { store(p, v.asInt()); },
     [](const std::uint8_t* p) { return platform::format("%lld", static_cast<long long>(load<std::int64_t>(p))); }},
    {8, [](const std::uint8_t* p) { return Value(load<std::uint64_t>(p)); },
     [](const Value& v, std::uint8_t* p) { store(p, static_cast<std::uint64_t>(v.asInt())); },
     [](const std::uint8_t* p) {
       return platform::format("%llu", static_cast<unsigned long long>(load<std::uint64_t>(p)));
     }},
    {4, [](const std::uint8_t* p) { return Value(load<float>(p)); },
     [](const Value& v, std::uint8_t* p) { store(p, static_cast<float>(v.asDouble())); },
     [](const std::uint8_t* p) { return platform::format("%f", static_cast<double>(load<float>(p))); }},
    {8, [](const std::uint8_t* p) { return Value(load<double>(p)); },
     [](const Value& v, std::uint8_t* p) { store(p, v.asDouble()); },
     [](const std::uint8_t* p) { return platform::format("%lf", load<double>(p)); }},
};

// No bounds check: the type must be one of the eight enumerators, in the order shared by
// kScalarOps and kNames.
const ScalarOps& opsOf(TAGPBArrayValueType type) { return kScalarOps[static_cast<std::size_t>(type)]; }

// Nothing larger than this can be allocated or indexed by a signed offset.
constexpr std::size_t kMaxBytes = PTRDIFF_MAX;

// What one element of an Object array takes in its block: the Value and its
// object pointer.
constexpr std::size_t kObjectSlotSize = sizeof(Value) + sizeof(platform::Object*);
// reserveExactly relies on this when it moves Values into a new block and destroys the old ones as
// it goes.
static_assert(std::is_nothrow_move_constructible_v<Value>);

// The byte count in the message saturates instead of wrapping. For example, SIZE_MAX elements of
// size 4 report SIZE_MAX bytes. elementSize must be nonzero, which every table entry is.
[[noreturn]] void raiseAllocationFailure(std::size_t elements, std::size_t elementSize) {
  std::size_t bytes = elements > SIZE_MAX / elementSize ? SIZE_MAX : elements * elementSize;
  TAGPBRaise(kTAGPBArrayAllocationFailureException,
             platform::format("failed to allocate %lu bytes", static_cast<unsigned long>(bytes)));
}

// Indents the continuation lines of a nested description by adding a tab after every newline, so
// "a\nb" becomes "a\n\tb".
std::string replaceNewlines(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\n') out += '\t';
  }
  return out;
}

}  // namespace

// A standalone array of kind `A` with the elements of `array`.
template <class A>
std::shared_ptr<A> TAGPBArray::copyAs(const TAGPBArray& array) {
  // The copy gets its own storage. Reserving exactly count first lets appendElementsUnchecked
  // write without growing, and an empty source allocates nothing.
  auto copy = std::make_shared<A>(array.valueType_);
  if (array.count() == 0) return copy;
  copy->reserveExactly(array.count());
  copy->appendElementsUnchecked(array);
  return copy;
}

// Indexed by the value type, in the same order as kScalarOps.
const char* TAGPBArrayValueTypeName(TAGPBArrayValueType type) {
  static const char* const kNames[] = {
      "TAGPBArrayValueTypeObject", "TAGPBArrayValueTypeBool",   "TAGPBArrayValueTypeInt32",
      "TAGPBArrayValueTypeUInt32", "TAGPBArrayValueTypeInt64",  "TAGPBArrayValueTypeUInt64",
      "TAGPBArrayValueTypeFloat",  "TAGPBArrayValueTypeDouble",
  };
  return kNames[static_cast<std::size_t>(type)];
}

// --- TAGPBArray ---------------------------------------------------------

TAGPBArray::TAGPBArray(TAGPBArrayValueType valueType) : valueType_(valueType), store_(&own_) {}

// A view over storage held elsewhere, such as a message's field. Only Object arrays may use the
// Pointers layout; every other type is forced to Values.
TAGPBArray::TAGPBArray(TAGPBArrayStorage& storage, TAGPBArrayValueType valueType, TAGPBObjectElements elements,
                       const TAGPBGeneratedMessage* message)
    // A message's arrays change it: the message itself is not const.
    : valueType_(valueType),
      store_(&storage),
      message_(const_cast<TAGPBGeneratedMessage*>(message)),
      elements_(valueType == TAGPBArrayValueType::Object ? elements : TAGPBObjectElements::Values) {}

// values must hold count elements laid out for valueType: raw scalars, or Values for Object.
TAGPBArray::TAGPBArray(const void* values, std::size_t count, TAGPBArrayValueType valueType)
    : valueType_(valueType), store_(&own_) {
  if (count == 0) return;
  // The destructor does not run for a constructor that raises.
  try {
    reserveExactly(count);
    appendUnchecked(values, count);
  } catch (...) {
    // Destroys whatever the appends built and frees what reserveExactly allocated, then rethrows.
    clearElements();
    throw;
  }
}

// Object arrays copy the Values directly. Scalar arrays unbox each element and raise on the first
// non-number. The count grows one element at a time, so a throw leaves only fully written elements
// for clearElements.
TAGPBArray::TAGPBArray(const platform::Array& values, TAGPBArrayValueType valueType)
    : valueType_(valueType), store_(&own_) {
  if (values.empty()) return;
  try {
    reserveExactly(values.size());
    if (valueType_ == TAGPBArrayValueType::Object) {
      appendUnchecked(values.data(), values.size());
      return;
    }
    const ScalarOps& ops = opsOf(valueType_);
    for (const Value& v : values) {
      if (!v.isNumber()) {
        TAGPBRaise(kTAGPBArrayNumberExpectedException,
                   platform::format("NSNumber expected (got '%s')", platform::typeName(v.type())));
      }
      // elementAddress(count) is the next free slot; reserveExactly above guaranteed room for all
      // of values.
      ops.unbox(v, elementAddress(store_->count()));
      store_->addCount(1);
    }
  } catch (...) {
    clearElements();
    throw;
  }
}

TAGPBArray::~TAGPBArray() {
  // Elements in a message's storage are left alone here; destroyStorage releases those.
  if (ownsStorage()) clearElements();
}

// Releases storage for which no array object exists. Storage that was never allocated (null
// elements) needs nothing.
void TAGPBArray::destroyStorage(TAGPBArrayStorage& storage, TAGPBArrayValueType valueType,
                                TAGPBObjectElements elements) {
  if (storage.elements == nullptr) return;
  if (valueType != TAGPBArrayValueType::Object) {
    // Scalars need no destroying: their block (always carved for a
    // message, never an array's own) alone goes.
    TAGPBFreeTagged(storage.block());
    storage.elements = nullptr;
    return;
  }
  if (elements == TAGPBObjectElements::Pointers) {
    // What a view's clear does, without making the view: each message
    // let go in turn, then the block.
    auto* pointers = std::launder(reinterpret_cast<std::shared_ptr<platform::Object>*>(storage.elements));
    const std::size_t count = storage.count();
    for (std::size_t i = 0; i < count; ++i) std::destroy_at(pointers + i);
    TAGPBFreeTagged(storage.block());
    storage.elements = nullptr;
    return;
  }
  // The Values layout of Object needs the full element-by-element clear, so a temporary view with
  // no message runs clearElements over the storage.
  TAGPBArray view(storage, valueType, elements, nullptr);
  view.clearElements();
}

// object is taken by value, so &object serves as a one-element Value buffer for the copying
// constructor.
std::shared_ptr<TAGPBArray> TAGPBArray::arrayWithObject(Value object) {
  return std::make_shared<TAGPBArray>(&object, 1, TAGPBArrayValueType::Object);
}

std::shared_ptr<TAGPBArray> TAGPBArray::arrayWithInt32(std::int32_t value) {
  return std::make_shared<TAGPBArray>(&value, 1, TAGPBArrayValueType::Int32);
}

// For Object this is sizeof(Value), the stride of the Values part, not the full slot.
std::size_t TAGPBArray::elementSize() const { return opsOf(valueType_).size; }

// Valid for scalars and the Values layout; the Pointers layout has a different stride.
std::uint8_t* TAGPBArray::elementAddress(std::size_t index) const { return store_->elements + index * elementSize(); }

// std::launder is needed because the Values were built in the raw bytes with placement new.
Value* TAGPBArray::objects() const { return std::launder(reinterpret_cast<Value*>(store_->elements)); }

// The same bytes, read as the shared_ptrs of the Pointers layout.
std::shared_ptr<platform::Object>* TAGPBArray::pointerElements() const {
  return std::launder(reinterpret_cast<std::shared_ptr<platform::Object>*>(store_->elements));
}

// A null Value becomes an empty pointer. Any other Value without an object raises, so the Pointers
// layout only ever holds objects or empties.
std::shared_ptr<platform::Object> TAGPBArray::pointerElementOf(const Value& value) {
  if (value.isNull()) return nullptr;
  std::shared_ptr<platform::Object> object = value.asObject();
  if (!object) TAGPBRaiseExpected("message", value);
  return object;
}

// Gives both layouts the same Value form; an empty pointer reads back as a null Value.
Value TAGPBArray::objectValue(std::size_t index) const {
  if (elements_ == TAGPBObjectElements::Values) return objects()[index];
  const std::shared_ptr<platform::Object>& object = pointerElements()[index];
  return object ? Value(object) : Value();
}

// The raw pointers start after capacity Values, not after count Values. With capacity 8 they start
// at byte 8 * sizeof(Value), so a change of capacity moves them.
platform::Object** TAGPBArray::objectPointers() const {
  return reinterpret_cast<platform::Object**>(store_->elements + store_->capacity() * sizeof(Value));
}

// expected is used only in the exception text.
void TAGPBArray::checkValueType(TAGPBArrayValueType type, const char* expected) const {
  if (type != valueType_) {
    TAGPBRaise(kTAGPBArrayTypeMismatchException,
               platform::format("array value type mismatch (expected '%s')", expected));
  }
}

// index is unsigned, so a negative signed index converts to a huge value and also raises here.
void TAGPBArray::checkIndex(std::size_t index) const {
  if (index >= store_->count()) {
    TAGPBRaise(platform::exception_names::kRange,
               platform::format("idx (%lu) beyond bounds (%lu)", static_cast<unsigned long>(index),
                           static_cast<unsigned long>(store_->count())));
  }
}

// Enumeration and iterators record mutationCount_ at the start; any difference found later raises.
void TAGPBArray::checkNotMutated(std::uint64_t mutationsAtStart) const {
  if (mutationCount_ != mutationsAtStart) {
    TAGPBRaise(platform::exception_names::kGeneric,
               platform::format("*** Collection <%s: %p> was mutated while being enumerated.", className(),
                           static_cast<const void*>(this)));
  }
}

// Grows the block to exactly capacity slots of the layout's size, plus a header in front of the
// elements. For Int32 and capacity 10 that is kHeader + 40 bytes. The block goes to one of three
// places: the inline buffer, a realloc of an owned scalar heap block, or a fresh block that the
// elements are moved into.
void TAGPBArray::reserveExactly(std::size_t capacity) {
  const bool objects = valueType_ == TAGPBArrayValueType::Object;
  const bool pointers = elements_ == TAGPBObjectElements::Pointers;
  const std::size_t size =
      pointers ? sizeof(std::shared_ptr<platform::Object>) : objects ? kObjectSlotSize : elementSize();
  constexpr std::size_t kHeader = sizeof(TAGPBArrayStorage::Header);
  // Dividing instead of multiplying keeps the check itself from overflowing.
  if (capacity > (kMaxBytes - kHeader) / size || capacity > kMaxElements) raiseAllocationFailure(capacity, size);
  // Never shrinks; a smaller request leaves the block as it is.
  if (capacity <= store_->capacity()) return;
  const bool own = ownsStorage();
  const std::size_t bytes = kHeader + capacity * size;
  const std::uint32_t count = store_->count();
  std::uint8_t* old = store_->block();
  std::uint8_t* grown;
  // Used only while nothing is on the heap yet, so elements already in the inline buffer stay
  // valid in place.
  if (own && (old == nullptr || old == inline_) && bytes <= sizeof inline_) {
    grown = inline_;  // what is there stays in place
  } else if (own && !objects && old != nullptr && old != inline_) {
    // On failure the old block stays in place: the elements are kept.
    grown = static_cast<std::uint8_t*>(std::realloc(old, bytes));
    if (grown == nullptr) raiseAllocationFailure(capacity, size);
  } else {
    // Object slots must be moved by constructor, not realloc. Message storage always takes a fresh
    // block from the tagged allocator.
    grown = static_cast<std::uint8_t*>(own ? std::malloc(bytes) : allocateMessageBlock(bytes));
    if (grown == nullptr) raiseAllocationFailure(capacity, size);
    std::uint8_t* to = grown + kHeader;
    if (pointers) {
      std::shared_ptr<platform::Object>* from = pointerElements();
      for (std::size_t i = 0; i < count; ++i) {
        // Each shared_ptr is moved into the new block, then its moved-from husk is destroyed.
        new (reinterpret_cast<std::shared_ptr<platform::Object>*>(to) + i)
            std::shared_ptr<platform::Object>(std::move(from[i]));
        std::destroy_at(from + i);
      }
    } else if (objects) {
      // Values move without throwing, so nothing is lost half way.
      Value* from = this->objects();
      for (std::size_t i = 0; i < count; ++i) {
        new (reinterpret_cast<Value*>(to) + i) Value(std::move(from[i]));
        std::destroy_at(from + i);
      }
      // The raw pointers go after the new capacity's Values, because their offset depends on
      // capacity.
      if (count) std::memcpy(to + capacity * sizeof(Value), objectPointers(), count * sizeof(platform::Object*));
    } else if (count) {
      std::memcpy(to, store_->elements, count * size);
    }
    // freeBlock skips null and inline blocks and picks free or TAGPBFreeTagged according to
    // ownership.
    freeBlock(old);
  }
  // elements points past the header. The header keeps the old count and records the new capacity.
  store_->elements = grown + kHeader;
  store_->header() = {count, static_cast<std::uint32_t>(capacity)};
}

// Turns bad_alloc into nullptr, so every allocation path raises the array's own allocation-failure
// exception.
void* TAGPBArray::allocateMessageBlock(std::size_t bytes) {
  try {
    return TAGPBAllocateTagged(bytes);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// The inline buffer lives inside the array object and is never freed.
void TAGPBArray::freeBlock(std::uint8_t* block) const {
  if (block == nullptr || block == inline_) return;
  if (ownsStorage()) {
    std::free(block);
  } else {
    TAGPBFreeTagged(block);
  }
}

// Makes no room: callers must reserve first. In the Pointers layout each Value is converted in
// turn and may raise part way, leaving the earlier ones appended. The Values layout copies each
// Value and records its pointer at the same index. Scalars take one memcpy.
void TAGPBArray::appendUnchecked(const void* values, std::size_t count) {
  if (count == 0) return;
  if (elements_ == TAGPBObjectElements::Pointers) {
    const auto* first = static_cast<const Value*>(values);
    for (std::size_t i = 0; i < count; ++i) appendObjectUnchecked(pointerElementOf(first[i]));
  } else if (valueType_ == TAGPBArrayValueType::Object) {
    const auto* first = static_cast<const Value*>(values);
    for (std::size_t i = 0; i < count; ++i) {
      // The count advances only after both the Value and its pointer are written, so it never
      // covers half-written slots.
      new (objects() + store_->count()) Value(first[i]);
      objectPointers()[store_->count()] = pointerOf(first[i]);
      store_->addCount(1);
    }
  } else {
    std::memcpy(elementAddress(store_->count()), values, count * elementSize());
    store_->addCount(count);
  }
}

void TAGPBArray::appendObjectUnchecked(std::shared_ptr<platform::Object> object) {
  if (elements_ == TAGPBObjectElements::Pointers) {
    new (pointerElements() + store_->count()) std::shared_ptr<platform::Object>(std::move(object));
    store_->addCount(1);
    return;
  }
  // The raw pointer is taken before object is moved into the Value, since the move empties object.
  objectPointers()[store_->count()] = object.get();
  new (objects() + store_->count()) Value(std::move(object));
  store_->addCount(1);
}

void TAGPBArray::appendObjectUnchecked(Value object) {
  if (elements_ == TAGPBObjectElements::Pointers) {
    appendObjectUnchecked(pointerElementOf(object));
    return;
  }
  // pointerOf reads the object while it is still intact, before the move.
  objectPointers()[store_->count()] = pointerOf(object);
  new (objects() + store_->count()) Value(std::move(object));
  store_->addCount(1);
}

// A Values-layout source is read as one contiguous buffer. A Pointers source is appended one
// shared_ptr at a time, which also converts it if this array uses Values.
void TAGPBArray::appendElementsUnchecked(const TAGPBArray& other) {
  if (other.elements_ == TAGPBObjectElements::Values) {
    appendUnchecked(other.data(), other.count());
    return;
  }
  for (std::size_t i = 0; i < other.count(); ++i) appendObjectUnchecked(other.pointerElements()[i]);
}

// Leaves elements null, so the next reserveExactly starts a fresh block.
void TAGPBArray::clearElements() {
  if (elements_ == TAGPBObjectElements::Pointers) {
    std::shared_ptr<platform::Object>* pointers = pointerElements();
    for (std::size_t i = 0; i < store_->count(); ++i) std::destroy_at(pointers + i);
  } else if (valueType_ == TAGPBArrayValueType::Object) {
    // Dropping an element touches its object's reference count and, for
    // the last reference, the whole object: one heap object after another,
    // each a wait on memory. Asking for the object a few places ahead
    // while the current one goes hides most of it.
    constexpr std::size_t kReleasePrefetchDistance = 4;
    Value* values = objects();
    platform::Object* const* pointers = objectPointers();
    for (std::size_t i = 0; i < store_->count(); ++i) {
      if (i + kReleasePrefetchDistance < store_->count()) {
        // Entries with no object pointer (null Values) are not prefetched.
        if (const auto* ahead = reinterpret_cast<const char*>(pointers[i + kReleasePrefetchDistance])) {
          // The reference count sits just before the object.
          __builtin_prefetch(ahead - 16);
          __builtin_prefetch(ahead + 48);
          __builtin_prefetch(ahead + 112);
        }
      }
      // Prefetching happens only while an element kReleasePrefetchDistance places ahead exists, so
      // the last four are destroyed without it.
      std::destroy_at(values + i);
    }
  }
  freeBlock(store_->block());
  store_->elements = nullptr;
}

// The type is checked before the index, so a non-Object array raises a type mismatch even when it
// is empty.
Value TAGPBArray::objectAtIndex(std::size_t index) const {
  checkValueType(TAGPBArrayValueType::Object, TAGPBArrayValueTypeName(TAGPBArrayValueType::Object));
  checkIndex(index);
  return objectValue(index);
}

// Makes no checks, which are left to callers. In the Pointers layout, pointerElementOf may raise
// before anything is changed.
void TAGPBArray::replaceObject(std::size_t index, Value object) {
  if (elements_ == TAGPBObjectElements::Pointers) {
    pointerElements()[index] = pointerElementOf(object);
    return;
  }
  objectPointers()[index] = pointerOf(object);
  objects()[index] = std::move(object);
}

// Runs the same checks again so that the proper exception is raised; std::abort only guards the
// path where neither check raised.
void TAGPBArray::raiseBadObjectIndex(std::size_t index) const {
  checkValueType(TAGPBArrayValueType::Object, TAGPBArrayValueTypeName(TAGPBArrayValueType::Object));
  checkIndex(index);
  std::abort();  // unreachable: one of the checks raised
}

// An empty array gives a null Value instead of raising.
Value TAGPBArray::firstObject() const {
  checkValueType(TAGPBArrayValueType::Object, TAGPBArrayValueTypeName(TAGPBArrayValueType::Object));
  return store_->count() ? objectValue(0) : Value();
}

// count - 1 is only computed when count is nonzero.
Value TAGPBArray::lastObject() const {
  checkValueType(TAGPBArrayValueType::Object, TAGPBArrayValueTypeName(TAGPBArrayValueType::Object));
  return store_->count() ? objectValue(store_->count() - 1) : Value();
}

// The type is checked before the index, as in objectAtIndex.
template <class T>
T TAGPBArray::scalarAtIndex(std::size_t index, TAGPBArrayValueType type) const {
  checkValueType(type, TAGPBArrayValueTypeName(type));
  checkIndex(index);
  return load<T>(elementAddress(index));
}

bool TAGPBArray::boolAtIndex(std::size_t index) const {
  // Bool is stored as one byte holding 0 or 1.
  return scalarAtIndex<std::uint8_t>(index, TAGPBArrayValueType::Bool) != 0;
}
std::int32_t TAGPBArray::int32AtIndex(std::size_t index) const {
  return scalarAtIndex<std::int32_t>(index, TAGPBArrayValueType::Int32);
}
std::uint32_t TAGPBArray::uint32AtIndex(std::size_t index) const {
  return scalarAtIndex<std::uint32_t>(index, TAGPBArrayValueType::UInt32);
}
std::int64_t TAGPBArray::int64AtIndex(std::size_t index) const {
  return scalarAtIndex<std::int64_t>(index, TAGPBArrayValueType::Int64);
}
std::uint64_t TAGPBArray::uint64AtIndex(std::size_t index) const {
  return scalarAtIndex<std::uint64_t>(index, TAGPBArrayValueType::UInt64);
}
float TAGPBArray::floatAtIndex(std::size_t index) const {
  return scalarAtIndex<float>(index, TAGPBArrayValueType::Float);
}
double TAGPBArray::doubleAtIndex(std::size_t index) const {
  return scalarAtIndex<double>(index, TAGPBArrayValueType::Double);
}

// Works for every type, boxing scalars through the table.
Value TAGPBArray::valueAtIndex(std::size_t index) const {
  checkIndex(index);
  if (valueType_ == TAGPBArrayValueType::Object) return objectValue(index);
  return opsOf(valueType_).box(elementAddress(index));
}

// The block gets a copy of each element. Setting stop to true ends the loop after the current
// call. The mutation check after each call raises if the block changed the array.
void TAGPBArray::enumerateObjects(const std::function<void(const Value&, std::size_t, bool&)>& block) const {
  checkValueType(TAGPBArrayValueType::Object, TAGPBArrayValueTypeName(TAGPBArrayValueType::Object));
  const std::uint64_t start = mutationCount_;
  bool stop = false;
  for (std::size_t i = 0; i < store_->count() && !stop; ++i) {
    Value element = objectValue(i);  // a copy: the block may change the array
    block(element, i, stop);
    checkNotMutated(start);
  }
}

// Passes each element by value and checks for mutation after every call, as enumerateObjects does.
void TAGPBArray::enumerateInt32s(const std::function<void(std::int32_t, std::size_t, bool&)>& block) const {
  checkValueType(TAGPBArrayValueType::Int32, TAGPBArrayValueTypeName(TAGPBArrayValueType::Int32));
  const std::uint64_t start = mutationCount_;
  bool stop = false;
  for (std::size_t i = 0; i < store_->count() && !stop; ++i) {
    block(load<std::int32_t>(elementAddress(i)), i, stop);
    checkNotMutated(start);
  }
}

// begin and end record the same mutationCount_. end's index is the count at the moment of the
// call.
TAGPBArray::Iterator TAGPBArray::begin() const {
  checkValueType(TAGPBArrayValueType::Object, TAGPBArrayValueTypeName(TAGPBArrayValueType::Object));
  return Iterator(this, 0, mutationCount_);
}

TAGPBArray::Iterator TAGPBArray::end() const {
  checkValueType(TAGPBArrayValueType::Object, TAGPBArrayValueTypeName(TAGPBArrayValueType::Object));
  return Iterator(this, store_->count(), mutationCount_);
}

// Each dereference and increment rechecks that the array has not changed since begin or end.
Value TAGPBArray::Iterator::operator*() const {
  array_->checkNotMutated(mutations_);
  return array_->objectValue(index_);
}

TAGPBArray::Iterator& TAGPBArray::Iterator::operator++() {
  array_->checkNotMutated(mutations_);
  ++index_;
  return *this;
}

// Every element is boxed, so scalar arrays come back as numbers.
platform::Array TAGPBArray::array() const {
  platform::Array out;
  out.reserve(store_->count());
  for (std::size_t i = 0; i < store_->count(); ++i) out.push_back(valueAtIndex(i));
  return out;
}

// convert can drop an element by returning null, so the result may be shorter than the array.
platform::Array TAGPBArray::arrayWithConversion(const std::function<Value(const Value&)>& convert) const {
  platform::Array out;
  for (std::size_t i = 0; i < store_->count(); ++i) {
    Value converted = convert(valueAtIndex(i));
    if (!converted.isNull()) out.push_back(std::move(converted));
  }
  return out;
}

// The result is mutable exactly when this array is. other must have the same value type. Appending
// an array to itself is allowed, because the result has its own storage.
std::shared_ptr<TAGPBArray> TAGPBArray::arrayByAppendingArray(const TAGPBArray& other) const {
  checkValueType(other.valueType_, "array.valueType");
  std::shared_ptr<TAGPBArray> result;
  if (dynamic_cast<const TAGPBMutableArray*>(this) != nullptr) {
    result = std::make_shared<TAGPBMutableArray>(valueType_);
  } else {
    result = std::make_shared<TAGPBArray>(valueType_);
  }
  // Guards the sum below from wrapping.
  if (store_->count() > SIZE_MAX - other.store_->count()) raiseAllocationFailure(SIZE_MAX, elementSize());
  // Two empty arrays give an empty result with no allocation.
  if (store_->count() + other.store_->count() == 0) return result;
  result->reserveExactly(store_->count() + other.store_->count());
  result->appendElementsUnchecked(*this);
  result->appendElementsUnchecked(other);
  return result;
}

bool TAGPBArray::isEqual(const platform::Object& other) const {
  const auto* array = dynamic_cast<const TAGPBArray*>(&other);
  return array != nullptr && isEqual(*array);
}

bool TAGPBArray::isEqual(const TAGPBArray& other) const {
  // Arrays of different layouts are compared element by element through objectValue.
  if (this == &other) return true;
  if (valueType_ != other.valueType_ || store_->count() != other.store_->count()) return false;
  if (store_->count() == 0) return true;
  if (valueType_ == TAGPBArrayValueType::Object) {
    // A parsed string and a text value with the same text are the same string.
    auto same = [](const platform::Value& a, const platform::Value& b) {
      const auto textA = TAGPBStringValueText(a);
      // b's text is looked up only when a is a string; otherwise plain Value equality decides.
      const auto textB = textA ? TAGPBStringValueText(b) : std::nullopt;
      return textB ? *textA == *textB : a == b;
    };
    if (elements_ == TAGPBObjectElements::Values && other.elements_ == TAGPBObjectElements::Values) {
      return std::equal(objects(), objects() + store_->count(), other.objects(), same);
    }
    for (std::size_t i = 0; i < store_->count(); ++i) {
      if (!same(objectValue(i), other.objectValue(i))) return false;
    }
    return true;
  }
  // Scalars are compared by bytes, so 0.0 and -0.0 differ, while NaNs with the same bits compare
  // equal.
  return std::memcmp(store_->elements, other.store_->elements, store_->count() * elementSize()) == 0;
}

// Uses only the count and the type, so equal arrays always hash alike. Int32 (index 2) with 3
// elements hashes to 200003.
std::size_t TAGPBArray::hash() const { return store_->count() + static_cast<std::size_t>(valueType_) * 100000; }

// Object elements each go on their own tab-indented line; scalars go on one line. An Int32 array
// of 1 and 2 gives "<class pointer> { 1, 2 }".
std::string TAGPBArray::description() const {
  std::string out = platform::format("<%s %p> { ", className(), static_cast<const void*>(this));
  for (std::size_t i = 0; i < store_->count(); ++i) {
    const bool last = i + 1 == store_->count();
    if (valueType_ == TAGPBArrayValueType::Object) {
      out += i == 0 ? "\n\t" : "\t";
      out += replaceNewlines(objectValue(i).description());
      out += last ? "\n" : ",\n";
    } else {
      out += opsOf(valueType_).describe(elementAddress(i));
      if (!last) out += ", ";
    }
  }
  out += " }";
  return out;
}

std::shared_ptr<TAGPBArray> TAGPBArray::copy() const {
  // Immutable: sharing is as good as copying.
  if (auto self = weak_from_this().lock()) return std::const_pointer_cast<TAGPBArray>(self);
  return copyAs<TAGPBArray>(*this);
}

std::shared_ptr<TAGPBMutableArray> TAGPBArray::mutableCopy() const {
  // Always a new mutable array with its own storage.
  return copyAs<TAGPBMutableArray>(*this);
}

// --- TAGPBMutableArray --------------------------------------------------

TAGPBMutableArray::TAGPBMutableArray(TAGPBArrayValueType valueType, std::size_t capacity)
    : TAGPBArray(valueType) {
  // A nonzero capacity is reserved exactly, up front.
  if (capacity > 0) reserveExactly(capacity);
}

// Stops at kInt32ListEnd, so that value and anything after it are left out.
std::shared_ptr<TAGPBMutableArray> TAGPBMutableArray::arrayWithInt32s(std::initializer_list<std::int32_t> values) {
  auto array = std::make_shared<TAGPBMutableArray>(TAGPBArrayValueType::Int32);
  for (std::int32_t v : values) {
    if (v == kInt32ListEnd) break;
    array->addInt32(v);
  }
  return array;
}

std::shared_ptr<TAGPBMutableArray> TAGPBMutableArray::arrayWithObjects(std::initializer_list<Value> objects) {
  auto array = std::make_shared<TAGPBMutableArray>(TAGPBArrayValueType::Object);
  for (const Value& v : objects) array->addObject(v);
  return array;
}

// A mutable array must be copied, never shared as copy() does for immutable ones.
std::shared_ptr<TAGPBArray> TAGPBMutableArray::copy() const {
  return copyAs<TAGPBArray>(*this);
}

// An expired or empty delegate clears the field, so arrays without a delegate carry only a null
// unique_ptr.
void TAGPBMutableArray::setDelegate(std::weak_ptr<TAGPBMutableArrayDelegate> delegate) {
  if (delegate.expired()) {
    delegate_.reset();
  } else {
    delegate_ = std::make_unique<std::weak_ptr<TAGPBMutableArrayDelegate>>(std::move(delegate));
  }
}

// Tells the delegate, and the message once, before any growth. tellsMessage_ is cleared before the
// call, so a re-entrant call does not tell the message again.
void TAGPBMutableArray::ensureAdditionalCapacity(std::size_t count) {
  if (delegate_) {
    if (auto delegate = delegate_->lock()) delegate->pbMutableArray(*this, count);
  }
  if (tellsMessage_) {
    tellsMessage_ = false;
    message_->pbMutableArray(*this, count);
  }
  const std::size_t size = elementSize();
  // count + needed would wrap, so this raises with the saturated size.
  if (count > SIZE_MAX - store_->count()) raiseAllocationFailure(SIZE_MAX, size);
  const std::size_t needed = store_->count() + count;
  if (store_->capacity() >= needed) return;
  // The first allocation takes exactly what is needed.
  std::size_t capacity = needed;
  if (store_->capacity() != 0) {
    // Steps of 32 keep small arrays small; doubling keeps building a large
    // array linear.
    const std::size_t maxElements = std::min(kMaxBytes / size, kMaxElements);
    // stepped rounds needed + 32 down to a multiple of 32: 33 gives 64, and 40 gives 64. From
    // capacity 100 with 101 needed, stepped is 128 and doubled is 200, so 200 is reserved, capped
    // at maxElements but never below needed.
    std::size_t stepped = needed > SIZE_MAX - 32 ? needed : (needed + 32) & ~std::size_t{31};
    std::size_t doubled = store_->capacity() > maxElements / 2 ? maxElements : store_->capacity() * 2;
    capacity = std::max(needed, std::min(std::max(stepped, doubled), maxElements));
  }
  reserveExactly(capacity);
}

void TAGPBMutableArray::reserveForRun(std::size_t count) {
  // Only an empty message storage with nobody to notify skips the growth policy and reserves
  // exactly count.
  if (delegate_ || tellsMessage_ || ownsStorage() || store_->elements != nullptr) {
    ensureAdditionalCapacity(count);
    return;
  }
  reserveExactly(count);
}

void TAGPBMutableArray::addObject(Value object) {
  checkValueType(TAGPBArrayValueType::Object, TAGPBArrayValueTypeName(TAGPBArrayValueType::Object));
  if (keepsPointers()) {
    // Converting first means a Value without an object raises before ensureAdditionalCapacity
    // tells anyone.
    addObject(pointerElementOf(object));  // refused before the field is made present
    return;
  }
  // ensureAdditionalCapacity, with its notifications, runs only when the fast room check fails.
  if (!hasRoomForOneWithoutTelling()) ensureAdditionalCapacity(1);
  appendObjectUnchecked(std::move(object));
  changed();
}

void TAGPBMutableArray::addObject(std::shared_ptr<platform::Object> object) {
  checkValueType(TAGPBArrayValueType::Object, TAGPBArrayValueTypeName(TAGPBArrayValueType::Object));
  if (!hasRoomForOneWithoutTelling()) ensureAdditionalCapacity(1);
  appendObjectUnchecked(std::move(object));
  changed();
}

template <class T>
void TAGPBMutableArray::addScalar(T value, TAGPBArrayValueType type) {
  checkValueType(type, TAGPBArrayValueTypeName(type));
  if (!hasRoomForOneWithoutTelling()) ensureAdditionalCapacity(1);
  // The value is written to the slot at count, then count grows to include it.
  store(elementAddress(store_->count()), value);
  store_->addCount(1);
  changed();
}

void TAGPBMutableArray::addBool(bool value) {
  addScalar<std::uint8_t>(value ? 1 : 0, TAGPBArrayValueType::Bool);
}
void TAGPBMutableArray::addInt32(std::int32_t value) { addScalar(value, TAGPBArrayValueType::Int32); }
void TAGPBMutableArray::addUInt32(std::uint32_t value) { addScalar(value, TAGPBArrayValueType::UInt32); }
void TAGPBMutableArray::addInt64(std::int64_t value) { addScalar(value, TAGPBArrayValueType::Int64); }
void TAGPBMutableArray::addUInt64(std::uint64_t value) { addScalar(value, TAGPBArrayValueType::UInt64); }
void TAGPBMutableArray::addFloat(float value) { addScalar(value, TAGPBArrayValueType::Float); }
void TAGPBMutableArray::addDouble(double value) { addScalar(value, TAGPBArrayValueType::Double); }

void TAGPBMutableArray::replaceObjectAtIndex(std::size_t index, Value object) {
  checkValueType(TAGPBArrayValueType::Object, TAGPBArrayValueTypeName(TAGPBArrayValueType::Object));
  checkIndex(index);
  // Type and index are already checked, so replaceObject's unchecked write is in range.
  replaceObject(index, std::move(object));
  changed();
}

template <class T>
void TAGPBMutableArray::replaceScalar(std::size_t index, T value, TAGPBArrayValueType type) {
  checkValueType(type, TAGPBArrayValueTypeName(type));
  checkIndex(index);
  store(elementAddress(index), value);
  changed();
}

void TAGPBMutableArray::replaceBoolAtIndex(std::size_t index, bool value) {
  replaceScalar<std::uint8_t>(index, value ? 1 : 0, TAGPBArrayValueType::Bool);
}
void TAGPBMutableArray::replaceInt32AtIndex(std::size_t index, std::int32_t value) {
  replaceScalar(index, value, TAGPBArrayValueType::Int32);
}
void TAGPBMutableArray::replaceUInt32AtIndex(std::size_t index, std::uint32_t value) {
  replaceScalar(index, value, TAGPBArrayValueType::UInt32);
}
void TAGPBMutableArray::replaceInt64AtIndex(std::size_t index, std::int64_t value) {
  replaceScalar(index, value, TAGPBArrayValueType::Int64);
}
void TAGPBMutableArray::replaceUInt64AtIndex(std::size_t index, std::uint64_t value) {
  replaceScalar(index, value, TAGPBArrayValueType::UInt64);
}
void TAGPBMutableArray::replaceFloatAtIndex(std::size_t index, float value) {
  replaceScalar(index, value, TAGPBArrayValueType::Float);
}
void TAGPBMutableArray::replaceDoubleAtIndex(std::size_t index, double value) {
  replaceScalar(index, value, TAGPBArrayValueType::Double);
}

void TAGPBMutableArray::setObject(Value object, std::size_t index) {
  // An index equal to count appends; any other index must already exist.
  if (index == store_->count()) {
    addObject(std::move(object));
  } else {
    replaceObjectAtIndex(index, std::move(object));
  }
}

void TAGPBMutableArray::appendArray(const TAGPBArray* array) {
  // A null or empty array returns before the type check, so an empty array of another type does
  // not raise.
  if (array == nullptr || array->count() == 0) return;
  checkValueType(array->valueType(), "array->_valueType");
  std::shared_ptr<TAGPBArray> snapshot;
  if (sameElements(*array, *this)) {  // growing would move the elements being copied
    snapshot = copy();
    array = snapshot.get();
  }
  // Happens after the snapshot, so growing cannot move the source's elements.
  ensureAdditionalCapacity(array->count());
  appendElementsUnchecked(*array);
  changed();
}

// values must be laid out for valueType, which must match this array.
void TAGPBMutableArray::appendValues(const void* values, TAGPBArrayValueType valueType, std::size_t count) {
  checkValueType(valueType, "valueType");
  if (count == 0) return;
  ensureAdditionalCapacity(count);
  appendUnchecked(values, count);
  changed();
}

void TAGPBMutableArray::setArray(const TAGPBArray* array) {
  // Setting an array to its own elements changes nothing. A null array leaves this one empty.
  if (array != nullptr && sameElements(*array, *this)) return;
  removeAllValues();
  appendArray(array);
}

void TAGPBMutableArray::removeAllValues() {
  // Destroys the elements and frees the block, leaving elements null.
  clearElements();
  changed();
}

}  // namespace fv
