#include "server/http/HttpServer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <variant>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/intrusive/list.hpp>

#include "platform/core/Clock.h"
#include "platform/core/Format.h"
#include "platform/core/Strings.h"
#include "platform/storage/FileHandle.h"
#include "server/http/ConnectionStream.h"
#include "server/http/RateLimiter.h"
#include "server/base/ServerSettings.h"
#include "server/http/TcpQueue.h"

namespace fvserver {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

constexpr size_t kReadPiece = 64 * 1024;
// What a body moved into a file by the kernel takes at most in one step
// (and the pipe it passes through holds, when the system allows).
constexpr size_t kMoveStep = 1024 * 1024;
// A body from a file up to this size leaves with its header in one segment.
constexpr uint64_t kCorkedBody = 64 * 1024;
// The most of a reply a socket holds that it has not sent: past it, a write
// waits until the client takes more. A client that reads slowly then keeps
// this much of the server's memory, not a send buffer of several MB.
constexpr int kMostUnsentBytes = 128 * 1024;
// A wait on a client that still has time left is given at least this long,
// so that a client near its least rate is not cut by a deadline that has
// passed before its bytes could be looked at.
constexpr std::chrono::milliseconds kLeastWait{250};
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
// How long without a byte, and how much of a body in all, a connection
// answered before its body was read goes on reading (and dropping) so that
// its client sees the reply (see Connection::lingerThenClose()).
constexpr std::chrono::seconds kLingerTime{2};
constexpr uint64_t kLingerBytes = 64ull << 20;
// What a refused connection is told before it is closed.
// How many of the largest file lists all connections together may hold
// while they are read and handled (see HttpServer::Impl::fileListBytesHeld).
constexpr uint64_t kFileListBodiesHeld = 4;
constexpr std::string_view kBusy =
    "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 5\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Tells a connection that is not taken that the server is busy, never
// waiting (a client whose socket is full simply misses the words).
// What the client sent already is read and dropped first: a socket closed
// with unread bytes resets the connection, which may cost the client the
// answer.
void tellBusy(int fd) {
  char sink[4096];
  for (int i = 0; i < 16 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
  }
  (void)::send(fd, kBusy.data(), kBusy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

int statusClass(int status) { return std::clamp(status / 100, 1, 5); }

// Writes all of `bytes` at `offset`; how many were written before the file
// refused the rest.
uint64_t writeAll(int fd, std::string_view bytes, uint64_t offset) {
  uint64_t written = 0;
  while (written < bytes.size()) {
    const ssize_t wrote = ::pwrite(fd, bytes.data() + written, bytes.size() - written,
                                   static_cast<off_t>(offset + written));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) break;
    written += static_cast<uint64_t>(wrote);
  }
  return written;
}

// Writes what a pipe without waiting takes of `bytes`.
uint64_t writeSome(int fd, std::string_view bytes) {
  for (;;) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    return wrote > 0 ? static_cast<uint64_t>(wrote) : 0;
  }
}

using PieceReader = std::function<void(std::function<void(std::string_view, BodyEvent)>)>;
using MovedHandler = std::function<void(uint64_t, BodyEvent)>;

// readBodyInto through readBody's pieces: each piece is checked against the
// target and written.
void writePieces(const PieceReader& read, std::function<std::optional<BodyTarget>()> target, MovedHandler onMoved) {
  read([target = std::move(target), onMoved = std::move(onMoved)](std::string_view piece, BodyEvent event) {
    if (event != BodyEvent::piece) return onMoved(0, event);
    const auto into = target();
    if (!into) return onMoved(0, BodyEvent::piece);
    if (piece.size() > into->room) return onMoved(0, BodyEvent::tooLong);
    const uint64_t written = writeAll(into->fd, piece, into->offset);
    onMoved(written, written == piece.size() ? BodyEvent::piece : BodyEvent::unwritten);
  });
}

}  // namespace

void Exchange::readBodyInto(std::function<std::optional<BodyTarget>()> target, MovedHandler onMoved) {
  writePieces([this](auto onPiece) { readBody(std::move(onPiece)); }, std::move(target), std::move(onMoved));
}

std::string Request::header(std::string_view name) const {
  for (const auto& header : headers) {
    if (platform::equalsIgnoringCase(header.name, name)) return header.value;
  }
  return "";
}

bool Request::hasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const Header& header) { return platform::equalsIgnoringCase(header.name, name); });
}

std::string_view Request::path() const { return std::string_view(target).substr(0, target.find('?')); }

std::string clientAddress(const std::string& peer, std::string_view forwardedFor,
                          const std::vector<std::string>& trustedProxies) {
  auto trusted = [&](std::string_view address) {
    return std::find(trustedProxies.begin(), trustedProxies.end(), address) != trustedProxies.end();
  };
  if (!trusted(peer) || forwardedFor.empty()) return peer;
  // Each proxy appends the address it saw; the first untrusted one from the
  // right is the client (anything left of it is what the client claimed).
  auto hops = platform::split(forwardedFor, ",");
  for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
    std::string address = platform::trim(*hop);
    if (address.empty()) break;
    if (!trusted(address)) return address;
  }
  return peer;
}

// ---------------------------------------------------------------------------

class Connection;

// A connection waiting for its next request (plain TCP only) is kept on one
// list of the server's, in the order it began to wait: as every wait lasts
// the same header time-out, the list is in the order of the deadlines too,
// and one timer for the whole server ends the waits that ran out. An idle
// connection thus keeps no timer, no stream and no buffer of its own.
template <class Tag>
using ListHook = boost::intrusive::list_base_hook<boost::intrusive::tag<Tag>,
                                                  boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;
template <class Item, class Tag>
using HookedList = boost::intrusive::list<Item, boost::intrusive::base_hook<ListHook<Tag>>,
                                          boost::intrusive::constant_time_size<false>>;

struct IdleTag;
struct IdleWaiter : ListHook<IdleTag> {
  // Leaves the list (a no-op when not on it).
  void stopWaiting() { ListHook<IdleTag>::unlink(); }
  ServerEnv::TimePoint deadline;
};
using IdleList = HookedList<IdleWaiter, IdleTag>;

// Every open connection, for closeAll(); a connection leaves it as it is
// destroyed.
struct ListedTag;
struct Listed : ListHook<ListedTag> {};
using ConnectionList = HookedList<Listed, ListedTag>;

// The connections whose streamed reply waits for its source's next bytes,
// watched for their client's going: a reply waiting on its source has no
// operation on its socket, so without this a client that closed would be
// seen only at the source's next bytes, holding what its reply holds (a
// file's claim, a relay's reader) until then. One epoll descriptor of the
// server's holds the sockets, each for its peer's shutdown, a hang-up or an
// error alone: bytes a client sends (its next request, pipelined; a TLS
// close_notify not yet followed by its FIN) wake nothing, so there is no
// spinning over bytes left unread, and the FIN that follows is still seen.
// The server's loop waits on that descriptor as on any other.
class HangUpWatch {
 public:
  explicit HangUpWatch(net::io_context& io) : descriptor_(io) {}
  // Watches `fd` for connection `id` until unwatch(), or until `gone`
  // reports it; false when it cannot (then nothing is watched, as before).
  // `keep` is kept alive while the watch waits (the server it is part of).
  bool watch(int fd, uint64_t id, std::weak_ptr<Connection> connection, std::shared_ptr<void> keep);
  // Stops watching `fd`; to be called while `fd` is still open (its number
  // may be another socket's once closed).
  void unwatch(int fd, uint64_t id);
  // A connection gone without unwatch(): its socket closed, which took it
  // off the epoll set.
  void forget(uint64_t id) { watched_.erase(id); }
  void close() {
    beast::error_code ignored;
    descriptor_.close(ignored);
    watched_.clear();
  }

 private:
  void arm(std::shared_ptr<void> keep);
  void reported();

  net::posix::stream_descriptor descriptor_;
  std::map<uint64_t, std::weak_ptr<Connection>> watched_;
  bool armed_ = false;
};

