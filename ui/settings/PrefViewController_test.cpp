// The settings screens, opened from a main screen as the option menu opens
// them, with the local key server named in the preferences and the manual
// clock: the main table, its switches and their side effects, the
// profile-name alert, the two choice screens, the hidden way to the advanced
// screen and the key-server choice made there.

#include "ui/settings/PrefViewController.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "analytics/LMA.h"
#include "data/prefs/PrefDeviceInfo.h"
#include "data/prefs/PrefDeviceKeys.h"
#include "data/prefs/PrefFriends.h"
#include "data/prefs/PrefMakeDiscoverable.h"
#include "data/prefs/PrefManager.h"
#include "platform/storage/DownloadsFolder.h"
#include "platform/net/NetworkSettings.h"
#include "platform/ui/views/Application.h"
#include "platform/ui/UiTestSupport.h"
#include "platform/ui/controls/Switch.h"
#include "platform/ui/controls/TextField.h"
#include "platform/ui/navigation/NavigationController.h"
#include "platform/ui/tables/TableView.h"
#include "platform/ui/views/Label.h"
#include "transfer/TransferTestSupport.h"
#include "transfer/launch/ClientVersionChecker.h"
#include "ui/UiTestSupport.h"
#include "ui/settings/PrefAdvanceModeViewController.h"
#include "ui/settings/PrefFileStorageTimeOnServerViewController.h"
#include "ui/settings/PrefTimeoutViewController.h"

namespace fv {
namespace {

using platform::IndexPath;
using P = PrefViewController;

// A main screen that records the settings' Done before closing them.
class PrefRecordingRoot : public BaseController {
 public:
  // Counts the Done before passing it on, so the settings still close as they would for the plain
  // main screen; tests read settingsDone to tell the presenter's Done apart from a sub-screen's
  // Done, which never reaches here.
  void prefViewControllerOnDone(platform::ViewController& settings) override {
    ++settingsDone;
    BaseController::prefViewControllerOnDone(settings);
  }
  int settingsDone = 0;
};

// The settings with every cell the table asks for recorded.
class CountingPrefViewController : public PrefViewController {
 public:
  using PrefViewController::PrefViewController;
  // Records each index path the table builds a cell for and then builds it as usual, so a test can
  // see which rows an action made the table read again.
  std::shared_ptr<platform::TableViewCell> cellForRowAtIndexPath(platform::TableView& table,
                                                                 const IndexPath& path) override {
    asked.insert(path);
    return PrefViewController::cellForRowAtIndexPath(table, path);
  }
  // Cleared by the tests just before the action under test, so it holds only the rows redrawn by
  // that action.
  std::set<IndexPath> asked;
};

class PrefScreensTest : public fvtest::DeviceTest {
 protected:
  PrefScreensTest() {
    // Resets the shared application before installing and launching, so no screen or panel from an
    // earlier test is still on it.
    platform::Application::sharedApplication().reset();
    // Must come before the launch and before any openSettings: showPreference on the main screen
    // finds the settings through what this installs.
    installPrefScreens(LaterScreens::shared());
    EXPECT_TRUE(driver->launch(app));
    driver->settle();
    // A known state of every setting the main table shows.
    PrefManager::setProfileName(std::string("Ann"));
    PrefManager::setMixNumNAlphOfSecureKey(true);
    PrefManager::setTimeout(300000);
    PrefManager::setFileStorageTimeOnServer(172800000);
    PrefManager::setSaveToAlbum(false);
    PrefFriends::sharedInstance()->setEnableAddFriendAutomatically(true);
    PrefMakeDiscoverable::sharedInstance()->setEnable(false);
  }
  ~PrefScreensTest() override {
    // Checked before anything is torn down, so any localized key a screen looked up without
    // finding, or any action the driver refused, fails the test that caused it.
    EXPECT_EQ(platform::Bundle::main().missingLocalizedKeys(), std::vector<std::string>{});
    EXPECT_EQ(driver->refusals(), std::vector<std::string>{});
    // Clears the installed screens so the next test's installPrefScreens starts from nothing; the
    // driver goes before the application is reset.
    LaterScreens::shared().clear();
    driver.reset();
    LMA::sharedInstance().reset();
    platform::Application::sharedApplication().reset();
  }

  // The settings as the option menu opens them over the main screen.
  std::shared_ptr<PrefViewController> openSettings() {
    // Opens the settings the way the option menu does, so the settings' own delegate and
    // navigation stack are the real ones.
    app->root->showPreference();
    driver->settle();
    // Null when the top screen is not the settings, which each caller asserts against.
    return std::dynamic_pointer_cast<PrefViewController>(driver->topScreen());
  }
  // The settings that record the cells asked for, presented the same way.
  std::shared_ptr<CountingPrefViewController> openCountingSettings() {
    // Made directly with the main screen as weak delegate, because showPreference would build a
    // plain PrefViewController rather than the counting one.
    auto screen = std::make_shared<CountingPrefViewController>(std::weak_ptr<PrefViewControllerDelegate>(app->root));
    app->root->presentInNavigation(screen);
    driver->settle();
    // Forgets the cells built for the first display, so only later redraws are recorded.
    screen->asked.clear();
    return screen;
  }

