// The test vectors of docs/e2e.md, read from the document itself: the
// document is where they are defined, so a change to the format that the
// document does not follow fails here.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "e2e/Cpace.h"
#include "e2e/FileList.h"
#include "e2e/Keys.h"
#include "e2e/LinkHandOver.h"
#include "e2e/Push.h"
#include "e2e/RecordStream.h"
#include "e2e/Words.h"
#include "platform/core/Json.h"
#include "platform/security/Digest.h"

namespace fv::e2e {
namespace {

using platform::Bytes;
using platform::ByteView;

using Vector = std::map<std::string, std::string>;

// Parses the vector document line by line: a line starting "```vector " opens a vector named by
// the rest of the line, a bare "```" closes it, and inside, each "key = value" line is split at
// the first " = ". For example "```vector link" gives the name "link" (text after the
// ten-character prefix), and "ts = 00ff" gives key "ts" and value "00ff". Lines without " = " are
// skipped, and a repeated name or key merges into the same entry with the later value winning. An
// unreadable file yields an empty map, so every test then throws from vector().
std::map<std::string, Vector> readVectors() {
  std::ifstream doc(FV_E2E_DOC);
  std::map<std::string, Vector> vectors;
  std::string line;
  Vector* current = nullptr;
  while (std::getline(doc, line)) {
    // rfind with start position 0 matches only at the beginning, so this is a prefix test.
    if (line.rfind("```vector ", 0) == 0) {
      // Keeping a pointer is sound because std::map nodes do not move when later vectors are
      // inserted.
      current = &vectors[line.substr(10)];
    } else if (line == "```") {
      // Any bare fence ends the current vector; a fence that opens some other kind of block leaves
      // current as it was.
      current = nullptr;
    } else if (current) {
      std::size_t eq = line.find(" = ");
      if (eq != std::string::npos) (*current)[line.substr(0, eq)] = line.substr(eq + 3);
    }
  }
  return vectors;
}

class Vectors : public ::testing::Test {
 protected:
  // The document is read once for the whole suite and shared by all tests through this static
  // pointer; TearDownTestSuite frees it and resets it to null so a later setup starts over.
  static void SetUpTestSuite() { vectors_ = new std::map<std::string, Vector>(readVectors()); }
  static void TearDownTestSuite() {
    delete vectors_;
    vectors_ = nullptr;
  }

  // A missing vector throws instead of asserting, so the test fails with the vector's name and the
  // document path in the message.
  const Vector& vector(const std::string& name) {
    auto found = vectors_->find(name);
    if (found == vectors_->end()) throw std::runtime_error("no vector " + name + " in " FV_E2E_DOC);
    return found->second;
  }
  static const std::string& raw(const Vector& v, const std::string& key) {
    auto found = v.find(key);
    if (found == v.end()) throw std::runtime_error("no value " + key);
    return found->second;
  }
  // hexDecode gives an empty optional for text that is not hex, which is turned into an exception
  // naming the key.
  static Bytes hex(const Vector& v, const std::string& key) {
    std::optional<Bytes> bytes = platform::hexDecode(raw(v, key));
    if (!bytes) throw std::runtime_error("not hex: " + key);
    return *bytes;
  }
  // Text values are written as JSON strings, with quotes and escapes; AllowFragments lets a bare
  // string stand as the whole input.
  static std::string text(const Vector& v, const std::string& key) {
    return std::string(platform::jsonDecode(raw(v, key), platform::JsonRead::AllowFragments)->asString().view());
  }
  // std::stoull throws on a value that does not start with digits.
  static std::uint64_t number(const Vector& v, const std::string& key) { return std::stoull(raw(v, key)); }
  static Secret secret(const Vector& v, const std::string& key) { return Secret(hex(v, key)); }

