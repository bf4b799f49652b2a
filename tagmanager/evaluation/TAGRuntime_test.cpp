// The rule runtime over resources made by ContainerResourceBuilder: which
// tags fire, which macro is in force, what is cached, what is pushed, and
// that no resource can make it recurse without bound or a tag's failure
// reach the pusher.

#include "tagmanager/evaluation/TAGRuntime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/core/Error.h"
#include "protobuf/TAGPContainerFormat.h"
#include "tagmanager/TagmanagerTestSupport.h"
#include "tagmanager/datalayer/TAGDataLayer.h"
#include "tagmanager/macros/TAGConstantMacro.h"
#include "tagmanager/resource/TAGResourceUtil.h"
#include "tagmanager/runtime/TAGCustomEvaluator.h"
#include "tagmanager/runtime/TAGFunctionCallKind.h"
#include "tagmanager/values/TAGBase16.h"
#include "tagmanager/values/TAGTypes.h"
#include "testing/RunTogether.h"
#include "testing/tagserver/ContainerResourceBuilder.h"

namespace fv {
namespace {

using fvtest::ContainerResourceBuilder;
using fvtest::describe;

// A kind whose body the test gives; counts its evaluations.
class ScriptedKind final : public TAGFunctionCallImplementation {
 public:
  using Body = std::function<std::shared_ptr<TAGPValue>(const Parameters&)>;
  // The body may be null when the kind is only registered and never evaluated, as in the empty-id
  // case below; requiredKeys defaults to none, so any property set is accepted.
  ScriptedKind(std::string id, bool cacheable, Body body, KeySet requiredKeys = {})
      : TAGFunctionCallImplementation(std::move(id), std::move(requiredKeys)),
        cacheable_(cacheable),
        body_(std::move(body)) {}

  // The flag only allows the runtime to keep a result. WhatIsNotStaticIsNeverCached shows that a
  // cacheable "_cnt" with a non-static or oversized value still runs on every ask.
  bool isCacheable() const override { return cacheable_; }
  // `calls` is counted before the body runs, so a body that throws is counted too.
  std::shared_ptr<TAGPValue> evaluate(const Parameters& parameters) override {
    ++calls;
    return body_(parameters);
  }

  // Atomic because getter threads may evaluate the kind while the test thread reads it, or resets
  // it with a plain assignment.
  std::atomic<int> calls{0};

 private:
  const bool cacheable_;
  const Body body_;
};

// The application's custom macros: answers how often the name was asked.
class CountingEvaluator final : public TAGCustomEvaluator {
 public:
  // The first ask for a name answers 1, the next 2, and so on. The mutex is needed because macro
  // evaluation takes no runtime lock and may come from any thread.
  TAGObject evaluate(const std::string& name, const platform::Dictionary&) override {
    std::lock_guard lock(mutex_);
    return TAGObject(static_cast<std::int64_t>(++counts_[name]));
  }
  // operator[] inserts a zero count, so a name never asked reads 0.
  int count(const std::string& name) {
    std::lock_guard lock(mutex_);
    return counts_[name];
  }

 private:
  std::mutex mutex_;
  std::map<std::string, int> counts_;
};

// Each test builds its own resource, then calls make() once per runtime it needs. `log` captures
// the errors and warnings that the runtime logs.
class TAGRuntimeTest : public ::testing::Test {
 protected:
  // The runtime of the builder's resource, with the test kinds added:
  // tag "_rec" records its "name" and the current event, tag "_boom" raises,
  // macro "_cnt" (cacheable) answers its "value" and counts.
  std::shared_ptr<TAGRuntime> make(const ContainerResourceBuilder& builder) {
    // customMacros is read at this moment, so a test that replaces it must do so before make().
    // The tag evaluator is null.
    runtime = TAGRuntime::runtimeWithResource(TAGResourceUtil::expandResource(*builder.build()), dataLayer,
                                              customMacros, nullptr);
    // The test kinds are added right after creation and before any evaluation, as add*() requires.
    runtime->addTrackingTag(recorder);
    // The exception's name and reason reappear in the runtime's log line: "Tag exploding (_boom)
    // raised TestException: tag failed".
    runtime->addTrackingTag(std::make_shared<ScriptedKind>("_boom", false, [](const auto&) -> ValuePointer {
      throw platform::Exception("TestException", "tag failed");
    }));
    runtime->addMacro(counter);
    return runtime;
  }
  // describe() quotes strings, so a macro answering x reads "\"x\"". The default value reads
  // "default".
  std::string valueOf(std::string_view macroName) {
    return describe(runtime->evaluateMacroReference(macroName)->value());
  }
  // Returns the builder's index of the new tag, which rules refer to in addTags and removeTags.
  std::int32_t recordTag(ContainerResourceBuilder& b, const std::string& name) {
    return b.tag("_rec", {{"name", b.string(name)}});
  }
  // Takes the recorded list and leaves it empty, under the same mutex the recorder uses, so each
  // check sees only the tags fired since the last one.
  std::vector<std::string> fired() {
    std::lock_guard lock(firedMutex);
    return std::exchange(firedTags, {});
  }

