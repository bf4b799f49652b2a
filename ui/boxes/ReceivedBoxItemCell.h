#pragma once
// ReceivedBoxItemCell is one received file in the received box: thumbnail,
// name, size, "photo album" for a file that went into the album, and the
// buttons that send it again and delete it. Touching it offers preview and
// "open in" (an album item is first copied to a file of its own).
//
// Deleting removes the file only when it lies inside the download
// directory (paths resolved, links followed): a history row may name any
// path, and a row pointing elsewhere loses only itself. An album item is
// never removed from the album. A file inside that cannot be removed keeps
// its row, and the box hears of no deletion.
//
// Easy to get wrong: the asset lookups answer later; they hold the cell
// weakly, and every alert is answered only while the cell has a delegate
// (the box, held weakly). Main thread only; make it with std::make_shared.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "data/library/GenAsset.h"
#include "data/library/GenTempFileByAsset.h"
#include "platform/ui/alerts/AlertView.h"
#include "platform/ui/tables/TableViewCell.h"

namespace platform {
class ActivityIndicator;
class Button;
class Image;
class ImageView;
class Label;
}  // namespace platform

namespace fv {

// An alert that carries the path of the file it is about.
class ActionAlertView : public platform::AlertView {
 public:
  using platform::AlertView::AlertView;
  std::string filaPath;
};

class ReceivedBoxItemCellDelegate {
 public:
  virtual ~ReceivedBoxItemCellDelegate() = default;
  virtual void receivedBoxItemCellOnDeleteItem() = 0;
  virtual void receivedBoxItemCellSendByPath(const std::string& path, const std::string& name) = 0;
  virtual void receivedBoxItemCellSendByAsset(const platform::Asset& asset, const std::string& name) = 0;
  virtual void receivedBoxItemCellShowProgressbar(bool show) = 0;
  virtual void receivedBoxItemCellPriview(const std::string& path) = 0;
  virtual void receivedBoxItemCellOpenIn(const std::string& path) = 0;
};

class ReceivedBoxItemCell : public platform::TableViewCell,
                            public platform::AlertViewDelegate,
                            public GenTempFileByAssetDelegate,
                            public GenAssetDelegate {
 public:
  static constexpr const char* kIdentifier = "ReceivedBoxItemCell";
  static constexpr double kHeight = 60;
  static constexpr double kLabelMoveSeconds = 0.2;
  static double getHeight() { return kHeight; }

  ReceivedBoxItemCell();
  ~ReceivedBoxItemCell() override;

  void setKey(const std::optional<std::string>& key);
  void setFileName(const std::optional<std::string>& name);
  void setFilePath(const std::string& path);
  void setFileLengh(std::int64_t length);
  void setDateTime(std::string dateTime) { dateTime_ = std::move(dateTime); }
  void setIconImage(std::shared_ptr<const platform::Image> image);
  void setHidenUpload(bool hidden);
  void setHidenDelete(bool hidden);
  void setDelegate(std::weak_ptr<ReceivedBoxItemCellDelegate> delegate) { delegate_ = std::move(delegate); }

  // The user touched the row.
  void onSelected();
  void selReload();
  void btnUploadPressed();
  void btnDeletePressed();
  void clickedButtonAtIndex(platform::AlertView& alert, int buttonIndex) override;
  void genTempFileByAssetOnCompleted(const platform::OptionalText& path) override;
  void genAssetOnGetAsset(const std::optional<platform::Asset>& asset) override;

  bool isRestoredPhotoAlbum() const { return isRestoredPhotoAlbum_; }
  const std::string& filePath() const { return filePath_; }
  const std::shared_ptr<platform::Label>& lblFileName() const { return lblFileName_; }
  const std::shared_ptr<platform::Label>& lblFileLength() const { return lblFileLength_; }
  const std::shared_ptr<platform::Label>& lblPhotoAlbum() const { return lblPhotoAlbum_; }
  const std::shared_ptr<platform::ImageView>& imgvThumbnail() const { return imgvThumbnail_; }
  const std::shared_ptr<platform::Button>& btnUpload() const { return btnUpload_; }
  const std::shared_ptr<platform::Button>& btnDelete() const { return btnDelete_; }
  const std::shared_ptr<platform::ActivityIndicator>& activityIndicator() const { return activityIndicator_; }

  void layoutSubviews() override;

 private:
  std::shared_ptr<ReceivedBoxItemCell> self();
  bool fileExists() const;
  void showActionAlert(const std::string& path);
  void showNotFoundAlert();
  std::shared_ptr<platform::AlertView> makeAlert(std::string title, std::string message,
                                                 std::vector<std::string> others = {});
  void deleteItem();

  std::weak_ptr<ReceivedBoxItemCellDelegate> delegate_;
  std::string key_;
  std::string fileName_;
  std::string filePath_;
  std::int64_t fileLength_ = 0;
  std::string dateTime_;
  bool isRestoredPhotoAlbum_ = false;
  bool targetsSet_ = false;

  std::shared_ptr<platform::ImageView> imgvThumbnail_;
  std::shared_ptr<platform::Label> lblFileName_;
  std::shared_ptr<platform::Label> lblFileLength_;
  std::shared_ptr<platform::Label> lblPhotoAlbum_;
  std::shared_ptr<platform::ActivityIndicator> activityIndicator_;
  std::shared_ptr<platform::Button> btnUpload_;
  std::shared_ptr<platform::Button> btnDelete_;
  std::shared_ptr<platform::AlertView> alertSend_;
  std::shared_ptr<platform::AlertView> alertDelete_;
  std::shared_ptr<ActionAlertView> alertAction_;
  std::shared_ptr<platform::AlertView> alertNotFound_;
};

}  // namespace fv
