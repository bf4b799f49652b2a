// The transfer session: its file list, and what it makes of the reports of
// real engine tasks against a scripted file server (manual clock), with
// direct listener calls for what no server produces.

#include "transfer/TransferManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "data/DataTestSupport.h"
#include "data/FileUtils.h"
#include "data/InternalStorageUtils.h"
#include "data/PrefDeviceInfo.h"
#include "data/PrefManager.h"
#include "data/ThumbUtils.h"
#include "data/TransferHistoryDB.h"
#include "engine/EngineTestSupport.h"
#include "platform/core/Format.h"
#include "platform/core/Json.h"
#include "platform/media/MediaFixtures.h"
#include "platform/ui/Application.h"
#include "testing/ScopedFileSizeLimit.h"
#include "transfer/TransferTestSupport.h"

namespace fv {
namespace {

using namespace fvtest;
using platform::FileManager;
using platform::Value;

// Timestamp put in every file entry that listReply builds, and used nowhere else in this file.
constexpr std::int64_t kTime = 1'400'000'000;

// One file as the scripted server lists it. `sent` defaults to 0, so a brace list such as
// threeFiles offers files that have not been started.
struct Offered {
  std::string name;
  std::uint64_t size;
  std::uint64_t sent = 0;
};

// A session on the main loop against a ScriptedFileServer: the device is
// signed in already and the preferences name the server.
class SessionTest : public ::testing::Test {
 protected:
  // Leaves the device signed in with an auth token and no remembered user, and points the API at
  // the scripted server. Every friend search then names one peer, data requests go to serveData,
  // and the source directory exists before any sourceFile call.
  SessionTest() {
    KeyServerTask::setAuthToken("tok");
    KeyServerTask::setLastUserId(std::nullopt);
    PrefManager::setApiServer(server.http.url("/api/v1/"));
    PrefDeviceInfo::sharedInstance()->setDeviceId("dev-1", "pw");
    platform::Application::sharedApplication().reset();
    // The single device here is "peer-1", the same id that listReply names as the peer by default.
    server.http.route("POST", PathMatch::prefix("/api/v1/friend/search"), [](auto&, ServerResponse& response) {
      response.setBody(R"({"device":[{"device_id":"peer-1","profile_name":"Peer","device_name":"Model P",)"
                       R"("os_type":"android","has_pushid":true}]})",
                       "application/json");
    });
    // Each data request arrives with the index of the file whose URL it used, which is the
    // position listReply gave that file.
    server.data = [this](ServerRequest& request, ServerResponse& response, int index) {
      serveData(request, response, index);
    };
    FileManager::createDirectory(source, platform::Intermediates::Create);
  }
  ~SessionTest() override {
    // This runs first because a request held in serveData would otherwise keep waiting for up to
    // 20 seconds, and its task could not finish in the pump below.
    releaseData();
    // A task still waiting for its next attempt would keep the loop busy
    // for ever under the manual clock.
    std::vector<std::shared_ptr<TransferTask>> tasks = {session->upload2DeviceTask(), session->upload2ServerTask(),
                                                        session->downloadTask()};
    for (const auto& task : tasks)
      if (task && !task->isFinished()) task->cancel();
    // A mode whose task was never made has a null task, which counts as finished.
    pumpUntil([&] {
      return std::all_of(tasks.begin(), tasks.end(), [](const auto& task) { return !task || task->isFinished(); });
    });
    finishLoadsInFlight();
    // The session goes only once its tasks have ended and in-flight loads are done, and the token
    // is cleared after it.
    session.reset();
    KeyServerTask::setAuthToken(std::nullopt);
  }

  // --- the scripted server

