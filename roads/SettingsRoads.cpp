// The roads of the option menu and the settings: every row of the menu
// opens what it should and is left again; the settings are changed (the
// profile name, a duration, the switches) and found as changed when they
// are opened again; and the advanced screen, reached by the hidden taps on
// the information rows, switches the key server the application talks to.

#include <algorithm>
#include <functional>
#include <optional>
#include <ostream>
#include <string_view>

#include "data/prefs/PrefManager.h"
#include "platform/core/Try.h"
#include "platform/device/Localized.h"
#include "platform/ui/views/Application.h"
#include "platform/ui/alerts/AlertView.h"
#include "platform/ui/controls/Switch.h"
#include "platform/ui/controls/TextField.h"
#include "platform/ui/driver/UiDriver.h"
#include "platform/ui/handoff/MailComposeViewController.h"
#include "platform/ui/navigation/NavigationItem.h"
#include "platform/ui/navigation/ViewController.h"
#include "platform/ui/tables/TableView.h"
#include "platform/ui/tables/TableViewCell.h"
#include "platform/ui/views/Label.h"
#include "transfer/friends/AddFriendAutomatically.h"
#include "ui/ModeSelector.h"
#include "ui/friends/FriendsViewController.h"
#include "ui/settings/PrefAdvanceModeViewController.h"
#include "ui/settings/PrefChoiceViewController.h"
#include "ui/settings/PrefViewController.h"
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

using Settings = fv::PrefViewController;

// The cell of `path`, scrolled to.
Result<std::shared_ptr<platform::TableViewCell>> shownCell(UiDriver& driver, platform::TableView& table,
                                                           const IndexPath& path) {
  FERRO_TRY(during("showing a row", driver.scrollTo(table, path)));
  auto cell = table.cellForRowAtIndexPath(path);
  if (!cell) return roadError("the row is not shown");
  return cell;
}

// Taps the row of `path`, scrolled to.
Status tapShownRow(UiDriver& driver, platform::TableView& table, const IndexPath& path) {
  FERRO_TRY(driver.scrollTo(table, path));
  return driver.tapRow(table, path);
}

// The switch a settings row holds.
std::shared_ptr<platform::Switch> rowSwitch(const platform::TableViewCell& cell) {
  const auto& holder = cell.accessoryView();
  if (!holder) return nullptr;
  for (const auto& view : holder->subviews())
    if (auto control = std::dynamic_pointer_cast<platform::Switch>(view)) return control;
  return nullptr;
}

// Opens the settings from the root screen.
Status openSettings(RoadCall& call) {
  FERRO_TRY(chooseMenuRow(call, localized("menu_app_settings")));
  return waitForStep(call, [&] { return topAs<Settings>(call.driver()) != nullptr; }, "the settings");
}

// Done on the settings, back on the root screen.
Status closeSettings(RoadCall& call) {
  FERRO_TRY(tapDone(call.driver()));
  return waitForStep(call, [&] { return topAs<fv::ModeSelector>(call.driver()) != nullptr; }, "the root screen");
}

// The profile-name row: its alert, the name typed over the old one, OK.
Status changeProfileName(RoadCall& call, Settings& settings, const std::string& name) {
  auto& driver = call.driver();
  const IndexPath row{Settings::kSectionProfile, 0};
  FERRO_TRY(during("tapping the profile name", tapShownRow(driver, *settings.tableView(), row)));
  std::shared_ptr<platform::AlertView> alert;
  if (auto status = waitForStep(
          call,
          [&] {
            alert = std::dynamic_pointer_cast<platform::AlertView>(driver.topPanel());
            return alert != nullptr;
          },
          "the profile name's alert");
      !status.ok())
    return status;
  auto field = alert->textFieldAtIndex(0);
  if (!field) return roadError("the profile name's alert has no field");
  if (!field->isFirstResponder())
    FERRO_TRY(during("tapping the name field", driver.tap(static_cast<platform::View&>(*field))));
  FERRO_TRY(during("erasing the name", driver.backspace(static_cast<int>(field->text().size()))));
  FERRO_TRY(during("typing the name", driver.type(name)));
  (void)driver.recordMoment("name");
  return during("confirming the name", driver.tapPanelButton(localized("btn_confirm")));
}

