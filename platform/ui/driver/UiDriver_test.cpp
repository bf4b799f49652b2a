/*
 * Tests the UiDriver against a sample application: a window whose navigation controller is rooted
 * at a table screen of received files, with a header, bar item, sheet, alert and long press. Each
 * test launches the application through the driver, acts by title or by view, and checks the
 * printed text, the rendered pixels, the logs the screens keep, the refusals, or the files that
 * recording writes. The fixture's members are built in declaration order, so the manual clock and
 * the temporary sandbox exist before the driver is made. The driver is released first in the
 * fixture's destructor, and the global device idiom and orientation are reset after it, because
 * some tests change them.
 */
#include "platform/ui/driver/UiDriver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "platform/device/Device.h"
#include "platform/runtime/RunLoop.h"
#include "platform/storage/Sandbox.h"
#include "platform/ui/alerts/ActionSheet.h"
#include "platform/runtime/Dispatch.h"
#include "platform/ui/alerts/AlertView.h"
#include "platform/ui/controls/Button.h"
#include "platform/ui/navigation/NavigationController.h"
#include "platform/ui/views/GestureRecognizer.h"
#include "platform/ui/views/ProgressView.h"
#include "platform/ui/controls/Switch.h"
#include "platform/ui/tables/TableViewController.h"
#include "platform/ui/controls/TextField.h"
#include "platform/ui/UiTestSupport.h"
#include "platform/ui/views/Window.h"
#include "testing/TemporaryDirectory.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using fvtest::succeeded;

// A screen of received files: a header with a label, a coloured badge and a
// button, one row per file (the chosen one ticked), an overflow item that
// opens a sheet, and a long press that asks about a row.
class FilesScreen : public TableViewController, public ActionSheetDelegate, public AlertViewDelegate {
 public:
  // The fourth name holds markup characters; the printed screen must show it literally, as the
  // expected row 0.3 text does.
  std::vector<std::string> files{"report.pdf", "holiday.jpg", "notes.txt", "<b>not bold</b>.txt"};
  // Selection, sheet, alert and long-press handlers append here, and the tests compare the exact
  // order of the entries.
  std::vector<std::string> log;
  std::shared_ptr<Label> label;
  std::shared_ptr<View> badge;
  std::shared_ptr<Button> sendButton;
  // Starts at 1, so row 0.1 prints with [check] and every other row with [>].
  int chosen = 1;

  std::string screenName() const override { return "FilesScreen"; }

