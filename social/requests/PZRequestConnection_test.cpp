/*
 * Tests exercise the request connection end to end against a scripted graph service: how requests
 * become URLs, query strings and multipart bodies, how batches pick an app ID and number
 * attachments, and how token extensions are added alongside. They also cover cached answers,
 * cancellation, misuse exceptions, flattening graph objects into form fields, error classification
 * of failed replies, the delegate callbacks, the install ping and sessions backed by a system
 * account. Handlers write into Delivery records, tests wait on the main loop until each is filled,
 * and then inspect both the delivered value and the requests the service logged.
 */
#include "social/requests/PZRequestConnection.h"

#include <gtest/gtest.h>

#include "platform/core/Clock.h"
#include "platform/core/Format.h"
#include "platform/core/Json.h"
#include "platform/core/Log.h"
#include "platform/core/Strings.h"
#include "platform/device/AccountStore.h"
#include "platform/media/Bitmap.h"
#include "platform/media/Image.h"
#include "platform/media/ImageValue.h"
#include "platform/runtime/RunLoop.h"
#include "platform/ui/controls/Pasteboard.h"
#include "social/base/PZError.h"
#include "social/base/PZSettings.h"
#include "social/SocialTestSupport.h"
#include "social/graph/PZGraphObject.h"
#include "social/graph/PZGraphUser.h"
#include "social/requests/PZErrorUtility.h"
#include "social/requests/PZRequestMetadata.h"
#include "social/requests/PZURLConnection.h"
#include "social/session/PZAccessTokenData.h"
#include "social/session/PZSession.h"
#include "social/session/PZSessionTokenCachingStrategy.h"
#include "social/session/PZSystemAccountStoreAdapter.h"
#include "testing/plaza/MultipartForm.h"

using namespace fv;
using platform::Dictionary;
using platform::Error;
using platform::Value;

namespace {

// Records one handler call; onMainThread captures whether the handler ran on the main run loop's
// thread.
struct Delivery {
  int calls = 0;
  bool onMainThread = false;
  std::shared_ptr<PZRequestConnection> connection;
  Value result;
  std::optional<Error> error;

  // A member of the delivered graph object.
  Value member(std::string_view key) const {
    // A null Value when the result is not a graph object, so lookups on failed deliveries compare
    // unequal instead of crashing.
    auto object = result.asObject<PZGraphObject>();
    return object ? object->objectForKey(key) : Value();
  }
};

// Captures the Delivery by reference: it must outlive every connection that may still call the
// handler.
PZRequestResultBlock recordInto(Delivery& delivery) {
  return [&delivery](const std::shared_ptr<PZRequestConnection>& connection, const Value& result,
                     const std::optional<Error>& error) {
    ++delivery.calls;
    delivery.onMainThread = platform::RunLoop::isMainThread();
    delivery.connection = connection;
    delivery.result = result;
    delivery.error = error;
  };
}

// The form fields and files of a multipart request body.
struct SentForm {
  std::map<std::string, std::string> fields;
  std::map<std::string, std::string> fileNames;

  // Splits a multipart body into plain fields and file parts by whether each part carries a file
  // name; a repeated name keeps the last part.
  static SentForm of(const std::string& contentType, platform::ByteView body) {
    SentForm form;
    auto parts = fvtest::parseMultipartForm(contentType, body);
    // An unparsable body is flagged here, and the empty form returned makes later at() lookups
    // fail the test rather than read garbage.
    EXPECT_TRUE(parts);
    if (!parts) return form;
    for (const auto& part : *parts) {
      if (part.fileName) {
        form.fileNames[part.name] = *part.fileName;
      } else {
        form.fields[part.name] = part.text();
      }
    }
    return form;
  }
  static SentForm of(const platform::UrlRequest& request) {
    // A built request with no Content-Type header parses as an empty content type, which fails the
    // EXPECT above.
    return of(request.header("Content-Type").value_or(""), request.body());
  }
  static SentForm of(const fvtest::LoggedRequest& request) {
    return of(request.header("Content-Type"), platform::toBytes(request.body));
  }
  // Empty when there is no batch field or it does not decode to a JSON array.
  platform::Array batch() const {
    auto it = fields.find("batch");
    if (it == fields.end()) return {};
    auto decoded = platform::jsonDecode(it->second);
    return decoded && decoded->isArray() ? decoded->asArray() : platform::Array{};
  }
};

// Form-encoded parse: a name with no value maps to an empty string and a repeated name keeps its
// last value.
std::map<std::string, std::string> queryOf(std::string_view query) {
  std::map<std::string, std::string> out;
  if (auto items = platform::parseQuery(query, platform::QueryEncoding::Form)) {
    for (const auto& item : *items) out[item.name] = item.value.value_or("");
  }
  return out;
}

// An 8 by 8 bitmap, just enough to make a request body carry a file attachment.
platform::Image smallImage() {
  auto bitmap = platform::Bitmap::create(8, 8);
  return platform::Image(*bitmap);
}

class PZRequestConnectionTest : public fvtest::GraphServiceClientTest {
 protected:
  using SessionOptions = fvtest::GraphSessionOptions;
  using GraphServiceClientTest::openSession;

