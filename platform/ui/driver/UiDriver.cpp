/*
 * Drives the application's interface the way a test would: it taps, types, scrolls and answers
 * alerts on what is shown, moves time, and reports or records what the screen shows. Most actions
 * settle the main loop first and end through finish, which settles again and, once recordTo has
 * set a folder, saves a record frame. Views are searched frontmost first: windows in reverse of
 * the application's list, and within each view its subviews last to first, so the first match is
 * the one a person would see on top. Recording keeps the last written screen, panel, text and
 * time, and holds back changes that come within kRecordInterval until the screen changes. The
 * constructor and destructor clear shared state (panels, popovers, application, keyboard) and set
 * or clear the camera frame listener.
 */
#include "platform/ui/driver/UiDriver.h"

#include <algorithm>
#include <filesystem>

#include "platform/core/Format.h"
#include "platform/core/Strings.h"
#include "platform/core/Try.h"
#include "platform/device/Device.h"
#include "platform/media/Camera.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/runtime/RunLoop.h"
#include "platform/storage/FileManager.h"
#include "platform/ui/alerts/ActionSheet.h"
#include "platform/ui/alerts/AlertPanel.h"
#include "platform/ui/controls/Button.h"
#include "platform/ui/navigation/ScreenText.h"
#include "platform/ui/tables/CollectionView.h"
#include "platform/ui/base/MainThread.h"
#include "platform/ui/navigation/NavigationController.h"
#include "platform/ui/navigation/PopoverController.h"
#include "platform/ui/base/Refusals.h"
#include "platform/ui/driver/ScreenRenderer.h"
#include "platform/ui/controls/Switch.h"
#include "platform/ui/tables/TableView.h"
#include "platform/ui/controls/Keyboard.h"
#include "platform/ui/controls/TextField.h"
#include "platform/ui/controls/TextInput.h"
#include "platform/ui/controls/TextView.h"
#include "platform/ui/views/GestureRecognizer.h"
#include "platform/ui/views/WebView.h"
#include "platform/ui/views/Window.h"

namespace platform {

namespace {

// Builds an error in kUiDriverErrorDomain whose code is the enum's value and whose localized
// description is `what`, the text a failing test shows.
Error driverError(UiDriverError code, std::string what) {
  return Error(kUiDriverErrorDomain, static_cast<long>(code), Dictionary{{kLocalizedDescriptionKey, std::move(what)}});
}

// Callers use NotOnScreen when nothing matches what was asked for, and NotUsable when a match
// exists but will not take the action.
Status notOnScreen(std::string what) { return driverError(UiDriverError::NotOnScreen, std::move(what)); }
Status notUsable(std::string what) { return driverError(UiDriverError::NotUsable, std::move(what)); }

// Shown windows, frontmost first.
std::vector<std::shared_ptr<Window>> frontToBack() {
  // Reversing the application's back-to-front list puts the frontmost window first, so window
  // order matches visitFrontToBack's subview order.
  auto windows = Application::sharedApplication().windows();
  std::reverse(windows.begin(), windows.end());
  return windows;
}

// Calls `visit` on every shown view, frontmost first, until it answers true.
bool visitFrontToBack(View& view, const std::function<bool(View&)>& visit) {
  // A hidden or nearly transparent view (alpha under 0.01) is skipped with its whole subtree.
  // Children are visited before their parent, last subview first, so for a button inside a cell
  // the button is visited before the cell.
  if (view.isHidden() || view.alpha() < 0.01) return false;
  const auto children = view.subviews();
  for (auto it = children.rbegin(); it != children.rend(); ++it)
    if (visitFrontToBack(**it, visit)) return true;
  return visit(view);
}

// Stops at the first window whose tree answers true, so a match in a front window hides any match
// behind it.
bool visitScreen(const std::function<bool(View&)>& visit) {
  for (const auto& window : frontToBack())
    if (visitFrontToBack(*window, visit)) return true;
  return false;
}

// The screen at a window's root: windows reach it as a WindowRoot.
std::shared_ptr<ViewController> rootScreen(const Window& window) {
  // Null when the window's root controller is not a ViewController.
  return std::dynamic_pointer_cast<ViewController>(window.rootViewController());
}

// Follows presentations first, then a navigation stack's top, and repeats, so a navigation
// controller whose top presents a screen leads to that screen. The presented != controller test
// stops a controller that reports itself as presented from looping forever.
std::shared_ptr<ViewController> visibleScreen(std::shared_ptr<ViewController> controller) {
  while (controller) {
    if (auto presented = controller->presentedViewController(); presented && presented != controller) {
      controller = presented;
    } else if (auto nav = std::dynamic_pointer_cast<NavigationController>(controller); nav && nav->topViewController()) {
      controller = nav->topViewController();
    } else {
      break;
    }
  }
  return controller;
}

// Gives the short name used in error messages: the popover surroundings, else the first line of
// the view's printed text, else its controller's screen name, else "a view". For printed text
// "Save\nchanges" the name is "Save".
std::string describe(const View& view) {
  if (PopoverController::isPopoverSurroundings(view)) return "the area around a popover";
  std::string text = view.printedText();
  if (text.empty()) {
    if (auto controller = view.viewController()) return "the view of " + controller->screenName();
    return "a view";
  }
  return split(text, "\n").front();
}

// Each code point of UTF-8 text, as a person types them.
std::vector<std::string> characters(const std::string& text) {
  // Each piece runs from a lead byte up to the next byte that is not a continuation byte
  // (10xxxxxx). For "é!" (bytes C3 A9 21) this gives "é" and then "!". A stray continuation byte
  // at the start becomes a piece of its own.
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t next = i + 1;
    while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
    out.push_back(text.substr(i, next - i));
    i = next;
  }
  return out;
}


}  // namespace

