#include "platform/core/Value.h"

#include "platform/core/Decimal.h"
#include "platform/core/KeyHash.h"

#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <memory>
#include <new>

namespace platform {

namespace {

// Never destroyed: threads that run until the process ends (the analytics
// store's, for one) may still read it while static destructors run.
const Value& nullValue() {
  static const auto* v = new Value();
  return *v;
}

std::string shortestDouble(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  if (d == std::trunc(d) && std::fabs(d) < 1e15) {
    // Whole numbers print without a fraction, as the platform's numbers do.
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(d));
    std::string s(buf, r.ptr);
    if (d == 0 && std::signbit(d)) s = "-0";
    return s;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

// Strings inside collections are quoted unless they are a plain word.
bool needsQuotes(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s) {
    if (!(std::isalnum(c) || c == '_' || c == '.' || c == '/' || c == '$' || c >= 0x80)) return true;
  }
  return false;
}

std::string quotedText(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

std::string dateText(Date d) {
  // Rounded down by <chrono>, not std::floor, as the network thread's
  // time-outs and a file's times are: the command then loads no libm.
  const std::chrono::duration<double> since(d.secondsSince1970);
  std::time_t t = std::chrono::floor<std::chrono::seconds>(since).count();
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
  return buf;
}

void describe(const Value& v, int indent, bool nested, std::string& out) {
  const std::string pad(static_cast<std::size_t>(indent) * 4, ' ');
  const std::string innerPad(static_cast<std::size_t>(indent + 1) * 4, ' ');
  switch (v.type()) {
    case Value::Type::Null: out += "<null>"; return;
    case Value::Type::Bool: out += v.asBool() ? "1" : "0"; return;
    case Value::Type::Int: out += std::to_string(v.asInt()); return;
    case Value::Type::Double: out += shortestDouble(v.asDouble()); return;
    case Value::Type::String:
      if (nested && needsQuotes(v.asString())) out += quotedText(v.asString());
      else out += v.asString();
      return;
    case Value::Type::Data: {
      static const char* hex = "0123456789abcdef";
      out += '<';
      const Bytes& b = v.asData();
      for (std::size_t i = 0; i < b.size(); ++i) {
        if (i > 0 && i % 4 == 0) out += ' ';
        out += hex[b[i] >> 4];
        out += hex[b[i] & 15];
      }
      out += '>';
      return;
    }
    case Value::Type::Date: out += dateText(v.asDate()); return;
    case Value::Type::Array: {
      const Array& a = v.asArray();
      if (a.empty()) {
        out += "(\n" + pad + ")";
        return;
      }
      out += "(\n";
      for (std::size_t i = 0; i < a.size(); ++i) {
        out += innerPad;
        describe(a[i], indent + 1, true, out);
        out += i + 1 < a.size() ? ",\n" : "\n";
      }
      out += pad + ")";
      return;
    }
    case Value::Type::Dictionary: {
      out += "{\n";
      for (const auto& [k, item] : v.asDictionary()) {
        out += innerPad;
        if (needsQuotes(k)) out += quotedText(k);
        else out += k.view();
        out += " = ";
        describe(item, indent + 1, true, out);
        out += ";\n";
      }
      out += pad + "}";
      return;
    }
    case Value::Type::Object: {
      auto o = v.asObject();
      out += o ? o->description() : "<null>";
      return;
    }
  }
}

}  // namespace

std::string Object::description() const {
  char buf[64];
  std::snprintf(buf, sizeof buf, "<Object: %p>", static_cast<const void*>(this));
  return buf;
}

Dictionary::Dictionary(std::initializer_list<Entry> entries) {
  for (const auto& e : entries) set(e.first, e.second);
}

Dictionary::Dictionary(const Dictionary& other) : entries_(other.entries_) {
  if (const Index* index = other.index_.load(std::memory_order_acquire))
    index_.store(new Index(*index), std::memory_order_relaxed);
}

Dictionary& Dictionary::operator=(const Dictionary& other) {
  if (this != &other) *this = Dictionary(other);
  return *this;
}

// A move has the source to itself (no reader may share it), so its index
// is taken with plain loads and stores rather than a locked exchange: readers
// build trees of many thousand dictionaries by moves.
Dictionary::Dictionary(Dictionary&& other) noexcept
    : index_(other.index_.load(std::memory_order_relaxed)), entries_(std::move(other.entries_)) {
  other.index_.store(nullptr, std::memory_order_relaxed);
  other.entries_.clear();
}

Dictionary& Dictionary::operator=(Dictionary&& other) noexcept {
  if (this != &other) {
    entries_ = std::move(other.entries_);
    other.entries_.clear();
    delete index_.exchange(other.index_.exchange(nullptr, std::memory_order_relaxed), std::memory_order_relaxed);
  }
  return *this;
}

Dictionary Dictionary::withDistinctKeys(Entries entries) {
  Dictionary d;
  d.entries_ = std::move(entries);
  return d;
}

Dictionary::~Dictionary() { delete index_.load(std::memory_order_relaxed); }

void Dictionary::dropIndex() { delete index_.exchange(nullptr, std::memory_order_relaxed); }

Dictionary::Index* Dictionary::makeIndex() const {
  auto* index = new Index;
  index->slots.assign(std::bit_ceil(4 * entries_.size()), 0);
  const std::size_t mask = index->slots.size() - 1;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    // A key appended twice resolves to its first entry, as the linear
    // search does.
    for (std::size_t s = keyHash(entries_[i].first) & mask;; s = (s + 1) & mask) {
      std::uint32_t& slot = index->slots[s];
      if (slot == 0) {
        slot = static_cast<std::uint32_t>(i + 1);
        break;
      }
      if (entries_[slot - 1].first == entries_[i].first) break;
    }
  }
  return index;
}

const Dictionary::Index& Dictionary::index() const {
  if (Index* index = index_.load(std::memory_order_acquire)) return *index;
  // Readers on several threads may each make one: the first published wins.
  Index* made = makeIndex();
  Index* expected = nullptr;
  if (index_.compare_exchange_strong(expected, made, std::memory_order_acq_rel, std::memory_order_acquire)) return *made;
  delete made;
  return *expected;
}

std::ptrdiff_t Dictionary::position(std::string_view key) const {
  if (entries_.size() >= kIndexFrom) {
    const auto& slots = index().slots;
    const std::size_t mask = slots.size() - 1;
    for (std::size_t s = keyHash(key) & mask;; s = (s + 1) & mask) {
      const std::uint32_t slot = slots[s];
      if (slot == 0) return -1;
      if (entries_[slot - 1].first == key) return static_cast<std::ptrdiff_t>(slot - 1);
    }
  }
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].first == key) return static_cast<std::ptrdiff_t>(i);
  return -1;
}

