/*
 * Runs an in-memory test key server in which short random keys name transfers whose files sit in
 * per-key directories on disk. Senders upload through PUT with an upload token, and receivers
 * stream through GET with a per-device download token. Both sides exchange file-list messages that
 * may block on changed_ until the other side shows up. One mutex_ guards keys_, uploads_,
 * downloads_ and every Transfer, and nearly every entry point calls purgeExpired() first. Long
 * disk reads and writes run without the lock and retake it for each piece, checking generation
 * counters so that only the newest request per file keeps going.
 */
#include "testing/keyserver/KeyStore.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "platform/core/Format.h"
#include "platform/core/Url.h"
#include "platform/storage/FileHandle.h"
#include "platform/storage/FileManager.h"
#include "testing/keyserver/HttpFields.h"
#include "testing/keyserver/RandomText.h"

namespace fvtest {
namespace {

// Alphabets and lengths for generated keys: six digits, or eight characters drawn from digits and
// lowercase letters when the request asks for the mixed alphabet.
constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kDigitsAndLetters = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr size_t kDigitKeyLength = 6;
constexpr size_t kMixedKeyLength = 8;
// The size of one piece of a streamed download.
constexpr size_t kPiece = 64 * 1024;

// The only state words a file-list message may carry; cancel and fail are end words that close a
// device-to-device transfer for good.
constexpr std::string_view kTransfer = "transfer";
constexpr std::string_view kComplete = "complete";
constexpr std::string_view kCancel = "cancel";
constexpr std::string_view kFail = "fail";

bool isStateWord(std::string_view word) {
  return word == kTransfer || word == kComplete || word == kCancel || word == kFail;
}

bool isEndWord(std::string_view word) { return word == kCancel || word == kFail; }

// Every status-200 reply starts as the key and a state word; callers then add "file",
// "peer_device_id" or "passive" to the body.
FileListReply answer(const std::string& key, std::string_view state) {
  return {200, platform::Dictionary{{"key", key}, {"state", std::string(state)}}};
}

FileListReply badMessage(std::string text) { return {400, platform::Dictionary{{"error", std::move(text)}}}; }

// Reads a reported byte count; anything not a number, zero or negative becomes 0, so -5 gives 0
// and 300 gives 300.
uint64_t nonNegative(const platform::Value& number) {
  return number.isNumber() && number.asInt() > 0 ? static_cast<uint64_t>(number.asInt()) : 0;
}

}  // namespace

// One key's whole state. Streams and maps hold it by shared or weak pointer, so a PUT or GET still
// running keeps it alive after retire(); gone tells them it is dead.
struct KeyStore::Transfer : std::enable_shared_from_this<Transfer> {
  struct File {
    std::string name;
    uint64_t size = 0;
    int64_t time = 0;
    uint64_t arrived = 0;  // bytes on disk, from the start
    std::string path;
    uint64_t writer = 0;  // generation of the PUT that may write
  };
  // One per device that sent a receiver message; its three vectors are sized to files.size() when
  // it is made.
  struct Receiver {
    std::string token;
    std::string state{kTransfer};
    std::vector<uint64_t> handedOut;  // furthest byte sent to it, per file
    std::vector<uint64_t> held;       // what it says it holds, per file
    std::vector<uint64_t> readers;    // generation of the GET that may send, per file
    // Set once the device reports complete, and carried over when its receive starts afresh, so
    // downloadCount rises at most once per device.
    bool counted = false;
  };

  std::string key;
  std::string owner;
  KeyParking parking = KeyParking::deviceToDevice;
  platform::Date expires;
  std::filesystem::path directory;
  std::string uploadToken;
  std::vector<File> files;
  // Empty until the sender's first message.
  std::string senderState;
  // Non-empty once a cancel or fail ended the transfer; every later file-list message is answered
  // with this word.
  std::string ended;
  std::map<std::string, Receiver> receivers;
  // Device of the latest receiver to enter transfer state; the sender's reply names it as
  // peer_device_id.
  std::string lastReceiver;
  int downloadCount = 0;
  bool gone = false;

