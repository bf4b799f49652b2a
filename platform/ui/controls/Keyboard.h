#pragma once
// Keyboard stands for the on-screen keyboard: it comes up when a text input
// (a field or a text view) becomes the first responder and goes when the
// last one resigns, and it says so on the default notification center as
// the platform does: will-show and did-show, will-hide and did-hide, each
// with the keyboard's frame in the window at the start and end of its
// movement and the movement's duration. Its height follows the device and
// the interface's orientation: 216 points in portrait and 162 in landscape
// on a phone, 264 and 352 on a tablet. When the interface turns while it
// is up, it hides and shows again at the new size.
//
// Easy to get wrong: editing passing from one input to another keeps the
// keyboard up and posts nothing (the inputs bracket the change with a
// HandOver). Frames in the user info are texts, "{{x, y}, {w, h}}";
// frameFromUserInfo reads them back. Main thread only.

#include <optional>
#include <string>

#include "platform/core/Geometry.h"
#include "platform/core/Value.h"

namespace platform {

class View;

// Posted on the default notification center, no sender.
inline constexpr const char* kKeyboardWillShowNotification = "UIKeyboardWillShowNotification";
inline constexpr const char* kKeyboardDidShowNotification = "UIKeyboardDidShowNotification";
inline constexpr const char* kKeyboardWillHideNotification = "UIKeyboardWillHideNotification";
inline constexpr const char* kKeyboardDidHideNotification = "UIKeyboardDidHideNotification";
// User-info keys: the frames as rectangle texts, the duration in seconds
// (a number), the animation curve (a number, 0: ease in and out).
inline constexpr const char* kKeyboardFrameBeginUserInfoKey = "UIKeyboardFrameBeginUserInfoKey";
inline constexpr const char* kKeyboardFrameEndUserInfoKey = "UIKeyboardFrameEndUserInfoKey";
inline constexpr const char* kKeyboardAnimationDurationUserInfoKey = "UIKeyboardAnimationDurationUserInfoKey";
inline constexpr const char* kKeyboardAnimationCurveUserInfoKey = "UIKeyboardAnimationCurveUserInfoKey";

inline constexpr double kKeyboardAnimationDuration = 0.25;

// "{{x, y}, {w, h}}", as the platform writes a rectangle.
std::string rectDescription(const Rect& rect);
std::optional<Rect> rectFromDescription(std::string_view text);

class Keyboard {
 public:
  static bool isVisible();
  // Where the keyboard lies in a window of `windowSize` while shown: across
  // the bottom edge.
  static Rect frameInWindow(Size windowSize);
  // The frame a notification carries under `key`; nullopt when missing.
  static std::optional<Rect> frameFromUserInfo(const Value& userInfo,
                                               const char* key = kKeyboardFrameEndUserInfoKey);

  // --- For text inputs
  // `input` began editing: the keyboard comes up unless it is up.
  static void inputBegan(const View& input);
  // `input` stopped editing: the keyboard goes, unless a hand-over is under way.
  static void inputEnded(const View& input);
  // Held while editing passes from one input to the next; if no input
  // edits when the last one ends, the keyboard goes then.
  class HandOver {
   public:
    HandOver();
    ~HandOver();
    HandOver(const HandOver&) = delete;
    HandOver& operator=(const HandOver&) = delete;
  };

  // --- For the driver
  // The interface turned: an open keyboard hides and shows at the new size.
  static void interfaceDidRotate(Size windowSize);
  // Down, without notifications (a fresh application).
  static void reset();
};

}  // namespace platform
