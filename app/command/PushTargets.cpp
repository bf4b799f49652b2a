/*
 * Finds the one device a push goes to and decides whether its key may be trusted. `findPushTarget`
 * first runs a nearby search, then a query for the name among known devices. It pools both lists
 * and keeps the devices whose label, profile name, device name or id equals the name, counting
 * each id once. It succeeds only with exactly one match that has a push id. `deviceLabel` builds
 * the name shown for a device, and `namesOf` lists the names --to accepts when nothing matched.
 * `pushTargetTrusted` runs `checkDeviceKey` and explains each refusal.
 */
#include "app/command/PushTargets.h"

#include <algorithm>
#include <vector>

#include "app/command/CommandOutput.h"
#include "app/command/FailureText.h"
#include "app/command/RunTask.h"
#include "data/prefs/PrefDeviceKeys.h"
#include "engine/QueryFriendTask.h"
#include "engine/SearchNearbyTask.h"

namespace fv::command {
namespace {

// The names --to finds `device` by, quoted: its label, then its profile
// name and its device name where they differ from it; its id when it has
// no name.
std::string namesOf(const PeerDeviceInfo& device) {
  std::vector<std::string> names;
  // A device counts as unnamed only when both names are missing or empty; then its id, or an empty
  // text, stands first instead of "unknown device".
  const bool unnamed = (!device.profileName() || device.profileName()->empty()) &&
                       (!device.deviceName() || device.deviceName()->empty());
  names.push_back(unnamed ? device.deviceId().value_or("") : deviceLabel(device));
  // Each name is added only if it is non-empty and not yet listed; e.g. profile "Ann" and device
  // "Pad" give "Ann (Pad)", "Ann", "Pad".
  for (const auto& name : {device.profileName(), device.deviceName()})
    if (name && !name->empty() && std::find(names.begin(), names.end(), *name) == names.end()) names.push_back(*name);
  std::string text;
  // The first name is quoted alone and each later one is joined with " or ", e.g. "Ann (Pad)" or
  // "Ann" or "Pad".
  for (const auto& name : names) text += (text.empty() ? "\"" : " or \"") + printable(name) + "\"";
  return text;
}

}  // namespace

std::string deviceLabel(const PeerDeviceInfo& device) {
  const bool profile = device.profileName() && !device.profileName()->empty();
  const bool name = device.deviceName() && !device.deviceName()->empty();
  // With both names, "Ann" and "Pad" give "Ann (Pad)", the form `findPushTarget` also matches
  // against.
  if (profile && name) return *device.profileName() + " (" + *device.deviceName() + ")";
  if (profile) return *device.profileName();
  if (name) return *device.deviceName();
  return "unknown device";
}

std::optional<PeerDeviceInfo> findPushTarget(const std::string& named, const CommandOptions& options,
                                             std::ostream& out, std::ostream& err) {
  std::vector<PeerDeviceInfo> candidates;
  {
    auto printer = std::make_shared<ProgressPrinter>(out, false);
    auto nearby = BaseTask::create<SearchNearbyTask>(printer);
    const Outcome searched = runTask(*nearby, *printer, options, std::make_shared<PrefValue>());
    // An interrupt ends the search with no message of its own.
    if (searched.interrupted) return std::nullopt;
    // A failed nearby search stops everything; its reason is the task's error when it has one,
    // otherwise the state it finished in.
    if (searched.finished != DetailedState::FinishedSuccess) {
      err << "cannot look for devices nearby: " << failureText(searched.error.value_or(searched.finished), *nearby)
          << std::endl;
      return std::nullopt;
    }
    candidates = nearby->getDetectedDeviceList();
  }
  {
    auto printer = std::make_shared<ProgressPrinter>(out, false);
    auto known = BaseTask::create<QueryFriendTask>(printer, std::vector<std::string>{named}, std::nullopt);
    const Outcome searched = runTask(*known, *printer, options, std::make_shared<PrefValue>());
    // Unlike the nearby search, this query's outcome is not checked beyond an interrupt: whatever
    // device list it holds is added, and with none only nearby devices are matched.
    if (searched.interrupted) return std::nullopt;
    if (known->getDeviceInfoList())
      for (const auto& device : *known->getDeviceInfoList()) candidates.push_back(device);
  }
  std::vector<PeerDeviceInfo> matches;
  for (const auto& device : candidates) {
    // Any one of the four texts equal to `named` makes a match; the optional names compare equal
    // only when present.
    const bool named_ = deviceLabel(device) == named || device.profileName() == OptionalText(named) ||
                        device.deviceName() == OptionalText(named) || device.deviceId() == OptionalText(named);
    // Devices are told apart by id, so one found both nearby and known counts once, and the first
    // one in `candidates` is kept.
    const bool seen = std::any_of(matches.begin(), matches.end(),
                                  [&](const PeerDeviceInfo& match) { return match.deviceId() == device.deviceId(); });
    if (named_ && !seen) matches.push_back(device);
  }
  if (matches.empty()) {
    err << "no device named " << printable(named) << " nearby or known to this device";
    // With no candidates at all, there is nothing to list, so the wait hint is given instead.
    if (candidates.empty()) {
      err << "; none is nearby now (one is nearby while it waits with `ferrovane receive --wait` behind this "
             "computer's internet address or on its network)"
          << std::endl;
      return std::nullopt;
    }
    err << "; --to takes any of these names:" << std::endl;
    for (const auto& device : candidates) err << "  " << namesOf(device) << std::endl;
    return std::nullopt;
  }
  // Several matches give no target; each is listed with its id so the person can pass the id to
  // --to.
  if (matches.size() > 1) {
    err << "several devices are named " << printable(named) << ": name one by its id:";
    for (const auto& device : matches)
      err << " " << printable(deviceLabel(device)) << " " << printable(device.deviceId().value_or("")) << ";";
    err << std::endl;
    return std::nullopt;
  }
  // A single match is still refused when it has no push id.
  if (!matches.front().hasPushId()) {
    err << printable(deviceLabel(matches.front())) << " cannot be reached by a push" << std::endl;
    return std::nullopt;
  }
  return matches.front();
}

bool pushTargetTrusted(const PeerDeviceInfo& target, const CommandOptions& options, std::ostream& err) {
  const std::string label = printable(deviceLabel(target));
  const DeviceKeyCheck check =
      checkDeviceKey(target, options.acceptNewDeviceKey ? NewDeviceKey::Accept : NewDeviceKey::Refuse);
  switch (check.outcome) {
    case DeviceKeyCheck::Outcome::Trusted: return true;
    case DeviceKeyCheck::Outcome::KeyChanged:
      err << "the key of " << label << " is not the one it had when this device first pushed to it; nothing was sent\n"
          << "  the key it had:     " << check.pinnedFingerprint << "\n"
          << "  the key it has now: " << check.offeredFingerprint << "\n"
          << "ask its owner to read out its fingerprint (`ferrovane fingerprint` there); if it is the new one, "
             "send again with --accept-new-key"
          << std::endl;
      return false;
    case DeviceKeyCheck::Outcome::NoKey:
      err << label
          << " tells no key to open an encrypted key with (an older version): give its owner the link "
             "yourself, or push with --plain"
          << std::endl;
      return false;
    // Failed leaves the switch for the generic message with `check.failure`; a value outside the
    // enum reaches it too.
    case DeviceKeyCheck::Outcome::Failed: break;
  }
  err << "cannot check the key of " << label << ": " << printable(check.failure) << std::endl;
  return false;
}

}  // namespace fv::command
