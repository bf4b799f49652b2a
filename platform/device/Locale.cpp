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

// The locale in force for messages: the first of these that is set.
const char* currentLocaleName() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return nullptr;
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
  if (const char* locale = currentLocaleName()) add(locale);
  if (tags.empty()) tags.push_back("en");
  return tags;
}

std::string countryCodeOfLocale(std::string_view locale) {
  locale = locale.substr(0, locale.find_first_of(".@"));
  auto separator = locale.find('_');
  if (separator == std::string_view::npos) return {};
  return std::string(locale.substr(separator + 1));
}

std::string currentCountryCode() {
  const char* locale = currentLocaleName();
  return locale ? countryCodeOfLocale(locale) : std::string();
}

}  // namespace platform
