#include "data/ThumbUtils.h"

#include "data/InternalStorageUtils.h"
#include "data/PrefManager.h"

namespace fv {

std::string ThumbUtils::getPath(const std::string& path) {
  const std::string download = PrefManager::getDownloadPath();
  const bool atOrBelow =
      path.starts_with(download) && (path.size() == download.size() || path[download.size()] == '/');
  if (!atOrBelow) return path;
  return InternalStorageUtils::getThumbCacheDirectory() + path.substr(download.size());
}

}  // namespace fv
