#include "server/keys/PushEndpoints.h"

#include <algorithm>
#include <variant>
#include <vector>

#include "platform/core/Log.h"
#include "platform/core/Strings.h"
#include "platform/core/Try.h"
#include "platform/core/Url.h"
#include "server/keys/NearbyAndFriends.h"

namespace fvserver::keyservice {
namespace {

// A pushed key sealed to the target's public key (docs/e2e.md, "The pushed
// key"): the server relays it as bytes of exactly this size and reads
// nothing in it.
constexpr size_t kSealedPushBytes = 1 + 16 + 6 + 48;

// What a poll asks ("push_id", "wait" in seconds, "ack" as ids with commas).
struct PollQuery {
  std::string pushId;
  std::vector<int64_t> acknowledged;
  double wait = 0;
};

// A poll waits push_poll_seconds, or less when it asks: 0 only
// acknowledges and reads.
PollQuery pollQueryOf(std::string_view target, double longestWait) {
  const size_t mark = target.find('?');
  auto query = platform::parseQuery(mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1));
  PollQuery poll;
  poll.wait = longestWait;
  for (const auto& item : query.value_or(std::vector<platform::QueryItem>{})) {
    if (item.name == "push_id" && item.value) poll.pushId = *item.value;
    if (item.name == "wait" && item.value) {
      auto asked = platform::parseDouble(*item.value);
      if (asked && *asked >= 0) poll.wait = std::min(poll.wait, *asked);
    }
    if (item.name == "ack" && item.value) {
      for (const auto& piece : platform::split(*item.value, ",")) {
        auto id = platform::parseInt64(piece);
        if (id && *id > 0 && poll.acknowledged.size() < PushChannels::kMostAcknowledgements) {
          poll.acknowledged.push_back(*id);
        }
      }
    }
  }
  return poll;
}

}  // namespace

PushEndpoints::PushEndpoints(boost::asio::io_context& io, const ServiceContext& context)
    : context_(context),
      pushes_(context.settings.pushesPerMinute, std::chrono::seconds(60)),
      channels_(io, context.settings, context.store, context.storeWork, context.clock.sharedEnv()) {}

void PushEndpoints::listenForPushes() {
  subscription_ = context_.store.listenForPushes([&channels = channels_](const std::string& deviceId) {
    channels.pushed(deviceId);
  });
}

// Authenticated as the API is (its bearer token), naming the push id it
// registered through device/update ("push_id" in the query), on a store
// worker; then held on the loop.
void PushEndpoints::handlePoll(const std::shared_ptr<Exchange>& exchange) {
  exchange->setLogName("push/poll");
  using Checked = std::variant<Response, std::string>;
  PollQuery poll = pollQueryOf(exchange->request().target, context_.settings.pushPollSeconds);
  context_.checkOnStoreWorker<Checked>(
      [this, request = exchange->request(), pushId = poll.pushId]() -> Checked {
        auto deviceId =
            context_.authenticate(Access::token, platform::parseAuthorization(request.header("Authorization")));
        if (!deviceId) return failed(deviceId.error());
        if (deviceId->empty()) return error(401, "unauthorized");
        auto device = context_.store.device(*deviceId);
        if (!device) return failed(device.error());
        const std::string registered = *device ? (*device)->record.get("push_id").asString().str() : "";
        if (registered.empty()) return error(403, "no push id is registered for this device (device/update)");
        if (pushId != registered) return error(403, "that push id is not this device's");
        return std::move(*deviceId);
      },
      [this, exchange, wait = poll.wait, acknowledged = std::move(poll.acknowledged)](Checked checked) mutable {
        if (auto* refused = std::get_if<Response>(&checked)) return exchange->respond(std::move(*refused));
        channels_.poll(exchange, std::get<std::string>(checked), std::move(acknowledged), wait);
      });
}

