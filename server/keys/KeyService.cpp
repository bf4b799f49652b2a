#include "server/keys/KeyService.h"

#include <arpa/inet.h>

#include <algorithm>
#include <limits>
#include <atomic>
#include <cmath>
#include <map>
#include <stdexcept>
#include <utility>
#include <variant>

#include <boost/asio/post.hpp>

#include <boost/asio/ip/address.hpp>

#include "server/base/ServerClock.h"
#include "platform/core/Data.h"
#include "platform/core/Format.h"
#include "platform/core/Json.h"
#include "platform/core/Log.h"
#include "platform/core/Strings.h"
#include "platform/core/Try.h"
#include "platform/core/Url.h"
#include "platform/net/HttpFields.h"
#include "platform/security/Digest.h"
#include "platform/security/Encoding.h"
#include "platform/security/Random.h"
#include "platform/security/SecureMemory.h"
#include "server/work/BlockingWork.h"
#include "server/keys/Invitations.h"
#include "server/keys/KeyExchanges.h"
#include "server/keys/KeyBudgets.h"
#include "server/push/PushChannels.h"
#include "server/http/RateLimiter.h"
#include "server/web/WebSite.h"

namespace fvserver {
namespace {

constexpr std::string_view kApiPrefix = "/api/v1/";
constexpr std::string_view kDataPrefix = "/data/";
constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kDigitsAndLetters = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr size_t kDigitKeyLength = 6;
constexpr size_t kMixedKeyLength = 8;
// A key a person wishes for ("key/update/<key>") is any text of this many bytes.
constexpr size_t kMaxWishedKeyBytes = 64;
// A typed parked key's slot: a nonce, the sealed link secret and its tag.
constexpr size_t kSlotBytes = 12 + 16 + 16;
// A device's X25519 public key, and a pushed key sealed to one (docs/e2e.md,
// "The pushed key"): the server keeps and relays them as bytes of exactly
// these sizes and reads nothing in them.
constexpr size_t kDevicePublicKeyBytes = 32;
constexpr size_t kSealedPushBytes = 1 + 16 + 6 + 48;
// How long a device a search named to another stays one it may push keys to.
constexpr int64_t kReachSeconds = 30 * 24 * 3600;
constexpr std::string_view kPushPollPath = "/api/v1/push/poll";
constexpr std::string_view kExchangePath = "/api/v1/files/exchange";
// A receiver's answer in a key exchange is a guess at the key's short
// secret: a device, and an address, make this many an hour (one given back
// for each exchange that completes), so that nobody ends people's keys in
// a loop, however many they find.
constexpr double kExchangeGuessesPerHour = 10;
constexpr double kAddressExchangeGuessesPerHour = 30;

// A device-to-device key whose receiver completed: the transfer is over,
// and the key answers as one that no longer works (its owner alone still
// learns that it was received).
bool delivered(const KeyRecord& key) { return !key.parked && key.downloadCount > 0; }

// Whether `text` (already trimmed) can be a key: generated keys (6 digits, 8
// lower-case letters and digits) and keys people wished for alike are UTF-8
// text of 1 to 64 bytes without control characters (C0, DEL, C1).
bool isKeyText(std::string_view text) {
  if (text.empty() || text.size() > kMaxWishedKeyBytes || !platform::isValidUtf8(text)) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return false;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f) return false;
  }
  return true;
}

platform::Bytes saltedDigest(const platform::Bytes& salt, const std::string& password) {
  return platform::saltedSha256(salt, platform::byteView(password));
}

std::string tokenDigest(const std::string& token) {
  return platform::hexEncode(platform::sha256(platform::byteView(token)));
}

// The texts of `array`, at most `most` of them.
std::vector<std::string> texts(const platform::Value& array, size_t most) {
  std::vector<std::string> result;
  if (!array.isArray()) return result;
  for (const auto& item : array.asArray()) {
    if (item.isString() && result.size() < most) result.push_back(item.asString());
  }
  return result;
}

Response json(int status, const platform::Dictionary& body) {
  return Response{status, {}, platform::jsonEncode(platform::Value(body)).value_or("{}"), "application/json"};
}

Response error(int status, std::string text) { return json(status, {{"error", std::move(text)}}); }

// The slot a body gives ("slot": the b64u of exactly 44 bytes, for a parked
// key only), or the refusal.
std::variant<platform::Bytes, Response> slotOf(const platform::Dictionary& body, bool parked) {
  const platform::Value& slot = body.get("slot");
  auto bytes = slot.isString() ? platform::base64Decode(slot.asString(), platform::Base64Alphabet::UrlSafe,
                                                        platform::Base64Padding::Unpadded)
                               : std::nullopt;
  if (!bytes || bytes->size() != kSlotBytes) return error(400, "\"slot\" must be 44 bytes in b64u");
  if (!parked) return error(400, "only a parked key has a slot");
  return std::move(*bytes);
}

// Bytes of exactly `size` in b64u, or nothing.
std::optional<platform::Bytes> b64uOfSize(const platform::Value& value, size_t size) {
  auto bytes = value.isString() ? platform::base64Decode(value.asString(), platform::Base64Alphabet::UrlSafe,
                                                         platform::Base64Padding::Unpadded)
                                : std::nullopt;
  if (!bytes || bytes->size() != size) return std::nullopt;
  return bytes;
}

// A device record's "public_key", when the body sets one, must be the b64u
// of exactly 32 bytes (400 otherwise): a device registers only a key it can
// use, and what a search hands on is never larger than that.
std::optional<Response> refusedPublicKey(const platform::Dictionary& body) {
  const platform::Value& key = body.get("public_key");
  if (key.isNull() || b64uOfSize(key, kDevicePublicKeyBytes)) return std::nullopt;
  return error(400, "\"public_key\" must be 32 bytes in b64u");
}

// Whether dotted version `a` is older than `b`, number by number ("1.9" <
// "1.10"; a missing part counts as 0, so "2" equals "2.0"). A part counts by
// its leading digits (none: 0), so "2.1b" is "2.1".
bool isOlderVersion(std::string_view a, std::string_view b) {
  auto take = [](std::string_view& text) {
    const size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    uint64_t value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') break;
      if (value < 1'000'000'000'000ull) value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value;
  };
  while (!a.empty() || !b.empty()) {
    const uint64_t x = take(a);
    const uint64_t y = take(b);
    if (x != y) return x < y;
  }
  return false;
}

// --- nearby ------------------------------------------------------------------------

// A nearby search answers a device that is not the searcher's friend by a
// handle of this form, usable by that searcher alone for a push for
// kNearbyHandleSeconds; searches reuse a handle for the first half of that,
// so that the handle a search listed still pushes for half an hour at least.
constexpr std::string_view kNearbyHandlePrefix = "nearby-";
constexpr int64_t kNearbyHandleSeconds = 3600;
constexpr int64_t kNearbyHandleReuseSeconds = kNearbyHandleSeconds / 2;

// A member that is text of at most `most` bytes, or "".
std::string shortText(const platform::Dictionary& body, std::string_view name, size_t most) {
  const platform::Value& value = body.get(name);
  if (!value.isString() || value.asString().size() > most) return "";
  return value.asString().str();
}

// Private IPv4 ranges (10/8, 172.16/12, 192.168/16, link-local 169.254/16):
// a client seen from one of them is on a network the server is on itself.
bool isPrivateIpv4(const unsigned char* a) {
  return a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168) ||
         (a[0] == 169 && a[1] == 254);
}

// The group of client addresses whose devices count as seen together: a
// private IPv4 address's /24 (a server on that LAN sees each host's own
// address), an IPv6 address's /64 (one link), or a public IPv4 address
// itself (the hosts behind one NAT).
std::string nearbyGroup(const std::string& clientAddress) {
  const std::string group = addressGroup(clientAddress);
  unsigned char a[4];
  if (::inet_pton(AF_INET, group.c_str(), a) != 1 || !isPrivateIpv4(a)) return group;
  return platform::format("%d.%d.%d.0/24", a[0], a[1], a[2]);
}

// Where the server sees a publish or a search come from, and what the device
// tells of its own network (which only ever narrows what the server saw).
DevicePresence presenceOf(const platform::Dictionary& body, const std::string& clientAddress, size_t mostText) {
  DevicePresence presence;
  presence.address = nearbyGroup(clientAddress);
  presence.deviceIp = shortText(body, "device_ip", mostText);
  presence.networkType = shortText(body, "network_type", mostText);
  const platform::Value& port = body.get("listen_port");
  if (port.isInt() && port.asInt() > 0 && port.asInt() <= 65535) presence.listenPort = port.asInt();
  return presence;
}

// Whether two devices' own addresses are on one LAN: the same IPv4 /24 or
// IPv6 /64 (a device tells its address, not its netmask). Either unknown: yes.
bool sameSubnet(const std::string& first, const std::string& second) {
  if (first.empty() || second.empty()) return true;
  unsigned char a[16], b[16];
  if (::inet_pton(AF_INET, first.c_str(), a) == 1 && ::inet_pton(AF_INET, second.c_str(), b) == 1) {
    return std::equal(a, a + 3, b);
  }
  if (::inet_pton(AF_INET6, first.c_str(), a) == 1 && ::inet_pton(AF_INET6, second.c_str(), b) == 1) {
    return std::equal(a, a + 8, b);
  }
  return false;
}

// Near: seen from one address group. Behind one public IPv4 address (a
// NAT, perhaps a carrier's that many homes share) the devices' own
// addresses must be on one LAN too, when both tell one; what a device tells
// narrows, and nothing it tells (a Wi-Fi network, a place) ever widens.
bool near(const DevicePresence& searcher, const DevicePresence& other) {
  if (searcher.address.empty() || searcher.address != other.address) return false;
  const bool sawTheLan = searcher.address.find('/') != std::string::npos;
  return sawTheLan || sameSubnet(searcher.deviceIp, other.deviceIp);
}

// The store is probed this often; /health calls it down once no probe has
// answered for kHealthyWithin.
constexpr std::chrono::milliseconds kProbeInterval{1000};
constexpr platform::Duration kHealthyWithin{3.0};

Response busy() {
  Response response = error(503, "the server is busy; try again");
  response.headers.push_back({"Retry-After", "1"});
  return response;
}

// 127.0.0.0/8, ::1, and the former as an IPv4-mapped IPv6 address.
bool isLoopbackAddress(const std::string& text) {
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address(text, error);
  if (error) return false;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).is_loopback();
  }
  return address.is_loopback();
}

