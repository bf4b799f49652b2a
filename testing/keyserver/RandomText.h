#pragma once
// Random texts the stand-in hands out: ids, passwords, tokens, keys, from
// the platform's secure source (platform/security/Random.h).

#include "platform/security/Random.h"

namespace fvtest {

using platform::randomCharacters;
using platform::randomHex;

}  // namespace fvtest
