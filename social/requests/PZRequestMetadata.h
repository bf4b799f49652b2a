#pragma once
// PZRequestMetadata is a request connection's record of one added request:
// the request, its handler as wrapped and as given, the members its batch
// entry gets, the error-behaviour bits, and what the first attempt
// answered. PZRequestHandlerFactory makes the wrapped handlers: a retryable
// failure is queued with the connection's retry manager once, a failure
// with a message for the person sets the manager's alert, and a refused
// session is queued for repair.
//
// Easy to get wrong: the wrappers run the innermost handler last, so the
// retry wrapper decides first and the reconnect wrapper last; a request
// whose canCloseSessionOnError is false gets no wrapper at all, whatever
// its bits. Used on the main thread only.

#include <memory>
#include <optional>
#include <string>

#include "platform/core/Error.h"
#include "platform/core/Value.h"
#include "social/requests/PZRequest.h"

namespace fv {

class PZRequestMetadata : public platform::Object {
 public:
  // Wraps the handler as `behavior` asks (PZErrorBehavior bits).
  PZRequestMetadata(std::shared_ptr<PZRequest> request, PZRequestResultBlock handler,
                    platform::Dictionary batchParameters, int behavior);
  PZRequestMetadata(const PZRequestMetadata&) = delete;
  PZRequestMetadata& operator=(const PZRequestMetadata&) = delete;

  const std::shared_ptr<PZRequest>& request() const { return request_; }
  const PZRequestResultBlock& completionHandler() const { return completionHandler_; }
  const PZRequestResultBlock& originalCompletionHandler() const { return originalCompletionHandler_; }
  const platform::Dictionary& batchParameters() const { return batchParameters_; }
  int behavior() const { return behavior_; }
  int retryCount() const { return retryCount_; }
  void setRetryCount(int count) { retryCount_ = count; }

  // What the first attempt answered; kept once set.
  const platform::Value& originalResult() const { return originalResult_; }
  const std::optional<platform::Error>& originalError() const { return originalError_; }
  bool hasOriginalOutcome() const { return hasOriginalOutcome_; }
  void keepFirstOutcome(const platform::Value& result, const std::optional<platform::Error>& error);

  // Calls the (wrapped) handler, when there is one.
  void invokeCompletionHandlerForConnection(const std::shared_ptr<PZRequestConnection>& connection,
                                            const platform::Value& result,
                                            const std::optional<platform::Error>& error) const;

  // "<PZRequestMetadata: 0x..., batchParameters: {...}, completionHandler: 0x..., request: <...>>"
  std::string description() const override;

 private:
  std::shared_ptr<PZRequest> request_;
  PZRequestResultBlock completionHandler_;
  PZRequestResultBlock originalCompletionHandler_;
  platform::Dictionary batchParameters_;
  int behavior_ = 0;
  int retryCount_ = 0;
  platform::Value originalResult_;
  std::optional<platform::Error> originalError_;
  bool hasOriginalOutcome_ = false;
};

class PZRequestHandlerFactory {
 public:
  PZRequestHandlerFactory() = delete;

  // Most retries of one request.
  static constexpr int kMaxRetries = 1;

  static PZRequestResultBlock handlerThatRetries(PZRequestResultBlock handler, std::shared_ptr<PZRequest> request);
  static PZRequestResultBlock handlerThatAlertsUser(PZRequestResultBlock handler, std::shared_ptr<PZRequest> request);
  // Sets the request's canCloseSessionOnError to false: the wrapper itself
  // decides when the session is closed.
  static PZRequestResultBlock handlerThatReconnects(PZRequestResultBlock handler, std::shared_ptr<PZRequest> request);
};

}  // namespace fv