  platform::Status tapRow(platform::TableView& table, const IndexPath& path) {
    // Scrolls first because a row off screen has no cell to tap; a failed scroll is returned as is
    // and no tap is tried.
    if (auto shown = driver->scrollTo(table, path); !shown.ok()) return shown;
    return driver->tapRow(table, path);
  }
  // The switch a row holds in its accessory view, if any.
  std::shared_ptr<platform::Switch> switchAt(platform::TableView& table, const IndexPath& path) {
    EXPECT_TRUE(fvtest::succeeded(driver->scrollTo(table, path)));
    auto cell = table.cellForRowAtIndexPath(path);
    // No cell, no accessory view, or an accessory view without subviews all give null; otherwise
    // the switch is looked for as the accessory's first subview, and a subview of another type
    // also gives null.
    if (!cell || !cell->accessoryView() || cell->accessoryView()->subviews().empty()) return nullptr;
    return std::dynamic_pointer_cast<platform::Switch>(cell->accessoryView()->subviews().front());
  }
  // A row as "text | detail | accessory", the accessory ">" for a
  // disclosure arrow, "on" or "off" for a switch, "" for none.
  std::string row(platform::TableView& table, const IndexPath& path) {
    EXPECT_TRUE(fvtest::succeeded(driver->scrollTo(table, path)));
    auto cell = table.cellForRowAtIndexPath(path);
    // A row that still has no cell after scrolling reads as this marker, so a comparison fails
    // with a readable value.
    if (!cell) return "<off screen>";
    std::string accessory;
    // The switch is checked before the accessory type, so a switch row reads "on" or "off"
    // whatever accessory type its cell also has.
    if (auto control = switchAt(table, path)) accessory = control->isOn() ? "on" : "off";
    else if (cell->accessoryType() == platform::TableViewCellAccessoryType::DisclosureIndicator) accessory = ">";
    else if (cell->accessoryType() == platform::TableViewCellAccessoryType::Checkmark) accessory = "check";
    return cell->textLabel()->text() + " | " + cell->detailTextLabel()->text() + " | " + accessory;
  }
  std::string text(const std::string& key) const { return strings.text(key); }
  std::shared_ptr<platform::AlertView> alertOnTop() const {
    // Null when the top panel is missing or is not an alert.
    return std::dynamic_pointer_cast<platform::AlertView>(driver->topPanel());
  }
  void save(const std::string& name) {
    EXPECT_TRUE(fvtest::succeeded(driver->savePng(fvtest::uiSamplePath(name + ".png").string())));
  }
  // Runs until the nearby task of the last call has finished.
  void finishNearbyTask() {
    // Waits on the manual clock until the manager has a nearby task and that task has finished;
    // the managed-task lambda fetches the current task on each call, so a task replaced while
    // running is still the one driven.
    auto manager = NearbyTaskManager::sharedInstance();
    fvtest::runTasksUntil(
        time, [&] { return manager->nearbyTask() && manager->nearbyTask()->isFinished(); },
        fvtest::ManagedTask{[&] { return std::shared_ptr<BaseTask>(manager->nearbyTask()); }});
  }

