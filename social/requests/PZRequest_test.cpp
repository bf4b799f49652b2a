/*
 * Checks PZRequest's constructors, description, starting, URL serialisation and convenience
 * builders against expected values, mostly through case tables. Each test runs inside the
 * fixture's fresh client. withoutMigrationBundle strips the default migration bundle after
 * asserting it, so tables list only their own parameters. The session test opens a session from a
 * token string and makes it active, because builders take the active session only while it is
 * open.
 */
#include "social/requests/PZRequest.h"

#include <gtest/gtest.h>

#include "platform/core/Log.h"
#include "platform/media/ImageValue.h"
#include "platform/runtime/RunLoop.h"
#include "social/base/PZError.h"
#include "social/session/PZAccessTokenData.h"
#include "social/graph/PZGraphObject.h"
#include "social/session/PZSession.h"
#include "social/requests/PZRequestConnection.h"
#include "social/requests/PZRequestMetadata.h"
#include "social/base/PZSettings.h"
#include "social/SocialTestSupport.h"

using namespace fv;
using platform::Dictionary;
using platform::Value;

namespace {

// A 2x2 bitmap is enough for the image parameters, which are checked only for being images.
platform::Image tinyRequestImage() {
  auto bitmap = platform::Bitmap::create(2, 2);
  return platform::Image(*bitmap);
}

class PZRequestTest : public ::testing::Test {
 protected:
  fvtest::ScopedFreshSocialClient fresh;

  // Works on a copy: it expects the default bundle value, records a failure if it is absent, and
  // removes it.
  static Dictionary withoutMigrationBundle(Dictionary parameters) {
    EXPECT_EQ(parameters.get(kPZMigrationBundleKey), Value(kPZMigrationBundleValue));
    parameters.remove(kPZMigrationBundleKey);
    return parameters;
  }
};

TEST_F(PZRequestTest, InitialisersSetMethodParametersAndTheMigrationBundle) {
  PZRequest plain;
  EXPECT_EQ(plain.HTTPMethod(), "GET");
  EXPECT_FALSE(plain.graphPath());
  // A plain request is GET with no graph path, may close its session on error, and carries only
  // the migration bundle.
  EXPECT_TRUE(plain.canCloseSessionOnError());
  EXPECT_EQ(plain.parameters(), Dictionary({{kPZMigrationBundleKey, kPZMigrationBundleValue}}));

  PZRequest own(nullptr, "me", {{"a", "1"}, {kPZMigrationBundleKey, "mine"}}, "PUT");
  // A caller's own migration bundle value, here "mine", is kept instead of the default.
  EXPECT_EQ(own.parameters(), Dictionary({{kPZMigrationBundleKey, "mine"}, {"a", "1"}}));
  EXPECT_EQ(own.HTTPMethod(), "PUT");

  auto rest = PZRequest::forRestMethod(nullptr, "auth.expireSession", {}, std::nullopt);
  EXPECT_FALSE(rest->graphPath());
  EXPECT_EQ(rest->restMethod(), "auth.expireSession");

  PZRequest get(nullptr, "me/feed");
  // Giving a GET request a graph object makes it POST.
  get.setGraphObject(PZGraphObject::graphObject());
  EXPECT_EQ(get.HTTPMethod(), "POST");
  EXPECT_EQ(PZRequest::forPost(nullptr, "me/feed", PZGraphObject::graphObject())->HTTPMethod(), "POST");
}

TEST_F(PZRequestTest, DescriptionNamesWhatIsSet) {
  auto object = PZGraphObject::graphObject();
  object->setObject("42", "id");
  auto request = PZRequest::forPost(nullptr, "me/feed", object);
  const std::string text = request->description();
  // The text opens with the class name and address and shows the graph object with its id in
  // parentheses. It leaves restMethod out when none is set.
  EXPECT_EQ(text.rfind("<PZRequest: 0x", 0), 0u) << text;
  EXPECT_NE(text.find(", graphPath: me/feed, graphObject: "), std::string::npos) << text;
  EXPECT_NE(text.find(" (id=42), HTTPMethod: POST, parameters: "), std::string::npos) << text;
  EXPECT_EQ(text.find("restMethod"), std::string::npos) << text;
  EXPECT_EQ(text.back(), '>');
}

TEST_F(PZRequestTest, StartingHandsTheRequestToAStartedConnectionThatAnswersLater) {
  auto request = PZRequest::requestForMe();
  int calls = 0;
  std::optional<platform::Error> seen;
  auto connection = request->startWithCompletionHandler(
      [&](const std::shared_ptr<PZRequestConnection>&, const Value&, const std::optional<platform::Error>& error) {
        ++calls;
        // The handler records each call and the error so the test can check them after the run
        // loop.
        seen = error;
      });
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->state(), PZRequestConnectionState::Started);
  ASSERT_EQ(connection->requests().size(), 1u);
  EXPECT_EQ(connection->requests().front()->request(), request);
  // Cancelling a started connection later answers the handler with the library's error domain and
  // code 1.
  connection->cancel();
  EXPECT_EQ(calls, 0);  // never inside the call
  // Spins the current run loop until the handler has run or the patience runs out.
  EXPECT_TRUE(platform::RunLoop::current()->runUntil([&] { return calls > 0; }, fvtest::kSocialPatience));
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->domain(), kPZErrorDomain);
  EXPECT_EQ(seen->code(), 1);
}

