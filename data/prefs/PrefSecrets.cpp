/*
 * Keeps secrets in the secure store and moves any copy still in the plain preferences into it.
 * read checks the preferences first, so a leftover plain value wins over the store and is migrated
 * there. write stores or removes the secret and then drops any plain copy. store and dropPlainCopy
 * are the shared steps, and failures are logged by service, key and status code only.
 */
#include "data/prefs/PrefSecrets.h"

#include "platform/core/Log.h"
#include "platform/storage/SecureStore.h"
#include "platform/storage/UserDefaults.h"

namespace fv::pref_secrets {

namespace status = platform::secure_status;

namespace {

// An empty status means success. Any other code is logged without the value and returned as an
// error in kSecureStoreErrorDomain.
platform::Status store(std::string_view service, const std::string& key, const std::string& value) {
  const int rc = platform::secureStatusOf(platform::SecureStore::standard().setString(service, key, value));
  if (rc == status::kSuccess) return {};
  platform::logf("secure store: cannot keep %@ %@ (%d)", service, key, rc);
  return platform::Error(kSecureStoreErrorDomain, rc);
}

// Returns early when the key holds nothing, so a key that has no plain copy causes no removal and
// no synchronize.
void dropPlainCopy(const std::string& key) {
  auto& defaults = platform::UserDefaults::standard();
  if (defaults.objectForKey(key).isNull()) return;
  defaults.removeObject(key);
  (void)defaults.synchronize();
}

}  // namespace

OptionalText read(std::string_view service, const std::string& key) {
  // The plain value is returned even when storing it fails. In that case it stays in the
  // preferences, so the move is tried again on the next read.
  if (auto plain = platform::UserDefaults::standard().stringForKey(key)) {
    if (store(service, key, *plain).ok()) dropPlainCopy(key);
    return plain;
  }
  auto secret = platform::SecureStore::standard().copyString(service, key);
  if (secret) return std::move(*secret);
  // A missing item is the ordinary "not stored" case and is not logged. Every other code is logged
  // and also answered as none.
  const int rc = platform::secureStatusOf(secret);
  if (rc != status::kItemNotFound) platform::logf("secure store: cannot read %@ %@ (%d)", service, key, rc);
  return std::nullopt;
}

platform::Status write(std::string_view service, const std::string& key, const OptionalText& value) {
  platform::Status result;
  if (value) {
    result = store(service, key, *value);
  } else {
    const int rc = platform::secureStatusOf(platform::SecureStore::standard().remove(service, key));
    // Removing an item that is not there counts as success.
    if (rc != status::kSuccess && rc != status::kItemNotFound) {
      platform::logf("secure store: cannot remove %@ %@ (%d)", service, key, rc);
      result = platform::Error(kSecureStoreErrorDomain, rc);
    }
  }
  // Runs after either branch, whatever the store answered.
  dropPlainCopy(key);
  return result;
}

}  // namespace fv::pref_secrets
