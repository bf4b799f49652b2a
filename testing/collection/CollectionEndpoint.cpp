/*
 * Runs a TLS and a plain LoopbackServer under one host name, routing GET and POST "/collect" on
 * each to collect(), which records every request and decodes its hits. The constructor issues the
 * TLS certificate from the shared authority, makes both servers, installs the four routes and then
 * the connect-to overrides; the destructor stops the servers and removes only those overrides.
 * Handlers run on server threads while the test reads results, so the recorded requests and totals
 * sit under State's mutex and the scripted status is atomic.
 */
#include "testing/collection/CollectionEndpoint.h"

#include <atomic>
#include <condition_variable>

#include "platform/core/Strings.h"
#include "platform/net/NetworkSettings.h"

namespace fvtest {

namespace {

constexpr int kSecurePort = 443;
constexpr int kPlainPort = 80;

}  // namespace

struct CollectionEndpoint::State {
  // Atomic because answerWith() runs on the test's thread while handlers read it on server
  // threads.
  std::atomic<int> status{200};
  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  std::vector<CollectedRequest> requests;
  CollectionTotals totals;
};

CollectionEndpoint::CollectionEndpoint(CollectionEndpointOptions options)
    : options_(std::move(options)), state_(std::make_shared<State>()) {
  LoopbackServerOptions secure;
  secure.certificate = trust_.issueServerCertificate({options_.host});
  secure.logRequests = !options_.countOnly;
  LoopbackServerOptions plain;
  plain.logRequests = !options_.countOnly;
  secure_ = std::make_unique<LoopbackServer>(secure);
  plain_ = std::make_unique<LoopbackServer>(plain);

  for (auto scheme : {CollectionScheme::Secure, CollectionScheme::Plain}) {
    for (const char* method : {"GET", "POST"}) {
      // Streamed, so that a body the server could not inflate shows as a
      // body not read whole instead of an empty one.
      routes_[int(scheme)][std::string_view(method) == "POST"] = &server(scheme).route(
          method, "/collect",
          [this, scheme](ServerRequest& request, ServerResponse& response) { collect(scheme, request, response); },
          BodyMode::streamed);
    }
  }

  platform::NetworkSettings::addConnectOverride({options_.host, kSecurePort, "127.0.0.1", secure_->port()});
  platform::NetworkSettings::addConnectOverride({options_.host, kPlainPort, "127.0.0.1", plain_->port()});
}

CollectionEndpoint::~CollectionEndpoint() {
  // The servers stop before the overrides go, because their route handlers call back into this
  // object.
  secure_->stop();
  plain_->stop();
  platform::NetworkSettings::removeConnectOverride(options_.host, kSecurePort);
  platform::NetworkSettings::removeConnectOverride(options_.host, kPlainPort);
}

std::string CollectionEndpoint::url(CollectionScheme scheme, std::string_view path) const {
  return std::string(scheme == CollectionScheme::Secure ? "https://" : "http://") + options_.host + std::string(path);
}

std::string CollectionEndpoint::secureUrl() const { return url(CollectionScheme::Secure, "/collect"); }

std::string CollectionEndpoint::plainUrl() const { return url(CollectionScheme::Plain, "/collect"); }

LoopbackServer& CollectionEndpoint::server(CollectionScheme scheme) {
  return scheme == CollectionScheme::Secure ? *secure_ : *plain_;
}

Route& CollectionEndpoint::route(CollectionScheme scheme, std::string_view method) {
  return *routes_[int(scheme)][method == "POST"];
}

void CollectionEndpoint::answerWith(int status) { state_->status = status; }

void CollectionEndpoint::collect(CollectionScheme scheme, ServerRequest& request, ServerResponse& response) {
  CollectedRequest collected;
  collected.scheme = scheme;
  collected.method = request.method();
  collected.target = request.target();
  collected.headers = request.headers();
  // The server inflates a compressed body as it is read.
  if (request.method() == "POST") {
    // readBody hands the inflated body over in chunks and reports false when it was not read
    // whole.
    collected.decoded = request.readBody([&](const char* data, std::size_t size) {
      collected.payload.append(data, size);
      return true;
    });
  } else {
    collected.payload = request.query();
  }
  for (const auto& line : platform::split(collected.payload, "\n")) {
    // Empty lines add no hit, so "v=1\nv=2\n" gives two hits; once decoding has failed, every
    // remaining line is skipped.
    if (line.empty() || !collected.decoded) continue;
    auto pairs = platform::parseQuery(line, platform::QueryEncoding::Form);
    if (!pairs) {
      collected.decoded = false;
      break;
    }
    collected.hits.push_back(std::move(*pairs));
  }
  // The scripted status applies only to a request that decoded; any other request is answered 400.
  response.setStatus(collected.decoded ? state_->status.load() : 400);

  std::lock_guard lock(state_->mutex);
  state_->totals.requests += 1;
  state_->totals.hits += collected.hits.size();
  state_->totals.payloadBytes += collected.payload.size();
  // Totals are counted in both modes; the request itself is kept only when not counting.
  if (!options_.countOnly) state_->requests.push_back(std::move(collected));
  state_->arrived.notify_all();
}

std::vector<CollectedRequest> CollectionEndpoint::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

bool CollectionEndpoint::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // Waits on the request total rather than the kept list, so it also works in counting mode.
  return state_->arrived.wait_for(lock, timeout, [&] { return state_->totals.requests >= count; });
}

CollectionTotals CollectionEndpoint::totals() const {
  std::lock_guard lock(state_->mutex);
  return state_->totals;
}

}  // namespace fvtest
