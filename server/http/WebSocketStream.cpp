/*
 * Wraps a Beast WebSocket over a connection's stream: acceptWebSocket() builds one on the heap and
 * runs the handshake, passing the socket, or nullptr on failure, to `opened`. The owner then calls
 * start() with its callbacks, which begins a read loop that feeds each message to `onMessage`,
 * while send() queues messages that are written one at a time, each completion starting the next.
 * Every asynchronous handler holds a shared pointer to the object, so it lives while any operation
 * is pending, and finish() is where every path ends: it marks the socket closed, releases `keeper`
 * and tells the owner once.
 */
#include "server/http/WebSocketStream.h"

#include <deque>
#include <string>
#include <utility>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace fvserver {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

class BeastWebSocket : public WebSocket, public std::enable_shared_from_this<BeastWebSocket> {
 public:
  BeastWebSocket(ConnectionStream&& stream, std::shared_ptr<void> keeper, WebSocketLimits limits)
      : socket_(std::move(stream)), keeper_(std::move(keeper)), limits_(limits) {
    // The socket's own time-outs replace the stream's.
    socket_.next_layer().lowest().expires_never();
    websocket::stream_base::timeout timeouts;
    timeouts.handshake_timeout = limits.handshakeTimeout;
    timeouts.idle_timeout = limits.idleTimeout;
    // Beast sends a ping to an idle peer before the idle time-out closes the connection.
    timeouts.keep_alive_pings = true;
    socket_.set_option(timeouts);
    // A message larger than this makes the read fail, which closes the socket through read()'s
    // error path.
    socket_.read_message_max(limits.maxMessageBytes);
    socket_.text(true);
  }

  void accept(WebSocketRequest request, std::function<void(std::shared_ptr<WebSocket>)> opened) {
    auto self = shared_from_this();
    // Held in a member because async_accept reads it after accept() returns; emptied once the
    // handshake ends to free it.
    request_ = std::move(request);
    socket_.async_accept(request_, [self, opened = std::move(opened)](beast::error_code error) {
      self->request_ = {};
      if (error) {
        self->finish();
        // `onClosed_` is still empty here, so finish() only releases `keeper`; the owner learns of
        // the failure from the nullptr.
        return opened(nullptr);
      }
      opened(self);
    });
  }

  void start(std::function<void(std::string_view)> onMessage, std::function<void()> onClosed) override {
    onMessage_ = std::move(onMessage);
    onClosed_ = std::move(onClosed);
    // A close() between opening and start() already ran finish() with no callbacks; running it
    // again now lets the owner hear it.
    if (closed_) return finish();
    read();
  }

  void send(std::string message) override {
    if (closed_) return;
    // `queued_` counts every byte not yet written, the message in flight included; a message that
    // would exceed the limit is dropped and the connection closed instead.
    queued_ += message.size();
    if (queued_ > limits_.maxQueuedBytes) return close();
    outgoing_.push_back(std::move(message));
    // Only one write runs at a time; while one is under way the message simply waits in the deque.
    if (!writing_) write();
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    // With a write under way, a close handshake cannot be started, so the TCP socket is shut down
    // directly and the pending operation fails instead.
    if (writing_ || closing_) {
      // The write under way ends with an error once the socket is gone.
      beast::error_code ignored;
      socket_.next_layer().lowest().socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
      socket_.next_layer().lowest().close();
      return finish();
    }
    closing_ = true;
    // The constructor turned off the stream's own expiry, so the close handshake is bounded here
    // by the handshake time-out.
    socket_.next_layer().lowest().expires_after(limits_.handshakeTimeout);
    socket_.async_close(websocket::close_code::normal, [self = shared_from_this()](beast::error_code) {
      self->socket_.next_layer().lowest().close();
      self->finish();
    });
  }

  bool closed() const override { return closed_; }

 private:
  void read() {
    socket_.async_read(incoming_, [self = shared_from_this()](beast::error_code error, size_t) {
      if (error) {
        self->closed_ = true;
        self->socket_.next_layer().lowest().close();
        return self->finish();
      }
      // The message is copied out and the buffer emptied before the callback, so the next read
      // starts with an empty buffer.
      const std::string message = beast::buffers_to_string(self->incoming_.data());
      self->incoming_.consume(self->incoming_.size());
      if (self->onMessage_) self->onMessage_(message);
      // The callback may have closed the socket; reading again only while open ends the loop.
      if (!self->closed_) self->read();
    });
  }

  void write() {
    writing_ = true;
    socket_.async_write(boost::asio::buffer(outgoing_.front()),
                        [self = shared_from_this()](beast::error_code error, size_t) {
                          self->writing_ = false;
                          // The deque keeps the front string's storage in place while send()
                          // appends, so the buffer passed to async_write stays valid until this
                          // point.
                          self->queued_ -= self->outgoing_.front().size();
                          self->outgoing_.pop_front();
                          if (error) {
                            self->closed_ = true;
                            self->socket_.next_layer().lowest().close();
                            return self->finish();
                          }
                          // When close() ran during the write it has already torn down and
                          // finished; queued messages are abandoned.
                          if (self->closed_) return;
                          if (!self->outgoing_.empty()) self->write();
                        });
  }

  // Once gone: the owner hears it once, and the connection is let go.
  void finish() {
    closed_ = true;
    // Releasing the keeper lets go of whatever it holds alive for the connection.
    keeper_.reset();
    // Exchanging the callback out makes it run at most once, however many paths reach finish().
    if (auto onClosed = std::exchange(onClosed_, nullptr)) onClosed();
    onMessage_ = nullptr;
  }

  websocket::stream<ConnectionStream> socket_;
  std::shared_ptr<void> keeper_;
  WebSocketLimits limits_;
  WebSocketRequest request_;
  beast::flat_buffer incoming_;
  std::deque<std::string> outgoing_;
  size_t queued_ = 0;
  bool writing_ = false;
  bool closing_ = false;
  bool closed_ = false;
  std::function<void(std::string_view)> onMessage_;
  std::function<void()> onClosed_;
};

}  // namespace

void acceptWebSocket(ConnectionStream&& stream, WebSocketRequest request, std::shared_ptr<void> keeper,
                     WebSocketLimits limits, std::function<void(std::shared_ptr<WebSocket>)> opened) {
  // Made shared so accept() and every handler can take shared_from_this().
  auto socket = std::make_shared<BeastWebSocket>(std::move(stream), std::move(keeper), limits);
  socket->accept(std::move(request), std::move(opened));
}

bool isWebSocketUpgrade(const WebSocketRequest& request) { return websocket::is_upgrade(request); }

}  // namespace fvserver
