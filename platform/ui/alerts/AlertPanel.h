#pragma once
// AlertPanel is what alert views and action sheets have in common: they
// show above every screen, in a window of the alert level that dims what
// lies below and takes the keyboard while a panel is up. Panels stack: the
// last one shown is on top, and the one below comes back when it goes. The
// window holds each panel while it is shown. Main thread only.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <string_view>

#include "platform/ui/views/View.h"

namespace platform {

class Window;

class AlertPanel : public View {
 public:
  // The panels shown, bottom first.
  static std::vector<std::shared_ptr<AlertPanel>> shownPanels();
  // The alert-level window, while a panel is shown.
  static std::shared_ptr<Window> alertWindow();
  // Takes every panel away without telling anyone. For tests.
  static void removeAllPanels();

  bool isVisible() const;
  const std::string& title() const { return title_; }
  void setTitle(std::string_view title);
  // Appends a button; answers its index.
  int addButtonWithTitle(std::string_view title);
  int numberOfButtons() const { return static_cast<int>(buttons_.size()); }
  // Empty for an index with no button.
  std::string buttonTitleAtIndex(int index) const;
  // Titles of the buttons, by index.
  const std::vector<std::string>& buttonTitles() const { return buttons_; }
  // -1 when there is none.
  int cancelButtonIndex() const { return cancelIndex_; }
  void setCancelButtonIndex(int index) { cancelIndex_ = index; }
  // The user taps the button (its delegate hears of it and the panel goes).
  // False when there is no such button, it is disabled or the panel is
  // not on top.
  virtual bool tapButton(int index) = 0;
  // The index of the button with this title, if any.
  std::optional<int> buttonIndexTitled(const std::string& title) const;
  // The button drawn at `point` (in the panel's bounds), if any: where a
  // pointer's tap lands.
  virtual std::optional<int> buttonIndexAtPoint(Point point) const = 0;
  // The band the button is drawn in (in the panel's bounds); none for an
  // index not shown. A desktop keyboard rings it.
  virtual std::optional<Rect> buttonFrame(int index) const = 0;
  // Whether what lies below is dimmed while this panel is on top.
  virtual bool dimsWhatLiesBelow() const { return true; }

 protected:
  explicit AlertPanel(Rect frame = {}) : View(frame) {}
  // Where the panel goes in a window of this size.
  virtual Rect placement(Size window) const = 0;
  // Shows the panel on top; false when it was already shown.
  bool presentPanel();
  // Takes the panel away; false when it was not shown.
  bool removePanel();
  bool isTopPanel() const;

  std::string title_;
  std::vector<std::string> buttons_;
  int cancelIndex_ = -1;

 private:
  friend class AlertPanelWindow;
};

}  // namespace platform
