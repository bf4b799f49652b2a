#pragma once
// Value is the dynamic value of the platform: it stands for an untyped object
// reference and for the collection types (null, booleans, numbers, text,
// bytes, dates, arrays, dictionaries). Dictionaries keep insertion order and
// have text keys. Arrays and dictionaries are shared copy-on-write: copying a
// Value is cheap, and mutating one copy never changes another. An `Object`
// alternative carries any platform object by shared pointer; copies of such a
// Value share that object. An exact decimal number (Decimal.h) is kept in the
// Value itself, with no allocation, and answers as an Object holding a
// Decimal.
//
// A Value owns its storage: there is no arena per document, so a subtree
// kept from a large tree holds only its own blocks and strings, and may be
// freed on any thread.
//
// Easy to get wrong: bool, integer and double are three kinds. `isNumber()`
// covers all three, and `asInt()`/`asDouble()` convert between them, but
// equality keeps them apart only for bool (1 == 1.0, true != 1).

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/core/BlockPool.h"
#include "platform/core/Date.h"
#include "platform/core/StringRef.h"

namespace platform {

using Bytes = std::vector<std::uint8_t>;

class Value;
class Decimal;

// Base of every platform object that can travel inside a Value.
class Object {
 public:
  virtual ~Object() = default;
  // Text shown by Value::description() and format("%@").
  virtual std::string description() const;
  // Identity by default; value objects override.
  virtual bool isEqual(const Object& other) const { return this == &other; }
};

// Ordered dictionary with text keys: iteration follows insertion order; a set
// of an existing key replaces its value in place. Past a handful of entries a
// hash index of the positions is kept beside the entries, which keeps
// look-ups and sets constant-time for dictionaries from outside. It is made
// on the first look-up (most dictionaries read from outside are only walked)
// and then kept up to date by every change; a look-up that makes it
// publishes it atomically, so a dictionary shared between threads may still
// be read from all of them at once.
class Dictionary {
 public:
  using Entry = std::pair<std::string, Value>;
  // The entries' storage comes from the block pool, like the dictionary's.
  using Entries = std::vector<Entry, PoolAllocator<Entry>>;

  Dictionary() = default;
  Dictionary(std::initializer_list<Entry> entries);
  Dictionary(const Dictionary& other);
  Dictionary& operator=(const Dictionary& other);
  Dictionary(Dictionary&& other) noexcept;
  Dictionary& operator=(Dictionary&& other) noexcept;
  ~Dictionary();
  // The dictionary of `entries`, taken whole (no entry moved, no key looked
  // up), for a reader that has checked that no key comes twice: a repeated
  // key would stay twice.
  static Dictionary withDistinctKeys(Entries entries);

  // Members that touch entries_ are defined below Value: the entry type is
  // complete only there (clang instantiates them at the class's end).
  std::size_t size() const;
  bool empty() const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // nullptr when the key is absent.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // The value, or null when absent.
  const Value& get(std::string_view key) const;
  void set(std::string key, Value value);
  // Adds an entry without looking for the key first, for builders that know
  // the key is new.
  void append(std::string key, Value value);
  void reserve(std::size_t n);
  bool remove(std::string_view key);
  void clear();
  std::vector<std::string> keys() const;

  Entries::const_iterator begin() const;
  Entries::const_iterator end() const;
  const Entries& entries() const { return entries_; }

  friend bool operator==(const Dictionary& a, const Dictionary& b);

 private:
  // Slots of entry positions (plus one; 0 is empty) by key hash, open
  // addressing; at most half full.
  struct Index {
    std::vector<std::uint32_t> slots;
  };
  static constexpr std::size_t kIndexFrom = 16;

  std::ptrdiff_t position(std::string_view key) const;
  // The index of a dictionary of kIndexFrom entries or more, made if need be.
  const Index& index() const;
  Index* makeIndex() const;
  // Called after an entry was added.
  void indexNewEntry();
  void dropIndex();

  Entries entries_;
  // Held apart so that the many small dictionaries, which have none, stay
  // small and cheap to move and free.
  mutable std::atomic<Index*> index_{nullptr};
};

// The elements' storage comes from the block pool (up to its largest block):
// a tree read from outside has thousands of small arrays.
using Array = std::vector<Value, PoolAllocator<Value>>;

class Value {
 public:
  enum class Type { Null, Bool, Int, Double, String, Data, Date, Array, Dictionary, Object };

