#pragma once
// Test support for the social-network client's app bridge, dialogs and
// views (not part of the library): a fixture with the social network's
// application (PlazaApp) installed at the newest version and the graph
// service running, this application registered as "123" with the reply
// scheme "pz123", and replies handed to the open-URL entry with a recording
// fallback handler; a screen of a chosen scale for the length of a scope.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/device/Bundle.h"
#include "platform/media/Bitmap.h"
#include "platform/media/Image.h"
#include "platform/device/Device.h"
#include "platform/ui/views/Application.h"
#include "platform/ui/driver/UiDriver.h"
#include "platform/ui/navigation/ViewController.h"
#include "platform/ui/views/WebView.h"
#include "platform/ui/views/Window.h"
#include "platform/ui/UiTestSupport.h"
#include "platform/ui/views/Screen.h"
#include "platform/ui/tables/TableView.h"
#include "platform/ui/driver/UiDriver.h"
#include "platform/ui/UiTestSupport.h"
#include "platform/ui/navigation/ViewController.h"
#include "social/session/PZAccessTokenData.h"
#include "social/graph/PZGraphObject.h"
#include "social/session/PZSessionTokenCachingStrategy.h"
#include "social/base/PZSettings.h"
#include "social/base/PZUtility.h"
#include "social/SocialTestSupport.h"
#include "social/views/PZAppBridge.h"
#include "social/session/PZAppCall.h"
#include "social/views/PZGraphObjectTableDataSource.h"
#include "social/views/PZDialog.h"
#include "social/views/PZProfilePictureView.h"
#include "testing/plaza/PlazaApps.h"

namespace fvtest {

// The code of the call's error; 0 without one.
inline long codeOf(const std::shared_ptr<fv::PZAppCall>& call) {
  return call && call->error() ? call->error()->code() : 0;
}

class PlazaAppClientTest : public GraphServiceClientTest {
 protected:
  void SetUp() override {
    GraphServiceClientTest::SetUp();
    platform::Application::sharedApplication().reset();
    plaza.setInstalledVersions({"20131219"});
    fv::PZSettings::setDefaultAppID("123");
    fv::PZSettings::setDefaultDisplayName("Plaza Test App");
    platform::Bundle::main().setInfoDictionary(
        {{"CFBundleIdentifier", "com.example.ferro"},
         {"CFBundleURLTypes", platform::Value::array({platform::Value::dictionary(
                                  {{"CFBundleURLSchemes", platform::Value::array({"pz123"})}})})}});
    plaza.setDeliver([this](const platform::Url& url, const std::string& source) {
      taken.push_back(fv::PZAppCall::handleOpenURL(
          url, source, nullptr, [this](const std::shared_ptr<fv::PZAppCall>& call) { fallbackCalls.push_back(call); }));
    });
  }
  void TearDown() override {
    platform::Application::sharedApplication().reset();
    GraphServiceClientTest::TearDown();
  }

  // Sends a dialog call through the bridge and lets the application answer.
  std::shared_ptr<fv::PZAppCall> send(const std::string& method, platform::Dictionary arguments,
                                      std::optional<platform::Dictionary> clientState = std::nullopt,
                                      const std::string& version = "20131219") {
    auto call = fv::PZAppCall::create();
    auto data = std::make_shared<fv::PZDialogsData>(method, std::move(arguments));
    data->setClientState(std::move(clientState));
    call->setDialogData(data);
    fv::PZAppBridge::sharedInstance()->dispatchDialogAppCall(
        call, version, nullptr, [this](const std::shared_ptr<fv::PZAppCall>& done) { completed.push_back(done); });
    settle();
    settle();
    return call;
  }

  PlazaApp plaza{graph};
  std::vector<bool> taken;
  std::vector<std::shared_ptr<fv::PZAppCall>> fallbackCalls;
  std::vector<std::shared_ptr<fv::PZAppCall>> completed;
};

// The main screen at `scale` pixels a point while it lives, with the
// client's and the views' scale readings taken afresh on entry and exit.
class ScopedScreenScale {
 public:
  explicit ScopedScreenScale(double scale) : previous_(platform::Screen::main().scale()) { apply(scale); }
  ~ScopedScreenScale() { apply(previous_); }
  ScopedScreenScale(const ScopedScreenScale&) = delete;
  ScopedScreenScale& operator=(const ScopedScreenScale&) = delete;

