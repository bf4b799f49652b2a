/*
 * Stands in for the browser and the social network's app that a login passes through.
 * InstalledApplication registers scheme handlers with the shared Application and routes each
 * opened URL to the subclass's open. It also runs LoginPageLoad fetches, whose callbacks are
 * dropped once the object is gone. WebBrowser loads http(s) URLs and either records the page it
 * stopped on or reopens the app URL a redirect led to. PlazaApp sends pzapi URLs to answerCall and
 * other URLs to logIn, which loads the graph service's login page and delivers where it ends.
 */
#include "testing/plaza/PlazaApps.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "platform/core/Json.h"
#include "platform/core/Strings.h"
#include "platform/device/Bundle.h"
#include "platform/net/UrlConnection.h"
#include "platform/runtime/RunLoop.h"
#include "platform/ui/views/Application.h"
#include "testing/plaza/PlazaEnvelope.h"

namespace fvtest {

namespace {

// Because ++hops_ counts each web redirect, the tenth is still followed and the eleventh ends the
// load with no URL.
constexpr int kMaxLoginPageRedirects = 10;
constexpr double kLoginPageTimeoutSeconds = 10;

// The app bridge's call schemes: this and the protocol version.
constexpr const char* kBridgeSchemePrefix = "pzapi";
constexpr const char* kPlazaOtherSource = "com.example.Other";

platform::Dictionary plazaJsonObject(const std::optional<std::string>& text) {
  if (!text) return {};
  auto decoded = platform::jsonDecode(*text);
  return decoded && decoded->isDictionary() ? decoded->asDictionary() : platform::Dictionary{};
}

std::string plazaJson(const platform::Dictionary& d) { return platform::jsonEncode(platform::Value(d)).value_or("{}"); }

std::optional<std::string> plazaMember(const platform::Dictionary& d, std::string_view key) {
  const platform::Value& v = d.get(key);
  return v.isString() ? std::optional(v.asString()) : std::nullopt;
}

// The check ignores case, so "HTTPS" is followed as a web redirect; every other scheme is handed
// over.
bool isWebScheme(const std::string& scheme) {
  const std::string lower = platform::toLowerAscii(scheme);
  return lower == "http" || lower == "https";
}

}  // namespace

// Must be owned by a shared_ptr before start, since start passes weak_from_this as the
// connection's delegate. Each redirect hop restarts the same object.
class LoginPageLoad : public platform::UrlConnectionDelegate, public std::enable_shared_from_this<LoginPageLoad> {
 public:
  // Where the page led to another scheme, or none; and the last page.
  using Done = std::function<void(const std::optional<platform::Url>& appUrl, const std::string& lastPage)>;

  explicit LoginPageLoad(Done done) : done_(std::move(done)) {}

  void start(const platform::Url& url) {
    current_ = url;
    response_.reset();
    platform::UrlRequest request(url, platform::UrlCachePolicy::ReloadIgnoringLocalCacheData);
    request.setTimeout(platform::Duration(kLoginPageTimeoutSeconds));
    // Replacing connection_ releases this load's hold on the previous hop's connection. The
    // connection gets only a weak reference, so loads_ is what keeps the load alive.
    connection_ = platform::UrlConnection::start(request, weak_from_this(), platform::RunLoop::main());
  }
  bool finished() const { return finished_; }

  // Redirects are looked at here, so that one to an application's scheme
  // can be handed over instead of loaded.
  std::optional<platform::UrlRequest> willSendRequest(platform::UrlConnection&, platform::UrlRequest,
                                                      const platform::HttpResponse&) override {
    // No request is returned, so the connection follows no redirect itself. didFinishLoading then
    // reads the 3xx status and Location and decides between handing the URL over and loading the
    // next hop.
    return std::nullopt;
  }
  void didReceiveResponse(platform::UrlConnection&, const platform::HttpResponse& response) override {
    response_ = response;
  }
  void didFinishLoading(platform::UrlConnection&) override {
    const auto location = response_ ? response_->header("Location") : std::nullopt;
    const int status = response_ ? response_->statusCode() : 0;
    // Anything but a 3xx with a Location, including no response at all (status 0), ends on the
    // current page.
    if (status < 300 || status >= 400 || !location) {
      finish(std::nullopt);
      return;
    }
    auto next = platform::Url::parse(*location, current_);
    if (!next) {
      finish(std::nullopt);
    } else if (!isWebScheme(next->scheme())) {
      finish(next);
    } else if (++hops_ > kMaxLoginPageRedirects) {
      finish(std::nullopt);
    } else {
      start(*next);
    }
  }
  void didFail(platform::UrlConnection&, const platform::Error&) override { finish(std::nullopt); }

 private:
  void finish(const std::optional<platform::Url>& appUrl) {
    // done_ runs at most once; loadsInFlight and the pruning in load rely on finished_.
    if (finished_) return;
    finished_ = true;
    done_(appUrl, current_.absoluteString());
  }

