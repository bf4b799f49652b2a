/*
 * Shows one received file as a table row and drives what the user can do with it. The setters fill
 * the labels. setFilePath decides whether the row is a photo-album item, from its asset-library
 * prefix, and wires the two buttons once. Touching the row, the upload button and the delete
 * button each open an alert. clickedButtonAtIndex tells these alerts apart by identity and then
 * calls the weakly held delegate, the asset lookups, or deleteItem. deleteItem removes the file
 * only when its resolved path lies inside the download directory, then deletes the history entry
 * and tells the delegate. layoutSubviews lays the row out as two lines, with the thumbnail on the
 * left.
 */
#include "ui/boxes/ReceivedBoxItemCell.h"

#include <filesystem>
#include <system_error>

#include "data/db/HistoryDBUtils.h"
#include "data/base/PathUtils.h"
#include "data/files/Utils.h"
#include "data/prefs/PrefManager.h"
#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/core/Strings.h"
#include "platform/device/Localized.h"
#include "platform/storage/FileManager.h"
#include "platform/ui/controls/Button.h"
#include "platform/ui/drawing/Color.h"
#include "platform/ui/drawing/Font.h"
#include "platform/ui/views/ActivityIndicator.h"
#include "platform/ui/views/ImageView.h"
#include "platform/ui/views/Label.h"

