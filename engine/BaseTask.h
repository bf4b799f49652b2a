#pragma once
// BaseTask is one conversation of the engine with a server: it sends a
// request, collects the reply, retries within an attempt budget, and reports
// every step to its delegate through progress(), the only way a report
// leaves a task. Exactly one finished report (state Finished) is delivered;
// after it the task is inert: reports, retries and timers do nothing until
// run() starts it again.
//
// A task has no thread of its own and is bound to the run loop of the thread
// that made it: create, run, cancel and wait on it there, with that loop
// running (debug builds check this). Its connection callbacks and its retry
// timer arrive on that loop, and each next request is posted to it: a
// request is never started inside the callback that delivers a reply.
//
// Tasks are made only through create(), which constructs the task and then
// runs init() (so that the subclass's setOptionValues() is the one called).
// The task holds its delegate weakly; the creator keeps the task alive (a
// shared_ptr) for as long as it should run.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/BaseInfo.h"
#include "engine/DefaultValue.h"
#include "engine/TaskDelegate.h"
#include "engine/TaskState.h"
#include "platform/core/Clock.h"
#include "platform/core/Url.h"
#include "platform/core/Value.h"
#include "platform/net/UrlConnection.h"
#include "platform/runtime/RunLoop.h"

namespace fv {

// Which request of a task is in flight, or went out last. Set where each
// request is sent; its reply and its failure are handled by it.
enum class RequestStep {
  None,          // nothing sent yet
  CreateDevice,  // registering the device ("device/create")
  LoginDevice,   // logging the device in ("auth/device")
  LoginUser,     // logging a user in ("auth/<provider>")
  Logout,        // logging the user out ("auth/logout")
  OwnRequest,    // the task's own key-server request (a transfer's key request)
  Negotiation,   // a file-list message "transfer" or "complete"
  Data,          // a file's PUT or GET
  FinalMessage,  // the file-list message "cancel" or "fail"
};

// Whether a request may be sent again after a failure that leaves open
// whether the server acted on it (a timeout or a lost connection after it
// left, a 500, a reply that could not be used).
enum class Repeat {
  // Asking again does what asking once did: a read, an idempotent method, a
  // message the server takes once however often it comes.
  Harmless,
  // The server acts anew each time it takes it (a new device, a new key,
  // another push): sent again only after a failure that says it was not
  // applied (no byte of it left; answered 401, 429 or 503).
  OnlyIfNotApplied,
};

// What one request of a task got.
struct RequestOutcome {
  RequestStep step = RequestStep::None;
  // The reply's HTTP status; 0 when none arrived.
  int status = 0;
  // Why no whole reply arrived (a refused connection, a timeout, a lost
  // connection), if so.
  std::optional<platform::Error> networkFailure;
  // The server's own words for a refusal: the "error" member of a JSON
  // reply, or a short one-line text reply. Outside input, as sent.
  std::string reason;
  Repeat repeat = Repeat::Harmless;
  // It failed without a word on whether the server acted on it and, being
  // one the server must not act on twice, was not sent again: the person is
  // told that it may have been done (a device registered, a key made).
  bool notRepeated = false;
  // The wait a 503 named (its Retry-After, in seconds), if it named one: the
  // server is busy, not failing, and says when to ask again.
  std::optional<double> retryAfter = std::nullopt;
};

// The attempts a step of a task gets in all (a budget of 1 never retries)
// and the wait between a failure and the next attempt.
struct RetryBudget {
  int attempts;
  platform::Duration delay;
};

// How an ending call left the task.
enum class Ending {
  // The finished report has gone out.
  Finished,
  // A final message ("cancel" or "fail") went to the file server; its reply,
  // or its failure, finishes the task.
  AwaitingFinalReply,
};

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
  // engine's default options installed, bound to the calling thread's loop.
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
  // API base becomes the base URL when the options name one (an API base
  // that is not an http or https URL makes run() fail, sending nothing,
  // rather than leaving the task on another server). Subclasses extend it
  // to copy what they use. A null options object changes nothing.
  virtual void setOptionValues(std::shared_ptr<DefaultValue> options);
  // The base URL request paths are resolved against (unchanged when the
  // text is not a URL).
  void setServerURL(std::string_view url);

  // Starts (or, after a finished report, restarts) the task.
  void run();
  // Logs "Cancel Event.", stops the current request and reports
  // (Finished, FinishedCancel).
  virtual Ending cancel();
  // Reports (Error, detailedState) and then (Finished, FinishedError).
  virtual Ending exitWithError(DetailedState detailedState);

