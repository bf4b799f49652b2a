/*
 * Static helpers for the social SDK: query-string coding, URLs on the network's hosts, JSON,
 * parsing of time and expiry texts, permission classes, device and bundle facts, localized texts,
 * and the app's server-side settings. Two process-wide structs, each behind its own mutex, hold
 * the shared state. OnceValues caches bundle facts, the SDK resource bundle and the display scale
 * flag, each on first use. FetchState holds the last fetched settings, their fetch time and the
 * last error. fetchAppSettings fills FetchState from a sessionless graph request and reports
 * through callTheFetchAppSettingsCallback, fetchedAppSettings starts a refresh when stale, and
 * reset clears both structs so each value is recomputed.
 */
#include "social/base/PZUtility.h"

#include <cmath>
#include <limits>

#include "platform/core/Clock.h"
#include "platform/core/Format.h"
#include "platform/core/Mutex.h"
#include "platform/core/Strings.h"
#include "platform/device/AccountStore.h"
#include "platform/device/AdvertisingIdentifier.h"
#include "platform/device/Bundle.h"
#include "platform/device/Device.h"
#include "platform/net/HttpCookieStorage.h"
#include "platform/security/Random.h"
#include "platform/ui/views/Screen.h"
#include "platform/ui/controls/Pasteboard.h"
#include "platform/ui/tables/TableView.h"
#include "platform/ui/views/View.h"
#include "social/base/PZDynamicFrameworkLoader.h"
#include "social/base/PZLogger.h"
#include "social/base/PZSettings.h"
#include "social/base/PZFetchedAppSettings.h"
#include "social/graph/PZGraphObject.h"
#include "social/base/PZSessionlessRequest.h"

namespace fv {

namespace {

// The app ID replaces %@; the listed fields are exactly those the reply handler in
// fetchAppSettings reads.
constexpr const char* kAppSettingsPathFormat =
    "%@?fields=supports_attribution,supports_implicit_sdk_logging,suppress_native_ios_gdp,name";

// What the main bundle says of the app, read once.
struct BundleFacts {
  // Missing or non-string values in the info dictionary are kept as nullopt.
  std::optional<std::string> bundleID;
  // Only the string schemes, flattened across all URL types.
  std::vector<std::string> urlSchemes;
  std::optional<std::string> version;
  std::optional<std::string> shortVersion;
  // The raw URL types entry, kept for isRegisteredURLScheme.
  platform::Value urlTypes;
};

// Each optional stays empty until its value is first computed; one mutex guards all three.
struct OnceValues {
  platform::Mutex mutex;
  std::optional<BundleFacts> facts GUARDED_BY(mutex);
  // The outer optional tells "not looked up yet" apart from a lookup that found no bundle and
  // cached null.
  std::optional<std::shared_ptr<platform::Bundle>> sdkBundle GUARDED_BY(mutex);
  std::optional<bool> retina GUARDED_BY(mutex);
};

OnceValues& onceValues() {
  static OnceValues values;
  return values;
}

std::optional<std::string> infoString(const char* key) {
  const platform::Value value = platform::Bundle::main().objectForInfoDictionaryKey(key);
  // A key that is absent or holds a non-string answers nullopt.
  return value.isString() ? std::optional(value.asString()) : std::nullopt;
}

BundleFacts bundleFacts() {
  auto& once = onceValues();
  // The bundle is read only on the first call under the lock; later calls copy the cached facts.
  platform::MutexLock lock(once.mutex);
  if (!once.facts) {
    BundleFacts facts;
    facts.bundleID = infoString(platform::kBundleIdentifierKey);
    facts.urlTypes = platform::Bundle::main().objectForInfoDictionaryKey(platform::kBundleUrlTypesKey);
    for (const auto& type : facts.urlTypes.asArray()) {
      for (const auto& scheme : type[platform::kBundleUrlSchemesKey].asArray()) {
        if (scheme.isString()) facts.urlSchemes.push_back(scheme.asString());
      }
    }
    facts.version = infoString(platform::kBundleVersionKey);
    facts.shortVersion = infoString(platform::kBundleShortVersionStringKey);
    once.facts = std::move(facts);
  }
  // A copy is returned, so callers keep no reference into guarded state once the lock is dropped.
  return *once.facts;
}

// The settings fetch's state.
struct FetchState {
  platform::Mutex mutex;
  std::shared_ptr<PZFetchedAppSettings> settings GUARDED_BY(mutex);
  std::optional<platform::Date> fetchTime GUARDED_BY(mutex);
  std::optional<platform::Error> error GUARDED_BY(mutex);
};

FetchState& fetchState() {
  static FetchState state;
  return state;
}

// The caller must hold state.mutex. With no fetch time, state counts as fresh. Otherwise it is
// stale once more than kAppSettingsMaxAge seconds have passed since the fetch.
bool isStaleLocked(const FetchState& state) REQUIRES(state.mutex) {
  if (!state.fetchTime) return false;
  return platform::Clock::current()->now().secondsSince(*state.fetchTime) > PZUtility::kAppSettingsMaxAge;
}

// A member of a reply that is a dictionary or a graph object.
platform::Value memberOf(const platform::Value& reply, std::string_view key) {
  // A graph object is asked through objectForKey; anything else is subscripted.
  if (auto object = reply.asObject<PZGraphObject>()) return object->objectForKey(key);
  return reply[key];
}

bool answersObjectForKey(const platform::Value& reply) {
  // These are the reply shapes that memberOf can read members from.
  return reply.isDictionary() || reply.asObject<PZGraphObject>() != nullptr;
}

// The text's leading number, read leniently as the platform's strings do:
// blanks skipped, then as much of a number as there is; 0 for none.
double leadingDouble(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
  const std::size_t start = i;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i > from;
  };
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  bool any = digits();
  if (i < text.size() && text[i] == '.') {
    ++i;
    // Digits on either side of the point are enough, so "5." and ".5" both count as numbers.
    any = digits() || any;
  }
  if (!any) return 0;
  std::size_t end = i;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    // The exponent is kept only if digits follow it; otherwise end stays just before the 'e'.
    if (digits()) end = i;
  }
  return platform::parseDouble(text.substr(start, end - start)).value_or(0);
}

