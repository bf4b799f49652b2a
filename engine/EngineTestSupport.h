#pragma once
// Test support for the engine's tests (and for tests above the engine that
// run its tasks): a delegate that records reports, options with settable
// answers, a probe that lets a test see a task's retry timer, a driver that
// runs the current run loop under a manual clock (stepping the clock over
// each retry delay, so that no test waits real seconds), a file server whose
// answers a test scripts state word by state word, and file helpers (files
// made with known bytes, compared by SHA-256 while streamed).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/DefaultValue.h"
#include "engine/KeyServerTask.h"
#include "engine/TaskDelegate.h"
#include "engine/TaskState.h"
#include "platform/core/Clock.h"
#include "platform/core/Data.h"
#include "platform/core/Json.h"
#include "platform/core/Strings.h"
#include "platform/runtime/RunLoop.h"
#include "platform/security/Digest.h"
#include "platform/storage/FileHandle.h"
#include "platform/storage/FileManager.h"
#include "testing/LoopbackServer.h"
#include "testing/TemporaryDirectory.h"

namespace fvtest {

using fv::OptionalText;

// --- reports ------------------------------------------------------------------

// One report, printed by name in test failures: "(FINISHED, FINISHED_ERROR)".
struct Report {
  constexpr Report(fv::TaskState state, fv::DetailedState detailedState) : state(state), detailedState(detailedState) {}
  fv::TaskState state;
  fv::DetailedState detailedState;
  friend bool operator==(const Report&, const Report&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Report& r) {
    return os << "(" << r.state << ", " << r.detailedState << ")";
  }
};
using Reports = std::vector<Report>;

class RecordingDelegate : public fv::TaskDelegate {
 public:
  void onNotify(fv::TaskState state, fv::DetailedState detailedState, const platform::Value& object) override {
    reports.push_back({state, detailedState});
    objects.push_back(object);
  }
  // The finished reports.
  Reports finished() const {
    Reports out;
    for (const auto& r : reports)
      if (r.state == fv::TaskState::Finished) out.push_back(r);
    return out;
  }
  bool has(Report report) const { return std::find(reports.begin(), reports.end(), report) != reports.end(); }
  bool has(fv::TaskState state, fv::DetailedState detailedState) const { return has(Report{state, detailedState}); }
  int count(fv::TaskState state, fv::DetailedState detailedState) const {
    return static_cast<int>(std::count(reports.begin(), reports.end(), Report{state, detailedState}));
  }
  Reports reports;
  std::vector<platform::Value> objects;
};

// Records reports like RecordingDelegate, and also the thread each came on
// and whether any came after the finished one; `onReport` lets a test act
// in the middle of a transfer.
class TransferDelegate : public RecordingDelegate {
 public:
  void onNotify(fv::TaskState state, fv::DetailedState detailedState, const platform::Value& object) override {
    if (!finished().empty()) lateReports++;
    if (std::this_thread::get_id() != thread) foreignThreadReports++;
    RecordingDelegate::onNotify(state, detailedState, object);
    // A copy: the callback may replace itself.
    if (auto callback = onReport) callback(Report{state, detailedState});
  }

  // Called with each report after it is recorded.
  std::function<void(Report report)> onReport;
  std::thread::id thread = std::this_thread::get_id();
  int lateReports = 0;
  int foreignThreadReports = 0;
};

// --- options --------------------------------------------------------------------

// Options whose answers a test sets; unset ones are the engine's defaults.
class TestOptions : public fv::DefaultValue {
 public:
  OptionalText getApiServer() const override { return apiServer; }
  OptionalText getProfileName() const override { return profileName; }
  OptionalText getPushId() const override { return pushId; }
  OptionalText getLoginId() const override { return loginId; }
  OptionalText getLoginToken() const override { return loginToken; }
  int getLoginType() const override { return loginType; }

