// The macros of the device, the application and the library, each against
// the platform facts a test sets.
#include "tagmanager/macros/TAGEnvironmentMacros.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/device/AdvertisingIdentifier.h"
#include "platform/device/Bundle.h"
#include "platform/device/Device.h"
#include "platform/device/Locale.h"
#include "platform/storage/Sandbox.h"
#include "tagmanager/TagmanagerTestSupport.h"
#include "tagmanager/tags/TAGClickReferrerUtil.h"
#include "tagmanager/tags/TAGPropertyListUtil.h"

namespace fv {
namespace {

using platform::AdvertisingIdentity;
using platform::Dictionary;
using Lines = std::vector<std::string>;

// The facts of one case; the defaults are an ordinary application on a
// phone without an advertising module.
struct Environment {
  // These are the three entries the application macros read. A case that replaces the dictionary
  // drops all three at once, which is how the "missing" cases are made.
  Dictionary info = {{"CFBundleIdentifier", "io.ferrovane.app"},
                     {"CFBundleName", "Ferrovane"},
                     {"CFBundleShortVersionString", "2.4"}};
  std::vector<std::string> languages = {"en-US", "fr"};
  // The screen has two pixels per point, so "_rs" answers 320*2 by 480*2, "640x960". With no
  // advertising identity, the advertising module is absent.
  std::optional<TAGMainScreen> screen = TAGMainScreen{{320, 480}, 2};
  std::optional<AdvertisingIdentity> advertising;
};

// Puts an environment in place while it lives.
class ScopedEnvironment {
 public:
  // previousInfo_ is declared first, so it reads the bundle's dictionary before the body replaces
  // it. The two scoped providers install the case's screen and advertising identity, captured by
  // value so the lambdas do not depend on the argument.
  explicit ScopedEnvironment(const Environment& environment)
      : previousInfo_(platform::Bundle::main().infoDictionary()),
        screen_(TAGResolution::mainScreenProvider(), [screen = environment.screen] { return screen; }),
        advertising_(platform::advertisingIdentityProvider(),
                     [advertising = environment.advertising] { return advertising; }) {
    platform::Bundle::main().setInfoDictionary(environment.info);
    platform::setPreferredLanguages(environment.languages);
  }
  // The destructor restores the saved dictionary but drops the language override instead of
  // restoring an earlier one. The scoped providers are destroyed after this body runs.
  ~ScopedEnvironment() {
    platform::Bundle::main().setInfoDictionary(previousInfo_);
    platform::setPreferredLanguages(std::nullopt);
  }
  // Copying is deleted, since a copy would run the restoring destructor a second time.
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  Dictionary previousInfo_;
  platform::ScopedProvider<std::optional<TAGMainScreen>> screen_;
  platform::ScopedProvider<std::optional<AdvertisingIdentity>> advertising_;
};

// describe() shows a string value in double quotes, while "default", booleans and numbers appear
// bare, so string expectations are wrapped with this.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

TEST(TAGEnvironmentMacrosTest, EachMacroAnswersItsFact) {
  using Make = std::function<std::unique_ptr<TAGFunctionCallImplementation>()>;
  // These are factories, not instances, so each case builds a fresh macro.
  const Make adi = [] { return std::make_unique<TAGAdvertiserId>(); };
  const Make awid = [] { return std::make_unique<TAGMobileAdsUniqueIdMacro>(); };
  const Make ate = [] { return std::make_unique<TAGAdvertisingTrackingEnabledMacro>(); };
  const Make ai = [] { return std::make_unique<TAGAppId>(); };
  const Make an = [] { return std::make_unique<TAGAppName>(); };
  const Make av = [] { return std::make_unique<TAGAppVersion>(); };
  const Make l = [] { return std::make_unique<TAGLanguage>(); };
  const Make rs = [] { return std::make_unique<TAGResolution>(); };
  // Each helper starts from the default environment and changes one fact, so a case differs from
  // the ordinary application in that fact only.
  const auto withIdentity = [](std::string uuid, bool tracking) {
    Environment environment;
    environment.advertising = AdvertisingIdentity{std::move(uuid), tracking};
    return environment;
  };
  const auto withInfo = [](Dictionary info) {
    Environment environment;
    environment.info = std::move(info);
    return environment;
  };
  const auto withScreen = [](std::optional<TAGMainScreen> screen) {
    Environment environment;
    environment.screen = screen;
    return environment;
  };
  const auto withLanguages = [](std::vector<std::string> languages) {
    Environment environment;
    environment.languages = std::move(languages);
    return environment;
  };
  // "_an" logs this line when neither the name nor the identifier is a non-empty string.
  const std::string noName = "Application name cannot be retrieved.";
  // This error line is expected when "_ai" or "_av" reads an entry the dictionary lacks.
  const std::string nothing = "Converting to Value from unknown object type: nil";
  // These are the device's own model and system version, since no environment here replaces them,
  // and "_dn", "_ov" and "_sv" must answer them.
  const std::string model = platform::Device::current().model();
  const std::string system = platform::Device::current().systemVersion();

  // An empty advertising identifier gives the default even when tracking is allowed, and "_ate"
  // without a module is false. "_l" lower-cases only the first language and keeps its underscore.
  // "_rs" raises each side to the next whole number, so 100.5*3=301.5 becomes 302 and
  // 320.001*2=640.002 becomes 641.
  struct Case {
    const char* name;
    Make kind;
    Environment environment;
    std::string want;
    // This is empty unless the case must log error lines, which are then compared in order.
    Lines errors = {};
  } cases[] = {
      {"_adi without a module", adi, {}, "default"},
      {"_adi", adi, withIdentity("6D92078A-8246-4BA4-AE5B-76104861E7DC", false),
       quoted("6D92078A-8246-4BA4-AE5B-76104861E7DC")},
      {"_adi empty", adi, withIdentity("", true), "default"},
      {"_awid without a module", awid, {}, "default"},
      {"_awid", awid, withIdentity("ID-1", false), quoted("ID-1")},
      {"_awid empty", awid, withIdentity("", false), "default"},
      {"_ate without a module", ate, {}, "false"},
      {"_ate allowed", ate, withIdentity("ID-1", true), "true"},
      {"_ate refused", ate, withIdentity("ID-1", false), "false"},
      {"_ai", ai, {}, quoted("io.ferrovane.app")},
      {"_ai missing", ai, withInfo({}), "default", {nothing}},
      {"_an", an, {}, quoted("Ferrovane")},
      {"_an empty name", an, withInfo({{"CFBundleName", ""}, {"CFBundleIdentifier", "io.ferrovane.app"}}),
       quoted("io.ferrovane.app")},
      {"_an no name", an, withInfo({{"CFBundleIdentifier", "io.ferrovane.app"}}), quoted("io.ferrovane.app")},
      {"_an neither", an, withInfo({{"CFBundleName", ""}}), "default", {noName}},
      {"_an both empty", an, withInfo({{"CFBundleName", ""}, {"CFBundleIdentifier", ""}}), "default", {noName}},
      {"_av", av, {}, quoted("2.4")},
      {"_av missing", av, withInfo({}), "default", {nothing}},
      {"_dn", [] { return std::make_unique<TAGDeviceName>(); }, {}, quoted(model)},
      {"_ov", [] { return std::make_unique<TAGOsVersion>(); }, {}, quoted(system)},
      {"_sv", [] { return std::make_unique<TAGSdkVersion>(); }, {}, quoted(system)},
      {"_p", [] { return std::make_unique<TAGPlatform>(); }, {}, quoted("iOS")},
      {"_l", l, {}, quoted("en-us")},
      {"_l one", l, withLanguages({"PT_br"}), quoted("pt_br")},
      {"_rs", rs, {}, quoted("640x960")},
      {"_rs tablet", rs, withScreen(TAGMainScreen{{768, 1024}, 1}), quoted("768x1024")},
      {"_rs fractional", rs, withScreen(TAGMainScreen{{100.5, 50.25}, 3}), quoted("302x151")},
      {"_rs almost whole", rs, withScreen(TAGMainScreen{{320.001, 480}, 2}), quoted("641x960")},
      {"_rs without a screen", rs, withScreen(std::nullopt), quoted("0x0")},
      {"_ltkv", [] { return std::make_unique<TAGLtkVersionMacro>(); }, {}, quoted("3.06")},
      {"_rv", [] { return std::make_unique<TAGRuntimeVersion>(); }, {}, "62749027"},
      {"_ctv", [] { return std::make_unique<TAGContainerVersionMacro>("42"); }, {}, quoted("42")},
  };
  // Each case gets its own scope and its own log, so the facts and error lines of one case never
  // reach the next. The case name is streamed to tell failures apart.
  for (const auto& c : cases) {
    ScopedEnvironment environment(c.environment);
    fvtest::TagErrorLog log;
    // Each macro is evaluated with no parameters; every macro here takes none.
    EXPECT_EQ(fvtest::describe(c.kind()->evaluate({})), c.want) << c.name;
    EXPECT_EQ(log.errors(), c.errors) << c.name;
  }
}

TEST(TAGEnvironmentMacrosTest, TheLanguageIsReadAtEveryEvaluation) {
  ScopedEnvironment environment(Environment{});
  TAGLanguage language;
  EXPECT_FALSE(language.isCacheable());
  EXPECT_EQ(fvtest::describe(language.evaluate({})), R"("en-us")");
  // The languages change between evaluations without a new scope, and the scope's destructor still
  // removes this override at the end.
  platform::setPreferredLanguages(std::vector<std::string>{"de-AT"});
  EXPECT_EQ(fvtest::describe(language.evaluate({})), R"("de-at")");
}

// The seams stand in for the platform.
TEST(TAGEnvironmentMacrosTest, SeamsReplaceThePlatformsFacts) {
  // Each subclass overrides one seam, and the scoped environment holds different facts, so a
  // matching answer shows that the seam was read rather than the platform.
  struct NoLanguages final : TAGLanguage {
    std::vector<std::string> preferredLanguages() const override { return {}; }
  };
  struct Advertised final : TAGAdvertiserId {
    std::string rawAdvertiserId() const override { return "SEAM"; }
  };
  struct Tracked final : TAGAdvertisingTrackingEnabledMacro {
    bool advertisingTrackingEnabled() const override { return true; }
  };
  struct Named final : TAGAppName {
    Dictionary infoDictionary() const override { return {{"CFBundleName", "Seam"}}; }
  };
  ScopedEnvironment environment(Environment{});
  // EXPECT_EQ on shared pointers compares addresses, so with no language the macro must return the
  // very object that defaultValue() gives.
  EXPECT_EQ(NoLanguages().evaluate({}), TAGTypes::defaultValue());
  EXPECT_EQ(fvtest::describe(Advertised().evaluate({})), R"("SEAM")");
  EXPECT_EQ(fvtest::describe(Tracked().evaluate({})), "true");
  EXPECT_EQ(fvtest::describe(Named().evaluate({})), R"("Seam")");
}

TEST(TAGEnvironmentMacrosTest, TheClickReferrerMacroAnswersAStoredReferrersComponent) {
  // A temporary sandbox holds the stored referrer. The cache is cleared first so that referrers
  // stored earlier cannot answer.
  platform::ScopedTemporarySandbox sandbox;
  TAGClickReferrerUtil::clearCache();
  // This stores one referrer, for conversion id 123, whose "gclid" component is "abc".
  TAGClickReferrerUtil::addClickReferrer("conv=123&gclid=abc");
  TAGAdsClickReferrer macro;
  const auto id = fvtest::stringValue("123");
  const auto gclid = fvtest::stringValue("gclid");
  // A numeric conversion id finds the same referrer as the string "123". A missing component gives
  // the default with no log line, while an unknown id with a component also expects the line
  // "Invalid component: ".
  fvtest::expectCalls(
      macro, {
                 {"component", {{"conversion_id", id}, {"component", gclid}}, R"("abc")"},
                 {"whole referrer", {{"conversion_id", id}}, R"("conv=123&gclid=abc")"},
                 {"id as a number", {{"conversion_id", fvtest::integerValue(123)}, {"component", gclid}}, R"("abc")"},
                 {"missing component", {{"conversion_id", id}, {"component", fvtest::stringValue("x")}}, "default"},
                 {"unknown id", {{"conversion_id", fvtest::stringValue("9")}, {"component", gclid}}, "default", {},
                  {"Invalid component: "}},
                 {"unknown id, whole", {{"conversion_id", fvtest::stringValue("9")}}, "default"},
                 {"no id", {{"component", gclid}}, "default"},
             });
  // Any writes still pending from storing the referrer must finish within ten seconds, before the
  // sandbox is removed at the end of the scope. The cache is then cleared so later tests start
  // without this referrer.
  EXPECT_TRUE(TAGPropertyListUtil::waitForPendingWrites(platform::Duration(10.0)));
  TAGClickReferrerUtil::clearCache();
}

}  // namespace
}  // namespace fv
