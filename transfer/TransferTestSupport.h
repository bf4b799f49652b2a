#pragma once
// Test support for the transfer tests: one device in a temporary sandbox
// of its own whose preferences name a local key server running on a manual
// clock; a URL-shortening service; peers that the server knows and that
// announce themselves nearby; the device's stored peers and transfer records; and ways to run the main
// loop under the manual clock: until a condition holds (ending the test
// instead of hanging when it never does), only what is due now, or with
// the clock stepped whenever the loop sleeps (for engine retries whose
// exact times do not matter). For the transfer session: a delegate that
// records what the session tells it, the history rows as stored, the
// usage events reported since a mark, and the English texts in the main
// bundle.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "data/DataTestSupport.h"
#include "data/db/DeviceDB.h"
#include "data/db/FriendDB.h"
#include "data/prefs/PrefDeviceInfo.h"
#include "data/prefs/PrefManager.h"
#include "data/db/TransferHistoryDB.h"
#include "data/prefs/PrefValue.h"
#include "analytics/StatusEvent.h"
#include "data/db/HistoryDBUtils.h"
#include "platform/device/Bundle.h"
#include "platform/storage/Sqlite.h"
#include "platform/ui/views/Application.h"
#include "transfer/session/TransferManager.h"
#include "engine/BaseTask.h"
#include "engine/CloseNearbyTask.h"
#include "engine/EngineTestSupport.h"
#include "engine/KeyServerTask.h"
#include "engine/PublishNearbyTask.h"
#include "engine/QueryFriendTask.h"
#include "platform/core/Clock.h"
#include "platform/device/Bundle.h"
#include "platform/net/NetworkSettings.h"
#include "platform/runtime/RunLoop.h"
#include "platform/storage/Sandbox.h"
#include "testing/LoopbackServer.h"
#include "testing/PumpUntil.h"
#include "testing/TestCertificates.h"
#include "platform/ui/alerts/AlertPanel.h"
#include "testing/keyserver/KeyServer.h"
#include "transfer/sharing/GooglURLGenerator.h"
#include "transfer/nearby/NearbyTaskManager.h"
#include "transfer/nearby/SearchNearbyTaskManager.h"
#include "transfer/base/TransferStrings.h"

namespace fvtest {

// New sessions send as `content` while this lives: a test whose scripted
// server reads the files' own names and bytes asks for plain.
class ScopedSendContent {
 public:
  explicit ScopedSendContent(fv::TransferManager::SendContent content)
      : previous_(fv::TransferManager::sendContent()) {
    fv::TransferManager::setSendContent(content);
  }
  ~ScopedSendContent() { fv::TransferManager::setSendContent(previous_); }
  ScopedSendContent(const ScopedSendContent&) = delete;
  ScopedSendContent& operator=(const ScopedSendContent&) = delete;

 private:
  fv::TransferManager::SendContent previous_;
};

// --- running the main loop ----------------------------------------------------

// pumpUntil(done): testing/PumpUntil.h.

// Runs the timers due and the tasks queued so far on the current loop (and
// nothing that the clock has not reached).
inline void runDueWork() {
  bool reached = false;
  platform::RunLoop::current()->post([&] { reached = true; });
  pumpUntil([&] { return reached; });
}

// While it lives, moves the manual clock on by `step` whenever a thread
// sleeps on it: engine retries then come without the test timing them.
// Only for tests where no other timer could fire too early.
class ClockStepper {
 public:
  ClockStepper(platform::ManualClock& clock, double step)
      : thread_([&clock, step](std::stop_token stop) {
          while (!stop.stop_requested())
            if (clock.awaitSleepers(1, platform::Duration(0.02))) clock.advance(platform::Duration(step));
        }) {}

