/*
 * Draws the current image, which is the highlighted one only while highlighted and when one is
 * set. placeContent places it by the view's content mode, clipped to the bounds when the view
 * clips.
 */
#include "platform/ui/views/ImageView.h"

#include <cmath>

#include "platform/core/Format.h"
#include "platform/media/Image.h"
#include "platform/ui/drawing/GraphicsContext.h"

namespace platform {

ImageView::ImageView(std::shared_ptr<const Image> image, Rect frame)
    : View(frame.isEmpty() && image ? Rect{Point{}, image->size()} : frame), image_(std::move(image)) {
  setOpaque(false);
  setUserInteractionEnabled(false);
}

const std::shared_ptr<const Image>& ImageView::currentImage() const {
  return highlighted_ && highlightedImage_ ? highlightedImage_ : image_;
}

Size ImageView::sizeThatFits(Size) const { return image_ ? image_->size() : Size{}; }

void ImageView::draw(GraphicsContext& context, const Rect&) {
  const auto& image = currentImage();
  if (!image) return;
  context.save();
  if (clipsToBounds()) context.clipToRect(bounds());
  context.drawImage(*image, placeContent(image->size(), bounds(), contentMode()));
  context.restore();
}

std::string ImageView::printedText() const {
  const auto& image = currentImage();
  if (!image) return {};
  return format("image %gx%g", std::round(image->size().width), std::round(image->size().height));
}

}  // namespace platform
