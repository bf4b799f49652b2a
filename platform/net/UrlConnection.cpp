#include "platform/net/UrlConnection.h"

#include <algorithm>
#include <deque>
#include <map>
#include <utility>
#include <vector>

#include "platform/core/Format.h"
#include "platform/core/Mutex.h"
#include "platform/net/NetworkThread.h"
#include "platform/net/UrlError.h"

namespace platform {

using net_detail::TransferEvent;

namespace {

// Body bytes waiting for delivery past which the transfer pauses, and below
// which it goes on again.
constexpr std::size_t kPauseAbove = 2 * 1024 * 1024;
constexpr std::size_t kResumeBelow = 512 * 1024;
// Pieces that arrive while earlier ones still wait are joined up to this.
constexpr std::size_t kLargestPiece = 256 * 1024;
// Events delivered by one task before it yields to the rest of the loop.
constexpr int kEventsPerTurn = 64;
// Delivered body buffers kept for the next pieces, and the room each gets:
// fresh memory for every piece costs the network thread page faults.
constexpr std::size_t kSpareBuffers = 2;
constexpr std::size_t kBufferRoom = kLargestPiece + 64 * 1024;

using Post = std::function<void(std::function<void()>)>;

Post postingTo(std::shared_ptr<RunLoop> loop) {
  return [loop = std::move(loop)](std::function<void()> task) { loop->post(std::move(task)); };
}

Post postingTo(std::shared_ptr<DispatchQueue> queue) {
  return [queue = std::move(queue)](std::function<void()> task) { queue->async(std::move(task)); };
}

}  // namespace

// --- Delegate defaults.

std::optional<UrlRequest> UrlConnectionDelegate::willSendRequest(UrlConnection&, UrlRequest request,
                                                                 const HttpResponse&) {
  return request;
}
UrlChallengeAnswer UrlConnectionDelegate::didReceiveAuthenticationChallenge(
    UrlConnection&, const std::shared_ptr<UrlAuthenticationChallenge>&) {
  return UrlChallengeAnswer::continueWithoutCredential();
}
void UrlConnectionDelegate::didReceiveResponse(UrlConnection&, const HttpResponse&) {}
std::shared_ptr<UrlBodySink> UrlConnectionDelegate::bodySink(UrlConnection&, const HttpResponse&) { return nullptr; }
void UrlConnectionDelegate::didReceiveData(UrlConnection&, ByteView) {}
void UrlConnectionDelegate::didWriteData(UrlConnection&, std::uint64_t) {}
void UrlConnectionDelegate::didSendBodyData(UrlConnection&, std::int64_t, std::int64_t, std::int64_t) {}
void UrlConnectionDelegate::didFinishLoading(UrlConnection&) {}
void UrlConnectionDelegate::didFail(UrlConnection&, const Error&) {}

// --- Core: what the network thread reports, queued and handed to the
// delivering thread one event at a time.

struct UrlConnection::Core : net_detail::TransferListener, std::enable_shared_from_this<Core> {
  // Fixed at start.
  std::function<void(std::function<void()>)> post;
  std::weak_ptr<UrlConnectionDelegate> delegate;
  std::weak_ptr<UrlConnection> owner;
  UrlRequest original;

  Mutex mutex;
  std::deque<TransferEvent> events GUARDED_BY(mutex);
  std::size_t queuedBytes GUARDED_BY(mutex) = 0;
  bool drainScheduled GUARDED_BY(mutex) = false;
  bool receivePaused GUARDED_BY(mutex) = false;
  bool ended GUARDED_BY(mutex) = false;
  std::uint64_t transfer GUARDED_BY(mutex) = 0;  // the transfer whose reports count
  // The request now loading, once a redirect or a challenge replaced the
  // original one (a copy for every load would be made for nothing).
  std::optional<UrlRequest> current GUARDED_BY(mutex);
  RunLoop::Source source GUARDED_BY(mutex);
  std::vector<Bytes> spareBuffers GUARDED_BY(mutex);
  // Where the body goes once the delegate named a sink for it; written to
  // under `mutex`, so that nothing is written once the load has ended.
  std::shared_ptr<UrlBodySink> sink GUARDED_BY(mutex);
  // The sink refused a piece: the load is failing, the rest is held back.
  bool bodyRefused GUARDED_BY(mutex) = false;
  // Only for loads taken whole: what keeps them going without an owner.
  std::shared_ptr<UrlConnectionDelegate> ownedDelegate;
  std::shared_ptr<UrlConnection> keepAlive;
  // Touched on the delivering side only.
  int redirects = 0;
  // Credentials sent per protection space (see spaceKey), each of which
  // was refused when the space challenges again.
  std::map<std::string, int> credentialsSent;

