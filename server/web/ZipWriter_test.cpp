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
#include <map>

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
// and compares its name, size, method, flags and, when given, its SHA-256;
// that no stored entry has a data descriptor (bit 3 of its local header's
// flags), which readers that walk the local headers refuse; and
// whether the archive ends in ZIP64 records (a locator before the end
// record), which readers that count on the 16-bit entry count need.
constexpr const char* kChecker = R"py(
import hashlib, json, struct, sys, zipfile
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
        if (info.filename != name or info.file_size != size or info.compress_type != manifest["method"]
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
with open(archive, "rb") as f:
    for info in infos:
        f.seek(info.header_offset)
        flags, method = struct.unpack("<HH", f.read(30)[6:10])
        if method == 0 and flags & 8:
            sys.exit("a stored entry with a data descriptor: " + info.filename)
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

uint32_t crcOf(std::string_view bytes) {
  return static_cast<uint32_t>(
      ::crc32_z(::crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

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
      if (auto needed = writer.crcNeeded()) writer.knowCrc(*needed, crcOf(contents[*needed]));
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
        writer.addData(std::string_view(bytes).substr(at, 4093), [&](std::string_view written) {
          out.write(written.data(), static_cast<std::streamsize>(written.size()));
        });
      }
    }
  }

  enum class Ending { plain, zip64 };
  std::string zipfileSays(size_t count, Ending ending, const std::vector<Expected>& expected,
                          ZipWriter::CrcAt crcAt = ZipWriter::CrcAt::descriptor) {
    platform::Array entries;
    for (const auto& e : expected) {
      entries.push_back(platform::Array{static_cast<int64_t>(e.index), e.name, static_cast<int64_t>(e.size),
                                        e.sha256});
    }
    std::ofstream(dir_.file("manifest.json"))
        << platform::jsonEncode(platform::Value(platform::Dictionary{
                                    {"count", static_cast<int64_t>(count)},
                                    {"zip64", ending == Ending::zip64},
                                    {"method", int64_t{crcAt == ZipWriter::CrcAt::header ? 0 : 8}},
                                    {"entries", entries}}))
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
      {"dir/one.txt", 5, 0},              {"DIR/../../one.txt", 6, 0},     {"caf\xc3\xa9/E\xcc\x81.txt", 7, 0},
      {"cafe\xcc\x81/\xc3\xa9.txt", 8, 0},
  };
  std::vector<std::string> names;
  std::vector<std::string> contents;
  for (size_t i = 0; i < entries.size(); ++i) {
    names.push_back(entries[i].name);
    contents.push_back(contentOf(i, entries[i].size));
  }
  const std::vector<std::string> safe = distinctNames(names);
  std::vector<Expected> expected;
  for (size_t i = 0; i < entries.size(); ++i) expected.push_back({i, safe[i], entries[i].size, sha256Hex(contents[i])});
  for (const auto crcAt : {ZipWriter::CrcAt::descriptor, ZipWriter::CrcAt::header}) {
    SCOPED_TRACE(crcAt == ZipWriter::CrcAt::header ? "CRCs in the local headers" : "CRCs in descriptors");
    ZipWriter writer(entries, crcAt);
    writeArchive(writer, contents);
    EXPECT_EQ(std::filesystem::file_size(archive()), writer.size()) << "the length promised before the first byte";
    EXPECT_EQ(zipfileSays(entries.size(), Ending::plain, expected, crcAt), "ok\n");
    EXPECT_EQ(unzipTest(), 0);
  }

  const auto out = dir_.file("out");
  ASSERT_EQ(run(kUnzip, {"-qq", archive(), "-d", out.string()}).status, 0);
  size_t extracted = 0;
  for (const auto& item : std::filesystem::recursive_directory_iterator(out)) {
    const auto inside = std::filesystem::weakly_canonical(item.path()).lexically_relative(std::filesystem::weakly_canonical(out));
    EXPECT_FALSE(inside.empty() || inside.string().starts_with("..")) << item.path();
    EXPECT_FALSE(item.is_symlink()) << item.path();
    if (item.is_regular_file()) ++extracted;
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
  // CRCs in the local headers, so stored entries: in an entry made of
  // DEFLATE blocks a block header every 64 KiB would fill the sparse file
  // (that layout's ZIP64 fields are checked, unwritten, further down).
  const std::vector<ZipEntry> entries{{"before.txt", 10, 0}, {"big.bin", kBig, 0}, {"after.txt", 10, 0}};
  ZipWriter writer(entries, ZipWriter::CrcAt::header);
  writer.knowCrc(0, crcOf(contentOf(0, 10)));
  writer.knowCrc(1, 0x3fbc67ba);
  writer.knowCrc(2, crcOf(contentOf(2, 10)));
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

// An archive's own records (local headers, descriptors, the directory and
// its end) by where they lie, laid out without the entries' bytes: every
// data part is skipped with a CRC made up for the entry.
struct Records {
  std::map<uint64_t, std::string> parts;
  uint64_t size = 0;

  static uint32_t madeUpCrc(size_t entry, uint64_t size) { return size == 0 ? 0 : 0x5eed0000u + static_cast<uint32_t>(entry); }

  static Records of(const std::vector<ZipEntry>& entries, ZipWriter::CrcAt crcAt) {
    ZipWriter writer(entries, crcAt);
    Records records;
    records.size = writer.size();
    for (;;) {
      if (auto needed = writer.crcNeeded()) writer.knowCrc(*needed, madeUpCrc(*needed, entries[*needed].size));
      const uint64_t at = writer.position();
      ZipWriter::Part part = writer.next();
      if (part.kind == ZipWriter::Part::Kind::end) break;
      if (part.kind == ZipWriter::Part::Kind::bytes) {
        records.parts[at] = std::move(part.bytes);
      } else {
        writer.skipData(madeUpCrc(part.entry, part.length));
      }
    }
    EXPECT_EQ(writer.position(), records.size) << "the length promised before the first byte";
    return records;
  }
  // `length` bytes at `offset`, which must lie in one record; "" when they do not.
  std::string_view at(uint64_t offset, size_t length) const {
    auto found = parts.upper_bound(offset);
    if (found == parts.begin()) return {};
    --found;
    const uint64_t inside = offset - found->first;
    if (inside + length > found->second.size()) return {};
    return std::string_view(found->second).substr(static_cast<size_t>(inside), length);
  }
};

// A little-endian field; all ones when it lies past the bytes (a record
// shorter than its fields say, which the checks then report).
uint64_t little(std::string_view bytes, size_t at, size_t width) {
  if (at + width > bytes.size()) return ~uint64_t{0};
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value |= uint64_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
  return value;
}

// The bytes an entry of `size` bytes takes in the archive: itself, stored,
// or inside DEFLATE blocks of at most 65,535 bytes with a 5-byte header
// each (an empty entry: one empty block).
uint64_t spanOf(uint64_t size, ZipWriter::CrcAt crcAt) {
  if (crcAt == ZipWriter::CrcAt::header) return size;
  return size + 5 * std::max<uint64_t>(1, (size + 65534) / 65535);
}

// The size of an entry that takes exactly `span` bytes in the archive.
uint64_t sizeTaking(uint64_t span, ZipWriter::CrcAt crcAt) {
  if (crcAt == ZipWriter::CrcAt::header) return span;
  const uint64_t blocks = (span + 65539) / 65540;
  EXPECT_EQ(spanOf(span - 5 * blocks, crcAt), span) << "no entry takes exactly " << span;
  return span - 5 * blocks;
}

// Reads the archive as a reader that trusts the directory does, and as one
// that walks the local headers does, and says where the two disagree (or
// where a field that overflows 32 bits is not in its ZIP64 place, or one
// that fits is, or a stored entry has a data descriptor, which readers that
// walk the local headers refuse): "" when nowhere.
std::string disagreements(const Records& records, const std::vector<ZipEntry>& entries, ZipWriter::CrcAt crcAt) {
  constexpr uint64_t kMax32 = 0xffffffff;
  std::string found;
  auto fail = [&](const std::string& what) { found += what + "\n"; };
  // The end of central directory record, and the ZIP64 one when needed.
  const std::string_view end = records.at(records.size - 22, 22);
  if (end.empty() || little(end, 0, 4) != 0x06054b50) return "no end record";
  uint64_t count = little(end, 10, 2);
  uint64_t directorySize = little(end, 12, 4);
  uint64_t directory = little(end, 16, 4);
  const bool zip64End = count == 0xffff || directorySize == kMax32 || directory == kMax32;
  const std::string_view locator = records.at(records.size - 22 - 20, 20);
  if (zip64End != (!locator.empty() && little(locator, 0, 4) == 0x07064b50)) fail("ZIP64 end records where not needed, or missing");
  if (zip64End && !locator.empty()) {
    const std::string_view zip64 = records.at(little(locator, 8, 8), 56);
    if (zip64.empty() || little(zip64, 0, 4) != 0x06064b50) return found + "no ZIP64 end record where the locator points";
    count = little(zip64, 32, 8);
    directorySize = little(zip64, 40, 8);
    directory = little(zip64, 48, 8);
  }
  if (count != entries.size()) fail("entry count " + std::to_string(count));
  uint64_t expectedOffset = 0;
  uint64_t at = directory;
  for (size_t i = 0; i < count && found.empty(); ++i) {
    const std::string what = "entry " + std::to_string(i) + ": ";
    const std::string_view central = records.at(at, 46);
    if (central.empty() || little(central, 0, 4) != 0x02014b50) return found + what + "no central record";
    const size_t nameLength = little(central, 28, 2);
    const size_t extraLength = little(central, 30, 2);
    const std::string_view record = records.at(at, 46 + nameLength + extraLength);
    if (record.empty()) return found + what + "a central record longer than its part";
    const std::string_view name = record.substr(46, nameLength);
    uint64_t size = little(central, 24, 4);
    uint64_t compressed = little(central, 20, 4);
    uint64_t offset = little(central, 42, 4);
    // The ZIP64 field holds exactly the fields whose 32-bit slots say 0xFFFFFFFF, in order.
    const bool wide = size == kMax32 || compressed == kMax32 || offset == kMax32;
    if (wide != (extraLength > 0)) fail(what + "a ZIP64 field where none overflowed, or none where one did");
    size_t extraAt = 46 + nameLength + 4;
    if (extraLength > 0 && little(record, 46 + nameLength, 2) != 1) fail(what + "the extra field is not ZIP64's");
    if (size == kMax32) {
      size = little(record, extraAt, 8);
      extraAt += 8;
    }
    if (compressed == kMax32) {
      compressed = little(record, extraAt, 8);
      extraAt += 8;
    }
    if (offset == kMax32) {
      offset = little(record, extraAt, 8);
      extraAt += 8;
    }
    if (extraLength > 0 && extraAt != 46 + nameLength + extraLength) fail(what + "the ZIP64 field's length");
    if ((compressed >= kMax32 || offset >= kMax32) != (little(central, 6, 2) == 45)) fail(what + "version needed");
    if (name != entries[i].name) fail(what + "name " + std::string(name));
    if (size != entries[i].size) fail(what + "size " + std::to_string(size));
    if (compressed != spanOf(size, crcAt)) fail(what + "compressed size " + std::to_string(compressed));
    if (offset != expectedOffset) fail(what + "lies at " + std::to_string(offset) + ", not " + std::to_string(expectedOffset));
    const uint64_t method = little(central, 10, 2);
    if (method != (crcAt == ZipWriter::CrcAt::header ? 0u : 8u)) fail(what + "method " + std::to_string(method));
    const uint64_t flags = little(central, 8, 2);
    if (method == 0 && (flags & 0x0008)) fail(what + "a stored entry with a data descriptor");
    const uint64_t crc = little(central, 16, 4);
    if (crc != Records::madeUpCrc(i, entries[i].size)) fail(what + "CRC in the directory");
    // The local header says the same of the entry.
    const std::string_view local = records.at(offset, 30);
    if (local.empty() || little(local, 0, 4) != 0x04034b50) return found + what + "no local header where the directory points";
    const size_t localNameLength = little(local, 26, 2);
    const size_t localExtraLength = little(local, 28, 2);
    const std::string_view header = records.at(offset, 30 + localNameLength + localExtraLength);
    if (header.empty()) return found + what + "a local header longer than its part";
    if (header.substr(30, localNameLength) != name) fail(what + "local name");
    if (little(local, 6, 2) != flags) fail(what + "local flags");
    if (little(local, 8, 2) != method) fail(what + "local method");
    if (little(local, 10, 4) != little(central, 12, 4)) fail(what + "local time");
    const bool descriptor = flags & 0x0008;
    if (little(local, 14, 4) != (descriptor ? 0 : crc)) fail(what + "local CRC");
    uint64_t localSize = little(local, 22, 4);
    uint64_t localCompressed = little(local, 18, 4);
    // A local ZIP64 field holds both sizes, or none.
    const bool localWide = localSize == kMax32 && localCompressed == kMax32;
    if (localWide != (localExtraLength > 0) || (!localWide && (localSize == kMax32 || localCompressed == kMax32))) {
      fail(what + "local ZIP64 field");
    }
    if (localWide) {
      if (little(header, 30 + localNameLength, 2) != 1 || localExtraLength != 20) fail(what + "the local extra field is not ZIP64's");
      localSize = little(header, 30 + localNameLength + 4, 8);
      localCompressed = little(header, 30 + localNameLength + 12, 8);
    }
    if (localWide != (compressed >= kMax32) || (localWide ? 45u : 20u) != little(local, 4, 2)) fail(what + "local version needed");
    if (localSize != size || localCompressed != compressed) fail(what + "local size " + std::to_string(localSize));
    expectedOffset = offset + header.size() + compressed;
    if (descriptor) {
      const size_t length = localWide ? 24 : 16;
      const std::string_view after = records.at(expectedOffset, length);
      const size_t width = localWide ? 8 : 4;
      if (after.empty() || little(after, 0, 4) != 0x08074b50 || little(after, 4, 4) != crc ||
          little(after, 8, width) != compressed || little(after, 8 + width, width) != size) {
        fail(what + "descriptor");
      }
      expectedOffset += length;
    }
    at += record.size();
  }
  if (expectedOffset != directory) fail("the directory does not follow the last entry");
  if (at != directory + directorySize) fail("directory size");
  return found;
}

// Where each of an entry's fields switches to ZIP64: at exactly 0xFFFFFFFF,
// the value that says "see the ZIP64 field", for a size, a local header's
// offset and the directory's offset (each laid out, none of it written).
TEST_F(ZipWriterTest, EveryLocalHeaderSaysWhatTheDirectorySaysAndZip64StartsAt0xFFFFFFFF) {
  constexpr uint64_t kMax32 = 0xffffffff;
  for (const auto crcAt : {ZipWriter::CrcAt::descriptor, ZipWriter::CrcAt::header}) {
    SCOPED_TRACE(crcAt == ZipWriter::CrcAt::header ? "CRCs in the local headers" : "CRCs in descriptors");
    const uint64_t descriptor = crcAt == ZipWriter::CrcAt::descriptor ? 16 : 0;
    // An entry named "a" of this size ends where the next one starts at `offset`.
    auto reaching = [&](uint64_t offset) { return sizeTaking(offset - 31 - descriptor, crcAt); };
    // An entry of this size takes exactly `span` bytes in the archive (in
    // DEFLATE blocks, more than its size).
    auto taking = [&](uint64_t span) { return sizeTaking(span, crcAt); };
    struct Case {
      const char* what;
      std::vector<ZipEntry> entries;
    } cases[] = {
        {"small and empty entries", {{"a.txt", 10, 1'700'000'000}, {"empty", 0, 0}, {"b.bin", 70'000, 0}}},
        {"a size of 0xFFFFFFFE", {{"big", kMax32 - 1, 0}, {"after", 3, 0}}},
        {"a size of 0xFFFFFFFF", {{"big", kMax32, 0}, {"after", 3, 0}}},
        {"a size past 4 GiB", {{"big", (5ull << 30) + 7, 0}, {"after", 3, 0}}},
        {"an entry taking 0xFFFFFFFE bytes", {{"big", taking(kMax32 - 1), 0}, {"after", 3, 0}}},
        {"an entry taking 0xFFFFFFFF bytes", {{"big", taking(kMax32), 0}, {"after", 3, 0}}},
        {"a header at 0xFFFFFFFE", {{"a", reaching(kMax32 - 1), 0}, {"next", 5, 0}, {"last", 0, 0}}},
        {"a header at 0xFFFFFFFF", {{"a", reaching(kMax32), 0}, {"next", 5, 0}, {"last", 0, 0}}},
        {"the directory at 0xFFFFFFFE", {{"a", reaching(kMax32 - 1), 0}}},
        {"the directory at 0xFFFFFFFF", {{"a", reaching(kMax32), 0}}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(disagreements(Records::of(c.entries, crcAt), c.entries, crcAt), "");
    }
  }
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
    EXPECT_EQ(writer.position(), writer.size()) << "where the writer says it is, skipped bytes counted";
    for (size_t i = 0; crcs && i < entries.size(); ++i) crcs->push_back(writer.crcOf(i));
    return out;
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

// With the CRCs in the local headers, an entry's bytes may reach the
// socket without the writer (the kernel sends them from the file): passed
// in pieces, they leave the same archive as bytes given, the writer says
// which entry's header comes next (its file is opened and checked before
// it), and where each entry's bytes end is where its pieces ended.
TEST_F(ZipWriterTest, BytesPassedByOthersLeaveTheSameArchiveAsBytesGiven) {
  const std::vector<ZipEntry> entries{{"a.txt", 3000, 0}, {"empty", 0, 0}, {"b.bin", 70'000, 0}, {"c.txt", 10, 0}};
  auto archiveOf = [&](bool passed) {
    ZipWriter writer(entries, ZipWriter::CrcAt::header);
    std::string out;
    std::vector<size_t> headers;
    for (;;) {
      if (auto next = writer.headerNext()) {
        headers.push_back(*next);
        if (!writer.crcKnown(*next)) writer.knowCrc(*next, crcOf(contentOf(*next, entries[*next].size)));
      }
      ZipWriter::Part part = writer.next();
      if (part.kind == ZipWriter::Part::Kind::end) break;
      if (part.kind == ZipWriter::Part::Kind::bytes) {
        out += part.bytes;
        continue;
      }
      const std::string bytes = contentOf(part.entry, part.length);
      for (size_t at = 0; at < bytes.size(); at += 4096) {
        const std::string_view piece = std::string_view(bytes).substr(at, 4096);
        if (passed) {
          writer.passData(piece.size());
        } else {
          writer.addData(piece);
        }
      }
      out += bytes;
      EXPECT_EQ(writer.position(), writer.dataEndOf(part.entry));
      EXPECT_EQ(out.size(), writer.dataEndOf(part.entry));
    }
    // Each header named once, in order; the empty entry's too (its CRC is known without bytes).
    EXPECT_EQ(headers.size(), entries.size());
    for (size_t i = 1; i < headers.size(); ++i) EXPECT_GT(headers[i], headers[i - 1]);
    return out;
  };
  const std::string given = archiveOf(false);
  EXPECT_TRUE(archiveOf(true) == given);
  EXPECT_EQ(given.size(), ZipWriter(entries, ZipWriter::CrcAt::header).size());

  ZipWriter descriptors(entries);
  EXPECT_EQ(descriptors.headerNext(), std::optional<size_t>(0));
  descriptors.next();
  EXPECT_EQ(descriptors.next().kind, ZipWriter::Part::Kind::data);
  EXPECT_THROW(descriptors.passData(1), std::logic_error) << "a descriptor's CRC needs the bytes";
  ZipWriter header(entries, ZipWriter::CrcAt::header);
  header.knowCrc(0, crcOf(contentOf(0, 3000)));
  header.next();
  header.next();
  EXPECT_THROW(header.passData(3001), std::logic_error);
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
