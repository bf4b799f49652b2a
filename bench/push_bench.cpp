// push_bench: ferrovane-server's push channels (release build; never run as
// a test).
//
// - PushChannels/N: N long-polls held open (GET /api/v1/push/poll, 100
//   devices, N/100 each, from several loopback addresses), as the clients
//   listen, the server's resident memory before and with them, and the time
//   from a key/push request leaving this process to the push's arrival on a
//   poll of the target device, for 200 pushes one after the other (p50,
//   p99; the goal is a p99 under 100 ms on loopback). A poll that answers
//   is asked again at once, acknowledging what it carried, as a client does.
//
// The server counts four descriptors a connection when it sets its
// connection limit, and this process needs one a channel: where the
// open-file limits do not allow N, the run says so and holds what it can
// (the counter "channels" is what it held).

#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "bench/OpenFileLimit.h"
#include "bench/ProcessMemory.h"
#include "platform/core/Json.h"
#include "server/ServerTestSupport.h"
#include "testing/TemporaryDirectory.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;
using fvtest::ApiClient;
using fvtest::ServerProcess;
using fvtest::TestDevice;

constexpr int kDevices = 100;
constexpr int kPushes = 200;

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size()))) - 1;
  return values[std::min(at, values.size() - 1)];
}

struct Channel {
  explicit Channel(boost::asio::io_context& io) : stream(io) {}
  beast::tcp_stream stream;
  beast::flat_buffer incoming;
  http::request<http::empty_body> request;
  http::response<http::string_body> response;
  int device = 0;
  std::string token;
  std::string host;
  bool refused = false;
};

// The next long-poll of a channel: it acknowledges `acknowledged` (ids,
// comma-separated) and waits for the next push.
void askAgain(Channel& channel, const std::string& acknowledged) {
  channel.request = {};
  channel.request.method(http::verb::get);
  channel.request.target("/api/v1/push/poll?push_id=push-" + std::to_string(channel.device) +
                         (acknowledged.empty() ? "" : "&ack=" + acknowledged));
  channel.request.version(11);
  channel.request.set(http::field::host, channel.host);
  channel.request.set(http::field::authorization, "Bearer " + channel.token);
}

