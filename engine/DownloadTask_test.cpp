#include "engine/DownloadTask.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <cerrno>
#include <filesystem>
#include <sys/xattr.h>
#include <unistd.h>

#include "engine/TaskState.h"
#include "engine/EngineTestSupport.h"
#include "platform/core/Log.h"

namespace fv {
namespace {

using namespace fvtest;
using platform::FileManager;

std::string readFile(const std::string& path) {
  auto bytes = FileManager::readContents(path);
  return bytes ? platform::toString(*bytes) : "<missing>";
}

std::string parentFolderOf(const std::string& name) { return name.substr(0, name.rfind('/')); }

void writeText(const std::string& path, std::string_view text) {
  ASSERT_TRUE(FileManager::writeAtomically(path, platform::byteView(text))) << path;
}

class DownloadTaskTest : public ScriptedTransferTest {
 protected:
  std::shared_ptr<Probe<DownloadTask>> makeTask() {
    auto task = BaseTask::create<Probe<DownloadTask>>(delegate, "k1");
    task->setOptionValues(options);
    return task;
  }
  std::shared_ptr<Probe<DownloadTask>> runDownload() { return run(BaseTask::create<Probe<DownloadTask>>(delegate, "k1")); }

  platform::LogCapture log;
};

TEST_F(DownloadTaskTest, LocalPathsTakeAFreeNumberedNameAndNeverOneTakenBefore) {
  writeText(in + "/photo.jpg", "x");
  writeText(in + "/photo(1).jpg", "x");
  writeText(in + "/README", "x");
  (void)FileManager::createDirectory(in + "/sub", platform::Intermediates::Create);
  writeText(in + "/sub/a.b.txt", "x");
  struct Case {
    bool rename;
    std::vector<std::string> names;  // one list, in order
    std::vector<std::optional<std::string>> want;
  } cases[] = {
      {true, {"photo.jpg"}, {"photo(2).jpg"}},
      {false, {"photo.jpg"}, {"photo.jpg"}},
      {true, {"README"}, {"README(1)."}},
      {true, {"sub/a.b.txt"}, {"sub/a.b(1).txt"}},
      {true, {"new.txt", "new.txt", "new.txt"}, {"new.txt", "new(1).txt", "new(2).txt"}},
      {false, {"photo.jpg", "photo.jpg"}, {"photo.jpg", "photo(2).jpg"}},
      {true, {"../escape.txt", "/etc/passwd"}, {std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    options->renameDuplicates = c.rename;
    auto task = makeTask();
    for (std::size_t i = 0; i < c.names.size(); ++i) {
      auto want = c.want[i] ? std::optional(in + "/" + *c.want[i]) : std::nullopt;
      EXPECT_EQ(task->getDownloadFilePath(c.names[i]), want) << c.names[i] << " rename " << c.rename;
    }
  }
}

TEST_F(DownloadTaskTest, NumberingStopsAt99WithoutWritingOverAFile) {
  writeText(in + "/p.png", "x");
  for (int n = 1; n <= 98; ++n) writeText(in + "/p(" + std::to_string(n) + ").png", "x");
  auto task = makeTask();
  EXPECT_EQ(task->getDownloadFilePath("p.png"), in + "/p(99).png");
  EXPECT_EQ(task->getDownloadFilePath("p.png"), std::nullopt);

  // In a list, the second "p.png" has no free name left: 120, nothing written.
  const std::string file = platform::format(R"({"name":"p.png","url":"%@","sent":0,"size":1})", server.dataUrl(0));
  server.script({R"({"state":"transfer","file":[)" + file + "," + file + "]}"});
  runDownload();
  EXPECT_TRUE(delegate->has(TaskState::Error, DetailedState::ErrorFileNoDiskSpace));
  EXPECT_EQ(delegate->finished(), (Reports{{TaskState::Finished, DetailedState::FinishedError}}));
  EXPECT_TRUE(server.dataRequests().empty());
  EXPECT_EQ(readFile(in + "/p(98).png"), "x");
}

TEST_F(DownloadTaskTest, ReceivedNamesMustStayInsideTheDownloadDirectory) {
  struct Case {
    std::string name;
    bool safe;
  } cases[] = {
      {"a.txt", true},          {"sub/dir/a.txt", true}, {"..a", true},          {"a..", true},
      {"", false},              {"..", false},           {"../a.txt", false},    {"sub/../../a", false},
      {"/etc/passwd", false},   {"a//b", false},         {"a/", false},          {"./a", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(DownloadTask::isSafeRelativeName(c.name), c.safe) << c.name;

  // A list naming such a file ends the transfer before anything is written.
  for (const char* name : {"../outside.txt", "/tmp/outside.txt", "a\\u0000b"}) {
    SCOPED_TRACE(name);
    ScriptedFileServer fresh(time);
    options->apiServer = fresh.http.url("/api/v1/");
    fresh.script({platform::format(R"({"state":"transfer","file":[{"name":"%@","url":"%@","sent":0,"size":1}]})",
                                   name, fresh.dataUrl(0))});
    delegate->reports.clear();
    runDownload();
    EXPECT_TRUE(delegate->has(TaskState::Error, DetailedState::ErrorWrongFileList));
    EXPECT_EQ(delegate->finished(), (Reports{{TaskState::Finished, DetailedState::FinishedError}}));
    EXPECT_TRUE(fresh.dataRequests().empty());
  }
  EXPECT_FALSE(FileManager::fileExists((dir.path() / "outside.txt").string()));
}

// A link in the receiving folder that leads out of it: a name going through
// it is refused, and nothing is made where the link leads, not even the
// folders the name holds.
TEST_F(DownloadTaskTest, ANameThroughALinkInTheDownloadDirectoryMakesNothingOutsideIt) {
  const std::string outside = (dir.path() / "outside").string();
  ASSERT_TRUE(FileManager::createDirectory(outside, platform::Intermediates::Create));
  ASSERT_EQ(::symlink("../outside", (in + "/tree").c_str()), 0);
  ASSERT_TRUE(FileManager::createDirectory(in + "/real", platform::Intermediates::Create));
  ASSERT_EQ(::symlink("../../outside", (in + "/real/deep").c_str()), 0);
  struct Case {
    std::string name;
    bool throughLink;
  } cases[] = {
      {"tree/sub/deeper/a.txt", true},
      {"tree/a.txt", true},
      {"real/deep/b/a.txt", true},
      {"real/new/deep/a.txt", false},
  };
  for (const auto& [name, throughLink] : cases) {
    SCOPED_TRACE(name);
    ScriptedFileServer fresh(time);
    options->apiServer = fresh.http.url("/api/v1/");
    fresh.script({platform::format(R"({"state":"transfer","file":[{"name":"%@","url":"%@","sent":0,"size":2}]})",
                                   name, fresh.dataUrl(0))});
    fresh.scriptFor("complete", {R"({"state":"complete"})"});
    fresh.data = [](auto& request, auto& response, int) { serveContent(request, response, "ok"); };
    delegate->reports.clear();
    runDownload();
    if (throughLink) {
      EXPECT_TRUE(delegate->has(TaskState::Error, DetailedState::ErrorWrongFileList));
      EXPECT_EQ(delegate->finished(), (Reports{{TaskState::Finished, DetailedState::FinishedError}}));
    } else {
      EXPECT_EQ(delegate->finished(), (Reports{{TaskState::Finished, DetailedState::FinishedSuccess}}));
      EXPECT_EQ(readFile(in + "/" + name), "ok");
    }
  }
  EXPECT_TRUE(FileManager::contentsOfDirectory(outside)->empty()) << "a folder was made through the link";
}

// The files of a folder are made and put in place in the folder checked
// for the first of them, held open: a link put in its place meanwhile, or
// another folder of the list that leads through one, makes nothing outside.
TEST_F(DownloadTaskTest, AFolderCheckedForItsFirstFileLetsNoLaterFileOutThroughALink) {
  const std::string outside = (dir.path() / "outside").string();
  ASSERT_TRUE(FileManager::createDirectory(outside, platform::Intermediates::Create));
  struct Case {
    const char* what;
    std::vector<std::string> names;
    bool swapFirstFolderBeforeSecondFile;
  } cases[] = {
      {"the folder swapped for a link between two of its files", {"s/a.txt", "s/b.txt"}, true},
      {"a later folder of the list through a link", {"t/a.txt", "t/b.txt", "t/deep/c.txt"}, false},
  };
  ASSERT_TRUE(FileManager::createDirectory(in + "/t", platform::Intermediates::Create));
  ASSERT_EQ(::symlink("../../outside", (in + "/t/deep").c_str()), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedFileServer fresh(time);
    options->apiServer = fresh.http.url("/api/v1/");
    std::string list;
    for (std::size_t i = 0; i < c.names.size(); ++i)
      list += platform::format(R"(%@{"name":"%@","url":"%@","sent":0,"size":2})", i == 0 ? "" : ",", c.names[i],
                               fresh.dataUrl(static_cast<int>(i)));
    fresh.script({R"({"state":"transfer","file":[)" + list + "]}"});
    fresh.scriptFor("complete", {R"({"state":"complete"})"});
    const std::string first = in + "/" + parentFolderOf(c.names[0]);
    const bool swap = c.swapFirstFolderBeforeSecondFile;
    fresh.data = [&, swap](auto& request, auto& response, int index) {
      if (swap && index == 1) {
        std::filesystem::rename(first, first + ".moved");
        (void)::symlink("../outside", first.c_str());
      }
      serveContent(request, response, "ok");
    };
    delegate->reports.clear();
    runDownload();
    if (swap) {
      // Every file goes into the folder that was checked, renamed there by
      // its descriptor: the link now in its place leads nowhere.
      EXPECT_EQ(readFile(in + "/" + c.names[0]), "<missing>");
      EXPECT_EQ(readFile(first + ".moved/a.txt"), "ok");
      EXPECT_EQ(readFile(first + ".moved/b.txt"), "ok");
    } else {
      EXPECT_EQ(delegate->finished(), (Reports{{TaskState::Finished, DetailedState::FinishedError}}));
      EXPECT_EQ(readFile(in + "/" + c.names[0]), "ok");
    }
    EXPECT_TRUE(FileManager::contentsOfDirectory(outside)->empty()) << "a file was made through the link";
  }
}

// A file that appears under a received file's name while the receive runs
// (after the names were chosen) is never written over: the received file
// takes the next free name, since the rename into place refuses to
// replace. Without renaming the receiver asked for it to be replaced.
TEST_F(DownloadTaskTest, AFileThatAppearsUnderItsNameDuringTheReceiveIsNotWrittenOver) {
  for (const bool rename : {true, false}) {
    SCOPED_TRACE(rename ? "renaming" : "replacing");
    ScriptedFileServer fresh(time);
    options->apiServer = fresh.http.url("/api/v1/");
    options->renameDuplicates = rename;
    const std::string folder = in + (rename ? "/renaming" : "/replacing");
    options->downloadPath = folder;
    fresh.script({platform::format(R"({"state":"transfer","file":[{"name":"d/a.txt","url":"%@","sent":0,"size":2},)"
                                   R"({"name":"d/b.txt","url":"%@","sent":0,"size":2}]})",
                                   fresh.dataUrl(0), fresh.dataUrl(1))});
    fresh.scriptFor("complete", {R"({"state":"complete"})"});
    fresh.data = [&](auto& request, auto& response, int index) {
      if (index == 1) (void)FileManager::writeAtomically(folder + "/d/b.txt", platform::byteView(std::string("theirs")));
      serveContent(request, response, "ok");
    };
    delegate->reports.clear();
    auto task = runDownload();
    EXPECT_EQ(delegate->finished(), (Reports{{TaskState::Finished, DetailedState::FinishedSuccess}}));
    EXPECT_EQ(readFile(folder + "/d/a.txt"), "ok");
    if (rename) {
      EXPECT_EQ(readFile(folder + "/d/b.txt"), "theirs");
      EXPECT_EQ(readFile(folder + "/d/b(1).txt"), "ok");
      EXPECT_EQ(task->getFileStateList()[1]->path(), folder + "/d/b(1).txt");
    } else {
      EXPECT_EQ(readFile(folder + "/d/b.txt"), "ok");
    }
  }
}

// The receiving folder is the receiver's own: one that is missing is made
// when the first file arrives, with the folders the names hold below it.
TEST_F(DownloadTaskTest, AMissingDownloadDirectoryIsMadeWithTheFoldersOfTheNames) {
  options->downloadPath = in + "/new/deeper";
  server.script({platform::format(R"({"state":"transfer","file":[{"name":"a.txt","url":"%@","sent":0,"size":2},)"
                                  R"({"name":"sub/b.txt","url":"%@","sent":0,"size":2}]})",
                                  server.dataUrl(0), server.dataUrl(1))});
  server.scriptFor("complete", {R"({"state":"complete"})"});
  server.data = [](auto& request, auto& response, int) { serveContent(request, response, "ok"); };
  runDownload();
  EXPECT_EQ(delegate->finished(), (Reports{{TaskState::Finished, DetailedState::FinishedSuccess}}));
  EXPECT_EQ(readFile(in + "/new/deeper/a.txt"), "ok");
  EXPECT_EQ(readFile(in + "/new/deeper/sub/b.txt"), "ok");
}

TEST_F(DownloadTaskTest, ContentRangeStartTable) {
  struct Case {
    const char* header;
    std::uint64_t want;
  } cases[] = {
      {"bytes 4096-8191/8192", 4096}, {"bytes 0-9/10", 0},         {"bytes 7-/10", 7},
      {"x bytes 12-13/14", 12},       {"bytes */10", 0},           {"bytes abc-1/2", 0},
      {"", 0},                        {"bytes 99999999999999999999-1/2", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(DownloadTask::startFromContentRange(c.header), c.want) << c.header;
}

TEST_F(DownloadTaskTest, ResumedFilesGetNeitherAHoleNorAStaleTail) {
  const std::string content = "0123456789abcdefghij";  // 20 bytes
  struct Case {
    const char* what;
    std::string local;       // the partial copy already there, left by an earlier receive
    std::uint64_t sent;      // what the file server says this side holds
    bool serverIgnoresRange;
    std::vector<std::string> ranges;  // the "Range" of each request
    DetailedState firstReport;        // a new file or a resume
  } cases[] = {
      {"resume at sent", "0123456789", 10, false, {"bytes=10-"}, DetailedState::TransferringResume},
      {"stale tail past sent",
       "0123456789XXXXXXXXXXXXXXXX",
       10,
       false,
       {"bytes=10-"},
       DetailedState::TransferringResume},
      {"sent past the local copy", "01234", 10, false, {"bytes=10-", "bytes=5-"}, DetailedState::TransferringResume},
      {"no Content-Range rewrites from 0",
       "0123456789XXXXXXXXXXXXXXXX",
       10,
       true,
       {"bytes=10-"},
       DetailedState::TransferringStartNewFile},
      // The file server knows of nothing held: the partial copy decides.
      {"a partial copy resumed from its length",
       "0123456789",
       0,
       false,
       {"bytes=10-"},
       DetailedState::TransferringResume},
      {"a partial copy longer than the file starts over",
       "0123456789XXXXXXXXXXXXXXXX",
       0,
       false,
       {""},
       DetailedState::TransferringStartNewFile},
  };
  options->renameDuplicates = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedFileServer fresh(time);
    options->apiServer = fresh.http.url("/api/v1/");
    writeText(DownloadTask::partialFilePath(in + "/f.txt", "k1", 0, "f.txt", 20, 0), c.local);
    fresh.script({platform::format(R"({"state":"transfer","file":[{"name":"f.txt","url":"%@","sent":%llu,"size":20}]})",
                                   fresh.dataUrl(0), c.sent),
                  R"({"state":"complete"})"});
    const bool ignoreRange = c.serverIgnoresRange;
    fresh.data = [&](fvtest::ServerRequest& request, fvtest::ServerResponse& response, int) {
      // Answers from what the request asks (as a server that trusts its own count would) or from 0.
      if (ignoreRange)
        response.setBody(content);
      else
        serveContent(request, response, content);
    };
    delegate->reports.clear();
    runDownload();
    std::vector<std::string> ranges;
    for (const auto& r : fresh.dataRequests()) ranges.push_back(r.header("Range"));
    EXPECT_EQ(ranges, c.ranges);
    EXPECT_EQ(readFile(in + "/f.txt"), content);
    ASSERT_GE(delegate->reports.size(), 6u);
    EXPECT_TRUE(delegate->has(TaskState::Transferring, c.firstReport));
    EXPECT_EQ(delegate->finished(), (Reports{{TaskState::Finished, DetailedState::FinishedSuccess}}));
  }
}

TEST_F(DownloadTaskTest, TheSendersTimeIsStampedEvenOnAnIncompleteFile) {
  struct Case {
    const char* what;
    const char* lastModified;  // nullptr: none
    bool cut;
    double want;
  } cases[] = {
      {"header", "Tue, 6 May 2014 08:09:10 GMT", false, 1399363750},
      {"unparseable header keeps the list's", "yesterday", false, 1300000000},
      {"no header", nullptr, false, 1300000000},
      {"incomplete file", "Tue, 6 May 2014 08:09:10 GMT", true, 1399363750},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedFileServer fresh(time);
    options->apiServer = fresh.http.url("/api/v1/");
    const std::string name = std::string("t") + std::to_string(&c - cases) + ".txt";
    fresh.script({platform::format(R"({"state":"transfer","file":[{"name":"%@","url":"%@","sent":0,"size":3000,"time":1300000000}]})",
                                   name, fresh.dataUrl(0)),
                  c.cut ? R"({"state":"cancel"})" : R"({"state":"complete"})"});
    const char* header = c.lastModified;
    fresh.data = [header](fvtest::ServerRequest& request, fvtest::ServerResponse& response, int) {
      if (header) response.setHeader("Last-Modified", header);
      serveContent(request, response, std::string(3000, 'z'));
    };
    if (c.cut) fresh.dataRoute->cutNext(1000);
    runDownload();
    // An incomplete file is still in its partial copy.
    const std::string local = c.cut ? DownloadTask::partialFilePath(in + "/" + name, "k1", 0, name, 3000, 1300000000)
                                    : in + "/" + name;
    EXPECT_EQ(*FileManager::modificationDate(local), platform::Date::fromSeconds(c.want));
  }
}

TEST_F(DownloadTaskTest, EveryFileOfAFinishedDownloadExistsWithItsSizeAndTimeEmptyOnesIncluded) {
  server.script(
      {platform::format(R"({"state":"transfer","file":[)"
                        R"({"name":"empty.txt","url":"%@","sent":0,"size":0,"time":1300000000},)"
                        R"({"name":"sub/none.txt","url":"%@","sent":0,"size":0,"time":1300000001},)"
                        R"({"name":"b.txt","url":"%@","sent":0,"size":5,"time":1300000002}]})",
                        server.dataUrl(0), server.dataUrl(1), server.dataUrl(2)),
       R"({"state":"complete"})"});
  server.data = [](auto& request, auto& response, int) { serveContent(request, response, "12345"); };
  runDownload();
  EXPECT_EQ(delegate->finished(), (Reports{{TaskState::Finished, DetailedState::FinishedSuccess}}));
  struct Case {
    const char* name;
    std::uint64_t size;
    double time;
  } cases[] = {{"empty.txt", 0, 1300000000}, {"sub/none.txt", 0, 1300000001}, {"b.txt", 5, 1300000002}};
  for (const auto& c : cases) {
    EXPECT_EQ(*FileManager::fileSize(in + "/" + c.name), c.size) << c.name;
    EXPECT_EQ(*FileManager::modificationDate(in + "/" + c.name), platform::Date::fromSeconds(c.time)) << c.name;
  }
}

TEST_F(DownloadTaskTest, APartialFileNeverHasTheFinalNameAndALaterReceiveOfTheKeyResumesIt) {
  const std::string content(5000, 'c');
  const std::string list =
      platform::format(R"({"state":"transfer","file":[{"name":"f.bin","url":"%@","sent":0,"size":5000}]})",
                       server.dataUrl(0));
  server.script({list});
  server.scriptFor("complete", {R"({"state":"complete"})"});
  server.data = [&](auto& request, auto& response, int) { serveContent(request, response, content); };
  server.dataRoute->cutNext(1000);
  auto hiddenFiles = [&] {
    std::vector<std::string> hidden;
    auto names = FileManager::contentsOfDirectory(in);
    if (!names) return hidden;
    for (const auto& name : *names)
      if (name.starts_with(".")) hidden.push_back(name);
    return hidden;
  };

  // The receiver is killed once the first 1000 bytes are in.
  auto first = makeTask();
  bool paused = false;
  delegate->onReport = [&](Report report) {
    paused = paused || report == Report{TaskState::Transferring, DetailedState::TransferringPause};
  };
  first->run();
  runTasksUntil(time, [&] { return paused; }, *first);
  first.reset();
  EXPECT_FALSE(FileManager::fileExists(in + "/f.bin")) << "a partial file looks complete under the final name";
  ASSERT_EQ(hiddenFiles().size(), 1u);
  EXPECT_EQ(*FileManager::fileSize(in + "/" + hiddenFiles()[0]), 1000u);

  // The next receive of the key, in a new process, picks up where it stopped.
  delegate = std::make_shared<TransferDelegate>();
  server.http.requests().clear();
  auto second = runDownload();
  EXPECT_EQ(delegate->finished(), (Reports{{TaskState::Finished, DetailedState::FinishedSuccess}}));
  ASSERT_EQ(server.dataRequests().size(), 1u);
  EXPECT_EQ(server.dataRequests()[0].header("Range"), "bytes=1000-");
  EXPECT_EQ(second->getFileStateList()[0]->path(), in + "/f.bin");
  EXPECT_EQ(readFile(in + "/f.bin"), content);
  EXPECT_FALSE(FileManager::fileExists(in + "/f(1).bin"));
  EXPECT_TRUE(hiddenFiles().empty());
}

TEST_F(DownloadTaskTest, AFileReceivedWholeBeforeByTheKeyIsKeptAndOnlyTheOthersAreFetched) {
  constexpr const char* kMark = "user.ferrovane.received";
  // An earlier receive of the key put whole.txt in place and stopped.
  writeText(in + "/whole.txt", "12345");
  (void)FileManager::setModificationDate(in + "/whole.txt", platform::Date::fromSeconds(1300000000));
  const std::string identity = DownloadTask::fileIdentity("k1", 0, "whole.txt", 5, 1300000000);
  ASSERT_EQ(::setxattr((in + "/whole.txt").c_str(), kMark, identity.data(), identity.size(), 0), 0);
  // The same name, size and time, but not received by this key: another
  // file, which is not touched.
  writeText(in + "/other.txt", "12345");
  (void)FileManager::setModificationDate(in + "/other.txt", platform::Date::fromSeconds(1300000000));
  server.script({platform::format(R"({"state":"transfer","file":[)"
                                  R"({"name":"whole.txt","url":"%@","sent":0,"size":5,"time":1300000000},)"
                                  R"({"name":"other.txt","url":"%@","sent":0,"size":5,"time":1300000000}]})",
                                  server.dataUrl(0), server.dataUrl(1))});
  server.scriptFor("complete", {R"({"state":"complete"})"});
  server.data = [](auto& request, auto& response, int) { serveContent(request, response, "abcde"); };
  auto task = runDownload();
  EXPECT_EQ(delegate->finished(), (Reports{{TaskState::Finished, DetailedState::FinishedSuccess}}));
  ASSERT_EQ(server.dataRequests().size(), 1u) << "only the file not yet here";
  EXPECT_EQ(task->getFileStateList()[0]->path(), in + "/whole.txt");
  EXPECT_EQ(readFile(in + "/whole.txt"), "12345");
  EXPECT_EQ(task->getFileStateList()[1]->path(), in + "/other(1).txt");
  EXPECT_EQ(readFile(in + "/other(1).txt"), "abcde");
  EXPECT_EQ(readFile(in + "/other.txt"), "12345");
  // The file put in place carries its mark for the next receive.
  char mark[64] = {};
  const ssize_t length = ::getxattr((in + "/other(1).txt").c_str(), kMark, mark, sizeof mark);
  EXPECT_EQ(std::string(mark, length > 0 ? static_cast<std::size_t>(length) : 0),
            DownloadTask::fileIdentity("k1", 1, "other.txt", 5, 1300000000));
}

TEST_F(DownloadTaskTest, ControlCharactersOfANameAreReplacedInItsLocalFileName) {
  auto task = makeTask();
  EXPECT_EQ(task->getDownloadFilePath("x\nsaved: a.txt"), in + "/x_saved: a.txt");
  EXPECT_EQ(task->getDownloadFilePath("\x1b[2Jred"), in + "/_[2Jred");
  EXPECT_EQ(task->getDownloadFilePath("sub\t/ok.txt"), in + "/sub_/ok.txt");
}

// The descriptors of this process open on something under `folder`.
std::vector<std::string> descriptorsUnder(const std::string& folder) {
  std::vector<std::string> open;
  std::error_code failure;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", failure)) {
    const auto target = std::filesystem::read_symlink(entry.path(), failure);
    if (!failure && target.string().starts_with(folder)) open.push_back(target.string());
  }
  return open;
}

TEST_F(DownloadTaskTest, NoFileOfAFolderIsLeftOpenWhenAFileInTheMiddleFailsOrResumes) {
  // Three files of ten bytes; the second one's first answer is the case's.
  const std::string content = "0123456789";
  struct Case {
    const char* what;
    int status;
    const char* contentRange;  // nullptr: none
    std::string body;
    DetailedState outcome;
  } cases[] = {
      {"a range past the file's size", 206, "bytes 5000-5009/6000", content, DetailedState::FinishedError},
      {"more bytes than the file's size", 200, nullptr, content + content, DetailedState::FinishedError},
      {"a range past the local copy: asked again from it", 206, "bytes 5-9/10", content.substr(5),
       DetailedState::FinishedSuccess},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedFileServer fresh(time);
    options->apiServer = fresh.http.url("/api/v1/");
    const std::string folder = "f" + std::to_string(&c - cases);
    fresh.script({platform::format(R"({"state":"transfer","file":[)"
                                   R"({"name":"%@/a","url":"%@","sent":0,"size":10},)"
                                   R"({"name":"%@/b","url":"%@","sent":0,"size":10},)"
                                   R"({"name":"%@/c","url":"%@","sent":0,"size":10}]})",
                                   folder, fresh.dataUrl(0), folder, fresh.dataUrl(1), folder, fresh.dataUrl(2)),
                  R"({"state":"complete"})"});
    std::atomic<int> secondAsked = 0;
    fresh.data = [&](fvtest::ServerRequest& request, fvtest::ServerResponse& response, int index) {
      if (index != 1 || secondAsked++ > 0) return serveContent(request, response, content);
      response.setStatus(c.status);
      if (c.contentRange) response.setHeader("Content-Range", c.contentRange);
      response.setBody(c.body);
    };
    delegate->reports.clear();
    auto task = runDownload();
    EXPECT_EQ(delegate->finished(), (Reports{{TaskState::Finished, c.outcome}}));
    // The task is still alive: whatever it opened is closed all the same.
    EXPECT_EQ(descriptorsUnder(in), std::vector<std::string>{});
    for (const auto& file : task->getFileStateList()) EXPECT_FALSE(file->file()) << file->name();
    EXPECT_EQ(readFile(in + "/" + folder + "/a"), content);
    if (c.outcome == DetailedState::FinishedSuccess) {
      for (const char* name : {"/b", "/c"}) EXPECT_EQ(readFile(in + "/" + folder + name), content) << name;
    }
  }
}

// A parked key's list ("passive") of `count` files of 100 bytes in one
// folder, each of its own content.
std::string parkedList(ScriptedFileServer& server, int count, bool passive) {
  std::string files;
  for (int i = 0; i < count; ++i)
    files += platform::format(R"(%@{"name":"p/f%d","url":"%@","sent":0,"size":100})", i == 0 ? "" : ",", i,
                              server.dataUrl(i));
  return platform::format(R"({"state":"transfer","passive":%@,"file":[%@]})", passive ? "true" : "false", files);
}
std::string contentOf(int index) { return std::string(100, static_cast<char>('a' + index % 26)); }

// The requests of each file index the data handler saw, and whether a
// request ahead came while the first file's answer was held.
struct SeenRequests {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> order;
  bool firstHeld = false;
};

TEST_F(DownloadTaskTest, AParkedKeysSmallFilesAreFetchedAheadEachOnceFromAServerWithoutRunsAndAFileOfARelayInTurn) {
  constexpr int kFiles = 30;
  for (const bool passive : {true, false}) {
    SCOPED_TRACE(passive ? "parked" : "relayed");
    ScriptedFileServer fresh(time);
    options->apiServer = fresh.http.url("/api/v1/");
    options->downloadPath = in + (passive ? "/parked" : "/relayed");
    fresh.script({parkedList(fresh, kFiles, passive)});
    fresh.scriptFor("complete", {R"({"state":"complete"})"});
    SeenRequests seen;
    fresh.data = [&seen, passive](auto& request, auto& response, int index) {
      std::unique_lock lock(seen.mutex);
      seen.order.push_back(index);
      seen.changed.notify_all();
      // The first file's answer waits for a request ahead, which a parked
      // key's receive makes while it waits (a relay's never does).
      if (passive && index == 0)
        seen.firstHeld = seen.changed.wait_for(lock, std::chrono::seconds(20), [&] { return seen.order.size() > 1; });
      lock.unlock();
      serveContent(request, response, contentOf(index));
    };
    delegate->reports.clear();
    runDownload();
    EXPECT_EQ(delegate->finished(), (Reports{{TaskState::Finished, DetailedState::FinishedSuccess}}));
    for (int i = 0; i < kFiles; ++i)
      EXPECT_EQ(readFile(*options->downloadPath + "/p/f" + std::to_string(i)), contentOf(i)) << i;
    std::vector<int> sorted = seen.order;
    std::sort(sorted.begin(), sorted.end());
    std::vector<int> eachOnce(kFiles);
    std::iota(eachOnce.begin(), eachOnce.end(), 0);
    EXPECT_EQ(sorted, eachOnce) << "a file fetched twice or not at all";
    // A file server without runs (this one answers them 404) is asked for
    // one run, then for each file alone.
    std::size_t runs = 0;
    for (const auto& request : fresh.dataRequests()) runs += request.path.find('-') != std::string::npos ? 1 : 0;
    EXPECT_EQ(runs, passive ? 1u : 0u);
    if (passive) {
      EXPECT_TRUE(seen.firstHeld) << "no request ahead while the first file was under way";
    } else {
      EXPECT_EQ(seen.order, eachOnce) << "a relayed file asked for before its turn";
    }
    EXPECT_EQ(descriptorsUnder(in), std::vector<std::string>{});
  }
}

// A fetch ahead that brings anything but the whole file leaves the file to
// be fetched in turn, which gets it (or fails as a fetch in turn would).
TEST_F(DownloadTaskTest, AFileWhoseFetchAheadFailedIsFetchedInTurn) {
  struct Case {
    const char* what;
    int status;
    std::string firstBody;
  } cases[] = {
      {"refused", 500, ""},
      {"cut short", 200, contentOf(3).substr(0, 60)},
      {"too long", 200, contentOf(3) + "xx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedFileServer fresh(time);
    options->apiServer = fresh.http.url("/api/v1/");
    options->downloadPath = in + "/" + c.what;
    fresh.script({parkedList(fresh, 6, true)});
    fresh.scriptFor("complete", {R"({"state":"complete"})"});
    std::atomic<int> thirdAsked = 0;
    fresh.data = [&](auto& request, auto& response, int index) {
      if (index != 3 || thirdAsked++ > 0) return serveContent(request, response, contentOf(index));
      response.setStatus(c.status);
      response.setBody(c.firstBody);
    };
    delegate->reports.clear();
    runDownload();
    EXPECT_EQ(delegate->finished(), (Reports{{TaskState::Finished, DetailedState::FinishedSuccess}}));
    for (int i = 0; i < 6; ++i) EXPECT_EQ(readFile(*options->downloadPath + "/p/f" + std::to_string(i)), contentOf(i)) << i;
    EXPECT_EQ(thirdAsked.load(), 2);
  }
}

// Cancelled while files are fetched ahead: nothing is written after the
// cancel, nothing is left open, and only the final message follows.
TEST_F(DownloadTaskTest, ACancelWhileFilesAreFetchedAheadWritesNoMoreOfThem) {
  options->downloadPath = in + "/cancelled";
  server.script({parkedList(server, 20, true)});
  server.data = [](auto& request, auto& response, int index) { serveContent(request, response, contentOf(index)); };
  auto task = makeTask();
  delegate->onReport = [&](Report report) {
    if (report.detailedState == DetailedState::TransferringEndFile) {
      delegate->onReport = nullptr;
      task->cancel();
    }
  };
  task->run();
  time.runUntilFinished(*task);
  EXPECT_EQ(delegate->finished(), (Reports{{TaskState::Finished, DetailedState::FinishedCancel}}));
  EXPECT_EQ(server.states().back(), "cancel");
  EXPECT_EQ(readFile(*options->downloadPath + "/p/f0"), contentOf(0));
  EXPECT_EQ(readFile(*options->downloadPath + "/p/f1"), "<missing>");
  EXPECT_EQ(delegate->lateReports, 0);
  EXPECT_EQ(descriptorsUnder(in), std::vector<std::string>{});
}

// The secret that opens an encrypted key is wiped when the task ends,
// whether stopped or failed, not kept until the task is let go.
TEST_F(DownloadTaskTest, ATaskThatEndsHoldsNoSecret) {
  const bool cancelled[] = {true, false};
  for (const bool cancel : cancelled) {
    SCOPED_TRACE(cancel ? "cancelled" : "failed");
    server.script({parkedList(server, 2, true)});
    server.data = [](auto& request, auto& response, int index) { serveContent(request, response, contentOf(index)); };
    auto task = makeTask();
    task->setLinkSecret(e2e::Secret(platform::Bytes(16, 7)));
    ASSERT_TRUE(task->holdsTransferSecret());
    task->run();
    // A plain key given a secret fails; the other one is stopped first.
    if (cancel) task->cancel();
    time.runUntilFinished(*task);
    EXPECT_TRUE(task->isFinished());
    EXPECT_FALSE(task->holdsTransferSecret());
  }
}

TEST_F(DownloadTaskTest, LocalFailuresEndTheTaskWithTheirCodes) {
  // Obstacles where the bytes of the file go until it is complete.
  auto partial = [&](const std::string& name) {
    return DownloadTask::partialFilePath(in + "/" + name, "k1", 0, name, 1000, 0);
  };
  writeText(in + "/blocker", "a file where a folder should be");
  (void)FileManager::createDirectory(partial("adir"), platform::Intermediates::Create);
  ASSERT_EQ(::symlink("/dev/full", partial("full.bin").c_str()), 0);
  struct Case {
    const char* name;
    std::uint64_t bodySize;  // bytes the server sends for a file of 1000
    DetailedState want;
    long failedPosixCode;  // 0: not checked
  } cases[] = {
      {"blocker/a.txt", 1000, DetailedState::ErrorFileNoDiskSpace, ENOTDIR},  // the folder cannot be made
      {"adir", 1000, DetailedState::ErrorFileWriteFailed, EISDIR},           // a directory cannot be opened as a file
      {"full.bin", 1000, DetailedState::ErrorFileWriteFailed,
       ENOSPC},                                                 // the device is full (a new copy is not cut: its write fails)
      {"big.bin", 2000, DetailedState::ErrorWrongFileList, 0},  // more bytes than the file's size
  };
  options->renameDuplicates = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFileServer fresh(time);
    options->apiServer = fresh.http.url("/api/v1/");
    fresh.script({platform::format(R"({"state":"transfer","file":[{"name":"%@","url":"%@","sent":0,"size":1000}]})",
                                   c.name, fresh.dataUrl(0))});
    const std::uint64_t size = c.bodySize;
    fresh.data = [size](auto&, fvtest::ServerResponse& response, int) { response.setBody(std::string(size, 'q')); };
    delegate->reports.clear();
    auto task = runDownload();
    EXPECT_TRUE(delegate->has(TaskState::Error, c.want));
    EXPECT_EQ(delegate->finished(), (Reports{{TaskState::Finished, DetailedState::FinishedError}}));
    EXPECT_EQ(fresh.states().back(), "fail");
    // Nothing is counted or reported past a failed write.
    EXPECT_LE(task->getFileStateList()[0]->transferSize(), 1000u);
    if (c.want == DetailedState::ErrorFileWriteFailed) {
      EXPECT_FALSE(delegate->has(TaskState::Transferring, DetailedState::TransferringActive));
      EXPECT_EQ(task->getFileStateList()[0]->transferSize(), 0u);
    }
    // What failed, for a caller to say.
    const auto& failure = task->fileFailure();
    EXPECT_EQ(failure.has_value(), c.want != DetailedState::ErrorWrongFileList);
    if (failure && c.failedPosixCode != 0) {
      ASSERT_TRUE(failure->error.underlying());
      EXPECT_EQ(failure->error.underlying()->code(), c.failedPosixCode) << failure->error.description();
    }
  }
}

}  // namespace
}  // namespace fv