  // True when every file has fully arrived, and also true for a key with no files.
  bool allHeld() const {
    return std::all_of(files.begin(), files.end(), [](const File& file) { return file.arrived == file.size; });
  }
  bool receiverPresent() const {
    return std::any_of(receivers.begin(), receivers.end(), [](const auto& entry) {
      return entry.second.state == kTransfer || entry.second.state == kComplete;
    });
  }
  bool senderPresent() const { return senderState == kTransfer || senderState == kComplete; }
  // Counts as sent only what both the server handed out and the receiver confirms, capped at the
  // size; held 500, handedOut 300, size 1000 gives 300.
  uint64_t receiverSent(const Receiver& receiver, size_t index) const {
    return std::min({receiver.held[index], receiver.handedOut[index], files[index].size});
  }
};

// One streamed GET: where it reads and how far it may go.
struct KeyStore::Reader {
  std::shared_ptr<Transfer> transfer;
  std::string deviceId;
  std::string token;
  size_t index = 0;
  // The receiver's readers[index] value when this GET began; a later GET of the same file raises
  // it, and wanted() then stops this one.
  uint64_t generation = 0;
  platform::FileHandle file;
  // first is the file offset where the body starts; length is the body size in bytes.
  uint64_t first = 0;
  uint64_t length = 0;
  // Body offsets at which the stream is cut off, or held open until the receive is over.
  std::optional<uint64_t> cutAfter;
  std::optional<uint64_t> holdAfter;
  // Moved forward after every piece sent; serve() gives up when no new byte arrives before it.
  platform::MonoTime stallDeadline;
  std::vector<uint8_t> buffer;
};

// A clock is required because expiry and every wait read it; the store's directory is made up
// front.
KeyStore::KeyStore(KeyStoreSettings settings) : settings_(std::move(settings)) {
  if (!settings_.clock) throw std::invalid_argument("KeyStore: no clock");
  std::error_code error;
  std::filesystem::create_directories(settings_.directory, error);
  if (error) throw std::runtime_error("KeyStore: cannot make " + settings_.directory.string());
}

// Wakes every waiter through stop() before deleting all stored files.
KeyStore::~KeyStore() {
  stop();
  std::error_code ignored;
  std::filesystem::remove_all(settings_.directory, ignored);
}

// Waits test stopping_ inside their predicates, so it is set under the lock before the wake-up.
void KeyStore::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notifyAll();
}

// --- keys --------------------------------------------------------------------

IssuedKey KeyStore::create(const KeyRequest& request) {
  // Draws keys until one is unused; purging first lets keys of expired transfers be drawn again.
  const bool mixed = request.alphabet == KeyAlphabet::digitsAndLetters;
  std::lock_guard lock(mutex_);
  purgeExpired();
  std::string key;
  do {
    key = randomCharacters(mixed ? kDigitsAndLetters : kDigits, mixed ? kMixedKeyLength : kDigitKeyLength);
  } while (keys_.contains(key));
  return install(std::move(key), request);
}

// Reissues a chosen key. A live holder of another owner refuses; the owner's old transfer is
// retired with its files before the new one is installed.
std::variant<IssuedKey, KeyRefusal> KeyStore::update(const std::string& wished, const KeyRequest& request) {
  std::lock_guard lock(mutex_);
  purgeExpired();
  if (auto existing = live(wished)) {
    if (existing->owner != request.ownerDeviceId) return KeyRefusal::inUse;
    retire(*existing);
  }
  return install(wished, request);
}

