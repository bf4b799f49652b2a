// The file-server protocol of TransferTask, driven through the download
// and upload tasks against a file server whose replies each test scripts.

#include "engine/TransferTask.h"

#include <gtest/gtest.h>

#include "engine/DownloadTask.h"
#include "engine/TaskState.h"
#include "engine/EngineTestSupport.h"
#include "engine/UploadTask.h"
#include "platform/core/Log.h"

namespace fv {
namespace {

using namespace fvtest;
using platform::Value;

// Builds one entry of a reply's "file" array. "sent" and "size" are left out when absent, so a
// case can list a file without them; for example entry("u", 0, 5) gives
// {"name":"f.bin","url":"u","time":1400000000,"sent":0,"size":5}.
std::string entry(const std::string& url, std::optional<std::int64_t> sent, std::optional<std::int64_t> size,
                  const std::string& name = "f.bin") {
  std::string text = R"({"name":")" + name + R"(","url":")" + url + R"(","time":1400000000)";
  if (sent) text += R"(,"sent":)" + std::to_string(*sent);
  if (size) text += R"(,"size":)" + std::to_string(*size);
  return text + "}";
}

// Builds a file-list reply with the given state word and the peer id "peer-1", which
// ReplyStatesThatEndTheTask reads back through getPeerDeviceId(). The "file" member is left out
// when no entries are given, so reply("complete") is
// {"state":"complete","peer_device_id":"peer-1"}.
std::string reply(const std::string& state, const std::vector<std::string>& files = {}) {
  std::string text = R"({"state":")" + state + R"(","peer_device_id":"peer-1")";
  if (!files.empty()) text += R"(,"file":[)" + platform::join(files, ",") + "]";
  return text + "}";
}

const std::string kComplete = reply("complete");
// One MiB of content, so the mid-file tests can act once the first block is written.
const std::string kMidFileContent(1 << 20, 'x');

class TransferTaskTest : public ScriptedTransferTest {
 protected:
  // Downloads with key "k1", which is also the key in the partial-file paths and the key-deletion
  // path that other tests check.
  std::shared_ptr<Probe<DownloadTask>> runDownload() { return run(BaseTask::create<Probe<DownloadTask>>(delegate, "k1")); }
  // Writes one test file per requested size under the fixture's folder, named "up0", "up1" and so
  // on. The list is passed with false as the last argument; the parked-upload test passes true
  // instead.
  std::shared_ptr<Probe<UploadTask>> runUpload(std::vector<std::uint64_t> sizes) {
    std::vector<UploadFileInfo> files;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      const std::string path = (dir.path() / ("up" + std::to_string(i))).string();
      writeTestFile(path, sizes[i], static_cast<std::uint32_t>(i));
      files.emplace_back("up" + std::to_string(i), path);
    }
    return run(BaseTask::create<Probe<UploadTask>>(delegate, files, false));
  }
  // Starts downloading a file of 1 MiB; `act` runs when its first block has
  // been written.
  std::shared_ptr<Probe<DownloadTask>> startDownloadActingMidFile(const std::function<void(DownloadTask&)>& act) {
    return startDownloadActingMidFile(server, act);
  }
  std::shared_ptr<Probe<DownloadTask>> startDownloadActingMidFile(ScriptedFileServer& on,
                                                                  const std::function<void(DownloadTask&)>& act) {
    // The task talks to `on`, which is scripted with a single "transfer" reply. That reply lists
    // one file of kMidFileContent's size with nothing sent, so the whole megabyte is fetched from
    // offset 0.
    options->apiServer = on.http.url("/api/v1/");
    on.script({reply("transfer", {entry(on.dataUrl(0), 0, kMidFileContent.size())})});
    on.data = [](auto& request, auto& response, int) { serveContent(request, response, kMidFileContent); };
    auto task = BaseTask::create<Probe<DownloadTask>>(delegate, "k1");
    // The hook acts only on the first TransferringActive report. It clears itself before calling
    // `act`, so reports caused by a cancel or an error inside `act` do not run it again.
    delegate->onReport = [this, act, raw = task.get()](Report report) {
      if (report != Report{TaskState::Transferring, DetailedState::TransferringActive}) return;
      delegate->onReport = nullptr;
      act(*raw);
    };
    task->setOptionValues(options);
    // The loop is not run here. The caller drives it: downloadActingMidFile runs until the task
    // finishes, and the cancel test runs until its own condition holds.
    task->run();
    return task;
  }
  void downloadActingMidFile(const std::function<void(DownloadTask&)>& act) {
    time.runUntilFinished(*startDownloadActingMidFile(act));
  }
  // Runs a download, or an upload of files of `uploadSizes`, against `fresh`
  // scripted with `replies` ({URL} stands for file 0's data URL), whose data
  // requests serve "0123456789".
  void runAgainst(ScriptedFileServer& fresh, const std::vector<std::string>& replies,
                  std::optional<std::vector<std::uint64_t>> uploadSizes) {
    options->apiServer = fresh.http.url("/api/v1/");
    // Each reply is scripted in turn. "{URL}" is replaced by `fresh`'s data URL for file 0, so the
    // same case text points at whichever server runs it.
    for (const auto& text : replies) fresh.script({platform::replaceAll(text, "{URL}", fresh.dataUrl(0))});
    fresh.data = [](auto& request, auto& response, int) { serveContent(request, response, "0123456789"); };
    // The reports are cleared so that the has() and finished() checks of a case see only that
    // case's reports.
    delegate->reports.clear();
    if (uploadSizes)
      runUpload(*uploadSizes);
    else
      runDownload();
  }
  // Lists the paths of the default server's data requests only; the tests that use a fresh server
  // count its requests directly.
  std::vector<std::string> dataPaths() {
    std::vector<std::string> paths;
    for (const auto& r : server.dataRequests()) paths.push_back(r.path);
    return paths;
  }

