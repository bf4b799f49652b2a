#pragma once
// The stream a connection of HttpServer reads and writes: plain TCP or TLS
// over it, behind one type. Internal to the server (HttpServer.cpp includes
// it; the Beast headers stay out of the rest).
//
// Why it exists: every Beast operation on a connection (reading a header,
// a piece of a body, writing a reply) is a
// template over the stream. Written over the two stream types, each was
// compiled twice, and each handler type made the TLS stream's machinery
// again. Over this one type they are compiled once: its async_read_some and
// async_write_some only turn the caller's buffers into a fixed sequence and
// its handler into one erased type, and ConnectionStream.cpp forwards that
// to the real stream, where the plain and the TLS operations are compiled
// once each.
//
// It also keeps the connection's time-outs, on the server's env (so that a
// test's manual time moves them): a deadline set with expiresAfter() holds
// for the reads (the writes) that start from then on, and one that passes
// while such an operation is under way closes the socket and ends the
// operation with boost::beast::error::timeout, as Beast's own stream did.
// Between operations nothing is timed: a connection waiting on its handler
// (a long-poll) is not cut by the deadline of its last read.
//
// Easy to get wrong: like any Asio stream, at most one read and one write
// may be under way at a time (the buffers of each are held here until it
// ends); and a handler runs as the real stream's would, on its executor
// (the server's one loop), as the erased handler carries no executor,
// allocator or cancellation slot of its own: the defaults, which are right
// for one io_context run by one thread. The env's timers are the loop's
// own, so the stream is too.

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/system/error_code.hpp>

#include "server/work/ServerEnv.h"

namespace fvserver {

// A move-only completion handler of any type, called with (error, bytes).
// Like Asio's own, the handler leaves its memory before it runs, so that
// the operation it starts may reuse it.
class StreamCompletion {
 public:
  StreamCompletion() = default;
  template <class Handler>
  explicit StreamCompletion(Handler&& handler)
      : held_(std::make_unique<Held<std::decay_t<Handler>>>(std::forward<Handler>(handler))) {}
  StreamCompletion(StreamCompletion&&) noexcept = default;
  StreamCompletion& operator=(StreamCompletion&&) noexcept = default;

  void operator()(boost::system::error_code error, std::size_t bytes) {
    Base* held = held_.release();
    held->complete(error, bytes);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    // Destroys this, then calls the handler.
    virtual void complete(boost::system::error_code error, std::size_t bytes) = 0;
  };
  template <class Handler>
  struct Held final : Base {
    template <class Given>
    explicit Held(Given&& given) : handler(std::forward<Given>(given)) {}
    void complete(boost::system::error_code error, std::size_t bytes) override {
      Handler local(std::move(handler));
      delete this;
      std::move(local)(error, bytes);
    }
    Handler handler;
  };
  std::unique_ptr<Base> held_;
};

class ConnectionStream {
 public:
  // The bare socket: the time-outs are this stream's, not Beast's (whose
  // timers run on the steady clock, out of a test's reach).
  using Plain = boost::asio::ip::tcp::socket;
  using Secure = boost::beast::ssl_stream<Plain>;
  using executor_type = boost::asio::any_io_executor;
  // A read or a write takes at most this many of the caller's buffers (as
  // many as one system call takes); a read or a write "some" may take
  // fewer bytes than offered, so the rest simply goes with the next.
  static constexpr std::size_t kMostBuffers = 64;

  // Owns the stream it is given; times its operations on `env`, whose
  // timers run on `loop` (the stream's own).
  ConnectionStream(Plain&& stream, ServerEnv& env, boost::asio::io_context& loop);
  ConnectionStream(Secure&& stream, ServerEnv& env, boost::asio::io_context& loop);
  ~ConnectionStream();
  ConnectionStream(ConnectionStream&&) noexcept;
  ConnectionStream& operator=(ConnectionStream&&) noexcept;
  ConnectionStream(const ConnectionStream&) = delete;
  ConnectionStream& operator=(const ConnectionStream&) = delete;

  executor_type get_executor() noexcept;
  // The socket under either kind, for its options and closing it.
  Plain& lowest();
  // The stream of each kind; nullptr when it is of the other.
  Plain* plain();
  Secure* secure();
  bool isSecure() const;

  // The reads and the writes that start from now on must end within
  // `after`, each direction but one with an operation under way (which
  // keeps its own deadline). Until the first call nothing is timed.
  void expiresAfter(ServerEnv::Duration after);
  // A TLS stream's server handshake, timed as a read.
  void handshake(std::function<void(boost::system::error_code)> done);

  template <class MutableBuffers, class Handler>
  void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    const std::size_t count = take(buffers, readBuffers());
    readSome(count, StreamCompletion(std::forward<Handler>(handler)));
  }
  template <class ConstBuffers, class Handler>
  void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    const std::size_t count = take(buffers, writeBuffers());
    writeSome(count, StreamCompletion(std::forward<Handler>(handler)));
  }

 private:
  struct State;

  template <class Buffers, class Buffer>
  static std::size_t take(const Buffers& buffers, Buffer* into) {
    std::size_t count = 0;
    const auto end = boost::asio::buffer_sequence_end(buffers);
    for (auto at = boost::asio::buffer_sequence_begin(buffers); at != end && count < kMostBuffers; ++at) {
      into[count++] = Buffer(*at);
    }
    return count;
  }
  // Where a read's (a write's) buffers are held while it is under way.
  boost::asio::mutable_buffer* readBuffers();
  boost::asio::const_buffer* writeBuffers();
  void readSome(std::size_t count, StreamCompletion done);
  void writeSome(std::size_t count, StreamCompletion done);
  enum class Direction { reads, writes };
  struct Deadline;
  static Deadline& deadlineOf(State& state, Direction direction);
  StreamCompletion timed(Direction direction, StreamCompletion done);

  // Shared with the deadlines' timers, which may fire after it is gone.
  std::shared_ptr<State> state_;
};

}  // namespace fvserver