UiDriver::UiDriver() {
  checkMainThread("UiDriver");
  // Each driver starts from an empty interface: no panels, popovers, application state, keyboard
  // state or refusals are left from an earlier driver.
  AlertPanel::removeAllPanels();
  PopoverController::removeAllPopovers();
  Application::sharedApplication().reset();
  Keyboard::reset();
  clearInterfaceRefusals();
  // A camera's frame can be read and its screen gone within one turn of the
  // loop (a scanner that reads the code at once): recorded as it arrives,
  // the screen is kept showing the picture the camera saw.
  CaptureSession::setFrameShownListener([this](const CaptureSession&) {
    // The listener captures this, which is why the destructor clears it first. It records only
    // while a folder is set, and the save's status is dropped.
    if (recordFolder_) (void)saveRecord();
  });
}

UiDriver::~UiDriver() {
  // Cleared before teardown so that a frame arriving during the resets below cannot call into a
  // driver being destroyed.
  CaptureSession::setFrameShownListener({});
  // A frame held back for coming too soon after the last one is written before the state goes, so
  // the last look of the screen is kept.
  if (recordFolder_ && heldBack_) (void)writeFrame(*heldBack_, {});
  AlertPanel::removeAllPanels();
  PopoverController::removeAllPopovers();
  Application::sharedApplication().reset();
  Keyboard::reset();
  // Whatever the screens left to do on the main loop goes with them.
  while (RunLoop::main()->runOnce(Duration(0)) == RunLoop::RunResult::Handled) {
  }
}

// --- The system

bool UiDriver::launch(const std::shared_ptr<ApplicationDelegate>& delegate, const LaunchOptions& options) {
  // The application's answer is returned as is; any error from recording in finish is dropped.
  const bool answer = Application::sharedApplication().launch(delegate, options);
  (void)finish({});
  return answer;
}

bool UiDriver::openURL(const std::string& url, const std::string& sourceApplication) {
  const auto parsed = Url::parse(url);
  // A URL that does not parse returns false without reaching the application, settling or
  // recording.
  if (!parsed) return false;
  const bool handled = Application::sharedApplication().openURLFromOutside(*parsed, sourceApplication);
  (void)finish({});
  return handled;
}

Result<bool> UiDriver::openDocument(const std::string& path, const std::string& sourceApplication) {
  // The application's result, errors included, is returned unchanged; recording runs after it and
  // its status is dropped.
  auto result = Application::sharedApplication().openDocumentFromOutside(path, sourceApplication);
  (void)finish({});
  return result;
}

void UiDriver::receiveRemoteNotification(const Dictionary& payload) {
  Application::sharedApplication().receiveRemoteNotification(payload);
  (void)finish({});
}

Status UiDriver::tapNotification(std::size_t index) {
  // The application checks the index; a false answer becomes NotOnScreen, still through finish so
  // the screen is recorded.
  if (!Application::sharedApplication().tapDeliveredLocalNotification(index))
    return finish(notOnScreen(format("no notification %d is listed", index)));
  return finish({});
}

void UiDriver::moveToBackground() {
  Application::sharedApplication().moveToBackground();
  (void)finish({});
}

void UiDriver::moveToForeground() {
  Application::sharedApplication().moveToForeground();
  (void)finish({});
}

void UiDriver::terminate() {
  // Like the other system events here, it settles and records afterwards and ignores any recording
  // error.
  Application::sharedApplication().terminate();
  (void)finish({});
}

