#pragma once
// Value is the dynamic value of the platform: it stands for an untyped object
// reference and for the collection types (null, booleans, numbers, text,
// bytes, dates, arrays, dictionaries). Dictionaries keep insertion order and
// have text keys (Key, kept as a Value keeps its text). Arrays and dictionaries are shared copy-on-write: copying a
// Value is cheap, and mutating one copy never changes another. An `Object`
// alternative carries any platform object by shared pointer; copies of such a
// Value share that object. An exact decimal number (Decimal.h) is kept in the
// Value itself when its mantissa fits 64 bits, and answers as an Object
// holding a Decimal.
//
// A Value is 16 bytes: numbers, dates and texts of up to kInlineText bytes
// sit inside it; longer texts, data, objects, arrays and dictionaries are
// blocks of the block pool behind a pointer, counted atomically, so copies
// share them and the last holder frees them on whatever thread it runs.
// asString() hands out a view (StringRef) that lives as long as the Value
// holds its text, like a reference into a std::string: a short text moves
// with its Value, a long one stays put in its block.
//
// A Value owns its storage: there is no arena per document, so a subtree
// kept from a large tree holds only its own blocks, and may be freed on any
// thread.
//
// Easy to get wrong: bool, integer and double are three kinds. `isNumber()`
// covers all three, and `asInt()`/`asDouble()` convert between them, but
// equality keeps them apart only for bool (1 == 1.0, true != 1). And
// asString() hands out a view: `auto s = v.asString();`, or a lambda whose
// return type is deduced from it, keeps a view, which dangles when the
// Value was a temporary (copy to a std::string instead). A StringRef or a
// Key passed where a `const std::string&` is taken becomes a temporary
// copy: its address must not be kept past the call.

#include <atomic>
#include <bit>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/BlockPool.h"
#include "platform/core/Date.h"
#include "platform/core/PoolVector.h"
#include "platform/core/ShortCopy.h"
#include "platform/core/StringRef.h"

namespace platform {

using Bytes = std::vector<std::uint8_t>;

class Value;
class Decimal;
class Key;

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
  using Entry = std::pair<Key, Value>;
  // The entries' storage comes from the block pool, like the dictionary's
  // (PoolVector.h).
  using Entries = PoolVector<Entry>;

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
  void set(Key key, Value value);
  // Adds an entry without looking for the key first, for builders that know
  // the key is new.
  void append(Key key, Value value);
  void reserve(std::size_t n);
  bool remove(std::string_view key);
  void clear();
  std::vector<std::string> keys() const;

  Entries::const_iterator begin() const;
  Entries::const_iterator end() const;
  const Entries& entries() const { return entries_; }

  friend bool operator==(const Dictionary& a, const Dictionary& b);

 private:
  // Makes dictionaries whose entries sit in their Value's block.
  friend class Value;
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

  // Held apart so that the many small dictionaries, which have none, stay
  // small and cheap to move and free.
  mutable std::atomic<Index*> index_{nullptr};
  // Last: the entries of a dictionary read from outside follow it in its
  // Value's block.
  Entries entries_;
};

// The elements' storage comes from the block pool (up to its largest block):
// a tree read from outside has thousands of small arrays, so an Array is a
// vector with a head of 8 bytes (PoolVector.h).
using Array = PoolVector<Value>;

class Value {
 public:
  enum class Type { Null, Bool, Int, Double, String, Data, Date, Array, Dictionary, Object };

  Value() noexcept = default;
  Value(const Value& other) noexcept : word_(other.word_), tail_(other.tail_) { retain(); }
  Value(Value&& other) noexcept : word_(other.word_), tail_(other.tail_) { other.word_ = other.tail_ = 0; }
  // Through a local: the Value assigned may live inside the one replaced
  // (an element taken out of its own array), so the old one is released
  // last.
  Value& operator=(const Value& other) noexcept {
    Value copy(other);
    swap(copy);
    return *this;
  }
  Value& operator=(Value&& other) noexcept {
    Value taken(std::move(other));
    swap(taken);
    return *this;
  }
  ~Value() { release(); }

  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : word_(b ? 1 : 0), tail_(tagged(kBool)) {}
  Value(int i) noexcept : Value(static_cast<std::int64_t>(i), kInt) {}
  Value(unsigned i) noexcept : Value(static_cast<std::int64_t>(i), kInt) {}
  Value(long i) noexcept : Value(static_cast<std::int64_t>(i), kInt) {}
  Value(long long i) noexcept : Value(static_cast<std::int64_t>(i), kInt) {}
  Value(unsigned long i) noexcept : Value(static_cast<std::int64_t>(i), kInt) {}
  Value(unsigned long long i) noexcept : Value(static_cast<std::int64_t>(i), kInt) {}
  Value(double d) noexcept : word_(std::bit_cast<std::uint64_t>(d)), tail_(tagged(kDouble)) {}
  Value(float d) noexcept : Value(static_cast<double>(d)) {}
  Value(const char* s) : Value(std::string_view(s)) {}
  Value(const std::string& s) : Value(std::string_view(s)) {}
  Value(StringRef s) : Value(s.view()) {}
  // Shares a long key's block.
  Value(const Key& key);
  Value(std::string_view s) { setText(s.data(), s.size()); }
  Value(Bytes b);
  Value(Date d) noexcept : word_(std::bit_cast<std::uint64_t>(d.secondsSince1970)), tail_(tagged(kDate)) {}
  // The blocks come from the block pool: a tree read from outside has many
  // thousands of them.
  Value(Array a);
  Value(Dictionary d);
  Value(std::shared_ptr<Object> o);
  // Kept inline when its mantissa fits 64 bits (in a block of its own
  // otherwise); type() answers Object and asObject() a new copy each time.
  explicit Value(const Decimal& d);

