/*
 * Exercises PZUtility's helpers under a fixture that holds a ScopedFreshSocialClient and installs
 * a ManualClock through ScopedClock for each test's lifetime, so clock readings and expiry dates
 * are exact. The first tests check pure conversions (URL coding, query parsing, JSON, expiry,
 * permissions). The later ones drive helpers that read process-wide state: the cookie store, the
 * main bundle's info dictionary, named pasteboards, the device, view geometry and the resource
 * bundle. AppSettingsFetchTest adds scripted graph requests. Each fetch leaves a recorded request
 * that the test completes with answer or fail, so the hourly staleness rule, held errors and
 * failed refreshes can be stepped through one call at a time.
 */
#include "social/base/PZUtility.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/core/Log.h"
#include "platform/device/AdvertisingIdentifier.h"
#include "platform/device/Bundle.h"
#include "platform/device/Device.h"
#include "platform/net/HttpCookieStorage.h"
#include "platform/storage/PropertyList.h"
#include "platform/ui/controls/Pasteboard.h"
#include "platform/ui/tables/TableView.h"
#include "platform/ui/views/View.h"
#include "social/base/PZSettings.h"
#include "social/SocialTestSupport.h"
#include "social/base/PZFetchedAppSettings.h"
#include "social/graph/PZGraphObject.h"
#include "testing/TemporaryDirectory.h"

