/*
 * Encrypts and decrypts a record stream: StreamHeader writes and reads the 21-byte header,
 * StreamLayout does the size arithmetic between plaintext and ciphertext, and RecordEncryptor and
 * RecordDecryptor turn input in pieces of any size into whole records. Both derive the record key
 * and a nonce base from the transfer secret, the part and the header's salt, and record n is
 * sealed with a nonce made from n, so a record only opens at its own position. The encryptor holds
 * back a full record until more input shows it is not the last; the decryptor decrypts pieces as
 * they arrive but hands content to the sink only once the tag verifies, and after any refusal
 * returns that error for every later call.
 */
#include "e2e/RecordStream.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "platform/core/Try.h"
#include "platform/security/Random.h"

namespace fv::e2e {

using platform::ByteView;
using platform::Bytes;

namespace {

// The last plaintext byte of each record: MoreFollows is valid only in a full record, LastRecord
// ends the stream and may be short.
constexpr std::uint8_t kMoreFollows = 0x01;
constexpr std::uint8_t kLastRecord = 0x02;

// The nonce base xor the record number as 96 bits, most significant first.
std::array<std::uint8_t, kGcmNonceSize> recordNonce(const Secret& base, std::uint64_t record) {
  std::array<std::uint8_t, kGcmNonceSize> nonce{};
  std::copy_n(base.view().data(), kGcmNonceSize, nonce.begin());
  // Only the low 8 of the 12 bytes change; record 0x0102 flips bytes 10 and 11 by 0x01 and 0x02,
  // and record 0 leaves the base as it is.
  for (int i = 0; i < 8; ++i) nonce[kGcmNonceSize - 1 - i] ^= static_cast<std::uint8_t>(record >> (8 * i));
  return nonce;
}

}  // namespace

Bytes StreamHeader::encode() const {
  Bytes out(salt.begin(), salt.end());
  // Salt, the record size as four bytes most significant first (65553 gives 00 01 00 11), then a
  // zero byte: 16 + 4 + 1 = 21.
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(recordSize >> (8 * i)));
  out.push_back(0x00);
  return out;
}

std::optional<StreamHeader> StreamHeader::decode(ByteView bytes) {
  // Byte 20 must be zero; any other value makes the header one this version does not read.
  if (bytes.size() != kStreamHeaderSize || bytes.data()[20] != 0x00) return std::nullopt;
  StreamHeader header;
  std::copy_n(bytes.data(), kStreamSaltSize, header.salt.begin());
  header.recordSize = 0;
  for (int i = 0; i < 4; ++i) header.recordSize = (header.recordSize << 8) | bytes.data()[16 + i];
  // The bounds keep at least one content byte per record (18 = 1 + 17) and at most 1 MiB of
  // content.
  if (header.recordSize < kMinRecordSize || header.recordSize > kMaxRecordSize) return std::nullopt;
  return header;
}

std::optional<StreamHeader> StreamHeader::random(std::uint32_t recordSize) {
  StreamHeader header;
  header.recordSize = recordSize;
  if (!platform::fillRandom(header.salt)) return std::nullopt;
  return header;
}

std::uint64_t StreamLayout::recordCount(std::uint64_t plaintextSize) const {
  std::uint64_t d = contentPerRecord();
  // Rounds up, and an empty plaintext still has one record, holding only the delimiter and tag;
  // with 16 content bytes a record, 1000 bytes take 63 records.
  return std::max<std::uint64_t>(1, (plaintextSize + d - 1) / d);
}

std::uint64_t StreamLayout::ciphertextSize(std::uint64_t plaintextSize) const {
  // Each record adds 17 bytes; with records of 33 bytes, 1000 bytes give 21 + 1000 + 17 × 63 =
  // 2092.
  return kStreamHeaderSize + plaintextSize + kRecordOverhead * recordCount(plaintextSize);
}

