#pragma once
// ShortLinkService stands in for the URL-shortening service: one loopback
// HTTPS server (or plain HTTP, for a test that wants it) answering what the
// application's link shortener sends.
//   POST /urlshortener/v1/url   {"longUrl": <link>} -> {"id": <short
//                               link>, "longUrl": <link>}; the same link
//                               always gets the same short one.
//   GET  /urlshortener/v1/url?shortUrl=<short link>
//                               -> {"id", "longUrl"}; 404 for one it did
//                               not make.
//   GET  /<code>                a 301 to the long link, as a person opening
//                               the short one gets.
//   GET  /test/links            (the stand-in's own) every link made, oldest
//                               first: {"links": [{"id", "longUrl"}]}.
//   POST /test/fail             (the stand-in's own) failNext from outside:
//                               {"times": <count>, "status": <HTTP status>};
//                               a count of 0 ends the failures.
// A body that is not a JSON object with a text "longUrl" is answered 400.
// failNext() scripts the service being down or answering an error.
//
// Easy to get wrong: handlers run on the server's threads; the links are
// guarded by a mutex. The short links name the server's own origin
// (origin()), so a client must trust the certificate the server was given.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/LoopbackServer.h"

namespace fvtest {

struct ShortLink {
  std::string id;
  std::string longUrl;
};

class ShortLinkService {
 public:
  // HTTPS with `certificate` (for 127.0.0.1); plain HTTP without.
  explicit ShortLinkService(std::optional<ServerCertificate> certificate = std::nullopt);
  ~ShortLinkService();
  ShortLinkService(const ShortLinkService&) = delete;
  ShortLinkService& operator=(const ShortLinkService&) = delete;

  // "https://127.0.0.1:<port>": what the application is configured with.
  std::string origin() const;
  std::vector<ShortLink> links() const;
  // The next `times` shortening requests are answered `status` unread.
  void failNext(int times, int status);
  void stop();

 private:
  void shorten(ServerRequest& request, ServerResponse& response);
  void expand(ServerRequest& request, ServerResponse& response);
  void follow(ServerRequest& request, ServerResponse& response);
  void list(ServerRequest& request, ServerResponse& response);
  void scriptFailures(ServerRequest& request, ServerResponse& response);
  std::optional<ShortLink> findById(const std::string& id) const;

  LoopbackServer http_;
  Route* shortening_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<ShortLink> links_;
};

}  // namespace fvtest
