// The C++ side the independent implementation (testing/e2e_independent)
// talks to: one role of the key exchange over stdin and stdout, a line a
// message. A test helper; it prints the transfer secret it reaches so that
// the test can compare both sides.
//
//   e2e_peer sender ORIGIN DIGITS "WORD WORD"    prints message 1, reads 2, prints 3
//   e2e_peer receiver ORIGIN DIGITS "WORD WORD"  reads message 1, prints 2, reads 3
//   e2e_peer vectors                             prints docs/e2e.md's vector blocks
//
// Then "OK <transfer secret in hex>" or "FAIL <what a person reads>". With
// a fifth argument the link secret is handed over in message 3: the
// sender's is the secret in hex, which it seals; the receiver's is "link",
// and it prints "OK <the link secret it opened, in hex>".

#include <iostream>
#include <string>

#include "e2e/Cpace.h"
#include "e2e/FileList.h"
#include "e2e/Keys.h"
#include "e2e/LinkHandOver.h"
#include "e2e/Push.h"
#include "e2e/Words.h"
#include "platform/core/Json.h"
#include "platform/security/Digest.h"

namespace {

using fv::e2e::Secret;

// Ends the run with a readable failure line and exit status 1; every failing step of the exchange
// comes through here.
int fail(const platform::Error& error) {
  std::cout << "FAIL " << error.localizedDescription() << std::endl;
  return 1;
}

// The secret must already be set, because it is dereferenced without a check; callers pass a
// secret only after the exchange or the hand-over has succeeded.
int ok(const std::optional<Secret>& secret) {
  std::cout << "OK " << platform::hexEncode(secret->view()) << std::endl;
  return 0;
}

// Reads one message, which is one line with its newline dropped; at the end of input it returns an
// empty line, and the next step then rejects it.
std::string readLine() {
  std::string line;
  std::getline(std::cin, line);
  return line;
}

// The vector blocks of docs/e2e.md, computed by this library from fixed
// inputs: how the document's values were made. The tests check the
// document, not this output.
using platform::Bytes;
using platform::ByteView;

// The text must be valid hex, because the result is dereferenced; only the fixed literals below
// are passed.
Bytes hex(std::string_view text) { return *platform::hexDecode(text); }
// Gives n bytes counting up from `from` and wrapping past 255, so counting(4, 0xfe) gives fe ff 00
// 01; this makes fixed inputs that are easy to recognise.
Bytes counting(std::size_t n, std::uint8_t from = 0) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(from + i);
  return out;
}
void line(const char* name, ByteView bytes) { std::cout << name << " = " << platform::hexEncode(bytes) << "\n"; }
void text(const char* name, std::string_view value) {
  // The value is JSON-encoded as a bare fragment, so the block shows it quoted and escaped rather
  // than raw.
  std::cout << name << " = " << platform::jsonEncode(platform::Value(value), platform::JsonWrite::AllowFragments).value() << "\n";
}
// Opens a fenced block whose info string is "vector" followed by the block's name; end() closes
// it.
void begin(const char* name) { std::cout << "\n```vector " << name << "\n"; }
void end() { std::cout << "```\n"; }

// The stream is the encoded header followed by the encrypted records of one file part, so the
// vector covers both the header and the record framing.
void streamVector(const char* name, const Secret& ts, std::uint32_t index, ByteView salt, std::uint32_t rs,
                  ByteView plaintext) {
  fv::e2e::StreamHeader header;
  std::copy(salt.begin(), salt.end(), header.salt.begin());
  header.recordSize = rs;
  Bytes out = header.encode();
  fv::e2e::RecordEncryptor encryptor(ts, fv::e2e::Part::file(index), header);
  encryptor.update(plaintext, out);
  // finish() writes the last record, so even an empty plaintext yields at least the header.
  encryptor.finish(out);
  begin(name);
  line("ts", ts.view());
  std::cout << "index = " << index << "\nrs = " << rs << "\n";
  line("salt", salt);
  line("plaintext", plaintext);
  line("stream", out);
  end();
}

