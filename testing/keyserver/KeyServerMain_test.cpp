// The ferro-keyserver executable, started as the demo starts it.

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/ChildProcess.h"
#include "testing/TemporaryDirectory.h"

namespace fvtest {
namespace {

// The server, started as the demo starts it (one line per request goes to
// standard error, which is dropped).
class Process : public ChildProcess {
 public:
  explicit Process(std::vector<std::string> arguments)
      : ChildProcess(FERRO_KEYSERVER_EXECUTABLE, std::move(arguments)) {}
};

TEST(KeyServerExecutable, PrintsItsAddressServesAndStopsOnASignal) {
  // Each signal gets a fresh data folder and process, so both stop paths are checked from a clean
  // start.
  for (int stopSignal : {SIGTERM, SIGINT}) {
    TemporaryDirectory data("keyserver-main");
    Process server({"--data", data.path().string()});
    const std::string line = server.readLine();
    ASSERT_THAT(line, ::testing::MatchesRegex("ferro-keyserver listening on http://127\\.0\\.0\\.1:[0-9]+/api/v1/"));
    const std::string base = line.substr(line.find("http://"));

    // The printed API base is trimmed of "/api/v1/" to reach the root where "/health" lives.
    httplib::Client client(base.substr(0, base.size() - std::string("/api/v1/").size()));
    auto health = client.Get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    auto created = client.Post("/api/v1/device/create", R"({"profile_name":"demo"})", "application/json");
    ASSERT_TRUE(created);
    EXPECT_THAT(created->body, ::testing::HasSubstr("\"device_id\""));

    server.signal(stopSignal);
    EXPECT_THAT(server.readLine(), ::testing::StartsWith("ferro-keyserver stopped"));
    EXPECT_EQ(server.waitForExit(), 0);
    // A clean stop exits 0 and leaves the data folder empty, its stored state removed.
    EXPECT_TRUE(std::filesystem::is_empty(data.path()));
  }
}

TEST(KeyServerExecutable, RefusesArgumentsItDoesNotKnow) {
  // A missing value, port 0, a value that is not a number, a lone TLS argument and an unknown
  // flag; each must exit with status 2.
  const std::vector<std::vector<std::string>> cases = {{"--port"}, {"--port", "0"}, {"--port", "x"},
                                                       {"--tls", "only-one"}, {"--verbose"}};
  for (const auto& arguments : cases) {
    Process server(arguments);
    // Two cases begin with "--port", so this name alone does not tell them apart.
    EXPECT_EQ(server.waitForExit(), 2) << arguments[0];
  }
}

}  // namespace
}  // namespace fvtest
