/*
 * Lays out, draws and prints a navigation bar from its stack of navigation items. The top item and
 * the one beneath it decide whether there is a back button and its title; left items follow it
 * from the left edge and right items come in from the right edge. placedItems computes these
 * frames. layoutSubviews places custom views and the title view from them, draw paints the rest,
 * printedText describes them, and the frame lookup converts them for on-screen searches. Push and
 * pop let an optional delegate veto the change and tell it once the change is made.
 */
#include "platform/ui/navigation/NavigationBar.h"

#include <algorithm>

#include "platform/device/Device.h"
#include "platform/media/Image.h"
#include "platform/ui/views/Application.h"
#include "platform/ui/views/Label.h"
#include "platform/ui/base/MainThread.h"
#include "platform/ui/drawing/Font.h"
#include "platform/ui/drawing/GraphicsContext.h"
#include "platform/ui/views/Window.h"

namespace platform {

namespace {

constexpr double kEdge = 8;     // from the bar's ends to the first item
constexpr double kSpacing = 8;  // between items
constexpr double kItemPadding = 6;  // around an item's text

// Done items are bold; a null item, the back button, uses the regular font.
Font itemFont(const BarButtonItem* item) {
  return item && item->style() == BarButtonItemStyle::Done ? Font::boldSystemFont(17) : Font::systemFont(17);
}

// An explicit width wins, then the custom view's width, then image or text plus padding on both
// sides. A 40-point title gives 52.
double itemWidth(const BarButtonItem& item) {
  if (item.width() > 0) return item.width();
  if (item.customView()) return item.customView()->frame().width();
  if (item.image()) return item.image()->size().width + 2 * kItemPadding;
  return textSize(item.displayTitle(), itemFont(&item)).width + 2 * kItemPadding;
}

}  // namespace

NavigationBar::NavigationBar(Rect frame)
    : View(frame.isEmpty() ? Rect{0, 0, 320, kNavigationBarHeight} : frame) {
  setAutoresizingMask(kAutoresizingFlexibleWidth);
}

// Replaces the whole stack without asking the delegate; the animated flag is ignored.
void NavigationBar::setItems(std::vector<std::shared_ptr<NavigationItem>> items, bool) {
  checkMainThread("NavigationBar::setItems");
  items_ = std::move(items);
  setNeedsLayout();
}

std::shared_ptr<NavigationItem> NavigationBar::backItem() const {
  // The item beneath the top one, or null when the stack has fewer than two items.
  return items_.size() >= 2 ? items_[items_.size() - 2] : nullptr;
}

void NavigationBar::pushNavigationItem(std::shared_ptr<NavigationItem> item, bool) {
  checkMainThread("NavigationBar::pushNavigationItem");
  if (!item) return;
  auto delegate = delegate_.lock();
  // The delegate may refuse the push, and it hears about the push only after items_ has changed.
  if (delegate && !delegate->shouldPushItem(*this, *item)) return;
  items_.push_back(item);
  setNeedsLayout();
  if (delegate) delegate->didPushItem(*this, *item);
}

std::shared_ptr<NavigationItem> NavigationBar::popNavigationItem(bool) {
  checkMainThread("NavigationBar::popNavigationItem");
  if (items_.empty()) return nullptr;
  auto item = items_.back();
  auto delegate = delegate_.lock();
  // A vetoed pop returns null, just as an empty stack does.
  if (delegate && !delegate->shouldPopItem(*this, *item)) return nullptr;
  items_.pop_back();
  setNeedsLayout();
  if (delegate) delegate->didPopItem(*this, *item);
  return item;
}

std::optional<std::string> NavigationBar::backButtonTitle() const {
  auto top = topItem();
  auto back = backItem();
  // There is no back button without two items, when the top item hides it, or when left items
  // replace it instead of supplementing it.
  if (!top || !back || top->hidesBackButton()) return std::nullopt;
  if (!top->leftBarButtonItems().empty() && !top->leftItemsSupplementBackButton()) return std::nullopt;
  std::string title = back->backBarButtonItem() ? back->backBarButtonItem()->displayTitle() : back->title();
  // A title too long for a third of the bar gives way to the plain word,
  // and so does one that leaves the screen's own title too little room.
  if (back->backBarButtonItem()) return title;
  const auto backWidth = [](const std::string& text) {
    return textSize(text, Font::systemFont(17)).width + 2 * kItemPadding + 12;  // with the chevron
  };
  // On a 320-point bar, a back title wider than about 106.7 points becomes "Back".
  if (title.empty() || textSize(title, Font::systemFont(17)).width > bounds().size.width / 3) return "Back";
  if (!top->titleView() && !top->title().empty()) {
    // Adds up everything but the title: both edges, the back button, spacing and every left and
    // right item. With a 50-point back title on a 320 bar, that is 16 + 74 + 8 = 98, so the top
    // title may take up to 222 points.
    double items = 2 * kEdge + backWidth(title) + kSpacing;
    for (const auto& item : top->leftBarButtonItems()) items += itemWidth(*item) + kSpacing;
    for (const auto& item : top->rightBarButtonItems()) items += itemWidth(*item) + kSpacing;
    if (textSize(top->title(), Font::boldSystemFont(17)).width > bounds().size.width - items) return "Back";
  }
  return title;
}

std::vector<NavigationBar::Placed> NavigationBar::placedItems() const {
  std::vector<Placed> placed;
  const Rect b = bounds();
  auto top = topItem();
  if (!top) return placed;
  // Custom views are capped at the bar's height and centred vertically; other items take the full
  // height.
  const auto placeAt = [&](double x, double width, std::shared_ptr<BarButtonItem> item, std::string text) {
    const double height = item && item->customView() ? std::min(b.size.height, item->customView()->frame().height())
                                                     : b.size.height;
    placed.push_back({std::move(item), Rect{x, (b.size.height - height) / 2, width, height}, std::move(text)});
  };
  double left = kEdge;
  if (auto back = backButtonTitle()) {
    // Same width as backWidth above, so layout and the title check agree.
    const double width = textSize(*back, Font::systemFont(17)).width + 2 * kItemPadding + 12;  // with the chevron
    placeAt(left, width, nullptr, *back);
    left += width + kSpacing;
  }
  for (const auto& item : top->leftBarButtonItems()) {
    const double width = itemWidth(*item);
    placeAt(left, width, item, item->displayTitle());
    left += width + kSpacing;
  }
  // Right items are placed right to left, so the first right item sits nearest the edge.
  double right = b.size.width - kEdge;
  for (const auto& item : top->rightBarButtonItems()) {
    const double width = itemWidth(*item);
    right -= width;
    placeAt(right, width, item, item->displayTitle());
    right -= kSpacing;
  }
  return placed;
}

std::shared_ptr<BarButtonItem> NavigationBar::itemTitled(const std::string& title) const {
  // The back button has no item, so it can never be found by title.
  for (const auto& p : placedItems())
    if (p.item && p.text == title) return p.item;
  return nullptr;
}

bool NavigationBar::tapBackButton() {
  checkMainThread("NavigationBar::tapBackButton");
  // Without a back button, nothing happens. A pop handler, when set, replaces the bar's own pop.
  if (!backButtonTitle()) return false;
  if (popHandler_) {
    popHandler_();
  } else {
    popNavigationItem(true);
  }
  return true;
}

Size NavigationBar::sizeThatFits(Size size) const {
  // The compact height applies only on a phone in landscape; a zero height keeps the regular one.
  const bool compact = Device::current().userInterfaceIdiom() == InterfaceIdiom::Phone && size.width > size.height &&
                       size.height > 0;
  return {size.width, compact ? kNavigationBarCompactHeight : kNavigationBarHeight};
}

void NavigationBar::layoutSubviews() {
  // Views placed earlier are removed first so that repeated layouts do not pile them up.
  for (auto& v : placedViews_) v->removeFromSuperview();
  placedViews_.clear();
  auto top = topItem();
  if (!top) return;
  for (const auto& p : placedItems()) {
    if (!p.item || !p.item->customView()) continue;
    auto view = p.item->customView();
    // A custom view keeps its own size and takes only the placed origin.
    view->setFrame(Rect{p.frame.origin, view->frame().size});
    addSubview(view);
    placedViews_.push_back(view);
  }
  if (auto titleView = top->titleView()) {
    const Rect f = titleView->frame();
    // The title view is centred on the whole bar, whatever the items take.
    titleView->setFrame(Rect{(bounds().size.width - f.width()) / 2, (bounds().size.height - f.height()) / 2,
                             f.width(), f.height()});
    addSubview(titleView);
    placedViews_.push_back(titleView);
  }
}

void NavigationBar::draw(GraphicsContext& context, const Rect&) {
  const Rect b = bounds();
  // A bar right under the status bar also colours the status bar.
  const bool underStatusBar = window() && std::abs(convertPointTo(bounds().origin, nullptr).y - 20) < 0.5;
  const double extra = underStatusBar ? 20 : 0;
  Color background = barTint_.value_or(style_ == BarStyle::Black ? Color::grey(0.1) : Color::grey(0.97));
  context.setFillColor(background);
  context.fillRect(Rect{0, -extra, b.size.width, b.size.height + extra});
  context.setFillColor(Color::grey(0.7));
  context.fillRect(Rect{0, b.size.height - 0.5, b.size.width, 0.5});

  const Color text = style_ == BarStyle::Black ? Color::white() : Color::black();
  const auto placed = placedItems();
  double leftEnd = kEdge, rightStart = b.size.width - kEdge;
  for (const auto& p : placed) {
    // Items left of the middle push leftEnd right and the others pull rightStart left; together
    // they bound the room left for the title.
    if (p.frame.midX() < b.size.width / 2) leftEnd = std::max(leftEnd, p.frame.maxX() + kSpacing);
    else rightStart = std::min(rightStart, p.frame.minX() - kSpacing);
    if (p.item && p.item->customView()) continue;
    // A disabled item is grey, whatever tint it has.
    const Color tint = p.item && !p.item->isEnabled() ? Color::grey(0.6)
                       : p.item && p.item->tintColor() ? *p.item->tintColor()
                                                       : tintColor();
    context.setFillColor(tint);
    Rect textRect = p.frame;
    if (!p.item) {
      // The back chevron.
      context.setStrokeColor(tint);
      context.setLineWidth(2.5);
      context.setLineCap(LineCap::Round);
      context.setLineJoin(LineJoin::Round);
      const double midY = p.frame.midY();
      context.beginPath();
      context.moveTo(Point{p.frame.minX() + 10, midY - 7});
      context.lineTo(Point{p.frame.minX() + 3, midY});
      context.lineTo(Point{p.frame.minX() + 10, midY + 7});
      context.strokePath();
      // The text starts 12 points right of the chevron.
      textRect = Rect{p.frame.minX() + 12, p.frame.minY(), p.frame.width() - 12, p.frame.height()};
    }
    // An item with an image and no title draws only the image, centred, with no text.
    if (p.item && p.item->image() && p.item->displayTitle().empty()) {
      const Size s = p.item->image()->size();
      context.drawImage(*p.item->image(), Rect{p.frame.midX() - s.width / 2, p.frame.midY() - s.height / 2,
                                               s.width, s.height});
      continue;
    }
    const Font font = itemFont(p.item.get());
    const double lineHeight = font.lineHeight();
    context.drawText(p.text, Rect{textRect.minX(), textRect.midY() - lineHeight / 2, textRect.width(), lineHeight + 1},
                     font, TextAlignment::Center, LineBreakMode::TruncatingTail, 1);
  }
  auto top = topItem();
  if (top && !top->titleView() && !top->title().empty()) {
    const Font font = Font::boldSystemFont(17);
    // Centred on the bar when it fits between the items, else in the gap.
    const double width = textSize(top->title(), font).width;
    double x = (b.size.width - width) / 2;
    // On a 320 bar, a 100-point title starts at x = 110; if leftEnd is 120, it moves to 120 and is
    // cut off at rightStart.
    if (x < leftEnd || x + width > rightStart) x = leftEnd;
    const double available = std::max(0.0, std::min(width, rightStart - x));
    context.setFillColor(text);
    context.drawText(top->title(), Rect{x, (b.size.height - font.lineHeight()) / 2, available, font.lineHeight() + 1},
                     font, TextAlignment::Center, LineBreakMode::TruncatingTail, 1);
  }
}

std::string NavigationBar::printedText() const {
  std::string line = "navigation bar:";
  auto top = topItem();
  if (!top) return line + " (empty)";
  // The back button prints as "[< title]". An item with no text is named by its custom view or
  // image, plus its accessibility label when it has one.
  const auto describe = [](const Placed& p) {
    if (!p.item) return " [< " + p.text + "]";
    std::string text = p.text.empty() ? (p.item->customView() ? "custom view" : p.item->image() ? "image" : "")
                                      : p.text;
    if (p.text.empty() && !p.item->accessibilityLabel().empty())
      text += " " + quotedForPrinting(p.item->accessibilityLabel());
    return " [" + text + "]" + (p.item->isEnabled() ? "" : " (disabled)");
  };
  auto placed = placedItems();
  // Sorted by x so that the printed order follows the screen, since placedItems adds right items
  // from the right.
  std::sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) { return a.frame.minX() < b.frame.minX(); });
  const double middle = bounds().size.width / 2;
  // Items left of the middle print before the title and the rest after it, as in "navigation bar:
  // \"Contacts\" [Cancel]".
  for (const auto& p : placed)
    if (p.frame.midX() < middle) line += describe(p);
  line += top->titleView() ? " (title view)" : " \"" + top->title() + "\"";
  for (const auto& p : placed)
    if (p.frame.midX() >= middle) line += describe(p);
  return line;
}

namespace {

// Searches depth-first and skips hidden views with their subviews. The first bar holding the item
// gives its frame, converted with a null target view.
std::optional<Rect> frameOfBarItemIn(const View& view, const BarButtonItem& item) {
  if (view.isHidden()) return std::nullopt;
  if (const auto* bar = dynamic_cast<const NavigationBar*>(&view)) {
    for (const auto& placed : bar->placedItems())
      if (placed.item.get() == &item) return bar->convertRectTo(placed.frame, nullptr);
  }
  for (const auto& child : view.subviews())
    if (auto found = frameOfBarItemIn(*child, item)) return found;
  return std::nullopt;
}

}  // namespace

std::optional<Rect> frameOfBarButtonItemOnScreen(const BarButtonItem& item) {
  // Windows are searched in the application's order, and the first match wins.
  for (const auto& window : Application::sharedApplication().windows())
    if (auto found = frameOfBarItemIn(*window, item)) return found;
  return std::nullopt;
}

}  // namespace platform
