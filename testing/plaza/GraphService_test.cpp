/*
 * These tests check an in-process fake graph service by sending it real HTTP requests and then
 * comparing the replies with the state the service records. The fixture adds user u1, named Ann,
 * with friends u2, u3 and u4 before each test. send() makes one synchronous request and collects
 * the status, the body text, the decoded JSON, the content type and the host that answered.
 * part(), postParts() and postForm() build the multipart and urlencoded bodies. Each test issues
 * tokens with issueToken, calls URLs built by graphUrl or hostUrl, and then reads back photos,
 * posts, activities and the other recorded lists.
 */
#include "testing/plaza/GraphService.h"

#include <gtest/gtest.h>

#include "platform/core/Json.h"
#include "platform/media/Image.h"
#include "platform/net/UrlConnection.h"

namespace fvtest {
namespace {

// Shared by part() and postParts(), so every part and the closing delimiter use the same boundary;
// the first test puts a different boundary-like line inside a file so the parser must split only
// on this one.
const std::string kGraphBoundary = "graphTestBoundary42";

// Each TEST_F gets a new fixture, so service state such as users, tokens, scripts and recorded
// uploads never carries over between tests.
class GraphServiceTest : public ::testing::Test {
 protected:
  // Declared before service because members are constructed in declaration order, and service is
  // built with a reference to this authority.
  TestCertificateAuthority authority;
  GraphService service{authority};

  // The three friends matter later: with a page size of 2 the friends list comes back as a page of
  // 2 and then a page of 1, and the batch test reads u3 from it.
  void SetUp() override { service.addUser({"u1", "Ann"}, {"u2", "u3", "u4"}); }

  // Default values remain when no response arrives: status 0, empty text, and a null json.
  struct Answer {
    int status = 0;
    platform::Value json;
    std::string text;
    std::string contentType;
    std::string host;  // of the URL that answered, after redirects
  };

  // The body is sent only when contentType is non-empty, so callers that want a body must always
  // give a content type.
  Answer send(const std::string& address, const std::string& method = "GET", std::string body = {},
              std::string contentType = {}) {
    platform::UrlRequest request(*platform::Url::parse(address));
    request.setMethod(method);
    if (!contentType.empty()) {
      request.setHeader("Content-Type", contentType);
      request.setBody(platform::Bytes(body.begin(), body.end()));
    }
    // A synchronous call, so each test step finishes before the next request is made.
    auto result = platform::UrlConnection::sendSynchronousRequest(request, platform::Duration(20));
    // A transport error is reported as a test failure, but the helper still goes on and returns
    // whatever it has.
    EXPECT_FALSE(result.error) << (result.error ? result.error->description() : "");
    Answer answer;
    // Without a response the caller gets status 0, which fails any later status expectation
    // instead of crashing.
    if (!result.response) return answer;
    answer.status = result.response->statusCode();
    answer.text.assign(result.data.begin(), result.data.end());
    // Non-JSON bodies such as PNG bytes decode to a null Value, which is why the image checks read
    // text instead of json.
    answer.json = platform::jsonDecode(answer.text).value_or(platform::Value());
    answer.contentType = result.response->header("Content-Type").value_or("");
    // Taken from the response URL, so after a redirect this is the final host; the picture test
    // depends on that.
    answer.host = result.response->url().host();
    return answer;
  }

