/*
 * Exercises PZSession through its public surface: creation and loading of a cached token, opening
 * and closing, the full transition table, the order of property changes and notifications, timing
 * of token extension and permission refresh, thread affinity, URL handling and re-authorisation.
 * Each test runs with a fresh social client, app ID "123", auto-publish off and a manual clock
 * installed as the current clock, so time moves only when a test advances it. sessionIn builds
 * recording sessions in a given state through allowed transitions with the no-op cache. Tests that
 * use the default cache share its stored entries and clear them wherever they go on.
 */
#include "social/session/PZSession.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "platform/core/Clock.h"
#include "platform/core/Log.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/runtime/RunLoop.h"
#include "social/base/PZError.h"
#include "social/base/PZSettings.h"
#include "social/SocialTestSupport.h"
#include "social/session/PZSessionTokenCachingStrategy.h"
#include "social/session/PZSessionUtility.h"

namespace fv {
namespace {

using fvtest::RecordingLoginSession;
using platform::Date;
using platform::Duration;
using platform::Value;
using S = PZSessionState;

// Every record uses this token text, and the description tests check that it never appears in
// output.
constexpr const char* kSessionToken = "EAAB-session-secret";

// One captured state-handler call: the state it was given and its optional error.
struct HandlerCall {
  S state;
  std::optional<platform::Error> error;
};

class PZSessionTest : public ::testing::Test {
 protected:
  // The constructor body runs after every member is built, so these process-wide settings apply to
  // the fresh client that `fresh` sets up.
  PZSessionTest() {
    PZSettings::setShouldAutoPublishInstall(false);
    PZSettings::setDefaultAppID("123");
  }

  fvtest::ScopedFreshSocialClient fresh;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  // Members are built in declaration order, so `clock` exists when ScopedClock takes it; the scope
  // then keeps it current for the whole test.
  platform::ScopedClock useClock{clock};
  std::vector<HandlerCall> handlerCalls;

  Date now() const { return clock->now(); }

  PZSession::StateHandler recordingHandler() {
    // Captures `this`, so a handler must not be called after the fixture is gone.
    return [this](const std::shared_ptr<PZSession>&, S state, const std::optional<platform::Error>& error) {
      handlerCalls.push_back({state, error});
    };
  }

  std::shared_ptr<PZAccessTokenData> record(PZSessionLoginType type = PZSessionLoginType::PlazaApplication,
                                            std::vector<std::string> permissions = {"email"},
                                            std::optional<Date> refreshDate = std::nullopt) {
    // Expires an hour after the current clock time; the refresh date defaults to now, and a test
    // passes an earlier one to age the token.
    return PZAccessTokenData::createTokenFromString(kSessionToken, std::move(permissions), now().addingSeconds(3600), type,
                                                    refreshDate.value_or(now()));
  }

