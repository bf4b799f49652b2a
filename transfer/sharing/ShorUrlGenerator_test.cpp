/*
 * Drives ShorUrlGenerator against a loopback short-link service whose replies can be held,
 * replaced or timed. Since shorten() and extract() run the run loop until the answer, work meant
 * to happen during that wait is scheduled first with meanwhile() and then runs inside it. A manual
 * clock is installed as the platform clock, so the ten-second limit can be crossed without
 * waiting. The tests check what goes out (method, body, query), what the delegate hears, how many
 * answers and ends it gets, and that the generator outlives its owner.
 */
#include "transfer/sharing/ShorUrlGenerator.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/core/Clock.h"
#include "platform/core/Error.h"
#include "platform/core/Json.h"
#include "platform/core/Log.h"
#include "platform/device/Bundle.h"
#include "platform/net/NetworkSettings.h"
#include "platform/runtime/RunLoop.h"
#include "transfer/TransferTestSupport.h"

namespace fv {
namespace {

using platform::Duration;
using platform::RunLoop;
using Answers = std::vector<OptionalText>;

// The service's path, reused to route the plain server and the redirect.
constexpr const char* kPath = GooglURLGenerator::kServicePath;

// Keeps every answer in order and counts ends, so a test can tell no report from a report of none.
class Listener : public ShorUrlGeneratorDelegate {
 public:
  Answers answers;
  int ends = 0;
  void ShorUrlGeneratorOnNotify(const OptionalText& url) override { answers.push_back(url); }
  void ShorUrlGeneratorOnEnd() override { ++ends; }
};

using Reply = fvtest::ShortLinkService::Reply;

class ShortLinkTest : public ::testing::Test {
 protected:
  // Runs `fn` from inside the run loop as soon as it turns: while a
  // request started right after this call is being waited for.
  static void meanwhile(std::function<void()> fn) { RunLoop::current()->schedule(Duration(0), std::move(fn)); }

  // Declared first, so the manual clock is installed before the service and the generator run.
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  platform::ScopedClock useClock{clock};
  fvtest::ShortLinkService service;
  fvtest::LoopbackServer& server = service.server;
  std::shared_ptr<Listener> listener = std::make_shared<Listener>();
  // The generator holds the listener weakly; the fixture's pointer keeps it alive.
  std::shared_ptr<ShorUrlGenerator> generator = ShorUrlGenerator::create(listener);
};

TEST_F(ShortLinkTest, TheLinkGoesOutAsAJsonMemberAndTheIdArrivesWhileShortenStillWaits) {
  // An apostrophe, a double quote, a query and angle brackets, all of which must come through JSON
  // as the one "longUrl" member.
  const std::string link = R"(https://fv.example/k/12'34"56?a=b&c=<d>)";
  service.hold();
  bool timerFired = false;
  // A timer that comes due during the wait fires: only then is the reply let go.
  meanwhile([&] {
    timerFired = true;
    EXPECT_TRUE(listener->answers.empty());
    service.release();
  });
  generator->shorten(link);

  // shorten() returned only after the timer had run and the reply had come, and the answer was
  // heard before it returned.
  EXPECT_TRUE(timerFired);
  EXPECT_EQ(listener->answers, (Answers{"https://sho.rt/x1"}));
  EXPECT_FALSE(generator->isRunning());
  ASSERT_EQ(server.requests().size(), 1u);
  const auto request = server.requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  const auto body = platform::jsonDecode(request.body);
  ASSERT_TRUE(body && body->isDictionary()) << request.body;
  EXPECT_EQ(*body, platform::Value(platform::Dictionary{{"longUrl", platform::Value(link)}}));
  // The apostrophe is not escaped, so the raw body still holds it.
  EXPECT_NE(request.body.find("12'34"), std::string::npos) << "the apostrophe stays as it is";
}

// An encrypted key's link: its secret, in the fragment, never reaches the
// service; the short link carries it on.
TEST_F(ShortLinkTest, ALinksFragmentStaysOnTheDeviceAndFollowsTheShortLink) {
  // Only the part before '#' is sent; onResult appends the fragment to the short link, since that
  // link has none of its own.
  generator->shorten("https://fv.example/r/964126#AAECAwQFBgcICQoLDA0ODw");
  EXPECT_EQ(listener->answers, (Answers{"https://sho.rt/x1#AAECAwQFBgcICQoLDA0ODw"}));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests().at(0).body.find("AAECAwQFBgcICQoLDA0ODw"), std::string::npos);
  const auto body = platform::jsonDecode(server.requests().at(0).body);
  ASSERT_TRUE(body && body->isDictionary());
  EXPECT_EQ((*body)["longUrl"], platform::Value("https://fv.example/r/964126"));
}