  OptionalText apiServer;
  OptionalText profileName;
  OptionalText pushId;
  OptionalText loginId;
  OptionalText loginToken;
  int loginType = 0;
};

// TestOptions with a download directory and the file flags.
class TransferOptions : public TestOptions {
 public:
  OptionalText getDownloadPath() const override { return downloadPath; }
  bool isRenameOfDuplicated() const override { return renameDuplicates; }
  bool isMixNumNAlphOfSecureKey() const override { return mixedKeys; }
  OptionalText getRegion() const override { return region; }

  OptionalText downloadPath;
  bool renameDuplicates = true;
  bool mixedKeys = false;
  OptionalText region;
};

// --- running tasks ----------------------------------------------------------------

// Lets a test see whether the task's retry timer is armed, and with what
// delay.
template <class Task>
class Probe : public Task {
 public:
  using Task::Task;
  bool retryArmed() const { return this->isRetryArmed(); }
  double retryDelay() const { return this->retryBudget().delay.count(); }
};

// Installs a manual clock for its lifetime and runs the current loop on it.
class ManualTime {
 public:
  ManualTime() : clock_(std::make_shared<platform::ManualClock>()), scoped_(clock_) {}

  platform::ManualClock& clock() { return *clock_; }
  void advance(double seconds) { clock_->advance(platform::Duration(seconds)); }
  double now() const { return clock_->monotonicNow().time_since_epoch().count(); }

  // Runs the loop until `done` holds. Whenever the task waits on its retry
  // timer (and nothing else is in flight), the clock jumps over the delay.
  template <class Task>
  void runUntil(const Task& task, const std::function<bool()>& done);
  template <class Task>
  void runUntilFinished(const Task& task) {
    runUntil(task, [&] { return task.isFinished(); });
  }

 private:
  std::shared_ptr<platform::ManualClock> clock_;
  platform::ScopedClock scoped_;
};

// Runs the current loop until `done` holds; whenever one of the probed
// tasks waits on its retry timer, the clock jumps over the delay.
template <class... Tasks>
void runTasksUntil(ManualTime& time, const std::function<bool()>& done, const Tasks&... tasks) {
  auto loop = platform::RunLoop::current();
  while (!done()) {
    bool armed = false;
    ((tasks.retryArmed() ? (time.advance(tasks.retryDelay()), armed = true) : false), ...);
    if (loop->runOnce(platform::Duration(1)) == platform::RunLoop::RunResult::NoSources && !armed && !done()) {
      ADD_FAILURE() << "the run loop has nothing left to do";
      return;
    }
  }
}

template <class Task>
void ManualTime::runUntil(const Task& task, const std::function<bool()>& done) {
  runTasksUntil(*this, done, task);
}

// Offers files under a new key, as an upload does (parked for `timeout`
// seconds), and keeps the key the server gave.
class CreateKeyTask : public fv::KeyServerTask {
 public:
  CreateKeyTask(ConstructionKey construction, platform::Array files, int timeout = 1800)
      : KeyServerTask(construction), files_(std::move(files)), timeout_(timeout) {}
  std::string key;
  // Marks the key end-to-end encrypted (its sizes then are streams').
  bool encrypted = false;

  // The file list of a key for files of these sizes ("file-0", "file-1", ...).
  static platform::Array fileList(const std::vector<int64_t>& sizes) {
    platform::Array files;
    files.reserve(sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i) {
      platform::Dictionary entry{{"name", "file-" + std::to_string(i)}, {"size", sizes[i]}};
      files.emplace_back(std::move(entry));
    }
    return files;
  }

 protected:
  void updateServer() override {
    platform::Dictionary body{{"timeout", timeout_}, {"file", files_}};
    if (encrypted) body.set("e2e", 1);
    getServerJsonData("key/create", std::move(body));
  }
  void didReceivedData(const platform::Value& jsonData) override {
    key = jsonData["key"].asString();
    KeyServerTask::didReceivedData(jsonData);
  }