  // A recording session (no cache) brought to `state` by allowed moves.
  std::shared_ptr<RecordingLoginSession> sessionIn(S state) {
    // The no-op cache keeps these transitions away from the shared default cache.
    auto session = RecordingLoginSession::create("123", std::nullopt, PZSessionTokenCachingStrategy::nullCacheInstance());
    auto move = [&](S to, std::shared_ptr<PZAccessTokenData> data = nullptr) {
      // Each step must be an allowed move; a refused one fails here as well as at the final state
      // check.
      EXPECT_TRUE(session->transitionToState(to, std::move(data), PZTokenCacheWrite::Skip));
    };
    switch (state) {
      case S::Created: break;
      // Only the move to CreatedTokenLoaded carries a record; the open states are reached through
      // it.
      case S::CreatedTokenLoaded: move(S::CreatedTokenLoaded, record()); break;
      case S::CreatedOpening: move(S::CreatedOpening); break;
      case S::ClosedLoginFailed: move(S::ClosedLoginFailed); break;
      // The comma operator runs the moves left to right.
      case S::Open: move(S::CreatedTokenLoaded, record()), move(S::Open); break;
      case S::OpenTokenExtended: move(S::CreatedTokenLoaded, record()), move(S::Open), move(S::OpenTokenExtended); break;
      // Closed is reached only from an open state, since Created to Closed is not among the
      // allowed moves.
      case S::Closed: move(S::CreatedTokenLoaded, record()), move(S::Open), move(S::Closed); break;
    }
    EXPECT_EQ(session->state(), state);
    return session;
  }
};

// --- Creation.

TEST_F(PZSessionTest, CreationWithoutAnyAppIdRaises) {
  PZSettings::setDefaultAppID(std::nullopt);
  // With no default app ID and no bundle key, create raises instead of returning a session.
  EXPECT_EQ(fvtest::raised([] { PZSession::create(); }),
            "com.plaza.sdk:InvalidOperationException: PZSession: No AppID provided; either pass an AppID to init, or "
            "add a string valued key with the appropriate id named PlazaAppID to the bundle *.plist");

  platform::Bundle::main().setInfoDictionary({{"PlazaAppID", "777"}});
  // reset makes the settings read the app ID from the bundle again; it also undoes the
  // auto-publish switch, which is therefore set once more.
  PZSettings::reset();
  PZSettings::setShouldAutoPublishInstall(false);
  auto session = PZSession::createWithPermissions({"read_friendlists"});
  EXPECT_EQ(session->appID(), "777");
  EXPECT_EQ(session->state(), S::Created);
  EXPECT_EQ(session->permissions(), (std::vector<std::string>{"read_friendlists"}));
  // A session made without a behaviour starts with UseSystemAccountIfPresent.
  EXPECT_EQ(session->loginBehavior(), PZSessionLoginBehavior::UseSystemAccountIfPresent);
  EXPECT_EQ(session->tokenCachingStrategy(), PZSessionTokenCachingStrategy::defaultInstance());
}

TEST_F(PZSessionTest, AValidCachedTokenLoadsAndAnyOtherIsRemoved) {
  struct Case {
    const char* what;
    double expiresIn;
    std::vector<std::string> cachedPermissions;
    S expected;
  };
  // A token expiring one second ahead loads, while one expiring now or a second ago does not. The
  // cached permissions must cover both requested ones; "status_update" alone lacks
  // "read_friendlists".
  const Case cases[] = {
      {"valid and covering", 1, {"status_update", "read_friendlists", "email"}, S::CreatedTokenLoaded},
      {"expires now", 0, {"status_update", "read_friendlists"}, S::Created},
      {"expired", -1, {"status_update", "read_friendlists"}, S::Created},
      {"lacks a permission", 3600, {"status_update"}, S::Created},
  };
  for (const auto& c : cases) {
    // defaultInstance is shared, and each case clears it at the end so the next case starts empty.
    auto cache = PZSessionTokenCachingStrategy::defaultInstance();
    cache->cachePZAccessTokenData(*PZAccessTokenData::createTokenFromString(
        kSessionToken, c.cachedPermissions, now().addingSeconds(c.expiresIn), PZSessionLoginType::Safari, now()));
    auto session = PZSession::createWithPermissions({"status_update", "read_friendlists"});
    EXPECT_EQ(session->state(), c.expected) << c.what;
    if (c.expected == S::CreatedTokenLoaded) {
      EXPECT_EQ(session->accessToken(), kSessionToken);
      EXPECT_EQ(session->loginType(), PZSessionLoginType::Safari);
      EXPECT_TRUE(cache->fetchPZAccessTokenData()) << c.what;
    } else {
      EXPECT_FALSE(session->accessTokenData()) << c.what;
      // Creation removes a rejected entry, so the fetch finds nothing at all rather than an empty
      // dictionary.
      EXPECT_FALSE(cache->fetchTokenInformation()) << c.what;
    }
    cache->clearToken();
  }
}

// --- Opening and closing.

TEST_F(PZSessionTest, OpeningFromACachedTokenCallsTheHandlerOnceWithOpenAtOnce) {
  PZSessionTokenCachingStrategy::defaultInstance()->cachePZAccessTokenData(*record());
  auto session = PZSession::create();
  ASSERT_EQ(session->state(), S::CreatedTokenLoaded);
  // Opening from a loaded token shows no UI, so the handler runs before the call returns.
  session->openWithCompletionHandler(recordingHandler());
  ASSERT_EQ(handlerCalls.size(), 1u);
  EXPECT_EQ(handlerCalls[0].state, S::Open);
  EXPECT_FALSE(handlerCalls[0].error);
  EXPECT_TRUE(session->isOpen());
  // The plain open switches the session's behaviour to WithFallbackToWebView.
  EXPECT_EQ(session->loginBehavior(), PZSessionLoginBehavior::WithFallbackToWebView);

  // A second open on an open session raises rather than calling any handler.
  EXPECT_EQ(fvtest::raised([&] { session->openWithCompletionHandler(nullptr); }),
            "com.plaza.sdk:InvalidOperationException: PZSession: an attempt was made to open an already opened or "
            "closed session");
}

TEST_F(PZSessionTest, AnInvalidBehaviourIsLoggedAndIgnored) {
  platform::LogCapture log;
  auto session = PZSession::create();
  // 4 is one past the last enumerator: the call is logged and ignored, with no state change and no
  // handler call.
  session->openWithBehavior(static_cast<PZSessionLoginBehavior>(4), recordingHandler());
  EXPECT_TRUE(log.contains("4 is not a valid PZSessionLoginBehavior. Ignoring open call."));
  EXPECT_EQ(session->state(), S::Created);
  EXPECT_TRUE(handlerCalls.empty());
}

TEST_F(PZSessionTest, AnInteractiveLoginThatNoRoadCanStartFails) {
  // No URL scheme registered and no web view allowed: nothing can start.
  auto session = PZSession::createWithPermissions({"email"});
  std::vector<S> states;
  // Recording each state shows that the session passes through CreatedOpening before failing.
  auto watch = session->stateProperty().onDidChange([&](const S&, const S& to) { states.push_back(to); });
  session->openWithBehavior(PZSessionLoginBehavior::WithNoFallbackToWebView, recordingHandler());

  EXPECT_EQ(states, (std::vector<S>{S::CreatedOpening, S::ClosedLoginFailed}));
  ASSERT_EQ(handlerCalls.size(), 1u);
  EXPECT_EQ(handlerCalls[0].state, S::ClosedLoginFailed);
  ASSERT_TRUE(handlerCalls[0].error);
  const platform::Error& error = *handlerCalls[0].error;
  EXPECT_EQ(error.domain(), "com.plaza.sdk");
  EXPECT_EQ(error.code(), 2);
  EXPECT_EQ(error.userInfo().get(kPZErrorLoginFailedReason), Value("com.plaza.sdk:ErrorLoginNotCancelled"));
  // The error carries the failed session itself in its user info.
  EXPECT_EQ(error.userInfo().get(kPZErrorSessionKey).asObject<PZSession>(), session);
}

TEST_F(PZSessionTest, RestrictedTreatmentFailsAnOpenAndClosesTheActiveOpenSession) {
  // With restricted treatment on, even a loaded token cannot open.
  PZSettings::setRestrictedTreatment(PZRestrictedTreatment::Yes);
  auto session = sessionIn(S::CreatedTokenLoaded);
  session->openWithCompletionHandler(recordingHandler());
  ASSERT_EQ(handlerCalls.size(), 1u);
  EXPECT_EQ(handlerCalls[0].state, S::ClosedLoginFailed);
  EXPECT_EQ(handlerCalls[0].error->userInfo().get(kPZErrorLoginFailedReason), Value("com.plaza.sdk:UserLoginOtherError"));
  EXPECT_EQ(handlerCalls[0].error->userInfo().get(kPZErrorLoginFailedOriginalErrorCode), Value("15"));

  PZSettings::setRestrictedTreatment(PZRestrictedTreatment::No);
  auto active = sessionIn(S::Open);
  PZSession::setActiveSession(active);
  // Turning restricted treatment on afterwards closes the open active session without any call on
  // it.
  PZSettings::setRestrictedTreatment(PZRestrictedTreatment::Yes);
  EXPECT_EQ(active->state(), S::Closed);
}

TEST_F(PZSessionTest, OpeningFromATokenRecord) {
  auto session = PZSession::create();
  // A null record and one that expires now are both refused without a handler call or a state
  // change.
  EXPECT_FALSE(session->openFromAccessTokenData(nullptr, recordingHandler()));
  auto stale = PZAccessTokenData::createTokenFromString(kSessionToken, std::nullopt, now(), PZSessionLoginType::None, now());
  EXPECT_FALSE(session->openFromAccessTokenData(stale, recordingHandler()));
  EXPECT_EQ(session->state(), S::Created);
  EXPECT_TRUE(handlerCalls.empty());

  EXPECT_TRUE(session->openFromAccessTokenData(record(PZSessionLoginType::SystemAccount), recordingHandler()));
  EXPECT_EQ(session->state(), S::Open);
  EXPECT_EQ(session->loginType(), PZSessionLoginType::SystemAccount);
  // Opening from a system-account record sets the behaviour to WithNoFallbackToWebView, and the
  // record is written to the default cache.
  EXPECT_EQ(session->loginBehavior(), PZSessionLoginBehavior::WithNoFallbackToWebView);
  ASSERT_EQ(handlerCalls.size(), 1u);
  EXPECT_FALSE(handlerCalls[0].error);
  auto cached = PZSessionTokenCachingStrategy::defaultInstance()->fetchPZAccessTokenData();
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->accessToken(), kSessionToken);