// Whether `origin` ("https://host[:port]", what a browser sends in
// "Origin") is the public URL's own: the same scheme, host and port.
bool isOwnOrigin(std::string_view origin, const std::string& publicUrl) {
  const auto theirs = platform::Url::parse(origin);
  const auto ours = platform::Url::parse(publicUrl);
  if (!theirs || !ours) return false;
  auto port = [](const platform::Url& url) {
    return url.port().value_or(platform::equalsIgnoringCase(url.scheme(), "https") ? 443 : 80);
  };
  return platform::equalsIgnoringCase(theirs->scheme(), ours->scheme()) &&
         platform::equalsIgnoringCase(theirs->host(), ours->host()) && port(*theirs) == port(*ours);
}

// A POST of the API or of a file list that another site's page could make
// its visitor's browser send without asking first (no preflight): a body
// that is not declared JSON (a form's, or a fetch's text), or an "Origin"
// that is not ours. Such a request would spend the visitor's budgets
// (registrations, look-ups): it is refused before anything is spent. The
// clients and the pages send JSON, and the pages send it from our origin.
std::optional<Response> refusedFromAnotherSite(const Request& request, const std::string& publicUrl) {
  const std::string declared = request.header("Content-Type");
  const std::string type = platform::toLowerAscii(platform::trim(declared.substr(0, declared.find(';'))));
  if (type != "application/json") return error(415, "the body must be JSON (Content-Type: application/json)");
  const std::string origin = request.header("Origin");
  if (!origin.empty() && !isOwnOrigin(origin, publicUrl)) return error(403, "requests from another site are refused");
  return std::nullopt;
}

}  // namespace

// The loop's Transfers as the endpoint actions reach it from a worker: each
// change is posted to the loop, in the order the action made it (and before
// the action's reply, which is posted after it returns).
class PostedTransfers {
 public:
  PostedTransfers(boost::asio::io_context& io, Transfers& transfers) : io_(io), transfers_(transfers) {}
  // `claimed`: disk bytes claimed for the key (claimRoom) from `address`,
  // and its listed files (claimListedFiles), which its transfer's accounts
  // take over.
  void add(const KeyRecord& record, std::pair<uint64_t, uint64_t> claimed, const std::string& address) {
    boost::asio::post(io_, [&transfers = transfers_, record, claimed, address] {
      try {
        transfers.add(record, address);
      } catch (const std::exception& failure) {
        platform::logf("ferrovane-server: %@", printable(failure.what()));
      }
      transfers.unclaimRoom(claimed.first, record.ownerDeviceId, address);
      transfers.unclaimListedFiles(claimed.second, record.ownerDeviceId);
    });
  }
  void remove(const std::string& key, const std::string& storageId) {
    boost::asio::post(io_, [&transfers = transfers_, key, storageId] { transfers.remove(key, storageId); });
  }
  // The disk's accounts, read where the worker is (see Transfers).
  uint64_t relayBytesOf(const std::string& deviceId) const { return transfers_.relayBytesOf(deviceId); }
  uint64_t makeRoom() { return transfers_.makeRoom(); }
  Transfers::Room claimRoom(uint64_t bytes, const std::string& deviceId, const std::string& address) {
    return transfers_.claimRoom(bytes, deviceId, address);
  }
  void unclaimRoom(uint64_t bytes, const std::string& deviceId, const std::string& address) {
    transfers_.unclaimRoom(bytes, deviceId, address);
  }
  bool claimListedFiles(uint64_t files, const std::string& deviceId) {
    return transfers_.claimListedFiles(files, deviceId);
  }
  void unclaimListedFiles(uint64_t files, const std::string& deviceId) {
    transfers_.unclaimListedFiles(files, deviceId);
  }

 private:
  boost::asio::io_context& io_;
  Transfers& transfers_;
};

// Disk and listed files claimed for a key being made: given back unless the
// key's transfer takes them over (handOver), so that a refusal or a store
// failure after the claim leaves nothing claimed.
class RoomClaim {
 public:
  RoomClaim(PostedTransfers& transfers, uint64_t bytes, uint64_t files, std::string deviceId, std::string address)
      : transfers_(transfers),
        bytes_(bytes),
        files_(files),
        deviceId_(std::move(deviceId)),
        address_(std::move(address)) {}
  ~RoomClaim() {
    transfers_.unclaimRoom(bytes_, deviceId_, address_);
    transfers_.unclaimListedFiles(files_, deviceId_);
  }
  RoomClaim(const RoomClaim&) = delete;
  RoomClaim& operator=(const RoomClaim&) = delete;
  std::pair<uint64_t, uint64_t> handOver() { return {std::exchange(bytes_, 0), std::exchange(files_, 0)}; }
  const std::string& address() const { return address_; }

 private:
  PostedTransfers& transfers_;
  uint64_t bytes_;
  uint64_t files_;
  std::string deviceId_;
  std::string address_;
};

class KeyService::Impl {
 public:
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
        probeTimer_(clock_.env(), io),
        storeAnswered_(clock_.monotonicNow()),
        budgets_(settings),
        pushes_(settings.pushesPerMinute, std::chrono::seconds(60)),
        pushChannels_(io, settings, store, storeWork_, clock_.sharedEnv()),
        exchanges_(
            io, clock_.env(), settings.pairingWaitSeconds,
            [this](const std::string& key, const std::string& storageId, std::function<void()> then) {
              endExchangedKey(key, storageId, std::move(then));
            },
            [this](const std::string& receiver, const std::string& address) {
              deviceGuesses_.giveBack("d:" + receiver);
              addressGuesses_.giveBack("a:" + addressGroup(address));
            }),
        web_(settings,
             {.find = [this](const std::string& address, const std::string& key, web::WebSite::LookupCost cost,
                             std::function<void(web::WebSite::Found)> done) {
                findForPage(address, key, cost, std::move(done));
              },
              .receive = [this](const platform::Dictionary& message, std::function<void(FileListReply)> reply) {
                receiveForBrowser(message, std::move(reply));
              },
              .relayed = [this](std::shared_ptr<Exchange> exchange, const std::string& token, size_t index) {
                loopTransfers_.get(std::move(exchange), token, index);
              },
              .holdsFromStart = [this](const std::string& token,
                                       size_t index) { return loopTransfers_.holdsFromStart(token, index); },
              .disk = &diskWork_}) {
    setRequiredVersion(settings.requiredAppVersion, settings.updateMessage);
    // Without the keys this instance holds it cannot serve: the start fails.
    if (auto loaded = loopTransfers_.load(); !loaded) throw std::runtime_error(loaded.error().localizedDescription());
    addBrowserDevice();
    probeStore();
    // Pushes queued through the other instances that share the store.
    pushSubscription_ = store_.listenForPushes([&channels = pushChannels_](const std::string& deviceId) {
      channels.pushed(deviceId);
    });
  }
  ~Impl() {
    pushSubscription_.reset();
    // The workers use what follows: they end first.
    storeWork_.stop();
    diskWork_.stop();
  }

  void handle(const std::shared_ptr<Exchange>& exchange);
  void closePushChannels() { pushChannels_.closeAll(); }
  // A side still waiting in the exchange mailbox holds its connection, and
  // the connection this service: ended once the loop has stopped, or
  // neither would ever go.
  void endExchanges() { exchanges_.sweep(std::numeric_limits<int64_t>::max()); }
  void sweep() {
    loopTransfers_.sweep();
    exchanges_.sweep(clock_.unixNow());
    storeWork_.tryRun(
        [this] {
          const auto now = clock_.monotonicNow();
          budgets_.forgetOld(now);
          pushes_.forgetFull(now);
          // Each is tried whatever became of the others; what fails is tried
          // again at the next sweep.
          auto logFailure = [](const platform::Status& swept) {
            if (!swept) platform::logf("ferrovane-server: sweep: %@", printable(swept.error().localizedDescription()));
          };
          const int64_t unixNow = clock_.unixNow();
          logFailure(store_.removeTokensIssuedBefore(unixNow - settings_.tokenLifetimeSeconds));
          logFailure(store_.removeEndedPushes(unixNow));
          logFailure(store_.forgetReachBefore(unixNow - kReachSeconds));
          logFailure(store_.forgetNearbyHandlesBefore(unixNow - kNearbyHandleSeconds));
        },
        [] {});
  }

  // The required app version and its message (the settings', unless replaced).
  std::pair<std::string, std::string> requiredVersion() const EXCLUDES(versionMutex_) {
    platform::MutexLock lock(versionMutex_);
    return {requiredVersion_, updateMessage_};
  }
  void setRequiredVersion(std::string version, std::string message) EXCLUDES(versionMutex_) {
    platform::MutexLock lock(versionMutex_);
    requiredVersion_ = std::move(version);
    updateMessage_ = std::move(message);
  }

  const ServerSettings& settings_;
  const ServerClock clock_;
  Store& store_;
  BlockingWork storeWork_;
  BlockingWork diskWork_;
  Transfers loopTransfers_;
  PostedTransfers transfers_;
  const HttpCounters* httpCounters_ = nullptr;
  mutable platform::Mutex versionMutex_;
  std::string requiredVersion_ GUARDED_BY(versionMutex_);
  std::string updateMessage_ GUARDED_BY(versionMutex_);
  std::atomic<uint64_t> limitedRequests_ = 0;

 private:
  enum class Access { open, device, token };
  // Look-ups spend from the look-up budgets, and wrong keys from the
  // wrong-key budgets, of the address and the device.
  enum class Budget { none, lookup };
  struct Call {
    const Request& request;
    std::string deviceId;
    std::string secret;  // the bearer token of token endpoints
    std::string key;
    const platform::Dictionary& body;
    // What a keyed endpoint's look-up holds of the budgets (Budget::lookup).
    KeyBudgets::Hold* hold = nullptr;
  };
  // A reply, or the store's failure (answered 500, or 503 when the store
  // could not be reached).
  using Reply = platform::Result<Response>;
  using Action = Reply (Impl::*)(Call&);
  struct Endpoint {
    std::string_view name;
    bool keyed;
    Access access;
    Budget budget;
    Action action;
  };
  static const Endpoint kEndpoints[];

