#pragma once
// The small value types of social-network sessions: the session state with
// its open and closed bits, the login behaviour an open may use, the default
// audience of publish permissions, what kind of permissions a request asks
// for, the switches of opening calls and login attempts, and the login
// methods an attempt may try.

namespace fv {

enum class PZSessionState : unsigned {
  Created = 0,
  CreatedTokenLoaded = 1,
  CreatedOpening = 2,
  ClosedLoginFailed = 0x101,
  Closed = 0x102,
  Open = 0x201,
  OpenTokenExtended = 0x202,
};

inline constexpr unsigned kPZSessionStateOpenBit = 0x200;
inline constexpr unsigned kPZSessionStateClosedBit = 0x100;

constexpr bool isOpenState(PZSessionState state) {
  return (static_cast<unsigned>(state) & kPZSessionStateOpenBit) != 0;
}
constexpr bool isClosedState(PZSessionState state) {
  return (static_cast<unsigned>(state) & kPZSessionStateClosedBit) != 0;
}

// Which login methods an open may try: the system account; the social
// network's application and Safari; the inline web view.
enum class PZSessionLoginBehavior : int {
  WithFallbackToWebView = 0,     // application or Safari, then the web view
  WithNoFallbackToWebView = 1,   // application or Safari only
  ForcingWebView = 2,            // the web view only
  UseSystemAccountIfPresent = 3, // system account, then application or Safari
};

enum class PZSessionDefaultAudience : int {
  None = 0,
  JustMe = 10,
  Friends = 20,
  Everyone = 30,
};

// What a permission request asks for.
enum class PZPermissionsKind { Publish, Read };

// Whether a login may use the device's system account.
enum class PZSystemAccountUse { Disallowed, Allowed };

// Whether opening a session may show a login to the user.
enum class PZLoginUI { NotAllowed, Allowed };

// Whether a login attempt opens a session or asks an open one for more
// permissions.
enum class PZAuthorizeKind { Open, Reauthorize };

// Whether the native login may first fetch the app's server settings.
enum class PZAppSettingsFetch { NotAllowed, Allowed };

// The login methods one attempt may try.
struct PZLoginMethods {
  bool systemAccount = false;  // the device's system account
  bool plazaApp = false;       // the social network's application (native or web login)
  bool safari = false;         // the browser
  bool webView = false;        // the inline web view

  static constexpr PZLoginMethods forBehavior(PZSessionLoginBehavior behavior) {
    const int b = static_cast<int>(behavior);
    return {b == 3, b != 2, b != 2, b == 0 || b == 2};
  }
  friend constexpr bool operator==(const PZLoginMethods&, const PZLoginMethods&) = default;
};

// Whether a state change writes the new token record to the token cache.
enum class PZTokenCacheWrite { Skip, Write };

}  // namespace fv
