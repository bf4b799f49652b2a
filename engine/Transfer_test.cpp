// Uploads paired with downloads through the local key server and file
// server: what arrives, how a cut transfer resumes, how cancels and wrong
// keys end both sides, and (against a server that keeps connections open)
// that the files of a task share one connection.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "e2e/E2eError.h"
#include "e2e/RecordStream.h"
#include "e2e/Secret.h"
#include "engine/DownloadTask.h"
#include "engine/EncryptedContent.h"
#include "engine/TaskState.h"
#include "engine/EngineTestSupport.h"
#include "engine/UploadTask.h"
#include "platform/media/PhotoLibrary.h"
#include "platform/storage/Sandbox.h"
#include "testing/TemporaryDirectory.h"
#include "testing/keyserver/KeyServer.h"

namespace fv {
namespace {

using namespace fvtest;
using Upload = Probe<UploadTask>;
using Download = Probe<DownloadTask>;

struct TestFile {
  std::string name;
  std::uint64_t size;
  std::int64_t time;
};

class TransferTest : public ::testing::Test {
 protected:
  explicit TransferTest(fvtest::KeyServerOptions serverOptions = {}) : server(std::move(serverOptions)) {
    KeyServerTask::setAuthToken(std::nullopt);
    KeyServerTask::setLastUserId(std::nullopt);
    auto sender = server.createDevice();
    auto receiver = server.createDevice();
    senderOptions->apiServer = receiverOptions->apiServer = server.apiBaseUrl();
    senderOptions->setDeviceAuth(sender.deviceId, sender.password);
    receiverOptions->setDeviceAuth(receiver.deviceId, receiver.password);
    receiverOptions->downloadPath = (dir.path() / "received").string();
  }
  ~TransferTest() override {
    finishLoadsInFlight();
    KeyServerTask::setAuthToken(std::nullopt);
    KeyServerTask::setLastUserId(std::nullopt);
  }

  std::vector<UploadFileInfo> makeFiles(const std::vector<TestFile>& files) {
    std::vector<UploadFileInfo> infos;
    for (std::size_t i = 0; i < files.size(); ++i) {
      const std::string path = (dir.path() / ("source" + std::to_string(i))).string();
      writeTestFile(path, files[i].size, static_cast<std::uint32_t>(i + 1));
      (void)platform::FileManager::setModificationDate(path, platform::Date::fromSeconds(files[i].time));
      infos.emplace_back(files[i].name, path);
    }
    return infos;
  }

  // Each side logs its own device in: the process-wide token is one device's.
  std::shared_ptr<Upload> startUpload(const std::vector<UploadFileInfo>& files, bool isAsync) {
    KeyServerTask::setAuthToken(std::nullopt);
    auto task = BaseTask::create<Upload>(senderDelegate, files, isAsync);
    task->setOptionValues(senderOptions);
    task->run();
    return task;
  }
  std::shared_ptr<Download> startDownload(const std::string& key) {
    KeyServerTask::setAuthToken(std::nullopt);
    auto task = BaseTask::create<Download>(receiverDelegate, key);
    task->setOptionValues(receiverOptions);
    task->run();
    return task;
  }
  // An upload and a download of its key, side by side until both finish.
  std::pair<std::shared_ptr<Upload>, std::shared_ptr<Download>> runPair(const std::vector<UploadFileInfo>& files,
                                                                         bool isAsync) {
    auto upload = startUpload(files, isAsync);
    runTasksUntil(time, [&] { return upload->key().has_value() || upload->isFinished(); }, *upload);
    if (!upload->key()) return {upload, nullptr};
    if (isAsync) time.runUntilFinished(*upload);
    auto download = startDownload(*upload->key());
    runTasksUntil(time, [&] { return upload->isFinished() && download->isFinished(); }, *upload, *download);
    return {upload, download};
  }

  void expectReceivedAsSent(const std::vector<UploadFileInfo>& sent, const Download& download) {
    const auto& received = download.getFileStateList();
    ASSERT_EQ(received.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      const std::string expected = *receiverOptions->downloadPath + "/" + sent[i].name();
      EXPECT_EQ(received[i]->path(), expected);
      EXPECT_EQ(sha256OfFile(expected), sha256OfFile(*sent[i].path())) << sent[i].name();
      EXPECT_EQ(*platform::FileManager::modificationDate(expected),
                *platform::FileManager::modificationDate(*sent[i].path()))
          << sent[i].name();
    }
  }

  std::vector<std::string> headers(std::string_view endpoint, std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& r : server.requests(endpoint)) values.push_back(r.header(name));
    return values;
  }

