#include "testing/keyserver/KeyServer.h"

#include <algorithm>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/core/Data.h"
#include "platform/core/Json.h"
#include "platform/core/Log.h"
#include "platform/core/Strings.h"
#include "platform/core/Url.h"
#include "platform/security/Digest.h"
#include "platform/security/Random.h"
#include "server/ServerInstance.h"
#include "server/keys/Invitations.h"
#include "testing/TemporaryDirectory.h"

namespace fvtest {
namespace {

using fvserver::BodyEvent;
using fvserver::BodySource;
using fvserver::BodyTarget;
using fvserver::Exchange;
using fvserver::Request;
using fvserver::RequestHandler;
using fvserver::Response;

// What the layer asks the store directly: a failure there is the test's to
// see at once, not a reply to shape.
template <typename T>
T stored(platform::Result<T> result) {
  // A store failure throws instead of becoming an HTTP reply, so the calling test sees it at once.
  if (!result) throw std::runtime_error("the store failed: " + result.error().localizedDescription());
  return std::move(*result);
}
inline void stored(platform::Status status) {
  if (!status) throw std::runtime_error("the store failed: " + status.error().localizedDescription());
}

constexpr std::string_view kApiPrefix = "/api/v1/";
constexpr std::string_view kDataPrefix = "/data/";
constexpr std::string_view kLinkPrefix = "/r/";
constexpr std::string_view kTestPrefix = "/test/";
// How often a held request looks whether it may go on.
constexpr std::chrono::milliseconds kHoldPoll{20};
// Budgets no client test reaches: they make many look-ups, keys and logins.
constexpr int kUnlimited = 1'000'000'000;
// 100 × 365 × 24 × 3600 = 3,153,600,000 seconds. This is above INT32_MAX, which is why the first
// factor is int64_t.
constexpr int64_t kCentury = int64_t{100} * 365 * 24 * 3600;

// Body members that are secrets: masked in the log.
constexpr std::string_view kSecretMembers[] = {"password", "user_token", "access_token", "invitation"};

// Walks arrays and dictionaries recursively and matches member names case-insensitively. Example:
// {"Password": "x", "files": [{"access_token": "y"}]} has both values replaced by kRedactedMask. A
// secret member is replaced whole, even when it holds a dictionary.
platform::Value masked(const platform::Value& value) {
  if (value.isArray()) {
    platform::Array items;
    for (const auto& item : value.asArray()) items.push_back(masked(item));
    return items;
  }
  if (!value.isDictionary()) return value;
  platform::Dictionary members;
  for (const auto& [name, member] : value.asDictionary()) {
    const std::string_view memberName = name;
    bool secret = std::any_of(std::begin(kSecretMembers), std::end(kSecretMembers),
                              [&](std::string_view s) { return platform::equalsIgnoringCase(memberName, s); });
    members.set(name, secret ? platform::Value(platform::kRedactedMask) : masked(member));
  }
  return members;
}

Response json(int status, const platform::Dictionary& body) {
  // An encoding failure falls back to the body "{}".
  return Response{status, {}, platform::jsonEncode(platform::Value(body)).value_or("{}"), "application/json"};
}

// The sender or receiver states that end a transfer; transferEnded uses them.
bool isEndWord(std::string_view word) { return word == "cancel" || word == "fail"; }

std::string decoded(std::string_view text) {
  // Text with a malformed escape such as "%zz" is kept as it came.
  return platform::percentUnescape(text).value_or(std::string(text));
}

// Faults scripted by tests, by endpoint name; a data request's fault may be
// aimed at one stream (its index in the data URL), and one so aimed goes
// before one armed for any stream.
class Faults {
 public:
  using Stream = std::optional<size_t>;
  void failNext(std::string_view endpoint, int times, int status, const Stream& stream) {
    // arm replaces any pending entry in the same slot instead of adding to it, so the latest call
    // decides both the count and the value.
    arm(failures_, slot(endpoint, stream), times, status);
  }
  void busyNext(std::string endpoint, int times) { arm(busy_, std::move(endpoint), times, true); }
  bool takeBusy(std::string_view endpoint) { return take(busy_, endpoint).has_value(); }
  void delayNext(std::string endpoint, platform::Duration delay, int times) {
    arm(delays_, std::move(endpoint), times, delay);
  }
  void cutNext(std::string_view endpoint, uint64_t bytes, int times, const Stream& stream) {
    arm(cuts_, slot(endpoint, stream), times, bytes);
  }
  // Held PUTs are keyed by file index alone and armed for one request only.
  void holdNextPut(size_t fileIndex, uint64_t bytes) { arm(holds_, std::to_string(fileIndex), 1, bytes); }
  void holdNextGet(uint64_t bytes, const Stream& stream) { arm(heldGets_, slot("get", stream), 1, bytes); }
  void answerNoRequest(int times) {
    std::lock_guard lock(mutex_);
    // Sets the count instead of adding to it; 0 disarms.
    noRequests_ = times;
  }

  std::optional<int> takeFailure(std::string_view endpoint, Stream stream) {
    // Example: cutNext("get", 100, 1, 1) and then cutNext("get", 50, 1, nullopt). A fetch of
    // stream 1 takes 100, and a fetch of stream 2 takes 50.
    return takeAimed(failures_, endpoint, stream);
  }
  std::optional<platform::Duration> takeDelay(std::string_view endpoint) { return take(delays_, endpoint); }
  std::optional<uint64_t> takeCut(std::string_view endpoint, Stream stream) {
    return takeAimed(cuts_, endpoint, stream);
  }
  std::optional<uint64_t> takeHold(size_t fileIndex) { return take(holds_, std::to_string(fileIndex)); }
  std::optional<uint64_t> takeGetHold(Stream stream) { return takeAimed(heldGets_, "get", stream); }
  bool takeNoRequest() {
    std::lock_guard lock(mutex_);
    if (noRequests_ <= 0) return false;
    --noRequests_;
    return true;
  }

 private:
  template <class T>
  struct Pending {
    int times = 0;
    T value{};
  };
  template <class T>
  using Table = std::map<std::string, Pending<T>, std::less<>>;

  // "get" for any stream, "get#1" for stream 1 alone.
  static std::string slot(std::string_view endpoint, const Stream& stream) {
    return stream ? std::string(endpoint) + "#" + std::to_string(*stream) : std::string(endpoint);
  }
  template <class T>
  void arm(Table<T>& table, std::string endpoint, int times, T value) {
    std::lock_guard lock(mutex_);
    table[std::move(endpoint)] = Pending<T>{times, value};
  }
  template <class T>
  std::optional<T> take(Table<T>& table, std::string_view endpoint) {
    std::lock_guard lock(mutex_);
    auto found = table.find(endpoint);
    // Entries are never erased; a used-up entry stays with times 0 and reads as nothing.
    if (found == table.end() || found->second.times <= 0) return std::nullopt;
    --found->second.times;
    return found->second.value;
  }
  template <class T>
  std::optional<T> takeAimed(Table<T>& table, std::string_view endpoint, Stream stream) {
    // A request with a stream looks first for an entry aimed at that stream, then for one armed
    // for any stream. A request without a stream looks only at the plain entry.
    if (stream) {
      if (auto aimed = take(table, slot(endpoint, stream))) return aimed;
    }
    return take(table, endpoint);
  }