void Dictionary::indexNewEntry() {
  Index* index = index_.load(std::memory_order_relaxed);
  if (2 * entries_.size() > index->slots.size()) {
    // Past half full: made anew, twice as large.
    delete index;
    index_.store(makeIndex(), std::memory_order_relaxed);
    return;
  }
  const std::size_t mask = index->slots.size() - 1;
  const std::string_view key = entries_.back().first;
  for (std::size_t s = keyHash(key) & mask;; s = (s + 1) & mask) {
    std::uint32_t& slot = index->slots[s];
    if (slot == 0) {
      slot = static_cast<std::uint32_t>(entries_.size());
      return;
    }
    if (entries_[slot - 1].first == key) return;
  }
}

const Value* Dictionary::find(std::string_view key) const {
  const auto i = position(key);
  return i < 0 ? nullptr : &entries_[static_cast<std::size_t>(i)].second;
}

Value* Dictionary::find(std::string_view key) {
  const auto i = position(key);
  return i < 0 ? nullptr : &entries_[static_cast<std::size_t>(i)].second;
}

const Value& Dictionary::get(std::string_view key) const {
  const Value* v = find(key);
  return v ? *v : nullValue();
}

void Dictionary::set(Key key, Value value) {
  if (Value* v = find(key)) {
    *v = std::move(value);
    return;
  }
  append(std::move(key), std::move(value));
}

void Dictionary::reserve(std::size_t n) { entries_.reserve(n); }

bool Dictionary::remove(std::string_view key) {
  const auto i = position(key);
  if (i < 0) return false;
  entries_.erase(entries_.begin() + i);
  dropIndex();  // positions moved; made again on the next look-up
  return true;
}

