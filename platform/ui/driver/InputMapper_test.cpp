/*
 * Runs InputMapper against a launched app on a manual clock. Each fixture builds a UiDriver,
 * launches a one-screen app and settles it, so views are loaded and laid out before the first hit
 * test. It then feeds presses, moves, releases, wheel notches and keys to the mapper. Results are
 * read from each screen's log, field text and scroll offsets, from the shown panels, from
 * keyboardFocusDescription, or from the pixels of a rendered screen. PointerScreen covers pointer
 * and field behaviour; ListScreen and DoneScreen cover Tab order, Return, Escape and F10 across a
 * navigation bar, a sheet and a presented screen.
 */
#include "platform/ui/driver/InputMapper.h"

#include <gtest/gtest.h>

#include "platform/runtime/RunLoop.h"
#include "platform/ui/UiTestSupport.h"
#include "platform/media/Bitmap.h"
#include "platform/media/Image.h"
#include "platform/ui/alerts/ActionSheet.h"
#include "platform/ui/alerts/AlertView.h"
#include "platform/ui/controls/Button.h"
#include "platform/ui/controls/TextField.h"
#include "platform/ui/driver/ScreenRenderer.h"
#include "platform/ui/driver/UiDriver.h"
#include "platform/ui/navigation/NavigationController.h"
#include "platform/ui/navigation/NavigationItem.h"
#include "platform/ui/navigation/ViewController.h"
#include "platform/ui/tables/TableView.h"
#include "platform/ui/tables/TableViewCell.h"
#include "platform/ui/views/GestureRecognizer.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// A screen with one of everything a pointer reaches: a button, a field, a
// view held for a long press and a table long enough to scroll.
class PointerScreen : public ViewController, public TableViewDataSource, public TableViewDelegate {
 public:
  // Every action appends one entry, and tests compare the whole sequence, so both order and
  // duplicates count.
  std::vector<std::string> log;
  std::shared_ptr<Button> button;
  std::shared_ptr<TextField> field;
  std::shared_ptr<TextField> secondField;
  std::shared_ptr<View> holdable;
  std::shared_ptr<TableView> table;

