#pragma once
// The key server a command talks to, and what is trusted for it: the one
// named on the command line (--server, --trust-ca, --invite) or the one the
// home keeps.
//
// Easy to get wrong: the server and the trusted authority are process-wide
// settings; a ServerChoice puts both back as they were when it goes, unless
// the server answered (then the server is kept for later runs).

#include <optional>
#include <ostream>
#include <string>

#include "app/TransferCommand.h"

namespace fv::command {

// The --server and --trust-ca of this run: the server stored for the tasks
// (the device credentials are kept per server) and put back as it was
// unless it answered; the authority trusted for it (the one named, else the
// one kept with that server), kept with the server once it answered.
class ServerChoice {
 public:
  ServerChoice() = default;
  ServerChoice(const ServerChoice&) = delete;
  ServerChoice& operator=(const ServerChoice&) = delete;
  ~ServerChoice();

  // The server, the authority trusted for it, then the invitation kept with it.
  bool select(const CommandOptions& options, std::ostream& err);
  void answered();

 private:
  // A copy, not the path: the file named may be gone by the next run.
  void keepAuthority();

  std::optional<std::string> previous_;
  std::optional<std::string> previousTrust_;
  std::string trustedCa_;
  std::ostream* err_ = nullptr;
  bool chosen_ = false;
  bool answered_ = false;
};

// Whether the key server at the stored API base can be used: a device logs
// in with its password, which goes out over https only (or to this
// machine). Said on `err` when not.
bool keyServerUsable(std::ostream& err);

}  // namespace fv::command
