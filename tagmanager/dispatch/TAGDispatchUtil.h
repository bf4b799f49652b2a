#pragma once
// TAGDispatchUtil owns the tag manager's own thread "TAGThread", where the
// pixel-hit store, the dispatch timer and every pixel request live; it runs
// work there, places the store file in the Library directory and builds the
// User-Agent text the pixel requests carry. Class operations only.
//
// Easy to get wrong: "TAGThread" is started on first use and never stopped.
// Work handed to it with Wait::Yes blocks the caller until it has run, so
// nothing that "TAGThread" itself waits for may hand work over that way
// (from "TAGThread" itself a block simply runs at once).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Url.h"
#include "platform/runtime/Thread.h"

namespace fv {

class TAGDispatchUtil {
 public:
  static constexpr const char* kThreadName = "TAGThread";
  static constexpr const char* kProduct = "LumoTagManager";
  static constexpr const char* kVersion = "3.06";

  TAGDispatchUtil() = delete;

  // "TAGThread", made and started once, thread-safely, on first use.
  static platform::Thread& thread();
  // Runs `block` on "TAGThread": at once when the caller is already there,
  // whatever `wait` says; otherwise queued behind the blocks handed over
  // before it, the caller waiting for it to run only with Wait::Yes.
  static void background(std::function<void()> block, platform::Wait wait);
  static bool isOnThread() { return thread().isCurrent(); }

  // `fileName` in the current sandbox's Library directory; nullopt when
  // there is none.
  static std::optional<std::string> databaseFullPath(std::string_view fileName);
  static std::optional<platform::Url> databaseFullURL(std::string_view fileName);

  // "LumoTagManager/3.06 (<model>; U; CPU <system> <version> like Mac OS X;
  // <language>-<country>)" for this device, worked out on each call.
  static std::string userAgentString();
  static std::string userAgentString(std::string_view product, std::string_view version, std::string_view deviceModel,
                                     std::string_view systemName, std::string_view systemVersion,
                                     std::string_view systemLanguage, std::string_view systemCountry);
  // The first language, lower-cased; "en" for none.
  static std::string systemLanguageFromLanguages(const std::vector<std::string>& languages);
  // The country of a locale name ("en_GB.UTF-8"), lower-cased; empty for a
  // locale without one.
  static std::string systemCountryFromLocale(std::string_view locale);
};

}  // namespace fv