class HttpServer::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(net::io_context& io, std::shared_ptr<ServerEnv> env, HttpLimits limits, std::shared_ptr<RequestHandler> handler,
       AccessLog log)
      : io(io),
        env(env ? std::move(env) : ServerEnv::system()),
        acceptor(io),
        acceptDelay(*this->env, io),
        idleTimer(*this->env, io),
        hangUps(io),
        limits(std::move(limits)),
        handler(std::move(handler)),
        log(std::move(log)) {}

  ~Impl() { releaseReserve(); }

  void accept();
  void onAccepted(tcp::socket socket);
  void released(const std::string& peer);
  // `waiter` waits for a request until its deadline.
  void waitIdle(IdleWaiter& waiter);
  void armIdleTimer();
  void expireIdle();
  bool isTrustedProxy(const std::string& peer) const;
  // Out of descriptors: the reserve is let go for a moment, so that a
  // waiting client can be accepted, told 503 and closed rather than left
  // in the backlog. False when no client was waiting.
  bool refuseOneWithReserve();
  void keepReserve() {
    if (reserve.isOpen()) return;
    if (auto opened = platform::FileHandle::openForReading("/dev/null")) reserve = std::move(*opened);
  }
  void releaseReserve() { reserve = platform::FileHandle(); }

  net::io_context& io;
  const std::shared_ptr<ServerEnv> env;
  tcp::acceptor acceptor;
  ServerTimer acceptDelay;
  IdleList idle;
  ServerTimer idleTimer;
  bool idleTimerArmed = false;
  HangUpWatch hangUps;
  // Names a connection to the watch: never reused, unlike a descriptor.
  uint64_t nextConnectionId = 0;
  const HttpLimits limits;
  std::shared_ptr<RequestHandler> handler;
  AccessLog log;
  std::shared_ptr<ssl::context> tls;
  bool accepting = true;
  HttpCounters counters;
  ConnectionsPerAddress perAddress{limits.maxConnectionsPerAddress};
  ConnectionList connections;
  // A descriptor held back for refusing clients once the process has none.
  platform::FileHandle reserve;
  // Bytes of file-list bodies held past `maxBufferedBodyBytes`, by every
  // connection together: such a body is read before its credentials are
  // checked, so what all of them may hold at once is bounded
  // (kFileListBodiesHeld of the largest), and a list that does not fit is
  // told to come again.
  std::atomic<uint64_t> fileListBytesHeld{0};
};

// One connection: reads a request, hands it out, writes its reply, and reads
// the next while the client keeps the connection alive. Plain and TLS
// streams share the code through ConnectionStream.
//
// A plain connection between requests holds only its bare socket, waiting
// for it to become readable: the stream (with its timers), the parser, the
// request and the buffers are made when the first bytes come and let go
// when the reply is done, so that a connection held open without a request
// costs little. Its header time-out runs from the start of that wait to
// the header's end, whenever the first byte came.
class Connection : public std::enable_shared_from_this<Connection>, public IdleWaiter, public Listed {
 public:
  using Plain = ConnectionStream::Plain;
  using Secure = ConnectionStream::Secure;

