// ferrovane-server as a child process, on 127.0.0.2 with a public URL naming
// that address: real clients (the ferrovane command) move files through it,
// and hostile requests meet its limits. One server serves the whole binary;
// tests that stop, kill or reconfigure a server start their own.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>

#include <csignal>

#include <atomic>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "engine/EngineTestSupport.h"
#include "platform/core/Url.h"
#include "platform/core/Data.h"
#include "platform/security/Digest.h"
#include "server/ServerTestFaults.h"
#include "server/ServerTestSupport.h"
#include "server/store/PostgresStore.h"
#include "testing/TemporaryDirectory.h"
#include "testing/TestCertificates.h"
#include "platform/storage/Sqlite.h"
#include "platform/security/Random.h"
#include "testing/postgres/PostgresServer.h"

namespace fvserver {
namespace {

using fvtest::ApiClient;
using fvtest::createKey;
using fvtest::fileList;
using fvtest::files;
using fvtest::negotiate;
using fvtest::RawConnection;
using fvtest::RawReply;
using fvtest::ServerProcess;

// A fault a server noted fails the test it ran for.
const bool kServerFaultsFail = fvtest::failTestsOnServerFaults();
using fvtest::TestDisk;
using fvtest::TlsConnection;
using fvtest::TestDevice;
using platform::Array;
using platform::Dictionary;
using platform::Value;

constexpr const char* kSharedConfiguration =
    "header_timeout_seconds = 1\n"
    "idle_timeout_seconds = 5\n"
    "max_connections_per_address = 8\n"
    "lookups_per_minute = 1000\n"
    "address_lookups_per_minute = 1000\n"
    "wrong_keys_per_minute = 3\n"
    "address_wrong_keys_per_minute = 3\n"
    "server_wrong_keys_per_minute = 100000\n"
    "registrations_per_hour = 1000\n"
    "device_quota_bytes = 16000000\n"
    "max_lifetime_seconds = 7200\n"
    "max_files_per_key = 100\n"
    "pairing_wait_seconds = 1\n"
    "sweep_interval_seconds = 0.2\n"
    "relay_window_bytes = 1048576\n";

fvtest::TemporaryDirectory& sharedFolder() {
  static fvtest::TemporaryDirectory folder("server-test");
  return folder;
}

ServerProcess& sharedServer() {
  static ServerProcess server(sharedFolder().file("shared"), kSharedConfiguration);
  return server;
}

// Each test comes from a loopback address of its own, so that the budgets
// one test spends never limit another.
std::string sourceAddress() {
  static int next = 10;
  return "127.0.0." + std::to_string(next++);
}

template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The path of a URL the server handed out, after checking it names the server.
std::string pathOf(const ServerProcess& server, const std::string& url) {
  EXPECT_TRUE(url.starts_with(server.url())) << url;
  return fvtest::pathOfUrl(server, url);
}

// A value of the server's /metrics; -1 when it is not there.
int64_t metric(const ServerProcess& server, const std::string& name) {
  ApiClient client(server, "127.0.0.1");
  const std::string text = client.call("GET", "/metrics", "").body;
  for (const auto& line : platform::split(text, "\n")) {
    if (line.starts_with(name + " ")) return platform::parseInt64(line.substr(name.size() + 1)).value_or(-1);
  }
  return -1;
}

// Every file the server keeps has a name it made: digits, maybe ".part".
void expectOnlyServerMadeNames(const std::filesystem::path& data) {
  const std::regex made("[0-9]+(\\.part|\\.relay)?");
  for (const auto& folder : std::filesystem::directory_iterator(data / "files")) {
    EXPECT_TRUE(std::regex_match(folder.path().filename().string(), std::regex("[0-9a-f]{32}"))) << folder.path();
    for (const auto& file : std::filesystem::directory_iterator(folder.path())) {
      EXPECT_TRUE(std::regex_match(file.path().filename().string(), made)) << file.path();
    }
  }
}

// The ferrovane command as a user runs it; its output and exit code.
struct CommandRun {
  std::unique_ptr<fvtest::ChildProcess> process;
  std::string output;

