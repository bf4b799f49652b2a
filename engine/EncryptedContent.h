#pragma once
// What an end-to-end encrypted send carries (docs/e2e.md, "On the server"):
// the link secret, the sealed file list that travels as stream 0, and each
// file's record stream as stream i + 1, announced by its position and its
// ciphertext size. EncryptedSend is made once, before the key is asked for;
// the upload reads each stream from it at any ciphertext offset, so that a
// cut upload goes on from where the file server says it stopped.
//
// Easy to get wrong: a stream resumed must be the same bytes as before, so
// the salts (the stream headers) are chosen once here and never again; and
// the plaintext is read as it is sent, so a file that changed since it was
// measured ends its stream early (the upload then says that it changed)
// instead of sending other bytes than those announced.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/FileList.h"
#include "e2e/RecordStream.h"
#include "engine/UploadFileInfo.h"
#include "platform/core/Result.h"
#include "platform/storage/Stream.h"

namespace fv {

// Opens a plaintext at an offset.
using PlaintextOpener = std::function<std::unique_ptr<platform::InputStream>(std::uint64_t offset)>;

// The ciphertext of one record stream from any offset, encrypted as it is
// read. The plaintext must have exactly `plaintextSize` bytes: one that ends
// early or goes on past it ends this stream early (a read of 0 before the
// ciphertext's size), so that no other bytes than those announced are sent.
class EncryptingInputStream final : public platform::InputStream {
 public:
  EncryptingInputStream(const e2e::Secret& transferSecret, e2e::Part part, e2e::StreamHeader header,
                        std::uint64_t plaintextSize, std::uint64_t ciphertextOffset, PlaintextOpener openPlaintext);

 private:
  platform::Status doOpen() override;
  void doClose() override;
  platform::Result<std::size_t> doRead(std::uint8_t* buffer, std::size_t max) override;
  // The ciphertext size of the next record, 0 once the stream has ended.
  std::size_t nextRecordSize() const;
  // Reads the next record's content into `at` and seals it there (room for
  // nextRecordSize() bytes): its size, 0 when the plaintext turned out
  // shorter or longer than measured (the stream then ends short), or the
  // plaintext's read error.
  platform::Result<std::size_t> makeRecordAt(std::uint8_t* at);

  e2e::Secret transferSecret_;
  e2e::Part part_;
  e2e::StreamHeader header_;
  std::uint64_t plaintextSize_;
  std::uint64_t offset_;
  PlaintextOpener openPlaintext_;

  std::unique_ptr<platform::InputStream> plaintext_;
  std::optional<e2e::RecordEncryptor> encryptor_;
  std::uint64_t plaintextRead_ = 0;
  std::uint64_t skip_ = 0;  // ciphertext before the offset, in the first record made
  // The header, a record the reader's buffer has no room for, or the one
  // a resume starts inside; records that fit are made in the reader's
  // buffer itself.
  platform::Bytes pending_;
  std::size_t pendingAt_ = 0;
  bool ended_ = false;
  std::optional<platform::Error> failed_;  // a read failed: every later read fails
};

class EncryptedSend {
 public:
  // Measures the files (their size and time as they are now), draws the
  // link secret and the salts, and seals the file list. Each file is listed
  // under its name (a "/"-separated path for a folder's files).
  static platform::Result<std::shared_ptr<const EncryptedSend>> prepare(const std::vector<UploadFileInfo>& files);

  // The link's fragment: b64u of the link secret.
  std::string fragment() const;
  // Stream 0 and one stream a file.
  std::size_t streamCount() const { return 1 + entries_.size(); }
  std::uint64_t streamSize(std::size_t stream) const { return sizes_[stream]; }
  // The plaintext size of a file's stream (the list's: its sealed size).
  std::uint64_t contentSize(std::size_t stream) const {
    return stream == 0 ? sizes_[0] : *entries_[stream - 1].size;
  }
  // The ciphertext of stream `stream` from `offset`.
  std::unique_ptr<platform::InputStream> openStream(std::size_t stream, std::uint64_t offset) const;

 private:
  EncryptedSend() = default;

  e2e::Secret linkSecret_;
  e2e::Secret transferSecret_;
  platform::Bytes sealedList_;
  std::vector<e2e::FileEntry> entries_;
  std::vector<e2e::StreamHeader> headers_;
  std::vector<PlaintextOpener> sources_;
  std::vector<std::uint64_t> sizes_;  // ciphertext, stream 0 first
};

// The streams' names on the wire: their positions.
std::string streamName(std::size_t stream);

}  // namespace fv
