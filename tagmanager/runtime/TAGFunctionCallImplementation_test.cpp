/*
 * Tests the base class's key handling and the TAGFunctionCallKinds table against the kinds built
 * from it. A probe kind exercises hasRequiredKeys() and keysOf(). The table tests check that ids
 * are unique and findable, and that each role's registration order holds exactly that role's ids.
 * They also check that each constructed kind's id, required keys, cacheability, construction and
 * predicate or macro role match its row. A last test evaluates kinds with state from several
 * threads while another thread changes that state.
 */
#include "tagmanager/runtime/TAGFunctionCallImplementation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/Error.h"
#include "protobuf/TAGPContainerFormat.h"
#include "tagmanager/TagmanagerTestSupport.h"
#include "tagmanager/datalayer/TAGDataLayer.h"
#include "tagmanager/macros/TAGConstantMacro.h"
#include "tagmanager/macros/TAGDataLayerMacro.h"
#include "tagmanager/macros/TAGEncode.h"
#include "tagmanager/macros/TAGEnvironmentMacros.h"
#include "tagmanager/macros/TAGEventMacro.h"
#include "tagmanager/macros/TAGHashMacro.h"
#include "tagmanager/macros/TAGJoinerMacro.h"
#include "tagmanager/macros/TAGRandom.h"
#include "tagmanager/macros/TAGRegexGroup.h"
#include "tagmanager/macros/TAGTime.h"
#include "tagmanager/runtime/TAGCustomFunctionCall.h"
#include "tagmanager/runtime/TAGFunctionCallKind.h"
#include "tagmanager/runtime/TAGPredicate.h"
#include "tagmanager/values/TAGTypes.h"