std::optional<std::uint64_t> StreamLayout::plaintextSize(std::uint64_t ciphertextSize) const {
  if (ciphertextSize < kStreamHeaderSize + kRecordOverhead) return std::nullopt;
  std::uint64_t body = ciphertextSize - kStreamHeaderSize;
  // A tail of zero means the last record is full; a nonzero tail is the short last record and must
  // hold at least its delimiter and tag.
  std::uint64_t tail = body % recordSize;
  if (tail != 0 && tail < kRecordOverhead) return std::nullopt;
  std::uint64_t records = (body + recordSize - 1) / recordSize;
  // Reverses ciphertextSize: 2092 gives body 2071, 63 records, 2071 − 1071 = 1000.
  return body - kRecordOverhead * records;
}

std::uint64_t StreamLayout::plaintextOfStreams(std::uint64_t totalCiphertext, std::uint64_t streams) const {
  const std::uint64_t headers = kStreamHeaderSize * streams;
  if (totalCiphertext <= headers) return 0;
  const std::uint64_t body = totalCiphertext - headers;
  // Each stream's last record may be short, so the records of the whole are
  // at least this many; the overhead of the ones left out is the excess.
  const std::uint64_t records = (body + recordSize - 1) / recordSize;
  // Each stream has at least one record, so the overhead counts no fewer records than streams;
  // with records of 33, two streams of 1 byte total 78, body 36, max(2, 2) × 17 = 34, giving 2.
  const std::uint64_t overhead = kRecordOverhead * std::max(records, streams);
  return body > overhead ? body - overhead : 0;
}

// --- encryptor --------------------------------------------------------------

namespace {

const StreamHeader& checkedHeader(const StreamHeader& header) {
  // Checked before the private constructor sizes pending_ as recordSize − 17, so a header out of
  // range throws instead of building an encryptor.
  if (header.recordSize < kMinRecordSize || header.recordSize > kMaxRecordSize) {
    throw std::invalid_argument("record size out of range");
  }
  return header;
}

}  // namespace

// Delegates so the key from streamKey can be moved into the members instead of stored twice.
RecordEncryptor::RecordEncryptor(const Secret& transferSecret, const Part& part, const StreamHeader& header,
                                 std::uint64_t firstRecord)
    : RecordEncryptor(checkedHeader(header), streamKey(transferSecret, part, ByteView(header.salt.data(), header.salt.size())), firstRecord) {}

RecordEncryptor::RecordEncryptor(const StreamHeader& header, StreamKey key, std::uint64_t firstRecord)
    : header_(header),
      headerBytes_(header.encode()),
      cipher_(key.key.view()),
      nonceBase_(std::move(key.nonce)),
      next_(firstRecord),
      pending_(header.recordSize - kRecordOverhead),
      record_(header.recordSize) {}

namespace {

RecordSink appendingTo(Bytes& out) {
  // Captures `out` by reference; used only for the length of one update or finish call.
  return [&out](ByteView bytes) { platform::append(out, bytes); };
}

}  // namespace

void RecordEncryptor::sealInto(ByteView content, bool last, std::uint8_t* out) {
  const std::uint8_t delimiter = last ? kLastRecord : kMoreFollows;
  auto nonce = recordNonce(nonceBase_, next_);
  // The content and then the delimiter are sealed as one plaintext with the header bytes as
  // associated data, so a changed header fails every record's tag.
  cipher_.seal(ByteView(nonce.data(), nonce.size()), content, ByteView(&delimiter, 1), headerBytes_, out);
  // The record number moves on only after sealing, so each record uses its own nonce.
  ++next_;
}

void RecordEncryptor::seal(ByteView content, bool last, const RecordSink& sink) {
  sealInto(content, last, record_.data());
  // Only the first content + 17 bytes of record_ belong to this record; a short last record lends
  // fewer than recordSize.
  sink(ByteView(record_.data(), content.size() + kRecordOverhead));
}