  platform::LogCapture log;
};

// The two "no_request" replies each lead to the same "transfer" message 3 s later, so the three
// messages go out at t, t+3 and t+6. The third reply, "complete", finishes the task successfully.
TEST_F(TransferTaskTest, NoRequestIsAskedAgainAfterTheNegotiationDelayNotAtOnce) {
  server.script({reply("no_request"), reply("no_request"), kComplete});
  runDownload();
  const auto messages = server.messages();
  ASSERT_EQ(server.states(), (std::vector<std::string>{"transfer", "transfer", "transfer"}));
  EXPECT_DOUBLE_EQ(messages[1].time - messages[0].time, 3.0);
  EXPECT_DOUBLE_EQ(messages[2].time - messages[1].time, 3.0);
  EXPECT_EQ(delegate->finished(), (Reports{{TaskState::Finished, DetailedState::FinishedSuccess}}));
}

// Each reply state and what it leads to. "complete", "cancel", "fail" and an unknown word end the
// task after the one "transfer" message. "wrong_key", and a "transfer" that lists no files, report
// an error first and send a final "fail", making two messages.
TEST_F(TransferTaskTest, ReplyStatesThatEndTheTask) {
  struct Case {
    std::string reply;
    std::optional<DetailedState> error;  // the Error report, if any
    std::vector<std::string> states;
    Report finished;
  } cases[] = {
      {kComplete, std::nullopt, {"transfer"}, {TaskState::Finished, DetailedState::FinishedSuccess}},
      {reply("cancel"), std::nullopt, {"transfer"}, {TaskState::Finished, DetailedState::FinishedCancel}},
      {reply("fail"), std::nullopt, {"transfer"}, {TaskState::Finished, DetailedState::FinishedError}},
      {reply("something else", {entry("http://127.0.0.1:1/d", 0, 1)}),
       std::nullopt,
       {"transfer"},
       {TaskState::Finished, DetailedState::FinishedError}},
      {reply("wrong_key"),
       DetailedState::ErrorWrongKey,
       {"transfer", "fail"},
       {TaskState::Finished, DetailedState::FinishedError}},
      {reply("transfer"),
       DetailedState::ErrorWrongFileList,
       {"transfer", "fail"},
       {TaskState::Finished, DetailedState::FinishedError}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    ScriptedFileServer fresh(time);
    options->apiServer = fresh.http.url("/api/v1/");
    fresh.script({c.reply});
    delegate->reports.clear();
    auto task = runDownload();
    EXPECT_EQ(fresh.states(), c.states);
    EXPECT_EQ(delegate->finished(), (Reports{c.finished}));
    EXPECT_EQ(c.error && delegate->has(TaskState::Error, *c.error), c.error.has_value());
    // Every scripted reply carries "peer-1", so even the cases that end the task keep the peer id
    // of the reply they got.
    EXPECT_EQ(task->getPeerDeviceId(), "peer-1");
  }
}

// A 404 answer to the first file-list message is taken as an unknown key. It leads to
// ErrorWrongKey and a final "fail".
TEST_F(TransferTaskTest, FailedFileListMessages) {
  // A file server that does not know the key.
  server.listRoute->failNext(1, 404);
  runDownload();
  EXPECT_TRUE(delegate->has(TaskState::Error, DetailedState::ErrorWrongKey));
  EXPECT_EQ(server.states(), (std::vector<std::string>{"transfer", "fail"}));
  EXPECT_EQ(delegate->finished(), (Reports{{TaskState::Finished, DetailedState::FinishedError}}));

  // After "no_retry", a failed message is not tried again.
  ScriptedFileServer fresh(time);
  options->apiServer = fresh.http.url("/api/v1/");
  fresh.script({R"({"state":"no_request","no_retry":true})"});
  delegate->reports.clear();
  // Once the reply carrying no_retry has been taken (its PreparingUpdatedMode report), the next
  // file-list message is made to fail with 500.
  delegate->onReport = [&](Report report) {
    if (report == Report{TaskState::Preparing, DetailedState::PreparingUpdatedMode}) fresh.listRoute->failNext(1, 500);
  };
  runDownload();
  // The second "transfer" is the resend after the no_request delay. It fails once and, because of
  // no_retry, is followed straight by "fail" rather than another attempt.
  EXPECT_EQ(fresh.states(), (std::vector<std::string>{"transfer", "transfer", "fail"}));
  EXPECT_TRUE(delegate->has(TaskState::Error, DetailedState::ErrorServerNetwork));
  EXPECT_EQ(delegate->finished(), (Reports{{TaskState::Finished, DetailedState::FinishedError}}));
}

TEST_F(TransferTaskTest, AFileListMessageThatKeepsFailingIsTriedFiveTimesThreeSecondsApart) {
  server.listRoute->failNext(1000, 500);
  const double start = time.now();
  runDownload();
  const auto states = server.states();
  // Five attempts, then the final "fail" message with what is left of the
  // budget: none.
  EXPECT_EQ(states, (std::vector<std::string>{"transfer", "transfer", "transfer", "transfer", "transfer", "fail"}));
  // Five attempts 3 s apart span four gaps, 4 × 3 = 12 s. The final "fail" also fails, and it goes
  // out with no wait, since the budget is spent. Still, just one ErrorServerNetwork is reported,
  // and the task finishes with FinishedError.
  EXPECT_DOUBLE_EQ(time.now() - start, 4 * 3.0);
  EXPECT_EQ(delegate->reports.back(), (Report{TaskState::Finished, DetailedState::FinishedError}));
  EXPECT_EQ(delegate->count(TaskState::Error, DetailedState::ErrorServerNetwork), 1);
}

// The first two entries have sent equal to size. The data phase starts at the first incomplete
// file, so the only data request is /data/2.
TEST_F(TransferTaskTest, CompleteFilesAreSkippedAndTheFirstIncompleteOneIsFetched) {
  server.script({reply("transfer", {entry(server.dataUrl(0), 3, 3, "a"), entry(server.dataUrl(1), 4, 4, "b"),
                                    entry(server.dataUrl(2), 0, 5, "c")}),
                 kComplete});
  server.data = [](auto& request, auto& response, int) { serveContent(request, response, "12345"); };
  // This side holds the first two already (an earlier receive left them whole).
  for (const auto& [index, name, bytes] : {std::tuple{0, "a", "123"}, {1, "b", "1234"}}) {
    // Each whole file is placed at the partial-copy path that DownloadTask derives from key,
    // index, name, size and time. The time matches the reply's, so the download takes these files
    // as held and skips them.
    const std::string partial = DownloadTask::partialFilePath(in + "/" + name, "k1", index, name,
                                                              std::string(bytes).size(), 1400000000);
    ASSERT_TRUE(platform::FileManager::writeAtomically(partial, platform::byteView(std::string(bytes))));
  }
  runDownload();
  EXPECT_EQ(dataPaths(), (std::vector<std::string>{"/data/2"}));
  // File "b" still has its 4 bytes, which shows it was neither fetched again nor truncated.
  EXPECT_EQ(*platform::FileManager::fileSize(in + "/b"), 4u);
  EXPECT_TRUE(log.contains("Skip file: a ("));
  EXPECT_TRUE(log.contains("Skip file: b ("));
  EXPECT_EQ(delegate->finished(), (Reports{{TaskState::Finished, DetailedState::FinishedSuccess}}));
}

// A 503 answer's body must not reach the file. The same file is asked again after the 1 s
// data-phase delay, and its second answer is the whole content. Only "transfer" and "complete" are
// sent, with no renegotiation in between.
TEST_F(TransferTaskTest, AFailedStatusIsLoggedNotWrittenAndTheSameFileIsAskedASecondLater) {
  server.script({reply("transfer", {entry(server.dataUrl(0), 0, 5)}), kComplete});
  std::atomic<int> calls = 0;
  std::vector<double> times;
  std::mutex mutex;
  server.data = [&](auto& request, auto& response, int) {
    {
      std::lock_guard lock(mutex);
      times.push_back(time.now());
    }
    // Only the first data request fails; calls++ == 0 holds just once.
    if (calls++ == 0) {
      response.setStatus(503);
      response.setBody("busy busy busy");
      return;
    }
    serveContent(request, response, "12345");
  };
  auto task = runDownload();
  EXPECT_TRUE(log.contains("http code: 503"));
  ASSERT_EQ(times.size(), 2u);
  EXPECT_DOUBLE_EQ(times[1] - times[0], 1.0);
  EXPECT_EQ(server.states(), (std::vector<std::string>{"transfer", "complete"}));
  auto content = platform::FileManager::readContents(*task->getFileStateList()[0]->path());
  EXPECT_EQ(platform::toString(*content), "12345");
}

// The first request is cut after 1000 bytes. Since that is progress, the task renegotiates at the
// same instant, with no delay. The second reply says 1000 were sent, so the retry asks for
// "bytes=1000-" and the file ends up with all 5000 bytes.
TEST_F(TransferTaskTest, AFileThatBreaksAfterProgressIsRenegotiatedAtOnceAndResumedAtSent) {
  const std::string content(5000, 'x');
  server.script({reply("transfer", {entry(server.dataUrl(0), 0, 5000)}),
                 reply("transfer", {entry(server.dataUrl(0), 1000, 5000)}), kComplete});
  server.data = [&](auto& request, auto& response, int) { serveContent(request, response, content); };
  server.dataRoute->cutNext(1000);
  auto task = runDownload();
  EXPECT_TRUE(delegate->has(TaskState::Transferring, DetailedState::TransferringPause));
  const auto messages = server.messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_DOUBLE_EQ(messages[1].time, messages[0].time) << "no delay before renegotiating";
  // The renegotiation reports the 1000 bytes written so far for this file, not the announced 5000.
  EXPECT_EQ(messages[1].body["file"][0]["size"], Value(1000)) << "the bytes held locally";
  const auto requests = server.dataRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].hasHeader("Range"));
  EXPECT_EQ(requests[1].header("Range"), "bytes=1000-");
  EXPECT_EQ(platform::toString(*platform::FileManager::readContents(*task->getFileStateList()[0]->path())), content);
}

