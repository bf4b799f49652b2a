/*
 * Builds, seals, opens and checks the encrypted list of files. fileListPlaintext refuses unsafe or
 * repeated paths, encodes a version-1 JSON object and pads it with spaces to a power of two of at
 * least 1024 bytes. sealFileList encrypts that text as the record stream of the list part, behind
 * a stream header. openFileList decrypts it piece by piece under a size cap, then hands the text
 * to parseFileList, which checks every entry again as outside input. listedFileDecryptor ties each
 * file's decryptor to the salt and size its entry records.
 */
#include "e2e/FileList.h"

#include <set>

#include "e2e/E2eError.h"
#include "platform/core/Json.h"
#include "platform/core/Strings.h"
#include "platform/core/Try.h"

namespace fv::e2e {

using platform::ByteView;
using platform::Bytes;
using platform::Result;
using platform::Value;

namespace {

// Nesting limit handed to the JSON reader when a list is parsed; the list object, its files array
// and each entry already take three levels.
constexpr std::size_t kListDepth = 4;

platform::Error damaged(std::string why) {
  return e2eError(E2eErrorCode::DamagedFileList, "The list of files is not valid: " + why + ".");
}

// Refuses an empty path, a leading slash, any empty, "." or ".." component, and any byte below
// 0x20, DEL or a backslash. For example, "a/../b" splits into a, .. and b, and fails on the middle
// part.
bool safePath(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    // With no further slash the component runs to the end. For "a/" the second pass starts past
    // the slash, finds nothing there and gets an empty component, so a trailing slash is refused.
    std::string_view component = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (component.empty() || component == "." || component == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  for (char c : path) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '\\') return false;
  }
  return true;
}

// Doubles from the 1024-byte minimum until the length fits: 0 and 1024 give 1024, and 1500 gives
// 2048. Lengths reaching here are at most 16 MiB, which is 1024 doubled 14 times, so padding never
// grows past the limit.
std::size_t paddedSize(std::size_t length) {
  std::size_t size = kMinFileListPadding;
  while (size < length) size *= 2;
  return size;
}

}  // namespace

Result<Bytes> fileListPlaintext(const std::vector<FileEntry>& files) {
  // A list no reader would take is refused here, before a key is made for
  // it, naming the file: sent, it would only fail at every receiver.
  std::set<std::string_view, std::less<>> seen;
  for (const FileEntry& file : files) {
    // Escaped for a terminal, so that control characters in the name show as escapes in the error
    // text.
    const std::string shown = "\"" + platform::escapeForTerminal(file.path) + "\"";
    if (!safePath(file.path)) {
      return e2eError(E2eErrorCode::DamagedFileList,
                      "The name " + shown +
                          " cannot go in an encrypted list of files (it holds a control character, a backslash, "
                          "or an empty, \".\" or \"..\" part).");
    }
    if (!seen.insert(file.path).second) {
      return e2eError(E2eErrorCode::DamagedFileList, "Two files have the same name " + shown + ".");
    }
  }
  platform::Array entries;
  for (const FileEntry& file : files) {
    platform::Dictionary entry;
    entry.set("path", Value(file.path));
    // An unknown size is left out rather than written as a number; parseFileList reads a missing
    // size back as absent.
    if (file.size) entry.set("size", Value(static_cast<std::int64_t>(*file.size)));
    entry.set("modified", Value(file.modified));
    // The salt is written as unpadded URL-safe Base64, which parseFileList decodes back.
    entry.set("salt", Value(b64u(ByteView(file.salt.data(), file.salt.size()))));
    entries.push_back(Value(std::move(entry)));
  }
  platform::Dictionary list;
  list.set("v", Value(1));
  list.set("files", Value(std::move(entries)));
  Result<std::string> text = platform::jsonEncode(Value(std::move(list)));
  // A failure to encode is reported as a path that is not UTF-8.
  if (!text.ok()) return damaged("a path is not UTF-8");
  // The limit is applied to the text before padding, so the padded result never exceeds 16 MiB.
  if (text->size() > kMaxFileListSize) return damaged("it is larger than 16 MiB");
  Bytes plaintext = platform::toBytes(*text);
  // Trailing spaces are whitespace to a JSON reader, so the padding parses away. Only the
  // power-of-two size shows how long the list is.
  plaintext.resize(paddedSize(plaintext.size()), ' ');
  return plaintext;
}

