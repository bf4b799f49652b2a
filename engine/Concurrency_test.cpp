// The engine's state that more than one thread touches: the process-wide
// login, which tasks on different threads write as they log in while other
// threads read it; a file's transfer record, counted by the thread that
// reads a request body while others describe it; and an upload body read on
// one thread while the task detaches it from another. Run under the race
// detector by the tsan preset; the checks hold in any build.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/CloseNearbyTask.h"
#include "engine/KeyServerTask.h"
#include "engine/NSInputStreamTrace.h"
#include "engine/EngineTestSupport.h"
#include "engine/TransferFileStateEx.h"
#include "platform/storage/FileManager.h"
#include "testing/RunTogether.h"
#include "testing/TemporaryDirectory.h"
#include "testing/keyserver/KeyServer.h"

namespace fv {
namespace {

using namespace fvtest;

class EngineConcurrencyTest : public ::testing::Test {
 protected:
  EngineConcurrencyTest() { resetProcessLogin(); }
  ~EngineConcurrencyTest() override { resetProcessLogin(); }
  static void resetProcessLogin() {
    KeyServerTask::setAuthToken(std::nullopt);
    KeyServerTask::setLastUserId(std::nullopt);
  }
};

// Delegates of tasks on different threads: each records on its own thread.
class CountingDelegate : public TaskDelegate {
 public:
  void onNotify(TaskState state, DetailedState detailedState, const platform::Value&) override {
    if (state == TaskState::Finished) (detailedState == DetailedState::FinishedSuccess ? succeeded : failed)++;
  }
  std::atomic<int> succeeded = 0;
  std::atomic<int> failed = 0;
};

TEST_F(EngineConcurrencyTest, TasksOnTwoThreadsLogInAtOnceWhileOthersReadTheProcessLogin) {
  constexpr int kTasksPerThread = 6;
  fvtest::KeyServer server;
  // Each thread is a device of its own, with its own options and its own
  // loop; the bearer token they get is the process's.
  std::atomic<int> registered = 0;
  auto device = [&](const std::string& name, CountingDelegate& reports) {
    auto options = std::make_shared<TestOptions>();
    options->apiServer = server.apiBaseUrl();
    options->profileName = name;
    auto delegate = std::shared_ptr<TaskDelegate>(&reports, [](TaskDelegate*) {});
    for (int i = 0; i < kTasksPerThread; ++i) {
      auto task = BaseTask::create<CloseNearbyTask>(delegate);
      task->setOptionValues(options);
      task->run();
      task->waitWithTimeout(60);
      EXPECT_TRUE(task->isFinished());
      // A token another thread got may belong to the other device: the
      // server then answers 401 and the task logs in afresh.
    }
    // A device whose tasks all went with the other device's token (the
    // server took it) never needed to register; the token came from one.
    if (options->getDeviceId()) ++registered;
  };
  CountingDelegate first, second;
  std::atomic<bool> devicesDone = false;
  fvtest::runTogether({
      [&] { device("one", first); },
      [&] {
        device("two", second);
        devicesDone = true;
      },
      [&] {  // reads the process-wide login while the tasks write it
        int seen = 0;
        while (!devicesDone) {
          if (KeyServerTask::getAuthToken()) ++seen;
          (void)KeyServerTask::getLastUserId();
        }
        EXPECT_GE(seen, 0);
      },
  });
  EXPECT_EQ(first.succeeded + second.succeeded, 2 * kTasksPerThread);
  EXPECT_EQ(first.failed + second.failed, 0);
  EXPECT_GE(registered, 1);
  EXPECT_TRUE(KeyServerTask::getAuthToken().has_value());
}

TEST_F(EngineConcurrencyTest, TasksOnSeveralThreadsWithoutCredentialsShareOneRegistration) {
  constexpr int kThreads = 3;
  fvtest::KeyServer server;
  CountingDelegate reports;
  auto delegate = std::shared_ptr<TaskDelegate>(&reports, [](TaskDelegate*) {});
  // Each thread's options object is its own: what the task stores there is
  // read back after the threads end.
  std::vector<std::shared_ptr<TestOptions>> options;
  for (int i = 0; i < kThreads; ++i) {
    options.push_back(std::make_shared<TestOptions>());
    options.back()->apiServer = server.apiBaseUrl();
  }
  std::vector<std::function<void()>> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto task = BaseTask::create<CloseNearbyTask>(delegate);
      task->setOptionValues(options[static_cast<std::size_t>(i)]);
      task->run();
      task->waitWithTimeout(60);
      EXPECT_TRUE(task->isFinished());
    });
  }
  fvtest::runTogether(threads);
  EXPECT_EQ(reports.succeeded, kThreads);
  EXPECT_EQ(server.requests("device/create").size(), 1u);
  const auto closes = server.requests("device/nearby/close");
  ASSERT_EQ(closes.size(), static_cast<std::size_t>(kThreads));
  for (const auto& close : closes) EXPECT_EQ(close.deviceId, closes.front().deviceId);
  // A task that went on with the token another thread stored finds no new
  // device to store; one that shared the sign-in stores the shared device.
  for (const auto& stored : options) {
    if (stored->getDeviceId()) {
      EXPECT_EQ(*stored->getDeviceId(), closes.front().deviceId);
    }
  }
}