  Connection(std::shared_ptr<HttpServer::Impl> server, tcp::socket socket, std::string peer)
      : server_(std::move(server)), peer_(std::move(peer)), id_(++server_->nextConnectionId) {
    if (server_->tls) {
      tls_ = server_->tls;
      stream_.emplace<ConnectionStream>(Secure(std::move(socket), *tls_), *server_->env, server_->io);
    } else {
      stream_.emplace<tcp::socket>(std::move(socket));
    }
  }
  ~Connection() {
    if (watchingHangUp_) server_->hangUps.forget(id_);
    releaseFileListBytes();
    closePipe();
    // Off the server's lists while the server is surely alive: the last
    // reference to it may go with this connection's members.
    stopWaiting();
    ListHook<ListedTag>::unlink();
    server_->released(peer_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void start();
  void close();
  bool isClosed() const { return closed_; }
  // The socket, while the connection is open and a request under way.
  int socketDescriptor() { return lowest().native_handle(); }
  // Takes `more` bytes of the server's bound on held file lists; false,
  // taking nothing, when they do not fit.
  bool holdFileListBytes(uint64_t more);
  void releaseFileListBytes() {
    server_->fileListBytesHeld -= fileListBytesHeld_;
    fileListBytesHeld_ = 0;
  }
  // The server's loop: the only thread that may touch the server's lists.
  net::io_context& loop() const { return server_->io; }
  // The server's monotonic time (its env's).
  ServerEnv::TimePoint now() const { return server_->env->monotonicNow(); }
  uint64_t generation() const { return generation_; }

  // The current request's side (called through its Exchange).
  void readBody(std::function<void(std::string_view, BodyEvent)> onPiece);
  void readBodyInto(std::function<std::optional<BodyTarget>()> target, MovedHandler onMoved);
  bool splicesBody() const {
    const auto* stream = std::get_if<ConnectionStream>(&stream_);
    return stream && !stream->isSecure() && bodyLeft_ && !closed_;
  }
  void respond(Response response);
  void respondStreamed(int status, Headers headers, uint64_t length, std::shared_ptr<BodySource> body);
  // What every reply says, whoever made it: no content sniffing (an error's
  // text or a sender's bytes never become a page), and over TLS that the
  // host is to be reached over TLS only.
  template <class Message>
  void setCommonHeaders(Message& response) {
    response.set(http::field::server, "ferrovane-server");
    response.set("X-Content-Type-Options", "nosniff");
    // A year, the host alone: other hosts of the domain are not ours to bind.
    if (secure()) response.set("Strict-Transport-Security", "max-age=31536000");
  }
  void setLogName(std::string name) { logName_ = std::move(name); }
  // The watch saw the client go while the reply waited for its source.
  void clientGone();

 private:
  // Only while a request is under way (always, over TLS).
  ConnectionStream& stream() { return std::get<ConnectionStream>(stream_); }
  Plain* plain() {
    auto* stream = std::get_if<ConnectionStream>(&stream_);
    return stream ? stream->plain() : nullptr;
  }
  Secure* secure() {
    auto* stream = std::get_if<ConnectionStream>(&stream_);
    return stream ? stream->secure() : nullptr;
  }
  // A plain connection's socket while it waits for a request.
  tcp::socket* idleSocket() { return std::get_if<tcp::socket>(&stream_); }
  // Only while a request is under way.
  tcp::socket& lowest() { return stream().lowest(); }

  // A wait on the plain socket itself, as long as the idle time-out (the
  // stream's own time-out covers only the stream's operations). Made only
  // for a body or a reply moved by the kernel, and let go with the request;
  // a wait's handlers hold them.
  struct SocketWait {
    std::optional<ServerTimer> timer;
    bool waiting = false;
  };
  struct SocketWaits {
    SocketWait read;
    SocketWait write;
  };
  void awaitSocket(tcp::socket::wait_type type, std::function<void(bool ready)> then);

  void readHeader();
  // A plain connection without a byte of its next request: waits for one on
  // the bare socket.
  void awaitRequest();
  void readHeaderNow();
  // After a reply sent before its request's body was read (see finish()).
  void lingerThenClose();
  void dropWhatComes();
  void onHeader(beast::error_code error);
  bool bodyDone() const { return parser_ && (bodyLeft_ ? *bodyLeft_ == 0 : parser_->is_done()); }
  bool askForBody(std::function<void(bool asked)> then);
  void readRawPiece(std::function<void(std::string_view, BodyEvent)> onPiece);
  // After a read of a body from the client: ends the wait it spent; when
  // the read failed, counts a time-out, closes the connection and answers true.
  bool readFailed(beast::error_code error);
  void tookBody(uint64_t count);
  void spliceBody(std::function<std::optional<BodyTarget>()> target, MovedHandler onMoved);
  void spliceIntoPipe(const BodyTarget& into, uint64_t want, std::function<std::optional<BodyTarget>()> target,
                      MovedHandler onMoved);
  uint64_t drainPipe(int fd, uint64_t offset, uint64_t count);
  bool openPipe();
  void closePipe();
  // Reads the body whole, up to `most` bytes (413 past them).
  void readBuffered(std::shared_ptr<std::string> body, uint64_t most, bool fileList);
  void refuseLargeBody(uint64_t most, bool fileList);
  void dispatch();
  void refuse(int status, std::string text, Headers headers = {});
  void pump();
  void finish(int status, bool keepAlive);
  void logReply(int status);

  std::shared_ptr<HttpServer::Impl> server_;
  std::string peer_;
  std::shared_ptr<ssl::context> tls_;
  // A plain connection has its socket bare while it waits for a request
  // and in a stream while one is under way; TLS keeps its stream.
  std::variant<std::monostate, tcp::socket, ConnectionStream> stream_;
  // Made with a request's first bytes; kept between requests only while it
  // holds bytes of the next (pipelined).
  std::unique_ptr<beast::flat_buffer> buffer_;
  size_t buffered() const { return buffer_ ? buffer_->size() : 0; }
  std::unique_ptr<http::request_parser<http::buffer_body>> parser_;
  std::vector<char> piece_;
  bool closed_ = false;
  uint64_t generation_ = 0;
  // This connection's share of the server's held file-list bytes.
  uint64_t fileListBytesHeld_ = 0;

  // The current request.
  // When the request's head was read, on the server's clock: the access
  // log's time runs from here to the reply's end.
  ServerEnv::TimePoint started_;
  // From the first bytes of a request to the end of its reply.
  std::unique_ptr<Request> request_;
  std::string logName_;
  bool answered_ = false;
  bool continued_ = false;  // "100 Continue" sent
  uint64_t bodyBytes_ = 0;
  // What lingerThenClose() still drops before it closes.
  uint64_t lingerLeft_ = 0;
  // A streamed body of a known length is read past the parser, which has
  // read only the header: the bytes of it still to come.
  std::optional<uint64_t> bodyLeft_;
  // Such a body from a plain socket passes through this pipe on its way to
  // a file (kept only while a body moves).
  platform::FileHandle pipeOut_;  // the reading end
  platform::FileHandle pipeIn_;   // the writing end
  std::shared_ptr<SocketWaits> waits_;

  // A streamed reply.
  struct Streamed {
    http::response<http::buffer_body> response;
    std::optional<http::response_serializer<http::buffer_body>> serializer;
    std::shared_ptr<BodySource> source;
    std::string piece;
    uint64_t length = 0;
    uint64_t written = 0;
  };
  std::shared_ptr<Streamed> streamed_;
  // The source has been asked for the reply's next bytes and has not
  // answered: while it waits, the socket has no operation of its own, and
  // the server's watch looks out for the client's going instead.
  bool awaitingSource_ = false;
  bool watchingHangUp_ = false;
  const uint64_t id_;
  void asked();
  void answered();
  // A small one is corked until it ends: its header waits for its bytes,
  // as two segments would cost the client a second wake-up.
  bool corked_ = false;
  void cork(bool on);

  void pumpFile(const std::shared_ptr<Streamed>& streamed, int status);
  // The source has no more for a reply that is not whole: the connection goes.
  void endShort(const std::shared_ptr<Streamed>& streamed, int status);
  void sendSpan(const std::shared_ptr<Streamed>& streamed, int status, BodySource::FileSpan span);

  // The least rate (HttpLimits::minBytesPerSecond): the time the current
  // request may still spend waiting on its client. Each wait on the client
  // spends it; each byte of a body or a reply earns some back.
  using Duration = ServerEnv::Duration;
  Duration allowance_{};
  ServerEnv::TimePoint waitStarted_;
  // How long the wait on the client that starts now may last.
  Duration clientWait();
  // The wait that clientWait() began has ended.
  void waited() { allowance_ -= now() - waitStarted_; }
  void earned(uint64_t bytes);
  // A reply's bytes earn when the client acknowledges them, not when the
  // kernel takes them (`handed`, counted only where the socket cannot tell).
  void earnedSending(uint64_t handed);
  // What the client had acknowledged when earnedSending() last looked.
  uint64_t acknowledged_ = 0;
  // A reply's body has begun and not been handed over whole: a close
  // resets the connection (see respondStreamed()).
  bool dropsQueue_ = false;
};

namespace {

class ConnectionExchange : public Exchange {
 public:
  ConnectionExchange(std::shared_ptr<Connection> connection, const Request& request)
      : connection_(std::move(connection)), generation_(connection_->generation()), request_(request) {}
  // A worker or a test's thread may drop the last exchange of a connection,
  // and with it the connection, whose destructor takes it off the server's
  // lists: that last reference is let go on the loop.
  ~ConnectionExchange() override {
    auto& loop = connection_->loop();
    if (!loop.get_executor().running_in_this_thread()) net::post(loop, [connection = std::move(connection_)] {});
  }
  ConnectionExchange(const ConnectionExchange&) = delete;
  ConnectionExchange& operator=(const ConnectionExchange&) = delete;

  const Request& request() const override { return request_; }
  void setLogName(std::string name) override {
    if (current()) connection_->setLogName(std::move(name));
  }
  void readBody(std::function<void(std::string_view, BodyEvent)> onPiece) override {
    if (current()) {
      connection_->readBody(std::move(onPiece));
    } else {
      onPiece({}, BodyEvent::failed);
    }
  }
  void readBodyInto(std::function<std::optional<BodyTarget>()> target, MovedHandler onMoved) override {
    if (current()) {
      connection_->readBodyInto(std::move(target), std::move(onMoved));
    } else {
      onMoved(0, BodyEvent::failed);
    }
  }
  void respond(Response response) override {
    if (current() && !answered_) connection_->respond(std::move(response));
    answered_ = true;
  }
  void respondStreamed(int status, Headers headers, uint64_t length, std::shared_ptr<BodySource> body) override {
    if (current() && !answered_) {
      connection_->respondStreamed(status, std::move(headers), length, std::move(body));
    } else if (body) {
      body->finished(false);
    }
    answered_ = true;
  }
  bool splicesBody() const override { return current() && connection_->splicesBody(); }
  bool closed() const override { return !current(); }
  void drop() override {
    if (current()) connection_->close();
    answered_ = true;
  }

 private:
  bool current() const { return !connection_->isClosed() && connection_->generation() == generation_; }

  std::shared_ptr<Connection> connection_;
  uint64_t generation_;
  Request request_;
  bool answered_ = false;
};

}  // namespace

Connection::Duration Connection::clientWait() {
  waitStarted_ = now();
  const Duration idle = server_->limits.idleTimeout;
  if (server_->limits.minBytesPerSecond == 0) return idle;
  // Spent: a client this far below the least rate gets no more time.
  if (allowance_ <= Duration::zero()) return Duration::zero();
  return std::min(idle, std::max<Duration>(allowance_, kLeastWait));
}

void Connection::earned(uint64_t bytes) {
  const uint64_t rate = server_->limits.minBytesPerSecond;
  if (rate == 0) return;
  // Time in hand is bounded, so that a fast start does not buy a long
  // trickle: never more than the grace or the idle time-out.
  const Duration most = std::max<Duration>(server_->limits.minRateGrace, server_->limits.idleTimeout);
  const auto earned = std::chrono::duration_cast<Duration>(
      std::chrono::duration<double>(static_cast<double>(bytes) / static_cast<double>(rate)));
  allowance_ = std::min(most, allowance_ + std::min(earned, most));
}

void Connection::earnedSending(uint64_t handed) {
  const int fd = lowest().native_handle();
  if (!dropsQueue_) {
    setOnClose(fd, OnClose::dropQueue);
    dropsQueue_ = true;
  }
  const std::optional<uint64_t> acknowledged = acknowledgedBytes(fd);
  if (!acknowledged) return earned(handed);
  earned(*acknowledged - std::min(*acknowledged, acknowledged_));
  acknowledged_ = std::max(acknowledged_, *acknowledged);
}

void Connection::start() {
  if (!secure()) return readHeader();
  stream().expiresAfter(server_->limits.headerTimeout);
  stream().handshake([self = shared_from_this()](beast::error_code error) {
    if (error) {
      ++self->server_->counters.limited;
      return self->close();
    }
    self->readHeader();
  });
}

void Connection::close() {
  if (closed_) return;
  if (watchingHangUp_) {
    watchingHangUp_ = false;
    server_->hangUps.unwatch(lowest().native_handle(), id_);
  }
  closed_ = true;
  stopWaiting();

  beast::error_code ignored;
  if (auto* socket = idleSocket()) {
    socket->shutdown(tcp::socket::shutdown_both, ignored);
    socket->close(ignored);
  } else {
    lowest().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().close(ignored);
  }
  closePipe();
  if (streamed_ && streamed_->source) {
    auto source = std::move(streamed_->source);
    source->finished(false);
  }
  streamed_.reset();
}

void Connection::readHeader() {
  if (closed_) return;
  answered_ = false;
  continued_ = false;
  bodyBytes_ = 0;
  releaseFileListBytes();
  bodyLeft_.reset();
  allowance_ = server_->limits.minRateGrace;
  deadline = now() + server_->limits.headerTimeout;
  // TLS may hold bytes of the next request already decrypted, where no
  // readable socket would show them; so may the buffer, pipelined.
  if (secure() || buffered() > 0) return readHeaderNow();
  awaitRequest();
}

void Connection::awaitRequest() {
  if (auto* stream = plain()) {
    tcp::socket socket = std::move(*stream);
    stream_.emplace<tcp::socket>(std::move(socket));
  }
  std::string().swap(logName_);
  server_->waitIdle(*this);
  idleSocket()->async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code error) {
    self->stopWaiting();
    if (self->closed_) return;
    if (error) return self->close();
    tcp::socket socket = std::move(*self->idleSocket());
    self->stream_.emplace<ConnectionStream>(std::move(socket), *self->server_->env, self->server_->io);
    self->readHeaderNow();
  });
}

