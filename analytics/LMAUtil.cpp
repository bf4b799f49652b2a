/*
 * Turns an optional exception or error into the one-line text used in analytics hits, or into
 * nothing when none is given.
 */
#include "analytics/LMAUtil.h"

#include "analytics/LMAExceptionParser.h"
#include "platform/core/Format.h"

namespace fv {

namespace {
// The exception description's length cap.
constexpr unsigned kUtilDescriptionMaxLength = 150;
}  // namespace

platform::OptionalText LMAUtil::descriptionFromException(const platform::Exception* exception) {
  if (!exception) return std::nullopt;
  return LMAExceptionParser::exceptionDescription(*exception, kUtilDescriptionMaxLength);
}

platform::OptionalText LMAUtil::descriptionFromError(const std::optional<platform::Error>& error) {
  if (!error) return std::nullopt;
  return platform::format("%@ %ld: %@", error->domain(), error->code(), error->localizedDescription());
}

}  // namespace fv