// A duration row's screen: the first duration not chosen is chosen, and
// Back; answers the text of what was chosen.
Result<std::string> chooseOtherDuration(RoadCall& call, Settings& settings, int row) {
  auto& driver = call.driver();
  const IndexPath durationRow{Settings::kSectionSend, row};
  FERRO_TRY(during("opening a duration", tapShownRow(driver, *settings.tableView(), durationRow)));
  auto choice = FERRO_TRY(waitForScreen<fv::PrefChoiceViewController>(call, "the durations"));
  auto& table = *choice->tableView();
  std::string chosen;
  for (int index = 0; index < table.numberOfRowsInSection(0) && chosen.empty(); ++index) {
    auto cell = FERRO_TRY(shownCell(driver, table, {0, index}));
    if (cell->accessoryType() == platform::TableViewCellAccessoryType::Checkmark) continue;
    chosen = cell->textLabel()->text();
    FERRO_TRY(during("choosing " + chosen, tapShownRow(driver, table, {0, index})));
    auto marked = FERRO_TRY(shownCell(driver, table, {0, index}));
    if (marked->accessoryType() != platform::TableViewCellAccessoryType::Checkmark)
      return roadError("\"" + chosen + "\" is not marked once chosen");
  }
  if (chosen.empty()) return roadError("every duration is marked");
  (void)driver.recordMoment("chosen");
  FERRO_TRY(during("going back", driver.tapBack()));
  FERRO_TRY(waitForStep(
      call, [&] { return topAs<Settings>(driver) != nullptr; }, "the settings again"));
  return chosen;
}

// The switch of a row (of the receive section unless said) turned over;
// answers where it stands now.
Result<bool> flipSwitch(RoadCall& call, Settings& settings, int row, int section = Settings::kSectionReceive) {
  auto& driver = call.driver();
  auto cell = FERRO_TRY(shownCell(driver, *settings.tableView(), {section, row}));
  auto control = rowSwitch(*cell);
  if (!control) return roadError("the row has no switch");
  const bool on = !control->isOn();
  FERRO_TRY(during("turning the switch", driver.setSwitch(*control, on)));
  return on;
}

// What the settings show in the rows the road changes.
struct SettingsShown {
  std::string profileName;
  std::string timeout;
  std::string storageTime;
  bool saveToAlbum = false;
  bool discoverable = false;
  bool lettersInKeys = false;
  bool addDevicesAutomatically = false;

  bool operator==(const SettingsShown&) const = default;
  std::string describe() const {
    return "name \"" + profileName + "\", timeout \"" + timeout + "\", storage \"" + storageTime +
           "\", album " + (saveToAlbum ? "on" : "off") + ", discoverable " + (discoverable ? "on" : "off") +
           ", letters in keys " + (lettersInKeys ? "on" : "off") + ", devices added automatically " +
           (addDevicesAutomatically ? "on" : "off");
  }
};

Result<SettingsShown> readSettings(UiDriver& driver, Settings& settings) {
  auto& table = *settings.tableView();
  SettingsShown shown;
  const auto detail = [&](const IndexPath& path, std::string& text) -> Status {
    auto cell = FERRO_TRY(shownCell(driver, table, path));
    text = cell->detailTextLabel()->text();
    if (text.empty()) text = cell->textLabel()->text();
    return {};
  };
  const auto on = [&](int row, bool& value, int section = Settings::kSectionReceive) -> Status {
    auto cell = FERRO_TRY(shownCell(driver, table, {section, row}));
    auto control = rowSwitch(*cell);
    if (!control) return roadError("a switch row has no switch");
    value = control->isOn();
    return {};
  };
  for (const Status& status : {detail({Settings::kSectionProfile, 0}, shown.profileName),
                               detail({Settings::kSectionSend, Settings::kRowTimeout}, shown.timeout),
                               detail({Settings::kSectionSend, Settings::kRowStorageTime}, shown.storageTime),
                               on(Settings::kRowSaveToAlbum, shown.saveToAlbum),
                               on(Settings::kRowDiscoverable, shown.discoverable),
                               on(Settings::kRowSecureKey, shown.lettersInKeys, Settings::kSectionSend),
                               on(Settings::kRowAddDevice, shown.addDevicesAutomatically, Settings::kSectionSend)})
    FERRO_TRY(status);
  return shown;
}

// What a row of the option menu opens, and how a person leaves it.
struct MenuRow {
  std::function<std::string()> title;
  // The screen it opens; empty when it opens no screen.
  const char* screen;
  std::function<Status(RoadCall&)> leave;
};

Status leaveByDone(RoadCall& call) {
  FERRO_TRY(tapDone(call.driver()));
  return waitForStep(call, [&] { return topAs<fv::ModeSelector>(call.driver()) != nullptr; }, "the root screen");
}

