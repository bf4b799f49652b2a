/*
 * Stores OAuth secrets as text items in the platform SecureStore, keyed by service and account.
 * Each item's accessibility label is kept in a second item of the same service, whose account is
 * the original account plus a separator byte and a fixed suffix. Every read, write and removal
 * first rejects an empty service or account with the bad-arguments code. Store failures become
 * errors in the keychain domain that carry the store's own status as their code. A process-wide
 * default instance is created on first request under a mutex and can be replaced.
 */
#include "http/LTKOAuth2Keychain.h"


#include "platform/core/Data.h"
#include "platform/core/Mutex.h"
#include "platform/storage/SecureStore.h"

namespace fv {

namespace {

using platform::Error;
using platform::OptionalText;
using platform::Result;
using platform::Status;

// The accessibility rides in a sibling item of the same service: the store
// has no attributes of its own.
std::string accessibilityAccount(std::string_view account) {
  return std::string(account) + "\x1f" "accessibility";
}

Error keychainError(long code) { return Error(kLTKOAuth2KeychainErrorDomain, code); }

platform::Mutex& defaultKeychainMutex() {
  // Allocated once and never deleted, so it stays valid even for calls made while static objects
  // are being destroyed at exit.
  static auto* mutex = new platform::Mutex;
  return *mutex;
}

std::shared_ptr<LTKOAuth2Keychain>& defaultKeychainSlot() {
  static auto* slot = new std::shared_ptr<LTKOAuth2Keychain>;
  return *slot;
}

}  // namespace

std::shared_ptr<LTKOAuth2Keychain> LTKOAuth2Keychain::defaultKeychain() {
  platform::MutexLock lock(defaultKeychainMutex());
  auto& slot = defaultKeychainSlot();
  // The check and the creation both happen under the mutex, so threads racing on the first call
  // all receive the same instance.
  if (!slot) slot = std::make_shared<LTKOAuth2Keychain>();
  return slot;
}

void LTKOAuth2Keychain::setDefaultKeychain(std::shared_ptr<LTKOAuth2Keychain> keychain) {
  // Declared before the lock, so the replaced keychain is released after the mutex is unlocked and
  // its destructor runs outside the critical section.
  std::shared_ptr<LTKOAuth2Keychain> old;
  platform::MutexLock lock(defaultKeychainMutex());
  old = std::exchange(defaultKeychainSlot(), std::move(keychain));
}

platform::Dictionary LTKOAuth2Keychain::keychainQueryForService(std::string_view service, std::string_view account) {
  platform::Dictionary query;
  query.set("class", "genp");
  query.set("gena", "OAuth");
  query.set("acct", std::string(account));
  query.set("svce", std::string(service));
  return query;
}

std::string LTKOAuth2Keychain::keyForService(std::string_view service, std::string_view account) {
  return "com.lumo.LTKOAuth." + std::string(service) + std::string(account);
}

Result<OptionalText> LTKOAuth2Keychain::passwordForService(std::string_view service, std::string_view account) {
  if (service.empty() || account.empty()) return keychainError(kLTKOAuth2KeychainErrorBadArguments);
  const auto data = platform::SecureStore::standard().copy(service, account);
  if (!data) return keychainError(platform::secureStatusOf(data));
  // A stored item with zero bytes counts as no password rather than as an error.
  if (data->empty()) return OptionalText();
  return OptionalText(platform::toString(*data));
}

Status LTKOAuth2Keychain::removePasswordForService(std::string_view service, std::string_view account) {
  if (service.empty() || account.empty()) return keychainError(kLTKOAuth2KeychainErrorBadArguments);
  auto& store = platform::SecureStore::standard();
  (void)store.remove(service, accessibilityAccount(account));
  // The accessibility sibling was removed first and its outcome ignored. Only this removal decides
  // the result, so removing a missing item reports the store's not-found status.
  const auto removed = store.remove(service, account);
  if (!removed) return keychainError(platform::secureStatusOf(removed));
  return {};
}

Status LTKOAuth2Keychain::setPassword(std::string_view password, std::string_view service,
                                      const OptionalText& accessibility, std::string_view account) {
  if (service.empty() || account.empty()) return keychainError(kLTKOAuth2KeychainErrorBadArguments);
  auto& store = platform::SecureStore::standard();
  if (password.empty()) {
    (void)removePasswordForService(service, account);
    return keychainError(kLTKOAuth2KeychainErrorBadArguments);
  }
  // The secret is written before the accessibility sibling. Neither the sibling's write nor its
  // removal can fail the call once this write succeeds.
  const auto stored = store.setString(service, account, password);
  if (!stored) return keychainError(platform::secureStatusOf(stored));
  if (accessibility && !accessibility->empty()) {
    (void)store.setString(service, accessibilityAccount(account), *accessibility);
  } else {
    (void)store.remove(service, accessibilityAccount(account));
  }
  return {};
}

OptionalText LTKOAuth2Keychain::accessibilityForService(std::string_view service, std::string_view account) {
  // Bad arguments and a missing sibling both read as none, with no error reported.
  if (service.empty() || account.empty()) return {};
  auto value = platform::SecureStore::standard().copyString(service, accessibilityAccount(account));
  if (!value) return {};
  return OptionalText(std::move(*value));
}

}  // namespace fv
