#pragma once
// ParkedBytes is where a parked key's files keep their bytes, as the file
// server sees it: a file's bytes taken as a PUT brings them (and continued
// after a cut connection or a restart from what is held), a byte range of a
// whole file read into a sink with the file's size and validator, a key's
// files removed, and the files of keys the store no longer knows found for
// the sweep. Two places implement it: the local disk (DiskParkedBytes, the
// data folder's files/) and an S3 bucket (ObjectParkedBytes).
//
// Easy to get wrong:
// - Every call but ParkedUpload's size(), held(), earliestStart(), room()
//   and wrote() may block (a disk's sync, a store's round trip): run it on
//   the server's workers, never on its event loop.
// - Names are the server's: a storage id it drew and a file's position.
//   Nothing a client sends becomes a name here (isValidStorageId refuses
//   anything else before a byte moves).
// - A failure says how to answer it: answerFor(error) gives the status,
//   its Retry-After and a log line (or none); never answer a failure of
//   this layer any other way.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Error.h"
#include "platform/core/Mutex.h"
#include "platform/core/Result.h"

namespace fvserver {

// One parked file as the server names it: its key's storage id (32
// lowercase hex digits drawn when the key was made) and its position in the
// key's list of files.
struct ParkedFileName {
  std::string storageId;
  uint64_t index = 0;
};
bool isValidStorageId(std::string_view storageId);

// What a reply says of a whole file: its size, and a strong validator for
// ETag and If-Range (quoted, as the header carries it) that changes
// whenever the file's bytes may have.
struct ParkedFileFacts {
  uint64_t size = 0;
  std::string validator;
};

// Where a PUT's next bytes go: `length` bytes of `fd` from `offset`. The
// descriptor is lent (written with pwrite or spliced into, never closed).
struct ParkedWriteRoom {
  int fd = -1;
  uint64_t offset = 0;
  uint64_t length = 0;
};

// Takes the bytes of a read, in order; false stops the read.
using ParkedSink = std::function<bool(const char* bytes, size_t length)>;

// Why a call of this layer failed, when the failure is its own (a failure
// of the object store keeps its ObjectStoreFailure kind).
enum class ParkedFailure : long {
  Busy = 1,          // no room in the spool, or the file's upload is open already: 503, Retry-After 1
  NotFromThere = 2,  // a PUT that starts where the bytes cannot be continued from: 416
  Missing = 3,       // no such file (or not whole yet): 404
  NotAName = 4,      // a name the server never makes: 404
  TooLarge = 5,      // more than the place can hold as one file: 413
  DiskFailed = 6,    // the local disk refused (a write, a sync, a rename): 500, logged
};
inline constexpr const char* kParkedBytesErrorDomain = "ferrovane-parked-bytes";
platform::Error parkedFailure(ParkedFailure kind, std::string text);
// NotAName for a name the server never makes.
platform::Status checkedParkedName(const ParkedFileName& file);
std::optional<ParkedFailure> parkedFailureOf(const platform::Error& error);

// How the file server answers a failure of this layer (or of the object
// store beneath it): the status, the Retry-After seconds (0: none) and the
// line to log (empty: nothing to log; never a credential, only ids).
struct ParkedAnswer {
  int status = 500;
  int retryAfterSeconds = 0;
  std::string logLine;
};
ParkedAnswer answerFor(const platform::Error& error);

// One file's bytes arriving, from one PUT. Used by one thread at a time: the
// loop writes into room() and says so with wrote(); a worker runs flush()
// and finish(). Dropping it keeps what it holds (for the next PUT).
class ParkedUpload {
 public:
  virtual ~ParkedUpload() = default;

  // The file's size, as its key announced it.
  virtual uint64_t size() const = 0;
  // The bytes of the file held from its start: where a PUT continues, and
  // the size once the file is whole.
  virtual uint64_t held() const = 0;
  // The earliest byte a PUT may start from (a PUT starts from this up to
  // held()).
  virtual uint64_t earliestStart() const = 0;
  // The PUT starts at `first` (its Content-Range), dropping what is held
  // from there on; NotFromThere outside [earliestStart(), held()].
  virtual platform::Status startAt(uint64_t first) = 0;

