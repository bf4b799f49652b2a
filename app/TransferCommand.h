#pragma once
// The send and receive commands of the `ferrovane` executable: one engine
// task each, run on the calling thread's run loop with the application's
// options (PrefValue) of the current sandbox, so that the device
// credentials the key server assigns are kept there like the app's. Progress
// goes to `out` as lines: each file's start, every tenth of it, its end.
//
// Easy to get wrong: the current sandbox is process-wide, so one process is
// one device; a sender and a receiver are two processes (or run one after
// the other with a change of sandbox between them).

#include <atomic>
#include <ostream>
#include <string>
#include <vector>

namespace fv {

struct CommandOptions {
  // The key server's API base; empty: the one stored in the sandbox.
  std::string server;
  // Set from another thread (a signal) to cancel the transfer.
  const std::atomic<bool>* interrupted = nullptr;
};

// Stores `server` (an http or https API base) in the sandbox's settings, as
// the settings screen does; nothing for an empty text. False, with a line on
// `out`, for anything else.
bool selectServer(const std::string& server, std::ostream& out);

// Sends `paths` (regular files, announced by their file names). Parked on
// the server when `park`, otherwise to a receiver that must come while the
// key lives. Prints "key: <key>" as soon as the key is known. Answers the
// process exit code: 0 when the transfer finished successfully.
int sendFiles(const std::vector<std::string>& paths, bool park, const CommandOptions& options, std::ostream& out);

// Receives what `key` holds into the sandbox's download directory and prints
// "saved: <path>" for each file that is on disk whole. Answers the exit code
// like sendFiles (1 when a transfer said to have finished left a file
// missing: "missing: <name>").
int receiveFiles(const std::string& key, const CommandOptions& options, std::ostream& out);

}  // namespace fv
