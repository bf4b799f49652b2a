#include "server/http/HttpServer.h"
#include "server/base/ServerSettings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <optional>
#include <vector>

#include "server/http/RateLimiter.h"
#include "server/ServerTestSupport.h"
#include "server/work/ServerEnv.h"
#include "testing/TemporaryDirectory.h"
#include "testing/TestCertificates.h"

namespace fvserver {
namespace {

TEST(HttpServer, AForwardedAddressIsBelievedOnlyFromATrustedProxy) {
  const std::vector<std::string> proxies = {"10.0.0.1", "10.0.0.2"};
  struct Case {
    const char* what;
    std::string peer;
    std::string forwardedFor;
    std::string client;
  } cases[] = {
      {"no proxy", "203.0.113.5", "", "203.0.113.5"},
      {"a client claiming another address", "203.0.113.5", "198.51.100.1", "203.0.113.5"},
      {"through a trusted proxy", "10.0.0.1", "198.51.100.1", "198.51.100.1"},
      {"a claim before the proxy's entry", "10.0.0.1", "1.2.3.4, 198.51.100.1", "198.51.100.1"},
      {"two trusted proxies", "10.0.0.1", "198.51.100.1, 10.0.0.2", "198.51.100.1"},
      {"a trusted proxy with no header", "10.0.0.1", "", "10.0.0.1"},
      {"an empty entry", "10.0.0.1", "198.51.100.1, ", "10.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(clientAddress(c.peer, c.forwardedFor, proxies), c.client);
  }
}

TEST(HttpServer, LogTextHasNoControlCharactersAndAnEnd) {
  EXPECT_EQ(printable("GET"), "GET");
  EXPECT_EQ(printable("a\x1b[31m\nb\\"), "a\\x1b[31m\\x0ab\\x5c");
  EXPECT_EQ(printable(std::string("\0\xff", 2)), "\\x00\\xff");
  EXPECT_EQ(printable(std::string(300, 'a'), 10), std::string(10, 'a') + "...");
}

// An HttpServer of this process on 127.0.0.1, its loop on a thread of its
// own, answering every request with what it read of it (method, target and
// body): for what only the server's side of a socket shows.
class InProcessServer {
 public:
  // Its time from `env` (null: the system's).
  explicit InProcessServer(HttpLimits limits = httpLimitsOf(ServerSettings{}),
                           const fvtest::ServerCertificate* certificate = nullptr, BodyPlan plan = BodyPlan::buffered,
                           std::shared_ptr<ServerEnv> env = nullptr)
      : InProcessServer(std::make_shared<Answering>(plan), std::move(limits), certificate, std::move(env)) {}
  // Answering with `handler`.
  InProcessServer(std::shared_ptr<RequestHandler> handler, HttpLimits limits,
                  const fvtest::ServerCertificate* certificate = nullptr, std::shared_ptr<ServerEnv> env = nullptr)
      : server_(io_, "127.0.0.1", 0, std::move(limits), std::move(handler), nullptr, std::move(env)) {
    if (certificate) server_.useCertificate(certificate->certificateFile, certificate->privateKeyFile);
    loop_ = std::thread([this] { io_.run(); });
  }
  ~InProcessServer() {
    io_.stop();
    loop_.join();
  }
  int port() const { return server_.port(); }
  // Runs `work` on the server's loop.
  void post(std::function<void()> work) { boost::asio::post(io_, std::move(work)); }
  // Returns once the loop has run what it had to run (a reply's last
  // completion, which the client may see bytes of before the loop gets to
  // it) and what that posted in turn; false after 10 s.
  bool settle() {
    std::promise<void> done;
    post([this, &done] { boost::asio::post(io_, [&done] { done.set_value(); }); });
    return done.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  }

 private:
  struct Answering : RequestHandler {
    explicit Answering(BodyPlan plan) : plan_(plan) {}
    BodyPlan plan(std::string_view, std::string_view) override { return plan_; }
    const BodyPlan plan_;
    void handle(std::shared_ptr<Exchange> exchange) override {
      const Request& request = exchange->request();
      exchange->respond(Response{200, {}, request.method + " " + request.target + " " + request.body, "text/plain"});
    }
  };
  boost::asio::io_context io_;
  HttpServer server_;
  std::thread loop_;
};

// The descriptor of this process whose peer is `peer`: the server's side of
// a connection whose client side is `peer`.
int socketWithPeer(const sockaddr_in& peer) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in other{};
    socklen_t length = sizeof other;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&other), &length) != 0 || other.sin_family != AF_INET) continue;
    if (other.sin_port == peer.sin_port && other.sin_addr.s_addr == peer.sin_addr.s_addr) return fd;
  }
  return -1;
}

