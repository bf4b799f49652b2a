#pragma once
// PZUtility gathers the helpers every part of the social-network client
// uses: query-string and URL coding, URLs on the social network's hosts,
// JSON text, time and expiry conversions, permission classification, the
// advertising and attribution identifiers with the bundle facts that app
// events and the install ping send, texts from the client's resource bundle,
// and the one process-wide record of the app's server-side settings,
// fetched at most once an hour.
//
// Threads: everything is safe from any thread. The settings fetch completes
// wherever its graph request completes (the main thread in the
// application) and calls its callback there.
//
// Easy to get wrong: after a first fetch that failed, later fetches answer
// the same error without a new request until a fetch succeeds elsewhere;
// held settings are answered however old they are, and `fetchedAppSettings`
// only starts a refresh when they are stale.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Date.h"
#include "platform/core/Error.h"
#include "platform/core/Json.h"
#include "platform/core/Result.h"
#include "platform/core/Url.h"
#include "platform/core/Value.h"

namespace platform {
class Bundle;
class TableView;
class View;
}  // namespace platform

namespace fv {

class PZFetchedAppSettings;
class PZGraphObject;

// The pasteboard the social network's app leaves the attribution id on.
inline constexpr const char* kPZAttributionPasteboardName = "pz_app_attribution";

enum class PZAdvertisingTrackingStatus { Allowed = 0, Disallowed = 1, Unspecified = 2 };

class PZUtility {
 public:
  using AppSettingsCallback = std::function<void(const std::shared_ptr<PZFetchedAppSettings>& settings,
                                                 const std::optional<platform::Error>& error)>;
  // Settings older than this many seconds are refreshed.
  static constexpr double kAppSettingsMaxAge = 3600.0;

  PZUtility() = delete;

  // --- Query strings and URL coding.

  // Every byte but ASCII letters, digits and "-._~" as %XX (UTF-8).
  static std::string stringByURLEncodingString(std::string_view text);
  // "+" as a blank, then the escapes decoded; nothing when they do not
  // decode to UTF-8.
  static std::optional<std::string> stringByURLDecodingString(std::string_view text);
  // "a=1&b&c=x=y" as a → "1", b → "", c → "x=y"; a later equal key wins; a
  // pair whose key or value does not decode is left out.
  static platform::Dictionary dictionaryByParsingURLQueryPart(std::string_view query);
  // The query's pairs, then the fragment's.
  static platform::Dictionary queryParamsDictionaryFromPZURL(const platform::Url& url);
  // "key=value" joined by "&", in order, values encoded (non-text values by
  // their description), keys as they are.
  static std::string stringBySerializingQueryParameters(const platform::Dictionary& parameters);

  // --- URLs on the social network's hosts.

  // prefix + [domain part + "."] + domain + suffix.
  static std::string buildPlazaUrlWithPre(std::string_view prefix, std::string_view suffix = {});
  static std::string dialogBaseURL();
  static std::string stringAppBaseUrlFromAppId(std::optional<std::string> appID,
                                               std::optional<std::string> urlSchemeSuffix);
  // Removes from the shared cookie storage the cookies it holds for the
  // dialog URL.
  static void deletePlazaCookies();
  static bool isRegisteredURLScheme(std::string_view scheme);

  // --- JSON, through the platform's JSON (nesting limited).

  // Fails for null (no text of its own here) and for what JSON cannot hold.
  static platform::Result<std::string> simpleJSONEncode(const platform::Value& value,
                                                        platform::JsonWrite options = platform::JsonWrite::Compact);
  // An array or object; fails when the text does not parse.
  static platform::Result<platform::Value> simpleJSONDecode(std::string_view text);

  // --- Time and expiry.

  // Wall-clock milliseconds modulo 2^32, for the difference of two readings.
  static std::uint32_t currentTimeInMilliseconds();
  static double randomTimeInterval(double minimum, double maximum);
  // Seconds since 1970 as text; nothing for 0 or text that is no number.
  static std::optional<platform::Date> expirationDateFromExpirationUnixTimeString(
      const std::optional<std::string>& text);
  // Whole seconds from now as text; nothing for 0 or text that is no number.
  static std::optional<platform::Date> expirationDateFromExpirationTimeIntervalString(
      const std::optional<std::string>& text);

  // --- Permissions.

  static bool isPublishPermission(std::string_view permission);
  static bool areAllPermissionsReadPermissions(const std::vector<std::string>& permissions);
  // The permissions with "email" appended when it is not among them.
  static std::vector<std::string> addBasicInfoPermission(std::vector<std::string> permissions);

  // --- Identifiers, device and bundle.

  static std::optional<std::string> attributionID();
  static std::optional<std::string> advertiserID();
  static PZAdvertisingTrackingStatus advertisingTrackingStatus();
  // Adds the tracking flags and the bundle facts app events and the install
  // ping send.
  static void updateParametersWithEventUsageLimitsAndBundleInfo(platform::Dictionary& parameters);
  static bool isRetinaDisplay();
  static bool isMultitaskingSupported();
  // Whether the system accounts framework is there with a store that knows
  // the social network's account type.
  static bool isSystemAccountStoreAvailable();
  static std::string newUUIDString();
  static bool isPlazaBundleIdentifier(std::string_view bundleID);
  // The "id" text of a dictionary or graph object; else the description.
  static std::string stringPZIDFromObject(const platform::Value& object);
  // The first member that is a graph object with the same id; null when none.
  static platform::Value graphObjectInArray(const platform::Array& members,
                                            const std::shared_ptr<PZGraphObject>& graphObject);
  // Centres `view` on the table's middle visible row (on the table's middle
  // when it has no row height).
  static void centerView(platform::View& view, const platform::TableView& tableView);

  // --- Localized texts.

  // The resource bundle named by PZSettings::resourceBundleName() inside the
  // main bundle; null when there is none.
  static std::shared_ptr<platform::Bundle> plazaSDKBundle();
  static std::string localizedStringForKey(std::string_view key, std::string_view defaultValue,
                                           const platform::Bundle* bundle);
  static std::string localizedStringForKey(std::string_view key, std::string_view defaultValue);

  // --- The app's server-side settings.

  // Answers held settings (or a held error) when fresh, else fetches them
  // for `appID` through a graph request; the callback may be empty.
  static void fetchAppSettings(const std::string& appID, AppSettingsCallback callback);
  // The held settings, however old; when stale, a refresh is started first.
  static std::shared_ptr<PZFetchedAppSettings> fetchedAppSettings();
  // True only when held settings are more than kAppSettingsMaxAge old.
  static bool isFetchedPZAppSettingsStale();
  static void callTheFetchAppSettingsCallback(const AppSettingsCallback& callback);

  // Back to a fresh process: no settings, fetch time or error; the bundle
  // facts, the resource bundle and the retina flag read again. For tests.
  static void reset();
};

}  // namespace fv