// The reply to the final "cancel" is held back, so the first cancel() returns AwaitingFinalReply
// and nothing is finished yet. A second cancel() ends the task at once with FinishedCancel, and
// the file server still sees only one "cancel".
TEST_F(TransferTaskTest, CancelDuringTheDataPhaseSendsOneCancelAndASecondCancelStopsAtOnce) {
  bool cancelled = false;
  auto task = startDownloadActingMidFile([&](DownloadTask& task) {
    server.listRoute->holdReplies();
    EXPECT_EQ(task.cancel(), Ending::AwaitingFinalReply);
    cancelled = true;
  });
  // Runs until cancel() has been called and the held "cancel" message has reached the file server.
  runTasksUntil(
      time, [&] { return cancelled && server.listRoute->waitUntilHeld(1, std::chrono::milliseconds(20)); }, *task);
  EXPECT_TRUE(delegate->finished().empty()) << "waits for the file server's answer";
  EXPECT_EQ(task->cancel(), Ending::Finished);
  EXPECT_EQ(server.states(), (std::vector<std::string>{"transfer", "cancel"}));
  EXPECT_EQ(delegate->finished(), (Reports{{TaskState::Finished, DetailedState::FinishedCancel}}));
}

// The final "cancel" fails once with 500 and is sent again with the same word, not turned into
// "fail". The task then finishes with FinishedCancel.
TEST_F(TransferTaskTest, AFinalMessageThatFailsIsRetriedWithTheSameWord) {
  downloadActingMidFile([&](DownloadTask& task) {
    server.listRoute->failNext(1, 500);
    task.cancel();
  });
  EXPECT_EQ(server.states(), (std::vector<std::string>{"transfer", "cancel", "cancel"}));
  EXPECT_EQ(delegate->finished(), (Reports{{TaskState::Finished, DetailedState::FinishedCancel}}));
}