// Called with mutex_ held.
IssuedKey KeyStore::install(std::string key, const KeyRequest& request) {
  auto transfer = std::make_shared<Transfer>();
  transfer->key = key;
  transfer->owner = request.ownerDeviceId;
  transfer->parking = request.parking;
  transfer->expires = settings_.clock->now().addingSeconds(static_cast<double>(request.timeoutSeconds));
  // Picks a random directory name not yet on disk.
  do {
    transfer->directory = settings_.directory / randomHex(8);
  } while (std::filesystem::exists(transfer->directory));
  if (!platform::FileManager::createDirectory(transfer->directory.string(), platform::Intermediates::Create, 0700)) {
    throw std::runtime_error("KeyStore: cannot make " + transfer->directory.string());
  }
  // Makes one empty file per requested file, named by its index, so a PUT can write and a GET can
  // read before any byte arrives.
  for (size_t i = 0; i < request.files.size(); ++i) {
    Transfer::File file;
    file.name = request.files[i].name;
    file.size = request.files[i].size;
    file.path = (transfer->directory / std::to_string(i)).string();
    if (!platform::FileHandle::create(file.path, 0600)) throw std::runtime_error("KeyStore: cannot make " + file.path);
    transfer->files.push_back(std::move(file));
  }
  // The upload token is the only way to PUT into this transfer.
  transfer->uploadToken = randomHex(16);
  uploads_[transfer->uploadToken] = transfer;
  keys_[key] = transfer;
  return IssuedKey{std::move(key), static_cast<int64_t>(transfer->expires.secondsSince1970)};
}

// Called with mutex_ held: the key stops working at once and its bytes go.
void KeyStore::retire(Transfer& transfer) {
  // gone is set first so streams that still hold the transfer stop, since they keep it alive.
  transfer.gone = true;
  uploads_.erase(transfer.uploadToken);
  for (const auto& [deviceId, receiver] : transfer.receivers) downloads_.erase(receiver.token);
  (void)platform::FileManager::removeItem(transfer.directory.string());
  // The key is erased only while it still maps to this very transfer, so a newer transfer under
  // the same key stays.
  if (auto found = keys_.find(transfer.key); found != keys_.end() && found->second.get() == &transfer) {
    keys_.erase(found);
  }
  // Wakes blocked messages and streams so they see gone.
  changed_.notifyAll();
}

bool KeyStore::expired(const Transfer& transfer) const { return settings_.clock->now() >= transfer.expires; }

// Collects first and retires afterwards, because retire() erases from keys_ and would break the
// loop's iterator.
void KeyStore::purgeExpired() {
  std::vector<std::shared_ptr<Transfer>> due;
  for (const auto& [key, transfer] : keys_) {
    if (expired(*transfer)) due.push_back(transfer);
  }
  for (const auto& transfer : due) retire(*transfer);
}

// Called with mutex_ held; gives null for an unknown key, and expired keys are purged by callers
// beforehand.
std::shared_ptr<KeyStore::Transfer> KeyStore::live(const std::string& key) {
  auto found = keys_.find(key);
  return found == keys_.end() ? nullptr : found->second;
}

std::string KeyStore::link(const std::string& key) const {
  const auto& address = settings_.address;
  return platform::format("%@://%@:%d/r/%@", address.scheme, address.host, address.port,
                          platform::percentEscape(key, platform::kAllReservedCharacters));
}

// Accepts either a live key as typed or a link containing one.
std::optional<std::string> KeyStore::resolve(const std::string& text) {
  std::lock_guard lock(mutex_);
  purgeExpired();
  if (live(text)) return text;
  // A scanned link arrives whole: its last "/r/" segment is the escaped key.
  auto mark = text.rfind("/r/");
  if (mark == std::string::npos) return std::nullopt;
  std::string_view escaped = std::string_view(text).substr(mark + 3);
  escaped = escaped.substr(0, escaped.find_first_of("?#"));
  auto key = platform::percentUnescape(escaped);
  // A bad escape or a key that is no longer live yields nothing.
  if (!key || !live(*key)) return std::nullopt;
  return key;
}

std::optional<KeySnapshot> KeyStore::snapshot(const std::string& key) {
  std::lock_guard lock(mutex_);
  purgeExpired();
  auto transfer = live(key);
  if (!transfer) return std::nullopt;
  KeySnapshot snapshot;
  snapshot.key = transfer->key;
  snapshot.ownerDeviceId = transfer->owner;
  snapshot.parking = transfer->parking;
  snapshot.expiresTime = static_cast<int64_t>(transfer->expires.secondsSince1970);
  snapshot.downloadCount = transfer->downloadCount;
  for (const auto& file : transfer->files) snapshot.files.push_back({file.name, file.size, file.time, file.arrived});
  snapshot.senderState = transfer->senderState;
  snapshot.endedWith = transfer->ended;
  for (const auto& [deviceId, receiver] : transfer->receivers) {
    KeySnapshot::Receiver seen{deviceId, receiver.state, {}};
    for (size_t i = 0; i < transfer->files.size(); ++i) seen.sent.push_back(transfer->receiverSent(receiver, i));
    snapshot.receivers.push_back(std::move(seen));
  }
  return snapshot;
}

