/*
 * Both draws catch the std::runtime_error that the platform's random texts throw and turn it into
 * an Error through one helper, so callers test a Result instead of catching.
 */
#include "server/keys/RandomTexts.h"

#include <stdexcept>

#include "platform/core/Error.h"
#include "platform/security/Random.h"

namespace fvserver {
namespace {

// The error is code 1 in the "ferrovane-server" domain, with the exception's message as its
// description.
platform::Error randomSourceFailure(const std::runtime_error& failure) {
  return platform::Error("ferrovane-server", 1, {{platform::kLocalizedDescriptionKey, failure.what()}});
}

}  // namespace

platform::Result<std::string> drawHex(size_t bytes) {
  try {
    return platform::randomHex(bytes);
  } catch (const std::runtime_error& failure) {
    return randomSourceFailure(failure);
  }
}

platform::Result<std::string> drawCharacters(std::string_view alphabet, size_t count) {
  try {
    return platform::randomCharacters(alphabet, count);
  } catch (const std::runtime_error& failure) {
    return randomSourceFailure(failure);
  }
}

}  // namespace fvserver
