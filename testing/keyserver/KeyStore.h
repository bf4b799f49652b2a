#pragma once
// KeyStore holds the keys the key server issued and is the file server
// behind them: it pairs the "send" and "recv" file-list messages of a key,
// keeps each file's bytes on disk as the sender puts them, and serves them
// to receivers. The key server's worker threads call it concurrently; one
// mutex guards all of it, and file bytes move outside that lock.
//
// Pairing rules (what each side is answered):
// - A key is made by "key/create" (or "key/update/") with its file list of
//   names and sizes; that list is fixed for the key. The sender's "send"
//   messages add each file's time. Only the device that made the key may
//   send for it; anyone signed in may receive.
// - Unknown, deleted and expired keys are answered "wrong_key".
// - Sender "transfer": a key parked on the server ("async") is answered
//   "transfer" at once. A device-to-device key is answered "transfer" once a
//   receiver has asked; the message waits up to the pairing wait for one and
//   is then answered "no_request" (the client asks again at once).
// - Receiver "transfer": answered "transfer" once the sender has sent
//   "transfer" or "complete" (for a parked key: once the upload has begun);
//   otherwise it waits like the sender's and is answered "no_request". A
//   "recv" without "file" starts the device's receive afresh (a new data URL,
//   nothing counted as received); later ones carry the receiver's own sizes.
// - "sent" for the sender is what the server holds of each file; for a
//   receiver, the bytes it reports holding ("size" of its message), capped by
//   what the server has handed it, so a file never resumes past what truly
//   arrived on either side.
// - Sender "complete" is answered "complete" when every byte of every file is
//   held; otherwise "transfer", so the sender resumes what is missing.
//   Receiver "complete" is answered "complete" and counts one download.
// - "cancel" or "fail" from the sender ends the key's transfer for everyone;
//   from a receiver of a device-to-device key that asked for any byte, for
//   both sides; from any other receiver, only for that receiver (one who
//   declined the files leaves the sender waiting). Replies about a parked
//   key say "passive": the server holds its files. The other side is
//   answered that word on its next message, and its waiting data requests
//   are dropped so that it asks.
// - The file list ("file") goes only with "transfer", and "peer_device_id"
//   names the key's owner to a receiver and the latest receiver to the sender.
// - Data URLs carry an unguessable token (data requests have no
//   credentials): one for the sender's PUTs and one per receiver's session.
//   Device-to-device URLs name the host as "{SERVER_IP}", which the client
//   replaces with the file server's host; parked ones name it directly.
// - A receiver's GET of bytes the sender has not put yet waits for them (the
//   relay streams as they arrive) until the transfer ends, the sender stalls
//   for the stall timeout, or a newer request replaces it.
// - A key lives until its "timeout" passes (device-to-device keys too); then
//   its bytes are deleted.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/core/Clock.h"
#include "platform/core/Value.h"
#include "testing/LoopbackServer.h"

namespace fvtest {

// Where the file server's URLs point.
struct FileServerAddress {
  std::string scheme;
  std::string host;
  int port = 0;
};

struct KeyStoreSettings {
  std::filesystem::path directory;  // made if missing; removed with the store
  std::shared_ptr<platform::Clock> clock;
  platform::Duration pairingWait{5};
  platform::Duration relayStallTimeout{30};
  FileServerAddress address;
};

struct OfferedFile {
  std::string name;
  uint64_t size = 0;
};

enum class KeyAlphabet { digits, digitsAndLetters };
enum class KeyParking { deviceToDevice, onServer };

struct KeyRequest {
  std::string ownerDeviceId;
  KeyAlphabet alphabet = KeyAlphabet::digits;
  KeyParking parking = KeyParking::deviceToDevice;
  int64_t timeoutSeconds = 0;
  std::vector<OfferedFile> files;
};

struct IssuedKey {
  std::string key;
  int64_t expiresTime = 0;  // seconds since 1970
};

enum class KeyRefusal { notFound, notOwner, inUse };

// A key as its owner and the inspection calls see it.
struct KeySnapshot {
  struct File {
    std::string name;
    uint64_t size = 0;
    int64_t time = 0;
    uint64_t held = 0;  // bytes on the server
  };
  struct Receiver {
    std::string deviceId;
    std::string state;  // the word of its latest message
    std::vector<uint64_t> sent;  // per file, what its next "transfer" reply would say
  };
  std::string key;
  std::string ownerDeviceId;
  KeyParking parking = KeyParking::deviceToDevice;
  int64_t expiresTime = 0;
  int downloadCount = 0;
  std::vector<File> files;
  std::string senderState;  // "" until the first "send"
  std::string endedWith;    // "cancel" or "fail" once the transfer ended for everyone
  std::vector<Receiver> receivers;
};

enum class Side { sender, receiver };

// The reply to a file-list message: status 200 with a JSON object, or 400
// with an error text for a message the server cannot read.
struct FileListReply {
  int status = 200;
  platform::Dictionary body;
};

class KeyStore {
 public:
  explicit KeyStore(KeyStoreSettings settings);
  ~KeyStore();
  KeyStore(const KeyStore&) = delete;
  KeyStore& operator=(const KeyStore&) = delete;