  // The targets are bound through shared_from_this, so the screen must already be owned by a
  // shared_ptr when its view loads; SampleApp makes it with make_shared.
  void viewDidLoad() override {
    setTitle("Files");
    auto more = BarButtonItem::withTitle("More");
    more->setTarget(std::static_pointer_cast<FilesScreen>(shared_from_this()), &FilesScreen::onPressedMore);
    navigationItem().setRightBarButtonItem(more);
    auto header = std::make_shared<View>(Rect{0, 0, 320, 60});
    label = std::make_shared<Label>(Rect{15, 8, 200, 22});
    label->setText("4 files received");
    badge = std::make_shared<View>(Rect{15, 34, 40, 18});
    // The render test reads back exactly this colour, as Rgba{197, 18, 54, 255}, at the centre of
    // the badge.
    badge->setBackgroundColor(Color::rgb255(197, 18, 54));
    sendButton = std::make_shared<Button>(ButtonType::System, Rect{220, 10, 90, 40});
    sendButton->setTitle("Send");
    sendButton->addTarget(std::static_pointer_cast<FilesScreen>(shared_from_this()), &FilesScreen::onPressedSend,
                          kControlEventTouchUpInside);
    header->addSubview(label);
    header->addSubview(badge);
    header->addSubview(sendButton);
    tableView()->setTableHeaderView(header);
    // One recognizer covers the whole table rather than each cell; onLongPress finds the row from
    // where the press lands.
    auto press = std::make_shared<LongPressGestureRecognizer>();
    press->addTarget(std::static_pointer_cast<FilesScreen>(shared_from_this()), &FilesScreen::onLongPress);
    tableView()->addGestureRecognizer(press);
  }
  int numberOfRowsInSection(TableView&, int) override { return static_cast<int>(files.size()); }
  std::optional<std::string> titleForHeaderInSection(TableView&, int) override { return "Received"; }
  // Cells are reused under the identifier "File". The detail text is (row+1)*12 KB, so row 2 shows
  // "36 KB". The chosen row gets a checkmark and every other row a disclosure indicator, which
  // print as [check] and [>].
  std::shared_ptr<TableViewCell> cellForRowAtIndexPath(TableView& table, const IndexPath& path) override {
    auto cell = table.dequeueReusableCell("File");
    if (!cell) cell = std::make_shared<TableViewCell>(TableViewCellStyle::Subtitle, "File");
    cell->textLabel()->setText(files[static_cast<std::size_t>(path.row)]);
    cell->detailTextLabel()->setText(std::to_string((path.row + 1) * 12) + " KB");
    cell->setAccessoryType(path.row == chosen ? TableViewCellAccessoryType::Checkmark
                                              : TableViewCellAccessoryType::DisclosureIndicator);
    return cell;
  }
  // Reloads both the previous and the new row so that the tick moves. For example, choosing row 2
  // while 1 is chosen reloads 0.1 and 0.2.
  void didSelectRowAtIndexPath(TableView& table, const IndexPath& path) override {
    const int before = chosen;
    chosen = path.row;
    table.reloadRowsAtIndexPaths({IndexPath{0, before}, path}, TableViewRowAnimation::None);
    log.push_back("chose " + files[static_cast<std::size_t>(path.row)]);
  }
  // The sheet has no title, Cancel, a destructive "Delete all" and one other button, "Settings".
  // Tapping Settings logs "sheet 1", so index 0 is the destructive button here. It is shown from
  // the bar item, which matters for a tablet's popover.
  void onPressedMore(BarButtonItem& item) {
    auto sheet = std::make_shared<ActionSheet>("", std::static_pointer_cast<FilesScreen>(shared_from_this()), "Cancel",
                                               "Delete all", std::vector<std::string>{"Settings"});
    sheet->showFromBarButtonItem(item, true);
  }
  // Cancel is index 0 and Send is index 1, and the alert carries tag 3, which together give the
  // "alert 3 1" that the first test expects.
  void onPressedSend() {
    auto alert = std::make_shared<AlertView>("Send files", "Send the 4 files to Kim's phone?",
                                             std::static_pointer_cast<FilesScreen>(shared_from_this()), "Cancel",
                                             std::vector<std::string>{"Send"});
    alert->setTag(3);
    alert->show();
  }
  // Only the Began state is logged, so one press adds one entry. A point below the last row logs
  // "nowhere".
  void onLongPress(LongPressGestureRecognizer& press) {
    if (press.state() != GestureRecognizerState::Began) return;
    const auto path = tableView()->indexPathForRowAtPoint(press.locationInView(tableView().get()));
    log.push_back("long press " + (path ? files[static_cast<std::size_t>(path->row)] : std::string("nowhere")));
  }
  void clickedButtonAtIndex(ActionSheet&, int index) override { log.push_back("sheet " + std::to_string(index)); }
  void clickedButtonAtIndex(AlertView& alert, int index) override {
    log.push_back("alert " + std::to_string(alert.tag()) + " " + std::to_string(index));
  }
};

// A label that hears when the screen is printed: what a report arriving
// from elsewhere (a transfer's progress) at that very moment would do.
class PrintedLabel : public Label {
 public:
  using Label::Label;
  // Posted to the main loop rather than called, so the change lands after the print has finished,
  // the next time the loop runs, like a report arriving at that moment.
  std::function<void()> onPrinted;
  std::string printedText() const override {
    if (onPrinted) RunLoop::main()->post(onPrinted);
    return Label::printedText();
  }
};

// Makes the window key and visible during launch, so the driver's keyWindow and topScreen find it
// right after launch returns.
class SampleApp : public ApplicationDelegate {
 public:
  std::shared_ptr<Window> window;
  std::shared_ptr<FilesScreen> files;
  std::shared_ptr<NavigationController> nav;
  std::vector<std::string> urls;

