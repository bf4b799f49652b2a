#pragma once
// Text a client may have chosen, made fit for one line of the server's log.

#include <cstddef>
#include <string>
#include <string_view>

namespace fvserver {

// `text` fit for one line of a log: control characters and bytes above 0x7e
// escaped as \xNN, at most `maxBytes` of it.
std::string printable(std::string_view text, size_t maxBytes = 200);

}  // namespace fvserver
