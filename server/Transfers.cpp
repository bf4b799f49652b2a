/*
 * Serves keyed file transfers between a sending device and its receivers, with the files either
 * parked on disk or relayed through a file that is read while it is written. File-list messages
 * from both sides pair them through long waits and hand out data URLs: the storage id for uploads
 * and a per-receiver token for downloads. PUTs write pieces at the arrived offset under a writer
 * generation, and GETs stream through Reader objects that never pass what has arrived. Each step
 * calls notify, so pending waits re-check their conditions before their timers run out. For a
 * relay, the sender is held to a window ahead of the slowest receiver, and bytes far enough behind
 * that receiver are punched out of the file. When a key is retired its tokens and folder go, and
 * every wait and stream then sees gone or ended and stops.
 */
#include "server/Transfers.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>

#include <boost/asio/steady_timer.hpp>

#include "server/ServerClock.h"
#include "platform/core/Format.h"
#include "platform/net/HttpFields.h"
#include "platform/security/Random.h"

namespace fvserver {
namespace {

// The state words of file-list messages; cancel and fail are the two that end a receive or a
// transfer.
constexpr std::string_view kTransfer = "transfer";
constexpr std::string_view kComplete = "complete";
constexpr std::string_view kCancel = "cancel";
constexpr std::string_view kFail = "fail";
// The size of each copied read, and the granularity that hole punching rounds down to; the mask in
// release needs it to be a power of two.
constexpr size_t kPiece = 64 * 1024;
// What a relay keeps behind a receiver, for a receiver that resumes after a
// broken connection (its socket buffers held bytes it never wrote).
constexpr uint64_t kResumeMargin = 8ull << 20;
// What a download hands the kernel at once from a file: below the resume
// margin, so bytes handed out but not yet sent are never punched.
constexpr size_t kSpan = 1024 * 1024;
static_assert(kSpan < kResumeMargin);

bool isStateWord(std::string_view word) {
  return word == kTransfer || word == kComplete || word == kCancel || word == kFail;
}
bool isEndWord(std::string_view word) { return word == kCancel || word == kFail; }

// Every protocol outcome, including wrong_key and no_request, goes back with HTTP status 200, and
// the state word carries the result.
FileListReply answer(const std::string& key, std::string_view state) {
  return {200, platform::Dictionary{{"key", key}, {"state", std::string(state)}}};
}

// Zero, negative and non-numeric sizes all read as 0, so a bad report means nothing is held.
uint64_t nonNegative(const platform::Value& number) {
  return number.isNumber() && number.asInt() > 0 ? static_cast<uint64_t>(number.asInt()) : 0;
}

// A missing or unreadable file counts as 0 bytes, so a parked upload with no ".part" starts from
// the beginning.
uint64_t fileSize(const std::filesystem::path& path) {
  std::error_code error;
  auto size = std::filesystem::file_size(path, error);
  return error ? 0 : size;
}

}  // namespace

// Per-key state shared by the message handlers, PUT writers and GET readers. keys_ owns it,
// uploads_ and downloads_ hold it weakly, and Readers and pending callbacks keep it alive after
// retire until they finish.
struct Transfers::Transfer : std::enable_shared_from_this<Transfer> {
  struct File {
    uint64_t arrived = 0;  // bytes the server holds, from the start (a relay: were put)
    uint64_t punched = 0;  // a relay: bytes below this are gone
    uint64_t writer = 0;   // generation of the PUT that may write
    bool whole = false;    // parked: renamed into place
  };
  // One receiving device's state, keyed by device id in receivers.
  struct Receiver {
    // The token in this receiver's download URLs; a fresh receive gets a new one, and the old one
    // is dropped from downloads_.
    std::string token;
    std::string state{kTransfer};
    // Per file, the furthest byte offset that a reader for this receiver has handed to its
    // connection.
    std::vector<uint64_t> handedOut;
    // Per file, the size the receiver last reported having.
    std::vector<uint64_t> held;
    // Per file, a GET counter: each GET takes the next number, and a reader keeps going only while
    // its number is the latest.
    std::vector<uint64_t> readers;
    // Set by the first complete, so each receiver entry counts one download, even across fresh
    // starts.
    bool counted = false;
  };

  KeyRecord record;
  std::vector<File> files;
  // The sender's last state word, read by senderPresent.
  std::string senderState;
  // Empty while the transfer runs; set to cancel or fail when either side ends it. Once set it is
  // not cleared here, and every message, PUT and GET is turned away.
  std::string ended;
  std::map<std::string, Receiver> receivers;
  // Device id of the last receiver that asked to transfer; it is sent to the sender as
  // peer_device_id.
  std::string lastReceiver;
  // Pending waits on this transfer. notify wakes them, and because they are held weakly a finished
  // wait is dropped on the next notify.
  std::vector<std::weak_ptr<Waiter>> waiters;
  // Set by retire; readers, writers and waits check it and stop.
  bool gone = false;

