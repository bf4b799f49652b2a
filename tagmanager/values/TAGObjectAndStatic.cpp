/*
 * Builds the pairs' objects: no boolean or a null TAGPValue pointer becomes nothing, a boolean
 * becomes a bool Value, and a TAGPValue rides in a Value as a platform object; the accessors read
 * them back.
 */
#include "tagmanager/values/TAGObjectAndStatic.h"

#include "protobuf/TAGPContainerFormat.h"

namespace fv {

namespace {

TAGObject objectOf(const std::optional<TAGBoolean>& boolean) {
  if (!boolean) return {};
  return TAGObject(boolean->boolValue());
}

// The upcast keeps the same TAGPValue pointer, so is() matches this object against any other Value
// holding that value.
TAGObject objectOf(std::shared_ptr<TAGPValue> value) {
  if (!value) return {};
  return TAGObject(platform::Value(std::shared_ptr<platform::Object>(std::move(value))));
}

}  // namespace

TAGBooleanAndStatic::TAGBooleanAndStatic(std::optional<TAGBoolean> boolean, bool isStatic)
    : TAGObjectAndStatic(objectOf(boolean), isStatic) {}

std::shared_ptr<const TAGBooleanAndStatic> TAGBooleanAndStatic::booleanWithBoolean(std::optional<TAGBoolean> boolean,
                                                                                   bool isStatic) {
  return std::make_shared<const TAGBooleanAndStatic>(std::move(boolean), isStatic);
}

std::shared_ptr<const TAGBooleanAndStatic> TAGBooleanAndStatic::booleanWithBool(bool value, bool isStatic) {
  return booleanWithBoolean(TAGBoolean::booleanWithBool(value), isStatic);
}

std::optional<TAGBoolean> TAGBooleanAndStatic::boolean() const {
  if (!object().hasValue()) return std::nullopt;
  // The constructor made any present object from a bool, so asBool reads it back.
  return TAGBoolean(object()->asBool());
}

TAGPValueAndStatic::TAGPValueAndStatic(std::shared_ptr<TAGPValue> value, bool isStatic)
    : TAGObjectAndStatic(objectOf(std::move(value)), isStatic) {}

std::shared_ptr<const TAGPValueAndStatic> TAGPValueAndStatic::valueWithValue(std::shared_ptr<TAGPValue> value,
                                                                             bool isStatic) {
  return std::make_shared<const TAGPValueAndStatic>(std::move(value), isStatic);
}

std::shared_ptr<TAGPValue> TAGPValueAndStatic::value() const {
  // The constructor put a TAGPValue there, or nothing.
  return std::static_pointer_cast<TAGPValue>(object()->asObject());
}

}  // namespace fv