  void viewDidLoad() override {
    // Targets and the table's data source and delegate are handed this screen through
    // shared_from_this, so the screen must already be owned by a shared_ptr (the app holds it).
    auto self = std::static_pointer_cast<PointerScreen>(shared_from_this());
    button = std::make_shared<Button>(ButtonType::System);
    button->setTitle("Go");
    // Covers x 20–120, y 20–60; the tap tests press at (70, 40), near its centre.
    button->setFrame(Rect{20, 20, 100, 40});
    button->addTarget(self, &PointerScreen::pressed, kControlEventTouchUpInside);
    view()->addSubview(button);
    // Spans y 70–100, so the click at (60, 85) starts it editing; the second field sits just
    // below, at y 105–135, and Tab reaches it next in reading order.
    field = std::make_shared<TextField>(Rect{20, 70, 200, 30});
    view()->addSubview(field);
    secondField = std::make_shared<TextField>(Rect{20, 105, 200, 30});
    view()->addSubview(secondField);
    // Covers x 140–240, y 20–60; the long-press test presses at its centre (190, 40). It holds no
    // control, so Tab never stops on it.
    holdable = std::make_shared<View>(Rect{140, 20, 100, 40});
    auto hold = std::make_shared<LongPressGestureRecognizer>();
    // 0.8 s is longer than the mapper's 0.5 s default, so the test shows the recognizer's own
    // duration is used: nothing at 0.7 s, "hold began" at 0.9 s.
    hold->setMinimumPressDuration(Duration(0.8));
    hold->addTarget(self, &PointerScreen::held);
    holdable->addGestureRecognizer(hold);
    view()->addSubview(holdable);
    // Runs from y 200 to 480 on screen; 50 rows of 44 points make 2200 points of content, enough
    // to drag and wheel through.
    table = std::make_shared<TableView>(Rect{0, 200, 320, 280});
    table->setDataSource(std::weak_ptr<TableViewDataSource>(self));
    table->setDelegate(std::weak_ptr<TableViewDelegate>(self));
    view()->addSubview(table);
  }
  void pressed() { log.push_back("tap Go"); }
  void starred() { log.push_back("star"); }
  // Began logs "hold began"; any later state it is called with logs "hold ended".
  void held(GestureRecognizer& recognizer) {
    log.push_back(recognizer.state() == GestureRecognizerState::Began ? "hold began" : "hold ended");
  }
  int numberOfRowsInSection(TableView&, int) override { return 50; }
  std::shared_ptr<TableViewCell> cellForRowAtIndexPath(TableView& t, const IndexPath& path) override {
    // The star button is added only when a cell is first made, so a reused cell keeps exactly one
    // star and its target.
    auto cell = t.dequeueReusableCell("Row");
    if (!cell) {
      cell = std::make_shared<TableViewCell>(TableViewCellStyle::Default, "Row");
      auto star = std::make_shared<Button>(ButtonType::System);
      star->setTitle("Star");
      // In cell coordinates: x 250–310, y 5–39. In row 1 (y 244–288 on screen) that is y 249–283,
      // which the click at (280, 264) hits.
      star->setFrame(Rect{250, 5, 60, 34});
      star->addTarget(std::static_pointer_cast<PointerScreen>(shared_from_this()), &PointerScreen::starred,
                      kControlEventTouchUpInside);
      cell->contentView()->addSubview(star);
    }
    cell->textLabel()->setText("Row " + std::to_string(path.row));
    return cell;
  }
  // The reloaded-table test expects only "star", so a tap on the row's button reaches the button
  // instead of selecting the row.
  void didSelectRowAtIndexPath(TableView&, const IndexPath& path) override {
    log.push_back("row " + std::to_string(path.row));
  }
};

class InputMapperTest : public ::testing::Test {
 protected:
  InputMapperTest() {
    driver.launch(app);
    driver.settle();
  }
  PointerScreen& screen() { return *app->screen; }
  // A press and release `distance` points apart, the release at once.
  void click(Point from, Point to) {
    input.press(from);
    input.move(to);
    input.release(to);
    driver.settle();
  }

  // Declared before useClock, driver and input: members are built in declaration order, so the
  // manual clock is installed before the driver and the mapper exist, and it is removed only after
  // they are gone.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  ScopedClock useClock{clock};
  UiDriver driver;
  std::shared_ptr<fvtest::SingleScreenApp<PointerScreen>> app =
      std::make_shared<fvtest::SingleScreenApp<PointerScreen>>();
  InputMapper input;
};

TEST_F(InputMapperTest, APressAndReleaseWithinTheSlopIsATapAndBeyondItIsNot) {
  struct Case {
    double wander;
    bool tapped;
  };
  // With kTouchSlop at 10 the wanders are 0, 9 and 15 points.
  for (const Case c : {Case{0, true}, Case{InputMapper::kTouchSlop - 1, true}, Case{InputMapper::kTouchSlop + 5, false}}) {
    screen().log.clear();
    // At a wander of 15 the release (85, 40) is still inside Go, so it is the slop, not the
    // button's edge, that stops the tap.
    click(Point{70, 40}, Point{70 + c.wander, 40});
    EXPECT_EQ(screen().log, c.tapped ? std::vector<std::string>{"tap Go"} : std::vector<std::string>{})
        << "wandered " << c.wander;
  }
}

TEST_F(InputMapperTest, ATapOnARowSelectsThatRow) {
  // Rows are 44 points high by default: the third row from the table's top.
  click(Point{160, 200 + 2 * 44 + 10}, Point{162, 200 + 2 * 44 + 12});
  EXPECT_EQ(screen().log, std::vector<std::string>{"row 2"});
}

