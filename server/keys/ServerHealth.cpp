/*
 * Keeps a readiness answer and a counters page built from state the loop holds. probeStore runs
 * the store's probe on a worker through storeWork, and its completion records either the time the
 * store answered or its error text. Each call also refreshes the free disk and rearms a one-second
 * timer that calls probeStore again, so one first call starts the cycle. health() reads only what
 * the probes left; metrics() reads the HTTP counters, the loop's transfers and the push channels.
 */
#include "server/keys/ServerHealth.h"

#include <chrono>

#include <boost/asio/ip/address.hpp>

#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/net/HttpFields.h"
#include "platform/security/Digest.h"
#include "platform/security/SecureMemory.h"
#include "server/work/Faults.h"

namespace fvserver::keyservice {
namespace {

// The store is probed this often; /health calls it down once no probe has
// answered for kHealthyWithin.
constexpr std::chrono::milliseconds kProbeInterval{1000};
// The bound is inclusive: if the store last answered at 10.0 s on the monotonic clock, /health
// stays 200 through 13.0 s and turns 503 after that.
constexpr platform::Duration kHealthyWithin{3.0};

// 127.0.0.0/8, ::1, and the former as an IPv4-mapped IPv6 address.
bool isLoopbackAddress(const std::string& text) {
  boost::system::error_code failure;
  const auto address = boost::asio::ip::make_address(text, failure);
  if (failure) return false;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).is_loopback();
  }
  return address.is_loopback();
}

}  // namespace

ServerHealth::ServerHealth(boost::asio::io_context& io, const ServiceContext& context, const PushChannels& channels)
    : context_(context),
      channels_(channels),
      probeTimer_(context.clock.env(), io),
      storeAnswered_(context.clock.monotonicNow()) {}

void ServerHealth::probeStore() {
  // probing_ stays set until the completion runs, so ticks that come while a slow probe is out
  // start no second probe; the timer still rearms below.
  if (!probing_) {
    probing_ = true;
    const bool taken = context_.storeWork.tryRun(
        [&store = context_.store]() -> std::string {
          auto answered = store.probe();
          return answered ? std::string() : answered.error().localizedDescription();
        },
        [this](std::string failure) {
          probing_ = false;
          if (failure.empty()) {
            // Changes are logged only when the state flips: one line when the store recovers and
            // one when it first fails. A store that is down for minutes writes one line, not one
            // per second.
            if (!storeFailure_.empty()) platform::logf("ferrovane-server: the store answers again");
            storeFailure_.clear();
            // A failing probe leaves storeAnswered_ as it was, which is what makes the age in
            // health() grow.
            storeAnswered_ = context_.clock.monotonicNow();
            return;
          }
          if (storeFailure_.empty()) platform::logf("ferrovane-server: store probe: %@", printable(failure));
          storeFailure_ = std::move(failure);
        });
    // When storeWork does not take the job, no completion will clear the flag. It is cleared here,
    // or no probe would ever start again.
    if (!taken) probing_ = false;
  }
  // The free disk too, for /health (the ballast goes when the disk is about
  // full, and comes back once there is room).
  context_.loopTransfers.refreshDisk(Transfers::BallastStep::keep);
  probeTimer_.expiresAfter(kProbeInterval);
  probeTimer_.asyncWait([this](const boost::system::error_code& failure) {
    // A cancelled or failed wait ends the chain.
    if (!failure) probeStore();
  });
}

void ServerHealth::handleHealth(const std::shared_ptr<Exchange>& exchange) const {
  exchange->setLogName("health");
  exchange->respond(health());
}

// What the server carries is its operator's business: with a token set
// only its bearer is told, without one only this machine.
void ServerHealth::handleMetrics(const std::shared_ptr<Exchange>& exchange) const {
  exchange->setLogName("metrics");
  const Request& request = exchange->request();
  const std::string& token = context_.settings.metricsToken;
  if (!token.empty()) {
    const auto credentials = platform::parseAuthorization(request.header("Authorization"));
    // Both sides are hashed first, so constantTimeEquals gets two 32-byte inputs whatever the
    // lengths of the sent token and the configured one.
    if (credentials.scheme != platform::AuthScheme::bearer ||
        !platform::constantTimeEquals(platform::sha256(platform::byteView(credentials.secret)),
                                      platform::sha256(platform::byteView(token)))) {
      Response refused = error(401, "the metrics need their token");
      refused.headers.push_back({"WWW-Authenticate", "Bearer"});
      return exchange->respond(std::move(refused));
    }
  } else if (!isLoopbackAddress(request.clientAddress)) {
    return exchange->respond(error(403, "the metrics are served to this machine only"));
  }
  exchange->respond(metrics());
}

