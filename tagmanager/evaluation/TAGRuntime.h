#pragma once
// TAGRuntime evaluates one expanded resource against a data layer: for an
// event it runs the rules, and fires the tags that passing rules add and no
// passing rule removes (evaluateTags); for a macro name it picks the macro in
// force, expands the macro references inside its properties and executes it
// (evaluateMacroReference). Results known not to change (static ones) are
// kept in two cost-limited caches, and static expansions of a call's
// properties are written back into the call, so a reference is resolved once.
// Failures never raise: they log through TAGLog and answer defaultResult(),
// the very object, which callers recognise by identity.
//
// Threads. evaluateTags() runs under the runtime's recursive lock, so two
// tag evaluations never overlap and currentEventName() is stable meanwhile.
// evaluateMacroReference() and setSupplementals() take no lock: a container's
// getters call them from any thread, possibly during a push, and taking the
// lock there would deadlock a getter's push-after-evaluate against a push in
// progress. What they share with a tag evaluation is thread-safe: the caches,
// the data layer and each call's property map (its own small lock, never
// held while evaluating). The implementation maps are filled before the
// runtime is handed out; add*() after that is not safe.
//
// Easy to get wrong: a tag that raises (a custom evaluator, the analytics
// library) is logged and skipped; the other tags still fire. Macro chains
// deeper than kMaxMacroNesting stop with "Macro nesting too deep: " and the
// default result, so a resource cannot run the stack out; an evaluation
// that produces more macro values than its budget, or a macro value longer
// than its bound, stops with "Macro evaluation over budget: " likewise.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/runtime/MemoryCache.h"
#include "tagmanager/resource/TAGExpandedResource.h"
#include "tagmanager/runtime/TAGFunctionCallImplementation.h"
#include "tagmanager/values/TAGObjectAndStatic.h"

namespace fv {

class TAGCustomEvaluator;
class TAGDataLayer;
class TAGPSupplemental;
class TAGPValue;

// Objects (calls or rules, by identity) without repeats, in the order first
// added, so that firing order and the choice among several active macros
// are reproducible.
template <class T>
class TAGOrderedSet {
 public:
  using Pointer = std::shared_ptr<T>;

  bool insert(const Pointer& member) {
    if (!index_.insert(member.get()).second) return false;
    members_.push_back(member);
    return true;
  }
  bool contains(const Pointer& member) const { return index_.contains(member.get()); }
  // Every member of `other` taken out, the order of the rest kept.
  void subtract(const TAGOrderedSet& other) {
    if (other.empty() || empty()) return;
    std::erase_if(members_, [&](const Pointer& member) { return other.contains(member); });
    for (const auto& member : other.members_) index_.erase(member.get());
  }
  bool empty() const { return members_.empty(); }
  std::size_t size() const { return members_.size(); }
  const Pointer& front() const { return members_.front(); }
  auto begin() const { return members_.begin(); }
  auto end() const { return members_.end(); }

 private:
  std::vector<Pointer> members_;
  std::unordered_set<const T*> index_;
};

using TAGCallSet = TAGOrderedSet<TAGExpandedFunctionCall>;
using TAGRuleSet = TAGOrderedSet<TAGExpandedRule>;

// What the rules say about one macro name.
class TAGMacroInfo {
 public:
  using RuleCalls = std::unordered_map<std::shared_ptr<TAGExpandedRule>, TAGCallSet>;

  void addAddMacro(const std::shared_ptr<TAGExpandedFunctionCall>& macro, const std::shared_ptr<TAGExpandedRule>& rule);
  void addRemoveMacro(const std::shared_ptr<TAGExpandedFunctionCall>& macro,
                      const std::shared_ptr<TAGExpandedRule>& rule);

  // Every rule that adds or removes a macro of this name.
  TAGRuleSet rules;
  RuleCalls addMacros;
  RuleCalls removeMacros;
  // The macro used when no rule selects one; null for none.
  std::shared_ptr<TAGExpandedFunctionCall> defaultFunctionCall;
};

// An entry of the macro cache.
class TAGCachedMacro {
 public:
  TAGCachedMacro(std::shared_ptr<const TAGPValueAndStatic> valueAndStatic, std::shared_ptr<TAGPValue> pushAfterEvaluate)
      : valueAndStatic_(std::move(valueAndStatic)), pushAfterEvaluate_(std::move(pushAfterEvaluate)) {}

