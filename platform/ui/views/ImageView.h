#pragma once
// ImageView shows an image (the media Image, with its scale) placed in its
// bounds by its content mode; a highlighted image replaces it while
// highlighted. Main thread only.

#include <memory>

#include "platform/ui/views/View.h"

namespace platform {

class Image;

class ImageView : public View {
 public:
  explicit ImageView(std::shared_ptr<const Image> image = nullptr, Rect frame = {});

  const std::shared_ptr<const Image>& image() const { return image_; }
  void setImage(std::shared_ptr<const Image> image) { image_ = std::move(image); }
  const std::shared_ptr<const Image>& highlightedImage() const { return highlightedImage_; }
  void setHighlightedImage(std::shared_ptr<const Image> image) { highlightedImage_ = std::move(image); }
  bool isHighlighted() const { return highlighted_; }
  void setHighlighted(bool highlighted) { highlighted_ = highlighted; }
  // The image shown now.
  const std::shared_ptr<const Image>& currentImage() const;

  // The image's size in points.
  Size sizeThatFits(Size size) const override;
  void draw(GraphicsContext& context, const Rect& rect) override;
  std::string printedText() const override;

 private:
  std::shared_ptr<const Image> image_;
  std::shared_ptr<const Image> highlightedImage_;
  bool highlighted_ = false;
};

}  // namespace platform
