#pragma once
// PZGraphObject and PZGraphObjectArray are the replies of the graph API as
// the client hands them on: a dictionary read by member name and an array,
// each over its own shallow copy of what it wraps. Nested dictionaries and
// arrays are wrapped lazily: the first read of such a member (objectForKey,
// objectAtIndex, the enumerators) puts a wrapper in its place, so every later
// read returns that same wrapper and changes made through it show in the
// parent. Both travel inside a platform Value as its Object alternative and
// are written to JSON as the dictionary or array they hold.
//
// Members are also read and written by accessor messages, given as selector
// text: "name" reads "name", "setFirst_name:" writes "first_name" (see
// inferredImplTypeForSelector and perform). Typed views such as PZGraphUser
// are thin classes whose getters and setters go through perform.
//
// Easy to get wrong: a read may write (the wrapping), so a graph object is
// used by one thread at a time, like any mutable container: hand it over,
// do not share it. A graph object stored inside itself is a reference cycle
// that lives until the member is removed; JSON writing and descriptions stop
// at kJsonDefaultMaxDepth levels instead of recursing without end.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Json.h"
#include "platform/core/Value.h"
#include "social/graph/PZProtocol.h"

namespace fv {

// What an accessor message does, by its selector text.
enum class PZGraphObjectImplType {
  Unknown = 0,  // not an accessor
  Getter = 1,   // reads the member of the selector's name
  Setter = 2,   // "setX:" writes the member "x"
};

// Whether protocol inference first requires the protocol to adopt
// PZGraphObject.
enum class PZAdoptionCheck { Skip, RequirePZGraphObject };

// The dictionary key under which an object to be created by a post is
// marked, so that the mark travels in its JSON.
inline constexpr const char* kPZGraphObjectProvisionedKey = "pzsdk:create_object";

class PZGraphObject final : public platform::Object, public platform::JsonRepresentable {
  struct ConstructionKey {};

 public:
  // --- Making graph objects.

  // A new object over an empty dictionary.
  static std::shared_ptr<PZGraphObject> graphObject();
  // A dictionary becomes a new PZGraphObject, an array a new
  // PZGraphObjectArray; a wrapper (or anything else) comes back unchanged.
  static platform::Value graphObjectWrappingObject(const platform::Value& value);
  // graphObjectWrappingObject of a dictionary or of a graph object; null for
  // any other value.
  static std::shared_ptr<PZGraphObject> graphObjectWrappingDictionary(const platform::Value& dictionary);
  // A reply as a plain dictionary (a graph object gives the dictionary it
  // holds); null for anything else.
  static platform::Value plainDictionary(const platform::Value& reply);
  // A new object over its own copy of the dictionary.
  static std::shared_ptr<PZGraphObject> initWrappingDictionary(platform::Dictionary dictionary);
  // A graph object is already wrapped: the same object comes back.
  static std::shared_ptr<PZGraphObject> initWrappingDictionary(std::shared_ptr<PZGraphObject> graphObject);

  // A new empty object.
  static std::shared_ptr<PZGraphObject> openGraphActionForPost();
  // An object marked provisioned for post whose "data" is a new empty graph
  // object; each argument that is not null is set through its accessor
  // ("setType:", "setTitle:", "setImage:", "setUrl:", "setDescription:").
  static std::shared_ptr<PZGraphObject> openGraphObjectForPost();
  static std::shared_ptr<PZGraphObject> openGraphObjectForPostWithType(platform::Value type, platform::Value title,
                                                                       platform::Value image, platform::Value url,
                                                                       platform::Value description);

  // True when `a` is present and both are the same object, else only when
  // both "id" members are strings and equal.
  static bool isGraphObjectID(const std::shared_ptr<PZGraphObject>& a, const std::shared_ptr<PZGraphObject>& b);

  // --- Accessor messages and protocols.

