// ferrovane-server's own code run in the test's process on a manual env:
// what waits a minute, a relay's stall or the sweep's interval in use takes
// an advance of the env here, and no test sleeps. The child-process tests
// (Server_test.cpp) try the shipped program; these try what time decides.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/core/Json.h"
#include "platform/core/Log.h"
#include "platform/core/Strings.h"
#include "server/ServerInstance.h"
#include "server/ServerTestSupport.h"
#include "server/work/ServerEnv.h"
#include "testing/TemporaryDirectory.h"
#include "testing/TestCertificates.h"

namespace fvserver {
namespace {

using fvtest::ApiClient;
using fvtest::createKey;
using fvtest::fileList;
using fvtest::files;
using fvtest::RawConnection;
using fvtest::RawReply;
using fvtest::TestDevice;
using platform::Dictionary;
using platform::Value;
using std::chrono::seconds;

// One whole server on a loop thread of its own, its time the test's.
class ServerOnManualTime {
 public:
  // `freeBytes`: what the disk has free from the start (the env's), rather
  // than the test machine's.
  explicit ServerOnManualTime(const std::function<void(ServerSettings&)>& configure = {},
                              std::optional<uint64_t> freeBytes = std::nullopt) {
    env_->setFreeBytes(freeBytes);
    ServerSettings settings;
    settings.listenAddress = "127.0.0.1";
    settings.listenPort = 0;
    settings.dataDirectory = data().string();
    // The free disk of the machine the tests run on must not decide them.
    settings.freeDiskReserveBytes = 0;
    if (configure) configure(settings);
    instance_ = std::make_unique<ServerInstance>(settings, [](std::string_view) {}, ServerInstance::Front{}, env_);
    loop_ = std::thread([this] { instance_->run(); });
  }
  ~ServerOnManualTime() {
    instance_->stopNow();
    loop_.join();
  }
  ServerOnManualTime(const ServerOnManualTime&) = delete;
  ServerOnManualTime& operator=(const ServerOnManualTime&) = delete;

  ManualServerEnv& env() { return *env_; }
  std::filesystem::path data() const { return folder_.path() / "data"; }
  ApiClient client(std::string source = "127.0.0.1") const { return ApiClient("127.0.0.1", port(), std::move(source)); }
  int port() const { return instance_->port(); }
  // The path of a URL the server handed out.
  std::string pathOf(const std::string& url) const {
    const std::string base = "http://127.0.0.1:" + std::to_string(port());
    EXPECT_TRUE(url.starts_with(base)) << url;
    return url.substr(base.size());
  }
  // True once `done` holds, asked between round trips to the server (its
  // workers' results reach the loop meanwhile); false after 10 s.
  bool eventually(const std::function<bool()>& done) const {
    const auto deadline = std::chrono::steady_clock::now() + seconds(10);
    ApiClient asking = client();
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      asking.call("GET", "/health", "");
    }
    return true;
  }

