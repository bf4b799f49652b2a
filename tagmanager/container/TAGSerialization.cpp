/*
 * Turns JSON bytes, or a tree that is already deserialized, into an expanded resource made only of
 * constant macros. expandResourceFromData parses the bytes and maps a parse failure to an empty
 * object. It then passes the result to expandedResourceFromDeserializedObject. That call copies
 * the tree through deserializedObjectToNSObject, which throws for unsupported kinds at any depth,
 * then converts it with TAGTypes::objectToValue. One macro is built per entry when the top level
 * is a map, and any other top level yields a resource with no macros.
 */
#include "tagmanager/container/TAGSerialization.h"

#include <string>

#include "platform/core/Error.h"
#include "platform/core/Format.h"
#include "platform/core/Json.h"
#include "protobuf/TAGPContainerFormat.h"
#include "tagmanager/macros/TAGConstantMacro.h"
#include "tagmanager/resource/TAGExpandedFunctionCall.h"
#include "tagmanager/values/TAGTypes.h"

namespace fv {

namespace {

// The platform class a deserialized object of this kind would have, for
// the message about an object we do not take.
std::string_view serializationClassName(const platform::Value& value) {
  // Used only to name the class in the exception message. Maps, booleans, numbers and strings
  // never reach it, because serializationConvert returns them first.
  switch (value.type()) {
    case platform::Value::Type::Null: return "NSNull";
    case platform::Value::Type::Data: return "NSData";
    case platform::Value::Type::Date: return "NSDate";
    case platform::Value::Type::Array: return "NSArray";
    default: return "NSObject";
  }
}

platform::Value serializationConvert(const platform::Value& value) {
  switch (value.type()) {
    case platform::Value::Type::Dictionary: {
      platform::Dictionary converted;
      // The recursion makes an unsupported value at any depth throw and abort the whole
      // conversion. For example, {"deep":{"n":null}} raises for NSNull.
      for (const auto& [key, element] : value.asDictionary()) converted.set(key, serializationConvert(element));
      return platform::Value(std::move(converted));
    }
    case platform::Value::Type::Bool:
    case platform::Value::Type::Int:
    case platform::Value::Type::Double:
    case platform::Value::Type::String: return value;
    default:
      throw platform::Exception(std::string(TAGSerialization::kNotSupportedException),
                                platform::format("Type %@ is not supported", serializationClassName(value)));
  }
}

std::shared_ptr<TAGPValue> serializationElementAt(const TAGPBArray& array, std::size_t index) {
  return array.objectAtIndex(index).asObject<TAGPValue>();
}

}  // namespace

std::shared_ptr<TAGExpandedResource> TAGSerialization::expandResourceFromData(const platform::Bytes& data) {
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  // A parse error needs no examination: nothing parsed is an empty resource.
  auto value = platform::jsonDecode(text, platform::JsonRead::AllowFragments);
  return expandedResourceFromDeserializedObject(value ? TAGObject(std::move(*value)) : TAGObject(std::nullopt));
}

std::shared_ptr<TAGExpandedResource> TAGSerialization::expandedResourceFromDeserializedObject(
    const TAGObject& object) {
  const auto value = deserializedObjectToValue(object);
  auto builder = TAGExpandedResource::builder();
  if (value && value->type() == TAGPValue_TypeMap) {
    const auto keys = value->mapKeyArray();
    const auto values = value->mapValueArray();
    // Stopping at the shorter array keeps a mismatch between key and value counts from indexing
    // out of range.
    for (std::size_t i = 0; i < values->count() && i < keys->count(); ++i) {
      auto call = TAGExpandedFunctionCall::builder();
      // Each call gets three properties: the key as the instance name, the constant-macro function
      // id, and the entry's value.
      call.addPropertyWithValue(serializationElementAt(*keys, i), std::string(TAGExpandedFunctionCall::instanceNameKey()));
      call.addPropertyWithValue(TAGTypes::functionIdToValue(std::string(TAGConstantMacro::functionId())),
                                std::string(TAGExpandedFunctionCall::functionKey()));
      call.addPropertyWithValue(serializationElementAt(*values, i), std::string(TAGConstantMacro::valueKey()));
      builder.addMacro(call.build());
    }
  }
  return builder.build();
}

std::shared_ptr<TAGPValue> TAGSerialization::deserializedObjectToValue(const TAGObject& object) {
  return TAGTypes::objectToValue(deserializedObjectToNSObject(object));
}

TAGObject TAGSerialization::deserializedObjectToNSObject(const TAGObject& object) {
  if (!object.hasValue()) return {};
  return TAGObject(serializationConvert(object.value()));
}

}  // namespace fv
