#pragma once
// PZImageResourceLoader makes the client's built-in images: from the
// application's resource bundle when the settings name one and it holds an
// image of that name, else from PNG bytes compiled into the program (the
// double-size bytes on a double-resolution screen when the image has them).
// The bytes are constant program data: they are decoded where they lie,
// never copied. Each call decodes anew; nothing is cached here.
//
// Safe from any thread; the images are plain values.

#include <memory>
#include <string_view>

#include "platform/core/Data.h"

namespace platform {
class Image;
}

namespace fv {

class PZImageResourceLoader {
 public:
  PZImageResourceLoader() = delete;

  // "<resource bundle>.bundle/<name>" from the main bundle when the settings
  // name a resource bundle and it holds the image; else imageFromBytes.
  // `retinaBytes` is empty for an image without a double-size form.
  static std::shared_ptr<const platform::Image> imageNamed(std::string_view name, platform::ByteView bytes,
                                                           platform::ByteView retinaBytes);
  // The double-size bytes at scale 2 on a double-resolution screen when
  // given, else the normal bytes at scale 1.
  static std::shared_ptr<const platform::Image> imageFromBytes(platform::ByteView bytes,
                                                               platform::ByteView retinaBytes);
  // The bytes decoded as a PNG (or JPEG) of that scale; nullptr when they
  // do not decode.
  static std::shared_ptr<const platform::Image> loadImageFromBytes(platform::ByteView bytes, double scale);
};

}  // namespace fv
