#include "testing/keyserver/KeyServer.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>

#include "platform/core/Data.h"
#include "platform/core/Json.h"
#include "platform/core/Log.h"
#include "platform/core/Strings.h"
#include "platform/core/Url.h"
#include "platform/security/Digest.h"
#include "testing/LoopbackServer.h"
#include "testing/TemporaryDirectory.h"
#include "testing/keyserver/RandomText.h"

namespace fvtest {
namespace {

constexpr std::string_view kApiPrefix = "/api/v1/";
constexpr std::string_view kDataPrefix = "/data/";
constexpr std::string_view kLinkPrefix = "/r/";
constexpr std::string_view kPushesPath = "/test/pushes";
constexpr std::string_view kHoldPutPath = "/test/hold-put";
constexpr std::string_view kCutGetPath = "/test/cut-get";
constexpr std::string_view kHoldGetPath = "/test/hold-get";
constexpr std::string_view kExpirePath = "/test/expire";

// Body members that are secrets: masked in the log.
constexpr std::string_view kSecretMembers[] = {"password", "user_token", "access_token"};

platform::Value masked(const platform::Value& value) {
  if (value.isArray()) {
    platform::Array items;
    for (const auto& item : value.asArray()) items.push_back(masked(item));
    return items;
  }
  if (!value.isDictionary()) return value;
  platform::Dictionary members;
  for (const auto& [name, member] : value.asDictionary()) {
    bool secret = std::any_of(std::begin(kSecretMembers), std::end(kSecretMembers),
                              [&](std::string_view s) { return platform::equalsIgnoringCase(name, s); });
    members.set(name, secret ? platform::Value(platform::kRedactedMask) : masked(member));
  }
  return members;
}

// The raw path of a target (escapes intact): a '?' that belongs to a key
// arrives escaped, so the first one starts the query.
std::string_view rawPath(const std::string& target) {
  return std::string_view(target).substr(0, target.find('?'));
}

// Whether version `a` is older than `b`, comparing the dot-separated numbers
// in turn (letters and other marks are dropped; a missing number is 0).
bool isOlderVersion(std::string_view a, std::string_view b) {
  auto numbers = [](std::string_view text) {
    std::string kept;
    for (char c : text) {
      if ((c >= '0' && c <= '9') || c == '.') kept.push_back(c);
    }
    std::vector<int64_t> parts;
    for (const auto& piece : platform::split(kept, ".")) parts.push_back(platform::parseInt64(piece).value_or(0));
    return parts;
  };
  auto left = numbers(a);
  auto right = numbers(b);
  size_t length = std::max(left.size(), right.size());
  left.resize(length, 0);
  right.resize(length, 0);
  return left < right;
}

std::vector<std::string> texts(const platform::Value& array) {
  std::vector<std::string> result;
  if (!array.isArray()) return result;
  for (const auto& item : array.asArray()) {
    if (item.isString()) result.push_back(item.asString());
  }
  return result;
}

platform::Value peerList(const std::vector<PeerDevice>& peers) {
  platform::Array list;
  for (const auto& peer : peers) {
    list.push_back(platform::Dictionary{{"profile_name", peer.profileName},
                                        {"device_name", peer.deviceName},
                                        {"device_id", peer.deviceId},
                                        {"os_type", peer.osType},
                                        {"has_pushid", peer.hasPushId}});
  }
  return list;
}

// Faults scripted by tests, by endpoint name.
class Faults {
 public:
  void failNext(std::string endpoint, int times, int status) { arm(failures_, std::move(endpoint), times, status); }
  void delayNext(std::string endpoint, platform::Duration delay, int times) {
    arm(delays_, std::move(endpoint), times, delay);
  }
  void cutNext(std::string endpoint, uint64_t bytes, int times) { arm(cuts_, std::move(endpoint), times, bytes); }
  void holdNextPut(size_t fileIndex, uint64_t bytes) { arm(holds_, std::to_string(fileIndex), 1, bytes); }
  void holdNextGet(uint64_t bytes) { arm(heldGets_, "get", 1, bytes); }
  void answerNoRequest(int times) {
    std::lock_guard lock(mutex_);
    noRequests_ = times;
  }

  std::optional<int> takeFailure(std::string_view endpoint) { return take(failures_, endpoint); }
  std::optional<platform::Duration> takeDelay(std::string_view endpoint) { return take(delays_, endpoint); }
  std::optional<uint64_t> takeCut(std::string_view endpoint) { return take(cuts_, endpoint); }
  std::optional<uint64_t> takeHold(size_t fileIndex) { return take(holds_, std::to_string(fileIndex)); }
  std::optional<uint64_t> takeGetHold() { return take(heldGets_, "get"); }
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