  // Declared before the driver and the app, so the English strings are in place when they are made
  // and outlive both.
  fvtest::ScopedEnglishStrings strings;
  std::unique_ptr<platform::UiDriver> driver = std::make_unique<platform::UiDriver>();
  std::shared_ptr<fvtest::SessionStackApp<PrefRecordingRoot>> app =
      std::make_shared<fvtest::SessionStackApp<PrefRecordingRoot>>();
};

TEST_F(PrefScreensTest, TheMainTableShowsEachSettingWithItsDetailAndControl) {
  auto settings = openSettings();
  ASSERT_TRUE(settings);
  save("PrefViewController");
  auto& table = *settings->mainTableView();
  EXPECT_EQ(settings->title(), text("opt_setting"));
  // Four sections in the order of the header's section constants, with the header texts checked
  // against the same order.
  ASSERT_EQ(table.numberOfSections(), 4);
  const std::vector<std::string> headers = {"pref_profile", "pref_send_title", "pref_receive_title",
                                            "pref_info_title"};
  for (int section = 0; section < 4; ++section)
    EXPECT_EQ(settings->titleForHeaderInSection(table, section), text(headers[section])) << section;

  // Each row's expected text follows the fixture's known state: secure key mixing numbers and
  // letters and on, 5 minutes, 48 hours, automatic adding on, album and discoverable off; the
  // fingerprint row falls back to "no key" when there is none.
  const struct {
    IndexPath path;
    std::string shown;
  } rows[] = {
      {{0, 0}, "Ann |  | >"},
      {{1, 0}, text("pref_secure_key_title") + " | " + text("pref_secure_key_number_n_alphabet") + " | on"},
      {{1, 1}, text("pref_timeout_title") + " | " + text("pref_timeout_5min") + " | >"},
      {{1, 2}, text("pref_save_to_server_timeout_title") + " | " + text("pref_timeout_48hour") + " | >"},
      {{1, 3}, text("pref_add_device_automatically") + " |  | on"},
      {{2, 0}, text("pref_save_to_album_title") + " | " + text("pref_save_to_album_summary_no_save") + " | off"},
      {{2, 1}, text("pref_make_discoverable_title") + " | " + text("pref_make_discoverable_message_off") + " | off"},
      {{3, 0}, text("pref_info_ver_title") + " | " + PrefManager::getVersion() + " | "},
      // This device's own, for another person to compare read aloud.
      {{3, 2}, text("settings_own_fingerprint") + " | " + ownFingerprint().value_or("no key") + " | "},
  };
  for (const auto& c : rows) EXPECT_EQ(row(table, c.path), c.shown) << c.path.description();
  // 1 profile row, 4 send rows, 2 receive rows and 3 information rows make 10.
  EXPECT_EQ(table.numberOfRowsInSection(0) + table.numberOfRowsInSection(1) + table.numberOfRowsInSection(2) +
                table.numberOfRowsInSection(3),
            10);

  // The free size is the machine's: only the text around it is known.
  const std::string storageRow = row(table, {3, 1});
  // Only the start and end of the storage row are fixed, since the free size between them depends
  // on the machine.
  EXPECT_TRUE(storageRow.starts_with(text("pref_info_storage_title") + " | ")) << storageRow;
  EXPECT_TRUE(storageRow.ends_with(" free on this device | ")) << storageRow;
  // The storage row must not contain the sequence "$$" anywhere.
  EXPECT_EQ(storageRow.find("$$"), std::string::npos);

  // Switch rows and information rows do not highlight; the others do.
  for (const IndexPath path : {IndexPath{1, 0}, IndexPath{1, 3}, IndexPath{2, 0}, IndexPath{2, 1},
                               IndexPath{3, 0}, IndexPath{3, 1}, IndexPath{3, 2}}) {
    ASSERT_TRUE(fvtest::succeeded(driver->scrollTo(table, path)));
    EXPECT_EQ(table.cellForRowAtIndexPath(path)->selectionStyle(), platform::TableViewCellSelectionStyle::None)
        << path.description();
  }
  ASSERT_TRUE(fvtest::succeeded(driver->scrollTo(table, {0, 0})));
  // The printed screen must show the profile name in quotes, as the top row's text.
  EXPECT_NE(driver->printScreen().find("\"Ann\""), std::string::npos);
  ASSERT_TRUE(fvtest::succeeded(driver->scrollTo(table, {3, 2})));
  save("PrefViewController-bottom");
}

// Where the host keeps received files in a folder of its own (a desktop's
// download folder), nothing goes into a photo album: the album's switch
// gives way to a row that says where received files go, and a tap on it
// changes no setting.
TEST_F(PrefScreensTest, OnAHostWithItsOwnDownloadFolderTheAlbumSwitchGivesWayToTheFolder) {
  // setHostDownloadsFolder returns the folder it replaces, which the last line puts back for later
  // tests.
  const std::string before = platform::setHostDownloadsFolder("/home/ann/Downloads");
  auto settings = openSettings();
  ASSERT_TRUE(settings);
  auto& table = *settings->mainTableView();
  // The receive section's first row shows the folder title and path with no accessory and no
  // switch, while the discoverable row below is unchanged.
  EXPECT_EQ(row(table, {2, 0}), text("pref_received_folder_title") + " | /home/ann/Downloads | ");
  EXPECT_EQ(switchAt(table, {2, 0}), nullptr);
  EXPECT_EQ(row(table, {2, 1}), text("pref_make_discoverable_title") + " | " + text("pref_make_discoverable_message_off") + " | off");
  // Tapped through the table rather than the driver; afterwards the album flag is still off and no
  // screen has been pushed over the settings.
  ASSERT_TRUE(table.tapRow({2, 0}));
  driver->settle();
  EXPECT_FALSE(PrefManager::isSaveToAlbum());
  EXPECT_EQ(driver->topScreen(), settings);
  (void)platform::setHostDownloadsFolder(before);
}

TEST_F(PrefScreensTest, EachSwitchChangesOnlyItsOwnSettingAndRedrawsOnlyItsRow) {
  // Every switch setting, read afresh.
  const auto settingsNow = [] {
    return std::vector<bool>{PrefManager::isMixNumNAlphOfSecureKey(),
                             PrefFriends::sharedInstance()->isEnableAddFriendAutomatically(),
                             PrefManager::isSaveToAlbum(), PrefMakeDiscoverable::sharedInstance()->isEnable()};
  };
  // The automatic-adding switch redraws no row and has no detail; the other three each redraw only
  // their own row, whose detail then reads the new state.
  const struct {
    IndexPath path;
    std::size_t setting;  // in settingsNow()
    std::set<IndexPath> redrawn;
    std::string detailAfter;  // "" when the row has none
  } cases[] = {
      {{1, 0}, 0, {{1, 0}}, "pref_secure_key_only_numbers"},
      {{1, 3}, 1, {}, ""},
      {{2, 0}, 2, {{2, 0}}, "pref_save_to_album_summary_save"},
      {{2, 1}, 3, {{2, 1}}, "pref_make_discoverable_message_on"},
  };
  auto settings = openCountingSettings();
  auto& table = *settings->mainTableView();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.description());
    auto control = switchAt(table, c.path);
    ASSERT_TRUE(control);
    const auto before = settingsNow();
    settings->asked.clear();
    // Flips the switch through the driver, so its action runs as on a real change.
    ASSERT_TRUE(fvtest::succeeded(driver->setSwitch(*control, !control->isOn())));
    auto expected = before;
    // Only the case's own setting may have flipped; every other setting read by settingsNow must
    // be as before.
    expected[c.setting] = !expected[c.setting];
    EXPECT_EQ(settingsNow(), expected);
    EXPECT_EQ(settings->asked, c.redrawn);
    if (!c.detailAfter.empty()) {
      EXPECT_EQ(table.cellForRowAtIndexPath(c.path)->detailTextLabel()->text(), text(c.detailAfter));
    }
    // The switch is looked up again because a redrawn row may be a new cell with a new switch,
    // which must show the new value.
    auto after = switchAt(table, c.path);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->isOn(), expected[c.setting]);
  }
  // Turning discoverable on started a nearby task; it is run to its end so it does not outlive the
  // test.
  finishNearbyTask();
}

TEST_F(PrefScreensTest, TheSecureKeySwitchFlipsTheStoredFlagWhateverTheSwitchShows) {
  auto settings = openSettings();
  auto control = switchAt(*settings->mainTableView(), {1, 0});
  ASSERT_TRUE(control);
  // The setting changed behind the screen's back: the switch still shows on.
  PrefManager::setMixNumNAlphOfSecureKey(false);
  control->setOn(false);
  control->sendActionsForControlEvents(platform::kControlEventValueChanged);
  EXPECT_TRUE(PrefManager::isMixNumNAlphOfSecureKey());
}

