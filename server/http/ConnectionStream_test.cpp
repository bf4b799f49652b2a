#include "server/http/ConnectionStream.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <gtest/gtest.h>

#include "server/work/ServerEnv.h"
#include "testing/TestCertificates.h"

namespace fvserver {
namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using boost::system::error_code;

enum class Kind { plain, tls };

const char* nameOf(Kind kind) { return kind == Kind::plain ? "plain" : "TLS"; }

// Two ends of one loopback connection, each in a ConnectionStream of the
// given kind (the server's end over TLS has done its handshake as a server).
class LoopbackPair {
 public:
  explicit LoopbackPair(Kind kind) {
    tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    tcp::socket accepted = acceptor.accept();
    if (kind == Kind::plain) {
      server.emplace(std::move(accepted), *env, io);
      this->client.emplace(std::move(client), *env, io);
      return;
    }
    const auto issued = authority.issueServerCertificate();
    serverTls.use_certificate_chain_file(issued.certificateFile);
    serverTls.use_private_key_file(issued.privateKeyFile, ssl::context::pem);
    clientTls.load_verify_file(authority.certificateFile());
    clientTls.set_verify_mode(ssl::verify_peer);
    server.emplace(ConnectionStream::Secure(std::move(accepted), serverTls), *env, io);
    this->client.emplace(ConnectionStream::Secure(std::move(client), clientTls), *env, io);
    int shaken = 0;
    server->secure()->async_handshake(ssl::stream_base::server, [&](error_code error) {
      EXPECT_FALSE(error) << error.message();
      ++shaken;
    });
    this->client->secure()->async_handshake(ssl::stream_base::client, [&](error_code error) {
      EXPECT_FALSE(error) << error.message();
      ++shaken;
    });
    runUntil([&] { return shaken == 2; });
  }

  // Runs the loop until `done`, for at most ten seconds.
  template <class Predicate>
  void runUntil(Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    io.restart();
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      if (io.run_one_for(std::chrono::milliseconds(100)) == 0 && io.stopped()) io.restart();
    }
    ASSERT_TRUE(done()) << "the loop did not get there in time";
  }

  net::io_context io;
  // The streams' time: it moves only when a test advances it.
  std::shared_ptr<ManualServerEnv> env = std::make_shared<ManualServerEnv>();
  fvtest::TestCertificateAuthority authority;
  ssl::context serverTls{ssl::context::tls_server};
  ssl::context clientTls{ssl::context::tls_client};
  std::optional<ConnectionStream> server;
  std::optional<ConnectionStream> client;
};

// Bytes that show where each came from: a byte lost, repeated or moved
// makes the two sides differ.
std::string patterned(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return bytes;
}

// Pieces of 1 to 4000 bytes, far more of them than one read or write of the
// stream takes.
std::vector<size_t> pieceSizes() {
  std::vector<size_t> sizes;
  for (size_t i = 0; i < 3 * ConnectionStream::kMostBuffers + 5; ++i) sizes.push_back(1 + (i * 997) % 4000);
  return sizes;
}

TEST(ConnectionStream, AWriteOfMoreBuffersThanOneCallTakesMovesEveryByteInOrder) {
  for (Kind kind : {Kind::plain, Kind::tls}) {
    SCOPED_TRACE(nameOf(kind));
    LoopbackPair pair(kind);
    std::vector<std::string> pieces;
    std::vector<net::const_buffer> buffers;
    std::string expected;
    for (size_t size : pieceSizes()) {
      pieces.push_back(patterned(size + pieces.size()));
      expected += pieces.back();
    }
    for (const auto& piece : pieces) buffers.push_back(net::buffer(piece));

    std::optional<error_code> wrote;
    size_t written = 0;
    net::async_write(*pair.server, buffers, [&](error_code error, size_t bytes) {
      wrote = error;
      written = bytes;
    });
    std::string received(expected.size(), '\0');
    std::optional<error_code> read;
    net::async_read(*pair.client, net::buffer(received), [&](error_code error, size_t) { read = error; });
    pair.runUntil([&] { return wrote && read; });

    EXPECT_FALSE(*wrote) << wrote->message();
    EXPECT_FALSE(*read) << read->message();
    EXPECT_EQ(written, expected.size());
    EXPECT_TRUE(received == expected) << "the bytes arrived otherwise than they were sent";
  }
}