  std::mutex mutex_;
  Table<int> failures_;
  Table<bool> busy_;
  Table<platform::Duration> delays_;
  Table<uint64_t> cuts_;
  Table<uint64_t> holds_;  // by file index
  Table<uint64_t> heldGets_;
  int noRequests_ = 0;
};

// A request made to the server from inside the process (seeding): answered
// through a promise, never logged.
class CallExchange : public Exchange {
 public:
  explicit CallExchange(Request request) : request_(std::move(request)) {}
  const Request& request() const override { return request_; }
  void setLogName(std::string) override {}
  // The body is already in the Request, so the reader is told the end at once, with no pieces.
  void readBody(std::function<void(std::string_view, BodyEvent)> onPiece) override { onPiece({}, BodyEvent::end); }
  void respond(Response response) override {
    // The promise can be set only once; later replies are ignored.
    if (!answered_) answer_.set_value(std::move(response));
    answered_ = true;
  }
  void respondStreamed(int status, fvserver::Headers, uint64_t, std::shared_ptr<BodySource> body) override {
    // A streamed reply's source is told it did not finish, and the caller gets only the status.
    if (body) body->finished(false);
    respond(Response{status, {}, "", "application/octet-stream"});
  }
  bool closed() const override { return false; }
  std::future<Response> answer() { return answer_.get_future(); }

 private:
  Request request_;
  std::promise<Response> answer_;
  bool answered_ = false;
};

}  // namespace

// ---------------------------------------------------------------------------

class KeyServer::Impl : public std::enable_shared_from_this<KeyServer::Impl> {
 public:
  explicit Impl(KeyServerOptions options);
  // Stopping from the destructor also covers an Impl that is released without an explicit stop().
  ~Impl() { stop(); }

  void start();
  void stop();
  int port() const { return server_->port(); }
  std::string baseUrl() const { return server_->settings().publicUrl; }
  bool isHealthy() const {
    std::lock_guard lock(stateMutex_);
    return running_;
  }
  size_t connectionsServed() {
    // The counters belong to the loop, so they are read on it.
    return onLoop([this] { return static_cast<size_t>(server_->httpCounters().connectionsAccepted); });
  }

  std::vector<KeyServerRequest> requests(std::optional<std::string_view> endpoint) const;
  bool waitForRequests(std::string_view endpoint, size_t count, std::chrono::milliseconds timeout) const;
  bool waitForDelayed(size_t count, std::chrono::milliseconds timeout) const;
  bool waitForHeld(size_t count, std::chrono::milliseconds timeout) const;
  bool waitForCut(size_t count, std::chrono::milliseconds timeout) const;
  void clearRequests();

  std::optional<KeySnapshot> inspectKey(const std::string& key);
  DeviceCredentials createDevice(const platform::Dictionary& record);
  void setPhoneNumber(const std::string& deviceId, std::string_view phoneNumber);
  void setRequiredVersion(std::string version, std::string message) {
    server_->service().setRequiredVersion(std::move(version), std::move(message));
  }
  std::string createInvitation(int64_t uses) {
    // The invitation expires a century from the clock's now. It throws if the invitation was not
    // made or the store did not insert it.
    auto made = fvserver::makeInvitation(uses, static_cast<int64_t>(clock_->now().secondsSince1970) + kCentury);
    if (!made || !stored(server_->store().insertInvitation(made->record))) {
      throw std::runtime_error("the invitation was not made");
    }
    return made->code;
  }
  void revokeTokens(const std::optional<std::string>& deviceId);
  void forgetDevice(const std::string& deviceId);
  bool expireKey(const std::string& key);

  // Public so that KeyServer's fault methods can arm it directly; Faults locks internally.
  Faults faults;

  // --- the handler in front of the server's (the loop's own) ------------
  void handle(std::shared_ptr<Exchange> exchange);

 private:
  struct Pending;
  class LoggedExchange;
  class LimitedSource;

  KeyServerRequest begin(const Request& request, const std::string& bearer) const;
  void proceed(std::shared_ptr<Pending> pending);
  void forward(std::shared_ptr<Pending> pending);
  void finish(KeyServerRequest entry);
  void learnToken(const KeyServerRequest& entry, const std::string& bearer, const Response& response);
  void handleTest(const std::shared_ptr<Pending>& pending);
  // Runs `work` on a thread of its own (it may block: the store), then
  // `then` with its result on the loop. Dropped once the server stops.
  void offLoop(std::function<void()> work);
  void postToLoop(std::function<void()> work);
  // Calls `released` on the loop once `mayGoOn` holds (looked at every
  // kHoldPoll), or the server stops.
  void holdUntil(std::function<bool()> mayGoOn, std::function<void()> released);
  // A reply's connection was closed at its cut.
  void noteCut();
  // True once `tally` (under logMutex_) reaches `count`; false when `timeout` passes first.
  bool waitForTally(const size_t& tally, size_t count, std::chrono::milliseconds timeout) const;
  // Runs `work` on the loop and answers its result; at once on the calling
  // thread when the loop no longer runs.
  template <class Work>
  auto onLoop(Work work) -> decltype(work());
  Response call(const std::string& path, const platform::Dictionary& body, const std::string& authorization);
  bool transferEnded(const std::string& key) const;

  const KeyServerOptions options_;
  const std::shared_ptr<platform::Clock> clock_;
  std::unique_ptr<TemporaryDirectory> temporary_;
  std::filesystem::path folder_;
  std::unique_ptr<fvserver::ServerInstance> server_;
  // Set when the server's handler factory runs, inside start(); not owned.
  fvserver::KeyService* service_ = nullptr;
  std::thread loop_;

  mutable std::mutex stateMutex_;
  platform::Condition stopped_;
  bool running_ = false;
  bool stopping_ = false;
  bool loopDone_ = false;  // the loop's thread has ended
  std::vector<std::thread> helpers_;

  // Tokens the server issued, with their device (learnt from its replies),
  // and the devices a test forgot.
  mutable std::mutex accountsMutex_;
  // Learnt token to device id, filled by learnToken and used by begin() to tie bearer requests to
  // a device.
  std::map<std::string, std::string> tokenDevices_;
  // Devices answered 401 by proceed() whenever they authenticate.
  std::set<std::string> forgotten_;

