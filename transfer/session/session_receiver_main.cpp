// A receiving device in a process of its own, for the session's end-to-end
// test: `transfer_session_receiver --home DIR --server URL KEY` receives
// what KEY holds with a transfer session in the sandbox at DIR, against the
// key server at URL, waits until the sender is recorded as a peer (and
// looked up on the key server), and prints:
//   device: <this device's id>
//   peer: <the sender's device id>
//   received: <path>            one line per file, in list order
//   done: <detailed state name>
// It exits 0 when the receive succeeded, 1 when it did not, 2 for bad
// arguments. The log goes to standard error.

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "data/db/DeviceDB.h"
#include "data/prefs/PrefDeviceInfo.h"
#include "data/prefs/PrefManager.h"
#include "engine/TaskState.h"
#include "platform/runtime/RunLoop.h"
#include "platform/security/SecureMemory.h"
#include "platform/storage/Sandbox.h"
#include "transfer/session/TransferManager.h"

namespace {

// Keeps how the session ended.
class Outcome : public fv::TransferManagerDelegate {
 public:
  void TransferManagerOnNotify(fv::TaskState state, fv::DetailedState detailedState,
                               const platform::Value&) override {
    if (state == fv::TaskState::Finished) ended = detailedState;
  }
  std::optional<fv::DetailedState> ended;
};

int usage() {
  std::fputs("usage: transfer_session_receiver --home DIR --server URL KEY\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string home;
  std::string server;
  std::string key;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if ((argument == "--home" || argument == "--server") && i + 1 < argc) {
      (argument == "--home" ? home : server) = argv[++i];
    } else if (key.empty() && !argument.starts_with("--")) {
      key = argument;
    } else {
      return usage();
    }
  }
  if (home.empty() || server.empty() || key.empty()) return usage();

  platform::Sandbox::setCurrent(platform::Sandbox::create(home));
  if (auto selected = fv::PrefManager::selectApiServer(server); !selected.ok()) {
    std::fprintf(stderr, "--server: %s\n", selected.error().localizedDescription().c_str());
    return usage();
  }

  auto loop = platform::RunLoop::current();
  auto outcome = std::make_shared<Outcome>();
  auto session = fv::TransferManager::initWithDelegate(outcome);
  session->runDownload(fv::readEnteredKey(key), true);
  platform::secureZero(key);
  loop->runUntil([&] { return session->isFinished(); }, platform::Duration(120));

  const fv::OptionalText peer = session->downloadTask() ? session->downloadTask()->getPeerDeviceId() : std::nullopt;
  if (peer && !peer->empty()) {
    // The peer is stored, then its details come from the key server.
    loop->runUntil(
        [&] {
          auto device = fv::DeviceDB().selectDevice(*peer);
          return device && device->osType() && !device->osType()->empty();
        },
        platform::Duration(30));
  }

  std::printf("device: %s\n", fv::PrefDeviceInfo::sharedInstance()->did().value_or("").c_str());
  std::printf("peer: %s\n", peer.value_or("").c_str());
  for (const auto& file : session->getFiles()) std::printf("received: %s\n", file->path().value_or("").c_str());
  const auto ended = outcome->ended.value_or(fv::DetailedState::ErrorUnknown);
  std::printf("done: %s\n", fv::detailedStateName(ended).value_or("?").c_str());
  std::fflush(stdout);
  const bool succeeded = outcome->ended == fv::DetailedState::FinishedSuccess;
  session.reset();
  return succeeded ? 0 : 1;
}
