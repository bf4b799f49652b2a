#pragma once
// Control is a view that turns the user's touches into actions: buttons,
// switches, text fields. It has states (enabled, highlighted, selected) and
// target-action pairs per event, with the targets held weakly (see
// TargetAction.h). Events are the platform's bits; the application's own
// events use the bits of kControlEventApplicationReserved.
// Main thread only.

#include <memory>

#include "platform/ui/views/KeyEquivalent.h"
#include "platform/ui/views/TargetAction.h"
#include "platform/ui/views/View.h"

namespace platform {

using ControlEvents = unsigned;
inline constexpr ControlEvents kControlEventTouchDown = 1u << 0;
inline constexpr ControlEvents kControlEventTouchDownRepeat = 1u << 1;
inline constexpr ControlEvents kControlEventTouchDragInside = 1u << 2;
inline constexpr ControlEvents kControlEventTouchDragOutside = 1u << 3;
inline constexpr ControlEvents kControlEventTouchDragEnter = 1u << 4;
inline constexpr ControlEvents kControlEventTouchDragExit = 1u << 5;
inline constexpr ControlEvents kControlEventTouchUpInside = 1u << 6;
inline constexpr ControlEvents kControlEventTouchUpOutside = 1u << 7;
inline constexpr ControlEvents kControlEventTouchCancel = 1u << 8;
inline constexpr ControlEvents kControlEventValueChanged = 1u << 12;
inline constexpr ControlEvents kControlEventEditingDidBegin = 1u << 16;
inline constexpr ControlEvents kControlEventEditingChanged = 1u << 17;
inline constexpr ControlEvents kControlEventEditingDidEnd = 1u << 18;
inline constexpr ControlEvents kControlEventEditingDidEndOnExit = 1u << 19;
inline constexpr ControlEvents kControlEventAllTouchEvents = 0x00000FFFu;
inline constexpr ControlEvents kControlEventAllEditingEvents = 0x000F0000u;
inline constexpr ControlEvents kControlEventApplicationReserved = 0x0F000000u;
inline constexpr ControlEvents kControlEventAllEvents = 0xFFFFFFFFu;

using ControlState = unsigned;
inline constexpr ControlState kControlStateNormal = 0;
inline constexpr ControlState kControlStateHighlighted = 1u << 0;
inline constexpr ControlState kControlStateDisabled = 1u << 1;
inline constexpr ControlState kControlStateSelected = 1u << 2;

// The platform's numbers.
enum class ContentHorizontalAlignment { Center = 0, Left = 1, Right = 2, Fill = 3 };
enum class ContentVerticalAlignment { Center = 0, Top = 1, Bottom = 2, Fill = 3 };


class Control : public View {
 public:
  explicit Control(Rect frame = {});

  bool isEnabled() const { return enabled_; }
  virtual void setEnabled(bool enabled);
  bool isSelected() const { return selected_; }
  virtual void setSelected(bool selected);
  bool isHighlighted() const { return highlighted_; }
  virtual void setHighlighted(bool highlighted);
  ControlState state() const;
  ContentHorizontalAlignment contentHorizontalAlignment() const { return horizontal_; }
  void setContentHorizontalAlignment(ContentHorizontalAlignment a) { horizontal_ = a; setNeedsLayout(); }
  ContentVerticalAlignment contentVerticalAlignment() const { return vertical_; }
  void setContentVerticalAlignment(ContentVerticalAlignment a) { vertical_ = a; setNeedsLayout(); }
  KeyEquivalent keyEquivalent() const { return keyEquivalent_; }
  void setKeyEquivalent(KeyEquivalent keys) { keyEquivalent_ = keys; }
  bool answersTo(KeyEquivalent key) const { return keyEquivalentIncludes(keyEquivalent_, key); }

  // `action` is a member of T taking nothing or the sender (as its class).
  template <class T, class Action>
  void addTarget(const std::shared_ptr<T>& target, Action action, ControlEvents events) {
    targets_.add(target, action, events);
  }
  // Null removes every target's pairs for `events`.
  void removeTarget(const void* target, ControlEvents events) { targets_.remove(target, events); }
  void sendActionsForControlEvents(ControlEvents events);
  ControlEvents allControlEvents() { return targets_.allEvents(); }

  // The driver's side: a finger goes down and comes up inside the control.
  // Nothing while disabled.
  virtual void tap();

 private:
  bool enabled_ = true;
  bool selected_ = false;
  bool highlighted_ = false;
  ContentHorizontalAlignment horizontal_ = ContentHorizontalAlignment::Center;
  ContentVerticalAlignment vertical_ = ContentVerticalAlignment::Center;
  KeyEquivalent keyEquivalent_ = KeyEquivalent::None;
  TargetActions<Control> targets_;
};

}  // namespace platform
