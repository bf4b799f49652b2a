// The record stream against what a server or a network can do to it:
// every byte flipped, cut at every length, records swapped, dropped or
// added, the wrong key or position; and resuming at every record.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <random>
#include <vector>

#include "e2e/RecordStream.h"

namespace fv::e2e {
namespace {

using platform::Bytes;
using platform::ByteView;

constexpr std::uint32_t kSmallRecord = 33;  // 16 content bytes a record
constexpr std::size_t kContent = kSmallRecord - kRecordOverhead;

// Every helper uses the same secret unless a seed is given, so streams made by different calls can
// be compared byte for byte.
Secret transferSecret(std::uint8_t seed = 7) { return Secret(Bytes(kTransferSecretSize, seed)); }

StreamHeader header(std::uint32_t recordSize = kSmallRecord) {
  StreamHeader h;
  // A fixed salt makes the key, and with it every ciphertext, the same on each run and for each
  // encryptor.
  for (std::size_t i = 0; i < h.salt.size(); ++i) h.salt[i] = static_cast<std::uint8_t>(0x30 + i);
  h.recordSize = recordSize;
  return h;
}

// A pattern that differs between neighbouring bytes, so a record put in the wrong place would also
// give wrong plaintext.
Bytes pattern(std::size_t size) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + 5);
  return out;
}

// The header goes first, as the RecordEncryptor comment asks of a caller starting a stream.
Bytes encrypt(ByteView plaintext, const StreamHeader& h = header(), const Part& part = Part::file(0)) {
  Bytes out = h.encode();
  RecordEncryptor encryptor(transferSecret(), part, h);
  encryptor.update(plaintext, out);
  encryptor.finish(out);
  return out;
}

struct Decrypted {
  platform::Status status;
  Bytes plaintext;
};

// finish runs only after update succeeded, so a failure keeps the status of the step that failed.
Decrypted decrypt(ByteView stream, const Secret& ts = transferSecret(), const Part& part = Part::file(0)) {
  Decrypted result;
  RecordDecryptor decryptor(ts, part);
  result.status = decryptor.update(stream, result.plaintext);
  if (result.status.ok()) result.status = decryptor.finish(result.plaintext);
  return result;
}

// The same, the stream fed `piece` bytes at a time (a record then arrives
// in parts, its tag split between them).
Decrypted decryptInPieces(ByteView stream, std::size_t piece) {
  Decrypted result;
  RecordDecryptor decryptor(transferSecret(), Part::file(0));
  for (std::size_t at = 0; at < stream.size() && result.status.ok(); at += piece)
    result.status = decryptor.update(ByteView(stream.data() + at, std::min(piece, stream.size() - at)), result.plaintext);
  if (result.status.ok()) result.status = decryptor.finish(result.plaintext);
  return result;
}

// Whole, and in pieces around the record's 33 bytes and its 16-byte tag.
constexpr std::size_t kPieces[] = {0, 1, 7, 16, 17, 20, 40};

// Piece 0 means the whole stream in a single update.
Decrypted decryptIn(ByteView stream, std::size_t piece) {
  return piece == 0 ? decrypt(stream) : decryptInPieces(stream, piece);
}

// What a refused stream may have released: whole verified records from the
// start, never the record that failed or anything after it.
void expectOnlyVerifiedPrefix(const Decrypted& result, const Bytes& plaintext, std::size_t damagedAt,
                              const std::string& what) {
  EXPECT_FALSE(result.status.ok()) << what;
  // Records of 33 give 16 content bytes each; a released amount that is not a multiple of 16 would
  // mean a short record passed without its tag.
  EXPECT_EQ(result.plaintext.size() % kContent, 0u) << what;
  ASSERT_LE(result.plaintext.size(), plaintext.size()) << what;
  EXPECT_TRUE(std::equal(result.plaintext.begin(), result.plaintext.end(), plaintext.begin())) << what;
  if (damagedAt >= kStreamHeaderSize) {
    // Flipping byte 92 = 21 + 2 × 33 + 5 falls in record 2, so at most 32 bytes may come out;
    // damage in the header bounds nothing beyond the prefix.
    std::size_t damagedRecord = (damagedAt - kStreamHeaderSize) / kSmallRecord;
    EXPECT_LE(result.plaintext.size(), damagedRecord * kContent) << what;
  }
}

