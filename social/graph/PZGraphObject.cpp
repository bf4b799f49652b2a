/*
 * Wraps JSON dictionaries and arrays so they can be read and changed like objects. Reads turn a
 * nested raw dictionary or array into a wrapper and write that wrapper back into its slot, so
 * later reads return the same wrapper. Messages are sent by selector string. `perform` first
 * checks a fixed table of the object's own messages. After that, a selector with no colon reads
 * the key of that name, and one shaped "setX:" stores under "x" with its first letter lowered. A
 * protocol is accepted when it is declared, or when its required methods all have getter or setter
 * shape. Descriptions count their nesting per thread.
 */
#include "social/graph/PZGraphObject.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "platform/core/Error.h"
#include "platform/core/Format.h"

namespace fv {

using platform::Array;
using platform::Dictionary;
using platform::Value;

namespace {

// Replaces a raw dictionary or array in `slot` by its wrapper and answers
// what the slot now holds.
const Value& wrapInPlace(Value& slot) {
  // A value that is neither a dictionary nor an array is left as it is. A wrapped value replaces
  // the raw one in its slot.
  if (slot.isDictionary() || slot.isArray()) slot = PZGraphObject::graphObjectWrappingObject(slot);
  return slot;
}

// How many graph-object descriptions the calling thread is inside of: a
// graph object that holds itself would otherwise describe itself forever.
thread_local std::size_t tDescriptionDepth = 0;

// Once the thread is kPlatformJsonDefaultMaxDepth descriptions deep, only the class name and
// address are printed. `Level` raises the depth only while `json.description()` runs and lowers it
// again even if that call throws.
std::string describeWithin(const platform::Object* self, const char* className, const Value& json) {
  if (tDescriptionDepth >= platform::kJsonDefaultMaxDepth)
    return platform::format("<%s: %p>", className, static_cast<const void*>(self));
  struct Level {
    Level() { ++tDescriptionDepth; }
    ~Level() { --tDescriptionDepth; }
  } level;
  return json.description();
}

// The key a setter selector writes: "setFirst_name:" -> "first_name".
std::string keyOfSetter(std::string_view selector) {
  // Takes the characters after "set" and before the final ":", then lowers the first. The selector
  // must have setter shape (at least 5 characters), so the key is never empty.
  std::string key(selector.substr(3, selector.size() - 4));
  key[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(key[0])));
  return key;
}

// The messages a graph object answers as itself. `run` is null for those
// that take something other than one Value (they still count for
// respondsToSelector).
struct OwnMessage {
  std::string_view selector;
  Value (*run)(PZGraphObject& object, const Value& argument);
};

// Searched in order, before any getter or setter inference. So "count" runs `count()` rather than
// reading a key named "count".
constexpr OwnMessage kOwnMessages[] = {
    {"count", [](PZGraphObject& o, const Value&) { return Value(o.count()); }},
    {"objectForKey:", [](PZGraphObject& o, const Value& key) { return key.isString() ? o.objectForKey(key.asString()) : Value(); }},
    {"removeObjectForKey:",
     [](PZGraphObject& o, const Value& key) {
       if (key.isString()) o.removeObjectForKey(key.asString());
       return Value();
     }},
    {"keyEnumerator",
     [](PZGraphObject& o, const Value&) {
       Array keys;
       // `keyEnumerator()` also wraps every nested value in place as it runs.
       for (auto& key : o.keyEnumerator()) keys.emplace_back(std::move(key));
       return Value(std::move(keys));
     }},
    {"provisionedForPost", [](PZGraphObject& o, const Value&) { return Value(o.provisionedForPost()); }},
    {"setProvisionedForPost:",
     [](PZGraphObject& o, const Value& flag) {
       o.setProvisionedForPost(flag.asBool());
       return Value();
     }},
    {"description", [](PZGraphObject& o, const Value&) { return Value(o.description()); }},
    {"respondsToSelector:",
     [](PZGraphObject& o, const Value& selector) { return Value(o.respondsToSelector(selector.asString())); }},
    {"setObject:forKey:", nullptr},
    {"conformsToProtocol:", nullptr},
};

const OwnMessage* ownMessage(std::string_view selector) {
  for (const auto& message : kOwnMessages)
    if (message.selector == selector) return &message;
  return nullptr;
}

// Checks run in this order. With RequirePZGraphObject, the protocol must conform to PZGraphObject.
// PZGraphObject itself is always inferable. Any optional method rejects the protocol. Every
// required selector must be a getter or setter. Beyond kMaxProtocolDepth the answer is no. Adopted
// protocols are checked with Skip, so they need not conform themselves, and a null adopted
// protocol fails.
bool inferableWithin(const PZProtocol& protocol, PZAdoptionCheck check, std::size_t depth) {
  const PZProtocol& graphObject = *PZGraphObject::protocol();
  if (check == PZAdoptionCheck::RequirePZGraphObject && !protocol.conformsTo(graphObject)) return false;
  if (protocol.name == graphObject.name) return true;
  if (!protocol.optionalInstanceMethods.empty()) return false;
  for (const auto& selector : protocol.requiredInstanceMethods)
    if (PZGraphObject::inferredImplTypeForSelector(selector) == PZGraphObjectImplType::Unknown) return false;
  if (depth >= kMaxProtocolDepth) return false;
  return std::all_of(protocol.adoptedProtocols.begin(), protocol.adoptedProtocols.end(), [&](const auto& adopted) {
    return adopted && inferableWithin(*adopted, PZAdoptionCheck::Skip, depth + 1);
  });
}

}  // namespace