  bool didFinishLaunchingWithOptions(Application&, const LaunchOptions&) override {
    window = std::make_shared<Window>();
    files = std::make_shared<FilesScreen>();
    nav = NavigationController::withRoot(files);
    window->setRootViewController(nav);
    window->makeKeyAndVisible();
    return true;
  }
  // A file URL is logged by its file name only, since the inbox directory it points into varies.
  // Returning true is what the driver's openURL answers.
  bool openURL(Application&, const Url& url, const std::string&, const Value&) override {
    urls.push_back(url.isFileUrl() ? "file " + std::filesystem::path(url.filePath()).filename().string()
                                   : url.absoluteString());
    return true;
  }
};

// The declaration order matters: the members are constructed top to bottom and destroyed bottom to
// top, so the driver can only start after the clock is installed.
class UiDriverTest : public ::testing::Test {
 protected:
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(Date::fromSeconds(1'400'000'000));  // 16:53 UTC
  ScopedClock useClock{clock};
  ScopedTemporarySandbox sandbox;
  // It is held through a unique_ptr so that the destructor can end it before the clock, the
  // sandbox and the device settings go.
  std::unique_ptr<UiDriver> driver = std::make_unique<UiDriver>();
  std::shared_ptr<SampleApp> app = std::make_shared<SampleApp>();

  ~UiDriverTest() override {
    driver.reset();
    // The Device is shared by all the tests; the tablet and rotation tests change it, so it is put
    // back to a portrait phone.
    Device::current().setUserInterfaceIdiom(InterfaceIdiom::Phone);
    Device::current().setOrientation(DeviceOrientation::Portrait);
  }
  void launch() { ASSERT_TRUE(driver->launch(app)); }
  // A sample that fails to save is only an EXPECT failure, so the test still goes on to check the
  // rest.
  void saveSample(const std::string& name) { EXPECT_TRUE(succeeded(driver->savePng(fvtest::uiSamplePath(name).string()))); }
  FilesScreen& files() { return *app->files; }
};

TEST_F(UiDriverTest, ASampleScreenPrintsAsExpected) {
  launch();
  EXPECT_EQ(driver->topScreen(), app->files);
  EXPECT_EQ(driver->printScreen(),
            "screen 320x480 portrait\n"
            "navigation bar: \"Files\" [More]\n"
            "screen FilesScreen\n"
            "table (4 rows in 1 section)\n"
            "  label \"4 files received\"\n"
            "  button \"Send\"\n"
            "  section \"Received\"\n"
            "  row 0.0: \"report.pdf\" \"12 KB\" [>]\n"
            "  row 0.1: \"holiday.jpg\" \"24 KB\" [check]\n"
            "  row 0.2: \"notes.txt\" \"36 KB\" [>]\n"
            "  row 0.3: \"<b>not bold</b>.txt\" \"48 KB\" [>]\n");
  saveSample("sample-files.png");

  ASSERT_TRUE(succeeded(driver->tap("Send")));
  // The alert is printed last, so the text from "\nalert" on is exactly the alert's line.
  EXPECT_EQ(driver->printScreen().substr(driver->printScreen().find("\nalert")),
            "\nalert \"Send files\": \"Send the 4 files to Kim's phone?\" [Cancel] [Send]\n");
  saveSample("sample-alert.png");
  // Under the alert nothing else can be tapped.
  const Status covered = driver->tap(*files().sendButton);
  // The alert covers the header, so the button is shown but not usable, and the driver reports
  // NotUsable rather than NotOnScreen.
  EXPECT_FALSE(covered.ok());
  EXPECT_EQ(covered.error().code(), static_cast<long>(UiDriverError::NotUsable));
  ASSERT_TRUE(succeeded(driver->tap("Send")));  // the alert's own button now
  EXPECT_EQ(files().log, (std::vector<std::string>{"alert 3 1"}));
  // Nothing the test did was refused by the interface.
  EXPECT_TRUE(driver->refusals().empty());
}

TEST_F(UiDriverTest, RenderedPixelsShowColoursTheCheckMarkAndTextInItsFrame) {
  launch();
  const auto bitmap = driver->renderScreen();
  ASSERT_TRUE(bitmap);
  // 320x480 points drawn at scale 2 give 640x960 pixels; pixelAt and countPixels take the same
  // scale of 2.
  EXPECT_EQ(bitmap->size(), (PixelSize{640, 960}));
  const auto table = files().tableView();
  const auto inWindow = [&](View& view) { return view.convertRectTo(view.bounds(), nullptr); };

  // The coloured badge.
  const Rect badge = inWindow(*files().badge);
  EXPECT_EQ(fvtest::pixelAt(*bitmap, badge.center(), 2), (Rgba{197, 18, 54, 255}));
  // The label's ink lies inside its frame, and there is some.
  const Rect label = inWindow(*files().label);
  // The width of the ink is the text measured in the label's font, from the label's origin. Dark
  // pixels must appear inside it, and none in the 30 points to its right.
  const Rect ink{label.minX(), label.minY(), textSize("4 files received", files().label->font()).width, label.height()};
  EXPECT_GT(fvtest::countPixels(*bitmap, ink, 2, fvtest::isDark), 100);
  EXPECT_EQ(fvtest::countPixels(*bitmap, Rect{ink.maxX() + 1, label.minY(), 30, label.height()}, 2, fvtest::isDark), 0);
  // The check mark of the chosen row, in the tint colour at the right edge.
  const Rect checked = inWindow(*table->cellForRowAtIndexPath(IndexPath{0, 1}));
  // The accessory sits 35 points in from the cell's right edge, 25 wide, inset 8 points from the
  // top and the bottom.
  const Rect accessory{checked.maxX() - 35, checked.minY() + 8, 25, checked.height() - 16};
  // The ranges are loose, so that anti-aliased edges of the tint still count.
  const auto blue = [](Rgba c) { return c.b > 200 && c.r < 80 && c.g > 60 && c.g < 160; };
  EXPECT_GT(fvtest::countPixels(*bitmap, accessory, 2, blue), 20);
  const Rect plain = inWindow(*table->cellForRowAtIndexPath(IndexPath{0, 0}));
  EXPECT_EQ(fvtest::countPixels(*bitmap, Rect{plain.maxX() - 35, plain.minY() + 8, 25, plain.height() - 16}, 2, blue), 0);

  // An alert dims what lies around it.
  ASSERT_TRUE(succeeded(driver->tap("Send")));
  const auto dimmed = driver->renderScreen();
  // A point near the bottom-left corner, outside the alert's box; dimming must lower its red by
  // more than 40.
  const Point corner{5, 470};
  const Rgba before = fvtest::pixelAt(*bitmap, corner, 2);
  const Rgba after = fvtest::pixelAt(*dimmed, corner, 2);
  EXPECT_LT(after.r + 40, before.r);
  EXPECT_EQ(fvtest::pixelAt(*dimmed, Point{160, 240}, 2).r, fvtest::pixelAt(*dimmed, Point{160, 240}, 2).g);  // the box
}

TEST_F(UiDriverTest, RowsBarItemsSheetsAndLongPressesWork) {
  launch();
  // Tapping by title finds the row whose text matches, and that selects it through the delegate.
  ASSERT_TRUE(succeeded(driver->tap("notes.txt")));
  EXPECT_EQ(files().chosen, 2);
  // The screen reloads the chosen row, which (as on the platform) clears its selection.
  EXPECT_NE(driver->printScreen().find("row 0.2: \"notes.txt\" \"36 KB\" [check]\n"), std::string::npos);
  ASSERT_TRUE(succeeded(driver->tap("More")));
  EXPECT_NE(driver->printScreen().find("action sheet: [Delete all] (destructive) [Settings] [Cancel]"),
            std::string::npos);
  saveSample("sample-sheet.png");
  ASSERT_TRUE(succeeded(driver->tapPanelButton("Settings")));
  ASSERT_TRUE(succeeded(driver->longPressRow(*files().tableView(), IndexPath{0, 3})));
  // In the order of the steps: the row, the sheet's Settings at index 1, then the long press on
  // row 3.
  EXPECT_EQ(files().log, (std::vector<std::string>{"chose notes.txt", "sheet 1", "long press <b>not bold</b>.txt"}));
  const Status missing = driver->tap("Nothing like this");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().localizedDescription(), "nothing titled \"Nothing like this\" is on screen");
}

TEST_F(UiDriverTest, PushingPresentingAndTypingGoThroughTheScreens) {
  launch();
  // A screen with one text field, whose delegate keeps the text when Return is pressed and then
  // ends the editing.
  struct Form : ViewController, TextFieldDelegate {
    std::shared_ptr<TextField> field;
    std::string returned;
    void viewDidLoad() override {
      setTitle("Key");
      field = std::make_shared<TextField>(Rect{20, 100, 280, 31});
      field->setBorderStyle(TextBorderStyle::RoundedRect);
      field->setPlaceholder("Enter the key");
      field->setDelegate(std::static_pointer_cast<Form>(shared_from_this()));
      view()->addSubview(field);
    }
    bool textFieldShouldReturn(TextField& f) override {
      returned = f.text();
      f.resignFirstResponder();
      return true;
    }
  };
  auto form = std::make_shared<Form>();
  app->nav->pushViewController(form, true);
  // The push is animated, so the test settles before asking for the top screen.
  driver->settle();
  EXPECT_EQ(driver->topScreen(), form);
  ASSERT_TRUE(succeeded(driver->tap(*form->field)));
  ASSERT_TRUE(succeeded(driver->type("12345x")));
  // Removes the trailing "x", leaving "12345", which the print then shows as the field's text
  // while it is editing.
  ASSERT_TRUE(succeeded(driver->backspace()));
  EXPECT_NE(driver->printScreen().find("field \"12345\" (editing)\nkeyboard"), std::string::npos);
  saveSample("sample-field.png");
  ASSERT_TRUE(succeeded(driver->pressReturn()));
  EXPECT_EQ(form->returned, "12345");
  ASSERT_TRUE(succeeded(driver->tapBack()));
  EXPECT_EQ(driver->topScreen(), app->files);

  // A presentation while one is shown is refused and listed.
  auto sheet = std::make_shared<ViewController>();
  app->files->presentViewController(sheet, true);
  driver->settle();
  // The files screen already presents the first sheet, so this second presentation is refused and
  // the sheet stays on top.
  app->files->presentViewController(std::make_shared<ViewController>(), true);
  driver->settle();
  EXPECT_EQ(driver->topScreen(), sheet);
  ASSERT_EQ(driver->refusals().size(), 1u);
  EXPECT_EQ(driver->refusals()[0], "presenting ViewController from NavigationController: it already presents ViewController");
}

TEST_F(UiDriverTest, DelaysAndAnimationsFinishOnTheManualClock) {
  launch();
  std::vector<std::string> done;
  RunLoop::main()->schedule(0.5s, [&] { done.push_back("half a second"); });
  View::animate(0.3s, [&] { files().badge->setAlpha(0.5); }, [&](bool) { done.push_back("animation"); });
  // The animation sets the model value at once; only its completion waits for the 0.3 s to pass.
  EXPECT_EQ(files().badge->alpha(), 0.5);
  // At 0.2 s neither the 0.3 s animation nor the 0.5 s timer is due.
  ASSERT_TRUE(succeeded(driver->advance(0.2s)));
  EXPECT_TRUE(done.empty());
  ASSERT_TRUE(succeeded(driver->advance(0.4s)));
  // Reaching 0.6 s runs both, in the order they fell due: the animation at 0.3 s, then the timer
  // at 0.5 s.
  EXPECT_EQ(done, (std::vector<std::string>{"animation", "half a second"}));
  // Expects failure: done holds two entries and nothing more is scheduled, so 5 s pass without the
  // condition coming true.
  ASSERT_TRUE(succeeded(driver->runUntil([&] { return done.size() == 3; }, 5s)) == false);
  RunLoop::main()->schedule(2s, [&] { done.push_back("later"); });
  // The 2 s timer falls inside the 5 s allowed, so the third entry arrives in time.
  EXPECT_TRUE(succeeded(driver->runUntil([&] { return done.size() == 3; }, 5s)));
  // Forty small steps that do not add up to 2.0 in floating point still
  // reach a timer due exactly at the end of the span.
  RunLoop::main()->schedule(2s, [&] { done.push_back("on the dot"); });
  ASSERT_TRUE(succeeded(driver->advance(2s)));
  EXPECT_EQ(done.back(), "on the dot");
}

TEST_F(UiDriverTest, LinksDocumentsAndNotificationsFromOutsideReachTheDelegate) {
  launch();
  EXPECT_TRUE(driver->openURL("ferrovane://key/123456", "mail"));
  fvtest::TemporaryDirectory outside{"doc"};
  std::ofstream(outside.file("slides.pdf")) << "pdf";
  // The document is taken from outside the sandbox; the delegate receives it as a file URL.
  auto handled = driver->openDocument(outside.file("slides.pdf").string());
  ASSERT_TRUE(handled.ok());
  EXPECT_EQ(app->urls, (std::vector<std::string>{"ferrovane://key/123456", "file slides.pdf"}));
  // The document is copied into the Inbox folder of the sandbox's Documents directory.
  EXPECT_TRUE(std::filesystem::exists(sandbox.sandbox().documentsDirectory() + "/Inbox/slides.pdf"));

  driver->moveToBackground();
  EXPECT_EQ(Application::sharedApplication().backgroundTimeRemaining(), 600s);
  LocalNotification note;
  note.alertBody = "Files received";
  Application::sharedApplication().presentLocalNotificationNow(note);
  driver->settle();
  // Only one notification is listed, so index 3 is not there to tap.
  EXPECT_FALSE(driver->tapNotification(3).ok());
  ASSERT_TRUE(succeeded(driver->tapNotification(0)));
  EXPECT_EQ(Application::sharedApplication().applicationState(), ApplicationState::Active);
}

TEST_F(UiDriverTest, TurningTheDeviceTurnsScreensThatAllowIt) {
  // Logs each rotation callback, with the orientations as the integer values of the enum.
  struct Watching : TableViewController {
    std::vector<std::string> log;
    void willRotateToInterfaceOrientation(InterfaceOrientation to, Duration) override {
      log.push_back("will " + std::to_string(static_cast<int>(to)));
    }
    void willAnimateRotationToInterfaceOrientation(InterfaceOrientation, Duration) override {
      log.push_back("animate " + std::to_string(static_cast<int>(view()->bounds().width())));
    }
    void didRotateFromInterfaceOrientation(InterfaceOrientation from) override {
      log.push_back("did from " + std::to_string(static_cast<int>(from)));
    }
  };
  launch();
  auto screen = std::make_shared<Watching>();
  app->nav->pushViewController(screen, false);
  driver->settle();
  ASSERT_TRUE(succeeded(driver->rotate(InterfaceOrientation::LandscapeLeft)));
  // During the animate callback the view already has its landscape width of 480.
  EXPECT_EQ(screen->log, (std::vector<std::string>{"will 4", "animate 480", "did from 1"}));
  EXPECT_EQ(app->window->bounds().size, (Size{480, 320}));
  EXPECT_EQ(app->nav->navigationBar().frame(), (Rect{0, 20, 480, 32}));
  // The layout guide is 52, which is the bar's y of 20 under the status bar plus its 32 point
  // height in landscape.
  EXPECT_EQ(screen->topLayoutGuide(), 52);
  EXPECT_EQ(driver->printScreen().substr(0, 30), "screen 480x320 landscape left\n");
  saveSample("sample-landscape.png");
  // Upside down is not for a phone's screens: the interface stays.
  ASSERT_TRUE(succeeded(driver->rotate(InterfaceOrientation::PortraitUpsideDown)));
  EXPECT_EQ(Application::sharedApplication().statusBarOrientation(), InterfaceOrientation::LandscapeLeft);
  EXPECT_EQ(Device::current().orientation(), DeviceOrientation::PortraitUpsideDown);
}

// On a tablet, a form sheet is shown as a box over the list rather than covering it.
TEST_F(UiDriverTest, ATabletShowsTheSameScreenWiderAndSheetsAsBoxes) {
  Device::current().setUserInterfaceIdiom(InterfaceIdiom::Pad);
  launch();
  EXPECT_EQ(app->window->bounds().size, (Size{768, 1024}));
  auto form = NavigationController::withRoot(std::make_shared<ViewController>());
  form->viewControllers().front()->setTitle("Settings");
  form->viewControllers().front()->navigationItem().setRightBarButtonItem(BarButtonItem::system(BarButtonSystemItem::Done));
  form->setModalPresentationStyle(ModalPresentationStyle::FormSheet);
  app->files->presentViewController(form, true);
  driver->settle();
  // The presenter stays Appeared, since a form sheet leaves it visible.
  EXPECT_EQ(files().appearanceState(), AppearanceState::Appeared);
  const std::string text = driver->printScreen();
  EXPECT_NE(text.find("navigation bar: \"Settings\" [Done]"), std::string::npos);
  EXPECT_NE(text.find("row 0.3"), std::string::npos);  // the list still shows under the sheet
  saveSample("sample-tablet.png");
}

// Files: 001 when recording begins, 002 when the alert appears, and 003 when the alert goes and
// the screen is back. Choosing a row only changes the content within the interval, so it is held
// back, and recordMoment forces 004 with its label.
TEST_F(UiDriverTest, RecordingSavesTextAndPictureAtEveryChangeOfScreenOrPanel) {
  fvtest::TemporaryDirectory folder{"record"};
  launch();
  ASSERT_TRUE(succeeded(driver->recordTo(folder.path().string())));
  ASSERT_TRUE(succeeded(driver->tap("Send")));
  ASSERT_TRUE(succeeded(driver->tapPanelButton(0)));
  ASSERT_TRUE(succeeded(driver->tap("report.pdf")));  // same screen, within the interval: held back
  ASSERT_TRUE(succeeded(driver->recordMoment("chosen")));  // unless asked for
  std::vector<std::string> names;
  // The names are read before the driver ends, so a state still held back has not been written
  // yet.
  for (const auto& entry : std::filesystem::directory_iterator(folder.path())) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"001-FilesScreen.png", "001-FilesScreen.txt", "002-FilesScreen-alert.png",
                                             "002-FilesScreen-alert.txt", "003-FilesScreen.png", "003-FilesScreen.txt",
                                             "004-FilesScreen-chosen.png", "004-FilesScreen-chosen.txt"}));
  std::ifstream text(folder.file("002-FilesScreen-alert.txt"));
  std::string all((std::istreambuf_iterator<char>(text)), std::istreambuf_iterator<char>());
  EXPECT_NE(all.find("alert \"Send files\""), std::string::npos);
  EXPECT_GT(std::filesystem::file_size(folder.file("002-FilesScreen-alert.png")), 1000u);
}

