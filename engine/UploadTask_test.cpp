#include "engine/UploadTask.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <numeric>

#include "engine/NSInputStreamTrace.h"
#include "engine/TaskState.h"
#include "engine/EngineTestSupport.h"
#include "platform/core/Format.h"

namespace fv {
namespace {

using namespace fvtest;
using platform::Value;

class UploadTaskTest : public ScriptedTransferTest {
 protected:
  UploadTaskTest() {
    writeTestFile(pathA, 1234, 1);
    writeTestFile(pathB, 0, 2);
  }

  const std::string pathA = (dir.path() / "a").string();
  const std::string pathB = (dir.path() / "b").string();
};

TEST_F(UploadTaskTest, TheKeyRequestNamesTheFilesTheKindOfKeyAndHowLongItLives) {
  struct Case {
    const char* what;
    bool isAsync;
    bool mixed;
    OptionalText wish;
    OptionalText region;
    const char* target;
    Value body;
  } cases[] = {
      {"parked, digits", true, false, std::nullopt, std::nullopt, "/api/v1/key/create",
       Value::dictionary({{"secure", 10}, {"timeout", 43200}, {"async", true}})},
      {"to devices, letters", false, true, std::nullopt, "eu", "/api/v1/key/create",
       Value::dictionary({{"secure", 1}, {"timeout", 1800}, {"async", false}, {"region", "eu"}})},
      {"wished key", false, false, "my key/1", std::nullopt, "/api/v1/key/update/my%20key%2F1",
       Value::dictionary({{"timeout", 1800}, {"async", false}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.http.requests().clear();
    server.script({R"({"state":"fail"})"});
    options->mixedKeys = c.mixed;
    options->region = c.region;
    auto task = run(BaseTask::create<Probe<UploadTask>>(
        delegate, std::vector<UploadFileInfo>{{"a.bin", pathA}, {"sub/b.txt", pathB}}, c.isAsync, c.wish));
    // (A parked upload that fails also deletes its key afterwards.)
    const auto requests = server.http.requests().entries();
    auto found = std::find_if(requests.begin(), requests.end(), [](const auto& r) {
      return r.path.starts_with("/api/v1/key/create") || r.path.starts_with("/api/v1/key/update/");
    });
    ASSERT_NE(found, requests.end());
    const auto& request = *found;
    EXPECT_EQ(request.target, c.target);
    auto body = platform::jsonDecode(request.body).value_or(Value());
    Value want = c.body;
    want.mutableDictionary().set(
        "file", Value::array({Value::dictionary({{"name", "a.bin"}, {"size", 1234}}),
                              Value::dictionary({{"name", "sub/b.txt"}, {"size", 0}})}));
    EXPECT_EQ(body, want) << body.description();
    EXPECT_EQ(task->link(), "http://l/k1");
    EXPECT_EQ(task->expiresTime(), 1500000000);
  }
}

TEST_F(UploadTaskTest, TheFirstSendMessageAddsEachFilesTimeAndTheServerMayRenameIt) {
  (void)platform::FileManager::setModificationDate(pathA, platform::Date::fromSeconds(1'234'567'890));
  const std::string list = platform::format(
      R"({"state":"transfer","file":[{"name":"renamed.bin","url":"%@","sent":1000,"size":1234,"time":1234567890}]})",
      server.dataUrl(0));
  server.script({list, R"({"state":"complete"})"});
  server.data = [](auto&, auto&, int) {};
  auto task = run(BaseTask::create<Probe<UploadTask>>(delegate, std::vector<UploadFileInfo>{{"a.bin", pathA}}, false));

  const auto first = server.messages().front().body;
  EXPECT_EQ(first["file"][0], Value::dictionary({{"name", "a.bin"}, {"size", 1234}, {"time", 1234567890}}));
  const auto put = server.dataRequests().at(0);
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.header("Content-Range"), "bytes 1000-1234/1234");
  EXPECT_EQ(put.header("Content-Length"), "234");
  EXPECT_EQ(put.header("Last-Modified"), "Fri, 13 Feb 2009 23:31:30 GMT");
  EXPECT_FALSE(put.hasHeader("Authorization"));
  EXPECT_EQ(task->getFileStateList()[0]->name(), "renamed.bin");
  EXPECT_TRUE(delegate->has(TaskState::Transferring, DetailedState::TransferringResume)) << "a resume";
  EXPECT_FALSE(delegate->has(TaskState::Transferring, DetailedState::TransferringStartNewFile));
  EXPECT_EQ(delegate->finished(), (Reports{{TaskState::Finished, DetailedState::FinishedSuccess}}));
}

// Every file-list message offers the size and time the key was asked with,
// though the file changed after its bytes went (each message measuring
// again would also stat every file of a large folder again), under the name
// the file server gave it.
TEST_F(UploadTaskTest, EveryFileListMessageOffersTheSizeAndTimeTheKeyWasAskedWithUnderTheCurrentName) {
  (void)platform::FileManager::setModificationDate(pathA, platform::Date::fromSeconds(1'234'567'890));
  server.script({platform::format(
                     R"({"state":"transfer","file":[{"name":"renamed.bin","url":"%@","sent":0,"size":1234}]})",
                     server.dataUrl(0)),
                 R"({"state":"complete"})"});
  // Once its bytes are on the server, the file grows and is touched.
  server.data = [&](auto&, auto&, int) {
    writeTestFile(pathA, 2000, 9);
    (void)platform::FileManager::setModificationDate(pathA, platform::Date::fromSeconds(1'300'000'000));
  };
  auto task = run(BaseTask::create<Probe<UploadTask>>(delegate, std::vector<UploadFileInfo>{{"a.bin", pathA}}, true));
  EXPECT_EQ(delegate->finished(), (Reports{{TaskState::Finished, DetailedState::FinishedSuccess}}));
  std::vector<Value> offered;
  for (const auto& message : server.messages()) offered.push_back(message.body["file"][0]);
  EXPECT_EQ(offered, (std::vector<Value>{
                         Value::dictionary({{"name", "a.bin"}, {"size", 1234}, {"time", 1234567890}}),
                         Value::dictionary({{"name", "renamed.bin"}, {"size", 1234}, {"time", 1234567890}}),
                     }));
}

// The file server was told one size and the file has another when its
// bytes are read (it grew or shrank after it was measured, or was replaced):
// the send ends at once, saying which file, and never puts other bytes than
// those announced, cut or longer.
TEST_F(UploadTaskTest, AFileWhoseSizeIsNoLongerTheOneAnnouncedEndsTheSendAtOnce) {
  struct Case {
    const char* what;
    std::uint64_t announced;  // the file on disk has 1234 bytes
    std::uint64_t sent;       // where the file server says it stands
    bool changed;
  } cases[] = {
      {"as announced", 1234, 0, false},
      {"as announced, resumed", 1234, 1000, false},
      {"grew", 1000, 0, true},
      {"grew, resumed", 1200, 1000, true},
      {"shrank", 2000, 0, true},
      {"shrank below where it resumes", 2000, 1500, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedFileServer fresh(time);
    options->apiServer = fresh.http.url("/api/v1/");
    fresh.script({platform::format(R"({"state":"transfer","file":[{"name":"a.bin","url":"%@","sent":%llu,"size":%llu}]})",
                                   fresh.dataUrl(0), c.sent, c.announced),
                  R"({"state":"complete"})"});
    fresh.data = [](auto&, auto&, int) {};
    delegate->reports.clear();
    auto task = run(BaseTask::create<Probe<UploadTask>>(delegate, std::vector<UploadFileInfo>{{"a.bin", pathA}}, false));
    if (!c.changed) {
      EXPECT_EQ(delegate->finished(), (Reports{{TaskState::Finished, DetailedState::FinishedSuccess}}));
      EXPECT_FALSE(task->changedFile());
      continue;
    }
    EXPECT_TRUE(delegate->has(TaskState::Error, DetailedState::ErrorFileReadFailed));
    EXPECT_EQ(delegate->finished(), (Reports{{TaskState::Finished, DetailedState::FinishedError}}));
    EXPECT_EQ(task->changedFile(), "a.bin");
    EXPECT_EQ(fresh.states().back(), "fail");
    EXPECT_LE(fresh.dataRequests().size(), 1u) << "not put again";
    for (const auto& put : fresh.dataRequests()) EXPECT_NE(put.body.size(), c.announced - c.sent) << "a whole body";
  }
}

// A parked upload puts small files ahead, each whole once; a file that
// changed after it was measured still ends the send, naming it, and no put
// of it, ahead or in turn, carries the bytes announced.
TEST_F(UploadTaskTest, AParkedUploadPutsSmallFilesAheadEachOnceAndStillCatchesAChangedFile) {
  constexpr int kFiles = 12;
  struct Case {
    const char* what;
    int changed;  // the file announced at 1000 bytes (it has 1234); -1: none
  } cases[] = {{"as announced", -1}, {"the fourth changed", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedFileServer fresh(time);
    options->apiServer = fresh.http.url("/api/v1/");
    std::string list;
    std::vector<UploadFileInfo> files;
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = "f" + std::to_string(i) + ".bin";
      list += platform::format(R"(%@{"name":"%@","url":"%@","sent":0,"size":%d})", i == 0 ? "" : ",", name,
                               fresh.dataUrl(i), i == c.changed ? 1000 : 1234);
      files.push_back({name, pathA});
    }
    fresh.script({R"({"state":"transfer","passive":true,"file":[)" + list + "]}", R"({"state":"complete"})"});
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> order;
    bool aheadWhileFirstHeld = false;
    fresh.data = [&](auto&, auto&, int index) {
      std::unique_lock lock(mutex);
      order.push_back(index);
      changed.notify_all();
      // The first put to arrive waits for a second, which only a put ahead
      // can be.
      if (order.size() == 1 && c.changed < 0)
        aheadWhileFirstHeld = changed.wait_for(lock, std::chrono::seconds(20), [&] { return order.size() > 1; });
    };
    delegate->reports.clear();
    auto task = run(BaseTask::create<Probe<UploadTask>>(delegate, files, true));
    if (c.changed < 0) {
      EXPECT_EQ(delegate->finished(), (Reports{{TaskState::Finished, DetailedState::FinishedSuccess}}));
      EXPECT_TRUE(aheadWhileFirstHeld) << "no put ahead while the first was under way";
      std::vector<int> sorted = order;
      std::sort(sorted.begin(), sorted.end());
      std::vector<int> eachOnce(kFiles);
      std::iota(eachOnce.begin(), eachOnce.end(), 0);
      EXPECT_EQ(sorted, eachOnce) << "a file put twice or not at all";
      // This server takes no runs (it answers their path 404): each file alone.
      for (const auto& put : fresh.dataRequests())
        if (put.path.find('-') == std::string::npos) {
          EXPECT_EQ(put.body.size(), 1234u) << put.path;
        }
      continue;
    }
    EXPECT_TRUE(delegate->has(TaskState::Error, DetailedState::ErrorFileReadFailed));
    EXPECT_EQ(delegate->finished(), (Reports{{TaskState::Finished, DetailedState::FinishedError}}));
    EXPECT_EQ(task->changedFile(), "f3.bin");
    for (const auto& put : fresh.dataRequests()) {
      if (put.path.ends_with("/" + std::to_string(c.changed))) {
        EXPECT_NE(put.body.size(), 1000u) << "a whole body";
      }
    }
  }
}

// A file whose turn comes while its put ahead is still under way starts
// then, for whoever shows the send (not once the put has ended), and its end
// follows the put's: each file starts once and ends once, in the files'
// order.
TEST_F(UploadTaskTest, AFileWhoseTurnFindsItsPutAheadUnderWayStartsThenAndOnce) {
  constexpr int kFiles = 4;
  std::string list;
  std::vector<UploadFileInfo> files;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    list += platform::format(R"(%@{"name":"%@","url":"%@","sent":0,"size":1234})", i == 0 ? "" : ",", name,
                             server.dataUrl(i));
    files.push_back({name, pathA});
  }
  server.script({R"({"state":"transfer","passive":true,"file":[)" + list + "]}", R"({"state":"complete"})"});
  std::mutex mutex;
  std::condition_variable changed;
  bool turnShown = false;
  bool heldUntilShown = false;
  // The second file's put is answered only once its turn has been shown.
  server.data = [&](auto&, auto&, int index) {
    if (index != 1) return;
    std::unique_lock lock(mutex);
    heldUntilShown = changed.wait_for(lock, std::chrono::seconds(20), [&] { return turnShown; });
  };
  const auto steps = [&] {
    std::vector<std::string> seen;
    for (std::size_t i = 0; i < delegate->reports.size(); ++i) {
      const auto detailed = delegate->reports[i].detailedState;
      if (detailed != DetailedState::TransferringStartNewFile && detailed != DetailedState::TransferringEndFile) continue;
      const auto file = delegate->objects[i].asObject<TransferFileState>();
      seen.push_back(std::string(detailed == DetailedState::TransferringEndFile ? "end " : "start ") +
                     (file ? file->name() : "?"));
    }
    return seen;
  };
  auto task = BaseTask::create<Probe<UploadTask>>(delegate, files, true);
  task->setOptionValues(options);
  task->run();
  time.runUntil(*task, [&] {
    const auto seen = steps();
    return task->isFinished() || std::find(seen.begin(), seen.end(), "start f1.bin") != seen.end();
  });
  {
    std::lock_guard lock(mutex);
    turnShown = true;
  }
  changed.notify_all();
  time.runUntilFinished(*task);
  EXPECT_EQ(delegate->finished(), (Reports{{TaskState::Finished, DetailedState::FinishedSuccess}}));
  std::lock_guard lock(mutex);
  EXPECT_TRUE(heldUntilShown) << "the second file's turn was shown only once its put had ended";
  EXPECT_EQ(steps(), (std::vector<std::string>{"start f0.bin", "end f0.bin", "start f1.bin", "end f1.bin",
                                               "start f2.bin", "end f2.bin", "start f3.bin", "end f3.bin"}));
}

// Stands in for the upload task: keeps what the stream reports.
class StreamReports : public NSInputStreamTrace::Delegate {
 public:
  void streamDidReport(NSInputStreamTrace&, DetailedState detailedState) override { states.push_back(detailedState); }
  std::vector<DetailedState> states;
};

TEST_F(UploadTaskTest, TheBodyStreamReadsFromTheOffsetCountsEachReadAndStopsWhenDetached) {
  auto reports = std::make_shared<StreamReports>();
  auto file = std::make_shared<TransferFileStateEx>("a", pathA, std::nullopt);
  file->setTotalSize(1234);
  file->setTransferSize(1000);
  auto stream = std::make_shared<NSInputStreamTrace>(file, reports);
  stream->setCharacterToCount(0);
  stream->open();
  std::uint8_t buffer[100];
  EXPECT_EQ(stream->read(buffer, sizeof buffer), 100);
  EXPECT_EQ(stream->read(buffer, sizeof buffer), 100);
  EXPECT_EQ(file->transferSize(), 1200u);
  EXPECT_EQ(reports->states, (std::vector<DetailedState>{DetailedState::TransferringResume,
                                                          DetailedState::TransferringActive,
                                                          DetailedState::TransferringActive}));

  // The bytes are the file's own from the offset on, and the zero bytes among them are counted.
  auto whole = platform::FileManager::readContents(pathA);
  EXPECT_TRUE(std::equal(buffer, buffer + 100, whole->begin() + 1100));
  EXPECT_EQ(stream->countedCharacters(),
            static_cast<std::uint32_t>(std::count(whole->begin() + 1000, whole->begin() + 1200, 0)));

  stream->detach();
  EXPECT_EQ(stream->read(buffer, sizeof buffer), -1);
  EXPECT_EQ(file->transferSize(), 1200u);
  EXPECT_EQ(reports->states.size(), 3u);
}

}  // namespace
}  // namespace fv
