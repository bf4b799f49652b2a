#pragma once
// InputMapper turns what a pointer and a keyboard do into what the kit's
// screens take from a finger and the on-screen keyboard: a press and a
// release close together are a tap on whatever is under them (a control,
// a row, an item, an alert's button, a bar item, a tap recognizer); a
// press that moves past the slop drags the scrolling view under it; a
// press held for the long-press recognizer's minimum duration is a long
// press; the wheel scrolls; typed and committed text goes into the field
// that is editing; Return, Tab and Escape do what those keys do on the
// screens. It knows nothing of a display, so a desktop window feeds it and
// tests call it directly.
//
// Points are the screen's, in points (the windows' coordinates). Main
// thread only. Easy to get wrong: the long press is a timer on the main run
// loop and the platform clock, so a test advances a manual clock and pumps
// the loop to see it fire.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Clock.h"
#include "platform/core/Geometry.h"
#include "platform/ui/tables/IndexPath.h"

namespace platform {

class BarButtonItem;
class GestureRecognizer;
class ScrollView;
class Timer;
class View;
class ViewController;

class InputMapper {
 public:
  // How far a press may wander, in points, and still be a tap.
  static constexpr double kTouchSlop = 10;
  // How far one notch of a wheel scrolls, in points.
  static constexpr double kWheelStep = 40;
  // The hold before a long press, where no recognizer names its own.
  static constexpr Duration kDefaultLongPressDuration{0.5};

  // What the pointer's press has turned into so far.
  enum class Gesture { None, Pressed, Dragging, LongPressed };

  InputMapper() = default;
  ~InputMapper();
  InputMapper(const InputMapper&) = delete;
  InputMapper& operator=(const InputMapper&) = delete;

  // --- The pointer (one button, as one finger).
  void press(Point point);
  void move(Point point);
  void release(Point point);
  // The press goes without a tap (the window lost the pointer).
  void cancel();
  // The wheel: `notches` down (positive) or right, in notches or fractions.
  void scrollWheel(Point point, double notchesX, double notchesY);
  Gesture gesture() const { return gesture_; }

  // Taps whatever is at `point`, frontmost window first; false when
  // nothing there takes a tap.
  bool tapAt(Point point);

  // --- The keyboard. Each answers whether the screen took the key. The
  // keyboard belongs to the field that is editing, else to the stop Tab
  // moved it to (drawn with a focus ring), else to the screen: Return taps
  // its Return control, Escape its Escape control, F10 its menu. Stops are
  // every enabled control, bar item and back button, every table row and
  // collection item that takes a tap, and an alert's or sheet's buttons,
  // within the alert or sheet on top, else the screen presented last,
  // else the key window.
  // Text typed or committed by the input method, into the editing field.
  bool commitText(std::string_view text);
  bool backspace();
  // The editing field's return key (a receive starts from the key field),
  // else a tap on the stop that has the keyboard, else, on an alert, its
  // only button or its one button besides cancel, else a tap on the
  // screen's Return control.
  bool pressReturn();
  // The keyboard moves to the next stop in reading order (a field starts
  // editing), after the one that has it (the first when none has);
  // backwards with `Backwards`. A table's rows are reached all, scrolled
  // into view one by one.
  enum class Direction { Forwards, Backwards };
  bool pressTab(Direction direction = Direction::Forwards);
  // Closes the alert or sheet on top by its cancel button, else the popover
  // on top, else goes back where the screen shows a back button, else taps
  // the screen's bar item or control that answers to Escape (a preview's
  // Done, a Cancel).
  bool pressEscape();
  // F10: opens the screen's menu (the bar item or control answering to
  // Menu); nothing while an alert or sheet is up.
  bool pressMenuKey();
  // Called after what is shown may have changed: when another screen has
  // come up, the first field that takes text starts editing, so that typing
  // goes there without a click first (without a field, the screen's Return
  // control takes the keyboard). NotYet: a screen is coming up but not yet
  // in its window; ask again after the next frame.
  enum class ScreenFocus { Unchanged, Focused, NotYet };
  ScreenFocus focusNewScreen();

  // A place Tab stops at; what it is, for the ring and for Return.
  enum class StopKind { Control, BarItem, BackButton, Row, Item, PanelButton };
  struct FocusedStop {
    StopKind kind = StopKind::Control;
    std::weak_ptr<View> view;  // the control, bar, table, collection or panel
    std::weak_ptr<BarButtonItem> item;
    IndexPath path;
    int button = -1;
  };

 private:
  void startLongPressTimer();
  void fireLongPress();
  void endPress();

  Gesture gesture_ = Gesture::None;
  Point pressedAt_;
  // The scrolling view a drag moves, and its offset when the drag began.
  std::weak_ptr<ScrollView> dragged_;
  Point dragStartOffset_;
  std::weak_ptr<GestureRecognizer> longPress_;
  std::shared_ptr<Timer> longPressTimer_;
  void focusStop(const FocusedStop& stop);
  void forgetFocus();

  // The stop Tab moved the keyboard to.
  std::optional<FocusedStop> focused_;
  // The screen last seen, to tell when another came up.
  std::weak_ptr<ViewController> seenScreen_;
  // Tab moved the keyboard since the last look at the screen.
  bool movedByKeySinceScreenCame_ = false;
};

}  // namespace platform