// Streams of one record too: there a changed record size in the header
// changes no record boundary, and only the header's authentication sees it.
TEST(RecordStream, EveryFlippedByteIsRefusedAndNothingUnverifiedIsReleased) {
  // Sizes 0, 5 and 16 make a single record, the last full at 16; 53 makes four records, the last
  // of 5 bytes.
  for (std::size_t size : {std::size_t{0}, std::size_t{5}, kContent, 3 * kContent + 5}) {
    Bytes plaintext = pattern(size);
    Bytes stream = encrypt(plaintext);
    for (std::size_t piece : kPieces) {
      ASSERT_EQ(decryptIn(stream, piece).plaintext, plaintext) << "pieces of " << piece;
      for (std::size_t at = 0; at < stream.size(); ++at) {
        // Low, middle and high bits of each byte.
        for (std::uint8_t bit : {0x01, 0x10, 0x80}) {
          Bytes damaged = stream;
          damaged[at] ^= bit;
          expectOnlyVerifiedPrefix(decryptIn(damaged, piece), plaintext, at,
                                   "size " + std::to_string(size) + ", byte " + std::to_string(at) +
                                       ", pieces of " + std::to_string(piece));
        }
      }
    }
  }
}

TEST(RecordStream, EveryCutIsRefusedAtTheEnd) {
  for (std::size_t size : {std::size_t{0}, 2 * kContent, 2 * kContent + 7}) {
    Bytes plaintext = pattern(size);
    Bytes stream = encrypt(plaintext);
    for (std::size_t piece : kPieces) {
      for (std::size_t cut = 0; cut < stream.size(); ++cut) {
        Decrypted result = decryptIn(ByteView(stream.data(), cut), piece);
        // Passing the full stream size puts no bound beyond the verified prefix, since a cut
        // damages no record before it.
        expectOnlyVerifiedPrefix(result, plaintext, stream.size(),
                                 "size " + std::to_string(size) + " cut at " + std::to_string(cut) + ", pieces of " +
                                     std::to_string(piece));
        // Every cut gives an error with a nonzero code, whatever the cut hit.
        EXPECT_EQ(e2eErrorCode(result.status.error()) != 0, true);
      }
    }
  }
}

TEST(RecordStream, RearrangedRecordsAreRefused) {
  // 4 × 16 + 3 bytes give five records, the last holding 3 content bytes in 20 bytes.
  Bytes plaintext = pattern(4 * kContent + 3);
  Bytes stream = encrypt(plaintext);
  auto record = [&](std::size_t n) {
    std::size_t start = kStreamHeaderSize + n * kSmallRecord;
    // Clamped to the stream's end, since record 4 is short.
    return Bytes(stream.begin() + start, stream.begin() + std::min(stream.size(), start + kSmallRecord));
  };
  auto assemble = [&](std::initializer_list<std::size_t> order) {
    Bytes out(stream.begin(), stream.begin() + kStreamHeaderSize);
    for (std::size_t n : order) platform::append(out, record(n));
    return out;
  };
  struct Case {
    const char* what;
    Bytes stream;
  };
  Bytes extended = stream;
  platform::append(extended, record(1));
  Bytes twoLasts = stream;
  platform::append(twoLasts, record(4));
  // Each case keeps the genuine header; only the order or number of records changes, and whatever
  // was released must still match the plaintext from its start.
  Case cases[] = {
      {"first two swapped", assemble({1, 0, 2, 3, 4})},
      {"middle two swapped", assemble({0, 2, 1, 3, 4})},
      {"a middle record dropped", assemble({0, 1, 3, 4})},
      {"a record repeated", assemble({0, 1, 1, 2, 3, 4})},
      {"the last record dropped", assemble({0, 1, 2, 3})},
      {"the last record moved first", assemble({4, 0, 1, 2, 3})},
      {"a record after the last", extended},
      {"the last record twice", twoLasts},
      {"one byte after the last", [&] {
         Bytes b = stream;
         b.push_back(0);
         return b;
       }()},
  };
  for (const Case& c : cases) {
    Decrypted result = decrypt(c.stream);
    EXPECT_FALSE(result.status.ok()) << c.what;
    EXPECT_TRUE(std::equal(result.plaintext.begin(), result.plaintext.end(), plaintext.begin())) << c.what;
  }
}

