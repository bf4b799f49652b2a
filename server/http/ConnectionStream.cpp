/*
 * Forwards ConnectionStream's erased reads, writes and handshake to whichever real stream the
 * shared State holds, a plain socket or TLS over it, and times each one. State keeps the stream,
 * the fixed arrays that hold each direction's buffers while its operation runs, and one Deadline
 * per direction. timed() wraps every completion: it arms the direction's timer when a deadline is
 * set, and the wrapper disarms it and reports a timer-closed socket as a time-out. Timer handlers
 * and wrappers hold State only weakly, so after the stream is gone a timer does nothing and a
 * wrapper only calls the caller's handler.
 */
#include "server/http/ConnectionStream.h"

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

namespace fvserver {

// A sequence of the buffers held for one read or write: what the real
// stream's operation keeps until it ends.
template <class Buffer>
class HeldBuffers {
 public:
  using value_type = Buffer;
  using const_iterator = const Buffer*;
  // Only points into State's arrays, so the real stream copies a pointer and a count, not the
  // buffers; the arrays must stay untouched until the operation ends.
  HeldBuffers(const Buffer* first, std::size_t count) : first_(first), count_(count) {}
  const_iterator begin() const { return first_; }
  const_iterator end() const { return first_ + count_; }

 private:
  const Buffer* first_;
  std::size_t count_;
};

// One direction's time-out: the deadline its next operation gets, and the
// timer that watches the operation under way. `tick` tells a timer's
// handler whether the operation it was set for is still the one under way.
struct ConnectionStream::Deadline {
  // Empty until expiresAfter() is first called; until then operations start with no timer.
  std::optional<ServerEnv::TimePoint> expiry;
  std::unique_ptr<ServerTimer> timer;
  // Bumped when an operation starts and again when it ends, so a late handler from an earlier
  // timer sees another tick and does nothing: a read starting at tick 1 ends at 2, and its stale
  // handler carrying 1 returns.
  uint64_t tick = 0;
  bool pending = false;
  // Set by the timer handler, then read and cleared by the completion, which turns the close's
  // error into a time-out.
  bool timedOut = false;
};

struct ConnectionStream::State {
  template <class Stream>
  State(Stream&& given, ServerEnv& env, boost::asio::io_context& loop)
      : env(env), loop(loop), stream(std::move(given)) {}

  Plain& socket() {
    // For TLS the socket under it is closed, which ends the TLS operation as well.
    if (auto* secure = std::get_if<Secure>(&stream)) return secure->next_layer();
    return std::get<Plain>(stream);
  }