  static bool delivered(const Delivery& delivery) {
    return fvtest::runMainLoopUntil([&] { return delivery.calls > 0; });
  }
};

// --- Sending.

TEST_F(PZRequestConnectionTest, MeCarriesItsParametersAndTokenInTheUrlAndAnswersOnceOnTheMainQueue) {
  std::string token;
  PZSession::setActiveSession(openSession(SessionOptions{}, &token));
  Delivery me;
  auto connection = PZRequestConnection::startForMe(recordInto(me));
  ASSERT_TRUE(connection);
  EXPECT_EQ(me.calls, 0);
  ASSERT_TRUE(delivered(me));
  settle();
  EXPECT_EQ(me.calls, 1);
  EXPECT_TRUE(me.onMainThread);
  EXPECT_EQ(me.connection, connection);
  ASSERT_FALSE(me.error) << me.error->description();
  auto user = me.result.asObject<PZGraphObject>();
  ASSERT_TRUE(user);
  EXPECT_TRUE(user->conformsToProtocol(*PZGraphUser::protocol()));
  EXPECT_EQ(user->objectForKey("id"), Value(kGraphUserId));
  EXPECT_EQ(connection->state(), PZRequestConnectionState::Completed);

  const auto sent = graph.requests().at(0);
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.path, "/me");
  const auto query = queryOf(sent.query);
  EXPECT_EQ(query.at("format"), "json");
  EXPECT_EQ(query.at("sdk"), "ios");
  // Every request URL carries the format, sdk and migration bundle parameters plus the session's
  // token.
  EXPECT_EQ(query.at("migration_bundle"), kPZMigrationBundleValue);
  EXPECT_EQ(query.at("access_token"), token);
  EXPECT_EQ(sent.header("User-Agent"), "PZiOSSDK.3.11.1");
  EXPECT_TRUE(platform::startsWith(sent.header("Content-Type"), "multipart/form-data; boundary="));
}

// For a POST the token moves into the multipart body: it is absent from the query and from the
// whole target, while the message appears in both query and body.
TEST_F(PZRequestConnectionTest, AFeedPostCarriesItsTokenInTheBodyAndNotInItsUrl) {
  std::string token;
  SessionOptions publishing;
  publishing.permissions = {"email", "publish_actions"};
  PZSession::setActiveSession(openSession(publishing, &token));
  Delivery post;
  PZRequestConnection::startWithGraphPath("me/feed", {{"message", "key 4711"}}, "POST", recordInto(post));
  ASSERT_TRUE(delivered(post));
  ASSERT_FALSE(post.error) << post.error->description();

  const auto sent = graph.requests().at(0);
  EXPECT_EQ(sent.method, "POST");
  const auto query = queryOf(sent.query);
  EXPECT_EQ(query.count("access_token"), 0u) << sent.query;
  EXPECT_EQ(query.at("message"), "key 4711");
  EXPECT_EQ(sent.target.find(token), std::string::npos);
  const SentForm form = SentForm::of(sent);
  EXPECT_EQ(form.fields.at("access_token"), token);
  EXPECT_EQ(form.fields.at("message"), "key 4711");
  ASSERT_EQ(graph.posts().size(), 1u);
  EXPECT_EQ(post.member("id"), Value(graph.posts()[0].id));
}

// The first request has no session, so batch_app_id comes from the first request that has one
// ("111"), not the later "222".
TEST_F(PZRequestConnectionTest, ABatchTakesTheFirstAppIDAndNumbersAttachmentsAcrossEntries) {
  SessionOptions second;
  second.appID = "222";
  SessionOptions first;
  first.appID = "111";
  auto connection = PZRequestConnection::create();
  connection->addRequest(
      std::make_shared<PZRequest>(nullptr, std::string("me/photos"),
                                  Dictionary{{"picture", platform::imageValue(smallImage())}}, "POST"),
      nullptr);
  connection->addRequest(
      std::make_shared<PZRequest>(openSession(first), std::string("me/photos"),
                                  Dictionary{{"picture", platform::imageValue(smallImage())}}, "POST"),
      nullptr, std::string("second"));
  connection->addRequest(std::make_shared<PZRequest>(openSession(second), std::string("me")), nullptr);

  const auto request = connection->urlRequest();
  EXPECT_EQ(request.method(), "POST");
  EXPECT_EQ(request.url().host(), "graph.plaza.test");
  const SentForm form = SentForm::of(request);
  EXPECT_EQ(form.fields.at("batch_app_id"), "111");
  // Attachments are numbered across the whole batch, file0 and file1, and each entry names only
  // its own file; the sessionless third entry has none and defaults to GET.
  EXPECT_EQ(form.fileNames.at("file0"), "file0");
  EXPECT_EQ(form.fileNames.at("file1"), "file1");
  const auto batch = form.batch();
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch[0].asDictionary().get("attached_files"), Value("file0"));
  EXPECT_EQ(batch[1].asDictionary().get("attached_files"), Value("file1"));
  EXPECT_EQ(batch[1].asDictionary().get("name"), Value("second"));
  EXPECT_FALSE(batch[2].asDictionary().contains("attached_files"));
  EXPECT_EQ(batch[2].asDictionary().get("method"), Value("GET"));
  // An entry's relative URL keeps its token: it travels inside the body.
  EXPECT_NE(batch[2].asDictionary().get("relative_url").asString().find("access_token="), std::string::npos);
}

