#pragma once
// Short descriptions of exceptions for exception hits: the exception's name,
// then "\nTrace:" and the symbols of its call stack, one a line, from the
// first frame after the two that made the exception. Class operations only.
//
// Easy to get wrong: the description is cut to the maximum in characters
// (UTF-16 units, as the collection endpoint counts them), not bytes, and
// never ends inside a character.

#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Error.h"
#include "platform/core/OptionalText.h"

namespace fv {

class LMAExceptionParser {
 public:
  LMAExceptionParser() = delete;

  // The description of `exception` and its call stack; a maximum of 0 means
  // no limit.
  static std::string exceptionDescription(const platform::Exception& exception, unsigned maxLength);
  // The same over a name and a call-stack listing as given.
  static std::string exceptionDescription(std::string_view name, const std::vector<std::string>& callStack,
                                          unsigned maxLength);
  // The symbol of one listing line ("index image address symbol + offset",
  // or a method's "-[Class selector] + offset"), split at blanks: nothing
  // for a line of three pieces or fewer or for the platform's own raising
  // frames ("+[NSException ...").
  static platform::OptionalText symbolFromStackFrame(std::string_view frame);
};

}  // namespace fv
