/*
 * Constructs rules from six call lists and formats them. Each builder method appends to the list
 * it names, and build() moves all six lists into the rule, leaving the builder empty. Calls are
 * never merged, so a call added twice is held twice.
 */
#include "tagmanager/resource/TAGExpandedRule.h"

#include <utility>

#include "platform/core/Format.h"

namespace fv {

TAGExpandedRuleBuilder TAGExpandedRule::builder() { return {}; }

// The six lists share one type, so the argument order in build() must match this parameter order.
// Swapping two lists would file calls under the wrong role without any compile error.
TAGExpandedRule::TAGExpandedRule(Calls positivePredicates, Calls negativePredicates, Calls addTags,
                                 Calls removeTags, Calls addMacros, Calls removeMacros)
    : positivePredicates_(std::move(positivePredicates)),
      negativePredicates_(std::move(negativePredicates)),
      addTags_(std::move(addTags)),
      removeTags_(std::move(removeTags)),
      addMacros_(std::move(addMacros)),
      removeMacros_(std::move(removeMacros)) {}

// Each list is rendered by TAGObjectList from its calls' descriptions. An empty list prints as
// "(\n)".
std::string TAGExpandedRule::description() const {
  return platform::format(
      "Positive predicates: %@  Negative predicates: %@  Add tags: %@  Remove tags: %@  Add macros: %@  "
      "Remove macros: %@",
      TAGObjectList(positivePredicates_), TAGObjectList(negativePredicates_), TAGObjectList(addTags_),
      TAGObjectList(removeTags_), TAGObjectList(addMacros_), TAGObjectList(removeMacros_));
}

// The call is appended with no check, even when it is already in this list or another one.
void TAGExpandedRuleBuilder::addPositivePredicate(std::shared_ptr<TAGExpandedFunctionCall> call) {
  positivePredicates_.push_back(std::move(call));
}
void TAGExpandedRuleBuilder::addNegativePredicate(std::shared_ptr<TAGExpandedFunctionCall> call) {
  negativePredicates_.push_back(std::move(call));
}
void TAGExpandedRuleBuilder::addAddTag(std::shared_ptr<TAGExpandedFunctionCall> call) {
  addTags_.push_back(std::move(call));
}
void TAGExpandedRuleBuilder::addRemoveTag(std::shared_ptr<TAGExpandedFunctionCall> call) {
  removeTags_.push_back(std::move(call));
}
void TAGExpandedRuleBuilder::addAddMacro(std::shared_ptr<TAGExpandedFunctionCall> call) {
  addMacros_.push_back(std::move(call));
}
void TAGExpandedRuleBuilder::addRemoveMacro(std::shared_ptr<TAGExpandedFunctionCall> call) {
  removeMacros_.push_back(std::move(call));
}

std::shared_ptr<TAGExpandedRule> TAGExpandedRuleBuilder::build() {
  // Each std::exchange moves a list out and leaves an empty vector, so a second build() gives a
  // rule with no calls.
  return std::make_shared<TAGExpandedRule>(std::exchange(positivePredicates_, {}),
                                           std::exchange(negativePredicates_, {}), std::exchange(addTags_, {}),
                                           std::exchange(removeTags_, {}), std::exchange(addMacros_, {}),
                                           std::exchange(removeMacros_, {}));
}

}  // namespace fv
