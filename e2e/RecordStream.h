#pragma once
// The record stream that carries a file's content (and the file list): a
// 21-byte header (salt, record size), then records of `rs` bytes each
// sealed with AES-128-GCM under the stream's key and a nonce from the
// record's number, the last one marked. Fed in pieces of any size, both
// sides hand out whole records only.
//
// Easy to get wrong: the decryptor's output is verified record by record,
// but a stream is only whole when finish() succeeds; a receiver writes to a
// temporary file and keeps it only then. Once a decryptor has refused, it
// refuses everything after. Resuming needs the header the stream started
// with: the salt is the key.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "e2e/AesGcm.h"
#include "e2e/E2eError.h"
#include "e2e/KeySchedule.h"
#include "platform/core/Result.h"

namespace fv::e2e {

inline constexpr std::size_t kStreamHeaderSize = 21;
inline constexpr std::uint32_t kDefaultRecordSize = 65536 + 17;
inline constexpr std::uint32_t kMinRecordSize = 18;
inline constexpr std::uint32_t kMaxRecordSize = (1u << 20) + 17;
inline constexpr std::size_t kRecordOverhead = 17;  // the delimiter and the tag

struct StreamHeader {
  std::array<std::uint8_t, kStreamSaltSize> salt{};
  std::uint32_t recordSize = kDefaultRecordSize;

  platform::Bytes encode() const;
  // Nothing when the bytes are not a header this version reads.
  static std::optional<StreamHeader> decode(platform::ByteView bytes);
  // A header with a fresh random salt; nothing when the source fails.
  static std::optional<StreamHeader> random(std::uint32_t recordSize = kDefaultRecordSize);
};

// Where plaintext and ciphertext meet (docs/e2e.md, "Offsets").
struct StreamLayout {
  std::uint32_t recordSize = kDefaultRecordSize;

  std::uint64_t contentPerRecord() const { return recordSize - kRecordOverhead; }
  std::uint64_t recordCount(std::uint64_t plaintextSize) const;
  std::uint64_t ciphertextSize(std::uint64_t plaintextSize) const;
  // Nothing for a size no stream has.
  std::optional<std::uint64_t> plaintextSize(std::uint64_t ciphertextSize) const;
  // The plaintext of `streams` streams whose ciphertexts add up to
  // `totalCiphertext`, when only the total is known (a key's offer): over
  // the true figure by less than one record's overhead a stream, never under.
  std::uint64_t plaintextOfStreams(std::uint64_t totalCiphertext, std::uint64_t streams) const;
  std::uint64_t recordOffset(std::uint64_t record) const { return kStreamHeaderSize + record * recordSize; }
  std::uint64_t recordOfPlaintextOffset(std::uint64_t offset) const { return offset / contentPerRecord(); }
};

// Receives each record as it is made (the encryptor: a sealed record; the
// decryptor: a verified record's content). The bytes are lent for the call
// only: the next record reuses them, so a transfer writes them to its file
// or socket and holds no copy of the whole stream.
using RecordSink = std::function<void(platform::ByteView)>;

class RecordEncryptor {
 public:
  // Starting at `firstRecord` (0 for a new stream; k to resume an upload at
  // plaintext offset k * contentPerRecord()). A stream from its start
  // begins with header().encode(), which the caller sends first.
  RecordEncryptor(const Secret& transferSecret, const Part& part, const StreamHeader& header,
                  std::uint64_t firstRecord = 0);

  const StreamHeader& header() const { return header_; }
  // Appends to `out` the records the plaintext so far completes; keeps back
  // the last full record until it is known not to be the last.
  void update(platform::ByteView plaintext, platform::Bytes& out);
  void update(platform::ByteView plaintext, const RecordSink& sink);
  // Appends the last record. Nothing may be fed after.
  void finish(platform::Bytes& out);
  void finish(const RecordSink& sink);
  std::uint64_t nextRecord() const { return next_; }

  // Whether a record sealed in place is the stream's last.
  enum class Mark { MoreFollows, Last };
  // Seals the next record where its content lies: `record` holds
  // `contentSize` bytes of content and room for kRecordOverhead more, and
  // ends up holding the sealed record (contentSize + kRecordOverhead
  // bytes). For a sender that knows its plaintext's size, so that a record
  // is made in the buffer the socket is fed from, with no copy. Only
  // between whole records (nothing held from update()); every record but
  // the last is full.
  void sealInPlace(std::uint8_t* record, std::size_t contentSize, Mark mark);

