#include "platform/device/Localized.h"

#include "platform/device/Bundle.h"

namespace platform {

std::string localized(std::string_view key) { return Bundle::main().localizedString(key); }

std::string countedKey(std::string_view key, long long count) {
  std::string counted(key);
  if (count == 1) counted += "_one";
  return counted;
}

std::string localized(std::string_view key,
                      std::initializer_list<std::pair<std::string_view, std::string_view>> placeholders) {
  // One pass over the text: a value put in (a file name, say) is never
  // taken for a placeholder itself.
  const std::string text = localized(key);
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    bool replaced = false;
    if (text.compare(at, 2, "$$") == 0) {
      for (const auto& [name, value] : placeholders) {
        const std::string token = "$$" + std::string(name) + "$$";
        if (text.compare(at, token.size(), token) == 0) {
          out.append(value);
          at += token.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += text[at++];
  }
  return out;
}

}  // namespace platform
