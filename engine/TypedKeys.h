#pragma once
// How a person who types a key, rather than opening its link, gets the
// transfer's link secret F (every encrypted transfer's content is keyed by
// F). It binds the engine's tasks (the server conversations) to e2e/ (the
// cryptography of docs/e2e.md):
//
//   device to device ("964 126 · plum orbit"):
//     sender:   sendingExchange(key, F) -> a task; run it, (1, 0) once F is handed over
//     receiver: receivingExchange(key)  -> a task and where F lands; run it, take F
//   typed parked key ("964 126 · plum orbit acorn zebra salt maple"):
//     sender:   sealTypedParkedKey(key, F) -> the slot (Argon2id: off the main
//               loop), then a KeySlotTask giving it to the server
//     receiver: a KeySlotTask fetching the slot, then openTypedParkedKey()
//               (Argon2id on a worker, the answer on the caller's loop) -> F
//
// Easy to get wrong: a failed exchange is final; a new key is made, never
// the same one run again (a second run would be a second guess). Every task
// here is made with the API base `serverUrl` the caller also sets in the
// options it gives the task: the key's derivations bind that server's
// origin, and a key typed against another server does not match.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "e2e/Keys.h"
#include "e2e/Secret.h"
#include "engine/KeyExchangeTask.h"
#include "engine/TaskDelegate.h"
#include "platform/core/Data.h"
#include "platform/core/Result.h"

namespace fv {

// Where a receiving exchange puts the link secret it was handed.
class HandedLinkSecret {
 public:
  // The link secret, once the exchange finished with success; none before
  // and after it was taken.
  std::optional<e2e::Secret> take() { return std::exchange(secret_, std::nullopt); }
  void put(e2e::Secret secret) { secret_ = std::move(secret); }

 private:
  std::optional<e2e::Secret> secret_;
};

// The sender's side of a device-to-device typed key: hands `linkSecret` to
// the device that types `key` right. Fails (no task) when `serverUrl` has
// no origin or `key` is no device-to-device key.
platform::Result<std::shared_ptr<KeyExchangeTask>> sendingExchange(std::weak_ptr<TaskDelegate> delegate,
                                                                   const std::string& serverUrl,
                                                                   const e2e::TypedKey& key,
                                                                   const e2e::Secret& linkSecret);

struct ReceivingExchange {
  std::shared_ptr<KeyExchangeTask> task;
  std::shared_ptr<HandedLinkSecret> linkSecret;
};
// The receiver's side of a device-to-device typed key.
platform::Result<ReceivingExchange> receivingExchange(std::weak_ptr<TaskDelegate> delegate,
                                                      const std::string& serverUrl, const e2e::TypedKey& key);

// A typed parked key's slot: `linkSecret` sealed under the key's words
// (Argon2id, 64 MiB and a fraction of a second: never on a loop that
// serves a person). Fails when `key` is no typed parked key.
platform::Result<platform::Bytes> sealTypedParkedKey(const std::string& serverUrl, const e2e::TypedKey& key,
                                                      const e2e::Secret& linkSecret);

// Opens a typed parked key's `slot` with its words on a worker thread and
// answers `done` on the calling thread's run loop: the link secret, or the
// failure ("The key's words do not match." for words that do not open it).
void openTypedParkedKey(const std::string& serverUrl, const e2e::TypedKey& key, platform::Bytes slot,
                        std::function<void(platform::Result<e2e::Secret>)> done);

}  // namespace fv
