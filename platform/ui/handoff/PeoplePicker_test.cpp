/*
 * Checks the people picker end to end through a UI driver. The fixture saves six people into a
 * temporary sandboxed address book, launches a single-screen app whose screen is a Chooser, and
 * presents the picker on it with that screen as the picker's delegate. The tests check the listing
 * order and sections in the printed screen, and that the delegate's answers decide whether the
 * card opens and whether a tapped phone or email opens a URL. They also check that displayed
 * properties filter the card, and what the list shows when access is refused or the file is
 * unreadable. The destructor puts the access grant and preferred languages back after each test.
 */
#include "platform/ui/handoff/PeoplePicker.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/device/Locale.h"
#include "platform/storage/Sandbox.h"
#include "platform/ui/UiTestSupport.h"
#include "platform/ui/driver/UiDriver.h"

namespace platform {
namespace {

using fvtest::succeeded;

// The content chooser's way with the picker: it hears the choice and may
// keep the card closed.
struct Chooser : ViewController, PeoplePickerNavigationControllerDelegate {
  // Every delegate call is appended in call order, so a test can compare the whole sequence at
  // once.
  std::vector<std::string> log;
  // The answer to the person callback: false keeps the list on top, true lets the picker push the
  // person's card.
  bool openCard = false;
  // The answer to the property callback: only while it is true does a tapped phone number or email
  // open a URL.
  bool performAction = false;
  bool shouldContinueAfterSelectingPerson(PeoplePickerNavigationController&, const Person& person) override {
    log.push_back("person " + std::to_string(person.recordId));
    return openCard;
  }
  // Logs the record id, the property's integer value and the identifier. In the card test, phones
  // log 3 and emails 4, and the identifier is the row's index in its list: Ann's second phone logs
  // "property 7 3 1".
  bool shouldContinueAfterSelectingPerson(PeoplePickerNavigationController&, const Person& person,
                                          PersonProperty property, int identifier) override {
    log.push_back("property " + std::to_string(person.recordId) + " " + std::to_string(static_cast<int>(property)) +
                  " " + std::to_string(identifier));
    return performAction;
  }
  // The delegate dismisses the picker itself, which is why the tests see the app's own screen back
  // on top after Cancel.
  void peoplePickerNavigationControllerDidCancel(PeoplePickerNavigationController&) override {
    log.push_back("cancel");
    dismissViewController(true);
  }
};

class PeoplePickerTest : public ::testing::Test {
 protected:
  PeoplePickerTest() {
    // Pinned to English so the English titles and messages the tests look for are the ones shown.
    setPreferredLanguages(std::vector<std::string>{"en"});
    // Fields are record id, first, middle and last name, then emails and phones as label/value
    // pairs. An empty phone label prints as "phone" on the card.
    Person ann{7, "Ann", "", "Lee", {{"work", "ann@example.com"}}, {{"mobile", "+1 (555) 0100"}, {"", "555 0199"}}};
    // Lower-case names still sort by last name among the others: "stone" falls between Lee and the
    // nameless entry.
    Person bob{3, "bob", "", "stone", {}, {{"home", "555 0123"}}};
    Person chris{12, "Chris", "", "Adams", {{"", "chris@example.com"}}, {}};
    Person zoe{5, "Zo\xc3\xab", "", "Zed", {}, {}};
    // A name with no last name that starts with a digit comes first in people() but goes into the
    // "#" section, printed last.
    Person club{9, "42 Club", "", "", {}, {}};
    // With no name at all, the person is listed and sorted by the email address.
    Person nameless{21, "", "", "", {{"", "who@example.com"}}, {}};
    // Saved before launch so that the picker reads these six people.
    EXPECT_TRUE(AddressBook::save({ann, bob, chris, zoe, club, nameless}, sandbox.sandbox()));
    EXPECT_TRUE(driver->launch(app));
  }
  ~PeoplePickerTest() override {
    // The driver goes first so the app is torn down before the shared settings are restored.
    driver.reset();
    AddressBook::setAccessGranted(true);
    setPreferredLanguages(std::nullopt);
  }
  // The delegate is set before presenting, and settle lets the presentation finish before a test
  // inspects the screen.
  std::shared_ptr<PeoplePickerNavigationController> showPicker() {
    auto picker = std::make_shared<PeoplePickerNavigationController>();
    picker->setPeoplePickerDelegate(app->screen);
    app->screen->presentViewController(picker, true);
    driver->settle();
    return picker;
  }

