// The manual env's timers against a real io_context run on the test's
// thread: what an advance fires and in which order, and what setting a
// timer again, cancelling or destroying it does to a wait under way.

#include "server/work/ServerEnv.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fvserver {
namespace {

using std::chrono::seconds;

// One loop run on the test's thread and a manual env whose wall time starts at a fixed second, so
// the tests can check exact wall seconds.
class ManualServerEnvTest : public testing::Test {
 protected:
  // Runs what the loop has been handed, without waiting for more.
  void drain() {
    // poll() leaves the context stopped once it runs out of work, and a stopped context runs
    // nothing more until restart().
    loop_.restart();
    loop_.poll();
  }
  ServerEnv::Handler record(std::string name) {
    return [this, name](const boost::system::error_code& error) {
      // Each outcome is recorded as the name plus :aborted, :error or :fired, so one vector checks
      // both the order and the result.
      events_.push_back(name + (error == boost::asio::error::operation_aborted ? ":aborted" : error ? ":error" : ":fired"));
    };
  }

  boost::asio::io_context loop_;
  ManualServerEnv env_{platform::Date::fromSeconds(1'700'000'000)};
  std::vector<std::string> events_;
};

TEST_F(ManualServerEnvTest, TimeStandsStillUntilAdvancedAndWallAndMonotonicMoveTogether) {
  const auto start = env_.monotonicNow();
  EXPECT_EQ(env_.wallNow().secondsSince1970, 1'700'000'000);
  EXPECT_EQ(env_.monotonicNow(), start);
  env_.advance(seconds(90));
  // The negative step is ignored, so the net advance stays 90 s.
  env_.advance(seconds(-5));
  EXPECT_EQ(env_.monotonicNow() - start, seconds(90));
  EXPECT_EQ(env_.wallNow().secondsSince1970, 1'700'000'090);
}

TEST_F(ManualServerEnvTest, AnAdvanceFiresTheTimersDueEarliestFirstAndOnlyOnTheLoop) {
  ServerTimer late(env_, loop_);
  ServerTimer early(env_, loop_);
  ServerTimer later(env_, loop_);
  late.expiresAfter(seconds(30));
  early.expiresAfter(seconds(10));
  later.expiresAfter(seconds(31));
  late.asyncWait(record("late"));
  early.asyncWait(record("early"));
  later.asyncWait(record("later"));
  // late is exactly 30 s out. The waits were set on this same thread, so the call returns at once.
  ASSERT_TRUE(env_.awaitTimers(seconds(30)));

  // After 29 s only early (10 s) is due; late needs 1 s more and later 2 s more.
  env_.advance(seconds(29));
  EXPECT_TRUE(events_.empty()) << "handlers are posted, never run by the advance";
  drain();
  EXPECT_EQ(events_, std::vector<std::string>({"early:fired"}));
  env_.advance(seconds(1));
  drain();
  EXPECT_EQ(events_, std::vector<std::string>({"early:fired", "late:fired"}));
  // later, due at 31 s, still waits at 30 s.
  EXPECT_EQ(env_.waitingTimers(), 1u);
}

TEST_F(ManualServerEnvTest, SettingCancellingOrDestroyingATimerEndsItsWaitAsAborted) {
  ServerTimer reset(env_, loop_);
  ServerTimer cancelled(env_, loop_);
  auto destroyed = std::make_unique<ServerTimer>(env_, loop_);
  // All three expire 5 s from now.
  for (ServerTimer* timer : {&reset, &cancelled, destroyed.get()}) timer->expiresAfter(seconds(5));
  reset.asyncWait(record("reset"));
  cancelled.asyncWait(record("cancelled"));
  destroyed->asyncWait(record("destroyed"));

  reset.expiresAfter(seconds(20));
  cancelled.cancel();
  destroyed.reset();
  // The advance passes the old 5 s expiries, yet nothing fires: each wait has already ended, and
  // reset now expires 20 s from the earlier now.
  env_.advance(seconds(10));
  drain();
  EXPECT_EQ(events_, std::vector<std::string>({"reset:aborted", "cancelled:aborted", "destroyed:aborted"}));

  // Set again, it counts from the time it was set.
  reset.asyncWait(record("reset"));
  // reset was set for 20 s when now was 0. Now is 10 s, so 9 s more reaches 19 s and leaves it
  // waiting, and 1 s more reaches 20 s.
  env_.advance(seconds(9));
  drain();
  EXPECT_EQ(events_.size(), 3u);
  env_.advance(seconds(1));
  drain();
  EXPECT_EQ(events_.back(), "reset:fired");
}

TEST_F(ManualServerEnvTest, AWaitOnATimeAlreadyPastFiresWithoutAnAdvance) {
  ServerTimer timer(env_, loop_);
  // An expiry equal to now counts as already past.
  timer.expiresAt(env_.monotonicNow());
  timer.asyncWait(record("past"));
  // Even a wait that is already due is posted, not run inside asyncWait.
  EXPECT_TRUE(events_.empty());
  drain();
  EXPECT_EQ(events_, std::vector<std::string>({"past:fired"}));
}

TEST_F(ManualServerEnvTest, AwaitingATimerSetOnAnotherThreadSeesItOnceItWaits) {
  ServerTimer timer(env_, loop_);
  // A zero real timeout checks once: no timer is waiting yet.
  EXPECT_FALSE(env_.awaitTimers(seconds(3), 1, std::chrono::milliseconds(0)));
  std::thread setter([&] {
    timer.expiresAfter(seconds(3));
    timer.asyncWait(record("set"));
  });
  // Blocks in real time until the other thread's asyncWait notifies the env.
  EXPECT_TRUE(env_.awaitTimers(seconds(3)));
  setter.join();
  // The only wait is 3 s out, so asking for 4 s finds none.
  EXPECT_FALSE(env_.awaitTimers(seconds(4), 1, std::chrono::milliseconds(0))) << "another wait";
  env_.advance(seconds(3));
  drain();
  EXPECT_EQ(events_, std::vector<std::string>({"set:fired"}));
}

TEST_F(ManualServerEnvTest, FreeBytesAreTheTestsWhileSetAndTheDisksOtherwise) {
  const auto disk = SystemServerEnv().freeBytes(std::filesystem::temp_directory_path());
  ASSERT_TRUE(disk);
  EXPECT_GT(*disk, 0u);
  env_.setFreeBytes(1234);
  EXPECT_EQ(env_.freeBytes(std::filesystem::temp_directory_path()), 1234u);
  env_.setFreeBytes(std::nullopt);
  EXPECT_TRUE(env_.freeBytes(std::filesystem::temp_directory_path()));
  // statvfs fails on a missing path, and freeBytes gives nullopt.
  EXPECT_FALSE(env_.freeBytes("/no/such/folder/here")) << "nothing when it cannot tell";
}

// The manual env's disk faults, each over the real file until lifted: a
// read fails from the bad offset on, while the bytes before it still read
// (a read across it comes back short); a removal fails and removes nothing.
// A path already gone is no failure.
TEST_F(ManualServerEnvTest, ReadsPastTheBadOffsetAndRemovalsFailWhileSet) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("fv-server-env-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::filesystem::path file = folder / "f";
  std::ofstream(file) << "0123456789";
  const int fd = env_.openFile(file, O_RDONLY);
  ASSERT_GE(fd, 0);
  char read[16];

  env_.failReadsFrom(4);
  // A 16-byte read from 0 is cut to the 4 bytes before offset 4.
  ASSERT_EQ(env_.readAt(fd, read, sizeof read, 0), 4);
  EXPECT_EQ(std::string(read, 4), "0123");
  // errno is cleared, so the check sees only what readAt set.
  errno = 0;
  EXPECT_EQ(env_.readAt(fd, read, sizeof read, 4), -1);
  EXPECT_EQ(errno, EIO);
  env_.failReadsFrom(std::nullopt);
  // Once lifted, the same read gets the rest of the 10-byte file: 6 bytes, short of 16 at the end.
  ASSERT_EQ(env_.readAt(fd, read, sizeof read, 4), 6);
  EXPECT_EQ(std::string(read, 6), "456789");
  ::close(fd);

  env_.failRemovals(true);
  // A set error_code converts to true.
  EXPECT_TRUE(env_.removeFile(file));
  EXPECT_TRUE(env_.removeAll(folder));
  EXPECT_TRUE(std::filesystem::exists(file)) << "a failed removal removed it";
  env_.failRemovals(false);
  EXPECT_FALSE(env_.removeFile(file));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(env_.removeFile(file)) << "already gone";
  EXPECT_FALSE(env_.removeAll(folder));
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(SystemServerEnvTest, ItsWallTimeIsTheClockGivenAndItsTimersAsiosOnTheRealClock) {
  // A manual wall clock, while the timers and monotonic time stay real.
  auto wall = std::make_shared<platform::ManualClock>(platform::Date::fromSeconds(1'000));
  SystemServerEnv env(wall);
  EXPECT_EQ(env.wallNow().secondsSince1970, 1'000);
  boost::asio::io_context loop;
  ServerTimer timer(env, loop);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_GE(env.monotonicNow(), before);
  bool fired = false;
  // The expiry is already past, so run() returns after the one handler with no real delay.
  timer.expiresAt(before);
  timer.asyncWait([&](const boost::system::error_code& error) { fired = !error; });
  loop.run();
  EXPECT_TRUE(fired);
}

}  // namespace
}  // namespace fvserver
