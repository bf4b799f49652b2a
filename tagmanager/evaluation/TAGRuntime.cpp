/*
 * Evaluates a container resource: it decides which tags fire for an event by testing each rule's
 * predicates, and resolves macro references inside function arguments. Creation runs
 * registerKinds, which builds tag, predicate and macro implementations from one factory table
 * keyed by function id, then buildMacroLookup, which indexes per macro name the rules that add or
 * remove it and its default call. evaluateTags holds the data layer's push lock, then
 * evaluationLock_, and fires the selected tags; arguments pass through executeFunction,
 * expandMacrosForValue and evaluateMacroOnce, which share one TAGPendingMacroExpansions holding
 * cycle names, nesting depths and the evaluation budget.
 */
#include "tagmanager/evaluation/TAGRuntime.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <utility>

#include "analytics/TAGLog.h"
#include "platform/core/Error.h"
#include "platform/core/Format.h"
#include "platform/core/Mutex.h"
#include "platform/core/Strings.h"
#include "protobuf/TAGPContainerFormat.h"
#include "tagmanager/datalayer/TAGDataLayer.h"
#include "tagmanager/macros/TAGConstantMacro.h"
#include "tagmanager/macros/TAGDataLayerMacro.h"
#include "tagmanager/macros/TAGEncode.h"
#include "tagmanager/macros/TAGEnvironmentMacros.h"
#include "tagmanager/macros/TAGEventMacro.h"
#include "tagmanager/macros/TAGExperimentMacroHelper.h"
#include "tagmanager/macros/TAGHashMacro.h"
#include "tagmanager/macros/TAGJoinerMacro.h"
#include "tagmanager/macros/TAGRandom.h"
#include "tagmanager/macros/TAGRegexGroup.h"
#include "tagmanager/macros/TAGTime.h"
#include "tagmanager/resource/TAGResourceUtil.h"
#include "tagmanager/runtime/TAGCustomFunctionCall.h"
#include "tagmanager/runtime/TAGPredicate.h"
#include "tagmanager/tags/TAGArbitraryPixel.h"
#include "tagmanager/tags/TAGDataLayerWrite.h"
#include "tagmanager/tags/TAGUniversalAnalytics.h"
#include "tagmanager/values/TAGBase16.h"
#include "tagmanager/values/TAGTypes.h"
#include "tagmanager/values/TAGTypesInternal.h"
#include "tagmanager/values/TAGValueEscapeUtil.h"

