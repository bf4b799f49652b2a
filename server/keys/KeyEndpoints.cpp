#include "server/keys/KeyEndpoints.h"

#include <algorithm>

#include "platform/core/Format.h"
#include "platform/core/Strings.h"
#include "platform/core/Try.h"
#include "platform/core/Url.h"
#include "platform/security/Encoding.h"

namespace fvserver::keyservice {
namespace {

constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kDigitsAndLetters = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr size_t kDigitKeyLength = 6;
constexpr size_t kMixedKeyLength = 8;
// A typed parked key's slot: a nonce, the sealed link secret and its tag.
constexpr size_t kSlotBytes = 12 + 16 + 16;

// The slot a body gives ("slot": the b64u of exactly 44 bytes, for a parked
// key only), or the refusal.
std::variant<platform::Bytes, Response> slotOf(const platform::Dictionary& body, bool parked) {
  auto bytes = b64uOfSize(body.get("slot"), kSlotBytes);
  if (!bytes) return error(400, "\"slot\" must be 44 bytes in b64u");
  if (!parked) return error(400, "only a parked key has a slot");
  return std::move(*bytes);
}

// Only a key's owner changes it.
auto isOwnKey(const Call& call) {
  return [&call](const KeyRecord& record) { return record.ownerDeviceId == call.deviceId; };
}

}  // namespace

// --- what a new key claims -----------------------------------------------------------

std::optional<Response> KeyEndpoints::keyCreationAllowed(const Call& call) {
  const auto now = context_.clock.monotonicNow();
  return context_.refusedFor(context_.budgets.createKey(call.request.clientAddress, call.deviceId, now));
}

platform::Result<std::optional<Response>> KeyEndpoints::uninvited(const Call& call) {
  if (!context_.settings.invitationsRequired) return std::optional<Response>();
  FERRO_TRY(bool invited, context_.store.isInvited(call.deviceId));
  if (invited) return std::optional<Response>();
  return std::optional<Response>(
      json(403, {{"error", "this server takes files only from devices registered with an invitation from its operator"},
                 {"invitation_required", true}}));
}

platform::Result<std::variant<KeyRecord, Response>> KeyEndpoints::keyRequest(const Call& call) {
  using Answer = std::variant<KeyRecord, Response>;
  Answer asked = keyOfBody(call);
  if (auto* refused = std::get_if<Response>(&asked)) return Answer(std::move(*refused));
  KeyRecord record = std::get<KeyRecord>(std::move(asked));
  FERRO_TRY(record.storageId, drawHex(16));
  FERRO_TRY(int64_t live, context_.store.liveKeyCount(call.deviceId, context_.clock.unixNow()));
  if (live >= context_.settings.maxKeysPerDevice) return Answer(context_.limited(60));
  // Claimed at once, as the disk below: keys made at the same time on other
  // workers count them. Given back here when the disk refuses the key, else
  // by the caller's claim.
  PostedTransfers& transfers = context_.transfers;
  if (!transfers.claimListedFiles(record.files.size(), call.deviceId)) {
    return Answer(error(413, "the device's keys list too many files at once; let some of them end first"));
  }
  struct ListedFilesClaim {
    PostedTransfers& transfers;
    uint64_t files;
    const std::string& deviceId;
    ~ListedFilesClaim() { transfers.unclaimListedFiles(files, deviceId); }
  } unlessKept{transfers, record.files.size(), call.deviceId};
  if (record.parked) {
    auto refused = FERRO_TRY(claimParkedRoom(call, record.totalBytes()));
    if (refused) return Answer(std::move(*refused));
  }
  unlessKept.files = 0;  // the caller's claim holds them from here
  return Answer(std::move(record));
}

std::variant<KeyRecord, Response> KeyEndpoints::keyOfBody(const Call& call) const {
  const ServerSettings& settings = context_.settings;
  KeyRecord record;
  record.ownerDeviceId = call.deviceId;
  const platform::Value& timeout = call.body.get("timeout");
  const platform::Value& files = call.body.get("file");
  const platform::Value& async = call.body.get("async");
  const int64_t secure = call.body.get("secure").asInt();
  if (!timeout.isInt() || timeout.asInt() <= 0) return error(400, "\"timeout\" must be a positive number of seconds");
  if (!files.isArray()) return error(400, "\"file\" must be an array");
  // The mark of an end-to-end encrypted key: version 1 only, so that a later
  // format is never stored as this one.
  const platform::Value& mark = call.body.get("e2e");
  if (!mark.isNull() && !(mark.isInt() && mark.asInt() == 1)) {
    return error(400, "\"e2e\" must be 1 (end-to-end encrypted) or absent");
  }
  record.e2e = !mark.isNull();
  if (!record.e2e && settings.plainKeysRefused) return error(400, "this server takes only end-to-end encrypted keys");
  auto announced = announcedFiles(files);
  if (auto* refused = std::get_if<Response>(&announced)) return std::move(*refused);
  record.files = std::get<std::vector<StoredFile>>(std::move(announced));
  // Lifetimes past the maximum are cut to it: the reply's "expires_time" says so.
  record.expiresTime = context_.clock.unixNow() + std::min(timeout.asInt(), settings.maxLifetimeSeconds);
  record.parked = async.isBool() ? async.asBool() : secure >= 10;
  // A typed parked key's slot: exactly what the format seals (44 bytes,
  // b64u), kept as it came and handed to whoever finds the key.
  if (!call.body.get("slot").isNull()) {
    auto slot = slotOf(call.body, record.parked);
    if (auto* refused = std::get_if<Response>(&slot)) return std::move(*refused);
    record.slot = std::get<platform::Bytes>(std::move(slot));
  }
  record.instance = settings.publicUrl;
  return record;
}

std::variant<std::vector<StoredFile>, Response> KeyEndpoints::announcedFiles(const platform::Value& files) const {
  const ServerSettings& settings = context_.settings;
  if (files.count() > settings.maxFilesPerKey) return error(413, "too many files for one key");
  std::vector<StoredFile> announced;
  uint64_t total = 0;
  for (const auto& file : files.asArray()) {
    const platform::Value& name = file["name"];
    const platform::Value& size = file["size"];
    if (!name.isString() || !size.isInt() || size.asInt() < 0) {
      return error(400, "each file needs a \"name\" and a \"size\"");
    }
    // The name is only ever shown to the receiver, whose client makes it
    // safe; it never names anything on this server.
    if (name.asString().empty() || name.asString().size() > settings.maxFileNameBytes ||
        !platform::isValidUtf8(name.asString()) || name.asString().find('\0') != std::string::npos) {
      return error(400, platform::format("a file name must be UTF-8 text of 1 to %llu bytes",
                                         static_cast<unsigned long long>(settings.maxFileNameBytes)));
    }
    total += static_cast<uint64_t>(size.asInt());
    if (total > settings.maxKeyBytes) return error(413, "the files are too large for one key");
    announced.push_back({name.asString(), static_cast<uint64_t>(size.asInt()), 0});
  }
  return announced;
}

platform::Result<std::optional<Response>> KeyEndpoints::claimParkedRoom(const Call& call, uint64_t total) {
  // The quota holds the device's parked keys as announced (received or
  // not) and its relays' bytes on disk; the disk must keep its reserve
  // once every parked key's announced bytes have come.
  FERRO_TRY(uint64_t parked, context_.store.parkedBytes(call.deviceId));
  if (parked + context_.transfers.relayBytesOf(call.deviceId) + total > context_.settings.deviceQuotaBytes) {
    return std::optional<Response>(error(507, "the device's storage on the server is full"));
  }
  // Claimed at once: keys made at the same time on other workers count it.
  // Announced bytes hold the disk until they come, so one device or one
  // address may hold only so much of it announced.
  switch (context_.transfers.claimRoom(total, call.deviceId, call.request.clientAddress)) {
    case Transfers::Room::fits:
      return std::optional<Response>();
    case Transfers::Room::deviceFull:
      return std::optional<Response>(
          error(507, "the device's files still to come take all the room it may hold; send them first"));
    case Transfers::Room::addressFull:
      return std::optional<Response>(
          error(507, "files still to come from this address take all the room it may hold; send them first"));
    case Transfers::Room::diskFull:
      return std::optional<Response>(error(507, "the server's storage is full"));
  }
  return std::optional<Response>();
}

Response KeyEndpoints::issue(KeyRecord record, RoomClaim& claim) {
  context_.transfers.add(record, claim.handOver(), claim.address());
  context_.budgets.found(record.ownerDeviceId, record.key, context_.clock.monotonicNow());
  platform::Dictionary reply{{"key", record.key},
                             {"server", context_.settings.publicUrl + "files/"},
                             {"link", link(record.key)},
                             {"expires_time", record.expiresTime}};
  if (record.e2e) reply.set("e2e", int64_t{1});
  return json(200, std::move(reply));
}

std::string KeyEndpoints::link(const std::string& key) const {
  return context_.settings.publicUrl + "r/" + platform::percentEscape(key, platform::kAllReservedCharacters);
}

// --- the endpoints ---------------------------------------------------------------------

Reply KeyEndpoints::createKey(Call& call) {
  auto refusedUninvited = FERRO_TRY(uninvited(call));
  if (refusedUninvited) return std::move(*refusedUninvited);
  if (auto refused = keyCreationAllowed(call)) return std::move(*refused);
  auto request = FERRO_TRY(keyRequest(call));
  if (auto* refused = std::get_if<Response>(&request)) return std::move(*refused);
  KeyRecord record = std::get<KeyRecord>(std::move(request));
  RoomClaim claim(context_.transfers, record.parked ? record.totalBytes() : 0, record.files.size(), call.deviceId,
                  call.request.clientAddress);
  const bool mixed = call.body.get("secure").asInt() % 10 == 1;
  for (int attempt = 0;; ++attempt) {
    if (attempt == 100) return error(503, "no free key; try again");
    FERRO_TRY(record.key,
              drawCharacters(mixed ? kDigitsAndLetters : kDigits, mixed ? kMixedKeyLength : kDigitKeyLength));
    auto existing = FERRO_TRY(context_.store.key(record.key));
    if (existing && existing->expiresTime <= context_.clock.unixNow()) {
      // Expired but not swept yet: its text is free again.
      FERRO_TRY(context_.store.removeKeyWithStorageId(existing->storageId));
      context_.transfers.remove(existing->key, existing->storageId);
    }
    FERRO_TRY(bool inserted, context_.store.insertKey(record));
    if (inserted) break;
  }
  return issue(std::move(record), claim);
}

// A key the device wishes for: its own live key made again, or a text no
// live key holds. Whether a text is held is what a guesser wants to know,
// so every answer but the owner's own re-issue spends a wrong key (a key
// made this way spends one as a miss of key/search does), and another
// device's live key is refused as one that does not exist would be found.
Reply KeyEndpoints::updateKey(Call& call) {
  auto refusedUninvited = FERRO_TRY(uninvited(call));
  if (refusedUninvited) return std::move(*refusedUninvited);
  const std::string text = platform::trim(call.key);
  if (!isKeyText(text)) {
    ServiceContext::wrongKey(call);
    return error(400, "a key must be 1 to 64 bytes of text without control characters");
  }
  auto existing = FERRO_TRY(context_.store.key(text));
  const bool live = existing && existing->expiresTime > context_.clock.unixNow();
  if (live && existing->ownerDeviceId != call.deviceId) {
    ServiceContext::wrongKey(call);
    return error(404, "no such key");
  }
  if (live) {
    context_.foundKey(call, text);
  } else {
    ServiceContext::wrongKey(call);
    if (auto refused = keyCreationAllowed(call)) return std::move(*refused);
  }
  auto request = FERRO_TRY(keyRequest(call));
  if (auto* refused = std::get_if<Response>(&request)) return std::move(*refused);
  KeyRecord record = std::get<KeyRecord>(std::move(request));
  RoomClaim claim(context_.transfers, record.parked ? record.totalBytes() : 0, record.files.size(), call.deviceId,
                  call.request.clientAddress);
  record.key = text;
  if (existing) {
    FERRO_TRY(context_.store.removeKeyWithStorageId(existing->storageId));
    context_.transfers.remove(existing->key, existing->storageId);
  }
  // Taken meanwhile by another request: refused as above.
  FERRO_TRY(bool inserted, context_.store.insertKey(record));
  if (!inserted) return error(404, "no such key");
  return issue(std::move(record), claim);
}

Reply KeyEndpoints::searchKey(Call& call) {
  auto key = FERRO_TRY(context_.keyForCall(call, [](const KeyRecord& record) { return !delivered(record); }));
  if (!key) return error(404, "no such key");
  platform::Dictionary reply{{"key", key->key}, {"server", key->instance + "files/"}};
  // The mark tells the receiver it needs the key's secret part.
  if (key->e2e) reply.set("e2e", int64_t{1});
  if (!key->slot.empty()) {
    reply.set("slot", platform::base64Encode(key->slot, platform::Base64Alphabet::UrlSafe,
                                             platform::Base64Padding::Unpadded));
  }
  return json(200, std::move(reply));
}

Reply KeyEndpoints::describeKey(Call& call) {
  auto key = FERRO_TRY(context_.keyForCall(call, [&](const KeyRecord& record) {
    return !delivered(record) || record.ownerDeviceId == call.deviceId;
  }));
  if (!key) return error(404, "no such key");
  // What a receiver's notification shows ("A key from <profile name>"), not
  // who the owner is: no device id, no device name. Whether anyone has
  // received it is the owner's to know.
  auto owner = FERRO_TRY(context_.store.device(key->ownerDeviceId));
  const bool own = key->ownerDeviceId == call.deviceId;
  // An encrypted key's stream 0 is its sealed file list, no file of the
  // sender's: the offer counts the files and their bytes without it.
  const bool listed = key->e2e && !key->files.empty();
  const uint64_t listBytes = listed ? key->files.front().size : 0;
  platform::Dictionary reply{{"key", key->key},
                             {"download_count", own ? key->downloadCount : 0},
                             {"expires_time", key->expiresTime},
                             {"file_number", static_cast<int64_t>(key->files.size() - (listed ? 1 : 0))},
                             {"file_size", static_cast<int64_t>(key->totalBytes() - listBytes)},
                             {"profile_name", owner ? owner->record.get("profile_name").asString().str() : ""},
                             {"os_type", owner ? owner->record.get("os_type").asString().str() : ""}};
  if (key->e2e) reply.set("e2e", int64_t{1});
  return json(200, std::move(reply));
}

Reply KeyEndpoints::deleteKey(Call& call) {
  // Another device's key reads like no key at all.
  auto key = FERRO_TRY(context_.keyForCall(call, isOwnKey(call)));
  if (!key) return error(404, "no such key");
  // On a full disk too: the ballast is released first if need be.
  context_.transfers.makeRoom();
  FERRO_TRY(context_.store.removeKeyWithStorageId(key->storageId));
  context_.transfers.remove(key->key, key->storageId);
  return json(200, {{"key", key->key}});
}

// A typed parked key's slot, given by its owner once the key's digits are
// known (the slot is bound to them); set once, never replaced. The same
// slot given again (its first answer was lost) is answered as the first.
Reply KeyEndpoints::setKeySlot(Call& call) {
  auto key = FERRO_TRY(context_.keyForCall(call, isOwnKey(call)));
  if (!key) return error(404, "no such key");
  auto slot = slotOf(call.body, key->parked);
  if (auto* refused = std::get_if<Response>(&slot)) return std::move(*refused);
  const platform::Bytes& given = std::get<platform::Bytes>(slot);
  FERRO_TRY(bool set, context_.store.setKeySlot(key->storageId, given));
  if (!set) {
    auto now = FERRO_TRY(context_.store.key(key->key));
    const bool same = now && now->storageId == key->storageId && now->slot == given;
    if (!same) return error(409, "the key has a slot already");
  }
  return json(200, {{"key", key->key}});
}

}  // namespace fvserver::keyservice
