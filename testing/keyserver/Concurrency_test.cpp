// The key server used by many devices at once while the test seeds it,
// scripts faults and reads its log and its keys: the handlers run on the
// server's worker threads against state the test's thread changes and
// reads. Run under the race detector by the tsan preset; the checks hold in
// any build.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/Value.h"
#include "testing/RunTogether.h"
#include "testing/TemporaryDirectory.h"
#include "testing/keyserver/KeyServer.h"
#include "testing/keyserver/KeyServerClient_test.h"

namespace fvtest {
namespace {

using platform::Array;
using platform::Dictionary;
using platform::Value;
using scripted::Client;
using scripted::Device;

constexpr int kRounds = 15;

Value offer(const std::string& name) {
  return Dictionary{{"secure", 0}, {"timeout", 1800}, {"async", false},
                    {"file", Array{Dictionary{{"name", name}, {"size", 1000}}}}};
}

TEST(KeyServerConcurrencyTest, DevicesUseTheServerWhileTheTestSeedsItScriptsFaultsAndReadsIt) {
  TemporaryDirectory data{"keyserver-concurrency"};
  KeyServerOptions options;
  options.dataDirectory = data.path();
  KeyServer server(options);
  std::atomic<int> keysFound = 0;
  std::atomic<int> devicesDone = 0;
  std::mutex keysMutex;
  std::vector<std::string> keys;

  // A device that creates keys, looks up its own and another's, publishes
  // and searches nearby presence, updates itself and deletes its keys.
  auto device = [&](const std::string& name) {
    Client client(server);
    const Device self = client.signUp(name);
    const Device other = client.signUp(name + "-peer");
    for (int i = 0; i < kRounds; ++i) {
      const std::string key = client.api("key/create", offer(name + std::to_string(i)), self.bearer())["key"].asString();
      ASSERT_FALSE(key.empty());
      {
        std::lock_guard lock(keysMutex);
        keys.push_back(key);
      }
      if (client.api("key/search/" + key, Dictionary{}, other.bearer())["key"].asString() == key) ++keysFound;
      EXPECT_EQ(client.api("key/device/" + key, Dictionary{}, self.bearer()).status, 200);
      client.api("device/nearby/publish", Dictionary{{"latitude", 35.5}, {"longitude", 139.25}}, self.bearer());
      client.api("device/nearby/search", Dictionary{{"latitude", 35.5}, {"longitude", 139.25}}, other.bearer());
      client.api("device/update", Dictionary{{"profile_name", name}, {"app_version", "2.0"}}, self.bearer());
      EXPECT_EQ(client.api("key/delete/" + key, Dictionary{}, self.bearer()).status, 200);
    }
  };

  fvtest::runTogether({
      [&] {
        device("a");
        ++devicesDone;
      },
      [&] {
        device("b");
        ++devicesDone;
      },
      [&] {
        device("c");
        ++devicesDone;
      },
      [&] {  // the test seeding the server and scripting faults meanwhile
        for (int i = 0; devicesDone < 3; ++i) {
          const auto seeded = server.createDevice(Dictionary{{"profile_name", "seeded"}});
          server.setPhoneNumber(seeded.deviceId, "0901234567" + std::to_string(i % 10));
          server.setRequiredVersion(i % 2 == 0 ? "1.0" : "1.5", "Please update");
          server.revokeTokens(seeded.deviceId);
          server.answerNoRequest(0);
        }
      },
      [&] {  // the test reading the log and the keys meanwhile
        while (devicesDone < 3) {
          for (const auto& request : server.requests("key/search/")) {
            EXPECT_EQ(request.endpoint, "key/search/");
            (void)server.inspectKey(request.key);
          }
          EXPECT_TRUE(server.isHealthy());
        }
      },
  });

  EXPECT_EQ(keysFound.load(), 3 * kRounds);
  EXPECT_EQ(server.requests("key/create").size(), static_cast<std::size_t>(3 * kRounds));
  for (const auto& request : server.requests("key/delete/")) EXPECT_EQ(request.status, 200);
  ASSERT_EQ(keys.size(), static_cast<std::size_t>(3 * kRounds));
  for (const auto& key : keys) EXPECT_FALSE(server.inspectKey(key)) << key;
}

}  // namespace
}  // namespace fvtest
