/*
 * Holds what the two photo grids share: the album and its item count under the type's filter, the
 * tiles, the running selection totals, and the summary label, empty-album label, spinner, Cancel
 * and Send buttons. Tiles report each tick through toggleSelection, which updates the totals,
 * enables Send and redraws the summary against the subclass's gridView(). Send walks elcAssets_ in
 * stored order, so the ticked items reach the send screen in that order and not in tick order.
 * viewDidLoad must run before any toggle, because it creates btnSend_.
 */
#include "ui/pickers/PhotoSelectorBase.h"

#include "platform/ui/views/ScrollView.h"

#include "analytics/StatusEvent.h"
#include "platform/device/Localized.h"
#include "platform/ui/views/Screen.h"
#include "platform/ui/controls/Button.h"
#include "platform/ui/drawing/Color.h"
#include "platform/ui/navigation/NavigationController.h"
#include "platform/ui/views/ActivityIndicator.h"
#include "platform/ui/views/Label.h"
#include "platform/ui/views/View.h"
#include "ui/pickers/PickerSupport.h"
#include "ui/send/SendTo.h"

namespace fv {

namespace {
// Subtracted from the view's height to give the list height, e.g. a 480-point view leaves 436
// points.
constexpr double kGridBottomBarHeight = 44;  // the base's bottom bar
}  // namespace

PhotoSelectorBase::PhotoSelectorBase(std::string nibName) : BaseController(std::move(nibName)) {}

std::weak_ptr<PIKAssetParentView> PhotoSelectorBase::selfAsParent() {
  // Built from shared_from_this, so the screen must already be owned by a shared_ptr; tiles hold
  // it weakly and do not keep it alive.
  return std::weak_ptr<PIKAssetParentView>(std::static_pointer_cast<PhotoSelectorBase>(shared_from_this()));
}

platform::AssetFilter PhotoSelectorBase::filter() const {
  // Any nonzero type picks videos: type 1 gives AllVideos, 0 gives AllPhotos.
  return type_ != 0 ? platform::AssetFilter::AllVideos : platform::AssetFilter::AllPhotos;
}

void PhotoSelectorBase::setAssetGroup(platform::AssetGroup group) {
  const auto items = group.assets(filter());
  // An album whose asset list comes back empty-handed counts as 0 items.
  albumItemCount_ = items ? static_cast<int>(items->size()) : 0;
  assetGroup_ = std::move(group);
}

std::vector<std::shared_ptr<PIKAsset>> PhotoSelectorBase::makeTiles(const std::vector<platform::Asset>& items,
                                                                    const std::weak_ptr<PIKAssetParentView>& parent) {
  std::vector<std::shared_ptr<PIKAsset>> tiles;
  // One tile per item, in the items' order; each reports its toggles to `parent`.
  tiles.reserve(items.size());
  for (const auto& item : items) {
    auto tile = PIKAsset::initWithAsset(item);
    tile->setParentView(parent);
    tiles.push_back(std::move(tile));
  }
  return tiles;
}

platform::InterfaceOrientationMask PhotoSelectorBase::supportedInterfaceOrientations() const {
  return platform::kOrientationMaskAll;
}

void PhotoSelectorBase::viewDidLoad() {
  const auto me = std::static_pointer_cast<PhotoSelectorBase>(shared_from_this());
  view()->setBackgroundColor(platform::Color::white());
  // The labels and spinner are added before the base's viewDidLoad; the buttons only after it,
  // once bottomView() is read.
  const double listHeight = view()->bounds().height() - kGridBottomBarHeight;
  lblSelectedFilesInfo_ = addSelectionSummaryLabel(*view(), listHeight);
  lblNoFile_ = addEmptyListLabel(*view(), type_ != 0 ? "mvsnd_video_selector_nodata_msg" : "mvsnd_image_selector_nodata");
  aiCollecting_ = addCollectingIndicator(*view(), listHeight);

  BaseController::viewDidLoad();
  btnCancel_ = addBarButton(*bottomView(), BarSide::Left, "btn_cancel");
  btnCancel_->addTarget(me, &PhotoSelectorBase::onPressedCancel, platform::kControlEventTouchUpInside);
  btnSend_ = addBarButton(*bottomView(), BarSide::Right, "btn_send");
  btnSend_->addTarget(me, &PhotoSelectorBase::onPressedSend, platform::kControlEventTouchUpInside);
  // Send stays disabled until the first tick.
  btnSend_->setEnabled(false);
  setTitle(platform::localized("mvsnd_file_selector_title"));
  // Resets the totals so a freshly loaded view starts with nothing ticked.
  elcAssets_.clear();
  selectedAssetsCount_ = 0;
  selectedTotalSize_ = 0;
}

// Each call moves the count by one and the size by `size`. Ticking 2 MB and 3 MB gives 2 items and
// 5 MB; unticking the 3 MB gives 1 item and 2 MB, and Send stays enabled while the count is above
// 0.
void PhotoSelectorBase::toggleSelection(bool selected, std::int64_t size) {
  if (selected) {
    selectedAssetsCount_ += 1;
    selectedTotalSize_ += size;
  } else {
    selectedAssetsCount_ -= 1;
    selectedTotalSize_ -= size;
  }
  btnSend_->setEnabled(selectedAssetsCount_ > 0);
  drawSelectedFilesInfo();
}

void PhotoSelectorBase::drawSelectedFilesInfo() {
  // Does nothing before viewDidLoad has created the label.
  if (!lblSelectedFilesInfo_) return;
  // Redraws only when the subclass's grid is a ScrollView; otherwise the label keeps its last
  // text.
  if (auto grid = std::dynamic_pointer_cast<platform::ScrollView>(gridView()))
    drawSelectionSummary(*lblSelectedFilesInfo_, *view(), *grid, selectedTotalSize_, selectedAssetsCount_);
}

void PhotoSelectorBase::drawNoFile(bool hidden) {
  if (lblNoFile_) lblNoFile_->setHidden(hidden);
}

void PhotoSelectorBase::onPressedSend() {
  auto navigation = navigationController();
  // Goes back to the second controller in the stack (index 1), and only when the stack holds more
  // than one.
  if (selectedAssetsCount_ < 1) {
    // Nothing ticked: back to the content chooser.
    if (navigation && navigation->viewControllers().size() > 1)
      navigation->popToViewController(*navigation->viewControllers()[1], true);
    return;
  }
  std::vector<std::shared_ptr<PIKAsset>> ticked;
  // Collects in elcAssets_ order, whatever the order of ticking.
  for (const auto& tile : elcAssets_)
    if (tile->isSelected()) ticked.push_back(tile);
  auto sendTo = std::make_shared<SendTo>();
  sendTo->addSelectedImages(ticked);
  if (navigation) navigation->pushViewController(sendTo, true);
  // The click event logged after the push depends on the type: photos or videos.
  StatusEvent::sharedInstance().onClick(type_ != 0 ? kClickSelectVideo : kClickSelectPhoto);
}

void PhotoSelectorBase::onPressedCancel() { showBack(); }

}  // namespace fv
