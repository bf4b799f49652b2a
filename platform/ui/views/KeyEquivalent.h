#pragma once
// The keys of a desktop's keyboard a control or a bar item answers to on
// its screen, when no field or other control has the keyboard: Return for
// the screen's main action, Escape for the one that closes it, Menu (F10)
// for the one that opens the screen's menu. Nothing on a phone.

namespace platform {

enum class KeyEquivalent : unsigned { None = 0, Return = 1, Escape = 2, ReturnAndEscape = 3, Menu = 4 };

inline bool keyEquivalentIncludes(KeyEquivalent keys, KeyEquivalent key) {
  return (static_cast<unsigned>(keys) & static_cast<unsigned>(key)) != 0;
}

}  // namespace platform
