/*
 * Lays out a graph-object table row on top of the platform's subtitle-style cell. It reuses the
 * base cell's title and detail labels and adds a picture view, a suffix label made when a suffix
 * is first set, and a spinner made when first asked for. Each setter only stores its value and
 * asks for layout. layoutSubviews then picks the fonts from the bold flags, places each view from
 * the fixed insets and hides what is empty. printedText adds the extra parts to the base cell's
 * text.
 */
#include "social/views/PZGraphObjectTableCell.h"

#include <algorithm>

#include "platform/core/Format.h"
#include "platform/ui/drawing/Color.h"
#include "platform/ui/drawing/Font.h"
#include "platform/ui/views/ActivityIndicator.h"
#include "platform/ui/views/ImageView.h"
#include "platform/ui/views/Label.h"

namespace fv {

namespace {

constexpr double kCellTextInset = 4;       // from the content's left edge without a picture, and on the right
constexpr double kCellTextAfterPicture = 6;
// The subtitle spans 23 to 38 points, under a title placed from 3 to 23 when a subtitle is shown.
constexpr double kCellSubtitleTop = 23;
constexpr double kCellSubtitleHeight = 15;
constexpr double kCellTitleHeight = 20;
constexpr double kCellTitleTopWithSubtitle = 3;
// Alone, the title spans 11 to 31, near the middle of a 43-point row.
constexpr double kCellTitleTopAlone = 11;

// Both weights use the same size, so switching the bold flags does not change the title's height.
platform::Font cellTitleFont(bool bold) {
  return bold ? platform::Font::boldSystemFont(PZGraphObjectTableCell::kTitleFontSize)
              : platform::Font::systemFont(PZGraphObjectTableCell::kTitleFontSize);
}

}  // namespace

PZGraphObjectTableCell::PZGraphObjectTableCell(std::string reuseIdentifier)
    : platform::TableViewCell(platform::TableViewCellStyle::Subtitle, std::move(reuseIdentifier)) {
  pictureView_ = std::make_shared<platform::ImageView>();
  pictureView_->setClipsToBounds(true);
  pictureView_->setContentMode(platform::ContentMode::ScaleAspectFill);
  // Stays hidden until layoutSubviews finds an image.
  pictureView_->setHidden(true);
  contentView()->addSubview(pictureView_);

  // Flexible width lets the labels follow the content view until layoutSubviews sets their frames.
  detailTextLabel()->setAutoresizingMask(platform::kAutoresizingFlexibleWidth);
  detailTextLabel()->setTextColor(platform::Color::rgb(0.4, 0.6, 0.8));
  detailTextLabel()->setFont(platform::Font::systemFont(kSubtitleFontSize));
  textLabel()->setAutoresizingMask(platform::kAutoresizingFlexibleWidth);
  textLabel()->setFont(platform::Font::systemFont(kTitleFontSize));
  contentView()->setClipsToBounds(true);
}

std::string PZGraphObjectTableCell::title() const { return textLabel()->text(); }

void PZGraphObjectTableCell::setTitle(const std::optional<std::string>& title) {
  // Nullopt becomes empty text, which layoutSubviews treats as no text.
  textLabel()->setText(title.value_or(""));
  setNeedsLayout();
}

std::string PZGraphObjectTableCell::titleSuffix() const { return suffixLabel_ ? suffixLabel_->text() : std::string(); }

void PZGraphObjectTableCell::setTitleSuffix(const std::optional<std::string>& suffix) {
  // The label is made only for a real suffix and is kept afterwards; a later nullopt empties it,
  // and layout then hides it.
  if (suffix && !suffixLabel_) {
    suffixLabel_ = std::make_shared<platform::Label>();
    // The font copied here is replaced at the next layout by the one the bold flag picks.
    suffixLabel_->setTextColor(textLabel()->textColor());
    suffixLabel_->setFont(textLabel()->font());
    contentView()->addSubview(suffixLabel_);
  }
  if (suffixLabel_) suffixLabel_->setText(suffix.value_or(""));
  setNeedsLayout();
}

std::string PZGraphObjectTableCell::subtitle() const { return detailTextLabel()->text(); }

void PZGraphObjectTableCell::setSubtitle(const std::optional<std::string>& subtitle) {
  detailTextLabel()->setText(subtitle.value_or(""));
  setNeedsLayout();
}

std::shared_ptr<const platform::Image> PZGraphObjectTableCell::picture() const { return pictureView_->image(); }

void PZGraphObjectTableCell::setPicture(std::shared_ptr<const platform::Image> picture) {
  pictureView_->setImage(std::move(picture));
  setNeedsLayout();
}

std::shared_ptr<platform::ActivityIndicator> PZGraphObjectTableCell::activityIndicator() {
  // Made once and added to the cell itself rather than its content view; the flexible margins keep
  // it centred when the cell resizes.
  if (!indicator_) {
    indicator_ = std::make_shared<platform::ActivityIndicator>(platform::ActivityIndicatorStyle::Gray);
    indicator_->setHidesWhenStopped(true);
    indicator_->setAutoresizingMask(
        platform::kAutoresizingFlexibleLeftMargin | platform::kAutoresizingFlexibleRightMargin |
        platform::kAutoresizingFlexibleTopMargin | platform::kAutoresizingFlexibleBottomMargin);
    indicator_->sizeToFit();
    addSubview(indicator_);
  }
  // Recentred on every call, so a 320 by 43 cell puts it at 160, 21.5.
  const platform::Rect b = bounds();
  indicator_->setCenter(b.center());
  return indicator_;
}

void PZGraphObjectTableCell::startAnimatingActivityIndicator() { activityIndicator()->startAnimating(); }

void PZGraphObjectTableCell::stopAnimatingActivityIndicator() {
  // Does not make the indicator when there is none yet.
  if (indicator_) indicator_->stopAnimating();
}

void PZGraphObjectTableCell::layoutSubviews() {
  // The base layout runs first; the frames set below replace what it chose.
  platform::TableViewCell::layoutSubviews();

  // Fonts are reapplied on each pass so that the bold flags, whose setters only request layout,
  // take effect here.
  textLabel()->setFont(cellTitleFont(boldTitle_));
  if (suffixLabel_) suffixLabel_->setFont(cellTitleFont(boldTitleSuffix_));

  const double contentWidth = contentView()->bounds().width();
  const bool hasPicture = pictureView_->image() != nullptr;
  const double pictureSide = hasPicture ? kPictureSide : 0;
  // The width is always 40; without an image the height is 0.
  pictureView_->setFrame(platform::Rect{1, 1, kPictureSide, pictureSide});

  // With a picture the text starts at 40 + 6 = 46 and, in a 320-point content view, is 320 − 46 −
  // 4 = 270 wide; without one it is 320 − 4 − 4 = 312 wide.
  const double x = hasPicture ? pictureSide + kCellTextAfterPicture : kCellTextInset;
  const double width = std::max(0.0, contentWidth - x - kCellTextInset);
  const bool hasSubtitle = !detailTextLabel()->text().empty();
  const bool hasSuffix = suffixLabel_ && !suffixLabel_->text().empty();
  detailTextLabel()->setFrame(platform::Rect{x, kCellSubtitleTop, width, kCellSubtitleHeight});

  const double y = hasSubtitle ? kCellTitleTopWithSubtitle : kCellTitleTopAlone;
  if (!hasSuffix) {
    textLabel()->setFrame(platform::Rect{x, y, width, kCellTitleHeight});
  } else {
    // The title takes its text's width and one space; the suffix follows.
    const double titleWidth = std::min(
        width, platform::textSize(textLabel()->text() + " ", textLabel()->font()).width);
    // The measured width is clamped to the available width, so a very long title leaves the suffix
    // a zero-width frame at the right edge.
    textLabel()->setFrame(platform::Rect{x, y, titleWidth, kCellTitleHeight});
    suffixLabel_->setFrame(platform::Rect{x + titleWidth, y, std::max(0.0, width - titleWidth), kCellTitleHeight});
  }

  // Hiding comes after the frames, so an emptied part keeps its last frame but is not shown.
  pictureView_->setHidden(!hasPicture);
  detailTextLabel()->setHidden(!hasSubtitle);
  if (suffixLabel_) suffixLabel_->setHidden(!hasSuffix);
  if (indicator_) {
    const platform::Rect b = bounds();
    indicator_->setCenter(b.center());
  }
}

std::string PZGraphObjectTableCell::printedText() const {
  std::string line = platform::TableViewCell::printedText();
  const auto add = [&](const std::string& part) { line += (line.empty() ? "" : " ") + part; };
  // Markers go after the base cell's text, each preceded by a space unless the line is still
  // empty.
  if (pictureView_->image()) add("(picture)");
  if (suffixLabel_ && !suffixLabel_->text().empty()) add(platform::format("suffix \"%@\"", suffixLabel_->text()));
  if (indicator_ && indicator_->isAnimating()) add("(loading)");
  return line;
}

}  // namespace fv
