#include "engine/EncryptedContent.h"

#include <cerrno>
#include <cstring>

#include "e2e/E2eError.h"
#include "e2e/KeySchedule.h"
#include "e2e/Keys.h"
#include "platform/core/Try.h"
#include "platform/security/SecureMemory.h"
#include "platform/storage/FileError.h"
#include "platform/storage/FileManager.h"

namespace fv {

std::string streamName(std::size_t stream) { return std::to_string(stream); }

// --- EncryptingInputStream -------------------------------------------------------

EncryptingInputStream::EncryptingInputStream(const e2e::Secret& transferSecret, e2e::Part part,
                                             e2e::StreamHeader header, std::uint64_t plaintextSize,
                                             std::uint64_t ciphertextOffset, PlaintextOpener openPlaintext)
    : transferSecret_(transferSecret.copy()),
      part_(part),
      header_(header),
      plaintextSize_(plaintextSize),
      offset_(ciphertextOffset),
      openPlaintext_(std::move(openPlaintext)) {}

platform::Status EncryptingInputStream::doOpen() {
  const e2e::StreamLayout layout{header_.recordSize};
  if (offset_ >= layout.ciphertextSize(plaintextSize_)) {
    ended_ = true;
    return {};
  }
  std::uint64_t firstRecord = 0;
  if (offset_ < e2e::kStreamHeaderSize) {
    // The header is sent first, from the offset inside it.
    const platform::Bytes header = header_.encode();
    pending_.assign(header.begin() + static_cast<std::ptrdiff_t>(offset_), header.end());
  } else {
    // A record is made whole and sent from the offset inside it: the same
    // bytes as before, since its key and nonce are fixed by its number.
    firstRecord = (offset_ - e2e::kStreamHeaderSize) / header_.recordSize;
    skip_ = offset_ - layout.recordOffset(firstRecord);
  }
  plaintextRead_ = firstRecord * layout.contentPerRecord();
  plaintext_ = openPlaintext_(plaintextRead_);
  if (!plaintext_) return platform::posixError(ENOENT);
  plaintext_->open();
  if (plaintext_->status() == platform::StreamStatus::Error) {
    return plaintext_->streamError().value_or(platform::posixError(EIO));
  }
  encryptor_.emplace(transferSecret_, part_, header_, firstRecord);
  return {};
}

void EncryptingInputStream::doClose() {
  if (plaintext_) plaintext_->close();
  plaintext_.reset();
  // A closed stream is neither read nor opened again: its encryptor (the
  // stream key and two record-sized buffers, 128 KiB) goes now, not with
  // the stream. A run of files keeps each file's stream until its turn,
  // and hundreds of encryptors held there grew the heap by fresh, zeroed
  // pages a file.
  encryptor_.reset();
  platform::Bytes().swap(pending_);
  pendingAt_ = 0;
}

std::size_t EncryptingInputStream::nextRecordSize() const {
  if (ended_) return 0;
  const std::uint64_t left = plaintextSize_ - plaintextRead_;
  const std::uint64_t content = std::min<std::uint64_t>(left, header_.recordSize - e2e::kRecordOverhead);
  return static_cast<std::size_t>(content) + e2e::kRecordOverhead;
}

platform::Result<std::size_t> EncryptingInputStream::makeRecordAt(std::uint8_t* at) {
  const std::size_t content = nextRecordSize() - e2e::kRecordOverhead;
  std::size_t got = 0;
  while (got < content) {
    const std::ptrdiff_t count = plaintext_->read(at + got, content - got);
    if (count <= 0) {
      // Nothing of the record is sent: its content read so far does not
      // stay in the reader's buffer either.
      platform::secureZero(std::span<std::uint8_t>(at, got));
      if (count < 0) return plaintext_->streamError().value_or(platform::posixError(EIO));
      // A plaintext shorter than measured ends the stream short of its size.
      ended_ = true;
      return 0;
    }
    got += static_cast<std::size_t>(count);
  }
  plaintextRead_ += content;
  const bool last = plaintextRead_ == plaintextSize_;
  if (last) {
    // Longer than measured: the last record is never made, so the stream
    // ends short of its size.
    std::uint8_t beyond = 0;
    const std::ptrdiff_t more = plaintext_->read(&beyond, 1);
    ended_ = true;
    if (more != 0) platform::secureZero(std::span<std::uint8_t>(at, content));
    if (more < 0) return plaintext_->streamError().value_or(platform::posixError(EIO));
    if (more > 0) return 0;
  }
  encryptor_->sealInPlace(at, content, last ? e2e::RecordEncryptor::Mark::Last : e2e::RecordEncryptor::Mark::MoreFollows);
  return content + e2e::kRecordOverhead;
}

platform::Result<std::size_t> EncryptingInputStream::doRead(std::uint8_t* buffer, std::size_t max) {
  if (failed_) return *failed_;
  for (;;) {
    if (pendingAt_ < pending_.size()) {
      if (skip_ > 0) {
        const std::uint64_t skipped = std::min<std::uint64_t>(skip_, pending_.size() - pendingAt_);
        pendingAt_ += static_cast<std::size_t>(skipped);
        skip_ -= skipped;
        continue;
      }
      const std::size_t count = std::min(max, pending_.size() - pendingAt_);
      std::memcpy(buffer, pending_.data() + pendingAt_, count);
      pendingAt_ += count;
      return count;
    }
    pending_.clear();
    pendingAt_ = 0;
    if (ended_) return 0;
    // As many whole records as the reader's buffer holds, each read and
    // sealed where the reader takes it from: the plaintext's only copy
    // before the socket's.
    std::size_t made = 0;
    while (skip_ == 0 && !ended_ && max - made >= nextRecordSize()) {
      auto count = makeRecordAt(buffer + made);
      if (!count) {
        // The plaintext's position is lost inside a record: the stream
        // fails for good (never a record of other bytes under the same
        // nonce), after the whole records made before it.
        failed_ = count.error();
        if (made > 0) return made;
        return count;
      }
      made += *count;
    }
    if (made > 0 || ended_) return made;
    // No room for a whole record, or a resume inside one: it is made aside.
    pending_.resize(nextRecordSize());
    auto count = makeRecordAt(pending_.data());
    if (!count) {
      failed_ = count.error();
      pending_.clear();
      return count;
    }
    pending_.resize(*count);
  }
}

// --- EncryptedSend ------------------------------------------------------------------

platform::Result<std::shared_ptr<const EncryptedSend>> EncryptedSend::prepare(
    const std::vector<UploadFileInfo>& files) {
  std::shared_ptr<EncryptedSend> send(new EncryptedSend());
  send->linkSecret_ = FERRO_TRY(e2e::newLinkSecret());
  send->transferSecret_ = e2e::transferSecretFromLink(send->linkSecret_);
  send->sizes_.push_back(0);
  for (const auto& file : files) {
    e2e::FileEntry entry;
    entry.path = file.name();
    PlaintextOpener source;
    if (const auto& path = file.path()) {
      // What the upload will read: a link's target, not the link itself.
      auto attributes = platform::FileManager::attributesOfTarget(*path);
      if (!attributes) return platform::posixError(ENOENT);
      entry.size = attributes->size;
      entry.modified = static_cast<std::int64_t>(attributes->modificationDate.secondsSince1970);
      source = [path = *path](std::uint64_t offset) -> std::unique_ptr<platform::InputStream> {
        return std::make_unique<platform::FileInputStream>(path, offset);
      };
    } else if (const auto& asset = file.asset()) {
      entry.size = asset->size();
      entry.modified = static_cast<std::int64_t>(asset->date().secondsSince1970);
      source = [asset = *asset](std::uint64_t offset) { return asset.openStream(offset); };
    } else {
      return platform::posixError(ENOENT);
    }
    auto header = e2e::StreamHeader::random();
    if (!header) return e2e::e2eError(e2e::E2eErrorCode::RandomFailed, "the system's random source failed");
    entry.salt = header->salt;
    send->sizes_.push_back(e2e::StreamLayout{header->recordSize}.ciphertextSize(*entry.size));
    send->headers_.push_back(*header);
    send->sources_.push_back(std::move(source));
    send->entries_.push_back(std::move(entry));
  }
  send->sealedList_ = FERRO_TRY(e2e::sealFileList(send->transferSecret_, send->entries_));
  send->sizes_[0] = send->sealedList_.size();
  return std::shared_ptr<const EncryptedSend>(std::move(send));
}

std::string EncryptedSend::fragment() const { return e2e::b64u(linkSecret_.view()); }

std::unique_ptr<platform::InputStream> EncryptedSend::openStream(std::size_t stream, std::uint64_t offset) const {
  if (stream == 0) {
    const std::size_t from = static_cast<std::size_t>(std::min<std::uint64_t>(offset, sealedList_.size()));
    return std::make_unique<platform::MemoryInputStream>(
        platform::Bytes(sealedList_.begin() + static_cast<std::ptrdiff_t>(from), sealedList_.end()));
  }
  const std::size_t index = stream - 1;
  if (index >= entries_.size()) return nullptr;
  return std::make_unique<EncryptingInputStream>(transferSecret_, e2e::Part::file(static_cast<std::uint32_t>(index)),
                                                 headers_[index], *entries_[index].size, offset, sources_[index]);
}

}  // namespace fv