// One reply of the service and the answers it must give, in order.
struct ReplyCase {
  const char* name;
  Reply reply;
  Answers answers;
};

// Shows each case by its name in test output.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class ShortLinkReplyTest : public ShortLinkTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ShortLinkReplyTest, AnswersTheIdOnlyWhenTheReplyHasOneAndTellsTheEndEitherWay) {
  service.setReply(GetParam().reply);
  generator->shorten("https://fv.example/k/1");
  EXPECT_EQ(listener->answers, GetParam().answers);
  EXPECT_FALSE(generator->isRunning());
  // The end is told exactly once per request, even when there was no answer.
  EXPECT_EQ(listener->ends, 1) << "after the answer, also when there was none";
}

// Builds a JSON object of exactly `size` bytes: a 37-byte prefix, padding, then the closing quote
// and brace; for 65536 the padding is 65536 − 37 − 2 = 65497 bytes.
std::string jsonOfSize(std::size_t size) {
  std::string json = R"({"id": "https://sho.rt/big", "pad": ")";
  json += std::string(size - json.size() - 2, 'x');
  return json + "\"}";
}

// An error status or an unreadable reply answers none, an empty body reports nothing at all, and a
// reply of exactly the limit is read while one byte more is refused.
INSTANTIATE_TEST_SUITE_P(
    Replies, ShortLinkReplyTest,
    ::testing::Values(
        ReplyCase{"error status with a JSON error",
                  {400, R"({"error": {"code": 400, "message": "Invalid value"}})", "application/json"},
                  {std::nullopt}},
        ReplyCase{"not JSON", {200, "<html>busy</html>", "text/html"}, {std::nullopt}},
        ReplyCase{"no id", {200, R"({"longUrl": "https://fv.example/k/1"})", "application/json"}, {std::nullopt}},
        ReplyCase{"id not a text", {200, R"({"id": 42})", "application/json"}, {std::nullopt}},
        ReplyCase{"an array", {200, R"([{"id": "https://sho.rt/x1"}])", "application/json"}, {std::nullopt}},
        ReplyCase{"empty body: no report", {200, "", "application/json"}, {}},
        ReplyCase{"64 KiB exactly", {200, jsonOfSize(URLGenerator::kMaxReplyBytes), "application/json"},
                  {"https://sho.rt/big"}},
        ReplyCase{"one byte over 64 KiB", {200, jsonOfSize(URLGenerator::kMaxReplyBytes + 1), "application/json"},
                  {std::nullopt}}),
    [](const auto& info) {
      // Test names may only hold letters, digits and underscores, so every other character becomes
      // '_'.
      std::string name = info.param.name;
      for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return name;
    });

TEST_F(ShortLinkTest, NoAnswerWithinTenSecondsOnThePlatformClockAnswersNone) {
  service.hold();
  std::size_t answersAtNineNine = 99, answersAtTen = 99;
  meanwhile([&] {
    // Waits inside the loop until the request is at the service, so the clock moves only after it
    // was sent.
    ASSERT_TRUE(service.awaitRequests(1));
    // 9.9 seconds is just short of the limit; the posted task lets the loop turn once before
    // counting.
    clock->advance(Duration(9.9));
    RunLoop::current()->post([&] {
      answersAtNineNine = listener->answers.size();
      clock->advance(Duration(0.1));
      // After a further 0.1 s, 10 s in all, one more turn must bring the answer of none.
      RunLoop::current()->post([&] { answersAtTen = listener->answers.size(); });
    });
  });
  generator->shorten("https://fv.example/k/1");
  EXPECT_EQ(answersAtNineNine, 0u);
  EXPECT_EQ(answersAtTen, 1u) << "the platform clock ends the request, not the connection's own idle timeout";
  EXPECT_EQ(listener->answers, (Answers{std::nullopt}));
}

TEST_F(ShortLinkTest, CancelledBeforeTheAnswerReportsNothing) {
  service.hold();
  meanwhile([&] {
    // cancel() runs during the wait, before the reply is let go; the request still completes at
    // the server.
    generator->cancel();
    service.release();
  });
  generator->shorten("https://fv.example/k/1");
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(listener->answers.empty());
  // The end is also told only to the delegate, so a cancelled one hears neither.
  EXPECT_EQ(listener->ends, 0);
}

TEST_F(ShortLinkTest, StartReturnsFirstAndTheGeneratorOutlivesOwnerAndDelegate) {
  generator->start("https://fv.example/k/1");
  // Running from start() on, though nothing is sent until the loop turns.
  EXPECT_TRUE(generator->isRunning());
  EXPECT_EQ(server.requests().size(), 0u);

  // The screen that started it closes while the request runs.
  service.hold();
  std::weak_ptr<ShorUrlGenerator> weak = generator;
  bool aliveAfterRelease = false;
  // Queued after start()'s task, so it runs inside that task's wait for the reply.
  RunLoop::current()->schedule(Duration(0), [&] {
    ASSERT_TRUE(service.awaitRequests(1));
    generator.reset();
    listener.reset();
    // Only the generator's own scheduled task and request still hold it here.
    aliveAfterRelease = !weak.expired();
    service.release();
  });
  // The generator must free itself once its request ends.
  ASSERT_TRUE(RunLoop::current()->runUntil([&] { return weak.expired(); }, Duration(30)));
  EXPECT_TRUE(aliveAfterRelease);
}

TEST_F(ShortLinkTest, OneObjectServesOneRequest) {
  generator->shorten("https://fv.example/k/1");
  generator->shorten("https://fv.example/k/2");
  generator->extract("https://sho.rt/x1");
  generator->start("https://fv.example/k/3");
  // start() returned at once because a request was already made; the extra turn shows that no late
  // request follows either.
  RunLoop::current()->runOnce(Duration(0));
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(listener->answers, (Answers{"https://sho.rt/x1"}));
}

TEST_F(ShortLinkTest, ExpandSendsTheShortLinkEscapedAndAnswersTheLongUrl) {
  service.setReply({200, R"({"kind": "urlshortener#url", "id": "https://sho.rt/a", "longUrl": "https://fv.example/k/7"})",
            "application/json"});
  // The space, '&', '=' and '#' are all percent-encoded in the query; only shortening splits off
  // the fragment, so extract sends it along.
  generator->extract("https://sho.rt/a b&c=d#e");
  EXPECT_EQ(listener->answers, (Answers{"https://fv.example/k/7"}));
  ASSERT_EQ(server.requests().size(), 1u);
  const auto request = server.requests().at(0);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.query, "shortUrl=https%3A%2F%2Fsho.rt%2Fa%20b%26c%3Dd%23e");
  // Even the GET names JSON as its content type.
  EXPECT_EQ(request.header("Content-Type"), "application/json");
}

TEST_F(ShortLinkTest, OnlyAVerifiedHttpsServiceIsAsked) {
  fvtest::LoopbackServer plain;
  plain.route("POST", kPath, [](auto&, fvtest::ServerResponse& response) {
    response.setBody(R"({"id": "http://sho.rt/plain"})", "application/json");
  });
  // An https route that redirects to the plain server, to check that an http hop is refused.
  server.route("POST", "/elsewhere" + std::string(kPath), [&](auto&, fvtest::ServerResponse& response) {
    response.setStatus(302);
    response.setHeader("Location", plain.url(kPath));
    response.setBody("moved", "text/plain");
  });
  // Each setup breaks one condition: no service setting, a plain http origin, an https origin
  // redirecting to http, and an origin whose certificate is no longer trusted.
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"no service configured", [] { platform::Bundle::main().setInfoDictionary({}); }},
      {"a plain http service", [&] { fvtest::ShortLinkService::useOrigin(plain.baseUrl()); }},
      {"a redirect to plain http", [&] { fvtest::ShortLinkService::useOrigin(server.url("/elsewhere")); }},
      {"a certificate of another authority",
       [&] {
         fvtest::ShortLinkService::useOrigin(server.baseUrl());
         platform::NetworkSettings::setTrustedCertificatesFile("");
       }},
  };
  platform::LogCapture log;
  for (const auto& [name, setUp] : cases) {
    SCOPED_TRACE(name);
    setUp();
    auto listener = std::make_shared<Listener>();
    ShorUrlGenerator::create(listener)->shorten("https://fv.example/k/1");
    EXPECT_EQ(listener->answers, (Answers{std::nullopt}));
  }
  // The plain server got no request, neither named directly nor reached by the redirect.
  EXPECT_EQ(plain.requests().size(), 0u);
  // A setting that is not an https address is said, once.
  std::string origin = plain.baseUrl();
  // The logged setting is compared without a trailing slash.
  if (origin.ends_with('/')) origin.pop_back();
  const std::string said = "FVURLShortenerService is not set to an https address (\"" + origin + "\")";
  const auto lines = log.lines();
  // The message appears once, for the plain http setting only.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& line) { return line.find(said) != std::string::npos; }),
            1);
}

TEST(URLGeneratorTest, TheBaseHasNoOperationOfItsOwn) {
  auto base = std::make_shared<URLGenerator>();
  // The base URLGenerator throws on either operation, so only a subclass can send a request.
  EXPECT_THROW(base->shorten("https://fv.example/k/1"), platform::Exception);
  EXPECT_THROW(base->extract("https://sho.rt/x1"), platform::Exception);
}

}  // namespace
}  // namespace fv
