#pragma once
// Store is the server's durable state: devices and their credentials (as
// salted digests), bearer tokens (by digest), keys with their file lists,
// and which instance holds each key's bytes. SQLite in the data directory
// keeps it for one instance; a shared database keeps it for several behind
// one name, so every call reads and writes the store rather than a copy.
//
// Every call may block (a lock, a round trip): the server makes them on its
// worker threads, several at once, never on its event loop. Every call
// answers a Result: a missing row is a value (an empty optional, false), a
// database that fails or does not answer is the Error, never an exception.
//
// Easy to get wrong: nothing that could be replayed is stored as it arrived
// (passwords and tokens are digests); a key's text is unique across all
// instances, so insertKey() is the one place that decides a key is taken;
// and a text is reused once its key ends, so a key is removed by its storage
// id, never by the text that another key may hold by then.

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Data.h"
#include "platform/core/Result.h"
#include "platform/core/Value.h"

namespace fvserver {

// What went wrong in a store call: the database failed the call (a full
// disk, a lock held past its wait, a broken file); it could not be reached
// (a stopped or gone server: nothing of the call reached it); or the call
// went to it and no answer came in time (a server stopped or cut off
// meanwhile), so that a change may have been made.
inline constexpr const char* kStoreErrorDomain = "ferrovane.store";
enum class StoreFailure : long { failed = 1, unreachable = 2, unanswered = 3 };
// The error of a store call; `message` says what failed, and never holds a
// value of the call (a key, a token), as it is logged.
platform::Error storeError(StoreFailure failure, std::string message);
// Whether `error` says the database could not be reached.
bool isUnreachable(const platform::Error& error);
// Whether `error` says the call went to the database and no answer came.
bool isUnanswered(const platform::Error& error);

// Where the server saw a device when it last published its presence, and
// what the device told of its own network: nearby search matches devices by
// the first (what the server saw), the device's own address only narrows it.
struct DevicePresence {
  std::string address;   // the group of addresses it was seen from (see NearbyAndFriends' nearbyGroup)
  std::string deviceIp;  // its address on its own network, as it told it; "" when unknown
  std::string networkType;
  int64_t listenPort = 0;
};

struct DeviceRecord {
  std::string id;
  platform::Bytes salt;
  platform::Bytes passwordDigest;
  // What the device told about itself ("profile_name", "push_id", ...).
  platform::Dictionary record;
  std::string phoneDigest;
  // Seconds since 1970 of its latest nearby publication, 0 when none.
  int64_t presentSince = 0;
  DevicePresence presence;
};

// Devices present at or after `since` that were seen from the address group
// `address` (never one when it is empty). The caller decides which are near.
struct NearbyQuery {
  int64_t since = 0;
  std::string address;
};

// What a nearby search answered in place of a device's id: a handle that
// only its searcher may push to, and only for a while. Never the device's id.
struct NearbyHandle {
  std::string handle;
  std::string searcher;  // the device whose search was answered with it
  std::string target;    // the device it stands for
  int64_t issued = 0;    // seconds since 1970
};

struct TokenRecord {
  std::string deviceId;
  std::optional<std::string> userId;
  int64_t issuedTime = 0;  // seconds since 1970
};

struct StoredFile {
  std::string name;  // as the sender announced it: shown, never a path
  uint64_t size = 0;
  int64_t time = 0;
};

struct KeyRecord {
  std::string key;
  std::string ownerDeviceId;
  bool parked = false;
  // End-to-end encrypted: its files are the streams of docs/e2e.md ("On
  // the server"), which this server cannot read.
  bool e2e = false;
  int64_t expiresTime = 0;  // seconds since 1970
  // The public URL of the instance that relays or holds the bytes.
  std::string instance;
  // Server-made, unguessable; names the folder of the bytes and the PUT URLs.
  std::string storageId;
  int64_t downloadCount = 0;
  std::vector<StoredFile> files;
  // A typed parked key's slot: its link secret sealed under a key only the
  // key's words give (empty: none). Handed to whoever finds the key; it
  // opens to nobody without the words, which the server never sees.
  platform::Bytes slot;

