// Replays the fuzz target's body over the seed resources (every kind, cycles,
// deep and doubling macro chains, pushes that loop) and over every input
// the fuzzer kept, so that each stays checked by the ordinary tests.
// FERRO_TAGMANAGER_FUZZ_SEEDS=<dir> also writes the seeds there, to start a
// fuzzing run from.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "analytics/AnalyticsTestSupport.h"
#include "platform/storage/Sandbox.h"
#include "tagmanager/TagmanagerTestSupport.h"
#include "tagmanager/resource/TAGResourceUtil_fuzz.cpp"
#include "tagmanager/runtime/TAGFunctionCallKind.h"
#include "testing/FuzzCorpus.h"
#include "testing/tagserver/ContainerResourceBuilder.h"

namespace {

using fvtest::ContainerResourceBuilder;

// Covers every function-call kind. Each required key refers to the "page" macro. One rule adds all
// the tags and macros, and each predicate gets a rule of its own that adds the first tag. The _ua
// tag gains pass-through analytics fields, and the _dlw tag's properties are replaced by a map to
// write.
ContainerResourceBuilder everyKindSeed() {
  ContainerResourceBuilder b;
  b.macro("page", "_v", {{"name", b.string("page")}});
  b.macro("event", "_e");
  std::vector<std::int32_t> tags, predicates, macros;
  for (const auto& kind : fv::TAGFunctionCallKinds::all()) {
    ContainerResourceBuilder::Properties properties;
    for (const auto& key : kind.requiredKeySet()) properties.emplace_back(key, b.macroReference("page"));
    if (kind.hasRole(fv::TAGFunctionRole::Tag)) {
      if (kind.functionId == "_ua") {
        properties.emplace_back("analytics_pass_through", b.boolean(true));
        properties.emplace_back("analytics_fields", b.map({{b.string("&t"), b.macroReference("event")}}));
      }
      if (kind.functionId == "_dlw")
        properties = {{"value", b.map({{b.string("written"), b.macroReference("event")}})}};
      tags.push_back(b.tag(std::string(kind.functionId), properties));
    }
    if (kind.hasRole(fv::TAGFunctionRole::Predicate))
      predicates.push_back(b.predicate(std::string(kind.functionId), properties));
    if (kind.hasRole(fv::TAGFunctionRole::Macro))
      macros.push_back(b.macro("k" + std::string(kind.functionId), std::string(kind.functionId), properties));
  }
  b.rule({.addTags = tags, .addMacros = macros});
  for (auto predicate : predicates) b.rule({.positivePredicates = {predicate}, .addTags = {tags.front()}});
  return b;
}

// These references run by macro name: "self" names itself, while "a" and "b" name each other
// through a list and a template. Expansion sees only name strings, so the loops are left for
// evaluation to meet.
ContainerResourceBuilder cycleSeed() {
  ContainerResourceBuilder b;
  b.macro("self", "_c", {{"value", b.macroReference("self")}});
  b.macro("a", "_c", {{"value", b.list({b.macroReference("b")})}});
  b.macro("b", "_c", {{"value", b.templateValue({b.string("x"), b.macroReference("a")})}});
  const auto tag = b.tag("_img", {{"url", b.macroReference("a")}});
  b.rule({.addTags = {tag}});
  return b;
}

// Macros m1 to m`length`, each naming the next, the last reading the event. With `doubling`, each
// level names the next macro twice in a list, so evaluating m1 without sharing would double the
// work per level.
ContainerResourceBuilder chainSeed(int length, bool doubling) {
  ContainerResourceBuilder b;
  for (int i = 1; i < length; ++i) {
    const auto next = b.macroReference("m" + std::to_string(i + 1));
    if (doubling) {
      b.macro("m" + std::to_string(i), "_jn", {{"arg0", b.list({next, next})}});
    } else {
      b.macro("m" + std::to_string(i), "_c", {{"value", next}});
    }
  }
  b.macro("m" + std::to_string(length), "_e");
  const auto tag = b.tag("_dlw", {{"value", b.map({{b.string("last"), b.macroReference("m1")}})}});
  b.rule({.addTags = {tag}});
  return b;
}

// A tag that pushes an event, and macros that push after evaluation.
ContainerResourceBuilder pushLoopSeed() {
  ContainerResourceBuilder b;
  // Evaluating the predicate evaluates "pusher", whose push carries this map's "event" key and so
  // re-enters the listener's tag evaluation; the push list also holds a non-map entry.
  const auto pushed = b.map({{b.string("event"), b.string("again")}});
  b.macro("pusher", "_c",
          {{"value", b.string("v")}, {"push_after_evaluate", b.list({pushed, b.string("not a map")})}});
  const auto tag = b.tag("_dlw", {{"value", pushed}});
  const auto uses = b.predicate("_eq", {{"arg0", b.macroReference("pusher")}, {"arg1", b.string("v")}});
  b.rule({.positivePredicates = {uses}, .addTags = {tag}});
  return b;
}

class TAGResourceFuzzCorpus : public ::testing::Test {
 protected:
  platform::ScopedTemporarySandbox sandbox;
  fvtest::ScopedAnalytics analytics;
  // Log level None silences the many refusal lines these inputs provoke.
  fvtest::ScopedTagLogLevel quiet{fv::TAGLogLevel::None};
};

TEST_F(TAGResourceFuzzCorpus, EverySeedIsHandledSoundly) {
  const std::vector<std::pair<std::string, ContainerResourceBuilder>> seeds = {
      {"every_kind", everyKindSeed()},        {"cycles", cycleSeed()},
      {"chain_101", chainSeed(101, false)},   {"doubling_40", chainSeed(40, true)},
      {"push_loop", pushLoopSeed()},
  };
  // When the variable is unset, the seeds are only replayed.
  const char* seedDirectory = std::getenv("FERRO_TAGMANAGER_FUZZ_SEEDS");
  for (const auto& [name, builder] : seeds) {
    SCOPED_TRACE(name);
    const auto bytes = builder.data();
    // The target aborts the process on any unexpected outcome and otherwise returns 0, so reaching
    // this check is itself most of the assertion.
    EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
    if (seedDirectory) {
      std::ofstream out(std::filesystem::path(seedDirectory) / ("seed_" + name), std::ios::binary);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
  }
}

TEST_F(TAGResourceFuzzCorpus, EveryKeptInputIsHandledSoundly) {
  // Expects the replay to report more than zero, so an empty corpus fails as well as any input
  // that aborts the target.
  EXPECT_GT(fvtest::replayFuzzCorpus(FERRO_TAGMANAGER_FUZZ_CORPUS, &LLVMFuzzerTestOneInput), 0u);
}

}  // namespace
