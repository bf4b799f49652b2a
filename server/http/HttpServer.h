#pragma once
// HttpServer accepts HTTP/1.1 (or HTTPS) connections on one event loop and
// hands each request to a RequestHandler as an Exchange. A connection costs a
// socket and a few buffers, never a thread: a request that waits (a
// long-poll, a relay waiting for bytes) simply has no operation pending, and
// a plain connection waiting for its next request keeps only its socket (the
// buffers and the parser come with the request's first bytes). A streamed
// reply waiting for its body's next bytes is still watched for its client's
// going, which ends it at once (BodySource::finished).
//
// Limits come before anything else: the header's size and the time to send
// it, the body size of buffered requests (answered 413 unread), the idle time
// between body pieces, the least rate at which a body or a reply moves,
// connections per client address and in all (refused with 503, also when the
// process runs out of descriptors). The client address is the socket's peer
// unless the peer is a configured proxy, whose "X-Forwarded-For" is then
// believed.
//
// Easy to get wrong: everything here, and every callback it makes, runs on
// the thread that runs the io_context; an Exchange must be answered exactly
// once, and a handler that keeps one waiting must hold its shared_ptr.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "server/work/LogText.h"
#include "server/work/ServerEnv.h"

namespace fvserver {

// The limits HttpServer keeps. They have no values of their own: they are
// made from the server's settings (httpLimitsOf), the one place limits are
// set.
struct HttpLimits {
  size_t maxHeaderBytes;
  uint64_t maxBufferedBodyBytes;
  uint64_t maxFileListBodyBytes;
  std::chrono::milliseconds headerTimeout;
  std::chrono::milliseconds idleTimeout;
  size_t maxConnectionsPerAddress;
  size_t maxConnections;
  // Peers whose "X-Forwarded-For" names the client.
  std::vector<std::string> trustedProxies;
  // A body or a reply must move at least this many bytes a second on
  // average (0: no such limit): the time a request spends waiting on its
  // client never exceeds the grace plus what its bytes earned at that rate,
  // so a client sending or reading a byte now and then is cut.
  uint64_t minBytesPerSecond;
  std::chrono::milliseconds minRateGrace;
};

struct ServerSettings;
HttpLimits httpLimitsOf(const ServerSettings& settings);

// Open connections counted per client address as the budgets count one
// (addressGroup(): an IPv4 address, an IPv4-mapped address as its IPv4
// address, an IPv6 /64), so that a client holding a /64 cannot take a new
// connection slot with each of its addresses. The event loop's own.
class ConnectionsPerAddress {
 public:
  explicit ConnectionsPerAddress(size_t most) : most_(most) {}
  // Counts one more connection from `peer`; false, and nothing counted,
  // when its address has `most` open already.
  bool admit(const std::string& peer);
  // One connection admitted from `peer` has closed.
  void release(const std::string& peer);
  size_t open(const std::string& peer) const;

 private:
  const size_t most_;
  std::map<std::string, size_t> open_;
};

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

struct Request {
  std::string method;
  // As sent: path and query, escapes intact.
  std::string target;
  Headers headers;
  std::string clientAddress;
  // Buffered requests only.
  std::string body;

  // The first value of `name` (case-insensitive), "" when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  std::string_view path() const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  std::string contentType = "application/json";
};

// Gives a streamed reply its body, one piece at a time: `deliver` is called
// once per next(), with an empty piece when the body cannot go on (the
// connection is then closed).
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual void next(std::function<void(std::string_view piece)> deliver) = 0;
  // A source whose bytes lie in a file may name where they lie instead, and a
  // plain TCP connection then has the kernel send them from the file (TLS
  // needs the bytes in hand, so it keeps calling next()). The span is the
  // source's to keep open until the next call or finished(); empty: the body
  // cannot go on.
  // A span may also lie at the front of a pipe (`fromPipe`: no offset), whose
  // next `length` bytes are the reply's: they are spliced to the socket.
  struct FileSpan {
    int fd = -1;
    uint64_t offset = 0;
    size_t length = 0;
    bool fromPipe = false;
  };
  virtual bool inFile() const { return false; }
  virtual void nextSpan(std::function<void(FileSpan span)> deliver) { deliver({}); }
  // The connection is gone (or the reply finished): let go of what it holds.
  virtual void finished(bool complete) { (void)complete; }
  // Whether the close that follows an empty piece or span delivers what the
  // socket still holds of the reply. A body that cannot go on resets its
  // connection (the kernel would otherwise keep those bytes for a client
  // that keeps its window shut); a source that ends short on purpose, as a
  // connection that broke right after its bytes, says so here.
  virtual bool deliversWhatWasHanded() const { return false; }
};

