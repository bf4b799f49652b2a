// ferrovane: sends files by a key and receives them by that key, through a
// key server and its file servers, as one device with its own sandbox.
//
//   ferrovane send    [--server URL] [--home DIR] [--park] FILE...
//   ferrovane receive [--server URL] [--home DIR] KEY
//
// --server names the key server's API base (kept in the sandbox for later
// runs); --home is the sandbox (default $FERROVANE_HOME, else
// ~/.local/share/ferrovane); --park leaves the files on the server for a
// receiver who comes later. Received files go to the sandbox's Documents.
// Ctrl-C cancels the transfer for both sides; a second one quits at once.
// Exit code 0 when the transfer finished successfully.

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/runtime/TerminationSignals.h"
#include "app/TransferCommand.h"
#include "platform/runtime/RunLoop.h"
#include "platform/storage/Sandbox.h"

namespace {

constexpr const char* kUsage =
    "usage: ferrovane send [--server URL] [--home DIR] [--park] FILE...\n"
    "       ferrovane receive [--server URL] [--home DIR] KEY\n";

std::atomic<bool> interrupted{false};

// Takes SIGINT and SIGTERM on a thread of its own (they are blocked
// everywhere else): the first asks the transfer to cancel, the second quits.
void watchSignals(sigset_t signals) {
  std::thread([signals] {
    (void)platform::waitForTerminationSignal(signals);
    interrupted = true;
    platform::RunLoop::main()->post([] {});
    (void)platform::waitForTerminationSignal(signals);
    std::_Exit(130);
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << kUsage;
    return 2;
  }
  const std::string_view command = argv[1];
  fv::CommandOptions options;
  options.interrupted = &interrupted;
  std::string home;
  bool park = false;
  std::vector<std::string> rest;
  for (int i = 2; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--server" && i + 1 < argc) {
      options.server = argv[++i];
    } else if (argument == "--home" && i + 1 < argc) {
      home = argv[++i];
    } else if (argument == "--park" && command == "send") {
      park = true;
    } else if (argument.starts_with("--")) {
      std::cerr << kUsage;
      return 2;
    } else {
      rest.emplace_back(argument);
    }
  }
  if ((command != "send" && command != "receive") || rest.empty() || (command == "receive" && rest.size() != 1)) {
    std::cerr << kUsage;
    return 2;
  }

  const sigset_t signals = platform::blockTerminationSignals();
  watchSignals(signals);

  if (!home.empty()) platform::Sandbox::setCurrent(platform::Sandbox::create(home));
  if (command == "send") return fv::sendFiles(rest, park, options, std::cout);
  return fv::receiveFiles(rest.front(), options, std::cout);
}
