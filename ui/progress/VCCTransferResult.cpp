/*
 * Builds and fills one transfer-result row. The constructor makes the thumbnail, the name, the
 * size and three result labels and adds them to the content view. setFileName() then updates them
 * for one file, and layoutSubviews() places them from the content view's bounds on each layout.
 * The three result labels share one frame, and their hidden flags decide which word the row shows;
 * isSucceeded() reads that back.
 */
#include "ui/progress/VCCTransferResult.h"

#include "data/files/Utils.h"
#include "platform/device/Localized.h"
#include "platform/ui/drawing/Color.h"
#include "platform/ui/drawing/Font.h"
#include "platform/ui/views/ImageView.h"
#include "platform/ui/views/Label.h"

namespace fv {

namespace {

// Row geometry in points: a square thumbnail, the margin around it, and the fixed width of the
// result word at the right end of the size line.
constexpr double kResultThumbSide = 56;
constexpr double kResultMargin = 8;
constexpr double kResultLabelWidth = 90;

// Every result label starts hidden, right-aligned in bold 13-point text with its localized word
// and colour. The constructor unhides the success one.
std::shared_ptr<platform::Label> resultLabel(const char* textKey, const platform::Color& color) {
  auto label = std::make_shared<platform::Label>();
  label->setText(platform::localized(textKey));
  label->setFont(platform::Font::boldSystemFont(13));
  label->setTextColor(color);
  label->setTextAlignment(platform::TextAlignment::Right);
  label->setHidden(true);
  return label;
}

}  // namespace

// The public constructor uses the class's own reuse identifier; subclasses pass theirs to the
// protected one.
VCCTransferResult::VCCTransferResult() : VCCTransferResult(kIdentifier) {}

VCCTransferResult::VCCTransferResult(const std::string& reuseIdentifier)
    : platform::TableViewCell(platform::TableViewCellStyle::Default, reuseIdentifier),
      ivThumb_(std::make_shared<platform::ImageView>()),
      lblFileName_(std::make_shared<platform::Label>()),
      lblTransferedSize_(std::make_shared<platform::Label>()),
      lblResultSuccess_(resultLabel("result_succeed", platform::Color::rgb255(27, 140, 60))),
      lblResultCancel_(resultLabel("result_cancelled", platform::Color::darkGray())),
      lblResultFail_(resultLabel("result_failed", platform::Color::rgb255(197, 18, 54))) {
  ivThumb_->setContentMode(platform::ContentMode::ScaleAspectFit);
  lblFileName_->setFont(platform::Font::systemFont(16));
  lblFileName_->setLineBreakMode(platform::LineBreakMode::TruncatingMiddle);
  // The name placeholder and a zero-byte size show until setFileName() is called.
  lblFileName_->setText("<unknown>");
  lblTransferedSize_->setFont(platform::Font::systemFont(12));
  lblTransferedSize_->setTextColor(platform::Color::darkGray());
  lblTransferedSize_->setText(Utils::getStringFileSize(0));
  // A fresh row reads succeeded until setFileName() says otherwise.
  lblResultSuccess_->setHidden(false);
  for (const auto& view : std::initializer_list<std::shared_ptr<platform::View>>{
           ivThumb_, lblFileName_, lblTransferedSize_, lblResultSuccess_, lblResultCancel_, lblResultFail_})
    contentView()->addSubview(view);
}

void VCCTransferResult::setFileName(const std::optional<std::string>& name, std::uint64_t transferSize,
                                    std::uint64_t totalSize, std::shared_ptr<const platform::Image> thumbnail,
                                    bool cancel, bool fail) {
  // The name is replaced only when it is given and differs, so a nullopt keeps the shown name and
  // an equal one causes no redraw.
  if (name && lblFileName_->text() != *name) lblFileName_->setText(*name);
  mTransferedSize_ = transferSize;
  mTotalSize_ = totalSize;
  // A null thumbnail keeps the shown image; a different one replaces it.
  if (thumbnail && ivThumb_->image() != thumbnail) ivThumb_->setImage(std::move(thumbnail));
  // Exactly one result label shows, and cancel wins. With cancel=true and fail=true the row shows
  // cancelled only; with cancel=false and fail=true it shows failed; with both false it shows
  // succeeded.
  lblResultCancel_->setHidden(!cancel);
  lblResultFail_->setHidden(cancel || !fail);
  lblResultSuccess_->setHidden(cancel || fail);
  // Only the bytes moved are printed; totalSize is stored and read back through mTotalSize().
  lblTransferedSize_->setText(Utils::getStringFileSize(transferSize));
}

bool VCCTransferResult::isSucceeded() const { return !lblResultSuccess_->isHidden(); }

void VCCTransferResult::layoutSubviews() {
  platform::TableViewCell::layoutSubviews();
  const platform::Rect bounds = contentView()->bounds();
  // Text starts right of the thumbnail and its two margins: 8*2+56 = 72. On a 320-wide row the
  // width is 320-72-8 = 240, clamped at 0 for narrow bounds.
  const double left = kResultMargin * 2 + kResultThumbSide;
  const double width = std::max(0.0, bounds.width() - left - kResultMargin);
  // The thumbnail sits at the left margin, centred vertically.
  ivThumb_->setFrame(
      platform::Rect{kResultMargin, (bounds.height() - kResultThumbSide) / 2, kResultThumbSide, kResultThumbSide});
  lblFileName_->setFrame(platform::Rect{left, 14, width, 22});
  // The size line gives up the result word's 90 points: it is 150 wide when the width is 240, and
  // is clamped at 0.
  lblTransferedSize_->setFrame(platform::Rect{left, 42, std::max(0.0, width - kResultLabelWidth), 18});
  // All three result labels take the same frame at the right end of the size line (x 222 on a
  // 320-wide row); only the one not hidden is seen.
  for (const auto& label : {lblResultSuccess_, lblResultCancel_, lblResultFail_})
    label->setFrame(platform::Rect{left + width - kResultLabelWidth, 42, kResultLabelWidth, 18});
}

}  // namespace fv
