/*
 * Exercises UrlConnection end to end against HTTP and HTTPS servers run inside the test process.
 * Each test routes paths on a LoopbackServer (or a raw socket server), starts loads with a
 * Recorder or another delegate, runs the test thread's run loop until that delegate sees the end,
 * and then compares the ordered callbacks, the body and what the server logged. Bodies are built
 * from a byte pattern that depends on position, so a lost or shifted piece shows without the whole
 * body being kept. Tests that stop a load first finish a second probe load on the same loop, so
 * anything still queued for the stopped load would already have arrived.
 */
#include "platform/net/UrlConnection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/core/Format.h"
#include "platform/core/Json.h"
#include "platform/net/HttpCookieStorage.h"
#include "platform/net/NetworkSettings.h"
#include "platform/net/UrlError.h"
#include "testing/LoopbackServer.h"
#include "testing/TemporaryDirectory.h"
#include "testing/TestCertificates.h"

namespace platform {
namespace {

using fvtest::BodyMode;
using fvtest::LoggedRequest;
using fvtest::LoopbackServer;
using fvtest::PathMatch;
using fvtest::ServerRequest;
using fvtest::ServerResponse;

// Upper bound for every wait in these tests; a wait that reaches it fails its assertion instead of
// hanging the run.
constexpr Duration kWait{60.0};
constexpr std::uint64_t kMiB = 1024 * 1024;

// A byte of the test pattern at `offset`: neither constant nor periodic in
// powers of two, so a lost, repeated or shifted piece shows.
char patternByte(std::uint64_t offset) { return static_cast<char>((offset % 251) ^ (offset >> 12)); }

// Builds `size` bytes of the pattern starting at an absolute offset, so any piece can be made or
// checked on its own: pattern(65536, 10) continues exactly where pattern(0, 65536) stopped. At
// offset 4096, for example, the byte is (4096 % 251) ^ 1 = 80 ^ 1 = 81.
std::string pattern(std::uint64_t offset, std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = patternByte(offset + i);
  return bytes;
}

// True when each byte equals the pattern at `offset` plus its index; an empty view is always true.
bool isPattern(std::string_view bytes, std::uint64_t offset) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != patternByte(offset + i)) return false;
  }
  return true;
}

// Serves `total` bytes of the pattern in pieces of 64 KiB, counting them.
fvtest::BodyProvider patternProvider(std::uint64_t total, std::atomic<std::uint64_t>* written = nullptr) {
  // The server calls this with the offset it has reached, and each call hands over at most 64 KiB:
  // at offset total - 1000 it writes the last 1000 bytes. It expects to be asked only while offset
  // is below total, and it returns the sink's own answer.
  return [total, written](std::uint64_t offset, fvtest::BodySink& sink) {
    auto size = static_cast<std::size_t>(std::min<std::uint64_t>(64 * 1024, total - offset));
    bool ok = sink.write(pattern(offset, size));
    // Published after the write, so a waiter sees a count that covers only bytes already handed to
    // the server's sink.
    if (written) *written = offset + size;
    return ok;
  };
}

// Handler that replies with `status` and a text/plain body; the body is copied into the lambda, so
// it outlives the call that made it.
fvtest::Handler answer(std::string body, int status = 200) {
  return [body, status](ServerRequest&, ServerResponse& out) {
    out.setStatus(status);
    out.setBody(body, "text/plain");
  };
}

// Records every callback in order, as text, with what it carried.
class Recorder : public UrlConnectionDelegate {
 public:
  using RedirectPolicy = std::function<std::optional<UrlRequest>(UrlRequest)>;

  // One string per callback, in the order they ran, carrying what matters of each, e.g. "redirect
  // 302 /target" or "fail " followed by the error code.
  std::vector<std::string> events;
  std::optional<HttpResponse> response;
  // Holds only the current response's body: didReceiveResponse clears it, so after a refused
  // redirect or a challenge it is the final response's text.
  std::string body;
  std::optional<Error> error;
  // Set by both didFinishLoading and didFail; the run-loop waits poll it.
  bool ended = false;
  // Running totals from the latest progress report; the per-report delta is dropped.
  std::int64_t sentTotal = 0;
  std::int64_t sentExpected = 0;
  // Set once any callback runs on a thread other than the one that built the recorder, which in
  // these tests is the thread whose loop delivers.
  bool calledOffItsThread = false;
  // Empty means every proposed redirect is followed unchanged.
  RedirectPolicy redirectPolicy;
  // Answers challenges; without one the default answer applies.
  std::function<UrlChallengeAnswer(const UrlAuthenticationChallenge&)> challengePolicy;
  // Runs after each event is recorded.
  std::function<void(UrlConnection&, const std::string&)> onEvent;
  // Names the sink of a response's body; without one the body comes as data.
  std::function<std::shared_ptr<UrlBodySink>(const HttpResponse&)> sinkPolicy;
  // Sum of every didWriteData report, to compare against what the sink says it took.
  std::uint64_t writtenTotal = 0;

  std::optional<UrlRequest> willSendRequest(UrlConnection& c, UrlRequest request, const HttpResponse& r) override {
    record(c, format("redirect %d %@", r.statusCode(), request.url().path()));
    return redirectPolicy ? redirectPolicy(std::move(request)) : std::optional(std::move(request));
  }
  // Recording previousFailureCount makes retries visible: three refused credentials show as
  // "challenge 401 0" up to "challenge 401 3".
  UrlChallengeAnswer didReceiveAuthenticationChallenge(
      UrlConnection& c, const std::shared_ptr<UrlAuthenticationChallenge>& challenge) override {
    record(c, format("challenge %d %d", challenge->failureResponse().statusCode(), challenge->previousFailureCount()));
    return challengePolicy ? challengePolicy(*challenge)
                           : UrlConnectionDelegate::didReceiveAuthenticationChallenge(c, challenge);
  }
  // Clearing the body here keeps bytes of an earlier response out of the one just announced.
  void didReceiveResponse(UrlConnection& c, const HttpResponse& r) override {
    response = r;
    body.clear();
    record(c, format("response %d", r.statusCode()));
  }
  // A null sink leaves the body to come through didReceiveData.
  std::shared_ptr<UrlBodySink> bodySink(UrlConnection&, const HttpResponse& r) override {
    return sinkPolicy ? sinkPolicy(r) : nullptr;
  }
  // Pieces are appended as text; the tests only compare text bodies.
  void didReceiveData(UrlConnection& c, ByteView data) override {
    body += textView(data);
    record(c, "data");
  }
  void didWriteData(UrlConnection& c, std::uint64_t bytesWritten) override {
    writtenTotal += bytesWritten;
    record(c, "written");
  }
  // Keeps only the running total and the expected length; the count sent since the last report is
  // ignored.
  void didSendBodyData(UrlConnection& c, std::int64_t, std::int64_t total, std::int64_t expected) override {
    sentTotal = total;
    sentExpected = expected;
    record(c, "sent");
  }
  void didFinishLoading(UrlConnection& c) override {
    ended = true;
    record(c, "finish");
  }
  void didFail(UrlConnection& c, const Error& e) override {
    error = e;
    ended = true;
    record(c, format("fail %ld", e.code()));
  }

  // The events with each run of "data", "written" or "sent" folded into one.
  std::vector<std::string> outline() const {
    // Folds adjacent repeats of the three events whose count varies with timing:
    // "data","data","data","finish" becomes "data","finish". A "sent" on each side of a redirect
    // stays twice, as do repeated challenges.
    std::vector<std::string> out;
    for (const auto& e : events) {
      // Only consecutive duplicates of these three names are dropped, so any other event that
      // repeats still fails the comparison.
      if (!out.empty() && out.back() == e && (e == "data" || e == "written" || e == "sent")) continue;
      out.push_back(e);
    }
    return out;
  }