Status UiDriver::rotate(InterfaceOrientation orientation) {
  auto& app = Application::sharedApplication();
  // The interface orientation becomes a device orientation by numeric value. The change is posted
  // before any screen is asked, so observers hear of the turn even when the interface refuses to
  // follow.
  Device::current().setOrientation(static_cast<DeviceOrientation>(static_cast<int>(orientation)));
  NotificationCenter::defaultCenter().post(kDeviceOrientationDidChangeNotification, &Device::current());
  auto key = keyWindow();
  auto root = key ? rootScreen(*key) : nullptr;
  // With no key window, or a root that is not a ViewController, the device has turned but nothing
  // on screen rotates.
  if (!root) return finish({});
  // The screen on top that covers the window decides.
  std::shared_ptr<ViewController> decider = root;
  // On a Pad, a presentation that is not full screen leaves the screen under it deciding; on other
  // idioms every presented screen takes over. For example, a form sheet over the root decides on a
  // phone, but the root decides on a Pad.
  while (auto presented = decider->presentedViewController()) {
    if (presented->modalPresentationStyle() != ModalPresentationStyle::FullScreen &&
        Device::current().userInterfaceIdiom() == InterfaceIdiom::Pad)
      break;
    decider = presented;
  }
  // Rotation happens only if the mask includes the orientation and both autorotation answers are
  // true.
  const bool allowed = (decider->supportedInterfaceOrientations() & maskOf(orientation)) && decider->shouldAutorotate() &&
                       decider->shouldAutorotateToInterfaceOrientation(orientation);
  const InterfaceOrientation from = app.statusBarOrientation();
  // A refusal, or a request for the current orientation, returns before the status bar orientation
  // is touched.
  if (!allowed || from == orientation) return finish({});
  // Set before root->rotate runs, so anything that reads it during the rotation sees the target
  // orientation.
  app.setStatusBarOrientation(orientation);
  // key is not null here because root came from it. Every window, not only the key one, is turned
  // and laid out before the keyboard learns the key window's new size.
  root->rotate(from, orientation, Duration(0.4), [&] {
    for (const auto& window : app.windows()) {
      window->applyInterfaceOrientation(orientation);
      window->layoutIfNeeded();
    }
    Keyboard::interfaceDidRotate(key->bounds().size);
  });
  return finish({});
}

// --- Time

void UiDriver::settle() {
  checkMainThread("UiDriver::settle");
  // Bounded, so that a task that posts itself forever cannot hang a test.
  for (int round = 0; round < 1000; ++round) {
    // Each round drains every ready task and then lays out all windows, because layout can post
    // more work. A round in which nothing ran ends the loop after its layout, and 1000 rounds end
    // it regardless.
    bool ran = false;
    while (RunLoop::main()->runOnce(Duration(0)) == RunLoop::RunResult::Handled) ran = true;
    for (const auto& window : Application::sharedApplication().windows()) window->layoutIfNeeded();
    if (!ran) break;
  }
}

Status UiDriver::advance(Duration duration, Duration step) {
  // Only a ManualClock can be moved by hand; on any other clock the call fails with NoClock.
  auto clock = std::dynamic_pointer_cast<ManualClock>(Clock::current());
  if (!clock) return finish(driverError(UiDriverError::NoClock, "time moves on its own on the system clock"));
  // A step of zero or less means one jump. For example, 1 s in steps of 0.3 s moves to 0.3, 0.6
  // and 0.9 s and then 1.0 s, settling after each move.
  if (step <= Duration(0)) step = duration;
  settle();
  // Steps toward a target fixed at the start, the last one landing on it
  // exactly, so that a timer due at the end of the span fires.
  const MonoTime target = clock->monotonicNow() + duration;
  while (clock->monotonicNow() < target) {
    const MonoTime next = clock->monotonicNow() + step;
    clock->advanceTo(next < target ? next : target);
    settle();
  }
  return finish({});
}

void UiDriver::settleAndRecord() {
  settle();
  // Screens that come and go while the loop runs are recorded as they show,
  // not only the one on top when the wait ends.
  if (recordFolder_) (void)saveRecord();
}

Status UiDriver::runUntil(const std::function<bool()>& done, Duration timeout) {
  settle();
  // With a manual clock, time moves in 0.05 s steps and done is checked before each step, so a
  // condition that is already true takes no step. The timeout counts clock time moved, not wall
  // time.
  if (auto clock = std::dynamic_pointer_cast<ManualClock>(Clock::current())) {
    const Duration step(0.05);
    for (Duration spent(0); !done(); spent += step) {
      if (spent >= timeout) return finish(driverError(UiDriverError::TimedOut, "the condition did not come true"));
      clock->advance(step);
      settleAndRecord();
    }
    return finish({});
  }
  // On any other clock the main loop waits in real time, and each check of the condition first
  // settles and records.
  const bool ok = RunLoop::main()->runUntil(
      [&] {
        settleAndRecord();
        return done();
      },
      timeout);
  return finish(ok ? Status() : driverError(UiDriverError::TimedOut, "the condition did not come true"));
}

