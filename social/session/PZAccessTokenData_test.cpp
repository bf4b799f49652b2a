/*
 * Tests token records and the token caches. Each fixture starts a fresh social client and installs
 * a manual clock, so every now() stays fixed until a test advances it and dates can be compared
 * exactly. The first group covers the factories, the dictionary form, set-based equality and
 * hashing, token masking and reply-URL parsing. The cache group checks that the default cache
 * keeps the token in the secure store and the rest in the preferences file, and that an older
 * plain entry is moved. It also covers clearing by key name, a dictionary the preferences refuse,
 * the manual cache and the shared no-op cache.
 */
#include "social/session/PZAccessTokenData.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "platform/core/Clock.h"
#include "platform/core/Log.h"
#include "platform/storage/PropertyList.h"
#include "platform/storage/SecureStore.h"
#include "platform/storage/UserDefaults.h"
#include "social/base/PZSettings.h"
#include "social/SocialTestSupport.h"
#include "social/session/PZSessionTokenCachingStrategy.h"

namespace fv {
namespace {

using platform::Date;
using platform::Value;

// A recognizable token text that the tests search for in descriptions and in the raw preferences
// file, to show it never appears there.
constexpr const char* kToken = "EAAB-secret-token-42";

class PZAccessTokenDataTest : public ::testing::Test {
 protected:
  fvtest::ScopedFreshSocialClient fresh;
  // Declared before useClock because members are set up in declaration order and useClock installs
  // this clock.
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  platform::ScopedClock useClock{clock};