  // True when the server holds every file at its full size, and also true with no files.
  bool allHeld() const {
    for (size_t i = 0; i < files.size(); ++i) {
      if (files[i].arrived != record.files[i].size) return false;
    }
    return true;
  }
  bool anyArrived() const {
    return std::any_of(files.begin(), files.end(), [](const File& file) { return file.arrived > 0; });
  }
  // A receiver counts as present while it transfers or after it completes; one that cancelled or
  // failed does not.
  bool receiverPresent() const {
    return std::any_of(receivers.begin(), receivers.end(), [](const auto& entry) {
      return entry.second.state == kTransfer || entry.second.state == kComplete;
    });
  }
  // A parked key's bytes are there to take once its upload has begun, and
  // after a restart once anything of it is on disk.
  bool senderPresent() const {
    return senderState == kTransfer || senderState == kComplete || (record.parked && (anyArrived() || allHeld()));
  }
  // The point a receiver may resume from: no more than it was handed and no more than the file,
  // whatever it reports. For example, held 5 MiB, handed 3 MiB and size 10 MiB give 3 MiB.
  uint64_t receiverSent(const Receiver& receiver, size_t index) const {
    return std::min({receiver.held[index], receiver.handedOut[index], record.files[index].size});
  }
  // The furthest point every receiver has been handed (0 with none).
  uint64_t slowestReceiver(size_t index) const {
    // Receivers that cancelled or failed are skipped, so they hold back neither the window nor
    // hole punching; complete ones still count.
    std::optional<uint64_t> slowest;
    for (const auto& [id, receiver] : receivers) {
      if (isEndWord(receiver.state)) continue;
      slowest = std::min(slowest.value_or(UINT64_MAX), receiver.handedOut[index]);
    }
    return slowest.value_or(0);
  }
};

// One pending wait. It re-checks done on each timer wake until done holds, the deadline passes or
// the server stops, and then it calls then once.
struct Transfers::Waiter {
  explicit Waiter(boost::asio::io_context& io) : timer(io) {}
  boost::asio::steady_timer timer;
  std::chrono::steady_clock::time_point deadline;
  std::function<bool()> done;
  std::function<void(bool)> then;
  // Set before then runs, so any later wake or notify does nothing.
  bool finished = false;
};

// One GET's body: the bytes of one file from `first`, waited for while a
// relay's sender has not put them yet.
class Transfers::Reader : public BodySource, public std::enable_shared_from_this<Transfers::Reader> {
 public:
  Reader(Transfers& owner, std::shared_ptr<Transfer> transfer, std::string deviceId, std::string token, size_t index,
         uint64_t generation, int fd, uint64_t first)
      : owner_(owner), transfer_(std::move(transfer)), deviceId_(std::move(deviceId)), token_(std::move(token)),
        index_(index), generation_(generation), fd_(fd), position_(first), buffer_(kPiece) {
    // Balanced by finished, which decrements only once, guarded by done_.
    ++owner_.counters_.activeData;
  }
  // The reader owns fd and closes it when the last reference goes.
  ~Reader() override {
    if (fd_ >= 0) ::close(fd_);
  }

  void next(std::function<void(std::string_view)> deliver) override {
    auto self = shared_from_this();
    // Copies through the buffer with pread at an explicit offset, so the descriptor's own file
    // position does not matter; a failed or empty read ends the body.
    whenAvailable(kPiece, [self, deliver = std::move(deliver)](uint64_t from, size_t length) {
      if (length == 0) return deliver({});
      const ssize_t got = ::pread(self->fd_, self->buffer_.data(), length, static_cast<off_t>(from));
      if (got <= 0) return deliver({});
      self->handOut(static_cast<uint64_t>(got));
      deliver(std::string_view(self->buffer_.data(), static_cast<size_t>(got)));
    });
  }

  bool inFile() const override { return true; }

  // Hands out up to kSpan bytes as a descriptor span for the connection to send from the file. The
  // bytes count as handed out before the kernel has sent them, which is why kSpan stays under
  // kResumeMargin.
  void nextSpan(std::function<void(FileSpan)> deliver) override {
    auto self = shared_from_this();
    whenAvailable(kSpan, [self, deliver = std::move(deliver)](uint64_t from, size_t length) {
      if (length == 0) return deliver({});
      self->handOut(length);
      deliver(FileSpan{self->fd_, from, length});
    });
  }

  // Only the first call counts; later calls do nothing.
  void finished(bool) override {
    if (done_) return;
    done_ = true;
    --owner_.counters_.activeData;
  }


 private:
  // Calls `then` with where the next bytes lie (at most `most` of them) once
  // the sender has put any; a length of 0: no more will come.
  void whenAvailable(size_t most, std::function<void(uint64_t from, size_t length)> then) {
    auto self = shared_from_this();
    // Waits at most relayStallSeconds. If the sender puts nothing by then, or this reader is no
    // longer wanted, then gets length 0 and the body ends.
    owner_.waitFor(
        transfer_, owner_.settings_.relayStallSeconds,
        [self] { return !self->wanted() || self->transfer_->files[self->index_].arrived > self->position_; },
        [self, most, then = std::move(then)](bool) {
          if (!self->wanted() || self->transfer_->files[self->index_].arrived <= self->position_) return then(0, 0);
          const uint64_t available = self->transfer_->files[self->index_].arrived - self->position_;
          // For example, position 1 MiB, arrived 1.5 MiB and most 64 KiB give (1 MiB, 64 KiB).
          then(self->position_, static_cast<size_t>(std::min<uint64_t>(available, most)));
        });
  }