  ServerEnv& env;
  boost::asio::io_context& loop;
  std::variant<Plain, Secure> stream;
  std::array<boost::asio::mutable_buffer, kMostBuffers> reading;
  std::array<boost::asio::const_buffer, kMostBuffers> writing;
  Deadline reads;
  Deadline writes;
};

ConnectionStream::Deadline& ConnectionStream::deadlineOf(State& state, Direction direction) {
  return direction == Direction::reads ? state.reads : state.writes;
}

// `done`, for an operation that starts now in `direction`: timed by its
// deadline, if any; a deadline that passes first closes the socket, which
// ends the operation, and `done` hears a time-out.
StreamCompletion ConnectionStream::timed(Direction direction, StreamCompletion done) {
  Deadline& deadline = deadlineOf(*state_, direction);
  deadline.pending = true;
  const uint64_t tick = ++deadline.tick;
  const std::weak_ptr<State> weak = state_;
  if (deadline.expiry) {
    // Made on the first timed operation that has a deadline, then reused for every later one in
    // this direction.
    if (!deadline.timer) deadline.timer = std::make_unique<ServerTimer>(state_->env, state_->loop);
    deadline.timer->expiresAt(*deadline.expiry);
    deadline.timer->asyncWait([weak, direction, tick](const boost::system::error_code& error) {
      const auto state = weak.lock();
      // An error means the timer was cancelled because the operation ended; no state means the
      // stream is gone.
      if (error || !state) return;
      Deadline& deadline = deadlineOf(*state, direction);
      if (!deadline.pending || deadline.tick != tick) return;
      deadline.timedOut = true;
      boost::system::error_code ignored;
      state->socket().close(ignored);
    });
  }
  return StreamCompletion([weak, direction, done = std::move(done)](boost::system::error_code error,
                                                                     std::size_t bytes) mutable {
    // With the state gone the caller still hears the real stream's own error.
    if (const auto state = weak.lock()) {
      Deadline& deadline = deadlineOf(*state, direction);
      deadline.pending = false;
      ++deadline.tick;
      if (deadline.timer) deadline.timer->cancel();
      // exchange() clears the flag, so the next operation in this direction is not taken for a
      // time-out.
      if (std::exchange(deadline.timedOut, false)) error = boost::beast::error::timeout;
    }
    std::move(done)(error, bytes);
  });
}

ConnectionStream::ConnectionStream(Plain&& stream, ServerEnv& env, boost::asio::io_context& loop)
    : state_(std::make_shared<State>(std::move(stream), env, loop)) {}
ConnectionStream::ConnectionStream(Secure&& stream, ServerEnv& env, boost::asio::io_context& loop)
    : state_(std::make_shared<State>(std::move(stream), env, loop)) {}
ConnectionStream::~ConnectionStream() = default;
ConnectionStream::ConnectionStream(ConnectionStream&&) noexcept = default;
ConnectionStream& ConnectionStream::operator=(ConnectionStream&&) noexcept = default;

ConnectionStream::executor_type ConnectionStream::get_executor() noexcept { return lowest().get_executor(); }

ConnectionStream::Plain& ConnectionStream::lowest() { return state_->socket(); }

ConnectionStream::Plain* ConnectionStream::plain() { return std::get_if<Plain>(&state_->stream); }
ConnectionStream::Secure* ConnectionStream::secure() { return std::get_if<Secure>(&state_->stream); }
bool ConnectionStream::isSecure() const { return std::holds_alternative<Secure>(state_->stream); }

void ConnectionStream::expiresAfter(ServerEnv::Duration after) {
  const ServerEnv::TimePoint expiry = state_->env.monotonicNow() + after;
  // A direction with an operation under way keeps its old expiry, which its armed timer already
  // uses; its next operation also starts with that expiry unless expiresAfter() is called again
  // once it has ended.
  if (!state_->reads.pending) state_->reads.expiry = expiry;
  if (!state_->writes.pending) state_->writes.expiry = expiry;
}

void ConnectionStream::handshake(std::function<void(boost::system::error_code)> done) {
  // The handshake reports no byte count, so the wrapper drops it and passes 0.
  auto finished = timed(Direction::reads, StreamCompletion([done = std::move(done)](
                                                                   boost::system::error_code error, std::size_t) {
                          done(error);
                        }));
  std::get<Secure>(state_->stream)
      .async_handshake(boost::asio::ssl::stream_base::server,
                       [finished = std::move(finished)](boost::system::error_code error) mutable {
                         finished(error, 0);
                       });
}

boost::asio::mutable_buffer* ConnectionStream::readBuffers() { return state_->reading.data(); }
boost::asio::const_buffer* ConnectionStream::writeBuffers() { return state_->writing.data(); }

void ConnectionStream::readSome(std::size_t count, StreamCompletion done) {
  // `count` is at most kMostBuffers, filled by take() just before this call.
  const HeldBuffers<boost::asio::mutable_buffer> buffers(state_->reading.data(), count);
  auto finished = timed(Direction::reads, std::move(done));
  // std::visit makes one instantiation for each alternative, here, instead of one per caller.
  std::visit([&](auto& stream) { stream.async_read_some(buffers, std::move(finished)); }, state_->stream);
}

void ConnectionStream::writeSome(std::size_t count, StreamCompletion done) {
  const HeldBuffers<boost::asio::const_buffer> buffers(state_->writing.data(), count);
  auto finished = timed(Direction::writes, std::move(done));
  std::visit([&](auto& stream) { stream.async_write_some(buffers, std::move(finished)); }, state_->stream);
}

}  // namespace fvserver