// --- What is on screen

std::shared_ptr<Window> UiDriver::keyWindow() const { return Application::sharedApplication().keyWindow(); }

std::shared_ptr<ViewController> UiDriver::topScreen() const {
  // A visible popover wins over the windows. The last one listed is taken, and its content screen
  // is followed down presentations and navigation.
  const auto popovers = PopoverController::visiblePopovers();
  if (!popovers.empty() && popovers.back()->contentViewController())
    return visibleScreen(popovers.back()->contentViewController());
  // The highest normal-level window that shows a screen.
  auto windows = frontToBack();
  for (const auto& w : windows)
    if (auto root = rootScreen(*w); w->windowLevel() < kWindowLevelStatusBar && root) return visibleScreen(root);
  return nullptr;
}

std::shared_ptr<AlertPanel> UiDriver::topPanel() const {
  const auto panels = AlertPanel::shownPanels();
  // The last shown panel is taken as the one on top.
  return panels.empty() ? nullptr : panels.back();
}

std::string UiDriver::printScreen() {
  settle();
  return printedScreen();
}

std::string UiDriver::printedScreen() const {
  auto& app = Application::sharedApplication();
  const auto windows = app.windows();
  Size size = Screen::main().bounds().size;
  // The size comes from the last normal-level window in the application's list, otherwise from the
  // main screen; windows at status-bar level or above never change it.
  for (const auto& w : windows)
    if (w->windowLevel() < kWindowLevelStatusBar) size = w->bounds().size;
  const InterfaceOrientation o = app.statusBarOrientation();
  // %g leaves out trailing zeros, for example "screen 320x480 portrait". Any orientation other
  // than the first three prints as landscape right.
  std::string out = format("screen %gx%g %@", size.width, size.height,
                           o == InterfaceOrientation::Portrait             ? "portrait"
                           : o == InterfaceOrientation::PortraitUpsideDown ? "upside down"
                           : o == InterfaceOrientation::LandscapeLeft      ? "landscape left"
                                                                           : "landscape right");
  if (app.isNetworkActivityIndicatorVisible()) out += " (network activity)";
  for (const auto& window : windows)
    for (const auto& line : printedLines(*window)) out += "\n" + line;
  if (Keyboard::isVisible()) out += "\nkeyboard";
  // A desktop keyboard's place (ringed on screen), so that a recorder sees
  // the ring move.
  if (auto focus = keyboardFocusDescription(); !focus.empty()) out += "\nkeys on " + focus;
  return out + "\n";
}

std::optional<Bitmap> UiDriver::renderScreen() {
  settle();
  // Rendered at the main screen's scale, so the bitmap has the device's pixel density.
  return platform::renderScreen(Screen::main().scale());
}

Status UiDriver::savePng(const std::string& path) {
  const auto bitmap = renderScreen();
  // Not routed through finish, so saving a picture never adds a record frame.
  if (!bitmap) return driverError(UiDriverError::NotSaved, "nothing is on screen");
  return writePng(*bitmap, Screen::main().scale(), path);
}

Status UiDriver::recordTo(const std::string& folder) {
  std::error_code ec;
  // create_directories also succeeds when the folder exists; on failure the earlier recording
  // state is left as it was.
  std::filesystem::create_directories(folder, ec);
  if (ec) return driverError(UiDriverError::NotSaved, "cannot make " + folder + ": " + ec.message());
  recordFolder_ = folder;
  // Forgetting the last screen, panel and text makes the next saveRecord write a frame. A frame
  // held back for an earlier folder is dropped unwritten.
  recordedScreen_ = nullptr;
  recordedPanel_ = nullptr;
  recordedText_.clear();
  heldBack_.reset();
  // finish then records the current screen into the new folder straight away.
  return finish({});
}

Status UiDriver::recordMoment(const std::string& label) {
  settle();
  if (!recordFolder_) return {};
  // A label skips the same-screen and interval checks in saveRecord, so a frame is written even
  // when nothing changed.
  return saveRecord(label);
}

Status UiDriver::recordIfChanged() {
  settle();
  if (!recordFolder_) return {};
  return saveRecord();
}

