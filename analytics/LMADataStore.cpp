/*
 * Keeps hits and the client id in two object contexts, one per store file. Every operation runs on
 * the analytics thread through perform(), which blocks the caller until it has run. The set-up
 * queued by init() opens both contexts and points currentContext_ at the previous store while that
 * store holds hits. Reads and deletions by id go to currentContext_, new hits always go to
 * context_, and saveNow() moves reads to the current store once the previous one is empty. The
 * client id lives in memory under clientIdMutex_ and in an LMAProperty row of the previous store.
 */
#include "analytics/LMADataStore.h"

#include "analytics/LMA.h"
#include "analytics/LMAHitUtil.h"
#include "platform/core/Clock.h"
#include "platform/core/Mutex.h"
#include "platform/core/Try.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/runtime/Weak.h"
#include "platform/storage/FileManager.h"
#include "platform/storage/KeyedArchive.h"
#include "platform/storage/Sandbox.h"

namespace fv {

namespace sqlite = platform::sqlite;
using platform::Dictionary;
using platform::Error;
using platform::Result;
using platform::Status;
using platform::Value;

namespace {

constexpr const char* kHitEntity = "LMAHit";
constexpr const char* kPropertyEntity = "LMAProperty";
// Value of "name" on the single LMAProperty row that holds the client id in its "string"
// attribute.
constexpr const char* kClientIdProperty = "ClientId";
// The longest exception text an error carries.
constexpr std::size_t kMaxExceptionDescription = 150;

Error exceptionError(std::string description) {
  // Cuts by bytes: a 200-byte text keeps its first 150.
  if (description.size() > kMaxExceptionDescription) description.resize(kMaxExceptionDescription);
  return Error(sqlite::kErrorDomain, -1, Dictionary{{"exception", Value(std::move(description))}});
}

// Returned when the contexts were never opened, or when the analytics thread did not run the
// operation.
Error notSetUpError() {
  return Error(sqlite::kErrorDomain, sqlite::kMisuse,
               Dictionary{{platform::kLocalizedDescriptionKey, "the hit store is not set up"}});
}

std::string urlText(const std::string& path) { return platform::Url::fileUrl(path).absoluteString(); }

// A limit of 0 fetches every hit, sorted by timestamp. includesPropertyValues false is used where
// only object ids are needed, for deletion.
platform::FetchRequest hitsRequest(std::size_t limit, bool includesPropertyValues = true) {
  platform::FetchRequest request;
  request.entityName = kHitEntity;
  request.sortAttribute = "timestamp";
  request.fetchLimit = limit;
  request.includesPropertyValues = includesPropertyValues;
  return request;
}

platform::FetchRequest clientIdRequest() {
  platform::FetchRequest request;
  request.entityName = kPropertyEntity;
  // If several rows carry this name, fetchLimit 1 means only the first is read or updated.
  request.predicate = platform::FetchPredicate{"name", platform::FetchPredicate::Comparison::Equal, Value(kClientIdProperty)};
  request.fetchLimit = 1;
  return request;
}

// Keeps the first failure of a run of steps.
void note(Status& first, const Status& step) {
  // A later failure never replaces an earlier one, and success never clears a failure.
  if (first && !step) first = step;
}

}  // namespace

// ---------------------------------------------------------------- Creation

std::shared_ptr<LMADataStore> LMADataStore::dataStore() {
  // The constructor is private, so make_shared is not available. init() runs only after the
  // shared_ptr owns the store, because shared_from_this needs an owner.
  std::shared_ptr<LMADataStore> store(new LMADataStore());
  store->init();
  return store;
}

LMADataStore::~LMADataStore() = default;

void LMADataStore::init() {
  path_ = databaseFullPath(kFileName);
  oldPath_ = databaseFullPath(kOldFileName);
  auto& center = platform::NotificationCenter::defaultCenter();
  // Both notifications run the same handler, which saves through onExit().
  auto exit = platform::bindWeak(shared_from_this(),
                                 [](LMADataStore& store, const platform::Notification&) { store.onExit(); });
  resignActive_ = center.observe("UIApplicationWillResignActiveNotification", exit);
  terminate_ = center.observe("UIApplicationWillTerminateNotification", exit);
  // Wait::No lets dataStore() return at once. The closure holds a shared_ptr, so the store lives
  // until set-up has run, and every later operation is queued behind it on the same thread.
  platform::performOn(
      thread(), [store = shared_from_this()] { store->setUpCoreData(); }, platform::Wait::No);
}

std::string LMADataStore::databaseFullPath(std::string_view fileName) {
  const std::string library = platform::Sandbox::current()->libraryDirectory();
  // An empty path is what contextWithModel treats as having no Library directory.
  if (library.empty()) return {};
  return library + "/" + std::string(fileName);
}

std::optional<platform::Url> LMADataStore::databaseFullURL(std::string_view fileName) {
  const std::string path = databaseFullPath(fileName);
  if (path.empty()) return std::nullopt;
  return platform::Url::fileUrl(path);
}

platform::Thread& LMADataStore::thread() { return LMA::thread(); }

// ---------------------------------------------------------------- Running operations

template <class T>
Result<T> LMADataStore::perform(const std::function<Result<T>()>& operation) {
  std::optional<Result<T>> outcome;
  // The lambda captures outcome by reference, which is valid only because Wait::Yes keeps this
  // frame alive until the lambda has run.
  platform::performOn(
      thread(),
      [&] {
        // Set-up failed or has not produced contexts, so the operation is not run at all.
        if (!currentContext_) {
          outcome.emplace(notSetUpError());
          return;
        }
        try {
          outcome.emplace(operation());
        } catch (const std::exception& e) {
          outcome.emplace(exceptionError(e.what()));
        } catch (...) {
          outcome.emplace(exceptionError("unknown exception"));
        }
      },
      platform::Wait::Yes);
  // outcome stays empty only if the lambda never ran.
  if (!outcome) return notSetUpError();  // the thread has ended
  return std::move(*outcome);
}

Status LMADataStore::performAndLog(const std::function<Status()>& operation) {
  Status status = perform<void>(operation);
  if (!status) lmaLogError("Datastore error: %@", status.error());
  return status;
}

// ---------------------------------------------------------------- Set-up

void LMADataStore::setUpCoreData() {
  // setUp_ becomes true only at the end, so a failed set-up leaves currentContext_ null, and every
  // operation then fails with notSetUpError.
  if (setUp_) return;
  try {
    // If the first open throws, context_ stays null, and the check below stops set-up.
    oldContext_ = contextWithModel(LMACoreDataUtil::oldModel(), oldPath_);
    context_ = contextWithModel(LMACoreDataUtil::model(), path_);
  } catch (const std::exception& e) {
    lmaLogError("Datastore error: %@", exceptionError(e.what()));
  }
  if (!oldContext_ || !context_) {
    lmaLogError("Can not setup Core Data stack");
    return;
  }
  currentContext_ = context_.get();

  // Hits of the previous format are delivered first; those too old to
  // matter are dropped now.
  if (auto oldHits = hitCountOf(*oldContext_); oldHits && *oldHits > 0) {
    currentContext_ = oldContext_.get();
    Status cleaned = removeStaleHits(*oldContext_);
    note(cleaned, saveNow());
    if (!cleaned) lmaLogError("Datastore error: %@", cleaned.error());
  }

  // A stored id that is missing or not a string leads to a new one. If storing the new id fails,
  // the in-memory id is still used for this run.
  std::optional<std::string> stored = fetchClientId();
  std::string id = stored ? *stored : LMAHitUtil::generateClientId();
  {
    platform::MutexLock lock(clientIdMutex_);
    clientId_ = id;
  }
  if (!stored) {
    if (auto kept = storeClientId(id); !kept) lmaLogError("Datastore error: %@", kept.error());
  }
  setUp_ = true;
}

std::unique_ptr<platform::ObjectContext> LMADataStore::contextWithModel(const platform::ObjectModel& model, const std::string& path) {
  // Returns a context without a store that carries the error, rather than null, so set-up can
  // continue.
  if (path.empty()) {
    Error noDirectory(sqlite::kErrorDomain, sqlite::kCantOpen,
                      Dictionary{{platform::kLocalizedDescriptionKey, "no Library directory"}});
    lmaLogError("Error creating database with URL %@: %@", "(null)", noDirectory);
    return platform::ObjectContext::withoutStore(model, std::move(noDirectory));
  }
  // Only a file that can never serve the model is given up; one that is
  // locked, unreadable for now or on a full disk keeps its hits and its
  // client id for a later run.
  auto opened = platform::ObjectContext::openReplacingUnusable(model, path, [&](const Error& why) {
    lmaLogWarning("Corrupted database with URL %@: %@", urlText(path), why);
  });
  if (opened) return std::move(opened).value();
  lmaLogError("Error creating database with URL %@: %@", urlText(path), opened.error());
  return platform::ObjectContext::withoutStore(model, opened.error());
}

Status LMADataStore::removeStaleHits(platform::ObjectContext& context) {
  // AtOrBefore means a hit exactly kOldHitMaxAge seconds old is deleted too. A failed fetch
  // returns early, with nothing deleted.
  platform::FetchRequest stale = hitsRequest(0, false);
  const platform::Date cutoff = platform::Clock::current()->now().addingSeconds(-kOldHitMaxAge);
  stale.predicate = platform::FetchPredicate{"timestamp", platform::FetchPredicate::Comparison::AtOrBefore, Value(cutoff)};
  auto objects = FERRO_TRY(context.fetch(stale));
  // The generation moves before any deletion, even if every deletion then fails.
  if (!objects.empty()) hitsChanged();
  Status status;
  for (const auto& object : objects) {
    auto deleted = context.deleteObject(*object.objectID);
    if (!deleted) note(status, deleted.error());
  }
  return status;
}

// ---------------------------------------------------------------- Operations

void LMADataStore::addHit(Dictionary hit) {
  (void)performAndLog([&]() -> Status {
    // The hit is mutated through the reference capture. Inserts go to context_ even while the
    // previous store is read, so new hits wait until it is drained.
    if (!hit.contains("timestamp")) hit.set("timestamp", platform::Clock::current()->now());
    FERRO_TRY(context_->insert(kHitEntity, hit));
    hitsChanged();
    return {};
  });
}

Result<std::vector<Dictionary>> LMADataStore::fetchHitsWithLimit(std::size_t limit) {
  return perform<std::vector<Dictionary>>([&] { return fetchNow(limit); });
}

Result<std::vector<Dictionary>> LMADataStore::fetchNow(std::size_t limit) {
  auto objects = FERRO_TRY(currentContext_->fetch(hitsRequest(limit)));
  // The record shape follows the store the hits came from.
  const bool old = readingOldStore();
  std::vector<Dictionary> records;
  records.reserve(objects.size());
  for (const auto& object : objects) records.push_back(old ? oldHitDescription(object) : hitDescription(object));
  return records;
}

Dictionary LMADataStore::hitDescription(const platform::ManagedObject& object) {
  Dictionary record = object.values;
  // Wrapping the id as an Object lets deleteNow recover it with asObject.
  record.set("objectID", Value(std::static_pointer_cast<platform::Object>(object.objectID)));
  return record;
}

Dictionary LMADataStore::oldHitDescription(const platform::ManagedObject& object) {
  Dictionary record;
  record.set("timestamp", object.values.get("timestamp"));
  record.set("dispatchUrl", object.values.get("dispatchUrl"));
  record.set("objectID", Value(std::static_pointer_cast<platform::Object>(object.objectID)));
  const Value& data = object.values.get("parametersData");
  record.set("parametersData", data);

  Dictionary parameters;
  // An archive that fails to decode, or is not a dictionary, leaves no "&" keys. For example,
  // {"t": "pageview"} becomes {"&t": "pageview"}.
  if (auto archived = platform::KeyedArchive::unarchive(data.asData()); archived && archived->isDictionary()) {
    for (const auto& [key, value] : archived->asDictionary()) parameters.set("&" + key, value);
  }
  // "https:" does not start with "http:", so only plain URLs get useSecure "0".
  if (object.values.get("dispatchUrl").asString().starts_with("http:")) parameters.set("useSecure", "0");
  parameters.set("lmaVersion", object.values.get("lmaVersion"));
  record.set("parameters", Value(std::move(parameters)));
  return record;
}

Status LMADataStore::deleteHitsWithIds(const std::vector<Value>& ids) {
  return perform<void>([&] { return deleteNow(ids); });
}

// Values that are not an ObjectID are skipped without error. Deletion touches currentContext_ only
// and leaves hitGeneration_ unchanged.
Status LMADataStore::deleteNow(const std::vector<Value>& ids) {
  Status status;
  for (const Value& id : ids) {
    auto objectID = id.asObject<platform::ObjectID>();
    if (!objectID) continue;
    auto deleted = currentContext_->deleteObject(*objectID);
    if (!deleted) note(status, deleted.error());
  }
  return status;
}

Status LMADataStore::deleteAllHits() {
  return perform<void>([&]() -> Status {
    // Bumped first, whatever the outcome. A store whose fetch fails is recorded, and the other
    // store is still tried.
    hitsChanged();
    Status status;
    for (platform::ObjectContext* store : {oldContext_.get(), context_.get()}) {
      auto objects = store->fetch(hitsRequest(0, false));
      if (!objects) {
        note(status, objects.error());
        continue;
      }
      for (const auto& object : *objects) {
        auto deleted = store->deleteObject(*object.objectID);
        if (!deleted) note(status, deleted.error());
      }
    }
    return status;
  });
}

Result<std::int64_t> LMADataStore::hitCount() {
  return perform<std::int64_t>([&] { return hitCountNow(); });
}

Result<std::int64_t> LMADataStore::hitCountOf(platform::ObjectContext& context) { return context.count(kHitEntity); }

Result<std::int64_t> LMADataStore::hitCountNow() {
  auto count = hitCountOf(*context_);
  // Any error from either count is returned in place of a sum.
  if (!count || !readingOldStore()) return count;
  auto old = FERRO_TRY(hitCountOf(*oldContext_));
  return *count + old;
}

Status LMADataStore::save() {
  return perform<void>([&] { return saveNow(); });
}

Status LMADataStore::saveNow() {
  // Without pending changes there is no prune, no commit and no check for switching stores.
  if (!context_->hasChanges() && !oldContext_->hasChanges()) return {};
  // Pruning first lets its deletions go out in the same commits. Both saves are tried even if one
  // fails.
  Status status = deleteExcessHits();
  note(status, context_->save());
  note(status, oldContext_->save());
  // A failed commit may have rolled deletions back.
  if (!status) hitsChanged();
  if (readingOldStore()) {
    if (auto left = hitCountOf(*oldContext_); left && *left == 0) {
      currentContext_ = context_.get();
      hitsChanged();
    }
  }
  return status;
}

Status LMADataStore::deleteExcessHits() {
  const unsigned limit = maxHitCount();
  if (limit == 0) return {};
  auto count = hitCountNow();
  // A failed count is treated as nothing to prune.
  if (!count || *count <= static_cast<std::int64_t>(limit)) return {};
  lmaLogVerbose("Deleting excess hits.");
  // Example: 2005 hits with limit 2000 fetch the 5 oldest. Only currentContext_ is pruned,
  // although the count may include both stores, so at most its own hits go.
  auto excess = FERRO_TRY(currentContext_->fetch(hitsRequest(static_cast<std::size_t>(*count - limit), false)));
  hitsChanged();
  Status status;
  for (const auto& object : excess) {
    auto deleted = currentContext_->deleteObject(*object.objectID);
    if (!deleted) note(status, deleted.error());
  }
  return status;
}

void LMADataStore::onExit() {
  (void)performAndLog([&] { return saveNow(); });
}

// ---------------------------------------------------------------- Client id

std::string LMADataStore::clientId() {
  {
    platform::MutexLock lock(clientIdMutex_);
    // Fast path that avoids a trip to the analytics thread once the id is known.
    if (!clientId_.empty()) return clientId_;
  }
  // An empty operation waits for the set-up queued before it.
  (void)perform<void>([]() -> Status { return {}; });
  // Empty if set-up failed.
  platform::MutexLock lock(clientIdMutex_);
  return clientId_;
}

void LMADataStore::setClientId(std::string clientId) {
  {
    platform::MutexLock lock(clientIdMutex_);
    // Kept in memory first, so clientId() returns it at once. If the store is not set up, only the
    // in-memory copy changes, and the failure is logged.
    clientId_ = clientId;
  }
  (void)performAndLog([&] { return storeClientId(clientId); });
}

std::optional<std::string> LMADataStore::fetchClientId() {
  auto rows = oldContext_->fetch(clientIdRequest());
  // A row whose "string" is not a string counts as no stored id.
  if (!rows || rows->empty() || !rows->front().values.get("string").isString()) return std::nullopt;
  return rows->front().values.get("string").asString();
}

Status LMADataStore::storeClientId(const std::string& clientId) {
  platform::FetchRequest existing = clientIdRequest();
  existing.includesPropertyValues = false;
  auto rows = FERRO_TRY(oldContext_->fetch(existing));
  if (rows.empty()) {
    FERRO_TRY(oldContext_->insert(
        kPropertyEntity,
        Dictionary{{"name", kClientIdProperty}, {"string", Value(clientId)}, {"lmaVersion", kLibraryVersion}}));
  } else if (auto changed = oldContext_->update(*rows.front().objectID, Dictionary{{"string", Value(clientId)}});
             !changed) {
    return changed;
  }
  // Commits the previous store at once, unlike hits, which wait for save().
  return oldContext_->save();
}

}  // namespace fv