  static std::map<std::string, Vector>* vectors_;
};

// The static member needs this one definition outside the class.
std::map<std::string, Vector>* Vectors::vectors_ = nullptr;

// Each word followed by a newline must equal the word file byte for byte, so the file must end in
// exactly one newline; the SHA-256 of the same bytes must match the document.
TEST_F(Vectors, WordListIsTheFileAndHashesAsTheDocumentSays) {
  Bytes joined;
  for (std::string_view w : wordList()) {
    platform::append(joined, w);
    joined.push_back('\n');
  }
  std::ifstream file(FV_E2E_WORDS);
  std::stringstream content;
  content << file.rdbuf();
  EXPECT_EQ(platform::toString(joined), content.str());
  EXPECT_EQ(platform::sha256(joined), hex(vector("word-list"), "sha256"));
  // For every index: three to seven lowercase letters, strictly greater than the previous word
  // (sorted, no duplicates), and wordIndex must map the word back to its index.
  for (std::size_t i = 0; i < kWordCount; ++i) {
    std::string_view w = word(static_cast<std::uint8_t>(i));
    EXPECT_GE(w.size(), 3u);
    EXPECT_LE(w.size(), 7u);
    for (char c : w) {
      EXPECT_TRUE(c >= 'a' && c <= 'z') << w;
    }
    if (i > 0) {
      EXPECT_LT(word(static_cast<std::uint8_t>(i - 1)), w);
    }
    EXPECT_EQ(wordIndex(w), i);
  }
}

TEST_F(Vectors, OriginsOfServerAddresses) {
  const Vector& v = vector("origin");
  // Two url and origin pairs are checked; value() throws if canonicalOrigin gives no origin.
  for (auto [url, origin] : {std::pair{"url", "origin"}, std::pair{"url2", "origin2"}}) {
    EXPECT_EQ(canonicalOrigin(text(v, url)).value(), text(v, origin)) << url;
  }
}

// Each typed key is parsed, its kind, looked-up part and secret part checked, then formatted again
// and compared with the separate "shown" value.
TEST_F(Vectors, TypedKeysReadAndShown) {
  for (auto [name, kind] : {std::pair{"typed-key-device", KeyKind::DeviceToDevice},
                            std::pair{"typed-key-parked", KeyKind::TypedParked}}) {
    const Vector& v = vector(name);
    platform::Result<TypedKey> key = parseTypedKey(text(v, "typed"));
    ASSERT_TRUE(key.ok()) << name;
    EXPECT_EQ(key->kind, kind) << name;
    EXPECT_EQ(key->lookedUp, text(v, "looked_up")) << name;
    EXPECT_TRUE(key->secretPart.equals(hex(v, "secret_part"))) << name;
    EXPECT_EQ(formatTypedKey(key->lookedUp, key->secretPart.view()), text(v, "shown")) << name;
  }
}

// Formats the link, parses it back to the same parts, then derives the transfer secret from the
// link secret.
TEST_F(Vectors, LinkAndItsTransferSecret) {
  const Vector& v = vector("link");
  Secret f = secret(v, "link_secret");
  EXPECT_EQ(formatLink(text(v, "origin"), text(v, "looked_up"), f), text(v, "link"));
  platform::Result<LinkKey> parsed = parseLink(text(v, "link"));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->lookedUp, text(v, "looked_up"));
  EXPECT_TRUE(parsed->linkSecret.equals(f.view()));
  EXPECT_TRUE(transferSecretFromLink(f).equals(hex(v, "ts")));
}

// The transfer secret derived from the session id and the exchange's intermediate key.
TEST_F(Vectors, PakeTransferSecret) {
  const Vector& v = vector("pake-secret");
  EXPECT_TRUE(transferSecretFromPake(hex(v, "sid"), secret(v, "isk")).equals(hex(v, "ts")));
}

TEST_F(Vectors, StreamKeys) {
  for (auto [name, part] : {std::pair{"stream-key-list", Part::fileList()}, std::pair{"stream-key-file-1", Part::file(1)}}) {
    const Vector& v = vector(name);
    // The part's label bytes are checked first, so a wrong key can be told apart from a wrong
    // label.
    EXPECT_EQ(part.label().toBytes(), hex(v, "part")) << name;
    StreamKey key = streamKey(secret(v, "ts"), part, hex(v, "salt"));
    EXPECT_TRUE(key.key.equals(hex(v, "key"))) << name;
    EXPECT_TRUE(key.nonce.equals(hex(v, "nonce"))) << name;
  }
}

// The expected stream starts with the encoded header, so encryption appends records after
// header.encode().
TEST_F(Vectors, StreamsEncryptAndDecryptWholeAndByteByByte) {
  for (const char* name : {"stream-three-records", "stream-full-last-record", "stream-empty"}) {
    const Vector& v = vector(name);
    Secret ts = secret(v, "ts");
    Part part = Part::file(static_cast<std::uint32_t>(number(v, "index")));
    Bytes plaintext = hex(v, "plaintext");
    Bytes stream = hex(v, "stream");
    StreamHeader header;
    Bytes salt = hex(v, "salt");
    std::copy(salt.begin(), salt.end(), header.salt.begin());
    header.recordSize = static_cast<std::uint32_t>(number(v, "rs"));

    Bytes encrypted = header.encode();
    RecordEncryptor encryptor(ts, part, header);
    encryptor.update(plaintext, encrypted);
    encryptor.finish(encrypted);
    EXPECT_EQ(encrypted, stream) << name;

    // ciphertextSize and plaintextSize must be exact inverses on each stream, including the empty
    // one.
    StreamLayout layout{header.recordSize};
    EXPECT_EQ(layout.ciphertextSize(plaintext.size()), stream.size()) << name;
    EXPECT_EQ(layout.plaintextSize(stream.size()), plaintext.size()) << name;

    Bytes whole;
    RecordDecryptor decryptor(ts, part);
    ASSERT_TRUE(decryptor.update(stream, whole).ok()) << name;
    ASSERT_TRUE(decryptor.finish(whole).ok()) << name;
    EXPECT_EQ(whole, plaintext) << name;

    // Feeding one byte at a time makes the decryptor buffer across the header and every record
    // boundary, and must still give the same plaintext.
    Bytes byByte;
    RecordDecryptor slow(ts, part);
    for (std::uint8_t b : stream) ASSERT_TRUE(slow.update(ByteView(&b, 1), byByte).ok()) << name;
    ASSERT_TRUE(slow.finish(byByte).ok()) << name;
    EXPECT_EQ(byByte, plaintext) << name;
  }
}

// Opens the sealed list, checks both entries (the second has no size), then re-seals with the same
// salt and must reproduce the exact sealed bytes.
TEST_F(Vectors, FileList) {
  const Vector& v = vector("file-list");
  Secret ts = secret(v, "ts");
  platform::Result<std::vector<FileEntry>> files = openFileList(ts, hex(v, "sealed"));
  ASSERT_TRUE(files.ok()) << files.error().localizedDescription();
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].path, "photos/beach.jpg");
  EXPECT_EQ((*files)[0].size, 40u);
  EXPECT_EQ((*files)[1].path, "notes.txt");
  EXPECT_EQ((*files)[1].size, std::nullopt);

  Bytes plaintext = fileListPlaintext(*files).value();
  std::string json = text(v, "json");
  EXPECT_EQ(plaintext.size(), number(v, "padded_size"));
  // The plaintext is the JSON padded with spaces to padded_size: a 30-byte JSON with a padded_size
  // of 64 gets 34 spaces.
  EXPECT_EQ(platform::toString(plaintext), json + std::string(plaintext.size() - json.size(), ' '));
  StreamHeader header;
  Bytes salt = hex(v, "salt");
  std::copy(salt.begin(), salt.end(), header.salt.begin());
  EXPECT_EQ(sealFileList(ts, *files, header).value(), hex(v, "sealed"));
}

