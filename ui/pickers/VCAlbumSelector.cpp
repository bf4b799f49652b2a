/*
 * Lists the photo library's albums as table rows, each with its name, its item count under the
 * type's filter and a poster. After viewDidLoad, enumeration is queued on the main queue; each
 * album is read into an AlbumRow, appended to assetGroups_, and the table reloads as it goes.
 * Picking a row pushes a photo grid for that album, then re-reads the row. If library access is
 * denied, an alert appears, and its button leaves this screen.
 */
#include "ui/pickers/VCAlbumSelector.h"

#include "data/files/FileUtils.h"
#include "platform/core/Format.h"
#include "platform/device/Device.h"
#include "platform/device/Localized.h"
#include "platform/runtime/Dispatch.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Weak.h"
#include "platform/ui/controls/Button.h"
#include "platform/ui/drawing/Color.h"
#include "platform/ui/navigation/NavigationController.h"
#include "platform/ui/navigation/NavigationItem.h"
#include "platform/ui/tables/TableViewCell.h"
#include "platform/ui/views/ImageView.h"
#include "platform/ui/views/Label.h"
#include "platform/ui/views/View.h"
#include "ui/pickers/PickerSupport.h"
#include "ui/pickers/VCPhotoSelector.h"
#include "ui/pickers/VCPhotoSelector_ios6.h"