std::vector<std::string> Dictionary::keys() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.first.str());
  return out;
}

// Equality ignores order: two dictionaries with the same keys and values are
// equal, as the platform's dictionaries are.
bool operator==(const Dictionary& a, const Dictionary& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [k, v] : a.entries_) {
    const Value* other = b.find(k);
    if (!other || !(*other == v)) return false;
  }
  return true;
}

struct Value::DataBlock {
  Count count{1};
  Bytes bytes;
};
struct Value::ObjectBlock {
  Count count{1};
  std::shared_ptr<Object> object;
};
struct Value::DecimalBlock {
  Count count{1};
  DecimalDigits digits;
};

static_assert(sizeof(Value) == 16);

namespace {

// A block of the pool up to its largest size, of the heap beyond.
void* takeBlock(std::size_t bytes) {
  return bytes <= blockpool::kMaxBlock ? blockpool::allocate(bytes) : ::operator new(bytes);
}
void giveBlock(void* block, std::size_t bytes) noexcept {
  if (bytes <= blockpool::kMaxBlock) blockpool::deallocate(block, bytes);
  else ::operator delete(block);
}

template <class Block, class... Args>
Block* makeBlock(Args&&... args) {
  void* place = blockpool::allocate(sizeof(Block));
  try {
    return new (place) Block{{1}, std::forward<Args>(args)...};
  } catch (...) {
    blockpool::deallocate(place, sizeof(Block));
    throw;
  }
}

template <class Block>
void freeBlock(Block* block) noexcept {
  block->~Block();
  blockpool::deallocate(block, sizeof(Block));
}

constexpr std::uint64_t kLongTextLimit = std::uint64_t{1} << 48;

}  // namespace

void Value::setLongText(const char* text, std::size_t size) {
  if (size >= kLongTextLimit) throw std::length_error("Value text too long");
  void* block = takeBlock(kTextOffset + size + 1);
  new (block) Count(1);
  char* chars = static_cast<char*>(block) + kTextOffset;
  std::memcpy(chars, text, size);
  chars[size] = '\0';
  setBlock(block, kLongText, size);
}

// A tree is freed without a nested call per level: a loop walks it with a
// short stack of its own (the container being freed at each level and its
// next element), so a document nested a thousand levels deep does not
// unwind a thousand returns, of which the processor predicts only the last
// few dozen. The blocks go back about in the order a nested call per level
// gave them back (each container's elements in order, then its own block): the
// pool hands out the last freed first, so the next tree of the same shape
// takes them in the same order, from memory walked in order. Past the
// stack's depth, a container is freed by a nested call with a stack of its
// own: the nesting of calls is never deeper than the tree.
void Value::destroy() noexcept {
  const Kind rootKind = kind();
  // Containers first, without a jump through a table: a tree is mostly
  // containers and short texts, which have no block.
  if (rootKind != kArray && rootKind != kDictionary) {
    switch (rootKind) {
      case kLongText: {
        const std::size_t size = textSize();
        block<Count>()->~Count();
        giveBlock(block<Count>(), kTextOffset + size + 1);
        break;
      }
      case kData: freeBlock(block<DataBlock>()); break;
      case kObject: freeBlock(block<ObjectBlock>()); break;
      case kWideDecimal: freeBlock(block<DecimalBlock>()); break;
      default: break;
    }
    return;
  }
  // A container's block, aligned to 16, with 1 for a dictionary's.
  const auto tagOf = [](const Value& v) {
    return static_cast<std::uintptr_t>(v.word_) | (v.kind() == kDictionary ? 1 : 0);
  };
  // Lets `v` go: an array or dictionary it held last is answered (tagged)
  // for the caller to free, 0 for anything else. `v` is left as it was, for
  // its vector to be told it holds no element.
  const auto letGo = [&tagOf](Value& v) noexcept -> std::uintptr_t {
    const Kind k = v.kind();
    if (k != kArray && k != kDictionary) {
      v.release();
      return 0;
    }
    Count* count = v.block<Count>();
    if (count->load(std::memory_order_acquire) == 1 || count->fetch_sub(1, std::memory_order_acq_rel) == 1)
      return tagOf(v);
    return 0;
  };
  struct Level {
    std::uintptr_t block;
    std::uint32_t next;
  };
  constexpr int kLevels = 32;
  Level levels[kLevels];
  int depth = 0;
  levels[depth++] = {tagOf(*this), 0};
  // Frees `taken`'s tree: on the stack, or by a nested call once it is full.
  const auto descend = [&](std::uintptr_t taken) noexcept {
    if (depth < kLevels) {
      levels[depth++] = {taken, 0};
      return;
    }
    Value deeper;
    deeper.setBlock(reinterpret_cast<void*>(taken & ~std::uintptr_t{1}), (taken & 1) ? kDictionary : kArray);
    deeper.destroy();
    deeper.word_ = deeper.tail_ = 0;  // freed: nothing left to let go
  };
  while (depth > 0) {
    Level& level = levels[depth - 1];
    std::uintptr_t taken = 0;
    if (level.block & 1) {
      auto* b = reinterpret_cast<DictionaryBlock*>(level.block & ~std::uintptr_t{1});
      Dictionary::Entries& entries = b->dictionary.entries_;
      while (level.next < entries.size()) {
        Dictionary::Entry& entry = entries[level.next++];
        entry.first.text_.release();
        if ((taken = letGo(entry.second))) break;
      }
      if (!taken) {
        // Every element was let go: the vector is told it holds none, and
        // gives back only storage of its own.
        entries.size_ = 0;
        const std::size_t bytes = dictionaryBlockBytes(b->inlined);
        b->~DictionaryBlock();
        giveBlock(b, bytes);
      }
    } else {
      auto* b = reinterpret_cast<ArrayBlock*>(level.block);
      Array& items = b->array;
      while (level.next < items.size())
        if ((taken = letGo(items[level.next++]))) break;
      if (!taken) {
        items.size_ = 0;
        const std::size_t bytes = arrayBlockBytes(b->inlined);
        b->~ArrayBlock();
        giveBlock(b, bytes);
      }
    }
    if (taken) descend(taken);
    else --depth;
  }
}