  std::string listReply(const std::string& state, const std::vector<Offered>& files,
                        const std::string& peer = "peer-1") {
    // Each entry's url is the server's data URL for its index, so a GET of it reaches serveData
    // with that same index.
    platform::Array list;
    for (std::size_t i = 0; i < files.size(); ++i)
      list.push_back(platform::Dictionary{{"name", files[i].name},
                                          {"url", server.dataUrl(static_cast<int>(i))},
                                          {"sent", files[i].sent},
                                          {"size", files[i].size},
                                          {"time", kTime}});
    platform::Dictionary reply{{"state", state}, {"file", list}};
    // An empty `peer` leaves peer_device_id out of the reply.
    if (!peer.empty()) reply.set("peer_device_id", peer);
    return *platform::jsonEncode(reply);
  }
  // The bytes a receive gets, by file index.
  void offerContents(std::vector<std::string> files) {
    // serveData reads `contents` under the same mutex, so the vector is swapped whole and never
    // seen half-replaced.
    std::lock_guard lock(dataMutex);
    contents = std::move(files);
  }
  // The data request of file `index` waits (with the connection open)
  // until releaseData().
  void holdData(int index) {
    std::lock_guard lock(dataMutex);
    // Every later request on this index, of any method, waits in serveData.
    heldIndex = index;
  }
  bool isHeld(int index) {
    std::lock_guard lock(dataMutex);
    // This turns true only once a request of that index has entered serveData, not when holdData
    // was called.
    return heldEntered == index;
  }
  void releaseData() {
    {
      std::lock_guard lock(dataMutex);
      // `released` is never reset, so after a release any further request on the held index
      // returns at once.
      released = true;
    }
    dataChanged.notify_all();
  }
  // The GET of file `index` sends `bytes` of it and then loses the
  // connection.
  void cutData(int index, std::uint64_t bytes) {
    std::lock_guard lock(dataMutex);
    cutIndex = index;
    cutAfter = bytes;
  }
  // The checks run in this order: held index (any method), then non-GET requests, then unknown
  // indexes (404), then the cut index, then normal serving.
  void serveData(ServerRequest& request, ServerResponse& response, int index) {
    std::unique_lock lock(dataMutex);
    if (index == heldIndex) {
      heldEntered = index;
      // The wait is capped at 20 seconds. Either way the request returns with no body set.
      dataChanged.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
      return;
    }
    // Any other method gets the response untouched.
    if (request.method() != "GET") return;
    if (index < 0 || index >= static_cast<int>(contents.size())) {
      response.setStatus(404);
      return;
    }
    // The content is copied so that the streamed-body lambda owns its bytes after the lock is
    // gone.
    const std::string content = contents[static_cast<std::size_t>(index)];
    if (index == cutIndex) {
      const std::uint64_t cut = cutAfter;
      // The declared length is the full content, but only `cut` bytes are written. Example: with
      // 1000 bytes and cutData(i, 400), the first call (offset 0) writes 400 bytes, and the call
      // at offset 400 returns false.
      response.setStreamedBody(content.size(), [content, cut](std::uint64_t offset, BodySink& sink) {
        return offset == 0 && sink.write(content.data(), cut);
      });
      return;
    }
    // Unlocking first keeps holdData, cutData and isHeld from waiting behind a transfer in
    // progress.
    lock.unlock();
    serveContent(request, response, content);
  }

  // --- the session

  std::string sourceFile(const std::string& name, std::uint64_t size, std::uint32_t seed) {
    const std::string path = source + "/" + name;
    writeTestFile(path, size, seed);
    return path;
  }
  // A send to devices of a.txt (1000 bytes), b.bin (3000) and c.txt (500).
  void sendThreeFiles() {
    // The lists are, in order: photo assets, contacts, any files and opened URLs. Only the third
    // is filled here.
    session->runUpload2DeviceWithImages({}, {},
                                        {AnyFileInfo("a.txt", sourceFile("a.txt", 1000, 1)),
                                         AnyFileInfo("b.bin", sourceFile("b.bin", 3000, 2)),
                                         AnyFileInfo("c.txt", sourceFile("c.txt", 500, 3))},
                                        {});
  }
  // These are the same names and sizes, in the same order, as sendThreeFiles, for use with
  // listReply.
  const std::vector<Offered> threeFiles{{"a.txt", 1000}, {"b.bin", 3000}, {"c.txt", 500}};

