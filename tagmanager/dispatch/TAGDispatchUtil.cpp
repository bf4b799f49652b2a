/*
 * Implements TAGDispatchUtil: one lazily started "TAGThread" that background() hands blocks to,
 * the store's path in the current sandbox's Library directory, and the User-Agent text built from
 * the device, the preferred languages and the country.
 */
#include "tagmanager/dispatch/TAGDispatchUtil.h"

#include "platform/core/Format.h"
#include "platform/core/Strings.h"
#include "platform/device/Device.h"
#include "platform/device/Locale.h"
#include "platform/storage/Sandbox.h"

namespace fv {

platform::Thread& TAGDispatchUtil::thread() {
  // Deliberately never destroyed: pixel work may be handed over until the
  // process ends, from threads that outlive static destruction.
  static platform::Thread* tagThread = [] {
    // The static's initializer runs only once, so concurrent first calls share one started thread.
    auto* started = new platform::Thread(kThreadName);
    started->start();
    return started;
  }();
  return *tagThread;
}

void TAGDispatchUtil::background(std::function<void()> block, platform::Wait wait) {
  platform::performOn(thread(), std::move(block), wait);
}

std::optional<std::string> TAGDispatchUtil::databaseFullPath(std::string_view fileName) {
  const std::string library = platform::Sandbox::current()->libraryDirectory();
  // An empty Library directory yields nullopt rather than "/<fileName>", so nothing is placed at
  // the filesystem root.
  if (library.empty()) return std::nullopt;
  return library + "/" + std::string(fileName);
}

std::optional<platform::Url> TAGDispatchUtil::databaseFullURL(std::string_view fileName) {
  auto path = databaseFullPath(fileName);
  if (!path) return std::nullopt;
  return platform::Url::fileUrl(*path);
}

std::string TAGDispatchUtil::userAgentString() {
  const platform::Device& device = platform::Device::current();
  // Languages and country are read on each call, so a change shows at the next call.
  return userAgentString(kProduct, kVersion, device.model(), device.systemName(), device.systemVersion(),
                         systemLanguageFromLanguages(platform::preferredLanguages()),
                         platform::toLowerAscii(platform::currentCountryCode()));
}

std::string TAGDispatchUtil::userAgentString(std::string_view product, std::string_view version,
                                             std::string_view deviceModel, std::string_view systemName,
                                             std::string_view systemVersion, std::string_view systemLanguage,
                                             std::string_view systemCountry) {
  // For ("LumoTagManager", "3.06", "x86_64", "Linux", "6.1.0", "fr", "ca") this gives
  // "LumoTagManager/3.06 (x86_64; U; CPU Linux 6.1.0 like Mac OS X; fr-ca)".
  return platform::format("%@/%@ (%@; U; CPU %@ %@ like Mac OS X; %@-%@)", product, version, deviceModel, systemName,
                          systemVersion, systemLanguage, systemCountry);
}

std::string TAGDispatchUtil::systemLanguageFromLanguages(const std::vector<std::string>& languages) {
  if (languages.empty()) return "en";
  // Only the first language is used, lower-cased whole, so {"pt-BR", "en"} gives "pt-br" with its
  // region kept.
  return platform::toLowerAscii(languages.front());
}

std::string TAGDispatchUtil::systemCountryFromLocale(std::string_view locale) {
  return platform::toLowerAscii(platform::countryCodeOfLocale(locale));
}

}  // namespace fv
