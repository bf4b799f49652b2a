#pragma once
// The application's resources in the main bundle: the English strings
// table of the screens, completed with the texts of the transfer services
// (so that their alerts and notifications read in English), the directory
// of the drawn icons and pages, and the information dictionary the
// application ships (its configuration: hosts, ids and addresses of the
// services it uses). A deployment then lays its own settings over the
// shipped ones. Called once at start-up, before the application launches.
// Main thread.
//
// Easy to get wrong: the libraries read several settings once and keep them,
// so the deployment's files must be applied before anything is launched.

#include <optional>
#include <string>

#include "platform/core/Result.h"
#include "platform/core/Value.h"

namespace fv {

// The deployment's own settings file in the sandbox's Library directory.
inline constexpr const char* kDeploymentConfigurationFile = "ferrovane.plist";

// The screens' table with the transfer services' texts added under the keys
// it does not have.
platform::Dictionary mergedEnglishStrings(platform::Dictionary screens);

// Reads "Localizable.strings" (merged as above) and "Info.plist" of
// `directory` into the main bundle and makes `directory` the bundle's
// resource directory. Both files are read before the bundle changes: on an
// error nothing is set.
platform::Status loadApplicationResources(const std::string& directory);

// Lays the deployment's settings over the shipped ones: the entries of the
// sandbox's Library/ferrovane.plist when there is one, then those of
// `configFile` when given, each entry replacing the one of its key. Each
// file is a property list (XML or binary) holding a dictionary. All are read
// before the bundle changes, so a bad file changes nothing; the error names
// it. Logs which keys each file set, never their values.
platform::Status applyDeploymentConfiguration(const std::optional<std::string>& configFile);

}  // namespace fv