 private:
  // The thread check comes first, and onEvent runs after the push, so a hook that cancels or drops
  // the connection sees its trigger already in `events`.
  void record(UrlConnection& c, std::string event) {
    if (std::this_thread::get_id() != thread_) calledOffItsThread = true;
    events.push_back(std::move(event));
    if (onEvent) onEvent(c, events.back());
  }
  // Captured when the recorder is built, on the test thread whose loop is run.
  std::thread::id thread_ = std::this_thread::get_id();
};

using Outline = std::vector<std::string>;

// Waits in real time, on another thread's behalf, with a deadline.
template <class Pred>
bool waitFor(Pred done, Duration timeout = kWait) {
  // Polls `done` every 5 ms by waiting on a condition that nothing signals and whose predicate is
  // always false, so each round is a plain timed sleep. Returns true once `done` holds, or false
  // at the monotonic deadline. It does not run the run loop, so it only suits state changed by
  // other threads: the server, the network thread or a dispatch queue.
  std::mutex mutex;
  Condition never;
  std::unique_lock lock(mutex);
  auto deadline = Clock::system()->monotonicNow() + timeout;
  while (!done()) {
    if (Clock::system()->monotonicNow() >= deadline) return false;
    never.waitFor(lock, Duration(0.005), [] { return false; }, *Clock::system());
  }
  return true;
}

class UrlConnectionTest : public ::testing::Test {
 protected:
  // Cookies left in the shared storage by earlier tests would otherwise go out with these
  // requests.
  void SetUp() override { HttpCookieStorage::shared().removeAllCookies(); }
  // Restores the process-wide trust file and connect overrides that the TLS test changes, so a
  // failing test leaves nothing behind for the next one.
  void TearDown() override {
    NetworkSettings::setTrustedCertificatesFile("");
    NetworkSettings::clearConnectOverrides();
    HttpCookieStorage::shared().removeAllCookies();
  }

  // Ignoring the local cache makes every load reach the server, so the server's log matches the
  // loads one for one; each request gets a 30 s timeout.
  UrlRequest request(std::string_view path, const LoopbackServer& on) const {
    return UrlRequest(*Url::parse(on.url(path)), UrlCachePolicy::ReloadIgnoringLocalCacheData, Duration(30));
  }
  UrlRequest request(std::string_view path) const { return request(path, server); }

  // Runs the loop until the recorder has seen the end of its load.
  void runUntilEnded(const Recorder& recorder) {
    // A failed ASSERT inside this helper ends only the helper, not the calling test, which goes on
    // to its own checks.
    ASSERT_TRUE(loop->runUntil([&] { return recorder.ended; }, kWait));
  }
  // Returns the connection so the caller can read its requests. It is held while the loop runs,
  // because dropping the last shared_ptr would cancel the load.
  std::shared_ptr<UrlConnection> load(UrlRequest r, const std::shared_ptr<Recorder>& recorder) {
    auto connection = UrlConnection::start(std::move(r), recorder);
    runUntilEnded(*recorder);
    return connection;
  }

  // Paths in the order the server received them, to show which hops of a redirect chain were
  // actually requested.
  std::vector<std::string> loggedPaths() {
    std::vector<std::string> paths;
    for (const auto& r : server.requests().entries()) paths.push_back(r.path);
    return paths;
  }

  LoopbackServer server;
  // The test thread's own loop: start() without a loop delivers here, and tests must run it for
  // any callback to arrive.
  std::shared_ptr<RunLoop> loop = RunLoop::current();
};

TEST_F(UrlConnectionTest, PostsJsonAndReportsInOrderOnTheStartingLoop) {
  // Echoing the raw request body inside the JSON reply proves the bytes reached the server
  // unchanged.
  server.route("POST", "/key/create", [](ServerRequest& in, ServerResponse& out) {
    out.setStatus(201);
    out.setBody(R"({"key":"123456","echo":)" + in.body() + "}", "application/json; charset=utf-8");
  });
  auto r = request("/key/create");
  r.setMethod("POST");
  r.setHeader("Content-Type", "application/json");
  const std::string json = R"({"secure":10,"async":true})";
  // A body of bytes has a known length, so the expected upload total and the Content-Length field
  // both equal the JSON's size.
  r.setBody(toBytes(json));

  auto recorder = std::make_shared<Recorder>();
  load(r, recorder);

  // Upload progress must come before the response, and every callback must arrive on this loop's
  // thread.
  EXPECT_EQ(recorder->outline(), (Outline{"sent", "response 201", "data", "finish"}));
  EXPECT_FALSE(recorder->calledOffItsThread);
  EXPECT_EQ(recorder->sentTotal, static_cast<std::int64_t>(json.size()));
  EXPECT_EQ(recorder->sentExpected, static_cast<std::int64_t>(json.size()));
  ASSERT_TRUE(recorder->response);
  // Mime type and text encoding are split out of "application/json; charset=utf-8".
  EXPECT_EQ(recorder->response->mimeType(), "application/json");
  EXPECT_EQ(recorder->response->textEncodingName(), "utf-8");
  // The server sent a Content-Length, so the announced length equals the body that was gathered.
  EXPECT_EQ(recorder->response->expectedContentLength(), static_cast<std::int64_t>(recorder->body.size()));
  EXPECT_EQ(recorder->response->url(), r.url());
  auto reply = jsonDecode(recorder->body);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["echo"]["secure"], Value(10));

  LoggedRequest sent = server.requests().at(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.body, json);
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.header("Content-Length"), std::to_string(json.size()));
  // The small body goes out straight after the head, with no Expect field.
  EXPECT_FALSE(sent.hasHeader("Expect"));
}

// Checks a large body piece by piece without keeping it.
class PatternChecker : public UrlConnectionDelegate {
 public:
  // Offset of the next expected byte; each piece is checked at it, so a dropped, repeated or
  // reordered piece clears `intact` from that point on.
  std::uint64_t received = 0;
  // Counts deliveries, to show that the body came in pieces rather than whole.
  int pieces = 0;
  bool intact = true;
  bool ended = false;
  std::optional<HttpResponse> response;
  std::optional<Error> error;

  void didReceiveResponse(UrlConnection&, const HttpResponse& r) override { response = r; }
  void didReceiveData(UrlConnection&, ByteView data) override {
    intact = intact && isPattern(textView(data), received);
    received += data.size();
    ++pieces;
  }
  void didFinishLoading(UrlConnection&) override { ended = true; }
  void didFail(UrlConnection&, const Error& e) override {
    error = e;
    ended = true;
  }
};

// 64 MiB is large enough that gathering it whole before delivery would show in the piece count.
TEST_F(UrlConnectionTest, StreamsALargeBodyInPiecesIntact) {
  constexpr std::uint64_t kSize = 64 * kMiB;
  server.route("GET", "/big", [](ServerRequest&, ServerResponse& out) {
    out.setStreamedBody(kSize, patternProvider(kSize));
  });
  auto checker = std::make_shared<PatternChecker>();
  auto connection = UrlConnection::start(request("/big"), checker);
  ASSERT_TRUE(loop->runUntil([&] { return checker->ended; }, kWait));

  EXPECT_FALSE(checker->error) << checker->error->description();
  EXPECT_EQ(checker->response->expectedContentLength(), static_cast<std::int64_t>(kSize));
  EXPECT_EQ(checker->received, kSize);
  EXPECT_TRUE(checker->intact);
  // More than 64 pieces means the average piece is under 1 MiB.
  EXPECT_GT(checker->pieces, 64) << "delivered as it arrives, not whole";
}

