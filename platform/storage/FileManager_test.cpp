/*
 * Exercises FileManager and AtomicFile against real files in a temporary sandbox directory made
 * for each test. The fixture builds files with plain standard streams and POSIX calls and reads
 * them back the same way, so what is checked never passes only through the code under test.
 * Table-driven tests pair each input with the expected error code, compare that code only when the
 * call really failed, and often also check the underlying POSIX error and the path named in the
 * error. Several tests list the whole directory at the end to prove that no temporary file stayed
 * behind.
 */
#include "platform/storage/FileManager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "platform/storage/FileError.h"
#include "platform/storage/Sandbox.h"
#include "testing/ScopedFileSizeLimit.h"

namespace platform {
namespace {

class FileManagerTest : public ::testing::Test {
 protected:
  // Joins `name` under the sandbox directory; `name` may hold slashes, as "x/y/z" or
  // "root/real/deep".
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // The stream is a temporary, so the file is flushed and closed before the next statement runs.
  static void writeText(const std::string& p, const std::string& text) { std::ofstream(p) << text; }
  static std::string readText(const std::string& p) {
    std::ifstream in(p);
    // Reads the whole file; a missing file gives an empty string, not an error.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

  ScopedTemporarySandbox box_;
  // Declared after box_, so the sandbox already exists when its directory is asked for.
  std::string dir_ = box_.sandbox().temporaryDirectory();
};

TEST_F(FileManagerTest, AttributesDatesAndListing) {
  writeText(path("b.txt"), "hello");
  ASSERT_TRUE(FileManager::createDirectory(path("a"), Intermediates::Refuse));
  // The quarter second checks that a fractional part survives the round trip, within the 1e-6
  // tolerance below.
  ASSERT_TRUE(FileManager::setModificationDate(path("b.txt"), Date::fromSeconds(1300000000.25)));

  EXPECT_EQ(*FileManager::fileSize(path("b.txt")), 5u);
  EXPECT_NEAR(FileManager::modificationDate(path("b.txt"))->secondsSince1970, 1300000000.25, 1e-6);
  EXPECT_TRUE(FileManager::isDirectory(path("a")));
  EXPECT_FALSE(FileManager::isDirectory(path("b.txt")));
  EXPECT_TRUE(FileManager::isDeletableFile(path("b.txt")));
  EXPECT_FALSE(FileManager::fileExists(path("missing")));

  auto entries = FileManager::entriesOfDirectory(dir_);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  // Entries come back sorted by name, so "a" comes before "b.txt".
  EXPECT_EQ((*entries)[0].name, "a");
  EXPECT_EQ((*entries)[0].attributes.type, FileType::Directory);
  EXPECT_EQ((*entries)[1].name, "b.txt");
  EXPECT_EQ((*entries)[1].attributes.size, 5u);
  // The creation date is either the birth time (now) or the modification time set above, so either
  // way it is at most now plus one second of slack.
  EXPECT_LE((*entries)[1].attributes.creationDate.secondsSince1970, std::time(nullptr) + 1.0);

  auto missing = FileManager::contentsOfDirectory(path("missing"));
  ASSERT_FALSE(missing);
  const Error& e = missing.error();
  EXPECT_EQ(e.code(), cocoa_error::kFileReadNoSuchFile);
  // The error names the path that was asked for.
  EXPECT_EQ(e.userInfo().get(kFilePathErrorKey).asString(), path("missing"));

  auto space = FileManager::fileSystemSpace(dir_);
  ASSERT_TRUE(space);
  EXPECT_GT(space->totalBytes, 0u);
  EXPECT_LE(space->freeBytes, space->totalBytes);
}

TEST_F(FileManagerTest, CreateDirectory) {
  writeText(path("file"), "x");
  ASSERT_TRUE(FileManager::createDirectory(path("exists"), Intermediates::Refuse));
  struct Case {
    std::string path;
    Intermediates intermediates;
    long code;  // 0: succeeds
  } cases[] = {
      {"x/y/z", Intermediates::Create, 0},
      {"exists", Intermediates::Create, 0},
      {"p/q", Intermediates::Refuse, cocoa_error::kFileNoSuchFile},
      {"exists", Intermediates::Refuse, cocoa_error::kFileWriteFileExists},
      {"file", Intermediates::Create, cocoa_error::kFileWriteFileExists},
      {"file/sub", Intermediates::Create, cocoa_error::kFileNoSuchFile},
  };
  for (const auto& c : cases) {
    auto made = FileManager::createDirectory(path(c.path), c.intermediates, 0700);
    EXPECT_EQ(made.ok(), c.code == 0) << c.path;
    // The code is compared only on a real failure, so a case that wrongly succeeds is reported
    // once and error() is never read from a success.
    if (c.code != 0 && !made) {
      EXPECT_EQ(made.error().code(), c.code) << c.path;
    }
  }
  // Only the deepest folder of "x/y/z" is checked for the requested 0700; the mask keeps the
  // permission bits.
  EXPECT_EQ(FileManager::attributes(path("x/y/z"))->permissions & 0777, 0700u);
}

// A link below the root is never gone through: a folder it leads to gets
// nothing, not even an empty folder, and the call fails.
TEST_F(FileManagerTest, CreateDirectoryWithinMakesNothingThroughALink) {
  ASSERT_TRUE(FileManager::createDirectory(path("root/real"), Intermediates::Create));
  ASSERT_TRUE(FileManager::createDirectory(path("outside"), Intermediates::Create));
  writeText(path("root/file"), "x");
  // "tree" points from root to the sibling "outside", and "real/deep" points two levels up to the
  // same place.
  ASSERT_EQ(::symlink("../outside", path("root/tree").c_str()), 0);
  ASSERT_EQ(::symlink("../../outside", path("root/real/deep").c_str()), 0);
  // A link to a regular file must also stop the walk: "filelink/sub" expects ELOOP, while
  // "file/sub" expects ENOTDIR.
  ASSERT_EQ(::symlink("file", path("root/filelink").c_str()), 0);
  struct Case {
    std::string relative;
    int failure;  // the POSIX error; 0: made
  } cases[] = {
      {"a/b/c", 0},           {"real/new", 0},           {"real", 0},
      {"tree/sub/deeper", ELOOP}, {"tree", ELOOP},       {"real/deep/x", ELOOP},
      {"filelink/sub", ELOOP}, {"file/sub", ENOTDIR},    {"a/../tree/x", EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    auto made = FileManager::createDirectoryWithin(path("root"), c.relative, 0700);
    // "real" already exists and counts as made; "a/../tree/x" is refused with EINVAL because the
    // relative path must hold plain names only.
    ASSERT_EQ(made.ok(), c.failure == 0);
    if (made) {
      EXPECT_TRUE(FileManager::isDirectory(path("root/" + c.relative)));
    } else {
      ASSERT_TRUE(made.error().underlying());
      EXPECT_EQ(made.error().underlying()->code(), c.failure);
    }
  }
  // Had any link been followed, "outside" would hold at least one empty folder.
  EXPECT_TRUE(FileManager::contentsOfDirectory(path("outside"))->empty()) << "nothing made through a link";
  EXPECT_EQ(FileManager::attributes(path("root/a/b/c"))->permissions & 0777, 0700u);
  // The root itself must already exist.
  EXPECT_FALSE(FileManager::createDirectoryWithin(path("missing"), "a"));
}

TEST_F(FileManagerTest, MoveCopyAndRemove) {
  ASSERT_TRUE(FileManager::createDirectory(path("tree/sub"), Intermediates::Create));
  // 200000 bytes make the copy stream real content; the mode and date set next must be carried
  // over.
  writeText(path("tree/sub/f.txt"), std::string(200000, 'q'));
  ::chmod(path("tree/sub/f.txt").c_str(), 0640);
  (void)FileManager::setModificationDate(path("tree/sub/f.txt"), Date::fromSeconds(1000000000));

  ASSERT_TRUE(FileManager::copyItem(path("tree"), path("copy")));
  EXPECT_EQ(readText(path("copy/sub/f.txt")), readText(path("tree/sub/f.txt")));
  auto copied = FileManager::attributes(path("copy/sub/f.txt"));
  EXPECT_EQ(copied->permissions, 0640u);
  EXPECT_EQ(copied->modificationDate.secondsSince1970, 1000000000);

  auto copiedAgain = FileManager::copyItem(path("tree"), path("copy"));
  ASSERT_FALSE(copiedAgain);
  EXPECT_EQ(copiedAgain.error().code(), cocoa_error::kFileWriteFileExists);
  // A refused move must leave the source where it was.
  auto movedOnto = FileManager::moveItem(path("tree"), path("copy"));
  ASSERT_FALSE(movedOnto);
  EXPECT_EQ(movedOnto.error().code(), cocoa_error::kFileWriteFileExists);
  EXPECT_TRUE(FileManager::fileExists(path("tree/sub/f.txt")));

  ASSERT_TRUE(FileManager::moveItem(path("tree"), path("moved")));
  EXPECT_FALSE(FileManager::fileExists(path("tree")));
  EXPECT_TRUE(FileManager::fileExists(path("moved/sub/f.txt")));

  ASSERT_TRUE(FileManager::removeItem(path("moved")));
  EXPECT_FALSE(FileManager::fileExists(path("moved")));
  // Callers tell "nothing to remove" from real failures by this code.
  auto removed = FileManager::removeItem(path("moved"));
  ASSERT_FALSE(removed);
  const Error& e = removed.error();
  EXPECT_EQ(e.domain(), kCocoaErrorDomain);
  EXPECT_EQ(e.code(), cocoa_error::kFileNoSuchFile);
  ASSERT_TRUE(e.underlying());
  EXPECT_EQ(e.underlying()->domain(), kPOSIXErrorDomain);
  EXPECT_EQ(e.underlying()->code(), ENOENT);
}

TEST_F(FileManagerTest, TheRemovalMadeToFailForTestsFailsForThatPathOnly) {
  writeText(path("stuck.txt"), "a");
  writeText(path("free.txt"), "b");
  FileManager::failRemovalForTesting(path("stuck.txt"));
  const Status stuck = FileManager::removeItem(path("stuck.txt"));
  const Status free = FileManager::removeItem(path("free.txt"));
  // Cleared before any assertion, so an early return from a failed ASSERT cannot leave the hook
  // set for later tests.
  FileManager::failRemovalForTesting({});
  ASSERT_FALSE(stuck);
  ASSERT_TRUE(stuck.error().underlying());
  EXPECT_EQ(stuck.error().underlying()->code(), EBUSY);
  EXPECT_TRUE(FileManager::fileExists(path("stuck.txt")));
  EXPECT_TRUE(free);
  // With the hook cleared the same path can be removed again.
  EXPECT_TRUE(FileManager::removeItem(path("stuck.txt")));
}

TEST_F(FileManagerTest, ReplaceItemSwapsInTheNewFileWhole) {
  writeText(path("new"), "new bytes");
  ::chmod(path("new").c_str(), 0600);
  writeText(path("target"), "old");
  ASSERT_TRUE(FileManager::replaceItem(path("new"), path("target")));
  EXPECT_EQ(readText(path("target")), "new bytes");
  EXPECT_FALSE(FileManager::fileExists(path("new")));

  // A missing source fails, and the target keeps the contents of the last successful replace.
  EXPECT_FALSE(FileManager::replaceItem(path("missing"), path("target")));
  EXPECT_EQ(readText(path("target")), "new bytes") << "a failure keeps the old file";

  // From another file system (when /dev/shm is one): copied beside the
  // target, then renamed.
  struct stat shm, here;
  // Skips unless /dev/shm exists and lies on another device than the sandbox.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(dir_.c_str(), &here) != 0 || shm.st_dev == here.st_dev) {
    GTEST_SKIP() << "no second file system to move across";
  }
  // The process id keeps concurrent runs from sharing a file in the shared directory.
  const std::string elsewhere = "/dev/shm/ferro-replace-" + std::to_string(::getpid());
  writeText(elsewhere, std::string(300000, 'x'));
  ::chmod(elsewhere.c_str(), 0600);
  auto replaced = FileManager::replaceItem(elsewhere, path("target"));
  ASSERT_TRUE(replaced) << replaced.error().description();
  EXPECT_EQ(readText(path("target")), std::string(300000, 'x'));
  // The mode comes from the source (0600), not from the old target.
  EXPECT_EQ(FileManager::attributes(path("target"))->permissions, 0600u);
  EXPECT_FALSE(FileManager::fileExists(elsewhere));
  // A listing of just "target" shows that the copy made beside it was renamed, not left behind.
  EXPECT_EQ(*FileManager::contentsOfDirectory(dir_), std::vector<std::string>{"target"});
}

TEST_F(FileManagerTest, ReadContentsRefusesTooLargeAndMissing) {
  writeText(path("f"), "0123456789");
  EXPECT_EQ(*FileManager::readContents(path("f")), bytes("0123456789"));
  // Ten bytes against a limit of 9 are refused as too large.
  auto tooLarge = FileManager::readContents(path("f"), 9);
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.error().code(), cocoa_error::kFileReadTooLarge);
  auto missing = FileManager::readContents(path("none"), 100);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), cocoa_error::kFileReadNoSuchFile);
}

