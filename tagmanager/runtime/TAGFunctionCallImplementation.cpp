/*
 * Keeps a kind's id and required keys and supplies the shared helpers. These are the subset check
 * the runtime makes before evaluate(), the key set of a parameter map, and lookup of one parameter
 * by name.
 */
#include "tagmanager/runtime/TAGFunctionCallImplementation.h"

#include <algorithm>

namespace fv {

TAGFunctionCallImplementation::TAGFunctionCallImplementation(std::string functionId, KeySet requiredKeys)
    : functionId_(std::move(functionId)), requiredKeys_(std::move(requiredKeys)) {}

TAGFunctionCallImplementation::TAGFunctionCallImplementation(std::string_view functionId)
    : TAGFunctionCallImplementation(std::string(functionId),
                                    TAGFunctionCallKinds::named(functionId).requiredKeySet()) {}

bool TAGFunctionCallImplementation::hasRequiredKeys(const KeySet& keys) const {
  // std::includes needs both ranges sorted the same way; both are std::sets ordered by
  // std::less<>. For example, required {arg0, arg1} is included in {arg0, arg1, function} but not
  // in {arg0, function}.
  return std::includes(keys.begin(), keys.end(), requiredKeys_.begin(), requiredKeys_.end());
}

TAGFunctionCallImplementation::KeySet TAGFunctionCallImplementation::keysOf(const Parameters& parameters) {
  KeySet keys;
  // A map yields its keys in ascending order, so inserting at end() places each one at once
  // without a search.
  for (const auto& [name, value] : parameters) keys.insert(keys.end(), name);
  return keys;
}

std::shared_ptr<TAGPValue> TAGFunctionCallImplementation::parameter(const Parameters& parameters,
                                                                  std::string_view name) {
  // The transparent std::less<> lets find take the string_view without building a std::string.
  const auto found = parameters.find(name);
  return found == parameters.end() ? nullptr : found->second;
}

}  // namespace fv