// Only a key's owner pushes it, and only to a device its friend search
// named to it within kReachSeconds, or by the handle a nearby search gave it
// within kNearbyHandleSeconds; any other device reads like one that does not
// exist. A push from one that is not a friend says so to the target. The
// push waits in the store until the target acknowledges it or the key ends,
// and the target's open channels, here or on another instance, are told at
// once.
Reply PushEndpoints::pushKey(Call& call) {
  Store& store = context_.store;
  auto key = FERRO_TRY(context_.keyForCall(call, [&](const KeyRecord& record) {
    return record.ownerDeviceId == call.deviceId && !delivered(record);
  }));
  if (!key) return error(404, "no such key");
  const platform::Value& targetValue = call.body.get("target_device_id");
  if (!targetValue.isString() || targetValue.asString().empty() || targetValue.asString().size() > 64) {
    return error(400, "\"target_device_id\" is missing");
  }
  const std::string named = targetValue.asString().str();
  // The key's secret sealed to the target's public key: opaque bytes of
  // the one size the format has, relayed as they came.
  platform::Bytes sealed;
  if (const platform::Value& given = call.body.get("sealed"); !given.isNull()) {
    auto bytes = b64uOfSize(given, kSealedPushBytes);
    if (!bytes) return error(400, "\"sealed\" must be 71 bytes in b64u");
    sealed = std::move(*bytes);
  }
  if (int wait = pushes_.spendIfAllowed("d:" + call.deviceId, context_.clock.monotonicNow()); wait > 0) {
    return context_.limited(wait);
  }
  const int64_t now = context_.clock.unixNow();
  // A handle stands for its device to the searcher it was given to, and
  // only while it is young.
  std::string target = named;
  if (named.starts_with(kNearbyHandlePrefix)) {
    auto handle = FERRO_TRY(store.nearbyHandle(named));
    if (!handle || handle->searcher != call.deviceId || handle->issued < now - kNearbyHandleSeconds) {
      return error(404, "no such device");
    }
    target = handle->target;
  }
  std::optional<DeviceRecord> device;
  if (target != call.deviceId) {
    FERRO_TRY(device, store.device(target));
  }
  bool befriended = false;
  if (device) {
    FERRO_TRY(befriended, store.mayReach(call.deviceId, target, now - kReachSeconds));
  }
  if (!device || (!befriended && target == named)) return error(404, "no such device");
  // A device without a push id has nothing to hear pushes with: the key
  // reaches no device, as the reply without "received_device_id" says.
  if (device->record.get("push_id").asString().empty()) return json(200, {});
  auto sender = FERRO_TRY(store.device(call.deviceId));
  std::string name = sender ? sender->record.get("profile_name").asString().str() : "";
  if (name.empty() && sender) name = sender->record.get("model_number").asString().str();
  PushRecord push;
  push.targetDeviceId = target;
  push.key = key->key;
  push.storageId = key->storageId;
  push.fromDeviceId = call.deviceId;
  push.alert = "A key from " + name + (befriended ? "" : std::string(kNotAFriendAlert));
  push.createdTime = now;
  push.sealed = std::move(sealed);
  // The target's queue is shared out, so that no sender, nor any number of
  // devices it has not named itself, fills it for its friends.
  const ServerSettings& settings = context_.settings;
  const PushQueueLimits limits{.perTarget = settings.maxQueuedPushesPerDevice,
                               .perSender = settings.maxQueuedPushesPerSender,
                               .fromStrangers = settings.maxQueuedStrangerPushes,
                               .knownSince = now - kReachSeconds};
  auto queued = FERRO_TRY(store.queuePush(push, limits, now));
  if (!queued) {
    ++context_.limitedRequests;
    Response refused = error(429, "the device has too many pushes waiting");
    refused.headers.push_back({"Retry-After", "60"});
    return refused;
  }
  if (auto announced = store.announcePush(target); !announced) {
    // Queued all the same: the target hears of it when it next connects.
    platform::logf("ferrovane-server: push: %@", printable(announced.error().localizedDescription()));
  }
  channels_.pushed(target);
  return json(200, {{"received_device_id", named}});
}

}  // namespace fvserver::keyservice