namespace fv {
namespace {

using namespace std::chrono_literals;
using platform::Value;

// Members are built in declaration order, so `clock` exists before `useClock` installs it. They
// are destroyed in reverse, so the manual clock is taken out before `fresh` is torn down.
class PZUtilityTest : public ::testing::Test {
 protected:
  fvtest::ScopedFreshSocialClient fresh;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  platform::ScopedClock useClock{clock};
};

// "+" turns into a blank before escapes are decoded, which is why "%2B" still ends as a literal
// plus. "%FF" is not valid UTF-8, and a trailing "%" has no two hex digits after it, so both give
// nothing instead of passing through.
TEST_F(PZUtilityTest, QueryCodingEdgeCases) {
  EXPECT_EQ(PZUtility::stringByURLDecodingString("a+b%20c"), "a b c");
  EXPECT_EQ(PZUtility::stringByURLDecodingString("a%2Bb"), "a+b");
  EXPECT_EQ(PZUtility::stringByURLDecodingString("%E2%80%99"), "\xe2\x80\x99");
  EXPECT_FALSE(PZUtility::stringByURLDecodingString("%FF"));
  EXPECT_FALSE(PZUtility::stringByURLDecodingString("100%"));

  // Only letters, digits and "-._~" survive. A multi-byte UTF-8 character is escaped byte by byte,
  // so the two-byte character here becomes two %XX groups.
  EXPECT_EQ(PZUtility::stringByURLEncodingString("a b&c=d/\xc3\xa9"), "a%20b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(PZUtility::stringByURLEncodingString("-._~AZaz09"), "-._~AZaz09");
  // Every reserved ASCII sign is escaped, "%" and "+" among them. "%" becomes "%25", so decoding
  // the result gives the input back.
  EXPECT_EQ(PZUtility::stringByURLEncodingString(":!*();@/&?#[]+$,='%\"\xe2\x80\x99"),
            "%3A%21%2A%28%29%3B%40%2F%26%3F%23%5B%5D%2B%24%2C%3D%27%25%22%E2%80%99");

  // The empty segment between "&&" adds no key. "b" without "=" maps to an empty value. Only the
  // first "=" splits a pair, so c keeps "x=y".
  EXPECT_EQ(PZUtility::dictionaryByParsingURLQueryPart("a=1&&b&c=x=y"),
            (platform::Dictionary{{"a", "1"}, {"b", ""}, {"c", "x=y"}}));
  // Duplicate keys do not accumulate; the last occurrence replaces the earlier one.
  EXPECT_EQ(PZUtility::dictionaryByParsingURLQueryPart("a=1&a=2"), (platform::Dictionary{{"a", "2"}}));
  // A pair that does not decode is left out, the rest kept.
  EXPECT_EQ(PZUtility::dictionaryByParsingURLQueryPart("a=1&b=%FF&%zz=3&c=x+y"),
            (platform::Dictionary{{"a", "1"}, {"c", "x y"}}));

  // The fragment's pairs are read after the query's, so the fragment's a=2 replaces the query's
  // a=1. A URL with neither part gives an empty dictionary.
  const auto url = platform::Url::parse("pz123://authorize?a=1#a=2&b=3");
  ASSERT_TRUE(url);
  EXPECT_EQ(PZUtility::queryParamsDictionaryFromPZURL(*url), (platform::Dictionary{{"a", "2"}, {"b", "3"}}));
  EXPECT_TRUE(PZUtility::queryParamsDictionaryFromPZURL(*platform::Url::parse("pz123://authorize")).empty());

  // Values are encoded but keys are not, so the key "k=" stays raw and the pair reads "k==%26".
  // The number 5 is written by its description. Pairs appear in the order given, and an empty
  // dictionary gives an empty string with no separator.
  EXPECT_EQ(PZUtility::stringBySerializingQueryParameters({{"q", "a b"}, {"limit", 5}, {"k=", "&"}}),
            "q=a%20b&limit=5&k==%26");
  EXPECT_EQ(PZUtility::stringBySerializingQueryParameters({}), "");
}

TEST_F(PZUtilityTest, HostNamesAndAppUrls) {
  PZSettings::setPlazaDomain("graph.test");
  EXPECT_EQ(PZUtility::buildPlazaUrlWithPre("https://graph."), "https://graph.graph.test");
  EXPECT_EQ(PZUtility::dialogBaseURL(), "https://m.graph.test/dialog/");
  PZSettings::setPlazaDomainPart("beta");
  EXPECT_EQ(PZUtility::buildPlazaUrlWithPre("https://graph.", "/me"), "https://graph.beta.graph.test/me");

  // The app URL is "pz" + app id + the optional suffix + "://authorize"; with no suffix nothing is
  // inserted.
  EXPECT_EQ(PZUtility::stringAppBaseUrlFromAppId("123", std::nullopt), "pz123://authorize");
  EXPECT_EQ(PZUtility::stringAppBaseUrlFromAppId("123", "free"), "pz123free://authorize");
}

// Both the ".graph.test" cookie and the "m.graph.test" cookie under "/dialog" apply to the dialog
// URL and are removed; the other host's cookie survives. The store is shared across tests, hence
// the removeAllCookies at the end.
TEST_F(PZUtilityTest, DeletesOnlyTheDialogHostsCookies) {
  PZSettings::setPlazaDomain("graph.test");
  auto& storage = platform::HttpCookieStorage::shared();
  auto cookie = [](const char* name, const char* domain, const char* path) {
    platform::HttpCookie c;
    c.name = name;
    c.value = "1";
    c.domain = domain;
    c.path = path;
    return c;
  };
  storage.setCookie(cookie("session", ".graph.test", "/"));
  storage.setCookie(cookie("dialog", "m.graph.test", "/dialog"));
  storage.setCookie(cookie("elsewhere", "other.test", "/"));
  PZUtility::deletePlazaCookies();
  std::vector<std::string> left;
  for (const auto& cookie : storage.cookies()) left.push_back(cookie.name);
  EXPECT_EQ(left, std::vector<std::string>{"elsewhere"});
  storage.removeAllCookies();
}

// A null Value has no JSON text of its own and fails. A graph object is written as its wrapped
// dictionary.
TEST_F(PZUtilityTest, JsonThroughThePlatformWithItsDepthLimit) {
  EXPECT_FALSE(PZUtility::simpleJSONEncode(Value()));
  EXPECT_EQ(*PZUtility::simpleJSONEncode(Value::dictionary({{"a", Value::array({1, "x"})}})), "{\"a\":[1,\"x\"]}");
  const auto graph = PZGraphObject::initWrappingDictionary(platform::Dictionary{{"id", "7"}});
  EXPECT_EQ(*PZUtility::simpleJSONEncode(Value(std::shared_ptr<platform::Object>(graph))), "{\"id\":\"7\"}");

  // A decode failure carries the platform's JSON error code. 100000 nested brackets exceed the
  // nesting limit and fail instead of being parsed.
  EXPECT_EQ(*PZUtility::simpleJSONDecode("[1,{\"b\":true}]"), Value::array({1, Value::dictionary({{"b", true}})}));
  auto truncated = PZUtility::simpleJSONDecode("{\"a\":");
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().code(), platform::kJsonErrorCode);
  EXPECT_FALSE(PZUtility::simpleJSONDecode(std::string(100000, '[') + std::string(100000, ']')));
}

TEST_F(PZUtilityTest, TimeAndExpiry) {
  // 1'400'000'000.25 s is 1'400'000'000'250 ms, which the uint32 result holds modulo 2^32.
  // Unsigned subtraction of two readings still gives 1500 even if the counter wrapped between
  // them.
  clock->setDate(platform::Date::fromSeconds(1'400'000'000.25));
  const std::uint32_t start = PZUtility::currentTimeInMilliseconds();
  EXPECT_EQ(start, static_cast<std::uint32_t>(1'400'000'000'250ull));
  clock->advance(1.5s);
  EXPECT_EQ(PZUtility::currentTimeInMilliseconds() - start, 1500u);

  // A nullopt expectation means no date. " 12.5xyz" shows the leading blank skipped and the
  // trailing letters ignored: the Unix reading keeps 12.5 while the interval reading keeps whole
  // seconds, 12. "-5" is accepted as a date before 1970, or five seconds ago.
  struct Case {
    std::optional<std::string> text;
    std::optional<double> unix;
    std::optional<double> fromNow;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {"0", std::nullopt, std::nullopt},
      {"abc", std::nullopt, std::nullopt},
      {"1500000000", 1500000000.0, 1500000000.0},
      {"3600", 3600.0, 3600.0},
      {" 12.5xyz", 12.5, 12.0},
      {"-5", -5.0, -5.0},
  };
  // `now` is read once. The manual clock does not move inside the loop, so secondsSince compares
  // exactly.
  const platform::Date now = clock->now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("(none)"));
    const auto unix = PZUtility::expirationDateFromExpirationUnixTimeString(c.text);
    EXPECT_EQ(unix.has_value(), c.unix.has_value());
    if (unix && c.unix) {
      EXPECT_EQ(unix->secondsSince1970, *c.unix);
    }
    const auto fromNow = PZUtility::expirationDateFromExpirationTimeIntervalString(c.text);
    EXPECT_EQ(fromNow.has_value(), c.fromNow.has_value());
    if (fromNow && c.fromNow) {
      EXPECT_EQ(fromNow->secondsSince(now), *c.fromNow);
    }
  }

  // Both bounds are checked as inclusive over twenty draws.
  for (int i = 0; i < 20; ++i) {
    const double r = PZUtility::randomTimeInterval(2.0, 3.0);
    EXPECT_GE(r, 2.0);
    EXPECT_LE(r, 3.0);
  }
}

// "publish_stream" is not in the loop, yet 323 shows it is not a read permission either.
// addBasicInfoPermission appends "email" at the end and leaves the list untouched when "email" is
// already present.
TEST_F(PZUtilityTest, Permissions) {
  for (const char* publish : {"publish_actions", "manage_pages", "ads_management", "create_event", "rsvp_event"}) {
    EXPECT_TRUE(PZUtility::isPublishPermission(publish)) << publish;
  }
  EXPECT_FALSE(PZUtility::isPublishPermission("email"));
  EXPECT_TRUE(PZUtility::areAllPermissionsReadPermissions({}));
  EXPECT_TRUE(PZUtility::areAllPermissionsReadPermissions({"email", "user_likes"}));
  EXPECT_FALSE(PZUtility::areAllPermissionsReadPermissions({"email", "publish_stream"}));
  EXPECT_EQ(PZUtility::addBasicInfoPermission({}), std::vector<std::string>{"email"});
  EXPECT_EQ(PZUtility::addBasicInfoPermission({"a"}), (std::vector<std::string>{"a", "email"}));
  EXPECT_EQ(PZUtility::addBasicInfoPermission({"email", "a"}), (std::vector<std::string>{"email", "a"}));
}

// An advertiserTracking of nullopt means the key must be absent. Without a provider the flag is
// sent only under restricted treatment, which forces "0" even when the provider allows tracking.
// Limited usage turns application_tracking_enabled to "0" without changing the advertiser flag.
TEST_F(PZUtilityTest, TrackingParametersFollowTheAdvertisingProviderAndTheSettings) {
  struct Case {
    const char* name;
    std::optional<bool> advertisingTracking;  // nothing: no provider
    bool restricted;
    bool limited;
    std::optional<const char*> advertiserTracking;
    const char* applicationTracking;
  } cases[] = {
      {"no provider", std::nullopt, false, false, std::nullopt, "1"},
      {"tracking allowed", true, false, false, "1", "1"},
      {"tracking refused", false, false, false, "0", "1"},
      {"restricted without provider", std::nullopt, true, false, "0", "1"},
      {"restricted overrides allowed", true, true, false, "0", "1"},
      {"usage limited", true, false, true, "1", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Resetting at the start of each iteration keeps one case's restricted treatment and usage
    // limit from leaking into the next.
    PZSettings::reset();
    PZDynamicFrameworkLoader::reset();
    // The Function stays empty when the case has no provider. ScopedProvider installs it for this
    // iteration only.
    platform::Provider<std::optional<platform::AdvertisingIdentity>>::Function provider;
    if (c.advertisingTracking) {
      provider = [tracking = *c.advertisingTracking] {
        return std::optional(platform::AdvertisingIdentity{"0E4C5D0B-1F2A-4B3C-8D9E-0A1B2C3D4E5F", tracking});
      };
    }
    platform::ScopedProvider identity(platform::advertisingIdentityProvider(), provider);
    if (c.restricted) PZSettings::setRestrictedTreatment(PZRestrictedTreatment::Yes);
    PZSettings::setLimitEventAndDataUsage(c.limited);

    platform::Dictionary parameters;
    PZUtility::updateParametersWithEventUsageLimitsAndBundleInfo(parameters);
    const Value* advertiser = parameters.find("advertiser_tracking_enabled");
    EXPECT_EQ(advertiser != nullptr, c.advertiserTracking.has_value());
    if (advertiser && c.advertiserTracking) {
      EXPECT_EQ(*advertiser, Value(*c.advertiserTracking));
    }
    EXPECT_EQ(parameters.get("application_tracking_enabled"), Value(c.applicationTracking));
    // An advertiser id exists exactly when a provider answers, whether it allows tracking or
    // refuses it.
    EXPECT_EQ(PZUtility::advertiserID().has_value(), c.advertisingTracking.has_value());
  }
}

// url_schemes gathers the schemes of every URL type in order, skips the entry without
// CFBundleURLSchemes, and is sent as JSON array text. An empty CFBundleVersion and an absent short
// version both leave their keys out.
TEST_F(PZUtilityTest, BundleFactsAndRegisteredSchemesAreReadOnce) {
  platform::Bundle::main().setInfoDictionary(
      {{"CFBundleIdentifier", "io.ferrovane.app"},
       {"CFBundleURLTypes", Value::array({Value::dictionary({{"CFBundleURLSchemes", Value::array({"pz1", "fv"})}}),
                                          Value::dictionary({{"CFBundleURLName", "no schemes"}}),
                                          Value::dictionary({{"CFBundleURLSchemes", Value::array({"pz2"})}})})},
       {"CFBundleVersion", ""}});
  platform::Dictionary parameters;
  PZUtility::updateParametersWithEventUsageLimitsAndBundleInfo(parameters);
  EXPECT_EQ(parameters.get("bundle_id"), Value("io.ferrovane.app"));
  EXPECT_EQ(parameters.get("url_schemes"), Value("[\"pz1\",\"fv\",\"pz2\"]"));
  EXPECT_FALSE(parameters.contains("bundle_version"));
  EXPECT_FALSE(parameters.contains("bundle_short_version"));
  EXPECT_TRUE(PZUtility::isRegisteredURLScheme("pz2"));
  // Scheme matching is case-sensitive.
  EXPECT_FALSE(PZUtility::isRegisteredURLScheme("PZ2"));

  // Even with the info dictionary emptied, "pz1" still counts as registered. The schemes were read
  // once and are kept until PZUtility::reset.
  platform::Bundle::main().setInfoDictionary({});
  EXPECT_TRUE(PZUtility::isRegisteredURLScheme("pz1"));
}

TEST_F(PZUtilityTest, IdentifiersAndDeviceFacts) {
  // Reading the attribution id with no pasteboard present gives nothing and does not create the
  // pasteboard.
  EXPECT_FALSE(PZUtility::attributionID());
  EXPECT_FALSE(platform::Pasteboard::withName(kPZAttributionPasteboardName, false));
  platform::Pasteboard::withName(kPZAttributionPasteboardName, true)->setString("attr");
  EXPECT_EQ(PZUtility::attributionID(), "attr");

  // No advertising identity is installed here, so the status is Unspecified and there is no
  // advertiser id.
  EXPECT_EQ(PZUtility::advertisingTrackingStatus(), PZAdvertisingTrackingStatus::Unspecified);
  EXPECT_FALSE(PZUtility::advertiserID());
  EXPECT_FALSE(PZUtility::isSystemAccountStoreAvailable());
  EXPECT_TRUE(PZUtility::isRetinaDisplay());
  EXPECT_TRUE(PZUtility::isMultitaskingSupported());
  // Multitasking support is read from the device on each call, so flipping it is seen at once. The
  // test restores it afterwards.
  platform::Device::current().setMultitaskingSupported(false);
  EXPECT_FALSE(PZUtility::isMultitaskingSupported());
  platform::Device::current().setMultitaskingSupported(true);

  // Thirty-six characters is the usual hyphenated UUID text, and two calls give different values.
  const std::string uuid = PZUtility::newUUIDString();
  EXPECT_EQ(uuid.size(), 36u);
  EXPECT_NE(uuid, PZUtility::newUUIDString());
  EXPECT_TRUE(PZUtility::isPlazaBundleIdentifier("com.plaza.Plaza"));
  EXPECT_FALSE(PZUtility::isPlazaBundleIdentifier("com.plazas"));
}

// Only a text id is taken. A numeric id falls back to the whole object's description, and a plain
// text is its own description. A graph object is read through its wrapped dictionary.
TEST_F(PZUtilityTest, GraphObjectIdentities) {
  EXPECT_EQ(PZUtility::stringPZIDFromObject(Value::dictionary({{"id", "42"}})), "42");
  const Value numberID = Value::dictionary({{"id", 42}});
  EXPECT_EQ(PZUtility::stringPZIDFromObject(numberID), numberID.description());
  EXPECT_EQ(PZUtility::stringPZIDFromObject("plain"), "plain");
  const auto user = PZGraphObject::initWrappingDictionary(platform::Dictionary{{"id", "7"}, {"name", "Ann"}});
  EXPECT_EQ(PZUtility::stringPZIDFromObject(Value(std::shared_ptr<platform::Object>(user))), "7");

  // Matching is by id, not by identity: `same` is a different object with id 7, yet the member
  // `user` is returned. The plain dictionary with id 6 and the text member are passed over. An id
  // found nowhere gives null.
  const auto same = PZGraphObject::initWrappingDictionary(platform::Dictionary{{"id", "7"}});
  const platform::Array members{Value::dictionary({{"id", "6"}}), "text",
                                Value(std::shared_ptr<platform::Object>(user))};
  EXPECT_EQ(PZUtility::graphObjectInArray(members, same).asObject(), user);
  const auto other = PZGraphObject::initWrappingDictionary(platform::Dictionary{{"id", "9"}});
  EXPECT_TRUE(PZUtility::graphObjectInArray(members, other).isNull());
}

// The table spans y 100 to 400 inside the container, which is the coordinate space the spinner
// shares. 300/44 gives 6 whole rows; the middle one has index 3, so its centre is 100 + 3·44 + 22
// = 254, at x 160. With row height 0 the table's middle, 100 + 150 = 250, is used.
TEST_F(PZUtilityTest, CentresAViewOnTheMiddleVisibleRow) {
  auto container = std::make_shared<platform::View>(platform::Rect{{0, 0}, {320, 480}});
  auto table = std::make_shared<platform::TableView>(platform::Rect{{0, 100}, {320, 300}});
  container->addSubview(table);
  auto spinner = std::make_shared<platform::View>(platform::Rect{{0, 0}, {20, 20}});
  container->addSubview(spinner);

  table->setRowHeight(44);  // 6 whole rows: the middle one is the fourth
  PZUtility::centerView(*spinner, *table);
  EXPECT_EQ(spinner->center(), (platform::Point{160, 100 + 22 + 44 * 3}));

  table->setRowHeight(0);
  PZUtility::centerView(*spinner, *table);
  EXPECT_EQ(spinner->center(), (platform::Point{160, 250}));

  // A view with no superview in common with the table ends centred at the origin rather than
  // staying where it was.
  auto loose = std::make_shared<platform::View>(platform::Rect{{5, 5}, {20, 20}});
  PZUtility::centerView(*loose, *table);
  EXPECT_EQ(loose->center(), (platform::Point{0, 0}));
}

// With no resource directory there is no resource bundle, so lookups return the default text.
TEST_F(PZUtilityTest, TextsComeFromTheResourceBundleInsideTheMainBundle) {
  EXPECT_FALSE(PZUtility::plazaSDKBundle());
  EXPECT_EQ(PZUtility::localizedStringForKey("LoginView:LogOut", "Log Out"), "Log Out");

  fvtest::TemporaryDirectory root{"sdk-bundle"};
  const auto bundleDir = root.file("PlazaSDKResources.bundle");
  std::filesystem::create_directory(bundleDir);
  ASSERT_TRUE(platform::PropertyList::writeFile((bundleDir / platform::kBundleStringsTableFile).string(),
                                                Value::dictionary({{"LoginView:LogOut", "Sign out"}})));
  // PZUtility::reset is needed after this: the earlier lookup found no bundle and that answer is
  // held until reset re-reads it. Repeated calls then return the same shared bundle. A missing
  // key, or a null bundle, still gives the default. The main bundle is process-wide, so the
  // resource directory is cleared at the end.
  platform::Bundle::main().setResourceDirectory(root.path().string());
  PZSettings::setResourceBundleName("PlazaSDKResources");
  PZUtility::reset();

  ASSERT_TRUE(PZUtility::plazaSDKBundle());
  EXPECT_EQ(PZUtility::plazaSDKBundle(), PZUtility::plazaSDKBundle());
  EXPECT_EQ(PZUtility::localizedStringForKey("LoginView:LogOut", "Log Out"), "Sign out");
  EXPECT_EQ(PZUtility::localizedStringForKey("missing", "Default"), "Default");
  EXPECT_EQ(PZUtility::localizedStringForKey("missing", "Default", nullptr), "Default");
  platform::Bundle::main().setResourceDirectory("");
}

// --- The settings fetch.

class AppSettingsFetchTest : public PZUtilityTest {
 protected:
  // Records each graph request a fetch starts. answer and fail complete the pending request and
  // report whether there was one to complete.
  fvtest::ScriptedGraphRequests graph;

  struct Answer {
    int calls = 0;
    std::shared_ptr<PZFetchedAppSettings> settings;
    std::optional<platform::Error> error;
  };
  // The callback captures `answer` by reference, so the Answer must outlive the request's
  // completion. Here that is always within the same test body.
  static PZUtility::AppSettingsCallback recordInto(Answer& answer) {
    return [&answer](const std::shared_ptr<PZFetchedAppSettings>& settings,
                     const std::optional<platform::Error>& error) {
      ++answer.calls;
      answer.settings = settings;
      answer.error = error;
    };
  }
  // The reply mixes text "1", number 0 and boolean true. The settings read each one as a flag, as
  // 509–511 show.
  static Value reply(const char* name) {
    return Value::dictionary({{"supports_attribution", "1"},
                              {"supports_implicit_sdk_logging", 0},
                              {"suppress_native_ios_gdp", true},
                              {"name", name}});
  }
};

// The graph path is the app id followed by the fields list. The settings built from the reply are
// the very object later returned by fetchedAppSettings.
TEST_F(AppSettingsFetchTest, SuccessFillsTheSettingsFromTheReply) {
  Answer answer;
  PZUtility::fetchAppSettings("77", recordInto(answer));
  ASSERT_EQ(graph.requests().size(), 1u);
  EXPECT_EQ(graph.requests()[0].graphPath,
            "77?fields=supports_attribution,supports_implicit_sdk_logging,suppress_native_ios_gdp,name");
  const auto graphReply = PZGraphObject::initWrappingDictionary(reply("Ferro").asDictionary());
  ASSERT_TRUE(graph.answer(Value(std::shared_ptr<platform::Object>(graphReply))));
  ASSERT_EQ(answer.calls, 1);
  ASSERT_TRUE(answer.settings);
  EXPECT_EQ(answer.settings->appID(), "77");
  EXPECT_EQ(answer.settings->serverAppName(), "Ferro");
  EXPECT_TRUE(answer.settings->supportsAttribution());
  EXPECT_FALSE(answer.settings->supportsImplicitSdkLogging());
  EXPECT_TRUE(answer.settings->suppressNativeGdp());
  EXPECT_EQ(PZUtility::fetchedAppSettings(), answer.settings);
}

// Staleness needs strictly more than 3600 s. At exactly 3600 s the held settings are answered with
// no new request. One millisecond later they are stale: the read still returns "first" but starts
// a refresh, and once answered the new settings are fresh.
TEST_F(AppSettingsFetchTest, SettingsGoStaleOnlyAfterAnHour) {
  EXPECT_FALSE(PZUtility::isFetchedPZAppSettingsStale());
  PZUtility::fetchAppSettings("77", {});
  ASSERT_TRUE(graph.answer(reply("first")));

  clock->advance(3600s);
  EXPECT_FALSE(PZUtility::isFetchedPZAppSettingsStale());
  Answer fresh;
  PZUtility::fetchAppSettings("77", recordInto(fresh));
  EXPECT_EQ(graph.requests().size(), 1u);
  EXPECT_EQ(fresh.settings->serverAppName(), "first");

  clock->advance(1ms);
  EXPECT_TRUE(PZUtility::isFetchedPZAppSettingsStale());
  // Reading stale settings answers them and starts a refresh.
  EXPECT_EQ(PZUtility::fetchedAppSettings()->serverAppName(), "first");
  ASSERT_EQ(graph.requests().size(), 2u);
  ASSERT_TRUE(graph.answer(reply("second")));
  EXPECT_EQ(PZUtility::fetchedAppSettings()->serverAppName(), "second");
  EXPECT_FALSE(PZUtility::isFetchedPZAppSettingsStale());
}

// A failed first fetch leaves its error held. The next fetch answers that same error
// synchronously, with null settings and no new request.
TEST_F(AppSettingsFetchTest, HeldErrorIsAnsweredWithoutANewRequest) {
  Answer first;
  PZUtility::fetchAppSettings("77", recordInto(first));
  ASSERT_TRUE(graph.fail(platform::Error("NSURLErrorDomain", -1009)));
  ASSERT_TRUE(first.error);

  Answer second;
  PZUtility::fetchAppSettings("77", recordInto(second));
  EXPECT_EQ(graph.requests().size(), 1u);
  EXPECT_EQ(second.calls, 1);
  ASSERT_TRUE(second.error);
  EXPECT_EQ(second.error->code(), -1009);
  EXPECT_FALSE(second.settings);
}

// When a refresh of stale settings fails, the callback gets the old settings and no error, and the
// failure is logged under informational logging. The fetch time is not advanced, so the settings
// stay stale and the next read starts another refresh.
TEST_F(AppSettingsFetchTest, FailedRefreshKeepsTheOldSettingsAndLogsIt) {
  PZSettings::setLoggingBehavior({kPZLoggingBehaviorInformational});
  PZUtility::fetchAppSettings("77", {});
  ASSERT_TRUE(graph.answer(reply("kept")));
  clock->advance(3601s);

  platform::LogCapture log;
  Answer answer;
  PZUtility::fetchAppSettings("77", recordInto(answer));
  ASSERT_TRUE(graph.fail(platform::Error("NSURLErrorDomain", -1001)));
  EXPECT_TRUE(log.contains("PZSDKLog: fetchAppSettings refresh failed with Error Domain=NSURLErrorDomain Code=-1001"));
  ASSERT_TRUE(answer.settings);
  EXPECT_FALSE(answer.error);
  EXPECT_EQ(answer.settings->serverAppName(), "kept");
  EXPECT_TRUE(PZUtility::isFetchedPZAppSettingsStale());
}

// A reply that is no dictionary stores nothing and never calls the callback, so a caller waiting
// on it hears nothing.
TEST_F(AppSettingsFetchTest, ReplyThatIsNoDictionaryChangesNothing) {
  Answer answer;
  PZUtility::fetchAppSettings("77", recordInto(answer));
  ASSERT_TRUE(graph.answer(Value::array({1})));
  EXPECT_EQ(answer.calls, 0);
  EXPECT_FALSE(PZUtility::fetchedAppSettings());
}

}  // namespace
}  // namespace fv
