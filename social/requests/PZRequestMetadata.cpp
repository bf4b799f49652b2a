/*
 * Keeps a connection's record of one added request and builds the layers that react to its
 * failure. The constructor wraps the given handler in up to three layers chosen by the behaviour
 * bits. Each layer fetches the record through enterWrapper, which also stores the first outcome
 * seen. It then either queues the record with the connection's retry manager and returns, or
 * passes the same arguments inward.
 */
#include "social/requests/PZRequestMetadata.h"

#include "platform/core/Format.h"
#include "social/requests/PZErrorUtility.h"
#include "social/requests/PZRequestConnection.h"
#include "social/requests/PZRequestConnectionRetryManager.h"
#include "social/requests/PZRequestSession.h"

namespace fv {

// completionHandler_ is copied from handler before originalCompletionHandler_ moves it. This
// relies on completionHandler_ being declared first in the header; reordering those members would
// leave the copy moved-from.
PZRequestMetadata::PZRequestMetadata(std::shared_ptr<PZRequest> request, PZRequestResultBlock handler,
                                     platform::Dictionary batchParameters, int behavior)
    : request_(std::move(request)),
      completionHandler_(handler),
      originalCompletionHandler_(std::move(handler)),
      batchParameters_(std::move(batchParameters)),
      behavior_(behavior) {
  // A missing request, or one whose canCloseSessionOnError is false, keeps the handler unwrapped
  // whatever the bits say.
  if (!request_ || !request_->canCloseSessionOnError()) return;
  // Calling order is the reverse of wrapping order: reconnect wraps first and runs innermost, and
  // retry wraps last and runs first. A queued retry therefore keeps the error from the other
  // layers on that attempt.
  if (behavior_ & kPZErrorBehaviorReconnectSession) {
    completionHandler_ = PZRequestHandlerFactory::handlerThatReconnects(std::move(completionHandler_), request_);
  }
  if (behavior_ & kPZErrorBehaviorAlertUser) {
    completionHandler_ = PZRequestHandlerFactory::handlerThatAlertsUser(std::move(completionHandler_), request_);
  }
  if (behavior_ & kPZErrorBehaviorRetry) {
    completionHandler_ = PZRequestHandlerFactory::handlerThatRetries(std::move(completionHandler_), request_);
  }
}

// Each layer calls this through enterWrapper, so one attempt calls it up to three times. Only the
// first call in the record's life is kept, and a retried attempt's outcome never replaces it.
void PZRequestMetadata::keepFirstOutcome(const platform::Value& result, const std::optional<platform::Error>& error) {
  if (hasOriginalOutcome_) return;
  hasOriginalOutcome_ = true;
  originalResult_ = result;
  originalError_ = error;
}

void PZRequestMetadata::invokeCompletionHandlerForConnection(const std::shared_ptr<PZRequestConnection>& connection,
                                                             const platform::Value& result,
                                                             const std::optional<platform::Error>& error) const {
  if (completionHandler_) completionHandler_(connection, result, error);
}

std::string PZRequestMetadata::description() const {
  return platform::format("<%@: %p, batchParameters: %@, completionHandler: %p, request: %@>", "PZRequestMetadata",
                          static_cast<const void*>(this), platform::Value(batchParameters_),
                          static_cast<const void*>(&completionHandler_),
                          request_ ? request_->description() : std::string("(null)"));
}

namespace {

// What every wrapper does first: the record of the request on this
// connection and its retry manager, with the first attempt's outcome kept.
struct WrapperContext {
  std::shared_ptr<PZRequestMetadata> metadata;
  std::shared_ptr<PZRequestConnectionRetryManager> manager;

