// The rule runtime at volume. A generated container of 1,000 rules, 2,000
// macros and 500 tags: each rule tests a data-layer macro ("_v") with "_re"
// or "_cn" and the event macro ("_e") with "_eq", and adds one of the tags
// (custom tags whose evaluator only counts). Beside it, in the same run, a
// hand-written loop evaluates the same rules directly over the same data
// layer (regular expressions compiled once): the floor any evaluator pays.
//
// BM_Event*: one event evaluated cold (a new runtime) and in steady state.
// BM_Pushes/N: N pushes of {event, counter} into a data layer whose listener
// evaluates the container, as the manager's listener does; the peak memory
// growth (VmHWM above the size before the pushes) is reported as a counter.

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "analytics/TAGLog.h"
#include "bench/ProcessMemory.h"
#include "platform/core/Regex.h"
#include "tagmanager/datalayer/TAGDataLayer.h"
#include "tagmanager/evaluation/TAGRuntime.h"
#include "tagmanager/resource/TAGResourceUtil.h"
#include "tagmanager/runtime/TAGCustomEvaluator.h"
#include "testing/tagserver/ContainerResourceBuilder.h"

namespace {

constexpr int kRules = 1000;
constexpr int kMacros = 2000;
constexpr int kTags = 500;
constexpr int kDataKeys = 50;
constexpr int kEvents = 100;

// GCC 12 warns falsely (-Wrestrict) about a literal + std::string; appending does not.
std::string numbered(std::string_view prefix, int n) {
  std::string text(prefix);
  text += std::to_string(n);
  return text;
}

std::string dataKey(int i) { return numbered("key", i % kDataKeys); }
std::string eventName(int i) { return numbered("e", i % kEvents); }
bool usesRegex(int rule) { return rule % 2 == 0; }
int dataMacroOf(int rule) { return rule % (kMacros / 2); }
// "_re" patterns and "_cn" texts; some rules pass for data they see.
std::string patternOf(int rule) { return numbered("^val", rule % 7) + "[0-9]*$"; }
std::string containedOf(int rule) { return numbered("al", rule % 5); }

class CountingTags final : public fv::TAGCustomEvaluator {
 public:
  fv::TAGObject evaluate(const std::string&, const platform::Dictionary&) override {
    fired.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  std::atomic<long> fired{0};
};

std::shared_ptr<fv::TAGExpandedResource> generatedResource() {
  static const auto* resource = [] {
    fvtest::ContainerResourceBuilder b;
    b.macro("event", "_e");
    // Half of the macros read the data layer, the other half are constants
    // that no rule uses (a container's macros are mostly for its tags).
    for (int i = 0; i < kMacros / 2; ++i) b.macro(numbered("v", i), "_v", {{"name", b.string(dataKey(i))}});
    for (int i = 0; i < kMacros / 2 - 1; ++i)
      b.macro(numbered("c", i), "_c", {{"value", b.string(numbered("constant ", i))}});
    std::vector<std::int32_t> tags;
    for (int i = 0; i < kTags; ++i)
      tags.push_back(b.tag("_func", {{"function_call_macro_name", b.string(numbered("tag", i))}}));
    for (int r = 0; r < kRules; ++r) {
      const auto data = b.macroReference(numbered("v", dataMacroOf(r)));
      const auto onData = usesRegex(r) ? b.predicate("_re", {{"arg0", data}, {"arg1", b.string(patternOf(r))}})
                                       : b.predicate("_cn", {{"arg0", data}, {"arg1", b.string(containedOf(r))}});
      const auto onEvent =
          b.predicate("_eq", {{"arg0", b.macroReference("event")}, {"arg1", b.string(eventName(r))}});
      b.rule({.positivePredicates = {onData, onEvent}, .addTags = {tags[r % kTags]}});
    }
    return new std::shared_ptr<fv::TAGExpandedResource>(fv::TAGResourceUtil::expandResource(*b.build()));
  }();
  return *resource;
}

void fillData(fv::TAGDataLayer& dataLayer) {
  for (int k = 0; k < kDataKeys; ++k) dataLayer.push({{dataKey(k), numbered("val", k)}});
}

// The same rules, written out by hand: read the value, test it, compare
// the event, collect the tag once.
class FloorRules {
 public:
  FloorRules() {
    for (int r = 0; r < kRules; ++r) {
      Rule rule{dataKey(dataMacroOf(r)), eventName(r), r % kTags, std::nullopt, containedOf(r)};
      if (usesRegex(r)) rule.pattern = platform::Regex::compile(patternOf(r)).value();
      rules_.push_back(std::move(rule));
    }
  }
  int evaluate(const fv::TAGDataLayer& dataLayer, const std::string& event, std::vector<char>& fired) const {
    std::fill(fired.begin(), fired.end(), 0);
    int count = 0;
    for (const auto& rule : rules_) {
      const fv::TAGObject value = dataLayer.get(rule.key);
      const std::string text = value.hasValue() && value->isString() ? value->asString().str() : std::string();
      const bool onData = rule.pattern ? rule.pattern->firstMatch(text).value().has_value()
                                       : text.find(rule.contained) != std::string::npos;
      if (!onData || event != rule.event) continue;
      if (!fired[rule.tag]) {
        fired[rule.tag] = 1;
        ++count;
      }
    }
    return count;
  }