  // --- Network thread.

  void transferEvent(TransferEvent event) override {
    bool drainNow = false;
    {
      MutexLock lock(mutex);
      if (ended || event.transfer != transfer) return;
      if (event.kind == TransferEvent::Kind::SentData && !events.empty() &&
          events.back().kind == TransferEvent::Kind::SentData) {
        events.back().bytesSent += event.bytesSent;
        events.back().totalSent = event.totalSent;
        return;
      }
      const bool last = event.kind == TransferEvent::Kind::Finish || event.kind == TransferEvent::Kind::Fail;
      events.push_back(std::move(event));
      // Other reports wait for the round's flushData(), so that what one
      // round of network work brings (a response head, its body, the end of
      // the load) reaches the delivering thread in one hand-over.
      drainNow = last && claimDrainLocked();
    }
    if (drainNow) postDrain();
  }

  bool transferData(std::uint64_t id, ByteView bytes) override {
    MutexLock lock(mutex);
    if (ended || id != transfer) return true;  // nobody listens: let it run out until cancelled
    if (bodyRefused) return false;              // held until the cancel lands
    if (sink) {
      writeToSinkLocked(bytes);
      return !bodyRefused;
    }
    if (queuedBytes >= kPauseAbove) {
      receivePaused = true;
      return false;
    }
    if (!events.empty() && events.back().kind == TransferEvent::Kind::Data &&
        events.back().data.size() < kLargestPiece) {
      append(events.back().data, bytes);
    } else {
      TransferEvent event;
      event.kind = TransferEvent::Kind::Data;
      event.transfer = id;
      event.data = takeBufferLocked();
      append(event.data, bytes);
      events.push_back(std::move(event));
    }
    queuedBytes += bytes.size();
    // Handed over at the next flushData(), with whatever else this round
    // of network work brings.
    return true;
  }

  void flushData(std::uint64_t id) override {
    bool drainNow = false;
    {
      MutexLock lock(mutex);
      if (ended || id != transfer || events.empty()) return;
      drainNow = claimDrainLocked();
    }
    if (drainNow) postDrain();
  }

  // Hands `bytes` to the sink, and the count of them to the delegate; a
  // refusal fails the load with the sink's error.
  void writeToSinkLocked(ByteView bytes) REQUIRES(mutex) {
    if (auto error = sink->write(bytes)) {
      refuseBodyLocked(std::move(*error));
      return;
    }
    if (!events.empty() && events.back().kind == TransferEvent::Kind::Written &&
        events.back().transfer == transfer) {
      events.back().written += bytes.size();
      return;
    }
    TransferEvent event;
    event.kind = TransferEvent::Kind::Written;
    event.transfer = transfer;
    event.written = bytes.size();
    events.push_back(std::move(event));
  }

  void refuseBodyLocked(Error error) REQUIRES(mutex) {
    bodyRefused = true;
    sink.reset();
    TransferEvent event;
    event.kind = TransferEvent::Kind::Fail;
    event.transfer = transfer;
    event.error = std::move(error);
    events.push_back(std::move(event));
    scheduleDrainLocked();
    net_detail::cancelTransfer(transfer);
  }

  Bytes takeBufferLocked() REQUIRES(mutex) {
    if (spareBuffers.empty()) {
      Bytes fresh;
      fresh.reserve(kBufferRoom);
      return fresh;
    }
    Bytes reused = std::move(spareBuffers.back());
    spareBuffers.pop_back();
    reused.clear();
    return reused;
  }

