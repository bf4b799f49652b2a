#pragma once
// TAGExpandedRule is one rule of an expanded resource: the predicates that
// decide whether it passes (all positive ones true, no negative one true)
// and the tags and macros it adds or removes when it does. The lists hold
// the very calls of the resource, in the order the rule names them; a call
// named twice is held twice.
//
// A rule has identity only and never changes after it is built: copy()
// answers the rule itself, so that the rule runtime can key its maps by rule
// (std::shared_ptr compares and hashes by address). Any thread may read it.

#include <memory>
#include <string>
#include <vector>

#include "platform/core/Value.h"
#include "tagmanager/resource/TAGExpandedFunctionCall.h"

namespace fv {

class TAGExpandedRuleBuilder;

class TAGExpandedRule final : public platform::Object, public std::enable_shared_from_this<TAGExpandedRule> {
 public:
  using Calls = std::vector<std::shared_ptr<TAGExpandedFunctionCall>>;

  static TAGExpandedRuleBuilder builder();

  TAGExpandedRule(Calls positivePredicates, Calls negativePredicates, Calls addTags, Calls removeTags,
                  Calls addMacros, Calls removeMacros);
  TAGExpandedRule(const TAGExpandedRule&) = delete;
  TAGExpandedRule& operator=(const TAGExpandedRule&) = delete;

  // Predicates that must all be true.
  const Calls& positivePredicates() const { return positivePredicates_; }
  // Predicates of which none may be true.
  const Calls& negativePredicates() const { return negativePredicates_; }
  const Calls& addTags() const { return addTags_; }
  const Calls& removeTags() const { return removeTags_; }
  const Calls& addMacros() const { return addMacros_; }
  const Calls& removeMacros() const { return removeMacros_; }

  // The rule itself (the rule must live in a shared_ptr).
  std::shared_ptr<TAGExpandedRule> copy() { return shared_from_this(); }
  std::shared_ptr<const TAGExpandedRule> copy() const { return shared_from_this(); }

  // "Positive predicates: <list>  Negative predicates: <list>  Add tags: ..."
  std::string description() const override;

 private:
  const Calls positivePredicates_;
  const Calls negativePredicates_;
  const Calls addTags_;
  const Calls removeTags_;
  const Calls addMacros_;
  const Calls removeMacros_;
};

// Collects the six lists of one rule. Not shared between threads; build()
// hands the lists over, after which the builder is empty.
class TAGExpandedRuleBuilder {
 public:
  void addPositivePredicate(std::shared_ptr<TAGExpandedFunctionCall> call);
  void addNegativePredicate(std::shared_ptr<TAGExpandedFunctionCall> call);
  void addAddTag(std::shared_ptr<TAGExpandedFunctionCall> call);
  void addRemoveTag(std::shared_ptr<TAGExpandedFunctionCall> call);
  void addAddMacro(std::shared_ptr<TAGExpandedFunctionCall> call);
  void addRemoveMacro(std::shared_ptr<TAGExpandedFunctionCall> call);
  std::shared_ptr<TAGExpandedRule> build();

 private:
  TAGExpandedRule::Calls positivePredicates_;
  TAGExpandedRule::Calls negativePredicates_;
  TAGExpandedRule::Calls addTags_;
  TAGExpandedRule::Calls removeTags_;
  TAGExpandedRule::Calls addMacros_;
  TAGExpandedRule::Calls removeMacros_;
};

}  // namespace fv
