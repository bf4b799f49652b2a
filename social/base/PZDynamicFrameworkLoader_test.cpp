/*
 * Tests the loader's caching and its forwarders. SQLite calls through the dynamic_sqlite names run
 * against a real database and against a missing library. Class and constant look-ups run in
 * in-process libraries registered under test paths, and the random-bytes call and concurrent
 * look-ups from eight threads are also covered. Most tests capture the platform log, because a
 * cached failure or a library opened only once shows up only in the lines written there. Tests
 * that add libraries to the shared in-process registry remove them at the end.
 */
#include "social/base/PZDynamicFrameworkLoader.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/Log.h"
#include "platform/device/AdvertisingIdentifier.h"
#include "platform/runtime/InProcessLibraries.h"
#include "social/base/PZSettings.h"
#include "social/SocialTestSupport.h"
#include "testing/TemporaryDirectory.h"

namespace fv {
namespace {

namespace sql = dynamic_sqlite;

class PZDynamicFrameworkLoaderTest : public ::testing::Test {
 protected:
  fvtest::ScopedFreshSocialClient fresh;

  // Every test captures its own log; the fixture only turns on the two behaviours under which the
  // expected load and failure lines below are written.
  void SetUp() override {
    PZSettings::setLoggingBehavior({kPZLoggingBehaviorInformational, kPZLoggingBehaviorDeveloperErrors});
  }
  // Counts log lines equal to `line` in full; each comparison adds 0 or 1, so a line written twice
  // counts 2.
  static std::size_t count(const platform::LogCapture& log, const std::string& line) {
    std::size_t n = 0;
    for (const auto& l : log.lines()) n += l == line;
    return n;
  }
};

// Drives all fourteen forwarders through a real round trip in a temporary database file: create,
// insert two rows with one prepared statement, select them back, then make a prepare fail.
TEST_F(PZDynamicFrameworkLoaderTest, SqliteForwardersCreateAndQueryADatabase) {
  fvtest::TemporaryDirectory dir{"pz-sqlite"};
  const std::string path = dir.file("cache.db").string();
  sqlite3* db = nullptr;
  ASSERT_EQ(sql::sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
  ASSERT_EQ(sql::sqlite3_exec(db, "CREATE TABLE entries (key TEXT, size INTEGER, at REAL)", nullptr, nullptr, nullptr),
            SQLITE_OK);

  sqlite3_stmt* insert = nullptr;
  ASSERT_EQ(sql::sqlite3_prepare_v2(db, "INSERT INTO entries VALUES (?, ?, ?)", -1, &insert, nullptr), SQLITE_OK);
  for (int i = 0; i < 2; ++i) {
    const std::string key = "key" + std::to_string(i);
    // SQLITE_TRANSIENT makes SQLite copy the text, because `key` is destroyed at the end of each
    // iteration while the binding outlives it.
    EXPECT_EQ(sql::sqlite3_bind_text(insert, 1, key.c_str(), -1, SQLITE_TRANSIENT), SQLITE_OK);
    EXPECT_EQ(sql::sqlite3_bind_int(insert, 2, 100 + i), SQLITE_OK);
    EXPECT_EQ(sql::sqlite3_bind_double(insert, 3, 1.5 + i), SQLITE_OK);
    EXPECT_EQ(sql::sqlite3_step(insert), SQLITE_DONE);
    // Reset puts the statement back to its start so the same insert runs again; the next
    // iteration's binds overwrite the old values.
    EXPECT_EQ(sql::sqlite3_reset(insert), SQLITE_OK);
  }
  EXPECT_EQ(sql::sqlite3_finalize(insert), SQLITE_OK);

  sqlite3_stmt* select = nullptr;
  ASSERT_EQ(sql::sqlite3_prepare_v2(db, "SELECT key, size, at FROM entries ORDER BY key", -1, &select, nullptr),
            SQLITE_OK);
  // ORDER BY key puts key0 (size 100, at 1.5) first and key1 (size 101) second.
  ASSERT_EQ(sql::sqlite3_step(select), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sql::sqlite3_column_text(select, 0)), "key0");
  EXPECT_EQ(sql::sqlite3_column_int(select, 1), 100);
  EXPECT_EQ(sql::sqlite3_column_double(select, 2), 1.5);
  ASSERT_EQ(sql::sqlite3_step(select), SQLITE_ROW);
  EXPECT_EQ(sql::sqlite3_column_int(select, 1), 101);
  EXPECT_EQ(sql::sqlite3_step(select), SQLITE_DONE);
  EXPECT_EQ(sql::sqlite3_finalize(select), SQLITE_OK);

  // The prepare fails, and errmsg must still reach SQLite to return its own message for the same
  // handle.
  EXPECT_NE(sql::sqlite3_prepare_v2(db, "SELECT x FROM missing_table", -1, &select, nullptr), SQLITE_OK);
  EXPECT_EQ(std::string(sql::sqlite3_errmsg(db)), "no such table: missing_table");
  EXPECT_EQ(sql::sqlite3_close(db), SQLITE_OK);
}

TEST_F(PZDynamicFrameworkLoaderTest, MissingSqliteLibraryFailsEveryForwarderAndIsLoggedOnce) {
  // Points SQLite at a file that does not exist. The pointers start at a non-null dummy, so
  // finding them null afterwards proves the forwarders clear their out-parameters.
  PZDynamicFrameworkLoader::setSqlitePath("/nonexistent/libsqlite3.so.0");
  platform::LogCapture log;
  auto* db = reinterpret_cast<sqlite3*>(0x1);
  auto* statement = reinterpret_cast<sqlite3_stmt*>(0x1);
  char* message = reinterpret_cast<char*>(0x1);
  EXPECT_EQ(sql::sqlite3_open_v2("x.db", &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_ERROR);
  EXPECT_EQ(db, nullptr);
  EXPECT_EQ(sql::sqlite3_prepare_v2(db, "SELECT 1", -1, &statement, nullptr), SQLITE_ERROR);
  EXPECT_EQ(statement, nullptr);
  EXPECT_EQ(sql::sqlite3_exec(db, "SELECT 1", nullptr, nullptr, &message), SQLITE_ERROR);
  EXPECT_EQ(message, nullptr);
  EXPECT_EQ(sql::sqlite3_errmsg(db), nullptr);
  EXPECT_EQ(sql::sqlite3_reset(statement), SQLITE_ERROR);
  EXPECT_EQ(sql::sqlite3_finalize(statement), SQLITE_ERROR);
  EXPECT_EQ(sql::sqlite3_close(db), SQLITE_ERROR);
  EXPECT_EQ(sql::sqlite3_bind_double(statement, 1, 1.0), SQLITE_ERROR);
  EXPECT_EQ(sql::sqlite3_bind_int(statement, 1, 1), SQLITE_ERROR);
  EXPECT_EQ(sql::sqlite3_bind_text(statement, 1, "a", -1, SQLITE_STATIC), SQLITE_ERROR);
  EXPECT_EQ(sql::sqlite3_step(statement), SQLITE_ERROR);
  // column_double answers SQLITE_ERROR as the double 1.0, which compares equal to the int 1.
  EXPECT_EQ(sql::sqlite3_column_double(statement, 0), SQLITE_ERROR);
  EXPECT_EQ(sql::sqlite3_column_int(statement, 0), SQLITE_ERROR);
  EXPECT_EQ(sql::sqlite3_column_text(statement, 0), nullptr);
  // Fourteen failing calls but one log line: the failed open is cached by path, so no later
  // forwarder tries to open the library again.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"PZSDKLog: Failed to load library at /nonexistent/libsqlite3.so.0"});
}

// Without the advertising-identity provider the AdSupport look-up fails. Installing the provider
// afterwards does not help, because the failure stays cached for that path.
TEST_F(PZDynamicFrameworkLoaderTest, AbsentAdvertisingFrameworkStaysAbsentForTheProcess) {
  platform::LogCapture log;
  EXPECT_FALSE(PZDynamicFrameworkLoader::loadClass("ASIdentifierManager", "AdSupport"));
  platform::ScopedProvider identity(platform::advertisingIdentityProvider(), [] {
    return std::optional(platform::AdvertisingIdentity{"0E4C5D0B-1F2A-4B3C-8D9E-0A1B2C3D4E5F", true});
  });
  EXPECT_FALSE(PZDynamicFrameworkLoader::loadClass("ASIdentifierManager", "AdSupport"));
  // The default template fills "AdSupport" in twice. A single failure line shows that the second
  // call never retried.
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "PZSDKLog: Failed to load library at /System/Library/Frameworks/AdSupport.framework/"
                             "AdSupport"});
}

// With the provider installed before the first look-up, the framework is present. An unknown class
// gives an empty factory both times, and the known one builds a manager reporting the provider's
// identifier.
TEST_F(PZDynamicFrameworkLoaderTest, UnknownClassOfAPresentFrameworkIsNullAndCached) {
  platform::ScopedProvider identity(platform::advertisingIdentityProvider(), [] {
    return std::optional(platform::AdvertisingIdentity{"0E4C5D0B-1F2A-4B3C-8D9E-0A1B2C3D4E5F", true});
  });
  platform::LogCapture log;
  EXPECT_FALSE(PZDynamicFrameworkLoader::loadClass("ASUnknown", "AdSupport"));
  EXPECT_FALSE(PZDynamicFrameworkLoader::loadClass("ASUnknown", "AdSupport"));
  const auto factory = PZDynamicFrameworkLoader::loadClass("ASIdentifierManager", "AdSupport");
  ASSERT_TRUE(factory);
  const auto manager = std::dynamic_pointer_cast<platform::AdvertisingIdentifierManager>(factory());
  ASSERT_TRUE(manager);
  EXPECT_EQ(manager->advertisingIdentifier(), "0E4C5D0B-1F2A-4B3C-8D9E-0A1B2C3D4E5F");
  EXPECT_EQ(count(log, "PZSDKLog: Dynamically loaded library at /System/Library/Frameworks/AdSupport.framework/"
                       "AdSupport"),
            1u);
  // The only line is the library's load: the unknown class writes nothing on either call, and the
  // library opens once for all three look-ups.
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(PZDynamicFrameworkLoaderTest, TemplateChangeAffectsLaterLookupsOnly) {
  // Static, so the addresses the loader caches for the process stay valid after the test returns.
  static const std::string kText = "from the test library";
  static const int kNumber = 42;
  platform::InProcessLibrary library;
  library.symbols.emplace("ConstantText", platform::InProcessSymbol::string(&kText));
  library.symbols.emplace("Number", platform::InProcessSymbol::data(&kNumber));
  platform::InProcessLibraries::shared().add("/fv-test/a/Demo/Demo", library);

  // "/fv-test/a/%@/%@" with "Demo" becomes "/fv-test/a/Demo/Demo", the registered path; loadSymbol
  // answers the very address of kNumber.
  PZDynamicFrameworkLoader::setFrameworkPathTemplate("/fv-test/a/%@/%@");
  EXPECT_EQ(PZDynamicFrameworkLoader::loadSymbol("Number", "Demo"), &kNumber);
  EXPECT_EQ(PZDynamicFrameworkLoader::loadStringConstant("ConstantText", "Demo"), kText);

  // Same names but the new path /fv-test/b/Demo/Demo, a separate cache entry, so the success under
  // a does not carry over.
  PZDynamicFrameworkLoader::setFrameworkPathTemplate("/fv-test/b/%@/%@");
  EXPECT_EQ(PZDynamicFrameworkLoader::loadSymbol("Number", "Demo"), nullptr);
  // Registered after the failure: the failure stays cached for that path.
  platform::InProcessLibraries::shared().add("/fv-test/b/Demo/Demo", library);
  EXPECT_EQ(PZDynamicFrameworkLoader::loadSymbol("Number", "Demo"), nullptr);

  // Back on the first template, the library cached for that path still answers.
  PZDynamicFrameworkLoader::setFrameworkPathTemplate("/fv-test/a/%@/%@");
  EXPECT_EQ(PZDynamicFrameworkLoader::loadSymbol("Number", "Demo"), &kNumber);
  // The in-process registry is shared, so both libraries are removed before other tests look paths
  // up.
  platform::InProcessLibraries::shared().remove("/fv-test/a/Demo/Demo");
  platform::InProcessLibraries::shared().remove("/fv-test/b/Demo/Demo");
}

// Checks both ways a string constant comes back empty. Accounts is not registered under the test
// template, so its symbol is missing; Kit's NotText exists but is plain data, not a string.
TEST_F(PZDynamicFrameworkLoaderTest, MissingOrMistypedStringConstantIsNothingAndLogged) {
  static const int kNumber = 1;
  platform::InProcessLibrary library;
  library.symbols.emplace("NotText", platform::InProcessSymbol::data(&kNumber));
  platform::InProcessLibraries::shared().add("/fv-test/c/Kit/Kit", library);
  PZDynamicFrameworkLoader::setFrameworkPathTemplate("/fv-test/c/%@/%@");

  platform::LogCapture log;
  EXPECT_FALSE(PZDynamicFrameworkLoader::loadStringConstant("ACPlazaAppIdKey", "Accounts"));
  EXPECT_FALSE(PZDynamicFrameworkLoader::loadStringConstant("NotText", "Kit"));
  EXPECT_TRUE(log.contains("PZSDKLog: Attempt to load symbol ACPlazaAppIdKey in the Accounts framework but this "
                           "failed, likely a misspelling or the framework is not available on the version of the OS"));
  EXPECT_TRUE(log.contains("PZSDKLog: Loaded symbol NotText is not of type NSString *"));
  platform::InProcessLibraries::shared().remove("/fv-test/c/Kit/Kit");
}

TEST_F(PZDynamicFrameworkLoaderTest, RandomBytesComeThroughTheSecurityFramework) {
  // Null even when the framework loads, because the default random source is the null reference.
  EXPECT_EQ(PZDynamicFrameworkLoader::loadkSecRandomDefault(), nullptr);
  std::array<std::uint8_t, 16> a{}, b{};
  EXPECT_EQ(PZLoadedSecRandomCopyBytes(PZDynamicFrameworkLoader::loadkSecRandomDefault(), a.size(), a.data()), 0);
  // Passing null directly works like the default source. Two sixteen-byte draws that matched would
  // mean the bytes were not filled.
  EXPECT_EQ(PZLoadedSecRandomCopyBytes(nullptr, b.size(), b.data()), 0);
  EXPECT_NE(a, b);

  // Under this template no Security framework exists, so its path is new and the earlier
  // successful look-up no longer applies. The copy call then answers -1 instead of calling a null
  // address.
  PZDynamicFrameworkLoader::setFrameworkPathTemplate("/fv-test/none/%@/%@");
  platform::LogCapture log;
  EXPECT_EQ(PZLoadedSecRandomCopyBytes(nullptr, a.size(), a.data()), -1);
  EXPECT_EQ(PZDynamicFrameworkLoader::loadkSecRandomDefault(), nullptr);
  EXPECT_TRUE(log.contains("PZSDKLog: Failed to load symbol kSecRandomDefault in the Security framework"));
}

// Eight threads make 400 look-ups each, mixing found and missing symbols in two libraries; the log
// must still show each library opened once.
TEST_F(PZDynamicFrameworkLoaderTest, EightThreadsLookUpConcurrentlyAndTheLibraryOpensOnce) {
  platform::LogCapture log;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&failures, t] {
      for (int i = 0; i < 100; ++i) {
        if (!PZLoadDynamicSymbol("libsqlite3.so.0", "sqlite3_libversion")) ++failures;
        // Ten missing names shared by all threads through (t + i) % 10, so cached failures are
        // read while other threads add them.
        if (PZLoadDynamicSymbol("libsqlite3.so.0", "missing_" + std::to_string((t + i) % 10))) ++failures;
        if (!PZDynamicFrameworkLoader::loadSymbol("SecRandomCopyBytes", "Security")) ++failures;
        // SQLite answers a message even for a null handle, so null here would mean the forwarder
        // found no entry point.
        if (sql::sqlite3_errmsg(nullptr) == nullptr) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  // PZLoadDynamicSymbol and the forwarders use the same default path, libsqlite3.so.0, so they
  // share one open.
  EXPECT_EQ(count(log, "PZSDKLog: Dynamically loaded library at libsqlite3.so.0"), 1u);
  EXPECT_EQ(count(log, "PZSDKLog: Dynamically loaded library at /System/Library/Frameworks/Security.framework/"
                       "Security"),
            1u);
}

}  // namespace
}  // namespace fv
