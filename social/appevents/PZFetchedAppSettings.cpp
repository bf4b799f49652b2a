/*
 * Builds fetched app settings for the given app ID, or for PZSettings::defaultAppID() when no ID
 * is given.
 */
#include "social/appevents/PZFetchedAppSettings.h"

#include "social/PZSettings.h"

namespace fv {

PZFetchedAppSettings::PZFetchedAppSettings(std::optional<std::string> appID)
    : appID_(appID ? std::move(appID) : PZSettings::defaultAppID()) {}

}  // namespace fv
