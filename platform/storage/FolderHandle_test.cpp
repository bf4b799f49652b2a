/*
 * Tests FolderHandle in a sandbox directory. Names that are not plain are refused with EINVAL by
 * openFile and rename alike. What is made through a handle lands in the folder it opened even
 * after that path is swapped for a link. Replacing::Never leaves whatever is at the target
 * untouched, and a time and extended attribute set through a descriptor survive the rename.
 * posixCode draws the errno out of an Error, so the checks compare codes, not messages.
 */
#include "platform/storage/FolderHandle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <vector>

#include "platform/core/Data.h"
#include "platform/storage/FileError.h"
#include "platform/storage/FileManager.h"
#include "platform/storage/Sandbox.h"

namespace platform {
namespace {

class FolderHandleTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  static void writeText(const std::string& p, std::string_view text) {
    ASSERT_TRUE(FileManager::writeAtomically(p, byteView(text))) << p;
  }
  static std::string readText(const std::string& p) {
    auto bytes = FileManager::readContents(p);
    // A file that cannot be read compares as "<missing>", text no test writes, so the check fails
    // with a readable difference.
    return bytes ? toString(*bytes) : "<missing>";
  }
  static std::optional<int> posixCode(const Error& error) {
    const auto& posix = error.underlying();
    // Only an underlying error in the POSIX domain carries an errno. Any other gives no code,
    // which never equals an expected one.
    if (!posix || posix->domain() != kPOSIXErrorDomain) return std::nullopt;
    return static_cast<int>(posix->code());
  }

  ScopedTemporarySandbox box_;
  // Members are set up in declaration order, so box_ exists before its directory is read here.
  std::string dir_ = box_.sandbox().temporaryDirectory();
};

// Names that would reach out of the folder, or name it, are refused before
// any call, whatever the operation.
TEST_F(FolderHandleTest, ANameThatIsNotAPlainNameInTheFolderIsRefused) {
  ASSERT_TRUE(FileManager::createDirectory(path("in/sub"), Intermediates::Create));
  writeText(path("in/a"), "a");
  auto folder = FolderHandle::open(path("in"));
  ASSERT_TRUE(folder);
  // The last name is built with an explicit length so that it keeps its NUL; a plain literal would
  // stop at "b".
  for (const std::string& name : std::vector<std::string>{"", ".", "..", "sub/b", "../b", "/tmp/b", std::string("b\0c", 3)}) {
    SCOPED_TRACE(name);
    auto opened = folder->openFile(name, O_WRONLY | O_CREAT, 0644);
    ASSERT_FALSE(opened);
    EXPECT_EQ(posixCode(opened.error()), EINVAL);
    for (auto replacing : {FolderHandle::Replacing::Never, FolderHandle::Replacing::Allowed}) {
      // Each bad name is tried as the target and as the source, under both replacing modes.
      EXPECT_EQ(posixCode(folder->rename("a", name, replacing).error()), EINVAL);
      EXPECT_EQ(posixCode(folder->rename(name, "c", replacing).error()), EINVAL);
    }
  }
  // Nothing was renamed away or made: "a" keeps its text, and no "b" appears beside the folder or
  // in its subfolder.
  EXPECT_EQ(readText(path("in/a")), "a");
  EXPECT_FALSE(FileManager::fileExists(path("b")));
  EXPECT_FALSE(FileManager::fileExists(path("in/sub/b")));
}

// A folder swapped for a link after it was opened: files are still made and
// renamed in the folder opened, never where the link leads.
TEST_F(FolderHandleTest, WhatIsMadeGoesIntoTheFolderOpenedEvenAfterItsPathLeadsElsewhere) {
  ASSERT_TRUE(FileManager::createDirectory(path("in"), Intermediates::Create));
  ASSERT_TRUE(FileManager::createDirectory(path("outside"), Intermediates::Create));
  auto folder = FolderHandle::open(path("in"));
  ASSERT_TRUE(folder);
  // The opened folder moves to "moved", and a link named "in" now leads to "outside". The handle's
  // descriptor still refers to the moved folder.
  ASSERT_EQ(::rename(path("in").c_str(), path("moved").c_str()), 0);
  ASSERT_EQ(::symlink("outside", path("in").c_str()), 0);
  auto file = folder->openFile(".part", O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->path(), path("in/.part")) << "errors speak of the path the folder was opened by";
  ASSERT_TRUE(file->write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("ok"), 2)));
  ASSERT_TRUE(folder->rename(".part", "a.txt", FolderHandle::Replacing::Never));
  EXPECT_EQ(readText(path("moved/a.txt")), "ok");
  // Nothing reached the link's target.
  EXPECT_TRUE(FileManager::contentsOfDirectory(path("outside"))->empty());
}