  // Example: part("f", "xy", "f") yields "--graphTestBoundary42\r\nContent-Disposition: form-data;
  // name=\"f\"; filename=\"f\"\r\nContent-Type: content/unknown\r\n\r\nxy\r\n"; without fileName
  // the filename and Content-Type lines are left out.
  static std::string part(const std::string& name, const std::string& value, const char* fileName = nullptr) {
    std::string out = "--" + kGraphBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    if (fileName) out += std::string("; filename=\"") + fileName + "\"\r\nContent-Type: content/unknown";
    return out + "\r\n\r\n" + value + "\r\n";
  }
  // A multipart POST of `parts` (made with part()).
  Answer postParts(const std::string& address, const std::string& parts) {
    // Adds the closing delimiter "--graphTestBoundary42--\r\n" after the parts, and sends the
    // boundary in the Content-Type header so the server can split the body.
    return send(address, "POST", parts + "--" + kGraphBoundary + "--\r\n",
                "multipart/form-data; boundary=" + kGraphBoundary);
  }
  // The form must already be percent-escaped by the caller; this helper only sets the urlencoded
  // content type.
  Answer postForm(const std::string& address, const std::string& form) {
    return send(address, "POST", form, "application/x-www-form-urlencoded");
  }
  // Reads error.code from a Graph-style error reply; REST-style replies keep error_code at the top
  // level and are checked directly.
  static platform::Value errorCode(const Answer& answer) {
    return answer.json.asDictionary().get("error").asDictionary().get("code");
  }
};

// The third batch entry names file9, which is never attached, so it alone must fail with 400 while
// the entries around it succeed and replies keep request order.
TEST_F(GraphServiceTest, ABatchWithAttachmentsIsAnsweredInOrder) {
  const std::string token = service.issueToken("u1", "app1", {"publish_actions"});
  const std::string batch =
      R"([{"method":"POST","relative_url":"me/photos","attached_files":"file0"},)"
      R"({"method":"POST","relative_url":"me/staging_resources","attached_files":"file1"},)"
      R"({"method":"POST","relative_url":"me/photos","attached_files":"file9"},)"
      R"({"method":"GET","relative_url":"me"}])";
  // The file's bytes hold what would end a part under another boundary.
  auto answer = postParts(service.graphUrl(), part("batch_app_id", "app1") + part("access_token", token) +
                                                  part("batch", batch) + part("file0", "abc\r\n--other", "file0") +
                                                  part("file1", "xy", "file1"));
  // Status 200 applies to the batch as a whole; each entry's own status is in its "code" field.
  ASSERT_EQ(answer.status, 200) << answer.text;
  ASSERT_TRUE(answer.json.isArray());
  const auto& replies = answer.json.asArray();
  ASSERT_EQ(replies.size(), 4u);
  std::vector<platform::Value> codes;
  for (const auto& reply : replies) codes.push_back(reply.asDictionary().get("code"));
  // The order 200, 200, 400, 200 shows that one missing attachment does not stop later entries
  // from running.
  EXPECT_EQ(codes, (std::vector<platform::Value>{200, 200, 400, 200}));
  // Each batch reply's body is itself a JSON string, so it is decoded a second time.
  EXPECT_EQ(platform::jsonDecode(replies[3].asDictionary().get("body").asString())->asDictionary().get("name"),
            platform::Value("Ann"));

  const auto photos = service.photos();
  // Only one photo is stored, so the failed file9 entry recorded nothing.
  ASSERT_EQ(photos.size(), 1u);
  EXPECT_EQ(photos[0].userId, "u1");
  // The stored bytes keep the embedded CRLF and the dashes, so the multipart parser did not end
  // the part early.
  EXPECT_EQ(photos[0].file.bytes, "abc\r\n--other");
  const auto photoReply = platform::jsonDecode(replies[0].asDictionary().get("body").asString())->asDictionary();
  EXPECT_EQ(photoReply.get("id"), platform::Value(photos[0].id));
  const auto staged = service.stagingResources();
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_EQ(staged[0].file.bytes, "xy");
  EXPECT_EQ(platform::jsonDecode(replies[1].asDictionary().get("body").asString())->asDictionary().get("uri"),
            platform::Value(staged[0].id));
}

// Cases run in order against one service, so each case issues a new token after the previous case
// has changed user or app state; the expected subcodes show that a new token does not inherit an
// earlier case's failure.
TEST_F(GraphServiceTest, TokenRegistryTable) {
  struct Case {
    const char* what;
    std::function<void(const std::string& token)> act;
    int status;
    std::optional<long> subcode;
  } cases[] = {
      {"valid", [](const std::string&) {}, 200, std::nullopt},
      {"expired", [this](const std::string& t) { service.setTokenState(t, GraphService::TokenState::Expired); }, 400,
       463},
      {"password changed", [this](const std::string&) { service.changePassword("u1"); }, 400, 460},
      {"app uninstalled", [this](const std::string&) { service.uninstallApp("u1", "app1"); }, 400, 458},
      {"revoked", [this](const std::string& t) { service.setTokenState(t, GraphService::TokenState::Revoked); }, 400,
       std::nullopt},
  };
  // The token is issued before act() runs, because some actions work on the token itself and
  // others on the user or app it belongs to.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string token = service.issueToken("u1", "app1", {});
    c.act(token);
    auto answer = send(service.graphUrl("me?access_token=" + token));
    EXPECT_EQ(answer.status, c.status);
    if (c.status == 200) continue;
    const auto& error = answer.json.asDictionary().get("error").asDictionary();
    EXPECT_EQ(error.get("code"), platform::Value(190));
    // Cases without a subcode expect error_subcode to be absent, compared as a null Value.
    EXPECT_EQ(error.get("error_subcode"), c.subcode ? platform::Value(*c.subcode) : platform::Value());
  }
  // a token that lived past its lifetime is expired too
  const std::string shortLived = service.issueToken("u1", "app1", {}, std::chrono::seconds(0));
  auto answer = send(service.graphUrl("me?access_token=" + shortLived));
  EXPECT_EQ(answer.json.asDictionary().get("error").asDictionary().get("error_subcode"), platform::Value(463));
}

TEST_F(GraphServiceTest, FriendsCarryTheFieldsAskedForWithPicturesOnTheCdnAndTheLimitHoldsForEveryPage) {
  // Re-adding u2 with a three-word name gives the friend entry its first, middle and last names:
  // "Bo", "Ray" and "Lee".
  service.addUser({"u2", "Bo Ray Lee"});
  const std::string token = service.issueToken("u1", "app1", {"user_friends"});
  // The fields list holds commas, dots and parentheses, so it is escaped before it goes into the
  // query.
  const std::string fields = platform::percentEscape("id,first_name,middle_name,last_name,picture.width(100).height(100)",
                                                     platform::kAllReservedCharacters);
  auto page = send(service.graphUrl("me/friends?limit=1&fields=" + fields + "&access_token=" + token));
  ASSERT_EQ(page.status, 200);
  const auto& data = page.json.asDictionary().get("data").asArray();
  ASSERT_EQ(data.size(), 1u);
  const auto& friend1 = data[0].asDictionary();
  // Only the requested fields appear, so name is absent even though the user has one.
  EXPECT_TRUE(friend1.get("name").isNull()) << "not asked for";
  EXPECT_EQ(friend1.get("id"), platform::Value("u2"));
  EXPECT_EQ(friend1.get("first_name"), platform::Value("Bo"));
  EXPECT_EQ(friend1.get("middle_name"), platform::Value("Ray"));
  EXPECT_EQ(friend1.get("last_name"), platform::Value("Lee"));
  const auto url = friend1.get("picture").asDictionary().get("data").asDictionary().get("url");
  ASSERT_TRUE(url.isString());
  // The picture URL must point at the cdn host, and the next request fetches it to check real
  // image bytes.
  EXPECT_NE(url.asString().find("cdn."), std::string::npos);
  auto picture = send(url.asString());
  EXPECT_EQ(picture.status, 200);
  auto image = platform::Image::fromData(platform::ByteView(platform::Bytes(picture.text.begin(), picture.text.end())));
  ASSERT_TRUE(image);
  // The width 100 comes from picture.width(100) in the fields list.
  EXPECT_EQ(image->size().width, 100);

  // The paging next URL must carry limit=1 and the fields forward, because the next page also has
  // one entry with a picture.
  auto next = send(page.json.asDictionary().get("paging").asDictionary().get("next").asString());
  ASSERT_EQ(next.json.asDictionary().get("data").asArray().size(), 1u) << "the limit holds on the next page";
  EXPECT_TRUE(next.json.asDictionary().get("data").asArray()[0].asDictionary().get("picture").isDictionary());
}

TEST_F(GraphServiceTest, FriendsComeInPagesAndParametersMayComeFromTheForm) {
  // With three friends from SetUp, a page size of 2 gives pages of 2 and then 1.
  service.setFriendsPageSize(2);
  const std::string token = service.issueToken("u1", "app1", {"user_friends"});
  // The token appears only in the form body, so the 403 for a missing permission shows that the
  // body's token was read; a token that was not read would give a different refusal.
  auto first = postForm(service.graphUrl("me/feed"), "message=hi&access_token=" + token);
  // the form's token was read: the refusal is for a missing permission
  EXPECT_EQ(first.status, 403);
  EXPECT_EQ(errorCode(first), platform::Value(200));
  // An explicit user id lists the same friends as "me".
  EXPECT_EQ(send(service.graphUrl("u1/friends?access_token=" + token)).json.asDictionary().get("data").asArray().size(),
            2u);
  EXPECT_EQ(send(service.graphUrl("nobody/friends?access_token=" + token)).status, 404);

  auto page = send(service.graphUrl("me/friends?access_token=" + token));
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.json.asDictionary().get("data").asArray().size(), 2u);
  const auto& next = page.json.asDictionary().get("paging").asDictionary().get("next");
  ASSERT_TRUE(next.isString());
  auto last = send(next.asString());
  EXPECT_EQ(last.json.asDictionary().get("data").asArray().size(), 1u);
  // The last page has no "paging" key at all, not an empty one.
  EXPECT_TRUE(last.json.asDictionary().get("paging").isNull());