  // Why the latest request got no answer (a refused connection, a timeout,
  // an untrusted certificate); none once a reply arrived after it. With the
  // status of the latest reply, what a caller can tell a person when the
  // task ends with ErrorServerNetwork (failedRequest() keeps them for the
  // request that failed it).
  const std::optional<platform::Error>& lastNetworkFailure() const { return lastNetworkFailure_; }
  int lastResponseStatus() const { return responseCode_; }
  // What the request that failed the task got, taken at the task's first
  // error report of the run: a request sent after it (a transfer's final
  // "fail" message) does not replace it. None while no error was reported.
  const std::optional<RequestOutcome>& failedRequest() const { return failedRequest_; }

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

  // The most of a reply body a task keeps: a longer reply fails its request
  // like a network failure (key-server and file-list replies are small).
  static constexpr std::size_t kMaxReplyBytes = std::size_t{4} << 20;
  // The most of a reply body that reaches the log.
  static constexpr std::size_t kMaxLoggedReplyBytes = 4096;

  // How long a task keeps asking a server that answers busy (503 with a
  // Retry-After) without spending its attempts, from the first of such
  // answers in a row: a crowd arriving at once fills the server's queues
  // for tens of seconds, and a busy answer says nothing was done.
  static constexpr platform::Duration kLongestBusyWait{120.0};

 protected:
  using LocalInfoList = std::vector<std::shared_ptr<const BaseInfo>>;

  // What a key-server request gets: 3 attempts, 3 s apart, for the login and
  // the task's own request together.
  static constexpr RetryBudget kKeyServerBudget{3, platform::Duration(3.0)};

  // Stores the delegate, binds the task to this thread's run loop, sets the
  // key-server budget and installs a fresh DefaultValue. Run by create().
  void init(std::weak_ptr<TaskDelegate> delegate);

  // The task's first step; run() and every retry start it. Abstract here.
  virtual void action();

  // The one way a report leaves the task: dropped once the task has
  // finished; a change of detailed state is logged as "%@:%@" (state name,
  // detailed-state name); a Finished report finishes the task, after
  // willFinish() has seen it.
  void progress(TaskState state, DetailedState detailedState, const platform::Value& object = {});
  // Called once per run, just before the finished report goes out with
  // `outcome`. Nothing here.
  virtual void willFinish(DetailedState outcome);

  // POSTs `stringData` (none: no body) to `path`, resolved against
  // requestBaseUrl(step), as the task's one request (see startRequest).
  // False when the path does not resolve to a URL.
  bool getServerData(RequestStep step, const std::string& path, const std::optional<std::string>& stringData);
  bool getServerData(const std::string& path, const std::optional<std::string>& stringData) {
    return getServerData(RequestStep::OwnRequest, path, stringData);
  }
  // The same with a JSON body: `jsonData` (none: no body) with the members
  // of each record of `localInfo` merged in, in list order (a later member
  // replaces an earlier one).
  bool getServerJsonData(RequestStep step, const std::string& path, const std::optional<platform::Dictionary>& jsonData,
                         const LocalInfoList& localInfo = {});
  bool getServerJsonData(const std::string& path, const std::optional<platform::Dictionary>& jsonData,
                         const LocalInfoList& localInfo = {}) {
    return getServerJsonData(RequestStep::OwnRequest, path, jsonData, localInfo);
  }
  // What every key server message starts from, before body and credentials:
  // a POST to `url` with a JSON content type, past the cache, timing out
  // after 60 s without a byte.
  static platform::UrlRequest jsonPostRequest(const platform::Url& url);
  // The URL that the path of a request of `step` is resolved against: the
  // base URL.
  virtual const platform::Url& requestBaseUrl(RequestStep step) const;
  // Called on every JSON request before it is sent (step() is already the
  // request's); empty here.
  virtual void setRequestHeader(platform::UrlRequest& request);

  // Makes `request` the task's one request: the request in flight, if any,
  // is stopped at once (nothing more of it is delivered), and the new one
  // starts from the run loop, not from inside the callback running now.
  // Only a request of an idempotent method is sent again after a failure
  // that may have left it applied (see Repeat).
  void startRequest(RequestStep step, platform::UrlRequest request);
  // The step of the request in flight or sent last.
  RequestStep step() const { return step_; }
  // Whether `connection` is the task's current request.
  bool isCurrentConnection(const platform::UrlConnection& connection) const;
  // Requests started so far (a started request counts once it has left the
  // run loop's queue).
  std::uint64_t requestsStarted() const { return requestsStarted_; }
  // HTTP status of the current reply.
  int responseCode() const { return responseCode_; }
  const platform::Url& baseUrl() const { return baseUrl_; }
  // The key server's API base the options name; none when they name none
  // (or none that can be used).
  const std::optional<platform::Url>& apiServerUrl() const { return apiServer_; }

