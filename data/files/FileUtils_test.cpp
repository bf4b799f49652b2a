/*
 * Tests FileUtils on real files inside a ScopedTemporarySandbox, building paths under its
 * documents directory. The fixture helpers create parent directories as needed. The deletion and
 * pruning tests take the download directory to be that documents directory, so docs_ is the upper
 * bound that deleteEmptyDirs must never remove.
 */
#include "data/files/FileUtils.h"

#include <gtest/gtest.h>

#include "data/base/InternalStorageUtils.h"
#include "data/files/ThumbUtils.h"
#include "platform/storage/FileManager.h"
#include "platform/storage/Sandbox.h"

namespace fv {
namespace {

using platform::FileManager;
using platform::Intermediates;

class FileUtilsTest : public ::testing::Test {
 protected:
  void makeFile(const std::string& path, std::size_t size) {
    auto slash = path.rfind('/');
    // Parents are created first so that nested paths can be written in one call.
    ASSERT_TRUE(FileManager::createDirectory(path.substr(0, slash), Intermediates::Create));
    // The file holds `size` bytes of 'x', so its byte size is known exactly for the sum checks.
    ASSERT_TRUE(FileManager::writeAtomically(path, std::vector<std::uint8_t>(size, 'x')));
  }
  void makeDirectory(const std::string& path) {
    ASSERT_TRUE(FileManager::createDirectory(path, Intermediates::Create));
  }