TEST_F(InputMapperTest, ATapReachesAButtonInARowOfATableReloadedSinceTheLastFrame) {
  // The screen reloads its table (a countdown ticking) and the person
  // clicks before anything has laid it out again.
  screen().table->reloadData();
  click(Point{280, 200 + 44 + 20}, Point{280, 200 + 44 + 20});
  EXPECT_EQ(screen().log, std::vector<std::string>{"star"});
}

TEST_F(InputMapperTest, AMovePastTheSlopScrollsTheTableUnderThePressAndTapsNothing) {
  input.press(Point{160, 400});
  // A 5-point move stays within the 10-point slop, so the press is not yet a drag.
  input.move(Point{160, 395});
  EXPECT_EQ(screen().table->contentOffset().y, 0) << "within the slop nothing scrolls yet";
  // The offset follows the whole distance from the press, 400 − 300 = 100, not the distance from
  // where the slop was crossed.
  input.move(Point{160, 300});
  EXPECT_EQ(input.gesture(), InputMapper::Gesture::Dragging);
  EXPECT_EQ(screen().table->contentOffset().y, 100) << "the content follows the pointer";
  input.release(Point{160, 250});
  driver.settle();
  // The release 50 points further up adds 50: 100 + 50 = 150.
  EXPECT_EQ(screen().table->contentOffset().y, 150);
  EXPECT_TRUE(screen().log.empty()) << "a drag selects no row";

  input.scrollWheel(Point{160, 400}, 0, 2);
  // Two notches of 40 points: 150 + 80 = 230.
  EXPECT_EQ(screen().table->contentOffset().y, 150 + 2 * InputMapper::kWheelStep);
  input.scrollWheel(Point{160, 400}, 0, -100);
  // −100 notches would be −4000 points; the offset stops at 0.
  EXPECT_EQ(screen().table->contentOffset().y, 0) << "held to the reachable range";
}

TEST_F(InputMapperTest, ALongPressFiresAfterTheRecognizersDelayAndEndsOnRelease) {
  input.press(Point{190, 40});
  // driver.advance moves the manual clock and pumps the run loop, which is how the long-press
  // timer gets to fire.
  ASSERT_TRUE(succeeded(driver.advance(Duration(0.7))));
  EXPECT_TRUE(screen().log.empty()) << "not before its minimum duration";
  // 0.7 + 0.2 = 0.9 s, past the recognizer's 0.8 s.
  ASSERT_TRUE(succeeded(driver.advance(Duration(0.2))));
  EXPECT_EQ(screen().log, std::vector<std::string>{"hold began"});
  EXPECT_EQ(input.gesture(), InputMapper::Gesture::LongPressed);
  input.release(Point{190, 40});
  // Checked with no advance or settle, so the release delivers the end at once.
  EXPECT_EQ(screen().log, (std::vector<std::string>{"hold began", "hold ended"}));

  screen().log.clear();
  input.press(Point{190, 40});
  ASSERT_TRUE(succeeded(driver.advance(Duration(0.3))));
  input.release(Point{190, 40});
  // A full second after an early release still logs nothing, so the release must stop the pending
  // timer.
  ASSERT_TRUE(succeeded(driver.advance(Duration(1))));
  EXPECT_TRUE(screen().log.empty()) << "a press released early is no long press";
}

TEST_F(InputMapperTest, CommittedTextGoesIntoTheFocusedFieldAndTabMovesTheFocus) {
  EXPECT_FALSE(input.commitText("lost")) << "no field is editing";
  // A press and release in one spot inside the first field starts it editing.
  click(Point{60, 85}, Point{60, 85});
  ASSERT_TRUE(screen().field->isEditing());
  EXPECT_TRUE(input.commitText("ab"));
  EXPECT_TRUE(input.commitText("ç"));
  // "ç" is two bytes in UTF-8; the expected "ab" shows backspace removes the whole character.
  EXPECT_TRUE(input.backspace());
  EXPECT_EQ(screen().field->text(), "ab");
  // Tab from an editing field hands editing to the next field below it.
  EXPECT_TRUE(input.pressTab());
  ASSERT_TRUE(screen().secondField->isEditing());
  EXPECT_TRUE(input.commitText("7"));
  EXPECT_EQ(screen().secondField->text(), "7");
  // The first field keeps what it had once the second is editing.
  EXPECT_EQ(screen().field->text(), "ab");
}

