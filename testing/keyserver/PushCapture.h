#pragma once
// PushCapture keeps the key pushes the server accepted, with the payload
// each carries, for tests and the tour's scripts to read (the server itself
// queues them for the target's push channel): KeyServer asks it, before a
// "key/push/" reaches the server, whom the push would reach (the target's
// push id, off the server's event loop: it reads the store), and records
// the push once the server has accepted it.
//
// Easy to get wrong: record() and the readers run on different threads (the
// server's loop, the test's); every member locks.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Value.h"
#include "testing/keyserver/KeyServer.h"

namespace fvserver {
class Store;
}

namespace fvtest {

class PushCapture {
 public:
  // The push a "key/push/" of `key` from `fromDeviceId` to `targetDeviceId`
  // would make: none when the target has no push id (or is unknown). Reads
  // the store: never on the server's event loop.
  static std::optional<KeyPush> prepare(fvserver::Store& store, const std::string& key,
                                        const std::string& fromDeviceId, const std::string& targetDeviceId);

  void record(KeyPush push);
  std::vector<KeyPush> pushes() const;
  // The reply of GET /test/pushes: {"pushes": [{key, from_device_id,
  // target_device_id, push_id, payload}, ...]}.
  platform::Dictionary listing() const;
  // The payload of the latest push to `pushId`.
  std::optional<KeyPush> latestTo(const std::string& pushId) const;

 private:
  mutable std::mutex mutex_;
  std::vector<KeyPush> pushes_;
};

}  // namespace fvtest
