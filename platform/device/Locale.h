#pragma once
// The user's language preferences, as the phone platform's locale service
// would list them, the current locale's country, and comparison of texts the
// way the user's language orders them. The languages come from the locale
// environment unless a program or test sets them. Safe to use from any thread.

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Language tags in order of preference ("en-US"): those set with
// setPreferredLanguages, else from LANGUAGE, LC_ALL, LC_MESSAGES and LANG;
// "en" when none names a language.
std::vector<std::string> preferredLanguages();
// Replaces the environment's list; nullopt goes back to the environment.
void setPreferredLanguages(std::optional<std::vector<std::string>> languages);

// Compares two UTF-8 texts as the first preferred language sorts them,
// ignoring case but not accents ("apfel" = "Apfel" < "Äpfel" < "banana").
// Malformed UTF-8 compares as U+FFFD.
std::weak_ordering localizedCaseInsensitiveCompare(std::string_view a, std::string_view b);

// Whether `text` contains `part` with case ignored in every script (full
// Unicode case folding: "STRASSE" contains "straße"); an empty part is in
// every text. Malformed UTF-8 reads as U+FFFD.
bool containsIgnoringCase(std::string_view text, std::string_view part);

// The country (territory) code of a locale name, as it stands: "US" for
// "en_US.UTF-8" or "sr_RS@latin"; empty when the name has none ("C", "fr").
std::string countryCodeOfLocale(std::string_view locale);
// The current locale's country code, from the first set of LC_ALL,
// LC_MESSAGES and LANG; empty when that names no country.
std::string currentCountryCode();

// `number` as a decimal with the grouping of the first preferred language
// ("1,234" in English, "1.234" in German).
std::string formatGroupedInteger(long long number);

// `text` with each word's first letter in upper case and the rest in lower
// case, by the first preferred language's rules, for any script ("école
// ancienne" -> "École Ancienne"). Malformed UTF-8 reads as U+FFFD.
std::string capitalizedWords(std::string_view text);

}  // namespace platform
