#include "testing/LoopbackServer.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "platform/core/Strings.h"

namespace fvtest {
namespace {

// Enough for every request a test keeps hanging plus those it sends meanwhile.
constexpr size_t kWorkerThreads = 16;
// How long a connection may stay silent before its request (or, when kept
// open, before its next one): the only idle time stop() may wait for.
constexpr time_t kFirstRequestTimeoutSeconds = 2;
constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();

// Fields the server library adds to a request on its own; not sent by the client.
constexpr std::string_view kLibraryFields[] = {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"};

bool isLibraryField(std::string_view name) {
  return std::any_of(std::begin(kLibraryFields), std::end(kLibraryFields),
                     [&](std::string_view field) { return platform::equalsIgnoringCase(name, field); });
}

// The server library parses a "multipart/form-data" body itself, refuses
// one without a closing delimiter and cannot hand it over raw. Such a
// request's Content-Type is parked under this field before the body is
// read and put back for the route, which gets the body as sent.
constexpr const char* kParkedMultipartField = "X-Loopback-Parked-Content-Type";

bool isMultipartFormData(std::string_view contentType) {
  return platform::startsWith(platform::toLowerAscii(contentType), "multipart/form-data");
}

bool canConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// The server library answers a "Range" by cutting the body itself and an
// "Accept-Encoding" by compressing it. A scripted server must send exactly
// what its handler wrote, so both are hidden from the library once the
// handler's view of the request is made. The request is the library's own
// non-const object; only the handler signature makes it const.
void sendAsScripted(const httplib::Request& in) {
  auto& request = const_cast<httplib::Request&>(in);
  request.ranges.clear();
  request.headers.erase("Accept-Encoding");
}

#if defined(__SANITIZE_THREAD__)
#define FV_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define FV_THREAD_SANITIZER 1
#endif
#endif

bool carriesBody(const httplib::Request& in) {
  return in.has_header("Content-Length") || in.has_header("Transfer-Encoding");
}

// What the log keeps of a request body: its length, and the bytes while they
// fit under the log's limit.
struct BodyRecord {
  uint64_t length = 0;
  std::string kept;

  void add(const char* data, size_t size) {
    length += size;
    if (length <= RequestLog::kBodyLimit) {
      kept.append(data, size);
    } else if (!kept.empty()) {
      kept.clear();
      kept.shrink_to_fit();
    }
  }
};

// One streamed response body on its way out.
struct Outgoing {
  BodyProvider provider;
  std::optional<uint64_t> length;  // nullopt: chunked
  uint64_t limit = kNoLimit;       // body bytes before a cut
  uint64_t sent = 0;
  const std::atomic<bool>* stopping = nullptr;

  bool cutReached() const { return sent >= limit && (!length || sent < *length); }
};

// Passes a provider's writes to the library, within the body's length and the
// cut, and refuses them once the server stops.
class SinkAdapter final : public BodySink {
 public:
  SinkAdapter(Outgoing& body, httplib::DataSink& sink) : body_(body), sink_(sink) {}

  bool write(const char* data, size_t size) override {
    // An empty write would end a chunked body early.
    if (size == 0) return !refused_;
    if (refused_ || body_.stopping->load()) {
      refused_ = true;
      return false;
    }
    uint64_t room = body_.limit - body_.sent;
    if (body_.length) room = std::min(room, *body_.length - body_.sent);
    size_t accepted = static_cast<size_t>(std::min<uint64_t>(size, room));
    if (accepted > 0 && !sink_.write(data, accepted)) {
      refused_ = true;
      return false;
    }
    body_.sent += accepted;
    if (accepted < size) refused_ = true;
    return !refused_;
  }

  void finish() override { finished_ = true; }
  bool finished() const { return finished_; }

 private:
  Outgoing& body_;
  httplib::DataSink& sink_;
  bool refused_ = false;
  bool finished_ = false;
};

// One call of the library's content provider: false closes the connection.
bool produce(Outgoing& body, httplib::DataSink& sink) {
  SinkAdapter adapter(body, sink);
  uint64_t before = body.sent;
  bool ok = body.provider(body.sent, adapter);
  if (body.cutReached() || !ok || body.stopping->load()) return false;
  if (adapter.finished() && !body.length) {
    sink.done();
    return true;
  }
  if (body.sent == before && !adapter.finished()) {
    // The library would call again at once, for ever.
    std::fprintf(stderr, "LoopbackServer: a body provider wrote nothing; dropping the connection\n");
    return false;
  }
  return true;
}

}  // namespace

// Under ThreadSanitizer only. The server library is a shared library built
// without the detector, and it builds some tables in function-local statics
// on first use: the request methods it accepts, the regular expressions that
// read a status line or a "Range" field. A thread that comes later finds
// them built through the inlined fast path of the static's guard, a plain
// load the detector cannot see, so it reports every later use from another
// thread as a race with the construction. One exchange through a throwaway
// server, whose threads are all joined before any server of a test starts,
// builds them where the detector sees the order.
void buildHttpLibraryStaticsOnce() {
#ifdef FV_THREAD_SANITIZER
  static std::once_flag once;
  std::call_once(once, [] {
    httplib::Server server;
    server.Get("/", [](const httplib::Request&, httplib::Response& out) { out.set_content("ok", "text/plain"); });
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return;
    std::thread listener([&] { server.listen_after_bind(); });
    httplib::Client client("http://127.0.0.1:" + std::to_string(port));
    client.set_connection_timeout(kFirstRequestTimeoutSeconds);
    client.set_read_timeout(kFirstRequestTimeoutSeconds);
    client.Get("/", {{"Range", "bytes=0-0"}});
    server.stop();
    listener.join();
  });
#endif
}

// ---------------------------------------------------------------------------

bool ServerRequest::readBody(const BodyReceiver& receiver) {
  if (bodyRead_) return false;
  bodyRead_ = true;
  return !reader_ || reader_(receiver);
}

void ServerResponse::setHeader(const std::string& name, const std::string& value) {
  headers_.erase(name);
  headers_.emplace(name, value);
}

void ServerResponse::addHeader(const std::string& name, const std::string& value) { headers_.emplace(name, value); }

void ServerResponse::setBody(std::string bytes, const std::string& contentType) {
  kind_ = BodyKind::bytes;
  body_ = std::move(bytes);
  provider_ = nullptr;
  setHeader("Content-Type", contentType);
}

void ServerResponse::setStreamedBody(uint64_t length, BodyProvider provider, const std::string& contentType) {
  kind_ = BodyKind::sized;
  body_.clear();
  length_ = length;
  provider_ = std::move(provider);
  setHeader("Content-Type", contentType);
}

void ServerResponse::setChunkedBody(BodyProvider provider, const std::string& contentType) {
  kind_ = BodyKind::chunked;
  body_.clear();
  provider_ = std::move(provider);
  setHeader("Content-Type", contentType);
}

// ---------------------------------------------------------------------------

Route::Route(std::string method, PathMatch path, Handler handler, BodyMode mode)
    : method_(std::move(method)), path_(std::move(path)), handler_(std::move(handler)), mode_(mode) {}

Route& Route::delayReplies(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  delay_ = delay;
  return *this;
}

Route& Route::holdReplies() {
  std::lock_guard lock(mutex_);
  holding_ = true;
  return *this;
}

void Route::release() {
  {
    std::lock_guard lock(mutex_);
    holding_ = false;
    delay_.reset();
    ++releases_;
  }
  changed_.notify_all();
}

bool Route::waitUntilHeld(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return held_ >= count; });
}