  const std::shared_ptr<const TAGPValueAndStatic>& valueAndStatic() const { return valueAndStatic_; }
  // Null for none.
  const std::shared_ptr<TAGPValue>& pushAfterEvaluate() const { return pushAfterEvaluate_; }

 private:
  const std::shared_ptr<const TAGPValueAndStatic> valueAndStatic_;
  const std::shared_ptr<TAGPValue> pushAfterEvaluate_;
};

// Tells the rule pass what a passing rule contributes.
class TAGAddRemoveSetPopulator {
 public:
  virtual ~TAGAddRemoveSetPopulator() = default;
  virtual void rulePassed(const std::shared_ptr<TAGExpandedRule>& rule, TAGCallSet& add, TAGCallSet& remove) = 0;
};

// The rule's tags.
class TAGAddRemoveTagsPopulator final : public TAGAddRemoveSetPopulator {
 public:
  void rulePassed(const std::shared_ptr<TAGExpandedRule>& rule, TAGCallSet& add, TAGCallSet& remove) override;
};

// The rule's macros of one name (the two maps of its TAGMacroInfo).
class TAGAddRemoveMacrosPopulator final : public TAGAddRemoveSetPopulator {
 public:
  TAGAddRemoveMacrosPopulator(const TAGMacroInfo::RuleCalls& addMacros, const TAGMacroInfo::RuleCalls& removeMacros)
      : addMacros_(addMacros), removeMacros_(removeMacros) {}
  void rulePassed(const std::shared_ptr<TAGExpandedRule>& rule, TAGCallSet& add, TAGCallSet& remove) override;

 private:
  const TAGMacroInfo::RuleCalls& addMacros_;
  const TAGMacroInfo::RuleCalls& removeMacros_;
};

// The macro names whose expansion is under way on the current path, how
// deep the path is, and the work done since the evaluation began (one tag,
// one rule pass, one macro asked for).
class TAGPendingMacroExpansions {
 public:
  bool contains(std::string_view name) const;
  void insert(std::string name) { names_.push_back(std::move(name)); }
  void erase(std::string_view name);
  std::size_t size() const { return names_.size(); }
  // "{(\n    a,\n    b\n)}", the names in the order added, as a set prints.
  std::string description() const;

  int macroDepth = 0;
  int valueDepth = 0;
  std::size_t macroEvaluations = 0;

 private:
  std::vector<std::string> names_;
};

class TAGRuntime final : public std::enable_shared_from_this<TAGRuntime> {
 public:
  using ImplementationMap = std::map<std::string, std::shared_ptr<TAGFunctionCallImplementation>, std::less<>>;
  using ValueAndStatic = std::shared_ptr<const TAGPValueAndStatic>;
  using BooleanAndStatic = std::shared_ptr<const TAGBooleanAndStatic>;
  using CallSetAndStatic = std::shared_ptr<const TAGSetAndStatic<TAGCallSet>>;

  static constexpr std::size_t kCacheCostLimit = 1'048'576;
  // Macro evaluations one path may nest (the macro asked for included).
  static constexpr int kMaxMacroNesting = 100;
  // Values one path may nest across all its macros (lists, maps, templates
  // and references), which bounds the recursion of a hostile resource.
  static constexpr int kMaxValueNesting = 1'000;
  // A chain of macros each using the next one twice doubles the work and
  // the text at every level. One evaluation may produce this many macro
  // values (cached ones too), and no macro value may be longer on the wire.
  static constexpr std::size_t kMaxMacroEvaluations = 100'000;
  static constexpr std::size_t kMaxMacroValueBytes = 16 * 1'048'576;

  // Null (after the error "resource cannot be nil") for a null resource.
  static std::shared_ptr<TAGRuntime> runtimeWithResource(std::shared_ptr<TAGExpandedResource> resource,
                                                         std::shared_ptr<TAGDataLayer> dataLayer,
                                                         std::shared_ptr<TAGCustomEvaluator> macroEvaluator,
                                                         std::shared_ptr<TAGCustomEvaluator> tagEvaluator);

  TAGRuntime(const TAGRuntime&) = delete;
  TAGRuntime& operator=(const TAGRuntime&) = delete;

  // The one result every failure answers: the default value, static.
  static const ValueAndStatic& defaultResult();

  // Fires the tags in force for the event, under the runtime's lock.
  void evaluateTags(std::string_view eventName);
  // The value of the macro in force for the name; no lock.
  ValueAndStatic evaluateMacroReference(std::string_view macroName);
  // Applies the "gaExperiment:" supplementals to the data layer, in order.
  void setSupplementals(const std::vector<std::shared_ptr<TAGPSupplemental>>& supplementals);

