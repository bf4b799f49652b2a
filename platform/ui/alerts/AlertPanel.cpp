/*
 * Keeps one shared alert-level window whose panels list is the stack of shown panels, bottom
 * first; the window is made on the first presentPanel and dropped only by removeAllPanels.
 * presentPanel pushes a panel, sizes the window to the key window, lays it out at once and makes
 * it key. removePanel erases the panel, then either hides the emptied window or lays it out again
 * so the panel below reappears. layoutSubviews places every panel and shows only the last, and
 * isVisible and isTopPanel read the same list.
 */
#include "platform/ui/alerts/AlertPanel.h"

#include <algorithm>

#include "platform/core/Strings.h"
#include "platform/ui/views/Application.h"
#include "platform/ui/base/MainThread.h"
#include "platform/ui/views/Window.h"

namespace platform {

// The alert-level window: places its panels whenever its size changes and
// shows only the top one.
class AlertPanelWindow : public Window {
 public:
  AlertPanelWindow() { setWindowLevel(kWindowLevelAlert); }
  void layoutSubviews() override {
    for (auto& panel : panels) {
      // Each panel is placed by its own placement for the window's current size, then every panel
      // but the last is hidden.
      panel->setFrame(panel->placement(bounds().size));
      panel->setHidden(panel != panels.back());
    }
    // With no panels the backdrop is clear; otherwise the top panel alone decides whether it is
    // dimmed.
    const bool dims = !panels.empty() && panels.back()->dimsWhatLiesBelow();
    setBackgroundColor(dims ? Color::black().withAlpha(0.4) : Color::clear());
  }
  std::vector<std::shared_ptr<AlertPanel>> panels;
};

namespace {

// A reference to one function-local static, so callers can create or reset the window in place.
std::shared_ptr<AlertPanelWindow>& sharedWindow() {
  static std::shared_ptr<AlertPanelWindow> window;
  return window;
}

}  // namespace

std::vector<std::shared_ptr<AlertPanel>> AlertPanel::shownPanels() {
  auto& window = sharedWindow();
  return window ? window->panels : std::vector<std::shared_ptr<AlertPanel>>{};
}

std::shared_ptr<Window> AlertPanel::alertWindow() {
  auto& window = sharedWindow();
  // Null also while the window is kept but empty, after removePanel has hidden it.
  return window && !window->panels.empty() ? window : nullptr;
}

void AlertPanel::removeAllPanels() {
  auto& window = sharedWindow();
  if (!window) return;
  // Panels are taken off without any delegate call, and resetting the pointer makes the next
  // presentPanel build a new window.
  for (auto& panel : window->panels) panel->removeFromSuperview();
  window->panels.clear();
  window->setHidden(true);
  window.reset();
}

bool AlertPanel::isVisible() const {
  const auto panels = shownPanels();
  // Identity by raw pointer, so a second panel with the same titles does not count.
  return std::any_of(panels.begin(), panels.end(), [this](const auto& p) { return p.get() == this; });
}

bool AlertPanel::isTopPanel() const {
  const auto panels = shownPanels();
  return !panels.empty() && panels.back().get() == this;
}

void AlertPanel::setTitle(std::string_view title) { title_ = toValidUtf8(title); }

int AlertPanel::addButtonWithTitle(std::string_view title) {
  buttons_.push_back(toValidUtf8(title));
  // The new button's index is the count less one: with three buttons already, it answers 3.
  return numberOfButtons() - 1;
}

std::string AlertPanel::buttonTitleAtIndex(int index) const {
  return index >= 0 && index < numberOfButtons() ? buttons_[static_cast<std::size_t>(index)] : std::string();
}

std::optional<int> AlertPanel::buttonIndexTitled(const std::string& title) const {
  // The lowest index wins when titles repeat.
  const auto titles = buttonTitles();
  for (std::size_t i = 0; i < titles.size(); ++i)
    if (titles[i] == title) return static_cast<int>(i);
  return std::nullopt;
}

bool AlertPanel::presentPanel() {
  checkMainThread("AlertPanel::presentPanel");
  // A panel already on the stack is not pushed a second time.
  if (isVisible()) return false;
  auto& window = sharedWindow();
  if (!window) window = std::make_shared<AlertPanelWindow>();
  // The alert window takes the size of the screen's window (it may be turned).
  if (auto key = Application::sharedApplication().keyWindow(); key && key != window) window->setFrame(key->frame());
  // shared_from_this needs the panel to be owned by a shared_ptr before it is shown.
  auto self = std::static_pointer_cast<AlertPanel>(shared_from_this());
  window->panels.push_back(self);
  window->addSubview(self);
  // Laying out now gives the panel its frame before the window is made key and visible.
  window->setNeedsLayout();
  window->layoutIfNeeded();
  window->makeKeyAndVisible();
  return true;
}

bool AlertPanel::removePanel() {
  checkMainThread("AlertPanel::removePanel");
  auto& window = sharedWindow();
  if (!window) return false;
  auto& panels = window->panels;
  auto it = std::find_if(panels.begin(), panels.end(), [this](const auto& p) { return p.get() == this; });
  if (it == panels.end()) return false;
  // Holds a reference so the panel outlives the erase below, where the window's entry may be the
  // last owner, until removeFromSuperview is done.
  auto self = *it;
  endEditing(true);
  panels.erase(it);
  removeFromSuperview();
  // The emptied window is hidden but kept for reuse; otherwise relayout unhides the new top panel
  // and recomputes the backdrop.
  if (panels.empty()) {
    window->setHidden(true);
  } else {
    window->setNeedsLayout();
    window->layoutIfNeeded();
  }
  return true;
}

}  // namespace platform
