/*
 * Gives a settings record made without an app ID the settings' default app ID.
 */
#include "social/base/PZFetchedAppSettings.h"

#include "social/base/PZSettings.h"

namespace fv {

PZFetchedAppSettings::PZFetchedAppSettings(std::optional<std::string> appID)
    : appID_(appID ? std::move(appID) : PZSettings::defaultAppID()) {}

}  // namespace fv