 private:
  fvtest::TemporaryDirectory folder_{"server-time"};
  std::shared_ptr<ManualServerEnv> env_ = std::make_shared<ManualServerEnv>();
  std::unique_ptr<ServerInstance> instance_;
  std::thread loop_;
};

int64_t heldBytes(ApiClient& client, const TestDevice& owner, const std::string& key) {
  return fileList(client, owner, "send", key).json()["file"][0]["sent"].asInt();
}

TEST(ServerTime, AnExpiredKeyIsSweptWithItsBytesAtTheSweepAfterItsTime) {
  ServerOnManualTime server;
  ApiClient client = server.client();
  const TestDevice device = client.device();
  const std::string key = createKey(client, device, files({{"a", 4}}), 3).json()["key"].asString();
  RawReply sent = fileList(client, device, "send", key);
  const std::string path = server.pathOf(sent.json()["file"][0]["url"].asString());
  ASSERT_EQ(client.call("PUT", path, "data").status, 200);
  const std::filesystem::path folder = server.data() / "files" / platform::split(path, "/")[2];
  ASSERT_TRUE(std::filesystem::exists(folder));
  // The sweep that ran at the start waits its interval.
  ASSERT_TRUE(server.env().awaitTimers(seconds(60)));

  server.env().advance(seconds(3));
  EXPECT_EQ(client.api("key/search/" + key, Dictionary{}, device.bearer()).status, 404) << "over at its time";
  EXPECT_TRUE(std::filesystem::exists(folder)) << "its bytes wait for the sweep";
  ASSERT_TRUE(server.env().awaitTimers(seconds(57)));

  server.env().advance(seconds(57));
  EXPECT_TRUE(server.eventually([&] { return !std::filesystem::exists(folder); }));
  // And the sweep comes again an interval later.
  EXPECT_TRUE(server.env().awaitTimers(seconds(60)));
}

// A look-up budget refills evenly over its minute: a device past it is told
// how long to wait, and is answered again once that time has passed, not
// before, and never more than the budget however long it waited.
TEST(ServerTime, ALookUpBudgetComesBackAsItsMinutePasses) {
  // A use every 4 s: times that floating point counts exactly.
  ServerOnManualTime server([](ServerSettings& settings) { settings.lookupsPerMinute = 15; });
  ApiClient client = server.client();
  const TestDevice owner = client.device("owner");
  const TestDevice receiver = client.device("receiver");
  const std::string key = createKey(client, owner, files({{"a", 4}})).json()["key"].asString();
  auto search = [&] { return client.api("key/search/" + key, Dictionary{}, receiver.bearer()); };
  for (int i = 0; i < 15; ++i) ASSERT_EQ(search().status, 200) << "look-up " << i;
  RawReply refused = search();
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.header("Retry-After"), "4");

  server.env().advance(seconds(3));
  refused = search();
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.header("Retry-After"), "1");
  server.env().advance(seconds(1));
  EXPECT_EQ(search().status, 200);
  EXPECT_EQ(search().status, 429) << "one look-up came back, no more";

  server.env().advance(seconds(600));
  for (int i = 0; i < 15; ++i) EXPECT_EQ(search().status, 200) << "after ten minutes, look-up " << i;
  EXPECT_EQ(search().status, 429);
}

// A sender whose receiver never reads is held, for the relay's stall, once
// the owner's quota is full or once it is a window ahead of its receiver,
// and is then refused: 507 for want of room (what it put stays counted in
// the quota), 503 for a receiver that does not read.
TEST(ServerTime, ASenderHeldByAFullQuotaOrAFullWindowIsRefusedAtTheEndOfTheStall) {
  struct Case {
    const char* what;
    uint64_t quota;
    uint64_t window;
    int64_t held;
    int status;
  } cases[] = {
      // The quota leaves room for a relay's margin behind its receiver, and no more.
      {"the quota full", 12'000'000, 64 << 20, 12'000'000, 507},
      {"the window full", 20ull << 30, 4 << 20, 4 << 20, 503},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServerOnManualTime server([&](ServerSettings& settings) {
      settings.deviceQuotaBytes = c.quota;
      settings.relayWindowBytes = c.window;
    });
    ApiClient client = server.client();
    const TestDevice owner = client.device("owner");
    const TestDevice receiver = client.device("receiver");
    const int64_t size = 30 << 20;
    const std::string key =
        createKey(client, owner, files({{"movie.mkv", size}}), 3600, false).json()["key"].asString();
    RawConnection asking("127.0.0.1", server.port());
    asking.send(fvtest::rawRequest(
        "POST", "/files/recv",
        platform::jsonEncode(Value(Dictionary{{"key", key}, {"state", "transfer"}})).value_or(""),
        {receiver.basic(), "Content-Type: application/json"}));
    RawReply sent = fileList(client, owner, "send", key);
    ASSERT_EQ(sent.json()["state"].asString(), "transfer") << sent.body;
    RawConnection put("127.0.0.1", server.port());
    std::thread sending([&] {
      put.send("PUT " + server.pathOf(sent.json()["file"][0]["url"].asString()) +
               " HTTP/1.1\r\nHost: test\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n");
      put.send(std::string(static_cast<size_t>(size), 'q'));
    });
    // Held: the stall's wait has begun.
    ASSERT_TRUE(server.env().awaitTimers(seconds(30)));
    EXPECT_EQ(heldBytes(client, owner, key), c.held);

    server.env().advance(seconds(28));
    ASSERT_TRUE(server.env().awaitTimers(seconds(2))) << "still held two seconds before the stall ends";
    server.env().advance(seconds(2));
    RawReply refused = put.read(seconds(20));
    put.cutOff();
    sending.join();
    EXPECT_EQ(refused.status, c.status);
    EXPECT_EQ(heldBytes(client, owner, key), c.held);
    // What the relay holds counts in the quota of the device's parked keys too.
    if (c.status == 507) {
      EXPECT_EQ(createKey(client, owner, files({{"a", 1}})).status, 507);
    }
  }
}

