#pragma once
// The social-network client's error domain, the codes of its errors that
// the client itself makes (network and server errors keep their own), and
// the user-info keys of its login errors.

namespace fv {

inline constexpr const char* kPZErrorDomain = "com.plaza.sdk";

enum class PZErrorCode : long {
  Cancelled = 1,                  // a request or URL connection was cancelled before it finished
  LoginFailed = 2,                // a login or re-authorisation failed; the reason says why
  HTTPError = 5,                  // a graph request failed
  AppEvents = 8,                  // an app event was refused or its upload failed
  SystemAccountUnavailable = 9,   // no usable system account on the device
  InstallPing = 10,               // the install ping could not be published
  // Calls to the social network's application and native dialogs.
  Dialog = 7,                     // a native dialog could not be shown or its call not sent
  AppCallCancelled = 11,          // the user came back without an answer to a pending call
  AppCallFromUnknownSource = 12,  // a bridge reply came from another application
  AppCallUnreadable = 13,         // a bridge reply could not be read, checked or matched
  RestrictedTreatment = 15,       // calls to the application are turned off by the settings
};

// What misuse of the client's session classes raises.
inline constexpr const char* kPZInvalidOperationException = "com.plaza.sdk:InvalidOperationException";

// User-info keys of the client's errors.
inline constexpr const char* kPZErrorLoginFailedReason = "com.plaza.sdk:ErrorLoginFailedReason";
inline constexpr const char* kPZErrorLoginFailedOriginalErrorCode = "com.plaza.sdk:ErrorLoginFailedOriginalErrorCode";
// An inner error, held as platform::errorValue.
inline constexpr const char* kPZErrorInnerErrorKey = "com.plaza.sdk:ErrorInnerErrorKey";
// The session the error belongs to, held as the Value of the session object.
inline constexpr const char* kPZErrorSessionKey = "com.plaza.sdk:ErrorSessionKey";

// Login-failed reasons (user info kPZErrorLoginFailedReason).
inline constexpr const char* kPZLoginFailedReasonUserCancelled = "com.plaza.sdk:UserLoginCancelled";
inline constexpr const char* kPZLoginFailedReasonOtherError = "com.plaza.sdk:UserLoginOtherError";
inline constexpr const char* kPZLoginFailedReasonSystemCancelled = "com.plaza.sdk:SystemLoginCancelled";
inline constexpr const char* kPZLoginFailedReasonSystemError = "com.plaza.sdk:SystemLoginError";
inline constexpr const char* kPZLoginFailedReasonInlineCancelled = "com.plaza.sdk:InlineLoginCancelled";
inline constexpr const char* kPZLoginFailedReasonNotCancelled = "com.plaza.sdk:ErrorLoginNotCancelled";
inline constexpr const char* kPZReauthorizeFailedReasonSessionClosed =
    "com.plaza.sdk:ErrorReauthorizeFailedReasonSessionClosed";
inline constexpr const char* kPZReauthorizeFailedReasonUserCancelled =
    "com.plaza.sdk:ErrorReauthorizeFailedReasonUserCancelled";
inline constexpr const char* kPZReauthorizeFailedReasonUserCancelledSystem =
    "com.plaza.sdk:ErrorReauthorizeFailedReasonUserCancelledSystem";
inline constexpr const char* kPZReauthorizeFailedReasonWrongUser =
    "com.plaza.sdk:ErrorReauthorizeFailedReasonWrongUser";
// A system-account grant that came with neither token nor error.
inline constexpr const char* kPZLoginFailedReasonSystemDisallowedWithoutError =
    "com.plaza.sdk:SystemLoginDisallowedWithoutError";

}  // namespace fv