  template <class T>
  void arm(Table<T>& table, std::string endpoint, int times, T value) {
    std::lock_guard lock(mutex_);
    table[std::move(endpoint)] = Pending<T>{times, value};
  }
  template <class T>
  std::optional<T> take(Table<T>& table, std::string_view endpoint) {
    std::lock_guard lock(mutex_);
    auto found = table.find(endpoint);
    if (found == table.end() || found->second.times <= 0) return std::nullopt;
    --found->second.times;
    return found->second.value;
  }

  std::mutex mutex_;
  Table<int> failures_;
  Table<platform::Duration> delays_;
  Table<uint64_t> cuts_;
  Table<uint64_t> holds_;  // by file index
  Table<uint64_t> heldGets_;
  int noRequests_ = 0;
};

}  // namespace

// ---------------------------------------------------------------------------

class KeyServer::Impl {
 public:
  explicit Impl(KeyServerOptions options);
  ~Impl() { stop(); }

  void stop();
  std::string baseUrl() const { return http_->baseUrl(); }
  int port() const { return http_->port(); }
  bool isHealthy() const { return http_->isHealthy(); }
  size_t connectionsServed() const { return http_->connectionsServed(); }

  std::vector<KeyServerRequest> requests(std::optional<std::string_view> endpoint) const;
  bool waitForRequests(std::string_view endpoint, size_t count, std::chrono::milliseconds timeout) const;
  bool waitForDelayed(size_t count, std::chrono::milliseconds timeout) const;
  void clearRequests();

  KeyStore& store() { return *store_; }
  Accounts& accounts() { return accounts_; }
  Faults& faults() { return faults_; }
  void setRequiredVersion(std::string version, std::string message);
  std::vector<KeyPush> pushes() const;

 private:
  enum class Access { open, device, token };
  struct Call {
    const std::string& deviceId;
    const Credentials& credentials;
    const std::string& key;
    const platform::Dictionary& body;
  };
  struct Reply {
    int status = 200;
    platform::Dictionary body;
  };
  using Action = Reply (Impl::*)(const Call&);
  struct Endpoint {
    std::string_view name;
    bool keyed;  // the name is followed by a key
    Access access;
    Action action;
  };
  static const Endpoint kEndpoints[];

  KeyServerRequest begin(const ServerRequest& request, const Credentials& credentials) const;
  // Applies the scripted delay and failure of the entry's endpoint; true when
  // the request was answered by a failure.
  bool injectFaults(KeyServerRequest& entry, ServerResponse& response);
  void finish(KeyServerRequest entry, ServerResponse& response);
  static void reply(ServerResponse& response, int status, const platform::Dictionary& body);
  std::optional<platform::Dictionary> jsonBody(const ServerRequest& request, KeyServerRequest& entry) const;
  std::string authenticate(Access access, const Credentials& credentials) const;

  void handleApi(ServerRequest& request, ServerResponse& response);
  void handleFileList(Side side, ServerRequest& request, ServerResponse& response);
  void handleData(ServerRequest& request, ServerResponse& response);
  void handleLink(ServerRequest& request, ServerResponse& response);
  void handleUnknown(ServerRequest& request, ServerResponse& response);
  void handlePushes(ServerRequest& request, ServerResponse& response);
  void handlePushTo(ServerRequest& request, ServerResponse& response);
  void handleHoldPut(ServerRequest& request, ServerResponse& response);
  // "test/cut-get" or "test/hold-get": the fault armed for the next fetch.
  void handleGetFault(std::string_view endpoint, ServerRequest& request, ServerResponse& response);
  void handleExpire(ServerRequest& request, ServerResponse& response);

  Reply createDevice(const Call& call);
  Reply loginDevice(const Call& call);
  Reply loginUser(const Call& call);
  Reply logout(const Call& call);
  Reply createKey(const Call& call);
  Reply updateKey(const Call& call);
  Reply searchKey(const Call& call);
  Reply describeKey(const Call& call);
  Reply deleteKey(const Call& call);
  Reply pushKey(const Call& call);
  Reply publishNearby(const Call& call);
  Reply closeNearby(const Call& call);
  Reply searchNearby(const Call& call);
  Reply searchFriends(const Call& call);
  Reply updateDevice(const Call& call);

  std::optional<KeyRequest> keyRequest(const Call& call, std::string& problem) const;
  Reply issued(const IssuedKey& key) const;

