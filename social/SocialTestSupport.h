#pragma once
// Test support for the social-network client (not part of the library).

#include <chrono>
#include <deque>
#include <functional>
#include <thread>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/Clock.h"
#include "platform/core/Error.h"
#include "platform/core/Value.h"
#include "platform/device/AccountStore.h"
#include "platform/device/Bundle.h"
#include "platform/device/Provider.h"
#include "platform/runtime/Dispatch.h"
#include "platform/runtime/RunLoop.h"
#include "platform/storage/Sandbox.h"
#include "platform/ui/controls/Pasteboard.h"
#include "social/base/PZDynamicFrameworkLoader.h"
#include "social/base/PZLogger.h"
#include "social/base/PZSettings.h"
#include "social/base/PZTask.h"
#include "social/base/PZUtility.h"
#include "social/appevents/PZAppEvents.h"
#include "social/cache/PZDataDiskCache.h"
#include "social/base/PZSessionlessRequest.h"
#include "social/session/PZAccessTokenData.h"
#include "social/session/PZDialogServices.h"
#include "social/session/PZSession.h"
#include "social/session/PZSessionTokenCachingStrategy.h"
#include "social/session/PZSystemAccountStoreAdapter.h"
#include "social/views/PZAppBridge.h"
#include "social/views/PZDialogs.h"
#include "testing/TestCertificates.h"
#include "testing/plaza/GraphService.h"

namespace fvtest {

// How long a test waits in real time for work on other threads.
inline const platform::Duration kSocialPatience{10.0};

// Waits in real time (whatever clock is installed), at most `patience`,
// until `task` has completed; answers whether it did.
inline bool awaitCompletion(const std::shared_ptr<fv::PZTask>& task, platform::Duration patience = kSocialPatience) {
  struct Flag {
    std::mutex mutex;
    platform::Condition condition;
    bool done = false;
  };
  auto flag = std::make_shared<Flag>();
  task->dependentTaskWithBlock([flag](const std::shared_ptr<fv::PZTask>&) {
    std::lock_guard lock(flag->mutex);
    flag->done = true;
    flag->condition.notifyAll();
    return platform::Value();
  });
  std::unique_lock lock(flag->mutex);
  return flag->condition.waitFor(lock, patience, [&] { return flag->done; }, *platform::Clock::system());
}

// Runs the main loop (never moving the clock, so a manual clock may be
// installed) until `done` holds, for at most `patience` of real time: for
// answers that servers and other threads post back.
inline bool runMainLoopUntil(const std::function<bool()>& done, platform::Duration patience = kSocialPatience) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(patience);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (platform::RunLoop::main()->runOnce(platform::Duration(0)) != platform::RunLoop::RunResult::Handled) {
      std::this_thread::yield();
    }
  }
  return true;
}

// "name: reason" of the platform exception `call` raises, or "" when it
// raises none.
template <class F>
std::string raised(F&& call) {
  try {
    call();
  } catch (const platform::Exception& e) {
    return e.name() + ": " + e.reason();
  }
  return "";
}

// An app event as a buffer holds it: its name, its whole dictionary, the
// caller's parameters alone (the members not starting with "_"), and
// whether the client logged it implicitly.
struct BufferedAppEvent {
  std::string name;
  platform::Dictionary event;
  platform::Dictionary parameters;
  bool implicit = false;
};

// The events logged for `session` that wait in the buffers app events fill
// for it: the session's own, then the anonymous and app-token sessions of
// its app id; in each, in flight first, then accumulated.
inline std::vector<BufferedAppEvent> bufferedAppEvents(const std::shared_ptr<fv::PZSession>& session) {
  auto events = fv::PZAppEvents::singleton();
  std::vector<std::shared_ptr<fv::PZSession>> sessions{session, events->anonymousSession(session->appID()),
                                                       events->appAuthSession(session->appID())};
  std::vector<BufferedAppEvent> out;
  for (const auto& holder : sessions) {
    if (!holder) continue;
    platform::Array records = holder->appEventsState()->inFlightEvents();
    for (auto& record : holder->appEventsState()->accumulatedEvents()) records.push_back(record);
    for (const auto& record : records) {
      BufferedAppEvent event;
      event.event = record["event"].asDictionary();
      event.name = event.event.get("_eventName").isString() ? event.event.get("_eventName").asString() : "";
      for (const auto& [key, value] : event.event) {
        if (!key.starts_with("_")) event.parameters.set(key, value);
      }
      event.implicit = record["isImplicit"].asBool();
      out.push_back(std::move(event));
    }
  }
  return out;
}

