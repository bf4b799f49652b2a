#include "engine/DownloadTask.h"

#include <charconv>

#include "engine/KeyServerWire.h"
#include "engine/TaskState.h"
#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/core/Strings.h"
#include "platform/core/Url.h"
#include "platform/storage/FileManager.h"

namespace fv {

using platform::FileManager;
using platform::Value;

namespace {

constexpr int kMaxNumberedName = 99;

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

}  // namespace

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

std::optional<std::string> DownloadTask::getDownloadFilePath(const std::string& name) {
  if (!optDownloadPath_ || !isSafeRelativeName(name)) return std::nullopt;
  const std::string candidate = joinPath(*optDownloadPath_, name);
  auto isFree = [&](const std::string& path) {
    return !takenPaths_.contains(path) && !FileManager::fileExists(path);
  };
  // Without renaming an existing file is written over, but never one that
  // this list has already chosen.
  if (!takenPaths_.contains(candidate) && (!optRenameFile_ || !FileManager::fileExists(candidate))) {
    takenPaths_.insert(candidate);
    return candidate;
  }
  for (int n = 1; n <= kMaxNumberedName; ++n) {
    std::string numbered = joinPath(*optDownloadPath_, numberedName(name, n));
    if (isFree(numbered)) {
      takenPaths_.insert(numbered);
      return numbered;
    }
  }
  return std::nullopt;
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
    failFromReply(DetailedState::ErrorWrongFileList);
    return false;
  }
  if (firstList) {
    takenPaths_.clear();
    FileStateList list;
    for (const auto& entry : files) {
      const std::string name = entry["name"].asString();
      if (!isSafeRelativeName(name)) {
        platform::logf("Refused file name: %@", name);
        failFromReply(DetailedState::ErrorWrongFileList);
        return false;
      }
      auto path = getDownloadFilePath(name);
      if (!path) {
        platform::logf("Create file error: no free name for %@", name);
        failFromReply(DetailedState::ErrorFileNoDiskSpace);
        return false;
      }
      auto file = std::make_shared<TransferFileStateEx>(name, std::move(path), std::nullopt);
      file->setTotalSize(TransferFileState::kUnknownSize);
      list.push_back(std::move(file));
    }
    setFileStateList(std::move(list));
  }
  for (std::size_t i = 0; i < files.size(); ++i) takeOverEntry(*getFileStateList()[i], files[i]);
  return true;
}

void DownloadTask::doTransferData() {
  auto file = currentFile();
  if (!file) {
    exitWithError(DetailedState::ErrorWrongFileList);
    return;
  }
  platform::UrlRequest request(*file->url());
  if (file->transferSize() != 0) request.setHeader("Range", platform::format("bytes=%llu-", file->transferSize()));
  startDataRequest(std::move(request), "get");
}

bool DownloadTask::openLocalFile(TransferFileStateEx& file) {
  const std::string path = file.path().value_or("");
  file.file().reset();
  if (!FileManager::fileExists(path)) {
    const std::string folder = parentFolder(path);
    if (!folder.empty() && !FileManager::isDirectory(folder) &&
        !FileManager::createDirectory(folder, platform::Intermediates::Create)) {
      platform::logf("Error: Create folder failed %@", folder);
      exitWithError(DetailedState::ErrorFileNoDiskSpace);
      return false;
    }
    if (!platform::FileHandle::create(path)) {
      platform::logf("Create file error: %@", path);
      exitWithError(DetailedState::ErrorFileNoDiskSpace);
      return false;
    }
  }
  file.file() = platform::FileHandle::openForWriting(path);
  if (!file.file()) {
    platform::logf("Open failed: %@", path);
    exitWithError(DetailedState::ErrorFileWriteFailed);
    return false;
  }
  return true;
}

void DownloadTask::onStartTransfer(const FilePtr& file, const platform::HttpResponse& response) {
  TransferTask::onStartTransfer(file, response);
  if (!openLocalFile(*file)) return;
  platform::FileHandle& handle = *file->file();
  const auto range = response.header("Content-Range");
  const std::uint64_t offset = range ? startFromContentRange(*range) : 0;
  const auto length = handle.seekToEnd();
  if (!length) {
    platform::logf("Open failed: %@", file->path());
    exitWithError(DetailedState::ErrorFileWriteFailed);
    return;
  }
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
  // Anything past the offset is stale: a restart must not keep an old tail.
  platform::Error error;
  if (!handle.truncate(offset, &error) || !handle.seek(offset, &error)) {
    platform::logf("Write error: %@", error.localizedDescription());
    exitWithError(DetailedState::ErrorFileWriteFailed);
    return;
  }
  resumeFrom(offset);
  progress(TaskState::Transferring,
           offset != 0 ? DetailedState::TransferringResume : DetailedState::TransferringStartNewFile, Value(file));
  // A date that does not parse keeps the time of the file list.
  if (auto modified = response.header("Last-Modified"))
    if (auto seconds = parseModifiedTime(*modified)) file->setModifiedTime(*seconds);
}

void DownloadTask::onTransfer(const FilePtr& file, platform::ByteView data) {
  if (!file->file()) return;
  if (data.size() > file->totalSize() - file->transferSize()) {
    platform::logf("Wrong size: %@ gets more than %llu bytes", file->name(), file->totalSize());
    exitWithError(DetailedState::ErrorWrongFileList);
    return;
  }
  platform::Error error;
  if (!file->file()->write(data, &error)) {
    platform::logf("Write error: %@", error.localizedDescription());
    exitWithError(DetailedState::ErrorFileWriteFailed);
    return;
  }
  file->addTransferSize(data.size());
  progress(TaskState::Transferring, DetailedState::TransferringActive, Value(file));
}

void DownloadTask::onEndTransfer(const FilePtr& file) {
  closeLocalFile(*file);
  TransferTask::onEndTransfer(file);
}

void DownloadTask::closeLocalFile(TransferFileStateEx& file) {
  file.file().reset();
  if (auto path = file.path(); path && FileManager::fileExists(*path))
    FileManager::setModificationDate(*path, platform::Date::fromSeconds(static_cast<double>(file.modifiedTime())));
}

void DownloadTask::stopDataRequest() {
  for (const auto& file : getFileStateList()) file->file().reset();
}

}  // namespace fv