 private:
  RecordEncryptor(const StreamHeader& header, StreamKey key, std::uint64_t firstRecord);
  void seal(platform::ByteView content, bool last, const RecordSink& sink);
  void sealInto(platform::ByteView content, bool last, std::uint8_t* out);

  StreamHeader header_;
  platform::Bytes headerBytes_;  // every record authenticates the header
  AesGcm cipher_;
  Secret nonceBase_;
  std::uint64_t next_;
  Secret pending_;  // content of the record being filled
  std::size_t pendingSize_ = 0;
  platform::Bytes record_;  // the sealed record lent to the sink
  bool finished_ = false;
};

class RecordDecryptor {
 public:
  // A stream from its start: the first bytes fed are its header.
  RecordDecryptor(const Secret& transferSecret, const Part& part);
  // A stream resumed at record `firstRecord`, its header known from before;
  // the bytes fed start at layout().recordOffset(firstRecord).
  RecordDecryptor(const Secret& transferSecret, const Part& part, const StreamHeader& header,
                  std::uint64_t firstRecord);

  // Appends to `out` the content of every record the bytes complete, each
  // only once it authenticated. An error is final.
  platform::Status update(platform::ByteView ciphertext, platform::Bytes& out);
  platform::Status update(platform::ByteView ciphertext, const RecordSink& sink);
  // Appends the content of a last short record and checks the stream ended
  // with its last record.
  platform::Status finish(platform::Bytes& out);
  platform::Status finish(const RecordSink& sink);

  // What the file list says of this stream: a stream with another salt (an
  // upload the list does not name) is refused, and so is content longer or
  // shorter than the size, as soon as it is.
  void expectSalt(const std::array<std::uint8_t, kStreamSaltSize>& salt) { expectedSalt_ = salt; }
  void expectSize(std::uint64_t size) { expectedSize_ = size; }

  const std::optional<StreamHeader>& header() const { return header_; }
  // Records verified so far, counted from the stream's start.
  std::uint64_t nextRecord() const { return next_; }
  bool complete() const { return sawLast_; }

 private:
  platform::Status fail(E2eErrorCode code, std::string description);
  void start(const StreamHeader& header);
  platform::Status open(platform::ByteView record, const RecordSink& sink);
  // Part of a record (at most what it still lacks), decrypted as it comes.
  platform::Status feedPiece(platform::ByteView piece, const RecordSink& sink);
  // The record fed in pieces has ended: its tag checked, its content released.
  platform::Status closeRecord(const RecordSink& sink);
  // The checks on a verified record's `length` bytes of plaintext in content_.
  platform::Status release(std::size_t length, bool full, const RecordSink& sink);
  platform::Status checkSalt();
  std::string notVerified() const;

  Secret transferSecret_;
  Part part_;
  std::optional<StreamHeader> header_;
  platform::Bytes headerBytes_;
  std::optional<AesGcm> cipher_;
  Secret nonceBase_;
  std::uint64_t next_ = 0;
  platform::Bytes buffer_;  // the header, until whole
  Secret content_;          // a record's plaintext, lent to the sink once verified
  // A record that arrives in pieces (the network hands over 16 KiB at a
  // time) is decrypted into content_ as they come, with no copy of its
  // ciphertext; the last 16 bytes received are held back undecrypted, since
  // they are its tag if the record ends there. Nothing of it is released
  // before the tag verifies.
  std::size_t recordReceived_ = 0;   // ciphertext bytes of the record under way
  std::size_t recordDecrypted_ = 0;  // of them, decrypted into content_
  std::array<std::uint8_t, kGcmTagSize> held_{};
  std::size_t heldSize_ = 0;
  bool sawLast_ = false;
  std::uint64_t released_ = 0;  // content bytes from the stream's start
  std::optional<std::array<std::uint8_t, kStreamSaltSize>> expectedSalt_;
  std::optional<std::uint64_t> expectedSize_;
  std::optional<platform::Error> failed_;
};

}  // namespace fv::e2e
