#pragma once
// PrefSecrets keeps the secrets among the application's settings (the device
// password, account tokens) in the current sandbox's secure store rather than
// in the plain preferences, each under the same key text the preferences
// would use. Installations that kept such a value in the preferences have it
// moved into the secure store on first read, and every write removes any
// plain copy left behind.
//
// Easy to get wrong: nothing here logs a secret; failures are logged by
// service and key only.

#include <string>
#include <string_view>

#include "platform/core/OptionalText.h"
#include "platform/core/Result.h"

namespace fv::pref_secrets {

using platform::OptionalText;

// Secure-store services of the device credentials and the account tokens.
inline constexpr const char* kDeviceService = "ferrovane.device";
inline constexpr const char* kAccountService = "ferrovane.account";
// Domain of the errors that carry a secure-store status code.
inline constexpr const char* kSecureStoreErrorDomain = "NSOSStatusErrorDomain";

// The secret, or none when neither the store nor the preferences hold it.
OptionalText read(std::string_view service, const std::string& key);
// Stores the secret, or removes it when `value` is none. A failure is
// logged and answered with the store's status code (domain
// kSecureStoreErrorDomain); any plain copy is removed either way.
platform::Status write(std::string_view service, const std::string& key, const OptionalText& value);

}  // namespace fv::pref_secrets