 private:
  platform::Array files_;
  int timeout_;
};

// Runs the current loop until nothing is in flight or queued on it, so that
// a load nobody waits for (a key deletion) ends before the test does.
inline void finishLoadsInFlight() {
  auto loop = platform::RunLoop::current();
  for (int i = 0; i < 100; ++i)
    if (loop->runOnce(platform::Duration(1)) == platform::RunLoop::RunResult::NoSources) return;
  ADD_FAILURE() << "loads still in flight";
}

// --- files --------------------------------------------------------------------------

// A file of `size` bytes that differ from file to file (by `seed`).
inline void writeTestFile(const std::string& path, std::uint64_t size, std::uint32_t seed) {
  auto file = platform::FileHandle::create(path);
  ASSERT_TRUE(file) << path;
  platform::Bytes block(64 * 1024);
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::uint64_t written = 0; written < size;) {
    for (auto& b : block) {
      x = x * 1664525u + 1013904223u;
      b = static_cast<std::uint8_t>(x >> 24);
    }
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - written));
    ASSERT_TRUE(file->write({block.data(), n}));
    written += n;
  }
}

// Lower-case hex SHA-256 of a file, read in blocks; "" when it cannot be read.
inline std::string sha256OfFile(const std::string& path) {
  auto file = platform::FileHandle::openForReading(path);
  if (!file) return "";
  platform::Digest digest(platform::DigestAlgorithm::SHA256);
  platform::Bytes block(64 * 1024);
  for (;;) {
    auto n = file->readInto(block.data(), block.size());
    if (!n) return "";
    if (*n == 0) break;
    digest.update({block.data(), *n});
  }
  return platform::hexEncode(digest.finish());
}

// --- a scripted file server ------------------------------------------------------------

// A key server and file server whose file-list replies a test scripts: the
// key steps answer key "k1" at once, and data requests go to `data`. Each
// file-list message is answered by the state word it carries: from the
// word's own script when it has one (scriptFor), otherwise from the general
// script (script); the last reply of a script repeats. A "cancel" or "fail"
// message without a script of its own is answered with its own word, as a
// file server that honours it would. Each answered file-list message is kept
// with the manual-clock time it was answered at.
class ScriptedFileServer {
 public:
  struct Message {
    platform::Value body;
    double time;
  };
  using DataHandler = std::function<void(ServerRequest&, ServerResponse&, int index)>;

  explicit ScriptedFileServer(ManualTime& time) : time_(time) {
    const std::string keyReply =
        R"({"key":"k1","server":")" + http.url("/files/") + R"(","link":"http://l/k1","expires_time":1500000000})";
    for (const char* path : {"/api/v1/key/search/", "/api/v1/key/create", "/api/v1/key/update/"}) {
      http.route("POST", PathMatch::prefix(path), [keyReply](auto&, ServerResponse& response) {
        response.setBody(keyReply, "application/json");
      });
    }
    listRoute = &http.route("POST", PathMatch::prefix("/files/"),
                            [this](ServerRequest& request, ServerResponse& response) {
                              response.setBody(nextReply(request.body()), "application/json");
                            });
    dataRoute = &http.route("GET", PathMatch::prefix("/data/"), [this](auto& request, auto& response) {
      serveData(request, response);
    });
    http.route("PUT", PathMatch::prefix("/data/"), [this](auto& request, auto& response) {
      serveData(request, response);
    });
  }

