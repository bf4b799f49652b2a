/*
 * Lays out one row of the photo grid's tiles inside a table cell. The constructor and the setters
 * store the row's tiles and spacing and mark the cell for layout. `layoutSubviews` then drops
 * tiles that left the row, places each tile left to right with its own tap recognizer, and moves
 * it into this cell. `printedText` joins the tiles' printed texts.
 */
#include "ui/pickers/PIKAssetCell.h"

#include <algorithm>

#include "platform/ui/views/GestureRecognizer.h"

namespace fv {

PIKAssetCell::PIKAssetCell(std::vector<std::shared_ptr<PIKAsset>> assets, std::string reuseIdentifier,
                           int itemCountPerRow, int itemCellMargin)
    : platform::TableViewCell(platform::TableViewCellStyle::Default, std::move(reuseIdentifier)),
      rowAssets_(std::move(assets)),
      itemCountPerRow_(itemCountPerRow),
      itemCellMargin_(itemCellMargin) {
  // The cell never highlights; taps go to the tiles' own recognizers.
  setSelectionStyle(platform::TableViewCellSelectionStyle::None);
}

void PIKAssetCell::setAssets(std::vector<std::shared_ptr<PIKAsset>> assets) {
  rowAssets_ = std::move(assets);
  // Placement waits for `layoutSubviews`, which also removes the tiles of the row this cell showed
  // before.
  setNeedsLayout();
}

void PIKAssetCell::setItemCount(int itemCountPerRow, int itemCellMargin) {
  itemCountPerRow_ = itemCountPerRow;
  itemCellMargin_ = itemCellMargin;
  setNeedsLayout();
}

void PIKAssetCell::layoutSubviews() {
  platform::TableViewCell::layoutSubviews();
  // Tiles of an earlier row leave (unless another cell took them already).
  const auto shown = contentView()->subviews();
  for (const auto& view : shown) {
    auto tile = std::dynamic_pointer_cast<PIKAsset>(view);
    // Only tiles missing from the current row are removed. A tile another cell has already taken
    // is no longer a subview here.
    if (tile && std::find(rowAssets_.begin(), rowAssets_.end(), tile) == rowAssets_.end()) tile->removeFromSuperview();
  }
  const double side = PIKAsset::kTileSide;
  double x = itemCellMargin_;
  for (const auto& tile : rowAssets_) {
    // Each tile is `kTileSide` square, `itemCellMargin_` from the top, and one margin further
    // right than the previous one. With margin 4 and side 75, x is 4, 83, 162 and 241, that is 4 +
    // 79i.
    tile->setFrame(platform::Rect{x, static_cast<double>(itemCellMargin_), side, side});
    // A tile keeps its tap recognizer across cells, so a new one is added only when none is
    // present, and one tap toggles the tile once.
    const bool tappable = std::any_of(tile->gestureRecognizers().begin(), tile->gestureRecognizers().end(),
                                      [](const auto& r) {
                                        return dynamic_cast<platform::TapGestureRecognizer*>(r.get()) != nullptr;
                                      });
    if (!tappable) {
      auto tap = std::make_shared<platform::TapGestureRecognizer>();
      tap->addTarget(tile, &PIKAsset::toggleSelection);
      tile->addGestureRecognizer(tap);
    }
    // `addSubview` here moves a tile out of whichever cell held it before.
    if (tile->superview() != contentView()) contentView()->addSubview(tile);
    x += side + itemCellMargin_;
  }
}

std::string PIKAssetCell::printedText() const {
  std::string text;
  // Tiles are separated by " | ", and a row with no tiles prints "(empty row)".
  for (const auto& tile : rowAssets_) text += (text.empty() ? "" : " | ") + tile->printedText();
  return text.empty() ? "(empty row)" : text;
}

}  // namespace fv