  ManualTime time;
  fvtest::KeyServer server;  // on the manual clock
  fvtest::TemporaryDirectory dir{"transfer"};
  std::shared_ptr<TransferOptions> senderOptions = std::make_shared<TransferOptions>();
  std::shared_ptr<TransferOptions> receiverOptions = std::make_shared<TransferOptions>();
  std::shared_ptr<TransferDelegate> senderDelegate = std::make_shared<TransferDelegate>();
  std::shared_ptr<TransferDelegate> receiverDelegate = std::make_shared<TransferDelegate>();
};

TEST_F(TransferTest, ThreeFilesArriveIdenticalWithTheirNamesAndTimes) {
  const auto files = makeFiles({{"notes.txt", 10'000, 1'300'000'000},
                                {"empty.dat", 0, 1'310'000'000},
                                {"photos/big.jpg", 3'000'000, 1'320'000'000}});
  auto [upload, download] = runPair(files, false);
  ASSERT_TRUE(download);
  EXPECT_EQ(senderDelegate->finished(), (Reports{{TaskState::Finished, DetailedState::FinishedSuccess}}));
  EXPECT_EQ(receiverDelegate->finished(), (Reports{{TaskState::Finished, DetailedState::FinishedSuccess}}));
  expectReceivedAsSent(files, *download);
  EXPECT_EQ(download->getPeerDeviceId(), senderOptions->getDeviceId());
  for (const auto* delegate : {senderDelegate.get(), receiverDelegate.get()}) {
    EXPECT_EQ(delegate->lateReports, 0);
    EXPECT_EQ(delegate->foreignThreadReports, 0) << "reports come on the task's loop";
    EXPECT_TRUE(delegate->has(TaskState::Transferring, DetailedState::TransferringActive));
    EXPECT_TRUE(delegate->has(TaskState::Transferring, DetailedState::TransferringEndFile));
  }
  // Bytes are counted as they go, up to each file's size.
  for (const auto& file : upload->getFileStateList()) EXPECT_TRUE(file->isComplete()) << file->name();
}

TEST_F(TransferTest, ACutDataRequestResumesWhereTheBytesStopped) {
  constexpr std::uint64_t kSize = 200'000;
  constexpr std::uint64_t kCut = 1000;
  struct Case {
    const char* endpoint;
    const char* header;
    std::vector<std::string> want;
  } cases[] = {
      {"put", "Content-Range", {"", "bytes 1000-200000/200000"}},
      {"get", "Range", {"", "bytes=1000-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    server.clearRequests();
    senderDelegate->reports.clear();
    receiverDelegate->reports.clear();
    const auto files = makeFiles({{std::string("cut-") + c.endpoint + ".bin", kSize, 1'400'000'000}});
    server.cutNext(c.endpoint, kCut);
    auto [upload, download] = runPair(files, true);
    ASSERT_TRUE(download);
    EXPECT_EQ(senderDelegate->finished(), (Reports{{TaskState::Finished, DetailedState::FinishedSuccess}}));
    EXPECT_EQ(receiverDelegate->finished(), (Reports{{TaskState::Finished, DetailedState::FinishedSuccess}}));
    EXPECT_EQ(headers(c.endpoint, c.header), c.want);
    TransferDelegate& cutSide = std::string(c.endpoint) == "put" ? *senderDelegate : *receiverDelegate;
    EXPECT_TRUE(cutSide.has(TaskState::Transferring, DetailedState::TransferringPause)) << "paused after progress";
    EXPECT_TRUE(cutSide.has(TaskState::Transferring, DetailedState::TransferringResume)) << "resumed";
    if (std::string(c.endpoint) == "put") {
      EXPECT_EQ(server.requests("put")[1].header("Content-Length"), std::to_string(kSize - kCut));
    }
    expectReceivedAsSent(files, *download);
  }
}

TEST_F(TransferTest, ADataRequestAnsweredGoneAsksTheFileListAtOnceInsteadOfRetrying) {
  for (const char* endpoint : {"put", "get"}) {
    SCOPED_TRACE(endpoint);
    server.clearRequests();
    senderDelegate->reports.clear();
    receiverDelegate->reports.clear();
    const auto files = makeFiles({{std::string("gone-") + endpoint + ".bin", 50'000, 1'400'000'000}});
    server.failNext(endpoint, 1, 410);
    const double start = time.now();
    auto [upload, download] = runPair(files, true);
    ASSERT_TRUE(download);
    EXPECT_EQ(senderDelegate->finished(), (Reports{{TaskState::Finished, DetailedState::FinishedSuccess}}));
    EXPECT_EQ(receiverDelegate->finished(), (Reports{{TaskState::Finished, DetailedState::FinishedSuccess}}));
    // No retry delay was waited out: the refused side's next request was
    // its file-list message.
    EXPECT_EQ(time.now(), start);
    // Data requests name no device: the refused side's next request is
    // either its data request again or its file-list message.
    const std::string message = std::string(endpoint) == "put" ? "send" : "recv";
    const auto all = server.requests();
    const auto refused = std::find_if(all.begin(), all.end(), [&](const auto& r) { return r.endpoint == endpoint; });
    ASSERT_NE(refused, all.end());
    EXPECT_EQ(refused->status, 410);
    const auto next = std::find_if(std::next(refused), all.end(),
                                   [&](const auto& r) { return r.endpoint == endpoint || r.endpoint == message; });
    ASSERT_NE(next, all.end());
    EXPECT_EQ(next->endpoint, message);
    expectReceivedAsSent(files, *download);
  }
}

TEST_F(TransferTest, ACancelOnEitherSideEndsBothWithCancel) {
  for (const bool senderCancels : {true, false}) {
    SCOPED_TRACE(senderCancels ? "sender cancels" : "receiver cancels");
    senderDelegate = std::make_shared<TransferDelegate>();
    receiverDelegate = std::make_shared<TransferDelegate>();
    receiverOptions->downloadPath = (dir.path() / (senderCancels ? "a" : "b")).string();
    const auto files = makeFiles({{"large.bin", 8'000'000, 1'400'000'000}, {"small.bin", 1000, 1'400'000'000}});
    std::shared_ptr<Download> download;
    // The sender is held inside its first file, so a busy machine cannot let
    // it finish before the cancel reaches it.
    server.holdNextPut(0, 1'000'000);
    auto upload = startUpload(files, false);
    // The sender cancels as soon as its first block has gone out.
    senderDelegate->onReport = [&](Report report) {
      if (report != Report{TaskState::Transferring, DetailedState::TransferringActive} || !download) return;
      senderDelegate->onReport = nullptr;
      if (senderCancels) upload->cancel();
    };
    runTasksUntil(time, [&] { return upload->key().has_value(); }, *upload);
    download = startDownload(*upload->key());
    if (!senderCancels) {
      // The receiver cancels once bytes reached it, so that the server knows
      // it took part: one that leaves before the server saw it ask for a
      // byte has declined, which ends nothing for the sender.
      const std::filesystem::path into = receiverOptions->downloadPath.value_or("");
      auto received = [&] {
        std::error_code error;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(into, error))
          if (entry.is_regular_file(error) && entry.file_size(error) > 0) return true;
        return false;
      };
      runTasksUntil(time, [&] { return received() || download->isFinished(); }, *upload, *download);
      ASSERT_TRUE(received()) << "no byte reached the receiver";
      download->cancel();
    }
    runTasksUntil(time, [&] { return upload->isFinished() && download->isFinished(); }, *upload, *download);
    EXPECT_EQ(senderDelegate->finished(), (Reports{{TaskState::Finished, DetailedState::FinishedCancel}}));
    EXPECT_EQ(receiverDelegate->finished(), (Reports{{TaskState::Finished, DetailedState::FinishedCancel}}));
    // The side that cancelled told the server so, once. Not necessarily in
    // its last request logged: the server logs a poll when it answers it.
    const auto told = server.requests(senderCancels ? "send" : "recv");
    EXPECT_EQ(std::count_if(told.begin(), told.end(),
                            [&](const auto& r) {
                              return r.body["key"] == platform::Value(*upload->key()) &&
                                     r.body["state"] == platform::Value("cancel");
                            }),
              1);
  }
}

// A stop while a parked send has puts under way, the one in turn and some
// ahead of it: every one ends with it where the server held it (none brings
// its file whole), none begins after it, no load of the task is left in
// flight, and the key's record is deleted from the server.
TEST_F(TransferTest, AStopOfAParkedSendEndsEveryPutUnderWayAndDeletesTheKey) {
  constexpr std::size_t kFiles = 12;
  constexpr std::uint64_t kSize = 4096;
  constexpr std::uint64_t kHeld = 1000;
  std::vector<TestFile> list;
  for (std::size_t i = 0; i < kFiles; ++i) list.push_back({"f" + std::to_string(i) + ".bin", kSize, 1'400'000'000});
  const auto files = makeFiles(list);
  const struct {
    const char* name;
    bool runs;
    // Puts held part way, and puts in all before the stop.
    std::size_t held;
    std::size_t puts;
  } cases[] = {
      // The first file's put and the run of the others (its stream the
      // second file's) are held part way.
      {"the rest in a run", true, 2, 2},
      // A server without runs: the first file's put and the next two
      // files' puts ahead are held part way, and the rest of the window
      // goes whole meanwhile (after the run refused).
      {"each file alone", false, 3, 2 + UploadTask::kAheadWindow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clearRequests();
    senderDelegate = std::make_shared<TransferDelegate>();
    if (!c.runs) server.failNext("put", 1, 404, 1);
    for (std::size_t i = 0; i < c.held; ++i) server.holdNextPut(i, kHeld);
    auto upload = startUpload(files, true);
    runTasksUntil(
        time,
        [&] {
          return upload->isFinished() || (server.waitForHeld(c.held, std::chrono::milliseconds(5)) &&
                                          server.requests("put").size() == c.puts - c.held);
        },
        *upload);
    ASSERT_FALSE(upload->isFinished());
    const std::string key = upload->key().value_or("");
    ASSERT_TRUE(server.inspectKey(key));

    upload->cancel();
    time.runUntilFinished(*upload);
    EXPECT_EQ(senderDelegate->finished(), (Reports{{TaskState::Finished, DetailedState::FinishedCancel}}));
    EXPECT_EQ(senderDelegate->lateReports, 0);
    finishLoadsInFlight();
    // The server logs a put once its connection has gone.
    ASSERT_TRUE(server.waitForRequests("put", c.puts, std::chrono::seconds(10)));
    ASSERT_TRUE(server.waitForRequests("key/delete/", 1, std::chrono::seconds(10)));
    const auto puts = server.requests("put");
    EXPECT_EQ(puts.size(), c.puts) << "a put begun after the stop";
    for (const auto& put : puts) {
      ASSERT_TRUE(put.stream);
      if (put.status == 404) continue;  // the run a server without runs refused
      const bool held = *put.stream < c.held;
      EXPECT_EQ(put.bodyLength, held ? kHeld : kSize) << put.path;
      EXPECT_EQ(put.status == 200, !held) << put.path;
    }
    EXPECT_EQ(server.requests("key/delete/")[0].status, 200);
    EXPECT_FALSE(server.inspectKey(key)) << "the key outlived the stop";
  }
}

// A stop of a parked receive while the server holds fetches part way, the
// one in turn and some ahead of it: every fetch under way ends before the
// receive's final message goes (none goes on after the receive has told
// the server it stopped), and no file is left in place, whole or not.
TEST_F(TransferTest, AStopOfAParkedReceiveEndsEveryFetchUnderWayBeforeItsFinalMessage) {
  constexpr std::size_t kFiles = 12;
  constexpr std::uint64_t kSize = 4096;
  std::vector<TestFile> list;
  for (std::size_t i = 0; i < kFiles; ++i) list.push_back({"f" + std::to_string(i) + ".bin", kSize, 1'400'000'000});
  const auto files = makeFiles(list);
  auto upload = startUpload(files, true);
  time.runUntilFinished(*upload);
  ASSERT_EQ(senderDelegate->finished(), (Reports{{TaskState::Finished, DetailedState::FinishedSuccess}}));

  // The fetch of the first file and the run of the others ahead of it hand
  // out part of their bytes and hold the rest (the server logs a fetch as
  // its reply begins, a run as its first file's): the receive stays at its
  // first file while the run is under way.
  static_assert(kFiles - 1 <= DownloadTask::kRunMaxFiles && (kFiles - 1) * kSize <= DownloadTask::kRunMaxBytes);
  constexpr std::size_t kHeldGets = 2;
  constexpr std::size_t kWindow = 2;
  for (std::size_t i = 0; i < kHeldGets; ++i) server.holdNextGet(1000 + i * kSize, i);
  auto download = startDownload(*upload->key());
  runTasksUntil(
      time,
      [&] {
        return download->isFinished() || (server.waitForHeld(kHeldGets, std::chrono::milliseconds(5)) &&
                                           server.requests("get").size() == kWindow);
      },
      *download);
  ASSERT_FALSE(download->isFinished());

  download->cancel();
  time.runUntilFinished(*download);
  EXPECT_EQ(receiverDelegate->finished(), (Reports{{TaskState::Finished, DetailedState::FinishedCancel}}));
  EXPECT_EQ(receiverDelegate->lateReports, 0);
  finishLoadsInFlight();
  const auto log = server.requests();
  const auto cancel = std::find_if(log.begin(), log.end(), [](const KeyServerRequest& r) {
    return r.endpoint == "recv" && r.body["state"] == platform::Value("cancel");
  });
  ASSERT_NE(cancel, log.end()) << "the receive did not tell the server it stopped";
  EXPECT_EQ(std::count_if(log.begin(), cancel, [](const KeyServerRequest& r) { return r.endpoint == "get"; }),
            static_cast<std::ptrdiff_t>(kWindow))
      << "a fetch begun after the receive's final message";
  EXPECT_EQ(server.requests("get").size(), kWindow) << "a fetch begun after the stop";
  for (const auto& file : list) {
    EXPECT_FALSE(std::filesystem::exists(*receiverOptions->downloadPath + "/" + file.name)) << file.name;
  }
}

// A server that keeps each connection open for many requests, as a real one
// does: the files of a task then go over the connection its earlier
// requests opened, not one each.
class KeptConnectionTest : public TransferTest {
 protected:
  KeptConnectionTest() : TransferTest(keptOpen()) {}

  static fvtest::KeyServerOptions keptOpen() {
    fvtest::KeyServerOptions options;
    options.requestsPerConnection = 10'000;
    return options;
  }

  std::vector<UploadFileInfo> smallFiles(const std::string& prefix, int count, std::uint64_t size = 4096) {
    std::vector<TestFile> files;
    for (int i = 0; i < count; ++i) files.push_back({prefix + std::to_string(i) + ".bin", size, 1'400'000'000});
    return makeFiles(files);
  }
};

TEST_F(KeptConnectionTest, TheFilesOfATaskGoOverOneConnection) {
  constexpr int kFiles = 40;
  // Relayed, every request goes one after another; parked, the send puts
  // and the receive fetches small files ahead on connections of their own,
  // each kept too.
  for (const bool parked : {false, true}) {
    SCOPED_TRACE(parked ? "parked" : "relayed");
    senderDelegate->reports.clear();
    receiverDelegate->reports.clear();
    const std::size_t servedBefore = server.connectionsServed();
    const std::size_t putsBefore = server.requests("put").size();
    const std::size_t getsBefore = server.requests("get").size();
    const auto files = smallFiles(parked ? "parked" : "small", kFiles);
    auto [upload, download] = runPair(files, parked);
    ASSERT_TRUE(download);
    EXPECT_EQ(senderDelegate->finished(), (Reports{{TaskState::Finished, DetailedState::FinishedSuccess}}));
    EXPECT_EQ(receiverDelegate->finished(), (Reports{{TaskState::Finished, DetailedState::FinishedSuccess}}));
    expectReceivedAsSent(files, *download);
    // A parked key's files after the first go in one run too.
    ASSERT_EQ(server.requests("put").size() - putsBefore, parked ? 2u : static_cast<std::size_t>(kFiles));
    // A parked key's files after the first come in one run (40 of 4 KiB).
    ASSERT_EQ(server.requests("get").size() - getsBefore, parked ? 2u : static_cast<std::size_t>(kFiles));
    // Logins, key requests, file-list messages and the data requests: one
    // connection carries them (a second is allowed for a connection the
    // server dropped while idle), and one more for each put or fetch ahead.
    const std::size_t served = server.connectionsServed() - servedBefore;
    EXPECT_LE(served, parked ? 2u + UploadTask::kAheadWindow + DownloadTask::kAheadWindow : 2u);
  }
}

TEST_F(KeptConnectionTest, ACutOrACancelMidTaskStillEndsAsWithoutKeptConnections) {
  // A cut loses the kept connection mid-file: the file resumes over a new
  // one and every file arrives.
  // Files too large to be put ahead resume where the cut left them; small
  // ones a parked upload puts ahead are put again whole, whichever the cut
  // met.
  constexpr std::uint64_t kLarge = UploadTask::kAheadMaxSize + 4096;
  for (const std::uint64_t size : {kLarge, std::uint64_t{4096}}) {
    SCOPED_TRACE(size == kLarge ? "cut, put in turn" : "cut, put ahead");
    server.clearRequests();
    senderDelegate = std::make_shared<TransferDelegate>();
    receiverDelegate = std::make_shared<TransferDelegate>();
    receiverOptions->downloadPath = (dir.path() / ("cut-" + std::to_string(size))).string();
    const auto files = smallFiles("cut", 5, size);
    server.cutNext("put", 1000);
    auto [upload, download] = runPair(files, true);
    ASSERT_TRUE(download);
    EXPECT_EQ(senderDelegate->finished(), (Reports{{TaskState::Finished, DetailedState::FinishedSuccess}}));
    EXPECT_EQ(receiverDelegate->finished(), (Reports{{TaskState::Finished, DetailedState::FinishedSuccess}}));
    if (size == kLarge) {
      EXPECT_EQ(headers("put", "Content-Range")[1], platform::format("bytes 1000-%llu/%llu", size, size));
    }
    expectReceivedAsSent(files, *download);
  }
  // A cancel after the second file: both sides end with Cancel, and the
  // files after it are not sent.
  {
    SCOPED_TRACE("cancel");
    server.clearRequests();
    senderDelegate = std::make_shared<TransferDelegate>();
    receiverDelegate = std::make_shared<TransferDelegate>();
    receiverOptions->downloadPath = (dir.path() / "cancelled").string();
    const auto files = smallFiles("cancel", 10);
    std::shared_ptr<Download> download;
    auto upload = startUpload(files, false);
    int ended = 0;
    senderDelegate->onReport = [&](Report report) {
      if (report != Report{TaskState::Transferring, DetailedState::TransferringEndFile} || ++ended < 2) return;
      senderDelegate->onReport = nullptr;
      upload->cancel();
    };
    runTasksUntil(time, [&] { return upload->key().has_value(); }, *upload);
    download = startDownload(*upload->key());
    runTasksUntil(time, [&] { return upload->isFinished() && download->isFinished(); }, *upload, *download);
    EXPECT_EQ(senderDelegate->finished(), (Reports{{TaskState::Finished, DetailedState::FinishedCancel}}));
    EXPECT_EQ(receiverDelegate->finished(), (Reports{{TaskState::Finished, DetailedState::FinishedCancel}}));
    EXPECT_EQ(server.requests("put").size(), 2u);
  }
}

TEST_F(TransferTest, AnUnknownKeyEndsWithWrongKeyBeforeAnyFileServerRequest) {
  auto download = startDownload("no such key");
  time.runUntilFinished(*download);
  EXPECT_EQ(receiverDelegate->reports, (Reports{{TaskState::Preparing, DetailedState::PreparingRequestKey},
                                                {TaskState::Error, DetailedState::ErrorWrongKey},
                                                {TaskState::Finished, DetailedState::FinishedError}}));
  EXPECT_TRUE(server.requests("recv").empty());
  EXPECT_EQ(server.requests("key/search/").back().key, "no such key");
}

TEST_F(TransferTest, APhotoLibraryItemIsSentAndResumesFromTheItem) {
  platform::ScopedTemporarySandbox box;
  platform::PhotoLibrary library;
  const std::string photo = library.savedPhotosDirectory() + "/IMG_0001.JPG";
  writeTestFile(photo, 50'000, 7);
  auto asset = library.assetForUrl(library.groups()->front().assets()->front().url());
  ASSERT_TRUE(asset);
  server.cutNext("put", 1000);
  std::vector<UploadFileInfo> files{UploadFileInfo("IMG_0001.JPG", *asset)};
  auto [upload, download] = runPair(files, true);
  ASSERT_TRUE(download);
  EXPECT_EQ(headers("put", "Content-Range"), (std::vector<std::string>{"", "bytes 1000-50000/50000"}));
  EXPECT_EQ(sha256OfFile(*download->getFileStateList()[0]->path()), sha256OfFile(photo));
}

TEST_F(TransferTest, AParkedUploadThatStopsDeletesItsKeyAndADeviceUploadDoesNot) {
  for (const bool isAsync : {true, false}) {
    SCOPED_TRACE(isAsync ? "parked" : "device to device");
    server.clearRequests();
    senderDelegate->reports.clear();
    auto upload = startUpload(makeFiles({{"a.txt", 100, 1'400'000'000}}), isAsync);
    runTasksUntil(time, [&] { return upload->key().has_value(); }, *upload);
    server.expireKey(*upload->key());
    time.runUntilFinished(*upload);
    EXPECT_EQ(senderDelegate->finished(), (Reports{{TaskState::Finished, DetailedState::FinishedError}}));
    EXPECT_TRUE(senderDelegate->has(TaskState::Error, DetailedState::ErrorWrongKey));
    if (isAsync) {
      finishLoadsInFlight();
      ASSERT_TRUE(server.waitForRequests("key/delete/", 1, std::chrono::seconds(10)));
      EXPECT_EQ(server.requests("key/delete/")[0].key, *upload->key());
    } else {
      EXPECT_TRUE(server.requests("key/delete/").empty());
    }
  }
}

// The server's data folder, made before the server that keeps its files in it.
struct ServerFolder {
  fvtest::TemporaryDirectory serverDir{"transfer-server"};
  fvtest::KeyServerOptions serverOptions() const {
    fvtest::KeyServerOptions options;
    options.dataDirectory = serverDir.path();
    return options;
  }
};

// A parked folder of many small files, received in runs of files.
class ParkedFolderTest : private ServerFolder, public TransferTest {
 protected:
  ParkedFolderTest() : TransferTest(serverOptions()) {}

  struct Parked {
    std::vector<UploadFileInfo> files;
    std::string key;
    std::optional<e2e::Secret> linkSecret;
  };
  // Parks `count` files of `size` bytes in a folder (a few of other sizes,
  // and an empty one, among them), end-to-end encrypted or not.
  Parked park(std::size_t count, std::uint64_t size, bool encrypted) {
    std::vector<TestFile> list;
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint64_t own = i == 3 ? 0 : i % 7 == 5 ? size + 1000 : size;
      list.push_back({platform::format("folder/f%04u.bin", i), own, 1'400'000'000 + static_cast<std::int64_t>(i)});
    }
    Parked parked{makeFiles(list), "", std::nullopt};
    senderDelegate->reports.clear();
    KeyServerTask::setAuthToken(std::nullopt);
    auto upload = BaseTask::create<Upload>(senderDelegate, parked.files, true);
    upload->setOptionValues(senderOptions);
    if (encrypted) {
      auto prepared = EncryptedSend::prepare(parked.files);
      EXPECT_TRUE(prepared.ok());
      if (!prepared.ok()) return parked;
      upload->encryptContent(*prepared);
      auto secret = e2e::fromB64u((*prepared)->fragment());
      EXPECT_TRUE(secret.has_value());
      if (secret) parked.linkSecret.emplace(*secret);
    }
    upload->run();
    time.runUntilFinished(*upload);
    EXPECT_EQ(senderDelegate->finished(), (Reports{{TaskState::Finished, DetailedState::FinishedSuccess}}));
    parked.key = upload->key().value_or("");
    return parked;
  }

  std::shared_ptr<Download> receive(const Parked& parked) {
    KeyServerTask::setAuthToken(std::nullopt);
    auto task = BaseTask::create<Download>(receiverDelegate, parked.key);
    task->setOptionValues(receiverOptions);
    if (parked.linkSecret) task->setLinkSecret(*parked.linkSecret);
    task->run();
    time.runUntilFinished(*task);
    return task;
  }

  void expectFolderAsSent(const Parked& parked) {
    for (const auto& file : parked.files) {
      const std::string received = *receiverOptions->downloadPath + "/" + file.name();
      ASSERT_EQ(sha256OfFile(received), sha256OfFile(*file.path())) << file.name();
      EXPECT_EQ(*platform::FileManager::modificationDate(received), *platform::FileManager::modificationDate(*file.path()))
          << file.name();
    }
  }

  // Where the server keeps stream `index` of the one key it holds.
  std::filesystem::path storedStream(std::size_t index) const {
    for (const auto& instance : std::filesystem::directory_iterator(serverDir.path()))
      for (const auto& key : std::filesystem::directory_iterator(instance.path() / "files"))
        return key.path() / std::to_string(index);
    return {};
  }
};

TEST_F(ParkedFolderTest, ManySmallFilesArriveByteExactInAFewRunsPlainOrEncrypted) {
  constexpr std::size_t kFiles = 600;
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    receiverOptions->downloadPath = (dir.path() / (encrypted ? "encrypted" : "plain")).string();
    server.clearRequests();
    receiverDelegate->reports.clear();
    const Parked parked = park(kFiles, 4096, encrypted);
    auto download = receive(parked);
    EXPECT_EQ(receiverDelegate->finished(), (Reports{{TaskState::Finished, DetailedState::FinishedSuccess}}));
    expectFolderAsSent(parked);
    // Each file reported in its turn, as when fetched alone.
    std::size_t ended = 0;
    for (const auto& report : receiverDelegate->reports)
      if (report.detailedState == DetailedState::TransferringEndFile) ++ended;
    EXPECT_EQ(ended, kFiles + (encrypted ? 1 : 0));
    // Runs of at most kRunMaxBytes: a request for every few hundred files.
    const auto gets = server.requests("get");
    EXPECT_LE(gets.size(), 12u) << "the files were not fetched in runs";
    EXPECT_TRUE(std::all_of(gets.begin(), gets.end(), [](const auto& get) { return get.status == 200; }));
    EXPECT_EQ(receiverDelegate->lateReports, 0);
  }
}

TEST_F(ParkedFolderTest, ARunCutInTheMiddleOfAFileKeepsTheFilesBeforeAndResumesThatFileFromItsBytes) {
  constexpr std::uint64_t kSize = 4096;
  const Parked parked = park(40, kSize, false);
  // The run begins at the second file (the first is fetched in turn): cut
  // in the middle of the fifth file (files 1, 2, 4 of 4096 bytes, the empty
  // file 3, then 1000 bytes of file 5, which is 5096 bytes long).
  server.cutNext("get", 3 * kSize + 1000, 1, 1);
  auto download = receive(parked);
  EXPECT_EQ(receiverDelegate->finished(), (Reports{{TaskState::Finished, DetailedState::FinishedSuccess}}));
  ASSERT_TRUE(server.waitForCut(1, std::chrono::milliseconds(0)));
  expectFolderAsSent(parked);
  EXPECT_TRUE(receiverDelegate->has(TaskState::Transferring, DetailedState::TransferringResume));
  // The file cut went on from the bytes it held; the files whole before
  // the cut were not asked for again.
  std::vector<std::string> ranges;
  std::vector<std::size_t> alone;
  for (const auto& get : server.requests("get")) {
    if (get.path.find('-') != std::string::npos) continue;
    alone.push_back(get.stream.value_or(SIZE_MAX));
    if (!get.header("Range").empty()) ranges.push_back(std::to_string(*get.stream) + " " + get.header("Range"));
  }
  EXPECT_EQ(ranges, std::vector<std::string>{"5 bytes=1000-"});
  for (const std::size_t whole : {1, 2, 4}) EXPECT_EQ(std::count(alone.begin(), alone.end(), whole), 0) << whole;
}

TEST_F(ParkedFolderTest, ADamagedByteInOneFileOfARunFailsThatFileAsItWouldAlone) {
  const Parked parked = park(30, 4096, true);
  // Stream 11 is file 10: its second byte of content, flipped on the
  // server's disk.
  const auto stored = storedStream(11);
  {
    std::fstream file(stored, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(file.is_open()) << stored;
    file.seekg(e2e::kStreamHeaderSize + 1);
    const char byte = static_cast<char>(file.get() ^ 0x01);
    file.seekp(e2e::kStreamHeaderSize + 1);
    file.put(byte);
  }
  auto download = receive(parked);
  EXPECT_EQ(receiverDelegate->finished(), (Reports{{TaskState::Finished, DetailedState::FinishedError}}));
  ASSERT_TRUE(download->contentFailure());
  EXPECT_EQ(e2e::e2eErrorCode(*download->contentFailure()), static_cast<int>(e2e::E2eErrorCode::DamagedStream));
  // The files before it are in place; nothing of it or after it is.
  const std::string folder = *receiverOptions->downloadPath + "/";
  for (std::size_t i = 0; i < parked.files.size(); ++i) {
    const std::string received = folder + parked.files[i].name();
    if (i < 10) {
      EXPECT_EQ(sha256OfFile(received), sha256OfFile(*parked.files[i].path())) << i;
    } else {
      EXPECT_FALSE(std::filesystem::exists(received)) << i;
    }
  }
  EXPECT_FALSE(download->partialFilePathOf(11) && std::filesystem::exists(*download->partialFilePathOf(11)));
}

// The puts of a parked send: runs of files ("<first>-<last>") and files alone.
struct SentPuts {
  std::vector<KeyServerRequest> runs;
  std::vector<KeyServerRequest> alone;
};
SentPuts sentPuts(const fvtest::KeyServer& server) {
  SentPuts puts;
  for (const auto& put : server.requests("put")) (put.path.find('-') != std::string::npos ? puts.runs : puts.alone).push_back(put);
  return puts;
}

TEST_F(ParkedFolderTest, AFoldersSmallFilesAreSentInAFewRunsByteExactPlainOrEncrypted) {
  constexpr std::size_t kFiles = 600;
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    receiverOptions->downloadPath = (dir.path() / (encrypted ? "sent-encrypted" : "sent-plain")).string();
    server.clearRequests();
    receiverDelegate->reports.clear();
    const Parked parked = park(kFiles, 4096, encrypted);
    // Each file reported delivered in its turn, as when put alone.
    std::size_t ended = 0;
    for (const auto& report : senderDelegate->reports)
      if (report.detailedState == DetailedState::TransferringEndFile) ++ended;
    EXPECT_EQ(ended, kFiles + (encrypted ? 1 : 0));
    const SentPuts puts = sentPuts(server);
    // Runs of at most kRunMaxBytes: a request for every few hundred files;
    // the first file (and an encrypted send's list) in turn.
    EXPECT_LE(puts.runs.size() + puts.alone.size(), 12u) << "the files were not sent in runs";
    EXPECT_GE(puts.runs.size(), 3u);
    for (const auto& put : server.requests("put")) EXPECT_EQ(put.status, 200) << put.path;
    auto download = receive(parked);
    EXPECT_EQ(receiverDelegate->finished(), (Reports{{TaskState::Finished, DetailedState::FinishedSuccess}}));
    expectFolderAsSent(parked);
    EXPECT_EQ(senderDelegate->lateReports, 0);
  }
}

TEST_F(ParkedFolderTest, ASendRunCutInTheMiddleOfAFileKeepsTheFilesBeforeAndResumesThatFileFromItsBytes) {
  constexpr std::uint64_t kSize = 4096;
  // The run begins at the second file (the first is put in turn): cut in
  // the middle of the fifth file (files 1, 2, 4 of 4096 bytes, the empty
  // file 3, then 1000 bytes of file 5, which is 5096 bytes long).
  server.cutNext("put", 3 * kSize + 1000, 1, 1);
  const Parked parked = park(40, kSize, false);
  const SentPuts puts = sentPuts(server);
  ASSERT_FALSE(puts.runs.empty());
  EXPECT_EQ(puts.runs[0].bodyLength, 3 * kSize + 1000) << "the run was not cut";
  EXPECT_EQ(puts.runs[0].path.substr(puts.runs[0].path.rfind('/') + 1), "1-39");
  // The file cut went on from the bytes the server held; the files whole
  // before the cut were not put again.
  std::vector<std::string> ranges;
  std::vector<std::size_t> alone;
  for (const auto& put : puts.alone) {
    alone.push_back(put.stream.value_or(SIZE_MAX));
    if (!put.header("Content-Range").empty()) ranges.push_back(std::to_string(*put.stream) + " " + put.header("Content-Range"));
  }
  EXPECT_EQ(ranges, std::vector<std::string>{"5 bytes 1000-5096/5096"});
  for (const std::size_t whole : {1, 2, 3, 4}) EXPECT_EQ(std::count(alone.begin(), alone.end(), whole), 0) << whole;
  auto download = receive(parked);
  EXPECT_EQ(receiverDelegate->finished(), (Reports{{TaskState::Finished, DetailedState::FinishedSuccess}}));
  expectFolderAsSent(parked);
}

// A file server without runs answers a run's path as no file it has: the
// send puts each file alone from then on, and every file arrives.
TEST_F(ParkedFolderTest, AServerWithoutRunsGetsEachFileAloneAndTheSendEndsWhole) {
  for (const int status : {404, 405}) {
    SCOPED_TRACE(status);
    receiverOptions->downloadPath = (dir.path() / ("alone-" + std::to_string(status))).string();
    server.clearRequests();
    receiverDelegate->reports.clear();
    server.failNext("put", 1, status, 1);
    const Parked parked = park(30, 4096, status == 405);
    const SentPuts puts = sentPuts(server);
    ASSERT_EQ(puts.runs.size(), 1u) << "a run asked for after the server said it takes none";
    EXPECT_EQ(puts.runs[0].status, status);
    EXPECT_GE(puts.alone.size(), 30u);
    auto download = receive(parked);
    EXPECT_EQ(receiverDelegate->finished(), (Reports{{TaskState::Finished, DetailedState::FinishedSuccess}}));
    expectFolderAsSent(parked);
  }
}

}  // namespace
}  // namespace fv