// A batch where no request has a session and no default app ID is set cannot be built; a
// connection with no requests and no explicit URL request raises too.
TEST_F(PZRequestConnectionTest, ABatchWithoutAnyAppIDCannotBeBuilt) {
  auto connection = PZRequestConnection::create();
  connection->addRequest(std::make_shared<PZRequest>(nullptr, std::string("a")), nullptr);
  connection->addRequest(std::make_shared<PZRequest>(nullptr, std::string("b")), nullptr);
  EXPECT_EQ(fvtest::raised([&] { connection->urlRequest(); }),
            "com.plaza.sdk:InvalidOperationException: PZRequestConnection: At least one request in a batch must "
            "have an open PZSession, or a default app ID must be specified.");
  EXPECT_EQ(fvtest::raised([&] { PZRequestConnection::create()->urlRequest(); }),
            "com.plaza.sdk:InvalidOperationException: PZRequestConnection: Must have at least one request or "
            "urlRequest not specified.");
}

// The session is due both a token extension and a permissions refresh (two days old). With one
// request, two extra entries are sent along (3 in all); with fifty requests nothing is added; a
// REST call in the connection also stops any being added (1 + 1 = 2).
TEST_F(PZRequestConnectionTest, PiggybackRequestsRideAlongOnlyWithinTheLimitAndWithoutRestRequests) {
  struct Case {
    const char* name;
    std::size_t graphRequests;
    bool withRest;
    std::size_t sent;
  } cases[] = {{"one request", 1, false, 3}, {"fifty requests", 50, false, 50}, {"with a REST call", 1, true, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionOptions due;
    due.tokenRefreshedAgo = 2 * 86400;
    due.permissionsReadAgo = 2 * 86400;
    auto session = openSession(due);
    auto connection = PZRequestConnection::create();
    std::size_t added = 0, answered = 0;
    auto count = [&answered](const std::shared_ptr<PZRequestConnection>&, const Value&, const std::optional<Error>&) {
      ++answered;
    };
    for (; added < c.graphRequests; ++added) {
      connection->addRequest(std::make_shared<PZRequest>(session, std::string("me")), count);
    }
    if (c.withRest) {
      connection->addRequest(PZRequest::forRestMethod(session, "users.getInfo", {}, "GET"), count);
      ++added;
    }
    connection->start();
    // Cancelling right after start leaves the built request list readable without waiting for an
    // exchange; the cancellation still calls every handler, which the wait below counts.
    connection->cancel();
    EXPECT_EQ(connection->requests().size(), c.sent);

    // A session still due an extension after the cancelled exchange asks for
    // one on a connection of its own: it must end here, against this test's
    // stand-in, and not reach the next test's.
    ASSERT_TRUE(fvtest::runMainLoopUntil([&] { return answered == added; }));
    // sent equals added only in the fifty and REST cases, where nothing rode along, so only then
    // is the session's own extension awaited.
    if (c.sent == added) {
      ASSERT_TRUE(fvtest::runMainLoopUntil([&] { return session->state() == PZSessionState::OpenTokenExtended; }));
    }
  }
}

TEST_F(PZRequestConnectionTest, ASessionDueAnExtensionSendsItAlongAndOnlyTheCallerSeesItsOwnResult) {
  // Request and connection logging are turned on so the final loop can check that neither token
  // ever appears in a log line.
  PZSettings::setLoggingBehavior({kPZLoggingBehaviorPZRequests, kPZLoggingBehaviorPZURLConnections});
  platform::LogCapture log;
  SessionOptions due;
  due.tokenRefreshedAgo = 2 * 86400;
  due.cache = PZSessionTokenCachingStrategy::defaultInstance();
  std::string oldToken;
  auto session = openSession(due, &oldToken);

  Delivery me;
  // A single "me" request on a session due an extension goes out as a two-entry batch to "/", the
  // second entry being the extension call.
  std::make_shared<PZRequest>(session, std::string("me"))->startWithCompletionHandler(recordInto(me));
  ASSERT_TRUE(delivered(me));
  ASSERT_FALSE(me.error) << me.error->description();
  EXPECT_EQ(me.member("id"), Value(kGraphUserId));
  // The extension's reply does not leak into the caller's result: the "me" object carries no
  // access_token.
  EXPECT_EQ(me.member("access_token"), Value());
  ASSERT_TRUE(fvtest::runMainLoopUntil([&] { return session->state() == PZSessionState::OpenTokenExtended; }));

  const auto sent = graph.requests().at(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, "/");
  const SentForm form = SentForm::of(sent);
  EXPECT_EQ(form.fields.at("batch_app_id"), "123");
  const auto batch = form.batch();
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_TRUE(platform::startsWith(batch[1].asDictionary().get("relative_url").asString(),
                                   "method/auth.extendSSOAccessToken?"));

  const std::string newToken = session->accessToken().value_or("");
  EXPECT_NE(newToken, oldToken);
  // The extended token replaces the old one on the session and in the default cache.
  auto cached = due.cache->fetchPZAccessTokenData();
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->accessToken(), newToken);

  ASSERT_TRUE(log.contains("Request <#"));
  ASSERT_TRUE(log.contains("Response <#"));
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find(oldToken), std::string::npos) << line;
    EXPECT_EQ(line.find(newToken), std::string::npos) << line;
  }
}

