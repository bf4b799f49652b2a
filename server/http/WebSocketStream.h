#pragma once
// The WebSocket of a connection HttpServer hands over (see WebSocket in
// HttpServer.h): the handshake on the stream the request came on, plain or
// TLS, then text messages. Internal to HttpServer.cpp, which alone includes
// it (the Beast headers stay out of every other file).
//
// Easy to get wrong: the socket keeps the connection's `keeper` (which
// counts the connection as open, for the limits per address and in all)
// until it is gone, and lets it go then.

#include <chrono>
#include <functional>
#include <memory>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>

#include "server/http/ConnectionStream.h"
#include "server/http/HttpServer.h"

namespace fvserver {

using WebSocketRequest = boost::beast::http::request<boost::beast::http::buffer_body>;

struct WebSocketLimits {
  // Silence past this closes the socket; a ping goes at half of it.
  std::chrono::milliseconds idleTimeout{60'000};
  std::chrono::milliseconds handshakeTimeout{10'000};
  size_t maxMessageBytes = 4096;
  // Bytes sent and not yet taken by the peer, past which it is closed.
  size_t maxQueuedBytes = 256 * 1024;
};

// Answers `request` with the handshake on `stream` and calls `opened` with
// the socket, or nullptr when the handshake failed (then `failed` is told
// the status for the log).
void acceptWebSocket(ConnectionStream&& stream, WebSocketRequest request, std::shared_ptr<void> keeper,
                     WebSocketLimits limits, std::function<void(std::shared_ptr<WebSocket>)> opened);

bool isWebSocketUpgrade(const WebSocketRequest& request);

}  // namespace fvserver
