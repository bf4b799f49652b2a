#include "testing/tagserver/PixelHitCollector.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include "platform/core/Clock.h"

namespace fvtest {

namespace {

// What one path answers.
struct Script {
  // The defaults are the unscripted answer: 200, no Location, an ordinary empty body.
  int status = 200;
  std::string location;
  bool endless = false;
};

// 16 KiB of 'x' per chunk of an endless body.
constexpr std::size_t kEndlessChunk = 16 * 1024;

}  // namespace

struct PixelHitCollector::State {
  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  // Keyed by decoded path only; the transparent comparator allows heterogeneous lookup.
  std::map<std::string, Script, std::less<>> scripts;
  std::vector<PixelHit> hits;
  // Atomic because the body callback adds to it without taking the mutex.
  std::atomic<std::uint64_t> endlessBytes{0};
};

PixelHitCollector::PixelHitCollector() : state_(std::make_shared<State>()) {
  plain_ = std::make_unique<LoopbackServer>();
  secure_ = std::make_unique<LoopbackServer>(trust_.issueServerCertificate());
  // The scheme is captured so each hit knows its server. `routes_` is indexed by the enum value:
  // Plain is 0, Secure is 1.
  for (auto scheme : {PixelScheme::Plain, PixelScheme::Secure}) {
    routes_[int(scheme)] = &server(scheme).route(
        "GET", PathMatch::prefix("/"),
        [this, scheme](ServerRequest& request, ServerResponse& response) { collect(scheme, request, response); });
  }
}

PixelHitCollector::~PixelHitCollector() {
  plain_->stop();
  secure_->stop();
}

std::string PixelHitCollector::url(PixelScheme scheme, std::string_view target) const {
  const LoopbackServer& s = scheme == PixelScheme::Secure ? *secure_ : *plain_;
  return (scheme == PixelScheme::Secure ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(s.port()) +
         std::string(target);
}

void PixelHitCollector::answerWith(std::string_view path, int status) {
  std::lock_guard lock(state_->mutex);
  // Scripts are shared by both servers, and a later call for the same path replaces the earlier
  // one. `answerWith` after `redirect` therefore drops the Location.
  state_->scripts[std::string(path)] = Script{status, {}, false};
}

void PixelHitCollector::redirect(std::string_view path, std::string location, int status) {
  std::lock_guard lock(state_->mutex);
  state_->scripts[std::string(path)] = Script{status, std::move(location), false};
}

void PixelHitCollector::sendEndlessBody(std::string_view path) {
  std::lock_guard lock(state_->mutex);
  state_->scripts[std::string(path)] = Script{200, {}, true};
}

LoopbackServer& PixelHitCollector::server(PixelScheme scheme) {
  return scheme == PixelScheme::Secure ? *secure_ : *plain_;
}

Route& PixelHitCollector::route(PixelScheme scheme) { return *routes_[int(scheme)]; }

void PixelHitCollector::collect(PixelScheme scheme, ServerRequest& request, ServerResponse& response) {
  PixelHit hit{scheme,
               request.target(),
               request.path(),
               request.query(),
               request.header("User-Agent"),
               platform::Clock::current()->now()};
  Script script;
  {
    std::lock_guard lock(state_->mutex);
    // The lookup uses the path without the query, so "/fail?a=1" matches "/fail". The script is
    // copied so the response is built outside the lock.
    if (auto found = state_->scripts.find(hit.path); found != state_->scripts.end()) script = found->second;
    state_->hits.push_back(std::move(hit));
    // Wakes any `waitForHits` so it can recheck the count.
    state_->arrived.notify_all();
  }
  response.setStatus(script.status);
  if (!script.location.empty()) response.setHeader("Location", script.location);
  if (script.endless) {
    // Returning false ends the body once a write fails, for example when the client has left. Only
    // bytes actually written are counted.
    response.setChunkedBody([state = state_](uint64_t, BodySink& sink) {
      // Built once and reused by every chunk of every endless body.
      static const std::string chunk(kEndlessChunk, 'x');
      if (!sink.write(chunk)) return false;
      state->endlessBytes += chunk.size();
      return true;
    });
  }
}

std::vector<PixelHit> PixelHitCollector::hits() const {
  std::lock_guard lock(state_->mutex);
  return state_->hits;
}

bool PixelHitCollector::waitForHits(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // The predicate is checked under the lock. A count already reached, including 0, returns true at
  // once; false means the timeout passed first.
  return state_->arrived.wait_for(lock, timeout, [&] { return state_->hits.size() >= count; });
}

std::uint64_t PixelHitCollector::endlessBytesSent() const { return state_->endlessBytes.load(); }

}  // namespace fvtest
