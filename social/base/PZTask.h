#pragma once
// PZTask is the social-network client's promise: it completes exactly once,
// with a result (a Value, null included), an error, an exception or as
// cancelled, and then starts its continuations, each asynchronously on the
// dispatch queue its registrant chose (the default-priority global queue
// when none). PZTaskCompletionSource is the producer's handle on a new task.
//
// Any thread may complete, inspect, chain or wait on a task. Continuations
// never run inside the call that registers them or the one that completes
// the task, and those on one serial queue run in registration order. A
// continuation that throws completes its follower with an exception: a
// platform::Exception as it was thrown, anything else as an
// NSGenericException carrying its text. Nothing escapes onto a queue.
//
// Easy to get wrong: waiting blocks the calling thread (on the main thread
// it logs a warning first, and a task that work on the main queue would
// complete then never completes). A pending task keeps its continuations
// but not itself: when nobody holds a task that never completes, its
// followers never complete either.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/core/Clock.h"
#include "platform/core/Error.h"
#include "platform/core/Mutex.h"
#include "platform/core/Result.h"
#include "platform/core/Value.h"
#include "platform/runtime/Dispatch.h"

namespace fv {

class PZTask final : public platform::Object, public std::enable_shared_from_this<PZTask> {
  struct ConstructionKey {};
  friend class PZTaskCompletionSource;

 public:
  // A continuation: takes the antecedent task, answers the follower's
  // result, or a task (as Value(task)) whose outcome the follower repeats.
  using Block = std::function<platform::Value(const std::shared_ptr<PZTask>& antecedent)>;
  using Queue = std::shared_ptr<platform::DispatchQueue>;

  // --- Tasks already or eventually completed.

  static std::shared_ptr<PZTask> taskWithResult(platform::Value result);
  static std::shared_ptr<PZTask> taskWithError(platform::Error error);
  static std::shared_ptr<PZTask> taskWithException(platform::Exception exception);
  static std::shared_ptr<PZTask> cancelledTask();
  // Completes with a null result once every task of the list has completed,
  // whatever their outcomes; at once for an empty list. A null entry raises
  // NSInvalidArgumentException.
  static std::shared_ptr<PZTask> taskDependentOnTasks(const std::vector<std::shared_ptr<PZTask>>& tasks);
  // Completes with a null result, on the default global queue, once `when`
  // has passed on the current platform clock.
  static std::shared_ptr<PZTask> taskWithDelay(platform::MonoTime when);

  // --- State, read under the task's monitor.

  platform::Value result() const;
  std::optional<platform::Error> error() const;
  // Null unless the task failed with an exception.
  std::exception_ptr exception() const;
  bool isCancelled() const;
  bool isCompleted() const;

  // --- Completing. The try forms answer whether this call completed the
  // task; the others raise NSInternalInconsistencyException ("Cannot set the
  // result on a completed task." and so on) on a completed task.

  bool trySetResult(platform::Value result);
  bool trySetError(platform::Error error);
  bool trySetException(platform::Exception exception);
  bool trySetCancelled();
  void setResult(platform::Value result);
  void setError(platform::Error error);
  void setException(platform::Exception exception);
  void cancel();

  // --- Continuations; each answers the follower task.

  // Calls `block` on `queue` (null: the default global queue) once this task
  // has completed, whatever the outcome.
  std::shared_ptr<PZTask> dependentTaskWithBlock(Block block, Queue queue = nullptr);
  // Calls `block` only when this task succeeded; a cancelled task, an error
  // or an exception passes to the follower without calling it.
  std::shared_ptr<PZTask> completionTaskWithBlock(Block block);
  std::shared_ptr<PZTask> completionTaskWithQueue(Queue queue, Block block);

  // --- Waiting.

  // Blocks until the task has completed.
  void waitUntilFinished();
  // Waits, then answers: null for a cancelled task; the stored error of a
  // failed one (whose result is always null); else the result. A stored
  // exception is rethrown here.
  platform::Result<platform::Value> waitForResult();

  // Logs the long-running-operation warning (through
  // logOperationOnMainThread); the no-op form is for call sites that must
  // stay quiet.
  static void warnOperationOnMainThread();
  static void warnOperationOnMainThreadNoOp();

  explicit PZTask(ConstructionKey) {}
  PZTask(const PZTask&) = delete;
  PZTask& operator=(const PZTask&) = delete;

 private:
  using Callback = std::function<void(const std::shared_ptr<PZTask>& antecedent)>;

  static std::shared_ptr<PZTask> make();
  bool trySetExceptionPointer(std::exception_ptr exception);
  template <class Store>
  bool tryComplete(Store&& store);
  // Repeats `antecedent`'s outcome on this task.
  void mirror(const PZTask& antecedent);
  static void runContinuation(const Block& block, const Queue& queue, const std::shared_ptr<PZTask>& antecedent,
                              const std::shared_ptr<PZTask>& follower);

  // Recursive, so that nothing called under it can
  // deadlock by coming back to the same task.
  mutable platform::RecursiveMutex monitor_;
  platform::Value result_ GUARDED_BY(monitor_);
  std::optional<platform::Error> error_ GUARDED_BY(monitor_);
  std::exception_ptr exception_ GUARDED_BY(monitor_);
  bool cancelled_ GUARDED_BY(monitor_) = false;
  bool completed_ GUARDED_BY(monitor_) = false;
  std::vector<Callback> callbacks_ GUARDED_BY(monitor_);

  // What waiters look at, set once under monitor_ too.
  platform::Mutex waitMutex_;
  bool finished_ GUARDED_BY(waitMutex_) = false;
  platform::Condition finishedCondition_;
};

// The producer's handle: completes its task, raising or answering as the
// task does.
class PZTaskCompletionSource {
  struct ConstructionKey {};

 public:
  static std::shared_ptr<PZTaskCompletionSource> taskCompletionSource();

  const std::shared_ptr<PZTask>& task() const { return task_; }

  void setResult(platform::Value result) { task_->setResult(std::move(result)); }
  void setError(platform::Error error) { task_->setError(std::move(error)); }
  void setException(platform::Exception exception) { task_->setException(std::move(exception)); }
  void cancel() { task_->cancel(); }
  bool trySetResult(platform::Value result) { return task_->trySetResult(std::move(result)); }
  bool trySetError(platform::Error error) { return task_->trySetError(std::move(error)); }
  bool trySetException(platform::Exception exception) { return task_->trySetException(std::move(exception)); }
  bool trySetCancelled() { return task_->trySetCancelled(); }

  explicit PZTaskCompletionSource(ConstructionKey) : task_(PZTask::make()) {}
  PZTaskCompletionSource(const PZTaskCompletionSource&) = delete;
  PZTaskCompletionSource& operator=(const PZTaskCompletionSource&) = delete;

 private:
  const std::shared_ptr<PZTask> task_;
};

// Logs "Warning: A long-running PZTask operation is being executed on the
// main thread. ..."; a place to break on when hunting such waits.
void logOperationOnMainThread();

}  // namespace fv
