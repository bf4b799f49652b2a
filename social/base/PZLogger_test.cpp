/*
 * Tests the logger's output in the captured platform log: default behaviours, cutting, key lines,
 * timed entries, masking and serial numbering. It also covers activity fixed at construction and
 * eight threads working at once. A manual clock makes elapsed times exact. The edge cases run as a
 * table that resets settings and logger state before each row.
 */
#include "social/base/PZLogger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/Clock.h"
#include "platform/core/Log.h"
#include "social/base/PZSettings.h"
#include "social/SocialTestSupport.h"

namespace fv {
namespace {

using namespace std::chrono_literals;

class PZLoggerTest : public ::testing::Test {
 protected:
  fvtest::ScopedFreshSocialClient fresh;
  // Time only moves when a test advances it, so measured spans are exact.
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  platform::ScopedClock useClock{clock};

  // Replaces the enabled set as a whole; an empty list turns every behaviour off.
  static void enable(std::initializer_list<const char*> behaviors) {
    PZSettings::LoggingBehaviors set;
    for (const char* b : behaviors) set.insert(b);
    PZSettings::setLoggingBehavior(std::move(set));
  }
};

TEST_F(PZLoggerTest, EdgeCasesOfEntries) {
  struct Case {
    const char* name;
    std::vector<const char*> enabled;  // empty: the defaults
    std::function<void()> act;
    std::vector<std::string> expected;
  };
  // One character over the 10000 limit.
  const std::string longText(10001, 'x');
  const Case cases[] = {
      {"requests are off by default",
       {},
       [] { PZLogger::singleShotLogEntry(kPZLoggingBehaviorPZRequests, "request"); },
       {}},
      {"developer errors are on by default",
       {},
       [] { PZLogger::singleShotLogEntry(kPZLoggingBehaviorDeveloperErrors, "misuse"); },
       {"PZSDKLog: misuse"}},
      {"an over-long entry is cut",
       {kPZLoggingBehaviorPZRequests},
       [&] { PZLogger::singleShotLogEntry(kPZLoggingBehaviorPZRequests, longText); },
       {"PZSDKLog: TRUNCATED: " + std::string(10000, 'x')}},
      {"an empty value adds no key line",
       {kPZLoggingBehaviorPZRequests},
       [] {
         // The empty URL adds no line; only Method appears.
         PZLogger logger(kPZLoggingBehaviorPZRequests);
         logger.appendKey("URL", "");
         logger.appendKey("Method", "GET");
         logger.emitToNSLog();
       },
       {"PZSDKLog:   Method:\tGET"}},
      {"a timestamp line without a start writes nothing",
       {kPZLoggingBehaviorPerformanceCharacteristics},
       [] { PZLogger::singleShotLogEntryTimestamp(kPZLoggingBehaviorPerformanceCharacteristics, 7, "took "); },
       {}},
      {"a timestamp line consumes its start",
       {kPZLoggingBehaviorPerformanceCharacteristics},
       [this] {
         // 250 ms pass between start and entry, so the line reads "took it 250 msec"; the second
         // entry finds the tag consumed and writes nothing.
         PZLogger::registerCurrentTime(kPZLoggingBehaviorPerformanceCharacteristics, 7);
         clock->advance(250ms);
         PZLogger::singleShotLogEntryTimestamp(kPZLoggingBehaviorPerformanceCharacteristics, 7, "took %@ ", "it");
         PZLogger::singleShotLogEntryTimestamp(kPZLoggingBehaviorPerformanceCharacteristics, 7, "again ");
       },
       {"PZSDKLog: took it 250 msec"}},
      {"a registered token is replaced",
       {kPZLoggingBehaviorPZRequests},
       [] {
         PZLogger::registerStringToReplace("tok123", kPZAccessTokenReplacement);
         // Every occurrence is masked, not just the first.
         PZLogger::singleShotLogEntry(kPZLoggingBehaviorPZRequests, "access_token=tok123&x=tok123");
       },
       {"PZSDKLog: access_token=ACCESS_TOKEN_REMOVED&x=ACCESS_TOKEN_REMOVED"}},
      {"a removed registration is no longer replaced",
       {kPZLoggingBehaviorPZRequests},
       [] {
         PZLogger::registerStringToReplace("tok123", kPZAccessTokenReplacement);
         // Removing the record leaves nothing to mask.
         PZLogger::registerStringToReplace("tok123", std::nullopt);
         PZLogger::singleShotLogEntry(kPZLoggingBehaviorPZRequests, "tok123");
       },
       {"PZSDKLog: tok123"}},
  };
  // Settings and logger tables are reset before every row, so replacements, start times and serial
  // numbers from one case never reach the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PZSettings::reset();
    PZLogger::reset();
    if (!c.enabled.empty()) {
      PZSettings::LoggingBehaviors set(c.enabled.begin(), c.enabled.end());
      PZSettings::setLoggingBehavior(set);
    }
    platform::LogCapture log;
    c.act();
    EXPECT_EQ(log.lines(), c.expected);
  }
}

TEST_F(PZLoggerTest, ActiveLoggersTakeSerialNumbersFrom1111AndInactiveOnesNone) {
  enable({kPZLoggingBehaviorPZRequests});
  PZLogger first(kPZLoggingBehaviorPZRequests);
  // Its behaviour is off, so it takes no number: second gets 1112 and the next free number is
  // 1113.
  PZLogger inactive(kPZLoggingBehaviorAppEvents);
  PZLogger second(kPZLoggingBehaviorPZRequests);
  EXPECT_EQ(first.loggerSerialNumber(), 1111u);
  EXPECT_EQ(second.loggerSerialNumber(), 1112u);
  EXPECT_FALSE(inactive.isActive());
  EXPECT_EQ(inactive.loggerSerialNumber(), 0u);
  EXPECT_EQ(PZLogger::newSerialNumber(), 1113u);
}

TEST_F(PZLoggerTest, ActivityIsFixedAtCreationAndAnEmittedLoggerCollectsAgain) {
  enable({kPZLoggingBehaviorPZRequests});
  PZLogger logger(kPZLoggingBehaviorPZRequests);
  // Disabling everything afterwards does not silence a logger that was already active.
  enable({});
  platform::LogCapture log;
  logger.appendFormat("Request <#%lu>:", logger.loggerSerialNumber());
  logger.emitToNSLog();
  EXPECT_EQ(logger.contents(), "");
  // After emitting, the logger's contents are empty and it collects again.
  logger.setContents("second");
  logger.emitToNSLog();
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"PZSDKLog: Request <#1111>:", "PZSDKLog: second"}));
}

