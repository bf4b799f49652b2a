#include "server/keys/FileListMessages.h"

#include <variant>

#include "platform/core/Json.h"
#include "platform/core/Log.h"

namespace fvserver::keyservice {

void FileListMessages::handle(Side side, const std::shared_ptr<Exchange>& exchange) {
  exchange->setLogName(side == Side::sender ? "send" : "recv");
  if (auto refused = refusedFromAnotherSite(exchange->request(), context_.settings.publicUrl)) {
    return exchange->respond(std::move(*refused));
  }
  // Read and checked on a store worker; the transfer's part on the loop.
  struct Admitted {
    std::string deviceId;
    platform::Dictionary message;
    // A receive's look-up, settled once the transfer answers (null for a sender).
    std::shared_ptr<KeyBudgets::Hold> hold;
  };
  using Checked = std::variant<Response, Admitted>;
  context_.checkOnStoreWorker<Checked>(
      [this, side, request = exchange->request()]() -> Checked {
        auto value = platform::jsonDecode(request.body, platform::JsonReadOptions(platform::JsonRead::Default, 16));
        if (!value || !value->isDictionary()) return error(400, "the body is not a JSON object");
        auto deviceId =
            context_.authenticate(Access::device, platform::parseAuthorization(request.header("Authorization")));
        if (!deviceId) return failed(deviceId.error());
        if (deviceId->empty()) return error(401, "unauthorized");
        std::shared_ptr<KeyBudgets::Hold> hold;
        if (side == Side::receiver) {
          // A receive's first message looks the key up; the later ones of
          // the same receive (they carry the receiver's file sizes) spend
          // nothing unless the key turns out wrong.
          const auto spend = value->asDictionary().get("file").isArray() ? KeyBudgets::Spend::nothing
                                                                           : KeyBudgets::Spend::lookup;
          const std::string key = value->asDictionary().get("key").asString().str();
          hold = std::make_shared<KeyBudgets::Hold>(context_.lookUp(request.clientAddress, *deviceId, key, spend));
          if (auto refused = context_.refusedFor(hold->refusedFor())) return std::move(*refused);
        }
        return Admitted{std::move(*deviceId), value->asDictionary(), std::move(hold)};
      },
      [this, exchange, side](Checked checked) {
        if (auto* refused = std::get_if<Response>(&checked)) return exchange->respond(std::move(*refused));
        auto& admitted = std::get<Admitted>(checked);
        auto answer = [this, exchange, hold = admitted.hold](FileListReply reply) {
          if (hold && reply.status == 200) {
            if (reply.body.get("state").asString() == "wrong_key") {
              hold->wrong();
            } else {
              hold->found(reply.body.get("key").asString().str(), context_.clock.monotonicNow());
            }
          }
          exchange->respond(json(reply.status, reply.body));
        };
        // A receive's download token is drawn from the random source, which
        // throws std::runtime_error when the system's generator fails.
        try {
          context_.loopTransfers.fileListMessage(side, admitted.deviceId, admitted.message, std::move(answer));
        } catch (const std::runtime_error& failure) {
          platform::logf("ferrovane-server: %@", printable(failure.what()));
          exchange->respond(error(500, "the server failed"));
        }
      });
}

}  // namespace fvserver::keyservice