// A REST call cannot carry the extension with it, so the extension follows as a separate request,
// with the same User-Agent.
TEST_F(PZRequestConnectionTest, ASessionDueAnExtensionAfterARestCallExtendsOnAConnectionOfItsOwn) {
  SessionOptions due;
  due.tokenRefreshedAgo = 2 * 86400;
  auto session = openSession(due);
  Delivery rest;
  PZRequest::forRestMethod(session, "users.getInfo", {}, "GET")->startWithCompletionHandler(recordInto(rest));
  ASSERT_TRUE(delivered(rest));
  ASSERT_TRUE(fvtest::runMainLoopUntil([&] { return session->state() == PZSessionState::OpenTokenExtended; }));
  const auto sent = graph.requests().entries();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].path, "/method/users.getInfo");
  EXPECT_EQ(sent[1].path, "/method/auth.extendSSOAccessToken");
  EXPECT_EQ(sent[1].header("User-Agent"), "PZiOSSDK.3.11.1");
}

TEST_F(PZRequestConnectionTest, AnExplicitUrlRequestGoesOutAsItIsWithTheUserAgent) {
  std::string token;
  auto session = openSession(SessionOptions{}, &token);
  auto connection = PZRequestConnection::create();
  Delivery me;
  // The request's own path is never used: once an explicit URL request is set, the state becomes
  // UrlRequestSet and the service sees "/me" from that URL.
  connection->addRequest(std::make_shared<PZRequest>(session, std::string("ignored")), recordInto(me));
  connection->setUrlRequest(platform::UrlRequest(
      *platform::Url::parse(platform::format("https://graph.plaza.test/me?access_token=%@", token))));
  EXPECT_EQ(connection->state(), PZRequestConnectionState::UrlRequestSet);
  connection->start();
  ASSERT_TRUE(delivered(me));
  ASSERT_FALSE(me.error) << me.error->description();
  EXPECT_EQ(me.member("id"), Value(kGraphUserId));
  const auto sent = graph.requests().entries();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/me");
  EXPECT_EQ(sent[0].header("User-Agent"), "PZiOSSDK.3.11.1");
}

// Routing table: a two-segment path ending in "videos" sent as POST goes to the video host,
// matching case-insensitively in both path and method; a longer path, a GET or another edge stays
// on the default host.
TEST_F(PZRequestConnectionTest, OnlyAnIdFollowedByVideosPostedGoesToTheVideoHost) {
  struct Case {
    const char* path;
    const char* method;
    const char* host;
  } cases[] = {{"4711/videos", "POST", "graph-video.plaza.test"},
               {"4711/Videos", "post", "graph-video.plaza.test"},
               {"me/videos/x", "POST", "graph.plaza.test"},
               {"4711/videos", "GET", "graph.plaza.test"},
               {"4711/photos", "POST", "graph.plaza.test"}};
  for (const auto& c : cases) {
    auto connection = PZRequestConnection::create();
    connection->addRequest(std::make_shared<PZRequest>(nullptr, std::string(c.path), Dictionary{}, c.method), nullptr);
    EXPECT_EQ(connection->urlRequest().url().host(), c.host) << c.path << " " << c.method;
  }
}