  void recycle(Bytes buffer) {
    MutexLock lock(mutex);
    recycleLocked(std::move(buffer));
  }

  void recycleLocked(Bytes buffer) REQUIRES(mutex) {
    if (spareBuffers.size() < kSpareBuffers && buffer.capacity() <= 2 * kBufferRoom) {
      spareBuffers.push_back(std::move(buffer));
    }
  }

  // True when no drain was pending: the caller posts one, with postDrain()
  // once it has let go of `mutex`. A post made under the lock wakes the
  // delivering thread straight into that lock: it sleeps on it at once and
  // needs a second wake-up (a context switch each way, on every hand-over).
  // The flag stays set until that drain finds nothing left, so there is
  // still one drain at a time, posted or about to be.
  [[nodiscard]] bool claimDrainLocked() REQUIRES(mutex) { return !std::exchange(drainScheduled, true); }
  void postDrain() {
    post([self = shared_from_this()] { self->drain(); });
  }
  // For the rare paths that find out under the lock (a refused body).
  void scheduleDrainLocked() REQUIRES(mutex) {
    if (claimDrainLocked()) postDrain();
  }

  // --- Delivering thread.

  void drain() {
    for (int n = 0; n < kEventsPerTurn; ++n) {
      // Held for one event only: an owner that lets go of the connection in
      // a callback ends it right after that callback.
      auto connection = owner.lock();
      TransferEvent event;
      std::uint64_t resume = 0;
      {
        MutexLock lock(mutex);
        if (ended || events.empty() || !connection) {
          drainScheduled = false;
          return;
        }
        event = std::move(events.front());
        events.pop_front();
        if (event.kind == TransferEvent::Kind::Data) {
          queuedBytes -= event.data.size();
          if (receivePaused && queuedBytes < kResumeBelow) {
            receivePaused = false;
            resume = transfer;
          }
        }
        if (event.transfer != transfer) continue;
      }
      if (resume) net_detail::resumeTransfer(resume);
      deliver(*connection, event);
      if (event.kind == TransferEvent::Kind::Data) recycle(std::move(event.data));
    }
    {
      MutexLock lock(mutex);
      if (ended || events.empty()) {
        drainScheduled = false;
        return;
      }
    }
    postDrain();
  }

  void deliver(UrlConnection& connection, TransferEvent& event) {
    auto d = delegate.lock();
    switch (event.kind) {
      case TransferEvent::Kind::Redirect: redirect(connection, event, d); break;
      case TransferEvent::Kind::Response:
        if (auto space = UrlProtectionSpace::challengedBy(event.response)) {
          challenge(connection, event, std::move(*space), d);
        } else {
          respond(connection, event.response, d);
        }
        break;
      case TransferEvent::Kind::Data:
        if (d) d->didReceiveData(connection, event.data);
        break;
      case TransferEvent::Kind::Written:
        if (d) d->didWriteData(connection, event.written);
        break;
      case TransferEvent::Kind::SentData:
        if (d) d->didSendBodyData(connection, event.bytesSent, event.totalSent, event.totalExpected);
        break;
      case TransferEvent::Kind::Finish: {
        auto ending = end();
        if (ending && d) d->didFinishLoading(connection);
        break;
      }
      case TransferEvent::Kind::Fail: {
        auto ending = end();
        if (ending && d) d->didFail(connection, event.error);
        break;
      }
    }
  }

  // Hands the final response to the delegate, and its body to the sink the
  // delegate names for it, if any.
  void respond(UrlConnection& connection, const HttpResponse& response,
               const std::shared_ptr<UrlConnectionDelegate>& d) {
    if (!d) return;
    d->didReceiveResponse(connection, response);
    if (isEnded()) return;
    if (auto named = d->bodySink(connection, response)) sendBodyTo(std::move(named));
  }