 private:
  std::jthread thread_;
};

// Whether an engine task that a manager made (so not a Probe) waits on its
// retry timer, and the delay of that timer.
class RetryTimerPeek : public fv::BaseTask {
 public:
  static bool armed(const fv::BaseTask& task) { return (task.*&RetryTimerPeek::isRetryArmed)(); }
  static double delay(const fv::BaseTask& task) {
    return (task.*&RetryTimerPeek::retryBudget)().delay.count();
  }
};

// A Probe for runTasksUntil() over whatever task `task` answers at the
// time.
struct ManagedTask {
  std::function<std::shared_ptr<fv::BaseTask>()> task;
  bool retryArmed() const {
    auto current = task();
    return current && RetryTimerPeek::armed(*current);
  }
  double retryDelay() const {
    auto current = task();
    return current ? RetryTimerPeek::delay(*current) : 0;
  }
};

// --- the URL-shortening service -----------------------------------------------

// A URL-shortening service over TLS, the test authority trusted and the
// bundle naming it as the application's service while it lives (its
// information dictionary holds that entry alone, and is empty after). Every
// request on its endpoint gets the reply set last (by default a short
// link, "https://sho.rt/x1"); hold() keeps replies back until release().
class ShortLinkService {
 public:
  struct Reply {
    int status = 200;
    std::string body = R"({"kind": "urlshortener#url", "id": "https://sho.rt/x1", "longUrl": "https://fv.example/k/1"})";
    std::string contentType = "application/json; charset=UTF-8";
  };

  ShortLinkService() {
    for (const char* method : {"POST", "GET"}) {
      routes_.push_back(&server.route(method, fv::GooglURLGenerator::kServicePath,
                                      [this](auto&, fvtest::ServerResponse& response) {
                                        std::lock_guard lock(mutex_);
                                        response.setStatus(reply_.status);
                                        if (!reply_.body.empty()) response.setBody(reply_.body, reply_.contentType);
                                      }));
    }
    platform::NetworkSettings::setTrustedCertificatesFile(authority.certificateFile());
    useOrigin(server.baseUrl());
  }
  ~ShortLinkService() {
    // A reply released at the end of a test may still be written on the
    // server's thread: it ends before the reply it reads goes.
    server.stop();
    platform::Bundle::main().setInfoDictionary({});
    platform::NetworkSettings::setTrustedCertificatesFile("");
  }
  ShortLinkService(const ShortLinkService&) = delete;
  ShortLinkService& operator=(const ShortLinkService&) = delete;

  // Names another origin as the application's service.
  static void useOrigin(const std::string& origin) {
    platform::Bundle::main().setInfoDictionary(
        platform::Dictionary{{fv::GooglURLGenerator::kServiceInfoKey, platform::Value(origin)}});
  }
  void setReply(Reply reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
  }
  void hold() {
    for (auto* route : routes_) route->holdReplies();
  }
  void release() {
    for (auto* route : routes_) route->release();
  }
  // Whether `count` requests have arrived (held ones included), waiting
  // for them in real time.
  bool awaitRequests(std::size_t count) { return server.requests().waitForCount(count, std::chrono::seconds(10)); }
  std::size_t requestCount() { return server.requests().size(); }

  TestCertificateAuthority authority;
  LoopbackServer server{authority.issueServerCertificate()};

 private:
  std::mutex mutex_;
  Reply reply_;
  std::vector<Route*> routes_;
};
// The alerts and sheets on screen as printed text, bottom first.
inline std::vector<std::string> shownPanelTexts() {
  std::vector<std::string> printed;
  for (const auto& panel : platform::AlertPanel::shownPanels()) printed.push_back(panel->printedText());
  return printed;
}

// --- one device and its key server -----------------------------------------------

// A device with a sandbox of its own whose preferences name `server`; the
// process holds no login of an earlier test. At the end the shared
// managers of the sandbox are replaced, which stops their timers on the
// main loop, so that nothing of one test fires in the next.
class DeviceTest : public ::testing::Test {
 protected:
  DeviceTest() {
    forgetProcessLogin();
    fv::PrefManager::setApiServer(server.apiBaseUrl());
    fv::PrefDeviceInfo::sharedInstance()->reload();
  }
  ~DeviceTest() override {
    {
      platform::ScopedTemporarySandbox elsewhere;
      fv::NearbyTaskManager::sharedInstance();
      fv::SearchNearbyTaskManager::sharedInstance();
    }
    runDueWork();
    forgetProcessLogin();
  }