int printVectors() {
  using namespace fv::e2e;
  std::string origin = "https://files.example.org";
  std::string digits = "964126";
  {
    // The hash covers every word followed by a newline, which is the same bytes as a list with one
    // word per line.
    Bytes list;
    for (std::string_view w : wordList()) {
      platform::append(list, w);
      list.push_back('\n');
    }
    begin("word-list");
    line("sha256", platform::sha256(list));
    end();
  }
  begin("origin");
  text("url", "HTTPS://Files.Example.org:443/r/964126");
  text("origin", canonicalOrigin("HTTPS://Files.Example.org:443/r/964126").value());
  text("url2", "http://[::1]:8080");
  text("origin2", canonicalOrigin("http://[::1]:8080").value());
  end();
  // The first key uses a non-ASCII separator and two words, and the second uses mixed case and six
  // words; key.kind decides which block name each one gets.
  for (const char* typed : {"964 126 \xC2\xB7 plum orbit", "964126 - Plum Orbit acorn zebra salt maple"}) {
    TypedKey key = parseTypedKey(typed).value();
    begin(key.kind == KeyKind::DeviceToDevice ? "typed-key-device" : "typed-key-parked");
    text("typed", typed);
    text("looked_up", key.lookedUp);
    line("secret_part", key.secretPart.view());
    text("shown", formatTypedKey(key.lookedUp, key.secretPart.view()));
    end();
  }
  // The link secret is the bytes 00 to 0f, and the link, stream, slot, hand-over and push blocks
  // below all reuse it.
  Secret f(counting(16));
  begin("link");
  line("link_secret", f.view());
  text("origin", origin);
  text("looked_up", digits);
  text("link", formatLink(origin, digits, f));
  line("ts", transferSecretFromLink(f).view());
  end();
  Bytes sid = hex("7e4b4791d6a8ef019b936c79fb7f2c57");
  // The intermediate key is 64 bytes, 0x40 to 0x7f.
  Secret isk(counting(64, 0x40));
  begin("pake-secret");
  line("sid", sid);
  line("isk", isk.view());
  line("ts", transferSecretFromPake(sid, isk).view());
  end();
  // This is the same transfer secret as the link block's "ts"; every stream and file-list block
  // below uses it.
  Secret ts = transferSecretFromLink(f);
  Bytes salt = counting(16, 0xa0);
  // The same salt is used with two different parts, the file list and file 1, so the blocks show
  // that the part label alone changes the key and nonce.
  for (auto [name, part] : {std::pair{"stream-key-list", Part::fileList()}, std::pair{"stream-key-file-1", Part::file(1)}}) {
    StreamKey key = streamKey(ts, part, salt);
    begin(name);
    line("ts", ts.view());
    line("salt", salt);
    line("part", part.label());
    line("key", key.key.view());
    line("nonce", key.nonce.view());
    end();
  }
  std::string content = "Forty bytes of a file, in three records.";
  // The three streams share a record size of 33 and differ in their plaintext (40 bytes, 32 bytes,
  // empty) and their file indices 0, 2 and 3.
  streamVector("stream-three-records", ts, 0, salt, 33, platform::byteView(content));
  streamVector("stream-full-last-record", ts, 2, salt, 33, counting(32));
  streamVector("stream-empty", ts, 3, salt, 33, {});
  {
    // The second entry's size is left at its default value.
    std::vector<FileEntry> files(2);
    files[0].path = "photos/beach.jpg";
    files[0].size = 40;
    files[0].modified = 1700000000;
    std::copy(salt.begin(), salt.end(), files[0].salt.begin());
    files[1].path = "notes.txt";
    files[1].modified = 1700000100;
    Bytes salt1 = counting(16, 0xb0);
    std::copy(salt1.begin(), salt1.end(), files[1].salt.begin());
    StreamHeader header;
    Bytes listSalt = counting(16, 0xc0);
    std::copy(listSalt.begin(), listSalt.end(), header.salt.begin());
    Bytes plaintext = fileListPlaintext(files).value();
    Bytes sealed = sealFileList(ts, files, header).value();
    begin("file-list");
    line("ts", ts.view());
    line("salt", listSalt);
    // The plaintext is padded with spaces, and this prints only the text up to the last non-space
    // byte; padded_size gives the full length, and a plaintext of only spaces would print as an
    // empty string.
    text("json", std::string_view(reinterpret_cast<const char*>(plaintext.data()), 
                                  std::string_view(reinterpret_cast<const char*>(plaintext.data()), plaintext.size()).find_last_not_of(' ') + 1));
    std::cout << "padded_size = " << plaintext.size() << "\n";
    line("sealed", sealed);
    end();
  }
  {
    // The words secret is 6 bytes; the slot key comes from it together with the origin and the
    // looked-up digits.
    Secret words(hex("bcac00ffd399"));
    Secret key = slotKey(words, origin, digits).value();
    Bytes nonce = counting(12, 0xd0);
    begin("argon2id-slot");
    text("origin", origin);
    text("looked_up", digits);
    line("words", words.view());
    line("salt", slotArgon2idSalt(origin, digits));
    line("slot_key", key.view());
    line("link_secret", f.view());
    line("nonce", nonce);
    line("slot", sealSlotWithNonce(key, f, origin, digits, nonce));
    end();
  }
  {
    // With fixed ci, sid and scalars, the shares are computed as Ya = ya·g and Yb = yb·g, and K =
    // ya·Yb; the intermediate key then binds sid, K, both shares and the two associated-data
    // strings.
    Bytes ci = hex("0b415f696e69746961746f720b425f726573706f6e646572");
    Secret ya(hex("da379d0aecd96f8b55eba9b04db40ff7c4572a62f75c4e952edbe8eba401ecf6"));
    Secret yb(hex("d234295630ae5bdd39a8e7f3f31a24a27473e4f5f463c85646070caa64fe2c18"));
    Bytes g = cpace::generator(platform::byteView("Password"), ci, sid);
    Bytes yaShare = cpace::multiply(ya, g).value().view().toBytes();
    Bytes ybShare = cpace::multiply(yb, g).value().view().toBytes();
    Secret k = cpace::multiply(ya, ybShare).value();
    begin("cpace-draft");
    text("prs", "Password");
    line("ci", ci);
    line("sid", sid);
    line("generator_string", cpace::generatorString(platform::byteView("Password"), ci, sid));
    line("g", g);
    line("ya", ya.view());
    line("Ya", yaShare);
    line("yb", yb.view());
    line("Yb", ybShare);
    line("K", k.view());
    text("ADa", "ADa");
    text("ADb", "ADb");
    line("ISK", cpace::intermediateKey(sid, k, yaShare, platform::byteView("ADa"), ybShare, platform::byteView("ADb")).view());
    end();
    // Passing fixed scalars to startWith and answerWith makes all three messages reproducible; if
    // confirmation fails, the program returns 1 before printing the cpace block.
    Secret prs(hex("bcac"));
    CpaceChannel channel{origin, digits};
    CpaceSender sender = CpaceSender::startWith(prs, channel, sid, ya);
    CpaceReceiver receiver = CpaceReceiver::answerWith(prs, channel, sender.firstMessage(), yb).value();
    std::string third = sender.receive(receiver.secondMessage()).value();
    if (!receiver.confirm(third).ok()) return 1;
    begin("cpace");
    text("origin", origin);
    text("looked_up", digits);
    line("prs", prs.view());
    line("ci", cpace::channelIdentifier(channel));
    line("sid", sid);
    line("ya", ya.view());
    line("yb", yb.view());
    text("message1", sender.firstMessage());
    text("message2", receiver.secondMessage());
    text("message3", third);
    line("ts", sender.transferSecret()->view());
    end();
    Bytes nonce = counting(12, 0xe0);
    Bytes sealed = sealHandedLinkWithNonce(*sender.transferSecret(), f, channel, nonce);
    begin("pake-link");
    text("origin", origin);
    text("looked_up", digits);
    line("ts", sender.transferSecret()->view());
    line("link_secret", f.view());
    line("nonce", nonce);
    // The hand-over key is recomputed here by HKDF-SHA256 with an empty salt, the transfer secret
    // and the label, giving 32 bytes.
    line("handover_key",
         hkdfSha256({}, sender.transferSecret()->view(), platform::byteView("ferrovane-e2e v1 pake link"), 32).view());
    line("sealed", sealed);
    // Message 3 is shown with the sealed link secret attached.
    text("message3", withHandedLink(third, sealed));
    end();
  }
  {
    // The device key pair is derived from the secret key bytes 60 to 7f, and the push seals the
    // link secret to its public key.
    Secret sk(counting(32, 0x60));
    DeviceKeyPair device = DeviceKeyPair::fromSecretKey(sk);
    Bytes sealed = sealPush(device.publicKey, f, digits).value();
    begin("sealed-push");
    line("secret_key", sk.view());
    line("public_key", device.publicKey);
    line("sealed", sealed);
    line("link_secret", f.view());
    text("looked_up", digits);
    text("fingerprint", fingerprint(device.publicKey));
    end();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // "vectors" counts only when it is the sole argument; any other count falls through to the
  // exchange roles.
  if (argc == 2 && std::string(argv[1]) == "vectors") return printVectors();
  // Exactly four arguments, or five with a link secret, are accepted; anything else exits with
  // status 2 and a usage line.
  if (argc != 5 && argc != 6) {
    std::cerr << "usage: e2e_peer sender|receiver ORIGIN DIGITS WORDS [LINK-SECRET|link]\n";
    return 2;
  }
  std::string role = argv[1];
  fv::e2e::CpaceChannel channel{argv[2], argv[3]};
  // The digits and words are joined as "DIGITS WORDS", the form a person types, so the words are
  // parsed exactly as typed input would be.
  platform::Result<fv::e2e::TypedKey> key = fv::e2e::parseTypedKey(std::string(argv[3]) + " " + argv[4]);
  if (!key.ok()) return fail(key.error());
  // Any role other than "sender" runs the receiver side.
  if (role == "sender") {
    platform::Result<fv::e2e::CpaceSender> sender = fv::e2e::CpaceSender::start(key->secretPart, channel);
    if (!sender.ok()) return fail(sender.error());
    std::cout << sender->firstMessage() << std::endl;
    if (argc == 6) {
      // A link secret that is not hex ends the run with status 2, as a usage error would, and
      // prints no FAIL line.
      std::optional<Bytes> f = platform::hexDecode(argv[5]);
      if (!f) return 2;
      // Reads message 2 and builds message 3, which carries the sealed link secret in place of the
      // plain confirmation.
      platform::Result<std::string> third = fv::e2e::handOverMessage(*sender, readLine(), Secret(*f), channel);
      if (!third.ok()) return fail(third.error());
      std::cout << *third << std::endl;
      return ok(sender->transferSecret());
    }
    platform::Result<std::string> third = sender->receive(readLine());
    if (!third.ok()) return fail(third.error());
    std::cout << *third << std::endl;
    return ok(sender->transferSecret());
  }
  // The receiver has to read message 1 before it can answer with message 2.
  platform::Result<fv::e2e::CpaceReceiver> receiver =
      fv::e2e::CpaceReceiver::answer(key->secretPart, channel, readLine());
  if (!receiver.ok()) return fail(receiver.error());
  std::cout << receiver->secondMessage() << std::endl;
  if (argc == 6) {
    // Message 3 is opened for the handed-over link secret, and that secret is printed instead of
    // the transfer secret.
    platform::Result<Secret> f = fv::e2e::takeHandedLink(*receiver, readLine(), channel);
    if (!f.ok()) return fail(f.error());
    return ok(std::move(*f));
  }
  // The transfer secret is printed only after message 3 confirms the exchange.
  platform::Status confirmed = receiver->confirm(readLine());
  if (!confirmed.ok()) return fail(confirmed.error());
  return ok(receiver->transferSecret());
}
