#pragma once
// ThumbUtils keeps the path rule of the thumbnail cache: the cache file of a
// file below the download directory lies at the same place below the
// thumbnail-cache directory, so the cache mirrors the download tree. A path
// outside the download directory is its own cache path.

#include <string>

namespace fv {

class ThumbUtils {
 public:
  ThumbUtils() = delete;

  static std::string getPath(const std::string& path);
};

}  // namespace fv