// --- PZGraphObject: making

PZGraphObject::PZGraphObject(ConstructionKey, Dictionary dictionary) : json_(std::move(dictionary)) {}

std::shared_ptr<PZGraphObject> PZGraphObject::graphObject() { return initWrappingDictionary(Dictionary()); }

// Values of any other kind come back unchanged.
Value PZGraphObject::graphObjectWrappingObject(const Value& value) {
  if (value.isDictionary()) return Value(initWrappingDictionary(value.asDictionary()));
  if (value.isArray()) return Value(PZGraphObjectArray::initWrappingArray(value.asArray()));
  return value;
}

std::shared_ptr<PZGraphObject> PZGraphObject::graphObjectWrappingDictionary(const Value& dictionary) {
  return graphObjectWrappingObject(dictionary).asObject<PZGraphObject>();
}

// A raw dictionary comes back as it is, and a graph object gives its JSON if that is a dictionary.
// Anything else answers a null Value.
Value PZGraphObject::plainDictionary(const Value& reply) {
  if (reply.isDictionary()) return reply;
  if (auto object = reply.asObject<PZGraphObject>()) {
    Value plain = object->jsonValue();
    if (plain.isDictionary()) return plain;
  }
  return Value();
}

std::shared_ptr<PZGraphObject> PZGraphObject::initWrappingDictionary(Dictionary dictionary) {
  return std::make_shared<PZGraphObject>(ConstructionKey{}, std::move(dictionary));
}

// Returns the object it is given, unchanged.
std::shared_ptr<PZGraphObject> PZGraphObject::initWrappingDictionary(std::shared_ptr<PZGraphObject> graphObject) {
  return graphObject;
}

std::shared_ptr<PZGraphObject> PZGraphObject::openGraphActionForPost() { return graphObject(); }

std::shared_ptr<PZGraphObject> PZGraphObject::openGraphObjectForPost() {
  return openGraphObjectForPostWithType({}, {}, {}, {}, {});
}

// Starts from an empty object marked for posting whose "data" holds a new empty graph object. Each
// non-null field is then sent through its setter, so "setType:" stores under "type".
std::shared_ptr<PZGraphObject> PZGraphObject::openGraphObjectForPostWithType(Value type, Value title, Value image,
                                                                             Value url, Value description) {
  auto object = graphObject();
  object->setProvisionedForPost(true);
  object->setObject(Value(graphObject()), "data");
  const std::pair<const char*, Value*> fields[] = {
      {"setType:", &type}, {"setTitle:", &title}, {"setImage:", &image}, {"setUrl:", &url}, {"setDescription:", &description},
  };
  for (const auto& [setter, value] : fields)
    if (!value->isNull()) object->perform(setter, std::move(*value));
  return object;
}

