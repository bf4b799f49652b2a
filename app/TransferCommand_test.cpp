#include "app/TransferCommand.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "data/prefs/PrefDeviceInfo.h"
#include "engine/KeyServerTask.h"
#include "engine/EngineTestSupport.h"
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

// Puts the sandbox that was current back, and forgets the process-wide
// token, however the test ends.
class RestoreDevice {
 public:
  RestoreDevice() : previous_(platform::Sandbox::current()) {}
  ~RestoreDevice() {
    KeyServerTask::setAuthToken(std::nullopt);
    platform::Sandbox::setCurrent(previous_);
  }
  RestoreDevice(const RestoreDevice&) = delete;
  RestoreDevice& operator=(const RestoreDevice&) = delete;

 private:
  std::shared_ptr<platform::Sandbox> previous_;
};

TEST(TransferCommandTest, FilesSentFromOneSandboxArriveInAnotherByTheKey) {
  fvtest::KeyServer server;
  fvtest::TemporaryDirectory dir("command");
  const std::string empty = (dir.path() / "empty.txt").string();
  const std::string a = (dir.path() / "a.txt").string();
  const std::string b = (dir.path() / "b.bin").string();
  fvtest::writeTestFile(empty, 0, 0);
  fvtest::writeTestFile(a, 1000, 1);
  fvtest::writeTestFile(b, 300'000, 2);
  const CommandOptions options{.server = server.apiBaseUrl()};
  auto sender = platform::Sandbox::create((dir.path() / "sender").string());
  auto receiver = platform::Sandbox::create((dir.path() / "receiver").string());

  // One device per sandbox, as in two processes.
  RestoreDevice restore;
  KeyServerTask::setAuthToken(std::nullopt);
  platform::Sandbox::setCurrent(sender);
  std::ostringstream sent;
  ASSERT_EQ(sendFiles({empty, a, b}, /*park=*/true, options, sent), 0) << sent.str();
  const std::string key = valueAfter(sent.str(), "key: ");
  ASSERT_FALSE(key.empty()) << sent.str();
  EXPECT_NE(sent.str().find("[send] b.bin starts, 0% of 300.0 KB"), std::string::npos) << sent.str();
  EXPECT_NE(sent.str().find("[send] b.bin done, 100% of 300.0 KB"), std::string::npos) << sent.str();
  EXPECT_TRUE(PrefDeviceInfo::sharedInstance()->did()) << "credentials kept in the sandbox";

  KeyServerTask::setAuthToken(std::nullopt);
  platform::Sandbox::setCurrent(receiver);
  std::ostringstream received;
  ASSERT_EQ(receiveFiles(key, options, received), 0) << received.str();
  const std::string documents = receiver->documentsDirectory();
  // Every file reported saved is on disk, an empty one first in the list too.
  for (const auto& [name, source] : {std::pair{"empty.txt", empty}, {"a.txt", a}, {"b.bin", b}}) {
    EXPECT_NE(received.str().find("saved: " + documents + "/" + name), std::string::npos) << received.str();
    EXPECT_EQ(fvtest::sha256OfFile(documents + "/" + name), fvtest::sha256OfFile(source)) << name;
  }

  std::ostringstream wrong;
  EXPECT_EQ(receiveFiles("000000000", options, wrong), 1);
  EXPECT_NE(wrong.str().find("failed: ERROR_WRONG_KEY"), std::string::npos) << wrong.str();
}

TEST(TransferCommandTest, ArgumentsThatCannotWorkAnswerTwoWithTheReason) {
  platform::ScopedTemporarySandbox box;
  fvtest::TemporaryDirectory dir("command-args");
  const std::string file = (dir.path() / "a.txt").string();
  const std::string missing = (dir.path() / "missing.txt").string();
  const std::string folder = dir.path().string();
  fvtest::writeTestFile(file, 10, 1);
  // Nobody listens there: a command that went ahead would fail on this
  // machine instead of reaching out.
  const CommandOptions nowhere{.server = "http://127.0.0.1:1/api/"};
  struct Case {
    const char* what;
    std::function<int(std::ostream&)> command;
    std::string said;
  } cases[] = {
      {"a folder", [&](std::ostream& out) { return sendFiles({file, folder}, false, nowhere, out); },
       "not a file: " + folder},
      {"a missing path", [&](std::ostream& out) { return sendFiles({missing}, false, nowhere, out); },
       "not a file: " + missing},
      {"send to a server that is not http",
       [&](std::ostream& out) { return sendFiles({file}, false, {.server = "ftp://127.0.0.1/api/"}, out); },
       "not an http or https URL: ftp://127.0.0.1/api/"},
      {"receive from a server that is not http",
       [&](std::ostream& out) { return receiveFiles("123456789", {.server = "ftp://127.0.0.1/api/"}, out); },
       "not an http or https URL: ftp://127.0.0.1/api/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ostringstream out;
    EXPECT_EQ(c.command(out), 2);
    EXPECT_EQ(out.str(), c.said + "\n");
  }
}

}  // namespace
}  // namespace fv