  const KeyServerOptions options_;
  std::shared_ptr<platform::Clock> clock_;
  std::unique_ptr<TemporaryDirectory> temporary_;
  std::unique_ptr<LoopbackServer> http_;
  std::unique_ptr<KeyStore> store_;
  Accounts accounts_;
  Faults faults_;

  std::mutex stopMutex_;
  platform::Condition stopped_;
  bool stopping_ = false;

  mutable std::mutex logMutex_;
  mutable std::condition_variable logged_;
  std::vector<KeyServerRequest> log_;
  size_t delayed_ = 0;  // requests held back by delayNext so far; under logMutex_

  std::mutex versionMutex_;
  std::string requiredVersion_;
  std::string updateMessage_;

  mutable std::mutex pushMutex_;
  std::vector<KeyPush> pushes_;
};

const KeyServer::Impl::Endpoint KeyServer::Impl::kEndpoints[] = {
    {"device/create", false, Access::open, &Impl::createDevice},
    {"auth/device", false, Access::device, &Impl::loginDevice},
    {"auth/logout", false, Access::token, &Impl::logout},
    {"auth/lumo", false, Access::token, &Impl::loginUser},
    {"auth/plaza", false, Access::token, &Impl::loginUser},
    {"auth/microblog", false, Access::token, &Impl::loginUser},
    {"key/create", false, Access::token, &Impl::createKey},
    {"key/update/", true, Access::token, &Impl::updateKey},
    {"key/search/", true, Access::token, &Impl::searchKey},
    {"key/device/", true, Access::token, &Impl::describeKey},
    {"key/delete/", true, Access::token, &Impl::deleteKey},
    {"key/push/", true, Access::token, &Impl::pushKey},
    {"device/nearby/publish", false, Access::token, &Impl::publishNearby},
    {"device/nearby/close", false, Access::token, &Impl::closeNearby},
    {"device/nearby/search", false, Access::token, &Impl::searchNearby},
    {"friend/search", false, Access::token, &Impl::searchFriends},
    {"device/update", false, Access::token, &Impl::updateDevice},
};

KeyServer::Impl::Impl(KeyServerOptions options)
    : options_(std::move(options)), clock_(options_.clock ? options_.clock : platform::Clock::current()) {
  std::filesystem::path storeDirectory;
  if (options_.dataDirectory.empty()) {
    temporary_ = std::make_unique<TemporaryDirectory>("keyserver");
    storeDirectory = temporary_->file("store");
  } else {
    storeDirectory = options_.dataDirectory / ("keyserver-" + randomHex(4));
  }
  http_ = std::make_unique<LoopbackServer>(
      LoopbackServerOptions{.port = options_.port,
                            .certificate = options_.certificate,
                            .logRequests = false,
                            .requestsPerConnection = options_.requestsPerConnection});
  store_ = std::make_unique<KeyStore>(KeyStoreSettings{
      .directory = storeDirectory,
      .clock = clock_,
      .pairingWait = options_.pairingWait,
      .relayStallTimeout = options_.relayStallTimeout,
      .address = {http_->isHttps() ? "https" : "http", http_->host(), http_->port()}});

  using namespace std::placeholders;
  http_->route("POST", PathMatch::prefix(std::string(kApiPrefix)), std::bind(&Impl::handleApi, this, _1, _2));
  http_->route("POST", "/files/send", std::bind(&Impl::handleFileList, this, Side::sender, _1, _2));
  http_->route("POST", "/files/recv", std::bind(&Impl::handleFileList, this, Side::receiver, _1, _2));
  http_->route("PUT", PathMatch::prefix(std::string(kDataPrefix)), std::bind(&Impl::handleData, this, _1, _2),
               BodyMode::streamed);
  http_->route("GET", PathMatch::prefix(std::string(kDataPrefix)), std::bind(&Impl::handleData, this, _1, _2));
  http_->route("GET", "/health", [](ServerRequest&, ServerResponse& response) {
    response.setBody("ok\n", "text/plain");
  });
  http_->route("GET", PathMatch::prefix(std::string(kLinkPrefix)), std::bind(&Impl::handleLink, this, _1, _2));
  http_->route("GET", std::string(kPushesPath), std::bind(&Impl::handlePushes, this, _1, _2));
  http_->route("GET", PathMatch::prefix(std::string(kPushesPath) + "/"),
               std::bind(&Impl::handlePushTo, this, _1, _2));
  http_->route("POST", std::string(kHoldPutPath), std::bind(&Impl::handleHoldPut, this, _1, _2));
  for (std::string_view path : {kCutGetPath, kHoldGetPath}) {
    http_->route("POST", std::string(path), std::bind(&Impl::handleGetFault, this, path.substr(1), _1, _2));
  }
  http_->route("POST", std::string(kExpirePath), std::bind(&Impl::handleExpire, this, _1, _2));
  for (const char* method : {"GET", "POST", "PUT"}) {
    http_->route(method, PathMatch::prefix("/"), std::bind(&Impl::handleUnknown, this, _1, _2));
  }
}

void KeyServer::Impl::stop() {
  {
    std::lock_guard lock(stopMutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  stopped_.notifyAll();
  store_->stop();
  http_->stop();
}

void KeyServer::Impl::setRequiredVersion(std::string version, std::string message) {
  std::lock_guard lock(versionMutex_);
  requiredVersion_ = std::move(version);
  updateMessage_ = std::move(message);
}

// --- log -----------------------------------------------------------------------

KeyServerRequest KeyServer::Impl::begin(const ServerRequest& request, const Credentials& credentials) const {
  KeyServerRequest entry;
  entry.method = request.method();
  entry.path = request.path();
  entry.headers = request.headers();
  entry.headers.erase("Authorization");
  entry.auth = credentials.scheme;
  if (credentials.scheme == AuthScheme::basic) entry.deviceId = credentials.user;
  if (credentials.scheme == AuthScheme::bearer) {
    if (auto owner = accounts_.tokenOwner(credentials.secret)) entry.deviceId = owner->deviceId;
  }
  entry.bodyLength = request.body().size();
  return entry;
}

void KeyServer::Impl::finish(KeyServerRequest entry, ServerResponse& response) {
  entry.status = response.status();
  if (options_.echoRequests) {
    // A client's text is printed only in the form a range takes.
    std::string range = entry.header("Range");
    if (range.find_first_not_of("bytes=0123456789-,") != std::string::npos) range = "(not a range)";
    platform::logf("%@ %@ %d%@%@%@", entry.method, entry.endpoint.empty() ? entry.path : entry.endpoint, entry.status,
                   entry.key.empty() ? "" : " key=" + entry.key,
                   entry.deviceId.empty() ? "" : " device=" + entry.deviceId,
                   range.empty() ? "" : " range=" + range);
  }
  {
    std::lock_guard lock(logMutex_);
    log_.push_back(std::move(entry));
  }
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
             return endpoint.empty() || entry.endpoint == endpoint;
           })) >= count;
  });
}

