/*
 * Converts between Value trees and keyed archives: binary property lists whose "$objects" table
 * holds the objects, linked by UID reference dictionaries, with "$top"/"root" leading to the
 * first. Unarchiver follows references from the root, decodes each table entry at most once,
 * caches the result, and refuses cycles, bad references, unknown classes and nesting past
 * kMaxDepth. Archiver walks a Value depth first, appending objects to the table and sharing equal
 * strings and class descriptions. It then checks and writes the table as a binary property list
 * with UIDs. The two ends share one depth limit and the 1970-to-2001 time offset.
 */
#include "platform/storage/KeyedArchive.h"

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/core/Try.h"
#include "platform/storage/PropertyList.h"
#include "platform/storage/PropertyListInternal.h"

namespace platform {

using plist_detail::isUidDictionary;
using plist_detail::kSecondsFrom1970To2001;
using plist_detail::kUidKey;

namespace {

// The archive's "$version"; unarchive refuses any other number.
constexpr std::int64_t kArchiveVersion = 100000;
constexpr std::string_view kArchiverName = "NSKeyedArchiver";
// Object 0 of every archive; a reference to it stands for null.
constexpr std::string_view kNullObject = "$null";

// The archived classes a Value can stand for.
enum class ArchivedClass { Dictionary, Array, String, Data, Date, Null };

struct ClassName {
  std::string_view name;
  ArchivedClass kind;
};
// Mutable and immutable names map to one kind. A class not listed here fails to unarchive.
constexpr ClassName kClasses[] = {
    {"NSDictionary", ArchivedClass::Dictionary},
    {"NSMutableDictionary", ArchivedClass::Dictionary},
    {"NSArray", ArchivedClass::Array},
    {"NSMutableArray", ArchivedClass::Array},
    {"NSString", ArchivedClass::String},
    {"NSMutableString", ArchivedClass::String},
    {"NSData", ArchivedClass::Data},
    {"NSMutableData", ArchivedClass::Data},
    {"NSDate", ArchivedClass::Date},
    {"NSNull", ArchivedClass::Null},
};

Error damaged(std::string_view what) { return readFormatError("keyed archive: " + std::string(what)); }

// The index a reference holds, taken from its UID key, or nothing for a value that is not a UID
// dictionary.
std::optional<std::uint64_t> uidOf(const Value& value) {
  if (!isUidDictionary(value)) return std::nullopt;
  return static_cast<std::uint64_t>(value.asDictionary().get(kUidKey).asInt());
}

Value uidValue(std::uint64_t index) { return Value::dictionary({{kUidKey, Value(index)}}); }

// Reads the objects an archive's references lead to, each once.
class Unarchiver {
 public:
  // objects_ refers to the caller's table, so that table must outlive the Unarchiver. state_ and
  // read_ are indexed like the table.
  explicit Unarchiver(const Array& objects)
      : objects_(objects), state_(objects.size(), State::Unread), read_(objects.size()) {}

  Result<Value> object(const Value& reference, int depth) {
    const auto index = uidOf(reference);
    if (!index) return damaged("expected an object reference");
    if (*index >= objects_.size()) return damaged("object reference out of range");
    // Index 0 is the "$null" entry, checked by unarchive, so it yields null without being decoded
    // or cached.
    if (*index == 0) return Value();
    // An entry referenced twice is decoded once, and each later reference gets a copy of the
    // cached result.
    if (state_[*index] == State::Read) return read_[*index];
    // Reading means the entry is still being decoded further up the stack, so a reference to it
    // from inside is a cycle that would otherwise recurse without end.
    if (state_[*index] == State::Reading) return damaged("an object contains itself");
    // The depth check comes after the cache, so an object already read is returned even when it is
    // referenced from deeper down.
    if (depth > KeyedArchive::kMaxDepth) return damaged("objects nested too deeply");
    state_[*index] = State::Reading;
    // On failure the entry stays Reading, but the error ends the whole unarchive, so that state is
    // never consulted again.
    auto value = FERRO_TRY(decode(objects_[*index], depth));
    state_[*index] = State::Read;
    read_[*index] = value;
    return value;
  }

 private:
  enum class State : std::uint8_t { Unread, Reading, Read };

