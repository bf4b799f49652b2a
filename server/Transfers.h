#pragma once
// Transfers is the file server of the keys this instance holds: it pairs the
// sender's and the receivers' file-list messages ("send" and "recv"), takes
// the sender's PUTs and serves the receivers' GETs.
//
// - A parked key's files are written under names the server makes
//   ("<data>/files/<storage id>/<index>.part", renamed to "<index>" once
//   whole), so a restart finds every byte that arrived and serves it.
// - A device-to-device key's bytes pass through a sparse relay file per file:
//   the sender is held while it is more than the relay window ahead of the
//   slowest receiver, and what every receiver has taken (less a margin for
//   a receiver that resumes) is punched out, so the disk holds at most about
//   the window, whatever the file's size.
// - Waits (a message waiting for its counterpart, a GET waiting for bytes, a
//   sender held by the window) are timers on the event loop, re-checked
//   whenever the transfer changes: they cost no thread.
// - The disk is accounted: a parked key's announced bytes not yet received
//   are committed (a new key must fit beside them above the free-disk
//   reserve), a relay's bytes on disk count in its owner's quota and the
//   reserve, and a ballast file in the data folder is released when the
//   disk fills so that deleting keys and sweeping still have room to write.
// - Bytes are deleted only when their key has ended in the store's word
//   (expired, deleted, replaced, a device-to-device key delivered); a folder
//   no key names is kept and counted.
//
// Easy to get wrong: everything runs on the event loop's thread; the state
// of sides and receivers lives in memory (a restart makes both sides
// negotiate again), the keys and the bytes on disk.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "platform/core/Value.h"
#include "server/HttpServer.h"
#include "server/ServerSettings.h"
#include "server/store/Store.h"

namespace fvserver {

struct TransferCounters {
  uint64_t activeData = 0;  // PUTs and GETs under way
  uint64_t bytesReceived = 0;
  uint64_t bytesSent = 0;
  uint64_t keysExpired = 0;
  uint64_t committedBytes = 0;  // parked bytes announced and not yet received
  uint64_t relayBytes = 0;      // relay bytes on disk
  uint64_t ballastBytes = 0;    // the ballast held now (0: released, or none)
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
  Transfers(boost::asio::io_context& io, const ServerSettings& settings, Store& store);
  ~Transfers();
  Transfers(const Transfers&) = delete;
  Transfers& operator=(const Transfers&) = delete;

  // Reads the keys of this instance from the store and what of their files
  // is on disk. A folder of a key kept under another public URL makes that
  // key this instance's (its bytes are here); a folder no key names is kept
  // and counted, never deleted.
  void load();
  // A new key's transfer (after the store took the record).
  void add(const KeyRecord& record);
  // The key is gone (deleted, replaced, expired): its bytes too.
  void remove(const std::string& key);
  // Bytes of a key's file that the server holds (for tests and key/device).
  uint64_t heldBytes(const std::string& key, size_t index) const;
  // Relay bytes on this instance's disk of `deviceId`'s keys (they count in
  // its quota).
  uint64_t relayBytesOf(const std::string& deviceId) const;
  // Bytes a new parked key may announce: the free disk less the committed
  // bytes and the reserve (looks at the disk now; UINT64_MAX when it
  // cannot be seen).
  uint64_t diskRoom();
  // Looks at the free disk, and releases the ballast when the disk is about
  // full (before a write that must work there: deleting a key).
  void checkDisk();

  // A "send" or "recv" message of `deviceId`; `reply` is called once,
  // possibly after a wait. A wrong key is answered "wrong_key".
  void fileListMessage(Side side, const std::string& deviceId, const platform::Dictionary& message,
                       std::function<void(FileListReply)> reply);
  // PUT /data/<token>/<index> and GET /data/<token>/<index>.
  void put(std::shared_ptr<Exchange> exchange, const std::string& token, size_t index);
  void get(std::shared_ptr<Exchange> exchange, const std::string& token, size_t index);

  // Deletes the keys whose time has passed.
  void sweep();
  // Ends every wait at once (shutting down).
  void stop();
  const TransferCounters& counters() const { return counters_; }

 private:
  struct Transfer;
  struct Waiter;
  class Reader;

  std::shared_ptr<Transfer> live(const std::string& key);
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
  platform::Array fileList(const Transfer& transfer, const std::string& token, const std::vector<uint64_t>& sent) const;
  void putPieces(std::shared_ptr<Exchange> exchange, std::shared_ptr<Transfer> transfer, size_t index,
                 uint64_t generation, int fd, uint64_t room, std::shared_ptr<uint64_t> taken);
  void endPut(const std::shared_ptr<Exchange>& exchange, Transfer& transfer, size_t index, uint64_t generation, int fd,
              int status);
  void release(Transfer& transfer, size_t index);
  void take(KeyRecord record);
  void end(Transfer& transfer, std::string_view word);
  void dropRelay(Transfer& transfer);
  void charge(Transfer& transfer, size_t index);
  uint64_t relayRoom(const Transfer& transfer, size_t index) const;
  uint64_t spaceFor(const std::string& deviceId) const;
  void keepBallast();
  void releaseBallast();
  std::filesystem::path pathOf(const Transfer& transfer, size_t index, std::string_view suffix) const;

  boost::asio::io_context& io_;
  const ServerSettings& settings_;
  Store& store_;
  const std::filesystem::path root_;
  bool stopping_ = false;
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
  const std::filesystem::path ballast_;
  const uint64_t ballastSize_;
  TransferCounters counters_;
};

}  // namespace fvserver