  EXPECT_EQ(fvtest::raised([&] { session->openFromAccessTokenData(record(), nullptr); }),
            "com.plaza.sdk:InvalidOperationException: PZSession: cannot open a session from token data from its "
            "current state");
  // From Open a second open from token data raises by default; InvalidState::AnswerNo makes the
  // call answer false instead.
  EXPECT_FALSE(session->openFromAccessTokenData(record(), nullptr, PZSession::InvalidState::AnswerNo));
}

TEST_F(PZSessionTest, CloseOnACreatedSessionLogsAnInvalidMoveAndTheHandlerHearsCreated) {
  // Transition logging makes refused moves visible in the captured log.
  PZSettings::setLoggingBehavior({kPZLoggingBehaviorSessionStateTransitions});
  platform::LogCapture log;
  auto session = PZSession::create();
  session->setStateChangeHandler(recordingHandler());
  // Created to Closed is refused, yet the handler is still called once, with the unchanged state
  // and no error.
  session->close();
  EXPECT_TRUE(log.contains("PZSession **INVALID** transition from PZSessionStateCreated to PZSessionStateClosed"));
  ASSERT_EQ(handlerCalls.size(), 1u);
  EXPECT_EQ(handlerCalls[0].state, S::Created);
  EXPECT_FALSE(handlerCalls[0].error);
}

TEST_F(PZSessionTest, CloseKeepsTheCachedTokenAndClearingRemovesIt) {
  auto cache = PZSessionTokenCachingStrategy::defaultInstance();
  cache->cachePZAccessTokenData(*record());
  auto session = PZSession::create();
  session->openWithCompletionHandler(recordingHandler());
  session->close();
  EXPECT_EQ(session->state(), S::Closed);
  EXPECT_FALSE(session->accessTokenData());  // leaving the open state drops the record
  // close leaves the cached record in place; only the clearing call below removes it.
  EXPECT_TRUE(cache->fetchPZAccessTokenData());
  ASSERT_EQ(handlerCalls.size(), 2u);
  EXPECT_EQ(handlerCalls[1].state, S::Closed);

  // Closed: the caches are cleared, no handler is called.
  handlerCalls.clear();
  session->setStateChangeHandler(recordingHandler());
  // On a closed session clearing only empties the cache and calls no handler.
  session->closeAndClearTokenInformation();
  EXPECT_FALSE(cache->fetchTokenInformation());
  EXPECT_TRUE(handlerCalls.empty());

  // Open: cleared, then closed with the given error.
  cache->cachePZAccessTokenData(*record());
  auto second = PZSession::create();
  second->openWithCompletionHandler(recordingHandler());
  // The given error reaches the handler with the Closed state.
  second->closeAndClearTokenInformation(platform::Error("test", 3));
  EXPECT_FALSE(cache->fetchTokenInformation());
  ASSERT_EQ(handlerCalls.size(), 2u);
  EXPECT_EQ(handlerCalls[1].state, S::Closed);
  EXPECT_EQ(handlerCalls[1].error, platform::Error("test", 3));
}

TEST_F(PZSessionTest, CloseWhileOpeningEndsInLoginFailed) {
  auto session = RecordingLoginSession::create();
  // A retry that does nothing leaves the login unfinished, so the session stays in CreatedOpening.
  session->onRetry = [](PZAppSettingsFetch) {};  // the login is under way
  session->openWithCompletionHandler(recordingHandler());
  ASSERT_EQ(session->state(), S::CreatedOpening);
  // Closing while still opening ends in ClosedLoginFailed, not Closed.
  session->close();
  ASSERT_EQ(handlerCalls.size(), 1u);
  EXPECT_EQ(handlerCalls[0].state, S::ClosedLoginFailed);
}

// --- The state machine.

TEST_F(PZSessionTest, EveryTargetFromEveryState) {
  const S states[] = {S::Created, S::CreatedTokenLoaded, S::CreatedOpening, S::ClosedLoginFailed,
                      S::Closed,  S::Open,               S::OpenTokenExtended};
  // The cast value 3 is no enumerator; it checks that an unknown target is refused and named
  // "[Unknown]".
  const S targets[] = {S::Created, S::CreatedTokenLoaded, S::CreatedOpening,    S::ClosedLoginFailed,
                       S::Closed,  S::Open,               S::OpenTokenExtended, static_cast<S>(3)};
  // The only moves the machine accepts. Every other pair must leave the state unchanged and log an
  // invalid transition. OpenTokenExtended may move to itself, but Open may not.
  const std::set<std::pair<S, S>> allowedMoves = {
      {S::Created, S::CreatedTokenLoaded},        {S::Created, S::CreatedOpening},
      {S::Created, S::ClosedLoginFailed},         {S::CreatedTokenLoaded, S::ClosedLoginFailed},
      {S::CreatedOpening, S::ClosedLoginFailed},  {S::CreatedTokenLoaded, S::Open},
      {S::CreatedOpening, S::Open},               {S::Open, S::Closed},
      {S::OpenTokenExtended, S::Closed},          {S::Open, S::OpenTokenExtended},
      {S::OpenTokenExtended, S::OpenTokenExtended},
  };
  PZSettings::setLoggingBehavior({kPZLoggingBehaviorSessionStateTransitions});
  const platform::Error error("test", 1);
  for (S from : states) {
    for (S to : targets) {
      const std::string what =
          PZSessionUtility::sessionStateDescription(from) + " -> " + PZSessionUtility::sessionStateDescription(to);
      auto session = sessionIn(from);
      handlerCalls.clear();
      session->setStateChangeHandler(recordingHandler());
      platform::LogCapture log;
      // Whether the move happens or not, the handler runs exactly once per pair, and it gets the
      // error only on a real move.
      session->transitionAndCallHandlerWithState(to, error, nullptr, PZTokenCacheWrite::Skip);

      const bool moves = allowedMoves.contains({from, to});
      EXPECT_EQ(session->state(), moves ? to : from) << what;
      // isOpen must always match the open bit of the resulting state.
      EXPECT_EQ(session->isOpen(), isOpenState(session->state())) << what;
      EXPECT_EQ(log.contains(platform::format("PZSession **INVALID** transition from %@ to %@",
                                              PZSessionUtility::sessionStateDescription(from),
                                              PZSessionUtility::sessionStateDescription(to))),
                !moves)
          << what;
      ASSERT_EQ(handlerCalls.size(), 1u) << what;
      EXPECT_EQ(handlerCalls[0].state, session->state()) << what;
      EXPECT_EQ(handlerCalls[0].error.has_value(), moves) << what;
    }
  }
  EXPECT_EQ(PZSessionUtility::sessionStateDescription(static_cast<S>(3)), "[Unknown]");
}

TEST_F(PZSessionTest, OneTransitionAnnouncesEveryWillChangeBeforeTheStoresAndDidChangesInReverse) {
  auto session = sessionIn(S::CreatedTokenLoaded);
  // Making the session active is what posts the became-open notification checked below.
  PZSession::setActiveSession(session);
  std::vector<std::string> order;
  // Pairs a will-change and a did-change observer on one property. Each did-change entry records
  // whether the state already reads Open.
  auto watch = [&](const auto& property, const char* name) {
    using T = typename std::decay_t<decltype(property.get())>;
    return std::pair(property.onWillChange([&order, name](const T&, const T&) { order.push_back(std::string("will ") + name); }),
                     property.onDidChange([&order, name, &session](const T&, const T&) {
                       order.push_back(std::string("did ") + name +
                                       (session->state() == S::Open ? " (open)" : " (not yet)"));
                     }));
  };
  auto a = watch(session->stateProperty(), "state");
  auto b = watch(session->isOpenProperty(), "isOpen");
  auto c = watch(session->accessTokenProperty(), "accessToken");
  auto d = watch(session->accessTokenDataProperty(), "accessTokenData");
  auto e = watch(session->expirationDateProperty(), "expirationDate");
  auto note = platform::NotificationCenter::defaultCenter().observe(
      kPZSessionDidBecomeOpenActiveSessionNotification,
      [&](const platform::Notification& n) { order.push_back(n.name); });

  // A newer record with no login type, so the session's own login type should survive the move.
  auto fresher = PZAccessTokenData::createTokenFromString("EAAB-newer", std::vector<std::string>{"email"},
                                                          now().addingSeconds(7200), PZSessionLoginType::None, now());
  ASSERT_TRUE(session->transitionToState(S::Open, fresher, PZTokenCacheWrite::Skip));
  // Every will-change fires before any value is stored, and the did-changes follow in reverse
  // order, each already seeing Open. The notification comes after all of them.
  EXPECT_EQ(order, (std::vector<std::string>{
                       "will state",
                       "will isOpen",
                       "will accessToken",
                       "will accessTokenData",
                       "will expirationDate",
                       "did accessToken (open)",
                       "did accessTokenData (open)",
                       "did expirationDate (open)",
                       "did isOpen (open)",
                       "did state (open)",
                       kPZSessionDidBecomeOpenActiveSessionNotification,
                   }));
  EXPECT_EQ(session->accessToken(), "EAAB-newer");
  // The given record had no login type: the session's is kept; the open bit
  // changed, so the permissions count as never read.
  EXPECT_EQ(session->loginType(), PZSessionLoginType::PlazaApplication);
  EXPECT_EQ(session->accessTokenData()->permissionsRefreshDate(), platform::kDistantPast);
}

TEST_F(PZSessionTest, AChangeFromAWillChangeObserverRaisesAndLeavesTheSessionUsable) {
  auto session = sessionIn(S::Open);
  bool reenter = true;
  // Calls close from inside a will-change callback as long as `reenter` is true.
  auto observer = session->stateProperty().onWillChange([&](const S&, const S&) {
    if (reenter) session->close();
  });
  // The re-entered change raises. Afterwards the session is out of its transition, and neither its
  // state nor its token has changed.
  EXPECT_EQ(fvtest::raised([&] { session->refreshAccessToken("EAAB-other", now().addingSeconds(60)); }),
            "com.plaza.sdk:InvalidOperationException: PZSession: An attempt to change an PZSession object was made "
            "while a change was in flight; this is most likely due to a KVO observer calling a method on PZSession "
            "while handling a NSKeyValueObservingOptionPrior notification");
  EXPECT_FALSE(session->isInStateTransition());
  EXPECT_EQ(session->state(), S::Open);
  EXPECT_EQ(session->accessToken(), kSessionToken);

  reenter = false;
  // With the observer no longer re-entering, close works normally.
  session->close();
  EXPECT_EQ(session->state(), S::Closed);
}

TEST_F(PZSessionTest, ActiveSessionNotifications) {
  struct Posted {
    std::string name;
    const void* sender;
    Value userInfo;
  };
  std::vector<Posted> posted;
  auto note = platform::NotificationCenter::defaultCenter().observe("", [&](const platform::Notification& n) {
    // Only notifications whose names carry the session prefix are kept, with their sender and user
    // info.
    if (n.name.starts_with("com.plaza.sdk:PZSession")) posted.push_back({n.name, n.sender, n.userInfo});
  });
  const Value opening = Value::dictionary({{kPZSessionDidSetActiveSessionNotificationUserInfoIsOpening, true}});

  // A new active session opened from its cache: set (opening), then
  // became-open from its own transition.
  PZSessionTokenCachingStrategy::defaultInstance()->cachePZAccessTokenData(*record());
  // With a valid cached token and no login UI, the active session opens at once and the call
  // answers true.
  EXPECT_TRUE(PZSession::openActiveSessionWithReadPermissions({}, PZLoginUI::NotAllowed, nullptr));
  auto first = PZSession::activeSessionIfOpen();
  ASSERT_TRUE(first);
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].name, kPZSessionDidSetActiveSessionNotification);
  EXPECT_EQ(posted[0].userInfo, opening);
  EXPECT_EQ(posted[1].name, kPZSessionDidBecomeOpenActiveSessionNotification);
  EXPECT_EQ(posted[1].sender, first.get());

  // Another session that is already open: the first closes (became-closed
  // while still active), is unset, and the new one is set and open.
  posted.clear();
  auto second = sessionIn(S::Open);
  // Setting an already open session posts four notifications in order: became-closed and unset for
  // the old session, then set and became-open for the new one, both with the given user info.
  PZSession::setActiveSession(second, {{"k", "v"}});
  EXPECT_EQ(first->state(), S::Closed);
  ASSERT_EQ(posted.size(), 4u);
  EXPECT_EQ(posted[0].name, kPZSessionDidBecomeClosedActiveSessionNotification);
  EXPECT_EQ(posted[0].sender, first.get());
  EXPECT_EQ(posted[1].name, kPZSessionDidUnsetActiveSessionNotification);
  EXPECT_EQ(posted[1].sender, first.get());
  EXPECT_EQ(posted[2].name, kPZSessionDidSetActiveSessionNotification);
  EXPECT_EQ(posted[2].userInfo, Value::dictionary({{"k", "v"}}));
  EXPECT_EQ(posted[3].name, kPZSessionDidBecomeOpenActiveSessionNotification);
  EXPECT_EQ(posted[3].userInfo, Value::dictionary({{"k", "v"}}));

  // The same session again: nothing. None: the previous closes and is unset.
  posted.clear();
  // Setting the current active session again posts nothing.
  PZSession::setActiveSession(second);
  EXPECT_TRUE(posted.empty());
  PZSession::setActiveSession(nullptr);
  EXPECT_EQ(second->state(), S::Closed);
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[1].name, kPZSessionDidUnsetActiveSessionNotification);
  EXPECT_FALSE(PZSession::activeSessionIfExists());

  // activeSession makes one when none is set.
  auto made = PZSession::activeSession();
  EXPECT_EQ(made, PZSession::activeSessionIfExists());
  EXPECT_FALSE(PZSession::activeSessionIfOpen());
}

