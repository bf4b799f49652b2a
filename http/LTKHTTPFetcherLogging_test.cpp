#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/HttpTestSupport.h"
#include "http/LTKHTTPFetcher.h"
#include "platform/core/Clock.h"
#include "platform/core/Data.h"
#include "platform/runtime/Dispatch.h"
#include "platform/runtime/RunLoop.h"
#include "platform/storage/Sandbox.h"
#include "testing/LoopbackServer.h"
#include "testing/oauth/OAuthProvider.h"

namespace fv {
namespace {

using fvtest::LoopbackServer;
using fvtest::ServerRequest;
using fvtest::ServerResponse;
using platform::Duration;
using platform::RunLoop;

std::string readLogFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t countOf(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) ++count;
  return count;
}

// The stamp the log gives a moment, computed apart from the product.
std::string expectedStamp(platform::Date date) {
  const auto seconds = static_cast<std::time_t>(date.secondsSince1970);
  std::tm local{};
  localtime_r(&seconds, &local);
  char buffer[48];
  std::strftime(buffer, sizeof buffer, "%d_%I-%M-%S", &local);
  return std::to_string(local.tm_mon + 1) + "-" + buffer + (local.tm_hour < 12 ? "AM" : "PM");
}

class LTKHTTPFetcherLoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LTKHTTPFetcher::resetLogging();
    LTKHTTPFetcher::setLoggingProcessName("App");
  }
  void TearDown() override { LTKHTTPFetcher::resetLogging(); }

  std::filesystem::path logDirectory() const {
    return std::filesystem::path(sandbox.documentsDirectory()) / "LTKHTTPDebugLogs";
  }
  std::filesystem::path runFolder() const {
    return logDirectory() / ("App_log_" + LTKHTTPFetcher::loggingDateStamp());
  }
  // Every file of the run folder, and the fetcher's log, as one text.
  std::string everythingLogged(const LTKHTTPFetcher& fetcher) const {
    std::string all = fetcher.log().value_or("");
    for (const auto& entry : std::filesystem::directory_iterator(runFolder())) all += readLogFile(entry.path());
    return all;
  }
  std::shared_ptr<fvtest::FetchOutcome> fetch(LTKHTTPFetcher& fetcher) {
    auto outcome = fvtest::beginRecording(fetcher);
    fvtest::runLoopUntil(*loop, [&] { return outcome->calls > 0 && !fetcher.isFetching(); });
    return outcome;
  }

  platform::ScopedTemporarySandbox scopedSandbox;
  platform::Sandbox& sandbox = *platform::Sandbox::current();
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  platform::ScopedClock scopedClock{clock};
  std::shared_ptr<RunLoop> loop = RunLoop::current();
};

TEST_F(LTKHTTPFetcherLoggingTest, LoggingOffWritesNothing) {
  LoopbackServer server;
  server.route("GET", "/doc", fvtest::answer("doc"));
  auto fetcher = LTKHTTPFetcher::fetcherWithURLString(server.url("/doc"));
  fetch(*fetcher);
  EXPECT_FALSE(fetcher->log());
  EXPECT_FALSE(std::filesystem::exists(logDirectory()));
}

