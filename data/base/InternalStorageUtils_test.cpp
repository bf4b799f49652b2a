#include "data/base/InternalStorageUtils.h"

#include <gtest/gtest.h>

#include "platform/storage/FileManager.h"
#include "platform/storage/Sandbox.h"

namespace fv {
namespace {

using platform::FileManager;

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
  EXPECT_GT(InternalStorageUtils::totalDiskSpace(), 0u);
  EXPECT_LE(InternalStorageUtils::freeDiskSpace(), InternalStorageUtils::totalDiskSpace());
}

TEST(InternalStorageUtilsTest, CreatingTheUploadDirectoryDropsEarlierStagedFiles) {
  platform::ScopedTemporarySandbox box;
  ASSERT_TRUE(InternalStorageUtils::createUploadContactDirectory());
  const std::string staged = InternalStorageUtils::getUploadDirectory() + "/old.jpg";
  const std::string card = InternalStorageUtils::getUploadContactDirectory() + "/12.vcf";
  ASSERT_TRUE(FileManager::writeAtomically(staged, std::vector<std::uint8_t>{1}));
  ASSERT_TRUE(FileManager::writeAtomically(card, std::vector<std::uint8_t>{1}));

  ASSERT_TRUE(InternalStorageUtils::createUploadDirectory());
  EXPECT_TRUE(FileManager::isDirectory(InternalStorageUtils::getUploadDirectory()));
  EXPECT_EQ(FileManager::contentsOfDirectory(InternalStorageUtils::getUploadDirectory())->size(), 0u);

  ASSERT_TRUE(InternalStorageUtils::createUploadContactDirectory());
  ASSERT_TRUE(FileManager::writeAtomically(card, std::vector<std::uint8_t>{1}));
  ASSERT_TRUE(InternalStorageUtils::createUploadContactDirectory());
  EXPECT_FALSE(FileManager::fileExists(card));
  ASSERT_TRUE(InternalStorageUtils::createDBHistoryThumbDirectory());
  EXPECT_TRUE(FileManager::isDirectory(InternalStorageUtils::getDBHistoryThumbDirectory()));
}

}  // namespace
}  // namespace fv
