#pragma once
// Error is the value that failed operations hand back (domain, code, user
// info, optional underlying error); Exception is what the system raises by
// name for programming errors and malformed input where the original design
// raises. Exceptions never cross a run-loop callback or a thread boundary:
// whoever catches them turns them into an Error or a report.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/core/Value.h"

namespace platform {

class Error {
 public:
  Error() = default;
  Error(std::string domain, long code, Dictionary userInfo = {});

  const std::string& domain() const { return domain_; }
  long code() const { return code_; }
  const Dictionary& userInfo() const { return userInfo_; }
  Dictionary& mutableUserInfo() { return userInfo_; }

  // The user-info entry "NSLocalizedDescription" when present, else a text
  // built from the domain and code.
  std::string localizedDescription() const;

  const std::shared_ptr<const Error>& underlying() const { return underlying_; }
  Error& setUnderlying(Error e);

  // "Error Domain=<domain> Code=<code> \"<description>\" UserInfo={...}"
  std::string description() const;

  friend bool operator==(const Error& a, const Error& b);

 private:
  std::string domain_;
  long code_ = 0;
  Dictionary userInfo_;
  std::shared_ptr<const Error> underlying_;
};

// An error as a Value (its Object alternative), for user info and
// dictionaries that hold errors: an inner error under its own key, an error
// among reply parameters. Equal errors make equal Values.
Value errorValue(Error error);
// The error a Value made by errorValue holds; nothing for any other Value.
std::optional<Error> errorFromValue(const Value& value);

// User-info key of the human-readable description.
inline constexpr const char* kLocalizedDescriptionKey = "NSLocalizedDescription";
// User-info key of the underlying error's description.
inline constexpr const char* kUnderlyingErrorKey = "NSUnderlyingError";
// User-info key of a developer-facing detail (what failed, and where).
inline constexpr const char* kDebugDescriptionKey = "NSDebugDescription";

// The platform's general error domain (file, format and parsing errors).
inline constexpr const char* kCocoaErrorDomain = "NSCocoaErrorDomain";

// Code of data (JSON text, a property list) that is not in the format it
// should be in.
inline constexpr long kDataFormatErrorCode = 3840;

// The error for data that cannot be read because it is not in the correct
// format; `detail` (what was wrong, and where) goes under kDebugDescriptionKey.
Error readFormatError(std::string detail);

// A named exception: the name says what kind of fault it is (for example
// "NSInvalidArgumentException"), the reason says what happened. It keeps
// the return addresses of the stack that made it (cheap to take), so that a
// report of an exception nobody caught can say where it came from.
class Exception : public std::runtime_error {
 public:
  Exception(std::string name, std::string reason, Dictionary userInfo = {});

  const std::string& name() const { return name_; }
  const std::string& reason() const { return reason_; }
  const Dictionary& userInfo() const { return userInfo_; }
  // What "%@" prints: the reason.
  const std::string& description() const { return reason_; }

  // The stack at the moment the exception was made, innermost first, one
  // line a frame: "index image address symbol + offset". Lines 0 and 1 are
  // the frames that made the exception (its capture and its constructor);
  // the raising function follows. The symbol is demangled, without its
  // parameter list and without white space, so that splitting a line at
  // white space gives whole pieces. Symbols are looked up only here, so a
  // frame of a function the executable does not export shows its image and
  // the offset into it.
  std::vector<std::string> callStackSymbols() const;

 private:
  std::string name_;
  std::string reason_;
  Dictionary userInfo_;
  std::shared_ptr<const std::vector<void*>> returnAddresses_;
};

// The platform's standard exception names.
namespace exception_names {
inline constexpr const char* kInvalidArgument = "NSInvalidArgumentException";
inline constexpr const char* kRange = "NSRangeException";
inline constexpr const char* kInternalInconsistency = "NSInternalInconsistencyException";
inline constexpr const char* kGeneric = "NSGenericException";
inline constexpr const char* kParseError = "NSParseErrorException";
inline constexpr const char* kMallocError = "NSMallocException";
}  // namespace exception_names

// Raised where a method is abstract or refused (the unrecognized-selector
// error of the original runtime).
[[noreturn]] void raiseUnrecognizedSelector(const std::string& className, const std::string& method);

}  // namespace platform
