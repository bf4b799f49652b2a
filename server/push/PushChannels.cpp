/*
 * Holds the long-polls devices keep open, grouped by device id on the server's loop. poll() builds
 * a channel from the request, registers it (answering the device's oldest poll empty once past the
 * limit), arms its wait timer and starts a read. deliver() hands the acknowledged ids to a store
 * worker, which removes them and reads what is still pending; the result comes back on the loop,
 * where send() answers the poll and drops the channel. pushed() posts a re-read of one device's
 * channels, or of every channel, onto the loop. Callbacks hold channels by weak pointer, so a
 * result for a channel already gone is dropped and its pushes stay queued.
 */
#include "server/push/PushChannels.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include <boost/asio/post.hpp>

#include "platform/core/Json.h"
#include "platform/core/Log.h"
#include "platform/security/Encoding.h"
#include "server/base/ServerClock.h"

namespace fvserver {
namespace {

// Pushes one message carries at most (the rest follow once these are
// acknowledged).
constexpr size_t kPushesPerMessage = 20;

}  // namespace

// Shared ownership lets a store completion keep the object alive through self = shared_from_this()
// while the read runs on a worker.
class PushChannels::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(boost::asio::io_context& io, const ServerSettings& settings, Store& store, BlockingWork& storeWork,
       std::shared_ptr<ServerEnv> env)
      : io_(io),
        settings_(settings),
        clock_(std::move(env), settings.testClockOffsetSeconds),
        store_(store),
        storeWork_(storeWork) {}

  // reading and again merge overlapping requests: a deliver during a read only sets again, and the
  // completion reads once more. gone is set by remove() and makes later reads and timer callbacks
  // return without doing anything.
  struct Channel {
    Channel(ServerEnv& env, boost::asio::io_context& io) : timer(env, io) {}
    std::string deviceId;
    std::shared_ptr<Exchange> poll;  // until answered
    ServerTimer timer;  // the poll's wait
    std::vector<int64_t> acknowledged;  // to forget before the next read
    std::vector<int64_t> forgetting;    // handed to the read under way
    bool reading = false;
    bool again = false;
    bool waitOver = false;  // a poll that answers with what its read found
    bool gone = false;
  };

  void add(const std::shared_ptr<Channel>& channel) {
    auto& channels = byDevice_[channel->deviceId];
    // The max with 1 keeps one channel allowed even when the setting is 0. With a limit of 2 and
    // two channels open, the front (oldest) one is removed and answered empty before the new one
    // is appended.
    while (!channels.empty() && channels.size() >= std::max<size_t>(settings_.maxPushChannelsPerDevice, 1)) {
      auto oldest = channels.front();
      remove(oldest);
      end(oldest);
    }
    // The device's entry is looked up again because remove() erases it once it is empty.
    byDevice_[channel->deviceId].push_back(channel);
  }

  // This does not answer the poll; callers answer or drop it themselves. Cancelling the timer
  // keeps the wait from ending a channel that is already gone.
  void remove(const std::shared_ptr<Channel>& channel) {
    channel->gone = true;
    channel->timer.cancel();
    auto found = byDevice_.find(channel->deviceId);
    if (found == byDevice_.end()) return;
    std::erase(found->second, channel);
    if (found->second.empty()) byDevice_.erase(found);
  }

  // Answers a poll with nothing.
  void end(const std::shared_ptr<Channel>& channel) {
    // Clearing poll before responding means a poll is answered at most once, whichever path
    // reaches it first.
    if (auto exchange = std::exchange(channel->poll, nullptr)) {
      exchange->respond(Response{200, {}, message({}), "application/json"});
    }
  }

