#pragma once
// PlazaApp stands in for the social network's own application on the
// device: while it is installed at some protocol versions, the platform's
// application can open its call URLs ("pzapi<version>://dialog/<method>?...")
// and it receives each one, records it and answers by its script with a
// reply URL in the caller's scheme ("pz<app id><suffix>://bridge/<method>?"),
// sealed under the master key the call carried (PlazaEnvelope) unless the
// script says otherwise. No installed version means not installed.
//
// Threads: the main thread. Calls arrive on the main run loop a turn after
// they were opened; replies are handed to `deliver` at once.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Url.h"
#include "platform/core/Value.h"

namespace fvtest {

class PlazaApp {
 public:
  enum class Answer {
    Reply,           // the results (or error) below, sealed
    Cancel,          // the user cancelled: {"completionGesture": "cancel"}, sealed
    NoAnswer,        // the user went back without answering
    PlainReply,      // the reply without its envelope
    OtherSource,     // sealed, but delivered as if another application sent it
    TamperedReply,   // sealed, then one byte of the envelope changed
  };

  struct Script {
    Answer answer = Answer::Reply;
    // "method_results" of the reply; for "auth3" use loginResults().
    platform::Dictionary results;
    // "error" of the reply's bridge arguments, when set.
    std::optional<platform::Dictionary> error;
    // Answers for this action ID instead of the call's.
    std::optional<std::string> actionID;
  };

  struct ReceivedCall {
    std::string url;
    std::string version;
    std::string method;
    platform::Dictionary query;        // the call URL's parameters
    platform::Dictionary bridgeArgs;   // "bridge_args", decoded
    platform::Dictionary methodArgs;   // "method_args", decoded
  };

  // The reply: URL and the source application it comes from.
  using Deliver = std::function<void(const platform::Url& url, const std::string& sourceApplication)>;

  // Installs the application at these versions (handlers of their schemes).
  explicit PlazaApp(std::vector<std::string> versions);
  ~PlazaApp();
  PlazaApp(const PlazaApp&) = delete;
  PlazaApp& operator=(const PlazaApp&) = delete;

  // Replaces the installed versions; none uninstalls.
  void setInstalledVersions(std::vector<std::string> versions);
  // The answer to the next calls (until changed).
  void setScript(Script script) { script_ = std::move(script); }
  // Where replies go; the platform application's openURLFromOutside unless set.
  void setDeliver(Deliver deliver) { deliver_ = std::move(deliver); }
  // The bundle ID the reply's signed data names; the main bundle's unless set.
  void setCallerBundleID(std::string bundleID) { callerBundleID_ = std::move(bundleID); }

  const std::vector<ReceivedCall>& calls() const { return calls_; }
  // The replies sent, in order.
  const std::vector<std::string>& replies() const { return replies_; }

  // "auth3" results: token, expiry in seconds since 1970 (text) and the
  // granted permissions (an array).
  static platform::Dictionary loginResults(const std::string& token, long long expires,
                                           const std::vector<std::string>& permissions);

 private:
  void receive(const platform::Url& url);

  std::vector<std::string> versions_;
  Script script_;
  Deliver deliver_;
  std::optional<std::string> callerBundleID_;
  std::vector<ReceivedCall> calls_;
  std::vector<std::string> replies_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace fvtest
