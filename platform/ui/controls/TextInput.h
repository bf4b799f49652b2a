#pragma once
// TextInput is what the keyboard types into: a text field or a text view
// while it edits. Keys arrive one at a time at the end of the text (the
// driver presses them); positions count UTF-16 units, as the platform's
// text positions do. Main thread only.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/core/Geometry.h"

namespace platform {

class TextInput {
 public:
  virtual ~TextInput() = default;

  virtual bool isEditing() const = 0;
  // Each answers false when nothing changed (not editing, refused by the
  // delegate, nothing to delete, the return key disabled).
  virtual bool insertText(std::string_view characters) = 0;
  virtual bool deleteBackward() = 0;
  virtual bool pressReturn() = 0;
  // The caret before the character at `position`, in the input's bounds; a
  // position beyond the end of the text is the end.
  virtual Rect caretRectForPosition(std::size_t position) const = 0;
};

class View;

// The text input the keyboard types into now (the key window's first
// responder while it edits), with the view that keeps it alive; nulls when
// nothing is being edited.
std::pair<std::shared_ptr<View>, TextInput*> editingTextInput();

}  // namespace platform