bool KeyServer::Impl::waitForDelayed(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(logMutex_);
  return logged_.wait_for(lock, timeout, [&] { return delayed_ >= count; });
}

void KeyServer::Impl::clearRequests() {
  std::lock_guard lock(logMutex_);
  log_.clear();
}

// --- request plumbing --------------------------------------------------------------

bool KeyServer::Impl::injectFaults(KeyServerRequest& entry, ServerResponse& response) {
  if (auto delay = faults_.takeDelay(entry.endpoint)) {
    // The deadline is fixed before the request counts as held: a test that
    // moves the clock once it sees the request held moves it past.
    const platform::MonoTime deadline = clock_->monotonicNow() + *delay;
    {
      std::lock_guard lock(logMutex_);
      ++delayed_;
    }
    logged_.notify_all();
    std::unique_lock lock(stopMutex_);
    stopped_.waitUntil(lock, deadline, [&] { return stopping_; }, *clock_);
  }
  auto failure = faults_.takeFailure(entry.endpoint);
  if (!failure) return false;
  response.setStatus(*failure);
  finish(std::move(entry), response);
  return true;
}

void KeyServer::Impl::reply(ServerResponse& response, int status, const platform::Dictionary& body) {
  response.setStatus(status);
  response.setBody(platform::jsonEncode(platform::Value(body)).value_or("{}"), "application/json");
}

std::optional<platform::Dictionary> KeyServer::Impl::jsonBody(const ServerRequest& request,
                                                             KeyServerRequest& entry) const {
  if (platform::trimView(request.body()).empty()) return platform::Dictionary{};
  auto value = platform::jsonDecode(request.body());
  if (!value || !value->isDictionary()) return std::nullopt;
  entry.body = masked(*value);
  return value->asDictionary();
}