// The first fetch stores its answer under the "profile" identity; waitUntilIdle lets that write
// finish before the second connection reads it.
TEST_F(PZRequestConnectionTest, ACachedAnswerIsProcessedBeforeStartReturns) {
  auto session = openSession();
  Delivery first;
  auto fetch = PZRequestConnection::create();
  fetch->addRequest(std::make_shared<PZRequest>(session, std::string("me")), recordInto(first));
  fetch->startWithCacheIdentity("profile", false);
  ASSERT_TRUE(delivered(first));
  EXPECT_FALSE(fetch->isResultFromCache());
  PZURLConnection::getCache()->waitUntilIdle();

  Delivery second;
  auto cached = PZRequestConnection::create();
  cached->addRequest(std::make_shared<PZRequest>(session, std::string("me")), recordInto(second));
  // With the cache flag set, the answer is found during start: the connection is already Completed
  // and marked from cache when start returns, yet the handler runs later from the main loop.
  cached->startWithCacheIdentity("profile", true);
  EXPECT_TRUE(cached->isResultFromCache());
  EXPECT_EQ(cached->state(), PZRequestConnectionState::Completed);
  EXPECT_EQ(second.calls, 0);
  ASSERT_TRUE(delivered(second));
  ASSERT_FALSE(second.error);
  EXPECT_EQ(second.member("id"), Value(kGraphUserId));
  // Only the first fetch reached the service.
  EXPECT_EQ(graph.requests().size(), 1u);
}

// Cancelling after start sets the state to Cancelled and calls every handler with an error in the
// SDK domain and code 1.
TEST_F(PZRequestConnectionTest, CancellingGivesEveryHandlerTheCancellationError) {
  auto session = openSession();
  Delivery a, b;
  auto connection = PZRequestConnection::create();
  connection->addRequest(std::make_shared<PZRequest>(session, std::string("me")), recordInto(a));
  connection->addRequest(std::make_shared<PZRequest>(session, std::string("me/friends")), recordInto(b));
  connection->start();
  connection->cancel();
  EXPECT_EQ(connection->state(), PZRequestConnectionState::Cancelled);
  ASSERT_TRUE(fvtest::runMainLoopUntil([&] { return a.calls > 0 && b.calls > 0; }));
  for (const Delivery* d : {&a, &b}) {
    ASSERT_TRUE(d->error);
    EXPECT_EQ(d->error->domain(), kPZErrorDomain);
    EXPECT_EQ(d->error->code(), 1);
  }
}

// Order matters: setErrorBehavior raises once a request is added, and after start and cancel,
// adding a request, setting a URL request and starting again each raise.
TEST_F(PZRequestConnectionTest, MisuseRaisesTheInternalInconsistencyException) {
  auto connection = PZRequestConnection::create();
  connection->addRequest(std::make_shared<PZRequest>(nullptr, std::string("me")), nullptr);
  EXPECT_EQ(fvtest::raised([&] { connection->setErrorBehavior(kPZErrorBehaviorRetry); }),
            "NSInternalInconsistencyException: Cannot set errorBehavior after requests have been added");
  connection->start();
  connection->cancel();
  EXPECT_EQ(fvtest::raised([&] { connection->addRequest(std::make_shared<PZRequest>(), nullptr); }),
            "NSInternalInconsistencyException: Requests must be added before starting or cancelling.");
  EXPECT_EQ(fvtest::raised([&] { connection->setUrlRequest(platform::UrlRequest(*platform::Url::parse("https://x/"))); }),
            "NSInternalInconsistencyException: Cannot set urlRequest after starting or cancelling.");
  EXPECT_EQ(fvtest::raised([&] { connection->start(); }),
            "NSInternalInconsistencyException: Cannot call start again after calling start or cancel.");
}

// --- Graph objects as form fields.