  Date now() const { return clock->now(); }
};

TEST_F(PZAccessTokenDataTest, FactoryRefusesBlankTokensAndFillsMissingDates) {
  // Empty, spaces, tabs mixed with spaces, and a newline all trim to nothing.
  for (const char* blank : {"", " ", " \t \t", "\n"}) {
    EXPECT_FALSE(PZAccessTokenData::createTokenFromString(blank, std::nullopt, std::nullopt,
                                                          PZSessionLoginType::None, std::nullopt))
        << '"' << blank << '"';
  }
  EXPECT_FALSE(PZAccessTokenData::createTokenFromString(std::nullopt, std::nullopt, std::nullopt,
                                                        PZSessionLoginType::None, std::nullopt));

  auto record = PZAccessTokenData::createTokenFromString(kToken, std::nullopt, std::nullopt,
                                                         PZSessionLoginType::Safari, std::nullopt);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->accessToken(), kToken);
  EXPECT_FALSE(record->permissions());
  EXPECT_EQ(record->expirationDate(), platform::kDistantFuture);
  // Refresh defaults to the clock's time, which equals the fixture's now() because the clock has
  // not moved.
  EXPECT_EQ(record->refreshDate(), now());
  EXPECT_EQ(record->permissionsRefreshDate(), platform::kDistantPast);
  EXPECT_EQ(record->loginType(), PZSessionLoginType::Safari);
}

TEST_F(PZAccessTokenDataTest, DictionaryKeepsItsKeyOrderAndDates) {
  // Every optional is set, with the permissions refresh five seconds in the past, so all six keys
  // are written.
  auto record = PZAccessTokenData::createTokenFromString(kToken, std::vector<std::string>{"email"},
                                                         now().addingSeconds(60), PZSessionLoginType::SystemAccount,
                                                         now(), now().addingSeconds(-5));
  const platform::Dictionary dictionary = record->dictionary();
  EXPECT_EQ(dictionary.keys(), (std::vector<std::string>{
                                   kPZTokenInformationTokenKey,
                                   kPZTokenInformationExpirationDateKey,
                                   kPZTokenInformationLoginTypeLoginKey,
                                   kPZTokenInformationRefreshDateKey,
                                   kPZTokenInformationPermissionsKey,
                                   kPZTokenInformationPermissionsRefreshDateKey,
                               }));
  EXPECT_TRUE(dictionary.get(kPZTokenInformationExpirationDateKey).isDate());
  EXPECT_TRUE(dictionary.get(kPZTokenInformationRefreshDateKey).isDate());
  // SystemAccount is stored as the plain integer 1.
  EXPECT_EQ(dictionary.get(kPZTokenInformationLoginTypeLoginKey), Value(1));

  auto back = PZAccessTokenData::createTokenFromDictionary(dictionary);
  ASSERT_TRUE(back);
  // Because every field was set, nothing is defaulted on reading and the round trip compares
  // equal.
  EXPECT_TRUE(back->isEqualToAccessTokenData(*record));
}

TEST_F(PZAccessTokenDataTest, ValidityOfCachedDictionaries) {
  const Value date = now();
  struct Case {
    const char* what;
    platform::Dictionary dictionary;
    bool valid;
  };
  // Going by this table, a dictionary is valid only with a non-empty string token and an
  // expiration stored as a date.
  const Case cases[] = {
      {"token and date", {{kPZTokenInformationTokenKey, kToken}, {kPZTokenInformationExpirationDateKey, date}}, true},
      {"token a number", {{kPZTokenInformationTokenKey, 42}, {kPZTokenInformationExpirationDateKey, date}}, false},
      {"token empty", {{kPZTokenInformationTokenKey, ""}, {kPZTokenInformationExpirationDateKey, date}}, false},
      {"expiration a string",
       {{kPZTokenInformationTokenKey, kToken}, {kPZTokenInformationExpirationDateKey, "2030-01-01"}},
       false},
      {"no expiration", {{kPZTokenInformationTokenKey, kToken}}, false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PZSessionTokenCachingStrategy::isValidTokenInformation(c.dictionary), c.valid) << c.what;
  }
}

TEST_F(PZAccessTokenDataTest, OlderWritersFlagReadsAsTheApplicationsLoginType) {
  struct Case {
    Value storedType;
    Value flag;
    PZSessionLoginType expected;
  };
  // The older flag upgrades only a missing or 0 type; a stored 3 wins, and a false or missing flag
  // leaves None.
  const Case cases[] = {
      {Value(), true, PZSessionLoginType::PlazaApplication},
      {0, true, PZSessionLoginType::PlazaApplication},
      {3, true, PZSessionLoginType::Safari},
      {Value(), false, PZSessionLoginType::None},
      {Value(), Value(), PZSessionLoginType::None},
  };
  for (const auto& c : cases) {
    platform::Dictionary dictionary{{kPZTokenInformationTokenKey, kToken},
                                    {kPZTokenInformationExpirationDateKey, now()}};
    // A null Value in the table means the key is left out.
    if (!c.storedType.isNull()) dictionary.set(kPZTokenInformationLoginTypeLoginKey, c.storedType);
    if (!c.flag.isNull()) dictionary.set(kPZTokenInformationIsPlazaLoginKey, c.flag);
    auto record = PZAccessTokenData::createTokenFromDictionary(dictionary);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->loginType(), c.expected) << c.storedType.description() << " " << c.flag.description();
  }
}

