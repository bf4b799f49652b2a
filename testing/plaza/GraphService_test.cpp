#include "testing/plaza/GraphService.h"

#include <gtest/gtest.h>

#include "platform/core/Json.h"
#include "platform/net/UrlConnection.h"

namespace fvtest {
namespace {

const std::string kGraphBoundary = "graphTestBoundary42";

class GraphServiceTest : public ::testing::Test {
 protected:
  TestCertificateAuthority authority;
  GraphService service{authority};

  void SetUp() override { service.addUser({"u1", "Ann"}, {"u2", "u3", "u4"}); }

  struct Answer {
    int status = 0;
    platform::Value json;
  };

  Answer send(const std::string& address, const std::string& method = "GET", std::string body = {},
              std::string contentType = {}) {
    platform::UrlRequest request(*platform::Url::parse(address));
    request.setMethod(method);
    if (!contentType.empty()) {
      request.setHeader("Content-Type", contentType);
      request.setBody(platform::Bytes(body.begin(), body.end()));
    }
    auto result = platform::UrlConnection::sendSynchronousRequest(request, platform::Duration(20));
    EXPECT_FALSE(result.error) << (result.error ? result.error->description() : "");
    Answer answer;
    if (!result.response) return answer;
    answer.status = result.response->statusCode();
    answer.json = platform::jsonDecode(std::string(result.data.begin(), result.data.end())).value_or(platform::Value());
    return answer;
  }

  static std::string part(const std::string& name, const std::string& value, const char* fileName = nullptr) {
    std::string out = "--" + kGraphBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    if (fileName) out += std::string("; filename=\"") + fileName + "\"\r\nContent-Type: content/unknown";
    return out + "\r\n\r\n" + value + "\r\n";
  }
};

TEST_F(GraphServiceTest, ABatchWithAttachmentsIsAnsweredInOrder) {
  const std::string token = service.issueToken("u1", "app1", {"publish_actions"});
  const std::string batch =
      R"([{"method":"POST","relative_url":"me/photos","attached_files":"file0,file1"},)"
      R"({"method":"GET","relative_url":"me"}])";
  // The file's bytes hold what would end a part under another boundary.
  const std::string body = part("batch_app_id", "app1") + part("access_token", token) + part("batch", batch) +
                           part("file0", "abc\r\n--other", "file0") + part("file1", "xy", "file1") + "--" +
                           kGraphBoundary + "--\r\n";
  auto answer = send(service.graphUrl(), "POST", body, "multipart/form-data; boundary=" + kGraphBoundary);
  ASSERT_EQ(answer.status, 200) << answer.json.description();
  ASSERT_TRUE(answer.json.isArray());
  ASSERT_EQ(answer.json.asArray().size(), 2u);
  const auto& upload = answer.json.asArray()[0].asDictionary();
  EXPECT_EQ(upload.get("code"), platform::Value(200));
  auto uploadBody = platform::jsonDecode(upload.get("body").asString());
  ASSERT_TRUE(uploadBody);
  EXPECT_EQ(uploadBody->asDictionary().get("attached"),
            platform::Value(platform::Array{platform::Dictionary{{"name", "file0"}, {"size", 12}},
                                            platform::Dictionary{{"name", "file1"}, {"size", 2}}}));
  const auto& me = answer.json.asArray()[1].asDictionary();
  EXPECT_EQ(me.get("code"), platform::Value(200));
  EXPECT_EQ(platform::jsonDecode(me.get("body").asString())->asDictionary().get("name"), platform::Value("Ann"));
}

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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string token = service.issueToken("u1", "app1", {});
    c.act(token);
    auto answer = send(service.graphUrl("me?access_token=" + token));
    EXPECT_EQ(answer.status, c.status);
    if (c.status == 200) continue;
    const auto& error = answer.json.asDictionary().get("error").asDictionary();
    EXPECT_EQ(error.get("code"), platform::Value(190));
    EXPECT_EQ(error.get("error_subcode"), c.subcode ? platform::Value(*c.subcode) : platform::Value());
  }
  // a token that lived past its lifetime is expired too
  const std::string shortLived = service.issueToken("u1", "app1", {}, std::chrono::seconds(0));
  auto answer = send(service.graphUrl("me?access_token=" + shortLived));
  EXPECT_EQ(answer.json.asDictionary().get("error").asDictionary().get("error_subcode"), platform::Value(463));
}

