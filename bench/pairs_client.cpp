// pairs_client: one side of a device-to-device transfer of 64 KiB as a
// process of its own, for server_bench's pairs of processes. It speaks the
// API over plain loopback connections (the requests `ferrovane` makes for
// such a transfer, without its look-ups of the key's details), so that a
// pair's time is the server's and the pairing's rather than the start of a
// program that loads some forty shared libraries.
//
//   pairs_client send ADDRESS PORT SOURCE
//     registers a device, makes a key of one file "a.bin" of 64 KiB, prints
//     "key: KEY", waits for the receiver and puts the file; exit 0 once
//     the server took every byte. A 503 or 429 is asked again after its
//     Retry-After, for up to a minute; a registration or login that is
//     still refused then ends the process (exit 1, the step and status on
//     standard error) rather than going on without a token.
//   pairs_client receive ADDRESS PORT SOURCE KEY
//     registers a device, asks for the key, fetches the file and prints
//     "saved: 65536" once its last byte is in and matches; exit 0.
//
// SOURCE is the loopback address the connections come from (one home).

#include <algorithm>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "server/ServerTestSupport.h"

namespace {

using fvtest::RawConnection;
using fvtest::RawReply;

constexpr auto kWait = std::chrono::seconds(60);

std::string content() {
  std::string bytes(64 * 1024, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 9));
  return bytes;
}

class Client {
 public:
  Client(std::string address, int port, std::string source)
      : address_(std::move(address)), port_(port), source_(std::move(source)) {}

  RawReply call(const std::string& method, const std::string& path, const std::string& body,
                const std::vector<std::string>& headers = {}) {
    // A busy server (503) or a spent budget (429) is asked again after the
    // Retry-After it gives, as the clients do, for as long as a reply is
    // waited for: when a thousand processes register at once the store's
    // queue stays full for longer than a few tries. A little of the wait is
    // random, so that the processes told busy together do not all come
    // back in the same instant and find it full again.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      RawConnection connection(address_, port_, source_);
      connection.send(fvtest::rawRequest(method, path, body, headers));
      RawReply reply = connection.read(kWait);
      if (reply.status != 503 && reply.status != 429) return reply;
      const auto after = std::chrono::seconds(
          std::clamp<int64_t>(platform::parseInt64(reply.header("Retry-After")).value_or(1), 1, 10));
      const auto spread = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 499)(jitter_));
      if (std::chrono::steady_clock::now() + after + spread >= deadline) return reply;
      std::this_thread::sleep_for(after + spread);
    }
  }
  RawReply api(const std::string& path, const platform::Value& body, const std::string& authorization) {
    return call("POST", "/api/v1/" + path, platform::jsonEncode(body).value_or("{}"),
                {authorization, "Content-Type: application/json"});
  }
  fvtest::TestDevice device(const std::string& name) {
    fvtest::TestDevice device;
    const auto created = call("POST", "/api/v1/device/create",
                              platform::jsonEncode(platform::Value(platform::Dictionary{
                                                       {"profile_name", name}, {"model_number", "host-" + name}}))
                                  .value_or("{}"),
                              {"Content-Type: application/json"});
    // A step that failed ends the side here: a registration or login that
    // was never answered 200 leaves no credentials, and what came next
    // (a key/create with an empty token, answered 401) would hide why.
    succeeded("device/create", created);
    device.id = created.json()["device_id"].asString();
    device.password = created.json()["password"].asString();
    const auto login = api("auth/device", platform::Dictionary{}, device.basic());
    succeeded("auth/device", login);
    device.token = login.json()["access_token"].asString();
    return device;
  }
  static void succeeded(const std::string& step, const RawReply& reply) {
    if (reply.status != 200) throw std::runtime_error(step + " answered " + std::to_string(reply.status));
  }
  // A file-list message, asked again while the answer is "no_request".
  RawReply fileList(const fvtest::TestDevice& device, const std::string& side, const std::string& key,
                    const std::string& state = "transfer") {
    RawReply reply;
    for (int attempt = 0; attempt < 30; ++attempt) {
      reply = call("POST", "/files/" + side,
                   platform::jsonEncode(platform::Value(platform::Dictionary{{"key", key}, {"state", state}}))
                       .value_or("{}"),
                   {device.basic(), "Content-Type: application/json"});
      if (reply.json()["state"].asString() != "no_request") break;
    }
    return reply;
  }
  // The path of a URL the server handed out.
  std::string pathOf(const std::string& url) const {
    const auto scheme = url.find("://");
    const auto slash = scheme == std::string::npos ? std::string::npos : url.find('/', scheme + 3);
    return slash == std::string::npos ? "" : url.substr(slash);
  }

 private:
  std::string address_;
  int port_;
  std::string source_;
  std::minstd_rand jitter_{std::random_device{}()};
};

int send(Client& client) {
  const auto owner = client.device("sender");
  const std::string key =
      client
          .api("key/create",
               platform::Dictionary{{"secure", 0}, {"timeout", 600}, {"async", false},
                                    {"file", fvtest::files({{"a.bin", 64 * 1024}})}},
               owner.bearer())
          .json()["key"]
          .asString();
  if (key.empty()) return 1;
  std::printf("key: %s\n", key.c_str());
  std::fflush(stdout);
  const RawReply list = client.fileList(owner, "send", key);
  if (list.json()["state"].asString() != "transfer") return 1;
  return client.call("PUT", client.pathOf(list.json()["file"][0]["url"].asString()), content()).status == 200 ? 0 : 1;
}

int receive(Client& client, const std::string& key) {
  const auto receiver = client.device("receiver");
  const RawReply list = client.fileList(receiver, "recv", key);
  if (list.json()["state"].asString() != "transfer") return 1;
  const RawReply got = client.call("GET", client.pathOf(list.json()["file"][0]["url"].asString()), "");
  if (got.status != 200 || got.body != content()) return 1;
  std::printf("saved: %zu\n", got.body.size());
  std::fflush(stdout);
  client.fileList(receiver, "recv", key, "complete");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.size() < 4) {
    std::fprintf(stderr, "usage: pairs_client send|receive ADDRESS PORT SOURCE [KEY]\n");
    return 2;
  }
  const auto port = platform::parseInt64(arguments[2]);
  if (!port) return 2;
  try {
    Client client(arguments[1], static_cast<int>(*port), arguments[3]);
    if (arguments[0] == "send") return send(client);
    if (arguments[0] == "receive" && arguments.size() == 5) return receive(client, arguments[4]);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "pairs_client: %s\n", failure.what());
    return 1;
  }
  return 2;
}