// A channel of the tell-a-friend sheet: the word a road takes, the sheet's
// row and the composer's send button.
struct TellChannel {
  std::string_view word;
  const char* rowKey;
  const char* sendTitle;
};

constexpr TellChannel kTellChannels[] = {
    {"mail", "share_email", "Send"},
    {"text", "share_text_message", "Send"},
    {"post", "share_plaza_post", "Post"},
    {"tweet", "share_tweet", "Post"},
};

// The tell-a-friend sheet: the channel's composer, sent.
Status tellBy(RoadCall& call, const TellChannel& channel) {
  auto& driver = call.driver();
  FERRO_TRY(waitForStep(
      call, [&] { return driver.topPanel() != nullptr; }, "the tell-a-friend sheet"));
  call.check("the sheet: " + describePanel(*driver.topPanel()));
  const std::string title = localized(channel.rowKey);
  FERRO_TRY(during("choosing " + title, driver.tapPanelButton(title)));
  return sendComposed(call, std::string(channel.word), channel.sendTitle);
}

// The review: the store's page opens in the browser; the application
// stays where it was.
Status noteStorePage(RoadCall& call) {
  const auto urls = platform::Application::sharedApplication().openedURLs();
  if (urls.empty()) return roadError("the review opened nothing");
  call.check("the browser opened " + urls.back());
  if (!topAs<fv::ModeSelector>(call.driver())) return roadError("the review left the root screen");
  return {};
}

const std::vector<MenuRow>& menuRows() {
  static const std::vector<MenuRow> rows = {
      {[] { return fv::PrefManager::getProfileName(); }, "UserInfoViewController", leaveByDone},
      {[] { return localized("menu_receive_box"); }, "ReceivedBoxViewController", leaveByDone},
      {[] { return localized("menu_send_instantly"); }, "SentImmediatelyViewController", leaveByDone},
      {[] { return localized("menu_send_on_server"); }, "Sent2ServerBoxViewController", leaveByDone},
      {[] { return localized("menu_friends"); }, "FriendsViewController", leaveByDone},
      {[] { return localized("menu_app_settings"); }, "PrefViewController", leaveByDone},
      {[] { return localized("menu_introduce_ferrovane"); }, "",
       [](RoadCall& call) { return tellBy(call, kTellChannels[0]); }},
      {[] { return localized("menu_write_a_review"); }, "", noteStorePage},
  };
  return rows;
}

}  // namespace

namespace {

// The friends screen once its lists are in and no registration runs.
Status friendsSettled(RoadCall& call, const std::string& what) {
  auto& driver = call.driver();
  return waitForStep(
      call,
      [&] {
        // The first visit asks whether to add friends automatically: not now.
        if (auto panel = driver.topPanel()) {
          if (!std::dynamic_pointer_cast<platform::AlertView>(panel) || !topAs<fv::FriendsViewController>(driver))
            return false;
          if (panel->buttonTitles().size() == 2 && !topAs<fv::FriendsViewController>(driver)->registerFriendAlertView()) {
            call.check("asked: " + describePanel(*panel));
            (void)driver.tapPanelButton(fv::AddFriendAutomatically::kButtonOff);
          }
          return false;
        }
        auto friends = topAs<fv::FriendsViewController>(driver);
        return friends && !fv::AddFriendAutomatically::sharedInstance()->getIsRunning() &&
               friends->strip().isHidden();
      },
      what);
}

// The row of `section` whose text starts with `name`, if shown.
std::optional<IndexPath> friendsRow(fv::FriendsViewController& friends, int section, const std::string& name) {
  auto& table = *friends.mainTableView();
  for (int row = 0; row < table.numberOfRowsInSection(section); ++row) {
    auto cell = table.cellForRowAtIndexPath({section, row});
    if (cell && cell->textLabel()->text().starts_with(name)) return IndexPath{section, row};
  }
  return std::nullopt;
}

}  // namespace

