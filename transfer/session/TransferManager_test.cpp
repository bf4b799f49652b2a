// The transfer session: its file list, and what it makes of the reports of
// real engine tasks against a scripted file server (manual clock), with
// direct listener calls for what no server produces.

#include "transfer/session/TransferManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <functional>
#include <mutex>
#include <thread>

#include <sys/stat.h>

#include "analytics/LMA.h"
#include "e2e/Keys.h"
#include "data/DataTestSupport.h"
#include "data/db/HistoryDBUtils.h"
#include "data/db/TransferHistoryDB.h"
#include "data/files/FileUtils.h"
#include "data/base/InternalStorageUtils.h"
#include "data/prefs/PrefDeviceInfo.h"
#include "data/prefs/PrefManager.h"
#include "data/files/ThumbUtils.h"
#include "engine/EngineTestSupport.h"
#include "platform/core/Format.h"
#include "platform/core/Json.h"
#include "platform/media/MediaFixtures.h"
#include "platform/ui/views/Application.h"
#include "testing/ScopedFileSizeLimit.h"
#include "transfer/TransferTestSupport.h"

namespace fv {
namespace {

using namespace fvtest;
using platform::FileManager;
using platform::Value;

// The "time" value that every entry of listReply's file list carries. It is fixed so that each
// scripted reply is the same from run to run.
constexpr std::int64_t kTime = 1'400'000'000;

// One file as the scripted server lists it. `sent` is the count of bytes the other side says it
// already has. FirstFileResumed sets it to 400 of a.txt's 1000, and the session then gets a resume
// report instead of a new start.
struct Offered {
  std::string name;
  std::uint64_t size;
  std::uint64_t sent = 0;
};

// A session on the main loop against a ScriptedFileServer: the device is
// signed in already and the preferences name the server. The script reads
// the files' names and bytes: its sends go plain.
class SessionTest : public ::testing::Test {
 public:
  // Each test starts signed in with token "tok", no last user, device "dev-1", the API pointed at
  // the scripted server, and the shared application reset, so that the idle-timer checks begin
  // from its default. Friend searches and data requests are routed to this fixture before any
  // session runs.
  SessionTest() {
    KeyServerTask::setAuthToken("tok");
    KeyServerTask::setLastUserId(std::nullopt);
    PrefManager::setApiServer(server.http.url("/api/v1/"));
    PrefDeviceInfo::sharedInstance()->setDeviceId("dev-1", "pw");
    platform::Application::sharedApplication().reset();
    // Every friend search is answered with the one device peer-1, profile "Peer".
    // expectPeerRecorded waits for exactly that name in the device table.
    server.http.route("POST", PathMatch::prefix("/api/v1/friend/search"), [](auto&, ServerResponse& response) {
      response.setBody(R"({"device":[{"device_id":"peer-1","profile_name":"Peer","device_name":"Model P",)"
                       R"("os_type":"android","has_pushid":true}]})",
                       "application/json");
    });
    // The server hands each data request to serveData with the index of the listed file it is for.
    // That index is the position the file had in listReply's list.
    server.data = [this](ServerRequest& request, ServerResponse& response, int index) {
      serveData(request, response, index);
    };
    (void)FileManager::createDirectory(source, platform::Intermediates::Create);
  }
  // Teardown order matters. A held data request is released first, so that it cannot keep its
  // connection open while its task is cancelled. Unfinished tasks are then cancelled and pumped
  // until they end. The session goes next, then the analytics singleton, and the auth token last.
  ~SessionTest() override {
    releaseData();
    // A task still waiting for its next attempt would keep the loop busy
    // for ever under the manual clock.
    std::vector<std::shared_ptr<TransferTask>> tasks = {session->upload2DeviceTask(), session->upload2ServerTask(),
                                                        session->downloadTask()};
    // Only tasks that exist and have not finished are cancelled. A finished task is left as it is.
    for (const auto& task : tasks)
      if (task && !task->isFinished()) task->cancel();
    // Each slot counts as done when it is empty or its task has finished. The cancels above let
    // every unfinished task get there.
    pumpUntil([&] {
      return std::all_of(tasks.begin(), tasks.end(), [](const auto& task) { return !task || task->isFinished(); });
    });
    // Its peer recorders are done once it has gone; what they started runs
    // here, in this test's sandbox.
    session.reset();
    // The usage events made the analytics library, whose reachability
    // watcher polls on the main loop for as long as its dispatcher lives.
    LMA::sharedInstance().reset();
    finishLoadsInFlight();
    KeyServerTask::setAuthToken(std::nullopt);
  }

  // --- the scripted server

  std::string listReply(const std::string& state, const std::vector<Offered>& files,
                        const std::string& peer = "peer-1") {
    // Entry i's url is server.dataUrl(i). The data request for the i-th listed file therefore
    // reaches serveData with index i, and offerContents gets its bytes from the same position.
    platform::Array list;
    for (std::size_t i = 0; i < files.size(); ++i)
      list.push_back(platform::Dictionary{{"name", files[i].name},
                                          {"url", server.dataUrl(static_cast<int>(i))},
                                          {"sent", files[i].sent},
                                          {"size", files[i].size},
                                          {"time", kTime}});
    platform::Dictionary reply{{"state", state}, {"file", list}};
    // With the default, the reply names peer-1, the device the friend-search route knows. An empty
    // `peer` leaves the field out of the reply.
    if (!peer.empty()) reply.set("peer_device_id", peer);
    return *platform::jsonEncode(reply);
  }
  // The bytes a receive gets, by file index.
  void offerContents(std::vector<std::string> files) {
    // serveData reads these fields under the same mutex. That is why each setter here takes the
    // lock.
    std::lock_guard lock(dataMutex);
    contents = std::move(files);
  }
  // The data request of file `index` waits (with the connection open)
  // until releaseData().
  void holdData(int index) {
    std::lock_guard lock(dataMutex);
    // Only one index can be held at a time. A later call replaces the earlier one.
    heldIndex = index;
  }
  bool isHeld(int index) {
    std::lock_guard lock(dataMutex);
    // This is true only once the request for that index has actually entered serveData and is
    // waiting. Asking for the hold does not make it true.
    return heldEntered == index;
  }
  void releaseData() {
    {
      std::lock_guard lock(dataMutex);
      // `released` is never set back to false. After the first release, a held index waits no more
      // for the rest of the fixture's life.
      released = true;
    }
    // The wake-up comes after the lock is dropped. The waiter in serveData then re-checks
    // `released` under the lock.
    dataChanged.notify_all();
  }
  // The GET of file `index` sends `bytes` of it and then loses the
  // connection.
  void cutData(int index, std::uint64_t bytes) {
    // Only one file can be cut at a time. For the cut file, serveData announces its full size but
    // writes just `bytes` of it.
    std::lock_guard lock(dataMutex);
    cutIndex = index;
    cutAfter = bytes;
  }
  void serveData(ServerRequest& request, ServerResponse& response, int index) {
    std::unique_lock lock(dataMutex);
    // A held index is stopped before the method check, so any request for that file waits, not
    // just its GET. Once released, the handler returns with the response untouched.
    if (index == heldIndex) {
      heldEntered = index;
      // The main loop may be asleep waiting for this very reply.
      platform::RunLoop::main()->post([] {});
      // The wait is capped at 20 seconds, so a test that never releases still ends. The
      // destructor's releaseData ends it sooner.
      dataChanged.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
      return;
    }
    // Requests other than GET for a data URL get the response as it stands, with no body set here.
    if (request.method() != "GET") return;
    // A GET for an index with no offered content gets 404. Before offerContents, `contents` is
    // empty, so every GET ends this way.
    if (index < 0 || index >= static_cast<int>(contents.size())) {
      response.setStatus(404);
      return;
    }
    // The content is copied while the lock is held. The lock can then be dropped, or the copy
    // captured, without racing a later offerContents.
    const std::string content = contents[static_cast<std::size_t>(index)];
    // The streamed body declares the file's full size, but only the call at offset 0 writes
    // anything, and it writes `cut` bytes. Any later offset returns false. In
    // CancelMidFileDeletesThatFileOnly this gives 40000 of 100000 bytes, then the lost connection.
    if (index == cutIndex) {
      const std::uint64_t cut = cutAfter;
      response.setStreamedBody(content.size(), [content, cut](std::uint64_t offset, BodySink& sink) {
        return offset == 0 && sink.write(content.data(), cut);
      });
      return;
    }
    // The lock is released before the possibly long serveContent. Setters and isHeld are then not
    // blocked for the length of a transfer.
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
    // The three files total 1000 + 3000 + 500 = 4500 bytes. That is the size the usage event
    // onStartSendFileWithFileNum reports in the scenarios.
    session->runUpload2DeviceWithImages({}, {},
                                        {AnyFileInfo("a.txt", sourceFile("a.txt", 1000, 1)),
                                         AnyFileInfo("b.bin", sourceFile("b.bin", 3000, 2)),
                                         AnyFileInfo("c.txt", sourceFile("c.txt", 500, 3))},
                                        {});
  }
  // These names and sizes are the same as sendThreeFiles', so the scripted list replies describe
  // exactly the files the session sends.
  const std::vector<Offered> threeFiles{{"a.txt", 1000}, {"b.bin", 3000}, {"c.txt", 500}};