Route& Route::failNext(int times, int status) {
  std::lock_guard lock(mutex_);
  failuresLeft_ = times;
  failureStatus_ = status;
  return *this;
}

Route& Route::cutNext(uint64_t bodyBytes, int times) {
  std::lock_guard lock(mutex_);
  cutsLeft_ = times;
  cutAfter_ = bodyBytes;
  return *this;
}

void Route::clearFaults() {
  {
    std::lock_guard lock(mutex_);
    failuresLeft_ = 0;
    cutsLeft_ = 0;
  }
  release();
}

bool Route::answers(const std::string& method, const std::string& path) const {
  return method == method_ && path_.matches(path);
}

bool Route::waitForTurn() {
  std::unique_lock lock(mutex_);
  if (stopping_) return false;
  if (!holding_ && !delay_) return true;
  const uint64_t generation = releases_;
  auto freed = [&] { return stopping_ || releases_ != generation; };
  ++held_;
  changed_.notify_all();
  if (holding_) {
    changed_.wait(lock, freed);
  } else {
    changed_.wait_until(lock, std::chrono::steady_clock::now() + *delay_, freed);
  }
  --held_;
  changed_.notify_all();
  return !stopping_;
}

std::optional<int> Route::takeFailure() {
  std::lock_guard lock(mutex_);
  if (failuresLeft_ <= 0) return std::nullopt;
  --failuresLeft_;
  return failureStatus_;
}

