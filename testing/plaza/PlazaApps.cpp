#include "testing/plaza/PlazaApps.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "platform/core/Strings.h"
#include "platform/net/UrlConnection.h"
#include "platform/runtime/RunLoop.h"
#include "platform/ui/Application.h"

namespace fvtest {

namespace {

constexpr int kMaxLoginPageRedirects = 10;
constexpr double kLoginPageTimeoutSeconds = 10;

bool isWebScheme(const std::string& scheme) {
  const std::string lower = platform::toLowerAscii(scheme);
  return lower == "http" || lower == "https";
}

}  // namespace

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
    connection_ = platform::UrlConnection::start(request, weak_from_this(), platform::RunLoop::main());
  }
  bool finished() const { return finished_; }

  // Redirects are looked at here, so that one to an application's scheme
  // can be handed over instead of loaded.
  std::optional<platform::UrlRequest> willSendRequest(platform::UrlConnection&, platform::UrlRequest,
                                                      const platform::HttpResponse&) override {
    return std::nullopt;
  }
  void didReceiveResponse(platform::UrlConnection&, const platform::HttpResponse& response) override {
    response_ = response;
  }
  void didFinishLoading(platform::UrlConnection&) override {
    const auto location = response_ ? response_->header("Location") : std::nullopt;
    const int status = response_ ? response_->statusCode() : 0;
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

InstalledApplication::InstalledApplication(std::vector<std::string> schemes) : schemes_(std::move(schemes)) {
  for (const auto& scheme : schemes_) {
    platform::Application::sharedApplication().setUrlSchemeHandler(
        scheme, [this, alive = std::weak_ptr<bool>(alive_)](platform::Application&, const platform::Url& url) {
          if (alive.lock()) open(url);
        });
  }
}

InstalledApplication::~InstalledApplication() {
  alive_.reset();
  for (const auto& scheme : schemes_) platform::Application::sharedApplication().setUrlSchemeHandler(scheme, nullptr);
}

std::size_t InstalledApplication::loadsInFlight() const {
  return static_cast<std::size_t>(
      std::count_if(loads_.begin(), loads_.end(), [](const auto& load) { return !load->finished(); }));
}

void InstalledApplication::load(
    const platform::Url& page,
    std::function<void(const std::optional<platform::Url>& appUrl, const std::string& lastPage)> done) {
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

PlazaApp::PlazaApp(GraphService& graph) : InstalledApplication({"pzauth", "pzauth2"}), graph_(graph) {}

void PlazaApp::open(const platform::Url& url) {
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
  load(*page, [this](const std::optional<platform::Url>& answer, const std::string&) {
    if (!answer) return;
    answers_.push_back(answer->absoluteString());
    platform::Application::sharedApplication().openURLFromOutside(*answer, kPlazaAppBundleID);
  });
}

}  // namespace fvtest