// Only the key's owner may delete it; an unknown or expired key is refused as not found.
std::optional<KeyRefusal> KeyStore::remove(const std::string& key, const std::string& deviceId) {
  std::lock_guard lock(mutex_);
  purgeExpired();
  auto transfer = live(key);
  if (!transfer) return KeyRefusal::notFound;
  if (transfer->owner != deviceId) return KeyRefusal::notOwner;
  retire(*transfer);
  return std::nullopt;
}

// Forces expiry now and drops the key's files; an unknown key is ignored, and purgeExpired is not
// run.
void KeyStore::expire(const std::string& key) {
  std::lock_guard lock(mutex_);
  if (auto transfer = live(key)) {
    transfer->expires = settings_.clock->now();
    retire(*transfer);
  }
}

// Looks the token up among uploads, then downloads, so a download match wins; empty text when
// unknown or the transfer is freed.
std::string KeyStore::keyOfDataToken(const std::string& token) const {
  std::lock_guard lock(mutex_);
  std::shared_ptr<Transfer> transfer;
  if (auto upload = uploads_.find(token); upload != uploads_.end()) transfer = upload->second.lock();
  if (auto download = downloads_.find(token); download != downloads_.end()) transfer = download->second.first.lock();
  return transfer ? transfer->key : std::string();
}

// --- file-list messages ------------------------------------------------------

FileListReply KeyStore::noRequest(const platform::Dictionary& message) {
  // Answers no_request, echoing the message's key.
  return answer(message.get("key").asString(), "no_request");
}

// Checks the message shape, then takes the sender or receiver path; both may block on changed_,
// releasing the lock passed to them while they wait.
FileListReply KeyStore::fileListMessage(Side side, const std::string& deviceId, const platform::Dictionary& message) {
  const platform::Value& key = message.get("key");
  const platform::Value& state = message.get("state");
  if (!key.isString() || !state.isString()) return badMessage("\"key\" and \"state\" must be texts");
  if (!isStateWord(state.asString())) return badMessage("unknown state \"" + state.asString() + "\"");

  std::unique_lock lock(mutex_);
  purgeExpired();
  auto transfer = live(key.asString());
  // A sender must own the key, while any device may receive; unknown or expired keys answer
  // wrong_key.
  if (!transfer || (side == Side::sender && transfer->owner != deviceId)) return answer(key.asString(), "wrong_key");
  FileListReply reply;
  if (side == Side::receiver) {
    reply = receiverMessage(*transfer, deviceId, message, state.asString(), lock);
  } else {
    const platform::Value& files = message.get("file");
    // The sender's file times are taken only when its list has exactly as many entries as the key
    // has files.
    if (files.count() == transfer->files.size()) {
      for (size_t i = 0; i < transfer->files.size(); ++i) {
        if (files[i]["time"].isNumber()) transfer->files[i].time = files[i]["time"].asInt();
      }
    }
    reply = senderMessage(*transfer, state.asString(), lock);
  }
  // The file server holds a parked key's files: no sender takes part in a
  // receive ("passive").
  if (transfer->parking != KeyParking::deviceToDevice && reply.status == 200) reply.body.set("passive", true);
  return reply;
}

