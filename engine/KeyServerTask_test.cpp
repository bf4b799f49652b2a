#include "engine/KeyServerTask.h"

#include <gtest/gtest.h>

#include "engine/TaskTesting.h"

namespace fv {
namespace {

using namespace fv::testing;
using platform::Value;

// A key-server task whose own request is `ownPath` with an empty object.
class OwnRequestTask : public KeyServerTask {
 public:
  using KeyServerTask::KeyServerTask;
  using KeyServerTask::requestBaseUrl;
  using KeyServerTask::setRequestHeader;

  std::string ownPath = "device/nearby/close";

 protected:
  void updateServer() override { getServerJsonData(ownPath, platform::Dictionary{}); }
};

// Every test starts with no process-wide login and leaves none behind.
class KeyServerTaskTest : public ::testing::Test {
 protected:
  KeyServerTaskTest() { resetProcessLogin(); }
  ~KeyServerTaskTest() override { resetProcessLogin(); }
  static void resetProcessLogin() {
    KeyServerTask::setAuthToken(std::nullopt);
    KeyServerTask::setLastUserId(std::nullopt);
  }

  std::shared_ptr<Probe<OwnRequestTask>> makeTask(const std::shared_ptr<TestOptions>& options) {
    auto task = BaseTask::create<Probe<OwnRequestTask>>(delegate);
    task->setOptionValues(options);
    return task;
  }

  ManualTime time;
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
};

TEST_F(KeyServerTaskTest, Base64StringOfTheTextBytes) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"", ""},
      {"d", "ZA=="},
      {"dev-1:pw", "ZGV2LTE6cHc="},
      {"\xff\xfe?>", "//4/Pg=="},
  };
  for (const auto& c : cases) EXPECT_EQ(KeyServerTask::base64String(c.text), c.want) << c.text;
}

TEST_F(KeyServerTaskTest, AuthorizationHeaderByTokenCredentialsAndTransport) {
  struct Case {
    const char* url;
    bool token;
    bool credentials;
    const char* want;  // nullptr: no header
  } cases[] = {
      {"https://keys.example.test/api/v1/auth/device", false, true, "Basic ZGV2LTE6cHc="},
      {"http://127.0.0.1:8080/api/v1/auth/device", false, true, "Basic ZGV2LTE6cHc="},
      {"http://localhost/api/v1/auth/device", false, true, "Basic ZGV2LTE6cHc="},
      {"http://[::1]:80/api/v1/auth/device", false, true, "Basic ZGV2LTE6cHc="},
      // The password would cross the network in the clear.
      {"http://keys.example.test/api/v1/auth/device", false, true, nullptr},
      {"http://127.0.0.1.example.test/auth/device", false, true, nullptr},
      {"https://keys.example.test/api/v1/device/create", false, false, nullptr},
      {"https://keys.example.test/api/v1/key/create", true, true, "Bearer tok-1"},
      {"http://keys.example.test/api/v1/key/create", true, false, "Bearer tok-1"},
  };
  for (const auto& c : cases) {
    resetProcessLogin();
    if (c.token) KeyServerTask::setAuthToken("tok-1");
    auto options = std::make_shared<TestOptions>();
    if (c.credentials) options->setDeviceAuth("dev-1", "pw");
    auto task = makeTask(options);
    platform::UrlRequest request(*platform::Url::parse(c.url));
    task->setRequestHeader(request);
    EXPECT_EQ(request.header("Authorization"), c.want ? std::optional<std::string>(c.want) : std::nullopt) << c.url;
  }
}

TEST_F(KeyServerTaskTest, LoginPathsResolveAgainstTheApiBaseWhereverTheTaskMoved) {
  auto options = std::make_shared<TestOptions>();
  options->apiServer = "https://keys.example.test/api/v1/";
  auto task = makeTask(options);
  task->setServerURL("http://files.example.test:8000/");
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"device/create", "https://keys.example.test/api/v1/device/create"},
      {"auth/device", "https://keys.example.test/api/v1/auth/device"},
      {"auth/plaza", "https://keys.example.test/api/v1/auth/plaza"},
      {"send", "http://files.example.test:8000/send"},
      {"device/nearby/close", "http://files.example.test:8000/device/nearby/close"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::Url::parse(c.path, task->requestBaseUrl(c.path))->absoluteString(), c.want) << c.path;
}

}  // namespace
}  // namespace fv