// The same non-null pointer matches. Otherwise both "id" values must be strings and equal, so
// numeric ids, or two nulls, do not match.
bool PZGraphObject::isGraphObjectID(const std::shared_ptr<PZGraphObject>& a, const std::shared_ptr<PZGraphObject>& b) {
  if (a && a == b) return true;
  const Value idA = a ? a->objectForKey("id") : Value();
  const Value idB = b ? b->objectForKey("id") : Value();
  return idA.isString() && idB.isString() && idA.asString() == idB.asString();
}

// --- PZGraphObject: accessor messages and protocols

PZGraphObjectImplType PZGraphObject::inferredImplTypeForSelector(std::string_view selector) {
  // Examples: "name" is a getter and "setName:" a setter. "set:" is too short, and
  // "setObject:forKey:" has two colons, so both are Unknown.
  if (selector.empty()) return PZGraphObjectImplType::Unknown;
  const auto colons = std::count(selector.begin(), selector.end(), ':');
  if (colons == 0) return PZGraphObjectImplType::Getter;
  if (colons == 1 && selector.back() == ':' && selector.starts_with("set") && selector.size() >= 5)
    return PZGraphObjectImplType::Setter;
  return PZGraphObjectImplType::Unknown;
}

bool PZGraphObject::isProtocolImplementationInferable(const PZProtocol& protocol, PZAdoptionCheck check) {
  return inferableWithin(protocol, check, 0);
}

// A function-local static, built once. Its fields are name, required methods, optional methods and
// adopted protocols.
const PZProtocolRef& PZGraphObject::protocol() {
  static const PZProtocolRef protocol = std::make_shared<const PZProtocol>(PZProtocol{
      "PZGraphObject",
      {"count", "objectForKey:", "keyEnumerator", "removeObjectForKey:", "setObject:forKey:"},
      {"provisionedForPost", "setProvisionedForPost:"},
      {PZProtocol::NSObject()}});
  return protocol;
}

bool PZGraphObject::respondsToSelector(std::string_view selector) const {
  return ownMessage(selector) != nullptr || inferredImplTypeForSelector(selector) != PZGraphObjectImplType::Unknown;
}

bool PZGraphObject::conformsToProtocol(const PZProtocol& protocol) const {
  return PZGraphObject::protocol()->conformsTo(protocol) ||
         isProtocolImplementationInferable(protocol, PZAdoptionCheck::RequirePZGraphObject);
}

// The object's own messages win. An own message with no `run` throws, because it needs more than
// one value. Only after that do the getter and setter shapes apply; anything else reaches
// `raiseUnrecognizedSelector`.
Value PZGraphObject::perform(std::string_view selector, Value argument) {
  if (const OwnMessage* own = ownMessage(selector)) {
    if (!own->run)
      throw platform::Exception(platform::exception_names::kInvalidArgument,
                                "-[PZGraphObject " + std::string(selector) + "] cannot be sent with one value");
    return own->run(*this, argument);
  }
  switch (inferredImplTypeForSelector(selector)) {
    case PZGraphObjectImplType::Getter: return objectForKey(selector);
    case PZGraphObjectImplType::Setter: setObject(std::move(argument), keyOfSetter(selector)); return Value();
    case PZGraphObjectImplType::Unknown: break;
  }
  platform::raiseUnrecognizedSelector("PZGraphObject", std::string(selector));
}

// --- PZGraphObject: the dictionary

std::size_t PZGraphObject::count() const { return json_.count(); }

// A missing key answers a null Value without touching the dictionary. A found container is wrapped
// in place, so the next read returns the same wrapper.
Value PZGraphObject::objectForKey(std::string_view key) {
  if (!json_.asDictionary().contains(key)) return Value();
  return wrapInPlace(*json_.mutableDictionary().find(key));
}

void PZGraphObject::setObject(Value value, std::string key) { json_.mutableDictionary().set(std::move(key), std::move(value)); }

// A missing key leaves `json_` untouched.
void PZGraphObject::removeObjectForKey(std::string_view key) {
  if (json_.asDictionary().contains(key)) json_.mutableDictionary().remove(key);
}

