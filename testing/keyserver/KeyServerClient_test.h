#pragma once
// A scripted client for the key server's tests: plain HTTP calls as a device
// makes them, without the engine. Not a test itself; shared by the test files
// of this folder.

#include <httplib.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/core/Value.h"
#include "testing/keyserver/KeyServer.h"

namespace fvtest::scripted {

// The byte at `offset` of test content number `seed`: never periodic in
// powers of two, so a lost or shifted piece shows.
char contentByte(uint64_t offset, unsigned seed);
std::string content(uint64_t offset, uint64_t size, unsigned seed);

struct Answer {
  bool reached = false;  // a whole response arrived
  int status = 0;
  platform::Value json;  // the body as JSON, when it is
  std::string body;
  httplib::Headers headers;

  std::string header(const std::string& name) const;
  const platform::Value& operator[](std::string_view member) const { return json[member]; }
};

// A device with its credentials and, once logged in, its token.
struct Device {
  std::string id;
  std::string password;
  std::string token;

  std::string basic() const;
  std::string bearer() const;
};

class Client {
 public:
  // `caFile`: the authority an HTTPS server is checked against.
  explicit Client(const KeyServer& server, const std::string& caFile = {});

  // POST of `body` as JSON to `path` (under the server's root, escapes
  // intact) with `authorization` ("" for none).
  Answer post(const std::string& path, const platform::Value& body, const std::string& authorization = {});
  // POST under "/api/v1/".
  Answer api(const std::string& path, const platform::Value& body, const std::string& authorization = {});
  // "device/create" then "auth/device".
  Device signUp(const std::string& profileName);
  // A "send" or "recv" message with the device's Basic credentials.
  Answer fileList(const std::string& side, const Device& device, const platform::Value& message);

  // PUT of bytes [from, total) of content `seed` to a data URL, with
  // "Content-Range" when `from` is not 0, as the engine puts.
  Answer put(const std::string& url, uint64_t from, uint64_t total, unsigned seed, int64_t modifiedTime = 0);
  // GET of a data URL, with "Range: bytes=<from>-" when `from` is given. The
  // body goes to `sink` when one is given (the answer's body stays empty).
  using Sink = std::function<void(const char* data, size_t size)>;
  Answer get(const std::string& url, std::optional<uint64_t> from = std::nullopt, const Sink& sink = {});

 private:
  // The path of a data URL, "{SERVER_IP}" replaced as the client does.
  std::string pathOf(const std::string& url) const;

  std::string base_;
  httplib::Client http_;
};

}  // namespace fvtest::scripted