// The device the credentials prove, or "" when they do not satisfy `access`.
std::string KeyServer::Impl::authenticate(Access access, const Credentials& credentials) const {
  switch (access) {
    case Access::open:
      return "";
    case Access::device:
      if (credentials.scheme == AuthScheme::basic && accounts_.checkPassword(credentials.user, credentials.secret)) {
        return credentials.user;
      }
      return "";
    case Access::token:
      if (credentials.scheme != AuthScheme::bearer) return "";
      auto owner = accounts_.tokenOwner(credentials.secret);
      // A token outlives no device: a forgotten device's tokens stop too.
      return owner && accounts_.peer(owner->deviceId) ? owner->deviceId : "";
  }
  return "";
}

void KeyServer::Impl::handleApi(ServerRequest& request, ServerResponse& response) {
  const Credentials credentials = parseAuthorization(request.header("Authorization"));
  KeyServerRequest entry = begin(request, credentials);
  std::string_view rest = rawPath(request.target()).substr(kApiPrefix.size());
  const Endpoint* endpoint = nullptr;
  for (const auto& candidate : kEndpoints) {
    if (candidate.keyed ? rest.starts_with(candidate.name) : rest == candidate.name) endpoint = &candidate;
  }
  if (endpoint == nullptr) {
    reply(response, 404, {{"error", "no such path"}});
    return finish(std::move(entry), response);
  }
  entry.endpoint = std::string(endpoint->name);
  if (endpoint->keyed) {
    auto key = platform::percentUnescape(rest.substr(endpoint->name.size()));
    if (!key) {
      reply(response, 400, {{"error", "the key is not escaped UTF-8"}});
      return finish(std::move(entry), response);
    }
    entry.key = *key;
  }
  auto body = jsonBody(request, entry);
  if (injectFaults(entry, response)) return;
  if (!body) {
    reply(response, 400, {{"error", "the body is not a JSON object"}});
    return finish(std::move(entry), response);
  }
  std::string deviceId = authenticate(endpoint->access, credentials);
  if (endpoint->access != Access::open && deviceId.empty()) {
    reply(response, 401, {{"error", "unauthorized"}});
    return finish(std::move(entry), response);
  }
  try {
    Reply answer = (this->*endpoint->action)(Call{deviceId, credentials, entry.key, *body});
    reply(response, answer.status, answer.body);
  } catch (const std::exception& failure) {
    reply(response, 500, {{"error", failure.what()}});
  }
  finish(std::move(entry), response);
}

void KeyServer::Impl::handleFileList(Side side, ServerRequest& request, ServerResponse& response) {
  const Credentials credentials = parseAuthorization(request.header("Authorization"));
  KeyServerRequest entry = begin(request, credentials);
  entry.endpoint = side == Side::sender ? "send" : "recv";
  auto body = jsonBody(request, entry);
  if (body) entry.key = body->get("key").asString();
  if (injectFaults(entry, response)) return;
  if (!body) {
    reply(response, 400, {{"error", "the body is not a JSON object"}});
  } else if (std::string deviceId = authenticate(Access::device, credentials); deviceId.empty()) {
    reply(response, 401, {{"error", "unauthorized"}});
  } else {
    FileListReply answer =
        faults_.takeNoRequest() ? KeyStore::noRequest(*body) : store_->fileListMessage(side, deviceId, *body);
    reply(response, answer.status, answer.body);
  }
  finish(std::move(entry), response);
}

void KeyServer::Impl::handleData(ServerRequest& request, ServerResponse& response) {
  KeyServerRequest entry = begin(request, Credentials{});
  entry.endpoint = request.method() == "PUT" ? "put" : "get";
  // "/data/<token>/<index>"
  auto parts = platform::split(std::string_view(request.path()).substr(kDataPrefix.size()), "/");
  auto index = parts.size() == 2 ? platform::parseInt64(parts[1]) : std::nullopt;
  if (!index || *index < 0) {
    response.setStatus(404);
    return finish(std::move(entry), response);
  }
  entry.key = store_->keyOfDataToken(parts[0]);
  if (injectFaults(entry, response)) return;
  auto cut = faults_.takeCut(entry.endpoint);
  if (entry.endpoint == "put") {
    auto hold = faults_.takeHold(static_cast<size_t>(*index));
    entry.bodyLength = store_->put(parts[0], static_cast<size_t>(*index), request, response, cut, hold);
  } else {
    store_->get(parts[0], static_cast<size_t>(*index), request, response, cut, faults_.takeGetHold());
  }
  finish(std::move(entry), response);
}

void KeyServer::Impl::handleLink(ServerRequest& request, ServerResponse& response) {
  KeyServerRequest entry = begin(request, Credentials{});
  entry.endpoint = "link";
  auto text = platform::percentUnescape(rawPath(request.target()).substr(kLinkPrefix.size()));
  auto key = text ? store_->resolve(*text) : std::nullopt;
  if (key) {
    entry.key = *key;
    response.setBody(*key + "\n", "text/plain; charset=utf-8");
  } else {
    response.setStatus(404);
  }
  finish(std::move(entry), response);
}