TEST_F(PZAccessTokenDataTest, PermissionsCompareAsSetsAndEqualRecordsHashAlike) {
  auto make = [&](std::vector<std::string> permissions) {
    // All three dates are fixed to now, so only the permissions differ between records.
    return PZAccessTokenData::createTokenFromString(kToken, std::move(permissions), now(),
                                                    PZSessionLoginType::PlazaApplication, now(), now());
  };
  auto a = make({"email", "user_likes"});
  auto b = make({"user_likes", "email"});
  // The repeated "email" disappears once the permissions are compared as sets.
  auto c = make({"user_likes", "email", "email"});
  auto d = make({"email"});
  EXPECT_TRUE(a->isEqual(*b));
  EXPECT_TRUE(a->isEqual(*c));
  EXPECT_FALSE(a->isEqual(*d));
  EXPECT_EQ(a->hash(), b->hash());
  EXPECT_EQ(a->hash(), c->hash());
  // Wrapped as generic objects in Values, the two records are still expected to compare equal.
  EXPECT_EQ(Value(std::shared_ptr<platform::Object>(a)), Value(std::shared_ptr<platform::Object>(b)));

  // Each field takes part in equality.
  auto other = a->copy();
  EXPECT_TRUE(other->isEqual(*a));
  // A refresh date one second later is enough to break equality.
  other->setRefreshDate(now().addingSeconds(1));
  EXPECT_FALSE(other->isEqual(*a));
  other = a->copy();
  // Clearing the permissions refresh date, which was now, also breaks equality.
  other->setPermissionsRefreshDate(std::nullopt);
  EXPECT_FALSE(other->isEqual(*a));

  // Through the cache, reordered permissions still compare equal.
  auto cache = std::make_shared<PZSessionTokenCachingStrategy>();
  // Caches the reordered record b and compares what comes back with a.
  cache->cachePZAccessTokenData(*b);
  auto back = cache->fetchPZAccessTokenData();
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->isEqual(*a));
  EXPECT_EQ(back->hash(), a->hash());
}

TEST_F(PZAccessTokenDataTest, DescriptionMasksTheToken) {
  auto record = PZAccessTokenData::createTokenFromString(kToken, std::vector<std::string>{"email"}, std::nullopt,
                                                         PZSessionLoginType::SystemAccount, std::nullopt);
  const std::string text = record->description();
  // The token must be missing while the permissions still show.
  EXPECT_EQ(text.find(kToken), std::string::npos) << text;
  EXPECT_NE(text.find("email"), std::string::npos) << text;
  // Formatting the record through %@ must mask the token as well.
  EXPECT_EQ(platform::format("%@", Value(std::shared_ptr<platform::Object>(record))).find(kToken), std::string::npos);
}

TEST_F(PZAccessTokenDataTest, TokenFromAReplyUrlOfThisApplicationOnly) {
  struct Case {
    const char* url;
    std::optional<std::string> token;
  };
  // The app ID and suffix must match exactly, the path must be exactly authorize, and a reply
  // without access_token gives no record.
  const Case cases[] = {
      {"pz123://authorize#access_token=abc&expires_in=3600", "abc"},
      {"pz123://authorize?access_token=abc", "abc"},
      {"pz123lite://authorize#access_token=abc", std::nullopt},  // another suffix
      {"pz1234://authorize#access_token=abc", std::nullopt},     // another app
      {"pz123://authorizeX#access_token=abc", std::nullopt},
      {"pz123://authorize#expires_in=3600", std::nullopt},
  };
  for (const auto& c : cases) {
    auto url = platform::Url::parse(c.url);
    ASSERT_TRUE(url) << c.url;
    auto record = PZAccessTokenData::createTokenFromPlazaURL(*url, std::string("123"), std::nullopt);
    EXPECT_EQ(record ? std::optional(record->accessToken()) : std::nullopt, c.token) << c.url;
  }
  auto record = PZAccessTokenData::createTokenFromPlazaURL(
      *platform::Url::parse("pz123://authorize#access_token=abc&expires_in=3600"), std::string("123"), std::nullopt);
  // expires_in=3600 gives exactly now plus 3600 seconds, since the clock is fixed.
  EXPECT_EQ(record->expirationDate(), now().addingSeconds(3600));
  EXPECT_EQ(record->loginType(), PZSessionLoginType::PlazaApplication);
  EXPECT_EQ(record->refreshDate(), now());
  EXPECT_FALSE(record->permissions());
}

// --- The caches.