// The disk runs out through the env, not a full disk: the ballast is given
// back first, then /health says the disk is full and a parked key that does
// not fit beside the reserve is refused 507; once there is room again the
// ballast is taken back, the server is healthy and keys are taken. Each look
// at the disk comes with the store's probe, every second, and one look is
// under way at a time: the test moves time on only once a look has landed.
TEST(ServerTime, ADiskThatRunsOutRefusesParkedKeysAndSaysSoUntilThereIsRoomAgain) {
  platform::LogCapture log;
  // A ballast of 2 MiB, half the reserve; the disk full from the start.
  ServerOnManualTime server([](ServerSettings& settings) { settings.freeDiskReserveBytes = 4 << 20; }, 1 << 20);
  ApiClient client = server.client();
  const TestDevice device = client.device();
  const std::filesystem::path ballast = server.data() / "ballast";
  auto health = [&] { return client.call("GET", "/health", ""); };
  auto lookAgain = [&] {
    ASSERT_TRUE(server.env().awaitTimers(seconds(1)));
    server.env().advance(seconds(1));
  };
  RawReply full;
  ASSERT_TRUE(server.eventually([&] { return (full = health()).status == 503; }));
  EXPECT_EQ(full.body, "disk full: 1048576 bytes free\n");
  EXPECT_FALSE(std::filesystem::exists(ballast)) << "no ballast taken from a full disk";

  server.env().setFreeBytes(uint64_t{1} << 30);
  lookAgain();
  ASSERT_TRUE(server.eventually([&] { return health().status == 200; }));
  EXPECT_TRUE(std::filesystem::exists(ballast)) << "taken once there is room";
  EXPECT_EQ(createKey(client, device, files({{"a", 10'000'000}})).status, 200);

  server.env().setFreeBytes(1 << 20);
  lookAgain();
  ASSERT_TRUE(server.eventually([&] { return log.contains("released the ballast"); }));
  EXPECT_FALSE(std::filesystem::exists(ballast)) << "given back first";
  EXPECT_EQ(health().status, 200) << "what the ballast gave back is free";
  lookAgain();
  ASSERT_TRUE(server.eventually([&] { return (full = health()).status == 503; }));
  EXPECT_EQ(full.body, "disk full: 1048576 bytes free\n");
  EXPECT_EQ(createKey(client, device, files({{"b", 10'000'000}})).status, 507);

  server.env().setFreeBytes(uint64_t{1} << 30);
  lookAgain();
  EXPECT_TRUE(server.eventually([&] { return health().status == 200; }));
  EXPECT_TRUE(std::filesystem::exists(ballast));
  EXPECT_EQ(createKey(client, device, files({{"c", 10'000'000}})).status, 200);
}

// A PUT whose bytes the disk did not take (its sync failed) is not
// answered as taken and its file is not made whole: the sender puts it
// again, and then it is.
TEST(ServerTime, APutWhoseSyncFailsIsNotTakenAndItsSenderPutsItAgain) {
  ServerOnManualTime server;
  ApiClient client = server.client();
  const TestDevice device = client.device();
  const std::string key = createKey(client, device, files({{"a", 4}})).json()["key"].asString();
  const std::string path =
      server.pathOf(fileList(client, device, "send", key).json()["file"][0]["url"].asString());
  const std::filesystem::path folder = server.data() / "files" / platform::split(path, "/")[2];

  server.env().failSyncs(true);
  EXPECT_EQ(client.call("PUT", path, "data").status, 500);
  EXPECT_FALSE(std::filesystem::exists(folder / "0")) << "not whole";
  server.env().failSyncs(false);
  EXPECT_EQ(client.call("PUT", path, "data").status, 200);
  EXPECT_TRUE(std::filesystem::exists(folder / "0"));
}

