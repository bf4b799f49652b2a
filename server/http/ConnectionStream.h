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
// Easy to get wrong: like any Asio stream, at most one read and one write
// may be under way at a time (the buffers of each are held here until it
// ends); and a handler runs as the real stream's would, on its executor
// (the server's one loop), as the erased handler carries no executor,
// allocator or cancellation slot of its own: the defaults, which are right
// for one io_context run by one thread.

#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/system/error_code.hpp>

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
  using Plain = boost::beast::tcp_stream;
  using Secure = boost::beast::ssl_stream<boost::beast::tcp_stream>;
  using executor_type = boost::asio::any_io_executor;
  // A read or a write takes at most this many of the caller's buffers (as
  // many as one system call takes); a read or a write "some" may take
  // fewer bytes than offered, so the rest simply goes with the next.
  static constexpr std::size_t kMostBuffers = 64;

  // Owns the stream it is given.
  explicit ConnectionStream(Plain&& stream);
  explicit ConnectionStream(Secure&& stream);
  ~ConnectionStream();
  ConnectionStream(ConnectionStream&&) noexcept;
  ConnectionStream& operator=(ConnectionStream&&) noexcept;
  ConnectionStream(const ConnectionStream&) = delete;
  ConnectionStream& operator=(const ConnectionStream&) = delete;

  executor_type get_executor() noexcept;
  // The TCP stream under either kind, for its time-outs, its socket and
  // closing it.
  boost::beast::tcp_stream& lowest();
  // The stream of each kind; nullptr when it is of the other.
  Plain* plain();
  Secure* secure();
  bool isSecure() const;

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

  std::unique_ptr<State> state_;
};

}  // namespace fvserver
