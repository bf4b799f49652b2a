#include "ui/ApplicationResources.h"

#include <sys/stat.h>

#include <optional>
#include <utility>
#include <vector>

#include "platform/core/Error.h"
#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/core/Strings.h"
#include "platform/core/Try.h"
#include "platform/device/Bundle.h"
#include "platform/storage/FileManager.h"
#include "platform/storage/PropertyList.h"
#include "platform/storage/Sandbox.h"
#include "transfer/base/TransferStrings.h"

namespace fv {

platform::Dictionary mergedEnglishStrings(platform::Dictionary screens) {
  for (const auto& [key, text] : transferEnglishStrings())
    if (!screens.find(key)) screens.set(key, text);
  return screens;
}

platform::Status loadApplicationResources(const std::string& directory) {
  const auto table = FERRO_TRY(platform::PropertyList::readFile(directory + "/" + platform::kBundleStringsTableFile));
  if (!table.isDictionary())
    return platform::Error("fv.ApplicationResources", 1,
                           {{"NSLocalizedDescription", "the strings table is not a dictionary"}});
  auto info = FERRO_TRY(platform::Bundle::readInfoFile(directory + "/" + platform::kBundleInfoFile));
  platform::Bundle& bundle = platform::Bundle::main();
  bundle.setLocalizedStrings(mergedEnglishStrings(table.asDictionary()));
  bundle.setInfoDictionary(std::move(info));
  bundle.clearMissingInfoKeys();
  bundle.setResourceDirectory(directory);
  return platform::Status();
}

namespace {

platform::Error configurationError(const std::string& file, const std::string& reason) {
  return platform::Error("fv.ApplicationResources", 2,
                         {{"NSLocalizedDescription", platform::format("configuration file \"%@\": %@", file, reason)},
                          {"NSFilePath", file}});
}

// Reading a FIFO or a device would block, or never end: only a regular file
// (or a link to one) is read. A file that is not there is left to the
// reader, whose error says so.
std::optional<platform::Error> refuseUnlessRegular(const std::string& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0 || S_ISREG(info.st_mode)) return std::nullopt;
  return configurationError(file, "not a regular file");
}

// Numbers are one kind whatever their width.
bool sameKind(const platform::Value& a, const platform::Value& b) {
  const auto kind = [](const platform::Value& v) {
    return v.isDouble() ? platform::Value::Type::Int : v.type();
  };
  return kind(a) == kind(b);
}

// An entry the application ships must keep the kind it ships with: a number
// where an address is read would otherwise be taken silently as no address.
std::optional<platform::Error> refuseWrongKinds(const std::string& file, const platform::Dictionary& entries,
                                                const platform::Dictionary& shipped) {
  for (const auto& [key, value] : entries) {
    const platform::Value* expected = shipped.find(key);
    if (expected && !sameKind(*expected, value))
      return configurationError(file, platform::format("%@ holds a value of kind %@ where %@ is expected", key,
                                                       std::string(platform::typeName(value.type())),
                                                       std::string(platform::typeName(expected->type()))));
  }
  return std::nullopt;
}

}  // namespace

platform::Status applyDeploymentConfiguration(const std::optional<std::string>& configFile) {
  std::vector<std::string> files;
  // Only looked at: asking the sandbox for its Library would create the home
  // before the configuration is accepted.
  const std::string inSandbox =
      platform::Sandbox::current()->homeDirectory() + "/Library/" + kDeploymentConfigurationFile;
  if (platform::FileManager::fileExists(inSandbox)) files.push_back(inSandbox);
  if (configFile) files.push_back(*configFile);

  const platform::Dictionary shipped = platform::Bundle::main().infoDictionary();
  std::vector<std::pair<std::string, platform::Dictionary>> layers;
  for (const auto& file : files) {
    if (auto refused = refuseUnlessRegular(file)) return *refused;
    auto read = FERRO_TRY(platform::Bundle::readInfoFile(file));
    if (auto refused = refuseWrongKinds(file, read, shipped)) return *refused;
    layers.emplace_back(file, std::move(read));
  }
  for (const auto& [file, entries] : layers) {
    platform::Bundle::main().addInfoEntries(entries);
    platform::logf("Configuration: %@ sets %@", file,
                   entries.keys().empty() ? std::string("nothing") : platform::join(entries.keys(), ", "));
  }
  return platform::Status();
}

}  // namespace fv
