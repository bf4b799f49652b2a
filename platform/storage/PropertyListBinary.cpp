// The compact binary property-list form ("bplist00"): a header, the objects,
// a table of object offsets and a 32-byte trailer that says where the table
// is, how wide offsets and object references are, how many objects there are
// and which one is the top.

#include <algorithm>
#include <bit>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "platform/core/Strings.h"
#include "platform/storage/PropertyList.h"
#include "platform/storage/PropertyListInternal.h"

namespace platform::plist_detail {

namespace {

constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kTrailerSize = 32;
// Strings and data that shared objects may expand to, in bytes, before a list
// is taken for an attack on memory.
constexpr std::uint64_t kMaxExpandedSize = 256u << 20;

// The high nibble of an object's first byte picks its type and the low nibble holds a size or
// count; the null, bool and date markers are compared whole, the rest by high nibble only.
enum Marker : std::uint8_t {
  kNull = 0x00,
  kFalse = 0x08,
  kTrue = 0x09,
  kInt = 0x10,
  kReal = 0x20,
  kDate = 0x33,
  kData = 0x40,
  kAscii = 0x50,
  kUtf16 = 0x60,
  kUid = 0x80,
  kArray = 0xA0,
  kSet = 0xC0,
  kDict = 0xD0,
};

// Folds `width` bytes, most significant first, into one value: {0x01, 0x2C} with width 2 gives
// 300. A width of 0 gives 0, and bytes beyond eight push earlier ones out of the 64-bit result.
std::uint64_t readBigEndian(const std::uint8_t* p, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}

// Parses one buffer once: read() checks the trailer, then object() follows references from the top
// object, parsing each object at most once and recording the first failure reason in reason_. The
// bytes are viewed, not owned, and must outlive the reader.
class BinaryReader {
 public:
  explicit BinaryReader(std::span<const std::uint8_t> bytes) : d_(bytes) {}

  Result<Value> read() {
    std::optional<Value> top;
    // object() runs only after readTrailer succeeded, since it relies on the widths and per-object
    // vectors set there.
    if (readTrailer()) top = object(topObject_, 0);
    if (!top) return readFormatError(reason_);
    return std::move(*top);
  }

 private:
  // Reading marks objects on the current chain of object() calls, so meeting one again is a cycle;
  // Read marks objects whose Value sits in cache_.
  enum class State : std::uint8_t { Unread, Reading, Read };

  // Only the first reason is kept, since later failures follow from it; returning false lets
  // callers write `return fail(...)`, or pair it with std::nullopt through the comma operator.
  bool fail(std::string reason) {
    if (reason_.empty()) reason_ = std::move(reason);
    return false;
  }

  bool readTrailer() {
    // The minimum is kHeaderSize + 1 + kTrailerSize = 41 bytes: the header, one object byte and
    // the trailer.
    if (d_.size() < kHeaderSize + 1 + kTrailerSize) return fail("binary property list too short");
    if (std::memcmp(d_.data(), "bplist00", kHeaderSize) != 0) return fail("unsupported binary property list version");
    // Trailer bytes 6 and 7 give the offset and reference widths, followed by three 8-byte
    // big-endian fields: object count, top object index and offset table position.
    const std::uint8_t* t = d_.data() + d_.size() - kTrailerSize;
    offsetSize_ = t[6];
    refSize_ = t[7];
    const std::uint64_t count = readBigEndian(t + 8, 8);
    topObject_ = readBigEndian(t + 16, 8);
    tableOffset_ = readBigEndian(t + 24, 8);
    const std::uint64_t tableEnd = d_.size() - kTrailerSize;
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) return fail("bad integer sizes in trailer");
    // The table must start after at least one object byte and end before the trailer.
    if (tableOffset_ < kHeaderSize + 1 || tableOffset_ >= tableEnd) return fail("offset table out of range");
    // Dividing instead of multiplying count by offsetSize_ keeps the check from overflowing; with
    // the table at 60 in a 100-byte file (tableEnd 68) and 2-byte offsets, at most 4 objects fit.
    if (count == 0 || count > (tableEnd - tableOffset_) / offsetSize_) return fail("object count out of range");
    // Once this holds, every index reaching offsetOf is below count (the top here, the others
    // through reference()), so its table entry lies before the trailer.
    if (topObject_ >= count) return fail("top object out of range");
    objectCount_ = count;
    // cache_, state_ and expanded_ are all indexed by object number.
    cache_.resize(count);
    state_.assign(count, State::Unread);
    expanded_.assign(count, 0);
    return true;
  }

