// ferro-keyserver: the local key server and file server, for the demo.
//
//   ferro-keyserver [--port N] [--data DIR] [--tls CERT KEY] [--keep-alive N]
//
// --keep-alive N lets one connection carry up to N requests (1, the
// default, closes each after its request; kept connections make stopping
// wait up to 2 s for an idle one).
//
// Prints "ferro-keyserver listening on <API base URL>" once it serves, logs
// one line per request to standard error, and stops cleanly on SIGINT or
// SIGTERM, removing the bytes it stored.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "platform/core/Strings.h"
#include "platform/runtime/TerminationSignals.h"
#include "testing/keyserver/KeyServer.h"

namespace {

constexpr const char* kUsage = "usage: ferro-keyserver [--port N] [--data DIR] [--tls CERT KEY] [--keep-alive N]\n";

// The options, or nothing after a usage message.
std::optional<fvtest::KeyServerOptions> parseArguments(int argc, char** argv) {
  fvtest::KeyServerOptions options;
  options.echoRequests = true;
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    const int left = argc - i - 1;
    if (argument == "--port" && left >= 1) {
      auto port = platform::parseInt64(argv[++i]);
      if (!port || *port < 1 || *port > 65535) return std::nullopt;
      options.port = static_cast<int>(*port);
    } else if (argument == "--data" && left >= 1) {
      options.dataDirectory = argv[++i];
    } else if (argument == "--keep-alive" && left >= 1) {
      auto count = platform::parseInt64(argv[++i]);
      if (!count || *count < 1 || *count > 1'000'000) return std::nullopt;
      options.requestsPerConnection = static_cast<size_t>(*count);
    } else if (argument == "--tls" && left >= 2) {
      options.certificate = fvtest::ServerCertificate{argv[i + 1], argv[i + 2]};
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parseArguments(argc, argv);
  if (!options) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const sigset_t stopSignals = platform::blockTerminationSignals();

  try {
    fvtest::KeyServer server(*options);
    std::printf("ferro-keyserver listening on %s\n", server.apiBaseUrl().c_str());
    std::fflush(stdout);
    const int signal = platform::waitForTerminationSignal(stopSignals);
    server.stop();
    std::printf("ferro-keyserver stopped (%s)\n", strsignal(signal));
    std::fflush(stdout);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "ferro-keyserver: %s\n", failure.what());
    return 1;
  }
  return 0;
}
