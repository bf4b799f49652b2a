#pragma once
// Plain loopback sockets for the tests' own proxies: one listening on a
// free port, and one connected to a port. Each answers -1 when it could not
// be made (the caller owns and closes the descriptor).

#include <cstddef>
#include <cstdint>

namespace fvtest {

// A socket listening on 127.0.0.1 at a port the kernel chose, which goes to
// `port`.
int listenOnLoopback(std::uint16_t& port, int backlog = 16);
// A socket connected to 127.0.0.1:`port`.
int connectToLoopback(std::uint16_t port);
// Sends all `length` bytes to `descriptor`; false when the peer went.
bool sendAll(int descriptor, const char* bytes, std::size_t length);

}  // namespace fvtest
