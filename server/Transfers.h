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

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "platform/core/Value.h"
#include "server/work/BlockingWork.h"
#include "server/HttpServer.h"
#include "server/ServerSettings.h"
#include "server/store/Store.h"

namespace fvserver {

struct TransferCounters {
  uint64_t activeData = 0;  // PUTs and GETs under way
  uint64_t bytesReceived = 0;
  uint64_t bytesSent = 0;
  uint64_t keysExpired = 0;
};

enum class Side { sender, receiver };

// The reply to a file-list message.
struct FileListReply {
  int status = 200;
  platform::Dictionary body;
};

class Transfers {
 public:
  Transfers(boost::asio::io_context& io, const ServerSettings& settings, Store& store, BlockingWork& storeWork,
            BlockingWork& diskWork);
  ~Transfers();
  Transfers(const Transfers&) = delete;
  Transfers& operator=(const Transfers&) = delete;

  // Reads the keys of this instance from the store and what of their files
  // is on disk; removes the files of keys the store no longer has.
  void load();
  // A new key's transfer (after the store took the record).
  void add(const KeyRecord& record);
  // The key is gone (deleted, replaced, expired): its bytes too.
  void remove(const std::string& key);
  // Bytes of a key's file that the server holds (for tests and key/device).
  uint64_t heldBytes(const std::string& key, size_t index) const;

  // A "send" or "recv" message of `deviceId`; `reply` is called once,
  // possibly after a wait. A wrong key is answered "wrong_key".
  void fileListMessage(Side side, const std::string& deviceId, const platform::Dictionary& message,
                       std::function<void(FileListReply)> reply);
  // PUT /data/<token>/<index> and GET /data/<token>/<index>.
  void put(std::shared_ptr<Exchange> exchange, const std::string& token, size_t index);
  void get(std::shared_ptr<Exchange> exchange, const std::string& token, size_t index);

  // Deletes the keys whose time has passed: a slice of them at a time on
  // the store's worker, the next slice once the last is done. A sweep under
  // way is not started again.
  void sweep();
  // Ends every wait at once (shutting down).
  void stop();
  const TransferCounters& counters() const { return counters_; }

 private:
  struct Transfer;
  struct Waiter;
  class Reader;

  struct PutFacts;
  std::shared_ptr<Transfer> live(const std::string& key);
  void confirm(const std::shared_ptr<Transfer>& transfer);
  void putChecked(std::shared_ptr<Exchange> exchange, const std::string& token, size_t index, PutFacts facts);
  void sweepFetch();
  void sweepSlice(std::shared_ptr<std::vector<std::string>> expired);
  // A store change whose answer nothing waits for (its failure is logged).
  void changeStore(std::function<void(Store&)> change);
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
  void finishPut(const std::shared_ptr<Exchange>& exchange, Transfer& transfer, int fd, int status);
  void release(Transfer& transfer, size_t index);
  std::filesystem::path pathOf(const Transfer& transfer, size_t index, std::string_view suffix) const;

  boost::asio::io_context& io_;
  const ServerSettings& settings_;
  Store& store_;
  BlockingWork& storeWork_;
  BlockingWork& diskWork_;
  const std::filesystem::path root_;
  bool stopping_ = false;
  bool sweeping_ = false;
  std::map<std::string, std::shared_ptr<Transfer>> keys_;
  std::map<std::string, std::weak_ptr<Transfer>> uploads_;
  std::map<std::string, std::pair<std::weak_ptr<Transfer>, std::string>> downloads_;
  TransferCounters counters_;
};

}  // namespace fvserver
