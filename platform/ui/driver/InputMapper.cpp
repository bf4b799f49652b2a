#include "platform/ui/driver/InputMapper.h"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <utility>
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
#include "platform/ui/tables/TableViewCell.h"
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


// --- Where Tab stops

// One stop with where it is in the window, for reading order.
struct Stop {
  InputMapper::FocusedStop place;
  std::shared_ptr<View> view;
  Rect frame;  // in the window
  bool revealed = true;  // false: a row not yet scrolled into view
};

bool sameStop(const InputMapper::FocusedStop& a, const InputMapper::FocusedStop& b) {
  return a.kind == b.kind && a.view.lock() == b.view.lock() && a.item.lock() == b.item.lock() && a.path == b.path &&
         a.button == b.button;
}

// Shown and taking touches.
bool takesInput(const View& view) { return !view.isHidden() && view.alpha() >= 0.01 && view.isUserInteractionEnabled(); }

Point middleOf(const Rect& r) { return Point{r.minX() + r.width() / 2, r.minY() + r.height() / 2}; }

// A list's rows (or a collection's items) as stops: those on screen where
// their cell takes a tap, those scrolled away held to the list's edge they
// left by, to be looked at once scrolled into view. Only the rows on screen
// are measured, so that a long list costs a key press little.
template <class List>
void collectListStops(List& list, InputMapper::StopKind kind, std::vector<Stop>& out) {
  // What the list shows, in the window: its frame (its bounds move as it
  // scrolls) less its insets (the part under a bar).
  const auto parent = list.superview();
  const Rect frame = parent ? parent->convertRectTo(list.frame(), nullptr) : list.frame();
  const EdgeInsets inset = list.contentInset();
  const Rect visible{frame.minX(), frame.minY() + inset.top, frame.width(),
                     std::max(0.0, frame.height() - inset.top - inset.bottom)};
  std::vector<IndexPath> shown;
  if constexpr (std::is_same_v<List, TableView>) shown = list.indexPathsForVisibleRows();
  else shown = list.indexPathsForVisibleItems();
  std::sort(shown.begin(), shown.end());
  const auto sections = list.numberOfSections();
  for (int section = 0; section < sections; ++section) {
    const int count = [&] {
      if constexpr (std::is_same_v<List, TableView>) return list.numberOfRowsInSection(section);
      else return list.numberOfItemsInSection(section);
    }();
    for (int row = 0; row < count; ++row) {
      const IndexPath path{section, row};
      const auto self = list.shared_from_this();
      if (!std::binary_search(shown.begin(), shown.end(), path)) {
        const double y = !shown.empty() && path < shown.front() ? visible.minY() : visible.maxY() - 1;
        out.push_back(Stop{{kind, self, {}, path, -1}, self, Rect{visible.minX(), y, visible.width(), 0}, false});
        continue;
      }
      Rect place;
      if constexpr (std::is_same_v<List, TableView>) {
        auto cell = list.cellForRowAtIndexPath(path);
        if (cell && cell->selectionStyle() == TableViewCellSelectionStyle::None) continue;
        place = list.convertRectTo(list.rectForRowAtIndexPath(path), nullptr);
      } else {
        place = list.convertRectTo(list.frameForItem(path), nullptr);
      }
      // A row mostly beyond the list's edge (under a bar) counts as scrolled
      // away: held to that edge, and scrolled into view when reached.
      const bool inView = visible.contains(middleOf(place));
      if (!inView) {
        const double y = place.midY() < visible.midY() ? visible.minY() : visible.maxY() - 1;
        place = Rect{visible.minX(), y, visible.width(), 0};
      }
      out.push_back(Stop{{kind, self, {}, path, -1}, self, place, inView});
    }
  }
}

// The stops in `view`, in tree order: shown, enabled and on the window. A
// control's own parts are not reached apart.
void collectStops(View& view, const Rect& windowBounds, std::vector<Stop>& out) {
  if (!takesInput(view)) return;
  auto self = view.shared_from_this();
  if (auto control = std::dynamic_pointer_cast<Control>(self)) {
    const Rect inWindow = control->convertRectTo(control->bounds(), nullptr);
    if (control->isEnabled() && windowBounds.contains(middleOf(inWindow)))
      out.push_back(Stop{{InputMapper::StopKind::Control, control, {}, {}, -1}, control, inWindow});
    return;
  }
  if (auto bar = std::dynamic_pointer_cast<NavigationBar>(self)) {
    for (const auto& placed : bar->placedItems()) {
      if (placed.item && (!placed.item->isEnabled() || placed.item->customView())) continue;
      const auto kind = placed.item ? InputMapper::StopKind::BarItem : InputMapper::StopKind::BackButton;
      out.push_back(Stop{{kind, bar, placed.item, {}, -1}, bar, bar->convertRectTo(placed.frame, nullptr)});
    }
  } else if (auto table = std::dynamic_pointer_cast<TableView>(self); table && table->allowsSelection() &&
                                                                       !table->isEditing()) {
    collectListStops(*table, InputMapper::StopKind::Row, out);
  } else if (auto collection = std::dynamic_pointer_cast<CollectionView>(self);
             collection && collection->allowsSelection()) {
    collectListStops(*collection, InputMapper::StopKind::Item, out);
  }
  for (const auto& child : view.subviews()) collectStops(*child, windowBounds, out);
}