  // From now on the body goes to `named`, the pieces already queued first
  // (they arrived while the delegate was deciding), in their place among
  // the events.
  void sendBodyTo(std::shared_ptr<UrlBodySink> named) {
    std::uint64_t resume = 0;
    {
      MutexLock lock(mutex);
      if (ended) return;
      sink = std::move(named);
      for (auto it = events.begin(); it != events.end(); ++it) {
        if (it->kind != TransferEvent::Kind::Data) continue;
        Bytes piece = std::move(it->data);
        queuedBytes -= piece.size();
        if (auto error = sink->write(piece)) {
          events.erase(it, events.end());
          refuseBodyLocked(std::move(*error));
          break;
        }
        it->kind = TransferEvent::Kind::Written;
        it->written = piece.size();
        recycleLocked(std::move(piece));
      }
      if (receivePaused && !bodyRefused) {
        receivePaused = false;
        resume = transfer;
      }
    }
    if (resume) net_detail::resumeTransfer(resume);
  }

  bool isEnded() {
    MutexLock lock(mutex);
    return ended;
  }

  void redirect(UrlConnection& connection, TransferEvent& event, const std::shared_ptr<UrlConnectionDelegate>& d) {
    std::optional<UrlRequest> next = std::move(event.proposed);
    if (d) next = d->willSendRequest(connection, std::move(*next), event.response);
    {
      MutexLock lock(mutex);
      if (ended) return;  // cancelled while deciding
    }
    if (!next) {
      // Refused: the redirect response is the answer; its body follows.
      respond(connection, event.response, d);
      return;
    }
    long failure = 0;
    if (!net_detail::isHttpScheme(next->url().scheme())) failure = UrlErrorCode::UnsupportedUrl;
    if (++redirects > kMaxRedirects) failure = UrlErrorCode::HttpTooManyRedirects;
    if (failure) {
      auto ending = end();
      if (!ending) return;
      net_detail::cancelTransfer(ending.transfer);
      if (d) d->didFail(connection, makeUrlError(failure, next->url().absoluteString()));
      return;
    }
    restart(std::move(*next));
  }

  static std::string spaceKey(const UrlProtectionSpace& s) {
    return format("%d %@ %@ %d %@", s.isProxy, s.scheme, s.host, s.port, s.realm);
  }

  void challenge(UrlConnection& connection, TransferEvent& event, UrlProtectionSpace space,
                 const std::shared_ptr<UrlConnectionDelegate>& d) {
    int& sent = credentialsSent[spaceKey(space)];
    const bool proxy = space.isProxy;
    auto asked = std::make_shared<UrlAuthenticationChallenge>(std::move(space), sent, event.response);
    UrlChallengeAnswer answer = d ? d->didReceiveAuthenticationChallenge(connection, asked)
                                  : UrlChallengeAnswer::continueWithoutCredential();
    {
      MutexLock lock(mutex);
      if (ended) return;  // cancelled while deciding
    }
    if (answer.disposition == UrlChallengeDisposition::Cancel) {
      auto ending = end();
      if (!ending) return;
      net_detail::cancelTransfer(ending.transfer);
      if (d) d->didFail(connection, makeUrlError(UrlErrorCode::Cancelled, event.response.url().absoluteString()));
      return;
    }
    if (answer.disposition == UrlChallengeDisposition::ContinueWithoutCredential || !answer.credential) {
      // The challenge is the answer; its body follows.
      respond(connection, event.response, d);
      return;
    }
    ++sent;
    UrlRequest next = currentRequestCopy();
    next.setHeader(proxy ? "Proxy-Authorization" : "Authorization", answer.credential->basicAuthorization());
    restart(std::move(next));
  }

  UrlRequest currentRequestCopy() {
    MutexLock lock(mutex);
    return current ? *current : original;
  }

  // Abandons the transfer under way and loads `next` in its place, for the
  // same delegate.
  void restart(UrlRequest next) {
    // Under the lock, so that a cancel from another thread cannot slip in
    // between and miss the new transfer.
    MutexLock lock(mutex);
    if (ended) return;
    net_detail::cancelTransfer(transfer);
    transfer = net_detail::newTransferId();
    current = next;
    // What is still queued belongs to the abandoned transfer.
    events.clear();
    queuedBytes = 0;
    receivePaused = false;
    sink.reset();
    bodyRefused = false;
    net_detail::startTransfer(transfer, std::move(next), shared_from_this());
  }

