#pragma once
// PZSystemAccountStoreAdapter reaches the device's store of system accounts
// (the "Accounts" framework, found only at run time) for the social
// network's account: it asks the person, through the platform's own prompt,
// to grant this application access with a set of permissions and answers
// the account's OAuth token; it renews the stored credentials; and it
// offers both as PZTasks for the request connection.
//
// Threads: any thread may call. The store answers on a thread of its own;
// handlers are called on the main queue, with one exception: without the
// social network's account type the access handler is called at once, on
// the caller's thread. forceBlockingRenew is read on the caller's thread
// and cleared on the main queue, so it is kept under a mutex.
//
// Easy to get wrong: a missing framework or account type is an answer
// (errors to the handler), not a failure; only a missing app ID and a
// publish re-authorisation without audience raise.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Error.h"
#include "platform/core/Mutex.h"
#include "platform/device/AccountStore.h"
#include "social/base/PZError.h"
#include "social/session/PZSessionTypes.h"

namespace fv {

class PZSession;
class PZTask;

// Preference that asks for a credential renewal before the next access request.
inline constexpr const char* kPZForceBlockingRenewKey = "com.plaza.sdk:ForceBlockingRenewKey";

class PZSystemAccountStoreAdapter : public std::enable_shared_from_this<PZSystemAccountStoreAdapter> {
 public:
  using AccessHandler =
      std::function<void(const std::optional<std::string>& token, const std::optional<platform::Error>& error)>;
  // A renew result (0 renewed, anything else not) and the error.
  using RenewHandler = std::function<void(long result, const std::optional<platform::Error>& error)>;

  // The shared adapter, made on first use unless one was installed.
  static std::shared_ptr<PZSystemAccountStoreAdapter> sharedInstance();
  // Replaces it (null: the next use makes a new one).
  static void setSharedInstance(std::shared_ptr<PZSystemAccountStoreAdapter> adapter);

  // Reads forceBlockingRenew from the current preferences, loads the store
  // and looks up the social network's account type. Made with make_shared:
  // a pending renewal keeps the adapter.
  PZSystemAccountStoreAdapter();
  PZSystemAccountStoreAdapter(const PZSystemAccountStoreAdapter&) = delete;
  PZSystemAccountStoreAdapter& operator=(const PZSystemAccountStoreAdapter&) = delete;

  bool forceBlockingRenew() const EXCLUDES(mutex_);
  // A change is written to the preferences and synchronised at once.
  void setForceBlockingRenew(bool forceBlockingRenew);

  // Asks for access with the permissions ("email" added to a read-only
  // list) and the audience; answers the first account's token or an error.
  // Raises NSInvalidArgumentException without an app ID and
  // "com.plaza.sdk:InvalidOperationException" for a re-authorisation that
  // asks to publish without an audience.
  void requestAccessToPlazaAccountStore(std::optional<std::vector<std::string>> permissions,
                                        PZSessionDefaultAudience defaultAudience, bool isReauthorize,
                                        const std::optional<std::string>& appID,
                                        const std::shared_ptr<PZSession>& session, AccessHandler handler);
  // Completes with the token or fails with the error: no permissions, the
  // session's last requested system audience and app ID.
  std::shared_ptr<PZTask> requestAccessToPlazaAccountStoreAsTask(const std::shared_ptr<PZSession>& session);

  // Renews the first account's credentials; without a granted account the
  // handler gets result 1 and error code 9.
  void renewSystemAuthorization(RenewHandler handler);
  // Completes with the renew result as a number or fails with the error.
  std::shared_ptr<PZTask> renewSystemAuthorizationAsTask();

  // Whether a token can be had without showing the person anything.
  bool canRequestAccessWithoutUI() const;

  // Null when the framework is missing.
  const std::shared_ptr<platform::AccountStore>& accountStore() const { return accountStore_; }
  // The social network's account type as the store knows it now.
  std::optional<platform::AccountType> accountTypePZ() const;

 private:
  // The first account of the type, when access is granted and there is one.
  std::optional<platform::Account> firstAccount() const;
  void requestAccess(platform::Dictionary options, const std::shared_ptr<PZSession>& session, AccessHandler handler);

  // Fixed at construction.
  std::shared_ptr<platform::AccountStore> accountStore_;
  bool hasAccountType_ = false;

  mutable platform::Mutex mutex_;
  bool forceBlockingRenew_ GUARDED_BY(mutex_) = false;
};

}  // namespace fv
