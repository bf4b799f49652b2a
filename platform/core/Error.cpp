/*
 * Builds and prints Error values, wraps them in Values so they can sit inside dictionaries, and
 * constructs Exceptions that record the call stack when they are made. An Error's description
 * nests its underlying error's description, and equality walks the same chain by content.
 * localizedDescription falls back to text made from the domain and code when the user info has no
 * string description. Exceptions keep raw return addresses and turn them into text only when
 * callStackSymbols is called.
 */
#include "platform/core/Error.h"

#include "platform/core/CallStack.h"

namespace platform {

Error::Error(std::string domain, long code, Dictionary userInfo)
    : domain_(std::move(domain)), code_(code), userInfo_(std::move(userInfo)) {}

std::string Error::localizedDescription() const {
  const Value& d = userInfo_.get(kLocalizedDescriptionKey);
  // Only a string entry counts; an entry of any other type also falls back, so domain "D" with
  // code 7 gives "... (D error 7.)".
  if (d.isString()) return d.asString();
  return "The operation couldn\xe2\x80\x99t be completed. (" + domain_ + " error " + std::to_string(code_) + ".)";
}

Error& Error::setUnderlying(Error e) {
  // Held through a shared pointer to const, so copies of this Error share the chain rather than
  // duplicating it, and setting a new one only rebinds this Error's pointer.
  underlying_ = std::make_shared<const Error>(std::move(e));
  return *this;
}

std::string Error::description() const {
  std::string out = "Error Domain=" + domain_ + " Code=" + std::to_string(code_) + " \"" +
                    localizedDescription() + "\"";
  // An empty dictionary leaves out the UserInfo part entirely, so Error("D", 7) prints only its
  // domain, code and quoted description.
  if (!userInfo_.empty()) out += " UserInfo=" + Value(userInfo_).description();
  // The underlying error is appended as it is, not quoted inside the user
  // info: quoting at every level would double the text per level of a chain.
  if (underlying_) out += " UnderlyingError={" + underlying_->description() + "}";
  return out;
}

namespace {

class ErrorObject final : public Object {
 public:
  explicit ErrorObject(Error error) : error_(std::move(error)) {}
  const Error& error() const { return error_; }
  std::string description() const override { return error_.description(); }
  bool isEqual(const Object& other) const override {
    // The dynamic_cast rejects every other Object subclass, so an ErrorObject never equals a
    // non-error object, even one with the same description.
    auto* that = dynamic_cast<const ErrorObject*>(&other);
    return that && that->error_ == error_;
  }

 private:
  Error error_;
};

}  // namespace

Value errorValue(Error error) { return Value(std::make_shared<ErrorObject>(std::move(error))); }

std::optional<Error> errorFromValue(const Value& value) {
  // The Error is copied out, so the caller can change its copy without touching the Value.
  if (auto object = value.asObject<ErrorObject>()) return object->error();
  return std::nullopt;
}

Error readFormatError(std::string detail) {
  return Error(kCocoaErrorDomain, kDataFormatErrorCode,
               {{kLocalizedDescriptionKey,
                 "The data couldn\xe2\x80\x99t be read because it isn\xe2\x80\x99t in the correct format."},
                {kDebugDescriptionKey, std::move(detail)}});
}

bool operator==(const Error& a, const Error& b) {
  if (a.domain_ != b.domain_ || a.code_ != b.code_ || !(a.userInfo_ == b.userInfo_)) return false;
  // If either side lacks an underlying error, they are equal only when both lack one; otherwise
  // the chains are compared by content, level by level, not by pointer.
  if (!a.underlying_ || !b.underlying_) return a.underlying_ == b.underlying_;
  return *a.underlying_ == *b.underlying_;
}

// Kept out of line so that the stack it takes always starts with the
// capture and this constructor, whatever the optimiser inlines elsewhere.
[[gnu::noinline]] Exception::Exception(std::string name, std::string reason, Dictionary userInfo)
    : std::runtime_error(name + ": " + reason),
      name_(std::move(name)),
      reason_(std::move(reason)),
      userInfo_(std::move(userInfo)),
      returnAddresses_(std::make_shared<const std::vector<void*>>(captureCallStack())) {}

std::vector<std::string> Exception::callStackSymbols() const {
  // The pointer is empty only after this Exception has been moved from; that case gives no lines.
  if (!returnAddresses_) return {};
  return callStackLines(*returnAddresses_);
}

void raiseUnrecognizedSelector(const std::string& className, const std::string& method) {
  // The reason reads "-[Class method]: unrecognized selector sent to instance", and because the
  // stack is captured in the constructor, this function is the frame right after the
  // constructor's.
  throw Exception(exception_names::kInvalidArgument,
                  "-[" + className + " " + method + "]: unrecognized selector sent to instance");
}

}  // namespace platform
