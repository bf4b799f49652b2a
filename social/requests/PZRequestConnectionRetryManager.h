#pragma once
// PZRequestConnectionRetryManager collects, after one exchange of a request
// connection, the requests whose wrapped handlers asked for another try,
// and then acts once every handler has run: it shows the alert message one
// of them set and waits for the person to dismiss it, repairs the session
// a refused token belongs to and sends the queued requests again on a new
// connection, or simply sends them again.
//
// Easy to get wrong: the manager belongs to its connection (which owns it)
// and holds it only weakly; the alert, the repair and the new connection
// each keep the old connection alive until they are done. Main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/alerts/AlertView.h"
#include "social/requests/PZRequestSession.h"

namespace fv {

class PZRequestConnection;
class PZRequestMetadata;

enum class PZRequestConnectionRetryManagerState : int {
  Normal = 0,            // queued requests are sent again on a new connection
  NoRetry = 1,           // wrappers pass every outcome through
  RepairSession = 2,     // the session is repaired before the requests go again
};

// Shows one alert with a single button and calls back, on the main queue,
// once it is dismissed.
class PZRequestConnectionRetryManagerAlertViewHelper
    : public platform::AlertViewDelegate,
      public std::enable_shared_from_this<PZRequestConnectionRetryManagerAlertViewHelper> {
 public:
  using Callback = std::function<void()>;

  // Shows the alert on the main queue; the helper keeps itself alive until
  // the alert is dismissed.
  void show(std::string title, std::string message, std::string cancelButtonTitle, Callback handler);
  void didDismissWithButtonIndex(platform::AlertView& alertView, int buttonIndex) override;

 private:
  Callback callback_;
  std::shared_ptr<platform::AlertView> alert_;
  std::shared_ptr<PZRequestConnectionRetryManagerAlertViewHelper> keepAlive_;
};

class PZRequestConnectionRetryManager : public std::enable_shared_from_this<PZRequestConnectionRetryManager> {
 public:
  // Made with make_shared: the alert and the repair keep it.
  explicit PZRequestConnectionRetryManager(std::weak_ptr<PZRequestConnection> connection);
  PZRequestConnectionRetryManager(const PZRequestConnectionRetryManager&) = delete;
  PZRequestConnectionRetryManager& operator=(const PZRequestConnectionRetryManager&) = delete;

  PZRequestConnectionRetryManagerState state() const { return state_; }
  void setState(PZRequestConnectionRetryManagerState state) { state_ = state; }
  const std::shared_ptr<PZRequestSession>& sessionToReconnect() const { return sessionToReconnect_; }
  void setSessionToReconnect(std::shared_ptr<PZRequestSession> session) { sessionToReconnect_ = std::move(session); }
  const std::optional<std::string>& alertMessage() const { return alertMessage_; }
  void setAlertMessage(std::optional<std::string> message) { alertMessage_ = std::move(message); }
  const std::vector<std::shared_ptr<PZRequestMetadata>>& requestMetadatas() const { return requestMetadatas_; }

  void addRequestMetadata(std::shared_ptr<PZRequestMetadata> metadata);
  // Called by the connection once every handler of its exchange has run.
  void performRetries();
  // The repaired session's requests go again, unwrapped, on a new
  // connection without the alert and reconnect bits.
  void repairSuccess();
  // Each queued request's session is closed and cleared, then its unwrapped
  // handler gets the first attempt's outcome.
  void repairFailed();

 private:
  std::weak_ptr<PZRequestConnection> requestConnection_;
  PZRequestConnectionRetryManagerState state_ = PZRequestConnectionRetryManagerState::Normal;
  std::shared_ptr<PZRequestSession> sessionToReconnect_;
  std::optional<std::string> alertMessage_;
  std::vector<std::shared_ptr<PZRequestMetadata>> requestMetadatas_;
  std::shared_ptr<PZRequestConnectionRetryManagerAlertViewHelper> alertViewHelper_;
};

}  // namespace fv
