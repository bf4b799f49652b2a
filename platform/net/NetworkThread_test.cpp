#include "platform/net/NetworkThread.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/core/Clock.h"
#include "platform/core/Data.h"
#include "platform/net/UrlConnection.h"
#include "platform/runtime/RunLoop.h"
#include "testing/LoopbackServer.h"

namespace platform::net_detail {
namespace {

// A static made before the first transfer is destroyed after the network
// thread; if it cancels a connection as it goes, the request is dropped
// rather than handed to the stopped thread's freed queue.
TEST(NetworkThreadExitTest, ACancelFromAStaticDestroyedAfterTheThreadIsDropped) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        struct CancelsAtExit {
          std::shared_ptr<UrlConnection> connection;
          ~CancelsAtExit() {
            if (connection) connection->cancel();
          }
        };
        static CancelsAtExit holder;
        // Port 9 (discard) on loopback: nothing answers; the transfer is
        // still running when the process ends.
        holder.connection = UrlConnection::start(UrlRequest(*Url::parse("http://127.0.0.1:9/")), {});
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Each request here is made once the one before has ended, when the network
// thread has nothing left and sleeps in its poll: it must be woken for it,
// not find it when the poll times out (up to a second). Fifty in a row take
// a few milliseconds each; missed wake-ups cost some twenty seconds.
TEST(NetworkThreadWakeTest, ARequestMadeWhileTheThreadSleepsIsTakenUpAtOnce) {
  fvtest::LoopbackServer server;
  server.route("GET", "/ping", [](fvtest::ServerRequest&, fvtest::ServerResponse& out) {
    out.setStatus(200);
    out.setBody("pong", "text/plain");
  });
  auto loop = RunLoop::current();
  const MonoTime deadline = Clock::system()->monotonicNow() + Duration(5);
  for (int i = 0; i < 50; ++i) {
    std::optional<UrlLoadResult> result;
    UrlConnection::sendAsynchronousRequest(UrlRequest(*Url::parse(server.url("/ping"))), loop,
                                           [&result](UrlLoadResult r) { result = std::move(r); });
    ASSERT_TRUE(loop->runUntil([&] { return result.has_value(); }, deadline)) << "request " << i;
    ASSERT_FALSE(result->error) << "request " << i;
    EXPECT_EQ(textView(result->data), "pong");
  }
}

// The request a redirect proposes, rule by rule: which method and body go
// on, and which of the caller's credentials stay with their origin.
TEST(RedirectedRequestTest, MethodBodyAndCredentialsFollowTheRulesOfTheStatus) {
  enum Body { Bytes_, Stream_ };
  struct Case {
    const char* name;
    int status;
    const char* method;
    Body body;
    const char* target;
    const char* method2;
    bool keepsBody;
    bool keepsCredentials;
  };
  constexpr const char* kSame = "http://files.example:8080/next";
  const Case cases[] = {
      {"307 keeps a POST and its body", 307, "POST", Bytes_, kSame, "POST", true, true},
      {"307 keeps a POST and its body stream", 307, "POST", Stream_, kSame, "POST", true, true},
      {"308 keeps a POST and its body", 308, "POST", Bytes_, kSame, "POST", true, true},
      {"301 turns a POST into a GET", 301, "POST", Bytes_, kSame, "GET", false, true},
      {"302 turns a POST into a GET", 302, "POST", Bytes_, kSame, "GET", false, true},
      {"302 turns a streamed POST into a GET", 302, "POST", Stream_, kSame, "GET", false, true},
      {"301 keeps a PUT", 301, "PUT", Bytes_, kSame, "PUT", true, true},
      {"302 keeps a DELETE", 302, "DELETE", Bytes_, kSame, "DELETE", true, true},
      {"303 turns a PUT into a GET", 303, "PUT", Bytes_, kSame, "GET", false, true},
      {"303 keeps a HEAD", 303, "HEAD", Bytes_, kSame, "HEAD", true, true},
      {"the host compares without case", 307, "POST", Bytes_, "http://FILES.example:8080/next", "POST", true, true},
      {"307 to another host keeps the POST, not the credentials", 307, "POST", Bytes_, "http://other.example:8080/next",
       "POST", true, false},
      {"302 to another port", 302, "POST", Bytes_, "http://files.example:8081/next", "GET", false, false},
      {"301 to another scheme", 301, "GET", Bytes_, "https://files.example:8080/next", "GET", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UrlRequest original(*Url::parse("http://files.example:8080/upload"));
    original.setMethod(c.method);
    if (c.body == Bytes_) {
      original.setBody(toBytes("form=1"));
    } else {
      original.setBodyStream(BodyStream{.open = [] { return BodyReader(); }, .length = 6});
    }
    original.setHeader("Content-Type", "application/x-www-form-urlencoded");
    original.setHeader("authorization", "Bearer secret");
    original.addHeader("Cookie", "sid=1");
    original.addHeader("cookie", "theme=dark");
    original.setHeader("X-Trace", "t1");

    const UrlRequest next = redirectedRequest(original, c.status, *Url::parse(c.target));

    EXPECT_EQ(next.url().absoluteString(), c.target);
    EXPECT_EQ(next.method(), c.method2);
    EXPECT_EQ(next.hasBody(), c.keepsBody);
    EXPECT_EQ(next.bodyLength(), c.keepsBody ? 6 : 0);
    if (c.keepsBody && c.body == Bytes_) {
      EXPECT_EQ(textView(next.body()), "form=1");
    }
    EXPECT_EQ(next.header("Content-Type").has_value(), c.keepsBody);
    EXPECT_EQ(next.headers().contains("Authorization"), c.keepsCredentials);
    EXPECT_EQ(next.headers().contains("Cookie"), c.keepsCredentials);
    if (c.keepsCredentials) {
      EXPECT_EQ(next.headers().values("Cookie").size(), 2u);
    }
    EXPECT_EQ(next.header("X-Trace"), "t1");
    EXPECT_EQ(next.timeout(), original.timeout());
  }
}

}  // namespace
}  // namespace platform::net_detail
