/*
 * Keeps one process-wide record of whether the on-screen keyboard is up, which input owns it, the
 * window size it was shown for and how many hand-overs are open, and turns changes to that record
 * into paired will and did notifications. Text inputs call inputBegan and inputEnded, which decide
 * from that record whether to show or hide. HandOver objects bracket a move of editing between
 * inputs so the keyboard stays up, and interfaceDidRotate posts again at a new size. Frames go out
 * as rectangle texts from rectDescription and come back through rectFromDescription. All of this
 * shares one static state.
 */
#include "platform/ui/controls/Keyboard.h"

#include <memory>

#include "platform/core/Format.h"
#include "platform/core/Strings.h"
#include "platform/device/Device.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/ui/base/MainThread.h"
#include "platform/ui/views/Screen.h"
#include "platform/ui/views/View.h"
#include "platform/ui/views/Window.h"

namespace platform {

namespace {

// The owner is held weakly, so an input destroyed while editing reads as expired rather than
// dangling; inputBegan and HandOver's destructor treat an expired owner as no input editing.
struct KeyboardState {
  bool visible = false;
  std::weak_ptr<const View> owner;
  // Kept so hide posts frames for the size the keyboard was shown at, and so interfaceDidRotate
  // can skip a turn that leaves the size unchanged.
  Size windowSize;  // of the window it shows in
  // Number of live HandOver objects; while it is above zero, inputEnded leaves the hide to the
  // last HandOver.
  int handOvers = 0;
};

// Made on first use and shared by every function here; reset overwrites it wholesale.
KeyboardState& state() {
  static KeyboardState s;
  return s;
}

// Below the window's bottom edge: where the keyboard comes from and goes.
Rect offscreenFrame(Size windowSize) {
  // Same width and height as the shown frame, with its top at the window's bottom edge: a 320 x
  // 480 phone window gives {{0, 480}, {320, 216}}.
  Rect r = Keyboard::frameInWindow(windowSize);
  r.origin.y = windowSize.height;
  return r;
}

void post(const char* name, const Rect& begin, const Rect& end) {
  // Frames travel as rectangle texts, not Rect values, so listeners read them back with
  // Keyboard::frameFromUserInfo.
  const Value info = Dictionary{{kKeyboardFrameBeginUserInfoKey, rectDescription(begin)},
                                {kKeyboardFrameEndUserInfoKey, rectDescription(end)},
                                {kKeyboardAnimationDurationUserInfoKey, kKeyboardAnimationDuration},
                                {kKeyboardAnimationCurveUserInfoKey, 0}};
  NotificationCenter::defaultCenter().post(name, nullptr, info);
}

void show(Size windowSize) {
  auto& s = state();
  s.visible = true;
  s.windowSize = windowSize;
  // Will-show and did-show go out back to back with the same frames; nothing runs between them.
  post(kKeyboardWillShowNotification, offscreenFrame(windowSize), Keyboard::frameInWindow(windowSize));
  post(kKeyboardDidShowNotification, offscreenFrame(windowSize), Keyboard::frameInWindow(windowSize));
}

void hide() {
  auto& s = state();
  s.visible = false;
  // Clearing the owner here is why interfaceDidRotate saves the owner before calling hide and puts
  // it back after.
  s.owner.reset();
  post(kKeyboardWillHideNotification, Keyboard::frameInWindow(s.windowSize), offscreenFrame(s.windowSize));
  post(kKeyboardDidHideNotification, Keyboard::frameInWindow(s.windowSize), offscreenFrame(s.windowSize));
}

}  // namespace

std::string rectDescription(const Rect& r) {
  return format("{{%g, %g}, {%g, %g}}", r.minX(), r.minY(), r.width(), r.height());
}

// Skips braces, commas and spaces, and reads each other run up to the next comma, closing brace or
// space as one number, stopping after four. "{{0, 264.5}, {320, 216}}" yields 0, 264.5, 320, 216.
// A run parseDouble refuses, or fewer than four numbers, gives nullopt; text after the fourth
// number is ignored.
std::optional<Rect> rectFromDescription(std::string_view text) {
  // Four numbers, whatever braces and commas lie between them.
  double values[4];
  int found = 0;
  std::size_t i = 0;
  while (i < text.size() && found < 4) {
    const char c = text[i];
    if (c == '{' || c == '}' || c == ',' || c == ' ') {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && text[end] != ',' && text[end] != '}' && text[end] != ' ') ++end;
    const auto number = parseDouble(text.substr(i, end - i));
    if (!number) return std::nullopt;
    values[found++] = *number;
    i = end;
  }
  if (found != 4) return std::nullopt;
  return Rect{values[0], values[1], values[2], values[3]};
}

bool Keyboard::isVisible() { return state().visible; }

Rect Keyboard::frameInWindow(Size size) {
  const bool phone = Device::current().userInterfaceIdiom() == InterfaceIdiom::Phone;
  const bool landscape = size.width > size.height;
  // Landscape is decided by width > height alone, so a square window counts as portrait. A 320 x
  // 480 phone window gives y = 480 - 216 = 264; turned to 480 x 320 it gives y = 320 - 162 = 158.
  const double height = phone ? (landscape ? 162 : 216) : (landscape ? 352 : 264);
  return {0, size.height - height, size.width, height};
}

std::optional<Rect> Keyboard::frameFromUserInfo(const Value& userInfo, const char* key) {
  const Value& entry = userInfo[key];
  // Entries that are not strings give nullopt; strings may still be refused by
  // rectFromDescription.
  if (!entry.isString()) return std::nullopt;
  return rectFromDescription(entry.asString());
}

void Keyboard::inputBegan(const View& input) {
  checkMainThread("Keyboard::inputBegan");
  auto& s = state();
  // Up for another input, or for this one being handed over to; an input
  // that went away while editing left it to be shown afresh.
  const bool taken = s.visible && (s.handOvers > 0 || !s.owner.expired());
  // The owner is replaced even when the keyboard is already up, so the outgoing input's
  // inputEnded, which compares itself with the owner, finds it replaced and leaves the keyboard
  // up.
  s.owner = input.weak_from_this();
  if (taken) return;
  auto window = input.window();
  // An input outside any window is sized against the main screen.
  show(window ? window->bounds().size : Screen::main().bounds().size);
}

void Keyboard::inputEnded(const View& input) {
  checkMainThread("Keyboard::inputEnded");
  auto& s = state();
  // Already down: a second end from the same input posts nothing.
  if (!s.visible) return;
  auto owner = s.owner.lock();
  if (owner && owner.get() != &input) return;  // another input took over already
  s.owner.reset();
  // With a hand-over open, hiding is left to HandOver's destructor, which hides only if no input
  // has taken ownership by then.
  if (s.handOvers == 0) hide();
}

Keyboard::HandOver::HandOver() { ++state().handOvers; }

Keyboard::HandOver::~HandOver() {
  auto& s = state();
  // Only the last hand-over to close decides; if an input took over meanwhile its owner is alive
  // and the keyboard stays up.
  if (--s.handOvers == 0 && s.visible && s.owner.expired()) hide();
}

void Keyboard::interfaceDidRotate(Size windowSize) {
  auto& s = state();
  if (!s.visible || s.windowSize == windowSize) return;
  // hide clears the owner, so it is saved here and restored after, keeping the same input as owner
  // at the new size.
  auto owner = s.owner;
  hide();
  s.owner = owner;
  show(windowSize);
}

void Keyboard::reset() { state() = KeyboardState{}; }

}  // namespace platform
