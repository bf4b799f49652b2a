#pragma once
// PrefManager reads and writes the application's general settings, small
// entries of the current sandbox's preferences under short keys, and answers
// the fixed settings that have no entry. Class methods only; every getter
// reads the preferences afresh, so a change made on a settings screen reaches
// the next engine task without further steps, and every setter synchronizes
// the preferences after writing. Safe from any thread.
//
// Easy to get wrong: a stored duration outside its allowed set reads as the
// default, and the YES-default switches read YES until they are written.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/core/OptionalText.h"

namespace fv {

using platform::OptionalText;

class PrefManager {
 public:
  PrefManager() = delete;

  static constexpr const char* kProfileNameKey = "kPN";
  static constexpr const char* kMixNumNAlphKey = "kMNAOSK";
  static constexpr const char* kTimeoutKey = "kT";
  static constexpr const char* kFileStorageTimeKey = "kFSTOS";
  static constexpr const char* kSaveToAlbumKey = "kSTA";
  static constexpr const char* kRegionKey = "kR_1";
  static constexpr const char* kApiServerKey = "kAS_1";
  static constexpr const char* kStartupKeyHelpKey = "kSKHE";
  static constexpr const char* kShowAlertUploadToServerKey = "kSAUTS";

  static constexpr std::uint64_t kDefaultTimeout = 600000;
  static constexpr std::uint64_t kDefaultFileStorageTime = 86400000;

  // The stored name; else the signed-in account's name; else the device's.
  static std::string getProfileName();
  // An empty (or absent) name removes the entry.
  static void setProfileName(const OptionalText& name);

  static bool isMixNumNAlphOfSecureKey();
  static void setMixNumNAlphOfSecureKey(bool mix);
  static bool isOnlyNumberOfSecureKey() { return !isMixNumNAlphOfSecureKey(); }

  // Key lifetime in milliseconds: 300000, 600000 or 1800000.
  static std::uint64_t getTimeout();
  static void setTimeout(std::uint64_t milliseconds);
  static std::string getTimeoutString();

  // Time files stay parked on the server, in milliseconds: 43200000,
  // 86400000 or 172800000.
  static std::uint64_t getFileStorageTimeOnServer();
  static void setFileStorageTimeOnServer(std::uint64_t milliseconds);
  static std::string getFileStorageTimeOnServerString();

  static bool isSaveToAlbum();
  static void setSaveToAlbum(bool save);

  // "auto" first, "random" last.
  static const std::vector<std::string>& getRegionList();
  // None when no region is stored or it is "auto".
  static OptionalText getRegionValue();
  static std::string getRegionText();
  static void setRegion(const OptionalText& region);

  // Production, test and development key servers, each ending in "/api/v1/".
  static const std::vector<std::string>& getApiServerList();
  static std::string getApiServer();
  static void setApiServer(const std::string& url);

  static bool isEnableStartupKeyHelp();
  static void setEnableStartupKeyHelp(bool enable);
  static bool isShowAlertUploadToServer();
  static void setShowAlertUploadToServer(bool show);

  static bool isRenameOfDuplicated() { return true; }
  static bool isOverwriteOfDuplicated() { return !isRenameOfDuplicated(); }
  static bool isPreserveOriginalTimeStamp() { return true; }
  static bool isModifyTimeStampByDownloadedTime() { return !isPreserveOriginalTimeStamp(); }
  static bool isEnableDebug() { return false; }

  static std::string getDownloadPath();
  static std::string getWebServer();
  // The bundle's short version followed by its version postfix.
  static std::string getVersion();
  static std::string getBuild();
};

}  // namespace fv