// A load gathered whole takes at most the bytes the request allows: a
// longer body (here streamed, 64 MiB) fails it with the bytes up to the
// most; one within it, or a request with no most, is whole.
TEST_F(UrlConnectionTest, AGatheredLoadTakesNoMoreThanTheMostBodyBytes) {
  // Each case sets a most and reads the same 64 MiB body synchronously: 1 MiB and one byte short
  // fail, while the exact size, one more or no most pass.
  constexpr std::uint64_t kSize = 64 * kMiB;
  server.route("GET", "/big", [](ServerRequest&, ServerResponse& out) {
    out.setStreamedBody(kSize, patternProvider(kSize));
  });
  // `fails` marks the cases whose most lies below the body's length.
  struct Case {
    std::optional<std::uint64_t> most;
    bool fails;
  } cases[] = {{kMiB, true}, {kSize - 1, true}, {kSize, false}, {kSize + 1, false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.most ? std::to_string(*c.most) : "no most");
    auto r = request("/big");
    r.setMostBodyBytes(c.most);
    const UrlLoadResult result = UrlConnection::sendSynchronousRequest(r, kWait);
    if (c.fails) {
      ASSERT_TRUE(result.error);
      EXPECT_EQ(result.error->domain(), kUrlErrorDomain);
      EXPECT_EQ(result.error->code(), UrlErrorCode::DataLengthExceedsMaximum);
      // The bytes kept stop exactly at the most: with 1 MiB, data holds 1048576 bytes.
      EXPECT_EQ(result.data.size(), *c.most);
    } else {
      EXPECT_FALSE(result.error) << result.error->description();
      EXPECT_EQ(result.data.size(), kSize);
    }
    // A body with a most went into one buffer of the length announced (of
    // the most, when that is less): it never grew.
    if (c.most) {
      // Capacity is the smaller of the most and the announced length: with kSize + 1 the buffer is
      // 64 MiB, not one byte more, and with 1 MiB it is 1 MiB.
      EXPECT_EQ(result.data.capacity(), std::min(*c.most, kSize));
    }
    // Whatever was kept, whole or cut, must be the pattern from its first byte.
    EXPECT_TRUE(isPattern(textView(result.data), 0));
  }
}

// Takes a body that must be the pattern, noting whether a piece came off
// the thread that made it (the delegate's); refuses the piece that would
// take it past `refuseFrom` bytes.
class PatternSink : public UrlBodySink {
 public:
  explicit PatternSink(std::uint64_t refuseFrom) : refuseFrom_(refuseFrom) {}

  // Refuses before counting, so a refused piece never adds to taken_. With refuseFrom at 1 MiB,
  // taken at 960 KiB and a 128 KiB piece arriving, 1088 KiB > 1024 KiB and the piece is refused.
  std::optional<Error> write(ByteView bytes) override {
    std::lock_guard lock(mutex_);
    // The domain and code here are what the load fails with, which is why the outline expects
    // "fail 7".
    if (taken_ + bytes.size() > refuseFrom_) return Error("PatternSink", 7);
    intact_ = intact_ && isPattern(textView(bytes), taken_);
    taken_ += bytes.size();
    // Sticky: one piece written on another thread marks the whole body.
    offThread_ = offThread_ || std::this_thread::get_id() != maker_;
    return std::nullopt;
  }
  std::uint64_t taken() const {
    std::lock_guard lock(mutex_);
    return taken_;
  }
  bool intact() const {
    std::lock_guard lock(mutex_);
    return intact_;
  }
  bool tookPiecesOffThread() const {
    std::lock_guard lock(mutex_);
    return offThread_;
  }

 private:
  // write runs on the network thread while the test thread reads the getters.
  mutable std::mutex mutex_;
  const std::uint64_t refuseFrom_;
  // Taken at construction on the test thread, which is also the delivering thread here.
  const std::thread::id maker_ = std::this_thread::get_id();
  std::uint64_t taken_ = 0;
  bool intact_ = true;
  bool offThread_ = false;
};

