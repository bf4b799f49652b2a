#include "platform/ui/driver/InputMapper.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Weak.h"
#include "platform/ui/views/Application.h"
#include "platform/ui/base/MainThread.h"
#include "platform/ui/alerts/AlertPanel.h"
#include "platform/ui/controls/Control.h"
#include "platform/ui/controls/TextField.h"
#include "platform/ui/controls/TextInput.h"
#include "platform/ui/controls/TextView.h"
#include "platform/ui/driver/ScreenRenderer.h"
#include "platform/ui/navigation/NavigationBar.h"
#include "platform/ui/navigation/NavigationController.h"
#include "platform/ui/navigation/ViewController.h"
#include "platform/ui/navigation/NavigationItem.h"
#include "platform/ui/navigation/PopoverController.h"
#include "platform/ui/tables/CollectionView.h"
#include "platform/ui/tables/TableView.h"
#include "platform/ui/views/GestureRecognizer.h"
#include "platform/ui/views/ScrollView.h"
#include "platform/ui/views/WebView.h"
#include "platform/ui/views/Window.h"

namespace platform {

namespace {

// The frontmost view at `point`, in the windows as they are shown: laid
// out first, since a table reloaded since the last frame may hold cells not
// yet placed.
std::shared_ptr<View> frontmostViewAt(Point point) {
  auto windows = Application::sharedApplication().windows();
  for (const auto& window : windows) window->layoutIfNeeded();
  for (auto it = windows.rbegin(); it != windows.rend(); ++it)
    if (auto hit = (*it)->hitTest(point)) return hit;
  return nullptr;
}

std::shared_ptr<ScrollView> scrollingViewAt(Point point) {
  for (auto view = frontmostViewAt(point); view; view = view->superview())
    if (auto scroll = std::dynamic_pointer_cast<ScrollView>(view); scroll && scroll->isScrollEnabled()) return scroll;
  return nullptr;
}

std::shared_ptr<LongPressGestureRecognizer> longPressRecognizerAt(Point point) {
  for (auto view = frontmostViewAt(point); view; view = view->superview())
    for (const auto& recognizer : view->gestureRecognizers())
      if (auto press = std::dynamic_pointer_cast<LongPressGestureRecognizer>(recognizer); press && press->isEnabled())
        return press;
  return nullptr;
}


// The controls a keyboard can reach in `view`, in tree order: shown,
// enabled and on the window. A control's own parts are not reached apart.
void collectControls(View& view, const Rect& windowBounds, std::vector<std::shared_ptr<Control>>& out) {
  if (view.isHidden() || view.alpha() < 0.01 || !view.isUserInteractionEnabled()) return;
  if (auto control = std::dynamic_pointer_cast<Control>(view.shared_from_this())) {
    const Rect inWindow = control->convertRectTo(control->bounds(), nullptr);
    const Point middle{inWindow.minX() + inWindow.width() / 2, inWindow.minY() + inWindow.height() / 2};
    if (control->isEnabled() && windowBounds.contains(middle)) out.push_back(control);
    return;
  }
  for (const auto& child : view.subviews()) collectControls(*child, windowBounds, out);
}

// The key window's controls in reading order: by line, then from the left.
std::vector<std::shared_ptr<Control>> keyboardControls(Window& window) {
  window.layoutIfNeeded();
  std::vector<std::shared_ptr<Control>> controls;
  collectControls(window, window.bounds(), controls);
  const auto top = [](const Control& c) { return c.convertRectTo(c.bounds(), nullptr).origin; };
  std::stable_sort(controls.begin(), controls.end(), [&](const auto& a, const auto& b) {
    const Point p = top(*a), q = top(*b);
    if (std::abs(p.y - q.y) > 4) return p.y < q.y;
    return p.x < q.x;
  });
  return controls;
}

// The screen the key window shows: what its root presents, down through
// navigation.
std::shared_ptr<ViewController> visibleScreenOf(const Window& window) {
  auto controller = std::dynamic_pointer_cast<ViewController>(window.rootViewController());
  while (controller) {
    if (auto presented = controller->presentedViewController(); presented && presented != controller)
      controller = presented;
    else if (auto nav = std::dynamic_pointer_cast<NavigationController>(controller); nav && nav->topViewController())
      controller = nav->topViewController();
    else
      break;
  }
  return controller;
}

// The shown control of the key window that answers to `key`.
bool tapKeyEquivalent(KeyEquivalent key) {
  auto window = Application::sharedApplication().keyWindow();
  if (!window) return false;
  for (const auto& control : keyboardControls(*window))
    if (control->answersTo(key)) {
      control->tap();
      return true;
    }
  return false;
}

// A tap on `view` (the frontmost at `point`) or the nearest of its
// ancestors that takes one.
bool tapView(const std::shared_ptr<View>& hit, Point point) {
  for (auto view = hit; view; view = view->superview()) {
    if (auto* panel = dynamic_cast<AlertPanel*>(view.get())) {
      const auto index = panel->buttonIndexAtPoint(panel->convertPointFrom(point, nullptr));
      return index && panel->tapButton(*index);
    }
    if (PopoverController::isPopoverSurroundings(*view)) {
      const auto popovers = PopoverController::visiblePopovers();
      return !popovers.empty() && popovers.back()->tapOutside();
    }
    if (auto* control = dynamic_cast<Control*>(view.get())) {
      if (!control->isEnabled()) return false;
      control->tap();
      return true;
    }
    if (auto* web = dynamic_cast<WebView*>(view.get())) return web->tapAt(web->convertPointFrom(point, nullptr));
    if (auto* text = dynamic_cast<TextView*>(view.get()); text && text->isEditable()) {
      text->tap();
      return true;
    }
    for (const auto& recognizer : view->gestureRecognizers())
      if (dynamic_cast<TapGestureRecognizer*>(recognizer.get()) && recognizer->isEnabled()) {
        recognizer->perform(GestureRecognizerState::Ended, point);
        return true;
      }
    if (auto* table = dynamic_cast<TableView*>(view.get())) {
      if (auto path = table->indexPathForRowAtPoint(table->convertPointFrom(point, nullptr)))
        return table->tapRow(*path);
      return false;
    }
    if (auto* collection = dynamic_cast<CollectionView*>(view.get())) {
      if (auto path = collection->indexPathForItemAtPoint(collection->convertPointFrom(point, nullptr)))
        return collection->tapItem(*path);
      return false;
    }
    if (auto* bar = dynamic_cast<NavigationBar*>(view.get())) {
      const Point local = bar->convertPointFrom(point, nullptr);
      for (const auto& placed : bar->placedItems()) {
        if (!placed.frame.contains(local)) continue;
        if (!placed.item) return bar->tapBackButton();
        if (!placed.item->isEnabled()) return false;
        placed.item->activate();
        return true;
      }
      return false;
    }
  }
  return false;
}

}  // namespace

InputMapper::~InputMapper() {
  if (longPressTimer_) longPressTimer_->invalidate();
}

// --- The pointer

void InputMapper::press(Point point) {
  checkMainThread("InputMapper::press");
  endPress();
  gesture_ = Gesture::Pressed;
  pressedAt_ = point;
  startLongPressTimer();
}

void InputMapper::startLongPressTimer() {
  auto recognizer = longPressRecognizerAt(pressedAt_);
  if (!recognizer) return;
  longPress_ = recognizer;
  const Duration hold = recognizer->minimumPressDuration() > Duration(0) ? recognizer->minimumPressDuration()
                                                                          : Duration(kDefaultLongPressDuration);
  longPressTimer_ = RunLoop::main()->schedule(hold, [this] { fireLongPress(); });
}

void InputMapper::fireLongPress() {
  longPressTimer_.reset();
  if (gesture_ != Gesture::Pressed) return;
  auto recognizer = longPress_.lock();
  if (!recognizer) return;
  gesture_ = Gesture::LongPressed;
  recognizer->perform(GestureRecognizerState::Began, pressedAt_);
}

void InputMapper::move(Point point) {
  checkMainThread("InputMapper::move");
  if (gesture_ == Gesture::Pressed) {
    if (std::hypot(point.x - pressedAt_.x, point.y - pressedAt_.y) <= kTouchSlop) return;
    if (longPressTimer_) longPressTimer_->invalidate();
    longPressTimer_.reset();
    auto scroll = scrollingViewAt(pressedAt_);
    if (!scroll) {
      // A press that wandered off is no tap, and there is nothing to drag.
      gesture_ = Gesture::None;
      return;
    }
    gesture_ = Gesture::Dragging;
    dragged_ = scroll;
    dragStartOffset_ = scroll->contentOffset();
  }
  if (gesture_ != Gesture::Dragging) return;
  if (auto scroll = dragged_.lock())
    scroll->dragTo(Point{dragStartOffset_.x - (point.x - pressedAt_.x), dragStartOffset_.y - (point.y - pressedAt_.y)});
}

void InputMapper::release(Point point) {
  checkMainThread("InputMapper::release");
  // The pointer may have moved since its last motion.
  if (gesture_ == Gesture::Pressed || gesture_ == Gesture::Dragging) move(point);
  if (gesture_ == Gesture::Pressed) {
    endPress();
    (void)tapAt(pressedAt_);
    return;
  }
  if (gesture_ == Gesture::LongPressed)
    if (auto recognizer = longPress_.lock()) recognizer->perform(GestureRecognizerState::Ended, point);
  endPress();
}

void InputMapper::cancel() {
  if (gesture_ == Gesture::LongPressed)
    if (auto recognizer = longPress_.lock()) recognizer->perform(GestureRecognizerState::Cancelled, pressedAt_);
  endPress();
}

void InputMapper::endPress() {
  if (longPressTimer_) longPressTimer_->invalidate();
  longPressTimer_.reset();
  longPress_.reset();
  dragged_.reset();
  gesture_ = Gesture::None;
}

void InputMapper::scrollWheel(Point point, double notchesX, double notchesY) {
  checkMainThread("InputMapper::scrollWheel");
  auto scroll = scrollingViewAt(point);
  if (!scroll) return;
  const Point offset = scroll->contentOffset();
  scroll->dragTo(Point{offset.x + notchesX * kWheelStep, offset.y + notchesY * kWheelStep});
}

bool InputMapper::tapAt(Point point) {
  checkMainThread("InputMapper::tapAt");
  auto hit = frontmostViewAt(point);
  return hit && tapView(hit, point);
}

// --- The keyboard

bool InputMapper::commitText(std::string_view text) {
  auto [view, input] = editingTextInput();
  return input && input->insertText(text);
}

bool InputMapper::backspace() {
  auto [view, input] = editingTextInput();
  return input && input->deleteBackward();
}

bool InputMapper::pressReturn() {
  auto [view, input] = editingTextInput();
  if (input) return input->pressReturn();
  // On an alert, its only button, or its one button besides the cancel
  // button (a confirmation); with more to choose from, nothing.
  if (const auto panels = AlertPanel::shownPanels(); !panels.empty()) {
    const auto& panel = panels.back();
    if (panel->numberOfButtons() == 1) return panel->tapButton(0);
    const int cancel = panel->cancelButtonIndex();
    if (cancel < 0 || panel->numberOfButtons() != 2) return false;
    return panel->tapButton(cancel == 0 ? 1 : 0);
  }
  if (auto focused = std::dynamic_pointer_cast<Control>(focused_.lock());
      focused && focused->window() && !focused->isHidden() && focused->isEnabled()) {
    focused->tap();
    return true;
  }
  return tapKeyEquivalent(KeyEquivalent::Return);
}

bool InputMapper::pressTab(Direction direction) {
  auto key = Application::sharedApplication().keyWindow();
  if (!key) return false;
  auto controls = keyboardControls(*key);
  if (controls.empty()) return false;
  if (direction == Direction::Backwards) std::reverse(controls.begin(), controls.end());
  const auto responder = key->firstResponder();
  const auto focused = focused_.lock();
  auto current = std::find_if(controls.begin(), controls.end(), [&](const auto& c) {
    return c == responder || (!responder && c == focused);
  });
  const auto next = current == controls.end() || std::next(current) == controls.end() ? controls.begin()
                                                                                       : std::next(current);
  if (*next == responder) return false;
  if (auto field = std::dynamic_pointer_cast<TextField>(*next)) {
    focused_.reset();
    field->tap();
  } else {
    // The field that was editing lets the keyboard go to the control.
    if (responder) (void)key->endEditing(true);
    focused_ = *next;
  }
  setKeyboardFocusView(focused_);
  return true;
}

InputMapper::ScreenFocus InputMapper::focusNewScreen() {
  auto key = Application::sharedApplication().keyWindow();
  auto screen = key ? visibleScreenOf(*key) : nullptr;
  if (!screen || screen == seenScreen_.lock()) return ScreenFocus::Unchanged;
  if (!screen->isViewLoaded() || !screen->view()->window()) return ScreenFocus::NotYet;
  seenScreen_ = screen;
  focused_.reset();
  setKeyboardFocusView(focused_);
  if (!AlertPanel::shownPanels().empty() || editingTextInput().second) return ScreenFocus::Unchanged;
  for (const auto& control : keyboardControls(*key))
    if (auto field = std::dynamic_pointer_cast<TextField>(control); field && field->isDescendantOf(*screen->view())) {
      field->tap();
      return ScreenFocus::Focused;
    }
  // Without a field the keyboard starts at the screen's main action, ringed
  // so that a person sees what Return does.
  for (const auto& control : keyboardControls(*key))
    if (control->answersTo(KeyEquivalent::Return) && control->isDescendantOf(*screen->view())) {
      focused_ = control;
      setKeyboardFocusView(focused_);
      return ScreenFocus::Focused;
    }
  return ScreenFocus::Unchanged;
}

bool InputMapper::pressEscape() {
  const auto panels = AlertPanel::shownPanels();
  if (!panels.empty()) {
    const auto& panel = panels.back();
    if (panel->cancelButtonIndex() >= 0) return panel->tapButton(panel->cancelButtonIndex());
    return panel->numberOfButtons() == 1 && panel->tapButton(0);
  }
  auto windows = Application::sharedApplication().windows();
  for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
    NavigationBar* found = nullptr;
    std::function<bool(View&)> visit = [&](View& view) {
      if (view.isHidden()) return false;
      if (auto* bar = dynamic_cast<NavigationBar*>(&view); bar && bar->backButtonTitle()) {
        found = bar;
        return true;
      }
      for (const auto& child : view.subviews())
        if (visit(*child)) return true;
      return false;
    };
    if (visit(**it)) return found->tapBackButton();
  }
  return tapKeyEquivalent(KeyEquivalent::Escape);
}

}  // namespace platform
