#pragma once
// PZErrorUtility reads the social network's error code and subcode out of a
// request error and sorts the error into a kind that tells the caller what
// to do next: send again, reopen the session, ask for a permission, or show
// a message (and which). The free functions pzerrorCategory,
// pzerrorUserMessage and pzerrorShouldNotifyUser give the same answers for
// any error.
//
// Easy to get wrong: only errors of the client's own domain are classified
// (any other is kind None), and the codes are read from the parsed response
// the request connection puts in the error, which for a batch is an array
// with one entry per request: read the entry of the request in question.
// The texts come from the client's resource bundle and fall back to the
// English defaults. Everything here is safe from any thread.

#include <cstddef>
#include <optional>
#include <string>

#include "platform/core/Error.h"

namespace fv {

// User-info keys of request errors.
inline constexpr const char* kPZErrorParsedJSONResponseKey = "com.plaza.sdk:ParsedJSONResponseKey";
inline constexpr const char* kPZErrorHTTPStatusCodeKey = "com.plaza.sdk:HTTPStatusCode";

// What a caller may do about an error.
enum class PZErrorCategoryKind : long {
  Other = -1,          // the client's error that matches no rule
  None = 0,            // not the client's error
  Retry = 1,           // the request may simply be sent again
  ReopenSession = 2,   // the session's token is unusable
  Permissions = 3,     // the app lacks a permission
  Server = 4,          // a server or device-account failure
  Throttling = 5,      // a request-rate limit was hit
  UserCancelled = 6,   // the person cancelled a login
};

const char* toString(PZErrorCategoryKind kind);

// Bits of what a request connection does about the errors of the requests
// it adds.
enum PZErrorBehavior : int {
  kPZErrorBehaviorNone = 0,
  kPZErrorBehaviorRetry = 1,
  kPZErrorBehaviorAlertUser = 2,
  kPZErrorBehaviorReconnectSession = 4,
};

// The subcodes the client acts upon.
inline constexpr long kPZErrorSubcodeAppNotInstalled = 458;
inline constexpr long kPZErrorSubcodeWebLogIn = 459;
inline constexpr long kPZErrorSubcodePasswordChanged = 460;
inline constexpr long kPZErrorSubcodeExpiredToken = 463;
inline constexpr long kPZErrorSubcodeUnconfirmed = 464;
inline constexpr long kPZErrorSubcodeRetry = 65000;
inline constexpr long kPZErrorSubcodeSystemPasswordChange = 65001;

struct PZErrorClassification {
  PZErrorCategoryKind kind = PZErrorCategoryKind::None;
  std::optional<std::string> userMessage;
  bool shouldNotifyUser = false;
};

class PZErrorUtility {
 public:
  PZErrorUtility() = delete;

  // Code and subcode of the entry at index 0, then classified.
  static PZErrorCategoryKind errorCategoryForError(const platform::Error& error);
  static std::optional<std::string> userMessageForError(const platform::Error& error);
  static bool shouldNotifyUserForError(const platform::Error& error);

  // Reads "code" and "error_subcode" of body.error of the parsed response
  // (of its entry at `index` when it is an array). A value that cannot be
  // read leaves its out-parameter unchanged.
  static void pzerrorGetCodeValueForError(const platform::Error& error, std::size_t index, long* code,
                                          long* subcode);
  // The classification of an error with the given graph code and subcode.
  static PZErrorClassification pzerrorCategoryFromError(const platform::Error& error, long code, long subcode);

  // True when the error's session got its token from the system account,
  // or when its inner error comes from the account store.
  static bool pzerrorIsErrorFromSystemSession(const platform::Error& error);

  // Domain "com.plaza.sdk", code 5, whose parsed response reads as a
  // refused token (graph code 190) with subcode 65000 (send again) or 65001
  // (the device's password changed); `innerError` under
  // "com.plaza.sdk:ErrorInnerErrorKey" when given.
  static platform::Error pzerrorForRetry(const std::optional<platform::Error>& innerError);
  static platform::Error pzerrorForSystemPasswordChange(const std::optional<platform::Error>& innerError);
};

// The same answers, read as properties of any error.
PZErrorCategoryKind pzerrorCategory(const platform::Error& error);
std::optional<std::string> pzerrorUserMessage(const platform::Error& error);
bool pzerrorShouldNotifyUser(const platform::Error& error);

}  // namespace fv
