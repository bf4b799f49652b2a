#pragma once
// PixelHitCollector stands in for the servers pixel hits go to: two loopback
// servers, plain HTTP and HTTPS (with a certificate of the shared test authority,
// trusted by the process while the collector lives), that answer GET on any path and record
// every request: its target, query, User-Agent and when it arrived. Each
// path answers 200 with an empty body unless the test scripts it: another
// status, a redirect to any location (the other server, a file: URL, from
// https to http), or a body that never ends. The servers' routes offer the
// LoopbackServer faults (hold, delay, fail, cut), each for all the paths of
// one server.
//
// Easy to get wrong: the trusted CA is a process-wide setting, shared with
// the other stand-ins through SharedTestTrust; only one collector may live
// at a time. A request is recorded when its turn comes: after a
// hold or delay of its route (held ones show in server().requests() and
// Route::waitUntilHeld at once).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Date.h"
#include "testing/LoopbackServer.h"
#include "testing/SharedTestTrust.h"

namespace fvtest {

enum class PixelScheme { Plain, Secure };

struct PixelHit {
  PixelScheme scheme = PixelScheme::Plain;
  // As sent: "/p/a%20b?x=1".
  std::string target;
  // Decoded, without the query: "/p/a b".
  std::string path;
  // The text after '?', as sent.
  std::string query;
  std::string userAgent;
  // On the platform clock when the collector took the request.
  platform::Date arrival;
};

class PixelHitCollector {
 public:
  PixelHitCollector();
  ~PixelHitCollector();
  PixelHitCollector(const PixelHitCollector&) = delete;
  PixelHitCollector& operator=(const PixelHitCollector&) = delete;

  // "http://127.0.0.1:<port><target>" (or https), `target` starting with "/".
  std::string url(PixelScheme scheme, std::string_view target) const;

  // The status `path` answers from now on, on both servers.
  void answerWith(std::string_view path, int status);
  // `path` answers `status` with "Location: <location>".
  void redirect(std::string_view path, std::string location, int status = 302);
  // `path` answers 200 with a chunked body that goes on until the client
  // leaves.
  void sendEndlessBody(std::string_view path);

  LoopbackServer& server(PixelScheme scheme);
  // The one route of a server: its faults apply to all its paths.
  Route& route(PixelScheme scheme);

  std::vector<PixelHit> hits() const;
  // True once `count` requests were taken; false when `timeout` passes first.
  bool waitForHits(std::size_t count, std::chrono::milliseconds timeout) const;
  // Body bytes the endless bodies have sent so far.
  std::uint64_t endlessBytesSent() const;

 private:
  struct State;
  void collect(PixelScheme scheme, ServerRequest& request, ServerResponse& response);

  SharedTestTrust trust_;
  std::shared_ptr<State> state_;
  std::unique_ptr<LoopbackServer> plain_;
  std::unique_ptr<LoopbackServer> secure_;
  Route* routes_[2] = {};
};

}  // namespace fvtest