  // With no manager, or one in NoRetry, no layer queues the record or sets an alert.
  bool retriesAllowed() const {
    return manager && manager->state() != PZRequestConnectionRetryManagerState::NoRetry;
  }
};

WrapperContext enterWrapper(const std::shared_ptr<PZRequestConnection>& connection,
                            const std::shared_ptr<PZRequest>& request, const platform::Value& result,
                            const std::optional<platform::Error>& error) {
  WrapperContext context;
  if (!connection) return context;
  context.metadata = connection->getRequestMetadata(request);
  context.manager = connection->retryManager();
  if (context.metadata) context.metadata->keepFirstOutcome(result, error);
  return context;
}

void callInner(const PZRequestResultBlock& handler, const std::shared_ptr<PZRequestConnection>& connection,
               const platform::Value& result, const std::optional<platform::Error>& error) {
  if (handler) handler(connection, result, error);
}

}  // namespace

PZRequestResultBlock PZRequestHandlerFactory::handlerThatRetries(PZRequestResultBlock handler,
                                                                 std::shared_ptr<PZRequest> request) {
  return [handler = std::move(handler), request = std::move(request)](
             const std::shared_ptr<PZRequestConnection>& connection, const platform::Value& result,
             const std::optional<platform::Error>& error) {
    const WrapperContext context = enterWrapper(connection, request, result, error);
    // With kMaxRetries 1, the first Retry-category error finds retryCount 0, raises it to 1 and
    // queues the record. A second such error finds 1, fails the check and goes inward.
    if (context.retriesAllowed() && context.metadata && error &&
        pzerrorCategory(*error) == PZErrorCategoryKind::Retry && context.metadata->retryCount() < kMaxRetries) {
      context.metadata->setRetryCount(context.metadata->retryCount() + 1);
      context.manager->addRequestMetadata(context.metadata);
      return;
    }
    callInner(handler, connection, result, error);
  };
}

PZRequestResultBlock PZRequestHandlerFactory::handlerThatAlertsUser(PZRequestResultBlock handler,
                                                                    std::shared_ptr<PZRequest> request) {
  return [handler = std::move(handler), request = std::move(request)](
             const std::shared_ptr<PZRequestConnection>& connection, const platform::Value& result,
             const std::optional<platform::Error>& error) {
    const WrapperContext context = enterWrapper(connection, request, result, error);
    const auto message = error ? pzerrorUserMessage(*error) : std::nullopt;
    // The alert is set only when retries are allowed and the error carries a non-empty message;
    // the inner handler runs either way.
    if (context.retriesAllowed() && message && !message->empty()) context.manager->setAlertMessage(*message);
    callInner(handler, connection, result, error);
  };
}

PZRequestResultBlock PZRequestHandlerFactory::handlerThatReconnects(PZRequestResultBlock handler,
                                                                    std::shared_ptr<PZRequest> request) {
  // Clearing the flag at wrap time, before request moves into the lambda, hands the closing
  // decision to this layer. The layer sets it back to true only when it passes the result inward.
  request->setCanCloseSessionOnError(false);
  return [handler = std::move(handler), request = std::move(request)](
             const std::shared_ptr<PZRequestConnection>& connection, const platform::Value& result,
             const std::optional<platform::Error>& error) {
    const WrapperContext context = enterWrapper(connection, request, result, error);
    const bool refusedSession = error && pzerrorCategory(*error) == PZErrorCategoryKind::ReopenSession;
    if (refusedSession && context.retriesAllowed() && context.metadata) {
      long code = 0;
      long subcode = 0;
      PZErrorUtility::pzerrorGetCodeValueForError(*error, 0, &code, &subcode);
      const auto& session = request->session();
      // The app-not-installed and unconfirmed subcodes, a missing session and a closed session all
      // skip repair and fall through to the closing path below.
      if (subcode != kPZErrorSubcodeAppNotInstalled && subcode != kPZErrorSubcodeUnconfirmed && session &&
          session->isOpen()) {
        // The first request to get here claims its session for the manager. A later request on
        // another session fails the equality check below and is not queued.
        if (!context.manager->sessionToReconnect()) context.manager->setSessionToReconnect(session);
        // A token from the device's system account is repaired only when a fresh one can be had
        // without showing UI.
        const bool canRepair = !session->hasSystemAccountToken() || session->canRequestSystemAccessWithoutUI();
        if (canRepair && context.manager->sessionToReconnect() == session) {
          context.manager->addRequestMetadata(context.metadata);
          context.manager->setState(PZRequestConnectionRetryManagerState::RepairSession);
          // The record is queued and the manager is in RepairSession; returning leaves the
          // caller's handler uncalled for this attempt.
          return;
        }
      }
    }
    // With no inner handler the layer stops here, before the flag is set back and before any
    // session is closed.
    if (!handler) return;
    request->setCanCloseSessionOnError(true);
    // A refused session that was not queued for repair is closed and its token cleared, with the
    // error passed along, before the handler hears of it.
    if (refusedSession && request->session()) request->session()->closeAndClearTokenInformation(error);
    handler(connection, result, error);
  };
}

}  // namespace fv
