// The archive ZipWriter lays out, checked by readers that share nothing
// with it: Python's zipfile (names, sizes, flags, and each entry's CRC as it
// is read) and Info-ZIP's unzip (its own test of every entry, and what it
// extracts where).

#include "server/web/ZipWriter.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include <fstream>
#include <functional>

#include "platform/core/Data.h"
#include "platform/core/Json.h"
#include "platform/security/Digest.h"
#include "server/web/FileNames.h"
#include "testing/ChildProcess.h"
#include "testing/TemporaryDirectory.h"

namespace fvserver::web {
namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kUnzip = "/usr/bin/unzip";

// Reads every entry the manifest names (zipfile checks its CRC at the end)
// and compares its name, size, flags and, when given, its SHA-256; and
// whether the archive ends in ZIP64 records (a locator before the end
// record), which readers that count on the 16-bit entry count need.
constexpr const char* kChecker = R"py(
import hashlib, json, sys, zipfile
archive, manifest = sys.argv[1], json.load(open(sys.argv[2], encoding="utf-8"))
with zipfile.ZipFile(archive) as z:
    infos = z.infolist()
    if len(infos) != manifest["count"]:
        sys.exit("count %d" % len(infos))
with open(archive, "rb") as f:
    f.seek(-42, 2)
    if (f.read(4) == b"PK\x06\x07") != manifest["zip64"]:
        sys.exit("zip64 end records: expected %s" % manifest["zip64"])
with zipfile.ZipFile(archive) as z:
    infos = z.infolist()
    for index, name, size, digest in manifest["entries"]:
        info = infos[index]
        if (info.filename != name or info.file_size != size or info.compress_type != zipfile.ZIP_STORED
                or not info.flag_bits & 0x800):
            sys.exit("entry %d: %r %d %x" % (index, info.filename, info.file_size, info.flag_bits))
        h = hashlib.sha256()
        with z.open(info) as f:
            while True:
                chunk = f.read(1 << 20)
                if not chunk:
                    break
                h.update(chunk)
        if digest and h.hexdigest() != digest:
            sys.exit("content %d" % index)
print("ok")
)py";

// For an archive with an entry past 4 GiB (before.txt, big.bin of zeros,
// after.txt), without reading the zeros: zipfile's reading of the central
// directory (sizes and offsets from the ZIP64 extra fields), the ZIP64 end
// records, every local header where the directory points, the big entry's
// CRC (that of its zeros, 0x3fbc67ba, computed once with zlib.crc32) and last
// bytes, and the small entries read whole with their CRCs checked.
constexpr const char* kBigChecker = R"py(
import hashlib, struct, sys, zipfile
archive, big, before, after = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
with zipfile.ZipFile(archive) as z:
    infos = z.infolist()
    found = [(i.filename, i.file_size, i.compress_size, i.compress_type) for i in infos]
    if found != [("before.txt", 10, 10, 0), ("big.bin", big, big, 0), ("after.txt", 10, 10, 0)]:
        sys.exit("directory %r" % found)
    if infos[1].CRC != 0x3fbc67ba:
        sys.exit("big CRC %x" % infos[1].CRC)
    if infos[2].header_offset <= 1 << 32:
        sys.exit("after.txt should start past 4 GiB")
    for name, digest in (("before.txt", before), ("after.txt", after)):
        if hashlib.sha256(z.read(name)).hexdigest() != digest:
            sys.exit("content " + name)
with open(archive, "rb") as f:
    f.seek(-42, 2)
    if f.read(4) != b"PK\x06\x07":
        sys.exit("no ZIP64 end locator")
    ends = []
    for info in infos:
        f.seek(info.header_offset)
        header = f.read(30)
        signature, _, flags, method, _, _, _, size32, _, name_length, extra_length = struct.unpack("<IHHHHHIIIHH", header)
        if signature != 0x04034B50 or f.read(name_length).decode() != info.filename or method != 0:
            sys.exit("local header of " + info.filename)
        wide = size32 == 0xFFFFFFFF
        if wide:
            tag, length, size, _ = struct.unpack("<HHQQ", f.read(20))
            if tag != 1 or size != info.file_size:
                sys.exit("local ZIP64 field of " + info.filename)
        data = info.header_offset + 30 + name_length + extra_length
        end = data + info.compress_size
        if flags & 8:
            f.seek(end)
            descriptor = f.read(24 if wide else 16)
            found_signature, crc = struct.unpack("<II", descriptor[:8])
            found_size = struct.unpack("<Q" if wide else "<I", descriptor[8:16] if wide else descriptor[8:12])[0]
            if found_signature != 0x08074B50 or crc != info.CRC or found_size != info.compress_size:
                sys.exit("data descriptor of " + info.filename)
            end += len(descriptor)
        ends.append(end)
        if info.filename == "big.bin":
            f.seek(data + info.compress_size - 16)
            if f.read(16) != bytes(16):
                sys.exit("the big entry's last bytes")
    if ends[0] != infos[1].header_offset or ends[1] != infos[2].header_offset:
        sys.exit("entries do not follow each other: %r" % ends)
