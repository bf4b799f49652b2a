#pragma once
// PZAppEvents records named application events (with an optional value to
// sum and parameters) for upload to the social network, and flushes them.
// These are the class operations that the insights facade and the client's
// own views, dialogs and session call.
//
// Until events are buffered and uploaded, every call is recorded, in order
// and with its arguments, and recordedCalls() answers the most recent
// kRecordLimit of them; the flush behaviour is kept, and the event-usage
// limit forwards to PZSettings. Safe from any thread.

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Value.h"

namespace fv {

class PZSession;

enum class PZAppEventsFlushBehavior { Auto = 0, ExplicitOnly = 1 };

class PZAppEvents {
 public:
  PZAppEvents() = delete;

  static void logEvent(const std::string& eventName);
  static void logEvent(const std::string& eventName, double valueToSum);
  static void logEvent(const std::string& eventName, const platform::Dictionary& parameters);
  static void logEvent(const std::string& eventName, double valueToSum, const platform::Dictionary& parameters);
  static void logEvent(const std::string& eventName, std::optional<double> valueToSum,
                       std::optional<platform::Dictionary> parameters, std::shared_ptr<PZSession> session);
  static void logImplicitEvent(const std::string& eventName, std::optional<double> valueToSum,
                               std::optional<platform::Dictionary> parameters, std::shared_ptr<PZSession> session);

  static void logPurchase(double purchaseAmount, const std::string& currency);
  static void logPurchase(double purchaseAmount, const std::string& currency, const platform::Dictionary& parameters);
  static void logPurchase(double purchaseAmount, const std::string& currency,
                          std::optional<platform::Dictionary> parameters, std::shared_ptr<PZSession> session);
  static void logConversionPixel(std::optional<std::string> pixelID, double valueOfPixel,
                                 std::shared_ptr<PZSession> session);

  // The install ping, then the event "pz_mobile_activate_app".
  static void activateApp();

  static PZAppEventsFlushBehavior flushBehavior();
  static void setFlushBehavior(PZAppEventsFlushBehavior behavior);
  static void flush();

  static bool limitEventUsage();
  static void setLimitEventUsage(bool limit);

  struct Call {
    std::string operation;
    // Name, value to sum or null, parameters or null (per operation).
    platform::Array arguments;
    std::shared_ptr<PZSession> session;
  };
  static constexpr std::size_t kRecordLimit = 256;
  static std::vector<Call> recordedCalls();
  // Forgets the calls and puts the flush behaviour back. For tests.
  static void reset();
};

}  // namespace fv
