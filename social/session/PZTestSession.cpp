/*
 * Logs a test session in as a test user of a test application instead of asking a person. The app
 * token "<id>|<secret>" signs the graph requests that make, list, name and delete test users, and
 * the session opens on the chosen user's token. Creation reads the application from the
 * environment. authorizeWithPermissions then either makes a private user, or, for a shared user,
 * consults the process-wide table of known test users. It fills that table first with one batch
 * that lists the accounts and their names, then opens on a user whose name holds
 * sharedTestUserIdentifier or makes one with that name. Reply handlers end in openWithTestUser or
 * failLogin unless the session is already gone, and closing a private session deletes its user
 * synchronously.
 */
#include "social/session/PZTestSession.h"

#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/core/Clock.h"
#include "platform/core/Format.h"
#include "platform/core/Mutex.h"
#include "platform/core/Strings.h"
#include "platform/net/UrlConnection.h"
#include "social/base/PZError.h"
#include "social/base/PZLogger.h"
#include "social/graph/PZGraphObject.h"
#include "social/requests/PZRequest.h"
#include "social/requests/PZRequestConnection.h"
#include "social/session/PZAccessTokenData.h"
#include "social/session/PZSessionTokenCachingStrategy.h"

namespace fv {

namespace {

// Login-failure reason used when a creation reply lacks a non-empty id or access_token.
constexpr const char* kTestUserResponseUnrecognized = "com.plaza.sdk:UnitTestResponseUnrecognized";
// Name of the listing request inside the retrieval batch; the name-lookup request refers to its
// result by this name, so both uses must agree.
constexpr const char* kTestAccountsBatchName = "test-accounts";

// One entry of the known-users table; name is what findOrCreateSharedUser searches, and an entry
// with an empty accessToken is never opened on.
struct KnownTestUser {
  std::string id;
  std::string accessToken;
  std::string name;
};

// The test users this process knows, absent until the first shared session
// asks for them.
struct KnownTestUsers {
  platform::Mutex mutex;
  // Absent means no shared session has asked yet. Present but empty means a retrieval is under way
  // or found nothing, and authorizeWithPermissions then searches it rather than retrieving again.
  std::optional<std::vector<KnownTestUser>> users GUARDED_BY(mutex);
};

KnownTestUsers& knownTestUsers() {
  // Allocated once and never destroyed, so its use is not ordered against static destruction; the
  // function-local static makes the first call thread-safe.
  static auto* known = new KnownTestUsers();
  return *known;
}

// A hash that is the same on every run and machine, so that a shared user
// made by one run is found by the next (0 for an absent text).
std::uint64_t stableTextHash(const std::optional<std::string>& text) {
  if (!text) return 0;
  // The start value and multiplier are fixed, and each byte is xored in and then multiplied,
  // wrapping modulo 2^64, so equal texts give equal hashes on any machine.
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : *text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

// An unset variable gives nullopt, while a set but empty one gives an empty string; the creation
// check treats both as missing.
std::optional<std::string> environmentText(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Gives an empty string when the member is absent or not a string, which every caller reads as
// missing.
std::string stringMember(const platform::Value& dictionary, const char* key) {
  const platform::Value& member = dictionary.asDictionary().get(key);
  return member.isString() ? member.asString().str() : std::string();
}

}  // namespace

// --- Creation.

std::shared_ptr<PZTestSession> PZTestSession::sessionForUnitTestingWithPermissions(
    const Permissions& permissions, PZTestSessionMode mode, std::optional<std::string> sessionUniqueUserTag) {
  // Both values are read from the environment on every call, so a test can change them between
  // sessions.
  const auto appID = environmentText(kPZTestAppIDVariable);
  const auto appSecret = environmentText(kPZTestAppSecretVariable);
  // Absent and empty count alike; either one raises before any session is built or any string is
  // registered with the logger.
  if (!appID || appID->empty() || !appSecret || appSecret->empty()) {
    throw platform::Exception(
        kPZInvalidOperationException,
        platform::format("PZTestSession: Missing App ID or Secret; ensure that you have an .xcconfig file at: the "
                         "test configuration of this machine, or set the environment variables %@ (the test "
                         "application's id) and %@ (its secret), both from the application's settings on the social "
                         "network's developer site; %@ may name this machine so that its shared test users are its "
                         "own.",
                         kPZTestAppIDVariable, kPZTestAppSecretVariable, kPZTestMachineUniqueUserKeyVariable));
  }
  // An empty permission list becomes email and publish_actions. The machine tag comes from its own
  // variable and may be absent, and each session gets a fresh manual token caching strategy.
  return create(*appID, *appSecret, environmentText(kPZTestMachineUniqueUserKeyVariable),
                std::move(sessionUniqueUserTag), mode,
                permissions.empty() ? Permissions{"email", "publish_actions"} : permissions,
                std::make_shared<PZSessionManualTokenCachingStrategy>());
}

std::shared_ptr<PZTestSession> PZTestSession::sessionWithSharedUserWithPermissions(
    const Permissions& permissions, std::optional<std::string> uniqueUserTag) {
  return sessionForUnitTestingWithPermissions(permissions, PZTestSessionMode::SharedUser, std::move(uniqueUserTag));
}

std::shared_ptr<PZTestSession> PZTestSession::sessionWithPrivateUserWithPermissions(const Permissions& permissions) {
  // A private user takes no unique tag, since its name is never looked up.
  return sessionForUnitTestingWithPermissions(permissions, PZTestSessionMode::PrivateUser, std::nullopt);
}

std::shared_ptr<PZTestSession> PZTestSession::create(std::string appID, std::string appSecret,
                                                     std::optional<std::string> machineUniqueUserTag,
                                                     std::optional<std::string> sessionUniqueUserTag,
                                                     PZTestSessionMode mode, Permissions permissions,
                                                     std::shared_ptr<PZSessionTokenCachingStrategy> tokenCachingStrategy) {
  return makeSession<PZTestSession>(std::move(appID), std::move(appSecret), std::move(machineUniqueUserTag),
                                    std::move(sessionUniqueUserTag), mode, std::move(permissions),
                                    std::move(tokenCachingStrategy));
}

// appID is copied, not moved, into the base because testAppID_ and appAccessToken_ still read it.
// Members initialise in header order, so appAccessToken_ reads testAppSecret_ after appSecret was
// moved into it: app 777 with secret abc gives 777|abc.
PZTestSession::PZTestSession(std::string appID, std::string appSecret, std::optional<std::string> machineUniqueUserTag,
                             std::optional<std::string> sessionUniqueUserTag, PZTestSessionMode mode,
                             Permissions permissions,
                             std::shared_ptr<PZSessionTokenCachingStrategy> tokenCachingStrategy)
    : PZSession(appID, std::move(permissions), PZSessionDefaultAudience::None, std::nullopt,
                std::move(tokenCachingStrategy)),
      testAppID_(appID),
      testAppSecret_(std::move(appSecret)),
      appAccessToken_(platform::format("%@|%@", appID, testAppSecret_)),
      machineUniqueUserTag_(std::move(machineUniqueUserTag)),
      sessionUniqueUserTag_(std::move(sessionUniqueUserTag)),
      mode_(mode) {
  // Before any request carries them: the app token and, for the places
  // where it travels percent-encoded, the secret alone.
  PZLogger::registerStringToReplace(appAccessToken_, kPZAccessTokenReplacement);
  PZLogger::registerStringToReplace(testAppSecret_, kPZAccessTokenReplacement);
}

// Reset to absent rather than emptied, so the next shared authorisation retrieves the
// application's users again.
void PZTestSession::forgetKnownTestUsers() {
  auto& known = knownTestUsers();
  platform::MutexLock lock(known.mutex);
  known.users.reset();
}

// --- Fields.

std::optional<std::string> PZTestSession::testUserID() const {
  platform::MutexLock lock(userMutex_);
  // Copied under userMutex_ because openWithTestUser writes it from a reply handler.
  return testUserID_;
}

std::string PZTestSession::permissionsString() const {
  const auto record = accessTokenData();
  const auto granted = record ? record->permissions() : std::nullopt;
  // Before login there is no token record, so the permissions asked for are joined. A test user's
  // record is made without permissions, so after opening the same list is still used:
  // {"email","publish_actions"} gives email,publish_actions.
  return platform::join(granted ? *granted : initializedPermissions(), ",");
}

std::string PZTestSession::sharedTestUserIdentifier() const {
  // The three hashes are xored, so an absent tag contributes 0 and leaves the others unchanged.
  const std::uint64_t hash = stableTextHash(permissionsString()) ^ stableTextHash(machineUniqueUserTag_) ^
                             stableTextHash(sessionUniqueUserTag_);
  std::string identifier = "Perm";
  // Each decimal digit of the hash becomes a letter from a to j, keeping the identifier free of
  // digits: a hash of 305 gives Permdaf.
  for (char digit : std::to_string(hash)) identifier += static_cast<char>('a' + (digit - '0'));
  return identifier;
}

// --- Authorising.

void PZTestSession::authorizeWithPermissions(const Permissions&, PZSessionLoginBehavior, PZSessionDefaultAudience,
                                             PZAuthorizeKind kind) {
  // Reauthorising checks the current token again through handleReauthorize; with
  // disableReauthorize set, it hands over no token at all.
  if (kind == PZAuthorizeKind::Reauthorize) {
    std::optional<std::string> token;
    if (!disableReauthorize()) token = accessToken();
    handleReauthorize({}, token);
    return;
  }
  // A private user is made fresh on every authorisation and never looked up.
  if (mode_ == PZTestSessionMode::PrivateUser) {
    createNewTestUser();
    return;
  }
  bool retrieve = false;
  {
    auto& known = knownTestUsers();
    platform::MutexLock lock(known.mutex);
    // Only the first shared session in the process finds the table absent. Emplacing it under the
    // lock makes that session alone start the retrieval, which runs after the lock is released
    // because its handlers take the same lock.
    if (!known.users) {
      known.users.emplace();
      retrieve = true;
    }
  }
  if (retrieve) {
    retrieveTestUsersForApp();
  } else {
    findOrCreateSharedUser();
  }
}

void PZTestSession::createNewTestUser() {
  // The method travels as a parameter, and the app token, not any user's token, signs the request.
  platform::Dictionary parameters{{"installed", "true"},
                                  {"permissions", permissionsString()},
                                  {"method", "post"},
                                  {"access_token", appAccessToken_}};
  std::string name;
  // Only a shared user is named, with the identifier inside, so that findOrCreateSharedUser can
  // match it later.
  if (mode_ == PZTestSessionMode::SharedUser) {
    name = platform::format("Shared %@ Testuser", sharedTestUserIdentifier());
    parameters.set("name", name);
  }
  auto request = std::make_shared<PZRequest>(nullptr, platform::format("%@/accounts/test-users", testAppID_),
                                             parameters, std::nullopt);
  // The handler holds only a weak reference, so a session released before the reply is not kept
  // alive and the reply is dropped.
  std::weak_ptr<PZSession> weakSelf = weak_from_this();
  auto connection = PZRequestConnection::create();
  connection->addRequest(request, [weakSelf, name](const std::shared_ptr<PZRequestConnection>&, const platform::Value& result,
                                             const std::optional<platform::Error>& error) {
    auto self = std::static_pointer_cast<PZTestSession>(weakSelf.lock());
    if (!self) return;
    if (error) {
      PZLogger::logAlways(
          platform::format("Error: [PZSession createNewTestUserAndRename:] failed with error: %@", error->description()));
      self->failLogin(*error);
      return;
    }
    const platform::Value reply = PZGraphObject::plainDictionary(result);
    // A reply that is not a dictionary, or lacks either member, fails with
    // kTestUserResponseUnrecognized; for example {"id":"5"} alone is refused.
    const std::string token = reply.isDictionary() ? stringMember(reply, "access_token") : "";
    const std::string id = reply.isDictionary() ? stringMember(reply, "id") : "";
    if (token.empty() || id.empty()) {
      self->failLogin(self->errorLoginFailedWithReason(kTestUserResponseUnrecognized, platform::Value(), std::nullopt));
      return;
    }
    // Registered before openWithTestUser, so no later request carrying the new token can log it.
    PZLogger::registerStringToReplace(token, kPZAccessTokenReplacement);
    if (self->mode_ == PZTestSessionMode::SharedUser) {
      auto& known = knownTestUsers();
      platform::MutexLock lock(known.mutex);
      // The table may have been forgotten while the request was out; it is recreated so the new
      // user can still be found in this process.
      if (!known.users) known.users.emplace();
      // The reply does not repeat the name: the one asked for finds the user.
      known.users->push_back({id, token, name});
    }
    self->openWithTestUser(id, token);
  });
  connection->start();
}

void PZTestSession::retrieveTestUsersForApp() {
  // State shared by both replies of the batch: pending counts down from 2, failed is set by either
  // reply, and the first error seen is kept.
  struct Replies {
    platform::Value accounts;
    platform::Value names;
    std::optional<platform::Error> error;
    bool failed = false;
    int pending = 2;
  };
  auto replies = std::make_shared<Replies>();
  std::weak_ptr<PZSession> weakSelf = weak_from_this();
  auto finish = [weakSelf, replies] {
    // The body runs once, after the second reply, in whatever order the two arrive.
    if (--replies->pending > 0) return;
    auto self = std::static_pointer_cast<PZTestSession>(weakSelf.lock());
    if (!self) return;
    if (replies->failed) {
      // A later shared session asks again rather than trusting an empty table.
      forgetKnownTestUsers();
      // replies->error may be absent when a reply came back null without an error.
      self->failLogin(self->errorLoginFailedWithReason(kPZLoginFailedReasonOtherError, platform::Value(),
                                                       replies->error, "PZTestSession encountered an error"));
      return;
    }
    {
      auto& known = knownTestUsers();
      platform::MutexLock lock(known.mutex);
      // Recreated if forgotten meanwhile, as in createNewTestUser.
      if (!known.users) known.users.emplace();
      // accounts lists users under data with id and access_token, and names is keyed by user id
      // with a name in each value. An account without an id is skipped; one without a name is kept
      // with an empty name and never matches.
      const platform::Value data = replies->accounts.asDictionary().get("data");
      if (data.isArray()) {
        for (const auto& entry : data.asArray()) {
          const platform::Value account = PZGraphObject::plainDictionary(entry);
          const std::string id = account.isDictionary() ? stringMember(account, "id") : "";
          if (id.empty()) continue;
          const std::string token = stringMember(account, "access_token");
          if (!token.empty()) PZLogger::registerStringToReplace(token, kPZAccessTokenReplacement);
          const platform::Value named = PZGraphObject::plainDictionary(replies->names.asDictionary().get(id));
          known.users->push_back({id, token, named.isDictionary() ? stringMember(named, "name") : ""});
        }
      }
    }
    self->findOrCreateSharedUser();
  };
  // Builds the handler for one request of the batch; the member pointer picks which field of
  // Replies its reply goes to.
  auto keep = [replies, finish](platform::Value Replies::*slot) {
    return [replies, finish, slot](const std::shared_ptr<PZRequestConnection>&, const platform::Value& result,
                                   const std::optional<platform::Error>& error) {
      const platform::Value reply = PZGraphObject::plainDictionary(result);
      // A null reply counts as a failure even without an error. Each handler still calls finish,
      // so the count always reaches zero.
      if (error || reply.isNull()) {
        replies->failed = true;
        if (error && !replies->error) replies->error = error;
      } else {
        (*replies).*slot = reply;
      }
      finish();
    };
  };
  // The same path as creation but without a method parameter, so it lists the application's test
  // users.
  auto accounts = std::make_shared<PZRequest>(nullptr, platform::format("%@/accounts/test-users", testAppID_),
                                              platform::Dictionary{{"access_token", appAccessToken_}}, std::nullopt);
  // The ids parameter is filled in by the batch from the listing's result named
  // kTestAccountsBatchName, so one round trip brings both the accounts and their names.
  auto names = std::make_shared<PZRequest>(nullptr, platform::format("?ids={result=%@:$.data.*.id}", kTestAccountsBatchName),
                                           platform::Dictionary{{"access_token", appAccessToken_}}, std::nullopt);
  auto connection = PZRequestConnection::create();
  // The listing is named and its response kept even on success, because the second request refers
  // to it and the accounts are read from it.
  connection->addRequest(accounts, keep(&Replies::accounts),
                         platform::Dictionary{{"name", kTestAccountsBatchName}, {"omit_response_on_success", false}});
  connection->addRequest(names, keep(&Replies::names));
  // start can raise, for example when no default app ID is set for the batch; the failure is then
  // reported here instead.
  try {
    connection->start();
  } catch (const platform::Exception& e) {
    // A batch that cannot even be built fails this login, not the process.
    forgetKnownTestUsers();
    failLogin(errorLoginFailedWithReason(kPZLoginFailedReasonOtherError, platform::Value(), std::nullopt,
                                         platform::format("PZTestSession encountered an error: %@", e.reason())));
  }
}

void PZTestSession::findOrCreateSharedUser() {
  const std::string identifier = sharedTestUserIdentifier();
  std::optional<KnownTestUser> found;
  {
    auto& known = knownTestUsers();
    platform::MutexLock lock(known.mutex);
    if (known.users) {
      for (const auto& user : *known.users) {
        // Takes the first known user that has a token and whose name contains the identifier. The
        // entry is copied out, so opening or creating happens after the lock is released.
        if (!user.accessToken.empty() && user.name.find(identifier) != std::string::npos) {
          found = user;
          break;
        }
      }
    }
  }
  if (found) {
    openWithTestUser(found->id, found->accessToken);
  } else {
    createNewTestUser();
  }
}

void PZTestSession::openWithTestUser(const std::string& userID, const std::string& accessToken) {
  {
    platform::MutexLock lock(userMutex_);
    // The id is stored before the transition, so handlers called by it already see testUserID.
    testUserID_ = userID;
  }
  // The record carries no permissions, never expires, has login type TestUser, and its refresh
  // date is the installed clock's now.
  auto record = PZAccessTokenData::createTokenFromString(accessToken, std::nullopt, platform::kDistantFuture,
                                                         PZSessionLoginType::TestUser,
                                                         platform::Clock::current()->now());
  // Skip keeps the test user's token out of the token cache.
  transitionAndCallHandlerWithState(PZSessionState::Open, std::nullopt, std::move(record), PZTokenCacheWrite::Skip);
}

void PZTestSession::failLogin(platform::Error error) {
  // No token record is given; the session ends as ClosedLoginFailed and the handler receives
  // error.
  transitionAndCallHandlerWithState(PZSessionState::ClosedLoginFailed, error, nullptr, PZTokenCacheWrite::Skip);
}

// --- Closing and token upkeep.

bool PZTestSession::transitionToState(PZSessionState state, std::shared_ptr<const PZAccessTokenData> tokenData,
                                      PZTokenCacheWrite cacheWrite) {
  const bool allowed = PZSession::transitionToState(state, std::move(tokenData), cacheWrite);
  // Only an allowed move into a closed state of a private session deletes its user, signed with
  // the app token and blocking this thread. If login never set an id, deleteUnitTestUser does
  // nothing.
  if (allowed && isClosedState(state) && mode_ == PZTestSessionMode::PrivateUser) {
    deleteUnitTestUser(testUserID(), appAccessToken_);
  }
  return allowed;
}

bool PZTestSession::shouldExtendAccessToken() {
  // exchange reads and clears the flag in one step, so two concurrent callers cannot both see the
  // forced refresh.
  if (forceAccessTokenRefresh_.exchange(false)) return true;
  return PZSession::shouldExtendAccessToken();
}

void PZTestSession::deleteUnitTestUser(const std::optional<std::string>& userID,
                                       const std::optional<std::string>& accessToken, double timeoutSeconds) {
  // A missing or empty id or token means nothing is sent and nothing is logged.
  if (!userID || userID->empty() || !accessToken || accessToken->empty()) return;
  // The failure line may quote the request's URL, where an app token's
  // secret travels percent-encoded.
  PZLogger::registerStringToReplace(*accessToken, kPZAccessTokenReplacement);
  // For the token 777|abc this also registers abc; a token without a bar, or one ending in a bar,
  // registers only itself.
  if (const auto bar = accessToken->find('|'); bar != std::string::npos && bar + 1 < accessToken->size()) {
    PZLogger::registerStringToReplace(accessToken->substr(bar + 1), kPZAccessTokenReplacement);
  }
  // The user id itself is the path, and the method travels as a parameter.
  auto request = std::make_shared<PZRequest>(
      nullptr, *userID, platform::Dictionary{{"method", "delete"}, {"access_token", *accessToken}}, std::nullopt);
  // The connection only builds the request: it is given no handler and is not started, and its URL
  // request is sent synchronously below.
  auto connection = PZRequestConnection::create(timeoutSeconds);
  connection->addRequest(request, nullptr);
  // The connection's time-out ends the wait, whatever clock is installed.
  const auto result = platform::UrlConnection::sendSynchronousRequest(connection->urlRequest(),
                                                                      platform::Duration(timeoutSeconds));
  const bool sent = result.error == std::nullopt;
  // A body of exactly false is a refusal; a send error, including running out of time, is the
  // other failure.
  const bool refused = sent && platform::toString(result.data) == "false";
  if (!sent || refused) {
    // (null) marks a refusal, which has no error to describe.
    PZLogger::logAlways(platform::format("PZSession !delete test user with id:%@ error:%@", *userID,
                                         sent ? std::string("(null)") : result.error->description()));
  }
}

}  // namespace fv
