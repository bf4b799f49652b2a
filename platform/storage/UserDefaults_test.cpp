/*
 * These tests drive UserDefaults through a temporary sandbox, using both the standard instance and
 * separate instances opened on the same file, which the registration test shows to be the file
 * standard() writes. They cover the typed conversions, registered defaults, merging between
 * instances and threads, failed and refused writes, damaged files, and synchronizing on
 * destruction.
 */
#include "platform/storage/UserDefaults.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "platform/storage/FileError.h"
#include "platform/storage/FileManager.h"
#include "platform/storage/PropertyList.h"
#include "platform/storage/Sandbox.h"

namespace platform {
namespace {

// gtest builds a new fixture for each test, so each test gets its own sandbox, and state written
// by one test does not reach the next.
class UserDefaultsTest : public ::testing::Test {
 protected:
  std::string file() const { return box_.sandbox().preferencesDirectory() + "/defaults.plist"; }

  ScopedTemporarySandbox box_;
};

// Each case stores a value under the same key and reads it back through four getters. For example,
// "2.5" reads as integer 2 because the fraction is cut, and "  42kg" reads as 42 because the
// leading spaces are skipped and the trailing unit is ignored.
TEST_F(UserDefaultsTest, TypedGettersConvertAsThePlatformDoes) {
  struct Case {
    const char* name;
    Value stored;
    std::optional<std::string> text;
    std::int64_t integer;
    double real;
    bool flag;
  } cases[] = {
      {"text 1.5", "1.5", "1.5", 1, 1.5, true},
      {"text 2.5", "2.5", "2.5", 2, 2.5, true},
      {"text with leading space and a unit", "  42kg", "  42kg", 42, 42, true},
      {"text YES", "YES", "YES", 0, 0, true},
      {"text true", "true", "true", 0, 0, true},
      {"text NO", "NO", "NO", 0, 0, false},
      {"text 0", "0", "0", 0, 0, false},
      {"text -7", "-7", "-7", -7, -7, true},
      {"integer", Value(3), "3", 3, 3, true},
      {"double", Value(1.5), "1.5", 1, 1.5, true},
      {"whole double", Value(600000.0), "600000", 600000, 600000, true},
      {"bool", Value(true), "1", 1, 1, true},
      {"date", Value(Date::fromSeconds(5)), std::nullopt, 0, 0, false},
      {"data", Value(Bytes{1}), std::nullopt, 0, 0, false},
      {"absent", Value(), std::nullopt, 0, 0, false},
  };
  UserDefaults& d = UserDefaults::standard();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reusing the key "k" means each case replaces the previous one's value; the "absent" case
    // stores null, which removes the key.
    d.setObject("k", c.stored);
    EXPECT_EQ(d.stringForKey("k"), c.text);
    EXPECT_EQ(d.integerForKey("k"), c.integer);
    EXPECT_EQ(d.doubleForKey("k"), c.real);
    EXPECT_EQ(d.boolForKey("k"), c.flag);
  }
}

TEST_F(UserDefaultsTest, RegisteredDefaultsAreALowerLayerThatIsNeverStored) {
  UserDefaults& d = UserDefaults::standard();
  d.registerDefaults(Dictionary{{"kSTA", true}, {"kT", 600000.0}});
  EXPECT_TRUE(d.boolForKey("kSTA"));
  d.setBool("kSTA", false);
  EXPECT_FALSE(d.boolForKey("kSTA"));
  d.removeObject("kSTA");
  // Removing the stored false uncovers the registered true again, because defaults are a separate
  // lower layer.
  EXPECT_TRUE(d.boolForKey("kSTA"));
  d.setObject("kPN", "phone");
  ASSERT_TRUE(d.synchronize());

  UserDefaults other(file());
  // A second instance on the same file sees nothing for kSTA, which shows the registration never
  // reached the file.
  EXPECT_TRUE(other.objectForKey("kSTA").isNull());
  EXPECT_EQ(other.stringForKey("kPN"), "phone");
  // The expected order puts the registered keys before the key that exists only as a stored value.
  EXPECT_EQ(d.dictionaryRepresentation().keys(), (std::vector<std::string>{"kSTA", "kT", "kPN"}));

  // An array that holds a null is not a property list, so setObject throws before anything is
  // stored.
  EXPECT_THROW(d.setObject("bad", Value::array({Value()})), Exception);
}

TEST_F(UserDefaultsTest, InstancesOnOneFileSeeAndKeepEachOthersChanges) {
  UserDefaults a(file());
  UserDefaults b(file());
  a.setObject("list", Value::array({1, "two"}));
  a.setObject("blob", Bytes{9, 8});
  ASSERT_TRUE(a.synchronize());
  EXPECT_EQ(b.arrayForKey("list"), (Array{1, "two"}));
  EXPECT_EQ(b.dataForKey("blob"), (Bytes{9, 8}));

  // A change not yet synchronized survives another instance's write.
  a.setInteger("fromA", 1);
  b.setInteger("fromB", 2);
  ASSERT_TRUE(b.synchronize());
  // Instance a sees b's key without synchronizing itself, because each read first reloads the file
  // if it changed.
  EXPECT_EQ(a.integerForKey("fromB"), 2);
  // After that reload, a's own unsynchronized change is still visible.
  EXPECT_EQ(a.integerForKey("fromA"), 1);
  // This write merges fromA into the file that already holds fromB, so the later instance c finds
  // both.
  ASSERT_TRUE(a.synchronize());
  b.removeObject("blob");
  ASSERT_TRUE(b.synchronize());

  UserDefaults c(file());
  EXPECT_EQ(c.integerForKey("fromA"), 1);
  EXPECT_EQ(c.integerForKey("fromB"), 2);
  EXPECT_FALSE(c.dataForKey("blob"));
  EXPECT_EQ(FileManager::readContents(file())->at(0), 'b');  // the compact form
}

// Eight threads alternate between two instances on one file. Each writes 40 keys of its own,
// synchronizes after every fourth, and reads a key another thread writes, so reloads interleave
// with merges; all 320 values must survive.
TEST_F(UserDefaultsTest, ConcurrentWritersLoseNothing) {
  UserDefaults a(file());
  UserDefaults b(file());
  constexpr int kThreads = 8;
  constexpr int kKeys = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      UserDefaults& d = t % 2 ? a : b;
      for (int k = 0; k < kKeys; ++k) {
        d.setInteger("t" + std::to_string(t) + "-" + std::to_string(k), t * 1000 + k);
        if (k % 4 == 3) (void)d.synchronize();
        d.integerForKey("t0-0");
      }
      (void)d.synchronize();
    });
  }
  for (auto& th : threads) th.join();

  UserDefaults check(file());
  for (int t = 0; t < kThreads; ++t)
    for (int k = 0; k < kKeys; ++k)
      EXPECT_EQ(check.integerForKey("t" + std::to_string(t) + "-" + std::to_string(k)), t * 1000 + k);
}

