/*
 * Tests filesInFolder and folderSendName against real trees built under a temporary sandbox. The
 * tests check which files go and under which name, what is left out and why, that every spelling
 * of a folder's path gives one name, and that the entry limit or a missing folder fails the whole
 * walk. The fixture's helpers turn a FolderFiles back into short strings relative to the sandbox
 * root, so each case compares plain lists. Along the way, names() checks that every file's name
 * equals its path below that root.
 */
#include "platform/storage/FolderFiles.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/storage/Sandbox.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

class FolderFilesTest : public ::testing::Test {
 protected:
  // Every tree is made under this directory, the parent of "trip", so a path taken relative to it
  // is the name a file should travel under.
  fs::path root() const { return sandbox_.sandbox().temporaryDirectory(); }
  static void write(const fs::path& file, const std::string& contents) {
    fs::create_directories(file.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of the statement, before
    // any walk reads the file.
    std::ofstream(file) << contents;
  }
  // The names found, and what was left out by its path below root().
  std::vector<std::string> names(const FolderFiles& found) const {
    std::vector<std::string> out;
    for (const auto& file : found.files) {
      // For a file at <root>/trip/a.txt, lexically_relative gives "trip/a.txt", and generic_string
      // writes it with '/' separators, as names are compared.
      EXPECT_EQ(fs::path(file.path).lexically_relative(root()).generic_string(), file.name)
          << "a file's name is its path from the folder's parent";
      out.push_back(file.name);
    }
    return out;
  }
  std::vector<std::string> skipped(const FolderFiles& found) const {
    std::vector<std::string> out;
    for (const auto& entry : found.skipped)
      out.push_back(fs::path(entry.path).lexically_relative(root()).generic_string() + ": " + entry.reason);
    return out;
  }

 private:
  ScopedTemporarySandbox sandbox_;
};

// Each tree handed in as "trip": the files that go, by the name they go
// under, and what is left out and why.
TEST_F(FolderFilesTest, AFolderIsItsRegularFilesByTheirPathsFromItsParentWithoutLinksOrSpecialFiles) {
  // One tree to build: the files expected in name order, and what is expected left out, in path
  // order.
  struct Case {
    const char* what;
    std::function<void(const fs::path& trip)> make;
    std::vector<std::string> files;
    std::vector<std::string> skipped;
  };
  const Case cases[] = {
      {"nested subfolders, in name order",
       [](const fs::path& trip) {
         write(trip / "b.txt", "b");
         write(trip / "2024" / "06" / "a.jpg", "a");
         write(trip / "a.txt", "a");
       },
       {"trip/2024/06/a.jpg", "trip/a.txt", "trip/b.txt"},
       {}},
      {"two files of one name in different subfolders both go",
       [](const fs::path& trip) {
         write(trip / "day 1" / "notes.txt", "first");
         write(trip / "day 2" / "notes.txt", "second");
       },
       {"trip/day 1/notes.txt", "trip/day 2/notes.txt"},
       {}},
      {"an empty subfolder adds nothing",
       [](const fs::path& trip) {
         fs::create_directories(trip / "empty" / "emptier");
         write(trip / "map.txt", "the way");
       },
       {"trip/map.txt"},
       {}},
      {"links are not followed: to a file outside, to a folder above",
       [](const fs::path& trip) {
         write(trip / "map.txt", "the way");
         // The target lies beside "trip", outside the folder, so following the link would add a
         // file the folder does not hold.
         write(trip.parent_path() / "outside.txt", "not in the folder");
         fs::create_symlink(trip.parent_path() / "outside.txt", trip / "link.txt");
         // The link leads to the folder's own parent, so following it would bring the walk back
         // into "trip" again and again.
         fs::create_directory_symlink(trip.parent_path(), trip / "up");
       },
       {"trip/map.txt"},
       {"trip/link.txt: a symbolic link", "trip/up: a symbolic link"}},
      {"a FIFO and a socket are no files",
       [](const fs::path& trip) {
         write(trip / "map.txt", "the way");
         ASSERT_EQ(::mkfifo((trip / "pipe").c_str(), 0600), 0);
         const int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         const std::string at = (trip / "sock").string();
         // sun_path is a fixed array, and the path must fit with its closing NUL, which is why the
         // copy below is size() + 1 bytes.
         ASSERT_LT(at.size(), sizeof(address.sun_path));
         std::memcpy(address.sun_path, at.c_str(), at.size() + 1);
         // bind makes the socket's file at that path, and closing the descriptor leaves the file
         // in place for the walk to find.
         ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
         ::close(listening);
       },
       {"trip/map.txt"},
       {"trip/pipe: not a regular file", "trip/sock: not a regular file"}},
      {"a folder of nothing sendable is no failure, and nothing",
       [](const fs::path& trip) { fs::create_directories(trip / "empty"); },
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path trip = root() / "trip";
    // Each case starts from an empty "trip", so nothing one case made is seen by the next.
    fs::remove_all(trip);
    fs::create_directories(trip);
    c.make(trip);
    const FolderFiles found = filesInFolder(trip.string());
    EXPECT_TRUE(found.ok()) << found.reason;
    EXPECT_EQ(names(found), c.files);
    EXPECT_EQ(skipped(found), c.skipped);
  }
}

// A folder is named by what it is, however its path is spelt.
TEST_F(FolderFilesTest, AFolderGoesUnderItsOwnNameHoweverItsPathIsSpelt) {
  write(root() / "trip" / "sub" / "a.txt", "a");
  // Each spelling names the same folder: bare, with a trailing slash, with a ".", or as ".." out
  // of its subfolder. Both the send name and the file's name must come out under "trip".
  for (const std::string spelt : {"/trip", "/trip/", "/trip/.", "/trip/sub/..", "/trip/sub/../"}) {
    EXPECT_EQ(folderSendName(root().string() + spelt), "trip") << spelt;
    const FolderFiles found = filesInFolder(root().string() + spelt);
    ASSERT_EQ(found.files.size(), 1u) << spelt;
    EXPECT_EQ(found.files[0].name, "trip/sub/a.txt") << spelt;
  }
}

// The walk is bounded: a folder past the limit is refused whole, saying the
// number, never sent in part; one at the limit goes whole.
TEST_F(FolderFilesTest, AFolderOfMoreEntriesThanTheLimitIsRefusedWholeWithTheNumber) {
  const fs::path trip = root() / "trip";
  // Five entries: "sub", three files in it, and one beside it.
  for (const char* name : {"a", "b", "c"}) write(trip / "sub" / name, name);
  write(trip / "d", "d");
  // The tree holds exactly five entries, so a limit of 5 takes it whole, and the four files come
  // back.
  const FolderFiles atLimit = filesInFolder(trip.string(), 5);
  EXPECT_TRUE(atLimit.ok()) << atLimit.reason;
  EXPECT_EQ(atLimit.files.size(), 4u);
  const FolderFiles past = filesInFolder(trip.string(), 4);
  EXPECT_EQ(past.failure, FolderFiles::Failure::TooManyEntries);
  EXPECT_EQ(past.failedPath, trip.string());
  // The number in the reason is the limit passed in (4), not the five entries found.
  EXPECT_EQ(past.reason, "more than 4 entries");
  EXPECT_TRUE(past.files.empty()) << "part of a folder is never sent";

  // A folder that does not exist at the start is Unreadable, not Missing, and nothing is listed.
  const FolderFiles missing = filesInFolder((root() / "gone").string());
  EXPECT_EQ(missing.failure, FolderFiles::Failure::Unreadable);
  EXPECT_EQ(missing.failedPath, (root() / "gone").string());
  EXPECT_TRUE(missing.files.empty());
}

}  // namespace
}  // namespace platform
