/*
 * Implements the scripted client: answerOf turns any httplib result into an Answer, post and api
 * send JSON bodies, signUp chains "device/create" and "auth/device", and put and get stream test
 * content through data URLs that pathOf maps onto the server's root. Test content is a pure
 * function of offset and seed, so any byte range can be made again to compare with what arrived.
 */
#include "testing/keyserver/KeyServerClient_test.h"

#include <stdexcept>

#include "platform/core/Data.h"
#include "platform/core/Json.h"
#include "platform/core/Strings.h"
#include "platform/net/HttpDate.h"
#include "platform/security/Encoding.h"
#include "testing/LoopbackServer.h"

namespace fvtest::scripted {
namespace {

// Applied separately to connecting, reading and writing.
constexpr time_t kTimeoutSeconds = 20;
// put hands its body out in pieces of at most 64 KiB, so a large file is never built whole in
// memory.
constexpr uint64_t kPiece = 64 * 1024;

// A null result (refused, cut or timed out) leaves reached false and status 0; json stays null
// unless the body decodes.
Answer answerOf(const httplib::Result& result) {
  Answer answer;
  if (!result) return answer;
  answer.reached = true;
  answer.status = result->status;
  answer.body = result->body;
  answer.headers = result->headers;
  if (auto json = platform::jsonDecode(result->body)) answer.json = std::move(*json);
  return answer;
}

}  // namespace

char contentByte(uint64_t offset, unsigned seed) {
  // Worked: seed 1 gives 101 at offset 0 and 132 at offset 1; the offset / 997 term shifts the
  // pattern every 997 bytes.
  return static_cast<char>((offset * 31 + offset / 997 + seed * 101) % 253);
}

std::string content(uint64_t offset, uint64_t size, unsigned seed) {
  std::string bytes(size, '\0');
  // Byte i depends only on offset + i, so content(70000, 130000, s) equals the tail of content(0,
  // 200000, s), which the resume checks rely on.
  for (uint64_t i = 0; i < size; ++i) bytes[i] = contentByte(offset + i, seed);
  return bytes;
}

std::string Answer::header(const std::string& name) const {
  auto found = headers.find(name);
  return found == headers.end() ? std::string() : found->second;
}

std::string Device::basic() const {
  return "Basic " + platform::base64Encode(platform::byteView(id + ":" + password));
}

std::string Device::bearer() const { return "Bearer " + token; }

Client::Client(const KeyServer& server, const std::string& caFile) : base_(server.baseUrl()), http_([&] {
  std::string root = server.baseUrl();
  return root.substr(0, root.size() - 1);
}()) {
  buildHttpLibraryStaticsOnce();
  // Paths go out as given, so escapes already in a path are not encoded a second time.
  http_.set_url_encode(false);
  http_.set_connection_timeout(kTimeoutSeconds);
  http_.set_read_timeout(kTimeoutSeconds);
  http_.set_write_timeout(kTimeoutSeconds);
  // Only with a CA file is the server's certificate checked, against that file.
  if (!caFile.empty()) {
    http_.set_ca_cert_path(caFile.c_str());
    http_.enable_server_certificate_verification(true);
  }
}

Answer Client::post(const std::string& path, const platform::Value& body, const std::string& authorization) {
  httplib::Headers headers;
  if (!authorization.empty()) headers.emplace("Authorization", authorization);
  // A null body is sent empty, not as the JSON text "null".
  std::string text = body.isNull() ? std::string() : platform::jsonEncode(body).value();
  return answerOf(http_.Post(path.c_str(), headers, text, "application/json"));
}

Answer Client::api(const std::string& path, const platform::Value& body, const std::string& authorization) {
  return post("/api/v1/" + path, body, authorization);
}

Device Client::signUp(const std::string& profileName) {
  Answer created = api("device/create", platform::Dictionary{{"profile_name", profileName}, {"os_type", "ios"},
                                                             {"model_number", profileName + "-phone"},
                                                             {"push_id", "push-" + profileName}});
  Device device{created["device_id"].asString(), created["password"].asString(), {}};
  device.token = api("auth/device", {}, device.basic())["access_token"].asString();
  // A failed step shows as an empty id or token, and throws here.
  if (device.id.empty() || device.token.empty()) throw std::runtime_error("signing up failed");
  return device;
}

Answer Client::fileList(const std::string& side, const Device& device, const platform::Value& message) {
  return post("/files/" + side, message, device.basic());
}

Answer Client::put(const std::string& url, uint64_t from, uint64_t total, unsigned seed, int64_t modifiedTime) {
  httplib::Headers headers{{"Last-Modified", platform::formatHttpDate(modifiedTime)}};
  if (from != 0) {
    // Worked: resuming at 100000 of 600000 sends "bytes 100000-600000/600000" and a body of 500000
    // bytes.
    headers.emplace("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(total) + "/" +
                                         std::to_string(total));
  }
  // Offset counts from the start of this body, so adding from continues the file at its resume
  // point.
  auto provide = [&](size_t offset, size_t length, httplib::DataSink& sink) {
    std::string piece = content(from + offset, std::min<uint64_t>(length, kPiece), seed);
    return sink.write(piece.data(), piece.size());
  };
  return answerOf(http_.Put(pathOf(url).c_str(), headers, static_cast<size_t>(total - from), provide,
                            "application/octet-stream"));
}

Answer Client::get(const std::string& url, std::optional<uint64_t> from, const Sink& sink) {
  httplib::Headers headers;
  if (from) headers.emplace("Range", "bytes=" + std::to_string(*from) + "-");
  std::string body;
  // Bytes that arrive before a cut are kept in body even when reached ends false; the tests
  // compare these partial bodies.
  Answer answer = answerOf(http_.Get(pathOf(url).c_str(), headers, [&](const char* data, size_t size) {
    if (sink) {
      sink(data, size);
    } else {
      body.append(data, size);
    }
    return true;
  }));
  answer.body = std::move(body);
  return answer;
}

std::string Client::pathOf(const std::string& url) const {
  std::string resolved = platform::replaceAll(url, "{SERVER_IP}", "127.0.0.1");
  if (!resolved.starts_with(base_)) throw std::runtime_error("a data URL outside the server: " + url);
  return resolved.substr(base_.size() - 1);
}

}  // namespace fvtest::scripted