  // The task of the session's current mode. A switch to the server therefore makes this the server
  // upload. Modes without a task give nullptr.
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
    // The task is looked up afresh on each step. After a switch, it is the new server upload whose
    // retries the clock is stepped over.
    runTasksUntil(time, done, ManagedTask{[this] { return std::shared_ptr<BaseTask>(taskOfMode()); }});
  }
  // The three files to devices, none of which turns up: the upload waits
  // for its next attempt.
  void sendThreeFilesToNobody() {
    // The server repeats its last scripted reply, so every poll hears "no_request" and the upload
    // keeps waiting for a receiver.
    server.script({R"({"state":"no_request"})"});
    sendThreeFiles();
    runUntilWaiting();
  }
  // A receive whose sender has not turned up yet.
  void receiveFromNobody() {
    server.script({R"({"state":"no_request"})"});
    // byKey is true, so the session counts this receive as started by key (isStartReceiveByKey).
    session->runDownload("k1", true);
    runUntilWaiting();
  }
  // Until the task of the session's mode waits for its next attempt (the
  // file server said "no_request").
  void runUntilWaiting() {
    // This waits only until the retry timer is armed, without stepping the clock. The task is then
    // left mid-wait for the test to act on.
    pumpUntil([&] {
      auto task = taskOfMode();
      return task && RetryTimerPeek::armed(*task);
    });
  }
  // Unlike runUntil, this only pumps the main loop and never steps the manual clock. It fits tasks
  // whose end needs no retry wait, such as a cancelled one.
  void runUntilEnded(const std::shared_ptr<TransferTask>& task) {
    pumpUntil([&] { return task->isFinished(); });
  }
  // The default download directory, where received files and report()'s paths are placed.
  std::string documents() const { return InternalStorageUtils::getDefaultDownloadDirectory(); }
  // A received report made here: file `name` in the download directory.
  void report(DetailedState detailedState, const std::string& name, std::uint64_t sent, std::uint64_t size) {
    // The listener is called directly in Receive mode. This makes progress, start and end reports
    // with exact sizes that no scripted server would produce at that moment.
    auto state = std::make_shared<TransferFileStateEx>(name, documents() + "/" + name, std::nullopt);
    state->setTotalSize(size);
    state->setTransferSize(sent);
    session->TransferTaskListenerOnNotify(TransferMode::Receive, TaskState::Transferring, detailedState, Value(state));
  }

  // Members are built in the order they are declared. The clock comes before the server that uses
  // it, the sandbox before `source`, and the plain-send setting and the delegate before the
  // session that reads them.
  ManualTime time;
  platform::ScopedTemporarySandbox sandbox;
  ScopedTransferStrings strings;
  ScriptedFileServer server{time};
  // The setting is process-wide. This scoped object turns sends plain for this fixture and puts
  // the setting back afterwards.
  ScopedSendContent plainSends{TransferManager::SendContent::Plain};
  const std::string source = sandbox.sandbox().temporaryDirectory() + "/src";
  std::shared_ptr<SessionDelegate> delegate = std::make_shared<SessionDelegate>();
  std::shared_ptr<TransferManager> session = TransferManager::initWithDelegate(delegate);

  // What a scenario keeps for its checks.
  std::string remembered;

