/*
 * Keeps one process-wide, never-freed object holding a name-sorted table of extensions and a list
 * of root registry builders, both guarded by one mutex. Registration finds its slot by binary
 * search and inserts there, so the vector stays sorted. Lookup first runs every recorded builder
 * exactly once, then searches the same table for className + "_" + selector.
 */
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
  using ByName = std::vector<std::pair<std::string_view, const TAGPBExtensionField*>>;
  ByName bySingletonName GUARDED_BY(mutex);

  // The first entry not before `name`.
  ByName::iterator lowerBound(std::string_view name) REQUIRES(mutex) {
    return std::lower_bound(bySingletonName.begin(), bySingletonName.end(), name,
                            [](const auto& entry, std::string_view key) { return entry.first < key; });
  }
  std::vector<TAGPBRootObject::RegistryBuilder> roots GUARDED_BY(mutex);
  std::once_flag rootsLoaded;
};

}  // namespace

void TAGPBRootObject::globallyRegisterExtension(const TAGPBExtensionField& extension) {
  GlobalExtensions& global = GlobalExtensions::shared();
  platform::MutexLock lock(global.mutex);
  const std::string_view name = extension.descriptor().singletonName();
  auto at = global.lowerBound(name);
  // A second extension with the same singleton name replaces the first rather than adding a
  // duplicate, so lowerBound's match stays unique.
  if (at != global.bySingletonName.end() && at->first == name) {
    at->second = &extension;
  } else {
    global.bySingletonName.insert(at, {name, &extension});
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
  // Builders run outside the mutex because building a registry enters its extensions through
  // globallyRegisterExtension, which takes that same mutex; the list is copied under the lock
  // first. Roots registered after this first call are never built here.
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
  auto at = global.lowerBound(key);
  // Only an exact match counts, since lowerBound can land on a longer name that merely follows the
  // key.
  return at != global.bySingletonName.end() && at->first == key ? at->second : nullptr;
}

}  // namespace fv
