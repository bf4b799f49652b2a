#pragma once
// BarButtonItem is a button in a navigation bar (or a toolbar): a title, an
// image, one of the platform's system items ("Done", "Cancel", ...) or a
// custom view, with one target and action (held weakly).
// NavigationItem is what a navigation bar shows for one screen: its title
// (or a title view), the items on the left and right, and the back item
// that the next screen's bar shows to come back. Main thread only.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/drawing/Color.h"
#include "platform/ui/views/KeyEquivalent.h"
#include "platform/ui/views/TargetAction.h"

namespace platform {

class Image;
class View;

// The platform's numbers.
enum class BarButtonItemStyle { Plain = 0, Bordered = 1, Done = 2 };
enum class BarButtonSystemItem {
  Done = 0, Cancel = 1, Edit = 2, Save = 3, Add = 4, FlexibleSpace = 5, FixedSpace = 6, Compose = 7,
  Reply = 8, Action = 9, Organize = 10, Bookmarks = 11, Search = 12, Refresh = 13, Stop = 14, Camera = 15,
  Trash = 16, Play = 17, Pause = 18, Rewind = 19, FastForward = 20, Undo = 21, Redo = 22, PageCurl = 23,
};

class BarButtonItem : public std::enable_shared_from_this<BarButtonItem> {
 public:
  BarButtonItem() = default;
  BarButtonItem(const BarButtonItem&) = delete;
  BarButtonItem& operator=(const BarButtonItem&) = delete;

  static std::shared_ptr<BarButtonItem> withTitle(std::string title, BarButtonItemStyle style = BarButtonItemStyle::Plain);
  static std::shared_ptr<BarButtonItem> withImage(std::shared_ptr<const Image> image,
                                                  BarButtonItemStyle style = BarButtonItemStyle::Plain);
  static std::shared_ptr<BarButtonItem> system(BarButtonSystemItem item);
  static std::shared_ptr<BarButtonItem> withCustomView(std::shared_ptr<View> view);

  // One target and action: setting replaces the previous pair.
  template <class T, class Action>
  void setTarget(const std::shared_ptr<T>& target, Action action) {
    targets_ = {};
    targets_.add(target, action, 1);
  }
  // The user taps the item: its action runs (nothing while disabled).
  void activate();

  const std::string& title() const { return title_; }
  void setTitle(std::string title) { title_ = std::move(title); }
  // What the bar shows as text: the title, else the system item's text.
  std::string displayTitle() const;
  const std::shared_ptr<const Image>& image() const { return image_; }
  void setImage(std::shared_ptr<const Image> image) { image_ = std::move(image); }
  BarButtonItemStyle style() const { return style_; }
  void setStyle(BarButtonItemStyle style) { style_ = style; }
  std::optional<BarButtonSystemItem> systemItem() const { return system_; }
  const std::shared_ptr<View>& customView() const { return customView_; }
  void setCustomView(std::shared_ptr<View> view) { customView_ = std::move(view); }
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled) { enabled_ = enabled; }
  int tag() const { return tag_; }
  void setTag(int tag) { tag_ = tag; }
  double width() const { return width_; }
  void setWidth(double width) { width_ = width; }
  const std::optional<Color>& tintColor() const { return tint_; }
  void setTintColor(std::optional<Color> tint) { tint_ = std::move(tint); }
  // What a screen reader says for an item shown as an image alone.
  const std::string& accessibilityLabel() const { return accessibilityLabel_; }
  void setAccessibilityLabel(std::string label) { accessibilityLabel_ = std::move(label); }
  // The key that activates the item on a desktop: the system's Done and
  // Cancel close their screen by Escape unless told otherwise.
  KeyEquivalent keyEquivalent() const { return keyEquivalent_; }
  void setKeyEquivalent(KeyEquivalent keys) { keyEquivalent_ = keys; }
  bool answersTo(KeyEquivalent key) const { return keyEquivalentIncludes(keyEquivalent_, key); }

 private:
  std::string title_;
  std::shared_ptr<const Image> image_;
  BarButtonItemStyle style_ = BarButtonItemStyle::Plain;
  std::optional<BarButtonSystemItem> system_;
  std::shared_ptr<View> customView_;
  bool enabled_ = true;
  int tag_ = 0;
  double width_ = 0;
  std::optional<Color> tint_;
  std::string accessibilityLabel_;
  KeyEquivalent keyEquivalent_ = KeyEquivalent::None;
  TargetActions<BarButtonItem> targets_;
};

class NavigationItem {
 public:
  explicit NavigationItem(std::string title = {}) : title_(std::move(title)) {}

  const std::string& title() const { return title_; }
  void setTitle(std::string title) { title_ = std::move(title); }
  const std::shared_ptr<View>& titleView() const { return titleView_; }
  void setTitleView(std::shared_ptr<View> view) { titleView_ = std::move(view); }
  const std::string& prompt() const { return prompt_; }
  void setPrompt(std::string prompt) { prompt_ = std::move(prompt); }

  std::shared_ptr<BarButtonItem> leftBarButtonItem() const { return left_.empty() ? nullptr : left_.front(); }
  void setLeftBarButtonItem(std::shared_ptr<BarButtonItem> item, bool animated = false);
  const std::vector<std::shared_ptr<BarButtonItem>>& leftBarButtonItems() const { return left_; }
  void setLeftBarButtonItems(std::vector<std::shared_ptr<BarButtonItem>> items, bool animated = false);
  std::shared_ptr<BarButtonItem> rightBarButtonItem() const { return right_.empty() ? nullptr : right_.front(); }
  void setRightBarButtonItem(std::shared_ptr<BarButtonItem> item, bool animated = false);
  const std::vector<std::shared_ptr<BarButtonItem>>& rightBarButtonItems() const { return right_; }
  void setRightBarButtonItems(std::vector<std::shared_ptr<BarButtonItem>> items, bool animated = false);

  // The item the next screen's bar shows to come back here; when unset,
  // that bar shows this item's title (or "Back" without one).
  const std::shared_ptr<BarButtonItem>& backBarButtonItem() const { return back_; }
  void setBackBarButtonItem(std::shared_ptr<BarButtonItem> item) { back_ = std::move(item); }
  bool hidesBackButton() const { return hidesBack_; }
  void setHidesBackButton(bool hides, bool animated = false);
  // With left items, whether the back button is still shown beside them.
  bool leftItemsSupplementBackButton() const { return supplementBack_; }
  void setLeftItemsSupplementBackButton(bool on) { supplementBack_ = on; }

 private:
  std::string title_;
  std::shared_ptr<View> titleView_;
  std::string prompt_;
  std::vector<std::shared_ptr<BarButtonItem>> left_;
  std::vector<std::shared_ptr<BarButtonItem>> right_;
  std::shared_ptr<BarButtonItem> back_;
  bool hidesBack_ = false;
  bool supplementBack_ = false;
};

}  // namespace platform