// The alert is shown at 0.2 s and dismissed at 0.4 s, and the wait ends at 0.6 s. runUntil must
// save the alert as it passes (002) and the bare screen after it (003).
TEST_F(UiDriverTest, RecordingSavesAPanelThatCameAndWentWhileWaiting) {
  fvtest::TemporaryDirectory folder{"record-wait"};
  launch();
  ASSERT_TRUE(succeeded(driver->recordTo(folder.path().string())));
  auto alert = std::make_shared<AlertView>("Connecting", "", std::weak_ptr<AlertViewDelegate>{}, "Cancel");
  bool over = false;
  DispatchQueue::main()->after(Duration(0.2), [&] { alert->show(); });
  DispatchQueue::main()->after(Duration(0.4), [&] { alert->dismissWithClickedButtonIndex(0, false); });
  DispatchQueue::main()->after(Duration(0.6), [&] { over = true; });
  ASSERT_TRUE(succeeded(driver->runUntil([&] { return over; }, Duration(2))));
  EXPECT_TRUE(std::filesystem::exists(folder.file("002-FilesScreen-alert.png")));
  EXPECT_TRUE(std::filesystem::exists(folder.file("003-FilesScreen.txt")));
}

// Reads the whole file as bytes, so that PNGs can be compared exactly.
std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Each print of the label posts a change to "81.00 MB". The record's picture must still show the
// "80.50 MB" that its text shows, so both come from one moment, before the posted change runs.
TEST_F(UiDriverTest, ARecordsTextAndPictureShowOneMomentAlsoWhenTheScreenMovesOnMeanwhile) {
  fvtest::TemporaryDirectory folder{"record-moment"};
  launch();
  auto progress = std::make_shared<PrintedLabel>(Rect{70, 34, 140, 20});
  progress->setText("80.50 MB");
  progress->onPrinted = [weak = std::weak_ptr<Label>(progress)] {
    if (auto label = weak.lock()) label->setText("81.00 MB");
  };
  files().tableView()->tableHeaderView()->addSubview(progress);
  ASSERT_TRUE(succeeded(driver->recordTo(folder.path().string())));
  const std::string text = fileText(folder.file("001-FilesScreen.txt"));
  ASSERT_NE(text.find("label \"80.50 MB\""), std::string::npos) << text;
  // The same moment drawn again: the picture saved must be it.
  driver->settle();
  // Cleared first, so that nothing changes the label again while the comparison picture is drawn.
  progress->onPrinted = nullptr;
  progress->setText("80.50 MB");
  ASSERT_TRUE(succeeded(driver->savePng(folder.file("again.png").string())));
  // Compared whole, not printed: a difference would fill the log with PNG bytes.
  EXPECT_TRUE(fileText(folder.file("001-FilesScreen.png")) == fileText(folder.file("again.png")))
      << "the picture shows what the text says";
}