  IssuedKey create(const KeyRequest& request);
  // Makes `wished` the key of `request`: a new key of that text, or a fresh
  // transfer on the owner's existing key. inUse when another device owns it.
  std::variant<IssuedKey, KeyRefusal> update(const std::string& wished, const KeyRequest& request);
  // The link a receiver on a computer opens: ".../r/" and the escaped key.
  std::string link(const std::string& key) const;
  // The live key `text` names: the key itself, or a link to it.
  std::optional<std::string> resolve(const std::string& text);
  std::optional<KeySnapshot> snapshot(const std::string& key);
  std::optional<KeyRefusal> remove(const std::string& key, const std::string& deviceId);
  void expire(const std::string& key);
  // The key whose data URLs carry `token`; "" when none does.
  std::string keyOfDataToken(const std::string& token) const;

  FileListReply fileListMessage(Side side, const std::string& deviceId, const platform::Dictionary& message);
  // Answers "no_request" without looking further: a scripted fault.
  static FileListReply noRequest(const platform::Dictionary& message);

  // A sender's PUT of /data/<token>/<index>: writes the body from the
  // "Content-Range" start. Stops after `cutAfter` bytes when given; after
  // `holdAfter` bytes, waits until the transfer has ended for its sender or a
  // receiver (or the store stops) and then stops. Answers the bytes of body
  // taken.
  uint64_t put(const std::string& token, size_t index, ServerRequest& request, ServerResponse& response,
               std::optional<uint64_t> cutAfter, std::optional<uint64_t> holdAfter = std::nullopt);
  // A receiver's GET of /data/<token>/<index>, honouring "Range". The body
  // stops after `cutAfter` bytes when given; after `holdAfter` bytes, it
  // waits until the request is no longer wanted (a newer receive by the same
  // device, the transfer's end, the store stopping) and then stops.
  void get(const std::string& token, size_t index, ServerRequest& request, ServerResponse& response,
           std::optional<uint64_t> cutAfter, std::optional<uint64_t> holdAfter = std::nullopt);

  // Wakes every waiting message and data request; waits end at once from then on.
  void stop();

 private:
  struct Transfer;
  struct Reader;

  IssuedKey install(std::string key, const KeyRequest& request);
  void retire(Transfer& transfer);
  void purgeExpired();
  std::shared_ptr<Transfer> live(const std::string& key);
  bool expired(const Transfer& transfer) const;
  FileListReply senderMessage(Transfer& transfer, const std::string& state, std::unique_lock<std::mutex>& lock);
  FileListReply receiverMessage(Transfer& transfer, const std::string& deviceId, const platform::Dictionary& message,
                                const std::string& state, std::unique_lock<std::mutex>& lock);
  platform::Array fileList(const Transfer& transfer, const std::string& token,
                           const std::vector<uint64_t>& sent) const;
  bool waitFor(std::unique_lock<std::mutex>& lock, platform::Duration timeout, const std::function<bool()>& done);
  bool serve(Reader& reader, uint64_t offset, BodySink& sink);
  // Whether the reader's request still counts: its receive goes on. Under `mutex_`.
  bool wanted(const Reader& reader) const;

  const KeyStoreSettings settings_;
  mutable std::mutex mutex_;
  platform::Condition changed_;
  bool stopping_ = false;
  std::map<std::string, std::shared_ptr<Transfer>> keys_;
  // Data tokens: the sender's by transfer, each receiver's by device.
  std::map<std::string, std::weak_ptr<Transfer>> uploads_;
  std::map<std::string, std::pair<std::weak_ptr<Transfer>, std::string>> downloads_;
};

}  // namespace fvtest