Result<std::vector<FileEntry>> parseFileList(ByteView plaintext) {
  // The text still holds its padding spaces, which the reader skips as trailing whitespace.
  Result<Value> parsed = platform::jsonDecode(platform::textView(plaintext), platform::JsonReadOptions({}, kListDepth));
  if (!parsed.ok() || !parsed->isDictionary()) return damaged("it is not a JSON object");
  const platform::Dictionary& list = parsed->asDictionary();
  const Value* version = list.find("v");
  const Value* files = list.find("files");
  // The version must be the integer 1. A later number, or 1 written as text, is refused.
  if (!version || !version->isInt() || version->asInt() != 1) return damaged("its version is not 1");
  if (!files || !files->isArray()) return damaged("it has no files");
  std::vector<FileEntry> out;
  std::set<std::string, std::less<>> seen;
  for (const Value& item : files->asArray()) {
    if (!item.isDictionary()) return damaged("a file is not an object");
    const platform::Dictionary& entry = item.asDictionary();
    const Value* path = entry.find("path");
    const Value* size = entry.find("size");
    const Value* modified = entry.find("modified");
    const Value* salt = entry.find("salt");
    if (!path || !path->isString() || !safePath(path->asString().view())) return damaged("a file's path is not safe");
    // A size may be missing, but when present it must be a non-negative integer.
    if (size && (!size->isInt() || size->asInt() < 0)) return damaged("a file's size is not a number");
    if (!modified || !modified->isInt()) return damaged("a file's time is not a number");
    // A salt that is missing, not a string or not valid unpadded Base64 becomes nullopt, and then
    // fails the length check below.
    std::optional<Bytes> saltBytes =
        salt && salt->isString() ? fromB64u(salt->asString().view()) : std::nullopt;
    if (!saltBytes || saltBytes->size() != kStreamSaltSize) return damaged("a file's salt is malformed");
    FileEntry file;
    file.path = std::string(path->asString().view());
    // Duplicates are checked only after the path itself passed safePath. The set owns copies here,
    // because the parsed value does not outlive this function.
    if (!seen.insert(file.path).second) return damaged("two files have the same path");
    if (size) file.size = static_cast<std::uint64_t>(size->asInt());
    file.modified = modified->asInt();
    // This copy cannot overrun, because the salt's length was just checked to equal the array's
    // size.
    std::copy(saltBytes->begin(), saltBytes->end(), file.salt.begin());
    out.push_back(std::move(file));
  }
  return out;
}

// The header goes first, and the encryptor then appends the records to the same buffer.
Result<Bytes> sealFileList(const Secret& transferSecret, const std::vector<FileEntry>& files,
                           const StreamHeader& header) {
  Bytes plaintext = FERRO_TRY(fileListPlaintext(files));
  Bytes sealed = header.encode();
  RecordEncryptor encryptor(transferSecret, Part::fileList(), header);
  encryptor.update(plaintext, sealed);
  encryptor.finish(sealed);
  return sealed;
}

// A fresh random header for every list; if no random bytes are available, the error is
// RandomFailed.
Result<Bytes> sealFileList(const Secret& transferSecret, const std::vector<FileEntry>& files) {
  std::optional<StreamHeader> header = StreamHeader::random();
  if (!header) return e2eError(E2eErrorCode::RandomFailed, "No random bytes.");
  return sealFileList(transferSecret, files, *header);
}

namespace {

// Takes the decryptor by value, sets the listed salt, and sets the size only when the entry states
// one.
RecordDecryptor heldToEntry(RecordDecryptor decryptor, const FileEntry& entry) {
  decryptor.expectSalt(entry.salt);
  if (entry.size) decryptor.expectSize(*entry.size);
  return decryptor;
}

}  // namespace

// For a stream read from its start, where the decryptor takes the header from the bytes it is
// given.
RecordDecryptor listedFileDecryptor(const Secret& transferSecret, std::uint32_t index, const FileEntry& entry) {
  return heldToEntry(RecordDecryptor(transferSecret, Part::file(index)), entry);
}

// For resuming: the header the stream began with is supplied, and decryption starts at record
// firstRecord.
RecordDecryptor listedFileDecryptor(const Secret& transferSecret, std::uint32_t index, const FileEntry& entry,
                                    const StreamHeader& header, std::uint64_t firstRecord) {
  return heldToEntry(RecordDecryptor(transferSecret, Part::file(index), header, firstRecord), entry);
}

Result<std::vector<FileEntry>> openFileList(const Secret& transferSecret, ByteView sealed) {
  RecordDecryptor decryptor(transferSecret, Part::fileList());
  Bytes plaintext;
  // Record by record, so that a list claiming more than the limit stops at
  // the limit instead of being decrypted whole.
  std::size_t at = 0;
  // Feeds at most kDefaultRecordSize bytes per step, so that the size check below runs after each
  // piece.
  while (at < sealed.size()) {
    std::size_t piece = std::min<std::size_t>(sealed.size() - at, kDefaultRecordSize);
    FERRO_TRY(decryptor.update(ByteView(sealed.data() + at, piece), plaintext));
    // A list that claims to be huge is stopped once its output passes 16 MiB, rather than being
    // decrypted whole first.
    if (plaintext.size() > kMaxFileListSize) return damaged("it is larger than 16 MiB");
    at += piece;
  }
  // The stream is completed before parsing, so parseFileList only ever sees text that has passed
  // finish.
  FERRO_TRY(decryptor.finish(plaintext));
  return parseFileList(plaintext);
}

}  // namespace fv::e2e
