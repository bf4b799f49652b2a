/*
 * Shared helpers for the parked-bytes implementations: name checks, this layer's error values and
 * their HTTP answers, the spool's claim ledger, paging a folder's storage ids, and asking which
 * ids are gone. answerFor maps object-store failures and this layer's own failures to a status,
 * Retry-After and log line. ParkedUploadClaims keeps its map and total under one mutex, so a
 * claim's check and its taking cannot interleave with another thread's.
 */
#include "server/files/ParkedBytes.h"

#include <set>
#include <system_error>

#include "platform/core/Try.h"
#include "server/objects/ObjectStore.h"

namespace fvserver {

bool isValidStorageId(std::string_view storageId) {
  // Exactly 32 characters, each a lowercase hex digit: an uppercase digit or a 33-character name
  // is refused.
  return storageId.size() == 32 && storageId.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

platform::Error parkedFailure(ParkedFailure kind, std::string text) {
  return platform::Error(kParkedBytesErrorDomain, static_cast<long>(kind),
                         {{platform::kLocalizedDescriptionKey, "parked bytes: " + std::move(text)}});
}

platform::Status checkedParkedName(const ParkedFileName& file) {
  if (isValidStorageId(file.storageId)) return {};
  return parkedFailure(ParkedFailure::NotAName, "not a storage id the server makes");
}

std::optional<ParkedFailure> parkedFailureOf(const platform::Error& error) {
  if (error.domain() != kParkedBytesErrorDomain) return std::nullopt;
  // A code of this domain outside Busy..DiskFailed is treated as no ParkedFailure at all.
  if (error.code() < static_cast<long>(ParkedFailure::Busy) || error.code() > static_cast<long>(ParkedFailure::DiskFailed)) {
    return std::nullopt;
  }
  return static_cast<ParkedFailure>(error.code());
}

ParkedAnswer answerFor(const platform::Error& error) {
  // Texts of both layers name calls and the server's ids, never a
  // credential (ObjectStore keeps them out of its errors).
  const std::string logged = "ferrovane-server: parked bytes: " + error.localizedDescription();
  // Object-store kinds are checked first, so a store failure keeps its own answer; Unreachable
  // gives 503 with Retry-After 5.
  if (auto kind = objectStoreFailureOf(error)) {
    switch (*kind) {
      case ObjectStoreFailure::Unreachable: return {503, 5, ""};
      case ObjectStoreFailure::Missing: return {404, 0, ""};
      case ObjectStoreFailure::Refused:
      case ObjectStoreFailure::Failed: return {500, 0, logged};
    }
  }
  if (auto kind = parkedFailureOf(error)) {
    switch (*kind) {
      case ParkedFailure::Busy: return {503, 1, ""};
      case ParkedFailure::NotFromThere: return {416, 0, ""};
      case ParkedFailure::Missing:
      case ParkedFailure::NotAName: return {404, 0, ""};
      case ParkedFailure::TooLarge: return {413, 0, ""};
      case ParkedFailure::DiskFailed: return {500, 0, logged};
    }
  }
  // Any other error is a logged 500.
  return {500, 0, logged};
}

platform::Status ParkedUploadClaims::claim(const std::string& name, uint64_t bytes) {
  platform::MutexLock lock(mutex_);
  // Checked before room, so a second upload of the same file takes no bytes.
  if (open_.contains(name)) return parkedFailure(ParkedFailure::Busy, name + ": its upload is open already");
  // Written as a subtraction so the sum cannot overflow: with mostBytes 1 GiB and 900 MiB claimed,
  // a 200 MiB claim fails because 900 MiB exceeds 1 GiB minus 200 MiB.
  if (bytes > mostBytes_ || claimed_ > mostBytes_ - bytes) {
    return parkedFailure(ParkedFailure::Busy, name + ": no room in the spool for its piece");
  }
  open_.emplace(name, bytes);
  claimed_ += bytes;
  return {};
}

void ParkedUploadClaims::release(const std::string& name) {
  platform::MutexLock lock(mutex_);
  auto found = open_.find(name);
  // Releasing an unknown name, or the same name twice, changes nothing.
  if (found == open_.end()) return;
  claimed_ -= found->second;
  open_.erase(found);
}

uint64_t ParkedUploadClaims::claimedBytes() const {
  platform::MutexLock lock(mutex_);
  return claimed_;
}

size_t ParkedUploadClaims::openUploads() const {
  platform::MutexLock lock(mutex_);
  return open_.size();
}

platform::Result<FolderPage> storageIdsInFolder(const std::filesystem::path& folder, const std::string& after,
                                                size_t most) {
  FolderPage page;
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  // A missing folder gives an empty page that is marked finished.
  if (error == std::errc::no_such_file_or_directory) return page;
  if (error) return parkedFailure(ParkedFailure::DiskFailed, "a folder could not be read: " + error.message());
  // The `most` smallest names after `after`, and whether any was dropped.
  std::set<std::string> kept;
  while (!error && entries != std::filesystem::directory_iterator()) {
    std::string name = entries->path().filename().string();
    if (isValidStorageId(name) && name > after) {
      kept.insert(std::move(name));
      // The set stays sorted, so dropping its last entry keeps the smallest names: with most 2 and
      // entries a, b, c, it keeps a and b and marks the page unfinished.
      if (kept.size() > most) {
        kept.erase(std::prev(kept.end()));
        page.finished = false;
      }
    }
    // The error-code form of increment makes a failure partway through the folder a DiskFailed
    // result rather than an exception.
    entries.increment(error);
  }
  if (error) return parkedFailure(ParkedFailure::DiskFailed, "a folder could not be read: " + error.message());
  page.storageIds.assign(kept.begin(), kept.end());
  return page;
}

platform::Status makeKeyFolder(const std::filesystem::path& root, const std::string& storageId) {
  std::error_code error;
  // Root comes first so the key folder has a parent; an existing folder is no error, and its mode
  // is still set to owner-only.
  for (const auto& folder : {root, root / storageId}) {
    std::filesystem::create_directory(folder, error);
    if (!error) std::filesystem::permissions(folder, std::filesystem::perms::owner_all, error);
    if (error) return parkedFailure(ParkedFailure::DiskFailed, "a folder could not be made: " + error.message());
  }
  return {};
}

platform::Result<std::vector<std::string>> goneStorageIds(const std::vector<std::string>& storageIds,
                                                          const IsLiveStorageId& isLive) {
  std::vector<std::string> gone;
  std::set<std::string> asked;
  for (const auto& id : storageIds) {
    // A repeated id is skipped, so isLive is asked once for each id.
    if (!asked.insert(id).second) continue;
    // A failure of isLive ends the call with that error, returning no partial list.
    if (!FERRO_TRY(isLive(id))) gone.push_back(id);
  }
  return gone;
}

}  // namespace fvserver