// Reading order: by line (stops whose tops are within a few points share
// one), then from the left; a list's rows keep their order.
void sortInReadingOrder(std::vector<Stop>& stops) {
  std::vector<std::size_t> order(stops.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return stops[a].frame.minY() < stops[b].frame.minY(); });
  std::vector<int> line(stops.size());
  double lineTop = 0;
  int current = -1;
  for (std::size_t i : order) {
    if (current < 0 || stops[i].frame.minY() > lineTop + 4) {
      ++current;
      lineTop = stops[i].frame.minY();
    }
    line[i] = current;
  }
  std::vector<std::size_t> sequence(stops.size());
  for (std::size_t i = 0; i < sequence.size(); ++i) sequence[i] = i;
  std::stable_sort(sequence.begin(), sequence.end(), [&](std::size_t a, std::size_t b) {
    if (line[a] != line[b]) return line[a] < line[b];
    if (stops[a].place.view.lock() == stops[b].place.view.lock() && stops[a].place.path != stops[b].place.path)
      return stops[a].place.path < stops[b].place.path;
    if (stops[a].frame.minX() != stops[b].frame.minX()) return stops[a].frame.minX() < stops[b].frame.minX();
    return a < b;
  });
  std::vector<Stop> sorted;
  sorted.reserve(stops.size());
  for (std::size_t i : sequence) sorted.push_back(std::move(stops[i]));
  stops = std::move(sorted);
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

// Where the keyboard goes: the alert or sheet on top; else the screen
// presented last, whose bar and content are its view (a sheet leaves the
// screen under it in the window, dimmed, out of reach); else the key window.
std::shared_ptr<View> keyboardScope() {
  if (const auto panels = AlertPanel::shownPanels(); !panels.empty()) return panels.back();
  auto window = Application::sharedApplication().keyWindow();
  if (!window) return nullptr;
  std::shared_ptr<ViewController> presented;
  auto controller = std::dynamic_pointer_cast<ViewController>(window->rootViewController());
  while (controller) {
    if (auto next = controller->presentedViewController(); next && next != controller) {
      presented = next;
      controller = next;
    } else if (auto nav = std::dynamic_pointer_cast<NavigationController>(controller); nav && nav->topViewController()) {
      controller = nav->topViewController();
    } else {
      break;
    }
  }
  if (presented && presented->isViewLoaded() && presented->view()->window() == window) return presented->view();
  return window;
}

// Every stop the keyboard can reach now, in reading order.
std::vector<Stop> keyStops() {
  auto scope = keyboardScope();
  if (!scope) return {};
  auto window = scope->window();
  if (!window) return {};
  window->layoutIfNeeded();
  std::vector<Stop> stops;
  const Rect windowBounds = window->bounds();
  if (auto panel = std::dynamic_pointer_cast<AlertPanel>(scope)) {
    if (!panel->isVisible()) return {};
    collectStops(*panel, windowBounds, stops);
    for (int index = 0; index < panel->numberOfButtons(); ++index)
      if (auto frame = panel->buttonFrame(index))
        stops.push_back(Stop{{InputMapper::StopKind::PanelButton, panel, {}, {}, index}, panel,
                             panel->convertRectTo(*frame, nullptr)});
  } else {
    collectStops(*scope, windowBounds, stops);
  }
  sortInReadingOrder(stops);
  return stops;
}

