/*
 * Builds the password-change error by nesting a graph-style error under a parsed response body. It
 * then has the shape of an HTTP error whose token was refused.
 */
#include "social/PZErrorUtility.h"

#include "platform/core/Value.h"
#include "social/PZError.h"

namespace fv {

namespace {

constexpr int kTokenRefusedGraphCode = 190;
constexpr int kSystemPasswordChangeSubcode = 65001;

platform::Error syntheticGraphError(int subcode, const std::optional<platform::Error>& innerError) {
  // The graph error sits at body.error in the parsed response.
  const platform::Dictionary graphError{{"code", kTokenRefusedGraphCode}, {"error_subcode", subcode}};
  platform::Dictionary userInfo{
      {kPZErrorParsedJSONResponseKey, platform::Dictionary{{"body", platform::Dictionary{{"error", graphError}}}}}};
  // The inner-error key is set only when one is given, so its absence means there was none.
  if (innerError) userInfo.set(kPZErrorInnerErrorKey, platform::errorValue(*innerError));
  return platform::Error(kPZErrorDomain, static_cast<long>(PZErrorCode::HTTPError), std::move(userInfo));
}

}  // namespace

platform::Error PZErrorUtility::pzerrorForSystemPasswordChange(const std::optional<platform::Error>& innerError) {
  return syntheticGraphError(kSystemPasswordChangeSubcode, innerError);
}

}  // namespace fv