// What became of a streamed body's read: a piece came (more may follow), the
// body ended, or the exchange is over (time-out, broken connection). Writing
// into a file adds: the body holds more than the file has room for, and the
// file would not take the bytes (the body cannot go on, a reply can).
enum class BodyEvent { piece, end, failed, tooLong, unwritten };

// Where a streamed body's next bytes go: `fd` at `offset`, at most `most` of
// them now, and never more than `room` in all (a body longer than that is
// too long). `intoPipe`: `fd` is a pipe's writing end (no offset), offered
// only to an exchange that splicesBody(); when the pipe has no room for what
// the socket holds, `onMoved` gets 0 bytes and `piece`.
struct BodyTarget {
  int fd = -1;
  uint64_t offset = 0;
  uint64_t most = 0;
  uint64_t room = 0;
  bool intoPipe = false;
};

class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual const Request& request() const = 0;
  // The endpoint's name for the access log: never a key, token or password.
  virtual void setLogName(std::string name) = 0;
  // Reads the next piece of a streamed body: `onPiece` gets a piece, or the
  // end, or a failure (time-out, broken connection: the exchange is over).
  virtual void readBody(std::function<void(std::string_view piece, BodyEvent event)> onPiece) = 0;
  // Writes the body's next bytes into a file, as readBody's pieces and
  // pwrite would; a connection may move them without handing them to the
  // handler (from a plain socket the kernel moves them). `target` is asked
  // just before anything is written (nothing: none are wanted now, and
  // `onMoved` gets 0 bytes and `piece`). `onMoved` gets the bytes written,
  // which are in the file whatever the event.
  virtual void readBodyInto(std::function<std::optional<BodyTarget>()> target,
                            std::function<void(uint64_t moved, BodyEvent event)> onMoved);
  // Whether readBodyInto moves the body in the kernel (a plain socket and a
  // known length): only then may a target be a pipe.
  virtual bool splicesBody() const { return false; }
  virtual void respond(Response response) = 0;
  virtual void respondStreamed(int status, Headers headers, uint64_t length, std::shared_ptr<BodySource> body) = 0;
  // True once the connection is gone: a waiting handler may drop the exchange.
  virtual bool closed() const = 0;
  // Closes the connection at once, unanswered, as a broken network would:
  // the exchange is over. Nothing in the server calls it; a handler in front
  // of the server's (a test's) may.
  virtual void drop() {}
};

// How a request's body is read: whole into memory up to
// `maxBufferedBodyBytes`; whole up to `maxFileListBodyBytes` (a body that
// carries a key's file list, which a folder of many files makes larger
// than any other); or streamed to the handler as it comes.
enum class BodyPlan { buffered, fileList, streamed };

class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  virtual BodyPlan plan(std::string_view method, std::string_view target) = 0;
  virtual void handle(std::shared_ptr<Exchange> exchange) = 0;
};

// Counters the server keeps for /metrics.
struct HttpCounters {
  uint64_t connectionsOpen = 0;
  uint64_t connectionsAccepted = 0;
  uint64_t connectionsRefused = 0;
  uint64_t replies[6] = {};  // by class: [2] 2xx ... [5] 5xx
  uint64_t bytesIn = 0;
  uint64_t bytesOut = 0;
  uint64_t limited = 0;  // time-outs and size limits that ended a request
};

// One line a request: address, method, endpoint name, status, bytes, time.
using AccessLog = std::function<void(std::string_view line)>;

class HttpServer {
 public:
  // Binds at once; throws std::runtime_error when it cannot. `env` (null:
  // the system's) times every wait: the server's own and each connection's
  // time-outs (a header's rest, a body's or a reply's bytes under way), so
  // that a test's manual env moves them all.
  HttpServer(boost::asio::io_context& io, const std::string& address, int port, HttpLimits limits,
             std::shared_ptr<RequestHandler> handler, AccessLog log, std::shared_ptr<ServerEnv> env = nullptr);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const;
  // Serves TLS with this certificate and key (PEM) from the next connection
  // on; throws std::runtime_error when they do not load. Called again, it
  // replaces them (a renewed certificate) without touching open connections.
  void useCertificate(const std::string& certificateFile, const std::string& keyFile);
  // Stops accepting; open connections go on.
  void stopAccepting();
  // Closes every connection at once.
  void closeAll();
  size_t openConnections() const;
  const HttpCounters& counters() const;

 private:
  class Impl;
  friend class Connection;
  std::shared_ptr<Impl> impl_;
};

// The address a request comes from: `peer`, or when `peer` is a trusted
// proxy, the last address of `forwardedFor` that is not one.
std::string clientAddress(const std::string& peer, std::string_view forwardedFor,
                          const std::vector<std::string>& trustedProxies);

}  // namespace fvserver
