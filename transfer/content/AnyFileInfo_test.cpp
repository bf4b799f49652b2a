/*
 * Tests AnyFileInfo against real files written into a temporary sandbox's documents directory. A
 * directory's count and size are worked out on first request and then kept. A file, whether
 * present or missing, gets its own size and a count of one.
 */
#include "transfer/content/AnyFileInfo.h"

#include <gtest/gtest.h>

#include "data/files/FileUtils.h"
#include "platform/storage/FileManager.h"
#include "platform/storage/Sandbox.h"

namespace fv {
namespace {

using platform::FileManager;

class AnyFileInfoTest : public ::testing::Test {
 protected:
  void write(const std::string& path, std::size_t bytes) {
    // Creates the parent directories first, with intermediates, so nested paths such as
    // album/sub/c.pdf can be written.
    ASSERT_TRUE(FileManager::createDirectory(path.substr(0, path.rfind('/')), platform::Intermediates::Create));
    ASSERT_TRUE(FileManager::writeAtomically(path, std::vector<std::uint8_t>(bytes, 'x')));
  }

  platform::ScopedTemporarySandbox box_;
  std::string docs_ = box_.sandbox().documentsDirectory();
};

TEST_F(AnyFileInfoTest, ADirectoryOfThreeTenByteFilesCountsThreeAndThirtyWorkedOutOnce) {
  // Three files of 10 bytes each, one of them in a subdirectory, so the walk must cover the whole
  // tree: 3 files, 30 bytes.
  for (const char* name : {"a.txt", "b.jpg", "sub/c.pdf"}) write(docs_ + "/album/" + name, 10);
  AnyFileInfo info("album", docs_ + "/album");
  EXPECT_EQ(info.filetype(), FileTypeCode::Directory);
  EXPECT_TRUE(info.modifiedDate());
  EXPECT_EQ(info.getFileCount(), 3);
  EXPECT_EQ(info.getFileSize(), 30);

  write(docs_ + "/album/d.txt", 10);  // later changes are not seen
  EXPECT_EQ(info.getFileCount(), 3);
  EXPECT_EQ(info.getFileSize(), 30);
  // A new record walks the tree again and sees the fourth file: 4 × 10 = 40 bytes.
  EXPECT_EQ(AnyFileInfo("album", docs_ + "/album").getFileSize(), 40);
}

TEST_F(AnyFileInfoTest, AFileHasItsOwnSizeACountOfOneAndAToggledSelection) {
  write(docs_ + "/photo.JPG", 1234);
  AnyFileInfo info("photo.JPG", docs_ + "/photo.JPG");
  EXPECT_EQ(info.name(), "photo.JPG");
  // The upper-case .JPG still maps to Image.
  EXPECT_EQ(info.filetype(), FileTypeCode::Image);
  EXPECT_EQ(info.modifiedDate(), *FileManager::modificationDate(docs_ + "/photo.JPG"));
  EXPECT_EQ(info.getFileSize(), 1234);
  EXPECT_EQ(info.getFileCount(), 1);
  EXPECT_FALSE(info.isSelected());
  EXPECT_TRUE(info.toggleSelect());
  EXPECT_FALSE(info.toggleSelect());
  EXPECT_EQ(info.thumbnail(), nullptr);

  // A missing path still gets a type code from its path alone (Document here), but no date, size 0
  // and count 1.
  AnyFileInfo gone("gone.pdf", docs_ + "/gone.pdf");
  EXPECT_FALSE(gone.modifiedDate());
  EXPECT_EQ(gone.filetype(), FileTypeCode::Document);
  EXPECT_EQ(gone.getFileSize(), 0);
  EXPECT_EQ(gone.getFileCount(), 1);
}

}  // namespace
}  // namespace fv