void RecordEncryptor::sealInPlace(std::uint8_t* record, std::size_t contentSize, Mark mark) {
  if (finished_) throw std::logic_error("RecordEncryptor: seal after finish");
  // Content held from update() would come before this record, so sealing here would put records
  // out of order.
  if (pendingSize_ != 0) throw std::logic_error("RecordEncryptor: sealed in place with content held back");
  const bool last = mark == Mark::Last;
  // A short record marked MoreFollows, or any record longer than a record's content, throws before
  // the buffer is touched.
  if (contentSize > pending_.size() || (!last && contentSize != pending_.size())) {
    throw std::logic_error("RecordEncryptor: only the last record may be short");
  }
  // AES-GCM's output may be its input exactly: the record is sealed where
  // its content lies.
  sealInto(ByteView(record, contentSize), last, record);
  // After a Last record, any further seal or update throws.
  finished_ = last;
}

void RecordEncryptor::update(ByteView plaintext, Bytes& out) { update(plaintext, appendingTo(out)); }

void RecordEncryptor::finish(Bytes& out) { finish(appendingTo(out)); }

void RecordEncryptor::update(ByteView plaintext, const RecordSink& out) {
  if (finished_) throw std::logic_error("RecordEncryptor: update after finish");
  // d is the content per record, e.g. 16 with records of 33 bytes.
  const std::size_t d = pending_.size();
  const std::uint8_t* in = plaintext.data();
  std::size_t left = plaintext.size();
  while (left > 0) {
    if (pendingSize_ == d) {
      // More follows the full record held back: it was not the last.
      seal(ByteView(pending_.data(), d), false, out);
      pendingSize_ = 0;
    }
    if (pendingSize_ == 0 && left > d) {
      // Whole records straight from the input, keeping back what may be last.
      seal(ByteView(in, d), false, out);
      in += d;
      left -= d;
      continue;
    }
    // With d = 16 and nothing held, 40 bytes seal two records and keep 8; exactly 16 bytes are all
    // kept, since they may still be the last record.
    std::size_t take = std::min(d - pendingSize_, left);
    std::memcpy(pending_.data() + pendingSize_, in, take);
    pendingSize_ += take;
    in += take;
    left -= take;
  }
}

void RecordEncryptor::finish(const RecordSink& out) {
  if (finished_) throw std::logic_error("RecordEncryptor: finished twice");
  // Seals whatever is held, full or not, as the last record; an empty stream gets one 17-byte
  // record holding only the delimiter.
  seal(ByteView(pending_.data(), pendingSize_), true, out);
  pendingSize_ = 0;
  finished_ = true;
}

// --- decryptor --------------------------------------------------------------

RecordDecryptor::RecordDecryptor(const Secret& transferSecret, const Part& part)
    : transferSecret_(transferSecret.copy()), part_(part) {}

RecordDecryptor::RecordDecryptor(const Secret& transferSecret, const Part& part, const StreamHeader& header,
                                 std::uint64_t firstRecord)
    : transferSecret_(transferSecret.copy()), part_(part), next_(firstRecord) {
  start(header);
  // Counts content from the stream's start so expectSize compares whole-file sizes; resuming at
  // record 3 with 16 content bytes a record starts at 48.
  released_ = firstRecord * (header.recordSize - kRecordOverhead);
}

void RecordDecryptor::start(const StreamHeader& header) {
  header_ = header;
  headerBytes_ = header.encode();
  StreamKey key = streamKey(transferSecret_, part_, ByteView(header.salt.data(), header.salt.size()));
  cipher_.emplace(key.key.view());
  nonceBase_ = std::move(key.nonce);
  // Sized for a record's content plus its delimiter: recordSize less the 16-byte tag.
  content_ = Secret(header.recordSize - kGcmTagSize);
}

platform::Status RecordDecryptor::fail(E2eErrorCode code, std::string description) {
  // The stored error is returned by every later update and finish, whatever they are fed.
  failed_ = e2eError(code, std::move(description));
  buffer_.clear();
  // Bytes of a partial record decrypted before its tag was checked are wiped, since they will
  // never be released.
  if (recordDecrypted_ > 0) platform::secureZero(std::span<std::uint8_t>(content_.data(), recordDecrypted_));
  recordReceived_ = recordDecrypted_ = heldSize_ = 0;
  return *failed_;
}

