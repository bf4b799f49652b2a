// The microblogging requests against a loopback HTTPS server that stands in
// for the service under its configured host name, trusted through the test
// CA, with an account installed in the device's store.

#include "transfer/sharing/MicroblogBase.h"

#include <gtest/gtest.h>

#include "platform/core/Format.h"
#include "platform/device/Bundle.h"
#include "platform/net/NetworkSettings.h"
#include "platform/net/UrlError.h"
#include "platform/runtime/RunLoop.h"
#include "platform/storage/Sandbox.h"
#include "testing/LoopbackServer.h"
#include "testing/TestCertificates.h"
#include "widgets/WidgetsTestSupport.h"

namespace fv {
namespace {

using platform::Bytes;
using platform::Error;
using platform::HttpResponse;

// The host the requests name; the connect override sends its port 443 to the loopback server,
// whose certificate is issued for this name.
constexpr const char* kHost = "api.microblog.test";
// Each request must carry this token as "Bearer <token>", and no error text may show it.
constexpr const char* kToken = "mbt-77d1e0-secret";

// Turns text into the byte form that the static reply readers take.
Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Records how many answers came and keeps only the last, so tests check the count before the
// fields.
struct Recorder : MicroblogBaseDelegate {
  int calls = 0;
  std::string data;
  std::optional<HttpResponse> response;
  std::optional<Error> error;
  void microblogOnNotify(const Bytes& d, const std::optional<HttpResponse>& r, const std::optional<Error>& e) override {
    ++calls;
    data.assign(d.begin(), d.end());
    response = r;
    error = e;
  }
};

// Each test gets a fresh sandbox, an account "alice" in the device's store with access granted,
// and a server trusted through the test CA.
class MicroblogTest : public ::testing::Test {
 protected:
  // The trusted file, connect override and host setting must all be in place before a request
  // reads them; access is asked here so that each test starts with a granted account.
  MicroblogTest() {
    platform::NetworkSettings::setTrustedCertificatesFile(authority.certificateFile());
    platform::NetworkSettings::addConnectOverride({kHost, 443, "127.0.0.1", server.port()});
    platform::Bundle::main().setInfoDictionary({{MicroblogBase::kApiHostInfoKey, kHost}});
    account = *store->installAccount(platform::kAccountTypeIdentifierMicroblog, "alice", kToken);
    EXPECT_TRUE(requestAccess());
  }
  // Clears the global settings, so the next test starts without this test's host, override or CA.
  ~MicroblogTest() override {
    platform::Bundle::main().setInfoDictionary({});
    platform::NetworkSettings::clearConnectOverrides();
    platform::NetworkSettings::setTrustedCertificatesFile("");
  }

  // As a caller asks the person before it uses the account.
  bool requestAccess() {
    // Empty until the store answers, which happens through the main loop, so the loop is pumped
    // below.
    std::optional<bool> granted;
    store->requestAccessToAccountsWithType(*store->accountTypeWithIdentifier(platform::kAccountTypeIdentifierMicroblog),
                                           {}, [&](bool g, const std::optional<Error>&) { granted = g; });
    EXPECT_TRUE(fvtest::pumpMainUntil([&] { return granted.has_value(); }));
    return granted.value_or(false);
  }
  // Pumps the main loop until the shared recorder has heard once; false on timeout.
  bool answered() { return fvtest::pumpMainUntil([&] { return recorder->calls > 0; }); }

  // Members are built in order: the sandbox before the store and account, and the authority before
  // the server whose certificate it issues.
  platform::ScopedTemporarySandbox sandbox;
  std::shared_ptr<platform::AccountStore> store = platform::AccountStore::standard();
  platform::Account account;
  fvtest::TestCertificateAuthority authority;
  fvtest::LoopbackServer server{authority.issueServerCertificate({kHost})};
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};

// Two users; "next_cursor" is not a user field and the reader ignores it.
constexpr const char* kFollowers =
    R"({"users":[{"id":11,"name":"Ann Lee","profile_image_url":"https://img.test/a.png"},)"
    R"({"id":12,"name":"Bob","profile_image_url":"https://img.test/b.png"}],"next_cursor":0})";

TEST_F(MicroblogTest, TheListsAskForTheAccountsScreenNameWithItsToken) {
  server.route("GET", "/1.1/followers/list.json", [](auto&, fvtest::ServerResponse& out) {
    out.setBody(kFollowers, "application/json");
  });
  server.route("GET", "/1.1/friends/list.json", [](auto&, fvtest::ServerResponse& out) {
    out.setBody(R"({"users":[]})", "application/json");
  });

  auto followers = std::make_shared<GetFollowersList>();
  followers->start(account, recorder);
  // The answer must come through the main loop, never from inside start().
  EXPECT_EQ(recorder->calls, 0) << "answered inside start()";
  ASSERT_TRUE(answered());
  EXPECT_FALSE(recorder->error);
  EXPECT_EQ(MicroblogBase::urlResponseString(recorder->response), "Microblog(HTTP) response: 200");
  EXPECT_EQ(MicroblogBase::errorString(recorder->error), "success");
  // One line per user in array order, as id, name and picture link joined by spaces; the lines
  // join with "\n", and "Ann Lee" keeps its own space.
  EXPECT_EQ(followers->resaponseDataString(bytes(recorder->data)),
            "11 Ann Lee https://img.test/a.png\n12 Bob https://img.test/b.png");

  auto friends = std::make_shared<GetFriendsList>();
  auto friendsRecorder = std::make_shared<Recorder>();
  friends->start(account, friendsRecorder);
  ASSERT_TRUE(fvtest::pumpMainUntil([&] { return friendsRecorder->calls > 0; }));
  // An empty "users" array gives no lines, while the base reader still returns the raw body.
  EXPECT_EQ(GetFriendsList::resaponseDataString(bytes(friendsRecorder->data)), std::nullopt);
  EXPECT_EQ(MicroblogBase::resaponseDataString(bytes(friendsRecorder->data)), R"({"users":[]})");

  // Both requests are at the server in the order started, since the first was answered before the
  // second began.
  ASSERT_EQ(server.requests().size(), 2u);
  const struct {
    const char* path;
  } expected[] = {{GetFollowersList::kPath}, {GetFriendsList::kPath}};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto sent = server.requests().at(i);
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.path, expected[i].path);
    // The user name is the only query parameter.
    EXPECT_EQ(sent.query, "screen_name=alice");
    EXPECT_EQ(sent.header("Authorization"), std::string("Bearer ") + kToken);
  }
}