UiDriver::Frame UiDriver::captureFrame(const ViewController* screen, const AlertPanel* panel, std::string text) const {
  Frame frame;
  // The frame's name is the screen's name, or "nothing", plus "-sheet" or "-alert" while a panel
  // is up. A Login screen under an alert is "Login-alert".
  frame.name = screen ? screen->screenName() : "nothing";
  if (panel) frame.name += dynamic_cast<const ActionSheet*>(panel) ? "-sheet" : "-alert";
  frame.text = std::move(text);
  // The picture is taken now, so a held-back frame keeps the screen as it looked at that moment.
  frame.picture = platform::renderScreen(Screen::main().scale());
  return frame;
}

Status UiDriver::writeFrame(const Frame& frame, const std::string& label) {
  // One counter numbers every file, and it moves even when a write fails. The third frame of
  // "Login" labelled "done" becomes "003-Login-done.txt" and ".png".
  const std::string base = *recordFolder_ + "/" + format("%03d-", ++recordCount_) + frame.name +
                           (label.empty() ? std::string() : "-" + label);
  // The text goes first: if it fails nothing else is written, and if there is no picture the text
  // is still kept and NotSaved is returned.
  FERRO_TRY(FileManager::writeAtomically(
      base + ".txt", std::span(reinterpret_cast<const std::uint8_t*>(frame.text.data()), frame.text.size())));
  if (!frame.picture) return driverError(UiDriverError::NotSaved, "nothing is on screen");
  return writePng(*frame.picture, Screen::main().scale(), base + ".png");
}

// Called with the loop settled: the text and the picture are taken from the
// same layout, nothing runs between them.
Status UiDriver::saveRecord(const std::string& label) {
  const auto screen = topScreen();
  const auto panel = topPanel();
  // Frames count as the same screen when both the top screen and the top panel are the same
  // objects as last time, compared by raw pointer.
  const bool sameScreen = screen.get() == recordedScreen_ && panel.get() == recordedPanel_;
  if (!screen && !panel) {
    // Nothing is shown (before the launch, after the end): nothing to
    // record, but the last state of what went is kept.
    Status heldBackWritten;
    if (heldBack_) heldBackWritten = writeFrame(*heldBack_, {});
    heldBack_.reset();
    recordedScreen_ = nullptr;
    recordedPanel_ = nullptr;
    recordedText_.clear();
    return heldBackWritten;
  }
  std::string text = printedScreen();
  const MonoTime now = Clock::current()->monotonicNow();
  // An unlabelled save on the same screen writes nothing when the text is unchanged, and it drops
  // any held-back frame. A change within kRecordInterval of the last write is only held back,
  // replacing an earlier held frame when the text differs, so fast changes write at most one frame
  // per interval.
  if (label.empty() && sameScreen) {
    if (text == recordedText_) {
      heldBack_.reset();
      return {};
    }
    if (now - recordedAt_ < kRecordInterval) {
      if (!heldBack_ || heldBack_->text != text) heldBack_ = captureFrame(screen.get(), panel.get(), std::move(text));
      return {};
    }
  }
  // The last state of the screen that went, before the one that came.
  Status heldBackWritten;
  // On the same screen a new frame supersedes the held-back one, so only a screen change writes
  // the held-back frame first.
  if (heldBack_ && !sameScreen) heldBackWritten = writeFrame(*heldBack_, {});
  heldBack_.reset();
  recordedScreen_ = screen.get();
  recordedPanel_ = panel.get();
  recordedText_ = text;
  // Set only when a frame is written, so the interval counts from the last written frame.
  recordedAt_ = now;
  const Status written = writeFrame(captureFrame(screen.get(), panel.get(), std::move(text)), label);
  // An error writing the held-back frame is reported ahead of the new frame's.
  return heldBackWritten.ok() ? written : heldBackWritten;
}

std::vector<std::string> UiDriver::refusals() const { return interfaceRefusals(); }

Status UiDriver::finish(Status status) {
  // A recording error replaces only a success, so an action's own failure is the one reported; a
  // failed action still records the screen.
  settle();
  if (recordFolder_) {
    if (auto saved = saveRecord(); !saved.ok() && status.ok()) return saved;
  }
  return status;
}

// --- Acting

