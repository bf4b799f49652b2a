#pragma once
// VCPhotoSelector is the photo grid of the older interface: a table whose
// rows are PIKAssetCell rows of tiles, as many to a row as the screen's
// width takes (79 points each, tiles of 75). The album's tiles are made on
// a background thread once the screen shows, into a list of their own that
// the main thread takes over whole (preparePhotosAfter); until then the
// rows, counted from the album, stay empty. A preparation that ends after
// the screen left is dropped.
//
// Main thread only; make it with std::make_shared.

#include <memory>
#include <optional>
#include <vector>

#include "platform/ui/tables/TableView.h"
#include "ui/pickers/PhotoSelectorBase.h"

namespace fv {

class VCPhotoSelector : public PhotoSelectorBase,
                        public platform::TableViewDataSource,
                        public platform::TableViewDelegate {
 public:
  static constexpr double kRowHeight = 79;
  static constexpr int kTileStep = 79;
  static constexpr int kTileSide = 75;

  VCPhotoSelector();

  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  void viewDidAppear(bool animated) override;
  void didRotateFromInterfaceOrientation(platform::InterfaceOrientation from) override;

  // Tiles per row and the margin between them, from the screen's width in
  // the current orientation.
  void didRotate();
  void preparePhotos();
  // The tiles of row `path`, or none for a row past the tiles.
  std::optional<std::vector<std::shared_ptr<PIKAsset>>> assetsForIndexPath(const platform::IndexPath& path) const;

  int numberOfRowsInSection(platform::TableView&, int section) override;
  std::shared_ptr<platform::TableViewCell> cellForRowAtIndexPath(platform::TableView&,
                                                                 const platform::IndexPath&) override;
  std::optional<std::string> titleForHeaderInSection(platform::TableView&, int section) override;
  std::optional<double> heightForRowAtIndexPath(platform::TableView&, const platform::IndexPath&) override;
  bool canEditRowAtIndexPath(platform::TableView&, const platform::IndexPath&) override { return false; }

  int itemCountPerRow() const { return itemCountPerRow_; }
  int itemCellMargin() const { return itemCellMargin_; }
  const std::shared_ptr<platform::TableView>& tblPhoto() const { return tblPhoto_; }

 protected:
  std::shared_ptr<platform::View> gridView() const override { return tblPhoto_; }

 private:
  void preparePhotosAfter(std::vector<std::shared_ptr<PIKAsset>> tiles);

  int itemCountPerRow_ = 4;
  int itemCellMargin_ = 4;
  bool prepared_ = false;
  std::shared_ptr<platform::TableView> tblPhoto_;
};

}  // namespace fv
