/*
 * Drives the collection-view photo grid. viewDidLoad builds a flow layout of 75-point items with
 * 4-point gaps, registers the cell class, and has preparePhotos read the album synchronously into
 * elcAssets(). viewWillAppear defers the redraw to the main queue through a weak binding. Select
 * and deselect callbacks both flip the tile's tick in collectionViewOnSelectedAtIndexPath, which
 * updates the visible cell and the base's totals.
 */
#include "ui/pickers/VCPhotoSelector_ios6.h"

#include "platform/runtime/Dispatch.h"
#include "platform/runtime/Weak.h"
#include "platform/ui/drawing/Color.h"
#include "platform/ui/views/ActivityIndicator.h"
#include "ui/pickers/VCPhotoCell_ios6.h"

namespace fv {

namespace {
constexpr double kCollectionGridBottomBarHeight = 44;  // the base's bottom bar
constexpr double kCollectionGridSpacing = 4;
}  // namespace

VCPhotoSelector_ios6::VCPhotoSelector_ios6() : PhotoSelectorBase("VCPhotoSelector_ios6") {}

void VCPhotoSelector_ios6::viewDidLoad() {
  const auto me = std::static_pointer_cast<VCPhotoSelector_ios6>(shared_from_this());
  const platform::Rect bounds = view()->bounds();
  platform::CollectionViewFlowLayout layout;
  layout.itemSize = platform::Size{75, 75};
  layout.minimumLineSpacing = kCollectionGridSpacing;
  layout.minimumInteritemSpacing = kCollectionGridSpacing;
  layout.sectionInset = platform::EdgeInsets{kCollectionGridSpacing, kCollectionGridSpacing, kCollectionGridSpacing,
                                             kCollectionGridSpacing};
  // The collection fills the view minus the base's 44-point bottom bar; the autoresizing mask
  // keeps that fit when the view resizes.
  tblPhoto_ = std::make_shared<platform::CollectionView>(
      platform::Rect{0, 0, bounds.width(), bounds.height() - kCollectionGridBottomBarHeight}, layout);
  tblPhoto_->setAutoresizingMask(platform::kAutoresizingFlexibleWidth | platform::kAutoresizingFlexibleHeight);
  tblPhoto_->setBackgroundColor(platform::Color::white());
  // Data source and delegate are passed as weak pointers, so the collection does not keep the
  // screen alive.
  tblPhoto_->setDataSource(std::weak_ptr<platform::CollectionViewDataSource>(me));
  tblPhoto_->setDelegate(std::weak_ptr<platform::CollectionViewDelegate>(me));
  tblPhoto_->registerClass<VCPhotoCell_ios6>(VCPhotoCell_ios6::getIdentifier());
  // Select and deselect both lead to the same toggle, so the tile's own flag, not the collection's
  // selection, decides the tick.
  tblPhoto_->setAllowsMultipleSelection(true);
  view()->addSubview(tblPhoto_);
  // Runs after tblPhoto_ is set, so gridView() already returns the collection during the base's
  // setup.
  PhotoSelectorBase::viewDidLoad();
  preparePhotos();
}

void VCPhotoSelector_ios6::preparePhotos() {
  if (!assetGroup()) return;
  // Unlike the table grid, the album is read here on the main thread while loading. A failed read
  // leaves an empty tile list.
  setElcAssets(makeTiles(platform::valueOrNone(assetGroup()->assets(filter())).value_or(std::vector<platform::Asset>{}),
                         selfAsParent()));
}

void VCPhotoSelector_ios6::viewWillAppear(bool animated) {
  PhotoSelectorBase::viewWillAppear(animated);
  // The bound call does nothing if the screen is gone by the time the main queue runs it.
  platform::DispatchQueue::main()->async(
      platform::bindWeak(std::static_pointer_cast<VCPhotoSelector_ios6>(shared_from_this()),
                         [](VCPhotoSelector_ios6& screen) { screen.redrawAfterAppearing(); }));
}

void VCPhotoSelector_ios6::redrawAfterAppearing() {
  drawSelectedFilesInfo();
  drawNoFile(albumItemCount() > 0);
  tblPhoto_->reloadData();
  aiCollecting()->stopAnimating();
  // Guards the empty album, where the last index would be −1. With 30 tiles the item at row 29 is
  // scrolled to the bottom.
  if (!elcAssets().empty())
    tblPhoto_->scrollToItemAtIndexPath(platform::IndexPath{0, static_cast<int>(elcAssets().size()) - 1},
                                       platform::CollectionViewScrollPosition::Bottom, false);
}

void VCPhotoSelector_ios6::didRotateFromInterfaceOrientation(platform::InterfaceOrientation from) {
  PhotoSelectorBase::didRotateFromInterfaceOrientation(from);
  drawSelectedFilesInfo();
}

int VCPhotoSelector_ios6::numberOfItemsInSection(platform::CollectionView&, int) {
  return static_cast<int>(elcAssets().size());
}

std::shared_ptr<platform::CollectionViewCell> VCPhotoSelector_ios6::cellForItemAtIndexPath(
    platform::CollectionView& collection, const platform::IndexPath& path) {
  auto cell = collection.dequeueReusableCell(VCPhotoCell_ios6::getIdentifier(), path);
  auto photoCell = std::dynamic_pointer_cast<VCPhotoCell_ios6>(cell);
  // A cell of another class, or one for an index outside the tiles, is returned unfilled.
  if (photoCell && path.row >= 0 && path.row < static_cast<int>(elcAssets().size())) {
    const auto& tile = elcAssets()[static_cast<std::size_t>(path.row)];
    photoCell->setAsset(tile->asset());
    // The tick comes from the tile every time, so a reused cell shows the new item's state, not
    // the old one's.
    photoCell->onSelected(tile->isSelected());
  }
  return cell;
}

void VCPhotoSelector_ios6::didSelectItemAtIndexPath(platform::CollectionView& collection,
                                                    const platform::IndexPath& path) {
  collectionViewOnSelectedAtIndexPath(collection, path);
}

void VCPhotoSelector_ios6::didDeselectItemAtIndexPath(platform::CollectionView& collection,
                                                      const platform::IndexPath& path) {
  collectionViewOnSelectedAtIndexPath(collection, path);
}

void VCPhotoSelector_ios6::collectionViewOnSelectedAtIndexPath(platform::CollectionView& collection,
                                                               const platform::IndexPath& path) {
  // Taps on an index outside the tiles are ignored.
  if (path.row < 0 || path.row >= static_cast<int>(elcAssets().size())) return;
  const auto& tile = elcAssets()[static_cast<std::size_t>(path.row)];
  tile->setSelected(!tile->isSelected());
  if (auto cell = std::dynamic_pointer_cast<VCPhotoCell_ios6>(collection.cellForItemAtIndexPath(path)))
    cell->onSelected(tile->isSelected());
  // The item's size goes in with the new state, so the totals add it when ticked and take it away
  // when unticked.
  toggleSelection(tile->isSelected(), static_cast<std::int64_t>(tile->asset().size()));
}

}  // namespace fv
