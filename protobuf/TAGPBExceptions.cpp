/*
 * Raises every runtime exception as a `platform::Exception` and builds the invalid-argument
 * message that names the kind expected and the type got.
 */
#include "protobuf/TAGPBExceptions.h"

#include "platform/core/Format.h"
#include "platform/core/Value.h"

namespace fv {

void TAGPBRaise(const char* name, std::string reason) { throw platform::Exception(name, std::move(reason)); }

void TAGPBRaiseExpected(const char* what, const platform::Value& got) {
  TAGPBRaise(platform::exception_names::kInvalidArgument,
             platform::format("%s expected (got '%s')", what, platform::typeName(got.type())));
}

}  // namespace fv
