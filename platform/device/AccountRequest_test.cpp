// Requests on behalf of a system account against a loopback HTTPS server
// that stands in for the service under its own name, trusted through the
// test CA: what goes out, what comes back, and what never leaves.

#include "platform/device/AccountRequest.h"

#include <gtest/gtest.h>

#include "platform/core/Log.h"
#include "platform/net/NetworkSettings.h"
#include "platform/net/UrlError.h"
#include "platform/runtime/RunLoop.h"
#include "platform/storage/Sandbox.h"
#include "testing/LoopbackServer.h"
#include "testing/TestCertificates.h"

namespace platform {
namespace {

// Connect overrides route this name to the loopback server, so certificate name checking still
// runs against it as it would for the real service.
constexpr const char* kHost = "api.service.test";
// Every test compares this value against what the server received, or checks that it is absent
// from the logs and from description().
constexpr const char* kToken = "tok-5f0a9c-secret";

// Shared with the handler, so it outlives any stack frame. onMainThread is ANDed across calls, so
// a single call off the main thread leaves it false.
struct Outcome {
  int calls = 0;
  bool onMainThread = true;
  std::string data;
  std::optional<HttpResponse> response;
  std::optional<Error> error;
};

class AccountRequestTest : public ::testing::Test {
 protected:
  // Order matters: trust and routing come first, then the account is installed with its token,
  // then access is granted, because credentialToken refuses while the type is not granted.
  AccountRequestTest() {
    NetworkSettings::setTrustedCertificatesFile(authority.certificateFile());
    NetworkSettings::addConnectOverride({kHost, 443, "127.0.0.1", server.port()});
    account = *store->installAccount(kAccountTypeIdentifierMicroblog, "alice", kToken);
    grantAccess();
  }
  // Network settings are process-wide, so they are reset here; otherwise the next test would
  // inherit this test's trust file and overrides.
  ~AccountRequestTest() override {
    NetworkSettings::clearConnectOverrides();
    NetworkSettings::setTrustedCertificatesFile("");
  }

  void grantAccess() {
    bool answered = false;
    store->requestAccessToAccountsWithType(*store->accountTypeWithIdentifier(kAccountTypeIdentifierMicroblog), {},
                                           [&](bool, const std::optional<Error>&) { answered = true; });
    // The answer is posted rather than given inside the call, so the main loop must run for up to
    // 10 s before the grant takes effect.
    ASSERT_TRUE(RunLoop::main()->runUntil([&] { return answered; }, Duration(10.0)));
  }

  // The parse result is dereferenced unchecked, so path must form a valid URL.
  static Url serviceUrl(const std::string& path) { return *Url::parse(std::string("https://") + kHost + path); }

  std::shared_ptr<AccountRequest> makeRequest(AccountRequestMethod method, const std::string& path,
                                              std::vector<QueryItem> parameters = {}) {
    auto request = AccountRequest::create(method, serviceUrl(path), std::move(parameters));
    request->setAccount(account);
    return request;
  }

  // Sends the request and runs the main loop until its handler has run.
  std::shared_ptr<Outcome> perform(const std::shared_ptr<AccountRequest>& request) {
    auto outcome = start(request);
    // Runs the loop for up to 30 s; on timeout the outcome is returned with calls still 0, and the
    // test's own checks then fail.
    EXPECT_TRUE(RunLoop::main()->runUntil([&] { return outcome->calls > 0; }, Duration(30.0)));
    return outcome;
  }
  std::shared_ptr<Outcome> start(const std::shared_ptr<AccountRequest>& request) {
    auto outcome = std::make_shared<Outcome>();
    request->performRequestWithHandler(
        [outcome](const Bytes& data, const std::optional<HttpResponse>& response, const std::optional<Error>& error) {
          ++outcome->calls;
          outcome->onMainThread = outcome->onMainThread && RunLoop::isMainThread();
          outcome->data.assign(data.begin(), data.end());
          outcome->response = response;
          outcome->error = error;
        });
    // Holds for refused requests too: their error must be posted rather than delivered during the
    // call.
    EXPECT_EQ(outcome->calls, 0) << "answered inside the call";
    return outcome;
  }
  // A request the server answers after everything sent before it.
  void drainWithProbe() {
    // The probe has no route of its own, so a 404 shows the server has handled it, and by then the
    // loop has also run any deliveries posted earlier.
    auto probe = perform(makeRequest(AccountRequestMethod::Get, "/probe"));
    EXPECT_EQ(probe->response ? probe->response->statusCode() : 0, 404);
  }

