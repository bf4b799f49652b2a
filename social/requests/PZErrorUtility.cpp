/*
 * Classifies errors of the client's domain by reading a graph code and subcode from the parsed
 * response and walking ordered rules. Login failures are sorted by reason, refused sessions by
 * subcode, and other HTTP errors by code ranges. Each rule yields a kind, an optional localized
 * message and a notify flag together, and the three public questions each run that one
 * classification on the entry at index 0. Synthetic errors are built with the same nested response
 * shape, so they pass back through the reader and land in the refused-session rules.
 */
#include "social/requests/PZErrorUtility.h"

#include "platform/core/Value.h"
#include "platform/device/AccountStore.h"
#include "social/base/PZError.h"
#include "social/base/PZSettings.h"
#include "social/base/PZUtility.h"
#include "social/requests/PZRequestSession.h"

namespace fv {

namespace {

constexpr long kTokenRefusedGraphCode = 190;
constexpr long kSessionGraphCode = 102;
// Checked against the original error code of a login failure whose reason matched no rule.
constexpr long kLoginDialogCancelledOriginalCode = 15;

constexpr const char* kReconnectText = "Please log into this app again to reconnect your Plaza account.";
constexpr const char* kOAuthDeviceText =
    "To use your Plaza account with this app, open Settings > Plaza and make sure this app is turned on.";
constexpr const char* kPasswordChangedDeviceText =
    "Your Plaza password has changed. To confirm your password, open Settings > Plaza and tap your name.";
constexpr const char* kInternetTroubleText =
    "Something went wrong. Please make sure you're connected to the internet and try again.";

// Builds the shape pzerrorGetCodeValueForError reads: a parsed-response dictionary rather than an
// array, so any index finds it, with body.error holding code 190 and the subcode. Because the
// error code is HTTPError, classification goes through classifyRefusedSession; for example subcode
// 65000 gives Retry with no message.
platform::Error syntheticGraphError(long subcode, const std::optional<platform::Error>& innerError) {
  const platform::Dictionary graphError{{"code", kTokenRefusedGraphCode}, {"error_subcode", subcode}};
  platform::Dictionary userInfo{
      {kPZErrorParsedJSONResponseKey, platform::Dictionary{{"body", platform::Dictionary{{"error", graphError}}}}}};
  // The inner error is stored only when given, so pzerrorIsErrorFromSystemSession can find an
  // account-domain cause.
  if (innerError) userInfo.set(kPZErrorInnerErrorKey, platform::errorValue(*innerError));
  return platform::Error(kPZErrorDomain, static_cast<long>(PZErrorCode::HTTPError), std::move(userInfo));
}

// Built on each call, so the host name follows the current settings.
std::string lockedAccountText() {
  return "Your Plaza account is locked. Please log into " + PZSettings::webHostName() + " to continue.";
}

PZErrorClassification classified(PZErrorCategoryKind kind) { return {kind, std::nullopt, false}; }

// The key's localized string wins; defaultText is what shows when the bundle lacks the key.
PZErrorClassification withMessage(PZErrorCategoryKind kind, const char* key, const std::string& defaultText,
                                  bool notify) {
  return {kind, PZUtility::localizedStringForKey(key, defaultText), notify};
}

PZErrorClassification classifyLoginFailure(const platform::Error& error) {
  const platform::Value& reasonValue = error.userInfo().get(kPZErrorLoginFailedReason);
  // A missing or non-string reason is compared as empty text in the checks below.
  const std::string reason = reasonValue.isString() ? reasonValue.asString() : "";
  // Every cancelled reason, whether login or reauthorize and whether by the user or the system, is
  // silent: no message and no notify.
  for (const char* cancelled : {kPZLoginFailedReasonUserCancelled, kPZLoginFailedReasonSystemCancelled,
                                kPZLoginFailedReasonInlineCancelled, kPZReauthorizeFailedReasonUserCancelled,
                                kPZReauthorizeFailedReasonUserCancelledSystem}) {
    if (reason == cancelled) return classified(PZErrorCategoryKind::UserCancelled);
  }
  if (reason == kPZLoginFailedReasonSystemDisallowedWithoutError) {
    return withMessage(PZErrorCategoryKind::Server, "PZE:OAuthDevice", kOAuthDeviceText, true);
  }
  // The device error's text is the inner error's localized description when that is a string, else
  // the connectivity text. Either is only the fallback for the localized key.
  if (reason == kPZLoginFailedReasonSystemError) {
    std::string defaultText = kInternetTroubleText;
    if (auto inner = platform::errorFromValue(error.userInfo().get(kPZErrorInnerErrorKey))) {
      const platform::Value& description = inner->userInfo().get(platform::kLocalizedDescriptionKey);
      if (description.isString()) defaultText = description.asString();
    }
    return withMessage(PZErrorCategoryKind::Server, "PZE:DeviceError", defaultText, true);
  }
  // Reached only when no reason rule matched. Original code 15 still counts as a cancel;
  // everything else becomes Retry.
  const platform::Value& original = error.userInfo().get(kPZErrorLoginFailedOriginalErrorCode);
  if (original.isNumber() && original.asInt() == kLoginDialogCancelledOriginalCode) {
    return classified(PZErrorCategoryKind::UserCancelled);
  }
  return classified(PZErrorCategoryKind::Retry);
}

// The subcode is checked before the code, so a known subcode classifies the same under code 102 or
// 190. Only the default branch looks at the code.
PZErrorClassification classifyRefusedSession(const platform::Error& error, long code, long subcode) {
  switch (subcode) {
    case kPZErrorSubcodeAppNotInstalled:
      return withMessage(PZErrorCategoryKind::ReopenSession, "PZE:AppNotInstalled", kReconnectText, false);
    case kPZErrorSubcodeWebLogIn:
      // Subcode 459 is the one refused-session case classified as Retry rather than ReopenSession.
      return withMessage(PZErrorCategoryKind::Retry, "PZE:WebLogIn", lockedAccountText(), true);
    case kPZErrorSubcodePasswordChanged:
      // The same subcode gets the device-password text and notifies only when the session came
      // from the system account.
      if (PZErrorUtility::pzerrorIsErrorFromSystemSession(error)) {
        return withMessage(PZErrorCategoryKind::ReopenSession, "PZE:PasswordChangedDevice",
                           kPasswordChangedDeviceText, true);
      }
      return withMessage(PZErrorCategoryKind::ReopenSession, "PZE:PasswordChanged",
                         "Your Plaza password has changed. Please log into this app again to reconnect your Plaza "
                         "account.",
                         false);
    case kPZErrorSubcodeExpiredToken:
      // A system-account session with an expired token is reopened silently; other sessions get
      // the reconnect text.
      if (PZErrorUtility::pzerrorIsErrorFromSystemSession(error)) {
        return classified(PZErrorCategoryKind::ReopenSession);
      }
      return withMessage(PZErrorCategoryKind::ReopenSession, "PZE:ReconnectApplication", kReconnectText, false);
    case kPZErrorSubcodeUnconfirmed:
      return withMessage(PZErrorCategoryKind::ReopenSession, "PZE:Unconfirmed", lockedAccountText(), true);
    case kPZErrorSubcodeRetry:
      return classified(PZErrorCategoryKind::Retry);
    case kPZErrorSubcodeSystemPasswordChange:
      return withMessage(PZErrorCategoryKind::ReopenSession, "PZE:PasswordChangedDevice", kPasswordChangedDeviceText,
                         true);
    // For an unknown or absent subcode, code 190 from a system session points to the device
    // settings. Code 102, or a non-system session, reopens silently.
    default:
      if (code == kTokenRefusedGraphCode && PZErrorUtility::pzerrorIsErrorFromSystemSession(error)) {
        return withMessage(PZErrorCategoryKind::ReopenSession, "PZE:OAuthDevice", kOAuthDeviceText, true);
      }
      return classified(PZErrorCategoryKind::ReopenSession);
  }
}

}  // namespace

const char* toString(PZErrorCategoryKind kind) {
  switch (kind) {
    case PZErrorCategoryKind::Other: return "Other";
    case PZErrorCategoryKind::None: return "None";
    case PZErrorCategoryKind::Retry: return "Retry";
    case PZErrorCategoryKind::ReopenSession: return "ReopenSession";
    case PZErrorCategoryKind::Permissions: return "Permissions";
    case PZErrorCategoryKind::Server: return "Server";
    case PZErrorCategoryKind::Throttling: return "Throttling";
    case PZErrorCategoryKind::UserCancelled: return "UserCancelled";
  }
  return "?";
}

void PZErrorUtility::pzerrorGetCodeValueForError(const platform::Error& error, std::size_t index, long* code,
                                                 long* subcode) {
  // Each step returns at the first missing or wrongly typed level, leaving both out-parameters as
  // the caller set them.
  const platform::Value* parsed = error.userInfo().find(kPZErrorParsedJSONResponseKey);
  if (!parsed) return;
  const platform::Value* entry = parsed;
  // A batch response is an array with one entry per request, while a single dictionary ignores
  // index. For example, index 2 of a two-entry array reads nothing.
  if (parsed->isArray()) {
    const auto& entries = parsed->asArray();
    if (index >= entries.size()) return;
    entry = &entries[index];
  }
  if (!entry->isDictionary()) return;
  const platform::Value& body = entry->asDictionary().get("body");
  if (!body.isDictionary()) return;
  const platform::Value& graphError = body.asDictionary().get("error");
  if (!graphError.isDictionary()) return;
  const platform::Value& codeValue = graphError.asDictionary().get("code");
  const platform::Value& subcodeValue = graphError.asDictionary().get("error_subcode");
  // Null out-pointers are skipped, so a caller may ask for only one of the two values.
  if (code && codeValue.isNumber()) *code = static_cast<long>(codeValue.asInt());
  if (subcode && subcodeValue.isNumber()) *subcode = static_cast<long>(subcodeValue.asInt());
}

PZErrorClassification PZErrorUtility::pzerrorCategoryFromError(const platform::Error& error, long code,
                                                               long subcode) {
  // The domain is checked first, then LoginFailed, because login failures carry no graph code. Any
  // other non-HTTP code of the domain is Other.
  if (error.domain() != kPZErrorDomain) return classified(PZErrorCategoryKind::None);
  if (error.code() == static_cast<long>(PZErrorCode::LoginFailed)) return classifyLoginFailure(error);
  if (error.code() != static_cast<long>(PZErrorCode::HTTPError)) return classified(PZErrorCategoryKind::Other);
  if (code == kSessionGraphCode || code == kTokenRefusedGraphCode) return classifyRefusedSession(error, code, subcode);
  if (code == 1 || code == 2) return classified(PZErrorCategoryKind::Server);
  if (code == 4 || code == 17) return classified(PZErrorCategoryKind::Throttling);
  // Code 10 and the whole range 200 to 299 share the permissions message; for example, graph code
  // 250 is Permissions and does not notify.
  if (code == 10 || (code >= 200 && code <= 299)) {
    return withMessage(PZErrorCategoryKind::Permissions, "PZE:GrantPermission",
                       "This app doesn't have permission to do this. To change permissions, try logging into the app "
                       "again.",
                       false);
  }
  // Includes code 0, which is what classifyAtFirstEntry passes when nothing could be read.
  return classified(PZErrorCategoryKind::Other);
}

namespace {

PZErrorClassification classifyAtFirstEntry(const platform::Error& error) {
  long code = 0;
  long subcode = 0;
  PZErrorUtility::pzerrorGetCodeValueForError(error, 0, &code, &subcode);
  return PZErrorUtility::pzerrorCategoryFromError(error, code, subcode);
}

}  // namespace

// Each of the three queries reclassifies from scratch, so a caller wanting all three answers runs
// the rules three times.
PZErrorCategoryKind PZErrorUtility::errorCategoryForError(const platform::Error& error) {
  return classifyAtFirstEntry(error).kind;
}

std::optional<std::string> PZErrorUtility::userMessageForError(const platform::Error& error) {
  return classifyAtFirstEntry(error).userMessage;
}

bool PZErrorUtility::shouldNotifyUserForError(const platform::Error& error) {
  return classifyAtFirstEntry(error).shouldNotifyUser;
}

// A session value that is not a PZRequestSession, or one without a system token, falls through to
// the inner-error check.
bool PZErrorUtility::pzerrorIsErrorFromSystemSession(const platform::Error& error) {
  if (auto session = error.userInfo().get(kPZErrorSessionKey).asObject<PZRequestSession>()) {
    if (session->hasSystemAccountToken()) return true;
  }
  if (auto inner = platform::errorFromValue(error.userInfo().get(kPZErrorInnerErrorKey))) {
    return inner->domain() == platform::kAccountErrorDomain;
  }
  return false;
}

// Subcode 65000 classifies as Retry with no message.
platform::Error PZErrorUtility::pzerrorForRetry(const std::optional<platform::Error>& innerError) {
  return syntheticGraphError(kPZErrorSubcodeRetry, innerError);
}

// Subcode 65001 classifies as ReopenSession with the device-password text and notify set.
platform::Error PZErrorUtility::pzerrorForSystemPasswordChange(const std::optional<platform::Error>& innerError) {
  return syntheticGraphError(kPZErrorSubcodeSystemPasswordChange, innerError);
}

PZErrorCategoryKind pzerrorCategory(const platform::Error& error) {
  return PZErrorUtility::errorCategoryForError(error);
}

std::optional<std::string> pzerrorUserMessage(const platform::Error& error) {
  return PZErrorUtility::userMessageForError(error);
}

bool pzerrorShouldNotifyUser(const platform::Error& error) { return PZErrorUtility::shouldNotifyUserForError(error); }

}  // namespace fv