namespace fv {

namespace {
// Shared by dequeue and creation, so created cells can be reused.
constexpr const char* kAlbumCellIdentifier = "DefaultCellIdentifier";
// The poster fills the row's image at the screen's two pixels a point.
constexpr int kAlbumPosterPixels = static_cast<int>(VCAlbumSelector::kRowHeight) * 2;
}  // namespace

VCAlbumSelector::VCAlbumSelector() : BaseController("VCAlbumSelector") {}

std::shared_ptr<VCAlbumSelector> VCAlbumSelector::selfAsAlbums() {
  return std::static_pointer_cast<VCAlbumSelector>(shared_from_this());
}

platform::AssetFilter VCAlbumSelector::filter() const {
  return type_ != 0 ? platform::AssetFilter::AllVideos : platform::AssetFilter::AllPhotos;
}

std::vector<platform::AssetGroup> VCAlbumSelector::assetGroups() const {
  std::vector<platform::AssetGroup> groups;
  // Copies only each row's group, in listing order.
  for (const auto& row : assetGroups_) groups.push_back(row.group);
  return groups;
}

void VCAlbumSelector::viewDidLoad() {
  const auto me = selfAsAlbums();
  view()->setBackgroundColor(platform::Color::white());
  // The table goes in before the base's viewDidLoad; the cancel button only after it, on
  // bottomView().
  tblAlbum_ = addTableAboveBottomBar(me);

  BaseController::viewDidLoad();
  btnCancel_ = addBarButton(*bottomView(), BarSide::Left, "btn_cancel");
  btnCancel_->addTarget(me, &VCAlbumSelector::onPressedCancel, platform::kControlEventTouchUpInside);
  setTitle(platform::localized("mvsnd_file_selector_title"));
  // Loading is queued rather than run here, so the view finishes loading first.
  loadData();
}

void VCAlbumSelector::viewWillAppear(bool animated) {
  BaseController::viewWillAppear(animated);
  navigationItem().setBackBarButtonItem(platform::BarButtonItem::withTitle(
      platform::localized("mvsnd_album_selector_title"), platform::BarButtonItemStyle::Bordered));
}

void VCAlbumSelector::loadData() {
  platform::DispatchQueue::main()->async(
      platform::bindWeak(selfAsAlbums(), [](VCAlbumSelector& screen) { screen.enumerateGroups(); }));
}

VCAlbumSelector::AlbumRow VCAlbumSelector::readRow(const platform::AssetGroup& group) const {
  // Starts with no items and no poster; an absent asset list also counts as 0.
  AlbumRow row{group, 0, nullptr};
  const auto items = group.assets(filter());
  row.count = items ? static_cast<int>(items->size()) : 0;
  // Posters are fetched only for albums with items; empty albums get a type icon in
  // cellForRowAtIndexPath. The image is requested at twice the row height in pixels and given
  // scale 2.0, so it fills the row in points.
  if (row.count > 0)
    if (auto poster = group.posterImage(filter(), kAlbumPosterPixels); poster && *poster)
      row.poster = std::make_shared<platform::Image>(std::move(**poster), 2.0);
  return row;
}

void VCAlbumSelector::enumerateGroups() {
  const auto groups = library_.groups();
  // Only an access-denied error from the assets library shows the alert; any other error just
  // returns, leaving the table as it was.
  if (!groups) {
    const platform::Error& error = groups.error();
    if (error.domain() == platform::kAssetsLibraryErrorDomain &&
        error.code() == platform::assets_library_error::kAccessUserDenied)
      showAccessDenied();
    return;
  }
  for (const auto& group : *groups) {
    assetGroups_.push_back(readRow(group));
    // Reloads after each row so albums appear one by one: N albums mean N reloads.
    reloadTableView();
  }
}

void VCAlbumSelector::showAccessDenied() {
  alertAccess_ = std::make_shared<platform::AlertView>(
      std::string(), platform::localized("altdlg_photo_library_access_deny"),
      std::weak_ptr<platform::AlertViewDelegate>(selfAsAlbums()), platform::localized("btn_confirm"));
  // The tag lets clickedButtonAtIndex ignore other alerts.
  alertAccess_->setTag(kAlertAccessDeniedTag);
  alertAccess_->show();
}

void VCAlbumSelector::clickedButtonAtIndex(platform::AlertView& alert, int) {
  if (alert.tag() != kAlertAccessDeniedTag) return;
  // Leaving is posted to the run loop instead of being done inside the alert's callback.
  platform::RunLoop::main()->post(
      platform::bindWeak(selfAsAlbums(), [](VCAlbumSelector& screen) { screen.showDownloadFileSelector(); }));
}

void VCAlbumSelector::showDownloadFileSelector() {
  auto navigation = navigationController();
  // Pops only when this screen is on top, then dismisses either way.
  if (navigation && navigation->topViewController().get() == this) navigation->popViewController(true);
  dismissViewController(true);
}

void VCAlbumSelector::onPressedCancel() {
  platform::RunLoop::main()->post(platform::bindWeak(selfAsAlbums(), [](VCAlbumSelector& screen) { screen.showBack(); }));
}

void VCAlbumSelector::reloadTableView() {
  if (tblAlbum_) tblAlbum_->reloadData();
}

void VCAlbumSelector::drawTableCell(int section, int row) {
  // Ignores rows outside the list, and calls made before the table exists.
  if (!tblAlbum_ || row < 0 || row >= static_cast<int>(assetGroups_.size())) return;
  tblAlbum_->beginUpdates();
  tblAlbum_->reloadRowsAtIndexPaths({platform::IndexPath{section, row}}, platform::TableViewRowAnimation::None);
  tblAlbum_->endUpdates();
}

// --- The table

int VCAlbumSelector::numberOfRowsInSection(platform::TableView&, int) {
  // One section, with one row per album read so far.
  return static_cast<int>(assetGroups_.size());
}

std::optional<std::string> VCAlbumSelector::titleForHeaderInSection(platform::TableView&, int) {
  return platform::localized("mvsnd_album_selector_title");
}

std::optional<double> VCAlbumSelector::heightForRowAtIndexPath(platform::TableView&, const platform::IndexPath&) {
  // Fixed height; the poster's pixel size is derived from it too.
  return kRowHeight;
}

std::shared_ptr<platform::TableViewCell> VCAlbumSelector::cellForRowAtIndexPath(platform::TableView& table,
                                                                                const platform::IndexPath& path) {
  auto cell = table.dequeueReusableCell(kAlbumCellIdentifier);
  if (!cell)
    cell = std::make_shared<platform::TableViewCell>(platform::TableViewCellStyle::Default, kAlbumCellIdentifier);
  // Rows outside the list get the cell without any album data.
  if (path.row < 0 || path.row >= static_cast<int>(assetGroups_.size())) return cell;
  const AlbumRow& row = assetGroups_[static_cast<std::size_t>(path.row)];
  // E.g. an album named Trips with 12 items reads "Trips (12)".
  cell->textLabel()->setText(platform::format("%@ (%d)", row.group.name(), row.count));
  cell->setAccessoryType(platform::TableViewCellAccessoryType::DisclosureIndicator);
  // Empty albums show the icon found for a sample file name of the type: video.mp4 for videos,
  // image.png for photos.
  cell->imageView()->setImage(row.count > 0 ? row.poster
                                            : FileUtils::getIconByPath(type_ != 0 ? "video.mp4" : "image.png"));
  cell->setNeedsLayout();
  return cell;
}

void VCAlbumSelector::didSelectRowAtIndexPath(platform::TableView& table, const platform::IndexPath& path) {
  table.deselectRowAtIndexPath(path, false);
  showPhotoSelector(path.row);
}

void VCAlbumSelector::showPhotoSelector(int row) {
  if (row < 0 || row >= static_cast<int>(assetGroups_.size())) return;
  AlbumRow& album = assetGroups_[static_cast<std::size_t>(row)];
  std::shared_ptr<PhotoSelectorBase> grid;
  // Systems before 6.0 get the table grid, the rest the collection grid.
  if (platform::Device::current().isInterfaceSystemVersionBefore("6.0")) grid = std::make_shared<VCPhotoSelector>();
  else grid = std::make_shared<VCPhotoSelector_ios6>();
  grid->setType(type_);
  // The grid reads its item count here, before it is pushed and laid out.
  grid->setAssetGroup(album.group);
  if (auto navigation = navigationController()) navigation->pushViewController(grid, true);
  // The album may have changed since it was listed.
  album = readRow(album.group);
  // Redraws the re-read row in section 0, the table's only section.
  drawTableCell(0, row);
  dismissViewController(true);
}

}  // namespace fv
