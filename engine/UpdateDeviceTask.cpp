/*
 * Refreshes this device's record with one "device/update" request and decides from the reply
 * whether the app must be updated. updateServer records the local "app_version" before sending, so
 * that didReceivedData can compare it with the reply's "required_version". When both are present,
 * that comparison overrides "need_update".
 */
#include "engine/UpdateDeviceTask.h"

#include <algorithm>
#include <vector>

#include "engine/DeviceInfo.h"
#include "engine/KeyServerWire.h"
#include "engine/TaskState.h"
#include "platform/core/Strings.h"

namespace fv {

namespace {

std::vector<std::string> versionNumbers(std::string_view version) {
  // Letters and other marks are dropped before splitting, so "2.1b3" becomes "2.13" and its
  // numbers are 2 and 13.
  std::string kept;
  std::copy_if(version.begin(), version.end(), std::back_inserter(kept),
               [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
  return platform::split(kept, ".");
}

// Compares two texts of digits by value, whatever their length: leading
// zeros are ignored, and then the longer is the larger.
int compareNumbers(std::string_view a, std::string_view b) {
  auto significant = [](std::string_view digits) {
    // An all-zero number ("0", "000") becomes empty, so it equals an empty number.
    const auto first = digits.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view() : digits.substr(first);
  };
  a = significant(a);
  b = significant(b);
  // Once leading zeros are gone, the longer digit text is the larger value; nothing is converted
  // to an integer, so numbers too long for one still compare.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  // At equal length, character order is numeric order: "29" against "31" gives -1.
  const int order = a.compare(b);
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

}  // namespace

int UpdateDeviceTask::compareVersion(std::string_view a, std::string_view b) {
  const auto left = versionNumbers(a);
  const auto right = versionNumbers(b);
  const size_t shared = std::min(left.size(), right.size());
  // Numbers that differ only in their spelling ("01" and "1") are equal:
  // the walk goes on past them to the next pair.
  for (size_t i = 0; i < shared; ++i)
    if (int order = compareNumbers(left[i], right[i]); order != 0) return order;
  if (left.size() == right.size()) return 0;
  return left.size() < right.size() ? -1 : 1;
}

void UpdateDeviceTask::updateServer() {
  platform::Dictionary body;
  if (auto profileName = optionValues()->getProfileName()) body.set("profile_name", *profileName);
  if (auto pushId = optionValues()->getPushId()) body.set("push_id", *pushId);
  if (auto publicKey = optionValues()->getDevicePublicKey()) body.set("public_key", *publicKey);
  auto device = DeviceInfo::getInstance();
  // Kept from the dictionary sent with the request, so the reply is judged against the version
  // actually reported.
  localVersion_ = textMember(device->toDictionary(), "app_version");
  getServerJsonData("device/update", body, {device});
}

void UpdateDeviceTask::didReceivedData(const platform::Value& jsonData) {
  needUpdate_ = boolMember(jsonData, "need_update");
  const OptionalText requiredVersion = textMember(jsonData, "required_version");
  // Only an older local version (-1) requires an update; an equal or newer one clears a
  // "need_update" of true.
  if (localVersion_ && requiredVersion) needUpdate_ = compareVersion(*localVersion_, *requiredVersion) == -1;
  message_ = textMember(jsonData, "update_message");
  // message_ is already set here, so a caller handling the error can read the server's reason.
  if (needUpdate_) {
    exitWithError(DetailedState::ErrorNeedUpdate);
    return;
  }
  progress(TaskState::Finished, DetailedState::FinishedSuccess);
}

}  // namespace fv