void KeyServer::Impl::handlePushes(ServerRequest& request, ServerResponse& response) {
  KeyServerRequest entry = begin(request, Credentials{});
  entry.endpoint = "test/pushes";
  platform::Array list;
  for (const auto& push : pushes()) {
    list.push_back(platform::Dictionary{{"key", push.key},
                                        {"from_device_id", push.fromDeviceId},
                                        {"target_device_id", push.targetDeviceId},
                                        {"push_id", push.pushId},
                                        {"payload", push.payload}});
  }
  reply(response, 200, {{"pushes", list}});
  finish(std::move(entry), response);
}

void KeyServer::Impl::handlePushTo(ServerRequest& request, ServerResponse& response) {
  KeyServerRequest entry = begin(request, Credentials{});
  entry.endpoint = "test/pushes/";
  const std::string pushId = request.path().substr(kPushesPath.size() + 1);
  const auto all = pushes();
  const auto latest =
      std::find_if(all.rbegin(), all.rend(), [&](const KeyPush& push) { return push.pushId == pushId; });
  if (latest == all.rend()) {
    reply(response, 404, {{"error", "nothing was pushed to that device"}});
  } else {
    entry.key = latest->key;
    reply(response, 200, latest->payload);
  }
  finish(std::move(entry), response);
}

void KeyServer::Impl::handleHoldPut(ServerRequest& request, ServerResponse& response) {
  KeyServerRequest entry = begin(request, Credentials{});
  entry.endpoint = "test/hold-put";
  auto body = jsonBody(request, entry);
  const platform::Value* file = body ? body->find("file") : nullptr;
  const platform::Value* bytes = body ? body->find("bytes") : nullptr;
  if (!file || !bytes || !file->isInt() || !bytes->isInt() || file->asInt() < 0 || bytes->asInt() < 0) {
    reply(response, 400, {{"error", "\"file\" and \"bytes\" must be counts"}});
  } else {
    faults_.holdNextPut(static_cast<size_t>(file->asInt()), static_cast<uint64_t>(bytes->asInt()));
    reply(response, 200, {});
  }
  finish(std::move(entry), response);
}

void KeyServer::Impl::handleGetFault(std::string_view endpoint, ServerRequest& request, ServerResponse& response) {
  KeyServerRequest entry = begin(request, Credentials{});
  entry.endpoint = std::string(endpoint);
  auto body = jsonBody(request, entry);
  const platform::Value* bytes = body ? body->find("bytes") : nullptr;
  if (!bytes || !bytes->isInt() || bytes->asInt() < 0) {
    reply(response, 400, {{"error", "\"bytes\" must be a count"}});
  } else {
    const auto count = static_cast<uint64_t>(bytes->asInt());
    if (endpoint == "test/cut-get") faults_.cutNext("get", count, 1);
    else faults_.holdNextGet(count);
    reply(response, 200, {});
  }
  finish(std::move(entry), response);
}

void KeyServer::Impl::handleExpire(ServerRequest& request, ServerResponse& response) {
  KeyServerRequest entry = begin(request, Credentials{});
  entry.endpoint = "test/expire";
  auto body = jsonBody(request, entry);
  const platform::Value* key = body ? body->find("key") : nullptr;
  if (!key || !key->isString() || !store_->snapshot(key->asString())) {
    reply(response, 404, {{"error", "no such key"}});
  } else {
    entry.key = key->asString();
    store_->expire(entry.key);
    reply(response, 200, {});
  }
  finish(std::move(entry), response);
}

void KeyServer::Impl::handleUnknown(ServerRequest& request, ServerResponse& response) {
  KeyServerRequest entry = begin(request, parseAuthorization(request.header("Authorization")));
  response.setStatus(404);
  finish(std::move(entry), response);
}

// --- key-server paths ----------------------------------------------------------------

KeyServer::Impl::Reply KeyServer::Impl::createDevice(const Call& call) {
  DeviceCredentials created = accounts_.createDevice(call.body);
  return {200, {{"device_id", created.deviceId}, {"password", created.password}}};
}

KeyServer::Impl::Reply KeyServer::Impl::loginDevice(const Call& call) {
  return {200, {{"access_token", accounts_.issueToken(call.deviceId)}}};
}