  // Reads what the store holds for the channel's device (after forgetting
  // what it acknowledged) and answers the poll with it.
  void deliver(const std::shared_ptr<Channel>& channel) {
    if (channel->gone) return;
    if (channel->reading) {
      channel->again = true;
      return;
    }
    channel->reading = true;
    channel->again = false;
    // One statement forgets at most kMostRemovedPushes; the rest go with the next read.
    const size_t taking = std::min(channel->acknowledged.size(), kMostRemovedPushes);
    channel->forgetting.assign(channel->acknowledged.begin(), channel->acknowledged.begin() + taking);
    channel->acknowledged.erase(channel->acknowledged.begin(), channel->acknowledged.begin() + taking);
    // Ids left over from the cap set again, so the completion starts another read that forgets the
    // next batch.
    if (!channel->acknowledged.empty()) channel->again = true;
    std::weak_ptr<Channel> weak = channel;
    const bool taken = storeWork_.tryRun(
        [&store = store_, clock = clock_, deviceId = channel->deviceId,
         acknowledged = channel->forgetting]() -> std::optional<std::vector<PushRecord>> {
          // A failed removal is only logged; the read still goes ahead, so the device hears those
          // pushes again.
          if (auto removed = store.removePushes(deviceId, acknowledged); !removed) {
            // Still queued: sent again, and acknowledged again.
            platform::logf("ferrovane-server: push: %@", printable(removed.error().localizedDescription()));
          }
          auto pending = store.pendingPushes(deviceId, clock.unixNow(), kPushesPerMessage);
          if (!pending) {
            platform::logf("ferrovane-server: push: %@", printable(pending.error().localizedDescription()));
            return std::nullopt;
          }
          return std::move(pending).value();
        },
        [self = shared_from_this(), weak](std::optional<std::vector<PushRecord>> pushes) {
          auto channel = weak.lock();
          if (!channel || channel->gone) return;
          channel->reading = false;
          channel->forgetting.clear();
          // A failed read goes through retry(): polls that do not wait end there, waiting ones
          // stay open.
          if (!pushes) return self->retry(channel);
          self->send(channel, std::move(*pushes));
          // send() removes the channel whenever it answers, so this second read only happens when
          // the poll is still waiting.
          if (channel->again) self->deliver(channel);
        });
    if (!taken) {
      channel->reading = false;
      // Written with the next read.
      channel->acknowledged.insert(channel->acknowledged.begin(), channel->forgetting.begin(),
                                   channel->forgetting.end());
      channel->forgetting.clear();
      retry(channel);
    }
  }

  // A read refused (the workers' queue full) or failed: a poll that waits
  // keeps its own timer and asks again with the next push; one that does
  // not ends now.
  void retry(const std::shared_ptr<Channel>& channel) {
    if (channel->waitOver) {
      remove(channel);
      end(channel);
    }
  }

  void send(const std::shared_ptr<Channel>& channel, std::vector<PushRecord> pushes) {
    // An empty result leaves a waiting poll open. A poll that does not wait (wait=0) is answered
    // even when the list is empty.
    if ((pushes.empty() && !channel->waitOver) || !channel->poll) return;
    sent_ += pushes.size();
    auto exchange = std::exchange(channel->poll, nullptr);
    // The channel is removed before the response is written, so nothing can deliver to it after it
    // has answered.
    remove(channel);
    exchange->respond(Response{200, {}, message(pushes), "application/json"});
  }

  void pushed(const std::string& deviceId) {
    if (deviceId.empty()) {
      // An empty device id re-reads every channel of every device.
      for (auto& [device, channels] : byDevice_) {
        for (auto channel : std::vector(channels)) deliver(channel);
      }
      return;
    }
    auto found = byDevice_.find(deviceId);
    if (found == byDevice_.end()) return;
    // The copy matters because deliver() can remove channels from this vector through retry().
    for (auto channel : std::vector(found->second)) deliver(channel);
  }

  size_t open() const {
    size_t count = 0;
    for (const auto& [device, channels] : byDevice_) count += channels.size();
    return count;
  }

  boost::asio::io_context& io_;
  const ServerSettings& settings_;
  const ServerClock clock_;
  Store& store_;
  BlockingWork& storeWork_;
  // Each device's channels are kept oldest first; a device's entry goes away when its last channel
  // does.
  std::map<std::string, std::vector<std::shared_ptr<Channel>>> byDevice_;
  // This counts pushes carried in answers, not the messages that carried them.
  uint64_t sent_ = 0;
};

