// Transfer sessions end to end over the local key server, two devices each
// in a sandbox of its own, end-to-end encrypted as the application sends by
// default: parked on the server and received by its typed key (six words)
// in one process on the manual clock; sent live to a receiving device that
// runs in a child process and types the two-word key, on the real clock.
// Neither the content nor a name reaches the server.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/DataTestSupport.h"
#include "data/db/DeviceDB.h"
#include "data/db/TransferHistoryDB.h"
#include "data/base/InternalStorageUtils.h"
#include "data/prefs/PrefDeviceInfo.h"
#include "data/prefs/PrefManager.h"
#include "e2e/Keys.h"
#include "engine/EngineTestSupport.h"
#include "platform/core/Json.h"
#include "platform/security/Digest.h"
#include "platform/storage/FileManager.h"
#include "platform/ui/views/Application.h"
#include "testing/ChildProcess.h"
#include "testing/keyserver/KeyServer.h"
#include "transfer/TransferTestSupport.h"
#include "transfer/session/TransferManager.h"

namespace fv {
namespace {

using namespace fvtest;
using platform::FileManager;

// A file's content and name that the server must never hold.
constexpr std::string_view kMarker = "e2e-marker:5c1d0e7a93b24f68ab02";  // 32 bytes
constexpr std::string_view kSecretName = "quarterly-secret-name.txt";

// What a sender picks: a file, a directory holding one file, a contact, and
// a file holding the marker under the secret name.
struct Selection {
  std::vector<CContactPerson> contacts;
  std::vector<AnyFileInfo> files;
  // The names that arrive, in list order, and the SHA-256 of each.
  std::vector<std::string> names;
  std::vector<std::string> digests;
};

Selection pick(const std::string& folder) {
  const std::string notes = folder + "/notes.txt";
  const std::string docs = folder + "/Docs";
  (void)FileManager::createDirectory(docs, platform::Intermediates::Create);
  writeTestFile(notes, 5000, 1);
  writeTestFile(docs + "/inner.bin", 300'000, 2);
  const std::string secret = folder + "/" + std::string(kSecretName);
  const auto marker = platform::byteView(kMarker);
  (void)FileManager::writeAtomically(secret, {marker.data(), marker.size()}, 0600, platform::ModeFromUmask::Apply);
  platform::Person ann;
  ann.recordId = 7;
  ann.firstName = "Ann";
  ann.lastName = "Lee";
  ann.phones.push_back({"mobile", "+1 555 0100"});
  Selection selection;
  selection.contacts.emplace_back(ann);
  selection.files = {AnyFileInfo("notes.txt", notes), AnyFileInfo("Docs", docs),
                     AnyFileInfo(std::string(kSecretName), secret)};
  selection.names = {"Ann Lee.vcf", "notes.txt", "Docs/inner.bin", std::string(kSecretName)};
  selection.digests = {platform::hexEncode(platform::sha256(platform::byteView(selection.contacts[0].getVCardContent()))),
                       sha256OfFile(notes), sha256OfFile(docs + "/inner.bin"), sha256OfFile(secret)};
  return selection;
}

// The rows of the current sandbox's history as (mode, key, name, detailed state).
std::vector<std::vector<std::string>> rowsOf(const std::vector<HistoryRow>& rows) {
  std::vector<std::vector<std::string>> out;
  for (const auto& row : rows) out.push_back({row.mode, row.key, row.name, row.detailedState});
  return out;
}

std::vector<std::vector<std::string>> expectedRows(const std::string& mode, const std::string& key,
                                                   const std::vector<std::string>& names) {
  std::vector<std::vector<std::string>> out;
  for (const auto& name : names) out.push_back({mode, key, name, "STATE_FINISHED_SUCCESS"});
  return out;
}

// Transfers of the current sandbox with `deviceId` in `word` mode.
std::int64_t peerRecords(const std::string& deviceId, const std::string& key, const std::string& word) {
  return scalar(TransferHistoryDB().path(), "SELECT COUNT(*) FROM ftha WHERE device_id = '" + deviceId +
                                                "' AND transfer_key = '" + key + "' AND transfer_mode = '" + word +
                                                "'");
}

// Whether the stored device came back from the friend search (which
// fills in its system).
bool isLookedUp(const std::string& deviceId) {
  auto device = DeviceDB().selectDevice(deviceId);
  return device && device->osType() && !device->osType()->empty();
}

// Whether `searcher` asked the key server about `peer`.
bool searchedFor(const KeyServer& server, const std::string& searcher, const std::string& peer) {
  for (const auto& request : server.requests("friend/search"))
    if (request.deviceId == searcher && request.body["device"] == platform::Value::array({peer})) return true;
  return false;
}

class TransferSessionTest : public DeviceTest {
 protected:
  TransferSessionTest() {
    platform::Application::sharedApplication().reset();
    PrefManager::setSaveToAlbum(false);
  }
};

// The names of the streams the server holds for `key`.
std::vector<std::string> streamNames(const KeyServer& server, const std::string& key) {
  std::vector<std::string> names;
  if (auto held = server.inspectKey(key))
    for (const auto& file : held->files) names.push_back(file.name);
  return names;
}

// The typed key with its last word changed to another word of the list.
std::string withAnotherLastWord(const std::string& typed) {
  const std::string last = typed.substr(typed.rfind(' ') + 1);
  return typed.substr(0, typed.rfind(' ') + 1) + (last == "acorn" ? "zebra" : "acorn");
}

TEST_F(TransferSessionTest, ASendSwitchedToTheServerIsReceivedInAnotherSandboxByItsTypedKeyAlone) {
  // The sender's waits move on the test's clock; stopped before the
  // receive, whose slow parts (the slot's Argon2id under sanitizers) would
  // otherwise let the clock run past the parked key's life while other
  // tasks sleep on it.
  std::optional<ClockStepper> stepper(std::in_place, time.clock(), 1.0);
  const Selection selection = pick(sandbox.sandbox().temporaryDirectory());
  auto senderReports = std::make_shared<SessionDelegate>();
  auto sender = TransferManager::initWithDelegate(senderReports);
  sender->runUpload2DeviceWithImages({}, selection.contacts, selection.files, {});
  pumpUntil([&] { return sender->key() && !sender->key()->empty(); });
  const std::string key = *sender->key();
  sender->runUpload2ServerWithWishKey(key, std::nullopt);
  pumpUntil([&] { return sender->isFinished(); });
  ASSERT_EQ(senderReports->ends(), (Reports{{TaskState::Finished, DetailedState::FinishedSuccess}}));
  EXPECT_EQ(sender->key(), key) << "parked under the key the devices were shown";
  stepper.reset();
  EXPECT_EQ(server.requests("key/update/").size(), 1u);
  EXPECT_EQ(rowsOf(historyRows()), expectedRows("UPLOAD_TO_SERVER", key, selection.names));
  EXPECT_EQ(scalar(TransferHistoryDB().path(), "SELECT COUNT(*) FROM ftha"), 0) << "parked: no peer device";
  const std::string senderId = PrefDeviceInfo::sharedInstance()->did().value_or("");
  ASSERT_FALSE(senderId.empty());
  // Encrypted: the server holds the sealed list and one stream a file, by
  // position, and the key's parked words open it once its slot is kept.
  EXPECT_TRUE(sender->isEncrypted());
  EXPECT_EQ(streamNames(server, key), (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  pumpUntil([&] { return sender->typedKey().has_value(); });
  const std::string typed = *sender->typedKey();
  auto read = e2e::parseTypedKey(typed);
  ASSERT_TRUE(read.ok()) << typed;
  EXPECT_EQ(read->lookedUp, key);
  EXPECT_EQ(read->kind, e2e::KeyKind::TypedParked) << typed;
  const std::string link = sender->getLink().value_or("");
  EXPECT_EQ(link.substr(0, link.find('#')), server.baseUrl() + "r/" + key) << link;
  EXPECT_EQ(link.size() - link.find('#') - 1, 22u) << "the link's secret in its fragment: " << link;

  std::string receiverId;
  {
    // Another device: its own sandbox, and no login of the first one.
    forgetProcessLogin();
    platform::ScopedTemporarySandbox receiverBox;
    PrefManager::setApiServer(server.apiBaseUrl());
    PrefDeviceInfo::sharedInstance()->reload();
    auto receiverReports = std::make_shared<SessionDelegate>();
    auto receiver = TransferManager::initWithDelegate(receiverReports);
    const std::string documents = InternalStorageUtils::getDefaultDownloadDirectory();
    // What does not open the key fails the receive saying why, and writes nothing.
    struct Refusal {
      std::string given;
      const char* said;
    };
    const Refusal refusals[] = {
        {key, "digits alone cannot open it"},
        {withAnotherLastWord(typed), "words do not match"},
        {link.substr(0, link.find('#') + 1) + "AAECAwQFBgcICQoLDA0ODw", ""},
    };
    for (const auto& refusal : refusals) {
      receiver->runDownload(refusal.given, true);
      pumpUntil([&] { return receiver->isFinished(); });
      EXPECT_TRUE(receiver->isFailed()) << refusal.given;
      const std::string why = receiver->keyFailure().value_or("(none)");
      EXPECT_NE(why.find(refusal.said), std::string::npos) << refusal.given << ": " << why;
      for (const auto& name : selection.names)
        EXPECT_FALSE(FileManager::fileExists(documents + "/" + name)) << refusal.given << " wrote " << name;
    }
    receiverReports = std::make_shared<SessionDelegate>();
    receiver = TransferManager::initWithDelegate(receiverReports);
    receiver->runDownload(typed, true);
    pumpUntil([&] { return receiver->isFinished(); });
    ASSERT_EQ(receiverReports->ends(), (Reports{{TaskState::Finished, DetailedState::FinishedSuccess}}));
    receiverId = PrefDeviceInfo::sharedInstance()->did().value_or("");
    pumpUntil([&] { return isLookedUp(senderId) && searchedFor(server, receiverId, senderId); });

    const auto files = receiver->getFiles();
    ASSERT_EQ(files.size(), selection.names.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
      EXPECT_EQ(files[i]->path(), documents + "/" + selection.names[i]);
      EXPECT_EQ(sha256OfFile(documents + "/" + selection.names[i]), selection.digests[i]) << selection.names[i];
    }
    EXPECT_EQ(rowsOf(historyRows()), expectedRows("RECEIVE", key, selection.names));
    EXPECT_EQ(peerRecords(senderId, key, "recv"), 1);
    receiver.reset();
    forgetProcessLogin();
  }
  EXPECT_NE(receiverId, senderId);
}

#ifdef FERRO_SESSION_RECEIVER
// The current sandbox is the one at `home` while this object lives.
class ScopedSandboxAt {
 public:
  explicit ScopedSandboxAt(const std::string& home)
      : previous_(platform::Sandbox::setCurrent(platform::Sandbox::create(home))) {}
  ~ScopedSandboxAt() { platform::Sandbox::setCurrent(previous_); }
  ScopedSandboxAt(const ScopedSandboxAt&) = delete;
  ScopedSandboxAt& operator=(const ScopedSandboxAt&) = delete;

 private:
  std::shared_ptr<platform::Sandbox> previous_;
};

// "name: value" lines of the child, until its "done:" line.
std::map<std::string, std::vector<std::string>> readReport(ChildProcess& child) {
  std::map<std::string, std::vector<std::string>> report;
  for (std::string line = child.readLine(std::chrono::seconds(60)); !line.empty();
       line = child.readLine(std::chrono::seconds(60))) {
    const auto colon = line.find(": ");
    if (colon == std::string::npos) continue;
    report[line.substr(0, colon)].push_back(line.substr(colon + 2));
    if (line.starts_with("done: ")) break;
  }
  return report;
}

TEST(TransferSessionLiveTest, FilesSentToADeviceArriveInAnotherProcess) {
  TemporaryDirectory dir("session-live");
  KeyServerOptions options;  // on the real clock
  options.dataDirectory = dir.path() / "server";
  KeyServer server(options);
  const std::string receiverHome = (dir.path() / "receiver").string();
  platform::ScopedTemporarySandbox senderBox;
  KeyServerTask::setAuthToken(std::nullopt);
  KeyServerTask::setLastUserId(std::nullopt);
  PrefManager::setApiServer(server.apiBaseUrl());
  PrefManager::setSaveToAlbum(false);
  PrefDeviceInfo::sharedInstance()->reload();
  platform::Application::sharedApplication().reset();

  const Selection selection = pick(senderBox.sandbox().temporaryDirectory());
  auto senderReports = std::make_shared<SessionDelegate>();
  auto sender = TransferManager::initWithDelegate(senderReports);
  sender->runUpload2DeviceWithImages({}, selection.contacts, selection.files, {});
  pumpUntil([&] { return sender->key() && !sender->key()->empty(); });
  const std::string key = *sender->key();
  // The two-word key, which the receiver types.
  pumpUntil([&] { return sender->typedKey().has_value(); });
  const std::string typed = *sender->typedKey();
  auto read = e2e::parseTypedKey(typed);
  ASSERT_TRUE(read.ok()) << typed;
  EXPECT_EQ(read->lookedUp, key);
  EXPECT_EQ(read->kind, e2e::KeyKind::DeviceToDevice) << typed;

  const std::string errorLog = (dir.path() / "receiver.log").string();
  ChildProcess child(FERRO_SESSION_RECEIVER, {"--home", receiverHome, "--server", server.apiBaseUrl(), typed},
                     errorLog);
  pumpUntil([&] { return sender->isFinished(); }, std::chrono::seconds(90));
  auto report = readReport(child);
  EXPECT_EQ(child.waitForExit(), 0) << "log: " << errorLog;
  ASSERT_EQ(report["done"], std::vector<std::string>{"FINISHED_SUCCESS"}) << "log: " << errorLog;
  ASSERT_EQ(senderReports->ends(), (Reports{{TaskState::Finished, DetailedState::FinishedSuccess}}));
  const std::string senderId = PrefDeviceInfo::sharedInstance()->did().value_or("");
  const std::string receiverId = report["device"].at(0);
  EXPECT_EQ(report["peer"], std::vector<std::string>{senderId});
  // Neither the marker nor its name ever reached the server's disk.
  std::string held;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path() / "server"))
    if (entry.is_regular_file())
      held.append(std::istreambuf_iterator<char>(std::ifstream(entry.path(), std::ios::binary).rdbuf()), {});
  EXPECT_EQ(held.find(kMarker), std::string::npos);
  EXPECT_EQ(held.find(kSecretName), std::string::npos);

  // The sender's side: its history, the receiver as its peer, looked up.
  pumpUntil([&] { return isLookedUp(receiverId) && searchedFor(server, senderId, receiverId); });
  EXPECT_EQ(rowsOf(historyRows()), expectedRows("SEND_TO_DEVICES", key, selection.names));
  EXPECT_EQ(peerRecords(receiverId, key, "send"), 1);
  sender.reset();

  // The receiver's side, read from its sandbox.
  EXPECT_TRUE(searchedFor(server, receiverId, senderId));
  ScopedSandboxAt receiverBox(receiverHome);
  const std::string documents = InternalStorageUtils::getDefaultDownloadDirectory();
  ASSERT_EQ(report["received"].size(), selection.names.size());
  for (std::size_t i = 0; i < selection.names.size(); ++i) {
    EXPECT_EQ(report["received"][i], documents + "/" + selection.names[i]);
    EXPECT_EQ(sha256OfFile(documents + "/" + selection.names[i]), selection.digests[i]) << selection.names[i];
  }
  EXPECT_EQ(rowsOf(historyRows()), expectedRows("RECEIVE", key, selection.names));
  EXPECT_EQ(peerRecords(senderId, key, "recv"), 1);
  EXPECT_TRUE(isLookedUp(senderId));
  KeyServerTask::setAuthToken(std::nullopt);
}
#endif

}  // namespace
}  // namespace fv
