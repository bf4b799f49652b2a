/*
 * Tests the platform log through its public calls. Each test either installs a sink with
 * setLogSink or opens a LogCapture, then logs and checks the lines collected. Tests that swap the
 * sink put the previous one back, so later tests in the same process see the log as it was. The
 * cases cover capture and restoration, the discarding sink that skips formatting, once-only lines
 * and how a capture resets their record, lines staying whole across threads, and masking of
 * secrets and JSON members.
 */
#include "platform/core/Log.h"

#include <gtest/gtest.h>

#include <thread>

namespace platform {
namespace {

TEST(Log, CaptureCollectsLinesAndRestoresThePreviousSink) {
  std::vector<std::string> outer;
  // The replaced sink is kept so the last step can reinstall it; this lambda captures a local
  // vector, so it must not stay installed past the test.
  LogSink before = setLogSink([&](std::string_view line) { outer.emplace_back(line); });
  {
    LogCapture capture;
    // A single trailing line break is dropped, so the captured line reads "plain line".
    log("plain line\n");
    logf("response code => %d", 200);
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"plain line", "response code => 200"}));
    EXPECT_TRUE(capture.contains("code => 2"));
    capture.clear();
    EXPECT_TRUE(capture.lines().empty());
  }
  // The capture's destructor reinstalled the outer sink, so this line reaches `outer`, and nothing
  // logged inside the scope did.
  log("after");
  EXPECT_EQ(outer, (std::vector<std::string>{"after"}));
  setLogSink(std::move(before));
}

// Counts how often a line that names it is built.
struct CountedDescription {
  mutable int built = 0;
  std::string description() const {
    ++built;
    return "counted";
  }
};

TEST(Log, TheDiscardingSinkBuildsNoLineAndACaptureInsideItHearsThemAll) {
  const LogSink before = setLogSink(discardLogLine);
  CountedDescription counted;
  EXPECT_FALSE(isLogging());
  // With the discarding sink installed, logf returns before formatting, so description() is never
  // called and built stays 0.
  logf("dropped: %@", counted);
  EXPECT_EQ(counted.built, 0);
  {
    LogCapture capture;
    // The capture replaces the discarding sink, so isLogging turns true and the next logf formats
    // its line, making built 1.
    EXPECT_TRUE(isLogging());
    logf("heard: %@", counted);
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"heard: counted"}));
  }
  EXPECT_FALSE(isLogging());
  logf("dropped again: %@", counted);
  // Only the formatting under the capture was counted: 0 before it, 1 inside it, none after it.
  EXPECT_EQ(counted.built, 1);
  // Any other sink, the standard error's (none) among them, hears lines.
  setLogSink([](std::string_view) {});
  EXPECT_TRUE(isLogging());
  setLogSink(before);
}

TEST(Log, LogOnceWritesEachDistinctLineOnce) {
  LogCapture capture;
  for (int i = 0; i < 3; ++i) {
    // Three rounds of two distinct texts give two lines: logfOnce formats first and the record
    // keys on the finished text.
    logfOnce("Log test: %@ is not set", "FVFirstKey");
    logOnce("Log test: FVSecondKey is not set");
  }
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{"Log test: FVFirstKey is not set", "Log test: FVSecondKey is not set"}));
}

// A test that captures the log sees a once-only line even when an earlier
// test of the same process said it already; after the capture the process
// remembers what it had said before.
TEST(Log, ACaptureHearsOnceOnlyLinesAfreshAndPutsTheRecordBack) {
  LogCapture outer;
  // The outer capture hears this even if an earlier test said it, because a capture starts with a
  // fresh record.
  logOnce("Log test: FVThirdKey is not set");
  {
    LogCapture inner;
    // The inner capture starts its own fresh record, so this repeat is heard again.
    logOnce("Log test: FVThirdKey is not set");
    logOnce("Log test: FVFourthKey is not set");
    EXPECT_EQ(inner.lines(),
              (std::vector<std::string>{"Log test: FVThirdKey is not set", "Log test: FVFourthKey is not set"}));
  }
  // The outer capture's record is put back, holding the third key but not the fourth, so only the
  // next line reaches it.
  logOnce("Log test: FVThirdKey is not set");
  logOnce("Log test: FVFourthKey is not set");
  EXPECT_EQ(outer.lines(),
            (std::vector<std::string>{"Log test: FVThirdKey is not set", "Log test: FVFourthKey is not set"}));
}

TEST(Log, LinesFromManyThreadsStayWhole) {
  LogCapture capture;
  constexpr int kThreads = 4, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      // Each line puts its thread and index between fixed start and end words, so two lines mixed
      // together would fail the checks below.
      for (int i = 0; i < kLines; ++i) logf("thread %d line %d end", t, i);
    });
  for (auto& th : threads) th.join();
  const auto lines = capture.lines();
  // 4 threads of 200 lines each give 800; a lost or split line changes the count.
  ASSERT_EQ(lines.size(), std::size_t{kThreads * kLines});
  for (const auto& line : lines) {
    EXPECT_TRUE(line.starts_with("thread ")) << line;
    EXPECT_TRUE(line.ends_with(" end")) << line;
  }
}

TEST(Log, RedactNeverShowsAnyPartOfTheSecret) {
  EXPECT_EQ(redact("hunter2"), "********");
  // A 30-character secret and a 1-character one give the same mask, so the length does not show.
  EXPECT_EQ(redact("a-very-long-access-token-value"), redact("x"));
}

TEST(Log, RedactJsonMembersMasksNamedValues) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"user":"bob","password":"s3cret"})", R"({"user":"bob","password":"********"})"},
      {R"({ "Password" :  "s\"ec\\ret" , "n":1})", R"({ "Password" :  "********" , "n":1})"},
      {R"({"access_token":12345,"x":true})", R"({"access_token":"********","x":true})"},
      {R"({"a":{"refresh_token":{"k":"}"}},"b":[1]})", R"({"a":{"refresh_token":"********"},"b":[1]})"},
      {R"({"note":"password","list":["password"]})", R"({"note":"password","list":["password"]})"},
      {R"({"pass\u0077ord":"p"})", R"({"pass\u0077ord":"********"})"},
      {R"({"password":"cut off)", R"({"password":"********")"},
      {R"({"password":)", R"({"password":)"},
      {"not json at all", "not json at all"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(redactJsonMembers(c.in, {"password", "access_token", "refresh_token"}), c.want) << c.in;
  // The overload taking a vector of names masks the same way as the list overload.
  EXPECT_EQ(redactJsonMembers(R"({"client_secret":"z"})", std::vector<std::string>{"client_secret"}),
            R"({"client_secret":"********"})");
}

}  // namespace
}  // namespace platform
