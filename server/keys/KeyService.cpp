/*
 * Routes every HTTP request of the key server to the part that serves it, and owns everything
 * those parts share. Impl builds the clock, the store and disk worker pools, the transfers, the
 * budgets and one ServiceContext that every part holds by reference. API calls are matched against
 * the kEndpoints table and then checked and answered on a store worker by apiReply. Data,
 * exchange, poll, web and health paths go straight to their handlers on the loop. sweep() clears
 * expired loop state and queues the store's periodic removals, and plan() tells the HTTP layer how
 * to read each body.
 */
#include "server/keys/KeyService.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <utility>

#include "platform/core/Json.h"
#include "platform/core/Log.h"
#include "platform/core/Strings.h"
#include "platform/core/Try.h"
#include "platform/core/Url.h"
#include "platform/net/HttpFields.h"
#include "server/base/ServerClock.h"
#include "server/keys/DeviceEndpoints.h"
#include "server/keys/FileListMessages.h"
#include "server/keys/KeyBudgets.h"
#include "server/keys/KeyEndpoints.h"
#include "server/keys/KeyExchangeMessages.h"
#include "server/keys/NearbyAndFriends.h"
#include "server/keys/PageLookups.h"
#include "server/keys/PostedTransfers.h"
#include "server/keys/PushEndpoints.h"
#include "server/keys/ServerHealth.h"
#include "server/keys/ServiceContext.h"
#include "server/web/WebSite.h"
#include "server/work/BlockingWork.h"

namespace fvserver {
namespace {

constexpr std::string_view kDataPrefix = "/data/";
constexpr std::string_view kPushPollPath = "/api/v1/push/poll";
constexpr std::string_view kExchangePath = "/api/v1/files/exchange";

}  // namespace

class KeyService::Impl {
 public:
  // context_ is built from members declared above it, and the parts are built from context_, so
  // moving a member's declaration changes what is constructed before what.
  Impl(boost::asio::io_context& io, const ServerSettings& settings, Store& store, std::shared_ptr<ServerEnv> env)
      : settings_(settings),
        clock_(std::move(env), settings.testClockOffsetSeconds),
        store_(store),
        // The workers that make store calls: as many as may wait on the
        // database at once, and how many requests may wait for one of them
        // (past that, and past the longest wait, a request is answered 503
        // at once rather than queued). Then file-system calls that may take
        // a while (a file's sync, a folder's removal).
        storeWork_(io, clock_.env(), "fv-store", settings.storeWorkers, settings.storeQueueLength,
                   std::chrono::duration_cast<BlockingWork::Duration>(
                       std::chrono::duration<double>(settings.longestQueueWaitSeconds))),
        diskWork_(io, clock_.env(), "fv-disk", settings.diskWorkers, settings.diskQueueLength),
        loopTransfers_(io, settings, store, storeWork_, diskWork_, clock_.sharedEnv()),
        transfers_(io, loopTransfers_),
        budgets_(settings),
        context_{settings_, clock_, store_, storeWork_, loopTransfers_, transfers_, budgets_, limitedRequests_},
        devices_(context_),
        keys_(context_),
        nearby_(context_),
        pushes_(io, context_),
        fileLists_(context_),
        exchanges_(io, context_),
        pages_(context_),
        health_(io, context_, pushes_.channels()),
        web_(settings, pages_.keys(diskWork_)) {
    // Without the keys this instance holds it cannot serve: the start fails.
    if (auto loaded = loopTransfers_.load(); !loaded) throw std::runtime_error(loaded.error().localizedDescription());
    // These run once every part exists and the keys have loaded: the browser device, a first store
    // probe, and the push listener.
    pages_.addBrowserDevice();
    health_.probeStore();
    pushes_.listenForPushes();
  }
  // Members are destroyed in reverse order of declaration, which would take the parts and
  // transfers before storeWork_ and diskWork_; stopping the listener and then the workers here
  // keeps a call under way from reaching a destroyed part.
  ~Impl() {
    pushes_.stopListening();
    // The workers use what follows: they end first.
    storeWork_.stop();
    diskWork_.stop();
  }

  void handle(const std::shared_ptr<Exchange>& exchange);
  void sweep();
  // Once the loop has stopped: the workers end (the calls under way
  // finish), and what waits on the loop goes.
  void stopWork() {
    // The workers stop before the push connections and the waiting exchange sides are ended;
    // endAll sweeps with the largest time, so every held exchange is answered and forgotten.
    storeWork_.stop();
    diskWork_.stop();
    pushes_.closeAll();
    exchanges_.endAll();
  }

  // Hands out loopTransfers_, not transfers_.
  Transfers& transfers() { return loopTransfers_; }
  void setHttpCounters(const HttpCounters* counters) { health_.setHttpCounters(counters); }
  void setRequiredVersion(std::string version, std::string message) {
    devices_.setRequiredVersion(std::move(version), std::move(message));
  }