// The social-network client as a new process finds it, for the length of a
// scope: settings, logger, loader, utility state and app events (a new
// shared instance on next use) reset on entry and on exit, no active
// session, the default dialog services, a temporary sandbox current (fresh preferences and secure
// store), an empty main-bundle info dictionary and no attribution
// pasteboard, and no shared system account store adapter or data cache.
class ScopedFreshSocialClient {
 public:
  ScopedFreshSocialClient() { resetAll(); }
  ~ScopedFreshSocialClient() { resetAll(); }
  ScopedFreshSocialClient(const ScopedFreshSocialClient&) = delete;
  ScopedFreshSocialClient& operator=(const ScopedFreshSocialClient&) = delete;

 private:
  static void resetAll() {
    fv::PZSettings::reset();
    fv::PZLogger::reset();
    fv::PZDynamicFrameworkLoader::reset();
    fv::PZUtility::reset();
    fv::PZAppEvents::reset();
    fv::PZSession::reset();
    fv::PZSystemAccountStoreAdapter::setSharedInstance(nullptr);
    fv::PZDataDiskCache::setSharedCache(nullptr);
    fv::PZDialogServices::setCurrent(nullptr);
    fv::PZAppBridge::reset();
    platform::Bundle::main().setInfoDictionary({});
    platform::Pasteboard::remove(fv::kPZAttributionPasteboardName);
  }

  platform::ScopedTemporarySandbox sandbox_;
};

// Stands in for the graph API while it lives: every sessionless graph
// request is recorded and kept pending until the test answers it, oldest
// first, with a reply or an error.
class ScriptedGraphRequests {
 public:
  ScriptedGraphRequests()
      : previous_(fv::setSessionlessGraphRequestFunction(
            [this](const fv::PZSessionlessGraphRequest& request, fv::PZGraphRequestHandler handler) {
              std::lock_guard lock(mutex_);
              requests_.push_back(request);
              pending_.push_back(std::move(handler));
            })) {}
  ~ScriptedGraphRequests() { fv::setSessionlessGraphRequestFunction(std::move(previous_)); }
  ScriptedGraphRequests(const ScriptedGraphRequests&) = delete;
  ScriptedGraphRequests& operator=(const ScriptedGraphRequests&) = delete;

  std::vector<fv::PZSessionlessGraphRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t pendingCount() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
  }
  // Completes the oldest pending request; false when none is pending.
  bool answer(const platform::Value& result) { return complete(result, std::nullopt); }
  bool fail(const platform::Error& error) { return complete(platform::Value(), error); }

 private:
  bool complete(const platform::Value& result, const std::optional<platform::Error>& error) {
    fv::PZGraphRequestHandler handler;
    {
      std::lock_guard lock(mutex_);
      if (pending_.empty()) return false;
      handler = std::move(pending_.front());
      pending_.pop_front();
    }
    handler(result, error);
    return true;
  }

  mutable std::mutex mutex_;
  std::vector<fv::PZSessionlessGraphRequest> requests_;
  std::deque<fv::PZGraphRequestHandler> pending_;
  fv::PZSessionlessGraphRequestFunction previous_;
};

// A session whose login methods record each call and answer as scripted,
// standing in for the login flows: the strategies and the session's entry
// points are tested against it.
class RecordingLoginSession : public fv::PZSession {
 public:
  struct Call {
    std::string method;
    platform::Dictionary arguments;
  };

