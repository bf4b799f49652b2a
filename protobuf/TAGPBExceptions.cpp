#include "protobuf/TAGPBExceptions.h"

namespace fv {

void TAGPBRaise(const char* name, std::string reason) { throw platform::Exception(name, std::move(reason)); }

}  // namespace fv
