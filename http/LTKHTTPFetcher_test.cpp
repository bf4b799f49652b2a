#include "http/LTKHTTPFetcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "http/LTKCookieStorage.h"
#include "http/HttpTestSupport.h"
#include "http/LTKHTTPFetchHistory.h"
#include "platform/core/Data.h"
#include "platform/net/HttpCookieStorage.h"
#include "platform/net/NetworkSettings.h"
#include "platform/net/UrlError.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/storage/FileManager.h"
#include "platform/storage/Sandbox.h"
#include "testing/LoopbackServer.h"
#include "testing/ScopedFileSizeLimit.h"
#include "testing/TestCertificates.h"

namespace fv {
namespace {

using fvtest::LoopbackServer;
using fvtest::ServerRequest;
using fvtest::ServerResponse;
using platform::Bytes;
using platform::Duration;
using platform::Error;
using platform::HttpCookie;
using platform::RunLoop;
using platform::Url;
using platform::UrlCredential;
using platform::UrlRequest;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

HttpCookie cookieWithValue(std::string name, std::string value, std::string domain) {
  HttpCookie c;
  c.name = std::move(name);
  c.value = std::move(value);
  c.domain = std::move(domain);
  return c;
}

using Outcome = fvtest::FetchOutcome;
using Announcements = fvtest::FetcherNotifications;
using fvtest::answer;
using fvtest::etagRoute;

class LTKHTTPFetcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LTKHTTPFetcher::staticCookieStorage()->removeAllCookies();
    platform::HttpCookieStorage::shared().removeAllCookies();
    platform::Application::sharedApplication().reset();
  }
  void TearDown() override {
    platform::NetworkSettings::setTrustedCertificatesFile("");
    platform::Application::sharedApplication().reset();
  }

  static std::shared_ptr<LTKHTTPFetcher> fetcherFor(const std::string& url) {
    return LTKHTTPFetcher::fetcherWithURLString(url);
  }
  std::shared_ptr<LTKHTTPFetcher> fetcherFor(std::string_view path, const LoopbackServer& on) {
    return fetcherFor(on.url(path));
  }

  // Begins with a handler that records what it receives.
  static std::shared_ptr<Outcome> start(LTKHTTPFetcher& fetcher, bool* begun = nullptr) {
    return fvtest::beginRecording(fetcher, begun);
  }
  void runUntil(const std::function<bool()>& done) { fvtest::runLoopUntil(*loop, done); }
  Outcome fetch(const std::shared_ptr<LTKHTTPFetcher>& fetcher) {
    auto outcome = start(*fetcher);
    runUntil([&] { return outcome->calls > 0; });
    return *outcome;
  }
  // A later fetch on the same loop has ended: whatever an earlier one could
  // still have delivered has arrived by now.
  void settle() {
    server.route("GET", "/probe", answer("probe"));
    fetch(fetcherFor("/probe", server));
  }
  std::vector<std::string> temporaryFiles() const {
    return *platform::FileManager::contentsOfDirectory(sandbox.sandbox().temporaryDirectory());
  }
  std::string filePath(const std::string& name) const { return sandbox.sandbox().documentsDirectory() + "/" + name; }

  platform::ScopedTemporarySandbox sandbox;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  platform::ScopedClock scopedClock{clock};
  LoopbackServer server;
  std::shared_ptr<RunLoop> loop = RunLoop::current();
};

