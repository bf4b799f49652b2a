#pragma once
// Transfers is the file server of the keys this instance holds: it pairs the
// sender's and the receivers' file-list messages ("send" and "recv"), takes
// the sender's PUTs and serves the receivers' GETs (of one file each, or of
// a parked key's consecutive whole files in one request: a run).
//
// - A parked key's files are written under names the server makes
//   ("<data>/files/<storage id>/<index>.part", renamed to "<index>" once
//   whole), so a restart finds every byte that arrived and serves it.
// - A device-to-device key's bytes go from the sender's socket through a
//   pipe into its one receiver's socket while that receiver keeps up (plain
//   TCP on the sender's side), and otherwise through a sparse relay file per
//   file (the spill): the sender is held while it is more than the relay
//   window ahead of the slowest receiver, and what every receiver has taken
//   (less a margin for a receiver that resumes) is punched out, so the disk
//   holds at most about the window, whatever the file's size. A receiver
//   that lost bytes the spill does not hold has the sender put them again.
// - Waits (a message waiting for its counterpart, a GET waiting for bytes, a
//   sender held by the window) are timers on the event loop, re-checked
//   whenever the transfer changes: they cost no thread.
// - The disk is accounted: a parked key's announced bytes not yet received
//   are committed (a new key must fit beside them above the free-disk
//   reserve, and within what its device and its address may hold
//   announced), a relay's bytes on disk count in its owner's quota and the
//   reserve, and a ballast file in the data folder is released when the
//   disk fills so that deleting keys and sweeping still have room to write.
//   An announcement whose bytes stop coming lapses (see sweep()): it holds
//   nothing until a PUT takes its room again.
// - Bytes are deleted only when their key has ended in the store's word
//   (expired, deleted, replaced, a device-to-device key delivered); a folder
//   no key names is kept and counted.
//
// - Nothing here waits for the store or the disk on the loop: store calls
//   run on `storeWork`, a file's sync and a folder's removal on `diskWork`,
//   and their completions come back to the loop. A GET never waits for the
//   store: whether another instance removed its key is asked beside it, and
//   a removed key's GETs end once the answer comes.
//
// Easy to get wrong: everything runs on the event loop's thread; the state
// of sides and receivers lives in memory (a restart makes both sides
// negotiate again), the keys and the bytes on disk. After any hop to a
// worker the transfer may have gone meanwhile: check again.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "platform/core/Mutex.h"
#include "platform/core/Value.h"
#include "server/work/BlockingWork.h"
#include "server/http/HttpServer.h"
#include "server/base/ServerClock.h"
#include "server/base/ServerSettings.h"
#include "server/store/Store.h"
#include "server/files/UploadFile.h"

namespace fvserver {

struct TransferCounters {
  uint64_t activeData = 0;  // PUTs and GETs under way
  uint64_t bytesReceived = 0;
  uint64_t bytesSent = 0;
  uint64_t keysExpired = 0;
  uint64_t committedBytes = 0;  // parked bytes announced and not yet received
  uint64_t relayBytes = 0;      // relay bytes on disk
  uint64_t orphanFolders = 0;   // folders under files/ no key names, as found at start
  uint64_t orphanBytes = 0;
};

enum class Side { sender, receiver };

// The reply to a file-list message.
struct FileListReply {
  int status = 200;
  platform::Dictionary body;
};

class Transfers {
 public:
  // `env` gives the transfers their time: key expiry, the waits of
  // pairing and of a stalled relay (null: the system's).
  Transfers(boost::asio::io_context& io, const ServerSettings& settings, Store& store, BlockingWork& storeWork,
            BlockingWork& diskWork, std::shared_ptr<ServerEnv> env = nullptr);
  ~Transfers();
  Transfers(const Transfers&) = delete;
  Transfers& operator=(const Transfers&) = delete;

