#include "e2e/Sodium.h"

#include <sodium.h>

#include <stdexcept>

namespace fv::e2e {

void ensureSodium() {
  // sodium_init is safe to call from several threads; the static makes the
  // check once.
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw std::runtime_error("libsodium could not start");
}

}  // namespace fv::e2e
