#include "platform/device/Locale.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "platform/core/Strings.h"

namespace platform {

namespace {

// "en_US.UTF-8@euro" -> "en-US"; "" for "C", "POSIX" and empty settings.
std::string languageTag(std::string_view locale) {
  locale = locale.substr(0, locale.find_first_of(".@"));
  if (locale.empty() || locale == "C" || locale == "POSIX") return {};
  return replaceAll(locale, "_", "-");
}

}  // namespace

std::vector<std::string> preferredLanguages() {
  std::vector<std::string> tags;
  auto add = [&](std::string_view locale) {
    std::string tag = languageTag(locale);
    if (!tag.empty() && std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(tag);
  };
  // LANGUAGE is a colon-separated list in order of preference; the others
  // name one locale, the first set one being in force.
  if (const char* list = std::getenv("LANGUAGE"))
    for (const auto& piece : split(list, ":")) add(piece);
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value && *value) {
      add(value);
      break;
    }
  }
  if (tags.empty()) tags.push_back("en");
  return tags;
}

}  // namespace platform