TEST_F(PZRequestConnectionTest, GraphObjectsFlattenIntoFormFieldsAndDeepNestingIsLeftOut) {
  auto place = PZGraphObject::graphObject();
  place->setObject("111", "id");
  auto image = PZGraphObject::graphObject();
  image->setObject("https://x/i.png", "url");
  image->setObject(true, "user_generated");
  auto action = PZGraphObject::graphObject();
  action->setObject("hello", "message");
  action->setObject(3, "count");
  action->setObject(Value(std::static_pointer_cast<platform::Object>(place)), "place");
  action->setObject(Value(std::static_pointer_cast<platform::Object>(image)), "image");
  action->setObject(platform::Array{"a", "b"}, "tags");

  std::vector<std::pair<std::string, std::string>> pairs;
  const auto collect = [&](const std::string& key, const std::string& value) { pairs.emplace_back(key, value); };
  PZRequestConnection::processGraphObject(action, "me/app:cook", collect);
  const std::vector<std::pair<std::string, std::string>> asAction{
      {"message", "hello"}, {"count", "3"}, {"place", "111"}, {"image[url]", "https://x/i.png"},
      {"image[user_generated]", Value(true).description()}, {"tags[0]", "a"}, {"tags[1]", "b"}};
  EXPECT_EQ(pairs, asAction);

  pairs.clear();
  // For "me/feed" the fourth pair, the image, is sent as its url alone instead of as separate url
  // and user_generated fields.
  PZRequestConnection::processGraphObject(action, "me/feed", collect);
  EXPECT_EQ(pairs[3], (std::pair<std::string, std::string>{"image", "https://x/i.png"}));

  // A list that holds itself would be flattened without end: past the
  // depth limit the rest is left out with one line.
  PZSettings::setLoggingBehavior({kPZLoggingBehaviorDeveloperErrors});
  platform::LogCapture log;
  // The array holds itself, so every level yields one "x" pair: tags[0], tags[1][0], and so on,
  // until the depth limit stops it with exactly kMaxGraphObjectDepth pairs.
  auto loop = PZGraphObjectArray::initWrappingArray(platform::Array{"x"});
  loop->addObject(Value(std::static_pointer_cast<platform::Object>(loop)));
  pairs.clear();
  PZRequestConnection::processGraphObjectPropertyKey("tags", Value(std::static_pointer_cast<platform::Object>(loop)),
                                                     collect, false);
  ASSERT_FALSE(pairs.empty());
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"tags[0]", "x"}));
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"tags[1][0]", "x"}));
  EXPECT_EQ(pairs.size(), static_cast<std::size_t>(PZRequestConnection::kMaxGraphObjectDepth));
  EXPECT_TRUE(log.contains("PZRequestConnection: cannot serialize"));
  // Removing the self-reference breaks the ownership cycle so the array can be freed.
  loop->removeLastObject();
}

// --- Completion.

