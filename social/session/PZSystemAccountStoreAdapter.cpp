/*
 * Connects the session to the device's system account store for the social network's account type,
 * loaded at run time from the Accounts framework. An access request turns the permissions,
 * audience and app ID into an options dictionary. When the persisted forceBlockingRenew flag is
 * set and a granted account exists, it renews credentials first. It then asks the store, and the
 * store's answer is moved to the main queue, where the first account's token is read. Renewal goes
 * through the same first account, and both operations have task wrappers built on a completion
 * source.
 */
#include "social/session/PZSystemAccountStoreAdapter.h"

#include <algorithm>
#include <utility>

#include "platform/core/Format.h"
#include "platform/core/Mutex.h"
#include "platform/runtime/Dispatch.h"
#include "platform/storage/UserDefaults.h"
#include "social/base/PZDynamicFrameworkLoader.h"
#include "social/base/PZError.h"
#include "social/base/PZLogger.h"
#include "social/base/PZSettings.h"
#include "social/base/PZTask.h"
#include "social/base/PZUtility.h"
#include "social/requests/PZErrorUtility.h"
#include "social/session/PZSession.h"

namespace fv {

namespace {

constexpr const char* kAccountsFramework = "Accounts";
// Only refusals with this code are checked for an app ID mismatch.
constexpr long kAccountsPermissionDenied = 7;

struct SharedAdapter {
  platform::Mutex mutex;
  std::shared_ptr<PZSystemAccountStoreAdapter> adapter GUARDED_BY(mutex);
};

// Allocated once and never destroyed, so the shared adapter and its mutex outlive static
// destruction at exit.
SharedAdapter& sharedAdapter() {
  static auto* shared = new SharedAdapter();
  return *shared;
}

// Falls back to the name itself when the constant cannot be loaded from the framework, so every
// options key and audience value is still a usable string.
std::string accountsConstant(const char* name) {
  return PZDynamicFrameworkLoader::loadStringConstant(name, kAccountsFramework).value_or(name);
}

// None maps to no value, which leaves the audience key out of the options and, on a
// re-authorisation, makes publish permissions raise.
std::optional<std::string> audienceConstant(PZSessionDefaultAudience audience) {
  switch (audience) {
    case PZSessionDefaultAudience::JustMe:
      return accountsConstant("ACPlazaAudienceOnlyMe");
    case PZSessionDefaultAudience::Friends:
      return accountsConstant("ACPlazaAudienceFriends");
    case PZSessionDefaultAudience::Everyone:
      return accountsConstant("ACPlazaAudienceEveryone");
    case PZSessionDefaultAudience::None:
      break;
  }
  return std::nullopt;
}

// Prefers the session's own login error; without a session it builds a LoginFailed error whose
// user info holds only the reason.
platform::Error loginError(const std::shared_ptr<PZSession>& session, const char* reason) {
  if (session) return session->errorLoginFailedWithReason(reason, platform::Value(), std::nullopt);
  return platform::Error(kPZErrorDomain, static_cast<long>(PZErrorCode::LoginFailed),
                         {{kPZErrorLoginFailedReason, reason}});
}

// Refusals that usually mean the application's configuration at the
// social network names another bundle identifier.
bool looksLikeAppIdMismatch(const platform::Error& error) {
  // Any other code never counts. With the code, a missing or non-string description counts as a
  // mismatch: code 7 with no description logs the hint, while code 7 with "The user declined" does
  // not.
  if (error.code() != kAccountsPermissionDenied) return false;
  const platform::Value& description = error.userInfo().get(platform::kLocalizedDescriptionKey);
  return !description.isString() ||
         description.asString().find("remote_app_id does not match stored id") != std::string::npos;
}

}  // namespace

// The default adapter is made lazily under the lock, so concurrent first calls share one; an
// adapter installed with setSharedInstance is returned as is.
std::shared_ptr<PZSystemAccountStoreAdapter> PZSystemAccountStoreAdapter::sharedInstance() {
  auto& shared = sharedAdapter();
  platform::MutexLock lock(shared.mutex);
  if (!shared.adapter) shared.adapter = std::make_shared<PZSystemAccountStoreAdapter>();
  return shared.adapter;
}

// Passing null makes the next sharedInstance build a fresh adapter, which re-reads the flag from
// the preferences.
void PZSystemAccountStoreAdapter::setSharedInstance(std::shared_ptr<PZSystemAccountStoreAdapter> adapter) {
  auto& shared = sharedAdapter();
  platform::MutexLock lock(shared.mutex);
  shared.adapter = std::move(adapter);
}

PZSystemAccountStoreAdapter::PZSystemAccountStoreAdapter()
    : forceBlockingRenew_(platform::UserDefaults::standard().boolForKey(kPZForceBlockingRenewKey)) {
  // Without the framework or the class, accountStore_ stays null; dynamic_pointer_cast also yields
  // null when the made object is not an AccountStore.
  if (const auto factory = PZDynamicFrameworkLoader::loadClass("ACAccountStore", kAccountsFramework))
    accountStore_ = std::dynamic_pointer_cast<platform::AccountStore>(factory());
  // Cached once; accountTypePZ relies on it to know that accountStore_ is non-null before
  // dereferencing it.
  hasAccountType_ =
      accountStore_ && accountStore_->accountTypeWithIdentifier(platform::kAccountTypeIdentifierPlaza).has_value();
}

bool PZSystemAccountStoreAdapter::forceBlockingRenew() const {
  platform::MutexLock lock(mutex_);
  return forceBlockingRenew_;
}

void PZSystemAccountStoreAdapter::setForceBlockingRenew(bool forceBlockingRenew) {
  {
    platform::MutexLock lock(mutex_);
    // An unchanged value returns early, so the preferences are written only on a real change.
    if (forceBlockingRenew_ == forceBlockingRenew) return;
    forceBlockingRenew_ = forceBlockingRenew;
  }
  // The preferences are written after the lock is released, so the mutex is not held across the
  // storage write.
  auto& defaults = platform::UserDefaults::standard();
  defaults.setBool(kPZForceBlockingRenewKey, forceBlockingRenew);
  (void)defaults.synchronize();
}

std::optional<platform::AccountType> PZSystemAccountStoreAdapter::accountTypePZ() const {
  // The type is fetched again on each call, so its accessGranted reflects grants made after
  // construction.
  if (!hasAccountType_) return std::nullopt;
  return accountStore_->accountTypeWithIdentifier(platform::kAccountTypeIdentifierPlaza);
}

std::optional<platform::Account> PZSystemAccountStoreAdapter::firstAccount() const {
  const auto type = accountTypePZ();
  // Both a refused grant and an empty account list give no account, so callers cannot tell the two
  // apart from this result.
  if (!type || !type->accessGranted) return std::nullopt;
  const auto accounts = accountStore_->accountsWithAccountType(*type);
  if (accounts.empty()) return std::nullopt;
  return accounts.front();
}

void PZSystemAccountStoreAdapter::requestAccessToPlazaAccountStore(
    std::optional<std::vector<std::string>> permissions, PZSessionDefaultAudience defaultAudience,
    bool isReauthorize, const std::optional<std::string>& appID, const std::shared_ptr<PZSession>& session,
    AccessHandler handler) {
  // Checked before anything else, so a missing app ID raises even when the permissions would also
  // raise.
  if (!appID) throw platform::Exception(platform::exception_names::kInvalidArgument, "appID cannot be nil");

  // A missing list becomes empty; a list of only read permissions, the empty one included, gets
  // the basic info permission: {} becomes {"email"}, {"user_likes"} becomes {"user_likes",
  // "email"}, and {"email", "user_likes"} is left as is.
  std::vector<std::string> requested = permissions.value_or(std::vector<std::string>{});
  if (PZUtility::areAllPermissionsReadPermissions(requested))
    requested = PZUtility::addBasicInfoPermission(std::move(requested));

  const std::optional<std::string> audience = audienceConstant(defaultAudience);
  // Only a re-authorisation without audience is checked; any permission starting with "publish",
  // such as "publish_x", raises before the store is touched.
  if (isReauthorize && !audience) {
    const bool publishes = std::ranges::any_of(requested, [](const std::string& p) { return p.starts_with("publish"); });
    if (publishes)
      throw platform::Exception(kPZInvalidOperationException,
                                "PZSession: One or more publish permission was requested without specifying an "
                                "audience; use PZSessionDefaultAudienceJustMe, PZSessionDefaultAudienceFriends, or "
                                "PZSessionDefaultAudienceEveryone");
  }

  // The app ID and the permissions are always sent; the audience is sent only when the default
  // audience maps to a constant.
  platform::Dictionary options{{accountsConstant("ACPlazaAppIdKey"), *appID},
                               {accountsConstant("ACPlazaPermissionsKey"),
                                platform::Array(requested.begin(), requested.end())}};
  if (audience) options.set(accountsConstant("ACPlazaAudienceKey"), *audience);

  // The renewal is tried only when the flag is set and a granted account exists; otherwise the
  // request goes straight to the store, and the flag stays set for the next request.
  if (forceBlockingRenew() && firstAccount()) {
    // A renewal first, so that a token refused for a changed password is not
    // handed out again; its answer comes on the main queue.
    renewSystemAuthorization([self = shared_from_this(), options = std::move(options), session, handler = std::move(handler)](
                                 long result, const std::optional<platform::Error>& error) mutable {
      // A non-zero result fails the request without asking the store and keeps the flag set, so
      // the next request renews again.
      if (result != 0) {
        if (handler) handler(std::nullopt, PZErrorUtility::pzerrorForSystemPasswordChange(error));
        return;
      }
      // Cleared and persisted before asking for access, so later requests and new adapters skip
      // the renewal.
      self->setForceBlockingRenew(false);
      // Runs on the main queue where the renewal answered; the captured self from shared_from_this
      // is why the adapter must be owned by a shared_ptr.
      self->requestAccess(std::move(options), session, std::move(handler));
    });
    return;
  }
  requestAccess(std::move(options), session, std::move(handler));
}

void PZSystemAccountStoreAdapter::requestAccess(platform::Dictionary options,
                                                const std::shared_ptr<PZSession>& session, AccessHandler handler) {
  // Without the account type, the handler is called synchronously on the caller's thread with a
  // system-error login failure.
  const auto type = accountTypePZ();
  if (!type) {
    if (handler) handler(std::nullopt, loginError(session, kPZLoginFailedReasonSystemError));
    return;
  }
  accountStore_->requestAccessToAccountsWithType(
      *type, std::move(options),
      [store = accountStore_, session, handler = std::move(handler)](bool granted,
                                                                     const std::optional<platform::Error>& error) {
        // Runs on the store's thread: the developer hint is logged there, before the answer moves
        // to the main queue.
        if (!granted && error && looksLikeAppIdMismatch(*error)) {
          PZLogger::singleShotLogEntryFormat(
              kPZLoggingBehaviorDeveloperErrors,
              "System authorization failed:'%@'. This may be caused by a mismatch between the bundle identifier "
              "and your app configuration on the server at https://%@/apps.",
              error->localizedDescription(), PZSettings::developerSiteHostName());
        }
        // Captures the store rather than the adapter, so delivering the answer needs only the
        // store alive.
        platform::DispatchQueue::main()->async([store, session, handler, granted, error] {
          std::optional<std::string> token;
          if (granted) {
            // The token is read again from the store's first account after the grant; a missing
            // type, no accounts, a failed lookup or an empty credential all leave it empty.
            if (const auto type = store->accountTypeWithIdentifier(platform::kAccountTypeIdentifierPlaza)) {
              const auto accounts = store->accountsWithAccountType(*type);
              if (!accounts.empty())
                if (auto credential = store->credentialToken(accounts.front()); credential.ok() && !credential->empty())
                  token = *credential;
            }
          }
          // A store error is passed through as is, even alongside a token. Only the case with
          // neither gets the disallowed-without-error login failure, so the handler receives a
          // token or an error.
          std::optional<platform::Error> answered = error;
          if (!answered && !token) answered = loginError(session, kPZLoginFailedReasonSystemDisallowedWithoutError);
          if (handler) handler(token, answered);
        });
      });
}

std::shared_ptr<PZTask> PZSystemAccountStoreAdapter::requestAccessToPlazaAccountStoreAsTask(
    const std::shared_ptr<PZSession>& session) {
  auto source = PZTaskCompletionSource::taskCompletionSource();
  // Needs a non-null session, which supplies the audience and the app ID; with no permissions
  // given, only the basic info permission is asked for.
  requestAccessToPlazaAccountStore(std::nullopt, session->lastRequestedSystemAudience(), false, session->appID(),
                                   session,
                                   [source](const std::optional<std::string>& token,
                                            const std::optional<platform::Error>& error) {
                                     // requestAccess answers a token whenever it answers no error,
                                     // which is what the dereference below depends on.
                                     if (error) {
                                       source->setError(*error);
                                     } else {
                                       source->setResult(*token);
                                     }
                                   });
  return source->task();
}

void PZSystemAccountStoreAdapter::renewSystemAuthorization(RenewHandler handler) {
  // Renewing needs a granted first account. The store's result becomes a number and is logged only
  // when an error came with it.
  if (const auto account = firstAccount()) {
    accountStore_->renewCredentialsForAccount(
        *account, [handler = std::move(handler)](platform::AccountCredentialRenewResult result,
                                                 const std::optional<platform::Error>& error) {
          const long code = static_cast<long>(result);
          if (error) {
            PZLogger::singleShotLogEntryFormat(kPZLoggingBehaviorAccessTokens,
                                               "renewCredentialsForAccount result:%ld, error: %@", code,
                                               error->description());
          }
          // A missing handler skips the main-queue hop; otherwise the answer is delivered
          // asynchronously on the main queue.
          if (handler) platform::DispatchQueue::main()->async([handler, code, error] { handler(code, error); });
        });
    return;
  }
  // There is nothing to report without a handler, so the account type is not even looked up.
  if (!handler) return;
  const auto type = accountTypePZ();
  // A type that exists but is not granted gets the device-settings hint; a missing framework, a
  // missing type, or a granted type with no account all get the not-configured text.
  const char* description = type && !type->accessGranted
                                ? "Access has not been granted to the Plaza account. Verify device settings."
                                : "The Plaza account has not been configured on the device.";
  platform::Error error(kPZErrorDomain, static_cast<long>(PZErrorCode::SystemAccountUnavailable),
                        {{platform::kLocalizedDescriptionKey, description}});
  // Result 1 with the unavailable error is dispatched, so this path answers later on the main
  // queue, as a real renewal does.
  platform::DispatchQueue::main()->async([handler = std::move(handler), error] { handler(1, error); });
}

std::shared_ptr<PZTask> PZSystemAccountStoreAdapter::renewSystemAuthorizationAsTask() {
  auto source = PZTaskCompletionSource::taskCompletionSource();
  renewSystemAuthorization([source](long result, const std::optional<platform::Error>& error) {
    if (error) {
      source->setError(*error);
    } else {
      // A non-zero result without an error still completes the task, with that result as its
      // value.
      source->setResult(static_cast<std::int64_t>(result));
    }
  });
  return source->task();
}

bool PZSystemAccountStoreAdapter::canRequestAccessWithoutUI() const {
  const auto account = firstAccount();
  if (!account) return false;
  const auto token = accountStore_->credentialToken(*account);
  // True only for a granted first account whose credential lookup succeeds and gives a non-empty
  // token.
  return token.ok() && !token->empty();
}

}  // namespace fv
