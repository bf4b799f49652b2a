/*
 * Finds the text input being typed into: the key window's first responder, kept only if it is a
 * TextInput that reports editing, paired with its view.
 */
#include "platform/ui/controls/TextInput.h"

#include "platform/ui/views/Application.h"
#include "platform/ui/views/Window.h"

namespace platform {

std::pair<std::shared_ptr<View>, TextInput*> editingTextInput() {
  auto key = Application::sharedApplication().keyWindow();
  if (!key) return {};
  auto responder = key->firstResponder();
  auto* input = dynamic_cast<TextInput*>(responder.get());
  if (!input || !input->isEditing()) return {};
  return {responder, input};
}

}  // namespace platform