// "x y&z" becomes "x%20y%26z", and a base that already has a query gets "&" instead of "?". Empty
// parameters still end in "?" or "&". With POST the image and bytes are dropped and only n=5
// remains. Names go in unescaped, a stray space in the base becomes %20, a lone % becomes %25, and
// an existing %2F stays.
TEST_F(PZRequestTest, SerializeURLTable) {
  const Value image = platform::imageValue(tinyRequestImage());
  struct Case {
    const char* base;
    Dictionary params;
    const char* method;
    const char* expected;
  } cases[] = {
      {"https://graph.example/me", {{"a", "1"}, {"b", "x y&z"}}, "GET", "https://graph.example/me?a=1&b=x%20y%26z"},
      {"https://graph.example/me?x=1", {{"a", "1"}}, "GET", "https://graph.example/me?x=1&a=1"},
      {"https://graph.example/me", {}, "GET", "https://graph.example/me?"},
      {"https://graph.example/me?x=1", {}, "GET", "https://graph.example/me?x=1&"},
      {"https://graph.example/me", {{"n", 5}, {"pic", image}, {"raw", platform::Bytes{1}}}, "POST",
       "https://graph.example/me?n=5"},
      // names as given; the base's stray characters escaped, its escapes kept
      {"https://graph.example/a%2Fb c", {{"odd name", "v"}}, "GET", "https://graph.example/a%2Fb%20c?odd name=v"},
      {"https://graph.example/50%", {}, "GET", "https://graph.example/50%25?"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PZRequest::serializeURL(c.base, c.params, c.method), c.expected) << c.base;
  }
}

TEST_F(PZRequestTest, SerializeURLLogsAFileLeftOutOfAGet) {
  // Developer-error logging must be on for the message to be captured.
  PZSettings::setLoggingBehavior({kPZLoggingBehaviorDeveloperErrors});
  const Dictionary params{{"pic", platform::imageValue(tinyRequestImage())}};
  platform::LogCapture log;
  // With POST the file is left out of the URL without a log line.
  EXPECT_EQ(PZRequest::serializeURL("https://graph.example/me", params, "POST"), "https://graph.example/me?");
  EXPECT_FALSE(log.contains("can not use GET to upload a file"));
  // The two-argument call uses GET, so dropping the file is logged.
  EXPECT_EQ(PZRequest::serializeURL("https://graph.example/me", params), "https://graph.example/me?");
  EXPECT_TRUE(log.contains("can not use GET to upload a file"));
}