TEST_F(InputMapperTest, EscapeClosesTheAlertOnTopByItsCancelButtonAndATapHitsItsButtons) {
  struct Case {
    bool byEscape;
    int expectedIndex;
  };
  // Escape picks the cancel button, index 0; a click on the right half of the button row hits
  // Stop, index 1.
  for (const Case c : {Case{true, 0}, Case{false, 1}}) {
    struct Listener : AlertViewDelegate {
      int clicked = -1;
      void clickedButtonAtIndex(AlertView&, int index) override { clicked = index; }
    };
    auto listener = std::make_shared<Listener>();
    auto alert = std::make_shared<AlertView>("Stop?", "", listener, "Cancel", std::vector<std::string>{"Stop"});
    alert->show();
    driver.settle();
    if (c.byEscape) {
      EXPECT_TRUE(input.pressEscape());
    } else {
      // Side by side: Stop on the right half of the alert's button row.
      const Rect frame = alert->convertRectTo(alert->bounds(), nullptr);
      click(Point{frame.maxX() - 20, frame.maxY() - 10}, Point{frame.maxX() - 20, frame.maxY() - 10});
    }
    driver.settle();
    EXPECT_EQ(listener->clicked, c.expectedIndex);
    // The alert must be gone after each case, so the next case's alert is the only one up.
    EXPECT_TRUE(AlertPanel::shownPanels().empty());
  }
  EXPECT_TRUE(screen().log.empty()) << "nothing under the alert was touched";
}

// A desktop keyboard on a screen: Return and Escape take the screen's own
// keys while nothing has the keyboard; a screen that comes up gives its
// field the keyboard; Tab goes through fields and buttons alike, both ways,
// and Return taps the button it reached.
TEST_F(InputMapperTest, TheKeyboardReachesTheFieldAtOnceEveryControlByTabAndTheScreensKeys) {
  // With nothing editing and no Tab stop yet, Return and Escape both go to the screen's control
  // answering to them, so Go is tapped twice.
  screen().button->setKeyEquivalent(KeyEquivalent::ReturnAndEscape);
  EXPECT_TRUE(input.pressReturn());
  EXPECT_TRUE(input.pressEscape());
  EXPECT_EQ(screen().log, (std::vector<std::string>{"tap Go", "tap Go"}));
  screen().log.clear();

  // The first look at the launched screen counts as a new screen, so its first field starts
  // editing.
  EXPECT_EQ(input.focusNewScreen(), InputMapper::ScreenFocus::Focused);
  ASSERT_TRUE(screen().field->isEditing()) << "typing goes to the field without a click";
  EXPECT_TRUE(input.commitText("99"));
  EXPECT_EQ(screen().field->text(), "99");
  EXPECT_EQ(input.focusNewScreen(), InputMapper::ScreenFocus::Unchanged) << "once a screen: the field keeps it";

  // Go lies above the fields, so forward Tab from the second field goes down to row 0, not back up
  // to Go.
  EXPECT_TRUE(input.pressTab());
  EXPECT_TRUE(screen().secondField->isEditing());
  EXPECT_TRUE(input.pressTab());
  EXPECT_FALSE(screen().secondField->isEditing()) << "the first row took the keyboard from the field";
  // A row has the keyboard now and no field is editing, so text has nowhere to go.
  EXPECT_FALSE(input.commitText("lost"));
  EXPECT_TRUE(input.pressReturn());
  // The next stop after a row is the Star button inside it, so Return logs "star".
  EXPECT_TRUE(input.pressTab());
  EXPECT_TRUE(input.pressReturn());
  EXPECT_EQ(screen().log, (std::vector<std::string>{"row 0", "star"}))
      << "Return taps the row Tab reached, then the button in it";
  // Backwards from Star: row 0, then the second field, then the first field, then Go.
  EXPECT_TRUE(input.pressTab(InputMapper::Direction::Backwards));
  EXPECT_TRUE(input.pressTab(InputMapper::Direction::Backwards));
  EXPECT_TRUE(screen().secondField->isEditing());
  EXPECT_TRUE(input.pressTab(InputMapper::Direction::Backwards));
  EXPECT_TRUE(input.pressTab(InputMapper::Direction::Backwards));
  EXPECT_FALSE(screen().field->isEditing());
  EXPECT_TRUE(input.pressReturn());
  EXPECT_EQ(screen().log, (std::vector<std::string>{"row 0", "star", "tap Go"})) << "from the second field back to Go";
}