Status UiDriver::checkUsable(View& view) const {
  // Checks run in this order and the first failure is returned: shown, every ancestor takes
  // touches, an enabled control, and not covered.
  if (!view.isVisibleOnScreen()) return notUsable(describe(view) + " is not shown");
  for (const View* v = &view; v; v = v->superview().get())
    if (!v->isUserInteractionEnabled()) return notUsable(describe(view) + " takes no touches");
  if (auto* control = dynamic_cast<Control*>(&view); control && !control->isEnabled())
    return notUsable(describe(view) + " is disabled");
  auto window = view.window();
  // The view's center is converted with a null target, and the window tests below convert from
  // those coordinates.
  const Point center = view.convertPointTo(view.bounds().center(), nullptr);
  // Nothing in front of it, in its window or a window above.
  for (const auto& w : frontToBack()) {
    if (w == window) break;
    if (w->pointInside(w->convertPointFrom(center, nullptr)) && w->hitTest(center))
      return notUsable(describe(view) + " is covered by " + describe(*w->hitTest(center)));
  }
  auto hit = window->hitTest(center);
  // In its own window, the view hit at the center must be the view, lie inside it, or be one of
  // its ancestors; a sibling drawn on top covers it.
  if (!hit || (!hit->isDescendantOf(view) && !view.isDescendantOf(*hit)))
    return notUsable(describe(view) + " is covered by " + (hit ? describe(*hit) : std::string("nothing")));
  return {};
}

Status UiDriver::tap(Control& control) {
  settle();
  if (auto usable = checkUsable(control); !usable.ok()) return finish(usable);
  control.tap();
  return finish({});
}

Status UiDriver::tap(View& view) {
  settle();
  if (auto* control = dynamic_cast<Control*>(&view)) return tap(*control);
  // A cell's tap becomes a row tap on the nearest enclosing table, so the table's own row handling
  // runs. A cell that the table cannot place falls through to hit testing.
  if (auto* cell = dynamic_cast<TableViewCell*>(&view)) {
    for (View* v = cell->superview().get(); v; v = v->superview().get())
      if (auto* table = dynamic_cast<TableView*>(v))
        if (auto path = table->indexPathForCell(*cell)) return tapRow(*table, *path);
  }
  if (!view.isVisibleOnScreen()) return finish(notUsable(describe(view) + " is not shown"));
  auto window = view.window();
  const Point center = view.convertPointTo(view.bounds().center(), nullptr);
  // Walks outward from the view hit at the center. The first control, editable text view or
  // enabled tap recognizer that it meets takes the tap, and a recognizer gets only the Ended state
  // at that point.
  for (auto hit = window->hitTest(center); hit; hit = hit->superview()) {
    if (auto* control = dynamic_cast<Control*>(hit.get())) return tap(*control);
    if (auto* text = dynamic_cast<TextView*>(hit.get()); text && text->isEditable()) {
      text->tap();
      return finish({});
    }
    for (const auto& recognizer : hit->gestureRecognizers()) {
      if (dynamic_cast<TapGestureRecognizer*>(recognizer.get()) && recognizer->isEnabled()) {
        recognizer->perform(GestureRecognizerState::Ended, center);
        return finish({});
      }
    }
  }
  return finish(notUsable("nothing at " + describe(view) + " takes a tap"));
}

Status UiDriver::tap(const std::string& title) {
  settle();
  // While a panel is up, only its buttons are matched; the screen behind it is not searched.
  if (auto panel = topPanel()) {
    if (auto index = panel->buttonIndexTitled(title)) return tapPanelButton(*index);
    return finish(notUsable(format("an alert or sheet is up; it has no button \"%@\"", title)));
  }
  std::shared_ptr<Control> button;
  std::shared_ptr<BarButtonItem> item;
  NavigationBar* backBar = nullptr;
  std::pair<TableView*, IndexPath> row{nullptr, {}};
  // One frontmost-first search in which the first match of any kind wins: a button's current
  // title, a navigation bar item, a back button's title, or a visible row's text label.
  visitScreen([&](View& view) {
    if (auto* b = dynamic_cast<Button*>(&view); b && b->currentTitle() == title) {
      button = std::static_pointer_cast<Control>(b->shared_from_this());
      return true;
    }
    if (auto* bar = dynamic_cast<NavigationBar*>(&view)) {
      if ((item = bar->itemTitled(title))) return true;
      if (bar->backButtonTitle() == title) {
        backBar = bar;
        return true;
      }
    }
    if (auto* table = dynamic_cast<TableView*>(&view)) {
      for (const auto& path : table->indexPathsForVisibleRows()) {
        auto cell = table->cellForRowAtIndexPath(path);
        if (cell && cell->textLabel()->text() == title) {
          row = {table, path};
          return true;
        }
      }
    }
    return false;
  });
  // A button goes through tap(Control), which checks usability; a bar item is checked only for
  // being enabled; a back button or row is acted on directly.
  if (button) return tap(*button);
  if (item) {
    if (!item->isEnabled()) return finish(notUsable(format("the bar item \"%@\" is disabled", title)));
    item->activate();
    return finish({});
  }
  if (backBar) {
    backBar->tapBackButton();
    return finish({});
  }
  if (row.first) return tapRow(*row.first, row.second);
  return finish(notOnScreen(format("nothing titled \"%@\" is on screen", title)));
}

