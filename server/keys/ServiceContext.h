#pragma once
// ServiceContext is what the parts of the key service share: the settings,
// the server's time, the store and its workers, the file server (the loop's
// own, and as a worker reaches it), the budgets; with the steps every part
// takes the same way (a request's check on a store worker, a device's
// credentials, a key's look-up, the reply forms). KeyService makes it and
// the parts it composes (devices, keys, nearby, pushes, the pages'
// look-ups...), each of which serves one subject through it.
//
// Easy to get wrong: the context is called from the loop and from the store
// workers at once. What is marked "the loop's own" (the Transfers itself)
// must never be touched from a worker, which reaches the file server only
// through PostedTransfers; everything else here is safe from any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/core/Data.h"
#include "platform/core/Result.h"
#include "platform/core/Value.h"
#include "platform/net/HttpFields.h"
#include "server/base/ServerClock.h"
#include "server/base/ServerSettings.h"
#include "server/files/Transfers.h"
#include "server/http/HttpServer.h"
#include "server/keys/KeyBudgets.h"
#include "server/keys/PostedTransfers.h"
#include "server/keys/RandomTexts.h"
#include "server/store/Store.h"
#include "server/work/BlockingWork.h"

namespace fvserver::keyservice {

inline constexpr std::string_view kApiPrefix = "/api/v1/";
// A device's X25519 public key (docs/e2e.md): the server keeps and hands it
// on as bytes of exactly this size and reads nothing in it.
inline constexpr size_t kDevicePublicKeyBytes = 32;

// --- the reply forms ----------------------------------------------------------------

Response json(int status, const platform::Dictionary& body);
Response error(int status, std::string text);
// 503 with "Retry-After: 1": the store's queue is full, or a request waited
// too long for a worker.
Response busy();
// The reply to a request the store failed: 503 (with Retry-After) when the
// store could not be reached, else 500 (a call that reached it and got no
// answer among them: it may have made its change); the failure logged.
Response failed(const platform::Error& failure);
// A POST of the API, of a file list or of a key exchange that another
// site's page could make its visitor's browser send without asking first
// (no preflight): a body not declared JSON, or an "Origin" that is not
// `publicUrl`'s. It is refused before anything is spent.
std::optional<Response> refusedFromAnotherSite(const Request& request, const std::string& publicUrl);

// --- keys and secrets -------------------------------------------------------------

// A device-to-device key whose receiver completed: the transfer is over,
// and the key answers as one that no longer works (its owner alone still
// learns that it was received).
bool delivered(const KeyRecord& key);
// Whether `text` (already trimmed) can be a key: UTF-8 text of 1 to 64
// bytes without control characters.
bool isKeyText(std::string_view text);
platform::Bytes saltedDigest(const platform::Bytes& salt, const std::string& password);
std::string tokenDigest(const std::string& token);
// Bytes of exactly `size` in b64u, or nothing.
std::optional<platform::Bytes> b64uOfSize(const platform::Value& value, size_t size);

// --- an API call -------------------------------------------------------------------

// Who may call an endpoint: anyone, a device by its password (Basic), or a
// device by its bearer token.
enum class Access { open, device, token };

struct Call {
  const Request& request;
  std::string deviceId;
  std::string secret;  // the bearer token of token endpoints
  std::string key;
  const platform::Dictionary& body;
  // What a keyed endpoint's look-up holds of the budgets.
  KeyBudgets::Hold* hold = nullptr;
};
// A reply, or the store's failure (answered by failed()).
using Reply = platform::Result<Response>;

// --- the context -------------------------------------------------------------------

struct ServiceContext {
  const ServerSettings& settings;
  const ServerClock& clock;
  Store& store;
  BlockingWork& storeWork;
  // The file server: the loop's own, and as the store workers reach it.
  Transfers& loopTransfers;
  PostedTransfers& transfers;
  KeyBudgets& budgets;
  // Requests refused by a limit here (429), for /metrics.
  std::atomic<uint64_t>& limitedRequests;

  // Runs `check` on a store worker and hands what it answers to `then` on
  // the loop; a request that finds the queue full, or waits past
  // longest_queue_wait_seconds, is answered busy() instead (at that wait,
  // even while every worker is busy). `Answer` is made from a Response.
  // The loop's own.
  template <class Answer, class Check, class Then>
  void checkOnStoreWorker(Check check, Then then) const;
  // What a worker answers instead of starting work queued at `queued` that
  // waited too long.
  std::optional<Response> tooLate(ServerEnv::TimePoint queued) const;

  // 429 with "Retry-After: <seconds>", counted as limited.
  Response limited(int seconds) const;
  // limited(seconds), or nothing when `seconds` is 0.
  std::optional<Response> refusedFor(int seconds) const;

  // The device the credentials name for `access` ("" when they name none).
  platform::Result<std::string> authenticate(Access access, const platform::Credentials& credentials) const;

  // A key look-up's hold on the budgets (KeyBudgets::lookUp): refused, or
  // holding what a wrong key costs until the call settles it as wrong or
  // found (or drops it: given back).
  KeyBudgets::Hold lookUp(const std::string& address, const std::string& deviceId, const std::string& key,
                          KeyBudgets::Spend spend = KeyBudgets::Spend::lookup) const;
  // A keyed call's look-up found `key`, or its key was wrong.
  void foundKey(Call& call, const std::string& key) const;
  static void wrongKey(Call& call) { call.hold->wrong(); }
  // The live key that `text` names (a key, or a link to one), if any.
  platform::Result<std::optional<KeyRecord>> liveKey(const std::string& text) const;
  // The live key a keyed call names, when `answered` says the caller is
  // answered about it: its look-up settled as found. Otherwise nothing, and
  // a wrong key spent: a key the caller is not answered about reads like no
  // key at all.
  platform::Result<std::optional<KeyRecord>> keyForCall(
      Call& call, const std::function<bool(const KeyRecord&)>& answered) const;
};

template <class Answer, class Check, class Then>
void ServiceContext::checkOnStoreWorker(Check check, Then then) const {
  // Answered once: by the worker's completion, or busy() when it is late
  // or refused.
  auto answer = std::make_shared<Then>(std::move(then));
  const bool taken = storeWork.tryRun(
      [this, check = std::move(check), queued = clock.monotonicNow()]() mutable -> Answer {
        if (auto late = tooLate(queued)) return Answer(std::move(*late));
        return check();
      },
      [answer](Answer checked) { (*answer)(std::move(checked)); }, [answer] { (*answer)(Answer(busy())); });
  if (!taken) (*answer)(Answer(busy()));
}

}  // namespace fvserver::keyservice
