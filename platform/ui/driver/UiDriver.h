#pragma once
// UiDriver works the interface as a person would, for tests and for
// programs that run screens without a display: it launches the application,
// taps what is shown (buttons, bar items, rows, alert and sheet buttons),
// types, turns the device, sends the application to the background and
// back, hands it links, documents and notifications, and lets time pass on
// the manual clock while the main loop runs. It prints the screen as text
// and draws it as a PNG, and can save both whenever what is shown changes.
//
// A step fails (with a readable Error) when a person could not do it: the
// thing is not on screen, is covered, hidden or disabled. After every step
// the driver runs what became due on the main loop and lays out, so the
// "did" messages of the step have arrived when it returns.
//
// Easy to get wrong: one driver at a time, on the main thread. It starts
// and ends with a clean application (no delegate, windows or panels), so
// make it before the screens of a test and let it go after them.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Clock.h"
#include "platform/core/Result.h"
#include "platform/media/Bitmap.h"
#include "platform/ui/views/Application.h"
#include "platform/ui/views/Screen.h"
#include "platform/ui/tables/IndexPath.h"

namespace platform {

class AlertPanel;
class CollectionView;
class Control;
class ScrollView;
class Switch;
class TableView;
class View;
class ViewController;
class WebView;
class Window;

// Errors of driver steps.
inline constexpr const char* kUiDriverErrorDomain = "platform.UiDriver";
enum class UiDriverError {
  NotOnScreen = 1,  // nothing shown matches
  NotUsable = 2,    // shown, but covered, disabled or refusing touches
  NoClock = 3,      // time can only be advanced on a manual clock
  TimedOut = 4,     // the condition did not come true in time
  NotSaved = 5,     // a file could not be written
};

class UiDriver {
 public:
  UiDriver();
  ~UiDriver();
  UiDriver(const UiDriver&) = delete;
  UiDriver& operator=(const UiDriver&) = delete;

  // --- The system
  bool launch(const std::shared_ptr<ApplicationDelegate>& delegate, const LaunchOptions& options = {});
  // A link handed to the application from outside; answers the delegate's answer.
  bool openURL(const std::string& url, const std::string& sourceApplication = {});
  Result<bool> openDocument(const std::string& path, const std::string& sourceApplication = {});
  void receiveRemoteNotification(const Dictionary& payload);
  // Taps a notification listed while the application was in the background.
  Status tapNotification(std::size_t index = 0);
  void moveToBackground();
  void moveToForeground();
  void terminate();
  // Turns the device; the interface follows when the screen on top
  // supports the orientation.
  Status rotate(InterfaceOrientation orientation);

  // --- Time
  // Runs what is due now on the main loop and lays the windows out.
  void settle();
  // Moves the manual clock forward in steps (at most `step` at a time, so
  // that timers set by timers fire on time), running the main loop.
  Status advance(Duration duration, Duration step = Duration(0.05));
  // Runs the main loop until `done` holds, moving a manual clock on (or
  // waiting in real time on the system clock), for at most `timeout`. While
  // recording, every top screen or panel shown on the way is saved.
  Status runUntil(const std::function<bool()>& done, Duration timeout);

  // --- What is on screen
  std::shared_ptr<Window> keyWindow() const;
  // The screen a person sees: the top of the presented screens and
  // navigation stacks of the normal-level key window, or of the content of
  // the popover on top.
  std::shared_ptr<ViewController> topScreen() const;
  // The alert or action sheet on top, if any.
  std::shared_ptr<AlertPanel> topPanel() const;
  std::string printScreen();
  std::optional<Bitmap> renderScreen();
  Status savePng(const std::string& path);
  // Saves "NNN-<screen>.txt" and ".png" into `folder` now and again
  // whenever what is shown changes, text and picture of one frame: at once
  // when the top screen or panel changes; when only its content changes
  // (a progress screen that moves on), at most once per kRecordInterval of
  // the platform clock, the state held back meanwhile written once the
  // interval has passed, before the next screen's, or when the driver goes,
  // so that a screen's last state is always kept. A camera's frame is also
  // a change, recorded as it arrives: a screen that reads its first frame
  // and goes within one turn of the loop is kept showing that frame.
  Status recordTo(const std::string& folder);
  static constexpr Duration kRecordInterval{0.5};
  // While recording, saves the screen now as "NNN-<screen>-<label>" even
  // when it has not changed: a moment worth keeping on the same screen
  // (the ticks made, a key that arrived). Nothing when not recording.
  Status recordMoment(const std::string& label);
  // While recording, saves the screen if it changed since it was last
  // saved, as after a step: for a program whose person acts elsewhere (a
  // desktop window) and tells the driver when the picture changed.
  Status recordIfChanged();
  // What the interface refused (see base/Refusals.h), since the driver began.
  std::vector<std::string> refusals() const;

  // --- Acting
  // The frontmost button, bar item, back button, table row or panel button
  // shown with this text.
  Status tap(const std::string& title);
  Status tap(Control& control);
  // At the view's center: the control or tap recognizer found there.
  Status tap(View& view);
  Status tapBack();
  Status tapRow(TableView& table, const IndexPath& path);
  Status longPress(View& view);
  Status longPressRow(TableView& table, const IndexPath& path);
  // Into the field that is editing, one character at a time.
  Status type(const std::string& text);
  // Taps the text field on screen that shows `placeholder` (a composer's
  // "To:"), then types `text` into it.
  Status typeInto(const std::string& placeholder, const std::string& text);
  Status backspace(int count = 1);
  Status pressReturn();
  Status setSwitch(Switch& control, bool on);
  // The alert's or action sheet's button on top, by title or index.
  Status tapPanelButton(const std::string& title);
  Status tapPanelButton(int index);
  Status deleteRow(TableView& table, const IndexPath& path);
  // Drags the table until the row is on screen.
  Status scrollTo(TableView& table, const IndexPath& path);
  Status dragTo(ScrollView& view, Point offset);
  // The item of a collection, as a person taps it (selecting or, with
  // multiple selection, deselecting it).
  Status tapItem(CollectionView& collection, const IndexPath& path);
  // Drags the collection until the item is on screen.
  Status scrollTo(CollectionView& collection, const IndexPath& path);
  // Taps the status bar: the one scrolling view on screen that scrolls to
  // the top does; fails when none or several would.
  Status tapStatusBar();
  // Taps outside the popover on top (a popover controller's, or an action
  // sheet shown as one on a tablet), which dismisses it.
  Status tapOutsidePopover();
  // Taps the web view's link with this text.
  Status tapLink(WebView& web, const std::string& text);

 private:
  Status finish(Status status);
  Status checkUsable(View& view) const;
  // What is shown, as text and picture of one layout pass.
  struct Frame {
    std::string name;  // "<screen>", "-sheet" or "-alert" added for a panel
    std::string text;
    std::optional<Bitmap> picture;
  };
  // The screen as text, laid out as it is (nothing runs meanwhile).
  std::string printedScreen() const;
  Frame captureFrame(const ViewController* screen, const AlertPanel* panel, std::string text) const;
  Status writeFrame(const Frame& frame, const std::string& label);
  Status saveRecord(const std::string& label = {});
  void settleAndRecord();

  std::optional<std::string> recordFolder_;
  int recordCount_ = 0;
  const void* recordedScreen_ = nullptr;
  const void* recordedPanel_ = nullptr;
  std::string recordedText_;
  MonoTime recordedAt_{};
  // The newest state of the recorded screen not written yet.
  std::optional<Frame> heldBack_;
};

}  // namespace platform
