/*
 * Takes the failed requests of one connection and does one of three things: repairs the session
 * and sends them again, gives each handler its original outcome, or sends the records again on a
 * new connection. A non-empty alert message is shown first. The alert helper keeps itself alive
 * until dismissed, then posts its callback to the main queue. That callback clears the message and
 * calls performRetries again, so the second pass reaches the state switch. The manager holds its
 * connection only weakly, and closures capture a strong reference so the connection outlives the
 * retries.
 */
#include "social/requests/PZRequestConnectionRetryManager.h"

#include "platform/runtime/Dispatch.h"
#include "social/base/PZUtility.h"
#include "social/requests/PZErrorUtility.h"
#include "social/requests/PZRequestConnection.h"
#include "social/requests/PZRequestMetadata.h"

namespace fv {

// --- The alert.

void PZRequestConnectionRetryManagerAlertViewHelper::show(std::string title, std::string message,
                                                          std::string cancelButtonTitle, Callback handler) {
  callback_ = std::move(handler);
  // The helper owns itself from here until dismissal, so callers may drop their reference while
  // the alert is up.
  keepAlive_ = shared_from_this();
  auto self = shared_from_this();
  platform::DispatchQueue::main()->async([self, title = std::move(title), message = std::move(message),
                                          cancelButtonTitle = std::move(cancelButtonTitle)] {
    self->alert_ = std::make_shared<platform::AlertView>(title, message, self, cancelButtonTitle);
    self->alert_->show();
  });
}

void PZRequestConnectionRetryManagerAlertViewHelper::didDismissWithButtonIndex(platform::AlertView&, int) {
  // Moving the self-reference into a local keeps the helper alive to the end of this method, and
  // it is freed then.
  auto self = std::move(keepAlive_);
  alert_.reset();
  // The callback is moved out, so it runs at most once; a later dismissal finds it empty.
  if (auto callback = std::move(callback_)) platform::DispatchQueue::main()->async(std::move(callback));
}

// --- The manager.

PZRequestConnectionRetryManager::PZRequestConnectionRetryManager(std::weak_ptr<PZRequestConnection> connection)
    : requestConnection_(std::move(connection)) {}

void PZRequestConnectionRetryManager::addRequestMetadata(std::shared_ptr<PZRequestMetadata> metadata) {
  requestMetadatas_.push_back(std::move(metadata));
}

void PZRequestConnectionRetryManager::performRetries() {
  auto connection = requestConnection_.lock();
  auto self = shared_from_this();
  if (alertMessage_ && !alertMessage_->empty()) {
    alertViewHelper_ = std::make_shared<PZRequestConnectionRetryManagerAlertViewHelper>();
    alertViewHelper_->show("", *alertMessage_, PZUtility::localizedStringForKey("PZE:AlertMessageButton", "OK"),
                           [self, connection] {
                             // Holding the connection keeps it until the
                             // retries are made.
                             self->alertMessage_.reset();
                             // The message is now empty, so this pass skips the alert and goes on
                             // to the state switch.
                             self->performRetries();
                           });
    return;
  }
  if (requestMetadatas_.empty()) return;
  switch (state_) {
    case PZRequestConnectionRetryManagerState::RepairSession: {
      auto session = sessionToReconnect_;
      // With no session to repair, nothing happens and no handler is called.
      if (!session) return;
      platform::DispatchQueue::main()->async([self, connection, session] {
        session->repairForRequests([self, connection](bool repaired) {
          if (repaired) {
            self->repairSuccess();
          } else {
            self->repairFailed();
          }
        });
      });
      return;
    }
    case PZRequestConnectionRetryManagerState::NoRetry:
      // No retry: each handler gets exactly the original result and error of its request.
      for (const auto& metadata : requestMetadatas_) {
        metadata->invokeCompletionHandlerForConnection(connection, metadata->originalResult(),
                                                       metadata->originalError());
      }
      return;
    case PZRequestConnectionRetryManagerState::Normal: {
      // The records go again unchanged, each with its own handler and batch parameters.
      auto retry = PZRequestConnection::createWithMetadata(requestMetadatas_);
      retry->start();
      return;
    }
  }
}

void PZRequestConnectionRetryManager::repairSuccess() {
  if (requestMetadatas_.empty()) return;
  auto connection = requestConnection_.lock();
  auto retry = PZRequestConnection::create();
  // If the connection is already gone, the retry starts with no error-behaviour bits.
  const int behavior = connection ? connection->errorBehavior() : 0;
  // Clearing the alert and reconnect bits means the retry connection does not carry those two
  // behaviours.
  retry->setErrorBehavior(behavior & ~(kPZErrorBehaviorAlertUser | kPZErrorBehaviorReconnectSession));
  for (const auto& metadata : requestMetadatas_) {
    metadata->request()->setCanCloseSessionOnError(true);
    retry->addRequest(metadata->request(), metadata->originalCompletionHandler(), metadata->batchParameters());
  }
  retry->start();
}

void PZRequestConnectionRetryManager::repairFailed() {
  auto connection = requestConnection_.lock();
  for (const auto& metadata : requestMetadatas_) {
    const auto& session = metadata->request()->session();
    // Only a session that is still open and not being repaired is closed, with the request's
    // original error as the reason.
    if (session && session->isOpen() && !session->isRepairing()) {
      session->closeAndClearTokenInformation(metadata->originalError());
    }
    if (const auto& handler = metadata->originalCompletionHandler()) {
      handler(connection, metadata->originalResult(), metadata->originalError());
    }
  }
}

}  // namespace fv
