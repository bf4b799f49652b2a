#pragma once
// ServerInstance is one whole ferrovane-server: its store, its KeyService
// (the API, the file server, the pages) and its HttpServer on one event
// loop, with the sweep on a timer. The executable runs one on its main
// thread and turns signals into calls; a test may run one in its own process
// on a thread of its own.
//
// Easy to get wrong: the event loop runs on whichever thread calls run(),
// and everything the server does happens there (or on its workers). The
// calls marked "any thread" post to that loop; the others are for the
// constructing thread before run(), or for the loop's own callbacks. A
// shutdown ends run(); destroy the instance only after run() has returned
// (or if it never ran).

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "server/http/HttpServer.h"
#include "server/keys/KeyService.h"
#include "server/base/ServerSettings.h"
#include "server/store/Store.h"
#include "server/work/ServerEnv.h"

namespace fvserver {

// The store the settings name (PostgreSQL, or SQLite in the data
// directory), its schema made; throws when it cannot be opened. Its waits
// run on `env`'s time (null: the system's).
std::unique_ptr<Store> openStore(const ServerSettings& settings, std::shared_ptr<ServerEnv> env = nullptr);

class ServerInstance {
 public:
  // What answers the requests: the KeyService itself unless a front is given,
  // which may put a handler of its own before it (and must hand it every
  // request it does not answer itself).
  using Front = std::function<std::shared_ptr<RequestHandler>(std::shared_ptr<KeyService> service)>;

  // Binds the listening socket and opens the store at once; throws
  // std::runtime_error (or the store's error) when either fails. `env`
  // gives the server all its time, wall and monotonic, and its timers
  // (null: the system's): a test that gives a ManualServerEnv moves the
  // sweep, the waits and the budgets by advancing it. An empty public URL
  // is taken to be the URL of the socket bound (a server for tests on an
  // ephemeral port).
  ServerInstance(ServerSettings settings, AccessLog accessLog, Front front = {},
                 std::shared_ptr<ServerEnv> env = nullptr);
  ~ServerInstance();
  ServerInstance(const ServerInstance&) = delete;
  ServerInstance& operator=(const ServerInstance&) = delete;

  // The port bound (the one asked for, or the one the system chose for 0).
  int port() const;
  const ServerSettings& settings() const;
  KeyService& service();
  Store& store();
  boost::asio::io_context& io();
  // The connections' counters (the loop's own).
  const HttpCounters& httpCounters() const;

  // Runs the event loop on the calling thread until a shutdown or stopNow()
  // ends it. A failure inside one request's continuation ends that request,
  // not the server (it is logged).
  void run();

  // Any thread. As SIGTERM does: stops accepting, lets file transfers under
  // way finish for up to the shutdown grace, then closes every connection
  // and ends run(). Called again during the grace, it ends the grace at once.
  void shutDown();
  // Any thread. Ends every wait and connection at once and ends run().
  void stopNow();
  // Any thread. Loads the certificate files again for the connections that
  // follow (a renewed certificate); the one in use stays when they fail.
  void reloadCertificate();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fvserver
