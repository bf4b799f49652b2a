/*
 * Turns a key offer's notification fields into a dictionary and back, and joins a sender's profile
 * and device names into one text. Reading back walks pairs of field name and member pointer,
 * copies each text in turn and gives up on the first field that is missing or not a string.
 */
#include "transfer/push/PushKeyUserInfo.h"

#include "platform/core/Format.h"

namespace fv {

platform::Dictionary PushKeyUserInfo::toDictionary() const {
  return {{kSource, source}, {kKey, key}, {kFrom, from}, {kFileCount, fileCount}, {kFileSize, fileSize}};
}

std::optional<PushKeyUserInfo> PushKeyUserInfo::fromDictionary(const platform::Dictionary& userInfo) {
  PushKeyUserInfo info;
  for (auto [name, field] : {std::pair{kKey, &info.key}, std::pair{kFrom, &info.from},
                             std::pair{kFileCount, &info.fileCount}, std::pair{kFileSize, &info.fileSize}}) {
    const platform::Value* value = userInfo.find(name);
    if (!value || !value->isString()) return std::nullopt;
    *field = value->asString();
  }
  return info;
}

std::string keySenderText(const platform::OptionalText& profileName, const platform::OptionalText& deviceName,
                          const std::string& fallback) {
  const bool hasProfile = profileName && !profileName->empty();
  const bool hasDevice = deviceName && !deviceName->empty();
  // Example: "Ann" and "Pad" give "Ann (Pad)"; an empty profile name with "Pad" gives "Pad", and
  // two empty names give `fallback`.
  if (hasProfile && hasDevice) return platform::format("%@ (%@)", *profileName, *deviceName);
  if (hasProfile) return *profileName;
  if (hasDevice) return *deviceName;
  return fallback;
}

}  // namespace fv
