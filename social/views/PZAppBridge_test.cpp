/*
 * Exercises PZAppBridge against the fixture's simulated social application `plaza`. Each test
 * scripts how `plaza` answers, then starts a call through a native login, a dialog or `send`. It
 * then checks the recorded outgoing call, the handler lists `completed` and `fallbackCalls`, the
 * bridge's pending-call count and the session state. The symmetric-key tests cover where the key
 * lives: out of the plain preferences, moved from them into the secure store, and withheld while
 * the store cannot write. The remaining tests cover how arguments and the app icon become JSON,
 * which installed version is chosen, and which pasteboards a reply may read.
 */
#include "social/views/PZAppBridge.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/device/Bundle.h"
#include "platform/media/Bitmap.h"
#include "platform/media/Image.h"
#include "platform/storage/FileManager.h"
#include "platform/storage/SecureStore.h"
#include "platform/storage/UserDefaults.h"
#include "platform/ui/views/Application.h"
#include "platform/ui/controls/Pasteboard.h"
#include "social/base/PZError.h"
#include "social/base/PZSettings.h"
#include "social/base/PZUtility.h"
#include "social/SocialTestSupport.h"
#include "social/session/PZSession.h"
#include "social/session/PZSessionTokenCachingStrategy.h"
#include "social/views/PZCrypto.h"
#include "social/views/PZDialogs.h"
#include "social/views/ViewsTestSupport.h"
#include "testing/TemporaryDirectory.h"

namespace fv {
namespace {

using platform::Value;
using Answer = fvtest::PlazaApp::Answer;

// A JSON-less value: arguments holding one cannot be sent.
struct OpaqueBridgeObject : platform::Object {};

// Adds a helper that drives a full native login through the fixture's simulated application.
class PZAppBridgeTest : public fvtest::PlazaAppClientTest {
 protected:
  // Opens the active session with behaviour 1: the strategy fetches the
  // app's settings, then sends the native login.
  std::shared_ptr<PZSession> openWithNativeLogin(std::vector<PZSessionState>& states) {
    // Registers app "123" so the session created next, under the same ID, can complete a login.
    graph.addApp({"123", "secret"});
    auto session = PZSession::create("123", PZSession::Permissions{"email"}, std::nullopt,
                                     PZSessionTokenCachingStrategy::nullCacheInstance());
    PZSession::setActiveSession(session);
    // The callback appends every state change into the caller's vector, which is captured by
    // reference, so the caller must keep it alive while the session can still report.
    session->openWithBehavior(PZSessionLoginBehavior::WithNoFallbackToWebView,
                              [&states](const auto&, PZSessionState state, const auto&) { states.push_back(state); });
    return session;
  }

};

using fvtest::PlazaAppClientTest;

TEST_F(PZAppBridgeTest, ANativeLoginOpensTheSessionWithTheApplicationsTokenAndKeepsTheKeySecret) {
  // Two hours after the fixture clock's now, in whole seconds, so it can be compared exactly with
  // the token's expiry at the end of the test.
  const long long expires = static_cast<long long>(clock->now().secondsSince1970) + 7200;
  // Script fields as these tests use them: how the application answers, the results it returns, an
  // error dictionary, and an override for the call ID the reply names.
  plaza.setScript({Answer::Reply, fvtest::PlazaApp::loginResults("tok-native", expires, {"email", "user_likes"}), {}, {}});
  std::vector<PZSessionState> states;
  auto session = openWithNativeLogin(states);
  // ASSERT stops the test if the callback never fired, so `states` is not read before the login
  // has ended.
  ASSERT_TRUE(fvtest::runMainLoopUntil([&] { return !states.empty(); }));

  ASSERT_EQ(plaza.calls().size(), 1u);
  const auto& call = plaza.calls()[0];
  EXPECT_EQ(call.method, "auth3");
  EXPECT_EQ(call.version, "20131219");
  EXPECT_EQ(call.query.get("app_id"), Value("123"));
  EXPECT_FALSE(call.query.contains("scheme_suffix"));
  EXPECT_EQ(call.methodArgs.get("permissions"), Value("email"));
  EXPECT_EQ(call.bridgeArgs.get("app_name"), Value("Plaza Test App"));
  EXPECT_TRUE(call.bridgeArgs.get("client_state").isString());
  ASSERT_EQ(taken, std::vector<bool>{true});

  EXPECT_EQ(states, std::vector<PZSessionState>{PZSessionState::Open});
  auto token = session->accessTokenData();
  ASSERT_TRUE(token);
  EXPECT_EQ(token->accessToken(), "tok-native");
  EXPECT_EQ(token->loginType(), PZSessionLoginType::PlazaApplication);
  EXPECT_EQ(token->permissions(), (std::vector<std::string>{"email", "user_likes"}));
  EXPECT_EQ(static_cast<long long>(token->expirationDate().secondsSince1970), expires);

  // The key the call carried is kept in the secure store only.
  const std::string key = call.query.get("cipher_key").asString();
  // The master key is Base64 of 17 bytes (version byte plus 16 secret bytes), and 17 bytes round
  // up to 6 groups of 3, giving 24 characters.
  EXPECT_EQ(key.size(), 24u);
  (void)platform::UserDefaults::standard().synchronize();
  // The preferences file is read raw after being synchronized, so the check covers what reached
  // disk and not only the in-memory defaults.
  std::ifstream preferences(platform::UserDefaults::standard().path(), std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(preferences)), std::istreambuf_iterator<char>());
  // Neither the key's value nor its preferences key name may appear anywhere in the file.
  EXPECT_EQ(file.find(key), std::string::npos);
  EXPECT_EQ(file.find("cipher_key"), std::string::npos);
  // Asking again without a refresh returns the same key the call carried, so it was stored rather
  // than made per call.
  EXPECT_EQ(PZAppBridge::symmetricKeyAndForceRefresh(false), key);
}

TEST_F(PZAppBridgeTest, AKeyLeftInThePlainPreferencesMovesIntoTheSecureStore) {
  auto& defaults = platform::UserDefaults::standard();
  const std::string old = *PZCrypto::makeMasterKey();
  // Plants a valid master key where an older build would have left it, in plain preferences.
  defaults.setObject("cipher_key", old);
  (void)defaults.synchronize();
  // The first read both returns the planted key and removes it from the preferences.
  EXPECT_EQ(PZAppBridge::symmetricKeyAndForceRefresh(false), old);
  EXPECT_TRUE(defaults.objectForKey("cipher_key").isNull());
  // A forced refresh makes a new key, and later plain reads return that new key instead of the
  // migrated one.
  const auto fresh = PZAppBridge::symmetricKeyAndForceRefresh(true);
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, old);
  EXPECT_EQ(PZAppBridge::symmetricKeyAndForceRefresh(false), fresh);
}