// The Argon2id salt is derived from the origin and the looked-up digits; the slot key from the
// words, origin and digits.
TEST_F(Vectors, TypedParkedKeySlot) {
  const Vector& v = vector("argon2id-slot");
  std::string origin = text(v, "origin");
  std::string digits = text(v, "looked_up");
  EXPECT_EQ(slotArgon2idSalt(origin, digits), hex(v, "salt"));
  platform::Result<Secret> key = slotKey(secret(v, "words"), origin, digits);
  ASSERT_TRUE(key.ok());
  EXPECT_TRUE(key->equals(hex(v, "slot_key")));
  Secret f = secret(v, "link_secret");
  // A fixed nonce makes sealing reproducible, and opening the slot must give back the link secret.
  EXPECT_EQ(sealSlotWithNonce(*key, f, origin, digits, hex(v, "nonce")), hex(v, "slot"));
  platform::Result<Secret> opened = openSlot(*key, hex(v, "slot"), origin, digits);
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(opened->equals(f.view()));
}

// Each CPace step is checked separately: generator string, generator, both public points, the
// shared point from either side, then the intermediate key over the transcript.
TEST_F(Vectors, CpaceStepsMatchTheDraftsOwnVector) {
  const Vector& v = vector("cpace-draft");
  Bytes prs = platform::toBytes(text(v, "prs"));
  Bytes ci = hex(v, "ci");
  Bytes sid = hex(v, "sid");
  EXPECT_EQ(cpace::generatorString(prs, ci, sid), hex(v, "generator_string"));
  Bytes g = cpace::generator(prs, ci, sid);
  EXPECT_EQ(g, hex(v, "g"));
  Secret ya = secret(v, "ya");
  Secret yb = secret(v, "yb");
  EXPECT_TRUE(cpace::multiply(ya, g)->equals(hex(v, "Ya")));
  EXPECT_TRUE(cpace::multiply(yb, g)->equals(hex(v, "Yb")));
  // multiply returns an optional; this one is checked before use, while the calls above
  // dereference theirs directly.
  std::optional<Secret> k = cpace::multiply(ya, hex(v, "Yb"));
  ASSERT_TRUE(k);
  EXPECT_TRUE(k->equals(hex(v, "K")));
  EXPECT_TRUE(cpace::multiply(yb, hex(v, "Ya"))->equals(hex(v, "K")));
  EXPECT_TRUE(cpace::intermediateKey(sid, *k, hex(v, "Ya"), platform::byteView(text(v, "ADa")), hex(v, "Yb"),
                                     platform::byteView(text(v, "ADb")))
                  .equals(hex(v, "ISK")));
}