TEST_F(PZRequestConnectionTest, FailedRepliesReachEachHandlerAsClassifiedErrors) {
  const std::string graphError = R"({"error":{"code":100,"message":"bad"}})";
  struct Case {
    const char* name;
    std::size_t requests;
    std::function<void(fvtest::GraphService&)> script;
    std::vector<long> codes;  // 0: a result
  } cases[] = {
      {"single 400", 1, [&](auto& g) { g.scriptReply("me", 400, graphError); }, {5}},
      {"batch with a failed second entry", 2, [&](auto& g) { g.scriptReply("me", 400, graphError); }, {5, 0}},
      {"batch answered with an object", 2, [](auto& g) { g.scriptReply("", 200, "{}", "text/javascript"); },
       {4, 4}},
      {"batch with fewer entries", 2,
       [](auto& g) { g.scriptReply("", 200, R"([{"code":200,"body":"{}"}])", "text/javascript"); }, {4, 4}},
      {"image", 1, [](auto& g) { g.scriptReply("me", 200, "PNG", "image/png"); }, {6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.script(graph);
    auto session = openSession();
    std::vector<Delivery> deliveries(c.requests);
    auto connection = PZRequestConnection::create();
    for (std::size_t i = 0; i < c.requests; ++i) {
      connection->addRequest(std::make_shared<PZRequest>(session, std::string(i == 0 ? "me" : "me/permissions")),
                             recordInto(deliveries[i]));
    }
    connection->start();
    ASSERT_TRUE(fvtest::runMainLoopUntil([&] {
      for (const auto& d : deliveries) {
        if (d.calls == 0) return false;
      }
      return true;
    }));
    for (std::size_t i = 0; i < c.requests; ++i) {
      if (c.codes[i] == 0) {
        EXPECT_FALSE(deliveries[i].error) << i;
        EXPECT_TRUE(deliveries[i].result.asObject<PZGraphObject>()) << i;
      } else {
        ASSERT_TRUE(deliveries[i].error) << i;
        EXPECT_EQ(deliveries[i].error->code(), c.codes[i]) << i;
        EXPECT_TRUE(deliveries[i].result.isNull()) << i;
      }
    }
    // A code-5 error carries the parsed reply (its code 400 and decoded body) and the session; the
    // HTTP status key is checked only for the single request.
    if (c.codes[0] == 5) {
      const auto& info = deliveries[0].error->userInfo();
      const Value& parsed = info.get(kPZErrorParsedJSONResponseKey);
      ASSERT_TRUE(parsed.isDictionary()) << parsed.description();
      EXPECT_EQ(parsed.asDictionary().get("code"), Value(400));
      EXPECT_EQ(platform::jsonEncode(parsed.asDictionary().get("body")).value_or(""),
                platform::jsonEncode(*platform::jsonDecode(graphError)).value_or("-"));
      if (c.requests == 1) {
        EXPECT_EQ(info.get(kPZErrorHTTPStatusCodeKey), Value(400));
      }
      EXPECT_EQ(info.get(kPZErrorSessionKey).asObject<PZSession>(), session);
    }
    // Clears the log so each case's counts start from zero.
    graph.requests().clear();
  }
}

TEST_F(PZRequestConnectionTest, TextThatIsNoJsonArrivesWrapped) {
  // A body that is not a JSON object arrives wrapped as a graph object under
  // PLAZA_NON_JSON_RESULT, with no error.
  graph.scriptReply("me", 200, "true");
  Delivery me;
  std::make_shared<PZRequest>(openSession(), std::string("me"))->startWithCompletionHandler(recordInto(me));
  ASSERT_TRUE(delivered(me));
  ASSERT_FALSE(me.error);
  EXPECT_EQ(me.member("PLAZA_NON_JSON_RESULT"), Value("true"));
}

// --- The delegate style.

struct LegacyListener : PZRequestDelegate {
  std::vector<std::string> heard;
  Value loaded;
  std::optional<Error> failure;
  void requestLoading(PZRequest&) override { heard.push_back("loading"); }
  void didReceiveResponse(PZRequest&, const platform::HttpResponse& response) override {
    heard.push_back("response " + std::to_string(response.statusCode()));
  }
  void didLoadRawResponse(PZRequest&, const platform::Bytes&) override { heard.push_back("raw"); }
  void didLoad(PZRequest&, const Value& result) override {
    heard.push_back("load");
    loaded = result;
  }
  void didFailWithError(PZRequest&, const Error& error) override {
    heard.push_back("fail");
    failure = error;
  }
};

TEST_F(PZRequestConnectionTest, ADelegateHearsTheLoadAndTheRequestEndsComplete) {
  auto listener = std::make_shared<LegacyListener>();
  auto request = std::make_shared<PZRequest>(openSession(), std::string("me"));
  request->setDelegate(listener);
  auto connection = PZRequestConnection::create();
  connection->addRequest(request, nullptr);
  connection->start();
  // The request reports loading as soon as start returns; the delegate then hears loading, the 200
  // response, the raw bytes and the parsed load, in that order.
  EXPECT_TRUE(request->loading());
  ASSERT_TRUE(fvtest::runMainLoopUntil([&] { return request->state() == PZRequestState::Complete; }));
  EXPECT_EQ(listener->heard, (std::vector<std::string>{"loading", "response 200", "raw", "load"}));
  EXPECT_EQ(listener->loaded.asDictionary().get("id"), Value(kGraphUserId));
}

TEST_F(PZRequestConnectionTest, ADelegateOfARefusedSessionHearsTheFailureAndTheSessionCloses) {
  std::string token;
  auto session = openSession(SessionOptions{}, &token);
  // With the token revoked, the delegate hears only loading and fail, with no response or raw tag;
  // the request is marked expired, the session closes and the request keeps the same error.
  graph.setTokenState(token, fvtest::GraphService::TokenState::Revoked);
  auto listener = std::make_shared<LegacyListener>();
  auto request = std::make_shared<PZRequest>(session, std::string("me"));
  request->setDelegate(listener);
  auto connection = PZRequestConnection::create();
  connection->addRequest(request, nullptr);
  connection->start();
  ASSERT_TRUE(fvtest::runMainLoopUntil([&] { return request->state() == PZRequestState::Complete; }));
  EXPECT_EQ(listener->heard, (std::vector<std::string>{"loading", "fail"}));
  EXPECT_TRUE(request->sessionDidExpire());
  EXPECT_FALSE(session->isOpen());
  EXPECT_EQ(request->error(), listener->failure);
}

// --- The client's own sessionless requests.

TEST_F(PZRequestConnectionTest, TheInstallPingFetchesTheSettingsThenPostsTheInstallActivity) {
  struct Outcome {
    int calls = 0;
    Value response;
    std::optional<Error> error;
  } outcome;
  // publishInstall sends two requests: a GET for the app's settings fields, then a POST of one
  // install activity with auto_publish "0".
  platform::Pasteboard::withName(kPZAttributionPasteboardName, true)->setString("attr-555");
  PZSettings::publishInstall(std::string("555"), [&](const Value& response, const std::optional<Error>& error) {
    ++outcome.calls;
    outcome.response = response;
    outcome.error = error;
  });
  ASSERT_TRUE(fvtest::runMainLoopUntil([&] { return outcome.calls > 0; }));
  ASSERT_FALSE(outcome.error) << outcome.error->description();
  const auto requests = graph.requests().entries();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/555");
  EXPECT_EQ(queryOf(requests[0].query).at("fields"),
            "supports_attribution,supports_implicit_sdk_logging,suppress_native_ios_gdp,name");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].path, "/555/activities");
  ASSERT_EQ(graph.activities().size(), 1u);
  EXPECT_EQ(graph.activities()[0].event, "MOBILE_APP_INSTALL");
  EXPECT_EQ(graph.activities()[0].params.at("auto_publish"), "0");
}

// --- Sessions whose token came from the device's system account.