TEST_F(PrefScreensTest, DiscoverableOnPublishesAtTheKeyServerAndOffClosesThere) {
  signIn();
  auto settings = openSettings();
  auto& table = *settings->mainTableView();
  auto control = switchAt(table, {2, 1});
  ASSERT_TRUE(control);

  // Turning the switch on stores the flag and makes a publish the nearby manager's last event
  // before the request is sent.
  ASSERT_TRUE(fvtest::succeeded(driver->setSwitch(*control, true)));
  EXPECT_TRUE(PrefMakeDiscoverable::sharedInstance()->isEnable());
  EXPECT_EQ(NearbyTaskManager::sharedInstance()->lastEvent(), NearbyEvent::Publish);
  finishNearbyTask();
  EXPECT_EQ(server.requests("device/nearby/publish").size(), 1u);
  // After the publish the server has one publish and one close, the close having come from signIn.
  EXPECT_EQ(server.requests("device/nearby/close").size(), 1u) << "the sign-in's own";

  // Looked up again since the row may have been rebuilt; turning off then adds a second close and
  // no further publish.
  control = switchAt(table, {2, 1});
  ASSERT_TRUE(fvtest::succeeded(driver->setSwitch(*control, false)));
  EXPECT_FALSE(PrefMakeDiscoverable::sharedInstance()->isEnable());
  EXPECT_EQ(NearbyTaskManager::sharedInstance()->lastEvent(), NearbyEvent::Close);
  finishNearbyTask();
  EXPECT_EQ(server.requests("device/nearby/publish").size(), 1u);
  EXPECT_EQ(server.requests("device/nearby/close").size(), 2u);
}

// --- The profile-name alert

TEST_F(PrefScreensTest, TheProfileAlertShowsTheNameAndItsConfirmStoresItWithOneUsageClick) {
  auto settings = openSettings();
  auto& table = *settings->mainTableView();
  // A tap on the profile row opens the alert the screen keeps in avEditProfileName, with the
  // current name as message and field text.
  ASSERT_TRUE(fvtest::succeeded(tapRow(table, {0, 0})));
  auto alert = alertOnTop();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert, settings->avEditProfileName());
  EXPECT_EQ(alert->title(), text("pref_change_name"));
  EXPECT_EQ(alert->message(), "Ann");
  EXPECT_EQ(alert->alertViewStyle(), platform::AlertViewStyle::PlainTextInput);
  auto field = alert->textFieldAtIndex(0);
  EXPECT_EQ(field->text(), "Ann");
  EXPECT_EQ(field->returnKeyType(), platform::ReturnKeyType::Done);
  save("PrefViewController-profile-name");

  // The usage counter is read before typing so the confirm can be checked to add exactly one.
  const int clicks = fvtest::recordedClicks(6);
  // Typing appends to the prefilled field, so "Ann" plus " Lee" stores "Ann Lee".
  ASSERT_TRUE(fvtest::succeeded(driver->type(" Lee")));
  ASSERT_TRUE(fvtest::succeeded(driver->tapPanelButton(text("btn_confirm"))));
  EXPECT_EQ(PrefManager::getProfileName(), "Ann Lee");
  EXPECT_EQ(fvtest::recordedClicks(6), clicks + 1);
  EXPECT_EQ(row(table, {0, 0}), "Ann Lee |  | >");
  // After confirm the row shows the new name and no panel is left on top.
  EXPECT_EQ(driver->topPanel(), nullptr);

  // Cancel keeps the name, whatever was typed.
  ASSERT_TRUE(fvtest::succeeded(tapRow(table, {0, 0})));
  // Cancel after typing stores nothing and adds no usage click.
  ASSERT_TRUE(fvtest::succeeded(driver->type("x")));
  ASSERT_TRUE(fvtest::succeeded(driver->tapPanelButton(text("btn_cancel"))));
  EXPECT_EQ(PrefManager::getProfileName(), "Ann Lee");
  EXPECT_EQ(fvtest::recordedClicks(6), clicks + 1);
}

TEST_F(PrefScreensTest, ANewProfileNameReachesTheKeyServerAtOnceByConfirmAndByReturn) {
  signIn();
  auto settings = openSettings();
  auto& table = *settings->mainTableView();
  struct Case {
    const char* name;
    const char* typed;
    bool byReturn;
  } cases[] = {{"confirm", " Lee", false}, {"return", " Mo", true}};
  // The name grows over the cases: "Ann Lee" after confirm, then "Ann Lee Mo" after return, since
  // each alert starts from the stored name.
  std::string expected = "Ann";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expected += c.typed;
    // Cleared per case so only this case's device update is counted.
    server.clearRequests();
    ASSERT_TRUE(fvtest::succeeded(tapRow(table, {0, 0})));
    ASSERT_TRUE(fvtest::succeeded(driver->type(c.typed)));
    if (c.byReturn) ASSERT_TRUE(fvtest::succeeded(driver->pressReturn()));
    else ASSERT_TRUE(fvtest::succeeded(driver->tapPanelButton(text("btn_confirm"))));
    // The device record is sent again; the check may have ended already.
    auto checker = ClientVersionChecker::sharedInstance();
    // Settles the screen on each pass and stops once the version checker has no manager left and
    // an update request has reached the server.
    ASSERT_TRUE(fvtest::pumpUntil([&] {
      driver->settle();
      return checker->updateDeviceTaskManager() == nullptr && !server.requests("device/update").empty();
    })) << "the device record is sent again";
    const auto updates = server.requests("device/update");
    // Exactly one device update per name change, carrying the full new name.
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].body["profile_name"].asString(), expected);
  }
}

