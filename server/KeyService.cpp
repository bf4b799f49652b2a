/*
 * Routes each HTTP request of the server: API calls under "/api/v1/", senders' and receivers'
 * file-list messages, file data under "/data/", the web pages, health and metrics. handle picks
 * the handler by method and path. handleApi finds the endpoint in kEndpoints, decodes the key and
 * JSON body, authenticates the caller, checks the look-up budgets and then calls the endpoint's
 * member function with a Call. Failed key look-ups spend wrong-key budgets per address and per
 * device, and the pages share these same budgets through the callbacks given to WebSite. Keys are
 * checked by keyRequest, stored in Store and handed to Transfers, which carries the file data;
 * sweep trims budgets and old tokens.
 */
#include "server/KeyService.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <stdexcept>

#include "server/ServerClock.h"
#include "platform/core/Data.h"
#include "platform/core/Format.h"
#include "platform/core/Json.h"
#include "platform/core/Log.h"
#include "platform/core/Strings.h"
#include "platform/core/Url.h"
#include "platform/net/HttpFields.h"
#include "platform/security/Digest.h"
#include "platform/security/Random.h"
#include "platform/security/SecureMemory.h"
#include "server/RateLimiter.h"
#include "server/web/WebSite.h"

namespace fvserver {
namespace {

// handleApi is reached only by POSTs whose path starts with this prefix, and it strips the prefix
// before matching endpoint names.
constexpr std::string_view kApiPrefix = "/api/v1/";
constexpr std::string_view kDataPrefix = "/data/";
constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kDigitsAndLetters = "0123456789abcdefghijklmnopqrstuvwxyz";
// A key is either six digits or eight characters of digits and lower-case letters. isKeyText
// accepts only these two forms, and createKey makes only these.
constexpr size_t kDigitKeyLength = 6;
constexpr size_t kMixedKeyLength = 8;
// How long a published presence counts: twice the clients' re-publishing period.
constexpr int64_t kPresenceSeconds = 600;
// What a device may tell about itself, and how many peers one search names.
constexpr size_t kMaxDeviceRecordBytes = 8 * 1024;
constexpr size_t kMaxSearchedIds = 100;
constexpr size_t kMaxFileNameBytes = 1024;

// Size and alphabet must match together. "123456" and "ab12cd34" pass; "12345a" (six with a
// letter) and "AB12CD34" (upper case) fail. Empty text fails because its size is neither 6 nor 8.
bool isKeyText(std::string_view text) {
  auto within = [&](std::string_view alphabet) {
    return std::all_of(text.begin(), text.end(), [&](char c) { return alphabet.find(c) != std::string_view::npos; });
  };
  return (text.size() == kDigitKeyLength && within(kDigits)) ||
         (text.size() == kMixedKeyLength && within(kDigitsAndLetters));
}

// The store keeps only the salt and this digest of a device password. authenticate recomputes the
// digest from the presented secret and compares it in constant time.
platform::Bytes saltedDigest(const platform::Bytes& salt, const std::string& password) {
  return platform::saltedSha256(salt, platform::byteView(password));
}

// Tokens are stored and found by the hex of their SHA-256, so the store never holds a bearer
// secret. issueToken, authenticate and logout must all digest the same way.
std::string tokenDigest(const std::string& token) {
  return platform::hexEncode(platform::sha256(platform::byteView(token)));
}

// Items that are not strings are skipped, and the list stops growing at kMaxSearchedIds (100), so
// one request names at most 100 ids. Anything that is not an array gives an empty list.
std::vector<std::string> texts(const platform::Value& array) {
  std::vector<std::string> result;
  if (!array.isArray()) return result;
  for (const auto& item : array.asArray()) {
    if (item.isString() && result.size() < kMaxSearchedIds) result.push_back(item.asString());
  }
  return result;
}

// If encoding fails, the reply carries "{}" with the given status rather than failing.
Response json(int status, const platform::Dictionary& body) {
  return Response{status, {}, platform::jsonEncode(platform::Value(body)).value_or("{}"), "application/json"};
}

// Every error reply is a one-member JSON object, e.g. status 404 with {"error":"no such path"}.
Response error(int status, std::string text) { return json(status, {{"error", std::move(text)}}); }

}  // namespace

class KeyService::Impl {
 public:
  // Look-ups and wrong keys refill per 60 seconds; registrations and logins refill per hour.
  // Members start in declaration order, so the limiters exist before web_, whose callbacks call
  // back into this Impl.
  Impl(boost::asio::io_context& io, const ServerSettings& settings, Store& store)
      : settings_(settings),
        store_(store),
        transfers_(io, settings, store),
        lookups_(settings.lookupsPerMinute, std::chrono::seconds(60)),
        wrongKeys_(settings.wrongKeysPerMinute, std::chrono::seconds(60)),
        registrations_(settings.registrationsPerHour, std::chrono::seconds(3600)),
        logins_(settings.loginsPerHour, std::chrono::seconds(3600)),
        web_(io, settings,
             {[this](const std::string& address, web::WebSite::LookupCost cost) {
                // Pages pass no device id, so only the address's budgets are checked and spent.
                // The page's spend or no-spend choice maps onto Spend.
                return lookupAllowed(address, "", cost == web::WebSite::LookupCost::spend ? Spend::lookup : Spend::nothing);
              },
              [this](const std::string& address) { wrongKey(address, ""); },
              [this](const std::string& key) { return liveKey(key); }}) {
    // Called once in the constructor, before any request can reach transfers_.
    transfers_.load();
  }