  static std::shared_ptr<RecordingLoginSession> create(
      std::optional<std::string> appID = std::string("123"), std::optional<Permissions> permissions = std::nullopt,
      std::shared_ptr<fv::PZSessionTokenCachingStrategy> cache = nullptr,
      std::optional<std::string> urlSchemeSuffix = std::nullopt,
      fv::PZSessionDefaultAudience audience = fv::PZSessionDefaultAudience::None) {
    return makeSession<RecordingLoginSession>(std::move(appID), std::move(permissions), audience,
                                              std::move(urlSchemeSuffix), std::move(cache));
  }

  RecordingLoginSession(std::optional<std::string> appID, std::optional<Permissions> permissions,
                        fv::PZSessionDefaultAudience audience, std::optional<std::string> urlSchemeSuffix,
                        std::shared_ptr<fv::PZSessionTokenCachingStrategy> cache)
      : PZSession(std::move(appID), std::move(permissions), audience, std::move(urlSchemeSuffix), std::move(cache)) {}

  // What the methods answer.
  bool opensApplication = false;
  bool opensSafari = false;
  std::shared_ptr<fv::PZAppCall> nativeCall;
  bool handlesCallbacks = false;
  // Runs in place of a retried attempt, when set.
  std::function<void(fv::PZAppSettingsFetch)> onRetry;

  std::vector<Call> calls() const {
    std::lock_guard lock(callsMutex_);
    return calls_;
  }
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& call : calls()) out.push_back(call.method);
    return out;
  }

  void retryableAuthorizeWithPermissions(const Permissions& permissions, fv::PZSessionDefaultAudience audience,
                                         fv::PZLoginMethods methods, fv::PZAuthorizeKind kind,
                                         fv::PZAppSettingsFetch fetch) override {
    record("retryableAuthorize", {{"permissions", join(permissions)},
                                  {"audience", static_cast<int>(audience)},
                                  {"systemAccount", methods.systemAccount},
                                  {"plazaApp", methods.plazaApp},
                                  {"safari", methods.safari},
                                  {"webView", methods.webView},
                                  {"reauthorize", kind == fv::PZAuthorizeKind::Reauthorize},
                                  {"canFetchAppSettings", fetch == fv::PZAppSettingsFetch::Allowed}});
    if (onRetry) {
      onRetry(fetch);
    } else {
      PZSession::retryableAuthorizeWithPermissions(permissions, audience, methods, kind, fetch);
    }
  }
  void authorizeUsingSystemAccountStore(const Permissions& permissions, fv::PZSessionDefaultAudience audience,
                                        fv::PZAuthorizeKind kind) override {
    record("systemAccount", {{"permissions", join(permissions)},
                             {"audience", static_cast<int>(audience)},
                             {"reauthorize", kind == fv::PZAuthorizeKind::Reauthorize}});
  }
  std::shared_ptr<fv::PZAppCall> authorizeUsingPlazaNativeLogin(const Permissions& permissions,
                                                                fv::PZSessionDefaultAudience audience,
                                                                const platform::Dictionary& clientState) override {
    record("native", {{"permissions", join(permissions)},
                      {"audience", static_cast<int>(audience)},
                      {"clientState", clientState}});
    return nativeCall;
  }
  bool authorizeUsingPlazaApplication(platform::Dictionary& webParams) override {
    record("application", webParams);
    return opensApplication;
  }
  bool authorizeUsingSafari(platform::Dictionary& webParams) override {
    record("safari", webParams);
    return opensSafari;
  }
  void authorizeUsingLoginDialog(platform::Dictionary& webParams) override { record("loginDialog", webParams); }
  bool handleAuthorizationCallbacks(const std::optional<std::string>& accessToken,
                                    const platform::Dictionary& params, fv::PZSessionLoginType loginType) override {
    record("callbacks", {{"accessToken", accessToken ? platform::Value(*accessToken) : platform::Value()},
                         {"params", params},
                         {"loginType", static_cast<int>(loginType)}});
    return handlesCallbacks;
  }

  // The session's own steps, for tests.
  using PZSession::callReauthorizeHandlerAndClearState;
  using PZSession::setAuthLogger;
  using PZSession::setReauthorizeHandler;
  using PZSession::transitionAndCallHandlerWithState;
  using PZSession::transitionToState;

 protected:
  std::string className() const override { return "RecordingLoginSession"; }

 private:
  static std::string join(const Permissions& permissions) {
    std::string out;
    for (const auto& permission : permissions) out += (out.empty() ? "" : ",") + permission;
    return out;
  }
  void record(std::string method, platform::Dictionary arguments) {
    std::lock_guard lock(callsMutex_);
    calls_.push_back({std::move(method), std::move(arguments)});
  }

  mutable std::mutex callsMutex_;
  std::vector<Call> calls_;
};

