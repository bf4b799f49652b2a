#pragma once
// PZLoginNonce ties a login reply to the attempt that asked for it. Each
// login attempt gets a fresh random nonce that travels in its client state
// ("state", which the login page echoes); the nonce, when it was issued and
// the road the attempt took are kept in the secure store under the
// application's URL scheme ("pz<app id><suffix>"), so that a reply arriving
// after the process was restarted still counts for an hour. A reply is
// accepted once: accepting removes the record.
//
// Easy to get wrong: the reply URL and the client state in it come from
// outside the application; nothing in them is trusted but a nonce that
// matches the stored one (compared in constant time).
//
// Threads: any (the secure store is a file; one record per scheme).

#include <optional>
#include <string>

#include "platform/core/Value.h"
#include "social/session/PZAccessTokenData.h"

namespace fv {

// The client-state member that carries the nonce.
inline constexpr const char* kPZClientStateNonceKey = "nonce";

class PZLoginNonce {
 public:
  PZLoginNonce() = delete;

  // How long an issued nonce is honoured.
  static constexpr double kLifetimeSeconds = 60 * 60;

  // A fresh nonce for `scheme`, replacing any earlier one; nothing when no
  // random bytes or no secure store could be had.
  static std::optional<std::string> issue(const std::string& scheme);
  // Records the road the attempt of `nonce` took (the login type).
  static void setLoginType(const std::string& scheme, const std::string& nonce, PZSessionLoginType loginType);
  // The login type of the attempt when `clientState` carries the nonce
  // stored for `scheme`, issued less than an hour ago, for a road that
  // `accepts`; the record is then removed. Nothing otherwise.
  enum class Road { OpenedURL, InlineDialog };
  static std::optional<PZSessionLoginType> accept(const std::string& scheme,
                                                  const std::optional<platform::Dictionary>& clientState, Road road);
  // Whether `clientState` carries the live nonce of `scheme` (nothing is
  // removed).
  static bool matches(const std::string& scheme, const std::optional<platform::Dictionary>& clientState);
  // Forgets the nonce of `scheme`.
  static void discard(const std::string& scheme);
};

}  // namespace fv