  void handle(const std::shared_ptr<Exchange>& exchange);
  // Each sweep drops limiter entries that are full again and removes tokens issued more than
  // tokenLifetimeSeconds ago. authenticate already refuses such tokens, so removing them only
  // keeps the store small.
  void sweep() {
    transfers_.sweep();
    const auto now = RateLimiter::Clock::now();
    lookups_.forgetFull(now);
    wrongKeys_.forgetFull(now);
    registrations_.forgetFull(now);
    logins_.forgetFull(now);
    store_.removeTokensIssuedBefore(unixNow() - settings_.tokenLifetimeSeconds);
  }

  // The members above the private section are also used by KeyService's own methods
  // (setHttpCounters, transfers).
  const ServerSettings& settings_;
  Store& store_;
  Transfers transfers_;
  // Stays null until setHttpCounters is called; metrics then reports zeroes for the HTTP counts.
  const HttpCounters* httpCounters_ = nullptr;
  // Counts every reply made by limited(); metrics adds it to the HTTP layer's own limit count.
  uint64_t limitedRequests_ = 0;

 private:
  // open needs no credentials; device needs Basic auth with the device id and password; token
  // needs a Bearer token from a login.
  enum class Access { open, device, token };
  // Look-ups spend from the look-up budgets, and wrong keys from the
  // wrong-key budgets, of the address and the device.
  enum class Budget { none, lookup };
  // Built for each API request in handleApi. It refers to the request and its body dictionary, so
  // it must not outlive that call.
  struct Call {
    const Request& request;
    std::string deviceId;
    std::string secret;  // the bearer token of token endpoints
    std::string key;
    const platform::Dictionary& body;
  };
  using Action = Response (Impl::*)(Call&);
  // A keyed endpoint matches by prefix, and the rest of the path is its key. The others must equal
  // the whole path after kApiPrefix.
  struct Endpoint {
    std::string_view name;
    bool keyed;
    Access access;
    Budget budget;
    Action action;
  };
  static const Endpoint kEndpoints[];

  void handleApi(const std::shared_ptr<Exchange>& exchange);
  void handleFileList(Side side, const std::shared_ptr<Exchange>& exchange);
  void handleData(const std::shared_ptr<Exchange>& exchange, bool put);
  Response metrics() const;

  // Gives the authenticated device id, or "" when access is open or the credentials fail; callers
  // treat "" as refused except for open endpoints.
  std::string authenticate(Access access, const platform::Credentials& credentials);
  // 429 with "Retry-After" when the address or the device has spent its
  // look-ups or its wrong keys; otherwise spends one look-up.
  enum class Spend { lookup, nothing };
  std::optional<Response> lookupAllowed(const std::string& address, const std::string& deviceId,
                                        Spend spend = Spend::lookup);
  void wrongKey(const std::string& address, const std::string& deviceId);
  // Always a 429 reply, and each one is counted for metrics.
  Response limited(int seconds);

  Response createDevice(Call& call);
  Response loginDevice(Call& call);
  Response loginUser(Call& call);
  Response logout(Call& call);
  Response createKey(Call& call);
  Response updateKey(Call& call);
  Response searchKey(Call& call);
  Response describeKey(Call& call);
  Response deleteKey(Call& call);
  Response pushKey(Call& call);
  Response publishNearby(Call& call);
  Response closeNearby(Call& call);
  Response searchNearby(Call& call);
  Response searchFriends(Call& call);
  Response updateDevice(Call& call);

  // The stored, unexpired record for a key text or a key link, or nothing.
  std::optional<KeyRecord> liveKey(const std::string& text);
  // A key record for `call`, or the reply that refuses it.
  std::variant<KeyRecord, Response> keyRequest(const Call& call);
  // Registers the record with transfers_ before answering, so the returned key can be used as soon
  // as the client has it.
  Response issue(KeyRecord record);
  platform::Value peerList(const std::vector<DeviceRecord>& devices) const;
  std::optional<std::string> issueToken(const std::string& deviceId, std::optional<std::string> userId);
  std::string link(const std::string& key) const;

