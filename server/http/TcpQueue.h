#pragma once
// What the kernel holds of a connection's outgoing bytes, and how much of
// it a client may make the server keep: the bytes a socket may hold that
// it has not sent yet, the bytes the peer has acknowledged (what a client
// has really taken, where the bytes handed to the kernel would count what
// merely waits in the server's memory), and whether closing the socket
// drops what it still holds.
//
// Easy to get wrong: a socket that drops its queue on close ends its
// connection with a reset, so the client may lose the last bytes of a
// reply that was whole; drop it only while a reply may still be cut, and
// keep it once the reply has been handed over whole.

#include <cstdint>
#include <optional>

namespace fvserver {

// Bytes a socket holds unsent before it stops taking more (a write
// waits); what it has in flight to the peer is not counted.
bool limitUnsentBytes(int fd, int bytes);
// Bytes the peer has acknowledged over the connection's life; nothing
// when the socket cannot tell (not TCP).
std::optional<uint64_t> acknowledgedBytes(int fd);
// Whether closing `fd` drops the bytes it has not delivered (a reset) or
// goes on sending them after the close (the default).
enum class OnClose { deliverQueue, dropQueue };
void setOnClose(int fd, OnClose what);

}  // namespace fvserver