  // A scripted reply answers the next matching call only; the second permissions request gets the
  // normal reply.
  service.scriptReply("me/permissions", 500, R"({"error_code":2,"error_msg":"Service unavailable"})");
  auto scripted = send(service.graphUrl("me/permissions?access_token=" + token));
  EXPECT_EQ(scripted.status, 500);
  EXPECT_EQ(scripted.json.asDictionary().get("error_code"), platform::Value(2));
  auto permissions = send(service.graphUrl("me/permissions?access_token=" + token));
  // Permissions come back as one dictionary in data[0] that maps each granted permission to 1.
  EXPECT_EQ(permissions.json.asDictionary().get("data").asArray()[0].asDictionary().get("user_friends"),
            platform::Value(1));
}

// The first entry is named and by default its reply is dropped, so it shows up as null. The second
// reads its ids from the first entry's result. The third sets omit_response_on_success to false
// and keeps its reply.
TEST_F(GraphServiceTest, BatchReferencesReadEarlierResultsWhoseAnswersAreOmitted) {
  service.addUser({"u2", "Bo"});
  service.addUser({"u3", "Cy"});
  const std::string token = service.issueToken("u1", "app1", {});
  // The reference expression collects every friend id from the "friends" entry's data, so the
  // second call asks for u2, u3 and u4 together.
  const std::string batch =
      R"([{"method":"GET","relative_url":"me/friends","name":"friends"},)"
      R"({"method":"GET","relative_url":"?ids={result=friends:$.data.*.id}"},)"
      R"({"method":"GET","relative_url":"me","name":"self","omit_response_on_success":false}])";
  // The batch is sent as a urlencoded form, so the JSON array is percent-escaped and the token is
  // given once for all entries.
  auto answer = send(service.graphUrl(), "POST",
                     "access_token=" + token + "&batch=" + platform::percentEscape(batch, platform::kAllReservedCharacters),
                     "application/x-www-form-urlencoded");
  ASSERT_EQ(answer.status, 200);
  const auto& replies = answer.json.asArray();
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_TRUE(replies[0].isNull());
  EXPECT_EQ(replies[1].asDictionary().get("code"), platform::Value(200)) << replies[1].description();
  auto byId = platform::jsonDecode(replies[1].asDictionary().get("body").asString());
  ASSERT_TRUE(byId && byId->isDictionary()) << replies[1].description();
  // The ids reply is keyed by user id; u3's name comes from the addUser call above.
  EXPECT_EQ(byId->asDictionary().get("u3").asDictionary().get("name"), platform::Value("Cy"));
  EXPECT_EQ(replies[2].asDictionary().get("code"), platform::Value(200));
}