  RateLimiter lookups_;
  RateLimiter wrongKeys_;
  RateLimiter registrations_;
  RateLimiter logins_;
  // The pages a browser sees ("/", "/r/<key>", downloads); they spend the budgets above.
  web::WebSite web_;
};

// Every keyed name ends in "/" and is followed by the key. Only keyed endpoints spend a look-up
// before their action runs. The three user logins share loginUser and need a token; auth/device
// needs the device's password.
const KeyService::Impl::Endpoint KeyService::Impl::kEndpoints[] = {
    {"device/create", false, Access::open, Budget::none, &Impl::createDevice},
    {"auth/device", false, Access::device, Budget::none, &Impl::loginDevice},
    {"auth/logout", false, Access::token, Budget::none, &Impl::logout},
    {"auth/lumo", false, Access::token, Budget::none, &Impl::loginUser},
    {"auth/plaza", false, Access::token, Budget::none, &Impl::loginUser},
    {"auth/microblog", false, Access::token, Budget::none, &Impl::loginUser},
    {"key/create", false, Access::token, Budget::none, &Impl::createKey},
    {"key/update/", true, Access::token, Budget::lookup, &Impl::updateKey},
    {"key/search/", true, Access::token, Budget::lookup, &Impl::searchKey},
    {"key/device/", true, Access::token, Budget::lookup, &Impl::describeKey},
    {"key/delete/", true, Access::token, Budget::lookup, &Impl::deleteKey},
    {"key/push/", true, Access::token, Budget::lookup, &Impl::pushKey},
    {"device/nearby/publish", false, Access::token, Budget::none, &Impl::publishNearby},
    {"device/nearby/close", false, Access::token, Budget::none, &Impl::closeNearby},
    {"device/nearby/search", false, Access::token, Budget::none, &Impl::searchNearby},
    {"friend/search", false, Access::token, Budget::none, &Impl::searchFriends},
    {"device/update", false, Access::token, Budget::none, &Impl::updateDevice},
};

// --- routing ---------------------------------------------------------------------

void KeyService::Impl::handle(const std::shared_ptr<Exchange>& exchange) {
  // Each test returns at the first match, so the order decides which handler a path reaches.
  const Request& request = exchange->request();
  const std::string_view path = request.path();
  // An exception thrown by any handler while it runs here is logged and answered with a 500.
  try {
    if (request.method == "POST" && path.starts_with(kApiPrefix)) return handleApi(exchange);
    if (request.method == "POST" && path == "/files/send") return handleFileList(Side::sender, exchange);
    if (request.method == "POST" && path == "/files/recv") return handleFileList(Side::receiver, exchange);
    if (request.method == "PUT" && path.starts_with(kDataPrefix)) return handleData(exchange, true);
    if (request.method == "GET" && path.starts_with(kDataPrefix)) return handleData(exchange, false);
    // Pages also answer HEAD. Only paths that WebSite::serves accepts reach web_.
    if ((request.method == "GET" || request.method == "HEAD") && web::WebSite::serves(path)) return web_.handle(exchange);
    if (request.method == "GET" && path == "/health") {
      exchange->setLogName("health");
      return exchange->respond(Response{200, {}, "ok\n", "text/plain"});
    }
    if (request.method == "GET" && path == "/metrics") {
      exchange->setLogName("metrics");
      return exchange->respond(metrics());
    }
    exchange->setLogName("unknown");
    exchange->respond(error(404, "no such path"));
  } catch (const std::exception& failure) {
    platform::logf("ferrovane-server: %@", printable(failure.what()));
    exchange->respond(error(500, "the server failed"));
  }
}

// Every candidate is tried and the last match wins. No two names match the same path, because
// keyed names end in "/" and the others need an exact match. For example, "key/search/123456"
// matches "key/search/" with key "123456".
void KeyService::Impl::handleApi(const std::shared_ptr<Exchange>& exchange) {
  const Request& request = exchange->request();
  std::string_view rest = request.path().substr(kApiPrefix.size());
  const Endpoint* endpoint = nullptr;
  for (const auto& candidate : kEndpoints) {
    if (candidate.keyed ? rest.starts_with(candidate.name) : rest == candidate.name) endpoint = &candidate;
  }
  if (!endpoint) {
    exchange->setLogName("unknown");
    return exchange->respond(error(404, "no such path"));
  }
  exchange->setLogName(std::string(endpoint->name));
  std::string key;
  if (endpoint->keyed) {
    // The key arrives percent-escaped, e.g. "ab%31" gives "ab1". Text that does not unescape to
    // UTF-8 is answered 400 before any budget is spent.
    auto unescaped = platform::percentUnescape(rest.substr(endpoint->name.size()));
    if (!unescaped) return exchange->respond(error(400, "the key is not escaped UTF-8"));
    key = std::move(*unescaped);
  }
  platform::Dictionary body;
  // An empty or blank body leaves body empty rather than failing to parse. Any other body must be
  // a JSON object.
  if (!platform::trimView(request.body).empty()) {
    auto value = platform::jsonDecode(request.body, platform::JsonReadOptions(platform::JsonRead::Default, 16));
    if (!value || !value->isDictionary()) return exchange->respond(error(400, "the body is not a JSON object"));
    body = value->asDictionary();
  }
  const auto credentials = platform::parseAuthorization(request.header("Authorization"));
  // Credentials are checked before the budgets, so a request with bad credentials gets 401 and
  // spends no look-up.
  std::string deviceId = authenticate(endpoint->access, credentials);
  if (endpoint->access != Access::open && deviceId.empty()) return exchange->respond(error(401, "unauthorized"));
  // The look-up is paid before the action runs, whether or not the key turns out to exist. The
  // action itself spends a wrong key when the key fails.
  if (endpoint->budget == Budget::lookup) {
    if (auto refused = lookupAllowed(request.clientAddress, deviceId)) return exchange->respond(std::move(*refused));
  }
  Call call{request, deviceId, credentials.secret, key, body};
  exchange->respond((this->*endpoint->action)(call));
}

// Both sides authenticate with the device password rather than a token. Only the receiver's
// messages are budgeted, because only they look a key up.
void KeyService::Impl::handleFileList(Side side, const std::shared_ptr<Exchange>& exchange) {
  exchange->setLogName(side == Side::sender ? "send" : "recv");
  const Request& request = exchange->request();
  auto value = platform::jsonDecode(request.body, platform::JsonReadOptions(platform::JsonRead::Default, 16));
  if (!value || !value->isDictionary()) return exchange->respond(error(400, "the body is not a JSON object"));
  const std::string deviceId = authenticate(Access::device, platform::parseAuthorization(request.header("Authorization")));
  if (deviceId.empty()) return exchange->respond(error(401, "unauthorized"));
  const std::string address = request.clientAddress;
  if (side == Side::receiver) {
    // A receive's first message looks the key up; the later ones of the same
    // receive (they carry the receiver's file sizes) spend nothing unless
    // the key turns out wrong.
    const Spend spend = value->asDictionary().get("file").isArray() ? Spend::nothing : Spend::lookup;
    // A refusal here answers 429 before transfers_ sees the message.
    if (auto refused = lookupAllowed(address, deviceId, spend)) return exchange->respond(std::move(*refused));
  }
  // The reply comes later through the callback. Capturing the exchange by shared pointer keeps it
  // alive until then, and address and deviceId are copied for the same reason. A receiver told
  // "wrong_key" spends a wrong key from its address and device.
  transfers_.fileListMessage(side, deviceId, value->asDictionary(),
                             [this, exchange, side, address, deviceId](FileListReply reply) {
                               if (side == Side::receiver && reply.body.get("state").asString() == "wrong_key") {
                                 wrongKey(address, deviceId);
                               }
                               exchange->respond(json(reply.status, reply.body));
                             });
}

void KeyService::Impl::handleData(const std::shared_ptr<Exchange>& exchange, bool put) {
  exchange->setLogName(put ? "put" : "get");
  // "/data/<token>/<index>"
  auto parts = platform::split(exchange->request().path().substr(kDataPrefix.size()), "/");
  // "/data/abc/3" gives token "abc" and index 3. "/data/abc", "/data/abc/-1", "/data/abc/x" and
  // "/data//3" are all answered 404 with an empty body.
  auto index = parts.size() == 2 ? platform::parseInt64(parts[1]) : std::nullopt;
  if (!index || *index < 0 || parts[0].empty()) {
    return exchange->respond(Response{404, {}, "", "text/plain"});
  }
  // The PUT body reaches transfers_ streamed rather than buffered, because plan chooses that for
  // this prefix.
  if (put) return transfers_.put(exchange, parts[0], static_cast<size_t>(*index));
  transfers_.get(exchange, parts[0], static_cast<size_t>(*index));
}

// Writes the Prometheus text format. HELP and TYPE lines come once per metric name: always for
// unlabelled metrics, and only on the "2xx" line for the labelled reply counts.
Response KeyService::Impl::metrics() const {
  std::string text;
  auto add = [&](std::string_view name, std::string_view help, std::string_view type, uint64_t value,
                 std::string_view labels = {}) {
    if (labels.empty() || labels.find("2xx") != std::string_view::npos) {
      text += platform::format("# HELP %@ %@\n# TYPE %@ %@\n", name, help, name, type);
    }
    text += platform::format("%@%@ %llu\n", name, labels, static_cast<unsigned long long>(value));
  };
  const HttpCounters empty{};
  // Without counters from the HTTP layer, an all-zero set is reported instead.
  const HttpCounters& http = httpCounters_ ? *httpCounters_ : empty;
  const TransferCounters& transfers = transfers_.counters();
  add("ferrovane_connections_open", "Connections open now.", "gauge", http.connectionsOpen);
  add("ferrovane_connections_accepted_total", "Connections accepted.", "counter", http.connectionsAccepted);
  add("ferrovane_connections_refused_total", "Connections refused by the connection limits.", "counter",
      http.connectionsRefused);
  // The replies are counted per status class, http.replies[2] through [5], one labelled line each,
  // e.g. ferrovane_replies_total{class="4xx"} 17.
  for (int kind = 2; kind <= 5; ++kind) {
    add("ferrovane_replies_total", "Replies by status class.", "counter", http.replies[kind],
        platform::format("{class=\"%dxx\"}", kind));
  }
  // Sums the HTTP layer's refusals and the 429s made by limited() here.
  add("ferrovane_limited_total", "Requests refused or ended by a limit (time-outs, sizes, rates).", "counter",
      http.limited + limitedRequests_);
  add("ferrovane_transfers_active", "File data requests under way.", "gauge", transfers.activeData);
  add("ferrovane_bytes_received_total", "File bytes received from senders.", "counter", transfers.bytesReceived);
  add("ferrovane_bytes_sent_total", "File bytes sent to receivers.", "counter", transfers.bytesSent);
  add("ferrovane_keys_expired_total", "Keys deleted when their time ran out.", "counter", transfers.keysExpired);
  return Response{200, {}, std::move(text), "text/plain; version=0.0.4"};
}

// --- credentials and budgets ---------------------------------------------------

std::string KeyService::Impl::authenticate(Access access, const platform::Credentials& credentials) {
  switch (access) {
    case Access::open:
      return "";
    case Access::device: {
      // A user name longer than 64 bytes is refused without touching the store. An unknown device
      // and a wrong password both give "", so the caller cannot tell them apart.
      if (credentials.scheme != platform::AuthScheme::basic || credentials.user.size() > 64) return "";
      auto device = store_.device(credentials.user);
      if (!device || !platform::constantTimeEquals(saltedDigest(device->salt, credentials.secret),
                                                   device->passwordDigest)) {
        return "";
      }
      return device->id;
    }
    case Access::token: {
      // A secret longer than 256 bytes is refused unread. A token counts until
      // tokenLifetimeSeconds have passed since it was issued. With a lifetime of 3600, one issued
      // at t is accepted at t+3600 and refused at t+3601. It also needs its device to still exist.
      if (credentials.scheme != platform::AuthScheme::bearer || credentials.secret.size() > 256) return "";
      auto token = store_.token(tokenDigest(credentials.secret));
      if (!token || token->issuedTime < unixNow() - settings_.tokenLifetimeSeconds) return "";
      return store_.device(token->deviceId) ? token->deviceId : "";
    }
  }
  // Reached only for an Access value outside the enum.
  return "";
}

// The Retry-After header tells the client how many seconds to wait.
Response KeyService::Impl::limited(int seconds) {
  ++limitedRequests_;
  Response response = error(429, "too many requests");
  response.headers.push_back({"Retry-After", std::to_string(seconds)});
  return response;
}

// Both clients are checked, "a:<address>" and, with a device, "d:<device id>". The wait is the
// largest retryAfter of either budget. For example, an address at 0 and a device needing 12 for
// look-ups and 30 for wrong keys gives Retry-After 30. A look-up is spent only when nothing waits.
std::optional<Response> KeyService::Impl::lookupAllowed(const std::string& address, const std::string& deviceId,
                                                        Spend spend) {
  const auto now = RateLimiter::Clock::now();
  int wait = 0;
  for (const std::string& client : {"a:" + address, deviceId.empty() ? std::string() : "d:" + deviceId}) {
    if (client.empty()) continue;
    wait = std::max({wait, lookups_.retryAfter(client, now), wrongKeys_.retryAfter(client, now)});
  }
  if (wait > 0) return limited(wait);
  if (spend == Spend::nothing) return std::nullopt;
  lookups_.spend("a:" + address, now);
  if (!deviceId.empty()) lookups_.spend("d:" + deviceId, now);
  return std::nullopt;
}

// Both clients pay, so the next lookupAllowed of either the address or the device sees it.
void KeyService::Impl::wrongKey(const std::string& address, const std::string& deviceId) {
  const auto now = RateLimiter::Clock::now();
  wrongKeys_.spend("a:" + address, now);
  if (!deviceId.empty()) wrongKeys_.spend("d:" + deviceId, now);
}

// A new token, or nothing when the device has logged in too often.
std::optional<std::string> KeyService::Impl::issueToken(const std::string& deviceId,
                                                        std::optional<std::string> userId) {
  // Logins are budgeted per device per hour. Only the token's digest is stored, so the plain token
  // in the reply cannot be recovered later.
  const auto now = RateLimiter::Clock::now();
  if (logins_.retryAfter("d:" + deviceId, now) > 0) return std::nullopt;
  logins_.spend("d:" + deviceId, now);
  std::string token = platform::randomHex(24);
  store_.insertToken(tokenDigest(token), TokenRecord{deviceId, std::move(userId), unixNow()});
  return token;
}

// --- devices and logins --------------------------------------------------------

Response KeyService::Impl::createDevice(Call& call) {
  // The registration is spent before the record is checked, so an oversized record still uses one
  // up.
  const auto now = RateLimiter::Clock::now();
  const std::string client = "a:" + call.request.clientAddress;
  if (int wait = registrations_.retryAfter(client, now); wait > 0) return limited(wait);
  registrations_.spend(client, now);
  auto record = platform::jsonEncode(platform::Value(call.body));
  if (!record || record->size() > kMaxDeviceRecordBytes) return error(413, "the device record is too large");
  DeviceRecord device;
  // The password is returned only in this reply; the store keeps its salt and salted digest.
  const std::string password = platform::randomHex(16);
  device.salt = platform::toBytes(platform::randomHex(16));
  device.passwordDigest = saltedDigest(device.salt, password);
  device.record = call.body;
  // A new random id is drawn each time insertDevice refuses one, until the store accepts it.
  do {
    device.id = platform::randomHex(8);
  } while (!store_.insertDevice(device));
  return json(200, {{"device_id", device.id}, {"password", password}});
}

Response KeyService::Impl::loginDevice(Call& call) {
  auto token = issueToken(call.deviceId, std::nullopt);
  // A refused login always says to wait 60 seconds, whatever the limiter's own wait.
  if (!token) return limited(60);
  return json(200, {{"access_token", *token}});
}

Response KeyService::Impl::loginUser(Call& call) {
  const platform::Value& user = call.body.get("user_id");
  // user_id must be a non-empty string of at most 256 bytes. The issued token carries it.
  if (!user.isString() || user.asString().empty() || user.asString().size() > 256) {
    return error(400, "\"user_id\" is missing");
  }
  auto token = issueToken(call.deviceId, user.asString());
  if (!token) return limited(60);
  return json(200, {{"access_token", *token}});
}

Response KeyService::Impl::logout(Call& call) {
  // Removes only the token used for this request, so the device's other tokens stay valid.
  store_.removeToken(tokenDigest(call.secret));
  return json(200, {});
}

Response KeyService::Impl::updateDevice(Call& call) {
  auto device = store_.device(call.deviceId);
  if (!device) return error(401, "unauthorized");
  // Members are merged one by one: a body of {"push_id":"x"} replaces push_id and keeps the rest.
  // The size is checked after merging and before saving, so an oversized merge leaves the stored
  // record as it was.
  for (const auto& [member, value] : call.body) device->record.set(member, value);
  auto record = platform::jsonEncode(platform::Value(device->record));
  if (!record || record->size() > kMaxDeviceRecordBytes) return error(413, "the device record is too large");
  store_.updateDevice(*device);
  return json(200, {{"need_update", false}});
}

platform::Value KeyService::Impl::peerList(const std::vector<DeviceRecord>& devices) const {
  platform::Array list;
  for (const auto& device : devices) {
    // Devices tell their model, not a name of their own. Member by member,
    // as in RecordText.cpp (GCC 12's false uninitialised warning).
    platform::Dictionary peer;
    peer.set("profile_name", device.record.get("profile_name").asString().str());
    peer.set("device_name", device.record.get("model_number").asString().str());
    peer.set("device_id", device.id);
    peer.set("os_type", device.record.get("os_type").asString().str());
    // has_pushid is true when the device's record holds a non-empty push_id.
    peer.set("has_pushid", !device.record.get("push_id").asString().empty());
    list.emplace_back(std::move(peer));
  }
  return list;
}

Response KeyService::Impl::publishNearby(Call& call) {
  auto device = store_.device(call.deviceId);
  if (!device) return error(401, "unauthorized");
  // searchNearby counts a device as present for kPresenceSeconds after this time. A client that
  // stops publishing drops out after that.
  device->presentSince = unixNow();
  store_.updateDevice(*device);
  return json(200, {});
}

Response KeyService::Impl::closeNearby(Call& call) {
  auto device = store_.device(call.deviceId);
  if (!device) return error(401, "unauthorized");
  // 0 lies before any cutoff searchNearby uses, so the device leaves the results at once.
  device->presentSince = 0;
  store_.updateDevice(*device);
  return json(200, {});
}

Response KeyService::Impl::searchNearby(Call& call) {
  // Preferred ids come first, in the order given, then every other present device. The caller is
  // left out, duplicates are skipped, and preferred ids that are not present are dropped. For
  // example, caller "a" with prefer_ids ["b","x"] and present a, b, c gives b, c.
  const auto present = store_.presentDevices(unixNow() - kPresenceSeconds);
  std::vector<DeviceRecord> peers;
  auto add = [&](const std::string& id) {
    if (id == call.deviceId) return;
    if (std::any_of(peers.begin(), peers.end(), [&](const DeviceRecord& peer) { return peer.id == id; })) return;
    auto found = std::find_if(present.begin(), present.end(), [&](const DeviceRecord& peer) { return peer.id == id; });
    if (found != present.end()) peers.push_back(*found);
  };
  for (const auto& id : texts(call.body.get("prefer_ids"))) add(id);
  for (const auto& device : present) add(device.id);
  return json(200, {{"device", peerList(peers)}});
}

// Devices named by id come first, then those matching each phone digest. The first copy of each
// device is kept. texts caps each list at 100 entries, though one digest may match several
// devices.
Response KeyService::Impl::searchFriends(Call& call) {
  std::vector<DeviceRecord> peers;
  auto add = [&](DeviceRecord device) {
    if (std::none_of(peers.begin(), peers.end(), [&](const DeviceRecord& peer) { return peer.id == device.id; })) {
      peers.push_back(std::move(device));
    }
  };
  for (const auto& id : texts(call.body.get("device"))) {
    if (auto device = store_.device(id)) add(std::move(*device));
  }
  for (const auto& digest : texts(call.body.get("phone"))) {
    if (digest.empty()) continue;
    for (auto& device : store_.devicesWithPhoneDigest(digest)) add(std::move(device));
  }
  return json(200, {{"device", peerList(peers)}});
}

// --- keys ------------------------------------------------------------------------

std::string KeyService::Impl::link(const std::string& key) const {
  // Escapes every reserved character of the key. For key "123456" this gives publicUrl followed by
  // "r/123456", the path that WebSite serves and liveKey reads back.
  return settings_.publicUrl + "r/" + platform::percentEscape(key, platform::kAllReservedCharacters);
}

std::optional<KeyRecord> KeyService::Impl::liveKey(const std::string& text) {
  // A key, or a link that names one.
  std::string key = platform::trim(text);
  // Only the text after the last "/r/" is kept. A bad escape gives "", which isKeyText refuses, so
  // "<publicUrl>r/ab12cd34" and "ab12cd34" both look up "ab12cd34".
  if (auto at = key.rfind("/r/"); at != std::string::npos) {
    key = platform::percentUnescape(key.substr(at + 3)).value_or("");
  }
  if (!isKeyText(key)) return std::nullopt;
  auto record = store_.key(key);
  // A key past its expiresTime reads as absent even while it is still stored.
  if (!record || record->expiresTime <= unixNow()) return std::nullopt;
  return record;
}

std::variant<KeyRecord, Response> KeyService::Impl::keyRequest(const Call& call) {
  KeyRecord record;
  record.ownerDeviceId = call.deviceId;
  const platform::Value& timeout = call.body.get("timeout");
  const platform::Value& files = call.body.get("file");
  const platform::Value& async = call.body.get("async");
  // A "secure" value of 10 or more parks the key unless "async" says otherwise, and its last digit
  // picks the key alphabet in createKey.
  const int64_t secure = call.body.get("secure").asInt();
  if (!timeout.isInt() || timeout.asInt() <= 0) return error(400, "\"timeout\" must be a positive number of seconds");
  if (!files.isArray()) return error(400, "\"file\" must be an array");
  if (files.count() > settings_.maxFilesPerKey) return error(413, "too many files for one key");
  // The total is checked after each file, so the first file that takes it past maxKeyBytes ends
  // the request with 413.
  uint64_t total = 0;
  for (const auto& file : files.asArray()) {
    const platform::Value& name = file["name"];
    const platform::Value& size = file["size"];
    if (!name.isString() || !size.isInt() || size.asInt() < 0) {
      return error(400, "each file needs a \"name\" and a \"size\"");
    }
    // The name is only ever shown to the receiver, whose client makes it
    // safe; it never names anything on this server.
    if (name.asString().empty() || name.asString().size() > kMaxFileNameBytes ||
        !platform::isValidUtf8(name.asString()) || name.asString().find('\0') != std::string::npos) {
      return error(400, "a file name must be UTF-8 text of 1 to 1024 bytes");
    }
    total += static_cast<uint64_t>(size.asInt());
    if (total > settings_.maxKeyBytes) return error(413, "the files are too large for one key");
    record.files.push_back({name.asString(), static_cast<uint64_t>(size.asInt()), 0});
  }
  // Lifetimes past the maximum are cut to it: the reply's "expires_time" says so.
  record.expiresTime = unixNow() + std::min(timeout.asInt(), settings_.maxLifetimeSeconds);
  // For example, secure 11 without "async" parks the key, secure 1 does not, and "async": false
  // overrides secure 11.
  record.parked = async.isBool() ? async.asBool() : secure >= 10;
  record.instance = settings_.publicUrl;
  record.storageId = platform::randomHex(16);
  // A device holding maxKeysPerDevice live keys is told to wait 60 seconds.
  if (store_.liveKeyCount(call.deviceId, unixNow()) >= settings_.maxKeysPerDevice) {
    return limited(60);
  }
  if (record.parked) {
    // Only parked keys count against the device's quota and the disk.
    if (store_.parkedBytes(call.deviceId) + total > settings_.deviceQuotaBytes) {
      return error(507, "the device's storage on the server is full");
    }
    struct statvfs disk {};
    // If statvfs fails, the disk check is skipped and only the quota applies.
    if (::statvfs(settings_.dataDirectory.c_str(), &disk) == 0) {
      const uint64_t free = static_cast<uint64_t>(disk.f_bavail) * disk.f_frsize;
      // free < total is tested first, so the unsigned subtraction cannot wrap. With 10 GB free, 3
      // GB of files and an 8 GB reserve, 7 GB would be left, which is under 8, so the answer is
      // 507.
      if (free < total || free - total < settings_.freeDiskReserveBytes) {
        return error(507, "the server's storage is full");
      }
    }
  }
  return record;
}

Response KeyService::Impl::issue(KeyRecord record) {
  transfers_.add(record);
  return json(200, {{"key", record.key},
                    {"server", settings_.publicUrl + "files/"},
                    {"link", link(record.key)},
                    {"expires_time", record.expiresTime}});
}

// secure with last digit 1 (1, 11, 21) makes an eight-character key of digits and letters; any
// other value makes six digits.
Response KeyService::Impl::createKey(Call& call) {
  auto request = keyRequest(call);
  if (auto* refused = std::get_if<Response>(&request)) return std::move(*refused);
  KeyRecord record = std::get<KeyRecord>(std::move(request));
  const bool mixed = call.body.get("secure").asInt() % 10 == 1;
  // Each attempt draws a fresh random key. insertKey refuses a text already taken, and after 100
  // refusals the client is answered 503.
  for (int attempt = 0;; ++attempt) {
    if (attempt == 100) return error(503, "no free key; try again");
    record.key = platform::randomCharacters(mixed ? kDigitsAndLetters : kDigits, mixed ? kMixedKeyLength : kDigitKeyLength);
    if (auto existing = store_.key(record.key); existing && existing->expiresTime <= unixNow()) {
      // Expired but not swept yet: its text is free again.
      store_.removeKey(existing->key);
      transfers_.remove(existing->key);
    }
    if (store_.insertKey(record)) break;
  }
  return issue(std::move(record));
}

Response KeyService::Impl::updateKey(Call& call) {
  // A malformed key in the path counts as a wrong key, as a failed look-up does.
  if (!isKeyText(call.key)) {
    wrongKey(call.request.clientAddress, call.deviceId);
    return error(400, "not a key");
  }
  // The body is checked before the existing key, so a bad body is answered 400 or 413 even for a
  // key that is taken.
  auto request = keyRequest(call);
  if (auto* refused = std::get_if<Response>(&request)) return std::move(*refused);
  KeyRecord record = std::get<KeyRecord>(std::move(request));
  record.key = call.key;
  // The caller may replace its own key, or take over one that has expired; a live key of another
  // device is refused and costs a wrong key.
  if (auto existing = store_.key(call.key)) {
    if (existing->expiresTime > unixNow() && existing->ownerDeviceId != call.deviceId) {
      wrongKey(call.request.clientAddress, call.deviceId);
      return error(409, "the key is taken");
    }
    store_.removeKey(existing->key);
    transfers_.remove(existing->key);
  }
  // The insert can still be refused, and that is answered as taken too.
  if (!store_.insertKey(record)) return error(409, "the key is taken");
  return issue(std::move(record));
}

Response KeyService::Impl::searchKey(Call& call) {
  auto key = liveKey(call.key);
  if (!key) {
    wrongKey(call.request.clientAddress, call.deviceId);
    return error(404, "no such key");
  }
  // The server named is the one stored in the record, which may differ from this server's
  // publicUrl.
  return json(200, {{"key", key->key}, {"server", key->instance + "files/"}});
}

Response KeyService::Impl::describeKey(Call& call) {
  auto key = liveKey(call.key);
  if (!key) {
    wrongKey(call.request.clientAddress, call.deviceId);
    return error(404, "no such key");
  }
  // What a receiver's notification shows ("A key from <profile name>"), not
  // who the owner is: no device id, no device name. Whether anyone has
  // received it is the owner's to know.
  auto owner = store_.device(key->ownerDeviceId);
  // Only the owner sees the real download count; everyone else sees 0. If the owner device is
  // gone, its profile name and OS are empty.
  const bool own = key->ownerDeviceId == call.deviceId;
  return json(200, {{"key", key->key},
                    {"download_count", own ? key->downloadCount : 0},
                    {"expires_time", key->expiresTime},
                    {"file_number", static_cast<int64_t>(key->files.size())},
                    {"file_size", static_cast<int64_t>(key->totalBytes())},
                    {"profile_name", owner ? owner->record.get("profile_name").asString().str() : std::string()},
                    {"os_type", owner ? owner->record.get("os_type").asString().str() : std::string()}});
}

Response KeyService::Impl::deleteKey(Call& call) {
  auto key = liveKey(call.key);
  // Another device's key reads like no key at all.
  if (!key || key->ownerDeviceId != call.deviceId) {
    wrongKey(call.request.clientAddress, call.deviceId);
    return error(404, "no such key");
  }
  // Both the stored record and the transfer state go, so the key text is free again at once.
  store_.removeKey(key->key);
  transfers_.remove(key->key);
  return json(200, {{"key", key->key}});
}

Response KeyService::Impl::pushKey(Call& call) {
  auto key = liveKey(call.key);
  if (!key || key->ownerDeviceId != call.deviceId) {
    wrongKey(call.request.clientAddress, call.deviceId);
    return error(404, "no such key");
  }
  // No push service is attached: the target is told nothing, as for a
  // device without a push id.
  return json(200, {});
}

// ---------------------------------------------------------------------------

KeyService::KeyService(boost::asio::io_context& io, const ServerSettings& settings, Store& store)
    : impl_(std::make_unique<Impl>(io, settings, store)) {}
// Defined here, where Impl is a complete type, so the unique pointer can delete it.
KeyService::~KeyService() = default;

// metrics reads through this pointer on every call, so the counters it points to must stay alive
// while the service runs.
void KeyService::setHttpCounters(const HttpCounters* counters) { impl_->httpCounters_ = counters; }
Transfers& KeyService::transfers() { return impl_->transfers_; }

// Only a PUT to "/data/" is streamed; every other body is buffered whole, which handleApi and
// handleFileList rely on when they read request.body.
BodyPlan KeyService::plan(std::string_view method, std::string_view target) {
  return method == "PUT" && target.starts_with(kDataPrefix) ? BodyPlan::streamed : BodyPlan::buffered;
}

void KeyService::handle(std::shared_ptr<Exchange> exchange) { impl_->handle(exchange); }

void KeyService::sweep() { impl_->sweep(); }

}  // namespace fvserver