TEST(RecordStream, AnotherKeyOrPositionOpensNothing) {
  Bytes stream = encrypt(pattern(40));
  struct Case {
    const char* what;
    Secret ts;
    Part part;
  };
  // Each case changes one input of the key derivation, and all fail on the first record with
  // DamagedStream.
  Case cases[] = {
      {"another transfer secret", transferSecret(8), Part::file(0)},
      {"another file's position", transferSecret(), Part::file(1)},
      {"the file list's key", transferSecret(), Part::fileList()},
  };
  for (const Case& c : cases) {
    Decrypted result = decrypt(stream, c.ts, c.part);
    EXPECT_FALSE(result.status.ok()) << c.what;
    EXPECT_TRUE(result.plaintext.empty()) << c.what;
    EXPECT_EQ(e2eErrorCode(result.status.error()), static_cast<long>(E2eErrorCode::DamagedStream)) << c.what;
  }
}

TEST(RecordStream, HeadersOutsideTheLimitsAreRefused) {
  struct Case {
    const char* what;
    std::uint32_t recordSize;
    std::uint8_t idlen;
  };
  Case cases[] = {
      {"records of 17 bytes hold nothing", 17, 0},
      {"records over 1 MiB of content", kMaxRecordSize + 1, 0},
      {"a key identifier", kSmallRecord, 1},
  };
  for (const Case& c : cases) {
    Bytes bytes = header(c.recordSize).encode();
    // Byte 20 is the header's last, which decode requires to be zero.
    bytes[20] = c.idlen;
    EXPECT_FALSE(StreamHeader::decode(bytes)) << c.what;
    Bytes stream = bytes;
    // Forty bytes after the header: the stream must fail at the header, whatever follows it.
    stream.resize(stream.size() + 40, 0);
    EXPECT_FALSE(decrypt(stream).status.ok()) << c.what;
  }
}

TEST(RecordStream, ResumesAtEveryRecordBothWays) {
  Bytes plaintext = pattern(5 * kContent + 9);
  Bytes stream = encrypt(plaintext);
  StreamLayout layout{kSmallRecord};
  // 5 × 16 + 9 = 89 bytes give six records, tried as resume points 0 to 5.
  std::uint64_t records = layout.recordCount(plaintext.size());
  for (std::uint64_t k = 0; k < records; ++k) {
    std::size_t from = static_cast<std::size_t>(k * kContent);
    std::size_t offset = static_cast<std::size_t>(layout.recordOffset(k));
    // A sender picking up at record k sends what the stream holds from there.
    Bytes resent;
    // Resuming at record k seals from nonce k, so with the same key it must give exactly the bytes
    // the whole stream holds from recordOffset(k).
    RecordEncryptor encryptor(transferSecret(), Part::file(0), header(), k);
    encryptor.update(ByteView(plaintext.data() + from, plaintext.size() - from), resent);
    encryptor.finish(resent);
    EXPECT_EQ(resent, Bytes(stream.begin() + offset, stream.end())) << "record " << k;
    // A receiver picking up at record k reads the rest of the plaintext.
    Bytes rest;
    RecordDecryptor decryptor(transferSecret(), Part::file(0), header(), k);
    ASSERT_TRUE(decryptor.update(ByteView(stream.data() + offset, stream.size() - offset), rest).ok());
    ASSERT_TRUE(decryptor.finish(rest).ok());
    EXPECT_EQ(rest, Bytes(plaintext.begin() + from, plaintext.end())) << "record " << k;
    // Resuming with the wrong record number fails: the nonce is the number.
    Bytes wrong;
    RecordDecryptor misplaced(transferSecret(), Part::file(0), header(), k + 1);
    platform::Status fed = misplaced.update(ByteView(stream.data() + offset, stream.size() - offset), wrong);
    // Either the update or the finish may be the step that refuses; the test only asks that both
    // do not succeed.
    EXPECT_FALSE(fed.ok() && misplaced.finish(wrong).ok()) << "record " << k;
  }
}

