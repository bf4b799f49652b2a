#pragma once
// LoopbackServer is an HTTP or HTTPS server on 127.0.0.1 with an ephemeral
// port, run in-process on threads of its own, for testing code that speaks
// HTTP against a real socket. A test scripts it with routes (a handler per
// method and path), injects faults per route (hold or delay the reply, fail
// with a status a number of times, cut a response body short) and asserts on
// what arrived through requests().
//
// Easy to get wrong: handlers and body providers run on the server's worker
// threads, never on the test's thread, so whatever they share with the test
// needs a lock or an atomic. Up to 16 requests are served at once, held ones
// included. By default each connection carries one request (responses say
// "Connection: close"), which keeps stop() quick; a server that keeps
// connections open for more (requestsPerConnection) makes stop() wait up to
// 2 s for a connection its client keeps idle, and each connection kept
// occupies one of the 16 workers while it is open. stop(), also run by the
// destructor, frees requests held by a fault (they are answered 503) and
// never waits on them; it cannot free a handler that blocks on something of
// its own.
//
// The response is sent as the handler wrote it: a "Range" or
// "Accept-Encoding" in the request does not make the server cut or compress
// the body on its own.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "testing/PathMatch.h"
#include "testing/RequestLog.h"
#include "testing/TestCertificates.h"

namespace fvtest {

class ServerCore;

// Where a streamed response body goes, a piece at a time.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // False when the bytes cannot go out (the client left, the server is
  // stopping, or a fault cut the body): the provider should return.
  virtual bool write(const char* data, size_t size) = 0;
  bool write(std::string_view bytes) { return write(bytes.data(), bytes.size()); }
  // Ends a chunked body. A body of known length ends by its length.
  virtual void finish() = 0;
};

// Writes the next piece of a body, starting at byte `offset`, to the sink.
// It is called again until the length is reached (or, for a chunked body,
// until it calls finish()); a call must write at least one byte or finish,
// and returning false drops the connection.
using BodyProvider = std::function<bool(uint64_t offset, BodySink& sink)>;

// A request as a handler sees it. Route it with BodyMode::streamed to read a
// large body in pieces with readBody(); otherwise body() holds all of it.
class ServerRequest {
 public:
  using BodyReceiver = std::function<bool(const char* data, size_t size)>;

  const std::string& method() const { return method_; }
  // As sent, escapes intact: "/key/update/a%20b?x=1".
  const std::string& target() const { return target_; }
  // Percent escapes decoded, without the query: "/key/update/a b".
  const std::string& path() const { return path_; }
  // The text after '?', as sent.
  const std::string& query() const { return query_; }
  const HeaderMap& headers() const { return headers_; }
  std::string header(std::string_view name) const { return firstHeaderValue(headers_, name); }
  bool hasHeader(std::string_view name) const { return headers_.find(name) != headers_.end(); }

  // The whole body, on a route with BodyMode::buffered; "" on a streamed one.
  const std::string& body() const { return body_; }
  // On a streamed route: hands the body to `receiver` piece by piece, until it
  // ends or `receiver` returns false. True when the whole body was read. The
  // body can be read once; later calls return false.
  bool readBody(const BodyReceiver& receiver);

 private:
  friend class ServerCore;
  ServerRequest() = default;

  std::string method_;
  std::string target_;
  std::string path_;
  std::string query_;
  HeaderMap headers_;
  std::string body_;
  std::function<bool(const BodyReceiver&)> reader_;
  bool bodyRead_ = false;
};

// What a handler answers: status 200 and no body unless it says otherwise.
class ServerResponse {
 public:
  void setStatus(int status) { status_ = status; }
  // Replaces every field of that name.
  void setHeader(const std::string& name, const std::string& value);
  // Adds a field, keeping others of the same name.
  void addHeader(const std::string& name, const std::string& value);

  void setBody(std::string bytes, const std::string& contentType = "application/octet-stream");
  // A body of `length` bytes produced by `provider` as it is sent, with a
  // "Content-Length"; the server never holds more of it than one piece.
  void setStreamedBody(uint64_t length, BodyProvider provider,
                       const std::string& contentType = "application/octet-stream");
  // The same without a length: sent with "Transfer-Encoding: chunked".
  void setChunkedBody(BodyProvider provider, const std::string& contentType = "application/octet-stream");

  int status() const { return status_; }
  const HeaderMap& headers() const { return headers_; }

 private:
  friend class ServerCore;
  enum class BodyKind { bytes, sized, chunked };

  int status_ = 200;
  HeaderMap headers_;
  BodyKind kind_ = BodyKind::bytes;
  std::string body_;
  uint64_t length_ = 0;
  BodyProvider provider_;
};

using Handler = std::function<void(ServerRequest&, ServerResponse&)>;

// Whether a route's handler gets the request body whole (body()) or reads it
// itself in pieces (readBody()), as an upload of gigabytes must.
enum class BodyMode { buffered, streamed };