  uint64_t totalBytes() const {
    uint64_t total = 0;
    for (const auto& file : files) total += file.size;
    return total;
  }
};

// A key pushed to a device, kept until the device acknowledges it or the
// key ends (expires, is deleted or made again, or a device-to-device key
// is delivered): a push names the key by its storage id, so a key made
// again under the same text is another key and its pushes end.
// How many live pushes may wait for one target: in all, from any one
// sender, and from the senders the target's own searches have not named
// since `knownSince` (strangers to it), together; so that no sender, nor
// any number of strangers, fills a target's queue for its friends.
struct PushQueueLimits {
  int64_t perTarget = 0;
  int64_t perSender = std::numeric_limits<int64_t>::max();
  int64_t fromStrangers = std::numeric_limits<int64_t>::max();
  int64_t knownSince = 0;
};

// Pushes one removePushes call forgets at most (a channel's
// acknowledgements are written in slices of this many).
inline constexpr size_t kMostRemovedPushes = 100;

struct PushRecord {
  int64_t id = 0;  // the store's, increasing
  std::string targetDeviceId;
  std::string key;
  std::string storageId;
  std::string fromDeviceId;
  std::string alert;  // what the target shows: "A key from <name>"
  int64_t createdTime = 0;  // seconds since 1970
  // The key's secret sealed to the target's public key (71 bytes), or
  // none for a plain key; kept and handed on as it came.
  platform::Bytes sealed;
};

// An invitation the operator handed out (`ferrovane-server invite`): found
// by its selector, which is no secret; of its secret only a digest is kept,
// which the server compares in constant time. It registers `usesLeft` more
// devices until `expiresTime`.
struct InvitationRecord {
  std::string selector;
  std::string digest;  // SHA-256 of the secret, hex
  int64_t usesLeft = 0;
  int64_t expiresTime = 0;  // seconds since 1970
};

// Pushes announced by other instances that share the store, while it lives.
class PushSubscription {
 public:
  virtual ~PushSubscription() = default;
};

class Store {
 public:
  template <class T>
  using Result = platform::Result<T>;
  using Status = platform::Status;

  virtual ~Store() = default;

  // --- devices ----------------------------------------------------------
  // False when the id is taken.
  virtual Result<bool> insertDevice(const DeviceRecord& device) = 0;
  virtual Result<std::optional<DeviceRecord>> device(const std::string& id) = 0;
  virtual Status updateDevice(const DeviceRecord& device) = 0;
  // At most 200 devices that match `query`, the latest present first.
  virtual Result<std::vector<DeviceRecord>> nearbyCandidates(const NearbyQuery& query) = 0;
  virtual Result<std::vector<DeviceRecord>> devicesWithPhoneDigest(const std::string& digest) = 0;

  // --- tokens -----------------------------------------------------------
  virtual Status insertToken(const std::string& digest, const TokenRecord& token) = 0;
  virtual Result<std::optional<TokenRecord>> token(const std::string& digest) = 0;
  virtual Status removeToken(const std::string& digest) = 0;
  virtual Status removeTokensIssuedBefore(int64_t time) = 0;

  // --- keys -------------------------------------------------------------
  // False when the text is taken.
  virtual Result<bool> insertKey(const KeyRecord& key) = 0;
  virtual Result<std::optional<KeyRecord>> key(const std::string& text) = 0;
  virtual Result<std::optional<KeyRecord>> keyByStorageId(const std::string& storageId) = 0;
  // The storage id of the key, without reading its file list (a PUT asks on
  // every file, so its cost must not grow with the key's files).
  virtual Result<std::optional<std::string>> storageIdOfKey(const std::string& text) = 0;
  // Removes the key with this storage id; false when none has it (another
  // request removed it already). Never by the key's text: between reading a
  // key and removing it, its text may have gone to a new key.
  virtual Result<bool> removeKeyWithStorageId(const std::string& storageId) = 0;
  virtual Status setFileTimes(const std::string& text, const std::vector<int64_t>& times) = 0;
  // Sets the time of file `index` alone; nothing when the key has no such
  // file.
  virtual Status setFileTime(const std::string& text, size_t index, int64_t time) = 0;
  virtual Status countDownload(const std::string& text) = 0;
  // Keys whose expiry is at or before `now`, of one instance.
  virtual Result<std::vector<KeyRecord>> expiredKeys(const std::string& instance, int64_t now) = 0;
  virtual Result<std::vector<KeyRecord>> keysOfInstance(const std::string& instance) = 0;
  // Names `instance` as the holder of the bytes of the key with this
  // storage id (an instance that starts under a new public URL takes along
  // the keys whose folders it holds); nothing when no key has it.
  virtual Status setKeyInstance(const std::string& storageId, const std::string& instance) = 0;
  // Gives the key with this storage id its slot, when it has none yet;
  // false when it has one (a slot is set once) or no key has the id.
  virtual Result<bool> setKeySlot(const std::string& storageId, const platform::Bytes& slot) = 0;
  // The announced bytes of the device's live parked keys.
  virtual Result<uint64_t> parkedBytes(const std::string& ownerDeviceId) = 0;
  // How many keys the device has that expire after `now`.
  virtual Result<int64_t> liveKeyCount(const std::string& ownerDeviceId, int64_t now) = 0;