KeyServer::Impl::Reply KeyServer::Impl::loginUser(const Call& call) {
  const platform::Value& user = call.body.get("user_id");
  if (!user.isString() || user.asString().empty()) return {400, {{"error", "\"user_id\" is missing"}}};
  return {200, {{"access_token", accounts_.issueToken(call.deviceId, user.asString())}}};
}

KeyServer::Impl::Reply KeyServer::Impl::logout(const Call& call) {
  accounts_.revokeToken(call.credentials.secret);
  return {};
}

std::optional<KeyRequest> KeyServer::Impl::keyRequest(const Call& call, std::string& problem) const {
  KeyRequest request;
  request.ownerDeviceId = call.deviceId;
  const platform::Value& timeout = call.body.get("timeout");
  const platform::Value& files = call.body.get("file");
  const platform::Value& async = call.body.get("async");
  const int64_t secure = call.body.get("secure").asInt();
  if (!timeout.isInt() || timeout.asInt() <= 0) {
    problem = "\"timeout\" must be a positive number of seconds";
    return std::nullopt;
  }
  if (!files.isArray()) {
    problem = "\"file\" must be an array";
    return std::nullopt;
  }
  for (const auto& file : files.asArray()) {
    if (!file["name"].isString() || !file["size"].isInt() || file["size"].asInt() < 0) {
      problem = "each file needs a \"name\" and a \"size\"";
      return std::nullopt;
    }
    request.files.push_back({file["name"].asString(), static_cast<uint64_t>(file["size"].asInt())});
  }
  request.timeoutSeconds = timeout.asInt();
  request.alphabet = secure % 10 == 1 ? KeyAlphabet::digitsAndLetters : KeyAlphabet::digits;
  const bool parked = async.isBool() ? async.asBool() : secure >= 10;
  request.parking = parked ? KeyParking::onServer : KeyParking::deviceToDevice;
  return request;
}

KeyServer::Impl::Reply KeyServer::Impl::issued(const IssuedKey& key) const {
  return {200,
          {{"key", key.key},
           {"server", http_->url("files/")},
           {"link", store_->link(key.key)},
           {"expires_time", key.expiresTime}}};
}

KeyServer::Impl::Reply KeyServer::Impl::createKey(const Call& call) {
  std::string problem;
  auto request = keyRequest(call, problem);
  if (!request) return {400, {{"error", problem}}};
  return issued(store_->create(*request));
}

KeyServer::Impl::Reply KeyServer::Impl::updateKey(const Call& call) {
  std::string problem;
  auto request = keyRequest(call, problem);
  if (!request) return {400, {{"error", problem}}};
  if (call.key.empty()) return {400, {{"error", "no key"}}};
  auto result = store_->update(call.key, *request);
  if (std::holds_alternative<KeyRefusal>(result)) return {409, {{"error", "the key belongs to another device"}}};
  return issued(std::get<IssuedKey>(result));
}

KeyServer::Impl::Reply KeyServer::Impl::searchKey(const Call& call) {
  auto key = store_->resolve(call.key);
  if (!key) return {404, {{"error", "no such key"}}};
  return {200, {{"key", *key}, {"server", http_->url("files/")}}};
}

KeyServer::Impl::Reply KeyServer::Impl::describeKey(const Call& call) {
  auto key = store_->snapshot(call.key);
  if (!key) return {404, {{"error", "no such key"}}};
  uint64_t total = 0;
  for (const auto& file : key->files) total += file.size;
  PeerDevice owner = accounts_.peer(key->ownerDeviceId).value_or(PeerDevice{});
  return {200,
          {{"key", key->key},
           {"download_count", key->downloadCount},
           {"expires_time", key->expiresTime},
           {"file_number", key->files.size()},
           {"file_size", total},
           {"device_id", key->ownerDeviceId},
           {"device_name", owner.deviceName},
           {"profile_name", owner.profileName},
           {"os_type", owner.osType}}};
}

KeyServer::Impl::Reply KeyServer::Impl::deleteKey(const Call& call) {
  auto refusal = store_->remove(call.key, call.deviceId);
  if (refusal == KeyRefusal::notFound) return {404, {{"error", "no such key"}}};
  if (refusal) return {403, {{"error", "the key belongs to another device"}}};
  return {200, {{"key", call.key}}};
}

