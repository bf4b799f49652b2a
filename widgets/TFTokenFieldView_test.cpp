/*
 * Drives TFTokenFieldView through a UI driver on a plain test app: each test places a view under a
 * 20-point strip of the host, types into its field, and checks the results list, the layout and
 * the tokens made. PeopleDelegate serves as the field's outer delegate where entries are
 * dictionaries, supplying names and addresses and counting finished searches. The fixture's
 * destructor resets the view and driver, removes any popovers and restores the phone idiom, so the
 * tablet test leaves nothing behind for later tests.
 */
#include "widgets/TFTokenFieldView.h"

#include <gtest/gtest.h>

#include "platform/core/Clock.h"
#include "platform/device/Device.h"
#include "platform/storage/Sandbox.h"
#include "platform/ui/UiTestSupport.h"
#include "platform/ui/driver/UiDriver.h"
#include "platform/ui/navigation/PopoverController.h"
#include "platform/ui/navigation/ViewController.h"
#include "widgets/WidgetsTestSupport.h"

namespace fv {
namespace {

using fvtest::succeeded;
using platform::Dictionary;
using platform::IndexPath;
using platform::Rect;
using platform::Value;

// Entries are people: a name shown, an address as the second line.
class PeopleDelegate : public TFTokenFieldDelegate {
 public:
  // Counts tokenFieldDidFinishSearch calls and keeps the size of the last result list, so a test
  // can check that the view reported its search to the outer delegate.
  int searchesFinished = 0;
  std::size_t lastResultCount = 0;
  void tokenFieldDidFinishSearch(TFTokenField&, const std::vector<Value>& results) override {
    ++searchesFinished;
    lastResultCount = results.size();
  }
  // Any entry that is not a dictionary gets nullopt; dictionaries show their "name" value.
  std::optional<std::string> tokenFieldDisplayString(TFTokenField&, const Value& entry) override {
    if (!entry.isDictionary()) return std::nullopt;
    return entry["name"].asString();
  }
  // The subtitle is the "email" value; the subtitle test depends on matching against it, since
  // "north" appears only in addresses.
  std::optional<std::string> tokenFieldSearchResultSubtitle(TFTokenField&, const Value& entry) override {
    if (!entry.isDictionary()) return std::nullopt;
    return entry["email"].asString();
  }
};

// Builds a dictionary entry with exactly the two keys PeopleDelegate reads.
Value person(const char* name, const char* email) {
  return Value(Dictionary{{"name", Value(name)}, {"email", Value(email)}});
}

class TFTokenFieldViewTest : public fvtest::PlainAppTest {
 protected:
  std::shared_ptr<PeopleDelegate> people = std::make_shared<PeopleDelegate>();
  std::shared_ptr<TFTokenFieldView> view;

  // The view goes before the driver, then popovers are removed and the idiom goes back to Phone,
  // so a tablet test cannot leak into the next one.
  ~TFTokenFieldViewTest() override {
    view.reset();
    driver.reset();
    platform::PopoverController::removeAllPopovers();
    platform::Device::current().setUserInterfaceIdiom(platform::InterfaceIdiom::Phone);
  }

