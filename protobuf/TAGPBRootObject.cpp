#include "protobuf/TAGPBRootObject.h"

#include <algorithm>
#include <mutex>
#include <string>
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
  // Sorted by name: a process registers a handful, and a hash table's
  // buckets took more than they do.
  std::vector<std::pair<std::string_view, const TAGPBExtensionField*>> bySingletonName GUARDED_BY(mutex);
  std::vector<TAGPBRootObject::RegistryBuilder> roots GUARDED_BY(mutex);
  std::once_flag rootsLoaded;
};

}  // namespace

void TAGPBRootObject::globallyRegisterExtension(const TAGPBExtensionField& extension) {
  GlobalExtensions& global = GlobalExtensions::shared();
  platform::MutexLock lock(global.mutex);
  const std::string_view name = extension.descriptor().singletonName();
  auto& byName = global.bySingletonName;
  auto at = std::lower_bound(byName.begin(), byName.end(), name,
                             [](const auto& entry, std::string_view key) { return entry.first < key; });
  if (at != byName.end() && at->first == name) {
    at->second = &extension;
  } else {
    byName.insert(at, {name, &extension});
  }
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
  const auto& byName = global.bySingletonName;
  auto at = std::lower_bound(byName.begin(), byName.end(), std::string_view(key),
                             [](const auto& entry, std::string_view name) { return entry.first < name; });
  return at != byName.end() && at->first == key ? at->second : nullptr;
}

}  // namespace fv