TEST_F(PrefScreensTest, AnEmptyNameConfirmedChangesNothingReportsNothingAndStillRedraws) {
  auto settings = openCountingSettings();
  auto& table = *settings->mainTableView();
  ASSERT_TRUE(fvtest::succeeded(tapRow(table, {0, 0})));
  // Three backspaces delete "Ann" and leave the field empty before confirm.
  ASSERT_TRUE(fvtest::succeeded(driver->backspace(3)));
  EXPECT_EQ(alertOnTop()->textFieldAtIndex(0)->text(), "");
  const int clicks = fvtest::recordedClicks(6);
  settings->asked.clear();
  ASSERT_TRUE(fvtest::succeeded(driver->tapPanelButton(text("btn_confirm"))));
  EXPECT_EQ(PrefManager::getProfileName(), "Ann");
  // An empty confirm stores no name and adds no usage click, but the profile row is still built
  // again.
  EXPECT_EQ(fvtest::recordedClicks(6), clicks);
  EXPECT_TRUE(settings->asked.count(IndexPath{0, 0})) << "the table is read again";
}

TEST_F(PrefScreensTest, ReturnStoresANonEmptyNameWithoutAUsageClickAndClosesTheAlert) {
  auto settings = openSettings();
  auto& table = *settings->mainTableView();
  ASSERT_TRUE(fvtest::succeeded(tapRow(table, {0, 0})));
  const int clicks = fvtest::recordedClicks(6);

  // An empty field: nothing is stored and the alert stays.
  ASSERT_TRUE(fvtest::succeeded(driver->backspace(3)));
  // Return on an empty field stores nothing and leaves the alert open.
  ASSERT_TRUE(fvtest::succeeded(driver->pressReturn()));
  EXPECT_EQ(PrefManager::getProfileName(), "Ann");
  EXPECT_TRUE(alertOnTop());

  // The field is still empty, so typing "Bo" makes the whole name "Bo".
  ASSERT_TRUE(fvtest::succeeded(driver->type("Bo")));
  ASSERT_TRUE(fvtest::succeeded(driver->pressReturn()));
  EXPECT_EQ(PrefManager::getProfileName(), "Bo");
  // Return stores the name and closes the alert without the usage click that confirm adds.
  EXPECT_EQ(fvtest::recordedClicks(6), clicks);
  EXPECT_EQ(driver->topPanel(), nullptr);
  EXPECT_EQ(row(table, {0, 0}), "Bo |  | >");
}

