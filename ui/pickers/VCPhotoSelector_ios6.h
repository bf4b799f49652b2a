#pragma once
// VCPhotoSelector_ios6 is the photo grid of the newer interface: a
// collection of VCPhotoCell_ios6 items, one per tile, made while the screen
// loads. Each time it is about to appear it redraws on the next turn of the
// main loop and scrolls so that the newest item shows at the bottom.
//
// Main thread only; make it with std::make_shared.

#include <memory>

#include "platform/ui/tables/CollectionView.h"
#include "ui/pickers/PhotoSelectorBase.h"

namespace fv {

class VCPhotoSelector_ios6 : public PhotoSelectorBase,
                             public platform::CollectionViewDataSource,
                             public platform::CollectionViewDelegate {
 public:
  VCPhotoSelector_ios6();

  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  void didRotateFromInterfaceOrientation(platform::InterfaceOrientation from) override;

  void preparePhotos();
  // The item's tile flips its tick, the cell shows it, the totals follow.
  void collectionViewOnSelectedAtIndexPath(platform::CollectionView& collection, const platform::IndexPath& path);

  int numberOfItemsInSection(platform::CollectionView&, int section) override;
  std::shared_ptr<platform::CollectionViewCell> cellForItemAtIndexPath(platform::CollectionView&,
                                                                       const platform::IndexPath&) override;
  void didSelectItemAtIndexPath(platform::CollectionView& collection, const platform::IndexPath& path) override;
  void didDeselectItemAtIndexPath(platform::CollectionView& collection, const platform::IndexPath& path) override;

  const std::shared_ptr<platform::CollectionView>& tblPhoto() const { return tblPhoto_; }

 protected:
  std::shared_ptr<platform::View> gridView() const override { return tblPhoto_; }

 private:
  void redrawAfterAppearing();

  std::shared_ptr<platform::CollectionView> tblPhoto_;
};

}  // namespace fv