// The places rows show the center with six decimals and no "q" for empty text. The tags row mixes
// a string and an object with an id and joins them as "7,8". A null place and empty tags add no
// keys.
TEST_F(PZRequestTest, ConvenienceRequestsTable) {
  const platform::Image image = tinyRequestImage();
  struct Case {
    const char* what;
    std::shared_ptr<PZRequest> request;
    const char* path;
    const char* method;
    Dictionary parameters;  // besides "migration_bundle"; images checked below
  } cases[] = {
      {"me", PZRequest::requestForMe(), "me", "GET", {}},
      {"friends", PZRequest::requestForMyFriends(), "me/friends", "GET",
       {{"fields", "id,name,username,first_name,last_name"}}},
      {"graph path", PZRequest::requestForGraphPath("a/b"), "a/b", "GET", {}},
      {"with path", PZRequest::requestWithGraphPath("x", {{"k", "v"}}, std::nullopt), "x", "GET", {{"k", "v"}}},
      {"delete", PZRequest::requestForDeleteObject(Dictionary{{"id", "123"}}), "123", "DELETE", {}},
      {"status", PZRequest::requestForPostStatusUpdate("hi"), "me/feed", "POST", {{"message", "hi"}}},
      {"status with place and tags",
       PZRequest::requestForPostStatusUpdate("hi", Dictionary{{"id", "P1"}},
                                             {Value("7"), Value(Dictionary{{"id", "8"}})}),
       "me/feed", "POST", {{"message", "hi"}, {"place", "P1"}, {"tags", "7,8"}}},
      {"status with empty tags", PZRequest::requestForPostStatusUpdate("hi", Value(), {}), "me/feed", "POST",
       {{"message", "hi"}}},
      {"places", PZRequest::requestForPlacesSearch({51.5, -0.25}, 1000, 20, "pub"), "search", "GET",
       {{"type", "place"}, {"limit", "20"}, {"center", "51.500000,-0.250000"}, {"distance", "1000"}, {"q", "pub"}}},
      {"places without text", PZRequest::requestForPlacesSearch({1, 2}, 5, 3, ""), "search", "GET",
       {{"type", "place"}, {"limit", "3"}, {"center", "1.000000,2.000000"}, {"distance", "5"}}},
      {"photo", PZRequest::requestForUploadPhoto(image), "me/photos", "POST", {{"picture", Value()}}},
      {"staging", PZRequest::requestForUploadStagingResource(image), "me/staging_resources", "POST",
       {{"file", Value()}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.request);
    // No session has been opened in this test, so every builder returns a request without one.
    EXPECT_FALSE(c.request->session());  // no open active session
    EXPECT_EQ(c.request->graphPath(), c.path);
    EXPECT_EQ(c.request->HTTPMethod(), c.method);
    Dictionary got = withoutMigrationBundle(c.request->parameters());
    for (const auto& [key, value] : c.parameters) {
      // A null expected value marks an image key: the got value must hold an image and is then
      // nulled so the whole dictionary can be compared.
      if (value.isNull()) {
        EXPECT_TRUE(platform::imageFromValue(got.get(key))) << key;
        got.set(key, Value());
      }
    }
    EXPECT_EQ(got, c.parameters);
  }
}

// Every convenience request carries the active session while it is open,
// and none once it closed.
TEST_F(PZRequestTest, ConvenienceRequestsCarryTheOpenActiveSession) {
  PZSettings::setDefaultAppID("123");
  auto session = PZSession::create();
  ASSERT_TRUE(session->openFromAccessTokenData(
      PZAccessTokenData::createTokenFromString("OPENTOKEN", {}, std::nullopt, PZSessionLoginType::PlazaApplication,
                                               std::nullopt),
      nullptr));
  // Once the open session is active, builders pick it up when they are called.
  PZSession::setActiveSession(session);
  const platform::Image image = tinyRequestImage();
  // The requests are built anew on each pass, so the second pass checks what builders do after the
  // session has closed.
  auto all = [&] {
    return std::vector<std::shared_ptr<PZRequest>>{
        PZRequest::requestForMe(),
        PZRequest::requestForMyFriends(),
        PZRequest::requestForGraphPath("a/b"),
        PZRequest::requestWithGraphPath("x", {}, "POST"),
        PZRequest::requestForDeleteObject(Value("123")),
        PZRequest::requestForPostWithGraphPath("me/feed", PZGraphObject::graphObject()),
        PZRequest::requestForPostStatusUpdate("hi"),
        PZRequest::requestForPostStatusUpdate("hi", Dictionary{{"id", "P1"}}, {Value("7")}),
        PZRequest::requestForPlacesSearch({51.5, -0.25}, 1000, 20, "pub"),
        PZRequest::requestForUploadPhoto(image),
        PZRequest::requestForUploadStagingResource(image),
        PZRequest::requestForPostOpenGraphObject("food.dish", "Soup", Value(), Value(), Value(), Value()),
        PZRequest::requestForUpdateOpenGraphObject("99", "New", Value(), Value(), Value(), Value()),
    };
  };
  for (const auto& request : all()) {
    ASSERT_TRUE(request);
    SCOPED_TRACE(request->description());
    EXPECT_EQ(request->session(), session);
    EXPECT_EQ(request->parameters().get(kPZMigrationBundleKey), Value(kPZMigrationBundleValue));
  }
  // After close the session no longer counts as open, so no newly built request carries it.
  session->close();
  for (const auto& request : all()) EXPECT_FALSE(request->session()) << request->description();
}

TEST_F(PZRequestTest, OpenGraphRequestsWrapTheObjectForPost) {
  auto posted = PZRequest::requestForPostOpenGraphObject("food.dish", "Soup", Value(), Value(), Value(),
                                                         Dictionary{{"calories", 300}});
  ASSERT_TRUE(posted);
  // Posting an object of type food.dish goes to me/objects/food.dish. The object sits under
  // "object", marked for post, with its custom properties under "data".
  EXPECT_EQ(posted->graphPath(), "me/objects/food.dish");
  EXPECT_EQ(posted->HTTPMethod(), "POST");
  auto inner = posted->graphObject()->objectForKey("object").asObject<PZGraphObject>();
  ASSERT_TRUE(inner);
  EXPECT_TRUE(inner->provisionedForPost());
  EXPECT_EQ(inner->objectForKey("title"), Value("Soup"));
  auto data = inner->objectForKey("data").asObject<PZGraphObject>();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->objectForKey("calories"), Value(300));

  auto updated = PZRequest::requestForUpdateOpenGraphObject("99", "New", Value(), Value(), Value(), Value());
  ASSERT_TRUE(updated);
  // An update addresses the object id itself and repeats the id inside the wrapped object.
  EXPECT_EQ(updated->graphPath(), "99");
  auto updatedInner = updated->graphObject()->objectForKey("object").asObject<PZGraphObject>();
  ASSERT_TRUE(updatedInner);
  EXPECT_EQ(updatedInner->objectForKey("id"), Value("99"));
  // A null object gives no request at all.
  EXPECT_FALSE(PZRequest::requestForPostOpenGraphObject(nullptr));
  EXPECT_FALSE(PZRequest::requestForUpdateOpenGraphObject(Value("1"), nullptr));
}