// Masking is registered while nothing logs, then must apply once requests are logged.
TEST_F(PZLoggerTest, TokenRegisteredWhileNothingIsEnabledIsMaskedOnceRequestsAreLogged) {
  enable({});
  PZLogger::registerStringToReplace("secret-token", kPZAccessTokenReplacement);
  enable({kPZLoggingBehaviorPZRequests});
  platform::LogCapture log;
  PZLogger::singleShotLogEntry(kPZLoggingBehaviorPZRequests, "GET /me?access_token=secret-token");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"PZSDKLog: GET /me?access_token=ACCESS_TOKEN_REMOVED"});
}

TEST_F(PZLoggerTest, TokensContainingOtherTokensAreMaskedWhole) {
  enable({kPZLoggingBehaviorPZRequests});
  // Registered shorter first: replacing in registration order would leave
  // "xx" and "yy" of the longer token in the line.
  PZLogger::registerStringToReplace("abc", "SHORT");
  PZLogger::registerStringToReplace("xxabcyy", "LONG");
  // A replacement is not searched again for other tokens.
  PZLogger::registerStringToReplace("HOR", "never");
  platform::LogCapture log;
  // "xxabcyy" matches LONG whole, "abc" gives SHORT, and "xxabc" keeps "xx" before SHORT; the
  // "HOR" inside SHORT is not searched again.
  PZLogger::singleShotLogEntry(kPZLoggingBehaviorPZRequests, "xxabcyy abc xxabc");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"PZSDKLog: LONG SHORT xxSHORT"});
}