FileListReply KeyStore::senderMessage(Transfer& transfer, const std::string& state,
                                      std::unique_lock<std::mutex>& lock) {
  // An ended transfer answers with its end word and changes nothing.
  if (!transfer.ended.empty()) return answer(transfer.key, transfer.ended);
  // A sender's cancel or fail always ends the transfer, in both parking modes.
  if (isEndWord(state)) {
    transfer.senderState = state;
    transfer.ended = state;
    changed_.notifyAll();
    return answer(transfer.key, state);
  }
  // complete is accepted only once every file fully arrived; otherwise the sender is put back in
  // transfer.
  if (state == kComplete && transfer.allHeld()) {
    transfer.senderState = state;
    changed_.notifyAll();
    return answer(transfer.key, kComplete);
  }
  transfer.senderState = kTransfer;
  changed_.notifyAll();
  // Device to device, the sender waits up to pairingWait for a receiver in transfer or complete;
  // parked keys reply at once.
  if (transfer.parking == KeyParking::deviceToDevice) {
    bool paired = waitFor(lock, settings_.pairingWait, [&] {
      return transfer.gone || expired(transfer) || !transfer.ended.empty() || transfer.receiverPresent();
    });
    // Gone or expiry is checked before an end word, and pairing last, so wrong_key takes
    // precedence.
    if (transfer.gone || expired(transfer)) return answer(transfer.key, "wrong_key");
    if (!transfer.ended.empty()) return answer(transfer.key, transfer.ended);
    if (!paired) return answer(transfer.key, "no_request");
  }
  // The sender's "sent" values are the bytes already on the server, so it can resume each upload
  // from there.
  std::vector<uint64_t> held;
  for (const auto& file : transfer.files) held.push_back(file.arrived);
  FileListReply reply = answer(transfer.key, kTransfer);
  reply.body.set("file", fileList(transfer, transfer.uploadToken, held));
  if (!transfer.lastReceiver.empty()) reply.body.set("peer_device_id", transfer.lastReceiver);
  return reply;
}

FileListReply KeyStore::receiverMessage(Transfer& transfer, const std::string& deviceId,
                                        const platform::Dictionary& message, const std::string& state,
                                        std::unique_lock<std::mutex>& lock) {
  // Once ended, a receiver gets the end word and no new token.
  if (!transfer.ended.empty()) return answer(transfer.key, transfer.ended);
  const size_t count = transfer.files.size();
  const platform::Value& reported = message.get("file");
  auto found = transfer.receivers.find(deviceId);
  // Whether this device asked for any byte (a message without "file"
  // starts its receive afresh below, but what it did stays done).
  const bool tookPart = found != transfer.receivers.end() &&
                        std::any_of(found->second.readers.begin(), found->second.readers.end(),
                                    [](uint64_t requests) { return requests > 0; });
  if (!reported.isArray() || found == transfer.receivers.end()) {
    // A receive that starts afresh: nothing of it counts as received.
    if (found != transfer.receivers.end()) downloads_.erase(found->second.token);
    Transfer::Receiver fresh;
    fresh.token = randomHex(16);
    fresh.handedOut.assign(count, 0);
    fresh.held.assign(count, 0);
    fresh.readers.assign(count, 0);
    if (found != transfer.receivers.end()) fresh.counted = found->second.counted;
    // A fresh token replaces the old one, whose GETs then fail wanted() and whose URLs return 404.
    downloads_[fresh.token] = {transfer.weak_from_this(), deviceId};
    found = transfer.receivers.insert_or_assign(deviceId, std::move(fresh)).first;
  }
  Transfer::Receiver& receiver = found->second;
  // Claimed holdings come from the reported list only when its length equals the file count;
  // otherwise they are all zero.
  for (size_t i = 0; i < count; ++i) receiver.held[i] = reported.count() == count ? nonNegative(reported[i]["size"]) : 0;

  if (isEndWord(state)) {
    receiver.state = state;
    // A receiver that leaves before it asked for a byte (one who looked at
    // the files and declined) ends nothing: the sender waits on.
    if (transfer.parking == KeyParking::deviceToDevice && tookPart) transfer.ended = state;
    changed_.notifyAll();
    return answer(transfer.key, state);
  }
  // complete counts the download once per device, whatever it reports holding.
  if (state == kComplete) {
    receiver.state = state;
    if (!receiver.counted) ++transfer.downloadCount;
    receiver.counted = true;
    changed_.notifyAll();
    return answer(transfer.key, kComplete);
  }
  receiver.state = kTransfer;
  // Recorded so the sender's next reply can name this device.
  transfer.lastReceiver = deviceId;
  changed_.notifyAll();
  // A receiver waits up to pairingWait for the sender to be in transfer or complete, parked or
  // not.
  bool paired = waitFor(lock, settings_.pairingWait, [&] {
    return transfer.gone || expired(transfer) || !transfer.ended.empty() || transfer.senderPresent();
  });
  if (transfer.gone || expired(transfer)) return answer(transfer.key, "wrong_key");
  if (!transfer.ended.empty()) return answer(transfer.key, transfer.ended);
  if (!paired) return answer(transfer.key, "no_request");

  // The map may have changed while this message waited.
  const Transfer::Receiver& current = transfer.receivers.at(deviceId);
  std::vector<uint64_t> sent;
  // The reply's "sent" values let the receiver resume each file where both sides agree.
  for (size_t i = 0; i < count; ++i) sent.push_back(transfer.receiverSent(current, i));
  FileListReply reply = answer(transfer.key, kTransfer);
  reply.body.set("file", fileList(transfer, current.token, sent));
  reply.body.set("peer_device_id", transfer.owner);
  return reply;
}

