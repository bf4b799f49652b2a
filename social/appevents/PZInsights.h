#pragma once
// PZInsights is the older class-level face of app events: the app version
// and the purchase, conversion-pixel and flush calls, each forwarded to
// PZSettings or PZAppEvents unchanged. Safe from any thread.

#include <memory>
#include <optional>
#include <string>

#include "platform/core/Value.h"
#include "social/appevents/PZAppEvents.h"

namespace fv {

class PZSession;

class PZInsights {
 public:
  PZInsights() = delete;

  static std::optional<std::string> appVersion();
  static void setAppVersion(std::optional<std::string> version);

  static void logPurchase(double purchaseAmount, const std::string& currency);
  static void logPurchase(double purchaseAmount, const std::string& currency,
                          std::optional<platform::Dictionary> parameters);
  static void logPurchase(double purchaseAmount, const std::string& currency,
                          std::optional<platform::Dictionary> parameters, std::shared_ptr<PZSession> session);
  static void logConversionPixel(std::optional<std::string> pixelID, double valueOfPixel);
  static void logConversionPixel(std::optional<std::string> pixelID, double valueOfPixel,
                                 std::shared_ptr<PZSession> session);

  static PZAppEventsFlushBehavior flushBehavior();
  static void setFlushBehavior(PZAppEventsFlushBehavior behavior);
  static void flush();
};

}  // namespace fv
