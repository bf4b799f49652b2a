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

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/core/Log.h"
#include "server/HttpServer.h"
#include "server/KeyService.h"
#include "server/ServerClock.h"
#include "server/ServerSettings.h"
#include "server/store/PostgresStore.h"
#include "server/store/SqliteStore.h"

namespace {

using namespace fvserver;

std::chrono::steady_clock::duration seconds(double value) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(value));
}

// A connection may hold its socket, a file and a pipe pair (a body spliced
// into its file); beside the connections the process needs a few of its own
// (the database and its journal, the listening socket, the reserve kept for
// refusing clients, standard streams).
constexpr rlim_t kDescriptorsPerConnection = 4;
constexpr rlim_t kDescriptorsBesideConnections = 64;

// Takes the descriptors max_connections needs, as far as the hard limit
// allows; when it does not, fewer connections are taken (and 503 answers the
// rest) rather than accepts failing once descriptors run out.
void fitConnectionsToDescriptors(ServerSettings& settings) {
  const rlim_t wanted =
      static_cast<rlim_t>(settings.maxConnections) * kDescriptorsPerConnection + kDescriptorsBesideConnections;
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return;
  if (files.rlim_cur < wanted && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max == RLIM_INFINITY ? wanted : std::min(files.rlim_max, wanted);
    ::setrlimit(RLIMIT_NOFILE, &files);
    ::getrlimit(RLIMIT_NOFILE, &files);
  }
  if (files.rlim_cur == RLIM_INFINITY || files.rlim_cur >= wanted) return;
  const rlim_t spare = files.rlim_cur > kDescriptorsBesideConnections + kDescriptorsPerConnection
                           ? files.rlim_cur - kDescriptorsBesideConnections
                           : kDescriptorsPerConnection;
  const size_t fitting = static_cast<size_t>(spare / kDescriptorsPerConnection);
  std::cerr << "ferrovane-server: " << files.rlim_cur << " open files allowed (" << wanted
            << " wanted): max_connections lowered from " << settings.maxConnections << " to " << fitting
            << "; raise the limit (LimitNOFILE, ulimit -n) to take more" << std::endl;
  settings.maxConnections = fitting;
}

std::unique_ptr<Store> openStore(const ServerSettings& settings) {
  if (settings.databaseUrl.starts_with("postgresql://")) return std::make_unique<PostgresStore>(settings.databaseUrl);
  return std::make_unique<SqliteStore>((std::filesystem::path(settings.dataDirectory) / "state.sqlite").string());
}

class Server {
 public:
  explicit Server(ServerSettings settings)
      : settings_(std::move(settings)), signals_(io_, SIGTERM, SIGINT, SIGHUP), sweeper_(io_), drain_(io_) {
    std::filesystem::create_directories(settings_.dataDirectory);
    std::filesystem::permissions(settings_.dataDirectory, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    store_ = openStore(settings_);
    service_ = std::make_shared<KeyService>(io_, settings_, *store_);
    http_ = std::make_unique<HttpServer>(io_, settings_.listenAddress, settings_.listenPort, httpLimitsOf(settings_),
                                         service_, [](std::string_view line) {
                                           // One write a line (standard error is
                                           // unbuffered): whole lines, one call.
                                           std::cerr << (std::string(line) + '\n');
                                         });
    if (!settings_.certificateFile.empty()) http_->useCertificate(settings_.certificateFile, settings_.keyFile);
    service_->setHttpCounters(&http_->counters());
  }

  int run() {
    // What a client is given is the API's base, not the server's root.
    std::cout << "ferrovane-server listening on " << settings_.listenAddress << ":" << http_->port() << " for "
              << settings_.publicUrl << "api/v1/" << std::endl;
    waitForSignal();
    sweep();
    // A failure inside one request's continuation (the database gone, say)
    // ends that request, not the server.
    for (;;) {
      try {
        io_.run();
        return 0;
      } catch (const std::exception& failure) {
        std::cerr << "ferrovane-server: " << failure.what() << std::endl;
      }
    }
  }

 private:
  void waitForSignal() {
    signals_.async_wait([this](const boost::system::error_code& error, int signal) {
      if (error) return;
      if (signal == SIGHUP) {
        reloadCertificate();
        return waitForSignal();
      }
      shutDown();
    });
  }

  void reloadCertificate() {
    if (settings_.certificateFile.empty()) return;
    try {
      http_->useCertificate(settings_.certificateFile, settings_.keyFile);
      std::cerr << "ferrovane-server: certificate loaded again" << std::endl;
    } catch (const std::exception& failure) {
      // The certificate in use stays.
      std::cerr << "ferrovane-server: " << failure.what() << std::endl;
    }
  }

  void sweep() {
    try {
      service_->sweep();
    } catch (const std::exception& failure) {
      std::cerr << "ferrovane-server: sweep: " << failure.what() << std::endl;
    }
    sweeper_.expires_after(seconds(settings_.sweepIntervalSeconds));
    sweeper_.async_wait([this](const boost::system::error_code& error) {
      if (!error) sweep();
    });
  }

  void shutDown() {
    std::cerr << "ferrovane-server: stopping" << std::endl;
    http_->stopAccepting();
    deadline_ = std::chrono::steady_clock::now() + seconds(settings_.shutdownGraceSeconds);
    // A second signal ends the grace at once.
    signals_.async_wait([this](const boost::system::error_code& error, int) {
      if (!error) deadline_ = std::chrono::steady_clock::now();
    });
    drainOrStop();
  }

  // Data transfers under way finish (up to the grace); waiting messages are
  // not waited for: their clients ask again once the server is back.
  void drainOrStop() {
    if (service_->transfers().counters().activeData == 0 || std::chrono::steady_clock::now() >= deadline_) {
      service_->transfers().stop();
      http_->closeAll();
      sweeper_.cancel();
      signals_.cancel();
      io_.stop();
      std::cout << "ferrovane-server stopped" << std::endl;
      return;
    }
    drain_.expires_after(std::chrono::milliseconds(50));
    drain_.async_wait([this](const boost::system::error_code& error) {
      if (!error) drainOrStop();
    });
  }

  ServerSettings settings_;
  boost::asio::io_context io_;
  boost::asio::signal_set signals_;
  boost::asio::steady_timer sweeper_;
  boost::asio::steady_timer drain_;
  std::chrono::steady_clock::time_point deadline_;
  std::unique_ptr<Store> store_;
  std::shared_ptr<KeyService> service_;
  std::unique_ptr<HttpServer> http_;
};

}  // namespace

int main(int argc, char** argv) {
  ::umask(077);
  std::signal(SIGPIPE, SIG_IGN);
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::cout << "ferrovane-server " << FERROVANE_VERSION << "\n";
    return 0;
  }
  auto settings = fvserver::parseServerArguments(std::vector<std::string>(argv + 1, argv + argc));
  if (!settings) {
    std::cerr << "ferrovane-server: " << settings.error().localizedDescription() << "\n" << fvserver::kServerUsage;
    return 2;
  }
  fvserver::setTestClockOffset(settings->testClockOffsetSeconds);
  fitConnectionsToDescriptors(*settings);
  if (::geteuid() == 0) std::cerr << "ferrovane-server: running as root; run it as an unprivileged user" << std::endl;
  try {
    Server server(std::move(*settings));
    return server.run();
  } catch (const std::exception& failure) {
    std::cerr << "ferrovane-server: " << failure.what() << std::endl;
    return 1;
  }
}
