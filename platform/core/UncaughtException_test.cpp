/*
 * Checks that a platform::Exception records the functions that raised it and that demangled names
 * are shortened for listing. It also checks that the uncaught-exception handler runs only for
 * named exceptions, before the earlier terminate behaviour takes over. Each death-test body runs
 * in a child process, and TearDown clears the handler so that later tests start without one.
 */
#include "platform/core/UncaughtException.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/CallStack.h"

// Raised three calls deep, each with a name of its own, so that the stack
// of the exception can be checked for all three. Exported (not static) so
// that the listing can name them.
[[gnu::noinline]] void callStackTestInnermostRaise() {
  throw platform::Exception("CallStackTestException", "three calls deep");
}
[[gnu::noinline]] void callStackTestMiddleCall() {
  callStackTestInnermostRaise();
  asm volatile("");  // keeps the call from becoming a tail jump
}
[[gnu::noinline]] void callStackTestOutermostCall() {
  callStackTestMiddleCall();
  asm volatile("");
}

namespace {

// Splits on spaces and tabs and drops empty pieces. The appended space flushes the last piece, so
// "a  b" gives {"a", "b"}.
std::vector<std::string> whitespacePieces(const std::string& line) {
  std::vector<std::string> pieces;
  std::string piece;
  for (char c : line + " ") {
    if (c == ' ' || c == '\t') {
      if (!piece.empty()) pieces.push_back(piece);
      piece.clear();
    } else {
      piece.push_back(c);
    }
  }
  return pieces;
}

TEST(CallStack, ExceptionListsTheFunctionsThatRaisedItInOrder) {
  std::vector<std::string> lines;
  try {
    callStackTestOutermostCall();
  } catch (const platform::Exception& e) {
    lines = e.callStackSymbols();
  }
  // Five lines are the fewest that cover the capture, the constructor and the three raisers
  // checked below.
  ASSERT_GE(lines.size(), 5u);
  // Lines 0 and 1 are the capture and the constructor; the raiser follows.
  const std::vector<std::string> expected = {"platform::captureCallStack", "platform::Exception::Exception",
                                             "callStackTestInnermostRaise", "callStackTestMiddleCall",
                                             "callStackTestOutermostCall"};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    const auto pieces = whitespacePieces(lines[i]);
    // Six pieces are expected: the index, the binary's name, the address, the symbol, a plus sign
    // and one piece after it. A symbol that kept a space would split into more pieces.
    ASSERT_EQ(pieces.size(), 6u);
    EXPECT_EQ(pieces[0], std::to_string(i));
    EXPECT_EQ(pieces[1], "platform_core_tests");
    // Eighteen characters is 0x followed by sixteen hex digits.
    EXPECT_TRUE(pieces[2].starts_with("0x") && pieces[2].size() == 18);
    EXPECT_EQ(pieces[3], expected[i]);
    EXPECT_EQ(pieces[4], "+");
  }
}

TEST(CallStack, SymbolNamesLoseReturnTypeParametersAndWhiteSpace) {
  const struct {
    const char* demangled;
    const char* shown;
  } cases[] = {
      {"fv::LMA::dispatch()", "fv::LMA::dispatch"},
      {"main", "main"},
      {"platform::RunLoop::runOnce(std::chrono::duration<double, std::ratio<1l, 1l> >)", "platform::RunLoop::runOnce"},
      {"void fv::apply<int, char>(int, char)", "fv::apply<int,char>"},
      {"fv::Store::count() const", "fv::Store::count"},
      {"fv::Store::take() &&", "fv::Store::take"},
      {"(anonymous namespace)::helper(int)", "(anonymous_namespace)::helper"},
      {"fv::run()::{lambda()#1}::operator()() const", "fv::run()::{lambda()#1}::operator()"},
      {"fv::Path::operator<(fv::Path const&) const", "fv::Path::operator<"},
      {"bool fv::operator<< <int>(std::ostream&, int)", "fv::operator<<_<int>"},
      {"fv::Box::operator new(unsigned long)", "fv::Box::operator_new"},
      {"fv::Store::save(int) [clone .cold] [clone .isra.0]", "fv::Store::save"},
  };
  // The cases show that return types, parameter lists, const and && qualifiers and clone suffixes
  // are dropped, while spaces left inside a name become underscores: "operator new" becomes
  // "operator_new".
  for (const auto& c : cases) EXPECT_EQ(platform::callStackSymbolName(c.demangled), c.shown) << c.demangled;
}

void printUncaughtMarker(const platform::Exception& e) {
  std::fprintf(stderr, "uncaught handler saw %s: %s\n", e.name().c_str(), e.reason().c_str());
}

void throwFromUncaughtHandler(const platform::Exception&) {
  std::fprintf(stderr, "handler about to throw\n");
  throw std::runtime_error("handler failed");
}

class UncaughtExceptionDeath : public ::testing::Test {
 protected:
  // The threadsafe style re-runs the test binary for each death test instead of forking a process
  // that already has threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  void TearDown() override { platform::setUncaughtExceptionHandler(nullptr); }
};

TEST_F(UncaughtExceptionDeath, NamedExceptionEscapingAThreadReachesTheHandlerThenAborts) {
  // The handler's line must come before the previous terminate handler's message, which shows that
  // the hook runs first and then chains on.
  EXPECT_DEATH(
      {
        platform::setUncaughtExceptionHandler(&printUncaughtMarker);
        std::thread([] { throw platform::Exception("WorkerFault", "escaped the worker"); }).join();
      },
      "uncaught handler saw WorkerFault: escaped the worker.*terminate called after throwing");
}

// _Exit leaves at once with status 3, so a run of the handler can be told apart from an abort by
// SIGABRT.
void exitFromUncaughtHandler(const platform::Exception&) { std::_Exit(3); }

TEST_F(UncaughtExceptionDeath, OtherExceptionTypesGoStraightToTheTerminateBehaviour) {
  // Had the handler run, the child would have exited with 3 instead.
  EXPECT_EXIT(
      {
        platform::setUncaughtExceptionHandler(&exitFromUncaughtHandler);
        std::thread([] { throw std::logic_error("not a named one"); }).join();
      },
      ::testing::KilledBySignal(SIGABRT), "terminate called after throwing an instance of 'std::logic_error'");
}

// The hook swallows the handler's runtime_error, so the terminate message still names the original
// platform::Exception.
TEST_F(UncaughtExceptionDeath, AHandlerThatThrowsStillEndsInTheTerminateBehaviour) {
  EXPECT_DEATH(
      {
        platform::setUncaughtExceptionHandler(&throwFromUncaughtHandler);
        std::thread([] { throw platform::Exception("MainFault", "escaped main"); }).join();
      },
      "handler about to throw.*terminate called after throwing an instance of 'platform::Exception'");
}

// This test runs in the test process itself, so it needs no handler left from an earlier test; the
// death tests set theirs inside the child and clear it in TearDown.
TEST(UncaughtException, HandlerIsReadBackAndRemoved) {
  EXPECT_EQ(platform::uncaughtExceptionHandler(), nullptr);
  platform::setUncaughtExceptionHandler(&printUncaughtMarker);
  EXPECT_EQ(platform::uncaughtExceptionHandler(), &printUncaughtMarker);
  platform::setUncaughtExceptionHandler(nullptr);
  EXPECT_EQ(platform::uncaughtExceptionHandler(), nullptr);
}

}  // namespace