// Whatever the file server answers to a final message, nothing starts again. Even "no_request",
// "complete", or a "transfer" with a file lead to the finish that the final word set: "cancel"
// gives FinishedCancel, "fail" gives FinishedError.
TEST_F(TransferTaskTest, NoAnswerToAFinalMessageStartsAnythingAgain) {
  struct Case {
    const char* word;
    std::string answer;
    Report finished;
  } cases[] = {
      {"cancel", reply("no_request"), {TaskState::Finished, DetailedState::FinishedCancel}},
      {"cancel", reply("complete"), {TaskState::Finished, DetailedState::FinishedCancel}},
      {"fail", reply("no_request"), {TaskState::Finished, DetailedState::FinishedError}},
      {"fail",
       reply("transfer", {entry("http://127.0.0.1:1/d", 0, 10)}),
       {TaskState::Finished, DetailedState::FinishedError}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.word) + " answered " + c.answer);
    // The body is written ahead of the task's reports, so a case stopped at
    // its first report may leave the whole file in its partial copy, which
    // the next case (same key and name) would take as held: each case
    // receives into an empty folder.
    (void)platform::FileManager::removeItem(in);
    ScriptedFileServer fresh(time);
    // Only the message with the case's word gets the scripted answer; the first "transfer" is
    // answered by the script of startDownloadActingMidFile.
    fresh.scriptFor(c.word, {c.answer});
    delegate->reports.clear();
    const std::string word = c.word;
    auto task = startDownloadActingMidFile(fresh, [&](DownloadTask& task) {
      if (word == "cancel")
        task.cancel();
      else
        task.exitWithError(DetailedState::ErrorFileWriteFailed);
    });
    // A task that starts again would go on for ever: stop looking after a few messages.
    runTasksUntil(time, [&] { return task->isFinished() || fresh.states().size() > 4; }, *task);
    // Time moves 60 s ahead and the loop runs once more, so a delayed resend, such as the 3 s one
    // after "no_request", would already show in states() or as a late report.
    time.advance(60);
    platform::RunLoop::current()->runOnce(platform::Duration(0));
    EXPECT_EQ(fresh.states(), (std::vector<std::string>{"transfer", word}));
    EXPECT_EQ(delegate->finished(), (Reports{c.finished}));
    EXPECT_EQ(delegate->lateReports, 0);
  }
}

