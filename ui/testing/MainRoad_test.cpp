// The main road end to end: the local key server, then the application's
// screens in child processes with homes of their own, walked as a person
// would; the files, the histories and the screenshots are checked after.

#include "ui/testing/MainRoad.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "data/HistoryDBUtils.h"
#include "engine/EngineTestSupport.h"
#include "platform/media/Image.h"
#include "platform/storage/Sandbox.h"
#include "testing/ChildProcess.h"
#include "testing/TemporaryDirectory.h"
#include "testing/keyserver/KeyServer.h"

namespace fvtest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What a driven child printed, by the line's first word.
struct ChildReport {
  int exitCode = -1;
  std::string key;
  std::string screenshots;
  std::vector<std::string> results;  // "succeeded <name>"
  std::string alert;
  std::string done;
  std::string all;  // every line, for failure messages
};

// Reads a driven child's lines to their end (or to the first key, when
// `untilKey`).
void readChild(ChildProcess& child, ChildReport& report, bool untilKey, std::chrono::milliseconds wait) {
  for (std::string line = child.readLine(wait); !line.empty(); line = child.readLine(wait)) {
    report.all += line + "\n";
    auto rest = [&](std::string_view prefix) { return line.substr(prefix.size()); };
    if (line.starts_with("key: ")) report.key = rest("key: ");
    else if (line.starts_with("screenshots: ")) report.screenshots = rest("screenshots: ");
    else if (line.starts_with("result: ")) report.results.push_back(rest("result: "));
    else if (line.starts_with("alert: ")) report.alert = rest("alert: ");
    else if (line.starts_with("done: ")) report.done = rest("done: ");
    if (untilKey && !report.key.empty()) return;
  }
}

// Every regular file under `root`, by its path relative to it.
std::map<std::string, fs::path> filesUnder(const fs::path& root) {
  std::map<std::string, fs::path> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) files[fs::relative(it->path(), root).string()] = it->path();
  return files;
}

std::int64_t modifiedSeconds(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<std::int64_t>(info.st_mtim.tv_sec) : -1;
}

// The history rows of the device at `home`: each row's columns by name.
std::vector<platform::Dictionary> historyOf(const fs::path& home, const std::string& mode) {
  auto previous = platform::Sandbox::setCurrent(platform::Sandbox::create(home.string()));
  auto rows = fv::HistoryDBUtils::query({fv::HistoryDBUtils::kKey, fv::HistoryDBUtils::kFileName,
                                         fv::HistoryDBUtils::kFileLength, fv::HistoryDBUtils::kTransferredState},
                                        mode, std::nullopt);
  platform::Sandbox::setCurrent(previous);
  return rows;
}

std::string column(const platform::Dictionary& row, const char* name) {
  const platform::Value* value = row.find(name);
  return value && value->isString() ? value->asString() : std::string();
}

