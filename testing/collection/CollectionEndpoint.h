#pragma once
// CollectionEndpoint stands in for the analytics collection endpoint: two
// loopback servers, TLS (with a certificate of the shared test authority)
// and plain, that answer GET and POST "/collect" under the collection host's
// own name. While it lives, loads of "https://<host>/collect" and
// "http://<host>/collect" reach it through connect-to overrides, and its CA
// is trusted.
//
// Each request is taken apart as the real endpoint would: a POST body is
// inflated by its "Content-Encoding" ("gzip" or "deflate"), then every line
// of the payload (the query of a GET) is one hit, decoded into its pairs in
// order. The endpoint answers a scripted status, 200 unless set; a body that
// does not inflate or a hit that does not decode is answered 400. The routes
// offer the LoopbackServer faults (hold, delay, fail, cut), and further
// routes can be added to either server. In counting mode only totals are
// kept, for benchmarks.
//
// Easy to get wrong: the trust and the overrides are process-wide settings.
// Its certificate comes from the shared test authority (SharedTestTrust), so
// it may live beside the tag manager's stand-ins; when it goes it removes
// only its own overrides. Only one endpoint may live at a time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Url.h"
#include "testing/LoopbackServer.h"
#include "testing/SharedTestTrust.h"

namespace fvtest {

// The host name the product's default collection endpoints use.
inline constexpr const char* kCollectionHost = "collect.ferrovane.io";

enum class CollectionScheme { Secure, Plain };

struct CollectedRequest {
  CollectionScheme scheme = CollectionScheme::Secure;
  std::string method;
  // As sent: "/collect?v=1".
  std::string target;
  HeaderMap headers;
  // The query of a GET, the inflated body of a POST.
  std::string payload;
  // Each hit's pairs in order; a pair without "=" has no value.
  std::vector<std::vector<platform::QueryItem>> hits;
  // False when the body did not inflate or a hit did not decode.
  bool decoded = true;

  std::string header(std::string_view name) const { return firstHeaderValue(headers, name); }
  bool hasHeader(std::string_view name) const { return headers.find(name) != headers.end(); }
};

struct CollectionTotals {
  std::uint64_t requests = 0;
  std::uint64_t hits = 0;
  std::uint64_t payloadBytes = 0;
};

struct CollectionEndpointOptions {
  std::string host = kCollectionHost;
  // Keep only the totals, not the requests.
  bool countOnly = false;
};

class CollectionEndpoint {
 public:
  explicit CollectionEndpoint(CollectionEndpointOptions options = {});
  ~CollectionEndpoint();
  CollectionEndpoint(const CollectionEndpoint&) = delete;
  CollectionEndpoint& operator=(const CollectionEndpoint&) = delete;

  // "https://<host>/collect" and "http://<host>/collect".
  std::string secureUrl() const;
  std::string plainUrl() const;
  // "<scheme>://<host><path>" on either server, for routes of a test's own.
  std::string url(CollectionScheme scheme, std::string_view path) const;

  LoopbackServer& server(CollectionScheme scheme);
  // The "/collect" route of one method ("GET" or "POST") on one server.
  Route& route(CollectionScheme scheme, std::string_view method);

  // The status every later request is answered with.
  void answerWith(int status);

  std::vector<CollectedRequest> requests() const;
  // True once `count` requests have arrived (counting mode too); false when
  // `timeout` passes first.
  bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;
  CollectionTotals totals() const;

 private:
  struct State;
  void collect(CollectionScheme scheme, ServerRequest& request, ServerResponse& response);

  const CollectionEndpointOptions options_;
  SharedTestTrust trust_;
  std::unique_ptr<LoopbackServer> secure_;
  std::unique_ptr<LoopbackServer> plain_;
  Route* routes_[2][2] = {};
  std::shared_ptr<State> state_;
};

}  // namespace fvtest
