/*
 * Builds and guards the session's file-list entries. withPath and withAsset are the only builders,
 * since the constructor needs the private tag; each fills in the type, the picture and the sizes
 * before the entry is handed out. Every other property is read and written under the one mutex, so
 * each accessor takes it for a single step. type() needs no lock because type_ never changes after
 * construction.
 */
#include "transfer/session/TransferFileInfo.h"

#include "data/files/FileUtils.h"
#include "data/base/InternalStorageUtils.h"
#include "data/files/ThumbUtils.h"
#include "platform/core/Mutex.h"
#include "platform/storage/FileManager.h"

namespace fv {

namespace {

// The picture the thumbnail cache keeps under the path's name without its
// extension; none when there is no such regular file or it is no picture.
TransferFileInfo::Thumbnail cachedThumbnail(const std::string& path) {
  // With no '/' rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name;
  // "/a/IMG_1.JPG" gives "IMG_1".
  std::string stem = path.substr(path.rfind('/') + 1);
  // Requiring dot > 0 keeps a leading-dot name such as ".cache" whole instead of cutting it to
  // nothing.
  if (const auto dot = stem.rfind('.'); dot != std::string::npos && dot > 0) stem.resize(dot);
  // A path ending in '/' leaves an empty name, which would point at the cache directory itself.
  if (stem.empty()) return nullptr;
  const std::string cachePath = InternalStorageUtils::getThumbCacheDirectory() + "/" + stem;
  auto attributes = platform::FileManager::attributes(cachePath);
  if (!attributes || attributes->type != platform::FileType::Regular) return nullptr;
  auto image = ThumbUtils::readCacheFile(cachePath);
  return image ? std::make_shared<const platform::Image>(std::move(*image)) : nullptr;
}

}  // namespace

std::shared_ptr<TransferFileInfo> TransferFileInfo::withPath(std::string name, std::string path, Thumbnail thumbnail) {
  const int type = FileUtils::getFileTypeByPath(path);
  // The order of preference is the picture given, then the cached one, then the type icon, so the
  // entry always gets some picture when an icon exists.
  if (!thumbnail) thumbnail = cachedThumbnail(path);
  if (!thumbnail) thumbnail = FileUtils::getIconByPath(path);
  const std::uint64_t size = FileUtils::getFileSize(path);
  auto info = std::make_shared<TransferFileInfo>(Private{}, std::move(name), std::move(path), std::nullopt, type);
  platform::MutexLock lock(info->mutex_);  // not shared yet: for the analysis
  info->thumbnail_ = std::move(thumbnail);
  info->totalSize_ = size;
  return info;
}

std::shared_ptr<TransferFileInfo> TransferFileInfo::withAsset(std::string name, platform::Asset asset,
                                                              Thumbnail thumbnail) {
  const int type = FileUtils::getFileTypeByPath(name);
  if (!thumbnail) thumbnail = FileUtils::getIconByPath(name);
  // The URL is read here because the asset is moved into the entry on the next line.
  OptionalText url = asset.url();
  auto info = std::make_shared<TransferFileInfo>(Private{}, std::move(name), std::nullopt, std::move(asset), type);
  platform::MutexLock lock(info->mutex_);  // not shared yet: for the analysis
  info->thumbnail_ = std::move(thumbnail);
  info->assetUrl_ = std::move(url);
  return info;
}

TransferFileInfo::TransferFileInfo(Private, std::string name, OptionalText path, std::optional<platform::Asset> asset,
                                   int type)
    : name_(std::move(name)), path_(std::move(path)), asset_(std::move(asset)), type_(type) {}

std::string TransferFileInfo::name() const {
  platform::MutexLock lock(mutex_);
  return name_;
}

void TransferFileInfo::setName(std::string name) {
  platform::MutexLock lock(mutex_);
  name_ = std::move(name);
}

OptionalText TransferFileInfo::path() const {
  platform::MutexLock lock(mutex_);
  return path_;
}

void TransferFileInfo::setPath(OptionalText path) {
  platform::MutexLock lock(mutex_);
  path_ = std::move(path);
}

std::optional<platform::Asset> TransferFileInfo::asset() const {
  platform::MutexLock lock(mutex_);
  return asset_;
}

OptionalText TransferFileInfo::assetUrl() const {
  platform::MutexLock lock(mutex_);
  return assetUrl_;
}

void TransferFileInfo::setAssetUrl(OptionalText url) {
  platform::MutexLock lock(mutex_);
  assetUrl_ = std::move(url);
}

// Both values come from one locked read, so a report cannot be seen halfway through setSizes.
std::pair<std::uint64_t, std::uint64_t> TransferFileInfo::sizes() const {
  platform::MutexLock lock(mutex_);
  return {transferSize_, totalSize_};
}

void TransferFileInfo::setSizes(std::uint64_t transferSize, std::uint64_t totalSize) {
  platform::MutexLock lock(mutex_);
  transferSize_ = transferSize;
  totalSize_ = totalSize;
}

bool TransferFileInfo::isComplete() const {
  // A single sizes() call compares values from one update; an asset entry that still has both
  // sizes at 0 also reads as complete.
  const auto [transferred, total] = sizes();
  return transferred == total;
}

int TransferFileInfo::type() const { return type_; }

TransferFileInfo::Thumbnail TransferFileInfo::thumbnail() const {
  platform::MutexLock lock(mutex_);
  return thumbnail_;
}

void TransferFileInfo::setThumbnail(Thumbnail thumbnail) {
  platform::MutexLock lock(mutex_);
  thumbnail_ = std::move(thumbnail);
}

SavedStorage TransferFileInfo::savedStorage() const {
  platform::MutexLock lock(mutex_);
  return savedStorage_;
}

void TransferFileInfo::setSavedStorage(SavedStorage storage) {
  platform::MutexLock lock(mutex_);
  savedStorage_ = storage;
}

bool TransferFileInfo::isEqualByName(const OptionalText& name) const {
  platform::MutexLock lock(mutex_);
  return name && *name == name_;
}

bool TransferFileInfo::isEqualByPath(const OptionalText& path) const {
  platform::MutexLock lock(mutex_);
  // An entry with no path never matches, not even when the path asked about is none too.
  return path && path_ && *path == *path_;
}

}  // namespace fv