  using ValuePointer = fvtest::ValuePointer;

  fvtest::TagErrorLog log;
  std::shared_ptr<TAGDataLayer> dataLayer = TAGDataLayer::create();
  std::shared_ptr<CountingEvaluator> customMacros = std::make_shared<CountingEvaluator>();
  std::shared_ptr<TAGRuntime> runtime;
  std::mutex firedMutex;
  std::vector<std::string> firedTags;
  // Reads `runtime` through `this` when it fires, so make() must have set it by then. Each entry
  // is "name@event", with "nil" when no event is being evaluated.
  std::shared_ptr<ScriptedKind> recorder =
      std::make_shared<ScriptedKind>("_rec", false, [this](const TAGFunctionCallImplementation::Parameters& p) {
        const auto event = runtime->currentEventName();
        std::lock_guard lock(firedMutex);
        firedTags.push_back(TAGTypes::valueToString(p.at("name"))->asString() + "@" + event.value_or("nil"));
        return TAGTypes::defaultValue();
      });
  // Answers its "value" parameter unchanged. Being cacheable, it makes repeated evaluations
  // visible through `calls`.
  std::shared_ptr<ScriptedKind> counter = std::make_shared<ScriptedKind>(
      "_cnt", true, [](const TAGFunctionCallImplementation::Parameters& p) { return p.at("value"); });
};

// An empty resource still gets every built-in kind. Each map is keyed by the kind's own
// instanceFunctionId, and "_func" is filed as two separate objects, one tag and one macro.
TEST_F(TAGRuntimeTest, CreationNeedsAResourceAndFilesEveryKindInItsOrder) {
  EXPECT_EQ(TAGRuntime::runtimeWithResource(nullptr, dataLayer, nullptr, nullptr), nullptr);
  EXPECT_EQ(log.errors(), std::vector<std::string>{"resource cannot be nil"});

  auto plain = TAGRuntime::runtimeWithResource(TAGExpandedResource::builder().build(), dataLayer, nullptr, nullptr);
  ASSERT_NE(plain, nullptr);
  auto idsOf = [](const TAGRuntime::ImplementationMap& map) {
    std::set<std::string_view> ids;
    for (const auto& [id, kind] : map) {
      EXPECT_EQ(kind->instanceFunctionId(), id);
      ids.insert(id);
    }
    return ids;
  };
  auto expected = [](TAGFunctionRole role) {
    auto order = TAGFunctionCallKinds::registrationOrder(role);
    return std::set<std::string_view>(order.begin(), order.end());
  };
  EXPECT_EQ(idsOf(plain->trackingTagMap()), expected(TAGFunctionRole::Tag));
  EXPECT_EQ(idsOf(plain->predicateMap()), expected(TAGFunctionRole::Predicate));
  EXPECT_EQ(idsOf(plain->macroMap()), expected(TAGFunctionRole::Macro));
  EXPECT_NE(plain->trackingTagMap().at("_func"), plain->macroMap().at("_func"));
}

// One TAGConstantMacro is filed first, so a second one collides on "_c". The final size of 1 shows
// that a refused kind leaves the map unchanged.
TEST_F(TAGRuntimeTest, RegistrationRefusesAMissingOrDuplicateId) {
  TAGRuntime::ImplementationMap map;
  TAGRuntime::addFunctionImplToDict(map, std::make_shared<TAGConstantMacro>());
  struct Case {
    std::shared_ptr<TAGFunctionCallImplementation> kind;
    std::string reason;
  } cases[] = {
      {std::make_shared<ScriptedKind>("", true, nullptr), "instanceFunctionId should be set"},
      {std::make_shared<TAGConstantMacro>(), "Duplicate function type name: _c"},
  };
  for (const auto& c : cases) {
    try {
      TAGRuntime::addFunctionImplToDict(map, c.kind);
      // Reached only when the registration did not throw.
      ADD_FAILURE() << c.reason;
    } catch (const platform::Exception& e) {
      EXPECT_EQ(e.name(), kTAGIllegalArgumentException);
      EXPECT_EQ(e.reason(), c.reason);
    }
  }
  EXPECT_EQ(map.size(), 1u);
}

// Rules without predicates always pass. Rule 2 removes "removed" even though rule 1 adds it. Tags
// fire in the order first added: "always" before "onClick".
TEST_F(TAGRuntimeTest, TagsOfPassingRulesFireUnlessAPassingRuleRemovesThem) {
  ContainerResourceBuilder b;
  const auto always = recordTag(b, "always");
  const auto removed = recordTag(b, "removed");
  const auto onClick = recordTag(b, "onClick");
  b.macro("event", "_e");
  const auto isClick = b.predicate("_eq", {{"arg0", b.macroReference("event")}, {"arg1", b.string("click")}});
  b.rule({.addTags = {always, removed}});
  b.rule({.removeTags = {removed}});
  b.rule({.positivePredicates = {isClick}, .addTags = {onClick}});
  make(b);

  // isClick compares the "_e" macro, the current event, with "click", so only this event adds
  // onClick.
  runtime->evaluateTags("click");
  EXPECT_EQ(fired(), (std::vector<std::string>{"always@click", "onClick@click"}));
  runtime->evaluateTags("scroll");
  EXPECT_EQ(fired(), (std::vector<std::string>{"always@scroll"}));
  EXPECT_EQ(runtime->currentEventName(), std::nullopt);
  // Outside a tag evaluation "_e" has no event to give.
  EXPECT_EQ(valueOf("event"), "default");
  // Neither event logs anything, not even the default answer of "event" outside a tag evaluation.
  EXPECT_EQ(log.errors(), std::vector<std::string>{});
}

// When the negative predicate holds ("x" equals "x"), the positive one is never evaluated. The
// custom macro it references is then asked 0 times instead of 1.
TEST_F(TAGRuntimeTest, ATrueNegativePredicateFailsTheRuleBeforeAnyPositiveOneRuns) {
  for (bool negativeHolds : {true, false}) {
    SCOPED_TRACE(negativeHolds);
    // A fresh evaluator per round, assigned before make(), so the count starts at zero.
    customMacros = std::make_shared<CountingEvaluator>();
    ContainerResourceBuilder b;
    const auto tag = recordTag(b, "t");
    // A "_func" macro asks the runtime's custom evaluator for the name in its
    // "function_call_macro_name".
    b.macro("asked", "_func", {{"function_call_macro_name", b.string("asked")}});
    const auto negative =
        b.predicate("_eq", {{"arg0", b.string("x")}, {"arg1", b.string(negativeHolds ? "x" : "y")}});
    const auto positive = b.predicate("_eq", {{"arg0", b.macroReference("asked")}, {"arg1", b.string("1")}});
    b.rule({.positivePredicates = {positive}, .negativePredicates = {negative}, .addTags = {tag}});
    make(b);

    runtime->evaluateTags("e");
    EXPECT_EQ(customMacros->count("asked"), negativeHolds ? 0 : 1);
    EXPECT_EQ(fired(), negativeHolds ? std::vector<std::string>{} : std::vector<std::string>{"t@e"});
  }
}

TEST_F(TAGRuntimeTest, TheMacroInForceIsChosenByTheRulesElseTheDefault) {
  ContainerResourceBuilder b;
  const auto yes = b.predicate("_eq", {{"arg0", b.string("a")}, {"arg1", b.string("a")}});
  const auto no = b.predicate("_eq", {{"arg0", b.string("a")}, {"arg1", b.string("b")}});
  // The "not_default_macro" property keeps a macro from becoming its name's default, so it counts
  // only when a passing rule adds it.
  const auto notDefault = std::pair<std::string, std::int32_t>{"not_default_macro", b.boolean(true)};
  // "picked": a default and a rule-selected macro whose rule fails.
  b.macro("picked", "_c", {{"value", b.string("default one")}});
  const auto pickedByRule = b.macro("picked", "_c", {{"value", b.string("ruled")}, notDefault});
  b.rule({.positivePredicates = {no}, .addMacros = {pickedByRule}});
  // "orphan": only a macro that is not its name's default, and no rule in force.
  const auto orphan = b.macro("orphan", "_c", {{"value", b.string("never")}, notDefault});
  b.rule({.positivePredicates = {no}, .addMacros = {orphan}});
  // "both": two macros in force; the first added wins, with a warning.
  const auto first = b.macro("both", "_c", {{"value", b.string("first")}, notDefault});
  const auto second = b.macro("both", "_c", {{"value", b.string("second")}, notDefault});
  b.rule({.positivePredicates = {yes}, .addMacros = {first}});
  b.rule({.addMacros = {second}});
  make(b);

  // pickedByRule's rule fails, so the default macro answers.
  EXPECT_EQ(valueOf("picked"), "\"default one\"");
  // Compared by identity with defaultResult(). "orphan" has no default and no rule in force, and
  // this logs no error, as the single error below shows.
  EXPECT_EQ(runtime->evaluateMacroReference("orphan"), TAGRuntime::defaultResult());
  // A name unknown to the resource logs "Invalid macro: nameless".
  EXPECT_EQ(runtime->evaluateMacroReference("nameless"), TAGRuntime::defaultResult());
  // Both rules pass (the second has no predicates); the first added macro wins and a warning is
  // logged.
  EXPECT_EQ(valueOf("both"), "\"first\"");
  EXPECT_EQ(log.errors(), std::vector<std::string>{"Invalid macro: nameless"});
  EXPECT_EQ(log.warnings(), std::vector<std::string>{"Multiple macros active for macroName both"});
}

// Asking "self" puts it on the pending path. Expanding its value meets "self" again, so the cycle
// error prints the path, and exactly one error is logged in all.
TEST_F(TAGRuntimeTest, AMacroThatRefersToItselfEndsOneLevelDownWithTheCycleError) {
  ContainerResourceBuilder b;
  b.macro("self", "_c", {{"value", b.macroReference("self")}});
  make(b);
  EXPECT_EQ(runtime->evaluateMacroReference("self"), TAGRuntime::defaultResult());
  ASSERT_EQ(log.errors().size(), 1u);
  EXPECT_EQ(log.errors()[0],
            "Macro cycle detected.  Current macro reference: self.  Previous macro reference: {(\n    self\n)}.");
}

// The listener counts data layer pushes. "_cnt" runs once and the second answer comes from the
// cache, yet the push_after_evaluate map is pushed on both evaluations, since the cached entry
// keeps it.
TEST_F(TAGRuntimeTest, AStaticMacroRunsOnceAndPushesItsMapOnEveryEvaluation) {
  auto listener = std::make_shared<fvtest::RecordingDataLayerListener>();
  dataLayer->registerListener(listener);
  ContainerResourceBuilder b;
  b.macro("k", "_cnt",
          {{"value", b.string("v")}, {"push_after_evaluate", b.map({{b.string("pushed"), b.string("yes")}})}});
  make(b);

  EXPECT_EQ(valueOf("k"), "\"v\"");
  EXPECT_EQ(valueOf("k"), "\"v\"");
  EXPECT_EQ(counter->calls, 1);
  EXPECT_EQ(listener->heard().size(), 2u);
  EXPECT_EQ(dataLayer->get("pushed"), TAGObject("yes"));
}

// "_nope" has no kind. Only one error is logged across two asks, so the failure itself is cached
// and answered again by identity.
TEST_F(TAGRuntimeTest, AFailingMacroIsCachedAsTheDefaultResult) {
  ContainerResourceBuilder b;
  b.macro("broken", "_nope");
  make(b);
  EXPECT_EQ(runtime->evaluateMacroReference("broken"), TAGRuntime::defaultResult());
  EXPECT_EQ(runtime->evaluateMacroReference("broken"), TAGRuntime::defaultResult());
  EXPECT_EQ(log.errors(), std::vector<std::string>{"_nope has no backing implementation."});
}

TEST_F(TAGRuntimeTest, WhatIsNotStaticIsNeverCached) {
  ContainerResourceBuilder b;
  b.macro("c", "_c", {{"value", b.string("x")}});
  // A list holding a reference expands to a new, non-static value.
  b.macro("listed", "_cnt", {{"value", b.list({b.macroReference("c")})}});
  // A value costlier than the cache's whole limit is not kept.
  b.macro("huge", "_cnt", {{"value", b.string(std::string(TAGRuntime::kCacheCostLimit + 1, 'h'))}});
  make(b);
  // `calls` is reset per name; 2 calls for 2 asks means neither answer was kept.
  for (const char* name : {"listed", "huge"}) {
    counter->calls = 0;
    runtime->evaluateMacroReference(name);
    runtime->evaluateMacroReference(name);
    EXPECT_EQ(counter->calls, 2) << name;
  }
}

// After one evaluation, the call's "arg0" holds the text "x" in place of the reference to "c", so
// later evaluations skip resolving "c".
TEST_F(TAGRuntimeTest, AStaticReferenceInAPropertyIsWrittenBackIntoTheCall) {
  ContainerResourceBuilder b;
  b.macro("c", "_c", {{"value", b.string("x")}});
  b.macro("refers", "_jn", {{"arg0", b.macroReference("c")}});
  make(b);
  EXPECT_EQ(valueOf("refers"), "\"x\"");
  // "refers" has a single macro, so front() is the call that was evaluated.
  const auto& call = runtime->resource()->macrosByName("refers")->front();
  EXPECT_EQ(describe(call->propertyForKey("arg0")), "\"x\"");
}

// EscapeUri turns the space into %20 and the ampersand into %26. A missing reference stays the
// default result itself, with no escaping applied.
TEST_F(TAGRuntimeTest, EscapingsApplyToTheReferencedValueAndFailuresStayFailures) {
  ContainerResourceBuilder b;
  b.macro("raw", "_c", {{"value", b.string("a b&c")}});
  b.macro("escaped", "_c", {{"value", b.macroReference("raw", {TAGPValue_EscapingEscapeUri})}});
  b.macro("escapedMissing", "_c", {{"value", b.macroReference("missing", {TAGPValue_EscapingEscapeUri})}});
  make(b);
  EXPECT_EQ(valueOf("escaped"), "\"a%20b%26c\"");
  EXPECT_EQ(runtime->evaluateMacroReference("escapedMissing"), TAGRuntime::defaultResult());
}

// Both values are marked as holding references so that expansion is attempted. The uneven map has
// one key and no value; the integer's type has no expansion. The second error names the value's
// type number.
TEST_F(TAGRuntimeTest, MalformedValuesAndCallsGiveTheDefaultResult) {
  auto uneven = fvtest::mapValue({fvtest::stringValue("k")}, {});
  uneven->setContainsReferences(true);
  auto integer = fvtest::integerValue(3);
  integer->setContainsReferences(true);
  make(ContainerResourceBuilder());
  // One pending object is shared by all four calls; each returns before the next starts.
  TAGPendingMacroExpansions pending;
  EXPECT_EQ(runtime->expandMacrosForValue(uneven, pending), TAGRuntime::defaultResult());
  EXPECT_EQ(runtime->expandMacrosForValue(integer, pending), TAGRuntime::defaultResult());
  const auto errors = log.errors();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_TRUE(errors[0].starts_with("Invalid serving value")) << errors[0];
  EXPECT_EQ(errors[1], "Unknown type: 6");

  log.clear();
  // A call with no properties at all has no "function" key to look up.
  auto noFunction = TAGExpandedFunctionCall::builder().build();
  // "_eq" requires arg0 and arg1. This call has arg0 and function, and the error lists the
  // required key set against every key the call has, including "function".
  auto wrongKeys = TAGExpandedFunctionCall::builder();
  wrongKeys.addPropertyWithValue(TAGTypes::functionIdToValue("_eq"), "function");
  wrongKeys.addPropertyWithValue(fvtest::stringValue("a"), "arg0");
  EXPECT_EQ(runtime->executeFunction(noFunction, runtime->predicateMap(), pending), TAGRuntime::defaultResult());
  EXPECT_EQ(runtime->executeFunction(wrongKeys.build(), runtime->predicateMap(), pending),
            TAGRuntime::defaultResult());
  ASSERT_EQ(log.errors().size(), 2u);
  EXPECT_EQ(log.errors()[0], "No function id in properties");
  EXPECT_EQ(log.errors()[1],
            "Incorrect keys for function _eq required {(\n    arg0,\n    arg1\n)} had {(\n    arg0,\n    function\n)}");
}

// With a length of 100 the chain m1..m100 nests exactly kMaxMacroNesting evaluations, m1 included,
// and succeeds. At 101 the 101st macro, m101, is refused.
TEST_F(TAGRuntimeTest, MacroChainsEndAtTheNestingBound) {
  for (int length : {TAGRuntime::kMaxMacroNesting, TAGRuntime::kMaxMacroNesting + 1}) {
    SCOPED_TRACE(length);
    log.clear();
    ContainerResourceBuilder b;
    for (int i = 1; i < length; ++i)
      b.macro("m" + std::to_string(i), "_c", {{"value", b.macroReference("m" + std::to_string(i + 1))}});
    b.macro("m" + std::to_string(length), "_c", {{"value", b.string("end")}});
    make(b);
    if (length == TAGRuntime::kMaxMacroNesting) {
      EXPECT_EQ(valueOf("m1"), "\"end\"");
      EXPECT_EQ(log.errors(), std::vector<std::string>{});
    } else {
      EXPECT_EQ(runtime->evaluateMacroReference("m1"), TAGRuntime::defaultResult());
      EXPECT_EQ(log.errors(), std::vector<std::string>{"Macro nesting too deep: m101"});
    }
  }
}

// Each macro joins the next one twice: the work and the text double at every
// level, and the evaluation's budget ends it whichever runs out first.
TEST_F(TAGRuntimeTest, DoublingMacroChainsEndAtTheEvaluationBudget) {
  // With a 1-byte leaf the count of macro values runs out first. Cached answers count too, and d1
  // would need about 2^39 of them against a budget of 100,000. With a 1 MiB leaf the joined text
  // doubles per level and passes kMaxMacroValueBytes within a few levels.
  for (std::size_t leafSize : {std::size_t{1}, std::size_t{1} << 20}) {
    SCOPED_TRACE(leafSize);
    log.clear();
    ContainerResourceBuilder b;
    constexpr int kLevels = 40;
    for (int i = 1; i < kLevels; ++i) {
      const auto next = b.macroReference("d" + std::to_string(i + 1));
      b.macro("d" + std::to_string(i), "_jn", {{"arg0", b.list({next, next})}});
    }
    b.macro("d" + std::to_string(kLevels), "_c", {{"value", b.string(std::string(leafSize, 'x'))}});
    make(b);
    EXPECT_EQ(runtime->evaluateMacroReference("d1"), TAGRuntime::defaultResult());
    const auto errors = log.errors();
    ASSERT_FALSE(errors.empty());
    // The macro named in the error depends on where the limit was hit, so only the prefix is
    // checked.
    EXPECT_TRUE(errors[0].starts_with("Macro evaluation over budget: d")) << errors[0];
  }
}

// "_boom" sits between two recorders in one rule. Its failure is logged with its instance_name and
// kind id, the next tag still fires, and the event name is cleared despite the throw.
TEST_F(TAGRuntimeTest, ARaisingTagIsLoggedAndSkippedAndTheOthersFire) {
  ContainerResourceBuilder b;
  const auto before = recordTag(b, "before");
  const auto boom = b.tag("_boom", {{"instance_name", b.string("exploding")}});
  const auto after = recordTag(b, "after");
  b.rule({.addTags = {before, boom, after}});
  make(b);

  // The exception must not reach the caller of evaluateTags.
  EXPECT_NO_THROW(runtime->evaluateTags("go"));
  EXPECT_EQ(fired(), (std::vector<std::string>{"before@go", "after@go"}));
  EXPECT_EQ(log.errors(), std::vector<std::string>{"Tag exploding (_boom) raised TestException: tag failed"});
  EXPECT_EQ(runtime->currentEventName(), std::nullopt);
}

// A tag's push whose listener evaluates again on the same thread: the tags
// after it still see their own event.
TEST_F(TAGRuntimeTest, AnEvaluationInsideATagGivesTheOuterEventBack) {
  // "_dlw" writes {event: inner} to the data layer. The listener then evaluates "inner" on the
  // same thread, inside the outer tag pass, which the recursive lock allows. isOuter fails for
  // "inner", so nothing fires there, and "after" must still see "outer".
  ContainerResourceBuilder b;
  b.macro("event", "_e");
  const auto isOuter = b.predicate("_eq", {{"arg0", b.macroReference("event")}, {"arg1", b.string("outer")}});
  const auto write = b.tag("_dlw", {{"value", b.map({{b.string("event"), b.string("inner")}})}});
  const auto after = recordTag(b, "after");
  b.rule({.positivePredicates = {isOuter}, .addTags = {write, after}});
  make(b);
  // Runs on the pushing thread, that is, inside the "_dlw" tag of the outer evaluation.
  auto listener = std::make_shared<fvtest::RecordingDataLayerListener>([this](const platform::Dictionary& update) {
    if (const auto* event = update.find("event")) runtime->evaluateTags(event->asString());
  });
  dataLayer->registerListener(listener);

  runtime->evaluateTags("outer");
  EXPECT_EQ(fired(), std::vector<std::string>{"after@outer"});
  EXPECT_EQ(runtime->currentEventName(), std::nullopt);
  // Unregistered because the listener captures `this`, which ends with the test.
  dataLayer->unregisterListener(listener);
}

TEST_F(TAGRuntimeTest, SupplementalsOfExperimentsReachTheDataLayer) {
  make(ContainerResourceBuilder());
  auto supplementalPushing = [](std::string name, std::string key) {
    auto experiment = TAGPGaExperimentSupplemental::message();
    fvtest::append(*experiment->valueToPushArray(),
                   fvtest::mapValue({fvtest::stringValue(key)}, {fvtest::stringValue("on")}));
    auto supplemental = TAGPSupplemental::message();
    supplemental->setName(std::move(name));
    supplemental->setExperimentSupplemental(experiment);
    return supplemental;
  };
  // Only names beginning with "gaExperiment:" are applied, so the "other" supplemental's key never
  // appears.
  runtime->setSupplementals({supplementalPushing("gaExperiment:one", "taken"), supplementalPushing("other", "ignored")});
  EXPECT_EQ(dataLayer->get("taken"), TAGObject("on"));
  EXPECT_FALSE(dataLayer->get("ignored").hasValue());
}

// Getters on several threads while another pushes events whose listener
// evaluates the tags: static write-backs race with readers of the same calls.
TEST_F(TAGRuntimeTest, GettersOnManyThreadsRunBesideEventPushes) {
  // Every pushed "evN" satisfies pred, so each push fires one tag whose name is the value of
  // "refers". The tag's evaluation writes back c's static value into the same list the getters
  // read.
  ContainerResourceBuilder b;
  b.macro("c", "_c", {{"value", b.string("x")}});
  const auto refers = b.macro("refers", "_jn", {{"arg0", b.list({b.macroReference("c"), b.string("y")})}});
  b.macro("event", "_e");
  const auto tag = b.tag("_rec", {{"name", b.macroReference("refers")}});
  const auto pred = b.predicate("_sw", {{"arg0", b.macroReference("event")}, {"arg1", b.string("ev")}});
  b.rule({.positivePredicates = {pred}, .addTags = {tag}, .addMacros = {refers}});
  make(b);
  // Holds the runtime so that evaluation can start from inside a push.
  class Evaluating final : public TAGDataLayerListener {
   public:
    explicit Evaluating(std::shared_ptr<TAGRuntime> runtime) : runtime_(std::move(runtime)) {}
    void changed(const platform::Dictionary& update) override {
      if (const auto* name = update.find("event")) runtime_->evaluateTags(name->asString());
    }

   private:
    std::shared_ptr<TAGRuntime> runtime_;
  };
  auto evaluating = std::make_shared<Evaluating>(runtime);
  dataLayer->registerListener(evaluating);

  constexpr int kRounds = 200;
  std::vector<std::function<void()>> roles;
  // One role pushes kRounds events while four roles call the getter, all started together.
  roles.push_back([&] {
    for (int i = 0; i < kRounds; ++i) dataLayer->push({{"event", "ev" + std::to_string(i)}});
  });
  for (int t = 0; t < 4; ++t)
    roles.push_back([&] {
      for (int i = 0; i < kRounds; ++i) EXPECT_EQ(valueOf("refers"), "\"xy\"");
    });
  fvtest::runTogether(roles);
  // Exactly one tag per push, so no evaluation was lost or repeated under contention.
  EXPECT_EQ(fired().size(), static_cast<std::size_t>(kRounds));
  dataLayer->unregisterListener(evaluating);
}

}  // namespace
}  // namespace fv