TEST_F(MicroblogTest, ADirectMessageArrivesAsOneTextHoweverItIsWritten) {
  server.route("POST", PostDirectMessagesNew::kPath, [](auto&, fvtest::ServerResponse& out) {
    out.setBody(R"({"id":1})", "application/json");
  });
  // Holds '&', '=', '#', '+', '?' and '%', each of which would split or change a form field
  // unencoded; the body must parse back to exactly this text.
  const std::string text = "fish & chips=5 #tasty + more? 100%";
  auto message = std::make_shared<PostDirectMessagesNew>();
  message->start(account, text, recorder);
  ASSERT_TRUE(answered());
  EXPECT_FALSE(recorder->error);

  ASSERT_EQ(server.requests().size(), 1u);
  const auto sent = server.requests().at(0);
  EXPECT_EQ(sent.method, "POST");
  // The POST carries its parameters in the form-encoded body, screen_name first and then text.
  EXPECT_EQ(platform::parseQuery(sent.body, platform::QueryEncoding::Form),
            (std::vector<platform::QueryItem>{{"screen_name", "alice"}, {"text", text}}));
  EXPECT_EQ(sent.header("Authorization"), std::string("Bearer ") + kToken);
}

TEST_F(MicroblogTest, AConnectionFailureReachesTheDelegateWithTheErrorText) {
  // With the server stopped the connection fails, so the answer is a URL-domain error with no HTTP
  // head.
  server.stop();
  auto followers = std::make_shared<GetFollowersList>();
  followers->start(account, recorder);
  ASSERT_TRUE(answered());
  ASSERT_TRUE(recorder->error);
  EXPECT_EQ(recorder->error->domain(), platform::kUrlErrorDomain);
  EXPECT_FALSE(recorder->response);
  const std::string text = MicroblogBase::errorString(recorder->error);
  // errorString gives the error's full description, which contains its localized text and must not
  // contain the token.
  EXPECT_EQ(text, recorder->error->description());
  EXPECT_NE(text.find(recorder->error->localizedDescription()), std::string::npos);
  EXPECT_EQ(text.find(kToken), std::string::npos);
}

TEST_F(MicroblogTest, AnAnswerForADelegateThatWentAwayIsDropped) {
  // holdReplies keeps each request at the server until release(), so the test can act while it is
  // under way.
  auto& route = server.route("GET", GetFollowersList::kPath, [](auto&, fvtest::ServerResponse& out) {
    out.setBody(kFollowers, "application/json");
  }).holdReplies();

  // Cancelled: the request stops and its delegate hears nothing.
  auto cancelled = std::make_shared<GetFollowersList>();
  cancelled->start(account, recorder);
  // Waiting until the server holds the request makes sure cancel() comes after it was sent.
  ASSERT_TRUE(route.waitUntilHeld(1, std::chrono::seconds(30)));
  cancelled->cancel();
  // cancel() drops the delegate at once.
  EXPECT_EQ(cancelled->delegate(), nullptr);

  // Let go of by its caller, which was the delegate: the request lives on
  // until its answer, which finds no one.
  auto gone = std::make_shared<Recorder>();
  auto followers = std::make_shared<GetFollowersList>();
  followers->start(account, gone);
  // Watches the request without keeping it alive.
  std::weak_ptr<GetFollowersList> underway = followers;
  followers.reset();
  gone.reset();
  ASSERT_TRUE(route.waitUntilHeld(2, std::chrono::seconds(30)));
  // Neither its caller nor its delegate holds the request now, yet it lives: it keeps itself until
  // answered.
  EXPECT_FALSE(underway.expired());
  route.release();

  // Once the replies are released the request is answered and frees itself; its expiry is the sign
  // of the answer.
  ASSERT_TRUE(fvtest::pumpMainUntil([&] { return underway.expired(); })) << "answered";
  // A short extra pump, so a late call to the cancelled request's recorder would show.
  fvtest::pumpMainUntil([] { return false; }, std::chrono::milliseconds(100));
  // The recorder was only the cancelled request's delegate; the second request's delegate was
  // already destroyed.
  EXPECT_EQ(recorder->calls, 0);
}

