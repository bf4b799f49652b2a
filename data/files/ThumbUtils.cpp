/*
 * Maps files to thumbnail-cache paths and builds thumbnails from images, image files, video files,
 * photo-library assets and cache files. Every producer hands its bitmap to atScreenScale, which
 * wraps it as an Image at kScreenScale, so a 150-pixel bitmap reports 75 points. Cache paths
 * mirror the download tree below the cache directory when the path is strictly inside the download
 * directory, and otherwise use a digest-named file directly in the cache directory.
 */
#include "data/files/ThumbUtils.h"

#include <cmath>

#include "data/base/InternalStorageUtils.h"
#include "data/base/PathUtils.h"
#include "data/prefs/PrefManager.h"
#include "platform/core/Data.h"
#include "platform/media/PhotoLibrary.h"
#include "platform/media/VideoFrame.h"
#include "platform/security/Digest.h"

namespace fv {

namespace {

// 75 points × 2 gives a 150 × 150 pixel request.
platform::PixelSize thumbnailPixels() { return {ThumbUtils::kThumbnailPixels, ThumbUtils::kThumbnailPixels}; }

// A missing bitmap passes through as none.
std::optional<platform::Image> atScreenScale(std::optional<platform::Bitmap> bitmap) {
  if (!bitmap) return std::nullopt;
  return platform::Image(std::move(*bitmap), ThumbUtils::kScreenScale);
}

}  // namespace

std::string ThumbUtils::getPath(const std::string& path) {
  const std::string cache = InternalStorageUtils::getThumbCacheDirectory();
  // Normalizing first makes "<dl>/album/./x/../p.jpg" map to "<cache>/album/p.jpg", and lets
  // "<dl>/" and "<dl>" share one digest.
  const std::string normal = normalPath(path);
  const std::string download = normalPath(PrefManager::getDownloadPath());
  // Strictly below: the download directory itself mirrored would be the
  // cache directory, which a cache write would then replace.
  if (normal.starts_with('/') && isStrictlyBelow(normal, download)) return cache + normal.substr(download.size());
  // The name is the hex SHA-256 of the normalized path, so it contains no "/" or "..", stays the
  // same for the same path, and differs for different paths. This branch also takes relative and
  // empty paths.
  return cache + "/.outside-" + platform::hexEncode(platform::sha256(normal)) + ".png";
}

std::optional<platform::Image> ThumbUtils::genThumb(const platform::Image& image, platform::Size size) {
  // Point sizes become pixels at the screen scale and are rounded, so {75, 75} becomes 150 × 150.
  const platform::PixelSize pixels{static_cast<int>(std::lround(size.width * kScreenScale)),
                                   static_cast<int>(std::lround(size.height * kScreenScale))};
  // The bitmap is turned upright before the fill scaling, so crops follow the picture as it is
  // displayed.
  return atScreenScale(platform::valueOrNone(image.uprightBitmap().scaledToFill(pixels)));
}

std::optional<platform::Image> ThumbUtils::getThumbByImagePath(const std::string& path) {
  // The platform decoder is asked for 150 pixels per side. Its result is converted to an optional,
  // so a missing or unreadable file gives none.
  return atScreenScale(platform::valueOrNone(platform::thumbnailOfImageFile(path, thumbnailPixels())));
}

std::optional<platform::Image> ThumbUtils::getThumbByVideoPath(const std::string& path) {
  return atScreenScale(platform::valueOrNone(platform::thumbnailOfVideoFile(path, thumbnailPixels())));
}

std::optional<platform::Image> ThumbUtils::getThumbByAssetUrl(const std::string& assetUrl) {
  auto asset = platform::PhotoLibrary().assetForUrl(assetUrl);
  if (!asset) return std::nullopt;
  // An unknown asset URL gives none before any thumbnail is requested.
  return atScreenScale(platform::valueOrNone(asset->thumbnail(kThumbnailPixels)));
}

std::optional<platform::Image> ThumbUtils::readCacheFile(const std::string& cachePath) {
  auto image = platform::Image::fromFile(cachePath);
  if (!image) return std::nullopt;
  // The stored picture is turned upright and rewrapped at kScreenScale, so it comes back with the
  // same point size as a freshly made thumbnail.
  return atScreenScale(image->uprightBitmap());
}

}  // namespace fv