  // The view gets the host's full width and all but its top 20 points; settling the driver lets
  // layout run before a test reads frames.
  void placeView(std::vector<Value> source) {
    const Rect area = host().bounds();
    view = TFTokenFieldView::initWithFrame(Rect{0, 20, area.width(), area.height() - 20});
    view->setSourceArray(std::move(source));
    host().addSubview(view);
    driver->settle();
  }
  TFTokenField& field() { return *view->tokenField(); }
  // Taps only when the field is not editing yet, so a second call types into the field that
  // already has focus.
  void typeInField(const std::string& text) {
    if (!field().isEditing()) {
      ASSERT_TRUE(succeeded(driver->tap(field())));
    }
    ASSERT_TRUE(succeeded(driver->type(text)));
  }
  // Maps resultsArray through the view's own result string, so tests compare titles whatever the
  // entries' type.
  std::vector<std::string> resultStrings() {
    std::vector<std::string> strings;
    for (const auto& entry : view->resultsArray()) strings.push_back(view->searchResultStringForRepresentedObject(entry));
    return strings;
  }
  // The list counts as shown only when the table is visible and the field is in results mode at
  // once.
  bool listShown() { return !view->resultsTable()->isHidden() && field().resultsModeEnabled(); }
};

// With an empty source on the 320-wide host, expects the field at y 0, a one-point separator at
// its bottom, the content view filling the rest, and a contentSize one point taller than the
// bounds.
TEST_F(TFTokenFieldViewTest, SetsUpFieldSeparatorContentAndAHiddenTable) {
  placeView({});
  const double bottom = field().frame().maxY();
  EXPECT_EQ(field().frame().minY(), 0);
  EXPECT_EQ(view->separator()->frame(), (Rect{0, bottom, 320, 1}));
  EXPECT_EQ(view->separator()->backgroundColor(), platform::Color::grey(0.7));
  const double h = view->bounds().height();
  EXPECT_EQ(view->contentView()->frame(), (Rect{0, bottom + 1, 320, h - bottom - 1}));
  EXPECT_TRUE(view->resultsTable()->isHidden());
  EXPECT_FALSE(view->popoverController());
  EXPECT_EQ(view->contentSize(), (platform::Size{320, h + 1}));
  EXPECT_EQ(field().delegate().get(), static_cast<TFTokenFieldDelegate*>(view.get()));
  EXPECT_NE(view->description().find("tokens = 0"), std::string::npos);
}

TEST_F(TFTokenFieldViewTest, BlankQueriesShowNothingAndHideTheList) {
  placeView({"Ann", "Bob"});
  typeInField("an");
  EXPECT_EQ(resultStrings(), std::vector<std::string>{"Ann"});
  EXPECT_TRUE(listShown());
  // The table takes the room below the field.
  EXPECT_EQ(view->resultsTable()->frame().height(), view->bounds().height() - field().frame().maxY());
  // Both queries are blank once white space and the field's empty marker are trimmed; searching
  // "an" first makes the list visible, so each pass sees it hidden again.
  for (const std::string& query : {std::string("   "), std::string(kTFTokenFieldEmptyMarker) + " \n"}) {
    view->resultsForSearchString("an");
    view->resultsForSearchString(query);
    EXPECT_TRUE(view->resultsArray().empty());
    EXPECT_FALSE(listShown());
  }
}

// The matching is case-blind on the addresses: "NORTH" matches bob, adam and Cleo but not Alice,
// the second adam is dropped as a duplicate, and sorting ignores case so "adam" and "bob" come
// before "Cleo".
TEST_F(TFTokenFieldViewTest, MatchesBySubtitleSortsCaseBlindAndSkipsDuplicates) {
  placeView({person("bob", "bob@north.example"), person("Alice", "alice@south.example"),
             person("adam", "adam@north.example"), person("Cleo", "cleo@north.example"),
             person("adam", "adam@north.example")});
  field().setDelegate(people);
  typeInField("NORTH");
  EXPECT_EQ(resultStrings(), (std::vector<std::string>{"adam", "bob", "Cleo"}));
  EXPECT_GT(people->searchesFinished, 0);
  EXPECT_EQ(people->lastResultCount, 3u);
  // Asks the table itself for row 0 to check the cell's reuse identifier, its subtitle style and
  // that the detail label holds adam's address.
  auto cell = view->resultsTable()->cellForRowAtIndexPath(IndexPath{0, 0});
  ASSERT_TRUE(cell);
  EXPECT_EQ(cell->reuseIdentifier(), "ResultsCell");
  EXPECT_EQ(cell->style(), platform::TableViewCellStyle::Subtitle);
  EXPECT_EQ(cell->detailTextLabel()->text(), "adam@north.example");
  EXPECT_NE(driver->printScreen().find("adam@north.example"), std::string::npos);
}

TEST_F(TFTokenFieldViewTest, ChoosingAResultAddsOneTokenAndHidesTheList) {
  placeView({"Alice", "Alina", "Bob"});
  typeInField("ali");
  ASSERT_EQ(resultStrings(), (std::vector<std::string>{"Alice", "Alina"}));
  // Row 1 is "Alina", the second of the two matches.
  ASSERT_TRUE(succeeded(driver->tapRow(*view->resultsTable(), IndexPath{0, 1})));
  EXPECT_EQ(field().tokenTitles(), std::vector<std::string>{"Alina"});
  EXPECT_EQ(field().tokens()[0]->representedObject(), Value("Alina"));
  // After a choice the field's text is back to just the empty marker.
  EXPECT_EQ(field().text(), kTFTokenFieldEmptyMarker);
  EXPECT_FALSE(listShown());
  EXPECT_FALSE(view->resultsTable()->indexPathForSelectedRow());

  // An entry a token stands for is listed only when asked for.
  typeInField("ali");
  EXPECT_EQ(resultStrings(), std::vector<std::string>{"Alice"});
  // The flag is set and the search run again by hand, and Alina then returns alongside Alice.
  view->setShowAlreadyTokenized(true);
  view->resultsForSearchString("ali");
  EXPECT_EQ(resultStrings(), (std::vector<std::string>{"Alice", "Alina"}));
}

TEST_F(TFTokenFieldViewTest, FollowsTheFieldsHeightAndItsOwnFrame) {
  placeView({});
  // Sixty wide characters and a comma must push the field onto a second line, which moves the
  // separator, content view and table down with it.
  typeInField(std::string(60, 'm') + ",");
  ASSERT_EQ(field().numberOfLines(), 2);
  const double bottom = field().frame().maxY();
  EXPECT_EQ(view->separator()->frame().minY(), bottom);
  EXPECT_EQ(view->contentView()->frame().minY(), bottom + 1);
  EXPECT_EQ(view->resultsTable()->frame().minY(), bottom + 1);
  // contentSize is read only after 0.35 seconds pass; it must equal the content view's bottom plus
  // one point.
  ASSERT_TRUE(succeeded(driver->advance(platform::Duration(0.35))));
  EXPECT_EQ(view->contentSize().height, view->contentView()->frame().maxY() + 1);

  // Setting the view's own frame must re-lay out every subview at the new 300-point width, the
  // content view taking the height left under the field.
  view->setFrame(Rect{0, 20, 300, 300});
  EXPECT_EQ(field().frame().width(), 300);
  EXPECT_EQ(view->separator()->frame().width(), 300);
  EXPECT_EQ(view->resultsTable()->frame().width(), 300);
  EXPECT_EQ(view->contentView()->frame().size, (platform::Size{300, 300 - field().frame().maxY()}));
}

TEST_F(TFTokenFieldViewTest, OnATabletResultsShowInAPopoverAtTheCaret) {
  // The driver and app are remade after switching to the Pad idiom, since the view holds a popover
  // controller only when made on a tablet.
  driver.reset();
  platform::Device::current().setUserInterfaceIdiom(platform::InterfaceIdiom::Pad);
  driver = std::make_unique<platform::UiDriver>();
  app = std::make_shared<fvtest::PlainApp>();
  ASSERT_TRUE(driver->launch(app));
  placeView({"Alice", "Bob"});
  ASSERT_TRUE(view->popoverController());
  EXPECT_EQ(view->popoverController()->popoverContentSize(), (platform::Size{400, 400}));

  typeInField("al");
  auto popover = view->popoverController();
  ASSERT_TRUE(popover->isPopoverVisible());
  EXPECT_EQ(popover->popoverArrowDirection(), platform::kPopoverArrowDirectionUp);
  // The caret after "al" (position 2) is converted to window coordinates; the popover content must
  // lie below it and span its horizontal middle, as an upward arrow implies.
  const Rect caret = field().convertRectTo(field().caretRectForPosition(2), nullptr);
  auto content = popover->contentViewController()->view();
  const Rect box = content->convertRectTo(content->bounds(), nullptr);
  EXPECT_GT(box.minY(), caret.maxY());
  EXPECT_LE(box.minX(), caret.midX());
  EXPECT_GE(box.maxX(), caret.midX());
  EXPECT_NE(driver->printScreen().find("Alice"), std::string::npos);
  ASSERT_TRUE(succeeded(driver->savePng(fvtest::uiSamplePath("TFTokenFieldView-tablet.png").string())));

  // Choosing a row in the popover adds the token, and after half a second the popover is no longer
  // visible.
  ASSERT_TRUE(succeeded(driver->tapRow(*view->resultsTable(), IndexPath{0, 0})));
  EXPECT_EQ(field().tokenTitles(), std::vector<std::string>{"Alice"});
  ASSERT_TRUE(succeeded(driver->advance(platform::Duration(0.5))));
  EXPECT_FALSE(popover->isPopoverVisible());
}

TEST_F(TFTokenFieldViewTest, RendersTheFieldAndTheListOnAPhone) {
  placeView({"Ann Baker", "Anna Cole", "Bob Dean"});
  // "Bob Dean," becomes a token, printed in brackets, and "an" then searches, which matches both
  // Ann Baker and Anna Cole.
  typeInField("Bob Dean,an");
  ASSERT_TRUE(listShown());
  ASSERT_TRUE(succeeded(driver->savePng(fvtest::uiSamplePath("TFTokenFieldView-phone.png").string())));
  const std::string printed = driver->printScreen();
  EXPECT_NE(printed.find("[Bob Dean]"), std::string::npos) << printed;
  EXPECT_NE(printed.find("Anna Cole"), std::string::npos) << printed;
}

}  // namespace
}  // namespace fv