TEST_F(GraphServiceTest, FriendsComeInPagesAndParametersMayComeFromTheForm) {
  service.setFriendsPageSize(2);
  const std::string token = service.issueToken("u1", "app1", {"user_friends"});
  auto first = send(service.graphUrl("me/friends"), "POST", "access_token=" + token, "application/x-www-form-urlencoded");
  // a POST on me/friends is no read: the registry accepted the form's token
  EXPECT_EQ(first.status, 404);

  auto page = send(service.graphUrl("me/friends?access_token=" + token));
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.json.asDictionary().get("data").asArray().size(), 2u);
  const auto& next = page.json.asDictionary().get("paging").asDictionary().get("next");
  ASSERT_TRUE(next.isString());
  auto last = send(next.asString());
  EXPECT_EQ(last.json.asDictionary().get("data").asArray().size(), 1u);
  EXPECT_TRUE(last.json.asDictionary().get("paging").isNull());

  service.scriptReply("me/permissions", 500, R"({"error_code":2,"error_msg":"Service unavailable"})");
  auto scripted = send(service.graphUrl("me/permissions?access_token=" + token));
  EXPECT_EQ(scripted.status, 500);
  EXPECT_EQ(scripted.json.asDictionary().get("error_code"), platform::Value(2));
  auto permissions = send(service.graphUrl("me/permissions?access_token=" + token));
  EXPECT_EQ(permissions.json.asDictionary().get("data").asArray()[0].asDictionary().get("user_friends"),
            platform::Value(1));
}

TEST_F(GraphServiceTest, BatchReferencesReadEarlierResultsWhoseAnswersAreOmitted) {
  service.addUser({"u2", "Bo"});
  service.addUser({"u3", "Cy"});
  const std::string token = service.issueToken("u1", "app1", {});
  const std::string batch =
      R"([{"method":"GET","relative_url":"me/friends","name":"friends"},)"
      R"({"method":"GET","relative_url":"?ids={result=friends:$.data.*.id}"},)"
      R"({"method":"GET","relative_url":"me","name":"self","omit_response_on_success":false}])";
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
  EXPECT_EQ(byId->asDictionary().get("u3").asDictionary().get("name"), platform::Value("Cy"));
  EXPECT_EQ(replies[2].asDictionary().get("code"), platform::Value(200));
}

TEST_F(GraphServiceTest, ExtendingATokenIssuesAWorkingOneAndAppSettingsNeedNone) {
  const std::string token = service.issueToken("u1", "app1", {"email"});
  auto extended = send(service.hostUrl("api", "method/auth.extendSSOAccessToken?format=json&access_token=" + token));
  ASSERT_EQ(extended.status, 200);
  const auto& reply = extended.json.asDictionary();
  ASSERT_TRUE(reply.get("access_token").isString());
  EXPECT_NE(reply.get("access_token").asString(), token);
  EXPECT_TRUE(reply.get("expires_at").isNumber());
  EXPECT_EQ(send(service.graphUrl("me?access_token=" + reply.get("access_token").asString())).status, 200);

  auto settings = send(service.graphUrl("app1?fields=supports_attribution,supports_implicit_sdk_logging,"
                                        "suppress_native_ios_gdp,name"));
  ASSERT_EQ(settings.status, 200);
  EXPECT_EQ(settings.json.asDictionary().get("supports_attribution"), platform::Value(true));
}

}  // namespace
}  // namespace fvtest
