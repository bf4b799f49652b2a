#pragma once
// LMATrackerModel holds a tracker's permanent field values and builds, on
// the analytics thread, the dictionary the dispatcher stores for a hit. A
// new model starts with the application's defaults: "&an" (the bundle's
// name, else its identifier), "&av" (its short version), "&aid" (its
// identifier) and "lmaVersion". "&ul", "&cid" and "&sr" come from the
// device and the entry point when the model has no value of its own, and
// every stored hit carries "&v" = "1", "&_v" = "mi3.0.6" and a fresh cache
// buster "&z".
//
// Easy to get wrong: reading "&cid" may wait for the analytics thread (the
// store's set-up), so never read it under a lock the analytics thread may
// take (see LMATrackerImpl). A model is not guarded: its tracker guards its
// own, and a copy handed to the dispatcher belongs to the analytics thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/LMABatchingDispatcher.h"
#include "platform/core/OptionalText.h"
#include "platform/core/Value.h"

namespace platform {
class Bundle;
}

namespace fv {

class LMATrackerModel final : public LMAHitModel {
 public:
  static constexpr const char* kLibraryVersionKey = "lmaVersion";
  static constexpr const char* kLibraryVersion = "3.06";
  static constexpr const char* kWireLibraryVersion = "mi3.0.6";

  // The parameters are a copy of the default parameters.
  LMATrackerModel();

  // The stored value of the key (null included); else, for "&ul", "&cid"
  // and "&sr", the device's or the entry point's value; else null.
  platform::Value valueForKey(std::string_view key) const;
  // The stored value alone, nullopt when the key has none.
  std::optional<platform::Value> storedValue(std::string_view key) const;
  // Whether the key's value comes from a method when none is stored.
  static bool hasMethodForKey(std::string_view key);
  // The method's value for "&ul", "&cid" or "&sr"; null for other keys.
  static platform::Value methodValueForKey(std::string_view key);
  // A null value stores the null marker.
  void setValue(std::string_view key, platform::Value value);
  const platform::Dictionary& parameters() const { return parameters_; }

  std::shared_ptr<LMATrackerModel> copy() const;
  // A copy with every entry of the hit set over it.
  std::shared_ptr<LMATrackerModel> copyWithOverride(const platform::Dictionary& hit) const;

  // The required parameters (missing ones as null), the model's parameters
  // over them, the forced parameters over those, and "&z".
  platform::Dictionary buildDictionary() override;

  // --- Field methods.
  static std::string clientId();
  static std::string language();
  static std::string screenResolution();
  // The next value of a process-wide counter seeded from secure random
  // numbers, as decimal text; it wraps at 2^64.
  static std::string cacheBuster();
  // No advertising identifier is read.
  static platform::OptionalText idfa() { return std::nullopt; }
  static bool adTargetingEnabled() { return false; }

  // --- Class tables, built once.
  static const platform::Dictionary& defaultParameters();
  static const platform::Dictionary& forcedParameters();
  // "&ul", "&cid", "&sr", then the keys of the default parameters.
  static const std::vector<std::string>& requiredParameters();
  // What defaultParameters() is made of for a bundle; warns "could not load
  // application name or identifier." when the bundle has neither.
  static platform::Dictionary defaultParametersFromBundle(const platform::Bundle& bundle);

 private:
  platform::Dictionary parameters_;
};

}  // namespace fv
