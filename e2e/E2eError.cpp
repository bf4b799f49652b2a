/*
 * Builds errors in the end-to-end domain with a readable description, and reads their code back,
 * giving 0 for an error of any other domain.
 */
#include "e2e/E2eError.h"

namespace fv::e2e {

platform::Error e2eError(E2eErrorCode code, std::string description) {
  platform::Dictionary info;
  info.set(platform::kLocalizedDescriptionKey, platform::Value(description));
  return platform::Error(kE2eErrorDomain, static_cast<long>(code), std::move(info));
}

long e2eErrorCode(const platform::Error& error) {
  return error.domain() == kE2eErrorDomain ? error.code() : 0;
}

}  // namespace fv::e2e
