/*
 * Fires "_img" pixel hits and keeps the process-wide record of unrepeatable ids.
 * evaluateTrackingTag claims the id, builds the URL from the base and the maps of
 * "additional_params", hands it to the hit sender and then turns the claim into a record; every
 * early return frees the claim through a scope guard. Recorded ids live in a lazily loaded
 * dictionary seeded from the property list, and claims of firings under way live in a set; one
 * mutex guards both. The hit sender sits in its own locked slot and is called while neither lock
 * is held.
 */
#include "tagmanager/tags/TAGArbitraryPixel.h"

#include <optional>
#include <set>

#include "analytics/TAGLog.h"
#include "platform/core/Format.h"
#include "platform/core/Mutex.h"
#include "tagmanager/dispatch/TAGDispatcher.h"
#include "tagmanager/tags/TAGPropertyListUtil.h"
#include "tagmanager/values/TAGTypes.h"
#include "tagmanager/values/TAGValueEscapeUtil.h"

namespace fv {

namespace {

// The process-wide unrepeatable ids. Never destroyed: tags may fire on the
// tag manager's thread while the process runs its static destructors.
struct UnrepeatableIds {
  // Guards both members; every static entry point of the class takes it before touching them.
  platform::Mutex mutex;
  // Id -> "true"; nothing until first needed, then seeded from the file so
  // that rewriting the file whole keeps the ids of earlier processes.
  //
  std::optional<platform::Dictionary> ids GUARDED_BY(mutex);
  // Ids whose firing is under way.
  std::set<std::string, std::less<>> claimed GUARDED_BY(mutex);
};

UnrepeatableIds& unrepeatableIds() {
  static auto* instance = new UnrepeatableIds;
  return *instance;
}

// The replaceable hit sender, with its own mutex, so that swapping senders never waits on the id
// cache.
struct PixelHitSenderSlot {
  platform::Mutex mutex;
  TAGArbitraryPixel::HitSender sender GUARDED_BY(mutex);  // empty: the dispatcher
};

PixelHitSenderSlot& pixelHitSenderSlot() {
  static auto* instance = new PixelHitSenderSlot;
  return *instance;
}

// Reads the file anew on every call; nothing here caches it.
std::optional<platform::Value> storedUnrepeatableIds() {
  return TAGPropertyListUtil::readPropertyList(TAGArbitraryPixel::unrepeatablePropertyListName());
}

bool storedListHolds(std::string_view id) {
  const auto stored = storedUnrepeatableIds();
  return stored && stored->isDictionary() && stored->asDictionary().contains(id);
}

// The in-memory ids, read from the file on first use. Under the cache lock.
platform::Dictionary& loadedIds(UnrepeatableIds& cache) REQUIRES(cache.mutex) {
  // Runs at most once until clearCache resets ids; after that the dictionary is only changed in
  // memory and written out whole.
  if (!cache.ids) {
    cache.ids.emplace();
    if (const auto stored = storedUnrepeatableIds(); stored && stored->isDictionary())
      for (const auto& [id, mark] : stored->asDictionary()) cache.ids->set(id, mark);
  }
  return *cache.ids;
}

// An id missing from memory is looked up in the file, so an id an earlier process recorded is
// found even before memory was loaded; once found it is copied into memory, so later checks of
// that id skip the file.
bool knownIdLocked(UnrepeatableIds& cache, std::string_view id) REQUIRES(cache.mutex) {
  if (cache.ids && cache.ids->contains(id)) return true;
  if (!storedListHolds(id)) return false;
  loadedIds(cache).set(std::string(id), platform::Value("true"));
  return true;
}

}  // namespace

void TAGArbitraryPixel::evaluateTrackingTag(const Parameters& parameters) {
  std::optional<std::string> id;
  if (const auto unrepeatable = parameter(parameters, unrepeatableKey())) {
    const TAGObject text = TAGTypes::valueToString(unrepeatable);
    // A value whose text is only the default string carries no id, and the hit then fires without
    // the once-only rule.
    if (!text.is(TAGTypes::defaultString())) id = text->asString();
  }
  // A refused firing returns before the guard exists, so it never releases the claim that belongs
  // to the firing already under way.
  if (id && !claimUnrepeatableId(*id)) return;
  // Whatever ends the firing before the hit is handed over frees the id.
  struct ClaimRelease {
    std::optional<std::string>* id;
    // Runs on each of the three early returns and after the hand-over, but it frees the claim only
    // while id is still set.
    ~ClaimRelease() {
      if (*id) releaseUnrepeatableId(**id);
    }
  } release{&id};

  const std::string base = TAGTypes::valueToString(parameter(parameters, urlKey()))->asString();
  std::string url = base;
  if (const auto additional = parameter(parameters, additionalParametersKey())) {
    const TAGObject list = TAGTypes::valueToObject(additional);
    // A value that does not convert to an object, or is not a list, cancels the whole hit; the
    // guard then frees the id.
    if (!list.hasValue() || !list->isArray()) {
      TAGLog::warning(platform::format("ArbitraryPixel: additional params not a list: not sending partial hit: %@", base));
      return;
    }
    std::vector<std::string> pairs;
    for (const auto& element : list->asArray()) {
      if (!element.isDictionary()) {
        TAGLog::warning(
            platform::format("ArbitraryPixel: additional params contains non-map: not sending partial hit: %@", base));
        return;
      }
      addDictionary(element.asDictionary(), pairs);
    }
    const std::string_view separator = base.find('?') == std::string::npos ? "?" : "&";
    url = platform::format("%@%@%@", base, separator, getQueryParametersStringFromArray(pairs));
  }

  // No lock is held here, so the sender may re-enter evaluate; a nested firing of the same id then
  // finds it claimed and sends nothing.
  getHitSender()(std::move(url));
  if (id) {
    cacheUnrepeatableId(*id);
    id.reset();  // recorded: nothing to release
  }
}

void TAGArbitraryPixel::addDictionary(const platform::Dictionary& map, std::vector<std::string>& pairs) {
  for (const auto& [key, value] : map) {
    // Keys and values go through objectToString, so a non-text value such as true or 2 becomes its
    // text before escaping.
    const auto keyText = TAGTypes::objectToString(TAGObject(key));
    const auto valueText = TAGTypes::objectToString(TAGObject(value));
    pairs.push_back(platform::format("%@=%@", TAGValueEscapeUtil::urlEncode(keyText->asString()),
                                     TAGValueEscapeUtil::urlEncode(valueText->asString())));
  }
}

std::string TAGArbitraryPixel::getQueryParametersStringFromArray(const std::vector<std::string>& pairs) {
  std::string query;
  for (const auto& pair : pairs) {
    if (!query.empty()) query += '&';
    query += pair;
  }
  return query;
}

// The sender is copied out under the lock and called after it is released, so a sender that calls
// setHitSender cannot deadlock.
TAGArbitraryPixel::HitSender TAGArbitraryPixel::getHitSender() {
  auto& slot = pixelHitSenderSlot();
  {
    platform::MutexLock lock(slot.mutex);
    if (slot.sender) return slot.sender;
  }
  return [](std::string url) { TAGDispatcher::instance()->sendHitToUrl(std::move(url)); };
}

TAGArbitraryPixel::HitSender TAGArbitraryPixel::setHitSender(HitSender sender) {
  auto& slot = pixelHitSenderSlot();
  platform::MutexLock lock(slot.mutex);
  // After the swap, sender holds the previous one, which is returned; passing an empty function
  // makes getHitSender fall back to the dispatcher.
  std::swap(slot.sender, sender);
  return sender;
}

bool TAGArbitraryPixel::idProcessed(std::string_view id) {
  auto& cache = unrepeatableIds();
  platform::MutexLock lock(cache.mutex);
  return knownIdLocked(cache, id);
}

void TAGArbitraryPixel::cacheUnrepeatableId(std::string_view id) {
  auto& cache = unrepeatableIds();
  platform::MutexLock lock(cache.mutex);
  // Dropping the claim and recording the id happen under one lock, so no other firing can see the
  // id as neither claimed nor recorded.
  if (auto claim = cache.claimed.find(id); claim != cache.claimed.end()) cache.claimed.erase(claim);
  auto& ids = loadedIds(cache);
  ids.set(std::string(id), platform::Value("true"));
  // Under the lock: the writer keeps one file's snapshots in the order taken.
  TAGPropertyListUtil::writePropertyListAsync(unrepeatablePropertyListName(), platform::Value(ids));
}

bool TAGArbitraryPixel::idInPlist(std::string_view id) { return storedListHolds(id); }

bool TAGArbitraryPixel::idInCache(std::string_view id) {
  auto& cache = unrepeatableIds();
  platform::MutexLock lock(cache.mutex);
  return cache.ids && cache.ids->contains(id);
}

void TAGArbitraryPixel::clearCache() {
  auto& cache = unrepeatableIds();
  platform::MutexLock lock(cache.mutex);
  cache.ids.reset();
  cache.claimed.clear();
}

bool TAGArbitraryPixel::claimUnrepeatableId(const std::string& id) {
  auto& cache = unrepeatableIds();
  platform::MutexLock lock(cache.mutex);
  // The claim set is checked first because knownIdLocked may read the file; an id that is claimed
  // or recorded is refused.
  if (cache.claimed.contains(id) || knownIdLocked(cache, id)) return false;
  cache.claimed.insert(id);
  return true;
}

void TAGArbitraryPixel::releaseUnrepeatableId(const std::string& id) {
  auto& cache = unrepeatableIds();
  platform::MutexLock lock(cache.mutex);
  cache.claimed.erase(id);
}

}  // namespace fv
