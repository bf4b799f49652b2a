#pragma once
// TAGFunctionCallImplementation is one kind of function call (a tag, a
// predicate or a macro) that a container names by its function id: it knows
// that id, the parameters every call must carry, whether its results may be
// cached, and how to turn one call's parameters into a container value. The
// rule runtime makes one object per kind, files it under its id, checks
// hasRequiredKeys() with the names a call carries, and only then calls
// evaluate().
//
// Results: a kind that cannot produce a value answers TAGTypes::
// defaultValue(), the very object; callers tell failure by identity. Kinds
// never raise on container data.
//
// Threads: evaluate() may run on several threads at once (the thread that
// pushes events and any thread that asks a container for a value), so a kind
// that keeps state guards it itself. A kind is not copied: it has identity.

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "tagmanager/resource/TAGExpandedFunctionCall.h"
#include "tagmanager/runtime/TAGFunctionCallKind.h"

namespace fv {

class TAGPValue;

class TAGFunctionCallImplementation {
 public:
  // A call's parameters by name, every macro reference already expanded.
  // It holds every property of the call, "function" included.
  using Parameters = std::map<std::string, std::shared_ptr<TAGPValue>, std::less<>>;
  using KeySet = std::set<std::string, std::less<>>;

  // The property names shared by every call.
  static constexpr std::string_view functionKey() { return TAGExpandedFunctionCall::functionKey(); }
  static constexpr std::string_view instanceNameKey() { return TAGExpandedFunctionCall::instanceNameKey(); }
  static constexpr std::string_view notDefaultMacroKey() { return TAGExpandedFunctionCall::notDefaultMacroKey(); }

  virtual ~TAGFunctionCallImplementation() = default;
  TAGFunctionCallImplementation(const TAGFunctionCallImplementation&) = delete;
  TAGFunctionCallImplementation& operator=(const TAGFunctionCallImplementation&) = delete;

  const std::string& instanceFunctionId() const { return functionId_; }
  const KeySet& requiredKeys() const { return requiredKeys_; }
  // Whether every required key is among `keys` (the names a call carries);
  // further names do not matter.
  bool hasRequiredKeys(const KeySet& keys) const;

  virtual bool isCacheable() const = 0;
  virtual std::shared_ptr<TAGPValue> evaluate(const Parameters& parameters) = 0;

  // The names of a parameter map, for hasRequiredKeys().
  static KeySet keysOf(const Parameters& parameters);

 protected:
  TAGFunctionCallImplementation(std::string functionId, KeySet requiredKeys);
  // The id and required keys of the kind's row in TAGFunctionCallKinds.
  explicit TAGFunctionCallImplementation(std::string_view functionId);

  // The parameter, or null when the call has none.
  static std::shared_ptr<TAGPValue> parameter(const Parameters& parameters, std::string_view name);

 private:
  const std::string functionId_;
  const KeySet requiredKeys_;
};

}  // namespace fv