  // One piece ("name") is a getter; "set" + at least one character + ":" is
  // a setter; anything else (two or more colons, "set:", an empty text) is
  // not an accessor.
  static PZGraphObjectImplType inferredImplTypeForSelector(std::string_view selector);
  // Whether a graph object can answer every message of the protocol itself:
  // PZGraphObject is; a protocol with an optional method, with a required
  // method that is not an accessor, or adopting a protocol that is not
  // inferable (tested without the adoption check), is not.
  static bool isProtocolImplementationInferable(const PZProtocol& protocol, PZAdoptionCheck check);
  // The protocol PZGraphObject (count, objectForKey:, keyEnumerator,
  // removeObjectForKey:, setObject:forKey:; optional provisionedForPost).
  static const PZProtocolRef& protocol();

  // True for the class's own messages and for every accessor.
  bool respondsToSelector(std::string_view selector) const;
  // True for PZGraphObject and NSObject, and for any protocol inferable with
  // the adoption check.
  bool conformsToProtocol(const PZProtocol& protocol) const;
  // Sends a message by selector text with at most one argument: the class's
  // own messages run as themselves ("count", "description",
  // "objectForKey:", ...); a getter becomes objectForKey: of the selector
  // (so the read wraps), a setter setObject:forKey: of `argument` under the
  // key (selector less "set" and ":", first character lower-cased) and
  // answers null. Anything else raises NSInvalidArgumentException
  // (unrecognized selector).
  platform::Value perform(std::string_view selector, platform::Value argument = {});

  // --- The dictionary.

  std::size_t count() const;
  // The member (null when absent), a nested dictionary or array wrapped on
  // first read and left wrapped in place.
  platform::Value objectForKey(std::string_view key);
  void setObject(platform::Value value, std::string key);
  void removeObjectForKey(std::string_view key);
  // Wraps every member first, then answers the keys in order.
  std::vector<std::string> keyEnumerator();

  bool provisionedForPost() const;
  // Sets kPZGraphObjectProvisionedKey to true, or removes it.
  void setProvisionedForPost(bool provisioned);

  // The dictionary as it now stands (wrappers included).
  platform::Value jsonValue() const override;
  // The dictionary's description; nested graph objects deeper than
  // kJsonDefaultMaxDepth show as "<PZGraphObject: 0x...>".
  std::string description() const override;

  PZGraphObject(ConstructionKey, platform::Dictionary dictionary);
  PZGraphObject(const PZGraphObject&) = delete;
  PZGraphObject& operator=(const PZGraphObject&) = delete;

 private:
  platform::Value json_;  // always a dictionary
};

class PZGraphObjectArray final : public platform::Object, public platform::JsonRepresentable {
  struct ConstructionKey {};

 public:
  // A new array over its own copy of `array`.
  static std::shared_ptr<PZGraphObjectArray> initWrappingArray(platform::Array array);
  // A graph-object array is already wrapped: the same array comes back.
  static std::shared_ptr<PZGraphObjectArray> initWrappingArray(std::shared_ptr<PZGraphObjectArray> array);

  std::size_t count() const;
  // The element, a dictionary or array wrapped on first read and left
  // wrapped in place. Indexes out of range raise NSRangeException, here and
  // in every mutator.
  platform::Value objectAtIndex(std::size_t index);
  void insertObject(platform::Value value, std::size_t index);
  void removeObjectAtIndex(std::size_t index);
  void addObject(platform::Value value);
  void removeLastObject();
  void replaceObjectAtIndex(std::size_t index, platform::Value value);
  // Wrap every element first, then answer them in order or in reverse.
  platform::Array objectEnumerator();
  platform::Array reverseObjectEnumerator();

  platform::Value jsonValue() const override;
  std::string description() const override;

  PZGraphObjectArray(ConstructionKey, platform::Array array);
  PZGraphObjectArray(const PZGraphObjectArray&) = delete;
  PZGraphObjectArray& operator=(const PZGraphObjectArray&) = delete;

 private:
  void checkIndex(std::size_t index, std::size_t limit, const char* method) const;

  platform::Value json_;  // always an array
};

}  // namespace fv