namespace fv {

namespace {

// A file path starting with this prefix marks the row as a photo-album item rather than a file on
// disk.
constexpr const char* kAssetUrlPrefix = "assets-library://";
constexpr double kReceivedThumbnailSide = 56;
constexpr double kReceivedButtonMinWidth = 44;
constexpr double kReceivedLabelLeft = 8;

// The real location of a path whose last component may not exist; empty
// when it cannot be worked out.
std::string resolvedForDeletion(const std::string& path) {
  std::error_code error;
  // weakly_canonical follows links through the part of the path that exists and keeps the missing
  // tail as written. On any error the result is empty, which isInsideDownloads treats as outside.
  auto resolved = std::filesystem::weakly_canonical(path, error);
  return error ? std::string() : normalPath(resolved.string());
}

// Only what lies inside the download directory is ours to remove.
bool isInsideDownloads(const std::string& path) {
  const std::string file = resolvedForDeletion(path);
  const std::string downloads = resolvedForDeletion(PrefManager::getDownloadPath());
  // If either path fails to resolve, the answer is false and the file is left in place.
  return !file.empty() && !downloads.empty() && isStrictlyBelow(file, downloads);
}

std::shared_ptr<platform::Button> cellButton(const char* titleKey) {
  auto button = std::make_shared<platform::Button>(platform::ButtonType::System);
  button->setTitle(platform::localized(titleKey));
  button->titleLabel()->setFont(platform::Font::systemFont(14));
  return button;
}

}  // namespace

ReceivedBoxItemCell::ReceivedBoxItemCell()
    : platform::TableViewCell(platform::TableViewCellStyle::Default, kIdentifier),
      imgvThumbnail_(std::make_shared<platform::ImageView>()),
      lblFileName_(std::make_shared<platform::Label>()),
      lblFileLength_(std::make_shared<platform::Label>()),
      lblPhotoAlbum_(std::make_shared<platform::Label>()),
      activityIndicator_(std::make_shared<platform::ActivityIndicator>(platform::ActivityIndicatorStyle::Gray)),
      btnUpload_(cellButton("btn_upload")),
      btnDelete_(cellButton("btn_delete")) {
  lblFileName_->setFont(platform::Font::systemFont(16));
  lblFileName_->setLineBreakMode(platform::LineBreakMode::TruncatingMiddle);
  lblFileLength_->setFont(platform::Font::systemFont(12));
  lblFileLength_->setTextColor(platform::Color::darkGray());
  lblPhotoAlbum_->setFont(platform::Font::systemFont(12));
  lblPhotoAlbum_->setTextColor(platform::Color::rgb255(27, 157, 173));
  // The "photo album" label stays hidden until setFilePath sees an asset-library path.
  lblPhotoAlbum_->setHidden(true);
  imgvThumbnail_->setContentMode(platform::ContentMode::ScaleAspectFit);
  activityIndicator_->setHidesWhenStopped(true);
  for (const auto& view : std::initializer_list<std::shared_ptr<platform::View>>{
           imgvThumbnail_, lblFileName_, lblFileLength_, lblPhotoAlbum_, btnUpload_, btnDelete_, activityIndicator_})
    contentView()->addSubview(view);
}

ReceivedBoxItemCell::~ReceivedBoxItemCell() {
  // Each alert loses its delegate, so an answer that arrives after destruction does not reach this
  // cell. alertAction_ is converted to the base pointer only so that it fits in the same list.
  for (const auto& alert : {alertSend_, alertDelete_, alertNotFound_, std::shared_ptr<platform::AlertView>(alertAction_)})
    if (alert) alert->setDelegate({});
}

std::shared_ptr<ReceivedBoxItemCell> ReceivedBoxItemCell::self() {
  return std::static_pointer_cast<ReceivedBoxItemCell>(shared_from_this());
}

void ReceivedBoxItemCell::setKey(const std::optional<std::string>& key) {
  // A nullopt key leaves the previous key unchanged.
  if (key) key_ = *key;
}

void ReceivedBoxItemCell::setFileName(const std::optional<std::string>& name) {
  if (!name) return;
  fileName_ = *name;
  lblFileName_->setText(fileName_);
}

void ReceivedBoxItemCell::setFileLengh(std::int64_t length) {
  fileLength_ = length;
  // A negative length is clamped to 0 before the unsigned cast. For example, -1 shows as a size of
  // 0 rather than a huge number.
  lblFileLength_->setText(Utils::getStringFileSize(static_cast<std::uint64_t>(std::max<std::int64_t>(0, length))));
}

void ReceivedBoxItemCell::setFilePath(const std::string& path) {
  filePath_ = path;
  isRestoredPhotoAlbum_ = platform::startsWith(path, kAssetUrlPrefix);
  lblPhotoAlbum_->setText(isRestoredPhotoAlbum_ ? platform::localized("photo_album") : std::string());
  lblPhotoAlbum_->setHidden(!isRestoredPhotoAlbum_);
  setAccessoryType(platform::TableViewCellAccessoryType::DisclosureIndicator);
  setUserInteractionEnabled(true);
  // The targets need self(), which cannot be used in the constructor. The flag keeps a reused cell
  // from adding the targets again.
  if (!targetsSet_) {
    targetsSet_ = true;
    btnUpload_->addTarget(self(), &ReceivedBoxItemCell::btnUploadPressed, platform::kControlEventTouchUpInside);
    btnDelete_->addTarget(self(), &ReceivedBoxItemCell::btnDeletePressed, platform::kControlEventTouchUpInside);
  }
}

void ReceivedBoxItemCell::setIconImage(std::shared_ptr<const platform::Image> image) {
  // Labels start at x=64 (56 + 8) beside a thumbnail and at x=8 without one.
  const double x = image ? kReceivedThumbnailSide + kReceivedLabelLeft : kReceivedLabelLeft;
  imgvThumbnail_->setImage(std::move(image));
  auto name = lblFileName_;
  auto length = lblFileLength_;
  platform::View::animate(platform::Duration(kLabelMoveSeconds), [name, length, x] {
    for (const auto& label : {name, length}) {
      platform::Rect frame = label->frame();
      // Only a label whose x actually changes gets a new frame inside the animation.
      if (frame.origin.x != x) {
        frame.origin.x = x;
        label->setFrame(frame);
      }
    }
  });
  // "Photo album" is placed anew for the room the thumbnail left (after the
  // size, or at the first line's end), never moved onto the size.
  setNeedsLayout();
}

void ReceivedBoxItemCell::setHidenUpload(bool hidden) { btnUpload_->setHidden(hidden); }

void ReceivedBoxItemCell::setHidenDelete(bool hidden) { btnDelete_->setHidden(hidden); }

bool ReceivedBoxItemCell::fileExists() const { return platform::FileManager::fileExists(filePath_); }

std::shared_ptr<platform::AlertView> ReceivedBoxItemCell::makeAlert(std::string title, std::string message,
                                                                    std::vector<std::string> others) {
  // With no other buttons, the only button carries the "confirm" title, as the not-found alert
  // does. With other buttons, the first button is titled "cancel".
  return std::make_shared<platform::AlertView>(std::move(title), std::move(message),
                                               std::weak_ptr<platform::AlertViewDelegate>(self()),
                                               platform::localized(others.empty() ? "btn_confirm" : "btn_cancel"),
                                               std::move(others));
}

// --- Touching the row

void ReceivedBoxItemCell::onSelected() {
  // An album item has no file to open. It is first copied to a temporary file while the spinner
  // and the delegate's progress bar show, and the answer arrives in genTempFileByAssetOnCompleted,
  // holding the cell weakly.
  if (isRestoredPhotoAlbum_) {
    activityIndicator_->startAnimating();
    if (auto delegate = delegate_.lock()) delegate->receivedBoxItemCellShowProgressbar(true);
    GenTempFileByAsset::getAssetByPath(filePath_, GenTempFileByAsset::copyNameForHistoryItem(fileName_, filePath_),
                                       std::weak_ptr<GenTempFileByAssetDelegate>(self()));
    return;
  }
  if (fileExists()) {
    showActionAlert(filePath_);
  } else {
    showNotFoundAlert();
  }
}

void ReceivedBoxItemCell::genTempFileByAssetOnCompleted(const platform::OptionalText& path) {
  // The spinner and progress bar are turned off whether the copy succeeded or not.
  activityIndicator_->stopAnimating();
  if (auto delegate = delegate_.lock()) delegate->receivedBoxItemCellShowProgressbar(false);
  // A failed copy deselects the row and reports the file as not found.
  if (!path) {
    selReload();
    showNotFoundAlert();
    return;
  }
  showActionAlert(*path);
}

void ReceivedBoxItemCell::selReload() { setSelected(false, true); }

void ReceivedBoxItemCell::showActionAlert(const std::string& path) {
  // A new alert is built each time. The path is stored on the alert, so the answer uses the path
  // that was offered; for an album item that is the temporary copy.
  alertAction_ = std::make_shared<ActionAlertView>(
      std::string(), std::string(), std::weak_ptr<platform::AlertViewDelegate>(self()), platform::localized("btn_cancel"),
      std::vector<std::string>{platform::localized("btn_preview"), platform::localized("btn_openin")});
  alertAction_->filaPath = path;
  alertAction_->show();
}

void ReceivedBoxItemCell::showNotFoundAlert() {
  alertNotFound_ = makeAlert(platform::localized("not_exist"), platform::format("%@\n%@", fileName_, dateTime_));
  alertNotFound_->show();
}

// --- Sending again and deleting

void ReceivedBoxItemCell::btnUploadPressed() {
  // Album items skip the existence check, because their path is not a file on disk.
  if (!isRestoredPhotoAlbum_ && !fileExists()) {
    showNotFoundAlert();
    return;
  }
  alertSend_ = makeAlert(platform::localized("mvsnd_file_selector_title"),
                         platform::format("%@\n%@", fileName_, dateTime_), {platform::localized("btn_confirm")});
  alertSend_->show();
}

void ReceivedBoxItemCell::genAssetOnGetAsset(const std::optional<platform::Asset>& asset) {
  // If the lookup answers after the delegate is gone, the answer is dropped, including a failure.
  auto delegate = delegate_.lock();
  if (!delegate) return;
  if (!asset) {
    selReload();
    showNotFoundAlert();
    return;
  }
  delegate->receivedBoxItemCellSendByAsset(*asset, fileName_);
}

void ReceivedBoxItemCell::btnDeletePressed() {
  // An album item is warned that only the history entry goes, since the album itself is never
  // touched.
  if (isRestoredPhotoAlbum_) {
    alertDelete_ = makeAlert(platform::localized("delete_file_only_history"),
                             platform::localizedFormat("delete_file_only_history_message", fileName_, dateTime_),
                             {platform::localized("btn_confirm")});
  } else {
    alertDelete_ = makeAlert(platform::localized("delete_file"), platform::format("%@\n%@", fileName_, dateTime_),
                             {platform::localized("btn_confirm")});
  }
  alertDelete_->show();
}

void ReceivedBoxItemCell::deleteItem() {
  // Album items and files already missing go straight to removing the history entry.
  if (!isRestoredPhotoAlbum_ && platform::FileManager::fileExists(filePath_)) {
    // A file outside the download directory is left on disk, but its history entry is still
    // removed below.
    if (!isInsideDownloads(filePath_)) {
      platform::log("received box: a file outside the download directory is left in place");
    } else {
      // Whether removeItem succeeds is judged by checking again whether the file still exists, not
      // by its return value.
      if (platform::FileManager::isDeletableFile(filePath_)) (void)platform::FileManager::removeItem(filePath_);
      // A file that stays keeps its row: without it nothing in the
      // application would lead to the file again. The box is not told of a
      // deletion, so the row stays where it is.
      if (platform::FileManager::fileExists(filePath_)) {
        platform::log("received box: the file could not be removed; its entry stays");
        return;
      }
    }
  }
  // This is reached when the file was removed, was never there, lies outside the download
  // directory, or is an album item.
  HistoryDBUtils::deleteWithKey(key_, filePath_);
  if (auto delegate = delegate_.lock()) delegate->receivedBoxItemCellOnDeleteItem();
}

void ReceivedBoxItemCell::clickedButtonAtIndex(platform::AlertView& alert, int buttonIndex) {
  auto delegate = delegate_.lock();
  if (!delegate) return;
  // Alerts are told apart by pointer identity. In the action alert, index 1 is preview and index 2
  // is "open in", following the order of its other buttons.
  if (&alert == alertAction_.get()) {
    const std::string path = alertAction_->filaPath;
    if (buttonIndex == 1) delegate->receivedBoxItemCellPriview(path);
    if (buttonIndex == 2) delegate->receivedBoxItemCellOpenIn(path);
  } else if (&alert == alertSend_.get() && buttonIndex == 1) {
    if (isRestoredPhotoAlbum_) {
      // An album item is sent as an asset, which the lookup returns later in genAssetOnGetAsset.
      GenAsset::getAssetByPath(filePath_, std::weak_ptr<GenAssetDelegate>(self()));
    } else {
      delegate->receivedBoxItemCellSendByPath(filePath_, fileName_);
    }
  } else if (&alert == alertDelete_.get() && buttonIndex == 1) {
    deleteItem();
  }
}

void ReceivedBoxItemCell::layoutSubviews() {
  platform::TableViewCell::layoutSubviews();
  const platform::Rect bounds = contentView()->bounds();
  imgvThumbnail_->setFrame(platform::Rect{2, 2, kReceivedThumbnailSide, kReceivedThumbnailSide});
  const double x = imgvThumbnail_->image() ? kReceivedThumbnailSide + kReceivedLabelLeft : kReceivedLabelLeft;
  const double right = bounds.width() - 4;
  // The name has the whole first line, as in the other boxes (cut in its
  // middle, so that the extension stays); the size, whole, and the buttons
  // share the second.
  lblFileName_->setFrame(platform::Rect{x, 4, std::max(0.0, right - x), 24});
  // A button is as wide as its title plus 16, but at least 44. A 30-point title gives 46, and a
  // 20-point title gives 44.
  const auto buttonWidth = [](const platform::Button& button) {
    const double text = platform::textSize(button.currentTitle(), button.titleLabel()->font()).width + 16;
    return std::max(kReceivedButtonMinWidth, text);
  };
  const double deleteWidth = buttonWidth(*btnDelete_);
  const double uploadWidth = buttonWidth(*btnUpload_);
  btnDelete_->setFrame(platform::Rect{right - deleteWidth, 28, deleteWidth, 30});
  btnUpload_->setFrame(platform::Rect{right - deleteWidth - uploadWidth, 28, uploadWidth, 30});
  // This is where the second line's text must stop, 4 points before the upload button, and never
  // left of x. With a width of 320, right is 316; delete 46 and upload 50 wide give 316 - 96 - 4 =
  // 216.
  const double secondLineEnd = std::max(x, right - deleteWidth - uploadWidth - 4);
  // The size label is never cut; it is clipped only when the line is shorter than its text.
  const double sizeWidth = std::min(platform::textSize(lblFileLength_->text(), lblFileLength_->font()).width + 1,
                                    secondLineEnd - x);
  lblFileLength_->setFrame(platform::Rect{x, 34, sizeWidth, 18});
  // "Photo album" whole: after the size when it fits there, else at the end
  // of the first line, whose name (cut in its middle) gives way.
  const double albumX = x + sizeWidth + 8;
  const double albumWidth = platform::textSize(lblPhotoAlbum_->text(), lblPhotoAlbum_->font()).width + 1;
  // A hidden album label still gets a frame after the size. Continuing the example with x=64, a
  // size of 61 and an album text of 70: albumX is 133, and 133 + 70 = 203 ≤ 216, so the label fits
  // after the size.
  if (lblPhotoAlbum_->isHidden() || albumX + albumWidth <= secondLineEnd) {
    lblPhotoAlbum_->setFrame(platform::Rect{albumX, 34, std::max(0.0, secondLineEnd - albumX), 18});
  } else {
    // Otherwise the name is shortened by the album label's width plus 6, and the label moves to
    // the end of the first line.
    lblFileName_->setFrame(platform::Rect{x, 4, std::max(0.0, right - x - albumWidth - 6), 24});
    lblPhotoAlbum_->setFrame(platform::Rect{std::max(x, right - albumWidth), 7, albumWidth, 18});
  }
  const platform::Size spinner = activityIndicator_->sizeThatFits(bounds.size);
  // The spinner is centred in the thumbnail's column, which is 56 wide and offset by 2, and
  // centred vertically in the row.
  activityIndicator_->setFrame(platform::Rect{(kReceivedThumbnailSide - spinner.width) / 2 + 2,
                                              (bounds.height() - spinner.height) / 2, spinner.width, spinner.height});
}

}  // namespace fv
