/*
 * Runs the table-based photo grid. viewDidLoad builds the table and sizes the rows through
 * didRotate. The first viewDidAppear starts preparePhotos, which reads the album on a global queue
 * and posts the items back to the main run loop. There preparePhotosAfter installs the tiles,
 * reloads and scrolls to the end. The data source cuts the flat elcAssets() list into rows of
 * itemCountPerRow_ tiles, so that count and itemCellMargin_ must be current before every reload,
 * including after each rotation.
 */
#include "ui/pickers/VCPhotoSelector.h"

#include <algorithm>

#include "platform/runtime/Dispatch.h"
#include "platform/runtime/RunLoop.h"
#include "platform/ui/views/Screen.h"
#include "platform/ui/drawing/Color.h"
#include "platform/ui/views/ActivityIndicator.h"
#include "platform/ui/views/Label.h"
#include "ui/pickers/PIKAssetCell.h"

namespace fv {

VCPhotoSelector::VCPhotoSelector() : PhotoSelectorBase("VCPhotoSelector") {}

void VCPhotoSelector::viewDidLoad() {
  // shared_from_this needs the screen to be owned by a shared_ptr already, hence std::make_shared.
  const auto me = std::static_pointer_cast<VCPhotoSelector>(shared_from_this());
  tblPhoto_ = addTableAboveBottomBar(me);
  tblPhoto_->setAllowsSelection(false);
  tblPhoto_->setSeparatorColor(platform::Color::clear());
  PhotoSelectorBase::viewDidLoad();
  // Runs before any reload so the rows are cut to the real width rather than the default of 4 per
  // row.
  didRotate();
}

void VCPhotoSelector::didRotate() {
  const platform::Rect screen = platform::Screen::main().bounds();
  const bool landscape = platform::isLandscape(interfaceOrientation());
  const int width = static_cast<int>(landscape ? screen.height() : screen.width());
  // Example: a 320-point width gives 320/79 = 4 tiles and a margin of (320 - 300)/5 = 4. A
  // 480-point width gives 6 tiles and (480 - 450)/7 = 4 with integer division. std::max keeps at
  // least one tile, so the margin's divisor is never zero.
  itemCountPerRow_ = std::max(1, width / kTileStep);
  itemCellMargin_ = (width - kTileSide * itemCountPerRow_) / (itemCountPerRow_ + 1);
}

void VCPhotoSelector::viewWillAppear(bool animated) {
  PhotoSelectorBase::viewWillAppear(animated);
  drawSelectedFilesInfo();
}

void VCPhotoSelector::viewDidAppear(bool animated) {
  PhotoSelectorBase::viewDidAppear(animated);
  // Once: coming back from the send screen keeps the tiles and their ticks.
  if (prepared_) return;
  prepared_ = true;
  preparePhotos();
}

void VCPhotoSelector::preparePhotos() {
  if (!assetGroup()) return;
  // The album is read in the background; its tiles are views, made on the
  // main thread when the list is taken over.
  platform::DispatchQueue::global()->async(
      [group = *assetGroup(), filter = filter(),
       weak = std::weak_ptr<VCPhotoSelector>(std::static_pointer_cast<VCPhotoSelector>(shared_from_this()))] {
        // A failed read becomes an empty list, so the screen still reaches preparePhotosAfter,
        // with no tiles.
        auto items = std::make_shared<std::vector<platform::Asset>>(
            platform::valueOrNone(group.assets(filter)).value_or(std::vector<platform::Asset>{}));
        platform::RunLoop::main()->post([weak, items] {
          // The weak pointer lets a screen that left before the read ended go away. The tiles are
          // views, so they are made here on the main thread.
          if (auto screen = weak.lock()) screen->preparePhotosAfter(makeTiles(*items, screen->selfAsParent()));
        });
      });
}

void VCPhotoSelector::preparePhotosAfter(std::vector<std::shared_ptr<PIKAsset>> tiles) {
  setElcAssets(std::move(tiles));
  drawNoFile(albumItemCount() > 0);
  tblPhoto_->reloadData();
  aiCollecting()->stopAnimating();
  tblPhoto_->layoutIfNeeded();
  // The newest items are at the end: show them first.
  const double contentHeight = tblPhoto_->contentSize().height;
  const double tableHeight = tblPhoto_->frame().height();
  // Example: content 800 tall in a 400-tall table gives offset 400, so the last rows show. Content
  // that fits leaves the table at the top.
  if (contentHeight > tableHeight) tblPhoto_->setContentOffset(platform::Point{0, contentHeight - tableHeight}, false);
}

void VCPhotoSelector::didRotateFromInterfaceOrientation(platform::InterfaceOrientation from) {
  PhotoSelectorBase::didRotateFromInterfaceOrientation(from);
  didRotate();
  // The per-row count may have changed with the width, so the rows are cut again.
  tblPhoto_->reloadData();
  drawSelectedFilesInfo();
}

// --- The table

int VCPhotoSelector::numberOfRowsInSection(platform::TableView&, int) {
  // Drawing the no-file state here keeps it right on every reload, not only after preparation.
  if (albumItemCount() > 0) drawNoFile(true);
  // A whole last row adds an empty one: the count is not rounded up.
  return albumItemCount() / std::max(1, itemCountPerRow_) + 1;
}

std::optional<std::string> VCPhotoSelector::titleForHeaderInSection(platform::TableView&, int) {
  return assetGroup() ? std::optional<std::string>(assetGroup()->name()) : std::nullopt;
}

std::optional<double> VCPhotoSelector::heightForRowAtIndexPath(platform::TableView&, const platform::IndexPath&) {
  return kRowHeight;
}

std::optional<std::vector<std::shared_ptr<PIKAsset>>> VCPhotoSelector::assetsForIndexPath(
    const platform::IndexPath& path) const {
  const auto& tiles = elcAssets();
  // Row r covers tiles r·n up to r·n + n − 1, clipped at the end. For example, row 2 at 4 per row
  // of 10 tiles gets tiles 8 and 9.
  const std::size_t first = static_cast<std::size_t>(std::max(0, path.row)) * static_cast<std::size_t>(itemCountPerRow_);
  if (first >= tiles.size()) return std::nullopt;
  const std::size_t last = std::min(tiles.size(), first + static_cast<std::size_t>(itemCountPerRow_));
  return std::vector<std::shared_ptr<PIKAsset>>(tiles.begin() + static_cast<std::ptrdiff_t>(first),
                                                tiles.begin() + static_cast<std::ptrdiff_t>(last));
}

std::shared_ptr<platform::TableViewCell> VCPhotoSelector::cellForRowAtIndexPath(platform::TableView& table,
                                                                                const platform::IndexPath& path) {
  auto row = assetsForIndexPath(path).value_or(std::vector<std::shared_ptr<PIKAsset>>{});
  auto cell = std::dynamic_pointer_cast<PIKAssetCell>(table.dequeueReusableCell(PIKAssetCell::kIdentifier));
  // Only a full row reuses a cell; a short or empty one gets a cell of its own.
  if (cell && static_cast<int>(row.size()) == itemCountPerRow_) {
    cell->setItemCount(itemCountPerRow_, itemCellMargin_);
    cell->setAssets(std::move(row));
    return cell;
  }
  // The row's tiles, count and margin go straight into the new cell's constructor.
  return std::make_shared<PIKAssetCell>(std::move(row), PIKAssetCell::kIdentifier, itemCountPerRow_,
                                        itemCellMargin_);
}

}  // namespace fv
