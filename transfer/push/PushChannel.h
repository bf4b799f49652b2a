#pragma once
// PushChannel is the application's push service on a computer: the key
// server's own push channel (PushListener) where a phone has its maker's.
// While it runs, each key pushed to this device reaches the application as
// the remote notification a phone would hand it ({"alert": ..., "akey":
// key}, taken by PushKeyReceive), and is acknowledged once handed over, so
// that it does not come again; one that arrives before the application has
// launched waits for the launch.
//
// The device's push id is its token in hex: deviceToken() picks the token
// (the one given, else the one this home already registered, else a new
// one), stores it as the push id and hands it to the Application, so that
// the launch's registration and the channel name the same id.
//
// Threads: main thread only (the listener is bound to the main run loop).
// One channel a process (start() again does nothing); stop() ends it, for a
// test that started it.

#include <cstddef>
#include <memory>
#include <optional>

#include "platform/core/Value.h"

namespace fv {

class PushChannel {
 public:
  // The token of this device's push service, stored as its push id and
  // handed to the Application (see above).
  static platform::Bytes deviceToken(const std::optional<platform::Bytes>& given);

  // Starts the process's channel, with the stored push id; `pollSeconds`
  // is how long one ask waits on the server.
  static void start(double pollSeconds = 30);
  static void stop();
  // Whether the channel runs and the server has taken its push id: pushes
  // to this device reach it from then on.
  static bool registered();
  // The pushes handed to the application since start(), and those that
  // arrived before its launch and wait for it.
  static std::size_t delivered();
  static std::size_t waiting();
};

}  // namespace fv