  // This is the data-serving state shared with serveData. An index of -1 means no file is held,
  // entered or cut.
  std::mutex dataMutex;
  std::condition_variable dataChanged;
  std::vector<std::string> contents;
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

// Any missing parent directories are created, so deep test trees can be written in one call.
void writeText(const std::string& path, const std::string& text) {
  fvtest::writeFileCreatingDirectory(path, platform::byteView(text));
}

TEST_F(SessionTest, AChosenDirectoryListsItsFilesByTheirPathBelowItsParent) {
  namespace fs = std::filesystem;
  // Each case writes under its own numbered subdirectory, so no case sees another's files while
  // the list is rebuilt.
  const std::string top = source + "/pick";
  struct Case {
    const char* what;
    std::function<std::string()> make;  // answers the chosen directory
    std::vector<std::string> names;
  } cases[] = {
      {"a file and an empty directory",
       [&] {
         // The empty directory `e` adds no entry. Only files are listed.
         writeText(top + "/1/Docs/a.txt", "a");
         (void)FileManager::createDirectory(top + "/1/Docs/e", platform::Intermediates::Create);
         return top + "/1/Docs";
       },
       {"Docs/a.txt"}},
      {"the directory's name further up its path",
       [&] {
         // Names are taken relative to the chosen directory's parent, so the extra "Docs" further
         // up the path does not shorten them. The expected names are in sorted order.
         writeText(top + "/2/Docs/x/Docs/a.txt", "a");
         writeText(top + "/2/Docs/x/Docs/Docs/b.txt", "b");
         // The trailing slash on the chosen path still yields names that begin with "Docs/".
         return top + "/2/Docs/x/Docs/";
       },
       {"Docs/Docs/b.txt", "Docs/a.txt"}},
      {"links: back up the tree, to a file, to nothing",
       [&] {
         writeText(top + "/3/Docs/sub/a.txt", "a");
         // A link back up the tree, a link to a real file and a dangling link are all left out.
         // Only sub/a.txt remains, although b.txt would open.
         fs::create_directory_symlink(top + "/3/Docs", top + "/3/Docs/sub/loop");
         fs::create_symlink(top + "/3/Docs/sub/a.txt", top + "/3/Docs/b.txt");
         fs::create_symlink(top + "/3/missing", top + "/3/Docs/dangling");
         return top + "/3/Docs";
       },
       {"Docs/sub/a.txt"}},
      {"a FIFO beside a file",
       [&] {
         writeText(top + "/6/Docs/a.txt", "a");
         // A FIFO is not a regular file and is not listed, so nothing blocks trying to read it.
         EXPECT_EQ(::mkfifo((top + "/6/Docs/pipe").c_str(), 0600), 0);
         return top + "/6/Docs";
       },
       {"Docs/a.txt"}},
      {"a name handed out decomposed",
       [&] {
         // The same name as in the next test, this time on a directory and a file inside it. Both
         // path parts come back in precomposed form.
         writeText(top + "/4/Cafe\xcc\x81/Re\xcc\x81sume\xcc\x81.txt", "r");
         return top + "/4/Cafe\xcc\x81";
       },
       {"Caf\xc3\xa9/R\xc3\xa9sum\xc3\xa9.txt"}},
      {"deeper than the limit",
       [&] {
         // The loop runs through level kMaxDirectoryDepth + 2. With 32, kept.txt is written at
         // level 31, inside Deep plus 31 "/d" levels. After the loop, lost.txt lands 35 levels
         // down, beyond the limit.
         std::string path = top + "/5/Deep";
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
    // The list is emptied before each case, so each expectation sees that case's entries only.
    session->initFiles();
    const std::string chosen = c.make();
    // For a directory, the given name is not used. Each entry is named by its path below the
    // directory's parent.
    session->addFile4SendWithName("ignored", chosen, nullptr);
    EXPECT_EQ(namesOf(session->getFiles()), c.names);
    for (const auto& file : session->getFiles()) {
      // Each path names the file as it is on disk, whatever the name became.
      EXPECT_TRUE(FileManager::fileExists(file->path().value_or(""))) << file->path().value_or("");
      // Every file written by these cases holds one byte, so each entry's total size is 1.
      EXPECT_EQ(file->totalSize(), 1u);
    }
  }
}

TEST_F(SessionTest, APlainFileKeepsItsPathAndGetsItsNameInPrecomposedForm) {
  // The file on disk keeps the decomposed name. The entry's path must stay byte for byte the same,
  // or the file would not open.
  const std::string path = sourceFile("Cafe\xcc\x81.txt", 42, 1);
  session->initFiles();
  session->addFile4SendWithName("Cafe\xcc\x81.txt", path, nullptr);
  const auto file = session->getFiles().at(0);
  EXPECT_EQ(file->name(), "Caf\xc3\xa9.txt");
  EXPECT_EQ(file->path(), path);
  EXPECT_EQ(file->totalSize(), 42u);
  EXPECT_EQ(file->type(), FileTypeCode::Document);
  EXPECT_EQ(file->thumbnail(), FileUtils::getIconByPath(path)) << "no picture of its own: the type icon";
  // Starting from -1, no entry is current, and the lookup falls back to the first entry of that
  // name, index 0.
  EXPECT_EQ(session->indexOfFilesByFileName("Caf\xc3\xa9.txt", -1), 0);
}

TEST_F(SessionTest, ImagesInAChosenDirectoryGetAThumbnailOfTheirOwn) {
  using namespace platform::media_fixtures;
  // A 40-pixel PNG beside a text file. Only the image gets a thumbnail scaled to kThumbnailPixels;
  // the text keeps its type icon.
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
  // The script keeps the send waiting, so the list can be checked without any transfer happening.
  server.script({R"({"state":"no_request"})"});
  auto person = [](std::int32_t id, std::string first, std::string last) {
    platform::Person p;
    p.recordId = id;
    p.firstName = std::move(first);
    p.lastName = std::move(last);
    return p;
  };
  // The two contacts share a name but not a record id. Their entries share the name "Ann Lee.vcf",
  // while their cards are written to 7.vcf and 9.vcf and do not overwrite each other.
  std::vector<CContactPerson> contacts = {CContactPerson(person(7, "Ann", "Lee")),
                                          CContactPerson(person(9, "Ann", "Lee"))};
  session->runUpload2DeviceWithImages({}, contacts, {}, {});
  const auto files = session->getFiles();
  ASSERT_EQ(namesOf(files), (std::vector<std::string>{"Ann Lee.vcf", "Ann Lee.vcf"}));
  const std::string directory = InternalStorageUtils::getUploadContactDirectory();
  EXPECT_EQ(files[0]->path(), directory + "/7.vcf");
  EXPECT_EQ(files[1]->path(), directory + "/9.vcf");
  auto card = FileManager::readContents(directory + "/7.vcf");
  // The card written to disk has exactly the vCard content's length.
  EXPECT_EQ(card ? card->size() : 0u, contacts[0].getVCardContent().size());
  EXPECT_EQ(files[0]->type(), FileTypeCode::Contact);
  EXPECT_EQ(files[0]->thumbnail(), FileUtils::getIconByPath(directory + "/7.vcf"));
  EXPECT_EQ(delegate->readyForFiles, 1);

  // A card larger than the disk allows is not sent, stale or empty.
  platform::Person big = person(11, "Bo", "");
  // Two hundred phone numbers make the card far larger than the 1024-byte limit applied next.
  for (int i = 0; i < 200; ++i) big.phones.push_back({"mobile", "+1 555 0100 " + std::to_string(i)});
  {
    // The size limit holds only for this second run. Writing the big card fails while the first
    // contact's card still fits.
    ScopedFileSizeLimit limit(1024);
    session->runUpload2DeviceWithImages({}, {contacts[0], CContactPerson(big)}, {}, {});
  }
  // The second run replaces the list. Only the card that could be written is in it, and no partial
  // 11.vcf is left on disk.
  EXPECT_EQ(namesOf(session->getFiles()), (std::vector<std::string>{"Ann Lee.vcf"}));
  EXPECT_FALSE(FileManager::fileExists(directory + "/11.vcf"));
}

TEST_F(SessionTest, PhotoLibraryItemsAndOpenedDocumentsJoinTheListInTheirOrder) {
  using namespace platform::media_fixtures;
  platform::PhotoLibrary library;
  // An 8-pixel JPEG with EXIF orientation 1 placed in the saved photos, so the library lists
  // exactly one asset.
  writeFile(library.savedPhotosDirectory() + "/IMG_0001.JPG", jpegWithExifOrientation(quarters(8, 8, kRed, kRed, kRed, kRed), 1));
  const auto assets = library.groups()->at(0).assets().value();
  ASSERT_EQ(assets.size(), 1u);
  auto named = PIKAsset::initWithAsset(assets[0]);
  auto renamed = PIKAsset::initWithAsset(assets[0]);
  // Both items come from the same asset. The forced display name is what the second entry, and the
  // server's announced list, must use.
  renamed->setForceDisplayName("again.JPG");
  const std::string document = sourceFile("opened.pdf", 10, 4);
  server.script({R"({"state":"no_request"})"});
  // With no contacts or files given, the list is the photo-library items in order, then the opened
  // documents.
  session->runUpload2DeviceWithImages({named, renamed}, {}, {}, {platform::Url::fileUrl(document)});

  const auto files = session->getFiles();
  ASSERT_EQ(namesOf(files), (std::vector<std::string>{"IMG_0001.JPG", "again.JPG", "opened.pdf"}));
  EXPECT_EQ(files[0]->assetUrl(), assets[0].url());
  // A photo-library entry has an asset URL but no path. Its thumbnail is still made, at
  // kThumbnailPixels wide.
  EXPECT_FALSE(files[0]->path());
  ASSERT_TRUE(files[0]->thumbnail());
  EXPECT_EQ(files[0]->thumbnail()->pixelSize().width, ThumbUtils::kThumbnailPixels);
  EXPECT_EQ(files[2]->path(), document);
  // The first message to the server is the upload's announcement. It lists all three entries, the
  // second under its forced name.
  runUntil([&] { return !server.messages().empty(); });
  const auto announced = server.messages().front().body["file"];
  EXPECT_EQ(announced.asArray().size(), 3u);
  EXPECT_EQ(announced[1]["name"].asString(), "again.JPG");
}

TEST_F(SessionTest, EntriesAreFoundByNameAndCountedAsTransferred) {
  server.script({R"({"state":"no_request"})"});
  // Starting the receive puts the session in Receive mode, so the reports made below are handled
  // as receive reports.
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
    this->report(detailedState, name, sent, 10);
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
    // The remaining count is the list size minus the transferred count, so 3 minus the expected
    // value on each step.
    EXPECT_EQ(session->getRemainedFileCount(), 3 - c.transferred) << c.what;
  }
  EXPECT_EQ(session->currentIndex(), 2);
}

TEST_F(SessionTest, ASentFileEndsWithItsFullCountWhenTheLastByteReportStoppedShort) {
  server.script({R"({"state":"no_request"})"});
  sendThreeFiles();
  auto sent = [&](DetailedState detailedState, std::uint64_t bytes) {
    // The entry is chosen by name, so these send reports about b.bin land on index 1 of the
    // three-file list.
    auto state = std::make_shared<TransferFileStateEx>("b.bin", source + "/b.bin", std::nullopt);
    state->setTotalSize(3000);
    state->setTransferSize(bytes);
    session->TransferTaskListenerOnNotify(TransferMode::SendToDevices, TaskState::Transferring, detailedState,
                                          Value(state));
  };
  sent(DetailedState::TransferringStartNewFile, 0);
  sent(DetailedState::TransferringActive, 1800);
  EXPECT_EQ(session->getFiles().at(1)->transferSize(), 1800u);
  // After an active report of 1800 bytes, the end-of-file report brings the entry to its full
  // 3000.
  sent(DetailedState::TransferringEndFile, 3000);
  EXPECT_EQ(session->getFiles().at(1)->transferSize(), 3000u);
}

TEST_F(SessionTest, PicturesAndWhereReceivedFilesEndedUpAreSetByPath) {
  using namespace platform::media_fixtures;
  const std::string photo = documents() + "/p.png";
  const std::string text = documents() + "/t.txt";
  writeFileCreatingDirectory(photo, *platform::Image(quarters(30, 30, kRed, kRed, kRed, kRed)).pngData());
  writeText(text, "t");
  session->addFile4ReceiveWithName("p.png", photo, 0, 0);
  session->addFile4ReceiveWithName("t.txt", text, 0, 0);
  // A 2×2 picture used for each setThumbnail call. Only the entry whose path matches gets it.
  auto picture = std::make_shared<const platform::Image>(platform::Bitmap::create(2, 2).value());

  // The text is the second entry, so its index 1 is returned. Each call after this has no picture,
  // no path, or a path no entry has, and gets -1.
  EXPECT_EQ(session->setThumbnail(std::nullopt, picture, text), 1);
  EXPECT_EQ(session->getFiles()[1]->thumbnail(), picture);
  EXPECT_EQ(session->setThumbnail("assets-library://x", nullptr, text), -1) << "no picture";
  EXPECT_EQ(session->setThumbnail(std::nullopt, picture, std::nullopt), -1);
  EXPECT_EQ(session->setThumbnail(std::nullopt, picture, documents() + "/other"), -1);
  // The album failure flag stays false until the album writer answers with a failure.
  EXPECT_FALSE(session->isFailSaveToAlbum());

  // The album writer's answers: a URL without a picture is a failure too.
  session->utlMediaWriteToAlbumOnNotify(photo, "assets-library://asset/asset.PNG?id=1&ext=PNG", std::nullopt);
  EXPECT_EQ(session->getFiles()[0]->savedStorage(), SavedStorage::AppStorage);
  EXPECT_FALSE(session->getFiles()[0]->assetUrl()) << "a failed save names no album copy";
  EXPECT_EQ(delegate->savedToAlbum, std::vector<int>{0}) << "the file's own thumbnail was made";
  EXPECT_TRUE(session->isFailSaveToAlbum());
  // The same answer with a picture is a successful save. The entry moves to the album and takes
  // the URL.
  session->utlMediaWriteToAlbumOnNotify(photo, "assets-library://asset/asset.PNG?id=1&ext=PNG", *picture);
  EXPECT_EQ(session->getFiles()[0]->savedStorage(), SavedStorage::PhotoAlbum);
  EXPECT_EQ(session->getFiles()[0]->assetUrl(), "assets-library://asset/asset.PNG?id=1&ext=PNG");
  // A text kept out of the album stays in application storage, and the delegate is not told, since
  // there is no picture.
  session->utlMediaWriteToAlbumOnNotify(text, std::nullopt, std::nullopt);
  EXPECT_EQ(session->getFiles()[1]->savedStorage(), SavedStorage::AppStorage);
  EXPECT_EQ(delegate->savedToAlbum, (std::vector<int>{0, 0})) << "a text has no picture to tell of";

  // A thumbnail maker's answer, from another thread, is taken on the main loop.
  ASSERT_TRUE(UTLGetThumbnail::storeInCache(*picture, text));
  // The answer is given on another thread. Handling is posted to the main loop, so the count stays
  // at two until the loop is pumped, and the third call names index 1.
  std::thread maker([&] { session->UTLGetThumbnailOnNotify(std::nullopt, text, std::nullopt); });
  maker.join();
  EXPECT_EQ(delegate->savedToAlbum.size(), 2u);
  pumpUntil([&] { return delegate->savedToAlbum.size() == 3; });
  EXPECT_EQ(delegate->savedToAlbum.back(), 1);
}

TEST(TransferFileInfoTest, SizesMoveAsOnePairAndComparisonsRefuseNone) {
  platform::ScopedTemporarySandbox box;
  // The path does not exist, so the total size is 0. Comparisons against a missing name or path
  // are false rather than matching.
  auto info = TransferFileInfo::withPath("n.txt", box.sandbox().temporaryDirectory() + "/missing.txt", nullptr);
  EXPECT_EQ(info->totalSize(), 0u);
  EXPECT_TRUE(info->isEqualByName("n.txt"));
  EXPECT_FALSE(info->isEqualByName(std::nullopt));
  EXPECT_FALSE(info->isEqualByPath(std::nullopt));
  std::atomic<bool> stop = false;
  std::thread writer([&] {
    // The writer always sets both sizes to the same value. Any read that saw them unequal would
    // mean the pair was not read as one.
    for (std::uint64_t i = 1; !stop; ++i) info->setSizes(i, i);
  });
  for (int i = 0; i < 20000; ++i) {
    const auto [transferred, total] = info->sizes();
    ASSERT_EQ(transferred, total);
  }
  stop = true;
  writer.join();
}


// --- report sequences ----------------------------------------------------------------

// A JPEG padded to 4096 bytes (what follows its end marker is ignored), so
// that sizes in the table are fixed.
std::string paddedJpeg() {
  using namespace platform::media_fixtures;
  // The 16-pixel four-colour JPEG is padded with zero bytes to exactly 4096, giving the fixed
  // 4296-byte total (4096 + 200) in the usage events.
  const auto jpeg = jpegWithExifOrientation(quarters(16, 16, kRed, kGreen, kBlue, kYellow), 1);
  std::string bytes(jpeg.begin(), jpeg.end());
  bytes.resize(4096, '\0');
  return bytes;
}

// A receive of photo.jpg (4096 bytes) and notes.txt (200) from peer-1.
void receivePhotoAndNotes(SessionTest& t, bool saveToAlbum) {
  // The album preference is set before the receive starts. The scenarios with the album off and on
  // differ only in this.
  PrefManager::setSaveToAlbum(saveToAlbum);
  t.offerContents({paddedJpeg(), std::string(200, 'n')});
  // Entry 0 is photo.jpg and entry 1 is notes.txt, matching the offered contents by index.
  t.server.script({t.listReply("transfer", {{"photo.jpg", 4096}, {"notes.txt", 200}})});
  t.server.scriptFor("complete", {R"({"state":"complete"})"});
  // byKey is false here, so the session treats the key as opened from a link or a notification.
  t.session->runDownload("k1", false);
  t.runUntil([&] { return t.session->isFinished(); });
}

// The peer device a finished transfer names, once recorded and looked up.
void expectPeerRecorded(SessionTest& t, const std::string& word) {
  // The device row appears only after the recorder thread has searched for the peer and stored the
  // reply, so this pumps until the profile name "Peer" is there.
  pumpUntil([&] {
    auto device = DeviceDB().selectDevice("peer-1");
    return device && device->profileName() == "Peer";
  });
  // Exactly one peer row is expected for this key, with the transfer mode given as a word ("send"
  // or "recv").
  EXPECT_EQ(scalar(TransferHistoryDB().path(), "SELECT COUNT(*) FROM ftha WHERE device_id = 'peer-1' AND transfer_key "
                                               "= 'k1' AND transfer_mode = '" + word + "'"),
            1);
  const auto searches = t.server.http.requests().entries();
  // The recorder's friend search must ask for exactly the device the list reply named.
  EXPECT_TRUE(std::any_of(searches.begin(), searches.end(), [](const auto& r) {
    return r.path == "/api/v1/friend/search" &&
           platform::jsonDecode(r.body).value_or(Value())["device"] == Value::array({"peer-1"});
  }));
}

// This counts the server's recorded requests whose path starts with `prefix`. It is used to check
// which key calls a switch made.
std::size_t requestsTo(SessionTest& t, const std::string& prefix) {
  const auto entries = t.server.http.requests().entries();
  return static_cast<std::size_t>(
      std::count_if(entries.begin(), entries.end(), [&](const auto& r) { return r.path.starts_with(prefix); }));
}

// The three history columns each scenario fixes per row: file name, detailed state string, and the
// done count the row was written with.
struct SessionRow {
  std::string name;
  std::string detailedState;
  std::string succeedCount;
  friend bool operator==(const SessionRow&, const SessionRow&) = default;
  friend std::ostream& operator<<(std::ostream& os, const SessionRow& r) {
    return os << "{" << r.name << ", " << r.detailedState << ", " << r.succeedCount << "}";
  }
};

// One session scenario. The `run` function drives the session; the rest are the history rows,
// notification texts, end reports and usage events expected afterwards. `check` adds
// scenario-specific expectations and does nothing by default.
struct SessionScenario {
  const char* name;
  std::function<void(SessionTest&)> run;
  std::vector<SessionRow> rows;
  std::vector<std::string> notifications;
  // Forwarded reports of state Finished or Error.
  Reports ends;
  std::vector<std::string> usage;
  std::function<void(SessionTest&)> check = [](SessionTest&) {};
};

const char* const kRowSuccess = "STATE_FINISHED_SUCCESS";
const char* const kRowCancel = "STATE_FINISHED_CANCEL";
const char* const kRowError = "STATE_FINISHED_ERROR";

const SessionScenario kSessionScenarios[] = {
    {"SendSucceeds",
     [](SessionTest& t) {
       // The list reply names the three sent files, and the scripted "complete" reply ends the
       // send as a success.
       t.server.script({t.listReply("transfer", t.threeFiles)});
       t.server.scriptFor("complete", {R"({"state":"complete"})"});
       t.sendThreeFiles();
       t.runUntil([&] { return t.session->isFinished(); });
     },
     {{"a.txt", kRowSuccess, "3"}, {"b.bin", kRowSuccess, "3"}, {"c.txt", kRowSuccess, "3"}},
     {"Sent 3 of 3 files."},
     {{TaskState::Finished, DetailedState::FinishedSuccess}},
     {"onStartSendFileWithFileNum(3, 4500, false)", "onEndSendFile()"},
     [](SessionTest& t) {
       const auto rows = historyRows();
       ASSERT_EQ(rows.size(), 3u);
       EXPECT_EQ(rows[0].mode, "SEND_TO_DEVICES");
       EXPECT_EQ(rows[0].key, "k1");
       EXPECT_EQ(rows[0].path, t.source + "/a.txt");
       EXPECT_EQ(rows[0].length, "1000");
       EXPECT_EQ(rows[0].link, "http://l/k1");
       // The key, link and expiry in the row are those the scripted server gave the upload.
       EXPECT_EQ(rows[0].expiresTime, "1500000000");
       EXPECT_EQ(t.delegate->readyForFiles, 1);
       // The idle timer was turned back on by the end of the session.
       EXPECT_FALSE(platform::Application::sharedApplication().isIdleTimerDisabled());
       expectPeerRecorded(t, "send");
     }},
    {"StopThenTheEnginesCancel",
     [](SessionTest& t) {
       t.server.script({t.listReply("transfer", t.threeFiles)});
       // Holding b.bin's data request keeps the session on index 1 with a.txt done. The idle timer
       // is then still disabled while the cancel is made.
       t.holdData(1);
       t.sendThreeFiles();
       pumpUntil([&] { return t.isHeld(1) && t.session->currentIndex() == 1; });
       EXPECT_TRUE(platform::Application::sharedApplication().isIdleTimerDisabled());
       t.session->cancelUpload2Device();
       // The release comes after the cancel. The session has already ended as cancelled, and the
       // task's own cancel report is dropped.
       t.releaseData();
       t.runUntilEnded(t.session->upload2DeviceTask());
     },
     {{"a.txt", kRowSuccess, "1"}, {"b.bin", kRowCancel, "1"}, {"c.txt", kRowCancel, "1"}},
     {"Sending stopped: 1 of 3 files sent."},
     {{TaskState::Finished, DetailedState::FinishedCancel}},
     {"onStartSendFileWithFileNum(3, 4500, false)", "onEndSendFile()"},
     [](SessionTest& t) {
       const auto states = t.server.states();
       EXPECT_EQ(states.back(), "cancel") << "the file server hears the cancel";
       EXPECT_TRUE(t.session->isCanceled());
       EXPECT_FALSE(platform::Application::sharedApplication().isIdleTimerDisabled());
     }},
    {"ForceFailThenTheEnginesCancel",
     [](SessionTest& t) {
       // The force-fail comes while the upload waits for a receiver. No file has started, so every
       // row has a done count of -1 and no usage events are sent.
       t.sendThreeFilesToNobody();
       t.session->forceFailUpload2Device();
       t.runUntilEnded(t.session->upload2DeviceTask());
     },
     {{"a.txt", kRowError, "-1"}, {"b.bin", kRowError, "-1"}, {"c.txt", kRowError, "-1"}},
     {"Sending failed: 0 of 3 files sent."},
     {{TaskState::Finished, DetailedState::FinishedError}},
     {},
     [](SessionTest& t) {
       EXPECT_TRUE(t.session->isFailed());
       EXPECT_FALSE(t.session->isCanceled());
       // A force-fail also cancels the task, so the file server's last state is "cancel", while
       // the session reports failed and not cancelled.
       EXPECT_EQ(t.server.states().back(), "cancel");
     }},
    {"ForceFailDuringASwitch",
     [](SessionTest& t) {
       t.sendThreeFilesToNobody();
       // The waiting upload already has its key, so the switch parks the files under the key the
       // device upload got.
       ASSERT_EQ(t.session->key(), "k1");
       auto device = t.session->upload2DeviceTask();
       t.session->runUpload2ServerWithWishKey(t.session->key(), std::nullopt);
       // The force-fail ends the session before the cancelled device upload reports its end. That
       // end then starts no server upload, and no key update is ever sent.
       t.session->forceFailUpload2Server();
       t.runUntilEnded(device);
       // Work posted for the next turns is run, so a late start of the server upload would show in
       // the checks.
       runDueWork();
     },
     {{"a.txt", kRowError, "-1"}, {"b.bin", kRowError, "-1"}, {"c.txt", kRowError, "-1"}},
     {"Sending failed: 0 of 3 files sent."},
     {{TaskState::Finished, DetailedState::FinishedError}},
     {},
     [](SessionTest& t) {
       // The switch had already changed the mode, so the rows are written as a server upload.
       EXPECT_EQ(historyRows().at(0).mode, "UPLOAD_TO_SERVER");
       EXPECT_EQ(t.session->upload2ServerTask(), nullptr) << "the device upload's end started nothing";
       EXPECT_EQ(requestsTo(t, "/api/v1/key/update/"), 0u);
       EXPECT_EQ(requestsTo(t, "/api/v1/key/create"), 1u);
     }},
    {"SwitchBeforeTheKey",
     [](SessionTest& t) {
       t.server.script({t.listReply("transfer", t.threeFiles)});
       t.server.scriptFor("complete", {R"({"state":"complete"})"});
       t.sendThreeFiles();
       // The switch comes before the device upload asked for any key. No key is created, and the
       // server upload goes under the wished key through key/update/wish.
       t.session->runUpload2ServerWithWishKey("wish", std::nullopt);
       t.runUntil([&] { return t.session->isFinished(); });
     },
     {{"a.txt", kRowSuccess, "3"}, {"b.bin", kRowSuccess, "3"}, {"c.txt", kRowSuccess, "3"}},
     {"Sent 3 of 3 files."},
     {{TaskState::Finished, DetailedState::FinishedSuccess}},
     {"onStartSendFileWithFileNum(3, 4500, true)", "onEndSendFile()"},
     [](SessionTest& t) {
       EXPECT_EQ(historyRows().at(0).mode, "UPLOAD_TO_SERVER");
       EXPECT_EQ(requestsTo(t, "/api/v1/key/create"), 0u) << "the device upload never asked for a key";
       const auto entries = t.server.http.requests().entries();
       auto update = std::find_if(entries.begin(), entries.end(),
                                  [](const auto& r) { return r.path == "/api/v1/key/update/wish"; });
       ASSERT_NE(update, entries.end());
       const auto body = platform::jsonDecode(update->body).value_or(Value());
       EXPECT_EQ(body["async"], Value(true));
       ASSERT_EQ(body["file"].asArray().size(), 3u);
       EXPECT_EQ(body["file"][2]["name"].asString(), "c.txt");
       // A server upload names no peer device, so no peer row is written.
       EXPECT_EQ(scalar(TransferHistoryDB().path(), "SELECT COUNT(*) FROM ftha"), 0) << "no device to record";
     }},
    {"WrongKey",
     [](SessionTest& t) {
       t.server.script({R"({"state":"wrong_key"})"});
       // The key is typed (byKey true). The server refuses it as a wrong key.
       t.session->runDownload("000", true);
       t.runUntil([&] { return t.session->isFinished(); });
     },
     {},
     {},
     {{TaskState::Error, DetailedState::ErrorWrongKey}, {TaskState::Finished, DetailedState::FinishedError}},
     {"onNetworkError(113)"},
     [](SessionTest& t) {
       EXPECT_TRUE(t.session->isReceivedWrongKeyEvent());
       EXPECT_TRUE(t.session->isFailed());
       EXPECT_EQ(t.session->error(), DetailedState::ErrorWrongKey);
       EXPECT_TRUE(t.session->isStartReceiveByKey());
     }},
    {"ReceiveWithTheAlbumOff",
     [](SessionTest& t) { receivePhotoAndNotes(t, false); },
     {{"photo.jpg", kRowSuccess, "2"}, {"notes.txt", kRowSuccess, "2"}},
     {"Received 2 of 2 files."},
     {{TaskState::Finished, DetailedState::FinishedSuccess}},
     {"onStartRecvFileWithFileNum(2, 4296)", "onEndRecvFile()"},
     [](SessionTest& t) {
       const auto files = t.session->getFiles();
       EXPECT_EQ(files[0]->savedStorage(), SavedStorage::AppStorage);
       ASSERT_TRUE(files[0]->thumbnail());
       EXPECT_EQ(files[0]->thumbnail()->pixelSize().width, ThumbUtils::kThumbnailPixels);
       EXPECT_EQ(files[1]->savedStorage(), SavedStorage::AppStorage);
       // Only the photo has a picture, so the delegate hears of index 0 alone. Notes is kept in
       // storage without a call.
       EXPECT_EQ(t.delegate->savedToAlbum, std::vector<int>{0});
       EXPECT_EQ(historyRows().at(0).path, t.documents() + "/photo.jpg");
       EXPECT_EQ(historyRows().at(0).mode, "RECEIVE");
       // The received photo matches the served bytes exactly.
       EXPECT_EQ(sha256OfFile(t.documents() + "/photo.jpg"), platform::hexEncode(platform::sha256(paddedJpeg())));
       expectPeerRecorded(t, "recv");
     }},
    {"ReceiveWithTheAlbumOn",
     [](SessionTest& t) {
       receivePhotoAndNotes(t, true);
       // The album save finishes after the session has ended, so this pumps until the photo's
       // entry reports the album.
       pumpUntil([&] { return t.session->getFiles()[0]->savedStorage() == SavedStorage::PhotoAlbum; });
     },
     {{"photo.jpg", kRowSuccess, "2"}, {"notes.txt", kRowSuccess, "2"}},
     {"Received 2 of 2 files."},
     {{TaskState::Finished, DetailedState::FinishedSuccess}},
     {"onStartRecvFileWithFileNum(2, 4296)", "onEndRecvFile()"},
     [](SessionTest& t) {
       const auto files = t.session->getFiles();
       const std::string url = files[0]->assetUrl().value_or("");
       EXPECT_TRUE(url.starts_with("assets-library://")) << url;
       EXPECT_EQ(files[1]->savedStorage(), SavedStorage::AppStorage);
       EXPECT_EQ(t.delegate->savedToAlbum, std::vector<int>{0});
       EXPECT_EQ(historyRows().at(0).path, url) << "the row names the album copy";
       // The received copy goes at the next reset; the other file stays.
       t.session->reset();
       EXPECT_FALSE(FileManager::fileExists(t.documents() + "/photo.jpg"));
       EXPECT_TRUE(FileManager::fileExists(t.documents() + "/notes.txt"));
     }},
    {"ReceiveSucceedsWithNoFiles",
     [](SessionTest& t) {
       // The server completes at once with no files listed. The session succeeds with "0 of 0",
       // and no file events are sent.
       t.server.script({R"({"state":"complete"})"});
       t.session->runDownload("k1", true);
       t.runUntil([&] { return t.session->isFinished(); });
     },
     {},
     {"Received 0 of 0 files."},
     {{TaskState::Finished, DetailedState::FinishedSuccess}},
     {}},
    {"CancelBeforeAnyFile",
     [](SessionTest& t) {
       t.sendThreeFilesToNobody();
       t.session->cancelUpload2Device();
       t.runUntilEnded(t.session->upload2DeviceTask());
     },
     {{"a.txt", kRowCancel, "-1"}, {"b.bin", kRowCancel, "-1"}, {"c.txt", kRowCancel, "-1"}},
     {"Sending stopped: 0 of 3 files sent."},
     {{TaskState::Finished, DetailedState::FinishedCancel}},
     {},
     [](SessionTest& t) {
       // Cancelling a send deletes none of the files being sent.
       for (const char* name : {"a.txt", "b.bin", "c.txt"})
         EXPECT_TRUE(FileManager::fileExists(t.source + "/" + name)) << name;
     }},
    {"CancelMidFileDeletesThatFileOnly",
     [](SessionTest& t) {
       // A file that was already in the download directory must survive the cancel.
       writeText(t.documents() + "/other.txt", "mine");
       t.offerContents({std::string(1000, 'a'), std::string(100000, 'b'), std::string(500, 'c')});
       t.cutData(1, 40000);
       // After the cut connection, the second reply ("no_request", which then repeats) makes the
       // download pause and wait for its next attempt.
       t.server.script({t.listReply("transfer", {{"a.txt", 1000}, {"b.bin", 100000}, {"c.txt", 500}}),
                        R"({"state":"no_request"})"});
       t.session->runDownload("k1", true);
       pumpUntil([&] { return t.delegate->has(TaskState::Transferring, DetailedState::TransferringPause); });
       t.runUntilWaiting();
       // The unfinished file's path and its 40000 bytes are kept, so the check can prove they are
       // deleted.
       t.remembered = t.session->downloadTask()->partialFilePathOf(1).value_or("");
       ASSERT_EQ(*FileManager::fileSize(t.remembered), 40000u);
       t.session->cancelDownload();
       t.runUntilEnded(t.session->downloadTask());
     },
     {{"a.txt", kRowSuccess, "1"}, {"b.bin", kRowCancel, "1"}, {"c.txt", kRowCancel, "1"}},
     {"Receiving stopped: 1 of 3 files received."},
     {{TaskState::Finished, DetailedState::FinishedCancel}},
     {"onStartRecvFileWithFileNum(3, 101500)", "onEndRecvFile()"},
     [](SessionTest& t) {
       EXPECT_FALSE(FileManager::fileExists(t.remembered)) << "the unfinished file's bytes are gone";
       EXPECT_EQ(*FileManager::fileSize(t.documents() + "/a.txt"), 1000u);
       EXPECT_FALSE(FileManager::fileExists(t.documents() + "/b.bin"));
       EXPECT_FALSE(FileManager::fileExists(t.documents() + "/c.txt"));
       EXPECT_TRUE(FileManager::fileExists(t.documents() + "/other.txt"));
     }},
    {"ASecondFileListUpdatesTheListedFiles",
     [](SessionTest& t) {
       // A reply of state "no_request" still carries a file list. The session takes it while the
       // receive waits.
       t.server.script({t.listReply("no_request", {{"x.txt", 10}, {"y.txt", 20}})});
       t.session->runDownload("k1", true);
       t.runUntilWaiting();
       ASSERT_EQ(t.session->getFiles().size(), 2u);
       // A second updated-list report, sent here directly, rebuilds the list from the download's
       // files instead of appending, so there are still two entries.
       t.session->TransferTaskListenerOnNotify(TransferMode::Receive, TaskState::Preparing,
                                               DetailedState::PreparingUpdatedFileList, Value());
       t.session->cancelDownload();
       t.runUntilEnded(t.session->downloadTask());
     },
     {{"x.txt", kRowCancel, "-1"}, {"y.txt", kRowCancel, "-1"}},
     {"Receiving stopped: 0 of 2 files received."},
     {{TaskState::Finished, DetailedState::FinishedCancel}},
     {},
     [](SessionTest& t) {
       EXPECT_EQ(namesOf(t.session->getFiles()), (std::vector<std::string>{"x.txt", "y.txt"}));
       // The delegate sees the report twice: once from the task and once from the direct call.
       EXPECT_EQ(std::count(t.delegate->reports.begin(), t.delegate->reports.end(),
                            Report{TaskState::Preparing, DetailedState::PreparingUpdatedFileList}),
                 2);
       EXPECT_EQ(t.session->getFiles()[1]->totalSize(), 20u);
     }},
    {"FirstFileResumed",
     [](SessionTest& t) {
       // a.txt is listed with 400 bytes already sent, so its first data comes as a resume.
       t.server.script({t.listReply("transfer", {{"a.txt", 1000, 400}, {"b.bin", 3000}, {"c.txt", 500}})});
       t.holdData(0);
       t.sendThreeFiles();
       pumpUntil([&] { return t.isHeld(0) && t.session->currentIndex() == 0; });
       t.session->cancelUpload2Device();
       t.releaseData();
       t.runUntilEnded(t.session->upload2DeviceTask());
     },
     {{"a.txt", kRowCancel, "0"}, {"b.bin", kRowCancel, "0"}, {"c.txt", kRowCancel, "0"}},
     {"Sending stopped: 0 of 3 files sent."},
     {{TaskState::Finished, DetailedState::FinishedCancel}},
     {},
     [](SessionTest& t) {
       EXPECT_TRUE(t.delegate->has(TaskState::Transferring, DetailedState::TransferringResume));
       // A resume does not add to the count of new-file starts.
       EXPECT_EQ(t.session->receiveCountStartNewFile(), 0) << "a resume is no new start";
     }},
    {"CancelFromAWorkerThread",
     [](SessionTest& t) {
       t.receiveFromNobody();
       std::atomic<TransferMode> seen{TransferMode::None};
       // The cancel from this thread is posted to the main loop. The session ends only when the
       // main thread pumps, which is why the pump comes before the join.
       std::thread worker([&] {
         seen = t.session->type();
         if (!t.session->isFinished()) t.session->cancelDownload();
       });
       pumpUntil([&] { return t.session->isFinished(); });
       worker.join();
       EXPECT_EQ(seen.load(), TransferMode::Receive);
       t.runUntilEnded(t.session->downloadTask());
     },
     {},
     {"Receiving stopped: 0 of 0 files received."},
     {{TaskState::Finished, DetailedState::FinishedCancel}},
     {},
     [](SessionTest& t) { EXPECT_EQ(t.server.states().back(), "cancel"); }},
};

class SessionReports : public SessionTest, public ::testing::WithParamInterface<SessionScenario> {};

TEST_P(SessionReports, HistoryNotificationsForwardedReportsAndUsage) {
  const SessionScenario& scenario = GetParam();
  UsageMark usage;
  scenario.run(*this);
  // An ASSERT that failed inside the scenario stops the comparison here, instead of piling up
  // follow-on failures.
  if (HasFatalFailure()) return;

  std::vector<SessionRow> rows;
  // Each of these rows was written as finished, and the thumbnail file each one names exists.
  for (const auto& row : historyRowsWithThumbnails()) {
    rows.push_back({row.name, row.detailedState, row.succeedCount});
    EXPECT_EQ(row.state, "STATE_FINISHED");
    EXPECT_TRUE(FileManager::fileExists(row.thumbFilePath)) << row.thumbFilePath;
  }
  EXPECT_EQ(rows, scenario.rows);
  EXPECT_EQ(presentedNotificationTexts(), scenario.notifications);
  EXPECT_EQ(delegate->ends(), scenario.ends);
  EXPECT_EQ(usage.sessionEvents(), scenario.usage);
  EXPECT_TRUE(session->isFinished());
  scenario.check(*this);
}

// Each instance is named after its scenario, so a failure names the scenario directly.
INSTANTIATE_TEST_SUITE_P(Scenarios, SessionReports, ::testing::ValuesIn(kSessionScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionTest, ATaskReplacedWhileRunningIsCancelledAndHeardNoMore) {
  receiveFromNobody();
  const auto first = session->downloadTask();
  // A second receive while the first waits replaces the first task. The old task is cancelled with
  // its listener detached first.
  session->runDownload("k2", true);
  pumpUntil([&] { return first->isFinished(); });
  // Work posted for the next turns runs here, so the replaced task and listener are let go before
  // the checks.
  runDueWork();
  const auto states = server.states();
  // The first task's file server hears exactly one cancel. None of its reports reach the new
  // session, which has not ended and holds the new key.
  EXPECT_EQ(std::count(states.begin(), states.end(), "cancel"), 1) << "the first one's file server hears it go";
  EXPECT_TRUE(delegate->ends().empty()) << "none of its reports reach the new session";
  EXPECT_FALSE(session->isFinished());
  EXPECT_EQ(session->key(), "k2");
  EXPECT_NE(session->downloadTask(), first);
}

TEST_F(SessionTest, ANewSessionStartedWithoutAResetIsHeard) {
  receiveFromNobody();
  session->cancelDownload();
  runUntilEnded(session->downloadTask());
  ASSERT_TRUE(session->isCanceled());
  const std::size_t heard = delegate->reports.size();

  // A new receive without a reset forgets the previous end. The session is neither finished nor
  // cancelled, and the new task's reports are forwarded again.
  session->runDownload("k2", true);
  EXPECT_FALSE(session->isFinished());
  EXPECT_FALSE(session->isCanceled());
  runUntilWaiting();
  EXPECT_GT(delegate->reports.size(), heard) << "the new receive's reports are forwarded";
  session->cancelDownload();
  // On the main thread, the cancel ends the session at once, before the task reports anything.
  EXPECT_TRUE(session->isCanceled());
  // One cancel end is forwarded for each of the two sessions.
  EXPECT_EQ(delegate->ends(), (Reports{{TaskState::Finished, DetailedState::FinishedCancel},
                                       {TaskState::Finished, DetailedState::FinishedCancel}}));
}

// How a session failed is its own: an error report of its task, the file
// server ending it for the other side (no error report), or an end forced
// here; a new session forgets how the last one failed.
// A key handed over with its link secret apart (a pushed key, a link from
// outside) leaves the secret with the session, moved there, until the
// receive that follows: the receive of that key takes it to the download
// (the scripted server holds k1 plain, which a download given a secret
// refuses), any other receive drops it, and a cancel or a reset wipes it,
// as a cancel does the words of a typed key being opened.
TEST_F(SessionTest, AKeysSecretPartIsTakenOnceByItsReceiveAndWipedByAnythingElse) {
  auto handOver = [&](const std::string& digits) {
    // A link secret of the expected size, with one byte set. It is moved into the session, which
    // leaves the local object empty.
    e2e::Secret secret(e2e::kLinkSecretSize);
    secret.span()[0] = 7;
    session->holdHandedSecret(digits, std::move(secret));
    EXPECT_TRUE(secret.empty()) << "moved, not copied";
    EXPECT_TRUE(session->holdsKeySecret());
  };

  // The digits are handed as "K1", and the receive of "k1" still takes the secret.
  handOver("K1");
  session->runDownload("k1", false);
  EXPECT_FALSE(session->holdsKeySecret()) << "taken by the receive of its key";
  // The scripted server holds k1 unencrypted, so a download given a secret ends failed. keyFailure
  // says why.
  runUntil([&] { return session->isFinished(); });
  EXPECT_NE(session->keyFailure().value_or("").find("holds this key unencrypted"), std::string::npos)
      << session->keyFailure().value_or("(none)");

  handOver("k2");
  // A receive of a different key drops the held secret and goes on plain, waiting for its sender.
  receiveFromNobody();
  EXPECT_FALSE(session->holdsKeySecret()) << "dropped by the receive of another key";
  EXPECT_FALSE(session->isFinished()) << "which goes on plain";
  session->cancelDownload();

  // A cancel and a reset each wipe a secret held before any receive. Each round starts from a
  // reset, so the previous round leaves nothing behind.
  const std::pair<const char*, std::function<void()>> ends[] = {
      {"cancel", [&] { session->cancelDownload(); }},
      {"reset", [&] { session->reset(); }},
  };
  for (const auto& [name, end] : ends) {
    session->reset();
    handOver("k1");
    end();
    EXPECT_FALSE(session->holdsKeySecret()) << name;
  }

  auto words = e2e::newSecretPart(e2e::KeyKind::DeviceToDevice);
  ASSERT_TRUE(words.ok());
  session->reset();
  // A typed key made of the digits 964126 and fresh words. While its words are being opened, the
  // session holds a secret part.
  session->runDownload(e2e::formatTypedKey("964126", words->view()), true);
  EXPECT_TRUE(session->holdsKeySecret()) << "its words being opened";
  // The cancel wipes the words being opened and ends the session as cancelled.
  session->cancelDownload();
  EXPECT_FALSE(session->holdsKeySecret());
  EXPECT_TRUE(session->isCanceled());
}

TEST_F(SessionTest, ASessionFailedByTheOtherSideIsToldFromOneThatFailedItselfOrWasEndedHere) {
  // The file server's replies, in turn (the last one stays).
  server.script({R"({"state":"wrong_key"})", R"({"state":"fail"})"});
  session->runDownload("k1", true);
  runUntil([&] { return session->isFinished(); });
  ASSERT_TRUE(session->isFailed());
  EXPECT_EQ(session->error(), DetailedState::ErrorWrongKey);
  EXPECT_FALSE(session->isFailedByTheOtherSide());
  ASSERT_TRUE(session->failedRequest());
  // The failing request is reported as being at the negotiation step.
  EXPECT_EQ(session->failedRequest()->step, RequestStep::Negotiation);

  // The sender's side failed: the file server says so.
  session->runDownload("k2", true);
  runUntil([&] { return session->isFinished(); });
  ASSERT_TRUE(session->isFailed());
  // With "fail" and no error report, the session counts as failed by the other side. The error and
  // the failed request of the previous session are gone.
  EXPECT_TRUE(session->isFailedByTheOtherSide());
  EXPECT_EQ(session->error(), DetailedState::FinishedSuccess) << "the last session's error is forgotten";
  EXPECT_FALSE(session->failedRequest());

  // Ended here, as the background time running out ends it.
  session->runDownload("k3", true);
  // A force-fail on the main thread ends the session at once. A forced end is never put down to
  // the other side.
  session->forceFailDownload();
  ASSERT_TRUE(session->isFailed());
  EXPECT_FALSE(session->isFailedByTheOtherSide());

  // A reset forgets it too.
  session->reset();
  EXPECT_FALSE(session->isFailedByTheOtherSide());
  EXPECT_EQ(session->error(), DetailedState::FinishedSuccess);
}

TEST_F(SessionTest, AReceivedFolderThatLeadsOutOfTheDownloadDirectoryThroughALinkIsRefused) {
  // A folder of the download directory that is a link to somewhere else.
  const std::string elsewhere = sandbox.sandbox().temporaryDirectory() + "/elsewhere";
  (void)FileManager::createDirectory(elsewhere, platform::Intermediates::Create);
  // A link inside the download directory leads to a directory outside it.
  std::filesystem::create_directory_symlink(elsewhere, documents() + "/linked");
  offerContents({std::string(100000, 'b')});
  // The listed file's name goes through the link. After the error, "fail" ends the task.
  server.script({listReply("transfer", {{"linked/b.bin", 100000}}), R"({"state":"fail"})"});
  session->runDownload("k1", true);
  runUntilEnded(session->downloadTask());
  // The download reports the list as wrong and writes nothing through the link.
  EXPECT_TRUE(delegate->has(TaskState::Error, DetailedState::ErrorWrongFileList));
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere)) << "nothing is written through the link";
}

TEST_F(SessionTest, TheUsageEventGetsTheWholeSizeOfLargeTransfers) {
  receiveFromNobody();
  // Each file is 3,000,000,000 bytes, so the total of 6,000,000,000 does not fit in 32 bits.
  session->addFile4ReceiveWithName("big1", documents() + "/big1", 0, 3'000'000'000);
  session->addFile4ReceiveWithName("big2", documents() + "/big2", 0, 3'000'000'000);
  // Usage marking starts after the list is built, so only the start event of the report below is
  // counted.
  UsageMark usage;
  report(DetailedState::TransferringStartNewFile, "big1", 0, 3'000'000'000);
  EXPECT_EQ(usage.sessionEvents(), std::vector<std::string>{"onStartRecvFileWithFileNum(2, 6000000000)"});
}

TEST_F(SessionTest, AReceivedFileGoesToTheAlbumOnceItIsInPlaceAndOnceOnly) {
  PrefManager::setSaveToAlbum(false);
  server.script({listReply("no_request", {{"photo.jpg", 4096}})});
  session->runDownload("k1", true);
  runUntilWaiting();
  ASSERT_EQ(session->getFiles().size(), 1u);
  report(DetailedState::TransferringStartNewFile, "photo.jpg", 0, 4096);
  // The entry is complete but the file is not yet at its path, so nothing is handed over.
  report(DetailedState::TransferringActive, "photo.jpg", 4096, 4096);
  EXPECT_TRUE(delegate->savedToAlbum.empty()) << "complete, but not yet at its path";
  writeFileCreatingDirectory(documents() + "/photo.jpg", platform::byteView(paddedJpeg()));
  // With the file in place, the end-of-file report hands it over. The album preference is off, so
  // the file stays in application storage.
  report(DetailedState::TransferringEndFile, "photo.jpg", 4096, 4096);
  EXPECT_EQ(delegate->savedToAlbum, std::vector<int>{0});
  EXPECT_EQ(session->getFiles()[0]->savedStorage(), SavedStorage::AppStorage);
  // Resumed after a renegotiation, it completes a second time.
  report(DetailedState::TransferringResume, "photo.jpg", 4000, 4096);
  report(DetailedState::TransferringActive, "photo.jpg", 4096, 4096);
  report(DetailedState::TransferringEndFile, "photo.jpg", 4096, 4096);
  EXPECT_EQ(delegate->savedToAlbum, std::vector<int>{0});
}

// A Stop that comes after the current file was put in place, before the
// next one started, leaves that file received: it counts, and its history
// row says so (a row saying "cancelled" beside a whole file would be wrong).
TEST_F(SessionTest, AFileInPlaceBeforeAStopCountsAsReceived) {
  PrefManager::setSaveToAlbum(false);
  server.script({listReply("no_request", {{"a.bin", 4096}, {"b.bin", 4096}})});
  session->runDownload("k1", true);
  runUntilWaiting();
  ASSERT_EQ(session->getFiles().size(), 2u);
  // The history database is created before the rows the cancel writes.
  ASSERT_TRUE(HistoryDBUtils::createOrUpdate());
  report(DetailedState::TransferringStartNewFile, "a.bin", 0, 4096);
  report(DetailedState::TransferringActive, "a.bin", 4096, 4096);
  // The entry is complete but not yet at its path, so it is not done.
  EXPECT_EQ(session->doneCount(), 0) << "complete, but not yet at its path";
  writeFileCreatingDirectory(documents() + "/a.bin", platform::byteView(std::string(4096, 'a')));
  report(DetailedState::TransferringEndFile, "a.bin", 4096, 4096);
  EXPECT_EQ(session->currentIndex(), 0);
  // The current index is still 0, yet the file in place counts as done. That gives one transferred
  // and one remaining of two.
  EXPECT_EQ(session->doneCount(), 1);
  EXPECT_EQ(session->getTransferedCount(), 1);
  EXPECT_EQ(session->getRemainedFileCount(), 1);

  // The cancel comes before b.bin starts. The received a.bin stays and gets a success row, while
  // b.bin gets a cancelled row.
  session->cancelDownload();
  runUntilEnded(session->downloadTask());
  ASSERT_TRUE(session->isCanceled());
  EXPECT_TRUE(FileManager::fileExists(documents() + "/a.bin"));
  const auto rows = historyRows();
  ASSERT_EQ(rows.size(), 2u);
  std::map<std::string, std::string> states;
  for (const auto& row : rows) states[row.name] = row.detailedState;
  EXPECT_EQ(states["a.bin"], HistoryDBUtils::getDetailedStateToString(code(DetailedState::FinishedSuccess)));
  EXPECT_EQ(states["b.bin"], HistoryDBUtils::getDetailedStateToString(code(DetailedState::FinishedCancel)));

  // A new receive starts from none done.
  session->reset();
  // After a reset, the done count is back to -1 and the transferred count to 0.
  EXPECT_EQ(session->doneCount(), -1);
  EXPECT_EQ(session->getTransferedCount(), 0);
}

// SQLite's file change counter (bytes 24 to 27 of the file, big-endian):
// it moves once for each transaction that changed the file.
std::uint32_t changeCounterOf(const std::string& path) {
  // A file shorter than 28 bytes, or one that cannot be opened, leaves the zero-filled bytes in
  // place, so the counter reads 0.
  std::ifstream file(path, std::ios::binary);
  unsigned char bytes[4] = {};
  file.seekg(24);
  file.read(reinterpret_cast<char*>(bytes), sizeof bytes);
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 | bytes[3];
}

TEST_F(SessionTest, ASessionsRowsTakeOneTransactionAndNameTheirThumbnailsOnlyOnceTheyAreThere) {
  // Forty listed files, ended by one cancel, so the history rows and their thumbnails come from
  // that single end.
  constexpr int kFiles = 40;
  receiveFromNobody();
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = platform::format("f%d.txt", i);
    session->addFile4ReceiveWithName(name, documents() + "/" + name, 0, 10);
  }
  ASSERT_TRUE(HistoryDBUtils::createOrUpdate());
  // The counter is read before the cancel, so the difference counts only the transactions that end
  // made.
  const std::uint32_t before = changeCounterOf(HistoryDBUtils::path());
  // On the main thread, the cancel ends the session at once. The history rows are written before
  // the call returns.
  session->cancelDownload();
  // When the end returns every row is there, and none names a thumbnail
  // that is not.
  const auto rows = historyRows();
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kFiles));
  for (const auto& row : rows) {
    if (!row.thumbFilePath.empty()) {
      EXPECT_TRUE(FileManager::fileExists(row.thumbFilePath)) << row.thumbFilePath;
    }
  }
  for (const auto& row : historyRowsWithThumbnails())
    EXPECT_TRUE(FileManager::fileExists(row.thumbFilePath)) << row.thumbFilePath;
  // Exactly two transactions are expected: one for the rows and one naming the thumbnails, rather
  // than one per file.
  EXPECT_EQ(changeCounterOf(HistoryDBUtils::path()) - before, 2u) << "the rows, then the names of their thumbnails";
  // The task's own end is let run before teardown. Its report is dropped, since the session has
  // already ended.
  runUntilEnded(session->downloadTask());
}

TEST_F(SessionTest, EachPeerRecorderThreadIsJoinedOnceItIsDone) {
  // Twelve transfers in a row, each started without a reset and each ending a new session.
  constexpr int kTransfers = 12;
  for (int i = 0; i < kTransfers; ++i) {
    receiveFromNobody();
    // A finished report, sent directly, ends each waiting receive. Each end starts a recorder
    // thread.
    session->TransferTaskListenerOnNotify(TransferMode::Receive, TaskState::Finished, DetailedState::FinishedSuccess,
                                          Value());
    ASSERT_TRUE(session->isFinished());
  }
  // There is one peer row per finished transfer, so all twelve recorders have done their work once
  // the count is reached.
  pumpUntil([&] { return scalar(TransferHistoryDB().path(), "SELECT COUNT(*) FROM ftha") == kTransfers; });
  // Every recorder thread is joined after it is done, so the held count falls to zero without the
  // session going away.
  EXPECT_TRUE(pumpUntil([&] { return session->heldRecorderThreads() == 0; }));
}

}  // namespace
}  // namespace fv