// An id or type from a reply must name one object, never another path.
TEST_F(PZRequestTest, IdsAndTypesStayOneGraphPathSegment) {
  struct Case {
    const char* id;
    std::optional<std::string> path;  // nullopt: no request
  } cases[] = {
      {"a/b", "a%2Fb"}, {"x?y", "x%3Fy"}, {"x/../me", "x%2F..%2Fme"}, {"..", std::nullopt},
      {".", std::nullopt}, {"", std::nullopt}, {"1_2", "1_2"},
  };
  // A slash or question mark is percent-escaped so the id stays one path segment. "..", "." and
  // the empty id yield no request from any of the three builders.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto deleted = PZRequest::requestForDeleteObject(Dictionary{{"id", c.id}});
    auto updated = PZRequest::requestForUpdateOpenGraphObject(Value(c.id), PZGraphObject::graphObject());
    auto object = PZGraphObject::graphObject();
    object->setObject(c.id, "type");
    auto posted = PZRequest::requestForPostOpenGraphObject(object);
    if (!c.path) {
      EXPECT_FALSE(deleted);
      EXPECT_FALSE(updated);
      EXPECT_FALSE(posted);
      continue;
    }
    ASSERT_TRUE(deleted && updated && posted);
    EXPECT_EQ(deleted->graphPath(), *c.path);
    EXPECT_EQ(updated->graphPath(), *c.path);
    EXPECT_EQ(posted->graphPath(), "me/objects/" + *c.path);
    // an escaped id is not escaped a second time on its way into the URL
    EXPECT_EQ(PZRequest::serializeURL("https://graph.example/" + *c.path, {}), "https://graph.example/" + *c.path + "?");
  }
}

}  // namespace