  // Where the next bytes go. Its length is 0 when flush() is due first, or
  // when the file has every byte (then finish()).
  virtual ParkedWriteRoom room() const = 0;
  // `bytes` (at most room().length) were written at room().
  virtual void wrote(uint64_t bytes) = 0;
  // Sends what is due on to its place (a whole piece to the store); does
  // nothing when nothing is. Blocks.
  virtual platform::Status flush() = 0;
  // Makes the file whole once held() == size(): then a read serves it.
  // Blocks.
  virtual platform::Status finish() = 0;
};

// Where a scan for orphans goes on from; a fresh one starts at the top.
struct OrphanCursor {
  int phase = 0;  // the implementation's own
  std::string after;
  bool finished = false;
};

// What one call of the scan found: storage ids nothing in the store of keys
// names, and where the next call goes on.
struct OrphanScan {
  std::vector<std::string> storageIds;
  OrphanCursor next;
};

// Says whether a storage id is a live key's (asks the store of keys); a
// failure stops the scan, so that a store that cannot answer never has a
// live key's bytes taken for an orphan's.
using IsLiveStorageId = std::function<platform::Result<bool>(const std::string& storageId)>;

class ParkedBytes {
 public:
  virtual ~ParkedBytes() = default;

  // The file's upload, for a PUT: what is held of it found where it is
  // held. Busy when the file's upload is open already here.
  virtual platform::Result<std::unique_ptr<ParkedUpload>> openUpload(const ParkedFileName& file, uint64_t size) = 0;
  // A whole file's size and validator; nothing while it is not whole.
  virtual platform::Result<std::optional<ParkedFileFacts>> facts(const ParkedFileName& file) = 0;
  // Bytes [offset, offset + length) of a whole file into `sink`, exactly
  // those or the call fails. `validator` (from facts(); empty: any) must
  // still be the file's: Missing otherwise, so that an If-Range reply never
  // mixes two versions of a file.
  virtual platform::Status read(const ParkedFileName& file, uint64_t offset, uint64_t length,
                                const std::string& validator, const ParkedSink& sink) = 0;
  // Removes a key's files and whatever is held of files under way, at most
  // `most` of them a call: true once nothing of the key is left.
  virtual platform::Result<bool> removeKey(const std::string& storageId, size_t most) = 0;
  // Looks at up to `most` more entries after `from` and answers the storage
  // ids among them whose keys `isLive` says are gone (each id asked once a
  // call). The place's entries whose names the server does not make are
  // passed over, never reported.
  virtual platform::Result<OrphanScan> findOrphans(const OrphanCursor& from, size_t most,
                                                   const IsLiveStorageId& isLive) = 0;
};

// --- For the implementations ------------------------------------------------

// The uploads open in one place, and the spool bytes they hold: one upload a
// file at a time, and at most `mostBytes` claimed together. Any thread.
class ParkedUploadClaims {
 public:
  explicit ParkedUploadClaims(uint64_t mostBytes) : mostBytes_(mostBytes) {}
  ParkedUploadClaims(const ParkedUploadClaims&) = delete;
  ParkedUploadClaims& operator=(const ParkedUploadClaims&) = delete;

  // Claims `bytes` for the upload of `name`, checked and taken in one step;
  // Busy when the file's upload is open already or the bytes do not fit.
  platform::Status claim(const std::string& name, uint64_t bytes);
  // Gives back what the upload of `name` claimed.
  void release(const std::string& name);

  uint64_t claimedBytes() const;
  size_t openUploads() const;

 private:
  const uint64_t mostBytes_;
  mutable platform::Mutex mutex_;
  std::map<std::string, uint64_t> open_ GUARDED_BY(mutex_);
  uint64_t claimed_ GUARDED_BY(mutex_) = 0;
};

// The names of `folder`'s entries that are storage ids, in order, the first
// `most` after `after`, and whether none is left past them; nothing of the
// folder is held but those (a folder of a million keys is read through
// once, keeping `most` names). A folder that is not there holds none.
struct FolderPage {
  std::vector<std::string> storageIds;
  bool finished = true;
};
platform::Result<FolderPage> storageIdsInFolder(const std::filesystem::path& folder, const std::string& after,
                                                size_t most);

// Makes `root` and its folder `storageId` where they are missing, both
// owner-only (0700), whatever the process's umask.
platform::Status makeKeyFolder(const std::filesystem::path& root, const std::string& storageId);

// Asks `isLive` of each id once, and answers those it says are gone.
platform::Result<std::vector<std::string>> goneStorageIds(const std::vector<std::string>& storageIds,
                                                          const IsLiveStorageId& isLive);

}  // namespace fvserver
