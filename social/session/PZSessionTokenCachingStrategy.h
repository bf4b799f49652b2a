#pragma once
// Token caches keep a session's token record between runs as the cached
// dictionary of PZAccessTokenData. The base class is the preference-backed
// cache: the dictionary lives in the current sandbox's preferences under its
// key name ("PZAccessTokenInformationKey" by default), except the token
// itself, which lives in the sandbox's secure store under that key name, so
// the preferences file never holds it. A dictionary stored with its token by
// an older version is moved over on first read. Callers still hand and get
// whole dictionaries, token included.
//
// PZSessionTokenCachingStrategyNoOpInstance stores nothing;
// PZSessionManualTokenCachingStrategy keeps only token and expiration, in
// memory, as two observable properties.
//
// Threads: any; each operation reads and writes the stores whole. Nothing
// here raises: a dictionary the preferences refuse, or a token the secure
// store cannot keep, leaves nothing cached (logged under "developer_errors").

#include <memory>
#include <optional>
#include <string>

#include "platform/core/Date.h"
#include "platform/core/Value.h"
#include "platform/runtime/Observable.h"
#include "social/session/PZAccessTokenData.h"

namespace fv {

inline constexpr const char* kPZDefaultTokenInformationKeyName = "PZAccessTokenInformationKey";
// The secure store's service under which the preference-backed cache keeps
// tokens, one per key name.
inline constexpr const char* kPZTokenSecureStoreService = "com.plaza.sdk:TokenInformation";

class PZSessionTokenCachingStrategy : public platform::Object {
 public:
  // Without a key name, kPZDefaultTokenInformationKeyName.
  explicit PZSessionTokenCachingStrategy(std::optional<std::string> accessTokenInformationKeyName = std::nullopt);
  PZSessionTokenCachingStrategy(const PZSessionTokenCachingStrategy&) = delete;
  PZSessionTokenCachingStrategy& operator=(const PZSessionTokenCachingStrategy&) = delete;

  // One shared preference-backed cache with the default key, and one shared
  // cache that stores nothing.
  static std::shared_ptr<PZSessionTokenCachingStrategy> defaultInstance();
  static std::shared_ptr<PZSessionTokenCachingStrategy> nullCacheInstance();

  // True only when the token is non-empty text and the expiration a date.
  static bool isValidTokenInformation(const platform::Dictionary& tokenInformation);

  const std::string& accessTokenInformationKeyName() const { return keyName_; }

  virtual void cacheTokenInformation(const platform::Dictionary& tokenInformation);
  virtual std::optional<platform::Dictionary> fetchTokenInformation();
  virtual void clearToken();

  void cachePZAccessTokenData(const PZAccessTokenData& accessToken);
  // The cached record, when the cached dictionary is valid.
  std::shared_ptr<PZAccessTokenData> fetchPZAccessTokenData();

  std::string description() const override;

 protected:
  virtual std::string className() const { return "PZSessionTokenCachingStrategy"; }

 private:
  const std::string keyName_;
};

class PZSessionTokenCachingStrategyNoOpInstance final : public PZSessionTokenCachingStrategy {
 public:
  PZSessionTokenCachingStrategyNoOpInstance() = default;

  void cacheTokenInformation(const platform::Dictionary&) override {}
  // Always empty, which is never valid.
  std::optional<platform::Dictionary> fetchTokenInformation() override { return platform::Dictionary(); }
  void clearToken() override {}

 protected:
  std::string className() const override { return "PZSessionTokenCachingStrategyNoOpInstance"; }
};

class PZSessionManualTokenCachingStrategy final : public PZSessionTokenCachingStrategy {
 public:
  PZSessionManualTokenCachingStrategy() = default;

  std::optional<std::string> accessToken() const { return accessToken_.get(); }
  void setAccessToken(std::optional<std::string> token) { accessToken_.set(std::move(token)); }
  std::optional<platform::Date> expirationDate() const { return expirationDate_.get(); }
  void setExpirationDate(std::optional<platform::Date> date) { expirationDate_.set(date); }
  const platform::Observable<std::optional<std::string>>& accessTokenProperty() const { return accessToken_; }
  const platform::Observable<std::optional<platform::Date>>& expirationDateProperty() const {
    return expirationDate_;
  }

  // Keeps the dictionary's token and expiration date only.
  void cacheTokenInformation(const platform::Dictionary& tokenInformation) override;
  // Token, then expiration date when set; empty without a token.
  std::optional<platform::Dictionary> fetchTokenInformation() override;
  void clearToken() override;

 protected:
  std::string className() const override { return "PZSessionManualTokenCachingStrategy"; }

 private:
  platform::Observable<std::optional<std::string>> accessToken_;
  platform::Observable<std::optional<platform::Date>> expirationDate_;
};

}  // namespace fv
