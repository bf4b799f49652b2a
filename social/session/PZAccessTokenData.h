#pragma once
// PZAccessTokenData is the record of one access token of the social network:
// the token, the permissions it carries, when it expires, how it was obtained
// and when it and its permissions were last refreshed. Sessions hold records
// as shared pointers to const and replace them whole on every change; a
// caller who wants to change one works on its copy(). The dictionary form
// (dictionary(), createTokenFromDictionary) is what the token caches store.
//
// Easy to get wrong: the token is a secret. description() masks it, so a
// record can be logged or shown in a session's description; only
// accessToken() hands out the text itself.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Date.h"
#include "platform/core/Url.h"
#include "platform/core/Value.h"

namespace fv {

// How a token was obtained. In a record handed to a session, None means
// "keep the session's current login type".
enum class PZSessionLoginType : int {
  None = 0,
  SystemAccount = 1,
  // The social network's application (native or web login), a reply URL or
  // the application's own store.
  PlazaApplication = 2,
  Safari = 3,
  WebView = 4,
  TestUser = 5,
};

// Keys of the cached dictionary.
inline constexpr const char* kPZTokenInformationTokenKey = "com.plaza.sdk:TokenInformationTokenKey";
inline constexpr const char* kPZTokenInformationExpirationDateKey = "com.plaza.sdk:TokenInformationExpirationDateKey";
inline constexpr const char* kPZTokenInformationLoginTypeLoginKey = "com.plaza.sdk:TokenInformationLoginTypeLoginKey";
inline constexpr const char* kPZTokenInformationRefreshDateKey = "com.plaza.sdk:TokenInformationRefreshDateKey";
inline constexpr const char* kPZTokenInformationPermissionsKey = "com.plaza.sdk:TokenInformationPermissionsKey";
inline constexpr const char* kPZTokenInformationPermissionsRefreshDateKey =
    "com.plaza.sdk:TokenInformationPermissionsRefreshDateKey";
// Read only, for dictionaries stored by older writers.
inline constexpr const char* kPZTokenInformationIsPlazaLoginKey = "com.plaza.sdk:TokenInformationIsPlazaLoginKey";

class PZAccessTokenData final : public platform::Object {
 public:
  using Permissions = std::optional<std::vector<std::string>>;

  // Nothing for a token that is empty or only white space. No expiration
  // means never (the distant future), no refresh date now, no permissions
  // refresh date long ago (the distant past).
  static std::shared_ptr<PZAccessTokenData> createTokenFromString(
      const std::optional<std::string>& accessToken, Permissions permissions,
      std::optional<platform::Date> expirationDate, PZSessionLoginType loginType,
      std::optional<platform::Date> refreshDate, std::optional<platform::Date> permissionsRefreshDate = std::nullopt);
  // The record of a cached dictionary; nothing when its token is missing or
  // blank. A stored login type of 0 (or none) with the older writers' true
  // "IsPlazaLogin" flag reads as PlazaApplication.
  static std::shared_ptr<PZAccessTokenData> createTokenFromDictionary(const platform::Dictionary& dictionary);
  // The token of a login reply: nothing unless the URL is one of the
  // application's login replies for this app ID and suffix
  // ("pz<app id><suffix>://authorize..."); else "access_token", expiry from
  // "expires_in", no permissions, PlazaApplication, refreshed now.
  static std::shared_ptr<PZAccessTokenData> createTokenFromPlazaURL(const platform::Url& url,
                                                                    const std::optional<std::string>& appID,
                                                                    const std::optional<std::string>& urlSchemeSuffix);

  // Stores the values as given.
  PZAccessTokenData(std::string accessToken, Permissions permissions, platform::Date expirationDate,
                    PZSessionLoginType loginType, std::optional<platform::Date> refreshDate,
                    std::optional<platform::Date> permissionsRefreshDate);

  const std::string& accessToken() const { return accessToken_; }
  const Permissions& permissions() const { return permissions_; }
  void setPermissions(Permissions permissions) { permissions_ = std::move(permissions); }
  platform::Date expirationDate() const { return expirationDate_; }
  PZSessionLoginType loginType() const { return loginType_; }
  const std::optional<platform::Date>& refreshDate() const { return refreshDate_; }
  void setRefreshDate(std::optional<platform::Date> date) { refreshDate_ = date; }
  const std::optional<platform::Date>& permissionsRefreshDate() const { return permissionsRefreshDate_; }
  void setPermissionsRefreshDate(std::optional<platform::Date> date) { permissionsRefreshDate_ = date; }

  // The cached dictionary: token, expiration date and login type first, in
  // that order, then the refresh date, permissions and permissions refresh
  // date when set. Dates stay dates.
  platform::Dictionary dictionary() const;

  // Equal token, permissions as sets (order and repeats aside), expiration,
  // login type, refresh date and permissions refresh date.
  bool isEqualToAccessTokenData(const PZAccessTokenData& other) const;
  bool isEqual(const platform::Object& other) const override;
  // Equal records hash alike.
  std::uint32_t hash() const;
  std::shared_ptr<PZAccessTokenData> copy() const;
  // The record with the token masked.
  std::string description() const override;

 private:
  std::string accessToken_;
  Permissions permissions_;
  platform::Date expirationDate_;
  PZSessionLoginType loginType_;
  std::optional<platform::Date> refreshDate_;
  std::optional<platform::Date> permissionsRefreshDate_;
};

}  // namespace fv