KeyServer::Impl::Reply KeyServer::Impl::pushKey(const Call& call) {
  if (!store_->snapshot(call.key)) return {404, {{"error", "no such key"}}};
  const std::string target = call.body.get("target_device_id").asString();
  auto peer = accounts_.peer(target);
  if (!peer || !peer->hasPushId) return {};
  // What the push service would carry to the target: the receiving
  // application reads only "akey".
  PeerDevice sender = accounts_.peer(call.deviceId).value_or(PeerDevice{});
  const std::string from = sender.profileName.empty() ? sender.deviceName : sender.profileName;
  KeyPush push{call.key, call.deviceId, target, accounts_.deviceRecord(target)["push_id"].asString(),
               platform::Dictionary{{"alert", "A key from " + from}, {"akey", call.key}}};
  {
    std::lock_guard lock(pushMutex_);
    pushes_.push_back(std::move(push));
  }
  return {200, {{"received_device_id", target}}};
}

std::vector<KeyPush> KeyServer::Impl::pushes() const {
  std::lock_guard lock(pushMutex_);
  return pushes_;
}

KeyServer::Impl::Reply KeyServer::Impl::publishNearby(const Call& call) {
  accounts_.publishPresence(call.deviceId, clock_->now());
  return {};
}

KeyServer::Impl::Reply KeyServer::Impl::closeNearby(const Call& call) {
  accounts_.closePresence(call.deviceId);
  return {};
}

KeyServer::Impl::Reply KeyServer::Impl::searchNearby(const Call& call) {
  auto peers = accounts_.nearby(call.deviceId, texts(call.body.get("prefer_ids")), clock_->now());
  return {200, {{"device", peerList(peers)}}};
}

KeyServer::Impl::Reply KeyServer::Impl::searchFriends(const Call& call) {
  auto peers = accounts_.friends(texts(call.body.get("device")), texts(call.body.get("phone")));
  return {200, {{"device", peerList(peers)}}};
}

KeyServer::Impl::Reply KeyServer::Impl::updateDevice(const Call& call) {
  accounts_.updateDevice(call.deviceId, call.body);
  const std::string version = accounts_.deviceRecord(call.deviceId)["app_version"].asString();
  std::lock_guard lock(versionMutex_);
  Reply answer;
  answer.body.set("need_update", !requiredVersion_.empty() && isOlderVersion(version, requiredVersion_));
  if (!requiredVersion_.empty()) answer.body.set("required_version", requiredVersion_);
  if (!updateMessage_.empty()) answer.body.set("update_message", updateMessage_);
  return answer;
}

// ---------------------------------------------------------------------------

KeyServer::KeyServer(KeyServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
KeyServer::~KeyServer() = default;

int KeyServer::port() const { return impl_->port(); }
std::string KeyServer::baseUrl() const { return impl_->baseUrl(); }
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
void KeyServer::clearRequests() { impl_->clearRequests(); }
size_t KeyServer::connectionsServed() const { return impl_->connectionsServed(); }
std::optional<KeySnapshot> KeyServer::inspectKey(const std::string& key) const {
  return impl_->store().snapshot(key);
}
std::vector<KeyPush> KeyServer::pushes() const { return impl_->pushes(); }

DeviceCredentials KeyServer::createDevice(platform::Dictionary record) {
  return impl_->accounts().createDevice(record);
}
void KeyServer::setPhoneNumber(const std::string& deviceId, std::string_view phoneNumber) {
  impl_->accounts().setPhoneDigest(deviceId, platform::hexEncode(platform::md5(platform::byteView(phoneNumber))));
}
void KeyServer::setRequiredVersion(std::string version, std::string message) {
  impl_->setRequiredVersion(std::move(version), std::move(message));
}

void KeyServer::failNext(std::string endpoint, int times, int status) {
  impl_->faults().failNext(std::move(endpoint), times, status);
}
void KeyServer::delayNext(std::string endpoint, platform::Duration delay, int times) {
  impl_->faults().delayNext(std::move(endpoint), delay, times);
}
void KeyServer::cutNext(std::string endpoint, uint64_t bytes, int times) {
  impl_->faults().cutNext(std::move(endpoint), bytes, times);
}
void KeyServer::holdNextPut(size_t fileIndex, uint64_t bytes) { impl_->faults().holdNextPut(fileIndex, bytes); }
void KeyServer::answerNoRequest(int times) { impl_->faults().answerNoRequest(times); }
void KeyServer::revokeTokens(std::optional<std::string> deviceId) { impl_->accounts().revokeTokens(deviceId); }
void KeyServer::forgetDevice(const std::string& deviceId) { impl_->accounts().forgetDevice(deviceId); }
void KeyServer::expireKey(const std::string& key) { impl_->store().expire(key); }

void KeyServer::holdNextGet(uint64_t bytes) { impl_->faults().holdNextGet(bytes); }

}  // namespace fvtest