  static void forgetProcessLogin() {
    fv::KeyServerTask::setAuthToken(std::nullopt);
    fv::KeyServerTask::setLastUserId(std::nullopt);
  }

  // Registers this device and logs it in, so that the next task sends its
  // own request at once (by withdrawing a nearby presence it never had).
  void signIn() {
    auto reports = std::make_shared<RecordingDelegate>();
    auto task = fv::BaseTask::create<fv::CloseNearbyTask>(reports);
    task->setOptionValues(std::make_shared<fv::PrefValue>());
    task->run();
    pumpUntil([&] { return task->isFinished(); });
    ASSERT_EQ(reports->reports, (Reports{{fv::TaskState::Finished, fv::DetailedState::FinishedSuccess}}));
  }

  // Lets the one request the server holds back (delayNext) go on: waits
  // until the server sleeps on it, then moves the clock past the delay.
  void releaseDelayedRequest(double delay) {
    runDueWork();
    ASSERT_TRUE(time.clock().awaitSleepers(1)) << "no request is held back";
    time.advance(delay);
  }

  // A device the server knows.
  DeviceCredentials peer(const std::string& profileName, const std::string& osType, bool pushes = true) {
    platform::Dictionary record{{"profile_name", profileName}, {"model_number", "Model " + profileName},
                                {"os_type", osType}};
    if (pushes) record.set("push_id", "push-" + profileName);
    return server.createDevice(record);
  }

  // Runs a task of type T (made with `args`) to its end as `peer`, logging
  // in with the peer's own credentials; this device's login is kept.
  template <class T, class... Args>
  std::shared_ptr<T> runAsPeer(const DeviceCredentials& peer, Args&&... args) {
    const auto token = fv::KeyServerTask::getAuthToken();
    const auto user = fv::KeyServerTask::getLastUserId();
    forgetProcessLogin();
    auto options = std::make_shared<TestOptions>();
    options->apiServer = server.apiBaseUrl();
    options->setDeviceAuth(peer.deviceId, peer.password);
    auto reports = std::make_shared<RecordingDelegate>();
    auto task = fv::BaseTask::create<T>(reports, std::forward<Args>(args)...);
    task->setOptionValues(options);
    task->run();
    pumpUntil([&] { return task->isFinished(); });
    EXPECT_EQ(reports->reports, (Reports{{fv::TaskState::Finished, fv::DetailedState::FinishedSuccess}}))
        << "running as " << peer.deviceId;
    fv::KeyServerTask::setAuthToken(token);
    fv::KeyServerTask::setLastUserId(user);
    return task;
  }

  // `peer` announces itself nearby.
  void publishAsPeer(const DeviceCredentials& peer) { runAsPeer<fv::PublishNearbyTask>(peer); }

  // A key that `peer` offers files of these sizes under, for `timeout` s.
  std::string createKeyAs(const DeviceCredentials& peer, const std::vector<int64_t>& sizes, int timeout = 1800) {
    return runAsPeer<CreateKeyTask>(peer, CreateKeyTask::fileList(sizes), timeout)->key;
  }

  // A key of this device (logging it in first when it is not).
  std::string createKey(const std::vector<int64_t>& sizes = {10}) {
    auto reports = std::make_shared<RecordingDelegate>();
    auto task = fv::BaseTask::create<CreateKeyTask>(reports, CreateKeyTask::fileList(sizes));
    task->setOptionValues(std::make_shared<fv::PrefValue>());
    task->run();
    pumpUntil([&] { return task->isFinished(); });
    EXPECT_EQ(reports->reports, (Reports{{fv::TaskState::Finished, fv::DetailedState::FinishedSuccess}}));
    return task->key;
  }

