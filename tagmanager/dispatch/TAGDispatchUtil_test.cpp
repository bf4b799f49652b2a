/*
 * Tests TAGDispatchUtil. Blocks handed to "TAGThread" must run there in order, with a nested
 * hand-over running at once. The store path must sit in the sandbox's Library directory. The
 * User-Agent must carry its language and country lower-cased, falling back to "en".
 */
#include "tagmanager/dispatch/TAGDispatchUtil.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/core/Strings.h"
#include "platform/device/Device.h"
#include "platform/device/Locale.h"
#include "platform/storage/Sandbox.h"

namespace fv {
namespace {

TEST(TAGDispatchUtilTest, BlocksRunOnTagThreadInTheOrderHandedOver) {
  std::vector<int> order;  // touched on "TAGThread" only, read after the waits
  std::string name;
  // Queued without waiting; the waiting call after it also covers it, since blocks run in the
  // order handed over, so 1 comes first.
  TAGDispatchUtil::background([&] { order.push_back(1); }, platform::Wait::No);
  TAGDispatchUtil::background(
      [&] {
        name = platform::Thread::currentName();
        order.push_back(2);
        // Already on "TAGThread": runs before background() returns, even
        // without waiting.
        TAGDispatchUtil::background([&] { order.push_back(3); }, platform::Wait::No);
        order.push_back(4);
      },
      platform::Wait::Yes);
  EXPECT_EQ(name, "TAGThread");
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
  // The test body runs on its own thread, not "TAGThread".
  EXPECT_FALSE(TAGDispatchUtil::isOnThread());
  // thread() returns the same object on every call.
  EXPECT_EQ(&TAGDispatchUtil::thread(), &TAGDispatchUtil::thread());
}

TEST(TAGDispatchUtilTest, TheStoreLivesInTheLibraryDirectory) {
  platform::ScopedTemporarySandbox sandbox;
  const std::string expected = sandbox.sandbox().libraryDirectory() + "/LTK.sql";
  EXPECT_EQ(TAGDispatchUtil::databaseFullPath("LTK.sql"), expected);
  EXPECT_EQ(TAGDispatchUtil::databaseFullURL("LTK.sql"), platform::Url::fileUrl(expected));
}

TEST(TAGDispatchUtilTest, TheUserAgentNamesProductDeviceLanguageAndCountry) {
  EXPECT_EQ(TAGDispatchUtil::userAgentString("LumoTagManager", "3.06", "x86_64", "Linux", "6.1.0", "fr", "ca"),
            "LumoTagManager/3.06 (x86_64; U; CPU Linux 6.1.0 like Mac OS X; fr-ca)");

  EXPECT_EQ(TAGDispatchUtil::systemLanguageFromLanguages({}), "en");
  EXPECT_EQ(TAGDispatchUtil::systemLanguageFromLanguages({"pt-BR", "en"}), "pt-br");
  EXPECT_EQ(TAGDispatchUtil::systemCountryFromLocale("en_GB.UTF-8"), "gb");
  // A locale with no country gives an empty country.
  EXPECT_EQ(TAGDispatchUtil::systemCountryFromLocale("C"), "");
  const std::string noLanguage =
      TAGDispatchUtil::userAgentString("P", "1", "m", "s", "v", TAGDispatchUtil::systemLanguageFromLanguages({}),
                                       TAGDispatchUtil::systemCountryFromLocale("de_AT"));
  EXPECT_TRUE(noLanguage.ends_with("; en-at)")) << noLanguage;

  // "DE-ch" is lower-cased whole into "de-ch", so the User-Agent ends "de-ch-<country>)".
  platform::setPreferredLanguages(std::vector<std::string>{"DE-ch"});
  const auto& device = platform::Device::current();
  EXPECT_EQ(TAGDispatchUtil::userAgentString(), "LumoTagManager/3.06 (" + device.model() + "; U; CPU " +
                                                    device.systemName() + " " + device.systemVersion() +
                                                    " like Mac OS X; de-ch-" +
                                                    platform::toLowerAscii(platform::currentCountryCode()) + ")");
  // Restores the system languages for later tests.
  platform::setPreferredLanguages(std::nullopt);
}

}  // namespace
}  // namespace fv
