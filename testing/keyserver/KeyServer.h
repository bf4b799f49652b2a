#pragma once
// KeyServer is ferrovane-server's own code (fvserver::ServerInstance) run in
// the test's process on an ephemeral loopback port, with a state of its own
// (SQLite in a temporary folder), and a test-only handler in front of the
// server's that gives tests what the product must not have:
//   - the request log (requests(), waitForRequests(); never a password or a
//     token: it keeps the authorization scheme and the device it names, and
//     masks secret body members);
//   - faults scripted by endpoint name (failNext, delayNext, cutNext,
//     holdNextPut, holdNextGet, answerNoRequest) and seeding (createDevice,
//     setPhoneNumber, setRequiredVersion), revoking and forgetting;
//   - its own endpoints, for the tour's scripts:
//       POST /test/hold-put  {"file": <index>, "bytes": <count>}  holdNextPut;
//       POST /test/cut-get   {"bytes": <count>[, "stream": <index>]}  cutNext("get");
//       POST /test/hold-get  {"bytes": <count>[, "stream": <index>]}  holdNextGet;
//       POST /test/expire    {"key": <key>}  expireKey (404: no such key).
// Everything else (the API, the file server, the pages) is the server's.
//
// Endpoint names are the path under "/api/v1/" with the key left out
// ("key/create", "key/search/", "auth/device"), "send" and "recv" for
// file-list messages, "put" and "get" for data requests, "link" for a key's
// page.
//
// Easy to get wrong: the server runs on a thread of its own and its handlers
// on its loop and workers; the delay fault waits on the options' clock, so
// under a ManualClock a delayed request waits until the test advances it.
// The server's wall time (key expiry) is the options' clock too, whatever
// clock the process installs later; its waits (pairing, a stalled relay, a
// connection's time-outs) are real time, unless the options give the server
// an env of its own (KeyServerOptions::env), whose time then moves every one
// of them: none of the server's waits runs on the process's clock.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Clock.h"
#include "platform/core/Value.h"
#include "platform/net/HttpFields.h"
#include "testing/RequestLog.h"
#include "testing/TestCertificates.h"

namespace fvserver {
class ServerEnv;
}

namespace fvtest {

using platform::AuthScheme;

struct KeyServerOptions {
  // 0: an ephemeral port.
  int port = 0;
  // HTTPS with this certificate; plain HTTP when absent.
  std::optional<ServerCertificate> certificate;
  // Where the server keeps its state and file bytes (in a folder of its
  // own, removed when it stops); empty: a temporary directory.
  std::filesystem::path dataDirectory;
  // Null: platform::Clock::current() when the server starts. The server's
  // wall time, and the delay fault's waits.
  std::shared_ptr<platform::Clock> clock;
  // The server's whole time (wall and monotonic) and its timers, in place of
  // `clock`'s wall time over real waits: a fvserver::ManualServerEnv moves
  // the pairing waits, a stalled relay, the sweep and the connections'
  // time-outs only when advanced.
  std::shared_ptr<fvserver::ServerEnv> env;
  // How long a file-list message waits for its counterpart before it is
  // answered "no_request" (the client asks again at once). Keep it below
  // the clients' 10 s request timeout.
  platform::Duration pairingWait{5};
  // How long a download waits for bytes its sender has not put yet.
  platform::Duration relayStallTimeout{30};
  // One line per request to the platform log (the executable's output),
  // with the Range a data request asked for.
  bool echoRequests = false;
  // Kept for the callers that set it: the server keeps every connection
  // open for as many requests as its client sends.
  size_t requestsPerConnection = 1;
  // Only devices registered with an invitation (createInvitation) make keys.
  bool invitationsRequired = false;
};

// A device's credentials as the server hands them out, once.
struct DeviceCredentials {
  std::string deviceId;
  std::string password;
};

// One request as the server saw it.
struct KeyServerRequest {
  std::string method;
  // Decoded, without the query: "/api/v1/key/search/a b".
  std::string path;
  // "key/search/", "send", "put", ... (see above); "" for unknown paths.
  std::string endpoint;
  // The key the path or the message names, decoded; "" when none.
  std::string key;
  // A data request's stream: its index in the data URL (an encrypted key's
  // stream 0 is its sealed file list, stream i + 1 its file i).
  std::optional<size_t> stream;
  AuthScheme auth = AuthScheme::none;
  // The device a Basic header names or a bearer token belongs to.
  std::string deviceId;
  // The JSON body with "password", "user_token" and "access_token" masked;
  // null when there was none or it was not JSON.
  platform::Value body;
  uint64_t bodyLength = 0;
  // Every header but "Authorization".
  HeaderMap headers;
  int status = 0;

  std::string header(std::string_view name) const { return firstHeaderValue(headers, name); }
};

// A key as its owner and the inspection calls see it.
struct KeySnapshot {
  struct File {
    std::string name;
    uint64_t size = 0;
    int64_t time = 0;
    uint64_t held = 0;  // bytes on the server
  };
  struct Receiver {
    std::string deviceId;
    std::string state;  // the word of its latest message
  };
  std::string key;
  std::string ownerDeviceId;
  bool parked = false;
  int64_t expiresTime = 0;
  int64_t downloadCount = 0;
  std::vector<File> files;
  std::string senderState;  // "" until the first "send"
  std::string endedWith;    // the word that ended the transfer for everyone ("cancel", "fail", "complete")
  std::vector<Receiver> receivers;
};

class KeyServer {
 public:
  // Starts serving at once; throws std::runtime_error when it cannot.
  explicit KeyServer(KeyServerOptions options = {});
  ~KeyServer();
  KeyServer(const KeyServer&) = delete;
  KeyServer& operator=(const KeyServer&) = delete;