Status UiDriver::tapBack() {
  settle();
  NavigationBar* found = nullptr;
  visitScreen([&](View& view) {
    auto* bar = dynamic_cast<NavigationBar*>(&view);
    // Takes the first navigation bar, frontmost first, that has a back button; an up panel fails
    // the call even when one is found.
    if (bar && bar->backButtonTitle()) found = bar;
    return found != nullptr;
  });
  if (!found || topPanel()) return finish(notOnScreen("no back button is on screen"));
  found->tapBackButton();
  return finish({});
}

Status UiDriver::tapRow(TableView& table, const IndexPath& path) {
  settle();
  // checkUsable fails the call only while a panel is up, so a covered row can still be tapped as
  // long as the table is shown and the row has a cell.
  if (auto usable = checkUsable(table); !usable.ok() && topPanel()) return finish(usable);
  if (!table.isVisibleOnScreen()) return finish(notUsable("the table is not shown"));
  if (!table.cellForRowAtIndexPath(path)) return finish(notOnScreen("row " + path.description() + " is not on screen"));
  if (!table.tapRow(path)) return finish(notUsable("row " + path.description() + " takes no touches"));
  return finish({});
}

Status UiDriver::longPress(View& view) {
  settle();
  if (!view.isVisibleOnScreen()) return finish(notUsable(describe(view) + " is not shown"));
  const Point center = view.convertPointTo(view.bounds().center(), nullptr);
  // No cover check. The search walks up from the view itself, not from a hit test, to the first
  // enabled long-press recognizer, which gets Began and then Ended at the view's center.
  for (View* v = &view; v; v = v->superview().get()) {
    for (const auto& recognizer : v->gestureRecognizers()) {
      if (dynamic_cast<LongPressGestureRecognizer*>(recognizer.get()) && recognizer->isEnabled()) {
        recognizer->perform(GestureRecognizerState::Began, center);
        recognizer->perform(GestureRecognizerState::Ended, center);
        return finish({});
      }
    }
  }
  return finish(notUsable("nothing at " + describe(view) + " takes a long press"));
}

Status UiDriver::longPressRow(TableView& table, const IndexPath& path) {
  settle();
  auto cell = table.cellForRowAtIndexPath(path);
  if (!cell) return finish(notOnScreen("row " + path.description() + " is not on screen"));
  return longPress(*cell);
}

Status UiDriver::type(const std::string& text) {
  settle();
  auto [view, input] = editingTextInput();
  if (!input) return finish(notOnScreen("no field is being edited"));
  // Each code point is inserted on its own, so the input receives the sequence a typist would
  // produce.
  for (const auto& c : characters(text)) input->insertText(c);
  return finish({});
}

Status UiDriver::typeInto(const std::string& placeholder, const std::string& text) {
  settle();
  std::shared_ptr<TextField> field;
  visitScreen([&](View& view) {
    // The first field, frontmost first, whose placeholder matches. A failed tap is returned before
    // anything is typed.
    if (auto* f = dynamic_cast<TextField*>(&view); f && f->placeholder() == placeholder) {
      field = std::static_pointer_cast<TextField>(f->shared_from_this());
      return true;
    }
    return false;
  });
  if (!field) return finish(notOnScreen(format("no field shows \"%@\"", placeholder)));
  FERRO_TRY(tap(*field));
  return type(text);
}

Status UiDriver::backspace(int count) {
  settle();
  auto [view, input] = editingTextInput();
  if (!input) return finish(notOnScreen("no field is being edited"));
  // A count of zero or less deletes nothing but still settles and records.
  for (int i = 0; i < count; ++i) input->deleteBackward();
  return finish({});
}

Status UiDriver::pressReturn() {
  settle();
  auto [view, input] = editingTextInput();
  if (!input) return finish(notOnScreen("no field is being edited"));
  // A false answer from the input is reported as a disabled return key.
  if (!input->pressReturn()) return finish(notUsable("the return key is disabled"));
  return finish({});
}

Status UiDriver::setSwitch(Switch& control, bool on) {
  // A switch already in the wanted state is not tapped, but the screen is still settled and
  // recorded.
  if (control.isOn() == on) return finish({});
  return tap(control);
}

Status UiDriver::tapPanelButton(const std::string& title) {
  settle();
  auto panel = topPanel();
  if (!panel) return finish(notOnScreen("no alert or sheet is up"));
  auto index = panel->buttonIndexTitled(title);
  // The title is turned into an index, which the index overload then taps.
  if (!index) return finish(notOnScreen(format("the alert or sheet has no button \"%@\"", title)));
  return tapPanelButton(*index);
}