  // Every HTTP 200 reply, its body parsed (null when it is not a JSON
  // object); the base hands it to didReceivedData().
  virtual void didReceivedResponse(const platform::Value& jsonData);
  // The reply of the subclass's own request; the base reports success.
  virtual void didReceivedData(const platform::Value& jsonData);

  // A request of the task failed with `failure`; called before it is
  // retried or ends the task. Nothing here.
  virtual void requestFailed(DetailedState failure);
  // A failed request: requestFailed(), then retried within the budget, or
  // the task ends with (Error, failure).
  void retryOrExit(DetailedState failure);
  // What the request in flight, or sent last, got so far.
  const RequestOutcome& latestRequest() const { return latest_; }
  // Takes a request another task sent on this one's behalf (and that
  // failed) as the task's own latest request: its step, status and failure
  // become the task's, and it is retried within the budget or ends the task
  // like a failure of its own.
  void failAsRequestDid(const RequestOutcome& outcome, DetailedState failure);

  // Replaces what is left of the attempt budget.
  void setRetryBudget(RetryBudget budget);
  // The attempts left and the delay between them.
  RetryBudget retryBudget() const { return budget_; }
  // Spends one attempt of the budget and, if another is left, the task is
  // not finished and the latest request may go again (mayRequestAgain()),
  // arms the retry timer (the budget's delay, then action()). A busy answer
  // (503 with a Retry-After) is asked again after the wait it named and a
  // random part of a second, spending no attempt, within kLongestBusyWait.
  // True when a retry was armed.
  virtual bool retryAction();
  // Whether the latest request may be sent again: its repeat is harmless,
  // or its failure says the server did not apply it (no byte of it left, or
  // the server answered 401, 429 or 503, which it does before acting).
  bool mayRequestAgain() const;
  // (Re)arms the retry timer: actionTimerFireMethod() after the budget's
  // delay (or `delay`), on the task's run loop, for as long as the task lives.
  void armRetryTimer();
  void armRetryTimer(platform::Duration delay);
  bool isRetryArmed() const;
  // The retry timer's target: action(), unless the task has finished.
  virtual void actionTimerFireMethod();

  // Connection callbacks of the current request.
  void didReceiveResponse(platform::UrlConnection& connection, const platform::HttpResponse& response) override;
  void didReceiveData(platform::UrlConnection& connection, platform::ByteView data) override;
  void didFail(platform::UrlConnection& connection, const platform::Error& error) override;
  void didFinishLoading(platform::UrlConnection& connection) override;

  // The current request's reply status and failure, for a subclass that
  // handles a request's callbacks without the base's (the base notes its
  // own).
  void noteResponse(int status) { latest_.status = status; }
  void noteNetworkFailure(const platform::Error& error) { latest_.networkFailure = error; }

  // Stops the request in flight (or about to start), if any.
  void cancelConnection();
  // Stops the retry timer, if armed.
  void cancelRetryTimer();

  // In debug builds, stops the process when called off the task's run loop.
  void checkOnOwnLoop() const;

  // Members of request and reply bodies whose values never reach the log.
  static const std::vector<std::string>& secretMembers();

 private:
  std::weak_ptr<TaskDelegate> delegate_;
  std::shared_ptr<platform::RunLoop> loop_;
  std::shared_ptr<DefaultValue> optionValues_;
  platform::Url baseUrl_;
  std::optional<platform::Url> apiServer_;
  // The options' API base when it cannot be used; run() then fails at once.
  std::optional<std::string> badApiServer_;

  void startRequest(RequestStep step, platform::UrlRequest request, Repeat repeat);

  RequestStep step_ = RequestStep::None;
  std::shared_ptr<platform::UrlConnection> commandConn_;
  // Counts requests made; a posted start runs only while it is the latest.
  std::uint64_t requestGeneration_ = 0;
  std::uint64_t requestsStarted_ = 0;
  platform::Bytes recvBuf_;
  bool replyTooLarge_ = false;
  int responseCode_ = 0;
  std::optional<platform::Error> lastNetworkFailure_;
  // The request in flight or sent last, and the one that failed the task.
  RequestOutcome latest_;
  std::optional<RequestOutcome> failedRequest_;

  RetryBudget budget_ = kKeyServerBudget;
  std::shared_ptr<platform::Timer> retryTimer_;
  // When the server first answered busy in the run of busy answers the
  // latest request belongs to; none after any other answer.
  std::optional<platform::MonoTime> busySince_;

  // Arms the retry after a busy answer (see retryAction): false when the
  // latest request was not answered busy, or busy for too long.
  bool askAgainOnceNotBusy();

  std::optional<DetailedState> lastDetailedState_;
  bool isFinished_ = false;
  bool isCancelled_ = false;
};

}  // namespace fv