  std::string readUntil(std::string_view prefix) {
    for (;;) {
      std::string line = process->readLine(std::chrono::seconds(60));
      if (line.empty()) return "";
      output += line + "\n";
      if (line.starts_with(prefix)) return line.substr(prefix.size());
    }
  }
  int finish() {
    while (!readUntil("\x01").empty()) {
    }
    return process->waitForExit();
  }
};

CommandRun ferrovane(std::vector<std::string> arguments) {
  return CommandRun{std::make_unique<fvtest::ChildProcess>(FERROVANE_EXECUTABLE, std::move(arguments)), ""};
}

// --- real clients ------------------------------------------------------------------

TEST(ServerWithClients, TwoHomesMoveFilesThroughAServerOnAnotherLoopbackAddress) {
  ServerProcess& server = sharedServer();
  fvtest::TemporaryDirectory dir("server-homes");
  const std::string small = (dir.path() / "notes.txt").string();
  const std::string big = (dir.path() / "video.bin").string();
  fvtest::writeTestFile(small, 1000, 1);
  fvtest::writeTestFile(big, 3'000'000, 2);
  const std::string senderHome = (dir.path() / "sender").string();
  const std::string receiverHome = (dir.path() / "receiver").string();

  struct Case {
    const char* what;
    bool park;
  } cases[] = {{"parked on the server", true}, {"device to device, through the relay", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string received = (dir.path() / (c.park ? "parked" : "relayed")).string();
    std::filesystem::create_directories(received);
    std::vector<std::string> send{"send", "--plain", "--server", server.apiUrl(), "--home", senderHome};
    if (c.park) send.push_back("--park");
    send.push_back(small);
    send.push_back(big);
    CommandRun sender = ferrovane(send);
    const std::string key = sender.readUntil("key: ");
    ASSERT_FALSE(key.empty()) << sender.output;
    if (c.park) {
      ASSERT_EQ(sender.finish(), 0) << sender.output;
    }

    CommandRun receiver =
        ferrovane({"receive", "--server", server.apiUrl(), "--home", receiverHome, "-o", received, "-y", key});
    EXPECT_EQ(receiver.finish(), 0) << receiver.output;
    if (!c.park) {
      EXPECT_EQ(sender.finish(), 0) << sender.output;
    }
    for (const auto& source : {small, big}) {
      const auto name = std::filesystem::path(source).filename().string();
      EXPECT_EQ(fvtest::sha256OfFile(received + "/" + name), fvtest::sha256OfFile(source))
          << name;
    }
  }
  expectOnlyServerMadeNames(server.data());
}

TEST(ServerWithClients, EveryUrlTheServerHandsOutIsBuiltFromThePublicUrl) {
  ServerProcess& server = sharedServer();
  ApiClient client(server, sourceAddress());
  const TestDevice owner = client.device("owner");
  const TestDevice receiver = client.device("receiver");
  RawReply created = createKey(client, owner, files({{"a.txt", 3}}));
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string key = created.json()["key"].asString();
  EXPECT_EQ(created.json()["server"].asString(), server.url() + "files/");
  EXPECT_EQ(created.json()["link"].asString(), server.url() + "r/" + key);
  RawReply search = client.api("key/search/" + key, Dictionary{}, receiver.bearer());
  EXPECT_EQ(search.json()["server"].asString(), server.url() + "files/");
  RawReply sent = fileList(client, owner, "send", key);
  ASSERT_EQ(sent.json()["state"].asString(), "transfer") << sent.body;
  EXPECT_TRUE(sent.json()["file"][0]["url"].asString().starts_with(server.url() + "data/")) << sent.body;
  for (const auto& reply : {created, search, sent}) {
    EXPECT_EQ(reply.body.find("127.0.0.1"), std::string::npos) << reply.body;
  }
}

// --- hostile input -----------------------------------------------------------------

TEST(ServerLimits, SlowHeadersLoseTheirConnectionWhileOthersAreServed) {
  ServerProcess& server = sharedServer();
  const std::string source = sourceAddress();
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::make_unique<RawConnection>(server.address(), server.port(), source));
    slow.back()->send("GET /health HTTP/1.1\r\n");
  }
  // One byte at a time: the header never ends within the header time-out.
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    for (auto& connection : slow) connection->send("X");
    ApiClient other(server, sourceAddress());
    RawReply health = other.call("GET", "/health", "");
    EXPECT_EQ(health.status, 200);
  }
  for (auto& connection : slow) EXPECT_TRUE(connection->closedWithin(std::chrono::seconds(5)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(ServerLimits, OversizedRequestsAreRefusedUnread) {
  ServerProcess& server = sharedServer();
  ApiClient client(server, sourceAddress());
  const TestDevice device = client.device();

  // 400 MB announced: refused at once, without waiting for a byte of it.
  RawConnection huge(server.address(), server.port(), client.source());
  huge.send("POST /api/v1/key/create HTTP/1.1\r\nHost: test\r\n" + device.bearer() +
            "\r\nContent-Length: 400000000\r\n\r\n");
  EXPECT_EQ(huge.read(std::chrono::seconds(5)).status, 413);

  // The same in chunks with no length announced (to an endpoint that takes
  // no file list: 2.5 MB is past its limit).
  RawConnection chunked(server.address(), server.port(), client.source());
  chunked.send("POST /api/v1/device/update HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n");
  const std::string piece(64 * 1024, 'x');
  for (int i = 0; i < 40 && chunked.send("10000\r\n" + piece + "\r\n"); ++i) {
  }
  EXPECT_EQ(chunked.read(std::chrono::seconds(5)).status, 413);

  // A header larger than the limit.
  RawConnection header(server.address(), server.port(), client.source());
  header.send("GET /health HTTP/1.1\r\nHost: test\r\nX-Padding: " + std::string(64 * 1024, 'a') + "\r\n\r\n");
  EXPECT_EQ(header.read(std::chrono::seconds(5)).status, 431);
}

// A refusal answered before the body is read (a data path that names no
// upload) still reaches a client that sends its whole body before it reads:
// the server drops the body for a while rather than resetting the
// connection under the reply.
TEST(ServerLimits, ARefusalBeforeTheBodyReachesAClientThatSendsItsWholeBodyFirst) {
  ServerProcess& server = sharedServer();
  ApiClient client(server, sourceAddress());
  RawConnection put(server.address(), server.port(), client.source());
  const size_t size = 24 << 20;
  ASSERT_TRUE(put.send("PUT /data/00000000000000000000000000000000/0 HTTP/1.1\r\nHost: test\r\nContent-Length: " +
                       std::to_string(size) + "\r\n\r\n"));
  EXPECT_TRUE(put.send(std::string(size, 'r'))) << "the connection was reset under the body";
  const RawReply refused = put.read(std::chrono::seconds(10));
  EXPECT_GE(refused.status, 400) << refused.body;
  EXPECT_LT(refused.status, 500) << refused.body;
  EXPECT_TRUE(put.closedWithin(std::chrono::seconds(10)));
}

TEST(ServerLimits, AClientThatAsksLeaveToSendItsBodyGetsIt) {
  ServerProcess& server = sharedServer();
  ApiClient client(server, sourceAddress());
  RawConnection connection(server.address(), server.port(), client.source());
  const std::string body = "{\"profile_name\":\"patient\"}";
  connection.send("POST /api/v1/device/create HTTP/1.1\r\nHost: test\r\nContent-Type: application/json\r\n"
                  "Expect: 100-continue\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n");
  EXPECT_EQ(connection.read(std::chrono::seconds(5)).status, 100);
  connection.send(body);
  RawReply created = connection.read(std::chrono::seconds(5));
  EXPECT_EQ(created.status, 200);
  EXPECT_FALSE(created.json()["device_id"].asString().empty()) << created.body;
}

TEST(ServerLimits, KeyRequestsBeyondTheLimitsAreRefusedAndMakeNoFiles) {
  ServerProcess& server = sharedServer();
  ApiClient client(server, sourceAddress());
  const TestDevice device = client.device();
  auto folders = [&] {
    return std::distance(std::filesystem::directory_iterator(server.data() / "files"),
                         std::filesystem::directory_iterator());
  };
  const auto before = folders();

  Array many;
  for (int i = 0; i < 20'000; ++i) many.push_back(Dictionary{{"name", "f" + std::to_string(i)}, {"size", 1ll << 40}});
  struct Case {
    const char* what;
    Array files;
    int status;
  } cases[] = {
      {"20,000 files of 1 TB", many, 413},
      {"more than the device's quota", files({{"big.bin", 17'000'000}}), 507},
      {"a name with NUL", files({{std::string("a\0b", 3), 1}}), 400},
      {"an empty name", files({{"", 1}}), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(createKey(client, device, c.files).status, c.status);
  }
  EXPECT_EQ(folders(), before);
}

// A folder of many small files, at the server's default limits: a key of
// 100,000 files is made and each of its files is reached by its index; one
// file more, or a list past the byte limit however few its files, is
// refused with a reason.
TEST(ServerLimits, AKeyOfAHundredThousandFilesIsTakenAndListsPastTheLimitsAreRefused) {
  fvtest::TemporaryDirectory dir("server-many-files");
  ServerProcess server(dir.file("data"), "");
  ApiClient client(server, "127.0.0.1");
  const TestDevice device = client.device();
  auto listOf = [](size_t count, size_t nameBytes) {
    Array list;
    for (size_t i = 0; i < count; ++i) {
      std::string name = "f" + std::to_string(i);
      name.resize(std::max(name.size(), nameBytes), 'n');
      list.push_back(Dictionary{{"name", name}, {"size", 1}});
    }
    return list;
  };
  struct Case {
    const char* what;
    Array files;
    int status;
    const char* reason;
  } cases[] = {
      {"100,000 files", listOf(100'000, 0), 200, ""},
      {"100,001 files", listOf(100'001, 0), 413, "too many files for one key"},
      {"9 MB of names in 1,000 files", listOf(1'000, 9'000), 413, "the file list is too large"},
  };
  std::string key;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const RawReply reply = createKey(client, device, c.files);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_NE(reply.body.find(c.reason), std::string::npos) << reply.body;
    if (reply.status == 200) key = reply.json()["key"].asString();
  }
  ASSERT_FALSE(key.empty());
  const RawReply list = negotiate(client, device, "send", key);
  ASSERT_EQ(list.json()["file"].count(), 100'000u) << list.body.substr(0, 200);
  for (size_t index : {size_t{0}, size_t{54'321}, size_t{99'999}}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(client.call("PUT", pathOf(server, list.json()["file"][index]["url"].asString()), "x").status, 200);
  }
}

// Each listed file holds memory for its key's life: one device's live keys
// list at most so many together, parked or device to device, and a key that
// ends gives its files back.
TEST(ServerLimits, ADevicesLiveKeysListOnlySoManyFilesTogether) {
  fvtest::TemporaryDirectory dir("server-listed-files");
  ServerProcess server(dir.file("data"), "max_listed_files_per_device = 10\n");
  ApiClient client(server, "127.0.0.1");
  const TestDevice device = client.device();
  const TestDevice other = client.device();
  auto listOf = [](int count) {
    Array list;
    for (int i = 0; i < count; ++i) list.push_back(Dictionary{{"name", "f" + std::to_string(i)}, {"size", 1}});
    return list;
  };
  const RawReply six = createKey(client, device, listOf(6));
  ASSERT_EQ(six.status, 200) << six.body;
  EXPECT_EQ(createKey(client, device, listOf(4), 600, false).status, 200);
  const RawReply past = createKey(client, device, listOf(1));
  EXPECT_EQ(past.status, 413);
  EXPECT_NE(past.body.find("too many files"), std::string::npos) << past.body;
  EXPECT_EQ(createKey(client, other, listOf(10)).status, 200) << "another device has its own";
  ASSERT_EQ(client.api("key/delete/" + six.json()["key"].asString(), Dictionary{}, device.bearer()).status, 200);
  EXPECT_TRUE(eventually([&] { return createKey(client, device, listOf(6)).status == 200; }));
}

TEST(ServerLimits, DiskReserveKeysPerDeviceAndLoginsAreBudgeted) {
  fvtest::TemporaryDirectory dir("server-reserve");
  // A reserve no disk has.
  ServerProcess server(dir.file("data"),
                       "free_disk_reserve_bytes = 1000000000000000000\n"
                       "max_keys_per_device = 2\n"
                       "logins_per_hour = 3\n");
  ApiClient client(server, "127.0.0.1");
  const TestDevice device = client.device();
  EXPECT_EQ(createKey(client, device, files({{"a", 1}}), 3600, /*parked=*/true).status, 507);
  // A relay's disk is bounded by its window: device-to-device keys can be
  // made, but no byte is put while the disk is below the reserve...
  RawReply relayed = createKey(client, device, files({{"a", 1}}), 3600, /*parked=*/false);
  EXPECT_EQ(relayed.status, 200);
  const TestDevice receiver = client.device();
  const std::string relayedKey = relayed.json()["key"].asString();
  RawConnection asking(server.address(), server.port());
  asking.send(fvtest::rawRequest(
      "POST", "/files/recv",
      platform::jsonEncode(Value(Dictionary{{"key", relayedKey}, {"state", "transfer"}})).value_or(""),
      {receiver.basic(), "Content-Type: application/json"}));
  RawReply sent = fileList(client, device, "send", relayedKey);
  ASSERT_EQ(sent.json()["state"].asString(), "transfer") << sent.body;
  EXPECT_EQ(client.call("PUT", pathOf(server, sent.json()["file"][0]["url"].asString()), "x").status, 507);
  // ... up to the keys one device may hold.
  EXPECT_EQ(createKey(client, device, files({{"a", 1}}), 3600, /*parked=*/false).status, 200);
  RawReply third = createKey(client, device, files({{"a", 1}}), 3600, /*parked=*/false);
  EXPECT_EQ(third.status, 429);
  EXPECT_FALSE(third.header("Retry-After").empty());
  // Logins too are budgeted (the device logged in once already).
  EXPECT_EQ(client.api("auth/device", Dictionary{}, device.basic()).status, 200);
  EXPECT_EQ(client.api("auth/device", Dictionary{}, device.basic()).status, 200);
  EXPECT_EQ(client.api("auth/device", Dictionary{}, device.basic()).status, 429);
}

TEST(ServerLimits, ALifetimeOfABillionSecondsIsCutToTheMaximum) {
  ServerProcess& server = sharedServer();
  ApiClient client(server, sourceAddress());
  const TestDevice device = client.device();
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  RawReply created = createKey(client, device, files({{"a.txt", 1}}), 1'000'000'000);
  ASSERT_EQ(created.status, 200) << created.body;
  const int64_t expires = created.json()["expires_time"].asInt();
  EXPECT_LE(expires, now + 7200 + 5);
  EXPECT_GE(expires, now + 7200 - 5);
}

TEST(ServerLimits, NamesFromClientsNeverBecomeFileNames) {
  ServerProcess& server = sharedServer();
  ApiClient client(server, sourceAddress());
  const TestDevice owner = client.device();
  const TestDevice receiver = client.device();
  const std::vector<std::string> names = {"../../escape.txt", "/etc/passwd", "a/b/c.txt", "bell\x07\x1b[31mred", ".."};
  Array list;
  for (const auto& name : names) list.push_back(Dictionary{{"name", name}, {"size", 4}});
  RawReply created = createKey(client, owner, list);
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string key = created.json()["key"].asString();
  RawReply sent = fileList(client, owner, "send", key);
  for (size_t i = 0; i < names.size(); ++i) {
    RawReply put = client.call("PUT", pathOf(server, sent.json()["file"][i]["url"].asString()), "data");
    EXPECT_EQ(put.status, 200) << names[i];
  }
  expectOnlyServerMadeNames(server.data());
  EXPECT_FALSE(std::filesystem::exists(server.data() / "escape.txt"));

  // The receiver is told the names as they were sent: its client makes
  // them safe, as it must for any server.
  RawReply received = fileList(client, receiver, "recv", key);
  ASSERT_EQ(received.json()["state"].asString(), "transfer") << received.body;
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(received.json()["file"][i]["name"].asString(), names[i]);
  // The access log shows none of it.
  const std::string log = server.log();
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  EXPECT_EQ(log.find("escape"), std::string::npos);
}

TEST(ServerLimits, OnlyTheOwnerChangesAKeyAndOthersLearnNothingOfIt) {
  ServerProcess& server = sharedServer();
  ApiClient client(server, sourceAddress());
  const TestDevice owner = client.device("owner");
  const TestDevice viewer = client.device("viewer");
  RawReply created = createKey(client, owner, files({{"a.txt", 1}}));
  const std::string key = created.json()["key"].asString();
  const Value update = Dictionary{{"timeout", 60}, {"file", files({{"b", 1}})}};

  // Each attempt from a device and an address of its own: every refusal
  // counts as a wrong key.
  struct Case {
    const char* what;
    std::string path;
    Value body;
    int status;
  } cases[] = {
      {"delete another's key: reads like no key", "key/delete/" + key, Dictionary{}, 404},
      {"push another's key", "key/push/" + key, Dictionary{{"target_device_id", viewer.id}}, 404},
      {"take another's key: reads like no key", "key/update/" + key, update, 404},
      {"the same with spaces around", "key/update/%20" + key + "%20", update, 404},
      {"a NUL", "key/update/12345%00", update, 400},
      {"an escape character", "key/update/red%1B%5B31m", update, 400},
      {"a C1 control character", "key/update/a%C2%85b", update, 400},
      {"only spaces", "key/update/%20%20", update, 400},
      {"65 bytes", "key/update/" + std::string(65, 'k'), update, 400},
      {"not UTF-8", "key/update/%FF%FE", update, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ApiClient attacker(server, sourceAddress());
    const TestDevice other = attacker.device("other");
    EXPECT_EQ(attacker.api(c.path, c.body, other.bearer()).status, c.status);
    EXPECT_EQ(fileList(attacker, other, "send", key).json()["state"].asString(), "wrong_key");
  }
  // A receiver's data URL takes no bytes.
  ASSERT_EQ(fileList(client, owner, "send", key).json()["state"].asString(), "transfer");
  RawReply received = fileList(client, viewer, "recv", key);
  ASSERT_EQ(received.json()["state"].asString(), "transfer") << received.body;
  EXPECT_EQ(client.call("PUT", pathOf(server, received.json()["file"][0]["url"].asString()), "x").status, 404);
  // The key is untouched and its owner still rules it.
  EXPECT_EQ(client.api("key/search/" + key, Dictionary{}, viewer.bearer()).status, 200);
  RawReply described = client.api("key/device/" + key, Dictionary{}, viewer.bearer());
  EXPECT_EQ(described.json()["profile_name"].asString(), "owner");
  EXPECT_EQ(described.json()["file_number"].asInt(), 1);
  EXPECT_TRUE(described.json()["device_id"].isNull()) << described.body;
  EXPECT_TRUE(described.json()["device_name"].isNull()) << described.body;
  EXPECT_EQ(described.json()["download_count"].asInt(), 0) << "only the owner learns of receives";
  EXPECT_EQ(fileList(client, viewer, "recv", key, "complete").json()["state"].asString(), "complete");
  EXPECT_EQ(client.api("key/device/" + key, Dictionary{}, owner.bearer()).json()["download_count"].asInt(), 1);
  EXPECT_EQ(client.api("key/device/" + key, Dictionary{}, viewer.bearer()).json()["download_count"].asInt(), 0);
  EXPECT_EQ(client.api("key/delete/" + key, Dictionary{}, owner.bearer()).status, 200);
  EXPECT_EQ(client.api("key/search/" + key, Dictionary{}, owner.bearer()).status, 404);
}

TEST(ServerLimits, KeyGuessingIsAnswered429BeyondTheBudgetEvenForLiveKeys) {
  ServerProcess& server = sharedServer();
  ApiClient owners(server, sourceAddress());
  const TestDevice owner = owners.device();
  const std::string live = createKey(owners, owner, files({{"a", 1}})).json()["key"].asString();

  ApiClient guesser(server, sourceAddress());
  const TestDevice device = guesser.device();
  int wrong = 0;
  RawReply reply;
  // Guesses that cannot be live keys (seven digits), until the budget ends.
  for (int i = 0; i < 10; ++i) {
    reply = guesser.api("key/search/" + std::to_string(1'000'000 + i), Dictionary{}, device.bearer());
    if (reply.status != 404) break;
    ++wrong;
  }
  EXPECT_EQ(wrong, 3);
  EXPECT_EQ(reply.status, 429);
  EXPECT_GT(platform::parseInt64(reply.header("Retry-After")).value_or(0), 0);
  // Past the budget a live key gets the same answer, by every road.
  EXPECT_EQ(guesser.api("key/search/" + live, Dictionary{}, device.bearer()).status, 429);
  EXPECT_EQ(guesser.api("key/device/" + live, Dictionary{}, device.bearer()).status, 429);
  EXPECT_EQ(guesser.call("GET", "/r/" + live, "").status, 429);
  EXPECT_EQ(fileList(guesser, device, "recv", live).status, 429);
  // The same device from another address is limited too.
  ApiClient moved(server, sourceAddress());
  EXPECT_EQ(moved.api("key/search/" + live, Dictionary{}, device.bearer()).status, 429);
  // Other clients are not.
  EXPECT_EQ(owners.api("key/search/" + live, Dictionary{}, owner.bearer()).status, 200);
}

TEST(ServerLimits, AReceiveUnderWaySpendsOneLookUpHoweverOftenItRenegotiates) {
  fvtest::TemporaryDirectory dir("server-lookups");
  ServerProcess server(dir.file("data"), "lookups_per_minute = 3\n");
  ApiClient client(server, "127.0.0.1");
  const TestDevice owner = client.device("owner");
  const TestDevice receiver = client.device("receiver");
  const std::string key = createKey(client, owner, files({{"a", 4}})).json()["key"].asString();
  ASSERT_EQ(fileList(client, owner, "send", key).json()["state"].asString(), "transfer");
  ASSERT_EQ(fileList(client, receiver, "recv", key).json()["state"].asString(), "transfer");
  Array held;
  held.push_back(Dictionary{{"name", "a"}, {"size", 0}, {"time", 0}});
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(fileList(client, receiver, "recv", key, "transfer", held).json()["state"].asString(), "transfer");
  }
  // Two look-ups are left of the three.
  EXPECT_EQ(client.api("key/search/" + key, Dictionary{}, receiver.bearer()).status, 200);
  EXPECT_EQ(client.api("key/search/" + key, Dictionary{}, receiver.bearer()).status, 200);
  EXPECT_EQ(client.api("key/search/" + key, Dictionary{}, receiver.bearer()).status, 429);
}

TEST(ServerLimits, ConnectionsPerAddressAreCapped) {
  ServerProcess& server = sharedServer();
  const std::string source = sourceAddress();
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 8; ++i) held.push_back(std::make_unique<RawConnection>(server.address(), server.port(), source));
  // Accepted in order: the server has counted the eight when the ninth comes.
  RawConnection ninth(server.address(), server.port(), source);
  ninth.send(fvtest::rawRequest("GET", "/health", ""));
  RawReply refused = ninth.read(std::chrono::seconds(5));
  EXPECT_EQ(refused.status, 503);
  held.clear();
  EXPECT_TRUE(eventually([&] {
    ApiClient again(server, source);
    return again.call("GET", "/health", "").status == 200;
  }));
}

TEST(ServerLimits, TestEndpointsAndUnknownPathsAreAbsent) {
  ServerProcess& server = sharedServer();
  ApiClient client(server, sourceAddress());
  const TestDevice device = client.device();
  struct Case {
    const char* method;
    const char* path;
  } cases[] = {{"GET", "/test/pushes"},      {"GET", "/test/pushes/abc"},     {"POST", "/test/hold-put"},
               {"POST", "/api/v1/no/such"}, {"GET", "/data/nothing/0"},      {"PUT", "/data/nothing/0"},
               {"GET", "/data/../../etc/passwd"}, {"DELETE", "/api/v1/key/create"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(client.call(c.method, c.path, "{\"file\":0,\"bytes\":1}", {device.bearer()}).status, 404);
  }
}

TEST(ServerOperations, TheAccessLogHasOneSafeLineARequestAndMetricsCountThem) {
  ServerProcess& server = sharedServer();
  ApiClient client(server, sourceAddress());
  const TestDevice device = client.device();
  const std::string key = createKey(client, device, files({{"a", 1}})).json()["key"].asString();
  client.api("key/search/" + key, Dictionary{}, device.bearer());
  client.call("GET", "/r/" + key, "");
  RawReply metrics = client.call("GET", "/metrics", "");
  EXPECT_EQ(metrics.status, 200);
  for (const char* name : {"ferrovane_connections_open", "ferrovane_replies_total{class=\"2xx\"}",
                           "ferrovane_limited_total", "ferrovane_transfers_active", "ferrovane_bytes_received_total"}) {
    EXPECT_NE(metrics.body.find(name), std::string::npos) << name;
  }
  EXPECT_NE(metrics.body.find("\nferrovane_faults_total 0\n"), std::string::npos) << metrics.body;
  const std::regex line(R"(\S+ (-|[A-Z]+) [a-z/\-]+ \d{3} in=\d+ \d+ms)");
  std::istringstream log(server.log());
  std::string entry;
  int lines = 0;
  while (std::getline(log, entry)) {
    if (entry.starts_with("ferrovane-server:")) continue;
    ++lines;
    EXPECT_TRUE(std::regex_match(entry, line)) << entry;
    for (const auto& secret : {device.password, device.token}) EXPECT_EQ(entry.find(secret), std::string::npos);
    EXPECT_EQ(entry.find(" " + key), std::string::npos) << entry;
    EXPECT_EQ(entry.find("/" + key), std::string::npos) << entry;
  }
  EXPECT_GE(lines, 5);
}

struct Upload {
  std::string key;
  std::string putPath;
};

Upload parkOneFile(ApiClient& client, const ServerProcess& server, const TestDevice& owner, int64_t size) {
  RawReply created = createKey(client, owner, files({{"big.bin", size}}));
  const std::string key = created.json()["key"].asString();
  RawReply sent = fileList(client, owner, "send", key);
  return {key, pathOf(server, sent.json()["file"][0]["url"].asString())};
}

int64_t heldBytes(ApiClient& client, const TestDevice& owner, const std::string& key) {
  return fileList(client, owner, "send", key).json()["file"][0]["sent"].asInt();
}

TEST(ServerRelay, ASenderIsHeldAWindowAheadAndTheRelayKeepsOnlyWhatAReceiverMayStillAskFor) {
  ServerProcess& server = sharedServer();
  ApiClient client(server, sourceAddress());
  const TestDevice owner = client.device("owner");
  const TestDevice receiver = client.device("receiver");
  const int64_t size = 40 << 20;
  std::string content(static_cast<size_t>(size), '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 31) ^ (i >> 12));
  RawReply created = createKey(client, owner, files({{"movie.mkv", size}}), 3600, /*parked=*/false);
  const std::string key = created.json()["key"].asString();

  // The receiver asks first; the sender's message pairs with it.
  RawConnection asking(server.address(), server.port(), client.source());
  asking.send(fvtest::rawRequest("POST", "/files/recv",
                                 platform::jsonEncode(Value(Dictionary{{"key", key}, {"state", "transfer"}})).value_or(""),
                                 {receiver.basic(), "Content-Type: application/json"}));
  RawReply sent = fileList(client, owner, "send", key);
  ASSERT_EQ(sent.json()["state"].asString(), "transfer") << sent.body;
  RawReply asked = asking.read();
  ASSERT_EQ(asked.json()["state"].asString(), "transfer") << asked.body;

  RawConnection put(server.address(), server.port(), client.source());
  std::thread sending([&] {
    put.send("PUT " + pathOf(server, sent.json()["file"][0]["url"].asString()) +
             " HTTP/1.1\r\nHost: test\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n");
    put.send(content);
  });
  // A check that ends the test early cuts the sender off and joins it: a
  // thread left joinable would abort the whole run.
  struct Joined {
    std::thread& thread;
    RawConnection& connection;
    ~Joined() {
      if (!thread.joinable()) return;
      connection.cutOff();
      thread.join();
    }
  } joined{sending, put};
  // With no receiver reading, the sender is held at the window, not a byte
  // beyond it.
  ASSERT_TRUE(eventually([&] { return heldBytes(client, owner, key) >= (1 << 20); }));
  EXPECT_EQ(heldBytes(client, owner, key), 1 << 20);

  // The wait guards against a hang, as for the other large bodies here: 40
  // MiB through the relay takes seconds when the machine is busy.
  RawReply got = client.call("GET", pathOf(server, asked.json()["file"][0]["url"].asString()), "", {},
                             std::chrono::seconds(60));
  sending.join();
  EXPECT_EQ(put.read().status, 200);
  EXPECT_EQ(got.status, 200);
  EXPECT_TRUE(got.body == content);
  // What the receiver took is gone from the disk, bar a margin for a resume.
  int relays = 0;
  for (const auto& folder : std::filesystem::directory_iterator(server.data() / "files")) {
    const auto relay = folder.path() / "0.relay";
    if (!std::filesystem::exists(relay) || std::filesystem::file_size(relay) != static_cast<uint64_t>(size)) continue;
    struct stat facts {};
    ASSERT_EQ(::stat(relay.c_str(), &facts), 0);
    EXPECT_LT(facts.st_blocks * 512, 12 << 20) << relay;
    ++relays;
  }
  EXPECT_EQ(relays, 1);
  // A receiver that says it lost what the relay no longer keeps cannot
  // resume: the transfer fails rather than loop.
  Array lost;
  lost.push_back(Dictionary{{"name", "movie.mkv"}, {"size", 0}, {"time", 0}});
  EXPECT_EQ(fileList(client, receiver, "recv", key, "transfer", lost).json()["state"].asString(), "fail");
}

// A GET whose body is read a piece at a time.
class StreamingGet : public RawConnection {
 public:
  using RawConnection::RawConnection;
  // Reads until `total` bytes of the body are in hand (or the connection
  // ends, or 60 s pass); false when they are not.
  bool readBodyTo(size_t total) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char chunk[65536];
    while (body.size() < total && std::chrono::steady_clock::now() < deadline) {
      pollfd ready{fd(), POLLIN, 0};
      if (::poll(&ready, 1, 1000) <= 0) continue;
      const ssize_t got = readSome(chunk, sizeof chunk);
      if (got <= 0) return false;
      if (head.empty()) {
        pending.append(chunk, static_cast<size_t>(got));
        const auto end = pending.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        head = pending.substr(0, end);
        body = pending.substr(end + 4);
        continue;
      }
      body.append(chunk, static_cast<size_t>(got));
    }
    return body.size() >= total;
  }
  std::string head;
  std::string body;

 private:
  std::string pending;
};

// The sender's side of a relay as a client has it: PUTs the file from where
// the server says it holds it, and asks again when a PUT is refused.
bool putUntilWhole(ServerProcess& server, ApiClient& client, const TestDevice& owner, const std::string& key,
                   const std::string& content) {
  uint64_t from = 0;
  for (int attempt = 0; attempt < 10; ++attempt) {
    RawReply sent = fileList(client, owner, "send", key);
    if (sent.json()["state"].asString() != "transfer") return false;
    from = static_cast<uint64_t>(sent.json()["file"][0]["sent"].asInt());
    RawConnection put(server.address(), server.port(), client.source());
    std::string head = "PUT " + pathOf(server, sent.json()["file"][0]["url"].asString()) +
                       " HTTP/1.1\r\nHost: test\r\nContent-Length: " + std::to_string(content.size() - from) + "\r\n";
    if (from > 0) {
      head += "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(content.size() - 1) + "/" +
              std::to_string(content.size()) + "\r\n";
    }
    put.send(head + "\r\n");
    put.send(std::string_view(content).substr(from));
    if (put.read(std::chrono::seconds(60)).status == 200) return true;
  }
  return false;
}

// A device-to-device key of one file whose receiver has asked for it and
// whose sender puts `content` on a thread of its own (joined when this
// goes); `path` is the receiver's data path.
struct RelayUnderWay {
  RelayUnderWay(ServerProcess& server, ApiClient& client, const TestDevice& owner, const TestDevice& receiver,
                const std::string& content) {
    key = createKey(client, owner, files({{"movie.mkv", static_cast<int64_t>(content.size())}}), 3600, false)
              .json()["key"]
              .asString();
    RawConnection asking(server.address(), server.port(), client.source());
    asking.send(fvtest::rawRequest("POST", "/files/recv",
                                   platform::jsonEncode(Value(Dictionary{{"key", key}, {"state", "transfer"}})).value_or(""),
                                   {receiver.basic(), "Content-Type: application/json"}));
    sending = std::thread([&server, &client, &owner, &content, this] {
      whole = putUntilWhole(server, client, owner, key, content);
    });
    RawReply asked = asking.read();
    EXPECT_EQ(asked.json()["state"].asString(), "transfer") << asked.body;
    path = pathOf(server, asked.json()["file"][0]["url"].asString());
  }
  ~RelayUnderWay() { join(); }
  void join() {
    if (sending.joinable()) sending.join();
  }

  std::string key;
  std::string path;
  std::atomic<bool> whole = false;
  std::thread sending;
};

TEST(ServerRelay, AReceiverThatKeepsUpFallsBehindOrIsCutGetsEveryByteWhileTheSenderSends) {
  ServerProcess& server = sharedServer();
  // Well past what the relay keeps for its end (a window and a margin), so
  // that most of it may go straight from the sender to the receiver.
  const size_t size = 40 << 20;
  std::string content(size, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) ^ (i >> 11) ^ (i >> 19));
  enum class Receiver { keepsUp, fallsBehind, isCut };
  const struct {
    const char* name;
    Receiver receiver;
  } cases[] = {
      {"keeps up", Receiver::keepsUp},
      {"falls a window behind, then drains the spill", Receiver::fallsBehind},
      {"is cut mid-file and resumes while the sender sends", Receiver::isCut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApiClient client(server, sourceAddress());
    const TestDevice owner = client.device("owner");
    const TestDevice receiver = client.device("receiver");
    RelayUnderWay relay(server, client, owner, receiver, content);
    ASSERT_FALSE(relay.path.empty());
    const std::string& key = relay.key;
    const std::string& path = relay.path;

    std::string received;
    {
      StreamingGet get(server.address(), server.port(), client.source());
      get.send(fvtest::rawRequest("GET", path, "", {}));
      if (c.receiver == Receiver::keepsUp) {
        ASSERT_TRUE(get.readBodyTo(size));
      } else {
        ASSERT_TRUE(get.readBodyTo(12 << 20));
      }
      if (c.receiver == Receiver::fallsBehind) {
        // Once the receiver has stopped taking bytes, the sender's go into
        // the spill, up to a window ahead of what the receiver was handed;
        // then the receiver takes it all.
        const int64_t read = static_cast<int64_t>(get.body.size());
        EXPECT_TRUE(eventually([&] { return metric(server, "ferrovane_relay_bytes") > 0; }))
            << "the spill holds what was not taken";
        EXPECT_TRUE(eventually([&] { return heldBytes(client, owner, key) >= read + (1 << 20); }));
        ASSERT_TRUE(get.readBodyTo(size));
      }
      received = get.body.substr(0, c.receiver == Receiver::isCut ? get.body.size() : size);
      get.cutOff();
    }
    if (c.receiver == Receiver::isCut) {
      // Says what it holds, and asks for the rest.
      Array held;
      held.push_back(Dictionary{{"name", "movie.mkv"}, {"size", static_cast<int64_t>(received.size())}, {"time", 0}});
      RawReply again = fileList(client, receiver, "recv", key, "transfer", held);
      ASSERT_EQ(again.json()["state"].asString(), "transfer") << again.body;
      const auto from = static_cast<size_t>(again.json()["file"][0]["sent"].asInt());
      ASSERT_LE(from, received.size());
      received.resize(from);
      RawReply rest = client.call("GET", pathOf(server, again.json()["file"][0]["url"].asString()), "",
                                  {"Range: bytes=" + std::to_string(from) + "-"});
      EXPECT_EQ(rest.status, 206);
      received += rest.body;
    }
    relay.join();
    EXPECT_TRUE(relay.whole);
    EXPECT_EQ(received.size(), size);
    EXPECT_TRUE(received == content) << "the bytes differ";
    Array done;
    done.push_back(Dictionary{{"size", static_cast<int64_t>(size)}});
    EXPECT_EQ(fileList(client, receiver, "recv", key, "complete", done).json()["state"].asString(), "complete");
  }
}

// A relay frees what its receiver was handed a margin back, while the
// receiver's socket may still hold more than that margin of it: the kernel
// keeps sending what it was handed, and freeing the file under it must not
// change those bytes. The receiver here stops reading until the relay has
// freed some of the file, then takes the rest.
TEST(ServerRelay, BytesStillInTheReceiversSocketSurviveTheRelayFreeingThem) {
  fvtest::TemporaryDirectory dir("server-relay-inflight");
  ServerProcess server(dir.file("data"), "relay_window_bytes = 67108864\nrelay_resume_margin_bytes = 2097152\n");
  ApiClient client(server, "127.0.0.1");
  const TestDevice owner = client.device("owner");
  const TestDevice receiver = client.device("receiver");
  const size_t size = 24 << 20;
  std::string content(size, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) ^ (i >> 11) ^ (i >> 19) ^ 0x5a);
  RelayUnderWay relay(server, client, owner, receiver, content);
  ASSERT_FALSE(relay.path.empty());
  const std::string& key = relay.key;
  StreamingGet get(server.address(), server.port(), client.source());
  get.send(fvtest::rawRequest("GET", relay.path, "", {}));
  ASSERT_TRUE(get.readBodyTo(1 << 20));
  // Everything put, and some of it freed behind what the receiver was
  // handed. What the kernels hold ahead of the reader varies (the server's
  // socket holds little unsent, the reader's buffer grows as it reads):
  // the reader takes a little more at a time until the relay frees some.
  ASSERT_TRUE(eventually([&] {
    if (get.body.size() < (8u << 20) && !get.readBodyTo(get.body.size() + (64 << 10))) return false;
    return heldBytes(client, owner, key) == static_cast<int64_t>(size) &&
           metric(server, "ferrovane_relay_bytes") < static_cast<int64_t>(size);
  })) << server.log();
  ASSERT_TRUE(get.readBodyTo(size));
  get.cutOff();
  relay.join();
  EXPECT_TRUE(relay.whole);
  ASSERT_EQ(get.body.size(), size);
  size_t first = 0;
  while (first < size && get.body[first] == content[first]) ++first;
  EXPECT_EQ(first, size) << "the bytes differ from " << first;
}

// A file-list message of `device` ("send" or "recv") on a connection of its
// own, left to be answered while the test goes on: a side that waits for
// the other.
std::unique_ptr<RawConnection> fileListLeftWaiting(ServerProcess& server, ApiClient& client, const TestDevice& device,
                                                   const std::string& side, const std::string& key) {
  auto connection = std::make_unique<RawConnection>(server.address(), server.port(), client.source());
  connection->send(fvtest::rawRequest("POST", "/files/" + side,
                                      platform::jsonEncode(Value(Dictionary{{"key", key}, {"state", "transfer"}})).value_or(""),
                                      {device.basic(), "Content-Type: application/json"}));
  return connection;
}

TEST(ServerRelay, ADeliveredKeyIsOverForEveryoneAndTheRelayKeepsNoByteOfIt) {
  ServerProcess& server = sharedServer();
  ApiClient client(server, sourceAddress());
  const TestDevice owner = client.device("owner");
  const TestDevice receiver = client.device("receiver");
  const TestDevice third = client.device("third");
  RawReply created = createKey(client, owner, files({{"a.txt", 5}, {"b.txt", 3}}), 3600, /*parked=*/false);
  const std::string key = created.json()["key"].asString();
  RawConnection asking(server.address(), server.port(), client.source());
  asking.send(fvtest::rawRequest("POST", "/files/recv",
                                 platform::jsonEncode(Value(Dictionary{{"key", key}, {"state", "transfer"}})).value_or(""),
                                 {receiver.basic(), "Content-Type: application/json"}));
  RawReply sent = fileList(client, owner, "send", key);
  ASSERT_EQ(sent.json()["state"].asString(), "transfer") << sent.body;
  RawReply asked = asking.read();
  ASSERT_EQ(asked.json()["state"].asString(), "transfer") << asked.body;
  const std::string storage = platform::split(pathOf(server, sent.json()["file"][0]["url"].asString()), "/")[2];
  const std::vector<std::string> contents{"hello", "abc"};
  for (size_t i = 0; i < contents.size(); ++i) {
    ASSERT_EQ(client.call("PUT", pathOf(server, sent.json()["file"][i]["url"].asString()), contents[i]).status, 200);
    EXPECT_EQ(client.call("GET", pathOf(server, asked.json()["file"][i]["url"].asString()), "").body, contents[i]);
  }
  EXPECT_TRUE(std::filesystem::exists(server.data() / "files" / storage / "0.relay"));
  Array held;
  for (const auto& content : contents) held.push_back(Dictionary{{"size", static_cast<int64_t>(content.size())}});
  EXPECT_EQ(fileList(client, receiver, "recv", key, "complete", held).json()["state"].asString(), "complete");

  // Over: the relay's bytes are gone, the sender is told the receiver has them...
  for (const char* name : {"0.relay", "1.relay"}) {
    EXPECT_FALSE(std::filesystem::exists(server.data() / "files" / storage / name)) << name;
  }
  EXPECT_EQ(fileList(client, owner, "send", key, "complete").json()["state"].asString(), "complete");
  EXPECT_EQ(client.api("key/device/" + key, Dictionary{}, owner.bearer()).json()["download_count"].asInt(), 1);
  EXPECT_EQ(fileList(client, receiver, "recv", key, "complete", held).json()["state"].asString(), "complete")
      << "its receiver's last message again";
  // ... and nobody fetches them again, by any road.
  EXPECT_EQ(client.call("GET", pathOf(server, asked.json()["file"][0]["url"].asString()), "").status, 410);
  EXPECT_EQ(fileList(client, receiver, "recv", key).json()["state"].asString(), "wrong_key");
  ApiClient other(server, sourceAddress());
  EXPECT_EQ(fileList(other, third, "recv", key).json()["state"].asString(), "wrong_key");
  EXPECT_EQ(other.api("key/search/" + key, Dictionary{}, third.bearer()).status, 404);
  EXPECT_EQ(other.api("key/device/" + key, Dictionary{}, third.bearer()).status, 404);
}

// Files with no byte to move need no data request: the receiver completes
// while the sender still waits for it. The sender's answer is then still
// its delivered list and its peer, not a bare "complete" a client can only
// take for a send that never started.
TEST(ServerRelay, ASenderWaitingWhenItsReceiverCompletesHearsOfTheDeliveredFilesAndTheReceiver) {
  ServerProcess& server = sharedServer();
  ApiClient client(server, sourceAddress());
  const TestDevice owner = client.device("owner");
  const TestDevice receiver = client.device("receiver");
  RawReply created = createKey(client, owner, files({{"empty.dat", 0}}), 3600, /*parked=*/false);
  const std::string key = created.json()["key"].asString();
  auto waiting = fileListLeftWaiting(server, client, owner, "send", key);
  RawReply asked = fileList(client, receiver, "recv", key);
  ASSERT_EQ(asked.json()["state"].asString(), "transfer") << asked.body;
  Array held;
  held.push_back(Dictionary{{"size", int64_t{0}}});
  ASSERT_EQ(fileList(client, receiver, "recv", key, "complete", held).json()["state"].asString(), "complete");

  // Whether the waiting message was answered before the receiver's
  // "complete" or after it, the sender's next one is answered as ended.
  RawReply first = waiting->read();
  RawReply ended = first.json()["state"].asString() == "complete" ? first : fileList(client, owner, "send", key);
  for (const RawReply& reply : {ended, fileList(client, owner, "send", key, "complete")}) {
    const Value answer = reply.json();
    EXPECT_EQ(answer["state"].asString(), "complete") << reply.body;
    EXPECT_EQ(answer["peer_device_id"].asString(), receiver.id) << reply.body;
    ASSERT_EQ(answer["file"].count(), 1u) << reply.body;
    EXPECT_EQ(answer["file"][0]["name"].asString(), "empty.dat");
    EXPECT_EQ(answer["file"][0]["sent"].asInt(), 0);
    EXPECT_EQ(answer["file"][0]["size"].asInt(), 0);
  }
}

// Someone who looks at the files and declines ends nothing; the sender,
// and only the sender, hears how many did (each device once), so that it
// can say so while it waits on.
TEST(ServerRelay, AReceiverWhoDeclinesEndsNothingAndOnlyTheSenderHearsHowManyDid) {
  ServerProcess& server = sharedServer();
  ApiClient client(server, sourceAddress());
  const TestDevice owner = client.device("owner");
  const TestDevice looker = client.device("looker");
  const TestDevice other = client.device("other");
  const TestDevice receiver = client.device("receiver");
  RawReply created = createKey(client, owner, files({{"empty.dat", 0}}), 3600, /*parked=*/false);
  const std::string key = created.json()["key"].asString();
  auto waiting = fileListLeftWaiting(server, client, owner, "send", key);
  Array held;
  held.push_back(Dictionary{{"size", int64_t{0}}});
  auto lookAndDecline = [&](const TestDevice& device) {
    RawReply asked = fileList(client, device, "recv", key);
    ASSERT_EQ(asked.json()["state"].asString(), "transfer") << asked.body;
    RawReply declined = fileList(client, device, "recv", key, "cancel", held);
    EXPECT_EQ(declined.json()["state"].asString(), "cancel") << declined.body;
    EXPECT_TRUE(declined.json()["declined"].isNull()) << "a receiver learns nothing of others: " << declined.body;
  };
  lookAndDecline(looker);
  // Answered as the looker came, or as nobody once it left.
  const std::string first = waiting->read().json()["state"].asString();
  EXPECT_TRUE(first == "transfer" || first == "no_request") << first;
  struct Step {
    const TestDevice* decliner;  // none: the sender asks without a new decline
    int64_t declined;
  } steps[] = {{nullptr, 1}, {&looker, 1}, {&other, 2}};
  for (const auto& step : steps) {
    if (step.decliner) lookAndDecline(*step.decliner);
    const Value answer = fileList(client, owner, "send", key, "complete").json();
    EXPECT_EQ(answer["state"].asString(), "complete");
    EXPECT_EQ(answer["declined"].asInt(), step.declined) << "a device that declines again counts once";
  }
  // Nothing ended: the one it was meant for still receives the files.
  EXPECT_EQ(fileList(client, receiver, "recv", key).json()["state"].asString(), "transfer");
  EXPECT_EQ(fileList(client, receiver, "recv", key, "complete", held).json()["state"].asString(), "complete");
}

TEST(ServerRelay, FiftyPairsAtOnceAreAllDeliveredWhileEveryReceiverWaits) {
  ServerProcess& server = sharedServer();
  constexpr int kPairs = 50;
  const std::string content(64 * 1024, 'p');
  struct Pair {
    std::unique_ptr<ApiClient> client;
    TestDevice owner;
    TestDevice receiver;
    std::string key;
    std::string received;
    bool senderDone = false;
  };
  std::vector<Pair> pairs(kPairs);
  for (int i = 0; i < kPairs; ++i) {
    // Each pair from an address of its own: the limits per address stay out of it.
    pairs[i].client = std::make_unique<ApiClient>(server, "127.0.1." + std::to_string(i + 1));
    pairs[i].owner = pairs[i].client->device("owner");
    pairs[i].receiver = pairs[i].client->device("receiver");
    pairs[i].key = createKey(*pairs[i].client, pairs[i].owner, files({{"a.bin", 64 * 1024}}), 600, false)
                       .json()["key"]
                       .asString();
  }
  std::vector<std::thread> threads;
  // Every receiver first: each waits in a long-poll that holds no thread of the server's.
  for (auto& pair : pairs) {
    threads.emplace_back([&pair, &server] {
      RawReply list = negotiate(*pair.client, pair.receiver, "recv", pair.key);
      if (list.json()["state"].asString() != "transfer") return;
      pair.received = pair.client->call("GET", pathOf(server, list.json()["file"][0]["url"].asString()), "").body;
      fileList(*pair.client, pair.receiver, "recv", pair.key, "complete");
    });
  }
  for (auto& pair : pairs) {
    threads.emplace_back([&pair, &server, &content] {
      RawReply list = negotiate(*pair.client, pair.owner, "send", pair.key);
      if (list.json()["state"].asString() != "transfer") return;
      pair.senderDone =
          pair.client->call("PUT", pathOf(server, list.json()["file"][0]["url"].asString()), content).status == 200;
    });
  }
  for (auto& thread : threads) thread.join();
  int delivered = 0;
  for (const auto& pair : pairs) delivered += pair.senderDone && pair.received == content ? 1 : 0;
  EXPECT_EQ(delivered, kPairs);
}

// --- durability --------------------------------------------------------------------

TEST(ServerDurability, AKillMidUploadKeepsWhatArrivedAndTheSenderResumesTheRest) {
  fvtest::TemporaryDirectory dir("server-kill");
  ServerProcess server(dir.file("data"), "pairing_wait_seconds = 1\n");
  ApiClient client(server, "127.0.0.1");
  const TestDevice owner = client.device("owner");
  const TestDevice receiver = client.device("receiver");
  const int64_t size = 1 << 20;
  std::string content(static_cast<size_t>(size), '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 1000);
  const Upload upload = parkOneFile(client, server, owner, size);

  {
    RawConnection put(server.address(), server.port());
    put.send("PUT " + upload.putPath + " HTTP/1.1\r\nHost: test\r\nContent-Length: " + std::to_string(size) +
             "\r\n\r\n" + content.substr(0, 400'000));
    ASSERT_TRUE(eventually([&] { return heldBytes(client, owner, upload.key) == 400'000; })) << server.log();
    server.signal(SIGKILL);
    server.waitForExit();
  }
  server.start();
  // Devices, tokens and the key survived; so did every byte that arrived.
  EXPECT_EQ(heldBytes(client, owner, upload.key), 400'000);
  RawReply rest = client.call("PUT", upload.putPath, content.substr(400'000),
                              {"Content-Range: bytes 400000-" + std::to_string(size) + "/" + std::to_string(size)});
  EXPECT_EQ(rest.status, 200);
  EXPECT_EQ(fileList(client, owner, "send", upload.key, "complete").json()["state"].asString(), "complete");

  server.signal(SIGKILL);
  server.waitForExit();
  server.start();
  RawReply received = fileList(client, receiver, "recv", upload.key);
  ASSERT_EQ(received.json()["state"].asString(), "transfer") << received.body;
  RawReply got = client.call("GET", pathOf(server, received.json()["file"][0]["url"].asString()), "");
  EXPECT_EQ(got.status, 200);
  EXPECT_TRUE(got.body == content) << "a whole file after a kill and two restarts";
}

TEST(ServerLimits, ADownloadThatIsNotReadLosesItsConnectionAfterTheIdleTimeOut) {
  fvtest::TemporaryDirectory dir("server-stalled-get");
  ServerProcess server(dir.file("data"), "idle_timeout_seconds = 1\npairing_wait_seconds = 1\n");
  ApiClient client(server, "127.0.0.1");
  const TestDevice owner = client.device("owner");
  const TestDevice receiver = client.device("receiver");
  // Well beyond what the loopback socket buffers take in without a read.
  const int64_t size = 24 << 20;
  const Upload upload = parkOneFile(client, server, owner, size);
  ASSERT_EQ(client.call("PUT", upload.putPath, std::string(static_cast<size_t>(size), 'x')).status, 200);
  RawReply received = fileList(client, receiver, "recv", upload.key);
  ASSERT_EQ(received.json()["state"].asString(), "transfer") << received.body;

  RawConnection stalled(server.address(), server.port());
  stalled.send(fvtest::rawRequest("GET", pathOf(server, received.json()["file"][0]["url"].asString()), "", {}));
  // The reply ends (and is logged) only when the server gives up on it.
  EXPECT_TRUE(eventually([&] { return server.log().find(" get 200 ") != std::string::npos; })) << server.log();
  EXPECT_TRUE(stalled.closedWithin(std::chrono::seconds(10)));
  EXPECT_LT(stalled.received().size(), static_cast<size_t>(size));
  // The server still serves.
  EXPECT_EQ(client.call("GET", "/health", "").status, 200);
}

TEST(ServerDurability, SigtermLetsAnUploadFinishAndKeepsEverything) {
  fvtest::TemporaryDirectory dir("server-term");
  ServerProcess server(dir.file("data"), "shutdown_grace_seconds = 20\n");
  ApiClient client(server, "127.0.0.1");
  const TestDevice owner = client.device("owner");
  const int64_t size = 200'000;
  const std::string content(static_cast<size_t>(size), 'z');
  const Upload upload = parkOneFile(client, server, owner, size);

  RawConnection put(server.address(), server.port());
  put.send("PUT " + upload.putPath + " HTTP/1.1\r\nHost: test\r\nContent-Length: " + std::to_string(size) +
           "\r\n\r\n" + content.substr(0, 1000));
  ASSERT_TRUE(eventually([&] { return heldBytes(client, owner, upload.key) == 1000; }));
  server.signal(SIGTERM);
  // No new connections once it stops accepting...
  EXPECT_TRUE(eventually([&] {
    try {
      RawConnection probe(server.address(), server.port());
      return false;
    } catch (const std::runtime_error&) {
      return true;
    }
  }));
  // ... while the upload under way finishes.
  put.send(content.substr(1000));
  EXPECT_EQ(put.read().status, 200);
  EXPECT_EQ(server.readLine(std::chrono::seconds(10)), "ferrovane-server stopped");
  EXPECT_EQ(server.waitForExit(), 0);

  server.start();
  EXPECT_EQ(fileList(client, owner, "send", upload.key, "complete").json()["state"].asString(), "complete");
}

// --- the disk ---------------------------------------------------------------------

uint64_t freeBytes(const std::filesystem::path& path) {
  struct statvfs disk {};
  if (::statvfs(path.c_str(), &disk) != 0) return 0;
  return static_cast<uint64_t>(disk.f_bavail) * disk.f_frsize;
}

void stopServer(ServerProcess& server) {
  server.signal(SIGTERM);
  server.waitForExit();
}

// A parked key of one file, uploaded whole; its key and storage folder.
struct Parked {
  std::string key;
  std::string storage;
};

Parked parkBytes(ApiClient& client, const ServerProcess& server, const TestDevice& owner, const std::string& content) {
  RawReply created = createKey(client, owner, files({{"a.txt", static_cast<int64_t>(content.size())}}));
  EXPECT_EQ(created.status, 200) << created.body;
  const std::string key = created.json()["key"].asString();
  RawReply sent = fileList(client, owner, "send", key);
  const std::string path = pathOf(server, sent.json()["file"][0]["url"].asString());
  EXPECT_EQ(client.call("PUT", path, content).status, 200);
  EXPECT_EQ(fileList(client, owner, "send", key, "complete").json()["state"].asString(), "complete");
  return {key, platform::split(path, "/")[2]};
}

TEST(ServerDisk, ParkedKeysFollowTheInstanceToANewPublicUrlAndOnlyEndedOnesLoseTheirBytes) {
  fvtest::TemporaryDirectory dir("server-moved");
  auto first = std::make_unique<ServerProcess>(dir.file("data"), "sweep_interval_seconds = 0.2\n", "127.0.0.2");
  ApiClient client(*first, "127.0.0.1");
  const TestDevice owner = client.device("owner");
  const TestDevice receiver = client.device("receiver");
  const Parked kept = parkBytes(client, *first, owner, "kept bytes");
  // A key that ends while no server runs (or just before, on a slow machine).
  const auto ends = std::chrono::system_clock::now() + std::chrono::seconds(4);
  ASSERT_EQ(createKey(client, owner, files({{"b.txt", 5}}), 3).status, 200);
  auto folders = [&] {
    return std::distance(std::filesystem::directory_iterator(dir.file("data") / "files"),
                         std::filesystem::directory_iterator());
  };
  EXPECT_EQ(folders(), 2);
  stopServer(*first);
  first.reset();
  ASSERT_TRUE(eventually([&] { return std::chrono::system_clock::now() > ends; }, std::chrono::seconds(6)));

  // The same data behind another public URL (a proxy put in front, say).
  ServerProcess moved(dir.file("data"), "sweep_interval_seconds = 0.2\n", "127.0.0.3");
  ApiClient again(moved, "127.0.0.1");
  RawReply search = again.api("key/search/" + kept.key, Dictionary{}, receiver.bearer());
  ASSERT_EQ(search.status, 200) << search.body;
  EXPECT_EQ(search.json()["server"].asString(), moved.url() + "files/");
  RawReply list = fileList(again, receiver, "recv", kept.key);
  ASSERT_EQ(list.json()["state"].asString(), "transfer") << list.body;
  EXPECT_EQ(again.call("GET", pathOf(moved, list.json()["file"][0]["url"].asString()), "").body, "kept bytes");
  // The ended key's bytes go; the live one's stay.
  EXPECT_TRUE(eventually([&] { return folders() == 1; }));
  EXPECT_TRUE(std::filesystem::exists(moved.data() / "files" / kept.storage));
  EXPECT_EQ(metric(moved, "ferrovane_orphan_folders"), 0);
}

// A run of a parked key's files through the program: one body of their
// bytes back to back, sent from the files; every other form of its path
// refused before a byte, as a path of no file.
TEST(ServerData, ARunOfParkedFilesIsOneBodyAndOtherFormsOfItsPathAreNoFile) {
  fvtest::TemporaryDirectory dir("server-runs");
  ServerProcess server(dir.file("data"), "");
  ApiClient client(server, "127.0.0.1");
  const TestDevice owner = client.device("owner");
  const TestDevice receiver = client.device("receiver");
  const std::vector<std::string> contents = {std::string(5000, 'a'), "", std::string(70000, 'c'), "dd"};
  RawReply created = createKey(client, owner, files({{"a", 5000}, {"b", 0}, {"c", 70000}, {"d", 2}}));
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string key = created.json()["key"].asString();
  RawReply sent = fileList(client, owner, "send", key);
  for (std::size_t i = 0; i < contents.size(); ++i) {
    const std::string path = pathOf(server, sent.json()["file"][i]["url"].asString());
    ASSERT_EQ(client.call("PUT", path, contents[i]).status, 200) << i;
  }
  ASSERT_EQ(fileList(client, owner, "send", key, "complete").json()["state"].asString(), "complete");
  RawReply list = fileList(client, receiver, "recv", key);
  ASSERT_EQ(list.json()["state"].asString(), "transfer") << list.body;
  const std::string first = pathOf(server, list.json()["file"][0]["url"].asString());
  const std::string data = first.substr(0, first.rfind('/') + 1);
  const std::string upload = pathOf(server, sent.json()["file"][0]["url"].asString());

  RawReply run = client.call("GET", data + "0-3", "");
  EXPECT_EQ(run.status, 200);
  EXPECT_TRUE(run.body == contents[0] + contents[1] + contents[2] + contents[3]) << run.body.size() << " bytes";
  EXPECT_TRUE(client.call("GET", data + "2-3", "").body == contents[2] + contents[3]);

  const struct {
    std::string method;
    std::string path;
    int status;
  } refused[] = {
      {"GET", data + "3-0", 400},
      {"GET", data + "0-4", 404},
      {"GET", data + "-1-2", 404},
      {"GET", data + "0-1-2", 404},
      {"GET", data + "a-b", 404},
      {"GET", data + "0-99999999999999999999", 404},
      {"PUT", upload.substr(0, upload.rfind('/') + 1) + "0-1", 409},  // files here already
      {"GET", upload.substr(0, upload.rfind('/') + 1) + "0-1", 404},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.method + " " + c.path);
    RawReply reply = client.call(c.method, c.path, "");
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body.find(contents[0].substr(0, 10)), std::string::npos) << "bytes of a file in a refusal";
  }
}

TEST(ServerDisk, AnEmptyStateKeepsTheBytesItCannotNameAndCountsThem) {
  fvtest::TemporaryDirectory dir("server-emptied");
  auto server = std::make_unique<ServerProcess>(dir.file("data"), "sweep_interval_seconds = 0.2\n");
  ApiClient client(*server, "127.0.0.1");
  const TestDevice owner = client.device("owner");
  const Parked parked = parkBytes(client, *server, owner, "0123456789");
  stopServer(*server);
  for (const char* name : {"state.sqlite", "state.sqlite-wal", "state.sqlite-shm"}) {
    std::filesystem::remove(dir.file("data") / name);
  }
  server->start();
  EXPECT_EQ(metric(*server, "ferrovane_orphan_folders"), 1);
  EXPECT_EQ(metric(*server, "ferrovane_orphan_bytes"), 10);
  EXPECT_NE(server->log().find("that no key names"), std::string::npos) << server->log();
  EXPECT_TRUE(std::filesystem::exists(server->data() / "files" / parked.storage / "0"));
}

TEST(ServerDisk, ASecondParkedKeyOverTheQuotaIsRefusedThoughNoByteOfTheFirstArrived) {
  ServerProcess& server = sharedServer();
  ApiClient client(server, sourceAddress());
  const TestDevice device = client.device();
  EXPECT_EQ(createKey(client, device, files({{"first.bin", 9'000'000}})).status, 200);
  EXPECT_EQ(createKey(client, device, files({{"second.bin", 9'000'000}})).status, 507);
  EXPECT_EQ(createKey(client, device, files({{"small.bin", 6'000'000}})).status, 200) << "what fits is taken";
}

TEST(ServerDisk, AnnouncedBytesNotYetReceivedCountAgainstTheReserve) {
  fvtest::TemporaryDirectory dir("server-committed");
  // Sized against the disk the test runs on, with margins wide enough for
  // what others write meanwhile: two keys of 60 % of the free disk each do
  // not fit together above a reserve of 5 %; one does.
  const uint64_t free = freeBytes(dir.path());
  ASSERT_GT(free, 100u << 20);
  const int64_t each = static_cast<int64_t>(free / 10 * 6);
  ServerProcess server(dir.file("data"), "free_disk_reserve_bytes = " + std::to_string(free / 20) +
                                             "\ndevice_quota_bytes = " + std::to_string(free * 4) +
                                             "\nmax_key_bytes = " + std::to_string(free * 4) +
                                             "\nmax_announced_bytes_per_device = " + std::to_string(free * 4) +
                                             "\nmax_announced_bytes_per_address = " + std::to_string(free * 4) + "\n");
  ApiClient client(server, "127.0.0.1");
  const TestDevice device = client.device();
  RawReply first = createKey(client, device, files({{"first.bin", each}}));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(metric(server, "ferrovane_committed_bytes"), each);
  RawReply second = createKey(client, device, files({{"second.bin", each}}));
  EXPECT_EQ(second.status, 507) << second.body;
  // The first key's deletion gives its announced bytes back.
  EXPECT_EQ(client.api("key/delete/" + first.json()["key"].asString(), Dictionary{}, device.bearer()).status, 200);
  EXPECT_EQ(createKey(client, device, files({{"second.bin", each}})).status, 200);
}

// Announcing bytes and sending none holds the disk only so far and so long:
// one device and one address hold at most their share announced, other
// addresses are not held by it, and announcements whose bytes do not come
// lapse, so that a PUT of them must find room again.
TEST(ServerDisk, AnnouncedBytesThatDoNotComeAreCappedPerDeviceAndAddressAndLapse) {
  fvtest::TemporaryDirectory dir("server-announced");
  ServerProcess server(dir.file("data"),
                       "max_announced_bytes_per_device = 3000000\nmax_announced_bytes_per_address = 5000000\n"
                       "announced_bytes_lapse_seconds = 3\nsweep_interval_seconds = 0.2\n"
                       "device_quota_bytes = 100000000\n");
  ApiClient one(server, sourceAddress());
  ApiClient other(server, sourceAddress());
  const TestDevice first = one.device("first");
  const TestDevice second = one.device("second");
  const TestDevice elsewhere = other.device("elsewhere");

  struct Case {
    const char* what;
    ApiClient& client;
    const TestDevice& device;
    int64_t size;
    int status;
    const char* says;
  } cases[] = {
      {"a device's share", one, first, 3'000'000, 200, ""},
      {"past the device's share", one, first, 1, 507, "device"},
      {"the rest of the address's share", one, second, 2'000'000, 200, ""},
      {"past the address's share", one, second, 1, 507, "address"},
      {"another address", other, elsewhere, 3'000'000, 200, ""},
  };
  std::map<std::string, Upload> made;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawReply created = createKey(c.client, c.device, files({{"big.bin", c.size}}));
    EXPECT_EQ(created.status, c.status) << created.body;
    EXPECT_NE(created.json()["error"].asString().find(c.says), std::string::npos) << created.body;
    if (created.status == 200) {
      const std::string key = created.json()["key"].asString();
      made[c.device.id] = {key, pathOf(server, fileList(c.client, c.device, "send", key).json()["file"][0]["url"].asString())};
    }
  }
  EXPECT_EQ(metric(server, "ferrovane_committed_bytes"), 8'000'000);

  // Nothing came: every announcement lapses, and the device announces again.
  EXPECT_TRUE(eventually([&] { return metric(server, "ferrovane_committed_bytes") == 0; }));
  RawReply again = createKey(one, first, files({{"again.bin", 3'000'000}}));
  ASSERT_EQ(again.status, 200) << again.body;
  // A lapsed key's PUT takes room again only where it fits: not past its
  // device's share, within its address's.
  EXPECT_EQ(one.call("PUT", made[first.id].putPath, std::string(3'000'000, 'a')).status, 507);
  EXPECT_EQ(one.call("PUT", made[second.id].putPath, std::string(2'000'000, 'b')).status, 200);
  EXPECT_EQ(heldBytes(one, second, made[second.id].key), 2'000'000);
}

// Writes `path` until the disk takes no more (bounded).
void fillDisk(const std::filesystem::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  std::setvbuf(file, nullptr, _IONBF, 0);
  for (size_t piece : {size_t{1} << 20, size_t{4096}, size_t{1}}) {
    const std::string bytes(piece, 'f');
    for (int i = 0; i < 256 && std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size(); ++i) {
    }
    std::clearerr(file);
  }
  std::fclose(file);
}

// Processes stopped (SIGSTOP) for the object's life, continued after.
class StoppedProcesses {
 public:
  explicit StoppedProcesses(std::vector<pid_t> pids) : pids_(std::move(pids)) {
    for (pid_t pid : pids_) ::kill(pid, SIGSTOP);
  }
  ~StoppedProcesses() {
    for (pid_t pid : pids_) ::kill(pid, SIGCONT);
  }
  StoppedProcesses(const StoppedProcesses&) = delete;
  StoppedProcesses& operator=(const StoppedProcesses&) = delete;

 private:
  std::vector<pid_t> pids_;
};

TEST(ServerDisk, OnASmallDiskTheReserveHoldsAndKeysAreDeletedWhenItIsFull) {
  fvtest::TemporaryDirectory dir("server-small-disk");
  constexpr uint64_t kDisk = 64 << 20;
  constexpr uint64_t kReserve = 16 << 20;
  TestDisk disk(dir.file("disk"), kDisk);
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs may be mounted here";
  ServerProcess server(dir.file("disk"),
                       "free_disk_reserve_bytes = " + std::to_string(kReserve) +
                           "\nrelay_window_bytes = 67108864\nrelay_stall_seconds = 1\nsweep_interval_seconds = 0.2\n",
                       "127.0.0.2");
  ApiClient client(server, "127.0.0.1");
  const TestDevice device = client.device("owner");
  const TestDevice receiver = client.device("receiver");
  EXPECT_EQ(metric(server, "ferrovane_ballast_bytes"), static_cast<int64_t>(kReserve / 2));

  // Two keys that each fit, but not together: the second is refused.
  RawReply first = createKey(client, device, files({{"first.bin", 24 << 20}}));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(createKey(client, device, files({{"second.bin", 24 << 20}})).status, 507);

  // Something else fills the disk to its last byte: keys are still
  // deleted, and devices still made. The server is paused while the disk
  // fills: a look it took meanwhile would give the ballast back and the
  // filler would take that too, leaving no room that anything could keep.
  {
    StoppedProcesses paused({server.pid()});
    fillDisk(dir.file("disk") / "filler");
    ASSERT_LT(freeBytes(dir.file("disk")), 64u << 10);
  }
  EXPECT_EQ(client.api("key/delete/" + first.json()["key"].asString(), Dictionary{}, device.bearer()).status, 200)
      << server.log();
  EXPECT_EQ(metric(server, "ferrovane_ballast_bytes"), 0);
  EXPECT_FALSE(client.device("late").token.empty()) << server.log();
  // Room again: the ballast is made again.
  std::filesystem::remove(dir.file("disk") / "filler");
  EXPECT_TRUE(eventually([&] { return metric(server, "ferrovane_ballast_bytes") == kReserve / 2; }));

  // A relay whose receiver never reads may fill the disk down to the
  // reserve, no further: its sender is held, then refused.
  const int64_t size = 48 << 20;
  RawReply relayed = createKey(client, device, files({{"movie.mkv", size}}), 3600, /*parked=*/false);
  const std::string key = relayed.json()["key"].asString();
  RawConnection asking(server.address(), server.port());
  asking.send(fvtest::rawRequest(
      "POST", "/files/recv", platform::jsonEncode(Value(Dictionary{{"key", key}, {"state", "transfer"}})).value_or(""),
      {receiver.basic(), "Content-Type: application/json"}));
  RawReply sent = fileList(client, device, "send", key);
  ASSERT_EQ(sent.json()["state"].asString(), "transfer") << sent.body;
  RawConnection put(server.address(), server.port());
  std::thread sending([&] {
    put.send("PUT " + pathOf(server, sent.json()["file"][0]["url"].asString()) +
             " HTTP/1.1\r\nHost: test\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n");
    put.send(std::string(static_cast<size_t>(size), 'r'));
  });
  RawReply refused = put.read(std::chrono::seconds(20));
  put.cutOff();
  sending.join();
  EXPECT_EQ(refused.status, 507);
  EXPECT_GE(freeBytes(dir.file("disk")), kReserve - (1 << 20));
  EXPECT_GT(metric(server, "ferrovane_relay_bytes"), 0);
}

// A disk full past the ballast's room fails the store's writes while its
// reads still answer: /health says so (503), and ok again once there is room.
TEST(ServerDisk, HealthIsNotOkWhileTheDiskIsFull) {
  fvtest::TemporaryDirectory dir("server-full-disk");
  TestDisk disk(dir.file("disk"), 64 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs may be mounted here";
  ServerProcess server(dir.file("disk"), "free_disk_reserve_bytes = 16777216\n", "127.0.0.2");
  ApiClient client(server, "127.0.0.1");
  EXPECT_EQ(client.call("GET", "/health", "").status, 200);
  // Filled, the server gives its ballast back (it is ok again: the store
  // may write there), and something takes that room too.
  fillDisk(dir.file("disk") / "filler");
  ASSERT_TRUE(eventually([&] { return metric(server, "ferrovane_ballast_bytes") == 0; }));
  fillDisk(dir.file("disk") / "more filler");
  RawReply health;
  EXPECT_TRUE(eventually([&] {
    health = client.call("GET", "/health", "");
    return health.status == 503;
  }));
  EXPECT_NE(health.body.find("disk full"), std::string::npos) << health.body;
  EXPECT_EQ(health.header("Retry-After"), "5");
  std::filesystem::remove(dir.file("disk") / "filler");
  std::filesystem::remove(dir.file("disk") / "more filler");
  EXPECT_TRUE(eventually([&] { return client.call("GET", "/health", "").status == 200; }));
}

// --- TLS ------------------------------------------------------------------------------

// The status of GET `url` by libcurl trusting only `authority`; 0 when TLS
// (or anything else) fails.
long getStatus(const std::string& url, const std::string& authority) {
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, authority.c_str());
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  return status;
}

TEST(ServerTls, ServesHttpsAndSighupLoadsARenewedCertificate) {
  fvtest::TemporaryDirectory dir("server-tls");
  fvtest::TestCertificateAuthority first("first CA");
  fvtest::TestCertificateAuthority second("second CA");
  const std::string certificate = dir.file("cert.pem").string();
  const std::string privateKey = dir.file("key.pem").string();
  auto install = [&](const fvtest::ServerCertificate& issued) {
    std::filesystem::copy_file(issued.certificateFile, certificate, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(issued.privateKeyFile, privateKey, std::filesystem::copy_options::overwrite_existing);
  };
  install(first.issueServerCertificate());
  ServerProcess server(dir.file("data"), "", "127.0.0.1", {"--tls", certificate, privateKey}, "https");
  EXPECT_EQ(getStatus(server.url() + "health", first.certificateFile()), 200);
  EXPECT_EQ(getStatus(server.url() + "health", second.certificateFile()), 0) << "verified against its CA only";

  install(second.issueServerCertificate());
  server.signal(SIGHUP);
  EXPECT_TRUE(eventually([&] { return getStatus(server.url() + "health", second.certificateFile()) == 200; }));
  EXPECT_EQ(getStatus(server.url() + "health", first.certificateFile()), 0);

  // The command, trusting the private authority, sends and receives through it.
  const std::string file = dir.file("notes.txt").string();
  fvtest::writeTestFile(file, 70'000, 4);
  const std::string received = dir.file("received").string();
  std::filesystem::create_directories(received);
  const std::vector<std::string> common{"--server", server.apiUrl(), "--trust-ca", second.certificateFile()};
  std::vector<std::string> send{"send", "--home", dir.file("sender").string(), "--park", file};
  send.insert(send.begin() + 1, common.begin(), common.end());
  CommandRun sender = ferrovane(send);
  // End-to-end encrypted: received by the key's link, its secret in the fragment.
  const std::string link = sender.readUntil("link: ");
  ASSERT_EQ(sender.finish(), 0) << sender.output;
  std::vector<std::string> receive{"receive", "--home", dir.file("receiver").string(), "-o", received, "-y", link};
  receive.insert(receive.begin() + 1, common.begin(), common.end());
  CommandRun receiver = ferrovane(receive);
  EXPECT_EQ(receiver.finish(), 0) << receiver.output;
  EXPECT_EQ(fvtest::sha256OfFile(received + "/notes.txt"), fvtest::sha256OfFile(file));

  // A plain-text client gets nowhere, and the server goes on.
  RawConnection plain(server.address(), server.port());
  plain.send(fvtest::rawRequest("GET", "/health", ""));
  EXPECT_TRUE(plain.closedWithin(std::chrono::seconds(5)));
  EXPECT_EQ(getStatus(server.url() + "health", second.certificateFile()), 200);
}

// --- how a PUT's body arrives ----------------------------------------------------

// A server over plain HTTP, or over TLS with a certificate `authority`
// issued, and a client of it from an address of its own (trusting only
// that authority).
enum class Over { plain, tls };
struct PlainOrTls {
  PlainOrTls(const std::filesystem::path& data, const std::string& configuration, Over over,
             const fvtest::TestCertificateAuthority& authority, const fvtest::ServerCertificate& issued)
      : server(data, configuration, "127.0.0.1",
               over == Over::tls ? std::vector<std::string>{"--tls", issued.certificateFile, issued.privateKeyFile}
                                 : std::vector<std::string>{},
               over == Over::tls ? "https" : "http"),
        source(sourceAddress()),
        client(server, source,
               over == Over::tls ? ApiClient::Connector([this, &authority] {
                 return std::make_unique<TlsConnection>(server.address(), server.port(), authority.certificateFile(), source);
               })
                                 : ApiClient::Connector()) {}
  ServerProcess server;
  std::string source;
  ApiClient client;
};

// A folder's small files put in runs through the program, over plain HTTP
// (the body spliced) and TLS (in pieces): each stored whole (a receiver's
// run has them back), and the key's ZIP, whose entries carry the CRCs the
// runs recorded, reads back whole in Python's zipfile.
TEST(ServerData, AFoldersFilesPutInRunsAreStoredWholeAndZipWithTheirCrcs) {
  fvtest::TemporaryDirectory dir("server-put-runs");
  fvtest::TestCertificateAuthority authority;
  const auto issued = authority.issueServerCertificate();
  std::vector<std::string> contents;
  Array listed;
  for (size_t i = 0; i < 40; ++i) {
    std::string bytes(i == 5 ? 0 : 100 + 997 * i, '\0');
    for (size_t b = 0; b < bytes.size(); ++b) bytes[b] = static_cast<char>((b * 2654435761u + i) >> 13);
    contents.push_back(std::move(bytes));
    listed.push_back(Dictionary{{"name", "f" + std::to_string(i) + ".bin"},
                                {"size", static_cast<int64_t>(contents.back().size())}});
  }
  auto joined = [&](size_t first, size_t last) {
    std::string body;
    for (size_t i = first; i <= last; ++i) body += contents[i];
    return body;
  };
  for (const Over over : {Over::plain, Over::tls}) {
    SCOPED_TRACE(over == Over::tls ? "TLS" : "plain");
    PlainOrTls either(dir.file(over == Over::tls ? "tls" : "plain"), "", over, authority, issued);
    ApiClient& client = either.client;
    const TestDevice owner = client.device("owner");
    const TestDevice receiver = client.device("receiver");
    RawReply created = createKey(client, owner, listed);
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string key = created.json()["key"].asString();
    RawReply sent = fileList(client, owner, "send", key);
    const std::string first = pathOf(either.server, sent.json()["file"][0]["url"].asString());
    const std::string upload = first.substr(0, first.rfind('/') + 1);
    for (const auto& [from, to] : {std::pair<size_t, size_t>{0, 15}, {16, 38}, {39, 39}}) {
      RawReply put = client.call("PUT", upload + std::to_string(from) + "-" + std::to_string(to), joined(from, to));
      EXPECT_EQ(put.status, 200) << from << "-" << to << ": " << put.body;
    }
    ASSERT_EQ(fileList(client, owner, "send", key, "complete").json()["state"].asString(), "complete");
    RawReply list = fileList(client, receiver, "recv", key);
    ASSERT_EQ(list.json()["state"].asString(), "transfer") << list.body;
    const std::string got = pathOf(either.server, list.json()["file"][0]["url"].asString());
    RawReply run = client.call("GET", got.substr(0, got.rfind('/') + 1) + "0-39", "");
    EXPECT_EQ(run.status, 200);
    EXPECT_TRUE(run.body == joined(0, 39)) << run.body.size() << " bytes";

    RawReply zip = client.call("GET", "/r/" + key + "/all.zip", "");
    ASSERT_EQ(zip.status, 200) << zip.body.substr(0, 200);
    const auto path = dir.file(over == Over::tls ? "tls.zip" : "plain.zip");
    std::ofstream(path, std::ios::binary) << zip.body;
    // zipfile checks each entry's bytes against the CRC its headers carry.
    const std::string read = R"py(
import hashlib, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    print(hashlib.sha256(b"".join(z.read(info) for info in z.infolist())).hexdigest())
)py";
    fvtest::ChildProcess python("/usr/bin/python3", {"-c", read, path.string()}, path.string() + ".err");
    const std::string said = python.readLine(std::chrono::seconds(60));
    EXPECT_EQ(python.waitForExit(), 0);
    EXPECT_EQ(said, platform::hexEncode(platform::sha256(platform::byteView(joined(0, 39)))));
  }
}

// Whoever makes a reply, it says "nosniff" (an error's text or a sender's
// bytes never become a page); a sender's bytes, on the pages' origin, are
// only ever a file to save (no script runs in them, nothing they name is
// loaded); over TLS every reply tells the browser to come back over TLS only.
TEST(ServerHeaders, EveryReplyForbidsSniffingRawBytesAreOnlySavedAndTlsIsKept) {
  fvtest::TemporaryDirectory dir("server-headers");
  fvtest::TestCertificateAuthority authority;
  const auto issued = authority.issueServerCertificate();
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    PlainOrTls either(dir.file(tls ? "tls" : "plain"), "", tls ? Over::tls : Over::plain, authority, issued);
    ServerProcess& server = either.server;
    ApiClient& client = either.client;
    const TestDevice owner = client.device("owner");
    const TestDevice receiver = client.device("receiver");
    const std::string key = createKey(client, owner, files({{"page.html", 28}})).json()["key"].asString();
    const std::string put = pathOf(server, fileList(client, owner, "send", key).json()["file"][0]["url"].asString());
    ASSERT_EQ(client.call("PUT", put, "<script>alert(1)</script>\n\n\n").status, 200);
    fileList(client, owner, "send", key, "complete");
    const std::string data = pathOf(server, fileList(client, receiver, "recv", key).json()["file"][0]["url"].asString());
    struct Case {
      const char* what;
      std::string method, path;
      std::vector<std::string> headers;
      int status;
      bool rawBytes;
    } cases[] = {
        {"health", "GET", "/health", {}, 200, false},
        {"an API error", "POST", "/api/v1/no/such/call", {"Content-Type: application/json"}, 404, false},
        {"an API refusal", "POST", "/api/v1/key/search/123456", {"Content-Type: application/json"}, 401, false},
        {"an unknown path", "GET", "/nothing", {}, 404, false},
        {"a sender's bytes", "GET", data, {}, 200, true},
        {"a part of them", "GET", data, {"Range: bytes=8-"}, 206, true},
        {"past their end", "GET", data, {"Range: bytes=100-"}, 416, true},
        {"an unknown token", "GET", "/data/0123456789abcdef/0", {}, 404, true},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      RawReply reply = client.call(c.method, c.path, c.method == "POST" ? "{}" : "", c.headers);
      EXPECT_EQ(reply.status, c.status) << reply.body;
      EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(reply.header("Strict-Transport-Security"), tls ? "max-age=31536000" : "");
      EXPECT_EQ(reply.header("Content-Security-Policy"), c.rawBytes ? "default-src 'none'; sandbox" : "");
      EXPECT_EQ(reply.header("Content-Disposition"), c.rawBytes ? "attachment" : "");
    }
  }
}

// The bytes of a parked key's only file, as a receiver downloads them.
std::string downloaded(ApiClient& client, const ServerProcess& server, const TestDevice& owner,
                       const TestDevice& receiver, const std::string& key) {
  fileList(client, owner, "send", key, "complete");
  RawReply list = fileList(client, receiver, "recv", key);
  RawReply got = client.call("GET", pathOf(server, list.json()["file"][0]["url"].asString()), "");
  return got.status == 200 ? got.body : "(" + std::to_string(got.status) + ")";
}

// A body is read past the parser (from a plain socket the kernel moves it
// into the file): however it arrives, the file gets exactly its bytes, and
// whatever a client does wrong costs it the request, never the file.
TEST(ServerUploads, ABodyLandsWhole_OrItsRequestFailsKeepingOnlyWhatArrived) {
  constexpr size_t kSize = 300'000;
  std::string content(kSize, '\0');
  for (size_t i = 0; i < kSize; ++i) content[i] = static_cast<char>((i * 13) ^ (i >> 10));
  auto head = [](const std::string& path, uint64_t length, const std::string& extra = "") {
    return "PUT " + path + " HTTP/1.1\r\nHost: test\r\n" + extra + "Content-Length: " + std::to_string(length) +
           "\r\n\r\n";
  };
  enum class After { reply, close, silence };
  struct Step {
    std::string bytes;
    int64_t heldAfter = -1;  // waited for before the next step
    int replyAfter = 0;      // a reply read before the next step (100 Continue)
  };
  struct Case {
    const char* what;
    std::function<std::vector<Step>(const std::string& path)> steps;
    After after;
    std::vector<int> replies;  // statuses, in order
    int64_t held;
  };
  const int64_t half = kSize / 2;
  const std::vector<Case> cases = {
      {"the body's start with the header, the rest in pieces",
       [&](const std::string& path) {
         return std::vector<Step>{{head(path, kSize) + content.substr(0, 1000), 1000},
                                  {content.substr(1000, 69'000), 70'000},
                                  {content.substr(70'000)}};
       },
       After::reply, {200}, kSize},
      {"leave asked to send it",
       [&](const std::string& path) {
         return std::vector<Step>{{head(path, kSize, "Expect: 100-continue\r\n"), -1, 100}, {content}};
       },
       After::reply, {200}, kSize},
      {"in chunks",
       [&](const std::string& path) {
         auto chunk = [](std::string_view bytes) {
           char size[32];
           std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
           return size + std::string(bytes) + "\r\n";
         };
         return std::vector<Step>{{"PUT " + path + " HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                   chunk(content.substr(0, 100'000)) + chunk(content.substr(100'000)) + "0\r\n\r\n"}};
       },
       After::reply, {200}, kSize},
      {"the next request right behind it",
       [&](const std::string& path) {
         return std::vector<Step>{{head(path, kSize) + content + "GET /health HTTP/1.1\r\nHost: test\r\n\r\n"}};
       },
       After::reply, {200, 200}, kSize},
      {"more bytes than its length: the rest is no request",
       [&](const std::string& path) { return std::vector<Step>{{head(path, kSize) + content + "surplus\r\n\r\n"}}; },
       After::reply, {200, 400}, kSize},
      // Refused on its header alone (were the body on its way, the close
      // that follows a refusal could cut the reply off).
      {"a length beyond the file, refused before a byte is written",
       [&](const std::string& path) { return std::vector<Step>{{head(path, kSize + 7)}}; }, After::reply, {400}, 0},
      {"half of it, then the client stops sending",
       [&](const std::string& path) { return std::vector<Step>{{head(path, kSize) + content.substr(0, half)}}; },
       After::close, {}, half},
      {"half of it, then silence past the idle time-out",
       [&](const std::string& path) { return std::vector<Step>{{head(path, kSize) + content.substr(0, half)}}; },
       After::silence, {}, half},
  };

  fvtest::TemporaryDirectory dir("server-uploads");
  fvtest::TestCertificateAuthority authority;
  const auto issued = authority.issueServerCertificate();
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    PlainOrTls either(dir.file(tls ? "tls" : "plain"), "idle_timeout_seconds = 1\nheader_timeout_seconds = 2\n",
                      tls ? Over::tls : Over::plain, authority, issued);
    ServerProcess& server = either.server;
    ApiClient& client = either.client;
    const TestDevice owner = client.device("owner");
    const TestDevice receiver = client.device("receiver");
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      const Upload upload = parkOneFile(client, server, owner, kSize);
      auto put = client.connect();
      for (const Step& step : c.steps(upload.putPath)) {
        ASSERT_TRUE(put->send(step.bytes));
        if (step.heldAfter >= 0) {
          ASSERT_TRUE(eventually([&] { return heldBytes(client, owner, upload.key) == step.heldAfter; }));
        }
        if (step.replyAfter != 0) {
          ASSERT_EQ(put->read(std::chrono::seconds(5)).status, step.replyAfter);
        }
      }
      for (int status : c.replies) EXPECT_EQ(put->read(std::chrono::seconds(5)).status, status);
      if (c.after == After::close) put->finishSending();
      if (c.after != After::reply) {
        EXPECT_TRUE(put->closedWithin(std::chrono::seconds(5)));
        EXPECT_TRUE(put->received().empty()) << "no reply: " << put->received();
      }
      if (c.replies.size() == 2 && c.replies[1] == 400) {
        EXPECT_TRUE(put->closedWithin(std::chrono::seconds(5))) << "a request that cannot be read ends its connection";
      }
      EXPECT_TRUE(eventually([&] { return heldBytes(client, owner, upload.key) == c.held; }))
          << heldBytes(client, owner, upload.key);
      if (c.held != static_cast<int64_t>(kSize)) {
        // What arrived is kept: the sender resumes from there.
        RawReply rest = client.call("PUT", upload.putPath, content.substr(static_cast<size_t>(c.held)),
                                    {"Content-Range: bytes " + std::to_string(c.held) + "-" + std::to_string(kSize - 1) +
                                     "/" + std::to_string(kSize)});
        EXPECT_EQ(rest.status, 200);
      }
      EXPECT_TRUE(downloaded(client, server, owner, receiver, upload.key) == content);
    }
  }
}

TEST(ServerUploads, RangesThatStartPastTheBytesHeldAreRefused) {
  ServerProcess& server = sharedServer();
  ApiClient client(server, sourceAddress());
  const TestDevice owner = client.device("owner");
  const TestDevice receiver = client.device("receiver");
  const Upload upload = parkOneFile(client, server, owner, 10);
  // Four bytes of ten: kept, though the file is not whole.
  ASSERT_EQ(client.call("PUT", upload.putPath, "0123", {"Content-Range: bytes 0-3/10"}).status, 400);
  ASSERT_EQ(heldBytes(client, owner, upload.key), 4);
  // An upload resumes where the bytes held end, never past it (a hole).
  EXPECT_EQ(client.call("PUT", upload.putPath, "56789", {"Content-Range: bytes 5-9/10"}).status, 416);
  EXPECT_EQ(heldBytes(client, owner, upload.key), 4);
  EXPECT_EQ(client.call("PUT", upload.putPath, "456789", {"Content-Range: bytes 4-9/10"}).status, 200);

  RawReply list = fileList(client, receiver, "recv", upload.key);
  ASSERT_EQ(list.json()["state"].asString(), "transfer") << list.body;
  const std::string path = pathOf(server, list.json()["file"][0]["url"].asString());
  struct Case {
    const char* range;
    int status;
    std::string body;
  } cases[] = {{"bytes=10-", 416, ""}, {"bytes=11-12", 416, ""}, {"bytes=9-", 206, "9"}, {"bytes=2-4", 206, "234"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    RawReply got = client.call("GET", path, "", {std::string("Range: ") + c.range});
    EXPECT_EQ(got.status, c.status);
    if (c.status == 206) {
      EXPECT_EQ(got.body, c.body);
    } else {
      EXPECT_EQ(got.header("Content-Range"), "bytes */10");
    }
  }
}

// --- budgets behind shared addresses -------------------------------------------------

// A device registered and signed in through a proxy that forwards `client`
// as the client's address.
TestDevice deviceForwardedFor(ApiClient& proxy, const std::string& client, int* status = nullptr) {
  const std::string forwarded = "X-Forwarded-For: " + client;
  RawReply created = proxy.call("POST", "/api/v1/device/create", "{}", {forwarded, "Content-Type: application/json"});
  if (status) *status = created.status;
  TestDevice device{created.json()["device_id"].asString(), created.json()["password"].asString(), ""};
  if (created.status != 200) return device;
  device.token = proxy.call("POST", "/api/v1/auth/device", "{}", {forwarded, device.basic(), "Content-Type: application/json"})
                     .json()["access_token"]
                     .asString();
  return device;
}

TEST(ServerBudgets, AHundredDevicesBehindOneAddressReceiveTheirKeysWhileAGuesserAmongThemIsThrottled) {
  fvtest::TemporaryDirectory dir("server-nat");
  // The other budgets as shipped.
  ServerProcess server(dir.file("data"), "registrations_per_hour = 1000\n");
  ApiClient owners(server, "127.0.0.3");
  ApiClient nat(server, "127.0.0.4");
  constexpr int kPeople = 100;
  std::vector<std::string> keys;
  for (int i = 0; i < kPeople; ++i) {
    const TestDevice owner = owners.device("owner");
    RawReply created = createKey(owners, owner, files({{"a", 1}}));
    ASSERT_EQ(created.status, 200) << created.body;
    keys.push_back(created.json()["key"].asString());
  }
  // A guesser behind the same address, with devices of its own, spends its
  // devices' budgets and the address's.
  std::vector<TestDevice> guessers;
  int answered = 0;
  for (int d = 0; d < 4; ++d) {
    guessers.push_back(nat.device("guesser"));
    for (int i = 0; i < 12; ++i) {
      const int status =
          nat.api("key/search/" + std::to_string(1'000'000 + d * 100 + i), Dictionary{}, guessers.back().bearer()).status;
      answered += status == 404 ? 1 : 0;
    }
  }
  EXPECT_LE(answered, 4 * 10) << "no device passes its own budget";
  EXPECT_EQ(nat.api("key/search/" + keys[0], Dictionary{}, guessers[0].bearer()).status, 429)
      << "a guesser is refused live keys too";

  // Each person looks up their own key and reads who sent it.
  int refused = 0;
  for (int i = 0; i < kPeople; ++i) {
    const TestDevice person = nat.device("person");
    RawReply found = nat.api("key/search/" + keys[i], Dictionary{}, person.bearer());
    RawReply described = nat.api("key/device/" + keys[i], Dictionary{}, person.bearer());
    if (found.status != 200 || described.status != 200) {
      ++refused;
      ADD_FAILURE() << "person " << i << ": " << found.status << " " << described.status;
      if (refused > 3) break;
    }
    EXPECT_EQ(found.json()["key"].asString(), keys[i]);
  }
  EXPECT_EQ(refused, 0);
}

TEST(ServerBudgets, WrongKeysFromManyAddressesOfOneSlash64CountTogether) {
  fvtest::TemporaryDirectory dir("server-slash64");
  // Behind a proxy that forwards IPv6 clients.
  ServerProcess server(dir.file("data"),
                       "trusted_proxies = 127.0.0.1\n"
                       "wrong_keys_per_minute = 100\n"
                       "address_wrong_keys_per_minute = 5\n"
                       "registrations_per_hour = 25\n");
  ApiClient proxy(server, "127.0.0.1");
  std::vector<std::pair<std::string, TestDevice>> clients;
  for (int i = 1; i <= 20; ++i) {
    const std::string address = "2001:db8:7:7:" + std::to_string(i) + "::" + std::to_string(i);
    clients.emplace_back(address, deviceForwardedFor(proxy, address));
    ASSERT_FALSE(clients.back().second.token.empty()) << address;
  }
  int answered = 0;
  std::string statuses;
  RawReply last;
  for (size_t i = 0; i < clients.size(); ++i) {
    const auto& [address, device] = clients[i];
    last = proxy.call("POST", "/api/v1/key/search/" + std::to_string(2'000'000 + i), "{}",
                      {"X-Forwarded-For: " + address, device.bearer(), "Content-Type: application/json"});
    answered += last.status == 404 ? 1 : 0;
    statuses += std::to_string(last.status) + " ";
  }
  // Five wrong keys of the /64's own, then one for each registration the
  // /64 has left (25 - 20): each address alone would have had five.
  EXPECT_EQ(answered, 10) << statuses;
  EXPECT_EQ(last.status, 429);
  EXPECT_GT(platform::parseInt64(last.header("Retry-After")).value_or(0), 0);
  // Registrations count by /64 too...
  int status = 0;
  deviceForwardedFor(proxy, "2001:db8:7:7:abcd::1", &status);
  EXPECT_EQ(status, 429);
  // ... and the next /64 has budgets of its own.
  const TestDevice neighbour = deviceForwardedFor(proxy, "2001:db8:7:8::1", &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(proxy.call("POST", "/api/v1/key/search/3000000", "{}",
                       {"X-Forwarded-For: 2001:db8:7:8::1", neighbour.bearer(), "Content-Type: application/json"})
                .status,
            404);
}

TEST(ServerBudgets, PastTheServerWideWrongKeyRateOnlyThoseWhoCanPayAreAnswered) {
  fvtest::TemporaryDirectory dir("server-global");
  ServerProcess server(dir.file("data"),
                       "wrong_keys_per_minute = 100\n"
                       "address_wrong_keys_per_minute = 100\n"
                       "server_wrong_keys_per_minute = 2\n");
  ApiClient owners(server, "127.0.0.1");
  const TestDevice owner = owners.device("owner");
  auto parked = [&]() -> std::string { return createKey(owners, owner, files({{"a", 1}})).json()["key"].asString(); };
  const std::string live = parked();
  const std::string second = parked();
  const std::string third = parked();
  // A receiver that has found the key already.
  ApiClient holding(server, "127.0.4.2");
  const TestDevice holder = holding.device("holder");
  ASSERT_EQ(holding.api("key/search/" + live, Dictionary{}, holder.bearer()).status, 200);

  // Twelve guessers on addresses of their own.
  struct Guesser {
    std::unique_ptr<ApiClient> client;
    TestDevice device;
  };
  std::vector<Guesser> guessers;
  for (int i = 0; i < 12; ++i) {
    auto client = std::make_unique<ApiClient>(server, "127.0.3." + std::to_string(i + 1));
    const TestDevice device = client->device("guesser");
    guessers.push_back({std::move(client), device});
  }
  std::vector<int> answered(4, 0);
  for (int round = 0; round < 4; ++round) {
    for (size_t i = 0; i < guessers.size(); ++i) {
      RawReply reply = guessers[i].client->api("key/search/" + std::to_string(4'000'000 + round * 100 + i),
                                               Dictionary{}, guessers[i].device.bearer());
      answered[round] += reply.status == 404 ? 1 : 0;
      if (reply.status != 404) {
        EXPECT_EQ(reply.status, 429);
      }
    }
  }
  // Two of the server's budget, then each device while in good standing
  // (three wrong keys an hour); the last round none (the server's budget
  // refills one guess in 30 s).
  EXPECT_EQ(answered[0], 12);
  EXPECT_EQ(answered[1], 12);
  EXPECT_EQ(answered[2], 12);
  EXPECT_LE(answered[3], 1);
  EXPECT_EQ(guessers[0].client->api("key/search/" + live, Dictionary{}, guessers[0].device.bearer()).status, 429);
  // A device in good standing gets the key it holds, by every road; a fresh
  // browser opens its page and downloads it.
  ApiClient person(server, "127.0.4.1");
  const TestDevice receiver = person.device("receiver");
  EXPECT_EQ(person.api("key/search/" + live, Dictionary{}, receiver.bearer()).status, 200);
  EXPECT_EQ(person.api("key/device/" + live, Dictionary{}, receiver.bearer()).status, 200);
  ASSERT_EQ(fileList(owners, owner, "send", live).json()["state"].asString(), "transfer");
  EXPECT_EQ(fileList(person, receiver, "recv", live).json()["state"].asString(), "transfer");
  ApiClient browser(server, "127.0.4.3");
  EXPECT_EQ(browser.call("GET", "/r/" + live, "").status, 200);
  // One that mistypes a key keeps its standing and gets a key it never
  // found; past three wrong keys in the hour it loses it, yet still gets
  // the keys it found before: that tells it nothing new.
  EXPECT_EQ(holding.api("key/search/5000000", Dictionary{}, holder.bearer()).status, 404);
  EXPECT_EQ(holding.api("key/search/" + second, Dictionary{}, holder.bearer()).status, 200);
  EXPECT_EQ(holding.api("key/search/5000001", Dictionary{}, holder.bearer()).status, 404);
  EXPECT_EQ(holding.api("key/search/5000002", Dictionary{}, holder.bearer()).status, 404);
  EXPECT_EQ(holding.api("key/search/5000003", Dictionary{}, holder.bearer()).status, 429);
  EXPECT_EQ(holding.api("key/search/" + third, Dictionary{}, holder.bearer()).status, 429);
  EXPECT_EQ(holding.api("key/search/" + live, Dictionary{}, holder.bearer()).status, 200);
  EXPECT_EQ(holding.api("key/search/" + second, Dictionary{}, holder.bearer()).status, 200);
  EXPECT_EQ(fileList(holding, holder, "recv", live).json()["state"].asString(), "transfer");
}

void floodOfWrongKeys(int addresses);

// The attack as it was run: twelve (then fifty) addresses with three free
// devices each guess with key/search until the server-wide wrong keys (the
// defaults) are spent. A fresh browser still opens a live link and its
// downloads, a device that mistyped a key once gets its real one and
// receives it, while the guessers are refused.
TEST(ServerBudgets, AFloodOfWrongKeysFromManyAddressesTurnsNoOneWithARightKeyAway) {
  for (const int addresses : {12, 50}) {
    SCOPED_TRACE(std::to_string(addresses) + " addresses");
    floodOfWrongKeys(addresses);
  }
}

// The flood test's run with `addresses` guessing addresses.
void floodOfWrongKeys(int addresses) {
  fvtest::TemporaryDirectory dir("server-flood");
  ServerProcess server(dir.file("data"), "max_connections_per_address = 200\n");
  ApiClient owners(server, "127.0.0.1");
  const TestDevice owner = owners.device("owner");
  const std::string live = createKey(owners, owner, files({{"notes.txt", 5}})).json()["key"].asString();
  RawReply sending = fileList(owners, owner, "send", live);
  ASSERT_EQ(owners.call("PUT", pathOf(server, sending.json()["file"][0]["url"].asString()), "notes").status, 200);
  std::vector<std::pair<std::unique_ptr<ApiClient>, TestDevice>> guessers;
  for (int a = 0; a < addresses; ++a) {
    for (int d = 0; d < 3; ++d) {
      auto client = std::make_unique<ApiClient>(server, "127.0.5." + std::to_string(a + 1));
      const TestDevice device = client->device("guesser");
      guessers.emplace_back(std::move(client), device);
    }
  }
  // Each device until it is refused: past the server's 300.
  int wrong = 0;
  int guess = 0;
  for (auto& [client, device] : guessers) {
    for (;;) {
      const int status = client->api("key/search/" + std::to_string(1'000'000 + guess++), Dictionary{}, device.bearer()).status;
      if (status != 404) {
        EXPECT_EQ(status, 429);
        break;
      }
      ++wrong;
    }
  }
  EXPECT_GE(wrong, 300) << "the server's budget is spent";
  EXPECT_LE(wrong, addresses * 3 * 10) << "no device passes its own budget";
  EXPECT_EQ(guessers[0].first->api("key/search/" + live, Dictionary{}, guessers[0].second.bearer()).status, 429);

  ApiClient browser(server, "127.0.6.1");
  for (const std::string& path : {"/r/" + live, "/r/" + live + "/0/notes.txt", "/r/" + live + "/all.zip"}) {
    EXPECT_EQ(browser.call("GET", path, "").status, 200) << path;
  }
  ApiClient person(server, "127.0.6.2");
  const TestDevice typist = person.device("typist");
  EXPECT_EQ(person.api("key/search/9999999", Dictionary{}, typist.bearer()).status, 404);
  EXPECT_EQ(person.api("key/search/" + live, Dictionary{}, typist.bearer()).status, 200);
  RawReply received = fileList(person, typist, "recv", live);
  ASSERT_EQ(received.json()["state"].asString(), "transfer") << received.body;
  EXPECT_EQ(person.call("GET", pathOf(server, received.json()["file"][0]["url"].asString()), "").body, "notes");
}

// A road by which a key is guessed: the request of guess `i` by `device`,
// and whether its answer tells a wrong key.
struct GuessRoad {
  const char* what;
  std::function<std::string(const TestDevice& device, int i)> request;
  std::function<bool(const RawReply&)> wrong;
};

const std::vector<GuessRoad>& guessRoads() {
  static const auto notFound = [](const RawReply& reply) { return reply.status == 404; };
  static const std::vector<GuessRoad> roads = {
      {"key/search",
       [](const TestDevice& device, int i) {
         return fvtest::rawRequest("POST", "/api/v1/key/search/" + std::to_string(1'000'000 + i), "{}",
                                   {device.bearer(), "Content-Type: application/json"});
       },
       notFound},
      {"key/device",
       [](const TestDevice& device, int i) {
         return fvtest::rawRequest("POST", "/api/v1/key/device/" + std::to_string(1'000'000 + i), "{}",
                                   {device.bearer(), "Content-Type: application/json"});
       },
       notFound},
      {"a receive",
       [](const TestDevice& device, int i) {
         return fvtest::rawRequest(
             "POST", "/files/recv",
             platform::jsonEncode(Value(Dictionary{{"key", std::to_string(1'000'000 + i)}, {"state", "transfer"}}))
                 .value_or(""),
             {device.basic(), "Content-Type: application/json"});
       },
       [](const RawReply& reply) { return reply.json()["state"].asString() == "wrong_key"; }},
      {"pages", [](const TestDevice&, int i) { return fvtest::rawRequest("GET", "/r/" + std::to_string(1'000'000 + i), ""); },
       notFound},
      {"downloads",
       [](const TestDevice&, int i) { return fvtest::rawRequest("GET", "/r/" + std::to_string(1'000'000 + i) + "/0/a", ""); },
       notFound},
  };
  return roads;
}

struct GuessCount {
  int wrong = 0;
  int refused = 0;
  double seconds = 0;
};

// `atOnce` guesses by `road` from a new device on `source`, sent together,
// each on a connection of its own; `meanwhile` runs while they are under
// way, told how many have been answered so far.
GuessCount guessTogether(ServerProcess& server, const GuessRoad& road, int atOnce, const std::string& source,
                         const std::function<void(const std::atomic<int>& answered)>& meanwhile = {}) {
  ApiClient client(server, source);
  const TestDevice device = client.device("guesser");
  std::vector<std::unique_ptr<RawConnection>> connections;
  for (int i = 0; i < atOnce; ++i) connections.push_back(client.connect());
  const auto began = std::chrono::steady_clock::now();
  std::latch start(atOnce);
  std::atomic<int> wrong = 0;
  std::atomic<int> refused = 0;
  std::atomic<int> answered = 0;
  std::vector<std::jthread> threads;
  for (int i = 0; i < atOnce; ++i) {
    threads.emplace_back([&, i] {
      const std::string request = road.request(device, i);
      start.arrive_and_wait();
      connections[i]->send(request);
      const RawReply reply = connections[i]->read(std::chrono::seconds(60));
      if (road.wrong(reply)) ++wrong;
      if (reply.status == 429) ++refused;
      ++answered;
    });
  }
  if (meanwhile) meanwhile(answered);
  threads.clear();
  return {wrong.load(), refused.load(), std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count()};
}

constexpr const char* kGuessBudgets =
    "max_connections_per_address = 200\n"
    "lookups_per_minute = 1000\n"
    "address_lookups_per_minute = 1000\n"
    "wrong_keys_per_minute = 4\n"
    "address_wrong_keys_per_minute = 4\n"
    "server_wrong_keys_per_minute = 100000\n"
    "registrations_per_hour = 1000\n";
constexpr int kGuessBudget = 4;  // a minute

// Many requests at once, each taking what a wrong key costs before its
// look-up: by every road, the wrong keys answered stay within the budget
// that binds (the device's for the API and a receive, the address's for
// the pages), plus what refilled while the test ran.
TEST(ServerBudgets, ConcurrentGuessesNeverPassTheBudgetOnAnyRoad) {
  fvtest::TemporaryDirectory dir("server-concurrent");
  ServerProcess server(dir.file("data"), kGuessBudgets);
  constexpr int kAtOnce = 64;
  int next = 1;
  for (const auto& road : guessRoads()) {
    SCOPED_TRACE(road.what);
    const GuessCount count = guessTogether(server, road, kAtOnce, "127.0.7." + std::to_string(next++));
    const int refilled = static_cast<int>(count.seconds * kGuessBudget / 60);
    EXPECT_LE(count.wrong, kGuessBudget + refilled) << count.seconds << " s";
    EXPECT_GE(count.wrong, kGuessBudget) << "the budget's own uses are answered";
    EXPECT_EQ(count.wrong + count.refused, kAtOnce) << "every other guess is refused";
  }
}

// A session of the store's PostgreSQL of the test's own.
class PostgresSession {
 public:
  explicit PostgresSession(const std::string& database) : connection_(PQconnectdb(database.c_str()), PQfinish) {
    EXPECT_EQ(PQstatus(connection_.get()), CONNECTION_OK) << PQerrorMessage(connection_.get());
  }
  // The first value of the first row, if any.
  std::string run(const char* sql) {
    std::unique_ptr<PGresult, void (*)(PGresult*)> result(PQexec(connection_.get(), sql), PQclear);
    const auto status = PQresultStatus(result.get());
    EXPECT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) << sql << ": " << PQerrorMessage(connection_.get());
    return status == PGRES_TUPLES_OK && PQntuples(result.get()) > 0 ? PQgetvalue(result.get(), 0, 0) : "";
  }
  // Sessions of this database waiting for a lock.
  int waiting() {
    return static_cast<int>(platform::parseInt64(run("SELECT count(*) FROM pg_locks WHERE NOT granted AND database = "
                                                     "(SELECT oid FROM pg_database WHERE datname = current_database())"))
                                .value_or(0));
  }

 private:
  std::unique_ptr<PGconn, void (*)(PGconn*)> connection_;
};

// Another session of the store's PostgreSQL that locks its keys table, so
// that every key look-up waits until it lets go: the store slow to answer.
class KeysLocked {
 public:
  explicit KeysLocked(const std::string& database) : session_(database) {}
  void lock() {
    session_.run("BEGIN");
    session_.run("LOCK TABLE keys IN ACCESS EXCLUSIVE MODE");
  }
  // Once every store worker waits, or every request not waiting has been
  // answered (`answered` of `sent`), the lock goes.
  void releaseOnceHeldUp(const std::atomic<int>& answered, int sent) {
    constexpr int kStoreWorkers = 8;  // the default
    EXPECT_TRUE(eventually(
        [&] { return session_.waiting() >= kStoreWorkers || session_.waiting() + answered.load() >= sent; },
        std::chrono::seconds(30)));
    session_.run("COMMIT");
  }

 private:
  PostgresSession session_;
};

// The same while the store is slow to answer: a check that passed while
// the look-ups were under way, and spent only after, would let each store
// worker's guess through.
TEST(ServerBudgets, GuessesHeldUpByASlowStoreNeverPassTheBudget) {
  fvtest::TemporaryDirectory dir("server-slow-store");
  const std::string database = fvtest::PostgresServer::shared().createDatabase();
  ServerProcess server(dir.file("data"), std::string(kGuessBudgets) + "database = " + database + "\n");
  KeysLocked keys(database);
  constexpr int kAtOnce = 32;
  int next = 1;
  for (const auto& road : guessRoads()) {
    SCOPED_TRACE(road.what);
    keys.lock();
    const GuessCount count =
        guessTogether(server, road, kAtOnce, "127.0.10." + std::to_string(next++),
                      [&](const std::atomic<int>& answered) { keys.releaseOnceHeldUp(answered, kAtOnce); });
    const int refilled = static_cast<int>(count.seconds * kGuessBudget / 60);
    EXPECT_LE(count.wrong, kGuessBudget + refilled) << count.seconds << " s";
    EXPECT_EQ(count.wrong + count.refused, kAtOnce) << "every other guess is refused";
  }
}

// The same for the whole server's budget: guesses from forty addresses at
// once, the store slow to answer, none of which can pay past it (their one
// registration went to the device), are answered no more than the server's
// wrong keys.
TEST(ServerBudgets, ConcurrentGuessesFromManyAddressesNeverPassTheServersBudget) {
  fvtest::TemporaryDirectory dir("server-concurrent-many");
  constexpr int kBudget = 6;  // a minute
  const std::string database = fvtest::PostgresServer::shared().createDatabase();
  ServerProcess server(dir.file("data"),
                       "wrong_keys_per_minute = 100\n"
                       "address_wrong_keys_per_minute = 100\n"
                       "server_wrong_keys_per_minute = 6\n"
                       "registrations_per_hour = 1\n"
                       "database = " + database + "\n");
  constexpr int kAddresses = 40;
  constexpr int kEach = 2;
  std::vector<std::unique_ptr<ApiClient>> clients;
  std::vector<TestDevice> devices;
  std::vector<std::unique_ptr<RawConnection>> connections;
  for (int a = 0; a < kAddresses; ++a) {
    clients.push_back(std::make_unique<ApiClient>(server, "127.0.8." + std::to_string(a + 1)));
    devices.push_back(clients.back()->device("guesser"));
    ASSERT_FALSE(devices.back().token.empty());
    for (int i = 0; i < kEach; ++i) connections.push_back(clients.back()->connect());
  }
  // The store slow to answer, as above.
  KeysLocked keys(database);
  keys.lock();
  const auto began = std::chrono::steady_clock::now();
  std::latch start(kAddresses * kEach);
  std::atomic<int> wrong = 0;
  std::atomic<int> answered = 0;
  std::vector<std::jthread> threads;
  for (int c = 0; c < kAddresses * kEach; ++c) {
    threads.emplace_back([&, c] {
      const bool page = c % 2 == 1;
      const std::string guess = std::to_string(1'000'000 + c);
      const std::string request =
          page ? fvtest::rawRequest("GET", "/r/" + guess, "")
               : fvtest::rawRequest("POST", "/api/v1/key/search/" + guess, "{}",
                                    {devices[c / kEach].bearer(), "Content-Type: application/json"});
      start.arrive_and_wait();
      connections[c]->send(request);
      if (connections[c]->read(std::chrono::seconds(60)).status == 404) ++wrong;
      ++answered;
    });
  }
  keys.releaseOnceHeldUp(answered, kAddresses * kEach);
  threads.clear();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_LE(wrong.load(), kBudget + static_cast<int>(seconds * kBudget / 60)) << seconds << " s";
  EXPECT_GE(wrong.load(), kBudget);
}

// What another site's page can make its visitor's browser send without
// asking first (a body not declared JSON, or any body with a foreign
// "Origin") is refused before anything is spent: however many come, the
// visitor's own registration, look-ups and receive are answered after.
TEST(ServerBudgets, RequestsAnotherSitesPageCanSendSpendNothing) {
  fvtest::TemporaryDirectory dir("server-foreign");
  ServerProcess server(dir.file("data"),
                       "registrations_per_hour = 3\n"
                       "wrong_keys_per_minute = 2\n"
                       "address_wrong_keys_per_minute = 2\n");
  ApiClient owners(server, "127.0.0.1");
  const TestDevice owner = owners.device("owner");
  const std::string live = createKey(owners, owner, files({{"a", 1}})).json()["key"].asString();
  ApiClient visitor(server, "127.0.9.1");
  const TestDevice device = visitor.device("visitor");
  std::string ours = server.url();
  ours.pop_back();
  const std::string body = platform::jsonEncode(Value(Dictionary{{"profile_name", "x"}})).value_or("");
  const std::string guess = platform::jsonEncode(Value(Dictionary{{"key", "1000000"}, {"state", "transfer"}})).value_or("");
  struct Case {
    const char* what;
    const char* path;
    std::vector<std::string> headers;
    int status;
  } cases[] = {
      {"a registration as text", "/api/v1/device/create", {"Content-Type: text/plain;charset=UTF-8"}, 415},
      {"a registration without a type", "/api/v1/device/create", {}, 415},
      {"a registration as a form", "/api/v1/device/create", {"Content-Type: application/x-www-form-urlencoded"}, 415},
      {"a registration as a multipart form", "/api/v1/device/create", {"Content-Type: multipart/form-data; boundary=x"}, 415},
      {"a registration from another origin", "/api/v1/device/create",
       {"Content-Type: application/json", "Origin: https://elsewhere.example"}, 403},
      {"a registration from an opaque origin", "/api/v1/device/create", {"Content-Type: application/json", "Origin: null"}, 403},
      {"our host on another port", "/api/v1/device/create",
       {"Content-Type: application/json", "Origin: http://" + server.address() + ":1"}, 403},
      {"a search as text", "/api/v1/key/search/1000000", {"Content-Type: text/plain", device.bearer()}, 415},
      {"a receive as text", "/files/recv", {"Content-Type: text/plain", device.basic()}, 415},
      {"a receive from another origin", "/files/recv",
       {"Content-Type: application/json", "Origin: https://elsewhere.example", device.basic()}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (int i = 0; i < 5; ++i) {
      const bool fileList = std::string_view(c.path) == "/files/recv";
      EXPECT_EQ(visitor.call("POST", c.path, fileList ? guess : body, c.headers).status, c.status);
    }
  }
  // Nothing was spent: the address's registrations, the device's wrong keys.
  RawReply own = visitor.call("POST", "/api/v1/device/create", body, {"Content-Type: application/json", "Origin: " + ours});
  EXPECT_EQ(own.status, 200) << "a registration from our own page";
  EXPECT_EQ(visitor.call("POST", "/api/v1/device/create", body, {"Content-Type: application/json; charset=utf-8"}).status, 200);
  EXPECT_EQ(visitor.api("key/search/1000000", Dictionary{}, device.bearer()).status, 404);
  EXPECT_EQ(visitor.api("key/search/" + live, Dictionary{}, device.bearer()).status, 200);
  ASSERT_EQ(fileList(owners, owner, "send", live).json()["state"].asString(), "transfer");
  EXPECT_EQ(fileList(visitor, device, "recv", live).json()["state"].asString(), "transfer");
}

TEST(ServerBudgets, KeyCreationIsBudgetedPerDeviceAndPerAddress) {
  fvtest::TemporaryDirectory dir("server-creations");
  ServerProcess server(dir.file("data"), "key_creations_per_minute = 3\naddress_key_creations_per_minute = 5\n");
  ApiClient client(server, "127.0.0.1");
  const TestDevice first = client.device("first");
  const TestDevice second = client.device("second");
  const Value wished = Dictionary{{"timeout", 60}, {"file", files({{"a", 1}})}};
  struct Step {
    const char* what;
    std::function<RawReply()> call;
    int status;
  } steps[] = {
      {"first 1", [&] { return createKey(client, first, files({{"a", 1}})); }, 200},
      {"first 2", [&] { return createKey(client, first, files({{"a", 1}})); }, 200},
      {"first 3, a wished key", [&] { return client.api("key/update/first%20three", wished, first.bearer()); }, 200},
      {"first 4: the device's budget is spent", [&] { return createKey(client, first, files({{"a", 1}})); }, 429},
      {"first 4, a wished key", [&] { return client.api("key/update/first%20four", wished, first.bearer()); }, 429},
      {"second 1", [&] { return createKey(client, second, files({{"a", 1}})); }, 200},
      {"second 2", [&] { return createKey(client, second, files({{"a", 1}})); }, 200},
      {"second 3: the address's budget is spent", [&] { return createKey(client, second, files({{"a", 1}})); }, 429},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    RawReply reply = step.call();
    EXPECT_EQ(reply.status, step.status) << reply.body;
    if (step.status == 429) {
      EXPECT_GT(platform::parseInt64(reply.header("Retry-After")).value_or(0), 0);
    }
  }
  ApiClient elsewhere(server, "127.0.0.5");
  const TestDevice third = elsewhere.device("third");
  EXPECT_EQ(createKey(elsewhere, third, files({{"a", 1}})).status, 200);
}

TEST(ServerLimits, AWishedKeyIsNoOracleAndItsOwnerMakesItAgain) {
  ServerProcess& server = sharedServer();
  ApiClient owners(server, sourceAddress());
  const TestDevice owner = owners.device("owner");
  const std::string key = createKey(owners, owner, files({{"a", 1}})).json()["key"].asString();
  const Value update = Dictionary{{"timeout", 60}, {"file", files({{"b", 1}})}};

  ApiClient guesser(server, sourceAddress());
  const TestDevice device = guesser.device("guesser");
  // Another's live key is answered as a missing key is by a search.
  RawReply taken = guesser.api("key/update/" + key, update, device.bearer());
  RawReply missing = guesser.api("key/search/no%20such%20key", Dictionary{}, device.bearer());
  EXPECT_EQ(taken.status, 404);
  EXPECT_EQ(taken.status, missing.status);
  EXPECT_EQ(taken.body, missing.body);
  // A free text is made a key, and spends a guess as a miss does: the
  // budget (three) ends with it.
  // A text of its own each run: the shared server keeps what an earlier
  // run made of it, another device's live key by now.
  EXPECT_EQ(guesser.api("key/update/free%20" + platform::randomHex(8), update, device.bearer()).status, 200);
  EXPECT_EQ(guesser.api("key/update/free%20two", update, device.bearer()).status, 429);
  EXPECT_EQ(guesser.api("key/search/" + key, Dictionary{}, device.bearer()).status, 429);

  // The owner makes its own key again.
  RawReply again = owners.api("key/update/" + key, update, owner.bearer());
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json()["key"].asString(), key);
  RawReply described = owners.api("key/device/" + key, Dictionary{}, owner.bearer());
  EXPECT_EQ(described.json()["file_size"].asInt(), 1);
}

TEST(ServerWithClients, AWishedKeyOfAnyTextIsParkedFoundAndReceivedByTheCommand) {
  ServerProcess& server = sharedServer();
  fvtest::TemporaryDirectory dir("server-wished");
  ApiClient client(server, sourceAddress());
  const TestDevice owner = client.device("owner");
  const std::string content = "a wished key's file\n";
  const std::string wished = "Café für 2 / r";
  const std::string escaped = platform::percentEscape(wished, platform::kAllReservedCharacters);
  RawReply made = client.api(
      "key/update/%20" + escaped + "%20",
      Dictionary{{"timeout", 3600}, {"async", true}, {"file", files({{"notes.txt", int64_t(content.size())}})}},
      owner.bearer());
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.json()["key"].asString(), wished) << "kept trimmed";
  EXPECT_EQ(made.json()["link"].asString(), server.url() + "r/" + escaped);
  RawReply sent = fileList(client, owner, "send", wished);
  ASSERT_EQ(sent.json()["state"].asString(), "transfer") << sent.body;
  ASSERT_EQ(client.call("PUT", pathOf(server, sent.json()["file"][0]["url"].asString()), content).status, 200);
  fileList(client, owner, "send", wished, "complete");

  // Found by every road a key is.
  const TestDevice reader = client.device("reader");
  EXPECT_EQ(client.api("key/search/" + escaped, Dictionary{}, reader.bearer()).json()["key"].asString(), wished);
  EXPECT_EQ(client.api("key/device/" + escaped, Dictionary{}, reader.bearer()).json()["profile_name"].asString(),
            "owner");
  RawReply linked = client.call("GET", "/r/" + escaped, "");
  EXPECT_EQ(linked.status, 200);
  // The key's page shows it whole, as it was wished.
  EXPECT_NE(linked.body.find("<span class=\"key\">" + wished + "</span>"), std::string::npos) << linked.body;
  // Pushed to a device the owner's search found.
  client.api("friend/search", Dictionary{{"device", Array{Value(reader.id)}}}, owner.bearer());
  EXPECT_EQ(client.api("key/push/" + escaped, Dictionary{{"target_device_id", reader.id}}, owner.bearer()).status, 200);

  // Typed into the command as a person types it.
  const std::string received = (dir.path() / "received").string();
  std::filesystem::create_directories(received);
  CommandRun receiver = ferrovane(
      {"receive", "--server", server.apiUrl(), "--home", (dir.path() / "home").string(), "-o", received, "-y", wished});
  EXPECT_EQ(receiver.finish(), 0) << receiver.output;
  std::ifstream bytes(received + "/notes.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(bytes), {}), content);

  EXPECT_EQ(client.api("key/delete/" + escaped, Dictionary{}, owner.bearer()).status, 200);
  EXPECT_EQ(client.api("key/search/" + escaped, Dictionary{}, owner.bearer()).status, 404);
}

// --- nearby --------------------------------------------------------------------------

// Devices behind a proxy the server trusts, which forwards each request
// from the client address the test names: as the server sees them, they
// come from public addresses, from hosts of its own LAN, from IPv6 links.
class NearbyClients {
 public:
  explicit NearbyClients(const ServerProcess& server) : proxy_(server, "127.0.0.1") {}

  // A device registered from `address` under `name`, with `pushId` when not empty.
  TestDevice device(const std::string& address, const std::string& name, const std::string& pushId = "") {
    RawReply created = call(address, "device/create", Dictionary{{"profile_name", name}, {"model_number", "Laptop"}}, "");
    TestDevice device{created.json()["device_id"].asString(), created.json()["password"].asString(), ""};
    device.token = call(address, "auth/device", Dictionary{}, device.basic()).json()["access_token"].asString();
    EXPECT_FALSE(device.token.empty()) << created.body;
    if (!pushId.empty()) {
      EXPECT_EQ(call(address, "device/update", Dictionary{{"push_id", pushId}}, device.bearer()).status, 200);
    }
    return device;
  }
  RawReply call(const std::string& address, const std::string& path, const Value& body,
                const std::string& authorization) {
    std::vector<std::string> headers{"X-Forwarded-For: " + address, "Content-Type: application/json"};
    if (!authorization.empty()) headers.push_back(authorization);
    return proxy_.call("POST", "/api/v1/" + path, platform::jsonEncode(body).value_or("{}"), headers);
  }
  // The entries a nearby search from `address` lists.
  std::vector<Value> search(const std::string& address, const TestDevice& searcher, const Dictionary& body) {
    RawReply found = call(address, "device/nearby/search", body, searcher.bearer());
    EXPECT_EQ(found.status, 200) << found.body;
    const Value peers = found.json()["device"];
    return peers.isArray() ? std::vector<Value>(peers.asArray().begin(), peers.asArray().end()) : std::vector<Value>{};
  }
  RawReply poll(const std::string& address, const TestDevice& device, const std::string& pushId) {
    return proxy_.call("GET", "/api/v1/push/poll?push_id=" + pushId + "&wait=0", "",
                       {"X-Forwarded-For: " + address, device.bearer()});
  }

 private:
  ApiClient proxy_;
};

// The entry named `profile` among `peers`, or null.
Value entryOf(const std::vector<Value>& peers, const std::string& profile) {
  for (const auto& peer : peers) {
    if (peer["profile_name"].asString() == profile) return peer;
  }
  return Value();
}

// Nearby means seen together: from one public address (behind one NAT,
// narrowed to one LAN by what the devices tell of theirs), from one /24 of a
// private range (hosts on the server's own LAN), or from one IPv6 /64. A
// Wi-Fi network or a place a device claims makes nobody near.
TEST(ServerNearby, ADeviceIsListedOnlyToThoseSeenTogether) {
  fvtest::TemporaryDirectory dir("server-nearby");
  ServerProcess server(dir.file("data"), "trusted_proxies = 127.0.0.1\nregistrations_per_hour = 1000\n");
  NearbyClients clients(server);
  const Dictionary claims{{"bssid", "0a:1b:2c:3d:4e:5f"}, {"latitude", 48.85837}, {"longitude", 2.29448}};
  struct Case {
    const char* what;
    std::string publisherAddress;
    Dictionary publisher;
    std::string searcherAddress;
    Dictionary searcher;
    bool listed;
  } cases[] = {
      {"a stranger elsewhere naming its Wi-Fi and its place", "203.0.113.5", claims, "198.51.100.9", claims, false},
      {"behind one NAT, on one LAN", "203.0.113.6", {{"device_ip", "192.168.1.20"}}, "203.0.113.6",
       {{"device_ip", "192.168.1.31"}}, true},
      {"behind one NAT, telling no LAN", "203.0.113.7", {}, "203.0.113.7", {}, true},
      {"behind one NAT, on another LAN", "203.0.113.8", {{"device_ip", "192.168.1.20"}}, "203.0.113.8",
       {{"device_ip", "10.0.0.5"}}, false},
      {"elsewhere, telling the same LAN", "203.0.113.9", {{"device_ip", "192.168.1.20"}}, "198.51.100.10",
       {{"device_ip", "192.168.1.31"}}, false},
      {"two hosts of the server's LAN", "192.168.7.20", {{"device_ip", "192.168.7.20"}}, "192.168.7.31",
       {{"device_ip", "192.168.7.31"}}, true},
      {"two hosts of the server's LAN telling nothing", "10.1.2.3", {}, "10.1.2.200", {}, true},
      {"hosts of two LANs of the server's", "192.168.8.20", {}, "192.168.9.20", {}, false},
      {"one IPv6 link", "2001:db8:5:6::10", {}, "2001:db8:5:6::20", {}, true},
      {"two IPv6 links", "2001:db8:5:7::10", {}, "2001:db8:5:8::10", {}, false},
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "publisher " + std::to_string(++number);
    const TestDevice publisher = clients.device(c.publisherAddress, name);
    const TestDevice searcher = clients.device(c.searcherAddress, "searcher");
    ASSERT_EQ(clients.call(c.publisherAddress, "device/nearby/publish", c.publisher, publisher.bearer()).status, 200);
    for (const bool preferring : {false, true}) {
      Dictionary search = c.searcher;
      // Naming the device's own id reveals it no more.
      if (preferring) search.set("prefer_ids", Value::array({publisher.id}));
      const std::vector<Value> peers = clients.search(c.searcherAddress, searcher, search);
      const Value entry = entryOf(peers, name);
      EXPECT_EQ(entry.isNull(), !c.listed) << (preferring ? "with prefer_ids" : "");
      for (const auto& peer : peers) {
        EXPECT_NE(peer["device_id"].asString().str(), publisher.id) << "a stranger is never told a device's own id";
      }
    }
  }
}

// The attack of a stranger: a victim's Wi-Fi and place claimed from
// elsewhere find nothing, and its id, learnt some other way, pushes
// nothing. A device seen together with it is told a handle that pushes for
// that device alone and only for a while, and the victim is told that the
// key comes from a nearby device that is not a friend; a friend's push says
// only the friend's name.
TEST(ServerNearby, OnlyADeviceSeenTogetherPushesAndItsPushSaysItIsNoFriend) {
  fvtest::TemporaryDirectory dir("server-nearby-push");
  auto serverAt = [&](int64_t offset) {
    return std::make_unique<ServerProcess>(dir.file("data"), "trusted_proxies = 127.0.0.1\n"
                                                             "test_clock_offset_seconds = " +
                                                                 std::to_string(offset) + "\n");
  };
  auto server = serverAt(0);
  NearbyClients clients(*server);
  const std::string home = "203.0.113.5";
  const std::string elsewhere = "198.51.100.9";
  const TestDevice victim = clients.device(home, "Victim", "victim-push");
  const TestDevice neighbour = clients.device(home, "Courier");
  const TestDevice friendly = clients.device(home, "Ann");
  const TestDevice stranger = clients.device(elsewhere, "Courier");
  const Dictionary claims{{"bssid", "0a:1b:2c:3d:4e:5f"}, {"latitude", 48.85837}, {"longitude", 2.29448}};
  Dictionary told = claims;
  told.set("device_ip", "192.168.1.20");
  ASSERT_EQ(clients.call(home, "device/nearby/publish", told, victim.bearer()).status, 200);
  ASSERT_EQ(clients.call(home, "friend/search", Dictionary{{"device", Array{Value(victim.id)}}}, friendly.bearer()).status,
            200);
  // A push of a new key of `from`'s, through `via`.
  auto pushWith = [&](NearbyClients& via, const std::string& address, const TestDevice& from,
                      const std::string& target) {
    const std::string key =
        via.call(address, "key/create", Dictionary{{"timeout", 7200}, {"file", files({{"a", 1}})}}, from.bearer())
            .json()["key"]
            .asString();
    return via.call(address, "key/push/" + key, Dictionary{{"target_device_id", target}}, from.bearer());
  };
  auto pushTo = [&](const std::string& address, const TestDevice& from, const std::string& target) {
    return pushWith(clients, address, from, target);
  };

  EXPECT_TRUE(clients.search(elsewhere, stranger, claims).empty()) << "claims find nobody";
  EXPECT_EQ(pushTo(elsewhere, stranger, victim.id).status, 404);

  const Value seen = entryOf(clients.search(home, neighbour, {}), "Victim");
  ASSERT_FALSE(seen.isNull());
  const std::string handle = seen["device_id"].asString();
  EXPECT_NE(handle, victim.id);
  EXPECT_TRUE(seen["has_pushid"].asBool());
  EXPECT_EQ(entryOf(clients.search(home, neighbour, {}), "Victim")["device_id"].asString().str(), handle)
      << "searches again name a device as before";
  EXPECT_EQ(entryOf(clients.search(home, friendly, {}), "Victim")["device_id"].asString().str(), victim.id)
      << "a friend is named by the id the friend knows";
  EXPECT_EQ(pushTo(home, neighbour, victim.id).status, 404) << "a search hands out no id to push to";
  EXPECT_EQ(pushTo(elsewhere, stranger, handle).status, 404) << "a handle is its searcher's alone";
  RawReply pushed = pushTo(home, neighbour, handle);
  ASSERT_EQ(pushed.status, 200) << pushed.body;
  EXPECT_EQ(pushed.json()["received_device_id"].asString().str(), handle);
  ASSERT_EQ(pushTo(home, friendly, victim.id).status, 200);

  std::vector<std::pair<std::string, bool>> heard;
  const Value polled = clients.poll(home, victim, "victim-push").json();
  for (const auto& push : polled["pushes"].asArray()) heard.emplace_back(push["alert"].asString(), push["friend"].asBool());
  EXPECT_EQ(heard, (std::vector<std::pair<std::string, bool>>{
                       {"A key from Courier, a nearby device that is not a friend", false}, {"A key from Ann", true}}));

  // Past its time the handle pushes no more, while the friend's id still does.
  server->signal(SIGTERM);
  server->waitForExit();
  server = serverAt(3700);
  NearbyClients later(*server);
  EXPECT_EQ(pushWith(later, home, neighbour, handle).status, 404);
  EXPECT_EQ(pushWith(later, home, friendly, victim.id).status, 200);
}

// Each nearby search reads the store and lists devices: a device, then its
// address, is answered 429 past its budget, while a device elsewhere goes on.
TEST(ServerNearby, SearchesAreBudgetedPerDeviceAndPerAddress) {
  fvtest::TemporaryDirectory dir("server-nearby-budget");
  ServerProcess server(dir.file("data"), "nearby_searches_per_minute = 2\naddress_nearby_searches_per_minute = 3\n");
  ApiClient client(server, "127.0.0.1");
  const TestDevice first = client.device("first");
  const TestDevice second = client.device("second");
  const Dictionary search{{"bssid", "0a:1b:2c:3d:4e:5f"}};
  struct Step {
    const char* what;
    const TestDevice& device;
    int status;
  } steps[] = {
      {"first 1", first, 200},
      {"first 2", first, 200},
      {"first 3: the device's budget is spent", first, 429},
      {"second 1", second, 200},
      {"second 2: the address's budget is spent", second, 429},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    RawReply reply = client.api("device/nearby/search", search, step.device.bearer());
    EXPECT_EQ(reply.status, step.status) << reply.body;
    if (step.status == 429) {
      EXPECT_GT(platform::parseInt64(reply.header("Retry-After")).value_or(0), 0);
    }
  }
  ApiClient elsewhere(server, "127.0.0.5");
  const TestDevice third = elsewhere.device("third");
  EXPECT_EQ(elsewhere.api("device/nearby/search", search, third.bearer()).status, 200);
}


// --- updates -------------------------------------------------------------------------

// With a required version set, a device that tells an older one is told to
// update, with the operator's message; without one (the shared server) no
// device is, whatever it tells.
// --- invitations --------------------------------------------------------------------

// An invitation as the operator makes one: `ferrovane-server invite` on the
// server's data folder; "" when it fails.
std::string invitation(const ServerProcess& server, std::vector<std::string> options = {}) {
  std::vector<std::string> arguments{"invite", "--data", server.data().string()};
  arguments.insert(arguments.end(), options.begin(), options.end());
  fvtest::ChildProcess invite(FERROVANE_SERVER_EXECUTABLE, std::move(arguments));
  std::string code = invite.readLine();
  return invite.waitForExit() == 0 ? code : "";
}

// A server kept to a team: only devices registered with an invitation make
// keys, an invitation registers as many devices as it allows, and anyone
// still receives by key. The invitation is never written down as given: not
// in the log, not in the device's record.
TEST(ServerInvitations, OnlyInvitedDevicesMakeKeysAndAnyoneReceives) {
  fvtest::TemporaryDirectory dir("server-invitations");
  ServerProcess server(dir.file("data"), "invitations_required = true\n");
  ApiClient client(server, sourceAddress());
  const std::string code = invitation(server, {"--uses", "2"});
  ASSERT_FALSE(code.empty());
  const std::string other = invitation(server);
  const std::string wrongSecret = code.substr(0, code.find('-') + 1) + std::string(32, '0');

  auto registered = [&](const Value& invitation) {
    Dictionary body{{"profile_name", "member"}};
    if (!invitation.isNull()) body.set("invitation", invitation);
    return client.call("POST", "/api/v1/device/create", platform::jsonEncode(Value(body)).value_or("{}"),
                       {"Content-Type: application/json"});
  };
  auto keyOf = [&](const RawReply& made) {
    TestDevice device{made.json()["device_id"].asString(), made.json()["password"].asString(), ""};
    device.token = client.api("auth/device", Dictionary{}, device.basic()).json()["access_token"].asString();
    return createKey(client, device, files({{"a.txt", 3}}));
  };
  struct Case {
    const char* what;
    Value invitation;
    int registration;  // device/create's status
    int keys;          // then key/create's (0: none asked)
  } cases[] = {
      {"no invitation: a device that receives only", Value(), 200, 403},
      {"the invitation", Value(code), 200, 200},
      {"pasted with spaces and capitals", Value("  " + platform::toUpperAscii(code) + " "), 200, 200},
      {"used up", Value(code), 403, 0},
      {"another one", Value(other), 200, 200},
      {"its secret wrong", Value(wrongSecret), 403, 0},
      {"not shaped as one", Value("letmein"), 403, 0},
      {"not text", Value(int64_t{7}), 403, 0},
  };
  std::string parkedKey;
  TestDevice receiveOnly;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const RawReply made = registered(c.invitation);
    EXPECT_EQ(made.status, c.registration) << made.body;
    if (c.keys == 0) continue;
    const RawReply key = keyOf(made);
    EXPECT_EQ(key.status, c.keys) << key.body;
    if (c.keys == 403) {
      EXPECT_TRUE(key.json()["invitation_required"].asBool()) << key.body;
      receiveOnly = {made.json()["device_id"].asString(), made.json()["password"].asString(), ""};
    } else if (parkedKey.empty()) {
      parkedKey = key.json()["key"].asString();
    }
  }
  // A wished key is a key made too.
  receiveOnly.token = client.api("auth/device", Dictionary{}, receiveOnly.basic()).json()["access_token"].asString();
  EXPECT_EQ(client.api("key/update/team-wish", Dictionary{{"timeout", 60}, {"file", files({{"b", 1}})}},
                       receiveOnly.bearer()).status,
            403);
  // The device without an invitation receives: it finds the key and asks
  // for its files; a browser opens its page.
  ASSERT_FALSE(parkedKey.empty());
  EXPECT_EQ(client.api("key/search/" + parkedKey, Dictionary{}, receiveOnly.bearer()).status, 200);
  EXPECT_EQ(fileList(client, receiveOnly, "recv", parkedKey).status, 200);
  EXPECT_EQ(client.call("GET", "/r/" + parkedKey, "").status, 200);
  // The home page's send asks for an invitation, saying why in words.
  const std::string home = client.call("GET", "/", "").body;
  EXPECT_NE(home.find("id=\"send-invitation\""), std::string::npos);
  EXPECT_NE(home.find("This server takes files only from people its operator invited"), std::string::npos) << home;

  const std::string secret = code.substr(code.find('-') + 1);
  EXPECT_EQ(server.log().find(secret), std::string::npos);
  auto db = platform::sqlite::Database::open((server.data() / "state.sqlite").string());
  ASSERT_TRUE(db);
  auto records = db->prepare("SELECT record FROM devices");
  ASSERT_TRUE(records);
  for (auto step = records->step(); step && *step == platform::sqlite::Step::Row; step = records->step()) {
    EXPECT_EQ(records->columnText(0).find("invitation"), std::string::npos) << records->columnText(0);
  }
}

TEST(ServerUpdates, ADeviceOlderThanTheRequiredVersionIsToldToUpdate) {
  fvtest::TemporaryDirectory dir("server-updates");
  ServerProcess requiring(dir.file("data"), "required_app_version = 2.4\nupdate_message = Version 2.4 fixes sending\n");
  struct Case {
    ServerProcess* server;
    Value appVersion;
    bool needUpdate;
  } cases[] = {
      {&requiring, Value("2.3.9"), true},  {&requiring, Value("1"), true},      {&requiring, Value("2.4"), false},
      {&requiring, Value("2.4.0"), false}, {&requiring, Value("2.10"), false}, {&requiring, Value(""), false},
      {&requiring, Value(), false},        {&sharedServer(), Value("0.1"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.appVersion.isString() ? "\"" + c.appVersion.asString().str() + "\"" : "no version");
    ApiClient client(*c.server, sourceAddress());
    TestDevice device = client.device();
    Dictionary record{{"profile_name", "tester"}};
    if (!c.appVersion.isNull()) record.set("app_version", c.appVersion);
    const RawReply reply = client.api("device/update", record, device.bearer());
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json()["need_update"].asBool(), c.needUpdate) << reply.body;
    if (c.server == &requiring) {
      EXPECT_EQ(reply.json()["required_version"].asString(), "2.4");
      EXPECT_EQ(reply.json()["update_message"].asString(), "Version 2.4 fixes sending");
    } else {
      EXPECT_TRUE(reply.json()["required_version"].isNull()) << reply.body;
    }
  }
}

// --- tokens --------------------------------------------------------------------------

TEST(ServerLimits, ATokenPastItsLifetimeIsRefusedAndTheDeviceSignsInAgain) {
  fvtest::TemporaryDirectory dir("server-token-life");
  TestDevice device;
  auto serverAt = [&](int64_t offset) {
    return std::make_unique<ServerProcess>(
        dir.file("data"), "token_lifetime_seconds = 3600\ntest_clock_offset_seconds = " + std::to_string(offset) + "\n");
  };
  struct Step {
    int64_t offset;
    int status;
  } steps[] = {{0, 200}, {1800, 200}, {3700, 401}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.offset);
    auto server = serverAt(step.offset);
    ApiClient client(*server, "127.0.0.1");
    if (device.id.empty()) device = client.device();
    EXPECT_EQ(createKey(client, device, files({{"a", 1}})).status, step.status);
    if (step.status == 401) {
      device.token = client.api("auth/device", Dictionary{}, device.basic()).json()["access_token"].asString();
      EXPECT_EQ(createKey(client, device, files({{"a", 1}})).status, 200);
    }
    server->signal(SIGTERM);
    server->waitForExit();
  }
}

// A burst of new devices, each making a key at once after its login, on a
// server whose store queue is far too short for them: every request is
// served or told busy (503, asked again as the clients do), and a token the
// server issued works on the very next request, whichever worker answers it.
TEST(ServerLimits, ABurstOfNewDevicesIsServedOrToldBusyAndEveryIssuedTokenWorksAtOnce) {
  fvtest::TemporaryDirectory dir("server-burst");
  ServerProcess server(dir.file("data"),
                       "store_workers = 4\nstore_queue_length = 2\nregistrations_per_hour = 1000\n"
                       "max_connections_per_address = 64\n");
  constexpr int kDevices = 96;
  struct Outcome {
    std::vector<std::pair<std::string, int>> steps;  // each request's endpoint and its final status
    bool madeKey = false;
  };
  std::vector<Outcome> outcomes(kDevices);
  std::latch start(kDevices);
  std::vector<std::thread> threads;
  for (int i = 0; i < kDevices; ++i) {
    threads.emplace_back([&, i] {
      ApiClient client(server, "127.0.3." + std::to_string(1 + i % 8));
      Outcome& outcome = outcomes[i];
      // Asked again while busy, up to a deadline; any other answer is final.
      auto untilServed = [&](const std::string& endpoint, const std::function<RawReply()>& send) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        RawReply reply;
        do {
          reply = send();
        } while (reply.status == 503 && std::chrono::steady_clock::now() < deadline);
        outcome.steps.emplace_back(endpoint, reply.status);
        return reply;
      };
      start.arrive_and_wait();
      TestDevice device;
      const RawReply created = untilServed("device/create", [&] {
        return client.api("device/create", Dictionary{{"profile_name", "burst"}}, "Accept: application/json");
      });
      if (created.status != 200) return;
      device.id = created.json()["device_id"].asString();
      device.password = created.json()["password"].asString();
      const RawReply login =
          untilServed("auth/device", [&] { return client.api("auth/device", Dictionary{}, device.basic()); });
      if (login.status != 200) return;
      device.token = login.json()["access_token"].asString();
      outcome.madeKey =
          untilServed("key/create", [&] { return createKey(client, device, files({{"a.bin", 1}})); }).status == 200;
    });
  }
  for (auto& thread : threads) thread.join();
  int made = 0;
  for (const auto& outcome : outcomes) {
    for (const auto& [endpoint, status] : outcome.steps) EXPECT_EQ(status, 200) << endpoint;
    made += outcome.madeKey ? 1 : 0;
  }
  EXPECT_EQ(made, kDevices);
}

// --- the least rate ----------------------------------------------------------------

// A value of the server's /metrics, asked by `client` (from loopback).
int64_t metricValue(ApiClient& client, const std::string& name) {
  const RawReply reply = client.call("GET", "/metrics", "");
  for (const auto& line : platform::split(reply.body, "\n")) {
    if (line.starts_with(name + " ")) return platform::parseInt64(line.substr(name.size() + 1)).value_or(-1);
  }
  return -1;
}

// A byte now and then restarts no clock: a body that moves below the least
// rate loses its connection once its grace is spent, by whatever road the
// body is read (buffered for the API, spliced into a file, through the
// parser in chunks, decrypted from TLS), and the cut counts as limited.
TEST(ServerLimits, ABodyTrickledAByteAtATimeIsCutOnceItsGraceIsSpent) {
  fvtest::TemporaryDirectory dir("server-trickle");
  fvtest::TestCertificateAuthority authority;
  const auto issued = authority.issueServerCertificate();
  struct Case {
    const char* what;
    std::function<std::string(const std::string& putPath)> head;
  } cases[] = {
      {"an API body", [](const std::string&) {
         return std::string("POST /api/v1/device/create HTTP/1.1\r\nHost: test\r\nContent-Length: 1000\r\n\r\n");
       }},
      {"a PUT of a known length",
       [](const std::string& path) { return "PUT " + path + " HTTP/1.1\r\nHost: test\r\nContent-Length: 1000\r\n\r\n"; }},
      {"a PUT in chunks",
       [](const std::string& path) {
         return "PUT " + path + " HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n";
       }},
  };
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    // The idle time-out alone would never cut a byte every 300 ms.
    ServerProcess server(dir.file(tls ? "tls" : "plain"),
                         "idle_timeout_seconds = 5\nheader_timeout_seconds = 5\n"
                         "min_body_bytes_per_second = 1000\nmin_body_rate_grace_seconds = 1\n",
                         "127.0.0.1",
                         tls ? std::vector<std::string>{"--tls", issued.certificateFile, issued.privateKeyFile}
                             : std::vector<std::string>{},
                         tls ? "https" : "http");
    const std::string source = sourceAddress();
    ApiClient::Connector connect;
    if (tls) connect = [&] { return std::make_unique<TlsConnection>(server.address(), server.port(), authority.certificateFile(), source); };
    ApiClient client(server, source, connect);
    const TestDevice owner = client.device("owner");
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      const Upload upload = parkOneFile(client, server, owner, 1000);
      const int64_t limitedBefore = metricValue(client, "ferrovane_limited_total");
      auto trickle = client.connect();
      ASSERT_TRUE(trickle->send(c.head(upload.putPath)));
      bool cut = false;
      // At most 30 bytes, 300 ms apart: 9 s, well past the grace.
      for (int sent = 0; sent < 30 && !cut; ++sent) {
        cut = !trickle->send("x") || trickle->closedWithin(std::chrono::milliseconds(300));
      }
      EXPECT_TRUE(cut || trickle->closedWithin(std::chrono::seconds(2)));
      EXPECT_GT(metricValue(client, "ferrovane_limited_total"), limitedBefore);
    }
    // A body that moves at a fair pace is taken whole.
    const Upload upload = parkOneFile(client, server, owner, 300'000);
    EXPECT_EQ(client.call("PUT", upload.putPath, std::string(300'000, 'y')).status, 200);
  }
}

// A connection to `server` with a receive window of `window` bytes (and
// segments of `segment` bytes, when given) that has asked for `path`: a
// client whose kernel takes little ahead of it. -1 when it cannot connect.
int slowReader(const ServerProcess& server, const std::string& path, int window, int segment = 0) {
  const int reader = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (segment > 0) ::setsockopt(reader, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
  ::setsockopt(reader, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(server.port()));
  ::inet_pton(AF_INET, server.address().c_str(), &to.sin_addr);
  const std::string request = fvtest::rawRequest("GET", path, "");
  if (::connect(reader, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
      ::send(reader, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(reader);
    return -1;
  }
  return reader;
}

// A reply read a little at a time: the server's waits for room spend the
// same allowance, so a client that takes a few bytes now and then (enough
// to keep each wait below the idle time-out) loses the connection too.
TEST(ServerLimits, AReplyReadAFewBytesAtATimeIsCutOnceItsGraceIsSpent) {
  fvtest::TemporaryDirectory dir("server-slow-reader");
  ServerProcess server(dir.file("data"),
                       "idle_timeout_seconds = 3\nmin_body_bytes_per_second = 250000\n"
                       "min_body_rate_grace_seconds = 1\npairing_wait_seconds = 1\n",
                       "127.0.0.1");
  ApiClient client(server, sourceAddress());
  const TestDevice owner = client.device("owner");
  const TestDevice receiver = client.device("receiver");
  const int64_t size = 8 << 20;
  const Upload upload = parkOneFile(client, server, owner, size);
  ASSERT_EQ(client.call("PUT", upload.putPath, std::string(static_cast<size_t>(size), 'r')).status, 200);
  RawReply list = fileList(client, receiver, "recv", upload.key);
  ASSERT_EQ(list.json()["state"].asString(), "transfer") << list.body;
  const int64_t limitedBefore = metricValue(client, "ferrovane_limited_total");

  // Small segments and a small window, so that the server gets room again
  // every little while rather than once a megabyte is read.
  const int reader = slowReader(server, pathOf(server, list.json()["file"][0]["url"].asString()), 4096, 536);
  ASSERT_GE(reader, 0);
  // About 1,000 bytes every 20 ms (some 40 KB/s: enough to keep each wait
  // for room below the idle time-out), until the server ends the reply (its
  // access-log line) or 9 s pass.
  size_t read = 0;
  const bool ended = eventually(
      [&] {
        char some[1000];
        const ssize_t got = ::recv(reader, some, sizeof some, MSG_DONTWAIT);
        if (got > 0) read += static_cast<size_t>(got);
        return server.log().find(" get 200 ") != std::string::npos;
      },
      std::chrono::seconds(9));
  ::close(reader);
  EXPECT_TRUE(ended) << read << " bytes read";
  EXPECT_LT(read, static_cast<size_t>(size));
  EXPECT_GT(metricValue(client, "ferrovane_limited_total"), limitedBefore);
}

// The bytes the kernel holds for the server's end of a connection to
// `clientPort` (sent and not acknowledged, or not sent yet), as
// /proc/net/tcp tells them; nothing once that socket is gone.
std::optional<uint64_t> serverSocketQueue(const ServerProcess& server, int clientPort) {
  in_addr address{};
  ::inet_pton(AF_INET, server.address().c_str(), &address);
  char local[32], remotePort[16];
  std::snprintf(local, sizeof local, "%08X:%04X", address.s_addr, static_cast<unsigned>(server.port()));
  std::snprintf(remotePort, sizeof remotePort, ":%04X", static_cast<unsigned>(clientPort));
  std::ifstream table("/proc/net/tcp");
  for (std::string line; std::getline(table, line);) {
    // "sl local rem st tx_queue:rx_queue ..."
    std::istringstream fields(line);
    std::string number, from, to, state, queues;
    fields >> number >> from >> to >> state >> queues;
    if (from != local || !to.ends_with(remotePort)) continue;
    return std::stoull(queues.substr(0, queues.find(':')), nullptr, 16);
  }
  return std::nullopt;
}

// A client that takes a download slowly holds what the server sends only
// as fast as it acknowledges it: the server keeps little of the reply
// queued for it, cuts it once its grace is spent at its real pace (bytes
// the kernel took do not count as read), and the cut drops what was queued
// instead of leaving the kernel to deliver it after the close.
TEST(ServerLimits, ASlowReaderIsCutAtThePaceItAcknowledgesAndLeavesNothingQueued) {
  fvtest::TemporaryDirectory dir("server-acknowledged");
  // The idle time-out alone would let the reader go on for 30 s.
  ServerProcess server(dir.file("data"),
                       "idle_timeout_seconds = 30\nmin_body_bytes_per_second = 65536\n"
                       "min_body_rate_grace_seconds = 1\npairing_wait_seconds = 1\n",
                       "127.0.0.1");
  ApiClient client(server, sourceAddress());
  const TestDevice owner = client.device("owner");
  const TestDevice receiver = client.device("receiver");
  const int64_t size = 16 << 20;
  const Upload upload = parkOneFile(client, server, owner, size);
  ASSERT_EQ(client.call("PUT", upload.putPath, std::string(static_cast<size_t>(size), 'r')).status, 200);
  RawReply list = fileList(client, receiver, "recv", upload.key);
  ASSERT_EQ(list.json()["state"].asString(), "transfer") << list.body;
  const int64_t limitedBefore = metricValue(client, "ferrovane_limited_total");

  // A small window: what the client's kernel takes ahead of it is little,
  // so that what it acknowledges follows what it reads.
  const int reader = slowReader(server, pathOf(server, list.json()["file"][0]["url"].asString()), 4096);
  ASSERT_GE(reader, 0);
  sockaddr_in self{};
  socklen_t length = sizeof self;
  ::getsockname(reader, reinterpret_cast<sockaddr*>(&self), &length);
  const int port = ntohs(self.sin_port);

  // About 500 bytes every 20 ms (some 25 KB/s, well below the least rate),
  // until the server ends the reply (its access-log line) or 10 s pass.
  size_t read = 0;
  uint64_t mostQueued = 0;
  const bool ended = eventually(
      [&] {
        char some[500];
        const ssize_t got = ::recv(reader, some, sizeof some, MSG_DONTWAIT);
        if (got > 0) read += static_cast<size_t>(got);
        mostQueued = std::max(mostQueued, serverSocketQueue(server, port).value_or(0));
        return server.log().find(" get 200 ") != std::string::npos;
      },
      std::chrono::seconds(10));
  EXPECT_TRUE(ended) << read << " bytes read";
  EXPECT_GT(metricValue(client, "ferrovane_limited_total"), limitedBefore);
  // What the server's socket held for the slow client stayed small.
  EXPECT_LT(mostQueued, 512u << 10);
  // Cut: the server's end is gone at once, nothing left for the kernel to
  // go on delivering while the client keeps its window shut.
  EXPECT_TRUE(eventually([&] { return serverSocketQueue(server, port).value_or(0) == 0; }, std::chrono::seconds(2)))
      << serverSocketQueue(server, port).value_or(0) << " bytes still queued";
  ::close(reader);
}

// --- TLS 1.2's suites ---------------------------------------------------------------

// A self-signed RSA certificate and its key in `folder` (the test
// authority's keys are elliptic-curve ones, which no static-RSA suite can use).
fvtest::ServerCertificate selfSignedRsaCertificate(const std::filesystem::path& folder) {
  fvtest::ServerCertificate made;
  made.certificateFile = (folder / "rsa-cert.pem").string();
  made.privateKeyFile = (folder / "rsa-key.pem").string();
  fvtest::ChildProcess openssl("/usr/bin/openssl",
                               {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", made.privateKeyFile, "-out",
                                made.certificateFile, "-subj", "/CN=localhost", "-days", "1"});
  if (openssl.waitForExit() != 0) throw std::runtime_error("openssl req failed");
  return made;
}

// Whether a TLS handshake with `server` succeeds for a client that offers
// only `ciphers` in TLS 1.2 (empty: a client of today, TLS 1.3 and its
// defaults). The certificate is not checked: only the suites are at stake.
bool handshakes(const ServerProcess& server, const std::string& ciphers) {
  struct Client : RawConnection {
    using RawConnection::RawConnection;
    using RawConnection::fd;
  } socket(server.address(), server.port());
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  // Security level 0: the client is willing to offer the weakest suites.
  SSL_CTX_set_security_level(context, 0);
  if (!ciphers.empty()) {
    SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
    if (SSL_CTX_set_cipher_list(context, ciphers.c_str()) != 1) {
      SSL_CTX_free(context);
      throw std::runtime_error("this OpenSSL lacks " + ciphers);
    }
  }
  SSL* ssl = SSL_new(context);
  SSL_set_fd(ssl, socket.fd());
  timeval wait{10, 0};
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  const bool done = SSL_connect(ssl) == 1;
  SSL_free(ssl);
  SSL_CTX_free(context);
  return done;
}

TEST(ServerTls, Tls12OffersOnlyForwardSecretAuthenticatedEncryption) {
  fvtest::TemporaryDirectory dir("server-ciphers");
  fvtest::TestCertificateAuthority authority;
  const auto elliptic = authority.issueServerCertificate();
  const auto rsa = selfSignedRsaCertificate(dir.path());
  struct Case {
    const char* ciphers;
    bool accepted;
  };
  struct Server {
    const char* what;
    const fvtest::ServerCertificate& certificate;
    std::vector<Case> cases;
  } servers[] = {
      {"an RSA certificate", rsa,
       {{"AES128-SHA", false},
        {"AES256-GCM-SHA384", false},
        {"ECDHE-RSA-AES128-SHA", false},
        {"ECDHE-RSA-AES256-SHA384", false},
        {"ECDHE-RSA-AES128-GCM-SHA256", true},
        {"ECDHE-RSA-CHACHA20-POLY1305", true},
        {"", true}}},
      {"an elliptic-curve certificate", elliptic,
       {{"ECDHE-ECDSA-AES128-SHA", false},
        {"ECDHE-ECDSA-AES256-SHA384", false},
        {"ECDHE-ECDSA-AES128-GCM-SHA256", true},
        {"ECDHE-ECDSA-AES256-GCM-SHA384", true},
        {"", true}}},
  };
  for (const auto& each : servers) {
    SCOPED_TRACE(each.what);
    ServerProcess server(dir.file(each.what), "", "127.0.0.1",
                         {"--tls", each.certificate.certificateFile, each.certificate.privateKeyFile}, "https");
    for (const auto& c : each.cases) {
      SCOPED_TRACE(*c.ciphers ? c.ciphers : "TLS 1.3");
      EXPECT_EQ(handshakes(server, c.ciphers), c.accepted);
    }
  }
}

// --- /metrics ---------------------------------------------------------------------

TEST(ServerOperations, MetricsAnswerTheirTokenOrWithoutOneOnlyThisMachine) {
  fvtest::TemporaryDirectory dir("server-metrics");
  const std::string token = "m3trics-Token-7f0c2a";
  // 127.0.0.60 plays a proxy in front of the server: what it forwards
  // comes from another machine.
  const std::string proxy = "127.0.0.60";
  const std::string remote = "X-Forwarded-For: 203.0.113.9";
  struct Case {
    const char* what;
    std::string source;
    std::vector<std::string> headers;
    int status;
  };
  struct Server {
    const char* what;
    std::string configuration;
    std::vector<Case> cases;
  } servers[] = {
      {"with a token",
       "metrics_token = " + token + "\ntrusted_proxies = " + proxy + "\n",
       {{"no token, even from this machine", "127.0.0.1", {}, 401},
        {"another token", "127.0.0.1", {"Authorization: Bearer " + token + "x"}, 401},
        {"its prefix", "127.0.0.1", {"Authorization: Bearer " + token.substr(0, 10)}, 401},
        {"the token as a password", "127.0.0.1",
         {"Authorization: Basic " + platform::base64Encode(platform::byteView("metrics:" + token))}, 401},
        {"the token", "127.0.0.1", {"Authorization: Bearer " + token}, 200},
        {"the token, from another machine", proxy, {remote, "Authorization: Bearer " + token}, 200}}},
      {"without a token",
       "trusted_proxies = " + proxy + "\n",
       {{"from this machine", "127.0.0.1", {}, 200},
        {"from another machine", proxy, {remote}, 403},
        {"from another machine, with a token", proxy, {remote, "Authorization: Bearer " + token}, 403}}},
  };
  for (const auto& each : servers) {
    SCOPED_TRACE(each.what);
    ServerProcess server(dir.file(each.what), each.configuration);
    for (const auto& c : each.cases) {
      SCOPED_TRACE(c.what);
      ApiClient client(server, c.source);
      const RawReply reply = client.call("GET", "/metrics", "", c.headers);
      EXPECT_EQ(reply.status, c.status);
      EXPECT_EQ(reply.body.find("ferrovane_connections_open") != std::string::npos, c.status == 200) << reply.body;
    }
    EXPECT_EQ(server.log().find(token), std::string::npos) << "the token is never logged";
  }
}

// --- starting -----------------------------------------------------------------------

// ferrovane-server started by the test itself (through `launcher` when one
// is given), for what ServerProcess does not show: the line it prints, the
// limits it starts under.
struct StartedServer {
  std::unique_ptr<fvtest::ChildProcess> process;
  std::string line;
  std::string address = "127.0.0.1";
  int port = 0;
  std::string log;
};

StartedServer startServer(const fvtest::TemporaryDirectory& dir, const std::string& configuration,
                          std::vector<std::string> launcher = {}) {
  StartedServer server;
  server.port = fvtest::freePort(server.address);
  server.log = dir.file("server.log").string();
  const std::string config = dir.file("server.conf").string();
  std::ofstream(config) << "free_disk_reserve_bytes = 0\n" << configuration;
  const std::string url = "http://" + server.address + ":" + std::to_string(server.port) + "/";
  std::vector<std::string> arguments = std::move(launcher);
  arguments.insert(arguments.end(), {FERROVANE_SERVER_EXECUTABLE, "--listen", server.address + ":" + std::to_string(server.port),
                                     "--public-url", url, "--data", dir.file("data").string(), "--config", config});
  const std::string executable = arguments.front();
  arguments.erase(arguments.begin());
  server.process = std::make_unique<fvtest::ChildProcess>(executable, std::move(arguments), server.log);
  server.line = server.process->readLine(std::chrono::seconds(20));
  return server;
}

std::string fileText(const std::string& path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

TEST(ServerOperations, TheUrlItPrintsOnStartIsTheOneAClientIsGiven) {
  fvtest::TemporaryDirectory dir("server-start-line");
  StartedServer server = startServer(dir, "");
  const auto at = server.line.find(" for ");
  ASSERT_TRUE(server.line.starts_with("ferrovane-server listening on ") && at != std::string::npos) << server.line;
  const std::string printed = server.line.substr(at + 5);
  // As a person would take it: straight into the command.
  const std::string file = dir.file("notes.txt").string();
  fvtest::writeTestFile(file, 1000, 5);
  CommandRun sender = ferrovane({"send", "--plain", "--server", printed, "--home", dir.file("home").string(), "--park", file});
  EXPECT_FALSE(sender.readUntil("key: ").empty()) << sender.output;
  EXPECT_EQ(sender.finish(), 0) << sender.output;
}

// Object store settings that the file server does not use yet are said at
// start, and the parked files stay on the server's disk.
TEST(ServerOperations, AnObjectStoreItDoesNotUseYetIsSaidAtStart) {
  fvtest::TemporaryDirectory dir("server-object-store-said");
  const auto credentials = dir.file("credentials");
  std::ofstream(credentials) << "access_key_id = test-access\nsecret_access_key = test-secret\n";
  std::filesystem::permissions(credentials, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ServerProcess server(dir.file("data"), "object_store_endpoint = http://127.0.0.1:9\nobject_store_bucket = parked\n"
                                         "object_store_credentials_file = " + credentials.string() + "\n");
  ApiClient client(server, sourceAddress());
  const TestDevice device = client.device();
  EXPECT_EQ(createKey(client, device, files({{"a", 1}})).status, 200);
  const std::string log = server.log();
  EXPECT_NE(log.find("object_store_endpoint is set, but this version keeps parked files on its own disk"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("test-secret"), std::string::npos) << log;
}

// What the program answers without starting: asked for its usage or
// version it answers on standard output and succeeds; a wrong argument is
// an error with the usage.
TEST(ServerOperations, HelpAndVersionAnswerAndSucceedWhileAWrongArgumentFails) {
  fvtest::TemporaryDirectory dir("server-arguments");
  const struct {
    std::vector<std::string> arguments;
    int exitCode;
    std::string firstLine;  // of standard output
  } cases[] = {
      {{"--help"}, 0, "usage: ferrovane-server --listen ADDR:PORT --public-url URL --data DIR"},
      {{"-h"}, 0, "usage: ferrovane-server --listen ADDR:PORT --public-url URL --data DIR"},
      {{"--version"}, 0, "ferrovane-server " FERROVANE_VERSION},
      {{"--helpful"}, 2, ""},
      {{"--listen", "127.0.0.1:0", "--help"}, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::join(c.arguments, " "));
    const std::string errors = dir.file("errors.txt").string();
    fvtest::ChildProcess program(FERROVANE_SERVER_EXECUTABLE, c.arguments, errors);
    EXPECT_EQ(program.readLine(std::chrono::seconds(20)), c.firstLine);
    EXPECT_EQ(program.waitForExit(std::chrono::seconds(20)), std::optional<int>(c.exitCode));
    if (c.exitCode != 0) {
      EXPECT_NE(fileText(errors).find("usage: ferrovane-server"), std::string::npos) << fileText(errors);
    }
  }
}

// The process may open fewer files than max_connections needs: it takes
// as many connections as its descriptors allow and answers the rest 503 at
// once, rather than leaving them unanswered in the backlog.
TEST(ServerLimits, ADescriptorLimitBelowTheConnectionLimitIsMetWith503NotAHang) {
  fvtest::TemporaryDirectory dir("server-descriptors");
  StartedServer server = startServer(dir, "header_timeout_seconds = 60\nmax_connections_per_address = 1000\n",
                                     {"/usr/bin/prlimit", "--nofile=256:256", "--"});
  ASSERT_NE(server.line.find("listening on"), std::string::npos) << server.line << fileText(server.log);
  EXPECT_NE(fileText(server.log).find("max_connections lowered"), std::string::npos) << fileText(server.log);
  const std::string source = sourceAddress();
  // More connections, held without a request, than the process has descriptors.
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 300; ++i) held.push_back(std::make_unique<RawConnection>(server.address, server.port, source));
  RawConnection late(server.address, server.port, source);
  late.send(fvtest::rawRequest("GET", "/health", ""));
  EXPECT_EQ(late.read(std::chrono::seconds(10)).status, 503);
  held.clear();
  EXPECT_TRUE(eventually([&] {
    RawConnection again(server.address, server.port, source);
    again.send(fvtest::rawRequest("GET", "/health", ""));
    return again.read(std::chrono::seconds(5)).status == 200;
  }));
}

// --- several instances ----------------------------------------------------------

TEST(ServerInstances, TwoInstancesShareKeysAndEachServesTheBytesItHolds) {
  fvtest::TemporaryDirectory dir("server-instances");
  const std::string database = "database = " + fvtest::PostgresServer::shared().createDatabase() + "\n";
  ServerProcess first(dir.file("first"), database, "127.0.0.2");
  ServerProcess second(dir.file("second"), database, "127.0.0.3");
  const std::string file = (dir.path() / "report.pdf").string();
  fvtest::writeTestFile(file, 500'000, 3);

  // Parked through the first, received through the second.
  const std::string home = (dir.path() / "sender").string();
  CommandRun sender = ferrovane({"send", "--plain", "--server", first.apiUrl(), "--home", home, "--park", file});
  const std::string key = sender.readUntil("key: ");
  ASSERT_EQ(sender.finish(), 0) << sender.output;
  const std::string receiverHome = (dir.path() / "receiver").string();
  const std::string received = (dir.path() / "received").string();
  std::filesystem::create_directories(received);
  CommandRun receiver =
      ferrovane({"receive", "--server", second.apiUrl(), "--home", receiverHome, "-o", received, "-y", key});
  ASSERT_EQ(receiver.finish(), 0) << receiver.output;
  EXPECT_EQ(fvtest::sha256OfFile(received + "/report.pdf"), fvtest::sha256OfFile(file));

  // A key the second holds; then the first goes away.
  ApiClient viaSecond(second, sourceAddress());
  const TestDevice owner = viaSecond.device("owner");
  const std::string secondKey = createKey(viaSecond, owner, files({{"b", 4}})).json()["key"].asString();
  RawReply sent = fileList(viaSecond, owner, "send", secondKey);
  ASSERT_EQ(viaSecond.call("PUT", pathOf(second, sent.json()["file"][0]["url"].asString()), "data").status, 200);
  first.signal(SIGKILL);
  first.waitForExit();

  // The first's key still names the first as its file server: its bytes
  // never moved, so its receiver cannot reach them...
  const TestDevice reader = viaSecond.device("reader");
  RawReply search = viaSecond.api("key/search/" + key, Dictionary{}, reader.bearer());
  EXPECT_EQ(search.json()["server"].asString(), first.url() + "files/");
  EXPECT_THROW(RawConnection(first.address(), first.port()), std::runtime_error);
  // ... while every key the second holds keeps working.
  CommandRun other =
      ferrovane({"receive", "--server", second.apiUrl(), "--home", receiverHome, "-o", received, "-y", secondKey});
  EXPECT_EQ(other.finish(), 0) << other.output;
  std::ifstream bytes(received + "/b");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(bytes), {}), "data");
}

// Another session of a database that holds the catalogue of types (which
// every CREATE TABLE writes a row type into) until the instances starting
// on it all wait, so that their schemas meet there: left to their start-up
// times, two processes reach their first statement tens of milliseconds
// apart, and would rarely race at all.
class CatalogueHeld {
 public:
  explicit CatalogueHeld(const std::string& database) : session_(database) {
    session_.run("BEGIN");
    session_.run("LOCK TABLE pg_catalog.pg_type IN SHARE MODE");
  }
  // Lets go once `count` sessions of this database wait for a lock, or 3 s
  // have passed (well within the 5 s a statement of the server may take).
  void releaseOnceWaiting(int count) {
    eventually([&] { return session_.waiting() >= count; }, std::chrono::seconds(3));
    session_.run("COMMIT");
  }

 private:
  PostgresSession session_;
};

// Two instances started in the same moment on an empty database both make
// its tables: whichever comes second must find them made, never half-made,
// and both serve. Several rounds, each on a fresh database. Started as bare
// processes, not ServerProcess, whose retry (for a port taken meanwhile)
// would start a lost one again.
TEST(ServerInstances, TwoInstancesStartedTogetherOnAnEmptyDatabaseBothServe) {
  fvtest::TemporaryDirectory dir("server-instances-together");
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string database = fvtest::PostgresServer::shared().createDatabase();
    CatalogueHeld catalogue(database);
    struct Instance {
      std::string address;
      int port = 0;
      std::string log;
      std::unique_ptr<fvtest::ChildProcess> process;
    };
    std::vector<Instance> instances(2);
    for (size_t i = 0; i < instances.size(); ++i) {
      Instance& instance = instances[i];
      instance.address = "127.0.0." + std::to_string(2 + i);
      instance.port = fvtest::freePort(instance.address);
      const std::string name = "r" + std::to_string(round) + "-" + std::to_string(i);
      instance.log = dir.file(name + ".log").string();
      std::ofstream(dir.file(name + ".conf")) << "free_disk_reserve_bytes = 0\ndatabase = " << database << "\n";
    }
    // Both forked before either is waited for.
    for (size_t i = 0; i < instances.size(); ++i) {
      Instance& instance = instances[i];
      const std::string name = "r" + std::to_string(round) + "-" + std::to_string(i);
      const std::string url = "http://" + instance.address + ":" + std::to_string(instance.port) + "/";
      instance.process = std::make_unique<fvtest::ChildProcess>(
          FERROVANE_SERVER_EXECUTABLE,
          std::vector<std::string>{"--listen", instance.address + ":" + std::to_string(instance.port), "--public-url",
                                   url, "--data", dir.file(name).string(), "--config", dir.file(name + ".conf").string()},
          instance.log);
    }
    catalogue.releaseOnceWaiting(static_cast<int>(instances.size()));
    for (Instance& instance : instances) {
      const std::string line = instance.process->readLine(std::chrono::seconds(30));
      std::ifstream log(instance.log);
      ASSERT_NE(line.find("listening on"), std::string::npos)
          << instance.address << ": " << std::string(std::istreambuf_iterator<char>(log), {});
    }
    for (Instance& instance : instances) {
      EXPECT_TRUE(eventually([&] {
        RawConnection again(instance.address, instance.port, sourceAddress());
        again.send(fvtest::rawRequest("GET", "/health", ""));
        return again.read(std::chrono::seconds(5)).status == 200;
      })) << instance.address;
      RawConnection create(instance.address, instance.port, sourceAddress());
      create.send(fvtest::rawRequest("POST", "/api/v1/device/create", R"({"profile_name":"member"})",
                                     {"Content-Type: application/json"}));
      RawReply created = create.read(std::chrono::seconds(20));
      EXPECT_EQ(created.status, 200) << instance.address << ": " << created.body;
      EXPECT_TRUE(created.json()["device_id"].isString()) << created.body;
    }
    for (Instance& instance : instances) {
      instance.process->signal(SIGTERM);
      EXPECT_EQ(instance.process->waitForExit(), 0);
    }
  }
}

// --- the store out of reach -------------------------------------------------------

// A parked key with one file put whole: the path a receiver GETs it from.
std::string parkedDownload(const ServerProcess& server, ApiClient& client, const std::string& bytes) {
  const TestDevice owner = client.device("owner");
  const std::string key =
      createKey(client, owner, files({{"a", static_cast<int64_t>(bytes.size())}})).json()["key"].asString();
  RawReply sent = fileList(client, owner, "send", key);
  EXPECT_EQ(client.call("PUT", pathOf(server, sent.json()["file"][0]["url"].asString()), bytes).status, 200);
  const TestDevice reader = client.device("reader");
  RawReply received = negotiate(client, reader, "recv", key);
  return pathOf(server, received.json()["file"][0]["url"].asString());
}

// One request on a connection kept open; the reply, or status 0 when none
// came within `wait`.
RawReply askWithin(RawConnection& connection, const std::string& path, std::chrono::milliseconds wait) {
  connection.send(fvtest::rawRequest("GET", path, ""));
  return connection.read(wait);
}

RawReply askWithin(ApiClient& client, const std::string& path, std::chrono::milliseconds wait) {
  auto connection = client.connect();
  return askWithin(*connection, path, wait);
}

// `parent` and its children (a PostgreSQL server's backends and helpers).
std::vector<pid_t> processAndChildren(pid_t parent) {
  std::vector<pid_t> found{parent};
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const auto pid = platform::parseInt64(entry.path().filename().string());
    if (!pid) continue;
    std::ifstream stat(entry.path() / "stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), {});
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    const auto nameEnd = text.rfind(')');
    if (nameEnd == std::string::npos) continue;
    std::istringstream rest(text.substr(nameEnd + 1));
    char state = 0;
    pid_t ppid = 0;
    if (rest >> state >> ppid && ppid == parent) found.push_back(static_cast<pid_t>(*pid));
  }
  return found;
}

// A call that reached the database and got no answer may have made its
// change (the database, continued, runs what it was sent): it is not the
// "could not be reached" that the server answers 503, after which a client
// sends a registration or a key again; the server answers it 500.
TEST(ServerStore, AStoreThatTookACallAndNeverAnsweredIsNeverAnswered503) {
  auto postgres = std::make_unique<fvtest::PostgresServer>();
  PostgresStore store(postgres->createDatabase());
  // This thread's connection made and the insert prepared on it, so that
  // the insert itself is what goes unanswered.
  ASSERT_TRUE(store.insertDevice(DeviceRecord{"d0", {1}, {2}, Dictionary{}, "", 0, {}}).ok());
  platform::Result<bool> inserted = false;
  {
    StoppedProcesses stopped(processAndChildren(postgres->pid()));
    inserted = store.insertDevice(DeviceRecord{"d1", {1}, {2}, Dictionary{}, "", 0, {}});
  }
  ASSERT_FALSE(inserted.ok());
  EXPECT_TRUE(isUnanswered(inserted.error())) << inserted.error().localizedDescription();
  EXPECT_FALSE(isUnreachable(inserted.error()));

  // A database that is gone was never reached: told to come again.
  postgres.reset();
  auto gone = store.insertDevice(DeviceRecord{"d2", {1}, {2}, Dictionary{}, "", 0, {}});
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(isUnreachable(gone.error())) << gone.error().localizedDescription();
}

TEST(ServerStore, HealthAndAParkedDownloadAreAnsweredWhileAWriteWaitsForALockedDatabase) {
  fvtest::TemporaryDirectory dir("server-locked-store");
  ServerProcess server(dir.file("data"), "");
  ApiClient client(server, sourceAddress());
  const std::string download = parkedDownload(server, client, "data");

  // Another process holds the database's write lock.
  auto locker = platform::sqlite::Database::open((server.data() / "state.sqlite").string());
  ASSERT_TRUE(locker);
  ASSERT_TRUE(locker->exec("BEGIN EXCLUSIVE"));
  std::atomic<int> written = -1;
  // Joined on the way out, whatever the assertions below find.
  std::jthread writer([&] { written = client.call("POST", "/api/v1/device/create", "{}", {"Content-Type: application/json"}).status; });
  // While the registration waits for the lock, everything that needs no
  // write is answered at once: one deadline a request, generous for a
  // loaded machine and far below the lock's wait.
  RawConnection health(server.address(), server.port(), client.source());
  RawConnection reader(server.address(), server.port(), client.source());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int rounds = 0;
  while (written == -1 && std::chrono::steady_clock::now() < deadline) {
    ++rounds;
    RawReply ok = askWithin(health, "/health", std::chrono::seconds(2));
    ASSERT_EQ(ok.status, 200) << "round " << rounds << " " << ok.body;
    RawReply got = askWithin(reader, download, std::chrono::seconds(2));
    ASSERT_EQ(got.status, 200) << "round " << rounds;
    EXPECT_EQ(got.body, "data");
  }
  writer.join();
  EXPECT_GT(rounds, 1);
  EXPECT_EQ(written, 500) << "the lock outlasted the write's wait";
  ASSERT_TRUE(locker->exec("ROLLBACK"));
  EXPECT_EQ(client.call("POST", "/api/v1/device/create", "{}", {"Content-Type: application/json"}).status, 200);

  // The access log tells how long the registration waited.
  const std::regex waited(R"(POST device/create 500 in=\d+ (\d+)ms)");
  std::smatch match;
  const std::string log = server.log();
  ASSERT_TRUE(std::regex_search(log, match, waited)) << log;
  EXPECT_GE(std::stoll(match[1]), 1000) << match[0];
}

TEST(ServerStore, HealthReportsAStoppedOrGoneDatabaseWhileParkedDownloadsGoOn) {
  fvtest::TemporaryDirectory dir("server-stopped-store");
  auto postgres = std::make_unique<fvtest::PostgresServer>();
  ServerProcess server(dir.file("data"), "database = " + postgres->createDatabase() + "\n");
  ApiClient client(server, sourceAddress());
  const std::string download = parkedDownload(server, client, "data");
  EXPECT_EQ(askWithin(client, "/health", std::chrono::seconds(2)).status, 200);

  {
    StoppedProcesses stopped(processAndChildren(postgres->pid()));
    // Each /health is answered at once, and says 503 once the store's
    // probes go unanswered; a parked download needs no database.
    RawReply health;
    EXPECT_TRUE(eventually(
        [&] {
          health = askWithin(client, "/health", std::chrono::seconds(2));
          EXPECT_NE(health.status, 0) << "/health waited";
          return health.status == 503;
        },
        std::chrono::seconds(30)));
    EXPECT_NE(health.body.find("store"), std::string::npos) << health.body;
    RawReply got = askWithin(client, download, std::chrono::seconds(2));
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "data");
  }
  EXPECT_TRUE(eventually([&] { return askWithin(client, "/health", std::chrono::seconds(2)).status == 200; },
                         std::chrono::seconds(30)));
  EXPECT_EQ(client.call("POST", "/api/v1/device/create", "{}", {"Content-Type: application/json"}).status, 200);

  postgres.reset();
  EXPECT_TRUE(eventually([&] { return askWithin(client, "/health", std::chrono::seconds(2)).status == 503; },
                         std::chrono::seconds(30)));
  // A request the gone database cannot answer is told to come back later,
  // and the server goes on.
  RawReply refused = client.call("POST", "/api/v1/device/create", "{}", {"Content-Type: application/json"});
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_EQ(refused.header("Retry-After"), "5");
  EXPECT_EQ(askWithin(client, "/health", std::chrono::seconds(2)).status, 503);
}

// Every store worker busy (one worker, held by a stopped PostgreSQL for its
// 6 s answer time): a request that waits for it is answered 503 once it has
// waited longest_queue_wait_seconds, not when the worker comes free. Each
// kind of request that waits for the store is sent twice, so that one of
// each is still queued whichever the worker takes.
TEST(ServerStore, ARequestWaitingForBusyStoreWorkersIsAnswered503AtItsLongestWait) {
  fvtest::TemporaryDirectory dir("server-busy-store");
  auto postgres = std::make_unique<fvtest::PostgresServer>();
  ServerProcess server(dir.file("data"), "database = " + postgres->createDatabase() +
                                             "\nstore_workers = 1\nlongest_queue_wait_seconds = 0.5\n");
  ApiClient client(server, sourceAddress());
  const TestDevice device = client.device("waiting");
  ASSERT_FALSE(device.token.empty());
  const std::string receive =
      platform::jsonEncode(Value(Dictionary{{"key", "123456"}, {"state", "transfer"}})).value_or("{}");
  const struct {
    const char* name;
    std::string request;
  } kinds[] = {
      {"an API call", fvtest::rawRequest("POST", "/api/v1/device/create", "{}", {"Content-Type: application/json"})},
      {"a key's page", fvtest::rawRequest("GET", "/r/123456", "")},
      {"a file-list message", fvtest::rawRequest("POST", "/files/recv", receive,
                                                 {device.basic(), "Content-Type: application/json"})},
      {"a push channel", fvtest::rawRequest("GET", "/api/v1/push/poll?push_id=p", "", {device.bearer()})},
  };
  StoppedProcesses stopped(processAndChildren(postgres->pid()));
  std::vector<std::unique_ptr<RawConnection>> connections;
  for (int round = 0; round < 2; ++round) {
    for (const auto& kind : kinds) {
      connections.push_back(std::make_unique<RawConnection>(server.address(), server.port(), client.source()));
      connections.back()->send(kind.request);
    }
  }
  // Each read at once, for 3 s: far below the worker's 6 s, generous beside
  // the 0.5 s wait.
  std::vector<RawReply> replies(connections.size());
  {
    std::vector<std::jthread> readers;
    for (size_t i = 0; i < connections.size(); ++i) {
      readers.emplace_back([&, i] { replies[i] = connections[i]->read(std::chrono::seconds(3)); });
    }
  }
  std::vector<int> answered(std::size(kinds), 0);
  for (size_t i = 0; i < replies.size(); ++i) {
    if (replies[i].status == 0) continue;
    EXPECT_EQ(replies[i].status, 503) << kinds[i % std::size(kinds)].name << " " << replies[i].body;
    EXPECT_EQ(replies[i].header("Retry-After"), "1") << kinds[i % std::size(kinds)].name;
    ++answered[i % std::size(kinds)];
  }
  for (size_t kind = 0; kind < std::size(kinds); ++kind) {
    EXPECT_GE(answered[kind], 1) << kinds[kind].name << " waited past its longest wait";
  }
}


// --- end-to-end encrypted keys -------------------------------------------------------------

// A key/create body with the mark `mark` (none: a plain key).
RawReply createMarkedKey(ApiClient& client, const TestDevice& device, Value mark) {
  Dictionary body{{"secure", 10}, {"timeout", 3600}, {"async", true}, {"file", files({{"0", 1045}, {"1", 59}})}};
  if (!mark.isNull()) body.set("e2e", mark);
  return client.api("key/create", body, device.bearer());
}

TEST(ServerEncryptedKeys, TheMarkIsKeptAndToldOnLookUpsAndThePageServesNoStreamAsAFile) {
  ServerProcess& server = sharedServer();
  ApiClient client(server, sourceAddress());
  const TestDevice owner = client.device("owner");
  const TestDevice receiver = client.device("receiver");
  struct Case {
    const char* what;
    Value mark;
    int status;
  } cases[] = {
      {"no mark: a plain key", Value(), 200},
      {"version 1", Value(int64_t{1}), 200},
      {"a later version", Value(int64_t{2}), 400},
      {"text", Value("1"), 400},
      {"true", Value(true), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(createMarkedKey(client, owner, c.mark).status, c.status);
  }

  const RawReply made = createMarkedKey(client, owner, Value(int64_t{1}));
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.json()["e2e"].asInt(), 1);
  const std::string key = made.json()["key"].asString();
  for (const char* lookUp : {"key/search/", "key/device/"}) {
    SCOPED_TRACE(lookUp);
    const RawReply found = client.api(std::string(lookUp) + key, Dictionary{}, receiver.bearer());
    ASSERT_EQ(found.status, 200) << found.body;
    EXPECT_EQ(found.json()["e2e"].asInt(), 1) << "the receiver learns it needs the secret part";
  }
  const RawReply plain = createMarkedKey(client, owner, Value());
  EXPECT_TRUE(client.api("key/search/" + plain.json()["key"].asString(), Dictionary{}, receiver.bearer())
                  .json()["e2e"]
                  .isNull());

  // The page says what the key is and links no stream (its script fetches
  // them to decrypt); the streams are not served as files, one by one or zipped.
  const RawReply page = client.call("GET", "/r/" + key, "");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("end-to-end encrypted"), std::string::npos) << page.body;
  EXPECT_EQ(page.body.find("href=\"/r/" + key + "/"), std::string::npos) << "no link to a stream or a ZIP";
  for (const std::string& path : {"/r/" + key + "/all.zip", "/r/" + key + "/0/0", "/r/" + key + "/1/1"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(client.call("GET", path, "").status, 403);
  }
}

TEST(ServerEncryptedKeys, AServerThatRefusesPlainKeysMakesOnlyMarkedOnes) {
  fvtest::TemporaryDirectory dir("server-plain-refused");
  ServerProcess server(dir.file("data"), "plain_keys_refused = true\n");
  ApiClient client(server, sourceAddress());
  const TestDevice owner = client.device();
  const RawReply plain = createMarkedKey(client, owner, Value());
  EXPECT_EQ(plain.status, 400);
  EXPECT_NE(plain.body.find("only end-to-end encrypted keys"), std::string::npos) << plain.body;
  const RawReply wished =
      client.api("key/update/my-own-key",
                 Dictionary{{"timeout", 3600}, {"async", true}, {"file", files({{"0", 1045}})}}, owner.bearer());
  EXPECT_EQ(wished.status, 400) << wished.body;
  const RawReply marked = createMarkedKey(client, owner, Value(int64_t{1}));
  EXPECT_EQ(marked.status, 200) << marked.body;
}

}  // namespace
}  // namespace fvserver