TEST_F(PrefScreensTest, TheNameStaysBelow21Utf16UnitsWhileDeletingIsAlwaysTaken) {
  auto settings = openSettings();
  auto& table = *settings->mainTableView();
  // Each clef is one character but two UTF-16 units.
  const std::string clef = "\xF0\x9D\x84\x9E";
  // Traced: 19 units plus "t" makes 20, accepted, and "u" would make 21, refused; 18 plus one clef
  // makes 20, and a second clef would make 22; 19 plus a clef would make 21, refused.
  const struct {
    std::string stored;
    std::string typed;
    std::string shown;  // after typing
  } cases[] = {
      // 19 units take one more, not a second.
      {"abcdefghijklmnopqrs", "tu", "abcdefghijklmnopqrst"},
      // 18 units take one clef (20 units), not a second.
      {"abcdefghijklmnopqr", clef + clef, "abcdefghijklmnopqr" + clef},
      // 19 units refuse a clef, which would make 21.
      {"abcdefghijklmnopqrs", clef, "abcdefghijklmnopqrs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // Each case stores its starting name and ends with cancel, so the next case starts from what
    // it stores itself.
    PrefManager::setProfileName(c.stored);
    ASSERT_TRUE(fvtest::succeeded(tapRow(table, {0, 0})));
    ASSERT_TRUE(fvtest::succeeded(driver->type(c.typed)));
    EXPECT_EQ(alertOnTop()->textFieldAtIndex(0)->text(), c.shown);
    ASSERT_TRUE(fvtest::succeeded(driver->tapPanelButton(text("btn_cancel"))));
  }

  // At 20 units one more is refused and a deletion taken; a name that came
  // from elsewhere longer than that can still be shortened.
  for (const std::string& stored : {std::string(20, 'n'), std::string(25, 'n')}) {
    SCOPED_TRACE(stored.size());
    // With 20 units one more would make 21 and is refused; with 25 the name already exceeds the
    // limit, yet the backspace is still accepted and shortens it to 24.
    PrefManager::setProfileName(stored);
    ASSERT_TRUE(fvtest::succeeded(tapRow(table, {0, 0})));
    auto field = alertOnTop()->textFieldAtIndex(0);
    ASSERT_TRUE(fvtest::succeeded(driver->type("x")));
    EXPECT_EQ(field->text(), stored);
    ASSERT_TRUE(fvtest::succeeded(driver->backspace()));
    // The name is one repeated letter, so dropping any one character leaves the same text as
    // dropping the first.
    EXPECT_EQ(field->text(), stored.substr(1));
    ASSERT_TRUE(fvtest::succeeded(driver->tapPanelButton(text("btn_cancel"))));
  }
}

TEST_F(PrefScreensTest, ASecondTapOnTheProfileRowReplacesTheKeptAlert) {
  auto settings = openSettings();
  auto& table = *settings->mainTableView();
  ASSERT_TRUE(fvtest::succeeded(tapRow(table, {0, 0})));
  const auto first = settings->avEditProfileName();
  // The alert covers the row: the tap is the screen's own.
  settings->didSelectRowAtIndexPath(table, {0, 0});
  driver->settle();
  EXPECT_NE(settings->avEditProfileName(), first);
  // The first alert is hidden and only one panel is printed, the new one.
  EXPECT_FALSE(first->isVisible());
  EXPECT_EQ(fvtest::printedPanels().size(), 1u);
  // A late button of the old alert stores nothing.
  first->textFieldAtIndex(0)->setText("Late");
  settings->clickedButtonAtIndex(*first, 1);
  EXPECT_EQ(PrefManager::getProfileName(), "Ann");
}

// --- The choice screens

TEST_F(PrefScreensTest, ChoiceScreensMarkTheStoredValueAndATapStoresAndStays) {
  // The timeout screen stores 300000, 600000 and 1800000 ms (5, 10 and 30 minutes); the storage
  // screen 43200000, 86400000 and 172800000 ms (12, 24 and 48 hours).
  const struct {
    int row;
    const char* title;
    std::vector<std::string> texts;
    std::function<std::uint64_t()> stored;
    std::uint64_t third;
    std::string png;
  } screens[] = {
      {P::kRowTimeout, "pref_timeout_title", {"pref_timeout_5min", "pref_timeout_10min", "pref_timeout_30min"},
       PrefManager::getTimeout, 1800000, "PrefTimeoutViewController"},
      {P::kRowStorageTime, "pref_save_to_server_timeout_title",
       {"pref_timeout_12hour", "pref_timeout_24hour", "pref_timeout_48hour"}, PrefManager::getFileStorageTimeOnServer,
       172800000, "PrefFileStorageTimeOnServerViewController"},
  };
  auto settings = openSettings();
  for (const auto& s : screens) {
    SCOPED_TRACE(s.title);
    ASSERT_TRUE(fvtest::succeeded(tapRow(*settings->mainTableView(), {P::kSectionSend, s.row})));
    driver->settle();
    // Both rows push a PrefChoiceViewController, so one loop checks both screens the same way.
    auto choice = std::dynamic_pointer_cast<PrefChoiceViewController>(driver->topScreen());
    ASSERT_TRUE(choice);
    EXPECT_EQ(choice->title(), text(s.title));
    auto& table = *choice->tableView();
    // Rows as text and mark, the marked one in dark blue.
    const auto marks = [&] {
      std::vector<std::string> shown;
      for (int r = 0; r < 3; ++r) {
        auto cell = table.cellForRowAtIndexPath({0, r});
        const bool checked = cell->accessoryType() == platform::TableViewCellAccessoryType::Checkmark;
        EXPECT_EQ(cell->textLabel()->textColor(),
                  checked ? PrefSubViewController::chosenTextColor() : platform::Color::black());
        shown.push_back(cell->textLabel()->text() + (checked ? " [check]" : ""));
      }
      return shown;
    };
    // The main screen's state: 5 minutes, 48 hours.
    const std::size_t storedRow = s.row == P::kRowTimeout ? 0 : 2;
    std::vector<std::string> want;
    for (std::size_t r = 0; r < 3; ++r) want.push_back(text(s.texts[r]) + (r == storedRow ? " [check]" : ""));
    EXPECT_EQ(marks(), want);
    EXPECT_NE(driver->printScreen().find("\"" + text(s.texts[storedRow]) + "\" [check]"), std::string::npos)
        << driver->printScreen();
    save(s.png);

    // The middle row stores 600000 ms (10 minutes) or 86400000 ms (24 hours), moves the mark
    // there, and leaves the choice screen on top.
    ASSERT_TRUE(fvtest::succeeded(driver->tapRow(table, {0, 1})));
    EXPECT_EQ(driver->topScreen(), choice) << "the screen stays";
    for (std::size_t r = 0; r < 3; ++r) want[r] = text(s.texts[r]) + (r == 1 ? " [check]" : "");
    EXPECT_EQ(marks(), want);
    EXPECT_EQ(s.stored(), s.row == P::kRowTimeout ? 600000u : 86400000u);

    // Back on the main screen the new value shows.
    ASSERT_TRUE(fvtest::succeeded(driver->tapBack()));
    // The main table is read again when it reappears, so the send row's detail now holds the
    // middle choice.
    EXPECT_NE(row(*settings->mainTableView(), {P::kSectionSend, s.row}).find(text(s.texts[1])), std::string::npos);
  }
}

// The usage reporter's last `count` calls, oldest first.
std::vector<std::string> lastUsageCalls(std::size_t count) {
  const auto calls = StatusEvent::sharedInstance().recordedCalls();
  std::vector<std::string> methods;
  // Starts at count from the end or at zero when there are fewer calls, so with 5 calls and a
  // count of 2 it returns calls 3 and 4.
  for (std::size_t i = calls.size() > count ? calls.size() - count : 0; i < calls.size(); ++i)
    methods.push_back(calls[i].method);
  return methods;
}

TEST_F(PrefScreensTest, DoneOfASubScreenClosesAllTheSettingsWithoutTheDelegateMessage) {
  auto settings = openSettings();
  ASSERT_TRUE(fvtest::succeeded(tapRow(*settings->mainTableView(), {P::kSectionSend, P::kRowTimeout})));
  ASSERT_TRUE(std::dynamic_pointer_cast<PrefTimeoutViewController>(driver->topScreen()));
  // Opening a sub-screen leaves modalviewWillAppear as the usage reporter's last call.
  EXPECT_EQ(lastUsageCalls(1), std::vector<std::string>{"modalviewWillAppear"});
  // The sub-screen's Done closes the whole settings stack, so nothing stays presented on the main
  // screen.
  ASSERT_TRUE(fvtest::succeeded(driver->tap("Done")));
  EXPECT_EQ(driver->topScreen(), app->root);
  EXPECT_EQ(app->root->presentedViewController(), nullptr);
  // The presenter never heard prefViewControllerOnDone from that close.
  EXPECT_EQ(app->root->settingsDone, 0);
  // The settings report their close, then the main screen its return.
  EXPECT_EQ(lastUsageCalls(2), (std::vector<std::string>{"modalviewWillDisappear", "viewWillAppear"}));

  // The main screen's Done tells the presenter, which closes them.
  settings = openSettings();
  ASSERT_TRUE(fvtest::succeeded(driver->tap("Done")));
  // The settings' own Done reaches the presenter once, and the presenter's close leaves the main
  // screen on top.
  EXPECT_EQ(app->root->settingsDone, 1);
  EXPECT_EQ(driver->topScreen(), app->root);
  // The settings report their close, then the main screen its return.
  EXPECT_EQ(lastUsageCalls(2), (std::vector<std::string>{"modalviewWillDisappear", "viewWillAppear"}));
}

// --- The hidden way to the advanced screen

class PrefHiddenSequenceTest : public PrefScreensTest {
 protected:
  // Taps the information rows as written: "v" the version row, "s" the
  // storage row; "x" taps the secure-key row of the send section.
  void tapSequence(const std::string& taps) {
    // Any letter other than "v" or "s" taps the secure-key row, a tap outside the information
    // section that starts the sequence over.
    for (char t : taps) {
      const IndexPath path = t == 'v' ? IndexPath{P::kSectionInfo, P::kRowVersion}
                             : t == 's' ? IndexPath{P::kSectionInfo, P::kRowStorage}
                                        : IndexPath{P::kSectionSend, P::kRowSecureKey};
      ASSERT_TRUE(fvtest::succeeded(tapRow(*settings->mainTableView(), path))) << t;
    }
  }
  static std::string times(char tap, int count) { return std::string(static_cast<std::size_t>(count), tap); }
  // 7 version taps, then 3 storage taps, then 2 version taps: 12 taps in all.
  static std::string sequence() {
    return times('v', P::kClickFirstTarget) + times('s', P::kClickSecondTarget) + times('v', P::kClickThirdTarget);
  }
  // Settles first, since the push of the advanced screen completes only then.
  bool advancedShown() {
    driver->settle();
    return std::dynamic_pointer_cast<PrefAdvanceModeViewController>(driver->topScreen()) != nullptr;
  }

  // Made after the base fixture's constructor has launched the app, so every test of this class
  // starts with the settings open.
  std::shared_ptr<PrefViewController> settings = openSettings();
};

TEST_F(PrefHiddenSequenceTest, TheSequenceOpensTheAdvancedScreenAtItsLastTap) {
  const std::string all = sequence();
  // Taps the first 11 of the 12 taps: nothing opens yet.
  tapSequence(all.substr(0, all.size() - 1));
  EXPECT_FALSE(advancedShown());
  tapSequence(all.substr(all.size() - 1));
  EXPECT_TRUE(advancedShown());
  // On completion all three counters are back at zero, so the sequence can be started over.
  EXPECT_EQ(settings->clickFirst() + settings->clickSecond() + settings->clickThird(), 0);
}

TEST_F(PrefHiddenSequenceTest, AnOvershootNeedsATapElsewhereBeforeTheSequenceWorksAgain) {
  const struct {
    const char* what;
    std::string taps;
  } overshoots[] = {
      {"first phase", times('v', P::kClickFirstTarget + 1) + times('s', P::kClickSecondTarget) +
                          times('v', P::kClickThirdTarget)},
      {"second phase", times('v', P::kClickFirstTarget) + times('s', P::kClickSecondTarget + 1) +
                           times('v', P::kClickThirdTarget)},
  };
  for (const auto& o : overshoots) {
    SCOPED_TRACE(o.what);
    tapSequence(o.taps);
    EXPECT_FALSE(advancedShown());
    // Further version taps do not help; a tap in another section does.
    tapSequence("vvv");
    EXPECT_FALSE(advancedShown());
    // A tap on the secure-key row starts over, after which the full 12 taps open the advanced
    // screen.
    tapSequence("x");
    tapSequence(sequence());
    ASSERT_TRUE(advancedShown());
    // Back returns to the settings, so the next case taps the same table.
    ASSERT_TRUE(fvtest::succeeded(driver->tapBack()));
  }
}

// --- The advanced screen

class PrefAdvanceModeTest : public PrefHiddenSequenceTest {
 protected:
  std::shared_ptr<PrefAdvanceModeViewController> openAdvanced() {
    tapSequence(sequence());
    driver->settle();
    return std::dynamic_pointer_cast<PrefAdvanceModeViewController>(driver->topScreen());
  }
  // The checked rows of a section, by text.
  std::vector<std::string> checked(platform::TableView& table, int section) {
    std::vector<std::string> texts;
    for (int r = 0; r < table.numberOfRowsInSection(section); ++r) {
      EXPECT_TRUE(fvtest::succeeded(driver->scrollTo(table, {section, r})));
      auto cell = table.cellForRowAtIndexPath({section, r});
      if (cell->accessoryType() == platform::TableViewCellAccessoryType::Checkmark) texts.push_back(cell->textLabel()->text());
    }
    return texts;
  }
  void finishVersionCheck() {
    auto checker = ClientVersionChecker::sharedInstance();
    // Runs until the version checker has no manager; each time the lambda returns the current
    // update task, or null when no manager is left.
    fvtest::runTasksUntil(
        time, [&] { return checker->updateDeviceTaskManager() == nullptr; },
        fvtest::ManagedTask{[&]() -> std::shared_ptr<BaseTask> {
          auto manager = checker->updateDeviceTaskManager();
          return manager ? manager->updateDeviceTask() : nullptr;
        }});
  }
};

TEST_F(PrefAdvanceModeTest, TheAdvancedScreenListsRegionsAndServersWithTheStoredOnesMarked) {
  // The region is stored before opening, so its row is the one marked.
  PrefManager::setRegion(std::string("eu-west-1"));
  auto advanced = openAdvanced();
  ASSERT_TRUE(advanced);
  save("PrefAdvanceModeViewController");
  auto& table = *advanced->tableView();
  EXPECT_EQ(advanced->title(), "Advance Mode");
  EXPECT_EQ(advanced->titleForHeaderInSection(table, 0), "Region");
  EXPECT_EQ(advanced->titleForHeaderInSection(table, 1), "Api Server");
  // One row per listed region in the first section and one per listed server in the second.
  EXPECT_EQ(table.numberOfRowsInSection(0), static_cast<int>(PrefManager::getRegionList().size()));
  EXPECT_EQ(table.numberOfRowsInSection(1), static_cast<int>(PrefManager::getApiServerList().size()));
  EXPECT_EQ(checked(table, 0), std::vector<std::string>{"eu-west-1"});
  // The local key server is none of the list's.
  EXPECT_EQ(checked(table, 1), std::vector<std::string>{});
  save("PrefAdvanceModeViewController-servers");
}

TEST_F(PrefAdvanceModeTest, ARegionIsStoredWithoutRereadingTheDeviceOrCheckingTheVersion) {
  signIn();
  const auto device = PrefDeviceInfo::sharedInstance()->did();
  ASSERT_TRUE(device);
  auto advanced = openAdvanced();
  ASSERT_TRUE(advanced);
  auto& table = *advanced->tableView();
  server.clearRequests();
  // Picks the third region; the stored region text and the only mark both follow it.
  ASSERT_TRUE(fvtest::succeeded(tapRow(table, {0, 2})));
  EXPECT_EQ(PrefManager::getRegionText(), PrefManager::getRegionList()[2]);
  EXPECT_EQ(checked(table, 0), std::vector<std::string>{PrefManager::getRegionList()[2]});
  // No version check is started by a region choice, and after due work has run the server has
  // heard nothing and the device id is unchanged.
  EXPECT_EQ(ClientVersionChecker::sharedInstance()->updateDeviceTaskManager(), nullptr);
  fvtest::runDueWork();
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(PrefDeviceInfo::sharedInstance()->did(), device);
}

TEST_F(PrefAdvanceModeTest, AServerChoiceRereadsTheDeviceRecordAndChecksTheVersionThere) {
  // A second key server under the test server's name, over TLS.
  const std::string chosen = PrefManager::getApiServerList()[1];
  const auto chosenUrl = *platform::Url::parse(chosen);
  fvtest::TestCertificateAuthority authority;
  // Its destructor clears the connect overrides and the trusted-certificate file when the test
  // ends, also on an early return from an assertion; declared after the authority, so it runs
  // before the authority goes away.
  struct NetworkSettingsReset {
    ~NetworkSettingsReset() {
      platform::NetworkSettings::clearConnectOverrides();
      platform::NetworkSettings::setTrustedCertificatesFile({});
    }
  } resetNetworkSettings;
  fvtest::KeyServerOptions options;
  // The certificate names the chosen server's host, so a TLS connection to that name is accepted
  // once the authority is trusted.
  options.certificate = authority.issueServerCertificate({chosenUrl.host()});
  fvtest::KeyServer second(options);
  platform::NetworkSettings::setTrustedCertificatesFile(authority.certificateFile());
  // Connections to the chosen host and port, 443 when the URL has none, go to the second local
  // server's port instead.
  platform::NetworkSettings::addConnectOverride(
      {chosenUrl.host(), chosenUrl.port().value_or(443), "127.0.0.1", second.port()});
  // This device is known there under other credentials, stored for it.
  const auto there = second.createDevice();
  // Switching to the chosen server, storing the credentials and switching back leaves them stored
  // for that server only; reload then reads the test server's device again.
  PrefManager::setApiServer(chosen);
  PrefDeviceInfo::sharedInstance()->setDeviceId(there.deviceId, there.password);
  PrefManager::setApiServer(server.apiBaseUrl());
  PrefDeviceInfo::sharedInstance()->reload();
  signIn();
  const auto here = PrefDeviceInfo::sharedInstance()->did();
  ASSERT_TRUE(here);
  // The device signed in at the test server has another id than the one made at the second server.
  ASSERT_NE(*here, there.deviceId);

  auto advanced = openAdvanced();
  ASSERT_TRUE(advanced);
  auto& table = *advanced->tableView();
  server.clearRequests();
  // Choosing the server stores it, marks it alone, switches the device id to the one stored for
  // it, and starts a version check.
  ASSERT_TRUE(fvtest::succeeded(tapRow(table, {1, 1})));
  EXPECT_EQ(PrefManager::getApiServer(), chosen);
  EXPECT_EQ(checked(table, 1), std::vector<std::string>{chosen});
  EXPECT_EQ(PrefDeviceInfo::sharedInstance()->did(), there.deviceId);
  ASSERT_NE(ClientVersionChecker::sharedInstance()->updateDeviceTaskManager(), nullptr);
  finishVersionCheck();

  // The device logs in there with the credentials stored for that server;
  // the former server's token never goes there.
  const auto requests = second.requests();
  // The second server hears exactly a login with the stored device id and then a successful device
  // update with that id.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].endpoint, "auth/device");
  EXPECT_EQ(requests[0].deviceId, there.deviceId);
  EXPECT_EQ(requests[1].endpoint, "device/update");
  EXPECT_EQ(requests[1].deviceId, there.deviceId);
  EXPECT_EQ(requests[1].status, 200);
  // The test server's requests were cleared before the choice, so any request sent to it after the
  // choice fails this.
  EXPECT_TRUE(server.requests().empty()) << "the former server hears nothing";
}

}  // namespace
}  // namespace fv
