/*
 * Finds the registered frameworks in the shared registry and uses their symbols the way a run-time
 * loader would, casting each address back to a function pointer, a data pointer, a ClassFactory or
 * a std::string. Security must be found unconditionally; AdSupport and Accounts must be absent
 * until a ScopedProvider installs a function and present while it is in force. Each test calls
 * registerPlatformFrameworks itself, which adds the libraries once, so the tests can run alone or
 * in any order.
 */
#include "platform/device/PlatformFrameworks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "platform/core/Format.h"
#include "platform/device/AccountStore.h"
#include "platform/device/AdvertisingIdentifier.h"
#include "platform/runtime/InProcessLibraries.h"
#include "platform/storage/Sandbox.h"

namespace platform {
namespace {

TEST(PlatformFrameworksTest, SecurityIsAlwaysThereAndFillsBuffersWithRandomBytes) {
  registerPlatformFrameworks();
  const auto security = InProcessLibraries::shared().find(frameworkBinaryPath("Security"));
  ASSERT_TRUE(security);
  const InProcessSymbol& copy = security->symbols.at("SecRandomCopyBytes");
  ASSERT_EQ(copy.kind, InProcessSymbol::Kind::Function);
  // The pointer type must match secRandomCopyBytesStandIn's signature exactly; a call through a
  // different type is undefined.
  auto fn = reinterpret_cast<int (*)(const void*, std::size_t, std::uint8_t*)>(copy.address);
  std::array<std::uint8_t, 32> a{}, b{};
  EXPECT_EQ(fn(nullptr, a.size(), a.data()), 0);
  EXPECT_EQ(fn(nullptr, b.size(), b.data()), 0);
  // Two equal 32-byte draws are vanishingly unlikely, so inequality shows the buffers were filled
  // rather than left zeroed.
  EXPECT_NE(a, b);
  // A non-zero count with a null buffer is the failing case.
  EXPECT_EQ(fn(nullptr, 4, nullptr), -1);

  const InProcessSymbol& source = security->symbols.at("kSecRandomDefault");
  ASSERT_EQ(source.kind, InProcessSymbol::Kind::Data);
  // The address points at a const void*, so one dereference gives the default source, which is
  // null.
  EXPECT_EQ(*static_cast<const void* const*>(source.address), nullptr);
}

TEST(PlatformFrameworksTest, AdSupportAppearsWithTheAdvertisingProvider) {
  registerPlatformFrameworks();
  const std::string path = frameworkBinaryPath("AdSupport");
  // Holds only while no earlier test has left an advertising provider installed.
  EXPECT_FALSE(InProcessLibraries::shared().find(path));
  EXPECT_FALSE(AdvertisingIdentifierManager::sharedManager());

  ScopedProvider identity(advertisingIdentityProvider(), [] {
    return std::optional(AdvertisingIdentity{"6D92078A-8246-4BA4-AE5B-76104861E7DC", false});
  });
  const auto adSupport = InProcessLibraries::shared().find(path);
  ASSERT_TRUE(adSupport);
  const InProcessSymbol& cls = adSupport->symbols.at(format(kClassSymbolFormat, "ASIdentifierManager"));
  ASSERT_EQ(cls.kind, InProcessSymbol::Kind::Class);
  // The factory answers shared_ptr<Object>; the cast checks it really is the manager.
  const auto manager =
      std::dynamic_pointer_cast<AdvertisingIdentifierManager>((*static_cast<const ClassFactory*>(cls.address))());
  ASSERT_TRUE(manager);
  EXPECT_EQ(manager->advertisingIdentifier(), "6D92078A-8246-4BA4-AE5B-76104861E7DC");
  EXPECT_FALSE(manager->isAdvertisingTrackingEnabled());
}

TEST(PlatformFrameworksTest, AccountsAppearsWithTheSystemStoreAndNamesItsConstants) {
  registerPlatformFrameworks();
  const std::string path = frameworkBinaryPath("Accounts");
  EXPECT_FALSE(InProcessLibraries::shared().find(path));

  ScopedTemporarySandbox sandbox;
  const auto store = AccountStore::standard();
  ScopedProvider installed(systemAccountStoreProvider(), [store] { return store; });
  const auto accounts = InProcessLibraries::shared().find(path);
  ASSERT_TRUE(accounts);
  const InProcessSymbol& cls = accounts->symbols.at(format(kClassSymbolFormat, "ACAccountStore"));
  ASSERT_EQ(cls.kind, InProcessSymbol::Kind::Class);
  // Compared as pointers: the factory answers the very store the provider returns.
  EXPECT_EQ((*static_cast<const ClassFactory*>(cls.address))(), store);
  for (const char* name : {"ACPlazaAppIdKey", "ACPlazaPermissionsKey", "ACPlazaAudienceKey", "ACPlazaAudienceOnlyMe",
                           "ACPlazaAudienceFriends", "ACPlazaAudienceEveryone"}) {
    const InProcessSymbol& constant = accounts->symbols.at(name);
    ASSERT_EQ(constant.kind, InProcessSymbol::Kind::String) << name;
    // Only non-emptiness is checked, since the audience constants' values differ from their names.
    EXPECT_FALSE(static_cast<const std::string*>(constant.address)->empty()) << name;
  }
}

}  // namespace
}  // namespace platform