  // Reads the keys of this instance from the store and what of their files
  // is on disk. A folder of a key kept under another public URL makes that
  // key this instance's (its bytes are here); a folder no key names is kept
  // and counted, never deleted.
  // An error when the store fails (the server does not start).
  platform::Status load();
  // A new key's transfer (after the store took the record); `address`:
  // the client address that made it, whose announced bytes count its
  // parked bytes ("" when not known: a key read at start).
  void add(const KeyRecord& record, const std::string& address = "");
  // The key with this text and storage id is gone (deleted, replaced,
  // expired): its bytes too. Nothing when the text names another key by
  // now (one made after it ended).
  void remove(const std::string& key, const std::string& storageId);
  // Bytes of a key's file that the server holds (for tests and key/device).
  uint64_t heldBytes(const std::string& key, size_t index) const;
  // A key's transfer as it stands, for tests that look at what the server
  // holds: nothing when this instance has no live transfer of the key.
  struct View {
    std::string senderState;  // the word of the sender's latest message; "" before its first
    std::string ended;        // the word that ended it for everyone; "" while it goes on
    std::vector<uint64_t> held;  // per file, the bytes the server holds (relay: were put)
    struct Receiver {
      std::string deviceId;
      std::string state;
    };
    std::vector<Receiver> receivers;
  };
  std::optional<View> view(const std::string& key) const;
  // The key whose data URLs carry `token` (the sender's or a receiver's); ""
  // when none does.
  std::string keyOfDataToken(const std::string& token) const;
  // Whether a GET of file `index` with the receiver's `token` can still have
  // it from its first byte (a relay keeps only what its receivers may still
  // ask for): false for a token no live transfer has.
  bool holdsFromStart(const std::string& token, size_t index) const;
  // Relay bytes on this instance's disk of `deviceId`'s keys (they count in
  // its quota). Any thread.
  uint64_t relayBytesOf(const std::string& deviceId) const EXCLUDES(sharedMutex_);
  // Looks at the disk now and answers the bytes a new parked key may
  // announce: the free disk less the committed bytes and the reserve
  // (UINT64_MAX when the disk cannot be seen). Releases the ballast when the
  // disk is about full, so that a store write that follows (deleting a key)
  // has room. Blocks: a worker's call, never the loop's.
  uint64_t makeRoom() EXCLUDES(sharedMutex_, ballastMutex_);
  // Whether announced bytes fit, and if not, what they do not fit.
  enum class Room { fits, deviceFull, addressFull, diskFull };
  // Claims `bytes` of the disk for a parked key about to be added by
  // `deviceId` from `address` (they count as committed from now on, for
  // every worker's check, and as announced by both); nothing claimed when
  // they do not fit above the reserve or within what the device or the
  // address may hold announced. The key's add() takes the bytes into its
  // accounts: unclaimRoom then. Any thread; looks at the disk (blocks).
  Room claimRoom(uint64_t bytes, const std::string& deviceId, const std::string& address)
      EXCLUDES(sharedMutex_, ballastMutex_);
  void unclaimRoom(uint64_t bytes, const std::string& deviceId, const std::string& address) EXCLUDES(sharedMutex_);
  // Claims `files` listed files for a key about to be added by `deviceId`:
  // false, with nothing claimed, when the device's live keys and its claims
  // would list more than max_listed_files_per_device together (each listed
  // file holds memory here for its key's life). The key's add() counts its
  // files itself: unclaimListedFiles then. Any thread.
  bool claimListedFiles(uint64_t files, const std::string& deviceId) EXCLUDES(sharedMutex_);
  void unclaimListedFiles(uint64_t files, const std::string& deviceId) EXCLUDES(sharedMutex_);
  // What to do with the ballast while looking at the disk.
  enum class BallastStep { leave, keep, release };
  // Looks at the free disk on a disk worker (the loop's call), releasing the
  // ballast when the disk is about full (or at once: `release`), or making
  // it when there is room (`keep`).
  void refreshDisk(BallastStep step);
  // The ballast held now (0: released, or none). Any thread.
  uint64_t ballastBytes() const { return ballastHeld_.load(); }
  // The free disk as last seen, when it is full: the ballast is gone and
  // less is free than it gave back (1 MiB at least), so that the store's
  // writes may fail for want of room; nothing otherwise. The loop's own.
  std::optional<uint64_t> fullDiskFree() const;

  // A "send" or "recv" message of `deviceId`; `reply` is called once,
  // possibly after a wait. A wrong key is answered "wrong_key".
  void fileListMessage(Side side, const std::string& deviceId, const platform::Dictionary& message,
                       std::function<void(FileListReply)> reply);
  // PUT /data/<token>/<index> and GET /data/<token>/<index>.
  void put(std::shared_ptr<Exchange> exchange, const std::string& token, size_t index);
  void get(std::shared_ptr<Exchange> exchange, const std::string& token, size_t index);
  // GET /data/<token>/<first>-<last>: files `first` to `last` of a parked
  // key, each whole, their bytes back to back in one body (a folder's small
  // files in one request). Every file must be whole here and the run within
  // the bounds below, or it is refused before a byte goes; a file that
  // changes or goes while the body is sent cuts the connection.
  void getRun(std::shared_ptr<Exchange> exchange, const std::string& token, size_t first, size_t last);
  // PUT /data/<token>/<first>-<last>: files `first` to `last` of a parked
  // key, each whole, their bytes back to back in one body (its length the
  // files' sizes together), split here at the listed sizes and each written,
  // synced and renamed into place as its single PUT would. Only files of
  // which nothing arrived yet: one partly or wholly here is put alone (from
  // where it stands). Refused before a byte is taken when it cannot be
  // taken whole; a body cut part way keeps the files before the cut whole
  // and the cut one's bytes in its ".part", for a single PUT to go on from.
  void putRun(std::shared_ptr<Exchange> exchange, const std::string& token, size_t first, size_t last);
  // What one run may name, either way: as many files, and as many bytes in all.
  static constexpr size_t kMostRunFiles = 1024;
  static constexpr uint64_t kMostRunBytes = 64ull * 1024 * 1024;

