// The roads of a transfer by key: send and receive, photos from the album,
// the content parked on the server, a key typed wrong or not at all, and a
// transfer stopped on either side.

#include <algorithm>
#include <fstream>
#include <ostream>

#include "platform/device/Localized.h"
#include "platform/core/Try.h"
#include "platform/ui/alerts/AlertView.h"
#include "platform/ui/controls/Button.h"
#include "platform/ui/driver/UiDriver.h"
#include "platform/ui/navigation/ViewController.h"
#include "ui/ModeSelector.h"
#include "ui/progress/TransferProgress.h"
#include "ui/progress/TransferResult.h"
#include "ui/progress/UploadToServerProgress.h"
#include "ui/progress/UploadToServerResult.h"
#include "ui/receive/DownloadFileSelector.h"
#include "ui/send/SendTo.h"
#include "roads/MainRoad.h"
#include "roads/RoadSteps.h"
#include "roads/Roads.h"
#include "roads/TransferRoads.h"

namespace roads {

using namespace steps;
using platform::localized;

RoadEnd endOfTransfer(RoadCall& call, const platform::Result<RoadReport>& report, TransferEnd expected) {
  if (!report.ok()) return call.failed(report.error().localizedDescription());
  printReport(call.out(), *report);
  const auto& files = report->files;
  const auto count = [&](RoadFileOutcome outcome) {
    return std::count_if(files.begin(), files.end(), [&](const RoadFile& f) { return f.outcome == outcome; });
  };
  if (expected == TransferEnd::EveryFileSucceeded) {
    if (report->allSucceeded()) return call.done(RoadEnd::AsItShould, "every file succeeded");
    return call.done(RoadEnd::Otherwise, "not every file succeeded");
  }
  // Stopped: what moved before the stop succeeded, the rest is cancelled.
  if (!files.empty() && count(RoadFileOutcome::Cancelled) > 0 && count(RoadFileOutcome::Failed) == 0)
    return call.done(RoadEnd::AsItShould, "stopped: " + std::to_string(count(RoadFileOutcome::Cancelled)) +
                                              " of " + std::to_string(files.size()) + " files cancelled");
  if (files.empty() && !report->alert.empty())
    return call.done(RoadEnd::AsItShould, "stopped: the alert \"" + report->alert + "\"");
  return call.done(RoadEnd::Otherwise, "the result does not show a stopped transfer");
}

RoadEnd sendTheShownKey(RoadCall& call, RoadReport& report) {
  auto& driver = call.driver();
  auto keyed = waitUntil(
      driver,
      [&] {
        auto send = topAs<fv::SendTo>(driver);
        if (send) report.key = steps::shownKey(*send);
        return !report.key.empty();
      },
      call.options().stepTimeout, "the send screen's key");
  if (!keyed.ok()) return call.failed(keyed.error().localizedDescription());
  (void)driver.recordMoment("key");
  call.out() << "key: " << report.key << std::endl;
  // The key's link, its secret in the fragment, as Copy and Share give it.
  if (auto send = topAs<fv::SendTo>(driver); send && send->keyCell() && send->keyCell()->link())
    call.out() << "link: " << *send->keyCell()->link() << std::endl;
  if (auto status = finishSend(driver, call.options(), report); !status.ok())
    return call.failed(status.error().localizedDescription());
  return endOfTransfer(call, report, TransferEnd::EveryFileSucceeded);
}

platform::Result<std::shared_ptr<fv::SendTo>> sendScreenWithKey(RoadCall& call, const std::vector<std::string>& entries,
                                                                RoadReport& report) {
  auto send = driveToKey(call.driver(), call.app(), entries, call.options(), report);
  if (send.ok() && !*send) return roadError("an alert on the way to the key: " + report.alert);
  return send;
}

platform::Result<std::shared_ptr<fv::UploadToServerResult>> uploadResultScreen(
    RoadCall& call, const std::vector<std::string>& entries, RoadReport& report) {
  auto result = driveToUploadResult(call.driver(), call.app(), entries, call.options(), report);
  if (result.ok() && !*result) return roadError("an alert on the way to the upload's result: " + report.alert);
  return result;
}

platform::Status receiveScreen(RoadCall& call, RoadReport& report) {
  auto waited = FERRO_TRY(openReceiveScreen(call.driver(), call.app(), call.options(), report));
  if (waited == Waited::Alert) return roadError("an alert on the way: " + report.alert);
  return {};
}

// "--stop-mid-file": this side stops; "--expect-stopped": the other side
// does. Either way the road is to end stopped.
TransferEnd takeStopFlags(RoadCall& call) {
  TransferEnd expected = TransferEnd::EveryFileSucceeded;
  if (call.takeFlag("--stop-mid-file")) {
    expected = TransferEnd::Stopped;
    call.options().onProgress = [&call](platform::UiDriver& driver) {
      if (auto stopped = stopMidFile(driver, platform::Duration(300)); !stopped.ok())
        call.out() << "stop: " << stopped.error().localizedDescription() << std::endl;
      else
        call.check("Stop tapped and confirmed part of the way through a file");
    };
  }
  if (call.takeFlag("--expect-stopped")) expected = TransferEnd::Stopped;
  return expected;
}

RoadEnd sendRoad(RoadCall& call) {
  const TransferEnd expected = takeStopFlags(call);
  if (call.words().empty()) return RoadEnd::Misused;
  return endOfTransfer(call, driveSend(call.driver(), call.app(), call.words(), call.options()), expected);
}

// A server kept to the devices its operator invited refuses the key: the
// send screen asks for the invitation, which is typed from FILE (so that
// it is on no command line) and sent; the key is made then, and the send
// goes on as "send" does.
RoadEnd sendInvitedRoad(RoadCall& call) {
  const std::optional<std::string> file = call.takeOption("--invitation-file");
  if (!file || call.words().empty()) return RoadEnd::Misused;
  std::ifstream in(*file);
  std::string code;
  std::getline(in >> std::ws, code);
  if (code.empty()) return call.failed("no invitation in " + *file);
  bool asked = false;
  call.options().answerAlert = [&](platform::UiDriver& driver, platform::AlertPanel& panel) {
    auto* question = dynamic_cast<platform::AlertView*>(&panel);
    if (asked || !question || question->title() != localized("invitation_title")) return false;
    asked = true;
    call.check("the question for an invitation: " + describePanel(panel));
    return driver.type(code).ok() && driver.tapPanelButton(localized("btn_send")).ok();
  };
  auto report = driveSend(call.driver(), call.app(), call.words(), call.options());
  if (report.ok() && !asked) return call.done(RoadEnd::Otherwise, "the key was made without an invitation");
  return endOfTransfer(call, report, TransferEnd::EveryFileSucceeded);
}

namespace {

RoadEnd sendFromAlbum(RoadCall& call, AlbumRow row) {
  if (call.words().size() < 2) return RoadEnd::Misused;
  const std::vector<std::string> items(call.words().begin() + 1, call.words().end());
  return endOfTransfer(
      call, driveSendFromAlbum(call.driver(), call.app(), row, call.words().front(), items, call.options()),
      TransferEnd::EveryFileSucceeded);
}

}  // namespace

RoadEnd sendPhotosRoad(RoadCall& call) { return sendFromAlbum(call, AlbumRow::Photos); }

RoadEnd sendVideosRoad(RoadCall& call) { return sendFromAlbum(call, AlbumRow::Videos); }

RoadEnd receiveRoad(RoadCall& call) {
  const TransferEnd expected = takeStopFlags(call);
  if (call.takeFlag("--tap-start-twice")) call.options().startTaps = 2;
  if (call.words().size() != 1) return RoadEnd::Misused;
  return endOfTransfer(call, driveReceive(call.driver(), call.app(), call.words().front(), call.options()), expected);
}

// The sender's road to the key, then Upload: the content goes to the server
// under a key a receiver may use later, and the upload's result screen
// shows that key and every file uploaded.
RoadEnd parkRoad(RoadCall& call) {
  const bool stopping = takeStopFlags(call) == TransferEnd::Stopped;
  if (call.words().empty()) return RoadEnd::Misused;
  auto& driver = call.driver();
  const auto& options = call.options();
  RoadReport report;
  auto parked = uploadResultScreen(call, call.words(), report);
  if (!parked.ok()) return call.failed(parked.error().localizedDescription());
  const auto& result = *parked;
  (void)driver.recordMoment("parked");
  const std::string key = shownKeyRow(driver);
  if (key.empty() && !stopping) return call.failed("the upload's result shows no key");
  if (!key.empty()) call.out() << "parked key: " << key << std::endl;
  const auto texts = shownTexts(driver);
  const auto uploaded = std::count(texts.begin(), texts.end(), localized("result_succeed"));
  for (const auto& entry : call.words())
    if (std::find(texts.begin(), texts.end(), entry) == texts.end())
      return call.failed("the upload's result does not list \"" + entry + "\"");
  call.check(std::to_string(uploaded) + " rows read uploaded");
  if (auto status = during("tapping the way home", driver.tap(*result->btnDone())); !status.ok())
    return call.failed(status.error().localizedDescription());
  auto home = waitUntil(
      driver, [&] { return topAs<fv::ModeSelector>(driver) != nullptr; }, options.stepTimeout, "the root screen");
  if (!home.ok()) return call.failed(home.error().localizedDescription());
  if (stopping) {
    if (uploaded >= static_cast<long>(call.words().size()))
      return call.done(RoadEnd::Otherwise, "every file uploaded although the upload was stopped");
    return call.done(RoadEnd::AsItShould, "the upload stopped part of the way; the result lists what went up");
  }
  if (uploaded != static_cast<long>(call.words().size()))
    return call.done(RoadEnd::Otherwise, "not every file uploaded");
  return call.done(RoadEnd::AsItShould, "every file parked on the server");
}

// The chooser's Contacts row, the people picker, PERSON's row: the
// contact goes to the send screen as a vCard; the key is printed and the
// files go to whoever takes them.
RoadEnd sendContactRoad(RoadCall& call) {
  if (call.words().size() != 1) return RoadEnd::Misused;
  const std::string person = call.words().front();
  auto& driver = call.driver();
  RoadReport report;
  auto waited = launchToRoot(driver, call.app(), call.options(), report);
  if (!waited.ok()) return call.failed(waited.error().localizedDescription());
  if (*waited == Waited::Alert) return call.failed("an alert on the way: " + report.alert);
  if (auto status = during("tapping send", driver.tap(localized("btn_send"))); !status.ok())
    return call.failed(status.error().localizedDescription());
  const std::string contacts = localized("mvsnd_file_selector_filetype_contact");
  if (auto shown = waitUntil(driver, [&] { return isShown(driver, contacts); }, call.options().stepTimeout,
                             "the chooser");
      !shown.ok())
    return call.failed(shown.error().localizedDescription());
  if (auto status = during("tapping " + contacts, driver.tap(contacts)); !status.ok())
    return call.failed(status.error().localizedDescription());
  if (auto shown = waitUntil(
          driver, [&] { return topIsNamed(driver, "PeoplePickerList") && isShown(driver, person); },
          call.options().stepTimeout, "\"" + person + "\" in the people picker");
      !shown.ok())
    return call.failed(shown.error().localizedDescription());
  (void)driver.recordMoment("people");
  if (auto status = during("choosing " + person, driver.tap(person)); !status.ok())
    return call.failed(status.error().localizedDescription());
  return sendTheShownKey(call, report);
}

// A link to a key opened from outside (a page, another application): the
// receive starts by itself, with the whole link as the key, and the files
// arrive.
RoadEnd linkRoad(RoadCall& call) {
  if (call.words().size() != 1) return RoadEnd::Misused;
  auto& driver = call.driver();
  RoadReport report;
  auto waited = launchToRoot(driver, call.app(), call.options(), report);
  if (!waited.ok()) return call.failed(waited.error().localizedDescription());
  if (*waited == Waited::Alert) return call.failed("an alert on the way: " + report.alert);
  if (!driver.openURL(call.words().front()))
    return call.done(RoadEnd::Otherwise, "the application did not take the link");
  call.check("the link was taken");
  return endOfTransfer(call, finishReceive(driver, call.options(), report), TransferEnd::EveryFileSucceeded);
}

// A key nobody issued: the wrong-key alert, and the receive screen again.
RoadEnd wrongKeyRoad(RoadCall& call) {
  if (call.words().size() != 1) return RoadEnd::Misused;
  auto report = driveReceive(call.driver(), call.app(), call.words().front(), call.options());
  if (!report.ok()) return call.failed(report.error().localizedDescription());
  printReport(call.out(), *report);
  const std::string title = localized("altdlg_wrong_key_by_main_title");
  if (!report->alert.starts_with(title + ": "))
    return call.done(RoadEnd::Otherwise, "no \"" + title + "\" alert");
  if (report->endScreen != kReceiveScreenName)
    return call.done(RoadEnd::Otherwise, "the alert left " + report->endScreen + ", not the receive screen");
  return call.done(RoadEnd::AsItShould, "the wrong-key alert, then the receive screen again");
}

// The sender's road to the key of ENTRY..., which then runs out while it
// waits (the key server forgets it, as at the end of its time): the send
// screen's expiry alert, and the send screen gives way to the chooser.
RoadEnd keyExpiryRoad(RoadCall& call) {
  if (call.words().empty()) return RoadEnd::Misused;
  auto& driver = call.driver();
  RoadReport report;
  auto send = sendScreenWithKey(call, call.words(), report);
  if (!send.ok()) return call.failed(send.error().localizedDescription());
  auto waited = waitFor(
      driver, [&] { return topAs<fv::SendTo>(driver) == nullptr; }, call.options().transferTimeout,
      "the key to run out", report);
  if (!waited.ok()) return call.failed(waited.error().localizedDescription());
  // The alert may come up in the same turn as the send screen goes, or just
  // after it (a loaded machine): the wait above then saw the screen gone
  // first, and the alert is still to be taken.
  if (*waited == Waited::Done && report.alert.empty()) {
    auto alert = waitFor(driver, [] { return false; }, call.options().stepTimeout, "the expiry alert", report);
    if (!alert.ok()) return call.done(RoadEnd::Otherwise, "no alert when the key ran out");
  }
  if (auto gone = waitUntil(
          driver, [&] { return topAs<fv::SendTo>(driver) == nullptr && !driver.topPanel(); },
          call.options().stepTimeout, "the send screen to give way");
      !gone.ok())
    return call.failed(gone.error().localizedDescription());
  if (auto top = driver.topScreen()) report.endScreen = top->screenName();
  printReport(call.out(), report);
  const std::string expiry = localized("timeout") + ": " + localized("expired");
  if (report.alert != expiry)
    return call.done(RoadEnd::Otherwise, report.alert.empty() ? "no alert when the key ran out"
                                                              : "the alert \"" + report.alert + "\", not the expiry");
  return call.done(RoadEnd::AsItShould, "the expiry alert, and the send screen gone");
}

// No key typed: Start stays disabled and Return starts nothing.
RoadEnd emptyKeyRoad(RoadCall& call) {
  if (!call.words().empty()) return RoadEnd::Misused;
  auto& driver = call.driver();
  RoadReport report;
  if (auto status = receiveScreen(call, report); !status.ok())
    return call.failed(status.error().localizedDescription());
  auto screen = driver.topScreen();
  auto field = shownTextField(screen->view());
  if (!field->isFirstResponder())
    if (auto status = during("tapping the key field", driver.tap(static_cast<platform::View&>(*field))); !status.ok())
      return call.failed(status.error().localizedDescription());
  if (driver.tap(localized("btn_start")).ok()) return call.failed("Start took a tap with no key typed");
  call.check("Start is disabled while the key field is empty");
  if (auto status = during("pressing Return", driver.pressReturn()); !status.ok())
    return call.failed(status.error().localizedDescription());
  // Whatever a start would bring (the progress screen, an alert) comes
  // within a second of Return.
  const bool moved = driver.runUntil([&] { return driver.topPanel() || driver.topScreen() != screen; },
                                     platform::Duration(1.5))
                         .ok();
  (void)driver.recordMoment("return");
  if (moved) {
    if (auto panel = driver.topPanel()) return call.done(RoadEnd::Otherwise, "an alert: " + describePanel(*panel));
    return call.done(RoadEnd::Otherwise, "Return on an empty key left the receive screen");
  }
  call.check("Return on the empty field starts nothing");
  return call.done(RoadEnd::AsItShould, "an empty key starts nothing; the receive screen stays");
}

}  // namespace roads