TEST_F(LTKHTTPFetcherLoggingTest, TokenFetchIsLoggedWithItsSecretsSnipped) {
  fvtest::OAuthProvider provider;
  fvtest::OAuthUser user;
  user.sub = "user-1";
  user.email = "user@example.org";
  provider.addUser(user);
  const std::string code = provider.issueCode();
  LTKHTTPFetcher::setLoggingEnabled(true);
  auto fetcher = LTKHTTPFetcher::fetcherWithURLString(provider.tokenUrl());
  const auto& options = provider.options();
  fetcher->mutableRequest()->setHeader("Content-Type", "application/x-www-form-urlencoded");
  fetcher->mutableRequest()->setHeader("Authorization", "Bearer bearer-secret-42");
  fetcher->setPostData(platform::toBytes("grant_type=authorization_code&code=" + code + "&client_id=" +
                                         options.clientId + "&client_secret=" + options.clientSecret +
                                         "&redirect_uri=urn%3Aietf%3Awg%3Aoauth%3A2.0%3Aoob"));
  auto outcome = fetch(*fetcher);
  ASSERT_FALSE(outcome->error) << outcome->error->description();
  const auto reply = LTKHTTPFetcher::JSONObjectWithData(*outcome->data).value_or(platform::Value());

  EXPECT_EQ(runFolder(), logDirectory() / ("App_log_" + expectedStamp(clock->now())));
  const std::string text = readLogFile(runFolder() / "fetch_1.txt");
  const std::string html = readLogFile(runFolder() / LTKHTTPFetcher::htmlFileName());
  EXPECT_NE(html.find("<title>App HTTP fetch log "), std::string::npos);
  EXPECT_NE(html.find("<a href='fetch_1.txt'>"), std::string::npos);
  EXPECT_EQ(text, fetcher->log().value_or("") + "-----------------------------------------------------------\n");

  const std::string all = everythingLogged(*fetcher);
  for (const std::string& secret : {code, options.clientSecret, std::string("bearer-secret-42"),
                                   reply["access_token"].asString().str(), reply["refresh_token"].asString().str(),
                                   reply["id_token"].asString().str()}) {
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(text.find("grant_type=authorization_code&code=_snip_&client_id=" + options.clientId +
                      "&client_secret=_snip_&redirect_uri=urn%3Aietf%3Awg"),
            std::string::npos);
  EXPECT_NE(text.find("  Authorization: Bearer _snip_\n"), std::string::npos);
  EXPECT_NE(text.find("\"access_token\" : \"_snip_\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"token_type\" : \"Bearer\""), std::string::npos);

  // Owner-only, and the newest link points at this run.
  struct stat info {};
  ASSERT_EQ(::stat(runFolder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((runFolder() / "fetch_1.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(std::filesystem::read_symlink(logDirectory() / "App_log_newest.html"),
            runFolder() / LTKHTTPFetcher::htmlFileName());
}

TEST_F(LTKHTTPFetcherLoggingTest, AnExistingRunFolderOfTheSameNameGivesTheNextFreeSuffix) {
  LoopbackServer server;
  server.route("GET", "/doc", fvtest::answer("doc"));
  LTKHTTPFetcher::setLoggingEnabled(true);
  const std::string base = "App_log_" + LTKHTTPFetcher::loggingDateStamp();
  std::filesystem::create_directories(logDirectory() / base);
  auto fetcher = LTKHTTPFetcher::fetcherWithURLString(server.url("/doc"));
  fetch(*fetcher);
  EXPECT_TRUE(std::filesystem::exists(logDirectory() / (base + "_2") / "fetch_1.txt"));
  EXPECT_TRUE(std::filesystem::is_empty(logDirectory() / base));
}

TEST_F(LTKHTTPFetcherLoggingTest, ResponsesAndBodiesGetTheirFilesAndLines) {
  LoopbackServer server;
  server.route("GET", "/image", [](ServerRequest&, ServerResponse& out) {
    std::string png = "\x89PNG\r\n\x1a\n";
    png.resize(100, '\xff');
    out.setBody(png, "image/png");
  });
  server.route("GET", "/feed", [](ServerRequest&, ServerResponse& out) { out.setBody("<feed/>", "application/xml"); });
  server.route("POST", "/upload", fvtest::answer("ok"));
  server.route("GET", "/old", [&](ServerRequest&, ServerResponse& out) {
    out.setStatus(302);
    out.setHeader("Location", server.url("/doc"));
  });
  server.route("GET", "/doc", fvtest::answer("doc"));
  LTKHTTPFetcher::setLoggingEnabled(true);

  fetch(*LTKHTTPFetcher::fetcherWithURLString(server.url("/image")));
  EXPECT_EQ(readLogFile(runFolder() / "fetch_1_response.png").size(), 100u);
  std::string html = readLogFile(runFolder() / LTKHTTPFetcher::htmlFileName());
  EXPECT_NE(html.find("data: 100 bytes, <code>image/png</code><br><a href=\"fetch_1_response.png\"><img "
                      "src='fetch_1_response.png' alt='image'"),
            std::string::npos);
  EXPECT_NE(readLogFile(runFolder() / "fetch_1.txt").find("<<100 bytes>>"), std::string::npos);

  fetch(*LTKHTTPFetcher::fetcherWithURLString(server.url("/feed")));
  EXPECT_EQ(readLogFile(runFolder() / "fetch_2_response.xml"), "<feed/>");
  html = readLogFile(runFolder() / LTKHTTPFetcher::htmlFileName());
  EXPECT_NE(html.find("<a href=\"fetch_2_response.xml\">xml</a>"), std::string::npos);

  // A multipart body: the text part as it is, the binary one by its size.
  auto upload = LTKHTTPFetcher::fetcherWithURLString(server.url("/upload"));
  upload->mutableRequest()->setHeader("Content-Type", "multipart/related; boundary=END");
  const std::string binary = std::string("\xff\xfe\x00\x01", 4) + std::string(60, '\x80');
  upload->setPostData(platform::toBytes("--END\r\nContent-Type: text/plain\r\n\r\nhello part\r\n--END\r\n"
                                        "Content-Type: image/png\r\n\r\n" +
                                        binary + "\r\n--END--\r\n"));
  fetch(*upload);
  const std::string uploadText = readLogFile(runFolder() / "fetch_3.txt");
  EXPECT_NE(uploadText.find("Content-Type: text/plain\r\n\r\nhello part"), std::string::npos);
  EXPECT_NE(uploadText.find("\r\nContent-Type: image/png\r<<70 bytes>>\r"), std::string::npos) << uploadText;

  // A redirect is an entry of its own, and the next says where it came from.
  auto redirected = LTKHTTPFetcher::fetcherWithURLString(server.url("/old"));
  fetch(*redirected);
  html = readLogFile(runFolder() / LTKHTTPFetcher::htmlFileName());
  EXPECT_EQ(countOf(html, "redirected from 127.0.0.1"), 1u);
  EXPECT_NE(readLogFile(runFolder() / "fetch_5.txt").find("Redirected from 127.0.0.1\n"), std::string::npos);
  EXPECT_NE(readLogFile(runFolder() / "fetch_4.txt").find("Response: status 302\n"), std::string::npos);
}

TEST_F(LTKHTTPFetcherLoggingTest, SecretsNeverReachTheLogAndPageTextIsEscaped) {
  LoopbackServer server;
  server.route("POST", "/any", [](ServerRequest&, ServerResponse& out) {
    out.setHeader("Set-Cookie", "SID=cookie-set-secret; Path=/; HttpOnly");
    out.setBody(R"({"data":{"access_token":"nested-access-secret","refresh_token":"nested-refresh-secret"},)"
                R"("id_token":"id-token-secret"})",
                "application/json");
  });
  LTKHTTPFetcher::setLoggingEnabled(true);
  struct Case {
    const char* name;
    std::string query;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> secrets;
  };
  const Case cases[] = {
      {"revocation", "", "token=revoked-secret", {}, {"revoked-secret"}},
      {"assertion grant", "", "grant_type=jwt&assertion=assertion-secret", {}, {"assertion-secret"}},
      {"basic authorization", "", "a=1", {{"Authorization", "Basic dXNlcjpwYXNzLXNlY3JldA=="}},
       {"dXNlcjpwYXNzLXNlY3JldA=="}},
      {"cookie", "", "a=1", {{"Cookie", "SID=cookie-secret; other=cookie-secret-2"}}, {"cookie-secret"}},
      {"query token", "?alt=json&access_token=query-secret", "a=1", {}, {"query-secret"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fetcher = LTKHTTPFetcher::fetcherWithURLString(server.url("/any") + c.query);
    fetcher->setComment("<script>alert(1)</script>");
    for (const auto& [name, value] : c.headers) fetcher->mutableRequest()->setHeader(name, value);
    fetcher->setPostData(platform::toBytes(c.body));
    fetch(*fetcher);
    const std::string all = everythingLogged(*fetcher);
    std::vector<std::string> secrets = c.secrets;
    secrets.insert(secrets.end(), {"cookie-set-secret", "nested-access-secret", "nested-refresh-secret",
                                   "id-token-secret"});
    for (const auto& secret : secrets) EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  }
  const std::string html = readLogFile(runFolder() / LTKHTTPFetcher::htmlFileName());
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
}

TEST_F(LTKHTTPFetcherLoggingTest, FetchesFinishingTogetherGetDistinctNumbersAndWholeEntries) {
  LoopbackServer server;
  server.route("GET", "/doc", fvtest::answer(std::string(2000, 'x')));
  LTKHTTPFetcher::setLoggingEnabled(true);
  auto queue = platform::DispatchQueue::global();
  std::vector<std::shared_ptr<LTKHTTPFetcher>> fetchers;
  for (int i = 0; i < 8; ++i) {
    auto fetcher = LTKHTTPFetcher::fetcherWithURLString(server.url("/doc"));
    fetcher->setDelegateQueue(queue);
    fetcher->setComment("fetch number " + std::to_string(i));
    fvtest::beginRecording(*fetcher);
    fetchers.push_back(fetcher);
  }
  for (auto& fetcher : fetchers) fetcher->waitForCompletionWithTimeout(Duration(60));
  // The end entry is written on the queue just after the callbacks.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const auto allLogged = [&] {
    return std::all_of(fetchers.begin(), fetchers.end(), [](const auto& f) { return f->log().has_value(); });
  };
  while (!allLogged() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(allLogged());
  const std::string html = readLogFile(runFolder() / LTKHTTPFetcher::htmlFileName());
  for (int n = 1; n <= 8; ++n) {
    EXPECT_TRUE(std::filesystem::exists(runFolder() / ("fetch_" + std::to_string(n) + ".txt"))) << n;
    EXPECT_EQ(countOf(html, "fetch number " + std::to_string(n - 1) + " &nbsp;"), 1u);
  }
  // Each entry runs whole from its date to its closing rule.
  std::size_t pos = html.find("</title>") + 8;
  for (int n = 0; n < 8; ++n) {
    const auto end = html.find("<br><hr><p>", pos);
    ASSERT_NE(end, std::string::npos);
    const std::string entry = html.substr(pos, end - pos);
    EXPECT_EQ(countOf(entry, "<b>request:</b>"), 1u) << entry;
    EXPECT_EQ(countOf(entry, "data: 2000 bytes"), 1u) << entry;
    pos = end + 11;
  }
  EXPECT_EQ(pos, html.size());
}

TEST_F(LTKHTTPFetcherLoggingTest, DeferredResponseLoggingWaitsUntilTheFlagIsCleared) {
  LoopbackServer server;
  server.route("GET", "/doc", fvtest::answer("doc"));
  LTKHTTPFetcher::setLoggingEnabled(true);
  auto fetcher = LTKHTTPFetcher::fetcherWithURLString(server.url("/doc"));
  fetcher->setShouldDeferResponseBodyLogging(true);
  fetch(*fetcher);
  loop->runOnce(Duration(0));
  EXPECT_FALSE(fetcher->log());
  EXPECT_FALSE(std::filesystem::exists(runFolder() / "fetch_1.txt"));

  fetcher->setLogResponseBody("the body as the caller shows it");
  fetcher->setShouldDeferResponseBodyLogging(false);
  fvtest::runLoopUntil(*loop, [&] { return fetcher->log().has_value(); });
  EXPECT_NE(readLogFile(runFolder() / "fetch_1.txt").find("the body as the caller shows it\n"), std::string::npos);
}

TEST_F(LTKHTTPFetcherLoggingTest, AnErrorBodyInADownloadFileIsLoggedUpToTheLimit) {
  LoopbackServer server;
  const std::size_t size = (1u << 20) + 5000;
  server.route("GET", "/missing", [size](ServerRequest&, ServerResponse& out) {
    out.setStatus(404);
    out.setBody(std::string(size, 'e'), "text/plain");
  });
  LTKHTTPFetcher::setLoggingEnabled(true);
  auto fetcher = LTKHTTPFetcher::fetcherWithURLString(server.url("/missing"));
  fetcher->setDownloadPath(sandbox.documentsDirectory() + "/missing.txt");
  fetch(*fetcher);
  const std::string text = readLogFile(runFolder() / "fetch_1.txt");
  EXPECT_NE(text.find(std::string(1u << 20, 'e') + "<<5000 more bytes>>\n"), std::string::npos) << text.substr(0, 700);
  EXPECT_LT(text.size(), size) << text.substr(0, 600);
}

TEST_F(LTKHTTPFetcherLoggingTest, AStreamedBodyIsCapturedAsItIsSentUpToTheLimit) {
  LoopbackServer server;
  std::atomic<std::size_t> received{0};
  server.route("POST", "/upload", [&](ServerRequest& request, ServerResponse& out) {
    received = request.body().size();
    out.setBody("ok", "text/plain");
  });
  LTKHTTPFetcher::setLoggingEnabled(true);
  const std::string path = sandbox.documentsDirectory() + "/body.txt";
  const std::size_t size = (1u << 20) + 10;
  std::ofstream(path, std::ios::binary) << std::string(size - 7, 's') << "&code=x";
  auto fetcher = LTKHTTPFetcher::fetcherWithURLString(server.url("/upload"));
  fetcher->mutableRequest()->setHeader("Content-Type", "text/plain");
  fetcher->setPostStream(platform::BodyStream::fromFile(path));
  auto outcome = fetch(*fetcher);
  ASSERT_FALSE(outcome->error);
  EXPECT_EQ(received, size) << "the whole body still goes out";
  const std::string text = readLogFile(runFolder() / "fetch_1.txt");
  EXPECT_NE(text.find("Request body: (" + std::to_string(size) + " bytes)\n" + std::string(1u << 20, 's') +
                      "<<10 more bytes>>\n"),
            std::string::npos);
  EXPECT_NE(readLogFile(runFolder() / LTKHTTPFetcher::htmlFileName()).find("data: " + std::to_string(size) + " bytes"),
            std::string::npos);
}

TEST(LTKHTTPFetcherLoggingText, SnippingAndBodyTexts) {
  EXPECT_EQ(LTKHTTPFetcher::snipSubstringOfString("a=1&secret=xyz&b=2", "secret=", "&"), "a=1&secret=_snip_&b=2");
  EXPECT_EQ(LTKHTTPFetcher::snipSubstringOfString("Bearer abc", "Bearer ", ""), "Bearer _snip_");
  EXPECT_EQ(LTKHTTPFetcher::snipSubstringOfString("plain", "x=", "&"), "plain");
  EXPECT_FALSE(LTKHTTPFetcher::snipSubstringOfString(std::nullopt, "x=", "&"));

  platform::HttpHeaders headers{{"Zeta", "z"},
                                {"Authorization", "OAuth oauth_token=\"tok\", realm=\"r\""},
                                {"Set-Cookie", "a=b; Path=/"}};
  EXPECT_EQ(LTKHTTPFetcher::headersStringForDictionary(headers),
            "  Authorization: OAuth _snip_\n  Set-Cookie: a=_snip_; Path=/\n  Zeta: z\n");

  auto fetcher = LTKHTTPFetcher::fetcherWithURLString("http://127.0.0.1/");
  const auto binary = platform::toBytes(std::string("\x01\x00\xff", 3));
  EXPECT_EQ(fetcher->stringFromStreamData(&binary, "application/octet-stream"), "<<3 bytes>>");
  EXPECT_FALSE(fetcher->stringFromStreamData(nullptr, ""));
  const auto broken = platform::toBytes(R"({"access_token": "cut-off)");
  EXPECT_EQ(fetcher->formattedStringFromData(&broken, "application/json")->find("cut-off"), std::string::npos);
}

}  // namespace
}  // namespace fv