  // Deletes the keys whose time has passed: a slice of them at a time on
  // the store's worker, the next slice once the last is done. A sweep under
  // way is not started again. Lets the announcements lapse whose parked
  // keys have had no byte for `announced_bytes_lapse_seconds`.
  void sweep();
  // Ends every wait at once (shutting down).
  void stop();
  const TransferCounters& counters() const { return counters_; }

 private:
  struct Transfer;
  struct Waiter;
  class Reader;
  class RunReader;
  class Put;
  class RunPut;

  struct PutFacts;
  // Asks the store whether `key` is still this instance's (keeping a file's
  // new `time` when given), and looks at the free disk: a worker's call.
  PutFacts putFacts(const std::string& key, size_t index, std::optional<int64_t> time) const;
  // The live transfer whose sender's data token is `token`, or null.
  std::shared_ptr<Transfer> sending(const std::string& token);
  // Why a run PUT cannot be taken as the transfer stands (0: it can).
  struct Refusal {
    int status = 0;
    std::string_view why;
  };
  Refusal refuseRunPut(const Transfer& transfer, const Request& request, size_t first, size_t last) const;
  void putRunChecked(std::shared_ptr<Exchange> exchange, const std::string& token, size_t first, size_t last,
                     PutFacts facts);
  std::shared_ptr<Transfer> live(const std::string& key);
  // The live transfer a receiver's data `token` names, with the receiving
  // device; the status to refuse its GET with otherwise (404, 410).
  struct Receiving {
    std::shared_ptr<Transfer> transfer;
    std::string deviceId;
    int refusal = 0;
  };
  Receiving receivingOf(const std::string& token);
  // Whether the receiver of `deviceId` still wants what its reader of file
  // `index` (`generation`) reads with `token`.
  bool readerWanted(const Transfer& transfer, const std::string& deviceId, const std::string& token, size_t index,
                    uint64_t generation) const;
  void confirm(const std::shared_ptr<Transfer>& transfer);
  void putChecked(std::shared_ptr<Exchange> exchange, const std::string& token, size_t index, PutFacts facts);
  // An expired key as the sweep read it.
  struct ExpiredKey {
    std::string text;
    std::string storageId;
  };
  void sweepFetch();
  void sweepSlice(std::shared_ptr<std::vector<ExpiredKey>> expired);
  // A store change whose answer nothing waits for (its failure is logged).
  void changeStore(std::function<platform::Status(Store&)> change);
  void retire(Transfer& transfer);
  void notify(Transfer& transfer);
  void waitFor(const std::shared_ptr<Transfer>& transfer, double seconds, std::function<bool()> done,
               std::function<void(bool)> then);
  void arm(const std::shared_ptr<Waiter>& waiter);
  void senderMessage(const std::shared_ptr<Transfer>& transfer, const std::string& state,
                     std::function<void(FileListReply)> reply);
  void receiverMessage(const std::shared_ptr<Transfer>& transfer, const std::string& deviceId,
                       const platform::Dictionary& message, const std::string& state,
                       std::function<void(FileListReply)> reply);
  // Takes what the receiver of `deviceId` reports it holds of each file
  // (`reported`: its message's "file"); a receiver the transfer does not
  // know, or one that reports no list, starts afresh.
  void noteReceiver(const std::shared_ptr<Transfer>& transfer, const std::string& deviceId,
                    const platform::Value& reported);
  void receiverLeft(Transfer& transfer, const std::string& deviceId, const std::string& state, bool tookPart,
                    std::function<void(FileListReply)> reply);
  void receiverCompleted(Transfer& transfer, const std::string& deviceId, std::function<void(FileListReply)> reply);
  void answerReceiver(Transfer& transfer, const std::string& deviceId,
                      const std::function<void(FileListReply)>& reply);
  FileListReply endedForSender(const Transfer& transfer) const;
  platform::Array fileList(const Transfer& transfer, const std::string& token, const std::vector<uint64_t>& sent) const;
  std::shared_ptr<UploadFile> spillOf(Transfer& transfer, size_t index);
  uint64_t forwardRoom(const Transfer& transfer, size_t index, const Exchange& exchange) const;
  void startForwarding(Transfer& transfer, size_t index);
  bool pipeIsFull(const Transfer& transfer, size_t index, const Exchange& exchange) const;
  void dropLinger(Transfer& transfer, size_t index, uint64_t upTo);
  void unpipe(Transfer& transfer, size_t index);
  void rewind(Transfer& transfer, size_t index, uint64_t from);
  void release(Transfer& transfer, size_t index);
  void take(KeyRecord record);
  void end(Transfer& transfer, std::string_view word);
  void dropRelay(Transfer& transfer);
  void charge(Transfer& transfer, size_t index);
  void lapseStalledAnnouncements();
  Room renewAnnouncement(Transfer& transfer) EXCLUDES(sharedMutex_);
  // Counts `bytes` more (or fewer) as announced by the key's device and address.
  void announce(const Transfer& transfer, int64_t bytes) EXCLUDES(sharedMutex_);
  Room roomFor(uint64_t free, uint64_t bytes, const std::string& deviceId, const std::string& address) const
      REQUIRES(sharedMutex_);
  uint64_t relayRoom(const Transfer& transfer, size_t index) const;
  uint64_t spaceFor(const std::string& deviceId) const;
  struct DiskLook {
    uint64_t free = UINT64_MAX;  // UINT64_MAX: not known
    uint64_t released = 0;       // ballast bytes given back
    uint64_t writtenBefore = 0;  // written_ as the look began
  };
  DiskLook lookAtDisk(BallastStep step) EXCLUDES(ballastMutex_);
  void takeDiskLook(const DiskLook& look);
  void noteFreeBytes(std::optional<uint64_t> free, uint64_t writtenBefore);
  // `free`, seen off the loop when written_ was `writtenBefore`, less what
  // the loop wrote since.
  uint64_t freeNow(uint64_t free, uint64_t writtenBefore) const;
  // The loop wrote `bytes` to the disk.
  void noteWritten(uint64_t bytes);
  void share(const std::string& deviceId) EXCLUDES(sharedMutex_);
  std::filesystem::path pathOf(const Transfer& transfer, size_t index, std::string_view suffix) const;
  // Removes a relay's spill of file `index`, logging a removal that failed
  // (its bytes then stay until the key's folder goes).
  void removeRelayFile(const Transfer& transfer, size_t index);

