#pragma once
// PZSessionUtility holds the session's stateless helpers: login reply URLs
// ("pz<app id><suffix>://authorize" with the reply in query and fragment)
// and the client state a login carries through them, the names of session
// states, the start time of a web login, a reply's expiry, and the checks of
// permission lists. Safe from any thread.
//
// Easy to get wrong: a login reply URL comes from outside the application.
// It counts only when the base URL is followed by the end of the text or by
// "/", "?" or "#" and the whole text parses as a URL, so that neither
// "pz1://authorizeX" nor a URL that does not parse is taken for a reply.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Date.h"
#include "platform/core/Url.h"
#include "platform/core/Value.h"
#include "social/session/PZSessionTypes.h"

namespace fv {

// The client state's own marks.
inline constexpr const char* kPZClientStateMarkKey = "com.plaza.sdk_client_state";
inline constexpr const char* kPZClientStateIsOpenSessionKey = "is_open_session";
inline constexpr const char* kPZClientStateIsActiveSessionKey = "is_active_session";

class PZSessionUtility {
 public:
  PZSessionUtility() = delete;

  // Whether `urlText` is `appBaseUrl` or begins with it followed by "/", "?"
  // or "#", and parses as a URL.
  static bool isReplyToAppBaseUrl(std::string_view urlText, std::string_view appBaseUrl);

  // The parameters of a login reply (query, then fragment): with an app ID
  // the URL must be a reply to the application's base URL for that app ID
  // and suffix; without one its host must be "authorize". Nothing otherwise.
  static std::optional<platform::Dictionary> queryParamsFromLoginURL(const platform::Url& url,
                                                                     const std::optional<std::string>& appID,
                                                                     const std::optional<std::string>& urlSchemeSuffix);
  // The JSON object in "state" when it carries the client-state mark.
  static std::optional<platform::Dictionary> clientStateFromQueryParams(const platform::Dictionary& params);
  // Whether a login reply (any app ID) says it opens a session and carries
  // the live nonce of a login this application started (PZLoginNonce.h).
  static bool isOpenSessionResponseURL(const platform::Url& url);

  // "PZSessionStateOpen" and so on; "[Unknown]" for any other value.
  static std::string sessionStateDescription(PZSessionState state);

  // Sets "e2e" to {"init": now in milliseconds} as JSON.
  static void addWebLoginStartTimeToParams(platform::Dictionary& params);
  // "expires_in" (seconds from now), else "expires" (a Unix time), else
  // never.
  static platform::Date expirationDateFromResponseParams(const platform::Dictionary& params);

  // Whether every required permission is among `permissions`; nothing
  // required always passes.
  static bool areRequiredPermissions(const std::vector<std::string>& required,
                                     const std::optional<std::vector<std::string>>& permissions);
  // Raises "com.plaza.sdk:InvalidOperationException" when, with the system
  // account allowed, a publish request has no audience or a read request
  // holds a publish permission; logs a list that mixes kinds. Nothing is
  // checked without the system account.
  static void validateRequestForPermissions(const std::vector<std::string>& permissions,
                                            PZSessionDefaultAudience defaultAudience, PZSystemAccountUse systemAccount,
                                            PZPermissionsKind kind);
  // Logs under "developer_errors" when a request of one kind holds a
  // permission of the other; answers whether it logged.
  static bool logIfFoundUnexpectedPermissions(const std::vector<std::string>& permissions, PZPermissionsKind kind);
};

}  // namespace fv
