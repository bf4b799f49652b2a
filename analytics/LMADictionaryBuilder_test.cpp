/*
 * Tests the hit dictionary builder and the usage letters it records. The fixture drains both
 * class-level usage reads before each test, so letters left by earlier tests cannot show. Most
 * tests compare a built dictionary, including its key order, against an expected one. The last
 * tests check how instance and class usage share letters, and that recording from several threads
 * at once loses none.
 */
#include "analytics/LMADictionaryBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "analytics/AnalyticsTestSupport.h"
#include "analytics/LMAFields.h"
#include "analytics/LMAUsageTracker.h"
#include "testing/RunTogether.h"

namespace fv {
namespace {

using platform::Dictionary;
using platform::OptionalText;
using platform::Value;

class LMADictionaryBuilderTest : public ::testing::Test {
 protected:
  // Each read empties what it returns, as the usage test shows, so reading both here clears both.
  LMADictionaryBuilderTest() {
    LMAUsageTracker::getUsageSequence();
    LMAUsageTracker::getUsageClearingTarget(nullptr);
  }
  fvtest::AnalyticsLogRecorder log_;
};

// Each case names its kind, makes a builder and gives the expected dictionary. A field whose
// argument was absent or of the wrong kind is expected as null, not left out.
TEST_F(LMADictionaryBuilderTest, EachKindOfHitStoresItsTypeAndEveryFieldInArgumentOrder) {
  const Value none;
  const struct {
    const char* kind;
    std::function<LMADictionaryBuilder()> make;
    Dictionary expected;
  } cases[] = {
      {"app view", [] { return LMADictionaryBuilder::createAppView(); }, Dictionary{{"&t", "appview"}}},
      {"event without label and value",
       [] { return LMADictionaryBuilder::createEventWithCategory("click", "send_key", std::nullopt, Value()); },
       Dictionary{{"&t", "event"}, {"&ec", "click"}, {"&ea", "send_key"}, {"&el", none}, {"&ev", none}}},
      {"event with a value", [] { return LMADictionaryBuilder::createEventWithCategory("a", "b", "c", Value(42)); },
       Dictionary{{"&t", "event"}, {"&ec", "a"}, {"&ea", "b"}, {"&el", "c"}, {"&ev", "42"}}},
      {"exception", [] { return LMADictionaryBuilder::createExceptionWithDescription("boom", Value(true)); },
       Dictionary{{"&t", "exception"}, {"&exd", "boom"}, {"&exf", "1"}}},
      {"item",
       [] {
         return LMADictionaryBuilder::createItemWithTransactionId("T1", "Book", "SKU9", "Paper", Value(2.5), Value(3),
                                                                  std::nullopt);
       },
       Dictionary{{"&t", "item"},
                  {"&ti", "T1"},
                  {"&in", "Book"},
                  {"&ic", "SKU9"},
                  {"&iv", "Paper"},
                  {"&ip", "2.5"},
                  {"&iq", "3"},
                  {"&cu", none}}},
      {"social", [] { return LMADictionaryBuilder::createSocialWithNetwork("plaza", "like", std::nullopt); },
       Dictionary{{"&t", "social"}, {"&sn", "plaza"}, {"&sa", "like"}, {"&st", none}}},
      {"timing", [] { return LMADictionaryBuilder::createTimingWithCategory("load", Value(1500), "list", "cold"); },
       Dictionary{{"&t", "timing"}, {"&utc", "load"}, {"&utt", "1500"}, {"&utv", "list"}, {"&utl", "cold"}}},
      {"transaction",
       [] {
         // The tax is the text "1", so it becomes null. The shipping is null, so it stays null.
         return LMADictionaryBuilder::createTransactionWithId("T1", "shop", Value(10), Value("1"), Value(), "EUR");
       },
       Dictionary{{"&t", "transaction"},
                  {"&ti", "T1"},
                  {"&ta", "shop"},
                  {"&tr", "10"},
                  {"&tt", none},
                  {"&ts", none},
                  {"&cu", "EUR"}}},
  };
  // Comparing keys() as well as the dictionaries checks the order of the fields.
  for (const auto& c : cases) {
    const Dictionary built = c.make().build();
    EXPECT_EQ(built, c.expected) << c.kind;
    EXPECT_EQ(built.keys(), c.expected.keys()) << c.kind;
  }
}

// Each row gives a value, then the expected results of valueForNumber and of valueForString. The
// number form turns numbers and flags into text, while the string form returns every value
// unchanged.
TEST_F(LMADictionaryBuilderTest, ValuesOfTheWrongKindBecomeTheNullMarker) {
  const struct {
    Value value;
    Value asNumber;
    Value asString;
  } cases[] = {
      {Value("7"), Value(), Value("7")},         {Value(true), Value("1"), Value(true)},
      {Value(false), Value("0"), Value(false)},  {Value(12), Value("12"), Value(12)},
      {Value(0.25), Value("0.25"), Value(0.25)}, {Value(), Value(), Value()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LMADictionaryBuilder::valueForNumber(c.value), c.asNumber) << c.value.description();
    EXPECT_EQ(LMADictionaryBuilder::valueForString(c.value), c.asString) << c.value.description();
  }
  EXPECT_EQ(LMADictionaryBuilder::valueForString(OptionalText()), Value());
}

TEST_F(LMADictionaryBuilderTest, SetAllSkipsValuesThatAreNeitherTextNorNullWithAWarning) {
  LMADictionaryBuilder builder;
  // Of the four entries only the integer 5 is skipped, with a single warning. The null "&cd" and
  // the text "true" are kept.
  builder.setAll(Dictionary{{"number", "3"}, {"size", Value(5)}, {"&cd", Value()}, {"upload", "true"}});
  EXPECT_EQ(builder.build(), (Dictionary{{"number", "3"}, {"&cd", Value()}, {"upload", "true"}}));
  EXPECT_EQ(log_.texts("warning").size(), 1u);
  EXPECT_TRUE(log_.logged("warning", "Unexpected value type: integer"));
}

TEST_F(LMADictionaryBuilderTest, GetWarnsOnlyForAnAbsentKeyOrAValueThatIsNotText) {
  LMADictionaryBuilder builder;
  // Each set returns the builder, so calls chain. The 4 is stored as an integer, because set does
  // not convert to text.
  builder.set("Home", kLMAScreenName).set(Value(), "&el").set(Value(4), "&ev");

  EXPECT_EQ(builder.get(kLMAScreenName), "Home");
  EXPECT_EQ(builder.get("&el"), std::nullopt);
  EXPECT_TRUE(log_.texts("warning").empty());

  // An absent key and an integer value each give nothing and a warning naming the type, "(null)"
  // or "integer".
  EXPECT_EQ(builder.get("&ea"), std::nullopt);
  EXPECT_TRUE(log_.logged("warning", "Unexpected type in Builder: (null)"));
  EXPECT_EQ(builder.get("&ev"), std::nullopt);
  EXPECT_TRUE(log_.logged("warning", "Unexpected type in Builder: integer"));
}

TEST_F(LMADictionaryBuilderTest, ANilKeyIsRefusedWithTheBareWarning) {
  LMADictionaryBuilder builder;
  // With no key nothing is stored, and the one warning is the exact text with no prefix.
  builder.set("x", std::nullopt);
  EXPECT_TRUE(builder.build().empty());
  EXPECT_EQ(log_.texts("warning"), std::vector<std::string>{"nil key not allowed in setString"});
}

// The first URL is a bare query, so it is parsed whole. The second decodes "+" as a space and
// "%26" as "&".
TEST_F(LMADictionaryBuilderTest, CampaignParametersComeFromTheQueryOrFromABareQuery) {
  const Value none;
  const struct {
    const char* url;
    Dictionary expected;
  } cases[] = {
      {"utm_source=news&utm_medium=email", Dictionary{{"&gclid", none},
                                                      {"&dclid", none},
                                                      {"&gmob_t", none},
                                                      {"&cs", "news"},
                                                      {"&cm", "email"},
                                                      {"&cn", none},
                                                      {"&ck", none},
                                                      {"&cc", none},
                                                      {"&ci", none}}},
      {"https://ferrovane.io/get?gclid=g1&dclid=d2&gmob_t=m3&utm_source=a+b&utm_medium=m&utm_campaign=c%26d"
       "&utm_term=t&utm_content=x&utm_id=9",
       Dictionary{{"&gclid", "g1"},
                  {"&dclid", "d2"},
                  {"&gmob_t", "m3"},
                  {"&cs", "a b"},
                  {"&cm", "m"},
                  {"&cn", "c&d"},
                  {"&ck", "t"},
                  {"&cc", "x"},
                  {"&ci", "9"}}},
  };
  for (const auto& c : cases) {
    LMADictionaryBuilder builder;
    EXPECT_EQ(builder.setCampaignParametersFromUrl(c.url).build(), c.expected) << c.url;
  }
}

// The index is written after the field's prefix.
TEST_F(LMADictionaryBuilderTest, IndexedFieldsCarryTheirIndex) {
  EXPECT_EQ(LMAFields::customDimensionForIndex(12), "&cd12");
  EXPECT_EQ(LMAFields::customMetricForIndex(1), "&cm1");
  EXPECT_EQ(LMAFields::contentGroupForIndex(5), "&cg5");
}

// Six recording calls are made, and the lma_ exception variant and build add nothing. The sequence
// read holds one leading character followed by the six letters in call order. The clearing target
// holds the same letters in another order. Each read empties its own record.
TEST_F(LMADictionaryBuilderTest, BuilderOperationsLeaveTheirLettersInCallOrderAndBuildLeavesNone) {
  auto builder = LMADictionaryBuilder::createEventWithCategory("a", "b", std::nullopt, Value());
  builder.set("x", "&el").setAll({}).get("&el");
  builder.setCampaignParametersFromUrl("utm_source=s");
  builder.build();
  LMADictionaryBuilder::createAppView();
  LMADictionaryBuilder::lma_exceptionWithDescription("e", Value(true));
  EXPECT_EQ(LMAUsageTracker::getUsageSequence(), ".yABCD-");
  EXPECT_EQ(LMAUsageTracker::getUsageSequence(), "");
  EXPECT_EQ(LMAUsageTracker::getUsageClearingTarget(nullptr), "-ABCDy");
  EXPECT_EQ(LMAUsageTracker::getUsageClearingTarget(nullptr), "");
}

// Per the test's name, the instance's first read includes letters recorded at class level before
// it. The class sequence also keeps, in order, the letters recorded through the instance. The
// clearing target holds only the class-level letter recorded after the instance is gone.
TEST_F(LMADictionaryBuilderTest, AnInstancesUsageIncludesTheClassLettersAndGoesWithIt) {
  LMAUsageTracker::trackAction(LMAUsageAction::Dispatch);
  {
    LMAUsageTracker tracker;
    tracker.track(LMAUsageAction::TrackerSend);
    tracker.track(LMAUsageAction::TrackerSet);
    tracker.track(LMAUsageAction::TrackerSend);
    EXPECT_EQ(tracker.getUsage(), "KLs");
    EXPECT_EQ(tracker.getUsage(), "");
    tracker.track(LMAUsageAction::TrackerGet);
  }
  // The instance's letters went with it; the class's set stays its own.
  LMAUsageTracker::trackAction(LMAUsageAction::DryRun);
  EXPECT_EQ(LMAUsageTracker::getUsageClearingTarget(nullptr), "3");
  EXPECT_EQ(LMAUsageTracker::getUsageSequence(), ".sLKLJ3");
}

// Each of the 8 threads records 2000 actions through its own instance and 2000 app-view creations.
// It drains the shared sequence every 100 iterations, dropping each read's leading character. That
// gives 2 × 8 × 2000 = 32000 letters in total.
TEST_F(LMADictionaryBuilderTest, RecordingFromEightThreadsLosesNoLetter) {
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  const LMAUsageAction actions[kThreads] = {
      LMAUsageAction::TrackerSend, LMAUsageAction::TrackerSet,  LMAUsageAction::TrackerGet,
      LMAUsageAction::Dispatch,    LMAUsageAction::CreateEvent, LMAUsageAction::DefaultTracker,
      LMAUsageAction::SetDryRun,   LMAUsageAction::SetLogger,
  };
  std::string taken;
  std::mutex takenMutex;
  std::vector<std::string> usages(kThreads);
  std::vector<std::function<void()>> roles;
  for (int t = 0; t < kThreads; ++t) {
    roles.push_back([&, t] {
      LMAUsageTracker own;
      for (int i = 0; i < kEach; ++i) {
        own.track(actions[t]);
        LMADictionaryBuilder::createAppView();
        // Senders take the sequence while others record into it.
        if (i % 100 == 0) {
          const std::string part = LMAUsageTracker::getUsageSequence();
          std::lock_guard lock(takenMutex);
          if (!part.empty()) taken += part.substr(1);
        }
      }
      usages[t] = own.getUsage();
    });
  }
  fvtest::runTogether(roles);
  // Whatever the threads did not drain is read once after all of them have finished.
  const std::string rest = LMAUsageTracker::getUsageSequence();
  if (!rest.empty()) taken += rest.substr(1);

  // Every letter must be found exactly once: 2000 for each thread's action, 16000 for the app
  // views, and each thread's own usage must hold its letter.
  EXPECT_EQ(taken.size(), static_cast<std::size_t>(2 * kThreads * kEach));
  for (int t = 0; t < kThreads; ++t) {
    const char letter = static_cast<char>(actions[t]);
    EXPECT_EQ(std::count(taken.begin(), taken.end(), letter), kEach) << letter;
    EXPECT_NE(usages[t].find(letter), std::string::npos) << letter;
  }
  EXPECT_EQ(std::count(taken.begin(), taken.end(), '-'), kThreads * kEach);
}

}  // namespace
}  // namespace fv
