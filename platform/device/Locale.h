#pragma once
// The user's language preferences and the current locale's country, as the
// phone platform's locale service would answer them. On this machine they
// come from the locale environment.

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Language tags in order of preference ("en-US"), from LANGUAGE, LC_ALL,
// LC_MESSAGES and LANG; "en" when none names a language.
std::vector<std::string> preferredLanguages();

// The country (territory) code of a locale name, as it stands: "US" for
// "en_US.UTF-8" or "sr_RS@latin"; empty when the name has none ("C", "fr").
std::string countryCodeOfLocale(std::string_view locale);
// The current locale's country code, from the first set of LC_ALL,
// LC_MESSAGES and LANG; empty when that names no country.
std::string currentCountryCode();

}  // namespace platform