  void addMacro(std::shared_ptr<TAGFunctionCallImplementation> implementation);
  void addTrackingTag(std::shared_ptr<TAGFunctionCallImplementation> implementation);
  void addPredicate(std::shared_ptr<TAGFunctionCallImplementation> implementation);
  // Raises "IllegalArgumentException" for an empty or duplicate id.
  static void addFunctionImplToDict(ImplementationMap& map,
                                    std::shared_ptr<TAGFunctionCallImplementation> implementation);
  // The text of the call's "instance_name" property.
  static std::string functionNameFromFunctionCall(const TAGExpandedFunctionCall& call);

  // The event being evaluated; nothing outside evaluateTags().
  std::optional<std::string> currentEventName() const;
  const std::shared_ptr<TAGExpandedResource>& resource() const { return resource_; }
  const std::shared_ptr<TAGDataLayer>& dataLayer() const { return dataLayer_; }
  const ImplementationMap& trackingTagMap() const { return trackingTagMap_; }
  const ImplementationMap& predicateMap() const { return predicateMap_; }
  const ImplementationMap& macroMap() const { return macroMap_; }
  // Null for a name no rule or macro of the resource has.
  const TAGMacroInfo* macroInfo(std::string_view macroName) const;

  // --- The steps, each usable alone.
  ValueAndStatic executeFunction(const std::shared_ptr<TAGExpandedFunctionCall>& call,
                                 const ImplementationMap& implementations, TAGPendingMacroExpansions& pending);
  ValueAndStatic expandMacrosForValue(const std::shared_ptr<TAGPValue>& value, TAGPendingMacroExpansions& pending);
  CallSetAndStatic calculateGenericToRunForRules(const TAGRuleSet& rules, TAGPendingMacroExpansions& pending,
                                                 TAGAddRemoveSetPopulator& populator);
  CallSetAndStatic calculateTagsToRunForRules(const TAGRuleSet& rules);
  // A boolean present (true) when the rule passed.
  BooleanAndStatic evaluatePredicatesInRule(const TAGExpandedRule& rule, TAGPendingMacroExpansions& pending);
  BooleanAndStatic evaluatePredicate(const std::shared_ptr<TAGExpandedFunctionCall>& predicate,
                                     TAGPendingMacroExpansions& pending);
  ValueAndStatic evaluateMacroReferenceWithCycleDetection(const std::string& macroName,
                                                          TAGPendingMacroExpansions& pending);

 private:
  TAGRuntime(std::shared_ptr<TAGExpandedResource> resource, std::shared_ptr<TAGDataLayer> dataLayer);
  void registerKinds(const std::shared_ptr<TAGCustomEvaluator>& macroEvaluator,
                     const std::shared_ptr<TAGCustomEvaluator>& tagEvaluator);
  void buildMacroLookup();
  void setCurrentEventName(std::optional<std::string> name);
  void executeTag(const std::shared_ptr<TAGExpandedFunctionCall>& tag);
  ValueAndStatic expandElements(const TAGPValue& value, TAGPendingMacroExpansions& pending);
  ValueAndStatic expandMacroReference(const TAGPValue& value, TAGPendingMacroExpansions& pending);
  ValueAndStatic evaluateMacroOnce(const std::string& macroName, TAGPendingMacroExpansions& pending);
  void pushUnevaluatedValueToDataLayer(const std::shared_ptr<TAGPValue>& value, TAGPendingMacroExpansions& pending);

  // Fixed at creation.
  const std::shared_ptr<TAGExpandedResource> resource_;
  const std::shared_ptr<TAGDataLayer> dataLayer_;
  TAGRuleSet rules_;
  ImplementationMap trackingTagMap_;
  ImplementationMap predicateMap_;
  ImplementationMap macroMap_;
  std::map<std::string, TAGMacroInfo, std::less<>> macroLookup_;

  // Thread-safe by themselves.
  platform::MemoryCache<std::shared_ptr<TAGExpandedFunctionCall>, ValueAndStatic> functionCallCache_;
  platform::MemoryCache<std::string, std::shared_ptr<const TAGCachedMacro>> macroEvaluationCache_;

  // Held through evaluateTags().
  std::recursive_mutex evaluationLock_;

  mutable std::mutex eventMutex_;
  std::optional<std::string> currentEventName_;  // guarded by eventMutex_
};

}  // namespace fv