platform::Status RecordDecryptor::checkSalt() {
  // Checked at the start of each update and finish and just after the header is read, since
  // expectSalt may be called before or after bytes arrive.
  if (header_ && expectedSalt_ && header_->salt != *expectedSalt_) {
    return fail(E2eErrorCode::DamagedStream, "The file is not the one its list names.");
  }
  return {};
}

std::string RecordDecryptor::notVerified() const {
  return "The file was changed or damaged on its way (record " + std::to_string(next_) + " does not verify).";
}

platform::Status RecordDecryptor::open(ByteView record, const RecordSink& sink) {
  if (sawLast_) return fail(E2eErrorCode::DamagedStream, "The file goes on after its end.");
  // Content plus delimiter; update hands this path exactly recordSize bytes, so `full` below holds
  // there.
  std::size_t length = record.size() - kGcmTagSize;
  auto nonce = recordNonce(nonceBase_, next_);
  // open() wipes what it wrote when the tag does not match.
  if (!cipher_->open(ByteView(nonce.data(), nonce.size()), record, headerBytes_, content_.data())) {
    return fail(E2eErrorCode::DamagedStream, notVerified());
  }
  // No sink is called unless the tag verified above.
  return release(length, record.size() == header_->recordSize, sink);
}

platform::Status RecordDecryptor::feedPiece(ByteView piece, const RecordSink& sink) {
  // The first piece of a record starts the nonce for that record; later pieces continue it.
  if (recordReceived_ == 0) {
    if (sawLast_) return fail(E2eErrorCode::DamagedStream, "The file goes on after its end.");
    auto nonce = recordNonce(nonceBase_, next_);
    cipher_->beginOpen(ByteView(nonce.data(), nonce.size()), headerBytes_);
  }
  // In order: the bytes held back, then the piece; all but the last 16 are
  // decrypted now.
  const std::size_t total = heldSize_ + piece.size();
  // With records of 33 fed 20 then 13 bytes: the first piece decrypts 4 and holds 16; the second
  // decrypts 13 of the held bytes, then holds their last 3 and all 13 new ones.
  const std::size_t toDecrypt = total > kGcmTagSize ? total - kGcmTagSize : 0;
  const std::size_t fromHeld = std::min(heldSize_, toDecrypt);
  const std::size_t fromPiece = toDecrypt - fromHeld;
  cipher_->openPiece(ByteView(held_.data(), fromHeld), content_.data() + recordDecrypted_);
  recordDecrypted_ += fromHeld;
  cipher_->openPiece(ByteView(piece.data(), fromPiece), content_.data() + recordDecrypted_);
  recordDecrypted_ += fromPiece;
  // Built in a separate array because the bytes kept from held_ and from the piece would otherwise
  // overwrite held_ while it is still being read.
  std::array<std::uint8_t, kGcmTagSize> held{};
  const auto kept = std::copy(held_.begin() + static_cast<std::ptrdiff_t>(fromHeld),
                              held_.begin() + static_cast<std::ptrdiff_t>(heldSize_), held.begin());
  const auto end = std::copy(piece.data() + fromPiece, piece.data() + piece.size(), kept);
  held_ = held;
  heldSize_ = static_cast<std::size_t>(end - held.begin());
  recordReceived_ += piece.size();
  // A record that fills recordSize closes at once; a shorter one stays open until finish closes it
  // as the short last record.
  if (recordReceived_ == header_->recordSize) return closeRecord(sink);
  return {};
}

platform::Status RecordDecryptor::closeRecord(const RecordSink& sink) {
  const std::size_t length = recordDecrypted_;
  const bool full = recordReceived_ == header_->recordSize;
  // Anything but exactly 16 held bytes cannot be a tag, so the record fails without a tag check.
  const bool verified = heldSize_ == kGcmTagSize && cipher_->checkTag(ByteView(held_.data(), heldSize_));
  if (!verified) return fail(E2eErrorCode::DamagedStream, notVerified());
  // Counters reset before release so the next record starts clean whether or not release succeeds.
  recordReceived_ = recordDecrypted_ = heldSize_ = 0;
  return release(length, full, sink);
}

