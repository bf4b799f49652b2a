#pragma once
// BaseTask is one conversation of the engine with a server: it sends a
// request, collects the reply, retries within an attempt budget, and reports
// every step to its delegate through progress(), the only way a report
// leaves a task. Exactly one finished report (state 1) is delivered; after
// it the task is inert: reports, retries and timers do nothing until run()
// starts it again.
//
// A task has no thread of its own and is bound to the thread that runs it:
// create, run, cancel and wait on it there, with that thread's run loop
// running. Its connection callbacks and its retry timer arrive on that loop.
//
// Tasks are made only through create(), which constructs the task and then
// runs init() (so that the subclass's setOptionValues() is the one called).
// The task holds its delegate weakly; the creator keeps the task alive (a
// shared_ptr) for as long as it should run.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/BaseInfo.h"
#include "engine/DefaultValue.h"
#include "engine/TaskDelegate.h"
#include "engine/TaskState.h"
#include "platform/core/Url.h"
#include "platform/core/Value.h"
#include "platform/net/UrlConnection.h"
#include "platform/runtime/RunLoop.h"

namespace fv {

class BaseTask : public platform::UrlConnectionDelegate, public std::enable_shared_from_this<BaseTask> {
 protected:
  // Proof that a task is being made by create(): every task constructor
  // takes one, and only BaseTask can make it.
  class ConstructionKey {
    friend class BaseTask;
    ConstructionKey() = default;
  };

 public:
  // Makes a T (constructed with `args`) reporting to `delegate`, with the
  // engine's default options installed.
  template <class T, class... Args>
  static std::shared_ptr<T> create(std::weak_ptr<TaskDelegate> delegate, Args&&... args) {
    auto task = std::make_shared<T>(ConstructionKey{}, std::forward<Args>(args)...);
    task->init(std::move(delegate));
    return task;
  }

  explicit BaseTask(ConstructionKey) {}
  ~BaseTask() override;
  BaseTask(const BaseTask&) = delete;
  BaseTask& operator=(const BaseTask&) = delete;

  // Installs the options object and reads the options the task copies; the
  // API base becomes the base URL when the options name one. Subclasses
  // extend it to copy what they use. A null options object changes nothing.
  virtual void setOptionValues(std::shared_ptr<DefaultValue> options);
  // The base URL request paths are resolved against (unchanged when the
  // text is not a URL).
  void setServerURL(std::string_view url);

  // Starts (or, after a finished report, restarts) the task.
  void run();
  // Logs "Cancel Event.", stops the current request and reports (1, 1).
  virtual void cancel();
  // Reports (2, detailedState) and then (1, 2).
  virtual void exitWithError(DetailedState detailedState);

  // Blocks the caller until the task has finished, by running the current
  // run loop in slices of at most 1 s. A timeout of 0 waits without a
  // deadline. Returns early, logging why, when the deadline passes or the
  // loop has nothing left that could finish the task.
  void wait() { waitWithTimeout(0); }
  void waitWithTimeout(double seconds);

  // Names of the codes this class reports ("FINISHED", "ERROR_SERVER_NETWORK"),
  // nullopt for a code it does not name.
  virtual std::optional<std::string> StateToString(TaskState state) const;
  virtual std::optional<std::string> DetailedStateToString(DetailedState detailedState) const;

  bool isFinished() const { return isFinished_; }
  bool isCancelled() const { return isCancelled_; }
  const std::shared_ptr<DefaultValue>& optionValues() const { return optionValues_; }

  // JSON text of a dictionary, and back; nullopt (null) on failure. A text
  // that is JSON but not an object counts as a failure.
  static std::optional<std::string> dictToJson(const platform::Dictionary& dictionary);
  static platform::Value jsonToDict(std::string_view text);

 protected:
  using LocalInfoList = std::vector<std::shared_ptr<const BaseInfo>>;

  // Stores the delegate, sets the budget (3 attempts, 3 s apart) and
  // installs a fresh DefaultValue. Run by create().
  void init(std::weak_ptr<TaskDelegate> delegate);

  // The task's first step; run() and every retry start it. Abstract here.
  virtual void action();

  // The one way a report leaves the task: dropped once the task has
  // finished; a change of detailed state is logged as "%@:%@" (state name,
  // detailed-state name); a state-1 report finishes the task.
  void progress(TaskState state, DetailedState detailedState, const platform::Value& object = {});

  // POSTs `stringData` (none: no body) to `path`, resolved against
  // requestBaseUrl(path), replacing any request in flight. True when the
  // connection was started.
  virtual bool getServerData(const std::string& path, const std::optional<std::string>& stringData);
  // The same with a JSON body: `jsonData` (none: no body) with the members
  // of each record of `localInfo` merged in, in list order (a later member
  // replaces an earlier one).
  bool getServerJsonData(const std::string& path, const std::optional<platform::Dictionary>& jsonData,
                         const LocalInfoList& localInfo = {});
  // What every key server message starts from, before body and credentials:
  // a POST to `url` with a JSON content type, past the cache, timing out
  // after 10 s.
  static platform::UrlRequest jsonPostRequest(const platform::Url& url);
  // The URL that `path` of a request is resolved against: the base URL.
  virtual const platform::Url& requestBaseUrl(const std::string& path) const;
  // Called on every request before it is sent; empty here.
  virtual void setRequestHeader(platform::UrlRequest& request);

  // Every HTTP 200 reply, its body parsed (null when it is not a JSON
  // object); the base hands it to didReceivedData().
  virtual void didReceivedResponse(const platform::Value& jsonData);
  // The reply of the subclass's own request; the base reports (1, 0).
  virtual void didReceivedData(const platform::Value& jsonData);

  // Spends one attempt of the budget and, if another is left and the task
  // is not finished, arms the retry timer (retryDelay_ seconds, then
  // action()). True when a retry was armed.
  virtual bool retryAction();
  // (Re)arms the retry timer: actionTimerFireMethod() after retryDelay_
  // seconds, on this thread's run loop, for as long as the task lives.
  void armRetryTimer();
  // The retry timer's target: action(), unless the task has finished.
  virtual void actionTimerFireMethod();

  // Connection callbacks of the current request.
  void didReceiveResponse(platform::UrlConnection& connection, const platform::HttpResponse& response) override;
  void didReceiveData(platform::UrlConnection& connection, platform::ByteView data) override;
  void didFail(platform::UrlConnection& connection, const platform::Error& error) override;
  void didFinishLoading(platform::UrlConnection& connection) override;

  // Stops the request in flight, if any.
  void cancelConnection();
  // Stops the retry timer, if armed.
  void cancelRetryTimer();

  // Members of request and reply bodies whose values never reach the log.
  static const std::vector<std::string>& secretMembers();

  std::weak_ptr<TaskDelegate> delegate_;
  platform::Bytes recvBuf_;
  std::optional<DetailedState> lastDetailedState_;
  int maxRetryCount_ = 3;
  double retryDelay_ = 3.0;
  platform::Url baseUrl_;
  std::shared_ptr<platform::UrlConnection> commandConn_;
  std::shared_ptr<DefaultValue> optionValues_;
  int responseCode_ = 0;
  bool isFinished_ = false;
  bool isCancelled_ = false;
  std::shared_ptr<platform::Timer> retryTimer_;
};

}  // namespace fv