 private:
  static void apply(double scale) {
    platform::Screen::main().setScale(scale);
    fv::PZUtility::reset();
    fv::PZProfilePictureView::resetScreenScale();
  }
  double previous_;
};

// A token of `userId`'s for `appId` (permission "email", an hour left) in
// the secure store, as an earlier run of the application left it.
inline void cacheGraphToken(GraphService& graph, const platform::Clock& clock, const std::string& userId,
                            const std::string& appId) {
  const std::string token = graph.issueToken(userId, appId, {"email"});
  auto data = fv::PZAccessTokenData::createTokenFromString(token, std::vector<std::string>{"email"},
                                                           clock.now().addingSeconds(3600),
                                                           fv::PZSessionLoginType::PlazaApplication, clock.now());
  fv::PZSessionTokenCachingStrategy::defaultInstance()->cachePZAccessTokenData(*data);
}

// --- Graph-object tables.

// A grey picture of that many pixels.
inline platform::Image greyPicture(int width, int height) {
  auto bitmap = platform::Bitmap::create(width, height);
  std::fill(bitmap->data(), bitmap->data() + bitmap->bytesPerRow() * height, std::uint8_t{0x80});
  return platform::Image(std::move(*bitmap));
}
inline std::string greyPng(int width, int height) {
  const auto bytes = greyPicture(width, height).pngData();
  return std::string(bytes->begin(), bytes->end());
}

// A graph object of a user: id and name, and first and last name from the
// name's first and last word.
inline std::shared_ptr<fv::PZGraphObject> graphUser(const std::string& id, const std::string& name) {
  platform::Dictionary user{{"id", id}, {"name", name}};
  const auto space = name.find(' ');
  user.set("first_name", name.substr(0, space));
  if (space != std::string::npos) user.set("last_name", name.substr(name.rfind(' ') + 1));
  return fv::PZGraphObject::initWrappingDictionary(std::move(user));
}

inline platform::Array graphUsers(const std::vector<std::string>& names) {
  platform::Array users;
  for (std::size_t i = 0; i < names.size(); ++i) users.push_back(graphUser(std::to_string(i + 1), names[i])->jsonValue());
  return users;
}

// Makes users of these names (ids "2001" on) the friends of `userId`.
inline void befriend(GraphService& graph, const std::string& userId, const std::vector<std::string>& names) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < names.size(); ++i) {
    ids.push_back(std::to_string(2001 + i));
    graph.addUser({ids.back(), names[i]});
  }
  graph.addUser({userId, "Ada"}, ids);
}

// Titles items by "name", suffixes by "last_name", pictures by "picture";
// counts what it was asked.
class NameTitles : public fv::PZGraphObjectViewControllerDelegate {
 public:
  std::string titleOfItem(fv::PZGraphObjectTableDataSource&, const fv::PZGraphObjectRef& item) override {
    const auto name = item->objectForKey("name");
    return name.isString() ? name.asString().str() : std::string();
  }
  std::optional<std::string> titleSuffixOfItem(fv::PZGraphObjectTableDataSource&,
                                               const fv::PZGraphObjectRef& item) override {
    const auto last = item->objectForKey("last_name");
    return last.isString() ? std::optional<std::string>(last.asString()) : std::nullopt;
  }
  std::optional<std::string> pictureUrlOfItem(fv::PZGraphObjectTableDataSource&,
                                              const fv::PZGraphObjectRef& item) override {
    ++pictureQuestions;
    const auto picture = item->objectForKey("picture");
    return picture.isString() ? std::optional<std::string>(picture.asString()) : std::nullopt;
  }
  bool filterIncludesItem(fv::PZGraphObjectTableDataSource&, const fv::PZGraphObjectRef& item) override {
    const auto id = item->objectForKey("id");
    return !(id.isString() && hidden.count(id.asString()));
  }
  std::set<std::string> hidden;
  int pictureQuestions = 0;
};

// A full-screen table on the one screen of an application the driver runs,
// against the graph service.
class GraphObjectTableTest : public GraphServiceClientTest {
 protected:
  ScopedScreenScale screen{2.0};
  std::unique_ptr<platform::UiDriver> driver;
  std::shared_ptr<SingleScreenApp<platform::ViewController>> app;
  std::shared_ptr<platform::TableView> table;

  void SetUp() override {
    GraphServiceClientTest::SetUp();
    driver = std::make_unique<platform::UiDriver>();
    app = std::make_shared<SingleScreenApp<platform::ViewController>>();
    ASSERT_TRUE(driver->launch(app));
    table = std::make_shared<platform::TableView>(app->screen->view()->bounds());
    app->screen->view()->addSubview(table);
  }
  void TearDown() override {
    driver.reset();
    GraphServiceClientTest::TearDown();
  }
};

// For the web dialogs: the graph service's mobile-web host, one screen of
// an application the driver runs, the application's id "123", a phone.
class WebDialogClientTest : public GraphServiceClientTest {
 protected:
  using Screen = SingleScreenApp<platform::ViewController>;

  ScopedScreenScale screen{2.0};
  std::unique_ptr<platform::UiDriver> driver;
  std::shared_ptr<Screen> app;

  void SetUp() override {
    GraphServiceClientTest::SetUp();
    fv::PZSettings::setDefaultAppID(std::string("123"));
    driver = std::make_unique<platform::UiDriver>();
    app = std::make_shared<Screen>();
    ASSERT_TRUE(driver->launch(app));
  }
  void TearDown() override {
    driver.reset();
    platform::Device::current().setUserInterfaceIdiom(platform::InterfaceIdiom::Phone);
    GraphServiceClientTest::TearDown();
  }

  // The dialog up in the key window, if any.
  std::shared_ptr<fv::PZDialog> shownDialog() const {
    auto window = driver->keyWindow();
    if (!window) return nullptr;
    for (const auto& view : window->subviews()) {
      for (const auto& inner : view->subviews()) {
        if (auto dialog = std::dynamic_pointer_cast<fv::PZDialog>(inner)) return dialog;
      }
    }
    return nullptr;
  }
  // The login page breaks off mid-body, every time it is asked for (a
  // reused connection may be retried).
  void breakOffLoginPage() {
    graph.server()
        .route("GET", PathMatch::exact("/dialog/oauth"),
               [](ServerRequest&, ServerResponse& response) {
                 response.setStatus(200);
                 response.setBody("<html><body>Log in</body></html>", "text/html");
               })
        .cutNext(0, 3);
  }
  // Waits in real time until the dialog's page has loaded.
  static bool pageLoaded(const fv::PZDialog& dialog) {
    return runMainLoopUntil([&] { return !dialog.webView()->isLoading() && !dialog.webView()->title().empty(); });
  }
};

}  // namespace fvtest
