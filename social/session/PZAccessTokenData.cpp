/*
 * Builds, serializes, compares and hashes access token records. All three factories end in
 * createTokenFromString, which refuses a blank token and fills in missing dates, so no record
 * exists without a usable token. dictionary() writes the cached form that
 * createTokenFromDictionary reads back. Equality treats permissions as sets, and hash() follows
 * the same rule so that equal records hash alike. description() passes the token through redact
 * before formatting.
 */
#include "social/session/PZAccessTokenData.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

#include "platform/core/Clock.h"
#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/core/Strings.h"
#include "social/base/PZUtility.h"
#include "social/session/PZSessionUtility.h"

namespace fv {

namespace {

// Reads whatever clock is installed, so a test with a manual clock gets fixed, exactly comparable
// dates.
platform::Date now() { return platform::Clock::current()->now(); }

// A missing key and a value of another type both give nullopt, so a text date such as "2030-01-01"
// counts as absent and the factory's default is used instead.
std::optional<platform::Date> dateMember(const platform::Dictionary& dictionary, const char* key) {
  const platform::Value& value = dictionary.get(key);
  if (!value.isDate()) return std::nullopt;
  return value.asDate();
}

// Absent permissions and an empty list both become the empty set, so equality and hashing treat
// them as the same.
std::set<std::string> asSet(const PZAccessTokenData::Permissions& permissions) {
  if (!permissions) return {};
  return {permissions->begin(), permissions->end()};
}

// FNV-1a over the bytes: the same text hashes alike in every build.
std::uint32_t hashText(std::string_view text) {
  // The 32-bit FNV offset basis and prime; unsigned overflow wraps, which is defined.
  std::uint32_t h = 2166136261u;
  for (unsigned char c : text) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// An absent date hashes as 0.
std::uint32_t hashDate(const std::optional<platform::Date>& date) {
  if (!date) return 0;
  double seconds = date->secondsSince1970;
  if (seconds == 0) seconds = 0;  // -0 equals 0, so it hashes alike
  std::uint64_t bits = 0;
  // memcpy reads the double's bit pattern without breaking aliasing rules; the high and low halves
  // are then folded into 32 bits.
  std::memcpy(&bits, &seconds, sizeof bits);
  return static_cast<std::uint32_t>(bits ^ (bits >> 32));
}

// Order and repeats aside, as equality compares permissions.
std::uint32_t hashPermissions(const PZAccessTokenData::Permissions& permissions) {
  std::uint32_t sum = 0;
  // A sum does not depend on order, and asSet has already dropped repeats, so
  // {"email","user_likes"} and {"user_likes","email","email"} add the same two hashes.
  for (const auto& permission : asSet(permissions)) sum += hashText(permission);
  return sum;
}

}  // namespace

std::shared_ptr<PZAccessTokenData> PZAccessTokenData::createTokenFromString(
    const std::optional<std::string>& accessToken, Permissions permissions,
    std::optional<platform::Date> expirationDate, PZSessionLoginType loginType, std::optional<platform::Date> refreshDate,
    std::optional<platform::Date> permissionsRefreshDate) {
  // Trimming means a token such as " \t" is refused, just like an absent one.
  if (!accessToken || platform::trimView(*accessToken).empty()) return nullptr;
  return std::make_shared<PZAccessTokenData>(*accessToken, std::move(permissions),
                                             expirationDate.value_or(platform::kDistantFuture), loginType,
                                             refreshDate.value_or(now()),
                                             permissionsRefreshDate.value_or(platform::kDistantPast));
}

std::shared_ptr<PZAccessTokenData> PZAccessTokenData::createTokenFromDictionary(
    const platform::Dictionary& dictionary) {
  const platform::Value& token = dictionary.get(kPZTokenInformationTokenKey);
  // A non-string token is refused here; a blank string goes on and is refused by
  // createTokenFromString.
  if (!token.isString()) return nullptr;

  Permissions permissions;
  const platform::Value& stored = dictionary.get(kPZTokenInformationPermissionsKey);
  // A missing or non-array value leaves permissions absent; an array, even an empty one, gives a
  // list that keeps only its string elements.
  if (stored.isArray()) {
    permissions.emplace();
    for (const auto& permission : stored.asArray()) {
      if (permission.isString()) permissions->push_back(permission.asString());
    }
  }

  auto loginType = static_cast<PZSessionLoginType>(dictionary.get(kPZTokenInformationLoginTypeLoginKey).asInt());
  // The older flag is consulted only when the stored type reads as None, so a stored 3 with the
  // flag true stays Safari.
  if (loginType == PZSessionLoginType::None && dictionary.get(kPZTokenInformationIsPlazaLoginKey).asBool()) {
    loginType = PZSessionLoginType::PlazaApplication;
  }
  return createTokenFromString(token.asString(), std::move(permissions),
                               dateMember(dictionary, kPZTokenInformationExpirationDateKey), loginType,
                               dateMember(dictionary, kPZTokenInformationRefreshDateKey),
                               dateMember(dictionary, kPZTokenInformationPermissionsRefreshDateKey));
}

std::shared_ptr<PZAccessTokenData> PZAccessTokenData::createTokenFromPlazaURL(
    const platform::Url& url, const std::optional<std::string>& appID,
    const std::optional<std::string>& urlSchemeSuffix) {
  // The URL must be a reply for this app ID and suffix before any parameter is read; another ID or
  // suffix gives nullptr.
  if (!PZSessionUtility::isReplyToAppBaseUrl(url.absoluteString(),
                                             PZUtility::stringAppBaseUrlFromAppId(appID, urlSchemeSuffix))) {
    return nullptr;
  }
  const platform::Dictionary params = PZUtility::queryParamsDictionaryFromPZURL(url);
  const platform::Value& token = params.get("access_token");
  const platform::Value& expiresIn = params.get("expires_in");
  // A non-string or missing access_token becomes nullopt, which createTokenFromString refuses; the
  // permissions refresh date falls to the distant past.
  return createTokenFromString(
      token.isString() ? std::optional(token.asString()) : std::nullopt, std::nullopt,
      PZUtility::expirationDateFromExpirationTimeIntervalString(
          expiresIn.isString() ? std::optional(expiresIn.asString()) : std::nullopt),
      PZSessionLoginType::PlazaApplication, now());
}

PZAccessTokenData::PZAccessTokenData(std::string accessToken, Permissions permissions, platform::Date expirationDate,
                                     PZSessionLoginType loginType, std::optional<platform::Date> refreshDate,
                                     std::optional<platform::Date> permissionsRefreshDate)
    : accessToken_(std::move(accessToken)),
      permissions_(std::move(permissions)),
      expirationDate_(expirationDate),
      loginType_(loginType),
      refreshDate_(refreshDate),
      permissionsRefreshDate_(permissionsRefreshDate) {}

platform::Dictionary PZAccessTokenData::dictionary() const {
  // Append order sets the key order, which the tests check. Unset optionals are left out, so a
  // record with no refresh date reads back with the time of reading.
  platform::Dictionary out;
  out.append(kPZTokenInformationTokenKey, accessToken_);
  out.append(kPZTokenInformationExpirationDateKey, expirationDate_);
  out.append(kPZTokenInformationLoginTypeLoginKey, static_cast<int>(loginType_));
  if (refreshDate_) out.append(kPZTokenInformationRefreshDateKey, *refreshDate_);
  if (permissions_) {
    // Absent permissions write no key, while an empty list writes an empty array; the two read
    // back differently.
    platform::Array permissions(permissions_->begin(), permissions_->end());
    out.append(kPZTokenInformationPermissionsKey, std::move(permissions));
  }
  if (permissionsRefreshDate_) out.append(kPZTokenInformationPermissionsRefreshDateKey, *permissionsRefreshDate_);
  return out;
}

bool PZAccessTokenData::isEqualToAccessTokenData(const PZAccessTokenData& other) const {
  // Same object: equal without comparing fields.
  if (this == &other) return true;
  return accessToken_ == other.accessToken_ && asSet(permissions_) == asSet(other.permissions_) &&
         expirationDate_ == other.expirationDate_ && loginType_ == other.loginType_ &&
         refreshDate_ == other.refreshDate_ && permissionsRefreshDate_ == other.permissionsRefreshDate_;
}

bool PZAccessTokenData::isEqual(const platform::Object& other) const {
  // An object of any other type fails the cast and compares unequal.
  auto* that = dynamic_cast<const PZAccessTokenData*>(&other);
  return that && isEqualToAccessTokenData(*that);
}

std::uint32_t PZAccessTokenData::hash() const {
  const std::uint32_t parts[] = {hashText(accessToken_),   hashPermissions(permissions_),
                                 hashDate(expirationDate_), hashDate(refreshDate_),
                                 static_cast<std::uint32_t>(loginType_), hashDate(permissionsRefreshDate_)};
  std::uint32_t result = 1;
  // Starts at 1 and takes result*31+part for each of the six parts in a fixed order; after the
  // first part, result is 31 plus the token hash, mod 2^32.
  for (std::uint32_t part : parts) result = result * 31u + part;
  return result;
}

// Copy-constructs every field, so setters called on the copy leave this record untouched.
std::shared_ptr<PZAccessTokenData> PZAccessTokenData::copy() const { return std::make_shared<PZAccessTokenData>(*this); }

std::string PZAccessTokenData::description() const {
  platform::Value permissions;
  // Absent permissions stay a null Value. The refresh dates are not shown.
  if (permissions_) permissions = platform::Array(permissions_->begin(), permissions_->end());
  return platform::format("<PZAccessTokenData: %p, accessToken: %@, expirationDate: %@, loginType: %d, permissions: %@>",
                          static_cast<const void*>(this), platform::redact(accessToken_),
                          platform::Value(expirationDate_), static_cast<int>(loginType_), permissions);
}

}  // namespace fv