  platform::ScopedTemporarySandbox box_;
  const std::string docs_ = InternalStorageUtils::getDocumentsDirectory();
};

TEST_F(FileUtilsTest, TypeCodeFollowsTheExtension) {
  // This real directory has an audio-looking name, so its case shows that the on-disk directory
  // check beats the extension.
  makeDirectory(docs_ + "/folder.mp3");
  struct Case {
    std::string path;
    int code;
  } cases[] = {
      {"/x/song.mp3", FileTypeCode::Audio},      {"/x/a.WAV", FileTypeCode::Audio},
      {"/x/a.aiff", FileTypeCode::Audio},        {"/x/a.apple lossless", FileTypeCode::Audio},
      {"/x/card.vcf", FileTypeCode::Contact},    {"/x/p.jpg", FileTypeCode::Image},
      {"/x/p.PNG", FileTypeCode::Image},         {"/x/p.jpeg", FileTypeCode::Unknown},
      {"/x/v.MOV", FileTypeCode::Video},         {"/x/v.m4r", FileTypeCode::Video},
      {"/x/d.docx", FileTypeCode::Document},     {"/x/d.numbers", FileTypeCode::Document},
      {"/x/d.rtf", FileTypeCode::Document},      {"/x/noextension", FileTypeCode::Unknown},
      {"/x.mp3/noextension", FileTypeCode::Unknown}, {"/x/archive.zip", FileTypeCode::Unknown},
      {"/x/trailing.", FileTypeCode::Unknown},   {docs_ + "/folder.mp3", FileTypeCode::Directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(FileUtils::getFileTypeByPath(c.path), c.code);
  }
  EXPECT_EQ(FileUtils::getExtByPath("/x/archive.tar.gz"), "GZ");
}

// Keys and names containing "/" or ".." must still yield a file directly in the thumbnail
// directory.
TEST_F(FileUtilsTest, HistoryThumbnailsStayInTheirDirectory) {
  const std::string dir = InternalStorageUtils::getDBHistoryThumbDirectory();
  struct Case {
    const char* key;
    const char* name;
    const char* file;
  } cases[] = {
      {"123456", "photo.jpg", "123456_photo.jpg.PNG"},
      {"123456", "sub/dir/photo.jpg", "123456_sub..dir..photo.jpg.PNG"},
      {"../../etc", "passwd", "........etc_passwd.PNG"},
      {"/abs", "../x", "..abs_....x.PNG"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string path = FileUtils::genThumbFilePath(c.key, c.name);
    EXPECT_EQ(path, dir + "/" + c.file);
    // The last slash sitting right after the directory prefix proves the file is a direct child.
    EXPECT_EQ(path.rfind('/'), dir.size());
  }
}

// Trace: the tree holds 10 + 20 + 30 = 60 bytes in 3 files, and sub holds 20 + 30 = 50 in 2. An
// empty directory, a missing path and "" all give 0.
TEST_F(FileUtilsTest, SizesAndCountsSumOverDirectories) {
  makeFile(docs_ + "/t/a.bin", 10);
  makeFile(docs_ + "/t/sub/b.bin", 20);
  makeFile(docs_ + "/t/sub/deeper/c.bin", 30);
  makeDirectory(docs_ + "/t/empty");
  struct Case {
    std::string path;
    std::uint64_t size;
    std::uint64_t count;
  } cases[] = {
      {docs_ + "/t", 60, 3},
      {docs_ + "/t/sub", 50, 2},
      {docs_ + "/t/a.bin", 10, 1},
      {docs_ + "/t/empty", 0, 0},
      {docs_ + "/t/missing", 0, 0},
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(FileUtils::getFileSize(c.path), c.size);
    EXPECT_EQ(FileUtils::getFileCount(c.path), c.count);
  }
}

TEST_F(FileUtilsTest, DeletingAnImageDeletesItsCachedThumbnail) {
  const std::string image = docs_ + "/album/p.png";
  makeFile(image, 5);
  const std::string thumb = ThumbUtils::getPath(image);
  // An image below the documents directory has its thumbnail at the mirrored place in the cache.
  EXPECT_EQ(thumb, InternalStorageUtils::getThumbCacheDirectory() + "/album/p.png");
  makeFile(thumb, 5);
  const std::string text = docs_ + "/album/n.txt";
  makeFile(text, 5);

  FileUtils::deleteFile(image);
  FileUtils::deleteFile(text);
  // A missing file is simply skipped. The text file has no thumbnail lookup but is still deleted.
  FileUtils::deleteFile(docs_ + "/album/missing.png");
  EXPECT_FALSE(FileManager::fileExists(image));
  EXPECT_FALSE(FileManager::fileExists(thumb));
  EXPECT_FALSE(FileManager::fileExists(text));
}

TEST_F(FileUtilsTest, EmptyDirectoriesGoUpToTheDownloadDirectoryAndNoFurther) {
  // The download directory itself is never removed, even when it is empty.
  FileUtils::deleteEmptyDirs(docs_);
  EXPECT_TRUE(FileManager::isDirectory(docs_));

  makeDirectory(docs_ + "/a/b");
  // The file name does not exist, so it is skipped, and the empty directories b and a are both
  // removed.
  FileUtils::deleteEmptyDirs(docs_ + "/a/b/received.jpg");
  EXPECT_FALSE(FileManager::fileExists(docs_ + "/a"));
  EXPECT_TRUE(FileManager::isDirectory(docs_));

  makeFile(docs_ + "/keep/other.txt", 1);
  makeDirectory(docs_ + "/keep/b");
  // b goes, but keep stays because it still holds other.txt.
  FileUtils::deleteEmptyDirs(docs_ + "/keep/b");
  EXPECT_FALSE(FileManager::fileExists(docs_ + "/keep/b"));
  EXPECT_TRUE(FileManager::fileExists(docs_ + "/keep/other.txt"));

  // Empty directories outside the download directory are never touched,
  // however the path reaches them.
  const std::string outside = box_.sandbox().homeDirectory() + "/outside/empty";
  makeDirectory(outside);
  // The three calls reach the outside directory directly, through "..", and by a relative path,
  // and none of them may remove it.
  FileUtils::deleteEmptyDirs(outside + "/x");
  FileUtils::deleteEmptyDirs(docs_ + "/../outside/empty/x");
  FileUtils::deleteEmptyDirs("outside/empty");
  EXPECT_TRUE(FileManager::isDirectory(outside));
}

}  // namespace
}  // namespace fv
