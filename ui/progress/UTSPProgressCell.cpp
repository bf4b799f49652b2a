/*
 * Draws one file's row in a progress table. The constructor builds and styles a thumbnail, three
 * labels and a progress bar. layoutSubviews places them using fixed margins. setFileName fills
 * them and remembers the last sizes so that unchanged reports skip the redraw. The free helpers
 * let the progress screens redraw a single row, ask the stop question, and take an alert away
 * silently.
 */
#include "ui/progress/UTSPProgressCell.h"

#include "data/files/Utils.h"
#include "platform/core/Format.h"
#include "platform/device/Localized.h"
#include "platform/ui/alerts/AlertView.h"
#include "platform/ui/drawing/Color.h"
#include "platform/ui/drawing/Font.h"
#include "platform/ui/tables/TableView.h"
#include "platform/ui/views/ImageView.h"
#include "platform/ui/views/Label.h"
#include "platform/ui/views/ProgressView.h"

namespace fv {

namespace {

// Layout sizes in points; the thumbnail is a square of this side.
constexpr double kProgressThumbSide = 56;
constexpr double kProgressMargin = 8;
constexpr double kProgressRateWidth = 52;

}  // namespace

UTSPProgressCell::UTSPProgressCell()
    : platform::TableViewCell(platform::TableViewCellStyle::Default, kIdentifier),
      ivThumb_(std::make_shared<platform::ImageView>()),
      lblFileName_(std::make_shared<platform::Label>()),
      lblTransferedSize_(std::make_shared<platform::Label>()),
      lblTransferedRate_(std::make_shared<platform::Label>()),
      pgvTransferedRate_(std::make_shared<platform::ProgressView>()) {
  // Rows show no highlight when touched.
  setSelectionStyle(platform::TableViewCellSelectionStyle::None);
  ivThumb_->setContentMode(platform::ContentMode::ScaleAspectFit);
  lblFileName_->setFont(platform::Font::systemFont(16));
  // Long names are cut in the middle, so both the start and the end of the name stay visible.
  lblFileName_->setLineBreakMode(platform::LineBreakMode::TruncatingMiddle);
  lblTransferedSize_->setFont(platform::Font::systemFont(12));
  lblTransferedSize_->setTextColor(platform::Color::darkGray());
  lblTransferedRate_->setFont(platform::Font::boldSystemFont(12));
  lblTransferedRate_->setTextAlignment(platform::TextAlignment::Right);
  for (const auto& view : std::initializer_list<std::shared_ptr<platform::View>>{
           ivThumb_, lblFileName_, lblTransferedSize_, lblTransferedRate_, pgvTransferedRate_})
    contentView()->addSubview(view);
}

void UTSPProgressCell::setFileName(const std::string& name, std::uint64_t transferSize, std::uint64_t totalSize,
                                   std::shared_ptr<const platform::Image> thumbnail) {
  if (lblFileName_->text() != name) lblFileName_->setText(name);
  // The new sizes are remembered before drawing. A repeated report of (100, 400) after (100, 400)
  // redraws nothing, but while the total is still 0 every report redraws.
  if (transferSize != mTransferedSize_ || totalSize != mTotalSize_ || mTotalSize_ == 0) {
    mTransferedSize_ = transferSize;
    mTotalSize_ = totalSize;
    lblTransferedSize_->setText(Utils::getProgressFileSize(transferSize, totalSize));
    // The cast drops the fraction, so 99.9 shows as "99 %".
    lblTransferedRate_->setText(
        platform::format("%d %%", static_cast<int>(Utils::getPercent(transferSize, totalSize))));
    pgvTransferedRate_->setProgress(Utils::getProgress(transferSize, totalSize));
  }
  // Images are compared as pointers, so the same image object is never set twice.
  if (ivThumb_->image() != thumbnail) ivThumb_->setImage(std::move(thumbnail));
}

void UTSPProgressCell::layoutSubviews() {
  platform::TableViewCell::layoutSubviews();
  const platform::Rect bounds = contentView()->bounds();
  // For a content width of 320: left = 8·2 + 56 = 72, width = 320 − 72 − 8 = 240, and the rate
  // label starts at 72 + 240 − 52 = 260.
  const double left = kProgressMargin * 2 + kProgressThumbSide;
  const double width = std::max(0.0, bounds.width() - left - kProgressMargin);
  // The thumbnail is centred vertically; in a 79-point row its top is at (79 − 56) / 2 = 11.5.
  ivThumb_->setFrame(platform::Rect{kProgressMargin, (bounds.height() - kProgressThumbSide) / 2, kProgressThumbSide,
                                    kProgressThumbSide});
  lblFileName_->setFrame(platform::Rect{left, 10, width, 22});
  lblTransferedSize_->setFrame(platform::Rect{left, 34, std::max(0.0, width - kProgressRateWidth), 18});
  lblTransferedRate_->setFrame(platform::Rect{left + width - kProgressRateWidth, 34, kProgressRateWidth, 18});
  pgvTransferedRate_->setFrame(platform::Rect{left, 60, width, 4});
}

void redrawProgressRow(platform::TableView& table, const std::optional<platform::IndexPath>& path,
                       const std::shared_ptr<UTSPProgressCell>& remembered,
                       const std::function<void(UTSPProgressCell&)>& fill) {
  if (!path) {
    table.reloadData();
    return;
  }
  // When the remembered cell shows this row, it is filled in place instead of reloading the row.
  if (remembered && remembered->indexPath() == path) {
    fill(*remembered);
    return;
  }
  // A row beyond the first section's count is skipped instead of reloaded.
  if (path->row >= table.numberOfRowsInSection(0)) return;
  table.beginUpdates();
  table.reloadRowsAtIndexPaths({*path}, platform::TableViewRowAnimation::None);
  table.endUpdates();
}

std::shared_ptr<platform::AlertView> showStopTransferAlert(std::weak_ptr<platform::AlertViewDelegate> delegate,
                                                           int tag) {
  auto alert = std::make_shared<platform::AlertView>(
      platform::localized("altdlg_stop_transfer_title"), platform::localized("altdlg_stop_transfer_message"),
      std::move(delegate), platform::localized("btn_cancel"),
      std::vector<std::string>{platform::localized("altdlg_stop_transfer_title")});
  // The tag lets a delegate tell this alert apart from its other alerts.
  alert->setTag(tag);
  alert->show();
  return alert;
}

void dismissSilently(std::shared_ptr<platform::AlertView>& alert) {
  if (!alert) return;
  // The delegate is cleared before dismissing, so the button-0 dismissal reaches no one.
  alert->setDelegate({});
  alert->dismissWithClickedButtonIndex(0, false);
  alert.reset();
}

}  // namespace fv
