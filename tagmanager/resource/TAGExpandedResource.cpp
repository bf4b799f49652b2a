/*
 * Builds and describes an expanded resource. The builder keeps rules in the order added and files
 * each macro in a std::map under the string form of its "instance_name". build() moves both
 * collections and the version into a resource that is never changed. Name lookups use the map's
 * transparent comparator.
 */
#include "tagmanager/resource/TAGExpandedResource.h"

#include <utility>

#include "platform/core/Format.h"
#include "tagmanager/values/TAGTypes.h"

namespace fv {

TAGExpandedResourceBuilder TAGExpandedResource::builder() { return {}; }

TAGExpandedResource::TAGExpandedResource(Rules rules, Macros macros, std::string version,
                                         std::int32_t resourceFormatVersion)
    : rules_(std::move(rules)),
      macros_(std::move(macros)),
      version_(std::move(version)),
      resourceFormatVersion_(resourceFormatVersion) {}

const TAGExpandedResource::Calls* TAGExpandedResource::macrosByName(std::string_view name) const {
  // std::less<> lets find take the string_view directly, without building a std::string.
  const auto found = macros_.find(name);
  // The pointer points into the resource's own map and stays valid as long as the resource does.
  return found == macros_.end() ? nullptr : &found->second;
}

std::string TAGExpandedResource::description() const {
  platform::Dictionary macros;
  // Iterating the std::map gives the names in sorted order.
  for (const auto& [name, calls] : macros_) macros.append(name, TAGObjectList(calls));
  return platform::format("Rules: %@  Macros: %@  Version: %@ Format: %d", TAGObjectList(rules_),
                          platform::Value(std::move(macros)), version_, resourceFormatVersion_);
}

void TAGExpandedResourceBuilder::addRule(std::shared_ptr<TAGExpandedRule> rule) { rules_.push_back(std::move(rule)); }

void TAGExpandedResourceBuilder::addMacro(std::shared_ptr<TAGExpandedFunctionCall> macro) {
  // A missing property gives a null pointer, which is filed under "". A non-string name is
  // converted, so an integer 5 is filed under "5".
  const TAGObject name =
      TAGTypes::valueToString(macro->propertyForKey(TAGExpandedFunctionCall::instanceNameKey()));
  // operator[] creates the list for the first macro of a name. Later macros with that name are
  // appended after it.
  macros_[name->asString()].push_back(std::move(macro));
}

std::shared_ptr<TAGExpandedResource> TAGExpandedResourceBuilder::build() {
  return std::make_shared<TAGExpandedResource>(std::exchange(rules_, {}), std::exchange(macros_, {}),
                                               std::exchange(version_, {}), resourceFormatVersion_);
}

}  // namespace fv