// A reply's header and body leave in two writes: were the second held back
// until the first is acknowledged, every small reply would wait for the
// client's delayed acknowledgement.
TEST(HttpServer, AcceptedSocketsSendSmallWritesAtOnce) {
  InProcessServer server;
  struct Probe : fvtest::RawConnection {
    using RawConnection::RawConnection;
    using RawConnection::fd;
  } client("127.0.0.1", server.port());
  ASSERT_TRUE(client.send(fvtest::rawRequest("GET", "/", "")));
  ASSERT_EQ(client.read(std::chrono::seconds(10)).status, 200) << "the server has taken the connection";
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ASSERT_EQ(::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&local), &length), 0);
  const int accepted = socketWithPeer(local);
  ASSERT_GE(accepted, 0);
  int noDelay = 0;
  length = sizeof noDelay;
  ASSERT_EQ(::getsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
  EXPECT_NE(noDelay, 0);
}

// Between requests a connection lets go of its parser and buffers and waits
// on its bare socket: whichever way the next request comes, it is read
// whole, each time the connection goes idle and comes back.
TEST(HttpServer, AKeptAliveConnectionReadsEachNextRequestWhole) {
  InProcessServer server;
  const std::string body(100 * 1024, 'b');  // more than a header's buffer
  struct Case {
    const char* what;
    std::vector<std::string> sends;
    std::vector<std::string> replies;
  } cases[] = {
      {"in one piece", {fvtest::rawRequest("GET", "/one", "")}, {"GET /one "}},
      {"its first byte alone, then the rest",
       {"G", fvtest::rawRequest("GET", "/two", "").substr(1)},
       {"GET /two "}},
      {"its header in pieces, then its body",
       {"PO", "ST /three HTTP/1.1\r\nHost: test\r\nContent-Le", "ngth: 5\r\n\r\n", "hello"},
       {"POST /three hello"}},
      {"with a body larger than the buffer", {fvtest::rawRequest("PUT", "/four", body)}, {"PUT /four " + body}},
      {"two pipelined in one send",
       {fvtest::rawRequest("GET", "/five", "") + fvtest::rawRequest("POST", "/six", "x")},
       {"GET /five ", "POST /six x"}},
  };
  fvtest::RawConnection client("127.0.0.1", server.port());
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", round " + std::to_string(round));
      for (const auto& bytes : c.sends) ASSERT_TRUE(client.send(bytes));
      for (const auto& expected : c.replies) {
        const fvtest::RawReply reply = client.read(std::chrono::seconds(10));
        ASSERT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, expected);
      }
    }
  }
}