// Each round spends its ten data attempts on 404s and moves nothing. With kMaxIdleRounds at 3,
// that is four rounds and 40 data requests, with four "transfer" messages before the "fail".
TEST_F(TransferTaskTest, RoundsThatMoveNothingEndTheTaskAfterTheCap) {
  server.script({reply("transfer", {entry(server.dataUrl(0), 0, 10)})});  // data requests answer 404
  auto task = runDownload();
  constexpr int kRounds = TransferTask::kMaxIdleRounds + 1;
  EXPECT_EQ(server.dataRequests().size(), static_cast<std::size_t>(kRounds * 10));
  std::vector<std::string> states(kRounds, "transfer");
  states.push_back("fail");
  EXPECT_EQ(server.states(), states);
  EXPECT_TRUE(delegate->has(TaskState::Error, DetailedState::ErrorServerNetwork));
  EXPECT_EQ(delegate->finished(), (Reports{{TaskState::Finished, DetailedState::FinishedError}}));
  // What failed the task is the data request, not the "fail" message
  // answered after it.
  ASSERT_TRUE(task->failedRequest());
  EXPECT_EQ(task->failedRequest()->step, RequestStep::Data);
  EXPECT_EQ(task->failedRequest()->status, 404);
}

// The file server already holds 40 of the 100 bytes. The first PUT is refused after its 60-byte
// body went out. The retry sends the same range again, so both requests carry "bytes 40-100/100"
// and 60 bytes, and the file ends just once.
TEST_F(TransferTaskTest, APutRefusedAfterItsBodyWentOutIsSentAgainFromWhereItStarted) {
  server.script({reply("transfer", {entry(server.dataUrl(0), 40, 100, "up0")})});
  server.scriptFor("complete", {kComplete});
  std::atomic<int> puts = 0;
  server.data = [&](auto&, auto& response, int) {
    if (puts++ == 0) response.setStatus(404);
  };
  runUpload({100});
  const auto requests = server.dataRequests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& put : requests) {
    EXPECT_EQ(put.header("Content-Range"), "bytes 40-100/100");
    EXPECT_EQ(put.bodyLength, 60u);
  }
  EXPECT_EQ(delegate->count(TaskState::Transferring, DetailedState::TransferringEndFile), 1);
  EXPECT_EQ(delegate->finished(), (Reports{{TaskState::Finished, DetailedState::FinishedSuccess}}));
}