print("ok")
)py";

struct Ran {
  int status = -1;
  std::string output;
};

Ran run(const std::string& executable, std::vector<std::string> arguments, const std::string& errors = "/dev/null") {
  fvtest::ChildProcess child(executable, std::move(arguments), errors);
  Ran result;
  while (auto line = child.nextLine(std::chrono::seconds(300))) result.output += *line + "\n";
  result.status = child.waitForExit();
  return result;
}

std::string contentOf(size_t entry, uint64_t size) {
  std::string bytes(size, '\0');
  for (uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + entry * 7 + (i >> 8)) & 0xff);
  return bytes;
}

std::string sha256Hex(std::string_view bytes) { return platform::hexEncode(platform::sha256(platform::byteView(bytes))); }

// What the readers should find: every entry (or those listed), by index.
struct Expected {
  size_t index;
  std::string name;
  uint64_t size;
  std::string sha256;  // "" to check the CRC only
};

class ZipWriterTest : public ::testing::Test {
 protected:
  fvtest::TemporaryDirectory dir_{"zip-writer"};

  std::string archive() const { return dir_.file("archive.zip").string(); }

  // The whole archive into a file, each entry's bytes from `contents`.
  void writeArchive(ZipWriter& writer, const std::vector<std::string>& contents) {
    std::ofstream out(archive(), std::ios::binary);
    for (;;) {
      ZipWriter::Part part = writer.next();
      if (part.kind == ZipWriter::Part::Kind::end) break;
      if (part.kind == ZipWriter::Part::Kind::bytes) {
        out.write(part.bytes.data(), static_cast<std::streamsize>(part.bytes.size()));
        continue;
      }
      // In pieces of odd sizes, as they come off a disk or a socket.
      const std::string& bytes = contents[part.entry];
      ASSERT_EQ(part.length, bytes.size());
      for (size_t at = 0; at < bytes.size(); at += 4093) {
        const std::string_view piece = std::string_view(bytes).substr(at, 4093);
        writer.addData(piece);
        out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
      }
    }
  }

  enum class Ending { plain, zip64 };
  std::string zipfileSays(size_t count, Ending ending, const std::vector<Expected>& expected) {
    platform::Array entries;
    for (const auto& e : expected) {
      entries.push_back(platform::Array{static_cast<int64_t>(e.index), e.name, static_cast<int64_t>(e.size),
                                        e.sha256});
    }
    std::ofstream(dir_.file("manifest.json"))
        << platform::jsonEncode(platform::Value(platform::Dictionary{
                                    {"count", static_cast<int64_t>(count)}, {"zip64", ending == Ending::zip64}, {"entries", entries}}))
               .value_or("");
    std::ofstream(dir_.file("check.py")) << kChecker;
    const std::string errors = dir_.file("python.err").string();
    Ran checked = run(kPython, {dir_.file("check.py").string(), archive(), dir_.file("manifest.json").string()}, errors);
    std::ifstream log(errors);
    return checked.output + std::string(std::istreambuf_iterator<char>(log), {});
  }

  int unzipTest() { return run(kUnzip, {"-tqq", archive()}).status; }
};

