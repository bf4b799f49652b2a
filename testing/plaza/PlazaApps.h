#pragma once
// Stand-ins of the other applications a social-network login goes through,
// installed into the platform's Application for as long as they live:
//
// - WebBrowser takes "https" URLs: it loads each page (TLS verified against
//   the trusted test CA), follows http and https redirects, and when one
//   leads to a URL of another scheme, hands that URL back to this
//   application from its own identifier (kWebBrowserBundleID). A page that
//   ends without such a redirect stays shown: the user never came back.
// - PlazaApp is the social network's application. For "pzauth" and
//   "pzauth2" it answers a login request with the requesting app's own
//   "pz<client_id><local_client_id>://authorize" URL from
//   "com.plaza.Plaza", carrying the outcome the graph service's login page
//   gives (GraphService::scriptLoginOutcome) and the request's "state".
//   At the protocol versions a test installs it also takes the app bridge's
//   call URLs ("pzapi<version>://dialog/<method>?..."), records each and
//   answers by its script with a reply URL in the caller's scheme
//   ("pz<app id><suffix>://bridge/<method>?..."), sealed under the master
//   key the call carried (PlazaEnvelope) unless the script says otherwise.
//   No installed version: the bridge finds no application to call.
//
// Threads: both run on the main run loop; install and read them there.
// Calls arrive a turn after they were opened.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Url.h"
#include "platform/core/Value.h"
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
  // Takes these schemes from now on instead (and installs them again after
  // the platform's Application was reset).
  void setSchemes(std::vector<std::string> schemes);
  // A URL of one of its schemes, opened by this application.
  virtual void open(const platform::Url& url) = 0;
  // Loads `page`; `done` gets where it led (none: it stopped on a page)
  // and the last page, unless this stand-in is gone by then.
  void load(const platform::Url& page,
            std::function<void(const std::optional<platform::Url>& appUrl, const std::string& lastPage)> done);

 private:
  std::vector<std::string> schemes_;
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
  enum class Answer {
    Reply,          // the results (or error) below, sealed
    Cancel,         // the user cancelled: {"completionGesture": "cancel"}, sealed
    NoAnswer,       // the user went back without answering
    PlainReply,     // the reply without its envelope
    OtherSource,    // sealed, but delivered as if another application sent it
    TamperedReply,  // sealed, then one byte of the envelope changed
  };

  // How it answers bridge calls.
  struct Script {
    Answer answer = Answer::Reply;
    // "method_results" of the reply; for "auth3" use loginResults().
    platform::Dictionary results;
    // "error" of the reply's bridge arguments, when set.
    std::optional<platform::Dictionary> error;
    // Answers for this action ID instead of the call's.
    std::optional<std::string> actionID;
  };

  struct ReceivedCall {
    std::string url;
    std::string version;
    std::string method;
    platform::Dictionary query;       // the call URL's parameters
    platform::Dictionary bridgeArgs;  // "bridge_args", decoded
    platform::Dictionary methodArgs;  // "method_args", decoded
  };

  // An answer: the URL and the source application it comes from.
  using Deliver = std::function<void(const platform::Url& url, const std::string& sourceApplication)>;

  // Logs in on `graph`'s login page; takes bridge calls at `versions`.
  explicit PlazaApp(GraphService& graph, std::vector<std::string> versions = {});

  // Replaces the protocol versions the bridge can call; none leaves only
  // the login schemes. Installs every scheme again, so a test may call it
  // after resetting the platform's Application.
  void setInstalledVersions(std::vector<std::string> versions);
  // The answer to the next bridge calls (until changed).
  void setScript(Script script) { script_ = std::move(script); }
  // Where its answers go; the platform application's openURLFromOutside
  // unless set.
  void setDeliver(Deliver deliver) { deliver_ = std::move(deliver); }
  // The bundle ID a bridge reply's signed data names; the main bundle's
  // unless set.
  void setCallerBundleID(std::string bundleID) { callerBundleID_ = std::move(bundleID); }

  // Every login request it got, in order.
  const std::vector<std::string>& requests() const { return requests_; }
  // The URLs it answered login requests with, in order.
  const std::vector<std::string>& answers() const { return answers_; }
  // The bridge calls it got, in order.
  const std::vector<ReceivedCall>& calls() const { return calls_; }
  // The bridge replies it sent, in order.
  const std::vector<std::string>& replies() const { return replies_; }

  // "auth3" results: token, expiry in seconds since 1970 (text) and the
  // granted permissions (an array).
  static platform::Dictionary loginResults(const std::string& token, long long expires,
                                           const std::vector<std::string>& permissions);

 private:
  void open(const platform::Url& url) override;
  void logIn(const platform::Url& url);
  void answerCall(const platform::Url& url);
  void deliver(const platform::Url& url, const std::string& sourceApplication);

  GraphService& graph_;
  std::vector<std::string> versions_;
  Script script_;
  Deliver deliver_;
  std::optional<std::string> callerBundleID_;
  std::vector<std::string> requests_;
  std::vector<std::string> answers_;
  std::vector<ReceivedCall> calls_;
  std::vector<std::string> replies_;
};

}  // namespace fvtest