// The data URL points at port 1 and cannot be reached. Once PreparingUpdatedFileList is reported,
// every file-list message fails with 503. The parked upload still reports ErrorServerNetwork only
// once, sends "fail" last, and asks for its key to be deleted.
TEST_F(TransferTaskTest, AParkedUploadThatEndsOnNetworkFailuresReportsOnceAndDeletesItsKey) {
  // The data URL leads nowhere, and once the list is out every file-list
  // message fails.
  server.script({reply("transfer", {entry("http://127.0.0.1:1/nowhere", 0, 10, "up0")})});
  delegate->onReport = [&](Report report) {
    if (report == Report{TaskState::Preparing, DetailedState::PreparingUpdatedFileList})
      server.listRoute->failNext(1000, 503);
  };
  const std::string path = (dir.path() / "parked").string();
  writeTestFile(path, 10, 1);
  auto task = run(BaseTask::create<Probe<UploadTask>>(delegate, std::vector<UploadFileInfo>{{"up0", path}}, true));
  EXPECT_EQ(delegate->count(TaskState::Error, DetailedState::ErrorServerNetwork), 1);
  EXPECT_EQ(delegate->finished(), (Reports{{TaskState::Finished, DetailedState::FinishedError}}));
  EXPECT_EQ(server.states().back(), "fail");
  // The deletion goes out without waiting for its reply.
  finishLoadsInFlight();
  const auto requests = server.http.requests().entries();
  EXPECT_TRUE(std::any_of(requests.begin(), requests.end(),
                          [](const auto& r) { return r.path == "/api/v1/key/delete/k1"; }));
}

TEST_F(TransferTaskTest, RefetchingBytesAlreadyHeldIsNotProgress) {
  // Announces 5000 bytes, serves the first 1000 and says nothing is held.
  const std::string content(5000, 'r');
  // Only the first reply is scripted. Every data request gets the same first 1000 bytes, and no
  // list ever says more than 0 was sent.
  server.script({reply("transfer", {entry(server.dataUrl(0), 0, 5000)})});
  server.data = [&](auto&, auto& response, int) { response.setBody(content.substr(0, 1000)); };
  auto task = BaseTask::create<Probe<DownloadTask>>(delegate, "k1");
  task->setOptionValues(options);
  task->run();
  // The 50-request bound stops a run that would otherwise never end, so a failure shows up as an
  // assertion rather than a hang.
  runTasksUntil(time, [&] { return task->isFinished() || server.dataRequests().size() > 50; }, *task);
  EXPECT_TRUE(delegate->has(TaskState::Error, DetailedState::ErrorServerNetwork));
  EXPECT_EQ(delegate->finished(), (Reports{{TaskState::Finished, DetailedState::FinishedError}}));
  // One round that got bytes, then the capped rounds that only got them again.
  EXPECT_EQ(server.dataRequests().size(), static_cast<std::size_t>(TransferTask::kMaxIdleRounds + 2));
}

