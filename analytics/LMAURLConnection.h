#pragma once
// LMAURLConnection sends one prepared collection request on the analytics
// thread and hands the outcome (last response, its body, the error) to a
// completion on a queue of the caller's choice, exactly once: when the load
// finishes, fails, or is cancelled. A class-wide dry run answers every
// request with a made-up status 200 and an empty body, without traffic.
//
// Redirects are followed, except from https to http: hits carry the client
// id and screen names, which must not leave the secure endpoint in the
// clear. A refused redirect is itself the answer.
//
// Nobody reads a collection reply's body, so only its first
// kMaxKeptBodyBytes are kept, whatever the server sends.
//
// Easy to get wrong: the connection keeps itself alive until it has
// completed, so the owner may drop it at any time without losing the
// completion; cancel() is how to end it early. The request's own timeout
// (LMARequestBuilder sets it) is the only one, used twice: the platform
// ends a load idle that long, and the connection ends the whole exchange
// that long after its start (on the platform clock) with TimedOut, so that
// a reply dripping a byte at a time cannot hold the dispatcher for ever.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "platform/net/UrlConnection.h"
#include "platform/runtime/Dispatch.h"

namespace fv {

class LMAURLConnection final : public platform::UrlConnectionDelegate,
                               public std::enable_shared_from_this<LMAURLConnection> {
 public:
  // Response (none when the load failed before one), body, error (none for
  // a finished load and for a cancel).
  using CompletionHandler = std::function<void(platform::UrlLoadResult result)>;
  // The most of a reply's body the completion gets.
  static constexpr std::size_t kMaxKeptBodyBytes = 4096;

  // Queues the start on the analytics thread and returns at once. The
  // completion runs on `completionQueue` (the main queue when none is
  // given); an empty handler is simply not called.
  static std::shared_ptr<LMAURLConnection> create(platform::UrlRequest request,
                                                  std::shared_ptr<platform::DispatchQueue> completionQueue,
                                                  CompletionHandler completionHandler);

  ~LMAURLConnection() override;
  LMAURLConnection(const LMAURLConnection&) = delete;
  LMAURLConnection& operator=(const LMAURLConnection&) = delete;

  // Drops the body received so far, stops the load and completes with the
  // last response (if any), no body and no error. Any thread; once.
  void cancel();

  // Class-wide; any thread.
  static bool dryRun();
  static void setDryRun(bool dryRun);

  // --- Platform connection callbacks, on the analytics thread.
  std::optional<platform::UrlRequest> willSendRequest(platform::UrlConnection& connection,
                                                      platform::UrlRequest request,
                                                      const platform::HttpResponse& redirectResponse) override;
  void didReceiveResponse(platform::UrlConnection& connection, const platform::HttpResponse& response) override;
  void didReceiveData(platform::UrlConnection& connection, platform::ByteView data) override;
  void didFinishLoading(platform::UrlConnection& connection) override;
  void didFail(platform::UrlConnection& connection, const platform::Error& error) override;

 private:
  LMAURLConnection(platform::UrlRequest request, std::shared_ptr<platform::DispatchQueue> completionQueue,
                   CompletionHandler completionHandler);
  void start();
  void deadlinePassed();
  void complete(std::optional<platform::Error> error);

  // Fixed at creation.
  const platform::UrlRequest request_;
  const std::shared_ptr<platform::DispatchQueue> completionQueue_;
  const CompletionHandler completionHandler_;

  // The analytics thread only.
  std::shared_ptr<platform::UrlConnection> connection_;
  std::optional<platform::HttpResponse> response_;
  // The first kMaxKeptBodyBytes of the body since the last response.
  platform::Bytes data_;
  // Ends the exchange at the request's timeout after the start.
  std::shared_ptr<platform::Timer> deadline_;
  bool completed_ = false;
  // Set while the load runs: the connection's own reference to itself.
  std::shared_ptr<LMAURLConnection> self_;
};

}  // namespace fv