  // The object's offset, checked to lie in the object area.
  std::optional<std::size_t> offsetOf(std::uint64_t index) {
    std::uint64_t at = readBigEndian(d_.data() + tableOffset_ + index * offsetSize_, offsetSize_);
    // Keeping the offset in [kHeaderSize, tableOffset_) guarantees that the marker byte parseAt
    // reads exists.
    if (at < kHeaderSize || at >= tableOffset_) return fail("object offset out of range"), std::nullopt;
    return static_cast<std::size_t>(at);
  }

  // Width-checked read of `width` bytes at `at` inside the object area.
  bool has(std::size_t at, std::uint64_t width) const { return width <= tableOffset_ - at; }

  // The element count of a marker: its low nibble, or the integer that
  // follows when the nibble is 0xF. `at` moves past what was read.
  bool count(std::uint8_t marker, std::size_t& at, std::uint64_t& n) {
    // Example: marker 0x5F followed by 0x11 0x01 0x2C reads a 2-byte integer, giving n = 300 with
    // `at` three bytes further on.
    n = marker & 0x0F;
    if (n != 0x0F) return true;
    if (!has(at, 1)) return fail("count out of range");
    std::uint8_t intMarker = d_[at++];
    // Only an integer marker of width 1, 2, 4 or 8 bytes may carry a count.
    if ((intMarker & 0xF0) != kInt || (intMarker & 0x0F) > 3) return fail("bad count");
    std::size_t width = std::size_t{1} << (intMarker & 0x0F);
    if (!has(at, width)) return fail("count out of range");
    n = readBigEndian(d_.data() + at, width);
    at += width;
    return true;
  }

  std::optional<std::uint64_t> reference(std::size_t at) {
    // The caller has checked that all its references lie before the offset table, so reading
    // refSize_ bytes here stays in bounds.
    std::uint64_t ref = readBigEndian(d_.data() + at, refSize_);
    if (ref >= objectCount_) return fail("object reference out of range"), std::nullopt;
    return ref;
  }

  // expanded_[index] sums the bytes the object stands for once every shared child is copied out:
  // its marker, its string or data bytes and the full expanded size of each child, counted again
  // at every reference. Saturating at kMaxExpandedSize + 1 keeps the sum from overflowing.
  // Example: an array referring 300 times to one 1 MiB string reaches about 300 MiB and fails.
  bool charge(std::uint64_t index, std::uint64_t size) {
    expanded_[index] = std::min(expanded_[index] + size, kMaxExpandedSize + 1);
    return expanded_[index] <= kMaxExpandedSize || fail("property list expands beyond the size limit");
  }

  std::optional<Value> object(std::uint64_t index, int depth) {
    // A shared object is parsed once; every later reference, at any depth, gets the cached Value.
    if (state_[index] == State::Read) return cache_[index];
    if (state_[index] == State::Reading) return fail("object refers to itself"), std::nullopt;
    if (depth > PropertyList::kMaxDepth) return fail("property list nested too deeply"), std::nullopt;
    auto at = offsetOf(index);
    if (!at) return std::nullopt;
    // Set before parsing so that a child referring back to this object is caught as a cycle.
    state_[index] = State::Reading;
    auto v = parseAt(index, *at, depth);
    if (!v) return std::nullopt;
    state_[index] = State::Read;
    cache_[index] = *v;
    return v;
  }