TEST_F(GraphServiceTest, ExtendingATokenIssuesAWorkingOneAndAppSettingsNeedNone) {
  const std::string token = service.issueToken("u1", "app1", {"email"});
  // Token extension is a REST-style method on the "api" host, called with format=json.
  auto extended = send(service.hostUrl("api", "method/auth.extendSSOAccessToken?format=json&access_token=" + token));
  ASSERT_EQ(extended.status, 200);
  const auto& reply = extended.json.asDictionary();
  ASSERT_TRUE(reply.get("access_token").isString());
  EXPECT_NE(reply.get("access_token").asString(), token);
  EXPECT_TRUE(reply.get("expires_at").isNumber());
  // The new token must work on its own for a normal graph call.
  EXPECT_EQ(send(service.graphUrl("me?access_token=" + reply.get("access_token").asString())).status, 200);

  // App settings are fetched with no access token and must still succeed.
  auto settings = send(service.graphUrl("app1?fields=supports_attribution,supports_implicit_sdk_logging,"
                                        "suppress_native_ios_gdp,name"));
  ASSERT_EQ(settings.status, 200);
  EXPECT_EQ(settings.json.asDictionary().get("supports_attribution"), platform::Value(true));
}

// Each host serves only its own routes: videos go on graph-video, REST methods on api, files on
// cdn, and everything else on the main graph host.
TEST_F(GraphServiceTest, EachHostAnswersOnlyItsOwnCalls) {
  const std::string token = service.issueToken("u1", "app1", {"publish_actions"});
  const std::string video = part("access_token", token) + part("source", "VIDEO", "clip.mov");
  EXPECT_EQ(postParts(service.hostUrl("graph-video", "u1/videos"), video).status, 200);
  // The same video upload sent to the main graph host is refused and not recorded, which is why
  // only one video is stored at the end.
  EXPECT_EQ(postParts(service.graphUrl("u1/videos"), video).status, 404);
  EXPECT_EQ(send(service.hostUrl("graph-video", "me?access_token=" + token)).status, 404);
  EXPECT_EQ(send(service.graphUrl("method/auth.extendSSOAccessToken?access_token=" + token)).status, 404);
  auto unknownMethod = send(service.hostUrl("api", "method/auth.nothing?access_token=" + token));
  // An unknown REST method answers with error_code 3 in the flat REST style.
  EXPECT_EQ(unknownMethod.json.asDictionary().get("error_code"), platform::Value(3));
  auto missing = send(service.hostUrl("cdn", "pictures/none.png"));
  EXPECT_EQ(missing.status, 404);
  // A missing cdn file is answered as HTML, not JSON.
  EXPECT_EQ(missing.contentType, "text/html");
  ASSERT_EQ(service.videos().size(), 1u);
  EXPECT_EQ(service.videos()[0].file.bytes, "VIDEO");
  EXPECT_EQ(service.videos()[0].file.fileName, "clip.mov");
}

