#include "ui/ApplicationResources.h"

#include <utility>
#include <vector>

#include "platform/core/Error.h"
#include "platform/core/Log.h"
#include "platform/core/Strings.h"
#include "platform/device/Bundle.h"
#include "platform/storage/FileManager.h"
#include "platform/storage/PropertyList.h"
#include "platform/storage/Sandbox.h"
#include "transfer/TransferStrings.h"

namespace fv {

platform::Dictionary mergedEnglishStrings(platform::Dictionary screens) {
  for (const auto& [key, text] : transferEnglishStrings())
    if (!screens.find(key)) screens.set(key, text);
  return screens;
}

platform::Status loadApplicationResources(const std::string& directory) {
  platform::Error error;
  const auto table = platform::PropertyList::readFile(directory + "/" + platform::kBundleStringsTableFile, nullptr,
                                                      &error);
  if (!table) return error;
  if (!table->isDictionary())
    return platform::Error("fv.ApplicationResources", 1,
                           {{"NSLocalizedDescription", "the strings table is not a dictionary"}});
  auto info = platform::Bundle::readInfoFile(directory + "/" + platform::kBundleInfoFile);
  if (!info.ok()) return info.error();
  platform::Bundle& bundle = platform::Bundle::main();
  bundle.setLocalizedStrings(mergedEnglishStrings(table->asDictionary()));
  bundle.setInfoDictionary(std::move(info.value()));
  bundle.clearMissingInfoKeys();
  bundle.setResourceDirectory(directory);
  return platform::Status();
}

platform::Status applyDeploymentConfiguration(const std::optional<std::string>& configFile) {
  std::vector<std::string> files;
  const std::string inSandbox =
      platform::Sandbox::current()->libraryDirectory() + "/" + kDeploymentConfigurationFile;
  if (platform::FileManager::fileExists(inSandbox)) files.push_back(inSandbox);
  if (configFile) files.push_back(*configFile);

  std::vector<std::pair<std::string, platform::Dictionary>> layers;
  for (const auto& file : files) {
    auto read = platform::Bundle::readInfoFile(file);
    if (!read.ok()) return read.error();
    layers.emplace_back(file, std::move(read.value()));
  }
  for (const auto& [file, entries] : layers) {
    platform::Bundle::main().addInfoEntries(entries);
    platform::logf("Configuration: %@ sets %@", file,
                   entries.keys().empty() ? std::string("nothing") : platform::join(entries.keys(), ", "));
  }
  return platform::Status();
}

}  // namespace fv
