#pragma once
// PushKeyUserInfo is the user info of the local notification that offers a
// pushed key: who sends how many files of what size under which key, all as
// texts, so that the notification can be read back when it is opened. A
// value.
//
// Easy to get wrong: a user info read back comes from outside this process
// (a notification may be made by anyone): fromDictionary() takes the four
// members that matter only when each is a text, and never looks at
// "asource".

#include <optional>
#include <string>

#include "platform/core/OptionalText.h"
#include "platform/core/Value.h"

namespace fv {

struct PushKeyUserInfo {
  static constexpr const char* kSource = "asource";
  static constexpr const char* kKey = "akey";
  static constexpr const char* kFrom = "afrom";
  static constexpr const char* kFileCount = "afilecount";
  static constexpr const char* kFileSize = "afilesize";
  // In a push's payload only (never in a notification's user info): an
  // encrypted key's link secret sealed to this device, as data.
  static constexpr const char* kSealed = "asealed";
  // The value of "asource" in every key offer.
  static constexpr const char* kPushKeySource = "pushkey";

  std::string source = kPushKeySource;
  std::string key;
  std::string from;
  // Decimal ("%d").
  std::string fileCount;
  // Display text of the total size (Utils::getStringFileSize).
  std::string fileSize;

  platform::Dictionary toDictionary() const;
  // The key, sender, count and size of `userInfo` when each is there as a
  // text; none otherwise. The source is set to "pushkey" whatever was there.
  static std::optional<PushKeyUserInfo> fromDictionary(const platform::Dictionary& userInfo);

  friend bool operator==(const PushKeyUserInfo&, const PushKeyUserInfo&) = default;
};

// The fallback sender texts: in the notification, and in the question
// before a push.
inline constexpr const char* kUnknownSenderText = "unknown device";
inline constexpr const char* kUnknownPushTargetText = "<Unknown Device>";

// Who a key comes from (or goes to) as one text: "profile (device)" with
// both names, the one name there is, else `fallback`. An empty name counts
// as none.
std::string keySenderText(const platform::OptionalText& profileName, const platform::OptionalText& deviceName,
                          const std::string& fallback);

}  // namespace fv