// There are five files, the cap plus two. In round r, files up to r have real URLs and files
// before r are listed as fully sent. Each round one PUT is accepted and the next file fails until
// the list changes. Every round makes progress, so the cap is never reached.
TEST_F(TransferTaskTest, RoundsOfAcceptedPutsAreProgress) {
  // Takes one file a round: the next file's data URL leads nowhere until the
  // next list.
  constexpr int kFiles = TransferTask::kMaxIdleRounds + 2;
  std::vector<std::string> rounds;
  for (int round = 0; round < kFiles; ++round) {
    std::vector<std::string> files;
    for (int i = 0; i < kFiles; ++i)
      files.push_back(entry(i <= round ? server.dataUrl(i) : "http://127.0.0.1:1/nowhere", i < round ? 10 : 0, 10,
                            "up" + std::to_string(i)));
    server.script({reply("transfer", files)});
  }
  server.scriptFor("complete", {kComplete});
  std::atomic<int> puts = 0;
  server.data = [&](auto&, auto&, int) { ++puts; };
  runUpload(std::vector<std::uint64_t>(kFiles, 10));
  EXPECT_FALSE(delegate->has(TaskState::Error, DetailedState::ErrorServerNetwork));
  EXPECT_EQ(delegate->finished(), (Reports{{TaskState::Finished, DetailedState::FinishedSuccess}}));
  EXPECT_EQ(puts, kFiles);
}

// Every "{SERVER_IP}" becomes the base URL's host, and an IPv6 host keeps its brackets. Other
// schemes, a bare path and text that is not a URL give no URL at all.
TEST_F(TransferTaskTest, ServerIpIsReplacedByTheFileServersHostAndOnlyHttpIsAccepted) {
  struct Case {
    const char* base;
    const char* url;
    std::optional<std::string> want;
  } cases[] = {
      {"http://10.1.2.3:8080/files/", "http://{SERVER_IP}:9000/data/1", "http://10.1.2.3:9000/data/1"},
      {"http://10.1.2.3:8080/files/", "https://{SERVER_IP}/a/{SERVER_IP}", "https://10.1.2.3/a/10.1.2.3"},
      {"http://10.1.2.3:8080/files/", "https://files.example.test/d/2", "https://files.example.test/d/2"},
      {"http://[::1]:8080/files/", "http://{SERVER_IP}:9000/d", "http://[::1]:9000/d"},
      {"http://10.1.2.3:8080/files/", "ftp://{SERVER_IP}/d", std::nullopt},
      {"http://10.1.2.3:8080/files/", "file:///etc/passwd", std::nullopt},
      {"http://10.1.2.3:8080/files/", "/data/1", std::nullopt},
      {"http://10.1.2.3:8080/files/", "not a url", std::nullopt},
  };
  for (const auto& c : cases) {
    options->apiServer = c.base;
    auto task = BaseTask::create<DownloadTask>(delegate, "k1");
    task->setOptionValues(options);
    auto url = task->getTransferURL(c.url);
    EXPECT_EQ(url ? std::optional(url->absoluteString()) : std::nullopt, c.want) << c.url;
  }
}

