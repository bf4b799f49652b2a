#pragma once
// Stand-ins of the other applications a social-network login goes through,
// installed into the platform's Application for as long as they live:
//
// - WebBrowser takes "https" URLs: it loads each page (TLS verified against
//   the trusted test CA), follows http and https redirects, and when one
//   leads to a URL of another scheme, hands that URL back to this
//   application from its own identifier (kWebBrowserBundleID). A page that
//   ends without such a redirect stays shown: the user never came back.
// - PlazaApp is the social network's application, for "pzauth" and
//   "pzauth2": it answers a login request with the requesting app's own
//   "pz<client_id><local_client_id>://authorize" URL from
//   "com.plaza.Plaza", carrying the outcome the graph service's login page
//   gives (GraphService::scriptLoginOutcome) and the request's "state".
//
// Threads: both run on the main run loop; install and read them there.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Url.h"
#include "testing/plaza/GraphService.h"

namespace fvtest {

inline constexpr const char* kWebBrowserBundleID = "fvtest.browser";
inline constexpr const char* kPlazaAppBundleID = "com.plaza.Plaza";

// Loads a page and follows web redirects; reports where the page led to
// another scheme (a URL) or where it stopped (none), once.
class LoginPageLoad;

// What both stand-ins share: installed for their schemes while they live,
// and page loads of their own.
class InstalledApplication {
 public:
  InstalledApplication(const InstalledApplication&) = delete;
  InstalledApplication& operator=(const InstalledApplication&) = delete;

  // Loads still under way.
  std::size_t loadsInFlight() const;

 protected:
  explicit InstalledApplication(std::vector<std::string> schemes);
  virtual ~InstalledApplication();
  // A URL of one of its schemes, opened by this application.
  virtual void open(const platform::Url& url) = 0;
  // Loads `page`; `done` gets where it led (none: it stopped on a page)
  // and the last page, unless this stand-in is gone by then.
  void load(const platform::Url& page,
            std::function<void(const std::optional<platform::Url>& appUrl, const std::string& lastPage)> done);

 private:
  const std::vector<std::string> schemes_;
  std::vector<std::shared_ptr<LoginPageLoad>> loads_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class WebBrowser : public InstalledApplication {
 public:
  WebBrowser();

  // Every URL the browser was asked to open, in order.
  const std::vector<std::string>& openedURLs() const { return opened_; }
  // The URLs it handed back to the application, in order.
  const std::vector<std::string>& handedBack() const { return handedBack_; }
  // Pages it ended on (no redirect to another scheme), or failed loading.
  const std::vector<std::string>& shownPages() const { return shown_; }

 private:
  void open(const platform::Url& url) override;

  std::vector<std::string> opened_;
  std::vector<std::string> handedBack_;
  std::vector<std::string> shown_;
};

class PlazaApp : public InstalledApplication {
 public:
  // Logs in on `graph`'s login page.
  explicit PlazaApp(GraphService& graph);

  // Every login request it got, in order.
  const std::vector<std::string>& requests() const { return requests_; }
  // The URLs it answered with, in order.
  const std::vector<std::string>& answers() const { return answers_; }

 private:
  void open(const platform::Url& url) override;

  GraphService& graph_;
  std::vector<std::string> requests_;
  std::vector<std::string> answers_;
};

}  // namespace fvtest