TEST_F(LTKHTTPFetcherTest, FetchesABodyIntoMemoryOrIntoAFile) {
  const std::string body(300'000, 'b');
  server.route("GET", "/doc", answer(body));
  for (bool toFile : {false, true}) {
    SCOPED_TRACE(toFile ? "into a file" : "into memory");
    auto fetcher = fetcherFor("/doc", server);
    const std::string target = filePath("doc.bin");
    writeFile(target, "old");
    if (toFile) fetcher->setDownloadPath(target);
    // While the body arrives it goes to an owner-only file of the sandbox.
    std::optional<std::string> temporary;
    mode_t mode = 0;
    fetcher->setReceivedDataBlock([&](const Bytes* soFar) {
      EXPECT_EQ(soFar == nullptr, toFile);
      if (!toFile || temporary) return;
      temporary = fetcher->temporaryDownloadPath();
      struct stat st;
      if (temporary && ::stat(temporary->c_str(), &st) == 0) mode = st.st_mode & 07777;
    });
    Announcements announced(*fetcher);

    Outcome outcome = fetch(fetcher);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_FALSE(outcome.error);
    EXPECT_EQ(fetcher->statusCode(), 200);
    EXPECT_EQ(fetcher->downloadedLength(), body.size());
    EXPECT_EQ(announced.starts, 1);
    EXPECT_EQ(announced.stops, 1);
    if (toFile) {
      EXPECT_EQ(outcome.data, nullptr);
      EXPECT_EQ(readFile(target), body);
      ASSERT_TRUE(temporary);
      EXPECT_EQ(std::filesystem::path(*temporary).parent_path(), sandbox.sandbox().temporaryDirectory());
      EXPECT_EQ(mode, 0600u);
      EXPECT_FALSE(fetcher->temporaryDownloadPath());
    } else {
      EXPECT_EQ(outcome.body(), body);
      EXPECT_EQ(readFile(target), "old");
    }
    EXPECT_TRUE(temporaryFiles().empty());
    EXPECT_FALSE(fetcher->isFetching());
    EXPECT_FALSE(fetcher->completionBlock()) << "released after the call";
  }
}

TEST_F(LTKHTTPFetcherTest, StatusErrorsCarryTheBodyWhenThereIsOne) {
  server.route("GET", "/missing", answer("no such page", 404));
  server.route("GET", "/gone", answer("", 404));
  server.route("GET", "/broken", answer("server trouble", 500));
  struct Case {
    const char* path;
    long code;
    std::string body;  // as data and under "data"; "" for none
  };
  const Case cases[] = {{"/missing", 404, "no such page"}, {"/gone", 404, ""}, {"/broken", 500, "server trouble"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto fetcher = fetcherFor(c.path, server);
    Outcome outcome = fetch(fetcher);
    EXPECT_EQ(outcome.domain(), kLTKHTTPFetcherStatusDomain);
    EXPECT_EQ(outcome.code(), c.code);
    EXPECT_EQ(fetcher->statusCode(), c.code);
    EXPECT_EQ(outcome.body(), c.body);
    const auto& info = outcome.error->userInfo();
    if (c.body.empty()) {
      EXPECT_TRUE(info.empty());
    } else {
      EXPECT_EQ(info.get(kLTKHTTPFetcherStatusDataKey), platform::Value(platform::toBytes(c.body)));
    }
  }
}

TEST_F(LTKHTTPFetcherTest, AFailedDownloadLeavesTheOldFileAndNoTemporaryFile) {
  server.route("GET", "/broken", answer("server trouble", 500));
  server.route("GET", "/doc", answer(std::string(256 * 1024, 'd')));
  server.route("GET", "/cut", answer(std::string(100'000, 'c'))).cutNext(30'000);

  struct Case {
    const char* name;
    const char* path;
    std::string target;
    std::string domain;
    long code;
  };
  const Case cases[] = {
      {"status 500", "/broken", filePath("doc.bin"), kLTKHTTPFetcherStatusDomain, 500},
      {"connection lost mid-body", "/cut", filePath("doc.bin"), platform::kUrlErrorDomain,
       platform::UrlErrorCode::NetworkConnectionLost},
      {"the file cannot be put in place", "/doc", filePath("no-such-folder/doc.bin"), platform::kCocoaErrorDomain, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(filePath("doc.bin"), "old");
    auto fetcher = fetcherFor(c.path, server);
    fetcher->setDownloadPath(c.target);
    Outcome outcome = fetch(fetcher);
    EXPECT_EQ(outcome.domain(), c.domain);
    if (c.code != -1) {
      EXPECT_EQ(outcome.code(), c.code);
    }
    EXPECT_EQ(outcome.data, nullptr);
    EXPECT_EQ(readFile(filePath("doc.bin")), "old");
    EXPECT_TRUE(temporaryFiles().empty());
  }
}

TEST_F(LTKHTTPFetcherTest, AFailedWriteToTheDownloadFileEndsTheFetch) {
  server.route("GET", "/doc", answer(std::string(512 * 1024, 'd')));
  auto fetcher = fetcherFor("/doc", server);
  fetcher->setDownloadPath(filePath("doc.bin"));
  Outcome outcome;
  {
    fvtest::ScopedFileSizeLimit limit(64 * 1024);
    outcome = fetch(fetcher);
  }

  EXPECT_EQ(outcome.domain(), kLTKHTTPFetcherStatusDomain);
  EXPECT_EQ(outcome.code(), kLTKHTTPFetcherStatusDataWriteFailed);
  EXPECT_FALSE(outcome.error->localizedDescription().empty());
  EXPECT_FALSE(platform::FileManager::fileExists(filePath("doc.bin")));
  EXPECT_TRUE(temporaryFiles().empty());
}

class LTKHTTPFetcherTlsTest : public LTKHTTPFetcherTest {
 protected:
  void SetUp() override {
    LTKHTTPFetcherTest::SetUp();
    platform::NetworkSettings::setTrustedCertificatesFile(ca.certificateFile());
  }
  fvtest::TestCertificateAuthority ca;
  LoopbackServer https{ca.issueServerCertificate()};
  LoopbackServer other;
};

TEST_F(LTKHTTPFetcherTlsTest, RedirectsKeepTheSchemeMethodAndWhatBelongsToTheOrigin) {
  auto echo = [](const char* who) {
    return [who](ServerRequest& in, ServerResponse& out) {
      out.setBody(platform::format("%s %@ %@ auth=%@ cookie=%@", who, in.method(), in.body(), in.header("Authorization"),
                                   in.header("Cookie")),
                  "text/plain");
    };
  };
  auto redirect = [](int status, std::string location) {
    return [status, location](ServerRequest&, ServerResponse& out) {
      out.setStatus(status);
      out.setHeader("Location", location);
    };
  };
  const std::string httpsPort = std::to_string(https.port());
  server.route("GET", "/up", redirect(302, "https://127.0.0.1:" + httpsPort + "/target"));
  https.route("GET", "/down", redirect(302, "http://127.0.0.1:" + httpsPort + "/target"));
  https.route("GET", "/target", echo("secure"));
  server.route("POST", "/post", redirect(303, "/echo"));
  server.route("POST", "/echo", echo("plain"));
  server.route("GET", "/same", redirect(302, "/echo-get"));
  server.route("GET", "/echo-get", echo("plain"));
  server.route("GET", "/cross", redirect(307, "http://localhost:" + std::to_string(other.port()) + "/who"));
  other.route("GET", "/who", echo("other"));

  auto jar = LTKHTTPFetcher::staticCookieStorage();
  jar->setCookies({cookieWithValue("old", "1", "127.0.0.1"), cookieWithValue("own", "2", "localhost")});

  struct Case {
    const char* name;
    std::string url;
    const char* method;
    std::string body;
    std::string finalScheme;
  };
  const Case cases[] = {
      {"http to https is followed", server.url("/up"), "GET", "secure GET  auth= cookie=old=1", "https"},
      {"https to http stays on https", https.url("/down"), "GET", "secure GET  auth= cookie=old=1", "https"},
      {"a POST stays a POST with its body", server.url("/post"), "POST",
       "plain POST form=1 auth=Bearer t cookie=mine=0; old=1", "http"},
      {"the same origin keeps credentials, cookies once", server.url("/same"), "GET",
       "plain GET  auth=Bearer t cookie=mine=0; old=1", "http"},
      {"another origin gets only its own cookies", server.url("/cross"), "GET", "other GET  auth= cookie=own=2",
       "http"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fetcher = fetcherFor(c.url);
    auto request = fetcher->mutableRequest();
    if (c.finalScheme == "http") {
      request->setHeader("Authorization", "Bearer t");
      request->setHeader("Cookie", "mine=0");
    }
    if (std::string_view(c.method) == "POST") fetcher->setPostData(platform::toBytes("form=1"));
    Outcome outcome = fetch(fetcher);
    ASSERT_FALSE(outcome.error) << outcome.error->description();
    EXPECT_EQ(outcome.body(), c.body);
    EXPECT_EQ(fetcher->mutableRequest()->url().scheme(), c.finalScheme);
  }
  EXPECT_EQ(other.requests().size(), 1u);
}

TEST_F(LTKHTTPFetcherTest, ETagsMakeGetsConditionalAnd304sAreAnsweredFromTheHistory) {
  etagRoute(server, {{"/r/doc", "fresh document"}, {"/r/a", std::string(60, 'a')}, {"/r/b", std::string(50, 'b')}});
  auto conditionSent = [&](std::size_t index) { return server.requests().at(index).header("If-None-Match"); };
  auto get = [&](const std::string& path, const std::shared_ptr<LTKHTTPFetchHistory>& history,
                 std::shared_ptr<LTKHTTPFetcher>* kept = nullptr) {
    auto fetcher = fetcherFor(path, server);
    fetcher->setFetchHistory(history);
    if (kept) *kept = fetcher;
    return fetch(fetcher);
  };

  {
    SCOPED_TRACE("bodies kept");
    auto history = std::make_shared<LTKHTTPFetchHistory>(1000, LTKHTTPFetchHistory::CacheETaggedData::Yes);
    EXPECT_EQ(get("/r/doc", history).body(), "fresh document");
    std::shared_ptr<LTKHTTPFetcher> second;
    Outcome again = get("/r/doc", history, &second);
    EXPECT_EQ(conditionSent(1), "\"/r/doc\"");
    EXPECT_FALSE(again.error);
    EXPECT_EQ(again.body(), "fresh document");
    EXPECT_EQ(second->statusCode(), 304);
    EXPECT_EQ(second->downloadedLength(), 14u);

    auto own = fetcherFor("/r/doc", server);
    own->setFetchHistory(history);
    own->mutableRequest()->setHeader("If-None-Match", "\"/r/doc\"");
    EXPECT_EQ(fetch(own).code(), 304) << "the caller's own condition gets the status";
    EXPECT_EQ(get("/r/doc", history).body(), "fresh document");
    EXPECT_EQ(conditionSent(3), "") << "and the stored entry is gone";

    auto overridden = fetcherFor("/r/doc", server);
    overridden->setFetchHistory(history);
    overridden->mutableRequest()->setMethod("POST");
    overridden->mutableRequest()->setHeader("X-HTTP-Method-Override", "GET");
    fetch(overridden);
    EXPECT_EQ(conditionSent(4), "\"/r/doc\"") << "a POST that stands for a GET counts as one";
  }
  server.requests().clear();
  {
    SCOPED_TRACE("ETags only");
    auto history = std::make_shared<LTKHTTPFetchHistory>();
    history->setShouldRememberETags(true);
    get("/r/doc", history);
    Outcome again = get("/r/doc", history);
    EXPECT_EQ(again.domain(), kLTKHTTPFetcherStatusDomain);
    EXPECT_EQ(again.code(), 304);
  }
  server.requests().clear();
  {
    SCOPED_TRACE("capacity 100: a 60- and then a 50-byte body");
    auto history = std::make_shared<LTKHTTPFetchHistory>(100, LTKHTTPFetchHistory::CacheETaggedData::Yes);
    get("/r/a", history);
    clock->advance(Duration(1));
    get("/r/b", history);
    get("/r/a", history);
    EXPECT_EQ(conditionSent(2), "") << "the older body made room";
  }
}

TEST_F(LTKHTTPFetcherTest, AConditionalGetUnderWaySparesItsEntryForLessThanTheInterval) {
  auto& aRoute = etagRoute(server, {{"/r/a", std::string(60, 'a')}}, "/r/a");
  etagRoute(server, {{"/r/b", std::string(50, 'b')}}, "/r/b");
  struct Case {
    const char* name;
    double secondsLater;  // from the conditional GET of /r/a going out to /r/b arriving
    long code;            // of the conditional GET: 0 when its 304 is answered from the history
  };
  const Case cases[] = {{"59 s later", 59, 0}, {"60 s later", 60, 304}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    aRoute.clearFaults();
    auto history = std::make_shared<LTKHTTPFetchHistory>(100, LTKHTTPFetchHistory::CacheETaggedData::Yes);
    auto fetcher = [&](const char* path) {
      auto f = fetcherFor(path, server);
      f->setFetchHistory(history);
      return f;
    };
    fetch(fetcher("/r/a"));
    aRoute.holdReplies();
    auto conditional = fetcher("/r/a");
    auto reply = start(*conditional);
    ASSERT_TRUE(aRoute.waitUntilHeld(1, std::chrono::seconds(30)));
    clock->advance(Duration(c.secondsLater));
    fetch(fetcher("/r/b"));
    aRoute.release();
    runUntil([&] { return reply->calls > 0; });
    EXPECT_EQ(reply->code(), c.code);
    if (c.code == 0) {
      EXPECT_EQ(reply->body(), std::string(60, 'a'));
    }
  }
}

TEST_F(LTKHTTPFetcherTest, CookieStorageMethodsDecideWhatIsSentAndKept) {
  server.route("GET", "/set", [](ServerRequest& in, ServerResponse& out) {
    out.addHeader("Set-Cookie", "fresh=1; Path=/");
    out.setBody("cookie=" + in.header("Cookie"), "text/plain");
  });
  using Method = LTKCookieStorageMethod;
  struct Case {
    const char* name;
    Method method;
    bool withHistory;
    std::string sent;  // the "Cookie" field of the first request
    std::string sentAgain;
  };
  const Case cases[] = {
      {"0: the class-wide storage", Method::StaticCookieStorage, false, "cookie=static=0", "cookie=static=0; fresh=1"},
      {"1: the history's storage", Method::FetchHistory, true, "cookie=history=1", "cookie=history=1; fresh=1"},
      {"2: the platform's store", Method::SystemDefault, false, "cookie=platform=2", "cookie=platform=2; fresh=1"},
      {"3: none", Method::None, false, "cookie=", "cookie="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LTKHTTPFetcher::staticCookieStorage()->removeAllCookies();
    LTKHTTPFetcher::staticCookieStorage()->setCookies({cookieWithValue("static", "0", "127.0.0.1")});
    platform::HttpCookieStorage::shared().removeAllCookies();
    platform::HttpCookieStorage::shared().setCookie(cookieWithValue("platform", "2", "127.0.0.1"));
    auto history = std::make_shared<LTKHTTPFetchHistory>();
    history->ownCookieStorage()->setCookies({cookieWithValue("history", "1", "127.0.0.1")});

    auto once = [&] {
      auto fetcher = fetcherFor("/set", server);
      if (c.withHistory) fetcher->setFetchHistory(history);
      fetcher->setCookieStorageMethod(c.method);
      EXPECT_EQ(fetcher->mutableRequest()->shouldHandleCookies(), c.method == Method::SystemDefault);
      return fetch(fetcher).body();
    };
    EXPECT_EQ(once(), c.sent);
    EXPECT_EQ(once(), c.sentAgain);
  }

  // A fetcher begun again sends the storage's cookies once, after the
  // caller's own.
  auto fetcher = fetcherFor("/set", server);
  fetcher->mutableRequest()->setHeader("Cookie", "mine=x");
  LTKHTTPFetcher::staticCookieStorage()->removeAllCookies();
  EXPECT_EQ(fetch(fetcher).body(), "cookie=mine=x");
  EXPECT_EQ(fetch(fetcher).body(), "cookie=mine=x; fresh=1");
  EXPECT_EQ(fetch(fetcher).body(), "cookie=mine=x; fresh=1");
}

TEST_F(LTKHTTPFetcherTest, CredentialsAnswerChallengesOfTheirOwnServerOnly) {
  const UrlCredential right{"user", "pass"};
  auto guarded = [right](const char* field, const char* challengeField, int status) {
    return [=](ServerRequest& in, ServerResponse& out) {
      if (in.header(field) == right.basicAuthorization()) {
        out.setBody("welcome", "text/plain");
        return;
      }
      out.setStatus(status);
      out.setHeader(challengeField, R"(Basic realm="files")");
    };
  };
  LoopbackServer elsewhere;
  server.route("GET", "/secret", guarded("Authorization", "WWW-Authenticate", 401));
  server.route("GET", "/proxied", guarded("Proxy-Authorization", "Proxy-Authenticate", 407));
  server.route("GET", "/away", [&elsewhere](ServerRequest&, ServerResponse& out) {
    out.setStatus(302);
    out.setHeader("Location", elsewhere.url("/secret"));
  });
  elsewhere.route("GET", "/secret", guarded("Authorization", "WWW-Authenticate", 401));

  struct Case {
    const char* name;
    const char* path;
    std::optional<UrlCredential> credential;
    std::optional<UrlCredential> proxyCredential;
    long code;            // 0: success
    std::size_t served;   // requests the first server saw
  };
  const Case cases[] = {
      {"the right credential", "/secret", right, std::nullopt, 0, 2},
      {"a wrong one is tried three times", "/secret", UrlCredential{"user", "guess"}, std::nullopt, -2, 4},
      {"none", "/secret", std::nullopt, std::nullopt, -2, 1},
      {"the proxy's credential for the proxy", "/proxied", std::nullopt, right, 0, 2},
      {"not the server's credential for the proxy", "/proxied", right, std::nullopt, -2, 1},
      {"not the proxy's credential for the server", "/secret", std::nullopt, right, -2, 1},
      {"not for a host reached by a redirect", "/away", right, std::nullopt, -2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.requests().clear();
    elsewhere.requests().clear();
    auto fetcher = fetcherFor(c.path, server);
    fetcher->setCredential(c.credential);
    fetcher->setProxyCredential(c.proxyCredential);
    Outcome outcome = fetch(fetcher);
    EXPECT_EQ(server.requests().size(), c.served);
    if (c.code == 0) {
      EXPECT_FALSE(outcome.error) << outcome.error->description();
      EXPECT_EQ(outcome.body(), "welcome");
      continue;
    }
    EXPECT_EQ(outcome.domain(), kLTKHTTPFetcherErrorDomain);
    EXPECT_EQ(outcome.code(), c.code);
    auto challenge =
        outcome.error->userInfo().get(kLTKHTTPFetcherErrorChallengeKey).asObject<platform::UrlAuthenticationChallenge>();
    ASSERT_TRUE(challenge);
    EXPECT_EQ(challenge->protectionSpace().realm, "files");
    const std::string shown = outcome.error->description();
    EXPECT_EQ(shown.find("guess"), std::string::npos) << shown;
  }
  EXPECT_FALSE(elsewhere.requests().at(0).hasHeader("Authorization"));
}

TEST_F(LTKHTTPFetcherTest, StreamedBodiesAreSentWholeEveryTimeOrNotAtAll) {
  server.route("POST", "/moved", [](ServerRequest&, ServerResponse& out) {
    out.setStatus(307);
    out.setHeader("Location", "/echo");
  });
  server.route("POST", "/echo", [](ServerRequest& in, ServerResponse& out) { out.setBody(in.body(), "text/plain"); });
  const std::string body = "a streamed body";
  auto streamOf = [body](std::shared_ptr<int> opens, int allowed) {
    return platform::BodyStream{[body, opens, allowed]() -> platform::BodyReader {
                                  if (++*opens > allowed) return {};
                                  return [body, at = std::size_t(0)](std::uint8_t* out, std::size_t n) mutable {
                                    n = std::min(n, body.size() - at);
                                    std::copy_n(body.data() + at, n, out);
                                    at += n;
                                    return static_cast<std::int64_t>(n);
                                  };
                                },
                                static_cast<std::int64_t>(body.size())};
  };
  auto opens = std::make_shared<int>(0);
  auto fetcher = fetcherFor("/moved", server);
  fetcher->setPostStream(streamOf(opens, 100));
  std::int64_t sent = 0;
  std::int64_t expected = 0;
  fetcher->setSentDataBlock([&](std::int64_t, std::int64_t total, std::int64_t all) {
    sent = total;
    expected = all;
  });
  Outcome outcome = fetch(fetcher);
  EXPECT_EQ(outcome.body(), body);
  EXPECT_EQ(sent, static_cast<std::int64_t>(body.size()));
  EXPECT_EQ(expected, static_cast<std::int64_t>(body.size()));
  EXPECT_EQ(*opens, 2);
  EXPECT_EQ(server.requests().at(0).body, body);
  EXPECT_EQ(server.requests().at(1).method, "POST");

  auto once = fetcherFor("/moved", server);
  once->setPostStream(streamOf(std::make_shared<int>(0), 1));
  outcome = fetch(once);
  EXPECT_EQ(outcome.domain(), platform::kUrlErrorDomain);
  EXPECT_EQ(outcome.code(), platform::UrlErrorCode::RequestBodyStreamExhausted);
  EXPECT_EQ(server.requests().size(), 3u) << "nothing short was sent";
}

// Signs requests with a bearer token when the test tells it to answer.
class TestAuthorizer final : public LTKFetcherAuthorizationProtocol {
 public:
  void authorizeRequest(const LTKMutableRequest& request, FinishedHandler finished) override {
    pending_ = request;
    finished_ = std::move(finished);
  }
  void answer(std::optional<Error> failure = std::nullopt) {
    auto request = std::exchange(pending_, nullptr);
    auto finished = std::exchange(finished_, nullptr);
    if (!failure) request->setHeader("Authorization", "Bearer token");
    finished(*this, request, failure);
  }
  bool isWaiting() const { return finished_ != nullptr; }
  void stopAuthorization() override {}
  void stopAuthorizationForRequest(const LTKMutableRequest& request) override {
    ++stops;
    if (request == pending_) {
      pending_.reset();
      finished_ = nullptr;
    }
  }
  bool isAuthorizingRequest(const LTKMutableRequest& request) override { return request == pending_; }
  bool isAuthorizedRequest(const LTKMutableRequest& request) override {
    return request->headers().contains("Authorization");
  }
  std::string userEmail() const override { return "user@example.test"; }

  int stops = 0;

 private:
  LTKMutableRequest pending_;
  FinishedHandler finished_;
};

TEST_F(LTKHTTPFetcherTest, TheAuthorizerSignsTheRequestBeforeItGoesOut) {
  server.route("GET", "/api", [](ServerRequest& in, ServerResponse& out) {
    out.setBody("auth=" + in.header("Authorization"), "text/plain");
  });
  auto authorizer = std::make_shared<TestAuthorizer>();
  auto fetcherWith = [&] {
    auto fetcher = fetcherFor("/api", server);
    fetcher->setAuthorizer(authorizer);
    return fetcher;
  };

  auto signedFetch = fetcherWith();
  bool begun = false;
  auto outcome = start(*signedFetch, &begun);
  EXPECT_TRUE(begun);
  EXPECT_TRUE(signedFetch->isFetching());
  ASSERT_TRUE(authorizer->isWaiting());
  authorizer->answer();
  runUntil([&] { return outcome->calls > 0; });
  EXPECT_EQ(outcome->body(), "auth=Bearer token");

  auto refused = fetcherWith();
  outcome = start(*refused);
  authorizer->answer(Error("auth.test", 7));
  runUntil([&] { return outcome->calls > 0; });
  EXPECT_EQ(outcome->domain(), "auth.test");
  EXPECT_EQ(outcome->code(), 7);

  auto stopped = fetcherWith();
  outcome = start(*stopped);
  const int stopsBefore = authorizer->stops;
  stopped->stopFetching();
  EXPECT_FALSE(authorizer->isWaiting());
  EXPECT_EQ(authorizer->stops, stopsBefore + 1);
  EXPECT_FALSE(stopped->isFetching());

  auto alreadySigned = fetcherWith();
  alreadySigned->mutableRequest()->setHeader("Authorization", "Bearer own");
  EXPECT_EQ(fetch(alreadySigned).body(), "auth=Bearer own");
  settle();
  EXPECT_EQ(outcome->calls, 0) << "the stopped fetch called nothing";
  EXPECT_EQ(server.requests().size(), 3u);
}

// Holds back every fetcher until the test starts it.
class HoldingService final : public LTKHTTPFetcherServiceProtocol {
 public:
  bool fetcherShouldBeginFetching(const std::shared_ptr<LTKHTTPFetcher>& fetcher) override {
    held.push_back(fetcher);
    return false;
  }
  void fetcherDidStop(const std::shared_ptr<LTKHTTPFetcher>&) override { ++stopped; }
  std::shared_ptr<LTKHTTPFetcher> fetcherWithRequest(std::optional<UrlRequest> request) override {
    return LTKHTTPFetcher::fetcherWithRequest(std::move(request));
  }
  bool isDelayingFetcher(const std::shared_ptr<LTKHTTPFetcher>& fetcher) override {
    return std::find(held.begin(), held.end(), fetcher) != held.end();
  }
  std::shared_ptr<platform::DispatchQueue> delegateQueue() const override { return nullptr; }
  void setDelegateQueue(std::shared_ptr<platform::DispatchQueue>) override {}

  std::vector<std::shared_ptr<LTKHTTPFetcher>> held;
  int stopped = 0;
};

TEST_F(LTKHTTPFetcherTest, AServiceMayHoldTheFetchBackAndStartItLater) {
  server.route("GET", "/doc", answer("doc"));
  auto service = std::make_shared<HoldingService>();
  auto fetcher = fetcherFor("/doc", server);
  fetcher->setService(service);
  bool begun = false;
  auto outcome = start(*fetcher, &begun);
  EXPECT_TRUE(begun);
  EXPECT_TRUE(fetcher->isFetching());
  ASSERT_EQ(service->held.size(), 1u);

  service->held.clear();
  EXPECT_TRUE(fetcher->beginFetch(LTKHTTPFetcher::MayDelay::No, LTKHTTPFetcher::MayAuthorize::Yes));
  runUntil([&] { return outcome->calls > 0; });
  EXPECT_EQ(outcome->body(), "doc");
  EXPECT_EQ(service->stopped, 1);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(LTKHTTPFetcherTest, StopFetchingAnnouncesTheStopOnceAndCallsNothing) {
  auto& route = server.route("GET", "/slow", answer("late")).holdReplies();
  auto fetcher = fetcherFor("/slow", server);
  fetcher->setDownloadPath(filePath("slow.bin"));
  Announcements announced(*fetcher);
  auto outcome = start(*fetcher);
  ASSERT_TRUE(route.waitUntilHeld(1, std::chrono::seconds(30)));
  EXPECT_TRUE(fetcher->isFetching());
  EXPECT_EQ(temporaryFiles().size(), 1u);

  fetcher->stopFetching();
  fetcher->stopFetching();
  route.release();
  settle();
  EXPECT_EQ(outcome->calls, 0);
  EXPECT_EQ(announced.starts, 1);
  EXPECT_EQ(announced.stops, 1);
  EXPECT_FALSE(fetcher->isFetching());
  EXPECT_TRUE(temporaryFiles().empty());
  EXPECT_FALSE(fetcher->completionBlock());
}

TEST_F(LTKHTTPFetcherTest, ABeginThatCannotStartReportsAfterItReturns) {
  for (const char* url : {"", "not a url"}) {
    SCOPED_TRACE(url);
    auto fetcher = fetcherFor(url);
    bool begun = true;
    auto outcome = start(*fetcher, &begun);
    EXPECT_FALSE(begun);
    EXPECT_EQ(outcome->calls, 0) << "not yet";
    runUntil([&] { return outcome->calls > 0; });
    EXPECT_EQ(outcome->domain(), kLTKHTTPFetcherErrorDomain);
    EXPECT_EQ(outcome->code(), -1);
    EXPECT_FALSE(fetcher->completionBlock());
  }

  // A connection factory that makes nothing fails the same way.
  LTKHTTPFetcher::setConnectionClass([](auto&&...) { return nullptr; });
  server.route("GET", "/doc", answer("doc"));
  auto fetcher = fetcherFor("/doc", server);
  fetcher->setDownloadPath(filePath("doc.bin"));
  Outcome outcome = fetch(fetcher);
  LTKHTTPFetcher::setConnectionClass(nullptr);
  EXPECT_EQ(outcome.code(), -1);
  EXPECT_TRUE(temporaryFiles().empty());
  EXPECT_EQ(fetch(fetcherFor("/doc", server)).body(), "doc") << "the platform's connections are back";
}

TEST_F(LTKHTTPFetcherTest, ASecondBeginIsRefusedAndTheRunningFetchGoesOn) {
  auto& route = server.route("GET", "/slow", answer("the body")).holdReplies();
  auto fetcher = fetcherFor("/slow", server);
  fetcher->setDownloadPath(filePath("slow.bin"));
  auto first = start(*fetcher);
  ASSERT_TRUE(route.waitUntilHeld(1, std::chrono::seconds(30)));

  struct Refused : LTKHTTPFetcherDelegate {
    void fetcherFinished(LTKHTTPFetcher&, const LTKData&, const std::optional<Error>& e) override { codes.push_back(e->code()); }
    std::vector<long> codes;
  };
  auto refused = std::make_shared<Refused>();
  EXPECT_FALSE(fetcher->beginFetchWithDelegate(refused));
  bool begun = true;
  auto second = start(*fetcher, &begun);
  EXPECT_FALSE(begun);
  runUntil([&] { return second->calls > 0 && !refused->codes.empty(); });
  EXPECT_EQ(second->code(), -1);
  EXPECT_EQ(refused->codes, std::vector<long>{-1});

  route.release();
  runUntil([&] { return first->calls > 0; });
  EXPECT_FALSE(first->error);
  EXPECT_EQ(readFile(filePath("slow.bin")), "the body");
  EXPECT_EQ(second->calls, 1);
  EXPECT_EQ(refused->codes.size(), 1u);
}

TEST_F(LTKHTTPFetcherTest, RunningOutOfBackgroundTimeFailsTheFetch) {
  auto& route = server.route("GET", "/slow", answer("late")).holdReplies();
  auto& app = platform::Application::sharedApplication();
  auto fetcher = fetcherFor("/slow", server);
  fetcher->setShouldFetchInBackground(true);
  Announcements announced(*fetcher);
  auto outcome = start(*fetcher);
  ASSERT_TRUE(route.waitUntilHeld(1, std::chrono::seconds(30)));
  EXPECT_EQ(app.backgroundTaskCount(), 1u);

  app.expireBackgroundTasks();
  EXPECT_EQ(outcome->calls, 1);
  EXPECT_EQ(outcome->domain(), kLTKHTTPFetcherErrorDomain);
  EXPECT_EQ(outcome->code(), -6);
  EXPECT_EQ(app.backgroundTaskCount(), 0u);
  EXPECT_EQ(announced.stops, 1);
  route.release();
  settle();
  EXPECT_EQ(outcome->calls, 1);

  // A fetch that ends in time ends its task.
  server.route("GET", "/doc", answer("doc"));
  auto quick = fetcherFor("/doc", server);
  quick->setShouldFetchInBackground(true);
  fetch(quick);
  EXPECT_EQ(app.backgroundTaskCount(), 0u);
}

TEST_F(LTKHTTPFetcherTest, CallbacksArriveOnTheDelegateQueue) {
  server.route("GET", "/doc", answer(std::string(200'000, 'q')));
  auto queue = platform::DispatchQueue::serial("fetcher.test");
  std::atomic<bool> progressOnQueue{true};
  std::atomic<int> progressCalls{0};
  struct Case {
    const char* name;
    std::string url;
    long code;
  };
  const Case cases[] = {{"a fetch", server.url("/doc"), 0}, {"a failure to begin", "", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fetcher = fetcherFor(c.url);
    fetcher->setDelegateQueue(queue);
    fetcher->setReceivedDataBlock([&](const Bytes*) {
      progressOnQueue = progressOnQueue && queue->isCurrent();
      ++progressCalls;
    });
    auto outcome = start(*fetcher);
    // From another thread the wait does not run a loop; it is woken.
    std::thread waiter([&] { fetcher->waitForCompletionWithTimeout(Duration(60)); });
    waiter.join();
    queue->sync([] {});
    EXPECT_EQ(outcome->calls, 1);
    EXPECT_TRUE(outcome->onQueue);
    EXPECT_EQ(outcome->code(), c.code);
  }
  EXPECT_TRUE(progressOnQueue);
  EXPECT_GT(progressCalls, 0);
}

TEST_F(LTKHTTPFetcherTest, WaitingRunsTheLoopUntilTheCallbacksAreReleased) {
  server.route("GET", "/doc", answer("doc"));
  auto fetcher = fetcherFor("/doc", server);
  auto outcome = start(*fetcher);
  fetcher->waitForCompletionWithTimeout(Duration(60));
  EXPECT_EQ(outcome->calls, 1);
  EXPECT_EQ(outcome->body(), "doc");

  // The timeout is counted on the current clock.
  auto& route = server.route("GET", "/slow", answer("late")).holdReplies();
  auto slow = fetcherFor("/slow", server);
  auto late = start(*slow);
  std::thread ticker([&] {
    route.waitUntilHeld(1, std::chrono::seconds(30));
    clock->awaitSleepers(1);
    clock->advance(Duration(5));
  });
  slow->waitForCompletionWithTimeout(Duration(5));
  ticker.join();
  EXPECT_EQ(late->calls, 0);
  EXPECT_TRUE(slow->isFetching());
  slow->stopFetching();
  route.release();
}

TEST_F(LTKHTTPFetcherTest, PropertiesCommentAndDescription) {
  auto fetcher = fetcherFor("http://h.test/x");
  EXPECT_EQ(fetcher->comment(), "(No fetcher comment set)");
  fetcher->setCommentWithFormat("fetch %d of %@", 2, "many");
  EXPECT_EQ(fetcher->comment(), "fetch 2 of many");
  EXPECT_TRUE(fetcher->description().starts_with("LTKHTTPFetcher 0x")) << fetcher->description();
  EXPECT_TRUE(fetcher->description().ends_with("(http://h.test/x)")) << fetcher->description();
  EXPECT_EQ(fetcherFor("https://me:secret@h.test/x")->description().find("secret"), std::string::npos);

  fetcher->setProperty("a", 1);
  fetcher->addPropertiesFromDictionary(platform::Dictionary{{"b", "two"}, {"a", 3}});
  fetcher->setProperty("b", platform::Value());
  EXPECT_EQ(fetcher->properties(), (platform::Dictionary{{"a", 3}}));
  EXPECT_EQ(fetcher->propertyForKey("a"), platform::Value(3));
  EXPECT_TRUE(fetcher->propertyForKey("b").isNull());

  fetcher->setMutableRequest(UrlRequest(*Url::parse("http://h.test/y")));
  EXPECT_FALSE(fetcher->mutableRequest()->shouldHandleCookies()) << "a later request follows the storage method too";

  auto history = std::make_shared<LTKHTTPFetchHistory>();
  fetcher->setFetchHistory(history);
  EXPECT_EQ(fetcher->cookieStorageMethod(), LTKCookieStorageMethod::FetchHistory);
  EXPECT_EQ(fetcher->cookieStorage(), history->cookieStorage());
  fetcher->setFetchHistory(nullptr);
  EXPECT_EQ(fetcher->cookieStorageMethod(), LTKCookieStorageMethod::StaticCookieStorage);
  EXPECT_EQ(fetcher->cookieStorage(), LTKHTTPFetcher::staticCookieStorage());
}

}  // namespace
}  // namespace fv