 private:
  // Look-ups spend from the look-up budgets, and wrong keys from the
  // wrong-key budgets, of the address and the device.
  enum class Budget { none, lookup };
  using Access = keyservice::Access;
  using Call = keyservice::Call;
  using Reply = keyservice::Reply;
  using Devices = keyservice::DeviceEndpoints;
  using Keys = keyservice::KeyEndpoints;
  using Nearby = keyservice::NearbyAndFriends;
  using Pushes = keyservice::PushEndpoints;
  // An endpoint's action: one part's, on a store worker.
  using Action = Reply (*)(Impl& service, Call& call);
  // Turns a part member and one of its methods into a plain function, so each table row can hold
  // an Action pointer; for example, serve<&Impl::keys_, &Keys::createKey> calls
  // keys_.createKey(call).
  template <auto Part, auto Method>
  static Reply serve(Impl& service, Call& call) {
    return ((service.*Part).*Method)(call);
  }
  // name is the exact path after the API prefix, or for a keyed row the prefix before the key;
  // access is passed to authenticate, and a lookup budget spends from the hold before action runs.
  struct Endpoint {
    std::string_view name;
    bool keyed;
    Access access;
    Budget budget;
    Action action;
  };
  static const Endpoint kEndpoints[];

  void handleApi(const std::shared_ptr<Exchange>& exchange);
  // On a store worker.
  Reply apiReply(const Endpoint& endpoint, const Request& request);
  void handleData(const std::shared_ptr<Exchange>& exchange, bool put);

  // settings_ and store_ are held by reference, so both must outlive the service.
  const ServerSettings& settings_;
  const ServerClock clock_;
  Store& store_;
  BlockingWork storeWork_;
  BlockingWork diskWork_;
  Transfers loopTransfers_;
  keyservice::PostedTransfers transfers_;
  KeyBudgets budgets_;
  // An atomic counter that context_ takes by reference, so it is declared before context_.
  std::atomic<uint64_t> limitedRequests_ = 0;
  const keyservice::ServiceContext context_;