class PZTokenCacheTest : public PZAccessTokenDataTest {
 protected:
  // Builds a new record each call; with the clock fixed, every call's record compares equal to the
  // others.
  std::shared_ptr<PZAccessTokenData> record() {
    return PZAccessTokenData::createTokenFromString(kToken, std::vector<std::string>{"email"},
                                                    now().addingSeconds(3600), PZSessionLoginType::PlazaApplication,
                                                    now());
  }
  // The preferences file as another reader finds it.
  Value preferencesFile() {
    auto& defaults = platform::UserDefaults::standard();
    (void)defaults.synchronize();
    auto contents = platform::PropertyList::readFile(defaults.path());
    return contents ? *contents : Value();
  }
  // Reads the token stored under the token service for the given key name, by default the default
  // cache's key.
  std::optional<std::string> secureToken(const std::string& key = kPZDefaultTokenInformationKeyName) {
    auto token = platform::SecureStore::standard().copyString(kPZTokenSecureStoreService, key);
    if (!token) return std::nullopt;
    return *token;
  }
};

TEST_F(PZTokenCacheTest, ThePreferencesFileHoldsEverythingButTheToken) {
  auto cache = PZSessionTokenCachingStrategy::defaultInstance();
  EXPECT_EQ(cache->accessTokenInformationKeyName(), "PZAccessTokenInformationKey");
  cache->cachePZAccessTokenData(*record());

  const Value file = preferencesFile();
  const Value& entry = file["PZAccessTokenInformationKey"];
  ASSERT_TRUE(entry.isDictionary()) << file.description();
  EXPECT_FALSE(entry.asDictionary().contains(kPZTokenInformationTokenKey));
  EXPECT_TRUE(entry[kPZTokenInformationExpirationDateKey].isDate());
  EXPECT_EQ(entry[kPZTokenInformationPermissionsKey], Value::array({"email"}));
  std::ifstream raw(platform::UserDefaults::standard().path(), std::ios::binary);
  // The raw bytes are searched too, so the token is absent from the file in any encoding, not only
  // from the parsed entry.
  const std::string bytes((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.find(kToken), std::string::npos);
  EXPECT_EQ(secureToken(), kToken);

  // Callers still get the whole dictionary, token first.
  auto fetched = cache->fetchTokenInformation();
  ASSERT_TRUE(fetched);
  EXPECT_EQ(*fetched, record()->dictionary());
  EXPECT_EQ(fetched->keys().front(), kPZTokenInformationTokenKey);
  EXPECT_TRUE(cache->fetchPZAccessTokenData()->isEqual(*record()));
}

TEST_F(PZTokenCacheTest, AnOlderPlainEntryMovesIntoTheSecureStoreAndStillLoads) {
  // Writes an older-style entry with the token in plain text straight into the preferences, with
  // nothing yet in the secure store.
  platform::UserDefaults::standard().setObject("PZAccessTokenInformationKey", record()->dictionary());
  (void)platform::UserDefaults::standard().synchronize();
  ASSERT_FALSE(secureToken());

  auto cache = std::make_shared<PZSessionTokenCachingStrategy>();
  // The first fetch loads the entry and moves its token into the secure store.
  auto loaded = cache->fetchPZAccessTokenData();
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->isEqual(*record()));

  EXPECT_EQ(secureToken(), kToken);
  // The plain token must also be gone from the preferences entry after the move.
  EXPECT_FALSE(preferencesFile()["PZAccessTokenInformationKey"].asDictionary().contains(kPZTokenInformationTokenKey));
  // And the next read finds it where it now lives.
  ASSERT_TRUE(cache->fetchPZAccessTokenData());
  EXPECT_TRUE(cache->fetchPZAccessTokenData()->isEqual(*record()));
}

TEST_F(PZTokenCacheTest, ClearingRemovesBothPartsAndKeyNamesStayApart) {
  // Two caches with different key names must not touch each other's entries.
  auto mine = std::make_shared<PZSessionTokenCachingStrategy>("MyKey");
  auto other = std::make_shared<PZSessionTokenCachingStrategy>("OtherKey");
  mine->cachePZAccessTokenData(*record());
  other->cacheTokenInformation(
      {{kPZTokenInformationTokenKey, "other-token"}, {kPZTokenInformationExpirationDateKey, now()}});

  // Clearing one cache removes both its secure token and its preferences entry, while the other
  // cache's data stays.
  mine->clearToken();
  EXPECT_FALSE(mine->fetchTokenInformation());
  EXPECT_FALSE(mine->fetchPZAccessTokenData());
  EXPECT_FALSE(secureToken("MyKey"));
  EXPECT_TRUE(preferencesFile()["MyKey"].isNull());
  EXPECT_EQ(secureToken("OtherKey"), "other-token");
  EXPECT_EQ(other->fetchTokenInformation()->get(kPZTokenInformationTokenKey), Value("other-token"));
}