TEST_F(PZLoggerTest, CutNeverSplitsACharacterOutsideTheBasicPlane) {
  enable({kPZLoggingBehaviorPZRequests});
  const std::string emoji = "\xf0\x9f\x98\x80";  // two UTF-16 units
  platform::LogCapture log;
  // 9999 units plus a two-unit character gives 10001, over the limit. Keeping 10000 units would
  // split the pair, so only the 9999 letters remain.
  PZLogger::singleShotLogEntry(kPZLoggingBehaviorPZRequests, std::string(9999, 'a') + emoji);
  // 9998 plus 2 is exactly 10000, not over, so nothing is cut.
  PZLogger::singleShotLogEntry(kPZLoggingBehaviorPZRequests, std::string(9998, 'a') + emoji);
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[0], "PZSDKLog: TRUNCATED: " + std::string(9999, 'a'));
  EXPECT_EQ(log.lines()[1], "PZSDKLog: " + std::string(9998, 'a') + emoji);
}

TEST_F(PZLoggerTest, ThousandOutstandingStartTimesWarnButStillRecord) {
  enable({kPZLoggingBehaviorPerformanceCharacteristics, kPZLoggingBehaviorDeveloperErrors});
  // 1000 starts are stored, so the next registration crosses the threshold.
  for (std::uint64_t tag = 0; tag < 1000; ++tag) {
    PZLogger::registerCurrentTime(kPZLoggingBehaviorPerformanceCharacteristics, tag);
  }
  platform::LogCapture log;
  // The warning is written, yet the start is still stored. The clock never moves, so the timed
  // line reads 0 msec.
  PZLogger::registerCurrentTime(kPZLoggingBehaviorPerformanceCharacteristics, 1000);
  PZLogger::singleShotLogEntryTimestamp(kPZLoggingBehaviorPerformanceCharacteristics, 1000, "t ");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "PZSDKLog: Unexpectedly large number of outstanding perf logging start times, something "
                             "is likely wrong.",
                             "PZSDKLog: t 0 msec"}));
}

// Eight threads run 200 rounds each. Every round registers a token, logs it through a logger, and
// times a tag, all against the shared counter and tables.
TEST_F(PZLoggerTest, EightThreadsLogRegisterAndTakeSerialsConcurrently) {
  enable({kPZLoggingBehaviorPZRequests, kPZLoggingBehaviorPerformanceCharacteristics});
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  platform::LogCapture log;
  std::vector<std::vector<std::uint64_t>> serials(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &serials] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string token = "token-" + std::to_string(t) + "-" + std::to_string(i);
        PZLogger::registerStringToReplace(token, kPZAccessTokenReplacement);
        PZLogger logger(kPZLoggingBehaviorPZRequests);
        serials[t].push_back(logger.loggerSerialNumber());
        serials[t].push_back(PZLogger::newSerialNumber());
        logger.appendFormat("thread %d sends %@", t, token);
        logger.emitToNSLog();
        const auto tag = static_cast<std::uint64_t>(t * kRounds + i);
        PZLogger::registerCurrentTime(kPZLoggingBehaviorPerformanceCharacteristics, tag);
        PZLogger::singleShotLogEntryTimestamp(kPZLoggingBehaviorPerformanceCharacteristics, tag, "done ");
      }
    });
  }
  for (auto& thread : threads) thread.join();

  std::set<std::uint64_t> all;
  for (const auto& list : serials) all.insert(list.begin(), list.end());
  // 3200 distinct numbers from the logger and the explicit call: no number was handed out twice.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(2 * kThreads * kRounds));
  EXPECT_EQ(*all.begin(), 1111u);
  // Each round took three numbers (the single-shot entry's logger too):
  // none was lost to a race.
  EXPECT_EQ(PZLogger::newSerialNumber(), 1111u + 3 * kThreads * kRounds);

  const auto lines = log.lines();
  // Two lines per round, the request and the timed entry. No raw token appears because each is
  // registered before its logger writes.
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(2 * kThreads * kRounds));
  for (const auto& line : lines) {
    ASSERT_EQ(line.find("token-"), std::string::npos) << line;
  }
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.ends_with("sends ACCESS_TOKEN_REMOVED"); }),
            kThreads * kRounds);
}

}  // namespace
}  // namespace fv