std::optional<uint64_t> Route::takeCut() {
  std::lock_guard lock(mutex_);
  if (cutsLeft_ <= 0) return std::nullopt;
  --cutsLeft_;
  return cutAfter_;
}

void Route::shutDown() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
}

// ---------------------------------------------------------------------------

enum class RouteOrder { added, fallback };

class ServerCore {
 public:
  explicit ServerCore(const LoopbackServerOptions& options);
  ~ServerCore() { stop(); }

  Route& addRoute(std::string method, PathMatch path, Handler handler, BodyMode mode, RouteOrder order);
  void stop();
  bool isHealthy() const { return !stopping_ && server_->is_running() && canConnect(port_); }

  bool https() const { return https_; }
  int port() const { return port_; }
  RequestLog& log() { return log_; }
  size_t connectionsServed() const {
    std::lock_guard lock(clientsMutex_);
    return clients_.size();
  }

 private:
  void serve(const httplib::Request& in, httplib::Response& out, const httplib::ContentReader* reader);
  Route* find(const std::string& method, const std::string& path);
  void record(const ServerRequest& request, const BodyRecord& body);
  void send(ServerResponse& response, httplib::Response& out, std::optional<uint64_t> cut);

  bool https_ = false;
  std::unique_ptr<httplib::Server> server_;
  int port_ = -1;
  std::thread listener_;
  RequestLog log_;
  std::atomic<bool> stopping_{false};
  bool logRequests_ = true;

  mutable std::mutex clientsMutex_;
  // Address and port of every client connection that carried a request.
  std::set<std::pair<std::string, int>> clients_;

  std::mutex startMutex_;
  std::condition_variable started_;
  bool listening_ = false;

  std::mutex stopMutex_;
  bool stopped_ = false;

  std::mutex routesMutex_;
  std::deque<std::unique_ptr<Route>> routes_;
  // Tried after every route of routes_, whenever either was added.
  std::deque<std::unique_ptr<Route>> fallbacks_;
};

