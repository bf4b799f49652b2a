#pragma once
// ThumbUtils makes the small square pictures that lists show for images and
// videos, and keeps the path rule of the thumbnail cache.
//
// A thumbnail is kThumbnailPoints square at kScreenScale: the picture is
// turned upright, scaled by the larger ratio so that it covers the square
// with its proportions kept, and centred, so the overflow on one axis is
// cut off equally on both sides.
//
// Cache paths: a file below the download directory has its cache file at
// the same place below the thumbnail-cache directory, so the cache mirrors
// the download tree. Easy to get wrong: a cache file is written over
// (deleted, then replaced), so a cache path must never be the file itself.
// Any other path (the download directory itself, one outside it, or one
// reaching out of it through "..") gets a cache file of its own directly in the cache
// directory, named after a digest of the path. Every function is safe from
// any thread.

#include <optional>
#include <string>

#include "platform/media/Image.h"

namespace fv {

class ThumbUtils {
 public:
  ThumbUtils() = delete;

  static constexpr double kThumbnailPoints = 75;
  // The screen's pixels per point. The device layer reports no screen
  // scale, so thumbnails are made for the usual high-density phone screen.
  static constexpr double kScreenScale = 2;
  // Pixels per side of a thumbnail.
  static constexpr int kThumbnailPixels = static_cast<int>(kThumbnailPoints * kScreenScale);

  static std::string getPath(const std::string& path);

  // The image, upright, scaled and cropped as above into a new image of
  // `size` points at the screen scale; none when the image is empty.
  static std::optional<platform::Image> genThumb(const platform::Image& image, platform::Size size);
  // The thumbnail of an image file, or of a video's frame at time 0; none
  // when the file gives no picture.
  static std::optional<platform::Image> getThumbByImagePath(const std::string& path);
  static std::optional<platform::Image> getThumbByVideoPath(const std::string& path);
  // A photo-library item's own thumbnail; none when the library has no such
  // item or it gives no picture.
  static std::optional<platform::Image> getThumbByAssetUrl(const std::string& assetUrl);
  // A cache file read back as a thumbnail (at the screen scale); none when
  // there is no readable one.
  static std::optional<platform::Image> readCacheFile(const std::string& cachePath);
};

}  // namespace fv