Value::Value(Bytes b) { setBlock(makeBlock<DataBlock>(std::move(b)), kData); }
// An empty one takes no block: it gets one when it is first changed.
Value::Value(Array a) : tail_(tagged(kEmptyArray)) {
  if (!a.empty()) setBlock(makeBlock<ArrayBlock>(0u, std::move(a)), kArray);
}
Value::Value(Dictionary d) : tail_(tagged(kEmptyDictionary)) {
  if (!d.empty()) setBlock(makeBlock<DictionaryBlock>(0u, std::move(d)), kDictionary);
}

void Value::assignArray(Array&& items) {
  if (items.empty()) {
    release();
    setBlock(nullptr, kEmptyArray);
    return;
  }
  ArrayBlock* made = makeBlock<ArrayBlock>(0u, std::move(items));
  release();
  setBlock(made, kArray);
}

// A container's block: the count, the number of elements kept in place and
// the vector, last, whose elements kept in place follow its head.
std::size_t Value::arrayBlockBytes(std::size_t inlined) {
  static_assert(sizeof(ArrayBlock) == 8 + sizeof(Array) && sizeof(Array) == 16);
  if (inlined == 0) return sizeof(ArrayBlock);
  return sizeof(ArrayBlock) - sizeof(Array) + Array::kHeadBytes + inlined * sizeof(Value);
}

std::size_t Value::dictionaryBlockBytes(std::size_t inlined) {
  static_assert(sizeof(DictionaryBlock) == 8 + sizeof(Dictionary) &&
                sizeof(Dictionary) == sizeof(std::atomic<void*>) + sizeof(Dictionary::Entries));
  if (inlined == 0) return sizeof(DictionaryBlock);
  return sizeof(DictionaryBlock) - sizeof(Dictionary::Entries) + Dictionary::Entries::kHeadBytes +
         inlined * sizeof(Dictionary::Entry);
}

namespace {
// The rare containers that cannot stand in one block, made apart: inlined,
// their making weighed on the reader's every small array and object.
[[gnu::noinline]] Array arrayMovedFrom(Value* items, std::size_t count) {
  return Array(std::make_move_iterator(items), std::make_move_iterator(items + count));
}
[[gnu::noinline]] Dictionary dictionaryMovedFrom(Dictionary::Entry* members, std::size_t count) {
  return Dictionary::withDistinctKeys(
      Dictionary::Entries(std::make_move_iterator(members), std::make_move_iterator(members + count)));
}
}  // namespace

