#include "engine/DownloadTask.h"

#include <fcntl.h>
#include <sys/xattr.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <utility>

#include "e2e/E2eError.h"
#include "e2e/FileList.h"
#include "engine/EncryptedContent.h"
#include "engine/KeyServerWire.h"
#include "engine/TaskState.h"
#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/core/Mutex.h"
#include "platform/core/Strings.h"
#include "platform/core/Try.h"
#include "platform/core/Url.h"
#include "platform/net/UrlError.h"
#include "platform/security/Digest.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Weak.h"
#include "platform/storage/FileError.h"
#include "platform/storage/FileManager.h"

namespace fv {

using platform::FileManager;
using platform::Value;

namespace {

constexpr int kMaxNumberedName = 99;
// The extended attribute that marks a file put in place by a receive: the
// identity of the key's file it holds.
constexpr const char* kReceivedMark = "user.ferrovane.received";
// Bytes of a received name kept in its partial file's name (a file name
// may have 255).
constexpr std::size_t kMaxPartialStem = 160;

std::string joinPath(const std::string& directory, const std::string& name) {
  if (directory.empty() || directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

std::string parentFolder(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// "dir/photo.jpg" -> "dir/photo(n).jpg"; "README" -> "README(n)." (the dot
// is written even when the name has none).
std::string numberedName(const std::string& name, int n) {
  const auto slash = name.rfind('/');
  const auto nameStart = slash == std::string::npos ? 0 : slash + 1;
  const auto dot = name.rfind('.');
  std::string base = name;
  std::string extension;
  if (dot != std::string::npos && dot > nameStart) {
    base = name.substr(0, dot);
    extension = name.substr(dot + 1);
  }
  return platform::format("%@(%d).%@", base, n, extension);
}

std::string lastComponent(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// At most `limit` bytes of `text`, not cutting a UTF-8 sequence.
std::string utf8Prefix(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  while (limit > 0 && (static_cast<unsigned char>(text[limit]) & 0xC0) == 0x80) --limit;
  text.resize(limit);
  return text;
}

// The size of a partial file: a regular file only (not what a link points at).
std::optional<std::uint64_t> partialLength(const std::string& path) {
  auto attributes = FileManager::attributes(path);
  if (!attributes || attributes->type != platform::FileType::Regular) return std::nullopt;
  return attributes->size;
}

// Whether the folder `inner` is `outer` or lies under it once links are
// resolved: a link in the receiving folder (the receiver's own) must not
// carry a received file out of it.
bool liesWithin(const std::string& inner, const std::string& outer) {
  std::error_code failure;
  const auto resolvedInner = std::filesystem::canonical(inner, failure);
  if (failure) return false;
  const auto resolvedOuter = std::filesystem::canonical(outer, failure);
  if (failure) return false;
  const auto relative = resolvedInner.lexically_relative(resolvedOuter);
  return !relative.empty() && *relative.begin() != "..";
}

// `folder` as a path below `root` ("" for `root` itself), as the received
// file paths are made (joinPath of `root` and a name); none when it is not.
std::optional<std::string> folderBelow(const std::string& folder, const std::string& root) {
  if (folder == root || folder + "/" == root) return std::string();
  const std::string prefix = root.empty() || root.back() == '/' ? root : root + "/";
  if (!folder.starts_with(prefix)) return std::nullopt;
  return folder.substr(prefix.size());
}

// Whether a file operation failed with the POSIX error `code`.
bool isPosixFailure(const platform::Error& error, int code) {
  const auto& posix = error.underlying();
  return posix && posix->domain() == platform::kPOSIXErrorDomain && posix->code() == code;
}

// Whether making a folder failed on a link in the way
// (FileManager::createDirectoryWithin).
bool isLinkRefusal(const platform::Error& error) { return isPosixFailure(error, ELOOP); }

platform::Date dateOf(std::int64_t secondsSince1970) {
  return platform::Date::fromSeconds(static_cast<double>(secondsSince1970));
}

void stampTime(const std::string& path, std::int64_t secondsSince1970) {
  (void)FileManager::setModificationDate(path, dateOf(secondsSince1970));
}

}  // namespace

// The body of one data request, written into the file's partial copy on
// the network thread. It takes no more than the bytes the file still lacks:
// a piece past them is refused whole, as is every piece once closed. The
// bytes of an encrypted file go through its decryptor, and only the content
// of records that authenticated reaches the file; an encrypted file list is
// kept in memory instead, to be opened whole.
class DownloadTask::PartialFileSink final : public platform::UrlBodySink {
 public:
  enum class Refusal { None, TooLong, WriteFailed, Damaged };

  PartialFileSink(platform::FileHandle handle, std::uint64_t room,
                  std::optional<e2e::RecordDecryptor> decryptor = std::nullopt)
      : handle_(std::move(handle)), room_(room), decryptor_(std::move(decryptor)) {}
  // Into memory, up to `room` bytes (bounded by the caller), held in one
  // buffer of that size.
  explicit PartialFileSink(std::uint64_t room) : inMemory_(true), room_(room) {
    kept_.reserve(static_cast<std::size_t>(room));
  }

  std::optional<platform::Error> write(platform::ByteView bytes) override {
    platform::MutexLock lock(mutex_);
    if (!handle_ && !inMemory_) return platform::posixError(EBADF);
    if (bytes.size() > room_) {
      refusal_ = Refusal::TooLong;
      return platform::posixError(EFBIG);
    }
    if (inMemory_) {
      kept_.insert(kept_.end(), bytes.begin(), bytes.end());
    } else if (decryptor_) {
      if (auto refused = decryptInto(bytes)) return refused;
    } else if (auto written = handle_->write(bytes); !written) {
      refusal_ = Refusal::WriteFailed;
      error_ = written.error();
      return written.error();
    }
    room_ -= bytes.size();
    return std::nullopt;
  }

  // An encrypted file's stream must end with its last record: the content
  // of a short last record goes in now. Called before close().
  platform::Status finish() {
    platform::MutexLock lock(mutex_);
    if (!decryptor_) return platform::Status();
    if (!handle_) return platform::posixError(EBADF);
    std::optional<platform::Error> failed;
    auto finished = decryptor_->finish(writerTo(*handle_, failed));
    if (!finished.ok()) return refuse(Refusal::Damaged, finished.error());
    if (failed) return refuse(Refusal::WriteFailed, *failed);
    return platform::Status();
  }

  // The header an encrypted stream started with, once it came.
  std::optional<e2e::StreamHeader> header() const {
    platform::MutexLock lock(mutex_);
    return decryptor_ ? decryptor_->header() : std::nullopt;
  }
  // What was kept in memory.
  platform::Bytes takeKept() {
    platform::MutexLock lock(mutex_);
    return std::exchange(kept_, {});
  }

  // The file's handle, taken out for the steps done by its descriptor once
  // the body is all in; nothing is written through the sink after.
  std::optional<platform::FileHandle> takeHandle() {
    platform::MutexLock lock(mutex_);
    return std::exchange(handle_, std::nullopt);
  }

  // Nothing is written once this returns (a write under way finishes first).
  void close() {
    platform::MutexLock lock(mutex_);
    handle_.reset();
    inMemory_ = false;
  }

  // Why the sink refused a piece, and the error of a failed write.
  Refusal refusal() const {
    platform::MutexLock lock(mutex_);
    return refusal_;
  }
  platform::Error error() const {
    platform::MutexLock lock(mutex_);
    return error_;
  }

 private:
  platform::Error refuse(Refusal refusal, platform::Error error) REQUIRES(mutex_) {
    refusal_ = refusal;
    error_ = std::move(error);
    return error_;
  }
  // Writes each verified record's content to `handle` (held under the
  // lock by the caller), keeping the first failure.
  static e2e::RecordSink writerTo(platform::FileHandle& handle, std::optional<platform::Error>& failed) {
    return [&handle, &failed](platform::ByteView content) {
      if (failed) return;
      if (auto written = handle.write(content); !written) failed = written.error();
    };
  }
  std::optional<platform::Error> decryptInto(platform::ByteView bytes) REQUIRES(mutex_) {
    std::optional<platform::Error> failed;
    auto decrypted = decryptor_->update(bytes, writerTo(*handle_, failed));
    if (!decrypted.ok()) return refuse(Refusal::Damaged, decrypted.error());
    if (failed) return refuse(Refusal::WriteFailed, *failed);
    return std::nullopt;
  }

  mutable platform::Mutex mutex_;
  std::optional<platform::FileHandle> handle_ GUARDED_BY(mutex_);
  bool inMemory_ GUARDED_BY(mutex_) = false;
  std::uint64_t room_ GUARDED_BY(mutex_);
  std::optional<e2e::RecordDecryptor> decryptor_ GUARDED_BY(mutex_);
  platform::Bytes kept_ GUARDED_BY(mutex_);
  Refusal refusal_ GUARDED_BY(mutex_) = Refusal::None;
  platform::Error error_ GUARDED_BY(mutex_);
};

DownloadTask::DownloadTask(ConstructionKey constructionKey, std::string key)
    : TransferTask(constructionKey, "recv", {}, std::move(key)) {}

void DownloadTask::setOptionValues(std::shared_ptr<DefaultValue> options) {
  if (!options) return;
  TransferTask::setOptionValues(options);
  optDownloadPath_ = optionValues()->getDownloadPath();
  optRenameFile_ = optionValues()->isRenameOfDuplicated();
}

bool DownloadTask::isSafeRelativeName(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) return false;
  for (const auto& component : platform::split(name, "/")) {
    if (component.empty() || component == "." || component == "..") return false;
  }
  return true;
}

// A line break or an escape sequence in a file name forges or drives
// whatever prints it later, and an unseen character makes a file manager
// show another name than the file has: the name on disk has none.
std::string DownloadTask::localFileName(std::string_view received) {
  return platform::replaceUnseenCharacters(received, '_');
}

std::optional<std::string> DownloadTask::getDownloadFilePath(const std::string& received) {
  if (!optDownloadPath_ || !isSafeRelativeName(received)) return std::nullopt;
  const std::string name = localFileName(received);
  const std::string candidate = joinPath(*optDownloadPath_, name);
  // Without renaming an existing file is written over, but never one that
  // this list has already chosen.
  if (!takenPaths_.contains(candidate) && (!optRenameFile_ || !isTaken(candidate))) {
    takenPaths_.insert(candidate);
    return candidate;
  }
  for (int n = 1; n <= kMaxNumberedName; ++n) {
    std::string numbered = joinPath(*optDownloadPath_, numberedName(name, n));
    if (!isTaken(numbered)) {
      takenPaths_.insert(numbered);
      return numbered;
    }
  }
  return std::nullopt;
}

std::optional<bool> DownloadTask::listedAt(const std::string& path) {
  if (!listings_) return std::nullopt;
  const std::string folder = parentFolder(path);
  auto [listing, added] = listings_->try_emplace(folder);
  if (added) {
    auto names = FileManager::contentsOfDirectory(folder.empty() ? "." : folder);
    listing->second.read = names || isPosixFailure(names.error(), ENOENT);
    if (names) listing->second.names.insert(std::make_move_iterator(names->begin()), std::make_move_iterator(names->end()));
  }
  if (!listing->second.read) return std::nullopt;
  return listing->second.names.contains(lastComponent(path));
}

bool DownloadTask::isTaken(const std::string& path) {
  if (takenPaths_.contains(path)) return true;
  // A dangling link counts as taken by the listing: the rename into place
  // would not replace it either.
  if (auto listed = listedAt(path)) return *listed;
  return FileManager::fileExists(path);
}

std::string DownloadTask::fileIdentity(std::string_view key, std::size_t index, std::string_view name,
                                       std::uint64_t size, std::int64_t time) {
  const std::string identity = platform::format("%@\n%u\n%@\n%llu\n%lld", key, index, name, size, time);
  return platform::hexEncode(platform::sha256(platform::byteView(identity))).substr(0, 16);
}

std::string DownloadTask::partialFilePath(const std::string& path, std::string_view key, std::size_t index,
                                          std::string_view name, std::uint64_t size, std::int64_t time) {
  const std::string digest = fileIdentity(key, index, name, size, time);
  const std::string stem = utf8Prefix(lastComponent(localFileName(name)), kMaxPartialStem);
  return joinPath(parentFolder(path), "." + stem + "." + digest + ".part");
}

std::optional<std::string> DownloadTask::partialFilePathOf(std::size_t index) const {
  if (index >= local_.size() || local_[index].inPlace || local_[index].partialPath.empty()) return std::nullopt;
  return local_[index].partialPath;
}

std::uint64_t DownloadTask::startFromContentRange(std::string_view header) {
  constexpr std::string_view kUnit = "bytes ";
  for (auto at = header.find(kUnit); at != std::string_view::npos; at = header.find(kUnit, at + 1)) {
    const char* first = header.data() + at + kUnit.size();
    const char* last = header.data() + header.size();
    std::uint64_t offset = 0;
    auto [end, error] = std::from_chars(first, last, offset);
    if (end == first || end == last || *end != '-') continue;
    return error == std::errc() ? offset : 0;
  }
  return 0;
}

void DownloadTask::generateKey() {
  progress(TaskState::Preparing, DetailedState::PreparingRequestKey);
  getServerJsonData(keyPath("key/search/", key().value_or("")), platform::Dictionary{});
}

void DownloadTask::setLinkSecret(const e2e::Secret& linkSecret) {
  transferSecret_ = e2e::transferSecretFromLink(linkSecret);
}

void DownloadTask::didReceivedKey(const Value& jsonData) {
  const Value& mark = jsonData["e2e"];
  encrypted_ = !mark.isNull();
  const char* refusal = nullptr;
  if (encrypted_ && !(mark.isInt() && mark.asInt() == 1))
    refusal = "this key is end-to-end encrypted in a way this version cannot read: update ferrovane";
  else if (encrypted_ && !transferSecret_)
    refusal = "this key is end-to-end encrypted: its digits alone cannot open it; type the whole key or open its link";
  else if (!encrypted_ && transferSecret_)
    refusal = "the link is for an end-to-end encrypted key, but the server holds this key unencrypted: "
              "nothing is received";
  if (refusal) {
    contentFailure_ = e2e::e2eError(e2e::E2eErrorCode::MalformedKey, refusal);
    exitWithError(DetailedState::ErrorWrongKey);
    return;
  }
  TransferTask::didReceivedKey(jsonData);
}

DownloadTask::FileStateList DownloadTask::listedFiles() const {
  const FileStateList& all = getFileStateList();
  if (!encrypted_) return all;
  if (!listOpened_) return {};
  return FileStateList(all.begin() + 1, all.end());
}

std::uint64_t DownloadTask::wireOffsetOfHeld(std::size_t index, std::uint64_t held) const {
  const TransferFileStateEx& file = *getFileStateList()[index];
  if (held >= file.contentSize()) return file.totalSize();
  const e2e::StreamLayout layout{headers_[index] ? headers_[index]->recordSize : e2e::kDefaultRecordSize};
  const std::uint64_t records = layout.recordOfPlaintextOffset(held);
  // Without a whole record the stream starts over, header and all.
  return records == 0 ? 0 : layout.recordOffset(records);
}

bool DownloadTask::takeOverFileList(platform::ByteView sealed) {
  auto opened = e2e::openFileList(*transferSecret_, sealed);
  if (!opened.ok()) {
    // The first stream a link's secret meets: most often a wrong link.
    refuseContent(0, e2e::e2eError(static_cast<e2e::E2eErrorCode>(e2e::e2eErrorCode(opened.error())),
                                   "the link's secret does not open this key's files (a wrong or changed link), "
                                   "or the server's copy of them is damaged: nothing is received"));
    return false;
  }
  const FileStateList& files = getFileStateList();
  if (opened->size() + 1 != files.size()) {
    platform::logf("Wrong file list: %u files listed, %u streams", opened->size(), files.size() - 1);
    refuseContent(0, e2e::e2eError(e2e::E2eErrorCode::DamagedFileList,
                                   "the key's file list does not match the files the server holds"));
    return false;
  }
  listed_ = std::move(*opened);
  listings_.emplace();
  for (std::size_t i = 1; i < files.size(); ++i) {
    const e2e::FileEntry& entry = listed_[i - 1];
    TransferFileStateEx& file = *files[i];
    const e2e::StreamLayout layout{};
    auto size = entry.size ? entry.size : layout.plaintextSize(file.totalSize());
    if (!size) {
      refuseContent(i, e2e::e2eError(e2e::E2eErrorCode::DamagedStream, "a file's stream has no valid size"));
      return false;
    }
    file.setName(entry.path);
    file.setModifiedTime(entry.modified);
    file.setContentSize(*size);
    // Received whole by an earlier receive of this key: kept, not fetched
    // again under a numbered name.
    const std::string plain = optDownloadPath_ ? joinPath(*optDownloadPath_, localFileName(entry.path)) : "";
    if (!plain.empty() && !takenPaths_.contains(plain) && listedAt(plain).value_or(true) &&
        isReceivedWholeAs(plain, fileIdentity(key().value_or(""), i, entry.path, file.totalSize(), entry.modified),
                          *size, entry.modified)) {
      platform::logf("Already received: %@", plain);
      takenPaths_.insert(plain);
      local_[i].inPlace = local_[i].adopted = local_[i].foundWhole = true;
      file.setPath(plain);
      file.setTransferSize(file.totalSize());
      continue;
    }
    auto path = getDownloadFilePath(entry.path);
    if (!path) {
      platform::logf("Create file error: no free name for %@", entry.path);
      exitWithError(DetailedState::ErrorFileNoDiskSpace);
      return false;
    }
    file.setPath(std::move(path));
  }
  listOpened_ = true;
  local_[0].inPlace = true;
  local_[0].adopted = true;
  files[0]->setTransferSize(files[0]->totalSize());
  return didOpenFileList() && adoptLocalCopies();
}

void DownloadTask::refuseContent(std::size_t index, platform::Error error) {
  platform::logf("Refused stream %u: %@", index, error.localizedDescription());
  closeSink();
  if (index < local_.size() && !local_[index].inPlace && !local_[index].partialPath.empty()) {
    (void)FileManager::removeItem(local_[index].partialPath);
    local_[index].made = false;
  }
  if (!contentFailure_) contentFailure_ = std::move(error);
  exitWithError(DetailedState::ErrorWrongFileList);
}

void DownloadTask::didFinishLoading(platform::UrlConnection& connection) {
  // A 404 to the key lookup or to a file-list message: the key is unknown.
  const bool keyMessage = step() == RequestStep::OwnRequest || step() == RequestStep::Negotiation ||
                          step() == RequestStep::FinalMessage;
  if (responseCode() == 404 && keyMessage) {
    exitWithError(DetailedState::ErrorWrongKey);
    return;
  }
  TransferTask::didFinishLoading(connection);
}

bool DownloadTask::setFileState(const platform::Array& files) {
  TransferTask::setFileState(files);
  const bool firstList = getFileStateList().empty();
  if (!firstList && files.size() != getFileStateList().size()) {
    platform::logf("Wrong file list: %u files before, %u now", getFileStateList().size(), files.size());
    exitWithError(DetailedState::ErrorWrongFileList);
    return false;
  }
  if (firstList && encrypted_) {
    // Positions only, until the sealed list (stream 0) names them.
    if (files.empty()) {
      platform::logf("Wrong file list: no file list stream");
      exitWithError(DetailedState::ErrorWrongFileList);
      return false;
    }
    takenPaths_.clear();
    local_.assign(files.size(), LocalCopy{});
    headers_.assign(files.size(), std::nullopt);
    FileStateList list;
    for (std::size_t i = 0; i < files.size(); ++i) {
      auto file = std::make_shared<TransferFileStateEx>(streamName(i), std::nullopt, std::nullopt);
      file->setTotalSize(TransferFileState::kUnknownSize);
      list.push_back(std::move(file));
    }
    setFileStateList(std::move(list));
  } else if (firstList) {
    takenPaths_.clear();
    listings_.emplace();
    local_.assign(files.size(), LocalCopy{});
    FileStateList list;
    for (const auto& entry : files) {
      const std::string name = entry["name"].asString();
      if (!isSafeRelativeName(name)) {
        platform::logf("Refused file name: %@", name);
        exitWithError(DetailedState::ErrorWrongFileList);
        return false;
      }
      // Received whole by an earlier receive of this key (one that was
      // interrupted later): kept, not fetched again under a numbered name.
      const std::string plain =
          optDownloadPath_ ? joinPath(*optDownloadPath_, localFileName(name)) : "";
      if (!plain.empty() && !takenPaths_.contains(plain) && listedAt(plain).value_or(true) &&
          isReceivedWhole(plain, key().value_or(""), list.size(), entry)) {
        platform::logf("Already received: %@", plain);
        takenPaths_.insert(plain);
        local_[list.size()].inPlace = true;
        local_[list.size()].adopted = true;
        local_[list.size()].foundWhole = true;
        auto file = std::make_shared<TransferFileStateEx>(name, plain, std::nullopt);
        file->setTotalSize(TransferFileState::kUnknownSize);
        list.push_back(std::move(file));
        continue;
      }
      auto path = getDownloadFilePath(name);
      if (!path) {
        platform::logf("Create file error: no free name for %@", name);
        exitWithError(DetailedState::ErrorFileNoDiskSpace);
        return false;
      }
      auto file = std::make_shared<TransferFileStateEx>(name, std::move(path), std::nullopt);
      file->setTotalSize(TransferFileState::kUnknownSize);
      list.push_back(std::move(file));
    }
    setFileStateList(std::move(list));
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    TransferFileStateEx& file = *getFileStateList()[i];
    takeOverEntry(file, files[i]);
    if (listOpened_ && i > 0) {
      // The names and times are the sealed list's, never the server's.
      const e2e::FileEntry& entry = listed_[i - 1];
      file.setName(entry.path);
      file.setModifiedTime(entry.modified);
    }
    // A file in place is whole, whatever a later list says.
    if (local_[i].inPlace) file.setTransferSize(file.totalSize());
  }
  return true;
}

bool DownloadTask::isReceivedWhole(const std::string& path, std::string_view key, std::size_t index,
                                   const Value& entry) {
  const Value& size = entry["size"];
  const Value& time = entry["time"];
  if (!size.isInt() || !time.isInt()) return false;
  return isReceivedWholeAs(path,
                           fileIdentity(key, index, entry["name"].asString(), static_cast<std::uint64_t>(size.asInt()),
                                        time.asInt()),
                           static_cast<std::uint64_t>(size.asInt()), time.asInt());
}

bool DownloadTask::isReceivedWholeAs(const std::string& path, std::string_view identity, std::uint64_t size,
                                     std::int64_t time) {
  auto attributes = FileManager::attributes(path);
  if (!attributes || attributes->type != platform::FileType::Regular || attributes->size != size ||
      static_cast<std::int64_t>(attributes->modificationDate.secondsSince1970) != time)
    return false;
  // The mark put on it when it was received tells this key's file from the
  // same file received by another key (which gets a numbered copy, as a
  // new transfer should). A file system without such marks has only the
  // name, size and time to go by.
  char mark[64] = {};
  const ssize_t length = ::getxattr(path.c_str(), kReceivedMark, mark, sizeof mark - 1);
  if (length < 0) return errno == ENOTSUP;
  return std::string_view(mark, static_cast<std::size_t>(length)) == identity;
}

void DownloadTask::failOnFile(DetailedState state, const std::string& path, platform::Error error) {
  if (!fileFailure_) fileFailure_ = FileFailure{path, std::move(error)};
  exitWithError(state);
}

DownloadTask::LocalCopy& DownloadTask::localCopy(std::size_t index) {
  LocalCopy& copy = local_[index];
  if (copy.partialPath.empty()) {
    const TransferFileStateEx& file = *getFileStateList()[index];
    copy.identity = fileIdentity(key().value_or(""), index, file.name(), file.totalSize(), file.modifiedTime());
    copy.partialPath = partialFilePath(file.path().value_or(""), key().value_or(""), index, file.name(),
                                       file.totalSize(), file.modifiedTime());
  }
  return copy;
}

std::optional<std::string> DownloadTask::heldPath(std::size_t index) const {
  const LocalCopy& copy = local_[index];
  if (copy.inPlace) return getFileStateList()[index]->path();
  if (!copy.partialPath.empty() && FileManager::fileExists(copy.partialPath)) return copy.partialPath;
  return std::nullopt;
}

platform::Array DownloadTask::fileListEntries() const {
  platform::Array files;
  for (std::size_t i = 0; i < getFileStateList().size(); ++i) {
    std::uint64_t size = 0;
    std::int64_t time = 0;
    const TransferFileStateEx& file = *getFileStateList()[i];
    if (isListStream(i)) {
      size = listOpened_ ? file.totalSize() : 0;
    } else if (local_[i].inPlace) {
      // Whole, with the sender's time: checked so when it was found, or
      // written and stamped so by this task. Not looked at again a file.
      size = file.totalSize();
      time = encrypted_ ? 0 : file.modifiedTime();
    } else if (!local_[i].partialPath.empty()) {
      if (auto attributes = FileManager::attributes(local_[i].partialPath)) {
        size = encrypted_ ? wireOffsetOfHeld(i, attributes->size) : attributes->size;
        time = encrypted_ ? 0 : static_cast<std::int64_t>(attributes->modificationDate.secondsSince1970);
      }
    }
    // An encrypted key's streams go by their positions: a name the opened
    // list gave never reaches the server.
    const std::string name = encrypted_ ? streamName(i) : getFileStateList()[i]->name();
    files.emplace_back(platform::Dictionary{{"name", name}, {"size", size}, {"time", time}});
  }
  return files;
}

bool DownloadTask::prepareDataPhase() {
  // An encrypted key's files are known once its list is opened: that
  // stream comes first.
  if (encrypted_ && !listOpened_) return true;
  return adoptLocalCopies();
}

bool DownloadTask::adoptLocalCopies() {
  for (std::size_t i = 0; i < getFileStateList().size(); ++i) {
    TransferFileStateEx& file = *getFileStateList()[i];
    LocalCopy& copy = localCopy(i);
    if (copy.inPlace) continue;
    std::optional<std::uint64_t> held;
    const bool adopting = !copy.adopted;
    if (adopting) {
      // An earlier receive of this key left the file's partial copy: go on
      // from its length where the file server knows of nothing held.
      copy.adopted = true;
      if (listedAt(copy.partialPath).value_or(true)) held = partialLength(copy.partialPath);
      if (held && file.transferSize() == 0) {
        if (*held > file.contentSize()) {
          (void)FileManager::removeItem(copy.partialPath);
          copy.made = false;
          held.reset();
        } else {
          platform::logf("Resume %@ from an earlier receive at %llu", file.name(), *held);
          file.setTransferSize(encrypted_ ? wireOffsetOfHeld(i, *held) : *held);
        }
      }
    }
    if (!file.isComplete()) continue;
    if (!adopting) held = partialLength(copy.partialPath);
    // The list says it is all held: so it must be here, or be fetched.
    if (held.value_or(0) == file.contentSize()) {
      if (!putInPlace(i)) return false;
    } else {
      file.setTransferSize(encrypted_ ? wireOffsetOfHeld(i, held.value_or(0)) : held.value_or(0));
    }
  }
  listings_.reset();
  return true;
}

bool DownloadTask::confirmComplete() {
  for (std::size_t i = 0; i < getFileStateList().size(); ++i) {
    if (local_[i].inPlace) continue;
    const TransferFileStateEx& file = *getFileStateList()[i];
    const auto held = partialLength(localCopy(i).partialPath);
    if (file.isComplete() && held.value_or(0) == file.contentSize()) {
      if (!putInPlace(i)) return false;
      continue;
    }
    platform::logf("Missing file: %@", file.name());
    exitWithError(DetailedState::ErrorWrongFileList);
    return false;
  }
  return true;
}

bool DownloadTask::putInPlace(std::size_t index, std::optional<platform::FileHandle> written) {
  TransferFileStateEx& file = *getFileStateList()[index];
  LocalCopy& copy = localCopy(index);
  // Stamped after its last write and marked, by its descriptor: the rename
  // keeps both, and no path is looked up for them.
  bool stamped = false;
  if (written && written->isOpen()) {
    stamped = written->setModificationDate(dateOf(file.modifiedTime())).ok();
    // Best effort: without the mark a later receive of the key goes by the
    // name, size and time alone.
    if (stamped) (void)written->setExtendedAttribute(kReceivedMark, platform::byteView(copy.identity));
    (void)written->close();
  }
  // An empty file may never have had a request to write it.
  if (!copy.made && !FileManager::fileExists(copy.partialPath)) {
    if (!openLocalFile(index)) return false;
    closeHandle(index);
  }
  std::string target = file.path().value_or("");
  auto moved = moveIntoPlace(copy, target);
  // Never over a file that appeared meanwhile: take the next free name.
  if (!moved && optRenameFile_ && (isPosixFailure(moved.error(), EEXIST) || FileManager::fileExists(target))) {
    // The folder changed since it was read: its names are looked for anew.
    listings_.reset();
    if (auto other = getDownloadFilePath(file.name())) {
      target = *other;
      moved = moveIntoPlace(copy, target);
    }
  }
  if (!moved) {
    platform::logf("Move into place failed: %@: %@", target, moved.error().localizedDescription());
    exitWithError(DetailedState::ErrorFileWriteFailed);
    return false;
  }
  file.setPath(target);
  file.setTransferSize(file.totalSize());
  copy.inPlace = true;
  if (!stamped) {
    stampTime(target, file.modifiedTime());
    (void)::setxattr(target.c_str(), kReceivedMark, copy.identity.data(), copy.identity.size(), 0);
  }
  return true;
}

platform::Status DownloadTask::moveIntoPlace(const LocalCopy& copy, const std::string& target) const {
  const std::string folder = parentFolder(copy.partialPath);
  if (heldFolder_.isOpen() && heldFolderPath_ == folder && parentFolder(target) == folder)
    return heldFolder_.rename(lastComponent(copy.partialPath), lastComponent(target),
                              optRenameFile_ ? platform::FolderHandle::Replacing::Never
                                             : platform::FolderHandle::Replacing::Allowed);
  if (optRenameFile_) return FileManager::moveItem(copy.partialPath, target);
  std::error_code failure;
  std::filesystem::rename(copy.partialPath, target, failure);
  if (failure) return platform::posixError(failure.value());
  return {};
}

void DownloadTask::doTransferData() {
  auto file = currentFile();
  if (!file) {
    exitWithError(DetailedState::ErrorWrongFileList);
    return;
  }
  // Every file is in place (the data phase starts with the first one then):
  // nothing to fetch.
  if (local_[currentIndex()].inPlace) {
    beginDataRequest();
    endDataRequest(200);
    return;
  }
  // The file list is small and opened whole: always fetched from its start.
  if (isListStream(currentIndex())) file->setTransferSize(0);
  fetchAhead(currentIndex() + 1);
  if (auto ahead = ahead_.find(currentIndex()); ahead != ahead_.end()) {
    // Under way, it goes on when it arrives (didFetchAhead).
    waitingAhead_ = goOnFromAhead(ahead->second.fetched != nullptr, [this] { return takeFetchedAhead(); });
    return;
  }
  platform::UrlRequest request(*file->url());
  if (file->transferSize() != 0) request.setHeader("Range", platform::format("bytes=%llu-", file->transferSize()));
  startDataRequest(std::move(request), "get");
}

void DownloadTask::fetchAhead(std::size_t index) {
  // Only what the file server holds whole: a relayed file's bytes come as
  // its sender sends them, one file at a time.
  if (!isPassive() || isFinished()) return;
  // What was fetched for files behind the current one (their turn went
  // another way) is let go: the window holds what lies ahead alone. A run
  // goes on for its files ahead (and ends on its own: nothing waits for it).
  for (auto behind = ahead_.begin(); behind != ahead_.end() && behind->first < currentIndex();) {
    if (behind->second.connection && behind->second.run == 0) behind->second.connection->cancel();
    behind = ahead_.erase(behind);
  }
  if (fetchRunsAhead(index)) return;
  const FileStateList& files = getFileStateList();
  std::size_t pending = 0;
  for (const auto& [at, ahead] : ahead_)
    if (at > currentIndex()) ++pending;
  for (; index < files.size() && pending < kAheadWindow && index <= currentIndex() + kAheadWindow; ++index) {
    if (!fetchableAhead(index, Fetch::Alone)) continue;
    fetchAlone(index);
    ++pending;
  }
}

void DownloadTask::fetchAlone(std::size_t index) {
  // Gathered in memory: no more than the file's listed bytes are taken (a
  // longer answer fails, and the file is fetched in turn, to its file).
  const TransferFileStateEx& file = *getFileStateList()[index];
  platform::UrlRequest request(*file.url());
  request.setMostBodyBytes(file.totalSize());
  ahead_[index].connection = platform::UrlConnection::sendAsynchronousRequest(
      std::move(request), platform::RunLoop::current(),
      platform::bindWeak(std::static_pointer_cast<DownloadTask>(shared_from_this()),
                         [index](DownloadTask& task, platform::UrlLoadResult result) {
                           task.didFetchAhead(index, std::move(result));
                         }));
}

bool DownloadTask::fetchableAhead(std::size_t index, Fetch fetch) const {
  const TransferFileStateEx& file = *getFileStateList()[index];
  // An empty file has nothing to fetch alone; in a run it costs nothing.
  return !ahead_.contains(index) && !local_[index].inPlace && !isListStream(index) && file.url() &&
         file.transferSize() == 0 && (fetch == Fetch::InRun || file.totalSize() != 0) &&
         file.totalSize() <= kAheadMaxSize;
}

bool DownloadTask::fetchRunsAhead(std::size_t index) {
  if (noRuns_) return false;
  const FileStateList& files = getFileStateList();
  // The runs in flight or waiting for their turn; the next one starts past
  // the last (the files of those are not looked at again each file).
  while (!runsAhead_.empty() && runsAhead_.front().last <= currentIndex()) runsAhead_.pop_front();
  if (!runsAhead_.empty()) index = std::max(index, runsAhead_.back().last + 1);
  // Looked for no further than the runs could reach: a list of large files
  // is not walked to its end at each file.
  const std::size_t reach = std::min(files.size(), currentIndex() + 1 + kRunsAhead * kRunMaxFiles);
  while (runsAhead_.size() < kRunsAhead) {
    while (index < reach && !fetchableAhead(index, Fetch::InRun)) ++index;
    if (index >= reach) break;
    const std::size_t first = index;
    const auto prefix = runUrlPrefix(*files[first]->url(), first);
    std::uint64_t bytes = 0;
    // Files whose data URLs are the run's, one after another; an empty
    // file (in place from the start) costs a run nothing.
    auto joins = [&](std::size_t at) {
      const TransferFileStateEx& file = *files[at];
      return (fetchableAhead(at, Fetch::InRun) || (file.totalSize() == 0 && file.url())) &&
             bytes + file.totalSize() <= kRunMaxBytes && file.url()->absoluteString() == *prefix + std::to_string(at);
    };
    while (prefix && index < reach && index - first < kRunMaxFiles && joins(index)) {
      bytes += files[index]->totalSize();
      ++index;
    }
    if (index == first) ++index;
    const std::size_t last = index - 1;
    std::optional<platform::Url> url;
    if (last > first) url = platform::Url::parse(platform::format("%@%u-%u", *prefix, first, last));
    if (!url) {
      // One file alone (or a URL of another form): fetched as a file ahead.
      if (fetchableAhead(first, Fetch::Alone)) {
        fetchAlone(first);
        runsAhead_.push_back({0, first});
      }
      continue;
    }
    const std::uint64_t run = ++lastRun_;
    // Gathered in memory: no more than the run's listed bytes are taken.
    platform::UrlRequest request(*url);
    request.setMostBodyBytes(bytes);
    auto connection = platform::UrlConnection::sendAsynchronousRequest(
        std::move(request), platform::RunLoop::current(),
        platform::bindWeak(std::static_pointer_cast<DownloadTask>(shared_from_this()),
                           [run, first, last](DownloadTask& task, platform::UrlLoadResult result) {
                             task.didFetchRun(run, first, last, std::move(result));
                           }));
    for (std::size_t at = first; at <= last; ++at) {
      if (!fetchableAhead(at, Fetch::InRun)) continue;
      ahead_[at].connection = connection;
      ahead_[at].run = run;
    }
    runsAhead_.push_back({run, last});
  }
  return true;
}

namespace {

// A gathered answer ended for bringing more than its files' listed bytes.
bool tooLong(const platform::UrlLoadResult& result) {
  return result.error && result.error->domain() == platform::kUrlErrorDomain &&
         result.error->code() == platform::UrlErrorCode::DataLengthExceedsMaximum;
}

}  // namespace

void DownloadTask::didFetchRun(std::uint64_t run, std::size_t first, std::size_t last,
                               platform::UrlLoadResult result) {
  if (isFinished()) return;
  const FileStateList& files = getFileStateList();
  std::uint64_t length = 0;
  for (std::size_t at = first; at <= last; ++at) length += files[at]->totalSize();
  const int status = result.response ? result.response->statusCode() : 0;
  // A file server without runs answers their path as no file it has (404,
  // 400), one whose files are not all whole yet refuses them (409): from
  // then on each file is asked for alone, as after any other answer but a
  // run's, or a body of another length than the files'. A failure of the
  // server's own (5xx) may pass: its files are asked for afresh, in runs.
  const bool refused = (status != 0 && status != 200 && status < 500) ||
                       (status == 200 && !result.error && result.data.size() != length) ||
                       result.data.size() > length || tooLong(result);
  if (refused && !noRuns_) platform::logf("Runs of files refused (http code %d): each file is asked for alone", status);
  noRuns_ = noRuns_ || refused;
  // Each file takes its own bytes: whole, or cut part way (as a fetch of
  // its own cut there). One the body brought nothing of is asked for
  // afresh, ahead as in turn.
  const bool usable = status == 200 && !refused;
  const auto fetched = std::make_shared<const platform::UrlLoadResult>(std::move(result));
  bool dropped = false;
  std::uint64_t offset = 0;
  for (std::size_t at = first; at <= last; offset += files[at]->totalSize(), ++at) {
    auto ahead = ahead_.find(at);
    if (ahead == ahead_.end() || ahead->second.run != run) continue;
    const std::uint64_t size = files[at]->totalSize();
    const std::size_t body = fetched->data.size();
    const bool reached = usable && (offset < body || (!fetched->error && offset == body));
    if (!reached) {
      ahead_.erase(ahead);
      dropped = true;
      continue;
    }
    Ahead& taken = ahead->second;
    taken.connection.reset();
    taken.fetched = fetched;
    taken.offset = static_cast<std::size_t>(offset);
    taken.length = static_cast<std::size_t>(std::min<std::uint64_t>(size, body - offset));
    taken.cut = taken.length < size;
  }
  // Files it brought nothing of are looked at again for the next runs.
  if (dropped) std::erase_if(runsAhead_, [run](const RunAhead& ahead) { return ahead.run == run; });
  if (waitingAhead_ && currentIndex() >= first && currentIndex() <= last) {
    aheadEnded(currentIndex(), waitingAhead_, [this] { return takeFetchedAhead(); });
  } else if (dropped && phase() == Phase::Data) {
    fetchAhead(currentIndex() + 1);
  }
}

void DownloadTask::didFetchAhead(std::size_t index, platform::UrlLoadResult result) {
  auto ahead = ahead_.find(index);
  if (ahead == ahead_.end() || isFinished()) return;
  Ahead& taken = ahead->second;
  taken.connection.reset();
  taken.cut = result.error.has_value();
  taken.length = result.data.size();
  taken.fetched = std::make_shared<const platform::UrlLoadResult>(std::move(result));
  aheadEnded(index, waitingAhead_, [this] { return takeFetchedAhead(); });
}

bool DownloadTask::takeFetchedAhead() {
  const std::size_t index = currentIndex();
  auto ahead = ahead_.find(index);
  if (ahead == ahead_.end() || !ahead->second.fetched) return false;
  const Ahead taken = std::move(ahead->second);
  ahead_.erase(ahead);
  const platform::UrlLoadResult& result = *taken.fetched;
  const platform::ByteView data =
      taken.length == 0 ? platform::ByteView() : platform::ByteView(result.data.data() + taken.offset, taken.length);
  auto file = currentFile();
  // The whole file, as the list says it, or the start of it when its
  // fetch was cut there (the rest then comes as after a cut request, from
  // what was written); anything else is fetched in turn, which has the
  // retries and the resume.
  if (!file || !result.response || result.response->statusCode() != 200 || file->transferSize() != 0 ||
      local_[index].inPlace)
    return false;
  const bool whole = !taken.cut && data.size() == file->totalSize();
  const bool begun = taken.cut && !data.empty() && data.size() < file->totalSize();
  if (!whole && !begun) return false;
  beginDataRequest();
  noteResponse(200);
  onStartTransfer(file, *result.response);
  if (isFinished() || !sink_) return true;
  if (sink_->write(data)) {
    if (!endOnSinkRefusal()) {
      platform::logf("Write error: %@", platform::posixError(EBADF).localizedDescription());
      failOnFile(DetailedState::ErrorFileWriteFailed, currentPartialPath(), platform::posixError(EBADF));
    }
    return true;
  }
  file->addTransferSize(data.size());
  progress(TaskState::Transferring, DetailedState::TransferringActive, Value(file));
  if (!isFinished()) endDataRequest(200);
  return true;
}

void DownloadTask::dropFetchesAhead() {
  waitingAhead_ = false;
  runsAhead_.clear();
  for (auto& [index, ahead] : std::exchange(ahead_, {}))
    if (ahead.connection) ahead.connection->cancel();
}

bool DownloadTask::openLocalFile(std::size_t index) {
  TransferFileStateEx& file = *getFileStateList()[index];
  LocalCopy& copy = localCopy(index);
  const std::string& path = copy.partialPath;
  closeHandle(index);
  const std::string folder = parentFolder(path);
  // The files of a folder come one after another: the folder is made and
  // checked for the first, then held open, and the next ones are made in
  // the folder held (openat), so that a link put in its place meanwhile
  // leads nowhere.
  const bool held = heldFolder_.isOpen() && heldFolderPath_ == folder;
  if (!held && !FileManager::fileExists(path)) {
    // The folders a received name holds are made level by level below the
    // receiving folder, never through a link in it: a refused name leaves
    // nothing behind, inside the receiving folder or out of it.
    const std::optional<std::string> within = optDownloadPath_ ? folderBelow(folder, *optDownloadPath_) : std::nullopt;
    // The receiving folder itself is the receiver's own choice, links and
    // all: made when missing, as before any file arrives in it.
    if (within && !FileManager::isDirectory(*optDownloadPath_)) {
      if (auto made = FileManager::createDirectory(*optDownloadPath_, platform::Intermediates::Create, 0755); !made) {
        platform::logf("Error: Create folder failed %@", *optDownloadPath_);
        failOnFile(DetailedState::ErrorFileNoDiskSpace, *optDownloadPath_, made.error());
        return false;
      }
    }
    if (within && !within->empty()) {
      if (auto made = FileManager::createDirectoryWithin(*optDownloadPath_, *within, 0755); !made) {
        if (isLinkRefusal(made.error())) {
          platform::logf("Refused file name: %@ leads through a link in the download folder", file.name());
          exitWithError(DetailedState::ErrorWrongFileList);
          return false;
        }
        platform::logf("Error: Create folder failed %@", folder);
        failOnFile(DetailedState::ErrorFileNoDiskSpace, folder, made.error());
        return false;
      }
    } else if (!within && !folder.empty() && !FileManager::isDirectory(folder)) {
      if (auto made = FileManager::createDirectory(folder, platform::Intermediates::Create, 0755); !made) {
        platform::logf("Error: Create folder failed %@", folder);
        failOnFile(DetailedState::ErrorFileNoDiskSpace, folder, made.error());
        return false;
      }
    }
    if (!folder.empty() && optDownloadPath_ && !liesWithin(folder, *optDownloadPath_)) {
      platform::logf("Refused file name: %@ leads out of the download folder", file.name());
      exitWithError(DetailedState::ErrorWrongFileList);
      return false;
    }
  }
  if (!held) {
    auto opened = platform::FolderHandle::open(folder.empty() ? "." : folder);
    heldFolder_ = opened ? std::move(*opened) : platform::FolderHandle();
    heldFolderPath_ = folder;
  }
  // Made when missing, never emptied: what an earlier request wrote is
  // kept, and cut where the response starts (startFrom).
  auto opened = openInHeldFolder(path);
  if (!opened) {
    const bool made = FileManager::fileExists(path);
    platform::logf(made ? "Open failed: %@" : "Create file error: %@", path);
    failOnFile(made ? DetailedState::ErrorFileWriteFailed : DetailedState::ErrorFileNoDiskSpace, path,
               opened.error());
    return false;
  }
  copy.made = true;
  copy.fresh = opened->fresh;
  file.file() = std::move(opened->handle);
  openHandles_.push_back(getFileStateList()[index]);
  return true;
}

platform::Result<DownloadTask::OpenedCopy> DownloadTask::openInHeldFolder(const std::string& path) const {
  constexpr int kFlags = O_WRONLY | O_CREAT;
  if (!heldFolder_.isOpen()) return OpenedCopy{FERRO_TRY(platform::FileHandle::open(path, kFlags, 0644)), false};
  const std::string name = lastComponent(path);
  // Most partial files are new: made here, empty, with no length to look
  // for. One that is there (an earlier receive's) is opened as it is.
  auto made = heldFolder_.openFile(name, kFlags | O_EXCL, 0644);
  if (made) return OpenedCopy{std::move(*made), true};
  if (!isPosixFailure(made.error(), EEXIST)) return made.error();
  return OpenedCopy{FERRO_TRY(heldFolder_.openFile(name, kFlags, 0644)), false};
}

void DownloadTask::onStartTransfer(const FilePtr& file, const platform::HttpResponse& response) {
  TransferTask::onStartTransfer(file, response);
  if (encrypted_) {
    const auto range = response.header("Content-Range");
    return startEncryptedFile(file, range ? startFromContentRange(*range) : 0);
  }
  const auto length = openHeldCopy(file);
  if (!length) return;
  const auto range = response.header("Content-Range");
  const std::uint64_t offset = range ? startFromContentRange(*range) : 0;
  if (offset > file->totalSize()) {
    platform::logf("Wrong range for %@: %@", file->name(), range);
    exitWithError(DetailedState::ErrorWrongFileList);
    return;
  }
  if (offset > *length) {
    // Writing there would leave a hole: ask again from where the local copy
    // ends, as a request that moved nothing.
    platform::logf("Resume of %@ at %llu, not %llu", file->name(), *length, offset);
    resumeFrom(*length);
    cancelConnection();
    onEndTransfer(file);
    return;
  }
  if (!startFrom(file, *length, offset, offset)) return;
  // A date that does not parse keeps the time of the file list.
  if (auto modified = response.header("Last-Modified"))
    if (auto seconds = parseModifiedTime(*modified)) file->setModifiedTime(*seconds);
  // The body goes in from the offset, up to the file's size.
  if (!file->file() || isFinished()) return;
  sink_ = std::make_shared<PartialFileSink>(std::move(*file->file()), file->totalSize() - offset);
  closeHandle(currentIndex());
}

std::optional<std::uint64_t> DownloadTask::openHeldCopy(const FilePtr& file) {
  if (!openLocalFile(currentIndex())) return std::nullopt;
  if (local_[currentIndex()].fresh) return 0;
  const auto length = file->file()->seekToEnd();
  if (!length) {
    platform::logf("Open failed: %@", file->path());
    exitWithError(DetailedState::ErrorFileWriteFailed);
    return std::nullopt;
  }
  return *length;
}

bool DownloadTask::startFrom(const FilePtr& file, std::uint64_t length, std::uint64_t heldOffset,
                             std::uint64_t wireOffset) {
  // Anything past the offset is stale: a restart must not keep an old tail.
  // A copy that ends there (a new file's, most often) is written on as it
  // is: the handle stands at its end.
  platform::FileHandle& handle = *file->file();
  platform::Status positioned;
  if (heldOffset != length) positioned = handle.truncate(heldOffset);
  if (positioned && heldOffset != length) positioned = handle.seek(heldOffset);
  if (!positioned) {
    platform::logf("Write error: %@", positioned.error().localizedDescription());
    failOnFile(DetailedState::ErrorFileWriteFailed, currentPartialPath(), positioned.error());
    return false;
  }
  resumeFrom(wireOffset);
  progress(TaskState::Transferring,
           wireOffset != 0 ? DetailedState::TransferringResume : DetailedState::TransferringStartNewFile, Value(file));
  return true;
}

void DownloadTask::startEncryptedFile(const FilePtr& file, std::uint64_t offset) {
  const std::size_t index = currentIndex();
  if (isListStream(index)) {
    // Bounded before a byte is kept: the largest list a reader opens.
    const std::uint64_t limit = e2e::StreamLayout{}.ciphertextSize(e2e::kMaxFileListSize);
    if (offset != 0 || file->totalSize() > limit) {
      platform::logf("Wrong file list stream: %llu bytes from %llu", file->totalSize(), offset);
      exitWithError(DetailedState::ErrorWrongFileList);
      return;
    }
    resumeFrom(0);
    progress(TaskState::Transferring, DetailedState::TransferringStartNewFile, Value(file));
    if (!isFinished()) sink_ = std::make_shared<PartialFileSink>(file->totalSize());
    return;
  }
  const auto length = openHeldCopy(file);
  if (!length) return;
  const std::uint64_t heldOnWire = wireOffsetOfHeld(index, *length);
  if (offset > heldOnWire || offset > file->totalSize()) {
    // The records before it are not held here: ask from the first missing one.
    platform::logf("Resume of %@ at %llu, not %llu", file->name(), heldOnWire, offset);
    resumeFrom(heldOnWire);
    cancelConnection();
    onEndTransfer(file);
    return;
  }
  const e2e::StreamHeader header =
      headers_[index].value_or(e2e::StreamHeader{listed_[index - 1].salt, e2e::kDefaultRecordSize});
  const e2e::StreamLayout layout{header.recordSize};
  // The stream is taken up at a record's start (or its own start); the
  // content held past that record is written again.
  std::uint64_t firstRecord = 0;
  if (offset != 0) {
    if (offset < e2e::kStreamHeaderSize || (offset - e2e::kStreamHeaderSize) % header.recordSize != 0) {
      platform::logf("Wrong range for %@: %llu is no record's start", file->name(), offset);
      exitWithError(DetailedState::ErrorWrongFileList);
      return;
    }
    firstRecord = (offset - e2e::kStreamHeaderSize) / header.recordSize;
  }
  if (!startFrom(file, *length, firstRecord * layout.contentPerRecord(), offset)) return;
  if (!file->file() || isFinished()) return;
  const auto position = static_cast<std::uint32_t>(index - 1);
  auto decryptor = firstRecord == 0
                       ? e2e::listedFileDecryptor(*transferSecret_, position, listed_[index - 1])
                       : e2e::listedFileDecryptor(*transferSecret_, position, listed_[index - 1], header, firstRecord);
  sink_ = std::make_shared<PartialFileSink>(std::move(*file->file()), file->totalSize() - offset, std::move(decryptor));
  closeHandle(index);
}

std::shared_ptr<platform::UrlBodySink> DownloadTask::bodySink(platform::UrlConnection& connection,
                                                              const platform::HttpResponse& response) {
  if (!isDataCallback(connection)) return TransferTask::bodySink(connection, response);
  if (isFinished()) return nullptr;
  return sink_;
}

void DownloadTask::didWriteData(platform::UrlConnection& connection, std::uint64_t bytesWritten) {
  if (!isDataCallback(connection)) return TransferTask::didWriteData(connection, bytesWritten);
  auto file = currentFile();
  if (!file) return;
  file->addTransferSize(bytesWritten);
  progress(TaskState::Transferring, DetailedState::TransferringActive, Value(file));
}

void DownloadTask::didFail(platform::UrlConnection& connection, const platform::Error& error) {
  if (!isDataCallback(connection) || !endOnSinkRefusal()) TransferTask::didFail(connection, error);
}

bool DownloadTask::endOnSinkRefusal() {
  const auto refusal = sink_ ? sink_->refusal() : PartialFileSink::Refusal::None;
  auto file = currentFile();
  if (refusal == PartialFileSink::Refusal::None || !file) return false;
  if (refusal == PartialFileSink::Refusal::Damaged) {
    refuseContent(currentIndex(), sink_->error());
  } else if (refusal == PartialFileSink::Refusal::TooLong) {
    platform::logf("Wrong size: %@ gets more than %llu bytes", file->name(), file->totalSize());
    exitWithError(DetailedState::ErrorWrongFileList);
  } else {
    platform::logf("Write error: %@", sink_->error().localizedDescription());
    failOnFile(DetailedState::ErrorFileWriteFailed, currentPartialPath(), sink_->error());
  }
  return true;
}

void DownloadTask::onEndTransfer(const FilePtr& file) {
  const std::size_t index = currentIndex();
  const bool whole = file->isComplete() && lastHttpCode() != 0 && isHttpSuccess(lastHttpCode());
  if (encrypted_ && sink_ && !isFinished()) {
    if (auto header = sink_->header()) headers_[index] = header;
    if (isListStream(index)) {
      const platform::Bytes sealed = sink_->takeKept();
      closeSink();
      if (whole && !listOpened_ && !takeOverFileList(sealed)) return;
    } else if (whole) {
      // Whole only once its last record authenticated.
      if (auto finished = sink_->finish(); !finished.ok()) {
        refuseContent(index, finished.error());
        return;
      }
    }
  }
  const bool goesInPlace = whole && !local_[index].inPlace && !isFinished();
  // Put in place, it is stamped by the handle it was written through (a
  // rename keeps the time).
  std::optional<platform::FileHandle> written = goesInPlace && sink_ ? sink_->takeHandle() : std::nullopt;
  closeLocalFile(index, goesInPlace ? Stamp::WhenInPlace : Stamp::Now);
  if (goesInPlace && !putInPlace(index, std::move(written))) return;
  TransferTask::onEndTransfer(file);
}

void DownloadTask::closeLocalFile(std::size_t index, Stamp stamp) {
  TransferFileStateEx& file = *getFileStateList()[index];
  closeHandle(index);
  closeSink();
  if (stamp == Stamp::WhenInPlace) return;
  if (auto path = heldPath(index)) stampTime(*path, file.modifiedTime());
}

void DownloadTask::closeHandle(std::size_t index) {
  const FilePtr& file = getFileStateList()[index];
  file->file().reset();
  std::erase(openHandles_, file);
}

void DownloadTask::stopDataRequest() {
  // A file waiting for its fetch ahead waits no more (what it brings stays
  // for a later turn of the file).
  waitingAhead_ = false;
  for (const auto& file : std::exchange(openHandles_, {})) file->file().reset();
  closeSink();
}

Ending DownloadTask::cancel() {
  dropFetchesAhead();
  return TransferTask::cancel();
}

Ending DownloadTask::exitWithError(DetailedState detailedState) {
  dropFetchesAhead();
  return TransferTask::exitWithError(detailedState);
}

void DownloadTask::willFinish(DetailedState outcome) {
  dropFetchesAhead();
  heldFolder_ = {};
  listings_.reset();
  // Nothing is decrypted after the end: the secret is wiped now, not when
  // the session lets the task go.
  transferSecret_.reset();
  TransferTask::willFinish(outcome);
}

void DownloadTask::closeSink() {
  if (auto sink = std::exchange(sink_, nullptr)) sink->close();
}

}  // namespace fv
