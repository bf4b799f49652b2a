#include "app/TransferCommand.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <sstream>

#include "data/files/Utils.h"
#include "data/prefs/PrefDeviceInfo.h"
#include "engine/KeyServerTask.h"
#include "engine/EngineTestSupport.h"
#include "platform/storage/Sandbox.h"
#include "server/ServerTestSupport.h"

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
  fvtest::LocalServer server;
  fvtest::TemporaryDirectory dir("command");
  const std::string empty = (dir.path() / "empty.txt").string();
  const std::string a = (dir.path() / "a.txt").string();
  const std::string b = (dir.path() / "b.bin").string();
  fvtest::writeTestFile(empty, 0, 0);
  fvtest::writeTestFile(a, 1000, 1);
  fvtest::writeTestFile(b, 300'000, 2);
  const CommandOptions options{.server = server.apiBaseUrl(), .park = true};
  auto sender = platform::Sandbox::create((dir.path() / "sender").string());
  auto receiver = platform::Sandbox::create((dir.path() / "receiver").string());

  // One device per sandbox, as in two processes.
  RestoreDevice restore;
  KeyServerTask::setAuthToken(std::nullopt);
  platform::Sandbox::setCurrent(sender);
  std::ostringstream sent;
  std::ostringstream sendErrors;
  ASSERT_EQ(sendFiles({empty, a, b}, options, sent, sendErrors), ExitCode::Success) << sent.str() << sendErrors.str();
  const std::string key = valueAfter(sent.str(), "key: ");
  ASSERT_FALSE(key.empty()) << sent.str();
  EXPECT_NE(sent.str().find("uploaded: b.bin (300.0 kB)\n"), std::string::npos) << sent.str();
  EXPECT_NE(sent.str().find("uploaded 3 files, 301.0 kB in "), std::string::npos) << sent.str();
  EXPECT_TRUE(PrefDeviceInfo::sharedInstance()->did()) << "credentials kept in the sandbox";

  KeyServerTask::setAuthToken(std::nullopt);
  platform::Sandbox::setCurrent(receiver);
  std::ostringstream received;
  std::ostringstream receiveErrors;
  const std::string documents = receiver->documentsDirectory();
  CommandOptions into = options;
  into.outputDirectory = documents;
  // The files went end-to-end encrypted: the secret is the link's fragment.
  const std::string link = valueAfter(sent.str(), "link: ");
  ASSERT_NE(link.find('#'), std::string::npos) << sent.str();
  into.linkSecret = link.substr(link.find('#') + 1);
  ASSERT_EQ(receiveFiles(key, into, received, receiveErrors), ExitCode::Success) << received.str() << receiveErrors.str();
  // Every file reported saved is on disk, an empty one first in the list too.
  for (const auto& [name, source] : {std::pair{"empty.txt", empty}, {"a.txt", a}, {"b.bin", b}}) {
    EXPECT_NE(received.str().find("saved: " + documents + "/" + name), std::string::npos) << received.str();
    EXPECT_EQ(fvtest::sha256OfFile(documents + "/" + name), fvtest::sha256OfFile(source)) << name;
  }

  std::ostringstream nothing;
  std::ostringstream wrong;
  EXPECT_EQ(receiveFiles("000000000", into, nothing, wrong), ExitCode::Failed);
  EXPECT_EQ(wrong.str(), "no such key: 000000000\n");
}