TEST_F(PZSessionTest, OpenActiveSessionForms) {
  using Open = std::function<bool()>;
  struct Case {
    const char* what;
    Open open;
    PZSessionLoginBehavior behavior;
    PZSessionDefaultAudience audience;
    std::vector<std::string> permissions;
  };
  const auto J = PZSessionDefaultAudience::JustMe;
  const auto F = PZSessionDefaultAudience::Friends;
  const auto none = PZSessionDefaultAudience::None;
  const auto system = PZSessionLoginBehavior::UseSystemAccountIfPresent;
  const auto web = PZSessionLoginBehavior::WithFallbackToWebView;
  const auto A = PZLoginUI::Allowed;
  const std::vector<std::string> read{"email"};
  const std::vector<std::string> publish{"publish_actions"};
  // Each entry point fixes a behaviour, an audience and a permission list; the calls that take a
  // system-account switch choose UseSystemAccountIfPresent only when it is allowed.
  const Case cases[] = {
      {"allow UI", [] { return PZSession::openActiveSessionWithAllowLoginUI(PZLoginUI::Allowed); }, system, none, {}},
      {"read", [&] { return PZSession::openActiveSessionWithReadPermissions(read, A, nullptr); }, system, none, read},
      {"publish", [&] { return PZSession::openActiveSessionWithPublishPermissions(publish, F, A, nullptr); }, system, F,
       publish},
      {"permissions", [&] { return PZSession::openActiveSessionWithPermissions(publish, A, nullptr); }, web, none,
       publish},
      {"permissions, audience", [&] { return PZSession::openActiveSessionWithPermissions(publish, A, J, nullptr); },
       web, J, publish},
      {"behaviour", [&] {
         return PZSession::openActiveSessionWithPermissions(read, PZSessionLoginBehavior::ForcingWebView,
                                                             PZPermissionsKind::Read, F, nullptr);
       },
       PZSessionLoginBehavior::ForcingWebView, F, read},
      {"system account", [&] {
         return PZSession::openActiveSessionWithPermissions(publish, A, PZSystemAccountUse::Allowed,
                                                             PZPermissionsKind::Publish, J, nullptr);
       },
       system, J, publish},
      {"no system account", [&] {
         return PZSession::openActiveSessionWithPermissions(publish, A, PZSystemAccountUse::Disallowed,
                                                             PZPermissionsKind::Publish, none, nullptr);
       },
       web, none, publish},
  };
  for (const auto& c : cases) {
    // Clears the active session so that each case makes a new one.
    PZSession::reset();
    // The cache is empty, so each form needs an interactive login and answers false, yet still
    // leaves its session active.
    EXPECT_FALSE(c.open()) << c.what;  // an interactive login does not open at once
    auto session = PZSession::activeSessionIfExists();
    ASSERT_TRUE(session) << c.what;
    EXPECT_EQ(session->loginBehavior(), c.behavior) << c.what;
    EXPECT_EQ(session->defaultDefaultAudience(), c.audience) << c.what;
    EXPECT_EQ(session->initializedPermissions(), c.permissions) << c.what;
    EXPECT_FALSE(session->isOpen()) << c.what;
  }

  // Publish without audience may not use the system account.
  EXPECT_NE(fvtest::raised([&] { PZSession::openActiveSessionWithPublishPermissions(publish, none, A, nullptr); }), "");
  // Without login UI a session that cannot open from its cache is not made
  // active.
  PZSession::reset();
  EXPECT_FALSE(PZSession::openActiveSessionWithReadPermissions(read, PZLoginUI::NotAllowed, nullptr));
  // Without login UI a session that cannot open from its cache is not made active.
  EXPECT_FALSE(PZSession::activeSessionIfExists());
}