  std::optional<Value> parseAt(std::uint64_t index, std::size_t at, int depth) {
    // offsetOf placed `at` below tableOffset_, so this byte exists; every later read goes through
    // has().
    const std::uint8_t marker = d_[at++];
    const std::uint8_t low = marker & 0x0F;
    // The marker byte counts toward the object's expanded size.
    charge(index, 1);
    switch (marker & 0xF0) {
      case 0x00:
        if (marker == kNull) return Value();
        if (marker == kFalse) return Value(false);
        if (marker == kTrue) return Value(true);
        break;
      case kInt: return integer(at, low);
      case kReal: return real(at, low);
      case 0x30:
        if (marker == kDate) {
          if (!has(at, 8)) break;
          // An 8-byte big-endian double of seconds since 2001, moved here to the 1970 base.
          double since2001 = std::bit_cast<double>(readBigEndian(d_.data() + at, 8));
          return Value(Date::fromSeconds(since2001 + kSecondsFrom1970To2001));
        }
        break;
      case kData: {
        std::uint64_t n;
        if (!count(marker, at, n)) return std::nullopt;
        if (!has(at, n)) return fail("data out of range"), std::nullopt;
        if (!charge(index, n)) return std::nullopt;
        return Value(Bytes(d_.begin() + at, d_.begin() + at + n));
      }
      case kAscii:
      case kUtf16: {
        auto s = string(marker, at);
        if (!s || !charge(index, s->size())) return std::nullopt;
        return Value(std::move(*s));
      }
      case kUid:
        // The low nibble plus one is the UID's width in bytes, 1 to 16.
        if (!has(at, low + 1u)) break;
        return Value::dictionary({{kUidKey, Value(readBigEndian(d_.data() + at, low + 1u))}});
      case kArray:
      // A set reads as an array, keeping its elements in file order.
      case kSet: return array(index, marker, at, depth);
      case kDict: return dictionary(index, marker, at, depth);
    }
    return fail("unknown or truncated object"), std::nullopt;
  }

  std::optional<Value> integer(std::size_t at, std::uint8_t low) {
    // The low nibble is log2 of the width: 0 to 4 give 1, 2, 4, 8 or 16 bytes.
    if (low > 4) return fail("bad integer width"), std::nullopt;
    std::size_t width = std::size_t{1} << low;
    if (!has(at, width)) return fail("integer out of range"), std::nullopt;
    if (width == 16) {
      // Sixteen bytes carry values that eight cannot; only those that fit
      // a signed 64-bit integer are read.
      std::uint64_t high = readBigEndian(d_.data() + at, 8);
      std::uint64_t lowPart = readBigEndian(d_.data() + at + 8, 8);
      // A 16-byte value fits when its high half is the sign extension of the low half: -1 is
      // sixteen 0xFF bytes, high all ones and lowPart above INT64_MAX, and reads as -1.
      bool fits = (high == 0 && lowPart <= static_cast<std::uint64_t>(INT64_MAX)) ||
                  (high == ~std::uint64_t{0} && lowPart > static_cast<std::uint64_t>(INT64_MAX));
      if (!fits) return fail("integer too large"), std::nullopt;
      return Value(static_cast<std::int64_t>(lowPart));
    }
    // One, two and four bytes are unsigned; eight are two's complement.
    return Value(static_cast<std::int64_t>(readBigEndian(d_.data() + at, width)));
  }

