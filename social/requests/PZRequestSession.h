#pragma once
// What a graph request and its connection need of the session whose token
// the request carries: its app id and token, the token extension and
// permission refresh piggybacked on a connection, the repair or closing an
// invalid token brings, and the device's system account behind a token that
// came from there. PZSession implements it, so that the requests stand below
// the session; the session also installs the road to the active session
// (setActiveRequestSessionFunction) when the library starts.
//
// Threads: as PZSession's own calls. The reads and the token upkeep are safe
// from any thread; close, closeAndClearTokenInformation and repair belong to
// the session's thread, which for requests is the main queue.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Date.h"
#include "platform/core/Error.h"

namespace fv {

class PZTask;

class PZRequestSession {
 public:
  virtual ~PZRequestSession() = default;

  // --- Reads.
  virtual bool isOpen() const = 0;
  virtual bool isRepairing() const = 0;
  // "" when the session has none.
  virtual const std::string& appID() const = 0;
  // The token a request carries; "" when the session holds none.
  virtual std::string accessTokenForRequests() const = 0;
  // Whether the token came from the device's system account.
  virtual bool hasSystemAccountToken() const = 0;

  // --- Token upkeep, piggybacked on a connection's requests.
  virtual bool shouldExtendAccessToken() = 0;
  virtual void refreshAccessToken(std::optional<std::string> accessToken, platform::Date expirationDate) = 0;
  virtual bool shouldRefreshPermissions() = 0;
  virtual void refreshPermissions(std::vector<std::string> permissions) = 0;

  // --- An invalid token.
  virtual void close() = 0;
  virtual void closeAndClearTokenInformation(std::optional<platform::Error> error) = 0;
  // Logs in again for the same permissions; `done` hears whether the
  // session is open again without an error.
  virtual void repairForRequests(std::function<void(bool repaired)> done) = 0;

  // --- The device's system account (a session whose token came from it).
  // Renews the account's credentials: completes with the renew result as a
  // number (0 renewed) or fails.
  virtual std::shared_ptr<PZTask> renewSystemAuthorizationAsTask() = 0;
  // Asks the account store for a token for this session again: completes
  // with the token or fails.
  virtual std::shared_ptr<PZTask> requestSystemAccessAsTask() = 0;
  // Whether a token can be had without showing the person anything.
  virtual bool canRequestSystemAccessWithoutUI() = 0;
  // Asks for a credential renewal before the next access request.
  virtual void forceBlockingSystemRenew() = 0;
};

// The active session when it is open, or nullptr: what the class methods of
// PZRequest build their requests on. Safe from any thread.
std::shared_ptr<PZRequestSession> activeRequestSessionIfOpen();

// The session installs the function that answers it (PZSession.cpp) when
// the library starts; until then there is no active session.
void setActiveRequestSessionFunction(std::function<std::shared_ptr<PZRequestSession>()> function);

}  // namespace fv
