/*
 * Maps each road name and its usage words to the function that walks it, and looks roads up by
 * name. RoadCall lets a road take flags and options out of its command-line words and print its
 * check, failure and done lines to one stream. printReport prints what a library road saw to a
 * given stream.
 */
#include "roads/Roads.h"

#include <algorithm>
#include <ostream>

#include "platform/core/Strings.h"
#include "platform/core/Try.h"
#include "platform/ui/alerts/AlertPanel.h"
#include "platform/ui/driver/UiDriver.h"
#include "roads/RoadSteps.h"

namespace roads {

// --- The table. A road's function is defined in its group's file.

RoadEnd sendRoad(RoadCall& call);
RoadEnd sendInvitedRoad(RoadCall& call);
RoadEnd sendPhotosRoad(RoadCall& call);
RoadEnd sendVideosRoad(RoadCall& call);
RoadEnd sendContactRoad(RoadCall& call);
RoadEnd receiveRoad(RoadCall& call);
RoadEnd parkRoad(RoadCall& call);
RoadEnd linkRoad(RoadCall& call);
RoadEnd wrongKeyRoad(RoadCall& call);
RoadEnd keyExpiryRoad(RoadCall& call);
RoadEnd emptyKeyRoad(RoadCall& call);
RoadEnd pushFromSendKeyRoad(RoadCall& call);
RoadEnd pushFromDeviceListRoad(RoadCall& call);
RoadEnd offerRoad(RoadCall& call);
RoadEnd receivedBoxRoad(RoadCall& call);
RoadEnd sentBoxRoad(RoadCall& call);
RoadEnd serverBoxRoad(RoadCall& call);
RoadEnd qrCodeRoad(RoadCall& call);
RoadEnd qrCodeParkedRoad(RoadCall& call);
RoadEnd scanRoad(RoadCall& call);
RoadEnd shareParkedRoad(RoadCall& call);
RoadEnd shareWaitingRoad(RoadCall& call);
RoadEnd keyHelpRoad(RoadCall& call);
RoadEnd optionMenuRoad(RoadCall& call);
RoadEnd tellAFriendRoad(RoadCall& call);
RoadEnd friendsRoad(RoadCall& call);
RoadEnd settingsRoad(RoadCall& call);
RoadEnd advancedServerRoad(RoadCall& call);
RoadEnd providerSignInRoad(RoadCall& call);
RoadEnd socialRoad(RoadCall& call);
RoadEnd socialSignOutRoad(RoadCall& call);
RoadEnd accountRoad(RoadCall& call);
RoadEnd usageRoad(RoadCall& call);

namespace {

// The order here is both the usage text's order and findRoad's search order; with a duplicate
// name, only the first row is ever found.
constexpr RoadEntry kRoads[] = {
    // TransferRoads.cpp
    {"send", "ENTRY... [--stop-mid-file | --expect-stopped]", sendRoad},
    {"send-invited", "--invitation-file FILE ENTRY...", sendInvitedRoad},
    {"send-photos", "ALBUM PHOTO...", sendPhotosRoad},
    {"send-videos", "ALBUM VIDEO...", sendVideosRoad},
    {"send-contact", "PERSON", sendContactRoad},
    {"receive", "KEY [--stop-mid-file | --expect-stopped] [--tap-start-twice]", receiveRoad},
    {"park", "ENTRY... [--stop-mid-file]", parkRoad},
    {"link", "LINK", linkRoad},
    {"wrong-key", "KEY", wrongKeyRoad},
    {"key-expiry", "ENTRY...", keyExpiryRoad},
    {"empty-key", "", emptyKeyRoad},
    // PushRoads.cpp
    {"push-from-send-key", "DEVICE ENTRY...", pushFromSendKeyRoad},
    {"push-from-device-list", "DEVICE ENTRY...", pushFromDeviceListRoad},
    {"offer", "[--ignore]", offerRoad},
    // BoxRoads.cpp
    {"received-box", "OPEN DELETE SEND [--to-receiver]", receivedBoxRoad},
    {"sent-box", "DELETE SEND [--to-receiver]", sentBoxRoad},
    {"server-box", "DELETE", serverBoxRoad},
    // QrRoads.cpp
    {"qr-code", "PICTURE ENTRY...", qrCodeRoad},
    {"qr-code-parked", "PICTURE ENTRY...", qrCodeParkedRoad},
    {"scan", "", scanRoad},
    // ShareRoads.cpp
    {"share-parked", "ENTRY CHANNEL... (mail, text, post, tweet, copy)", shareParkedRoad},
    {"share-waiting", "ENTRY CHANNEL... (mail, text, copy)", shareWaitingRoad},
    {"key-help", "ENTRY", keyHelpRoad},
    // SettingsRoads.cpp
    {"option-menu", "", optionMenuRoad},
    {"tell-a-friend", "CHANNEL... (mail, text, post, tweet)", tellAFriendRoad},
    {"friends", "DEVICE HOLD-FILE", friendsRoad},
    {"settings", "NAME", settingsRoad},
    {"advanced-server", "SERVER ENTRY", advancedServerRoad},
    // AccountRoads.cpp
    {"sign-in-provider", "HOLD-FILE", providerSignInRoad},
    {"social", "FRIEND ENTRY BROWSER-FILE HOLD-FILE", socialRoad},
    {"social-sign-out", "", socialSignOutRoad},
    {"account", "", accountRoad},
    // UsageRoads.cpp
    {"usage", "HOLD-FILE", usageRoad},
};

}  // namespace

// A view over the static table, valid for the whole program.
std::span<const RoadEntry> roads() { return kRoads; }

// Linear search by exact name; an unknown name answers nullptr, which the caller must check.
const RoadEntry* findRoad(std::string_view name) {
  for (const auto& entry : kRoads)
    if (entry.name == name) return &entry;
  return nullptr;
}

std::string roadsUsage() {
  std::string usage;
  for (const auto& entry : kRoads) {
    usage.append("  --drive ").append(entry.name);
    // An empty usage adds no trailing space: "  --drive scan" but "  --drive qr-code PICTURE
    // ENTRY...".
    if (!entry.usage.empty()) usage.append(" ").append(entry.usage);
    usage.append("\n");
  }
  return usage;
}

// --- RoadCall

RoadCall::RoadCall(platform::UiDriver& driver, std::shared_ptr<fv::AppDelegate> app, std::vector<std::string> words,
                   std::ostream& out)
    : driver_(driver), app_(std::move(app)), words_(std::move(words)), out_(out) {
  // Library roads print through options_.out, so they write to the same stream as the call; the
  // pointer refers to the stream the call was given.
  options_.out = &out_;
}

// Removes only the first match, wherever it stands; the other words keep their order, e.g.
// {"--stop-mid-file", "a"} becomes {"a"}.
bool RoadCall::takeFlag(std::string_view name) {
  const auto found = std::find(words_.begin(), words_.end(), name);
  if (found == words_.end()) return false;
  words_.erase(found);
  return true;
}

std::optional<std::string> RoadCall::takeOption(std::string_view name) {
  const auto found = std::find(words_.begin(), words_.end(), name);
  // A name that is the last word has no value: nullopt, and the name stays among the words.
  if (found == words_.end() || found + 1 == words_.end()) return std::nullopt;
  std::string value = *(found + 1);
  // Both the name and its value go, e.g. {"--invitation-file", "inv.txt", "e1"} answers "inv.txt"
  // and leaves {"e1"}.
  words_.erase(found, found + 2);
  return value;
}

// A fact "a\nb" prints as "check: a / b".
void RoadCall::check(const std::string& fact) const {
  // One line each, whatever the screen's text held.
  out_ << "check: " << platform::replaceAll(fact, "\n", " / ") << std::endl;
}

platform::Status RoadCall::answer(const std::string& button) {
  // FERRO_TRY returns the wait's error at once, so topPanel is dereferenced only once an alert is
  // on top.
  FERRO_TRY(steps::waitUntil(
      driver_, [&] { return driver_.topPanel() != nullptr; }, options_.stepTimeout, "an alert"));
  // Printed before the tap, while the alert is still shown.
  check("asked: " + steps::describePanel(*driver_.topPanel()));
  return steps::during("answering " + button, driver_.tapPanelButton(button));
}

RoadEnd RoadCall::failed(const std::string& why) const {
  out_ << "road failed: " << why << std::endl;
  // Every failure maps to exit code 1, whatever the reason.
  return RoadEnd::Otherwise;
}

RoadEnd RoadCall::done(RoadEnd end, const std::string& summary) const {
  out_ << "done: " << summary << std::endl;
  // The end is passed through unchanged, so a road can print a summary and still end Otherwise.
  return end;
}

// Prints each part only when it holds something: an empty alert or end screen and a zero progress
// count print nothing. Files are printed in the report's order.
void printReport(std::ostream& out, const RoadReport& report) {
  if (!report.alert.empty()) out << "alert: " << report.alert << std::endl;
  if (!report.endScreen.empty()) out << "ended on: " << report.endScreen << std::endl;
  if (report.progressReports > 0)
    out << "progress screen: " << report.progressReports << " reports, " << report.progressRowRedraws
        << " row redraws" << std::endl;
  for (const auto& file : report.files)
    out << "result: " << roadFileOutcomeName(file.outcome) << " " << file.name << std::endl;
}

}  // namespace roads
