#pragma once
// TAGAsyncUtil runs a piece of work on the global queue of default priority
// and hands what it returns to a result block on the main queue. Works may
// run at the same time; result blocks run one after another on the main
// thread, in the order their works finished.
//
// Easy to get wrong: a work that throws (anything at all) is logged as
// "Caught exception: " and its description, and its result block is then
// never called; callers that wait for the block must not wait forever.

#include <chrono>
#include <functional>
#include <type_traits>
#include <utility>

namespace fv {

class TAGAsyncUtil {
 public:
  TAGAsyncUtil() = delete;

  // Any thread; returns at once. `resultBlock` may be empty.
  template <class Work>
  static void invokeAsync(Work work, std::function<void(std::invoke_result_t<Work&>)> resultBlock = {}) {
    using Result = std::invoke_result_t<Work&>;
    static_assert(!std::is_void_v<Result>, "the work returns the object its result block gets");
    submit([work = std::move(work), resultBlock = std::move(resultBlock)]() mutable -> std::function<void()> {
      Result result = work();
      if (!resultBlock) return {};
      return [resultBlock = std::move(resultBlock), result = std::move(result)]() mutable {
        resultBlock(std::move(result));
      };
    });
  }

 // Any thread: waits until every work submitted so far has finished (its
  // result block may still be waiting on the main queue), or the deadline
  // passes; whether it finished. For a test that must not leave a save
  // running into the next one.
  static bool waitUntilIdle(std::chrono::milliseconds deadline);

 private:
  // Runs `work` on the global queue; what it returns, when not empty, runs
  // on the main queue. Whatever `work` throws is caught and logged.
  static void submit(std::function<std::function<void()>()> work);
};

}  // namespace fv