// A screen as the application's main screens are: an image-only menu item
// on its bar (F10), a list whose rows are partly actions and partly only
// shown, longer than the screen, and a button under it. The menu is a
// sheet; a row may present a screen that closes by its bar's Done.
class ListScreen : public ViewController,
                   public TableViewDataSource,
                   public TableViewDelegate,
                   public ActionSheetDelegate {
 public:
  // Rows 0–29; the 15 even ones act.
  static constexpr int kRows = 30;
  std::vector<std::string> log;
  std::shared_ptr<TableView> table;
  std::shared_ptr<Button> below;
  std::shared_ptr<BarButtonItem> menu;
  std::shared_ptr<ActionSheet> sheet;

  void viewDidLoad() override {
    auto self = std::static_pointer_cast<ListScreen>(shared_from_this());
    // A plain filled bitmap: the item has no title, so its accessibility label "Menu" is the only
    // name it shows.
    auto bitmap = *Bitmap::create(48, 48);
    bitmap.fill(Rgba{40, 40, 40, 255});
    menu = BarButtonItem::withImage(std::make_shared<const Image>(bitmap, 2.0));
    menu->setAccessibilityLabel("Menu");
    // Makes the item answer to F10 through pressMenuKey.
    menu->setKeyEquivalent(KeyEquivalent::Menu);
    menu->setTarget(self, &ListScreen::openMenu);
    navigationItem().setRightBarButtonItem(menu);
    navigationItem().setTitle("List");
    // 300 points high against 30 × 44 = 1320 points of rows, so Tab has to scroll to reach most
    // rows.
    table = std::make_shared<TableView>(Rect{0, 0, 320, 300});
    table->setDataSource(std::weak_ptr<TableViewDataSource>(self));
    table->setDelegate(std::weak_ptr<TableViewDelegate>(self));
    view()->addSubview(table);
    below = std::make_shared<Button>(ButtonType::System);
    below->setTitle("Below");
    // Below the table (y 320–360), so in reading order it follows the last row.
    below->setFrame(Rect{20, 320, 100, 40});
    below->addTarget(self, &ListScreen::pressedBelow, kControlEventTouchUpInside);
    view()->addSubview(below);
  }
  // Even rows are actions; odd rows only show something.
  int numberOfRowsInSection(TableView&, int) override { return kRows; }
  std::shared_ptr<TableViewCell> cellForRowAtIndexPath(TableView& t, const IndexPath& path) override {
    auto cell = t.dequeueReusableCell("Row");
    if (!cell) cell = std::make_shared<TableViewCell>(TableViewCellStyle::Default, "Row");
    cell->textLabel()->setText("Row " + std::to_string(path.row));
    // Odd rows get no selection style; the expected Tab order passes over exactly these rows.
    cell->setSelectionStyle(path.row % 2 == 0 ? TableViewCellSelectionStyle::Blue : TableViewCellSelectionStyle::None);
    return cell;
  }
  void didSelectRowAtIndexPath(TableView&, const IndexPath& path) override {
    log.push_back("row " + std::to_string(path.row));
  }
  void pressedBelow() { log.push_back("below"); }
  void openMenu() {
    log.push_back("menu");
    // Cancel is the cancel button and there is no destructive one. The tests reach Settings,
    // Friends, then Cancel by Tab.
    sheet = std::make_shared<ActionSheet>("", std::weak_ptr<ActionSheetDelegate>(
                                                  std::static_pointer_cast<ListScreen>(shared_from_this())),
                                          "Cancel", std::nullopt, std::vector<std::string>{"Settings", "Friends"});
    sheet->showInView(*view());
  }
  // Logs "sheet " plus the title, so closing by Escape shows up as "sheet Cancel".
  void clickedButtonAtIndex(ActionSheet& s, int index) override { log.push_back("sheet " + s.buttonTitleAtIndex(index)); }
};

