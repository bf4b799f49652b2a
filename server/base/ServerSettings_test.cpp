#include "server/base/ServerSettings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "testing/ScopedEnvironment.h"
#include "testing/TemporaryDirectory.h"

namespace fvserver {
namespace {

TEST(ServerSettings, TheCommandLineNamesListenPublicUrlAndData) {
  auto settings = parseServerArguments(
      {"--listen", "127.0.0.2:8080", "--public-url", "http://127.0.0.2:8080", "--data", "/srv/ferrovane"});
  ASSERT_TRUE(settings) << settings.error().localizedDescription();
  EXPECT_EQ(settings->listenAddress, "127.0.0.2");
  EXPECT_EQ(settings->listenPort, 8080);
  EXPECT_EQ(settings->publicUrl, "http://127.0.0.2:8080/") << "a URL base ends in '/'";
  EXPECT_EQ(settings->dataDirectory, "/srv/ferrovane");
  EXPECT_EQ(settings->maxLifetimeSeconds, 48 * 3600);
}

TEST(ServerSettings, ArgumentsThatCannotWorkAreRefused) {
  const std::vector<std::vector<std::string>> cases = {
      {"--public-url", "http://a/", "--data", "/d"},
      {"--listen", "127.0.0.1", "--public-url", "http://a/", "--data", "/d"},
      {"--listen", "127.0.0.1:70000", "--public-url", "http://a/", "--data", "/d"},
      {"--listen", "127.0.0.1:80", "--data", "/d"},
      {"--listen", "127.0.0.1:80", "--public-url", "ftp://a/", "--data", "/d"},
      {"--listen", "127.0.0.1:80", "--public-url", "http://a/"},
      {"--listen", "127.0.0.1:80", "--public-url", "http://a/", "--data", "/d", "--tls", "cert"},
      {"--listen", "127.0.0.1:80", "--public-url", "http://a/", "--data", "/d", "--database", "mysql://x"},
      {"--listen", "127.0.0.1:80", "--public-url", "http://a/", "--data", "/d", "--bogus"},
  };
  for (const auto& arguments : cases) {
    SCOPED_TRACE(testing::PrintToString(arguments));
    EXPECT_FALSE(parseServerArguments(arguments));
  }
}

TEST(ServerSettings, AConfigurationFileSetsLimitsAndTheCommandLineWins) {
  fvtest::TemporaryDirectory dir("server-settings");
  const std::string file = (dir.path() / "server.conf").string();
  std::ofstream(file) << "# limits\n"
                         "max_lifetime_seconds = 3600\n"
                         "wrong_keys_per_minute = 3   # a strict server\n"
                         "trusted_proxies = 10.0.0.1, 10.0.0.2\n"
                         "public_url = https://files.example.org\n";
  auto settings = parseServerArguments({"--config", file, "--listen", "0.0.0.0:443", "--public-url",
                                        "https://keys.example.org/", "--data", "/d"});
  ASSERT_TRUE(settings) << settings.error().localizedDescription();
  EXPECT_EQ(settings->maxLifetimeSeconds, 3600);
  EXPECT_EQ(settings->wrongKeysPerMinute, 3);
  EXPECT_EQ(settings->trustedProxies, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(settings->publicUrl, "https://keys.example.org/");

  ServerSettings untouched;
  EXPECT_FALSE(applyConfiguration("no_such_setting = 1\n", untouched));
  EXPECT_FALSE(applyConfiguration("max_files_per_key = -5\n", untouched));
  EXPECT_FALSE(applyConfiguration("max_files_per_key\n", untouched));

  // A setting older servers had and this one no longer uses still starts it.
  EXPECT_TRUE(applyConfiguration("nearby_distance_meters = 200\n", untouched));
  EXPECT_FALSE(applyConfiguration("nearby_distance_meters = near\n", untouched));
}

// The bounds on what a client can make the server spend are settings like
// the others: each has its default, takes a good value, and refuses a value
// that would not work (a worker count of 0, a sweep that removes nothing a
// turn, a resume margin below what a download hands the kernel at once).
TEST(ServerSettings, WorkAndMemoryBoundsAreSettingsParsedAndCheckedLikeTheOthers) {
  using Read = double (*)(const ServerSettings&);
  struct Case {
    const char* name;
    Read read;
    double byDefault;
    const char* good;
    double goodValue;
    std::vector<const char*> refused;
  } cases[] = {
      {"store_workers", [](const ServerSettings& s) { return double(s.storeWorkers); }, 8, "16", 16, {"0", "-1", "x"}},
      {"store_queue_length", [](const ServerSettings& s) { return double(s.storeQueueLength); }, 64, "128", 128,
       {"0", "1.5"}},
      {"longest_queue_wait_seconds", [](const ServerSettings& s) { return s.longestQueueWaitSeconds; }, 5, "2.5", 2.5,
       {"0", "-1", "soon"}},
      {"disk_workers", [](const ServerSettings& s) { return double(s.diskWorkers); }, 2, "4", 4, {"0"}},
      {"disk_queue_length", [](const ServerSettings& s) { return double(s.diskQueueLength); }, 64, "8", 8, {"0"}},
      {"max_device_record_bytes", [](const ServerSettings& s) { return double(s.maxDeviceRecordBytes); }, 8192,
       "4096", 4096, {"1", "-8"}},
      {"max_searched_ids", [](const ServerSettings& s) { return double(s.maxSearchedIds); }, 100, "20", 20, {"0"}},
      {"max_file_name_bytes", [](const ServerSettings& s) { return double(s.maxFileNameBytes); }, 1024, "255", 255,
       {"0"}},
      {"max_presence_text_bytes", [](const ServerSettings& s) { return double(s.maxPresenceTextBytes); }, 64, "32",
       32, {"0"}},
      {"presence_seconds", [](const ServerSettings& s) { return double(s.presenceSeconds); }, 600, "300", 300, {"0"}},
      {"max_found_keys", [](const ServerSettings& s) { return double(s.maxFoundKeys); }, 200'000, "0", 0, {"-1"}},
      {"sweep_slice_keys", [](const ServerSettings& s) { return double(s.sweepSliceKeys); }, 100, "10", 10, {"0"}},
      {"max_ballast_bytes", [](const ServerSettings& s) { return double(s.maxBallastBytes); }, 64 << 20, "0", 0,
       {"-1"}},
      {"relay_resume_margin_bytes", [](const ServerSettings& s) { return double(s.relayResumeMarginBytes); }, 8 << 20,
       "2097152", 2 << 20, {"2097151", "1048576", "0"}},
      {"max_remembered_crcs", [](const ServerSettings& s) { return double(s.maxRememberedCrcs); }, 100'000, "10", 10,
       {"-1"}},
      {"nearby_searches_per_minute", [](const ServerSettings& s) { return double(s.nearbySearchesPerMinute); }, 60,
       "10", 10, {"-1", "4294967296"}},
      {"address_nearby_searches_per_minute",
       [](const ServerSettings& s) { return double(s.addressNearbySearchesPerMinute); }, 600, "100", 100, {"-1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerSettings settings;
    EXPECT_EQ(c.read(settings), c.byDefault);
    auto applied = applyConfiguration(std::string(c.name) + " = " + c.good + "\n", settings);
    ASSERT_TRUE(applied) << applied.error().localizedDescription();
    EXPECT_EQ(c.read(settings), c.goodValue);
    for (const char* bad : c.refused) {
      ServerSettings untouched;
      EXPECT_FALSE(applyConfiguration(std::string(c.name) + " = " + bad + "\n", untouched)) << bad;
      EXPECT_EQ(c.read(untouched), c.byDefault) << bad;
    }
  }
}

TEST(ServerSettings, ACountTooLargeForItsSettingIsRefusedNotWrapped) {
  ServerSettings settings;
  EXPECT_FALSE(applyConfiguration("lookups_per_minute = 4294967297\n", settings));
  EXPECT_EQ(settings.lookupsPerMinute, 60);
  EXPECT_TRUE(applyConfiguration("max_key_bytes = 9223372036854775807\n", settings));
}


TEST(ServerSettings, ARequiredAppVersionIsDottedNumbers) {
  struct Case {
    const char* line;
    bool taken;
  } cases[] = {
      {"required_app_version = 2.4.1", true}, {"required_app_version = 10", true},
      {"required_app_version = 2.x", false},  {"required_app_version = 2..4", false},
      {"required_app_version = .2", false},   {"required_app_version = 2.", false},
      {"required_app_version =", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ServerSettings settings;
    EXPECT_EQ(static_cast<bool>(applyConfiguration(std::string(c.line) + "\n", settings)), c.taken);
  }
  ServerSettings settings;
  ASSERT_TRUE(applyConfiguration("required_app_version = 3.1\nupdate_message = Please update: sending is fixed\n",
                                 settings));
  EXPECT_EQ(settings.requiredAppVersion, "3.1");
  EXPECT_EQ(settings.updateMessage, "Please update: sending is fixed");
  EXPECT_TRUE(ServerSettings().requiredAppVersion.empty()) << "nobody is told to update unless the operator says so";
}

const std::vector<std::string> kEssentials = {"--listen", "127.0.0.1:80", "--public-url", "http://a/", "--data", "/d"};

platform::Result<ServerSettings> parsedWithConfiguration(const fvtest::TemporaryDirectory& dir, const std::string& text) {
  const std::string file = dir.file("server.conf").string();
  std::ofstream(file) << text;
  std::vector<std::string> arguments = kEssentials;
  arguments.insert(arguments.end(), {"--config", file});
  return parseServerArguments(arguments);
}

void writeOwnerOnly(const std::filesystem::path& path, const std::string& text, std::filesystem::perms perms) {
  std::ofstream(path) << text;
  std::filesystem::permissions(path, perms);
}

TEST(ServerSettings, TheObjectStoreIsOffUnlessNamedAndTakesItsCredentialsFromAFileOrTheEnvironment) {
  fvtest::ScopedEnvironment noAccessKey(kObjectStoreAccessKeyVariable, std::nullopt);
  fvtest::ScopedEnvironment noSecretKey(kObjectStoreSecretKeyVariable, std::nullopt);
  auto plain = parseServerArguments(kEssentials);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->objectStore.enabled()) << "the local disk is the default";

  fvtest::TemporaryDirectory dir("server-object-store");
  const auto credentials = dir.file("s3.credentials");
  writeOwnerOnly(credentials, "# the bucket's user\naccess_key_id = AKIDFROMFILE\nsecret_access_key = s3cr3t/From+File\n",
                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto fromFile = parsedWithConfiguration(dir, "object_store_endpoint = https://s3.example.org\n"
                                               "object_store_bucket = parked-keys\n"
                                               "object_store_region = eu-west-1\n"
                                               "object_store_request_timeout_seconds = 12\n"
                                               "object_store_credentials_file = " + credentials.string() + "\n");
  ASSERT_TRUE(fromFile) << fromFile.error().localizedDescription();
  const ObjectStoreSettings& store = fromFile->objectStore;
  EXPECT_TRUE(store.enabled());
  EXPECT_EQ(store.endpoint, "https://s3.example.org");
  EXPECT_EQ(store.bucket, "parked-keys");
  EXPECT_EQ(store.region, "eu-west-1");
  EXPECT_EQ(store.requestTimeoutSeconds, 12);
  EXPECT_EQ(store.accessKeyId, "AKIDFROMFILE");
  EXPECT_EQ(store.secretAccessKey, "s3cr3t/From+File");
  const std::string described = describe(store);
  EXPECT_EQ(described.find("AKIDFROMFILE"), std::string::npos) << described;
  EXPECT_EQ(described.find("s3cr3t"), std::string::npos) << described;

  fvtest::ScopedEnvironment accessKey(kObjectStoreAccessKeyVariable, "AKIDFROMENV");
  fvtest::ScopedEnvironment secretKey(kObjectStoreSecretKeyVariable, "s3cr3tFromEnv");
  auto fromEnvironment = parsedWithConfiguration(dir, "object_store_endpoint = http://127.0.0.1:7480\n"
                                                      "object_store_bucket = parked\n");
  ASSERT_TRUE(fromEnvironment) << fromEnvironment.error().localizedDescription();
  EXPECT_EQ(fromEnvironment->objectStore.accessKeyId, "AKIDFROMENV");
  EXPECT_EQ(fromEnvironment->objectStore.secretAccessKey, "s3cr3tFromEnv");
}

TEST(ServerSettings, AnObjectStoreThatCannotWorkIsRefusedWithoutTellingASecret) {
  fvtest::ScopedEnvironment noAccessKey(kObjectStoreAccessKeyVariable, std::nullopt);
  fvtest::ScopedEnvironment noSecretKey(kObjectStoreSecretKeyVariable, std::nullopt);
  fvtest::TemporaryDirectory dir("server-object-store");
  const auto ownerOnly = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
  writeOwnerOnly(dir.file("good"), "access_key_id = AKIDGOOD\nsecret_access_key = hunter2hunter2\n", ownerOnly);
  writeOwnerOnly(dir.file("everyone"), "access_key_id = AKIDGOOD\nsecret_access_key = hunter2hunter2\n",
                 ownerOnly | std::filesystem::perms::others_read);
  writeOwnerOnly(dir.file("stray"), "access_key_id = AKIDGOOD\npassword hunter2hunter2\n", ownerOnly);
  writeOwnerOnly(dir.file("half"), "access_key_id = AKIDGOOD\n", ownerOnly);
  const std::string base = "object_store_endpoint = https://s3.example.org\nobject_store_bucket = parked\n";
  auto withFile = [&](const char* name) { return base + "object_store_credentials_file = " + dir.file(name).string() + "\n"; };

  struct Case {
    const char* what;
    std::string configuration;
  };
  const std::vector<Case> cases = {
      {"a bucket without an endpoint", "object_store_bucket = parked\n"},
      {"an endpoint without a bucket", "object_store_endpoint = https://s3.example.org\n"},
      {"an endpoint that is not http or https", "object_store_endpoint = ftp://s3.example.org\nobject_store_bucket = parked\n"},
      {"an endpoint with a user in it", "object_store_endpoint = https://AKIDGOOD:hunter2hunter2@s3.example.org\nobject_store_bucket = parked\n"},
      {"an endpoint with a path", "object_store_endpoint = https://s3.example.org/parked\nobject_store_bucket = parked\n"},
      {"a bucket S3 does not allow", "object_store_endpoint = https://s3.example.org\nobject_store_bucket = Parked_Keys\n"},
      {"a region with a space", base + "object_store_region = eu west\n"},
      {"no credentials at all", base},
      {"a credentials file that is not there", withFile("missing")},
      {"a credentials file every user may read", withFile("everyone")},
      {"a credentials file with a stray line", withFile("stray")},
      {"a credentials file without the secret", withFile("half")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto parsed = parsedWithConfiguration(dir, c.configuration);
    ASSERT_FALSE(parsed);
    const std::string text = parsed.error().localizedDescription();
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  }
  EXPECT_TRUE(parsedWithConfiguration(dir, withFile("good"))) << "the cases fail for their one fault";
}

// The sample configuration the packages install: as shipped, every line a
// comment, so that the server refuses to start until it is told where to
// listen; each commented setting, once uncommented, is the default it
// claims to be (the sample must not drift from the code).
TEST(ServerSettings, TheSampleConfigurationShowsTheDefaults) {
  std::ifstream file(FERRO_SERVER_SAMPLE_CONFIGURATION);
  ASSERT_TRUE(file) << FERRO_SERVER_SAMPLE_CONFIGURATION;
  std::stringstream text;
  text << file.rdbuf();

  fvtest::TemporaryDirectory dir("server-sample-conf");
  const std::string shipped = dir.file("server.conf").string();
  std::ofstream(shipped) << text.str();
  auto refused = parseServerArguments({"--config", shipped, "--data", "/d"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().localizedDescription(), "--listen is missing");

  std::string uncommented;
  std::istringstream lines(text.str());
  for (std::string line; std::getline(lines, line);) {
    // "# name = value" is a setting; "# words" stays a comment.
    if (line.starts_with("# ") && line.find(" = ") != std::string::npos && line.find(' ', 2) == line.find(" = ")) {
      line.erase(0, 2);
    }
    uncommented += line + "\n";
  }
  ServerSettings sample;
  ASSERT_TRUE(applyConfiguration(uncommented, sample)) << uncommented;
  const ServerSettings defaults;
  EXPECT_EQ(sample.listenPort, 443);
  EXPECT_EQ(sample.publicUrl, "https://files.example.org/");
  EXPECT_EQ(sample.maxHeaderBytes, defaults.maxHeaderBytes);
  EXPECT_EQ(sample.maxApiBodyBytes, defaults.maxApiBodyBytes);
  EXPECT_EQ(sample.maxFileListBytes, defaults.maxFileListBytes);
  EXPECT_EQ(sample.headerTimeoutSeconds, defaults.headerTimeoutSeconds);
  EXPECT_EQ(sample.idleTimeoutSeconds, defaults.idleTimeoutSeconds);
  EXPECT_EQ(sample.maxConnectionsPerAddress, defaults.maxConnectionsPerAddress);
  EXPECT_EQ(sample.maxConnections, defaults.maxConnections);
  EXPECT_EQ(sample.lookupsPerMinute, defaults.lookupsPerMinute);
  EXPECT_EQ(sample.wrongKeysPerMinute, defaults.wrongKeysPerMinute);
  EXPECT_EQ(sample.serverWrongKeysPerMinute, defaults.serverWrongKeysPerMinute);
  EXPECT_EQ(sample.goodStandingWrongKeysPerHour, defaults.goodStandingWrongKeysPerHour);
  EXPECT_EQ(sample.registrationsPerHour, defaults.registrationsPerHour);
  EXPECT_EQ(sample.loginsPerHour, defaults.loginsPerHour);
  EXPECT_EQ(sample.tokenLifetimeSeconds, defaults.tokenLifetimeSeconds);
  EXPECT_EQ(sample.maxLifetimeSeconds, defaults.maxLifetimeSeconds);
  EXPECT_EQ(sample.maxFilesPerKey, defaults.maxFilesPerKey);
  EXPECT_EQ(sample.maxListedFilesPerDevice, defaults.maxListedFilesPerDevice);
  EXPECT_EQ(sample.maxKeysPerDevice, defaults.maxKeysPerDevice);
  EXPECT_EQ(sample.maxKeyBytes, defaults.maxKeyBytes);
  EXPECT_EQ(sample.deviceQuotaBytes, defaults.deviceQuotaBytes);
  EXPECT_EQ(sample.freeDiskReserveBytes, defaults.freeDiskReserveBytes);
  EXPECT_EQ(sample.maxAnnouncedBytesPerDevice, defaults.maxAnnouncedBytesPerDevice);
  EXPECT_EQ(sample.maxAnnouncedBytesPerAddress, defaults.maxAnnouncedBytesPerAddress);
  EXPECT_EQ(sample.announcedBytesLapseSeconds, defaults.announcedBytesLapseSeconds);
  EXPECT_EQ(sample.invitationsRequired, defaults.invitationsRequired);
  EXPECT_EQ(sample.pairingWaitSeconds, defaults.pairingWaitSeconds);
  EXPECT_EQ(sample.relayStallSeconds, defaults.relayStallSeconds);
  EXPECT_EQ(sample.relayWindowBytes, defaults.relayWindowBytes);
  EXPECT_EQ(sample.shutdownGraceSeconds, defaults.shutdownGraceSeconds);
  EXPECT_EQ(sample.sweepIntervalSeconds, defaults.sweepIntervalSeconds);
  EXPECT_EQ(sample.nearbySearchesPerMinute, defaults.nearbySearchesPerMinute);
  EXPECT_EQ(sample.addressNearbySearchesPerMinute, defaults.addressNearbySearchesPerMinute);
  EXPECT_EQ(sample.storeWorkers, defaults.storeWorkers);
  EXPECT_EQ(sample.storeQueueLength, defaults.storeQueueLength);
  EXPECT_EQ(sample.longestQueueWaitSeconds, defaults.longestQueueWaitSeconds);
  EXPECT_EQ(sample.diskWorkers, defaults.diskWorkers);
  EXPECT_EQ(sample.diskQueueLength, defaults.diskQueueLength);
  EXPECT_EQ(sample.maxDeviceRecordBytes, defaults.maxDeviceRecordBytes);
  EXPECT_EQ(sample.maxSearchedIds, defaults.maxSearchedIds);
  EXPECT_EQ(sample.maxFileNameBytes, defaults.maxFileNameBytes);
  EXPECT_EQ(sample.maxPresenceTextBytes, defaults.maxPresenceTextBytes);
  EXPECT_EQ(sample.presenceSeconds, defaults.presenceSeconds);
  EXPECT_EQ(sample.maxFoundKeys, defaults.maxFoundKeys);
  EXPECT_EQ(sample.maxRememberedCrcs, defaults.maxRememberedCrcs);
  EXPECT_EQ(sample.sweepSliceKeys, defaults.sweepSliceKeys);
  EXPECT_EQ(sample.relayResumeMarginBytes, defaults.relayResumeMarginBytes);
  EXPECT_EQ(sample.maxBallastBytes, defaults.maxBallastBytes);
  EXPECT_EQ(sample.maxQueuedPushesPerDevice, defaults.maxQueuedPushesPerDevice);
  EXPECT_EQ(sample.maxQueuedPushesPerSender, defaults.maxQueuedPushesPerSender);
  EXPECT_EQ(sample.maxQueuedStrangerPushes, defaults.maxQueuedStrangerPushes);
}

}  // namespace
}  // namespace fvserver