// Picture requests redirect to the cdn host; send() follows the redirect and reports the final
// host.
TEST_F(GraphServiceTest, PictureRedirectsToAPngOnTheCdnHost) {
  auto drawn = send(service.graphUrl("u1/picture?type=large"));
  ASSERT_EQ(drawn.status, 200);
  EXPECT_EQ(drawn.host, "cdn.plaza.test");
  EXPECT_EQ(drawn.contentType, "image/png");
  auto image = platform::Image::fromData(platform::ByteView(drawn.text));
  ASSERT_TRUE(image);
  // type=large gives a 200-pixel-wide image, while explicit width and height give exactly 60 by
  // 40.
  EXPECT_EQ(image->pixelSize().width, 200);
  auto sized = platform::Image::fromData(platform::ByteView(send(service.graphUrl("u1/picture?width=60&height=40")).text));
  ASSERT_TRUE(sized);
  EXPECT_EQ(sized->pixelSize(), (platform::PixelSize{60, 40}));

  // Once a user's picture is set, it is returned byte for byte whatever size is asked for.
  service.setPicture("u1", "OWNPNG");
  EXPECT_EQ(send(service.graphUrl("u1/picture?width=60&height=60")).text, "OWNPNG");
  EXPECT_EQ(send(service.graphUrl("nobody/picture")).status, 404);
  // "me" needs a token to know who is meant
  EXPECT_EQ(send(service.graphUrl("me/picture")).status, 400);
}

// Each case scripts one reply for "me" and then makes one request; the plain call at the end shows
// that every script was used up.
TEST_F(GraphServiceTest, ScriptedRepliesCoverEveryClassOfAnswer) {
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> script;
    int status;
    const char* contentType;
    platform::Value code;  // "error" "code", or REST "error_code"
    platform::Value subcode;
  } cases[] = {
      {"invalid token", [this](auto& p) { service.scriptGraphError(p, 190, 460); }, 400, "text/javascript", 190, 460},
      {"invalid session", [this](auto& p) { service.scriptGraphError(p, 102); }, 400, "text/javascript", 102, {}},
      {"server", [this](auto& p) { service.scriptGraphError(p, 2, std::nullopt, 500); }, 500, "text/javascript", 2, {}},
      {"throttled", [this](auto& p) { service.scriptGraphError(p, 17); }, 400, "text/javascript", 17, {}},
      {"permission", [this](auto& p) { service.scriptGraphError(p, 250, std::nullopt, 403); }, 403,
       "text/javascript", 250, {}},
      {"REST", [this](auto& p) { service.scriptRestError(p, 104, "Requires valid signature"); }, 200,
       "text/javascript", 104, {}},
      {"bare true", [this](auto& p) { service.scriptReply(p, 200, "true"); }, 200, "text/javascript", {}, {}},
      {"image", [this](auto& p) { service.scriptReply(p, 200, "\x89PNG", "image/png"); }, 200, "image/png", {}, {}},
  };
  const std::string token = service.issueToken("u1", "app1", {});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.script("me");
    auto answer = send(service.graphUrl("me?access_token=" + token));
    EXPECT_EQ(answer.status, c.status);
    // rfind with position 0 is a prefix test, so a type with a suffix such as a charset still
    // matches.
    EXPECT_EQ(answer.contentType.rfind(c.contentType, 0), 0u) << answer.contentType;
    // Bodies that are not dictionaries, such as true or PNG bytes, are read through an empty
    // dictionary, so both error lookups give null and match the empty expectations.
    const auto& body = answer.json.isDictionary() ? answer.json.asDictionary() : platform::Dictionary();
    const auto& error = body.get("error");
    // Graph errors nest their code under "error", while the REST case puts error_code at the top
    // level with status 200.
    EXPECT_EQ(error.isDictionary() ? error.asDictionary().get("code") : body.get("error_code"), c.code);
    EXPECT_EQ(error.isDictionary() ? error.asDictionary().get("error_subcode") : platform::Value(), c.subcode);
    if (std::string(c.what) == "bare true") {
      EXPECT_EQ(answer.text, "true");
    }
  }
  // each script answered once
  EXPECT_EQ(send(service.graphUrl("me?access_token=" + token)).json.asDictionary().get("id"), platform::Value("u1"));
}

// failNext(1, 503) arms a single failure for POST me/feed only; the GET of me in between is not
// affected.
TEST_F(GraphServiceTest, FaultsGoOnTheRouteOfOnePath) {
  const std::string token = service.issueToken("u1", "app1", {"publish_actions"});
  service.routeFaults("POST", "me/feed").failNext(1, 503);
  EXPECT_EQ(postForm(service.graphUrl("me/feed"), "message=one&access_token=" + token).status, 503);
  EXPECT_EQ(send(service.graphUrl("me?access_token=" + token)).status, 200);
  auto second = postForm(service.graphUrl("me/feed"), "message=two&access_token=" + token);
  EXPECT_EQ(second.status, 200);
  const auto posts = service.posts();
  // The failed post left no record, so only the second post is stored.
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(second.json.asDictionary().get("id"), platform::Value(posts[0].id));
  // The stored params hold only "message"; access_token is not kept among the post's params.
  EXPECT_EQ(posts[0].params, (GraphService::Params{{"message", "two"}}));
}