  Result<Value> decode(const Value& stored, int depth) {
    switch (stored.type()) {
      case Value::Type::Bool:
      case Value::Type::Int:
      case Value::Type::Double:
      case Value::Type::String:
      // Plain values sit in the table as themselves and come back unchanged.
      case Value::Type::Data: return stored;
      case Value::Type::Dictionary: break;
      default: return damaged(std::string("unexpected ") + typeName(stored.type()) + " in the object table");
    }
    // A UID where an object itself should be would make a reference to a reference.
    if (isUidDictionary(stored)) return damaged("a reference where an object should be");
    const Dictionary& fields = stored.asDictionary();
    // An archived object is a dictionary whose "$class" reference picks how its other fields are
    // read.
    switch (FERRO_TRY(classOf(fields))) {
      case ArchivedClass::Dictionary: return dictionary(fields, depth);
      case ArchivedClass::Array: return array(fields, depth);
      case ArchivedClass::String:
        if (!fields.get("NS.string").isString()) return damaged("string without its text");
        return fields.get("NS.string");
      case ArchivedClass::Data:
        if (!fields.get("NS.data").isData()) return damaged("data without its bytes");
        return fields.get("NS.data");
      case ArchivedClass::Date:
        if (!fields.get("NS.time").isNumber()) return damaged("date without its time");
        // Archive times count seconds from 2001; adding the offset gives seconds from 1970. For
        // example, NS.time 0 becomes kSecondsFrom1970To2001.
        return Value(Date::fromSeconds(fields.get("NS.time").asDouble() + kSecondsFrom1970To2001));
      case ArchivedClass::Null: return Value();
    }
    return damaged("unsupported class");
  }

  Result<ArchivedClass> classOf(const Dictionary& fields) {
    const auto index = uidOf(fields.get("$class"));
    if (!index) return damaged("archived object without a class");
    // Index 0 is "$null", never a class description.
    if (*index == 0 || *index >= objects_.size()) return damaged("class reference out of range");
    const Value& description = objects_[*index];
    const Value& name = description["$classname"];
    if (!name.isString()) return damaged("class without a name");
    const Value& chain = description["$classes"];
    // "$classes" may be absent. When present it must be a list of texts, though only "$classname"
    // picks the kind.
    if (!chain.isNull()) {
      if (!chain.isArray()) return damaged("class chain is not a list");
      for (const Value& link : chain.asArray())
        if (!link.isString()) return damaged("class chain holds a non-text entry");
    }
    for (const auto& known : kClasses)
      if (known.name == name.asString()) return known.kind;
    return damaged("unsupported class '" + name.asString() + "'");
  }

  Result<Value> dictionary(const Dictionary& fields, int depth) {
    const Value& keys = fields.get("NS.keys");
    const Value& values = fields.get("NS.objects");
    // Keys and objects are parallel lists of references, and key i goes with object i.
    if (!keys.isArray() || !values.isArray() || keys.count() != values.count()) {
      return damaged("dictionary keys and objects do not pair up");
    }
    Dictionary out;
    out.reserve(keys.count());
    for (std::size_t i = 0; i < keys.count(); ++i) {
      auto key = FERRO_TRY(object(keys[i], depth + 1));
      if (!key.isString()) return damaged("dictionary key is not text");
      auto value = FERRO_TRY(object(values[i], depth + 1));
      out.set(key.asString(), std::move(value));
    }
    return Value(std::move(out));
  }

  Result<Value> array(const Dictionary& fields, int depth) {
    const Value& items = fields.get("NS.objects");
    if (!items.isArray()) return damaged("array without its objects");
    Array out;
    out.reserve(items.count());
    for (const Value& reference : items.asArray()) {
      auto item = FERRO_TRY(object(reference, depth + 1));
      out.push_back(std::move(item));
    }
    return Value(std::move(out));
  }

  const Array& objects_;
  std::vector<State> state_;
  std::vector<Value> read_;
};

// Lays a Value out as an archive's object table.
class Archiver {
 public:
  // "$null" must be object 0 before anything else is added, so that reference 0 means null in both
  // directions.
  Result<Bytes> archive(const Value& root) {
    objects_.push_back(Value(kNullObject));
    auto top = FERRO_TRY(reference(root, 0));
    Dictionary archive{{"$version", Value(kArchiveVersion)},
                       {"$archiver", Value(kArchiverName)},
                       {"$top", Value::dictionary({{"root", top}})},
                       {"$objects", Value(std::move(objects_))}};
    std::string reason;
    // The whole archive is checked before writing, so a value it cannot hold fails here with its
    // reason.
    if (!plist_detail::checkWritable(Value(archive), 0, reason)) return plist_detail::writeError(reason);
    return plist_detail::writeBinary(Value(std::move(archive)), plist_detail::UidForm::Uid);
  }

 private:
  // The new object's index in the table, which references to it carry as their UID.
  std::uint64_t add(Value object) {
    objects_.push_back(std::move(object));
    return objects_.size() - 1;
  }