// Brings a row scrolled away into view; false when, shown, its cell takes
// no tap (a row that only shows something).
bool reveal(Stop& stop) {
  if (stop.revealed) return true;
  auto view = stop.place.view.lock();
  if (auto table = std::dynamic_pointer_cast<TableView>(view)) {
    table->scrollToRowAtIndexPath(stop.place.path, TableViewScrollPosition::None, false);
    table->layoutIfNeeded();
    auto cell = table->cellForRowAtIndexPath(stop.place.path);
    return cell && cell->selectionStyle() != TableViewCellSelectionStyle::None;
  }
  if (auto collection = std::dynamic_pointer_cast<CollectionView>(view)) {
    collection->scrollToItemAtIndexPath(stop.place.path, CollectionViewScrollPosition::None, false);
    collection->layoutIfNeeded();
    return collection->cellForItemAtIndexPath(stop.place.path) != nullptr;
  }
  return false;
}

// Takes the stop's action as a tap would.
bool activate(const InputMapper::FocusedStop& stop) {
  auto view = stop.view.lock();
  if (!view) return false;
  switch (stop.kind) {
    case InputMapper::StopKind::Control:
      std::static_pointer_cast<Control>(view)->tap();
      return true;
    case InputMapper::StopKind::BarItem:
      if (auto item = stop.item.lock(); item && item->isEnabled()) {
        item->activate();
        return true;
      }
      return false;
    case InputMapper::StopKind::BackButton: return std::static_pointer_cast<NavigationBar>(view)->tapBackButton();
    case InputMapper::StopKind::Row: return std::static_pointer_cast<TableView>(view)->tapRow(stop.path);
    case InputMapper::StopKind::Item: return std::static_pointer_cast<CollectionView>(view)->tapItem(stop.path);
    case InputMapper::StopKind::PanelButton: return std::static_pointer_cast<AlertPanel>(view)->tapButton(stop.button);
  }
  return false;
}

// The ring and the printed name of a stop.
KeyboardFocus ringFor(const InputMapper::FocusedStop& stop) {
  KeyboardFocus focus{stop.view, std::nullopt, {}};
  auto view = stop.view.lock();
  if (!view) return focus;
  // A row or a sheet's band runs edge to edge: its ring goes inside it.
  const auto inside = [](Rect r) { return Rect{r.minX() + 3, r.minY() + 3, r.width() - 6, r.height() - 6}; };
  switch (stop.kind) {
    case InputMapper::StopKind::Control: break;
    case InputMapper::StopKind::BarItem:
    case InputMapper::StopKind::BackButton: {
      auto bar = std::static_pointer_cast<NavigationBar>(view);
      auto item = stop.item.lock();
      for (const auto& placed : bar->placedItems())
        if (placed.item == item) {
          focus.part = placed.frame;
          std::string text = placed.text;
          if (text.empty() && item) text = item->accessibilityLabel().empty() ? "image" : item->accessibilityLabel();
          focus.name = item ? "bar item [" + text + "]" : "back button [< " + text + "]";
        }
      break;
    }
    case InputMapper::StopKind::Row: {
      auto table = std::static_pointer_cast<TableView>(view);
      focus.part = inside(table->rectForRowAtIndexPath(stop.path));
      auto cell = table->cellForRowAtIndexPath(stop.path);
      focus.name = "row " + stop.path.description() + (cell ? ": " + cell->printedText() : std::string());
      break;
    }
    case InputMapper::StopKind::Item: {
      auto collection = std::static_pointer_cast<CollectionView>(view);
      focus.part = inside(collection->frameForItem(stop.path));
      focus.name = "item " + stop.path.description();
      break;
    }
    case InputMapper::StopKind::PanelButton: {
      auto panel = std::static_pointer_cast<AlertPanel>(view);
      if (auto frame = panel->buttonFrame(stop.button)) focus.part = inside(*frame);
      focus.name = "button [" + panel->buttonTitleAtIndex(stop.button) + "]";
      break;
    }
  }
  return focus;
}

