/*
 * Implements the preference-backed token cache and its two in-memory variants.
 * cacheTokenInformation splits a token dictionary: the token text goes to the secure store under
 * the strategy's key name, and every other entry goes to the preferences under the same key. If
 * storing either part fails, both are cleared. fetchTokenInformation puts the dictionary back
 * together with the token as its first entry, and moves a token still found in the preferences
 * over to the secure store. The PZAccessTokenData wrappers convert through the dictionary form,
 * and fetching a record accepts only a dictionary that isValidTokenInformation passes.
 */
#include "social/session/PZSessionTokenCachingStrategy.h"

#include <utility>

#include "platform/core/Error.h"
#include "platform/core/Format.h"
#include "platform/storage/SecureStore.h"
#include "platform/storage/UserDefaults.h"
#include "social/base/PZLogger.h"

namespace fv {

namespace {

// The dictionary with the token first, as the record writes it.
platform::Dictionary withTokenFirst(const std::string& token, const platform::Dictionary& rest) {
  // The token is appended first and any token entry in `rest` is skipped, so the result holds
  // exactly one token key, always at the front, wherever `rest` had it.
  platform::Dictionary out;
  out.append(kPZTokenInformationTokenKey, token);
  for (const auto& [key, value] : rest) {
    if (key != kPZTokenInformationTokenKey) out.append(key, value);
  }
  return out;
}

// Takes the dictionary by value, so the caller's dictionary keeps its token.
platform::Dictionary withoutToken(platform::Dictionary dictionary) {
  dictionary.remove(kPZTokenInformationTokenKey);
  return dictionary;
}

void logCacheFailure(std::string_view what, const std::string& detail) {
  PZLogger::singleShotLogEntry(kPZLoggingBehaviorDeveloperErrors,
                               platform::format("PZSessionTokenCachingStrategy: %@: %@", what, detail));
}

// Stores the dictionary without its token in the preferences; false (and
// nothing stored) when the preferences refuse a value in it.
bool storeInPreferences(const std::string& key, platform::Dictionary dictionary) {
  auto& defaults = platform::UserDefaults::standard();
  // A refused value shows up as a thrown platform::Exception. It is caught here so that no caching
  // call raises, and synchronize runs only after a successful set.
  try {
    defaults.setObject(key, std::move(dictionary));
  } catch (const platform::Exception& e) {
    logCacheFailure("the token information could not be stored", e.reason());
    return false;
  }
  (void)defaults.synchronize();
  return true;
}

bool storeToken(const std::string& key, const std::string& token) {
  // The result tests true on success; otherwise it carries an error, and that error's description
  // is what gets logged.
  auto stored = platform::SecureStore::standard().setString(kPZTokenSecureStoreService, key, token);
  if (stored) return true;
  logCacheFailure("the access token could not be stored securely", stored.error().description());
  return false;
}

}  // namespace

PZSessionTokenCachingStrategy::PZSessionTokenCachingStrategy(std::optional<std::string> accessTokenInformationKeyName)
    : keyName_(accessTokenInformationKeyName.value_or(kPZDefaultTokenInformationKeyName)) {}

std::shared_ptr<PZSessionTokenCachingStrategy> PZSessionTokenCachingStrategy::defaultInstance() {
  // A function-local static is built once, on the first call, with thread-safe initialisation, so
  // every caller shares the same cache object.
  static const auto instance = std::make_shared<PZSessionTokenCachingStrategy>();
  return instance;
}

std::shared_ptr<PZSessionTokenCachingStrategy> PZSessionTokenCachingStrategy::nullCacheInstance() {
  // Declared with the base-class pointer type so that the no-op subclass is handed out through the
  // base interface.
  static const std::shared_ptr<PZSessionTokenCachingStrategy> instance =
      std::make_shared<PZSessionTokenCachingStrategyNoOpInstance>();
  return instance;
}

bool PZSessionTokenCachingStrategy::isValidTokenInformation(const platform::Dictionary& tokenInformation) {
  const platform::Value& token = tokenInformation.get(kPZTokenInformationTokenKey);
  return token.isString() && !token.asString().empty() &&
         tokenInformation.get(kPZTokenInformationExpirationDateKey).isDate();
}

void PZSessionTokenCachingStrategy::cacheTokenInformation(const platform::Dictionary& tokenInformation) {
  const platform::Value& token = tokenInformation.get(kPZTokenInformationTokenKey);
  if (token.isString()) {
    // If the secure store refuses the token, clearToken also drops the preferences entry, so no
    // half record is left from an earlier write.
    if (!storeToken(keyName_, token.asString())) {
      clearToken();
      return;
    }
  } else {
    (void)platform::SecureStore::standard().remove(kPZTokenSecureStoreService, keyName_);
  }
  // If the preferences refuse the rest, clearToken also removes the token just stored, leaving
  // nothing cached.
  if (!storeInPreferences(keyName_, withoutToken(tokenInformation))) clearToken();
}

std::optional<platform::Dictionary> PZSessionTokenCachingStrategy::fetchTokenInformation() {
  auto stored = platform::UserDefaults::standard().dictionaryForKey(keyName_);
  if (!stored) return std::nullopt;

  // find returns null for an absent key. A text token found here means the record still holds its
  // token in the preferences.
  const platform::Value* plainToken = stored->find(kPZTokenInformationTokenKey);
  if (plainToken && plainToken->isString()) {
    // Written by a version that kept the token in the preferences: move it
    // to the secure store, and the preferences keep the rest.
    if (storeToken(keyName_, plainToken->asString())) storeInPreferences(keyName_, withoutToken(*stored));
    return stored;
  }
  if (auto token = platform::SecureStore::standard().copyString(kPZTokenSecureStoreService, keyName_)) {
    return withTokenFirst(*token, *stored);
  }
  // With no secure-store token the dictionary comes back without a token, which
  // isValidTokenInformation rejects.
  return stored;
}

void PZSessionTokenCachingStrategy::clearToken() {
  auto& defaults = platform::UserDefaults::standard();
  defaults.removeObject(keyName_);
  (void)defaults.synchronize();
  (void)platform::SecureStore::standard().remove(kPZTokenSecureStoreService, keyName_);
}

void PZSessionTokenCachingStrategy::cachePZAccessTokenData(const PZAccessTokenData& accessToken) {
  cacheTokenInformation(accessToken.dictionary());
}

std::shared_ptr<PZAccessTokenData> PZSessionTokenCachingStrategy::fetchPZAccessTokenData() {
  auto information = fetchTokenInformation();
  // An absent dictionary, or one failing the check (for example, with no expiration date), gives
  // nullptr rather than a partial record.
  if (!information || !isValidTokenInformation(*information)) return nullptr;
  return PZAccessTokenData::createTokenFromDictionary(*information);
}

std::string PZSessionTokenCachingStrategy::description() const {
  // Shows only the class name and address, never the token.
  return platform::format("<%@: %p>", className(), static_cast<const void*>(this));
}

// --- The manual cache.

void PZSessionManualTokenCachingStrategy::cacheTokenInformation(const platform::Dictionary& tokenInformation) {
  const platform::Value& token = tokenInformation.get(kPZTokenInformationTokenKey);
  const platform::Value& expiration = tokenInformation.get(kPZTokenInformationExpirationDateKey);
  // The two properties are set one after the other, so their observers hear the token change
  // first. A value of the wrong type empties its property.
  setAccessToken(token.isString() ? std::optional(token.asString()) : std::nullopt);
  setExpirationDate(expiration.isDate() ? std::optional(expiration.asDate()) : std::nullopt);
}

std::optional<platform::Dictionary> PZSessionManualTokenCachingStrategy::fetchTokenInformation() {
  platform::Dictionary out;
  const auto token = accessToken();
  // With no token the result is empty even when an expiration date is set, so
  // fetchPZAccessTokenData never builds a record from this cache without a token.
  if (!token) return out;
  out.append(kPZTokenInformationTokenKey, *token);
  if (const auto expiration = expirationDate()) out.append(kPZTokenInformationExpirationDateKey, *expiration);
  return out;
}

// Clearing goes through cacheTokenInformation with an empty dictionary, so both properties become
// empty and their observers fire as for any other write.
void PZSessionManualTokenCachingStrategy::clearToken() { cacheTokenInformation({}); }

}  // namespace fv