TEST(ConnectionStream, AReadIntoMoreBuffersThanOneCallTakesFillsEachInOrder) {
  for (Kind kind : {Kind::plain, Kind::tls}) {
    SCOPED_TRACE(nameOf(kind));
    LoopbackPair pair(kind);
    std::vector<std::string> pieces;
    size_t total = 0;
    for (size_t size : pieceSizes()) {
      pieces.emplace_back(size, '\0');
      total += size;
    }
    std::vector<net::mutable_buffer> buffers;
    for (auto& piece : pieces) buffers.push_back(net::buffer(piece));
    const std::string sent = patterned(total);

    std::optional<error_code> wrote;
    net::async_write(*pair.client, net::buffer(sent), [&](error_code error, size_t) { wrote = error; });
    std::optional<error_code> read;
    size_t got = 0;
    net::async_read(*pair.server, buffers, [&](error_code error, size_t bytes) {
      read = error;
      got = bytes;
    });
    pair.runUntil([&] { return wrote && read; });

    EXPECT_FALSE(*wrote) << wrote->message();
    EXPECT_FALSE(*read) << read->message();
    EXPECT_EQ(got, total);
    std::string received;
    for (const auto& piece : pieces) received += piece;
    EXPECT_TRUE(received == sent) << "the bytes were not put where they belong";
  }
}

// A deadline runs on the env's time and holds for an operation under way: a
// read that no byte answers ends as a time-out once the env's clock passes
// its deadline (and not a moment before), while a stream whose read ended in
// time is not cut when that deadline passes later with nothing under way.
TEST(ConnectionStream, ADeadlineEndsOnlyAnOperationUnderWayAndOnlyOnceTheEnvsTimePassesIt) {
  using std::chrono::seconds;
  for (Kind kind : {Kind::plain, Kind::tls}) {
    SCOPED_TRACE(nameOf(kind));
    LoopbackPair pair(kind);
    std::string got(1, '\0');
    std::optional<error_code> read;
    auto readOne = [&] {
      read.reset();
      net::async_read(*pair.server, net::buffer(got), [&](error_code error, size_t) { read = error; });
    };

    pair.server->expiresAfter(seconds(5));
    readOne();
    net::async_write(*pair.client, net::buffer("a", 1), [](error_code, size_t) {});
    pair.runUntil([&] { return read.has_value(); });
    EXPECT_FALSE(*read) << read->message();
    pair.env->advance(seconds(10));

    pair.server->expiresAfter(seconds(5));
    readOne();
    ASSERT_TRUE(pair.env->awaitTimers(seconds(5)));
    pair.env->advance(seconds(5) - std::chrono::milliseconds(1));
    pair.io.restart();
    pair.io.poll();
    EXPECT_FALSE(read.has_value()) << "ended before its deadline";
    pair.env->advance(std::chrono::milliseconds(1));
    pair.runUntil([&] { return read.has_value(); });
    EXPECT_EQ(*read, boost::beast::error::timeout) << read->message();
  }
}

// Writes keep a deadline of their own: a reply the client never reads ends
// as a time-out once the env's time passes the deadline the write began
// with, however many of the write's pieces the socket took meanwhile.
TEST(ConnectionStream, AWriteTheClientNeverTakesEndsAtItsDeadline) {
  using std::chrono::seconds;
  for (Kind kind : {Kind::plain, Kind::tls}) {
    SCOPED_TRACE(nameOf(kind));
    LoopbackPair pair(kind);
    // Far more than the two sockets hold.
    const std::string reply(64 << 20, 'r');
    std::optional<error_code> wrote;
    pair.server->expiresAfter(seconds(30));
    net::async_write(*pair.server, net::buffer(reply), [&](error_code error, size_t) { wrote = error; });
    ASSERT_TRUE(pair.env->awaitTimers(seconds(30)));
    pair.io.restart();
    pair.io.poll();
    pair.env->advance(seconds(30));
    pair.runUntil([&] { return wrote.has_value(); });
    EXPECT_EQ(*wrote, boost::beast::error::timeout) << wrote->message();
  }
}

}  // namespace
}  // namespace fvserver
