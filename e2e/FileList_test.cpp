// The file list as outside input: paths that could leave the receiver's
// folder, and lists this version does not read.

#include <gtest/gtest.h>

#include "e2e/E2eError.h"
#include "e2e/FileList.h"
#include "e2e/RecordStream.h"

namespace fv::e2e {
namespace {

using platform::Bytes;

// Every byte is 3. FileList, AListSealedUnderAnotherSecretDoesNotOpen opens with all 4s to get a
// different secret.
Secret listSecret() { return Secret(Bytes(kTransferSecretSize, 3)); }

FileEntry entry(std::string path) {
  FileEntry file;
  file.path = std::move(path);
  // Every entry has a size, a time and a salt of all 9s, so each test changes only the field it is
  // about.
  file.size = 12;
  file.modified = 1700000000;
  file.salt.fill(9);
  return file;
}

platform::Result<std::vector<FileEntry>> listOf(const std::string& json) {
  // Appends spaces as the padding would, so the parser is tested on text that carries trailing
  // whitespace.
  return parseFileList(platform::toBytes(json + "   "));
}

TEST(FileList, ManyFilesRoundTripPaddedToAPowerOfTwo) {
  for (std::size_t count : {0, 1, 10, 500}) {
    std::vector<FileEntry> files;
    for (std::size_t i = 0; i < count; ++i) {
      // i % 7 makes many files share a folder, and the two bytes form a UTF-8 é, testing non-ASCII
      // paths.
      files.push_back(entry("folder " + std::to_string(i % 7) + "/file \xC3\xA9 " + std::to_string(i) + ".txt"));
    }
    // Removing the last entry's size checks that a missing size survives the round trip as
    // missing.
    if (count > 0) files.back().size.reset();
    Bytes plaintext = fileListPlaintext(files).value();
    EXPECT_GE(plaintext.size(), kMinFileListPadding);
    // A power of two has a single bit set, so x & (x - 1) is 0. For example, 1024 & 1023 == 0.
    EXPECT_EQ(plaintext.size() & (plaintext.size() - 1), 0u) << count;
    platform::Result<std::vector<FileEntry>> back = openFileList(listSecret(), sealFileList(listSecret(), files).value());
    ASSERT_TRUE(back.ok()) << count;
    EXPECT_EQ(*back, files) << count;
  }
}

TEST(FileList, UnsafePathsAreRefused) {
  const char* paths[] = {"",      "/etc/passwd", "a//b",  "a/",     "a/./b",     "../x",
                         "a/..",  "..",          ".",     "a\\b",   "a\\u0000b", "a\\u001bb",
                         "a\\u007fb"};
  for (const char* path : paths) {
    platform::Result<std::vector<FileEntry>> list =
        listOf(std::string("{\"v\":1,\"files\":[{\"path\":\"") + path + "\",\"modified\":0,\"salt\":\"CQkJCQkJCQkJCQkJCQkJCQ\"}]}");
    ASSERT_FALSE(list.ok()) << path;
    EXPECT_EQ(e2eErrorCode(list.error()), static_cast<long>(E2eErrorCode::DamagedFileList)) << path;
  }
}

// What no reader would take is refused when the list is made, naming the
// file (its control characters shown escaped), so that a sender says so
// before a key is made rather than every receiver failing afterwards.
TEST(FileList, AListNoReaderWouldTakeIsRefusedWhenMadeNamingTheFile) {
  struct Case {
    std::vector<std::string> paths;
    std::string named;
  };
  const Case cases[] = {
      {{"ok.txt", std::string("bell\x07.txt")}, "\"bell\\x07.txt\""},
      {{"tab\there"}, "\"tab\\there\""},
      {{"a\\b"}, "\"a\\\\b\""},
      {{"a/../b"}, "\"a/../b\""},
      {{""}, "\"\""},
      {{"dir/x.txt", "dir/x.txt"}, "\"dir/x.txt\""},
  };
  for (const Case& c : cases) {
    std::vector<FileEntry> files;
    for (const std::string& path : c.paths) files.push_back(entry(path));
    // sealFileList runs fileListPlaintext first, so both must give the same refusal naming the
    // file.
    for (auto made : {fileListPlaintext(files), sealFileList(listSecret(), files)}) {
      ASSERT_FALSE(made.ok()) << c.named;
      EXPECT_EQ(e2eErrorCode(made.error()), static_cast<long>(E2eErrorCode::DamagedFileList)) << c.named;
      EXPECT_NE(made.error().localizedDescription().find(c.named), std::string::npos)
          << made.error().localizedDescription();
    }
  }
}

TEST(FileList, ListsThisVersionDoesNotReadAreRefused) {
  const std::string salt = "\"salt\":\"CQkJCQkJCQkJCQkJCQkJCQ\"";
  // what[i] labels lists[i]; the two arrays must keep the same order and length.
  const char* what[] = {"not JSON", "an array", "version 2", "no files", "files not an array", "a file not an object",
                        "a negative size", "a size as text", "no time", "no salt", "a short salt",
                        "the same path twice"};
  std::string lists[] = {
      "{v:1}",
      "[]",
      "{\"v\":2,\"files\":[]}",
      "{\"v\":1}",
      "{\"v\":1,\"files\":{}}",
      "{\"v\":1,\"files\":[1]}",
      "{\"v\":1,\"files\":[{\"path\":\"a\",\"size\":-1,\"modified\":0," + salt + "}]}",
      "{\"v\":1,\"files\":[{\"path\":\"a\",\"size\":\"1\",\"modified\":0," + salt + "}]}",
      "{\"v\":1,\"files\":[{\"path\":\"a\"," + salt + "}]}",
      "{\"v\":1,\"files\":[{\"path\":\"a\",\"modified\":0}]}",
      "{\"v\":1,\"files\":[{\"path\":\"a\",\"modified\":0,\"salt\":\"CQkJ\"}]}",
      "{\"v\":1,\"files\":[{\"path\":\"a\",\"modified\":0," + salt + "},{\"path\":\"a\",\"modified\":0," + salt + "}]}",
  };
  for (std::size_t i = 0; i < std::size(lists); ++i) {
    platform::Result<std::vector<FileEntry>> list = listOf(lists[i]);
    ASSERT_FALSE(list.ok()) << what[i];
    EXPECT_EQ(e2eErrorCode(list.error()), static_cast<long>(E2eErrorCode::DamagedFileList)) << what[i];
  }
  // Members a later version adds are passed over.
  EXPECT_TRUE(listOf("{\"v\":1,\"more\":1,\"files\":[{\"path\":\"a\",\"modified\":0,\"x\":[]," + salt + "}]}").ok());
}

TEST(FileList, AListSealedUnderAnotherSecretDoesNotOpen) {
  Bytes sealed = sealFileList(listSecret(), {entry("a.txt")}).value();
  platform::Result<std::vector<FileEntry>> list = openFileList(Secret(Bytes(kTransferSecretSize, 4)), sealed);
  ASSERT_FALSE(list.ok());
  // Under the wrong secret, records fail to authenticate. The error is therefore DamagedStream,
  // raised before anything is parsed as a list.
  EXPECT_EQ(e2eErrorCode(list.error()), static_cast<long>(E2eErrorCode::DamagedStream));
}

}  // namespace
}  // namespace fv::e2e

