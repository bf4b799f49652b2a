#pragma once
// Test support for the transfer tasks (included by the engine's tests only):
// options with a download directory and the file flags, a scripted file
// server, and file helpers (made with known bytes, compared by SHA-256 while
// streamed).

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/KeyServerTask.h"
#include "engine/TaskTesting.h"
#include "platform/core/Data.h"
#include "platform/core/Json.h"
#include "platform/core/Strings.h"
#include "platform/security/Digest.h"
#include "platform/storage/FileHandle.h"
#include "platform/storage/FileManager.h"
#include "testing/LoopbackServer.h"
#include "testing/TemporaryDirectory.h"

namespace fv::testing {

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

// Records reports like RecordingDelegate, and also the thread each came on
// and whether any came after the finished one; `onReport` lets a test act
// in the middle of a transfer.
class TransferDelegate : public RecordingDelegate {
 public:
  void onNotify(int state, int detailedState, const platform::Value& object) override {
    if (!finished().empty()) lateReports++;
    if (std::this_thread::get_id() != thread) foreignThreadReports++;
    RecordingDelegate::onNotify(state, detailedState, object);
    // A copy: the callback may replace itself.
    if (auto callback = onReport) callback(state, detailedState);
  }
  bool has(int state, int detailedState) const {
    for (const auto& r : reports)
      if (r.state == state && r.detailedState == detailedState) return true;
    return false;
  }

  std::function<void(int state, int detailedState)> onReport;
  std::thread::id thread = std::this_thread::get_id();
  int lateReports = 0;
  int foreignThreadReports = 0;
};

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
    if (n < 0) return "";
    if (n == 0) break;
    digest.update({block.data(), static_cast<std::size_t>(n)});
  }
  return platform::hexEncode(digest.finish());
}

// A key server and file server whose file-list replies a test scripts: the
// key steps answer key "k1" at once, each file-list message takes the next
// scripted reply (the last one repeats; a final "cancel" or "fail" message
// is answered with its own word), and data requests go to `data`. Each
// answered file-list message is kept with the manual-clock time it was
// answered at.
class ScriptedFileServer {
 public:
  struct Message {
    platform::Value body;
    double time;
  };
  using DataHandler = std::function<void(fvtest::ServerRequest&, fvtest::ServerResponse&, int index)>;

  explicit ScriptedFileServer(ManualTime& time) : time_(time) {
    const std::string keyReply =
        R"({"key":"k1","server":")" + http.url("/files/") + R"(","link":"http://l/k1","expires_time":1500000000})";
    for (const char* path : {"/api/v1/key/search/", "/api/v1/key/create", "/api/v1/key/update/"}) {
      http.route("POST", fvtest::PathMatch::prefix(path), [keyReply](auto&, fvtest::ServerResponse& response) {
        response.setBody(keyReply, "application/json");
      });
    }
    listRoute = &http.route("POST", fvtest::PathMatch::prefix("/files/"),
                            [this](fvtest::ServerRequest& request, fvtest::ServerResponse& response) {
                              response.setBody(nextReply(request.body()), "application/json");
                            });
    dataRoute = &http.route("GET", fvtest::PathMatch::prefix("/data/"), [this](auto& request, auto& response) {
      serveData(request, response);
    });
    http.route("PUT", fvtest::PathMatch::prefix("/data/"), [this](auto& request, auto& response) {
      serveData(request, response);
    });
  }

  // The URL of file `index` as a reply names it, host left to the client.
  std::string dataUrl(int index) const {
    return "http://{SERVER_IP}:" + std::to_string(http.port()) + "/data/" + std::to_string(index);
  }
  void script(std::initializer_list<std::string> replies) {
    std::lock_guard lock(mutex_);
    replies_.insert(replies_.end(), replies);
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
  std::vector<fvtest::LoggedRequest> dataRequests() {
    std::vector<fvtest::LoggedRequest> out;
    for (const auto& r : http.requests().entries())
      if (r.path.starts_with("/data/")) out.push_back(r);
    return out;
  }

  fvtest::LoopbackServer http;
  fvtest::Route* listRoute = nullptr;
  fvtest::Route* dataRoute = nullptr;
  DataHandler data;

 private:
  std::string nextReply(const std::string& body) {
    auto message = platform::jsonDecode(body).value_or(platform::Value());
    std::lock_guard lock(mutex_);
    messages_.push_back({message, time_.now()});
    const std::string state = message["state"].asString();
    if (state == "cancel" || state == "fail") return R"({"state":")" + state + R"("})";
    if (replies_.empty()) return R"({"state":"fail"})";
    std::string reply = replies_.front();
    if (replies_.size() > 1) replies_.pop_front();
    return reply;
  }
  void serveData(fvtest::ServerRequest& request, fvtest::ServerResponse& response) {
    const int index = static_cast<int>(platform::parseInt64(request.path().substr(6)).value_or(-1));
    if (data)
      data(request, response, index);
    else
      response.setStatus(404);
  }

  ManualTime& time_;
  mutable std::mutex mutex_;
  std::deque<std::string> replies_;
  std::vector<Message> messages_;
};

// A test of transfer tasks against a ScriptedFileServer: the process holds
// a token already (so no login requests), the options name the server, the
// device and a download directory.
class ScriptedTransferTest : public ::testing::Test {
 protected:
  ScriptedTransferTest() {
    KeyServerTask::setAuthToken("tok");
    KeyServerTask::setLastUserId(std::nullopt);
    options->apiServer = server.http.url("/api/v1/");
    options->setDeviceAuth("dev-1", "pw");
    options->downloadPath = in;
    platform::FileManager::createDirectory(in, platform::Intermediates::Create);
  }
  ~ScriptedTransferTest() override { KeyServerTask::setAuthToken(std::nullopt); }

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
  fvtest::TemporaryDirectory dir{"transfer"};
  const std::string in = (dir.path() / "in").string();
  std::shared_ptr<TransferOptions> options = std::make_shared<TransferOptions>();
  std::shared_ptr<TransferDelegate> delegate = std::make_shared<TransferDelegate>();
};

// Serves `content` as a file server does: the whole of it, or from the start
// of a "Range: bytes=N-" with 206 and "Content-Range".
inline void serveContent(fvtest::ServerRequest& request, fvtest::ServerResponse& response, const std::string& content) {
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

}  // namespace fv::testing
