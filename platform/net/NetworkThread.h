#pragma once
// Internal to platform/net: the one network thread under every UrlConnection.
// It runs all transfers at once on libcurl's multi interface (no thread per
// transfer) and reports what happens to each through its TransferListener,
// on the network thread. The listener hands the reports over to the
// caller's run loop or queue (UrlConnection.cpp).
//
// Easy to get wrong: listener calls come from the network thread and must
// not block on the caller's thread. A transfer never follows a redirect by
// itself: it reports it (with the request it proposes) and carries on with
// the redirect response's own body; whoever listens decides, and cancels it
// when following.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/core/Data.h"
#include "platform/core/Error.h"
#include "platform/net/UrlRequest.h"

namespace platform::net_detail {

struct TransferEvent {
  // The network thread reports every kind but Data and Written: body bytes
  // go through transferData(), and the listener queues them as Data events
  // of its own, or as Written events once they went to a body sink.
  enum class Kind { Redirect, Response, Data, Written, SentData, Finish, Fail };
  Kind kind = Kind::Finish;
  std::uint64_t transfer = 0;
  // Redirect and Response.
  HttpResponse response;
  // Redirect: the request that following it would send.
  std::optional<UrlRequest> proposed;
  // Data.
  Bytes data;
  // Written.
  std::uint64_t written = 0;
  // SentData.
  std::int64_t bytesSent = 0;
  std::int64_t totalSent = 0;
  std::int64_t totalExpected = 0;
  // Fail.
  Error error;
};

class TransferListener {
 public:
  virtual ~TransferListener() = default;
  // A report. Finish and Fail are the last of their transfer; the others
  // are followed by a flushData() at the end of the round of network work
  // that made them, except SentData: upload progress alone is flushed at
  // most every 50 ms (and the last report takes it along).
  virtual void transferEvent(TransferEvent event) = 0;
  // Body bytes of the response. Answers false, without taking them, when
  // too much is already waiting for delivery, or when the listener is
  // failing the load: the transfer then pauses until resumeTransfer() (or
  // the cancel).
  virtual bool transferData(std::uint64_t transfer, ByteView bytes) = 0;
  // The reports and bytes taken since the last call are all there is for
  // now: a listener that holds them back to hand them over in one go (one
  // wake-up of the caller's thread per round, not one per report or piece)
  // hands them over. Called after every round of network work that
  // delivered any.
  virtual void flushData(std::uint64_t transfer) = 0;
};

// The only schemes loaded, also after a redirect.
bool isHttpScheme(std::string_view scheme);

std::uint64_t newTransferId();
// Starts loading `request`; every report carries `id`.
void startTransfer(std::uint64_t id, UrlRequest request, std::shared_ptr<TransferListener> listener);
// Stops the transfer at once; it reports nothing more. Unknown ids are ignored.
void cancelTransfer(std::uint64_t id);
// Lets a transfer paused by its listener go on.
void resumeTransfer(std::uint64_t id);

// The request a redirect with `status` to `target` proposes: 303 (and 301
// or 302 after a POST) become a GET without body; a move to another origin
// drops the "Authorization" and "Cookie" fields the caller set.
UrlRequest redirectedRequest(const UrlRequest& original, int status, const Url& target);

}  // namespace platform::net_detail