// From the root screen, the friends screen: the recent device DEVICE is
// registered as a friend (printed as "registered: DEVICE"), the road holds
// until HOLD-FILE appears; Update refreshes the friends at the key server;
// DEVICE is deleted from the friends (it stays among the recent devices);
// Done.
RoadEnd friendsRoad(RoadCall& call) {
  if (call.words().size() != 2) return RoadEnd::Misused;
  const std::string device = call.words()[0];
  const std::string hold = call.words()[1];
  auto& driver = call.driver();
  if (auto status = atRootScreen(call); !status.ok()) return call.failed(status.error().localizedDescription());
  if (auto status = chooseMenuRow(call, localized("menu_friends")); !status.ok())
    return call.failed(status.error().localizedDescription());
  if (auto status = friendsSettled(call, "the friends screen's lists"); !status.ok())
    return call.failed(status.error().localizedDescription());
  auto friends = topAs<fv::FriendsViewController>(driver);
  auto& table = *friends->mainTableView();
  const auto recent = friendsRow(*friends, 0, device);
  if (!recent) return call.failed("\"" + device + "\" is not among the recent devices");
  if (friendsRow(*friends, 1, device)) return call.failed("\"" + device + "\" is a friend already");
  if (auto status = during("tapping \"" + device + "\"", driver.tapRow(table, *recent)); !status.ok())
    return call.failed(status.error().localizedDescription());
  if (auto status = waitForStep(call, [&] { return driver.topPanel() != nullptr; }, "the registration's question");
      !status.ok())
    return call.failed(status.error().localizedDescription());
  call.check("asked: " + describePanel(*driver.topPanel()));
  if (auto status = during("confirming", driver.tapPanelButton(localized("btn_confirm"))); !status.ok())
    return call.failed(status.error().localizedDescription());
  if (auto status = waitForStep(call, [&] { return friendsRow(*friends, 1, device).has_value(); },
                                "\"" + device + "\" among the friends");
      !status.ok())
    return call.failed(status.error().localizedDescription());
  (void)driver.recordMoment("registered");
  call.out() << "registered: " << device << std::endl;
  if (auto status = holdUntilFile(call, hold); !status.ok()) return call.failed(status.error().localizedDescription());

  if (auto status = during("tapping update", driver.tap(localized("btn_update"))); !status.ok())
    return call.failed(status.error().localizedDescription());
  if (auto status = friendsSettled(call, "the update to end"); !status.ok())
    return call.failed(status.error().localizedDescription());
  call.check("updated");
  const auto friendRow = friendsRow(*friends, 1, device);
  if (!friendRow) return call.done(RoadEnd::Otherwise, "the update lost \"" + device + "\" from the friends");
  if (auto status = during("deleting the friend", driver.deleteRow(table, *friendRow)); !status.ok())
    return call.failed(status.error().localizedDescription());
  if (auto status = waitForStep(call, [&] { return !friendsRow(*friends, 1, device).has_value(); },
                                "\"" + device + "\" to leave the friends");
      !status.ok())
    return call.failed(status.error().localizedDescription());
  (void)driver.recordMoment("deleted");
  call.out() << "deleted: " << device << std::endl;
  if (!friendsRow(*friends, 0, device))
    return call.done(RoadEnd::Otherwise, "\"" + device + "\" left the recent devices too");
  if (auto status = leaveByDone(call); !status.ok()) return call.failed(status.error().localizedDescription());
  return call.done(RoadEnd::AsItShould, "a recent device registered, the friends updated, the friend deleted");
}

// From the root screen, the option menu's tell-a-friend, once for each
// CHANNEL ("mail", "text", "post", "tweet"): the sheet, the channel's
// composer sent, what reached the outbox printed.
RoadEnd tellAFriendRoad(RoadCall& call) {
  if (call.words().empty()) return RoadEnd::Misused;
  std::vector<const TellChannel*> channels;
  for (const auto& word : call.words()) {
    const auto found = std::find_if(std::begin(kTellChannels), std::end(kTellChannels),
                                    [&](const TellChannel& channel) { return channel.word == word; });
    if (found == std::end(kTellChannels)) return RoadEnd::Misused;
    channels.push_back(&*found);
  }
  if (auto status = atRootScreen(call); !status.ok()) return call.failed(status.error().localizedDescription());
  for (const auto* channel : channels) {
    const std::string by = "telling a friend by " + std::string(channel->word);
    if (auto status = chooseMenuRow(call, localized("menu_introduce_ferrovane")); !status.ok())
      return call.failed(by + ": " + status.error().localizedDescription());
    if (auto status = tellBy(call, *channel); !status.ok())
      return call.failed(by + ": " + status.error().localizedDescription());
    call.out() << "told: " << channel->word << std::endl;
  }
  return call.done(RoadEnd::AsItShould, "a friend told by " + std::to_string(channels.size()) + " channels");
}

