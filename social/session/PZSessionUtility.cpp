/*
 * Implements PZSessionUtility's stateless checks and conversions. A login reply URL is first
 * matched against the application's base URL, or against the "authorize" host when no app ID is
 * given. Its parameters are then taken out, and the client state is decoded from their JSON
 * "state" value. isOpenSessionResponseURL chains these three steps and ends by requiring a
 * matching login nonce. The other functions turn a reply's expiry parameters into a date, name
 * states, stamp web logins with a start time, and check permission lists.
 */
#include "social/session/PZSessionUtility.h"

#include <cmath>
#include <set>

#include "platform/core/Clock.h"
#include "platform/core/Error.h"
#include "social/base/PZError.h"
#include "social/base/PZLogger.h"
#include "social/base/PZUtility.h"
#include "social/session/PZLoginNonce.h"

namespace fv {

namespace {

// A reply parameter as text: text as it is, a number in its usual form.
std::optional<std::string> parameterText(const platform::Value& value) {
  // Booleans are excluded explicitly so that true does not become number text. Any other type
  // gives nothing, which the expiry parsers below receive as absent.
  if (value.isString()) return value.asString();
  if (value.isNumber() && !value.isBool()) return value.description();
  return std::nullopt;
}

}  // namespace

bool PZSessionUtility::isReplyToAppBaseUrl(std::string_view urlText, std::string_view appBaseUrl) {
  if (!urlText.starts_with(appBaseUrl)) return false;
  const std::string_view rest = urlText.substr(appBaseUrl.size());
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') return false;
  // The final parse rejects text that merely starts correctly but is not a URL.
  return platform::Url::parse(urlText).has_value();
}

std::optional<platform::Dictionary> PZSessionUtility::queryParamsFromLoginURL(
    const platform::Url& url, const std::optional<std::string>& appID,
    const std::optional<std::string>& urlSchemeSuffix) {
  // With an app ID only the base-URL check counts. Without one, any scheme passes as long as the
  // host is "authorize".
  if (appID) {
    if (!isReplyToAppBaseUrl(url.absoluteString(), PZUtility::stringAppBaseUrlFromAppId(appID, urlSchemeSuffix))) {
      return std::nullopt;
    }
  } else if (url.host() != "authorize") {
    return std::nullopt;
  }
  return PZUtility::queryParamsDictionaryFromPZURL(url);
}

std::optional<platform::Dictionary> PZSessionUtility::clientStateFromQueryParams(const platform::Dictionary& params) {
  const platform::Value& state = params.get("state");
  if (!state.isString()) return std::nullopt;
  auto decoded = PZUtility::simpleJSONDecode(state.asString());
  // Requiring the mark key rejects other JSON placed in "state", including arrays and plain
  // values, which fail the dictionary test before it.
  if (!decoded || !decoded->isDictionary() || !decoded->asDictionary().contains(kPZClientStateMarkKey)) {
    return std::nullopt;
  }
  return decoded->asDictionary();
}

bool PZSessionUtility::isOpenSessionResponseURL(const platform::Url& url) {
  auto params = queryParamsFromLoginURL(url, std::nullopt, std::nullopt);
  if (!params) return false;
  auto clientState = clientStateFromQueryParams(*params);
  // Only a reply carrying the live nonce of a login this application
  // started opens a session; anyone can open a URL of its scheme.
  return clientState && clientState->get(kPZClientStateIsOpenSessionKey).asBool() &&
         PZLoginNonce::matches(url.scheme(), clientState);
}

std::string PZSessionUtility::sessionStateDescription(PZSessionState state) {
  switch (state) {
    case PZSessionState::Created: return "PZSessionStateCreated";
    case PZSessionState::CreatedTokenLoaded: return "PZSessionStateCreatedTokenLoaded";
    case PZSessionState::CreatedOpening: return "PZSessionStateCreatedOpening";
    case PZSessionState::ClosedLoginFailed: return "PZSessionStateClosedLoginFailed";
    case PZSessionState::Closed: return "PZSessionStateClosed";
    case PZSessionState::Open: return "PZSessionStateOpen";
    case PZSessionState::OpenTokenExtended: return "PZSessionStateOpenTokenExtended";
  }
  // Reached only for values outside the enumerators, such as static_cast<PZSessionState>(3). The
  // switch has no default, so every named state must have its own case.
  return "[Unknown]";
}

void PZSessionUtility::addWebLoginStartTimeToParams(platform::Dictionary& params) {
  const double now = platform::Clock::current()->now().secondsSince1970;
  // Rounds to the nearest millisecond: 12.3456 seconds gives 12346.
  const auto millis = static_cast<std::int64_t>(std::llround(now * 1000.0));
  // If encoding fails, params is left without "e2e" and nothing is reported.
  if (auto json = PZUtility::simpleJSONEncode(platform::Value::dictionary({{"init", millis}}))) {
    params.set("e2e", *json);
  }
}

platform::Date PZSessionUtility::expirationDateFromResponseParams(const platform::Dictionary& params) {
  // "expires_in" is tried first. Only when it is missing or yields no date is "expires" used, and
  // with neither the token never expires (kDistantFuture).
  if (auto date = PZUtility::expirationDateFromExpirationTimeIntervalString(parameterText(params.get("expires_in")))) {
    return *date;
  }
  if (auto date = PZUtility::expirationDateFromExpirationUnixTimeString(parameterText(params.get("expires")))) {
    return *date;
  }
  return platform::kDistantFuture;
}

bool PZSessionUtility::areRequiredPermissions(const std::vector<std::string>& required,
                                              const std::optional<std::vector<std::string>>& permissions) {
  // Tested before `permissions`, so empty requirements pass even when the permissions are unknown
  // (nullopt).
  if (required.empty()) return true;
  if (!permissions) return false;
  // A set gives logarithmic lookups and ignores duplicates in the granted list.
  const std::set<std::string> granted(permissions->begin(), permissions->end());
  for (const auto& permission : required) {
    if (!granted.contains(permission)) return false;
  }
  return true;
}

void PZSessionUtility::validateRequestForPermissions(const std::vector<std::string>& permissions,
                                                     PZSessionDefaultAudience defaultAudience,
                                                     PZSystemAccountUse systemAccount, PZPermissionsKind kind) {
  // Both checks below run only when there are permissions and the system account may be used. An
  // empty list or a disallowed system account returns without checking.
  if (permissions.empty() || systemAccount == PZSystemAccountUse::Disallowed) return;
  // PZSessionDefaultAudience::None, or any integer cast to the enum that is not one of the three
  // audiences, counts as no audience.
  if (kind == PZPermissionsKind::Publish && defaultAudience != PZSessionDefaultAudience::JustMe &&
      defaultAudience != PZSessionDefaultAudience::Friends && defaultAudience != PZSessionDefaultAudience::Everyone) {
    throw platform::Exception(kPZInvalidOperationException,
                              "PZSession: Publish permissions were requested without specifying an audience; use "
                              "PZSessionDefaultAudienceJustMe, PZSessionDefaultAudienceFriends, or "
                              "PZSessionDefaultAudienceEveryone");
  }
  // The helper logs for both kinds, but only a read request holding publish permissions raises; a
  // publish request with read permissions is logged and allowed.
  if (logIfFoundUnexpectedPermissions(permissions, kind) && kind == PZPermissionsKind::Read) {
    throw platform::Exception(
        kPZInvalidOperationException,
        "PZSession: Publish or manage permissions are not permitted to to be requested with read permissions.");
  }
}

bool PZSessionUtility::logIfFoundUnexpectedPermissions(const std::vector<std::string>& permissions,
                                                       PZPermissionsKind kind) {
  bool sawPublish = false;
  bool sawRead = false;
  for (const auto& permission : permissions) {
    (PZUtility::isPublishPermission(permission) ? sawPublish : sawRead) = true;
    if (sawPublish && sawRead) break;
  }
  if (kind == PZPermissionsKind::Publish && sawRead) {
    PZLogger::singleShotLogEntry(
        kPZLoggingBehaviorDeveloperErrors,
        "PZSession: a permission request for publish or manage permissions contains unexpected read permissions");
    return true;
  }
  if (kind == PZPermissionsKind::Read && sawPublish) {
    PZLogger::singleShotLogEntry(
        kPZLoggingBehaviorDeveloperErrors,
        "PZSession: a permission request for read permissions contains unexpected publish or manage permissions");
    return true;
  }
  return false;
}

}  // namespace fv
