#pragma once
// DefaultValue is the options object every engine task reads its settings and
// the device's credentials from. A task installs a fresh one when it is made,
// so it runs with the engine's defaults unless its creator installs another;
// the application subclasses it to answer from its preferences. It is also
// the one channel by which new device credentials travel back: the login
// step calls setDeviceAuth() when the server assigned new ones.
//
// Every answer is read afresh when a task needs it; a subclass may change its
// answers between tasks. An absent text (std::nullopt) means "none".

#include <optional>
#include <string>
#include <string_view>

#include "platform/core/OptionalText.h"
#include "platform/core/Result.h"
#include "platform/core/Url.h"

namespace fv {

using platform::OptionalText;

class DefaultValue {
 public:
  DefaultValue() = default;
  virtual ~DefaultValue() = default;
  DefaultValue(const DefaultValue&) = delete;
  DefaultValue& operator=(const DefaultValue&) = delete;

  // Keys of digits and letters instead of digits only.
  virtual bool isMixNumNAlphOfSecureKey() const { return false; }
  // Seconds a key for devices stays valid.
  virtual int getTimeout() const { return 1800; }
  // Seconds files parked on the server stay there.
  virtual int getSaveToServerTimeout() const { return 43200; }
  // A received file takes a free numbered name instead of an existing one's.
  virtual bool isRenameOfDuplicated() const { return true; }
  virtual bool isPreserveOriginalTimeStamp() const { return true; }
  // Directory for received files: the sandbox's Documents directory.
  virtual OptionalText getDownloadPath() const;
  virtual OptionalText getRegion() const { return std::nullopt; }
  // Base URL of the key server's API, ending in "/api/v1/".
  virtual OptionalText getApiServer() const;
  // The same as the tasks take it (parseApiServer); nullopt when the options
  // name none. Options that keep the URL parsed answer it as it is.
  virtual std::optional<platform::Result<platform::Url>> getApiServerUrl() const;
  virtual OptionalText getPushId() const { return std::nullopt; }
  // The invitation this device registers with (a server that requires one
  // lets only invited devices make keys); a secret, never logged.
  virtual OptionalText getInvitation() const { return std::nullopt; }
  // This device's X25519 public key (b64u of 32 bytes), told to the server
  // at registration and with every device/update, so that a device that
  // pushes a key can seal the key's secret to it; none: the device tells
  // no key and receives pushed encrypted keys it cannot open.
  virtual OptionalText getDevicePublicKey() const { return std::nullopt; }
  virtual OptionalText getProfileName() const { return std::nullopt; }
  virtual OptionalText getDeviceId() const { return deviceId_; }
  virtual OptionalText getDevicePassword() const { return devicePassword_; }
  virtual void setDeviceAuth(const OptionalText& deviceId, const OptionalText& password);
  // 1 selects the "lumo" user login, 2 "plaza", any other value "microblog".
  virtual int getLoginType() const { return 0; }
  virtual OptionalText getLoginId() const { return std::nullopt; }
  virtual OptionalText getLoginToken() const { return std::nullopt; }

  // The built-in API base, used when nothing else is configured.
  static constexpr const char* kDefaultApiServer = "https://keys.ferrovane.io/api/v1/";

  // An API base the tasks can use: an http or https URL (the scheme in any
  // case) with a host. A format error for anything else.
  static platform::Result<platform::Url> parseApiServer(std::string_view text);

 private:
  OptionalText deviceId_;
  OptionalText devicePassword_;
};

}  // namespace fv