  // Answers `exchange` with what `work` makes on a store worker: 503 at once
  // when too many requests wait for a worker or this one waited too long,
  // failed() when the store fails it.
  void answerOffLoop(const std::shared_ptr<Exchange>& exchange, std::function<Reply()> work);
  // What a worker answers instead of starting work queued at `queued`
  // that waited too long.
  std::optional<Response> tooLate(ServerEnv::TimePoint queued) const;
  // A key's look-up for the web pages, on a store worker.
  void findForPage(const std::string& address, const std::string& key, web::WebSite::LookupCost cost,
                   std::function<void(web::WebSite::Found)> done);
  // The reply to a request the store failed: 503 (with Retry-After) when
  // the store could not be reached, else 500 (a call that reached it and
  // got no answer among them: it may have made its change); the failure
  // logged.
  static Response failed(const platform::Error& failure);
  void receiveForBrowser(const platform::Dictionary& message, std::function<void(FileListReply)> reply);
  void addBrowserDevice();
  static Response failed(const std::exception& failure);
  // The store's health, as /health reports it: probed on a worker every
  // kProbeInterval, one probe at a time.
  void probeStore();
  Response health() const;

  void handleApi(const std::shared_ptr<Exchange>& exchange);
  void handlePushPoll(const std::shared_ptr<Exchange>& exchange);
  platform::Status rememberReach(const std::string& deviceId, const std::vector<DeviceRecord>& named);
  Reply apiReply(const Endpoint& endpoint, const Request& request);
  void handleFileList(Side side, const std::shared_ptr<Exchange>& exchange);
  void handleKeyExchange(const std::shared_ptr<Exchange>& exchange);
  // A failed exchange's key ends, as a delete ends it.
  void endExchangedKey(const std::string& key, const std::string& storageId, std::function<void()> then);
  // One guess of the device and of the address, checked and spent in one
  // step; the seconds until one is allowed when not.
  int spendExchangeGuess(const std::string& deviceId, const std::string& address);
  void handleData(const std::shared_ptr<Exchange>& exchange, bool put);
  Response metrics() const;

  // The device the credentials name ("" when they name none).
  platform::Result<std::string> authenticate(Access access, const platform::Credentials& credentials);
  // A key look-up's hold on the budgets (KeyBudgets::lookUp): refused, or
  // holding what a wrong key costs until the call settles it as wrong or
  // found (or drops it: given back).
  using Spend = KeyBudgets::Spend;
  KeyBudgets::Hold lookUp(const std::string& address, const std::string& deviceId, const std::string& key,
                          Spend spend = Spend::lookup) {
    return budgets_.lookUp(address, deviceId, key, spend, clock_.monotonicNow());
  }
  void found(const std::string& deviceId, const std::string& key) {
    budgets_.found(deviceId, key, clock_.monotonicNow());
  }
  static void wrongKey(Call& call) { call.hold->wrong(); }
  void foundKey(Call& call, const std::string& key) const { call.hold->found(key, clock_.monotonicNow()); }
  // 429 when the device or its address has made too many keys; otherwise
  // spends one key of each.
  std::optional<Response> keyCreationAllowed(const Call& call);
  // A refusal for a device that may not make keys (not registered with an
  // invitation, where invitations are required).
  platform::Result<std::optional<Response>> uninvited(const Call& call);
  // Spends a use of the invitation a registration gave; false when it does
  // not work (mistyped, unknown, used up, expired).
  platform::Result<bool> spendInvitation(const platform::Value& given);
  // 429 with "Retry-After: <seconds>" (nothing when 0).
  std::optional<Response> refusedFor(int seconds);
  Response limited(int seconds);

  Reply createDevice(Call& call);
  Reply loginDevice(Call& call);
  Reply loginUser(Call& call);
  Reply logout(Call& call);
  Reply createKey(Call& call);
  Reply updateKey(Call& call);
  Reply searchKey(Call& call);
  Reply describeKey(Call& call);
  Reply deleteKey(Call& call);
  Reply pushKey(Call& call);
  Reply setKeySlot(Call& call);
  Reply publishNearby(Call& call);
  Reply closeNearby(Call& call);
  Reply searchNearby(Call& call);
  Reply searchFriends(Call& call);
  Reply updateDevice(Call& call);

  platform::Result<std::optional<KeyRecord>> liveKey(const std::string& text);
  // A key record for `call`, or the reply that refuses it.
  platform::Result<std::variant<KeyRecord, Response>> keyRequest(const Call& call);
  // The key the body of `call` asks for, as far as the body alone decides
  // it, or the reply that refuses it.
  std::variant<KeyRecord, Response> keyOfBody(const Call& call) const;
  // The body's "file" list, checked against one key's limits, or the reply
  // that refuses it.
  std::variant<std::vector<StoredFile>, Response> announcedFiles(const platform::Value& files) const;
  // Claims `total` announced bytes of a parked key for the device of
  // `call`: nothing when they are claimed, else the reply that refuses them.
  platform::Result<std::optional<Response>> claimParkedRoom(const Call& call, uint64_t total);
  Response issue(KeyRecord record, RoomClaim& claim);
  // A search's list of `named` devices, each with the id it is answered by.
  platform::Value peerList(const std::vector<std::pair<DeviceRecord, std::string>>& named) const;
  // A new token, or nothing when the device has logged in too often.
  platform::Result<std::optional<std::string>> issueToken(const std::string& deviceId,
                                                          std::optional<std::string> userId);
  std::string link(const std::string& key) const;

  // The store's health (the loop's own).
  ServerTimer probeTimer_;
  bool probing_ = false;
  ServerEnv::TimePoint storeAnswered_;
  std::string storeFailure_;

  KeyBudgets budgets_;
  // `key/push` of one device ("d:<device id>"); its check and spend are one step.
  RateLimiter pushes_;
  PushChannels pushChannels_;
  KeyExchanges exchanges_;
  platform::Mutex guessesMutex_;
  RateLimiter deviceGuesses_{kExchangeGuessesPerHour, std::chrono::hours(1)};
  RateLimiter addressGuesses_{kAddressExchangeGuessesPerHour, std::chrono::hours(1)};
  std::unique_ptr<PushSubscription> pushSubscription_;
  // The pages a browser sees ("/", "/r/<key>", downloads); they spend the budgets above.
  web::WebSite web_;
};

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
    {"key/slot/", true, Access::token, Budget::lookup, &Impl::setKeySlot},
    {"device/nearby/publish", false, Access::token, Budget::none, &Impl::publishNearby},
    {"device/nearby/close", false, Access::token, Budget::none, &Impl::closeNearby},
    {"device/nearby/search", false, Access::token, Budget::none, &Impl::searchNearby},
    {"friend/search", false, Access::token, Budget::none, &Impl::searchFriends},
    {"device/update", false, Access::token, Budget::none, &Impl::updateDevice},
};

// --- routing ---------------------------------------------------------------------

void KeyService::Impl::handle(const std::shared_ptr<Exchange>& exchange) {
  const Request& request = exchange->request();
  const std::string_view path = request.path();
  try {
    if (request.method == "GET" && path == kPushPollPath) return handlePushPoll(exchange);
    if (request.method == "POST" && path == kExchangePath) return handleKeyExchange(exchange);
    if (request.method == "POST" && path.starts_with(kApiPrefix)) return handleApi(exchange);
    if (request.method == "POST" && path == "/files/send") return handleFileList(Side::sender, exchange);
    if (request.method == "POST" && path == "/files/recv") return handleFileList(Side::receiver, exchange);
    if (request.method == "PUT" && path.starts_with(kDataPrefix)) return handleData(exchange, true);
    if (request.method == "GET" && path.starts_with(kDataPrefix)) return handleData(exchange, false);
    if ((request.method == "GET" || request.method == "HEAD") && web::WebSite::serves(path)) return web_.handle(exchange);
    if (request.method == "GET" && path == "/health") {
      exchange->setLogName("health");
      return exchange->respond(health());
    }
    if (request.method == "GET" && path == "/metrics") {
      exchange->setLogName("metrics");
      // What the server carries is its operator's business: with a token set
      // only its bearer is told, without one only this machine.
      if (!settings_.metricsToken.empty()) {
        const auto credentials = platform::parseAuthorization(request.header("Authorization"));
        if (credentials.scheme != platform::AuthScheme::bearer ||
            !platform::constantTimeEquals(platform::sha256(platform::byteView(credentials.secret)),
                                          platform::sha256(platform::byteView(settings_.metricsToken)))) {
          Response refused = error(401, "the metrics need their token");
          refused.headers.push_back({"WWW-Authenticate", "Bearer"});
          return exchange->respond(std::move(refused));
        }
      } else if (!isLoopbackAddress(request.clientAddress)) {
        return exchange->respond(error(403, "the metrics are served to this machine only"));
      }
      return exchange->respond(metrics());
    }
    exchange->setLogName("unknown");
    exchange->respond(error(404, "no such path"));
  } catch (const std::exception& failure) {
    platform::logf("ferrovane-server: %@", printable(failure.what()));
    // A full disk fails the store's writes: the ballast goes, so that the
    // next request (a delete) has room.
    loopTransfers_.refreshDisk(Transfers::BallastStep::leave);
    exchange->respond(error(500, "the server failed"));
  }
}

void KeyService::Impl::handleApi(const std::shared_ptr<Exchange>& exchange) {
  std::string_view rest = exchange->request().path().substr(kApiPrefix.size());
  const Endpoint* endpoint = nullptr;
  for (const auto& candidate : kEndpoints) {
    if (candidate.keyed ? rest.starts_with(candidate.name) : rest == candidate.name) endpoint = &candidate;
  }
  if (!endpoint) {
    exchange->setLogName("unknown");
    return exchange->respond(error(404, "no such path"));
  }
  exchange->setLogName(std::string(endpoint->name));
  if (auto refused = refusedFromAnotherSite(exchange->request(), settings_.publicUrl)) {
    return exchange->respond(std::move(*refused));
  }
  answerOffLoop(exchange, [this, endpoint, request = exchange->request()] { return apiReply(*endpoint, request); });
}

