#include "protobuf/TAGPBRootObject.h"

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/core/Mutex.h"
#include "protobuf/TAGPBExtensionField.h"

namespace fv {

namespace {

// Never destroyed, so that lookups stay valid while static objects are
// destroyed.
struct GlobalExtensions {
  static GlobalExtensions& shared() {
    static GlobalExtensions* global = new GlobalExtensions;
    return *global;
  }

  platform::Mutex mutex;
  std::unordered_map<std::string_view, const TAGPBExtensionField*> bySingletonName GUARDED_BY(mutex);
  std::vector<TAGPBRootObject::RegistryBuilder> roots GUARDED_BY(mutex);
  std::once_flag rootsLoaded;
};

}  // namespace

void TAGPBRootObject::globallyRegisterExtension(const TAGPBExtensionField& extension) {
  GlobalExtensions& global = GlobalExtensions::shared();
  platform::MutexLock lock(global.mutex);
  global.bySingletonName[extension.descriptor().singletonName()] = &extension;
}

bool TAGPBRootObject::registerRoot(RegistryBuilder extensionRegistry) {
  GlobalExtensions& global = GlobalExtensions::shared();
  platform::MutexLock lock(global.mutex);
  global.roots.push_back(extensionRegistry);
  return true;
}

const TAGPBExtensionField* TAGPBRootObject::resolveClassMethod(std::string_view className, std::string_view selector) {
  GlobalExtensions& global = GlobalExtensions::shared();
  std::call_once(global.rootsLoaded, [&] {
    std::vector<RegistryBuilder> roots;
    {
      platform::MutexLock lock(global.mutex);
      roots = global.roots;
    }
    for (RegistryBuilder build : roots) build();
  });
  std::string key(className);
  key += '_';
  key += selector;
  platform::MutexLock lock(global.mutex);
  auto found = global.bySingletonName.find(key);
  return found == global.bySingletonName.end() ? nullptr : found->second;
}

}  // namespace fv
