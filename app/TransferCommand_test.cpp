#include "app/TransferCommand.h"

#include <gtest/gtest.h>

#include <sstream>

#include "data/PrefDeviceInfo.h"
#include "engine/KeyServerTask.h"
#include "engine/TransferTesting.h"
#include "platform/storage/Sandbox.h"
#include "testing/keyserver/KeyServer.h"

namespace fv {
namespace {

std::string valueAfter(const std::string& text, const std::string& prefix) {
  auto at = text.find(prefix);
  if (at == std::string::npos) return "";
  at += prefix.size();
  return text.substr(at, text.find('\n', at) - at);
}

TEST(TransferCommandTest, FilesSentFromOneSandboxArriveInAnotherByTheKey) {
  fvtest::KeyServer server;
  fvtest::TemporaryDirectory dir("command");
  const std::string a = (dir.path() / "a.txt").string();
  const std::string b = (dir.path() / "b.bin").string();
  fv::testing::writeTestFile(a, 1000, 1);
  fv::testing::writeTestFile(b, 300'000, 2);
  const CommandOptions options{.server = server.apiBaseUrl()};
  auto sender = platform::Sandbox::create((dir.path() / "sender").string());
  auto receiver = platform::Sandbox::create((dir.path() / "receiver").string());

  // One device per sandbox, as in two processes.
  KeyServerTask::setAuthToken(std::nullopt);
  auto previous = platform::Sandbox::setCurrent(sender);
  std::ostringstream sent;
  ASSERT_EQ(sendFiles({a, b}, /*park=*/true, options, sent), 0) << sent.str();
  const std::string key = valueAfter(sent.str(), "key: ");
  ASSERT_FALSE(key.empty()) << sent.str();
  EXPECT_NE(sent.str().find("[send] b.bin done, 100% of 300.0 KB"), std::string::npos) << sent.str();
  EXPECT_TRUE(PrefDeviceInfo::sharedInstance()->did()) << "credentials kept in the sandbox";

  KeyServerTask::setAuthToken(std::nullopt);
  platform::Sandbox::setCurrent(receiver);
  std::ostringstream received;
  ASSERT_EQ(receiveFiles(key, options, received), 0) << received.str();
  const std::string documents = receiver->documentsDirectory();
  EXPECT_NE(received.str().find("saved: " + documents + "/b.bin"), std::string::npos) << received.str();
  EXPECT_EQ(fv::testing::sha256OfFile(documents + "/a.txt"), fv::testing::sha256OfFile(a));
  EXPECT_EQ(fv::testing::sha256OfFile(documents + "/b.bin"), fv::testing::sha256OfFile(b));

  std::ostringstream wrong;
  EXPECT_EQ(receiveFiles("000000000", options, wrong), 1);
  EXPECT_NE(wrong.str().find("failed: ERROR_WRONG_KEY"), std::string::npos) << wrong.str();
  KeyServerTask::setAuthToken(std::nullopt);
  platform::Sandbox::setCurrent(previous);
}

}  // namespace
}  // namespace fv