// --- Token upkeep.

TEST_F(PZSessionTest, TokenExtensionByLoginTypeAndTime) {
  const PZSessionLoginType types[] = {PZSessionLoginType::None,     PZSessionLoginType::SystemAccount,
                                      PZSessionLoginType::PlazaApplication, PZSessionLoginType::Safari,
                                      PZSessionLoginType::WebView,  PZSessionLoginType::TestUser};
  for (auto type : types) {
    auto session = PZSession::create("123", std::nullopt, std::nullopt, PZSessionTokenCachingStrategy::nullCacheInstance());
    // The refresh date lies 86401 seconds back, just over a day, so only the login type decides
    // the answer.
    ASSERT_TRUE(session->openFromAccessTokenData(record(type, {}, now().addingSeconds(-86401)), nullptr));
    const bool extends = type == PZSessionLoginType::SystemAccount || type == PZSessionLoginType::PlazaApplication ||
                         type == PZSessionLoginType::Safari;
    EXPECT_EQ(session->shouldExtendAccessToken(), extends) << static_cast<int>(type);
  }

  // At most once an hour.
  auto session = PZSession::create("123", std::nullopt, std::nullopt, PZSessionTokenCachingStrategy::nullCacheInstance());
  ASSERT_TRUE(session->openFromAccessTokenData(record(PZSessionLoginType::Safari, {}, now().addingSeconds(-86401)),
                                               nullptr));
  EXPECT_TRUE(session->shouldExtendAccessToken());
  // An immediate second ask answers false. 3599 seconds later it is still false; after 3601
  // seconds in all it answers true.
  EXPECT_FALSE(session->shouldExtendAccessToken());
  clock->advance(Duration(3599));
  EXPECT_FALSE(session->shouldExtendAccessToken());
  clock->advance(Duration(2));
  EXPECT_TRUE(session->shouldExtendAccessToken());

  // Only once the token is more than a day old.
  auto young = PZSession::create("123", std::nullopt, std::nullopt, PZSessionTokenCachingStrategy::nullCacheInstance());
  ASSERT_TRUE(young->openFromAccessTokenData(record(PZSessionLoginType::Safari, {}, now()), nullptr));
  clock->advance(Duration(86400));
  // Exactly 86400 seconds old is not enough; 86401 is.
  EXPECT_FALSE(young->shouldExtendAccessToken());
  clock->advance(Duration(1));
  EXPECT_TRUE(young->shouldExtendAccessToken());
}

