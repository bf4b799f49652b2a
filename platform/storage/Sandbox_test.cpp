/*
 * Checks Sandbox through its public calls. Two sandboxes under one temporary root keep separate
 * directories, preferences and secure items. Every directory and file a home holds is owner-only
 * whichever writer made it first, while a home that already existed keeps its own mode. A
 * ScopedTemporarySandbox is current only while it lives, then restores the previous one and
 * deletes its tree.
 */
#include "platform/storage/Sandbox.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/storage/FileManager.h"
#include "platform/storage/SecureStore.h"
#include "platform/storage/UserDefaults.h"

namespace platform {
namespace {

TEST(Sandbox, TwoSandboxesShareNothing) {
  // Both sandboxes live under the outer sandbox's tmp folder, so they are removed with it.
  ScopedTemporarySandbox outer;
  const std::string base = outer.sandbox().temporaryDirectory();
  auto one = Sandbox::create(base + "/one");
  auto two = Sandbox::create(base + "/two");
  EXPECT_FALSE(FileManager::fileExists(base + "/one"));  // nothing until asked for

  for (const auto& dir : {one->documentsDirectory(), one->cachesDirectory(), one->applicationSupportDirectory(),
                          one->preferencesDirectory(), one->temporaryDirectory()}) {
    EXPECT_TRUE(FileManager::isDirectory(dir)) << dir;
    // rfind starting at 0 can only match at position 0, so this asserts each path begins with the
    // root of sandbox one.
    EXPECT_EQ(dir.rfind(base + "/one/", 0), 0u) << dir;
  }
  EXPECT_EQ(one->cachesDirectory(), base + "/one/Library/Caches");
  EXPECT_EQ(FileManager::attributes(one->homeDirectory())->permissions, 0700u);

  one->userDefaults().setObject("kPN", "one");
  ASSERT_TRUE(one->userDefaults().synchronize());
  ASSERT_EQ(secureStatusOf(one->secureStore().setString("svc", "acct", "secret")), secure_status::kSuccess);
  // Sandbox two never wrote anything, so its preferences lack the key and its store lacks the item
  // written through sandbox one.
  EXPECT_TRUE(two->userDefaults().objectForKey("kPN").isNull());
  EXPECT_EQ(secureStatusOf(two->secureStore().copy("svc", "acct")), secure_status::kItemNotFound);
}

TEST(Sandbox, EverythingTheHomeKeepsIsTheOwnersAloneWhoeverMadeItFirst) {
  ScopedTemporarySandbox outer;
  const std::string base = outer.sandbox().temporaryDirectory();
  // The preferences are written before any directory was asked for: their
  // writer makes the home.
  auto home = Sandbox::create(base + "/home");
  home->userDefaults().setObject("kPN", "one");
  ASSERT_TRUE(home->userDefaults().synchronize());
  ASSERT_EQ(secureStatusOf(home->secureStore().setString("svc", "acct", "secret")), secure_status::kSuccess);
  (void)home->documentsDirectory();
  (void)home->cachesDirectory();
  (void)home->temporaryDirectory();
  std::error_code failure;
  EXPECT_EQ(FileManager::attributes(home->homeDirectory())->permissions, 0700u);
  // Files are counted so the walk cannot pass with nothing in it.
  int files = 0;
  // An iteration error goes into `failure` and ends the walk instead of throwing.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home->homeDirectory(), failure)) {
    const auto mode = FileManager::attributes(entry.path().string())->permissions & 0777;
    if (entry.is_directory()) {
      EXPECT_EQ(mode, 0700u) << entry.path();
    } else {
      ++files;
      EXPECT_EQ(mode, 0600u) << entry.path();
    }
  }
  EXPECT_GE(files, 2) << "the preferences and the secure store";
}

TEST(Sandbox, AHomeThatExistsIsLeftAsItsOwnerHasItAndWhatItMakesInsideIsTheOwners) {
  ScopedTemporarySandbox outer;
  const std::string path = outer.sandbox().temporaryDirectory() + "/shared-home";
  ASSERT_TRUE(FileManager::createDirectory(path, Intermediates::Create, 0755).ok());
  // chmod pins the mode at 0755, whatever the creation left, so the check below sees exactly what
  // was set.
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  auto home = Sandbox::create(path);
  home->userDefaults().setObject("kPN", "one");
  ASSERT_TRUE(home->userDefaults().synchronize());
  const std::string documents = home->documentsDirectory();
  EXPECT_EQ(FileManager::attributes(path)->permissions & 0777, 0755u);
  EXPECT_EQ(FileManager::attributes(documents)->permissions & 0777, 0700u);
}

TEST(Sandbox, ScopedSandboxIsCurrentWhileItLivesAndIsRemovedAfter) {
  auto before = Sandbox::current();
  std::string root;
  {
    ScopedTemporarySandbox scoped;
    root = scoped.sandbox().homeDirectory();
    EXPECT_EQ(Sandbox::current(), scoped.shared());
    // The standard defaults resolve through the current sandbox, so they are this sandbox's own
    // instance.
    EXPECT_EQ(&UserDefaults::standard(), &scoped.sandbox().userDefaults());
    UserDefaults::standard().setObject("k", 1);  // flushed before the tree goes
    EXPECT_TRUE(FileManager::isDirectory(root));
    {
      ScopedTemporarySandbox nested;
      // The nested sandbox replaces the current one while it lives, and on leaving its scope hands
      // `scoped` back.
      EXPECT_NE(Sandbox::current(), scoped.shared());
    }
    EXPECT_EQ(Sandbox::current(), scoped.shared());
  }
  EXPECT_EQ(Sandbox::current(), before);
  EXPECT_FALSE(FileManager::fileExists(root));
}

}  // namespace
}  // namespace platform
