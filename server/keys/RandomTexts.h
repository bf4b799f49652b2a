#pragma once
// Random texts the key service draws for a request (device ids, passwords,
// tokens, keys, handles, invitations), as Results: the platform's random
// texts throw std::runtime_error when the system's generator fails, which
// these answer as an error of the request that drew them.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/core/Result.h"

namespace fvserver {

// `bytes` random bytes as lower-case hex (twice as many characters).
platform::Result<std::string> drawHex(size_t bytes);
// `count` characters drawn uniformly from `alphabet`.
platform::Result<std::string> drawCharacters(std::string_view alphabet, size_t count);

}  // namespace fvserver
