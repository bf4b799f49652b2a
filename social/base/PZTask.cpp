/*
 * Implements PZTask by routing every completion through tryComplete. It stores one outcome under
 * the recursive monitor, wakes waiters through waitMutex_ and finishedCondition_, then fires and
 * drops the stored callbacks. dependentTaskWithBlock stores a callback while the task is pending,
 * or fires it at once if the task is done. Either way the callback only queues runContinuation,
 * which calls the block, turns a throw into an exception on the follower, and makes the follower
 * repeat any task the block returns. The static makers build on these: completed tasks, a join
 * over several tasks, and a timed task.
 */
#include "social/base/PZTask.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "platform/core/Log.h"
#include "platform/core/Mutex.h"
#include "platform/runtime/RunLoop.h"

namespace fv {

using platform::Value;
namespace names = platform::exception_names;

namespace {

// Used by the raising setters once their try form reports that the task was already complete.
[[noreturn]] void raiseCompleted(const char* reason) {
  throw platform::Exception(names::kInternalInconsistency, reason);
}

}  // namespace

void logOperationOnMainThread() {
  platform::log(
      "Warning: A long-running PZTask operation is being executed on the main thread. \n"
      " Break on logOperationOnMainThread() to debug.");
}

// --- Making

std::shared_ptr<PZTask> PZTask::make() { return std::make_shared<PZTask>(ConstructionKey{}); }

std::shared_ptr<PZTaskCompletionSource> PZTaskCompletionSource::taskCompletionSource() {
  return std::make_shared<PZTaskCompletionSource>(ConstructionKey{});
}

// Each maker completes a task no one else holds yet, so the raising setter cannot find it already
// complete.
std::shared_ptr<PZTask> PZTask::taskWithResult(Value result) {
  auto task = make();
  task->setResult(std::move(result));
  return task;
}

std::shared_ptr<PZTask> PZTask::taskWithError(platform::Error error) {
  auto task = make();
  task->setError(std::move(error));
  return task;
}

std::shared_ptr<PZTask> PZTask::taskWithException(platform::Exception exception) {
  auto task = make();
  task->setException(std::move(exception));
  return task;
}

std::shared_ptr<PZTask> PZTask::cancelledTask() {
  auto task = make();
  task->cancel();
  return task;
}

std::shared_ptr<PZTask> PZTask::taskDependentOnTasks(const std::vector<std::shared_ptr<PZTask>>& tasks) {
  // Null entries are checked before the empty case, and a null entry raises even when other tasks
  // are valid.
  if (std::any_of(tasks.begin(), tasks.end(), [](const auto& task) { return !task; }))
    throw platform::Exception(names::kInvalidArgument, "taskDependentOnTasks: the list holds a null task");
  if (tasks.empty()) return taskWithResult(Value());
  auto joined = make();
  // The counter is shared by one continuation per task. fetch_sub answers the previous value, so
  // only the last to finish sees 1. With three tasks the values are 3, 2, 1, and the third
  // completes joined. The followers these calls answer are dropped, because joined stays alive
  // through the captures.
  auto remaining = std::make_shared<std::atomic<std::int32_t>>(static_cast<std::int32_t>(tasks.size()));
  for (const auto& task : tasks) {
    task->dependentTaskWithBlock([joined, remaining](const std::shared_ptr<PZTask>&) {
      if (remaining->fetch_sub(1) == 1) joined->trySetResult(Value());
      return Value();
    });
  }
  return joined;
}

std::shared_ptr<PZTask> PZTask::taskWithDelay(platform::MonoTime when) {
  auto task = make();
  // A deadline already passed gives a negative delay, which is clamped to zero so the task
  // completes as soon as the queue runs it.
  const platform::Duration delay = when - platform::Clock::current()->monotonicNow();
  platform::DispatchQueue::global(platform::Priority::Default)
      ->after(std::max(delay, platform::Duration(0)), [task] { task->trySetResult(Value()); });
  return task;
}

// --- State

Value PZTask::result() const {
  platform::MutexLock monitor(monitor_);
  return result_;
}

std::optional<platform::Error> PZTask::error() const {
  platform::MutexLock monitor(monitor_);
  return error_;
}

std::exception_ptr PZTask::exception() const {
  platform::MutexLock monitor(monitor_);
  return exception_;
}

bool PZTask::isCancelled() const {
  platform::MutexLock monitor(monitor_);
  return cancelled_;
}

bool PZTask::isCompleted() const {
  platform::MutexLock monitor(monitor_);
  return completed_;
}

// --- Completing

template <class Store>
bool PZTask::tryComplete(Store&& store) {
  platform::MutexLock monitor(monitor_);
  // completed_ is tested and set under the monitor, so exactly one completer wins and every other
  // one answers false.
  if (completed_) return false;
  completed_ = true;
  store();
  {
    // finished_ changes under waitMutex_ before the notify, so a waiter that checks it under that
    // mutex cannot miss the wake-up.
    platform::MutexLock lock(waitMutex_);
    finished_ = true;
  }
  finishedCondition_.notifyAll();
  // Started under the monitor, so that a continuation registered meanwhile
  // (which then starts at once) cannot overtake these on a serial queue.
  // Each only queues its block.
  const auto self = shared_from_this();
  for (const auto& callback : callbacks_) callback(self);
  // Clearing releases the blocks, queues and followers that the callbacks captured.
  callbacks_.clear();
  return true;
}

bool PZTask::trySetResult(Value result) {
  // The lambda runs only for the winning call, so a losing call leaves result_ untouched.
  return tryComplete([&]() REQUIRES(monitor_) { result_ = std::move(result); });
}

bool PZTask::trySetError(platform::Error error) {
  return tryComplete([&]() REQUIRES(monitor_) { error_ = std::move(error); });
}

bool PZTask::trySetException(platform::Exception exception) {
  // Stored as an exception_ptr, the exception is rethrown later with its original type.
  return trySetExceptionPointer(std::make_exception_ptr(std::move(exception)));
}

bool PZTask::trySetExceptionPointer(std::exception_ptr exception) {
  return tryComplete([&]() REQUIRES(monitor_) { exception_ = std::move(exception); });
}

bool PZTask::trySetCancelled() {
  return tryComplete([&]() REQUIRES(monitor_) { cancelled_ = true; });
}

void PZTask::setResult(Value result) {
  if (!trySetResult(std::move(result))) raiseCompleted("Cannot set the result on a completed task.");
}

void PZTask::setError(platform::Error error) {
  if (!trySetError(std::move(error))) raiseCompleted("Cannot set the error on a completed task.");
}

void PZTask::setException(platform::Exception exception) {
  if (!trySetException(std::move(exception))) raiseCompleted("Cannot set the exception on a completed task.");
}

void PZTask::cancel() {
  if (!trySetCancelled()) raiseCompleted("Cannot cancel a completed task.");
}

// --- Continuations

void PZTask::mirror(const PZTask& antecedent) {
  // Precedence is cancelled, then exception, then error, and otherwise the result, which may be
  // null.
  if (antecedent.isCancelled())
    trySetCancelled();
  else if (auto exception = antecedent.exception())
    trySetExceptionPointer(std::move(exception));
  else if (auto error = antecedent.error())
    trySetError(std::move(*error));
  else
    trySetResult(antecedent.result());
}

void PZTask::runContinuation(const Block& block, const Queue& queue, const std::shared_ptr<PZTask>& antecedent,
                             const std::shared_ptr<PZTask>& follower) {
  Value returned;
  try {
    returned = block(antecedent);
  } catch (const platform::Exception&) {
    follower->trySetExceptionPointer(std::current_exception());
    return;
  } catch (const std::exception& e) {
    follower->trySetException(platform::Exception(names::kGeneric, e.what()));
    return;
  } catch (...) {
    follower->trySetException(platform::Exception(names::kGeneric, "A PZTask continuation threw a non-standard exception"));
    return;
  }
  // A block that answers a task hands its outcome to the follower once that task completes,
  // through a continuation on the same queue.
  if (auto task = returned.asObject<PZTask>()) {
    task->dependentTaskWithBlock(
        [follower](const std::shared_ptr<PZTask>& mirrored) {
          follower->mirror(*mirrored);
          return Value();
        },
        queue);
    return;
  }
  follower->trySetResult(std::move(returned));
}

std::shared_ptr<PZTask> PZTask::dependentTaskWithBlock(Block block, Queue queue) {
  if (!queue) queue = platform::DispatchQueue::global(platform::Priority::Default);
  auto follower = make();
  // The block is moved in once and copied into each queued call. The antecedent is passed in, so a
  // stored callback does not keep its own task alive.
  Callback step = [block = std::move(block), queue, follower](const std::shared_ptr<PZTask>& antecedent) {
    queue->async([block, queue, antecedent, follower] { runContinuation(block, queue, antecedent, follower); });
  };
  {
    // The check and the push share the monitor with tryComplete, so no completion can slip in
    // between them and strand the callback.
    platform::MutexLock monitor(monitor_);
    if (!completed_) {
      callbacks_.push_back(std::move(step));
      return follower;
    }
  }
  // This runs outside the monitor, and step only queues the work, so the block never runs inside
  // this call.
  step(shared_from_this());
  return follower;
}

std::shared_ptr<PZTask> PZTask::completionTaskWithBlock(Block block) { return completionTaskWithQueue(nullptr, std::move(block)); }

std::shared_ptr<PZTask> PZTask::completionTaskWithQueue(Queue queue, Block block) {
  return dependentTaskWithBlock([block = std::move(block), queue](const std::shared_ptr<PZTask>& antecedent) {
    // Answering the antecedent makes the follower repeat its failure or cancellation. On success,
    // the follower repeats the result of the block run on the caller's queue.
    if (antecedent->isCancelled() || antecedent->exception() || antecedent->error()) return Value(antecedent);
    return Value(antecedent->dependentTaskWithBlock(block, queue));
  });
}

// --- Waiting

void PZTask::warnOperationOnMainThread() { logOperationOnMainThread(); }

void PZTask::warnOperationOnMainThreadNoOp() {}

void PZTask::waitUntilFinished() {
  // The warning is only logged; the thread still blocks.
  if (platform::RunLoop::isMainThread()) warnOperationOnMainThread();
  // A wait without end, but on the platform clock: a wake-up that is not
  // the completion (a spurious one, or a manual clock moving) only sends the
  // waiter back to sleep.
  const auto clock = platform::Clock::current();
  platform::MutexLock lock(waitMutex_);
  while (!finished_ && finishedCondition_.waitUntil(waitMutex_, platform::MonoTime::max(), *clock)) {
  }
}

platform::Result<Value> PZTask::waitForResult() {
  waitUntilFinished();
  // The outcome fields were set before finished_, so they are complete here.
  platform::MutexLock monitor(monitor_);
  // A cancelled task answers the same null as a null result; only isCancelled tells them apart.
  if (cancelled_) return Value();
  // An exception wins over an error, matching the order mirror uses.
  if (exception_) std::rethrow_exception(exception_);
  if (error_) return *error_;
  return result_;
}

}  // namespace fv
