#pragma once
// UrlConnection loads one UrlRequest asynchronously and reports to its
// delegate, in order, on the run loop (or dispatch queue) it was started
// for: redirects to decide on, the response, the body in pieces (or what a
// sink took), upload progress, then exactly one of finished or failed. Every
// connection of the process shares one network thread, so hundreds can run
// at once. Failures carry kUrlErrorDomain (UrlError.h).
//
// Easy to get wrong:
// - The owner keeps the connection (a shared_ptr) and the connection keeps
//   its delegate only weakly: dropping the last shared_ptr cancels the load.
// - cancel() is final: once it returns, no callback runs on the delivering
//   thread, not even one already queued. From another thread, a callback
//   already under way may still finish.
// - Redirects are never followed silently: willSendRequest decides (the
//   default follows). Only http and https are loaded, after redirects too.
// - A Basic challenge (401, or 407 from a proxy) goes to
//   didReceiveAuthenticationChallenge before it counts as the response; the
//   default goes on without a credential, so the 401 is the response.
// - A slow delegate does not make the body pile up in memory: past a few
//   MiB waiting for delivery, the transfer pauses until the delegate has
//   caught up.
// - A delegate that writes the body somewhere (a file) answers a
//   UrlBodySink for it: the body then goes there on the network thread,
//   straight from the network's buffer, and the delegate hears only how
//   much was written. The network thread is every connection's: a sink
//   that blocks (a stalled disk) holds up every load.
// - While a load is in flight on a run loop it counts as a source of that
//   loop, so a blocking wait that runs the loop keeps waiting for it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/core/Data.h"
#include "platform/core/Error.h"
#include "platform/net/UrlAuthenticationChallenge.h"
#include "platform/net/UrlRequest.h"
#include "platform/runtime/Dispatch.h"
#include "platform/runtime/RunLoop.h"

namespace platform {

class UrlConnection;

// Takes the body of one response where it is to go, on the network thread,
// one piece after another in order. Nothing calls it once the load has
// ended or been cancelled (cancel() waits for a write under way).
class UrlBodySink {
 public:
  virtual ~UrlBodySink() = default;
  // Takes all of `bytes`, or none of them and answers why: the load then
  // fails with that error, after the bytes written before.
  virtual std::optional<Error> write(ByteView bytes) = 0;
};

// Receives what one connection reports. Every method has a default that
// does nothing (willSendRequest: follow the redirect as proposed).
class UrlConnectionDelegate {
 public:
  virtual ~UrlConnectionDelegate() = default;

  // A redirect arrived; `request` is what following it sends (a 303 turns
  // it into a GET; "Authorization" and "Cookie" fields do not go to another
  // origin). Answer it, changed or not, to follow; nullopt to refuse, which
  // makes `redirectResponse` the final response, body and all.
  virtual std::optional<UrlRequest> willSendRequest(UrlConnection& connection, UrlRequest request,
                                                    const HttpResponse& redirectResponse);
  // A server or proxy asks for a login (UrlAuthenticationChallenge.h). With
  // a credential the request goes out again carrying it (a streamed body is
  // opened afresh); without one the challenging response is delivered as
  // the response; a cancel fails the load with UrlErrorCode::Cancelled.
  virtual UrlChallengeAnswer didReceiveAuthenticationChallenge(
      UrlConnection& connection, const std::shared_ptr<UrlAuthenticationChallenge>& challenge);
  // The head of the final response. The body that follows is its own.
  virtual void didReceiveResponse(UrlConnection& connection, const HttpResponse& response);
  // Where the body of `response` goes, asked right after didReceiveResponse
  // (unless that ended the load). None, the default: it comes through
  // didReceiveData. A sink gets all of it, from its first byte, and the
  // delegate hears didWriteData instead.
  virtual std::shared_ptr<UrlBodySink> bodySink(UrlConnection& connection, const HttpResponse& response);
  // The next piece of the body; the bytes are valid during the call only.
  virtual void didReceiveData(UrlConnection& connection, ByteView data);
  // The sink took this many more bytes of the body (all it took since the
  // last report).
  virtual void didWriteData(UrlConnection& connection, std::uint64_t bytesWritten);
  // Request body handed to the network: this much now, so far, and in all
  // (-1 when the body's length is unknown). Reported at most every 50 ms or
  // so (the bytes of several sends in one report), and before the response.
  virtual void didSendBodyData(UrlConnection& connection, std::int64_t bytesWritten,
                               std::int64_t totalBytesWritten, std::int64_t totalBytesExpected);
  virtual void didFinishLoading(UrlConnection& connection);
  virtual void didFail(UrlConnection& connection, const Error& error);
};

// The outcome of a load taken whole.
struct UrlLoadResult {
  // The last response (none when the load failed before one arrived).
  std::optional<HttpResponse> response;
  // Its body, as far as it arrived.
  Bytes data;
  std::optional<Error> error;
};

class UrlConnection {
 public:
  using Completion = std::function<void(UrlLoadResult result)>;
  // Redirects one connection follows before failing with
  // HttpTooManyRedirects.
  static constexpr int kMaxRedirects = 16;

  // Starts loading at once. The callbacks arrive on the calling thread's run
  // loop, on `loop`, or on `queue` (a serial queue or the main queue keeps
  // them on one thread; on any queue they come one at a time, in order).
  static std::shared_ptr<UrlConnection> start(UrlRequest request, std::weak_ptr<UrlConnectionDelegate> delegate);
  static std::shared_ptr<UrlConnection> start(UrlRequest request, std::weak_ptr<UrlConnectionDelegate> delegate,
                                              std::shared_ptr<RunLoop> loop);
  static std::shared_ptr<UrlConnection> start(UrlRequest request, std::weak_ptr<UrlConnectionDelegate> delegate,
                                              std::shared_ptr<DispatchQueue> queue);

  // Loads the whole body and calls `completion` once, on `loop` or
  // `queue`, unless cancelled. Redirects are followed. The load goes on
  // when the returned connection is dropped; it is there to cancel.
  static std::shared_ptr<UrlConnection> sendAsynchronousRequest(UrlRequest request, std::shared_ptr<RunLoop> loop,
                                                                Completion completion);
  static std::shared_ptr<UrlConnection> sendAsynchronousRequest(UrlRequest request,
                                                                std::shared_ptr<DispatchQueue> queue,
                                                                Completion completion);
  // Loads on the calling thread by running its run loop until the load ends
  // or `maxWait` has passed on the current clock; past it the load is
  // cancelled and the result fails with TimedOut.
  static UrlLoadResult sendSynchronousRequest(const UrlRequest& request, Duration maxWait);

  ~UrlConnection();
  UrlConnection(const UrlConnection&) = delete;
  UrlConnection& operator=(const UrlConnection&) = delete;

  // Stops the load; nothing more is reported. Idempotent; any thread.
  void cancel();

  const UrlRequest& originalRequest() const;
  // The request being loaded: after followed redirects, the last one.
  UrlRequest currentRequest() const;

 private:
  struct Core;
  UrlConnection() = default;
  static std::shared_ptr<UrlConnection> begin(UrlRequest request, std::weak_ptr<UrlConnectionDelegate> delegate,
                                              std::function<void(std::function<void()>)> post,
                                              std::shared_ptr<RunLoop> sourceLoop,
                                              std::shared_ptr<UrlConnectionDelegate> ownedDelegate);
  std::shared_ptr<Core> core_;
};

}  // namespace platform