  // Members are built in declaration order: the clock exists before useClock installs it, and the
  // sandbox exists before the constructor body saves into it.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(Date::fromSeconds(1'400'000'000));
  ScopedClock useClock{clock};
  ScopedTemporarySandbox sandbox;
  std::unique_ptr<UiDriver> driver = std::make_unique<UiDriver>();
  std::shared_ptr<fvtest::SingleScreenApp<Chooser>> app = std::make_shared<fvtest::SingleScreenApp<Chooser>>();
};

TEST_F(PeoplePickerTest, PeopleAreListedByNameInSectionsAndAChoiceReachesTheDelegate) {
  auto picker = showPicker();
  std::vector<int> order;
  for (const auto& p : picker->people()) order.push_back(p.recordId);
  // Record ids are out of step with the names, so this order can only come from sorting by name.
  EXPECT_EQ(order, (std::vector<int>{9, 12, 7, 3, 21, 5}));  // 42 Club, Adams, Lee, stone, who@, Zed
  const std::string text = driver->printScreen();
  EXPECT_NE(text.find("navigation bar: \"Contacts\" [Cancel]"), std::string::npos);
  // Rows are numbered section.row, and each section here holds one person.
  EXPECT_NE(text.find("  section \"A\"\n  row 0.0: \"Chris Adams\"\n  section \"L\"\n  row 1.0: \"Ann Lee\"\n"
                      "  section \"S\"\n  row 2.0: \"bob stone\"\n  section \"W\"\n  row 3.0: \"who@example.com\"\n"
                      "  section \"Z\"\n  row 4.0: \"Zo\xc3\xab Zed\"\n  section \"#\"\n  row 5.0: \"42 Club\""),
            std::string::npos);
  EXPECT_TRUE(succeeded(driver->savePng(fvtest::uiSamplePath("people-picker.png").string())));
  // The delegate keeps the card closed: the list stays.
  ASSERT_TRUE(succeeded(driver->tap("Ann Lee")));
  // openCard is false, so the delegate is asked once and the card never opens.
  EXPECT_EQ(app->screen->log, (std::vector<std::string>{"person 7"}));
  EXPECT_EQ(driver->topScreen()->screenName(), "PeoplePickerList");
  ASSERT_TRUE(succeeded(driver->tap("Cancel")));
  EXPECT_EQ(app->screen->log.back(), "cancel");
  EXPECT_EQ(driver->topScreen(), app->screen);
}

TEST_F(PeoplePickerTest, TheCardAsksBeforeEachDefaultAction) {
  app->screen->openCard = true;
  auto picker = showPicker();
  ASSERT_TRUE(succeeded(driver->tap("Ann Lee")));
  EXPECT_EQ(driver->topScreen()->screenName(), "PersonViewController");
  const std::string text = driver->printScreen();
  EXPECT_NE(text.find("label \"Ann Lee\""), std::string::npos);
  EXPECT_NE(text.find("row 0.0: \"+1 (555) 0100\" \"mobile\"\n  row 0.1: \"555 0199\" \"phone\"\n"
                      "  row 1.0: \"ann@example.com\" \"work\""),
            std::string::npos);
  // The property callback still answers false, so the tap is only logged.
  ASSERT_TRUE(succeeded(driver->tap("555 0199")));  // declined: nothing is called
  EXPECT_TRUE(Application::sharedApplication().openedURLs().empty());
  app->screen->performAction = true;
  // The phone URL keeps only the plus sign and digits: "+1 (555) 0100" becomes tel:+15550100.
  ASSERT_TRUE(succeeded(driver->tap("+1 (555) 0100")));
  ASSERT_TRUE(succeeded(driver->tap("ann@example.com")));
  EXPECT_EQ(app->screen->log,
            (std::vector<std::string>{"person 7", "property 7 3 1", "property 7 3 0", "property 7 4 0"}));
  EXPECT_EQ(Application::sharedApplication().openedURLs(),
            (std::vector<std::string>{"tel:+15550100", "mailto:ann@example.com"}));

  // Only what the picker is told to show.
  ASSERT_TRUE(succeeded(driver->tapBack()));
  // Restricting the picker to email leaves the card without phone rows.
  picker->setDisplayedProperties({PersonProperty::Email});
  ASSERT_TRUE(succeeded(driver->tap("Ann Lee")));
  EXPECT_EQ(driver->printScreen().find("555 0199"), std::string::npos);

  // The card alone asks its own delegate.
  struct Deciding : PersonViewControllerDelegate {
    int asked = 0;
    bool shouldPerformDefaultActionForPerson(PersonViewController&, const Person&, PersonProperty, int) override {
      ++asked;
      return false;
    }
  };
  auto deciding = std::make_shared<Deciding>();
  auto card = std::make_shared<PersonViewController>();
  // Index 2 of the sorted list is Ann, record 7.
  card->setDisplayedPerson(picker->people()[2]);
  card->setPersonViewDelegate(deciding);
  // The card is pushed by hand with its own delegate, so only Deciding is asked. The URL count
  // stays at the two opened before.
  picker->pushViewController(card, false);
  driver->settle();
  ASSERT_TRUE(succeeded(driver->tap("ann@example.com")));
  EXPECT_EQ(deciding->asked, 1);
  EXPECT_EQ(Application::sharedApplication().openedURLs().size(), 2u);
}

TEST_F(PeoplePickerTest, WithAccessRefusedNobodyIsListedAndTheListSaysSo) {
  // A broken file would be reported as unreadable if it were read at all.
  std::ofstream(AddressBook::filePath(sandbox.sandbox())) << "{\"people\": [oops";
  AddressBook::setAccessGranted(false);
  auto picker = showPicker();
  EXPECT_TRUE(picker->people().empty());
  const std::string text = driver->printScreen();
  EXPECT_NE(text.find("label \"This app does not have access to your contacts.\\nYou can enable access in Privacy "
                      "Settings.\""),
            std::string::npos);
  // No person means no rows and no sections, not even empty letter sections.
  EXPECT_NE(text.find("table (0 rows in 0 sections)"), std::string::npos);
  // With access, the broken file is reported as such, and still nobody is listed.
  ASSERT_TRUE(succeeded(driver->tap("Cancel")));
  AddressBook::setAccessGranted(true);
  // The same broken file, now with access granted, yields the unreadable message.
  showPicker();
  EXPECT_NE(driver->printScreen().find("label \"Contacts cannot be read.\""), std::string::npos);
}

}  // namespace
}  // namespace platform
