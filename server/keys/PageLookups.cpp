#include "server/keys/PageLookups.h"

#include <variant>

#include "platform/core/Data.h"
#include "platform/core/Log.h"
#include "platform/security/Random.h"

namespace fvserver::keyservice {

web::WebSite::Keys PageLookups::keys(BlockingWork& disk) {
  Transfers& transfers = context_.loopTransfers;
  return {.find = [this](const std::string& address, const std::string& key, web::WebSite::LookupCost cost,
                         std::function<void(web::WebSite::Found)> done) { find(address, key, cost, std::move(done)); },
          .receive = [this](const platform::Dictionary& message,
                            std::function<void(FileListReply)> reply) { receive(message, std::move(reply)); },
          .relayed = [&transfers](std::shared_ptr<Exchange> exchange, const std::string& token,
                                  size_t index) { transfers.get(std::move(exchange), token, index); },
          .holdsFromStart = [&transfers](const std::string& token,
                                         size_t index) { return transfers.holdsFromStart(token, index); },
          .disk = &disk};
}

void PageLookups::find(const std::string& address, const std::string& key, web::WebSite::LookupCost cost,
                       std::function<void(web::WebSite::Found)> done) {
  using Found = web::WebSite::Found;
  using Checked = std::variant<Response, Found>;
  context_.checkOnStoreWorker<Checked>(
      [this, address, key, cost]() -> Checked {
        Found found;
        const auto spend =
            cost == web::WebSite::LookupCost::spend ? KeyBudgets::Spend::lookup : KeyBudgets::Spend::nothing;
        KeyBudgets::Hold hold = context_.lookUp(address, "", key, spend);
        if (auto refused = context_.refusedFor(hold.refusedFor())) return std::move(*refused);
        auto record = context_.liveKey(key);
        if (!record) return failed(record.error());
        if (!*record) {
          hold.wrong();
          return found;
        }
        // A device-to-device key already received: its link was right, and
        // the page says the transfer is over rather than that the key is
        // wrong (the hold, left unsettled, gives back what it took).
        if (delivered(**record)) {
          found.ended = true;
          return found;
        }
        hold.found((*record)->key, context_.clock.monotonicNow());
        found.record = std::move(*record);
        return found;
      },
      [done = std::move(done)](Checked checked) {
        if (auto* refused = std::get_if<Response>(&checked)) return done(Found{std::move(*refused), std::nullopt});
        done(std::get<Found>(std::move(checked)));
      });
}

// The pages receive device-to-device keys as one device of their own; its
// sender asks the key server who received (the peer's device id) and is told
// "Web browser". Made once (at start, as the store is read then), shared by
// the instances of one store; its password is thrown away.
void PageLookups::addBrowserDevice() {
  const std::string id(web::kBrowserDeviceId);
  auto existing = context_.store.device(id);
  if (existing && *existing) return;
  DeviceRecord device;
  device.id = id;
  device.salt = platform::toBytes(platform::randomHex(16));
  device.passwordDigest = saltedDigest(device.salt, platform::randomHex(32));
  device.record.set("profile_name", "Web browser");
  device.record.set("model_number", "Web browser");
  device.record.set("os_type", "web");
  // Another instance may have made it meanwhile; a store that fails now
  // leaves the browsers' receives unnamed until the next start.
  if (auto inserted = context_.store.insertDevice(device); !inserted) {
    platform::logf("ferrovane-server: the browsers' device: %@", printable(inserted.error().localizedDescription()));
  }
}

void PageLookups::receive(const platform::Dictionary& message, std::function<void(FileListReply)> reply) {
  // The file server draws the browser's download token from the random
  // source, which throws std::runtime_error when the system's generator
  // fails: answered as the file server's failure.
  try {
    context_.loopTransfers.fileListMessage(Side::receiver, std::string(web::kBrowserDeviceId), message, reply);
  } catch (const std::runtime_error& failure) {
    platform::logf("ferrovane-server: %@", printable(failure.what()));
    reply({500, platform::Dictionary{{"error", "the server failed"}}});
  }
}

}  // namespace fvserver::keyservice
