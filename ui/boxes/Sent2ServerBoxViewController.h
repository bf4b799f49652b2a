#pragma once
// Sent2ServerBoxViewController lists the uploads still parked on the
// server, newest first: one group per run of rows of one key, headed by
// the key with its expiry and actions, then one row per file. Uploads that
// have expired (their expiry is not later than this whole second) are left
// out and their history rows deleted, by row, so that a later upload of
// the same key and files keeps its rows.
//
// Threads: main thread, except that on a tablet the history is read on a
// background queue and the new groups replace the shown ones on the main
// thread; and the thumbnail manager asks isVisibleRow and reports ready
// thumbnails from its own thread (BoxThumbnails answers). Everything that answers later holds
// the box weakly. Make it with std::make_shared.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/thumbnails/HistoryThumbnailManager.h"
#include "platform/ui/navigation/ViewController.h"
#include "platform/ui/tables/TableView.h"
#include "ui/boxes/BoxSupport.h"
#include "ui/boxes/HistoryBox.h"
#include "ui/boxes/Sent2ServerBoxDeleteKey.h"
#include "ui/boxes/Sent2ServerBoxHeaderCell.h"

namespace platform {
class BarButtonItem;
class Label;
}  // namespace platform

namespace fv {

class Sent2ServerBoxItemCell : public HistoryItemCell {
 public:
  static constexpr const char* kIdentifier = "Sent2ServerBoxItemCell";
  static constexpr double kHeight = 44;
  static double getHeight() { return kHeight; }
  Sent2ServerBoxItemCell() : HistoryItemCell(kIdentifier) {}
};

class Sent2ServerBoxViewController : public HistoryBox<platform::ViewController>,
                                     public Sent2ServerBoxHeaderCellDelegate,
                                     public Sent2ServerBoxDeleteKeyDelegate {
 public:
  Sent2ServerBoxViewController();
  ~Sent2ServerBoxViewController() override;

  void setDelegate(std::weak_ptr<Sent2ServerBoxViewControllerDelegate> delegate) { delegate_ = std::move(delegate); }
  // The history's columns the box reads, in this order.
  static const std::vector<std::string>& columns();

  void viewDidLoad() override;
  void doAction();
  // Reloads one row when it is visible, or the whole table.
  void tableViewReload(const std::optional<platform::IndexPath>& path) override;

  // --- The table
  std::shared_ptr<platform::TableViewCell> cellForRowAtIndexPath(platform::TableView&,
                                                                 const platform::IndexPath&) override;
  std::optional<std::string> titleForHeaderInSection(platform::TableView&, int section) override;
  std::optional<double> heightForRowAtIndexPath(platform::TableView&, const platform::IndexPath&) override;
  std::optional<platform::IndexPath> willSelectRowAtIndexPath(platform::TableView&, const platform::IndexPath&) override;

  // --- The header cells and the key deleter
  void Sent2ServerBoxHeaderCellOnNotify(Sent2ServerBoxNotify kind, const std::string& key) override;
  platform::Rect sent2ServerBoxHeaderCellOnPressedShare(const platform::IndexPath& indexPath) override;
  void sent2ServerBoxHeaderCellOnPressedSendKey(const std::string& key) override;
  void sent2ServerBoxDeleteKeyOnSuccess(const std::string& key) override;
  void sent2ServerBoxDeleteKeyOnFail(const std::string& key) override;

  const std::shared_ptr<Sent2ServerBoxDeleteKey>& sent2ServerBoxDeleteKey() const { return sent2ServerBoxDeleteKey_; }

 private:
  std::shared_ptr<Sent2ServerBoxViewController> self();
  GroupReader groupReader() const override { return readGroups; }
  // Any thread: the groups of the valid uploads; the expired rows deleted.
  static BoxGroups readGroups(HistoryThumbnailManager& thumbnails);

  std::weak_ptr<Sent2ServerBoxViewControllerDelegate> delegate_;
  std::shared_ptr<Sent2ServerBoxDeleteKey> sent2ServerBoxDeleteKey_;
};

}  // namespace fv