// The screen names in a screenshot folder, in the order they were saved;
// fails for a picture that is not a readable 640 x 960 PNG or a missing text.
std::vector<std::string> screensIn(const fs::path& folder) {
  std::vector<fs::path> pictures;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    if (entry.path().extension() == ".png") pictures.push_back(entry.path());
  std::sort(pictures.begin(), pictures.end());
  std::vector<std::string> names;
  for (const auto& picture : pictures) {
    const auto info = platform::Image::infoOfFile(picture.string());
    EXPECT_TRUE(info && info->format == platform::ImageFormat::Png && info->pixelSize.width == 640 &&
                info->pixelSize.height == 960)
        << picture;
    auto text = picture;
    EXPECT_TRUE(fs::is_regular_file(text.replace_extension(".txt"))) << text;
    const std::string stem = picture.stem().string();
    names.push_back(stem.substr(stem.find('-') + 1));
  }
  return names;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

class MainRoadTest : public ::testing::Test {
 protected:
  MainRoadTest() {
    // What the sender's documents hold: a name with spaces and non-ASCII
    // letters, an empty file, 20 MB, and a folder of two files sent as one
    // entry.
    const fs::path documents = senderHome / "Documents";
    fs::create_directories(documents / "Trip album");
    writeTestFile((documents / "Café menu — été 2014.txt").string(), 3000, 1);
    writeTestFile((documents / "empty.dat").string(), 0, 2);
    writeTestFile((documents / "big 20MB.bin").string(), 20'000'000, 3);
    writeTestFile((documents / "Trip album" / "beach.jpg").string(), 120'000, 4);
    writeTestFile((documents / "Trip album" / "notes.txt").string(), 500, 5);
    fs::last_write_time(documents / "Café menu — été 2014.txt",
                        fs::last_write_time(documents / "empty.dat") - std::chrono::hours(24 * 400));
  }

  const std::vector<std::string> entries = {"Café menu — été 2014.txt", "empty.dat", "big 20MB.bin", "Trip album"};

  std::unique_ptr<ChildProcess> startSender(const fs::path& screenshots) {
    std::vector<std::string> arguments = {"--home",        senderHome.string(), "--server", keyServer.apiBaseUrl(),
                                          "--screenshots", screenshots.string(), "--drive",  "send"};
    arguments.insert(arguments.end(), entries.begin(), entries.end());
    return std::make_unique<ChildProcess>(FERRO_UI_EXECUTABLE, arguments, (dir.path() / "sender.log").string());
  }

  // The receiving device, by the command line's receive.
  std::unique_ptr<ChildProcess> startCommandReceiver(const std::string& key) {
    return std::make_unique<ChildProcess>(
        FERRO_COMMAND_EXECUTABLE,
        std::vector<std::string>{"receive", "--home", receiverHome.string(), "--server", keyServer.apiBaseUrl(), key},
        (dir.path() / "receiver.log").string());
  }

  // The sender's road and a receiver by the command line, to their ends.
  ChildReport sendToCommandReceiver(const fs::path& screenshots) {
    ChildReport sent;
    auto sender = startSender(screenshots);
    readChild(*sender, sent, /*untilKey=*/true, 120s);
    EXPECT_FALSE(sent.key.empty()) << sent.all;
    if (sent.key.empty()) return sent;
    auto receiver = startCommandReceiver(sent.key);
    ChildReport received;
    readChild(*receiver, received, false, 300s);
    EXPECT_EQ(receiver->waitForExit(), 0) << received.all;
    readChild(*sender, sent, false, 120s);
    sent.exitCode = sender->waitForExit();
    return sent;
  }

  // Checks that the receiver's downloads hold the sent files byte for
  // byte under their relative names (`received`: the name each arrived
  // under, by the sent name), with the sender's modification times.
  void expectIdenticalFiles(const std::map<std::string, std::string>& received) {
    const auto sent = filesUnder(senderHome / "Documents");
    const auto arrived = filesUnder(receiverHome / "Documents");
    ASSERT_EQ(sent.size(), 5u);
    for (const auto& [name, path] : sent) {
      const auto renamed = received.find(name);
      const std::string arrivedName = renamed == received.end() ? name : renamed->second;
      const auto found = arrived.find(arrivedName);
      ASSERT_NE(found, arrived.end()) << arrivedName << " did not arrive";
      EXPECT_EQ(sha256OfFile(found->second.string()), sha256OfFile(path.string())) << arrivedName;
      EXPECT_EQ(modifiedSeconds(found->second), modifiedSeconds(path)) << arrivedName;
    }
  }

  // The device at `home` has one succeeded row per sent file for each of
  // `keys` (newest first), under the file's relative name and length.
  void expectHistory(const fs::path& home, const std::string& mode, const std::vector<std::string>& keys) {
    std::multiset<std::string> expected;
    for (const auto& key : keys)
      for (const auto& [name, path] : filesUnder(senderHome / "Documents"))
        expected.insert(key + " " + name + " " + std::to_string(fs::file_size(path)));
    std::multiset<std::string> rows;
    for (const auto& row : historyOf(home, mode)) {
      EXPECT_EQ(column(row, fv::HistoryDBUtils::kTransferredState), "STATE_FINISHED");
      rows.insert(column(row, fv::HistoryDBUtils::kKey) + " " + column(row, fv::HistoryDBUtils::kFileName) + " " +
                  column(row, fv::HistoryDBUtils::kFileLength));
    }
    EXPECT_EQ(rows, expected) << mode;
  }

  TemporaryDirectory dir{"main-road"};
  KeyServer keyServer;
  const fs::path senderHome = dir.path() / "sender";
  const fs::path receiverHome = dir.path() / "receiver";
};

TEST_F(MainRoadTest, TheSendersRoadEndsOnItsResultWithEveryFileSucceeded) {
  const ChildReport sent = sendToCommandReceiver(dir.path() / "sender-shots");
  EXPECT_EQ(sent.exitCode, 0) << sent.all;
  EXPECT_EQ(sent.done, "every file succeeded") << sent.all;
  EXPECT_EQ(sent.screenshots, (dir.path() / "sender-shots").string());
  EXPECT_EQ(sent.alert, "");
  EXPECT_EQ(sent.results.size(), 5u) << sent.all;
  for (const auto& row : sent.results) EXPECT_TRUE(row.starts_with("succeeded ")) << row;
  expectIdenticalFiles({});

  expectHistory(senderHome, "SEND_TO_DEVICES", {sent.key});

  const auto screens = screensIn(sent.screenshots);
  for (const char* screen : {"ModeSelector", "UploadFileSelector", "AnyFileSelector-ticked", "SendTo-key",
                             "TransferProgress", "TransferResult"})
    EXPECT_TRUE(contains(screens, screen)) << screen;
  EXPECT_EQ(screens.back(), "ModeSelector") << "home again after the result";
}

}  // namespace
}  // namespace fvtest