// From the root screen, each row of the option menu in turn: the screen it
// opens (printed as "opened: <row>: <screen>") and Done back to the root;
// the tell-a-friend sheet's mail sent to the outbox; the review's store
// page opened in the browser.
RoadEnd optionMenuRoad(RoadCall& call) {
  if (!call.words().empty()) return RoadEnd::Misused;
  // Its tell-a-friend row sends a mail: without an account the composer
  // cannot open, and the road would fail far from the reason.
  if (!platform::MailComposeViewController::canSendMail())
    return call.failed("the option-menu road needs a mail account (--mail-account ADDRESS)");
  auto& driver = call.driver();
  if (auto status = atRootScreen(call); !status.ok()) return call.failed(status.error().localizedDescription());
  for (const auto& row : menuRows()) {
    const std::string title = row.title();
    if (auto status = chooseMenuRow(call, title); !status.ok())
      return call.failed(status.error().localizedDescription());
    if (*row.screen) {
      if (auto status = waitForStep(call, [&] { return topIsNamed(driver, row.screen); }, row.screen); !status.ok())
        return call.failed(title + ": " + status.error().localizedDescription());
      call.out() << "opened: " << title << ": " << row.screen << std::endl;
      // A screen may ask something the first time (the friends screen,
      // once its lists are in: whether to add friends automatically): the
      // first answer.
      if (std::string_view(row.screen) == "FriendsViewController") {
        if (auto status = friendsSettled(call, "the friends screen's lists"); !status.ok())
          return call.failed(title + ": " + status.error().localizedDescription());
      } else if (auto panel = driver.topPanel()) {
        call.check("asked: " + describePanel(*panel));
        if (auto status = during("answering", driver.tapPanelButton(0)); !status.ok())
          return call.failed(title + ": " + status.error().localizedDescription());
      }
      (void)driver.recordMoment("menu");
    }
    if (auto status = row.leave(call); !status.ok())
      return call.failed(title + ": " + status.error().localizedDescription());
  }
  return call.done(RoadEnd::AsItShould, "every row of the option menu opened what it should and was left");
}

// From the root screen, the settings: the profile name changed to NAME, the
// key's lifetime and the time on the server changed, every switch (the
// two of the receive section, letters in keys, devices added automatically)
// turned over; Done; opened again they show the same,
// and the option menu's first row is NAME.
RoadEnd settingsRoad(RoadCall& call) {
  if (call.words().size() != 1) return RoadEnd::Misused;
  const std::string name = call.words().front();
  auto& driver = call.driver();
  if (auto status = atRootScreen(call); !status.ok()) return call.failed(status.error().localizedDescription());
  if (auto status = openSettings(call); !status.ok()) return call.failed(status.error().localizedDescription());
  auto settings = topAs<Settings>(driver);
  auto before = readSettings(driver, *settings);
  if (!before.ok()) return call.failed(before.error().localizedDescription());
  call.check("the settings show " + before->describe());

  if (auto status = changeProfileName(call, *settings, name); !status.ok())
    return call.failed(status.error().localizedDescription());
  auto timeout = chooseOtherDuration(call, *settings, Settings::kRowTimeout);
  if (!timeout.ok()) return call.failed(timeout.error().localizedDescription());
  auto storage = chooseOtherDuration(call, *settings, Settings::kRowStorageTime);
  if (!storage.ok()) return call.failed(storage.error().localizedDescription());
  auto album = flipSwitch(call, *settings, Settings::kRowSaveToAlbum);
  if (!album.ok()) return call.failed(album.error().localizedDescription());
  auto discoverable = flipSwitch(call, *settings, Settings::kRowDiscoverable);
  if (!discoverable.ok()) return call.failed(discoverable.error().localizedDescription());
  auto letters = flipSwitch(call, *settings, Settings::kRowSecureKey, Settings::kSectionSend);
  if (!letters.ok()) return call.failed(letters.error().localizedDescription());
  auto addDevices = flipSwitch(call, *settings, Settings::kRowAddDevice, Settings::kSectionSend);
  if (!addDevices.ok()) return call.failed(addDevices.error().localizedDescription());
  const SettingsShown expected{name, *timeout, *storage, *album, *discoverable, *letters, *addDevices};
  auto changed = readSettings(driver, *settings);
  if (!changed.ok()) return call.failed(changed.error().localizedDescription());
  call.check("changed, the settings show " + changed->describe());
  if (auto status = closeSettings(call); !status.ok()) return call.failed(status.error().localizedDescription());

  if (auto status = openSettings(call); !status.ok()) return call.failed(status.error().localizedDescription());
  auto again = readSettings(driver, *topAs<Settings>(driver));
  if (!again.ok()) return call.failed(again.error().localizedDescription());
  call.check("opened again, the settings show " + again->describe());
  if (auto status = closeSettings(call); !status.ok()) return call.failed(status.error().localizedDescription());
  if (*changed != expected) return call.done(RoadEnd::Otherwise, "the settings did not show what was chosen");
  if (*again != expected) return call.done(RoadEnd::Otherwise, "the settings did not keep what was chosen");

  // The menu heads with the profile name.
  auto overflow = driver.topScreen()->navigationItem().rightBarButtonItem();
  if (!overflow) return call.failed("the root screen has no overflow button");
  if (auto status = during("tapping the overflow button", tapBarItem(driver, *overflow)); !status.ok())
    return call.failed(status.error().localizedDescription());
  if (auto status = waitForStep(call, [&] { return driver.topPanel() != nullptr; }, "the option menu"); !status.ok())
    return call.failed(status.error().localizedDescription());
  const auto& titles = driver.topPanel()->buttonTitles();
  const bool named = !titles.empty() && titles.front() == name;
  call.check("the option menu's first row: " + (titles.empty() ? std::string() : titles.front()));
  if (auto status = during("closing the menu", driver.tapPanelButton(localized("btn_cancel"))); !status.ok())
    return call.failed(status.error().localizedDescription());
  if (!named) return call.done(RoadEnd::Otherwise, "the option menu does not head with the new name");
  return call.done(RoadEnd::AsItShould, "the settings changed, kept, and the menu heads with the new name");
}

