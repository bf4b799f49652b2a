/*
 * Tests the default logger's level filter, the facade's forwarding, the empty slot, and replacing
 * the logger while other threads log. The logger is process-wide, so TAGLogTest saves it and its
 * level when built and puts both back in TearDown.
 */
#include "analytics/TAGLog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "analytics/AnalyticsTestSupport.h"
#include "platform/core/Log.h"

namespace fv {
namespace {

using platform::LogCapture;

void logEveryKind(TAGLogger& logger) {
  logger.verbose("message");
  logger.debug("message");
  logger.info("message");
  logger.warning("message");
  logger.error("message");
}

// Tries each level from -1 to 6 against one message of every kind. -1, read unsigned, counts as
// above Error, so like 5 and 6 it shows nothing.
TEST(TAGDefaultLoggerTest, ShowsTheMessagesAtItsLevelAndAbove) {
  struct Case {
    int level;
    std::vector<std::string> shown;
  } cases[] = {
      {-1, {}},
      {0, {"verbose", "debug", "info", "warning", "error"}},
      {1, {"debug", "info", "warning", "error"}},
      {2, {"info", "warning", "error"}},
      {3, {"warning", "error"}},
      {4, {"error"}},
      {5, {}},
      {6, {}},
  };
  for (const auto& c : cases) {
    TAGDefaultLogger logger;
    logger.setLogLevel(c.level);
    LogCapture capture;
    logEveryKind(logger);
    std::vector<std::string> want;
    for (const auto& kind : c.shown) want.push_back("LumoTagManager " + kind + ": message");
    EXPECT_EQ(capture.lines(), want) << "level " << c.level;
  }
}

class TAGLogTest : public ::testing::Test {
 protected:
  // Whatever a test installs, the next one finds the logger as it was.
  std::shared_ptr<TAGLogger> saved_ = TAGLog::logger();
  // The level is saved apart from the logger because tests change it on that same object, and
  // restoring the pointer alone would not undo that.
  int savedLevel_ = saved_ ? saved_->logLevel() : 0;
  void TearDown() override {
    TAGLog::setLogger(saved_);
    if (saved_) saved_->setLogLevel(savedLevel_);
  }
};

TEST_F(TAGLogTest, StartsWithADefaultLoggerAtWarning) {
  ASSERT_TRUE(std::dynamic_pointer_cast<TAGDefaultLogger>(TAGLog::logger()));
  EXPECT_EQ(TAGLog::logLevel(), TAGLogLevel::Warning);
  LogCapture capture;
  TAGLog::warning("disk full");
  TAGLog::info("container loaded");
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"LumoTagManager warning: disk full"});
}

TEST_F(TAGLogTest, PassesEveryMessageToTheCurrentLoggerWhateverItsLevel) {
  auto logger = std::make_shared<fvtest::RecordingTAGLogger>();
  // At None a TAGDefaultLogger would show nothing. The recording logger still receives all five
  // messages, which shows the facade does no filtering of its own.
  logger->setLogLevel(TAGLogLevel::None);
  TAGLog::setLogger(logger);
  TAGLog::error("e");
  TAGLog::warning("w");
  TAGLog::info("i");
  TAGLog::debug("d");
  TAGLog::verbose("v");
  EXPECT_EQ(logger->messages(), (std::vector<fvtest::LoggedMessage>{
                                    {"error", "e"}, {"warning", "w"}, {"info", "i"}, {"debug", "d"}, {"verbose", "v"}}));
  EXPECT_EQ(TAGLog::logger(), logger);
  EXPECT_EQ(TAGLog::logLevel(), TAGLogLevel::None);
}

TEST_F(TAGLogTest, NoLoggerSilencesEveryLevelAndAnswersLevelZero) {
  // The reference stays valid after setLogger(nullptr) because saved_ still owns the logger.
  // Setting it to Verbose shows that the silence comes from the empty slot, not from the level.
  TAGLogger& old = *TAGLog::logger();
  old.setLogLevel(TAGLogLevel::Verbose);
  TAGLog::setLogger(nullptr);
  LogCapture capture;
  TAGLog::error("e");
  TAGLog::warning("w");
  TAGLog::info("i");
  TAGLog::debug("d");
  TAGLog::verbose("v");
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_EQ(TAGLog::logger(), nullptr);
  EXPECT_EQ(TAGLog::logLevel(), 0);
}

// Loggers that count into one total; each is dropped by the facade alone.
class CountingLogger final : public TAGLogger {
 public:
  explicit CountingLogger(std::atomic<long>& total) : total_(total) {}
  void error(std::string_view) override { total_.fetch_add(1, std::memory_order_relaxed); }
  void warning(std::string_view) override { total_.fetch_add(1, std::memory_order_relaxed); }
  void info(std::string_view) override { total_.fetch_add(1, std::memory_order_relaxed); }
  void debug(std::string_view) override { total_.fetch_add(1, std::memory_order_relaxed); }
  void verbose(std::string_view) override { total_.fetch_add(1, std::memory_order_relaxed); }
  void setLogLevel(int) override {}
  int logLevel() const override { return 0; }

 private:
  std::atomic<long>& total_;
};

// Eight threads log 2000 messages each while the main thread installs 500 fresh counters that
// share one total. The total must reach 16000, so no call may see a freed or missing logger.
TEST_F(TAGLogTest, ReplacingTheLoggerWhileEightThreadsLogLosesNoMessage) {
  constexpr int kThreads = 8;
  constexpr int kMessagesEach = 2000;
  std::atomic<long> total{0};
  TAGLog::setLogger(std::make_shared<CountingLogger>(total));

  // The count is kThreads + 1 so that the main thread's replacements start together with the
  // logging threads.
  std::latch start(kThreads + 1);
  std::vector<std::thread> loggers;
  for (int t = 0; t < kThreads; ++t) {
    loggers.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < kMessagesEach; ++i) {
        TAGLog::error("message");
        (void)TAGLog::logLevel();
      }
    });
  }
  start.arrive_and_wait();
  for (int i = 0; i < 500; ++i) TAGLog::setLogger(std::make_shared<CountingLogger>(total));
  for (auto& thread : loggers) thread.join();

  EXPECT_EQ(total.load(), long{kThreads} * kMessagesEach);
}

}  // namespace
}  // namespace fv