void Value::assignArray(Value* items, std::size_t count) {
  if (count == 0 || count > Array::max_size()) [[unlikely]]
    return assignArray(arrayMovedFrom(items, count));
  const std::size_t bytes = arrayBlockBytes(count);
  auto* made = new (takeBlock(bytes)) ArrayBlock{{1}, static_cast<std::uint32_t>(count), Array()};
  made->array.placeMovedFrom(items, count);
  release();
  setBlock(made, kArray);
}

void Value::assignDictionary(Dictionary::Entry* members, std::size_t count) {
  if (count == 0 || count > Dictionary::Entries::max_size()) [[unlikely]]
    return assignDictionary(dictionaryMovedFrom(members, count));
  const std::size_t bytes = dictionaryBlockBytes(count);
  auto* made = new (takeBlock(bytes)) DictionaryBlock{{1}, static_cast<std::uint32_t>(count), Dictionary()};
  made->dictionary.entries_.placeMovedFrom(members, count);
  release();
  setBlock(made, kDictionary);
}

void Value::assignDictionary(Dictionary&& members) {
  if (members.empty()) {
    release();
    setBlock(nullptr, kEmptyDictionary);
    return;
  }
  DictionaryBlock* made = makeBlock<DictionaryBlock>(0u, std::move(members));
  release();
  setBlock(made, kDictionary);
}

Value::Value(std::shared_ptr<Object> o) {
  if (o) setBlock(makeBlock<ObjectBlock>(std::move(o)), kObject);
}

Value::Value(const Decimal& d) { setDecimalDigits(d.digits()); }

void Value::setWideDecimal(const DecimalDigits& digits) {
  Value wide;
  wide.setBlock(makeBlock<DecimalBlock>(digits), kWideDecimal);
  *this = std::move(wide);
}

bool Value::decimalDigits(DecimalDigits& out) const {
  if (kind() == kDecimal) {
    out = {word_, 0, static_cast<std::int16_t>(static_cast<std::uint16_t>(tail_ & 0xffff)), ((tail_ >> 16) & 1) != 0};
    return true;
  }
  if (kind() == kWideDecimal) {
    out = block<DecimalBlock>()->digits;
    return true;
  }
  return false;
}

bool Value::asBool() const {
  switch (kind()) {
    case kBool: return word_ != 0;
    case kInt: return word_ != 0;
    case kDouble: return std::bit_cast<double>(word_) != 0;
    default: return false;
  }
}

std::int64_t Value::asInt() const {
  switch (kind()) {
    case kBool: return word_ ? 1 : 0;
    case kInt: return static_cast<std::int64_t>(word_);
    case kDouble: {
      const double d = std::bit_cast<double>(word_);
      if (std::isnan(d)) return 0;
      if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
      if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
      return static_cast<std::int64_t>(d);
    }
    default: return 0;
  }
}

double Value::asDouble() const {
  switch (kind()) {
    case kBool: return word_ ? 1 : 0;
    case kInt: return static_cast<double>(static_cast<std::int64_t>(word_));
    case kDouble: return std::bit_cast<double>(word_);
    default: return 0;
  }
}

const Bytes& Value::asData() const {
  static const auto* empty = new Bytes();  // never destroyed, like nullValue()
  if (kind() == kData) return block<DataBlock>()->bytes;
  return *empty;
}

Date Value::asDate() const {
  if (kind() == kDate) return Date{std::bit_cast<double>(word_)};
  return Date{};
}

const Array& Value::noArray() {
  static const auto* empty = new Array();  // never destroyed, like nullValue()
  return *empty;
}

const Dictionary& Value::noDictionary() {
  static const auto* empty = new Dictionary();  // never destroyed, like nullValue()
  return *empty;
}

Object* Value::objectPointer() const {
  if (kind() == kObject) return block<ObjectBlock>()->object.get();
  return nullptr;
}

std::shared_ptr<Object> Value::asObject() const {
  if (kind() == kObject) return block<ObjectBlock>()->object;
  DecimalDigits digits;
  if (decimalDigits(digits)) return std::make_shared<Decimal>(Decimal(digits));
  return nullptr;
}

