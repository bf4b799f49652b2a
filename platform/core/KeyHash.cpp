/*
 * Draws the dictionary key hash's seed from the system random device.
 */
#include "platform/core/KeyHash.h"

#include <random>

namespace platform::keyhash {

std::uint64_t seed() {
  std::random_device device;
  // The first draw fills the high half, the second is XORed into the low.
  return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

}  // namespace platform::keyhash
