// ferrovane-server: the key server and file server, for the open internet.
//
//   ferrovane-server --listen ADDR:PORT --public-url URL --data DIR
//                    [--tls CERT KEY] [--config FILE] [--database URL]
//
// Prints "ferrovane-server listening on ADDR:PORT for URL" once it serves,
// URL being the API base a client is given (its --server), and one
// access-log line a request on standard error. SIGTERM (or SIGINT)
// stops accepting, lets file transfers under way finish for up to the
// shutdown grace, and exits keeping every key and byte; SIGHUP loads the
// certificate again (a renewed one) for the connections that follow.
//
//   ferrovane-server invite [--config FILE] [--data DIR] [--database URL]
//                           [--uses N] [--days D]
//
// Makes an invitation in the server's store and prints its code.

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/signal_set.hpp>

#include "server/keys/Invitations.h"
#include "server/ServerInstance.h"
#include "server/base/ServerSettings.h"
#include "server/web/WebSite.h"

namespace {

using namespace fvserver;

// A connection may hold its socket, a file and a pipe pair (a body spliced
// into its file); beside the connections the process needs a few of its own
// (the database and its journal, the listening socket, the reserve kept for
// refusing clients, standard streams, the pages' folder watch), and the
// files the pages' kept archives hold open (web::mostHeldArchiveFiles of
// the limit).
constexpr rlim_t kDescriptorsPerConnection = 4;
constexpr rlim_t kDescriptorsBesideConnections = 64;

rlim_t descriptorsBesideConnections(rlim_t limit) {
  return kDescriptorsBesideConnections +
         web::mostHeldArchiveFiles(limit == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(limit));
}

// Takes the descriptors max_connections needs, as far as the hard limit
// allows; when it does not, fewer connections are taken (and 503 answers the
// rest) rather than accepts failing once descriptors run out.
void fitConnectionsToDescriptors(ServerSettings& settings) {
  const rlim_t wanted = static_cast<rlim_t>(settings.maxConnections) * kDescriptorsPerConnection +
                        descriptorsBesideConnections(RLIM_INFINITY);
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return;
  if (files.rlim_cur < wanted && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max == RLIM_INFINITY ? wanted : std::min(files.rlim_max, wanted);
    ::setrlimit(RLIMIT_NOFILE, &files);
    ::getrlimit(RLIMIT_NOFILE, &files);
  }
  if (files.rlim_cur == RLIM_INFINITY || files.rlim_cur >= wanted) return;
  const rlim_t beside = descriptorsBesideConnections(files.rlim_cur);
  if (files.rlim_cur >= static_cast<rlim_t>(settings.maxConnections) * kDescriptorsPerConnection + beside) return;
  const rlim_t spare = files.rlim_cur > beside + kDescriptorsPerConnection ? files.rlim_cur - beside
                                                                           : kDescriptorsPerConnection;
  const size_t fitting = static_cast<size_t>(spare / kDescriptorsPerConnection);
  std::cerr << "ferrovane-server: " << files.rlim_cur << " open files allowed (" << wanted
            << " wanted): max_connections lowered from " << settings.maxConnections << " to " << fitting
            << "; raise the limit (LimitNOFILE, ulimit -n) to take more" << std::endl;
  settings.maxConnections = fitting;
}

// Turns signals into the server's calls: SIGTERM and SIGINT shut it down
// (a second one ends the grace), SIGHUP loads the certificate again.
void waitForSignal(boost::asio::signal_set& signals, ServerInstance& server) {
  signals.async_wait([&signals, &server](const boost::system::error_code& error, int signal) {
    if (error) return;
    if (signal == SIGHUP) {
      server.reloadCertificate();
    } else {
      server.shutDown();
    }
    waitForSignal(signals, server);
  });
}

}  // namespace

int main(int argc, char** argv) {
  ::umask(077);
  std::signal(SIGPIPE, SIG_IGN);
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::cout << "ferrovane-server " << FERROVANE_VERSION << "\n";
    return 0;
  }
  // Asked for, the usage is the answer (standard output, success), not an error.
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::cout << fvserver::kServerUsage;
    return 0;
  }
  if (argc >= 2 && std::string_view(argv[1]) == "invite") {
    // The code goes to standard output alone, so that a script can take it.
    const auto now = static_cast<int64_t>(fvserver::ServerEnv::system()->wallNow().secondsSince1970);
    auto code = fvserver::runInviteCommand(std::vector<std::string>(argv + 2, argv + argc), now,
                                           [](const fvserver::ServerSettings& settings) {
                                             return fvserver::openStore(settings);
                                           });
    if (!code) {
      const bool usage = code.error().code() == 2;
      std::cerr << "ferrovane-server: " << code.error().localizedDescription() << "\n"
                << (usage ? fvserver::kInviteUsage : "");
      return usage ? 2 : 1;
    }
    std::cout << *code << std::endl;
    return 0;
  }
  auto settings = fvserver::parseServerArguments(std::vector<std::string>(argv + 1, argv + argc));
  if (!settings) {
    std::cerr << "ferrovane-server: " << settings.error().localizedDescription() << "\n" << fvserver::kServerUsage;
    return 2;
  }
  fitConnectionsToDescriptors(*settings);
  if (::geteuid() == 0) std::cerr << "ferrovane-server: running as root; run it as an unprivileged user" << std::endl;
  // The object store's settings are read and checked, but the file server
  // does not use the store yet: said, so that no operator counts on it.
  if (settings->objectStore.enabled()) {
    std::cerr << "ferrovane-server: object_store_endpoint is set, but this version keeps parked files on its own "
                 "disk (under --data) and does not use the object store yet"
              << std::endl;
  }
  try {
    {
      ServerInstance server(std::move(*settings), [](std::string_view line) {
        // One write a line (standard error is unbuffered): whole lines, one call.
        std::cerr << (std::string(line) + '\n');
      });
      boost::asio::signal_set signals(server.io(), SIGTERM, SIGINT, SIGHUP);
      waitForSignal(signals, server);
      // What a client is given is the API's base, not the server's root.
      std::cout << "ferrovane-server listening on " << server.settings().listenAddress << ":" << server.port()
                << " for " << server.settings().publicUrl << "api/v1/" << std::endl;
      server.run();
      signals.cancel();
    }
    // Said once the server is gone, its workers' calls under way ended.
    std::cout << "ferrovane-server stopped" << std::endl;
    return 0;
  } catch (const std::exception& failure) {
    std::cerr << "ferrovane-server: " << failure.what() << std::endl;
    return 1;
  }
}