  static Value null() { return Value(); }
  static Value array(std::initializer_list<Value> items = {}) { return Value(Array(items)); }
  static Value dictionary(std::initializer_list<Dictionary::Entry> entries = {}) {
    return Value(Dictionary(entries));
  }

  Type type() const { return kTypes[kind()]; }
  bool isNull() const { return kind() == kNull; }
  bool isBool() const { return kind() == kBool; }
  bool isInt() const { return kind() == kInt; }
  bool isDouble() const { return kind() == kDouble; }
  bool isNumber() const { return isBool() || isInt() || isDouble(); }
  bool isString() const { return kind() == kShortText || kind() == kLongText; }
  bool isData() const { return kind() == kData; }
  bool isDate() const { return kind() == kDate; }
  bool isArray() const { return kind() == kArray || kind() == kEmptyArray; }
  bool isDictionary() const { return kind() == kDictionary || kind() == kEmptyDictionary; }
  bool isObject() const { return type() == Type::Object; }

  // Numeric conversions answer 0 for a non-number; a double converts to an
  // integer by truncation toward zero, saturating at the int64 bounds.
  bool asBool() const;
  std::int64_t asInt() const;
  double asDouble() const;
  // Empty for a non-string. A view into this Value: it lives no longer than
  // the Value and is invalidated by assigning to it; copy it (`.str()`) to
  // keep it. A text of up to kInlineText bytes sits inside the Value and
  // moves with it (as a short std::string's does), a longer one stays put
  // in its block while any copy of the Value holds it.
  StringRef asString() const;
  const Bytes& asData() const;
  Date asDate() const;
  const Array& asArray() const;
  const Dictionary& asDictionary() const;
  std::shared_ptr<Object> asObject() const;
  // The object held by shared pointer, without counting a reference; it
  // lives as long as this Value holds it. Null for any other kind, a
  // Decimal included: it has no object to point at (asObject() hands out a
  // copy, which a kept raw pointer would outlive).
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

  // The longest text kept inside the Value itself.
  static constexpr std::size_t kInlineText = 14;

 private:
  friend class Decimal;
  // Sets texts and containers in place (assignText(), assignArray()).
  friend class JsonReader;
  // A Decimal's fields: a 128-bit mantissa in two halves.
  struct DecimalDigits {
    std::uint64_t low;
    std::uint64_t high;
    std::int16_t exponent;
    bool negative;
  };

  // The layout: a word of payload, and a tail whose top byte is the kind.
  // Null, bool, int64, double, date: in the word. A text of up to
  // kInlineText bytes: in the Value's first 14 bytes, then a byte holding
  // kInlineText less its length (so a full one's NUL), then the kind. A
  // Decimal whose mantissa fits 64 bits: the mantissa in the word, exponent
  // and sign in the tail. An empty array or dictionary: nothing but its
  // kind (trees from outside have many, and each would take a block
  // otherwise). Every other kind: the word points at a block of
  // the pool that begins with an atomic count of the Values holding it
  // (longer texts have their length in the tail's low 48 bits, and their
  // block is the count, the bytes and a NUL). Every kind from kLongText on
  // is counted.
  enum Kind : std::uint8_t {
    kNull,
    kBool,
    kInt,
    kDouble,
    kDate,
    kShortText,
    kDecimal,
    kEmptyArray,
    kEmptyDictionary,
    kLongText,
    kData,
    kArray,
    kDictionary,
    kObject,
    kWideDecimal,
  };
  static constexpr Type kTypes[] = {Type::Null,   Type::Bool,       Type::Int,    Type::Double, Type::Date,
                                    Type::String, Type::Object,     Type::Array,  Type::Dictionary,
                                    Type::String, Type::Data,       Type::Array,  Type::Dictionary,
                                    Type::Object, Type::Object};
  using Count = std::atomic<std::uint32_t>;
  // The blocks of the counted kinds, each beginning with its Count.
  struct ArrayBlock;
  struct DictionaryBlock;
  struct DataBlock;
  struct ObjectBlock;
  struct DecimalBlock;
  static constexpr std::size_t kTextOffset = sizeof(Count);