  // Any other mode answers null, which runUntil and runUntilWaiting treat as no task yet.
  std::shared_ptr<TransferTask> taskOfMode() const {
    switch (session->type()) {
      case TransferMode::SendToDevices: return session->upload2DeviceTask();
      case TransferMode::UploadToServer: return session->upload2ServerTask();
      case TransferMode::Receive: return session->downloadTask();
      default: return nullptr;
    }
  }
  // Runs the main loop until `done`, the clock stepped over engine retries.
  void runUntil(const std::function<bool()>& done) {
    // The probe asks taskOfMode again at each check, so it follows whichever task the session
    // holds at that moment.
    runTasksUntil(time, done, ManagedTask{[this] { return std::shared_ptr<BaseTask>(taskOfMode()); }});
  }
  // Until the task of the session's mode waits for its next attempt (the
  // file server said "no_request").
  void runUntilWaiting() {
    pumpUntil([&] {
      auto task = taskOfMode();
      return task && RetryTimerPeek::armed(*task);
    });
  }
  void runUntilEnded(const std::shared_ptr<TransferTask>& task) {
    pumpUntil([&] { return task->isFinished(); });
  }
  // Receive entries below are placed in this directory.
  std::string documents() const { return InternalStorageUtils::getDefaultDownloadDirectory(); }

  // Members are built in declaration order. The clock must precede `server`, which is built on it,
  // and `sandbox` must precede `source`, which names a path inside it.
  ManualTime time;
  platform::ScopedTemporarySandbox sandbox;
  ScopedStringsTable strings;
  ScriptedFileServer server{time};
  const std::string source = sandbox.sandbox().temporaryDirectory() + "/src";
  std::shared_ptr<SessionDelegate> delegate = std::make_shared<SessionDelegate>();
  // `delegate` is declared first, so the session is created with a live delegate.
  std::shared_ptr<TransferManager> session = TransferManager::initWithDelegate(delegate);