void BM_PushChannels(benchmark::State& state) {
  const int wanted = static_cast<int>(state.range(0));
  fvtest::TemporaryDirectory root("push-bench");
  ServerProcess server(root.path() / "server",
                       "max_connections_per_address = 20000\n"
                       "registrations_per_hour = 1000000\n"
                       "logins_per_hour = 1000000\n"
                       "lookups_per_minute = 1000000\n"
                       "address_lookups_per_minute = 1000000\n"
                       "key_creations_per_minute = 1000000\n"
                       "address_key_creations_per_minute = 1000000\n"
                       "max_keys_per_device = 1000000\n"
                       "pushes_per_minute = 1000000\n"
                       "max_push_channels_per_device = 1000000\n"
                       "max_queued_pushes_per_device = 1000000\n"
                       "idle_timeout_seconds = 600\n"
                       "push_poll_seconds = 600\n");
  ApiClient client(server, "127.0.0.1");
  const TestDevice sender = client.device("sender");
  std::vector<TestDevice> devices;
  platform::Array ids;
  for (int i = 0; i < kDevices; ++i) {
    devices.push_back(client.device("device" + std::to_string(i)));
    client.api("device/update", platform::Dictionary{{"push_id", "push-" + std::to_string(i)}}, devices.back().bearer());
    ids.push_back(platform::Value(devices.back().id));
  }
  client.api("friend/search", platform::Dictionary{{"device", ids}}, sender.bearer());
  const long before = bench::statusKiB("VmRSS", std::to_string(server.pid()));

  boost::asio::io_context io;
  std::vector<std::unique_ptr<Channel>> channels;
  int opened = 0;
  for (int i = 0; i < wanted; ++i) {
    auto channel = std::make_unique<Channel>(io);
    channel->device = i % kDevices;
    boost::asio::ip::tcp::endpoint from(boost::asio::ip::make_address("127.0.1." + std::to_string(1 + i / 5000)), 0);
    beast::error_code error;
    auto& socket = channel->stream.socket();
    socket.open(boost::asio::ip::tcp::v4(), error);
    if (!error) socket.bind(from, error);
    if (!error) {
      socket.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(server.address()),
                                                   static_cast<unsigned short>(server.port())),
                     error);
    }
    if (error) break;
    const TestDevice& device = devices[static_cast<size_t>(channel->device)];
    channel->token = device.token;
    channel->host = server.address();
    askAgain(*channel, "");
    ++opened;
    channels.push_back(std::move(channel));
  }
  // Each channel polls for ever; an answer that carries pushes stamps the
  // time of the first arrival, and the next poll acknowledges them. A poll
  // refused (the server at its connection limit answers 503) ends its channel.
  Clock::time_point arrived{};
  int arrivals = 0;
  int refused = 0;
  std::function<void(Channel&)> poll = [&](Channel& channel) {
    http::async_write(channel.stream, channel.request, [&, target = &channel](beast::error_code error, size_t) {
      if (error) return;
      target->response = {};
      http::async_read(target->stream, target->incoming, target->response,
                       [&, target](beast::error_code error, size_t) {
                         if (error) return;
                         if (target->response.result() != http::status::ok) {
                           target->refused = true;
                           ++refused;
                           return target->stream.close();
                         }
                         const platform::Value message = platform::jsonDecode(target->response.body()).value_or(platform::Value());
                         std::string acknowledged;
                         for (const auto& push : message["pushes"].asArray()) {
                           acknowledged += (acknowledged.empty() ? "" : ",") + std::to_string(push["id"].asInt());
                         }
                         if (!acknowledged.empty() && arrivals++ == 0) arrived = Clock::now();
                         askAgain(*target, acknowledged);
                         poll(*target);
                       });
    });
  };
  for (auto& channel : channels) poll(*channel);
  // Held once the server counts them all (each poll is authenticated on a
  // store worker before the loop holds it).
  const auto counted = [&] {
    const std::string metrics = client.call("GET", "/metrics", "").body;
    const auto at = metrics.find("\nferrovane_push_channels_open ");
    return at == std::string::npos ? 0 : std::atoi(metrics.c_str() + at + 30);
  };
  for (const auto deadline = Clock::now() + std::chrono::seconds(60);
       counted() < opened - refused && Clock::now() < deadline;) {
    io.run_for(std::chrono::milliseconds(100));
  }
  std::erase_if(channels, [](const auto& channel) { return channel->refused; });
  opened = static_cast<int>(channels.size());
  // Closed, but kept until the loop has run their polls' ends.
  std::vector<std::unique_ptr<Channel>> closed;
  if (refused > 0) {
    // The server is at its connection limit: room for the pushes' own requests.
    for (int i = 0; i < 16 && !channels.empty(); ++i) {
      channels.back()->stream.close();
      closed.push_back(std::move(channels.back()));
      channels.pop_back();
      --opened;
    }
    io.run_for(std::chrono::milliseconds(100));
  }
  if (opened < wanted) state.SetLabel("held " + std::to_string(opened) + " of " + std::to_string(wanted) + " (open-file limits)");
  const long held = bench::statusKiB("VmRSS", std::to_string(server.pid()));

  std::vector<double> latencies;
  for (auto _ : state) {
    for (int i = 0; i < kPushes && opened > 0; ++i) {
      const int target = i % std::min(kDevices, opened);
      const std::string key =
          fvtest::createKey(client, sender, fvtest::files({{"a", 1}})).json()["key"].asString();
      arrivals = 0;
      const auto sent = Clock::now();
      fvtest::RawReply pushed = client.api("key/push/" + key,
                                           platform::Dictionary{{"target_device_id", devices[static_cast<size_t>(target)].id}},
                                           sender.bearer());
      (void)pushed;
      // Every channel of the device hears it; the first arrival counts.
      const auto deadline = Clock::now() + std::chrono::seconds(10);
      while (arrivals == 0 && Clock::now() < deadline) io.run_for(std::chrono::milliseconds(1));
      if (arrivals > 0) latencies.push_back(std::chrono::duration<double, std::milli>(arrived - sent).count());
    }
  }
  state.counters["channels"] = opened;
  state.counters["rss_before_MiB"] = static_cast<double>(before) / 1024;
  state.counters["rss_held_MiB"] = static_cast<double>(held) / 1024;
  state.counters["KiB_per_channel"] = opened > 0 ? static_cast<double>(held - before) / opened : 0;
  state.counters["pushes_arrived"] = static_cast<double>(latencies.size());
  state.counters["p50_ms"] = percentile(latencies, 0.5);
  state.counters["p99_ms"] = percentile(latencies, 0.99);
  for (auto& channel : channels) channel->stream.close();
}
BENCHMARK(BM_PushChannels)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  fvbench::raiseOpenFileLimit();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
