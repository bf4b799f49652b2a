#pragma once
// TAGExpandedResource is a container resource whose references are all
// object references: its rules (which hold the very tag, predicate and macro
// calls they name) and its macros filed by name. It is what the rule runtime
// evaluates; TAGResourceUtil makes one from a parsed container resource.
//
// Several macros may share a name: they are kept under it in the order
// added, and a macro without "instance_name" is filed under "". A resource
// never changes after it is built and any thread may read it; only the
// property maps of its calls change (see TAGExpandedFunctionCall).

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Value.h"
#include "tagmanager/resource/TAGExpandedFunctionCall.h"
#include "tagmanager/resource/TAGExpandedRule.h"

namespace fv {

class TAGExpandedResourceBuilder;

class TAGExpandedResource final : public platform::Object {
 public:
  using Rules = std::vector<std::shared_ptr<TAGExpandedRule>>;
  using Calls = TAGExpandedRule::Calls;
  // Name → the macros filed under it, in the order added; names in order.
  using Macros = std::map<std::string, Calls, std::less<>>;

  static TAGExpandedResourceBuilder builder();

  TAGExpandedResource(Rules rules, Macros macros, std::string version, std::int32_t resourceFormatVersion);
  TAGExpandedResource(const TAGExpandedResource&) = delete;
  TAGExpandedResource& operator=(const TAGExpandedResource&) = delete;

  // In the order added.
  const Rules& rules() const { return rules_; }
  const Macros& allMacros() const { return macros_; }
  const Macros& macros() const { return macros_; }
  // The macros filed under the name; null when there are none.
  const Calls* macrosByName(std::string_view name) const;
  const std::string& version() const { return version_; }
  std::int32_t resourceFormatVersion() const { return resourceFormatVersion_; }

  // "Rules: <list>  Macros: <map>  Version: <version> Format: <n>".
  std::string description() const override;

 private:
  const Rules rules_;
  const Macros macros_;
  const std::string version_;
  const std::int32_t resourceFormatVersion_;
};

// Collects a resource; starts with no rules or macros, version "" and format
// version 0. Not shared between threads; build() hands the collections over,
// after which the builder is empty.
class TAGExpandedResourceBuilder {
 public:
  void addRule(std::shared_ptr<TAGExpandedRule> rule);
  // Files the macro under the text of its "instance_name" property
  // (TAGTypes::valueToString), "" when it has none.
  void addMacro(std::shared_ptr<TAGExpandedFunctionCall> macro);
  void setVersion(std::string version) { version_ = std::move(version); }
  void setResourceFormatVersion(std::int32_t version) { resourceFormatVersion_ = version; }
  std::shared_ptr<TAGExpandedResource> build();

 private:
  TAGExpandedResource::Rules rules_;
  TAGExpandedResource::Macros macros_;
  std::string version_;
  std::int32_t resourceFormatVersion_ = 0;
};

}  // namespace fv
