/*
 * Keeps a process-wide map from conversion id to referrer text. It is loaded lazily from the
 * "ClickReferrer" property list and, while loaded, stands in front of that file. Each addition
 * loads the map if needed, sets the entry and queues a snapshot of the whole map for writing, all
 * under one mutex. Questions read the map or, on a miss, the file, and pick a component from the
 * referrer text once the lock is released.
 */
#include "tagmanager/tags/TAGClickReferrerUtil.h"


#include "analytics/TAGLog.h"
#include "platform/core/Mutex.h"
#include "platform/core/Strings.h"
#include "tagmanager/tags/TAGPropertyListUtil.h"
#include "tagmanager/values/TAGValueEscapeUtil.h"

namespace fv {

namespace {

// The class-level map from conversion id to referrer text.
struct Cache {
  // Guards map, including the moment it is first loaded.
  platform::Mutex mutex;
  // Nothing until loaded.
  std::optional<platform::Dictionary> map GUARDED_BY(mutex);
};

Cache& cache() {
  static Cache instance;
  return instance;
}

// The referrers the file holds; entries that are not text are dropped.
platform::Dictionary storedReferrers() {
  platform::Dictionary referrers;
  const auto stored = TAGPropertyListUtil::readPropertyList(TAGClickReferrerUtil::propertyListName());
  if (!stored) return referrers;
  for (const auto& [id, referrer] : stored->asDictionary())
    if (referrer.isString()) referrers.append(id, referrer);
  return referrers;
}

}  // namespace

void TAGClickReferrerUtil::addClickReferrer(std::string_view referrer) {
  const auto conversionId = extractComponent(conversionIdComponent(), referrer);
  // The conversion id is the referrer's own "conv" component; for "conv=123&gclid=abc" the key is
  // "123".
  if (!conversionId || conversionId->empty()) return;
  auto& shared = cache();
  platform::MutexLock lock(shared.mutex);
  // The map is loaded from the file before the first change, so the snapshot written next still
  // holds the referrers of earlier processes.
  if (!shared.map) shared.map = storedReferrers();
  shared.map->set(*conversionId, platform::Value(referrer));
  // Under the lock: the writer takes the snapshots in the order of the changes.
  TAGPropertyListUtil::writePropertyListAsync(propertyListName(), platform::Value(*shared.map));
}

std::optional<std::string> TAGClickReferrerUtil::clickReferrerForConversionId(
    std::string_view conversionId, std::optional<std::string_view> component) {
  std::string referrer;
  {
    auto& shared = cache();
    platform::MutexLock lock(shared.mutex);
    const platform::Value* known = shared.map ? shared.map->find(conversionId) : nullptr;
    if (known) {
      referrer = known->asString();
    } else {
      // An id absent from memory is read from the file each time; while the map is not loaded, the
      // answer is not kept.
      referrer = storedReferrers().get(conversionId).asString();
      // Once the map is loaded, the answer is kept even when it is empty, so later questions about
      // that id skip the file.
      if (shared.map) shared.map->set(std::string(conversionId), platform::Value(referrer));
    }
  }
  // Parsing and its warnings run outside the lock.
  return extractComponent(component, referrer);
}

std::optional<std::string> TAGClickReferrerUtil::extractComponent(std::optional<std::string_view> component,
                                                                  std::optional<std::string_view> referrer) {
  if (!referrer) return std::nullopt;
  if (!component) return referrer->empty() ? std::nullopt : std::optional<std::string>(*referrer);
  const auto components = parseComponentsFromQueryParameters(*referrer);
  const platform::Value* value = components.find(*component);
  return value ? std::optional<std::string>(value->asString()) : std::nullopt;
}

platform::Dictionary TAGClickReferrerUtil::parseComponentsFromQueryParameters(std::string_view query) {
  platform::Dictionary components;
  for (const auto& piece : platform::split(query, "&")) {
    const auto parts = platform::split(piece, "=");
    // Example: "a=b=c" splits into three parts and "plain" into one, so both are rejected; "k="
    // gives two parts, the second one empty.
    if (parts.size() == 2) {
      auto name = TAGValueEscapeUtil::urlDecode(parts[0]);
      auto value = TAGValueEscapeUtil::urlDecode(parts[1]);
      if (name && value) {
        components.set(std::move(*name), platform::Value(std::move(*value)));
        continue;
      }
    }
    // An empty piece, from "" or a trailing "&", is logged as "Invalid component: " with nothing
    // after it.
    TAGLog::warning("Invalid component: " + piece);
  }
  return components;
}

void TAGClickReferrerUtil::clearCache() {
  auto& shared = cache();
  platform::MutexLock lock(shared.mutex);
  shared.map.reset();
}

}  // namespace fv