TEST_F(PZSessionTest, ExtendingTheTokenMovesToOpenTokenExtendedAndCachesIt) {
  auto session = PZSession::create();
  ASSERT_TRUE(session->openFromAccessTokenData(record(PZSessionLoginType::Safari, {"email"}), recordingHandler()));
  // Moving the clock first lets refreshDate be checked against the refresh time rather than the
  // open time.
  clock->advance(Duration(10));
  session->refreshAccessToken("EAAB-extended", now().addingSeconds(5000));
  EXPECT_EQ(session->state(), S::OpenTokenExtended);
  EXPECT_EQ(session->accessToken(), "EAAB-extended");
  EXPECT_EQ(session->expirationDate(), now().addingSeconds(5000));
  EXPECT_EQ(session->refreshDate(), now());
  EXPECT_EQ(session->loginType(), PZSessionLoginType::Safari);
  EXPECT_EQ(session->permissions(), (std::vector<std::string>{"email"}));
  ASSERT_EQ(handlerCalls.size(), 2u);
  EXPECT_EQ(handlerCalls[1].state, S::OpenTokenExtended);
  EXPECT_EQ(PZSessionTokenCachingStrategy::defaultInstance()->fetchPZAccessTokenData()->accessToken(), "EAAB-extended");

  // No token keeps the current one.
  session->refreshAccessToken(std::nullopt, now().addingSeconds(6000));
  EXPECT_EQ(session->accessToken(), "EAAB-extended");
  EXPECT_EQ(session->expirationDate(), now().addingSeconds(6000));
}

TEST_F(PZSessionTest, OfEightThreadsAskingToRefreshPermissionsOneIsTold) {
  auto session = PZSession::create("123", std::nullopt, std::nullopt, PZSessionTokenCachingStrategy::nullCacheInstance());
  ASSERT_TRUE(session->openFromAccessTokenData(record(), nullptr));
  // Eight threads each ask 50 times, 400 calls in all, and exactly one may be told yes.
  std::atomic<int> yes{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int round = 0; round < 50; ++round) {
        if (session->shouldRefreshPermissions()) ++yes;
      }
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(yes.load(), 1);

  // refreshPermissions replaces the list, stamps the refresh date with now and leaves the state at
  // Open; just over a day later the session asks again.
  session->refreshPermissions({"email", "user_likes"});
  EXPECT_EQ(session->permissions(), (std::vector<std::string>{"email", "user_likes"}));
  EXPECT_EQ(session->accessTokenData()->permissionsRefreshDate(), now());
  EXPECT_EQ(session->state(), S::Open);
  clock->advance(Duration(86401));
  EXPECT_TRUE(session->shouldRefreshPermissions());
}

TEST_F(PZSessionTest, ReadsFromOtherThreadsWhileTheSessionChanges) {
  auto session = PZSession::create("123", std::nullopt, std::nullopt, PZSessionTokenCachingStrategy::nullCacheInstance());
  ASSERT_TRUE(session->openFromAccessTokenData(record(), nullptr));
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const std::string text = session->description();
        // Every token set below starts with "EAAB", so no description may contain it at any
        // moment.
        EXPECT_EQ(text.find("EAAB"), std::string::npos);
        (void)session->accessToken();
        (void)session->permissions();
        (void)session->shouldExtendAccessToken();
        (void)session->loginBehavior();
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    session->refreshAccessToken(platform::format("EAAB-%d", i), now().addingSeconds(100 + i));
    session->refreshPermissions({"email"});
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(session->accessToken(), "EAAB-199");
}

