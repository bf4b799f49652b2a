#pragma once
// PostgresServer is a PostgreSQL server of the test's own: a cluster made
// with the system's initdb in a fresh temporary folder, listening on
// 127.0.0.1 on a free port (and on a unix socket in that folder), stopped
// with a fast shutdown and its folder removed when the object goes. Starting
// one takes a second or two, so a test binary shares one (shared()) and
// gives each test a database of its own (createDatabase()).
//
// Easy to get wrong: PostgreSQL refuses to run as root. When the tests run as
// root, as CI does, the server runs as the system's "postgres" user (or
// "nobody" where there is none) and the folder is handed to that user, so
// the temporary folder's parents must be open to it (the system's /tmp is).
// Loopback connections need the password that url() carries; a server left
// by a test that was killed ends when the test's main thread does.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "testing/TemporaryDirectory.h"

namespace fvtest {

class PostgresServer {
 public:
  // Makes the cluster, starts the server and waits until it accepts
  // connections. Throws std::runtime_error, with the server's log, when it
  // cannot.
  PostgresServer();
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // The test binary's one server, started on first use (from any thread)
  // and stopped when the process exits.
  static PostgresServer& shared();

  // A new, empty database: its URL. Any thread.
  std::string createDatabase();
  // "postgresql://postgres:<password>@127.0.0.1:<port>/postgres": the
  // superuser's URL of the database every cluster has.
  std::string url() const { return urlOf("postgres"); }
  std::uint16_t port() const { return port_; }
  // The server's main process; its backends are its children.
  pid_t pid() const { return pid_; }
  // The folder holding the cluster, its socket and its logs.
  const std::filesystem::path& directory() const { return directory_->path(); }

 private:
  std::string urlOf(const std::string& database) const;
  void stop();

  // Released, not removed, by a process forked from the one that started
  // the server: the folder belongs to the starting process.
  std::unique_ptr<TemporaryDirectory> directory_;
  pid_t owner_ = 0;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::uint16_t port_ = 0;
  std::string password_;
  std::atomic<int> databases_{0};
};

}  // namespace fvtest