// From the root screen, the settings; the hidden taps on the information
// rows open the advanced screen, where SERVER is chosen among the key
// servers and marked; back home, ENTRY is sent, and the key comes from
// SERVER (printed as "key: <key>").
RoadEnd advancedServerRoad(RoadCall& call) {
  if (call.words().size() != 2) return RoadEnd::Misused;
  const std::string server = call.words()[0];
  const std::vector<std::string> entries{call.words()[1]};
  auto& driver = call.driver();
  if (auto status = atRootScreen(call); !status.ok()) return call.failed(status.error().localizedDescription());
  if (auto status = openSettings(call); !status.ok()) return call.failed(status.error().localizedDescription());
  auto& table = *topAs<Settings>(driver)->tableView();
  const std::pair<int, int> taps[] = {{Settings::kRowVersion, Settings::kClickFirstTarget},
                                      {Settings::kRowStorage, Settings::kClickSecondTarget},
                                      {Settings::kRowVersion, Settings::kClickThirdTarget}};
  for (const auto& [row, count] : taps)
    for (int tap = 0; tap < count; ++tap) {
      if (auto status = during("tapping an information row", tapShownRow(driver, table, {Settings::kSectionInfo, row}));
          !status.ok())
        return call.failed(status.error().localizedDescription());
    }
  auto advanced = waitForScreen<fv::PrefAdvanceModeViewController>(call, "the advanced screen");
  if (!advanced.ok()) return call.failed(advanced.error().localizedDescription());
  call.check("the hidden taps opened the advanced screen");
  auto& servers = *(*advanced)->tableView();
  const int section = fv::PrefAdvanceModeViewController::kSectionApiServer;
  int chosen = -1;
  for (int row = 0; row < servers.numberOfRowsInSection(section) && chosen < 0; ++row) {
    auto cell = shownCell(driver, servers, {section, row});
    if (!cell.ok()) return call.failed(cell.error().localizedDescription());
    if ((*cell)->textLabel()->text() == server) chosen = row;
  }
  if (chosen < 0) return call.failed("the advanced screen does not list " + server);
  if (auto status = during("choosing " + server, tapShownRow(driver, servers, {section, chosen})); !status.ok())
    return call.failed(status.error().localizedDescription());
  auto marked = shownCell(driver, servers, {section, chosen});
  if (!marked.ok()) return call.failed(marked.error().localizedDescription());
  if ((*marked)->accessoryType() != platform::TableViewCellAccessoryType::Checkmark)
    return call.failed(server + " is not marked once chosen");
  (void)driver.recordMoment("server");
  call.check(server + " is marked");
  if (auto status = during("going back", driver.tapBack()); !status.ok())
    return call.failed(status.error().localizedDescription());
  if (auto status = closeSettings(call); !status.ok()) return call.failed(status.error().localizedDescription());

  RoadReport report;
  auto send = sendScreenWithKey(call, entries, report);
  if (!send.ok()) return call.failed(send.error().localizedDescription());
  return call.done(RoadEnd::AsItShould, "the key came from " + server);
}

}  // namespace roads