TEST_F(MicroblogTest, RefusedAccessGivesAnErrorWithoutARequest) {
  // Makes the store refuse the next access request for microblog accounts.
  store->setAccessAnswer(platform::kAccountTypeIdentifierMicroblog, {false, std::nullopt});
  ASSERT_FALSE(requestAccess());
  auto message = std::make_shared<PostDirectMessagesNew>();
  message->start(account, "hello", recorder);
  // The refusal still comes through the main loop, as an account-domain PermissionDenied error,
  // and nothing reaches the server.
  ASSERT_TRUE(answered());
  ASSERT_TRUE(recorder->error);
  EXPECT_EQ(recorder->error->domain(), platform::kAccountErrorDomain);
  EXPECT_EQ(recorder->error->code(), platform::AccountErrorCode::PermissionDenied);
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(MicroblogTest, AHostSettingThatIsNoHostSendsNothing) {
  // Each value is no bare host: none, empty, a path with a query, user info, a fragment, and a
  // number instead of text.
  for (const platform::Value& host :
       {platform::Value(), platform::Value(""), platform::Value("api.microblog.test/evil?x="),
        platform::Value("user@api.microblog.test"), platform::Value("api.microblog.test#f"), platform::Value(42)}) {
    SCOPED_TRACE(host.description());
    platform::Bundle::main().setInfoDictionary({{MicroblogBase::kApiHostInfoKey, host}});
    auto answer = std::make_shared<Recorder>();
    auto followers = std::make_shared<GetFollowersList>();
    followers->start(account, answer);
    // Even a bad URL is answered only after start() returns.
    EXPECT_EQ(answer->calls, 0);
    ASSERT_TRUE(fvtest::pumpMainUntil([&] { return answer->calls > 0; }));
    ASSERT_TRUE(answer->error);
    EXPECT_EQ(answer->error->code(), platform::UrlErrorCode::BadUrl);
  }
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST(MicroblogRepliesTest, TheUsersListIsReadWithCare) {
  // 200 nested arrays, far past kMaxReplyDepth of 64, so the reader must refuse the whole reply
  // rather than read its one user.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const struct {
    const char* name;
    std::string reply;
    std::optional<std::string> lines;
  } cases[] = {
      {"two users", kFollowers, "11 Ann Lee https://img.test/a.png\n12 Bob https://img.test/b.png"},
      {"empty users", R"({"users":[]})", std::nullopt},
      {"no users", R"({"next_cursor":0})", std::nullopt},
      {"users not an array", R"({"users":{"id":1}})", std::nullopt},
      {"entries that are not objects", R"({"users":[7,"x",null,{"id":3,"name":"Cy","profile_image_url":"u"}]})",
       "3 Cy u"},
      {"only entries that are not objects", R"({"users":[[],1]})", std::nullopt},
      {"a member missing", R"({"users":[{"id":4,"name":"Di"}]})", "4 Di (null)"},
      {"not an object", R"([{"users":[]}])", std::nullopt},
      {"not JSON", "<html>rate limited</html>", std::nullopt},
      {"nested too deep", R"({"users":[{"id":5,"name":"Ed","profile_image_url":"u","x":)" + deep + "}]}",
       std::nullopt},
      {"empty", "", std::nullopt},
  };
  // Both list classes share one reader, so each case must give the same answer through either.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetFollowersList::resaponseDataString(bytes(c.reply)), c.lines);
    EXPECT_EQ(GetFriendsList::resaponseDataString(bytes(c.reply)), c.lines);
  }
}

TEST(MicroblogRepliesTest, TheTextsOfAnAnswer) {
  // The body's bytes come back unchanged as text; the two UTF-8 bytes of "é" stay as they are.
  EXPECT_EQ(MicroblogBase::resaponseDataString(bytes("caf\xC3\xA9")), "caf\xC3\xA9");
  EXPECT_EQ(MicroblogBase::urlResponseString(HttpResponse(*platform::Url::parse("https://h/"), 404, {})),
            "Microblog(HTTP) response: 404");
  // Without a response the status reads as 0.
  EXPECT_EQ(MicroblogBase::urlResponseString(std::nullopt), "Microblog(HTTP) response: 0");
  EXPECT_EQ(MicroblogBase::errorString(std::nullopt), "success");
  const Error error(platform::kUrlErrorDomain, platform::UrlErrorCode::TimedOut);
  EXPECT_EQ(MicroblogBase::errorString(error), error.description());
}

}  // namespace
}  // namespace fv
