#pragma once
// The user's language preferences, as the phone platform's locale service
// would list them. On this machine they come from the locale environment.

#include <string>
#include <vector>

namespace platform {

// Language tags in order of preference ("en-US"), from LANGUAGE, LC_ALL,
// LC_MESSAGES and LANG; "en" when none names a language.
std::vector<std::string> preferredLanguages();

}  // namespace platform