  Value classReference(std::string_view name) {
    // A class description is added once, at first use, and every later object of that class
    // references the same entry.
    auto [it, added] = classes_.try_emplace(std::string(name), 0);
    if (added) {
      it->second = add(Value::dictionary(
          {{"$classname", Value(name)}, {"$classes", Value::array({Value(name), Value("NSObject")})}}));
    }
    return uidValue(it->second);
  }

  Result<Value> reference(const Value& value, int depth) {
    if (depth > KeyedArchive::kMaxDepth) return plist_detail::writeError("objects nested too deeply");
    switch (value.type()) {
      // Null is always reference 0, the "$null" entry, never a new object.
      case Value::Type::Null: return uidValue(0);
      case Value::Type::String: {
        // Equal texts are one object, which keeps repeated keys small.
        auto [it, added] = strings_.try_emplace(value.asString(), 0);
        if (added) it->second = add(value);
        return uidValue(it->second);
      }
      case Value::Type::Bool:
      case Value::Type::Int:
      case Value::Type::Double:
      // Numbers, booleans and data are added anew each time, even when equal to one already in the
      // table.
      case Value::Type::Data: return uidValue(add(value));
      case Value::Type::Date: {
        // A date whose secondsSince1970 equals kSecondsFrom1970To2001 is stored with NS.time 0.
        Value fields = Value::dictionary({{"NS.time", Value(value.asDate().secondsSince1970 - kSecondsFrom1970To2001)},
                                          {"$class", classReference("NSDate")}});
        return uidValue(add(std::move(fields)));
      }
      case Value::Type::Array: {
        // The container's slot is reserved before its children, so it precedes them in the table.
        // A container root therefore sits at index 1, after "$null". The slot is filled once every
        // child reference is known.
        const std::uint64_t index = add(Value());
        Array items;
        for (const Value& item : value.asArray()) {
          auto ref = FERRO_TRY(reference(item, depth + 1));
          items.push_back(std::move(ref));
        }
        objects_[index] =
            Value::dictionary({{"NS.objects", Value(std::move(items))}, {"$class", classReference("NSArray")}});
        return uidValue(index);
      }
      case Value::Type::Dictionary: {
        const std::uint64_t index = add(Value());
        Array keys, items;
        for (const auto& [key, item] : value.asDictionary()) {
          // Keys go through reference like any text, so a key repeated across dictionaries is
          // stored once.
          auto keyRef = FERRO_TRY(reference(Value(key), depth + 1));
          auto itemRef = FERRO_TRY(reference(item, depth + 1));
          keys.push_back(std::move(keyRef));
          items.push_back(std::move(itemRef));
        }
        objects_[index] = Value::dictionary({{"NS.keys", Value(std::move(keys))},
                                             {"NS.objects", Value(std::move(items))},
                                             {"$class", classReference("NSDictionary")}});
        return uidValue(index);
      }
      // Object values have no archived form and reach the error below.
      case Value::Type::Object: break;
    }
    return plist_detail::writeError("keyed archives cannot hold platform objects");
  }

  Array objects_;
  // Each text's table index, so equal texts share one entry.
  std::unordered_map<std::string, std::uint64_t> strings_;
  std::unordered_map<std::string, std::uint64_t> classes_;
};

}  // namespace

Result<Value> KeyedArchive::unarchive(std::span<const std::uint8_t> bytes) {
  auto plist = FERRO_TRY(PropertyList::parse(bytes));
  if (!plist.isDictionary()) return damaged("top object is not a dictionary");
  const Value& archiver = plist["$archiver"];
  const Value& version = plist["$version"];
  if (!archiver.isString() || archiver.asString() != kArchiverName) return damaged("not made by a keyed archiver");
  if (!version.isInt() || version.asInt() != kArchiveVersion) return damaged("unsupported version");
  const Value& objects = plist["$objects"];
  // Object 0 must be "$null", because the Unarchiver takes reference 0 to mean null without
  // looking at it.
  if (!objects.isArray() || objects.count() == 0 || objects[0] != Value(kNullObject)) {
    return damaged("object table missing or without its null object");
  }
  const Value& top = plist["$top"];
  if (!top.isDictionary() || !top.asDictionary().contains("root")) return damaged("no root object");
  // The Unarchiver is a temporary over the parsed table, which lives in plist for the whole call.
  return Unarchiver(objects.asArray()).object(top["root"], 0);
}

Result<Bytes> KeyedArchive::archive(const Value& root) { return Archiver().archive(root); }

}  // namespace platform
