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
#include "platform/ui/navigation/NavigationBar.h"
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


void collectTextFields(View& view, std::vector<std::shared_ptr<TextField>>& out) {
  if (view.isHidden() || !view.isUserInteractionEnabled()) return;
  if (auto field = std::dynamic_pointer_cast<TextField>(view.shared_from_this()); field && field->isEnabled())
    out.push_back(field);
  for (const auto& child : view.subviews()) collectTextFields(*child, out);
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
  return input && input->pressReturn();
}

bool InputMapper::pressTab() {
  auto key = Application::sharedApplication().keyWindow();
  if (!key) return false;
  key->layoutIfNeeded();
  std::vector<std::shared_ptr<TextField>> fields;
  collectTextFields(*key, fields);
  if (fields.empty()) return false;
  const auto responder = key->firstResponder();
  auto current = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f == responder; });
  const auto next = current == fields.end() || std::next(current) == fields.end() ? fields.begin() : std::next(current);
  if (*next == responder) return false;
  (*next)->tap();
  return true;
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
  return false;
}

}  // namespace platform
