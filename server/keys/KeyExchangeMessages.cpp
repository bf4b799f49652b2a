/*
 * Checks each key-exchange message on a store worker, then hands it to the KeyExchanges mailbox on
 * the loop. handle() refuses a request from another site and sends the body to check(). check()
 * parses it, authenticates the device, spends the look-up budget, loads the live key and picks the
 * side's role, and the mailbox's reply becomes the JSON response. A receiver's answer or failure
 * report also spends one guess from a per-device and a per-address limiter, guarded by
 * guessesMutex_, and each completed exchange gives one back. A failure the mailbox takes in ends
 * the key through endExchangedKey.
 */
#include "server/keys/KeyExchangeMessages.h"

#include <algorithm>
#include <chrono>
#include <variant>

#include "platform/core/Json.h"
#include "platform/core/Log.h"

namespace fvserver::keyservice {
namespace {

// A receiver's answers in key exchanges a device, and an address, make an
// hour.
constexpr double kExchangeGuessesPerHour = 10;
// Each is the hourly allowance of one RateLimiter, counted under separate keys: "d:" plus the
// device id, and "a:" plus the address group.
constexpr double kAddressExchangeGuessesPerHour = 30;

}  // namespace

KeyExchangeMessages::KeyExchangeMessages(boost::asio::io_context& io, const ServiceContext& context)
    : context_(context),
      exchanges_(
          io, context.clock.env(), context.settings.pairingWaitSeconds,
          [this](const std::string& key, const std::string& storageId, std::function<void()> then) {
            // The mailbox's failure callback runs the key's store removal first, and calls `then`,
            // which answers the reporting side, only after that.
            endExchangedKey(key, storageId, std::move(then));
          },
          [this](const std::string& receiver, const std::string& address) {
            // Completion gives one guess back to the receiver that took part; the "d:" and "a:"
            // keys here must match the ones spendGuess builds, or the refund lands on a bucket
            // nothing spends from.
            deviceGuesses_.giveBack("d:" + receiver);
            addressGuesses_.giveBack("a:" + addressGroup(address));
          }),
      deviceGuesses_(kExchangeGuessesPerHour, std::chrono::hours(1)),
      addressGuesses_(kAddressExchangeGuessesPerHour, std::chrono::hours(1)) {}

void KeyExchangeMessages::handle(const std::shared_ptr<Exchange>& exchange) {
  exchange->setLogName("files/exchange");
  if (auto refused = refusedFromAnotherSite(exchange->request(), context_.settings.publicUrl)) {
    return exchange->respond(std::move(*refused));
  }
  using Checked = std::variant<Response, KeyExchanges::Post>;
  // The init-capture copies the request, so the worker reads its own copy while the exchange stays
  // on the loop.
  context_.checkOnStoreWorker<Checked>([this, request = exchange->request()] { return check(request); },
                                       [this, exchange](Checked checked) {
                                         if (auto* refused = std::get_if<Response>(&checked)) {
                                           return exchange->respond(std::move(*refused));
                                         }
                                         // The mailbox's reply, whether it comes at once or after
                                         // a wait, is turned into the JSON response.
                                         exchanges_.post(std::get<KeyExchanges::Post>(std::move(checked)),
                                                         [exchange](KeyExchanges::Reply reply) {
                                                           exchange->respond(json(reply.status, reply.body));
                                                         });
                                       });
}

std::variant<Response, KeyExchanges::Post> KeyExchangeMessages::check(const Request& request) {
  auto value = platform::jsonDecode(request.body, platform::JsonReadOptions(platform::JsonRead::Default, 4));
  if (!value || !value->isDictionary()) return error(400, "the body is not a JSON object");
  const platform::Dictionary& body = value->asDictionary();
  const platform::Value& step = body.get("step");
  const platform::Value& message = body.get("message");
  const platform::Value& ended = body.get("failed");
  // "key" must be text; "step", "message" and "failed" may be absent, and otherwise must be an
  // integer, text and a boolean.
  if (!body.get("key").isString() || (!step.isNull() && !step.isInt()) ||
      (!message.isNull() && !message.isString()) || (!ended.isNull() && !ended.isBool())) {
    return error(400, "an exchange message needs \"key\", and \"step\" a number, \"message\" text");
  }
  // Refused before anything is spent: no message of the format is near it.
  if (message.isString() && message.asString().size() > KeyExchanges::kMostMessageBytes) {
    return error(413, "the message is too long");
  }
  auto deviceId = context_.authenticate(Access::token, platform::parseAuthorization(request.header("Authorization")));
  if (!deviceId) return failed(deviceId.error());
  if (deviceId->empty()) return error(401, "unauthorized");
  KeyExchanges::Post post;
  post.deviceId = *deviceId;
  post.address = request.clientAddress;
  // An absent step counts as 0, and any other is clamped to -1..4: a step of 9 becomes 4 and -3
  // becomes -1, and the mailbox refuses both, since a sender may post only 1 or 3 and a receiver
  // only 0 or 2.
  post.step = step.isInt() ? static_cast<int>(std::clamp<int64_t>(step.asInt(), -1, 4)) : 0;
  if (message.isString()) post.message = message.asString().str();
  post.failed = ended.isBool() && ended.asBool();
  // An exchange's first message looks the key up; a side that
  // posts again (it waits on) spends nothing unless the key is wrong.
  const auto spend =
      post.step == 0 || (post.step == 1 && post.message) ? KeyBudgets::Spend::lookup : KeyBudgets::Spend::nothing;
  KeyBudgets::Hold hold = context_.lookUp(request.clientAddress, *deviceId, body.get("key").asString().str(), spend);
  if (auto refused = context_.refusedFor(hold.refusedFor())) return std::move(*refused);
  auto record = context_.liveKey(body.get("key").asString().str());
  if (!record) return failed(record.error());
  // A delivered key gets the same 404 as a missing one, and both spend a wrong key from the hold.
  if (!*record || delivered(**record)) {
    hold.wrong();
    return error(404, "no such key");
  }
  // The key is recorded as found before the parked and instance checks, so those refusals are not
  // counted as wrong keys.
  hold.found((*record)->key, context_.clock.monotonicNow());
  if ((*record)->parked) return error(409, "a parked key has no exchange");
  // The mailbox is held by the instance that holds the key: both sides
  // are sent there, whichever instance of one name they reached.
  if ((*record)->instance != context_.settings.publicUrl) {
    // The other instance's API base is given twice: as "server" in the body and as the Location
    // header.
    const std::string there = (*record)->instance + std::string(kApiPrefix.substr(1));
    Response elsewhere = json(421, {{"error", "the key's exchange is held by another instance"}, {"server", there}});
    elsewhere.headers.push_back({"Location", there});
    return elsewhere;
  }
  post.key = (*record)->key;
  post.storageId = (*record)->storageId;
  post.expiresTime = (*record)->expiresTime;
  // The key's owner is the sender; every other authenticated device is a receiver.
  post.role = (*record)->ownerDeviceId == *deviceId ? KeyExchanges::Role::sender : KeyExchanges::Role::receiver;
  // A receiver's answer is its guess at the secret part; its report of
  // a failure ends the key as a wrong guess does, and costs the same.
  if (post.role == KeyExchanges::Role::receiver && (post.message || post.failed)) {
    // A nonzero wait from spendGuess becomes the refusal; a post with neither a message nor a
    // failure, such as a receiver's step 0 wait, spends no guess.
    if (auto refused = context_.refusedFor(spendGuess(*deviceId, request.clientAddress))) return std::move(*refused);
  }
  return post;
}

// Both limiters are read before either is spent, so a refusal from one leaves the other untouched;
// the mutex keeps two workers from both passing on the last guess left.
int KeyExchangeMessages::spendGuess(const std::string& deviceId, const std::string& address) {
  const auto now = context_.clock.monotonicNow();
  const std::string device = "d:" + deviceId;
  const std::string group = "a:" + addressGroup(address);
  platform::MutexLock lock(guessesMutex_);
  const int wait = std::max(deviceGuesses_.retryAfter(device, now), addressGuesses_.retryAfter(group, now));
  if (wait > 0) return wait;
  deviceGuesses_.spend(device, now);
  addressGuesses_.spend(group, now);
  return 0;
}

void KeyExchangeMessages::endExchangedKey(const std::string& key, const std::string& storageId,
                                          std::function<void()> then) {
  // The removal runs on a store worker; the loop part then drops the key's transfers and answers
  // through `then` whatever the removal returned, since its bool is ignored.
  context_.storeWork.run(
      [this, storageId]() -> bool {
        // On a full disk too: the ballast is released first if need be.
        context_.transfers.makeRoom();
        auto removed = context_.store.removeKeyWithStorageId(storageId);
        if (!removed) {
          platform::logf("ferrovane-server: a failed exchange's key: %@",
                         printable(removed.error().localizedDescription()));
        }
        return removed.ok();
      },
      [this, key, storageId, then = std::move(then)](bool) {
        context_.loopTransfers.remove(key, storageId);
        then();
      });
}

}  // namespace fvserver::keyservice
