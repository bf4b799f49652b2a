#include "server/http/ConnectionStream.h"

#include <array>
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
  HeldBuffers(const Buffer* first, std::size_t count) : first_(first), count_(count) {}
  const_iterator begin() const { return first_; }
  const_iterator end() const { return first_ + count_; }

 private:
  const Buffer* first_;
  std::size_t count_;
};

struct ConnectionStream::State {
  template <class Stream>
  explicit State(Stream&& given) : stream(std::move(given)) {}

  std::variant<Plain, Secure> stream;
  std::array<boost::asio::mutable_buffer, kMostBuffers> reading;
  std::array<boost::asio::const_buffer, kMostBuffers> writing;
};

ConnectionStream::ConnectionStream(Plain&& stream) : state_(std::make_unique<State>(std::move(stream))) {}
ConnectionStream::ConnectionStream(Secure&& stream) : state_(std::make_unique<State>(std::move(stream))) {}
ConnectionStream::~ConnectionStream() = default;
ConnectionStream::ConnectionStream(ConnectionStream&&) noexcept = default;
ConnectionStream& ConnectionStream::operator=(ConnectionStream&&) noexcept = default;

ConnectionStream::executor_type ConnectionStream::get_executor() noexcept { return lowest().get_executor(); }

boost::beast::tcp_stream& ConnectionStream::lowest() {
  if (auto* stream = secure()) return boost::beast::get_lowest_layer(*stream);
  return *plain();
}

ConnectionStream::Plain* ConnectionStream::plain() { return std::get_if<Plain>(&state_->stream); }
ConnectionStream::Secure* ConnectionStream::secure() { return std::get_if<Secure>(&state_->stream); }
bool ConnectionStream::isSecure() const { return std::holds_alternative<Secure>(state_->stream); }

boost::asio::mutable_buffer* ConnectionStream::readBuffers() { return state_->reading.data(); }
boost::asio::const_buffer* ConnectionStream::writeBuffers() { return state_->writing.data(); }

void ConnectionStream::readSome(std::size_t count, StreamCompletion done) {
  const HeldBuffers<boost::asio::mutable_buffer> buffers(state_->reading.data(), count);
  std::visit([&](auto& stream) { stream.async_read_some(buffers, std::move(done)); }, state_->stream);
}

void ConnectionStream::writeSome(std::size_t count, StreamCompletion done) {
  const HeldBuffers<boost::asio::const_buffer> buffers(state_->writing.data(), count);
  std::visit([&](auto& stream) { stream.async_write_some(buffers, std::move(done)); }, state_->stream);
}

}  // namespace fvserver
