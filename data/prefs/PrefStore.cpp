/*
 * Helpers over the standard preferences: turning optional text into a value, storing one key with
 * an immediate synchronize, and reading a switch whose absent key counts as on.
 */
#include "data/prefs/PrefStore.h"

#include "platform/storage/UserDefaults.h"

namespace fv::pref_store {

using platform::UserDefaults;

platform::Value textValue(const OptionalText& text) { return text ? platform::Value(*text) : platform::Value(); }

void write(std::string_view key, platform::Value value) {
  auto& defaults = UserDefaults::standard();
  defaults.setObject(key, std::move(value));
  (void)defaults.synchronize();
}

bool switchOnByDefault(std::string_view key) {
  auto& defaults = UserDefaults::standard();
  return defaults.objectForKey(key).isNull() || defaults.boolForKey(key);
}

}  // namespace fv::pref_store