// Each of these lists ends the task with ErrorWrongFileList and a final "fail" before any data
// request, except where noted. The upload cases offer two files of 10 bytes each.
TEST_F(TransferTaskTest, FileListsThatCannotBeRightAreRefused) {
  struct Case {
    const char* what;
    bool upload;
    std::vector<std::string> replies;  // {URL} stands for file 0's data URL
    bool cutFirstRequest = false;
  } cases[] = {
      {"more sent than size", false, {reply("transfer", {entry("{URL}", 11, 10)})}},
      {"no size", false, {reply("transfer", {entry("{URL}", 0, std::nullopt)})}},
      {"size of the wrong kind", false,
       {R"({"state":"transfer","file":[{"name":"f","url":"{URL}","sent":0,"size":"10"}]})"}},
      {"size beyond 64 bits", false,
       {R"({"state":"transfer","file":[{"name":"f","url":"{URL}","sent":0,"size":18446744073709551616}]})"}},
      {"data URL not http", false, {reply("transfer", {entry("ftp://127.0.0.1/x", 0, 10)})}},
      {"a later list of another length",
       false,
       {reply("transfer", {entry("{URL}", 0, 10)}), reply("transfer", {entry("{URL}", 5, 10), entry("{URL}", 0, 10)})},
       true},
      {"upload answered with fewer files", true, {reply("transfer", {entry("{URL}", 0, 10)})}},
      {"upload entry without size", true,
       {reply("transfer", {entry("{URL}", 0, std::nullopt), entry("{URL}", 0, std::nullopt)})}},
      {"upload told to move data before any file list", true, {reply("transfer")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedFileServer fresh(time);
    // Cutting the first request after 5 bytes counts as progress, so a second list arrives, and
    // its length differs from the first. That case therefore makes one data request.
    if (c.cutFirstRequest) fresh.dataRoute->cutNext(5);
    runAgainst(fresh, c.replies, c.upload ? std::optional(std::vector<std::uint64_t>{10, 10}) : std::nullopt);
    EXPECT_TRUE(delegate->has(TaskState::Error, DetailedState::ErrorWrongFileList));
    EXPECT_EQ(delegate->finished(), (Reports{{TaskState::Finished, DetailedState::FinishedError}}));
    EXPECT_EQ(fresh.states().back(), "fail");
    EXPECT_EQ(fresh.dataRequests().size(), c.cutFirstRequest ? 1u : 0u);
  }
}

// URLs and sizes are checked only when the data phase is about to start. A "complete" reply
// without a URL, and an upload's "no_request" echo of its own files, both pass, and each run makes
// exactly one data request.
TEST_F(TransferTaskTest, DataUrlsAndSizesAreRequiredOnlyWhereTheDataPhaseStarts) {
  struct Case {
    const char* what;
    bool upload;
    std::vector<std::string> replies;  // {URL} stands for file 0's data URL
  } cases[] = {
      {"a download finished by a list without URLs",
       false,
       {reply("transfer", {entry("{URL}", 0, 10)}), R"({"state":"complete","file":[{"name":"f.bin","size":10}]})"}},
      {"an upload kept waiting by an echo of its files",
       true,
       {R"({"state":"no_request","file":[{"name":"up0","size":10,"time":1400000000}]})",
        reply("transfer", {entry("{URL}", 0, 10, "up0")}), kComplete}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedFileServer fresh(time);
    runAgainst(fresh, c.replies, c.upload ? std::optional(std::vector<std::uint64_t>{10}) : std::nullopt);
    EXPECT_FALSE(delegate->has(TaskState::Error, DetailedState::ErrorWrongFileList));
    EXPECT_EQ(delegate->finished(), (Reports{{TaskState::Finished, DetailedState::FinishedSuccess}}));
    EXPECT_EQ(fresh.dataRequests().size(), 1u);
  }
}

TEST_F(TransferTaskTest, AnUploadRefusedByTheFileServerIsNotCountedAsDelivered) {
  server.script({reply("transfer", {entry(server.dataUrl(0), 0, 100, "up0")}),
                 reply("transfer", {entry(server.dataUrl(0), 0, 100, "up0")}), kComplete});
  std::atomic<int> puts = 0;
  server.data = [&](auto&, auto& response, int) {
    // The first PUT is refused with 503. The file is not counted as delivered: it pauses, is
    // renegotiated at 0 sent, and ends once, after the second PUT is accepted.
    if (puts++ == 0) response.setStatus(503);
  };
  runUpload({100});
  EXPECT_EQ(puts, 2);
  EXPECT_TRUE(delegate->has(TaskState::Transferring, DetailedState::TransferringPause));
  EXPECT_EQ(delegate->count(TaskState::Transferring, DetailedState::TransferringEndFile), 1)
      << "the file ends once, after the accepted request";
  EXPECT_EQ(delegate->finished(), (Reports{{TaskState::Finished, DetailedState::FinishedSuccess}}));
}

}  // namespace
}  // namespace fv
