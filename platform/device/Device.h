#pragma once
// Facts about the device the program runs on: its system version, its model
// and the user's preferred languages. On this machine they come from the
// running kernel and the locale environment.

#include <string>
#include <vector>

namespace platform {

// The running system's release ("6.1.0-18-amd64").
std::string systemVersion();
// The device's model text (the machine's hardware name, "x86_64").
std::string deviceModel();
// Language tags in order of preference ("en-US"), from LANGUAGE, LC_ALL,
// LC_MESSAGES and LANG; "en" when none names a language.
std::vector<std::string> preferredLanguages();

}  // namespace platform