  mutable std::mutex logMutex_;
  mutable std::condition_variable logged_;
  std::vector<KeyServerRequest> log_;
  size_t delayed_ = 0;  // requests held back by delayNext so far; under logMutex_
  size_t held_ = 0;     // requests that reached their hold so far; under logMutex_
  size_t cut_ = 0;      // replies cut (their connection closed) so far; under logMutex_
};

// A request on its way through the layer.
struct KeyServer::Impl::Pending {
  std::shared_ptr<Exchange> exchange;
  KeyServerRequest entry;
  std::string bearer;  // the bearer token, to learn whose it is; never logged
  // The token from a "/data/<token>/..." path; forward() uses it to release a held GET once the
  // token is no longer known.
  std::string dataToken;
};

// What the server's handler answers through: the reply's status goes into
// the log, a PUT's body is counted (and cut or held when a fault says so),
// a GET's body cut or held.
class KeyServer::Impl::LoggedExchange : public Exchange, public std::enable_shared_from_this<LoggedExchange> {
 public:
  // Holds the Impl by shared_ptr, so the layer outlives every exchange still in flight.
  LoggedExchange(std::shared_ptr<Impl> layer, std::shared_ptr<Pending> pending)
      : layer_(std::move(layer)), pending_(std::move(pending)), inner_(pending_->exchange) {}
  ~LoggedExchange() override {
    // A body that ended without a reply (a dropped connection) is logged too.
    if (!logged_) log(0);
  }

  // The body stops after `bytes`: cut at once, or held until `mayGoOn`.
  void limitBody(uint64_t bytes, std::function<bool()> mayGoOn) {
    // An empty mayGoOn makes stopBody cut at once; a set one makes it hold.
    limit_ = bytes;
    mayGoOn_ = std::move(mayGoOn);
  }
  void limitReply(uint64_t bytes, std::function<bool()> mayGoOn) {
    replyLimit_ = bytes;
    replyMayGoOn_ = std::move(mayGoOn);
  }

  const Request& request() const override { return inner_->request(); }
  void setLogName(std::string name) override { inner_->setLogName(std::move(name)); }
  void readBody(std::function<void(std::string_view, BodyEvent)> onPiece) override {
    // A later read that finds the limit already reached stops the body instead of reading.
    if (limit_ && taken_ >= *limit_) return stopBody(std::move(onPiece));
    inner_->readBody([self = shared_from_this(), onPiece = std::move(onPiece)](std::string_view piece, BodyEvent event) {
      // Trims a piece to what the limit leaves. Example: limit 100, taken 60, piece 70 bytes: 40
      // bytes pass and taken_ becomes 100. Non-piece events pass through unchanged.
      if (self->limit_ && event == BodyEvent::piece) piece = piece.substr(0, *self->limit_ - self->taken_);
      self->taken_ += piece.size();
      onPiece(piece, event);
    });
  }
  void readBodyInto(std::function<std::optional<BodyTarget>()> target,
                    std::function<void(uint64_t moved, BodyEvent event)> onMoved) override {
    // A limited body goes through readBody, piece by piece.
    if (limit_) return Exchange::readBodyInto(std::move(target), std::move(onMoved));
    inner_->readBodyInto(std::move(target),
                         [self = shared_from_this(), onMoved = std::move(onMoved)](uint64_t moved, BodyEvent event) {
                           // Unlimited bodies are still counted, so a PUT's logged bodyLength is
                           // what was read.
                           self->taken_ += moved;
                           onMoved(moved, event);
                         });
  }
  // The server handles the request whole; its reply is lost with the
  // connection, as on a network that broke after the request arrived.
  void loseReply() { replyLost_ = true; }

  void respond(Response response) override {
    // Learnt before the client gets the reply, so the next request with the new token already
    // finds its device in begin(). Logged before the reply too, so a test that waits for the reply
    // finds the entry.
    layer_->learnToken(pending_->entry, pending_->bearer, response);
    log(response.status);
    if (replyLost_) {
      // Copied first: dropping the connection may release this exchange, after which layer_ can no
      // longer be read.
      auto layer = layer_;
      inner_->drop();
      return layer->noteCut();
    }
    inner_->respond(std::move(response));
  }
  void respondStreamed(int status, fvserver::Headers headers, uint64_t length,
                       std::shared_ptr<BodySource> body) override;
  bool closed() const override { return inner_->closed(); }
  void drop() override { inner_->drop(); }

 private:
  void stopBody(std::function<void(std::string_view, BodyEvent)> onPiece) {
    // Drops the connection and reports a failed body to the server's reader.
    auto lose = [self = shared_from_this(), onPiece = std::move(onPiece)] {
      self->inner_->drop();
      onPiece({}, BodyEvent::failed);
    };
    // A cut with no mayGoOn ends at once; a hold waits until the client closes or mayGoOn holds.
    if (!mayGoOn_) return lose();
    layer_->holdUntil([self = shared_from_this()] { return self->inner_->closed() || self->mayGoOn_(); },
                      std::move(lose));
  }
  void log(int status) {
    // The first of respond, respondStreamed and the destructor logs; later calls do nothing.
    if (logged_) return;
    logged_ = true;
    pending_->entry.status = status;
    // A PUT's length is the bytes actually taken, after any limit; other methods keep the
    // request's body size from begin().
    if (pending_->entry.method == "PUT") pending_->entry.bodyLength = taken_;
    layer_->finish(pending_->entry);
  }

  std::shared_ptr<Impl> layer_;
  std::shared_ptr<Pending> pending_;
  std::shared_ptr<Exchange> inner_;
  std::optional<uint64_t> limit_;
  std::function<bool()> mayGoOn_;
  std::optional<uint64_t> replyLimit_;
  std::function<bool()> replyMayGoOn_;
  uint64_t taken_ = 0;
  bool logged_ = false;
  bool replyLost_ = false;
};

// A reply's body that stops after `limit` bytes: the connection is closed
// at once, or once `mayGoOn` holds (a held download).
class KeyServer::Impl::LimitedSource : public BodySource, public std::enable_shared_from_this<LimitedSource> {
 public:
  LimitedSource(std::shared_ptr<Impl> layer, std::shared_ptr<BodySource> inner, uint64_t limit,
                std::function<bool()> mayGoOn)
      : layer_(std::move(layer)), inner_(std::move(inner)), limit_(limit), mayGoOn_(std::move(mayGoOn)) {}