// A scripted app bridge and native login dialog, installed as the dialog
// services while it lives. The bridge records the URLs handed to it and
// answers `takesURLs`; `callsFallback` makes it call the fallback handler
// first. The native dialog answers `nativeCall` and keeps the handler.
class ScriptedDialogServices : public fv::PZDialogServices {
 public:
  struct OpenedURL {
    std::string url;
    std::string sourceApplication;
    std::shared_ptr<fv::PZSession> session;
  };

  class Bridge : public fv::PZAppBridge {
   public:
    bool handleOpenURL(const platform::Url& url, const std::string& sourceApplication,
                       const std::shared_ptr<fv::PZSession>& session,
                       const fv::PZAppCallHandler& fallbackHandler) override {
      opened.push_back({url.absoluteString(), sourceApplication, session});
      if (callsFallback && fallbackHandler) fallbackHandler(nullptr);
      return takesURLs;
    }
    void handleDidBecomeActive() override { ++activations; }

    bool takesURLs = false;
    bool callsFallback = false;
    std::vector<OpenedURL> opened;
    int activations = 0;
  };

  ScriptedDialogServices() = default;
  ScriptedDialogServices(const ScriptedDialogServices&) = delete;
  ScriptedDialogServices& operator=(const ScriptedDialogServices&) = delete;

  // Installs a new instance until the returned guard goes.
  static std::shared_ptr<ScriptedDialogServices> install() {
    auto services = std::make_shared<ScriptedDialogServices>();
    fv::PZDialogServices::setCurrent(services);
    return services;
  }

  std::shared_ptr<fv::PZSessionAppBridge> appBridge() override { return bridge; }
  std::shared_ptr<fv::PZAppCall> presentLoginDialog(const fv::PZLoginDialogParams& params,
                                                    const platform::Dictionary& clientState,
                                                    fv::PZAppCallHandler handler) override {
    loginArguments.push_back(params.methodArgs());
    loginClientStates.push_back(clientState);
    loginHandler = std::move(handler);
    return nativeCall;
  }

  const std::shared_ptr<Bridge> bridge = std::make_shared<Bridge>();
  std::shared_ptr<fv::PZAppCall> nativeCall;
  std::vector<platform::Dictionary> loginArguments;
  std::vector<platform::Dictionary> loginClientStates;
  fv::PZAppCallHandler loginHandler;
};

// An app call that carries only its identifier (and, when set, an error
// and results).
class ScriptedAppCall : public fv::PZAppCall {
 public:
  explicit ScriptedAppCall(std::string id) : id_(std::move(id)) {}
  std::string ID() const override { return id_; }
  std::optional<platform::Error> error() const override { return error_; }
  std::shared_ptr<fv::PZDialogsData> dialogData() const override {
    if (!results_) return nullptr;
    struct Data : fv::PZDialogsData {
      platform::Dictionary results_;
      std::optional<platform::Dictionary> results() const override { return results_; }
    };
    auto data = std::make_shared<Data>();
    data->results_ = *results_;
    return data;
  }
  void setError(platform::Error error) { error_ = std::move(error); }
  void setResults(platform::Dictionary results) { results_ = std::move(results); }

 private:
  std::string id_;
  std::optional<platform::Error> error_;
  std::optional<platform::Dictionary> results_;
};