// --- Threads, URLs and the application's return.

TEST_F(PZSessionTest, UseFromASecondThreadRaises) {
  auto session = PZSession::create();
  std::string fromOther;
  // The session belongs to the thread that first used it. A close from another thread raises and
  // leaves the state unchanged.
  std::thread([&] { fromOther = fvtest::raised([&] { session->close(); }); }).join();
  EXPECT_EQ(fromOther, "NSInternalInconsistencyException: PZSession: should only be used from a single thread");
  EXPECT_EQ(session->state(), S::Created);

  // Once released, the next thread adopts it.
  session->clearAffinitizedThread();
  std::thread([&] { fromOther = fvtest::raised([&] { (void)session->urlSchemeSuffix(); }); }).join();
  EXPECT_EQ(fromOther, "");
  EXPECT_NE(fvtest::raised([&] { session->close(); }), "");
}

TEST_F(PZSessionTest, OpenedUrlsGoToTheLoginOrToTheBridge) {
  auto services = fvtest::ScriptedDialogServices::install();
  // Scheme suffix "lite" and no cache; handlesCallbacks lets the session take the URL callbacks
  // itself.
  auto session = RecordingLoginSession::create("123", std::nullopt, nullptr, std::string("lite"));
  session->handlesCallbacks = true;
  session->setLoginTypeOfPendingOpenUrlCallback(PZSessionLoginType::Safari);

  // A reply to this session's scheme that no attempt of it asked for is
  // neither handled nor handed on (PZSessionLogin_test.cpp has the genuine
  // ones).
  EXPECT_FALSE(session->handleOpenURL(*platform::Url::parse("pz123lite://authorize#access_token=abc&expires_in=60"),
                                      "com.plaza.Plaza"));
  EXPECT_TRUE(session->calls().empty());
  EXPECT_TRUE(services->bridge->opened.empty());

  // Another app's reply, or anything else, goes to the bridge with the
  // application that opened it.
  struct Case {
    bool takes;
    bool fallback;
    bool handled;
  };
  // The bridge's answer decides: not taking the URL gives false, taking it gives true, and taking
  // it but calling the fallback gives false.
  for (const Case c : {Case{false, false, false}, Case{true, false, true}, Case{true, true, false}}) {
    services->bridge->opened.clear();
    services->bridge->takesURLs = c.takes;
    services->bridge->callsFallback = c.fallback;
    EXPECT_EQ(session->handleOpenURL(*platform::Url::parse("pz999lite://authorize#access_token=abc"), "com.example.Mail"),
              c.handled);
    ASSERT_EQ(services->bridge->opened.size(), 1u);
    EXPECT_EQ(services->bridge->opened[0].url, "pz999lite://authorize#access_token=abc");
    EXPECT_EQ(services->bridge->opened[0].sourceApplication, "com.example.Mail");
    EXPECT_EQ(services->bridge->opened[0].session, session);
  }
  EXPECT_TRUE(session->calls().empty());
  // A reply that only starts with the base URL is not this session's.
  services->bridge->opened.clear();
  // "authorizeevil" fails the base-URL boundary check, so the URL goes to the bridge, not to the
  // login.
  session->handleOpenURL(*platform::Url::parse("pz123lite://authorizeevil#access_token=abc"), "com.plaza.Plaza");
  EXPECT_EQ(services->bridge->opened.size(), 1u);
  EXPECT_TRUE(session->calls().empty());
}

TEST_F(PZSessionTest, BecomingActiveCancelsALoginThatLeftTheApplication) {
  auto services = fvtest::ScriptedDialogServices::install();
  struct Case {
    PZSessionLoginType pending;
    S expected;
  };
  // Returning to the app while a Safari or application login is pending fails the login. A pending
  // web view login, or none pending, leaves the session opening.
  const Case cases[] = {
      {PZSessionLoginType::Safari, S::ClosedLoginFailed},
      {PZSessionLoginType::PlazaApplication, S::ClosedLoginFailed},
      {PZSessionLoginType::WebView, S::CreatedOpening},
      {PZSessionLoginType::None, S::CreatedOpening},
  };
  for (const auto& c : cases) {
    auto session = RecordingLoginSession::create();
    session->onRetry = [](PZAppSettingsFetch) {};
    session->openWithCompletionHandler(nullptr);
    session->setLoginTypeOfPendingOpenUrlCallback(c.pending);
    session->handleDidBecomeActive();
    EXPECT_EQ(session->state(), c.expected) << static_cast<int>(c.pending);
  }
  // Each of the four activations is also passed to the bridge.
  EXPECT_EQ(services->bridge->activations, 4);

  // An open session with a pending re-authorisation hears it as cancelled.
  auto open = sessionIn(S::Open);
  open->onRetry = [](PZAppSettingsFetch) {};
  std::optional<platform::Error> reauthorizeError;
  open->requestNewReadPermissions({"user_likes"}, [&](const auto&, const auto& error) { reauthorizeError = error; });
  open->setLoginTypeOfPendingOpenUrlCallback(PZSessionLoginType::Safari);
  // The pending re-authorisation is cancelled, while the session stays open and no callback type
  // remains pending.
  open->handleDidBecomeActive();
  ASSERT_TRUE(reauthorizeError);
  EXPECT_EQ(reauthorizeError->userInfo().get(kPZErrorLoginFailedReason),
            Value("com.plaza.sdk:ErrorReauthorizeFailedReasonUserCancelled"));
  EXPECT_EQ(open->state(), S::Open);
  EXPECT_EQ(open->loginTypeOfPendingOpenUrlCallback(), PZSessionLoginType::None);
}

// --- Re-authorisation.