class SystemAccountDeliveryTest : public PZRequestConnectionTest {
 protected:
  static constexpr const char* kDeviceToken = "DEVICE-TOKEN-1";
  std::optional<fvtest::ScopedSystemAccounts> accounts;
  std::shared_ptr<PZSystemAccountStoreAdapter> adapter;

  // Installs a system account holding kDeviceToken, grants access to it and shares a fresh adapter
  // before each test.
  void SetUp() override {
    PZRequestConnectionTest::SetUp();
    accounts.emplace();
    ASSERT_TRUE(store()->installAccount(platform::kAccountTypeIdentifierPlaza, "ada", kDeviceToken).ok());
    const auto type = *store()->accountTypeWithIdentifier(platform::kAccountTypeIdentifierPlaza);
    bool granted = false;
    store()->requestAccessToAccountsWithType(type, {}, [&](bool, const std::optional<Error>&) {
      // Setting granted from a task posted to the main run loop keeps the write on the thread that
      // runMainLoopUntil polls.
      platform::RunLoop::main()->post([&] { granted = true; });
    });
    ASSERT_TRUE(fvtest::runMainLoopUntil([&] { return granted; }));
    adapter = std::make_shared<PZSystemAccountStoreAdapter>();
    PZSystemAccountStoreAdapter::setSharedInstance(adapter);
  }
  const std::shared_ptr<platform::AccountStore>& store() { return accounts->store(); }

  std::shared_ptr<PZSession> systemSession(std::string* token) {
    SessionOptions options;
    options.loginType = PZSessionLoginType::SystemAccount;
    return openSession(options, token);
  }
};

// An expired system-account token is renewed: the store sees one more access request, the session
// stays open with the device's token, and the handler gets an error whose subcode tells it to
// retry.
TEST_F(SystemAccountDeliveryTest, AnExpiredTokenIsRenewedAskedForAgainAndTheHandlerToldToRetry) {
  std::string token;
  auto session = systemSession(&token);
  graph.setTokenState(token, fvtest::GraphService::TokenState::Expired);
  const std::size_t accessRequestsBefore = store()->accessRequests().size();
  Delivery me;
  std::make_shared<PZRequest>(session, std::string("me"))->startWithCompletionHandler(recordInto(me));
  ASSERT_TRUE(delivered(me));
  settle();
  EXPECT_EQ(me.calls, 1);
  ASSERT_TRUE(me.error);
  long subcode = 0;
  PZErrorUtility::pzerrorGetCodeValueForError(*me.error, 0, nullptr, &subcode);
  EXPECT_EQ(subcode, kPZErrorSubcodeRetry);
  EXPECT_EQ(store()->accessRequests().size(), accessRequestsBefore + 1);
  EXPECT_TRUE(session->isOpen());
  EXPECT_EQ(session->accessToken(), std::optional<std::string>(kDeviceToken));
}

// With renewal rejected, no new access request is made, the session closes and the error is
// classified as ReopenSession.
TEST_F(SystemAccountDeliveryTest, ARefusedRenewalClosesTheSessionWithoutAskingAgain) {
  store()->setRenewAnswer(platform::kAccountTypeIdentifierPlaza,
                          {platform::AccountCredentialRenewResult::Rejected, std::nullopt});
  std::string token;
  auto session = systemSession(&token);
  graph.setTokenState(token, fvtest::GraphService::TokenState::Expired);
  const std::size_t accessRequestsBefore = store()->accessRequests().size();
  Delivery me;
  std::make_shared<PZRequest>(session, std::string("me"))->startWithCompletionHandler(recordInto(me));
  ASSERT_TRUE(delivered(me));
  ASSERT_TRUE(me.error);
  EXPECT_STREQ(toString(pzerrorCategory(*me.error)), toString(PZErrorCategoryKind::ReopenSession));
  EXPECT_EQ(store()->accessRequests().size(), accessRequestsBefore);
  EXPECT_FALSE(session->isOpen());
}

// A changed password sets the adapter's forceBlockingRenew, closes the session, and the error
// names that session.
TEST_F(SystemAccountDeliveryTest, AChangedPasswordAsksForABlockingRenewAndClosesTheSession) {
  std::string token;
  auto session = systemSession(&token);
  graph.setTokenState(token, fvtest::GraphService::TokenState::PasswordChanged);
  Delivery me;
  std::make_shared<PZRequest>(session, std::string("me"))->startWithCompletionHandler(recordInto(me));
  ASSERT_TRUE(delivered(me));
  EXPECT_TRUE(adapter->forceBlockingRenew());
  EXPECT_FALSE(session->isOpen());
  ASSERT_TRUE(me.error);
  EXPECT_EQ(me.error->userInfo().get(kPZErrorSessionKey).asObject<PZSession>(), session);
}

}  // namespace
