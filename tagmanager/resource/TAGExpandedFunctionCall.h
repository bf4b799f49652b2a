#pragma once
// TAGExpandedFunctionCall is one tag, predicate or macro of an expanded
// resource: its properties by name, each a container value (TAGPValue), and
// the value a macro pushes into the data layer after it is evaluated. The
// "function" property names the kind of call, "instance_name" a macro's name.
//
// A call has identity and nothing else: there is no equality, and two calls
// are the same only when they are the same object. The rules of a resource
// hold its very calls, and the rule runtime keys its sets and caches by the
// call object (std::shared_ptr compares and hashes by address), so a copy()
// is a different call that those sets and caches do not find.
//
// Easy to get wrong: the property map is not frozen. The rule runtime writes
// a property's static expansion back with updateCacheablePropertyWithValue(),
// possibly while another thread reads the same call, so every access takes
// the call's own lock and properties() hands out a snapshot, never a view.
// Properties keep the order in which they were first set.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Mutex.h"
#include "platform/core/Value.h"

namespace fv {

class TAGPValue;
class TAGExpandedFunctionCallBuilder;

class TAGExpandedFunctionCall final : public platform::Object {
 public:
  // Property name → the TAGPValue, boxed as a platform object.
  using Properties = platform::Dictionary;

  static TAGExpandedFunctionCallBuilder builder();

  static constexpr std::string_view functionKey() { return "function"; }
  static constexpr std::string_view instanceNameKey() { return "instance_name"; }
  static constexpr std::string_view notDefaultMacroKey() { return "not_default_macro"; }

  // Keeps its own copy of the map. Every entry must hold a TAGPValue;
  // `pushAfterEvaluate` may be null (none).
  TAGExpandedFunctionCall(Properties properties, std::shared_ptr<TAGPValue> pushAfterEvaluate);
  TAGExpandedFunctionCall(const TAGExpandedFunctionCall&) = delete;
  TAGExpandedFunctionCall& operator=(const TAGExpandedFunctionCall&) = delete;

  // A snapshot of the map; later updates do not show in it.
  std::shared_ptr<const Properties> properties() const EXCLUDES(mutex_);
  // Null when the call has no such property.
  std::shared_ptr<TAGPValue> propertyForKey(std::string_view key) const;
  // Sets the entry (a later value for a key replaces the earlier in place).
  // A null value raises NSInvalidArgumentException.
  void updateCacheablePropertyWithValue(std::shared_ptr<TAGPValue> value, std::string_view key) EXCLUDES(mutex_);
  // Null when the call has none.
  const std::shared_ptr<TAGPValue>& pushAfterEvaluate() const { return pushAfterEvaluate_; }

  // Over every property: the key's length in UTF-16 units plus the length
  // of the value's wire encoding. The push value does not count.
  std::size_t approximateByteSize() const;

  // A new call with its own copy of the map (the values are shared) and the
  // same push value.
  std::shared_ptr<TAGExpandedFunctionCall> copy() const;

  // "Properties: <map> pushAfterEvaluate: <value or (null)>".
  std::string description() const override;

 private:
  mutable platform::Mutex mutex_;
  // Copied on write: a snapshot handed out is never changed.
  std::shared_ptr<const Properties> properties_ GUARDED_BY(mutex_);
  const std::shared_ptr<TAGPValue> pushAfterEvaluate_;
};

// Collects the properties of one call. Not shared between threads; build()
// hands its map over, after which the builder is empty.
class TAGExpandedFunctionCallBuilder {
 public:
  // A later value for the same key replaces the earlier one in place. A null
  // value raises NSInvalidArgumentException.
  void addPropertyWithValue(std::shared_ptr<TAGPValue> value, std::string key);
  void setPushAfterEvaluate(std::shared_ptr<TAGPValue> value) { pushAfterEvaluate_ = std::move(value); }
  std::shared_ptr<TAGExpandedFunctionCall> build();

 private:
  TAGExpandedFunctionCall::Properties properties_;
  std::shared_ptr<TAGPValue> pushAfterEvaluate_;
};

// Objects (calls, rules) as one platform list, for descriptions.
template <class T>
platform::Value TAGObjectList(const std::vector<std::shared_ptr<T>>& objects) {
  platform::Array list;
  list.reserve(objects.size());
  for (const auto& object : objects) list.emplace_back(std::shared_ptr<platform::Object>(object));
  return platform::Value(std::move(list));
}

}  // namespace fv
