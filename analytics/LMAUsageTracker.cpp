#include "analytics/LMAUsageTracker.h"

#include <algorithm>
#include <map>
#include <set>

#include "platform/core/Mutex.h"

namespace fv {

namespace {

struct UsageState {
  platform::Mutex mutex;
  std::string sequence GUARDED_BY(mutex);
  // Keyed by the target's address; nullptr is the class-wide target. The
  // map does not own its keys: an instance removes its entry when it goes.
  std::map<const LMAUsageTracker*, std::set<char>> letters GUARDED_BY(mutex);
};

UsageState& state() {
  // Never destroyed: trackers may record until the process ends.
  static UsageState* usage = new UsageState;
  return *usage;
}

}  // namespace

LMAUsageTracker::~LMAUsageTracker() {
  auto& usage = state();
  platform::MutexLock lock(usage.mutex);
  usage.letters.erase(this);
}

void LMAUsageTracker::trackAction(LMAUsageAction action) { trackTarget(nullptr, action); }

void LMAUsageTracker::trackTarget(const LMAUsageTracker* target, LMAUsageAction action) {
  const char letter = static_cast<char>(action);
  auto& usage = state();
  platform::MutexLock lock(usage.mutex);
  usage.letters[target].insert(letter);
  usage.sequence += letter;
}

std::string LMAUsageTracker::getUsageSequence() {
  auto& usage = state();
  std::string taken;
  {
    platform::MutexLock lock(usage.mutex);
    taken.swap(usage.sequence);
  }
  return taken.empty() ? std::string() : "." + taken;
}

std::string LMAUsageTracker::getUsageClearingTarget(const LMAUsageTracker* target) {
  auto& usage = state();
  std::set<char> taken;
  {
    platform::MutexLock lock(usage.mutex);
    const auto take = [&](const LMAUsageTracker* key) REQUIRES(usage.mutex) {
      auto found = usage.letters.find(key);
      if (found == usage.letters.end()) return;
      taken.merge(found->second);
      usage.letters.erase(found);
    };
    take(target);
    if (target) take(nullptr);
  }
  return std::string(taken.begin(), taken.end());
}

}  // namespace fv
