#include "platform/media/PhotoLibrary.h"

namespace platform {

// In a file of its own: an upload reads an item's bytes, and a program that
// only reads them (the command line) must not link the thumbnails and
// decoders beside it in PhotoLibrary.cpp, nor load their codecs at start.
std::unique_ptr<InputStream> Asset::openStream(std::uint64_t offset) const {
  return std::make_unique<FileInputStream>(path_, offset);
}

}  // namespace platform
