/*
 * Starts an executable with posix_spawn, piping its standard output back to the parent and sending
 * its standard error to a file. The parent reads that output line by line against deadlines, and
 * can signal the child, wait for it, or kill it. nextLine keeps bytes after the last newline in
 * buffered_, so the next call starts with them. pid_ is -1 once the child is reaped or never
 * started, which turns signal, both waits and the destructor's kill into no-ops.
 */
#include "testing/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace fvtest {

ChildProcess::ChildProcess(const std::string& executable, std::vector<std::string> arguments,
                           const std::string& errorLog, const std::string& workingDirectory) {
  // argv[0] is also the path given to posix_spawn, which does not search PATH, so `executable`
  // must be a path.
  arguments.insert(arguments.begin(), executable);
  int out[2];
  // O_CLOEXEC keeps both pipe ends out of the child apart from the dup2 copy on standard output,
  // so only that copy holds the pipe open on the child's side.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!workingDirectory.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // The child starts with default handling of SIGXFSZ and SIGPIPE and with no signals blocked,
  // whatever the test process has set.
  sigaddset(&defaults, SIGXFSZ);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const int failed = posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(out[1]);
  output_ = out[0];
  if (failed != 0) {
    pid_ = -1;
    ::close(output_);
    throw std::runtime_error("cannot start " + executable);
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    waitForExit();
  }
  ::close(output_);
}

std::string ChildProcess::readLine(std::chrono::milliseconds wait) { return nextLine(wait).value_or(""); }

std::optional<std::string> ChildProcess::nextLine(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (buffered_.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{output_, POLLIN, 0};
    // poll waits at most the time left; a timeout, a poll error or a deadline already passed gives
    // nothing and keeps the buffered bytes.
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char chunk[256];
    const ssize_t got = ::read(output_, chunk, sizeof chunk);
    // End of output or a read error also gives nothing; a last line without a newline stays in
    // buffered_.
    if (got <= 0) return std::nullopt;
    buffered_.append(chunk, static_cast<std::size_t>(got));
  }
  const auto end = buffered_.find('\n');
  std::string line = buffered_.substr(0, end);
  // Removes the line and its newline: buffered_ "ab\ncd" gives "ab" and keeps "cd".
  buffered_.erase(0, end + 1);
  return line;
}

void ChildProcess::signal(int number) {
  if (pid_ > 0) ::kill(pid_, number);
}

int ChildProcess::waitForExit() {
  if (pid_ <= 0) return -1;
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  // A child ended by SIGKILL, signal 9, reports 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds within) {
  // An already reaped or never started child gives -1 here too, not nullopt.
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // No signal tells the parent here: look again after a short wait.
    ::poll(nullptr, 0, 10);
  }
}

}  // namespace fvtest