  // Declaration order matters: the sandbox is created before standard() is asked for a store, so
  // store belongs to this sandbox; the authority comes before the server, which takes a
  // certificate from it.
  ScopedTemporarySandbox sandbox;
  std::shared_ptr<AccountStore> store = AccountStore::standard();
  Account account;
  fvtest::TestCertificateAuthority authority;
  fvtest::LoopbackServer server{authority.issueServerCertificate({kHost})};
};

// Builds a route handler that always answers with this body, as JSON, with the given status.
fvtest::Handler reply(std::string body, int status = 200) {
  return [body, status](fvtest::ServerRequest&, fvtest::ServerResponse& out) {
    out.setStatus(status);
    out.setBody(body, "application/json");
  };
}

// Values that would split, end or change a request if they went in as they are.
const std::vector<QueryItem> kAwkwardParameters = {
    {"screen_name", "alice"},
    {"text", "fish & chips = 5 #tasty + more/less? 100% \xC3\xA9t\xC3\xA9"},
    {"empty", ""},
};

TEST_F(AccountRequestTest, AGetCarriesEachParameterWholeInTheQueryAndTheTokenAsBearer) {
  server.route("GET", "/1.1/list.json", reply(R"({"ok":true})"));
  auto outcome = perform(makeRequest(AccountRequestMethod::Get, "/1.1/list.json", kAwkwardParameters));

  EXPECT_EQ(outcome->calls, 1);
  EXPECT_TRUE(outcome->onMainThread);
  EXPECT_FALSE(outcome->error);
  ASSERT_TRUE(outcome->response);
  EXPECT_EQ(outcome->response->statusCode(), 200);
  EXPECT_EQ(outcome->data, R"({"ok":true})");

  ASSERT_EQ(server.requests().size(), 1u);
  const auto sent = server.requests().at(0);
  EXPECT_EQ(sent.path, "/1.1/list.json");
  EXPECT_EQ(sent.header("Authorization"), std::string("Bearer ") + kToken);
  // Form decoding reads "+" as a space, and plain decoding does not. Equality under both shows
  // that spaces went out as %20, "+" went out escaped, and "&", "=", "#" and "?" stayed inside
  // their values.
  EXPECT_EQ(parseQuery(sent.query, QueryEncoding::Form), kAwkwardParameters);
  EXPECT_EQ(parseQuery(sent.query, QueryEncoding::Plain), kAwkwardParameters);
}

TEST_F(AccountRequestTest, APostCarriesThemWholeInItsFormBody) {
  server.route("POST", "/1.1/send.json", reply("{}"));
  auto outcome = perform(makeRequest(AccountRequestMethod::Post, "/1.1/send.json", kAwkwardParameters));
  EXPECT_FALSE(outcome->error);

  ASSERT_EQ(server.requests().size(), 1u);
  const auto sent = server.requests().at(0);
  EXPECT_EQ(sent.method, "POST");
  // The POST's parameters must not also leak into its URL.
  EXPECT_EQ(sent.query, "");
  EXPECT_EQ(sent.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(parseQuery(sent.body, QueryEncoding::Form), kAwkwardParameters);
  EXPECT_EQ(sent.header("Authorization"), std::string("Bearer ") + kToken);
}

TEST_F(AccountRequestTest, TheRequestGoesOutWithAnExplicitTimeoutAndAHungServiceTimesOut) {
  auto request = makeRequest(AccountRequestMethod::Get, "/1.1/hang.json");
  EXPECT_EQ(request->preparedUrlRequest()->timeout(), AccountRequest::kDefaultTimeout);

  // holdReplies keeps the server from answering, so only the 0.3 s timeout can end the request;
  // release afterwards frees the held reply.
  auto& route = server.route("GET", "/1.1/hang.json", reply("late")).holdReplies();
  request->setTimeout(Duration(0.3));
  auto outcome = perform(request);
  route.release();
  ASSERT_TRUE(outcome->error);
  EXPECT_EQ(outcome->error->code(), UrlErrorCode::TimedOut);
}

// In each case the error arrives through the handler and the request never reaches either server:
// the counts at the end show that no connection is made.
TEST_F(AccountRequestTest, RequestsThatCannotGoOutSafelyAreNeverSent) {
  server.route("GET", fvtest::PathMatch::prefix("/"), reply("{}"));
  fvtest::LoopbackServer plain;
  plain.route("GET", fvtest::PathMatch::prefix("/"), reply("{}"));

  const Account stranger{"no-such-account", kAccountTypeIdentifierMicroblog, "mallory"};
  const struct {
    const char* name;
    std::function<std::shared_ptr<AccountRequest>()> make;
    const char* domain;
    long code;
  } cases[] = {
      {"plain http",
       [&] {
         auto r = AccountRequest::create(AccountRequestMethod::Get, *Url::parse(plain.url("/1.1/x.json")), {});
         r->setAccount(account);
         return r;
       },
       kUrlErrorDomain, UrlErrorCode::UnsupportedUrl},
      {"no account",
       [&] { return AccountRequest::create(AccountRequestMethod::Get, serviceUrl("/1.1/x.json"), {}); },
       kAccountErrorDomain, AccountErrorCode::AccountNotFound},
      {"an account the store does not hold",
       [&] {
         auto r = makeRequest(AccountRequestMethod::Get, "/1.1/x.json");
         r->setAccount(stranger);
         return r;
       },
       kAccountErrorDomain, AccountErrorCode::AccountNotFound},
      {"access refused",
       [&] {
         // Resets the answer to a refusal and asks again, which clears the type's grant. This case
         // is last in the list because it would make the earlier cases fail with PermissionDenied.
         store->setAccessAnswer(kAccountTypeIdentifierMicroblog, {false, std::nullopt});
         bool answered = false;
         store->requestAccessToAccountsWithType(*store->accountTypeWithIdentifier(kAccountTypeIdentifierMicroblog),
                                                {}, [&](bool, const std::optional<Error>&) { answered = true; });
         EXPECT_TRUE(RunLoop::main()->runUntil([&] { return answered; }, Duration(10.0)));
         return makeRequest(AccountRequestMethod::Get, "/1.1/x.json");
       },
       kAccountErrorDomain, AccountErrorCode::PermissionDenied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = perform(c.make());
    EXPECT_EQ(outcome->calls, 1);
    EXPECT_FALSE(outcome->response);
    ASSERT_TRUE(outcome->error);
    EXPECT_EQ(outcome->error->domain(), c.domain);
    EXPECT_EQ(outcome->error->code(), c.code);
  }
  EXPECT_EQ(server.requests().size(), 0u);
  EXPECT_EQ(plain.requests().size(), 0u);
}

TEST_F(AccountRequestTest, AServerTheTestCaDidNotCertifyIsRefused) {
  fvtest::TestCertificateAuthority stranger("another CA");
  fvtest::LoopbackServer impostor(stranger.issueServerCertificate({kHost}));
  impostor.route("GET", fvtest::PathMatch::prefix("/"), reply("{}"));
  // Points the service name at a server whose certificate comes from a CA the trust file does not
  // contain.
  NetworkSettings::addConnectOverride({kHost, 443, "127.0.0.1", impostor.port()});

  auto outcome = perform(makeRequest(AccountRequestMethod::Get, "/1.1/x.json"));
  ASSERT_TRUE(outcome->error);
  EXPECT_EQ(outcome->error->domain(), kUrlErrorDomain);
  EXPECT_FALSE(outcome->response);
  // Verification fails during the TLS handshake, so the impostor never sees an HTTP request.
  EXPECT_EQ(impostor.requests().size(), 0u);
}

TEST_F(AccountRequestTest, ARedirectAwayFromHttpsIsNotFollowed) {
  fvtest::LoopbackServer plain;
  plain.route("GET", fvtest::PathMatch::prefix("/"), reply("{}"));
  server.route("GET", "/1.1/moved.json", [&](fvtest::ServerRequest&, fvtest::ServerResponse& out) {
    out.setStatus(302);
    out.setHeader("Location", plain.url("/1.1/moved.json"));
  });
  auto outcome = perform(makeRequest(AccountRequestMethod::Get, "/1.1/moved.json"));
  ASSERT_TRUE(outcome->response);
  // The redirect itself comes back as the final response, and the plain server is never contacted.
  EXPECT_EQ(outcome->response->statusCode(), 302);
  EXPECT_EQ(plain.requests().size(), 0u);
}

TEST_F(AccountRequestTest, AReplyBeyondTheLimitFails) {
  // One byte over the cap; the error comes with no partial data.
  server.route("GET", "/1.1/huge.json", reply(std::string(AccountRequest::kMaxResponseBytes + 1, 'x')));
  auto outcome = perform(makeRequest(AccountRequestMethod::Get, "/1.1/huge.json"));
  ASSERT_TRUE(outcome->error);
  EXPECT_EQ(outcome->error->code(), UrlErrorCode::DataLengthExceedsMaximum);
  EXPECT_TRUE(outcome->data.empty());
}

TEST_F(AccountRequestTest, ACancelledRequestIsNeverAnswered) {
  auto& route = server.route("GET", "/1.1/slow.json", reply("{}")).holdReplies();

  auto underway = makeRequest(AccountRequestMethod::Get, "/1.1/slow.json");
  auto outcome = start(underway);
  // Waiting until the server holds the request makes sure the request is really in flight before
  // it is cancelled.
  ASSERT_TRUE(route.waitUntilHeld(1, std::chrono::seconds(30)));
  underway->cancel();
  route.release();

  // One that cannot be prepared, cancelled before its error is delivered.
  auto refused = AccountRequest::create(AccountRequestMethod::Get, serviceUrl("/1.1/x.json"), {});
  auto refusedOutcome = start(refused);
  refused->cancel();

  // By the time the probe is answered, the main loop has run, so any delivery already queued for
  // either cancelled request would have shown up.
  drainWithProbe();
  EXPECT_EQ(outcome->calls, 0);
  EXPECT_EQ(refusedOutcome->calls, 0);
}

TEST_F(AccountRequestTest, ARequestLetGoOfIsStillAnswered) {
  server.route("GET", "/1.1/list.json", reply("{}"));
  // The caller keeps no pointer to the request; only its own keepAlive_ keeps it alive until the
  // answer.
  auto outcome = start(makeRequest(AccountRequestMethod::Get, "/1.1/list.json"));
  EXPECT_TRUE(RunLoop::main()->runUntil([&] { return outcome->calls > 0; }, Duration(30.0)));
  EXPECT_FALSE(outcome->error);
}

TEST_F(AccountRequestTest, TheTokenAppearsInNoLogLineNorDescription) {
  LogCapture log;
  auto request = makeRequest(AccountRequestMethod::Post, "/1.1/send.json", {{"text", "hi"}});
  const std::string description = request->description();
  EXPECT_EQ(description.find(kToken), std::string::npos);
  EXPECT_NE(description.find(std::string(kRedactedMask)), std::string::npos);
  EXPECT_NE(description.find("alice"), std::string::npos);

  // Stopping the server makes the request fail, and deliver logs that failure; every captured line
  // is then searched for the token.
  server.stop();  // the request fails, which is logged
  auto outcome = perform(request);
  ASSERT_TRUE(outcome->error);
  EXPECT_FALSE(log.lines().empty());
  for (const auto& line : log.lines()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
}

}  // namespace
}  // namespace platform
