#include "engine/EncryptedContent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "e2e/FileList.h"
#include "e2e/KeySchedule.h"
#include "engine/EngineTestSupport.h"
#include "platform/storage/FileError.h"

namespace fv {
namespace {

constexpr std::uint64_t kContent = e2e::kDefaultRecordSize - e2e::kRecordOverhead;

// Everything a stream gives from its start, read `bufferSize` bytes at a
// time (the network layer's upload buffer is 512 KiB: records are sealed in
// it when they fit, made aside when not).
platform::Bytes readAll(platform::InputStream& stream, std::size_t bufferSize = 10'000) {
  platform::Bytes all;
  stream.open();
  platform::Bytes buffer(bufferSize);
  for (;;) {
    const std::ptrdiff_t count = stream.read(buffer.data(), buffer.size());
    if (count <= 0) break;
    all.insert(all.end(), buffer.begin(), buffer.begin() + count);
  }
  stream.close();
  return all;
}

constexpr std::size_t kRs = e2e::kDefaultRecordSize;
// Smaller than a record, one record and a part, the network layer's.
constexpr std::size_t kReaderSizes[] = {4096, kRs - 1, kRs, kRs + 100, 512 * 1024};

// A plaintext that fails after `good` bytes (a disk error, a photo library
// gone), and would go on after if asked again.
class FailingPlaintext final : public platform::InputStream {
 public:
  FailingPlaintext(platform::Bytes bytes, std::size_t good) : bytes_(std::move(bytes)), good_(good) {}

 private:
  platform::Status doOpen() override { return {}; }
  platform::Result<std::size_t> doRead(std::uint8_t* buffer, std::size_t max) override {
    if (at_ == good_ && !failedOnce_) {
      failedOnce_ = true;
      return platform::posixError(EIO);
    }
    const std::size_t limit = at_ < good_ ? good_ : bytes_.size();
    const std::size_t count = std::min(max, limit - at_);
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), count, buffer);
    at_ += count;
    return count;
  }
  platform::Bytes bytes_;
  std::size_t good_;
  std::size_t at_ = 0;
  bool failedOnce_ = false;
};

platform::Bytes fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return platform::Bytes(std::istreambuf_iterator<char>(in), {});
}

// The transfer secret the receiver of the link derives from its fragment.
e2e::Secret receiversSecret(const EncryptedSend& send) {
  const auto linkSecret = e2e::fromB64u(send.fragment());
  EXPECT_TRUE(linkSecret && linkSecret->size() == 16u) << send.fragment();
  return e2e::transferSecretFromLink(e2e::Secret(linkSecret.value_or(platform::Bytes(16))));
}

class EncryptedContentTest : public ::testing::Test {
 protected:
  std::string file(const std::string& name, std::uint64_t size, std::uint32_t seed) {
    const std::string path = dir.file(name).string();
    fvtest::writeTestFile(path, size, seed);
    return path;
  }
  fvtest::TemporaryDirectory dir{"encrypted-content"};
};

TEST_F(EncryptedContentTest, TheReceiverOfTheLinkOpensTheListAndEveryFileAroundRecordBoundaries) {
  const std::uint64_t sizes[] = {0, 1, kContent - 1, kContent, kContent + 1, 3 * kContent};
  std::vector<UploadFileInfo> files;
  for (std::size_t i = 0; i < std::size(sizes); ++i)
    files.emplace_back("folder/file" + std::to_string(i), file("f" + std::to_string(i), sizes[i], 40 + i));
  auto prepared = EncryptedSend::prepare(files);
  ASSERT_TRUE(prepared.ok());
  const EncryptedSend& send = **prepared;
  ASSERT_EQ(send.streamCount(), files.size() + 1);

  const e2e::Secret secret = receiversSecret(send);
  const platform::Bytes sealed = readAll(*send.openStream(0, 0));
  ASSERT_EQ(sealed.size(), send.streamSize(0));
  auto listed = e2e::openFileList(secret, sealed);
  ASSERT_TRUE(listed.ok()) << listed.error().localizedDescription();
  ASSERT_EQ(listed->size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(sizes[i]);
    const e2e::FileEntry& entry = (*listed)[i];
    EXPECT_EQ(entry.path, files[i].name());
    EXPECT_EQ(entry.size, sizes[i]);
    EXPECT_EQ(send.contentSize(i + 1), sizes[i]);
    const platform::Bytes stream = readAll(*send.openStream(i + 1, 0));
    EXPECT_EQ(stream.size(), send.streamSize(i + 1)) << "the size announced is the size sent";
    auto decryptor = e2e::listedFileDecryptor(secret, static_cast<std::uint32_t>(i), entry);
    platform::Bytes content;
    ASSERT_TRUE(decryptor.update(stream, content).ok());
    ASSERT_TRUE(decryptor.finish(content).ok());
    EXPECT_EQ(content, fileBytes(*files[i].path()));
  }
}