// A shared block is copied first (copy-on-write): the count is read with
// acquire, so the other holders' last reads of it come before the writes.
// An empty one gets a block of its own (Value(Array()) would take none).
Array& Value::mutableArray() {
  if (isNull() || kind() == kEmptyArray) setBlock(makeBlock<ArrayBlock>(0u, Array()), kArray);
  if (kind() != kArray) throw std::logic_error(std::string("mutableArray on a ") + typeName(type()));
  ArrayBlock* b = block<ArrayBlock>();
  if (!holdsAlone() || b->inlined) {
    // Elements kept in the block move out (or are copied, if shared) to
    // storage the vector may grow and give back.
    Array& from = b->array;
    Value moved;
    moved.setBlock(makeBlock<ArrayBlock>(0u, holdsAlone() ? Array(std::make_move_iterator(from.begin()),
                                                                   std::make_move_iterator(from.end()))
                                                             : Array(from)),
                   kArray);
    *this = std::move(moved);
  }
  return block<ArrayBlock>()->array;
}

Dictionary& Value::mutableDictionary() {
  if (isNull() || kind() == kEmptyDictionary) setBlock(makeBlock<DictionaryBlock>(0u, Dictionary()), kDictionary);
  if (kind() != kDictionary) throw std::logic_error(std::string("mutableDictionary on a ") + typeName(type()));
  DictionaryBlock* b = block<DictionaryBlock>();
  if (!holdsAlone() || b->inlined) {
    Dictionary& from = b->dictionary;
    Value moved;
    moved.setBlock(makeBlock<DictionaryBlock>(0u, holdsAlone() ? Dictionary::withDistinctKeys(Dictionary::Entries(
                                                                      std::make_move_iterator(from.entries_.begin()),
                                                                      std::make_move_iterator(from.entries_.end())))
                                                                : Dictionary(from)),
                   kDictionary);
    *this = std::move(moved);
  }
  return block<DictionaryBlock>()->dictionary;
}

const Value& Value::operator[](std::string_view key) const {
  if (!isDictionary()) return nullValue();
  return asDictionary().get(key);
}

const Value& Value::operator[](std::size_t index) const {
  if (!isArray() || index >= asArray().size()) return nullValue();
  return asArray()[index];
}

std::size_t Value::count() const {
  if (isArray()) return asArray().size();
  if (isDictionary()) return asDictionary().size();
  return 0;
}

std::string Value::description() const {
  std::string out;
  describe(*this, 0, false, out);
  return out;
}

bool operator==(const Value& a, const Value& b) {
  using T = Value::Type;
  const T ta = a.type(), tb = b.type();
  if ((ta == T::Int || ta == T::Double) && (tb == T::Int || tb == T::Double)) {
    if (ta == T::Int && tb == T::Int) return a.asInt() == b.asInt();
    return a.asDouble() == b.asDouble();
  }
  if (ta != tb) return false;
  switch (ta) {
    case T::Null: return true;
    case T::Bool: return a.asBool() == b.asBool();
    case T::String: return a.asString().view() == b.asString().view();
    case T::Data: return a.asData() == b.asData();
    case T::Date: return a.asDate() == b.asDate();
    case T::Array: return a.asArray() == b.asArray();
    case T::Dictionary: return a.asDictionary() == b.asDictionary();
    case T::Object: {
      // Decimals are kept normalised: equal values have equal fields.
      Value::DecimalDigits da, db;
      if (a.decimalDigits(da) && b.decimalDigits(db))
        return da.low == db.low && da.high == db.high && da.exponent == db.exponent && da.negative == db.negative;
      auto oa = a.asObject(), ob = b.asObject();
      return oa == ob || (oa && ob && oa->isEqual(*ob));
    }
    default: return false;
  }
}

const char* typeName(Value::Type type) {
  switch (type) {
    case Value::Type::Null: return "null";
    case Value::Type::Bool: return "bool";
    case Value::Type::Int: return "integer";
    case Value::Type::Double: return "double";
    case Value::Type::String: return "string";
    case Value::Type::Data: return "data";
    case Value::Type::Date: return "date";
    case Value::Type::Array: return "array";
    case Value::Type::Dictionary: return "dictionary";
    case Value::Type::Object: return "object";
  }
  return "?";
}

}  // namespace platform