PushChannels::PushChannels(boost::asio::io_context& io, const ServerSettings& settings, Store& store,
                           BlockingWork& storeWork, std::shared_ptr<ServerEnv> env)
    : impl_(std::make_shared<Impl>(io, settings, store, storeWork, std::move(env))) {}

PushChannels::~PushChannels() { closeAll(); }

void PushChannels::closeAll() {
  // The map is copied because remove() erases entries from it. Polls are dropped here, not
  // answered.
  for (auto& [device, channels] : std::map(impl_->byDevice_)) {
    for (auto& channel : channels) {
      impl_->remove(channel);
      if (auto exchange = std::exchange(channel->poll, nullptr)) exchange->drop();
    }
  }
}

void PushChannels::poll(const std::shared_ptr<Exchange>& exchange, const std::string& deviceId,
                        std::vector<int64_t> acknowledged, double waitSeconds) {
  auto channel = std::make_shared<Impl::Channel>(impl_->clock_.env(), impl_->io_);
  channel->deviceId = deviceId;
  channel->poll = exchange;
  // Sorting and removing duplicates come before the cap, so the smallest 100 distinct ids are
  // kept: 101 distinct ids lose the largest one.
  std::ranges::sort(acknowledged);
  acknowledged.erase(std::unique(acknowledged.begin(), acknowledged.end()), acknowledged.end());
  if (acknowledged.size() > kMostAcknowledgements) acknowledged.resize(kMostAcknowledgements);
  channel->acknowledged = std::move(acknowledged);
  channel->waitOver = waitSeconds <= 0;
  impl_->add(channel);
  if (!channel->waitOver) {
    // The conversion truncates: 2.5 s gives 2500 ms, and 0.0004 s gives 0 ms.
    channel->timer.expiresAfter(std::chrono::milliseconds(static_cast<int64_t>(waitSeconds * 1000)));
    channel->timer.asyncWait(
        [weak = std::weak_ptr<Impl>(impl_), held = std::weak_ptr<Impl::Channel>(channel)](auto error) {
          auto impl = weak.lock();
          auto channel = held.lock();
          if (!impl || !channel || error || channel->gone) return;
          impl->remove(channel);
          impl->end(channel);
        });
  }
  // A waiting poll also reads at once, so pushes already queued answer it without waiting for a
  // new one.
  impl_->deliver(channel);
}

size_t PushChannels::openChannels() const { return impl_->open(); }
uint64_t PushChannels::pushesSent() const { return impl_->sent_; }

void PushChannels::pushed(const std::string& deviceId) {
  // Posting moves the work onto the loop, which makes this callable from any thread. The weak
  // pointer makes a post that outlives the object do nothing.
  boost::asio::post(impl_->io_, [weak = std::weak_ptr<Impl>(impl_), deviceId] {
    if (auto impl = weak.lock()) impl->pushed(deviceId);
  });
}

std::string PushChannels::message(const std::vector<PushRecord>& pushes) {
  platform::Array list;
  for (const auto& push : pushes) {
    platform::Dictionary item;
    item.set("id", push.id);
    item.set("akey", push.key);
    item.set("alert", push.alert);
    // An alert ending with kNotAFriendAlert marks a stranger's push; any other alert reads as a
    // friend's.
    item.set("friend", !std::string_view(push.alert).ends_with(kNotAFriendAlert));
    if (!push.sealed.empty()) {
      // sealed is sent only when present, as URL-safe base64 without padding.
      item.set("sealed", platform::base64Encode(push.sealed, platform::Base64Alphabet::UrlSafe,
                                                platform::Base64Padding::Unpadded));
    }
    list.emplace_back(std::move(item));
  }
  platform::Dictionary body;
  body.set("pushes", std::move(list));
  // If encoding fails, the answer falls back to an empty list.
  return platform::jsonEncode(platform::Value(std::move(body))).value_or("{\"pushes\":[]}");
}

}  // namespace fvserver
