// The roads of the three history boxes, opened from the option menu of the
// root screen: the received files, the sent items and the keys parked on
// the server. Each is opened and lists its rows, and one is deleted; a
// received file is previewed, and it and a past send are sent again, which
// is to end on a send screen holding the items; a parked key's Send opens
// the send-key screen.

#include <algorithm>
#include <ostream>

#include "platform/device/Localized.h"
#include "platform/core/Try.h"
#include "platform/ui/alerts/AlertPanel.h"
#include "platform/ui/controls/Button.h"
#include "platform/ui/controls/Pasteboard.h"
#include "platform/ui/driver/UiDriver.h"
#include "platform/ui/navigation/NavigationItem.h"
#include "platform/ui/navigation/ViewController.h"
#include "platform/ui/tables/TableView.h"
#include "platform/ui/views/Label.h"
#include "transfer/friends/AddFriendAutomatically.h"
#include "ui/boxes/ReceivedBoxViewController.h"
#include "ui/boxes/Sent2ServerBoxViewController.h"
#include "ui/boxes/SentImmediatelyViewController.h"
#include "ui/send/SendTo.h"
#include "roads/MainRoad.h"
#include "roads/MenuSteps.h"
#include "roads/RoadSteps.h"
#include "roads/Roads.h"
#include "roads/TransferRoads.h"

