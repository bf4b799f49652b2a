#pragma once
// An Image carried inside a Value, for the places where a dictionary of
// values may hold a picture beside texts, numbers and data (request
// parameters, for instance). The image is shared, never copied, and it is
// never changed once wrapped, so a wrapped value may be read from any thread.

#include <memory>
#include <string>

#include "platform/core/Value.h"
#include "platform/media/Image.h"

namespace platform {

class ImageObject final : public Object {
 public:
  explicit ImageObject(Image image) : image_(std::move(image)) {}
  const Image& image() const { return image_; }
  std::string description() const override { return "<Image>"; }

 private:
  const Image image_;
};

inline Value imageValue(Image image) { return Value(std::make_shared<ImageObject>(std::move(image))); }

// The image a value holds; nullptr for any other value.
inline const Image* imageFromValue(const Value& value) {
  if (!value.isObject()) return nullptr;
  auto object = value.asObject<ImageObject>();
  return object ? &object->image() : nullptr;
}

}  // namespace platform
