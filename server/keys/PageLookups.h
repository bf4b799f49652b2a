#pragma once
// PageLookups are what the pages a browser sees (web::WebSite) ask of the
// key service: a key's record for its page or a download, at the cost of a
// look-up as the API's look-ups cost; and a device-to-device key received
// for a browser, as the browsers' own device (web::kBrowserDeviceId), which
// is made in the store at start.
//
// Easy to get wrong: a page spends the budgets of its client's address as
// a device's look-up does, and a wrong key costs a wrong key; a received
// device-to-device key's link answers that the transfer has ended and
// spends no wrong key (its key was right). Everything is called and
// answered on the loop; the look-up itself runs on a store worker.

#include <functional>
#include <string>

#include "server/keys/ServiceContext.h"
#include "server/web/WebSite.h"

namespace fvserver::keyservice {

class PageLookups {
 public:
  explicit PageLookups(const ServiceContext& context) : context_(context) {}
  PageLookups(const PageLookups&) = delete;
  PageLookups& operator=(const PageLookups&) = delete;

  // What the web site is made with: these look-ups, the file server's
  // relayed GETs, and `disk` for the reads that may block.
  web::WebSite::Keys keys(BlockingWork& disk);
  // Makes the browsers' device unless the store has it. At start.
  void addBrowserDevice();

 private:
  void find(const std::string& address, const std::string& key, web::WebSite::LookupCost cost,
            std::function<void(web::WebSite::Found)> done);
  void receive(const platform::Dictionary& message, std::function<void(FileListReply)> reply);

  const ServiceContext& context_;
};

}  // namespace fvserver::keyservice