  // This device's friend search names `peers`, as the lists a person picks
  // a target from do: the server lets a device push keys only to devices
  // its searches named.
  void findAsFriends(const std::vector<DeviceCredentials>& peers) {
    std::vector<std::string> ids;
    for (const auto& peer : peers) ids.push_back(peer.deviceId);
    auto reports = std::make_shared<RecordingDelegate>();
    auto task = fv::BaseTask::create<fv::QueryFriendTask>(reports, ids, std::nullopt);
    task->setOptionValues(std::make_shared<fv::PrefValue>());
    task->run();
    pumpUntil([&] { return task->isFinished(); });
    EXPECT_EQ(reports->reports, (Reports{{fv::TaskState::Finished, fv::DetailedState::FinishedSuccess}}));
  }

  ManualTime time;  // first: the server takes the clock that is current
  platform::ScopedTemporarySandbox sandbox;
  KeyServer server;
};

// --- stored peers --------------------------------------------------------------------

// A stored device row.
inline void storeDevice(const std::string& id, const std::string& osType, const std::string& profileName,
                        const std::string& phone = {}) {
  ASSERT_TRUE(fv::DeviceDB().insert(
      fv::DeviceDBData(id, phone, profileName, "Model " + profileName, osType, false)));
}

// One transfer record for each of `ids`, the first the newest, a minute
// apart, all within the last week (so ranked in this order).
inline void recordTransfers(const std::vector<std::string>& ids) {
  const std::string path = fv::TransferHistoryDB().path();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ASSERT_TRUE(execSql(path, "INSERT INTO ftha (device_id, transfer_key, transfer_mode, create_date) VALUES ('" +
                                  ids[i] + "', 'k', 'send', datetime('now', '-" + std::to_string(i + 1) +
                                  " minutes'))"))
        << ids[i];
  }
}

// --- the transfer session --------------------------------------------------------

// Records what a TransferManager tells its delegate; `onReport` lets a test
// act on a report.
class SessionDelegate : public fv::TransferManagerDelegate {
 public:
  void TransferManagerOnNotify(fv::TaskState state, fv::DetailedState detailedState,
                               const platform::Value&) override {
    reports.push_back({state, detailedState});
    if (auto callback = onReport) callback(Report{state, detailedState});
  }
  void TransferManagerReadyForUpload() override { ++readyForUpload; }
  void TransferManagerReadyForFiles() override { ++readyForFiles; }
  void TransferManagerSavedToPhotosAlbum(int index) override { savedToAlbum.push_back(index); }

  // The forwarded reports of state Finished or Error.
  Reports ends() const {
    Reports out;
    for (const auto& r : reports)
      if (r.state == fv::TaskState::Finished || r.state == fv::TaskState::Error) out.push_back(r);
    return out;
  }
  bool has(fv::TaskState state, fv::DetailedState detailedState) const {
    return std::find(reports.begin(), reports.end(), Report{state, detailedState}) != reports.end();
  }

  Reports reports;
  int readyForUpload = 0;
  int readyForFiles = 0;
  std::vector<int> savedToAlbum;
  std::function<void(Report)> onReport;
};

// One stored history row, as the boxes read it.
struct HistoryRow {
  std::string key, mode, path, name, length, state, detailedState, expiresTime, link, succeedCount, thumbFilePath;
};

