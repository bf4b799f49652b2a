/*
 * Tests InternalStorageUtils, each test in its own throwaway sandbox. One test checks that each
 * getter answers a path under the sandbox's home, temporary or library directory. Others check
 * that creating a staging directory empties it, and answers false while that emptying fails. The
 * last checks that the database directory takes over an earlier installation's databases only once
 * they can move. FailingRemoval makes FileManager's removal of one path fail for a scope, which is
 * how the failure cases are produced.
 */
#include "data/base/InternalStorageUtils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/storage/FileManager.h"
#include "platform/storage/Sandbox.h"

namespace fv {
namespace {

using platform::FileManager;

// Removing `path` fails while it lives.
class FailingRemoval {
 public:
  // Arms the FileManager test hook for `path`; the destructor undoes it, so the failure ends with
  // the scope even when an assertion leaves the test early.
  explicit FailingRemoval(std::string path) { FileManager::failRemovalForTesting(std::move(path)); }
  ~FailingRemoval() { FileManager::failRemovalForTesting({}); }
  FailingRemoval(const FailingRemoval&) = delete;
  FailingRemoval& operator=(const FailingRemoval&) = delete;
};

// Each case compares a getter with what the temporary sandbox reports, so the expected paths
// follow the sandbox rather than fixed text; SCOPED_TRACE names the case that fails.
TEST(InternalStorageUtilsTest, DirectoriesLieWhereTheSandboxPutsThem) {
  platform::ScopedTemporarySandbox box;
  const std::string home = box.sandbox().homeDirectory();
  const std::string tmp = box.sandbox().temporaryDirectory();
  const std::string library = box.sandbox().libraryDirectory();
  struct Case {
    const char* what;
    std::string actual;
    std::string expected;
  } cases[] = {
      {"home", InternalStorageUtils::getHomeDirectory(), home},
      {"documents", InternalStorageUtils::getDocumentsDirectory(), box.sandbox().documentsDirectory()},
      {"download", InternalStorageUtils::getDefaultDownloadDirectory(), box.sandbox().documentsDirectory()},
      {"download name", InternalStorageUtils::getDefaultDownloadName(), ""},
      {"upload", InternalStorageUtils::getUploadDirectory(), tmp + "/Upload"},
      {"contacts", InternalStorageUtils::getUploadContactDirectory(), tmp + "/Upload/Contact"},
      {"previews", InternalStorageUtils::getUploadPreviewDirectory(), tmp + "/Upload/Preview"},
      {"databases", InternalStorageUtils::getDBDirectory(), library + "/DB"},
      {"history thumbnails", InternalStorageUtils::getDBHistoryThumbDirectory(), library + "/DB/.history_thumb"},
      {"thumbnail cache", InternalStorageUtils::getThumbCacheDirectory(), library + "/.cache"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.actual, c.expected);
  }
  // The disk figures are only bounded: the file system holding the sandbox has some total size,
  // and free space cannot exceed it.
  EXPECT_GT(InternalStorageUtils::totalDiskSpace(), 0u);
  EXPECT_LE(InternalStorageUtils::freeDiskSpace(), InternalStorageUtils::totalDiskSpace());
}

// Files are staged both directly in the upload directory and in its contact subdirectory; creating
// the upload directory must drop both, the subdirectory included.
TEST(InternalStorageUtilsTest, CreatingTheUploadDirectoryDropsEarlierStagedFiles) {
  platform::ScopedTemporarySandbox box;
  ASSERT_TRUE(InternalStorageUtils::createUploadContactDirectory());
  const std::string staged = InternalStorageUtils::getUploadDirectory() + "/old.jpg";
  const std::string card = InternalStorageUtils::getUploadContactDirectory() + "/12.vcf";
  ASSERT_TRUE(FileManager::writeAtomically(staged, std::vector<std::uint8_t>{1}));
  ASSERT_TRUE(FileManager::writeAtomically(card, std::vector<std::uint8_t>{1}));

  ASSERT_TRUE(InternalStorageUtils::createUploadDirectory());
  EXPECT_TRUE(FileManager::isDirectory(InternalStorageUtils::getUploadDirectory()));
  // The listing has size 0 only if the contact subdirectory went along with the staged file.
  EXPECT_EQ(FileManager::contentsOfDirectory(InternalStorageUtils::getUploadDirectory())->size(), 0u);

  // A second create of the contact directory empties it again, so a card written between the two
  // calls is gone.
  ASSERT_TRUE(InternalStorageUtils::createUploadContactDirectory());
  ASSERT_TRUE(FileManager::writeAtomically(card, std::vector<std::uint8_t>{1}));
  ASSERT_TRUE(InternalStorageUtils::createUploadContactDirectory());
  EXPECT_FALSE(FileManager::fileExists(card));
  ASSERT_TRUE(InternalStorageUtils::createDBHistoryThumbDirectory());
  EXPECT_TRUE(FileManager::isDirectory(InternalStorageUtils::getDBHistoryThumbDirectory()));
}

// For each staging directory: with its removal made to fail, creating it answers false and the
// earlier file stays; once removal works, creating it answers true and the file is gone.
TEST(InternalStorageUtilsTest, AStagingDirectoryThatCannotBeEmptiedIsNotAnsweredAsMade) {
  platform::ScopedTemporarySandbox box;
  struct Case {
    const char* what;
    std::string directory;
    bool (*create)();
  } cases[] = {
      {"upload", InternalStorageUtils::getUploadDirectory(), &InternalStorageUtils::createUploadDirectory},
      {"contacts", InternalStorageUtils::getUploadContactDirectory(),
       &InternalStorageUtils::createUploadContactDirectory},
      {"previews", InternalStorageUtils::getUploadPreviewDirectory(),
       &InternalStorageUtils::createUploadPreviewDirectory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.create());
    const std::string staged = c.directory + "/old.jpg";
    ASSERT_TRUE(FileManager::writeAtomically(staged, std::vector<std::uint8_t>{1}));
    {
      // The inner block ends the failing removal before the create at the end of the loop body
      // runs.
      FailingRemoval stuck(c.directory);
      EXPECT_FALSE(c.create()) << "the old staged file is still there";
      EXPECT_TRUE(FileManager::fileExists(staged));
    }
    // With the hook gone, the same call succeeds and the staged file goes with the emptied
    // directory.
    EXPECT_TRUE(c.create());
    EXPECT_FALSE(FileManager::fileExists(staged));
  }
}

// Databases an earlier installation left in "<temporary>/DB" keep the database directory from
// being made while they cannot move, and move in on the first call after the obstacle is gone.
TEST(InternalStorageUtilsTest, AnOldDatabaseDirectoryThatCannotMoveLeavesTheNewOneUnmadeUntilItDoes) {
  platform::ScopedTemporarySandbox box;
  const std::string home = box.sandbox().homeDirectory();
  const std::string old = InternalStorageUtils::getTempDirectory() + "/DB";
  // The library lies inside the old directory, so that the old directory
  // cannot move into it (EINVAL) while a directory could still be made there.
  ASSERT_TRUE(FileManager::createDirectory(old + "/inner", platform::Intermediates::Create));
  ASSERT_TRUE(FileManager::writeAtomically(old + "/history.db", std::vector<std::uint8_t>{7}));
  ASSERT_EQ(::symlink((old + "/inner").c_str(), (home + "/Library").c_str()), 0);

  EXPECT_FALSE(InternalStorageUtils::prepareDBDirectory());
  EXPECT_FALSE(FileManager::fileExists(InternalStorageUtils::getDBDirectory())) << "no fresh start beside the old";
  EXPECT_TRUE(FileManager::fileExists(old + "/history.db"));

  // Removing the link takes the obstacle away; the next call moves the old directory, file
  // included, to the database directory.
  ASSERT_TRUE(FileManager::removeItem(home + "/Library"));
  EXPECT_TRUE(InternalStorageUtils::prepareDBDirectory());
  EXPECT_TRUE(FileManager::fileExists(InternalStorageUtils::getDBDirectory() + "/history.db"));
  // The old location is gone after the move, not merely emptied.
  EXPECT_FALSE(FileManager::fileExists(old));

  // Once the database directory is there, what appears in the old place
  // again stays where it is.
  ASSERT_TRUE(FileManager::createDirectory(old, platform::Intermediates::Create));
  EXPECT_TRUE(InternalStorageUtils::prepareDBDirectory());
  EXPECT_TRUE(FileManager::isDirectory(old));
}

}  // namespace
}  // namespace fv