  void next(std::function<void(std::string_view piece)> deliver) override {
    // At the limit, an empty piece ends the body, at once or after the hold.
    if (sent_ >= limit_) return stop([deliver] { deliver({}); });
    inner_->next([self = shared_from_this(), deliver](std::string_view piece) {
      // Example: limit 1000, sent 900, piece of 4096 bytes: 100 bytes are delivered and sent_
      // reaches 1000.
      piece = piece.substr(0, self->limit_ - self->sent_);
      self->sent_ += piece.size();
      deliver(piece);
    });
  }
  bool inFile() const override { return inner_->inFile(); }
  // The limit stands for a network that broke (or stalled) after the bytes
  // handed out: those arrive, and the receiver goes on from the last.
  bool deliversWhatWasHanded() const override { return true; }
  void nextSpan(std::function<void(FileSpan span)> deliver) override {
    if (sent_ >= limit_) return stop([deliver] { deliver({}); });
    inner_->nextSpan([self = shared_from_this(), deliver](FileSpan span) {
      // Spans are shortened the same way as pieces, counting against the same sent_.
      span.length = static_cast<size_t>(std::min<uint64_t>(span.length, self->limit_ - self->sent_));
      self->sent_ += span.length;
      deliver(span);
    });
  }
  void finished(bool complete) override {
    // Marks the reply as over, which releases a pending hold on the next poll.
    over_ = true;
    inner_->finished(complete);
  }

 private:
  void stop(std::function<void()> end) {
    if (!mayGoOn_) {
      // The close that end() makes lets go of this source.
      auto layer = layer_;
      end();
      return layer->noteCut();
    }
    // The hold also ends once the reply is over, so a closed download does not keep the poll
    // running.
    layer_->holdUntil([self = shared_from_this()] { return self->over_ || self->mayGoOn_(); }, std::move(end));
  }

  std::shared_ptr<Impl> layer_;
  std::shared_ptr<BodySource> inner_;
  uint64_t limit_;
  std::function<bool()> mayGoOn_;
  uint64_t sent_ = 0;
  bool over_ = false;
};

void KeyServer::Impl::LoggedExchange::respondStreamed(int status, fvserver::Headers headers, uint64_t length,
                                                      std::shared_ptr<BodySource> body) {
  log(status);
  // The announced length is passed on unchanged, so the client expects more bytes than the limited
  // source delivers.
  if (replyLimit_ && body) body = std::make_shared<LimitedSource>(layer_, std::move(body), *replyLimit_, replyMayGoOn_);
  inner_->respondStreamed(status, std::move(headers), length, std::move(body));
}

namespace {

// The handler the server is given: the layer's, in front of its own.
class FrontHandler : public RequestHandler {
 public:
  using Handle = std::function<void(std::shared_ptr<Exchange>)>;
  using Plan = std::function<fvserver::BodyPlan(std::string_view, std::string_view)>;
  FrontHandler(Plan plan, Handle handle) : plan_(std::move(plan)), handle_(std::move(handle)) {}
  // Body planning goes straight to the service; only handle() passes through the layer.
  fvserver::BodyPlan plan(std::string_view method, std::string_view target) override { return plan_(method, target); }
  void handle(std::shared_ptr<Exchange> exchange) override { handle_(std::move(exchange)); }