  Done done_;
  platform::Url current_;
  std::optional<platform::HttpResponse> response_;
  std::shared_ptr<platform::UrlConnection> connection_;
  int hops_ = 0;
  bool finished_ = false;
};

// --- What both stand-ins share.

InstalledApplication::InstalledApplication(std::vector<std::string> schemes) { setSchemes(std::move(schemes)); }

// alive_ is released first, so handlers and load callbacks still held elsewhere see their weak
// pointer expire. They then skip calling into this object while it is being destroyed.
InstalledApplication::~InstalledApplication() {
  alive_.reset();
  for (const auto& scheme : schemes_) platform::Application::sharedApplication().setUrlSchemeHandler(scheme, nullptr);
}

void InstalledApplication::setSchemes(std::vector<std::string> schemes) {
  auto& application = platform::Application::sharedApplication();
  // Previous schemes are unregistered before the new list is installed, so calling again with the
  // same list reinstalls every scheme.
  for (const auto& scheme : schemes_) application.setUrlSchemeHandler(scheme, nullptr);
  schemes_ = std::move(schemes);
  for (const auto& scheme : schemes_) {
    application.setUrlSchemeHandler(
        scheme, [this, alive = std::weak_ptr<bool>(alive_)](platform::Application&, const platform::Url& url) {
          if (alive.lock()) open(url);
        });
  }
}

std::size_t InstalledApplication::loadsInFlight() const {
  return static_cast<std::size_t>(
      std::count_if(loads_.begin(), loads_.end(), [](const auto& load) { return !load->finished(); }));
}

void InstalledApplication::load(
    const platform::Url& page,
    std::function<void(const std::optional<platform::Url>& appUrl, const std::string& lastPage)> done) {
  // Finished loads are pruned only here. loads_ therefore keeps each unfinished load, the
  // connection's delegate, alive until it reports.
  std::erase_if(loads_, [](const auto& load) { return load->finished(); });
  auto load = std::make_shared<LoginPageLoad>(
      [alive = std::weak_ptr<bool>(alive_), done = std::move(done)](const std::optional<platform::Url>& appUrl,
                                                                    const std::string& lastPage) {
        if (alive.lock()) done(appUrl, lastPage);
      });
  loads_.push_back(load);
  load->start(page);
}

// --- The browser.

WebBrowser::WebBrowser() : InstalledApplication({"https", "http"}) {}

void WebBrowser::open(const platform::Url& url) {
  opened_.push_back(url.absoluteString());
  // A URL that led to an app scheme is reopened from the browser's own bundle ID. Otherwise the
  // last page is recorded as shown, including one that failed to load.
  load(url, [this](const std::optional<platform::Url>& appUrl, const std::string& lastPage) {
    if (!appUrl) {
      shown_.push_back(lastPage);
      return;
    }
    handedBack_.push_back(appUrl->absoluteString());
    platform::Application::sharedApplication().openURLFromOutside(*appUrl, kWebBrowserBundleID);
  });
}

// --- The social network's application.

PlazaApp::PlazaApp(GraphService& graph, std::vector<std::string> versions)
    : InstalledApplication({}), graph_(graph) {
  // The base starts with no schemes; setInstalledVersions installs both the login and the bridge
  // schemes.
  setInstalledVersions(std::move(versions));
}

void PlazaApp::setInstalledVersions(std::vector<std::string> versions) {
  versions_ = std::move(versions);
  // The login schemes are always present: versions {"3"} give pzauth, pzauth2 and pzapi3.
  std::vector<std::string> schemes{"pzauth", "pzauth2"};
  for (const auto& version : versions_) schemes.push_back(kBridgeSchemePrefix + version);
  setSchemes(std::move(schemes));
}

platform::Dictionary PlazaApp::loginResults(const std::string& token, long long expires,
                                            const std::vector<std::string>& permissions) {
  platform::Array granted;
  for (const auto& p : permissions) granted.push_back(p);
  return {{"access_token", token}, {"expires", std::to_string(expires)}, {"permissions", std::move(granted)}};
}

void PlazaApp::deliver(const platform::Url& url, const std::string& sourceApplication) {
  if (deliver_) {
    deliver_(url, sourceApplication);
  } else {
    platform::Application::sharedApplication().openURLFromOutside(url, sourceApplication);
  }
}

void PlazaApp::open(const platform::Url& url) {
  // This is a prefix test on the lowercased scheme. "pzauth" and "pzauth2" do not start with
  // "pzapi", so they go to logIn.
  if (platform::toLowerAscii(url.scheme()).starts_with(kBridgeSchemePrefix)) {
    answerCall(url);
  } else {
    logIn(url);
  }
}

void PlazaApp::logIn(const platform::Url& url) {
  // Every request is recorded, including ones ignored below for another host or an empty
  // client_id.
  requests_.push_back(url.absoluteString());
  if (url.host() != "authorize") return;
  auto items = platform::parseQuery(url.query().value_or(""), platform::QueryEncoding::Form)
                   .value_or(std::vector<platform::QueryItem>{});
  std::string clientId;
  std::string suffix;
  for (const auto& item : items) {
    if (item.name == "client_id") clientId = item.value.value_or("");
    if (item.name == "local_client_id") suffix = item.value.value_or("");
  }
  if (clientId.empty()) return;
  // The application logs in on the web login page for the requesting app,
  // and answers at that app's own scheme.
  const std::string appUrl = "pz" + clientId + suffix + "://authorize";
  for (auto& item : items) {
    if (item.name == "redirect_uri") item.value = appUrl;
  }
  const auto page = platform::Url::parse(graph_.hostUrl("m", "dialog/oauth") + "?" +
                                         platform::buildQuery(items, platform::QueryEncoding::Form));
  if (!page) return;
  // The last page is ignored. A load that stops on a page delivers nothing and leaves answers()
  // unchanged.
  load(*page, [this](const std::optional<platform::Url>& answer, const std::string&) {
    if (!answer) return;
    answers_.push_back(answer->absoluteString());
    deliver(*answer, kPlazaAppBundleID);
  });
}

// --- The app bridge's calls.

void PlazaApp::answerCall(const platform::Url& url) {
  ReceivedCall call;
  call.url = url.absoluteString();
  // Strips the prefix by its length, so scheme "pzapi3" gives version "3".
  call.version = url.scheme().substr(std::string_view(kBridgeSchemePrefix).size());
  call.method = url.path().size() > 1 ? url.path().substr(1) : "";
  if (url.query()) {
    for (const auto& item : platform::parseQuery(*url.query()).value_or(std::vector<platform::QueryItem>{})) {
      call.query.set(item.name, item.value.value_or(""));
    }
  }
  call.bridgeArgs = plazaJsonObject(plazaMember(call.query, "bridge_args"));
  call.methodArgs = plazaJsonObject(plazaMember(call.query, "method_args"));
  calls_.push_back(call);

  // Copied so the whole reply follows one script even if the deliver callback calls setScript.
  const Script script = script_;
  if (script.answer == Answer::NoAnswer) return;

  const std::string appID = plazaMember(call.query, "app_id").value_or("");
  const std::string suffix = plazaMember(call.query, "scheme_suffix").value_or("");
  const std::string key = plazaMember(call.query, "cipher_key").value_or("");
  platform::Dictionary bridgeArgs{
      {"action_id", script.actionID.value_or(plazaMember(call.bridgeArgs, "action_id").value_or(""))}};
  if (const platform::Value& state = call.bridgeArgs.get("client_state"); !state.isNull()) {
    bridgeArgs.set("client_state", state);
  }
  if (script.error) bridgeArgs.set("error", *script.error);
  const platform::Dictionary results =
      script.answer == Answer::Cancel ? platform::Dictionary{{"completionGesture", "cancel"}} : script.results;
  const std::string inner =
      platform::buildQuery({{"bridge_args", plazaJson(bridgeArgs)}, {"method_results", plazaJson(results)}});

  std::string query;
  if (script.answer == Answer::PlainReply) {
    query = inner + "&" + platform::buildQuery({{"version", call.version}});
  } else {
    // An explicit bundle ID, even an empty one, overrides the main bundle's CFBundleIdentifier.
    // With neither, the first field of the signed data is empty.
    std::string bundleID = callerBundleID_.value_or("");
    if (!callerBundleID_) {
      const auto id = platform::Bundle::main().objectForInfoDictionaryKey("CFBundleIdentifier");
      if (id.isString()) bundleID = id.asString();
    }
    const std::string signedData = platform::join({bundleID, appID, "bridge", call.method, call.version}, ":");
    auto sealed = PlazaEnvelope::seal(key, inner, signedData);
    // A failed seal sends nothing: the call appears in calls(), but replies() does not grow.
    if (!sealed) return;
    if (script.answer == Answer::TamperedReply) {
      auto raw = *PlazaEnvelope::decodeBase64(*sealed);
      // Flipping bit 0x40 of the last decoded byte corrupts the envelope while the re-encoded text
      // stays valid base64.
      raw[raw.size() - 1] = static_cast<char>(raw[raw.size() - 1] ^ 0x40);
      sealed = PlazaEnvelope::encodeBase64(raw);
    }
    query = platform::buildQuery({{"version", call.version}, {"cipher", *sealed}});
  }
  const std::string reply = "pz" + appID + suffix + "://bridge/" + call.method + "?" + query;
  replies_.push_back(reply);
  const auto replyUrl = platform::Url::parse(reply);
  if (!replyUrl) return;
  const std::string source = script.answer == Answer::OtherSource ? kPlazaOtherSource : kPlazaAppBundleID;
  deliver(*replyUrl, source);
}

}  // namespace fvtest