TEST_F(FolderHandleTest, ARenameReplacesOnlyWhenAllowed) {
  ASSERT_TRUE(FileManager::createDirectory(path("in"), Intermediates::Create));
  struct Case {
    const char* what;
    std::function<void()> target;  // makes what is at "in/to" first, if anything
    FolderHandle::Replacing replacing;
    std::optional<int> failure;     // errno, none for a rename that took place
  } cases[] = {
      {"nothing there", [] {}, FolderHandle::Replacing::Never, std::nullopt},
      {"a file there", [&] { writeText(path("in/to"), "old"); }, FolderHandle::Replacing::Never, EEXIST},
      {"a dangling link there", [&] { (void)::symlink("nowhere", path("in/to").c_str()); },
       FolderHandle::Replacing::Never, EEXIST},
      {"a folder there", [&] { (void)::mkdir(path("in/to").c_str(), 0755); }, FolderHandle::Replacing::Never, EEXIST},
      {"a file there, replacing allowed", [&] { writeText(path("in/to"), "old"); }, FolderHandle::Replacing::Allowed,
       std::nullopt},
      {"no source", [] {}, FolderHandle::Replacing::Never, ENOENT},
  };
  auto folder = FolderHandle::open(path("in"));
  ASSERT_TRUE(folder);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh "in" and a handle opened on it, since the old handle's descriptor
    // refers to the folder just removed.
    ASSERT_TRUE(FileManager::removeItem(path("in")));
    ASSERT_TRUE(FileManager::createDirectory(path("in"), Intermediates::Create));
    auto reopened = FolderHandle::open(path("in"));
    ASSERT_TRUE(reopened);
    folder = std::move(*reopened);
    // Only "no source" goes without "from", so there the rename fails with ENOENT.
    if (std::string_view(c.what) != "no source") writeText(path("in/from"), "new");
    c.target();
    struct stat before {};
    // lstat, like the no-follow look in rename, sees a dangling link itself rather than failing on
    // its target.
    const bool existed = ::lstat(path("in/to").c_str(), &before) == 0;
    auto renamed = folder->rename("from", "to", c.replacing);
    if (c.failure) {
      ASSERT_FALSE(renamed);
      EXPECT_EQ(posixCode(renamed.error()), c.failure);
      struct stat after {};
      EXPECT_EQ(::lstat(path("in/to").c_str(), &after) == 0, existed);
      if (existed) {
        // The same inode means the very entry that was there, not something new made under the
        // same name.
        EXPECT_EQ(after.st_ino, before.st_ino) << "what was there is left as it was";
      }
    } else {
      ASSERT_TRUE(renamed) << renamed.error().localizedDescription();
      EXPECT_EQ(readText(path("in/to")), "new");
      EXPECT_FALSE(FileManager::fileExists(path("in/from")));
    }
  }
}

// A file is stamped and marked by its descriptor; a rename keeps both.
TEST_F(FolderHandleTest, AFilesTimeAndMarkSetByItsDescriptorSurviveItsRename) {
  ASSERT_TRUE(FileManager::createDirectory(path("in"), Intermediates::Create));
  auto folder = FolderHandle::open(path("in"));
  ASSERT_TRUE(folder);
  auto file = folder->openFile(".part", O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_TRUE(file);
  const std::string text = "content";
  ASSERT_TRUE(file->write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  ASSERT_TRUE(file->setModificationDate(Date::fromSeconds(1'600'000'000)));
  const std::string mark = "0123456789abcdef";
  auto marked = file->setExtendedAttribute(
      "user.test.mark", std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(mark.data()), mark.size()));
  // A file system without extended attributes answers ENOTSUP, and then the attribute check below
  // is skipped. Any other failure leaves marks true, so the check runs and shows it.
  const bool marks = marked || posixCode(marked.error()) != ENOTSUP;
  ASSERT_TRUE(file->close());
  ASSERT_TRUE(folder->rename(".part", "a.txt", FolderHandle::Replacing::Never));
  auto attributes = FileManager::attributes(path("in/a.txt"));
  ASSERT_TRUE(attributes);
  EXPECT_EQ(attributes->modificationDate.secondsSince1970, 1'600'000'000);
  EXPECT_EQ(attributes->size, text.size());
  if (marks) {
    char read[32] = {};
    // 16 is the length of the mark in bytes.
    EXPECT_EQ(::getxattr(path("in/a.txt").c_str(), "user.test.mark", read, sizeof read), 16);
    // The buffer was zeroed and is longer than the mark, so it ends in a NUL and reads back as
    // text.
    EXPECT_EQ(std::string(read), mark);
  }
  FileHandle closed;
  // A default FileHandle holds no descriptor, so setting its time fails with EBADF.
  EXPECT_EQ(posixCode(closed.setModificationDate(Date::fromSeconds(1)).error()), EBADF);
}

}  // namespace
}  // namespace platform