// A sender that knows its plaintext's size seals each record where its
// content lies (the buffer the socket is fed from): the same bytes as the
// stream fed in pieces, from its start or from any record.
TEST(RecordStream, RecordsSealedInPlaceAreTheStreamsOwnFromAnyRecord) {
  StreamLayout layout{kSmallRecord};
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, kContent, kContent + 1, 5 * kContent + 9}) {
    Bytes plaintext = pattern(size);
    Bytes stream = encrypt(plaintext);
    // Each size is sealed from every record it has, ending with the short or full last record.
    const std::uint64_t records = layout.recordCount(size);
    for (std::uint64_t k = 0; k < records; ++k) {
      SCOPED_TRACE("size " + std::to_string(size) + ", from record " + std::to_string(k));
      RecordEncryptor encryptor(transferSecret(), Part::file(0), header(), k);
      Bytes sealed;
      for (std::uint64_t n = k; n < records; ++n) {
        const std::size_t from = static_cast<std::size_t>(n * kContent);
        // Every record but the last holds 16 bytes; the last holds what is left, 0 for an empty
        // plaintext.
        const std::size_t content = std::min(kContent, size - from);
        Bytes record(content + kRecordOverhead);
        std::copy_n(plaintext.begin() + static_cast<std::ptrdiff_t>(from), content, record.begin());
        // The buffer is content + 17 bytes, the room sealInPlace needs for the delimiter and tag.
        encryptor.sealInPlace(record.data(), content,
                              n + 1 == records ? RecordEncryptor::Mark::Last : RecordEncryptor::Mark::MoreFollows);
        sealed.insert(sealed.end(), record.begin(), record.end());
      }
      EXPECT_EQ(sealed, Bytes(stream.begin() + static_cast<std::ptrdiff_t>(layout.recordOffset(k)), stream.end()));
    }
  }
}