TEST_F(PZAppBridgeTest, AKeyTheSecureStoreCannotKeepIsNotHandedOut) {
  auto& defaults = platform::UserDefaults::standard();
  const std::string directory = std::filesystem::path(platform::SecureStore::standard().path()).parent_path();
  // A file where the store's directory goes: nothing can be stored.
  (void)platform::FileManager::removeItem(directory);
  ASSERT_TRUE(platform::FileManager::createDirectory(std::filesystem::path(directory).parent_path(),
                                                     platform::Intermediates::Create));
  // A one-byte file now sits at the directory's path, so the secure store has nowhere to write.
  ASSERT_TRUE(platform::FileManager::writeAtomically(directory, std::vector<std::uint8_t>{1}));
  EXPECT_FALSE(PZAppBridge::symmetricKeyAndForceRefresh(false));
  EXPECT_FALSE(PZAppBridge::symmetricKeyAndForceRefresh(true));
  // A key left in the plain preferences stays there until the store takes it.
  const std::string old = *PZCrypto::makeMasterKey();
  defaults.setObject("cipher_key", old);
  // Because the key cannot be moved into the store it is not handed out, and it stays in the
  // preferences instead of being lost.
  EXPECT_FALSE(PZAppBridge::symmetricKeyAndForceRefresh(false));
  EXPECT_EQ(defaults.stringForKey("cipher_key"), old);

  // With the blocking file gone, the same read completes the move: the key is returned and leaves
  // the preferences.
  ASSERT_TRUE(platform::FileManager::removeItem(directory));
  EXPECT_EQ(PZAppBridge::symmetricKeyAndForceRefresh(false), old);
  EXPECT_TRUE(defaults.objectForKey("cipher_key").isNull());
}

