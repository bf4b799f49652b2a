#pragma once
// LTKOAuth2Keychain keeps one secret text per item, named by a service and
// an account, in the current sandbox's SecureStore: the sign-in screen
// keeps an authorizer's persistence string there under the item name as
// service and the account "OAuth". Failures are errors of domain
// "com.lumo.LTKOAuthKeychain" whose code is -1301 for an empty service or
// account (or password) and the store's status otherwise.
//
// The platform has no lock states, so an item's accessibility is only kept
// beside it (readable with accessibilityForService) for code that asks.
//
// Easy to get wrong: writing replaces the item in one step, so a failed
// write leaves the previous secret in place. The default keychain is made
// once, whatever thread asks first; setDefaultKeychain replaces it (tests).

#include <memory>
#include <string>
#include <string_view>

#include "platform/core/Error.h"
#include "platform/core/OptionalText.h"
#include "platform/core/Result.h"
#include "platform/core/Value.h"

namespace fv {

inline constexpr const char* kLTKOAuth2KeychainErrorDomain = "com.lumo.LTKOAuthKeychain";
inline constexpr long kLTKOAuth2KeychainErrorBadArguments = -1301;
// The accessibility an item saved without one gets.
inline constexpr const char* kLTKOAuth2AccessibleAfterFirstUnlockThisDeviceOnly = "AfterFirstUnlockThisDeviceOnly";

class LTKOAuth2Keychain {
 public:
  static std::shared_ptr<LTKOAuth2Keychain> defaultKeychain();
  static void setDefaultKeychain(std::shared_ptr<LTKOAuth2Keychain> keychain);

  LTKOAuth2Keychain() = default;
  virtual ~LTKOAuth2Keychain() = default;
  LTKOAuth2Keychain(const LTKOAuth2Keychain&) = delete;
  LTKOAuth2Keychain& operator=(const LTKOAuth2Keychain&) = delete;

  // The item's attributes: class, generic attribute "OAuth", account,
  // service.
  static platform::Dictionary keychainQueryForService(std::string_view service, std::string_view account);
  // "com.lumo.LTKOAuth.<service><account>".
  static std::string keyForService(std::string_view service, std::string_view account);

  // The stored text; none without error when the item holds no bytes.
  virtual platform::Result<platform::OptionalText> passwordForService(std::string_view service,
                                                                      std::string_view account);
  virtual platform::Status removePasswordForService(std::string_view service, std::string_view account);
  // Adds or replaces the item. An empty password removes the item and
  // fails with -1301.
  virtual platform::Status setPassword(std::string_view password, std::string_view service,
                                       const platform::OptionalText& accessibility, std::string_view account);
  // What the item was saved with; none when it was saved without or does
  // not exist.
  platform::OptionalText accessibilityForService(std::string_view service, std::string_view account);
};

}  // namespace fv
