#include "ui/ApplicationResources.h"

#include "platform/core/Error.h"
#include "platform/device/Bundle.h"
#include "platform/storage/PropertyList.h"
#include "transfer/TransferStrings.h"

namespace fv {

platform::Dictionary mergedEnglishStrings(platform::Dictionary screens) {
  for (const auto& [key, text] : transferEnglishStrings())
    if (!screens.find(key)) screens.set(key, text);
  return screens;
}

platform::Status loadApplicationResources(const std::string& directory) {
  platform::Error error;
  const auto table = platform::PropertyList::readFile(directory + "/Localizable.strings", nullptr, &error);
  if (!table) return error;
  if (!table->isDictionary())
    return platform::Error("fv.ApplicationResources", 1,
                           {{"NSLocalizedDescription", "the strings table is not a dictionary"}});
  platform::Bundle::main().setLocalizedStrings(mergedEnglishStrings(table->asDictionary()));
  platform::Bundle::main().setResourceDirectory(directory);
  return platform::Status();
}

}  // namespace fv
