#include "platform/device/Bundle.h"

#include "platform/core/Mutex.h"
#include "platform/media/Image.h"

namespace platform {

// In a file of its own: decoding an image links the image codecs (JPEG,
// PNG, EXIF), which a program that reads only the bundle's strings and
// files (the command line) must not load at its start.
std::shared_ptr<const Image> Bundle::imageNamed(std::string_view name) const {
  {
    MutexLock lock(mutex_);
    if (auto found = images_.find(name); found != images_.end()) return found->second;
  }
  std::string_view base = name;
  std::string_view type = "png";
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) {
    base = name.substr(0, dot);
    type = name.substr(dot + 1);
  }
  std::shared_ptr<const Image> image;
  const bool namedAt2x = base.ends_with("@2x");
  for (double scale : {2.0, 1.0}) {
    const std::string candidate = scale == 2.0 && !namedAt2x ? std::string(base) + "@2x" : std::string(base);
    const auto path = pathForResource(candidate, type);
    if (!path) continue;
    if (auto decoded = Image::fromFile(*path)) {
      const double imageScale = scale == 2.0 || namedAt2x ? 2.0 : 1.0;
      image = std::make_shared<const Image>(decoded->bitmap(), imageScale, decoded->orientation());
      break;
    }
  }
  if (image) {
    MutexLock lock(mutex_);
    images_.emplace(std::string(name), image);
  }
  return image;
}

}  // namespace platform
