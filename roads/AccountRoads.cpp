// The roads of the account: signing in with the sign-in provider (its
// sign-in screen, the code it hands back, the tokens the application keeps
// in its secure store) and signing out again, which revokes the grant at
// the provider; and signing in with the social network, then posting a
// key to a friend's feed from the send screen's share sheet.

#include <fstream>
#include <functional>
#include <optional>
#include <ostream>

#include "data/prefs/PrefManager.h"
#include "data/prefs/PrefUserInfo.h"
#include "platform/core/Data.h"
#include "platform/core/Strings.h"
#include "platform/core/Try.h"
#include "platform/device/Localized.h"
#include "platform/ui/views/Application.h"
#include "platform/security/Digest.h"
#include "platform/storage/FileManager.h"
#include "platform/ui/controls/Button.h"
#include "platform/ui/views/Label.h"
#include "platform/ui/tables/TableView.h"
#include "platform/ui/tables/TableViewCell.h"
#include "platform/ui/driver/UiDriver.h"
#include "platform/ui/navigation/ViewController.h"
#include "social/views/PZFriendPickerViewController.h"
#include "social/views/PZLoginView.h"
#include "social/views/PZProfilePictureView.h"
#include "ui/ModeSelector.h"
#include "ui/share/PZPublishToFeedViewController.h"
#include "ui/send/STKeyCell.h"
#include "ui/send/SendTo.h"
#include "ui/account/UserInfoViewController.h"
#include "roads/MenuSteps.h"
#include "roads/RoadSteps.h"
#include "roads/Roads.h"
#include "roads/TransferRoads.h"

namespace roads {

using namespace steps;
using platform::IndexPath;
using platform::localized;
using platform::Result;
using platform::Status;
using platform::UiDriver;

namespace {

using Account = fv::UserInfoViewController;

bool isShownView(const std::shared_ptr<platform::View>& view) { return view && !view->isHidden(); }


// What the account screen shows, for the person's notes.
std::string describeAccount(const Account& screen) {
  if (isShownView(screen.btnLogOut())) return "signed in as \"" + screen.lblProfileName()->text() + "\"";
  std::string offered = "signed out, offering";
  if (isShownView(screen.btnLogInWithLumo())) offered += " \"" + screen.btnLogInWithLumo()->currentTitle() + "\"";
  if (isShownView(screen.pzButtonViewContainer())) offered += " and the social network's sign-in";
  return offered;
}

// From the root screen, the option menu's first row, titled with the
// profile name: the account screen.
Result<std::shared_ptr<Account>> openAccount(RoadCall& call) {
  FERRO_TRY(chooseMenuRow(call, fv::PrefManager::getProfileName()));
  auto screen = FERRO_TRY(waitForScreen<Account>(call, "the account screen"));
  call.check("the account screen: " + describeAccount(*screen));
  return screen;
}

// A token as the road prints it: the start of its SHA-256, never the token.
std::string fingerprint(const platform::OptionalText& token) {
  if (!token || token->empty()) return "none";
  return platform::hexEncode(platform::sha256(platform::ByteView(*token))).substr(0, 16);
}

// Prints what the secure store holds for the account.
void noteSecureStore(RoadCall& call) {
  const auto fields = fv::PrefUserInfo::sharedInstance()->fields();
  call.out() << "secure store: access " << fingerprint(fields.accessToken) << " refresh "
             << fingerprint(fields.refreshToken) << std::endl;
}

Status leaveAccount(RoadCall& call) {
  FERRO_TRY(tapDone(call.driver()));
  return waitForStep(call, [&] { return topAs<fv::ModeSelector>(call.driver()) != nullptr; }, "the root screen");
}

// The texts of the labels shown in `view` and below it, in order.
void shownLabelTexts(const platform::View& view, std::vector<std::string>& texts) {
  if (view.isHidden()) return;
  if (auto* label = dynamic_cast<const platform::Label*>(&view); label && !label->text().empty())
    texts.push_back(label->text());
  for (const auto& child : view.subviews()) shownLabelTexts(*child, texts);
}

// The row of the friend picker's table showing `name` (a friend's first
// and last names are labels of their own), scrolled to.
std::optional<IndexPath> friendRow(UiDriver& driver, platform::TableView& table, const std::string& name) {
  for (int section = 0; section < table.numberOfSections(); ++section)
    for (int row = 0; row < table.numberOfRowsInSection(section); ++row) {
      const IndexPath path{section, row};
      if (!driver.scrollTo(table, path).ok()) continue;
      auto cell = table.cellForRowAtIndexPath(path);
      if (!cell) continue;
      std::vector<std::string> texts;
      shownLabelTexts(*cell, texts);
      if (platform::join(texts, " ") == name) return path;
    }
  return std::nullopt;
}

// On the friend picker the post screen opened: FRIEND's row, once listed.
Status pickFriend(RoadCall& call, const std::string& name) {
  auto& driver = call.driver();
  std::shared_ptr<fv::PZFriendPickerViewController> picker;
  std::optional<IndexPath> row;
  if (auto status = waitForStep(
          call,
          [&] {
            picker = topAs<fv::PZFriendPickerViewController>(driver);
            if (picker && picker->tableView()) row = friendRow(driver, *picker->tableView(), name);
            return row.has_value();
          },
          "\"" + name + "\" among the friends");
      !status.ok())
    return status;
  (void)driver.recordMoment("friends");
  return during("picking " + name, driver.tapRow(*picker->tableView(), *row));
}

// The device's browser as the road sees it: the pages the application
// opened since the road began, and the answers whoever plays the browser
// writes for them, one file each ("<file>.1", "<file>.2", ...: the link
// the page led back to, or nothing).
class BrowserAnswers {
 public:
  explicit BrowserAnswers(std::string file)
      : file_(std::move(file)), seen_(platform::Application::sharedApplication().openedURLs().size()) {}