  Value(std::int64_t i, Kind kind) noexcept : word_(static_cast<std::uint64_t>(i)), tail_(tagged(kind)) {}
  static constexpr std::uint64_t tagged(Kind kind) { return static_cast<std::uint64_t>(kind) << 56; }
  Kind kind() const { return static_cast<Kind>(tail_ >> 56); }
  template <class Block>
  Block* block() const {
    return reinterpret_cast<Block*>(static_cast<std::uintptr_t>(word_));
  }
  void setBlock(const void* block, Kind kind, std::uint64_t low = 0) {
    word_ = reinterpret_cast<std::uintptr_t>(block);
    tail_ = tagged(kind) | low;
  }
  void swap(Value& other) noexcept {
    std::swap(word_, other.word_);
    std::swap(tail_, other.tail_);
  }
  void retain() const noexcept {
    if (kind() >= kLongText) block<Count>()->fetch_add(1, std::memory_order_relaxed);
  }
  // The last holder needs no locked decrement: no other Value can take a
  // count meanwhile.
  void release() noexcept {
    if (kind() >= kLongText) {
      Count* count = block<Count>();
      if (count->load(std::memory_order_acquire) == 1 || count->fetch_sub(1, std::memory_order_acq_rel) == 1)
        destroy();
    }
  }
  // Frees the block of a counted kind whose last holder this was.
  void destroy() noexcept;
  // Whether this Value is the only holder of its block.
  bool holdsAlone() const { return block<Count>()->load(std::memory_order_acquire) == 1; }
  // Makes this Value (null before) a text of `size` bytes copied from
  // `text`. Inline for a short one, which readers make by the thousand.
  // Its two words are made in registers and stored whole (loadShort()).
  void setText(const char* text, std::size_t size) {
    if (size > kInlineText) return setLongText(text, size);
    std::uint64_t low, high;
    loadShort(text, size, low, high);
    word_ = low;
    tail_ = tagged(kShortText) | (static_cast<std::uint64_t>(kInlineText - size) << 48) | high;
  }
  // The same for a Value of any kind, which it replaces.
  void assignText(const char* text, std::size_t size) {
    release();
    word_ = tail_ = 0;
    setText(text, size);
  }
  // Makes this Value (of any kind before) the array or dictionary taken
  // from `items`, in place: the JSON reader sets the Values of its tree
  // where they stand, rather than moving a new one over them.
  void assignArray(Array&& items);
  void assignDictionary(Dictionary&& members);
  // The same for the array of the `count` Values at `items`, or the
  // dictionary of the `count` members at `members` (no key twice), moved
  // out of them into one block, after the vector's head.
  void assignArray(Value* items, std::size_t count);
  void assignDictionary(Dictionary::Entry* members, std::size_t count);
  // The size of a container's block that keeps `inlined` elements in place
  // (none: the vector has storage of its own).
  static std::size_t arrayBlockBytes(std::size_t inlined);
  static std::size_t dictionaryBlockBytes(std::size_t inlined);
  void setLongText(const char* text, std::size_t size);
  std::size_t textSize() const;
  // Whether this is a Decimal; its fields in `out` if so.
  bool decimalDigits(DecimalDigits& out) const;
  // Makes this Value the Decimal of `digits` (normalised). Only a
  // mantissa beyond 64 bits takes a block, so equal Decimals are kept alike.
  void setDecimalDigits(const DecimalDigits& digits) {
    if (digits.high != 0) return setWideDecimal(digits);
    const std::uint64_t word = digits.low;
    const std::uint64_t tail = tagged(kDecimal) | static_cast<std::uint16_t>(digits.exponent) |
                               (static_cast<std::uint64_t>(digits.negative) << 16);
    release();
    word_ = word;
    tail_ = tail;
  }
  void setWideDecimal(const DecimalDigits& digits);
  // What the accessors answer for a Value of another kind.
  static const Array& noArray();
  static const Dictionary& noDictionary();

  std::uint64_t word_ = 0;
  std::uint64_t tail_ = 0;
};

// A dictionary's key: a text kept as a Value keeps its text (inside it up
// to Value::kInlineText bytes, else in a counted block that copies share),
// in 16 bytes. It reads like a StringRef (and converts to std::string_view
// and std::string), but owns its text; views of it (data(), view()) live
// as long as the key does and, for a short key, as long as it stays where
// it is.
class Key : public TextReading<Key> {
 public:
  Key() = default;
  Key(const char* s) : text_(std::string_view(s)) {}
  Key(const std::string& s) : text_(std::string_view(s)) {}
  Key(std::string_view s) : text_(s) {}
  Key(StringRef s) : text_(s.view()) {}