// Reading each key wraps every nested container before the keys are returned.
std::vector<std::string> PZGraphObject::keyEnumerator() {
  std::vector<std::string> keys = json_.asDictionary().keys();
  for (const auto& key : keys) objectForKey(key);
  return keys;
}

bool PZGraphObject::provisionedForPost() const { return json_[kPZGraphObjectProvisionedKey].asBool(); }

// Clearing removes the key instead of storing false.
void PZGraphObject::setProvisionedForPost(bool provisioned) {
  if (provisioned)
    setObject(Value(true), kPZGraphObjectProvisionedKey);
  else
    removeObjectForKey(kPZGraphObjectProvisionedKey);
}

Value PZGraphObject::jsonValue() const { return json_; }

std::string PZGraphObject::description() const { return describeWithin(this, "PZGraphObject", json_); }

// --- PZGraphObjectArray

PZGraphObjectArray::PZGraphObjectArray(ConstructionKey, Array array) : json_(std::move(array)) {}

std::shared_ptr<PZGraphObjectArray> PZGraphObjectArray::initWrappingArray(Array array) {
  return std::make_shared<PZGraphObjectArray>(ConstructionKey{}, std::move(array));
}

std::shared_ptr<PZGraphObjectArray> PZGraphObjectArray::initWrappingArray(std::shared_ptr<PZGraphObjectArray> array) {
  return array;
}

std::size_t PZGraphObjectArray::count() const { return json_.count(); }

// `limit` is exclusive. For a two-element array, index 3 gives "index 3 beyond bounds [0 .. 1]";
// an empty array gets the "empty array" text.
void PZGraphObjectArray::checkIndex(std::size_t index, std::size_t limit, const char* method) const {
  if (index < limit) return;
  const std::size_t size = count();
  throw platform::Exception(
      platform::exception_names::kRange,
      size == 0 ? platform::format("*** -[PZGraphObjectArray %s]: index %zu beyond bounds for empty array", method, index)
                : platform::format("*** -[PZGraphObjectArray %s]: index %zu beyond bounds [0 .. %zu]", method, index,
                                   size - 1));
}

Value PZGraphObjectArray::objectAtIndex(std::size_t index) {
  checkIndex(index, count(), "objectAtIndex:");
  return wrapInPlace(json_.mutableArray()[index]);
}

void PZGraphObjectArray::insertObject(Value value, std::size_t index) {
  // The limit is count() + 1, so inserting at the end is allowed.
  checkIndex(index, count() + 1, "insertObject:atIndex:");
  Array& array = json_.mutableArray();
  array.insert(array.begin() + static_cast<std::ptrdiff_t>(index), std::move(value));
}

void PZGraphObjectArray::removeObjectAtIndex(std::size_t index) {
  checkIndex(index, count(), "removeObjectAtIndex:");
  Array& array = json_.mutableArray();
  array.erase(array.begin() + static_cast<std::ptrdiff_t>(index));
}

void PZGraphObjectArray::addObject(Value value) { json_.mutableArray().push_back(std::move(value)); }

void PZGraphObjectArray::removeLastObject() {
  // Checking index 0 against count() throws on an empty array, so `pop_back` always has an element
  // to remove.
  checkIndex(0, count(), "removeLastObject");
  json_.mutableArray().pop_back();
}

void PZGraphObjectArray::replaceObjectAtIndex(std::size_t index, Value value) {
  checkIndex(index, count(), "replaceObjectAtIndex:withObject:");
  json_.mutableArray()[index] = std::move(value);
}

// Wraps every element in place first, then returns a copy of the array that holds those wrappers.
Array PZGraphObjectArray::objectEnumerator() {
  for (Value& element : json_.mutableArray()) wrapInPlace(element);
  return json_.asArray();
}

Array PZGraphObjectArray::reverseObjectEnumerator() {
  Array elements = objectEnumerator();
  std::reverse(elements.begin(), elements.end());
  return elements;
}

Value PZGraphObjectArray::jsonValue() const { return json_; }

std::string PZGraphObjectArray::description() const { return describeWithin(this, "PZGraphObjectArray", json_); }

}  // namespace fv