// The stop of the screen's keyboard that answers to `key`: a control or a
// bar item.
bool tapKeyEquivalent(KeyEquivalent key) {
  for (const auto& stop : keyStops()) {
    if (stop.place.kind == InputMapper::StopKind::Control) {
      auto control = std::static_pointer_cast<Control>(stop.view);
      if (!control->answersTo(key)) continue;
      control->tap();
      return true;
    }
    if (stop.place.kind == InputMapper::StopKind::BarItem)
      if (auto item = stop.place.item.lock(); item && item->answersTo(key)) {
        item->activate();
        return true;
      }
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
  const auto stops = keyStops();
  if (focused_) {
    const bool reachable = std::any_of(stops.begin(), stops.end(), [&](const Stop& s) { return sameStop(s.place, *focused_); });
    if (reachable) return activate(*focused_);
  }
  // On an alert, its only button, or its one button besides the cancel
  // button (a confirmation); with more to choose from, nothing.
  if (const auto panels = AlertPanel::shownPanels(); !panels.empty()) {
    const auto& panel = panels.back();
    if (panel->numberOfButtons() == 1) return panel->tapButton(0);
    const int cancel = panel->cancelButtonIndex();
    if (cancel < 0 || panel->numberOfButtons() != 2) return false;
    return panel->tapButton(cancel == 0 ? 1 : 0);
  }
  return tapKeyEquivalent(KeyEquivalent::Return);
}

bool InputMapper::pressTab(Direction direction) {
  auto stops = keyStops();
  if (stops.empty()) return false;
  if (direction == Direction::Backwards) std::reverse(stops.begin(), stops.end());
  auto key = Application::sharedApplication().keyWindow();
  const auto responder = key ? key->firstResponder() : nullptr;
  const auto isCurrent = [&](const Stop& stop) {
    if (responder) return stop.place.kind == StopKind::Control && stop.view == responder;
    return focused_ && sameStop(stop.place, *focused_);
  };
  const auto current = std::find_if(stops.begin(), stops.end(), isCurrent);
  const std::size_t start = current == stops.end() ? stops.size() - 1 : static_cast<std::size_t>(current - stops.begin());
  for (std::size_t step = 1; step <= stops.size(); ++step) {
    Stop& next = stops[(start + step) % stops.size()];
    // The only stop keeps the keyboard (the key is still taken, so that it
    // does not leave the window).
    if (isCurrent(next)) return true;
    if (!reveal(next)) continue;
    if (auto field = std::dynamic_pointer_cast<TextField>(next.view); field && next.place.kind == StopKind::Control) {
      forgetFocus();
      field->tap();
      return true;
    }
    // The field that was editing lets the keyboard go to the stop.
    if (responder && key) (void)key->endEditing(true);
    focusStop(next.place);
    movedByKeySinceScreenCame_ = true;
    return true;
  }
  return false;
}

void InputMapper::focusStop(const FocusedStop& stop) {
  focused_ = stop;
  setKeyboardFocus(ringFor(stop));
}

void InputMapper::forgetFocus() {
  focused_.reset();
  setKeyboardFocus({});
}

InputMapper::ScreenFocus InputMapper::focusNewScreen() {
  auto key = Application::sharedApplication().keyWindow();
  auto screen = key ? visibleScreenOf(*key) : nullptr;
  if (!screen || screen == seenScreen_.lock()) {
    movedByKeySinceScreenCame_ = false;
    return ScreenFocus::Unchanged;
  }
  if (!screen->isViewLoaded() || !screen->view()->window()) return ScreenFocus::NotYet;
  seenScreen_ = screen;
  // A Tab pressed while the screen was coming up (before this first look
  // at it) is the person's choice: the keyboard stays where it went.
  const bool movedByKey = std::exchange(movedByKeySinceScreenCame_, false);
  if (movedByKey && focused_) {
    const auto stops = keyStops();
    if (std::any_of(stops.begin(), stops.end(), [&](const Stop& s) { return sameStop(s.place, *focused_); }))
      return ScreenFocus::Unchanged;
  }
  forgetFocus();
  if (!AlertPanel::shownPanels().empty() || editingTextInput().second) return ScreenFocus::Unchanged;
  const auto stops = keyStops();
  for (const auto& stop : stops)
    if (auto field = std::dynamic_pointer_cast<TextField>(stop.view);
        field && stop.place.kind == StopKind::Control && field->isDescendantOf(*screen->view())) {
      field->tap();
      return ScreenFocus::Focused;
    }
  // Without a field the keyboard starts at the screen's main action, ringed
  // so that a person sees what Return does.
  for (const auto& stop : stops)
    if (stop.place.kind == StopKind::Control && std::static_pointer_cast<Control>(stop.view)->answersTo(KeyEquivalent::Return) &&
        stop.view->isDescendantOf(*screen->view())) {
      focusStop(stop.place);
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
  if (const auto popovers = PopoverController::visiblePopovers(); !popovers.empty())
    return popovers.back()->tapOutside();
  // The screen in front goes back, else closes by its Done or Cancel.
  const auto stops = keyStops();
  for (const auto& stop : stops)
    if (stop.place.kind == StopKind::BackButton) return activate(stop.place);
  return tapKeyEquivalent(KeyEquivalent::Escape);
}

bool InputMapper::pressMenuKey() {
  if (!AlertPanel::shownPanels().empty()) return false;
  return tapKeyEquivalent(KeyEquivalent::Menu);
}

}  // namespace platform
