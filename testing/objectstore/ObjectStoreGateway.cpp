#include "testing/objectstore/ObjectStoreGateway.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>

extern char** environ;

namespace fvtest {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Generous: the daemons start under a loaded machine's scheduler.
constexpr auto kStartDeadline = 240s;
constexpr auto kStopDeadline = 60s;

// Waits up to `wait` for the child to end (on its pidfd: the script's
// output pipe is also held by the daemons it started, so its end says
// nothing): its wait status, or nothing when it still runs.
std::optional<int> awaitExit(pid_t pid, Clock::duration wait) {
  // By system call: the C library's header for it lacks C linkage for C++.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd ended{pidfd, POLLIN, 0};
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
    const int ready = ::poll(&ended, 1, static_cast<int>(milliseconds));
    ::close(pidfd);
    if (ready <= 0) return std::nullopt;
  }
  int status = 0;
  if (::waitpid(pid, &status, pidfd >= 0 ? WNOHANG : 0) != pid) return std::nullopt;
  return status;
}

// One line of `fd`, until the deadline; nothing at the end of the output.
std::optional<std::string> readLine(int fd, std::string& buffered, Clock::time_point deadline) {
  for (;;) {
    if (auto newline = buffered.find('\n'); newline != std::string::npos) {
      std::string line = buffered.substr(0, newline);
      buffered.erase(0, newline + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left)) <= 0) continue;
    char bytes[512];
    const ssize_t got = ::read(fd, bytes, sizeof bytes);
    if (got <= 0) return std::nullopt;
    buffered.append(bytes, static_cast<size_t>(got));
  }
}

std::string value(const std::string& file, const std::string& name) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(name + "=")) return line.substr(name.size() + 1);
  }
  throw std::runtime_error("ObjectStoreGateway: " + name + " is missing from " + file);
}

}  // namespace

ObjectStoreGateway::ObjectStoreGateway() {
  const auto started = Clock::now();
  int input[2];
  int output[2];
  if (::pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("ObjectStoreGateway: no pipe");
  if (::pipe2(output, O_CLOEXEC) != 0) {
    ::close(input[0]);
    ::close(input[1]);
    throw std::runtime_error("ObjectStoreGateway: no pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  // The script starts with the default action for every signal the test
  // may have ignored or blocked, as from a shell.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string program = FERRO_START_RGW;
  char* argv[] = {program.data(), nullptr};
  const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(input[0]);
  ::close(output[1]);
  if (spawned != 0) {
    ::close(input[1]);
    ::close(output[0]);
    pid_ = -1;
    throw std::runtime_error("ObjectStoreGateway: cannot start " + program);
  }
  owner_ = ::getpid();
  input_ = input[1];

  std::string buffered;
  std::optional<std::string> line;
  while ((line = readLine(output[0], buffered, started + kStartDeadline))) {
    if (line->starts_with("ready ")) break;
  }
  ::close(output[0]);
  if (!line) {
    ::close(input_);
    input_ = -1;
    auto status = awaitExit(pid_, kStopDeadline);
    if (!status) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 77) {
      throw ObjectStoreUnavailable(
          "the object store's programs are not installed (scripts/setup --test installs ceph-mon, ceph-osd, "
          "radosgw and ceph-common)");
    }
    throw std::runtime_error("ObjectStoreGateway: start-rgw did not start a gateway (its reasons are on standard error)");
  }
  startSeconds_ = std::chrono::duration<double>(Clock::now() - started).count();
  const std::string credentials = line->substr(6) + "/s3.env";
  try {
    endpoint_ = {value(credentials, "ENDPOINT"), value(credentials, "REGION"), value(credentials, "ACCESS_KEY"),
                 value(credentials, "SECRET_KEY")};
  } catch (...) {
    stop();
    throw;
  }
}

ObjectStoreGateway::~ObjectStoreGateway() { stop(); }

void ObjectStoreGateway::stop() {
  // A process forked from the test's leaves the gateway to the test.
  if (pid_ <= 0 || ::getpid() != owner_) return;
  // The end of its input: the script stops its daemons and removes its folder.
  ::close(input_);
  input_ = -1;
  if (!awaitExit(pid_, kStopDeadline)) {
    ::kill(pid_, SIGTERM);
    if (!awaitExit(pid_, kStopDeadline)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_ = -1;
}

ObjectStoreGateway& ObjectStoreGateway::shared() {
  static std::mutex mutex;
  static std::unique_ptr<ObjectStoreGateway> gateway;
  static std::optional<std::string> failed;
  static bool unavailable = false;
  std::lock_guard lock(mutex);
  if (gateway) return *gateway;
  if (failed) {
    if (unavailable) throw ObjectStoreUnavailable(*failed);
    throw std::runtime_error(*failed);
  }
  // A port the script chose can be taken by another process before its
  // daemon binds it: such a start fails, and another picks fresh ports.
  constexpr int kAttempts = 3;
  for (int attempt = 1; !gateway; ++attempt) {
    try {
      gateway = std::make_unique<ObjectStoreGateway>();
    } catch (const ObjectStoreUnavailable& e) {
      failed = e.what();
      unavailable = true;
      throw;
    } catch (const std::exception& e) {
      if (attempt < kAttempts) continue;
      failed = e.what();
      throw;
    }
  }
  return *gateway;
}

bool ObjectStoreGateway::required() {
  const char* value = std::getenv("FERRO_REQUIRE_OBJECT_STORE");
  return value != nullptr && *value != '\0' && std::string(value) != "0";
}

}  // namespace fvtest