TEST_F(FileManagerTest, AtomicWriteReplacesAndAppliesMode) {
  writeText(path("f"), "old");
  // Ignore gives exactly 0600 whatever the umask.
  ASSERT_TRUE(FileManager::writeAtomically(path("f"), bytes("new"), 0600, ModeFromUmask::Ignore));
  EXPECT_EQ(readText(path("f")), "new");
  EXPECT_EQ(FileManager::attributes(path("f"))->permissions, 0600u);
  EXPECT_EQ(*FileManager::contentsOfDirectory(dir_), std::vector<std::string>{"f"});
}

// Each case makes an atomic write of "f" fail in its own way; the old file
// must survive whole, no temporary file may stay behind, and the error names
// the target, never the temporary file.
TEST_F(FileManagerTest, FailedAtomicWriteKeepsTheOldFile) {
  // 256 KiB, four times the 64 KiB size limit of the second case, so that write cannot finish.
  const Bytes big(256 * 1024, 'n');
  struct Case {
    const char* name;
    std::string target;
    std::function<Status()> write;
    // A Case with code 0 has a write that succeeds, and only the old file and the listing are
    // checked.
    long code;  // 0: the write itself succeeds and is never committed
  } cases[] = {
      {"writer dropped before commit", "f",
       [&] {
         auto file = AtomicFile::begin(path("f"));
         // The AtomicFile is destroyed at the end of this lambda without commit, which must
         // discard its temporary file.
         return file->write(big);
       },
       0},
      {"write past the file size limit (as a full disk)", "f",
       [&] {
         // The limit object lives only inside this lambda, so the writes of later cases run
         // without it.
         fvtest::ScopedFileSizeLimit limit(64 * 1024);
         return FileManager::writeAtomically(path("f"), big, 0666, ModeFromUmask::Apply);
       },
       cocoa_error::kFileWriteOutOfSpace},
      {"a directory stands at the target", "d",
       [&] { return FileManager::writeAtomically(path("d"), big, 0666, ModeFromUmask::Apply); },
       cocoa_error::kFileWriteUnknown},
      {"missing directory", "none/f",
       [&] { return FileManager::writeAtomically(path("none/f"), big, 0666, ModeFromUmask::Apply); },
       cocoa_error::kFileNoSuchFile},
  };
  // Each case starts again from the same "f" file and "d" folder, whatever the case before it
  // left.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)FileManager::removeItem(path("f"));
    (void)FileManager::removeItem(path("d"));
    writeText(path("f"), "old contents");
    ASSERT_TRUE(FileManager::createDirectory(path("d"), Intermediates::Refuse));
    writeText(path("d/inside"), "kept");

    auto written = c.write();
    EXPECT_EQ(written.ok(), c.code == 0);
    if (c.code != 0 && !written) {
      const Error& e = written.error();
      EXPECT_EQ(e.code(), c.code) << e.description();
      // The error names the target, never the temporary file.
      EXPECT_EQ(e.userInfo().get(kFilePathErrorKey).asString(), path(c.target));
    }
    EXPECT_EQ(readText(path("f")), "old contents");
    // When a directory stands at the target, neither it nor its contents may be replaced.
    EXPECT_EQ(readText(path("d/inside")), "kept");
    // Exactly "d" and "f": no temporary file remains.
    EXPECT_EQ(*FileManager::contentsOfDirectory(dir_), (std::vector<std::string>{"d", "f"}));
  }
}

}  // namespace
}  // namespace platform
