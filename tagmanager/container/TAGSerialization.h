#pragma once
// TAGSerialization makes an expanded resource of a default container kept as
// JSON or as a property list: a plain map of names to values, each entry
// becoming a constant macro ("_c") of that name and value, with no rules,
// tags or predicates. Only maps with string keys, strings, numbers and
// booleans are accepted; booleans are told from numbers by their Value kind.
//
// Easy to get wrong: a list, or any other object, anywhere in the tree
// raises platform::Exception "NotSupportedException" ("Type NSArray is not
// supported" for a list) out of every call but expandResourceFromData()'s
// parse; the caller handles it. Bytes that are no JSON and a top level that
// is no map give an empty resource. Any thread.

#include <memory>
#include <string_view>

#include "platform/core/Value.h"
#include "tagmanager/resource/TAGExpandedResource.h"
#include "tagmanager/values/TAGObject.h"

namespace fv {

class TAGPValue;

class TAGSerialization {
 public:
  TAGSerialization() = delete;

  static constexpr std::string_view kNotSupportedException = "NotSupportedException";

  // Parses the JSON (a top-level fragment allowed) and expands what it holds.
  static std::shared_ptr<TAGExpandedResource> expandResourceFromData(const platform::Bytes& data);
  // One constant macro per entry of the map, in the map's order.
  static std::shared_ptr<TAGExpandedResource> expandedResourceFromDeserializedObject(const TAGObject& object);
  // TAGTypes::objectToValue() of deserializedObjectToNSObject().
  static std::shared_ptr<TAGPValue> deserializedObjectToValue(const TAGObject& object);
  // The tree with every map copied, raising for anything but maps, strings,
  // numbers and booleans. Nothing gives nothing.
  static TAGObject deserializedObjectToNSObject(const TAGObject& object);
};

}  // namespace fv
