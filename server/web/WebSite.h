#pragma once
// WebSite answers the browser's requests of ferrovane-server: the home page
// ("/"), the key field's form ("/r?key=..." redirected to the key's page),
// a key's page ("/r/<key>"), a parked file's download
// ("/r/<key>/<index>/<name>"), all of a key's files as one ZIP written as it
// is sent ("/r/<key>/all.zip"), and the pages' style and script
// ("/static/..."). A parked end-to-end encrypted key's page decrypts in the
// browser: the server hands its script the streams as ciphertext
// ("/r/<key>/stream/<index>", to a fetch, never as a file to save). Downloads resume: "Range" with an "If-Range" that holds
// the strong ETag.
//
// A device-to-device key is received the same way: the server takes the
// receiver's part for the browser (a "recv" file-list message as the
// browsers' device, kBrowserDeviceId, which its sender learns as the peer),
// and streams the relayed bytes out as they arrive, per file and as the
// ZIP; once every file has gone out whole it says "complete" for the
// browser. A cut download resumes while the relay still holds its bytes.
//
// Key look-ups spend from the same budgets as the API's, through the key
// service (Keys): a page spends a look-up, a download only checks the
// budgets, and a key that is not live spends a wrong key, so that guessing
// through the pages costs what it costs through the API. A key's page or
// download that another site's page asks for as a part of itself (an
// image, a script, a frame, a fetch) is refused before any look-up, so
// that no other site spends its visitors' budgets.
//
// Easy to get wrong: everything runs on the server's event loop; the reply
// to every request carries the security headers (securityHeaders), and the
// access log gets a name for the route, never the path (it holds the key).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Value.h"
#include "server/http/HttpServer.h"
#include "server/base/ServerSettings.h"
#include "server/files/Transfers.h"
#include "server/store/Store.h"
#include "server/work/BlockingWork.h"

namespace fvserver::web {

// The device that receives device-to-device keys for browsers: what their
// senders see as the receiving device ("Web browser"). No one can log in as it.
inline constexpr std::string_view kBrowserDeviceId = "web-browser";

class WebSite {
 public:
  // Whether a look-up spends from the look-up budget or only checks it.
  enum class LookupCost { spend, checkOnly };
  // What a look-up found: the refusal (429 with "Retry-After" when the
  // address has spent its look-ups or its wrong keys, 503 when the server
  // is busy), or the live key, or a device-to-device key that was received
  // (`ended`: no wrong key spent), or none of these (no such key: a wrong
  // key spent).
  struct Found {
    std::optional<Response> refused;
    std::optional<KeyRecord> record;
    bool ended = false;
  };
  // What the pages need of the key service, all called and answered on the loop:
  struct Keys {
    // A look-up of `key` for a client at `address`, spending per `cost`;
    // `done` is called once.
    std::function<void(const std::string& address, const std::string& key, LookupCost cost,
                       std::function<void(Found)> done)>
        find;
    // A receiver's file-list message ("recv") of kBrowserDeviceId, answered
    // as the file server answers one.
    std::function<void(const platform::Dictionary& message, std::function<void(FileListReply)> reply)> receive;
    // A receiver's GET of a relayed file ("/data/<token>/<index>", with the
    // request's "Range"), answered on `exchange` as the file server answers it.
    std::function<void(std::shared_ptr<Exchange> exchange, const std::string& token, size_t index)> relayed;
    // Whether such a GET of file `index` can still have it from its first byte.
    std::function<bool(const std::string& token, size_t index)> holdsFromStart;
    // Where reading files may block (a ZIP resumed deep needs the CRCs of
    // the entries before): never the loop.
    BlockingWork* disk = nullptr;
  };

  WebSite(const ServerSettings& settings, Keys keys);
  ~WebSite();
  WebSite(const WebSite&) = delete;
  WebSite& operator=(const WebSite&) = delete;

  // Whether a GET (or HEAD, answered as GET without a body) of `path` is the web site's.
  static bool serves(std::string_view path);
  void handle(const std::shared_ptr<Exchange>& exchange);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// The files of keys' kept archives (all.zip) that the pages hold open
// between downloads, in all, in a process allowed `openFiles` descriptors:
// an eighth of them, at most 4,096. The program keeps them beside its
// connections' descriptors (ferrovane_server_main.cpp).
size_t mostHeldArchiveFiles(uint64_t openFiles);

// The headers of every page and asset: a Content-Security-Policy that lets
// in nothing from another origin, no inline script or style but the one
// whose hash is given (`'sha256-...'`, an encrypted key's import map); no
// sniffing; no Referer (the key is in the URL).
Headers securityHeaders(std::string_view inlineScriptHash = {});

}  // namespace fvserver::web
