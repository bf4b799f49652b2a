#pragma once
// PZAppBridge carries native dialogs to the social network's application
// and their answers back. A call goes out as a URL in the application's
// scheme ("pzapi<version>://dialog/<method>?...") carrying this
// application's master key; the answer comes back as a URL in this
// application's own scheme with host "bridge", normally sealed in a PZCrypto
// envelope under that key, and is matched to the pending call by its action
// ID. The session hands the bridge every URL that is not a login callback
// and every return to the foreground; the user who did not answer in the
// other application makes the pending calls fail with code 11.
//
// Threads: the main thread. Sending is always queued onto the main queue;
// handlers run there.
//
// Easy to get wrong: anything can open a URL in this application's scheme.
// A login answer counts only when sealed under our key and for a call we
// still wait for; unsealed answers can never name a pasteboard; the master
// key lives in the secure store and call URLs are never logged.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Error.h"
#include "platform/core/Url.h"
#include "platform/core/Value.h"
#include "social/session/PZAppCall.h"
#include "social/session/PZDialogServices.h"

namespace fv {

class PZSession;

// Versions of the call protocol, oldest first.
inline constexpr const char* kPZAppBridgeVersions[] = {"20130214", "20130410", "20130702", "20131010", "20131219"};

// Where the values of a reply may come from: an answer that was not sealed
// under our key may not name pasteboards.
enum class PZAppBridgeReplyTrust { Sealed, Unsealed };

// Turns data and images in a call's arguments into JSON-ready values
// (Base64 inline) and back.
class PZAppBridgeTypeToJSONConverter {
 public:
  // Nesting deeper than this is refused (converting, and reading replies).
  static constexpr int kMaxDepth = 32;
  // A pasteboard a reply names is read only up to this size.
  static constexpr std::size_t kMaxPasteboardBytes = 16u << 20;

  // Nothing when nested too deep.
  std::optional<platform::Dictionary> jsonDictionaryFromDictionaryWithAppBridgeTypes(
      const platform::Dictionary& dictionary);
  // Nothing when nested too deep.
  std::optional<platform::Dictionary> dictionaryWithAppBridgeTypesFromJSONDictionary(
      const platform::Dictionary& dictionary, PZAppBridgeReplyTrust trust);
  // The data or image a JSON-ready value stands for; null when it has none.
  static platform::Value appBridgeTypeFromJSON(const platform::Dictionary& value, PZAppBridgeReplyTrust trust);
  platform::Dictionary jsonFromData(const platform::Bytes& data, const std::string& tag);
  // Pasteboards made by the last conversion to JSON.
  const std::vector<std::string>& createdPasteboardNames() const { return createdPasteboardNames_; }

 private:
  std::optional<platform::Value> toJSON(const platform::Value& value, int depth);
  std::optional<platform::Value> fromJSON(const platform::Value& value, PZAppBridgeReplyTrust trust, int depth);

  std::vector<std::string> createdPasteboardNames_;
};

class PZAppBridge : public PZSessionAppBridge, public std::enable_shared_from_this<PZAppBridge> {
 public:
  // The bridge of the dialog services in place (the process's own bridge
  // unless tests installed another; nothing when that one is not a
  // PZAppBridge). The process's bridge raises the
  // invalid-operation exception when made without a default app ID.
  static std::shared_ptr<PZAppBridge> sharedInstance();
  // The process's own bridge, made on first use.
  static std::shared_ptr<PZAppBridge> processBridge();
  // Drops the process's bridge with its pending calls. For tests.
  static void reset();

  virtual ~PZAppBridge() = default;
  PZAppBridge(const PZAppBridge&) = delete;
  PZAppBridge& operator=(const PZAppBridge&) = delete;

  // Queues the call's sending onto the main queue and returns at once.
  // An invalid call, one without dialog data or without a version is
  // dropped without calling the handler; failures to send reach the handler
  // as code 7.
  void dispatchDialogAppCall(std::shared_ptr<PZAppCall> call, std::string version,
                             std::shared_ptr<PZSession> session, PZAppCallHandler handler);
  // A bridge reply (always taken), or an app link for the fallback handler.
  bool handleOpenURL(const platform::Url& url, const std::string& sourceApplication,
                     const std::shared_ptr<PZSession>& session, const PZAppCallHandler& fallbackHandler) override;
  // Every pending call fails with code 11.
  void handleDidBecomeActive() override;

  // The newest installed protocol version at or above `minVersion`.
  static std::optional<std::string> installedPZNativeAppVersionForMethod(const std::string& method,
                                                                        const std::string& minVersion);
  static std::string urlForMethod(const std::string& method, const std::optional<platform::Dictionary>& queryParams,
                                  const std::string& version);
  // The master key (made and stored when missing or when forced); nothing
  // when no key can be made.
  static std::optional<std::string> symmetricKeyAndForceRefresh(bool forceRefresh);
  // The image named by the bundle's primary icon files; null when none.
  static platform::Value appIconFromBundleInfo(const platform::Dictionary& info);
  // {"domain", "code", "user_info"}; nothing without a domain.
  static std::optional<platform::Error> errorFromDictionary(const platform::Value& value);

  // Calls waiting for an answer. For tests.
  std::size_t pendingCallCount() const { return pendingAppCalls_.size(); }

 protected:
  // No app ID needed: for stand-ins.
  PZAppBridge() = default;

 private:
  void performDialogAppCall(const std::shared_ptr<PZAppCall>& call, const std::string& version,
                            std::shared_ptr<PZSession> session, PZAppCallHandler handler);
  void trackAppCall(const std::shared_ptr<PZAppCall>& call, PZAppCallHandler handler);
  void stopTrackingCallWithID(const std::string& ID);
  std::optional<std::string> jsonStringFromDictionary(const platform::Dictionary& dictionary);
  std::optional<platform::Dictionary> dictionaryFromJSONString(const platform::Value& text,
                                                               PZAppBridgeReplyTrust trust);
  void savePasteboardNames(const std::vector<std::string>& names, const std::string& ID);
  void deletePasteboardsForAppCallID(const std::string& ID);
  std::optional<platform::Dictionary> decryptUrlQueryParams(const platform::Dictionary& params,
                                                            const std::string& method);
  bool processResponse(const platform::Dictionary& params, const std::string& method,
                       const std::shared_ptr<PZSession>& session, const PZAppCallHandler& fallbackHandler,
                       PZAppBridgeReplyTrust trust);
  static void invoke(const PZAppCallHandler& handler, const std::shared_ptr<PZAppCall>& call,
                     const std::string& message);

  std::map<std::string, std::shared_ptr<PZAppCall>> pendingAppCalls_;
  std::map<std::string, PZAppCallHandler> callbacks_;
  PZAppBridgeTypeToJSONConverter jsonConverter_;
  std::string appID_;
  std::string bundleID_;
  std::optional<std::string> appName_;
};

}  // namespace fv
