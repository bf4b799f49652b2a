#pragma once
// UTSPProgressCell is one file's row while a transfer runs: thumbnail, name,
// bytes moved of bytes total, a percentage and a progress bar. The progress
// screens of a send, a receive and an upload to the server share it.
//
// Easy to get wrong: byte reports arrive for every block, so the cell
// redraws its size texts only when a size changed (or nothing is known of
// the total yet), and the name and picture only when they differ. Main
// thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/tables/IndexPath.h"
#include "platform/ui/tables/TableViewCell.h"

namespace platform {
class AlertView;
class AlertViewDelegate;
class Image;
class TableView;
class ImageView;
class Label;
class ProgressView;
}  // namespace platform

namespace fv {

class UTSPProgressCell : public platform::TableViewCell {
 public:
  static constexpr const char* kIdentifier = "UTSPProgressCell";
  static const char* identifier() { return kIdentifier; }
  static constexpr int height() { return 79; }

  UTSPProgressCell();

  void setFileName(const std::string& name, std::uint64_t transferSize, std::uint64_t totalSize,
                   std::shared_ptr<const platform::Image> thumbnail);

  const std::optional<platform::IndexPath>& indexPath() const { return indexPath_; }
  void setIndexPath(std::optional<platform::IndexPath> path) { indexPath_ = std::move(path); }

  const std::shared_ptr<platform::ImageView>& ivThumb() const { return ivThumb_; }
  const std::shared_ptr<platform::Label>& lblFileName() const { return lblFileName_; }
  const std::shared_ptr<platform::Label>& lblTransferedSize() const { return lblTransferedSize_; }
  const std::shared_ptr<platform::Label>& lblTransferedRate() const { return lblTransferedRate_; }
  const std::shared_ptr<platform::ProgressView>& pgvTransferedRate() const { return pgvTransferedRate_; }
  std::uint64_t mTransferedSize() const { return mTransferedSize_; }
  std::uint64_t mTotalSize() const { return mTotalSize_; }

  void layoutSubviews() override;

 private:
  std::shared_ptr<platform::ImageView> ivThumb_;
  std::shared_ptr<platform::Label> lblFileName_;
  std::shared_ptr<platform::Label> lblTransferedSize_;
  std::shared_ptr<platform::Label> lblTransferedRate_;
  std::shared_ptr<platform::ProgressView> pgvTransferedRate_;
  std::uint64_t mTransferedSize_ = 0;
  std::uint64_t mTotalSize_ = 0;
  std::optional<platform::IndexPath> indexPath_;
};

// Redraws one row of a progress table's first section: the whole table for
// no row; in place when `remembered` shows that row (`fill` updates it), so
// a byte report costs no reload; else that row alone, without animation.
void redrawProgressRow(platform::TableView& table, const std::optional<platform::IndexPath>& path,
                       const std::shared_ptr<UTSPProgressCell>& remembered,
                       const std::function<void(UTSPProgressCell&)>& fill);

// The stop question of both progress screens ("stop" is button 1), shown
// with `tag`.
std::shared_ptr<platform::AlertView> showStopTransferAlert(std::weak_ptr<platform::AlertViewDelegate> delegate,
                                                           int tag);
// Takes `alert` away without telling its delegate, so that a question the
// transfer has outlived answers nothing; no alert does nothing.
void dismissSilently(std::shared_ptr<platform::AlertView>& alert);

}  // namespace fv