TEST_F(UiDriverTest, AScreenThatMovesOnIsRecordedWhileItDoesAtMostOncePerIntervalAndItsLastStateKept) {
  fvtest::TemporaryDirectory folder{"record-progress"};
  // Recording starts before launch; with no screen shown yet, nothing is written until the files
  // screen appears.
  ASSERT_TRUE(succeeded(driver->recordTo(folder.path().string())));
  launch();
  // A progress report every 50 ms for 3 s, then an alert at once after the last.
  constexpr int kReports = 60;
  for (int i = 1; i <= kReports; ++i)
    DispatchQueue::main()->after(Duration(0.05 * i), [this, i] {
      // Integer percent: report 1 gives 100/60 = 1%, and report 60 gives 100%.
      files().label->setText(std::to_string(i * 100 / kReports) + "%");
    });
  auto alert = std::make_shared<AlertView>("Done", "", std::weak_ptr<AlertViewDelegate>{}, "OK");
  // The alert comes 50 ms after the last report, well within the 0.5 s interval, so the held-back
  // 100% state must be written before the alert's record.
  DispatchQueue::main()->after(Duration(0.05 * kReports + 0.05), [&] { alert->show(); });
  ASSERT_TRUE(succeeded(driver->runUntil([&] { return alert->isVisible(); }, Duration(5))));

  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
    if (entry.path().extension() == ".txt") names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names.front(), "001-FilesScreen.txt") << "nothing recorded before the launch";
  EXPECT_EQ(names.back().substr(4), "FilesScreen-alert.txt");
  // All the records except the first and the alert show the progress while it moves on.
  const std::size_t progressRecords = names.size() - 2;  // neither the first nor the alert
  EXPECT_GE(progressRecords, 3u) << "recorded while it moves on";
  // Over 3 s at one record per 0.5 s, that is 6, plus 2 for the state held back at each end.
  EXPECT_LE(progressRecords, static_cast<std::size_t>(3.0 / UiDriver::kRecordInterval.count()) + 2)
      << "at most one record per interval";
  std::set<std::string> texts;
  for (const auto& name : names) texts.insert(fileText(folder.file(name)));
  // No two records have the same text, so nothing unchanged was saved twice.
  EXPECT_EQ(texts.size(), names.size()) << "each record shows something new";
  const std::string last = fileText(folder.file(names[names.size() - 2]));
  EXPECT_NE(last.find("label \"100%\""), std::string::npos) << "the last state is kept: " << last;
  // Drops the ".txt" (4 characters) to find the PNG of the same record.
  EXPECT_TRUE(std::filesystem::exists(folder.file(names[names.size() - 2].substr(0, names[names.size() - 2].size() - 4) + ".png")));
}

}  // namespace
}  // namespace platform