 private:
  struct Rule {
    std::string key;
    std::string event;
    int tag;
    std::optional<platform::Regex> pattern;
    std::string contained;
  };
  std::vector<Rule> rules_;
};

struct Quiet {
  Quiet() { fv::TAGLog::setLogger(nullptr); }
};

void BM_EventCold(benchmark::State& state) {
  static Quiet quiet;
  auto dataLayer = fv::TAGDataLayer::create();
  fillData(*dataLayer);
  auto tags = std::make_shared<CountingTags>();
  for (auto _ : state) {
    auto runtime = fv::TAGRuntime::runtimeWithResource(generatedResource(), dataLayer, nullptr, tags);
    runtime->evaluateTags("e3");
  }
  state.counters["tags"] = static_cast<double>(tags->fired) / static_cast<double>(state.iterations());
}

void BM_EventSteady(benchmark::State& state) {
  static Quiet quiet;
  auto dataLayer = fv::TAGDataLayer::create();
  fillData(*dataLayer);
  auto tags = std::make_shared<CountingTags>();
  auto runtime = fv::TAGRuntime::runtimeWithResource(generatedResource(), dataLayer, nullptr, tags);
  runtime->evaluateTags("e3");
  tags->fired = 0;
  for (auto _ : state) runtime->evaluateTags("e3");
  state.counters["tags"] = static_cast<double>(tags->fired) / static_cast<double>(state.iterations());
}

void BM_EventFloor(benchmark::State& state) {
  auto dataLayer = fv::TAGDataLayer::create();
  fillData(*dataLayer);
  const FloorRules floor;
  std::vector<char> fired(kTags);
  long count = 0;
  for (auto _ : state) count += floor.evaluate(*dataLayer, "e3", fired);
  state.counters["tags"] = static_cast<double>(count) / static_cast<double>(state.iterations());
}

// Evaluates on every update that names an event, as the manager's listener.
class EvaluatingListener final : public fv::TAGDataLayerListener {
 public:
  explicit EvaluatingListener(std::function<void(const std::string&)> evaluate) : evaluate_(std::move(evaluate)) {}
  void changed(const platform::Dictionary& update) override {
    if (const auto* event = update.find("event")) evaluate_(event->asString());
  }

 private:
  std::function<void(const std::string&)> evaluate_;
};

void pushes(benchmark::State& state, bool useRuntime) {
  static Quiet quiet;
  const auto count = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    auto dataLayer = fv::TAGDataLayer::create();
    fillData(*dataLayer);
    auto tags = std::make_shared<CountingTags>();
    auto runtime = fv::TAGRuntime::runtimeWithResource(generatedResource(), dataLayer, nullptr, tags);
    const FloorRules floor;
    std::vector<char> fired(kTags);
    auto listener = std::make_shared<EvaluatingListener>([&](const std::string& event) {
      if (useRuntime) {
        runtime->evaluateTags(event);
      } else {
        benchmark::DoNotOptimize(floor.evaluate(*dataLayer, event, fired));
      }
    });
    dataLayer->registerListener(listener);
    bench::resetPeakMemory();
    const long before = bench::statusKiB("VmHWM");
    state.ResumeTiming();
    for (std::int64_t i = 0; i < count; ++i)
      dataLayer->push({{"event", eventName(static_cast<int>(i))}, {"counter", static_cast<std::int64_t>(i)}});
    state.PauseTiming();
    state.counters["peak_growth_MiB"] = static_cast<double>(bench::statusKiB("VmHWM") - before) / 1024.0;
    dataLayer->unregisterListener(listener);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * count);
}

void BM_Pushes(benchmark::State& state) { pushes(state, true); }
void BM_PushesFloor(benchmark::State& state) { pushes(state, false); }

}  // namespace

BENCHMARK(BM_EventCold)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EventSteady)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EventFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pushes)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_PushesFloor)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Iterations(1)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