TEST_F(EngineConcurrencyTest, ATransferRecordIsCountedOnOneThreadWhileOthersChangeAndDescribeIt) {
  constexpr int kReads = 2000;
  auto record = std::make_shared<TransferFileStateEx>("photo.jpg", "/tmp/photo.jpg", std::nullopt);
  record->setTotalSize(kReads * 100);
  fvtest::runTogether({
      [&] {  // the thread that reads the request body
        for (int i = 0; i < kReads; ++i) record->addTransferSize(100);
      },
      [&] {  // the task's loop, as the file server answers
        for (int i = 0; i < kReads / 10; ++i) {
          record->setUrl(platform::Url::parse("http://files.example/data/t/" + std::to_string(i)));
          record->setModifiedTime(1700000000 + i);
          record->setName(i % 2 == 0 ? "photo.jpg" : "photo (1).jpg");
        }
      },
      [&] {  // the session and the screens reading it
        for (int i = 0; i < kReads; ++i) {
          EXPECT_TRUE(record->description().starts_with("photo"));
          EXPECT_LE(record->transferSize(), record->totalSize());
          (void)record->isComplete();
          (void)record->url();
          (void)record->path();
          (void)record->modifiedTime();
        }
      },
  });
  EXPECT_TRUE(record->isComplete());
  EXPECT_EQ(record->url()->absoluteString(), "http://files.example/data/t/" + std::to_string(kReads / 10 - 1));
  EXPECT_EQ(record->description(), "photo (1).jpg 200000/200000");
}

// Counts the reports of a body stream read on another thread.
class StreamReportCounter : public NSInputStreamTrace::Delegate {
 public:
  void streamDidReport(NSInputStreamTrace&, DetailedState) override { ++count; }
  std::atomic<int> count = 0;
};

TEST_F(EngineConcurrencyTest, AnUploadBodyReadOnOneThreadStopsCountingOnceAnotherDetachesIt) {
  fvtest::TemporaryDirectory directory;
  const std::string path = directory.file("body.bin").string();
  ASSERT_TRUE(platform::FileManager::writeAtomically(path, std::vector<std::uint8_t>(1 << 20, 7)));
  for (int round = 0; round < 20; ++round) {
    auto record = std::make_shared<TransferFileStateEx>("body.bin", path, std::nullopt);
    record->setTotalSize(1 << 20);  // as announced: the stream sends no other size
    auto reports = std::make_shared<StreamReportCounter>();
    auto stream = std::make_shared<NSInputStreamTrace>(record, reports);
    stream->open();
    std::atomic<std::uint64_t> countedWhenDetached = 0;
    std::atomic<bool> detached = false;
    fvtest::runTogether({
        [&] {  // the network thread
          std::uint8_t buffer[4096];
          while (stream->read(buffer, sizeof buffer) > 0) {
          }
        },
        [&] {  // the task giving the request up
          while (record->transferSize() < 64 * 1024) {
          }
          stream->detach();
          countedWhenDetached = record->transferSize();
          detached = true;
        },
        [&] {
          while (!detached) (void)stream->isDetached();
        },
    });
    // detach() waits for a read under way: nothing is counted after it.
    EXPECT_EQ(record->transferSize(), countedWhenDetached.load());
    EXPECT_TRUE(stream->isDetached());
  }
}

}  // namespace
}  // namespace fv
