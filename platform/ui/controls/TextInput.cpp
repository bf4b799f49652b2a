#include "platform/ui/controls/TextInput.h"

#include "platform/core/Strings.h"
#include "platform/ui/Application.h"
#include "platform/ui/views/Window.h"

namespace platform {

namespace {

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::pair<std::shared_ptr<View>, TextInput*> editingTextInput() {
  auto key = Application::sharedApplication().keyWindow();
  if (!key) return {};
  auto responder = key->firstResponder();
  auto* input = dynamic_cast<TextInput*>(responder.get());
  if (!input || !input->isEditing()) return {};
  return {responder, input};
}

std::size_t utf8OffsetOfUtf16(std::string_view text, std::size_t units) {
  std::size_t i = 0, counted = 0;
  while (i < text.size() && counted < units) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t next = i + 1;
    while (next < text.size() && isContinuation(text[next])) ++next;
    counted += lead >= 0xF0 ? 2 : 1;  // beyond the basic plane: a surrogate pair
    i = next;
  }
  return i;
}

std::pair<std::size_t, std::size_t> lastCharacter(std::string_view text) {
  std::size_t start = text.size();
  while (start > 0) {
    --start;
    if (!isContinuation(text[start])) break;
  }
  return {text.size() - start, utf16Length(text.substr(start))};
}

}  // namespace platform
