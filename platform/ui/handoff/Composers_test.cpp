/*
 * Drives the mail, message and social composers through a UI driver on a single-screen app. The
 * tests check what each delegate or completion handler hears and which files land in the outbox.
 * Each ComposerTest launches the app with a fixed manual clock and a temporary sandbox, so outbox
 * numbers and Date headers come out the same on every run. Its destructor puts back every
 * process-wide setting the tests change: the mail account, the text capability, the handoff and
 * both social accounts. OutboxTest checks file-name confinement and numbering on their own.
 */
#include <gtest/gtest.h>

#include <functional>

#include <filesystem>
#include <fstream>

#include "platform/media/Image.h"
#include "platform/security/Encoding.h"
#include "platform/storage/Sandbox.h"
#include "platform/ui/UiTestSupport.h"
#include "platform/ui/controls/TextView.h"
#include "platform/ui/driver/UiDriver.h"
#include "platform/ui/handoff/ComposeHandoff.h"
#include "platform/ui/handoff/MailComposeViewController.h"
#include "platform/ui/handoff/MessageComposeViewController.h"
#include "platform/ui/handoff/Outbox.h"
#include "platform/ui/handoff/SocialComposeViewController.h"
#include "platform/ui/views/Window.h"

namespace platform {
namespace {

using fvtest::succeeded;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as an empty string.
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> outboxNames() {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error_code overload, a missing outbox folder yields no entries instead of throwing,
  // so an untouched outbox reads as empty. The names are sorted because directory order is
  // unspecified.
  for (const auto& entry : std::filesystem::directory_iterator(Outbox::directory(), ec))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A screen that shares a key through the composers and dismisses them
// when they finish, writing down what it heard.
struct ShareScreen : ViewController, MailComposeViewControllerDelegate, MessageComposeViewControllerDelegate {
  // Records each finish as "mail N" or "message N", with N the result enum's integer value, in the
  // order the callbacks arrive.
  std::vector<std::string> log;
  std::optional<Error> mailError;
  void mailComposeControllerDidFinish(MailComposeViewController&, MailComposeResult result,
                                      const std::optional<Error>& error) override {
    log.push_back("mail " + std::to_string(static_cast<int>(result)));
    mailError = error;
    // Dismisses the composer as an app's delegate would, so the tests can check the app's own
    // screen is back on top.
    dismissViewController(true);
  }
  void messageComposeViewControllerDidFinish(MessageComposeViewController&, MessageComposeResult result) override {
    log.push_back("message " + std::to_string(static_cast<int>(result)));
    dismissViewController(true);
  }
};

using ShareApp = fvtest::SingleScreenApp<ShareScreen>;

class ComposerTest : public ::testing::Test {
 protected:
  // Launching in the constructor means every test starts with ShareScreen showing.
  ComposerTest() { EXPECT_TRUE(driver->launch(app)); }
  ~ComposerTest() override {
    driver.reset();
    // The empty handoff put back here sends later tests' compositions to the outbox again.
    MailComposeViewController::setMailAccount(std::nullopt);
    MessageComposeViewController::setCanSendText(false);
    setComposeHandoff({});
    SocialComposeViewController::setAccount(kSocialServiceTypeNetwork, std::nullopt);
    SocialComposeViewController::setAccount(kSocialServiceTypeMicroblog, std::nullopt);
  }
  ShareScreen& screen() { return *app->screen; }
  void present(std::shared_ptr<ViewController> composer) {
    screen().presentViewController(std::move(composer), true);
    driver->settle();
  }

  // The clock is fixed, so every Date header written during a test is the same known text.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(Date::fromSeconds(1'400'000'000));
  ScopedClock useClock{clock};
  ScopedTemporarySandbox sandbox;
  std::unique_ptr<UiDriver> driver = std::make_unique<UiDriver>();
  std::shared_ptr<ShareApp> app = std::make_shared<ShareApp>();
};

// Builds a mail whose second recipient carries a CR LF and a header, whose content type carries
// another, and whose file name climbs out of its folder. The tests expect each of these to be
// neutralised in what is shown and written.
std::shared_ptr<MailComposeViewController> keyMail(ShareScreen& screen) {
  auto mail = std::make_shared<MailComposeViewController>();
  mail->setMailComposeDelegate(std::static_pointer_cast<ShareScreen>(screen.shared_from_this()));
  mail->setSubject("Your key: 123456");
  mail->setToRecipients({"ann@example.com", "bob@example.com\r\nBcc: everyone@example.com"});
  mail->setMessageBody("Fetch 3 files (12 MB) with the key 123456:\nhttps://fv.example.com/k/123456", false);
  mail->addAttachmentData(Bytes{'P', 'K', 3, 4}, "application/zip\r\nX-Evil: 1", "../../Library/Preferences/list.zip");
  return mail;
}

TEST_F(ComposerTest, WithoutAMailAccountSendingFailsAndNothingLeaves) {
  EXPECT_FALSE(MailComposeViewController::canSendMail());
  present(keyMail(screen()));
  ASSERT_TRUE(succeeded(driver->tap("Send")));
  // With no account, the send logs result 3 and an error from kMailComposeErrorDomain, and writes
  // nothing.
  EXPECT_EQ(screen().log, (std::vector<std::string>{"mail 3"}));
  ASSERT_TRUE(screen().mailError);
  EXPECT_EQ(screen().mailError->domain(), kMailComposeErrorDomain);
  EXPECT_TRUE(outboxNames().empty());
  EXPECT_EQ(driver->topScreen(), app->screen);  // the delegate dismissed it
}

TEST_F(ComposerTest, ASentMailIsAnRfc5322FileInTheOutboxWithWhatTheUserWrote) {
  MailComposeViewController::setMailAccount("me@example.com");
  auto mail = keyMail(screen());
  present(mail);
  const std::string text = driver->printScreen();
  EXPECT_NE(text.find("screen MailComposeScreen\n"), std::string::npos);
  // The CR LF inside the typed recipient shows as two spaces, the same as in the written To header
  // below.
  EXPECT_NE(text.find("field \"ann@example.com, bob@example.com  Bcc: everyone@example.com\""), std::string::npos)
      << text;
  // Only the last path component of the attachment's name is shown.
  EXPECT_NE(text.find("label \"Attached: list.zip\""), std::string::npos);
  EXPECT_TRUE(succeeded(driver->savePng(fvtest::uiSamplePath("mail-composer.png").string())));
  // The user adds a line to the body, then sends.
  std::shared_ptr<TextView> body;
  // Finds the body by its type among the compose screen's subviews; if there were several, the
  // last one would be used.
  for (const auto& v : mail->viewControllers().front()->view()->subviews())
    if (auto t = std::dynamic_pointer_cast<TextView>(v)) body = t;
  ASSERT_TRUE(body);
  ASSERT_TRUE(succeeded(driver->tap(*body)));
  ASSERT_TRUE(succeeded(driver->pressReturn()));
  ASSERT_TRUE(succeeded(driver->type("Kim")));
  ASSERT_TRUE(succeeded(driver->tap("Send")));
  EXPECT_EQ(screen().log, (std::vector<std::string>{"mail 2"}));
  // Outbox files are numbered from 0001, and a mail is written as mail.eml.
  EXPECT_EQ(outboxNames(), (std::vector<std::string>{"0001-mail.eml"}));
  ASSERT_TRUE(mail->sentFile());
  const std::string eml = readFile(*mail->sentFile());
  // rfind at position 0 tests that the file starts with this text.
  EXPECT_EQ(eml.rfind("Date: Tue, 13 May 2014 16:53:20 +0000\r\nFrom: me@example.com\r\n", 0), 0u);
  // The recipient's line break cannot start a header of its own.
  EXPECT_NE(eml.find("\r\nTo: ann@example.com, bob@example.com  Bcc: everyone@example.com\r\n"), std::string::npos);
  // Neither injected header may start a line of its own.
  EXPECT_EQ(eml.find("\r\nBcc:"), std::string::npos);
  EXPECT_EQ(eml.find("\r\nX-Evil"), std::string::npos);
  EXPECT_NE(eml.find("\r\nSubject: Your key: 123456\r\n"), std::string::npos);
  // The body's LF is written as CR LF, and the user's Return and "Kim" come after the original
  // text.
  EXPECT_NE(eml.find("with the key 123456:\r\nhttps://fv.example.com/k/123456\r\nKim\r\n"), std::string::npos);
  // The supplied content type is replaced by application/octet-stream, the name is cut to
  // "list.zip", and the four bytes are base64-encoded.
  EXPECT_NE(eml.find("Content-Type: application/octet-stream; name=\"list.zip\"\r\n"
                     "Content-Disposition: attachment; filename=\"list.zip\"\r\n"
                     "Content-Transfer-Encoding: base64\r\n\r\nUEsDBA==\r\n"),
            std::string::npos);
  EXPECT_EQ(driver->topScreen(), app->screen);
}

TEST_F(ComposerTest, CancellingTellsTheDelegateAndWritesNothingAndSubjectsAreEncoded) {
  MailComposeViewController::setMailAccount("me@example.com");
  present(keyMail(screen()));
  ASSERT_TRUE(succeeded(driver->tap("Cancel")));
  // A cancel logs 0 and leaves the outbox empty.
  EXPECT_EQ(screen().log, (std::vector<std::string>{"mail 0"}));
  EXPECT_TRUE(outboxNames().empty());

  MailComposeViewController mail;
  mail.setSubject("Schl\xc3\xbcssel f\xc3\xbcr dich");
  const std::string eml = mail.rfc5322Text();
  const auto start = eml.find("Subject: =?UTF-8?B?");
  ASSERT_NE(start, std::string::npos);
  const auto end = eml.find("?=", start);
  // 19 is the length of "Subject: =?UTF-8?B?", so this takes only the base64 between that prefix
  // and "?=".
  const auto decoded = base64Decode(eml.substr(start + 19, end - start - 19));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(std::string(decoded->begin(), decoded->end()), "Schl\xc3\xbcssel f\xc3\xbcr dich");
}

TEST_F(ComposerTest, MessagesAreWrittenAsTextWithTheirAttachmentsBeside) {
  auto make = [&] {
    auto message = std::make_shared<MessageComposeViewController>();
    message->setMessageComposeDelegate(std::static_pointer_cast<ShareScreen>(screen().shared_from_this()));
    message->setRecipients({"+1 555 0100"});
    message->setBody("Key 123456\nhttps://fv.example.com/k/123456");
    message->addAttachmentData(Bytes{1, 2, 3}, "/tmp/../qr code.png");
    return message;
  };
  present(make());
  // Texts are off here, so this send writes nothing. Together with the cancel below, it logs the
  // first two entries checked further down.
  ASSERT_TRUE(succeeded(driver->tap("Send")));  // this device cannot send texts
  present(make());
  ASSERT_TRUE(succeeded(driver->tap("Cancel")));
  EXPECT_TRUE(outboxNames().empty());
  MessageComposeViewController::setCanSendText(true);
  auto message = make();
  present(message);
  ASSERT_TRUE(succeeded(driver->tap("Send")));
  // For messages the logged values are 2 for the refused send, 0 for the cancel and 1 for the send
  // that wrote files. These differ from the mail values seen above.
  EXPECT_EQ(screen().log, (std::vector<std::string>{"message 2", "message 0", "message 1"}));
  // The attachment is written before the text, so it takes 0001. Its name keeps only "qr
  // code.png".
  EXPECT_EQ(outboxNames(), (std::vector<std::string>{"0001-qr code.png", "0002-message.txt"}));
  const std::string text = readFile(message->sentFiles().front());
  // The text names its attachment by its outbox file name. sentFiles() lists the text first and
  // the attachment second.
  EXPECT_EQ(text.rfind("To: +1 555 0100\nDate: Tue, 13 May 2014 16:53:20 GMT\nAttachment: 0001-qr code.png\n\n"
                       "Key 123456\nhttps://fv.example.com/k/123456\n",
                       0),
            0u);
  EXPECT_EQ(readFile(message->sentFiles()[1]), std::string("\x01\x02\x03"));
}

TEST_F(ComposerTest, AMailOrMessageToNobodyCannotGoUntilTheUserTypesWhoItIsFor) {
  MailComposeViewController::setMailAccount("me@example.com");
  MessageComposeViewController::setCanSendText(true);
  auto mail = std::make_shared<MailComposeViewController>();
  mail->setMailComposeDelegate(std::static_pointer_cast<ShareScreen>(screen().shared_from_this()));
  mail->setSubject("Your key: 123456");
  mail->setMessageBody("Fetch them with the key 123456", false);
  auto message = std::make_shared<MessageComposeViewController>();
  message->setMessageComposeDelegate(std::static_pointer_cast<ShareScreen>(screen().shared_from_this()));
  message->setBody("Key 123456");
  struct Case {
    const char* name;
    std::shared_ptr<ViewController> composer;
    const char* typed;
    std::function<std::string()> sent;
  } cases[] = {
      {"mail", mail, "kim@example.com, lee@example.com",
       [&] { return mail->sentFile() ? readFile(*mail->sentFile()) : std::string(); }},
      {"message", message, "+1 555 0100",
       [&] { return message->sentFiles().empty() ? std::string() : readFile(message->sentFiles().front()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    present(c.composer);
    // The tap fails because Send stays disabled while To is empty.
    EXPECT_FALSE(succeeded(driver->tap("Send"))) << "Send is disabled without an addressee";
    EXPECT_EQ(c.sent(), "");
    // Typing into the To field enables Send through the screen's editing-changed target.
    ASSERT_TRUE(succeeded(driver->typeInto("To:", c.typed)));
    ASSERT_TRUE(succeeded(driver->tap("Send")));
    // The typed list is written as the To header, comma-separated as typed.
    EXPECT_NE(c.sent().find(std::string("To: ") + c.typed), std::string::npos) << c.sent();
  }
  MessageComposeViewController::setCanSendText(false);
}

TEST_F(ComposerTest, TheHostsProgramsTakeWhatAnAddressCanCarryAndTheOutboxTheRest) {
  std::vector<std::string> handed;
  // Takes both schemes and records each address instead of opening a program.
  setComposeHandoff(ComposeHandoff{[](std::string_view scheme) { return scheme == "mailto" || scheme == "sms"; },
                                   [&](const std::string& address) {
                                     handed.push_back(address);
                                     return true;
                                   }});
  // An installed mail handler is enough for canSendMail, even with no account set.
  EXPECT_TRUE(MailComposeViewController::canSendMail()) << "a mail program is there, with no account of the kit's";
  EXPECT_TRUE(MessageComposeViewController::canSendText());
  auto mail = std::make_shared<MailComposeViewController>();
  mail->setMailComposeDelegate(std::static_pointer_cast<ShareScreen>(screen().shared_from_this()));
  mail->setToRecipients({"ann@example.com"});
  mail->setSubject("Your key: 123456");
  mail->setMessageBody("Fetch it & see:\nhttps://fv.example.com/k/123456", false);
  present(mail);
  ASSERT_TRUE(succeeded(driver->tap("Send")));
  auto message = std::make_shared<MessageComposeViewController>();
  message->setMessageComposeDelegate(std::static_pointer_cast<ShareScreen>(screen().shared_from_this()));
  message->setRecipients({"+1 555 0100"});
  message->setBody("Key 123456");
  present(message);
  ASSERT_TRUE(succeeded(driver->tap("Send")));
  // Spaces, colons, the ampersand and slashes are percent-escaped, the body's LF becomes %0D%0A,
  // and the "+" in the phone number is escaped as well.
  EXPECT_EQ(handed, (std::vector<std::string>{
                        "mailto:ann@example.com?subject=Your%20key%3A%20123456"
                        "&body=Fetch%20it%20%26%20see%3A%0D%0Ahttps%3A%2F%2Ffv.example.com%2Fk%2F123456",
                        "sms:%2B1%20555%200100?body=Key%20123456"}));
  // Handed-off compositions write nothing to the outbox.
  EXPECT_TRUE(outboxNames().empty());

  // An attachment cannot travel in an address: that mail goes to the outbox.
  auto withFile = keyMail(screen());
  present(withFile);
  ASSERT_TRUE(succeeded(driver->tap("Send")));
  EXPECT_EQ(handed.size(), 2u);
  EXPECT_EQ(outboxNames(), (std::vector<std::string>{"0001-mail.eml"}));
  // A handed-off mail logs 2, the same as a mail written to the outbox.
  EXPECT_EQ(screen().log, (std::vector<std::string>{"mail 2", "message 1", "mail 2"}));
}

TEST_F(ComposerTest, TheSocialSheetWithoutAnAccountAlertsAndCompletesCancelled) {
  for (const char* service : {kSocialServiceTypeNetwork, kSocialServiceTypeMicroblog}) {
    SCOPED_TRACE(service);
    EXPECT_FALSE(SocialComposeViewController::isAvailableForServiceType(service));
    auto sheet = SocialComposeViewController::forServiceType(service);
    ASSERT_TRUE(sheet);
    std::vector<SocialComposeResult> results;
    sheet->setCompletionHandler([&](SocialComposeResult r) { results.push_back(r); });
    sheet->setInitialText("Key 123456");
    present(sheet);
    // Dropping the test's reference checks that the presenter keeps the sheet alive until its
    // alert completes.
    sheet.reset();  // the presenter holds it
    auto alert = driver->topPanel();
    ASSERT_TRUE(alert);
    const std::string name = service == std::string(kSocialServiceTypeNetwork) ? "Plaza" : "Microblog";
    EXPECT_EQ(alert->title(), "No " + name + " Accounts");
    // Tapping OK completes the sheet as Cancelled and leaves the app's screen on top.
    ASSERT_TRUE(succeeded(driver->tapPanelButton("OK")));
    EXPECT_EQ(results, (std::vector<SocialComposeResult>{SocialComposeResult::Cancelled}));
    EXPECT_EQ(driver->topScreen(), app->screen);
  }
  EXPECT_FALSE(MicroblogComposeViewController::canSendTweet());
  // An unknown service type gives no sheet at all.
  EXPECT_EQ(SocialComposeViewController::forServiceType("other.service"), nullptr);
  EXPECT_TRUE(outboxNames().empty());
}

TEST_F(ComposerTest, APostGoesToTheOutboxWithItsLinkAndImage) {
  SocialComposeViewController::setAccount(kSocialServiceTypeMicroblog, "kim");
  EXPECT_TRUE(MicroblogComposeViewController::canSendTweet());
  auto sheet = std::make_shared<MicroblogComposeViewController>();
  std::vector<SocialComposeResult> results;
  sheet->setCompletionHandler([&](SocialComposeResult r) { results.push_back(r); });
  // Initial text can be set before presentation and is refused afterwards, as checked below.
  ASSERT_TRUE(sheet->setInitialText("Files for you: key 123456"));
  ASSERT_TRUE(sheet->addUrl(*Url::parse("https://fv.example.com/k/123456")));
  auto bitmap = *Bitmap::create(40, 40);
  bitmap.fill(Rgba{200, 30, 60, 255});
  ASSERT_TRUE(sheet->addImage(std::make_shared<const Image>(bitmap)));
  present(sheet);
  EXPECT_FALSE(sheet->setInitialText("too late"));
  // With an account, no alert is shown.
  EXPECT_EQ(driver->topPanel(), nullptr);
  EXPECT_TRUE(succeeded(driver->savePng(fvtest::uiSamplePath("social-composer.png").string())));
  ASSERT_TRUE(succeeded(driver->tap("Post")));
  EXPECT_EQ(results, (std::vector<SocialComposeResult>{SocialComposeResult::Done}));
  // The image is written before the post text, so it takes 0001.
  EXPECT_EQ(outboxNames(), (std::vector<std::string>{"0001-image.png", "0002-post.txt"}));
  const std::string post = readFile(sheet->postedFiles().front());
  // The post file lists service, account, date, URL and image (by outbox name), then a blank line
  // and the text.
  EXPECT_EQ(post, "Service: Microblog\nAccount: kim\nDate: Tue, 13 May 2014 16:53:20 GMT\n"
                  "URL: https://fv.example.com/k/123456\nImage: 0001-image.png\n\nFiles for you: key 123456\n");
  EXPECT_TRUE(Image::fromFile(sheet->postedFiles()[1]));
}

TEST(OutboxTest, NamesFromOutsideAreConfinedAndNeverReplaceAFile) {
  struct Case {
    const char* name;
    const char* confined;
  } cases[] = {
      {"report.pdf", "report.pdf"},     {"../../etc/passwd", "passwd"}, {"C:\\Users\\kim\\a.txt", "a.txt"},
      {"..", "fallback"},               {"dir/", "fallback"},           {"", "fallback"},
      {"line\nbreak\r.txt", "linebreak.txt"}, {"  spaced  ", "spaced"}, {"bad\xff.txt", "bad\xef\xbf\xbd.txt"},
  };
  // Names lose any directory part, with either separator, as well as line breaks and surrounding
  // spaces. A name that leaves nothing usable takes the fallback, and an invalid byte is replaced.
  for (const auto& c : cases) EXPECT_EQ(confinedFileName(c.name, "fallback"), c.confined) << c.name;
  // A 500-byte name is cut to 120 bytes.
  EXPECT_EQ(confinedFileName(std::string(500, 'x'), "f").size(), 120u);

  ScopedTemporarySandbox sandbox;
  const std::string folder = sandbox.sandbox().temporaryDirectory() + "/OpenIn/Reader";
  // numberedPathIn confines the name and prefixes a four-digit number, starting at 0001.
  auto first = numberedPathIn(folder, "../a.txt");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, folder + "/0001-a.txt");
  std::ofstream(*first) << "taken";
  // The existing 0001 file makes the next call choose 0002 instead of replacing it.
  auto second = numberedPathIn(folder, "a.txt");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, folder + "/0002-a.txt");
}

}  // namespace
}  // namespace platform
