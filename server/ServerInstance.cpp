#include "server/ServerInstance.h"

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include <boost/asio/post.hpp>

#include "platform/core/Log.h"
#include "server/store/PostgresStore.h"
#include "server/store/SqliteStore.h"
#include "server/work/Faults.h"

namespace fvserver {
namespace {

// How often a graceful shutdown looks whether the transfers under way are done.
constexpr std::chrono::milliseconds kDrainInterval{50};

}  // namespace

std::unique_ptr<Store> openStore(const ServerSettings& settings, std::shared_ptr<ServerEnv> env) {
  if (settings.databaseUrl.starts_with("postgresql://")) {
    return std::make_unique<PostgresStore>(settings.databaseUrl, std::move(env));
  }
  return std::make_unique<SqliteStore>((std::filesystem::path(settings.dataDirectory) / "state.sqlite").string());
}

class ServerInstance::Impl {
 public:
  Impl(ServerSettings settings, AccessLog accessLog, Front front, std::shared_ptr<ServerEnv> env)
      : settings_(std::move(settings)),
        env_(env ? std::move(env) : ServerEnv::system()),
        sweeper_(*env_, io_),
        drain_(*env_, io_) {
    std::filesystem::create_directories(settings_.dataDirectory);
    std::filesystem::permissions(settings_.dataDirectory, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    // The socket is bound first, so that a public URL left empty can name
    // the port bound; no request is read before run().
    auto handler = std::make_shared<LaterHandler>();
    http_ = std::make_unique<HttpServer>(io_, settings_.listenAddress, settings_.listenPort, httpLimitsOf(settings_),
                                         handler, std::move(accessLog), env_);
    if (!settings_.certificateFile.empty()) http_->useCertificate(settings_.certificateFile, settings_.keyFile);
    if (settings_.publicUrl.empty()) settings_.publicUrl = boundUrl();
    store_ = openStore(settings_, env_);
    service_ = std::make_shared<KeyService>(io_, settings_, *store_, env_);
    handler->target = front ? front(service_) : service_;
    if (!handler->target) throw std::runtime_error("the server was given no request handler");
    service_->setHttpCounters(&http_->counters());
  }

  ~Impl() {
    // The connections first, then what answers; what the loop still holds
    // (a connection's handler) may keep the service until the loop goes, so
    // its workers end here, before the store they call.
    http_.reset();
    service_->stopWork();
    service_.reset();
    store_.reset();
  }

  void run() {
    sweep();
    for (;;) {
      try {
        io_.run();
        return;
      } catch (const std::exception& failure) {
        noteFault("the loop", failure.what());
      }
    }
  }

  // The loop's own, from here on.

  void reloadCertificate() {
    if (settings_.certificateFile.empty()) return;
    try {
      http_->useCertificate(settings_.certificateFile, settings_.keyFile);
      platform::logf("ferrovane-server: certificate loaded again");
    } catch (const std::exception& failure) {
      // The certificate in use stays.
      platform::logf("ferrovane-server: %@", printable(failure.what()));
    }
  }

  void shutDown() {
    if (stopped_) return;
    if (shuttingDown_) {
      // Asked again during the grace: it ends now.
      deadline_ = env_->monotonicNow();
      return;
    }
    shuttingDown_ = true;
    platform::logf("ferrovane-server: stopping");
    http_->stopAccepting();
    deadline_ = env_->monotonicNow() + envSeconds(settings_.shutdownGraceSeconds);
    drainOrStop();
  }

  void stopNow() {
    if (stopped_) return;
    stopped_ = true;
    service_->transfers().stop();
    http_->closeAll();
    sweeper_.cancel();
    drain_.cancel();
    io_.stop();
  }

  ServerSettings settings_;
  const std::shared_ptr<ServerEnv> env_;
  boost::asio::io_context io_;
  std::unique_ptr<HttpServer> http_;
  std::unique_ptr<Store> store_;
  std::shared_ptr<KeyService> service_;

 private:
  // The handler the HttpServer is made with, before what answers exists.
  struct LaterHandler : RequestHandler {
    BodyPlan plan(std::string_view method, std::string_view target) override { return target_()->plan(method, target); }
    void handle(std::shared_ptr<Exchange> exchange) override { target_()->handle(std::move(exchange)); }
    RequestHandler* target_() const { return target.get(); }
    std::shared_ptr<RequestHandler> target;
  };

  std::string boundUrl() const {
    const std::string& address = settings_.listenAddress;
    const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
    return (settings_.certificateFile.empty() ? "http://" : "https://") + host + ":" + std::to_string(http_->port()) +
           "/";
  }

  void sweep() {
    try {
      service_->sweep();
    } catch (const std::exception& failure) {
      platform::logf("ferrovane-server: sweep: %@", printable(failure.what()));
    }
    sweeper_.expiresAfter(envSeconds(settings_.sweepIntervalSeconds));
    sweeper_.asyncWait([this](const boost::system::error_code& error) {
      if (!error) sweep();
    });
  }

  // Data transfers under way finish (up to the grace); waiting messages are
  // not waited for: their clients ask again once the server is back.
  void drainOrStop() {
    if (service_->transfers().counters().activeData == 0 || env_->monotonicNow() >= deadline_) {
      return stopNow();
    }
    drain_.expiresAfter(kDrainInterval);
    drain_.asyncWait([this](const boost::system::error_code& error) {
      if (!error) drainOrStop();
    });
  }

  ServerTimer sweeper_;
  ServerTimer drain_;
  bool shuttingDown_ = false;
  bool stopped_ = false;
  ServerEnv::TimePoint deadline_;
};

ServerInstance::ServerInstance(ServerSettings settings, AccessLog accessLog, Front front,
                               std::shared_ptr<ServerEnv> env)
    : impl_(std::make_unique<Impl>(std::move(settings), std::move(accessLog), std::move(front), std::move(env))) {}

ServerInstance::~ServerInstance() = default;

int ServerInstance::port() const { return impl_->http_->port(); }
const ServerSettings& ServerInstance::settings() const { return impl_->settings_; }
KeyService& ServerInstance::service() { return *impl_->service_; }
Store& ServerInstance::store() { return *impl_->store_; }
boost::asio::io_context& ServerInstance::io() { return impl_->io_; }
const HttpCounters& ServerInstance::httpCounters() const { return impl_->http_->counters(); }

void ServerInstance::run() { impl_->run(); }

void ServerInstance::shutDown() {
  boost::asio::post(impl_->io_, [impl = impl_.get()] { impl->shutDown(); });
}

void ServerInstance::stopNow() {
  boost::asio::post(impl_->io_, [impl = impl_.get()] { impl->stopNow(); });
}

void ServerInstance::reloadCertificate() {
  boost::asio::post(impl_->io_, [impl = impl_.get()] { impl->reloadCertificate(); });
}

}  // namespace fvserver
