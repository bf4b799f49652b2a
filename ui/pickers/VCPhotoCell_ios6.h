#pragma once
// VCPhotoCell_ios6 is one item of the collection photo grid: the item's
// thumbnail with the check overlay shown while it is ticked. The tick
// itself lives in the grid's PIKAsset; the cell only shows it.
//
// Main thread only.

#include <memory>
#include <optional>
#include <string>

#include "platform/media/PhotoLibrary.h"
#include "platform/ui/tables/CollectionViewCell.h"

namespace platform {
class ImageView;
}

namespace fv {

class VCPhotoCell_ios6 : public platform::CollectionViewCell {
 public:
  static std::string getIdentifier() { return "VCPhotoCell_ios6"; }

  VCPhotoCell_ios6();

  const std::optional<platform::Asset>& asset() const { return asset_; }
  // Shows the item's thumbnail (decoded again only for another item).
  void setAsset(const platform::Asset& asset);
  // Shows or hides the check overlay.
  void onSelected(bool selected);
  bool showsSelected() const;

  const std::shared_ptr<platform::ImageView>& imageView() const { return imageView_; }
  const std::shared_ptr<platform::ImageView>& checkOverlayView() const { return checkOverlayView_; }
  std::string printedText() const override;
  bool printsSubviews() const override { return false; }

 private:
  std::optional<platform::Asset> asset_;
  std::shared_ptr<platform::ImageView> imageView_;
  std::shared_ptr<platform::ImageView> checkOverlayView_;
};

}  // namespace fv