void Connection::readHeaderNow() {
  if (!buffer_) buffer_ = std::make_unique<beast::flat_buffer>();
  parser_ = std::make_unique<http::request_parser<http::buffer_body>>();
  parser_->header_limit(static_cast<std::uint32_t>(server_->limits.maxHeaderBytes));
  // Body sizes are judged per endpoint (buffered or streamed) below.
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  request_ = std::make_unique<Request>();
  logName_.clear();
  // What is left of the header time-out that began with the wait.
  stream().expiresAfter(deadline - now());
  http::async_read_header(stream(), *buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code error, size_t) { self->onHeader(error); });
}

void Connection::onHeader(beast::error_code error) {
  if (closed_) return;
  started_ = now();
  if (error == http::error::header_limit) {
    ++server_->counters.limited;
    return refuse(431, "the request header is too large");
  }
  if (error == beast::error::timeout) ++server_->counters.limited;
  if (error == http::error::end_of_stream || error) {
    if (error && error != http::error::end_of_stream && error != beast::error::timeout &&
        error != net::error::operation_aborted && buffered() > 0) {
      return refuse(400, "the request cannot be read");
    }
    return close();
  }
  const auto& head = parser_->get();
  Request& request = *request_;
  request.method = std::string(head.method_string());
  request.target = std::string(head.target());
  for (const auto& field : head) {
    request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  request.clientAddress = clientAddress(peer_, request.header("X-Forwarded-For"), server_->limits.trustedProxies);
  stream().expiresAfter(server_->limits.idleTimeout);

  const BodyPlan plan = server_->handler->plan(request.method, request.target);
  if (plan == BodyPlan::streamed) {
    // The parser would copy each piece of the body once more on its way to
    // the handler; a length it has checked is all that reading it needs.
    if (auto length = parser_->content_length(); length && !parser_->chunked()) bodyLeft_ = *length;
    return dispatch();
  }
  const bool fileList = plan == BodyPlan::fileList;
  const uint64_t most = fileList ? std::max(server_->limits.maxFileListBodyBytes, server_->limits.maxBufferedBodyBytes)
                                 : server_->limits.maxBufferedBodyBytes;
  if (auto length = parser_->content_length(); length && *length > most) return refuseLargeBody(most, fileList);
  readBuffered(std::make_shared<std::string>(), most, fileList);
}

void Connection::refuseLargeBody(uint64_t most, bool fileList) {
  ++server_->counters.limited;
  if (!fileList) return refuse(413, "the request body is too large");
  refuse(413, "the file list is too large: this server takes at most " + std::to_string(most) + " bytes of it");
}

void Connection::readBuffered(std::shared_ptr<std::string> body, uint64_t most, bool fileList) {
  if (parser_->is_done()) {
    request_->body = std::move(*body);
    return dispatch();
  }
  readBody([self = shared_from_this(), body, most, fileList](std::string_view piece, BodyEvent event) {
    if (event == BodyEvent::failed) return;
    const uint64_t size = body->size() + piece.size();
    if (size > most) return self->refuseLargeBody(most, fileList);
    const uint64_t small = self->server_->limits.maxBufferedBodyBytes;
    if (size > small && !self->holdFileListBytes(size - small - self->fileListBytesHeld_)) {
      ++self->server_->counters.limited;
      return self->refuse(503, "the server is reading other file lists; try again", {{"Retry-After", "1"}});
    }
    body->append(piece);
    self->readBuffered(body, most, fileList);
  });
}

bool Connection::holdFileListBytes(uint64_t more) {
  const uint64_t most = kFileListBodiesHeld * server_->limits.maxFileListBodyBytes;
  uint64_t held = server_->fileListBytesHeld.load();
  do {
    if (held + more > most) return false;
  } while (!server_->fileListBytesHeld.compare_exchange_weak(held, held + more));
  fileListBytesHeld_ += more;
  return true;
}

void Connection::dispatch() {
  auto exchange = std::make_shared<ConnectionExchange>(shared_from_this(), *request_);
  server_->handler->handle(std::move(exchange));
}

void Connection::refuse(int status, std::string text, Headers headers) {
  if (logName_.empty()) logName_ = "refused";
  Response response;
  response.status = status;
  response.contentType = "text/plain; charset=utf-8";
  response.body = std::move(text) + "\n";
  response.headers = std::move(headers);
  response.headers.push_back({"Connection", "close"});
  // The request was not read whole: the connection cannot carry another.
  parser_.reset();
  respond(std::move(response));
}

bool Connection::askForBody(std::function<void(bool asked)> then) {
  if (continued_ || !platform::equalsIgnoringCase(request_->header("Expect"), "100-continue")) return false;
  // A client that waits for leave to send its body gets it once the body
  // is wanted (not before a refusal that needs none of it).
  continued_ = true;
  static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  stream().expiresAfter(server_->limits.idleTimeout);
  net::async_write(stream(), net::buffer(kContinue),
                   [self = shared_from_this(), then = std::move(then)](beast::error_code error, size_t) {
                     if (error) self->close();
                     then(!error);
                   });
  return true;
}

void Connection::readBody(std::function<void(std::string_view, BodyEvent)> onPiece) {
  if (closed_) return onPiece({}, BodyEvent::failed);
  if (bodyDone() || !parser_) return onPiece({}, BodyEvent::end);
  if (askForBody([self = shared_from_this(), onPiece](bool asked) {
        if (!asked) return onPiece({}, BodyEvent::failed);
        self->readBody(onPiece);
      })) {
    return;
  }
  // Only while a body moves: an idle or waiting connection keeps no piece.
  if (piece_.empty()) piece_.resize(kReadPiece);
  if (bodyLeft_) return readRawPiece(std::move(onPiece));
  // The parser reads from the socket only as much as the connection's buffer
  // has room for, and that buffer was sized for the header: without room a
  // body would arrive in reads of a few hundred bytes, each a round through
  // the handler.
  buffer_->reserve(kReadPiece);
  auto& body = parser_->get().body();
  body.data = piece_.data();
  body.size = piece_.size();
  stream().expiresAfter(clientWait());
  http::async_read_some(stream(), *buffer_, *parser_,
                      [self = shared_from_this(), onPiece = std::move(onPiece)](beast::error_code error, size_t) {
                        if (error == http::error::need_buffer) error = {};
                        if (self->closed_ || self->readFailed(error)) return onPiece({}, BodyEvent::failed);
                        const size_t got = self->piece_.size() - self->parser_->get().body().size;
                        self->earned(got);
                        self->bodyBytes_ += got;
                        self->server_->counters.bytesIn += got;
                        if (got > 0) return onPiece(std::string_view(self->piece_.data(), got), BodyEvent::piece);
                        if (self->parser_->is_done()) return onPiece({}, BodyEvent::end);
                        self->readBody(onPiece);
                      });
}

bool Connection::readFailed(beast::error_code error) {
  waited();
  if (!error) return false;
  if (error == beast::error::timeout) ++server_->counters.limited;
  close();
  return true;
}

void Connection::tookBody(uint64_t count) {
  earned(count);
  *bodyLeft_ -= count;
  bodyBytes_ += count;
  server_->counters.bytesIn += count;
}

// A piece of a body read past the parser: what came along with the header
// first, then straight from the stream into the piece (TLS decrypts into
// it), never beyond the body's length.
void Connection::readRawPiece(std::function<void(std::string_view, BodyEvent)> onPiece) {
  const size_t want = static_cast<size_t>(std::min<uint64_t>(piece_.size(), *bodyLeft_));
  if (buffered() > 0) {
    const size_t count = net::buffer_copy(net::buffer(piece_.data(), want), buffer_->data());
    buffer_->consume(count);
    tookBody(count);
    return net::post(lowest().get_executor(), [self = shared_from_this(), onPiece = std::move(onPiece), count] {
      if (self->closed_) return onPiece({}, BodyEvent::failed);
      onPiece(std::string_view(self->piece_.data(), count), BodyEvent::piece);
    });
  }
  stream().expiresAfter(clientWait());
  stream().async_read_some(
      net::buffer(piece_.data(), want),
      [self = shared_from_this(), onPiece = std::move(onPiece)](beast::error_code error, size_t count) {
        // A time-out, or a client that stopped before its body's end, fails it.
        if (self->closed_ || self->readFailed(error)) return onPiece({}, BodyEvent::failed);
        self->tookBody(count);
        if (count == 0) return self->readBody(onPiece);
        onPiece(std::string_view(self->piece_.data(), count), BodyEvent::piece);
      });
}

void Connection::readBodyInto(std::function<std::optional<BodyTarget>()> target, MovedHandler onMoved) {
  if (closed_) return onMoved(0, BodyEvent::failed);
  // A body that announced more than the file has room for is refused before
  // a byte of it is written.
  if (bodyLeft_ && *bodyLeft_ > 0) {
    if (auto into = target(); into && *bodyLeft_ > into->room) return onMoved(0, BodyEvent::tooLong);
  }
  // TLS needs the bytes in hand, and a chunked body its parser.
  if (!plain() || !bodyLeft_ || bodyDone()) {
    return writePieces([this](auto onPiece) { readBody(std::move(onPiece)); }, std::move(target), std::move(onMoved));
  }
  if (askForBody([self = shared_from_this(), target, onMoved](bool asked) {
        if (!asked) return onMoved(0, BodyEvent::failed);
        self->readBodyInto(target, onMoved);
      })) {
    return;
  }
  spliceBody(std::move(target), std::move(onMoved));
}

// Moves the body from a plain socket into the file through the pipe: the
// kernel hands the socket's pages to the pipe and copies them once into the
// file. At most a step at a time, never beyond the body's length, and only
// as the socket has bytes (waiting for more as long as the idle time-out).
void Connection::spliceBody(std::function<std::optional<BodyTarget>()> target, MovedHandler onMoved) {
  auto report = [this, &onMoved](uint64_t moved, BodyEvent event) {
    net::post(lowest().get_executor(),
              [self = shared_from_this(), onMoved = std::move(onMoved), moved, event] { onMoved(moved, event); });
  };
  if (closed_) return report(0, BodyEvent::failed);
  const auto into = target();
  if (!into) return report(0, BodyEvent::piece);
  const uint64_t want = std::min({into->most, into->room, *bodyLeft_, uint64_t{kMoveStep}});
  if (want == 0) return report(0, *bodyLeft_ == 0 ? BodyEvent::end : BodyEvent::piece);
  if (buffered() > 0) {
    // What came along with the header.
    const size_t count = static_cast<size_t>(std::min<uint64_t>(buffer_->size(), want));
    const auto bytes = buffer_->data();
    const std::string_view piece(static_cast<const char*>(bytes.data()), count);
    const uint64_t written = into->intoPipe ? writeSome(into->fd, piece) : writeAll(into->fd, piece, into->offset);
    buffer_->consume(static_cast<size_t>(written));
    tookBody(written);
    if (into->intoPipe) return report(written, BodyEvent::piece);
    return report(written, written == count ? BodyEvent::piece : BodyEvent::unwritten);
  }
  if (into->intoPipe) return spliceIntoPipe(*into, want, std::move(target), std::move(onMoved));
  // Only a body that did not come whole with its header needs the pipe.
  if (!openPipe()) {
    return writePieces([this](auto onPiece) { readBody(std::move(onPiece)); }, std::move(target), std::move(onMoved));
  }
  auto& socket = *plain();
  if (!socket.non_blocking()) {
    beast::error_code ignored;
    socket.non_blocking(true, ignored);
  }
  uint64_t moved = 0;
  while (moved < want) {
    const ssize_t in = ::splice(socket.native_handle(), nullptr, pipeIn_.descriptor(), nullptr,
                                static_cast<size_t>(want - moved), SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (in > 0) {
      tookBody(static_cast<uint64_t>(in));
      const uint64_t out = drainPipe(into->fd, into->offset + moved, static_cast<uint64_t>(in));
      moved += out;
      if (out < static_cast<uint64_t>(in)) {
        // The file took only part: the rest is stranded in the pipe.
        closePipe();
        return report(moved, BodyEvent::unwritten);
      }
      continue;
    }
    if (in < 0 && errno == EINTR) continue;
    if (in < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (moved > 0) break;
      return awaitSocket(tcp::socket::wait_read,
                         [self = shared_from_this(), target = std::move(target), onMoved = std::move(onMoved)](
                             bool ready) mutable {
                           if (!ready) return onMoved(0, BodyEvent::failed);
                           self->spliceBody(std::move(target), std::move(onMoved));
                         });
    }
    // 0: the client closed before its body's end; otherwise the socket failed.
    close();
    return report(moved, BodyEvent::failed);
  }
  report(moved, BodyEvent::piece);
}

// The body straight into the target's pipe: the socket's pages are handed
// over, nothing is copied. A pipe without room for what the socket holds is
// reported as 0 bytes moved (the target then chooses another place).
void Connection::spliceIntoPipe(const BodyTarget& into, uint64_t want,
                                std::function<std::optional<BodyTarget>()> target, MovedHandler onMoved) {
  auto& socket = *plain();
  if (!socket.non_blocking()) {
    beast::error_code ignored;
    socket.non_blocking(true, ignored);
  }
  uint64_t moved = 0;
  while (moved < want) {
    const ssize_t in = ::splice(socket.native_handle(), nullptr, into.fd, nullptr, static_cast<size_t>(want - moved),
                                SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (in > 0) {
      tookBody(static_cast<uint64_t>(in));
      moved += static_cast<uint64_t>(in);
      continue;
    }
    if (in < 0 && errno == EINTR) continue;
    if (in < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (moved > 0) break;
      // Either side may have refused: the socket's bytes tell which.
      int waiting = 0;
      if (::ioctl(socket.native_handle(), FIONREAD, &waiting) == 0 && waiting > 0) break;
      return awaitSocket(tcp::socket::wait_read,
                         [self = shared_from_this(), target = std::move(target), onMoved = std::move(onMoved)](
                             bool ready) mutable {
                           if (!ready) return onMoved(0, BodyEvent::failed);
                           self->spliceBody(std::move(target), std::move(onMoved));
                         });
    }
    close();
    return net::post(lowest().get_executor(),
                     [self = shared_from_this(), onMoved = std::move(onMoved), moved] { onMoved(moved, BodyEvent::failed); });
  }
  net::post(lowest().get_executor(),
            [self = shared_from_this(), onMoved = std::move(onMoved), moved] { onMoved(moved, BodyEvent::piece); });
}

uint64_t Connection::drainPipe(int fd, uint64_t offset, uint64_t count) {
  uint64_t done = 0;
  while (done < count) {
    auto at = static_cast<loff_t>(offset + done);
    const ssize_t out =
        ::splice(pipeOut_.descriptor(), nullptr, fd, &at, static_cast<size_t>(count - done), SPLICE_F_MOVE);
    if (out < 0 && errno == EINTR) continue;
    if (out <= 0) break;
    done += static_cast<uint64_t>(out);
  }
  return done;
}

bool Connection::openPipe() {
  if (pipeOut_.isOpen()) return true;
  int ends[2];
  // Out of descriptors, say: the body takes the copying road.
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  pipeOut_ = platform::FileHandle::adopt(ends[0]);
  pipeIn_ = platform::FileHandle::adopt(ends[1]);
  // A larger pipe moves a step in fewer calls; the system may refuse it.
  ::fcntl(pipeIn_.descriptor(), F_SETPIPE_SZ, static_cast<int>(kMoveStep));
  return true;
}

void Connection::closePipe() {
  pipeOut_ = platform::FileHandle();
  pipeIn_ = platform::FileHandle();
}

void Connection::awaitSocket(tcp::socket::wait_type type, std::function<void(bool ready)> then) {
  auto& socket = *plain();
  if (!waits_) waits_ = std::make_shared<SocketWaits>();
  SocketWait& wait = type == tcp::socket::wait_write ? waits_->write : waits_->read;
  if (!wait.timer) wait.timer.emplace(*server_->env, loop());
  wait.waiting = true;
  wait.timer->expiresAfter(clientWait());
  wait.timer->asyncWait([self = shared_from_this(), waits = waits_, &wait](beast::error_code error) {
    if (error || !wait.waiting || self->closed_) return;
    ++self->server_->counters.limited;
    self->close();
  });
  socket.async_wait(type, [self = shared_from_this(), waits = waits_, &wait, then = std::move(then)](beast::error_code error) {
    wait.waiting = false;
    wait.timer->cancel();
    self->waited();
    if (error || self->closed_) {
      self->close();
      return then(false);
    }
    then(true);
  });
}

void Connection::respond(Response reply) {
  if (closed_ || answered_) return;
  answered_ = true;
  auto response = std::make_shared<http::response<http::string_body>>();
  response->version(11);
  response->result(static_cast<unsigned>(reply.status));
  setCommonHeaders(*response);
  if (!reply.body.empty() || reply.status != 204) response->set(http::field::content_type, reply.contentType);
  for (const auto& header : reply.headers) response->set(header.name, header.value);
  response->body() = std::move(reply.body);
  const bool bodyRead = bodyDone();
  const bool keepAlive = bodyRead && parser_->get().keep_alive() &&
                         !platform::equalsIgnoringCase(std::string(response->operator[](http::field::connection)), "close");
  response->keep_alive(keepAlive);
  response->prepare_payload();
  const int status = reply.status;
  stream().expiresAfter(clientWait());
  http::async_write(stream(), *response,
                    [self = shared_from_this(), response, status, keepAlive](beast::error_code error, size_t bytes) {
                      self->server_->counters.bytesOut += bytes;
                      if (error == beast::error::timeout) ++self->server_->counters.limited;
                      self->finish(status, keepAlive && !error);
                    });
}

void Connection::respondStreamed(int status, Headers headers, uint64_t length, std::shared_ptr<BodySource> body) {
  if (closed_ || answered_) {
    if (body) body->finished(false);
    return;
  }
  answered_ = true;
  streamed_ = std::make_shared<Streamed>();
  auto& response = streamed_->response;
  response.version(11);
  response.result(static_cast<unsigned>(status));
  setCommonHeaders(response);
  response.set(http::field::content_type, "application/octet-stream");
  for (const auto& header : headers) response.set(header.name, header.value);
  response.content_length(length);
  response.keep_alive(bodyDone() && parser_->get().keep_alive());
  response.body().data = nullptr;
  response.body().more = true;
  streamed_->source = std::move(body);
  streamed_->length = length;
  streamed_->serializer.emplace(response);
  if (plain() && streamed_->source && streamed_->source->inFile() && length > 0 && length <= kCorkedBody) cork(true);
  // Once its body has begun and until it has been handed over whole, a
  // close (a client cut for reading too slowly, a failed source, a stop)
  // resets the connection (earnedSending() says so): the kernel would
  // otherwise go on trying to deliver what the socket holds, for as long as
  // the client keeps its window shut. A reply that ends after its header (a
  // HEAD) closes as it always did.
  acknowledged_ = acknowledgedBytes(lowest().native_handle()).value_or(0);
  stream().expiresAfter(clientWait());
  http::async_write_header(stream(), *streamed_->serializer,
                           [self = shared_from_this(), status](beast::error_code error, size_t bytes) {
                             self->server_->counters.bytesOut += bytes;
                             self->waited();
                             if (error || self->closed_) {
                               if (error == beast::error::timeout) ++self->server_->counters.limited;
                               self->close();
                               return self->finish(status, false);
                             }
                             self->pump();
                           });
}

void Connection::pump() {
  auto streamed = streamed_;
  if (closed_ || !streamed) return;
  const int status = static_cast<int>(streamed->response.result_int());
  if (streamed->written >= streamed->length) {
    auto& body = streamed->response.body();
    body.data = nullptr;
    body.size = 0;
    body.more = false;
    stream().expiresAfter(clientWait());
    http::async_write(stream(), *streamed->serializer,
                      [self = shared_from_this(), streamed, status](beast::error_code error, size_t) {
                        if (error == beast::error::timeout) ++self->server_->counters.limited;
                        // Whole: a close from now on delivers what the socket holds.
                        if (!error && !self->closed_ && self->dropsQueue_) {
                          setOnClose(self->lowest().native_handle(), OnClose::deliverQueue);
                          self->dropsQueue_ = false;
                        }
                        const bool keepAlive = !error && streamed->response.keep_alive();
                        if (streamed->source) std::exchange(streamed->source, nullptr)->finished(!error);
                        self->streamed_.reset();
                        self->finish(status, keepAlive);
                      });
    return;
  }
  if (plain() && streamed->source->inFile()) return pumpFile(streamed, status);
  awaitingSource_ = true;
  streamed->source->next([self = shared_from_this(), streamed, status](std::string_view piece) {
    self->answered();
    if (self->closed_ || self->streamed_ != streamed) return;
    if (piece.empty()) {
      // The body cannot go on: the client sees a short reply and asks again.
      return self->endShort(streamed, status);
    }
    piece = piece.substr(0, static_cast<size_t>(streamed->length - streamed->written));
    streamed->piece.assign(piece);
    auto& body = streamed->response.body();
    body.data = streamed->piece.data();
    body.size = streamed->piece.size();
    body.more = true;
    self->stream().expiresAfter(self->clientWait());
    http::async_write(self->stream(), *streamed->serializer,
                      [self, streamed, status](beast::error_code error, size_t bytes) {
                        if (error == http::error::need_buffer) error = {};
                        self->waited();
                        if (error || self->closed_) {
                          if (error == beast::error::timeout) ++self->server_->counters.limited;
                          self->close();
                          return self->finish(status, false);
                        }
                        streamed->written += bytes;
                        self->server_->counters.bytesOut += bytes;
                        self->earnedSending(bytes);
                        self->pump();
                      });
  });
  asked();
}

void Connection::pumpFile(const std::shared_ptr<Streamed>& streamed, int status) {
  awaitingSource_ = true;
  streamed->source->nextSpan([self = shared_from_this(), streamed, status](BodySource::FileSpan span) {
    self->answered();
    if (self->closed_ || self->streamed_ != streamed) return;
    if (span.length == 0) return self->endShort(streamed, status);
    span.length = static_cast<size_t>(std::min<uint64_t>(span.length, streamed->length - streamed->written));
    self->sendSpan(streamed, status, span);
  });
  asked();
}

// Only a source that did not answer at once is waited for: a file's bytes
// at hand cost no system call of the watch.
void Connection::asked() {
  if (!awaitingSource_ || watchingHangUp_ || closed_ || !streamed_) return;
  // A body still coming is read, and a client's going seen, by its reader.
  if (!bodyDone()) return;
  watchingHangUp_ = server_->hangUps.watch(lowest().native_handle(), id_, weak_from_this(), server_);
}

void Connection::answered() {
  awaitingSource_ = false;
  if (!watchingHangUp_) return;
  watchingHangUp_ = false;
  if (!closed_) server_->hangUps.unwatch(lowest().native_handle(), id_);
}

void Connection::clientGone() {
  watchingHangUp_ = false;
  if (closed_ || !streamed_ || !awaitingSource_) return;
  // As a write to a client that has gone would end it: the source lets go
  // of what the reply holds, and the reply is logged short.
  const int status = static_cast<int>(streamed_->response.result_int());
  close();
  finish(status, false);
}

bool HangUpWatch::watch(int fd, uint64_t id, std::weak_ptr<Connection> connection, std::shared_ptr<void> keep) {
  if (!descriptor_.is_open()) {
    const int made = ::epoll_create1(EPOLL_CLOEXEC);
    if (made < 0) return false;
    beast::error_code error;
    descriptor_.assign(made, error);
    if (error) {
      ::close(made);
      return false;
    }
  }
  epoll_event event{};
  // Level-triggered, and no EPOLLIN: only the peer's shutdown (EPOLLRDHUP)
  // and a hang-up or error (always reported) make the set readable.
  event.events = EPOLLRDHUP;
  event.data.u64 = id;
  if (::epoll_ctl(descriptor_.native_handle(), EPOLL_CTL_ADD, fd, &event) != 0) return false;
  watched_[id] = std::move(connection);
  if (!armed_) arm(std::move(keep));
  return true;
}

void HangUpWatch::unwatch(int fd, uint64_t id) {
  if (watched_.erase(id) == 0) return;
  epoll_event ignored{};
  ::epoll_ctl(descriptor_.native_handle(), EPOLL_CTL_DEL, fd, &ignored);
}

void HangUpWatch::arm(std::shared_ptr<void> keep) {
  armed_ = true;
  descriptor_.async_wait(net::posix::descriptor_base::wait_read,
                         [this, keep = std::move(keep)](beast::error_code error) mutable {
                           if (error) {
                             armed_ = false;
                             return;
                           }
                           reported();
                           // The set stays readable while a reported socket is in it, so
                           // each reported one left it before the next wait.
                           arm(std::move(keep));
                         });
}

void HangUpWatch::reported() {
  std::array<epoll_event, 64> events{};
  const int count = ::epoll_wait(descriptor_.native_handle(), events.data(), static_cast<int>(events.size()), 0);
  for (int at = 0; at < count; ++at) {
    const auto found = watched_.find(events[static_cast<size_t>(at)].data.u64);
    if (found == watched_.end()) continue;
    auto connection = found->second.lock();
    watched_.erase(found);
    if (!connection) continue;
    if (!connection->isClosed()) {
      epoll_event ignored{};
      ::epoll_ctl(descriptor_.native_handle(), EPOLL_CTL_DEL, connection->socketDescriptor(), &ignored);
    }
    connection->clientGone();
  }
}

void Connection::endShort(const std::shared_ptr<Streamed>& streamed, int status) {
  if (dropsQueue_ && streamed->source && streamed->source->deliversWhatWasHanded()) {
    setOnClose(lowest().native_handle(), OnClose::deliverQueue);
    dropsQueue_ = false;
  }
  close();
  finish(status, false);
}

// The kernel moves the span to the socket: from a pipe (a relay's, no file
// in it) or from a file its source opened through the env. The file's
// bytes are read by the kernel, not by the server, so the env's reads do
// not see them (over TLS the source reads its pieces itself, through the
// env).
void Connection::sendSpan(const std::shared_ptr<Streamed>& streamed, int status, BodySource::FileSpan span) {
  auto& socket = *plain();
  if (!socket.non_blocking()) {
    beast::error_code ignored;
    socket.non_blocking(true, ignored);
  }
  while (span.length > 0) {
    auto offset = static_cast<off_t>(span.offset);
    const ssize_t sent =
        span.fromPipe ? ::splice(span.fd, nullptr, socket.native_handle(), nullptr, span.length,
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK)
                      : ::sendfile(socket.native_handle(), span.fd, &offset, span.length);
    if (sent > 0) {
      span.offset += static_cast<uint64_t>(sent);
      span.length -= static_cast<size_t>(sent);
      streamed->written += static_cast<uint64_t>(sent);
      server_->counters.bytesOut += static_cast<uint64_t>(sent);
      earnedSending(static_cast<uint64_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The socket is full: wait for room, as long as the idle time-out.
      return awaitSocket(tcp::socket::wait_write,
                         [self = shared_from_this(), streamed, status, span](bool ready) {
                           if (!ready || self->streamed_ != streamed) {
                             self->close();
                             return self->finish(status, false);
                           }
                           self->sendSpan(streamed, status, span);
                         });
    }
    // A failed socket, or a file shorter than its span: the client sees a
    // short reply and asks again.
    close();
    return finish(status, false);
  }
  pump();
}

void Connection::cork(bool on) {
  const int value = on ? 1 : 0;
  if (::setsockopt(plain()->native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value) == 0) corked_ = on;
}

void Connection::logReply(int status) {
  ++server_->counters.replies[statusClass(status)];
  if (server_->log) {
    static const Request kNone;
    const Request& request = request_ ? *request_ : kNone;
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(now() - started_);
    const std::string& address = request.clientAddress.empty() ? peer_ : request.clientAddress;
    server_->log(platform::format("%@ %@ %@ %d in=%llu %lldms", printable(address, 64),
                                  request.method.empty() ? "-" : printable(request.method, 16),
                                  logName_.empty() ? "-" : logName_, status,
                                  static_cast<unsigned long long>(bodyBytes_),
                                  static_cast<long long>(elapsed.count())));
  }
}

void Connection::finish(int status, bool keepAlive) {
  if (corked_ && !closed_) cork(false);
  logReply(status);
  ++generation_;
  std::vector<char>().swap(piece_);
  closePipe();
  waits_.reset();
  if (keepAlive && !closed_ && server_->accepting) {
    // Nothing is under way on a connection kept alive (its request was read
    // whole), so nothing of the request outlives its reply: the next is
    // awaited with none of it, and the buffer goes unless it holds the
    // next request's first bytes.
    parser_.reset();
    request_.reset();
    if (buffered() == 0) buffer_.reset();
    return readHeader();
  }
  // A read may still be pending here, holding the parser and the buffer
  // until the close below has it end; only the buffer's bytes go now.
  if (buffered() == 0 && buffer_) buffer_->shrink_to_fit();
  if (!closed_ && plain() && parser_ && !bodyDone()) return lingerThenClose();
  close();
}

// A reply sent while the client still sends its body (a refusal that did
// not read it): a socket closed with unread bytes resets the connection,
// and the reset can reach the client before it has read the reply, which
// it then never sees. So the server stops sending and drops what comes
// until the client closes, for a short while and a bounded amount, and
// only then closes.
void Connection::lingerThenClose() {
  beast::error_code ignored;
  lowest().shutdown(tcp::socket::shutdown_send, ignored);
  lingerLeft_ = kLingerBytes;
  dropWhatComes();
}

void Connection::dropWhatComes() {
  // Nothing is kept of what is read: one buffer serves every connection.
  static char sink[16 * 1024];
  // A client that goes on sending is read on (up to kLingerBytes); one
  // that stops is closed kLingerTime later.
  stream().expiresAfter(kLingerTime);
  stream().async_read_some(net::buffer(sink), [self = shared_from_this()](beast::error_code error, size_t bytes) {
    if (self->closed_) return;
    if (error || bytes >= self->lingerLeft_) return self->close();
    self->lingerLeft_ -= bytes;
    self->dropWhatComes();
  });
}

// ---------------------------------------------------------------------------

void HttpServer::Impl::accept() {
  if (!accepting) return;
  acceptor.async_accept([self = shared_from_this()](beast::error_code error, tcp::socket socket) {
    if (!self->accepting) return;
    if (!error) {
      // The next accept first: it takes the memory this one's operation
      // leaves behind (sized for an accept), and the new connection's wait
      // gets a block of its own size instead of holding that one while idle.
      self->accept();
      return self->onAccepted(std::move(socket));
    }
    // Out of descriptors: the client that could not be taken hears 503 at
    // once, and so does each one after it while none are free.
    if ((error == net::error::no_descriptors || error.value() == ENFILE) && self->refuseOneWithReserve()) {
      return self->accept();
    }
    // Nobody waiting after all, or another failure: try again shortly rather than spin.
    self->acceptDelay.expiresAfter(std::chrono::milliseconds(100));
    self->acceptDelay.asyncWait([self](beast::error_code waited) {
      if (!waited) self->accept();
    });
  });
}

bool HttpServer::Impl::refuseOneWithReserve() {
  if (!reserve.isOpen()) return false;
  releaseReserve();
  bool accepted = false;
  {
    // Closed before the reserve is taken again: it uses this one's place.
    const auto client = platform::FileHandle::adopt(
        ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    accepted = client.isOpen();
    if (accepted) {
      ++counters.connectionsRefused;
      ++counters.limited;
      tellBusy(client.descriptor());
    }
  }
  keepReserve();
  return accepted;
}

void HttpServer::Impl::onAccepted(tcp::socket socket) {
  beast::error_code error;
  auto endpoint = socket.remote_endpoint(error);
  if (error) return;
  // A reply goes out in two writes (the header, then the body, often by
  // sendfile): held back until the first is acknowledged, the second would
  // wait for the client's delayed acknowledgement, some 40 ms a request.
  socket.set_option(tcp::no_delay(true), error);
  limitUnsentBytes(socket.native_handle(), kMostUnsentBytes);
  std::string peer = endpoint.address().to_string();
  // Behind a proxy every connection has the proxy's address: the limit per
  // client is then the proxy's to keep.
  const bool counted = !isTrustedProxy(peer);
  if (counters.connectionsOpen >= limits.maxConnections || (counted && !perAddress.admit(peer))) {
    ++counters.connectionsRefused;
    ++counters.limited;
    // A short answer the client can read, then the connection goes.
    tellBusy(socket.native_handle());
    socket.close(error);
    return;
  }
  ++counters.connectionsOpen;
  ++counters.connectionsAccepted;
  auto connection = std::make_shared<Connection>(shared_from_this(), std::move(socket), std::move(peer));
  connections.push_back(*connection);
  connection->start();
}

void HttpServer::Impl::waitIdle(IdleWaiter& waiter) {
  idle.push_back(waiter);
  if (!idleTimerArmed) armIdleTimer();
}

void HttpServer::Impl::armIdleTimer() {
  idleTimerArmed = true;
  idleTimer.expiresAt(idle.front().deadline);
  idleTimer.asyncWait([self = shared_from_this()](beast::error_code error) {
    self->idleTimerArmed = false;
    if (!error) self->expireIdle();
  });
}

// The waits that ran out end as a header that did not come in time; the
// timer is set again for the first one left (a wait that ended meanwhile
// has left the list by itself).
void HttpServer::Impl::expireIdle() {
  const auto now = env->monotonicNow();
  while (!idle.empty() && idle.front().deadline <= now) {
    auto& connection = static_cast<Connection&>(idle.front());
    connection.stopWaiting();
    ++counters.limited;
    connection.close();
  }
  if (!idle.empty()) armIdleTimer();
}

void HttpServer::Impl::released(const std::string& peer) {
  --counters.connectionsOpen;
  if (!isTrustedProxy(peer)) perAddress.release(peer);
}

bool HttpServer::Impl::isTrustedProxy(const std::string& peer) const {
  return std::find(limits.trustedProxies.begin(), limits.trustedProxies.end(), peer) != limits.trustedProxies.end();
}

bool ConnectionsPerAddress::admit(const std::string& peer) {
  size_t& count = open_[addressGroup(peer)];
  if (count >= most_) {
    if (count == 0) open_.erase(addressGroup(peer));
    return false;
  }
  ++count;
  return true;
}

void ConnectionsPerAddress::release(const std::string& peer) {
  auto found = open_.find(addressGroup(peer));
  if (found != open_.end() && --found->second == 0) open_.erase(found);
}

size_t ConnectionsPerAddress::open(const std::string& peer) const {
  auto found = open_.find(addressGroup(peer));
  return found == open_.end() ? 0 : found->second;
}

HttpLimits httpLimitsOf(const ServerSettings& settings) {
  auto milliseconds = [](double seconds) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(seconds));
  };
  HttpLimits limits{};
  limits.maxHeaderBytes = settings.maxHeaderBytes;
  limits.maxBufferedBodyBytes = settings.maxApiBodyBytes;
  limits.maxFileListBodyBytes = settings.maxFileListBytes;
  limits.headerTimeout = milliseconds(settings.headerTimeoutSeconds);
  limits.idleTimeout = milliseconds(settings.idleTimeoutSeconds);
  limits.maxConnectionsPerAddress = settings.maxConnectionsPerAddress;
  limits.maxConnections = settings.maxConnections;
  limits.trustedProxies = settings.trustedProxies;
  limits.minBytesPerSecond = settings.minBodyBytesPerSecond;
  limits.minRateGrace = milliseconds(settings.minBodyRateGraceSeconds);
  return limits;
}

HttpServer::HttpServer(net::io_context& io, const std::string& address, int port, HttpLimits limits,
                       std::shared_ptr<RequestHandler> handler, AccessLog log, std::shared_ptr<ServerEnv> env)
    : impl_(std::make_shared<Impl>(io, std::move(env), std::move(limits), std::move(handler), std::move(log))) {
  beast::error_code error;
  auto ip = net::ip::make_address(address, error);
  if (error) throw std::runtime_error("not an IP address: " + address);
  tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
  impl_->acceptor.open(endpoint.protocol(), error);
  if (!error) impl_->acceptor.set_option(net::socket_base::reuse_address(true), error);
  if (!error) impl_->acceptor.bind(endpoint, error);
  if (!error) impl_->acceptor.listen(net::socket_base::max_listen_connections, error);
  if (error) throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port) + ": " + error.message());
  // Never blocks: a refusal out of descriptors accepts on it directly.
  impl_->acceptor.non_blocking(true, error);
  impl_->keepReserve();
  impl_->accept();
}

HttpServer::~HttpServer() {
  stopAccepting();
  closeAll();
  impl_->hangUps.close();
  impl_->idleTimer.cancel();
}

int HttpServer::port() const {
  beast::error_code error;
  return impl_->acceptor.local_endpoint(error).port();
}

void HttpServer::useCertificate(const std::string& certificateFile, const std::string& keyFile) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
  // Each file is named for what failed: an operator whose key file is not
  // readable by the service's user must not go looking at the certificate.
  // OpenSSL's own text for a file it cannot open says neither which nor why.
  auto checkReadable = [](const std::string& file, const char* what) {
    const auto descriptor = platform::FileHandle::adopt(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!descriptor.isOpen()) {
      throw std::runtime_error(std::string("cannot read the ") + what + " " + file + ": " + std::strerror(errno));
    }
  };
  checkReadable(certificateFile, "certificate");
  checkReadable(keyFile, "private key");
  // TLS 1.2 offers only forward-secret key exchange with authenticated
  // encryption: no static-RSA key exchange, no CBC with SHA-1 (TLS 1.3's
  // suites are all of that kind and keep their defaults).
  if (SSL_CTX_set_cipher_list(context->native_handle(), kTls12Ciphers) != 1) {
    throw std::runtime_error("the TLS 1.2 cipher list is not supported");
  }
  beast::error_code error;
  context->use_certificate_chain_file(certificateFile, error);
  if (error) throw std::runtime_error("cannot load the certificate " + certificateFile + ": " + error.message());
  context->use_private_key_file(keyFile, ssl::context::pem, error);
  if (error) throw std::runtime_error("cannot load the private key " + keyFile + ": " + error.message());
  impl_->tls = std::move(context);
}

void HttpServer::stopAccepting() {
  impl_->accepting = false;
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
  impl_->acceptDelay.cancel();
}

void HttpServer::closeAll() {
  std::vector<std::shared_ptr<Connection>> open;
  for (Listed& listed : impl_->connections) {
    if (auto connection = static_cast<Connection&>(listed).weak_from_this().lock()) open.push_back(std::move(connection));
  }
  for (auto& connection : open) connection->close();
}

size_t HttpServer::openConnections() const { return impl_->counters.connectionsOpen; }
const HttpCounters& HttpServer::counters() const { return impl_->counters; }

}  // namespace fvserver
