#pragma once
// ChildProcess runs an executable as a child of the test, as a user or the
// demo would start it: its standard output comes back line by line through
// a pipe, each line awaited until a deadline, and its standard error goes to
// a file (or nowhere). A child still running when the object goes is
// killed and reaped, so no test leaves one behind. The child starts with
// no signal blocked and the default action for every signal the test
// process may have ignored (SIGXFSZ, SIGPIPE), as from a shell.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace fvtest {

class ChildProcess {
 public:
  // Starts `executable` with `arguments`; throws std::runtime_error when it
  // cannot. `errorLog`: where standard error goes; `workingDirectory`:
  // where it starts (empty: the test's own).
  ChildProcess(const std::string& executable, std::vector<std::string> arguments,
               const std::string& errorLog = "/dev/null", const std::string& workingDirectory = "");
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of standard output, or "" when none comes before the
  // deadline (or the output has ended).
  std::string readLine(std::chrono::milliseconds wait = std::chrono::seconds(20));
  // The same, telling an empty line from none: none when no line comes
  // before the deadline or the output has ended.
  std::optional<std::string> nextLine(std::chrono::milliseconds wait = std::chrono::seconds(20));
  void signal(int number);
  // The child's process id while it runs (for limits set from outside).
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
