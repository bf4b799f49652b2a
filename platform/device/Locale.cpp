#include "platform/device/Locale.h"

#include <algorithm>
#include <cstdlib>

#include "platform/core/Mutex.h"
#include "platform/core/Strings.h"

// What needs ICU (comparing, folding, formatting and title-casing text) is
// in LocaleText.cpp, so that a program that only asks for the languages or
// the country does not load ICU.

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

std::vector<std::string> environmentLanguages() {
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
  return tags;
}

// The languages a program or test set, if any.
struct LanguageState {
  Mutex mutex;
  std::optional<std::vector<std::string>> languages GUARDED_BY(mutex);
};

LanguageState& languageState() {
  static LanguageState s;
  return s;
}

}  // namespace

std::vector<std::string> preferredLanguages() {
  {
    MutexLock lock(languageState().mutex);
    if (languageState().languages && !languageState().languages->empty()) return *languageState().languages;
  }
  std::vector<std::string> tags = environmentLanguages();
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

void setPreferredLanguages(std::optional<std::vector<std::string>> languages) {
  MutexLock lock(languageState().mutex);
  languageState().languages = std::move(languages);
}

}  // namespace platform