  // The parts, each serving one subject.
  Devices devices_;
  Keys keys_;
  Nearby nearby_;
  Pushes pushes_;
  keyservice::FileListMessages fileLists_;
  keyservice::KeyExchangeMessages exchanges_;
  keyservice::PageLookups pages_;
  keyservice::ServerHealth health_;
  // The pages a browser sees ("/", "/r/<key>", downloads); they spend the API's budgets.
  web::WebSite web_;
};

// The API, one row an endpoint: a keyed endpoint's name is followed by the key.
const KeyService::Impl::Endpoint KeyService::Impl::kEndpoints[] = {
    {"device/create", false, Access::open, Budget::none, &serve<&Impl::devices_, &Devices::createDevice>},
    {"auth/device", false, Access::device, Budget::none, &serve<&Impl::devices_, &Devices::loginDevice>},
    {"auth/logout", false, Access::token, Budget::none, &serve<&Impl::devices_, &Devices::logout>},
    {"auth/lumo", false, Access::token, Budget::none, &serve<&Impl::devices_, &Devices::loginUser>},
    {"auth/plaza", false, Access::token, Budget::none, &serve<&Impl::devices_, &Devices::loginUser>},
    {"auth/microblog", false, Access::token, Budget::none, &serve<&Impl::devices_, &Devices::loginUser>},
    {"key/create", false, Access::token, Budget::none, &serve<&Impl::keys_, &Keys::createKey>},
    {"key/update/", true, Access::token, Budget::lookup, &serve<&Impl::keys_, &Keys::updateKey>},
    {"key/search/", true, Access::token, Budget::lookup, &serve<&Impl::keys_, &Keys::searchKey>},
    {"key/device/", true, Access::token, Budget::lookup, &serve<&Impl::keys_, &Keys::describeKey>},
    {"key/delete/", true, Access::token, Budget::lookup, &serve<&Impl::keys_, &Keys::deleteKey>},
    {"key/push/", true, Access::token, Budget::lookup, &serve<&Impl::pushes_, &Pushes::pushKey>},
    {"key/slot/", true, Access::token, Budget::lookup, &serve<&Impl::keys_, &Keys::setKeySlot>},
    {"device/nearby/publish", false, Access::token, Budget::none, &serve<&Impl::nearby_, &Nearby::publishNearby>},
    {"device/nearby/close", false, Access::token, Budget::none, &serve<&Impl::nearby_, &Nearby::closeNearby>},
    {"device/nearby/search", false, Access::token, Budget::none, &serve<&Impl::nearby_, &Nearby::searchNearby>},
    {"friend/search", false, Access::token, Budget::none, &serve<&Impl::nearby_, &Nearby::searchFriends>},
    {"device/update", false, Access::token, Budget::none, &serve<&Impl::devices_, &Devices::updateDevice>},
};

// --- routing ---------------------------------------------------------------------

void KeyService::Impl::handle(const std::shared_ptr<Exchange>& exchange) {
  const Request& request = exchange->request();
  const std::string_view path = request.path();
  const bool get = request.method == "GET";
  const bool post = request.method == "POST";
  if (get && path == kPushPollPath) return pushes_.handlePoll(exchange);
  // Tested ahead of the API prefix, so the exchange path reaches its own handler before any prefix
  // match.
  if (post && path == kExchangePath) return exchanges_.handle(exchange);
  if (post && path.starts_with(keyservice::kApiPrefix)) return handleApi(exchange);
  if (post && path == "/files/send") return fileLists_.handle(Side::sender, exchange);
  if (post && path == "/files/recv") return fileLists_.handle(Side::receiver, exchange);
  // PUT bodies under the data prefix are streamed (see plan()), and a GET under the same prefix
  // reads a chunk.
  if (request.method == "PUT" && path.starts_with(kDataPrefix)) return handleData(exchange, true);
  if (get && path.starts_with(kDataPrefix)) return handleData(exchange, false);
  if ((get || request.method == "HEAD") && web::WebSite::serves(path)) return web_.handle(exchange);
  if (get && path == "/health") return health_.handleHealth(exchange);
  if (get && path == "/metrics") return health_.handleMetrics(exchange);
  // Anything else, including a known path with another method, gets 404.
  exchange->setLogName("unknown");
  exchange->respond(keyservice::error(404, "no such path"));
}

// The loop has no break, so when several rows match, the last one in table order wins; keyed rows
// match by prefix, the others only exactly.
void KeyService::Impl::handleApi(const std::shared_ptr<Exchange>& exchange) {
  std::string_view rest = exchange->request().path().substr(keyservice::kApiPrefix.size());
  const Endpoint* endpoint = nullptr;
  for (const auto& candidate : kEndpoints) {
    if (candidate.keyed ? rest.starts_with(candidate.name) : rest == candidate.name) endpoint = &candidate;
  }
  if (!endpoint) {
    exchange->setLogName("unknown");
    return exchange->respond(keyservice::error(404, "no such path"));
  }
  exchange->setLogName(std::string(endpoint->name));
  // A cross-site refusal is answered on the loop, before a worker is taken.
  if (auto refused = keyservice::refusedFromAnotherSite(exchange->request(), settings_.publicUrl)) {
    return exchange->respond(std::move(*refused));
  }
  context_.checkOnStoreWorker<Response>(
      [this, endpoint, request = exchange->request()] {
        Reply reply = apiReply(*endpoint, request);
        // A Reply carrying an error, such as a store failure passed up by FERRO_TRY, becomes
        // keyservice::failed's response.
        return reply ? std::move(reply).value() : keyservice::failed(reply.error());
      },
      [exchange](Response response) { exchange->respond(std::move(response)); });
}

KeyService::Impl::Reply KeyService::Impl::apiReply(const Endpoint& endpoint, const Request& request) {
  // The key is what follows the row's name, percent-unescaped: a path ending "key/search/ab%20c"
  // gives the key "ab c", and an invalid escape or a result that is not UTF-8 is 400.
  std::string_view rest = request.path().substr(keyservice::kApiPrefix.size());
  std::string key;
  if (endpoint.keyed) {
    auto unescaped = platform::percentUnescape(rest.substr(endpoint.name.size()));
    if (!unescaped) return keyservice::error(400, "the key is not escaped UTF-8");
    key = std::move(*unescaped);
  }
  platform::Dictionary body;
  // A body that is empty or only whitespace reads as an empty dictionary, so an endpoint without a
  // body need not send "{}".
  if (!platform::trimView(request.body).empty()) {
    auto value = platform::jsonDecode(request.body, platform::JsonReadOptions(platform::JsonRead::Default, 16));
    if (!value || !value->isDictionary()) return keyservice::error(400, "the body is not a JSON object");
    body = value->asDictionary();
  }
  const auto credentials = platform::parseAuthorization(request.header("Authorization"));
  FERRO_TRY(std::string deviceId, context_.authenticate(endpoint.access, credentials));
  // Only open endpoints go on without a device; for them deviceId may be empty.
  if (endpoint.access != Access::open && deviceId.empty()) return keyservice::error(401, "unauthorized");
  // A default hold serves unbudgeted rows; Call keeps a pointer to this local, which is valid only
  // while action runs.
  KeyBudgets::Hold hold;
  if (endpoint.budget == Budget::lookup) {
    // The look-up is spent before the endpoint runs, and a budget refusal returns before the body
    // is acted on.
    hold = context_.lookUp(request.clientAddress, deviceId, key);
    if (auto refused = context_.refusedFor(hold.refusedFor())) return std::move(*refused);
  }
  Call call{request, deviceId, credentials.secret, key, body, &hold};
  return endpoint.action(*this, call);
}

// Splits the path after the data prefix into the token and the rest: "t/5" reads chunk 5 and
// "t/2-7" the run 2 to 7. Anything else, including an empty token or a negative or unparsable
// number, is answered 404 with an empty body.
void KeyService::Impl::handleData(const std::shared_ptr<Exchange>& exchange, bool put) {
  exchange->setLogName(put ? "put" : "get");
  // "/data/<token>/<index>", and a run's "/data/<token>/<first>-<last>"
  auto parts = platform::split(exchange->request().path().substr(kDataPrefix.size()), "/");
  if (parts.size() == 2 && !parts[0].empty()) {
    if (auto run = platform::split(parts[1], "-"); run.size() == 2) {
      auto first = platform::parseInt64(run[0]);
      auto last = platform::parseInt64(run[1]);
      if (!first || !last || *first < 0 || *last < 0) return exchange->respond(Response{404, {}, "", "text/plain"});
      if (put) return loopTransfers_.putRun(exchange, parts[0], static_cast<size_t>(*first), static_cast<size_t>(*last));
      return loopTransfers_.getRun(exchange, parts[0], static_cast<size_t>(*first), static_cast<size_t>(*last));
    }
  }
  // index is checked before parts[0] is read, so a path that did not split into two parts never
  // indexes the vector.
  auto index = parts.size() == 2 ? platform::parseInt64(parts[1]) : std::nullopt;
  if (!index || *index < 0 || parts[0].empty()) {
    return exchange->respond(Response{404, {}, "", "text/plain"});
  }
  if (put) return loopTransfers_.put(exchange, parts[0], static_cast<size_t>(*index));
  loopTransfers_.get(exchange, parts[0], static_cast<size_t>(*index));
}

void KeyService::Impl::sweep() {
  // The loop-side state is swept here, and the store work is handed to a worker through tryRun
  // with an empty completion.
  loopTransfers_.sweep();
  exchanges_.sweep(clock_.unixNow());
  storeWork_.tryRun(
      [this] {
        const auto now = clock_.monotonicNow();
        // Forgetting old budgets and push budgets uses the monotonic clock; the store removals use
        // unix time minus each lifetime.
        budgets_.forgetOld(now);
        pushes_.forgetFullBudgets(now);
        // Each is tried whatever became of the others; what fails is tried
        // again at the next sweep.
        auto logFailure = [](const platform::Status& swept) {
          if (!swept) platform::logf("ferrovane-server: sweep: %@", printable(swept.error().localizedDescription()));
        };
        const int64_t unixNow = clock_.unixNow();
        logFailure(store_.removeTokensIssuedBefore(unixNow - settings_.tokenLifetimeSeconds));
        logFailure(store_.removeEndedPushes(unixNow));
        logFailure(store_.forgetReachBefore(unixNow - keyservice::kReachSeconds));
        logFailure(store_.forgetNearbyHandlesBefore(unixNow - keyservice::kNearbyHandleSeconds));
      },
      [] {});
}

// ---------------------------------------------------------------------------

KeyService::KeyService(boost::asio::io_context& io, const ServerSettings& settings, Store& store,
                       std::shared_ptr<ServerEnv> env)
    : impl_(std::make_unique<Impl>(io, settings, store, std::move(env))) {}
KeyService::~KeyService() = default;

void KeyService::setHttpCounters(const HttpCounters* counters) { impl_->setHttpCounters(counters); }
Transfers& KeyService::transfers() { return impl_->transfers(); }

// PUT data bodies are streamed, and POSTs that may carry a file list get the file-list plan,
// matched by prefix so "key/update/<key>" counts. Every other body is buffered.
BodyPlan KeyService::plan(std::string_view method, std::string_view target) {
  if (method == "PUT" && target.starts_with(kDataPrefix)) return BodyPlan::streamed;
  // The bodies that carry a key's file list: a folder of many files is
  // larger than any other request.
  static constexpr std::string_view kListing[] = {"/api/v1/key/create", "/api/v1/key/update/", "/files/send",
                                                  "/files/recv"};
  if (method == "POST" && std::any_of(std::begin(kListing), std::end(kListing),
                                      [target](std::string_view path) { return target.starts_with(path); })) {
    return BodyPlan::fileList;
  }
  return BodyPlan::buffered;
}

void KeyService::handle(std::shared_ptr<Exchange> exchange) { impl_->handle(exchange); }

void KeyService::sweep() { impl_->sweep(); }

void KeyService::stopWork() { impl_->stopWork(); }

void KeyService::setRequiredVersion(std::string version, std::string message) {
  impl_->setRequiredVersion(std::move(version), std::move(message));
}

}  // namespace fvserver