  // --- pushes -----------------------------------------------------------
  // Queues `push` unless that would take the target's queue past one of
  // `limits`: its id (the waiting push's when the target has this key
  // waiting already), or nothing when the queue is full for this sender.
  virtual Result<std::optional<int64_t>> queuePush(const PushRecord& push, const PushQueueLimits& limits,
                                                   int64_t now) = 0;
  // The target's pushes whose keys live at `now`, oldest first, at most `most`.
  virtual Result<std::vector<PushRecord>> pendingPushes(const std::string& targetDeviceId, int64_t now, size_t most) = 0;
  // Forgets the target's pushes `ids` (it acknowledged them), in one
  // statement; ids of other devices' pushes, or of none, change nothing.
  // At most kMostRemovedPushes ids a call.
  virtual Status removePushes(const std::string& targetDeviceId, const std::vector<int64_t>& ids) = 0;
  // Forgets the pushes whose keys have ended at `now`.
  virtual Status removeEndedPushes(int64_t now) = 0;
  // Tells the instances that share the store that the target has a new
  // push; `announced` of listenForPushes() hears it, on a thread of the
  // store's. A store of one instance has nobody to tell: nothing.
  virtual Status announcePush(const std::string& targetDeviceId) {
    (void)targetDeviceId;
    return {};
  }
  virtual std::unique_ptr<PushSubscription> listenForPushes(std::function<void(const std::string&)> announced) {
    (void)announced;
    return nullptr;
  }

  // --- reach ------------------------------------------------------------
  // The devices a device's searches named to it (friends, nearby devices)
  // at `now`: the devices it may push keys to. A pair remembered within the
  // last day keeps its time (searches repeat; they need not write).
  virtual Status rememberReach(const std::string& deviceId, const std::vector<std::string>& named, int64_t now) = 0;
  // Whether a search named `target` to the device at or after `since`.
  virtual Result<bool> mayReach(const std::string& deviceId, const std::string& target, int64_t since) = 0;
  virtual Status forgetReachBefore(int64_t time) = 0;

  // --- invitations --------------------------------------------------------
  // False when the selector is taken.
  virtual Result<bool> insertInvitation(const InvitationRecord& invitation) = 0;
  virtual Result<std::optional<InvitationRecord>> invitation(const std::string& selector) = 0;
  // Spends one use of the invitation when it has one left and lives at
  // `now`; false, and nothing spent, otherwise (several workers at once
  // never spend its last use twice).
  virtual Result<bool> spendInvitation(const std::string& selector, int64_t now) = 0;
  // Devices registered with an invitation: those that may send.
  virtual Status markInvited(const std::string& deviceId) = 0;
  virtual Result<bool> isInvited(const std::string& deviceId) = 0;
  // --- nearby handles ---------------------------------------------------
  // The handles `searcher` was given at or after `since` (at most 1000, the
  // latest first).
  virtual Result<std::vector<NearbyHandle>> nearbyHandles(const std::string& searcher, int64_t since) = 0;
  virtual Status insertNearbyHandle(const NearbyHandle& handle) = 0;
  virtual Result<std::optional<NearbyHandle>> nearbyHandle(const std::string& handle) = 0;
  virtual Status forgetNearbyHandlesBefore(int64_t time) = 0;

  // --- health -----------------------------------------------------------
  // One cheap round trip that reads the database; an error when it does
  // not answer in time.
  virtual Status probe() = 0;
};

}  // namespace fvserver