// A route of a LoopbackServer and the faults it injects. It lives as long as
// its server; its methods may be called from any thread at any time.
//
// A request on the route meets the faults in this order: it waits while the
// route holds or delays replies; it is answered with a failure status while
// failures are pending (the handler does not run); otherwise the handler
// runs, and its response body is cut while cuts are pending. A buffered
// request is logged before it waits; a streamed one once its handler (or the
// failure) has read its body.
class Route {
 public:
  Route(const Route&) = delete;
  Route& operator=(const Route&) = delete;

  // Every request waits `delay` from its arrival before it is answered, or
  // until release().
  Route& delayReplies(std::chrono::milliseconds delay);
  // Every request waits until release() or until the server stops.
  Route& holdReplies();
  // Lets every waiting request go on and ends holding and delaying, so that
  // later requests are answered at once.
  void release();
  // True once `count` requests are waiting at the same time; false when
  // `timeout` passes first.
  bool waitUntilHeld(size_t count, std::chrono::milliseconds timeout);

  // The next `times` requests are answered with `status` and no body.
  Route& failNext(int times, int status);
  // The next `times` responses stop after `bodyBytes` bytes of their body and
  // the connection is closed: the client sees it lost mid-body.
  Route& cutNext(uint64_t bodyBytes, int times = 1);

  // release(), and no pending failures or cuts.
  void clearFaults();

 private:
  friend class ServerCore;
  Route(std::string method, PathMatch path, Handler handler, BodyMode mode);

  bool answers(const std::string& method, const std::string& path) const;
  // Waits as holding or delaying asks; false when the server stopped meanwhile.
  bool waitForTurn();
  std::optional<int> takeFailure();
  std::optional<uint64_t> takeCut();
  void shutDown();

  const std::string method_;
  const PathMatch path_;
  const Handler handler_;
  const BodyMode mode_;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false;
  std::optional<std::chrono::milliseconds> delay_;
  uint64_t releases_ = 0;
  size_t held_ = 0;
  bool stopping_ = false;
  int failuresLeft_ = 0;
  int failureStatus_ = 0;
  int cutsLeft_ = 0;
  uint64_t cutAfter_ = 0;
};

// How a LoopbackServer listens and what it keeps.
struct LoopbackServerOptions {
  // 0: an ephemeral port chosen by the system.
  int port = 0;
  // HTTPS with this certificate; plain HTTP when absent.
  std::optional<ServerCertificate> certificate;
  // False: requests() stays empty, for a long-running server that keeps its
  // own account of what arrived (the log would otherwise grow with every
  // request and keep every header).
  bool logRequests = true;
  // Requests one connection may carry before the server closes it; above 1
  // a connection is kept open between them, idle up to 2 s.
  size_t requestsPerConnection = 1;
};

// Under ThreadSanitizer, builds the HTTP library's lazily made statics in an
// order the detector sees (LoopbackServer.cpp says why); elsewhere nothing.
// Every LoopbackServer calls it as it starts; a test whose threads use the
// library's client without such a server calls it before they start.
void buildHttpLibraryStaticsOnce();

class LoopbackServer {
 public:
  // Plain HTTP. Starts serving at once; throws std::runtime_error when it
  // cannot.
  LoopbackServer();
  // HTTPS with `certificate` (see TestCertificateAuthority).
  explicit LoopbackServer(const ServerCertificate& certificate);
  explicit LoopbackServer(const LoopbackServerOptions& options);
  ~LoopbackServer();

  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Answers `method` requests on `path` with `handler`. Routes are tried in
  // the order they were added; a request no route answers gets 404. Routes
  // may be added while the server runs.
  Route& route(std::string method, PathMatch path, Handler handler, BodyMode mode = BodyMode::buffered);
  // A route tried only after every route() route, even one added later: a
  // catch-all that must not hide the routes (and faults) a test adds after
  // it. Fallback routes are tried among themselves in the order added.
  Route& fallbackRoute(std::string method, PathMatch path, Handler handler, BodyMode mode = BodyMode::buffered);

  bool isHttps() const;
  std::string host() const { return "127.0.0.1"; }
  int port() const;
  // "http://127.0.0.1:<port>/" (or "https://...").
  std::string baseUrl() const;
  // The base URL with `path` in place of the final "/": url("/a") and url("a")
  // both give ".../a".
  std::string url(std::string_view path) const;

  // True while the server runs and accepts connections on its port.
  bool isHealthy() const;
  // Stops serving: held requests are answered 503, streamed bodies end, the
  // port is closed. Safe to call more than once.
  void stop();

  RequestLog& requests();
  // The connections that have carried a request so far (told apart by the
  // client's address and port), with or without the request log.
  size_t connectionsServed() const;

 private:
  std::unique_ptr<ServerCore> core_;
};

}  // namespace fvtest