platform::Status RecordDecryptor::release(std::size_t length, bool full, const RecordSink& sink) {
  // The delimiter is the last plaintext byte; length is at least 1 on every path that reaches
  // here.
  std::uint8_t delimiter = content_.data()[length - 1];
  if (delimiter == kLastRecord) {
    sawLast_ = true;
  } else if (delimiter != kMoreFollows || !full) {
    platform::secureZero(std::span<std::uint8_t>(content_.data(), length));
    return fail(E2eErrorCode::DamagedStream, "The file's records are malformed.");
  }
  // Refused before the sink sees it, so no content past the listed size is ever handed out.
  if (expectedSize_ && released_ + (length - 1) > *expectedSize_) {
    platform::secureZero(std::span<std::uint8_t>(content_.data(), length));
    return fail(E2eErrorCode::DamagedStream, "The file is longer than its list says.");
  }
  // next_ moves on only when a record is released, so notVerified names the record that failed.
  ++next_;
  released_ += length - 1;
  sink(ByteView(content_.data(), length - 1));
  return {};
}

platform::Status RecordDecryptor::update(ByteView ciphertext, Bytes& out) { return update(ciphertext, appendingTo(out)); }

platform::Status RecordDecryptor::finish(Bytes& out) { return finish(appendingTo(out)); }

platform::Status RecordDecryptor::update(ByteView ciphertext, const RecordSink& out) {
  if (failed_) return *failed_;
  FERRO_TRY(checkSalt());
  const std::uint8_t* in = ciphertext.data();
  std::size_t left = ciphertext.size();
  if (!header_) {
    // The header may arrive over several calls; bytes are gathered in buffer_ until all 21 are
    // there.
    std::size_t take = std::min(kStreamHeaderSize - buffer_.size(), left);
    buffer_.insert(buffer_.end(), in, in + take);
    in += take;
    left -= take;
    if (buffer_.size() < kStreamHeaderSize) return {};
    std::optional<StreamHeader> header = StreamHeader::decode(buffer_);
    if (!header) return fail(E2eErrorCode::DamagedStream, "The file's header is not one this version reads.");
    buffer_.clear();
    start(*header);
    // The salt may have been expected before the header arrived, so it is checked once the header
    // is known.
    FERRO_TRY(checkSalt());
  }
  const std::size_t rs = header_->recordSize;
  while (left > 0) {
    // A record arriving whole and aligned is opened in one step; otherwise the bytes go piecewise,
    // at most what the current record still lacks.
    if (recordReceived_ == 0 && left >= rs) {
      FERRO_TRY(open(ByteView(in, rs), out));
      in += rs;
      left -= rs;
      continue;
    }
    const std::size_t take = std::min(rs - recordReceived_, left);
    FERRO_TRY(feedPiece(ByteView(in, take), out));
    in += take;
    left -= take;
  }
  return {};
}

platform::Status RecordDecryptor::finish(const RecordSink& out) {
  if (failed_) return *failed_;
  FERRO_TRY(checkSalt());
  // Nothing of the stream is released without a header, so an empty or short input is truncated,
  // not damaged.
  if (!header_) return fail(E2eErrorCode::TruncatedStream, "The file ended before its header.");
  if (recordReceived_ > 0) {
    // Fewer than 17 bytes cannot hold a delimiter and tag, so no tag check is tried.
    if (recordReceived_ < kRecordOverhead) {
      return fail(E2eErrorCode::TruncatedStream, "The file ended in the middle of a record.");
    }
    FERRO_TRY(closeRecord(out));
  }
  // The last record's delimiter is the only proof the stream was not cut at a record boundary.
  if (!sawLast_) return fail(E2eErrorCode::TruncatedStream, "The file ended before its last record.");
  // A stream shorter than the list says is caught only here, since each record can only be checked
  // for being too long.
  if (expectedSize_ && released_ != *expectedSize_) {
    return fail(E2eErrorCode::DamagedStream, "The file is shorter than its list says.");
  }
  return {};
}

}  // namespace fv::e2e