TEST_F(PZAppBridgeTest, ALoginCallLeftUnansweredEndsTheLoginAsCancelledOnReturn) {
  plaza.setScript({Answer::NoAnswer, {}, {}, {}});
  std::vector<PZSessionState> states;
  auto session = openWithNativeLogin(states);
  // Waits only until the call has gone out; the scripted NoAnswer means no reply will ever arrive.
  ASSERT_TRUE(fvtest::runMainLoopUntil([&] { return plaza.calls().size() == 1; }));
  settle();
  ASSERT_EQ(PZAppBridge::sharedInstance()->pendingCallCount(), 1u);
  // Simulates the application becoming active again while the login call still waits for its
  // answer.
  PZAppCall::handleDidBecomeActive();
  EXPECT_EQ(states, std::vector<PZSessionState>{PZSessionState::ClosedLoginFailed});
  EXPECT_EQ(PZAppBridge::sharedInstance()->pendingCallCount(), 0u);
}

TEST_F(PZAppBridgeTest, RepliesThatCannotCompleteALoginOpenNothing) {
  struct Case {
    Answer answer;
    long fallbackCode;
  };
  // Each case pairs a reply that must not complete the login with the error code the fallback
  // handler is expected to receive.
  const Case cases[] = {
      {Answer::OtherSource, 12},
      {Answer::TamperedReply, 13},
      {Answer::PlainReply, 13},
  };
  for (const auto& c : cases) {
    // Both handler lists are shared across iterations, so each case starts them empty.
    completed.clear();
    fallbackCalls.clear();
    const auto keyBefore = PZAppBridge::symmetricKeyAndForceRefresh(false);
    plaza.setScript({c.answer, fvtest::PlazaApp::loginResults("tok-forged", 2000000000, {"email"}), {}, {}});
    PZLoginDialogParams params;
    auto call = PZDialogs::presentNativeLoginDialog(params, std::nullopt, nullptr);
    ASSERT_TRUE(call);
    settle();
    settle();
    // Streams the case's answer so a failure names the case that broke.
    ASSERT_EQ(fallbackCalls.size(), 1u) << static_cast<int>(c.answer);
    EXPECT_EQ(fvtest::codeOf(fallbackCalls[0]), c.fallbackCode);
    EXPECT_EQ(fallbackCalls[0]->error()->userInfo().get(platform::kLocalizedDescriptionKey),
              Value("The URL could not be processed for an PZAppCall"));
    EXPECT_FALSE(fallbackCalls[0]->dialogData());
    EXPECT_FALSE(PZSession::activeSessionIfOpen());
    // The login is still waiting: the forged answer did not complete it.
    EXPECT_EQ(PZAppBridge::sharedInstance()->pendingCallCount(), 1u);
    const auto keyAfter = PZAppBridge::symmetricKeyAndForceRefresh(false);
    // Only an answer from another source replaces the stored key; a tampered or plain reply leaves
    // it unchanged.
    EXPECT_EQ(keyAfter != keyBefore, c.answer == Answer::OtherSource);
    // Ends this case's pending login so the next case again starts with exactly one pending call.
    PZAppBridge::sharedInstance()->handleDidBecomeActive();
  }
}

TEST_F(PZAppBridgeTest, ALoginReplyForACallNotPendingOpensNothing) {
  // The reply names "gone-1", an ID the bridge has no pending call for, instead of the login it
  // actually sent.
  plaza.setScript({Answer::Reply, fvtest::PlazaApp::loginResults("tok-late", 2000000000, {"email"}), {}, "gone-1"});
  PZLoginDialogParams params;
  ASSERT_TRUE(PZDialogs::presentNativeLoginDialog(params, std::nullopt, nullptr));
  settle();
  settle();
  ASSERT_EQ(fallbackCalls.size(), 1u);
  EXPECT_EQ(fvtest::codeOf(fallbackCalls[0]), 13);
  EXPECT_FALSE(PZSession::activeSessionIfOpen());
}