// Read from what the probes left: never waits for the store.
Response ServerHealth::health() const {
  const platform::Duration since = context_.clock.monotonicNow() - storeAnswered_;
  // A full disk fails the store's writes while its reads (the probe) still answer.
  const std::optional<uint64_t> fullDisk = context_.loopTransfers.fullDiskFree();
  // Store trouble outranks a full disk in the body. At since = 4.7 s the body reads "store not
  // answering for 4 s", with the seconds truncated; it says "failing" instead when the last probe
  // returned an error.
  if (since <= kHealthyWithin && !fullDisk) return Response{200, {}, "ok\n", "text/plain"};
  Response response{503, {{"Retry-After", "5"}}, "", "text/plain"};
  if (since > kHealthyWithin) {
    response.body = platform::format("store %@ for %d s\n", storeFailure_.empty() ? "not answering" : "failing",
                                     static_cast<int>(since.count()));
  } else {
    response.body = platform::format("disk full: %llu bytes free\n", static_cast<unsigned long long>(*fullDisk));
  }
  return response;
}

Response ServerHealth::metrics() const {
  std::string text;
  auto add = [&](std::string_view name, std::string_view help, std::string_view type, uint64_t value,
                 std::string_view labels = {}) {
    // HELP and TYPE are written once per name. An unlabelled metric always gets them;
    // ferrovane_replies_total gets them only with the 2xx label, the first the loop writes, so 3xx
    // to 5xx add sample lines only.
    if (labels.empty() || labels.find("2xx") != std::string_view::npos) {
      text += platform::format("# HELP %@ %@\n# TYPE %@ %@\n", name, help, name, type);
    }
    text += platform::format("%@%@ %llu\n", name, labels, static_cast<unsigned long long>(value));
  };
  const HttpCounters empty{};
  // Until setHttpCounters gives a non-null pointer, the HTTP lines report zeros.
  const HttpCounters& http = httpCounters_ ? *httpCounters_ : empty;
  const Transfers& loopTransfers = context_.loopTransfers;
  const TransferCounters& transfers = loopTransfers.counters();
  add("ferrovane_connections_open", "Connections open now.", "gauge", http.connectionsOpen);
  add("ferrovane_connections_accepted_total", "Connections accepted.", "counter", http.connectionsAccepted);
  add("ferrovane_connections_refused_total", "Connections refused by the connection limits.", "counter",
      http.connectionsRefused);
  for (int kind = 2; kind <= 5; ++kind) {
    add("ferrovane_replies_total", "Replies by status class.", "counter", http.replies[kind],
        platform::format("{class=\"%dxx\"}", kind));
  }
  // Sums the HTTP server's own limit count and limitedRequests, which limited() and pushKey's
  // full-queue refusal raise.
  add("ferrovane_limited_total", "Requests refused or ended by a limit (time-outs, sizes, rates).", "counter",
      http.limited + context_.limitedRequests);
  add("ferrovane_transfers_active", "File data requests under way.", "gauge", transfers.activeData);
  add("ferrovane_bytes_received_total", "File bytes received from senders.", "counter", transfers.bytesReceived);
  add("ferrovane_bytes_sent_total", "File bytes sent to receivers.", "counter", transfers.bytesSent);
  add("ferrovane_keys_expired_total", "Keys deleted when their time ran out.", "counter", transfers.keysExpired);
  add("ferrovane_committed_bytes", "Bytes announced by parked keys and not yet received (lapsed announcements not counted).", "gauge",
      transfers.committedBytes);
  add("ferrovane_relay_bytes", "Device-to-device relay bytes on disk.", "gauge", transfers.relayBytes);
  add("ferrovane_ballast_bytes", "Disk held back for a full disk (0: released).", "gauge", loopTransfers.ballastBytes());
  add("ferrovane_orphan_folders", "Folders of file bytes that no key names, kept (as found at start).", "gauge",
      transfers.orphanFolders);
  add("ferrovane_orphan_bytes", "Bytes in the folders that no key names.", "gauge", transfers.orphanBytes);
  add("ferrovane_push_channels_open", "Push channels (long-polls) waiting now.", "gauge", channels_.openChannels());
  add("ferrovane_pushes_sent_total", "Pushes sent on channels.", "counter", channels_.pushesSent());
  add("ferrovane_faults_total", "Faults of the server's own code: exceptions that escaped a job or the loop (see the log).",
      "counter", faultsNoted());
  return Response{200, {}, std::move(text), "text/plain; version=0.0.4"};
}

}  // namespace fvserver::keyservice
