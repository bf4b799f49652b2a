#include "server/http/TcpQueue.h"

// The kernel's own tcp_info: the C library's copy lacks the fields this
// file reads. This file alone includes it (it clashes with netinet/tcp.h,
// which the rest of the server includes through Asio).
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace fvserver {

bool limitUnsentBytes(int fd, int bytes) {
  return ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes) == 0;
}

std::optional<uint64_t> acknowledgedBytes(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
  // A kernel older than the field answers a shorter structure.
  if (length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return std::nullopt;
  return info.tcpi_bytes_acked;
}

void setOnClose(int fd, OnClose what) {
  const linger value{what == OnClose::dropQueue ? 1 : 0, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &value, sizeof value);
}

}  // namespace fvserver