platform::Array KeyStore::fileList(const Transfer& transfer, const std::string& token,
                                   const std::vector<uint64_t>& sent) const {
  const auto& address = settings_.address;
  // Device-to-device lists carry the literal text {SERVER_IP} in place of the host; parked keys
  // use the configured host.
  const std::string host = transfer.parking == KeyParking::deviceToDevice ? "{SERVER_IP}" : address.host;
  platform::Array list;
  for (size_t i = 0; i < transfer.files.size(); ++i) {
    const auto& file = transfer.files[i];
    platform::Dictionary entry;
    entry.set("name", file.name);
    // Each URL names the token and the file's index, which put() and get() read back.
    entry.set("url", platform::format("%@://%@:%d/data/%@/%u", address.scheme, host, address.port, token, i));
    entry.set("sent", sent[i]);
    entry.set("size", file.size);
    entry.set("time", file.time);
    list.emplace_back(std::move(entry));
  }
  return list;
}

// Returns done() checked again after the wait, so a wake by stop() or a timeout gives false unless
// the condition truly holds.
bool KeyStore::waitFor(std::unique_lock<std::mutex>& lock, platform::Duration timeout,
                       const std::function<bool()>& done) {
  changed_.waitFor(lock, timeout, [&] { return stopping_ || done(); }, *settings_.clock);
  return done();
}

// --- data ----------------------------------------------------------------------

