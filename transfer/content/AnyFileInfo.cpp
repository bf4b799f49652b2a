/*
 * Fills an AnyFileInfo from the file system. The constructor reads the attributes and the type
 * code once. The size and count getters each compute their value on first call and keep it behind
 * its computed flag, so later changes on disk are not seen by this record.
 */
#include "transfer/content/AnyFileInfo.h"

#include <algorithm>
#include <limits>

#include "data/files/FileUtils.h"
#include "platform/storage/FileManager.h"

namespace fv {

AnyFileInfo::AnyFileInfo(std::string name, std::string path) : name_(std::move(name)), path_(std::move(path)) {
  const auto attributes = platform::FileManager::attributes(path_);
  // A missing or unreadable item leaves the date empty.
  if (attributes) modifiedDate_ = attributes->modificationDate;
  filetype_ = FileUtils::getFileTypeByPath(path_);
  // For a directory both computed flags stay false, which leaves the tree walk to the getters.
  if (isDirectory()) return;  // size and count when first asked for
  // An unreadable file still counts as one file, with size 0.
  fileSize_ = attributes ? static_cast<std::int64_t>(attributes->size) : 0;
  fileCount_ = 1;
  sizeComputed_ = countComputed_ = true;
}

bool AnyFileInfo::isDirectory() const { return filetype_ == FileTypeCode::Directory; }

std::int64_t AnyFileInfo::getFileSize() {
  if (!sizeComputed_) {
    const std::uint64_t size = FileUtils::getFileSize(path_);
    // Clamped: a total above the int64 maximum returns that maximum instead of wrapping to a
    // negative value.
    fileSize_ = static_cast<std::int64_t>(std::min<std::uint64_t>(size, std::numeric_limits<std::int64_t>::max()));
    sizeComputed_ = true;
  }
  return fileSize_;
}

int AnyFileInfo::getFileCount() {
  if (!countComputed_) {
    const std::uint64_t count = FileUtils::getFileCount(path_);
    // Clamped to the int maximum for the same reason.
    fileCount_ = static_cast<int>(std::min<std::uint64_t>(count, std::numeric_limits<int>::max()));
    countComputed_ = true;
  }
  return fileCount_;
}

}  // namespace fv
