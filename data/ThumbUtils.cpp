/*
 * Maps a file to its thumbnail-cache path and makes thumbnail images whose size in points is their
 * pixels divided by kScreenScale. Files below the download directory keep their relative path
 * under the cache directory. Any other path, a relative one included, gets a single file named
 * from the SHA-256 of its normalised path.
 */
#include "data/ThumbUtils.h"

#include <cmath>
#include <filesystem>

#include "data/InternalStorageUtils.h"
#include "data/PrefManager.h"
#include "platform/core/Data.h"
#include "platform/media/VideoFrame.h"
#include "platform/security/Digest.h"

namespace fv {

namespace {

// Lexically normal, without a trailing "/", so that "<download>/a/../../x"
// is seen as the outside path it is.
std::string normalPath(const std::string& path) {
  std::string normal = std::filesystem::path(path).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

bool isAtOrBelow(const std::string& path, const std::string& directory) {
  // The '/' check keeps "/dl2/x" from counting as below "/dl".
  return path.starts_with(directory) && (path.size() == directory.size() || path[directory.size()] == '/');
}

platform::PixelSize thumbnailPixels() { return {ThumbUtils::kThumbnailPixels, ThumbUtils::kThumbnailPixels}; }

std::optional<platform::Image> atScreenScale(std::optional<platform::Bitmap> bitmap) {
  if (!bitmap) return std::nullopt;
  return platform::Image(std::move(*bitmap), ThumbUtils::kScreenScale);
}

}  // namespace

std::string ThumbUtils::getPath(const std::string& path) {
  const std::string cache = InternalStorageUtils::getThumbCacheDirectory();
  const std::string normal = normalPath(path);
  const std::string download = normalPath(PrefManager::getDownloadPath());
  // With download "/dl", the path "/dl/a/b.png" maps to the cache directory plus "/a/b.png", and
  // "/dl" itself maps to the cache directory.
  if (normal.starts_with('/') && isAtOrBelow(normal, download)) return cache + normal.substr(download.size());
  return cache + "/.outside-" + platform::hexEncode(platform::sha256(normal)) + ".png";
}

std::optional<platform::Image> ThumbUtils::genThumb(const platform::Image& image, platform::Size size) {
  // Points are multiplied by kScreenScale and rounded: 75 by 75 points at a scale of 2 gives 150
  // by 150 pixels.
  const platform::PixelSize pixels{static_cast<int>(std::lround(size.width * kScreenScale)),
                                   static_cast<int>(std::lround(size.height * kScreenScale))};
  return atScreenScale(image.uprightBitmap().scaledToFill(pixels));
}

std::optional<platform::Image> ThumbUtils::getThumbByImagePath(const std::string& path) {
  return atScreenScale(platform::thumbnailOfImageFile(path, thumbnailPixels()));
}

std::optional<platform::Image> ThumbUtils::getThumbByVideoPath(const std::string& path) {
  return atScreenScale(platform::thumbnailOfVideoFile(path, thumbnailPixels()));
}

std::optional<platform::Image> ThumbUtils::readCacheFile(const std::string& cachePath) {
  auto image = platform::Image::fromFile(cachePath);
  // A cache file that does not load answers nullopt.
  if (!image) return std::nullopt;
  return atScreenScale(image->uprightBitmap());
}

}  // namespace fv