// A file list's body is read before anyone checks who sent it, so what all
// connections together hold of such bodies past the small body limit is
// bounded: a list that does not fit is told to come again (503 with
// Retry-After), and fits again once a holder is gone.
TEST(HttpServer, FileListBodiesHeldAtOnceAreBoundedAcrossConnections) {
  HttpLimits limits = httpLimitsOf(ServerSettings{});
  limits.maxBufferedBodyBytes = 1024;
  limits.maxFileListBodyBytes = 64 * 1024;
  InProcessServer server(limits, nullptr, BodyPlan::fileList);
  const std::string whole(64 * 1024, 'l');
  const std::string head = "POST /list HTTP/1.1\r\nHost: test\r\nContent-Length: " + std::to_string(whole.size()) +
                           "\r\n\r\n";
  // Four connections each hold most of a largest list, unfinished.
  std::vector<std::unique_ptr<fvtest::RawConnection>> holders;
  for (int i = 0; i < 4; ++i) {
    holders.push_back(std::make_unique<fvtest::RawConnection>("127.0.0.1", server.port()));
    ASSERT_TRUE(holders.back()->send(head + whole.substr(0, 60'000)));
  }
  // A whole list on a connection of its own, sent until its answer is not
  // `unlike` (the server reads the holders' bytes in its own time).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto sendWholeUntilNot = [&](int unlike) {
    fvtest::RawReply reply;
    do {
      fvtest::RawConnection other("127.0.0.1", server.port());
      if (!other.send(head + whole)) return reply;
      reply = other.read(std::chrono::seconds(10));
    } while (reply.status == unlike && std::chrono::steady_clock::now() < until);
    return reply;
  };
  // Another whole list finds no room once the server has read theirs.
  const fvtest::RawReply refused = sendWholeUntilNot(200);
  ASSERT_EQ(refused.status, 503);
  EXPECT_EQ(refused.header("Retry-After"), "1");
  // A small body needs none of that room.
  fvtest::RawConnection small("127.0.0.1", server.port());
  ASSERT_TRUE(small.send(fvtest::rawRequest("POST", "/small", "x")));
  EXPECT_EQ(small.read(std::chrono::seconds(10)).status, 200);

  // One holder gone, a whole list fits again; the others end whole.
  holders.pop_back();
  EXPECT_EQ(sendWholeUntilNot(503).status, 200);
  for (auto& holder : holders) {
    ASSERT_TRUE(holder->send(whole.substr(60'000)));
    EXPECT_EQ(holder->read(std::chrono::seconds(10)).status, 200);
  }
}

// The header time-out runs from the moment a connection begins to wait for
// a request (accepted, or its last reply sent) to the header's end, however
// late its first byte comes: a client cannot buy another time-out with one
// byte. On the server's env: the test moves its time, and a connection is
// cut when that time passes its deadline, not a moment before.
TEST(HttpServer, AHeaderThatDoesNotComeWithinTheTimeOutFromTheWaitsStartIsCut) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  constexpr seconds kTimeOut{60};
  constexpr seconds kLate{45};
  HttpLimits limits = httpLimitsOf(ServerSettings{});
  limits.headerTimeout = kTimeOut;
  enum class Start { accepted, afterAReply };
  struct Case {
    const char* what;
    Start start;
    bool sendsLate;  // the start of its header kLate in
  } cases[] = {
      {"a new connection that sends nothing", Start::accepted, false},
      {"a kept-alive connection that sends nothing", Start::afterAReply, false},
      {"a new connection whose header begins late", Start::accepted, true},
      {"a kept-alive connection whose next header begins late", Start::afterAReply, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto env = std::make_shared<ManualServerEnv>();
    InProcessServer server(limits, nullptr, BodyPlan::buffered, env);
    fvtest::RawConnection client("127.0.0.1", server.port());
    if (c.start == Start::afterAReply) {
      ASSERT_TRUE(client.send(fvtest::rawRequest("GET", "/", "")));
      ASSERT_EQ(client.read(seconds(10)).status, 200);
      ASSERT_TRUE(server.settle()) << "the reply's end not run";
    }
    // The server's timer for connections waiting for a request.
    ASSERT_TRUE(env->awaitTimers(kTimeOut));
    seconds left = kTimeOut;
    if (c.sendsLate) {
      env->advance(kLate);
      left -= kLate;
      ASSERT_TRUE(client.send("GET /slow HTTP/1.1\r\nHost: te"));
      // Beside it, the deadline of the header's read: what was left.
      ASSERT_TRUE(env->awaitTimers(left, 2)) << "the header's read is not timed on the server's env";
    }
    env->advance(left - milliseconds(1));
    EXPECT_FALSE(client.closedWithin(milliseconds(100))) << "cut before its time-out";
    env->advance(milliseconds(1));
    EXPECT_TRUE(client.closedWithin(seconds(10))) << "not cut at its time-out";
  }
}

// Connections that began to wait at different times share one timer: each
// is cut at its own deadline, the later one neither with the first nor
// never.
TEST(HttpServer, WaitingConnectionsAreEachCutAtTheirOwnDeadline) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  constexpr seconds kTimeOut{60};
  constexpr seconds kLate{20};
  HttpLimits limits = httpLimitsOf(ServerSettings{});
  limits.headerTimeout = kTimeOut;
  auto env = std::make_shared<ManualServerEnv>();
  InProcessServer server(limits, nullptr, BodyPlan::buffered, env);
  fvtest::RawConnection first("127.0.0.1", server.port());
  ASSERT_TRUE(env->awaitTimers(kTimeOut));
  env->advance(kLate);
  fvtest::RawConnection second("127.0.0.1", server.port());
  // A round trip after it: connections are taken in the order they came,
  // so the second is waiting by the time this one is answered.
  fvtest::RawConnection third("127.0.0.1", server.port());
  ASSERT_TRUE(third.send(fvtest::rawRequest("GET", "/", "")));
  ASSERT_EQ(third.read(seconds(10)).status, 200);
  ASSERT_TRUE(server.settle());

  env->advance(kTimeOut - kLate);
  EXPECT_TRUE(first.closedWithin(seconds(10))) << "the first not cut at its deadline";
  EXPECT_FALSE(second.closedWithin(milliseconds(100))) << "cut with the first";
  ASSERT_TRUE(env->awaitTimers(kLate)) << "the timer not set again for the second";
  env->advance(kLate);
  EXPECT_TRUE(second.closedWithin(seconds(10))) << "never cut";
}

// A request that stalls once it is under way is cut by its stream's own
// time-outs, which run on the server's env: its TLS handshake within the
// header time-out, its body's next bytes within the idle time-out. Not a
// moment before, and without a second of real time.
TEST(HttpServer, ARequestThatStallsUnderWayIsCutWhenTheServersTimePassesItsTimeOut) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  HttpLimits limits = httpLimitsOf(ServerSettings{});
  limits.headerTimeout = seconds(60);
  limits.idleTimeout = seconds(120);
  limits.minBytesPerSecond = 0;
  fvtest::TestCertificateAuthority authority;
  const auto issued = authority.issueServerCertificate();
  struct Case {
    const char* what;
    bool tls;
    std::string sends;
    seconds timeOut;
  } cases[] = {
      {"a TLS handshake that never comes", true, "", seconds(60)},
      {"a body that stops midway", false, "POST /upload HTTP/1.1\r\nHost: test\r\nContent-Length: 10\r\n\r\nabc",
       seconds(120)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto env = std::make_shared<ManualServerEnv>();
    InProcessServer server(limits, c.tls ? &issued : nullptr, BodyPlan::buffered, env);
    fvtest::RawConnection client("127.0.0.1", server.port());
    if (!c.sends.empty()) {
      ASSERT_TRUE(client.send(c.sends));
    }
    ASSERT_TRUE(env->awaitTimers(c.timeOut)) << "the stream's wait is not timed on the server's env";
    env->advance(c.timeOut - milliseconds(1));
    EXPECT_FALSE(client.closedWithin(milliseconds(100))) << "cut before its time-out";
    env->advance(milliseconds(1));
    EXPECT_TRUE(client.closedWithin(seconds(10))) << "not cut at its time-out";
  }
}

// What useCertificate() throws, or "" when the pair loads.
std::string certificateFailure(HttpServer& server, const std::string& certificate, const std::string& key) {
  try {
    server.useCertificate(certificate, key);
    return "";
  } catch (const std::runtime_error& failure) {
    return failure.what();
  }
}

// A reply to "/held" whose body's first half comes at once and whose second
// half waits until the test gives it (as a relay's reader waits for its
// sender's next bytes); any other request is answered at once.
class HeldReplies : public RequestHandler {
 public:
  static constexpr std::string_view kFirstHalf = "first half";
  static constexpr std::string_view kSecondHalf = "other half";
  // Set on the loop, read by the test.
  std::atomic<bool> waiting{false};
  std::atomic<bool> finished{false};
  std::atomic<bool> finishedWhole{false};
  std::atomic<bool> gaveSecondHalf{false};

  BodyPlan plan(std::string_view, std::string_view) override { return BodyPlan::buffered; }
  void handle(std::shared_ptr<Exchange> exchange) override {
    if (exchange->request().target != "/held") return exchange->respond(Response{200, {}, "other", "text/plain"});
    exchange->respondStreamed(200, {}, kFirstHalf.size() + kSecondHalf.size(), std::make_shared<Source>(this));
  }
  // The loop's only: the waiting half goes out.
  void giveSecondHalf() {
    if (auto deliver = std::exchange(pending_, nullptr)) deliver(kSecondHalf);
    gaveSecondHalf = true;
  }
  // Lets the waiting half go (and the connection its callback holds) before
  // the server goes.
  void letGo(InProcessServer& server);
  // True once `done` holds; false after 10 s.
  static bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }

 private:
  struct Source : BodySource {
    explicit Source(HeldReplies* owner) : owner(owner) {}
    void next(std::function<void(std::string_view)> deliver) override {
      if (!gaveFirst) {
        gaveFirst = true;
        return deliver(kFirstHalf);
      }
      owner->pending_ = std::move(deliver);
      owner->waiting = true;
    }
    void finished(bool complete) override {
      owner->finishedWhole = complete;
      owner->finished = true;
    }
    HeldReplies* owner;
    bool gaveFirst = false;
  };
  std::function<void(std::string_view)> pending_;
};

void HeldReplies::letGo(InProcessServer& server) {
  server.post([this] { giveSecondHalf(); });
  EXPECT_TRUE(eventually([this] { return gaveSecondHalf.load(); }));
}

// A client of `server`, over TLS trusting `authority` when there is one.
std::unique_ptr<fvtest::RawConnection> connectTo(const InProcessServer& server,
                                                 const fvtest::TestCertificateAuthority* authority) {
  if (authority) return std::make_unique<fvtest::TlsConnection>("127.0.0.1", server.port(), authority->certificateFile());
  return std::make_unique<fvtest::RawConnection>("127.0.0.1", server.port());
}

// A reply that waits on its source has no operation on its socket; the
// server still sees its client go, over plain TCP and over TLS (where a
// close_notify comes before the FIN, and is not itself the end), and lets
// go of what the reply holds then, not at the source's next bytes. What a
// client sends while its reply waits (its next request, pipelined) is not
// its going: the reply goes on whole when its source answers, and the next
// request is read after it.
TEST(HttpServer, AReplyWaitingOnItsSourceEndsWhenItsClientGoesAndOnlyThen) {
  fvtest::TestCertificateAuthority authority;
  const auto issued = authority.issueServerCertificate();
  enum class Client { cutsOff, closesTls, sendsItsNextRequest };
  const struct Case {
    const char* what;
    bool tls;
    Client client;
  } cases[] = {
      {"a plain client cuts the connection", false, Client::cutsOff},
      {"a TLS client sends close_notify, then its FIN", true, Client::closesTls},
      {"a plain client sends its next request", false, Client::sendsItsNextRequest},
      {"a TLS client sends its next request", true, Client::sendsItsNextRequest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto held = std::make_shared<HeldReplies>();
    InProcessServer server(held, httpLimitsOf(ServerSettings{}), c.tls ? &issued : nullptr);
    const fvtest::TestCertificateAuthority* trusted = c.tls ? &authority : nullptr;
    auto client = connectTo(server, trusted);
    ASSERT_TRUE(client->send(fvtest::rawRequest("GET", "/held", "")));
    ASSERT_TRUE(HeldReplies::eventually([&] { return held->waiting.load(); }));
    if (c.client != Client::sendsItsNextRequest) {
      if (c.client == Client::closesTls) {
        static_cast<fvtest::TlsConnection&>(*client).closeNotifyThenFin();
      } else {
        client->cutOff();
      }
      EXPECT_TRUE(HeldReplies::eventually([&] { return held->finished.load(); }))
          << "the reply still holds its source after its client went";
      EXPECT_FALSE(held->finishedWhole);
      held->letGo(server);
      continue;
    }
    ASSERT_TRUE(client->send(fvtest::rawRequest("GET", "/next", "")));
    // Another connection's round trip: the loop has seen those bytes by its end.
    auto other = connectTo(server, trusted);
    ASSERT_TRUE(other->send(fvtest::rawRequest("GET", "/other", "")));
    ASSERT_EQ(other->read().status, 200);
    EXPECT_FALSE(held->finished);
    held->letGo(server);
    const auto reply = client->read();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, std::string(HeldReplies::kFirstHalf) + std::string(HeldReplies::kSecondHalf));
    EXPECT_TRUE(HeldReplies::eventually([&] { return held->finishedWhole.load(); }));
    const auto next = client->read();
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body, "other");
  }
}

TEST(HttpServer, ACertificateOrKeyThatDoesNotLoadIsNamedForWhatFailed) {
  fvtest::TemporaryDirectory dir("server-certificate");
  fvtest::TestCertificateAuthority authority;
  const auto issued = authority.issueServerCertificate();
  const std::string missing = dir.file("missing.pem").string();
  const std::string garbage = dir.file("garbage.pem").string();
  std::ofstream(garbage) << "not a PEM file\n";
  boost::asio::io_context io;
  HttpServer server(io, "127.0.0.1", 0, httpLimitsOf(ServerSettings{}), nullptr, nullptr);
  struct Case {
    const char* what;
    std::string certificate;
    std::string key;
    std::string failure;
  } cases[] = {
      {"both load", issued.certificateFile, issued.privateKeyFile, ""},
      {"no key file", issued.certificateFile, missing,
       "cannot read the private key " + missing + ": No such file or directory"},
      {"no certificate file", missing, issued.privateKeyFile,
       "cannot read the certificate " + missing + ": No such file or directory"},
      {"a key file that holds no key", issued.certificateFile, garbage, "cannot load the private key " + garbage + ": "},
      {"a certificate file that holds none", garbage, issued.privateKeyFile,
       "cannot load the certificate " + garbage + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string failure = certificateFailure(server, c.certificate, c.key);
    if (c.failure.empty()) {
      EXPECT_EQ(failure, "");
    } else {
      EXPECT_TRUE(failure.starts_with(c.failure)) << failure;
    }
  }
  // A key the service's user may not read (what a deployment gets wrong
  // most); root reads every file, so only an unprivileged run shows it.
  if (::geteuid() != 0) {
    const std::string locked = dir.file("locked.pem").string();
    std::filesystem::copy_file(issued.privateKeyFile, locked);
    std::filesystem::permissions(locked, std::filesystem::perms::none);
    EXPECT_EQ(certificateFailure(server, issued.certificateFile, locked),
              "cannot read the private key " + locked + ": Permission denied");
  }
}

TEST(RateLimiter, ABudgetIsSpentThenRefillsEvenly) {
  RateLimiter limiter(3, std::chrono::seconds(60));
  const auto start = RateLimiter::Clock::time_point{} + std::chrono::hours(1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(limiter.retryAfter("a", start), 0);
    limiter.spend("a", start);
  }
  EXPECT_EQ(limiter.retryAfter("a", start), 20) << "one use every 20 s";
  EXPECT_EQ(limiter.retryAfter("b", start), 0) << "each client has its own";
  EXPECT_EQ(limiter.retryAfter("a", start + std::chrono::seconds(19)), 1);
  EXPECT_EQ(limiter.retryAfter("a", start + std::chrono::seconds(20)), 0);
  limiter.forgetFull(start + std::chrono::seconds(60));
  EXPECT_EQ(limiter.retryAfter("a", start + std::chrono::seconds(60)), 0);
}

// A client is what the budgets count as one: every address of an IPv6 /64
// shares one count of open connections, and an IPv4-mapped address counts
// as its IPv4 address.
TEST(ConnectionsPerAddress, AnIPv6Slash64AndAMappedIPv4AddressCountAsOneClient) {
  struct Case {
    const char* what;
    std::vector<const char*> opened;  // admitted, in order
    const char* next;
    bool admitted;
  } cases[] = {
      {"the third address of one /64", {"2001:db8:1:2::1", "2001:db8:1:2::2"}, "2001:db8:1:2:ffff::3", false},
      {"another /64", {"2001:db8:1:2::1", "2001:db8:1:2::2"}, "2001:db8:1:3::1", true},
      {"a mapped IPv4 address and the IPv4 address", {"192.0.2.7", "::ffff:192.0.2.7"}, "192.0.2.7", false},
      {"another IPv4 address", {"192.0.2.7", "192.0.2.7"}, "192.0.2.8", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ConnectionsPerAddress open(2);
    for (const char* peer : c.opened) ASSERT_TRUE(open.admit(peer)) << peer;
    EXPECT_EQ(open.admit(c.next), c.admitted);
    if (c.admitted) continue;
    // A slot given back by any address of the client is the client's again.
    open.release(c.opened.front());
    EXPECT_TRUE(open.admit(c.next));
    EXPECT_EQ(open.open(c.opened.front()), 2u);
  }
}

}  // namespace
}  // namespace fvserver
