#pragma once
// PushEndpoints serve the push side: a key pushed by its owner to a device
// ("key/push/<key>", queued in the store until the target acknowledges it),
// and a device's push channel ("GET /api/v1/push/poll"): its token and the
// push id it registered through device/update checked on a store worker,
// then the long-poll held by PushChannels on the loop. Pushes queued through
// another instance of the same store reach the channels held here too.
//
// Easy to get wrong: a device is pushed to only by a key's owner that a
// friend search named it to (within kReachSeconds), or by the handle a
// nearby search gave that owner (within kNearbyHandleSeconds); any other
// target reads like one that does not exist. pushKey runs on a store
// worker; the rest is the loop's own.

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "server/http/RateLimiter.h"
#include "server/keys/ServiceContext.h"
#include "server/push/PushChannels.h"

namespace fvserver::keyservice {

class PushEndpoints {
 public:
  PushEndpoints(boost::asio::io_context& io, const ServiceContext& context);
  PushEndpoints(const PushEndpoints&) = delete;
  PushEndpoints& operator=(const PushEndpoints&) = delete;

  Reply pushKey(Call& call);
  void handlePoll(const std::shared_ptr<Exchange>& exchange);

  const PushChannels& channels() const { return channels_; }
  // Forgets the push budgets that are full again; any thread.
  void forgetFullBudgets(RateLimiter::Clock::time_point now) { pushes_.forgetFull(now); }
  // Pushes queued through the other instances that share the store reach
  // the channels held here from this call until stopListening().
  void listenForPushes();
  void stopListening() { subscription_.reset(); }
  // Once the loop has stopped: the waiting polls go.
  void closeAll() { channels_.closeAll(); }

 private:
  const ServiceContext& context_;
  // `key/push` of one device ("d:<device id>"); its check and spend are one step.
  RateLimiter pushes_;
  PushChannels channels_;
  std::unique_ptr<PushSubscription> subscription_;
};

}  // namespace fvserver::keyservice
