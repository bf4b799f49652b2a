/*
 * Builds a table row's subviews by style, lays them out, draws the row's looks and prints it as
 * one line. The constructor creates the content view, the labels and the image once.
 * layoutSubviews places them from the current bounds, the accessory and the editing flag, which is
 * why the setters for those call setNeedsLayout. draw paints the selection fill, the separator,
 * the red minus and the drawn accessory glyphs, reading separator_ and separatorColor_, which the
 * table sets directly as a friend.
 */
#include "platform/ui/tables/TableViewCell.h"

#include <cmath>

#include "platform/media/Image.h"
#include "platform/ui/base/MainThread.h"
#include "platform/ui/drawing/GraphicsContext.h"

namespace platform {

namespace {

// The left inset of the image, text and separator, and the right inset of the accessory view and
// glyphs.
constexpr double kCellMargin = 15;
// The room kept on the right for a drawn accessory; the detail button takes 14 more, 47 in all.
constexpr double kAccessoryWidth = 33;
// How far the content view moves right while editing, making room for the red minus that draw
// paints at x 10.
constexpr double kDeleteControlWidth = 38;

}  // namespace

// The cell starts 320 by 44, and the flexible-width mask lets its width follow its superview's.
TableViewCell::TableViewCell(TableViewCellStyle style, std::string reuseIdentifier)
    : View(Rect{0, 0, 320, 44}),
      style_(style),
      reuseIdentifier_(std::move(reuseIdentifier)),
      contentView_(std::make_shared<View>(Rect{0, 0, 320, 44})),
      textLabel_(std::make_shared<Label>()),
      imageView_(std::make_shared<ImageView>()) {
  setBackgroundColor(Color::white());
  setAutoresizingMask(kAutoresizingFlexibleWidth);
  contentView_->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
  addSubview(contentView_);
  contentView_->addSubview(imageView_);
  contentView_->addSubview(textLabel_);
  // These are printed by their owner, since the cell's printedText reports their contents itself.
  textLabel_->setPrintedByOwner(true);
  imageView_->setPrintedByOwner(true);
  // Only the non-default styles get a detail label. In Default, detailLabel_ stays null, and
  // layoutSubviews and printedText only touch it in the other styles or after a null check.
  if (style != TableViewCellStyle::Default) {
    detailLabel_ = std::make_shared<Label>();
    detailLabel_->setPrintedByOwner(true);
    // Subtitle and Value2 get 12-point detail text and Value1 gets 17-point; only Subtitle's
    // detail is black, the others grey.
    const bool small = style == TableViewCellStyle::Subtitle || style == TableViewCellStyle::Value2;
    detailLabel_->setFont(Font::systemFont(small ? 12 : 17));
    detailLabel_->setTextColor(style == TableViewCellStyle::Subtitle ? Color::black() : Color::grey(0.56));
    if (style == TableViewCellStyle::Value1) detailLabel_->setTextAlignment(TextAlignment::Right);
    contentView_->addSubview(detailLabel_);
  }
  // Value2 gives the title a small, bold, right-aligned tinted look, with the tint read once here,
  // for the fixed column that layoutSubviews gives it.
  if (style == TableViewCellStyle::Value2) {
    textLabel_->setFont(Font::boldSystemFont(12));
    textLabel_->setTextColor(tintColor());
    textLabel_->setTextAlignment(TextAlignment::Right);
  }
}

void TableViewCell::setAccessoryView(std::shared_ptr<View> view) {
  // The old view is detached first so that it does not stay in the cell next to the new one.
  if (accessoryView_) accessoryView_->removeFromSuperview();
  accessoryView_ = std::move(view);
  if (accessoryView_) addSubview(accessoryView_);
  setNeedsLayout();
}

void TableViewCell::setSelected(bool selected, bool) {
  checkMainThread("TableViewCell::setSelected");
  selected_ = selected;
  // The label highlights only when the selection shows; with style None, selected_ is still set
  // but the text stays plain.
  textLabel_->setHighlighted(selected && selectionStyle_ != TableViewCellSelectionStyle::None);
}

// Only the flag changes; draw reads it for the grey fill.
void TableViewCell::setHighlighted(bool highlighted, bool) { highlighted_ = highlighted; }

void TableViewCell::setEditing(bool editing, bool) {
  editing_ = editing;
  // Layout is needed because editing moves the content view right by the delete control's width.
  setNeedsLayout();
}

// Only the selection and highlight are cleared. Text, detail, image, accessory and editing stay as
// they were, so whoever hands the cell out again must set them for the new row.
void TableViewCell::prepareForReuse() {
  selected_ = false;
  highlighted_ = false;
  textLabel_->setHighlighted(false);
}

void TableViewCell::layoutSubviews() {
  const Rect b = bounds();
  const bool hasAccessory = accessoryView_ || accessory_ != TableViewCellAccessoryType::None;
  double right = b.width();
  // A custom accessory view keeps its own size and is centred vertically, 15 from the right; the
  // content gives up its width plus that margin.
  if (accessoryView_) {
    const Rect f = accessoryView_->frame();
    accessoryView_->setFrame(
        Rect{b.width() - kCellMargin - f.width(), (b.height() - f.height()) / 2, f.width(), f.height()});
    right -= f.width() + kCellMargin;
  } else if (hasAccessory) {
    right -= accessory_ == TableViewCellAccessoryType::DetailDisclosureButton ? kAccessoryWidth + 14 : kAccessoryWidth;
  }
  // Clamped at zero so that a very narrow cell does not get a negative content width.
  const double left = editing_ ? kDeleteControlWidth : 0;
  contentView_->setFrame(Rect{left, 0, std::max(0.0, right - left), b.height()});

  const Rect c = contentView_->bounds();
  double x = kCellMargin;
  // The image is scaled to at most the content height, keeping its shape. For example, a 60x30
  // image in a 44-high cell stays 60 by 30, and the text starts at 15 + 60 + 15 = 90. A
  // zero-height image gets zero width.
  if (auto image = imageView_->image()) {
    const Size s = image->size();
    const double side = std::min(s.height, c.height());
    const double width = s.height > 0 ? s.width * side / s.height : 0;
    imageView_->setFrame(Rect{kCellMargin, (c.height() - side) / 2, width, side});
    x = kCellMargin + width + kCellMargin;
  } else {
    imageView_->setFrame(Rect{});
  }
  // With an accessory, the text runs to the content view's edge, because the accessory's room
  // already holds its margin; without one, a right margin of 15 is kept.
  const double width = std::max(0.0, c.width() - x - (hasAccessory ? 0 : kCellMargin));
  // A label is one line of its font plus 2, and the labels are centred vertically in the content
  // height.
  const double textHeight = textLabel_->font().lineHeight() + 2;
  switch (style_) {
    case TableViewCellStyle::Default:
      textLabel_->setFrame(Rect{x, (c.height() - textHeight) / 2, width, textHeight});
      break;
    case TableViewCellStyle::Subtitle: {
      const double detailHeight = detailLabel_->font().lineHeight() + 2;
      // Title and detail are stacked and centred as a pair.
      const double top = (c.height() - textHeight - detailHeight) / 2;
      textLabel_->setFrame(Rect{x, top, width, textHeight});
      detailLabel_->setFrame(Rect{x, top + textHeight, width, detailHeight});
      break;
    }
    case TableViewCellStyle::Value1: {
      // The detail is measured and right-aligned, capped at the available width; the title gets
      // what is left less an 8-point gap.
      const double detailWidth = std::min(width, textSize(detailLabel_->text(), detailLabel_->font()).width);
      textLabel_->setFrame(Rect{x, (c.height() - textHeight) / 2, std::max(0.0, width - detailWidth - 8), textHeight});
      detailLabel_->setFrame(Rect{x + width - detailWidth, (c.height() - textHeight) / 2, detailWidth, textHeight});
      break;
    }
    case TableViewCellStyle::Value2: {
      // The title takes a 67-point column, or less when narrower, and the detail starts 6 after
      // it.
      const double split = std::min(width, 67.0);
      textLabel_->setFrame(Rect{x, (c.height() - textHeight) / 2, split, textHeight});
      detailLabel_->setFrame(Rect{x + split + 6, (c.height() - textHeight) / 2, std::max(0.0, width - split - 6), textHeight});
      break;
    }
  }
}

void TableViewCell::draw(GraphicsContext& context, const Rect&) {
  const Rect b = bounds();
  if ((selected_ || highlighted_) && selectionStyle_ != TableViewCellSelectionStyle::None) {
    context.setFillColor(Color::grey(0.85));
    context.fillRect(b);
  }
  if (separator_) {
    context.setFillColor(separatorColor_);
    // A half-point line along the bottom, inset 15 on the left and reaching the right edge.
    context.fillRect(Rect{kCellMargin, b.height() - 0.5, b.width() - kCellMargin, 0.5});
  }
  if (editing_) {
    // The red minus of a deletable row.
    const Rect circle{10, b.midY() - 11, 22, 22};
    context.setFillColor(Color::rgb255(255, 59, 48));
    context.fillEllipse(circle);
    context.setFillColor(Color::white());
    context.fillRect(Rect{circle.minX() + 5, circle.midY() - 1, 12, 2});
  }
  // A custom accessory view replaces every drawn glyph.
  if (accessoryView_) return;
  // The glyphs are drawn relative to a point 15 in from the right edge, at the vertical centre.
  const double x = b.width() - kCellMargin;
  const double y = b.midY();
  switch (accessory_) {
    case TableViewCellAccessoryType::None:
      break;
    case TableViewCellAccessoryType::DisclosureIndicator:
    case TableViewCellAccessoryType::DetailDisclosureButton:
      context.setStrokeColor(Color::grey(0.78));
      context.setLineWidth(2);
      context.setLineCap(LineCap::Round);
      context.beginPath();
      context.moveTo(Point{x - 8, y - 6.5});
      context.lineTo(Point{x - 1.5, y});
      context.lineTo(Point{x - 8, y + 6.5});
      context.strokePath();
      // The detail button adds a tinted, circled "i" to the left of the chevron, 36 in from the
      // anchor.
      if (accessory_ == TableViewCellAccessoryType::DetailDisclosureButton) {
        const Rect circle{x - 36, y - 11, 22, 22};
        context.setStrokeColor(tintColor());
        context.setLineWidth(1.5);
        context.beginPath();
        context.addEllipse(circle);
        context.strokePath();
        context.setFillColor(tintColor());
        const Font font = Font::boldSystemFont(14);
        context.drawText("i", Rect{circle.minX(), circle.midY() - font.lineHeight() / 2, circle.width(), font.lineHeight()},
                         font, TextAlignment::Center, LineBreakMode::Clip, 1);
      }
      break;
    case TableViewCellAccessoryType::Checkmark:
      context.setStrokeColor(tintColor());
      context.setLineWidth(2.5);
      context.setLineCap(LineCap::Round);
      context.setLineJoin(LineJoin::Round);
      context.beginPath();
      context.moveTo(Point{x - 16, y});
      context.lineTo(Point{x - 10, y + 6});
      context.lineTo(Point{x - 1, y - 7});
      context.strokePath();
      break;
  }
}

std::string TableViewCell::printedText() const {
  std::string line;
  // Parts are joined by single spaces in a fixed order: image marker, quoted text, detail,
  // accessory tag, then the selected and deletable flags. An empty, plain cell prints an empty
  // string.
  const auto add = [&](const std::string& part) { line += (line.empty() ? "" : " ") + part; };
  if (imageView_->image()) add("(image)");
  if (!textLabel_->text().empty()) add(quotedForPrinting(textLabel_->text()));
  if (detailLabel_ && !detailLabel_->text().empty()) add(quotedForPrinting(detailLabel_->text()));
  switch (accessory_) {
    case TableViewCellAccessoryType::DisclosureIndicator: add("[>]"); break;
    case TableViewCellAccessoryType::DetailDisclosureButton: add("[i>]"); break;
    case TableViewCellAccessoryType::Checkmark: add("[check]"); break;
    case TableViewCellAccessoryType::None: break;
  }
  if (selected_) add("(selected)");
  if (editing_) add("(deletable)");
  return line;
}

}  // namespace platform