  // Moves the position forward and records it for the receiver, but only while this reader's token
  // still names that receiver, since a fresh receive has a new token. It then lets release punch
  // behind the slowest receiver and wakes a sender that is waiting on the window.
  void handOut(uint64_t count) {
    position_ += count;
    owner_.counters_.bytesSent += count;
    auto& transfer = *transfer_;
    if (auto receiver = transfer.receivers.find(deviceId_);
        receiver != transfer.receivers.end() && receiver->second.token == token_) {
      auto& handedOut = receiver->second.handedOut[index_];
      // max, because an older reader of the same file may be behind a newer one.
      handedOut = std::max(handedOut, position_);
    }
    owner_.release(transfer, index_);
    owner_.notify(transfer);
  }

  // A reader stops once the server stops, the key is retired or ended, the receiver is replaced or
  // ended, or a newer GET of the same file has taken over.
  bool wanted() const {
    const Transfer& transfer = *transfer_;
    auto receiver = transfer.receivers.find(deviceId_);
    return !owner_.stopping_ && !transfer.gone && transfer.ended.empty() && receiver != transfer.receivers.end() &&
           receiver->second.token == token_ && !isEndWord(receiver->second.state) &&
           receiver->second.readers[index_] == generation_;
  }

  Transfers& owner_;
  std::shared_ptr<Transfer> transfer_;
  std::string deviceId_;
  std::string token_;
  size_t index_;
  uint64_t generation_;
  int fd_;
  uint64_t position_;
  std::vector<char> buffer_;
  bool done_ = false;
};

// Files live under dataDirectory/files, one folder per storage id, with owner-only permissions.
Transfers::Transfers(boost::asio::io_context& io, const ServerSettings& settings, Store& store)
    : io_(io), settings_(settings), store_(store), root_(std::filesystem::path(settings.dataDirectory) / "files") {
  std::filesystem::create_directories(root_);
  std::filesystem::permissions(root_, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
}

Transfers::~Transfers() { stop(); }

// For example, storage id s, index 2 and ".part" give root/s/2.part; the suffix "" names the
// finished parked file.
std::filesystem::path Transfers::pathOf(const Transfer& transfer, size_t index, std::string_view suffix) const {
  return root_ / transfer.record.storageId / (std::to_string(index) + std::string(suffix));
}

// Rebuilds the transfers for this instance's keys from the store. Relay progress is discarded, and
// parked progress is read back from disk.
void Transfers::load() {
  std::set<std::string> known;
  for (const auto& record : store_.keysOfInstance(settings_.publicUrl)) {
    known.insert(record.storageId);
    add(record);
    auto& transfer = *keys_.at(record.key);
    for (size_t i = 0; i < record.files.size(); ++i) {
      auto& file = transfer.files[i];
      if (!record.parked) {
        // A relay's bytes were for receivers that are gone: put again.
        std::error_code ignored;
        std::filesystem::remove(pathOf(transfer, i, ".relay"), ignored);
        continue;
      }
      if (std::filesystem::exists(pathOf(transfer, i, ""))) {
        // A final file exists only after its rename, which follows fdatasync, so it is taken as
        // whole.
        file.arrived = record.files[i].size;
        file.whole = true;
      } else {
        // A ".part" longer than the recorded size is capped here, and a later PUT truncates it to
        // where it resumes.
        file.arrived = std::min(fileSize(pathOf(transfer, i, ".part")), record.files[i].size);
      }
    }
  }
  // Folders no key names any more (a key deleted while the server was down
  // on another instance's word, or a crash between the two steps).
  std::error_code error;
  // Errors from iterating or removing go into error and are not acted on.
  for (const auto& entry : std::filesystem::directory_iterator(root_, error)) {
    if (!known.contains(entry.path().filename().string())) std::filesystem::remove_all(entry.path(), error);
  }
}

// Registers a key under its storage id, which is its upload token, and under its key; only keys_
// owns the transfer.
void Transfers::add(const KeyRecord& record) {
  auto transfer = std::make_shared<Transfer>();
  transfer->record = record;
  transfer->files.resize(record.files.size());
  std::filesystem::path directory = root_ / record.storageId;
  std::filesystem::create_directories(directory);
  std::filesystem::permissions(directory, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  uploads_[record.storageId] = transfer;
  keys_[record.key] = transfer;
}

void Transfers::remove(const std::string& key) {
  auto found = keys_.find(key);
  if (found == keys_.end()) return;
  retire(*found->second);
}

// Marks the transfer gone, drops its upload and download tokens, deletes its folder and wakes its
// waits, which then answer wrong_key or end their bodies. keys_ is erased last because it may hold
// the only reference behind transfer.
void Transfers::retire(Transfer& transfer) {
  transfer.gone = true;
  uploads_.erase(transfer.record.storageId);
  for (const auto& [id, receiver] : transfer.receivers) downloads_.erase(receiver.token);
  std::error_code ignored;
  std::filesystem::remove_all(root_ / transfer.record.storageId, ignored);
  notify(transfer);
  keys_.erase(transfer.record.key);
}

// Returns 0 for an unknown key or index.
uint64_t Transfers::heldBytes(const std::string& key, size_t index) const {
  auto found = keys_.find(key);
  if (found == keys_.end() || index >= found->second->files.size()) return 0;
  return found->second->files[index].arrived;
}

// Every PUT, GET and message from a device goes through here. An expired key is removed from the
// store, counted and retired.
std::shared_ptr<Transfers::Transfer> Transfers::live(const std::string& key) {
  auto found = keys_.find(key);
  if (found == keys_.end()) return nullptr;
  auto transfer = found->second;
  if (transfer->record.expiresTime <= unixNow()) {
    store_.removeKey(key);
    ++counters_.keysExpired;
    retire(*transfer);
    return nullptr;
  }
  // Another instance sharing the store may have deleted or replaced it.
  // Only the storage id is read: this runs on every PUT and GET, and a
  // key's whole record would cost each of its files the whole list.
  auto stored = store_.storageIdOfKey(key);
  // A key that is missing from the store, or stored under a new storage id, is retired here
  // without touching the store.
  if (!stored || *stored != transfer->record.storageId) {
    retire(*transfer);
    return nullptr;
  }
  return transfer;
}

void Transfers::sweep() {
  // Keys the store lists as expired are removed from it, counted and retired.
  for (const auto& record : store_.expiredKeys(settings_.publicUrl, unixNow())) {
    store_.removeKey(record.key);
    ++counters_.keysExpired;
    if (auto found = keys_.find(record.key); found != keys_.end()) retire(*found->second);
  }
  // Keys another instance removed from the shared store.
  std::vector<std::shared_ptr<Transfer>> gone;
  for (const auto& [key, transfer] : keys_) {
    if (transfer->record.expiresTime <= unixNow()) gone.push_back(transfer);
  }
  for (auto& transfer : gone) retire(*transfer);
}

void Transfers::stop() {
  // With stopping_ set, each woken wait finishes at once, and readers and writers stop.
  stopping_ = true;
  for (auto& [key, transfer] : keys_) notify(*transfer);
}

// --- waiting -------------------------------------------------------------------

void Transfers::notify(Transfer& transfer) {
  // The list is moved out and rebuilt with only live, unfinished waiters. Cancelling a timer runs
  // its handler, which re-checks done and either re-arms or finishes.
  auto waiters = std::move(transfer.waiters);
  transfer.waiters.clear();
  for (auto& weak : waiters) {
    if (auto waiter = weak.lock(); waiter && !waiter->finished) {
      transfer.waiters.push_back(waiter);
      waiter->timer.cancel();
    }
  }
}

void Transfers::waitFor(const std::shared_ptr<Transfer>& transfer, double seconds, std::function<bool()> done,
                        std::function<void(bool)> then) {
  // When the wait is already done or the server is stopping, then runs at once, inline, with a
  // fresh evaluation of done.
  if (stopping_ || done()) return then(done());
  auto waiter = std::make_shared<Waiter>(io_);
  waiter->deadline = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  waiter->done = std::move(done);
  waiter->then = std::move(then);
  transfer->waiters.push_back(waiter);
  arm(waiter);
}

void Transfers::arm(const std::shared_ptr<Waiter>& waiter) {
  waiter->timer.expires_at(waiter->deadline);
  // The handler runs both on expiry and on cancellation by notify. The captured shared pointer
  // keeps the waiter alive, since transfer.waiters holds it only weakly.
  waiter->timer.async_wait([this, waiter](const boost::system::error_code&) {
    if (waiter->finished) return;
    const bool done = waiter->done();
    // Not done yet and time left: wait again for the rest of the time.
    if (!done && !stopping_ && std::chrono::steady_clock::now() < waiter->deadline) return arm(waiter);
    waiter->finished = true;
    // then is moved out, so the waiter no longer holds its captures once it has run.
    auto then = std::move(waiter->then);
    then(done);
  });
}

// --- file-list messages ------------------------------------------------------

void Transfers::fileListMessage(Side side, const std::string& deviceId, const platform::Dictionary& message,
                                std::function<void(FileListReply)> reply) {
  // Messages from both sides enter here. Malformed ones get 400, while an unknown or expired key,
  // or a sender that does not own the key, gets a 200 answer with state wrong_key.
  const platform::Value& key = message.get("key");
  const platform::Value& state = message.get("state");
  if (!key.isString() || !state.isString()) {
    return reply({400, platform::Dictionary{{"error", "\"key\" and \"state\" must be texts"}}});
  }
  if (!isStateWord(state.asString())) return reply({400, platform::Dictionary{{"error", "unknown state"}}});
  auto transfer = live(key.asString());
  if (!transfer || (side == Side::sender && transfer->record.ownerDeviceId != deviceId)) {
    return reply(answer(key.asString(), "wrong_key"));
  }
  if (transfer->record.parked) {
    // The file server holds a parked key's files: no sender takes part in a
    // receive ("passive").
    reply = [reply = std::move(reply)](FileListReply answered) {
      if (answered.status == 200) answered.body.set("passive", true);
      reply(std::move(answered));
    };
  }
  if (side == Side::receiver) return receiverMessage(transfer, deviceId, message, state.asString(), std::move(reply));

  const platform::Value& files = message.get("file");
  // The sender may report each file's time. The times are taken only when the list matches the
  // key's file count, and are stored only if one changed.
  if (files.count() == transfer->record.files.size()) {
    std::vector<int64_t> times;
    bool changed = false;
    for (size_t i = 0; i < transfer->record.files.size(); ++i) {
      int64_t time = transfer->record.files[i].time;
      if (files[i]["time"].isNumber()) time = files[i]["time"].asInt();
      changed = changed || time != transfer->record.files[i].time;
      transfer->record.files[i].time = time;
      times.push_back(time);
    }
    if (changed) store_.setFileTimes(transfer->record.key, times);
  }
  senderMessage(transfer, state.asString(), std::move(reply));
}

// A cancel or fail ends the transfer for everyone, while complete is accepted only when every byte
// has arrived and is otherwise treated as transfer. The sender then gets its upload list, at once
// for a parked key, or for a relay once a receiver is present, waiting up to pairingWaitSeconds.
void Transfers::senderMessage(const std::shared_ptr<Transfer>& transfer, const std::string& state,
                              std::function<void(FileListReply)> reply) {
  const std::string& key = transfer->record.key;
  if (!transfer->ended.empty()) return reply(answer(key, transfer->ended));
  if (isEndWord(state)) {
    transfer->senderState = state;
    transfer->ended = state;
    notify(*transfer);
    return reply(answer(key, state));
  }
  if (state == kComplete && transfer->allHeld()) {
    transfer->senderState = state;
    notify(*transfer);
    return reply(answer(key, kComplete));
  }
  transfer->senderState = kTransfer;
  notify(*transfer);
  auto respond = [this, transfer, reply](bool) {
    if (transfer->gone) return reply(answer(transfer->record.key, "wrong_key"));
    if (!transfer->ended.empty()) return reply(answer(transfer->record.key, transfer->ended));
    // A relay with no receiver present when the wait ends answers no_request.
    if (!transfer->record.parked && !transfer->receiverPresent()) {
      return reply(answer(transfer->record.key, "no_request"));
    }
    std::vector<uint64_t> held;
    for (const auto& file : transfer->files) held.push_back(file.arrived);
    FileListReply answered = answer(transfer->record.key, kTransfer);
    // The URLs carry the storage id, which put looks up in uploads_, and sent is what has arrived,
    // so the sender can resume there with a Content-Range.
    answered.body.set("file", fileList(*transfer, transfer->record.storageId, held));
    if (!transfer->lastReceiver.empty()) answered.body.set("peer_device_id", transfer->lastReceiver);
    reply(std::move(answered));
  };
  if (transfer->record.parked) return respond(true);
  waitFor(
      transfer, settings_.pairingWaitSeconds,
      [transfer] { return transfer->gone || !transfer->ended.empty() || transfer->receiverPresent(); },
      std::move(respond));
}

// Starting or restarting gives the receiver a new token. A cancel or fail ends a relay only if the
// receiver took part, and complete counts one download per receiver. A transfer message waits up
// to pairingWaitSeconds for a sender and then returns the file list with where to resume.
void Transfers::receiverMessage(const std::shared_ptr<Transfer>& transfer, const std::string& deviceId,
                                const platform::Dictionary& message, const std::string& state,
                                std::function<void(FileListReply)> reply) {
  const std::string& key = transfer->record.key;
  if (!transfer->ended.empty()) return reply(answer(key, transfer->ended));
  const size_t count = transfer->files.size();
  const platform::Value& reported = message.get("file");
  auto found = transfer->receivers.find(deviceId);
  // Whether this device asked for any byte (a message without "file"
  // starts its receive afresh below, but what it did stays done).
  const bool tookPart = found != transfer->receivers.end() &&
                        std::any_of(found->second.readers.begin(), found->second.readers.end(),
                                    [](uint64_t requests) { return requests > 0; });
  if (!reported.isArray() || found == transfer->receivers.end()) {
    // A receive that starts afresh: nothing of it counts as received.
    if (found != transfer->receivers.end()) downloads_.erase(found->second.token);
    Transfer::Receiver fresh;
    fresh.token = platform::randomHex(16);
    // Progress starts at zero, so nothing of an earlier receive counts as handed out.
    fresh.handedOut.assign(count, 0);
    fresh.held.assign(count, 0);
    fresh.readers.assign(count, 0);
    // counted carries over, so a restart never counts a second download.
    if (found != transfer->receivers.end()) fresh.counted = found->second.counted;
    downloads_[fresh.token] = {transfer, deviceId};
    found = transfer->receivers.insert_or_assign(deviceId, std::move(fresh)).first;
  }
  Transfer::Receiver& receiver = found->second;
  for (size_t i = 0; i < count; ++i) {
    // Reported sizes are used only when the list matches the file count; otherwise the receiver
    // holds nothing.
    receiver.held[i] = reported.count() == count ? nonNegative(reported[i]["size"]) : 0;
  }
  if (isEndWord(state)) {
    receiver.state = state;
    // A receiver that leaves before it asked for a byte (one who looked at
    // the files and declined) ends nothing: the sender waits on.
    if (!transfer->record.parked && tookPart) transfer->ended = state;
    notify(*transfer);
    return reply(answer(key, state));
  }
  if (state == kComplete) {
    receiver.state = state;
    // The store is told only once per receiver entry.
    if (!receiver.counted) {
      ++transfer->record.downloadCount;
      store_.countDownload(key);
    }
    receiver.counted = true;
    notify(*transfer);
    return reply(answer(key, kComplete));
  }
  receiver.state = kTransfer;
  transfer->lastReceiver = deviceId;
  notify(*transfer);
  waitFor(
      transfer, settings_.pairingWaitSeconds,
      [transfer] { return transfer->gone || !transfer->ended.empty() || transfer->senderPresent(); },
      [this, transfer, deviceId, reply](bool) {
        const std::string& key = transfer->record.key;
        if (transfer->gone) return reply(answer(key, "wrong_key"));
        if (!transfer->ended.empty()) return reply(answer(key, transfer->ended));
        if (!transfer->senderPresent()) return reply(answer(key, "no_request"));
        auto current = transfer->receivers.find(deviceId);
        if (current == transfer->receivers.end()) return reply(answer(key, "no_request"));
        std::vector<uint64_t> sent;
        for (size_t i = 0; i < transfer->files.size(); ++i) {
          sent.push_back(transfer->receiverSent(current->second, i));
          // A receiver that lost more than the relay keeps behind it cannot
          // resume: the transfer fails for both sides rather than loop.
          if (sent[i] < transfer->files[i].punched) {
            transfer->ended = std::string(kFail);
            notify(*transfer);
            return reply(answer(key, kFail));
          }
        }
        FileListReply answered = answer(key, kTransfer);
        answered.body.set("file", fileList(*transfer, current->second.token, sent));
        // The receiver learns the owner's device id as its peer.
        answered.body.set("peer_device_id", transfer->record.ownerDeviceId);
        reply(std::move(answered));
      });
}

// Builds one entry per file. Its URL joins the key's instance, "data/", the token and the file
// index, and the token is what put and get look up.
platform::Array Transfers::fileList(const Transfer& transfer, const std::string& token,
                                    const std::vector<uint64_t>& sent) const {
  platform::Array list;
  for (size_t i = 0; i < transfer.record.files.size(); ++i) {
    const auto& file = transfer.record.files[i];
    platform::Dictionary entry;
    entry.set("name", file.name);
    entry.set("url", platform::format("%@data/%@/%u", transfer.record.instance, token, i));
    entry.set("sent", static_cast<int64_t>(sent[i]));
    entry.set("size", static_cast<int64_t>(file.size));
    entry.set("time", file.time);
    list.emplace_back(std::move(entry));
  }
  return list;
}

// --- data ----------------------------------------------------------------------

void Transfers::put(std::shared_ptr<Exchange> exchange, const std::string& token, size_t index) {
  auto respond = [&](int status, Headers headers = {}) {
    exchange->respond(Response{status, std::move(headers), "", "text/plain"});
  };
  // A PUT is found by storage id through uploads_, so the token of a retired key no longer
  // resolves; an ended key gets 410.
  auto upload = uploads_.find(token);
  auto transfer = upload == uploads_.end() ? nullptr : upload->second.lock();
  if (transfer) transfer = live(transfer->record.key);
  if (!transfer || index >= transfer->files.size()) return respond(404);
  if (!transfer->ended.empty()) return respond(410);
  const uint64_t size = transfer->record.files[index].size;
  auto& file = transfer->files[index];
  const Request& request = exchange->request();
  uint64_t first = 0;
  if (request.hasHeader("Content-Range")) {
    auto range = platform::parseContentRange(request.header("Content-Range"));
    // A resume must name the key's size as its total and must start no later than what has
    // arrived, so the file never has a gap. For example, with 3 MiB arrived, any first byte up to
    // 3 MiB is accepted and 4 MiB gets 416.
    if (!range || range->total != size || range->first > file.arrived) {
      return respond(416, {{"Content-Range", platform::format("bytes */%llu", size)}});
    }
    first = range->first;
  }
  // A relay cannot rewrite bytes it has already punched.
  if (!transfer->record.parked && first < file.punched) {
    return respond(416, {{"Content-Range", platform::format("bytes */%llu", size)}});
  }
  // A Last-Modified that parses and differs updates the file time in memory and in the store.
  if (auto time = platform::parseHttpDate(request.header("Last-Modified"));
      time && *time != transfer->record.files[index].time) {
    transfer->record.files[index].time = *time;
    store_.setFileTime(transfer->record.key, index, *time);
  }
  // A finished file resumed at its end has nothing to write.
  if (file.whole && first == size) return respond(200);
  // The disk may have filled since the key was made (and a relay's bytes
  // were never counted): the reserve is kept whatever comes.
  if (struct statvfs disk {}; ::statvfs(root_.c_str(), &disk) == 0 &&
                             static_cast<uint64_t>(disk.f_bavail) * disk.f_frsize < settings_.freeDiskReserveBytes) {
    return respond(507);
  }
  // A parked file is written as ".part" and renamed when whole.
  const auto part = pathOf(*transfer, index, transfer->record.parked ? ".part" : ".relay");
  // Only parked files become whole. Writing again moves the finished file back to ".part", so it
  // is no longer served as whole.
  if (file.whole) {
    std::error_code ignored;
    std::filesystem::rename(pathOf(*transfer, index, ""), part, ignored);
    file.whole = false;
  }
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return respond(500);
  // For a parked key, data beyond the resume point is cut; a relay file keeps its length and is
  // overwritten from first.
  if (transfer->record.parked && ::ftruncate(fd, static_cast<off_t>(first)) != 0) {
    ::close(fd);
    return respond(500);
  }
  // A new generation takes the file from any older PUT, whose later bytes are not counted and
  // which ends with 410.
  const uint64_t generation = ++file.writer;
  // arrived drops back to the resume point, so readers and allHeld see only what this PUT writes.
  file.arrived = first;
  ++counters_.activeData;
  notify(*transfer);
  // taken counts the bytes this PUT has written and is shared across the chain of putPieces calls;
  // size - first is the room the file still lacks.
  auto taken = std::make_shared<uint64_t>(0);
  putPieces(std::move(exchange), std::move(transfer), index, generation, fd, size - first, taken);
}

void Transfers::putPieces(std::shared_ptr<Exchange> exchange, std::shared_ptr<Transfer> transfer, size_t index,
                          uint64_t generation, int fd, uint64_t room, std::shared_ptr<uint64_t> taken) {
  // Reads the body one step at a time and calls itself after each piece until the body ends, fails
  // or is taken over; between steps a relay waits for room in its window.
  auto current = [this, transfer, index, generation] {
    return !stopping_ && !transfer->gone && transfer->ended.empty() &&
           transfer->files[index].writer == generation;
  };
  // A relay holds the sender while it is a window ahead of the receivers.
  auto roomInWindow = [this, transfer, index] {
    if (transfer->record.parked) return true;
    const auto& file = transfer->files[index];
    // For example, with a 4 MiB window and the slowest receiver handed 10 MiB, the sender may
    // write until arrived reaches 14 MiB; with no receivers the limit is the window alone.
    return file.arrived < transfer->slowestReceiver(index) + settings_.relayWindowBytes;
  };
  auto readOn = [this, exchange, transfer, index, generation, fd, room, taken, current]() {
    auto target = [this, transfer, index, fd, room, taken, current]() -> std::optional<BodyTarget> {
      if (!current()) return std::nullopt;
      const auto& file = transfer->files[index];
      // A relay's sender may fill the window, no further (a receiver that
      // starts afresh can leave it over-full: then nothing now).
      uint64_t window = UINT64_MAX;
      if (!transfer->record.parked) {
        const uint64_t limit = transfer->slowestReceiver(index) + settings_.relayWindowBytes;
        // A receiver that starts afresh drops back to 0, so the limit can be below arrived, and
        // then the window is 0.
        window = limit > file.arrived ? limit - file.arrived : 0;
      }
      // Bytes go to fd from arrived, limited by what the file still lacks and by the window.
      return BodyTarget{fd, file.arrived, std::min(room - *taken, window), room - *taken};
    };
    auto onMoved = [this, exchange, transfer, index, generation, fd, room, taken, current](uint64_t moved,
                                                                                          BodyEvent event) {
      // Bytes are reported after they were written, and another PUT of the
      // file may have taken it over in between: then they are not ours to
      // count (it restarted from what had arrived).
      if (moved > 0 && transfer->files[index].writer == generation) {
        transfer->files[index].arrived += moved;
        *taken += moved;
        counters_.bytesReceived += moved;
        notify(*transfer);
      }
      // A failed body ends with status 0: the descriptor is closed and no response is sent.
      if (event == BodyEvent::failed) return endPut(exchange, *transfer, index, generation, fd, 0);
      if (!current()) return endPut(exchange, *transfer, index, generation, fd, 410);
      if (event == BodyEvent::tooLong) return endPut(exchange, *transfer, index, generation, fd, 400);
      if (event == BodyEvent::unwritten) return endPut(exchange, *transfer, index, generation, fd, 507);
      if (event == BodyEvent::end) return endPut(exchange, *transfer, index, generation, fd, 200);
      // Otherwise keep reading, after re-checking the window.
      putPieces(exchange, transfer, index, generation, fd, room, taken);
    };
    if (*taken < room) return exchange->readBodyInto(std::move(target), std::move(onMoved));
    // The file is whole: the body must end here.
    exchange->readBody([onMoved = std::move(onMoved)](std::string_view piece, BodyEvent event) {
      // Once the file is full, any further non-empty piece makes the body too long (400), and an
      // end with no more bytes finishes with 200.
      onMoved(0, event == BodyEvent::piece && !piece.empty() ? BodyEvent::tooLong : event);
    });
  };
  if (roomInWindow()) return readOn();
  waitFor(
      transfer, settings_.relayStallSeconds, [roomInWindow, current] { return !current() || roomInWindow(); },
      [this, exchange, transfer, index, generation, fd, readOn, current, roomInWindow](bool) {
        // A relay sender still without room after relayStallSeconds gets 503.
        if (!current() || !roomInWindow()) return endPut(exchange, *transfer, index, generation, fd, 503);
        readOn();
      });
}

// Closes a PUT; a body that ends short of the file size gets 400 instead of 200.
void Transfers::endPut(const std::shared_ptr<Exchange>& exchange, Transfer& transfer, size_t index,
                       uint64_t generation, int fd, int status) {
  auto& file = transfer.files[index];
  const uint64_t size = transfer.record.files[index].size;
  if (status == 200 && file.arrived != size) status = 400;
  // Only the current writer of a parked key that is complete and not retired finishes the file. If
  // fdatasync or the rename fails, the file stays as ".part" and is not whole.
  if (transfer.record.parked && file.writer == generation && file.arrived == size && !transfer.gone) {
    // Whole: on disk before it is called whole, then renamed into place.
    if (::fdatasync(fd) == 0) {
      std::error_code error;
      std::filesystem::rename(pathOf(transfer, index, ".part"), pathOf(transfer, index, ""), error);
      file.whole = !error;
    }
  }
  ::close(fd);
  --counters_.activeData;
  notify(transfer);
  // Status 0 means the body failed, so no response is sent.
  if (status != 0) exchange->respond(Response{status, {}, "", "text/plain"});
}

// Punches out the relay bytes that every remaining receiver has passed by more than kResumeMargin.
// For example, a slowest receiver at 20 MiB + 100 KiB gives upTo 12 MiB + 64 KiB, rounded down to
// a 64 KiB boundary.
void Transfers::release(Transfer& transfer, size_t index) {
  if (transfer.record.parked) return;
  auto& file = transfer.files[index];
  const uint64_t slowest = transfer.slowestReceiver(index);
  if (slowest <= kResumeMargin) return;
  const uint64_t upTo = (slowest - kResumeMargin) & ~uint64_t{kPiece - 1};
  if (upTo <= file.punched) return;
  const int fd = ::open(pathOf(transfer, index, ".relay").c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  // KEEP_SIZE keeps the file's length, so offsets stay valid. punched advances only if the punch
  // succeeded, so a failed one is tried again on the next hand-out.
  if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(file.punched),
                  static_cast<off_t>(upTo - file.punched)) == 0) {
    file.punched = upTo;
  }
  ::close(fd);
}

// The token leads to the receiver's device. receivers.at finds it because replacing a receiver
// drops its old token from downloads_.
void Transfers::get(std::shared_ptr<Exchange> exchange, const std::string& token, size_t index) {
  auto respond = [&](int status, Headers headers = {}) {
    exchange->respond(Response{status, std::move(headers), "", "text/plain"});
  };
  auto download = downloads_.find(token);
  auto transfer = download == downloads_.end() ? nullptr : download->second.first.lock();
  if (transfer) transfer = live(transfer->record.key);
  if (!transfer || index >= transfer->files.size()) return respond(404);
  const std::string deviceId = download->second.second;
  auto& receiver = transfer->receivers.at(deviceId);
  if (!transfer->ended.empty() || isEndWord(receiver.state)) return respond(410);
  const uint64_t size = transfer->record.files[index].size;
  const auto& file = transfer->files[index];
  uint64_t first = 0;
  uint64_t last = size == 0 ? 0 : size - 1;
  int status = 200;
  Headers headers;
  // A "Range" that does not parse is ignored, as HTTP has it: the whole file.
  if (auto range = platform::parseRange(exchange->request().header("Range"))) {
    // Bytes before punched are gone, so a range must start at or after it. For example, size 1000
    // with "bytes=200-" serves 200 through 999, length 800, as 206.
    if (range->first >= size || range->first < file.punched) {
      return respond(416, {{"Content-Range", platform::format("bytes */%llu", size)}});
    }
    first = range->first;
    last = std::min(range->last.value_or(last), last);
    status = 206;
    headers.push_back({"Content-Range", platform::format("bytes %llu-%llu/%llu", first, last, size)});
  } else if (file.punched > 0) {
    return respond(416, {{"Content-Range", platform::format("bytes */%llu", size)}});
  }
  headers.push_back({"Last-Modified", platform::formatHttpDate(transfer->record.files[index].time)});
  const uint64_t length = size == 0 ? 0 : last - first + 1;
  // A zero-length file or range is answered at once with no body.
  if (length == 0) return exchange->respond(Response{status, std::move(headers), "", "application/octet-stream"});
  // Served from the finished file when whole, and otherwise from the file being written.
  const auto path = pathOf(*transfer, index, file.whole ? "" : transfer->record.parked ? ".part" : ".relay");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Nothing put yet: an empty file that the sender's PUT will fill.
    const auto made = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (made >= 0) ::close(made);
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  if (fd < 0) return respond(500);
  // ++readers makes this GET the file's current one, so any older reader of it stops, and it marks
  // the receiver as having taken part.
  auto reader = std::make_shared<Reader>(*this, transfer, deviceId, token, index, ++receiver.readers[index], fd, first);
  // Wakes the waits, so a reader this GET replaced notices and ends.
  notify(*transfer);
  exchange->respondStreamed(status, std::move(headers), length, reader);
}

}  // namespace fvserver