namespace fv {

namespace {

using RuntimeImplementation = std::shared_ptr<TAGFunctionCallImplementation>;

// What the kinds are made with.
struct RuntimeKindInputs {
  std::shared_ptr<TAGDataLayer> dataLayer;
  std::shared_ptr<TAGCustomEvaluator> evaluator;  // of the map being filled
  std::string resourceVersion;
  TAGEventMacro::CurrentEventName currentEventName;
};

using RuntimeKindFactory = std::function<RuntimeImplementation(const RuntimeKindInputs&)>;

// Factory for a kind with a default constructor; the inputs are ignored.
template <class Kind>
RuntimeKindFactory plainRuntimeKind() {
  return [](const RuntimeKindInputs&) -> RuntimeImplementation { return std::make_shared<Kind>(); };
}
// Factory for a kind built from the runtime's data layer, which may be null.
template <class Kind>
RuntimeKindFactory dataLayerRuntimeKind() {
  return [](const RuntimeKindInputs& in) -> RuntimeImplementation { return std::make_shared<Kind>(in.dataLayer); };
}

// Keyed by function id; registerKinds looks ids up with at(), so an id named by
// TAGFunctionCallKinds::registrationOrder but absent here throws std::out_of_range while the
// runtime is being made.
const std::map<std::string_view, RuntimeKindFactory>& runtimeKindFactories() {
  // Never destroyed: a runtime may be made on a thread that outlives statics.
  static const auto* factories = new std::map<std::string_view, RuntimeKindFactory>{
      {"_func", [](const RuntimeKindInputs& in) -> RuntimeImplementation {
         return std::make_shared<TAGCustomFunctionCall>(in.evaluator);
       }},
      {"_img", plainRuntimeKind<TAGArbitraryPixel>()},
      {"_dlw", dataLayerRuntimeKind<TAGDataLayerWrite>()},
      {"_ua", dataLayerRuntimeKind<TAGUniversalAnalytics>()},
      {"_cn", plainRuntimeKind<TAGContains>()},
      {"_ew", plainRuntimeKind<TAGEndsWith>()},
      {"_eq", plainRuntimeKind<TAGEquals>()},
      {"_ge", plainRuntimeKind<TAGGreaterEquals>()},
      {"_gt", plainRuntimeKind<TAGGreaterThan>()},
      {"_le", plainRuntimeKind<TAGLessEquals>()},
      {"_lt", plainRuntimeKind<TAGLessThan>()},
      {"_re", plainRuntimeKind<TAGRegex>()},
      {"_sw", plainRuntimeKind<TAGStartsWith>()},
      {"_adi", plainRuntimeKind<TAGAdvertiserId>()},
      {"_ate", plainRuntimeKind<TAGAdvertisingTrackingEnabledMacro>()},
      {"_awcr", plainRuntimeKind<TAGAdsClickReferrer>()},
      {"_ai", plainRuntimeKind<TAGAppId>()},
      {"_an", plainRuntimeKind<TAGAppName>()},
      {"_av", plainRuntimeKind<TAGAppVersion>()},
      {"_c", plainRuntimeKind<TAGConstantMacro>()},
      {"_ctv", [](const RuntimeKindInputs& in) -> RuntimeImplementation {
         return std::make_shared<TAGContainerVersionMacro>(in.resourceVersion);
       }},
      {"_v", dataLayerRuntimeKind<TAGDataLayerMacro>()},
      {"_dn", plainRuntimeKind<TAGDeviceName>()},
      {"_enc", plainRuntimeKind<TAGEncode>()},
      {"_e", [](const RuntimeKindInputs& in) -> RuntimeImplementation {
         return std::make_shared<TAGEventMacro>(in.currentEventName);
       }},
      {"_ltkv", plainRuntimeKind<TAGLtkVersionMacro>()},
      {"_hsh", plainRuntimeKind<TAGHashMacro>()},
      {"_jn", plainRuntimeKind<TAGJoinerMacro>()},
      {"_l", plainRuntimeKind<TAGLanguage>()},
      {"_awid", plainRuntimeKind<TAGMobileAdsUniqueIdMacro>()},
      {"_ov", plainRuntimeKind<TAGOsVersion>()},
      {"_p", plainRuntimeKind<TAGPlatform>()},
      {"_r", plainRuntimeKind<TAGRandom>()},
      {"_reg", plainRuntimeKind<TAGRegexGroup>()},
      {"_rs", plainRuntimeKind<TAGResolution>()},
      {"_rv", plainRuntimeKind<TAGRuntimeVersion>()},
      {"_sv", plainRuntimeKind<TAGSdkVersion>()},
      {"_t", plainRuntimeKind<TAGTime>()},
  };
  return *factories;
}

// Names as a set prints them.
std::string runtimeSetDescription(const std::vector<std::string>& names) {
  // Wraps the platform Value description of the names in braces, for the cycle and key-mismatch
  // log messages.
  platform::Array list(names.begin(), names.end());
  return std::string("{").append(platform::Value(std::move(list)).description()).append("}");
}

std::string runtimeKeySetDescription(const TAGFunctionCallImplementation::KeySet& keys) {
  // Copies the key set into a vector only to reuse the same formatting.
  return runtimeSetDescription(std::vector<std::string>(keys.begin(), keys.end()));
}

// Failures are recognised by comparison with the one shared defaultResult(), so code that must
// keep a failure recognisable passes that object on rather than building a new one.
bool isRuntimeDefaultResult(const TAGRuntime::ValueAndStatic& result) { return result == TAGRuntime::defaultResult(); }

std::shared_ptr<TAGPValue> runtimeSharedElementAt(const TAGPBArray& array, std::size_t index) {
  return array.objectAtIndex(index).asObject<TAGPValue>();
}

// Counts one more nesting level on the path for as long as it lives.
class RuntimeNestingLevel {
 public:
  // Increments on entry and decrements in the destructor, so early returns and exceptions leave
  // the depth counter balanced.
  explicit RuntimeNestingLevel(int& depth) : depth_(depth) { ++depth_; }
  ~RuntimeNestingLevel() { --depth_; }
  RuntimeNestingLevel(const RuntimeNestingLevel&) = delete;
  RuntimeNestingLevel& operator=(const RuntimeNestingLevel&) = delete;

