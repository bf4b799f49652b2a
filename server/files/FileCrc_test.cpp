// A parked file's CRC kept with the file: found again only for the bytes it
// was computed over, and a running CRC read in slices equal to the file's.

#include "server/files/FileCrc.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <functional>
#include <string>

#include "platform/storage/FileHandle.h"
#include "testing/TemporaryDirectory.h"

namespace fvserver {
namespace {

uint32_t crcOf(const std::string& bytes) {
  return static_cast<uint32_t>(
      ::crc32_z(::crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

std::string patterned(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed * 7 + i / 4099) & 0xff);
  return bytes;
}

void write(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

struct Facts {
  uint64_t size = 0;
  int64_t modifiedNs = 0;
};
Facts factsOf(const std::filesystem::path& path) {
  struct stat facts {};
  EXPECT_EQ(::stat(path.c_str(), &facts), 0);
  return {static_cast<uint64_t>(facts.st_size),
          static_cast<int64_t>(facts.st_mtim.tv_sec) * 1'000'000'000 + facts.st_mtim.tv_nsec};
}

platform::FileHandle openFile(const std::filesystem::path& path, int flags = O_RDWR) {
  return platform::FileHandle::adopt(::open(path.c_str(), flags));
}

// Sets a file's modification time `seconds` later than it is: a write the
// coarse clock could not tell from the one before.
void moveModifiedTime(const std::filesystem::path& path, int seconds) {
  struct stat facts {};
  ASSERT_EQ(::stat(path.c_str(), &facts), 0);
  struct timespec times[2] = {facts.st_atim, facts.st_mtim};
  times[1].tv_sec += seconds;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(FileCrc, ARecordedCrcIsFoundOnlyForTheFileItWasComputedFor) {
  fvtest::TemporaryDirectory dir("file-crc");
  const std::string bytes = patterned(10'000, 1);
  const uint32_t crc = crcOf(bytes);
  struct Case {
    const char* what;
    // What happens to the file once its CRC is recorded; the facts asked with are the file's then.
    std::function<void(const std::filesystem::path&)> change;
    bool found;
  } cases[] = {
      {"left alone", [](const std::filesystem::path&) {}, true},
      {"renamed, as a whole file is into place", [](const std::filesystem::path& path) {
         std::filesystem::rename(path, path.string() + ".moved");
         std::filesystem::rename(path.string() + ".moved", path);
       }, true},
      {"replaced by another file of the same size",
       [](const std::filesystem::path& path) {
         write(path.string() + ".other", patterned(10'000, 2));
         std::filesystem::rename(path.string() + ".other", path);
       },
       false},
      // As a write while the CRC was read would leave it: the facts recorded are those from before.
      {"written again in place, the same size",
       [](const std::filesystem::path& path) {
         std::fstream(path, std::ios::binary | std::ios::in | std::ios::out) << "other bytes";
         moveModifiedTime(path, 1);
       },
       false},
      {"grown", [](const std::filesystem::path& path) { std::ofstream(path, std::ios::binary | std::ios::app) << "x"; },
       false},
      {"its record overwritten with no text that parses",
       [](const std::filesystem::path& path) {
         ASSERT_EQ(::setxattr(path.c_str(), "user.ferrovane.crc32", "10000 x 7", 9, 0), 0);
       },
       false},
  };
  int next = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = dir.file("file" + std::to_string(next++));
    write(path, bytes);
    {
      const Facts written = factsOf(path);
      auto file = openFile(path);
      ASSERT_TRUE(file.isOpen());
      if (!recordCrc(file.descriptor(), crc, written.size, written.modifiedNs)) {
        GTEST_SKIP() << "this file system keeps no extended attributes";
      }
    }
    c.change(path);
    const Facts facts = factsOf(path);
    auto file = openFile(path, O_RDONLY);
    const std::optional<uint32_t> expected = c.found ? std::optional<uint32_t>(crc) : std::nullopt;
    EXPECT_EQ(recordedCrc(file.descriptor(), facts.size, facts.modifiedNs), expected);
    EXPECT_EQ(recordedCrc(path, facts.size, facts.modifiedNs), expected);
  }
  // Facts the caller saw that are not the file's (a stat taken before a change) find nothing.
  const auto path = dir.file("asked");
  write(path, bytes);
  const Facts facts = factsOf(path);
  auto file = openFile(path);
  ASSERT_TRUE(recordCrc(file.descriptor(), crc, facts.size, facts.modifiedNs));
  EXPECT_EQ(recordedCrc(path, facts.size + 1, facts.modifiedNs), std::nullopt);
  EXPECT_EQ(recordedCrc(path, facts.size, facts.modifiedNs - 1), std::nullopt);
  EXPECT_EQ(recordedCrc(dir.file("none"), facts.size, facts.modifiedNs), std::nullopt);
}

TEST(FileCrc, ARunningCrcReadInSlicesIsTheWholeFilesAndStopsWhereAReadFails) {
  fvtest::TemporaryDirectory dir("running-crc");
  const std::string bytes = patterned(3 * 1024 * 1024 + 17, 3);
  const auto path = dir.file("file");
  write(path, bytes);
  auto file = openFile(path, O_RDONLY);
  ManualServerEnv env;
  // Slices as a PUT's arrivals would ask for them: behind the writer, then the rest.
  const struct {
    const char* what;
    std::vector<std::pair<uint64_t, uint64_t>> steps;  // until, most
  } cases[] = {
      {"all at once", {{bytes.size(), bytes.size()}}},
      {"in slices smaller than a read", {{1000, 300}, {1000, 1000}, {bytes.size(), 1 << 20}, {bytes.size(), bytes.size()}}},
      {"asked past the end", {{bytes.size(), UINT64_MAX}}},
      {"asked behind where it is", {{2'000'000, 2'000'000}, {1'000, 1'000}, {bytes.size(), bytes.size()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunningCrc crc;
    for (const auto& [until, most] : c.steps) {
      EXPECT_EQ(crc.through(bytes.size()), std::nullopt);
      EXPECT_TRUE(crc.advance(env, file.descriptor(), std::min<uint64_t>(until, bytes.size()), most));
    }
    EXPECT_EQ(crc.through(bytes.size()), crcOf(bytes));
    EXPECT_EQ(crc.through(bytes.size() - 1), std::nullopt);
  }
  RunningCrc failing;
  env.failReadsFrom(2'000'000);
  EXPECT_FALSE(failing.advance(env, file.descriptor(), bytes.size(), bytes.size()));
  env.failReadsFrom(std::nullopt);
  EXPECT_EQ(failing.through(bytes.size()), std::nullopt);
  // It goes on from where the failed read left it.
  EXPECT_TRUE(failing.advance(env, file.descriptor(), bytes.size(), bytes.size()));
  EXPECT_EQ(failing.through(bytes.size()), crcOf(bytes));
}

}  // namespace
}  // namespace fvserver
