#pragma once
// PIKAsset is one photo-library item as a tile of the photo grids: a view
// with the item's 75-point thumbnail under a check mark ("Overlay.png")
// that shows while the item is selected. It carries the item to the send
// screen and into the session's file list, optionally under a name of its
// own (forceDisplayName, set when a box resends an item).
//
// The thumbnail is decoded when the tile is first drawn and then kept, so a
// grid of thousands of records costs nothing until its tiles show.
//
// Easy to get wrong: a view, so main thread only. The grid that receives
// selection changes (parentView) is held weakly.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/OptionalText.h"
#include "platform/media/Image.h"
#include "platform/media/PhotoLibrary.h"
#include "platform/ui/views/View.h"

namespace platform {
class ImageView;
}

namespace fv {

// The grid's side of a tile: told after each toggle.
class PIKAssetParentView {
 public:
  virtual ~PIKAssetParentView() = default;
  // `size` is the byte size of the item's default representation.
  virtual void toggleSelection(bool selected, std::int64_t size) = 0;
};

class PIKAsset : public platform::View {
  struct Private {
    explicit Private() = default;
  };

 public:
  static constexpr double kTileSide = 75;

  // A zero-sized view holding the thumbnail and the hidden check mark, each
  // 75 x 75 at the origin.
  static std::shared_ptr<PIKAsset> initWithAsset(platform::Asset asset);
  PIKAsset(Private, platform::Asset asset);

  const platform::Asset& asset() const { return asset_; }
  // Another item: its thumbnail is decoded when next drawn.
  void setAsset(platform::Asset asset);
  const std::shared_ptr<platform::ImageView>& overlayView() const { return overlayView_; }
  std::shared_ptr<PIKAssetParentView> parentView() const { return parentView_.lock(); }
  void setParentView(std::weak_ptr<PIKAssetParentView> parent) { parentView_ = std::move(parent); }
  const platform::OptionalText& forceDisplayName() const { return forceDisplayName_; }
  void setForceDisplayName(platform::OptionalText name) { forceDisplayName_ = std::move(name); }

  // Flips the selection and tells the parent view.
  void toggleSelection();
  // Selected exactly while the check mark shows.
  bool isSelected() const;
  void setSelected(bool selected);

  // The item's full-resolution picture at scale 1, in the item's own
  // orientation (so it is seen upright); none for a video or an unreadable
  // photo.
  std::optional<platform::Image> getUIImage() const;
  // Whether the thumbnail has been decoded (the tile was drawn).
  bool hasThumbnail() const;

  std::string printedText() const override;
  bool printsSubviews() const override { return false; }

 private:
  platform::Asset asset_;
  std::shared_ptr<platform::ImageView> thumbnailView_;
  std::shared_ptr<platform::ImageView> overlayView_;
  std::weak_ptr<PIKAssetParentView> parentView_;
  platform::OptionalText forceDisplayName_;
};

}  // namespace fv
