#pragma once
// URLGenerator sends one JSON request to a web service and can wait for
// its answer by running the current run loop, so that a caller gets the
// answer before its own call returns while timers and user events are
// still served. Subclasses know a service: they build the request in
// shorten()/extract() and read the reply in didReceivedData().
//
// Easy to get wrong:
// - wait() nests the run loop: anything may happen meanwhile, including the
//   owner letting go of this object. The generator keeps itself alive for
//   the wait, the delegate is held weakly and told nothing once it is gone.
// - The answer comes exactly once per request: the reply's JSON object
//   (none when the reply is not one), none for a failure, an https-less URL, a reply
//   over kMaxReplyBytes or no answer within kTimeout on the platform clock;
//   an empty reply body is the one case that reports nothing.
// - Only https is spoken, also after a redirect; certificates are verified.
//
// Bound to the thread that makes the request: the connection reports on
// that thread's run loop, and the timeout is a timer there.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/Data.h"
#include "platform/core/OptionalText.h"
#include "platform/core/Value.h"
#include "platform/net/UrlConnection.h"

namespace fv {

using platform::OptionalText;

// What the service answered: a link, or none.
class URLGeneratorDelegate {
 public:
  virtual ~URLGeneratorDelegate() = default;
  virtual void onResult(const OptionalText& /*url*/) {}
};

// Made with std::make_shared (it hands itself to its connection and timer).
class URLGenerator : public platform::UrlConnectionDelegate, public std::enable_shared_from_this<URLGenerator> {
 public:
  // Seconds a request may take, on the platform clock (and the request's
  // own idle timeout).
  static constexpr double kTimeout = 10.0;
  // Reply bytes kept at most; a longer reply fails the request.
  static constexpr std::size_t kMaxReplyBytes = 64 * 1024;
  // The longest single run of the run loop inside wait().
  static constexpr double kWaitSlice = 1.0;

  URLGenerator() = default;
  ~URLGenerator() override;
  URLGenerator(const URLGenerator&) = delete;
  URLGenerator& operator=(const URLGenerator&) = delete;

  void initWithDelegate(std::weak_ptr<URLGeneratorDelegate> delegate) { delegate_ = std::move(delegate); }
  std::shared_ptr<URLGeneratorDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<URLGeneratorDelegate> delegate) { delegate_ = std::move(delegate); }

  // Sends a JSON request to `url`: a POST of `body` (UTF-8) when there is
  // one, else a GET. A request still running is cancelled first, without
  // an answer.
  void requestData(const std::string& url, const OptionalText& body);
  // Runs the current run loop, a slice of at most kWaitSlice at a time,
  // while the request runs and the loop has anything to run.
  void wait();
  // Ends a running request now, as a failure (the caller will wait no
  // longer); nothing when none runs.
  void abandon();

  // The service's two operations; the base has neither (it raises the
  // unrecognized-selector error).
  virtual void shorten(const std::string& longUrl);
  virtual void extract(const std::string& shortUrl);
  // The reply read as a JSON object, or none; nothing here.
  virtual void didReceivedData(const std::optional<platform::Value>& json);

  bool isProcessing() const { return isProcessing_; }
  // The reply bytes collected so far.
  const platform::Bytes& recvBuf() const { return recvBuf_; }

  // --- The connection's reports.
  std::optional<platform::UrlRequest> willSendRequest(platform::UrlConnection& connection,
                                                      platform::UrlRequest request,
                                                      const platform::HttpResponse& redirectResponse) override;
  void didReceiveResponse(platform::UrlConnection& connection, const platform::HttpResponse& response) override;
  void didReceiveData(platform::UrlConnection& connection, platform::ByteView data) override;
  void didFinishLoading(platform::UrlConnection& connection) override;
  void didFail(platform::UrlConnection& connection, const platform::Error& error) override;

 private:
  // Ends the request: drops the connection and the timer, then tells
  // didReceivedData (a reply only when its body was not empty).
  enum class Outcome { Reply, Failure };
  void finish(Outcome outcome);
  void stopConnection();
  bool isCurrent(const platform::UrlConnection& connection) const { return conn_.get() == &connection; }

  std::weak_ptr<URLGeneratorDelegate> delegate_;
  platform::Bytes recvBuf_;
  std::shared_ptr<platform::UrlConnection> conn_;
  std::shared_ptr<platform::Timer> timeout_;
  bool isProcessing_ = false;
};

}  // namespace fv
