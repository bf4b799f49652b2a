// The roads of a key pushed to another device: from the send-key screen
// (the known devices behind the send screen's "More" row), from the send
// screen's own device list (where devices found nearby show up too), and
// the other side, where the push arrives as a remote notification, is
// offered, and taken.

#include <algorithm>
#include <functional>
#include <ostream>

#include "platform/device/Localized.h"
#include "platform/core/Try.h"
#include "platform/ui/alerts/AlertPanel.h"
#include "platform/ui/driver/UiDriver.h"
#include "platform/ui/navigation/ViewController.h"
#include "transfer/friends/AddFriendAutomatically.h"
#include "transfer/nearby/DetectDevice.h"
#include "transfer/push/PushChannel.h"
#include "transfer/session/TransferManager.h"
#include "ui/AppDelegate.h"
#include "ui/ModeSelector.h"
#include "ui/friends/SendKeyViewController.h"
#include "ui/send/SendTo.h"
#include "roads/RoadSteps.h"
#include "roads/Roads.h"
#include "roads/TransferRoads.h"

namespace roads {

using namespace steps;
using platform::localized;
using platform::Status;
using platform::UiDriver;

namespace {

// Answers the push confirmation ("send the key to ...?") with OK.
Status confirmPush(RoadCall& call) { return call.answer(localized("btn_ok")); }

// The send screen's row for `device` once the list shows it: its index in
// the list, and whether it was found nearby (after the stored devices).
struct ListedDevice {
  int row = -1;
  bool nearby = false;
};

platform::Result<ListedDevice> waitForListedDevice(RoadCall& call, fv::SendTo& send, const std::string& device) {
  ListedDevice listed;
  FERRO_TRY(waitUntil(
      call.driver(),
      [&] {
        const auto& detect = send.detectDevice();
        if (!detect) return false;
        const auto devices = detect->devices();
        for (std::size_t i = 0; i < devices.size(); ++i) {
          if (fv::SendTo::deviceRow(devices[i]).title != device) continue;
          listed.row = static_cast<int>(i);
          listed.nearby = listed.row >= detect->deviceCountPrepared();
          return true;
        }
        return false;
      },
      // Found nearby within a few rounds of the search, or never.
      platform::Duration(2 * call.options().stepTimeout.count()),
      "\"" + device + "\" in the send screen's device list"));
  return listed;
}

// The sender's road after the push: a receiver takes the files.
RoadEnd awaitReceiver(RoadCall& call, RoadReport& report) {
  if (auto status = finishSend(call.driver(), call.options(), report); !status.ok())
    return call.failed(status.error().localizedDescription());
  return endOfTransfer(call, report, TransferEnd::EveryFileSucceeded);
}

// How the key is pushed to the device from the send screen.
using PushStep = std::function<Status(RoadCall& call, fv::SendTo& send, const std::string& device)>;

// The words DEVICE ENTRY...: the sender's road to the key of the entries,
// `push` to DEVICE, then the files go to whoever takes them.
RoadEnd pushRoad(RoadCall& call, const PushStep& push) {
  if (call.words().size() < 2) return RoadEnd::Misused;
  const std::string device = call.words().front();
  const std::vector<std::string> entries(call.words().begin() + 1, call.words().end());
  RoadReport report;
  auto send = sendScreenWithKey(call, entries, report);
  if (!send.ok()) return call.failed(send.error().localizedDescription());
  if (auto status = push(call, **send, device); !status.ok()) return call.failed(status.error().localizedDescription());
  call.out() << "pushed to: " << device << std::endl;
  return awaitReceiver(call, report);
}

// "More" under the device list opens the send-key screen with the known
// devices; the device's row, confirmed, pushes the key, and the screen
// closes itself.
Status pushFromSendKeyScreen(RoadCall& call, fv::SendTo&, const std::string& device) {
  auto& driver = call.driver();
  // "More" stands under the list once the stored devices are read.
  const std::string more = localized("btn_more");
  FERRO_TRY(waitUntil(
      driver, [&] { return isShown(driver, more); }, call.options().stepTimeout,
      "\"" + more + "\" under the device list"));
  FERRO_TRY(during("tapping " + more, driver.tap(more)));
  FERRO_TRY(waitUntil(
      driver, [&] { return topAs<fv::SendKeyViewController>(driver) && isShown(driver, device); },
      call.options().stepTimeout, "\"" + device + "\" on the send-key screen"));
  call.check("the send-key screen lists " + device);
  // The screen may first ask whether to register friends automatically
  // (once, while its lists come in): not now.
  (void)driver.runUntil([&] { return driver.topPanel() != nullptr; }, platform::Duration(1.0));
  if (auto panel = driver.topPanel()) {
    call.check("asked first: " + describePanel(*panel));
    FERRO_TRY(during("declining", driver.tapPanelButton(fv::AddFriendAutomatically::kButtonOff)));
  }
  FERRO_TRY(during("tapping " + device, driver.tap(device)));
  FERRO_TRY(confirmPush(call));
  return waitUntil(driver, [&] { return topAs<fv::SendTo>(driver) != nullptr; }, call.options().stepTimeout,
                   "the send screen again");
}

// The device's row in the send screen's own list (`nearby`: it must have
// been found nearby, not be one of the stored devices), confirmed.
Status pushFromDeviceList(RoadCall& call, fv::SendTo& send, const std::string& device, bool nearby) {
  auto& driver = call.driver();
  auto listed = FERRO_TRY(waitForListedDevice(call, send, device));
  (void)driver.recordMoment("devices");
  call.check("the device list shows " + device + (listed.nearby ? ", found nearby" : ", a stored device"));
  if (nearby && !listed.nearby) return roadError(device + " is listed as a stored device, not found nearby");
  const platform::IndexPath path{fv::SendTo::kSectionDevices, listed.row};
  auto& table = *send.mainTableView();
  FERRO_TRY(during("showing " + device, driver.scrollTo(table, path)));
  FERRO_TRY(during("tapping " + device, driver.tapRow(table, path)));
  return confirmPush(call);
}

}  // namespace

// The sender's road to the key, pushed to DEVICE from the send-key screen.
RoadEnd pushFromSendKeyRoad(RoadCall& call) { return pushRoad(call, pushFromSendKeyScreen); }

// The sender's road to the key, pushed to DEVICE from the send screen's own
// device list (with --nearby: found nearby).
// With --accept-new-key the device's key is expected to have changed: the
// alert that shows both fingerprints (and pushed nothing) is answered with
// Accept, which pins the new key and pushes.
RoadEnd pushFromDeviceListRoad(RoadCall& call) {
  const bool nearby = call.takeFlag("--nearby");
  const bool acceptNewKey = call.takeFlag("--accept-new-key");
  return pushRoad(call, [nearby, acceptNewKey](RoadCall& call, fv::SendTo& send, const std::string& device) -> Status {
    auto pushed = pushFromDeviceList(call, send, device, nearby);
    if (!pushed.ok() || !acceptNewKey) return pushed;
    auto& driver = call.driver();
    FERRO_TRY(waitUntil(
        driver, [&] { return driver.topPanel() != nullptr; }, call.options().stepTimeout,
        "the alert that the device's key changed"));
    (void)driver.recordMoment("key-changed");
    return call.answer(localized("btn_accept_new_key"));
  });
}

// The other side: the application runs (found nearby meanwhile) with its
// push channel to the key server until a key pushed to it arrives as a
// remote notification; the key is offered, Receive takes it, and the files
// arrive.
RoadEnd offerRoad(RoadCall& call) {
  const bool ignoring = call.takeFlag("--ignore");
  if (!call.words().empty()) return RoadEnd::Misused;
  auto& driver = call.driver();
  RoadReport report;
  auto waited = launchToRoot(driver, call.app(), call.options(), report);
  if (!waited.ok()) return call.failed(waited.error().localizedDescription());
  if (*waited == Waited::Alert) return call.failed("an alert on the way: " + report.alert);
  // A push to this device reaches it once the server has its push id.
  if (auto listening = waitUntil(driver, [] { return fv::PushChannel::registered(); }, call.options().stepTimeout,
                                 "the push channel (ferrovane-ui runs it with --push-token)");
      !listening.ok())
    return call.failed(listening.error().localizedDescription());
  call.out() << "waiting for a push" << std::endl;

  // The push arrives, its key is looked up, then offered.
  if (auto offered = waitUntil(driver, [&] { return driver.topPanel() != nullptr; }, call.options().transferTimeout,
                               "a pushed key's offer");
      !offered.ok())
    return call.failed(offered.error().localizedDescription());
  const std::string offer = describePanel(*driver.topPanel());
  call.check("the offer: " + offer);
  const std::string receive = localized("btn_receive");
  if (!driver.topPanel()->buttonIndexTitled(receive)) return call.done(RoadEnd::Otherwise, "not an offer: " + offer);
  if (ignoring) {
    const std::string ignore = localized("btn_ignore");
    if (auto status = during("tapping " + ignore, driver.tapPanelButton(ignore)); !status.ok())
      return call.failed(status.error().localizedDescription());
    if (auto gone = waitUntil(driver, [&] { return driver.topPanel() == nullptr; }, call.options().stepTimeout,
                              "the offer to go");
        !gone.ok())
      return call.failed(gone.error().localizedDescription());
    (void)driver.recordMoment("ignored");
    const auto session = call.app()->transferManager();
    if (session && session->type() != fv::TransferMode::None)
      return call.done(RoadEnd::Otherwise, "a transfer started although the offer was ignored");
    if (!topAs<fv::ModeSelector>(driver))
      return call.done(RoadEnd::Otherwise, "the offer ignored left " + driver.topScreen()->screenName());
    return call.done(RoadEnd::AsItShould, "the offer ignored: nothing received, the root screen stays");
  }
  if (auto status = during("tapping " + receive, driver.tapPanelButton(receive)); !status.ok())
    return call.failed(status.error().localizedDescription());
  return endOfTransfer(call, finishReceive(driver, call.options(), report), TransferEnd::EveryFileSucceeded);
}

}  // namespace roads
