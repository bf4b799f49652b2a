#pragma once
// TAGNetOperation sends one pixel request on "TAGThread" and reports its
// outcome, exactly once, to its completion there: the final response (after
// the redirects it followed), or the error that ended it, or neither when it
// was cancelled. TAGNetworking runs operations one at a time.
//
// A pixel's answer is its status. The operation finishes as soon as the
// final response's head is in and never reads the body, so a body that does
// not end (or drips) cannot hold the queue. Redirects are followed within
// the platform's bound, never from https to http and never to another
// scheme; a refused redirect is itself the response.
//
// Easy to get wrong: the request's own time-out is the only one, so every
// request must carry one (TAGNetworking's requestWithURL sets it). The
// state flags may be read from any thread; the response and the error are
// for "TAGThread" (the completion reads them there).

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "platform/core/Error.h"
#include "platform/net/UrlConnection.h"

namespace fv {

class TAGNetOperation final : public platform::UrlConnectionDelegate,
                              public std::enable_shared_from_this<TAGNetOperation> {
 public:
  using Completion = std::function<void(const std::shared_ptr<TAGNetOperation>& operation)>;

  static std::shared_ptr<TAGNetOperation> operationWithRequest(platform::UrlRequest request, Completion completion);
  ~TAGNetOperation() override;
  TAGNetOperation(const TAGNetOperation&) = delete;
  TAGNetOperation& operator=(const TAGNetOperation&) = delete;

  // --- Any thread; the work runs on "TAGThread" without the caller waiting.

  // Sets isExecuting and starts the load; nothing for an operation that has
  // finished already (cancelled before its turn).
  void start();
  // Stops the load, forgets the response and finishes, isCancelled set.
  // Nothing once finished.
  void cancel();

  bool isCancelled() const { return cancelled_.load(); }
  bool isExecuting() const { return executing_.load(); }
  bool isFinished() const { return finished_.load(); }
  static constexpr bool isConcurrent() { return true; }

  const platform::UrlRequest& request() const { return request_; }
  // --- "TAGThread" only.
  const std::optional<platform::HttpResponse>& response() const { return response_; }
  const std::optional<platform::Error>& error() const { return error_; }

  // Called once the operation has finished and its completion has run; the
  // queue's hook. Set before start().
  void setOnFinished(std::function<void()> onFinished) { onFinished_ = std::move(onFinished); }

  // --- Platform connection callbacks, on "TAGThread".
  std::optional<platform::UrlRequest> willSendRequest(platform::UrlConnection& connection, platform::UrlRequest request,
                                                      const platform::HttpResponse& redirectResponse) override;
  void didReceiveResponse(platform::UrlConnection& connection, const platform::HttpResponse& response) override;
  void didFinishLoading(platform::UrlConnection& connection) override;
  void didFail(platform::UrlConnection& connection, const platform::Error& error) override;

 private:
  TAGNetOperation(platform::UrlRequest request, Completion completion);
  // --- "TAGThread" only.
  void startNow();
  void cancelNow();
  // Drops the connection, sets isFinished and calls the completion, once.
  void finish();

  // Fixed at creation.
  const platform::UrlRequest request_;

  // Any thread.
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> executing_{false};
  std::atomic<bool> finished_{false};

  // "TAGThread" only (and the creator before start()).
  Completion completion_;
  std::function<void()> onFinished_;
  std::shared_ptr<platform::UrlConnection> connection_;
  std::optional<platform::HttpResponse> response_;
  std::optional<platform::Error> error_;
};

}  // namespace fv