  std::optional<Value> real(std::size_t at, std::uint8_t low) {
    // Low nibble 2 is a 4-byte float widened to double, 3 an 8-byte double; any other width fails.
    if (low == 2 && has(at, 4)) {
      return Value(static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(readBigEndian(d_.data() + at, 4)))));
    }
    if (low == 3 && has(at, 8)) return Value(std::bit_cast<double>(readBigEndian(d_.data() + at, 8)));
    return fail("bad real"), std::nullopt;
  }

  std::optional<std::string> string(std::uint8_t marker, std::size_t at) {
    std::uint64_t n;
    // `at` is a copy here, so moving past the count only changes this function's position.
    if (!count(marker, at, n)) return std::nullopt;
    std::string out;
    if ((marker & 0xF0) == kAscii) {
      if (!has(at, n)) return fail("string out of range"), std::nullopt;
      out.reserve(n);
      // Bytes above 0x7F are taken as Latin-1 so the text stays valid UTF-8.
      for (std::uint64_t i = 0; i < n; ++i) appendUtf8(out, d_[at + i]);
      return out;
    }
    // UTF-16 counts are in 2-byte code units; comparing n with half the remaining room avoids
    // overflowing 2 * n.
    if (n > (tableOffset_ - at) / 2) return fail("string out of range"), std::nullopt;
    std::u16string units(n, u'\0');
    for (std::uint64_t i = 0; i < n; ++i) units[i] = static_cast<char16_t>(readBigEndian(d_.data() + at + 2 * i, 2));
    // A lone surrogate cannot be UTF-8; it reads as the replacement mark.
    return utf16ToUtf8(units);
  }

  // References of `n` children starting at `at`, read as objects.
  bool children(std::uint64_t index, std::size_t at, std::uint64_t n, int depth, Array& out) {
    out.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
      // References are consecutive refSize_-byte fields; callers check that all n fit before the
      // offset table.
      auto ref = reference(at + i * refSize_);
      if (!ref) return false;
      auto child = object(*ref, depth + 1);
      // Each child's full expanded size is charged to the parent, so sharing cannot hide how much
      // the final Value holds.
      if (!child || !charge(index, expanded_[*ref])) return false;
      out.push_back(std::move(*child));
    }
    return true;
  }

  std::optional<Value> array(std::uint64_t index, std::uint8_t marker, std::size_t at, int depth) {
    std::uint64_t n;
    if (!count(marker, at, n)) return std::nullopt;
    // Dividing keeps n * refSize_ from overflowing.
    if (n > (tableOffset_ - at) / refSize_) return fail("array out of range"), std::nullopt;
    Array items;
    if (!children(index, at, n, depth, items)) return std::nullopt;
    return Value(std::move(items));
  }

  std::optional<Value> dictionary(std::uint64_t index, std::uint8_t marker, std::size_t at, int depth) {
    std::uint64_t n;
    if (!count(marker, at, n)) return std::nullopt;
    // A dictionary stores n key references followed by n value references, hence the second
    // division by 2.
    if (n > (tableOffset_ - at) / refSize_ / 2) return fail("dictionary out of range"), std::nullopt;
    // Checked before any child is read, so an oversized dictionary is refused without parsing its
    // entries.
    if (n > PropertyList::kMaxDictionaryEntries) return fail("dictionary has too many entries"), std::nullopt;
    Array keys, values;
    // The value references start right after the n key references.
    if (!children(index, at, n, depth, keys) || !children(index, at + n * refSize_, n, depth, values)) {
      return std::nullopt;
    }
    Dictionary dict;
    for (std::uint64_t i = 0; i < n; ++i) {
      if (!keys[i].isString()) return fail("dictionary key is not a string"), std::nullopt;
      dict.set(keys[i].asString(), std::move(values[i]));
    }
    return Value(std::move(dict));
  }

  std::span<const std::uint8_t> d_;
  std::uint8_t offsetSize_ = 0;
  std::uint8_t refSize_ = 0;
  std::uint64_t objectCount_ = 0;
  std::uint64_t topObject_ = 0;
  // Object offsets and every `at` stay at most tableOffset_, which has() relies on to subtract
  // without wrapping.
  std::uint64_t tableOffset_ = 0;
  std::vector<Value> cache_;
  std::vector<State> state_;
  std::vector<std::uint64_t> expanded_;
  std::string reason_;
};

// Smallest of 1, 2, 4 or 8 bytes that holds `largest`: 255 needs 1, 300 needs 2.
std::size_t widthFor(std::uint64_t largest) {
  if (largest < (1u << 8)) return 1;
  if (largest < (1u << 16)) return 2;
  if (largest < (std::uint64_t{1} << 32)) return 4;
  return 8;
}

