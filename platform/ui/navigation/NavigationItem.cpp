/*
 * Builds bar button items of four kinds, runs an item's action on a tap, turns system items into
 * the text a bar shows, and replaces a navigation item's left and right lists. Each factory sets
 * only the fields of its own kind and leaves the rest at their defaults. Only the system factory
 * also sets a style and a key equivalent.
 */
#include "platform/ui/navigation/NavigationItem.h"

#include "platform/ui/base/MainThread.h"

namespace platform {

std::shared_ptr<BarButtonItem> BarButtonItem::withTitle(std::string title, BarButtonItemStyle style) {
  auto item = std::make_shared<BarButtonItem>();
  item->title_ = std::move(title);
  item->style_ = style;
  return item;
}

std::shared_ptr<BarButtonItem> BarButtonItem::withImage(std::shared_ptr<const Image> image, BarButtonItemStyle style) {
  auto item = std::make_shared<BarButtonItem>();
  item->image_ = std::move(image);
  item->style_ = style;
  return item;
}

std::shared_ptr<BarButtonItem> BarButtonItem::system(BarButtonSystemItem which) {
  auto item = std::make_shared<BarButtonItem>();
  item->system_ = which;
  // Only Done gets the Done style. Done and Cancel both answer Escape, so either one closes its
  // screen by that key.
  if (which == BarButtonSystemItem::Done) item->style_ = BarButtonItemStyle::Done;
  if (which == BarButtonSystemItem::Done || which == BarButtonSystemItem::Cancel)
    item->keyEquivalent_ = KeyEquivalent::Escape;
  return item;
}

std::shared_ptr<BarButtonItem> BarButtonItem::withCustomView(std::shared_ptr<View> view) {
  auto item = std::make_shared<BarButtonItem>();
  item->customView_ = std::move(view);
  return item;
}

void BarButtonItem::activate() {
  checkMainThread("BarButtonItem::activate");
  // A disabled item ignores taps; its action does not run.
  if (!enabled_) return;
  // Holding a shared pointer keeps the item alive while its action runs, even if the action drops
  // every other reference to it.
  auto self = shared_from_this();
  // The 1 matches the one that setTarget registers the pair under.
  targets_.send(*this, 1);
}

std::string BarButtonItem::displayTitle() const {
  // An explicit title wins, even for a system item; an item that is not a system item and has no
  // title yields an empty string. For example, system(Add) shows "+", but after setTitle("New") it
  // shows "New".
  if (!title_.empty() || !system_) return title_;
  switch (*system_) {
    case BarButtonSystemItem::Done: return "Done";
    case BarButtonSystemItem::Cancel: return "Cancel";
    case BarButtonSystemItem::Edit: return "Edit";
    case BarButtonSystemItem::Save: return "Save";
    case BarButtonSystemItem::Add: return "+";
    case BarButtonSystemItem::Undo: return "Undo";
    case BarButtonSystemItem::Redo: return "Redo";
    case BarButtonSystemItem::Refresh: return "\xe2\x86\xbb";       // ↻
    case BarButtonSystemItem::Stop: return "\xe2\x9c\x95";          // ✕
    case BarButtonSystemItem::Action: return "Action";
    case BarButtonSystemItem::Trash: return "Trash";
    case BarButtonSystemItem::Search: return "Search";
    case BarButtonSystemItem::Compose: return "Compose";
    case BarButtonSystemItem::Reply: return "Reply";
    case BarButtonSystemItem::Play: return "\xe2\x96\xb6";  // ▶
    case BarButtonSystemItem::Pause: return "Pause";
    case BarButtonSystemItem::Camera: return "Camera";
    case BarButtonSystemItem::Bookmarks: return "Bookmarks";
    case BarButtonSystemItem::Organize: return "Organize";
    case BarButtonSystemItem::Rewind: return "Rewind";
    case BarButtonSystemItem::FastForward: return "Fast Forward";
    // Page curl and the two spacers show no text.
    case BarButtonSystemItem::PageCurl: return "";
    case BarButtonSystemItem::FlexibleSpace:
    case BarButtonSystemItem::FixedSpace: return "";
  }
  return "";
}

void NavigationItem::setLeftBarButtonItem(std::shared_ptr<BarButtonItem> item, bool) {
  // A null item empties the list instead of storing null, so leftBarButtonItem() then returns
  // null.
  left_.clear();
  if (item) left_.push_back(std::move(item));
}

void NavigationItem::setLeftBarButtonItems(std::vector<std::shared_ptr<BarButtonItem>> items, bool) {
  // The new list replaces the old one as given, null entries included.
  left_ = std::move(items);
}

void NavigationItem::setRightBarButtonItem(std::shared_ptr<BarButtonItem> item, bool) {
  right_.clear();
  // As on the left, a null item leaves no right items.
  if (item) right_.push_back(std::move(item));
}

void NavigationItem::setRightBarButtonItems(std::vector<std::shared_ptr<BarButtonItem>> items, bool) {
  right_ = std::move(items);
}

void NavigationItem::setHidesBackButton(bool hides, bool) { hidesBack_ = hides; }

}  // namespace platform