  Value() = default;
  Value(const Value&) = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) = default;
  // GCC 12 at -O2 and above reports the vector alternative as maybe
  // uninitialized when a Value of another kind is moved into an Array
  // (push_back of a temporary): the variant's move visits only the
  // alternative it holds, so the report is false.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
  Value(Value&&) noexcept = default;
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}
  Value(unsigned i) : v_(static_cast<std::int64_t>(i)) {}
  Value(long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(long long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(unsigned long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(unsigned long long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(float d) : v_(static_cast<double>(d)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Bytes b) : v_(std::move(b)) {}
  Value(Date d) : v_(d) {}
  // The shared blocks come from the block pool: a tree read from outside
  // has many thousands of them.
  Value(Array a) : v_(std::allocate_shared<const Array>(PoolAllocator<Array>(), std::move(a))) {}
  Value(Dictionary d) : v_(std::allocate_shared<const Dictionary>(PoolAllocator<Dictionary>(), std::move(d))) {}
  Value(std::shared_ptr<Object> o);
  // Kept inline; type() answers Object and asObject() a new copy each time.
  explicit Value(const Decimal& d);

  static Value null() { return Value(); }
  static Value array(std::initializer_list<Value> items = {}) { return Value(Array(items)); }
  static Value dictionary(std::initializer_list<Dictionary::Entry> entries = {}) {
    return Value(Dictionary(entries));
  }

  Type type() const {
    const std::size_t index = v_.index();
    return index == kDecimalIndex ? Type::Object : static_cast<Type>(index);
  }
  bool isNull() const { return type() == Type::Null; }
  bool isBool() const { return type() == Type::Bool; }
  bool isInt() const { return type() == Type::Int; }
  bool isDouble() const { return type() == Type::Double; }
  bool isNumber() const { return isBool() || isInt() || isDouble(); }
  bool isString() const { return type() == Type::String; }
  bool isData() const { return type() == Type::Data; }
  bool isDate() const { return type() == Type::Date; }
  bool isArray() const { return type() == Type::Array; }
  bool isDictionary() const { return type() == Type::Dictionary; }
  bool isObject() const { return type() == Type::Object; }

  // Numeric conversions answer 0 for a non-number; a double converts to an
  // integer by truncation toward zero, saturating at the int64 bounds.
  bool asBool() const;
  std::int64_t asInt() const;
  double asDouble() const;
  // Empty for a non-string. A view into this Value: it lives no longer than
  // the Value and is invalidated by assigning to it; copy it (`.str()`) to keep it.
  StringRef asString() const;
  const Bytes& asData() const;
  Date asDate() const;
  const Array& asArray() const;
  const Dictionary& asDictionary() const;
  std::shared_ptr<Object> asObject() const;
  // The object held by shared pointer, without counting a reference; it
  // lives as long as this Value holds it. Null for any other kind, an
  // inline Decimal included: it has no object to point at (asObject()
  // hands out a copy, which a kept raw pointer would outlive).
  Object* objectPointer() const;
  template <class T>
  std::shared_ptr<T> asObject() const {
    return std::dynamic_pointer_cast<T>(asObject());
  }

  // Mutable access; turns a null Value into an empty array or dictionary and
  // detaches a shared collection first. Any other kind throws
  // std::logic_error.
  Array& mutableArray();
  Dictionary& mutableDictionary();

  // Dictionary member by key (null when absent or not a dictionary) and array
  // element by index (null when out of range or not an array).
  const Value& operator[](std::string_view key) const;
  const Value& operator[](std::size_t index) const;
  // Number of elements of an array or dictionary, 0 otherwise.
  std::size_t count() const;

  // The platform's usual text form: strings bare, numbers in their shortest
  // form, data as <0a1b...>, arrays as ( a, b ), dictionaries as { k = v; }.
  std::string description() const;

  friend bool operator==(const Value& a, const Value& b);
  friend bool operator!=(const Value& a, const Value& b) { return !(a == b); }

 private:
  friend class Decimal;
  // A Decimal's fields as the Value keeps them: a 128-bit mantissa in two
  // halves (no 16-byte alignment that would make every Value larger).
  struct DecimalDigits {
    std::uint64_t low;
    std::uint64_t high;
    std::int16_t exponent;
    bool negative;
  };
  // What the accessors answer for a Value of another kind.
  static StringRef noString() { return StringRef(); }
  static const Array& noArray();
  static const Dictionary& noDictionary();

  using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string, Bytes, Date,
                               std::shared_ptr<const Array>, std::shared_ptr<const Dictionary>,
                               std::shared_ptr<Object>, DecimalDigits>;
  static constexpr std::size_t kDecimalIndex = 10;
  Storage v_;
};

const char* typeName(Value::Type type);

inline std::size_t Dictionary::size() const { return entries_.size(); }
inline bool Dictionary::empty() const { return entries_.empty(); }
inline void Dictionary::clear() {
  entries_.clear();
  dropIndex();
}
// Inline: readers and writers of large trees call these once per node.
inline StringRef Value::asString() const {
  if (auto* s = std::get_if<std::string>(&v_)) return StringRef(*s);
  return noString();
}
inline const Array& Value::asArray() const {
  if (auto* a = std::get_if<std::shared_ptr<const Array>>(&v_)) return **a;
  return noArray();
}
inline const Dictionary& Value::asDictionary() const {
  if (auto* d = std::get_if<std::shared_ptr<const Dictionary>>(&v_)) return **d;
  return noDictionary();
}

inline void Dictionary::append(std::string key, Value value) {
  entries_.emplace_back(std::move(key), std::move(value));
  if (index_.load(std::memory_order_relaxed)) indexNewEntry();
}
inline Dictionary::Entries::const_iterator Dictionary::begin() const { return entries_.begin(); }
inline Dictionary::Entries::const_iterator Dictionary::end() const { return entries_.end(); }

}  // namespace platform
