#pragma once
// A loopback port that refuses every connection and that no other process
// can take while this object lives: a socket bound to it that never listens.
// A server stopped to free its port is not that: tests running in parallel
// processes may start a server on the freed port at once, and a request
// meant to fail reaches them instead.

#include <cstdint>
#include <string>

namespace fvtest {

class RefusedPort {
 public:
  RefusedPort();
  ~RefusedPort();
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(const std::string& path = "/") const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace fvtest
