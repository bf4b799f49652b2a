/*
 * Implements Button by keeping a per-state map for titles, title colours, shadow colours, images
 * and background images, and resolving each through the same three-step lookup. Most setters store
 * into a map and request layout. layoutSubviews then copies the values for the current state into
 * the title label and image view, and positions them by the content alignment and the three sets
 * of insets. sizeThatFits measures the same resolved content, and draw paints the background image
 * and, for the symbol types, a circled glyph of its own.
 */
#include "platform/ui/controls/Button.h"

#include <cmath>

#include "platform/media/Image.h"
#include "platform/ui/base/MainThread.h"
#include "platform/ui/drawing/GraphicsContext.h"

namespace platform {

namespace {

// The side of the square that the symbol types take and draw within.
constexpr double kSymbolSize = 22;

// The four types that draw a circled glyph in draw, and take a fixed size, instead of laying out a
// title and image.
bool drawsSymbol(ButtonType type) {
  return type == ButtonType::DetailDisclosure || type == ButtonType::InfoLight || type == ButtonType::InfoDark ||
         type == ButtonType::ContactAdd;
}

}  // namespace

// The image view is added before the title label, so the label sits above it in the subview order.
Button::Button(ButtonType type, Rect frame)
    : Control(frame), type_(type), titleLabel_(std::make_shared<Label>()), imageView_(std::make_shared<ImageView>()) {
  setOpaque(false);
  // Custom buttons take the platform's button font size; every other type uses 15.
  titleLabel_->setFont(Font::systemFont(type == ButtonType::Custom ? Font::buttonFontSize() : 15));
  titleLabel_->setTextAlignment(TextAlignment::Center);
  titleLabel_->setLineBreakMode(LineBreakMode::TruncatingMiddle);
  addSubview(imageView_);
  addSubview(titleLabel_);
  // Only an empty frame is replaced, and its origin is kept; e.g. a ContactAdd made with the
  // default frame becomes 22 by 22 at its origin.
  if (drawsSymbol(type) && frame.isEmpty()) setFrame(Rect{frame.origin, Size{kSymbolSize, kSymbolSize}});
}

// Example: for selected plus highlighted (4|1 = 5) it tries 5, then 4, then 0, and returns the
// fallback if none of them is in the table.
template <class T>
T Button::forState(const std::map<ControlState, T>& table, ControlState state, T fallback) {
  // The exact state, then without highlighting, then the normal state.
  for (ControlState s : {state, state & ~kControlStateHighlighted, kControlStateNormal})
    if (auto it = table.find(s); it != table.end()) return it->second;
  return fallback;
}

void Button::setTitle(std::string title, ControlState state) {
  checkMainThread("Button::setTitle");
  titles_[state] = std::move(title);
  setNeedsLayout();
}

// With no title for the state or for normal, the result is empty, and layoutSubviews then hides
// the label.
std::string Button::titleForState(ControlState state) const { return forState(titles_, state, std::string()); }

void Button::setTitleColor(const Color& color, ControlState state) {
  titleColors_[state] = color;
  setNeedsLayout();
}

// The fallback is used only when no colour is set for the state, its unhighlighted form or normal.
// Disabled takes precedence over highlighted: disabled gives grey 0.6, highlighted alone gives the
// tint at alpha 0.3, and anything else the plain tint.
Color Button::titleColorForState(ControlState state) const {
  Color fallback = tintColor();
  if (state & kControlStateDisabled) fallback = Color::grey(0.6);
  else if (state & kControlStateHighlighted) fallback = fallback.withAlpha(0.3);
  return forState(titleColors_, state, fallback);
}

void Button::setTitleShadowColor(const Color& color, ControlState state) {
  titleShadowColors_[state] = color;
  setNeedsLayout();
}

// The same three-step lookup as forState, written out because the result has no colour to fall
// back to and is empty instead.
std::optional<Color> Button::titleShadowColorForState(ControlState state) const {
  for (ControlState s : {state, state & ~kControlStateHighlighted, kControlStateNormal})
    if (auto it = titleShadowColors_.find(s); it != titleShadowColors_.end()) return it->second;
  return std::nullopt;
}

void Button::setImage(std::shared_ptr<const Image> image, ControlState state) {
  images_[state] = std::move(image);
  setNeedsLayout();
}

std::shared_ptr<const Image> Button::imageForState(ControlState state) const {
  return forState(images_, state, std::shared_ptr<const Image>());
}

void Button::setBackgroundImage(std::shared_ptr<const Image> image, ControlState state) {
  backgrounds_[state] = std::move(image);
}

std::shared_ptr<const Image> Button::backgroundImageForState(ControlState state) const {
  return forState(backgrounds_, state, std::shared_ptr<const Image>());
}

// The proposed size is ignored. Symbol types are always 22 by 22; others add title and image
// widths side by side, plus the left and right insets. Example: a System title of 40.3 by 18 with
// no image and zero insets gives 40.3 by 30, rounded up to 41 by 30.
Size Button::sizeThatFits(Size) const {
  if (drawsSymbol(type_)) return {kSymbolSize, kSymbolSize};
  const std::string title = currentTitle();
  const auto image = imageForState(state());
  const Size t = title.empty() ? Size{} : textSize(title, titleLabel_->font());
  const Size i = image ? image->size() : Size{};
  double width = t.width + i.width + contentInsets_.left + contentInsets_.right;
  double height = std::max(t.height, i.height) + contentInsets_.top + contentInsets_.bottom;
  if (type_ == ButtonType::System) height += 12;  // the platform's padding around a system title
  // A background image can only enlarge the result, never shrink it below the content.
  if (auto background = backgroundImageForState(state())) {
    width = std::max(width, background->size().width);
    height = std::max(height, background->size().height);
  }
  // Rounding up keeps fractional text widths from clipping the last glyph.
  return {std::ceil(width), std::ceil(height)};
}

// Copies the current state's resolved title, colour, shadow and image into the subviews first,
// since the frames below are computed from what they then hold.
void Button::layoutSubviews() {
  const ControlState s = state();
  titleLabel_->setText(titleForState(s));
  titleLabel_->setTextColor(titleColorForState(s));
  titleLabel_->setShadowColor(titleShadowColorForState(s));
  imageView_->setImage(imageForState(s));
  const Rect content = contentInsets_.inset(bounds());
  const Size imageSize = imageView_->image() ? imageView_->image()->size() : Size{};
  // The title is at most as wide as the content left after the image, never negative. Example:
  // content 100 wide, an image 30 wide and text 90 wide give a title 70 wide. Its height is one
  // line.
  const Size titleSize = titleLabel_->text().empty()
                             ? Size{}
                             : Size{std::min(textSize(titleLabel_->text(), titleLabel_->font()).width,
                                             std::max(0.0, content.width() - imageSize.width)),
                                    titleLabel_->font().lineHeight()};
  const double total = imageSize.width + titleSize.width;
  // Centred by default; Left and Right replace the start, and Fill leaves it centred here and is
  // handled for the title below.
  double x = content.minX() + (content.width() - total) / 2;
  if (contentHorizontalAlignment() == ContentHorizontalAlignment::Left) x = content.minX();
  if (contentHorizontalAlignment() == ContentHorizontalAlignment::Right) x = content.maxX() - total;
  // Only Top and Bottom are special; Center and Fill both centre each piece vertically by its own
  // height.
  const auto y = [&](double height) {
    if (contentVerticalAlignment() == ContentVerticalAlignment::Top) return content.minY();
    if (contentVerticalAlignment() == ContentVerticalAlignment::Bottom) return content.maxY() - height;
    return content.minY() + (content.height() - height) / 2;
  };
  // The image insets are applied after the image is placed, so they move or shrink the image
  // without moving the title, which starts from the uninset image width.
  imageView_->setFrame(imageInsets_.inset(Rect{x, y(imageSize.height), imageSize.width, imageSize.height}));
  double titleWidth = titleSize.width;
  double titleX = x + imageSize.width;
  // Fill stretches only the title, across all the content right of the image; the image keeps its
  // natural size.
  if (contentHorizontalAlignment() == ContentHorizontalAlignment::Fill) {
    titleX = content.minX() + imageSize.width;
    titleWidth = std::max(0.0, content.width() - imageSize.width);
  }
  titleLabel_->setFrame(titleInsets_.inset(Rect{titleX, y(titleSize.height), titleWidth, titleSize.height}));
  // An empty title hides the label, although it still received a frame above.
  titleLabel_->setHidden(titleLabel_->text().empty());
}

void Button::draw(GraphicsContext& context, const Rect&) {
  // The background is stretched to the bounds, whatever the image's own size.
  if (auto background = backgroundImageForState(state())) context.drawImage(*background, bounds());
  if (!drawsSymbol(type_)) return;
  const Rect b = bounds();
  // The symbol shrinks to fit a smaller button but never grows past 22.
  const double side = std::min({b.width(), b.height(), kSymbolSize});
  // The circle is inset by one point on each side so the 1.5-wide stroke is not cut at the bounds;
  // for 22 by 22 bounds the circle is at 1,1 with side 20.
  const Rect circle{b.midX() - side / 2 + 1, b.midY() - side / 2 + 1, side - 2, side - 2};
  // InfoLight draws in white and the other symbol types in the tint; when disabled, all of them
  // use grey 0.6 for both stroke and fill.
  const Color color = type_ == ButtonType::InfoLight ? Color::white() : tintColor();
  context.setStrokeColor(isEnabled() ? color : Color::grey(0.6));
  context.setFillColor(isEnabled() ? color : Color::grey(0.6));
  context.setLineWidth(1.5);
  context.beginPath();
  context.addEllipse(circle);
  context.strokePath();
  // ContactAdd draws a plus, DetailDisclosure its own glyph, and both info types an i.
  const char* symbol = type_ == ButtonType::ContactAdd ? "+" : type_ == ButtonType::DetailDisclosure ? "\xe2\x80\xba" : "i";
  // The glyph is 60% of the circle's side, e.g. 13.2 for a 22-point symbol.
  const Font font = Font::boldSystemFont(side * 0.6);
  // The text rect spans the circle's width and one line height centred on the circle's middle, so
  // the glyph sits at the circle's centre.
  context.drawText(symbol, Rect{circle.minX(), circle.midY() - font.lineHeight() / 2, circle.width(), font.lineHeight()},
                   font, TextAlignment::Center, LineBreakMode::Clip, 1);
}

// Example: a disabled button titled Send prints button "Send" (disabled). Without a title, an
// InfoDark with a screen reader label prints the label, then (info).
std::string Button::printedText() const {
  std::string text = "button";
  const std::string title = currentTitle();
  if (!title.empty()) {
    text.append(" ").append(quotedForPrinting(title));
  } else {
    // Without a title, what a screen reader says for it, then what it shows.
    if (!accessibilityLabel().empty()) text.append(" ").append(quotedForPrinting(accessibilityLabel()));
    if (type_ == ButtonType::InfoLight || type_ == ButtonType::InfoDark) text += " (info)";
    else if (type_ == ButtonType::ContactAdd) text += " (add)";
    else if (imageForState(state()) || backgroundImageForState(state())) text += " (image)";
  }
  // The disabled and selected marks follow in that order, whether or not there is a title.
  if (!isEnabled()) text += " (disabled)";
  if (isSelected()) text += " (selected)";
  return text;
}

}  // namespace platform
