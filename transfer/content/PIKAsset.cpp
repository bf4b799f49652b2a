/*
 * Builds the photo-grid tile: a view with two subviews, the thumbnail view and the check-mark
 * image, both on the 75-point square at the origin. Selection is held only as whether the check
 * mark is hidden. toggleSelection flips it and reports the new state and the asset's byte size to
 * the weakly held parent grid. setSelected changes it without telling anyone. The private
 * thumbnail view decodes on its first draw and keeps the result until setAsset replaces the asset.
 */
#include "transfer/content/PIKAsset.h"

#include "data/files/ThumbUtils.h"
#include "platform/core/Format.h"
#include "platform/device/Bundle.h"
#include "platform/ui/views/ImageView.h"

namespace fv {

using platform::ImageView;
using platform::Rect;

namespace {

const Rect kTile{0, 0, PIKAsset::kTileSide, PIKAsset::kTileSide};

// Decodes the item's thumbnail the first time it is drawn, then keeps it.
class AssetThumbnailView : public ImageView {
 public:
  // Starts with no image, so nothing is decoded until the view draws.
  explicit AssetThumbnailView(platform::Asset asset) : ImageView(nullptr, kTile), asset_(std::move(asset)) {
    setContentMode(platform::ContentMode::ScaleToFill);
  }

  void setAsset(platform::Asset asset) {
    asset_ = std::move(asset);
    // Clearing tried_ and the image, then asking for a redraw, makes the next draw decode the new
    // asset's thumbnail.
    tried_ = false;
    setImage(nullptr);
    setNeedsDisplay();
  }

  void draw(platform::GraphicsContext& context, const Rect& rect) override {
    if (!tried_) {
      // Set before decoding, so an asset whose thumbnail cannot be made is not tried again on
      // every redraw; the view then draws empty.
      tried_ = true;
      if (auto bitmap = asset_.thumbnail(ThumbUtils::kThumbnailPixels))
        setImage(std::make_shared<platform::Image>(std::move(*bitmap), ThumbUtils::kScreenScale));
    }
    ImageView::draw(context, rect);
  }

 private:
  platform::Asset asset_;
  bool tried_ = false;
};

}  // namespace

std::shared_ptr<PIKAsset> PIKAsset::initWithAsset(platform::Asset asset) {
  // The private Private tag means tiles are made only through this factory, and so are always
  // owned by a shared_ptr.
  return std::make_shared<PIKAsset>(Private(), std::move(asset));
}

PIKAsset::PIKAsset(Private, platform::Asset asset) : View(Rect{}), asset_(std::move(asset)) {
  thumbnailView_ = std::make_shared<AssetThumbnailView>(asset_);
  addSubview(thumbnailView_);
  // Added after the thumbnail, so the check mark draws above it.
  overlayView_ = std::make_shared<ImageView>(platform::Bundle::main().imageNamed("Overlay.png"), kTile);
  overlayView_->setHidden(true);
  addSubview(overlayView_);
}

void PIKAsset::setAsset(platform::Asset asset) {
  // Copied, because the moved value goes to the thumbnail view.
  asset_ = asset;
  // The cast holds because the constructor always makes an AssetThumbnailView.
  std::static_pointer_cast<AssetThumbnailView>(thumbnailView_)->setAsset(std::move(asset));
}

void PIKAsset::toggleSelection() {
  overlayView_->setHidden(!overlayView_->isHidden());
  // When the grid is gone the flip still happens; only the report is skipped.
  if (auto parent = parentView()) parent->toggleSelection(isSelected(), static_cast<std::int64_t>(asset_.size()));
}

bool PIKAsset::isSelected() const { return !overlayView_->isHidden(); }

void PIKAsset::setSelected(bool selected) { overlayView_->setHidden(!selected); }

std::optional<platform::Image> PIKAsset::getUIImage() const {
  auto image = asset_.fullResolutionImage();
  if (!image) return std::nullopt;
  // Rebuilt at scale 1 and tagged with the asset's orientation, so the upright picture is drawn
  // without any pixels being rotated here.
  return platform::Image(image->bitmap(), 1.0, asset_.orientation());
}

bool PIKAsset::hasThumbnail() const { return thumbnailView_->image() != nullptr; }

std::string PIKAsset::printedText() const {
  // Example: a selected photo with forced name holiday.jpg prints photo "holiday.jpg" [selected].
  // Any type other than Photo prints as video.
  return platform::format("%@ \"%@\"%@", asset_.type() == platform::AssetType::Photo ? "photo" : "video",
                          forceDisplayName_.value_or(asset_.fileName()), isSelected() ? " [selected]" : "");
}

}  // namespace fv