TEST(TransferCommandTest, ArgumentsThatCannotWorkAnswerTwoWithTheReason) {
  platform::ScopedTemporarySandbox box;
  fvtest::TemporaryDirectory dir("command-args");
  const std::string file = (dir.path() / "a.txt").string();
  const std::string missing = (dir.path() / "missing.txt").string();
  const std::string fifo = (dir.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fvtest::writeTestFile(file, 10, 1);
  // Nobody listens there: a command that went ahead would fail on this
  // machine instead of reaching out.
  const CommandOptions nowhere{.server = "http://127.0.0.1:1/api/"};
  std::ostringstream ignored;
  struct Case {
    const char* what;
    std::function<ExitCode(std::ostream&)> command;
    std::string said;
  } cases[] = {
      {"a FIFO, which nobody writes", [&](std::ostream& err) { return sendFiles({file, fifo}, nowhere, ignored, err); },
       "not a regular file: " + fifo},
      {"standard input under a name with a folder",
       [&](std::ostream& err) {
         return sendFiles({"-"}, {.server = nowhere.server, .standardInputName = "a/b"}, ignored, err);
       },
       "--name must be a file name, without '/': a/b"},
      {"a key server on another machine over plain http",
       [&](std::ostream& err) { return sendFiles({file}, {.server = "http://192.0.2.7/api/v1/"}, ignored, err); },
       "the key server must use https: http://192.0.2.7/api/v1/ (plain http is only for a server on this machine)"},
      {"a missing path", [&](std::ostream& err) { return sendFiles({missing}, nowhere, ignored, err); },
       "no such file: " + missing},
      {"send to a server that is not http",
       [&](std::ostream& err) { return sendFiles({file}, {.server = "ftp://127.0.0.1/api/"}, ignored, err); },
       "not an http or https URL: ftp://127.0.0.1/api/ (give the server's address as its links show it: "
       "https://files.example.org/)"},
      {"receive from a server that is not http",
       [&](std::ostream& err) { return receiveFiles("123456789", {.server = "ftp://127.0.0.1/api/"}, ignored, err); },
       "not an http or https URL: ftp://127.0.0.1/api/ (give the server's address as its links show it: "
       "https://files.example.org/)"},
      {"receive into a folder that cannot be made",
       [&](std::ostream& err) {
         return receiveFiles("123456789", {.server = "http://127.0.0.1:1/api/", .outputDirectory = file + "/in"},
                             ignored, err);
       },
       "cannot make the folder " + file + "/in: Not a directory"},
      {"receive into a file",
       [&](std::ostream& err) {
         return receiveFiles("123456789", {.server = "http://127.0.0.1:1/api/", .outputDirectory = file}, ignored, err);
       },
       "not a directory: " + file},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ostringstream err;
    EXPECT_EQ(c.command(err), ExitCode::Usage);
    EXPECT_EQ(err.str(), c.said + "\n");
  }
}

// A server's address is taken in the forms people copy it: the API base, its
// home page (what the browser shows), a key's link; always the API base of
// that server, and the key a link names.
TEST(TransferCommandTest, AServersAddressIsTakenAsPeopleCopyIt) {
  const struct {
    const char* typed;
    std::optional<ServerAddress> read;
  } cases[] = {
      {"https://files.example.org/api/v1/", ServerAddress{"https://files.example.org/api/v1/", "", ""}},
      {"https://files.example.org/api/v1", ServerAddress{"https://files.example.org/api/v1/", "", ""}},
      {"https://files.example.org/", ServerAddress{"https://files.example.org/api/v1/", "", ""}},
      {"https://files.example.org", ServerAddress{"https://files.example.org/api/v1/", "", ""}},
      {" http://127.0.0.1:8080/ \n", ServerAddress{"http://127.0.0.1:8080/api/v1/", "", ""}},
      {"https://files.example.org/r/964126", ServerAddress{"https://files.example.org/api/v1/", "964126", ""}},
      {"https://files.example.org/r/964126/", ServerAddress{"https://files.example.org/api/v1/", "964126", ""}},
      {"https://files.example.org/r/964126?lang=de#top", ServerAddress{"https://files.example.org/api/v1/", "964126", "top"}},
      // Behind a proxy's prefix: the pages and the API under it.
      {"https://example.org/files/", ServerAddress{"https://example.org/files/api/v1/", "", ""}},
      {"https://example.org/files/r/abc123", ServerAddress{"https://example.org/files/api/v1/", "abc123", ""}},
      {"https://example.org/files/api/v1/", ServerAddress{"https://example.org/files/api/v1/", "", ""}},
      {"HTTPS://files.example.org/", ServerAddress{"HTTPS://files.example.org/api/v1/", "", ""}},
      {"files.example.org", std::nullopt},
      {"ftp://files.example.org/", std::nullopt},
      {"https://", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    const auto read = readServerAddress(c.typed);
    ASSERT_EQ(read.has_value(), c.read.has_value());
    if (!read) continue;
    EXPECT_EQ(read->apiBase, c.read->apiBase);
    EXPECT_EQ(read->key, c.read->key);
    EXPECT_EQ(read->fragment, c.read->fragment);
  }
}

// One file shows one size: what the command prints of a size is what the
// application's screens and the pages show of it (platform::sizeText, by
// the table of docs/sizes.md): bytes below 1,000, then kB, MB and GB of
// 1,000 each.
TEST(TransferCommandTest, SizesReadAsTheScreensShowThem) {
  constexpr std::uint64_t kGiB = 1ull << 30;
  struct Case {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 bytes"},         {1, "1 byte"},           {999, "999 bytes"},       {1000, "1.0 kB"},
      {1250, "1.3 kB"},       {730'644, "730.6 kB"},   {5'000'000, "5.0 MB"},    {kGiB, "1.1 GB"},
      {64 * kGiB, "68.7 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(Utils::getStringFileSize(c.bytes), c.text) << c.bytes << " on a screen";

  // The command states the sizes of the files it sends and of the files it
  // is offered; files of a gigabyte and more are left to the screens' side,
  // as they would cross loopback whole.
  fvtest::LocalServer server;
  fvtest::TemporaryDirectory dir("command-sizes");
  std::vector<std::string> paths;
  std::uint64_t total = 0;
  for (const auto& c : cases) {
    if (c.bytes >= kGiB) continue;
    paths.push_back((dir.path() / ("f" + std::to_string(c.bytes) + ".bin")).string());
    fvtest::writeTestFile(paths.back(), c.bytes, static_cast<std::uint32_t>(paths.size()));
    total += c.bytes;
  }
  RestoreDevice restore;
  const CommandOptions options{.server = server.apiBaseUrl(), .park = true};
  KeyServerTask::setAuthToken(std::nullopt);
  platform::Sandbox::setCurrent(platform::Sandbox::create((dir.path() / "sender").string()));
  std::ostringstream sent;
  std::ostringstream sendErrors;
  ASSERT_EQ(sendFiles(paths, options, sent, sendErrors), ExitCode::Success) << sent.str() << sendErrors.str();
  const std::string key = valueAfter(sent.str(), "key: ");

  KeyServerTask::setAuthToken(std::nullopt);
  platform::Sandbox::setCurrent(platform::Sandbox::create((dir.path() / "receiver").string()));
  std::string question;
  CommandOptions asked = options;
  asked.outputDirectory = (dir.path() / "in").string();
  // The names and sizes asked about are those of the encrypted file list.
  const std::string link = valueAfter(sent.str(), "link: ");
  asked.linkSecret = link.substr(link.find('#') + 1);
  asked.confirm = [&](const std::string& text) {
    question = text;
    return false;
  };
  std::ostringstream declined;
  std::ostringstream receiveErrors;
  (void)receiveFiles(key, asked, declined, receiveErrors);

  for (const auto& c : cases) {
    if (c.bytes >= kGiB) continue;
    const std::string name = "f" + std::to_string(c.bytes) + ".bin";
    EXPECT_NE(sent.str().find("uploaded: " + name + " (" + c.text + ")\n"), std::string::npos) << sent.str();
    EXPECT_NE(question.find("  " + name + " (" + c.text + ")\n"), std::string::npos) << question;
  }
  EXPECT_NE(question.find("7 files, " + Utils::getStringFileSize(total) + ", from "), std::string::npos) << question;
  EXPECT_NE(sent.str().find("uploaded 7 files, 5.7 MB in "), std::string::npos) << sent.str();
}

// In-process callers select one server after another: a login made at the
// first must not go to the next.
TEST(TransferCommandTest, SelectingAnotherServerDropsTheFormerServersLogin) {
  platform::ScopedTemporarySandbox box;
  RestoreDevice restore;
  std::ostringstream err;
  ASSERT_TRUE(selectServer("https://keys-a.example.test/api/v1/", err));
  KeyServerTask::setAuthToken("token-a");
  ASSERT_TRUE(selectServer("https://keys-a.example.test/api/v1", err)) << "the same server";
  EXPECT_EQ(KeyServerTask::getAuthToken(), "token-a");
  ASSERT_TRUE(selectServer("https://keys-b.example.test/api/v1/", err));
  EXPECT_EQ(KeyServerTask::getAuthToken(), std::nullopt);
  EXPECT_EQ(err.str(), "");
}

}  // namespace
}  // namespace fv
