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
#include <string_view>
#include <vector>

#include "platform/core/OptionalText.h"
#include "platform/core/Result.h"
#include "platform/core/Url.h"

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
  // The invitation's entry in the secure store: "<API server>:inv".
  static constexpr const char* kInvitationSuffix = ":inv";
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
  // The same as the tasks take it (DefaultValue::parseApiServer), parsed
  // once for each text stored: what PrefValue hands the tasks.
  static platform::Result<platform::Url> getApiServerUrl();
  // Makes `url` the key server in use; the one way the settings screen,
  // the command and the other programs change it. It must be an http or
  // https URL with a host; a "/" is added when it does not end in one, so
  // that the request paths resolve below it. When it is not the server in
  // use, the process's login is dropped: its bearer token was made by the
  // former server and must not be shown to another one, which logs the
  // device in afresh. The device credentials are kept per server: the new
  // server's are loaded. Answers the URL as stored, or the error for an
  // unusable one, changing nothing then.
  static platform::Result<platform::Url> selectApiServer(std::string_view url);
  // Puts back the entry as it was stored before a selectApiServer (none:
  // the built-in server), with the same consequences.
  static void restoreApiServer(const OptionalText& stored);
  // The stored entry, written as it stands (tests that need a server of
  // their own or a bad one); a server in use changes through selectApiServer.
  static void setApiServer(const std::string& url);

  // The invitation this home gives the key server in use when its device
  // registers: a server that requires invitations lets only devices
  // registered with one make keys. A secret, kept per server in the secure
  // store as the device password is. Accepting another one than the one
  // kept forgets this home's device on that server, so that it registers
  // again with the invitation (one registered without may only receive);
  // the same one again changes nothing, unless `again` is always: a caller
  // the server refused for want of an invitation registers again with it
  // (a device registered where no invitation was asked for yet holds one
  // it was never invited by). An error for an empty text or when the secure
  // store refuses it.
  enum class Reregistration { forAnotherInvitation, always };
  static OptionalText getInvitation();
  static platform::Status acceptInvitation(std::string_view code,
                                           Reregistration again = Reregistration::forAnotherInvitation);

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
  // The key server's home page for browsers (where a key's link leads and
  // a typed key opens): the root of the API server in use, not a fixed host.
  static std::string getWebServer();
  // The home page of a server whose API base is `apiServer`
  // ("https://x/p/api/v1/" -> "https://x/p/").
  static std::string webRootOf(std::string_view apiServer);
  // The bundle's short version followed by its version postfix.
  static std::string getVersion();
  static std::string getBuild();
};

}  // namespace fv