TEST_F(ZipWriterTest, HostileAndDuplicateNamesReadBackSafeAndExtractInsideTheFolder) {
  const std::vector<ZipEntry> entries{
      {"notes.txt", 1000, 1'700'000'000}, {"../../escape.txt", 10, 0},     {"/etc/passwd", 5, 0},
      {"dup.txt", 3, 0},                  {"DUP.txt", 4, 0},               {"ctl\x1b[31m\n.txt", 6, 0},
      {"empty", 0, 0},                    {"naïve café.txt", 70'000, 0}, {"photo\xe2\x80\xaegpj.exe", 9, 0},
  };
  std::vector<std::string> names;
  std::vector<std::string> contents;
  for (size_t i = 0; i < entries.size(); ++i) {
    names.push_back(entries[i].name);
    contents.push_back(contentOf(i, entries[i].size));
  }
  const std::vector<std::string> safe = distinctNames(names);
  ZipWriter writer(entries);
  writeArchive(writer, contents);
  EXPECT_EQ(std::filesystem::file_size(archive()), writer.size()) << "the length promised before the first byte";

  std::vector<Expected> expected;
  for (size_t i = 0; i < entries.size(); ++i) expected.push_back({i, safe[i], entries[i].size, sha256Hex(contents[i])});
  EXPECT_EQ(zipfileSays(entries.size(), Ending::plain, expected), "ok\n");
  EXPECT_EQ(unzipTest(), 0);

  const auto out = dir_.file("out");
  ASSERT_EQ(run(kUnzip, {"-qq", archive(), "-d", out.string()}).status, 0);
  size_t extracted = 0;
  for (const auto& item : std::filesystem::recursive_directory_iterator(out)) {
    EXPECT_EQ(item.path().parent_path(), out) << item.path();
    EXPECT_TRUE(item.is_regular_file()) << item.path();
    ++extracted;
  }
  EXPECT_EQ(extracted, entries.size());
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "escape.txt"));
  std::ifstream first(out / "notes.txt", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(first), {}), contents[0]);
}

TEST_F(ZipWriterTest, MoreThan65535EntriesUseZip64) {
  constexpr size_t kCount = 70'000;
  std::vector<ZipEntry> entries;
  std::vector<std::string> contents;
  std::vector<Expected> expected;
  for (size_t i = 0; i < kCount; ++i) {
    entries.push_back({"f" + std::to_string(i) + ".txt", 1, 0});
    contents.push_back(std::string(1, static_cast<char>('a' + i % 26)));
    expected.push_back({i, entries.back().name, 1, sha256Hex(contents.back())});
  }
  ZipWriter writer(entries);
  writeArchive(writer, contents);
  EXPECT_EQ(std::filesystem::file_size(archive()), writer.size());
  EXPECT_EQ(zipfileSays(kCount, Ending::zip64, expected), "ok\n");
  EXPECT_EQ(unzipTest(), 0);
}

TEST_F(ZipWriterTest, AnEntryOfMoreThan4GiBAndEntriesPastItUseZip64) {
  // The big entry's zeros are counted and checksummed but never written:
  // the archive is a sparse file, and the readers read its holes.
  constexpr uint64_t kBig = (4ull << 30) + 1000;
  const std::vector<ZipEntry> entries{{"before.txt", 10, 0}, {"big.bin", kBig, 0}, {"after.txt", 10, 0}};
  ZipWriter writer(entries);
  const int fd = ::open(archive().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string zeros(1 << 20, '\0');
  for (;;) {
    const uint64_t at = writer.position();
    ZipWriter::Part part = writer.next();
    if (part.kind == ZipWriter::Part::Kind::end) break;
    if (part.kind == ZipWriter::Part::Kind::bytes) {
      ASSERT_EQ(::pwrite(fd, part.bytes.data(), part.bytes.size(), static_cast<off_t>(at)),
                static_cast<ssize_t>(part.bytes.size()));
      continue;
    }
    if (part.entry != 1) {
      const std::string bytes = contentOf(part.entry, part.length);
      writer.addData(bytes);
      ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)), static_cast<ssize_t>(bytes.size()));
      continue;
    }
    for (uint64_t left = part.length; left > 0;) {
      const size_t piece = static_cast<size_t>(std::min<uint64_t>(left, zeros.size()));
      writer.addData(std::string_view(zeros).substr(0, piece));
      left -= piece;
    }
  }
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(writer.size())), 0);
  ::close(fd);
  struct stat facts {};
  ASSERT_EQ(::stat(archive().c_str(), &facts), 0);
  EXPECT_EQ(static_cast<uint64_t>(facts.st_size), writer.size());
  EXPECT_LT(static_cast<uint64_t>(facts.st_blocks) * 512, 64ull << 20) << "sparse: the zeros are holes";

  // The readers check the records, not the 4 GiB of zeros (reading those
  // takes most of a minute): the central directory and its ZIP64 fields,
  // each local header where the directory says it is, the big entry's last
  // bytes, and the small entries on either side read whole.
  std::ofstream(dir_.file("check-big.py")) << kBigChecker;
  const std::string errors = dir_.file("python.err").string();
  Ran checked = run(kPython,
                    {dir_.file("check-big.py").string(), archive(), std::to_string(kBig),
                     sha256Hex(contentOf(0, 10)), sha256Hex(contentOf(2, 10))},
                    errors);
  std::ifstream log(errors);
  EXPECT_EQ(checked.output + std::string(std::istreambuf_iterator<char>(log), {}), "ok\n");
  // Info-ZIP finds the entries past 4 GiB through its own reading of the
  // ZIP64 records, and tests them.
  EXPECT_EQ(run(kUnzip, {"-tqq", archive(), "before.txt", "after.txt"}).status, 0);
  const Ran listed = run(kUnzip, {"-Z1", archive()});
  EXPECT_EQ(listed.output, "before.txt\nbig.bin\nafter.txt\n");
}