ServerCore::ServerCore(const LoopbackServerOptions& options) : logRequests_(options.logRequests) {
  buildHttpLibraryStaticsOnce();
  if (const auto& certificate = options.certificate) {
    auto tls = std::make_unique<httplib::SSLServer>(certificate->certificateFile.c_str(),
                                                    certificate->privateKeyFile.c_str());
    if (!tls->is_valid()) {
      throw std::runtime_error("LoopbackServer: cannot load " + certificate->certificateFile + " and " +
                               certificate->privateKeyFile);
    }
    server_ = std::move(tls);
    https_ = true;
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  // Without the library's SO_REUSEPORT, so that a port in use is refused
  // rather than shared with another server.
  server_->set_socket_options([](int socket) {
    int yes = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server_->set_keep_alive_max_count(std::max<size_t>(1, options.requestsPerConnection));
  server_->set_keep_alive_timeout(kFirstRequestTimeoutSeconds);
  // The library asks for its task queue once its accept loop is running, so
  // from then on stop() reaches the loop.
  server_->new_task_queue = [this] {
    {
      std::lock_guard lock(startMutex_);
      listening_ = true;
    }
    started_.notify_all();
    return new httplib::ThreadPool(kWorkerThreads);
  };

  auto plain = [this](const httplib::Request& in, httplib::Response& out) { serve(in, out, nullptr); };
  auto withBody = [this](const httplib::Request& in, httplib::Response& out, const httplib::ContentReader& reader) {
    serve(in, out, &reader);
  };
  server_->set_pre_routing_handler([](const httplib::Request& in, httplib::Response&) {
    // The request object is the library's own, not a constant: the const
    // only keeps handlers from changing it by accident.
    auto& request = const_cast<httplib::Request&>(in);
    const std::string contentType = request.get_header_value("Content-Type");
    if (isMultipartFormData(contentType)) {
      request.headers.erase("Content-Type");
      request.headers.emplace("Content-Type", "application/octet-stream");
      request.headers.emplace(kParkedMultipartField, contentType);
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server_->Get(".*", plain);
  server_->Options(".*", plain);
  server_->Post(".*", withBody);
  server_->Put(".*", withBody);
  server_->Patch(".*", withBody);
  server_->Delete(".*", withBody);

  if (options.port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else if (server_->bind_to_port("127.0.0.1", options.port)) {
    port_ = options.port;
  }
  if (port_ <= 0) {
    throw std::runtime_error(options.port == 0 ? std::string("LoopbackServer: cannot bind a port on 127.0.0.1")
                                               : "LoopbackServer: cannot bind 127.0.0.1:" + std::to_string(options.port));
  }
  listener_ = std::thread([this] { server_->listen_after_bind(); });
  std::unique_lock lock(startMutex_);
  started_.wait(lock, [&] { return listening_; });
}

Route& ServerCore::addRoute(std::string method, PathMatch path, Handler handler, BodyMode mode, RouteOrder order) {
  std::lock_guard lock(routesMutex_);
  auto& list = order == RouteOrder::fallback ? fallbacks_ : routes_;
  list.push_back(std::unique_ptr<Route>(new Route(std::move(method), std::move(path), std::move(handler), mode)));
  if (stopping_) list.back()->shutDown();
  return *list.back();
}

Route* ServerCore::find(const std::string& method, const std::string& path) {
  std::lock_guard lock(routesMutex_);
  for (const auto* list : {&routes_, &fallbacks_}) {
    for (const auto& route : *list) {
      if (route->answers(method, path)) return route.get();
    }
  }
  return nullptr;
}

void ServerCore::stop() {
  std::lock_guard lock(stopMutex_);
  if (stopped_) return;
  stopping_ = true;
  {
    std::lock_guard routesLock(routesMutex_);
    for (const auto& route : routes_) route->shutDown();
    for (const auto& route : fallbacks_) route->shutDown();
  }
  server_->stop();
  listener_.join();
  stopped_ = true;
}

void ServerCore::record(const ServerRequest& request, const BodyRecord& body) {
  if (!logRequests_) return;
  log_.append(LoggedRequest{request.method_, request.target_, request.path_, request.query_, request.headers_,
                            body.kept, body.length});
}

void ServerCore::serve(const httplib::Request& in, httplib::Response& out, const httplib::ContentReader* reader) {
  {
    std::lock_guard lock(clientsMutex_);
    clients_.emplace(in.remote_addr, in.remote_port);
  }
  ServerRequest request;
  request.method_ = in.method;
  request.target_ = in.target;
  request.path_ = in.path;
  if (auto mark = in.target.find('?'); mark != std::string::npos) request.query_ = in.target.substr(mark + 1);
  const bool parked = in.has_header(kParkedMultipartField);
  for (const auto& [name, value] : in.headers) {
    if (isLibraryField(name) || (parked && platform::equalsIgnoringCase(name, "Content-Type"))) continue;
    if (parked && name == kParkedMultipartField) {
      request.headers_.emplace("Content-Type", value);
    } else {
      request.headers_.emplace(name, value);
    }
  }
  sendAsScripted(in);

  BodyRecord body;
  if (reader != nullptr && carriesBody(in)) {
    request.reader_ = [this, reader, &body](const ServerRequest::BodyReceiver& receiver) {
      return (*reader)([&](const char* data, size_t size) {
        if (stopping_) return false;
        body.add(data, size);
        return receiver(data, size);
      });
    };
  }
  auto discard = [](const char*, size_t) { return true; };

  Route* route = find(request.method_, request.path_);
  const bool streamed = route != nullptr && route->mode_ == BodyMode::streamed;
  if (!streamed) {
    if (route != nullptr) {
      request.readBody([&](const char* data, size_t size) {
        request.body_.append(data, size);
        return true;
      });
    } else {
      request.readBody(discard);
    }
    record(request, body);
  }
  auto recordStreamed = [&] {
    if (!streamed) return;
    request.readBody(discard);
    record(request, body);
  };

  if (route == nullptr) {
    out.status = 404;
    return;
  }
  if (!route->waitForTurn()) {
    recordStreamed();
    out.status = 503;
    return;
  }
  if (auto status = route->takeFailure()) {
    recordStreamed();
    out.status = *status;
    return;
  }
  ServerResponse response;
  route->handler_(request, response);
  recordStreamed();
  send(response, out, route->takeCut());
}

void ServerCore::send(ServerResponse& response, httplib::Response& out, std::optional<uint64_t> cut) {
  using Kind = ServerResponse::BodyKind;
  out.status = response.status_;
  std::string contentType = firstHeaderValue(response.headers_, "Content-Type");
  if (contentType.empty()) contentType = "application/octet-stream";
  // A provider's content type goes in with the provider; the library sets it.
  const bool provided = response.kind_ != Kind::bytes || (cut && !response.body_.empty());
  for (const auto& [name, value] : response.headers_) {
    if (!provided || !platform::equalsIgnoringCase(name, "Content-Type")) out.set_header(name, value);
  }
  if (!provided) {
    out.body = std::move(response.body_);
    return;
  }

  auto body = std::make_shared<Outgoing>();
  body->stopping = &stopping_;
  if (cut) body->limit = *cut;
  if (response.kind_ == Kind::bytes) {
    auto bytes = std::make_shared<std::string>(std::move(response.body_));
    body->length = bytes->size();
    body->provider = [bytes](uint64_t offset, BodySink& sink) {
      sink.write(bytes->data() + offset, bytes->size() - offset);
      return true;
    };
  } else {
    body->provider = std::move(response.provider_);
    if (response.kind_ == Kind::sized) body->length = response.length_;
  }

  if (!body->length) {
    out.set_chunked_content_provider(contentType, [body](size_t, httplib::DataSink& sink) { return produce(*body, sink); });
  } else if (*body->length > 0) {
    out.set_content_provider(static_cast<size_t>(*body->length), contentType,
                             [body](size_t, size_t, httplib::DataSink& sink) { return produce(*body, sink); });
  } else {
    out.set_header("Content-Type", contentType);
  }
}

// ---------------------------------------------------------------------------

LoopbackServer::LoopbackServer() : LoopbackServer(LoopbackServerOptions{}) {}

LoopbackServer::LoopbackServer(const ServerCertificate& certificate)
    : LoopbackServer(LoopbackServerOptions{.certificate = certificate}) {}

LoopbackServer::LoopbackServer(const LoopbackServerOptions& options)
    : core_(std::make_unique<ServerCore>(options)) {}

LoopbackServer::~LoopbackServer() = default;

Route& LoopbackServer::route(std::string method, PathMatch path, Handler handler, BodyMode mode) {
  return core_->addRoute(std::move(method), std::move(path), std::move(handler), mode, RouteOrder::added);
}

Route& LoopbackServer::fallbackRoute(std::string method, PathMatch path, Handler handler, BodyMode mode) {
  return core_->addRoute(std::move(method), std::move(path), std::move(handler), mode, RouteOrder::fallback);
}

bool LoopbackServer::isHttps() const { return core_->https(); }

int LoopbackServer::port() const { return core_->port(); }

std::string LoopbackServer::baseUrl() const {
  return std::string(isHttps() ? "https" : "http") + "://" + host() + ":" + std::to_string(port()) + "/";
}

std::string LoopbackServer::url(std::string_view path) const {
  if (path.starts_with('/')) path.remove_prefix(1);
  return baseUrl() + std::string(path);
}

bool LoopbackServer::isHealthy() const { return core_->isHealthy(); }

void LoopbackServer::stop() { core_->stop(); }

RequestLog& LoopbackServer::requests() { return core_->log(); }

size_t LoopbackServer::connectionsServed() const { return core_->connectionsServed(); }

}  // namespace fvtest