  std::mutex dataMutex;
  std::condition_variable dataChanged;
  std::vector<std::string> contents;
  // -1 means no file: nothing held, entered or cut.
  int heldIndex = -1;
  int heldEntered = -1;
  bool released = false;
  int cutIndex = -1;
  std::uint64_t cutAfter = 0;
};

// --- the file list -------------------------------------------------------------------

std::vector<std::string> namesOf(const TransferManager::FileList& files) {
  std::vector<std::string> names;
  for (const auto& file : files) names.push_back(file->name());
  return names;
}

void writeText(const std::string& path, const std::string& text) {
  fvtest::writeFileCreatingDirectory(path, platform::byteView(text));
}

// Names are expected in byte order, so an uppercase "Docs/Docs/b.txt" comes before "Docs/a.txt".
TEST_F(SessionTest, AChosenDirectoryListsItsFilesByTheirPathBelowItsParent) {
  namespace fs = std::filesystem;
  const std::string top = source + "/pick";
  struct Case {
    const char* what;
    std::function<std::string()> make;  // answers the chosen directory
    std::vector<std::string> names;
  } cases[] = {
      {"a file and an empty directory",
       [&] {
         writeText(top + "/1/Docs/a.txt", "a");
         FileManager::createDirectory(top + "/1/Docs/e", platform::Intermediates::Create);
         return top + "/1/Docs";
       },
       {"Docs/a.txt"}},
      {"the directory's name further up its path",
       [&] {
         writeText(top + "/2/Docs/x/Docs/a.txt", "a");
         writeText(top + "/2/Docs/x/Docs/Docs/b.txt", "b");
         // The trailing slash does not change the result, and only the last "Docs" in the path is
         // the one named.
         return top + "/2/Docs/x/Docs/";
       },
       {"Docs/Docs/b.txt", "Docs/a.txt"}},
      {"links: back up the tree, to a file, to nothing",
       [&] {
         writeText(top + "/3/Docs/sub/a.txt", "a");
         // Three links: one that loops back to the chosen directory, one to a file, and one to a
         // path that does not exist. None of them adds an entry; the file is listed only once,
         // under its real path.
         fs::create_directory_symlink(top + "/3/Docs", top + "/3/Docs/sub/loop");
         fs::create_symlink(top + "/3/Docs/sub/a.txt", top + "/3/Docs/b.txt");
         fs::create_symlink(top + "/3/missing", top + "/3/Docs/dangling");
         return top + "/3/Docs";
       },
       {"Docs/sub/a.txt"}},
      {"a name handed out decomposed",
       [&] {
         // The folder and file names are written in decomposed form, and the expected name is the
         // same text in precomposed form.
         writeText(top + "/4/Cafe\xcc\x81/Re\xcc\x81sume\xcc\x81.txt", "r");
         return top + "/4/Cafe\xcc\x81";
       },
       {"Caf\xc3\xa9/R\xc3\xa9sum\xc3\xa9.txt"}},
      {"deeper than the limit",
       [&] {
         std::string path = top + "/5/Deep";
         // Before iteration L the path holds L "/d" segments. So kept.txt sits
         // kMaxDirectoryDepth-1 segments below Deep and lost.txt sits kMaxDirectoryDepth+3 below
         // it; only the first is expected.
         for (int level = 0; level <= TransferManager::kMaxDirectoryDepth + 2; ++level) {
           if (level == TransferManager::kMaxDirectoryDepth - 1) writeText(path + "/kept.txt", "k");
           path += "/d";
         }
         writeText(path + "/lost.txt", "l");
         return top + "/5/Deep";
       },
       {"Deep" + [] {
          std::string s;
          for (int level = 0; level < TransferManager::kMaxDirectoryDepth - 1; ++level) s += "/d";
          return s;
        }() + "/kept.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty list, so `names` holds only that case's files.
    session->initFiles();
    const std::string chosen = c.make();
    // The name argument plays no part for a directory: each expected name begins with the chosen
    // directory's own name.
    session->addFile4SendWithName("ignored", chosen, nullptr);
    EXPECT_EQ(namesOf(session->getFiles()), c.names);
    for (const auto& file : session->getFiles()) {
      // Each path names the file as it is on disk, whatever the name became.
      EXPECT_TRUE(FileManager::fileExists(file->path().value_or(""))) << file->path().value_or("");
      // Every file these cases write holds exactly one character.
      EXPECT_EQ(file->totalSize(), 1u);
    }
  }
}

TEST_F(SessionTest, APlainFileKeepsItsPathAndGetsItsNameInPrecomposedForm) {
  // The name on disk is decomposed. The entry's name comes out precomposed, while its path stays
  // byte for byte the given one.
  const std::string path = sourceFile("Cafe\xcc\x81.txt", 42, 1);
  session->initFiles();
  session->addFile4SendWithName("Cafe\xcc\x81.txt", path, nullptr);
  const auto file = session->getFiles().at(0);
  EXPECT_EQ(file->name(), "Caf\xc3\xa9.txt");
  EXPECT_EQ(file->path(), path);
  EXPECT_EQ(file->totalSize(), 42u);
  EXPECT_EQ(file->type(), FileTypeCode::Document);
  EXPECT_EQ(file->thumbnail(), FileUtils::getIconByPath(path)) << "no picture of its own: the type icon";
  // With -1 as the current index, the search finds the first entry of that name.
  EXPECT_EQ(session->indexOfFilesByFileName("Caf\xc3\xa9.txt", -1), 0);
}

TEST_F(SessionTest, ImagesInAChosenDirectoryGetAThumbnailOfTheirOwn) {
  using namespace platform::media_fixtures;
  // A 40 by 40 PNG next to a text file. Only the image gets a thumbnail scaled to
  // kThumbnailPixels; the text file gets its type icon.
  writeFileCreatingDirectory(source + "/Pics/p.png", *platform::Image(quarters(40, 40, kRed, kRed, kBlue, kBlue)).pngData());
  writeText(source + "/Pics/n.txt", "n");
  session->initFiles();
  session->addFile4SendWithName("Pics", source + "/Pics", nullptr);
  const auto files = session->getFiles();
  ASSERT_EQ(namesOf(files), (std::vector<std::string>{"Pics/n.txt", "Pics/p.png"}));
  EXPECT_EQ(files[0]->thumbnail(), FileUtils::getIconByPath(source + "/Pics/n.txt"));
  ASSERT_TRUE(files[1]->thumbnail());
  EXPECT_EQ(files[1]->thumbnail()->pixelSize().width, ThumbUtils::kThumbnailPixels);
}

TEST_F(SessionTest, ContactsAreSentAsCardsNamedByRecordAndACardThatCannotBeWrittenIsLeftOut) {
  // The file server answers the send with "no_request", so the task waits for another attempt; the
  // destructor cancels it.
  server.script({R"({"state":"no_request"})"});
  auto person = [](std::int32_t id, std::string first, std::string last) {
    platform::Person p;
    p.recordId = id;
    p.firstName = std::move(first);
    p.lastName = std::move(last);
    return p;
  };
  // Both contacts have the same display name. Their files are named by record id, 7 and 9, so one
  // does not overwrite the other.
  std::vector<CContactPerson> contacts = {CContactPerson(person(7, "Ann", "Lee")),
                                          CContactPerson(person(9, "Ann", "Lee"))};
  session->runUpload2DeviceWithImages({}, contacts, {}, {});
  const auto files = session->getFiles();
  ASSERT_EQ(namesOf(files), (std::vector<std::string>{"Ann Lee.vcf", "Ann Lee.vcf"}));
  const std::string directory = InternalStorageUtils::getUploadContactDirectory();
  EXPECT_EQ(files[0]->path(), directory + "/7.vcf");
  EXPECT_EQ(files[1]->path(), directory + "/9.vcf");
  EXPECT_EQ(FileManager::readContents(directory + "/7.vcf").value_or(platform::Bytes{}).size(),
            contacts[0].getVCardContent().size());
  EXPECT_EQ(files[0]->type(), FileTypeCode::Contact);
  EXPECT_EQ(files[0]->thumbnail(), FileUtils::getIconByPath(directory + "/7.vcf"));
  // The delegate is told once that the file list is ready.
  EXPECT_EQ(delegate->readyForFiles, 1);

  // A card larger than the disk allows is not sent, stale or empty.
  platform::Person big = person(11, "Bo", "");
  // Two hundred phone numbers of at least 13 characters each put the card well over the 1024-byte
  // limit set below.
  for (int i = 0; i < 200; ++i) big.phones.push_back({"mobile", "+1 555 0100 " + std::to_string(i)});
  {
    ScopedFileSizeLimit limit(1024);
    // This second run replaces the list. Only the card that could be written stays, and no 11.vcf
    // is left on disk.
    session->runUpload2DeviceWithImages({}, {contacts[0], CContactPerson(big)}, {}, {});
  }
  EXPECT_EQ(namesOf(session->getFiles()), (std::vector<std::string>{"Ann Lee.vcf"}));
  EXPECT_FALSE(FileManager::fileExists(directory + "/11.vcf"));
}

TEST_F(SessionTest, PhotoLibraryItemsAndOpenedDocumentsJoinTheListInTheirOrder) {
  using namespace platform::media_fixtures;
  platform::PhotoLibrary library;
  writeFile(library.savedPhotosDirectory() + "/IMG_0001.JPG", jpegWithExifOrientation(quarters(8, 8, kRed, kRed, kRed, kRed), 1));
  const auto assets = library.groups()->at(0).assets().value();
  ASSERT_EQ(assets.size(), 1u);
  // The same library asset is added twice; the second copy is shown under a forced display name.
  auto named = PIKAsset::initWithAsset(assets[0]);
  auto renamed = PIKAsset::initWithAsset(assets[0]);
  renamed->setForceDisplayName("again.JPG");
  const std::string document = sourceFile("opened.pdf", 10, 4);
  server.script({R"({"state":"no_request"})"});
  // Assets come first in the list, then opened documents.
  session->runUpload2DeviceWithImages({named, renamed}, {}, {}, {platform::Url::fileUrl(document)});

  const auto files = session->getFiles();
  ASSERT_EQ(namesOf(files), (std::vector<std::string>{"IMG_0001.JPG", "again.JPG", "opened.pdf"}));
  EXPECT_EQ(files[0]->assetUrl(), assets[0].url());
  // A library entry is known by its asset URL and has no file path.
  EXPECT_FALSE(files[0]->path());
  ASSERT_TRUE(files[0]->thumbnail());
  EXPECT_EQ(files[0]->thumbnail()->pixelSize().width, ThumbUtils::kThumbnailPixels);
  EXPECT_EQ(files[2]->path(), document);
  // The first message to the server announces all three entries, including the forced name of the
  // second.
  runUntil([&] { return !server.messages().empty(); });
  const auto announced = server.messages().front().body["file"];
  EXPECT_EQ(announced.asArray().size(), 3u);
  EXPECT_EQ(announced[1]["name"].asString(), "again.JPG");
}

TEST_F(SessionTest, EntriesAreFoundByNameAndCountedAsTransferred) {
  server.script({R"({"state":"no_request"})"});
  session->runDownload("k1", true);
  for (const char* name : {"x.txt", "dup.txt", "dup.txt"}) session->addFile4ReceiveWithName(name, documents() + "/" + name, 0, 10);

  struct Find {
    OptionalText name;
    int current;
    int want;
  } finds[] = {
      {"dup.txt", 1, 1}, {"dup.txt", 0, 1}, {"dup.txt", 2, 2}, {"dup.txt", -1, 1},
      {"x.txt", 2, 0},   {"none", 0, -1},   {std::nullopt, 2, 2}, {"dup.txt", 7, 1},
  };
  for (const auto& f : finds)
    EXPECT_EQ(session->indexOfFilesByFileName(f.name, f.current), f.want)
        << f.name.value_or("(none)") << " from " << f.current;

  // The current index comes from start-of-file reports.
  auto report = [&](DetailedState detailedState, const std::string& name, std::uint64_t sent) {
    auto state = std::make_shared<TransferFileStateEx>(name, documents() + "/" + name, std::nullopt);
    state->setTotalSize(10);
    state->setTransferSize(sent);
    session->TransferTaskListenerOnNotify(TransferMode::Receive, TaskState::Transferring, detailedState,
                                          Value(std::static_pointer_cast<platform::Object>(state)));
  };
  struct Count {
    const char* what;
    std::function<void()> act;
    int transferred;
  } counts[] = {
      {"before any file", [] {}, 0},
      {"second file started", [&] { report(DetailedState::TransferringStartNewFile, "dup.txt", 0); }, 1},
      {"second file restarted from 0", [&] { report(DetailedState::TransferringStartNewFile, "dup.txt", 0); }, 1},
      {"second file done", [&] { report(DetailedState::TransferringActive, "dup.txt", 10); }, 1},
      {"last file, of the same name, started",
       [&] { report(DetailedState::TransferringStartNewFile, "dup.txt", 0); }, 2},
      {"last file half done", [&] { report(DetailedState::TransferringActive, "dup.txt", 5); }, 2},
      {"last file complete", [&] { report(DetailedState::TransferringActive, "dup.txt", 10); }, 3},
  };
  for (const auto& c : counts) {
    c.act();
    EXPECT_EQ(session->getTransferedCount(), c.transferred) << c.what;
    // Remaining files are always the three entries minus those transferred.
    EXPECT_EQ(session->getRemainedFileCount(), 3 - c.transferred) << c.what;
  }
  EXPECT_EQ(session->currentIndex(), 2);
}

TEST_F(SessionTest, PicturesAndWhereReceivedFilesEndedUpAreSetByPath) {
  using namespace platform::media_fixtures;
  const std::string photo = documents() + "/p.png";
  const std::string text = documents() + "/t.txt";
  writeFileCreatingDirectory(photo, *platform::Image(quarters(30, 30, kRed, kRed, kRed, kRed)).pngData());
  writeText(text, "t");
  session->addFile4ReceiveWithName("p.png", photo, 0, 0);
  session->addFile4ReceiveWithName("t.txt", text, 0, 0);
  auto picture = std::make_shared<const platform::Image>(platform::Bitmap::create(2, 2).value());

  // The path of the text entry answers index 1. A missing picture, a missing path or a path not in
  // the list answers -1.
  EXPECT_EQ(session->setThumbnail(std::nullopt, picture, text), 1);
  EXPECT_EQ(session->getFiles()[1]->thumbnail(), picture);
  EXPECT_EQ(session->setThumbnail("assets-library://x", nullptr, text), -1) << "no picture";
  EXPECT_EQ(session->setThumbnail(std::nullopt, picture, std::nullopt), -1);
  EXPECT_EQ(session->setThumbnail(std::nullopt, picture, documents() + "/other"), -1);
  EXPECT_FALSE(session->isFailSaveToAlbum());

  // The album writer's answers: a URL without a picture is a failure too.
  session->utlMediaWriteToAlbumOnNotify(photo, "assets-library://asset/asset.PNG?id=1&ext=PNG", std::nullopt);
  EXPECT_EQ(session->getFiles()[0]->savedStorage(), SavedStorage::AppStorage);
  EXPECT_FALSE(session->getFiles()[0]->assetUrl()) << "a failed save names no album copy";
  EXPECT_EQ(delegate->savedToAlbum, std::vector<int>{0}) << "the file's own thumbnail was made";
  EXPECT_TRUE(session->isFailSaveToAlbum());
  // With a picture, the same answer moves the entry to the album and records its URL.
  session->utlMediaWriteToAlbumOnNotify(photo, "assets-library://asset/asset.PNG?id=1&ext=PNG", *picture);
  EXPECT_EQ(session->getFiles()[0]->savedStorage(), SavedStorage::PhotoAlbum);
  EXPECT_EQ(session->getFiles()[0]->assetUrl(), "assets-library://asset/asset.PNG?id=1&ext=PNG");
  // The text gets no album URL and no picture, so the delegate hears nothing new.
  session->utlMediaWriteToAlbumOnNotify(text, std::nullopt, std::nullopt);
  EXPECT_EQ(session->getFiles()[1]->savedStorage(), SavedStorage::AppStorage);
  EXPECT_EQ(delegate->savedToAlbum, (std::vector<int>{0, 0})) << "a text has no picture to tell of";

  // A thumbnail maker's answer, from another thread, is taken on the main loop.
  ASSERT_TRUE(UTLGetThumbnail::storeInCache(*picture, text));
  // The answer arrives on another thread. Right after the join the delegate still holds two
  // entries, and only pumping the main loop delivers index 1.
  std::thread maker([&] { session->UTLGetThumbnailOnNotify(std::nullopt, text, std::nullopt); });
  maker.join();
  EXPECT_EQ(delegate->savedToAlbum.size(), 2u);
  pumpUntil([&] { return delegate->savedToAlbum.size() == 3; });
  EXPECT_EQ(delegate->savedToAlbum.back(), 1);
}

TEST(TransferFileInfoTest, SizesMoveAsOnePairAndComparisonsRefuseNone) {
  platform::ScopedTemporarySandbox box;
  // The file does not exist, so its total size reads as 0.
  auto info = TransferFileInfo::withPath("n.txt", box.sandbox().temporaryDirectory() + "/missing.txt", nullptr);
  EXPECT_EQ(info->totalSize(), 0u);
  EXPECT_TRUE(info->isEqualByName("n.txt"));
  EXPECT_FALSE(info->isEqualByName(std::nullopt));
  EXPECT_FALSE(info->isEqualByPath(std::nullopt));
  std::atomic<bool> stop = false;
  std::thread writer([&] {
    // Each write sets both sizes to the same `i`. A read that paired values from two different
    // writes would show them unequal.
    for (std::uint64_t i = 1; !stop; ++i) info->setSizes(i, i);
  });
  // 20000 reads run while the writer keeps going, each checking that the pair matches.
  for (int i = 0; i < 20000; ++i) {
    const auto [transferred, total] = info->sizes();
    ASSERT_EQ(transferred, total);
  }
  stop = true;
  writer.join();
}

}  // namespace
}  // namespace fv