TEST(RecordStream, InPlaceSealingRefusesWhatWouldBreakTheStream) {
  // 33 bytes: room for one record of 16 content bytes; longer content throws before the buffer is
  // written.
  Bytes record(kSmallRecord);
  struct Case {
    const char* what;
    std::function<void(RecordEncryptor&)> act;
  } cases[] = {
      {"a short record not marked last",
       [&](RecordEncryptor& e) { e.sealInPlace(record.data(), kContent - 1, RecordEncryptor::Mark::MoreFollows); }},
      {"a record longer than the record size",
       [&](RecordEncryptor& e) { e.sealInPlace(record.data(), kContent + 1, RecordEncryptor::Mark::Last); }},
      {"a record after the last",
       [&](RecordEncryptor& e) {
         e.sealInPlace(record.data(), 1, RecordEncryptor::Mark::Last);
         e.sealInPlace(record.data(), 1, RecordEncryptor::Mark::Last);
       }},
      {"a record while content fed in pieces is held back",
       [&](RecordEncryptor& e) {
         Bytes out;
         e.update(pattern(3), out);
         // Three bytes from update() are still held, so sealing in place would put this record
         // before them.
         e.sealInPlace(record.data(), 1, RecordEncryptor::Mark::Last);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecordEncryptor encryptor(transferSecret(), Part::file(0), header());
    EXPECT_THROW(c.act(encryptor), std::logic_error);
  }
}

TEST(RecordStream, PiecesOfAnySizeGiveTheSameBytes) {
  Bytes plaintext = pattern(200 * 1024 + 3);
  StreamHeader h = header(kDefaultRecordSize);
  Bytes whole = encrypt(plaintext, h);
  // A fixed seed repeats the same piece sizes on every run.
  std::mt19937 random(2024);
  for (int round = 0; round < 4; ++round) {
    Bytes pieced = h.encode();
    RecordEncryptor encryptor(transferSecret(), Part::file(0), h);
    for (std::size_t at = 0; at < plaintext.size();) {
      // Pieces from 0 to 149999 bytes, so some are empty and some span several 65553-byte records.
      std::size_t n = std::min<std::size_t>(plaintext.size() - at, random() % 150000);
      encryptor.update(ByteView(plaintext.data() + at, n), pieced);
      at += n;
    }
    encryptor.finish(pieced);
    EXPECT_EQ(pieced, whole) << "round " << round;

    Bytes back;
    RecordDecryptor decryptor(transferSecret(), Part::file(0));
    for (std::size_t at = 0; at < whole.size();) {
      std::size_t n = std::min<std::size_t>(whole.size() - at, random() % 150000);
      ASSERT_TRUE(decryptor.update(ByteView(whole.data() + at, n), back).ok());
      at += n;
    }
    ASSERT_TRUE(decryptor.finish(back).ok());
    EXPECT_EQ(back, plaintext) << "round " << round;
  }
}

TEST(RecordStream, LayoutMapsSizesBothWays) {
  struct Case {
    std::uint64_t plaintext;
    std::uint64_t records;
  };
  StreamLayout layout{kSmallRecord};
  // 1000 bytes at 16 a record need ceil(62.5) = 63 records; ciphertextSize is checked against an
  // actual stream and plaintextSize must give the plaintext back.
  Case cases[] = {{0, 1}, {1, 1}, {kContent, 1}, {kContent + 1, 2}, {2 * kContent, 2}, {1000, 63}};
  for (const Case& c : cases) {
    EXPECT_EQ(layout.recordCount(c.plaintext), c.records) << c.plaintext;
    std::uint64_t size = layout.ciphertextSize(c.plaintext);
    EXPECT_EQ(size, encrypt(pattern(c.plaintext)).size()) << c.plaintext;
    EXPECT_EQ(layout.plaintextSize(size), c.plaintext) << c.plaintext;
  }
  // Sizes that no stream has: shorter than a header and an empty record,
  // or a last record shorter than its delimiter and tag.
  for (std::uint64_t size : {std::uint64_t{0}, std::uint64_t{37}, kStreamHeaderSize + kSmallRecord + 1,
                             kStreamHeaderSize + kSmallRecord + 16}) {
    // 0 and 37 are below 21 + 17; the other two leave a last record of 1 and 16 bytes, too short
    // for its delimiter and tag.
    EXPECT_EQ(layout.plaintextSize(size), std::nullopt) << size;
  }
  // Offsets 0 to 15 are in record 0, and offset 16 starts record 1.
  EXPECT_EQ(layout.recordOfPlaintextOffset(kContent - 1), 0u);
  EXPECT_EQ(layout.recordOfPlaintextOffset(kContent), 1u);
}

// A key's offer knows only its streams' total: the plaintext said is the
// true one, or over it by less than a record's overhead a stream.
TEST(RecordStream, TheTotalOfSeveralStreamsGivesTheirPlaintextWithinAnOverheadAStream) {
  StreamLayout layout{kSmallRecord};
  const std::vector<std::vector<std::uint64_t>> keys = {
      {},       {0},           {1},           {kContent}, {kContent + 1},          {0, 0, 0},
      {1, 1},   {kContent, 1}, {1000, 17, 0}, {5 * kContent - 1, kContent + 1, 3}, {300000}};
  for (const auto& sizes : keys) {
    std::uint64_t plaintext = 0, ciphertext = 0;
    for (std::uint64_t size : sizes) {
      plaintext += size;
      ciphertext += layout.ciphertextSize(size);
    }
    // Only the total and the count of streams are given; the result may be high by less than 17
    // per stream, never low, and exact for one stream.
    const std::uint64_t said = layout.plaintextOfStreams(ciphertext, sizes.size());
    EXPECT_GE(said, plaintext) << sizes.size() << " streams, " << plaintext;
    EXPECT_LT(said, plaintext + kRecordOverhead * std::max<std::size_t>(sizes.size(), 1)) << plaintext;
    if (sizes.size() == 1) {
      EXPECT_EQ(said, plaintext) << "one stream is exact";
    }
  }
  // With no streams and no bytes there are no headers to subtract, and nothing is reported.
  EXPECT_EQ(layout.plaintextOfStreams(0, 0), 0u);
  // Three headers need 63 bytes, more than the 10 given.
  EXPECT_EQ(layout.plaintextOfStreams(10, 3), 0u) << "less than the headers: nothing";
}

TEST(RecordStream, AFailedDecryptorRefusesEverythingAfter) {
  Bytes stream = encrypt(pattern(3 * kContent));
  Bytes damaged = stream;
  // The first ciphertext byte of record 0, so the first update fails before any record is
  // released.
  damaged[kStreamHeaderSize] ^= 1;
  RecordDecryptor decryptor(transferSecret(), Part::file(0));
  Bytes out;
  // Only the damaged header and first record are fed; the rest follows in a second call.
  EXPECT_FALSE(decryptor.update(ByteView(damaged.data(), kStreamHeaderSize + kSmallRecord), out).ok());
  // The rest, undamaged, is still refused: the stream is already broken.
  EXPECT_FALSE(decryptor.update(ByteView(stream.data() + kStreamHeaderSize + kSmallRecord,
                                         stream.size() - kStreamHeaderSize - kSmallRecord),
                                out)
                   .ok());
  EXPECT_FALSE(decryptor.finish(out).ok());
  // The first record failed, so nothing was ever released, and the later calls only returned the
  // stored error.
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace fv::e2e