TEST_F(PZTokenCacheTest, ADictionaryThePreferencesRefuseLeavesNothingCached) {
  auto cache = std::make_shared<PZSessionTokenCachingStrategy>();
  cache->cachePZAccessTokenData(*record());
  // Captures the log and enables developer-error logging so the refusal can be seen in the log.
  platform::LogCapture log;
  PZSettings::setLoggingBehavior({kPZLoggingBehaviorDeveloperErrors});
  // An arbitrary object value that the preferences cannot store. Afterwards nothing is cached, not
  // even the earlier record, and the secure token is gone.
  cache->cacheTokenInformation({{kPZTokenInformationTokenKey, "new"},
                                {kPZTokenInformationExpirationDateKey, now()},
                                {"odd", Value(std::make_shared<platform::Object>())}});
  EXPECT_FALSE(cache->fetchTokenInformation());
  EXPECT_FALSE(secureToken());
  EXPECT_TRUE(log.contains("PZSessionTokenCachingStrategy"));
}

TEST_F(PZTokenCacheTest, ManualCacheKeepsTokenAndExpirationOnly) {
  auto cache = std::make_shared<PZSessionManualTokenCachingStrategy>();
  std::vector<std::optional<std::string>> seen;
  // Records each new token value, so the test can check which changes were announced.
  auto watch = cache->accessTokenProperty().onDidChange(
      [&](const std::optional<std::string>&, const std::optional<std::string>& token) { seen.push_back(token); });

  // Before anything is cached, the result is an empty dictionary, not nothing.
  EXPECT_EQ(cache->fetchTokenInformation(), platform::Dictionary());
  cache->cachePZAccessTokenData(*record());
  EXPECT_EQ(cache->accessToken(), kToken);
  EXPECT_EQ(cache->expirationDate(), now().addingSeconds(3600));

  // Moving the clock ten seconds shows that the refresh date is set when fetching, not when
  // caching.
  clock->advance(platform::Duration(10));
  auto restored = cache->fetchPZAccessTokenData();
  ASSERT_TRUE(restored);
  // The manual cache keeps neither login type nor permissions, so they come back as None and
  // absent.
  EXPECT_EQ(restored->loginType(), PZSessionLoginType::None);
  EXPECT_FALSE(restored->permissions());
  EXPECT_EQ(restored->refreshDate(), now());

  // A token without expiration fetches as a dictionary of the token alone.
  cache->setExpirationDate(std::nullopt);
  EXPECT_EQ(cache->fetchTokenInformation()->keys(), std::vector<std::string>{kPZTokenInformationTokenKey});
  cache->clearToken();
  EXPECT_EQ(cache->fetchTokenInformation(), platform::Dictionary());
  // Only the caching and the clearing changed the token; removing the expiration did not.
  EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{kToken, std::nullopt}));
}

TEST_F(PZTokenCacheTest, NullCacheStoresNothing) {
  auto cache = PZSessionTokenCachingStrategy::nullCacheInstance();
  // Each call returns the same shared instance.
  EXPECT_EQ(cache, PZSessionTokenCachingStrategy::nullCacheInstance());
  cache->cachePZAccessTokenData(*record());
  EXPECT_EQ(cache->fetchTokenInformation(), platform::Dictionary());
  EXPECT_FALSE(cache->fetchPZAccessTokenData());
  EXPECT_FALSE(secureToken());
  EXPECT_NE(cache->description().find("PZSessionTokenCachingStrategyNoOpInstance"), std::string::npos);
}

}  // namespace
}  // namespace fv
