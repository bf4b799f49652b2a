/*
 * Keeps an in-memory register of account types and accounts for one sandbox, with each account's
 * token held through secrets() under kSecureStoreService and the account's identifier. standard()
 * hands out one store per live sandbox. Access and renewal answers are set ahead of time for each
 * type and replayed asynchronously through deliver, on the main loop or on a private serial queue.
 * A type's granted flag changes only when an access request is answered, and it gates both
 * accountsWithAccountType and credentialToken. mutex_ guards types_, accounts_, requests_ and the
 * delivery settings.
 */
#include "platform/device/AccountStore.h"

#include <algorithm>
#include <utility>

#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/core/Mutex.h"
#include "platform/runtime/Dispatch.h"
#include "platform/runtime/RunLoop.h"
#include "platform/security/Random.h"
#include "platform/storage/Sandbox.h"

namespace platform {

namespace {

Error accountError(long code, const std::string& description) {
  return Error(kAccountErrorDomain, code, Dictionary{{kLocalizedDescriptionKey, description}});
}

}  // namespace

std::string Account::description() const {
  return format("Account(identifier: %@, type: %@, username: %@)", identifier, accountTypeIdentifier, username);
}

std::shared_ptr<AccountStore> AccountStore::standard() {
  struct Entry {
    std::weak_ptr<Sandbox> sandbox;
    std::shared_ptr<AccountStore> store;
  };
  static Mutex mutex;
  static std::vector<Entry> stores;

  const std::shared_ptr<Sandbox> sandbox = Sandbox::current();
  MutexLock lock(mutex);
  // Entries are held by weak pointer so a store does not keep its sandbox alive, and entries whose
  // sandbox has gone are pruned on every call.
  std::erase_if(stores, [](const Entry& e) { return e.sandbox.expired(); });
  for (const auto& entry : stores)
    if (entry.sandbox.lock() == sandbox) return entry.store;
  // Each store is built on its own sandbox's secure store path, so tokens from different sandboxes
  // never mix.
  std::shared_ptr<AccountStore> store(new AccountStore(sandbox->secureStore().path()));
  stores.push_back({sandbox, store});
  return store;
}

AccountStore::AccountStore(std::string secureStorePath) : secureStorePath_(std::move(secureStorePath)) {
  // The Microblog type is known from construction on; other types must be added with
  // addAccountType.
  types_[kAccountTypeIdentifierMicroblog].description = "Microblog";
}

void AccountStore::setAnswerDelivery(AnswerDelivery delivery) {
  MutexLock lock(mutex_);
  delivery_ = delivery;
  // The queue is created on the first switch to StoreThread and kept if delivery later switches
  // back to the main loop.
  if (delivery == AnswerDelivery::StoreThread && !answerQueue_)
    answerQueue_ = DispatchQueue::serial("AccountStore answers");
}

void AccountStore::deliver(std::function<void()> answer) {
  std::shared_ptr<DispatchQueue> queue;
  {
    MutexLock lock(mutex_);
    // The queue pointer is copied under the lock, and posting happens after the lock is released.
    if (delivery_ == AnswerDelivery::StoreThread) queue = answerQueue_;
  }
  if (queue) {
    queue->async(std::move(answer));
  } else {
    RunLoop::main()->post(std::move(answer));
  }
}

Provider<std::shared_ptr<AccountStore>>& systemAccountStoreProvider() {
  // Read by whatever thread asks the "Accounts" framework for its store,
  // possibly while the process exits: never destroyed.
  static auto* provider = new Provider<std::shared_ptr<AccountStore>>();
  return *provider;
}

void AccountStore::addAccountType(std::string identifier, std::string description) {
  MutexLock lock(mutex_);
  // For an identifier that already exists, only its description changes; its accounts, answers and
  // grant stay as they are.
  types_[std::move(identifier)].description = std::move(description);
}

void AccountStore::removeAccountType(std::string_view identifier) {
  MutexLock lock(mutex_);
  auto type = types_.find(identifier);
  if (type == types_.end()) return;
  types_.erase(type);
  // Removing a type also removes its accounts and their tokens. A failure to remove a token is
  // ignored, so the account goes away regardless.
  std::erase_if(accounts_, [&](const Account& account) {
    if (account.accountTypeIdentifier != identifier) return false;
    (void)secrets().remove(kSecureStoreService, account.identifier);
    return true;
  });
}

Result<Account> AccountStore::installAccount(std::string_view accountTypeIdentifier, std::string username,
                                             std::string_view token) {
  MutexLock lock(mutex_);
  if (!types_.contains(accountTypeIdentifier))
    return accountError(AccountErrorCode::AccountTypeInvalid,
                        format("The account type %@ is not known on this device.", accountTypeIdentifier));
  if (username.empty())
    return accountError(AccountErrorCode::AccountMissingRequiredProperty, "An account needs a user name.");
  const bool taken = std::ranges::any_of(accounts_, [&](const Account& account) {
    return account.accountTypeIdentifier == accountTypeIdentifier && account.username == username;
  });
  if (taken)
    return accountError(AccountErrorCode::AccountAlreadyExists,
                        format("The account %@ of type %@ already exists.", username, accountTypeIdentifier));

  // Each account gets a fresh UUID identifier, which also keys its token in the secure store.
  Account account{uuidString(), std::string(accountTypeIdentifier), std::move(username)};
  // With an empty token the account is stored without any credential.
  if (!token.empty()) {
    // The token is written before the account is added, so a failed write leaves no account
    // behind.
    if (auto stored = secrets().setString(kSecureStoreService, account.identifier, token); !stored) {
      logf("AccountStore: the credential of %@ could not be stored: %@", account.username,
           stored.error().localizedDescription());
      return accountError(AccountErrorCode::Unknown, "The account's credential could not be stored.");
    }
  }
  accounts_.push_back(account);
  return account;
}

Status AccountStore::removeAccount(std::string_view accountIdentifier) {
  MutexLock lock(mutex_);
  auto it = std::ranges::find(accounts_, accountIdentifier, &Account::identifier);
  if (it == accounts_.end()) return accountError(AccountErrorCode::AccountNotFound, "The account does not exist.");
  (void)secrets().remove(kSecureStoreService, it->identifier);
  accounts_.erase(it);
  return {};
}

void AccountStore::setAccessAnswer(std::string_view accountTypeIdentifier, AccessAnswer answer) {
  MutexLock lock(mutex_);
  if (auto type = types_.find(accountTypeIdentifier); type != types_.end()) type->second.access = std::move(answer);
}

void AccountStore::setRenewAnswer(std::string_view accountTypeIdentifier, RenewAnswer answer) {
  MutexLock lock(mutex_);
  if (auto type = types_.find(accountTypeIdentifier); type != types_.end()) type->second.renew = std::move(answer);
}

std::vector<AccountStore::AccessRequest> AccountStore::accessRequests() const {
  MutexLock lock(mutex_);
  // Returns a copy, so callers can read it without holding the lock.
  return requests_;
}

std::optional<AccountType> AccountStore::accountTypeWithIdentifier(std::string_view identifier) const {
  MutexLock lock(mutex_);
  auto type = types_.find(identifier);
  if (type == types_.end()) return std::nullopt;
  // A snapshot: its granted value reflects this moment and does not follow later access answers.
  return AccountType{type->first, type->second.description, type->second.granted};
}

std::vector<Account> AccountStore::accountsWithAccountType(const AccountType& type) const {
  MutexLock lock(mutex_);
  std::vector<Account> found;
  auto known = types_.find(type.identifier);
  // An unknown or ungranted type answers with an empty list, just as a type with no accounts
  // would.
  if (known == types_.end() || !known->second.granted) return found;
  for (const auto& account : accounts_)
    if (account.accountTypeIdentifier == type.identifier) found.push_back(account);
  return found;
}

void AccountStore::requestAccessToAccountsWithType(const AccountType& type, Dictionary options,
                                                   AccessCompletion completion) {
  {
    MutexLock lock(mutex_);
    // The request is recorded at once; the answer is evaluated only when the delivery runs, so an
    // answer set in between is the one that is used.
    requests_.push_back({type.identifier, std::move(options)});
  }
  deliver([self = shared_from_this(), identifier = type.identifier, completion = std::move(completion)] {
    bool granted = false;
    std::optional<Error> error;
    {
      MutexLock lock(self->mutex_);
      auto known = self->types_.find(identifier);
      if (known == self->types_.end()) {
        error = accountError(AccountErrorCode::AccountTypeInvalid,
                             format("The account type %@ is not known on this device.", identifier));
      } else {
        // Overwritten rather than combined, so a refusal revokes an earlier grant.
        known->second.granted = known->second.access.granted;
        granted = known->second.granted;
        error = known->second.access.error;
      }
    }
    if (completion) completion(granted, error);
  });
}

// Takes no lock itself; every caller already holds mutex_. The pointer stays valid only while that
// lock is held and accounts_ is unchanged.
const Account* AccountStore::findAccount(std::string_view identifier) const {
  auto it = std::ranges::find(accounts_, identifier, &Account::identifier);
  return it == accounts_.end() ? nullptr : &*it;
}

Result<std::string> AccountStore::credentialToken(const Account& account) const {
  MutexLock lock(mutex_);
  // Matched by identifier only, and the type is read from the stored record, not from the passed
  // Account; an account the store does not hold gets AccountNotFound even if its type is granted.
  const Account* known = findAccount(account.identifier);
  if (!known) return accountError(AccountErrorCode::AccountNotFound, "The account does not exist.");
  auto type = types_.find(known->accountTypeIdentifier);
  if (type == types_.end() || !type->second.granted)
    return accountError(AccountErrorCode::PermissionDenied, "Access to the account has not been granted.");
  auto token = secrets().copyString(kSecureStoreService, known->identifier);
  if (!token) return accountError(AccountErrorCode::CredentialNotFound, "The account's credential could not be read.");
  return token;
}

void AccountStore::renewCredentialsForAccount(const Account& account, RenewCompletion completion) {
  deliver([self = shared_from_this(), identifier = account.identifier, completion = std::move(completion)] {
    // The default answer is Failed with AccountNotFound; it is replaced by the type's renew answer
    // only when both the account and its type are still known when the delivery runs.
    RenewAnswer answer{AccountCredentialRenewResult::Failed,
                       accountError(AccountErrorCode::AccountNotFound, "The account does not exist.")};
    {
      MutexLock lock(self->mutex_);
      if (const Account* known = self->findAccount(identifier))
        if (auto type = self->types_.find(known->accountTypeIdentifier); type != self->types_.end())
          answer = type->second.renew;
    }
    if (completion) completion(answer.result, answer.error);
  });
}

}  // namespace platform
