#pragma once
// ServerHealth answers what an operator asks of the server: "GET /health",
// a readiness answer for a load balancer read from what the last probes
// left (the store probed on a worker every second, the free disk looked
// at), and "GET /metrics", the server's counters in Prometheus text, to the
// bearer of its token or, without one, to this machine only.
//
// Easy to get wrong: /health never waits for the store itself, so that it
// answers at once whatever the store does; one probe runs at a time. The
// loop's own.

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "server/keys/ServiceContext.h"
#include "server/push/PushChannels.h"

namespace fvserver::keyservice {

class ServerHealth {
 public:
  // `channels`: the push channels the metrics count.
  ServerHealth(boost::asio::io_context& io, const ServiceContext& context, const PushChannels& channels);
  ServerHealth(const ServerHealth&) = delete;
  ServerHealth& operator=(const ServerHealth&) = delete;

  // The HTTP server's counters, for /metrics.
  void setHttpCounters(const HttpCounters* counters) { httpCounters_ = counters; }
  // Probes the store, and looks at the free disk, now and every second from
  // now on.
  void probeStore();
  void handleHealth(const std::shared_ptr<Exchange>& exchange) const;
  void handleMetrics(const std::shared_ptr<Exchange>& exchange) const;

 private:
  Response health() const;
  Response metrics() const;

  const ServiceContext& context_;
  const PushChannels& channels_;
  const HttpCounters* httpCounters_ = nullptr;
  ServerTimer probeTimer_;
  bool probing_ = false;
  ServerEnv::TimePoint storeAnswered_;
  std::string storeFailure_;
};

}  // namespace fvserver::keyservice