// A device's push channel, a long-poll: authenticated as the API is (its
// bearer token), naming the push id it registered through device/update
// ("push_id" in the query), on a store worker; then held on the loop.
void KeyService::Impl::handlePushPoll(const std::shared_ptr<Exchange>& exchange) {
  exchange->setLogName("push/poll");
  using Checked = std::variant<Response, std::string>;
  const std::string_view target = exchange->request().target;
  const size_t mark = target.find('?');
  auto query = platform::parseQuery(mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1));
  std::string pushId;
  std::vector<int64_t> acknowledged;
  // A poll waits push_poll_seconds, or less when it asks ("wait", seconds):
  // 0 only acknowledges and reads.
  double wait = settings_.pushPollSeconds;
  for (const auto& item : query.value_or(std::vector<platform::QueryItem>{})) {
    if (item.name == "push_id" && item.value) pushId = *item.value;
    if (item.name == "wait" && item.value) {
      if (auto asked = platform::parseDouble(*item.value); asked && *asked >= 0) wait = std::min(wait, *asked);
    }
    if (item.name == "ack" && item.value) {
      for (const auto& piece : platform::split(*item.value, ",")) {
        auto id = platform::parseInt64(piece);
        if (id && *id > 0 && acknowledged.size() < PushChannels::kMostAcknowledgements) acknowledged.push_back(*id);
      }
    }
  }
  const bool taken = storeWork_.tryRun(
      [this, request = exchange->request(), pushId, queued = clock_.monotonicNow()]() -> Checked {
        if (auto late = tooLate(queued)) return std::move(*late);
        try {
          auto deviceId = authenticate(Access::token, platform::parseAuthorization(request.header("Authorization")));
          if (!deviceId) return failed(deviceId.error());
          if (deviceId->empty()) return error(401, "unauthorized");
          auto device = store_.device(*deviceId);
          if (!device) return failed(device.error());
          const std::string registered = *device ? (*device)->record.get("push_id").asString().str() : "";
          if (registered.empty()) return error(403, "no push id is registered for this device (device/update)");
          if (pushId != registered) return error(403, "that push id is not this device's");
          return std::move(*deviceId);
        } catch (const std::exception& failure) {
          return failed(failure);
        }
      },
      [this, exchange, wait, acknowledged = std::move(acknowledged)](Checked checked) mutable {
        if (auto* refused = std::get_if<Response>(&checked)) return exchange->respond(std::move(*refused));
        const auto& deviceId = std::get<std::string>(checked);
        pushChannels_.poll(exchange, deviceId, std::move(acknowledged), wait);
      },
      [exchange] { exchange->respond(busy()); });
  if (!taken) exchange->respond(busy());
}

// On a store worker.
KeyService::Impl::Reply KeyService::Impl::apiReply(const Endpoint& endpoint, const Request& request) {
  std::string_view rest = request.path().substr(kApiPrefix.size());
  std::string key;
  if (endpoint.keyed) {
    auto unescaped = platform::percentUnescape(rest.substr(endpoint.name.size()));
    if (!unescaped) return error(400, "the key is not escaped UTF-8");
    key = std::move(*unescaped);
  }
  platform::Dictionary body;
  if (!platform::trimView(request.body).empty()) {
    auto value = platform::jsonDecode(request.body, platform::JsonReadOptions(platform::JsonRead::Default, 16));
    if (!value || !value->isDictionary()) return error(400, "the body is not a JSON object");
    body = value->asDictionary();
  }
  const auto credentials = platform::parseAuthorization(request.header("Authorization"));
  FERRO_TRY(std::string deviceId, authenticate(endpoint.access, credentials));
  if (endpoint.access != Access::open && deviceId.empty()) return error(401, "unauthorized");
  KeyBudgets::Hold hold;
  if (endpoint.budget == Budget::lookup) {
    hold = lookUp(request.clientAddress, deviceId, key);
    if (auto refused = refusedFor(hold.refusedFor())) return std::move(*refused);
  }
  Call call{request, deviceId, credentials.secret, key, body, &hold};
  return (this->*endpoint.action)(call);
}

void KeyService::Impl::findForPage(const std::string& address, const std::string& key,
                                   web::WebSite::LookupCost cost, std::function<void(web::WebSite::Found)> done) {
  auto reply = std::make_shared<std::function<void(web::WebSite::Found)>>(std::move(done));
  const bool taken = storeWork_.tryRun(
      [this, address, key, cost, queued = clock_.monotonicNow()]() {
        web::WebSite::Found found;
        if (auto late = tooLate(queued)) {
          found.refused = std::move(*late);
          return found;
        }
        try {
          const Spend spend = cost == web::WebSite::LookupCost::spend ? Spend::lookup : Spend::nothing;
          KeyBudgets::Hold hold = lookUp(address, "", key, spend);
          if (auto refused = refusedFor(hold.refusedFor())) {
            found.refused = std::move(*refused);
            return found;
          }
          auto record = liveKey(key);
          if (!record) {
            found.refused = failed(record.error());
            return found;
          }
          if (!*record) {
            hold.wrong();
            return found;
          }
          // A device-to-device key already received: its link was right, and
          // the page says the transfer is over rather than that the key is
          // wrong (the hold, left unsettled, gives back what it took).
          if (delivered(**record)) {
            found.ended = true;
            return found;
          }
          hold.found((*record)->key, clock_.monotonicNow());
          found.record = std::move(*record);
        } catch (const std::exception& failure) {
          found.refused = failed(failure);
        }
        return found;
      },
      [reply](web::WebSite::Found found) { (*reply)(std::move(found)); },
      [reply] { (*reply)(web::WebSite::Found{busy(), std::nullopt}); });
  if (!taken) (*reply)(web::WebSite::Found{busy(), std::nullopt});
}

// The pages receive device-to-device keys as one device of their own; its
// sender asks the key server who received (the peer's device id) and is told
// "Web browser". Made once (at start, as the store is read then), shared by
// the instances of one store; its password is thrown away.
void KeyService::Impl::addBrowserDevice() {
  const std::string id(web::kBrowserDeviceId);
  auto existing = store_.device(id);
  if (existing && *existing) return;
  DeviceRecord device;
  device.id = id;
  device.salt = platform::toBytes(platform::randomHex(16));
  device.passwordDigest = saltedDigest(device.salt, platform::randomHex(32));
  device.record.set("profile_name", "Web browser");
  device.record.set("model_number", "Web browser");
  device.record.set("os_type", "web");
  // Another instance may have made it meanwhile; a store that fails now
  // leaves the browsers' receives unnamed until the next start.
  if (auto inserted = store_.insertDevice(device); !inserted) {
    platform::logf("ferrovane-server: the browsers' device: %@", printable(inserted.error().localizedDescription()));
  }
}

void KeyService::Impl::receiveForBrowser(const platform::Dictionary& message,
                                         std::function<void(FileListReply)> reply) {
  try {
    loopTransfers_.fileListMessage(Side::receiver, std::string(web::kBrowserDeviceId), message, reply);
  } catch (const std::exception& failure) {
    platform::logf("ferrovane-server: %@", printable(failure.what()));
    reply({500, platform::Dictionary{{"error", "the server failed"}}});
  }
}

void KeyService::Impl::answerOffLoop(const std::shared_ptr<Exchange>& exchange, std::function<Reply()> work) {
  const bool taken = storeWork_.tryRun(
      [this, work = std::move(work), queued = clock_.monotonicNow()]() -> Response {
        if (auto late = tooLate(queued)) return std::move(*late);
        try {
          Reply reply = work();
          if (!reply) return failed(reply.error());
          return std::move(reply).value();
        } catch (const std::exception& failure) {
          return failed(failure);
        }
      },
      [exchange](Response response) { exchange->respond(std::move(response)); },
      [exchange] { exchange->respond(busy()); });
  if (!taken) exchange->respond(busy());
}

std::optional<Response> KeyService::Impl::tooLate(ServerEnv::TimePoint queued) const {
  if (clock_.monotonicNow() - queued <= platform::Duration(settings_.longestQueueWaitSeconds)) return std::nullopt;
  return busy();
}

Response KeyService::Impl::failed(const platform::Error& failure) {
  platform::logf("ferrovane-server: %@", printable(failure.localizedDescription()));
  // Told to come again (503) only when the database was not reached: a
  // call that reached it and got no answer may have made its change, and
  // a client sends a request that must not be applied twice again only
  // after a 503.
  if (isUnanswered(failure)) return error(500, "the server's store did not answer; the request may have been done");
  if (!isUnreachable(failure)) return error(500, "the server failed");
  Response response = error(503, "the server's store is not answering; try again");
  response.headers.push_back({"Retry-After", "5"});
  return response;
}

Response KeyService::Impl::failed(const std::exception& failure) {
  platform::logf("ferrovane-server: %@", printable(failure.what()));
  return error(500, "the server failed");
}

void KeyService::Impl::probeStore() {
  if (!probing_) {
    probing_ = true;
    const bool taken = storeWork_.tryRun(
        [&store = store_]() -> std::string {
          auto answered = store.probe();
          return answered ? std::string() : answered.error().localizedDescription();
        },
        [this](std::string failure) {
          probing_ = false;
          if (failure.empty()) {
            if (!storeFailure_.empty()) platform::logf("ferrovane-server: the store answers again");
            storeFailure_.clear();
            storeAnswered_ = clock_.monotonicNow();
            return;
          }
          if (storeFailure_.empty()) platform::logf("ferrovane-server: store probe: %@", printable(failure));
          storeFailure_ = std::move(failure);
        });
    if (!taken) probing_ = false;
  }
  // The free disk too, for /health (the ballast goes when the disk is about
  // full, and comes back once there is room).
  loopTransfers_.refreshDisk(Transfers::BallastStep::keep);
  probeTimer_.expiresAfter(kProbeInterval);
  probeTimer_.asyncWait([this](const boost::system::error_code& error) {
    if (!error) probeStore();
  });
}