  // What ends with a load: released once the last callback has returned.
  struct Ending {
    std::uint64_t transfer = 0;
    RunLoop::Source source;
    std::shared_ptr<UrlConnectionDelegate> ownedDelegate;
    std::shared_ptr<UrlConnection> keepAlive;
    std::shared_ptr<UrlBodySink> sink;
    explicit operator bool() const { return live; }
    bool live = false;
  };

  // Marks the load ended; answers an empty Ending when it already was.
  Ending end() {
    Ending ending;
    MutexLock lock(mutex);
    if (ended) return ending;
    ended = true;
    events.clear();
    queuedBytes = 0;
    ending.live = true;
    ending.transfer = transfer;
    ending.source = std::move(source);
    ending.ownedDelegate = std::move(ownedDelegate);
    ending.keepAlive = std::move(keepAlive);
    ending.sink = std::move(sink);
    return ending;
  }

  void cancel() {
    auto ending = end();
    if (ending) net_detail::cancelTransfer(ending.transfer);
  }
};

// --- UrlConnection.

std::shared_ptr<UrlConnection> UrlConnection::begin(UrlRequest request, std::weak_ptr<UrlConnectionDelegate> delegate,
                                                    std::function<void(std::function<void()>)> post,
                                                    std::shared_ptr<RunLoop> sourceLoop,
                                                    std::shared_ptr<UrlConnectionDelegate> ownedDelegate) {
  std::shared_ptr<UrlConnection> connection(new UrlConnection());
  auto core = std::make_shared<Core>();
  core->post = std::move(post);
  core->delegate = std::move(delegate);
  core->owner = connection;
  core->original = request;
  std::uint64_t transfer = net_detail::newTransferId();
  {
    // Nobody else sees the core yet; the lock is for the analysis's sake.
    MutexLock lock(core->mutex);
    core->transfer = transfer;
    if (sourceLoop) core->source = sourceLoop->attachSource();
  }
  if (ownedDelegate) {
    core->ownedDelegate = std::move(ownedDelegate);
    core->keepAlive = connection;
  }
  connection->core_ = core;
  net_detail::startTransfer(transfer, std::move(request), core);
  return connection;
}

std::shared_ptr<UrlConnection> UrlConnection::start(UrlRequest request, std::weak_ptr<UrlConnectionDelegate> delegate) {
  return start(std::move(request), std::move(delegate), RunLoop::current());
}

std::shared_ptr<UrlConnection> UrlConnection::start(UrlRequest request, std::weak_ptr<UrlConnectionDelegate> delegate,
                                                    std::shared_ptr<RunLoop> loop) {
  return begin(std::move(request), std::move(delegate), postingTo(loop), loop, nullptr);
}

std::shared_ptr<UrlConnection> UrlConnection::start(UrlRequest request, std::weak_ptr<UrlConnectionDelegate> delegate,
                                                    std::shared_ptr<DispatchQueue> queue) {
  return begin(std::move(request), std::move(delegate), postingTo(std::move(queue)), nullptr, nullptr);
}

namespace {

Error bodyTooLong(std::uint64_t most, const std::string& url) {
  return makeUrlError(UrlErrorCode::DataLengthExceedsMaximum, url,
                      "the body is longer than the " + std::to_string(most) + " bytes expected");
}

// The body of a gathered load that has a most (UrlRequest::mostBodyBytes),
// taken on the network thread into one buffer reserved for it: no piece is
// queued and copied again, and the buffer does not grow. Unlike a sink
// that takes a piece whole or not at all, a piece past the most is kept up
// to it before the load fails, as a gathered load has always kept it.
class BoundedBody final : public UrlBodySink {
 public:
  BoundedBody(std::uint64_t most, std::uint64_t room, std::string url) : most_(most), url_(std::move(url)) {
    data_.reserve(static_cast<std::size_t>(room));
  }

  std::optional<Error> write(ByteView bytes) override {
    MutexLock lock(mutex_);
    if (bytes.size() > most_ - data_.size()) {
      append(data_, ByteView(bytes.data(), static_cast<std::size_t>(most_ - data_.size())));
      return bodyTooLong(most_, url_);
    }
    append(data_, bytes);
    return std::nullopt;
  }
  Bytes take() {
    MutexLock lock(mutex_);
    return std::exchange(data_, {});
  }

