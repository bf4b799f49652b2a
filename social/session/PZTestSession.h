#pragma once
// PZTestSession is a session for automated tests against the social
// network: in place of an interactive login it makes (or, for a shared
// user, finds) a test user of a test application through the graph API,
// signed with the app token "<app id>|<secret>", and opens on that user's
// token (login type TestUser, no permissions, never expiring, not cached).
// A private user is made for the session and deleted when it closes; a
// shared user is named after the permissions and two tags and kept for
// later sessions, which find it through the class-wide table of known test
// users (filled once per process from the application's test users).
//
// Threads: like any session, the thread that first uses it; the replies of
// the graph requests arrive on the main queue. The table of known users is
// guarded by one process-wide mutex.
//
// Easy to get wrong: the app token and the secret are registered for
// scrubbing the moment the session is made, and every test user's token
// the moment it arrives, so no log line carries them. Closing a session of
// a private user blocks the closing thread until the deletion is answered
// or times out.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/Date.h"
#include "platform/core/Mutex.h"
#include "social/session/PZSession.h"

namespace fv {

// Who the session logs in as.
enum class PZTestSessionMode : int {
  PrivateUser = 0,  // made for this session, deleted when it closes
  SharedUser = 1,   // found by name or made, kept
};

// The environment variables the test application comes from.
inline constexpr const char* kPZTestAppIDVariable = "IOS_SDK_TEST_APP_ID";
inline constexpr const char* kPZTestAppSecretVariable = "IOS_SDK_TEST_APP_SECRET";
inline constexpr const char* kPZTestMachineUniqueUserKeyVariable = "IOS_SDK_MACHINE_UNIQUE_USER_KEY";

class PZTestSession : public PZSession {
 public:
  // How long a deletion may take before the wait ends.
  static constexpr double kDeleteTimeoutSeconds = 60.0;

  // The test application from the environment; raises
  // "com.plaza.sdk:InvalidOperationException" when its id or secret is
  // missing or empty. No permissions means "email" and "publish_actions".
  // The token cache is a manual one.
  static std::shared_ptr<PZTestSession> sessionForUnitTestingWithPermissions(
      const Permissions& permissions, PZTestSessionMode mode, std::optional<std::string> sessionUniqueUserTag);
  static std::shared_ptr<PZTestSession> sessionWithSharedUserWithPermissions(
      const Permissions& permissions, std::optional<std::string> uniqueUserTag = std::nullopt);
  static std::shared_ptr<PZTestSession> sessionWithPrivateUserWithPermissions(const Permissions& permissions);

  static std::shared_ptr<PZTestSession> create(std::string appID, std::string appSecret,
                                               std::optional<std::string> machineUniqueUserTag,
                                               std::optional<std::string> sessionUniqueUserTag,
                                               PZTestSessionMode mode, Permissions permissions,
                                               std::shared_ptr<PZSessionTokenCachingStrategy> tokenCachingStrategy);

  // Deletes the test user with the app token, blocking the calling thread
  // until the reply or `timeoutSeconds`; a refusal ("false") or a failed
  // send is logged. Nothing without an id or a token.
  static void deleteUnitTestUser(const std::optional<std::string>& userID,
                                 const std::optional<std::string>& accessToken,
                                 double timeoutSeconds = kDeleteTimeoutSeconds);

  // Back to a fresh process: no known test users. For tests.
  static void forgetKnownTestUsers();

  // For makeSession; use create().
  PZTestSession(std::string appID, std::string appSecret, std::optional<std::string> machineUniqueUserTag,
                std::optional<std::string> sessionUniqueUserTag, PZTestSessionMode mode, Permissions permissions,
                std::shared_ptr<PZSessionTokenCachingStrategy> tokenCachingStrategy);

  // --- The session's steps, replaced.

  // Makes or finds the test user and opens on its token; a
  // re-authorisation checks the current token again (or, with
  // disableReauthorize, ends as cancelled).
  void authorizeWithPermissions(const Permissions& permissions, PZSessionLoginBehavior behavior,
                                PZSessionDefaultAudience defaultAudience, PZAuthorizeKind kind) override;
  // True once after forceAccessTokenRefresh was set, else as any session.
  bool shouldExtendAccessToken() override;

  // --- Fields (any thread).

  bool forceAccessTokenRefresh() const { return forceAccessTokenRefresh_.load(); }
  void setForceAccessTokenRefresh(bool force) { forceAccessTokenRefresh_.store(force); }
  bool disableReauthorize() const { return disableReauthorize_.load(); }
  void setDisableReauthorize(bool disable) { disableReauthorize_.store(disable); }
  const std::string& appAccessToken() const { return appAccessToken_; }
  const std::string& testAppID() const { return testAppID_; }
  const std::string& testAppSecret() const { return testAppSecret_; }
  PZTestSessionMode mode() const { return mode_; }
  const std::optional<std::string>& machineUniqueUserTag() const { return machineUniqueUserTag_; }
  const std::optional<std::string>& sessionUniqueUserTag() const { return sessionUniqueUserTag_; }
  std::optional<std::string> testUserID() const EXCLUDES(userMutex_);
  // The token record's permissions, or the ones asked for, joined by ",".
  std::string permissionsString() const;
  // "Perm" and letters: what a shared user's name holds, the same for the
  // same permissions and tags on every run.
  std::string sharedTestUserIdentifier() const;

 protected:
  // A private user is deleted once the session has closed.
  bool transitionToState(PZSessionState state, std::shared_ptr<const PZAccessTokenData> tokenData,
                         PZTokenCacheWrite cacheWrite) override;
  std::string className() const override { return "PZTestSession"; }

 private:
  void createNewTestUser();
  void retrieveTestUsersForApp();
  // Opens on a known shared user, or makes one.
  void findOrCreateSharedUser();
  void openWithTestUser(const std::string& userID, const std::string& accessToken);
  void failLogin(platform::Error error);

  const std::string testAppID_;
  const std::string testAppSecret_;
  const std::string appAccessToken_;
  const std::optional<std::string> machineUniqueUserTag_;
  const std::optional<std::string> sessionUniqueUserTag_;
  const PZTestSessionMode mode_;
  std::atomic<bool> forceAccessTokenRefresh_{false};
  std::atomic<bool> disableReauthorize_{false};

  mutable platform::Mutex userMutex_;
  std::optional<std::string> testUserID_ GUARDED_BY(userMutex_);
};

}  // namespace fv
