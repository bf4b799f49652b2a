/*
 * Keeps pending pixel hits in an object store that is opened after creation and touched only from
 * blocks queued through TAGDispatchUtil::background. create builds the provider, and init
 * subscribes a save to the application's exit notifications and queues open. Each operation queues
 * a block that runs only when context_ is set, changes the store, and calls save. save trims by
 * age, then by count, writes the changes, and republishes hasHits from the new count. Failures are
 * logged with the step that failed and are never passed back to callers.
 */
#include "tagmanager/dispatch/TAGDataProvider.h"

#include "analytics/TAGLog.h"
#include "platform/core/Clock.h"
#include "platform/core/Format.h"
#include "platform/core/Try.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/runtime/Weak.h"
#include "tagmanager/dispatch/TAGDispatchUtil.h"
#include "tagmanager/dispatch/TAGModel.h"

namespace fv {

using platform::Dictionary;
using platform::ObjectContext;
using platform::Value;

namespace {

// Reads the current platform clock, not the system one, so hit timestamps and age trimming follow
// whichever clock is current.
platform::Date hitStoreNow() { return platform::Clock::current()->now(); }

void logHitStoreFailure(const char* what, const platform::Error& error) {
  TAGLog::error(platform::format("Hit store: failed to %s: %@", what, error));
}

// A missing or non-date value leaves the field at its default. dispatchTime therefore stays unset
// until a failure has been stamped, which is what updateFailedHits checks.
TAGHit hitFromObject(const platform::ManagedObject& object) {
  TAGHit hit;
  hit.objectID = object.objectID;
  hit.dispatchURL = object.values.get("dispatchURL").asString();
  const Value& timestamp = object.values.get("timestamp");
  if (timestamp.isDate()) hit.timestamp = timestamp.asDate();
  const Value& dispatchTime = object.values.get("dispatchTime");
  if (dispatchTime.isDate()) hit.dispatchTime = dispatchTime.asDate();
  return hit;
}

}  // namespace

// ---------------------------------------------------------------- Creation

std::shared_ptr<TAGDataProvider> TAGDataProvider::create() {
  return create(TAGDispatchUtil::databaseFullPath(kFileName));
}

std::shared_ptr<TAGDataProvider> TAGDataProvider::create(std::optional<std::string> path) {
  // Built with new because the constructor is private. init runs afterwards because
  // shared_from_this needs an existing shared_ptr.
  std::shared_ptr<TAGDataProvider> provider(new TAGDataProvider(std::move(path)));
  provider->init();
  return provider;
}

TAGDataProvider::~TAGDataProvider() = default;

void TAGDataProvider::init() {
  auto& center = platform::NotificationCenter::defaultCenter();
  // Both notifications share one handler that calls onExit, bound through bindWeak rather than by
  // capturing a shared_ptr.
  auto exit = platform::bindWeak(shared_from_this(),
                                 [](TAGDataProvider& provider, const platform::Notification&) { provider.onExit(); });
  resignActive_ = center.observe("UIApplicationWillResignActiveNotification", exit);
  terminate_ = center.observe("UIApplicationWillTerminateNotification", exit);
  // Not waited for. Blocks queued later run after it; any that find no context, for example after
  // a failed open, do nothing.
  TAGDispatchUtil::background([self = shared_from_this()] { self->open(); }, platform::Wait::No);
}

void TAGDataProvider::open() {
  if (!path_) {
    TAGLog::error("Hit store: no Library directory; hits are not kept.");
    return;
  }
  auto opened = TAGModel::contextWithURL(platform::Url::fileUrl(*path_));
  if (!opened) {
    // Kept as it is: a locked or unreadable file still holds the hits of
    // earlier runs.
    logHitStoreFailure("open the store", opened.error());
    return;
  }
  context_ = std::move(opened).value();
  // The dispatcher looks at the store once at start.
  hasHits_.set(true);
}

bool TAGDataProvider::hasContext() {
  bool open = false;
  // context_ is read only on the background thread, so this check waits for a block there.
  TAGDispatchUtil::background([&] { open = context_ != nullptr; }, platform::Wait::Yes);
  return open;
}

void TAGDataProvider::withContext(std::function<void(TAGDataProvider&, ObjectContext&)> work, platform::Wait wait) {
  TAGDispatchUtil::background(
      [self = shared_from_this(), work = std::move(work)] {
        if (self->context_) work(*self, *self->context_);
      },
      wait);
}

// ---------------------------------------------------------------- Operations

void TAGDataProvider::addHitWithURLString(std::string url) {
  withContext(
      [url = std::move(url)](TAGDataProvider& self, ObjectContext& context) {
        // An insert failure is logged, but save still runs so that other pending changes are
        // written.
        auto inserted =
            context.insert(TAGModel::kHitEntity, Dictionary{{"dispatchURL", Value(url)}, {"timestamp", hitStoreNow()}});
        if (!inserted) logHitStoreFailure("add a hit", inserted.error());
        self.save(context);
      },
      platform::Wait::No);
}

void TAGDataProvider::fetchHitsWithLimit(std::uint32_t limit, FetchCompletion completion) {
  TAGDispatchUtil::background(
      [self = shared_from_this(), limit, completion = std::move(completion)] {
        std::vector<TAGHit> hits;
        // Without a store, the completion still runs with an empty list and hasHits becomes false.
        if (self->context_) {
          auto fetched = self->context_->fetch(TAGModel::requestHitsWithLimit(limit));
          if (fetched) {
            hits.reserve(fetched->size());
            for (const auto& object : *fetched) hits.push_back(hitFromObject(object));
          } else {
            logHitStoreFailure("read hits", fetched.error());
          }
        }
        // Set on every fetch, so an empty or failed fetch reports no hits; limit 10 over 25 stored
        // hits reports true.
        self->hasHits_.set(!hits.empty());
        if (completion) completion(std::move(hits));
      },
      platform::Wait::No);
}

void TAGDataProvider::deleteHits(std::vector<TAGHit> hits) {
  withContext(
      [hits = std::move(hits)](TAGDataProvider& self, ObjectContext& context) {
        for (const auto& hit : hits) {
          if (!hit.objectID) continue;
          if (auto deleted = context.deleteObject(*hit.objectID); !deleted) logHitStoreFailure("delete a hit", deleted.error());
        }
        self.save(context);
      },
      platform::Wait::No);
}

void TAGDataProvider::updateFailedHits(std::vector<TAGHit> hits) {
  withContext(
      [hits = std::move(hits)](TAGDataProvider& self, ObjectContext& context) {
        // One timestamp for the whole batch, so hits that failed together share one dispatchTime.
        const platform::Date failed = hitStoreNow();
        for (const auto& hit : hits) {
          // A hit keeps the time of its first failure.
          if (!hit.objectID || hit.dispatchTime) continue;
          if (auto stamped = context.update(*hit.objectID, Dictionary{{"dispatchTime", failed}}); !stamped) {
            logHitStoreFailure("mark a failed hit", stamped.error());
          }
        }
        self.save(context);
      },
      platform::Wait::No);
}

void TAGDataProvider::onExit() {
  // Waits so that the save is done before the application goes inactive or exits.
  withContext([](TAGDataProvider& self, ObjectContext& context) { self.save(context); }, platform::Wait::Yes);
}

// ---------------------------------------------------------------- Saving and trimming

void TAGDataProvider::save(ObjectContext& context) {
  // With no changes, nothing is trimmed or saved and hasHits keeps its value.
  if (!context.hasChanges()) return;
  // Trimming before the save puts its deletions into the same save. A trim error is logged and the
  // save still goes ahead.
  if (auto trimmed = deleteExcessHits(context); !trimmed) logHitStoreFailure("trim the store", trimmed.error());
  if (auto saved = context.save(); !saved) logHitStoreFailure("save", saved.error());
  auto count = hitCount(context);
  // A failed count sets hasHits to true, so the store is looked at again rather than assumed
  // empty.
  hasHits_.set(!count || *count != 0);
}

platform::Status TAGDataProvider::deleteExcessHits(ObjectContext& context) {
  platform::Status status;
  // With maxAge 2592000 and now at second 3000000 since 1970, every hit stamped at or before
  // second 408000 is deleted.
  if (const double maxAge = maxHitAge(); maxAge != 0) {
    platform::FetchRequest old = TAGModel::requestHitsWithLimit(0);
    old.predicate = platform::FetchPredicate{"timestamp", platform::FetchPredicate::Comparison::AtOrBefore,
                                             Value(hitStoreNow().addingSeconds(-maxAge))};
    status = deleteRequest(context, old);
  }
  if (const std::uint32_t maxCount = maxHitCount(); maxCount != 0) {
    auto count = FERRO_TRY(hitCount(context));
    // 2300 hits over a maximum of 2000 delete 300 hits, the oldest ones, since
    // requestHitsWithLimit hands out the oldest first.
    if (count > static_cast<std::int64_t>(maxCount)) {
      auto excess =
          deleteRequest(context, TAGModel::requestHitsWithLimit(static_cast<std::uint32_t>(count - maxCount)));
      // Keeps the first error, so an age-trim failure is not overwritten by the count trim's
      // result.
      if (status) status = excess;
    }
  }
  return status;
}

platform::Result<std::int64_t> TAGDataProvider::hitCount(ObjectContext& context) {
  return context.count(TAGModel::kHitEntity);
}

platform::Status TAGDataProvider::deleteRequest(ObjectContext& context, const platform::FetchRequest& request) {
  platform::FetchRequest idsOnly = request;
  // Deleting needs only object IDs, so property values are not loaded.
  idsOnly.includesPropertyValues = false;
  auto objects = FERRO_TRY(context.fetch(idsOnly));
  platform::Status status;
  for (const auto& object : objects) {
    auto deleted = context.deleteObject(*object.objectID);
    // Deletion continues after a failure; only the first error is returned.
    if (!deleted && status) status = deleted.error();
  }
  return status;
}

}  // namespace fv
