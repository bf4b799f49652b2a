#pragma once
// VCAlbumSelector lists the photo library's albums for a send of photos
// (type 0) or videos (any other type): each row the album's name, its
// number of items of that kind and its poster (or the kind's file icon for
// an album without any). A row opens the album's grid: the table grid
// before interface 6.0, the collection grid from 6.0 on. When the user has
// refused access to the library, an alert says so and the list leaves.
//
// The screen keeps its own library object; the albums are read from a
// block on the main queue, one row appended at a time.
//
// Main thread only; make it with std::make_shared.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/media/Image.h"
#include "platform/media/PhotoLibrary.h"
#include "platform/ui/tables/TableView.h"
#include "ui/frame/BaseController.h"

namespace platform {
class Button;
}

namespace fv {

class VCAlbumSelector : public BaseController,
                        public platform::TableViewDataSource,
                        public platform::TableViewDelegate {
 public:
  static constexpr int kAlertAccessDeniedTag = 7;
  static constexpr double kRowHeight = 57;

  VCAlbumSelector();

  int type() const { return type_; }
  void setType(int type) { type_ = type; }
  // Set by callers; the screen does not use it.
  std::shared_ptr<platform::ViewController> parent() const { return parent_.lock(); }
  void setParent(std::weak_ptr<platform::ViewController> parent) { parent_ = std::move(parent); }

  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;

  void loadData();
  void reloadTableView();
  void drawTableCell(int section, int row);
  void showPhotoSelector(int row);
  // Leaves the screen (after the access alert).
  void showDownloadFileSelector();
  void onPressedCancel();
  void clickedButtonAtIndex(platform::AlertView& alert, int buttonIndex) override;

  int numberOfRowsInSection(platform::TableView&, int section) override;
  std::shared_ptr<platform::TableViewCell> cellForRowAtIndexPath(platform::TableView&,
                                                                 const platform::IndexPath&) override;
  std::optional<std::string> titleForHeaderInSection(platform::TableView&, int section) override;
  std::optional<double> heightForRowAtIndexPath(platform::TableView&, const platform::IndexPath&) override;
  void didSelectRowAtIndexPath(platform::TableView&, const platform::IndexPath&) override;
  bool canEditRowAtIndexPath(platform::TableView&, const platform::IndexPath&) override { return false; }

  std::vector<platform::AssetGroup> assetGroups() const;
  const std::shared_ptr<platform::TableView>& tblAlbum() const { return tblAlbum_; }
  const std::shared_ptr<platform::Button>& btnCancel() const { return btnCancel_; }

 private:
  // An album as its row shows it, read when it is appended or chosen.
  struct AlbumRow {
    platform::AssetGroup group;
    int count = 0;
    std::shared_ptr<const platform::Image> poster;
  };
  std::shared_ptr<VCAlbumSelector> selfAsAlbums();
  platform::AssetFilter filter() const;
  AlbumRow readRow(const platform::AssetGroup& group) const;
  void enumerateGroups();
  void showAccessDenied();

  int type_ = 0;
  std::weak_ptr<platform::ViewController> parent_;
  platform::PhotoLibrary library_;
  std::vector<AlbumRow> assetGroups_;
  std::shared_ptr<platform::AlertView> alertAccess_;
  std::shared_ptr<platform::TableView> tblAlbum_;
  std::shared_ptr<platform::Button> btnCancel_;
};

}  // namespace fv
