#pragma once
// KeyService answers every request of ferrovane-server: the key server's API
// ("/api/v1/<path>", one table of endpoints in KeyService.cpp), the file
// server's messages and data ("/files/send|recv", "/data/<token>/<index>",
// through Transfers), a key's link ("/r/<key>"), "/health" and "/metrics".
// Every URL it hands out is built from the public URL. It routes and
// composes; each subject is served by a part of its own in this folder
// (DeviceEndpoints, KeyEndpoints, NearbyAndFriends, PushEndpoints,
// KeyExchangeMessages, FileListMessages, PageLookups, ServerHealth), which
// share a ServiceContext.
//
// Easy to get wrong: key look-ups spend from budgets per device, per client
// address (an IPv4 address, an IPv6 /64) and server-wide before anything is
// looked up, so that a guesser learns nothing past its budget while the
// people who share its address go on; only a key's owner changes or deletes
// it, and a refusal reads like a key that does not exist.

#include <memory>

#include <boost/asio/io_context.hpp>

#include "server/http/HttpServer.h"
#include "server/base/ServerSettings.h"
#include "server/files/Transfers.h"
#include "server/store/Store.h"
#include "server/work/ServerEnv.h"

namespace fvserver {

class KeyService : public RequestHandler {
 public:
  // `env` gives the server its time, wall and monotonic, and its timers
  // (null: the system's); the wall time plus the settings' test offset.
  KeyService(boost::asio::io_context& io, const ServerSettings& settings, Store& store,
             std::shared_ptr<ServerEnv> env = nullptr);
  ~KeyService() override;
  KeyService(const KeyService&) = delete;
  KeyService& operator=(const KeyService&) = delete;

  // The server's counters, for /metrics.
  void setHttpCounters(const HttpCounters* counters);
  Transfers& transfers();

  BodyPlan plan(std::string_view method, std::string_view target) override;
  void handle(std::shared_ptr<Exchange> exchange) override;

  // Deletes expired keys and forgets full budgets; the server calls it on a timer.
  void sweep();
  // Ends the workers, waiting for the store and disk calls under way (later
  // work is refused): before the store goes, since the service itself may
  // outlive it in what the event loop still holds; the push channels go
  // too. Once the loop has stopped.
  void stopWork();

  // Replaces the required app version and its message of the settings
  // (required_app_version, update_message) from the next "device/update"
  // on; "" requires none. Any thread.
  void setRequiredVersion(std::string version, std::string message);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fvserver