TEST_F(PZAppBridgeTest, AShareReplyForAnUnknownCallReachesTheFallbackWithEverythingItCarried) {
  // The reply names "restarted-1", an ID no call in this run has used.
  plaza.setScript({Answer::Reply, {{"postId", "post-9"}, {"completionGesture", "post"}}, {}, "restarted-1"});
  send("share", {{"link", "https://example.com/k/AB12"}}, platform::Dictionary{{"screen", "send"}});
  ASSERT_EQ(fallbackCalls.size(), 1u);
  const auto& call = fallbackCalls[0];
  EXPECT_EQ(call->ID(), "restarted-1");
  EXPECT_FALSE(call->error());
  ASSERT_TRUE(call->dialogData());
  EXPECT_EQ(call->dialogData()->method(), "share");
  // The fallback's call is rebuilt from the reply alone, so the client state sent with the real
  // call comes back inside it.
  EXPECT_EQ(call->dialogData()->clientState(), (platform::Dictionary{{"screen", "send"}}));
  EXPECT_EQ(call->dialogData()->results(), (platform::Dictionary{{"postId", "post-9"}, {"completionGesture", "post"}}));
  // The call really sent is still pending; its own handler heard nothing.
  EXPECT_TRUE(completed.empty());
}

TEST_F(PZAppBridgeTest, AnsweredCallsReachTheirOwnHandlerWithResultsOrTheApplicationsError) {
  plaza.setScript({Answer::Reply, {{"postId", "post-1"}}, {}, {}});
  auto shared = send("share", {});
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0], shared);
  EXPECT_EQ(shared->dialogData()->results(), (platform::Dictionary{{"postId", "post-1"}}));
  EXPECT_FALSE(shared->error());

  // The error dictionary carries domain, code and user info; the call's error is built from its
  // domain and code.
  plaza.setScript({Answer::Reply, {}, platform::Dictionary{{"domain", "com.plaza.Plaza"}, {"code", 4}, {"user_info", Value::dictionary({{"x", "y"}})}}, {}});
  auto failed = send("share", {});
  ASSERT_EQ(completed.size(), 2u);
  ASSERT_TRUE(failed->error());
  EXPECT_EQ(failed->error()->domain(), "com.plaza.Plaza");
  EXPECT_EQ(failed->error()->code(), 4);
  // Both answered calls left the pending set, and none reached the fallback.
  EXPECT_EQ(PZAppBridge::sharedInstance()->pendingCallCount(), 0u);
  EXPECT_TRUE(fallbackCalls.empty());
}

TEST_F(PZAppBridgeTest, ReturningWithTwoCallsPendingCancelsBoth) {
  plaza.setScript({Answer::NoAnswer, {}, {}, {}});
  auto first = send("share", {});
  // Two different methods, both unanswered, so both stay pending together.
  auto second = send("ogshare", {});
  ASSERT_EQ(PZAppBridge::sharedInstance()->pendingCallCount(), 2u);
  PZAppBridge::sharedInstance()->handleDidBecomeActive();
  ASSERT_EQ(completed.size(), 2u);
  for (const auto& call : completed) {
    // Every cancelled call carries code 11 in the bridge's own domain rather than one from the
    // application.
    EXPECT_EQ(fvtest::codeOf(call), 11);
    EXPECT_EQ(call->error()->domain(), "com.plaza.sdk");
  }
  EXPECT_EQ(PZAppBridge::sharedInstance()->pendingCallCount(), 0u);
}