// Fixed scalars make all three messages reproducible; both sides must finish with the same
// transfer secret.
TEST_F(Vectors, CpaceExchangeWithFixedScalars) {
  const Vector& v = vector("cpace");
  CpaceChannel channel{text(v, "origin"), text(v, "looked_up")};
  EXPECT_EQ(cpace::channelIdentifier(channel), hex(v, "ci"));
  Secret prs = secret(v, "prs");
  CpaceSender sender = CpaceSender::startWith(prs, channel, hex(v, "sid"), secret(v, "ya"));
  EXPECT_EQ(sender.firstMessage(), text(v, "message1"));
  platform::Result<CpaceReceiver> receiver = CpaceReceiver::answerWith(prs, channel, text(v, "message1"), secret(v, "yb"));
  ASSERT_TRUE(receiver.ok());
  EXPECT_EQ(receiver->secondMessage(), text(v, "message2"));
  platform::Result<std::string> third = sender.receive(text(v, "message2"));
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(*third, text(v, "message3"));
  ASSERT_TRUE(receiver->confirm(text(v, "message3")).ok());
  EXPECT_TRUE(sender.transferSecret()->equals(hex(v, "ts")));
  EXPECT_TRUE(receiver->transferSecret()->equals(hex(v, "ts")));
}

// The hand-over after the exchange above: the link secret sealed under the
// exchange's transfer secret, in message 3, and the receiver opening it
// from the whole message once the sender's tag has checked.
TEST_F(Vectors, LinkSecretHandedOverInMessageThree) {
  const Vector& v = vector("pake-link");
  const Vector& exchange = vector("cpace");
  CpaceChannel channel{text(v, "origin"), text(v, "looked_up")};
  // Ties this vector to the exchange vector, so the two cannot drift apart.
  ASSERT_EQ(hex(v, "ts"), hex(exchange, "ts"));
  Secret ts = secret(v, "ts");
  Secret f = secret(v, "link_secret");
  // The hand-over key is HKDF-SHA256 with an empty salt, the transfer secret and a fixed label, 32
  // bytes long.
  EXPECT_TRUE(hkdfSha256({}, ts.view(), platform::byteView("ferrovane-e2e v1 pake link"), 32)
                  .equals(hex(v, "handover_key")));
  Bytes sealed = sealHandedLinkWithNonce(ts, f, channel, hex(v, "nonce"));
  EXPECT_EQ(sealed, hex(v, "sealed"));
  // The sealed link is attached to the exchange's own message 3 to form the expected message.
  EXPECT_EQ(withHandedLink(text(exchange, "message3"), sealed), text(v, "message3"));

  // A fresh receiver is rebuilt from the same password secret, message 1 and scalar, since none is
  // shared with the exchange test.
  Secret prs = secret(exchange, "prs");
  platform::Result<CpaceReceiver> receiver =
      CpaceReceiver::answerWith(prs, channel, text(exchange, "message1"), secret(exchange, "yb"));
  ASSERT_TRUE(receiver.ok());
  platform::Result<Secret> opened = takeHandedLink(*receiver, text(v, "message3"), channel);
  ASSERT_TRUE(opened.ok()) << opened.error().localizedDescription();
  EXPECT_TRUE(opened->equals(f.view()));
}

// The key pair is rebuilt from its secret key; the public key, the opened push and the fingerprint
// text must all match the vector.
TEST_F(Vectors, SealedPushOpensWithTheDevicesKey) {
  const Vector& v = vector("sealed-push");
  DeviceKeyPair device = DeviceKeyPair::fromSecretKey(secret(v, "secret_key"));
  EXPECT_EQ(device.publicKey, hex(v, "public_key"));
  platform::Result<PushedKey> pushed = openPush(device, hex(v, "sealed"));
  ASSERT_TRUE(pushed.ok());
  EXPECT_TRUE(pushed->linkSecret.equals(hex(v, "link_secret")));
  EXPECT_EQ(pushed->lookedUp, text(v, "looked_up"));
  EXPECT_EQ(fingerprint(device.publicKey), text(v, "fingerprint"));
}

}  // namespace
}  // namespace fv::e2e
