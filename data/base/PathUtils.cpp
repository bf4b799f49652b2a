/*
 * normalPath relies on std::filesystem's lexical normalization, then strips trailing slashes down
 * to a lone "/"; isStrictlyBelow compares text only.
 */
#include "data/base/PathUtils.h"

#include <filesystem>

namespace fv {

std::string normalPath(const std::string& path) {
  std::string normal = std::filesystem::path(path).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

bool isStrictlyBelow(const std::string& path, const std::string& directory) {
  // With directory "/d": "/d/x" is below, "/dx" fails the "/" check and "/d/" fails the length
  // check.
  return path.size() > directory.size() + 1 && path.starts_with(directory) && path[directory.size()] == '/';
}

}  // namespace fv