 private:
  const std::uint64_t most_;
  const std::string url_;
  Mutex mutex_;
  Bytes data_ GUARDED_BY(mutex_);
};

// Gathers a whole load for the completion handler.
class Collector final : public UrlConnectionDelegate {
 public:
  Collector(UrlConnection::Completion completion, const UrlRequest& request)
      : completion_(std::move(completion)), most_(request.mostBodyBytes()), url_(request.url().absoluteString()) {}

  void didReceiveResponse(UrlConnection&, const HttpResponse& response) override {
    result_.response = response;
    result_.data.clear();
    bounded_.reset();
  }
  // A body with a most goes to a buffer of its size, or of the length the
  // response announces when that is less (a longer body still fails at the
  // most).
  std::shared_ptr<UrlBodySink> bodySink(UrlConnection&, const HttpResponse& response) override {
    if (!most_) return nullptr;
    const std::int64_t announced = response.expectedContentLength();
    const std::uint64_t room =
        announced >= 0 ? std::min(*most_, static_cast<std::uint64_t>(announced)) : *most_;
    bounded_ = std::make_shared<BoundedBody>(*most_, room, url_);
    return bounded_;
  }
  void didReceiveData(UrlConnection& connection, ByteView data) override {
    if (most_ && data.size() > *most_ - result_.data.size()) {
      append(result_.data, ByteView(data.data(), static_cast<std::size_t>(*most_ - result_.data.size())));
      connection.cancel();
      result_.error = bodyTooLong(*most_, url_);
      complete();
      return;
    }
    append(result_.data, data);
  }
  void didFinishLoading(UrlConnection&) override { complete(); }
  void didFail(UrlConnection&, const Error& error) override {
    result_.error = error;
    complete();
  }

 private:
  void complete() {
    if (bounded_) result_.data = bounded_->take();
    if (auto done = std::exchange(completion_, nullptr)) done(std::move(result_));
  }

  UrlConnection::Completion completion_;
  const std::optional<std::uint64_t> most_;
  const std::string url_;
  UrlLoadResult result_;
  std::shared_ptr<BoundedBody> bounded_;
};

}  // namespace

std::shared_ptr<UrlConnection> UrlConnection::sendAsynchronousRequest(UrlRequest request,
                                                                      std::shared_ptr<RunLoop> loop,
                                                                      Completion completion) {
  auto collector = std::make_shared<Collector>(std::move(completion), request);
  return begin(std::move(request), collector, postingTo(loop), loop, collector);
}

std::shared_ptr<UrlConnection> UrlConnection::sendAsynchronousRequest(UrlRequest request,
                                                                      std::shared_ptr<DispatchQueue> queue,
                                                                      Completion completion) {
  auto collector = std::make_shared<Collector>(std::move(completion), request);
  return begin(std::move(request), collector, postingTo(std::move(queue)), nullptr, collector);
}

UrlLoadResult UrlConnection::sendSynchronousRequest(const UrlRequest& request, Duration maxWait) {
  UrlLoadResult result;
  bool done = false;
  auto loop = RunLoop::current();
  auto connection = sendAsynchronousRequest(request, loop, [&](UrlLoadResult r) {
    result = std::move(r);
    done = true;
  });
  if (!loop->runUntil([&] { return done; }, maxWait)) {
    connection->cancel();
    result = UrlLoadResult();
    result.error = makeUrlError(UrlErrorCode::TimedOut, request.url().absoluteString());
  }
  return result;
}

UrlConnection::~UrlConnection() {
  if (core_) core_->cancel();
}

void UrlConnection::cancel() {
  auto core = core_;  // keeps the core while a kept-alive connection lets go of itself
  core->cancel();
}

const UrlRequest& UrlConnection::originalRequest() const { return core_->original; }

UrlRequest UrlConnection::currentRequest() const { return core_->currentRequestCopy(); }

}  // namespace platform
