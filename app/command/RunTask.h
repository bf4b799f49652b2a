#pragma once
// How a command runs one engine task: on the calling thread's run loop until
// it finishes, cancelled once when the person interrupts, and what came of
// it.
//
// Easy to get wrong: the loop is the calling thread's own; a task created on
// another thread is never run here.

#include <functional>
#include <memory>
#include <optional>

#include "app/TransferCommand.h"
#include "app/command/CommandOutput.h"
#include "engine/DefaultValue.h"
#include "engine/TaskState.h"
#include "platform/core/Clock.h"
#include "platform/runtime/RunLoop.h"

namespace fv::command {

// How long the command's loop sleeps at most between looks at its state.
constexpr platform::Duration kLoopSlice{0.25};

// What came of a task the command ran.
struct Outcome {
  DetailedState finished = DetailedState::FinishedError;
  std::optional<DetailedState> error;
  bool interrupted = false;  // the user asked for the cancel
  double seconds = 0;
  platform::MonoTime start{};
  platform::MonoTime end{};
};

// Runs the task on this thread's loop until it finishes, cancelling it once
// when interrupted; `look` (if any) is called at least every kLoopSlice
// while it runs.
template <class Task>
Outcome runTask(Task& task, ProgressPrinter& printer, const CommandOptions& options,
                std::shared_ptr<DefaultValue> values, const std::function<void()>& look = {}) {
  auto loop = platform::RunLoop::current();
  auto clock = platform::Clock::current();
  const auto start = clock->monotonicNow();
  bool cancelled = false;
  task.setOptionValues(std::move(values));
  task.run();
  auto done = [&] {
    if (options.interrupted && *options.interrupted && !cancelled) {
      cancelled = true;
      task.cancel();
    }
    return task.isFinished();
  };
  while (!done()) {
    loop->runUntil(done, kLoopSlice);
    if (look && !task.isFinished()) look();
  }
  printer.endBar();
  const auto end = clock->monotonicNow();
  return Outcome{printer.finished().value_or(DetailedState::FinishedError),
                 printer.error(),
                 cancelled,
                 (end - start).count(),
                 start,
                 end};
}

// The file server ended the transfer as failed without this side failing:
// the other side's transfer failed or stopped.
inline bool endedByTheOtherSide(const Outcome& outcome) {
  return outcome.finished == DetailedState::FinishedError && !outcome.error;
}

}  // namespace fv::command