TEST_F(UrlConnectionTest, ASinkTakesTheBodyInOrderUntilItRefusesOrTheLoadIsCancelled) {
  constexpr std::uint64_t kSize = 16 * kMiB;
  // All bits set: no byte count can exceed it, so this sink never refuses.
  constexpr std::uint64_t kAll = ~std::uint64_t{0};
  // Counts what the server has handed out, so a case can wait until plenty of the body is already
  // on its way.
  std::atomic<std::uint64_t> served{0};
  server.route("GET", "/big", [&served](ServerRequest&, ServerResponse& out) {
    out.setStreamedBody(kSize, patternProvider(kSize, &served));
  });
  // Long enough that a cancel at its first report comes well before its end.
  server.route("GET", "/huge", [](ServerRequest&, ServerResponse& out) {
    out.setStreamedBody(1024 * kMiB, patternProvider(1024 * kMiB));
  });
  // A short load finished after each case, to flush anything the first load could still report.
  server.route("GET", "/probe", answer("probe"));
  struct Case {
    const char* name;
    std::uint64_t refuseFrom;
    bool queueFirst;  // the server sends a lot before the sink is named
    bool cancelAtFirstWrite;
    Outline outline;
  };
  // The cases cover a whole body, a refusal early and late, and a cancel, each with or without
  // body bytes waiting before the sink is named.
  const Case cases[] = {
      {"all of it, what was queued first", kAll, true, false, {"response 200", "written", "finish"}},
      {"all of it", kAll, false, false, {"response 200", "written", "finish"}},
      {"refused among the queued pieces", kMiB, true, false, {"response 200", "written", "fail 7"}},
      {"refused as it arrives", 8 * kMiB, false, false, {"response 200", "written", "fail 7"}},
      {"until cancelled", kAll, false, true, {"response 200", "written"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset per case, since the route's provider writes into this counter for every load.
    served = 0;
    auto sink = std::make_shared<PatternSink>(c.refuseFrom);
    auto recorder = std::make_shared<Recorder>();
    // Runs inside bodySink on the delivering thread. With queueFirst it blocks that thread until 2
    // MiB are out, so bytes already received before the sink is named must still reach it first,
    // in order.
    recorder->sinkPolicy = [&](const HttpResponse&) {
      // The client reads at least this much before it pauses for delivery.
      if (c.queueFirst) {
        EXPECT_TRUE(waitFor([&] { return served >= 2 * kMiB; }));
      }
      return sink;
    };
    // The sink's count read right after cancel() returns, which later checks must see unchanged.
    std::uint64_t takenAtCancel = 0;
    bool cancelled = false;
    // Cancels once, at the first "written" report, from inside the callback; the hook ignores
    // every later event.
    recorder->onEvent = [&](UrlConnection& self, const std::string& event) {
      if (!c.cancelAtFirstWrite || event != "written" || cancelled) return;
      self.cancel();
      cancelled = true;
      takenAtCancel = sink->taken();
    };
    auto connection = UrlConnection::start(request(c.cancelAtFirstWrite ? "/huge" : "/big"), recorder);
    // A cancelled load never reports an end, so either condition stops the loop.
    ASSERT_TRUE(loop->runUntil([&] { return recorder->ended || cancelled; }, kWait));
    // A later load on the same loop has finished: whatever the first one
    // could still have written or reported would have been by now.
    auto probe = std::make_shared<Recorder>();
    // When the probe ends on the same loop, anything still queued for the first load would already
    // have been delivered.
    auto probing = UrlConnection::start(request("/probe"), probe);
    runUntilEnded(*probe);

    EXPECT_EQ(recorder->outline(), c.outline);
    // With a sink named, no byte may also come as didReceiveData.
    EXPECT_EQ(recorder->body.size(), 0u) << "nothing comes as data";
    EXPECT_TRUE(sink->intact());
    if (c.cancelAtFirstWrite) {
      // The sink's count must not move after cancel() has returned, even though more of the 1 GiB
      // body was on its way.
      EXPECT_EQ(sink->taken(), takenAtCancel) << "nothing is written once cancel() has returned";
      continue;
    }
    // The reports add up to exactly what the sink took: nothing lost and nothing reported twice.
    EXPECT_EQ(recorder->writtenTotal, sink->taken()) << "every byte taken is reported, once";
    // Only the never-refusing sink reaches here with refuseFrom at or above kSize.
    if (c.refuseFrom >= kSize) {
      EXPECT_EQ(sink->taken(), kSize);
      EXPECT_TRUE(sink->tookPiecesOffThread()) << "written on the network thread";
    } else {
      // The refused piece is not counted, so the count stays at or under the limit; the error is
      // the sink's own.
      EXPECT_LE(sink->taken(), c.refuseFrom);
      EXPECT_EQ(recorder->error->domain(), "PatternSink");
    }
  }
}

TEST_F(UrlConnectionTest, PutStreamsAFileFromAnOffset) {
  fvtest::TemporaryDirectory dir;
  const std::string path = dir.file("upload.bin").string();
  // 3 MiB + 123 = 3145851 bytes in the file; the upload starts at 1 MiB + 7 = 1048583, leaving
  // 2097268 bytes.
  constexpr std::uint64_t kSize = 3 * kMiB + 123;
  constexpr std::uint64_t kOffset = kMiB + 7;
  {
    // Written in 64 KiB pattern pieces, so the file's byte at i equals patternByte(i).
    std::ofstream file(path, std::ios::binary);
    for (std::uint64_t at = 0; at < kSize; at += 64 * 1024) file << pattern(at, std::min<std::uint64_t>(64 * 1024, kSize - at));
  }
  server.route(
      "PUT", "/files/0",
      [](ServerRequest& in, ServerResponse& out) {
        // The stream starts at kOffset, so the server checks each piece against the pattern from
        // there and replies with the count it got.
        std::uint64_t at = kOffset;
        bool intact = true;
        in.readBody([&](const char* data, std::size_t size) {
          intact = intact && isPattern(std::string_view(data, size), at);
          at += size;
          return true;
        });
        out.setBody(format("%s %llu", intact ? "intact" : "damaged", at - kOffset), "text/plain");
      },
      BodyMode::streamed);

  // Every case sends these bytes, because that is all the file holds past the offset.
  const std::int64_t remaining = kSize - kOffset;
  struct Case {
    const char* name;
    std::int64_t declaredLength;  // what the stream says it holds
    Outline outline;
    std::string contentLength;    // as the server saw it; "" for a chunked body
  };
  const Case cases[] = {
      {"of known length", remaining, {"sent", "response 200", "data", "finish"}, std::to_string(remaining)},
      {"of unknown length, sent chunked", -1, {"sent", "response 200", "data", "finish"}, ""},
      {"shorter than it says", remaining + 10, {"sent", "fail -1021"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.requests().clear();
    // A fresh stream per case, opened at the offset.
    auto stream = *BodyStream::fromFile(path, kOffset);
    // Overrides the length the stream declares: the true remainder, -1 for unknown (sent chunked),
    // or 10 bytes more than the file holds, which fails the load.
    stream.length = c.declaredLength;
    auto r = request("/files/0");
    r.setMethod("PUT");
    r.setBodyStream(stream);
    // A field the caller sets passes through unchanged.
    r.setHeader("Content-Range", format("bytes %llu-%llu/%llu", kOffset, kSize, kSize));
    // A caller's Content-Length is replaced: the server sees the body's true length, or no field
    // at all for a chunked body.
    r.setHeader("Content-Length", "1");  // the body's own length wins
    auto recorder = std::make_shared<Recorder>();
    load(r, recorder);

    EXPECT_EQ(recorder->outline(), c.outline);
    // Even the short case hands over every byte the file had before the shortfall shows.
    EXPECT_EQ(recorder->sentTotal, remaining);
    // Progress reports the declared length as the total expected, including -1 and the length that
    // overstates the file.
    EXPECT_EQ(recorder->sentExpected, c.declaredLength);
    // The failing case has no reply or logged request to check.
    if (recorder->error) continue;
    EXPECT_EQ(recorder->body, format("intact %lld", remaining));
    LoggedRequest sent = server.requests().at(0);
    EXPECT_EQ(sent.header("Content-Length"), c.contentLength);
    EXPECT_EQ(sent.header("Content-Range"), format("bytes %llu-%llu/%llu", kOffset, kSize, kSize));
  }
}

// Each case starts a request at one route and redirects it under a given policy, checking the
// callbacks, the final body, which paths the server saw and what the second request carried.
TEST_F(UrlConnectionTest, RedirectsAreOfferedAndFollowedOnlyWhenAccepted) {
  server.route("GET", "/moved", [](ServerRequest&, ServerResponse& out) {
    out.setStatus(302);
    out.setHeader("Location", "/target");
    out.setBody("moved body", "text/plain");
  });
  server.route("POST", "/see-other", [](ServerRequest&, ServerResponse& out) {
    out.setStatus(303);
    // A relative Location is resolved against the request: "target" from /see-other becomes
    // /target.
    out.setHeader("Location", "target");
  });
  server.route("GET", "/to-ftp", [](ServerRequest&, ServerResponse& out) {
    out.setStatus(301);
    out.setHeader("Location", "ftp://127.0.0.1/file");
  });
  // The same server named "localhost" instead of the address that request() uses, making it
  // another origin for the cross-origin cases.
  const std::string elsewhere = "http://localhost:" + std::to_string(server.port()) + "/target";
  server.route("GET", "/cross", [elsewhere](ServerRequest&, ServerResponse& out) {
    out.setStatus(307);
    out.setHeader("Location", elsewhere);
  });
  // Adds /post-301 and /post-307, both pointing at /target.
  for (int status : {301, 307}) {
    server.route("POST", "/post-" + std::to_string(status), [status](ServerRequest&, ServerResponse& out) {
      out.setStatus(status);
      out.setHeader("Location", "/target");
    });
  }
  server.route("POST", "/post-cross", [elsewhere](ServerRequest&, ServerResponse& out) {
    out.setStatus(307);
    out.setHeader("Location", elsewhere);
  });
  server.route("GET", "/target", answer("target"));
  server.route("POST", "/target", answer("posted"));
  server.route("GET", "/other", answer("other"));

  const std::string other = server.url("/other");
  // Policies: follow as proposed, refuse, or rewrite the URL while keeping the proposed method,
  // fields and body.
  auto follow = [](UrlRequest r) { return std::optional(std::move(r)); };
  auto refuse = [](UrlRequest) { return std::optional<UrlRequest>(); };
  auto to = [](std::string url) {
    return [url](UrlRequest r) {
      r.setUrl(*Url::parse(url));
      return std::optional(std::move(r));
    };
  };
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    Recorder::RedirectPolicy policy;
    Outline outline;
    std::string body;
    std::vector<std::string> served;
    // Defaults to GET, since most followed redirects here end as a GET.
    const char* followedWith = "GET";  // the method of the second request
  };
  const Case cases[] = {
      {"followed when accepted", "GET", "/moved", follow,
       {"redirect 302 /target", "response 200", "data", "finish"}, "target", {"/moved", "/target"}},
      {"refused: the redirect is the answer", "GET", "/moved", refuse,
       {"redirect 302 /target", "response 302", "data", "finish"}, "moved body", {"/moved"}},
      {"changed by the delegate", "GET", "/moved", to(other),
       {"redirect 302 /target", "response 200", "data", "finish"}, "other", {"/moved", "/other"}},
      {"a 303 after a POST is followed with a GET", "POST", "/see-other", follow,
       {"sent", "redirect 303 /target", "response 200", "data", "finish"}, "target", {"/see-other", "/target"}},
      {"to another scheme: asked, then fails", "GET", "/to-ftp", follow, {"redirect 301 /file", "fail -1002"}, "",
       {"/to-ftp"}},
      {"the delegate's choice of another scheme fails", "GET", "/moved", to("file:///etc/passwd"),
       {"redirect 302 /target", "fail -1002"}, "", {"/moved"}},
      {"to another origin", "GET", "/cross", follow,
       {"redirect 307 /target", "response 200", "data", "finish"}, "target", {"/cross", "/target"}},
      {"a 301 after a POST is followed with a GET", "POST", "/post-301", follow,
       {"sent", "redirect 301 /target", "response 200", "data", "finish"}, "target", {"/post-301", "/target"}},
      {"a 307 after a POST is followed with the POST and its body", "POST", "/post-307", follow,
       {"sent", "redirect 307 /target", "sent", "response 200", "data", "finish"}, "posted", {"/post-307", "/target"},
       "POST"},
      {"a 307 POST to another origin", "POST", "/post-cross", follow,
       {"sent", "redirect 307 /target", "sent", "response 200", "data", "finish"}, "posted", {"/post-cross", "/target"},
       "POST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.requests().clear();
    auto r = request(c.path);
    r.setMethod(c.method);
    // A POST carries a form body and its type, so the test can see whether a followed redirect
    // keeps them.
    if (std::string_view(c.method) == "POST") {
      r.setBody(toBytes("form=1"));
      r.setHeader("Content-Type", "application/x-www-form-urlencoded");
    }
    // Both fields are sent on every case so each redirect can be checked for what leaves the
    // origin.
    r.setHeader("Authorization", "Bearer secret");
    r.setHeader("Cookie", "sid=caller");
    // With cookie handling off, the Cookie field can come only from the caller, not from the
    // shared storage.
    r.setShouldHandleCookies(false);
    auto recorder = std::make_shared<Recorder>();
    recorder->redirectPolicy = c.policy;
    auto connection = load(r, recorder);

    EXPECT_EQ(recorder->outline(), c.outline);
    EXPECT_EQ(recorder->body, c.body);
    EXPECT_EQ(loggedPaths(), c.served);
    auto log = server.requests().entries();
    // Only followed redirects log a second request to check.
    if (c.served.size() == 2) {
      const bool post = std::string_view(c.followedWith) == "POST";
      EXPECT_EQ(log[1].method, c.followedWith);
      // The body and its type go again only when the redirect keeps the POST (a 307); a 301 or 303
      // turned into a GET carries neither.
      EXPECT_EQ(log[1].body, post ? "form=1" : "");
      EXPECT_EQ(log[1].header("Content-Type"), post ? "application/x-www-form-urlencoded" : "");
      // currentRequest shows the followed hop, while originalRequest keeps the first URL.
      EXPECT_EQ(connection->currentRequest().url().path(), c.served[1]);
      EXPECT_EQ(connection->originalRequest().url().path(), c.path);
      EXPECT_EQ(recorder->response->url(), connection->currentRequest().url());
      // Credentials stay with their origin.
      const bool sameOrigin = !std::string_view(c.path).ends_with("cross");
      EXPECT_EQ(log[1].hasHeader("Authorization"), sameOrigin);
      EXPECT_EQ(log[1].header("Cookie"), sameOrigin ? "sid=caller" : "");
    }
  }
}

TEST_F(UrlConnectionTest, EndlessRedirectsFail) {
  server.route("GET", "/loop", [](ServerRequest&, ServerResponse& out) {
    out.setStatus(302);
    out.setHeader("Location", "/loop");
  });
  auto recorder = std::make_shared<Recorder>();
  load(request("/loop"), recorder);
  ASSERT_TRUE(recorder->error);
  EXPECT_EQ(recorder->error->code(), UrlErrorCode::HttpTooManyRedirects);
  // kMaxRedirects + 1 = 17 requests: the first one plus 16 followed redirects; the 17th redirect
  // fails the load instead of being followed.
  EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(UrlConnection::kMaxRedirects + 1));
}

TEST_F(UrlConnectionTest, CancelSilencesEverything) {
  std::atomic<std::uint64_t> written{0};
  constexpr std::uint64_t kSize = 4 * kMiB;
  server.route("GET", "/big", [&written](ServerRequest&, ServerResponse& out) {
    out.setStreamedBody(kSize, patternProvider(kSize, &written));
  });
  server.route("PUT", "/upload", answer("stored"));
  server.route("GET", "/probe", answer("probe"));

  // Two ways to stop a load: cancel() or dropping the last shared_ptr to it.
  enum class Stop { Cancel, DropConnection };
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    const char* stopAt;  // the event that stops the load; "" right after start
    Stop how;
    Outline outline;
    bool waitForServer;  // let the server send a lot before delivery starts
  };
  const Case cases[] = {
      {"right after start", "GET", "/big", "", Stop::Cancel, {}, false},
      {"at the response", "GET", "/big", "response 200", Stop::Cancel, {"response 200"}, false},
      {"at the first piece, with more already queued", "GET", "/big", "data", Stop::Cancel,
       {"response 200", "data"}, true},
      {"by dropping the connection", "GET", "/big", "response 200", Stop::DropConnection, {"response 200"}, false},
      {"while the body goes out", "PUT", "/upload", "sent", Stop::Cancel, {"sent"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    written = 0;
    auto recorder = std::make_shared<Recorder>();
    auto r = request(c.path);
    r.setMethod(c.method);
    // 8 MiB of upload for the case that stops while the body goes out.
    if (std::string_view(c.method) == "PUT") r.setBody(Bytes(8 * kMiB, 7));
    // Declared before the hook so the drop case can reset it from inside a callback, which
    // releases the last owner during delivery.
    std::shared_ptr<UrlConnection> connection;
    bool stopped = false;
    recorder->onEvent = [&](UrlConnection& self, const std::string& event) {
      if (event != c.stopAt) return;
      stopped = true;
      if (c.how == Stop::Cancel) {
        self.cancel();
      } else {
        connection.reset();
      }
    };
    connection = UrlConnection::start(r, recorder);
    // An empty stopAt cancels before the loop ever runs, so not a single callback may arrive, even
    // if work already began on the network thread.
    if (std::string_view(c.stopAt).empty()) connection->cancel();
    // waitFor does not run the loop, so the response and many pieces queue up; a cancel at the
    // first piece must then drop all of those already queued.
    if (c.waitForServer) {
      // The client reads at least this much before it pauses for delivery.
      ASSERT_TRUE(waitFor([&] { return written >= 2 * kMiB; }));
    }
    // Runs the loop until the hook has stopped the load at its trigger event.
    if (!std::string_view(c.stopAt).empty()) {
      ASSERT_TRUE(loop->runUntil([&] { return stopped; }, kWait));
    }

    // A later load on the same loop has finished: whatever the stopped one
    // could still have delivered would have arrived by now.
    auto probe = std::make_shared<Recorder>();
    auto probing = UrlConnection::start(request("/probe"), probe);
    runUntilEnded(*probe);
    // Compares raw events, not the outline, so even one extra "data" after the stop fails.
    EXPECT_EQ(recorder->events, c.outline);
  }
}

TEST_F(UrlConnectionTest, UploadProgressArrivesWhileTheResponseIsHeld) {
  // The body is all sent and the server holds its answer: the progress,
  // handed over at most every so often, still comes before the response.
  auto& route = server.route("PUT", "/held", answer("stored")).holdReplies();
  const std::string body = pattern(0, 64 * 1024);
  auto r = request("/held");
  r.setMethod("PUT");
  r.setBody(toBytes(body));
  auto recorder = std::make_shared<Recorder>();
  auto connection = UrlConnection::start(r, recorder);
  // The loop runs until the whole body is reported as sent while the answer is still held, so
  // progress cannot depend on the response arriving.
  ASSERT_TRUE(loop->runUntil([&] { return recorder->sentTotal == static_cast<std::int64_t>(body.size()); }, kWait));
  EXPECT_FALSE(recorder->response);
  // Releasing lets the held reply go, and the load then ends normally.
  route.release();
  runUntilEnded(*recorder);
  EXPECT_EQ(recorder->outline(), (Outline{"sent", "response 200", "data", "finish"}));
}

TEST_F(UrlConnectionTest, AHungServerTimesOut) {
  auto& route = server.route("GET", "/hang", answer("late")).holdReplies();
  auto r = request("/hang");
  // 0.3 s against a reply that is held until after the load ends.
  r.setTimeout(Duration(0.3));
  auto recorder = std::make_shared<Recorder>();
  load(r, recorder);
  // Released only after the load has failed, so the timeout, not a reply, ended it.
  route.release();
  EXPECT_EQ(recorder->events, (Outline{"fail -1001"}));
  EXPECT_EQ(recorder->error->domain(), kUrlErrorDomain);
  EXPECT_EQ(recorder->error->localizedDescription(), "The request timed out.");
  // The failing URL is attached to the error as its absolute string.
  EXPECT_EQ(recorder->error->userInfo().get(kUrlErrorFailingUrlStringKey), Value(r.url().absoluteString()));
}

TEST_F(UrlConnectionTest, AConnectionCutMidBodyFailsAfterTheBytesThatArrived) {
  // The test expects exactly the first 30,000 bytes to arrive before the failure.
  server.route("GET", "/cut", answer(pattern(0, 100'000))).cutNext(30'000);
  auto recorder = std::make_shared<Recorder>();
  load(request("/cut"), recorder);
  EXPECT_EQ(recorder->outline(), (Outline{"response 200", "data", "fail -1005"}));
  EXPECT_EQ(recorder->body, pattern(0, 30'000));
}

// Answers its first connection's first request and keeps the connection,
// then closes it as the next request arrives on it, unanswered: a server
// whose idle limit ended a kept-alive connection just as the client reused
// it. The next connection is answered, and what came on each is recorded.
class ClosesAKeptConnection {
 public:
  // Binds the loopback address with port 0 (zeroed), so the system picks a free port, which
  // getsockname then reads back; any failing step throws before the serving thread starts.
  ClosesAKeptConnection() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_, 4) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      throw std::runtime_error("no listening socket");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // shutdown wakes an accept() that is still waiting; joining before close keeps serve() from
  // using a closed descriptor.
  ~ClosesAKeptConnection() {
    ::shutdown(listener_, SHUT_RDWR);  // wakes an accept() still waiting
    thread_.join();
    ::close(listener_);
  }

  std::string url(std::string_view path) const { return format("http://127.0.0.1:%d%s", port_, std::string(path).c_str()); }
  // What arrived, one line a request: its connection, request line and body.
  std::vector<std::string> arrived() {
    std::lock_guard lock(mutex_);
    return arrived_;
  }

 private:
  // One request's head and body from `fd`; false when the connection ended first.
  bool readRequest(int fd, int connection) {
    std::string bytes;
    char buffer[4096];
    std::size_t headEnd;
    while ((headEnd = bytes.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) return false;
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
    std::string head = bytes.substr(0, headEnd);
    std::size_t length = 0;
    // Lowercasing affects only the copy used to find the length; the recorded request line comes
    // from the raw bytes.
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Skips the 15 characters of "content-length:"; stoul then skips the leading space.
    if (auto at = head.find("content-length:"); at != std::string::npos) length = std::stoul(head.substr(at + 15));
    // Keeps reading until the head, its 4-byte terminator and the body are all in.
    while (bytes.size() < headEnd + 4 + length) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) return false;
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
    std::lock_guard lock(mutex_);
    // One line per request, e.g. "1 GET /first HTTP/1.1 " with a trailing space for an empty body.
    arrived_.push_back(format("%d %s %s", connection, bytes.substr(0, bytes.find("\r\n")).c_str(),
                              bytes.substr(headEnd + 4, length).c_str()));
    return true;
  }
  // Loops over partial writes and gives up quietly when the peer is gone.
  static void write(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Fixed script: answer the first request and keep the connection, read the next one whole and
  // close unanswered, then answer one request on a second connection and close that as well.
  void serve() {
    int first = ::accept(listener_, nullptr, nullptr);
    if (first < 0) return;
    // No "Connection: close", so the client may keep this connection for its next request.
    if (readRequest(first, 1)) write(first, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst");
    // Reads the second request whole before closing, so it has reached the server.
    readRequest(first, 1);
    ::close(first);
    int second = ::accept(listener_, nullptr, nullptr);
    if (second < 0) return;
    if (readRequest(second, 2))
      write(second, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nsecond");
    ::close(second);
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> arrived_;
};

// A request whose kept-alive connection closes under it is sent again on a
// fresh connection, its body from the start, whether the body is bytes or a
// stream (opened again for it).
// The server read the second request whole and closed without answering:
// it may have acted on it. An idempotent request goes again on a fresh
// connection, its body and all; a POST does not (it might be applied twice)
// and fails as a lost connection.
TEST_F(UrlConnectionTest, ARequestOnAKeptConnectionTheServerClosedGoesAgainOnlyWhenItsMethodMayRepeat) {
  // A body may be absent, given as bytes, or streamed and opened anew for each send.
  enum class Body { None, Bytes, Stream };
  struct Case {
    const char* method;
    Body body;
    bool goesAgain;
  };
  // GET, PUT and DELETE go again; POST and PATCH, with or without a body, fail.
  const Case cases[] = {
      {"GET", Body::None, true},     {"PUT", Body::Bytes, true},   {"PUT", Body::Stream, true},
      {"DELETE", Body::None, true},  {"POST", Body::Bytes, false}, {"POST", Body::Stream, false},
      {"POST", Body::None, false},   {"PATCH", Body::Bytes, false},
  };
  for (const auto& c : cases) {
    const std::string body = c.body == Body::None ? "" : "form=1";
    SCOPED_TRACE(format("%s %s", c.method, c.body == Body::Stream ? "a body stream" : "a body of bytes"));
    // A fresh server per case, shadowing the fixture's own, so each case starts with a kept
    // connection of its own.
    ClosesAKeptConnection server;
    // Runs one load through the loop and returns its result. The returned connection is dropped,
    // since that leaves this kind of load running; a wait that times out yields an empty result.
    auto send = [&](UrlRequest r) {
      std::optional<UrlLoadResult> result;
      UrlConnection::sendAsynchronousRequest(std::move(r), loop, [&](UrlLoadResult done) { result = std::move(done); });
      EXPECT_TRUE(loop->runUntil([&] { return result.has_value(); }, Clock::system()->monotonicNow() + kWait));
      return result.value_or(UrlLoadResult{});
    };
    // The first request leaves the connection kept alive for the second one to reuse.
    UrlLoadResult first = send(UrlRequest(*Url::parse(server.url("/first"))));
    ASSERT_FALSE(first.error) << first.error->localizedDescription();
    EXPECT_EQ(textView(first.data), "first");

    UrlRequest request(*Url::parse(server.url("/upload")));
    request.setMethod(c.method);
    // Counts how often the stream is opened, to prove that a resend starts the body afresh.
    std::atomic<int> opened = 0;
    if (c.body == Body::Stream) {
      request.setBodyStream(BodyStream{.open =
                                           [&opened] {
                                             ++opened;
                                             // Each opened reader yields the 6 bytes once and then
                                             // 0, which ends the body.
                                             return BodyReader([sent = false](std::uint8_t* buffer, std::size_t) mutable {
                                               if (sent) return std::int64_t{0};
                                               sent = true;
                                               std::copy_n("form=1", 6, buffer);
                                               return std::int64_t{6};
                                             });
                                           },
                                       .length = 6});
    } else if (c.body == Body::Bytes) {
      request.setBody(toBytes(body));
    }
    UrlLoadResult second = send(request);
    const std::string line = format("%s /upload HTTP/1.1 %s", c.method, body.c_str());
    if (c.goesAgain) {
      ASSERT_FALSE(second.error) << second.error->localizedDescription();
      EXPECT_EQ(textView(second.data), "second");
      // The same request line and body arrive on both connections, so the body went again from its
      // start.
      EXPECT_EQ(server.arrived(), (std::vector<std::string>{"1 GET /first HTTP/1.1 ", "1 " + line, "2 " + line}));
      if (c.body == Body::Stream) {
        EXPECT_EQ(opened, 2);
      }
    } else {
      ASSERT_TRUE(second.error) << "answered: " << textView(second.data);
      EXPECT_EQ(second.error->code(), UrlErrorCode::NetworkConnectionLost) << second.error->localizedDescription();
      // The request reached the server, so the error must not say it was never sent.
      EXPECT_FALSE(requestNeverSent(*second.error)) << "it reached the server";
      EXPECT_EQ(server.arrived(), (std::vector<std::string>{"1 GET /first HTTP/1.1 ", "1 " + line}));
      if (c.body == Body::Stream) {
        EXPECT_EQ(opened, 1);
      }
    }
  }
}

TEST_F(UrlConnectionTest, FailuresBeforeAnyResponse) {
  // Started and then stopped, leaving a URL whose port nobody listens on.
  auto stopped = std::make_unique<LoopbackServer>();
  const std::string deadUrl = stopped->url("/x");
  stopped->stop();
  stopped.reset();
  struct Case {
    std::string url;
    long code;
  };
  const Case cases[] = {
      {deadUrl, UrlErrorCode::CannotConnectToHost},
      {"ftp://127.0.0.1/file", UrlErrorCode::UnsupportedUrl},
      {"file:///etc/hostname", UrlErrorCode::UnsupportedUrl},
      {"relative/path", UrlErrorCode::UnsupportedUrl},
      {"http:///no-host", UrlErrorCode::BadUrl},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto recorder = std::make_shared<Recorder>();
    load(UrlRequest(*Url::parse(c.url)), recorder);
    EXPECT_EQ(recorder->events, (Outline{format("fail %ld", c.code)}));
    ASSERT_TRUE(recorder->error);
    EXPECT_TRUE(requestNeverSent(*recorder->error)) << "nothing left: a caller may send it again";
  }

  auto recorder = std::make_shared<Recorder>();
  auto r = request("/x");
  // A field value containing a line break; the load must fail before anything is sent.
  r.setHeader("X-Injected", "a\r\nHost: evil");
  load(r, recorder);
  EXPECT_EQ(recorder->events, (Outline{"fail -1000"})) << "a field with a line break is refused, not sent";
  EXPECT_TRUE(requestNeverSent(*recorder->error));
}

// A failure after the request left (the server took it, then kept silent or
// closed) does not say it was never sent: the server may have acted on it.
TEST_F(UrlConnectionTest, AFailureAfterTheRequestLeftNeverSaysItWasNotSent) {
  server.route("POST", "/hang", answer("late")).holdReplies();
  // Cuts the reply 10 bytes in, after the server has taken the request.
  server.route("POST", "/cut", answer(pattern(0, 100'000))).cutNext(10);
  struct Case {
    const char* path;
    long code;
  } cases[] = {{"/hang", UrlErrorCode::TimedOut}, {"/cut", UrlErrorCode::NetworkConnectionLost}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = request(c.path);
    r.setMethod("POST");
    r.setBody(toBytes("{}"));
    // Short enough that the held reply makes the load time out quickly.
    r.setTimeout(Duration(0.3));
    auto recorder = std::make_shared<Recorder>();
    load(r, recorder);
    ASSERT_TRUE(recorder->error);
    EXPECT_EQ(recorder->error->code(), c.code);
    EXPECT_FALSE(requestNeverSent(*recorder->error));
  }
}

TEST_F(UrlConnectionTest, ManyLoadsAtOnce) {
  // Each reply is its own path, so a body shows which load it belongs to.
  server.route("GET", PathMatch::prefix("/n/"), [](ServerRequest& in, ServerResponse& out) {
    out.setBody(in.path(), "text/plain");
  });
  constexpr int kCount = 200;
  std::vector<std::shared_ptr<Recorder>> recorders;
  std::vector<std::shared_ptr<UrlConnection>> connections;
  for (int i = 0; i < kCount; ++i) {
    recorders.push_back(std::make_shared<Recorder>());
    // The connections are kept alive in this vector, because dropping one would cancel its load.
    connections.push_back(UrlConnection::start(request("/n/" + std::to_string(i)), recorders.back()));
  }
  ASSERT_TRUE(loop->runUntil(
      [&] { return std::all_of(recorders.begin(), recorders.end(), [](const auto& r) { return r->ended; }); },
      kWait));
  for (int i = 0; i < kCount; ++i) {
    // Each of the 200 loads must report on its own, complete, with its own body.
    EXPECT_EQ(recorders[i]->outline(), (Outline{"response 200", "data", "finish"})) << i;
    EXPECT_EQ(recorders[i]->body, "/n/" + std::to_string(i));
  }
}

TEST_F(UrlConnectionTest, CookiesRoundTripThroughTheSharedStorage) {
  server.route("GET", "/login", [](ServerRequest&, ServerResponse& out) {
    // sid applies to every path; theme only under /prefs.
    out.addHeader("Set-Cookie", "sid=s1; Path=/; HttpOnly");
    out.addHeader("Set-Cookie", "theme=dark; Path=/prefs");
  });
  server.route("GET", "/login-again", [](ServerRequest&, ServerResponse& out) {
    out.addHeader("Set-Cookie", "other=1; Path=/");
  });
  // The catch-all route echoes the Cookie field it received, and an empty value when none was
  // sent.
  server.route("GET", PathMatch::prefix("/"), [](ServerRequest& in, ServerResponse& out) {
    out.setBody(in.header("Cookie"), "text/plain");
  });
  auto get = [&](const char* path, bool handleCookies, const char* ownCookie = nullptr) {
    auto r = request(path);
    r.setShouldHandleCookies(handleCookies);
    if (ownCookie) r.setHeader("Cookie", ownCookie);
    auto recorder = std::make_shared<Recorder>();
    load(r, recorder);
    return recorder->body;
  };

  get("/login", true);
  // /me lies outside /prefs, so only sid goes out.
  EXPECT_EQ(get("/me", true), "sid=s1");
  // Both cookies match under /prefs/page, and the test expects theme listed first.
  EXPECT_EQ(get("/prefs/page", true), "theme=dark; sid=s1");
  EXPECT_EQ(get("/me", true, "own=1"), "own=1; sid=s1") << "one field, the caller's value first";
  // With handling off, nothing from the storage goes out.
  EXPECT_EQ(get("/me", false), "");
  get("/login-again", false);
  // The unhandled /login-again stored nothing, so only the two cookies from /login remain.
  EXPECT_EQ(HttpCookieStorage::shared().cookiesForDomain("127.0.0.1").size(), 2u) << "nothing stored when not handled";

  HttpCookieStorage::shared().deleteCookiesForDomain("127.0.0.1");
  // After deleting the domain's cookies nothing goes out, even with handling on.
  EXPECT_EQ(get("/me", true), "");
}

TEST_F(UrlConnectionTest, BasicChallengesAreAnsweredByTheDelegate) {
  const UrlCredential right{"user", "pass"};
  const UrlCredential wrong{"user", "guess"};
  // Server and proxy both want `right`; a POST body is echoed.
  auto guarded = [right](const char* field, const char* challengeField, int status) {
    return [=](ServerRequest& in, ServerResponse& out) {
      if (in.header(field) == right.basicAuthorization()) {
        out.setBody("in:" + in.body(), "text/plain");
        return;
      }
      out.setStatus(status);
      out.setHeader(challengeField, R"(Basic realm="files")");
      out.setBody("who are you", "text/plain");
    };
  };
  server.route("GET", "/files", guarded("Authorization", "WWW-Authenticate", 401));
  server.route("POST", "/files", guarded("Authorization", "WWW-Authenticate", 401));
  server.route("GET", "/via-proxy", guarded("Proxy-Authorization", "Proxy-Authenticate", 407));
  // Challenges only with Bearer, which the tests expect never to reach the delegate.
  server.route("GET", "/bearer", [](ServerRequest&, ServerResponse& out) {
    out.setStatus(401);
    out.setHeader("WWW-Authenticate", R"(Bearer realm="api")");
  });

  using Policy = std::function<UrlChallengeAnswer(const UrlAuthenticationChallenge&)>;
  const Policy answerRight = [&](const UrlAuthenticationChallenge&) { return UrlChallengeAnswer::useCredential(right); };
  // Offers the wrong credential at failure counts 0, 1 and 2, then goes on without one: four
  // challenges, four requests, and the last 401 becomes the response.
  const Policy wrongThrice = [&](const UrlAuthenticationChallenge& c) {
    return c.previousFailureCount() < 3 ? UrlChallengeAnswer::useCredential(wrong)
                                        : UrlChallengeAnswer::continueWithoutCredential();
  };
  const Policy cancel = [](const UrlAuthenticationChallenge&) { return UrlChallengeAnswer::cancel(); };
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    Policy policy;
    Outline outline;
    std::string body;
    std::size_t served;
  };
  // `served` counts requests reaching the server: a retry with a credential adds one each time.
  const Case cases[] = {
      {"the right credential", "GET", "/files", answerRight,
       {"challenge 401 0", "response 200", "data", "finish"}, "in:", 2},
      {"a refused credential counts as a failure", "GET", "/files", wrongThrice,
       {"challenge 401 0", "challenge 401 1", "challenge 401 2", "challenge 401 3", "response 401", "data", "finish"},
       "who are you", 4},
      {"no answer: the challenge is the response", "GET", "/files", nullptr,
       {"challenge 401 0", "response 401", "data", "finish"}, "who are you", 1},
      {"cancelled", "GET", "/files", cancel, {"challenge 401 0", "fail -999"}, "", 1},
      {"a proxy's challenge", "GET", "/via-proxy", answerRight,
       {"challenge 407 0", "response 200", "data", "finish"}, "in:", 2},
      {"a streamed body goes out whole again", "POST", "/files", answerRight,
       {"sent", "challenge 401 0", "sent", "response 200", "data", "finish"}, "in:form=1&x=2", 2},
      {"only Basic is offered", "GET", "/bearer", answerRight, {"response 401", "finish"}, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.requests().clear();
    auto r = request(c.path);
    r.setMethod(c.method);
    if (std::string_view(c.method) == "POST") {
      const std::string body = "form=1&x=2";
      // Each open makes a new reader starting at 0, so the resend after the challenge carries the
      // whole body again.
      r.setBodyStream(BodyStream{[body] {
                                   return BodyReader([body, at = std::size_t(0)](std::uint8_t* out, std::size_t n) mutable {
                                     // Clamps to what is left, so the reader returns 0 once the
                                     // body is done.
                                     n = std::min(n, body.size() - at);
                                     std::copy_n(body.data() + at, n, out);
                                     at += n;
                                     return static_cast<std::int64_t>(n);
                                   });
                                 },
                                 static_cast<std::int64_t>(body.size())});
    }
    auto recorder = std::make_shared<Recorder>();
    recorder->challengePolicy = c.policy;
    load(r, recorder);

    EXPECT_EQ(recorder->outline(), c.outline);
    EXPECT_EQ(recorder->body, c.body);
    // The count shows how many times the request actually went out.
    EXPECT_EQ(server.requests().size(), c.served);
  }
}

TEST_F(UrlConnectionTest, DeliversOnADispatchQueueAndWhole) {
  server.route("GET", "/doc", answer("document"));
  auto queue = DispatchQueue::serial("net.test");
  std::mutex mutex;
  std::optional<UrlLoadResult> result;
  bool onQueue = false;
  // The completion runs on the queue's thread, so the mutex guards what the test thread reads.
  auto connection = UrlConnection::sendAsynchronousRequest(request("/doc"), queue, [&](UrlLoadResult r) {
    std::lock_guard lock(mutex);
    onQueue = queue->isCurrent();
    result = std::move(r);
  });
  connection.reset();  // the load goes on without its handle
  // Delivery is on the queue, not this loop, so a real-time wait is enough.
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(mutex);
    return result.has_value();
  }));
  std::lock_guard lock(mutex);
  EXPECT_TRUE(onQueue);
  EXPECT_FALSE(result->error);
  EXPECT_EQ(result->response->statusCode(), 200);
  EXPECT_EQ(toString(result->data), "document");
}

TEST_F(UrlConnectionTest, SynchronousLoadsRunTheLoopUntilDoneOrTheirDeadline) {
  // A 404 reply is a response, not a failure: the result has no error.
  server.route("GET", "/doc", answer("document", 404));
  auto& hang = server.route("GET", "/hang", answer("late")).holdReplies();

  UrlLoadResult done = UrlConnection::sendSynchronousRequest(request("/doc"), kWait);
  EXPECT_FALSE(done.error);
  EXPECT_EQ(done.response->statusCode(), 404);
  EXPECT_EQ(toString(done.data), "document");

  // 0.2 s against a held reply: the load is cancelled, fails with TimedOut, and has no response.
  UrlLoadResult late = UrlConnection::sendSynchronousRequest(request("/hang"), Duration(0.2));
  hang.release();
  ASSERT_TRUE(late.error);
  EXPECT_EQ(late.error->code(), UrlErrorCode::TimedOut);
  EXPECT_FALSE(late.response);
}

TEST_F(UrlConnectionTest, ALoadInFlightIsASourceOfItsLoop) {
  auto& hang = server.route("GET", "/hang", answer("late")).holdReplies();
  // Runs the loop without waiting until a run reports anything but Handled, and returns that last
  // result.
  auto drain = [&] {
    RunLoop::RunResult result;
    do result = loop->runOnce(Duration(0));
    while (result == RunLoop::RunResult::Handled);
    return result;
  };
  auto connection = UrlConnection::start(request("/hang"), std::make_shared<Recorder>());
  // TimedOut rather than NoSources: the load still in flight keeps the loop holding a source with
  // nothing yet to handle.
  EXPECT_EQ(drain(), RunLoop::RunResult::TimedOut);
  connection->cancel();
  // After cancel the load no longer counts as a source, so the loop reports it has none.
  EXPECT_EQ(drain(), RunLoop::RunResult::NoSources);
  // Released so the server is not left holding a reply.
  hang.release();
}

class UrlConnectionTlsTest : public UrlConnectionTest {
 protected:
  fvtest::TestCertificateAuthority ca;
  fvtest::TestCertificateAuthority otherCa{"another test CA"};
  // Serves HTTPS with a certificate for ks.example.test issued by `ca`; `otherCa` trusts nothing
  // this server presents.
  LoopbackServer https{ca.issueServerCertificate({"ks.example.test"})};
};

TEST_F(UrlConnectionTlsTest, CertificatesAreVerifiedAgainstTheTrustedAuthorities) {
  https.route("GET", "/ok", answer("secure"));
  const std::string port = std::to_string(https.port());
  struct Case {
    const char* name;
    std::string trust;
    std::string url;
    std::optional<long> failure;
  };
  // Varies the trusted authority file and the host name while the same server answers every case.
  const Case cases[] = {
      {"an authority the system does not know", "", https.url("/ok"), UrlErrorCode::ServerCertificateUntrusted},
      {"the test authority trusted", ca.certificateFile(), https.url("/ok"), std::nullopt},
      {"another authority trusted", otherCa.certificateFile(), https.url("/ok"),
       UrlErrorCode::ServerCertificateUntrusted},
      {"a name the certificate lacks", ca.certificateFile(), "https://wrong.example.test:" + port + "/ok",
       UrlErrorCode::ServerCertificateUntrusted},
      {"a fixed host name reaching the stand-in", ca.certificateFile(), "https://ks.example.test:" + port + "/ok",
       std::nullopt},
  };
  for (const char* host : {"wrong.example.test", "ks.example.test"}) {
    NetworkSettings::addConnectOverride({host, https.port(), "127.0.0.1", https.port()});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before each load, and reset in TearDown.
    NetworkSettings::setTrustedCertificatesFile(c.trust);
    auto recorder = std::make_shared<Recorder>();
    load(UrlRequest(*Url::parse(c.url)), recorder);
    if (c.failure) {
      // Raw events, since a failed handshake must produce nothing but the failure.
      EXPECT_EQ(recorder->events, (Outline{format("fail %ld", *c.failure)}));
      // The handshake failed before the request went out.
      EXPECT_TRUE(requestNeverSent(*recorder->error));
    } else {
      EXPECT_EQ(recorder->outline(), (Outline{"response 200", "data", "finish"}));
      EXPECT_EQ(recorder->body, "secure");
    }
  }
}

}  // namespace
}  // namespace platform