void putBigEndian(Bytes& out, std::uint64_t v, std::size_t width) {
  // Writes the low `width` bytes of v, most significant first: 300 with width 2 becomes 0x01 0x2C.
  for (std::size_t i = width; i-- > 0;) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Serialises in two passes: flatten() turns the Value tree into nodes_, sharing equal strings,
// then write() encodes each node in order, followed by the offset table and trailer. Nodes point
// into the Value given to write() and into strings_, so both must outlive the writing.
class BinaryWriter {
 public:
  explicit BinaryWriter(UidForm uidForm) : uidForm_(uidForm) {}

  Bytes write(const Value& top) {
    flatten(top);
    // References can be sized up front because flattening has fixed the node count; widthFor gets
    // the count rather than the largest index, so 256 nodes use 2-byte references.
    refSize_ = widthFor(nodes_.size());
    Bytes out{'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    std::vector<std::uint64_t> offsets;
    offsets.reserve(nodes_.size());
    for (const Node& node : nodes_) {
      // Each object's offset is its byte position in the output, header included.
      offsets.push_back(out.size());
      encode(node, out);
    }
    const std::uint64_t tableOffset = out.size();
    // The offset width is known only after every object is written, since it depends on where the
    // table begins.
    const std::size_t offsetSize = widthFor(tableOffset);
    for (std::uint64_t at : offsets) putBigEndian(out, at, offsetSize);
    // Six unused trailer bytes, then the two widths and the three 8-byte fields in the order
    // readTrailer expects.
    out.insert(out.end(), 6, 0);
    out.push_back(static_cast<std::uint8_t>(offsetSize));
    out.push_back(static_cast<std::uint8_t>(refSize_));
    putBigEndian(out, nodes_.size(), 8);
    // The top object is index 0 because flatten pushes a value's node before its children's.
    putBigEndian(out, 0, 8);
    putBigEndian(out, tableOffset, 8);
    return out;
  }

 private:
  // A node is either a value or a dictionary key; children hold node indices, for a dictionary all
  // keys first and then all values.
  struct Node {
    const Value* value = nullptr;     // everything but dictionary keys
    const std::string* key = nullptr;  // a dictionary key
    std::vector<std::uint64_t> children;
  };

  // Equal strings share one object, which keeps repeated keys small. A
  // key node points at the table's own copy of the text: `s` may be a
  // temporary (a dictionary key converted for the call).
  std::uint64_t flattenString(const std::string& s, const Value* value) {
    auto [it, added] = strings_.try_emplace(s, nodes_.size());
    // unordered_map keeps each key's address fixed across rehashing, so &it->first stays valid as
    // more strings are added.
    if (added) nodes_.push_back(Node{value, value ? nullptr : &it->first, {}});
    return it->second;
  }

  bool writesAsUid(const Value& v) const { return uidForm_ == UidForm::Uid && isUidDictionary(v); }

  std::uint64_t flatten(const Value& v) {
    if (v.isString()) return flattenString(v.asString(), &v);
    // The node is pushed before recursing, so parents precede children and the top is node 0.
    std::uint64_t index = nodes_.size();
    nodes_.push_back(Node{&v, nullptr, {}});
    // Children collect in a local vector and are stored through nodes_[index] afterwards, because
    // the recursive push_back calls may reallocate nodes_ and invalidate a reference held across
    // them.
    std::vector<std::uint64_t> children;
    if (writesAsUid(v)) {
      // A leaf: the reference is the object's whole content.
    } else if (v.isArray()) {
      for (const Value& item : v.asArray()) children.push_back(flatten(item));
    } else if (v.isDictionary()) {
      // Two passes over the same dictionary put all key references before all value references, in
      // matching order, as the reader's dictionary() expects.
      for (const auto& [key, item] : v.asDictionary()) children.push_back(flattenString(key, nullptr));
      for (const auto& [key, item] : v.asDictionary()) children.push_back(flatten(item));
    }
    nodes_[index].children = std::move(children);
    return index;
  }

  static void marker(Bytes& out, std::uint8_t type, std::uint64_t n) {
    // Counts below 15 fit in the low nibble; otherwise 0xF is followed by an integer object, so an
    // array of 20 items starts 0xAF 0x10 0x14.
    if (n < 15) {
      out.push_back(static_cast<std::uint8_t>(type | n));
      return;
    }
    out.push_back(static_cast<std::uint8_t>(type | 0x0F));
    integer(out, static_cast<std::int64_t>(n));
  }

  static void integer(Bytes& out, std::int64_t v) {
    // Negative numbers always take 8 bytes, since the reader treats 1, 2 and 4 bytes as unsigned.
    if (v < 0) {
      out.push_back(kInt | 3);
      putBigEndian(out, static_cast<std::uint64_t>(v), 8);
      return;
    }
    std::size_t width = widthFor(static_cast<std::uint64_t>(v));
    // countr_zero turns the width into its log2 nibble (1, 2, 4, 8 give 0, 1, 2, 3); 300 writes
    // 0x11 0x01 0x2C.
    out.push_back(static_cast<std::uint8_t>(kInt | std::countr_zero(width)));
    putBigEndian(out, static_cast<std::uint64_t>(v), width);
  }

  static void uid(Bytes& out, std::uint64_t v) {
    const std::size_t width = widthFor(v);
    // The nibble holds width minus one; isUidDictionary limits values to 32 bits, so at most 4
    // bytes follow.
    out.push_back(static_cast<std::uint8_t>(kUid | (width - 1)));
    putBigEndian(out, v, width);
  }

  static void string(Bytes& out, const std::string& s) {
    // Pure 7-bit text is written byte for byte, anything else as big-endian UTF-16 whose count is
    // in code units, so a character outside the BMP counts as 2.
    if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      marker(out, kAscii, s.size());
      out.insert(out.end(), s.begin(), s.end());
      return;
    }
    // The text was checked to be valid UTF-8 before writing began.
    const std::u16string units = utf8ToUtf16(s).value_or(u"\uFFFD");
    marker(out, kUtf16, units.size());
    for (char16_t u : units) putBigEndian(out, u, 2);
  }

  void encode(const Node& node, Bytes& out) const {
    // A key node has no Value and is always written as a string.
    if (node.key) return string(out, *node.key);
    const Value& v = *node.value;
    switch (v.type()) {
      case Value::Type::Bool: out.push_back(v.asBool() ? kTrue : kFalse); return;
      case Value::Type::Int: return integer(out, v.asInt());
      case Value::Type::Double:
        out.push_back(kReal | 3);
        return putBigEndian(out, std::bit_cast<std::uint64_t>(v.asDouble()), 8);
      case Value::Type::Date:
        out.push_back(kDate);
        return putBigEndian(
            out, std::bit_cast<std::uint64_t>(v.asDate().secondsSince1970 - kSecondsFrom1970To2001), 8);
      case Value::Type::Data:
        marker(out, kData, v.asData().size());
        out.insert(out.end(), v.asData().begin(), v.asData().end());
        return;
      case Value::Type::String: return string(out, v.asString());
      case Value::Type::Array:
        marker(out, kArray, node.children.size());
        // Containers break out of the switch to write their child references; every other case
        // returns.
        break;
      case Value::Type::Dictionary:
        if (writesAsUid(v)) return uid(out, static_cast<std::uint64_t>(v.asDictionary().get(kUidKey).asInt()));
        // Dictionary children are keys plus values, so the entry count is half of them.
        marker(out, kDict, node.children.size() / 2);
        break;
      case Value::Type::Null:
      case Value::Type::Object: return;  // refused before writing starts
    }
    for (std::uint64_t child : node.children) putBigEndian(out, child, refSize_);
  }

  const UidForm uidForm_;
  std::vector<Node> nodes_;
  std::unordered_map<std::string, std::uint64_t> strings_;
  // Set in write() before any node is encoded.
  std::size_t refSize_ = 1;
};

}  // namespace

Result<Value> parseBinary(std::span<const std::uint8_t> bytes) {
  return BinaryReader(bytes).read();
}

bool isUidDictionary(const Value& value) {
  if (!value.isDictionary() || value.asDictionary().size() != 1) return false;
  const Value* ref = value.asDictionary().find(kUidKey);
  return ref && ref->isInt() && ref->asInt() >= 0 && ref->asInt() <= 0xFFFFFFFFll;
}

Bytes writeBinary(const Value& value, UidForm uidForm) { return BinaryWriter(uidForm).write(value); }

}  // namespace platform::plist_detail