TEST_F(PZSessionTest, ReauthorisationEntryChecks) {
  auto created = sessionIn(S::Created);
  EXPECT_EQ(fvtest::raised([&] { created->requestNewReadPermissions({"email"}, nullptr); }),
            "com.plaza.sdk:InvalidOperationException: PZSession: an attempt was made reauthorize permissions on an "
            "unopened session");

  auto session = sessionIn(S::Open);
  session->onRetry = [](PZAppSettingsFetch) {};
  EXPECT_EQ(fvtest::raised([&] {
              // Publish with no audience raises on re-authorisation too, before any login call is
              // made.
              session->requestNewPublishPermissions({"publish_actions"}, PZSessionDefaultAudience::None, nullptr);
            }),
            "com.plaza.sdk:InvalidOperationException: PZSession: Publish permissions were requested without "
            "specifying an audience; use PZSessionDefaultAudienceJustMe, PZSessionDefaultAudienceFriends, or "
            "PZSessionDefaultAudienceEveryone");

  session->requestNewPublishPermissions({"publish_actions"}, PZSessionDefaultAudience::Friends,
                                        [](const auto&, const auto&) {});
  auto calls = session->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].arguments.get("reauthorize"), Value(true));
  // The recorded arguments show a re-authorisation using the system account, because the session
  // keeps behaviour 3, and the audience as its enum value 20 (Friends).
  EXPECT_EQ(calls[0].arguments.get("systemAccount"), Value(true));  // the session's behaviour, 3
  EXPECT_EQ(calls[0].arguments.get("audience"), Value(20));
  // A second re-authorisation while the first is pending raises.
  EXPECT_EQ(fvtest::raised([&] { session->requestNewReadPermissions({"email"}, nullptr); }),
            "com.plaza.sdk:InvalidOperationException: PZSession: It is not valid to reauthorize while a previous "
            "reauthorize call has not yet completed.");
}

TEST_F(PZSessionTest, ClosingEndsAPendingReauthorisationAndClearsTheHandler) {
  auto session = sessionIn(S::Open);
  session->onRetry = [](PZAppSettingsFetch) {};
  session->setStateChangeHandler(recordingHandler());
  std::optional<platform::Error> reauthorizeError;
  session->requestNewReadPermissions({"user_likes"}, [&](const auto&, const auto& error) { reauthorizeError = error; });
  // Closing ends the pending re-authorisation with the session-closed reason.
  session->close();
  ASSERT_TRUE(reauthorizeError);
  EXPECT_EQ(reauthorizeError->userInfo().get(kPZErrorLoginFailedReason),
            Value("com.plaza.sdk:ErrorReauthorizeFailedReasonSessionClosed"));
  ASSERT_EQ(handlerCalls.size(), 1u);
  EXPECT_EQ(handlerCalls[0].state, S::Closed);
  // The closed state cleared the handler: a later (invalid) move is silent.
  session->close();
  EXPECT_EQ(handlerCalls.size(), 1u);
}

// --- The rest.

TEST_F(PZSessionTest, DescriptionNamesTheSessionButNotItsToken) {
  auto session = sessionIn(S::Open);
  const std::string text = session->description();
  // The description uses the runtime class name, so a subclass shows as itself; the token never
  // appears.
  EXPECT_TRUE(text.starts_with("<RecordingLoginSession: 0x")) << text;
  EXPECT_NE(text.find("state: PZSessionStateOpen, loginHandler: 0x0, appID: 123, urlSchemeSuffix: "), std::string::npos)
      << text;
  EXPECT_NE(text.find("tokenCachingStrategy:<PZSessionTokenCachingStrategyNoOpInstance: 0x"), std::string::npos) << text;
  // Permissions print as a parenthesised list with one four-space-indented entry per line.
  EXPECT_NE(text.find("permissions:(\n    email\n)>"), std::string::npos) << text;
  EXPECT_EQ(text.find(kSessionToken), std::string::npos) << text;
}

TEST_F(PZSessionTest, UrlSchemeSuffixAndClassWideDefaults) {
  // The class-wide suffix applies to sessions created afterwards; the base URL joins "pz", the app
  // ID, the suffix and "://authorize".
  PZSession::setDefaultUrlSchemeSuffix("free");
  auto session = PZSession::create();
  EXPECT_EQ(session->urlSchemeSuffix(), "free");
  EXPECT_EQ(session->appBaseUrl(), "pz123free://authorize");
  session->setUrlSchemeSuffix(std::nullopt);
  // Setting no suffix reads back as empty text.
  EXPECT_EQ(session->urlSchemeSuffix(), "");
  EXPECT_EQ(PZSession::defaultAppID(), "123");
  EXPECT_EQ(PZSession::defaultUrlSchemeSuffix(), "free");
}

TEST_F(PZSessionTest, RenewingSystemCredentialsReportsNoAccountOnTheMainQueue) {
  std::optional<std::pair<long, platform::Error>> answer;
  PZSession::renewSystemCredentials([&](long result, const std::optional<platform::Error>& error) {
    answer.emplace(result, *error);
  });
  // The answer is delivered later on the main queue, never during the call.
  EXPECT_FALSE(answer);
  // Runs the main loop until the answer arrives, for at most ten seconds.
  platform::RunLoop::main()->runUntil([&] { return answer.has_value(); }, Duration(10));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->first, 1);
  EXPECT_EQ(answer->second.domain(), "com.plaza.sdk");
  EXPECT_EQ(answer->second.code(), 9);
  EXPECT_EQ(answer->second.localizedDescription(), "The Plaza account has not been configured on the device.");
}

TEST_F(PZSessionTest, NativeLoginErrorsOfThePlatformDomainMoveToItsLoginDomain) {
  const platform::Error native("com.plaza.Plaza.platform", 7, {{"a", 1}});
  // Only errors of the platform domain move to its ".login" domain, keeping code and user info;
  // any other error comes back unchanged.
  const platform::Error surfaced = PZSession::sdkSurfacedErrorForNativeLoginError(native);
  EXPECT_EQ(surfaced.domain(), "com.plaza.Plaza.platform.login");
  EXPECT_EQ(surfaced.code(), 7);
  EXPECT_EQ(surfaced.userInfo(), native.userInfo());
  const platform::Error other("elsewhere", 7);
  EXPECT_EQ(PZSession::sdkSurfacedErrorForNativeLoginError(other), other);
}

}  // namespace
}  // namespace fv