// Read from what the probes left: never waits for the store.
Response KeyService::Impl::health() const {
  const platform::Duration since = clock_.monotonicNow() - storeAnswered_;
  // A full disk fails the store's writes while its reads (the probe) still answer.
  const std::optional<uint64_t> fullDisk = loopTransfers_.fullDiskFree();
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

void KeyService::Impl::handleFileList(Side side, const std::shared_ptr<Exchange>& exchange) {
  exchange->setLogName(side == Side::sender ? "send" : "recv");
  if (auto refused = refusedFromAnotherSite(exchange->request(), settings_.publicUrl)) {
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
  const bool taken = storeWork_.tryRun(
      [this, side, request = exchange->request(), queued = clock_.monotonicNow()]() -> Checked {
        if (auto late = tooLate(queued)) return std::move(*late);
        try {
          auto value = platform::jsonDecode(request.body, platform::JsonReadOptions(platform::JsonRead::Default, 16));
          if (!value || !value->isDictionary()) return error(400, "the body is not a JSON object");
          auto deviceId = authenticate(Access::device, platform::parseAuthorization(request.header("Authorization")));
          if (!deviceId) return failed(deviceId.error());
          if (deviceId->empty()) return error(401, "unauthorized");
          std::shared_ptr<KeyBudgets::Hold> hold;
          if (side == Side::receiver) {
            // A receive's first message looks the key up; the later ones of
            // the same receive (they carry the receiver's file sizes) spend
            // nothing unless the key turns out wrong.
            const Spend spend = value->asDictionary().get("file").isArray() ? Spend::nothing : Spend::lookup;
            const std::string key = value->asDictionary().get("key").asString().str();
            hold = std::make_shared<KeyBudgets::Hold>(lookUp(request.clientAddress, *deviceId, key, spend));
            if (auto refused = refusedFor(hold->refusedFor())) return std::move(*refused);
          }
          return Admitted{std::move(*deviceId), value->asDictionary(), std::move(hold)};
        } catch (const std::exception& failure) {
          return failed(failure);
        }
      },
      [this, exchange, side](Checked checked) {
        if (auto* refused = std::get_if<Response>(&checked)) return exchange->respond(std::move(*refused));
        auto& admitted = std::get<Admitted>(checked);
        try {
          loopTransfers_.fileListMessage(
              side, admitted.deviceId, admitted.message,
              [this, exchange, hold = admitted.hold](FileListReply reply) {
                if (hold && reply.status == 200) {
                  if (reply.body.get("state").asString() == "wrong_key") {
                    hold->wrong();
                  } else {
                    hold->found(reply.body.get("key").asString().str(), clock_.monotonicNow());
                  }
                }
                exchange->respond(json(reply.status, reply.body));
              });
        } catch (const std::exception& failure) {
          exchange->respond(failed(failure));
        }
      },
      [exchange] { exchange->respond(busy()); });
  if (!taken) exchange->respond(busy());
}

// A key exchange's message: the token, the key and the budgets checked on a
// store worker, the mailbox (KeyExchanges) on the loop, where a side waits
// for the other's next message without holding a worker.
void KeyService::Impl::handleKeyExchange(const std::shared_ptr<Exchange>& exchange) {
  exchange->setLogName("files/exchange");
  if (auto refused = refusedFromAnotherSite(exchange->request(), settings_.publicUrl)) {
    return exchange->respond(std::move(*refused));
  }
  using Checked = std::variant<Response, KeyExchanges::Post>;
  const bool taken = storeWork_.tryRun(
      [this, request = exchange->request(), queued = clock_.monotonicNow()]() -> Checked {
        if (auto late = tooLate(queued)) return std::move(*late);
        try {
          auto value = platform::jsonDecode(request.body, platform::JsonReadOptions(platform::JsonRead::Default, 4));
          if (!value || !value->isDictionary()) return error(400, "the body is not a JSON object");
          const platform::Dictionary& body = value->asDictionary();
          const platform::Value& step = body.get("step");
          const platform::Value& message = body.get("message");
          const platform::Value& ended = body.get("failed");
          if (!body.get("key").isString() || (!step.isNull() && !step.isInt()) ||
              (!message.isNull() && !message.isString()) || (!ended.isNull() && !ended.isBool())) {
            return error(400, "an exchange message needs \"key\", and \"step\" a number, \"message\" text");
          }
          // Refused before anything is spent: no message of the format is near it.
          if (message.isString() && message.asString().size() > KeyExchanges::kMostMessageBytes) {
            return error(413, "the message is too long");
          }
          auto deviceId = authenticate(Access::token, platform::parseAuthorization(request.header("Authorization")));
          if (!deviceId) return failed(deviceId.error());
          if (deviceId->empty()) return error(401, "unauthorized");
          KeyExchanges::Post post;
          post.deviceId = *deviceId;
          post.address = request.clientAddress;
          post.step = step.isInt() ? static_cast<int>(std::clamp<int64_t>(step.asInt(), -1, 4)) : 0;
          if (message.isString()) post.message = message.asString().str();
          post.failed = ended.isBool() && ended.asBool();
          // An exchange's first message looks the key up; a side that
          // posts again (it waits on) spends nothing unless the key is wrong.
          const Spend spend = post.step == 0 || (post.step == 1 && post.message) ? Spend::lookup : Spend::nothing;
          KeyBudgets::Hold hold = lookUp(request.clientAddress, *deviceId, body.get("key").asString().str(), spend);
          if (auto refused = refusedFor(hold.refusedFor())) return std::move(*refused);
          auto record = liveKey(body.get("key").asString().str());
          if (!record) return failed(record.error());
          if (!*record || delivered(**record)) {
            hold.wrong();
            return error(404, "no such key");
          }
          hold.found((*record)->key, clock_.monotonicNow());
          if ((*record)->parked) return error(409, "a parked key has no exchange");
          // The mailbox is held by the instance that holds the key: both sides
          // are sent there, whichever instance of one name they reached.
          if ((*record)->instance != settings_.publicUrl) {
            const std::string there = (*record)->instance + std::string(kApiPrefix.substr(1));
            Response elsewhere = json(421, {{"error", "the key's exchange is held by another instance"},
                                            {"server", there}});
            elsewhere.headers.push_back({"Location", there});
            return elsewhere;
          }
          post.key = (*record)->key;
          post.storageId = (*record)->storageId;
          post.expiresTime = (*record)->expiresTime;
          post.role = (*record)->ownerDeviceId == *deviceId ? KeyExchanges::Role::sender : KeyExchanges::Role::receiver;
          // A receiver's answer is its guess at the secret part; its report of
          // a failure ends the key as a wrong guess does, and costs the same.
          if (post.role == KeyExchanges::Role::receiver && (post.message || post.failed)) {
            if (auto refused = refusedFor(spendExchangeGuess(*deviceId, request.clientAddress))) {
              return std::move(*refused);
            }
          }
          return post;
        } catch (const std::exception& failure) {
          return failed(failure);
        }
      },
      [this, exchange](Checked checked) {
        if (auto* refused = std::get_if<Response>(&checked)) return exchange->respond(std::move(*refused));
        exchanges_.post(std::get<KeyExchanges::Post>(std::move(checked)), [exchange](KeyExchanges::Reply reply) {
          exchange->respond(json(reply.status, reply.body));
        });
      },
      [exchange] { exchange->respond(busy()); });
  if (!taken) exchange->respond(busy());
}

int KeyService::Impl::spendExchangeGuess(const std::string& deviceId, const std::string& address) {
  const auto now = clock_.monotonicNow();
  const std::string device = "d:" + deviceId;
  const std::string group = "a:" + addressGroup(address);
  platform::MutexLock lock(guessesMutex_);
  const int wait = std::max(deviceGuesses_.retryAfter(device, now), addressGuesses_.retryAfter(group, now));
  if (wait > 0) return wait;
  deviceGuesses_.spend(device, now);
  addressGuesses_.spend(group, now);
  return 0;
}

// On the loop. The store's removal on a worker (queued whatever the queue
// holds: the failure was admitted and must end the key), then `then`.
void KeyService::Impl::endExchangedKey(const std::string& key, const std::string& storageId,
                                       std::function<void()> then) {
  storeWork_.run(
      [this, storageId]() -> bool {
        // On a full disk too: the ballast is released first if need be.
        transfers_.makeRoom();
        auto removed = store_.removeKeyWithStorageId(storageId);
        if (!removed) {
          platform::logf("ferrovane-server: a failed exchange's key: %@",
                         printable(removed.error().localizedDescription()));
        }
        return removed.ok();
      },
      [this, key, storageId, then = std::move(then)](bool) {
        loopTransfers_.remove(key, storageId);
        then();
      });
}

void KeyService::Impl::handleData(const std::shared_ptr<Exchange>& exchange, bool put) {
  exchange->setLogName(put ? "put" : "get");
  // "/data/<token>/<index>"
  auto parts = platform::split(exchange->request().path().substr(kDataPrefix.size()), "/");
  auto index = parts.size() == 2 ? platform::parseInt64(parts[1]) : std::nullopt;
  if (!index || *index < 0 || parts[0].empty()) {
    return exchange->respond(Response{404, {}, "", "text/plain"});
  }
  if (put) return loopTransfers_.put(exchange, parts[0], static_cast<size_t>(*index));
  loopTransfers_.get(exchange, parts[0], static_cast<size_t>(*index));
}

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
  const HttpCounters& http = httpCounters_ ? *httpCounters_ : empty;
  const TransferCounters& transfers = loopTransfers_.counters();
  add("ferrovane_connections_open", "Connections open now.", "gauge", http.connectionsOpen);
  add("ferrovane_connections_accepted_total", "Connections accepted.", "counter", http.connectionsAccepted);
  add("ferrovane_connections_refused_total", "Connections refused by the connection limits.", "counter",
      http.connectionsRefused);
  for (int kind = 2; kind <= 5; ++kind) {
    add("ferrovane_replies_total", "Replies by status class.", "counter", http.replies[kind],
        platform::format("{class=\"%dxx\"}", kind));
  }
  add("ferrovane_limited_total", "Requests refused or ended by a limit (time-outs, sizes, rates).", "counter",
      http.limited + limitedRequests_);
  add("ferrovane_transfers_active", "File data requests under way.", "gauge", transfers.activeData);
  add("ferrovane_bytes_received_total", "File bytes received from senders.", "counter", transfers.bytesReceived);
  add("ferrovane_bytes_sent_total", "File bytes sent to receivers.", "counter", transfers.bytesSent);
  add("ferrovane_keys_expired_total", "Keys deleted when their time ran out.", "counter", transfers.keysExpired);
  add("ferrovane_committed_bytes", "Bytes announced by parked keys and not yet received (lapsed announcements not counted).", "gauge",
      transfers.committedBytes);
  add("ferrovane_relay_bytes", "Device-to-device relay bytes on disk.", "gauge", transfers.relayBytes);
  add("ferrovane_ballast_bytes", "Disk held back for a full disk (0: released).", "gauge", loopTransfers_.ballastBytes());
  add("ferrovane_orphan_folders", "Folders of file bytes that no key names, kept (as found at start).", "gauge",
      transfers.orphanFolders);
  add("ferrovane_orphan_bytes", "Bytes in the folders that no key names.", "gauge", transfers.orphanBytes);
  add("ferrovane_push_channels_open", "Push channels (long-polls) waiting now.", "gauge",
      pushChannels_.openChannels());
  add("ferrovane_pushes_sent_total", "Pushes sent on channels.", "counter", pushChannels_.pushesSent());
  return Response{200, {}, std::move(text), "text/plain; version=0.0.4"};
}

// --- credentials and budgets ---------------------------------------------------

platform::Result<std::string> KeyService::Impl::authenticate(Access access,
                                                             const platform::Credentials& credentials) {
  switch (access) {
    case Access::open:
      return std::string();
    case Access::device: {
      if (credentials.scheme != platform::AuthScheme::basic || credentials.user.size() > 64) return std::string();
      FERRO_TRY(auto device, store_.device(credentials.user));
      if (!device || !platform::constantTimeEquals(saltedDigest(device->salt, credentials.secret),
                                                   device->passwordDigest)) {
        return std::string();
      }
      return device->id;
    }
    case Access::token: {
      if (credentials.scheme != platform::AuthScheme::bearer || credentials.secret.size() > 256) return std::string();
      FERRO_TRY(auto token, store_.token(tokenDigest(credentials.secret)));
      if (!token || token->issuedTime < clock_.unixNow() - settings_.tokenLifetimeSeconds) return std::string();
      FERRO_TRY(auto device, store_.device(token->deviceId));
      return device ? token->deviceId : std::string();
    }
  }
  return std::string();
}

Response KeyService::Impl::limited(int seconds) {
  ++limitedRequests_;
  Response response = error(429, "too many requests");
  response.headers.push_back({"Retry-After", std::to_string(seconds)});
  return response;
}

std::optional<Response> KeyService::Impl::refusedFor(int seconds) {
  if (seconds <= 0) return std::nullopt;
  return limited(seconds);
}

std::optional<Response> KeyService::Impl::keyCreationAllowed(const Call& call) {
  return refusedFor(budgets_.createKey(call.request.clientAddress, call.deviceId, clock_.monotonicNow()));
}

platform::Result<bool> KeyService::Impl::spendInvitation(const platform::Value& given) {
  const auto code = given.isString() ? parseInvitationCode(given.asString()) : std::nullopt;
  if (!code) return false;
  FERRO_TRY(auto kept, store_.invitation(code->selector));
  if (!kept || !invitationMatches(*kept, code->secret)) return false;
  return store_.spendInvitation(kept->selector, clock_.unixNow());
}

platform::Result<std::optional<Response>> KeyService::Impl::uninvited(const Call& call) {
  if (!settings_.invitationsRequired) return std::optional<Response>();
  FERRO_TRY(bool invited, store_.isInvited(call.deviceId));
  if (invited) return std::optional<Response>();
  return std::optional<Response>(
      json(403, {{"error", "this server takes files only from devices registered with an invitation from its operator"},
                 {"invitation_required", true}}));
}

platform::Result<std::optional<std::string>> KeyService::Impl::issueToken(const std::string& deviceId,
                                                                          std::optional<std::string> userId) {
  if (budgets_.logIn(deviceId, clock_.monotonicNow()) > 0) return std::optional<std::string>();
  std::string token = platform::randomHex(24);
  FERRO_TRY_STATUS(store_.insertToken(tokenDigest(token), TokenRecord{deviceId, std::move(userId), clock_.unixNow()}));
  return std::optional<std::string>(std::move(token));
}

// --- devices and logins --------------------------------------------------------

KeyService::Impl::Reply KeyService::Impl::createDevice(Call& call) {
  if (auto refused = refusedFor(budgets_.registerDevice(call.request.clientAddress, clock_.monotonicNow()))) {
    return std::move(*refused);
  }
  auto record = platform::jsonEncode(platform::Value(call.body));
  if (!record || record->size() > settings_.maxDeviceRecordBytes) return error(413, "the device record is too large");
  if (auto refused = refusedPublicKey(call.body)) return std::move(*refused);
  // An invitation is a secret: spent here, never kept with the device.
  platform::Dictionary told = call.body;
  const platform::Value invitation = told.get("invitation");
  told.remove("invitation");
  // Where invitations are required, a device registered without one may
  // receive only; one with an invitation that does not work is refused,
  // so that its owner hears why rather than finding out at the first send.
  bool invited = false;
  if (settings_.invitationsRequired && !invitation.isNull()) {
    FERRO_TRY(invited, spendInvitation(invitation));
    if (!invited) return error(403, "this invitation does not work: it is mistyped, used up or expired");
  }
  DeviceRecord device;
  const std::string password = platform::randomHex(16);
  device.salt = platform::toBytes(platform::randomHex(16));
  device.passwordDigest = saltedDigest(device.salt, password);
  device.record = std::move(told);
  for (bool inserted = false; !inserted;) {
    device.id = platform::randomHex(8);
    FERRO_TRY(inserted, store_.insertDevice(device));
  }
  if (invited) FERRO_TRY_STATUS(store_.markInvited(device.id));
  return json(200, {{"device_id", device.id}, {"password", password}});
}

KeyService::Impl::Reply KeyService::Impl::loginDevice(Call& call) {
  FERRO_TRY(auto token, issueToken(call.deviceId, std::nullopt));
  if (!token) return limited(60);
  return json(200, {{"access_token", *token}});
}

KeyService::Impl::Reply KeyService::Impl::loginUser(Call& call) {
  const platform::Value& user = call.body.get("user_id");
  if (!user.isString() || user.asString().empty() || user.asString().size() > 256) {
    return error(400, "\"user_id\" is missing");
  }
  FERRO_TRY(auto token, issueToken(call.deviceId, user.asString()));
  if (!token) return limited(60);
  return json(200, {{"access_token", *token}});
}

KeyService::Impl::Reply KeyService::Impl::logout(Call& call) {
  FERRO_TRY_STATUS(store_.removeToken(tokenDigest(call.secret)));
  return json(200, {});
}

KeyService::Impl::Reply KeyService::Impl::updateDevice(Call& call) {
  // A device changes its own record only (the token's): its public key
  // too, so no other device can put its own key in the place of another's.
  if (auto refused = refusedPublicKey(call.body)) return std::move(*refused);
  FERRO_TRY(auto device, store_.device(call.deviceId));
  if (!device) return error(401, "unauthorized");
  for (const auto& [member, value] : call.body) device->record.set(member, value);
  auto record = platform::jsonEncode(platform::Value(device->record));
  if (!record || record->size() > settings_.maxDeviceRecordBytes) return error(413, "the device record is too large");
  FERRO_TRY_STATUS(store_.updateDevice(*device));
  // With no required version set, nobody is told to update; a device that
  // tells no version of its own is not either (it cannot be compared).
  const auto [required, message] = requiredVersion();
  const platform::Value& version = device->record.get("app_version");
  platform::Dictionary reply;
  reply.set("need_update", !required.empty() && version.isString() && !version.asString().empty() &&
                               isOlderVersion(version.asString(), required));
  if (!required.empty()) reply.set("required_version", required);
  if (!required.empty() && !message.empty()) reply.set("update_message", message);
  return json(200, reply);
}

platform::Value KeyService::Impl::peerList(const std::vector<std::pair<DeviceRecord, std::string>>& named) const {
  platform::Array list;
  for (const auto& [device, id] : named) {
    // Devices tell their model, not a name of their own. Member by member,
    // as in RecordText.cpp (GCC 12's false uninitialised warning).
    platform::Dictionary peer;
    peer.set("profile_name", device.record.get("profile_name").asString().str());
    peer.set("device_name", device.record.get("model_number").asString().str());
    peer.set("device_id", id);
    peer.set("os_type", device.record.get("os_type").asString().str());
    peer.set("has_pushid", !device.record.get("push_id").asString().empty());
    // Checked again on the way out: a record kept before keys were checked
    // hands on nothing but exactly 32 bytes.
    if (auto key = b64uOfSize(device.record.get("public_key"), kDevicePublicKeyBytes)) {
      peer.set("public_key", platform::base64Encode(*key, platform::Base64Alphabet::UrlSafe,
                                                    platform::Base64Padding::Unpadded));
    }
    list.emplace_back(std::move(peer));
  }
  return list;
}

KeyService::Impl::Reply KeyService::Impl::publishNearby(Call& call) {
  FERRO_TRY(auto device, store_.device(call.deviceId));
  if (!device) return error(401, "unauthorized");
  device->presentSince = clock_.unixNow();
  device->presence = presenceOf(call.body, call.request.clientAddress, settings_.maxPresenceTextBytes);
  FERRO_TRY_STATUS(store_.updateDevice(*device));
  return json(200, {});
}

KeyService::Impl::Reply KeyService::Impl::closeNearby(Call& call) {
  FERRO_TRY(auto device, store_.device(call.deviceId));
  if (!device) return error(401, "unauthorized");
  device->presentSince = 0;
  FERRO_TRY_STATUS(store_.updateDevice(*device));
  return json(200, {});
}

// Only devices seen together with the searcher are listed (near()), each by
// the name the searcher may push to: a friend's own id (a friend search named
// it to the searcher), anyone else's a handle of the searcher's own that
// lapses. "prefer_ids" puts those of them listed under those names first,
// and reveals nothing else.
KeyService::Impl::Reply KeyService::Impl::searchNearby(Call& call) {
  // Each search reads the store and lists devices: budgeted, per device and
  // per address, far above what a person's application asks.
  if (auto refused = refusedFor(budgets_.searchNearby(call.request.clientAddress, call.deviceId,
                                                      clock_.monotonicNow()))) {
    return std::move(*refused);
  }
  const DevicePresence searcher = presenceOf(call.body, call.request.clientAddress, settings_.maxPresenceTextBytes);
  const int64_t now = clock_.unixNow();
  FERRO_TRY(auto candidates, store_.nearbyCandidates(NearbyQuery{now - settings_.presenceSeconds, searcher.address}));
  FERRO_TRY(auto held, store_.nearbyHandles(call.deviceId, now - kNearbyHandleReuseSeconds));
  std::vector<std::pair<DeviceRecord, std::string>> present;
  for (auto& device : candidates) {
    if (device.id == call.deviceId || !near(searcher, device.presence)) continue;
    FERRO_TRY(bool befriended, store_.mayReach(call.deviceId, device.id, now - kReachSeconds));
    std::string name = device.id;
    if (!befriended) {
      auto found = std::find_if(held.begin(), held.end(), [&](const NearbyHandle& handle) { return handle.target == device.id; });
      if (found != held.end()) {
        name = found->handle;
      } else {
        NearbyHandle made{std::string(kNearbyHandlePrefix) + platform::randomHex(16), call.deviceId, device.id, now};
        FERRO_TRY_STATUS(store_.insertNearbyHandle(made));
        name = made.handle;
      }
    }
    present.emplace_back(std::move(device), std::move(name));
  }
  std::vector<std::pair<DeviceRecord, std::string>> peers;
  auto add = [&](const std::string& name) {
    if (std::any_of(peers.begin(), peers.end(), [&](const auto& peer) { return peer.second == name; })) return;
    auto found = std::find_if(present.begin(), present.end(), [&](const auto& peer) { return peer.second == name; });
    if (found != present.end()) peers.push_back(*found);
  };
  for (const auto& name : texts(call.body.get("prefer_ids"), settings_.maxSearchedIds)) add(name);
  for (const auto& device : present) add(device.second);
  return json(200, {{"device", peerList(peers)}});
}

KeyService::Impl::Reply KeyService::Impl::searchFriends(Call& call) {
  std::vector<DeviceRecord> peers;
  auto add = [&](DeviceRecord device) {
    if (std::none_of(peers.begin(), peers.end(), [&](const DeviceRecord& peer) { return peer.id == device.id; })) {
      peers.push_back(std::move(device));
    }
  };
  for (const auto& id : texts(call.body.get("device"), settings_.maxSearchedIds)) {
    FERRO_TRY(auto device, store_.device(id));
    if (device) add(std::move(*device));
  }
  for (const auto& digest : texts(call.body.get("phone"), settings_.maxSearchedIds)) {
    if (digest.empty()) continue;
    FERRO_TRY(auto devices, store_.devicesWithPhoneDigest(digest));
    for (auto& device : devices) add(std::move(device));
  }
  FERRO_TRY_STATUS(rememberReach(call.deviceId, peers));
  std::vector<std::pair<DeviceRecord, std::string>> named;
  for (auto& peer : peers) named.emplace_back(peer, peer.id);
  return json(200, {{"device", peerList(named)}});
}

// The devices a search named to a device are those it may push keys to.
platform::Status KeyService::Impl::rememberReach(const std::string& deviceId,
                                                const std::vector<DeviceRecord>& named) {
  std::vector<std::string> ids;
  for (const auto& device : named) {
    if (device.id != deviceId) ids.push_back(device.id);
  }
  return store_.rememberReach(deviceId, ids, clock_.unixNow());
}

// --- keys ------------------------------------------------------------------------

std::string KeyService::Impl::link(const std::string& key) const {
  return settings_.publicUrl + "r/" + platform::percentEscape(key, platform::kAllReservedCharacters);
}

platform::Result<std::optional<KeyRecord>> KeyService::Impl::liveKey(const std::string& text) {
  // A key, or a link that names one (a wished key may hold "/r/" itself, so
  // the text as it is goes first).
  const std::string key = platform::trim(text);
  std::optional<KeyRecord> record;
  if (isKeyText(key)) {
    FERRO_TRY(record, store_.key(key));
  }
  if (!record) {
    if (auto at = key.rfind("/r/"); at != std::string::npos) {
      const std::string named = platform::trim(platform::percentUnescape(key.substr(at + 3)).value_or(""));
      if (isKeyText(named)) {
        FERRO_TRY(record, store_.key(named));
      }
    }
  }
  if (!record || record->expiresTime <= clock_.unixNow()) return std::optional<KeyRecord>();
  return record;
}

platform::Result<std::variant<KeyRecord, Response>> KeyService::Impl::keyRequest(const Call& call) {
  using Answer = std::variant<KeyRecord, Response>;
  Answer asked = keyOfBody(call);
  if (auto* refused = std::get_if<Response>(&asked)) return Answer(std::move(*refused));
  KeyRecord record = std::get<KeyRecord>(std::move(asked));
  FERRO_TRY(int64_t live, store_.liveKeyCount(call.deviceId, clock_.unixNow()));
  if (live >= settings_.maxKeysPerDevice) return Answer(limited(60));
  // Claimed at once, as the disk below: keys made at the same time on other
  // workers count them. Given back here when the disk refuses the key, else
  // by the caller's claim.
  if (!transfers_.claimListedFiles(record.files.size(), call.deviceId)) {
    return Answer(error(413, "the device's keys list too many files at once; let some of them end first"));
  }
  struct ListedFilesClaim {
    PostedTransfers& transfers;
    uint64_t files;
    const std::string& deviceId;
    ~ListedFilesClaim() { transfers.unclaimListedFiles(files, deviceId); }
  } unlessKept{transfers_, record.files.size(), call.deviceId};
  if (record.parked) {
    FERRO_TRY(auto refused, claimParkedRoom(call, record.totalBytes()));
    if (refused) return Answer(std::move(*refused));
  }
  unlessKept.files = 0;  // the caller's claim holds them from here
  return Answer(std::move(record));
}

std::variant<KeyRecord, Response> KeyService::Impl::keyOfBody(const Call& call) const {
  KeyRecord record;
  record.ownerDeviceId = call.deviceId;
  const platform::Value& timeout = call.body.get("timeout");
  const platform::Value& files = call.body.get("file");
  const platform::Value& async = call.body.get("async");
  const int64_t secure = call.body.get("secure").asInt();
  if (!timeout.isInt() || timeout.asInt() <= 0) return error(400, "\"timeout\" must be a positive number of seconds");
  if (!files.isArray()) return error(400, "\"file\" must be an array");
  // The mark of an end-to-end encrypted key: version 1 only, so that a later
  // format is never stored as this one.
  const platform::Value& mark = call.body.get("e2e");
  if (!mark.isNull() && !(mark.isInt() && mark.asInt() == 1)) {
    return error(400, "\"e2e\" must be 1 (end-to-end encrypted) or absent");
  }
  record.e2e = !mark.isNull();
  if (!record.e2e && settings_.plainKeysRefused) return error(400, "this server takes only end-to-end encrypted keys");
  auto announced = announcedFiles(files);
  if (auto* refused = std::get_if<Response>(&announced)) return std::move(*refused);
  record.files = std::get<std::vector<StoredFile>>(std::move(announced));
  // Lifetimes past the maximum are cut to it: the reply's "expires_time" says so.
  record.expiresTime = clock_.unixNow() + std::min(timeout.asInt(), settings_.maxLifetimeSeconds);
  record.parked = async.isBool() ? async.asBool() : secure >= 10;
  // A typed parked key's slot: exactly what the format seals (44 bytes,
  // b64u), kept as it came and handed to whoever finds the key.
  if (!call.body.get("slot").isNull()) {
    auto slot = slotOf(call.body, record.parked);
    if (auto* refused = std::get_if<Response>(&slot)) return std::move(*refused);
    record.slot = std::get<platform::Bytes>(std::move(slot));
  }
  record.instance = settings_.publicUrl;
  record.storageId = platform::randomHex(16);
  return record;
}

std::variant<std::vector<StoredFile>, Response> KeyService::Impl::announcedFiles(const platform::Value& files) const {
  if (files.count() > settings_.maxFilesPerKey) return error(413, "too many files for one key");
  std::vector<StoredFile> announced;
  uint64_t total = 0;
  for (const auto& file : files.asArray()) {
    const platform::Value& name = file["name"];
    const platform::Value& size = file["size"];
    if (!name.isString() || !size.isInt() || size.asInt() < 0) {
      return error(400, "each file needs a \"name\" and a \"size\"");
    }
    // The name is only ever shown to the receiver, whose client makes it
    // safe; it never names anything on this server.
    if (name.asString().empty() || name.asString().size() > settings_.maxFileNameBytes ||
        !platform::isValidUtf8(name.asString()) || name.asString().find('\0') != std::string::npos) {
      return error(400, platform::format("a file name must be UTF-8 text of 1 to %llu bytes",
                                         static_cast<unsigned long long>(settings_.maxFileNameBytes)));
    }
    total += static_cast<uint64_t>(size.asInt());
    if (total > settings_.maxKeyBytes) return error(413, "the files are too large for one key");
    announced.push_back({name.asString(), static_cast<uint64_t>(size.asInt()), 0});
  }
  return announced;
}

platform::Result<std::optional<Response>> KeyService::Impl::claimParkedRoom(const Call& call, uint64_t total) {
  // The quota holds the device's parked keys as announced (received or
  // not) and its relays' bytes on disk; the disk must keep its reserve
  // once every parked key's announced bytes have come.
  FERRO_TRY(uint64_t parked, store_.parkedBytes(call.deviceId));
  if (parked + transfers_.relayBytesOf(call.deviceId) + total > settings_.deviceQuotaBytes) {
    return std::optional<Response>(error(507, "the device's storage on the server is full"));
  }
  // Claimed at once: keys made at the same time on other workers count it.
  // Announced bytes hold the disk until they come, so one device or one
  // address may hold only so much of it announced.
  switch (transfers_.claimRoom(total, call.deviceId, call.request.clientAddress)) {
    case Transfers::Room::fits:
      return std::optional<Response>();
    case Transfers::Room::deviceFull:
      return std::optional<Response>(
          error(507, "the device's files still to come take all the room it may hold; send them first"));
    case Transfers::Room::addressFull:
      return std::optional<Response>(
          error(507, "files still to come from this address take all the room it may hold; send them first"));
    case Transfers::Room::diskFull:
      return std::optional<Response>(error(507, "the server's storage is full"));
  }
  return std::optional<Response>();
}

Response KeyService::Impl::issue(KeyRecord record, RoomClaim& claim) {
  transfers_.add(record, claim.handOver(), claim.address());
  found(record.ownerDeviceId, record.key);
  platform::Dictionary reply{{"key", record.key},
                             {"server", settings_.publicUrl + "files/"},
                             {"link", link(record.key)},
                             {"expires_time", record.expiresTime}};
  if (record.e2e) reply.set("e2e", int64_t{1});
  return json(200, std::move(reply));
}

KeyService::Impl::Reply KeyService::Impl::createKey(Call& call) {
  FERRO_TRY(auto refusedUninvited, uninvited(call));
  if (refusedUninvited) return std::move(*refusedUninvited);
  if (auto refused = keyCreationAllowed(call)) return std::move(*refused);
  FERRO_TRY(auto request, keyRequest(call));
  if (auto* refused = std::get_if<Response>(&request)) return std::move(*refused);
  KeyRecord record = std::get<KeyRecord>(std::move(request));
  RoomClaim claim(transfers_, record.parked ? record.totalBytes() : 0, record.files.size(), call.deviceId,
                  call.request.clientAddress);
  const bool mixed = call.body.get("secure").asInt() % 10 == 1;
  for (int attempt = 0;; ++attempt) {
    if (attempt == 100) return error(503, "no free key; try again");
    record.key = platform::randomCharacters(mixed ? kDigitsAndLetters : kDigits, mixed ? kMixedKeyLength : kDigitKeyLength);
    FERRO_TRY(auto existing, store_.key(record.key));
    if (existing && existing->expiresTime <= clock_.unixNow()) {
      // Expired but not swept yet: its text is free again.
      FERRO_TRY_STATUS(store_.removeKeyWithStorageId(existing->storageId));
      transfers_.remove(existing->key, existing->storageId);
    }
    FERRO_TRY(bool inserted, store_.insertKey(record));
    if (inserted) break;
  }
  return issue(std::move(record), claim);
}

// A key the device wishes for: its own live key made again, or a text no
// live key holds. Whether a text is held is what a guesser wants to know,
// so every answer but the owner's own re-issue spends a wrong key (a key
// made this way spends one as a miss of key/search does), and another
// device's live key is refused as one that does not exist would be found.
KeyService::Impl::Reply KeyService::Impl::updateKey(Call& call) {
  FERRO_TRY(auto refusedUninvited, uninvited(call));
  if (refusedUninvited) return std::move(*refusedUninvited);
  const std::string text = platform::trim(call.key);
  if (!isKeyText(text)) {
    wrongKey(call);
    return error(400, "a key must be 1 to 64 bytes of text without control characters");
  }
  FERRO_TRY(auto existing, store_.key(text));
  const bool live = existing && existing->expiresTime > clock_.unixNow();
  if (live && existing->ownerDeviceId != call.deviceId) {
    wrongKey(call);
    return error(404, "no such key");
  }
  if (live) {
    foundKey(call, text);
  } else {
    wrongKey(call);
    if (auto refused = keyCreationAllowed(call)) return std::move(*refused);
  }
  FERRO_TRY(auto request, keyRequest(call));
  if (auto* refused = std::get_if<Response>(&request)) return std::move(*refused);
  KeyRecord record = std::get<KeyRecord>(std::move(request));
  RoomClaim claim(transfers_, record.parked ? record.totalBytes() : 0, record.files.size(), call.deviceId,
                  call.request.clientAddress);
  record.key = text;
  if (existing) {
    FERRO_TRY_STATUS(store_.removeKeyWithStorageId(existing->storageId));
    transfers_.remove(existing->key, existing->storageId);
  }
  // Taken meanwhile by another request: refused as above.
  FERRO_TRY(bool inserted, store_.insertKey(record));
  if (!inserted) return error(404, "no such key");
  return issue(std::move(record), claim);
}

KeyService::Impl::Reply KeyService::Impl::searchKey(Call& call) {
  FERRO_TRY(auto key, liveKey(call.key));
  if (!key || delivered(*key)) {
    wrongKey(call);
    return error(404, "no such key");
  }
  foundKey(call, key->key);
  platform::Dictionary reply{{"key", key->key}, {"server", key->instance + "files/"}};
  // The mark tells the receiver it needs the key's secret part.
  if (key->e2e) reply.set("e2e", int64_t{1});
  if (!key->slot.empty()) {
    reply.set("slot", platform::base64Encode(key->slot, platform::Base64Alphabet::UrlSafe,
                                             platform::Base64Padding::Unpadded));
  }
  return json(200, std::move(reply));
}

KeyService::Impl::Reply KeyService::Impl::describeKey(Call& call) {
  FERRO_TRY(auto key, liveKey(call.key));
  if (!key || (delivered(*key) && key->ownerDeviceId != call.deviceId)) {
    wrongKey(call);
    return error(404, "no such key");
  }
  // What a receiver's notification shows ("A key from <profile name>"), not
  // who the owner is: no device id, no device name. Whether anyone has
  // received it is the owner's to know.
  foundKey(call, key->key);
  FERRO_TRY(auto owner, store_.device(key->ownerDeviceId));
  const bool own = key->ownerDeviceId == call.deviceId;
  // An encrypted key's stream 0 is its sealed file list, no file of the
  // sender's: the offer counts the files and their bytes without it.
  const bool listed = key->e2e && !key->files.empty();
  const uint64_t listBytes = listed ? key->files.front().size : 0;
  platform::Dictionary reply{{"key", key->key},
                    {"download_count", own ? key->downloadCount : 0},
                    {"expires_time", key->expiresTime},
                    {"file_number", static_cast<int64_t>(key->files.size() - (listed ? 1 : 0))},
                    {"file_size", static_cast<int64_t>(key->totalBytes() - listBytes)},
                    {"profile_name", owner ? owner->record.get("profile_name").asString().str() : std::string()},
                    {"os_type", owner ? owner->record.get("os_type").asString().str() : std::string()}};
  if (key->e2e) reply.set("e2e", int64_t{1});
  return json(200, std::move(reply));
}

KeyService::Impl::Reply KeyService::Impl::deleteKey(Call& call) {
  FERRO_TRY(auto key, liveKey(call.key));
  // Another device's key reads like no key at all.
  if (!key || key->ownerDeviceId != call.deviceId) {
    wrongKey(call);
    return error(404, "no such key");
  }
  foundKey(call, key->key);
  // On a full disk too: the ballast is released first if need be.
  transfers_.makeRoom();
  FERRO_TRY_STATUS(store_.removeKeyWithStorageId(key->storageId));
  transfers_.remove(key->key, key->storageId);
  return json(200, {{"key", key->key}});
}

// A typed parked key's slot, given by its owner once the key's digits are
// known (the slot is bound to them); set once, never replaced. The same
// slot given again (its first answer was lost) is answered as the first.
KeyService::Impl::Reply KeyService::Impl::setKeySlot(Call& call) {
  FERRO_TRY(auto key, liveKey(call.key));
  if (!key || key->ownerDeviceId != call.deviceId) {
    wrongKey(call);
    return error(404, "no such key");
  }
  foundKey(call, key->key);
  auto slot = slotOf(call.body, key->parked);
  if (auto* refused = std::get_if<Response>(&slot)) return std::move(*refused);
  const platform::Bytes& given = std::get<platform::Bytes>(slot);
  FERRO_TRY(bool set, store_.setKeySlot(key->storageId, given));
  if (!set) {
    FERRO_TRY(auto now, store_.key(key->key));
    const bool same = now && now->storageId == key->storageId && now->slot == given;
    if (!same) return error(409, "the key has a slot already");
  }
  return json(200, {{"key", key->key}});
}

// Only a key's owner pushes it, and only to a device its friend search
// named to it within kReachSeconds, or by the handle a nearby search gave it
// within kNearbyHandleSeconds; any other device reads like one that does not
// exist. A push from one that is not a friend says so to the target. The
// push waits in the store until the target acknowledges it or the key ends,
// and the target's open channels, here or on another instance, are told at
// once.
KeyService::Impl::Reply KeyService::Impl::pushKey(Call& call) {
  FERRO_TRY(auto key, liveKey(call.key));
  if (!key || key->ownerDeviceId != call.deviceId || delivered(*key)) {
    wrongKey(call);
    return error(404, "no such key");
  }
  foundKey(call, key->key);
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
  if (int wait = pushes_.spendIfAllowed("d:" + call.deviceId, clock_.monotonicNow()); wait > 0) {
    return limited(wait);
  }
  const int64_t now = clock_.unixNow();
  // A handle stands for its device to the searcher it was given to, and
  // only while it is young.
  std::string target = named;
  if (named.starts_with(kNearbyHandlePrefix)) {
    FERRO_TRY(auto handle, store_.nearbyHandle(named));
    if (!handle || handle->searcher != call.deviceId || handle->issued < now - kNearbyHandleSeconds) {
      return error(404, "no such device");
    }
    target = handle->target;
  }
  std::optional<DeviceRecord> device;
  if (target != call.deviceId) {
    FERRO_TRY(device, store_.device(target));
  }
  bool befriended = false;
  if (device) {
    FERRO_TRY(befriended, store_.mayReach(call.deviceId, target, now - kReachSeconds));
  }
  if (!device || (!befriended && target == named)) return error(404, "no such device");
  // A device without a push id has nothing to hear pushes with: the key
  // reaches no device, as the reply without "received_device_id" says.
  if (device->record.get("push_id").asString().empty()) return json(200, {});
  FERRO_TRY(auto sender, store_.device(call.deviceId));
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
  const PushQueueLimits limits{.perTarget = settings_.maxQueuedPushesPerDevice,
                               .perSender = settings_.maxQueuedPushesPerSender,
                               .fromStrangers = settings_.maxQueuedStrangerPushes,
                               .knownSince = now - kReachSeconds};
  FERRO_TRY(auto queued, store_.queuePush(push, limits, now));
  if (!queued) {
    ++limitedRequests_;
    Response refused = error(429, "the device has too many pushes waiting");
    refused.headers.push_back({"Retry-After", "60"});
    return refused;
  }
  if (auto announced = store_.announcePush(target); !announced) {
    // Queued all the same: the target hears of it when it next connects.
    platform::logf("ferrovane-server: push: %@", printable(announced.error().localizedDescription()));
  }
  pushChannels_.pushed(target);
  return json(200, {{"received_device_id", named}});
}

// ---------------------------------------------------------------------------

KeyService::KeyService(boost::asio::io_context& io, const ServerSettings& settings, Store& store,
                       std::shared_ptr<ServerEnv> env)
    : impl_(std::make_unique<Impl>(io, settings, store, std::move(env))) {}
KeyService::~KeyService() = default;

void KeyService::setHttpCounters(const HttpCounters* counters) { impl_->httpCounters_ = counters; }
Transfers& KeyService::transfers() { return impl_->loopTransfers_; }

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

void KeyService::stopWork() {
  impl_->storeWork_.stop();
  impl_->diskWork_.stop();
  impl_->closePushChannels();
  impl_->endExchanges();
}

void KeyService::setRequiredVersion(std::string version, std::string message) {
  impl_->setRequiredVersion(std::move(version), std::move(message));
}

}  // namespace fvserver
