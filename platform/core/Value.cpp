#include "platform/core/Value.h"

#include "platform/core/Decimal.h"
#include "platform/core/KeyHash.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <type_traits>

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
bool needsQuotes(const std::string& s) {
  if (s.empty()) return true;
  for (unsigned char c : s) {
    if (!(std::isalnum(c) || c == '_' || c == '.' || c == '/' || c == '$' || c >= 0x80)) return true;
  }
  return false;
}

std::string quoted(const std::string& s) {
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
  std::time_t t = static_cast<std::time_t>(std::floor(d.secondsSince1970));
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
      out += nested && needsQuotes(v.asString()) ? quoted(v.asString()) : v.asString().str();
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
        out += innerPad + (needsQuotes(k) ? quoted(k) : k) + " = ";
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
    : entries_(std::move(other.entries_)), index_(other.index_.load(std::memory_order_relaxed)) {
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
  const std::string& key = entries_.back().first;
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

void Dictionary::set(std::string key, Value value) {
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
  for (const auto& e : entries_) out.push_back(e.first);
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

Value::Value(std::shared_ptr<Object> o) {
  if (o) v_ = std::move(o);
}

Value::Value(const Decimal& d) : v_(d.digits()) {
  static_assert(std::is_same_v<std::variant_alternative_t<kDecimalIndex, Storage>, DecimalDigits>);
  // Numbers inline must not make every Value larger than its text alternative.
  static_assert(sizeof(DecimalDigits) <= sizeof(std::string));
}

bool Value::asBool() const {
  switch (type()) {
    case Type::Bool: return std::get<bool>(v_);
    case Type::Int: return std::get<std::int64_t>(v_) != 0;
    case Type::Double: return std::get<double>(v_) != 0;
    default: return false;
  }
}

std::int64_t Value::asInt() const {
  switch (type()) {
    case Type::Bool: return std::get<bool>(v_) ? 1 : 0;
    case Type::Int: return std::get<std::int64_t>(v_);
    case Type::Double: {
      double d = std::get<double>(v_);
      if (std::isnan(d)) return 0;
      if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
      if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
      return static_cast<std::int64_t>(d);
    }
    default: return 0;
  }
}

double Value::asDouble() const {
  switch (type()) {
    case Type::Bool: return std::get<bool>(v_) ? 1 : 0;
    case Type::Int: return static_cast<double>(std::get<std::int64_t>(v_));
    case Type::Double: return std::get<double>(v_);
    default: return 0;
  }
}

const Bytes& Value::asData() const {
  static const auto* empty = new Bytes();  // never destroyed, like nullValue()
  if (auto* b = std::get_if<Bytes>(&v_)) return *b;
  return *empty;
}

Date Value::asDate() const {
  if (auto* d = std::get_if<Date>(&v_)) return *d;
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
  if (auto* o = std::get_if<std::shared_ptr<Object>>(&v_)) return o->get();
  return nullptr;
}

std::shared_ptr<Object> Value::asObject() const {
  if (auto* o = std::get_if<std::shared_ptr<Object>>(&v_)) return *o;
  if (auto* d = std::get_if<DecimalDigits>(&v_)) return std::make_shared<Decimal>(Decimal(*d));
  return nullptr;
}

Array& Value::mutableArray() {
  if (isNull()) v_ = std::allocate_shared<const Array>(PoolAllocator<Array>());
  auto* p = std::get_if<std::shared_ptr<const Array>>(&v_);
  if (!p) throw std::logic_error(std::string("mutableArray on a ") + typeName(type()));
  if (p->use_count() > 1) *p = std::allocate_shared<const Array>(PoolAllocator<Array>(), **p);
  return const_cast<Array&>(**p);
}

Dictionary& Value::mutableDictionary() {
  if (isNull()) v_ = std::allocate_shared<const Dictionary>(PoolAllocator<Dictionary>());
  auto* p = std::get_if<std::shared_ptr<const Dictionary>>(&v_);
  if (!p) throw std::logic_error(std::string("mutableDictionary on a ") + typeName(type()));
  if (p->use_count() > 1) *p = std::allocate_shared<const Dictionary>(PoolAllocator<Dictionary>(), **p);
  return const_cast<Dictionary&>(**p);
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
    case T::String: return a.asString() == b.asString();
    case T::Data: return a.asData() == b.asData();
    case T::Date: return a.asDate() == b.asDate();
    case T::Array: return a.asArray() == b.asArray();
    case T::Dictionary: return a.asDictionary() == b.asDictionary();
    case T::Object: {
      // Decimals kept inline are normalised: equal values have equal fields.
      const auto* da = std::get_if<Value::DecimalDigits>(&a.v_);
      const auto* db = std::get_if<Value::DecimalDigits>(&b.v_);
      if (da && db)
        return da->low == db->low && da->high == db->high && da->exponent == db->exponent &&
               da->negative == db->negative;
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