TEST_F(GraphServiceTest, PublishingNeedsThePermissionAndAFile) {
  service.addUser({"u2", "Bo"});
  const std::string reader = service.issueToken("u1", "app1", {"email"});
  const std::string writer = service.issueToken("u1", "app1", {"publish_actions"});
  // What the application's own session asks for: a status update may go to
  // a feed, a photo upload still needs publish_actions.
  const std::string updater = service.issueToken("u1", "app1", {"status_update", "read_friendlists"});
  // The answers are sent while the array is being built, so all requests run in declaration order
  // before the loop checks them.
  struct Case {
    const char* what;
    Answer answer;
    int status;
    platform::Value code;
  } cases[] = {
      {"photo without permission",
       postParts(service.graphUrl("me/photos"), part("access_token", reader) + part("picture", "JPG", "picture")),
       403, 200},
      {"photo without file", postParts(service.graphUrl("me/photos"), part("access_token", writer)), 400, 324},
      {"feed of a stranger", postForm(service.graphUrl("nobody/feed"), "message=x&access_token=" + writer), 404, 803},
      {"empty feed post", postForm(service.graphUrl("u2/feed"), "message=&access_token=" + writer), 400, 100},
      {"friend's feed", postForm(service.graphUrl("u2/feed"), "message=key&link=https%3A%2F%2Fx&access_token=" + writer),
       200, {}},
      {"friend's feed with status_update",
       postForm(service.graphUrl("u2/feed"), "message=key&access_token=" + updater), 200, {}},
      {"photo with status_update",
       postParts(service.graphUrl("me/photos"), part("access_token", updater) + part("picture", "JPG", "picture")),
       403, 200},
      {"feed post with read permissions only",
       postForm(service.graphUrl("u2/feed"), "message=key&access_token=" + reader), 403, 200},
  };
  // Refused cases must also carry the expected error code, such as 200 for a missing permission or
  // 324 for a missing file; successful ones are checked by status only.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.answer.status, c.status) << c.answer.text;
    if (c.status != 200) {
      EXPECT_EQ(errorCode(c.answer), c.code);
    }
  }
}

// Objects are posted under me/objects/ with their type, updated by POSTing to their id, and
// deleted with DELETE or method=delete; only the owner may change them.
TEST_F(GraphServiceTest, OpenGraphObjectsAreMadeUpdatedAndDeletedByTheirOwner) {
  const std::string token = service.issueToken("u1", "app1", {"publish_actions"});
  const std::string other = service.issueToken("u2", "app1", {"publish_actions"});
  // The object is a JSON string inside a form field, so it is escaped as a whole.
  auto made = postForm(service.graphUrl("me/objects/food.dish"),
                       "object=" + platform::percentEscape(R"({"title":"Soup","data":{"kcal":300}})",
                                                           platform::kAllReservedCharacters) +
                           "&access_token=" + token);
  ASSERT_EQ(made.status, 200) << made.text;
  const std::string id = made.json.asDictionary().get("id").asString();
  ASSERT_EQ(service.openGraphObjects().size(), 1u);
  EXPECT_EQ(service.openGraphObjects()[0].type, "food.dish");

  const std::string update = "object=" + platform::percentEscape(R"({"title":"Stew"})", platform::kAllReservedCharacters);
  // u2's token is valid, but u2 does not own the object, so the update is refused with 400.
  EXPECT_EQ(postForm(service.graphUrl(id), update + "&access_token=" + other).status, 400);
  auto updated = postForm(service.graphUrl(id), update + "&access_token=" + token);
  // A successful update answers with the bare text true, not a JSON object.
  EXPECT_EQ(updated.text, "true");
  auto read = send(service.graphUrl(id + "?access_token=" + token)).json.asDictionary();
  EXPECT_EQ(read.get("title"), platform::Value("Stew"));
  // The update replaced the title and kept the type given at creation.
  EXPECT_EQ(read.get("type"), platform::Value("food.dish"));

  EXPECT_EQ(send(service.graphUrl(id + "?access_token=" + other), "DELETE").status, 400);
  // A GET with method=delete works as a deletion, just like the DELETE verb.
  EXPECT_EQ(send(service.graphUrl(id + "?method=delete&access_token=" + token)).text, "true");
  EXPECT_EQ(send(service.graphUrl(id + "?access_token=" + token)).status, 404);
  // Creating an object without an object field is refused.
  EXPECT_EQ(postForm(service.graphUrl("me/objects/food.dish"), "access_token=" + token).status, 400);
}