 private:
  Plan plan_;
  Handle handle_;
};

}  // namespace

KeyServer::Impl::Impl(KeyServerOptions options)
    : options_(std::move(options)), clock_(options_.clock ? options_.clock : platform::Clock::current()) {
  if (options_.dataDirectory.empty()) {
    temporary_ = std::make_unique<TemporaryDirectory>("keyserver");
    folder_ = temporary_->file("server");
  } else {
    // A random suffix lets several servers share one data directory. A temporary directory is
    // removed together with its TemporaryDirectory.
    folder_ = options_.dataDirectory / ("keyserver-" + platform::randomHex(4));
  }
}

void KeyServer::Impl::start() {
  fvserver::ServerSettings settings;
  settings.listenAddress = "127.0.0.1";
  settings.listenPort = options_.port;
  settings.dataDirectory = folder_.string();
  if (options_.certificate) {
    settings.certificateFile = options_.certificate->certificateFile;
    settings.keyFile = options_.certificate->privateKeyFile;
  }
  // Client tests make many look-ups, keys and logins from one address, and
  // park large announced files: no budget, quota or disk reserve of the
  // product's defaults may decide them.
  settings.lookupsPerMinute = kUnlimited;
  settings.wrongKeysPerMinute = kUnlimited;
  settings.addressLookupsPerMinute = kUnlimited;
  settings.addressWrongKeysPerMinute = kUnlimited;
  settings.serverWrongKeysPerMinute = kUnlimited;
  settings.registrationsPerHour = kUnlimited;
  settings.loginsPerHour = kUnlimited;
  settings.keyCreationsPerMinute = kUnlimited;
  settings.addressKeyCreationsPerMinute = kUnlimited;
  settings.nearbySearchesPerMinute = kUnlimited;
  settings.addressNearbySearchesPerMinute = kUnlimited;
  settings.maxKeysPerDevice = kUnlimited;
  settings.maxConnectionsPerAddress = 100'000;
  settings.maxFilesPerKey = 1'000'000;
  settings.maxKeyBytes = uint64_t{1} << 50;
  settings.deviceQuotaBytes = uint64_t{1} << 50;
  settings.freeDiskReserveBytes = 0;
  settings.maxLifetimeSeconds = kCentury;
  settings.tokenLifetimeSeconds = kCentury;
  // A test's client may read slowly (a paused loop): only the idle time-out.
  settings.minBodyBytesPerSecond = 0;
  // A zero or negative wait is raised to 1 ms.
  settings.pairingWaitSeconds = std::max(0.001, options_.pairingWait.count());
  settings.relayStallSeconds = std::max(0.001, options_.relayStallTimeout.count());
  // A test's few clients never keep eight store calls under way, and each
  // worker that takes a call opens a database connection of its own: a
  // server a fixture starts and stops costs less with two.
  settings.storeWorkers = 2;
  settings.diskWorkers = 1;
  settings.invitationsRequired = options_.invitationsRequired;

  // shared_from_this needs the Impl to be owned by a shared_ptr already, as KeyServer's
  // constructor arranges with make_shared.
  auto self = shared_from_this();
  server_ = std::make_unique<fvserver::ServerInstance>(
      std::move(settings), [](std::string_view) {},
      [self](std::shared_ptr<fvserver::KeyService> service) -> std::shared_ptr<RequestHandler> {
        self->service_ = service.get();
        // The handler holds the layer only weakly, so the server does not keep the Impl alive.
        std::weak_ptr<Impl> weak = self;
        return std::make_shared<FrontHandler>(
            [service](std::string_view method, std::string_view target) { return service->plan(method, target); },
            [weak, service](std::shared_ptr<Exchange> exchange) {
              // Once the Impl is gone, requests go straight to the service, without log or faults.
              if (auto layer = weak.lock()) return layer->handle(std::move(exchange));
              service->handle(std::move(exchange));
            });
      },
      options_.env ? options_.env : std::make_shared<fvserver::SystemServerEnv>(clock_));
  {
    std::lock_guard lock(stateMutex_);
    // Set before the loop thread starts, so onLoop, postToLoop and call() post from now on.
    running_ = true;
  }
  loop_ = std::thread([server = server_.get()] { server->run(); });
}

void KeyServer::Impl::stop() {
  {
    std::lock_guard lock(stateMutex_);
    // A second stop(), or the destructor after an explicit stop(), returns here at once.
    if (stopping_) return;
    stopping_ = true;
    // Posted while the lock is held: whatever onLoop() posted before runs
    // first, and nothing is posted after.
    if (running_ && server_) server_->stopNow();
    running_ = false;
  }
  // Wakes delayed requests waiting in handle()'s helper threads, whose wait ends on stopping_.
  stopped_.notifyAll();
  if (loop_.joinable()) loop_.join();
  {
    std::lock_guard lock(stateMutex_);
    // Releases onLoop() callers waiting in the not-running branch, which then run their work on
    // their own thread.
    loopDone_ = true;
  }
  stopped_.notifyAll();
  std::vector<std::thread> helpers;
  {
    std::lock_guard lock(stateMutex_);
    // offLoop() refuses new work once stopping_ is set, so this list is final. It is joined
    // outside the lock because helpers take stateMutex_ in postToLoop and in their delay wait.
    helpers.swap(helpers_);
  }
  for (auto& helper : helpers) helper.join();
  // The server goes first, then its data folder; errors while removing are ignored.
  server_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

template <class Work>
auto KeyServer::Impl::onLoop(Work work) -> decltype(work()) {
  using Result = decltype(work());
  std::packaged_task<Result()> task(std::move(work));
  auto result = task.get_future();
  {
    std::unique_lock lock(stateMutex_);
    if (!running_) {
      // Stopping: what the loop did is done once its thread has ended.
      stopped_.wait(lock, [&] { return loopDone_; });
      lock.unlock();
      task();
      return result.get();
    }
    // Capturing the task by reference holds because result.get() below blocks until it has run.
    // The post is made under stateMutex_, before any stopNow(). Calling onLoop from the loop
    // thread would never return.
    boost::asio::post(server_->io(), [&task] { task(); });
  }
  return result.get();
}

void KeyServer::Impl::postToLoop(std::function<void()> work) {
  std::lock_guard lock(stateMutex_);
  // Work posted after the server stops is silently dropped; a delayed request then ends with its
  // exchange unanswered.
  if (running_) boost::asio::post(server_->io(), std::move(work));
}

void KeyServer::Impl::offLoop(std::function<void()> work) {
  std::lock_guard lock(stateMutex_);
  if (stopping_) return;
  // One thread per call, kept to be joined by stop(); they are never detached.
  helpers_.emplace_back(std::move(work));
}

void KeyServer::Impl::noteCut() {
  {
    std::lock_guard lock(logMutex_);
    ++cut_;
  }
  logged_.notify_all();
}

void KeyServer::Impl::holdUntil(std::function<bool()> mayGoOn, std::function<void()> released) {
  {
    std::lock_guard lock(logMutex_);
    // Counted when the hold begins, before the first look, so waitForHeld sees holds that are
    // released at once.
    ++held_;
  }
  logged_.notify_all();
  auto timer = std::make_shared<boost::asio::steady_timer>(server_->io());
  // Owned by the timer's waiting handler alone (the look refers to itself
  // weakly): a hold that is released, or whose handler the loop's end
  // drops unrun, lets go of what it holds (the held reply's body and the
  // reader under it), and no cycle outlives the server.
  auto look = std::make_shared<std::function<void()>>();
  *look = [timer, weak = std::weak_ptr(look), mayGoOn = std::move(mayGoOn), released = std::move(released)]() mutable {
    if (mayGoOn()) {
      // Moved out so that it runs at most once and what it captures is let go when it returns,
      // instead of staying in the look.
      auto release = std::move(released);
      return release();
    }
    timer->expires_after(kHoldPoll);
    // Only this handler holds the look strongly; a cancelled or dropped wait frees it and
    // everything it captured.
    timer->async_wait([look = weak.lock()](const boost::system::error_code& error) {
      // Cancelled: the server stops and the connection goes with it.
      if (!error) (*look)();
    });
  };
  (*look)();
}

// --- the log ---------------------------------------------------------------------

KeyServerRequest KeyServer::Impl::begin(const Request& request, const std::string& bearer) const {
  KeyServerRequest entry;
  entry.method = request.method;
  entry.path = decoded(request.path());
  for (const auto& header : request.headers) {
    // The Authorization header is left out of the logged headers.
    if (!platform::equalsIgnoringCase(header.name, "Authorization")) entry.headers.emplace(header.name, header.value);
  }
  const auto credentials = platform::parseAuthorization(request.header("Authorization"));
  entry.auth = credentials.scheme;
  // A Basic request names its device directly. A bearer one is tied to a device only if its token
  // was learnt from an earlier login reply.
  if (credentials.scheme == AuthScheme::basic) entry.deviceId = credentials.user;
  if (credentials.scheme == AuthScheme::bearer) {
    std::lock_guard lock(accountsMutex_);
    if (auto owner = tokenDevices_.find(bearer); owner != tokenDevices_.end()) entry.deviceId = owner->second;
  }
  entry.bodyLength = request.body.size();
  if (!platform::trimView(request.body).empty()) {
    // Only a JSON dictionary body is logged, with secret members masked.
    if (auto value = platform::jsonDecode(request.body); value && value->isDictionary()) entry.body = masked(*value);
  }
  const std::string_view path = request.path();
  if (path.starts_with(kApiPrefix)) {
    // "key/search/<key>": the name with its slash, the key after it.
    const std::string_view rest = path.substr(kApiPrefix.size());
    // Example: "/api/v1/key/search/AB%20C" gives endpoint "key/search/" and key "AB C".
    // "/api/v1/key/create" and "/api/v1/device/create" have no second slash after "key/" and log
    // no key.
    const size_t slash = rest.starts_with("key/") ? rest.find('/', 4) : std::string_view::npos;
    entry.endpoint = std::string(rest.substr(0, slash == std::string_view::npos ? rest.size() : slash + 1));
    if (slash != std::string_view::npos) entry.key = decoded(rest.substr(slash + 1));
  } else if (path == "/files/send" || path == "/files/recv") {
    // "/files/send" gives "send", and "/files/recv" gives "recv"; the key comes from the body.
    entry.endpoint = std::string(path.substr(7));
    entry.key = entry.body["key"].asString().str();
  } else if (path.starts_with(kDataPrefix)) {
    entry.endpoint = request.method == "PUT" ? "put" : "get";
  } else if (path.starts_with(kLinkPrefix)) {
    entry.endpoint = "link";
    const std::string_view rest = path.substr(kLinkPrefix.size());
    // "/r/ABC/x" gives key "ABC".
    entry.key = decoded(rest.substr(0, rest.find('/')));
  } else if (path.starts_with(kTestPrefix)) {
    entry.endpoint = std::string(path.substr(1));
  }
  return entry;
}

void KeyServer::Impl::finish(KeyServerRequest entry) {
  if (options_.echoRequests) {
    // A client's text is printed only in the form a range takes.
    std::string range = entry.header("Range");
    // Only the characters a range uses pass; anything else is printed as "(not a range)".
    if (range.find_first_not_of("bytes=0123456789-,") != std::string::npos) range = "(not a range)";
    platform::logf("%@ %@ %d%@%@%@%@", entry.method, entry.endpoint.empty() ? entry.path : entry.endpoint, entry.status,
                   entry.key.empty() ? "" : " key=" + entry.key,
                   entry.deviceId.empty() ? "" : " device=" + entry.deviceId,
                   entry.stream ? " stream=" + std::to_string(*entry.stream) : "",
                   range.empty() ? "" : " range=" + range);
  }
  {
    std::lock_guard lock(logMutex_);
    log_.push_back(std::move(entry));
  }
  // Wakes waitForRequests callers.
  logged_.notify_all();
}

std::vector<KeyServerRequest> KeyServer::Impl::requests(std::optional<std::string_view> endpoint) const {
  std::lock_guard lock(logMutex_);
  std::vector<KeyServerRequest> selected;
  for (const auto& entry : log_) {
    if (!endpoint || entry.endpoint == *endpoint) selected.push_back(entry);
  }
  return selected;
}

bool KeyServer::Impl::waitForRequests(std::string_view endpoint, size_t count,
                                      std::chrono::milliseconds timeout) const {
  std::unique_lock lock(logMutex_);
  return logged_.wait_for(lock, timeout, [&] {
    return static_cast<size_t>(std::count_if(log_.begin(), log_.end(), [&](const KeyServerRequest& entry) {
             // An empty endpoint counts every entry.
             return endpoint.empty() || entry.endpoint == endpoint;
           })) >= count;
  });
}

bool KeyServer::Impl::waitForDelayed(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(logMutex_);
  return logged_.wait_for(lock, timeout, [&] { return delayed_ >= count; });
}

bool KeyServer::Impl::waitForHeld(size_t count, std::chrono::milliseconds timeout) const {
  return waitForTally(held_, count, timeout);
}

bool KeyServer::Impl::waitForCut(size_t count, std::chrono::milliseconds timeout) const {
  return waitForTally(cut_, count, timeout);
}

bool KeyServer::Impl::waitForTally(const size_t& tally, size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(logMutex_);
  // The tally is taken by reference, so the predicate rereads the member under logMutex_ on each
  // wake.
  return logged_.wait_for(lock, timeout, [&] { return tally >= count; });
}

void KeyServer::Impl::clearRequests() {
  std::lock_guard lock(logMutex_);
  // Only the entries go; the delayed, held and cut tallies keep counting.
  log_.clear();
}

void KeyServer::Impl::learnToken(const KeyServerRequest& entry, const std::string& bearer, const Response& response) {
  // Only successful "auth/" replies are looked at.
  if (response.status != 200 || !entry.endpoint.starts_with("auth/")) return;
  std::lock_guard lock(accountsMutex_);
  if (entry.endpoint == "auth/logout") {
    tokenDevices_.erase(bearer);
    return;
  }
  auto reply = platform::jsonDecode(response.body);
  // A token is learnt only when the request named its device, through Basic or an already learnt
  // bearer token.
  if (!reply || entry.deviceId.empty()) return;
  const std::string token = (*reply)["access_token"].asString().str();
  if (!token.empty()) tokenDevices_[token] = entry.deviceId;
}

// --- requests --------------------------------------------------------------------

void KeyServer::Impl::handle(std::shared_ptr<Exchange> exchange) {
  auto pending = std::make_shared<Pending>();
  const auto credentials = platform::parseAuthorization(exchange->request().header("Authorization"));
  // The bearer secret is kept apart from the entry, which never logs it.
  if (credentials.scheme == AuthScheme::bearer) pending->bearer = credentials.secret;
  pending->entry = begin(exchange->request(), pending->bearer);
  pending->exchange = std::move(exchange);
  KeyServerRequest& entry = pending->entry;
  if (entry.endpoint == "put" || entry.endpoint == "get") {
    // "/data/<token>/<index>", or a run's "/data/<token>/<first>-<last>",
    // whose stream is its first file's.
    const auto parts = platform::split(std::string_view(entry.path).substr(kDataPrefix.size()), "/");
    if (parts.size() == 2) {
      pending->dataToken = parts[0];
      // "/data/tok/3" and "/data/tok/3-7" both give stream 3. find('-', 1) skips a leading '-', so
      // "-2" parses as -2 and is refused by the check below.
      const auto index = platform::parseInt64(std::string_view(parts[1]).substr(0, parts[1].find('-', 1)));
      if (index && *index >= 0) entry.stream = static_cast<size_t>(*index);
      // Paths without exactly two parts carry neither stream nor key.
      entry.key = service_->transfers().keyOfDataToken(pending->dataToken);
    }
  }
  // Test endpoints bypass every fault.
  if (entry.endpoint.starts_with("test/")) return handleTest(pending);
  if (auto delay = faults.takeDelay(entry.endpoint)) {
    // The deadline is fixed before the request counts as held: a test that
    // moves the clock once it sees the request held moves it past.
    const platform::MonoTime deadline = clock_->monotonicNow() + *delay;
    {
      std::lock_guard lock(logMutex_);
      ++delayed_;
    }
    logged_.notify_all();
    return offLoop([this, pending, deadline] {
      {
        std::unique_lock lock(stateMutex_);
        stopped_.waitUntil(lock, deadline, [&] { return stopping_; }, *clock_);
      }
      // Once the deadline passes, or the server stops, the request goes back to the loop; after a
      // stop postToLoop drops it.
      postToLoop([this, pending] { proceed(pending); });
    });
  }
  proceed(pending);
}

void KeyServer::Impl::proceed(std::shared_ptr<Pending> pending) {
  KeyServerRequest& entry = pending->entry;
  auto answer = [&](Response response) {
    entry.status = response.status;
    finish(entry);
    pending->exchange->respond(std::move(response));
  };
  // Fault order: an armed failure, then busy, then "no_request" for send and recv only, then the
  // 401 for forgotten devices, and only then the service.
  if (auto failure = faults.takeFailure(entry.endpoint, entry.stream)) {
    // A scripted failure has an empty body under a JSON content type.
    return answer(Response{*failure, {}, "", "application/json"});
  }
  if (faults.takeBusy(entry.endpoint)) {
    Response busy = json(503, {{"error", "the server is busy; try again"}});
    busy.headers.push_back({"Retry-After", "1"});
    return answer(std::move(busy));
  }
  if ((entry.endpoint == "send" || entry.endpoint == "recv") && faults.takeNoRequest()) {
    return answer(json(200, {{"key", entry.key}, {"state", "no_request"}}));
  }
  {
    std::lock_guard lock(accountsMutex_);
    // Only requests that authenticate are refused; unauthenticated ones still reach the service.
    if ((entry.auth == AuthScheme::basic || entry.auth == AuthScheme::bearer) && forgotten_.contains(entry.deviceId)) {
      return answer(json(401, {{"error", "unauthorized"}}));
    }
  }
  forward(pending);
}

void KeyServer::Impl::forward(std::shared_ptr<Pending> pending) {
  auto logged = std::make_shared<LoggedExchange>(shared_from_this(), pending);
  const KeyServerRequest& entry = pending->entry;
  // Copied, so the release checks below do not refer to the pending entry.
  const std::string key = entry.key;
  if (entry.endpoint == "put") {
    if (auto cut = faults.takeCut("put", entry.stream)) {
      logged->limitBody(*cut, nullptr);
    } else if (auto hold = entry.stream ? faults.takeHold(*entry.stream) : std::nullopt) {
      // A held upload is released once its key's transfer has ended.
      logged->limitBody(*hold, [this, key] { return transferEnded(key); });
    }
  } else if (entry.endpoint == "get") {
    if (auto cut = faults.takeCut("get", entry.stream)) {
      logged->limitReply(*cut, nullptr);
    } else if (auto hold = faults.takeGetHold(entry.stream)) {
      logged->limitReply(*hold, [this, key, token = pending->dataToken] {
        // A held download is also released once its data token is no longer known.
        return transferEnded(key) || service_->transfers().keyOfDataToken(token).empty();
      });
    }
  } else if (faults.takeCut(entry.endpoint, std::nullopt)) {
    // On other endpoints the cut's byte count is not used; any armed cut loses the whole reply.
    logged->loseReply();
  }
  service_->handle(std::move(logged));
}

// The loop's own: whether the key's transfer has ended for its sender or a
// receiver (or is gone).
bool KeyServer::Impl::transferEnded(const std::string& key) const {
  auto view = service_->transfers().view(key);
  // A missing transfer counts as ended, so a hold on a removed key is let go.
  if (!view || !view->ended.empty() || isEndWord(view->senderState)) return true;
  return std::any_of(view->receivers.begin(), view->receivers.end(),
                     [](const auto& receiver) { return isEndWord(receiver.state); });
}

void KeyServer::Impl::handleTest(const std::shared_ptr<Pending>& pending) {
  KeyServerRequest& entry = pending->entry;
  auto answer = [this, pending](Response response) {
    pending->entry.status = response.status;
    finish(pending->entry);
    pending->exchange->respond(std::move(response));
  };
  const auto body = entry.body.isDictionary() ? entry.body.asDictionary() : platform::Dictionary{};
  const std::string& method = entry.method;
  auto count = [&](std::string_view name) -> std::optional<uint64_t> {
    const platform::Value& value = body.get(name);
    // Only non-negative integers count; a missing member, text or a negative number gives nothing.
    if (!value.isInt() || value.asInt() < 0) return std::nullopt;
    return static_cast<uint64_t>(value.asInt());
  };
  if (method == "POST" && entry.endpoint == "test/hold-put") {
    const auto file = count("file");
    const auto bytes = count("bytes");
    if (!file || !bytes) return answer(json(400, {{"error", "\"file\" and \"bytes\" must be counts"}}));
    faults.holdNextPut(static_cast<size_t>(*file), *bytes);
    return answer(json(200, {}));
  }
  if (method == "POST" && (entry.endpoint == "test/cut-get" || entry.endpoint == "test/hold-get")) {
    const auto bytes = count("bytes");
    if (!bytes) return answer(json(400, {{"error", "\"bytes\" must be a count"}}));
    // Without "stream", the next fetch of any stream.
    const auto stream = count("stream");
    // An absent "stream" aims at any stream; a present one that is not a count is refused.
    if (!body.get("stream").isNull() && !stream) return answer(json(400, {{"error", "\"stream\" must be a count"}}));
    const Faults::Stream aim = stream ? Faults::Stream(static_cast<size_t>(*stream)) : std::nullopt;
    if (entry.endpoint == "test/cut-get") {
      // A cut from the test endpoint is armed for one fetch only.
      faults.cutNext("get", *bytes, 1, aim);
    } else {
      faults.holdNextGet(*bytes, aim);
    }
    return answer(json(200, {}));
  }
  if (method == "POST" && entry.endpoint == "test/expire") {
    const platform::Value& key = body.get("key");
    if (!key.isString()) return answer(json(404, {{"error", "no such key"}}));
    // Set so the log entry shows the expired key.
    entry.key = key.asString().str();
    // expireKey blocks on the store and calls onLoop, which would never return on the loop's own
    // thread; it runs on a helper, and its answer is posted back.
    return offLoop([this, pending, answer] {
      bool found = false;
      try {
        found = expireKey(pending->entry.key);
      } catch (const std::exception&) {
      }
      postToLoop([answer, found] { answer(found ? json(200, {}) : json(404, {{"error", "no such key"}})); });
    });
  }
  // An unknown path, or a known one with another method, gets 404.
  answer(json(404, {{"error", "no such path"}}));
}

// --- seeding and inspection (the test's thread) ---------------------------------

Response KeyServer::Impl::call(const std::string& path, const platform::Dictionary& body,
                               const std::string& authorization) {
  Request request;
  request.method = "POST";
  request.target = std::string(kApiPrefix) + path;
  request.clientAddress = "127.0.0.1";
  request.body = platform::jsonEncode(platform::Value(body)).value_or("{}");
  request.headers.push_back({"Content-Type", "application/json"});
  // An empty authorization adds no header.
  if (!authorization.empty()) request.headers.push_back({"Authorization", authorization});
  auto exchange = std::make_shared<CallExchange>(std::move(request));
  auto answer = exchange->answer();
  {
    std::lock_guard lock(stateMutex_);
    // Checked and posted under the same lock as stop(), so a call never posts into a stopped loop;
    // once stopped it throws.
    if (!running_) throw std::runtime_error("the key server has stopped");
    // The service handles it directly, without handle(): no faults, no log entry and no token
    // learning.
    boost::asio::post(server_->io(), [this, exchange] { service_->handle(exchange); });
  }
  // Blocks until the service answers; called on the loop thread it would never return.
  return answer.get();
}

DeviceCredentials KeyServer::Impl::createDevice(const platform::Dictionary& record) {
  const Response response = call("device/create", record, "");
  auto reply = platform::jsonDecode(response.body);
  // Throws on any status other than 200 or a body that is not JSON.
  if (response.status != 200 || !reply) throw std::runtime_error("device/create answered " + response.body);
  return {(*reply)["device_id"].asString().str(), (*reply)["password"].asString().str()};
}

void KeyServer::Impl::setPhoneNumber(const std::string& deviceId, std::string_view phoneNumber) {
  // What a device's record holds for friend searches: the MD5 of its number.
  auto device = stored(server_->store().device(deviceId));
  if (!device) throw std::runtime_error("no such device: " + deviceId);
  // Lower-case hex of the number's MD5, the form Accounts::setPhoneDigest stores.
  device->phoneDigest = platform::hexEncode(platform::md5(platform::byteView(phoneNumber)));
  stored(server_->store().updateDevice(*device));
}

void KeyServer::Impl::revokeTokens(const std::optional<std::string>& deviceId) {
  std::vector<std::string> tokens;
  {
    std::lock_guard lock(accountsMutex_);
    for (const auto& [token, device] : tokenDevices_) {
      if (!deviceId || device == *deviceId) tokens.push_back(token);
    }
  }
  // Each logged out, as its device would.
  for (const auto& token : tokens) {
    call("auth/logout", {}, "Bearer " + token);
    std::lock_guard lock(accountsMutex_);
    // Erased here because call() bypasses learnToken, which would otherwise drop the token on
    // logout.
    tokenDevices_.erase(token);
  }
}

void KeyServer::Impl::forgetDevice(const std::string& deviceId) {
  {
    std::lock_guard lock(accountsMutex_);
    // Marked before the tokens are revoked, so the device's requests get 401 from now on; its
    // store record stays.
    forgotten_.insert(deviceId);
  }
  revokeTokens(deviceId);
}

bool KeyServer::Impl::expireKey(const std::string& key) {
  auto record = stored(server_->store().key(key));
  // false when the store has no such key.
  if (!record) return false;
  stored(server_->store().removeKeyWithStorageId(record->storageId));
  // The stored record goes first, then the loop's live transfer for that storage id.
  onLoop([this, key, storageId = record->storageId] {
    service_->transfers().remove(key, storageId);
    return true;
  });
  return true;
}

std::optional<KeySnapshot> KeyServer::Impl::inspectKey(const std::string& key) {
  auto record = stored(server_->store().key(key));
  if (!record) return std::nullopt;
  KeySnapshot snapshot;
  snapshot.key = record->key;
  snapshot.ownerDeviceId = record->ownerDeviceId;
  snapshot.parked = record->parked;
  snapshot.expiresTime = record->expiresTime;
  snapshot.downloadCount = record->downloadCount;
  // held starts at 0 and is filled from the live transfer below.
  for (const auto& file : record->files) snapshot.files.push_back({file.name, file.size, file.time, 0});
  const auto view = onLoop([this, key] { return service_->transfers().view(key); });
  if (view) {
    snapshot.senderState = view->senderState;
    snapshot.endedWith = view->ended;
    // Held counts are copied only for files present in both lists.
    for (size_t i = 0; i < view->held.size() && i < snapshot.files.size(); ++i) snapshot.files[i].held = view->held[i];
    for (const auto& receiver : view->receivers) snapshot.receivers.push_back({receiver.deviceId, receiver.state});
  }
  return snapshot;
}

// ---------------------------------------------------------------------------

KeyServer::KeyServer(KeyServerOptions options) {
  // make_shared before start(), which needs shared_from_this.
  auto impl = std::make_shared<Impl>(std::move(options));
  impl->start();
  impl_ = std::move(impl);
}
KeyServer::~KeyServer() {
  if (impl_) impl_->stop();
}

int KeyServer::port() const { return impl_->port(); }
std::string KeyServer::baseUrl() const { return impl_->baseUrl(); }
// The API prefix without its leading slash, appended to baseUrl.
std::string KeyServer::apiBaseUrl() const { return baseUrl() + std::string(kApiPrefix.substr(1)); }
std::string KeyServer::fileServerUrl() const { return baseUrl() + "files/"; }
bool KeyServer::isHealthy() const { return impl_->isHealthy(); }
void KeyServer::stop() { impl_->stop(); }

std::vector<KeyServerRequest> KeyServer::requests() const { return impl_->requests(std::nullopt); }
std::vector<KeyServerRequest> KeyServer::requests(std::string_view endpoint) const {
  return impl_->requests(endpoint);
}
bool KeyServer::waitForRequests(std::string_view endpoint, size_t count, std::chrono::milliseconds timeout) const {
  return impl_->waitForRequests(endpoint, count, timeout);
}
bool KeyServer::waitForDelayed(size_t count, std::chrono::milliseconds timeout) const {
  return impl_->waitForDelayed(count, timeout);
}
bool KeyServer::waitForHeld(size_t count, std::chrono::milliseconds timeout) const {
  return impl_->waitForHeld(count, timeout);
}
bool KeyServer::waitForCut(size_t count, std::chrono::milliseconds timeout) const {
  return impl_->waitForCut(count, timeout);
}
void KeyServer::clearRequests() { impl_->clearRequests(); }
size_t KeyServer::connectionsServed() const { return impl_->connectionsServed(); }
std::optional<KeySnapshot> KeyServer::inspectKey(const std::string& key) const { return impl_->inspectKey(key); }

DeviceCredentials KeyServer::createDevice(platform::Dictionary record) { return impl_->createDevice(record); }
void KeyServer::setPhoneNumber(const std::string& deviceId, std::string_view phoneNumber) {
  impl_->setPhoneNumber(deviceId, phoneNumber);
}
void KeyServer::setRequiredVersion(std::string version, std::string message) {
  impl_->setRequiredVersion(std::move(version), std::move(message));
}

std::string KeyServer::createInvitation(int64_t uses) { return impl_->createInvitation(uses); }

void KeyServer::busyNext(std::string endpoint, int times) { impl_->faults.busyNext(endpoint, times); }

void KeyServer::failNext(std::string endpoint, int times, int status, std::optional<size_t> stream) {
  impl_->faults.failNext(endpoint, times, status, stream);
}
void KeyServer::delayNext(std::string endpoint, platform::Duration delay, int times) {
  impl_->faults.delayNext(std::move(endpoint), delay, times);
}
void KeyServer::cutNext(std::string endpoint, uint64_t bytes, int times, std::optional<size_t> stream) {
  impl_->faults.cutNext(endpoint, bytes, times, stream);
}
void KeyServer::holdNextPut(size_t fileIndex, uint64_t bytes) { impl_->faults.holdNextPut(fileIndex, bytes); }
void KeyServer::holdNextGet(uint64_t bytes, std::optional<size_t> stream) {
  impl_->faults.holdNextGet(bytes, stream);
}
void KeyServer::answerNoRequest(int times) { impl_->faults.answerNoRequest(times); }
void KeyServer::revokeTokens(std::optional<std::string> deviceId) { impl_->revokeTokens(deviceId); }
void KeyServer::forgetDevice(const std::string& deviceId) { impl_->forgetDevice(deviceId); }
// Whether the key was found is not passed on.
void KeyServer::expireKey(const std::string& key) { impl_->expireKey(key); }

}  // namespace fvtest