  // Whether the answer to the next page not yet answered is there.
  bool answerReady() const {
    const auto opened = platform::Application::sharedApplication().openedURLs().size();
    return opened > seen_ + answered_ && platform::FileManager::fileExists(answerFile());
  }

  // Opens the answer in the application, as the browser hands it over.
  Status takeAnswer(RoadCall& call) {
    std::ifstream in(answerFile());
    std::string link;
    std::getline(in, link);
    ++answered_;
    if (link.empty()) return {};
    call.check("the browser leads back to the application");
    if (!call.driver().openURL(link)) return roadError("the application did not take the browser's answer");
    return {};
  }

 private:
  std::string answerFile() const { return file_ + "." + std::to_string(answered_ + 1); }

  const std::string file_;
  const std::size_t seen_;
  std::size_t answered_ = 0;
};

// Runs the application until `done` holds, the browser's answers taken as
// they come; an alert on the way ends the wait with its text.
Status waitTakingBrowserAnswers(RoadCall& call, BrowserAnswers& browser, const std::function<bool()>& done,
                                const std::string& what) {
  auto& driver = call.driver();
  for (;;) {
    FERRO_TRY(waitUntil(
        driver, [&] { return done() || driver.topPanel() != nullptr || browser.answerReady(); },
        call.options().transferTimeout, what));
    if (done()) return {};
    if (auto panel = driver.topPanel()) return roadError("an alert instead of " + what + ": " + describePanel(*panel));
    FERRO_TRY(browser.takeAnswer(call));
  }
}

}  // namespace

// From the root screen, the account screen: the provider's sign-in button
// opens its sign-in screen, which comes back signed in (the account's name
// shown, the tokens in the secure store, printed as fingerprints); sign-out
// shows the sign-in again with the tokens gone. The application runs on
// until FILE appears (the provider has heard the revocation).
RoadEnd providerSignInRoad(RoadCall& call) {
  if (call.words().size() != 1) return RoadEnd::Misused;
  auto& driver = call.driver();
  if (auto status = atRootScreen(call); !status.ok()) return call.failed(status.error().localizedDescription());
  auto screen = openAccount(call);
  if (!screen.ok()) return call.failed(screen.error().localizedDescription());
  const auto& account = *screen;
  if (!isShownView(account->btnLogInWithLumo())) return call.failed("the account screen offers no provider sign-in");

  if (auto status = during("tapping the provider's sign-in", driver.tap(*account->btnLogInWithLumo())); !status.ok())
    return call.failed(status.error().localizedDescription());
  // The sign-in screen closes itself once the provider's page has handed
  // over its code; the tokens are fetched behind the account screen.
  if (auto top = driver.topScreen(); top && top != account) call.check("the sign-in screen: " + top->screenName());
  auto prefs = fv::PrefUserInfo::sharedInstance();
  if (auto status = waitUntil(
          driver,
          [&] { return topAs<Account>(driver) == account && !driver.topPanel() && isShownView(account->btnLogOut()); },
          call.options().transferTimeout, "the account screen signed in");
      !status.ok())
    return call.failed(status.error().localizedDescription() + " (" + describeAccount(*account) + ")");
  (void)driver.recordMoment("signed-in");
  call.check("the account screen: " + describeAccount(*account));
  call.out() << "signed in: " << prefs->userAccount().value_or("") << std::endl;
  noteSecureStore(call);

  if (auto status = during("signing out", driver.tap(*account->btnLogOut())); !status.ok())
    return call.failed(status.error().localizedDescription());
  if (auto status = waitForStep(call, [&] { return isShownView(account->btnLogInWithLumo()); }, "the sign-in again");
      !status.ok())
    return call.failed(status.error().localizedDescription());
  (void)driver.recordMoment("signed-out");
  call.check("the account screen: " + describeAccount(*account));
  call.out() << "signed out" << std::endl;
  noteSecureStore(call);
  if (auto status = leaveAccount(call); !status.ok()) return call.failed(status.error().localizedDescription());
  if (auto status = holdUntilFile(call, call.words().front()); !status.ok())
    return call.failed(status.error().localizedDescription());
  return call.done(RoadEnd::AsItShould, "signed in with the provider and out again");
}

// From the root screen, the account screen: the social network's login
// button opens its sign-in page in the browser; what the page leads back to
// is opened in the application (see BrowserAnswers: BROWSER-FILE names the
// answers), which signs in, the account's name and picture shown. Home,
// ENTRY sent to a device, and the key shared by "Post" (the browser again,
// for the permission to post): the post screen, FRIEND picked among the
// friends, Share. The application runs on until HOLD-FILE appears (the
// graph service has the post).
RoadEnd socialRoad(RoadCall& call) {
  if (call.words().size() != 4) return RoadEnd::Misused;
  const std::string friendName = call.words()[0];
  const std::vector<std::string> entries{call.words()[1]};
  BrowserAnswers browser(call.words()[2]);
  auto& driver = call.driver();
  if (auto status = atRootScreen(call); !status.ok()) return call.failed(status.error().localizedDescription());
  auto screen = openAccount(call);
  if (!screen.ok()) return call.failed(screen.error().localizedDescription());
  const auto& account = *screen;
  const auto& login = account->pzLoginView();
  if (!isShownView(account->pzButtonViewContainer()) || !login || !login->button())
    return call.failed("the account screen offers no social sign-in");
  if (auto status = during("tapping the social sign-in", driver.tap(*login->button())); !status.ok())
    return call.failed(status.error().localizedDescription());
  if (auto status = waitTakingBrowserAnswers(
          call, browser,
          [&] {
            return topAs<Account>(driver) == account && isShownView(account->btnLogOut()) &&
                   isShownView(std::static_pointer_cast<platform::View>(account->pzPprofilePic()));
          },
          "the account screen signed in");
      !status.ok())
    return call.failed(status.error().localizedDescription() + " (" + describeAccount(*account) + ")");
  (void)driver.recordMoment("signed-in");
  call.check("the account screen: " + describeAccount(*account));
  call.out() << "signed in: " << fv::PrefUserInfo::sharedInstance()->name().value_or("") << std::endl;
  if (auto status = leaveAccount(call); !status.ok()) return call.failed(status.error().localizedDescription());

  RoadReport report;
  auto send = sendScreenWithKey(call, entries, report);
  if (!send.ok()) return call.failed(send.error().localizedDescription());
  const auto& cell = (*send)->keyCell();
  if (!cell || !cell->btnShare()) return call.failed("the key row has no share button");
  if (auto status = during("tapping share", driver.tap(*cell->btnShare())); !status.ok())
    return call.failed(status.error().localizedDescription());
  if (auto status = waitForStep(call, [&] { return driver.topPanel() != nullptr; }, "the share sheet"); !status.ok())
    return call.failed(status.error().localizedDescription());
  call.check("the share sheet: " + describePanel(*driver.topPanel()));
  const std::string post = localized("share_plaza_post");
  if (auto status = during("choosing " + post, driver.tapPanelButton(post)); !status.ok())
    return call.failed(status.error().localizedDescription());

  std::shared_ptr<fv::PZPublishToFeedViewController> compose;
  const auto onCompose = [&] {
    compose = topAs<fv::PZPublishToFeedViewController>(driver);
    return compose && !driver.topPanel();
  };
  // Posting asks for more than signing in did: the browser again.
  if (auto status = waitTakingBrowserAnswers(call, browser, onCompose, "the post screen"); !status.ok())
    return call.failed(status.error().localizedDescription());
  call.check("the post screen: " + platform::join(shownTexts(driver), " | "));
  if (auto status = during("tapping the friend button", driver.tap(*compose->btnAddFriend())); !status.ok())
    return call.failed(status.error().localizedDescription());
  if (auto status = pickFriend(call, friendName); !status.ok())
    return call.failed(status.error().localizedDescription());
  if (auto status = waitForStep(call, [&] { return onCompose() && !compose->selectedContacts().empty(); },
                                "the post screen with " + friendName);
      !status.ok())
    return call.failed(status.error().localizedDescription());
  (void)driver.recordMoment("to-friend");
  call.check("the post screen: " + platform::join(shownTexts(driver), " | "));
  if (auto status = during("tapping share", tapBarItem(driver, *compose->bbtShare())); !status.ok())
    return call.failed(status.error().localizedDescription());
  if (auto status = waitForStep(call, [&] { return topAs<fv::SendTo>(driver) != nullptr && !driver.topPanel(); },
                                "the send screen again");
      !status.ok())
    return call.failed(status.error().localizedDescription());
  call.out() << "posted to: " << friendName << std::endl;
  if (auto status = holdUntilFile(call, call.words()[3]); !status.ok())
    return call.failed(status.error().localizedDescription());
  return call.done(RoadEnd::AsItShould, "signed in with the social network and posted the key to " + friendName);
}

// From the root screen, the account screen, signed in with the social
// network (the social road's sign-in, kept in the home): Log out shows the
// sign-ins again, and the screen goes home.
RoadEnd socialSignOutRoad(RoadCall& call) {
  if (!call.words().empty()) return RoadEnd::Misused;
  auto& driver = call.driver();
  if (auto status = atRootScreen(call); !status.ok()) return call.failed(status.error().localizedDescription());
  auto screen = openAccount(call);
  if (!screen.ok()) return call.failed(screen.error().localizedDescription());
  const auto& account = *screen;
  auto prefs = fv::PrefUserInfo::sharedInstance();
  if (!isShownView(account->btnLogOut()) || prefs->loginType() != platform::OptionalText(fv::PrefUserInfo::kLoginTypePlaza))
    return call.failed("not signed in with the social network (" + describeAccount(*account) + ")");
  if (auto status = during("signing out", driver.tap(*account->btnLogOut())); !status.ok())
    return call.failed(status.error().localizedDescription());
  if (auto status = waitForStep(
          call,
          [&] { return isShownView(account->pzButtonViewContainer()) && !isShownView(account->btnLogOut()); },
          "the sign-ins again");
      !status.ok())
    return call.failed(status.error().localizedDescription());
  (void)driver.recordMoment("signed-out");
  call.check("the account screen: " + describeAccount(*account));
  call.out() << "signed out" << std::endl;
  if (auto status = leaveAccount(call); !status.ok()) return call.failed(status.error().localizedDescription());
  return call.done(RoadEnd::AsItShould, "signed out of the social network");
}

// From the root screen, the account screen as it is: "account: " and what
// it shows ("signed in as ..." or "signed out, offering ..."); then home.
RoadEnd accountRoad(RoadCall& call) {
  if (!call.words().empty()) return RoadEnd::Misused;
  if (auto status = atRootScreen(call); !status.ok()) return call.failed(status.error().localizedDescription());
  auto screen = openAccount(call);
  if (!screen.ok()) return call.failed(screen.error().localizedDescription());
  call.out() << "account: " << describeAccount(**screen) << std::endl;
  if (auto status = leaveAccount(call); !status.ok()) return call.failed(status.error().localizedDescription());
  return call.done(RoadEnd::AsItShould, "the account screen looked at");
}

}  // namespace roads
