#pragma once
// libsodium is initialised once before its first use; every e2e file that
// calls it calls this first. Internal to e2e/.

namespace fv::e2e {

// Raises when the library cannot start (no random source).
void ensureSodium();

}  // namespace fv::e2e