// A disk that cannot read a file's bytes from some offset on (the env's
// fault: a bad stretch, not a damaged test machine) ends the download that
// reaches them, short of its length, as a download's client sees any cut;
// the server goes on serving, and the same download is whole once the file
// reads again. By each road on which the server reads a file's bytes
// itself, over TLS: a key's ZIP, a file's bytes from the file server and
// from the key's page (over plain HTTP the kernel reads a single file, and
// a ZIP's entries of 64 KiB and more).
TEST(ServerTime, AReadThatFailsMidDownloadEndsThatDownloadShortAndTheServerServesOn) {
  fvtest::TestCertificateAuthority authority;
  const auto issued = authority.issueServerCertificate();
  enum class Road { zip, fileServer, page };
  struct Case {
    const char* what;
    Road road;
    bool tls;
  } cases[] = {
      // Over TLS each road reads its bytes through the env: over plain TCP
      // the kernel sends a large entry, as a file, from the file itself.
      {"a key's ZIP over TLS", Road::zip, true},
      {"the file server's GET over TLS", Road::fileServer, true},
      {"the key's page's download over TLS", Road::page, true},
  };
  std::string content(300'000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  const int64_t size = static_cast<int64_t>(content.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServerOnManualTime server([&](ServerSettings& settings) {
      if (!c.tls) return;
      settings.certificateFile = issued.certificateFile;
      settings.keyFile = issued.privateKeyFile;
    });
    auto connect = [&]() -> std::unique_ptr<RawConnection> {
      if (c.tls) return std::make_unique<fvtest::TlsConnection>("127.0.0.1", server.port(), authority.certificateFile());
      return std::make_unique<RawConnection>("127.0.0.1", server.port());
    };
    ApiClient client("127.0.0.1", server.port(), "127.0.0.1", connect);
    // The path of a URL the server handed out, whichever its scheme.
    auto pathOf = [](const std::string& url) { return url.substr(url.find('/', url.find("//") + 2)); };
    const TestDevice device = client.device();
    const std::string key =
        createKey(client, device, files({{"a.bin", size}, {"b.txt", 2}})).json()["key"].asString();
    const RawReply sent = fileList(client, device, "send", key);
    ASSERT_EQ(client.call("PUT", pathOf(sent.json()["file"][0]["url"].asString()), content).status, 200);
    ASSERT_EQ(client.call("PUT", pathOf(sent.json()["file"][1]["url"].asString()), "ok").status, 200);
    std::string path = "/r/" + key + (c.road == Road::zip ? "/all.zip" : "/0/a.bin");
    if (c.road == Road::fileServer) {
      path = pathOf(fileList(client, client.device("receiver"), "recv", key).json()["file"][0]["url"].asString());
    }
    // Whole first (a ZIP's entries' CRCs are read beforehand and known from then on).
    const RawReply whole = client.call("GET", path, "");
    ASSERT_EQ(whole.status, 200);
    ASSERT_EQ(whole.body.size(), platform::parseInt64(whole.header("Content-Length")).value_or(-1));

    server.env().failReadsFrom(100'000);
    auto cut = connect();
    ASSERT_TRUE(cut->send(fvtest::rawRequest("GET", path, "")));
    ASSERT_TRUE(cut->closedWithin(std::chrono::milliseconds(10'000))) << "the download went on past the failed read";
    const auto headEnd = cut->received().find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << "no reply began";
    EXPECT_TRUE(cut->received().starts_with("HTTP/1.1 200"));
    EXPECT_LT(cut->received().size() - headEnd - 4, whole.body.size()) << "a download cut short";

    EXPECT_EQ(client.call("GET", "/health", "").status, 200);
    server.env().failReadsFrom(std::nullopt);
    const RawReply again = client.call("GET", path, "");
    EXPECT_EQ(again.status, 200);
    EXPECT_TRUE(again.body == whole.body) << "the download after the fault is not whole";
  }
}

// A removal the file system refuses is logged and changes nothing else: an
// expired key's folder that stays is named in the log, the key is over all
// the same and another key is served; the ballast that could not be given back is
// still held, and given back at the next look that can.
TEST(ServerTime, ARemovalThatFailsIsLoggedAndNothingElseIsLost) {
  platform::LogCapture log;
  // The ballast (2 MiB, half the reserve) taken on a roomy disk.
  ServerOnManualTime server([](ServerSettings& settings) { settings.freeDiskReserveBytes = 4 << 20; },
                            uint64_t{1} << 30);
  ApiClient client = server.client();
  const TestDevice device = client.device();
  const std::filesystem::path ballast = server.data() / "ballast";
  ASSERT_TRUE(server.eventually([&] { return std::filesystem::exists(ballast); }));
  auto parked = [&](const std::string& name, int64_t lifetime) {
    const std::string key = createKey(client, device, files({{name, 4}}), lifetime).json()["key"].asString();
    const std::string path =
        server.pathOf(fileList(client, device, "send", key).json()["file"][0]["url"].asString());
    EXPECT_EQ(client.call("PUT", path, "data").status, 200);
    return std::make_pair(key, server.data() / "files" / platform::split(path, "/")[2]);
  };
  const auto [expiring, folder] = parked("a", 3);
  const auto [staying, kept] = parked("b", 3600);
  ASSERT_TRUE(server.env().awaitTimers(seconds(60)));

  server.env().failRemovals(true);
  server.env().advance(seconds(60));
  ASSERT_TRUE(server.eventually([&] { return log.contains("cannot remove the folder " + folder.string()); }));
  EXPECT_TRUE(std::filesystem::exists(folder));
  EXPECT_EQ(client.call("GET", "/r/" + expiring, "").status, 404) << "over all the same";
  const RawReply served = client.call("GET", "/r/" + staying + "/0/b", "");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "data");

  // The disk runs out: the ballast cannot go, and stays held.
  server.env().setFreeBytes(1 << 20);
  ASSERT_TRUE(server.env().awaitTimers(seconds(1)));
  server.env().advance(seconds(1));
  ASSERT_TRUE(server.eventually([&] { return log.contains("cannot release the ballast"); }));
  EXPECT_TRUE(std::filesystem::exists(ballast));
  server.env().failRemovals(false);
  ASSERT_TRUE(server.env().awaitTimers(seconds(1)));
  server.env().advance(seconds(1));
  EXPECT_TRUE(server.eventually([&] { return log.contains("released the ballast"); }));
  EXPECT_FALSE(std::filesystem::exists(ballast));
}

// File data requests the server counts as under way (its metric).
int64_t transfersUnderWay(ApiClient& client) {
  const std::string metrics = client.call("GET", "/metrics", "").body;
  const std::string name = "\nferrovane_transfers_active ";
  const auto at = metrics.find(name);
  if (at == std::string::npos) return -1;
  const auto end = metrics.find('\n', at + name.size());
  return platform::parseInt64(metrics.substr(at + name.size(), end - at - name.size())).value_or(-1);
}

// Reads from `connection` until its reply's head and `bodyBytes` of its body
// are in hand (or 30 s pass): the head, or "" when they did not come.
std::string readHeadAndBody(RawConnection& connection, size_t bodyBytes) {
  const auto deadline = std::chrono::steady_clock::now() + seconds(30);
  for (;;) {
    const auto end = connection.received().find("\r\n\r\n");
    if (end != std::string::npos && connection.received().size() >= end + 4 + bodyBytes) {
      return connection.received().substr(0, end);
    }
    if (std::chrono::steady_clock::now() >= deadline) return "";
    if (connection.closedWithin(std::chrono::milliseconds(50))) return "";
  }
}

// A download cut while it waits for its sender's next bytes (a device-to-
// device key's, or a parked key's whose file is still being put) lets go of
// its reader, and a browser's of its claim on the file, as soon as the
// client has gone: not at the sender's next bytes, nor at the end of the
// relay's stall (the test's time does not move). A browser's resume is then
// served from where it stopped, not refused as a download under way.
TEST(ServerTime, ADownloadCutWhileItsSenderPausesLetsGoAtOnceAndABrowserResumesIt) {
  const int64_t size = 1 << 20;
  const size_t put = 256 << 10;
  std::string content(static_cast<size_t>(size), '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) ^ (i >> 11));
  enum class Receiver { parked, command, browser };
  const struct {
    const char* what;
    Receiver receiver;
  } cases[] = {
      {"a parked key's download while its file is put", Receiver::parked},
      {"the command's device-to-device receive", Receiver::command},
      {"a browser's device-to-device download", Receiver::browser},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServerOnManualTime server;
    ApiClient client = server.client();
    const TestDevice owner = client.device("owner");
    const std::string key =
        createKey(client, owner, files({{"movie.mkv", size}}), 3600, c.receiver == Receiver::parked)
            .json()["key"]
            .asString();
    RawConnection putting("127.0.0.1", server.port());
    // The sender puts the file's first bytes, and pauses.
    auto startPut = [&](const RawReply& sent) {
      return putting.send("PUT " + server.pathOf(sent.json()["file"][0]["url"].asString()) +
                          " HTTP/1.1\r\nHost: test\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n") &&
             putting.send(std::string_view(content).substr(0, put));
    };
    std::string path = "/r/" + key + "/0/movie.mkv";
    if (c.receiver == Receiver::parked) {
      ASSERT_TRUE(startPut(fileList(client, owner, "send", key)));
      const RawReply asked = fileList(client, client.device("receiver"), "recv", key);
      path = server.pathOf(asked.json()["file"][0]["url"].asString());
    } else if (c.receiver == Receiver::command) {
      const TestDevice device = client.device("receiver");
      RawConnection asking("127.0.0.1", server.port());
      asking.send(fvtest::rawRequest("POST", "/files/recv",
                                     platform::jsonEncode(Value(Dictionary{{"key", key}, {"state", "transfer"}})).value_or(""),
                                     {device.basic(), "Content-Type: application/json"}));
      ASSERT_EQ(fileList(client, owner, "send", key).json()["state"].asString(), "transfer");
      path = server.pathOf(asking.read().json()["file"][0]["url"].asString());
    }
    auto get = std::make_unique<RawConnection>("127.0.0.1", server.port());
    ASSERT_TRUE(get->send(fvtest::rawRequest("GET", path, "")));
    if (c.receiver != Receiver::parked) {
      // A device-to-device sender puts once its receiver asks (a browser's
      // request is what it waits for).
      const RawReply sent = fvtest::negotiate(client, owner, "send", key);
      ASSERT_EQ(sent.json()["state"].asString(), "transfer") << sent.body;
      ASSERT_TRUE(startPut(sent));
    }
    const std::string head = readHeadAndBody(*get, put);
    ASSERT_FALSE(head.empty()) << "what the sender put reached the receiver";
    const int64_t underWay = transfersUnderWay(client);
    ASSERT_GE(underWay, 1);

    get->cutOff();
    get.reset();
    EXPECT_TRUE(server.eventually([&] { return transfersUnderWay(client) < underWay; }))
        << "the cut download still holds its reader";
    if (c.receiver == Receiver::browser) {
      const RawReply first{200, head, ""};
      RawConnection resume("127.0.0.1", server.port());
      ASSERT_TRUE(resume.send(fvtest::rawRequest(
          "GET", path, "", {"Range: bytes=" + std::to_string(put) + "-", "If-Range: " + first.header("ETag")})));
      ASSERT_TRUE(putting.send(std::string_view(content).substr(put)));
      const RawReply rest = resume.read(seconds(30));
      EXPECT_EQ(rest.status, 206) << rest.body;
      EXPECT_EQ(rest.header("Content-Range"),
                "bytes " + std::to_string(put) + "-" + std::to_string(size - 1) + "/" + std::to_string(size));
      EXPECT_TRUE(rest.body == content.substr(put));
    } else {
      ASSERT_TRUE(putting.send(std::string_view(content).substr(put)));
    }
    // The sender's put ends before the server does (nothing is left waiting
    // on a time that does not move).
    EXPECT_EQ(putting.read(seconds(30)).status, 200);
  }
}

}  // namespace
}  // namespace fvserver