namespace fv {
namespace {

using fvtest::stringValue;
using KeySet = TAGFunctionCallImplementation::KeySet;
using Parameters = TAGFunctionCallImplementation::Parameters;

// A kind made with the designated constructor.
class Probe final : public TAGFunctionCallImplementation {
 public:
  // Uses the protected two-argument constructor, so the required keys come from the test rather
  // than from a table row.
  explicit Probe(KeySet requiredKeys) : TAGFunctionCallImplementation("_probe", std::move(requiredKeys)) {}
  bool isCacheable() const override { return false; }
  std::shared_ptr<TAGPValue> evaluate(const Parameters&) override { return TAGTypes::defaultValue(); }
};

TEST(TAGFunctionCallImplementationTest, RequiredKeysMustAllBePresentAndFurtherNamesDoNotMatter) {
  const Probe none({});
  // An empty requirement is included in any set, the empty set as well.
  EXPECT_TRUE(none.hasRequiredKeys({}));
  EXPECT_TRUE(none.hasRequiredKeys({"anything"}));

  const Probe two({"arg0", "arg1"});
  EXPECT_EQ(two.instanceFunctionId(), "_probe");
  EXPECT_TRUE(two.hasRequiredKeys({"arg0", "arg1"}));
  EXPECT_TRUE(two.hasRequiredKeys({"arg0", "arg1", "function", "ignore_case"}));
  // arg1 is missing, and the extra name function does not make up for it.
  EXPECT_FALSE(two.hasRequiredKeys({"arg0", "function"}));
  EXPECT_FALSE(two.hasRequiredKeys({}));

  // The entries are written out of order; keysOf still gives them sorted because Parameters is a
  // std::map.
  const Parameters call = {{"arg1", stringValue("b")}, {"function", stringValue("_probe")}, {"arg0", stringValue("a")}};
  EXPECT_EQ(TAGFunctionCallImplementation::keysOf(call), (KeySet{"arg0", "arg1", "function"}));
  EXPECT_TRUE(two.hasRequiredKeys(TAGFunctionCallImplementation::keysOf(call)));
}

TEST(TAGFunctionCallImplementationTest, SharedKeyNames) {
  EXPECT_EQ(TAGFunctionCallImplementation::functionKey(), "function");
  EXPECT_EQ(TAGFunctionCallImplementation::instanceNameKey(), "instance_name");
  EXPECT_EQ(TAGFunctionCallImplementation::notDefaultMacroKey(), "not_default_macro");
}

// ---------------------------------------------------------------- the table

TEST(TAGFunctionCallKindsTest, EveryIdIsOnceInTheTableAndInTheOrderOfEachOfItsMaps) {
  std::set<std::string_view> ids;
  for (const auto& kind : TAGFunctionCallKinds::all()) {
    // insert(...).second is false when the id was already seen, which flags a duplicate row.
    EXPECT_TRUE(ids.insert(kind.functionId).second) << kind.functionId;
    // find must return the address of the row in the table itself, so comparing pointers
    // identifies it.
    EXPECT_EQ(TAGFunctionCallKinds::find(kind.functionId), &kind);
  }
  EXPECT_EQ(ids.size(), 38u);  // 4 tags, 9 predicates, 25 macros besides "_func"

  for (const auto role : {TAGFunctionRole::Tag, TAGFunctionRole::Predicate, TAGFunctionRole::Macro}) {
    std::vector<std::string_view> inTable;
    for (const auto& kind : TAGFunctionCallKinds::all())
      if (kind.hasRole(role)) inTable.push_back(kind.functionId);
    auto order = TAGFunctionCallKinds::registrationOrder(role);
    std::vector<std::string_view> registered(order.begin(), order.end());
    // Only tags and predicates must follow table order. Macros are registered in their own order,
    // so for them only the sorted comparison below applies.
    if (role != TAGFunctionRole::Macro) {
      EXPECT_EQ(registered, inTable);  // tags and predicates in table order
    }
    // Sorting both sides turns the comparison into set equality. That catches an id missing from a
    // role's registration or registered under the wrong role.
    std::sort(inTable.begin(), inTable.end());
    std::sort(registered.begin(), registered.end());
    EXPECT_EQ(registered, inTable) << static_cast<int>(role);
  }
  const auto macros = TAGFunctionCallKinds::registrationOrder(TAGFunctionRole::Macro);
  ASSERT_EQ(macros.size(), 26u);
  // The three positions around _func are the only ones in the macro order that are checked one by
  // one.
  EXPECT_EQ(macros[7], "_ctv");
  EXPECT_EQ(macros[8], "_func");  // the custom macro comes between the container version and the data layer
  EXPECT_EQ(macros[9], "_v");
}

TEST(TAGFunctionCallKindsTest, AnIdMissingFromTheTableIsAProgrammingError) {
  // find reports an unknown id with nullptr, while named() throws for it.
  EXPECT_EQ(TAGFunctionCallKinds::find("_nope"), nullptr);
  try {
    (void)TAGFunctionCallKinds::named("_nope");
    FAIL() << "no exception";
  } catch (const platform::Exception& e) {
    // Only the exception's name is checked, not its message.
    EXPECT_EQ(e.name(), platform::exception_names::kInternalInconsistency);
  }
}

// Every kind built so far, made as the runtime makes it, against its row.
TEST(TAGFunctionCallKindsTest, EachKindFollowsItsRow) {
  struct Made {
    std::unique_ptr<TAGFunctionCallImplementation> kind;
    // Taken from the class's static functionId(), so a constructor that passes a different id to
    // the base class shows up below.
    std::string_view classId;  // the class's own functionId()
    // Records which constructor argument the test supplied, to be compared with the row's
    // constructedWith.
    TAGFunctionConstruction madeWith;
  };
  // The data-layer macro is constructed with a data layer, so one is created here.
  const auto dataLayer = TAGDataLayer::create();
  const auto plain = TAGFunctionConstruction::Plain;
  std::vector<Made> kinds;
  const auto add = [&](std::unique_ptr<TAGFunctionCallImplementation> kind, std::string_view classId,
                       TAGFunctionConstruction madeWith) { kinds.push_back({std::move(kind), classId, madeWith}); };
  add(std::make_unique<TAGContains>(), TAGContains::functionId(), plain);
  add(std::make_unique<TAGEndsWith>(), TAGEndsWith::functionId(), plain);
  add(std::make_unique<TAGEquals>(), TAGEquals::functionId(), plain);
  add(std::make_unique<TAGGreaterEquals>(), TAGGreaterEquals::functionId(), plain);
  add(std::make_unique<TAGGreaterThan>(), TAGGreaterThan::functionId(), plain);
  add(std::make_unique<TAGLessEquals>(), TAGLessEquals::functionId(), plain);
  add(std::make_unique<TAGLessThan>(), TAGLessThan::functionId(), plain);
  add(std::make_unique<TAGRegex>(), TAGRegex::functionId(), plain);
  add(std::make_unique<TAGStartsWith>(), TAGStartsWith::functionId(), plain);
  add(std::make_unique<TAGConstantMacro>(), TAGConstantMacro::functionId(), plain);
  add(std::make_unique<TAGDataLayerMacro>(dataLayer), TAGDataLayerMacro::functionId(),
      TAGFunctionConstruction::DataLayer);
  // An event source that always reports no event is enough to construct the kind.
  add(std::make_unique<TAGEventMacro>([] { return std::nullopt; }), TAGEventMacro::functionId(),
      TAGFunctionConstruction::CurrentEvent);
  add(std::make_unique<TAGEncode>(), TAGEncode::functionId(), plain);
  add(std::make_unique<TAGHashMacro>(), TAGHashMacro::functionId(), plain);
  add(std::make_unique<TAGJoinerMacro>(), TAGJoinerMacro::functionId(), plain);
  add(std::make_unique<TAGRandom>(), TAGRandom::functionId(), plain);
  add(std::make_unique<TAGRegexGroup>(), TAGRegexGroup::functionId(), plain);
  add(std::make_unique<TAGTime>(), TAGTime::functionId(), plain);
  // A null evaluator suffices because only the kind's metadata is checked. Without an evaluator
  // every call would give the default value.
  add(std::make_unique<TAGCustomFunctionCall>(nullptr), TAGCustomFunctionCall::functionId(),
      TAGFunctionConstruction::CustomEvaluator);
  add(std::make_unique<TAGAdvertiserId>(), TAGAdvertiserId::functionId(), plain);
  add(std::make_unique<TAGMobileAdsUniqueIdMacro>(), TAGMobileAdsUniqueIdMacro::functionId(), plain);
  add(std::make_unique<TAGAdvertisingTrackingEnabledMacro>(), TAGAdvertisingTrackingEnabledMacro::functionId(), plain);
  add(std::make_unique<TAGAdsClickReferrer>(), TAGAdsClickReferrer::functionId(), plain);
  add(std::make_unique<TAGAppId>(), TAGAppId::functionId(), plain);
  add(std::make_unique<TAGAppName>(), TAGAppName::functionId(), plain);
  add(std::make_unique<TAGAppVersion>(), TAGAppVersion::functionId(), plain);
  add(std::make_unique<TAGDeviceName>(), TAGDeviceName::functionId(), plain);
  add(std::make_unique<TAGOsVersion>(), TAGOsVersion::functionId(), plain);
  add(std::make_unique<TAGSdkVersion>(), TAGSdkVersion::functionId(), plain);
  add(std::make_unique<TAGPlatform>(), TAGPlatform::functionId(), plain);
  add(std::make_unique<TAGLanguage>(), TAGLanguage::functionId(), plain);
  add(std::make_unique<TAGResolution>(), TAGResolution::functionId(), plain);
  add(std::make_unique<TAGLtkVersionMacro>(), TAGLtkVersionMacro::functionId(), plain);
  add(std::make_unique<TAGRuntimeVersion>(), TAGRuntimeVersion::functionId(), plain);
  // The container-version kind is constructed with a resource version given as text.
  add(std::make_unique<TAGContainerVersionMacro>("1"), TAGContainerVersionMacro::functionId(),
      TAGFunctionConstruction::ResourceVersion);

  for (const auto& made : kinds) {
    const auto& kind = *made.kind;
    // The row is found through the instance's own id, so a wrong id in a constructor appears as a
    // missing row.
    const auto* row = TAGFunctionCallKinds::find(kind.instanceFunctionId());
    ASSERT_NE(row, nullptr) << kind.instanceFunctionId();
    EXPECT_EQ(kind.instanceFunctionId(), made.classId);
    EXPECT_EQ(kind.requiredKeys(), row->requiredKeySet()) << row->functionId;
    EXPECT_EQ(kind.isCacheable(), row->cacheable) << row->functionId;
    EXPECT_EQ(made.madeWith, row->constructedWith) << row->functionId;
    // The role is read from the class hierarchy. The row must agree both ways: a predicate class
    // needs the predicate role, and every other kind built here needs the macro role.
    const bool isPredicate = dynamic_cast<const TAGPredicate*>(&kind) != nullptr;
    EXPECT_EQ(isPredicate, row->hasRole(TAGFunctionRole::Predicate)) << row->functionId;
    EXPECT_EQ(!isPredicate, row->hasRole(TAGFunctionRole::Macro)) << row->functionId;
  }
}

// The kinds with state (the hash macro's algorithms, the random source) and
// the data-layer macro are used from several threads at once, as a
// container's getters do beside the pushing thread.
TEST(TAGFunctionCallImplementationTest, KindsAreEvaluatedFromSeveralThreadsAtOnce) {
  const auto dataLayer = TAGDataLayer::create();
  TAGHashMacro hash;
  TAGRandom random;
  TAGDataLayerMacro variable(dataLayer);
  TAGRegex regex;
  // Four reader threads and one writer run kRounds passes each. The atomic counter wrong gathers
  // every unexpected result across threads.
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  std::atomic<int> wrong = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        const auto md5 = hash.evaluate({{"arg0", stringValue("abc")}});
        // This is the expected uppercase-hex MD5 digest of "abc"; any other text counts as wrong.
        if (md5->string() != "900150983CD24FB0D6963F7D28E17F72") ++wrong;
        const auto drawn = random.evaluate({{"min", fvtest::integerValue(1)}, {"max", fvtest::integerValue(3)}});
        // The check accepts only 1 or 2 for min 1 and max 3, so a draw of 3 counts as wrong.
        if (drawn->integer() < 1 || drawn->integer() > 2) ++wrong;
        const auto counter = variable.evaluate({{"name", stringValue("counter")}});
        // Before the writer's first push the variable is unset and gives the default object,
        // compared by identity. After that push it must be an integer.
        if (counter != TAGTypes::defaultValue() && counter->type() != TAGPValue_TypeInteger) ++wrong;
        // The pattern b+ matches inside abc, so every round must yield true.
        if (!regex.evaluate({{"arg0", stringValue("abc")}, {"arg1", stringValue("b+")}})->boolean()) ++wrong;
      }
    });
  }
  // The writer pushes a new counter value each round and sets the hash algorithms again, changing
  // state the readers use while they run.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      dataLayer->push({{"counter", i}});
      hash.setHashAlgorithms(hash.hashAlgorithms());
    }
  });
  // Every thread is joined before the counter is read, so no late increment is missed.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace fv