uint64_t KeyStore::put(const std::string& token, size_t index, ServerRequest& request, ServerResponse& response,
                       std::optional<uint64_t> cutAfter, std::optional<uint64_t> holdAfter) {
  std::unique_lock lock(mutex_);
  purgeExpired();
  auto upload = uploads_.find(token);
  auto transfer = upload == uploads_.end() ? nullptr : upload->second.lock();
  // An unknown or stale token, a retired transfer or an index past the file count answer 404.
  if (!transfer || transfer->gone || index >= transfer->files.size()) {
    response.setStatus(404);
    return 0;
  }
  if (!transfer->ended.empty()) {
    response.setStatus(410);
    return 0;
  }
  Transfer::File& file = transfer->files[index];
  uint64_t first = 0;
  // A resumed upload must state the file's exact total and may not start past the bytes already
  // there; with 4096 arrived, a start of 4096 is accepted and 5000 gets 416.
  if (request.hasHeader("Content-Range")) {
    auto range = parseContentRange(request.header("Content-Range"));
    if (!range || range->total != file.size || range->first > file.arrived) {
      response.setStatus(416);
      response.setHeader("Content-Range", platform::format("bytes */%llu", file.size));
      return 0;
    }
    first = range->first;
  }
  if (auto time = parseHttpDate(request.header("Last-Modified"))) file.time = *time;
  // Each PUT raises writer, and an older PUT still streaming sees the mismatch and stops.
  const uint64_t generation = ++file.writer;
  const uint64_t room = file.size - first;
  // arrived drops back to first, so readers wait for bytes written again from there.
  file.arrived = first;
  changed_.notifyAll();
  const std::string path = file.path;
  // Disk writes run without the lock, which is taken again for each accepted chunk.
  lock.unlock();

  auto handle = platform::FileHandle::openForWriting(path);
  if (!handle || !handle->seek(first)) {
    response.setStatus(500);
    return 0;
  }
  uint64_t taken = 0;
  bool overflow = false;
  const bool whole = request.readBody([&](const char* data, size_t size) {
    // accept is the chunk size capped by room left and by the cut and hold limits; room 100, taken
    // 90, chunk 50 gives 10 and then overflow.
    uint64_t accept = std::min<uint64_t>(size, room - taken);
    if (cutAfter) accept = std::min(accept, *cutAfter - taken);
    // The inner min keeps this at 0 once taken reaches holdAfter.
    if (holdAfter) accept = std::min(accept, *holdAfter - std::min(*holdAfter, taken));
    if (accept > 0) {
      if (!handle->write({reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(accept)})) return false;
      taken += accept;
      std::lock_guard relock(mutex_);
      // Checked after the write, so a superseded or retired PUT stops before moving arrived.
      if (file.writer != generation || transfer->gone || stopping_) return false;
      file.arrived = first + taken;
      changed_.notifyAll();
    }
    // Stopping the body read here leaves the upload partial.
    if (cutAfter && taken >= *cutAfter) return false;
    // Holds this PUT for up to ten stall timeouts, until the transfer goes or ends or some
    // receiver ends, then stops reading.
    if (holdAfter && taken >= *holdAfter) {
      std::unique_lock relock(mutex_);
      changed_.waitFor(
          relock, settings_.relayStallTimeout * 10,
          [&] {
            return stopping_ || transfer->gone || !transfer->ended.empty() ||
                   std::any_of(transfer->receivers.begin(), transfer->receivers.end(),
                               [](const auto& receiver) { return isEndWord(receiver.second.state); });
          },
          *settings_.clock);
      return false;
    }
    overflow = accept < size;
    return !overflow;
  });
  // Overflow wins over an incomplete read; only a whole body within the file size gets 200.
  response.setStatus(overflow ? 400 : whole ? 200 : 500);
  return taken;
}

void KeyStore::get(const std::string& token, size_t index, ServerRequest& request, ServerResponse& response,
                   std::optional<uint64_t> cutAfter, std::optional<uint64_t> holdAfter) {
  std::lock_guard lock(mutex_);
  purgeExpired();
  auto download = downloads_.find(token);
  auto transfer = download == downloads_.end() ? nullptr : download->second.first.lock();
  // Tokens replaced by a fresh receive are no longer in downloads_ and answer 404 here.
  if (!transfer || transfer->gone || index >= transfer->files.size()) {
    response.setStatus(404);
    return;
  }
  const std::string& deviceId = download->second.second;
  Transfer::Receiver& receiver = transfer->receivers.at(deviceId);
  // Both an ended transfer and a receiver that has itself ended answer 410.
  if (!transfer->ended.empty() || isEndWord(receiver.state)) {
    response.setStatus(410);
    return;
  }
  const Transfer::File& file = transfer->files[index];
  uint64_t first = 0;
  // last is inclusive; an empty file keeps 0 and a body length of 0.
  uint64_t last = file.size == 0 ? 0 : file.size - 1;
  // A "Range" that does not parse is ignored, as HTTP has it: the whole file.
  auto range = parseRange(request.header("Range"));
  // With size 1000, "bytes=900-" gives first 900, last 999, status 206 and "bytes 900-999/1000"; a
  // start at or past the size gets 416.
  if (range) {
    if (range->first >= file.size) {
      response.setStatus(416);
      response.setHeader("Content-Range", platform::format("bytes */%llu", file.size));
      return;
    }
    first = range->first;
    last = std::min(range->last.value_or(last), last);
    response.setStatus(206);
    response.setHeader("Content-Range", platform::format("bytes %llu-%llu/%llu", first, last, file.size));
  }
  auto handle = platform::FileHandle::openForReading(file.path);
  if (!handle) {
    response.setStatus(500);
    return;
  }
  response.setHeader("Last-Modified", formatHttpDate(file.time));
  // Raising readers[index] both gives this GET its generation and marks the receiver as having
  // asked for bytes.
  auto reader = std::make_shared<Reader>(Reader{transfer, deviceId, token, index, ++receiver.readers[index],
                                                std::move(*handle), first, file.size == 0 ? 0 : last - first + 1,
                                                cutAfter, holdAfter,
                                                settings_.clock->monotonicNow() + settings_.relayStallTimeout, {}});
  // The reader is shared into the body callback, keeping the transfer and open file alive while
  // the response streams.
  response.setStreamedBody(reader->length, [this, reader](uint64_t offset, BodySink& sink) {
    return serve(*reader, offset, sink);
  });
}

