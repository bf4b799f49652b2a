#pragma once
// AccountStore is the device's store of system accounts: accounts of outside
// services (the microblogging service, a social network) that the person set
// up once on the device and that an application may use after the person has
// granted it access to that type of account. Linux has no such store; this
// one holds what a program or a test installs: the account types the device
// knows (the microblogging service's from the start), the accounts of each
// (user name and credential token), and the answers the person gives when an
// application asks for access or for a renewed credential.
//
// One store per sandbox (standard()), kept while the sandbox lives. The
// social network's account type ("com.apple.plaza") is there only once a
// program adds it, and the "Accounts" framework that hands a store to a
// run-time loader is there only while systemAccountStoreProvider() answers
// one (PlatformFrameworks.h). Each
// account's credential token lives in the sandbox's SecureStore; an Account,
// a description and a log line never carry it.
//
// Easy to get wrong: the accounts of a type are hidden, and their tokens
// unreadable, until access to the type has been granted: call
// requestAccessToAccountsWithType() first. Its answer, like a renewal's,
// comes on a later turn, never inside the call: on the main loop, or on the
// store's own thread once setAnswerDelivery(AnswerDelivery::StoreThread)
// (as the platform's store does for the social network). Safe from any
// thread.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Error.h"
#include "platform/core/Mutex.h"
#include "platform/core/Result.h"
#include "platform/core/Value.h"
#include "platform/device/Provider.h"
#include "platform/storage/SecureStore.h"

namespace platform {

// The microblogging service's account type, known to every device.
inline constexpr const char* kAccountTypeIdentifierMicroblog = "social.microblog";
// The social network's account type, known once a program adds it.
inline constexpr const char* kAccountTypeIdentifierPlaza = "com.apple.plaza";

inline constexpr const char* kAccountErrorDomain = "com.apple.accounts";
// The platform's numbers.
namespace AccountErrorCode {
inline constexpr long Unknown = 1;
inline constexpr long AccountMissingRequiredProperty = 2;
inline constexpr long AccountTypeInvalid = 4;
inline constexpr long AccountAlreadyExists = 5;
inline constexpr long AccountNotFound = 6;
inline constexpr long PermissionDenied = 7;
inline constexpr long CredentialNotFound = 11;
}  // namespace AccountErrorCode

// The platform's numbers.
enum class AccountCredentialRenewResult { Renewed = 0, Rejected = 1, Failed = 2 };

struct AccountType {
  std::string identifier;
  std::string accountTypeDescription;
  // Whether this application was granted access to accounts of the type.
  bool accessGranted = false;
};

// An account as the store hands it out: who it is, never its secret.
struct Account {
  std::string identifier;
  std::string accountTypeIdentifier;
  std::string username;

  std::string description() const;
  friend bool operator==(const Account&, const Account&) = default;
};

class DispatchQueue;

class AccountStore : public Object, public std::enable_shared_from_this<AccountStore> {
 public:
  using AccessCompletion = std::function<void(bool granted, const std::optional<Error>& error)>;
  using RenewCompletion = std::function<void(AccountCredentialRenewResult result, const std::optional<Error>& error)>;

  // What the person answers when an application asks for access to a type.
  struct AccessAnswer {
    bool granted = true;
    std::optional<Error> error;
  };
  struct RenewAnswer {
    AccountCredentialRenewResult result = AccountCredentialRenewResult::Renewed;
    std::optional<Error> error;
  };
  // One access request as an application made it.
  struct AccessRequest {
    std::string accountTypeIdentifier;
    Dictionary options;
  };

  // The service under which the tokens are kept in the SecureStore.
  static constexpr const char* kSecureStoreService = "platform.accounts";

  // The current sandbox's store.
  static std::shared_ptr<AccountStore> standard();

  enum class AnswerDelivery { MainLoop, StoreThread };
  // Where later answers to access and renewal requests are delivered; the
  // main loop unless set.
  void setAnswerDelivery(AnswerDelivery delivery) EXCLUDES(mutex_);

  AccountStore(const AccountStore&) = delete;
  AccountStore& operator=(const AccountStore&) = delete;

  // --- What the device holds: set by programs and tests.

  // Adds the type, or renames it when known (its accounts stay).
  void addAccountType(std::string identifier, std::string description) EXCLUDES(mutex_);
  // Forgets the type with its accounts and their tokens.
  void removeAccountType(std::string_view identifier) EXCLUDES(mutex_);
  // A new account of a known type with its credential token (kept in the
  // secure store; an empty token gives an account whose credential holds
  // none). Fails for an unknown type, an empty user name, a user
  // name the type already has, and a token the secure store cannot keep.
  Result<Account> installAccount(std::string_view accountTypeIdentifier, std::string username,
                                 std::string_view token) EXCLUDES(mutex_);
  // Removes the account and its token.
  Status removeAccount(std::string_view accountIdentifier) EXCLUDES(mutex_);
  // Answers for the later requests of the type; granted unless set.
  void setAccessAnswer(std::string_view accountTypeIdentifier, AccessAnswer answer) EXCLUDES(mutex_);
  void setRenewAnswer(std::string_view accountTypeIdentifier, RenewAnswer answer) EXCLUDES(mutex_);
  // Every access request so far, oldest first.
  std::vector<AccessRequest> accessRequests() const EXCLUDES(mutex_);

  // --- What applications ask.

  std::optional<AccountType> accountTypeWithIdentifier(std::string_view identifier) const EXCLUDES(mutex_);
  // The type's accounts in the order installed; none until access is granted.
  std::vector<Account> accountsWithAccountType(const AccountType& type) const EXCLUDES(mutex_);
  // Asks the person for access to accounts of the type (the answer set for
  // it). An unknown type is refused with AccountTypeInvalid.
  void requestAccessToAccountsWithType(const AccountType& type, Dictionary options, AccessCompletion completion);
  // The account's credential token; an error when access to its type is not
  // granted (PermissionDenied), the account is gone (AccountNotFound) or no
  // token can be read (CredentialNotFound).
  Result<std::string> credentialToken(const Account& account) const EXCLUDES(mutex_);
  void renewCredentialsForAccount(const Account& account, RenewCompletion completion);

 private:
  struct TypeState {
    std::string description;
    bool granted = false;
    AccessAnswer access;
    RenewAnswer renew;
  };

  explicit AccountStore(std::string secureStorePath);
  const Account* findAccount(std::string_view identifier) const REQUIRES(mutex_);
  // Runs `answer` where answers are delivered, on a later turn.
  void deliver(std::function<void()> answer);

  // A handle on the sandbox's secure store file.
  SecureStore secrets() const { return SecureStore(secureStorePath_); }

  const std::string secureStorePath_;
  mutable Mutex mutex_;
  std::map<std::string, TypeState, std::less<>> types_ GUARDED_BY(mutex_);
  std::vector<Account> accounts_ GUARDED_BY(mutex_);
  std::vector<AccessRequest> requests_ GUARDED_BY(mutex_);
  AnswerDelivery delivery_ GUARDED_BY(mutex_) = AnswerDelivery::MainLoop;
  std::shared_ptr<DispatchQueue> answerQueue_ GUARDED_BY(mutex_);
};

// The store the "Accounts" framework stand-in hands out; none by default,
// so the framework is absent.
Provider<std::shared_ptr<AccountStore>>& systemAccountStoreProvider();

}  // namespace platform