TEST_F(GraphServiceTest, ActivitiesAreRecordedWithTheCustomEventsDecoded) {
  // Only app1 gets a deferred link, so app2's lookup below must come back as an empty dictionary.
  service.setDeferredAppLink("app1", "ferro://open?k=1", 1700000000);
  // Activities are posted with no access token and are still accepted.
  EXPECT_EQ(postForm(service.graphUrl("app1/activities"), "event=MOBILE_APP_INSTALL&attribution=a1&auto_publish=1").status,
            200);
  auto events = postParts(service.graphUrl("app1/activities"),
                          part("event", "CUSTOM_APP_EVENTS") +
                              part("custom_events_file", R"([{"_eventName":"sent","_valueToSum":2}])",
                                   "custom_events_file"));
  EXPECT_EQ(events.status, 200) << events.text;
  auto link = postForm(service.graphUrl("app1/activities"), "event=DEFERRED_APP_LINK");
  // The link lookup returns the URL and click time stored by setDeferredAppLink.
  EXPECT_EQ(link.json.asDictionary().get("applink_url"), platform::Value("ferro://open?k=1"));
  EXPECT_EQ(link.json.asDictionary().get("click_time"), platform::Value(1700000000));
  EXPECT_EQ(postForm(service.graphUrl("app2/activities"), "event=DEFERRED_APP_LINK").json,
            platform::Value(platform::Dictionary{}));

  // refused: no events file, an unknown event, a bad token
  EXPECT_EQ(postForm(service.graphUrl("app1/activities"), "event=CUSTOM_APP_EVENTS").status, 400);
  EXPECT_EQ(postForm(service.graphUrl("app1/activities"), "event=OTHER").status, 400);
  EXPECT_EQ(postForm(service.graphUrl("app1/activities"), "event=MOBILE_APP_INSTALL&access_token=bad").status, 400);

  const auto recorded = service.activities();
  // Four records: the install, the custom events, and the two deferred-link lookups for app1 and
  // app2.
  ASSERT_EQ(recorded.size(), 4u);
  EXPECT_EQ(recorded[0].event, "MOBILE_APP_INSTALL");
  EXPECT_EQ(recorded[0].params.at("auto_publish"), "1");
  // The uploaded events file is stored as parsed JSON, not as raw text.
  EXPECT_EQ(recorded[1].customEvents,
            platform::Value(platform::Array{platform::Dictionary{{"_eventName", "sent"}, {"_valueToSum", 2}}}));
  EXPECT_EQ(recorded[3].appId, "app2");
}

// Test-user calls need the app token "id|secret". A wrong secret gives code 190, and a user's
// token gives code 15.
TEST_F(GraphServiceTest, TestUsersAreMadeListedAndDeletedWithTheAppsToken) {
  service.addApp({"app1", "s3cret"});
  // The "|" must be escaped to %7C inside the query.
  const std::string appToken = platform::percentEscape("app1|s3cret", platform::kAllReservedCharacters);
  EXPECT_EQ(errorCode(send(service.graphUrl("app1/accounts/test-users?access_token=app1%7Cwrong"))),
            platform::Value(190));
  EXPECT_EQ(errorCode(send(service.graphUrl("app1/accounts/test-users?access_token=" +
                                            service.issueToken("u1", "app1", {})))),
            platform::Value(15));

  // the social client makes one with a GET and "method" = "post"
  auto made = send(service.graphUrl("app1/accounts/test-users?installed=true&permissions=email,publish_actions"
                                    "&method=post&name=Shared%20Permabc%20Testuser&access_token=" + appToken));
  ASSERT_EQ(made.status, 200) << made.text;
  const std::string id = made.json.asDictionary().get("id").asString();
  const std::string userToken = made.json.asDictionary().get("access_token").asString();
  // The new user's token carries the permissions asked for at creation.
  auto permissions = send(service.graphUrl("me/permissions?access_token=" + userToken));
  EXPECT_EQ(permissions.json.asDictionary().get("data").asArray()[0].asDictionary().get("publish_actions"),
            platform::Value(1));

  auto listed = send(service.graphUrl("app1/accounts/test-users?access_token=" + appToken));
  ASSERT_EQ(listed.json.asDictionary().get("data").asArray().size(), 1u);
  EXPECT_EQ(listed.json.asDictionary().get("data").asArray()[0].asDictionary().get("access_token"),
            platform::Value(userToken));
  auto names = send(service.graphUrl("?ids=" + id + "&access_token=" + appToken));
  EXPECT_EQ(names.json.asDictionary().get(id).asDictionary().get("name"), platform::Value("Shared Permabc Testuser"));

  // u1 is not a test user, so deleting it answers with false and removes nothing.
  EXPECT_EQ(send(service.graphUrl("u1?method=delete&access_token=" + appToken)).text, "false");
  EXPECT_EQ(send(service.graphUrl(id + "?method=delete&access_token=" + appToken)).text, "true");
  // After deletion, the test user's token is refused.
  EXPECT_EQ(send(service.graphUrl("me?access_token=" + userToken)).status, 400);
  EXPECT_TRUE(service.testUsers().empty());
}

