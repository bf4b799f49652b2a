// The ferro-keyserver executable, started as the demo starts it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/TemporaryDirectory.h"

extern char** environ;

namespace fvtest {
namespace {

using namespace std::chrono_literals;

constexpr auto kLineWait = 20s;

// A child process with its standard output on a pipe; standard error is
// dropped (one line per request).
class Process {
 public:
  explicit Process(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), FERRO_KEYSERVER_EXECUTABLE);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    int failed = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    output_ = out[0];
    if (failed != 0) throw std::runtime_error("cannot start " + arguments[0]);
  }

  ~Process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      waitForExit();
    }
    ::close(output_);
  }

  // The next line of standard output, or "" when none comes before the deadline.
  std::string readLine() {
    const auto deadline = std::chrono::steady_clock::now() + kLineWait;
    while (buffered_.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{output_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return "";
      char chunk[256];
      ssize_t got = ::read(output_, chunk, sizeof chunk);
      if (got <= 0) return "";
      buffered_.append(chunk, static_cast<size_t>(got));
    }
    auto end = buffered_.find('\n');
    std::string line = buffered_.substr(0, end);
    buffered_.erase(0, end + 1);
    return line;
  }

  void signal(int number) { ::kill(pid_, number); }

  // The exit status (or 128 + signal).
  int waitForExit() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  std::string buffered_;
};

TEST(KeyServerExecutable, PrintsItsAddressServesAndStopsOnASignal) {
  for (int stopSignal : {SIGTERM, SIGINT}) {
    TemporaryDirectory data("keyserver-main");
    Process server({"--data", data.path().string()});
    const std::string line = server.readLine();
    ASSERT_THAT(line, ::testing::MatchesRegex("ferro-keyserver listening on http://127\\.0\\.0\\.1:[0-9]+/api/v1/"));
    const std::string base = line.substr(line.find("http://"));

    httplib::Client client(base.substr(0, base.size() - std::string("/api/v1/").size()));
    auto health = client.Get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    auto created = client.Post("/api/v1/device/create", R"({"profile_name":"demo"})", "application/json");
    ASSERT_TRUE(created);
    EXPECT_THAT(created->body, ::testing::HasSubstr("\"device_id\""));

    server.signal(stopSignal);
    EXPECT_THAT(server.readLine(), ::testing::StartsWith("ferro-keyserver stopped"));
    EXPECT_EQ(server.waitForExit(), 0);
    EXPECT_TRUE(std::filesystem::is_empty(data.path()));
  }
}

TEST(KeyServerExecutable, RefusesArgumentsItDoesNotKnow) {
  const std::vector<std::vector<std::string>> cases = {{"--port"}, {"--port", "0"}, {"--port", "x"},
                                                       {"--tls", "only-one"}, {"--verbose"}};
  for (const auto& arguments : cases) {
    Process server(arguments);
    EXPECT_EQ(server.waitForExit(), 2) << arguments[0];
  }
}

}  // namespace
}  // namespace fvtest
