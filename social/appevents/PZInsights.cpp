/*
 * Passes each PZInsights static call through unchanged: the app version goes to PZSettings, and
 * purchases, conversion pixels, flush behaviour and flushing go to PZAppEvents. The shorter
 * logPurchase and logConversionPixel overloads fill in their missing arguments and then call the
 * longest overload. As a result, only the longest overload of each calls PZAppEvents.
 */
#include "social/appevents/PZInsights.h"

#include "social/base/PZSettings.h"

namespace fv {

std::optional<std::string> PZInsights::appVersion() { return PZSettings::appVersion(); }

void PZInsights::setAppVersion(std::optional<std::string> version) { PZSettings::setAppVersion(std::move(version)); }

void PZInsights::logPurchase(double purchaseAmount, const std::string& currency) {
  // No parameters are given; the next overload then adds a null session.
  logPurchase(purchaseAmount, currency, std::nullopt);
}

void PZInsights::logPurchase(double purchaseAmount, const std::string& currency,
                             std::optional<platform::Dictionary> parameters) {
  logPurchase(purchaseAmount, currency, std::move(parameters), nullptr);
}

void PZInsights::logPurchase(double purchaseAmount, const std::string& currency,
                             std::optional<platform::Dictionary> parameters, std::shared_ptr<PZSession> session) {
  PZAppEvents::logPurchase(purchaseAmount, currency, std::move(parameters), std::move(session));
}

void PZInsights::logConversionPixel(std::optional<std::string> pixelID, double valueOfPixel) {
  // A null session is passed on, and PZAppEvents decides what that means.
  logConversionPixel(std::move(pixelID), valueOfPixel, nullptr);
}

void PZInsights::logConversionPixel(std::optional<std::string> pixelID, double valueOfPixel,
                                    std::shared_ptr<PZSession> session) {
  PZAppEvents::logConversionPixel(std::move(pixelID), valueOfPixel, std::move(session));
}

PZAppEventsFlushBehavior PZInsights::flushBehavior() { return PZAppEvents::flushBehavior(); }

void PZInsights::setFlushBehavior(PZAppEventsFlushBehavior behavior) { PZAppEvents::setFlushBehavior(behavior); }

void PZInsights::flush() { PZAppEvents::flush(); }

}  // namespace fv