// What a preview is: a screen in its own navigation, closed by Done.
class DoneScreen : public ViewController {
 public:
  bool closed = false;
  void viewDidLoad() override {
    auto done = BarButtonItem::system(BarButtonSystemItem::Done);
    done->setTarget(std::static_pointer_cast<DoneScreen>(shared_from_this()), &DoneScreen::close);
    navigationItem().setRightBarButtonItem(done);
  }
  void close() {
    closed = true;
    // Dismissed without animation, so one settle is enough to see it gone.
    dismissViewController(false);
  }
};

class KeyboardReachTest : public ::testing::Test {
 protected:
  KeyboardReachTest() {
    driver.launch(app);
    driver.settle();
  }
  // Keyboard focus is a process-wide setting, so it is cleared here to keep a stop from this test
  // out of the next one.
  ~KeyboardReachTest() override { setKeyboardFocus({}); }
  ListScreen& screen() { return *app->screen; }
  // Where each of `count` presses of Tab leaves the keyboard.
  std::vector<std::string> tabThrough(int count, InputMapper::Direction direction = InputMapper::Direction::Forwards) {
    std::vector<std::string> reached;
    for (int i = 0; i < count; ++i) {
      EXPECT_TRUE(input.pressTab(direction));
      // Settle after each Tab so any scrolling and layout it started are done before the stop is
      // read.
      driver.settle();
      reached.push_back(keyboardFocusDescription());
    }
    return reached;
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  ScopedClock useClock{clock};
  UiDriver driver;
  std::shared_ptr<fvtest::SingleScreenApp<ListScreen>> app =
      std::make_shared<fvtest::SingleScreenApp<ListScreen>>(fvtest::ScreenWrapping::InNavigation);
  InputMapper input;
};

// Expected stops: the bar item, 15 even rows, Below, then the bar item again after wrapping, 18 in
// all.
TEST_F(KeyboardReachTest, TabReachesTheBarsItemThenEveryRowThatActsScrollingToItThenTheButtonBelow) {
  std::vector<std::string> expected{"bar item [Menu]"};
  for (int row = 0; row < ListScreen::kRows; row += 2)
    expected.push_back("row 0." + std::to_string(row) + ": \"Row " + std::to_string(row) + "\"");
  expected.push_back("button \"Below\"");
  expected.push_back("bar item [Menu]");
  const auto reached = tabThrough(static_cast<int>(expected.size()));
  EXPECT_EQ(reached, expected) << "rows that only show something are passed over; the last wraps to the first";

  // Backwards from the menu: the button, then the last row that acts,
  // which comes into view.
  screen().table->setContentOffset(Point{0, 0});
  // Started from the wrapped bar item: back one to Below, then to row 28, the last even row.
  EXPECT_EQ(tabThrough(2, InputMapper::Direction::Backwards),
            (std::vector<std::string>{"button \"Below\"", "row 0.28: \"Row 28\""}));
  // The row's rect is in the table's content coordinates, so it is compared against the visible
  // range offset … offset + height.
  const Rect row = screen().table->rectForRowAtIndexPath(IndexPath{0, 28});
  EXPECT_GE(row.minY(), screen().table->contentOffset().y);
  EXPECT_LE(row.maxY(), screen().table->contentOffset().y + screen().table->bounds().height())
      << "the row reached is scrolled into view";
  EXPECT_TRUE(input.pressReturn());
  EXPECT_EQ(screen().log, std::vector<std::string>{"row 28"}) << "Return takes the row as a tap does";
}

// A person may press Tab in the moment a screen comes up, before the
// window has looked at it: the keyboard stays where Tab took it.
TEST_F(KeyboardReachTest, ATabWhileTheScreenComesUpIsNotUndoneWhenTheScreenTakesTheKeyboard) {
  // Tab before the screen is first looked at sets the mapper's record of a key move, which makes
  // focusNewScreen leave the keyboard where Tab put it.
  ASSERT_TRUE(input.pressTab());
  ASSERT_EQ(keyboardFocusDescription(), "bar item [Menu]");
  EXPECT_EQ(input.focusNewScreen(), InputMapper::ScreenFocus::Unchanged);
  EXPECT_EQ(keyboardFocusDescription(), "bar item [Menu]");

  // A screen that comes up later, with no Tab meanwhile, starts afresh.
  auto preview = std::make_shared<DoneScreen>();
  // No Tab follows this presentation, so the next look treats the preview as a new screen.
  screen().presentViewController(NavigationController::withRoot(preview), false);
  driver.settle();
  (void)input.focusNewScreen();
  // DoneScreen has no field, and the empty description shows no stop has the keyboard afterwards.
  EXPECT_EQ(keyboardFocusDescription(), "") << "nothing of the screen below keeps the keyboard";
}

TEST_F(KeyboardReachTest, F10OpensTheMenuWhoseButtonsAloneTabReachesAndEscapeCloses) {
  // Opens the sheet through the item's Menu key equivalent; the settle shows it.
  EXPECT_TRUE(input.pressMenuKey());
  driver.settle();
  ASSERT_EQ(screen().log, std::vector<std::string>{"menu"});
  EXPECT_FALSE(input.pressMenuKey()) << "the menu is open already";
  // Four presses go round the sheet's three buttons and wrap to the first.
  EXPECT_EQ(tabThrough(4), (std::vector<std::string>{"button [Settings]", "button [Friends]", "button [Cancel]",
                                                    "button [Settings]"}))
      << "nothing under the sheet is reached";
  // A fifth press moves from Settings to Friends, and Return taps it, closing the sheet.
  EXPECT_TRUE(input.pressTab());
  EXPECT_TRUE(input.pressReturn());
  driver.settle();
  EXPECT_EQ(screen().log, (std::vector<std::string>{"menu", "sheet Friends"}));
  EXPECT_TRUE(AlertPanel::shownPanels().empty());

  EXPECT_TRUE(input.pressMenuKey());
  driver.settle();
  // Escape closes the sheet by its cancel button, which logs as a click on Cancel.
  EXPECT_TRUE(input.pressEscape());
  driver.settle();
  EXPECT_EQ(screen().log, (std::vector<std::string>{"menu", "sheet Friends", "menu", "sheet Cancel"}));
  EXPECT_TRUE(AlertPanel::shownPanels().empty());
}

TEST_F(KeyboardReachTest, APresentedScreenKeepsTheKeyboardToItselfAndEscapeClosesItByItsDone) {
  auto preview = std::make_shared<DoneScreen>();
  screen().presentViewController(NavigationController::withRoot(preview), false);
  driver.settle();
  // The preview's only stop is its Done, so Tab wraps onto it again.
  EXPECT_EQ(tabThrough(2), (std::vector<std::string>{"bar item [Done]", "bar item [Done]"}))
      << "the screen under it is out of reach";
  // Done is a system item answering to Escape, so Escape taps it and the preview dismisses itself.
  EXPECT_TRUE(input.pressEscape());
  driver.settle();
  EXPECT_TRUE(preview->closed);
  EXPECT_FALSE(screen().presentedViewController());

  // Return on its Done, reached by Tab, closes it too.
  auto again = std::make_shared<DoneScreen>();
  screen().presentViewController(NavigationController::withRoot(again), false);
  driver.settle();
  EXPECT_TRUE(input.pressTab());
  EXPECT_TRUE(input.pressReturn());
  driver.settle();
  EXPECT_TRUE(again->closed);
  EXPECT_TRUE(screen().log.empty()) << "nothing under it was touched";
}

TEST_F(KeyboardReachTest, ImageOnlyItemsAreNamedOnTheScreenAsTheyAreToTheKeyboard) {
  const auto& bar = screen().navigationController()->navigationBar();
  // The bar prints an image-only item as [image "label"].
  EXPECT_NE(bar.printedText().find("[image \"Menu\"]"), std::string::npos) << bar.printedText();
  auto help = std::make_shared<Button>(ButtonType::Custom);
  auto bitmap = *Bitmap::create(20, 20);
  help->setImage(std::make_shared<const Image>(bitmap, 2.0));
  // Without a label a button shows only that it has an image; a label is then quoted before it.
  EXPECT_EQ(help->printedText(), "button (image)");
  help->setAccessibilityLabel("How to receive");
  EXPECT_EQ(help->printedText(), "button \"How to receive\" (image)");
}

// The ring shows where the keyboard is: on a bar's item and on a row, not
// only on whole controls.
TEST_F(KeyboardReachTest, TheRingIsDrawnAroundTheItemOrRowTheKeyboardIsOn) {
  // Renders the whole screen at scale 2 and counts pixels of the ring's blue (0, 122, 255 in
  // drawFocusRing) in a band 3 points wider than the part on each side and 4 points shorter at top
  // and bottom. That keeps a ring on a neighbour above or below out of the count. A failed render
  // fails the expectation and counts 0.
  const auto ringed = [&](Rect part) {
    auto bitmap = platform::renderScreen(2.0);
    EXPECT_TRUE(bitmap);
    if (!bitmap) return 0;
    // Its sides, clear of a ring on what lies above or below.
    return fvtest::countPixels(*bitmap, Rect{part.minX() - 3, part.minY() + 4, part.width() + 6, part.height() - 8}, 2.0,
                               [](Rgba c) { return c.b > 200 && c.r < 40 && c.g > 100 && c.g < 140; });
  };
  // Finds where the bar placed the Menu item and converts that to window coordinates; it is empty
  // when the item was not placed, which the assertion below catches.
  const Rect menuFrame = [&] {
    auto& bar = screen().navigationController()->navigationBar();
    for (const auto& placed : bar.placedItems())
      if (placed.item == screen().menu) return bar.convertRectTo(placed.frame, nullptr);
    return Rect{};
  }();
  ASSERT_FALSE(menuFrame.isEmpty());
  EXPECT_EQ(ringed(menuFrame), 0) << "no ring before Tab";
  ASSERT_TRUE(input.pressTab());
  EXPECT_GT(ringed(menuFrame), 20) << "the menu item is ringed";
  // A sample image of the ring; a failure to write it is ignored.
  if (auto bitmap = platform::renderScreen(2.0)) (void)writePng(*bitmap, 2.0, fvtest::uiSamplePath("focus-menu.png").string());
  ASSERT_TRUE(input.pressTab());
  // Row 0's rect converted to window coordinates, where rendering measures.
  const Rect row = screen().table->convertRectTo(screen().table->rectForRowAtIndexPath(IndexPath{0, 0}), nullptr);
  EXPECT_EQ(ringed(menuFrame), 0) << "the ring moved";
  EXPECT_GT(ringed(row), 100) << "the row is ringed";
  if (auto bitmap = platform::renderScreen(2.0)) (void)writePng(*bitmap, 2.0, fvtest::uiSamplePath("focus-row.png").string());
}

}  // namespace
}  // namespace platform
