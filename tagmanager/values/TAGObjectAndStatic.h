#pragma once
// A value paired with the flag that tells the rule runtime whether it is
// static (the same on every evaluation, so that it may be cached). The pairs
// are immutable; the factories hand out shared pairs, so that a caller can
// keep one and recognise it by pointer (the runtime's default result).
//
// TAGBooleanAndStatic, TAGPValueAndStatic and TAGSetAndStatic only give the
// object its name and type. A rule result carries either the true boolean
// or no boolean at all; whether it passed is whether a boolean is present.

#include <memory>
#include <optional>
#include <utility>

#include "tagmanager/values/TAGBoolean.h"
#include "tagmanager/values/TAGObject.h"

namespace fv {

class TAGPValue;

class TAGObjectAndStatic {
 public:
  TAGObjectAndStatic(TAGObject object, bool isStatic) : object_(std::move(object)), isStatic_(isStatic) {}

  const TAGObject& object() const { return object_; }
  bool isStatic() const { return isStatic_; }

 private:
  TAGObject object_;
  bool isStatic_;
};

class TAGBooleanAndStatic final : public TAGObjectAndStatic {
 public:
  // Nothing for no boolean.
  TAGBooleanAndStatic(std::optional<TAGBoolean> boolean, bool isStatic);

  static std::shared_ptr<const TAGBooleanAndStatic> booleanWithBoolean(std::optional<TAGBoolean> boolean,
                                                                       bool isStatic);
  // A new TAGBoolean of `value`.
  static std::shared_ptr<const TAGBooleanAndStatic> booleanWithBool(bool value, bool isStatic);

  std::optional<TAGBoolean> boolean() const;
};

class TAGPValueAndStatic final : public TAGObjectAndStatic {
 public:
  // A null value is kept as nothing.
  TAGPValueAndStatic(std::shared_ptr<TAGPValue> value, bool isStatic);

  static std::shared_ptr<const TAGPValueAndStatic> valueWithValue(std::shared_ptr<TAGPValue> value, bool isStatic);

  // Null for nothing.
  std::shared_ptr<TAGPValue> value() const;
};

// A set (of tags or macros, by identity) with its flag. A set is no object
// of the conversions, so this pair stands apart from TAGObjectAndStatic.
template <class Set>
class TAGSetAndStatic {
 public:
  TAGSetAndStatic(Set set, bool isStatic) : set_(std::move(set)), isStatic_(isStatic) {}

  static std::shared_ptr<const TAGSetAndStatic> setWithSet(Set set, bool isStatic) {
    return std::make_shared<const TAGSetAndStatic>(std::move(set), isStatic);
  }

  const Set& set() const { return set_; }
  bool isStatic() const { return isStatic_; }

 private:
  Set set_;
  bool isStatic_;
};

}  // namespace fv