// Example: "  -42abc" gives -42 and "abc" gives 0. Whole numbers only, so "3.9" gives 3.
std::int64_t leadingInteger(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
  const std::size_t start = i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const std::size_t digitsFrom = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  if (i == digitsFrom) return 0;
  const std::string_view number = text.substr(start, i - start);
  if (auto value = platform::parseInt64(number)) return *value;
  // The slice holds only a sign and digits, so a failed parse means the value is out of range. It
  // clamps to the int64 limit matching the sign.
  return number[0] == '-' ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

// The boolean value of a reply member: numbers by their value, texts
// starting with "Y", "y", "T", "t" or a non-zero digit (after blanks, signs
// and zeros) as true.
bool boolValueOf(const platform::Value& value) {
  if (value.isNumber()) return value.asBool();
  if (!value.isString()) return false;
  std::string_view text = value.asString();
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  while (i < text.size() && text[i] == '0') ++i;
  if (i >= text.size()) return false;
  const char c = text[i];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

}  // namespace

// --- Query strings and URL coding.

std::string PZUtility::stringByURLEncodingString(std::string_view text) {
  // Every reserved character is escaped, so '&', '=' and '+' in a value cannot split a query.
  return platform::percentEscape(text, platform::kAllReservedCharacters);
}

std::optional<std::string> PZUtility::stringByURLDecodingString(std::string_view text) {
  // '+' becomes a space before percent-decoding; nullopt when the percent-escapes do not decode.
  return platform::percentUnescape(platform::replaceAll(text, "+", " "), platform::Unescaped::Text);
}

// Example: "a=1&b&&c=x%20y" gives a "1", b "" and c "x y". Empty pieces are skipped, and a piece
// without '=' gets an empty value.
platform::Dictionary PZUtility::dictionaryByParsingURLQueryPart(std::string_view query) {
  platform::Dictionary out;
  for (const std::string& piece : platform::split(query, "&")) {
    if (piece.empty()) continue;
    const auto equals = piece.find('=');
    const std::string_view rawKey = std::string_view(piece).substr(0, equals);
    const std::string_view rawValue =
        equals == std::string::npos ? std::string_view() : std::string_view(piece).substr(equals + 1);
    auto key = stringByURLDecodingString(rawKey);
    auto value = stringByURLDecodingString(rawValue);
    // A pair that does not decode is left out; the rest of the query stands.
    if (!key || !value) continue;
    out.set(std::move(*key), std::move(*value));
  }
  return out;
}

platform::Dictionary PZUtility::queryParamsDictionaryFromPZURL(const platform::Url& url) {
  platform::Dictionary out;
  // The query is read first, then the fragment, and both go into one dictionary through set.
  for (const auto& part : {url.query(), url.fragment()}) {
    if (!part) continue;
    for (const auto& [key, value] : dictionaryByParsingURLQueryPart(*part)) out.set(key, value);
  }
  return out;
}

std::string PZUtility::stringBySerializingQueryParameters(const platform::Dictionary& parameters) {
  std::string out;
  for (const auto& [key, value] : parameters) {
    if (!out.empty()) out += '&';
    // A non-string value is written through its description; only the value is escaped, and the
    // key goes in as it is.
    const std::string text = value.isString() ? value.asString().str() : value.description();
    out += platform::format("%@=%@", key, stringByURLEncodingString(text));
  }
  return out;
}

// --- URLs on the social network's hosts.

std::string PZUtility::buildPlazaUrlWithPre(std::string_view prefix, std::string_view suffix) {
  // With a domain part "beta", the result is the prefix, "beta.", the domain and the suffix.
  std::string domain = PZSettings::plazaDomain();
  if (auto part = PZSettings::plazaDomainPart()) domain = platform::format("%@.%@", *part, domain);
  return platform::format("%@%@%@", prefix, domain, suffix);
}

std::string PZUtility::dialogBaseURL() { return buildPlazaUrlWithPre("https://m.", "/dialog/"); }

std::string PZUtility::stringAppBaseUrlFromAppId(std::optional<std::string> appID,
                                                 std::optional<std::string> urlSchemeSuffix) {
  return platform::format("pz%@%@://authorize", appID.value_or(""), urlSchemeSuffix.value_or(""));
}

void PZUtility::deletePlazaCookies() {
  const auto url = platform::Url::parse(dialogBaseURL());
  // If the dialog URL does not parse, no cookie is deleted.
  if (!url) return;
  auto& storage = platform::HttpCookieStorage::shared();
  for (const auto& cookie : storage.cookiesForUrl(*url)) storage.deleteCookie(cookie);
}

bool PZUtility::isRegisteredURLScheme(std::string_view scheme) {
  // The comparison is exact and case-sensitive against the raw URL types in the cached facts, not
  // the flattened list.
  for (const auto& type : bundleFacts().urlTypes.asArray()) {
    for (const auto& registered : type[platform::kBundleUrlSchemesKey].asArray()) {
      if (registered.isString() && registered.asString() == scheme) return true;
    }
  }
  return false;
}

// --- JSON.

platform::Result<std::string> PZUtility::simpleJSONEncode(const platform::Value& value, platform::JsonWrite options) {
  // A null value is refused with a data format error before the encoder is called.
  if (value.isNull()) {
    return platform::Error(platform::kCocoaErrorDomain, platform::kDataFormatErrorCode,
                           {{platform::kDebugDescriptionKey, "null is not written as JSON text"}});
  }
  return platform::jsonEncode(value, platform::JsonWriteOptions(options));
}

platform::Result<platform::Value> PZUtility::simpleJSONDecode(std::string_view text) {
  return platform::jsonDecode(text);
}

// --- Time and expiry.

std::uint32_t PZUtility::currentTimeInMilliseconds() {
  // The milliseconds are the whole seconds times 1000 plus the fraction's microseconds divided by
  // 1000. The result is then cut to 32 bits, so it wraps about every 49.7 days.
  const double seconds = platform::Clock::current()->now().secondsSince1970;
  const double whole = std::floor(seconds);
  const auto micros = static_cast<std::uint64_t>((seconds - whole) * 1e6);
  const auto millis = static_cast<std::uint64_t>(static_cast<std::int64_t>(whole)) * 1000 + micros / 1000;
  return static_cast<std::uint32_t>(millis);
}

// Four random bytes fill r, high byte first. Dividing by 2^32 - 1 maps r's full range onto exactly
// minimum..maximum. If randomBytes fails, r stays 0 and the answer is minimum.
double PZUtility::randomTimeInterval(double minimum, double maximum) {
  std::uint32_t r = 0;
  if (auto bytes = platform::randomBytes(sizeof r)) {
    for (auto b : *bytes) r = (r << 8) | b;
  }
  return minimum + (maximum - minimum) * r / 4294967295.0;
}

std::optional<platform::Date> PZUtility::expirationDateFromExpirationUnixTimeString(
    const std::optional<std::string>& text) {
  // The text is an absolute count of seconds since the Unix epoch; "12.5" gives 12.5 s after it.
  if (!text) return std::nullopt;
  const double seconds = leadingDouble(*text);
  // Zero stands for both "0" and an unreadable text, and either one answers no date.
  if (seconds == 0) return std::nullopt;
  return platform::Date::fromSeconds(seconds);
}

std::optional<platform::Date> PZUtility::expirationDateFromExpirationTimeIntervalString(
    const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // The text is a relative interval, whole seconds only. "3600x" gives one hour from now, and a
  // negative number gives a past date.
  const std::int64_t seconds = leadingInteger(*text);
  if (seconds == 0) return std::nullopt;
  return platform::Clock::current()->now().addingSeconds(static_cast<double>(seconds));
}

// --- Permissions.

bool PZUtility::isPublishPermission(std::string_view permission) {
  // Any name with these two prefixes counts, plus three exact names; everything else is a read
  // permission.
  return permission.starts_with("publish") || permission.starts_with("manage") || permission == "ads_management" ||
         permission == "create_event" || permission == "rsvp_event";
}

// An empty list answers true.
bool PZUtility::areAllPermissionsReadPermissions(const std::vector<std::string>& permissions) {
  for (const auto& permission : permissions) {
    if (isPublishPermission(permission)) return false;
  }
  return true;
}

std::vector<std::string> PZUtility::addBasicInfoPermission(std::vector<std::string> permissions) {
  // The input is returned unchanged when "email" is already there, so no duplicate is added.
  for (const auto& permission : permissions) {
    if (permission == "email") return permissions;
  }
  permissions.emplace_back("email");
  return permissions;
}

// --- Identifiers, device and bundle.

std::optional<std::string> PZUtility::attributionID() {
  const auto pasteboard = platform::Pasteboard::withName(kPZAttributionPasteboardName, false);
  // No pasteboard with that name gives nullopt.
  if (!pasteboard) return std::nullopt;
  return pasteboard->string();
}

namespace {

std::shared_ptr<platform::AdvertisingIdentifierManager> advertisingManager() {
  // Null when the class cannot be loaded or the object it makes is not an
  // AdvertisingIdentifierManager.
  const auto factory = PZDynamicFrameworkLoader::loadClass("ASIdentifierManager", "AdSupport");
  if (!factory) return nullptr;
  return std::dynamic_pointer_cast<platform::AdvertisingIdentifierManager>(factory());
}

}  // namespace

std::optional<std::string> PZUtility::advertiserID() {
  const auto manager = advertisingManager();
  if (!manager) return std::nullopt;
  return manager->advertisingIdentifier();
}

PZAdvertisingTrackingStatus PZUtility::advertisingTrackingStatus() {
  // Restricted treatment overrides whatever the device's tracking setting says.
  if (PZSettings::restrictedTreatment() == PZRestrictedTreatment::Yes) return PZAdvertisingTrackingStatus::Disallowed;
  const auto manager = advertisingManager();
  if (!manager) return PZAdvertisingTrackingStatus::Unspecified;
  return manager->isAdvertisingTrackingEnabled() ? PZAdvertisingTrackingStatus::Allowed
                                                 : PZAdvertisingTrackingStatus::Disallowed;
}

void PZUtility::updateParametersWithEventUsageLimitsAndBundleInfo(platform::Dictionary& parameters) {
  switch (advertisingTrackingStatus()) {
    case PZAdvertisingTrackingStatus::Allowed:
      parameters.set("advertiser_tracking_enabled", "1");
      break;
    case PZAdvertisingTrackingStatus::Disallowed:
      parameters.set("advertiser_tracking_enabled", "0");
      break;
    // When the status is unknown, advertiser_tracking_enabled is left out of the parameters.
    case PZAdvertisingTrackingStatus::Unspecified:
      break;
  }
  parameters.set("application_tracking_enabled", PZSettings::limitEventAndDataUsage() ? "0" : "1");

  const BundleFacts facts = bundleFacts();
  if (facts.bundleID && !facts.bundleID->empty()) parameters.set("bundle_id", *facts.bundleID);
  if (!facts.urlSchemes.empty()) {
    platform::Array schemes(facts.urlSchemes.begin(), facts.urlSchemes.end());
    // The schemes are sent as a JSON array text; if encoding fails, the key is left out.
    if (auto json = simpleJSONEncode(platform::Value(std::move(schemes)))) parameters.set("url_schemes", *json);
  }
  if (facts.version && !facts.version->empty()) parameters.set("bundle_version", *facts.version);
  if (facts.shortVersion && !facts.shortVersion->empty()) {
    parameters.set("bundle_short_version", *facts.shortVersion);
  }
}

bool PZUtility::isRetinaDisplay() {
  auto& once = onceValues();
  platform::MutexLock lock(once.mutex);
  // Only a scale of exactly 2.0 counts, so a 3.0 screen answers false. The answer is cached until
  // reset.
  if (!once.retina) once.retina = platform::Screen::main().scale() == 2.0;
  return *once.retina;
}

bool PZUtility::isMultitaskingSupported() { return platform::Device::current().isMultitaskingSupported(); }

bool PZUtility::isSystemAccountStoreAvailable() {
  const auto factory = PZDynamicFrameworkLoader::loadClass("ACAccountStore", "Accounts");
  if (!factory) return false;
  const auto store = std::dynamic_pointer_cast<platform::AccountStore>(factory());
  // True only when the class loads, casts to AccountStore, and knows the network's account type.
  return store && store->accountTypeWithIdentifier(platform::kAccountTypeIdentifierPlaza).has_value();
}

std::string PZUtility::newUUIDString() { return platform::uuidString(); }

bool PZUtility::isPlazaBundleIdentifier(std::string_view bundleID) { return bundleID.starts_with("com.plaza."); }

std::string PZUtility::stringPZIDFromObject(const platform::Value& object) {
  // A string "id" member is preferred; anything else, including a non-string id, falls back to the
  // whole object's description.
  if (object.isDictionary() || object.asObject<PZGraphObject>()) {
    const platform::Value id = memberOf(object, "id");
    if (id.isString()) return id.asString();
  }
  return object.description();
}

platform::Value PZUtility::graphObjectInArray(const platform::Array& members,
                                              const std::shared_ptr<PZGraphObject>& graphObject) {
  for (const auto& member : members) {
    // Each member is wrapped so it can be compared by ID. The original member is returned, not the
    // wrapper, and a null Value means no match.
    const auto candidate = PZGraphObject::graphObjectWrappingDictionary(member);
    if (candidate && PZGraphObject::isGraphObjectID(candidate, graphObject)) return member;
  }
  return platform::Value();
}

void PZUtility::centerView(platform::View& view, const platform::TableView& tableView) {
  const platform::Rect bounds = tableView.bounds();
  const double rowHeight = tableView.rowHeight();
  platform::Point middle = bounds.center();
  // Without a usable row height there are no rows to count: the table's
  // middle is the best centre.
  if (rowHeight > 0 && std::isfinite(rowHeight) && std::isfinite(bounds.size.height)) {
    // Example: a height of 440 with rows of 44 gives 10 rows and y = 22 + 44 × 5 = 242. A height
    // of 300 truncates to 6 rows and gives y = 154.
    const double rows = std::trunc(bounds.size.height / rowHeight);
    middle.y = rowHeight * 0.5 + rowHeight * std::trunc(rows / 2);
  }
  const auto superview = view.superview();
  // The point is converted into the superview's coordinates; a view with no superview is put at
  // (0, 0).
  view.setCenter(superview ? tableView.convertPointTo(middle, superview.get()) : platform::Point{0, 0});
}

// --- Localized texts.

std::shared_ptr<platform::Bundle> PZUtility::plazaSDKBundle() {
  auto& once = onceValues();
  platform::MutexLock lock(once.mutex);
  // The lookup runs once; a null outcome is cached too, so a missing bundle is not searched for
  // again until reset.
  if (!once.sdkBundle) {
    std::shared_ptr<platform::Bundle> bundle;
    if (auto name = PZSettings::resourceBundleName()) {
      if (auto path = platform::Bundle::main().pathForResource(*name, "bundle")) {
        bundle = platform::Bundle::bundleWithPath(*path);
      }
    }
    once.sdkBundle = std::move(bundle);
  }
  return *once.sdkBundle;
}

std::string PZUtility::localizedStringForKey(std::string_view key, std::string_view defaultValue,
                                             const platform::Bundle* bundle) {
  // With no bundle, the default text is returned as it is.
  if (!bundle) return std::string(defaultValue);
  return bundle->localizedString(key, defaultValue);
}

std::string PZUtility::localizedStringForKey(std::string_view key, std::string_view defaultValue) {
  return localizedStringForKey(key, defaultValue, plazaSDKBundle().get());
}

// --- The app's server-side settings.

void PZUtility::fetchAppSettings(const std::string& appID, AppSettingsCallback callback) {
  bool answerHeld = false;
  {
    auto& state = fetchState();
    platform::MutexLock lock(state.mutex);
    // A stored error without settings has no fetch time, so isStaleLocked answers false and the
    // error is reported from the cache without a request.
    answerHeld = !isStaleLocked(state) && (state.error || state.settings);
  }
  if (answerHeld) {
    // The callback runs after the lock is released, since callTheFetchAppSettingsCallback locks
    // the same mutex.
    callTheFetchAppSettingsCallback(callback);
    return;
  }

  PZSessionlessGraphRequest request;
  request.graphPath = platform::format(kAppSettingsPathFormat, appID);
  // A failed settings fetch must not close the session.
  request.canCloseSessionOnError = false;
  auto complete = [appID, callback = std::move(callback)](const platform::Value& result,
                                                         const std::optional<platform::Error>& error) {
    bool refreshFailed = false;
    {
      auto& state = fetchState();
      platform::MutexLock lock(state.mutex);
      // Each reply clears the last error before it is handled.
      state.error.reset();
      if (error) {
        if (state.settings) {
          // A failed refresh keeps the settings already held; only a fetch with nothing held
          // records the error.
          refreshFailed = true;
        } else {
          state.error = error;
        }
      } else if (answersObjectForKey(result)) {
        auto settings = std::make_shared<PZFetchedAppSettings>(appID);
        const platform::Value name = memberOf(result, "name");
        if (name.isString()) settings->setServerAppName(name.asString());
        settings->setSupportsAttribution(boolValueOf(memberOf(result, "supports_attribution")));
        settings->setSupportsImplicitSdkLogging(boolValueOf(memberOf(result, "supports_implicit_sdk_logging")));
        settings->setSuppressNativeGdp(boolValueOf(memberOf(result, "suppress_native_ios_gdp")));
        state.settings = std::move(settings);
        // The fetch time restarts the max-age period.
        state.fetchTime = platform::Clock::current()->now();
      }
    }
    // The failure is logged outside the lock, and the callback below still receives the old
    // settings.
    if (refreshFailed) {
      PZLogger::singleShotLogEntryFormat(kPZLoggingBehaviorInformational, "fetchAppSettings refresh failed with %@",
                                         *error);
    }
    callTheFetchAppSettingsCallback(callback);
  };
  startSessionlessGraphRequest(request, std::move(complete));
}

std::shared_ptr<PZFetchedAppSettings> PZUtility::fetchedAppSettings() {
  std::optional<std::string> refreshFor;
  {
    auto& state = fetchState();
    platform::MutexLock lock(state.mutex);
    // A stale entry with no app ID is refreshed for "" rather than skipped.
    if (state.settings && isStaleLocked(state)) refreshFor = state.settings->appID().value_or("");
  }
  // The lock must be dropped first, because fetchAppSettings takes it. The refresh has no
  // callback.
  if (refreshFor) fetchAppSettings(*refreshFor, {});
  auto& state = fetchState();
  platform::MutexLock lock(state.mutex);
  // This returns whatever the state holds at this moment, which may still be the stale settings.
  return state.settings;
}

bool PZUtility::isFetchedPZAppSettingsStale() {
  auto& state = fetchState();
  platform::MutexLock lock(state.mutex);
  return isStaleLocked(state);
}

// Settings and error are copied under the lock and reported outside it. An error takes precedence,
// and with neither held the callback is not called.
void PZUtility::callTheFetchAppSettingsCallback(const AppSettingsCallback& callback) {
  if (!callback) return;
  std::shared_ptr<PZFetchedAppSettings> settings;
  std::optional<platform::Error> error;
  {
    auto& state = fetchState();
    platform::MutexLock lock(state.mutex);
    settings = state.settings;
    error = state.error;
  }
  if (error) {
    callback(nullptr, error);
  } else if (settings) {
    callback(settings, std::nullopt);
  }
}

// Both structs are cleared, one lock at a time, so every cached value is computed again on next
// use.
void PZUtility::reset() {
  {
    auto& state = fetchState();
    platform::MutexLock lock(state.mutex);
    state.settings.reset();
    state.fetchTime.reset();
    state.error.reset();
  }
  auto& once = onceValues();
  platform::MutexLock lock(once.mutex);
  once.facts.reset();
  once.sdkBundle.reset();
  once.retina.reset();
}

}  // namespace fv