TEST_F(EncryptedContentTest, AStreamTakenUpAtAnyOffsetIsTheSameBytesAsFromItsStart) {
  const std::string path = file("big", 3 * kContent + 100, 7);
  auto prepared = EncryptedSend::prepare({UploadFileInfo("big", path)});
  ASSERT_TRUE(prepared.ok());
  const EncryptedSend& send = **prepared;
  const platform::Bytes whole = readAll(*send.openStream(1, 0));
  const std::uint64_t rs = e2e::kDefaultRecordSize;
  const std::uint64_t offsets[] = {1, 20, 21, 22, 21 + rs - 1, 21 + rs, 21 + rs + 5, 21 + 3 * rs, whole.size() - 1,
                                   whole.size()};
  for (const std::uint64_t offset : offsets) {
    SCOPED_TRACE(offset);
    const platform::Bytes rest = readAll(*send.openStream(1, offset));
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), whole.begin() + static_cast<std::ptrdiff_t>(offset),
                           whole.end()) &&
                rest.size() == whole.size() - offset);
  }
  // Read in buffers of every size, from the start and from inside records.
  for (const std::size_t reader : kReaderSizes) {
    for (const std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{20}, 21 + rs + 5, 21 + 3 * rs}) {
      SCOPED_TRACE("reader " + std::to_string(reader) + ", offset " + std::to_string(offset));
      const platform::Bytes rest = readAll(*send.openStream(1, offset), reader);
      EXPECT_TRUE(rest.size() == whole.size() - offset &&
                  std::equal(rest.begin(), rest.end(), whole.begin() + static_cast<std::ptrdiff_t>(offset)));
    }
  }
  // The list too, from inside it.
  const platform::Bytes list = readAll(*send.openStream(0, 0));
  const platform::Bytes listRest = readAll(*send.openStream(0, 100));
  EXPECT_TRUE(std::equal(listRest.begin(), listRest.end(), list.begin() + 100, list.end()));
}

TEST_F(EncryptedContentTest, AFileThatChangedSizeEndsItsStreamShortNeverWithOtherBytes) {
  struct Case {
    const char* what;
    std::uint64_t now;
  } cases[] = {{"shorter", kContent + 10}, {"longer", kContent + 30}, {"longer by a record", 3 * kContent}};
  for (const auto& c : cases) {
    for (const std::size_t reader : {std::size_t{10'000}, std::size_t{512 * 1024}}) {
      SCOPED_TRACE(std::string(c.what) + ", reader " + std::to_string(reader));
      const std::string path = file("changing", kContent + 20, 3);
      auto prepared = EncryptedSend::prepare({UploadFileInfo("changing", path)});
      ASSERT_TRUE(prepared.ok());
      fvtest::writeTestFile(path, c.now, 3);
      const platform::Bytes stream = readAll(*(*prepared)->openStream(1, 0), reader);
      EXPECT_LT(stream.size(), (*prepared)->streamSize(1)) << "the upload then says the file changed";
    }
  }
}

// A plaintext read that fails inside a record leaves its position lost: the
// stream gives the whole records before it and then fails for good, never
// a record made of other bytes under the same record number.
TEST_F(EncryptedContentTest, AFailedPlaintextReadEndsTheStreamForGoodAfterTheRecordsBeforeIt) {
  platform::Bytes plaintext(3 * kContent);
  for (std::size_t i = 0; i < plaintext.size(); ++i) plaintext[i] = static_cast<std::uint8_t>(i * 31 + 5);
  auto header = e2e::StreamHeader::random();
  ASSERT_TRUE(header);
  const e2e::Secret secret(platform::Bytes(e2e::kTransferSecretSize, 9));
  const auto part = e2e::Part::file(0);
  for (const std::size_t reader : kReaderSizes) {
    SCOPED_TRACE(reader);
    EncryptingInputStream stream(secret, part, *header, plaintext.size(), 0, [&](std::uint64_t offset) {
      EXPECT_EQ(offset, 0u);
      return std::make_unique<FailingPlaintext>(plaintext, kContent + 100);
    });
    stream.open();
    platform::Bytes got;
    platform::Bytes buffer(reader);
    std::ptrdiff_t count = 0;
    while ((count = stream.read(buffer.data(), buffer.size())) > 0) got.insert(got.end(), buffer.begin(), buffer.begin() + count);
    EXPECT_EQ(count, -1);
    EXPECT_EQ(stream.read(buffer.data(), buffer.size()), -1) << "and stays failed";
    // The content of the record it could not finish, read into the
    // reader's buffer, was not left there.
    const auto unsent = plaintext.begin() + static_cast<std::ptrdiff_t>(kContent);
    EXPECT_EQ(std::search(buffer.begin(), buffer.end(), unsent, unsent + 100), buffer.end());
    // What was given is the header and the first record, which open.
    ASSERT_EQ(got.size(), e2e::kStreamHeaderSize + kRs);
    e2e::RecordDecryptor decryptor(secret, part);
    platform::Bytes opened;
    ASSERT_TRUE(decryptor.update(got, opened).ok());
    EXPECT_EQ(opened, platform::Bytes(plaintext.begin(), plaintext.begin() + kContent));
  }
}

}  // namespace
}  // namespace fv