namespace roads {

using namespace steps;
using platform::IndexPath;
using platform::localized;
using platform::Status;
using platform::UiDriver;

namespace {

// Whether `view` or a view below it is a label showing `text`.
bool showsLabel(const platform::View& view, const std::string& text) {
  if (view.isHidden()) return false;
  if (auto* label = dynamic_cast<const platform::Label*>(&view); label && label->text() == text) return true;
  for (const auto& child : view.subviews())
    if (showsLabel(*child, text)) return true;
  return false;
}

// The shown button titled `title` in `view` or below it.
std::shared_ptr<platform::Button> buttonTitled(const std::shared_ptr<platform::View>& view, const std::string& title) {
  if (!view || view->isHidden()) return nullptr;
  if (auto button = std::dynamic_pointer_cast<platform::Button>(view); button && button->currentTitle() == title)
    return button;
  for (const auto& child : view->subviews())
    if (auto button = buttonTitled(child, title)) return button;
  return nullptr;
}

// Every row of the table, scrolled to, whose cell shows `text`.
std::optional<IndexPath> rowShowing(UiDriver& driver, platform::TableView& table, const std::string& text) {
  for (int section = 0; section < table.numberOfSections(); ++section)
    for (int row = 0; row < table.numberOfRowsInSection(section); ++row) {
      const IndexPath path{section, row};
      if (!driver.scrollTo(table, path).ok()) continue;
      auto cell = table.cellForRowAtIndexPath(path);
      if (cell && showsLabel(*cell, text)) return path;
    }
  return std::nullopt;
}

// What a box road knows of its box.
struct Box {
  const char* menuRow;  // the option menu's row that opens it
  std::function<bool(UiDriver&)> isOnTop;
  std::function<std::shared_ptr<platform::TableView>(UiDriver&)> table;
  // What its rows list, for the person's notes.
  std::string (*list)(RoadCall&, const Box&);
};

// From the root screen: the option menu from its overflow button, and the
// box from the menu's row; waits until the box has read its history.
Status openBoxFromRoot(RoadCall& call, const Box& box) {
  auto& driver = call.driver();
  auto overflow = driver.topScreen()->navigationItem().rightBarButtonItem();
  if (!overflow) return roadError("the root screen has no overflow button");
  FERRO_TRY(during("tapping the overflow button", tapBarItem(driver, *overflow)));
  FERRO_TRY(waitUntil(driver, [&] { return driver.topPanel() != nullptr; }, call.options().stepTimeout,
                      "the option menu"));
  const std::string row = localized(box.menuRow);
  FERRO_TRY(during("tapping " + row, driver.tap(row)));
  return waitUntil(
      driver,
      [&] {
        if (!box.isOnTop(driver)) return false;
        auto table = box.table(driver);
        return table && table->numberOfSections() > 0;
      },
      call.options().stepTimeout, "the box's rows");
}

// Launches, then opens the box from the root screen.
Status openBox(RoadCall& call, const Box& box) {
  RoadReport report;
  auto waited = FERRO_TRY(launchToRoot(call.driver(), call.app(), call.options(), report));
  if (waited == Waited::Alert) return roadError("an alert on the way: " + report.alert);
  return openBoxFromRoot(call, box);
}

// --- Steps on an open box

Status noteQuestionAndConfirm(RoadCall& call) { return call.answer(localized("btn_confirm")); }

// The row showing `text` in the box's table, or an error naming it.
platform::Result<IndexPath> rowOf(RoadCall& call, const Box& box, const std::string& text) {
  auto table = box.table(call.driver());
  auto path = table ? rowShowing(call.driver(), *table, text) : std::nullopt;
  if (!path) return roadError("the box does not list \"" + text + "\"");
  return *path;
}

// Taps the button `title` in the row of `path` (a group's header is the
// first row of its section), then answers the alert that follows with
// `answer`, noting its text.
Status tapInRowAndAnswer(RoadCall& call, const Box& box, const IndexPath& path, const std::string& title,
                         const std::string& answer) {
  auto& driver = call.driver();
  auto table = box.table(driver);
  FERRO_TRY(during("showing the row", driver.scrollTo(*table, path)));
  auto button = buttonTitled(table->cellForRowAtIndexPath(path), title);
  if (!button) return roadError("the row has no \"" + title + "\" button");
  FERRO_TRY(during("tapping " + title, driver.tap(*button)));
  return call.answer(answer);
}

// Waits until the box no longer lists `text`.
Status waitUntilGone(RoadCall& call, const Box& box, const std::string& text) {
  auto& driver = call.driver();
  return waitUntil(
      driver,
      [&] {
        auto table = box.table(driver);
        return box.isOnTop(driver) && table && !rowShowing(driver, *table, text);
      },
      call.options().stepTimeout, "\"" + text + "\" to leave the box");
}

// After Send or Send again with --to-receiver: the send screen's key is
// printed ("key: <key>") and the files go to whoever takes them.
RoadEnd sendToReceiver(RoadCall& call) {
  RoadReport report;
  return sendTheShownKey(call, report);
}

// After Send or Send again: a send screen is to come holding `item`.
RoadEnd endOnSendScreen(RoadCall& call, const std::string& item, bool toReceiver) {
  auto& driver = call.driver();
  auto arrived = waitUntil(
      driver, [&] { return topAs<fv::SendTo>(driver) && isShown(driver, item); }, call.options().stepTimeout,
      "a send screen holding \"" + item + "\"");
  if (!arrived.ok()) {
    auto top = driver.topScreen();
    return call.done(RoadEnd::Otherwise,
                     "no send screen came: the road ended on " + (top ? top->screenName() : std::string("no screen")));
  }
  (void)driver.recordMoment("items");
  call.check("a send screen holds \"" + item + "\"");
  if (toReceiver) return sendToReceiver(call);
  // Done with it: the send is stopped, as a person leaves a send screen.
  const std::string stop = localized("btn_stop");
  if (auto status = during("tapping " + stop, driver.tap(stop)); !status.ok())
    return call.failed(status.error().localizedDescription());
  if (auto status = call.answer(localized("btn_confirm")); !status.ok())
    return call.failed(status.error().localizedDescription());
  if (auto status = waitUntil(driver, [&] { return !topAs<fv::SendTo>(driver); }, call.options().stepTimeout,
                              "the send screen to go");
      !status.ok())
    return call.failed(status.error().localizedDescription());
  return call.done(RoadEnd::AsItShould, "the box's rows listed, deleted and sent again");
}

// What the rows of the box show, by `name` of each cell of type Cell.
template <class Cell>
std::string listed(RoadCall& call, const Box& box, const std::function<std::string(Cell&)>& name) {
  std::string names;
  auto& driver = call.driver();
  auto table = box.table(driver);
  for (int section = 0; table && section < table->numberOfSections(); ++section)
    for (int row = 0; row < table->numberOfRowsInSection(section); ++row) {
      const IndexPath path{section, row};
      if (!driver.scrollTo(*table, path).ok()) continue;
      auto cell = std::dynamic_pointer_cast<Cell>(table->cellForRowAtIndexPath(path));
      if (!cell || name(*cell).empty()) continue;
      names += (names.empty() ? "" : ", ") + name(*cell);
    }
  return names;
}

std::string rowText(platform::TableViewCell& cell) { return cell.textLabel()->text(); }

// Opens the box and prints what it lists.
Status openAndList(RoadCall& call, const Box& box) {
  FERRO_TRY(openBox(call, box));
  call.check("the box lists: " + box.list(call, box));
  return {};
}

// A box whose screen is `Screen`, opened by the menu's row `menuRow`.
template <class Screen>
Box boxOf(const char* menuRow, std::string (*list)(RoadCall&, const Box&)) {
  return Box{menuRow, [](UiDriver& driver) { return topAs<Screen>(driver) != nullptr; },
             [](UiDriver& driver) -> std::shared_ptr<platform::TableView> {
               auto box = topAs<Screen>(driver);
               return box ? box->mainTableView() : nullptr;
             },
             list};
}

std::string listReceivedFiles(RoadCall& call, const Box& box) {
  return listed<fv::ReceivedBoxItemCell>(call, box,
                                         [](fv::ReceivedBoxItemCell& cell) { return cell.lblFileName()->text(); });
}

std::string listRows(RoadCall& call, const Box& box) { return listed<platform::TableViewCell>(call, box, rowText); }

const Box kReceivedBox = boxOf<fv::ReceivedBoxViewController>("menu_receive_box", listReceivedFiles);
const Box kSentBox = boxOf<fv::SentImmediatelyViewController>("menu_send_instantly", listRows);
const Box kServerBox = boxOf<fv::Sent2ServerBoxViewController>("menu_send_on_server", listRows);

// Taps `title` in the header of the group (section) that lists `item`.
Status tapInGroupOf(RoadCall& call, const Box& box, const std::string& item, const std::string& title) {
  auto row = FERRO_TRY(rowOf(call, box, item));
  auto& driver = call.driver();
  auto table = box.table(driver);
  const IndexPath header{row.section, 0};
  FERRO_TRY(during("showing the group of \"" + item + "\"", driver.scrollTo(*table, header)));
  auto button = buttonTitled(table->cellForRowAtIndexPath(header), title);
  if (!button) return roadError("the group of \"" + item + "\" has no \"" + title + "\" button");
  return during("tapping " + title, driver.tap(*button));
}

// Waits until an alert is up, prints it as told, and taps it away.
Status noteAlert(RoadCall& call, const std::string& what) {
  auto& driver = call.driver();
  FERRO_TRY(waitUntil(driver, [&] { return driver.topPanel() != nullptr; }, call.options().stepTimeout, what));
  call.check("told: " + describePanel(*driver.topPanel()));
  return during("closing the alert", driver.tapPanelButton(0));
}

// Runs the steps in order; the first that fails ends the road with it.
RoadEnd walk(RoadCall& call, std::initializer_list<std::function<Status()>> steps) {
  for (const auto& step : steps)
    if (auto status = step(); !status.ok()) return call.failed(status.error().localizedDescription());
  return RoadEnd::AsItShould;
}

}  // namespace

// The received files: OPEN previewed, DELETE deleted (the file with its
// row), SEND sent again from its row.
RoadEnd receivedBoxRoad(RoadCall& call) {
  const bool toReceiver = call.takeFlag("--to-receiver");
  if (call.words().size() != 3) return RoadEnd::Misused;
  const std::string open = call.words()[0];
  const std::string remove = call.words()[1];
  const std::string send = call.words()[2];
  auto& driver = call.driver();
  const auto& box = kReceivedBox;
  const RoadEnd end = walk(
      call,
      {[&] { return openAndList(call, box); },
       [&]() -> Status {
         auto row = FERRO_TRY(rowOf(call, box, open));
         return during("tapping \"" + open + "\"", driver.tapRow(*box.table(driver), row));
       },
       [&] {
         return waitUntil(driver, [&] { return driver.topPanel() != nullptr; }, call.options().stepTimeout,
                          "the preview and open-in question");
       },
       [&] { return during("tapping preview", driver.tapPanelButton(localized("btn_preview"))); },
       [&] {
         return waitUntil(driver, [&] { return topIsNamed(driver, "DocumentPreview") && isShown(driver, open); },
                          call.options().stepTimeout, "the preview of \"" + open + "\"");
       },
       [&] {
         call.check("the preview of \"" + open + "\" opened");
         return during("closing the preview", driver.tap(doneTitle()));
       },
       [&] { return waitUntil(driver, [&] { return box.isOnTop(driver); }, call.options().stepTimeout, "the box"); },
       [&]() -> Status {
         auto row = FERRO_TRY(rowOf(call, box, remove));
         return tapInRowAndAnswer(call, box, row, localized("btn_delete"), localized("btn_confirm"));
       },
       [&] { return waitUntilGone(call, box, remove); },
       [&]() -> Status {
         call.check("\"" + remove + "\" deleted");
         auto row = FERRO_TRY(rowOf(call, box, send));
         return tapInRowAndAnswer(call, box, row, localized("btn_upload"), localized("btn_confirm"));
       }});
  return end == RoadEnd::AsItShould ? endOnSendScreen(call, send, toReceiver) : end;
}

// The sent items: the send holding DELETE deleted from the history, the
// send holding SEND sent again.
RoadEnd sentBoxRoad(RoadCall& call) {
  const bool toReceiver = call.takeFlag("--to-receiver");
  if (call.words().size() != 2) return RoadEnd::Misused;
  const std::string remove = call.words()[0];
  const std::string send = call.words()[1];
  const auto& box = kSentBox;
  const RoadEnd end = walk(
      call, {[&] { return openAndList(call, box); },
             [&] { return tapInGroupOf(call, box, remove, localized("btn_delete")); },
             [&] { return noteQuestionAndConfirm(call); },
             [&] { return waitUntilGone(call, box, remove); },
             [&] {
               call.check("the send of \"" + remove + "\" deleted from the history");
               return tapInGroupOf(call, box, send, localized("btn_send_again"));
             }});
  return end == RoadEnd::AsItShould ? endOnSendScreen(call, send, toReceiver) : end;
}

// The keys parked on the server: a key's Send opens the send-key screen;
// the key holding DELETE is copied to the clipboard (printed as
// "clipboard: <text>"), its link shared by mail, and then deleted from the
// server.
RoadEnd serverBoxRoad(RoadCall& call) {
  if (call.words().size() != 1) return RoadEnd::Misused;
  const std::string remove = call.words()[0];
  auto& driver = call.driver();
  const auto& box = kServerBox;
  const RoadEnd end = walk(
      call,
      {[&] { return openAndList(call, box); },
       [&] { return tapInGroupOf(call, box, remove, localized("sent2server_box_btn_send")); },
       [&] {
         return waitUntil(driver, [&] { return topIsNamed(driver, "SendKeyViewController"); },
                          call.options().stepTimeout, "the send-key screen");
       },
       [&] {
         call.check("Send opened the send-key screen \"" + driver.topScreen()->title() + "\"");
         // The automatic friend registration may ask first: not now.
         if (driver.topPanel()) (void)driver.tapPanelButton(fv::AddFriendAutomatically::kButtonOff);
         return during("closing the send-key screen", driver.tap(doneTitle()));
       },
       // The box closed for the send-key screen, which leaves to the root.
       [&] {
         return waitUntil(driver, [&] { return topIsNamed(driver, "ModeSelector"); }, call.options().stepTimeout,
                          "the root screen");
       },
       [&] { return openBoxFromRoot(call, box); },
       // Copy: the key on the clipboard, said in an alert that goes by itself.
       [&] { return tapInGroupOf(call, box, remove, localized("sent2server_box_btn_copy")); },
       [&] { return waitUntil(driver, [&] { return driver.topPanel() != nullptr; }, call.options().stepTimeout,
                              "the clipboard's confirmation"); },
       [&] {
         call.check("copied: " + describePanel(*driver.topPanel()));
         call.out() << "clipboard: " << platform::Pasteboard::general()->string().value_or("") << std::endl;
         return waitUntil(driver, [&] { return driver.topPanel() == nullptr; }, call.options().stepTimeout,
                          "the confirmation to go by itself");
       },
       // Share: the key's link by mail.
       [&] { return tapInGroupOf(call, box, remove, localized("sent2server_box_btn_share")); },
       [&] { return waitUntil(driver, [&] { return driver.topPanel() != nullptr; }, call.options().stepTimeout,
                              "the share sheet"); },
       [&] {
         call.check("the share sheet: " + describePanel(*driver.topPanel()));
         return during("choosing e-mail", driver.tapPanelButton(localized("share_email")));
       },
       [&] { return sendComposed(call, "mail", "Send"); },
       [&] { return waitUntil(driver, [&] { return box.isOnTop(driver); }, call.options().stepTimeout, "the box"); },
       [&] { return tapInGroupOf(call, box, remove, localized("sent2server_box_btn_delete")); },
       [&] { return noteQuestionAndConfirm(call); },
       // The key server is asked; the outcome is told in an alert.
       [&] { return noteAlert(call, "the deletion's outcome"); },
       [&] { return waitUntilGone(call, box, remove); }});
  if (end != RoadEnd::AsItShould) return end;
  call.check("the key of \"" + remove + "\" deleted");
  return call.done(RoadEnd::AsItShould, "the box listed its keys, opened the send-key screen and deleted a key");
}

}  // namespace roads