  int port() const;
  // "http://127.0.0.1:<port>/" (or https).
  std::string baseUrl() const;
  // baseUrl() + "api/v1/": the key server's API base.
  std::string apiBaseUrl() const;
  // baseUrl() + "files/": the file server base that key replies name.
  std::string fileServerUrl() const;
  bool isHealthy() const;
  // Ends waiting requests, closes the port and removes the stored bytes.
  // Safe to call more than once.
  void stop();

  // --- inspection -------------------------------------------------------
  std::vector<KeyServerRequest> requests() const;
  std::vector<KeyServerRequest> requests(std::string_view endpoint) const;
  // True once `count` requests of `endpoint` ("" for any) are logged; false
  // when `timeout` (real time) passes first.
  bool waitForRequests(std::string_view endpoint, size_t count, std::chrono::milliseconds timeout) const;
  // True once `count` requests in all have been held back by delayNext
  // (each waiting on the clock from then, its deadline fixed); false when
  // `timeout` (real time) passes first. A test moves the clock past a delay
  // only after this: moved before the request arrives, it moves nothing.
  bool waitForDelayed(size_t count, std::chrono::milliseconds timeout) const;
  // True once `count` requests in all have reached their hold (holdNextPut,
  // holdNextGet: their bytes taken or handed out, the rest held back); false
  // when `timeout` (real time) passes first.
  bool waitForHeld(size_t count, std::chrono::milliseconds timeout) const;
  // True once `count` replies in all were cut (cutNext: their bytes handed
  // out, and their connection closed so that those bytes still arrive);
  // false when `timeout` (real time) passes first.
  bool waitForCut(size_t count, std::chrono::milliseconds timeout) const;
  void clearRequests();
  // The client connections that have carried a request so far.
  size_t connectionsServed() const;
  std::optional<KeySnapshot> inspectKey(const std::string& key) const;

  // --- seeding ----------------------------------------------------------
  // Registers a device through "device/create" (not logged).
  DeviceCredentials createDevice(platform::Dictionary record = {});
  // Friend searches by phone number (its MD5 in hex, as clients send it)
  // find this device.
  void setPhoneNumber(const std::string& deviceId, std::string_view phoneNumber);
  // Devices whose "app_version" is older than `version` are told to update.
  void setRequiredVersion(std::string version, std::string message);
  // An invitation that registers `uses` devices, made in the store as the
  // operator's `ferrovane-server invite` makes one: its code.
  std::string createInvitation(int64_t uses = 1);

  // --- faults -----------------------------------------------------------
  // A data fault given a `stream` applies to the data requests of that
  // stream alone (KeyServerRequest::stream), and goes before one armed for
  // any stream.
  //
  // The next `times` requests of `endpoint` are answered `status` unread.
  void failNext(std::string endpoint, int times, int status, std::optional<size_t> stream = std::nullopt);
  // The next `times` requests of `endpoint` are answered unread as the
  // server's full store queue answers: 503 with `Retry-After: 1`.
  void busyNext(std::string endpoint, int times);
  // The next `times` requests of `endpoint` wait `delay` on the clock first.
  void delayNext(std::string endpoint, platform::Duration delay, int times = 1);
  // The next `times` data requests of `endpoint` ("put" or "get") stop after
  // `bytes` bytes of body and lose their connection. Any other endpoint (an
  // API request, a file-list message): the server handles the request
  // whole, and its reply is lost with the connection (`bytes` unused), so
  // that the client cannot tell whether it was applied.
  void cutNext(std::string endpoint, uint64_t bytes, int times = 1, std::optional<size_t> stream = std::nullopt);
  // The next PUT of file `fileIndex` (of any key) takes `bytes` bytes of
  // body, then takes no more until a receiver or the sender has ended the
  // transfer (or the server stops), and loses its connection: a sender held
  // part way through a file however fast it puts.
  void holdNextPut(size_t fileIndex, uint64_t bytes);
  // The next fetch of file bytes (any key, any stream) hands out `bytes`
  // bytes, then nothing more until its receive is replaced (a new receive
  // by the same device), ends, or the server stops: a receiver held part way
  // through a file however fast it fetches.
  void holdNextGet(uint64_t bytes, std::optional<size_t> stream = std::nullopt);
  // The next `times` file-list messages are answered "no_request".
  void answerNoRequest(int times);
  // Every token (or one device's) is logged out: its next use is answered 401.
  void revokeTokens(std::optional<std::string> deviceId = std::nullopt);
  // Forgets a device: its credentials and tokens are answered 401.
  void forgetDevice(const std::string& deviceId);
  // The key is gone at once, as if its time had run out.
  void expireKey(const std::string& key);

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace fvtest
