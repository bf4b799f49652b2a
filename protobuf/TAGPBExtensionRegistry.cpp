#include "protobuf/TAGPBExtensionRegistry.h"

#include "protobuf/TAGPBExtensionField.h"

namespace fv {

void TAGPBExtensionRegistry::addExtension(const TAGPBExtensionField* extension) {
  if (!extension) return;
  classMap_[&extension->containingClass()][extension->fieldNumber()] = extension;
}

void TAGPBExtensionRegistry::addExtensions(const TAGPBExtensionRegistry* registry) {
  if (!registry || registry == this) return;
  for (const auto& [containingType, numbers] : registry->classMap_) {
    NumberMap& mine = classMap_[containingType];
    for (const auto& [number, extension] : numbers) mine[number] = extension;
  }
}

const TAGPBExtensionField* TAGPBExtensionRegistry::getExtension(const TAGPBDescriptor& containingType,
                                                                std::int32_t fieldNumber) const {
  auto numbers = classMap_.find(&containingType.messageClass());
  if (numbers == classMap_.end()) return nullptr;
  auto found = numbers->second.find(fieldNumber);
  return found == numbers->second.end() ? nullptr : found->second;
}

}  // namespace fv