  boost::asio::io_context& io_;
  const ServerSettings& settings_;
  const ServerClock clock_;
  Store& store_;
  BlockingWork& storeWork_;
  BlockingWork& diskWork_;
  const std::filesystem::path root_;
  bool stopping_ = false;
  bool sweeping_ = false;
  std::map<std::string, std::shared_ptr<Transfer>> keys_;
  std::map<std::string, std::weak_ptr<Transfer>> uploads_;
  std::map<std::string, std::pair<std::weak_ptr<Transfer>, std::string>> downloads_;
  // What one device's keys take of this instance's disk.
  struct DiskUse {
    uint64_t parked = 0;  // announced bytes of its parked keys
    uint64_t relay = 0;   // relay bytes on disk
  };
  std::map<std::string, DiskUse> disk_;
  // The free disk as last seen, less what was written since (more is freed
  // than counted here: it errs on the side of the reserve).
  uint64_t diskFree_ = UINT64_MAX;
  // Bytes the loop has written to the disk, ever: a look taken off the
  // loop misses what was written while it was under way, which would
  // otherwise count as free again when it lands.
  std::atomic<uint64_t> written_ = 0;
  const std::filesystem::path ballast_;
  const uint64_t ballastSize_;
  bool lookingAtDisk_ = false;
  platform::Mutex ballastMutex_;  // held while the ballast file is made or removed
  std::atomic<uint64_t> ballastHeld_ = 0;
  // The last removal of the ballast failed: logged once, not at each look.
  bool ballastStuck_ GUARDED_BY(ballastMutex_) = false;
  // What store workers read of the accounts above (kept by the loop).
  mutable platform::Mutex sharedMutex_;
  std::map<std::string, uint64_t> sharedRelay_ GUARDED_BY(sharedMutex_);
  uint64_t sharedCommitted_ GUARDED_BY(sharedMutex_) = 0;
  uint64_t claimed_ GUARDED_BY(sharedMutex_) = 0;
  // Bytes announced and not yet arrived (not lapsed), and claimed for keys
  // being made, per "d:<device id>" and per "a:<address group>".
  std::map<std::string, uint64_t> announced_ GUARDED_BY(sharedMutex_);
  // Files listed by each device's live keys and its claims (an entry goes at 0).
  std::map<std::string, uint64_t> listedFiles_ GUARDED_BY(sharedMutex_);
  TransferCounters counters_;
};

}  // namespace fvserver