  StringRef ref() const { return text_.asString(); }
  std::string_view view() const noexcept { return ref().view(); }

  // One overload per kind of operand, each an exact match, so that none is
  // ambiguous between the conversions (and StringRef's own).
  friend bool operator==(const Key& a, const Key& b) { return a.view() == b.view(); }
  friend bool operator==(const Key& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const Key& a, StringRef b) { return a.view() == b.view(); }
  friend bool operator==(const Key& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const Key& a, const char* b) { return a.view() == b; }
  friend std::strong_ordering operator<=>(const Key& a, const Key& b) { return a.view() <=> b.view(); }
  friend std::strong_ordering operator<=>(const Key& a, std::string_view b) { return a.view() <=> b; }
  friend std::strong_ordering operator<=>(const Key& a, StringRef b) { return a.view() <=> b.view(); }
  friend std::strong_ordering operator<=>(const Key& a, const std::string& b) { return a.view() <=> b; }
  friend std::strong_ordering operator<=>(const Key& a, const char* b) { return a.view() <=> b; }
  friend std::string operator+(const Key& a, const Key& b) { return a.ref() + b.ref(); }
  friend std::string operator+(const Key& a, StringRef b) { return a.ref() + b; }
  friend std::string operator+(StringRef a, const Key& b) { return a + b.ref(); }
  friend std::string operator+(const Key& a, const std::string& b) { return a.ref() + b; }
  friend std::string operator+(const std::string& a, const Key& b) { return a + b.ref(); }
  friend std::string operator+(const Key& a, const char* b) { return a.ref() + b; }
  friend std::string operator+(const char* a, const Key& b) { return a + b.ref(); }
  friend std::string operator+(const Key& a, std::string_view b) { return a.ref() + b; }
  friend std::string operator+(std::string_view a, const Key& b) { return a + b.ref(); }
  friend std::string operator+(const Key& a, char b) { return a.ref() + b; }
  friend std::string operator+(char a, const Key& b) { return a + b.ref(); }
  friend std::ostream& operator<<(std::ostream& os, const Key& k) { return os << k.view(); }

 private:
  friend class Value;
  friend class JsonReader;
  Value text_;
};

// An array or dictionary read from outside keeps its elements in its own
// block, right after the vector's head (`inlined` of them, 0 when its
// storage is the vector's own): one block, not two. Such a block is never
// handed out for changing (mutableArray() moves it to a block of the usual
// kind first), so the vector never grows out of it. The vector is the
// block's last member, so that its elements follow its head.
struct Value::ArrayBlock {
  Count count{1};
  std::uint32_t inlined;
  Array array;
};
struct Value::DictionaryBlock {
  Count count{1};
  std::uint32_t inlined;
  Dictionary dictionary;
};

const char* typeName(Value::Type type);

inline std::size_t Dictionary::size() const { return entries_.size(); }
inline bool Dictionary::empty() const { return entries_.empty(); }
inline void Dictionary::clear() {
  entries_.clear();
  dropIndex();
}
// Inline: readers and writers of large trees call these once per node.
inline std::size_t Value::textSize() const {
  return kind() == kShortText ? kInlineText - ((tail_ >> 48) & 0xff) : tail_ & ((std::uint64_t{1} << 48) - 1);
}
inline StringRef Value::asString() const {
  if (kind() == kShortText) return StringRef(reinterpret_cast<const char*>(this), textSize());
  if (kind() == kLongText) return StringRef(reinterpret_cast<const char*>(block<Count>()) + kTextOffset, textSize());
  return StringRef();
}
inline Value::Value(const Key& key) : Value(key.text_) {
  if (isNull()) setText("", 0);  // a default-made key is the empty text
}
inline const Array& Value::asArray() const {
  if (kind() == kArray) return block<ArrayBlock>()->array;
  return noArray();
}
inline const Dictionary& Value::asDictionary() const {
  if (kind() == kDictionary) return block<DictionaryBlock>()->dictionary;
  return noDictionary();
}

inline void Dictionary::append(Key key, Value value) {
  entries_.emplace_back(std::move(key), std::move(value));
  if (index_.load(std::memory_order_relaxed)) indexNewEntry();
}
inline Dictionary::Entries::const_iterator Dictionary::begin() const { return entries_.begin(); }
inline Dictionary::Entries::const_iterator Dictionary::end() const { return entries_.end(); }

}  // namespace platform

template <>
struct std::hash<platform::Key> {
  std::size_t operator()(const platform::Key& k) const noexcept { return std::hash<std::string_view>()(k.view()); }
};