 private:
  int& depth_;
};

}  // namespace

// --- Companions.

void TAGMacroInfo::addAddMacro(const std::shared_ptr<TAGExpandedFunctionCall>& macro,
                               const std::shared_ptr<TAGExpandedRule>& rule) {
  // operator[] creates the rule's entry on first use; a macro listed by several rules is recorded
  // under each.
  addMacros[rule].insert(macro);
}

void TAGMacroInfo::addRemoveMacro(const std::shared_ptr<TAGExpandedFunctionCall>& macro,
                                  const std::shared_ptr<TAGExpandedRule>& rule) {
  removeMacros[rule].insert(macro);
}

void TAGAddRemoveTagsPopulator::rulePassed(const std::shared_ptr<TAGExpandedRule>& rule, TAGCallSet& add,
                                           TAGCallSet& remove) {
  // Tags only gather here; the caller subtracts every removal after all rules have been tested.
  for (const auto& tag : rule->addTags()) add.insert(tag);
  for (const auto& tag : rule->removeTags()) remove.insert(tag);
}

void TAGAddRemoveMacrosPopulator::rulePassed(const std::shared_ptr<TAGExpandedRule>& rule, TAGCallSet& add,
                                             TAGCallSet& remove) {
  // Only the macros this rule adds or removes under the one name being evaluated; a rule with no
  // entry contributes nothing.
  if (auto found = addMacros_.find(rule); found != addMacros_.end())
    for (const auto& macro : found->second) add.insert(macro);
  if (auto found = removeMacros_.find(rule); found != removeMacros_.end())
    for (const auto& macro : found->second) remove.insert(macro);
}

bool TAGPendingMacroExpansions::contains(std::string_view name) const {
  // Linear search of the names now being expanded, one per macro reference on the current path.
  return std::find(names_.begin(), names_.end(), name) != names_.end();
}

void TAGPendingMacroExpansions::erase(std::string_view name) {
  // Removes only the first match; expandMacroReference inserts a name only after contains() found
  // it absent.
  if (auto found = std::find(names_.begin(), names_.end(), name); found != names_.end()) names_.erase(found);
}

std::string TAGPendingMacroExpansions::description() const { return runtimeSetDescription(names_); }

// --- Creation.

std::shared_ptr<TAGRuntime> TAGRuntime::runtimeWithResource(std::shared_ptr<TAGExpandedResource> resource,
                                                            std::shared_ptr<TAGDataLayer> dataLayer,
                                                            std::shared_ptr<TAGCustomEvaluator> macroEvaluator,
                                                            std::shared_ptr<TAGCustomEvaluator> tagEvaluator) {
  // No runtime without a resource: the error is logged and null returned instead of throwing.
  if (!resource) {
    TAGLog::error("resource cannot be nil");
    return nullptr;
  }
  // Owned by a shared_ptr before registerKinds runs, because registerKinds calls weak_from_this(),
  // which is empty until an owner exists.
  std::shared_ptr<TAGRuntime> runtime(new TAGRuntime(std::move(resource), std::move(dataLayer)));
  runtime->registerKinds(macroEvaluator, tagEvaluator);
  runtime->buildMacroLookup();
  return runtime;
}

TAGRuntime::TAGRuntime(std::shared_ptr<TAGExpandedResource> resource, std::shared_ptr<TAGDataLayer> dataLayer)
    : resource_(std::move(resource)), dataLayer_(std::move(dataLayer)) {
  for (const auto& rule : resource_->rules()) rules_.insert(rule);
  // Both caches are bounded by total cost: executeFunction charges a value's serialized size,
  // evaluateMacroOnce the name, value and push sizes.
  functionCallCache_.setTotalCostLimit(kCacheCostLimit);
  macroEvaluationCache_.setTotalCostLimit(kCacheCostLimit);
}

const TAGRuntime::ValueAndStatic& TAGRuntime::defaultResult() {
  // Built once and never freed; it is marked static, so evaluateMacroOnce caches a failed
  // execution like any static value.
  static const auto* result = new ValueAndStatic(TAGPValueAndStatic::valueWithValue(TAGTypes::defaultValue(), true));
  return *result;
}

void TAGRuntime::registerKinds(const std::shared_ptr<TAGCustomEvaluator>& macroEvaluator,
                               const std::shared_ptr<TAGCustomEvaluator>& tagEvaluator) {
  // One inputs object serves all three roles; only evaluator changes between them.
  RuntimeKindInputs inputs;
  inputs.dataLayer = dataLayer_;
  inputs.resourceVersion = resource_->version();
  // Holds the runtime weakly so implementations do not keep it alive; once the runtime is gone the
  // name reads as none.
  inputs.currentEventName = [weak = weak_from_this()]() -> std::optional<std::string> {
    auto runtime = weak.lock();
    return runtime ? runtime->currentEventName() : std::nullopt;
  };
  const auto& factories = runtimeKindFactories();
  auto fill = [&](TAGFunctionRole role, const std::shared_ptr<TAGCustomEvaluator>& evaluator,
                  void (TAGRuntime::*add)(RuntimeImplementation)) {
    inputs.evaluator = evaluator;
    // Order comes from registrationOrder per role; addFunctionImplToDict throws on an empty id or
    // a duplicate, which aborts creation.
    for (std::string_view id : TAGFunctionCallKinds::registrationOrder(role)) (this->*add)(factories.at(id)(inputs));
  };
  fill(TAGFunctionRole::Tag, tagEvaluator, &TAGRuntime::addTrackingTag);
  // Predicates get no evaluator, so a custom function kind listed for them would be built with
  // null.
  fill(TAGFunctionRole::Predicate, nullptr, &TAGRuntime::addPredicate);
  fill(TAGFunctionRole::Macro, macroEvaluator, &TAGRuntime::addMacro);
}

void TAGRuntime::buildMacroLookup() {
  // Each rule is indexed under every macro name it adds or removes, so evaluateMacroOnce tests
  // only the rules that mention that name.
  for (const auto& rule : rules_) {
    for (const auto& macro : rule->addMacros()) {
      auto& info = macroLookup_[functionNameFromFunctionCall(*macro)];
      info.rules.insert(rule);
      info.addAddMacro(macro, rule);
    }
    for (const auto& macro : rule->removeMacros()) {
      auto& info = macroLookup_[functionNameFromFunctionCall(*macro)];
      info.rules.insert(rule);
      info.addRemoveMacro(macro, rule);
    }
  }
  // Among a name's macros, the last one not marked as not-default becomes the default call.
  // Example: A marked true, then B, then C gives C; if all are marked, none is set.
  for (const auto& [name, macros] : resource_->macros()) {
    for (const auto& macro : macros) {
      const auto marker = macro->propertyForKey(TAGExpandedFunctionCall::notDefaultMacroKey());
      if (marker && TAGTypes::valueToBoolean(marker)->asBool()) continue;
      macroLookup_[name].defaultFunctionCall = macro;
    }
  }
}

void TAGRuntime::addMacro(RuntimeImplementation implementation) { addFunctionImplToDict(macroMap_, std::move(implementation)); }

void TAGRuntime::addTrackingTag(RuntimeImplementation implementation) {
  addFunctionImplToDict(trackingTagMap_, std::move(implementation));
}

void TAGRuntime::addPredicate(RuntimeImplementation implementation) {
  addFunctionImplToDict(predicateMap_, std::move(implementation));
}

void TAGRuntime::addFunctionImplToDict(ImplementationMap& map, RuntimeImplementation implementation) {
  // Null implementations and empty ids are rejected as illegal arguments.
  if (!implementation || implementation->instanceFunctionId().empty())
    throw platform::Exception(kTAGIllegalArgumentException, "instanceFunctionId should be set");
  const std::string& id = implementation->instanceFunctionId();
  if (map.contains(id)) throw platform::Exception(kTAGIllegalArgumentException, "Duplicate function type name: " + id);
  map.emplace(id, std::move(implementation));
}

std::string TAGRuntime::functionNameFromFunctionCall(const TAGExpandedFunctionCall& call) {
  // The call's instance name property as a string; buildMacroLookup keys macroLookup_ with it.
  return TAGTypes::valueToString(call.propertyForKey(TAGExpandedFunctionCall::instanceNameKey()))->asString();
}

std::optional<std::string> TAGRuntime::currentEventName() const {
  // A mutex separate from evaluationLock_; the event macro reaches this through the callback made
  // in registerKinds.
  platform::MutexLock lock(eventMutex_);
  return currentEventName_;
}

void TAGRuntime::setCurrentEventName(std::optional<std::string> name) {
  platform::MutexLock lock(eventMutex_);
  currentEventName_ = std::move(name);
}

const TAGMacroInfo* TAGRuntime::macroInfo(std::string_view macroName) const {
  // Pointer into macroLookup_, which buildMacroLookup fills; null for an unknown name.
  auto found = macroLookup_.find(macroName);
  return found == macroLookup_.end() ? nullptr : &found->second;
}

// --- Tags.

void TAGRuntime::evaluateTags(std::string_view eventName) {
  // Tags and macros push to the data layer, whose listeners evaluate: its
  // lock comes first, as it does for a push, or two threads could each hold
  // one lock and wait for the other.
  std::unique_lock<platform::RecursiveMutex> pushes;
  // Without a data layer only evaluationLock_ is taken.
  if (dataLayer_) pushes = std::unique_lock(dataLayer_->pushLock());
  platform::MutexLock lock(evaluationLock_);
  // A tag's push may evaluate again on this thread (the lock is recursive):
  // the inner evaluation gives the outer one its event back, and the
  // outermost leaves none, whatever is raised.
  struct EventScope {
    TAGRuntime& runtime;
    std::optional<std::string> previous;
    ~EventScope() { runtime.setCurrentEventName(std::move(previous)); }
  } scope{*this, currentEventName()};
  setCurrentEventName(std::string(eventName));
  // The tag set is computed from every rule before any tag fires, so a tag's pushes cannot change
  // which tags this event fires.
  const auto tags = calculateTagsToRunForRules(rules_);
  for (const auto& tag : tags->set()) executeTag(tag);
}

void TAGRuntime::executeTag(const std::shared_ptr<TAGExpandedFunctionCall>& tag) {
  // One tag's failure (a custom evaluator, a decoder, the analytics
  // library) must not keep the others from firing, nor reach the pusher.
  auto describeTag = [&] {
    // Built only when logging, since it reads the call's properties again.
    const auto function = tag->propertyForKey(TAGExpandedFunctionCall::functionKey());
    return platform::format("%@ (%@)", functionNameFromFunctionCall(*tag),
                            function ? function->functionId() : std::string());
  };
  try {
    // A fresh expansion state per tag: the evaluation budget and depths start over for each tag.
    TAGPendingMacroExpansions pending;
    executeFunction(tag, trackingTagMap_, pending);
  } catch (const platform::Exception& exception) {
    TAGLog::error(platform::format("Tag %@ raised %@: %@", describeTag(), exception.name(), exception.reason()));
  } catch (const std::exception& exception) {
    TAGLog::error(platform::format("Tag %@ raised %@", describeTag(), exception.what()));
  } catch (...) {
    TAGLog::error(platform::format("Tag %@ raised an unknown exception", describeTag()));
  }
}

TAGRuntime::CallSetAndStatic TAGRuntime::calculateTagsToRunForRules(const TAGRuleSet& rules) {
  // One expansion state for all rules' predicates, so their macro evaluations share one budget.
  TAGPendingMacroExpansions pending;
  TAGAddRemoveTagsPopulator populator;
  return calculateGenericToRunForRules(rules, pending, populator);
}

TAGRuntime::CallSetAndStatic TAGRuntime::calculateGenericToRunForRules(const TAGRuleSet& rules,
                                                                        TAGPendingMacroExpansions& pending,
                                                                        TAGAddRemoveSetPopulator& populator) {
  TAGCallSet add;
  TAGCallSet remove;
  bool allStatic = true;
  for (const auto& rule : rules) {
    const auto result = evaluatePredicatesInRule(*rule, pending);
    // A rule passes only on a true boolean; a failing rule's boolean is empty.
    if (result->boolean()) populator.rulePassed(rule, add, remove);
    // Static only if every rule's outcome, passed or failed, is static.
    allStatic = allStatic && result->isStatic();
  }
  // Removal wins: a call added by one passing rule and removed by another does not run.
  add.subtract(remove);
  return TAGSetAndStatic<TAGCallSet>::setWithSet(std::move(add), allStatic);
}

TAGRuntime::BooleanAndStatic TAGRuntime::evaluatePredicatesInRule(const TAGExpandedRule& rule,
                                                                   TAGPendingMacroExpansions& pending) {
  bool allStatic = true;
  // Negatives first: one that is true fails the rule at once, and the static flag is that deciding
  // predicate's alone. Example: a static true negative fails the rule as static even if later
  // predicates are not static.
  for (const auto& predicate : rule.negativePredicates()) {
    const auto result = evaluatePredicate(predicate, pending);
    if (result->boolean()->boolValue()) return TAGBooleanAndStatic::booleanWithBoolean(std::nullopt, result->isStatic());
    allStatic = allStatic && result->isStatic();
  }
  // Positives next: one that is false fails the rule the same way; a rule with no predicates
  // passes, static.
  for (const auto& predicate : rule.positivePredicates()) {
    const auto result = evaluatePredicate(predicate, pending);
    if (!result->boolean()->boolValue()) return TAGBooleanAndStatic::booleanWithBoolean(std::nullopt, result->isStatic());
    allStatic = allStatic && result->isStatic();
  }
  return TAGBooleanAndStatic::booleanWithBoolean(TAGBoolean::yes(), allStatic);
}

TAGRuntime::BooleanAndStatic TAGRuntime::evaluatePredicate(const std::shared_ptr<TAGExpandedFunctionCall>& predicate,
                                                            TAGPendingMacroExpansions& pending) {
  const auto result = executeFunction(predicate, predicateMap_, pending);
  // The predicate's value, a default result included, is coerced to a boolean.
  const bool passed = TAGTypes::valueToBoolean(result->value())->asBool();
  return TAGBooleanAndStatic::booleanWithBool(passed, result->isStatic());
}

// --- Calls.

TAGRuntime::ValueAndStatic TAGRuntime::executeFunction(const std::shared_ptr<TAGExpandedFunctionCall>& call,
                                                       const ImplementationMap& implementations,
                                                       TAGPendingMacroExpansions& pending) {
  // A call without a function property, or with an unknown id, logs and fails.
  const auto function = call->propertyForKey(TAGExpandedFunctionCall::functionKey());
  if (!function) {
    TAGLog::error("No function id in properties");
    return defaultResult();
  }
  const std::string functionId = function->functionId();
  const auto found = implementations.find(functionId);
  if (found == implementations.end()) {
    TAGLog::error(functionId + " has no backing implementation.");
    return defaultResult();
  }
  const auto& implementation = found->second;
  // The cache is consulted only after the id resolves; entries are keyed by the call object and
  // hold static results only.
  if (auto cached = functionCallCache_.objectForKey(call)) return *cached;

  // A snapshot: write-backs below (and by other threads) do not disturb it.
  const auto properties = call->properties();
  TAGFunctionCallImplementation::Parameters arguments;
  bool allStatic = true;
  // Each property is expanded; one failed expansion fails the whole call before the implementation
  // runs.
  for (const auto& [name, boxed] : *properties) {
    const auto value = boxed.asObject<TAGPValue>();
    const auto expanded = expandMacrosForValue(value, pending);
    if (isRuntimeDefaultResult(expanded)) return defaultResult();
    if (expanded->isStatic()) {
      // An unchanged value needs no write-back (each one copies the map).
      if (expanded->value() != value) call->updateCacheablePropertyWithValue(expanded->value(), name);
    } else {
      allStatic = false;
    }
    // Arguments carry the expanded value whether static or not; one non-static argument keeps the
    // result out of the cache.
    arguments.emplace(name, expanded->value());
  }

  const auto keys = TAGFunctionCallImplementation::keysOf(arguments);
  // Keys are checked on the expanded arguments; on a mismatch the required and given sets are
  // logged.
  if (!implementation->hasRequiredKeys(keys)) {
    TAGLog::error(platform::format("Incorrect keys for function %@ required %@ had %@", functionId,
                                   runtimeKeySetDescription(implementation->requiredKeys()),
                                   runtimeKeySetDescription(keys)));
    return defaultResult();
  }
  // Cached only when every argument was static and the implementation is cacheable; the cost is
  // the value's serialized size, 0 for null.
  const bool isStatic = allStatic && implementation->isCacheable();
  auto result = TAGPValueAndStatic::valueWithValue(implementation->evaluate(arguments), isStatic);
  if (isStatic) {
    const auto value = result->value();
    functionCallCache_.setObject(call, result, value ? value->serializedSize() : 0);
  }
  return result;
}

// --- Values.

TAGRuntime::ValueAndStatic TAGRuntime::expandMacrosForValue(const std::shared_ptr<TAGPValue>& value,
                                                            TAGPendingMacroExpansions& pending) {
  if (!value) return defaultResult();
  // A value without references is itself the answer, static.
  if (!value->containsReferences()) return TAGPValueAndStatic::valueWithValue(value, true);
  // Depth is checked before this level is counted, so at most kMaxValueNesting reference-holding
  // levels expand.
  if (pending.valueDepth >= kMaxValueNesting) {
    TAGLog::error(platform::format("Value nested deeper than %d levels", kMaxValueNesting));
    return defaultResult();
  }
  // The level lasts until the switch returns, covering the whole sub-expansion.
  RuntimeNestingLevel level(pending.valueDepth);
  switch (value->type()) {
    case TAGPValue_TypeList:
    case TAGPValue_TypeMap:
    case TAGPValue_TypeTemplateValue: return expandElements(*value, pending);
    case TAGPValue_TypeMacroReference: return expandMacroReference(*value, pending);
    default:
      TAGLog::error(platform::format("Unknown type: %d", value->type()));
      return defaultResult();
  }
}

TAGRuntime::ValueAndStatic TAGRuntime::expandElements(const TAGPValue& value, TAGPendingMacroExpansions& pending) {
  // A builder shaped like value; expansions are appended to its arrays.
  auto result = TAGResourceUtil::valueBuilderBasedOnValue(value);
  // Appends the expansions of `from` to `into`; false when one failed.
  auto expandAll = [&](const TAGPBArray& from, TAGPBMutableArray& into) {
    for (std::size_t i = 0; i < from.count(); ++i) {
      const auto expanded = expandMacrosForValue(runtimeSharedElementAt(from, i), pending);
      if (isRuntimeDefaultResult(expanded)) return false;
      into.addObject(tag_detail::boxed(expanded->value()));
    }
    return true;
  };
  switch (value.type()) {
    case TAGPValue_TypeList:
      if (!expandAll(*value.listItemArray(), *result->listItemArray())) return defaultResult();
      break;
    case TAGPValue_TypeMap: {
      const auto keys = value.mapKeyArray();
      const auto values = value.mapValueArray();
      // A map whose key and value arrays differ in length is malformed and fails.
      if (keys->count() != values->count()) {
        TAGLog::error("Invalid serving value" + value.description());
        return defaultResult();
      }
      auto resultKeys = result->mapKeyArray();
      auto resultValues = result->mapValueArray();
      for (std::size_t i = 0; i < keys->count(); ++i) {
        // Key, then value, in index order; either failing fails the whole map.
        const auto key = expandMacrosForValue(runtimeSharedElementAt(*keys, i), pending);
        if (isRuntimeDefaultResult(key)) return defaultResult();
        const auto entry = expandMacrosForValue(runtimeSharedElementAt(*values, i), pending);
        if (isRuntimeDefaultResult(entry)) return defaultResult();
        resultKeys->addObject(tag_detail::boxed(key->value()));
        resultValues->addObject(tag_detail::boxed(entry->value()));
      }
      break;
    }
    default:
      // Template values: their tokens are expanded like a list.
      if (!expandAll(*value.templateTokenArray(), *result->templateTokenArray())) return defaultResult();
      break;
  }
  // Reported non-static whatever the elements gave, so a call with such an argument is never put
  // in the function cache.
  return TAGPValueAndStatic::valueWithValue(std::move(result), false);
}

TAGRuntime::ValueAndStatic TAGRuntime::expandMacroReference(const TAGPValue& value,
                                                            TAGPendingMacroExpansions& pending) {
  const std::string& name = value.macroReference();
  // A name already on the path is a cycle. Example: A references B, which references A: at the
  // second A the pending names hold A and B, and the default result is returned.
  if (pending.contains(name)) {
    TAGLog::error(platform::format(
        "Macro cycle detected.  Current macro reference: %@.  Previous macro reference: %@.", name,
        pending.description()));
    return defaultResult();
  }
  pending.insert(name);
  auto result = evaluateMacroReferenceWithCycleDetection(name, pending);
  // Erased after evaluation, so two sibling references to one macro, as in a template using it
  // twice, are not taken for a cycle.
  pending.erase(name);
  // A failure stays the default result: escaping it would make it a value.
  if (isRuntimeDefaultResult(result)) return result;
  // Escapings apply only to successful results.
  return TAGValueEscapeUtil::applyEscapings(value.escapingArray().get(), std::move(result));
}

// --- Macros.

TAGRuntime::ValueAndStatic TAGRuntime::evaluateMacroReference(std::string_view macroName) {
  TAGPendingMacroExpansions pending;
  // Public entry point: a fresh expansion state, so the budget and cycle set start empty.
  return evaluateMacroReferenceWithCycleDetection(std::string(macroName), pending);
}

TAGRuntime::ValueAndStatic TAGRuntime::evaluateMacroReferenceWithCycleDetection(const std::string& macroName,
                                                                                TAGPendingMacroExpansions& pending) {
  // Every evaluation attempt counts against kMaxMacroEvaluations, cache hits included, since the
  // count rises before the cache is checked.
  if (pending.macroEvaluations >= kMaxMacroEvaluations) {
    TAGLog::error("Macro evaluation over budget: " + macroName);
    return defaultResult();
  }
  ++pending.macroEvaluations;
  return evaluateMacroOnce(macroName, pending);
}

TAGRuntime::ValueAndStatic TAGRuntime::evaluateMacroOnce(const std::string& macroName,
                                                         TAGPendingMacroExpansions& pending) {
  if (auto cached = macroEvaluationCache_.objectForKey(macroName)) {
    // A cache hit still runs the macro's push, so each evaluation pushes as an uncached one would.
    pushUnevaluatedValueToDataLayer((*cached)->pushAfterEvaluate(), pending);
    return (*cached)->valueAndStatic();
  }
  // Depth is checked after the cache, so a cached macro answers at any depth.
  if (pending.macroDepth >= kMaxMacroNesting) {
    TAGLog::error("Macro nesting too deep: " + macroName);
    return defaultResult();
  }
  RuntimeNestingLevel level(pending.macroDepth);

  const TAGMacroInfo* info = macroInfo(macroName);
  if (!info) {
    TAGLog::error("Invalid macro: " + macroName);
    return defaultResult();
  }
  // Rules that add or remove this name are tested with the caller's state, so their macros share
  // its budget and cycle set.
  TAGAddRemoveMacrosPopulator populator(info->addMacros, info->removeMacros);
  const auto active = calculateGenericToRunForRules(info->rules, pending, populator);
  std::shared_ptr<TAGExpandedFunctionCall> macro;
  // No active macro falls back to the default call; several active ones log a warning and the
  // first in the set is used; with neither, the result is the default.
  if (active->set().empty()) {
    macro = info->defaultFunctionCall;
  } else {
    if (active->set().size() > 1) TAGLog::warning("Multiple macros active for macroName " + macroName);
    macro = active->set().front();
  }
  if (!macro) return defaultResult();

  const auto execution = executeFunction(macro, macroMap_, pending);
  // Static only when the rule decisions and the execution both are.
  const bool isStatic = active->isStatic() && execution->isStatic();
  const auto value = execution->value();
  const std::size_t valueSize = value ? value->serializedSize() : 0;
  // An oversized value fails with no push and no caching.
  if (valueSize > kMaxMacroValueBytes) {
    TAGLog::error("Macro evaluation over budget: " + macroName);
    return defaultResult();
  }
  const ValueAndStatic outcome =
      isRuntimeDefaultResult(execution) ? execution : TAGPValueAndStatic::valueWithValue(value, isStatic);
  // Static outcomes are cached, a failed execution's default result included. Cost example: a
  // 3-character name, a 20-byte value and no push cost 23.
  if (outcome->isStatic()) {
    const auto& push = macro->pushAfterEvaluate();
    const std::size_t cost = platform::utf16Length(macroName) + valueSize + (push ? push->serializedSize() : 0);
    macroEvaluationCache_.setObject(macroName, std::make_shared<const TAGCachedMacro>(outcome, push), cost);
  }
  // Pushed for every outcome that passed the size check, static or not.
  pushUnevaluatedValueToDataLayer(macro->pushAfterEvaluate(), pending);
  return outcome;
}

void TAGRuntime::pushUnevaluatedValueToDataLayer(const std::shared_ptr<TAGPValue>& value,
                                                 TAGPendingMacroExpansions& pending) {
  // Nothing without a value or a data layer; a failed expansion or a value with no object form is
  // dropped.
  if (!value || !dataLayer_) return;
  const auto expanded = expandMacrosForValue(value, pending);
  if (isRuntimeDefaultResult(expanded)) return;
  const TAGObject object = TAGTypes::valueToObject(expanded->value());
  if (!object) return;
  // A map is pushed whole; in a list each map is pushed separately and any other element only logs
  // a warning; other objects are ignored.
  if (object->isDictionary()) {
    dataLayer_->push(object->asDictionary());
  } else if (object->isArray()) {
    for (const auto& element : object->asArray()) {
      if (element.isDictionary()) {
        dataLayer_->push(element.asDictionary());
      } else {
        TAGLog::warning("pushAfterEvaluate: value not a Map or List");
      }
    }
  }
}

// --- Supplementals.

void TAGRuntime::setSupplementals(const std::vector<std::shared_ptr<TAGPSupplemental>>& supplementals) {
  // Without a data layer supplementals are ignored; otherwise each non-null one whose name starts
  // with gaExperiment: goes to the experiment helper.
  if (!dataLayer_) return;
  for (const auto& supplemental : supplementals)
    if (supplemental && supplemental->name().starts_with("gaExperiment:"))
      TAGExperimentMacroHelper::handleExperimentSupplemental(*dataLayer_, *supplemental);
}

}  // namespace fv