TEST_F(PZAppBridgeTest, ArgumentsTravelAsJsonAndThoseThatCannotFailTheCall) {
  plaza.setScript({Answer::NoAnswer, {}, {}, {}});
  send("share", {});
  ASSERT_EQ(plaza.calls().size(), 1u);
  // Even an empty argument dictionary is sent as the JSON text "{}".
  EXPECT_EQ(plaza.calls()[0].query.get("method_args"), Value("{}"));

  send("share", {{"photo", platform::Bytes{1, 2, 3}}});
  ASSERT_EQ(plaza.calls().size(), 2u);
  const auto photo = plaza.calls()[1].methodArgs.get("photo").asDictionary();
  EXPECT_EQ(photo.get("tag"), Value("data"));
  // Bytes cannot go into JSON directly, so they travel as a dictionary tagged "data" whose ready
  // value holds their Base64 text.
  EXPECT_EQ(photo.get("pzAppBridgeType_jsonReadyValue"), Value("AQID"));

  send("share", {{"thing", Value(std::make_shared<OpaqueBridgeObject>())}});
  // The call count is still 2: the failed conversion stopped this call before anything was sent.
  EXPECT_EQ(plaza.calls().size(), 2u);
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(fvtest::codeOf(completed[0]), 7);
  EXPECT_TRUE(completed[0]->error()->userInfo().get("message").asString().starts_with(
      "Unable to present native dialog due to error processing arguments."));

  platform::Dictionary deep{{"leaf", 1}};
  // Wraps the leaf dictionary 40 times, giving 41 nested dictionaries.
  for (int i = 0; i < 40; ++i) deep = platform::Dictionary{{"next", deep}};
  send("share", deep);
  ASSERT_EQ(completed.size(), 2u);
  EXPECT_EQ(fvtest::codeOf(completed[1]), 7);
  // Only the first two unanswered calls are pending; the two calls that failed conversion never
  // became pending.
  EXPECT_EQ(PZAppBridge::sharedInstance()->pendingCallCount(), 2u);
}

TEST_F(PZAppBridgeTest, TheAppIconTravelsAsAJpegValue) {
  fvtest::TemporaryDirectory resources("bridge-icon");
  auto bitmap = *platform::Bitmap::create(8, 8);
  bitmap.fill(platform::Rgba{10, 120, 200, 255});
  const auto png = *platform::Image(bitmap).pngData();
  std::ofstream(resources.file("AppIcon.png"), std::ios::binary)
      .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  auto info = platform::Bundle::main().infoDictionary();
  // Points the bundle's primary icon entry at "AppIcon", the file written into the temporary
  // resources just above.
  info.set("CFBundleIcons", Value::dictionary({{"CFBundlePrimaryIcon", Value::dictionary({{"CFBundleIconFiles",
                                                                                         Value::array({"AppIcon"})}})}}));
  platform::Bundle::main().setInfoDictionary(info);
  platform::Bundle::main().setResourceDirectory(resources.path().string());
  // Its destructor clears the resource directory on every exit from the test, including a failed
  // ASSERT.
  struct ResourcesBack {
    ~ResourcesBack() { platform::Bundle::main().setResourceDirectory(""); }
  } resourcesBack;
  plaza.setScript({Answer::NoAnswer, {}, {}, {}});
  send("share", {});
  ASSERT_EQ(plaza.calls().size(), 1u);
  const auto icon = plaza.calls()[0].bridgeArgs.get("app_icon");
  ASSERT_TRUE(icon.isDictionary());
  // The value is tagged "png" even though its bytes are JPEG, as the marker check below shows.
  EXPECT_EQ(icon.asDictionary().get("tag"), Value("png"));
  EXPECT_EQ(icon.asDictionary().get("isBase64"), Value(true));
  const auto jpeg = Base64DecodeString(icon.asDictionary().get("pzAppBridgeType_jsonReadyValue").asString());
  // Checks the length before indexing the first two bytes.
  ASSERT_TRUE(jpeg && jpeg->size() > 2);
  // 0xFF 0xD8 is the JPEG start-of-image marker, so the PNG written above was re-encoded before
  // sending.
  EXPECT_EQ((*jpeg)[0], 0xFF);
  EXPECT_EQ((*jpeg)[1], 0xD8);
}

TEST_F(PZAppBridgeTest, WithoutTheApplicationThereIsNoVersionAndCallsFailUntracked) {
  plaza.setInstalledVersions({});
  EXPECT_FALSE(PZAppBridge::installedPZNativeAppVersionForMethod("share", "20130214"));
  send("share", {});
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(fvtest::codeOf(completed[0]), 7);
  EXPECT_EQ(completed[0]->error()->userInfo().get("message"),
            Value("Failed to open native dialog. Please ensure that the Plaza app is installed"));
  // A call that could not be opened was never added to the pending set.
  EXPECT_EQ(PZAppBridge::sharedInstance()->pendingCallCount(), 0u);
}

