/*
 * Builds and fills the collection grid's photo cell. The constructor stacks a scaled thumbnail
 * view under a hidden check overlay, both covering the full 75-point tile. The grid then calls
 * setAsset and onSelected for each item it hands to the cell. printedText reads the overlay's
 * state back into a one-line description of the cell.
 */
#include "ui/pickers/VCPhotoCell_ios6.h"

#include "data/files/ThumbUtils.h"
#include "platform/core/Format.h"
#include "platform/device/Bundle.h"
#include "platform/ui/views/ImageView.h"

namespace fv {

namespace {
constexpr double kPhotoCellSide = 75;
}  // namespace

VCPhotoCell_ios6::VCPhotoCell_ios6() : platform::CollectionViewCell(platform::Rect{0, 0, kPhotoCellSide, kPhotoCellSide}) {
  const platform::Rect tile{0, 0, kPhotoCellSide, kPhotoCellSide};
  imageView_ = std::make_shared<platform::ImageView>(nullptr, tile);
  imageView_->setContentMode(platform::ContentMode::ScaleToFill);
  contentView()->addSubview(imageView_);
  checkOverlayView_ = std::make_shared<platform::ImageView>(platform::Bundle::main().imageNamed("Overlay.png"), tile);
  checkOverlayView_->setHidden(true);
  contentView()->addSubview(checkOverlayView_);
}

void VCPhotoCell_ios6::setAsset(const platform::Asset& asset) {
  // A reused cell often gets the same item again; comparing with the held asset skips a second
  // thumbnail decode.
  if (asset_ && *asset_ == asset) return;
  asset_ = asset;
  auto bitmap = asset.thumbnail(ThumbUtils::kThumbnailPixels);
  // With no thumbnail the image is set to null, so a reused cell does not keep the previous item's
  // picture.
  imageView_->setImage(bitmap ? std::make_shared<platform::Image>(std::move(*bitmap), ThumbUtils::kScreenScale)
                              : nullptr);
}

void VCPhotoCell_ios6::onSelected(bool selected) { checkOverlayView_->setHidden(!selected); }

// The cell records the tick only in the overlay's visibility, so this reads it back from there.
bool VCPhotoCell_ios6::showsSelected() const { return !checkOverlayView_->isHidden(); }

std::string VCPhotoCell_ios6::printedText() const {
  if (!asset_) return "(no item)";
  return platform::format("%@ \"%@\"%@", asset_->type() == platform::AssetType::Photo ? "photo" : "video",
                          asset_->fileName(), showsSelected() ? " [selected]" : "");
}

}  // namespace fv
