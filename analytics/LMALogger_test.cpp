/*
 * Tests the analytics loggers and the logging macros. It covers the default logger's level filter,
 * how the forwarding logger maps onto the tag manager, the text of a formatted log line, and that
 * dropped messages are never formatted. It also checks that LMA::thread() yields one named thread
 * however many callers reach it at once.
 */
#include "analytics/LMALogger.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "analytics/AnalyticsTestSupport.h"
#include "analytics/LMA.h"
#include "platform/core/Log.h"

namespace fv {
namespace {

using fvtest::LoggedMessage;
using platform::LogCapture;

// Level 5 lies above Verbose yet shows the same four lines, since the filter only compares
// numbers; the last check pins the default level at Warning.
TEST(LMADefaultLoggerTest, ShowsTheMessagesUpToItsLevel) {
  struct Case {
    unsigned level;
    std::vector<std::string> shown;
  } cases[] = {
      {0, {}},
      {1, {"ERROR: message"}},
      {2, {"WARNING: message", "ERROR: message"}},
      {3, {"INFO: message", "WARNING: message", "ERROR: message"}},
      {4, {"VERBOSE: message", "INFO: message", "WARNING: message", "ERROR: message"}},
      {5, {"VERBOSE: message", "INFO: message", "WARNING: message", "ERROR: message"}},
  };
  for (const auto& c : cases) {
    LMADefaultLogger logger;
    logger.setLogLevel(c.level);
    // A fresh capture each round keeps lines from earlier levels out of this round's comparison.
    LogCapture capture;
    logger.verbose("message");
    logger.info("message");
    logger.warning("message");
    logger.error("message");
    EXPECT_EQ(capture.lines(), c.shown) << "level " << c.level;
  }
  EXPECT_EQ(LMADefaultLogger().logLevel(), LMALogLevel::Warning);
}

class LMALoggerImplTest : public ::testing::Test {
 protected:
  std::shared_ptr<fvtest::RecordingTAGLogger> tagLogger = std::make_shared<fvtest::RecordingTAGLogger>();
  // Members initialise in declaration order, so tagLogger exists before scope takes it, and impl
  // forwards into the recording logger.
  fvtest::ScopedTAGLogger scope{tagLogger};
  LMALoggerImpl impl;
};

TEST_F(LMALoggerImplTest, ForwardsEachMessageToTheTagManagerAtTheSameLevel) {
  impl.verbose("v");
  impl.info("i");
  impl.warning("w");
  impl.error("e");
  EXPECT_EQ(tagLogger->messages(),
            (std::vector<LoggedMessage>{{"verbose", "v"}, {"info", "i"}, {"warning", "w"}, {"error", "e"}}));
}

TEST_F(LMALoggerImplTest, SettingItsLevelChangesNothingAndWarnsEachTime) {
  // Info is set on the tag manager so that, afterwards, both the tag manager and impl can be
  // checked to still read Info (3), which shows neither setLogLevel call reached it.
  tagLogger->setLogLevel(TAGLogLevel::Info);
  impl.setLogLevel(LMALogLevel::Verbose);
  impl.setLogLevel(LMALogLevel::None);
  const LoggedMessage warning{"warning", "GA uses LTK logger. Please use TAGManager.logger.logLevel instead."};
  EXPECT_EQ(tagLogger->messages(), (std::vector<LoggedMessage>{warning, warning}));
  EXPECT_EQ(tagLogger->logLevel(), TAGLogLevel::Info);
  EXPECT_EQ(impl.logLevel(), LMALogLevel::Info);
}

TEST_F(LMALoggerImplTest, ItsLevelFollowsTheTagManagerLevelThroughTheMapping) {
  struct Case {
    int tagLevel;
    unsigned want;
  } cases[] = {
      {-1, LMALogLevel::None},   {0, LMALogLevel::Verbose}, {1, LMALogLevel::Verbose},
      {2, LMALogLevel::Info},    {3, LMALogLevel::Warning}, {4, LMALogLevel::Error},
      {5, LMALogLevel::None},    {6, LMALogLevel::None},    {INT32_MIN, LMALogLevel::None},
  };
  for (const auto& c : cases) {
    tagLogger->setLogLevel(c.tagLevel);
    EXPECT_EQ(impl.logLevel(), c.want) << "tag-manager level " << c.tagLevel;
    EXPECT_EQ(LMALoggerImpl::gaLogLevelFromLtkLogLevel(c.tagLevel), c.want);
  }
  TAGLog::setLogger(nullptr);
  EXPECT_EQ(impl.logLevel(), LMALogLevel::Verbose) << "no tag-manager logger reads as level 0";
}

TEST(LMALogLineTest, NamesLibraryVersionFunctionFileAndLine) {
  EXPECT_EQ(lmaLogLine("-[LMA init]", "/src/analytics/LMA.cpp", 42, "Dispatcher initialization failed"),
            "LumoAnalytics 3.06 -[LMA init] (LMA.cpp:42): Dispatcher initialization failed");

  fvtest::AnalyticsLogRecorder log;
  // __LINE__ + 1 is the line of the lmaLogError call just below, which the expected text must
  // carry; the verbose call sits three lines further down, hence line + 3 at the end.
  const unsigned line = __LINE__ + 1;
  lmaLogError("Failed to save hit: %@", "disk full");
  lmaLogWarning("w");
  lmaLogInfo("i");
  lmaLogVerbose("v %d", 4);
  auto messages = log.messages();
  ASSERT_EQ(messages.size(), 4u);
  // Taken inside the same function as the calls, so it matches the function name the macros
  // record.
  const std::string function = std::source_location::current().function_name();
  EXPECT_EQ(messages[0].kind, "error");
  EXPECT_EQ(messages[0].text, lmaLogLine(function, __FILE__, line, "Failed to save hit: disk full"));
  EXPECT_EQ(messages[1].kind, "warning");
  EXPECT_EQ(messages[2].kind, "info");
  EXPECT_EQ(messages[3].kind, "verbose");
  EXPECT_TRUE(messages[3].text.ends_with("(LMALogger_test.cpp:" + std::to_string(line + 3) + "): v 4"));
}

TEST(LMALogLineTest, GoesThroughTheAnalyticsLoggersLevel) {
  auto logger = std::make_shared<LMADefaultLogger>();
  fvtest::ScopedLMALogger scope(logger);
  LogCapture capture;
  lmaLogInfo("hidden at warning");
  lmaLogWarning("shown");
  ASSERT_EQ(capture.lines().size(), 1u);
  // The "WARNING: " prefix comes from LMADefaultLogger::write, and the rest of the line is
  // lmaLogLine's text.
  EXPECT_TRUE(capture.lines()[0].starts_with("WARNING: LumoAnalytics 3.06 "));

  // With no shared logger, messages of every level are dropped rather than written, as the
  // unchanged line count shows.
  LMA::setLogger(nullptr);
  lmaLogError("silenced");
  EXPECT_EQ(capture.lines().size(), 1u);
}

TEST(LMALogLineTest, AMessageTheLoggerDropsIsNotEvenFormatted) {
  struct Counted final : platform::Object {
    std::string description() const override {
      ++described;
      return "counted";
    }
    mutable int described = 0;
  };
  auto counted = std::make_shared<Counted>();
  auto logger = std::make_shared<fvtest::RecordingLMALogger>();
  logger->setLogLevel(LMALogLevel::Warning);
  fvtest::ScopedLMALogger scope(logger);
  // Verbose and info lie above the Warning level, so the argument's description is never asked
  // for; the warning call below asks for it exactly once.
  lmaLogVerbose("%@", platform::Value(counted));
  lmaLogInfo("%@", platform::Value(counted));
  EXPECT_EQ(counted->described, 0);
  lmaLogWarning("%@", platform::Value(counted));
  EXPECT_EQ(counted->described, 1);
  EXPECT_EQ(logger->texts("warning").size(), 1u);
}

TEST(LMAThreadTest, IsOneNamedThreadStartedOnFirstUse) {
  platform::Thread* fromOtherThreads[4] = {};
  std::vector<std::thread> callers;
  // Four threads call LMA::thread() at once; each must get the same object the main thread gets
  // afterwards.
  for (auto& slot : fromOtherThreads) callers.emplace_back([&slot] { slot = &LMA::thread(); });
  for (auto& caller : callers) caller.join();
  for (auto* seen : fromOtherThreads) EXPECT_EQ(seen, &LMA::thread());

  EXPECT_EQ(LMA::thread().name(), "LMAThread");
  std::string ranOn;
  // Wait::Yes makes the call return only after the block has run, so ranOn is set before it is
  // checked.
  platform::performOn(LMA::thread(), [&] { ranOn = platform::Thread::currentName(); }, platform::Wait::Yes);
  EXPECT_EQ(ranOn, "LMAThread");
}

}  // namespace
}  // namespace fv
