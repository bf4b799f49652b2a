/*
 * Finds a built-in image and decodes it. imageNamed first asks the resource bundle, but only when
 * the settings name one. If that gives no image, it falls back to imageFromBytes. imageFromBytes
 * picks the double-size bytes at scale 2 on a double-resolution screen when they exist, and
 * otherwise the normal bytes at scale 1. loadImageFromBytes decodes the chosen bytes. No state is
 * kept between calls.
 */
#include "social/views/PZImageResourceLoader.h"

#include <string>

#include "platform/core/Strings.h"
#include "platform/device/Bundle.h"
#include "platform/media/Image.h"
#include "social/base/PZSettings.h"
#include "social/base/PZUtility.h"

namespace fv {

namespace {

// The image at `name` ("Folder/File.png") inside the client's resource
// bundle. Each folder of the name is looked up as a resource of the one
// before it, so a name can never lead out of the bundle.
std::shared_ptr<const platform::Image> imageInResourceBundle(std::string_view name) {
  // The walk starts from the bundle PZUtility gives; without one there is no bundle image, and the
  // caller falls back to the bytes.
  std::shared_ptr<platform::Bundle> bundle = PZUtility::plazaSDKBundle();
  if (!bundle) return nullptr;
  const std::vector<std::string> parts = platform::split(name, "/");
  if (parts.empty()) return nullptr;
  // Every part but the last is a folder. For "PlazaSDKImages/PZDialogClose.png" the loop runs
  // once, opening the "PlazaSDKImages" resource as a bundle, and the file name is then asked of
  // that bundle.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const auto folder = bundle->pathForResource(parts[i], "");
    if (!folder) return nullptr;
    bundle = platform::Bundle::bundleWithPath(*folder);
    if (!bundle) return nullptr;
  }
  return bundle->imageNamed(parts.back());
}

}  // namespace

std::shared_ptr<const platform::Image> PZImageResourceLoader::imageNamed(std::string_view name,
                                                                         platform::ByteView bytes,
                                                                         platform::ByteView retinaBytes) {
  // A null result from the bundle falls through to the built-in bytes, whether the folder or the
  // file was missing.
  if (PZSettings::resourceBundleName()) {
    if (auto image = imageInResourceBundle(name)) return image;
  }
  return imageFromBytes(bytes, retinaBytes);
}

std::shared_ptr<const platform::Image> PZImageResourceLoader::imageFromBytes(platform::ByteView bytes,
                                                                             platform::ByteView retinaBytes) {
  // An empty retinaBytes means there is no double-size form, so even a double-resolution screen
  // gets the normal bytes at scale 1.
  if (PZUtility::isRetinaDisplay() && !retinaBytes.empty()) return loadImageFromBytes(retinaBytes, 2.0);
  return loadImageFromBytes(bytes, 1.0);
}

std::shared_ptr<const platform::Image> PZImageResourceLoader::loadImageFromBytes(platform::ByteView bytes,
                                                                                 double scale) {
  auto decoded = platform::Image::fromData(bytes);
  if (!decoded) return nullptr;
  // The decoded image is rebuilt from its bitmap and orientation so that it carries the scale
  // asked for rather than whatever the decoder set.
  return std::make_shared<const platform::Image>(decoded->bitmap(), scale, decoded->orientation());
}

}  // namespace fv