Status UiDriver::tapPanelButton(int index) {
  settle();
  auto panel = topPanel();
  if (!panel) return finish(notOnScreen("no alert or sheet is up"));
  if (!panel->tapButton(index)) return finish(notUsable(format("button %d of the alert or sheet cannot be tapped", index)));
  return finish({});
}

Status UiDriver::deleteRow(TableView& table, const IndexPath& path) {
  settle();
  // The row must have a cell on screen, as with tapRow.
  if (!table.cellForRowAtIndexPath(path)) return finish(notOnScreen("row " + path.description() + " is not on screen"));
  if (!table.deleteRow(path)) return finish(notUsable("row " + path.description() + " cannot be deleted"));
  return finish({});
}

Status UiDriver::scrollTo(TableView& table, const IndexPath& path) {
  settle();
  // The path is bounds-checked before any rect is asked for: in one section of 3 rows, row 3 fails
  // with NotOnScreen.
  if (path.section < 0 || path.section >= table.numberOfSections() || path.row < 0 ||
      path.row >= table.numberOfRowsInSection(path.section))
    return finish(notOnScreen("the table has no row " + path.description()));
  return dragTo(table, table.offsetShowing(table.rectForRowAtIndexPath(path)));
}

Status UiDriver::dragTo(ScrollView& view, Point offset) {
  settle();
  // Unlike tap, this only needs the view shown; covering views are not checked.
  if (!view.isVisibleOnScreen()) return finish(notUsable("the scrolling view is not shown"));
  if (!view.dragTo(offset)) return finish(notUsable("the view does not scroll"));
  return finish({});
}

Status UiDriver::tapItem(CollectionView& collection, const IndexPath& path) {
  settle();
  // As in tapRow, a usability failure counts only while a panel is up.
  if (auto usable = checkUsable(collection); !usable.ok() && topPanel()) return finish(usable);
  if (!collection.isVisibleOnScreen()) return finish(notUsable("the collection is not shown"));
  if (!collection.cellForItemAtIndexPath(path))
    return finish(notOnScreen("item " + path.description() + " is not on screen"));
  if (!collection.tapItem(path)) return finish(notUsable("item " + path.description() + " takes no touches"));
  return finish({});
}

Status UiDriver::scrollTo(CollectionView& collection, const IndexPath& path) {
  settle();
  const Rect item = collection.frameForItem(path);
  // An empty frame is taken to mean the collection has no such item.
  if (item.isEmpty()) return finish(notOnScreen("the collection has no item " + path.description()));
  return dragTo(collection, collection.offsetShowing(item));
}

Status UiDriver::tapStatusBar() {
  settle();
  std::vector<ScrollView*> candidates;
  // With a panel up no candidates are collected, so the call fails with a count of 0. The visitor
  // always answers false, so the whole screen is walked, and only a sole scroll view that scrolls
  // to top is scrolled.
  if (!topPanel())
    visitScreen([&](View& view) {
      if (auto* scroll = dynamic_cast<ScrollView*>(&view); scroll && scroll->scrollsToTop()) candidates.push_back(scroll);
      return false;
    });
  if (candidates.size() != 1)
    return finish(notUsable(format("%d scrolling views on screen scroll to the top; the platform scrolls only a sole one",
                                   candidates.size())));
  candidates.front()->scrollToTopFromStatusBar();
  return finish({});
}

Status UiDriver::tapOutsidePopover() {
  settle();
  // An action sheet is tried first and may refuse; any other panel blocks the tap; otherwise the
  // last visible popover gets it.
  if (auto sheet = std::dynamic_pointer_cast<ActionSheet>(topPanel())) {
    if (!sheet->tapOutside()) return finish(notUsable("the action sheet covers the screen; it has no outside"));
    return finish({});
  }
  if (topPanel()) return finish(notUsable("an alert is up"));
  const auto popovers = PopoverController::visiblePopovers();
  if (popovers.empty()) return finish(notOnScreen("no popover is shown"));
  popovers.back()->tapOutside();
  return finish({});
}

Status UiDriver::tapLink(WebView& web, const std::string& text) {
  settle();
  // The web view must pass the full usability check, cover included, before a link is looked up by
  // its text.
  if (auto usable = checkUsable(web); !usable.ok()) return finish(usable);
  if (!web.clickLink(text)) return finish(notOnScreen(format("the page has no link \"%@\"", text)));
  return finish({});
}

}  // namespace platform