  // The URL of file `index` as a reply names it, host left to the client.
  std::string dataUrl(int index) const {
    return "http://{SERVER_IP}:" + std::to_string(http.port()) + "/data/" + std::to_string(index);
  }
  // Replies to messages whose word has no script of its own.
  void script(std::initializer_list<std::string> replies) {
    std::lock_guard lock(mutex_);
    general_.insert(general_.end(), replies);
  }
  // Replies to the messages that carry `word` ("transfer", "complete",
  // "cancel", "fail").
  void scriptFor(const std::string& word, std::initializer_list<std::string> replies) {
    std::lock_guard lock(mutex_);
    auto& queue = byWord_[word];
    queue.insert(queue.end(), replies);
  }
  std::vector<Message> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  // The state words of every file-list message that arrived, answered or
  // not.
  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (const auto& r : http.requests().entries())
      if (r.path.starts_with("/files/"))
        out.push_back(platform::jsonDecode(r.body).value_or(platform::Value())["state"].asString());
    return out;
  }
  // The data requests, in order.
  std::vector<LoggedRequest> dataRequests() {
    std::vector<LoggedRequest> out;
    for (const auto& r : http.requests().entries())
      if (r.path.starts_with("/data/")) out.push_back(r);
    return out;
  }

  // The server's threads answer from the scripts and the kept messages,
  // which are declared after it and so would go first: stop it before them.
  ~ScriptedFileServer() { http.stop(); }

  LoopbackServer http;
  Route* listRoute = nullptr;
  Route* dataRoute = nullptr;
  DataHandler data;

 private:
  static std::string take(std::deque<std::string>& queue) {
    std::string reply = queue.front();
    if (queue.size() > 1) queue.pop_front();
    return reply;
  }
  std::string nextReply(const std::string& body) {
    auto message = platform::jsonDecode(body).value_or(platform::Value());
    std::lock_guard lock(mutex_);
    messages_.push_back({message, time_.now()});
    const std::string state = message["state"].asString();
    if (auto own = byWord_.find(state); own != byWord_.end() && !own->second.empty()) return take(own->second);
    if (state == "cancel" || state == "fail") return R"({"state":")" + state + R"("})";
    if (general_.empty()) return R"({"state":"fail"})";
    return take(general_);
  }
  void serveData(ServerRequest& request, ServerResponse& response) {
    const auto parsed = platform::parseInt64(request.path().substr(6));
    // A run of files ("/data/<first>-<last>") is no path of this server:
    // it answers as a file server without runs does.
    if (!parsed) return response.setStatus(404);
    const int index = static_cast<int>(*parsed);
    if (data)
      data(request, response, index);
    else
      response.setStatus(404);
  }

  ManualTime& time_;
  mutable std::mutex mutex_;
  std::deque<std::string> general_;
  std::map<std::string, std::deque<std::string>> byWord_;
  std::vector<Message> messages_;
};

// A test of transfer tasks against a ScriptedFileServer: the process holds
// a token already (so no login requests), the options name the server, the
// device and a download directory.
class ScriptedTransferTest : public ::testing::Test {
 protected:
  ScriptedTransferTest() {
    fv::KeyServerTask::setAuthToken("tok");
    fv::KeyServerTask::setLastUserId(std::nullopt);
    options->apiServer = server.http.url("/api/v1/");
    options->setDeviceAuth("dev-1", "pw");
    options->downloadPath = in;
    (void)platform::FileManager::createDirectory(in, platform::Intermediates::Create);
  }
  ~ScriptedTransferTest() override {
    finishLoadsInFlight();
    fv::KeyServerTask::setAuthToken(std::nullopt);
  }

  // Runs `task` until it finishes.
  template <class Task>
  std::shared_ptr<Task> run(std::shared_ptr<Task> task) {
    task->setOptionValues(options);
    task->run();
    time.runUntilFinished(*task);
    return task;
  }

  ManualTime time;
  ScriptedFileServer server{time};
  TemporaryDirectory dir{"transfer"};
  const std::string in = (dir.path() / "in").string();
  std::shared_ptr<TransferOptions> options = std::make_shared<TransferOptions>();
  std::shared_ptr<TransferDelegate> delegate = std::make_shared<TransferDelegate>();
};

// Serves `content` as a file server does: the whole of it, or from the start
// of a "Range: bytes=N-" with 206 and "Content-Range".
inline void serveContent(ServerRequest& request, ServerResponse& response, const std::string& content) {
  std::uint64_t first = 0;
  const std::string range = request.header("Range");
  if (range.starts_with("bytes=")) {
    first = static_cast<std::uint64_t>(platform::parseInt64(range.substr(6, range.size() - 7)).value_or(0));
    if (first >= content.size()) {
      response.setStatus(416);
      return;
    }
    response.setStatus(206);
    response.setHeader("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(content.size() - 1) +
                                            "/" + std::to_string(content.size()));
  }
  response.setBody(content.substr(first));
}

}  // namespace fvtest
