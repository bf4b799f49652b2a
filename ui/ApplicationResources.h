#pragma once
// The application's resources in the main bundle: the English strings
// table of the screens, completed with the texts of the transfer services
// (so that their alerts and notifications read in English), and the
// directory of the drawn icons. Called once at start-up, before the
// application launches. Main thread.

#include <string>

#include "platform/core/Result.h"
#include "platform/core/Value.h"

namespace fv {

// The screens' table with the transfer services' texts added under the keys
// it does not have.
platform::Dictionary mergedEnglishStrings(platform::Dictionary screens);

// Reads "Localizable.strings" of `directory` into the main bundle, merged
// as above, and makes `directory` the bundle's resource directory.
platform::Status loadApplicationResources(const std::string& directory);

}  // namespace fv
