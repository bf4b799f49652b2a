/*
 * Makes a thumbnail from an image file, a video file or a photo-library item, stores it as PNG at
 * the cache path ThumbUtils::getPath gives, and tells a weakly held delegate. The static
 * generators pass a ThumbUtils maker to makeAndStore, which keeps a thumbnail only once it is
 * stored. The member calls first record the asset URL (reset for plain files) and the source path.
 * notify() then reports those recorded values, so each notice carries the URL and path of the call
 * that made it.
 */
#include "data/thumbnails/UTLGetThumbnail.h"

#include "data/files/FileUtils.h"
#include "data/files/ThumbUtils.h"
#include "platform/storage/FileManager.h"

namespace fv {

using platform::FileManager;

namespace {

using MakeThumbnail = std::optional<platform::Image> (*)(const std::string&);

// An empty path is turned away before the maker runs. A thumbnail that cannot be stored is
// dropped, so callers only get one the cache also holds.
std::optional<platform::Image> makeAndStore(const std::string& path, MakeThumbnail make) {
  if (path.empty()) return std::nullopt;
  auto thumbnail = make(path);
  if (!thumbnail || !UTLGetThumbnail::storeInCache(*thumbnail, path)) return std::nullopt;
  return thumbnail;
}

}  // namespace

bool UTLGetThumbnail::storeInCache(const platform::Image& image, const std::string& path) {
  const std::string cachePath = ThumbUtils::getPath(path);
  // Deleting first means a failed store leaves no older thumbnail in place.
  FileUtils::deleteFile(cachePath);
  const std::string directory = cachePath.substr(0, cachePath.rfind('/'));
  if (!FileManager::createDirectory(directory, platform::Intermediates::Create, 0700)) return false;
  auto png = image.pngData();
  return png && FileManager::writeAtomically(cachePath, *png, 0600);
}

std::optional<platform::Image> UTLGetThumbnail::genThumbFromImageFile(const std::string& path) {
  return makeAndStore(path, &ThumbUtils::getThumbByImagePath);
}

std::optional<platform::Image> UTLGetThumbnail::genThumbFromVideoFile(const std::string& path) {
  return makeAndStore(path, &ThumbUtils::getThumbByVideoPath);
}

void UTLGetThumbnail::getThumbFromImage(const std::string& path, std::weak_ptr<UTLGetThumbnailDelegate> delegate) {
  assetURL_.reset();
  orgPath_ = path;
  notify(genThumbFromImageFile(path), delegate);
}

void UTLGetThumbnail::getThumbFromVideo(const std::string& path, std::weak_ptr<UTLGetThumbnailDelegate> delegate) {
  assetURL_.reset();
  orgPath_ = path;
  notify(genThumbFromVideoFile(path), delegate);
}

void UTLGetThumbnail::getThumb(const std::string& assetURL, const std::string& orgPath,
                               std::weak_ptr<UTLGetThumbnailDelegate> delegate) {
  assetURL_ = assetURL;
  orgPath_ = orgPath;
  auto thumbnail = ThumbUtils::getThumbByAssetUrl(assetURL);
  if (thumbnail && !storeInCache(*thumbnail, orgPath)) thumbnail.reset();
  notify(thumbnail, delegate);
}

void UTLGetThumbnail::notify(const std::optional<platform::Image>& thumbnail,
                             const std::weak_ptr<UTLGetThumbnailDelegate>& delegate) {
  if (!thumbnail) return;
  if (auto target = delegate.lock()) target->UTLGetThumbnailOnNotify(assetURL_, orgPath_, std::nullopt);
}

}  // namespace fv