namespace fv::e2e {
namespace {

// A server that stores a file must hand back the upload the list names, of
// the size the list states: an older upload of the same file, or one made
// longer or shorter, is refused, the longer one before its extra bytes.
TEST(FileList, AFileIsHeldToWhatTheListSaysOfIt) {
  Secret ts = listSecret();
  // Builds a stream for file index 2 with all salt bytes set to saltByte and size bytes of 'a'.
  // The index matches the 2 passed to listedFileDecryptor below.
  auto upload = [&](std::uint8_t saltByte, std::size_t size) {
    StreamHeader header;
    header.salt.fill(saltByte);
    header.recordSize = 33;
    Bytes stream = header.encode();
    RecordEncryptor encryptor(ts, Part::file(2), header);
    encryptor.update(Bytes(size, 0x61), stream);
    encryptor.finish(stream);
    return stream;
  };
  FileEntry listed = entry("a.txt");
  listed.salt.fill(9);
  listed.size = 40;
  FileEntry unsized = listed;
  unsized.size.reset();
  struct Case {
    const char* what;
    const FileEntry& entry;
    Bytes stream;
    bool accepted;
    // The most plaintext a refused stream may have released before it was stopped.
    std::size_t mostReleased;
  };
  Case cases[] = {
      {"the listed upload", listed, upload(9, 40), true, 40},
      {"another upload of the file", listed, upload(8, 40), false, 0},
      {"longer than listed", listed, upload(9, 50), false, 32},
      {"shorter than listed", listed, upload(9, 30), false, 30},
      {"no size listed", unsized, upload(9, 50), true, 50},
  };
  for (const Case& c : cases) {
    RecordDecryptor decryptor = listedFileDecryptor(ts, 2, c.entry);
    Bytes out;
    platform::Status status = decryptor.update(c.stream, out);
    if (status.ok()) status = decryptor.finish(out);
    EXPECT_EQ(status.ok(), c.accepted) << c.what;
    EXPECT_LE(out.size(), c.mostReleased) << c.what;
  }
  // Resumed with the header of another upload: refused before any record.
  StreamHeader other;
  other.salt.fill(8);
  other.recordSize = 33;
  Bytes stream = upload(8, 40);
  // The list says the salt is all 9s but the supplied header's salt is all 8s, so the first update
  // is refused and nothing is released.
  RecordDecryptor resumed = listedFileDecryptor(ts, 2, listed, other, 1);
  Bytes out;
  EXPECT_FALSE(resumed.update(Bytes(stream.begin() + 21 + 33, stream.end()), out).ok());
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace fv::e2e