TEST_F(GraphServiceTest, PlacesAreFoundByDistanceTextAndLimit) {
  service.addPlace({"p1", "Corner Pub", 51.5007, -0.1246});
  service.addPlace({"p2", "Bridge Cafe", 51.5010, -0.1230});
  service.addPlace({"p3", "Far Pub", 48.8584, 2.2945});
  const std::string token = service.issueToken("u1", "app1", {});
  // Builds a place search centred on p1's coordinates, adds the extra query, and returns the ids
  // in the order the service gives them.
  auto ids = [&](const std::string& query) {
    std::vector<std::string> out;
    auto answer = send(service.graphUrl("search?type=place&center=51.5007,-0.1246&access_token=" + token + query));
    for (const auto& place : answer.json.asDictionary().get("data").asArray()) {
      out.push_back(place.asDictionary().get("id").asString());
    }
    return out;
  };
  // p1 lies exactly at the centre and p2 close by, while p3 lies far away; results come nearest
  // first.
  EXPECT_EQ(ids("&distance=1000"), (std::vector<std::string>{"p1", "p2"}));
  // Text matching ignores case ("pub" matches "Corner Pub"), and the distance filter still removes
  // "Far Pub".
  EXPECT_EQ(ids("&distance=1000&q=pub"), (std::vector<std::string>{"p1"}));
  // The limit keeps the nearest place.
  EXPECT_EQ(ids("&distance=1000&limit=1"), (std::vector<std::string>{"p1"}));
  EXPECT_EQ(ids("&distance=1000000"), (std::vector<std::string>{"p1", "p2", "p3"}));
  // Only place searches are served; a user search is refused.
  EXPECT_EQ(send(service.graphUrl("search?type=user&q=a&access_token=" + token)).status, 400);
}

TEST_F(GraphServiceTest, PlacesAnswerTheFieldsAskedForAndRefuseCentresThatAreNoNumbers) {
  // The last two values set the place's category and its were_here_count.
  GraphService::Place pub{"p1", "Corner Pub", 51.5007, -0.1246, "pub", platform::Value(1234)};
  service.addPlace(pub);
  const std::string token = service.issueToken("u1", "app1", {});
  const std::string base = "search?type=place&center=51.5007,-0.1246&access_token=" + token;
  auto first = [&](const std::string& query) {
    // at(0) throws if a search returns no places, which fails the test instead of reading past the
    // end.
    return send(service.graphUrl(base + query)).json.asDictionary().get("data").asArray().at(0).asDictionary();
  };
  const auto plain = first("");
  EXPECT_EQ(plain.get("category"), platform::Value("pub"));
  // Without fields the reply includes the category but leaves out were_here_count.
  EXPECT_FALSE(plain.contains("were_here_count")) << "only when asked for";
  const auto asked = first("&fields=id,name,were_here_count,picture.width(100).height(100)");
  EXPECT_EQ(asked.get("were_here_count"), platform::Value(1234));
  // Once fields are named, only those come back, so category drops out.
  EXPECT_FALSE(asked.contains("category"));
  const std::string url = asked.get("picture").asDictionary().get("data").asDictionary().get("url").asString();
  const auto picture = send(url);
  EXPECT_EQ(picture.status, 200);
  EXPECT_EQ(platform::Image::fromData(platform::ByteView(picture.text))->size().width, 100);

  // Centres that are NaN, infinite, or a single number with no second coordinate are all refused
  // with 400.
  for (const char* center : {"nan,nan", "inf,0", "1"}) {
    SCOPED_TRACE(center);
    EXPECT_EQ(send(service.graphUrl(std::string("search?type=place&center=") + center + "&access_token=" + token)).status,
              400);
  }
}

TEST_F(GraphServiceTest, FormerRecipientsAndTheCustomAudienceId) {
  // Former recipients are listed in the given order, each as a dictionary holding only
  // recipient_id.
  service.setFormerRecipients("u1", {"u2", "u3"});
  const std::string token = service.issueToken("u1", "app1", {});
  auto recipients = send(service.graphUrl("me/apprequestformerrecipients?access_token=" + token));
  EXPECT_EQ(recipients.json.asDictionary().get("data"),
            platform::Value(platform::Array{platform::Dictionary{{"recipient_id", "u2"}},
                                            platform::Dictionary{{"recipient_id", "u3"}}}));

  auto audienceId = [&](const std::string& app, const std::string& query) {
    return send(service.graphUrl(app + "/custom_audience_third_party_id" + query))
        .json.asDictionary()
        .get("custom_audience_third_party_id");
  };
  // The id must stay the same for the same user and app, change with the app, and differ for a
  // device udid.
  const platform::Value byUser = audienceId("app1", "?access_token=" + token);
  ASSERT_TRUE(byUser.isString());
  EXPECT_EQ(audienceId("app1", "?access_token=" + token), byUser);
  EXPECT_NE(audienceId("app2", "?access_token=" + token), byUser);
  const platform::Value byDevice = audienceId("app1", "?udid=6D92078A");
  ASSERT_TRUE(byDevice.isString());
  EXPECT_NE(byDevice, byUser);
  // Without a token or a udid there is nothing to derive an id from, so the request is refused.
  EXPECT_EQ(send(service.graphUrl("app1/custom_audience_third_party_id")).status, 400);
}

}  // namespace
}  // namespace fvtest