// The rows of the current sandbox's history, oldest first.
inline std::vector<HistoryRow> historyRows() {
  std::vector<HistoryRow> rows;
  auto db = platform::sqlite::Database::open(fv::HistoryDBUtils::path());
  // The session's thumbnails are named in the background: a read may meet
  // that write.
  if (!db.ok() || !db->setBusyTimeout(std::chrono::seconds(10)).ok()) return rows;
  auto statement = db->prepare(
      "SELECT KEY, TRANSFER_MODE, FILE_PATH, FILE_NAME, FILE_LENGTH, TRNASFERRED_STATE, TRNASFERRED_DETAILEDSTATE, "
      "EXPIRES_TIME, LINK, SUCCEED_COUNT, THUMBNAIL_FILE_PATH FROM HISTORY ORDER BY ID");
  if (!statement.ok()) return rows;
  for (;;) {
    auto step = statement->step();
    if (!step.ok() || *step != platform::sqlite::Step::Row) break;
    HistoryRow row;
    std::string* columns[] = {&row.key,          &row.mode, &row.path,         &row.name,
                              &row.length,       &row.state, &row.detailedState, &row.expiresTime,
                              &row.link,         &row.succeedCount, &row.thumbFilePath};
    for (int i = 0; i < 11; ++i) *columns[i] = statement->columnText(i);
    rows.push_back(std::move(row));
  }
  return rows;
}

// The rows of the current sandbox's history once each names its thumbnail,
// which the session writes in the background after its end.
inline std::vector<HistoryRow> historyRowsWithThumbnails() {
  std::vector<HistoryRow> rows;
  EXPECT_TRUE(waitForBackground([&] {
    rows = historyRows();
    return std::all_of(rows.begin(), rows.end(), [](const HistoryRow& row) { return !row.thumbFilePath.empty(); });
  })) << "a history row names no thumbnail";
  return rows;
}

// The usage reporter's record of calls put back as it was when the scope
// ends: it keeps the latest calls only, and the tests after a test that
// reports many need it as they would have found it.
class ScopedUsageRecord {
 public:
  ScopedUsageRecord() : before_(fv::StatusEvent::sharedInstance().recordedCalls()) {}
  ~ScopedUsageRecord() { fv::StatusEvent::sharedInstance().restoreRecordedCalls(before_); }
  ScopedUsageRecord(const ScopedUsageRecord&) = delete;
  ScopedUsageRecord& operator=(const ScopedUsageRecord&) = delete;

 private:
  std::vector<fv::StatusEvent::Call> before_;
};

// The usage calls reported since the mark was made: every one, or the
// session's events (transfers started and ended, network errors), each as
// "name(arguments)". Not by the record's size: once the reporter's record is
// full, a new call pushes the oldest out and the size stays the same.
class UsageMark {
 public:
  std::vector<fv::StatusEvent::Call> calls() const {
    return fv::StatusEvent::sharedInstance().recordedCallsSince(count_);
  }

  std::vector<std::string> sessionEvents() const {
    std::vector<std::string> events;
    for (const auto& call : calls()) {
      if (!call.method.starts_with("onStart") && !call.method.starts_with("onEnd") &&
          call.method != "onNetworkError")
        continue;
      std::string text = call.method + "(";
      for (std::size_t a = 0; a < call.arguments.size(); ++a) {
        const auto& argument = call.arguments[a];
        if (a > 0) text += ", ";
        text += argument.isBool() ? (argument.asBool() ? "true" : "false") : argument.description();
      }
      events.push_back(text + ")");
    }
    return events;
  }

 private:
  std::uint64_t count_ = fv::StatusEvent::sharedInstance().recordedCallCount();
};

// The English texts of transfer/ in the main bundle while it lives; empty
// again afterwards.
class ScopedTransferStrings {
 public:
  ScopedTransferStrings() { platform::Bundle::main().setLocalizedStrings(fv::transferEnglishStrings()); }
  ~ScopedTransferStrings() { platform::Bundle::main().setLocalizedStrings({}); }
  ScopedTransferStrings(const ScopedTransferStrings&) = delete;
  ScopedTransferStrings& operator=(const ScopedTransferStrings&) = delete;
};

// The alert texts of the local notifications presented so far.
inline std::vector<std::string> presentedNotificationTexts() {
  std::vector<std::string> texts;
  for (const auto& n : platform::Application::sharedApplication().presentedLocalNotifications())
    texts.push_back(n.alertBody);
  return texts;
}

}  // namespace fvtest