TEST_F(PZAppBridgeTest, AFailingRandomSourceSendsNoCall) {
  // A framework path that cannot be loaded makes the random source fail, so no key or envelope can
  // be made.
  PZDynamicFrameworkLoader::setFrameworkPathTemplate("/fv-test/no-security/%@/%@");
  send("share", {});
  EXPECT_TRUE(plaza.calls().empty());
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(fvtest::codeOf(completed[0]), 7);
  EXPECT_EQ(PZAppBridge::sharedInstance()->pendingCallCount(), 0u);
}

TEST_F(PZAppBridgeTest, InstalledVersionIsTheNewestAtOrAboveTheMinimum) {
  struct Case {
    std::vector<std::string> installed;
    const char* minimum;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{"20131219"}, "20131219", "20131219"},
      {{"20131010"}, "20131219", std::nullopt},
      {{"20131010"}, "20130410", "20131010"},
      {{"20130214", "20130410"}, "20130214", "20130410"},
      {{"20130214"}, "20130410", std::nullopt},
  };
  for (const auto& c : cases) {
    plaza.setInstalledVersions(c.installed);
    // Streams the minimum so a failing case can be identified.
    EXPECT_EQ(PZAppBridge::installedPZNativeAppVersionForMethod("share", c.minimum), c.expected) << c.minimum;
  }
}

TEST_F(PZAppBridgeTest, OnlySealedRepliesReadPasteboardsAndNeverThisApplicationsOwn) {
  // The boolean selects whether the pasteboard is created; `false` below only looks it up.
  auto board = platform::Pasteboard::withName("plaza-reply-1", true);
  board->setData({7, 8, 9}, "com.plaza.Plaza.PZAppBridgeType");
  platform::Pasteboard::general()->setData({1}, "com.plaza.Plaza.PZAppBridgeType");
  platform::Pasteboard::withName(kPZAttributionPasteboardName, true)->setData({2}, "com.plaza.Plaza.PZAppBridgeType");
  const auto ref = [](const std::string& name) {
    return platform::Dictionary{{"isPasteboard", true}, {"tag", "data"}, {"pzAppBridgeType_jsonReadyValue", name}};
  };
  using T = PZAppBridgeReplyTrust;
  EXPECT_TRUE(PZAppBridgeTypeToJSONConverter::appBridgeTypeFromJSON(ref("plaza-reply-1"), T::Unsealed).isNull());
  // An unsealed reply's reference is refused without consuming the board, which still exists.
  EXPECT_TRUE(platform::Pasteboard::withName("plaza-reply-1", false));
  // Even a sealed reply may not read the general pasteboard or this application's attribution
  // board, and the attribution board is left in place.
  EXPECT_TRUE(PZAppBridgeTypeToJSONConverter::appBridgeTypeFromJSON(ref("general"), T::Sealed).isNull());
  EXPECT_TRUE(PZAppBridgeTypeToJSONConverter::appBridgeTypeFromJSON(ref(kPZAttributionPasteboardName), T::Sealed)
                  .isNull());
  EXPECT_TRUE(platform::Pasteboard::withName(kPZAttributionPasteboardName, false));

  EXPECT_EQ(PZAppBridgeTypeToJSONConverter::appBridgeTypeFromJSON(ref("plaza-reply-1"), T::Sealed),
            Value(platform::Bytes{7, 8, 9}));
  // A successful read removes the named reply board, so its data can be taken only once.
  EXPECT_FALSE(platform::Pasteboard::withName("plaza-reply-1", false));

  auto big = platform::Pasteboard::withName("plaza-reply-2", true);
  // One byte over the limit is enough for the read to give nothing.
  big->setData(platform::Bytes(PZAppBridgeTypeToJSONConverter::kMaxPasteboardBytes + 1, 0),
               "com.plaza.Plaza.PZAppBridgeType");
  EXPECT_TRUE(PZAppBridgeTypeToJSONConverter::appBridgeTypeFromJSON(ref("plaza-reply-2"), T::Sealed).isNull());

  // Inline values are read either way.
  const platform::Dictionary inlineValue{{"isBase64", true}, {"tag", "data"}, {"pzAppBridgeType_jsonReadyValue", "AQID"}};
  EXPECT_EQ(PZAppBridgeTypeToJSONConverter::appBridgeTypeFromJSON(inlineValue, T::Unsealed),
            Value(platform::Bytes{1, 2, 3}));
}

}  // namespace
}  // namespace fv
