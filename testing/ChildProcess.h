#pragma once
// ChildProcess runs an executable as a child of the test, as a user or the
// demo would start it: its standard output comes back line by line through
// a pipe, each line awaited until a deadline, and its standard error goes to
// a file (or nowhere). A child still running when the object goes is
// killed and reaped, so no test leaves one behind.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace fvtest {

class ChildProcess {
 public:
  // Starts `executable` with `arguments`; throws std::runtime_error when it
  // cannot. `errorLog`: where standard error goes.
  ChildProcess(const std::string& executable, std::vector<std::string> arguments,
               const std::string& errorLog = "/dev/null");
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of standard output, or "" when none comes before the
  // deadline (or the output has ended).
  std::string readLine(std::chrono::milliseconds wait = std::chrono::seconds(20));
  void signal(int number);
  pid_t pid() const { return pid_; }
  // Waits for the child to end: its exit status, or 128 + the signal that
  // ended it.
  int waitForExit();
  // As above, but gives up at the deadline: nothing when the child still runs.
  std::optional<int> waitForExit(std::chrono::milliseconds within);

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  std::string buffered_;
};

}  // namespace fvtest
