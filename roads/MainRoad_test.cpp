// The main road end to end: the local key server, then the application's
// screens in child processes with homes of their own, walked as a person
// would; the files, the histories and the screenshots are checked after.

#include "roads/MainRoad.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "data/db/HistoryDBUtils.h"
#include "e2e/Keys.h"
#include "engine/EngineTestSupport.h"
#include "platform/core/Strings.h"
#include "platform/media/Image.h"
#include "platform/media/MediaFixtures.h"
#include "platform/storage/Sandbox.h"
#include "testing/ChildProcess.h"
#include "testing/TemporaryDirectory.h"
#include "testing/keyserver/KeyServer.h"

namespace roads {
namespace {

// The tests' own support (temporary folders, child processes, servers).
using namespace fvtest;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What a driven child printed, by the line's first word.
struct ChildReport {
  int exitCode = -1;
  std::string key;     // as the screen shows it: "964 126 · plum orbit"
  std::string digits;  // what the key server and the histories know it by
  std::string screenshots;
  std::vector<std::string> results;  // "succeeded <name>"
  std::string alert;
  std::string done;
  bool sawResultScreen = false;
  // The progress screen's engine reports and the rows it redrew for them.
  std::uint64_t progressReports = 0;
  std::uint64_t progressRowRedraws = 0;
  std::string all;  // every line, for failure messages
};

// Reads a driven child's lines to their end (or to the first key, when
// `untilKey`).
void readChild(ChildProcess& child, ChildReport& report, bool untilKey, std::chrono::milliseconds wait) {
  for (std::string line = child.readLine(wait); !line.empty(); line = child.readLine(wait)) {
    report.all += line + "\n";
    auto rest = [&](std::string_view prefix) { return line.substr(prefix.size()); };
    if (line.starts_with("key: ")) {
      report.key = rest("key: ");
      auto typed = fv::e2e::parseTypedKey(report.key);
      report.digits = typed.ok() ? typed->lookedUp : report.key;
    }
    else if (line.starts_with("screenshots: ")) report.screenshots = rest("screenshots: ");
    else if (line.starts_with("result: ")) report.results.push_back(rest("result: "));
    else if (line.starts_with("alert: ")) report.alert = rest("alert: ");
    else if (line.starts_with("done: ")) report.done = rest("done: ");
    else if (line == "result screen") report.sawResultScreen = true;
    else if (line.starts_with("progress screen: ")) {
      unsigned long long reports = 0, rows = 0;
      if (std::sscanf(line.c_str(), "progress screen: %llu reports, %llu row redraws", &reports, &rows) == 2) {
        report.progressReports = reports;
        report.progressRowRedraws = rows;
      }
    }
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
  return value && value->isString() ? value->asString().str() : std::string();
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
    EXPECT_TRUE(info && info->format == platform::ImageFormat::Png) << picture;
    // Decoded whole, not only its header.
    const auto image = platform::Image::fromFile(picture.string());
    EXPECT_TRUE(image && image->pixelSize().width == 640 && image->pixelSize().height == 960) << picture;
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

// Both devices' reports of one run.
struct RoadRun {
  ChildReport sent;
  ChildReport received;
};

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
    writeTestFile((documents / "Trip album" / "route.gpx").string(), 120'000, 4);
    writeTestFile((documents / "Trip album" / "notes.txt").string(), 500, 5);
    fs::last_write_time(documents / "Café menu — été 2014.txt",
                        fs::last_write_time(documents / "empty.dat") - std::chrono::hours(24 * 400));
  }

  const std::vector<std::string> entries = {"Café menu — été 2014.txt", "empty.dat", "big 20MB.bin", "Trip album"};

  std::unique_ptr<ChildProcess> startDevice(const fs::path& home, const fs::path& screenshots,
                                            std::vector<std::string> drive, std::string extra = {}) {
    std::vector<std::string> arguments = {"--home",        home.string(),        "--server", keyServer.apiBaseUrl(),
                                          "--screenshots", screenshots.string(), "--drive"};
    arguments.insert(arguments.end(), drive.begin(), drive.end());
    if (!extra.empty()) arguments.push_back(extra);
    const std::string log = (dir.path() / (home.filename().string() + ".log")).string();
    return std::make_unique<ChildProcess>(FERRO_UI_EXECUTABLE, arguments, log);
  }

  // The sender's road until its key, then the receiver's road with
  // `typedKey` (the key read off the sender's screen when empty), both to
  // their ends; `run` names the screenshot folders.
  RoadRun runRoads(const std::string& run, std::string typedKey = {}) { return runRoads(run, entries, typedKey); }
  // `receiverFlag`: one more flag of the receiving device's road.
  RoadRun runRoads(const std::string& run, const std::vector<std::string>& sentEntries, std::string typedKey,
                   std::string receiverFlag = {}) {
    RoadRun result;
    std::vector<std::string> send = {"send"};
    send.insert(send.end(), sentEntries.begin(), sentEntries.end());
    auto sender = startDevice(senderHome, dir.path() / (run + "-sender"), send);
    readChild(*sender, result.sent, /*untilKey=*/true, 120s);
    EXPECT_FALSE(result.sent.key.empty()) << result.sent.all;
    if (result.sent.key.empty()) return result;
    if (typedKey.empty()) typedKey = result.sent.key;
    auto receiver = startDevice(receiverHome, dir.path() / (run + "-receiver"), {"receive", typedKey}, receiverFlag);
    readChild(*receiver, result.received, false, 300s);
    result.received.exitCode = receiver->waitForExit();
    if (typedKey != result.sent.key) {
      // The sender still waits for the right key: the key server still
      // holds it unclaimed, and the right key still gets the files.
      EXPECT_TRUE(keyServer.inspectKey(result.sent.digits).has_value());
      auto receiver = startDevice(receiverHome, dir.path() / (run + "-receiver-right-key"), {"receive", result.sent.key});
      ChildReport right;
      readChild(*receiver, right, false, 300s);
      right.exitCode = receiver->waitForExit();
      EXPECT_EQ(right.done, "every file succeeded") << right.all;
    }
    readChild(*sender, result.sent, false, 120s);
    result.sent.exitCode = sender->waitForExit();
    return result;
  }

  // Checks that the receiver's downloads hold the sent files byte for
  // byte under their relative names (`suffix` before the extension, as a
  // repeated receive numbers them), with the sender's modification times.
  void expectIdenticalFiles(const std::string& suffix = {}) {
    const auto sent = filesUnder(senderHome / "Documents");
    const auto arrived = filesUnder(receiverHome / "Documents");
    ASSERT_EQ(sent.size(), 5u);
    for (const auto& [name, path] : sent) {
      const std::string arrivedName = numbered(name, suffix);
      const auto found = arrived.find(arrivedName);
      ASSERT_NE(found, arrived.end()) << arrivedName << " did not arrive";
      EXPECT_EQ(sha256OfFile(found->second.string()), sha256OfFile(path.string())) << arrivedName;
      EXPECT_EQ(modifiedSeconds(found->second), modifiedSeconds(path)) << arrivedName;
    }
  }

  // `name` with `suffix` before its extension.
  static std::string numbered(const std::string& name, const std::string& suffix) {
    fs::path path = name;
    path.replace_filename(path.stem().string() + suffix + path.extension().string());
    return path.string();
  }

  // The device at `home` has one succeeded row per sent file for each key,
  // under the file's relative name (with the key's suffix: the name it was
  // saved under) and length.
  void expectHistory(const fs::path& home, const std::string& mode,
                     const std::vector<std::pair<std::string, std::string>>& keysAndSuffixes) {
    std::multiset<std::string> expected;
    for (const auto& [key, suffix] : keysAndSuffixes)
      for (const auto& [name, path] : filesUnder(senderHome / "Documents"))
        expected.insert(key + " " + numbered(name, suffix) + " " + std::to_string(fs::file_size(path)));
    std::multiset<std::string> rows;
    for (const auto& row : historyOf(home, mode)) {
      EXPECT_EQ(column(row, fv::HistoryDBUtils::kTransferredState), "STATE_FINISHED");
      rows.insert(column(row, fv::HistoryDBUtils::kKey) + " " + column(row, fv::HistoryDBUtils::kFileName) + " " +
                  column(row, fv::HistoryDBUtils::kFileLength));
    }
    EXPECT_EQ(rows, expected) << mode;
  }

  // A device's road ended on its result screen with every file succeeded,
  // and then on the root; its screenshots show `screens` on the way.
  void expectRoadSucceeded(const ChildReport& report, const fs::path& screenshots,
                           const std::vector<std::string>& screens, std::size_t files = 5) {
    EXPECT_EQ(report.exitCode, 0) << report.all;
    EXPECT_EQ(report.done, "every file succeeded") << report.all;
    EXPECT_EQ(report.alert, "");
    EXPECT_EQ(report.screenshots, screenshots.string());
    EXPECT_EQ(report.results.size(), files) << report.all;
    EXPECT_TRUE(report.sawResultScreen) << report.all;
    for (const auto& row : report.results) EXPECT_TRUE(row.starts_with("succeeded ")) << row;
    const auto saved = screensIn(screenshots);
    for (const auto& screen : screens) EXPECT_TRUE(contains(saved, screen)) << screen << " in " << screenshots;
    ASSERT_FALSE(saved.empty());
    EXPECT_EQ(saved.back(), "ModeSelector") << "home again after the result";
    // The result as a person reads it: every row says so.
    for (const auto& entry : fs::directory_iterator(screenshots)) {
      if (!entry.path().stem().string().ends_with("-TransferResult") || entry.path().extension() != ".txt") continue;
      std::ifstream text(entry.path());
      const std::string all((std::istreambuf_iterator<char>(text)), std::istreambuf_iterator<char>());
      std::size_t succeeded = 0;
      for (auto at = all.find("\"Succeeded\""); at != std::string::npos; at = all.find("\"Succeeded\"", at + 1))
        ++succeeded;
      EXPECT_EQ(succeeded, files) << entry.path();
    }
  }

  const std::vector<std::string> senderScreens = {"ModeSelector",   "UploadFileSelector", "AnyFileSelector-ticked",
                                                  "SendTo-key",     "TransferProgress",   "TransferResult"};
  const std::vector<std::string> receiverScreens = {"ModeSelector", "DownloadFileSelector-typed", "TransferProgress",
                                                    "TransferResult"};

  TemporaryDirectory dir{"main-road"};
  KeyServer keyServer;
  const fs::path senderHome = dir.path() / "sender";
  const fs::path receiverHome = dir.path() / "receiver";
};

TEST_F(MainRoadTest, TwoRunsOnTheSameHomesEndOnBothResultScreensWithIdenticalFilesAndHistories) {
  const RoadRun first = runRoads("first");
  expectRoadSucceeded(first.sent, dir.path() / "first-sender", senderScreens);
  expectRoadSucceeded(first.received, dir.path() / "first-receiver", receiverScreens);
  // The receiver's progress screen followed the files' bytes: beyond the file
  // list, each file's start and end and the finish, it took byte reports (how
  // many depends on how far the network thread runs ahead: bytes written
  // while the screen is busy come as one report). It redrew one row per
  // report at most: the new list fills each row once, every byte report one
  // row.
  EXPECT_GT(first.received.progressReports, 2 * first.received.results.size() + 2) << first.received.all;
  EXPECT_LE(first.received.progressRowRedraws, first.received.progressReports + first.received.results.size())
      << first.received.all;
  expectIdenticalFiles();
  expectHistory(senderHome, "SEND_TO_DEVICES", {{first.sent.digits, ""}});
  expectHistory(receiverHome, "RECEIVE", {{first.sent.digits, ""}});
  // The receiver's messages name the streams by their positions, before
  // and after it opened the sealed list: no file's name reaches the server.
  const auto messages = keyServer.requests("recv");
  ASSERT_FALSE(messages.empty());
  for (const auto& message : messages) {
    for (const auto& file : message.body["file"].asArray()) {
      const std::string name = file["name"].asString().str();
      EXPECT_TRUE(!name.empty() && std::all_of(name.begin(), name.end(), platform::isAsciiDigit)) << name;
    }
  }

  // Again: the receiver keeps the first files and numbers the new ones;
  // both histories grow by one set of rows.
  const RoadRun second = runRoads("second");
  expectRoadSucceeded(second.sent, dir.path() / "second-sender", senderScreens);
  expectRoadSucceeded(second.received, dir.path() / "second-receiver", receiverScreens);
  expectIdenticalFiles();
  expectIdenticalFiles("(1)");
  expectHistory(senderHome, "SEND_TO_DEVICES", {{first.sent.digits, ""}, {second.sent.digits, ""}});
  expectHistory(receiverHome, "RECEIVE", {{first.sent.digits, ""}, {second.sent.digits, "(1)"}});
}

TEST_F(MainRoadTest, AWrongKeyShowsTheWrongKeyAlertAndReturnsToTheReceiveScreenWhileTheSenderWaits) {
  const RoadRun run = runRoads("wrong", {"empty.dat"}, "98765432");
  EXPECT_NE(run.received.exitCode, 0);
  EXPECT_TRUE(run.received.alert.starts_with("Wrong key: ")) << run.received.all;
  EXPECT_NE(run.received.all.find("ended on: DownloadFileSelector"), std::string::npos) << run.received.all;
  EXPECT_TRUE(run.received.results.empty());
  expectRoadSucceeded(run.sent, dir.path() / "wrong-sender", senderScreens, 1);
}

// Small files are through within half a second of the receiver taking the
// list: the send screen still leaves for the progress screen and both end
// on their results, not on a network error; no progress screen stays up.
TEST_F(MainRoadTest, SmallFilesDoneAtOnceStillEndOnBothResultScreens) {
  const RoadRun run = runRoads("small", {"Café menu — été 2014.txt", "empty.dat"}, "");
  expectRoadSucceeded(run.sent, dir.path() / "small-sender", senderScreens, 2);
  expectRoadSucceeded(run.received, dir.path() / "small-receiver", receiverScreens, 2);
}

TEST_F(MainRoadTest, StartTappedTwiceOnTheReceiveScreenStartsOneReceive) {
  const RoadRun run = runRoads("twice", entries, "", "--tap-start-twice");
  expectRoadSucceeded(run.sent, dir.path() / "twice-sender", senderScreens);
  expectRoadSucceeded(run.received, dir.path() / "twice-receiver", receiverScreens);
  expectIdenticalFiles();
  EXPECT_EQ(filesUnder(receiverHome / "Documents").size(), 5u) << "no second copy of any file";
  expectHistory(receiverHome, "RECEIVE", {{run.sent.digits, ""}});
}

TEST_F(MainRoadTest, AReceiverStoppedMidFileEndsBothRoadsCancelledFromTheCurrentFileWithNoPartialFileLeft) {
  const fs::path documents = senderHome / "Documents";
  writeTestFile((documents / "huge 200MB.bin").string(), 200'000'000, 6);
  writeTestFile((documents / "last.txt").string(), 100, 7);
  // The server takes 50 MB of the big file and then holds the sender until
  // the receiver has stopped: a quick upload would otherwise put every file
  // before the receiver's Stop, leaving the sender nothing to cancel. The
  // send is encrypted, so its stream 0 is the sealed list and the big file
  // is stream 3.
  keyServer.holdNextPut(3, 50'000'000);
  // In the browser's order, which is the order they are sent in.
  const RoadRun run =
      runRoads("stopped", {"Café menu — été 2014.txt", "empty.dat", "huge 200MB.bin", "last.txt"}, "", "--stop-mid-file");
  const std::vector<std::string> rows = {"succeeded Café menu — été 2014.txt", "succeeded empty.dat",
                                         "cancelled huge 200MB.bin", "cancelled last.txt"};
  EXPECT_EQ(run.received.results, rows) << run.received.all;
  // The receiver's road ended as it should: stopped, the rest cancelled.
  EXPECT_EQ(run.received.exitCode, 0) << run.received.all;
  EXPECT_TRUE(contains(screensIn(dir.path() / "stopped-receiver"), "TransferProgress-mid-file"));
  EXPECT_NE(run.sent.exitCode, 0);
  ASSERT_EQ(run.sent.results.size(), 4u) << run.sent.all;
  // The sender may be a file ahead of the receiver (the server holds what
  // it has put), so its current file can be a later one; before it every
  // row succeeded, from it on every row is cancelled.
  EXPECT_EQ(run.sent.results[0], rows[0]);
  EXPECT_EQ(run.sent.results[1], rows[1]);
  EXPECT_EQ(run.sent.results[3], rows[3]);
  const auto firstCancelled = std::find_if(run.sent.results.begin(), run.sent.results.end(),
                                           [](const std::string& row) { return row.starts_with("cancelled "); });
  for (auto row = firstCancelled; row != run.sent.results.end(); ++row)
    EXPECT_TRUE(row->starts_with("cancelled ")) << run.sent.all;

  std::vector<std::string> left;
  for (const auto& [name, path] : filesUnder(receiverHome)) {
    if (name.starts_with("Library/") || name.starts_with("screenshots/")) continue;
    left.push_back(name);
  }
  EXPECT_EQ(left, (std::vector<std::string>{"Documents/Café menu — été 2014.txt", "Documents/empty.dat"}));
}

// The text of the first screenshot of `screen` in `folder` ("" for none).
std::string screenText(const fs::path& folder, const std::string& screen) {
  std::vector<fs::path> texts;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    if (entry.path().extension() == ".txt" && entry.path().stem().string().ends_with("-" + screen))
      texts.push_back(entry.path());
  if (texts.empty()) return "";
  std::sort(texts.begin(), texts.end());
  std::ifstream text(texts.front());
  return std::string((std::istreambuf_iterator<char>(text)), std::istreambuf_iterator<char>());
}

// The server has no room for the sender's files: it refuses every put of
// their content. The sealed file list (stream 0) goes up, so the receiver
// knows the names it waits for. The sender's result says so above its
// failed files, and the receiver's says that the sender's upload failed.
TEST_F(MainRoadTest, PutsTheServerRefusesForWantOfStorageAreSaidOnBothResultScreens) {
  for (size_t stream : {1, 2}) keyServer.failNext("put", 1000, 507, stream);
  // In the browser's order, which is the order they are sent in.
  const RoadRun run = runRoads("full", {"big 20MB.bin", "Café menu — été 2014.txt"}, "");
  EXPECT_NE(run.sent.exitCode, 0);
  EXPECT_NE(run.received.exitCode, 0);
  EXPECT_TRUE(run.sent.sawResultScreen) << run.sent.all;
  EXPECT_TRUE(run.received.sawResultScreen) << run.received.all;
  const std::vector<std::string> failed = {"failed big 20MB.bin", "failed Café menu — été 2014.txt"};
  EXPECT_EQ(run.sent.results, failed) << run.sent.all;
  EXPECT_EQ(run.received.results, failed) << run.received.all;
  const std::string sent = screenText(dir.path() / "full-sender", "TransferResult");
  EXPECT_NE(sent.find("The server is out of storage."), std::string::npos) << sent;
  const std::string received = screenText(dir.path() / "full-receiver", "TransferResult");
  EXPECT_NE(received.find("The sender's upload failed or stopped."), std::string::npos) << received;
}

// Two photos ticked on the sender's album grid reach a receiver that saves
// to its album (the setting's default): they end in its Camera Roll, its
// download copies are gone once the result screen's Home is tapped, and its
// history names the photos by their album URLs.
TEST_F(MainRoadTest, PhotosTickedOnTheAlbumGridEndInTheReceiversCameraRoll) {
  namespace fixtures = platform::media_fixtures;
  const fs::path album = senderHome / "Library" / "PhotoLibrary" / "Holiday";
  fs::create_directories(album);
  fixtures::writeFile((album / "IMG_0001.JPG").string(),
                      fixtures::jpegWithExifOrientation(
                          fixtures::quarters(64, 48, fixtures::kRed, fixtures::kGreen, fixtures::kBlue, fixtures::kWhite), 1));
  fixtures::writeFile((album / "IMG_0002.JPG").string(),
                      fixtures::jpegWithExifOrientation(fixtures::bands(48, 64, {fixtures::kYellow, fixtures::kBlue}), 1));
  fixtures::writeFile((album / "IMG_0003.JPG").string(),
                      fixtures::jpegWithExifOrientation(fixtures::bands(32, 32, {fixtures::kRed}), 1));

  ChildReport sent;
  auto sender = startDevice(senderHome, dir.path() / "photos-sender",
                            {"send-photos", "Holiday", "IMG_0001.JPG", "IMG_0003.JPG"});
  readChild(*sender, sent, /*untilKey=*/true, 120s);
  ASSERT_FALSE(sent.key.empty()) << sent.all;
  auto receiver = startDevice(receiverHome, dir.path() / "photos-receiver", {"receive", sent.key});
  ChildReport received;
  readChild(*receiver, received, false, 300s);
  received.exitCode = receiver->waitForExit();
  readChild(*sender, sent, false, 120s);
  sent.exitCode = sender->waitForExit();

  expectRoadSucceeded(sent, dir.path() / "photos-sender", {"UploadFileSelector", "VCAlbumSelector",
                                                           "VCPhotoSelector_ios6-ticked", "SendTo-key"}, 2);
  expectRoadSucceeded(received, dir.path() / "photos-receiver", receiverScreens, 2);

  const auto saved = filesUnder(receiverHome / "Library" / "PhotoLibrary" / "Camera Roll");
  std::multiset<std::string> savedDigests, sentDigests;
  for (const auto& [name, path] : saved) savedDigests.insert(sha256OfFile(path.string()));
  for (const char* name : {"IMG_0001.JPG", "IMG_0003.JPG"}) sentDigests.insert(sha256OfFile((album / name).string()));
  EXPECT_EQ(savedDigests, sentDigests);
  EXPECT_TRUE(filesUnder(receiverHome / "Documents").empty()) << "the download copies are gone";

  auto previous = platform::Sandbox::setCurrent(platform::Sandbox::create(receiverHome.string()));
  const auto rows = fv::HistoryDBUtils::query({fv::HistoryDBUtils::kKey, fv::HistoryDBUtils::kFilePath}, "RECEIVE",
                                              std::nullopt);
  platform::Sandbox::setCurrent(previous);
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    EXPECT_EQ(column(row, fv::HistoryDBUtils::kKey), sent.digits);
    EXPECT_TRUE(column(row, fv::HistoryDBUtils::kFilePath).starts_with("assets-library://"))
        << column(row, fv::HistoryDBUtils::kFilePath);
  }
}

}  // namespace
}  // namespace roads
