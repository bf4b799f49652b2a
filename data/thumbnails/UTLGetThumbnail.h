#pragma once
// UTLGetThumbnail makes the thumbnail of a file (or takes a photo-library
// item's own thumbnail) and stores it as PNG in the file's cache file
// (ThumbUtils::getPath), replacing an older one. The transfer session makes
// one for each file it sends.
//
// The work is done on the calling thread, and the delegate (held weakly) is
// told on that thread before the call returns; nothing is told when no
// thumbnail was made. Easy to get wrong: decoding takes time, so call it
// from a background thread.

#include <memory>
#include <optional>
#include <string>

#include "platform/core/Error.h"
#include "platform/media/Image.h"

namespace fv {

class UTLGetThumbnailDelegate {
 public:
  virtual ~UTLGetThumbnailDelegate() = default;
  // `assetURL` is set for a photo-library item; `error` is always none.
  virtual void UTLGetThumbnailOnNotify(const std::optional<std::string>& assetURL, const std::string& path,
                                       const std::optional<platform::Error>& error) = 0;
};

class UTLGetThumbnail {
 public:
  UTLGetThumbnail() = default;
  UTLGetThumbnail(const UTLGetThumbnail&) = delete;
  UTLGetThumbnail& operator=(const UTLGetThumbnail&) = delete;

  // The thumbnail, also stored in the cache; none for an empty path, a file
  // without a picture, or when it cannot be stored (the cache file's
  // directory cannot be made, or the file cannot be written).
  static std::optional<platform::Image> genThumbFromImageFile(const std::string& path);
  static std::optional<platform::Image> genThumbFromVideoFile(const std::string& path);
  // Replaces the cache file of `path` with the image as PNG; true only when
  // the PNG is in place (a failed write leaves no file behind).
  static bool storeInCache(const platform::Image& image, const std::string& path);

  void getThumbFromImage(const std::string& path, std::weak_ptr<UTLGetThumbnailDelegate> delegate);
  void getThumbFromVideo(const std::string& path, std::weak_ptr<UTLGetThumbnailDelegate> delegate);
  // Looks the item up in the photo library; when found, stores its own
  // thumbnail as the cache file of `orgPath` and tells the delegate with
  // the URL and `orgPath`.
  void getThumb(const std::string& assetURL, const std::string& orgPath,
                std::weak_ptr<UTLGetThumbnailDelegate> delegate);

  const std::optional<std::string>& assetURL() const { return assetURL_; }
  const std::string& orgPath() const { return orgPath_; }

 private:
  void notify(const std::optional<platform::Image>& thumbnail, const std::weak_ptr<UTLGetThumbnailDelegate>& delegate);

  std::optional<std::string> assetURL_;
  std::string orgPath_;
};

}  // namespace fv
