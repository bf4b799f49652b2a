/*
 * Runs both sharers end to end on a launched test app through the UI driver. It covers short-link
 * fetching and the pick that waits for it, each channel's composer and what it writes to the
 * outbox, the cannot-send alerts and the clipboard alert. The fixture sets the English strings, a
 * manual clock, a temporary sandbox and a controllable shortening service, and turns on every
 * composer account. Each test builds a sharer with make and starts it. It then either settles the
 * driver or acts inside duringShortening while the service holds its request. The fixture's
 * destructor checks every test for missing strings and driver refusals.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "analytics/StatusEvent.h"
#include "data/files/Utils.h"
#include "platform/core/Log.h"
#include "platform/runtime/RunLoop.h"
#include "platform/storage/Sandbox.h"
#include "platform/ui/UiTestSupport.h"
#include "platform/ui/alerts/AlertView.h"
#include "platform/ui/controls/Pasteboard.h"
#include "platform/ui/driver/UiDriver.h"
#include "platform/ui/handoff/MailComposeViewController.h"
#include "platform/ui/handoff/MessageComposeViewController.h"
#include "platform/ui/handoff/Outbox.h"
#include "platform/ui/handoff/SocialComposeViewController.h"
#include "testing/RefusedPort.h"
#include "transfer/TransferTestSupport.h"
#include "ui/frame/CopyToClipboardUtils.h"
#include "ui/UiTestSupport.h"
#include "ui/share/ShareKeySend2Device.h"
#include "ui/share/ShareKeySend2Server.h"
#include "widgets/PGProgressHUD.h"
#include "widgets/WidgetsTestSupport.h"

namespace fv {
namespace {

using fvtest::succeeded;
using platform::Duration;

constexpr const char* kKey = "482913";
constexpr const char* kFullUrl = "https://www.ferrovane.io/k/482913";
constexpr const char* kShortUrl = "https://sho.rt/x1";  // what the service answers
// Set on every sharer, but only the server texts show it.
constexpr std::int64_t kShareExpire = 1'400'086'400;
// The expected texts show these 1'572'864 bytes as 1.6 MB.
constexpr std::uint64_t kSize = 1'572'864;
constexpr std::int32_t kCount = 3;
// The share button's frame, the rect every sheet is shown from.
const platform::Rect kShareButton{250, 120, 44, 44};

enum class Kind { Server, Device };

// The usage clicks of share starts recorded so far.
int sendLinkClicks() {
  // Reads the whole usage record each time, so callers compare a count taken before with one taken
  // after.
  int clicks = 0;
  for (const auto& call : StatusEvent::sharedInstance().recordedCalls())
    if (call.method == "onClick" && call.arguments.size() == 1 && call.arguments[0].asInt() == 19) ++clicks;
  return clicks;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing file gives an empty string, since the failed stream yields no characters.
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The text of the file the composers wrote last (their names count up).
std::string newestInOutbox() {
  std::string newest;
  std::error_code ec;
  // The error_code form yields no entries for a missing directory instead of throwing, so the
  // result is then empty. Paths are compared as strings.
  for (const auto& entry : std::filesystem::directory_iterator(platform::Outbox::directory(), ec))
    if (entry.path().string() > newest) newest = entry.path().string();
  return newest.empty() ? std::string() : readFile(newest);
}

// The application's screen with a share button, its English texts, the
// shortening service, the device able to send mail, texts and posts.
class ShareKeyTest : public ::testing::Test {
 protected:
  // Every composer is made able to send, so a channel opens its composer unless a test takes an
  // account away.
  ShareKeyTest() {
    platform::MailComposeViewController::setMailAccount("me@example.com");
    platform::MessageComposeViewController::setCanSendText(true);
    platform::SocialComposeViewController::setAccount(platform::kSocialServiceTypeNetwork, "me");
    platform::SocialComposeViewController::setAccount(platform::kSocialServiceTypeMicroblog, "me");
    EXPECT_TRUE(driver->launch(app));
  }
  // The accounts are static class state, so they are put back after each test. The two checks run
  // for every test.
  ~ShareKeyTest() override {
    EXPECT_EQ(platform::Bundle::main().missingLocalizedKeys(), std::vector<std::string>{})
        << "every text shown is in the strings table";
    EXPECT_EQ(driver->refusals(), std::vector<std::string>{});
    driver.reset();
    platform::MailComposeViewController::setMailAccount(std::nullopt);
    platform::MessageComposeViewController::setCanSendText(false);
    platform::SocialComposeViewController::setAccount(platform::kSocialServiceTypeNetwork, std::nullopt);
    platform::SocialComposeViewController::setAccount(platform::kSocialServiceTypeMicroblog, std::nullopt);
  }

  template <class Sharer>
  std::shared_ptr<Sharer> make() {
    // The expiry is set on device sharers too, and their texts must leave it out.
    auto sharer = Sharer::create();
    sharer->setParent(app->screen);
    sharer->setKey(kKey);
    sharer->setFullUrl(kFullUrl);
    sharer->setFilesCount(kCount);
    sharer->setFileSize(kSize);
    sharer->setExpireTime(kShareExpire);
    return sharer;
  }
  // The user taps share; the sheet is up.
  void start(ShareKeyBase& sharer) { sharer.startFromRect(kShareButton); }
  // Runs the shortening the last start began, doing `whileWaiting` inside
  // its wait, as the user can while the link is fetched.
  void duringShortening(std::function<void()> whileWaiting) {
    // The service keeps each request open until release. Worked case: with two requests answered,
    // request is 3. The task scheduled on the main loop waits until the third request arrives,
    // runs whileWaiting while it hangs, then releases it. Settle then runs the loop until the
    // reply has been handled.
    service.hold();
    const std::size_t request = service.requestCount() + 1;
    platform::RunLoop::main()->schedule(Duration(0), [this, request, whileWaiting = std::move(whileWaiting)] {
      EXPECT_TRUE(service.awaitRequests(request));
      whileWaiting();
      service.release();
    });
    driver->settle();
  }

  std::shared_ptr<platform::ViewController> presented() const { return app->screen->presentedViewController(); }
  template <class Composer>
  std::shared_ptr<Composer> presentedAs() const {
    return std::dynamic_pointer_cast<Composer>(presented());
  }
  std::shared_ptr<platform::AlertView> alertOnTop() const {
    return std::dynamic_pointer_cast<platform::AlertView>(driver->topPanel());
  }
  void saveSample(const std::string& name) { EXPECT_TRUE(succeeded(driver->savePng(fvtest::uiSamplePath(name).string()))); }

  // Uses the same call as the code, so the expected text follows the local time zone.
  const std::string expiry = Utils::getLocalFormatTimeString(kShareExpire);
  fvtest::ScopedUsageRecord usageRecord;
  // Time moves only when a test advances this clock, which lets a test end the short-link wait at
  // a chosen moment.
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  platform::ScopedClock useClock{clock};
  platform::ScopedTemporarySandbox sandbox;
  fvtest::ScopedEnglishStrings strings;
  fvtest::ShortLinkService service;
  std::unique_ptr<platform::UiDriver> driver = std::make_unique<platform::UiDriver>();
  std::shared_ptr<fvtest::PlainApp> app = std::make_shared<fvtest::PlainApp>();
};

// --- Short link first

TEST_F(ShareKeyTest, EmailPickedBeforeTheShortLinkOpensWhenTheLinkArrives) {
  // A pick made while the request hangs is held, and runs once the reply is in, with one request
  // in all.
  auto sharer = make<ShareKeySend2Server>();
  start(*sharer);
  duringShortening([&] {
    saveSample("share-server-sheet.png");
    ASSERT_TRUE(succeeded(driver->tapPanelButton("E-mail")));
    EXPECT_EQ(sharer->action(), ShareAction::Email);
    EXPECT_FALSE(presented()) << "nothing runs without the short link";
  });
  EXPECT_EQ(sharer->shortUrl(), OptionalText(kShortUrl));
  EXPECT_TRUE(presentedAs<platform::MailComposeViewController>());
  EXPECT_EQ(service.requestCount(), 1u);
}

TEST_F(ShareKeyTest, EmailPickedAfterTheShortLinkOpensAtOnce) {
  auto sharer = make<ShareKeySend2Server>();
  start(*sharer);
  // The link arrives before any pick. The sheet stays up and nothing is presented until E-mail is
  // tapped.
  driver->settle();
  EXPECT_EQ(sharer->shortUrl(), OptionalText(kShortUrl));
  EXPECT_FALSE(presented());
  ASSERT_TRUE(succeeded(driver->tapPanelButton("E-mail")));
  EXPECT_TRUE(presentedAs<platform::MailComposeViewController>());
}

TEST_F(ShareKeyTest, TwoQuickStartsFetchOneLinkAndOpenOneComposer) {
  auto sharer = make<ShareKeySend2Server>();
  start(*sharer);
  // The second start comes before the first request is answered. It shows a new sheet but sends no
  // second request.
  start(*sharer);
  duringShortening([&] {
    EXPECT_EQ(platform::AlertPanel::shownPanels().size(), 1u) << "the second sheet takes the first one's place";
    ASSERT_TRUE(succeeded(driver->tapPanelButton("E-mail")));
  });
  driver->settle();
  EXPECT_EQ(service.requestCount(), 1u);
  EXPECT_TRUE(presentedAs<platform::MailComposeViewController>());
}

TEST_F(ShareKeyTest, ASharerHoldingTheShortLinkDoesNotAskAgain) {
  auto sharer = make<ShareKeySend2Device>();
  start(*sharer);
  driver->settle();
  ASSERT_TRUE(succeeded(driver->tapPanelButton("Cancel")));
  // The held short link is reused, so no fetch starts and the composer opens without settling the
  // driver.
  start(*sharer);
  EXPECT_FALSE(sharer->isShortening());
  ASSERT_TRUE(succeeded(driver->tapPanelButton("Text message")));
  EXPECT_TRUE(presentedAs<platform::MessageComposeViewController>());
  EXPECT_EQ(service.requestCount(), 1u);
}

TEST_F(ShareKeyTest, APickWaitingForALinkThatDoesNotComeGoesOnWithTheFullLinkAndTheNextShareAsksAgain) {
  // With a 400 reply, the held pick goes on with the full link and no short link is kept.
  service.setReply({400, R"({"error": {"code": 400}})", "application/json"});
  auto sharer = make<ShareKeySend2Server>();
  start(*sharer);
  duringShortening([&] {
    ASSERT_TRUE(succeeded(driver->tapPanelButton("E-mail")));
    EXPECT_FALSE(presented()) << "the pick waits while the link is fetched";
  });
  EXPECT_FALSE(sharer->shortUrl());
  auto mail = presentedAs<platform::MailComposeViewController>();
  ASSERT_TRUE(mail) << "the pick goes on without the short link";
  EXPECT_NE(mail->messageBody().find(kFullUrl), std::string::npos) << mail->messageBody();
  ASSERT_TRUE(succeeded(driver->tap("Cancel")));
  driver->settle();

  // Back to the answering reply: the next start asks again, as the second request shows, and this
  // time the mail has the short link.
  service.setReply({});
  start(*sharer);
  driver->settle();
  EXPECT_EQ(service.requestCount(), 2u);
  ASSERT_TRUE(succeeded(driver->tapPanelButton("E-mail")));
  mail = presentedAs<platform::MailComposeViewController>();
  ASSERT_TRUE(mail);
  EXPECT_NE(mail->messageBody().find(kShortUrl), std::string::npos) << mail->messageBody();
}

// Two shares against a service that never answers. In each, the pick waits with a HUD on the
// screen's view until the clock passes kShortLinkWaitSeconds, then the mail opens with the full
// link. The failure is logged only once over both shares.
TEST_F(ShareKeyTest, ASilentServiceCostsAFewSecondsWithTheHudUpThenTheFullLinkGoesAndItIsSaidOnce) {
  platform::LogCapture log;
  auto sharer = make<ShareKeySend2Server>();
  for (int share = 0; share < 2; ++share) {
    SCOPED_TRACE(share);
    service.hold();
    const std::size_t request = service.requestCount() + 1;
    start(*sharer);
    // The [&] captures stay valid, because the settle below runs this task within the same
    // iteration.
    platform::RunLoop::main()->schedule(Duration(0), [&] {
      ASSERT_TRUE(service.awaitRequests(request));
      ASSERT_TRUE(succeeded(driver->tapPanelButton("E-mail")));
      EXPECT_FALSE(presented());
      auto hud = sharer->waitingHud();
      ASSERT_TRUE(hud) << "the wait shows that something is under way";
      EXPECT_EQ(hud->superview(), app->screen->view());
      if (share == 0) saveSample("share-waiting-for-short-link.png");
      // The service never answers: the clock alone ends the wait.
      clock->advance(Duration(ShareKeyBase::kShortLinkWaitSeconds));
    });
    driver->settle();
    EXPECT_FALSE(sharer->isShortening());
    EXPECT_FALSE(sharer->waitingHud());
    // One more second of driver time lets the HUD fade out and leave the view.
    ASSERT_TRUE(driver->advance(Duration(1)).ok());  // the HUD fades out
    EXPECT_FALSE(PGProgressHUD::HUDForView(*app->screen->view()));
    auto mail = presentedAs<platform::MailComposeViewController>();
    ASSERT_TRUE(mail) << "the pick goes on with the full link";
    EXPECT_NE(mail->messageBody().find(kFullUrl), std::string::npos) << mail->messageBody();
    ASSERT_TRUE(succeeded(driver->tap("Cancel")));
    driver->settle();
    // The request still held is released only now, after the wait has already given up on it.
    service.release();
  }
  int said = 0;
  for (const auto& line : log.lines()) said += line.find("no short link could be had") != std::string::npos;
  EXPECT_EQ(said, 1) << "said once a run";
}

// Every channel of both kinds of key, whether or not a short link can be
// had: the message lands in the outbox with the short link, else with the
// full one; the clipboard holds the key.
TEST_F(ShareKeyTest, EveryChannelSharesTheShortLinkOrWithoutOneTheFullLink) {
  // Five service behaviours times eight channels makes forty shares; device sharers have no post
  // or tweet row. One behaviour points the service at a local port that refuses connections.
  fvtest::RefusedPort refused;
  const std::string serviceOrigin = service.server.baseUrl();
  struct Service {
    const char* name;
    std::function<void()> arrange;
    const char* link;
  } services[] = {
      {"answering", [] {}, kShortUrl},
      {"not configured", [] { platform::Bundle::main().setInfoDictionary({}); }, kFullUrl},
      {"refusing connections",
       [&] { fvtest::ShortLinkService::useOrigin("https://127.0.0.1:" + std::to_string(refused.port())); }, kFullUrl},
      {"answering an error",
       [&] { service.setReply({500, R"({"error": {"code": 500, "message": "Backend Error"}})", "application/json"}); },
       kFullUrl},
      {"answering an empty error", [&] { service.setReply({503, "", "text/plain"}); }, kFullUrl},
  };
  struct Channel {
    Kind kind;
    const char* button;
    const char* send;  // the composer's button; none for the clipboard
  } channels[] = {
      {Kind::Server, "E-mail", "Send"}, {Kind::Server, "Text message", "Send"}, {Kind::Server, "Post", "Post"},
      {Kind::Server, "Tweet", "Post"},  {Kind::Server, "Copy to clipboard", nullptr},
      {Kind::Device, "E-mail", "Send"}, {Kind::Device, "Text message", "Send"},
      {Kind::Device, "Copy to clipboard", nullptr},
  };
  for (const auto& shortener : services) {
    for (const auto& channel : channels) {
      SCOPED_TRACE(std::string(shortener.name) + ", " + (channel.kind == Kind::Server ? "server " : "device ") +
                   channel.button);
      // arrange may change the origin or the reply, so both are reset here before each run.
      fvtest::ShortLinkService::useOrigin(serviceOrigin);
      service.setReply({});
      shortener.arrange();
      // Something else goes on the pasteboard first, so the copy rows show that this share wrote
      // the key.
      platform::Pasteboard::general()->setString("something else");
      std::shared_ptr<ShareKeyBase> sharer;
      if (channel.kind == Kind::Server) sharer = make<ShareKeySend2Server>();
      else sharer = make<ShareKeySend2Device>();
      start(*sharer);
      driver->settle();
      ASSERT_TRUE(succeeded(driver->tapPanelButton(channel.button)));
      if (!channel.send) {
        EXPECT_EQ(platform::Pasteboard::general()->string(), OptionalText(kKey));
        // Lets the clipboard alert time out, so the next share starts with no panel up.
        ASSERT_TRUE(succeeded(driver->advance(Duration(ShareKeyBase::kClipboardAlertSeconds),
                                              Duration(ShareKeyBase::kClipboardAlertSeconds))));
        continue;
      }
      ASSERT_TRUE(presented()) << "the channel's composer opens";
      // A mail or a text message is addressed before it can go.
      if (std::string(channel.button) == "E-mail") {
        ASSERT_TRUE(succeeded(driver->typeInto("To:", "friend@example.org")));
      }
      if (std::string(channel.button) == "Text message") {
        ASSERT_TRUE(succeeded(driver->typeInto("To:", "+15550100")));
      }
      ASSERT_TRUE(succeeded(driver->tap(channel.send)));
      driver->settle();
      const std::string sent = newestInOutbox();
      EXPECT_NE(sent.find(shortener.link), std::string::npos) << sent;
      // A fallback share must not carry the short link anywhere in the sent file.
      if (shortener.link != std::string(kShortUrl)) {
        EXPECT_EQ(sent.find(kShortUrl), std::string::npos) << sent;
      }
      EXPECT_FALSE(presented()) << "the composer is gone";
    }
  }
}

// The only owner drops the sharer during the wait. When the reply comes, nothing opens and no
// panel is left, so the pending pick does not hold the sharer.
TEST_F(ShareKeyTest, ASharerThatWentAwayDuringTheWaitHearsNothing) {
  auto sharer = make<ShareKeySend2Server>();
  std::weak_ptr<ShareKeySend2Server> weak = sharer;
  start(*sharer);
  duringShortening([&] {
    ASSERT_TRUE(succeeded(driver->tapPanelButton("E-mail")));
    sharer.reset();  // the screen closed
    EXPECT_TRUE(weak.expired());
  });
  EXPECT_FALSE(presented());
  EXPECT_FALSE(driver->topPanel());
}

TEST_F(ShareKeyTest, CancelDropsAPickStillWaitingForTheLinkButKeepsTheLink) {
  auto sharer = make<ShareKeySend2Server>();
  start(*sharer);
  duringShortening([&] {
    ASSERT_TRUE(succeeded(driver->tapPanelButton("E-mail")));
    // Cancelling during the wait drops the pick, but the reply still arrives and its short link is
    // kept.
    sharer->cancel();
  });
  EXPECT_FALSE(presented());
  EXPECT_EQ(sharer->shortUrl(), OptionalText(kShortUrl));
}

TEST_F(ShareKeyTest, EveryStartReportsTheShareAlsoWhenCancelled) {
  // Three starts: one cancelled from the sheet, one through cancel() before any settling, and one
  // on a new server sharer. Each counts once.
  const int before = sendLinkClicks();
  auto sharer = make<ShareKeySend2Device>();
  start(*sharer);
  driver->settle();
  ASSERT_TRUE(succeeded(driver->tapPanelButton("Cancel")));
  start(*sharer);
  sharer->cancel();
  EXPECT_FALSE(driver->topPanel()) << "cancel takes the sheet away";
  start(*make<ShareKeySend2Server>());
  driver->settle();
  EXPECT_EQ(sendLinkClicks() - before, 3);
}

// --- The channels' texts

struct ComposerCase {
  const char* name;
  Kind kind;
  const char* button;
  const char* sample;
};

// gtest prints the case by its name in failure messages.
void PrintTo(const ComposerCase& c, std::ostream* os) { *os << c.name; }

class ShareKeyComposerTest : public ShareKeyTest, public ::testing::WithParamInterface<ComposerCase> {
 protected:
  std::shared_ptr<ShareKeyBase> makeKind(Kind kind) {
    if (kind == Kind::Server) return make<ShareKeySend2Server>();
    return make<ShareKeySend2Device>();
  }
  // The English texts for the fixture's key, size 1.6 MB and count 3. Only the server body adds
  // the expiry.
  std::string subject() const { return "Files for you: key 482913"; }
  std::string body(Kind kind) const {
    if (kind == Kind::Server)
      return "Get them at https://sho.rt/x1 (size 1.6 MB, files: 3) until " + expiry + ".";
    return "Get them at https://sho.rt/x1 (size 1.6 MB, files: 3).";
  }
};

TEST_P(ShareKeyComposerTest, TheComposerHoldsTheKeyLinkSizeCountAndOnTheServerTheExpiry) {
  const ComposerCase& c = GetParam();
  auto sharer = makeKind(c.kind);
  start(*sharer);
  driver->settle();
  ASSERT_TRUE(succeeded(driver->tapPanelButton(c.button)));
  saveSample(c.sample);
  const std::string button = c.button;
  // Mail is sent so the subject can be checked in the written file, and the text message is
  // cancelled. A post or tweet is posted to check that the short link goes along as an attached
  // URL.
  if (button == "E-mail") {
    auto mail = presentedAs<platform::MailComposeViewController>();
    ASSERT_TRUE(mail);
    EXPECT_EQ(mail->subject(), subject());
    EXPECT_EQ(mail->messageBody(), body(c.kind));
    ASSERT_TRUE(succeeded(driver->typeInto("To:", "friend@example.org")));
    ASSERT_TRUE(succeeded(driver->tap("Send")));
    ASSERT_TRUE(mail->sentFile());
    EXPECT_NE(readFile(*mail->sentFile()).find("Subject: Files for you: key 482913"), std::string::npos);
  } else if (button == "Text message") {
    auto message = presentedAs<platform::MessageComposeViewController>();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->body(), subject() + "\n" + body(c.kind));
    ASSERT_TRUE(succeeded(driver->tap("Cancel")));
  } else {
    auto sheet = presentedAs<platform::SocialComposeViewController>();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->serviceType(), button == "Tweet" ? platform::kSocialServiceTypeMicroblog
                                                      : platform::kSocialServiceTypeNetwork);
    EXPECT_EQ(sheet->text(), subject() + "\n" + body(c.kind));
    ASSERT_TRUE(succeeded(driver->tap("Post")));
    ASSERT_EQ(sheet->postedFiles().size(), 1u);
    EXPECT_NE(readFile(sheet->postedFiles()[0]).find("URL: https://sho.rt/x1"), std::string::npos)
        << "the short link goes with the post";
  }
  driver->settle();
  EXPECT_FALSE(presented()) << "the composer is gone whatever its result";
}

// Six cases: all four server channels, plus the device's mail and text.
INSTANTIATE_TEST_SUITE_P(Channels, ShareKeyComposerTest,
                         ::testing::Values(ComposerCase{"ServerMail", Kind::Server, "E-mail", "share-server-mail.png"},
                                           ComposerCase{"ServerText", Kind::Server, "Text message",
                                                        "share-server-text.png"},
                                           ComposerCase{"ServerPost", Kind::Server, "Post", "share-server-post.png"},
                                           ComposerCase{"ServerTweet", Kind::Server, "Tweet", "share-server-tweet.png"},
                                           ComposerCase{"DeviceMail", Kind::Device, "E-mail", "share-device-mail.png"},
                                           ComposerCase{"DeviceText", Kind::Device, "Text message",
                                                        "share-device-text.png"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ShareKeyTest, ADeviceKeysSheetNamesTheTimeoutAndItsTweetAndPostDoNothing) {
  auto sharer = make<ShareKeySend2Device>();
  start(*sharer);
  driver->settle();
  saveSample("share-device-sheet.png");
  ASSERT_TRUE(sharer->selectAction());
  EXPECT_EQ(sharer->selectAction()->title(), "Share the key 482913\nThe key waits 10 minutes for a receiver.");
  // The picks go straight to the delegate, as the sheet's buttons would. Tweet, FeedPost and
  // Cancel all end with nothing presented.
  for (ShareAction action : {ShareAction::Tweet, ShareAction::FeedPost, ShareAction::Cancel}) {
    sharer->SelectActionOnNotify(action);
    driver->settle();
    EXPECT_FALSE(presented()) << action;
  }
}

struct CannotSendCase {
  const char* name;
  const char* button;
  std::function<void()> takeAway;
  const char* message;
};

TEST_F(ShareKeyTest, WithoutMailOrTextTheAlertSaysSoAndTheSharerStillWorks) {
  // Each case takes one ability away and leaves it off for the rest of the loop; the fixture's
  // destructor restores both.
  const std::vector<CannotSendCase> cases = {
      {"mail", "E-mail", [] { platform::MailComposeViewController::setMailAccount(std::nullopt); },
       "This device cannot send e-mail: no mail account is set up."},
      {"text", "Text message", [] { platform::MessageComposeViewController::setCanSendText(false); },
       "This device cannot send text messages."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.takeAway();
    auto sharer = make<ShareKeySend2Server>();
    start(*sharer);
    driver->settle();
    ASSERT_TRUE(succeeded(driver->tapPanelButton(c.button)));
    EXPECT_FALSE(presented());
    auto alert = alertOnTop();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->title(), "");
    EXPECT_EQ(alert->message(), c.message);
    EXPECT_EQ(alert->buttonTitles(), std::vector<std::string>{"OK"});
    saveSample(std::string("share-cannot-send-") + c.name + ".png");
    ASSERT_TRUE(succeeded(driver->tapPanelButton("OK")));

    // After the alert, the same sharer still works: the key goes to the clipboard and its alert
    // times out.
    start(*sharer);
    ASSERT_TRUE(succeeded(driver->tapPanelButton("Copy to clipboard")));
    EXPECT_EQ(platform::Pasteboard::general()->string(), OptionalText(kKey));
    ASSERT_TRUE(succeeded(driver->advance(Duration(ShareKeyBase::kClipboardAlertSeconds),
                                          Duration(ShareKeyBase::kClipboardAlertSeconds))));
    EXPECT_FALSE(driver->topPanel());
  }
}

// --- The clipboard

TEST_F(ShareKeyTest, CopyPutsTheKeyOnThePasteboardAndItsAlertGoesAfterTwoSeconds) {
  platform::Pasteboard::general()->setString("something else");
  auto sharer = make<ShareKeySend2Server>();
  start(*sharer);
  driver->settle();
  ASSERT_TRUE(succeeded(driver->tapPanelButton("Copy to clipboard")));
  EXPECT_EQ(platform::Pasteboard::general()->string(), OptionalText(kKey));
  auto alert = alertOnTop();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->message(), "The key 482913 is on the clipboard.");
  saveSample("share-copied.png");
  // In single steps: the driver's small steps add up to a hair under 2.0.
  ASSERT_TRUE(succeeded(driver->advance(Duration(1.9), Duration(1.9))));
  EXPECT_TRUE(alert->isVisible());
  // The alert is still up at 1.9 seconds and gone by 2.0, which pins the clipboard alert's
  // lifetime at two seconds.
  ASSERT_TRUE(succeeded(driver->advance(Duration(0.1), Duration(0.1))));
  EXPECT_FALSE(alert->isVisible());
  EXPECT_FALSE(driver->topPanel());
}

TEST_F(ShareKeyTest, TheClipboardAlertGoesOnTimeAlsoWhenTheSharerIsGone) {
  auto sharer = make<ShareKeySend2Device>();
  start(*sharer);
  driver->settle();
  ASSERT_TRUE(succeeded(driver->tapPanelButton("Copy to clipboard")));
  std::weak_ptr<ShareKeySend2Device> weak = sharer;
  // The test held the only owner, so the alert's timer must neither need nor keep the sharer.
  sharer.reset();
  EXPECT_TRUE(weak.expired()) << "the timer does not keep the sharer";
  ASSERT_TRUE(alertOnTop());
  ASSERT_TRUE(succeeded(driver->advance(Duration(2.0), Duration(2.0))));
  EXPECT_FALSE(driver->topPanel());
}

TEST_F(ShareKeyTest, CopyReplacesEveryKeyPlaceholderOnce) {
  // The format has the placeholder twice plus a longer look-alike. Both $$KEY$$ are filled,
  // $$KEYS$$ stays, and the $$KEY$$ inside the copied key is not filled again.
  strings.set("cbd_copy_message", "$$KEY$$ copied. Paste $$KEY$$ anywhere ($$KEYS$$).");
  auto alert = CopyToClipboardUtils::copy("$$KEY$$7");
  ASSERT_TRUE(alert);
  EXPECT_TRUE(alert->isVisible());
  EXPECT_EQ(alert->message(), "$$KEY$$7 copied. Paste $$KEY$$7 anywhere ($$KEYS$$).");
  EXPECT_EQ(alert->buttonTitles(), std::vector<std::string>{"OK"});
  // The alert has no delegate, and dismissAlertDialog hides it once the driver settles.
  EXPECT_FALSE(alert->delegate());
  EXPECT_EQ(platform::Pasteboard::general()->string(), OptionalText("$$KEY$$7"));
  ShareKeyBase::dismissAlertDialog(*alert);
  driver->settle();
  EXPECT_FALSE(alert->isVisible());
}

}  // namespace
}  // namespace fv