TEST_F(ZipWriterTest, AnEntrySkippedWithItsKnownCrcLeavesTheSameArchive) {
  const std::vector<ZipEntry> entries{{"a.txt", 3000, 0}, {"b.bin", 70'000, 0}, {"c.txt", 10, 0}};
  // How entry b's bytes reach the writer: passed, skipped whole with its
  // CRC, or its first bytes skipped with their running CRC and the rest passed.
  using Feed = std::function<void(ZipWriter&, const std::string& bytes)>;
  auto archiveOf = [&](const Feed& feedB, std::vector<uint32_t>* crcs) {
    ZipWriter writer(entries);
    std::string out;
    for (;;) {
      ZipWriter::Part part = writer.next();
      if (part.kind == ZipWriter::Part::Kind::end) break;
      if (part.kind == ZipWriter::Part::Kind::bytes) {
        out += part.bytes;
        continue;
      }
      const std::string bytes = contentOf(part.entry, part.length);
      if (part.entry == 1) {
        feedB(writer, bytes);
      } else {
        writer.addData(bytes);
      }
      out += bytes;  // the caller sends what it sends; the writer needs only the CRC
    }
    for (size_t i = 0; crcs && i < entries.size(); ++i) crcs->push_back(writer.crcOf(i));
    return out;
  };
  auto crcOf = [](std::string_view bytes) {
    return static_cast<uint32_t>(::crc32_z(::crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(bytes.data()),
                                           bytes.size()));
  };
  std::vector<uint32_t> crcs;
  const std::string whole = archiveOf([](ZipWriter& writer, const std::string& bytes) { writer.addData(bytes); }, &crcs);
  struct Case {
    const char* what;
    Feed feed;
    bool same;
  } cases[] = {
      {"skipped whole", [&](ZipWriter& writer, const std::string&) { writer.skipData(crcs[1]); }, true},
      {"skipped whole, a wrong CRC", [&](ZipWriter& writer, const std::string&) { writer.skipData(crcs[1] ^ 1); },
       false},
      {"its first bytes skipped",
       [&](ZipWriter& writer, const std::string& bytes) {
         writer.skipPrefix(12'345, crcOf(std::string_view(bytes).substr(0, 12'345)));
         writer.addData(std::string_view(bytes).substr(12'345));
       },
       true},
      {"all its bytes skipped as a prefix",
       [&](ZipWriter& writer, const std::string& bytes) { writer.skipPrefix(bytes.size(), crcOf(bytes)); }, true},
      {"none skipped",
       [&](ZipWriter& writer, const std::string& bytes) {
         writer.skipPrefix(0, crcOf(""));
         writer.addData(bytes);
       },
       true},
      {"its first bytes skipped, a wrong CRC",
       [&](ZipWriter& writer, const std::string& bytes) {
         writer.skipPrefix(100, crcOf(std::string_view(bytes).substr(0, 99)));
         writer.addData(std::string_view(bytes).substr(100));
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(archiveOf(c.feed, nullptr) == whole, c.same) << "the CRC given is the one written";
  }
}

TEST_F(ZipWriterTest, OnlyAnEntrysFirstBytesCanBeSkipped) {
  ZipWriter writer({{"a", 5, 0}});
  EXPECT_EQ(writer.next().kind, ZipWriter::Part::Kind::bytes);
  EXPECT_EQ(writer.next().kind, ZipWriter::Part::Kind::data);
  EXPECT_THROW(writer.skipPrefix(6, 0), std::logic_error) << "more than the entry holds";
  writer.addData("ab");
  EXPECT_THROW(writer.skipPrefix(1, 0), std::logic_error) << "bytes have been passed already";
}

TEST_F(ZipWriterTest, AskingForThePartAfterAShortEntryIsAnError) {
  ZipWriter writer({{"a", 5, 0}});
  EXPECT_EQ(writer.next().kind, ZipWriter::Part::Kind::bytes);
  EXPECT_EQ(writer.next().kind, ZipWriter::Part::Kind::data);
  writer.addData("abc");
  EXPECT_THROW(writer.addData("def"), std::logic_error);
  EXPECT_THROW(writer.next(), std::logic_error);
}

}  // namespace
}  // namespace fvserver::web