// Called with mutex_ held; false once the store stops, the key goes, expires or ends, the receiver
// starts afresh or ends, or a newer GET of the file began.
bool KeyStore::wanted(const Reader& reader) const {
  const Transfer& transfer = *reader.transfer;
  auto receiver = transfer.receivers.find(reader.deviceId);
  return !stopping_ && !transfer.gone && !expired(transfer) && transfer.ended.empty() &&
         receiver != transfer.receivers.end() && receiver->second.token == reader.token &&
         !isEndWord(receiver->second.state) && receiver->second.readers[reader.index] == reader.generation;
}

bool KeyStore::serve(Reader& reader, uint64_t offset, BodySink& sink) {
  // Returning false ends the streamed body.
  if (reader.cutAfter && offset >= *reader.cutAfter) return false;
  if (reader.holdAfter && offset >= *reader.holdAfter) {
    // Held: nothing more until the receive that asked is over, bounded as a
    // held upload is.
    std::unique_lock lock(mutex_);
    changed_.waitFor(lock, settings_.relayStallTimeout * 10, [&] { return !wanted(reader); }, *settings_.clock);
    return false;
  }
  const uint64_t position = reader.first + offset;
  uint64_t available = 0;
  Transfer& transfer = *reader.transfer;
  {
    std::unique_lock lock(mutex_);
    // Bytes the sender has not put yet are waited for.
    bool ready = changed_.waitUntil(
        lock, reader.stallDeadline,
        [&] { return !wanted(reader) || transfer.files[reader.index].arrived > position; }, *settings_.clock);
    if (!ready || !wanted(reader)) return false;
    available = transfer.files[reader.index].arrived;
  }
  // With first 0, length 1000, position 900 and 950 arrived, this gives min(50, 100, 65536) = 50.
  uint64_t want = std::min({available - position, reader.first + reader.length - position, uint64_t{kPiece}});
  if (reader.cutAfter) want = std::min(want, *reader.cutAfter - offset);
  if (reader.holdAfter) want = std::min(want, *reader.holdAfter - offset);
  reader.buffer.resize(static_cast<size_t>(want));
  if (!reader.file.seek(position)) return false;
  auto got = reader.file.readInto(reader.buffer.data(), reader.buffer.size());
  // A failed or empty read, or a sink that refuses bytes, ends the stream.
  if (!got || *got == 0 || !sink.write(reinterpret_cast<const char*>(reader.buffer.data()), *got)) {
    return false;
  }
  std::lock_guard lock(mutex_);
  // Credited only while the receiver keeps this token, so a fresh receive starts from zero.
  if (auto receiver = transfer.receivers.find(reader.deviceId);
      receiver != transfer.receivers.end() && receiver->second.token == reader.token) {
    auto& handedOut = receiver->second.handedOut[reader.index];
    handedOut = std::max(handedOut, position + uint64_t{*got});
  }
  // Every piece sent gives the stream a full stall timeout again.
  reader.stallDeadline = settings_.clock->monotonicNow() + settings_.relayStallTimeout;
  return true;
}

}  // namespace fvtest
