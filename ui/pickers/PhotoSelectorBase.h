#pragma once
// PhotoSelectorBase is what the two photo grids share (the table grid
// VCPhotoSelector and the collection grid VCPhotoSelector_ios6): the album
// and its tiles (one PIKAsset per item under the type's filter, in album
// order), the selection totals that the tiles report, the summary label,
// the empty-album label and the spinner, and the Send and Cancel buttons.
// Send hands the ticked items to a new send screen in album order, however
// they were ticked; with nothing ticked it goes back to the content chooser.
//
// Main thread only; make the grids with std::make_shared.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/media/PhotoLibrary.h"
#include "ui/frame/BaseController.h"
#include "transfer/content/PIKAsset.h"

namespace platform {
class ActivityIndicator;
class Button;
class Label;
}  // namespace platform

namespace fv {

class PhotoSelectorBase : public BaseController, public PIKAssetParentView {
 public:
  static constexpr std::int32_t kClickSelectPhoto = 7;
  static constexpr std::int32_t kClickSelectVideo = 9;

  explicit PhotoSelectorBase(std::string nibName);

  // 0 photos; any other value videos.
  int type() const { return type_; }
  void setType(int type) { type_ = type; }
  const std::optional<platform::AssetGroup>& assetGroup() const { return assetGroup_; }
  // The album; its item count under the type's filter is read here, since
  // the grid is laid out by it before the tiles exist.
  void setAssetGroup(platform::AssetGroup group);
  const std::vector<std::shared_ptr<PIKAsset>>& elcAssets() const { return elcAssets_; }
  void setElcAssets(std::vector<std::shared_ptr<PIKAsset>> assets) { elcAssets_ = std::move(assets); }

  void viewDidLoad() override;
  platform::InterfaceOrientationMask supportedInterfaceOrientations() const override;

  // --- Selection.
  void toggleSelection(bool selected, std::int64_t size) override;
  void drawSelectedFilesInfo();
  // Hides the empty-album label when `hidden`.
  void drawNoFile(bool hidden);
  void onPressedSend();
  void onPressedCancel();

  std::int32_t selectedAssetsCount() const { return selectedAssetsCount_; }
  std::int64_t selectedTotalSize() const { return selectedTotalSize_; }
  // The album's number of items under the type's filter.
  int albumItemCount() const { return albumItemCount_; }
  const std::shared_ptr<platform::Label>& lblSelectedFilesInfo() const { return lblSelectedFilesInfo_; }
  const std::shared_ptr<platform::Label>& lblNoFile() const { return lblNoFile_; }
  const std::shared_ptr<platform::ActivityIndicator>& aiCollecting() const { return aiCollecting_; }
  const std::shared_ptr<platform::Button>& btnCancel() const { return btnCancel_; }
  const std::shared_ptr<platform::Button>& btnSend() const { return btnSend_; }

 protected:
  platform::AssetFilter filter() const;
  // The grid under the labels (the summary is placed against its bottom).
  virtual std::shared_ptr<platform::View> gridView() const = 0;
  // Tiles for the items, each telling `parent` of its toggles (main thread:
  // tiles are views).
  static std::vector<std::shared_ptr<PIKAsset>> makeTiles(const std::vector<platform::Asset>& items,
                                                          const std::weak_ptr<PIKAssetParentView>& parent);
  std::weak_ptr<PIKAssetParentView> selfAsParent();

 private:
  int type_ = 0;
  std::optional<platform::AssetGroup> assetGroup_;
  int albumItemCount_ = 0;
  std::vector<std::shared_ptr<PIKAsset>> elcAssets_;
  std::int32_t selectedAssetsCount_ = 0;
  std::int64_t selectedTotalSize_ = 0;

  std::shared_ptr<platform::Label> lblSelectedFilesInfo_;
  std::shared_ptr<platform::Label> lblNoFile_;
  std::shared_ptr<platform::ActivityIndicator> aiCollecting_;
  std::shared_ptr<platform::Button> btnCancel_;
  std::shared_ptr<platform::Button> btnSend_;
};

}  // namespace fv
