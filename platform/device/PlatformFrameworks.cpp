/*
 * Describes the Security, AdSupport and Accounts frameworks as in-process libraries and adds them,
 * once per process, to the shared registry at frameworkBinaryPath names. Each library maps symbol
 * names to a function, data, class-factory or string address. AdSupport and Accounts carry an
 * isAvailable check that asks their provider, so they can be registered early and still be found
 * only while a provider answers. Every address given out points at static storage, which outlives
 * the registry's use of it.
 */
#include "platform/device/PlatformFrameworks.h"

#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/Format.h"
#include "platform/device/AccountStore.h"
#include "platform/device/AdvertisingIdentifier.h"
#include "platform/runtime/InProcessLibraries.h"
#include "platform/security/Random.h"

namespace platform {

// A zero count succeeds before the buffer is checked, so a null buffer with count 0 returns 0; the
// random-source argument is ignored.
int secRandomCopyBytesStandIn(const void*, std::size_t count, std::uint8_t* bytes) {
  if (count == 0) return 0;
  if (!bytes) return -1;
  return fillRandom(std::span<std::uint8_t>(bytes, count)) ? 0 : -1;
}

namespace {

// The default random source of the platform is the null reference.
const void* const kSecRandomDefaultValue = nullptr;

InProcessLibrary securityFramework() {
  InProcessLibrary library;
  library.symbols.emplace("SecRandomCopyBytes", InProcessSymbol::function(&secRandomCopyBytesStandIn));
  // The symbol holds the address of the variable, so a reader dereferences it once to get the null
  // source.
  library.symbols.emplace("kSecRandomDefault", InProcessSymbol::data(&kSecRandomDefaultValue));
  return library;
}

InProcessLibrary adSupportFramework() {
  // Static so the address handed to classFactory stays valid after this function returns.
  static const ClassFactory manager = [] {
    return std::shared_ptr<Object>(AdvertisingIdentifierManager::sharedManager());
  };
  InProcessLibrary library;
  library.symbols.emplace(format(kClassSymbolFormat, "ASIdentifierManager"), InProcessSymbol::classFactory(&manager));
  library.isAvailable = [] { return advertisingIdentityProvider().get().has_value(); };
  return library;
}

InProcessLibrary accountsFramework() {
  static const ClassFactory store = []() -> std::shared_ptr<Object> { return systemAccountStoreProvider().get(); };
  // Symbols point at these for the life of the process.
  static const auto* constants = new std::vector<std::pair<std::string, std::string>>{
      {"ACPlazaAppIdKey", "ACPlazaAppIdKey"},
      {"ACPlazaPermissionsKey", "ACPlazaPermissionsKey"},
      {"ACPlazaAudienceKey", "ACPlazaAudienceKey"},
      {"ACPlazaAudienceOnlyMe", "me"},
      {"ACPlazaAudienceFriends", "friends"},
      {"ACPlazaAudienceEveryone", "everyone"},
  };
  InProcessLibrary library;
  library.symbols.emplace(format(kClassSymbolFormat, "ACAccountStore"), InProcessSymbol::classFactory(&store));
  // Each string lives in a heap vector that is never freed, so its address stays valid for the
  // process.
  for (const auto& [name, value] : *constants) library.symbols.emplace(name, InProcessSymbol::string(&value));
  library.isAvailable = [] { return systemAccountStoreProvider().get() != nullptr; };
  return library;
}

}  // namespace

void registerPlatformFrameworks() {
  static std::once_flag once;
  // call_once makes repeated or concurrent calls add each library exactly once.
  std::call_once(once, [] {
    auto& registry = InProcessLibraries::shared();
    registry.add(frameworkBinaryPath("Security"), securityFramework());
    registry.add(frameworkBinaryPath("AdSupport"), adSupportFramework());
    registry.add(frameworkBinaryPath("Accounts"), accountsFramework());
  });
}

}  // namespace platform