// The device's system accounts with the "Accounts" framework present, for
// the length of a scope: the current sandbox's store, answering on its own
// thread as the platform's does, knows the social network's account type.
// Make it after the sandbox (ScopedFreshSocialClient) it belongs to.
class ScopedSystemAccounts {
 public:
  ScopedSystemAccounts()
      : store_(platform::AccountStore::standard()),
        installed_(platform::systemAccountStoreProvider(), [store = store_] { return store; }) {
    store_->setAnswerDelivery(platform::AccountStore::AnswerDelivery::StoreThread);
    store_->addAccountType(platform::kAccountTypeIdentifierPlaza, "Plaza");
    fv::PZDynamicFrameworkLoader::reset();
  }
  ~ScopedSystemAccounts() { fv::PZDynamicFrameworkLoader::reset(); }
  ScopedSystemAccounts(const ScopedSystemAccounts&) = delete;
  ScopedSystemAccounts& operator=(const ScopedSystemAccounts&) = delete;

  const std::shared_ptr<platform::AccountStore>& store() const { return store_; }

 private:
  std::shared_ptr<platform::AccountStore> store_;
  platform::ScopedProvider<std::shared_ptr<platform::AccountStore>> installed_;
};

// How a session of GraphServiceClientTest is opened.
struct GraphSessionOptions {
  std::string appID = "123";
  fv::PZSessionLoginType loginType = fv::PZSessionLoginType::PlazaApplication;
  // How long ago the token was refreshed and its permissions read: past a
  // day the session asks for an extension and a permission refresh.
  double tokenRefreshedAgo = 0;
  double permissionsReadAgo = 0;
  std::vector<std::string> permissions = {"email"};
  std::shared_ptr<fv::PZSessionTokenCachingStrategy> cache = fv::PZSessionTokenCachingStrategy::nullCacheInstance();
};

// For tests that send graph requests: a fresh client on a manual clock
// whose social network is the graph service stand-in (TLS on loopback),
// which knows one user. Sessions open on tokens the stand-in issued.
class GraphServiceClientTest : public ::testing::Test {
 protected:
  static constexpr const char* kGraphUserId = "1001";

  ScopedFreshSocialClient fresh;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  platform::ScopedClock useClock{clock};
  TestCertificateAuthority authority;
  GraphService graph{authority};

  void SetUp() override {
    fv::PZSettings::setPlazaDomain(graph.domain());
    fv::PZSettings::setShouldAutoPublishInstall(false);
    graph.addUser({kGraphUserId, "Ada"});
  }
  // App events that a change of session flushed must be answered, and the
  // cache writes on its own queues must be done, before the stand-in and the
  // sandbox go.
  void TearDown() override {
    runMainLoopUntil([] { return fv::PZAppEvents::requestsUnderWay() == 0; });
    fv::PZDataDiskCache::sharedCache()->waitUntilIdle();
  }

  // Opens `session` on a fresh token of the user for the session's app.
  template <class S>
  std::shared_ptr<S> opened(std::shared_ptr<S> session, const GraphSessionOptions& options,
                            std::string* token = nullptr) {
    const std::string issued = graph.issueToken(kGraphUserId, session->appID(), options.permissions);
    if (token) *token = issued;
    const platform::Date now = clock->now();
    EXPECT_TRUE(session->openFromAccessTokenData(
        fv::PZAccessTokenData::createTokenFromString(issued, options.permissions,
                                                     now.addingSeconds(3600), options.loginType,
                                                     now.addingSeconds(-options.tokenRefreshedAgo),
                                                     now.addingSeconds(-options.permissionsReadAgo)),
        nullptr));
    return session;
  }
  std::shared_ptr<fv::PZSession> openSession(const GraphSessionOptions& options, std::string* token = nullptr) {
    return opened(fv::PZSession::create(options.appID, std::nullopt, std::nullopt, options.cache), options, token);
  }
  std::shared_ptr<fv::PZSession> openSession() { return openSession(GraphSessionOptions{}); }

  // Lets whatever was still due on the main queue run.
  static void settle() {
    bool done = false;
    platform::DispatchQueue::main()->async([&] { done = true; });
    runMainLoopUntil([&] { return done; });
  }
};

}  // namespace fvtest