TEST_F(UserDefaultsTest, FailedSynchronizeKeepsTheChangesPending) {
  UserDefaults d(file());
  d.setObject("kept", "yes");
  // A directory in place of the file makes the write fail.
  ASSERT_TRUE(FileManager::createDirectory(file(), Intermediates::Create));  // blocks the file
  EXPECT_FALSE(d.synchronize());
  EXPECT_EQ(d.stringForKey("kept"), "yes");
  ASSERT_TRUE(FileManager::removeItem(file()));
  // Once the directory is gone, the same pending change is written without being set again.
  ASSERT_TRUE(d.synchronize());
  EXPECT_EQ(UserDefaults(file()).stringForKey("kept"), "yes");
}

TEST_F(UserDefaultsTest, DamagedFileReadsAsEmptyAndIsReplaced) {
  (void)FileManager::writeAtomically(file(), Bytes{'b', 'p', 'l', 'i', 's', 't', '0', '0', 1, 2});
  UserDefaults d(file());
  EXPECT_TRUE(d.dictionaryRepresentation().empty());
  d.setDouble("kT", 300000);
  ASSERT_TRUE(d.synchronize());
  EXPECT_EQ(UserDefaults(file()).doubleForKey("kT"), 300000);
}

// A file that is there but cannot be read (here: larger than any settings
// file may be) is not replaced by the pending keys alone.
TEST_F(UserDefaultsTest, AnUnreadableFileIsNotReplaced) {
  ASSERT_TRUE(FileManager::writeAtomically(file(), Bytes{'x'}));
  // Extending the file to one byte past the limit makes it present but unreadable, so the write
  // must not replace it with only the pending key.
  ASSERT_EQ(::truncate(file().c_str(), static_cast<off_t>(PropertyList::kMaxFileSize) + 1), 0);
  UserDefaults d(file());
  d.setObject("new", "value");
  auto synchronized = d.synchronize();
  ASSERT_FALSE(synchronized);
  EXPECT_EQ(synchronized.error().code(), cocoa_error::kFileReadTooLarge);
  // The unchanged size shows the file was not overwritten.
  EXPECT_EQ(*FileManager::fileSize(file()), PropertyList::kMaxFileSize + 1);
  EXPECT_EQ(d.stringForKey("new"), "value");  // still pending
}

TEST_F(UserDefaultsTest, DestructionSynchronizes) {
  { UserDefaults(file()).setObject("late", "written"); }
  EXPECT_EQ(UserDefaults(file()).stringForKey("late"), "written");
}

// Beyond the table above: an array converts to nothing, and the typed and
// plain setters store what they were given.
TEST_F(UserDefaultsTest, AnArrayReadsAsNothingAndSettersKeepTheirKind) {
  UserDefaults& d = UserDefaults::standard();
  d.setObject("array", Value::array({1}));
  EXPECT_EQ(d.stringForKey("array"), std::nullopt);
  EXPECT_EQ(d.integerForKey("array"), 0);
  EXPECT_EQ(d.doubleForKey("array"), 0);
  EXPECT_FALSE(d.boolForKey("array"));
  d.setDouble("d", 0.25);
  // setDouble keeps the value a double rather than converting it to an integer or text.
  EXPECT_TRUE(d.objectForKey("d").isDouble());
  EXPECT_EQ(d.doubleForKey("d"), 0.25);
  d.setObject("v", "plain");
  EXPECT_EQ(d.objectForKey("v"), Value("plain"));
}

}  // namespace
}  // namespace platform
